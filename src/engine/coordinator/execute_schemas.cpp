// Schema operations on the coordinator: set and drop of node and edge schemas, and the graph schema set,
// alter and drop.
//
// Order of effects, so that a refused operation changes nothing and a crash never leaves memory ahead of
// disk: the request is checked and registered into a private candidate manifest (label names resolved
// through a request-local allocator), the candidate is compiled, the stored data of every published label
// is scanned against it through a view of the current sources, and only an accepted scan leads to the
// manifest rewrite, which is the commit point. After it the new label tokens are registered, the runtime is
// recompiled from the written manifest and the reply names the read-view refresh the coordinator applies.
#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/cpu_pool.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/coordinator/request_executors.hpp"
#include "engine/ext/schema_checks.hpp"
#include "engine/ext/schema_registration.hpp"
#include "engine/ext/schema_requests.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "schema/schema_runtime.hpp"

namespace velvaroot {

namespace {

// Tokens this request allocated that the registry does not hold yet; they are written into the
// manifest and registered only after a successful rewrite.
struct NewLabels {
  std::vector<LabelTokenPair> node;
  std::vector<LabelTokenPair> edge;
  // Decides between kNewCatalog and kReuseCatalog in publish_graph.
  bool any() const noexcept { return !node.empty() || !edge.empty(); }
};

// A refusal always publishes nothing, so every path that returns through here leaves readers on
// their current view.
ExecutedOp refused(EngineError error) {
  return {error_reply(std::move(error)), PublicationLevel::kNone};
}

// One clock reading, cast to the signed type used by the schema timestamps.
std::int64_t now_ms() {
  return static_cast<std::int64_t>(now_millis());
}

// nullopt when the manifest holds no dense-vector configuration; only node-schema registration
// receives it.
std::optional<std::uint32_t> dense_dimension(const EngineRuntime& runtime) {
  if (!runtime.manifest.dense_vector) return std::nullopt;
  return runtime.manifest.dense_vector->dimension;
}

// Lifts each counter to at least its running value and never lowers it, the same rule as the index
// executor.
void raise_schema_counters(ManifestState& manifest, const EngineCounters& counters) {
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
}

// The manifest rewrite every schema operation commits with: the stored manifest reloaded under the manifest
// mutex, the registry's tokens and the request's new labels written in, `change` applied, the counters
// raised, the whole written atomically and cached.
template <class Change>
Status rewrite_manifest_with_labels(EngineRuntime& runtime, const NewLabels& labels, Change&& change) {
  // Held through reload, change, write and caching, so schema rewrites cannot interleave with
  // other manifest rewrites that take this mutex.
  std::lock_guard manifest_lock(*runtime.manifest_mutex);
  // The lambda limits the shared label lock to the load and the token copy; the lock is released
  // before the conflict check and the change.
  Result<ManifestState> loaded = [&]() -> Result<ManifestState> {
    std::shared_lock lock(runtime.labels->mutex);
    auto manifest = load_manifest_for_update(*runtime.fs, runtime.dir, runtime.manifest, runtime.labels->registry,
                                             runtime.active_wal_generation);
    // Tokens the registry already holds are written into the reloaded manifest, so the written
    // catalogue matches memory.
    if (manifest) write_label_tokens_to_manifest(*manifest, runtime.labels->registry);
    return manifest;
  }();
  if (!loaded) return fail(std::move(loaded.error()));
  ManifestState& manifest = *loaded;
  // The request's new tokens are checked against the freshly loaded manifest, which can differ
  // from the candidate that was built earlier.
  if (Status merged = label_token_conflict_check(manifest, labels.node, labels.edge); !merged) return merged;
  // A failing change returns before the write, so neither the disk nor runtime.manifest changes.
  if (Status changed = change(manifest); !changed) return changed;
  raise_schema_counters(manifest, *runtime.counters);
  // The cache is replaced only after a successful write, so memory never runs ahead of disk.
  if (Status written = write_manifest(*runtime.fs, runtime.dir, manifest); !written) return written;
  runtime.manifest = std::move(manifest);
  return {};
}

// After a successful rewrite: the new labels become real and commits are validated against the new schemas.
Status install_after_rewrite(EngineRuntime& runtime, const NewLabels& labels) {
  // Labels are registered first, so names in the just-written schemas resolve when the runtime is
  // compiled.
  if (Status registered = label_registry_register_tokens(runtime, labels.node, labels.edge); !registered) {
    return registered;
  }
  // Compiled from the cached manifest that was just written, not from the candidate.
  auto compiled = compile_schema_runtime(schema_catalog_view(runtime.manifest));
  if (!compiled) return fail(std::move(compiled.error()));
  runtime.schema_runtime = std::move(*compiled);
  // A new snapshot object replaces the pointer; readers holding the old one keep it, since it is
  // shared.
  auto snapshot = std::make_shared<ReadViewSchemaSnapshot>();
  snapshot->node_schemas = runtime.manifest.node_schemas;
  snapshot->edge_schemas = runtime.manifest.edge_schemas;
  snapshot->next_schema_id = runtime.manifest.next_schema_id;
  runtime.schema_snapshot = std::move(snapshot);
  return {};
}

// The candidate's compiled runtime, its label registry and a view of the current sources, for the scan.
struct Candidate {
  std::shared_ptr<const SchemaRuntime> runtime;
  LabelTokenRegistry registry;
  std::shared_ptr<const ReadView> view;
};

// The candidate's catalogue is compiled and its tokens are checked; the view comes from the
// runtime's published label catalogue, so it reads the stored data as readers currently see it.
Result<Candidate> prepare_candidate(EngineRuntime& runtime, const ManifestState& candidate) {
  auto compiled = compile_schema_runtime(schema_catalog_view(candidate));
  if (!compiled) return fail(std::move(compiled.error()));
  // The registry is derived from the candidate's tokens, so labels new in this request resolve
  // during the scan.
  auto registry = manifest_label_tokens_check(candidate);
  if (!registry) return fail(std::move(registry.error()));
  return Candidate{std::move(*compiled), std::move(*registry),
                   build_published_read_sources(runtime, snapshot_label_catalog(runtime))};
}

// Both checks run before the candidate manifest is copied, so a bad option costs no work.
Status check_single_options(const SchemaScanOptions& options) {
  if (options.chunk_size == 0) {
    return fail(EngineError::invalid_operation("invalid schema: options.chunk_size must be positive"));
  }
  // A scan_limit equal to zero is refused; the message allows the limit to be left unset.
  if (options.scan_limit == 0u) {
    return fail(EngineError::invalid_operation("invalid schema: options.scan_limit must be positive when set"));
  }
  return {};
}

template <bool kEdge, class Request>
ExecutedOp set_schema(EngineRuntime& runtime, const Request& request) {
  if (Status ok = check_single_options(request.options); !ok) return refused(ok.error());
  // A private copy of the cached manifest; the runtime is untouched until the rewrite.
  ManifestState candidate = runtime.manifest;
  NewLabels labels;
  // The shared label lock covers only registration; the allocator's pending tokens are read on
  // both success and failure, but are used only on success.
  Result<RegisteredSchema<std::conditional_t<kEdge, EdgeSchemaManifestEntry, NodeSchemaManifestEntry>>> registered =
      [&]() -> decltype(registered) {
    std::shared_lock lock(runtime.labels->mutex);
    // The registry's tokens are copied into the candidate so registration sees every current
    // label, including ones not yet in the cached manifest.
    write_label_tokens_to_manifest(candidate, runtime.labels->registry);
    LabelTokenAllocator assignments(runtime.labels->registry);
    auto out = [&] {
      if constexpr (kEdge) {
        return register_edge_schema(candidate, request.label, request.schema, assignments, now_ms());
      } else {
        // Node schemas also receive the dense-vector dimension, which can be nullopt.
        return register_node_schema(candidate, request.label, request.schema, dense_dimension(runtime), assignments,
                                    now_ms());
      }
    }();
    labels.node = assignments.pending_node_tokens();
    labels.edge = assignments.pending_edge_tokens();
    return out;
  }();
  if (!registered) return refused(std::move(registered.error()));
  // New tokens are checked against the candidate before the costly scan; they are checked again
  // against the reloaded manifest at the rewrite.
  if (Status merged = label_token_conflict_check(candidate, labels.node, labels.edge); !merged) {
    return refused(merged.error());
  }
  auto prepared = prepare_candidate(runtime, candidate);
  if (!prepared) return refused(std::move(prepared.error()));
  const ReadView& view = *prepared->view;
  // Only the one label is scanned, under the candidate's compiled schemas and at the view's
  // published sequence.
  auto report = kEdge ? scan_edge_label_against_schema(view, view.published_seq(), prepared->registry,
                                                       registered->label_id, *prepared->runtime, request.options)
                      : scan_node_label_against_schema(view, view.published_seq(), prepared->registry,
                                                       registered->label_id, *prepared->runtime, request.options);
  if (!report) return refused(std::move(report.error()));
  // The verdict turns the report into an acceptance or a refusal; a refused publication writes
  // nothing.
  if (Status verdict = schema_publication_verdict(*report); !verdict) return refused(verdict.error());

  // Timestamps are set after the scan has passed; created_at_ms is set only when registration
  // produced revision 1, so later revisions keep their original creation time.
  auto entry = std::move(registered->entry);
  const std::int64_t now = now_ms();
  entry.updated_at_ms = now;
  if (entry.revision == 1) entry.created_at_ms = now;
  // The upsert is applied to the reloaded manifest and uses its next_schema_id, not the
  // candidate's.
  if (Status written =
          rewrite_manifest_with_labels(runtime, labels,
                                       [&](ManifestState& m) {
                                         if constexpr (kEdge) {
                                           return catalog_upsert_edge_schema(m.edge_schemas, m.next_schema_id, entry);
                                         } else {
                                           return catalog_upsert_node_schema(m.node_schemas, m.next_schema_id, entry);
                                         }
                                       });
      !written) {
    return refused(written.error());
  }
  if (Status installed = install_after_rewrite(runtime, labels); !installed) return refused(installed.error());

  // The reply reads label names under a shared lock; set always reports kNewCatalog, whether or
  // not new labels were added.
  std::shared_lock lock(runtime.labels->mutex);
  if constexpr (kEdge) {
    auto info = edge_schema_materialize_with_registry(entry, runtime.labels->registry);
    if (!info) return refused(std::move(info.error()));
    return {core_reply::EdgeSchema{std::make_shared<const EdgeSchemaInfo>(std::move(*info))},
            PublicationLevel::kNewCatalog};
  } else {
    auto info = node_schema_materialize_with_registry(entry, runtime.labels->registry);
    if (!info) return refused(std::move(info.error()));
    return {core_reply::NodeSchema{std::make_shared<const NodeSchemaInfo>(std::move(*info))},
            PublicationLevel::kNewCatalog};
  }
}

// Drop never allocates a token; an unknown label simply answers false.
template <bool kEdge>
ExecutedOp drop_schema(EngineRuntime& runtime, const std::string& label) {
  std::optional<LabelId> token;
  {
    std::shared_lock lock(runtime.labels->mutex);
    if (Status valid = validate_label_token_name(label); !valid) return refused(valid.error());
    const LabelCatalog& catalog = runtime.labels->registry.catalog;
    token = kEdge ? catalog.edge_labels.id_of(label) : catalog.node_labels.id_of(label);
  }
  // Dereferences token, so it is called only after the checks below have confirmed token is set.
  const auto has_label = [&](const auto& e) { return e.label_id == *token; };
  const bool held =
      token &&
      (kEdge ? std::any_of(runtime.manifest.edge_schemas.begin(), runtime.manifest.edge_schemas.end(), has_label)
             : std::any_of(runtime.manifest.node_schemas.begin(), runtime.manifest.node_schemas.end(), has_label));
  // The answer comes from the cached manifest with no rewrite: when no schema is held, nothing is
  // written or published.
  if (!held) return {core_reply::Bool{false}, PublicationLevel::kNone};
  std::size_t removed = 0;
  if (Status written = rewrite_manifest_with_labels(runtime, NewLabels{},
                                                    [&](ManifestState& m) -> Status {
                                                      if constexpr (kEdge) {
                                                        removed = std::erase_if(m.edge_schemas, has_label);
                                                      } else {
                                                        removed = std::erase_if(m.node_schemas, has_label);
                                                      }
                                                      return {};
                                                    });
      !written) {
    return refused(written.error());
  }
  // The reloaded manifest may no longer hold the schema, so the decision rests on what was
  // actually erased.
  if (removed == 0) return {core_reply::Bool{false}, PublicationLevel::kNone};
  if (Status installed = install_after_rewrite(runtime, NewLabels{}); !installed) return refused(installed.error());
  // kReuseCatalog because a drop adds no labels.
  return {core_reply::Bool{true}, PublicationLevel::kReuseCatalog};
}

// Schemas are materialized from the runtime after install, so the reply shows the schemas as
// published.
ExecutedOp graph_reply(EngineRuntime& runtime, GraphSchemaResult&& result, PublicationLevel level) {
  auto materialized = materialize_catalog_schemas(runtime);
  if (!materialized) return {error_reply(std::move(materialized.error())), PublicationLevel::kNone};
  result.node_schemas = std::move(materialized->node_schemas);
  result.edge_schemas = std::move(materialized->edge_schemas);
  return {core_reply::GraphSchema{std::make_shared<const GraphSchemaResult>(std::move(result))}, level};
}

// Set (replace: true) or add (replace: false) the given schemas in one publication.
ExecutedOp publish_graph(EngineRuntime& runtime, const GraphSchema& schema, const SchemaScanOptions& options,
                         bool replace) {
  // Labels that held a schema before the request, recorded before the candidate is built, for
  // counting drops when replacing.
  std::set<LabelId> old_node_labels;
  std::set<LabelId> old_edge_labels;
  for (const auto& e : runtime.manifest.node_schemas) old_node_labels.insert(e.label_id);
  for (const auto& e : runtime.manifest.edge_schemas) old_edge_labels.insert(e.label_id);

  ManifestState candidate = runtime.manifest;
  NewLabels labels;
  std::vector<SchemaTarget> targets;
  Status registered = [&]() -> Status {
    std::shared_lock lock(runtime.labels->mutex);
    write_label_tokens_to_manifest(candidate, runtime.labels->registry);
    LabelTokenAllocator assignments(runtime.labels->registry);
    const std::int64_t now = now_ms();
    std::vector<NodeSchemaManifestEntry> node_entries;
    std::vector<EdgeSchemaManifestEntry> edge_entries;
    // The inner lambda lets the pending tokens be collected on both its success and its failure
    // paths.
    Status result = [&]() -> Status {
      for (const auto& [label, body] : schema.node_schemas) {
        auto r = register_node_schema(candidate, label, body, dense_dimension(runtime), assignments, now);
        if (!r) return fail(std::move(r.error()));
        // Targets list the node schemas first, then the edge schemas, in request order.
        targets.push_back({SchemaTargetKind::Node, r->label_id, label});
        node_entries.push_back(std::move(r->entry));
      }
      for (const auto& [label, body] : schema.edge_schemas) {
        auto r = register_edge_schema(candidate, label, body, assignments, now);
        if (!r) return fail(std::move(r.error()));
        targets.push_back({SchemaTargetKind::Edge, r->label_id, label});
        edge_entries.push_back(std::move(r->entry));
      }
      return {};
    }();
    labels.node = assignments.pending_node_tokens();
    labels.edge = assignments.pending_edge_tokens();
    // When replacing, the candidate's lists become exactly the request's entries sorted by
    // label_id; otherwise they are kept as registration left them.
    if (result && replace) {
      const auto by_label = [](const auto& a, const auto& b) { return a.label_id < b.label_id; };
      std::sort(node_entries.begin(), node_entries.end(), by_label);
      std::sort(edge_entries.begin(), edge_entries.end(), by_label);
      candidate.node_schemas = std::move(node_entries);
      candidate.edge_schemas = std::move(edge_entries);
    }
    return result;
  }();
  if (!registered) return refused(registered.error());
  if (Status merged = label_token_conflict_check(candidate, labels.node, labels.edge); !merged) {
    return refused(merged.error());
  }
  GraphSchemaResult result;
  result.operation = replace ? GraphSchemaOperationKind::Set : GraphSchemaOperationKind::Add;
  result.targets_published = targets.size();
  // An old label counts as dropped when it is missing from the new list: old {1,2,3} and new {2,4}
  // give 2 dropped.
  if (replace) {
    for (const LabelId id : old_node_labels) {
      if (std::none_of(candidate.node_schemas.begin(), candidate.node_schemas.end(),
                       [&](const auto& e) { return e.label_id == id; })) {
        ++result.node_schemas_dropped;
      }
    }
    for (const LabelId id : old_edge_labels) {
      if (std::none_of(candidate.edge_schemas.begin(), candidate.edge_schemas.end(),
                       [&](const auto& e) { return e.label_id == id; })) {
        ++result.edge_schemas_dropped;
      }
    }
    result.targets_dropped = result.node_schemas_dropped + result.edge_schemas_dropped;
  }
  auto prepared = prepare_candidate(runtime, candidate);
  if (!prepared) return refused(std::move(prepared.error()));
  // One scan covers every target against the candidate's compiled schemas.
  auto report = schema_publication_scan(*prepared->view, prepared->view->published_seq(), prepared->registry, targets,
                                        *prepared->runtime, options, result.operation);
  if (!report) return refused(std::move(report.error()));
  if (Status verdict = graph_schema_publication_verdict(*report); !verdict) return refused(verdict.error());
  // Times are stamped only after the verdict has accepted the publication.
  stamp_published_schema_times(candidate, targets, now_ms());

  // Only the schema lists and next_schema_id are copied onto the reloaded manifest; its other
  // fields stay as they are on disk.
  if (Status written = rewrite_manifest_with_labels(runtime, labels,
                                                    [&](ManifestState& m) -> Status {
                                                      m.node_schemas = candidate.node_schemas;
                                                      m.edge_schemas = candidate.edge_schemas;
                                                      m.next_schema_id = candidate.next_schema_id;
                                                      return {};
                                                    });
      !written) {
    return refused(written.error());
  }
  if (Status installed = install_after_rewrite(runtime, labels); !installed) return refused(installed.error());
  result.validation = std::move(*report);
  // kNewCatalog only when the request allocated labels; otherwise the current catalogue is reused.
  return graph_reply(runtime, std::move(result),
                     labels.any() ? PublicationLevel::kNewCatalog : PublicationLevel::kReuseCatalog);
}

// Duplicate targets and a zero chunk_size are refused before any manifest copy.
ExecutedOp set_graph_schema(EngineRuntime& runtime, const GraphSchemaRequest& request) {
  if (Status unique = check_graph_schema_duplicate_targets(request.schema, "set_graph_schema"); !unique) {
    return refused(unique.error());
  }
  if (request.options.chunk_size == 0) {
    return refused(EngineError::invalid_operation("invalid graph schema: options.chunk_size must be positive"));
  }
  return publish_graph(runtime, request.schema, request.options, true);
}

// Maps the variant index to a word for error messages: 0 node set, 1 edge set, 2 node drop,
// anything else edge drop.
const char* alteration_name(const GraphSchemaAlteration& a) {
  switch (a.op.index()) {
    case 0:
      return "node set";
    case 1:
      return "edge set";
    case 2:
      return "node drop";
    default:
      return "edge drop";
  }
}

// Every alternative carries a label field, so one visitor serves all four.
const std::string& alteration_label(const GraphSchemaAlteration& a) {
  return std::visit([](const auto& body) -> const std::string& { return body.label; }, a.op);
}

ExecutedOp alter_graph_schema(EngineRuntime& runtime, const GraphSchemaAlterRequest& request) {
  if (request.operations.empty()) {
    return refused(
        EngineError::invalid_operation("invalid graph schema: alter_graph_schema requires at least one operation"));
  }
  // One name set per alternative, so the same label may appear once as a node set and once as an
  // edge set; the views point into the request's strings.
  std::array<std::set<std::string_view>, 4> seen;
  bool sets = false;
  bool drops = false;
  for (const GraphSchemaAlteration& a : request.operations) {
    if (!seen[a.op.index()].insert(alteration_label(a)).second) {
      return refused(
          EngineError::invalid_operation(fmt::format("invalid graph schema: duplicate {} target '{}' in {}",
                                                     alteration_name(a), alteration_label(a), "alter_graph_schema")));
    }
    (a.op.index() < 2 ? sets : drops) = true;
  }
  // A request either only sets or only drops.
  if (sets && drops) {
    return refused(
        EngineError::invalid_operation("invalid graph schema: alter_graph_schema cannot mix set and drop operations"));
  }
  // The sets are published through publish_graph without replace, so schemas not named in the
  // request are kept.
  if (sets) {
    GraphSchema schema;
    for (const GraphSchemaAlteration& a : request.operations) {
      if (const auto* n = std::get_if<GraphSchemaAlteration::NodeSet>(&a.op)) {
        schema.node_schemas.emplace_back(n->label, n->schema);
      } else if (const auto* e = std::get_if<GraphSchemaAlteration::EdgeSet>(&a.op)) {
        schema.edge_schemas.emplace_back(e->label, e->schema);
      }
    }
    if (Status unique = check_graph_schema_duplicate_targets(schema, "alter_graph_schema"); !unique) {
      return refused(unique.error());
    }
    if (request.options.chunk_size == 0) {
      return refused(EngineError::invalid_operation("invalid graph schema: options.chunk_size must be positive"));
    }
    return publish_graph(runtime, schema, request.options, false);
  }

  // The drop path runs no scan.
  GraphSchemaResult result;
  result.operation = GraphSchemaOperationKind::Drop;
  result.validation.operation = GraphSchemaOperationKind::Drop;
  std::set<LabelId> node_ids;
  std::set<LabelId> edge_ids;
  {
    // Shared lock for the name lookups; it is released before any rewrite.
    std::shared_lock lock(runtime.labels->mutex);
    const LabelCatalog& catalog = runtime.labels->registry.catalog;
    for (const GraphSchemaAlteration& a : request.operations) {
      const std::string& label = alteration_label(a);
      if (Status valid = validate_label_token_name(label); !valid) return refused(valid.error());
      // Only drops reach this loop, so index 3 is an edge drop and index 2 is a node drop.
      const bool edge = a.op.index() == 3;
      const std::optional<LabelId> token = edge ? catalog.edge_labels.id_of(label) : catalog.node_labels.id_of(label);
      const auto has = [&](const auto& e) { return e.label_id == *token; };
      const bool dropped =
          token &&
          (edge ? std::any_of(runtime.manifest.edge_schemas.begin(), runtime.manifest.edge_schemas.end(), has)
                : std::any_of(runtime.manifest.node_schemas.begin(), runtime.manifest.node_schemas.end(), has));
      // Only labels that currently hold a schema are counted and erased; every target still
      // appears in drop_targets with its flag.
      if (dropped) {
        (edge ? edge_ids : node_ids).insert(*token);
        ++(edge ? result.edge_schemas_dropped : result.node_schemas_dropped);
      }
      result.drop_targets.push_back({edge ? SchemaTargetKind::Edge : SchemaTargetKind::Node, label, dropped});
    }
  }
  result.targets_dropped = result.node_schemas_dropped + result.edge_schemas_dropped;
  PublicationLevel level = PublicationLevel::kNone;
  // When nothing would be dropped, there is no rewrite and no publication, but the reply is still
  // materialized.
  if (result.targets_dropped > 0) {
    if (Status written = rewrite_manifest_with_labels(
            runtime, NewLabels{},
            [&](ManifestState& m) -> Status {
              // Erased by token from the reloaded manifest.
              std::erase_if(m.node_schemas, [&](const auto& e) { return node_ids.contains(e.label_id); });
              std::erase_if(m.edge_schemas, [&](const auto& e) { return edge_ids.contains(e.label_id); });
              return {};
            });
        !written) {
      return refused(written.error());
    }
    if (Status installed = install_after_rewrite(runtime, NewLabels{}); !installed) return refused(installed.error());
    level = PublicationLevel::kReuseCatalog;
  }
  return graph_reply(runtime, std::move(result), level);
}

// The counts come from the cached manifest before the rewrite; the manifest is rewritten and
// kReuseCatalog reported even when it held no schemas.
ExecutedOp drop_graph_schema(EngineRuntime& runtime) {
  GraphSchemaResult result;
  result.operation = GraphSchemaOperationKind::DropAll;
  result.validation.operation = GraphSchemaOperationKind::DropAll;
  result.node_schemas_dropped = runtime.manifest.node_schemas.size();
  result.edge_schemas_dropped = runtime.manifest.edge_schemas.size();
  result.targets_dropped = result.node_schemas_dropped + result.edge_schemas_dropped;
  if (Status written = rewrite_manifest_with_labels(runtime, NewLabels{},
                                                    [](ManifestState& m) -> Status {
                                                      m.node_schemas.clear();
                                                      m.edge_schemas.clear();
                                                      return {};
                                                    });
      !written) {
    return refused(written.error());
  }
  if (Status installed = install_after_rewrite(runtime, NewLabels{}); !installed) return refused(installed.error());
  // The reply carries the counts only; no schemas are materialized into it.
  return {core_reply::GraphSchema{std::make_shared<const GraphSchemaResult>(std::move(result))},
          PublicationLevel::kReuseCatalog};
}

}  // namespace

// Returns nullopt when op is none of the schema operations handled here.
std::optional<ExecutedOp> execute_schema_request(EngineRuntime& runtime,
                                                 const std::shared_ptr<const EngineExtensions>& /*extensions*/,
                                                 CoreWriteOp& op) {
  if (auto* set = std::get_if<core_op::SetNodeSchema>(&op)) return set_schema<false>(runtime, *set->request);
  if (auto* set = std::get_if<core_op::SetEdgeSchema>(&op)) return set_schema<true>(runtime, *set->request);
  if (auto* drop = std::get_if<core_op::DropNodeSchema>(&op)) return drop_schema<false>(runtime, drop->label);
  if (auto* drop = std::get_if<core_op::DropEdgeSchema>(&op)) return drop_schema<true>(runtime, drop->label);
  if (auto* set = std::get_if<core_op::SetGraphSchema>(&op)) return set_graph_schema(runtime, *set->request);
  if (auto* alter = std::get_if<core_op::AlterGraphSchema>(&op)) return alter_graph_schema(runtime, *alter->request);
  if (std::holds_alternative<core_op::DropGraphSchema>(op)) return drop_graph_schema(runtime);
  return std::nullopt;
}

}  // namespace velvaroot
