// Builders for pipeline requests in tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline_request.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot::pipeline_testing {

using namespace rows_testing;

// Each alias becomes a node pattern with every other field empty, with no edge pieces and an
// optional WHERE.
inline GraphPipelineStage match_stage(std::vector<std::string> aliases, std::optional<GraphExpr> where = {}) {
  GraphPipelineMatchStage m;
  for (std::string& a : aliases) m.nodes.push_back(GraphNodePattern{std::move(a), {}, {}, {}, {}});
  m.where_ = std::move(where);
  return GraphPipelineStage{std::move(m)};
}

// Items get no alias and an auto projection. The stage kind is left at its default.
inline GraphPipelineStage return_stage(std::vector<GraphExpr> exprs, std::vector<GraphOrderItem> order_by = {}) {
  GraphProjectStage p;
  std::vector<GraphProjectItem> items;
  for (GraphExpr& e : exprs) items.push_back(GraphProjectItem{std::move(e), std::nullopt, GraphOutputAuto{}});
  p.items = std::move(items);
  p.order_by = std::move(order_by);
  return GraphPipelineStage{std::move(p)};
}

// Only stages are set; page, params and options keep their defaults.
inline GraphPipelineQuery query_of(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  return q;
}

// The body and imports go into a shared const subquery inside an EXISTS expression.
inline GraphExpr exists_of(GraphPipelineQuery body, std::vector<std::string> imports = {}) {
  return E(GraphExprExists{std::make_shared<const GraphSubqueryStage>(GraphSubqueryStage{std::move(body), std::move(imports)})});
}

// The same body and imports are used as a pipeline stage instead of an expression.
inline GraphPipelineStage call_of(GraphPipelineQuery body, std::vector<std::string> imports = {}) {
  return GraphPipelineStage{GraphSubqueryStage{std::move(body), std::move(imports)}};
}

}  // namespace velvaroot::pipeline_testing
