// The second pass of mutation lowering: the numbered expression list, the operations in final form, the
// internal columns of the read part, the rebuilt read part with its options, and the RETURN output.
#include <gtest/gtest.h>

#include <limits>

#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;

// Runs both lowering passes: Lower parses the text and does the first pass, and any error from it
// is returned as is, before gql_lower_mutation_rows runs. The same params reach both passes.
// Options and the prefix callback default to empty; with those defaults the cases of the first
// test expect a read part that has no target.
Result<GqlMutationPlan> Finish(std::string_view text, const GqlParamMap& params = {},
                               const GqlExecutionOptions& options = {}, const GqlMutationPrefixLowering& lower = {}) {
  auto plan = Lower(text, params);
  if (!plan) return plan;
  return gql_lower_mutation_rows(std::move(*plan), params, options, lower);
}

// "index:source" per entry, "*" after an entry that reads a created or merged alias.
std::string ExprsText(const std::vector<GqlMutationExpr>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index must equal the entry's position, so the list is numbered densely from 0 in order.
    // The check sits inside the loop, so a gap fails at the first misplaced entry.
    EXPECT_EQ(list[i].index, i);
    // gql_render_expr writes the source expression, so "0:a.y + 1" is entry 0 holding a.y + 1.
    out += (out.empty() ? "" : " ") + std::to_string(list[i].index) + ":" + gql_render_expr(list[i].source);
    // For example "1:k + m.y*": the expression reads m, which the same statement merges.
    if (list[i].reads_created_alias) out += "*";
  }
  return out;
}

// Joins every column's names with commas. A column may give more than one name: a path column
// gives both "_gql_mut_path_nodes_p" and "_gql_mut_path_edges_p". The result is "-" when there is
// no read part. It is the empty string when the read part has no named column, as in the MATCH ...
// CREATE (:M ...) case.
std::string ColumnsText(const GqlMutationPlan& plan) {
  if (!plan.read_prefix) return "-";
  std::string out;
  for (const auto& column : plan.read_prefix->columns) {
    for (const auto& name : gql_mutation_column_names(column)) out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

// The RETURN items of the rebuilt read part: "alias=expr".
std::string PrefixReturnText(const GqlMutationPlan& plan) {
  if (!plan.read_prefix) return "-";
  const auto& stages = plan.read_prefix->query.body.stages;
  // The rebuilt read part must end in a projection. std::get throws if the last stage is anything
  // else, so the test fails instead of rendering a wrong stage.
  const auto& projection = std::get<GqlProjection>(stages.back());
  EXPECT_TRUE(projection.is_return);
  std::string out;
  for (const auto& item : std::get<GqlProjectItems>(projection.items).items) {
    // Every item is taken to carry an alias, since item.alias is dereferenced without a check.
    out += (out.empty() ? "" : ", ") + item.alias->name + "=" + gql_render_expr(item.expr);
  }
  return out;
}

// One expectation row: the statement, then the expected ExprsText, OpsText, ColumnsText and
// PrefixReturnText outputs.
struct RowsCase {
  std::string text;
  std::string exprs;
  std::string ops;
  std::string columns;
  std::string prefix_return;
};

// The cases show the numbering and the column rules. In the duplicate-key CREATE, the values 'a',
// 1, 'b', 2, 3 become #0 to #4, and the later key wins (key=#2). A literal written without reading
// the row (SET a.x = 1) gets no expression column, while a.y + 1 does. An expression that reads a
// merged alias (starred) is never projected. With no column needed at all, the read part returns
// only "_gql_mut_row=1".
TEST(GqlMutationRows, NumbersValuesAndChoosesInternalColumns) {
  const std::vector<RowsCase> cases = {
      {"CREATE (n:L {elementKey: 'k', x: 1})", "0:\"k\" 1:1", "CREATE [ +n:L key=#0 x x=#1 ]", "-", "-"},
      {"CREATE (n:L {elementKey: 'a', x: 1, elementKey: 'b', x: 2, weight: 3})", "0:\"a\" 1:1 2:\"b\" 3:2 4:3",
       "CREATE [ +n:L key=#2 weight=#4 x x x=#3 ]", "-", "-"},
      {"CREATE (a:L {elementKey: 'x'})-[r:R {weight: 0.5, validFrom: 1, validTo: 2, since: 3}]->(b:L {elementKey: "
       "'y'})",
       "0:\"x\" 1:\"y\" 2:0.5 3:1 4:2 5:3",
       "CREATE [ +a:L key=#0 +b:L key=#1 r:a-R->b weight=#2 from=#3 to=#4 since since=#5 ]", "-", "-"},
      {"MATCH (a:L) SET a.x = a.y + 1", "0:a.y + 1", "SET a(Node).x=#0", "_gql_mut_id_a,_gql_mut_expr_0",
       "_gql_mut_id_a=id(a), _gql_mut_expr_0=a.y + 1"},
      {"MATCH (a:L) SET a.x = 1", "0:1", "SET a(Node).x=#0", "_gql_mut_id_a", "_gql_mut_id_a=id(a)"},
      {"MATCH (b:M) MATCH (a:L) CREATE (a)-[:T]->(b)", "", "CREATE [ =a =b a-T->b ]", "_gql_mut_id_a,_gql_mut_id_b",
       "_gql_mut_id_a=id(a), _gql_mut_id_b=id(b)"},
      {"MATCH p = (a)-[r]->(b) DELETE r", "", "DELETE r(Edge)", "_gql_mut_id_r", "_gql_mut_id_r=id(r)"},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k'}) RETURN p", "0:\"k\"",
       "CREATE [ +__gql_create_node_0:L key=#0 ]", "_gql_mut_path_nodes_p,_gql_mut_path_edges_p",
       "_gql_mut_path_nodes_p=nodeIds(p), _gql_mut_path_edges_p=edgeIds(p)"},
      {"MATCH (a:L) WITH a, 5 AS k SET a.x = k", "0:k", "SET a(Node).x=#0",
       "_gql_mut_id_a,_gql_mut_scalar_k,_gql_mut_expr_0",
       "_gql_mut_id_a=id(a), _gql_mut_scalar_k=k, _gql_mut_expr_0=k"},
      {"MATCH (a:L) WITH a, 5 AS k MERGE (m:L {elementKey: 'z'}) ON CREATE SET m.x = k + m.y", "0:\"z\" 1:k + m.y*",
       "MERGE node m:L key=#0 create[m(Node).x=#1] match[]", "_gql_mut_scalar_k", "_gql_mut_scalar_k=k"},
      {"MATCH (a:L) CREATE (:M {elementKey: 'k'})", "0:\"k\"", "CREATE [ +__gql_create_node_0:M key=#0 ]", "",
       "_gql_mut_row=1"},
      {"MATCH (a) MATCH (b) MERGE (a)<-[r:T]-(b) ON CREATE SET r.w = a.w ON MATCH SET weight(r) = weight(r) + 1",
       "0:a.w 1:weight(r) + 1*", "MERGE rel r:T b->a create[r(Edge).w=#0] match[weight(r:Edge)=#1]",
       "_gql_mut_id_a,_gql_mut_id_b,_gql_mut_expr_0", "_gql_mut_id_a=id(a), _gql_mut_id_b=id(b), _gql_mut_expr_0=a.w"},
      {"MATCH (a)-[r]->(b) SET a.x = $p RETURN b.name AS n ORDER BY r.w SKIP $s", "0:$p", "SET a(Node).x=#0",
       "_gql_mut_id_a,_gql_mut_id_b,_gql_mut_id_r", "_gql_mut_id_a=id(a), _gql_mut_id_b=id(b), _gql_mut_id_r=id(r)"},
      {"MATCH (a) MATCH (c) MERGE (m:L {elementKey: c.key}) REMOVE a.old", "0:c.key",
       "MERGE node m:L key=#0 create[] match[] | REMOVE a(Node).old", "_gql_mut_id_a,_gql_mut_id_c,_gql_mut_expr_0",
       "_gql_mut_id_a=id(a), _gql_mut_id_c=id(c), _gql_mut_expr_0=c.key"},
      {"MATCH (n) CREATE (n)-[:R {w: n.w}]->(m:L {elementKey: n.key})", "0:n.key 1:n.w",
       "CREATE [ =n +m:L key=#0 n-R->m w w=#1 ]", "_gql_mut_id_n,_gql_mut_expr_0,_gql_mut_expr_1",
       "_gql_mut_id_n=id(n), _gql_mut_expr_0=n.key, _gql_mut_expr_1=n.w"},
      {"MATCH (a) WITH a, count(*) AS c SET a.n = c", "0:c", "SET a(Node).n=#0",
       "_gql_mut_id_a,_gql_mut_scalar_c,_gql_mut_expr_0",
       "_gql_mut_id_a=id(a), _gql_mut_scalar_c=c, _gql_mut_expr_0=c"},
      {"MATCH (a) CALL { WITH a MATCH (a)-->(x) RETURN count(x) AS d } SET a.d = d + 1", "0:d + 1", "SET a(Node).d=#0",
       "_gql_mut_id_a,_gql_mut_scalar_d,_gql_mut_expr_0",
       "_gql_mut_id_a=id(a), _gql_mut_scalar_d=d, _gql_mut_expr_0=d + 1"},
      {"MATCH (a) OPTIONAL MATCH (a)-[e]->(x) DETACH DELETE x", "", "DETACH DELETE x(Node)", "_gql_mut_id_x",
       "_gql_mut_id_x=id(x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // p and s are bound so that the $p and $s references in the cases find an entry.
    auto plan = Finish(c.text, Params({"p", "s"}));
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
    EXPECT_EQ(ExprsText(plan->expressions), c.exprs);
    EXPECT_EQ(OpsText(plan->ops), c.ops);
    EXPECT_EQ(ColumnsText(*plan), c.columns);
    EXPECT_EQ(PrefixReturnText(*plan), c.prefix_return);
    // The default empty callback is passed, so no case may end with a lowered target on its read
    // part.
    EXPECT_FALSE(plan->read_prefix.has_value() && plan->read_prefix->target.has_value());
  }
}

TEST(GqlMutationRows, ColumnsCarryLoweredExpressionsAndBindingSpans) {
  const std::string text = "MATCH (a:L) WITH a, 5 AS k SET a.x = k + a.y";
  auto plan = Finish(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  // Three columns: the id of a, the scalar k, and the value of expression 0.
  ASSERT_EQ(plan->read_prefix->columns.size(), 3u);
  // The scalar column holds a binding of the alias k itself, not the literal 5 behind it.
  const auto& scalar = std::get<GqlMutationScalarColumn>(plan->read_prefix->columns[1]);
  ASSERT_EQ(scalar.expr.kind(), GraphExprKind::Binding);
  EXPECT_EQ(scalar.expr.as<GraphExprBinding>().alias, "k");
  // The expression column points back at expressions[0], and both hold the lowered binary form of
  // k + a.y.
  const auto& value = std::get<GqlMutationExprColumn>(plan->read_prefix->columns[2]);
  EXPECT_EQ(value.index, 0u);
  EXPECT_EQ(value.expr.kind(), GraphExprKind::Binary);
  EXPECT_EQ(plan->expressions[0].lowered.kind(), GraphExprKind::Binary);

  const auto& projection = std::get<GqlProjection>(plan->read_prefix->query.body.stages.back());
  const auto& items = std::get<GqlProjectItems>(projection.items).items;
  ASSERT_EQ(items.size(), 3u);
  // The id and scalar items take the span of the alias they read. The expression item takes the
  // span of its source text: "k + a.y" is 7 bytes.
  EXPECT_EQ(items[0].span, plan->aliases.at("a").span);
  EXPECT_EQ(items[1].span, plan->aliases.at("k").span);
  EXPECT_EQ(items[2].span, OneLine(At{Pos(text, "k + a.y"), 7}));
  // The RETURN as a whole is given the span of the whole statement.
  EXPECT_EQ(projection.span, plan->statement.span);
  // The rebuilt read keeps the read part's stages ahead of its RETURN.
  EXPECT_EQ(plan->read_prefix->query.body.stages.size(), plan->statement.read_prefix->stages.size() + 1);
}

TEST(GqlMutationRows, PrefixLoweringGetsTheRebuiltQueryWithMutationRowOptions) {
  struct Seen {
    bool called = false;
    std::uint64_t max_rows = 0;
    bool cursor = true;
    std::string return_text;
  };
  // Pairs of (max_mutation_rows, expected max_rows for the prefix): the prefix is asked for one
  // row more than the cap, so 10 gives 11 and 0 gives 1. At the uint64 maximum it stays at the
  // maximum rather than wrapping to 0.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> caps = {
      {10, 11}, {0, 1}, {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& [cap, want] : caps) {
    Seen seen;
    // Records what the prefix lowering receives. It returns notes that are duplicated and out of
    // order, so the test can check how the pass merges them.
    GqlMutationPrefixLowering lower = [&](GqlQuery query, const GqlParamMap&,
                                          const GqlExecutionOptions& options) -> Result<GqlLoweredMutationPrefix> {
      seen.called = true;
      seen.max_rows = options.max_rows;
      // cursor is set on the call below, so a false here shows the pass clears the cursor before
      // lowering the prefix.
      seen.cursor = options.cursor.has_value();
      seen.return_text = gql_render_expr(std::get<GqlProjectItems>(query.return_items).items.front().expr);
      return GqlLoweredMutationPrefix{GraphPipelineQuery{}, {"b note", "a note", "b note"}};
    };
    GqlExecutionOptions options;
    options.max_mutation_rows = cap;
    // The cursor text itself is never inspected; only whether it reaches the callback.
    options.cursor = "resume-token";
    auto plan = Finish("MATCH (a:L) SET a.x = 1", {}, options, lower);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
    EXPECT_TRUE(seen.called);
    EXPECT_EQ(seen.max_rows, want) << cap;
    EXPECT_FALSE(seen.cursor);
    // The rebuilt query returns id(a) only, because SET a.x = 1 reads no row value.
    EXPECT_EQ(seen.return_text, "id(a)");
    EXPECT_TRUE(plan->read_prefix->target.has_value());
    // The callback's {"b note", "a note", "b note"} arrive sorted and without the duplicate.
    EXPECT_EQ(plan->notes, (std::vector<std::string>{"a note", "b note"}));
  }

  // Without a read part nothing is lowered.
  bool called = false;
  // Fails on any call, so it proves whether the pass calls the prefix lowering at all.
  GqlMutationPrefixLowering never = [&](GqlQuery, const GqlParamMap&,
                                        const GqlExecutionOptions&) -> Result<GqlLoweredMutationPrefix> {
    called = true;
    return fail(EngineError::invalid_operation("unexpected"));
  };
  auto plan = Finish("CREATE (n:L {elementKey: 'k'})", {}, {}, never);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(called);
  EXPECT_FALSE(plan->read_prefix.has_value());
  EXPECT_TRUE(plan->notes.empty());

  // A failure of the prefix lowering is the result of the pass.
  auto refused = Finish("MATCH (a:L) SET a.x = 1", {}, {}, never);
  ASSERT_FALSE(refused.has_value());
  // The callback's error message reaches the caller unchanged.
  EXPECT_EQ(refused.error().message(), "unexpected");
}

TEST(GqlMutationRows, ReturnOutput) {
  auto plan = Finish("MATCH (n) SET n.x = 1 RETURN DISTINCT n.x AS v, n.y ORDER BY v, n.z SKIP 1 LIMIT 2");
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  ASSERT_TRUE(plan->return_output.has_value());
  // A column is named by its alias when one is given ("v"); otherwise by the rendered expression
  // ("n.y").
  EXPECT_EQ(plan->return_output->columns, (std::vector<std::string>{"v", "n.y"}));
  EXPECT_TRUE(plan->return_output->distinct);
  // order_by_count counts the ORDER BY keys, here v and n.z.
  EXPECT_EQ(plan->return_output->order_by_count, 2u);
  ASSERT_TRUE(plan->return_output->skip && plan->return_output->limit);
  EXPECT_EQ(gql_render_expr(*plan->return_output->skip), "1");
  EXPECT_EQ(gql_render_expr(*plan->return_output->limit), "2");

  auto star = Finish("MATCH (a)-[r]->(b) CREATE (c:L {elementKey: 'k'}) RETURN *");
  ASSERT_TRUE(star.has_value()) << star.error().debug_repr();
  // RETURN * lists the pattern's aliases in pattern order, then the created c.
  EXPECT_EQ(star->return_output->columns, (std::vector<std::string>{"a", "r", "b", "c"}));
  EXPECT_FALSE(star->return_output->distinct);
  // The read part still gives ids only for a, b and r, and they come out ordered a, b, r. The
  // created c gets no column.
  EXPECT_EQ(ColumnsText(*star), "_gql_mut_id_a,_gql_mut_id_b,_gql_mut_id_r");

  auto none = Finish("MATCH (n) SET n.x = 1");
  ASSERT_TRUE(none.has_value());
  // Without RETURN there is no return output at all, not an empty one.
  EXPECT_FALSE(none->return_output.has_value());
}

TEST(GqlMutationRows, RefusesWhatTheGraphRowLayerOrTheParameterLimitsRefuse) {
  // Nesting the checks accept but graph-row expressions cannot hold.
  std::string nested = "1";
  // 140 nested brackets: accepted by the parse, but past the 128 levels the graph-row layer
  // allows.
  for (int i = 0; i < 140; ++i) nested = "[" + nested + "]";
  auto deep = Finish("MATCH (n) SET n.x = " + nested);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(deep.error().message(), "graph row value or expression nesting exceeds 128 levels");

  // A parameter the rebuilt read projects is bound under the call's limits.
  GqlParamMap params;
  // 10 bytes against a max_param_bytes of 5, so binding fails as soon as $p is bound.
  params.emplace("p", GqlParamValue{std::string("0123456789")});
  GqlExecutionOptions options;
  options.max_param_bytes = 5;
  const std::string text = "MATCH (a) SET a.x = a.y + $p";
  auto refused = Finish(text, params, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::GqlParameter);
  EXPECT_EQ(refused.error().name(), "p");
  EXPECT_EQ(refused.error().message(), "parameter '$p' string is 10 bytes, exceeding max_param_bytes of 5");
  // The error points at the $p reference in the text, 2 bytes long.
  EXPECT_EQ(refused.error().span(), OneLine(At{Pos(text, "$p"), 2}));
  // The same value written without reading the row is never projected, so the prefix does not bind it.
  EXPECT_TRUE(Finish("MATCH (a) SET a.x = $p", params, options).has_value());
}

}  // namespace
}  // namespace velvaroot
