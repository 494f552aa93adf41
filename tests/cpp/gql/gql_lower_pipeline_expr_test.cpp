// Expressions of pipeline stages lowered against a scope, and the helpers of the body walk: conjunct
// splitting and joining, the EXISTS search and pattern alias declaration.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "gql/lower/lower_pipeline.hpp"
#include "gql/lower/lower_pipeline_expr.hpp"
#include "gql/gql_lower_pipeline_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_pipeline_testing;

// The scope every pipeline expression is lowered against, with one alias of each kind.
const GqlAliasKinds kScope = {
    {"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar}};

// A parse failure fails the test and returns an invalid_operation error. Lowering starts at
// subquery depth 0 with default options unless a test passes its own.
Result<GraphExpr> lower_expr(const std::string& text, const GqlExecutionOptions& options = {}) {
  auto parsed = gql_testing::ParseExpr(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  if (!parsed) return fail(EngineError::invalid_operation("test: no parse"));
  return gql_lower_pipeline_expr(*parsed, kScope, {}, options, 0);
}

// Reads the import aliases of the EXISTS subquery. It assumes e is an Exists node.
std::vector<std::string> exists_import_aliases(const GraphExpr& e) {
  return e.as<GraphExprExists>().subquery->import_aliases;
}

TEST(GqlLowerPipelineExpr, KindsLowerToTheirGraphForms) {
  // The input text writes b before a. The expected map is keyed by name, so only the key/value
  // pairs matter, not the written order.
  GraphExprMap map_ab;
  map_ab.emplace("a", e_int(2));
  map_ab.emplace("b", e_int(1));
  // {a: 1, a: 2} keeps only the last value written for a.
  GraphExprMap map_last;
  map_last.emplace("a", e_int(2));
  GraphExprCase case_expr;
  case_expr.operand.emplace(e_prop("n", "k"));
  case_expr.branches.push_back(GraphCaseBranch{e_int(1), e_str("one")});
  case_expr.branches.push_back(GraphCaseBranch{e_int(2), e_str("two")});
  case_expr.else_expr.emplace(GraphExpr{});
  // A searched CASE has no operand and, with no ELSE written, no else expression.
  GraphExprCase searched;
  searched.branches.push_back(GraphCaseBranch{e_bin(GraphBinaryOp::Gt, e_prop("n", "k"), e_int(1)), e_bind("s")});

  struct Case {
    std::string text;
    GraphExpr want;
  };
  std::vector<Case> cases;
  cases.push_back({"n.name", e_prop("n", "name")});
  cases.push_back({"r.since", e_prop("r", "since")});
  // A name the scope does not hold is left for the pipeline compiler to resolve or report.
  cases.push_back({"u.k", e_prop("u", "k")});
  cases.push_back({"NODEIDS(p)", GraphExpr(GraphExprPathField{"p", GraphPathField::NodeIds})});
  // q is not in kScope, yet edgeIds(q) still becomes a path field read here.
  cases.push_back({"edgeIds(q)", GraphExpr(GraphExprPathField{"q", GraphPathField::EdgeIds})});
  cases.push_back({"id(startNode(r))", GraphExpr(GraphExprEdgeField{"r", GraphEdgeField::From})});
  cases.push_back({"id(endNode(r))", GraphExpr(GraphExprEdgeField{"r", GraphEdgeField::To})});
  cases.push_back({"elementKey(n)", GraphExpr(GraphExprNodeField{"n", GraphNodeField::Key})});
  // Function names match in any case (Lower, NODEIDS).
  cases.push_back({"Lower(n.name)", e_fn(GraphScalarFunction::Lower, [] {
                     GraphExprList a;
                     a.push_back(e_prop("n", "name"));
                     return a;
                   }())});
  cases.push_back({"coalesce(n.a, s, 1)", e_fn(GraphScalarFunction::Coalesce, [] {
                     GraphExprList a;
                     a.push_back(e_prop("n", "a"));
                     a.push_back(e_bind("s"));
                     a.push_back(e_int(1));
                     return a;
                   }())});
  cases.push_back({"count(*)", GraphExpr(GraphExprAggregate{GraphAggregateFunction::Count, false, std::nullopt})});
  cases.push_back({"count(DISTINCT n.k)", GraphExpr(GraphExprAggregate{GraphAggregateFunction::Count, true,
                                                                       Box<GraphExpr>(e_prop("n", "k"))})});
  cases.push_back({"collect(s)",
                   GraphExpr(GraphExprAggregate{GraphAggregateFunction::Collect, false, Box<GraphExpr>(e_bind("s"))})});
  cases.push_back({"{b: 1, a: 2}", GraphExpr(std::move(map_ab))});
  cases.push_back({"{a: 1, a: 2}", GraphExpr(std::move(map_last))});
  // A parameter inside a list stays a parameter node, not a resolved value.
  cases.push_back({"[1, 'x', $q]", e_list([] {
                     GraphExprList a;
                     a.push_back(e_int(1));
                     a.push_back(e_str("x"));
                     a.push_back(GraphExpr(GraphExprParam{"q"}));
                     return a;
                   }())});
  cases.push_back({"CASE n.k WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE null END", GraphExpr(std::move(case_expr))});
  cases.push_back({"CASE WHEN n.k > 1 THEN s END", GraphExpr(std::move(searched))});
  cases.push_back(
      {"NOT (n.k IS NOT NULL)",
       GraphExpr(GraphExprUnary{GraphUnaryOp::Not,
                                Box<GraphExpr>(GraphExpr(GraphExprIsNotNull{Box<GraphExpr>(e_prop("n", "k"))}))})});
  // Unary minus binds tighter than IS NULL, so the negation sits inside the null test.
  cases.push_back({"-n.k IS NULL", GraphExpr(GraphExprIsNull{Box<GraphExpr>(GraphExpr(
                                       GraphExprUnary{GraphUnaryOp::Neg, Box<GraphExpr>(e_prop("n", "k"))}))})});
  // OR binds loosest, so STARTS WITH and IN form its two operands.
  cases.push_back({"n.a STARTS WITH 'x' OR n.b IN [1]",
                   e_bin(GraphBinaryOp::Or, e_bin(GraphBinaryOp::StartsWith, e_prop("n", "a"), e_str("x")),
                         e_bin(GraphBinaryOp::In, e_prop("n", "b"), e_list([] {
                                 GraphExprList a;
                                 a.push_back(e_int(1));
                                 return a;
                               }())))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = lower_expr(c.text);
    ASSERT_TRUE(got) << got.error().debug_repr();
    // Both sides are compared through the pipeline debug rendering.
    EXPECT_EQ(graph_pipeline_expr_debug(*got), graph_pipeline_expr_debug(c.want));
  }
}

TEST(GqlLowerPipelineExpr, RefusedExpressions) {
  struct Case {
    std::string marked;
    GqlSemanticCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"«{a: 1}».a", GqlSemanticCode::InvalidPropertyAccess,
       "graph-row lowering supports property access only on bound aliases"},
      {"«lower('x')».a", GqlSemanticCode::InvalidPropertyAccess,
       "graph-row lowering supports property access only on bound aliases"},
      {"p.«x»", GqlSemanticCode::InvalidPropertyAccess,
       "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.x'"},
      {"«nodeIds»(p, p)", GqlSemanticCode::InvalidReturnExpression, "function 'nodeIds' expects exactly one argument"},
      {"«NodeIds»()", GqlSemanticCode::InvalidReturnExpression, "function 'NodeIds' expects exactly one argument"},
      {"edgeIds(«1»)", GqlSemanticCode::InvalidReturnExpression, "function 'edgeIds' expects a path alias argument"},
      // Inside any other kind the first failure comes back unchanged.
      {"[1, {k: CASE WHEN true THEN p.«y» END}]", GqlSemanticCode::InvalidPropertyAccess,
       "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.y'"},
  };
  for (const auto& c : cases) {
    // The « » marks delimit the span the error must carry. unmark strips them and records the
    // offset and length.
    const Marked m = unmark(c.marked);
    SCOPED_TRACE(m.text);
    auto got = lower_expr(m.text);
    // On an unexpected success the lowered tree is printed.
    ASSERT_FALSE(got) << graph_pipeline_expr_debug(*got);
    EXPECT_EQ(got.error().kind(), ErrorKind::GqlSemantic) << got.error().debug_repr();
    EXPECT_EQ(got.error().semantic_code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().span(), m.span);
  }

  // The parser knows the function names too, so an unknown one only comes in a built tree: refused at the
  // name, also as an argument of an aggregate.
  const SourceSpan name_span{6, 4, 1, 7};
  GqlFunctionCallExpr call{"Frob", name_span, {}};
  call.args.emplace_back(GqlVariableExpr{"n"}, SourceSpan{11, 1, 1, 12});
  GqlExpr unknown(std::move(call), SourceSpan{6, 7, 1, 7});
  GqlExpr in_aggregate(GqlAggregateExpr{GqlAggregateFunction::Sum, false, std::make_unique<GqlExpr>(std::move(unknown)),
                                        SourceSpan{0, 3, 1, 1}},
                       SourceSpan{0, 14, 1, 1});
  auto got = gql_lower_pipeline_expr(in_aggregate, kScope, {}, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(got.error().semantic_code(), GqlSemanticCode::InvalidReturnExpression);
  EXPECT_EQ(got.error().message(), "unsupported GQL scalar function");
  EXPECT_EQ(got.error().span(), name_span);
}

// The cap check is that depth + 1 must not exceed the cap. So (0,1) and (1,2) pass, while (1,1)
// gives 2 > 1, (2,2) gives 3 > 2 and (0,0) gives 1 > 0.
TEST(GqlLowerPipelineExpr, ExistsDepthIsCheckedAgainstTheCap) {
  const std::string text = "EXISTS { MATCH (n)-->(m) RETURN m }";
  auto parsed = gql_testing::ParseExpr(text);
  ASSERT_TRUE(parsed);
  for (const auto& [depth, cap, ok] : std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
           {0, 1, true}, {1, 2, true}, {1, 1, false}, {2, 2, false}, {0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << depth << " " << cap);
    GqlExecutionOptions options;
    options.max_subquery_depth = cap;
    auto got = gql_lower_pipeline_expr(*parsed, kScope, {}, options, depth);
    ASSERT_EQ(got.has_value(), ok);
    if (ok) {
      // Only n is imported: m is introduced inside the subquery.
      EXPECT_EQ(exists_import_aliases(*got), std::vector<std::string>{"n"});
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
      // The message reports the depth the subquery would run at, which is depth + 1, next to the
      // cap.
      EXPECT_EQ(got.error().message(), "GQL subquery depth " + std::to_string(depth + 1) +
                                           " exceeds max_subquery_depth " + std::to_string(cap));
    }
  }
  // The largest depth does not wrap around to 0.
  GqlExecutionOptions options;
  // At the largest depth, gql_next_subquery_depth stays at the maximum. The result then equals a
  // maximum cap and is accepted.
  options.max_subquery_depth = std::numeric_limits<std::uint64_t>::max();
  auto top = gql_lower_pipeline_expr(*parsed, kScope, {}, options, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(top.has_value());
  EXPECT_EQ(gql_next_subquery_depth(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(GqlLowerPipelineExpr, DeepExpressionsAreRefusedNotRecursedInto) {
  // A hand-built NOT chain far deeper than any parsed tree: refused with the nesting error, no stack overflow.
  GqlExpr e(GqlVariableExpr{"s"}, SourceSpan{});
  // 200000 NOT layers over s, all with empty spans.
  for (int i = 0; i < 200000; ++i) {
    GqlUnaryExpr u{GqlUnaryOp::Not, std::make_unique<GqlExpr>(std::move(e))};
    e = GqlExpr(std::move(u), SourceSpan{});
  }
  auto got = gql_lower_pipeline_expr(e, kScope, {}, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), graph_nesting_error().message());
  // The EXISTS search also finishes on this chain and reports none.
  EXPECT_FALSE(gql_expr_contains_exists(e));
}

// Builds a variable with an explicit span, so the join tests can check how spans combine.
GqlExpr var(std::string name, std::uint64_t offset, std::uint64_t length, std::uint32_t line, std::uint32_t column) {
  return GqlExpr(GqlVariableExpr{std::move(name)}, SourceSpan{offset, length, line, column});
}

TEST(GqlLowerPipelineExpr, SplitAndJoinConjuncts) {
  {
    // (a AND b) AND (c AND d), then e OR f AND g: ANDs split left first, anything else is one conjunct.
    auto parsed = gql_testing::ParseExpr("(a AND b) AND (c AND (d)) AND (e OR f AND g)");
    ASSERT_TRUE(parsed);
    std::vector<GqlExpr> out;
    // out already holds before, showing that splitting appends to the vector rather than replacing
    // its contents.
    out.push_back(var("before", 0, 0, 1, 1));
    gql_split_conjuncts(std::move(*parsed), out);
    std::vector<std::string> texts;
    for (const auto& e : out) texts.push_back(gql_render_expr(e));
    // The parentheses around d do not stop the split. e OR f AND g has no top-level AND, so it
    // stays one conjunct.
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "a", "b", "c", "d", "e OR f AND g"}));
  }
  {
    // A long left-deep chain splits without recursion.
    GqlExpr chain = var("x0", 0, 1, 1, 1);
    // Builds a left-deep AND chain 100000 operands long. Splitting yields them in written order,
    // x0 through x99999.
    for (int i = 1; i < 100000; ++i) {
      chain = GqlExpr(GqlBinaryExpr{GqlBinaryOp::And, std::make_unique<GqlExpr>(std::move(chain)),
                                    std::make_unique<GqlExpr>(var("x" + std::to_string(i), 0, 1, 1, 1))},
                      SourceSpan{});
    }
    std::vector<GqlExpr> out;
    gql_split_conjuncts(std::move(chain), out);
    ASSERT_EQ(out.size(), 100000u);
    EXPECT_EQ(gql_render_expr(out.front()), "x0");
    EXPECT_EQ(gql_render_expr(out.back()), "x99999");
  }
  // Joining nothing gives no expression.
  EXPECT_FALSE(gql_join_conjuncts({}).has_value());
  {
    std::vector<GqlExpr> one;
    one.push_back(var("a", 4, 1, 1, 5));
    auto joined = gql_join_conjuncts(std::move(one));
    ASSERT_TRUE(joined);
    EXPECT_EQ(gql_render_expr(*joined), "a");
    // A single conjunct comes back unchanged, span included.
    EXPECT_EQ(joined->span, (SourceSpan{4, 1, 1, 5}));
  }
  struct Case {
    std::vector<SourceSpan> spans;
    SourceSpan want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      // In order: from the first start to the last end.
      {{{10, 3, 1, 11}, {20, 5, 2, 4}}, {10, 15, 1, 11}},
      // The later operand starts first: its line and column.
      {{{30, 2, 3, 1}, {5, 4, 1, 6}}, {5, 27, 1, 6}},
      // An operand inside the other: the outer end.
      {{{0, 50, 1, 1}, {10, 2, 1, 11}}, {0, 50, 1, 1}},
      // A tie on the start keeps the accumulated operand's position.
      {{{7, 1, 1, 8}, {7, 9, 4, 2}}, {7, 9, 1, 8}},
      // Three: each AND spans the accumulated one and the next.
      {{{10, 1, 1, 11}, {2, 1, 1, 3}, {40, 2, 1, 41}}, {2, 40, 1, 3}},
      // End offsets saturate instead of wrapping.
      {{{5, kMax, 1, 6}, {1, 1, 1, 2}}, {1, kMax - 1, 1, 2}},
  };
  // For example, the three-span row first joins {10,1} and {2,1} into {2,9,1,3}, ending at 11.
  // Joining {40,2} then ends at 42, giving {2,40,1,3}. In the saturating row the end of {5,kMax}
  // stays at kMax, so the start 1 leaves length kMax - 1.
  for (const auto& c : cases) {
    std::vector<GqlExpr> list;
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      const SourceSpan& s = c.spans[i];
      list.push_back(var("v" + std::to_string(i), s.offset, s.length, s.line, s.column));
    }
    auto joined = gql_join_conjuncts(std::move(list));
    ASSERT_TRUE(joined);
    // On a mismatch the joined offset and length are printed.
    EXPECT_EQ(joined->span, c.want) << joined->span.offset << "+" << joined->span.length;
    std::string want_text = "v0";
    for (std::size_t i = 1; i < c.spans.size(); ++i) want_text += " AND v" + std::to_string(i);
    EXPECT_EQ(gql_render_expr(*joined), want_text);
    // Left-deep: the outermost AND's right operand is the last conjunct.
    const auto& top = std::get<GqlBinaryExpr>(joined->kind);
    EXPECT_EQ(top.op, GqlBinaryOp::And);
    // The joined text reads v0 AND v1 ... in order, and the outermost right operand is the last
    // conjunct.
    EXPECT_EQ(gql_render_expr(*top.right), "v" + std::to_string(c.spans.size() - 1));
  }
}

// EXISTS is found under any operator, call, CASE part, list, map or aggregate. The quoted string
// 'EXISTS' is a literal, not a match.
TEST(GqlLowerPipelineExpr, ExistsSearchLooksThroughEveryKindButNotIntoBodies) {
  const std::string ex = "EXISTS { MATCH (n)-->(m) RETURN m }";
  const std::vector<std::pair<std::string, bool>> cases = {
      {ex, true},
      {"NOT " + ex, true},
      {"1 + 2 = 3 AND (" + ex + ")", true},
      {"(" + ex + ") IS NULL", true},
      {"coalesce(null, " + ex + ")", true},
      {"CASE " + ex + " WHEN true THEN 1 END", true},
      {"CASE WHEN " + ex + " THEN 1 END", true},
      {"CASE WHEN false THEN " + ex + " END", true},
      {"CASE WHEN false THEN 1 ELSE " + ex + " END", true},
      {"[1, " + ex + "]", true},
      {"{k: " + ex + "}", true},
      {"count(" + ex + ")", true},
      {"n.k = 1 AND [1, {a: CASE WHEN n.x THEN s END}]", false},
      {"$p", false},
      {"n", false},
      {"'EXISTS'", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = gql_testing::ParseExpr(text);
    ASSERT_TRUE(parsed) << parsed.error().debug_repr();
    EXPECT_EQ(gql_expr_contains_exists(*parsed), want);
  }
}

// The path alias, the node aliases (named and anonymous) and the named edges r and s are declared.
// The unnamed variable-length segment declares nothing.
TEST(GqlLowerPipelineExpr, DeclarePatternAliases) {
  auto run = check("MATCH p = (a)-[r]->(b)-[*1..3]->(c)<-[s:T]-() RETURN p", {});
  ASSERT_TRUE(run);
  const GqlCheckedPattern& pattern = first_match(*run).clauses[0].patterns[0];
  // Earlier kinds of the same names are replaced; unrelated names stay.
  GqlAliasKinds scope = {{"a", GqlAliasKind::Scalar}, {"p", GqlAliasKind::Node}, {"z", GqlAliasKind::Edge}};
  gql_declare_pattern_aliases(pattern, scope);
  GqlAliasKinds want = {{"a", GqlAliasKind::Node}, {"b", GqlAliasKind::Node}, {"c", GqlAliasKind::Node},
                        {"r", GqlAliasKind::Edge}, {"s", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path},
                        {"z", GqlAliasKind::Edge}};
  // The anonymous end node is declared under its internal name.
  want.emplace(pattern.nodes.back().binding, GqlAliasKind::Node);
  EXPECT_EQ(scope, want);
  // Eight names result: a, b, c, the anonymous node, r, s, p and the untouched z.
  EXPECT_EQ(scope.size(), 8u);
}

// MATCH clauses are collected across every stage, including past the WITH, in written order.
TEST(GqlLowerPipelineExpr, CloneAllMatchClausesKeepsStageOrder) {
  auto run = check("MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a MATCH (c) WHERE c.k = 1 RETURN a", {});
  ASSERT_TRUE(run);
  auto clauses = gql_clone_all_match_clauses(run->checked.stages);
  ASSERT_EQ(clauses.size(), 3u);
  EXPECT_FALSE(clauses[0].optional);
  EXPECT_TRUE(clauses[1].optional);
  EXPECT_EQ(clauses[2].patterns[0].nodes[0].binding, "c");
  // The third clause keeps its WHERE condition.
  ASSERT_TRUE(clauses[2].where_clause);
  EXPECT_EQ(gql_render_expr(*clauses[2].where_clause), "c.k = 1");
}

}  // namespace
}  // namespace velvaroot
