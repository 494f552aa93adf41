// The physical part of a graph-row explain: the plan summary, required segments, anchor alternatives, and
// for every anchor and fixed edge the candidate source that would drive it and the verification after it.
// Plans sources (never reads candidates), so planner errors can end it.
#pragma once

#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/plan/plan_explain.hpp"
#include "rows/plan/runtime_plan.hpp"

namespace velvaroot {

struct QueryReadContext;
struct CompiledGraphRowQuery;

// "always_false", "edge_property_projection", "metadata_only", "negated_filter": sorted, each once.
std::vector<std::string> edge_filter_verification_kinds(const NormalizedEdgeFilter& filter);

Status graph_row_physical_plan_explain(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                       const GraphRowRunContext& run, const ResolvedGraphPattern& pattern,
                                       const FixedSegmentPlan& plan, GraphRowExplainBuilder& builder);

}  // namespace velvaroot
