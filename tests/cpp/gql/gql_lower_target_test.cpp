// The graph-row request of a lowered read: initial fields from the options, the anchor test behind the
// full-scan note, the residual WHERE fold and the RETURN items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/lower/lower_expr.hpp"
#include "gql/lower/lower_target.hpp"
#include "gql/gql_lower_testing.hpp"
#include "gql/lower/lower_where.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_testing;

// Lowering owns the checked run, keeping it alive for the context, nodes and pieces derived from
// it and for the projection the tests later read from the run.
struct Lowering {
  std::unique_ptr<Checked> run;
  GqlLoweringContext context;
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
};

// One MATCH clause lowered with its WHERE pushed down.
std::unique_ptr<Lowering> lower_match(const std::string& text) {
  auto out = std::make_unique<Lowering>();
  out->run = check(text, {});
  if (!out->run) return nullptr;
  // The context's scope is filled with every alias kind the checker recorded before any lowering
  // call reads it.
  for (const auto& [name, info] : out->run->scope.alias_map) out->context.scope.emplace(name, info.kind);
  // Only the first pattern of the first clause is lowered; each test text has a single pattern.
  const auto& clause = first_match(*out->run).clauses.front();
  GqlAliasIndex node_index;
  for (const auto& node : clause.patterns.front().nodes) {
    // A binding that appears more than once is lowered once; node_index maps each binding to its
    // position in nodes, so (a)-[r]->(a) yields one node at index 0.
    if (node_index.contains(node.binding)) continue;
    auto lowered = gql_lower_node_pattern(out->context, node);
    EXPECT_TRUE(lowered.has_value());
    if (!lowered) return nullptr;
    node_index.emplace(node.binding, out->nodes.size());
    out->nodes.push_back(std::move(*lowered));
  }
  auto pieces = gql_lower_pattern(out->context, clause.patterns.front(), false);
  EXPECT_TRUE(pieces.has_value());
  if (!pieces) return nullptr;
  out->pieces = std::move(*pieces);
  // WHERE push-down receives the nodes, their index, the pieces and an edge-piece index;
  // predicates that stay in context.residual are what BuildAndFinalize later folds into where_.
  if (clause.where_clause) {
    auto ok = gql_lower_where_conjunct(out->context, *clause.where_clause, out->nodes, node_index, out->pieces,
                                       gql_index_edge_pieces(out->pieces));
    EXPECT_TRUE(ok.has_value());
  }
  return out;
}

TEST(GqlLowerTarget, AnchorTest) {
  // Each bool is the expected result of gql_pattern_has_anchor: labels, id filters and weight
  // filters anchor, while property-only filters do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MATCH (n) RETURN n", false},
      {"MATCH (n:Person) RETURN n", true},
      {"MATCH (n) WHERE id(n) = 1 RETURN n", true},
      {"MATCH (n) WHERE id(n) IN [2.5] RETURN n", true},  // an always-empty filter
      {"MATCH (n) WHERE n.x = 1 RETURN n", false},
      {"MATCH (a)-[r]->(b) WHERE r.w = 1 RETURN a", false},
      {"MATCH (a)-[r:T]->(b) RETURN a", true},
      {"MATCH (a)-[r]->(b) WHERE weight(r) > 1 RETURN a", true},
      {"MATCH (a)-[r]->(b) WHERE weight(r) > 1 AND r.w = 2 RETURN a", true},
      {"MATCH (a)-[r]->(b) WHERE id(startNode(r)) = 3 RETURN a", true},
      // A variable-length piece's labels do not anchor: only Edge pieces are looked at.
      {"MATCH (a)-[:T*1..2]->(b) RETURN a", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto lowering = lower_match(text);
    ASSERT_TRUE(lowering);
    EXPECT_EQ(gql_pattern_has_anchor(lowering->nodes, gql_collect_edge_patterns(lowering->pieces)), want);
  }
  // Or anchors only when every branch does.
  std::vector<GraphNodePattern> nodes(1);
  nodes[0].alias = "n";
  NodeFilter never{FilterUpdatedAtBounds{5, 1}};
  nodes[0].filter = node_filter_or({never, NodeFilter{FilterPropertyExists{"x"}}});
  EXPECT_FALSE(gql_pattern_has_anchor(nodes, {}));
  nodes[0].filter = node_filter_or({never, never});
  EXPECT_TRUE(gql_pattern_has_anchor(nodes, {}));
  nodes[0].filter = node_filter_or({});
  EXPECT_FALSE(gql_pattern_has_anchor(nodes, {}));
}

TEST(GqlLowerTarget, BuildAndFinalize) {
  auto lowering = lower_match("MATCH (n)-[r]->(m) WHERE n.a <> 1 AND m.b <> 2 AND r.c <> 3 RETURN n, n.name AS x");
  ASSERT_TRUE(lowering);
  GqlExecutionOptions options;
  // Zero limits come back as 1 in page.limit, max_intermediate_bindings and max_page_limit,
  // checked below.
  options.max_rows = 0;
  options.max_intermediate_bindings = 0;
  options.cursor = "tok";
  options.compact_rows = true;
  options.max_path_hops = 7;
  GqlParamMap params;
  params.emplace("p", GqlParamValue{std::int64_t{4}});
  GqlReadTarget target = gql_build_graph_row_target(lowering->nodes, lowering->pieces, params, options);
  // q is a reference into target, so the checks after finalize see the fields finalize filled in
  // place.
  const GraphRowQuery& q = std::get<GqlGraphRowTarget>(target).query;
  EXPECT_EQ(q.page.limit, 1U);
  EXPECT_EQ(q.page.cursor, "tok");
  EXPECT_EQ(q.options.max_intermediate_bindings, 1U);
  EXPECT_EQ(q.options.max_page_limit, 1U);
  EXPECT_EQ(q.options.max_path_hops, 7);
  EXPECT_TRUE(q.output.compact_rows);
  ASSERT_EQ(q.params.size(), 1U);
  EXPECT_EQ(q.params.at("p").debug_repr(), GraphParamValue(std::int64_t{4}).debug_repr());
  // Building sets neither where_ nor return_items; both come only from
  // gql_finalize_graph_row_target.
  EXPECT_FALSE(q.where_.has_value());
  EXPECT_FALSE(q.return_items.has_value());

  const auto& projection = std::get<GqlCheckedProjection>(lowering->run->checked.stages.back());
  GqlReturnSource source{&projection.items, &lowering->run->scope.alias_map};
  // The third argument is true here and include_plan is expected set afterwards; the RETURN-star
  // test passes false.
  auto ok = gql_finalize_graph_row_target(lowering->context, source, true, target);
  ASSERT_TRUE(ok.has_value()) << ok.error().debug_repr();
  ASSERT_TRUE(q.where_.has_value());
  // Three residual predicates fold as (a AND b) AND c.
  auto a = gql_lower_expr(lowering->context.residual[0], lowering->context.scope);
  auto b = gql_lower_expr(lowering->context.residual[1], lowering->context.scope);
  auto c = gql_lower_expr(lowering->context.residual[2], lowering->context.scope);
  GraphExpr ab(GraphExprBinary{GraphBinaryOp::And, Box<GraphExpr>(std::move(*a)), Box<GraphExpr>(std::move(*b))});
  GraphExpr want(GraphExprBinary{GraphBinaryOp::And, Box<GraphExpr>(std::move(ab)), Box<GraphExpr>(std::move(*c))});
  EXPECT_EQ(graph_expr_debug(*q.where_), graph_expr_debug(want));
  ASSERT_TRUE(q.return_items.has_value());
  ASSERT_EQ(q.return_items->size(), 2U);
  EXPECT_EQ((*q.return_items)[0].alias, "n");
  // A bare alias such as n projects as a full element, while a property item such as n.name keeps
  // GraphOutputAuto.
  EXPECT_TRUE(std::holds_alternative<GraphElementDetail>((*q.return_items)[0].projection));
  EXPECT_EQ(graph_expr_debug((*q.return_items)[0].expr), graph_expr_debug(GraphExpr(GraphExprBinding{"n"})));
  EXPECT_EQ((*q.return_items)[1].alias, "x");
  EXPECT_TRUE(std::holds_alternative<GraphOutputAuto>((*q.return_items)[1].projection));
  EXPECT_TRUE(q.options.include_plan);

  // A pipeline target is refused with an error instead of being changed.
  GqlReadTarget pipeline = GraphPipelineQuery{};
  auto refused = gql_finalize_graph_row_target(lowering->context, source, false, pipeline);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "GQL graph-row finalization received a non-graph-row target");
}

TEST(GqlLowerTarget, ReturnStarAndNoResidual) {
  // With no WHERE nothing is residual, so where_ stays unset; RETURN * expands to every pattern
  // alias, each projected as an element.
  auto lowering = lower_match("MATCH (a)-[r]->(b) RETURN *");
  ASSERT_TRUE(lowering);
  GqlReadTarget target = gql_build_graph_row_target(lowering->nodes, lowering->pieces, {}, GqlExecutionOptions{});
  const auto& projection = std::get<GqlCheckedProjection>(lowering->run->checked.stages.back());
  GqlReturnSource source{&projection.items, &lowering->run->scope.alias_map};
  ASSERT_TRUE(gql_finalize_graph_row_target(lowering->context, source, false, target).has_value());
  const GraphRowQuery& q = std::get<GqlGraphRowTarget>(target).query;
  EXPECT_FALSE(q.where_.has_value());
  ASSERT_TRUE(q.return_items.has_value());
  std::vector<std::string> names;
  for (const auto& item : *q.return_items) {
    names.push_back(item.alias.value_or(""));
    EXPECT_TRUE(std::holds_alternative<GraphElementDetail>(item.projection));
  }
  // The expanded items follow pattern order: node a, edge r, then node b.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "r", "b"}));
}

}  // namespace
}  // namespace velvaroot
