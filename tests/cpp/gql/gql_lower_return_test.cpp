// The final ORDER BY, SKIP and LIMIT of a graph-row read: RETURN alias substitution, row-independent
// SKIP/LIMIT values and order items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/lower/lower_expr.hpp"
#include "gql/lower/lower_return.hpp"
#include "gql/gql_lower_testing.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_testing;

struct Final {
  std::unique_ptr<Checked> run;
  GqlAliasKinds scope;
  const GqlCheckedProjection* projection = nullptr;
};

// final_of returns with projection left null when check refuses the text, so every caller asserts
// on run before touching projection.
Final final_of(const std::string& text, const GqlParamMap& params = {}) {
  Final out;
  out.run = check(text, params);
  if (!out.run) return out;
  // The scope of the final projection: the pattern's aliases, not the RETURN's own names.
  for (const auto& clause : first_match(*out.run).clauses) {
    for (const auto& pattern : clause.patterns) {
      for (const auto& node : pattern.nodes) out.scope.emplace(node.binding, GqlAliasKind::Node);
      for (const auto& rel : pattern.relationships) {
        if (rel.alias) out.scope.emplace(rel.alias->name, GqlAliasKind::Edge);
      }
    }
  }
  // std::get throws if the last checked stage is not a projection, so each test text must end in a
  // RETURN.
  out.projection = &std::get<GqlCheckedProjection>(out.run->checked.stages.back());
  return out;
}

TEST(GqlLowerReturn, OrderKeysResolveReturnAliases) {
  struct Case {
    std::string text;
    std::string want;  // the substituted first key as GQL text, or the error message
  };
  // When substitution succeeds, want is parsed as an expression and compared structurally;
  // otherwise it is matched against the GqlSemantic error message and the key's span.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n.age AS a ORDER BY a", "n.age"},
      {"MATCH (n) RETURN n.age AS a ORDER BY a + 1 DESC", "n.age + 1"},
      // A RETURN alias shadows the pattern alias of the same name, inside a key as well as alone.
      {"MATCH (a) RETURN a.x AS a ORDER BY a", "a.x"},
      {"MATCH (a) RETURN a.x AS a ORDER BY a + 2", "a.x + 2"},
      {"MATCH (a) RETURN a.x AS b ORDER BY a.x", "a.x"},
      {"MATCH (n) RETURN n.x AS k ORDER BY [k, {m: k}]", "[n.x, {m: n.x}]"},
      {"MATCH (n) RETURN * ORDER BY n.x", "n.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Final f = final_of(c.text);
    ASSERT_TRUE(f.run);
    auto map = gql_return_alias_map(f.projection->items);
    // Only the first ORDER BY key is substituted; front() on an empty order list would be
    // undefined, so every case has at least one key.
    auto got = gql_return_aliases(f.projection->order_by.front().expr, map, f.scope);
    if (!got) {
      EXPECT_EQ(got.error().kind(), ErrorKind::GqlSemantic);
      EXPECT_EQ(got.error().semantic_code(), GqlSemanticCode::InvalidReturnExpression);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().span(), f.projection->order_by.front().expr.span);
      continue;
    }
    // Compared in lowered form: spans and list rendering do not matter, the structure does.
    auto want = ParseExpr(c.want);
    ASSERT_TRUE(want.has_value());
    auto got_lowered = gql_lower_expr(*got, f.scope);
    auto want_lowered = gql_lower_expr(*want, f.scope);
    ASSERT_TRUE(got_lowered.has_value() && want_lowered.has_value());
    EXPECT_EQ(graph_expr_debug(*got_lowered), graph_expr_debug(*want_lowered));
  }
}

TEST(GqlLowerReturn, SkipAndLimitValues) {
  GqlParamMap params;
  params.emplace("five", GqlParamValue{std::int64_t{5}});
  // ~0 as uint64 is 18446744073709551615; the case expecting that exact text shows the value keeps
  // full unsigned width instead of passing through int64.
  params.emplace("big", GqlParamValue{~std::uint64_t{0}});
  params.emplace("neg", GqlParamValue{std::int64_t{-1}});
  params.emplace("half", GqlParamValue{0.5});
  struct Case {
    std::string text;
    std::string want;  // the value, or the error message
  };
  // Two messages are separated by cause: a value that depends on the row (the RETURN alias k
  // standing for n.x, or id(n)) is not row-independent, while a constant that is negative,
  // fractional, a float, null or a string fails evaluation; the bound node n gets the element
  // message.
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n SKIP 3", "3"},
      {"MATCH (n) RETURN n SKIP $five", "5"},
      {"MATCH (n) RETURN n SKIP 2 + 3", "5"},
      {"MATCH (n) RETURN n SKIP $big", "18446744073709551615"},
      {"MATCH (n) RETURN n.x AS k SKIP k", "SKIP must be a row-independent non-negative integer"},
      {"MATCH (n) RETURN n SKIP id(n)", "SKIP must be a row-independent non-negative integer"},
      {"MATCH (n) RETURN n SKIP $neg", "SKIP must evaluate to a non-negative integer"},
      {"MATCH (n) RETURN n SKIP $half", "SKIP must evaluate to a non-negative integer"},
      {"MATCH (n) RETURN n SKIP 2.0", "SKIP must evaluate to a non-negative integer"},
      {"MATCH (n) RETURN n SKIP null", "SKIP must evaluate to a non-negative integer"},
      {"MATCH (n) RETURN n SKIP 'a'", "SKIP must evaluate to a non-negative integer"},
      {"MATCH (n) RETURN n SKIP n",
       "bound node and edge aliases are valid return values only when projected as elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Final f = final_of(c.text, params);
    ASSERT_TRUE(f.run);
    auto map = gql_return_alias_map(f.projection->items);
    // Substitution must succeed for every case, including SKIP k and SKIP n, so each refusal in
    // the table comes from gql_eval_skip_limit_value.
    auto skip = gql_return_aliases(*f.projection->skip, map, f.scope);
    ASSERT_TRUE(skip.has_value());
    auto got = gql_eval_skip_limit_value(*skip, f.scope, params, "SKIP");
    if (got) {
      EXPECT_EQ(std::to_string(*got), c.want);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::GqlSemantic);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(GqlLowerReturn, OrderItems) {
  // weight(r) is expected to lower to an edge field rather than a function call, and the second
  // key has no direction, so it must come out ascending.
  Final f = final_of("MATCH (n)-[r]->(m) RETURN n ORDER BY n.x DESC, weight(r)");
  ASSERT_TRUE(f.run);
  auto got = gql_lower_order_items(f.projection->order_by, f.scope);
  ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
  ASSERT_EQ(got->size(), 2U);
  EXPECT_EQ((*got)[0].direction, GraphOrderDirection::Desc);
  EXPECT_EQ((*got)[1].direction, GraphOrderDirection::Asc);
  EXPECT_EQ(graph_expr_debug((*got)[0].expr), graph_expr_debug(GraphExpr(GraphExprProperty{"n", "x"})));
  EXPECT_EQ(graph_expr_debug((*got)[1].expr),
            graph_expr_debug(GraphExpr(GraphExprEdgeField{"r", GraphEdgeField::Weight})));
}

}  // namespace
}  // namespace velvaroot
