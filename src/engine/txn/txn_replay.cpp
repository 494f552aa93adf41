// Replaying a transaction's staged operations on the coordinator: every reference is resolved again
// against the latest committed state, everything an operation depends on is checked for changes made after
// the transaction began, ids are allocated, node deletions cascade to their edges, and the resulting log
// ops are appended in staging order.
//
// What the transaction showed its caller while staging is not trusted here: staging saw only the
// snapshot.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "common/interrupt.hpp"
#include "common/saturating.hpp"
#include "engine/ext/vector_validation.hpp"
#include "engine/txn/txn_plan.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// The live edges touching `node` in one set of sources, ascending by id, at most `bound` of them.
// Candidates come from every source's adjacency; the merged by-id lookup then keeps exactly the edges
// whose newest version is live, so a deletion or a newer source always wins.
Result<std::vector<EdgeId>> incident_edges(const Memtable& active, std::span<const FlushEpoch> frozen,
                                           std::span<const std::shared_ptr<const SegmentReader>> segments,
                                           SeqNo seq, const SourceList& merged, NodeId node, std::uint64_t bound) {
  std::vector<EdgeId> candidates;
  auto take = [&](const std::vector<NeighborHit>& hits) {
    for (const NeighborHit& hit : hits) candidates.push_back(hit.edge_id);
  };
  take(active.neighbors_at(node, Direction::Both, EdgeLabelFilter::any(), seq));
  for (const FlushEpoch& epoch : frozen) take(epoch.memtable->neighbors_at(node, Direction::Both, EdgeLabelFilter::any(), seq));
  for (const auto& segment : segments) {
    auto hits = segment->collect_neighbors(node, Direction::Both, EdgeLabelFilter::any());
    if (!hits) return fail(std::move(hits.error()));
    take(*hits);
  }
  candidates = ids_sort_dedup(std::move(candidates));
  std::vector<EdgeId> live;
  if (candidates.empty()) return live;
  auto edges = merged.edges_by_ids(candidates);
  if (!edges) return fail(std::move(edges.error()));
  for (const std::optional<EdgeRecord>& edge : *edges) {
    if (live.size() >= bound) break;
    if (edge && (edge->from == node || edge->to == node)) live.push_back(edge->id);
  }
  return live;
}

EngineError cap_exceeded(const TxnOpLimit& limit) {
  return EngineError::invalid_operation(fmt::format("{} {} exceeded: attempted {}, cap {}", limit.context, limit.name,
                                                    saturating::add(limit.cap, 1), limit.cap));
}

// Forgets an edge written earlier in this commit, leaving its triple to whichever edge still holds it.
void unstage_edge(TxnPlanState& state, EdgeId id) {
  if (auto it = state.staged_edge_triples.find(id); it != state.staged_edge_triples.end()) {
    auto triple = state.staged_triples.find(it->second);
    if (triple != state.staged_triples.end() && triple->second.first == id) state.staged_triples.erase(triple);
    state.staged_edge_triples.erase(it);
  }
  state.staged_edges.erase(id);
}

Status delete_edge_once(TxnPlanContext& ctx, EdgeId id) {
  if (!ctx.state.deleted_edges.insert(id).second) return {};
  unstage_edge(ctx.state, id);
  return txn_emit(ctx, WalOp::DeleteEdge{id, ctx.state.now_ms});
}

// An id names a node without any check; an edge must not be written to a node that does not exist, or it
// would dangle. A node this commit wrote counts as existing.
Status require_endpoint_exists(TxnPlanContext& ctx, const TxnNodeRef& ref, NodeId id) {
  if (ctx.state.staged_nodes.contains(id)) return {};
  auto stamp = ctx.cache.node_stamps.find(id);
  TxnStamp state;
  if (stamp != ctx.cache.node_stamps.end()) {
    state = stamp->second;
  } else {
    auto computed = txn_plan_node_stamp(ctx.runtime, id);
    if (!computed) return fail(std::move(computed.error()));
    state = *computed;
    ctx.cache.node_stamps.emplace(id, state);
  }
  if (state.state == TxnStamp::State::Live) return {};
  return fail(EngineError::invalid_operation(fmt::format(
      "transaction node ref {} does not resolve to an existing or staged node", txn_node_ref_text(ref))));
}

// ---- Operations ------------------------------------------------------------------------------------------

Status replay_upsert_node(TxnPlanContext& ctx, const txn_op::UpsertNode& op, const std::optional<TxnLocalRef>& local) {
  TxnPlanState& st = ctx.state;
  std::vector<LabelId> tokens;
  tokens.reserve(op.labels.size());
  for (const std::string& name : op.labels) {
    const std::optional<LabelId> token = txn_plan_node_label(ctx, name);
    if (!token) {
      return fail(EngineError::invalid_operation(
          fmt::format("transaction node label '{}' was not resolved for commit", name)));
    }
    tokens.push_back(*token);
  }
  auto labels = NodeLabelSet::from_id_vec(std::move(tokens));
  if (!labels) return fail(std::move(labels.error()));

  // The node the key already belongs to under any of the labels; all of them must agree.
  std::optional<NodeId> found_id;
  std::optional<std::int64_t> found_created_at;
  std::optional<NodeLabelSet> found_labels;
  for (LabelId token : labels->ids()) {
    const TxnKey key{token, op.key};
    std::optional<NodeId> id;
    std::optional<std::int64_t> created_at;
    std::optional<NodeLabelSet> previous;
    if (auto it = st.staged_keys.find(key); it != st.staged_keys.end()) {
      id = it->second.first;
      created_at = it->second.second;
    } else if (!st.vacated_keys.contains(key)) {
      if (auto ok = txn_plan_check_node_key_unchanged(ctx, key); !ok) return ok;
      auto current = txn_plan_node_id_by_key(ctx, key);
      if (!current) return fail(std::move(current.error()));
      std::optional<NodeRecord> holder = std::move(*current);
      if (!holder) {
        auto before = txn_plan_snapshot_node_by_key(ctx, key);
        if (!before) return fail(std::move(before.error()));
        holder = std::move(*before);
      }
      if (holder) {
        id = holder->id;
        created_at = holder->created_at;
        previous = holder->labels;
      }
    }
    if (!id) continue;
    if (found_id && *found_id != *id) {
      return fail(EngineError::invalid_operation(fmt::format(
          "node key conflict for key '{}': requested label memberships resolve to node IDs {} and {}", op.key,
          *found_id, *id)));
    }
    if (!found_id) {
      found_id = id;
      found_created_at = created_at;
      found_labels = previous;
    }
  }

  NodeId id = 0;
  std::int64_t created_at = st.now_ms;
  std::optional<NodeLabelSet> previous_labels;
  if (found_id) {
    id = *found_id;
    if (auto staged = st.staged_nodes.find(id); staged != st.staged_nodes.end()) {
      created_at = staged->second.created_at;
      previous_labels = staged->second.labels;
    } else {
      // The upsert replaces the whole node on the strength of what the snapshot showed; a version
      // committed by someone else since would be lost without a trace, so it is a conflict.
      if (auto ok = txn_plan_check_node_unchanged(ctx, id); !ok) return ok;
      created_at = *found_created_at;
      previous_labels = found_labels;
    }
  } else {
    auto allocated = txn_allocate_node_id(st);
    if (!allocated) return fail(std::move(allocated.error()));
    id = *allocated;
  }

  if (previous_labels) {
    for (LabelId old : previous_labels->ids()) {
      if (labels->contains(old)) continue;
      const TxnKey key{old, op.key};
      st.staged_keys.erase(key);
      st.vacated_keys.insert(key);
    }
  }
  for (LabelId token : labels->ids()) {
    const TxnKey key{token, op.key};
    st.vacated_keys.erase(key);
    st.staged_keys.insert_or_assign(key, std::pair{id, created_at});
  }
  st.deleted_nodes.erase(id);
  if (local) st.result.node_aliases.insert_or_assign(*local, id);

  auto vectors = validate_node_vectors(ctx.runtime.manifest.dense_vector, std::optional(op.dense_vector),
                                       std::optional(op.sparse_vector));
  if (!vectors) return fail(std::move(vectors.error()));

  NodeRecord record;
  record.id = id;
  record.labels = *labels;
  record.key = op.key;
  record.props = op.props;
  record.created_at = created_at;
  record.updated_at = st.now_ms;
  record.weight = op.weight;
  record.dense_vector = std::move(vectors->dense);
  record.sparse_vector = std::move(vectors->sparse);
  st.staged_nodes.insert_or_assign(id, record);
  if (auto ok = txn_emit(ctx, WalOp::Node{std::move(record)}); !ok) return ok;
  st.result.node_ids.push_back(id);
  return {};
}

Status replay_upsert_edge(TxnPlanContext& ctx, const txn_op::UpsertEdge& op, const std::optional<TxnLocalRef>& local) {
  TxnPlanState& st = ctx.state;
  const std::optional<LabelId> label = txn_plan_edge_label(ctx, op.label);
  if (!label) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge label '{}' was not resolved for commit", op.label)));
  }
  auto from = txn_plan_require_node_ref(ctx, op.from);
  if (!from) return fail(std::move(from.error()));
  auto to = txn_plan_require_node_ref(ctx, op.to);
  if (!to) return fail(std::move(to.error()));
  if (auto ok = txn_plan_check_node_unchanged(ctx, *from); !ok) return ok;
  if (auto ok = txn_plan_check_node_unchanged(ctx, *to); !ok) return ok;
  if (auto ok = require_endpoint_exists(ctx, op.from, *from); !ok) return ok;
  if (auto ok = require_endpoint_exists(ctx, op.to, *to); !ok) return ok;

  const TxnTriple triple{*from, *to, *label};
  std::optional<std::pair<EdgeId, std::int64_t>> existing;
  if (ctx.runtime.edge_uniqueness) {
    if (auto it = st.staged_triples.find(triple); it != st.staged_triples.end()) {
      existing = it->second;
    } else {
      if (auto ok = txn_plan_check_edge_triple_unchanged(ctx, triple); !ok) return ok;
      auto current = txn_plan_edge_by_triple(ctx, triple);
      if (!current) return fail(std::move(current.error()));
      if (*current) existing = std::pair{(*current)->id, (*current)->created_at};
    }
  } else {
    if (auto ok = txn_plan_check_edge_triple_unchanged(ctx, triple); !ok) return ok;
  }
  if (!existing) {
    auto allocated = txn_allocate_edge_id(st);
    if (!allocated) return fail(std::move(allocated.error()));
    existing = std::pair{*allocated, st.now_ms};
  }
  const auto [id, created_at] = *existing;

  st.staged_triples.insert_or_assign(triple, std::pair{id, created_at});
  st.deleted_edges.erase(id);
  if (local) st.result.edge_aliases.insert_or_assign(*local, id);

  EdgeRecord record;
  record.id = id;
  record.from = *from;
  record.to = *to;
  record.label_id = *label;
  record.props = op.props;
  record.created_at = created_at;
  record.updated_at = st.now_ms;
  record.weight = op.weight;
  // A valid_from the edge had before is not kept: the upsert replaces the whole edge.
  record.valid_from = op.valid_from.value_or(created_at);
  record.valid_to = op.valid_to.value_or(kTxnOpenValidTo);
  st.staged_edge_triples.insert_or_assign(id, triple);
  st.staged_edges.insert_or_assign(id, record);
  if (auto ok = txn_emit(ctx, WalOp::Edge{std::move(record)}); !ok) return ok;
  st.result.edge_ids.push_back(id);
  return {};
}

Status replay_delete_node(TxnPlanContext& ctx, const TxnNodeRef& target) {
  TxnPlanState& st = ctx.state;
  auto resolved = txn_plan_resolve_node_ref(ctx, target);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!*resolved) return {};
  const NodeId id = **resolved;
  if (auto ok = txn_plan_check_node_unchanged(ctx, id); !ok) return ok;

  // The node's own deletion counts first; its edges may use what is left of the cap (plus the edges
  // already deleted, which the collection meets again but which cost nothing).
  if (auto ok = txn_count_op(ctx.request.op_limit, st.op_count); !ok) return ok;
  const std::optional<TxnOpLimit>& limit = ctx.request.op_limit;
  std::uint64_t bound = kNoBound;
  if (limit) {
    const std::uint64_t left = limit->cap > st.op_count ? limit->cap - st.op_count : 0;
    bound = saturating::add(saturating::add(left, st.deleted_edges.size()), 1);
  }

  // Edges the snapshot showed: if another commit changed one since, the transaction deleted a node
  // whose surroundings it did not see.
  const ReadView& view = *ctx.request.snapshot;
  const PublishedReadSources& snap = view.sources();
  auto before = incident_edges(*snap.active_memtable, snap.frozen, snap.segments, ctx.snapshot_seq(),
                               ctx.snapshot_sources, id, bound);
  if (!before) return fail(std::move(before.error()));
  if (limit && before->size() >= bound) return fail(cap_exceeded(*limit));
  for (EdgeId edge : *before) {
    if (auto ok = txn_plan_check_edge_unchanged(ctx, edge); !ok) return ok;
  }

  EngineRuntime& rt = ctx.runtime;
  auto now = incident_edges(*rt.active_memtable, rt.frozen, rt.segments, kLatestSeq, ctx.current_sources, id, bound);
  if (!now) return fail(std::move(now.error()));
  if (limit && now->size() >= bound) return fail(cap_exceeded(*limit));
  for (EdgeId edge : *now) {
    if (auto ok = txn_plan_check_edge_unchanged(ctx, edge); !ok) return ok;
    if (auto ok = delete_edge_once(ctx, edge); !ok) return ok;
  }
  for (EdgeId edge : txn_staged_edges_touching(st, id)) {
    if (auto ok = delete_edge_once(ctx, edge); !ok) return ok;
  }

  // staged_nodes and staged_keys keep the node: a later upsert of its key brings it back.
  st.deleted_nodes.insert(id);
  st.ops.push_back(WalOp::DeleteNode{id, st.now_ms});
  return {};
}

Status replay_delete_edge(TxnPlanContext& ctx, const TxnEdgeRef& target) {
  auto resolved = txn_plan_resolve_edge_ref(ctx, target);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!*resolved) return {};
  if (auto ok = txn_plan_check_edge_unchanged(ctx, **resolved); !ok) return ok;
  return delete_edge_once(ctx, **resolved);
}

Status replay_invalidate_edge(TxnPlanContext& ctx, const txn_op::InvalidateEdge& op) {
  TxnPlanState& st = ctx.state;
  auto resolved = txn_plan_resolve_edge_ref(ctx, op.target);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!*resolved || st.deleted_edges.contains(**resolved)) return {};
  const EdgeId id = **resolved;

  EdgeRecord record;
  if (auto staged = st.staged_edges.find(id); staged != st.staged_edges.end()) {
    record = staged->second;
  } else {
    if (auto ok = txn_plan_check_edge_unchanged(ctx, id); !ok) return ok;
    auto current = txn_plan_current_edge_by_id(ctx, id);
    if (!current) return fail(std::move(current.error()));
    if (!*current) return {};
    record = std::move(**current);
    record.seq = 0;
    const TxnTriple triple{record.from, record.to, record.label_id};
    auto holder = txn_plan_edge_by_triple(ctx, triple);
    if (!holder) return fail(std::move(holder.error()));
    if (*holder && (*holder)->id != id) {
      // Another edge holds the triple now; this one keeps its place only in the staged edges.
      record.valid_to = op.valid_to;
      record.updated_at = st.now_ms;
      st.staged_edge_triples.insert_or_assign(id, triple);
      st.staged_edges.insert_or_assign(id, record);
      return txn_emit(ctx, WalOp::Edge{std::move(record)});
    }
  }
  record.valid_to = op.valid_to;
  record.updated_at = st.now_ms;
  const TxnTriple triple{record.from, record.to, record.label_id};
  txn_stage_triple(st, triple, id, record.created_at);
  st.staged_edge_triples.insert_or_assign(id, triple);
  st.staged_edges.insert_or_assign(id, record);
  return txn_emit(ctx, WalOp::Edge{std::move(record)});
}

}  // namespace

Status txn_replay_staged_ops(TxnPlanContext& ctx) {
  // Each op resolves its keys against the live database (tens of microseconds): an interrupted caller's
  // commit is refused within 256 of them, long before anything is logged.
  std::uint32_t replayed = 0;
  for (const TxnStagedOp& staged : ctx.request.staged_ops) {
    if ((++replayed & 255) == 0) {
      if (Status go_on = check_stop(); !go_on) return go_on;
    }
    Status done = std::visit(
        [&](const auto& op) -> Status {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, txn_op::UpsertNode>) {
            return replay_upsert_node(ctx, op, staged.node_local);
          } else if constexpr (std::is_same_v<T, txn_op::UpsertEdge>) {
            return replay_upsert_edge(ctx, op, staged.edge_local);
          } else if constexpr (std::is_same_v<T, txn_op::DeleteNode>) {
            return replay_delete_node(ctx, op.target);
          } else if constexpr (std::is_same_v<T, txn_op::DeleteEdge>) {
            return replay_delete_edge(ctx, op.target);
          } else {
            return replay_invalidate_edge(ctx, op);
          }
        },
        staged.op);
    if (!done) return done;
  }
  return {};
}

}  // namespace velvaroot
