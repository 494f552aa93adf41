// Whole-record replacements of a transaction commit, applied after the staged operations: checked all
// together first (a node key may move between nodes inside one commit), then emitted in an order in which
// no two nodes ever hold the same (label, key) pair. Also the final check of the records a caller reads
// right after the commit.
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <queue>

#include "engine/txn/txn_plan.hpp"
#include "engine/ext/vector_validation.hpp"

namespace velvaroot {

namespace {

// Builds the InvalidOperation reported whenever a (label, key) pair would be held by two different
// nodes. The first id is the node already holding or claiming the pair, and the second is the node
// asking for it.
EngineError key_conflict(const std::string& key, NodeId first, NodeId second) {
  return EngineError::invalid_operation(fmt::format(
      "node key conflict for key '{}': requested label memberships resolve to node IDs {} and {}", key, first, second));
}

// The snapshot version of a replaced node; InvalidOperation when the snapshot does not have it.
Result<NodeRecord> snapshot_node(TxnPlanContext& ctx, NodeId id) {
  // The lookup goes through the context cache, so the planning pass and the application pass each
  // read a given snapshot node only once. A read error is passed on unchanged.
  auto before = txn_plan_snapshot_node_by_id(ctx, id);
  if (!before) return fail(std::move(before.error()));
  if (!*before) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node {} does not exist in the transaction snapshot", id)));
  }
  return std::move(**before);
}

// The labels the commit sees on the node before the replacement.
NodeLabelSet previous_labels(const TxnPlanContext& ctx, NodeId id, const NodeRecord& snapshot_version) {
  // A node staged earlier in this commit, by a replayed operation or by a replacement already
  // applied, takes its labels from staged_nodes. Otherwise the snapshot version's labels apply.
  auto staged = ctx.state.staged_nodes.find(id);
  return staged != ctx.state.staged_nodes.end() ? staged->second.labels : snapshot_version.labels;
}

// Steps shared by the check and the application of a node replacement: not deleted here, present in the
// snapshot, unchanged since, identity kept, labels resolved.
Result<std::pair<NodeRecord, NodeLabelSet>> check_node_replacement(TxnPlanContext& ctx,
                                                                   const txn_replacement::Node& r) {
  // Checked before the snapshot, because a node deleted by a staged operation still exists in the
  // snapshot and the lookup below would succeed for it.
  if (ctx.state.deleted_nodes.contains(r.node_id)) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node {} was deleted earlier in the transaction", r.node_id)));
  }
  auto before = snapshot_node(ctx, r.node_id);
  if (!before) return fail(std::move(before.error()));
  // The node's newest committed version or deletion must be no later than the snapshot. Otherwise
  // the replacement would overwrite a version the caller never saw.
  if (auto ok = txn_plan_check_node_unchanged(ctx, r.node_id); !ok) return fail(std::move(ok.error()));
  // Key and created_at are compared with the snapshot version, not with any version staged in this
  // commit.
  if (r.key != before->key) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node {} replacement cannot change key", r.node_id)));
  }
  if (r.created_at != before->created_at) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction node {} replacement cannot change created_at", r.node_id)));
  }
  // Every label name must have been resolved for the commit; a single unknown name fails the whole
  // replacement.
  auto labels = txn_plan_label_set(ctx, r.labels);
  if (!labels) return fail(std::move(labels.error()));
  return std::pair{std::move(*before), *labels};
}

// Releases the (label, key) pairs for labels the node drops. Example: previous {A, B} and next {B,
// C} release only (A, key). The staged claim is erased only when this node holds it. The pair is
// marked vacated in every case, so later lookups treat it as free instead of falling through to
// its stored holder.
void give_up_dropped_keys(TxnPlanState& st, NodeId id, const std::string& key, const NodeLabelSet& previous,
                          const NodeLabelSet& next) {
  for (LabelId old : previous.ids()) {
    if (next.contains(old)) continue;
    const TxnKey pair{old, key};
    if (auto it = st.staged_keys.find(pair); it != st.staged_keys.end() && it->second.first == id) {
      st.staged_keys.erase(it);
    }
    st.vacated_keys.insert(pair);
  }
}

Status apply_edge_replacement(TxnPlanContext& ctx, const txn_replacement::Edge& r) {
  TxnPlanState& st = ctx.state;
  // The validity interval must be non-empty: valid_from 5 with valid_to 5 is refused.
  if (r.valid_from >= r.valid_to) {
    return fail(EngineError::invalid_operation("transaction edge replacement requires valid_from < valid_to"));
  }
  if (st.deleted_edges.contains(r.edge_id)) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge {} was deleted earlier in the transaction", r.edge_id)));
  }
  // The snapshot version fixes the identity the replacement must keep. An edge the snapshot lacks,
  // including one created in this commit, cannot be replaced.
  auto before = txn_plan_snapshot_edge_by_id(ctx, r.edge_id);
  if (!before) return fail(std::move(before.error()));
  if (!*before) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge {} does not exist in the transaction snapshot", r.edge_id)));
  }
  // Rejects the replacement when the edge's newest committed version or deletion is later than the
  // snapshot.
  if (auto ok = txn_plan_check_edge_unchanged(ctx, r.edge_id); !ok) return ok;
  const std::optional<LabelId> label = txn_plan_edge_label(ctx, r.label);
  if (!label) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge label '{}' was not resolved for commit", r.label)));
  }
  const EdgeRecord& old = **before;
  // Endpoints and label are compared as resolved ids, so the label name must map to the same id
  // the stored edge carries.
  if (r.from != old.from || r.to != old.to || *label != old.label_id) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge {} replacement cannot change endpoints or label", r.edge_id)));
  }
  if (r.created_at != old.created_at) {
    return fail(EngineError::invalid_operation(
        fmt::format("transaction edge {} replacement cannot change created_at", r.edge_id)));
  }
  // A concurrent change or deletion of either endpoint is a conflict, even when the edge itself is
  // untouched.
  if (auto ok = txn_plan_check_node_unchanged(ctx, r.from); !ok) return ok;
  if (auto ok = txn_plan_check_node_unchanged(ctx, r.to); !ok) return ok;
  const TxnTriple triple{r.from, r.to, *label};
  // Under edge uniqueness, a staged triple held by a different edge is a conflict. The same edge
  // already holding it passes.
  if (ctx.runtime.edge_uniqueness) {
    if (auto it = st.staged_triples.find(triple); it != st.staged_triples.end() && it->second.first != r.edge_id) {
      return fail(EngineError::invalid_operation(fmt::format("edge triple ({}, {}, {}) conflicts with staged edge {}",
                                                             r.from, r.to, *label, it->second.first)));
    }
  }
  // Claims the triple only when it is free or already belongs to this edge. Without uniqueness,
  // another staged holder keeps it.
  txn_stage_triple(st, triple, r.edge_id, r.created_at);

  EdgeRecord record;
  record.id = r.edge_id;
  record.from = r.from;
  record.to = r.to;
  record.label_id = *label;
  record.props = r.props;
  record.created_at = r.created_at;
  // created_at comes from the request, already checked equal to the stored one; updated_at is the
  // commit time.
  record.updated_at = st.now_ms;
  record.weight = r.weight;
  record.valid_from = r.valid_from;
  record.valid_to = r.valid_to;
  // staged_edge_triples maps the edge to its triple and staged_edges to its new record, so both
  // reflect this version for whatever reads the staged state next.
  st.staged_edge_triples.insert_or_assign(r.edge_id, triple);
  st.staged_edges.insert_or_assign(r.edge_id, record);
  // txn_emit counts the op against the commit's op limit and fails before appending it when the
  // cap is reached.
  if (auto ok = txn_emit(ctx, WalOp::Edge{std::move(record)}); !ok) return ok;
  st.result.edge_ids.push_back(r.edge_id);
  return {};
}

// Repeats the step-one checks, because replacements applied earlier in the order have since
// changed staged_keys, vacated_keys and staged_nodes.
Status apply_node_replacement(TxnPlanContext& ctx, const txn_replacement::Node& r) {
  TxnPlanState& st = ctx.state;
  auto checked = check_node_replacement(ctx, r);
  if (!checked) return fail(std::move(checked.error()));
  const auto& [before, labels] = *checked;
  // Read again: replacements applied before this one may have changed the node.
  give_up_dropped_keys(st, r.node_id, r.key, previous_labels(ctx, r.node_id, before), labels);
  // Each label of the new set is a claim. A staged holder must be this node. An unstaged,
  // unvacated pair must be unchanged since the snapshot and held by nobody or by this node.
  for (LabelId token : labels.ids()) {
    const TxnKey pair{token, r.key};
    if (auto it = st.staged_keys.find(pair); it != st.staged_keys.end()) {
      if (it->second.first != r.node_id) return fail(key_conflict(r.key, it->second.first, r.node_id));
    } else if (!st.vacated_keys.contains(pair)) {
      if (auto ok = txn_plan_check_node_key_unchanged(ctx, pair); !ok) return ok;
      auto current = txn_plan_node_id_by_key(ctx, pair);
      if (!current) return fail(std::move(current.error()));
      if (*current && (*current)->id != r.node_id) return fail(key_conflict(r.key, (*current)->id, r.node_id));
    }
    // The pair is taken again, so it is no longer vacated. staged_keys keeps the node id together
    // with its created_at.
    st.vacated_keys.erase(pair);
    st.staged_keys.insert_or_assign(pair, std::pair{r.node_id, r.created_at});
  }
  // Vectors are checked against the manifest's dense-vector settings before the record is built.
  auto vectors = validate_node_vectors(ctx.runtime.manifest.dense_vector, std::optional(r.dense_vector),
                                       std::optional(r.sparse_vector));
  if (!vectors) return fail(std::move(vectors.error()));

  NodeRecord record;
  record.id = r.node_id;
  record.labels = labels;
  record.key = r.key;
  record.props = r.props;
  record.created_at = r.created_at;
  record.updated_at = st.now_ms;
  record.weight = r.weight;
  record.dense_vector = std::move(vectors->dense);
  record.sparse_vector = std::move(vectors->sparse);
  // Staged before emission, so previous_labels for any later replacement of this node, and any
  // other reader of staged_nodes, sees the new labels.
  st.staged_nodes.insert_or_assign(r.node_id, record);
  if (auto ok = txn_emit(ctx, WalOp::Node{std::move(record)}); !ok) return ok;
  st.result.node_ids.push_back(r.node_id);
  return {};
}

}  // namespace

// Orders indices so that each one comes after every index it depends on, picking the smallest
// ready index at each step (Kahn's algorithm). Every listed dependency must be below
// depends.size(). Example: depends = {{}, {2}, {}} starts with 0 and 2 ready; it emits 0, then 2,
// which frees 1, giving the order 0, 2, 1.
std::optional<std::vector<std::size_t>> txn_dependency_order(const std::vector<std::vector<std::size_t>>& depends) {
  const std::size_t n = depends.size();
  // dependents[j] lists every i waiting for j, once per listed dependency, as waiting[i] counts them.
  std::vector<std::vector<std::size_t>> dependents(n);
  std::vector<std::size_t> waiting(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j : depends[i]) {
      dependents[j].push_back(i);
      ++waiting[i];
    }
  }
  // A min-heap of the ready indices yields the smallest order by index in O((n + edges) log n); a rescan
  // from index 0 after each emission made a statement over n elements cost n^2 / 2 steps.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (waiting[i] == 0) ready.push(i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (std::size_t k : dependents[i]) {
      if (--waiting[k] == 0) ready.push(k);
    }
  }
  // An index on a cycle, including one that depends on itself, never reaches zero waiting and is
  // never emitted. A short order therefore means a cycle.
  if (order.size() < n) return std::nullopt;
  return order;
}

// Orders the replacements so that a node giving up a (label, key) pair is applied before a node
// taking it. Releases are labels a node had and drops; claims are labels it gains; a kept label is
// neither. Edge replacements have no claims or releases, so they depend on nothing and are placed
// by index among the ready ones.
Result<std::vector<std::size_t>> plan_txn_label_key_replacements(TxnPlanContext& ctx) {
  const std::vector<TxnReplacement>& list = ctx.request.replacements;
  std::vector<std::size_t> order;
  // With no replacements the order is empty and nothing is looked up.
  if (list.empty()) return order;
  std::map<TxnKey, std::vector<std::size_t>> releases;
  std::vector<std::vector<TxnKey>> claims(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* node = std::get_if<txn_replacement::Node>(&list[i]);
    if (node == nullptr) continue;
    auto before = snapshot_node(ctx, node->node_id);
    if (!before) return fail(std::move(before.error()));
    auto next = txn_plan_label_set(ctx, node->labels);
    if (!next) return fail(std::move(next.error()));
    const NodeLabelSet previous = previous_labels(ctx, node->node_id, *before);
    for (LabelId old : previous.ids()) {
      if (!next->contains(old)) releases[TxnKey{old, node->key}].push_back(i);
    }
    for (LabelId label : next->ids()) {
      if (!previous.contains(label)) claims[i].push_back(TxnKey{label, node->key});
    }
  }
  // i depends on j when i claims a pair that j releases. Example: replacement 0 adds label A with
  // key k to node X, while replacement 1 drops A from node Y, which held (A, k). Then depends[0] =
  // {1}, so the order is 1, 0. Two nodes swapping a pair depend on each other and form a cycle.
  std::vector<std::vector<std::size_t>> depends(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (const TxnKey& pair : claims[i]) {
      auto it = releases.find(pair);
      if (it == releases.end()) continue;
      for (std::size_t j : it->second) {
        if (j != i) depends[i].push_back(j);
      }
    }
  }
  auto ordered = txn_dependency_order(depends);
  if (!ordered) {
    return fail(EngineError::invalid_operation(
        "cyclic node label/key replacements cannot be planned safely in one transaction"));
  }
  order = std::move(*ordered);
  return order;
}

Status txn_apply_replacements(TxnPlanContext& ctx) {
  TxnPlanState& st = ctx.state;
  const std::vector<TxnReplacement>& list = ctx.request.replacements;
  if (list.empty()) return {};

  // Step one: every node replacement's claims, checked together before anything is emitted.
  std::map<TxnKey, NodeId> claims;
  for (const TxnReplacement& replacement : list) {
    const auto* r = std::get_if<txn_replacement::Node>(&replacement);
    if (r == nullptr) continue;
    auto checked = check_node_replacement(ctx, *r);
    if (!checked) return fail(std::move(checked.error()));
    const auto& [before, labels] = *checked;
    // Releasing dropped pairs here, before any claim is compared, means a pair that another
    // replacement gives up is already vacated when the loop below reaches it, so its stored holder
    // is not counted as a conflict.
    give_up_dropped_keys(st, r->node_id, r->key, previous_labels(ctx, r->node_id, before), labels);
    for (LabelId token : labels.ids()) {
      // Two replacements claiming one pair for different nodes conflict; the same node listed
      // twice does not.
      auto [it, inserted] = claims.try_emplace(TxnKey{token, r->key}, r->node_id);
      if (!inserted && it->second != r->node_id) return fail(key_conflict(r->key, it->second, r->node_id));
    }
  }
  // Each claim is checked first against what the staged operations hold, and skipped if the pair
  // is vacated. Otherwise the database must show the pair unchanged since the snapshot and held by
  // nobody or by the claimer.
  for (const auto& [pair, claimer] : claims) {
    if (auto it = st.staged_keys.find(pair); it != st.staged_keys.end()) {
      if (it->second.first != claimer) return fail(key_conflict(pair.second, it->second.first, claimer));
      continue;
    }
    if (st.vacated_keys.contains(pair)) continue;
    if (auto ok = txn_plan_check_node_key_unchanged(ctx, pair); !ok) return ok;
    auto current = txn_plan_node_id_by_key(ctx, pair);
    if (!current) return fail(std::move(current.error()));
    if (*current && (*current)->id != claimer) return fail(key_conflict(pair.second, (*current)->id, claimer));
  }

  auto order = plan_txn_label_key_replacements(ctx);
  if (!order) return fail(std::move(order.error()));
  // Application repeats all checks for each replacement. The first failure is returned, and the
  // replacements after it are not applied.
  for (std::size_t i : *order) {
    Status applied = std::visit(
        [&](const auto& r) -> Status {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, txn_replacement::Node>) {
            return apply_node_replacement(ctx, r);
          } else {
            return apply_edge_replacement(ctx, r);
          }
        },
        list[i]);
    if (!applied) return applied;
  }
  return {};
}

// Fails with a transaction conflict unless every watched record still exists now, was not deleted
// by this commit, and has no version newer than the snapshot. Lookups are batched, one per kind,
// and the answers are read back by position in the ids.
Status check_watched_records(TxnPlanContext& ctx) {
  const StagedTxn& request = ctx.request;
  // An empty watched set skips the lookup entirely.
  if (!request.watched_node_ids.empty()) {
    const std::vector<NodeId> ids(request.watched_node_ids.begin(), request.watched_node_ids.end());
    auto nodes = ctx.current_sources.nodes_by_ids(ids);
    if (!nodes) return fail(std::move(nodes.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::optional<NodeRecord>& node = (*nodes)[i];
      if (ctx.state.deleted_nodes.contains(ids[i]) || !node) {
        return fail(EngineError::txn_conflict(
            fmt::format("node {} was deleted before GQL mutation RETURN projection", ids[i])));
      }
      if (node->seq > request.snapshot_seq) {
        return fail(EngineError::txn_conflict(fmt::format("node {} changed after transaction begin", ids[i])));
      }
    }
  }
  // Edges follow the same three rules as nodes.
  if (!request.watched_edge_ids.empty()) {
    const std::vector<EdgeId> ids(request.watched_edge_ids.begin(), request.watched_edge_ids.end());
    auto edges = ctx.current_sources.edges_by_ids(ids);
    if (!edges) return fail(std::move(edges.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::optional<EdgeRecord>& edge = (*edges)[i];
      if (ctx.state.deleted_edges.contains(ids[i]) || !edge) {
        return fail(EngineError::txn_conflict(
            fmt::format("edge {} was deleted before GQL mutation RETURN projection", ids[i])));
      }
      if (edge->seq > request.snapshot_seq) {
        return fail(EngineError::txn_conflict(fmt::format("edge {} changed after transaction begin", ids[i])));
      }
    }
  }
  return {};
}

}  // namespace velvaroot
