/*
 * Checks a commit's WAL ops against the compiled schemas and refuses the commit with
 * InvalidOperation carrying the first violation's message. check_commit_schemas settles commits
 * that cannot concern any schema without building state. Otherwise CommitSchemaCheck reduces the
 * ops to each node's and edge's final state and validates the surviving written nodes and edges.
 * It then checks the endpoint rules of written edges against the endpoints' final labels, taken
 * from the commit or else from the live write sources. Last, it walks the stored edges around
 * nodes the commit deletes or relabels, rechecking their endpoint rules, and caches resolved
 * endpoint states across all these steps.
 */
#include "engine/ext/schema_commit.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/engine_runtime.hpp"
#include "engine/read/merged_iteration.hpp"
#include "engine/read/source_list.hpp"
#include "engine/write/write_node_selection.hpp"
#include "schema/schema_validation.hpp"

namespace velvaroot {

namespace {

// Batch size for stored node lookups, stored edge lookups and the adjacency walk, which bounds
// each request.
constexpr std::size_t kLookupBatch = 4096;

// The final state of one id in the commit: the index of its last write op, or deleted.
struct FinalState {
  std::size_t op = 0;
  bool deleted = false;
};

using EndpointStates = std::unordered_map<NodeId, std::optional<NodeLabelSet>, IdHash>;

// Built for one commit. run() calls collect() first, and every later step reads nodes_, edges_ and
// their order vectors. endpoints_ caches each resolved endpoint, where nullopt means deleted or
// not found.
class CommitSchemaCheck {
 public:
  // schema_runtime is dereferenced without a check; check_commit_schemas builds this object only
  // after confirming it is set.
  CommitSchemaCheck(const EngineRuntime& runtime, std::span<const WalOp> ops)
      : runtime_(runtime), schemas_(*runtime.schema_runtime), ops_(ops), sources_(live_write_sources(runtime)) {}

  Status run() {
    collect();
    std::optional<DenseVectorCheck> dense;
    // validate_dense reads the manifest's dense vector configuration but is reached only through
    // dense, which exists only when that configuration is set.
    const auto validate_dense = [this](std::span<const float> vector) {
      return validate_dense_vector_length(vector, *runtime_.manifest.dense_vector);
    };
    if (runtime_.manifest.dense_vector)
      dense.emplace(DenseVectorCheck{runtime_.manifest.dense_vector->dimension, validate_dense});

    // 1. Nodes.
    if (schemas_.has_node_schemas) {
      // Nodes are checked in the order their ids first appear, each against the record of its last
      // write. An id whose last op deletes it is skipped.
      for (const NodeId id : node_order_) {
        const FinalState& state = nodes_.at(id);
        if (state.deleted) continue;
        // A non-deleted final state is recorded only from a Node op, so get_if yields a record
        // here.
        const NodeRecord& node = ops_[state.op].get_if<WalOp::Node>()->record;
        if (auto violation = validate_node_schema(schemas_, node, dense ? &*dense : nullptr)) {
          return refuse(std::move(*violation));
        }
      }
    }
    // 2. Edges.
    std::vector<const EdgeRecord*> remembered;
    if (schemas_.has_edge_schemas) {
      for (const EdgeId id : edge_order_) {
        const FinalState& state = edges_.at(id);
        if (state.deleted) continue;
        const EdgeRecord& edge = ops_[state.op].get_if<WalOp::Edge>()->record;
        if (auto violation = validate_edge_schema(schemas_, edge)) return refuse(std::move(*violation));
        const CompiledEdgeSchema* schema = schemas_.edge_schema(edge.label_id);
        // Only edges whose label has an endpoint rule need their endpoints resolved.
        if (schema != nullptr && schema->has_endpoint_rule()) remembered.push_back(&edge);
      }
    }
    // 3, 4. Endpoints of the written edges.
    if (!remembered.empty()) {
      std::vector<NodeId> ends;
      ends.reserve(remembered.size() * 2);
      for (const EdgeRecord* edge : remembered) {
        ends.push_back(edge->from);
        ends.push_back(edge->to);
      }
      if (Status resolved = resolve_endpoints(std::move(ends)); !resolved) return resolved;
      for (const EdgeRecord* edge : remembered) {
        // resolve_endpoints entered both ends of every remembered edge, so at() finds them.
        if (auto violation =
                check_edge_endpoint_rules(schemas_, *edge, endpoints_.at(edge->from), endpoints_.at(edge->to))) {
          return refuse(std::move(*violation));
        }
      }
    }
    // 5. Stored edges whose endpoints this commit deletes or relabels.
    if (schemas_.has_endpoint_rules) return recheck_stored_edges();
    return {};
  }

 private:
  static Status refuse(RecordViolation&& violation) {
    // Only the violation's message reaches the error; its path is dropped.
    return fail(EngineError::invalid_operation(std::move(violation.message)));
  }

  void collect() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const WalOp& op = ops_[i];
      if (const auto* node = op.get_if<WalOp::Node>()) {
        note(nodes_, node_order_, node->record.id, {i, false});
      } else if (const auto* del = op.get_if<WalOp::DeleteNode>()) {
        note(nodes_, node_order_, del->id, {i, true});
      } else if (const auto* edge = op.get_if<WalOp::Edge>()) {
        note(edges_, edge_order_, edge->record.id, {i, false});
      } else if (const auto* del_edge = op.get_if<WalOp::DeleteEdge>()) {
        note(edges_, edge_order_, del_edge->id, {i, true});
      }
    }
  }

  static void note(std::unordered_map<std::uint64_t, FinalState, IdHash>& states, std::vector<std::uint64_t>& order,
                   std::uint64_t id, FinalState state) {
    // insert_or_assign lets the last op for an id decide its final state, while order records the
    // id once, at its first op. For example, Node 7 at op 0 and DeleteNode 7 at op 3 leave {3,
    // deleted} and order [7].
    const auto [it, inserted] = states.insert_or_assign(id, state);
    if (inserted) order.push_back(id);
  }

  // Fills the endpoint map for the ids it does not hold yet: final labels of written nodes, missing for
  // deleted ones, the stored labels for the rest.
  Status resolve_endpoints(std::vector<NodeId> ids) {
    // The commit's own final state takes priority over storage: written ids take their op's labels
    // and deleted ids get nullopt. Only ids the commit does not touch are looked up. Ids already
    // resolved in an earlier step or batch are skipped.
    ids = ids_sort_dedup(std::move(ids));
    std::vector<NodeId> stored;
    for (const NodeId id : ids) {
      if (endpoints_.contains(id)) continue;
      const auto found = nodes_.find(id);
      if (found == nodes_.end()) {
        stored.push_back(id);
      } else if (found->second.deleted) {
        endpoints_.emplace(id, std::nullopt);
      } else {
        endpoints_.emplace(id, ops_[found->second.op].get_if<WalOp::Node>()->record.labels);
      }
    }
    const SourceList list = sources_.list();
    for (std::size_t start = 0; start < stored.size(); start += kLookupBatch) {
      const std::span<const NodeId> batch(stored.data() + start, std::min(kLookupBatch, stored.size() - start));
      auto slots = list.node_metadata_by_ids(batch);
      if (!slots) return fail(std::move(slots.error()));
      // The lookup returns one slot per id in batch order, and any state other than Found is
      // recorded as nullopt.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const NodeMetadataSlot& slot = (*slots)[i];
        endpoints_.emplace(
            batch[i], slot.state == NodeMetadataState::Found ? std::optional<NodeLabelSet>(slot.labels) : std::nullopt);
      }
    }
    return {};
  }

  bool carries_endpoint_label(const NodeLabelSet& labels) const {
    return std::any_of(labels.begin(), labels.end(),
                       [&](LabelId id) { return schemas_.endpoint_node_labels.contains(id); });
  }

  // True when the two sets differ in any endpoint-relevant label. For example, with endpoint
  // labels {3}, stored {1,3} and final {1} differ, while stored {1} and final {1,2} do not.
  bool endpoint_labels_differ(const NodeLabelSet& stored, const NodeLabelSet& final_labels) const {
    const auto has = [](const NodeLabelSet& set, LabelId id) {
      return std::find(set.begin(), set.end(), id) != set.end();
    };
    for (const LabelId id : stored) {
      if (schemas_.endpoint_node_labels.contains(id) && !has(final_labels, id)) return true;
    }
    for (const LabelId id : final_labels) {
      if (schemas_.endpoint_node_labels.contains(id) && !has(stored, id)) return true;
    }
    return false;
  }

  Status recheck_stored_edges() {
    // Deleted nodes are always considered. A written node is considered only when its
    // endpoint-relevant labels change, or, when storage does not have it, when it carries any
    // endpoint label.
    std::vector<NodeId> considered;
    std::vector<NodeId> written;
    for (const NodeId id : node_order_) {
      if (nodes_.at(id).deleted) {
        considered.push_back(id);
      } else {
        written.push_back(id);
      }
    }
    const SourceList list = sources_.list();
    for (std::size_t start = 0; start < written.size(); start += kLookupBatch) {
      const std::span<const NodeId> batch(written.data() + start, std::min(kLookupBatch, written.size() - start));
      auto slots = list.node_metadata_by_ids(batch);
      if (!slots) return fail(std::move(slots.error()));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const NodeLabelSet& final_labels = ops_[nodes_.at(batch[i]).op].get_if<WalOp::Node>()->record.labels;
        const NodeMetadataSlot& slot = (*slots)[i];
        const bool changed = slot.state == NodeMetadataState::Found ? endpoint_labels_differ(slot.labels, final_labels)
                                                                    : carries_endpoint_label(final_labels);
        if (changed) considered.push_back(batch[i]);
      }
    }
    if (considered.empty()) return {};

    // The walk needs a view over the commit's sources; only their memtables and segments are read.
    auto sources = std::make_shared<PublishedReadSources>();
    sources->active_memtable = runtime_.active_memtable;
    sources->frozen = runtime_.frozen;
    sources->segments = runtime_.segments;
    auto core = std::make_shared<ReadViewCore>();
    core->sources = std::move(sources);
    // The view's sequence is the write sources' read_seq, so the walk sees the same state as the
    // lookups.
    core->published_seq = sources_.read_seq;
    ReadView view;
    view.core = std::move(core);

    AdjacencyRequest request;
    request.nodes = ids_sort_dedup(std::move(considered));
    request.direction = Direction::Both;
    // Edges touching the considered nodes in either direction arrive in batches. The callback
    // returns false to continue, and an error ends the walk.
    return merged_edge_candidates(view, sources_.read_seq, request, kLookupBatch,
                                  [&](std::span<const EdgeId> batch) -> Result<bool> {
                                    if (Status ok = recheck_batch(batch); !ok) return fail(std::move(ok.error()));
                                    return false;
                                  });
  }

  Status recheck_batch(std::span<const EdgeId> batch) {
    std::vector<EdgeId> ids;
    // Edges the commit writes or deletes are skipped here; the earlier steps have already settled
    // them with their final state.
    for (const EdgeId id : batch) {
      if (!edges_.contains(id)) ids.push_back(id);
    }
    if (ids.empty()) return {};
    auto found = sources_.list().edges_by_ids(ids);
    if (!found) return fail(std::move(found.error()));
    std::vector<const EdgeRecord*> kept;
    std::vector<NodeId> ends;
    // kept points into *found, which stays alive until this function returns. Absent edges and
    // labels without an endpoint rule are dropped.
    for (const std::optional<EdgeRecord>& edge : *found) {
      if (!edge) continue;
      const CompiledEdgeSchema* schema = schemas_.edge_schema(edge->label_id);
      if (schema == nullptr || !schema->has_endpoint_rule()) continue;
      kept.push_back(&*edge);
      ends.push_back(edge->from);
      ends.push_back(edge->to);
    }
    if (kept.empty()) return {};
    if (Status resolved = resolve_endpoints(std::move(ends)); !resolved) return resolved;
    for (const EdgeRecord* edge : kept) {
      if (auto violation =
              check_edge_endpoint_rules(schemas_, *edge, endpoints_.at(edge->from), endpoints_.at(edge->to))) {
        return refuse(std::move(*violation));
      }
    }
    return {};
  }

  const EngineRuntime& runtime_;
  const SchemaRuntime& schemas_;
  std::span<const WalOp> ops_;
  WriteSources sources_;
  std::unordered_map<std::uint64_t, FinalState, IdHash> nodes_;
  std::unordered_map<std::uint64_t, FinalState, IdHash> edges_;
  std::vector<NodeId> node_order_;
  std::vector<EdgeId> edge_order_;
  EndpointStates endpoints_;
};

}  // namespace

Status check_commit_schemas(const EngineRuntime& runtime, std::span<const WalOp> ops) {
  // Without a compiled runtime, or with an empty one, every commit is accepted.
  if (!runtime.schema_runtime || runtime.schema_runtime->empty) return {};
  const SchemaRuntime& schemas = *runtime.schema_runtime;
  // Without endpoint rules only the written records' own labels matter: a commit that writes none with a
  // schema is settled by these set lookups, without building any state.
  if (!schemas.has_endpoint_rules) {
    const bool concerned = std::any_of(ops.begin(), ops.end(), [&](const WalOp& op) {
      if (const auto* node = op.get_if<WalOp::Node>()) {
        return std::any_of(node->record.labels.begin(), node->record.labels.end(),
                           [&](LabelId id) { return schemas.node_labels_with_schemas.contains(id); });
      }
      if (const auto* edge = op.get_if<WalOp::Edge>())
        return schemas.edge_labels_with_schemas.contains(edge->record.label_id);
      return false;
    });
    if (!concerned) return {};
  }
  return CommitSchemaCheck(runtime, ops).run();
}

}  // namespace velvaroot
