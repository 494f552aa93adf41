// What a graph-row read settles before any read: the hidden columns an expression reads, whether it
// depends on the row, which ORDER BY keys are refused (by shape, or by the value a constant key gives),
// SKIP and LIMIT as numbers, and the page window the configuration fixes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gql/lower/hidden_columns.hpp"
#include "gql/gql_read_testing.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {
namespace {

using namespace gql_read_testing;

// Parses one expression. On failure it records a test failure and returns a default GqlExpr, so
// the calling table keeps going.
GqlExpr expr(const std::string& text) {
  auto parsed = gql_testing::ParseExpr(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  return parsed ? std::move(*parsed) : GqlExpr{};
}

// The aliases the reads resolve against, with their kinds. Names outside this map, such as x, are
// unknown.
const GqlAliasKinds kScope = {
    {"n", GqlAliasKind::Node}, {"m", GqlAliasKind::Node},   {"r", GqlAliasKind::Edge},
    {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar},
};

// "name=source_alias" per column, in record order.
std::vector<std::string> columns_of(const std::string& text, const GqlAliasNameMap& names = {}) {
  // Collects into a fresh record and expects the walk to succeed. Each column's kind must match
  // its key's kind, and the output follows the record's own key order.
  GqlRowColumnRecord record;
  EXPECT_TRUE(gql_collect_expr_columns(expr(text), kScope, names, record));
  std::vector<std::string> out;
  for (const auto& [key, column] : record) {
    EXPECT_EQ(column.kind, key.kind);
    out.push_back(column.name + "=" + column.source_alias);
  }
  return out;
}

TEST(GqlReadConfig, HiddenColumns) {
  using V = std::vector<std::string>;
  // Only node and edge aliases give columns. Path and scalar aliases, unknown names, parameters,
  // literals and bare aliases give none. Function names match in any case (ID). A repeated
  // property gives one column. elementKey gives a column only on a node, validTo none on a node,
  // type(n) reads the label column, and startNode/endNode ids read the edge's from/to columns but
  // nothing on a node.
  const std::vector<std::pair<std::string, V>> cases = {
      {"n.name + n.name", {"__gql_n_name=n"}},
      {"r.since", {"__gql_r_since=r"}},
      {"id(n)", {"__gql_n_id=n"}},
      {"ID(r)", {"__gql_r_id=r"}},
      {"elementKey(r)", {}},
      {"elementKey(n)", {"__gql_n_key=n"}},
      {"validFrom(r)", {"__gql_r_valid_from=r"}},
      {"validTo(n)", {}},
      {"labels(r)", {"__gql_r_labels=r"}},
      {"type(n)", {"__gql_n_label=n"}},
      {"createdAt(n) + updatedAt(r) + weight(m)", {"__gql_m_weight=m", "__gql_n_created_at=n", "__gql_r_updated_at=r"}},
      {"id(startNode(r))", {"__gql_r_from=r"}},
      {"id(endNode(r))", {"__gql_r_to=r"}},
      {"id(startNode(n))", {}},
      {"p.x", {}},
      {"s.x", {}},
      {"id(p)", {}},
      {"$param", {}},
      {"1 + 2", {}},
      {"n", {}},
      {"size(labels(n))", {"__gql_n_labels=n"}},
      {"coalesce(n.a, m.b)", {"__gql_m_b=m", "__gql_n_a=n"}},
      // Key order: kind, then alias, then property key; not the order the walk met them.
      {"CASE n.b WHEN m.a THEN [n.a] ELSE {k: r.z} END", {"__gql_m_a=m", "__gql_n_a=n", "__gql_n_b=n", "__gql_r_z=r"}},
      {"NOT (n.x IS NULL) AND -m.y > 0", {"__gql_m_y=m", "__gql_n_x=n"}},
      {"x.y", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(columns_of(text), want);
  }
  // The request binds an alias under its own name; the column keeps the name as written.
  EXPECT_EQ(columns_of("n.a + id(r)", {{"n", "bound_n"}}), (V{"__gql_n_a=bound_n", "__gql_r_id=r"}));

  // A second walk into the same record keeps what is there and adds the rest.
  GqlRowColumnRecord record;
  // The first walk adds n.a with the bound name "first".
  ASSERT_TRUE(gql_collect_expr_columns(expr("n.a"), kScope, {{"n", "first"}}, record));
  ASSERT_TRUE(gql_collect_expr_columns(expr("n.a + n.b"), kScope, {{"n", "second"}}, record));
  // n.a was already in the record, so only n.b is new and the record holds two columns.
  ASSERT_EQ(record.size(), 2U);
  // Whichever walk adds a column first fixes its source alias.
  EXPECT_EQ(record.at(GqlRowColumnKey::node_property("n", "a")).source_alias, "first");
  EXPECT_EQ(record.at(GqlRowColumnKey::node_property("n", "b")).source_alias, "second");
}

// Any reference to an in-scope node, edge or path alias depends on the row, and so does an EXISTS
// subquery. count(*), parameters, literals and the unknown x do not. A row reference in a CASE
// ELSE branch is enough to count.
TEST(GqlReadConfig, DependsOnRow) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"n.name", true},
      {"n", true},
      {"p", true},
      {"CASE WHEN EXISTS { MATCH (x) RETURN x } THEN 1 END", true},
      {"$p + 1", false},
      {"count(*)", false},
      {"count(n)", true},
      {"size(labels(n))", true},
      {"[1, {k: m.a}]", true},
      {"{k: 1, j: [2]}", false},
      {"x.y", false},
      {"CASE 1 WHEN 2 THEN 3 ELSE r END", true},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(gql_expr_depends_on_row(expr(text), kScope), want);
  }
}

TEST(GqlReadConfig, RowlessContextListsReads) {
  // A null expression is accepted and reads nothing.
  auto none = gql_graph_row_eval_context(nullptr, kScope, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->reads.empty());
  const GqlExpr e = expr("r.b + n.a + n.a + id(n)");
  auto some = gql_graph_row_eval_context(&e, kScope, {});
  ASSERT_TRUE(some);
  // Each read appears once, in key order rather than text order: r.b is written first but comes
  // after n.a, and the id field comes after both properties.
  EXPECT_EQ(some->reads, (std::vector<GqlRowColumnKey>{GqlRowColumnKey::node_property("n", "a"),
                                                       GqlRowColumnKey::edge_property("r", "b"),
                                                       GqlRowColumnKey::node_field("n", GraphNodeField::Id)}));
  // A hand-built access with an empty key is refused rather than read as a column.
  GqlExpr empty(GqlPropertyAccessExpr{std::make_unique<GqlExpr>(GqlVariableExpr{"n"}, SourceSpan{}), GqlIdentifier{}},
                SourceSpan{});
  // The empty-key access cannot come from the parser, which is why it is built by hand above.
  auto refused = gql_graph_row_eval_context(&empty, kScope, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(refused.error().message(), "projection property key must not be empty");
}

// Lists, maps, labels(), and path node or edge lists are refused as ORDER BY keys (function names
// match in any case). A RETURN alias that stands for labels(n) is refused at the alias. Scalars
// built from them, such as size(labels(n)) and length(p), are accepted.
TEST(GqlReadConfig, OrderKeysRefusedByShape) {
  struct Case {
    std::string text;
    std::string at;  // the ORDER BY item refused; empty: accepted
  };
  const std::vector<Case> cases = {
      {"MATCH (n:P) RETURN n ORDER BY [n.a]", "[n.a]"},
      {"MATCH (n:P) RETURN n ORDER BY {k: 1}", "{k: 1}"},
      {"MATCH (n:P) RETURN n ORDER BY labels(n) DESC", "labels(n) DESC"},
      {"MATCH p = (n:P)-->(m) RETURN p ORDER BY NODES(p)", "NODES(p)"},
      {"MATCH p = (n:P)-->(m) RETURN p ORDER BY nodeIds(p)", "nodeIds(p)"},
      {"MATCH p = (n:P)-->(m) RETURN p ORDER BY EdgeIds(p)", "EdgeIds(p)"},
      {"MATCH p = (n:P)-->(m) RETURN p ORDER BY relationships(p)", "relationships(p)"},
      {"MATCH (n:P) RETURN n, labels(n) AS l ORDER BY n.a, l", "l"},
      {"MATCH (n:P) RETURN n ORDER BY size(labels(n))", ""},
      {"MATCH p = (n:P)-->(m) RETURN p ORDER BY length(p)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = lower(c.text);
    ASSERT_TRUE(read) << read.error().debug_repr();
    auto keys = gql_lower_order_keys(*read);
    if (c.at.empty()) {
      EXPECT_TRUE(keys) << keys.error().debug_repr();
      continue;
    }
    ASSERT_FALSE(keys);
    // The span search starts 9 characters past "ORDER BY", which is just after "ORDER BY ", so
    // text that also appears earlier in the query is not matched first.
    expect_semantic(keys.error(), GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderAtomMessage),
                    span_of(c.text, c.at, c.text.find("ORDER BY") + 9));
  }
}

// Constant keys are evaluated once, before any row. Strings, floats, null and integers pass, while
// map and list values are refused. A key that reads the row is skipped, an infinity from overflow
// is refused, and an evaluation error such as 1 / 0 is reported at the key with the order-atom
// message.
TEST(GqlReadConfig, ConstantOrderKeysAreEvaluatedOnce) {
  GqlParamMap params;
  // A map parameter with one entry, k = 1, so that $map evaluates to a map.
  params.emplace("map", GqlParamValue{GqlParamMapEntries{GqlParamEntry{"k", GqlParamValue{std::uint64_t{1}}}}});
  params.emplace("str", GqlParamValue{std::string("x")});
  params.emplace("half", GqlParamValue{0.5});
  params.emplace("list", GqlParamValue{GqlParamList{GqlParamValue{std::uint64_t{1}}}});
  struct Case {
    std::string order_by;
    std::string at;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"1", ""},
      {"$str", ""},
      {"$half", ""},
      {"null", ""},
      {"n", ""},  // reads the row: left to the page
      {"n.age DESC", ""},
      {"n.age, [1, 2]", "[1, 2]"},
      {"$map", "$map"},
      {"$list", "$list"},
      {"1e308 * 10.0 DESC", "1e308 * 10.0 DESC"},  // overflows to an infinity
      {"1 / 0", "1 / 0"},                          // the evaluator's own failure is reported as the key's
  };
  for (const Case& c : cases) {
    const std::string text = "MATCH (n:P) RETURN n ORDER BY " + c.order_by;
    SCOPED_TRACE(text);
    auto read = lower(text, params);
    ASSERT_TRUE(read) << read.error().debug_repr();
    // The keys checked are the lowered read's own ORDER BY items, with the same parameters that
    // lowering saw.
    auto checked = gql_check_order_by_keys(read->order_by, *read, params);
    if (c.at.empty()) {
      EXPECT_TRUE(checked) << checked.error().debug_repr();
      continue;
    }
    ASSERT_FALSE(checked);
    expect_semantic(checked.error(), GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderAtomMessage),
                    span_of(text, c.at, text.find("ORDER BY") + 9));
  }
  auto read = lower("MATCH (n:P) RETURN n");
  ASSERT_TRUE(read);
  // An empty key list passes with no evaluation.
  EXPECT_TRUE(gql_check_order_by_keys({}, *read, params));
}

TEST(GqlReadConfig, SkipAndLimit) {
  GqlParamMap params;
  params.emplace("five", GqlParamValue{std::uint64_t{5}});
  params.emplace("big", GqlParamValue{std::uint64_t{7}});
  // An absent limit is read back as kNoLimit through value_or, so "no limit" and a real number
  // share one column.
  constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  struct Case {
    std::string tail;
    std::uint64_t skip = 0;
    std::uint64_t limit = kNoLimit;
    std::string message;  // empty: success
    std::string at;
  };
  // SKIP and OFFSET behave alike. The default cap accepts 100000 and refuses 100001. Only
  // non-negative integers pass, so 1.0, -1, 2.5 and a string fail. SKIP 1 + 2 evaluates to 3.
  // Row-dependent values fail, and a bare node alias fails an earlier check with its own message.
  const std::vector<Case> cases = {
      {"", 0, kNoLimit},
      {"SKIP 0 LIMIT 0", 0, 0},
      {"SKIP $five LIMIT $big", 5, 7},
      {"SKIP 1 + 2 LIMIT size([1, 2])", 3, 2},
      {"SKIP 100000", 100000},
      {"OFFSET 4", 4},
      {"SKIP 100001", 0, kNoLimit, "SKIP/OFFSET value 100001 exceeds max_skip=100000", "100001"},
      {"SKIP -1", 0, kNoLimit, "SKIP must evaluate to a non-negative integer", "-1"},
      {"OFFSET 1.0", 0, kNoLimit, "SKIP must evaluate to a non-negative integer", "1.0"},
      {"LIMIT 2.5", 0, kNoLimit, "LIMIT must evaluate to a non-negative integer", "2.5"},
      {"LIMIT 'a'", 0, kNoLimit, "LIMIT must evaluate to a non-negative integer", "'a'"},
      {"SKIP n.x", 0, kNoLimit, "SKIP must be a row-independent non-negative integer", "n.x"},
      {"LIMIT id(n)", 0, kNoLimit, "LIMIT must be a row-independent non-negative integer", "id(n)"},
      {"SKIP size(labels(n))", 0, kNoLimit, "SKIP must be a row-independent non-negative integer", "size(labels(n))"},
      {"SKIP n", 0, kNoLimit, "bound node and edge aliases are valid return values only when projected as elements",
       "n"},
  };
  for (const Case& c : cases) {
    // The tail is appended after the RETURN items, so the span search below starts at the tail and
    // skips the earlier "n" and "n.x".
    const std::string text = "MATCH (n:P) RETURN n, n.x AS k, 5 AS five " + c.tail;
    SCOPED_TRACE(text);
    auto read = lower(text, params);
    ASSERT_TRUE(read) << read.error().debug_repr();
    auto window = gql_apply_skip_limit(*read, params, GqlExecutionOptions{});
    if (c.message.empty()) {
      ASSERT_TRUE(window) << window.error().debug_repr();
      EXPECT_EQ(window->skip, c.skip);
      EXPECT_EQ(window->limit.value_or(kNoLimit), c.limit);
      continue;
    }
    ASSERT_FALSE(window);
    // Offset where the tail begins, used as the search start for the reported span.
    const std::size_t tail = text.size() - c.tail.size();
    expect_semantic(window.error(), GqlSemanticCode::InvalidReturnExpression, c.message, span_of(text, c.at, tail));
  }

  // RETURN aliases are substituted first: k reads the row (reported over n.x in the RETURN item), five does
  // not.
  const std::string k = "MATCH (n:P) RETURN n.x AS k SKIP k";
  // Here SKIP k stands for n.x, and the refusal points at n.x inside the RETURN item, not at the k
  // after SKIP.
  auto read = lower(k);
  ASSERT_TRUE(read);
  auto refused = gql_apply_skip_limit(*read, {}, GqlExecutionOptions{});
  ASSERT_FALSE(refused);
  expect_semantic(refused.error(), GqlSemanticCode::InvalidReturnExpression,
                  "SKIP must be a row-independent non-negative integer", span_of(k, "n.x"));
  auto five = lower("MATCH (n:P) RETURN 5 AS k LIMIT k");
  ASSERT_TRUE(five);
  auto limit = gql_apply_skip_limit(*five, {}, GqlExecutionOptions{});
  ASSERT_TRUE(limit) << limit.error().debug_repr();
  // 5 AS k holds no row reference, so LIMIT k takes the value 5.
  EXPECT_EQ(limit->limit, 5U);

  // max_skip comes from the options, so a cap of 3 refuses SKIP 4 with the cap shown in the
  // message.
  GqlExecutionOptions tight;
  tight.max_skip = 3;
  auto skip4 = lower("MATCH (n:P) RETURN n SKIP 4");
  ASSERT_TRUE(skip4);
  auto over = gql_apply_skip_limit(*skip4, {}, tight);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "SKIP/OFFSET value 4 exceeds max_skip=3");
}

TEST(GqlReadConfig, ConfigureFixesThePageWindow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    GqlSkipLimit window;
    std::uint64_t max_rows;
    std::uint64_t max_bindings;
    std::uint64_t materialization_cap;  // the option before configuration
    std::uint64_t page_limit;
    std::uint64_t materialization;
  };
  // The rows fit this rule. page_limit is the smallest of LIMIT, max_rows and max_bindings, but at
  // least 1 (max_rows 0 still gives 1). materialization is skip plus page_limit, plus one
  // look-ahead row when more rows may follow, saturating at kMax and never below the option. For
  // example, skip 10 with no limit and page 20 gives 10+20+1=31, while LIMIT 4 gives 10+4=14.
  const std::vector<Case> cases = {
      {{0, 5}, 3, 100, 1, 3, 4},        // LIMIT above max_rows: a look-ahead row is still needed
      {{0, 5}, 10000, 65536, 1, 5, 5},  // LIMIT ends the run on this page
      {{0, std::nullopt}, 0, 100, 1, 1, 2},
      {{0, 0}, 10, 100, 1, 1, 1},  // LIMIT 0 still pages one row
      {{0, std::nullopt}, 50, 7, 1, 7, 8},
      {{10, std::nullopt}, 20, 100, 1, 20, 31},
      {{10, 4}, 20, 100, 1, 4, 14},
      {{10, std::nullopt}, 20, 100, 1000, 20, 1000},  // never lowered
      {{kMax - 1, std::nullopt}, 20, 100, 1, 20, kMax},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    GqlExecutionOptions options;
    options.max_order_materialization = c.materialization_cap;
    options.max_intermediate_bindings = c.max_bindings;
    auto read = lower("MATCH (n:P) RETURN n.age AS a ORDER BY a DESC, n.name", {}, options);
    ASSERT_TRUE(read);
    auto keys = gql_lower_order_keys(*read);
    ASSERT_TRUE(keys);
    // Configuration writes into the lowered read itself: its graph-row page, its options, its
    // order and limit_value.
    ASSERT_TRUE(gql_configure_graph_row_target(*read, *keys, c.window, c.max_rows, c.max_bindings));
    const GraphRowQuery& q = row_query(*read);
    EXPECT_EQ(q.page.limit, c.page_limit);
    EXPECT_EQ(q.page.skip, c.window.skip);
    // The page-limit ceiling may sit above the page limit but never below it.
    EXPECT_GE(q.options.max_page_limit, c.page_limit);
    EXPECT_EQ(q.options.max_order_materialization, c.materialization);
    // The GQL LIMIT is kept on the read, apart from the page limit, because the page limit can be
    // smaller.
    EXPECT_EQ(read->limit_value, c.window.limit);
    ASSERT_EQ(q.order_by.size(), 2U);
    // The directions come from "a DESC, n.name", with the second key defaulting to ascending.
    EXPECT_EQ(q.order_by[0].direction, GraphOrderDirection::Desc);
    EXPECT_EQ(q.order_by[1].direction, GraphOrderDirection::Asc);
  }

  // A key that does not lower leaves the read as it was.
  auto read = lower("MATCH p = (n:P)-->(m) RETURN p");
  ASSERT_TRUE(read);
  std::vector<GqlOrderItem> bad;
  bad.push_back(GqlOrderItem{expr("n.a"), SourceSpan{}, false});
  bad.push_back(GqlOrderItem{expr("p.x"), SourceSpan{}, false});
  // A window of skip 3 and limit 2 would have set both page.skip and limit_value. Both stay unset
  // after the refusal.
  auto refused = gql_configure_graph_row_target(*read, bad, GqlSkipLimit{3, 2}, 10, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::InvalidPropertyAccess);
  EXPECT_TRUE(row_query(*read).order_by.empty());
  EXPECT_EQ(row_query(*read).page.skip, 0U);
  EXPECT_FALSE(read->limit_value);
}

}  // namespace
}  // namespace velvaroot
