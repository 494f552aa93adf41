/*
 * Checks and numbers a caller's list of log ops, then hands the resulting plan to
 * commit_planned_write. commit_ops first takes any pending write refusal, then a CommitOpsPlanner
 * walks the ops in list order under a shared hold of the label registry's mutex, moving each op
 * that needs logging into the plan and recording one reply id per op. Ensure-label ops are matched
 * against the registry and against names ensured earlier in the same list. The first failing op
 * drops the whole plan before anything is logged.
 */
#include "engine/write/commit_ops.hpp"

#include <fmt/core.h>

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "engine/ext/vector_validation.hpp"
#include "engine/write/write_commit.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kIdMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: an explicit id of UINT64_MAX leaves the counter at UINT64_MAX
// rather than 0.
std::uint64_t next_id_after(std::uint64_t id) noexcept {
  return id == kIdMax ? kIdMax : id + 1;
}

ExecutedOp error_op(EngineError error) { return {error_reply(std::move(error)), PublicationLevel::kNone}; }

// Turns the caller's ops into a plan: ids of 0 are assigned from the counters, ensure-label ops with token
// 0 take the name's token (the next free one for a new name), ensure-label ops of names already bound are
// answered without being logged, and node vectors are checked. The commit itself then checks the tokens.
class CommitOpsPlanner {
 public:
  CommitOpsPlanner(EngineRuntime& runtime, std::vector<WalOp>& ops) : runtime_(runtime), ops_(ops) {}

  Result<PlannedWrite> plan() {
    PlannedWrite plan = begin_planned_write(runtime_);
    plan.run_flush_control = true;
    std::vector<std::uint64_t> reply_ids;
    reply_ids.reserve(ops_.size());
    {
      // The shared hold spans the whole walk, so the bound names and both next-token counters come
      // from one consistent registry state.
      std::shared_lock lock(runtime_.labels->mutex);
      const LabelTokenRegistry& registry = runtime_.labels->registry;
      next_node_label_ = registry.next_node_label_id;
      next_edge_label_ = registry.next_edge_label_id;
      for (WalOp& op : ops_) {
        // Reply ids line up with the caller's ops, not with plan.ops, because ensure-label ops of
        // bound names never join the plan.
        auto reply_id = resolve(op, registry, plan);
        if (!reply_id) return fail(std::move(reply_id.error()));
        reply_ids.push_back(*reply_id);
      }
    }
    plan.reply = core_reply::Ids{std::move(reply_ids)};
    return plan;
  }

 private:
  // The reply id of one op; the op joins the plan's ops unless it needs no logging.
  Result<std::uint64_t> resolve(WalOp& op, const LabelTokenRegistry& registry, PlannedWrite& plan) {
    if (auto* node = op.get_if<WalOp::Node>()) {
      NodeRecord& record = node->record;
      // If this fails, the plan is dropped, so the moved-from vectors never reach the log.
      auto vectors = validate_node_vectors(runtime_.manifest.dense_vector, std::move(record.dense_vector),
                                           std::move(record.sparse_vector));
      if (!vectors) return fail(std::move(vectors.error()));
      record.dense_vector = std::move(vectors->dense);
      record.sparse_vector = std::move(vectors->sparse);
      // Example: with the counter at 10, an id of 0 becomes 10 and the counter 11; an explicit 50
      // raises it to 51; an explicit 3 leaves it at 11.
      if (record.id == 0) record.id = plan.counters.next_node_id++;
      plan.counters.next_node_id = std::max(plan.counters.next_node_id, next_id_after(record.id));
      // Read before the op is moved into the plan.
      const NodeId id = record.id;
      plan.ops.push_back(std::move(op));
      return id;
    }
    if (auto* edge = op.get_if<WalOp::Edge>()) {
      EdgeRecord& record = edge->record;
      if (record.id == 0) record.id = plan.counters.next_edge_id++;
      plan.counters.next_edge_id = std::max(plan.counters.next_edge_id, next_id_after(record.id));
      const EdgeId id = record.id;
      plan.ops.push_back(std::move(op));
      return id;
    }
    if (const auto* del = op.get_if<WalOp::DeleteNode>()) {
      // Deletions take no counter value; id 0 is refused because it is the "assign me" value of
      // upserts.
      if (del->id == 0) return fail(EngineError::invalid_operation("cannot delete node id 0"));
      const NodeId id = del->id;
      plan.ops.push_back(std::move(op));
      return id;
    }
    if (const auto* del = op.get_if<WalOp::DeleteEdge>()) {
      if (del->id == 0) return fail(EngineError::invalid_operation("cannot delete edge id 0"));
      const EdgeId id = del->id;
      plan.ops.push_back(std::move(op));
      return id;
    }
    if (auto* ensure = op.get_if<WalOp::EnsureNodeLabel>()) {
      return ensure_label(ensure->name, ensure->label_id, registry.catalog.node_labels, node_new_, next_node_label_,
                          op, plan);
    }
    if (auto* ensure = op.get_if<WalOp::EnsureEdgeLabel>()) {
      return ensure_label(ensure->name, ensure->label_id, registry.catalog.edge_labels, edge_new_, next_edge_label_,
                          op, plan);
    }
    // Any other op kind, batch markers included, refuses the whole commit.
    return fail(EngineError::invalid_operation("commit holds an atomic batch marker"));
  }

  Result<std::uint64_t> ensure_label(const std::string& name, LabelId& token, const LabelTokenMap& bound,
                                     std::vector<std::pair<std::string, LabelId>>& fresh, LabelId& next, WalOp& op,
                                     PlannedWrite& plan) {
    // A name is known either from the registry or from an earlier op of this same commit, so a
    // repeated ensure logs once.
    std::optional<LabelId> existing = bound.id_of(name);
    if (!existing) {
      for (const auto& [n, t] : fresh) {
        if (n == name) existing = t;
      }
    }
    if (existing) {
      if (token != 0 && token != *existing) {
        return fail(EngineError::invalid_operation(
            fmt::format("label '{}' already has token {}, not {}", name, *existing, token)));
      }
      // Already bound (or ensured earlier in this commit): nothing to log.
      return *existing;
    }
    // Only a genuinely new name is validated; names already bound skip the label-name rules.
    if (Status valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
    // Example: with next at 7, token 0 takes 7 and next becomes 8; an explicit 20 makes next 21;
    // an explicit 3 leaves next at 7.
    if (token == 0) token = next;
    // At the largest LabelId, token + 1 would wrap, so next is left unchanged.
    if (token != std::numeric_limits<LabelId>::max()) next = std::max<LabelId>(next, token + 1);
    fresh.emplace_back(name, token);
    plan.new_label_tokens = true;
    const LabelId assigned = token;
    plan.ops.push_back(std::move(op));
    return assigned;
  }

  EngineRuntime& runtime_;
  std::vector<WalOp>& ops_;
  std::vector<std::pair<std::string, LabelId>> node_new_;
  std::vector<std::pair<std::string, LabelId>> edge_new_;
  // Overwritten from the registry at the start of plan().
  LabelId next_node_label_ = 1;
  LabelId next_edge_label_ = 1;
};

}  // namespace

ExecutedOp commit_ops(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                      std::vector<WalOp> ops) {
  // A pending refusal answers this call on its own: nothing is planned or logged.
  if (std::optional<EngineError> refusal = take_write_refusal(runtime)) return error_op(std::move(*refusal));
  CommitOpsPlanner planner(runtime, ops);
  Result<PlannedWrite> plan = planner.plan();
  if (!plan) return error_op(std::move(plan.error()));
  return commit_planned_write(runtime, extensions, std::move(*plan));
}

}  // namespace velvaroot
