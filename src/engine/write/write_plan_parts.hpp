// What the planners of single and multi-record writes share (write_plan.cpp, write_batch_plan.cpp).
// Internal to the write path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/write/write_commit.hpp"
#include "engine/write/write_node_selection.hpp"
#include "engine/write/write_requests.hpp"

namespace velvaroot {

struct EngineRuntime;

namespace write_plan_detail {

inline constexpr std::int64_t kOpenEndedValidTo = INT64_MAX;

// The edge record of an upsert: valid_from defaults to created_at, valid_to to open-ended. Moves the
// input's properties.
EdgeRecord build_edge_record(EdgeInput& input, EdgeId id, LabelId label, std::int64_t created_at,
                             std::int64_t now_ms);

// Ids and one edge record op per input, in input order. With `uniqueness`, an input whose (from, to,
// label) an earlier input of the request or a committed live edge holds takes that edge's id and
// created_at (all triples looked up in one call); every other input takes a new id.
struct EdgeUpsertPlan {
  std::vector<EdgeId> ids;
  std::vector<WalOp> ops;
};
Result<EdgeUpsertPlan> plan_edge_upserts(const WriteSources& sources, bool uniqueness, std::span<EdgeInput> inputs,
                                         std::span<const LabelId> tokens, std::int64_t now_ms,
                                         WriteCounters& counters);

// The multi-record requests. Each fills the plan's reply, ops and flags, or returns the refusal.
Status plan_batch_upsert_nodes(EngineRuntime& runtime, core_op::BatchUpsertNodes& op, std::int64_t now_ms,
                               PlannedWrite& plan);
Status plan_batch_upsert_edges(EngineRuntime& runtime, core_op::BatchUpsertEdges& op, std::int64_t now_ms,
                               PlannedWrite& plan);
Status plan_graph_patch(EngineRuntime& runtime, GraphPatchRequest& patch, std::int64_t now_ms, PlannedWrite& plan);
Status plan_prune(EngineRuntime& runtime, const core_op::Prune& op, std::int64_t now_ms, PlannedWrite& plan);

}  // namespace write_plan_detail
}  // namespace velvaroot
