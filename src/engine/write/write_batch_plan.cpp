// Planning of the multi-record requests: batch node and edge upserts, graph patches and explicit prunes.
// Each becomes one PlannedWrite, committed as one atomic batch: all of it or none.
#include <fmt/core.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/manifest/catalogue_state.hpp"
#include "common/label_names.hpp"
#include "common/siphash.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "engine/write/write_node_upsert.hpp"
#include "common/interrupt.hpp"
#include "engine/write/write_plan_parts.hpp"

namespace velvaroot::write_plan_detail {

namespace {

// Bounded first reservation for lists sized by the caller's input.
constexpr std::size_t kReserveCap = 4096;
std::size_t bounded(std::size_t n) noexcept { return std::min(n, kReserveCap); }

struct TripleHash {
  std::size_t operator()(const EdgeTripleKey& t) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(t.from);
    h ^= std::hash<std::uint64_t>{}(t.to) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(t.label_id) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
  }
};

struct EdgeHolder {
  EdgeId id = 0;
  std::int64_t created_at = 0;
};

// Checks every node input (labels, key, vectors) before anything is resolved; the first failure in list
// order refuses the request. The checked names are not kept: the inputs hold them, and a batch's worth of
// borrowed name lists would be the largest object of its plan.
Status check_node_inputs(std::span<NodeInput> inputs, const std::optional<DenseVectorConfig>& dense) {
  for (NodeInput& input : inputs) {
    auto checked = check_node_input(input, dense);
    if (!checked) return fail(std::move(checked.error()));
  }
  return {};
}

// Each checked input's label set, in input order. A batch repeats a few names many times: each distinct
// name costs one allocator call, and a run of inputs with the same first name looks it up once.
Result<std::vector<NodeLabelSet>> node_label_sets(LabelTokenAllocator& allocator, std::span<const NodeInput> inputs) {
  std::unordered_map<std::string_view, LabelId> memo;
  std::string_view last_name;
  LabelId last_id = 0;
  const auto token_of = [&](std::string_view name) -> Result<LabelId> {
    if (last_id != 0 && name == last_name) return last_id;
    auto found = memo.find(name);
    if (found == memo.end()) {
      auto id = allocator.node_label_token_get_or_allocate(name);
      if (!id) return fail(std::move(id.error()));
      found = memo.emplace(name, *id).first;
    }
    last_name = name;
    last_id = found->second;
    return last_id;
  };
  std::vector<NodeLabelSet> sets;
  sets.reserve(inputs.size());
  for (const NodeInput& input : inputs) {
    if (input.labels.size() > kMaxNodeLabels) internal_fault("node input reached label resolution unchecked");
    std::array<LabelId, kMaxNodeLabels> ids{};
    for (std::size_t i = 0; i < input.labels.size(); ++i) {
      auto id = token_of(input.labels[i]);
      if (!id) return fail(std::move(id.error()));
      ids[i] = *id;
    }
    auto set = NodeLabelSet::from_ids(std::span<const LabelId>(ids.data(), input.labels.size()));
    if (!set) return fail(std::move(set.error()));
    sets.push_back(*set);
  }
  return sets;
}

// The inputs were moved into the plan's records: their list goes before the commit, whose log append
// and memtable apply are where a load's memory peaks.
template <class Input>
void release_inputs(std::vector<Input>& inputs) {
  std::vector<Input>().swap(inputs);
}

Result<std::vector<LabelId>> resolve_edge_labels(LabelTokenAllocator& allocator, std::span<const EdgeInput> inputs) {
  std::vector<LabelId> tokens;
  tokens.reserve(bounded(inputs.size()));
  std::unordered_map<std::string_view, LabelId> memo;
  // Loads write runs of one label: a run looks its name up once.
  std::string_view last_name;
  LabelId last_token = 0;
  for (const EdgeInput& input : inputs) {
    if (last_token == 0 || input.label != last_name) {
      auto found = memo.find(input.label);
      if (found == memo.end()) {
        auto token = allocator.edge_label_token_get_or_allocate(input.label);
        if (!token) return fail(std::move(token.error()));
        found = memo.emplace(input.label, *token).first;
      }
      last_name = input.label;
      last_token = found->second;
    }
    tokens.push_back(last_token);
  }
  return tokens;
}

void append_ops(std::vector<WalOp>& into, std::vector<WalOp>&& ops) {
  // Most plans hold no label-token ops: taking the list over keeps one copy of a batch's records in memory
  // instead of two.
  if (into.empty()) {
    into = std::move(ops);
    return;
  }
  into.reserve(into.size() + ops.size());
  into.insert(into.end(), std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
}

}  // namespace

EdgeRecord build_edge_record(EdgeInput& input, EdgeId id, LabelId label, std::int64_t created_at,
                             std::int64_t now_ms) {
  EdgeRecord record;
  record.id = id;
  record.from = input.from;
  record.to = input.to;
  record.label_id = label;
  record.props = std::move(input.props);
  record.created_at = created_at;
  record.updated_at = now_ms;
  record.weight = input.weight;
  record.valid_from = input.valid_from.value_or(created_at);
  record.valid_to = input.valid_to.value_or(kOpenEndedValidTo);
  return record;
}

Result<EdgeUpsertPlan> plan_edge_upserts(const WriteSources& sources, bool uniqueness, std::span<EdgeInput> inputs,
                                         std::span<const LabelId> tokens, std::int64_t now_ms,
                                         WriteCounters& counters) {
  EdgeUpsertPlan plan;
  // One id and one op per input, and the inputs are decoded records already held in memory, so the lists
  // are sized once: grown by doubling, a batch's op list (the largest object of a write) would be
  // reallocated a dozen times and peak at one and a half of its final size plus the copy being moved.
  plan.ids.reserve(inputs.size());
  plan.ops.reserve(inputs.size());
  // An interrupted caller's batch is refused while it is planned, before anything is logged.
  StopPoll stop;
  if (!uniqueness) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (Status go_on = stop.tick(); !go_on) return fail(std::move(go_on.error()));
      auto id = allocate_edge_id(counters);
      if (!id) return fail(std::move(id.error()));
      plan.ids.push_back(*id);
      plan.ops.emplace_back(WalOp::Edge{build_edge_record(inputs[i], *id, tokens[i], now_ms, now_ms)});
    }
    return plan;
  }
  // Each distinct triple once, in order of first appearance, looked up in one call.
  std::vector<EdgeTripleKey> triples;
  triples.reserve(bounded(inputs.size()));
  std::unordered_map<EdgeTripleKey, std::size_t, TripleHash> index;
  // Each input's triple slot, so that the second pass needs no second lookup.
  std::vector<std::size_t> slot_of;
  slot_of.reserve(bounded(inputs.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (Status go_on = stop.tick(); !go_on) return fail(std::move(go_on.error()));
    const EdgeTripleKey key{inputs[i].from, inputs[i].to, tokens[i]};
    const auto [at, inserted] = index.emplace(key, triples.size());
    if (inserted) triples.push_back(key);
    slot_of.push_back(at->second);
  }
  auto committed = sources.list().edges_by_triples(triples);
  if (!committed) return fail(std::move(committed.error()));
  if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
  std::vector<std::optional<EdgeHolder>> written(triples.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (Status go_on = stop.tick(); !go_on) return fail(std::move(go_on.error()));
    const std::size_t t = slot_of[i];
    std::optional<EdgeHolder> holder = written[t];
    if (!holder && (*committed)[t]) holder = EdgeHolder{(*committed)[t]->id, (*committed)[t]->created_at};
    if (!holder) {
      auto id = allocate_edge_id(counters);
      if (!id) return fail(std::move(id.error()));
      holder = EdgeHolder{*id, now_ms};
    }
    written[t] = holder;
    plan.ids.push_back(holder->id);
    plan.ops.emplace_back(WalOp::Edge{build_edge_record(inputs[i], holder->id, tokens[i], holder->created_at, now_ms)});
  }
  return plan;
}

Status plan_batch_upsert_nodes(EngineRuntime& runtime, core_op::BatchUpsertNodes& op, std::int64_t now_ms,
                               PlannedWrite& plan) {
  if (Status checked = check_node_inputs(op.nodes, runtime.manifest.dense_vector); !checked) return checked;
  std::shared_lock lock(runtime.labels->mutex);
  LabelTokenAllocator allocator(runtime.labels->registry);
  auto sets = node_label_sets(allocator, op.nodes);
  if (!sets) return fail(std::move(sets.error()));
  append_label_token_ops(allocator, plan.ops);
  lock.unlock();
  WriteCounters counters = plan.counters;
  auto nodes = plan_node_upsert(live_write_sources(runtime), op.nodes, *sets, now_ms, counters);
  if (!nodes) return fail(std::move(nodes.error()));
  release_inputs(op.nodes);
  plan.counters = counters;
  append_ops(plan.ops, std::move(nodes->ops));
  plan.new_label_tokens = allocator.allocated_any();
  plan.run_flush_control = true;
  plan.reply = core_reply::Ids{std::move(nodes->ids)};
  return {};
}

Status plan_batch_upsert_edges(EngineRuntime& runtime, core_op::BatchUpsertEdges& op, std::int64_t now_ms,
                               PlannedWrite& plan) {
  std::shared_lock lock(runtime.labels->mutex);
  LabelTokenAllocator allocator(runtime.labels->registry);
  auto tokens = resolve_edge_labels(allocator, op.edges);
  if (!tokens) return fail(std::move(tokens.error()));
  append_label_token_ops(allocator, plan.ops);
  lock.unlock();
  auto edges = plan_edge_upserts(live_write_sources(runtime), runtime.edge_uniqueness, op.edges, *tokens, now_ms,
                                 plan.counters);
  if (!edges) return fail(std::move(edges.error()));
  release_inputs(op.edges);
  append_ops(plan.ops, std::move(edges->ops));
  plan.new_label_tokens = allocator.allocated_any();
  plan.run_flush_control = true;
  plan.reply = core_reply::Ids{std::move(edges->ids)};
  return {};
}

Status plan_graph_patch(EngineRuntime& runtime, GraphPatchRequest& patch, std::int64_t now_ms, PlannedWrite& plan) {
  if (Status checked = check_node_inputs(patch.upsert_nodes, runtime.manifest.dense_vector); !checked) {
    return checked;
  }
  std::shared_lock lock(runtime.labels->mutex);
  LabelTokenAllocator allocator(runtime.labels->registry);
  auto sets = node_label_sets(allocator, patch.upsert_nodes);
  if (!sets) return fail(std::move(sets.error()));
  auto tokens = resolve_edge_labels(allocator, patch.upsert_edges);
  if (!tokens) return fail(std::move(tokens.error()));
  append_label_token_ops(allocator, plan.ops);
  lock.unlock();

  const WriteSources sources = live_write_sources(runtime);
  auto result = std::make_shared<GraphPatchResult>();

  // Node upserts.
  WriteCounters counters = plan.counters;
  auto nodes = plan_node_upsert(sources, patch.upsert_nodes, *sets, now_ms, counters);
  if (!nodes) return fail(std::move(nodes.error()));
  result->node_ids = std::move(nodes->ids);
  append_ops(plan.ops, std::move(nodes->ops));

  // Edge upserts, remembering where each edge's last record op is and which edges each endpoint has.
  std::unordered_map<EdgeId, std::size_t, IdHash> last_op;
  std::unordered_map<NodeId, std::vector<EdgeId>, IdHash> written_for_node;
  const auto remember = [&](const EdgeRecord& record, std::size_t position) {
    const bool first = !last_op.contains(record.id);
    last_op.insert_or_assign(record.id, position);
    if (!first) return;
    written_for_node[record.from].push_back(record.id);
    if (record.to != record.from) written_for_node[record.to].push_back(record.id);
  };
  auto edges = plan_edge_upserts(sources, runtime.edge_uniqueness, patch.upsert_edges, *tokens, now_ms, counters);
  if (!edges) {
    // Edge ids the planner took stay taken only once the patch commits.
    return fail(std::move(edges.error()));
  }
  result->edge_ids = std::move(edges->ids);
  for (WalOp& op : edges->ops) {
    remember(op.get_if<WalOp::Edge>()->record, plan.ops.size());
    plan.ops.push_back(std::move(op));
  }

  // Invalidations: edges this patch wrote are rewritten from their last op; the others are fetched once.
  std::vector<EdgeId> fetch;
  for (const EdgeInvalidation& item : patch.invalidate_edges) {
    if (!last_op.contains(item.edge_id)) fetch.push_back(item.edge_id);
  }
  fetch = ids_sort_dedup(std::move(fetch));
  std::unordered_map<EdgeId, EdgeRecord, IdHash> fetched;
  if (!fetch.empty()) {
    auto found = sources.list().edges_by_ids(fetch);
    if (!found) return fail(std::move(found.error()));
    for (std::size_t i = 0; i < fetch.size(); ++i) {
      if ((*found)[i]) fetched.emplace(fetch[i], std::move(*(*found)[i]));
    }
  }
  for (const EdgeInvalidation& item : patch.invalidate_edges) {
    EdgeRecord record;
    if (auto written = last_op.find(item.edge_id); written != last_op.end()) {
      const auto* earlier = plan.ops[written->second].get_if<WalOp::Edge>();
      if (earlier == nullptr) {
        return fail(EngineError::invalid_operation("staged edge overlay pointed at a non-edge WAL op"));
      }
      record = earlier->record;
    } else if (auto committed = fetched.find(item.edge_id); committed != fetched.end()) {
      record = committed->second;
    } else {
      continue;  // absent or deleted: nothing to invalidate
    }
    record.valid_to = item.valid_to;
    record.updated_at = now_ms;
    record.seq = 0;
    remember(record, plan.ops.size());
    plan.ops.emplace_back(WalOp::Edge{std::move(record)});
  }

  // Edge deletions, each id once.
  IdSet deleted_edges;
  for (const EdgeId id : patch.delete_edge_ids) {
    if (deleted_edges.insert(id).second) plan.ops.emplace_back(WalOp::DeleteEdge{id, now_ms});
  }

  // Node deletions with their current edges and the edges this patch wrote for them.
  for (const NodeId node : patch.delete_node_ids) {
    auto incident = current_incident_edge_ids(sources, node, now_ms);
    if (!incident) return fail(std::move(incident.error()));
    for (const EdgeId id : *incident) {
      if (deleted_edges.insert(id).second) plan.ops.emplace_back(WalOp::DeleteEdge{id, now_ms});
    }
    if (auto written = written_for_node.find(node); written != written_for_node.end()) {
      for (const EdgeId id : written->second) {
        if (deleted_edges.insert(id).second) plan.ops.emplace_back(WalOp::DeleteEdge{id, now_ms});
      }
    }
    plan.ops.emplace_back(WalOp::DeleteNode{node, now_ms});
  }

  plan.counters = counters;
  plan.new_label_tokens = allocator.allocated_any();
  plan.run_flush_control = true;
  plan.reply = core_reply::PatchResult{std::move(result)};
  return {};
}

Status plan_prune(EngineRuntime& runtime, const core_op::Prune& op, std::int64_t now_ms, PlannedWrite& plan) {
  if (Status valid = validate_prune_policy(PrunePolicy{op.max_age_ms, op.max_weight, op.label}); !valid) return valid;
  PruneConditions conditions;
  {
    std::shared_lock lock(runtime.labels->mutex);
    LabelTokenAllocator allocator(runtime.labels->registry);
    if (op.label) {
      auto token = allocator.node_label_token_get_or_allocate(*op.label);
      if (!token) return fail(std::move(token.error()));
      conditions.label = *token;
    }
    append_label_token_ops(allocator, plan.ops);
    plan.new_label_tokens = allocator.allocated_any();
  }
  if (op.max_age_ms) {
    // Saturates instead of wrapping for an age reaching before the smallest time.
    conditions.updated_before =
        now_ms < INT64_MIN + *op.max_age_ms ? INT64_MIN : now_ms - *op.max_age_ms;
  }
  conditions.max_weight = op.max_weight;

  const WriteSources sources = live_write_sources(runtime);
  auto prune_result = std::make_shared<PruneResult>();
  plan.run_flush_control = true;
  // A label allocated by this request has no members yet.
  if (!plan.new_label_tokens) {
    auto candidates = conditions.label ? label_member_ids_across_sources(sources, *conditions.label)
                                       : all_node_id_candidates(sources);
    if (!candidates) return fail(std::move(candidates.error()));
    auto kept = select_prune_candidates(sources, std::move(*candidates), conditions);
    if (!kept) return fail(std::move(kept.error()));
    IdSet deleted_edges;
    for (const NodeId node : *kept) {
      auto incident = current_incident_edge_ids(sources, node, now_ms);
      if (!incident) return fail(std::move(incident.error()));
      for (const EdgeId id : *incident) {
        if (deleted_edges.insert(id).second) plan.ops.emplace_back(WalOp::DeleteEdge{id, now_ms});
      }
      plan.ops.emplace_back(WalOp::DeleteNode{node, now_ms});
    }
    prune_result->nodes_pruned = kept->size();
    prune_result->edges_pruned = deleted_edges.size();
  }
  plan.reply = core_reply::Prune{std::move(prune_result)};
  return {};
}

}  // namespace velvaroot::write_plan_detail
