/*
 * Runs read-only checks of stored records against candidate schemas and turns the resulting
 * reports into publication verdicts. Each check entry point first validates the request. It then
 * copies the label registry's names, opens one read view and registers the candidate schemas in a
 * scratch plan built from that view's catalogue. After compiling the plan, it hands the targets to
 * schema_publication_scan, which runs the node or edge scan for each label. Each scan feeds its
 * records through a ReportFiller that applies scan_limit and max_violations, and the verdict
 * functions read the finished reports. Nothing here writes to the engine.
 */
#include "engine/ext/schema_checks.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/clock.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/read/chunked_scans.hpp"
#include "engine/engine_state.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/ext/schema_registration.hpp"
#include "engine/read/source_list.hpp"
#include "schema/schema_validation.hpp"

namespace velvaroot {

namespace {

// Caps the up-front reservation of kept violations, so a huge max_violations allocates nothing
// large before any violation is found. For example, the default of 100 reserves 16, and a
// max_violations of 1 reserves 1.
constexpr std::size_t kKeptViolationsReserve = 16;

// Builds one label's SchemaValidationReport as records are checked. It holds a reference to the
// caller's options, so it must not outlive them. take() moves the report out and belongs at the
// end of the scan.
class ReportFiller {
 public:
  ReportFiller(const SchemaScanOptions& options) : options_(options) {
    report_.violations.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(options.max_violations, kKeptViolationsReserve)));
  }

  // False when the scan limit stops the scan before this record.
  bool admit() {
    // checked_records counts only admitted records. With scan_limit 3, the fourth record is
    // refused and sets scan_limit_hit, while a label with exactly 3 records finishes without it.
    if (options_.scan_limit && report_.checked_records >= *options_.scan_limit) {
      report_.scan_limit_hit = true;
      return false;
    }
    ++report_.checked_records;
    return true;
  }

  // Every violation is counted, but it is kept with its named target only while fewer than
  // max_violations are kept. With max_violations 1, the first violation is kept; the second only
  // raises violation_count to 2 and sets truncated. A target that cannot be named fails the whole
  // scan.
  template <class MakeTarget>
  Status record(RecordViolation&& violation, MakeTarget&& make_target) {
    ++report_.violation_count;
    if (report_.violations.size() >= options_.max_violations) {
      report_.truncated = true;
      // The target is still built: a record the registry cannot name ends the scan either way.
      auto target = make_target();
      if (!target) return fail(std::move(target.error()));
      return {};
    }
    auto target = make_target();
    if (!target) return fail(std::move(target.error()));
    report_.violations.push_back({std::move(violation.path), std::move(violation.message), std::move(*target)});
    return {};
  }

  SchemaValidationReport take() { return std::move(report_); }

 private:
  const SchemaScanOptions& options_;
  SchemaValidationReport report_;
};

// Names the node's labels through the registry in the order its label set yields them. Any token
// without a name fails with a manifest error rather than producing a partial label list.
Result<SchemaViolationTarget> node_target(const NodeRecord& node, const LabelTokenRegistry& names) {
  SchemaViolationTarget::Node target{node.id, node.key, {}};
  target.labels.reserve(node.labels.count());
  for (const LabelId id : node.labels) {
    const std::string* name = names.catalog.node_labels.name_of(id);
    if (name == nullptr) {
      return fail(
          EngineError::manifest(fmt::format("node record {} references missing node label_id {}", node.id, id)));
    }
    target.labels.push_back(*name);
  }
  return SchemaViolationTarget{std::move(target)};
}

// An edge has a single label token, which must be named; otherwise this returns a manifest error.
Result<SchemaViolationTarget> edge_target(const EdgeRecord& edge, const LabelTokenRegistry& names) {
  const std::string* name = names.catalog.edge_labels.name_of(edge.label_id);
  if (name == nullptr) {
    return fail(EngineError::manifest(
        fmt::format("edge record {} references missing edge label_id {}", edge.id, edge.label_id)));
  }
  return SchemaViolationTarget{SchemaViolationTarget::Edge{edge.id, *name, edge.from, edge.to}};
}

// Turns a chunk size of 0 into 1 for callers that reach the scans directly; the check entry points
// already refuse 0.
std::uint64_t chunk_of(const SchemaScanOptions& options) {
  return std::max<std::uint64_t>(options.chunk_size, 1);
}

std::int64_t now_ms() {
  return static_cast<std::int64_t>(now_millis());
}

// The registry's name maps, copied under its read lock. Taken before a check's read view: the registry only
// grows, so it knows every token that view knows.
Result<std::pair<LabelTokenRegistry::NameMap, LabelTokenRegistry::NameMap>> registry_names(DatabaseEngine& engine) {
  std::shared_ptr<SharedLabelRegistry> labels;
  {
    // The runtime lock is held only long enough to copy the shared registry pointer, and a closed
    // database ends the check here. That lock is released before the registry's own lock is taken.
    RuntimeAccess access = engine.lock_runtime();
    if (!access) return fail(EngineError::database_closed());
    labels = access.runtime->labels;
  }
  // The maps are copied so the names stay usable after the shared lock is dropped, even as writers
  // keep adding tokens.
  std::shared_lock lock(labels->mutex);
  return std::make_pair(labels->registry.node_names, labels->registry.edge_names);
}

enum class CheckMode : std::uint8_t { Set, Add };

Result<GraphSchemaCheckReport> run_graph_check(DatabaseEngine& engine, const GraphSchema& schema,
                                               const SchemaScanOptions& options, CheckMode mode) {
  // This is the shared body of both graph checks. The operation name goes into the
  // duplicate-target message. Every argument check runs before registry_names and begin_read, so a
  // refused request reads nothing.
  const char* operation = mode == CheckMode::Set ? "check_graph_schema_set" : "check_graph_schema_add";
  if (mode == CheckMode::Add && schema.node_schemas.empty() && schema.edge_schemas.empty()) {
    return fail(
        EngineError::invalid_operation("invalid graph schema: check_graph_schema_add requires at least one schema"));
  }
  if (Status unique = check_graph_schema_duplicate_targets(schema, operation); !unique) return fail(unique.error());
  if (options.chunk_size == 0) {
    return fail(EngineError::invalid_operation("invalid graph schema: options.chunk_size must be positive"));
  }
  auto names = registry_names(engine);
  if (!names) return fail(std::move(names.error()));
  auto guard = engine.begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();

  // The scratch plan starts from the view's catalogue plus the copied registry names. Registering
  // a request label therefore yields its token inside this plan only; the engine's catalogue and
  // registry are untouched.
  ManifestState candidate = label_token_plan_from_catalog(view.schemas->node_schemas, view.schemas->edge_schemas,
                                                          view.schemas->next_schema_id, names->first, names->second);
  // One timestamp serves every registration in the request, and node registrations also receive
  // the view's dense vector dimension when one is configured.
  const std::int64_t now = now_ms();
  std::optional<std::uint32_t> dense;
  if (view.sources().dense_vector) dense = view.sources().dense_vector->dimension;
  std::vector<SchemaTarget> targets;
  std::vector<NodeSchemaManifestEntry> node_entries;
  std::vector<EdgeSchemaManifestEntry> edge_entries;
  for (const auto& [label, body] : schema.node_schemas) {
    auto registered = register_node_schema_in_plan(candidate, label, body, dense, now);
    if (!registered) return fail(std::move(registered.error()));
    targets.push_back({SchemaTargetKind::Node, registered->label_id, label});
    node_entries.push_back(std::move(registered->entry));
  }
  for (const auto& [label, body] : schema.edge_schemas) {
    auto registered = register_edge_schema_in_plan(candidate, label, body, now);
    if (!registered) return fail(std::move(registered.error()));
    targets.push_back({SchemaTargetKind::Edge, registered->label_id, label});
    edge_entries.push_back(std::move(registered->entry));
  }
  // For set, the candidate's schemas become exactly the request's entries, dropping every other
  // published schema, and they are put in ascending label_id order. For add, the registrations
  // above have already added or replaced entries in the current catalogue.
  if (mode == CheckMode::Set) {
    const auto by_label = [](const auto& a, const auto& b) { return a.label_id < b.label_id; };
    std::sort(node_entries.begin(), node_entries.end(), by_label);
    std::sort(edge_entries.begin(), edge_entries.end(), by_label);
    candidate.node_schemas = std::move(node_entries);
    candidate.edge_schemas = std::move(edge_entries);
  }
  // The runtime compiled from the whole candidate is used for every target's scan. The token
  // registry from the same plan names the labels of violating records.
  auto runtime = compile_schema_runtime(schema_catalog_view(candidate));
  if (!runtime) return fail(std::move(runtime.error()));
  auto registry = manifest_label_tokens_check(candidate);
  if (!registry) return fail(std::move(registry.error()));
  // Every target is scanned at the view's published sequence, so all of them see the same
  // snapshot.
  return schema_publication_scan(
      view, view.published_seq(), *registry, targets, **runtime, options,
      mode == CheckMode::Set ? GraphSchemaOperationKind::CheckSet : GraphSchemaOperationKind::CheckAdd);
}

template <class Schema>
Result<SchemaValidationReport> run_single_check(DatabaseEngine& engine, const std::string& label, const Schema& schema,
                                                const SchemaScanOptions& options) {
  // Chooses the edge or node path at compile time; check_node_schema and check_edge_schema each
  // instantiate one.
  constexpr bool kEdge = std::is_same_v<Schema, EdgeSchema>;
  if (options.chunk_size == 0) {
    return fail(EngineError::invalid_operation("invalid schema: options.chunk_size must be positive"));
  }
  // scan_limit is an optional, so this comparison holds only when it is set to 0; an unset limit
  // passes.
  if (options.scan_limit == 0u) {
    return fail(EngineError::invalid_operation("invalid schema: options.scan_limit must be positive when set"));
  }
  auto names = registry_names(engine);
  if (!names) return fail(std::move(names.error()));
  auto guard = engine.begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();
  ManifestState plan = label_token_plan_from_catalog(view.schemas->node_schemas, view.schemas->edge_schemas,
                                                     view.schemas->next_schema_id, names->first, names->second);
  LabelId token = 0;
  if constexpr (kEdge) {
    auto registered = register_edge_schema_in_plan(plan, label, schema, now_ms());
    if (!registered) return fail(std::move(registered.error()));
    token = registered->label_id;
  } else {
    // Only node registration takes the dense vector dimension.
    std::optional<std::uint32_t> dense;
    if (view.sources().dense_vector) dense = view.sources().dense_vector->dimension;
    auto registered = register_node_schema_in_plan(plan, label, schema, dense, now_ms());
    if (!registered) return fail(std::move(registered.error()));
    token = registered->label_id;
  }
  auto runtime = compile_schema_runtime(schema_catalog_view(plan));
  if (!runtime) return fail(std::move(runtime.error()));
  auto registry = manifest_label_tokens_check(plan);
  if (!registry) return fail(std::move(registry.error()));
  if constexpr (kEdge) {
    return scan_edge_label_against_schema(view, view.published_seq(), *registry, token, **runtime, options);
  } else {
    return scan_node_label_against_schema(view, view.published_seq(), *registry, token, **runtime, options);
  }
}

}  // namespace

const char* graph_schema_operation_name(GraphSchemaOperationKind kind) noexcept {
  switch (kind) {
    case GraphSchemaOperationKind::Add:
      return "add";
    case GraphSchemaOperationKind::Set:
      return "set";
    case GraphSchemaOperationKind::Drop:
      return "drop";
    case GraphSchemaOperationKind::DropAll:
      return "drop_all";
    case GraphSchemaOperationKind::CheckAdd:
      return "check_add";
    case GraphSchemaOperationKind::CheckSet:
      return "check_set";
  }
  // Reached only for a value outside the enumerators, which is then named as set.
  return "set";
}

Result<SchemaValidationReport> scan_node_label_against_schema(const ReadView& view, SeqNo read_seq,
                                                              const LabelTokenRegistry& names, LabelId label,
                                                              const SchemaRuntime& runtime,
                                                              const SchemaScanOptions& options) {
  ReportFiller filler(options);
  const std::optional<DenseVectorConfig>& config = view.sources().dense_vector;
  // validate_dense dereferences config but is reachable only through dense. dense is built only
  // when the view has a dense vector configuration.
  const auto validate_dense = [&](std::span<const float> vector) {
    return validate_dense_vector_length(vector, *config);
  };
  std::optional<DenseVectorCheck> dense;
  if (config) dense.emplace(DenseVectorCheck{config->dimension, validate_dense});
  // The callback returns true to end the scan once the limit refuses a record, and false to move
  // on to the next chunk. An error while naming a target fails the scan.
  Status scanned =
      scan_nodes_chunked(view, read_seq, label, chunk_of(options), [&](std::vector<NodeRecord>& chunk) -> Result<bool> {
        for (const NodeRecord& node : chunk) {
          if (!filler.admit()) return true;
          if (auto violation = validate_node_schema(runtime, node, dense ? &*dense : nullptr)) {
            if (Status kept = filler.record(std::move(*violation), [&] { return node_target(node, names); }); !kept) {
              return fail(std::move(kept.error()));
            }
          }
        }
        return false;
      });
  if (!scanned) return fail(std::move(scanned.error()));
  return filler.take();
}

Result<SchemaValidationReport> scan_edge_label_against_schema(const ReadView& view, SeqNo read_seq,
                                                              const LabelTokenRegistry& names, LabelId label,
                                                              const SchemaRuntime& runtime,
                                                              const SchemaScanOptions& options) {
  ReportFiller filler(options);
  const CompiledEdgeSchema* schema = runtime.edge_schema(label);
  // Endpoint lookups happen only when this label's compiled schema has an endpoint rule. Otherwise
  // ends and states stay empty and state_of is never called.
  const bool endpoint_rules = schema != nullptr && schema->has_endpoint_rule();
  const SourceList sources = SourceList::of_view(view, read_seq);
  std::vector<NodeId> ends;
  std::vector<NodeMetadataSlot> states;
  // ends is sorted and holds every endpoint of the current chunk, so lower_bound lands on the id
  // itself. states, filled in the same order, holds that id's lookup. A node that was not Found
  // gives nullopt to the endpoint rules.
  const auto state_of = [&](NodeId id) -> std::optional<NodeLabelSet> {
    const auto at = std::lower_bound(ends.begin(), ends.end(), id);
    const NodeMetadataSlot& slot = states[static_cast<std::size_t>(at - ends.begin())];
    if (slot.state != NodeMetadataState::Found) return std::nullopt;
    return slot.labels;
  };
  Status scanned =
      scan_edges_chunked(view, read_seq, label, chunk_of(options), [&](std::vector<EdgeRecord>& chunk) -> Result<bool> {
        // For each chunk, both endpoints of every edge are collected, sorted, deduplicated and
        // looked up in one batch. For example, edges 5->9 and 9->2 give ends [2, 5, 9] and three
        // slots in that order.
        if (endpoint_rules) {
          ends.clear();
          for (const EdgeRecord& edge : chunk) {
            ends.push_back(edge.from);
            ends.push_back(edge.to);
          }
          ends = ids_sort_dedup(std::move(ends));
          auto looked = sources.node_metadata_by_ids(ends);
          if (!looked) return fail(std::move(looked.error()));
          states = std::move(*looked);
        }
        for (const EdgeRecord& edge : chunk) {
          if (!filler.admit()) return true;
          std::optional<RecordViolation> violation = validate_edge_schema(runtime, edge);
          // Endpoint rules run only on an edge that passed its own checks, so each edge yields at
          // most one violation.
          if (!violation && endpoint_rules) {
            violation = check_edge_endpoint_rules(runtime, edge, state_of(edge.from), state_of(edge.to));
          }
          if (violation) {
            if (Status kept = filler.record(std::move(*violation), [&] { return edge_target(edge, names); }); !kept) {
              return fail(std::move(kept.error()));
            }
          }
        }
        return false;
      });
  if (!scanned) return fail(std::move(scanned.error()));
  return filler.take();
}

Result<GraphSchemaCheckReport> schema_publication_scan(const ReadView& view, SeqNo read_seq,
                                                       const LabelTokenRegistry& names,
                                                       const std::vector<SchemaTarget>& targets,
                                                       const SchemaRuntime& runtime, const SchemaScanOptions& options,
                                                       GraphSchemaOperationKind operation) {
  GraphSchemaCheckReport out;
  out.operation = operation;
  out.entries.reserve(targets.size());
  // Each target gets its own scan, with its own scan_limit and max_violations, so the totals can
  // exceed either limit. The flags are ORed across targets, and entries follow target order.
  for (const SchemaTarget& target : targets) {
    auto report = target.kind == SchemaTargetKind::Node
                      ? scan_node_label_against_schema(view, read_seq, names, target.label_id, runtime, options)
                      : scan_edge_label_against_schema(view, read_seq, names, target.label_id, runtime, options);
    if (!report) return fail(std::move(report.error()));
    out.checked_records += report->checked_records;
    out.violation_count += report->violation_count;
    out.truncated = out.truncated || report->truncated;
    out.scan_limit_hit = out.scan_limit_hit || report->scan_limit_hit;
    out.entries.push_back({target.kind, target.label, std::move(*report)});
  }
  return out;
}

Status schema_publication_verdict(const SchemaValidationReport& report) {
  // A hit limit refuses the publication before violations are looked at, even when none was found.
  if (report.scan_limit_hit) {
    return fail(EngineError::invalid_operation("schema publication rejected: existing data scan limit exceeded"));
  }
  if (report.violation_count == 0) return {};
  // With max_violations 0, violations are counted but none are kept, so the generic reason is
  // used.
  const std::string& reason =
      report.violations.empty() ? std::string("existing data violates schema") : report.violations.front().message;
  return fail(EngineError::invalid_operation(fmt::format("schema publication rejected: {}", reason)));
}

Status graph_schema_publication_verdict(const GraphSchemaCheckReport& report) {
  if (report.scan_limit_hit) {
    return fail(EngineError::invalid_operation("schema publication rejected: existing data scan limit exceeded"));
  }
  if (report.violation_count == 0) return {};
  // Reports the message of the first target, in target order, that kept a violation. If violations
  // were only counted, the generic text is used.
  for (const GraphSchemaValidationReportEntry& entry : report.entries) {
    if (!entry.report.violations.empty()) {
      return fail(EngineError::invalid_operation(
          fmt::format("schema publication rejected: {}", entry.report.violations.front().message)));
    }
  }
  return fail(EngineError::invalid_operation("schema publication rejected: existing data violates schema"));
}

void stamp_published_schema_times(ManifestState& candidate, const std::vector<SchemaTarget>& targets,
                                  std::int64_t now) {
  // The target label ids, split by kind, decide which candidate entries are stamped; entries for
  // other labels keep their times.
  std::set<LabelId> node_labels;
  std::set<LabelId> edge_labels;
  for (const SchemaTarget& t : targets)
    (t.kind == SchemaTargetKind::Node ? node_labels : edge_labels).insert(t.label_id);
  const auto stamp = [&](auto& entry) {
    entry.updated_at_ms = now;
    // Only an entry at revision 1 also gets its creation time.
    if (entry.revision == 1) entry.created_at_ms = now;
  };
  for (NodeSchemaManifestEntry& e : candidate.node_schemas) {
    if (node_labels.contains(e.label_id)) stamp(e);
  }
  for (EdgeSchemaManifestEntry& e : candidate.edge_schemas) {
    if (edge_labels.contains(e.label_id)) stamp(e);
  }
}

Result<GraphSchemaCheckReport> check_graph_schema_set(DatabaseEngine& engine, const GraphSchema& schema,
                                                      const SchemaScanOptions& options) {
  return run_graph_check(engine, schema, options, CheckMode::Set);
}

Result<GraphSchemaCheckReport> check_graph_schema_add(DatabaseEngine& engine, const GraphSchema& schema,
                                                      const SchemaScanOptions& options) {
  return run_graph_check(engine, schema, options, CheckMode::Add);
}

Result<SchemaValidationReport> check_node_schema(DatabaseEngine& engine, const std::string& label,
                                                 const NodeSchema& schema, const SchemaScanOptions& options) {
  return run_single_check(engine, label, schema, options);
}

Result<SchemaValidationReport> check_edge_schema(DatabaseEngine& engine, const std::string& label,
                                                 const EdgeSchema& schema, const SchemaScanOptions& options) {
  return run_single_check(engine, label, schema, options);
}

}  // namespace velvaroot
