// Questions the pipeline compiler asks of expressions and requests: does an aggregate call occur, is an
// expression a constant, are two expressions the same, how deep does a request nest. Every walk here stops
// at kGraphMaxNesting levels; graph_pipeline_check_nesting refuses deeper requests before the compiler's
// own walks begin.
#pragma once

#include <string>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {

// True when an aggregate call occurs anywhere in the expression, including the stages of EXISTS bodies
// (their projections, filters, order, skip and limit, Match filters, CALL bodies and union branches;
// shortest-path stages are not searched). Levels beyond the nesting cap are not searched.
bool graph_expr_contains_aggregate(const GraphExpr& expr);

// True when an aggregate call occurs in a projection's listed items or in its ORDER BY.
bool graph_project_stage_has_aggregates(const GraphProjectStage& stage);

// A literal scalar, or a list or map literal of constants.
bool graph_expr_is_constant(const GraphExpr& expr);

// Structural equality: same variant, equal fields, recursively; floats by bit pattern, so a NaN literal
// equals itself; EXISTS subqueries by identity.
bool graph_expr_equal(const GraphExpr& a, const GraphExpr& b);

// The display text of an expression in explain and profile output.
std::string graph_pipeline_expr_text(const GraphExpr& expr);

// Refuses a request whose stages, subquery bodies, union branches and expressions together nest deeper
// than kGraphMaxNesting levels: every walk of the compiler stays within that bound.
Status graph_pipeline_check_nesting(const GraphPipelineQuery& query);
// The same for the parts that stage compilers take on their own.
Status graph_pipeline_check_nesting(const GraphProjectStage& stage);
Status graph_pipeline_check_nesting(const GraphUnionStage& stage);
Status graph_pipeline_check_nesting(const GraphExpr& expr);

}  // namespace velvaroot
