// GQL texts through parse, prepare and lower: the form a read takes, the graph-row request it becomes
// (node filters, pieces, optional groups and their conditions, named paths, edge ids), its options, output
// columns and warnings, and the exact errors of refused shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/lower/hidden_columns.hpp"
#include "gql/lower/lower_expr.hpp"
#include "gql/gql_lower_testing.hpp"
#include "gql/gql_read_testing.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {
namespace {

using namespace gql_read_testing;
using gql_lower_testing::node_filter_text;
using gql_lower_testing::piece_text;

// Parses a full statement with the default test limits. On a parse failure it returns an empty
// query, and std::get assumes the body is a plain query.
GqlQuery parse_query(const std::string& text) {
  auto parsed = gql_parse(text, gql_testing::Limits());
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  if (!parsed) return {};
  return std::move(std::get<GqlQuery>(parsed->body));
}

// The graph-row text of a GQL predicate over the aliases of `read`, to compare lowered conditions with.
std::string lowered_text(const std::string& predicate, const GqlLoweredRead& read) {
  auto expr = gql_testing::ParseExpr(predicate);
  EXPECT_TRUE(expr) << predicate;
  if (!expr) return "";
  auto lowered = gql_lower_expr(*expr, read.scope);
  EXPECT_TRUE(lowered) << predicate;
  return lowered ? graph_expr_debug(*lowered) : "";
}

// One MATCH or OPTIONAL MATCH with RETURN, ORDER BY, SKIP and LIMIT stays GraphRow. An aggregate
// (even only in ORDER BY), WITH, UNION, DISTINCT, an EXISTS subquery in WHERE or RETURN, or CALL
// makes it Pipeline.
TEST(GqlReadLower, FormChoice) {
  const std::vector<std::pair<std::string, GqlReadForm>> cases = {
      {"MATCH (n:Person) RETURN n", GqlReadForm::GraphRow},
      {"MATCH (a)-->(b) OPTIONAL MATCH (b)-->(c) RETURN c", GqlReadForm::GraphRow},
      {"MATCH (n:Person) RETURN n.name AS x ORDER BY x SKIP 1 LIMIT 2", GqlReadForm::GraphRow},
      {"MATCH (n:Person) RETURN count(n)", GqlReadForm::Pipeline},
      {"MATCH (n:Person) RETURN n ORDER BY count(n)", GqlReadForm::Pipeline},
      {"MATCH (n) WITH n RETURN n", GqlReadForm::Pipeline},
      {"MATCH (n) RETURN n UNION MATCH (n) RETURN n", GqlReadForm::Pipeline},
      {"MATCH (n) RETURN DISTINCT n", GqlReadForm::Pipeline},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n", GqlReadForm::Pipeline},
      {"MATCH (n) RETURN CASE WHEN EXISTS { MATCH (n)-->(m) RETURN m } THEN 1 END AS k", GqlReadForm::Pipeline},
      {"MATCH (n) CALL { MATCH (m) RETURN m } RETURN n, m", GqlReadForm::Pipeline},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gql_read_form(parse_query(text)), want);
  }
}

TEST(GqlReadLower, PrepareRecordsParametersScopeAndShape) {
  GqlParamMap params;
  params.emplace("zeta", GqlParamValue{std::int64_t{1}});
  params.emplace("alpha", GqlParamValue{std::int64_t{2}});
  params.emplace("mid", GqlParamValue{std::int64_t{3}});
  // $mid appears only in LIMIT but is recorded like the parameters in WHERE.
  const std::string text = "MATCH (n:P)-->() WHERE n.a = $zeta AND n.b = $alpha RETURN n LIMIT $mid";
  auto prepared = prepare(text, params);
  ASSERT_TRUE(prepared) << prepared.error().debug_repr();
  // Parameter names come back sorted, not in order of appearance.
  EXPECT_EQ(prepared->parameter_names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(span_text(prepared->parameter_spans.at("zeta")), span_text(span_of(text, "$zeta")));
  EXPECT_EQ(prepared->aliases, std::vector<std::string>{"n"});
  // The anonymous node is bound under an internal name that lowering needs but RETURN * never shows.
  EXPECT_EQ(prepared->alias_map.size(), 2U);
  ASSERT_EQ(prepared->match_clauses.size(), 1U);
  EXPECT_EQ(span_text(prepared->output.return_span), span_text(span_of(text, "RETURN n LIMIT $mid")));

  // A read in Pipeline form records no match clauses.
  auto pipeline = prepare("MATCH (n) WITH n RETURN n");
  ASSERT_TRUE(pipeline);
  EXPECT_TRUE(pipeline->match_clauses.empty());

  // The checks' own error comes back unchanged.
  const std::string unknown = "MATCH (n) RETURN m";
  auto refused = prepare(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::UnknownVariable);
  // The search starts at offset 10, the RETURN clause, so the span is the m after RETURN.
  EXPECT_EQ(span_text(refused.error().span()), span_text(span_of(unknown, "m", 10)));
}

TEST(GqlReadLower, RefusedShapes) {
  struct Case {
    std::string text;
    std::string feature;
    std::string message;
    std::string at;  // the text the span covers
  };
  // The last refusal comes from the scope checks, at the alias, before lowering sees the pattern.
  const std::vector<Case> cases = {
      {"MATCH (a:Person), (b:Person) RETURN a, b", "multiple MATCH patterns",
       "multiple comma-separated MATCH patterns are not supported", "MATCH (a:Person), (b:Person)"},
      {"MATCH (a:P) OPTIONAL MATCH (a)-->(b), (c) RETURN b", "multiple MATCH patterns",
       "multiple comma-separated MATCH patterns are not supported", "OPTIONAL MATCH (a)-->(b), (c)"},
      {"MATCH (a)-[r:T|U]-(b) RETURN a", "edge label alternatives",
       "relationship type alternatives on a pure edge match require graph-row pure-edge label-alternative "
       "support; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact",
       "-[r:T|U]-"},
      {"MATCH (a:P)-[r*1..3]->(b) RETURN a", "multi-hop relationship-list aliases",
       "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path "
       "alias and inspect edge_ids instead",
       "r"},
  };
  // Each refusal must match the unsupported kind, the feature name, the message and the covered
  // text exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = lower(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::GqlUnsupported) << read.error().debug_repr();
    EXPECT_EQ(read.error().name(), c.feature);
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(span_text(read.error().span()), span_text(span_of(c.text, c.at)));
  }
}

TEST(GqlReadLower, PatternErrorsPassThrough) {
  struct Case {
    std::string text;
    GqlSemanticCode code;
    std::string message;
    std::string at;
  };
  // validFrom and validTo are refused in a node's map and elementKey in a relationship's map. An
  // anonymous relationship's map entry that reads another alias cannot become a native filter and
  // is refused at that value.
  const std::vector<Case> cases = {
      {"MATCH (n:P {validFrom: 1}) RETURN n", GqlSemanticCode::InvalidPropertyAccess,
       "element map metadata 'validFrom' is valid only for relationships", "validFrom: 1"},
      // A node bound earlier turns its map into predicates; the same refusal applies there.
      {"MATCH (n:P) OPTIONAL MATCH (n {validTo: 1})-->(m) RETURN m", GqlSemanticCode::InvalidPropertyAccess,
       "element map metadata 'validTo' is valid only for relationships", "validTo: 1"},
      {"MATCH (n:P)-[r {elementKey: 'k'}]->(m) RETURN m", GqlSemanticCode::InvalidPropertyAccess,
       "element map metadata 'elementKey' is valid only for nodes", "elementKey: 'k'"},
      {"MATCH (n:P)-[{w: n.x}]->(m) RETURN m", GqlSemanticCode::InvalidPropertyAccess,
       "anonymous relationship property constraints must lower to native filters", "n.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = lower(c.text);
    ASSERT_FALSE(read);
    expect_semantic(read.error(), c.code, c.message, span_of(c.text, c.at));
  }
}

TEST(GqlReadLower, RequiredWherePushesDownAndOptionalWhereStaysWithItsGroup) {
  // A required WHERE on one alias's property becomes that node's native filter. It leaves no
  // statement WHERE and no residual, and the alias is recorded in pushed_down.
  auto pushed = lower("MATCH (a)-->(b) WHERE a.x = 1 RETURN b");
  ASSERT_TRUE(pushed) << pushed.error().debug_repr();
  const GraphRowQuery& q = row_query(*pushed);
  ASSERT_EQ(q.nodes.size(), 2U);
  ASSERT_TRUE(q.nodes[0].filter);
  EXPECT_EQ(node_filter_text(*q.nodes[0].filter), "x==Int(1)");
  EXPECT_FALSE(q.where_);
  EXPECT_TRUE(pushed->residual.empty());
  ASSERT_EQ(pushed->pushed_down.size(), 1U);
  EXPECT_EQ(pushed->pushed_down[0].alias, "a");

  // The WHERE of an OPTIONAL MATCH becomes the condition of its group, not the statement's filter.
  auto optional = lower("MATCH (a)-->(b) OPTIONAL MATCH (b)-->(c) WHERE c.y = 2 RETURN c");
  ASSERT_TRUE(optional) << optional.error().debug_repr();
  const GraphRowQuery& o = row_query(*optional);
  EXPECT_FALSE(o.where_);
  ASSERT_EQ(o.pieces.size(), 2U);
  EXPECT_EQ(piece_text(o.pieces[0]), "Edge _ a->b");
  // Piece 0 is the required edge a->b. Piece 1 is the optional group holding b->c.
  const GraphOptionalGroup* group = o.pieces[1].optional();
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->pieces.size(), 1U);
  EXPECT_EQ(piece_text(group->pieces[0]), "Edge _ b->c");
  ASSERT_TRUE(group->where_);
  EXPECT_EQ(graph_expr_debug(*group->where_), lowered_text("c.y = 2", *optional));
  EXPECT_EQ(o.nodes.size(), 3U);  // c is a node pattern of its own, bound inside the group
}

TEST(GqlReadLower, OptionalGroupConditionJoinsItsPatternPredicates) {
  struct Case {
    std::string text;
    std::string group_where;  // empty: none
    std::string statement_where;
  };
  const std::vector<Case> cases = {
      // A re-bound node's map becomes predicates of the group, ahead of the clause WHERE.
      {"MATCH (a:P) OPTIONAL MATCH (a {x: 1})-->(c) WHERE c.y = 2 RETURN c", "a.x = 1 AND c.y = 2", ""},
      {"MATCH (a:P) OPTIONAL MATCH (a:Q)-->(c) RETURN c", "'Q' IN labels(a)", ""},
      {"MATCH (a:P) OPTIONAL MATCH (a)-->(c) RETURN c", "", ""},
      // A new node's map entry that cannot be a native filter belongs to the group's condition: in the
      // statement's WHERE it would drop the rows whose group found nothing.
      {"MATCH (a:P) OPTIONAL MATCH (a)-->(c {x: null}) RETURN c", "c.x = null", ""},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r {k: null}]->(c) RETURN c", "r.k = null", ""},
      // A later required WHERE about a node of the group stays a row filter instead of a node filter.
      {"MATCH (a:P) OPTIONAL MATCH (a)-->(c) MATCH (a) WHERE c.age = 25 RETURN c", "", "c.age = 25"},
      // The same entry in a required clause stays in the statement's WHERE.
      {"MATCH (a:P)-->(c {x: null}) RETURN c", "", "c.x = null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = lower(c.text);
    ASSERT_TRUE(read) << read.error().debug_repr();
    const GraphRowQuery& q = row_query(*read);
    const GraphOptionalGroup* group = nullptr;
    // The last optional group among the pieces is the one checked. Each case has at most one.
    for (const auto& piece : q.pieces) {
      if (piece.optional() != nullptr) group = piece.optional();
    }
    if (c.group_where.empty()) {
      EXPECT_TRUE(group == nullptr || !group->where_);
    } else {
      ASSERT_NE(group, nullptr);
      ASSERT_TRUE(group->where_);
      EXPECT_EQ(graph_expr_debug(*group->where_), lowered_text(c.group_where, *read));
    }
    if (c.statement_where.empty()) {
      EXPECT_FALSE(q.where_) << graph_expr_debug(*q.where_);
    } else {
      ASSERT_TRUE(q.where_);
      EXPECT_EQ(graph_expr_debug(*q.where_), lowered_text(c.statement_where, *read));
    }
  }
}

TEST(GqlReadLower, PiecesNamedPathsAndEdgeIds) {
  // Two clauses force a zero-hop piece for the node-only pattern, so the optional group sits at index 1.
  auto optional_path = lower("MATCH (x:P) OPTIONAL MATCH p = (x)-->(y)-->(z) RETURN p");
  ASSERT_TRUE(optional_path) << optional_path.error().debug_repr();
  const auto& target = std::get<GqlGraphRowTarget>(optional_path->target);
  ASSERT_EQ(target.query.pieces.size(), 2U);
  EXPECT_EQ(piece_text(target.query.pieces[0]), "Var 0..0 path=_ edge=_ x->x");
  ASSERT_EQ(target.fixed_paths.size(), 1U);
  EXPECT_EQ(target.fixed_paths[0].alias, "p");
  // The optional path's scope lists 1, the index of the group piece it lives in, and its edge
  // indexes 0 and 1 count within that group.
  EXPECT_EQ(target.fixed_paths[0].scope, std::vector<std::uint64_t>{1});
  EXPECT_EQ(target.fixed_paths[0].node_aliases, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(target.fixed_paths[0].edge_piece_indexes, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(target.fixed_paths[0].after_piece_index, 1U);

  auto required_path = lower("MATCH (s:P)-->(t) MATCH p = (t)-->(u)-->(v) RETURN p");
  ASSERT_TRUE(required_path) << required_path.error().debug_repr();
  const auto& required = std::get<GqlGraphRowTarget>(required_path->target);
  ASSERT_EQ(required.fixed_paths.size(), 1U);
  // A path in required clauses has an empty scope, and its edge indexes count among the top-level
  // pieces, after s->t at index 0.
  EXPECT_TRUE(required.fixed_paths[0].scope.empty());
  EXPECT_EQ(required.fixed_paths[0].edge_piece_indexes, (std::vector<std::uint64_t>{1, 2}));
  // In both cases after_piece_index equals the path's last edge piece index.
  EXPECT_EQ(required.fixed_paths[0].after_piece_index, 2U);

  // An id equality on an edge alias in WHERE is collected as a list of edge ids for that alias.
  auto ids = lower("MATCH (a)-[r]->(b) WHERE id(r) = 5 RETURN r");
  ASSERT_TRUE(ids) << ids.error().debug_repr();
  const auto& with_ids = std::get<GqlGraphRowTarget>(ids->target);
  ASSERT_TRUE(with_ids.edge_ids.contains("r"));
  EXPECT_EQ(with_ids.edge_ids.at("r"), std::vector<EdgeId>{5});
}

TEST(GqlReadLower, OptionsWarningsAndPage) {
  GqlExecutionOptions options;
  options.max_rows = 0;
  options.allow_full_scan = true;
  options.cursor = "abc";
  options.compact_rows = true;
  options.max_order_materialization = 77;
  struct Case {
    std::string text;
    bool allow_full_scan;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n", true, {"full scan explicitly allowed for unanchored graph pattern"}},
      {"MATCH (n) RETURN n", false, {}},
      {"MATCH (n:Person) RETURN n", true, {}},
      {"MATCH (n) OPTIONAL MATCH (n)-->(m:Person) RETURN m",
       true,
       {"full scan explicitly allowed for unanchored graph pattern"}},
      {"MATCH (n:Person) OPTIONAL MATCH (n)-->(m) RETURN m", true, {}},
      {"MATCH (n) WHERE id(n) = 1 RETURN n", true, {}},
      {"MATCH (a)-[r]->(b) WHERE r.w = 1 RETURN a",
       true,
       {"full scan explicitly allowed for unanchored graph pattern"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same options serve every case and only allow_full_scan changes, so cursor, compact rows
    // and the materialization cap must pass through each time.
    options.allow_full_scan = c.allow_full_scan;
    auto read = lower(c.text, {}, options);
    ASSERT_TRUE(read) << read.error().debug_repr();
    EXPECT_EQ(read->warnings, c.warnings);
    const GraphRowQuery& q = row_query(*read);
    // max_rows 0 still pages one row, the same as in the page-window table.
    EXPECT_EQ(q.page.limit, 1U);
    EXPECT_EQ(q.page.skip, 0U);
    EXPECT_EQ(q.page.cursor, "abc");
    EXPECT_TRUE(q.output.compact_rows);
    EXPECT_EQ(q.options.allow_full_scan, c.allow_full_scan);
    EXPECT_EQ(q.options.max_order_materialization, 77U);
  }
}

TEST(GqlReadLower, OutputColumns) {
  // RETURN * gives one variable column per named alias, in pattern order a, r, b.
  const std::string star = "MATCH (a)-[r]->(b) RETURN *";
  auto read = lower(star);
  ASSERT_TRUE(read) << read.error().debug_repr();
  auto columns = gql_output_columns(*read);
  ASSERT_EQ(columns.size(), 3U);
  const std::vector<std::string> names = {"a", "r", "b"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(columns[k].name, names[k]);
    EXPECT_EQ(gql_render_expr(columns[k].expr), names[k]);
    EXPECT_TRUE(std::holds_alternative<GqlVariableExpr>(columns[k].expr.kind));
  }
  // Each column reports at the identifier that bound it.
  EXPECT_EQ(span_text(columns[1].span), span_text(span_of(star, "r")));
  EXPECT_EQ(gql_result_column_names(*read), names);

  const std::string items = "MATCH (n:P) RETURN n.name AS x, n, n.age";
  auto listed = lower(items);
  ASSERT_TRUE(listed) << listed.error().debug_repr();
  columns = gql_output_columns(*listed);
  ASSERT_EQ(columns.size(), 3U);
  EXPECT_EQ(columns[0].name, "x");
  EXPECT_EQ(gql_render_expr(columns[0].expr), "n.name");
  EXPECT_EQ(columns[1].name, "n");
  // An unaliased item takes its rendered text as its name, and an aliased item's span covers the
  // whole "expr AS name".
  EXPECT_EQ(columns[2].name, "n.age");
  EXPECT_EQ(span_text(columns[0].span), span_text(span_of(items, "n.name AS x")));
  EXPECT_EQ(gql_result_column_names(*listed), (std::vector<std::string>{"x", "n", "n.age"}));
}

TEST(GqlReadLower, OrderKeysResolveReturnAliases) {
  // ORDER BY aliases resolve to their RETURN expressions: a becomes n.age and n2 becomes n.name.
  // Each key's span covers the key with its direction.
  const std::string text = "MATCH (n:P) RETURN n.age AS a, n.name AS n2 ORDER BY a DESC, n.name, n2 SKIP 2 LIMIT 3";
  auto read = lower(text);
  ASSERT_TRUE(read) << read.error().debug_repr();
  ASSERT_TRUE(read->skip);
  ASSERT_TRUE(read->limit);
  auto keys = gql_lower_order_keys(*read);
  ASSERT_TRUE(keys) << keys.error().debug_repr();
  ASSERT_EQ(keys->size(), 3U);
  EXPECT_EQ(gql_render_expr((*keys)[0].expr), "n.age");
  EXPECT_TRUE((*keys)[0].descending);
  EXPECT_EQ(span_text((*keys)[0].span), span_text(span_of(text, "a DESC")));
  EXPECT_EQ(gql_render_expr((*keys)[1].expr), "n.name");
  EXPECT_FALSE((*keys)[1].descending);
  EXPECT_EQ(gql_render_expr((*keys)[2].expr), "n.name");

  // A pattern alias wins over a RETURN alias of the same name.
  auto shadowed = lower("MATCH (a:P) RETURN a.x AS b, a ORDER BY a");
  ASSERT_TRUE(shadowed);
  auto kept = gql_lower_order_keys(*shadowed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(gql_render_expr((*kept)[0].expr), "a");

  // The alias stands for a list, so the key is refused. The span search from "BY" finds the key l
  // rather than the one after AS.
  const std::string list = "MATCH (n:P) RETURN [1, 2] AS l ORDER BY l";
  auto refused_read = lower(list);
  ASSERT_TRUE(refused_read);
  auto refused = gql_lower_order_keys(*refused_read);
  ASSERT_FALSE(refused);
  expect_semantic(refused.error(), GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderAtomMessage),
                  span_of(list, "l", list.find("BY")));
}

}  // namespace
}  // namespace velvaroot
