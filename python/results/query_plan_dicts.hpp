// Query explain records as plain Python data: the plan dictionary of explain_node_query and
// explain_edge_query, with its tree of plan-node dictionaries, warnings, notes and the labels the request
// named. Runs with the interpreter lock held; the tree's depth is bounded by the filter's.
#pragma once

#include "api/queries.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> query_plan_to_py_dict(const QueryExplain& explain);
PyResult<OwnedRef> query_plan_node_to_py_dict(const ExplainPlanNode& node);

}  // namespace velvaroot::py
