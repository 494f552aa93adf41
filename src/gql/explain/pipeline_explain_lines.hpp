// The text lines of a GQL read that runs as a graph pipeline: the pipeline's explain record rendered into
// the read section of the GQL plan.
#pragma once

#include <span>
#include <string>

#include "gql/parser/ast.hpp"
#include "gql/lower/read_plan.hpp"

namespace velvaroot {

struct GqlExecutionOptions;
struct GraphPipelineExplain;

// What the lowering of a GQL read tells the explain about itself. It borrows from the lowered read, which
// must outlive it.
struct GqlReadDescription {
  std::span<const std::string> warnings;     // the lowering's own warnings
  std::span<const GqlExpr> residual;         // predicates left for after matching
  std::span<const std::string> pushed_down;  // the text of each pushed-down predicate
};

// The read section of the plan of a pipeline-form read:
// - warnings: the read's own then the record's, sorted by bytes, each once;
// - projection: per stage entry "graph pipeline stage {index}: {kind}: {detail}", its notes as
//   "graph pipeline stage note: {}", and for a stage with a graph-row explain one
//   "nested graph row plan: stage {index}: {kind}: {detail}" per plan step and one
//   "nested graph row row op: stage {index}: {kind}: {detail}" per row operation; then one
//   "graph pipeline row op: {kind}: {detail}" per pipeline row operation; last the
//   "graph pipeline cursor: supplied={}, codec_implemented={}, message={}" line ("none" for no message).
//   Stage warnings are not lines: they are in the warnings;
// - columns: the record's; pushed_down: the description's; residual: "residual filter: {}" per residual
//   predicate rendered as GQL text;
// - row_ops: residual_filter when a pipeline row operation's kind contains "Filter", sort, skip and limit
//   when one is exactly "Sort", "Skip" or "Limit", and projection always, last;
// - target graph_pipeline_query, no native plan, caps from `options`.
// Cannot fail.
GqlReadNativePlan graph_pipeline_explain_lines(const GqlReadDescription& description,
                                               const GraphPipelineExplain& explain, const GqlExecutionOptions& options);

}  // namespace velvaroot
