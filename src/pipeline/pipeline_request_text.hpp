// The one-line text form of pipeline requests, as explain output shows the expressions that hold EXISTS
// subqueries: records as `Type { field: value, ... }` in declaration order, union variants by name
// (`One`, `NodeId(7)`, `NodeKey { label: "L", key: "k" }`), optional values as None or Some(..), lists in
// brackets, ordered maps in braces, texts quoted and escaped, floats in a form that reads back exactly.
//
// Nested requests and expressions deeper than kGraphMaxNesting levels (counted together) are written as
// "..."; request parsing and compilation refuse such requests.
#pragma once

#include <string>

#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

std::string graph_pipeline_query_debug(const GraphPipelineQuery& query);
std::string graph_pipeline_stage_debug(const GraphPipelineStage& stage);
// An expression with its EXISTS subqueries written out whole.
std::string graph_pipeline_expr_debug(const GraphExpr& expr);

}  // namespace velvaroot
