// The parameters a pipeline really references. Expressions name parameters (the Param expression); the
// compiler collects those names over every stage, nested CALL bodies, union branches and EXISTS bodies
// included, resolves each against the outer request's params (the bodies run with them) and checks the
// values against the request's size limits. Parameters that nothing references are neither resolved nor
// checked, and do not enter the params fingerprint.
//
// The walks count one nesting level per expression operand, optional group and nested request, and refuse
// a tree deeper than kGraphMaxNesting with the graph-row nesting error, so caller data never drives the
// recursion further. Request parsing refuses such trees before they get here.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// Ascending by UTF-8 bytes (std::string orders its characters as unsigned), each name once.
using GraphPipelineParamNames = std::set<std::string, std::less<>>;

// Add the names referenced by one stage, a list of pattern pieces (the WHERE of every optional group) or
// an expression. `depth` is the nesting level of the item within the whole request.
Status graph_pipeline_stage_collect_params(const GraphPipelineStage& stage, GraphPipelineParamNames& names,
                                           std::size_t depth = 0);
Status graph_pattern_pieces_collect_params(std::span<const GraphPatternPiece> pieces, GraphPipelineParamNames& names,
                                           std::size_t depth = 0);
Status graph_expr_collect_params(const GraphExpr& expr, GraphPipelineParamNames& names, std::size_t depth = 0);
// Every stage of the request, in order.
Status graph_pipeline_collect_params(const GraphPipelineQuery& query, GraphPipelineParamNames& names,
                                     std::size_t depth = 0);

// (name, copy of the value) per name, in name order. A name the request lacks fails with InvalidOperation
// "graph pipeline expression references missing param '{}'"; every name is resolved before any value is
// checked.
Result<GraphParamBindings> graph_pipeline_resolve_referenced_params(const GraphPipelineParamNames& names,
                                                                    const GraphPipelineQuery& query);

// Running totals over all referenced parameters of one compilation.
struct GraphPipelineParamTotals {
  std::uint64_t bytes = 0;  // string, bytes and map-key bytes
  std::uint64_t items = 0;  // list elements and map entries
};

// Checks one referenced value against max_param_bytes, max_ast_depth and max_literal_items, adding to the
// totals; walks the value with an explicit stack. Every failure is InvalidOperation naming the parameter;
// the totals are left partly updated (the compilation that called it has failed).
Status graph_pipeline_check_param_value(std::string_view name, const GraphParamValue& value,
                                        const GraphPipelineOptions& options, GraphPipelineParamTotals& totals);

// Collect, resolve, then check each value in name order: the referenced parameters of a request, or the
// first failure.
Result<GraphParamBindings> graph_pipeline_referenced_params(const GraphPipelineQuery& query);

}  // namespace velvaroot
