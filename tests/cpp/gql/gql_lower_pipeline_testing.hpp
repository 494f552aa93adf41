// Helpers of the pipeline lowering tests: a read text parsed, checked and lowered; span markers; and small
// builders of the graph expressions and stages a lowering is expected to produce, written from their
// fields so that expectations do not go through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/lower/lower_pipeline.hpp"
#include "gql/gql_lower_testing.hpp"
#include "pipeline/pipeline_request_text.hpp"

namespace velvaroot::gql_lower_pipeline_testing {

using namespace gql_lower_testing;

// A text whose expected error span is marked with « and »; the markers are removed before parsing.
struct Marked {
  std::string text;
  SourceSpan span;
};

inline Marked unmark(std::string_view marked) {
  static constexpr std::string_view kOpen = "«";
  static constexpr std::string_view kClose = "»";
  Marked out;
  const std::size_t open = marked.find(kOpen);
  if (open == std::string_view::npos) {
    out.text = std::string(marked);
    return out;
  }
  const std::size_t close = marked.find(kClose, open);
  out.text = std::string(marked.substr(0, open)) +
             std::string(marked.substr(open + kOpen.size(), close - open - kOpen.size())) +
             std::string(marked.substr(close + kClose.size()));
  out.span = SourceSpan{open, close - open - kOpen.size(), 1, static_cast<std::uint32_t>(open + 1)};
  return out;
}

// The whole read lowered as a pipeline at depth 0 with an empty imported scope. A text the parser or the
// semantic check refuses fails the test.
inline Result<GqlLoweredBody> lower_text(const std::string& text, const GqlExecutionOptions& options = {},
                                         const GqlParamMap& params = {}) {
  auto run = check(text, params);
  if (!run) return fail(EngineError::invalid_operation("test: the text did not check"));
  return gql_lower_union(run->checked, params, options, 0, {});
}

// ---- Expected expressions ----

inline GraphExpr e_bind(std::string alias) {
  return GraphExpr(GraphExprBinding{std::move(alias)});
}
inline GraphExpr e_prop(std::string alias, std::string key) {
  return GraphExpr(GraphExprProperty{std::move(alias), std::move(key)});
}
inline GraphExpr e_int(std::int64_t v) {
  return GraphExpr(GraphExpr::Storage(v));
}
inline GraphExpr e_uint(std::uint64_t v) {
  return GraphExpr(GraphExpr::Storage(v));
}
inline GraphExpr e_str(std::string v) {
  return GraphExpr(GraphExpr::Storage(std::move(v)));
}
inline GraphExpr e_bin(GraphBinaryOp op, GraphExpr l, GraphExpr r) {
  return GraphExpr(GraphExprBinary{op, Box<GraphExpr>(std::move(l)), Box<GraphExpr>(std::move(r))});
}
inline GraphExpr e_fn(GraphScalarFunction f, GraphExprList args) {
  return GraphExpr(GraphExprFunction{f, std::move(args)});
}
inline GraphExpr e_list(GraphExprList items) {
  return GraphExpr(std::move(items));
}

// ---- Expected stages ----

inline GraphNodePattern node(std::string alias, std::vector<std::string> labels = {}) {
  GraphNodePattern out;
  out.alias = std::move(alias);
  if (!labels.empty()) out.label_filter = NodeLabelFilter{std::move(labels), LabelFilterMode::All};
  return out;
}

// The zero-hop piece a node-only pattern matches through.
inline GraphPatternPiece zero_hop(const std::string& alias) {
  GraphVariableLengthPattern p;
  p.from_alias = alias;
  p.to_alias = alias;
  p.min_hops = 0;
  p.max_hops = 0;
  return GraphPatternPiece{std::move(p)};
}

inline GraphPatternPiece edge(std::optional<std::string> alias, std::string from, std::string to,
                              std::vector<std::string> labels = {}, Direction direction = Direction::Outgoing) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.direction = direction;
  e.label_filter = std::move(labels);
  return GraphPatternPiece{std::move(e)};
}

inline GraphPipelineStage match_stage(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces,
                                      std::optional<GraphExpr> where = std::nullopt, bool optional = false) {
  GraphPipelineMatchStage m;
  m.optional = optional;
  m.nodes = std::move(nodes);
  m.pieces = std::move(pieces);
  m.where_ = std::move(where);
  return GraphPipelineStage{std::move(m)};
}

inline GraphProjectItem item(GraphExpr expr, std::string alias, bool element = false) {
  GraphProjectItem out{std::move(expr), std::move(alias), GraphOutputAuto{}};
  if (element) out.projection = GraphElementDetail::Full;
  return out;
}

inline GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage out;
  out.kind = kind;
  out.items = GraphProjectItems(std::move(items));
  return out;
}

inline std::string stage_texts(const std::vector<GraphPipelineStage>& stages) {
  std::string out;
  for (const auto& stage : stages) out += graph_pipeline_stage_debug(stage) + "\n";
  return out;
}

}  // namespace velvaroot::gql_lower_pipeline_testing
