/*
 * Turns one core write request into a PlannedWrite: the WAL ops to log, the reply, and flags for
 * new label tokens and flush control. plan_write_request takes one clock reading and starts a plan
 * from the runtime. plan_one then dispatches on the request's variant to a planner, which reads
 * the live sources and the label registry under a shared lock and only appends to the plan. If a
 * planner fails, its partly filled plan is dropped and a fresh plan carrying only the error reply
 * is returned instead, so neither its ops nor the ids it took in plan.counters go on.
 */
#include "engine/write/write_plan.hpp"

#include <fmt/core.h>

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "common/clock.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "engine/write/write_node_selection.hpp"
#include "engine/write/write_node_upsert.hpp"
#include "engine/write/write_plan_parts.hpp"

namespace velvaroot {

namespace {

using namespace write_plan_detail;

EngineError node_missing(NodeId id) { return EngineError::invalid_operation(fmt::format("node {} does not exist", id)); }

// Peeks instead of allocating: an unknown name gets its would-be token and an Ensure op, a known
// name only replies with its token. The shared lock keeps the registry still during the peek.
Status plan_ensure_label(EngineRuntime& runtime, const std::string& name, bool node_space, PlannedWrite& plan) {
  std::shared_lock lock(runtime.labels->mutex);
  const LabelTokenRegistry& registry = runtime.labels->registry;
  auto peeked = node_space ? node_label_token_peek(registry, name) : edge_label_token_peek(registry, name);
  if (!peeked) return fail(std::move(peeked.error()));
  if (peeked->is_new) {
    if (node_space) {
      plan.ops.emplace_back(WalOp::EnsureNodeLabel{name, peeked->token});
    } else {
      plan.ops.emplace_back(WalOp::EnsureEdgeLabel{name, peeked->token});
    }
    plan.new_label_tokens = true;
  }
  plan.reply = core_reply::LabelId{peeked->token};
  return {};
}

Status plan_upsert_node(EngineRuntime& runtime, core_op::UpsertNode& input, std::int64_t now_ms,
                        PlannedWrite& plan) {
  // Runs before the registry lock is taken; it also replaces the input's vectors with their stored
  // form.
  auto names = check_node_input(input, runtime.manifest.dense_vector);
  if (!names) return fail(std::move(names.error()));
  // The registry stays read-locked until the plan is complete, so its tokens cannot move meanwhile.
  std::shared_lock lock(runtime.labels->mutex);
  LabelTokenAllocator allocator(runtime.labels->registry);
  auto sets = NodeLabelSet::from_tokens(allocator, std::span<const CheckedNodeLabelNames>(&*names, 1));
  if (!sets) return fail(std::move(sets.error()));
  // A one-element span takes plan_node_upsert's single-input path; any new id it allocates is
  // taken from plan.counters.
  auto upsert = plan_node_upsert(live_write_sources(runtime), std::span<NodeInput>(&input, 1), *sets, now_ms,
                                 plan.counters);
  if (!upsert) return fail(std::move(upsert.error()));
  // The label ops from the allocator are placed ahead of the node record that carries their
  // tokens.
  append_label_token_ops(allocator, plan.ops);
  plan.ops.push_back(std::move(upsert->ops.front()));
  plan.new_label_tokens = allocator.allocated_any();
  plan.run_flush_control = true;
  plan.reply = core_reply::Id{upsert->ids.front()};
  return {};
}

// The node's newest live version, or "node {} does not exist".
Result<NodeRecord> existing_node(const EngineRuntime& runtime, NodeId id) {
  // Looks the id up in the live sources; an id with no live version becomes the "does not exist"
  // error.
  auto node = live_write_sources(runtime).list().node_by_id(id);
  if (!node) return fail(std::move(node.error()));
  if (!*node) return fail(node_missing(id));
  return std::move(**node);
}

Status plan_add_node_label(EngineRuntime& runtime, const core_op::AddNodeLabel& op, std::int64_t now_ms,
                           PlannedWrite& plan) {
  if (Status valid = validate_label_token_name(op.label); !valid) return valid;
  auto node = existing_node(runtime, op.node_id);
  if (!node) return fail(std::move(node.error()));
  std::shared_lock lock(runtime.labels->mutex);
  const LabelTokenRegistry& registry = runtime.labels->registry;
  const std::optional<LabelId> registered = registry.catalog.node_labels.id_of(op.label);
  // A label already on the node replies false and logs nothing. A name with no token yet cannot be
  // on the node, so it goes on to allocation.
  if (registered && node->labels.contains(*registered)) {
    plan.reply = core_reply::Bool{false};
    return {};
  }
  // Checked after the no-op case, so re-adding a present label still succeeds on a full node.
  if (node->labels.count() >= kMaxNodeLabels) {
    return fail(EngineError::invalid_operation(
        fmt::format("node label set must contain at most {} labels", kMaxNodeLabels)));
  }
  LabelTokenAllocator allocator(registry);
  auto token = allocator.node_label_token_get_or_allocate(op.label);
  if (!token) return fail(std::move(token.error()));
  // A token allocated by this request has no holder yet.
  if (registered) {
    // Another live node holding the same key under this label is a key conflict; the node itself
    // holding it is accepted.
    auto holder = live_node_by_label_key(live_write_sources(runtime), *token, node->key);
    if (!holder) return fail(std::move(holder.error()));
    if (*holder && (*holder)->id != node->id) return fail(node_key_conflict_error(node->key, node->id, (*holder)->id));
  }
  std::vector<LabelId> ids(node->labels.begin(), node->labels.end());
  ids.push_back(*token);
  auto set = NodeLabelSet::from_id_vec(std::move(ids));
  if (!set) return fail(std::move(set.error()));
  NodeRecord record = std::move(*node);
  record.labels = *set;
  record.updated_at = now_ms;
  // The record is a copy of the stored version, so its stored seq is cleared before it is logged
  // again.
  record.seq = 0;
  append_label_token_ops(allocator, plan.ops);
  plan.ops.emplace_back(WalOp::Node{std::move(record)});
  plan.new_label_tokens = allocator.allocated_any();
  plan.run_flush_control = true;
  plan.reply = core_reply::Bool{true};
  return {};
}

Status plan_remove_node_label(EngineRuntime& runtime, const core_op::RemoveNodeLabel& op, std::int64_t now_ms,
                              PlannedWrite& plan) {
  if (Status valid = validate_label_token_name(op.label); !valid) return valid;
  auto node = existing_node(runtime, op.node_id);
  if (!node) return fail(std::move(node.error()));
  std::shared_lock lock(runtime.labels->mutex);
  const std::optional<LabelId> token = runtime.labels->registry.catalog.node_labels.id_of(op.label);
  // A name never registered as a node label, or one the node lacks, replies false and logs
  // nothing.
  if (!token || !node->labels.contains(*token)) {
    plan.reply = core_reply::Bool{false};
    return {};
  }
  // A node must keep at least one label, so removing its only one is refused rather than treated
  // as a no-op.
  if (node->labels.count() == 1) return fail(EngineError::invalid_operation("cannot remove the last node label"));
  auto set = NodeLabelSet::without_label(node->labels.ids(), *token);
  if (!set) return fail(std::move(set.error()));
  NodeRecord record = std::move(*node);
  record.labels = *set;
  record.updated_at = now_ms;
  record.seq = 0;
  plan.ops.emplace_back(WalOp::Node{std::move(record)});
  plan.run_flush_control = true;
  plan.reply = core_reply::Bool{true};
  return {};
}

Status plan_upsert_edge(EngineRuntime& runtime, core_op::UpsertEdge& input, std::int64_t now_ms,
                        PlannedWrite& plan) {
  PeekedLabelToken token;
  {
    // The registry lock covers only the peek and is released before the edge lookups.
    std::shared_lock lock(runtime.labels->mutex);
    auto peeked = edge_label_token_peek(runtime.labels->registry, input.label);
    if (!peeked) return fail(std::move(peeked.error()));
    token = *peeked;
  }
  // Uniqueness is not enforced for a label that is new in this request, since no stored edge can
  // carry a token that does not exist yet.
  auto edges = plan_edge_upserts(live_write_sources(runtime), runtime.edge_uniqueness && !token.is_new,
                                 std::span<EdgeInput>(&input, 1), std::span<const LabelId>(&token.token, 1), now_ms,
                                 plan.counters);
  if (!edges) return fail(std::move(edges.error()));
  // The EnsureEdgeLabel op goes ahead of the edge record that uses its token.
  if (token.is_new) {
    plan.ops.emplace_back(WalOp::EnsureEdgeLabel{input.label, token.token});
    plan.new_label_tokens = true;
  }
  plan.ops.push_back(std::move(edges->ops.front()));
  plan.run_flush_control = true;
  plan.reply = core_reply::Id{edges->ids.front()};
  return {};
}

Status plan_delete_node(EngineRuntime& runtime, const core_op::DeleteNode& op, std::int64_t now_ms,
                        PlannedWrite& plan) {
  // Every incident edge valid at now_ms gets its own delete op, then the node does, all stamped
  // with the same time.
  auto edges = current_incident_edge_ids(live_write_sources(runtime), op.node_id, now_ms);
  if (!edges) return fail(std::move(edges.error()));
  // One op per edge plus one for the node.
  plan.ops.reserve(edges->size() + 1);
  for (const EdgeId edge : *edges) plan.ops.emplace_back(WalOp::DeleteEdge{edge, now_ms});
  plan.ops.emplace_back(WalOp::DeleteNode{op.node_id, now_ms});
  plan.run_flush_control = true;
  plan.reply = core_reply::Unit{};
  return {};
}

Status plan_invalidate_edge(EngineRuntime& runtime, const core_op::InvalidateEdge& op, std::int64_t now_ms,
                            PlannedWrite& plan) {
  // With no live edge the reply is an empty optional and nothing is logged, though flush control
  // still runs.
  auto edge = live_write_sources(runtime).list().edge_by_id(op.edge_id);
  if (!edge) return fail(std::move(edge.error()));
  plan.run_flush_control = true;
  if (!*edge) {
    plan.reply = core_reply::OptionalEdge{};
    return {};
  }
  EdgeRecord record = std::move(**edge);
  // Only valid_to and updated_at change; the rest of the stored version is kept.
  record.valid_to = op.valid_to;
  record.updated_at = now_ms;
  record.seq = 0;
  // Copied into the reply before the record is moved into the op, so the reply keeps the full
  // updated edge.
  plan.reply = core_reply::OptionalEdge{record};
  plan.ops.emplace_back(WalOp::Edge{std::move(record)});
  return {};
}

Status plan_one(EngineRuntime& runtime, CoreWriteOp& op, std::int64_t now_ms, PlannedWrite& plan) {
  return std::visit(
      [&](auto& body) -> Status {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, core_op::EnsureNodeLabel>) {
          return plan_ensure_label(runtime, body.name, true, plan);
        } else if constexpr (std::is_same_v<T, core_op::EnsureEdgeLabel>) {
          return plan_ensure_label(runtime, body.name, false, plan);
        } else if constexpr (std::is_same_v<T, core_op::UpsertNode>) {
          return plan_upsert_node(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::AddNodeLabel>) {
          return plan_add_node_label(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::RemoveNodeLabel>) {
          return plan_remove_node_label(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::UpsertEdge>) {
          return plan_upsert_edge(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::BatchUpsertNodes>) {
          return plan_batch_upsert_nodes(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::BatchUpsertEdges>) {
          return plan_batch_upsert_edges(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::DeleteNode>) {
          return plan_delete_node(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::DeleteEdge>) {
          // Needs no lookup: the delete op is built from the request's id and time alone.
          plan.ops.emplace_back(WalOp::DeleteEdge{body.edge_id, now_ms});
          plan.run_flush_control = true;
          plan.reply = core_reply::Unit{};
          return {};
        } else if constexpr (std::is_same_v<T, core_op::InvalidateEdge>) {
          return plan_invalidate_edge(runtime, body, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::GraphPatch>) {
          // A patch request whose patch field is empty is refused before planning.
          if (!body.patch) return fail(EngineError::invalid_operation("graph patch request carries no patch"));
          return plan_graph_patch(runtime, *body.patch, now_ms, plan);
        } else if constexpr (std::is_same_v<T, core_op::Prune>) {
          return plan_prune(runtime, body, now_ms, plan);
        } else {
          // Any other kind is refused as an error reply.
          return fail(EngineError::invalid_operation("request does not use the planner write path"));
        }
      },
      op);
}

}  // namespace

std::int64_t write_clock_now_ms() noexcept {
  return now_millis_i64();
}

bool is_planned_write_kind(const CoreWriteOp& op) noexcept {
  // True for the kinds whose traits name the write-path executor.
  return request_traits(op).executor == Executor::kWritePath;
}

PlannedWrite plan_write_request(EngineRuntime& runtime, CoreWriteOp& op) {
  PlannedWrite plan = begin_planned_write(runtime);
  // One clock reading per request, so every timestamp in the plan is the same.
  const std::int64_t now_ms = write_clock_now_ms();
  if (Status planned = plan_one(runtime, op, now_ms, plan); !planned) {
    // A fresh plan, so nothing the failed planner appended or allocated is returned with the
    // error.
    PlannedWrite refused = begin_planned_write(runtime);
    refused.reply = error_reply(std::move(planned.error()));
    return refused;
  }
  return plan;
}

}  // namespace velvaroot
