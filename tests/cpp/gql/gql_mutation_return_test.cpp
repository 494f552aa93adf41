// The RETURN tail of mutation statements: the static rules of items, ORDER BY keys, SKIP and LIMIT; the
// keys that order and deduplicate rows before the commit; the records a RETURN reads; and the whole road
// from input rows over a real store through a committed write transaction to the projected rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/read/read_view.hpp"
#include "engine/txn/write_txn.hpp"
#include "engine/write_testing.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/exec/mutation_return.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using testing::as_database;
using testing::edge_input;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_input;
using testing::open_or_die;
using testing::value_or_die;

// Shared by every order-key refusal. It is raised when a key is checked in the plan, when a row's
// key value is turned into an order atom, and for updatedAt() of an element the statement changes.
constexpr const char* kOrderError =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";
// Raised when an id or timestamp of a created or merged alias appears anywhere but as a whole
// RETURN item; 'toString(id(g))' shows merged aliases count too.
constexpr const char* kCreatedMetadata =
    "commit-assigned created alias metadata cannot be used inside rich mutation RETURN expressions";

// Runtime failures such as row caps and missing records are plain InvalidOperation errors. Only
// kind and exact message are checked, not a span.
void ExpectInvalid(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidOperation) << error.debug_repr();
  EXPECT_EQ(error.message(), message) << error.debug_repr();
}

// Most RETURN refusals share the InvalidReturnExpression code; nth picks which occurrence of the
// needle the expected span covers.
Failure Invalid(std::string message, std::string needle, int nth = 0) {
  return Semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), std::move(needle), nth);
}

// An unknown alias in a mutation RETURN is reported as an unsupported feature, not with the
// UnknownVariable code that ORDER BY and the read part use.
Failure UnknownAlias(std::string needle, int nth = 0) {
  return Unsup("GQL mutation RETURN", "GQL mutation RETURN references an unknown alias", std::move(needle), nth);
}

// Builds a bare alias entry. Without an explicit origin it counts as bound by the read part, and
// such aliases may use id() inside larger expressions.
GqlMutationAlias Alias(std::string name, GqlAliasKind kind, GqlAliasOrigin origin = GqlAliasOrigin::ReadPrefix) {
  GqlMutationAlias alias;
  alias.name = name;
  alias.kind = kind;
  alias.origin = origin;
  return alias;
}

// Read-prefix aliases n, m (nodes), r (edge), p (path), s (scalar); created c (node) and e (edge); g, a
// merged node.
GqlMutationPlan HandPlan() {
  // Only the alias table is filled: there are no operations, no read prefix and no RETURN plan, so
  // the checks below see aliases and nothing else.
  GqlMutationPlan plan;
  for (auto alias : {Alias("n", GqlAliasKind::Node), Alias("m", GqlAliasKind::Node), Alias("r", GqlAliasKind::Edge),
                     Alias("p", GqlAliasKind::Path), Alias("s", GqlAliasKind::Scalar),
                     Alias("c", GqlAliasKind::Node, GqlAliasOrigin::Created),
                     Alias("e", GqlAliasKind::Edge, GqlAliasOrigin::Created),
                     Alias("g", GqlAliasKind::Node, GqlAliasOrigin::Merged)}) {
    // Keyed by name; every name here is distinct, so each emplace inserts.
    plan.aliases.emplace(alias.name, alias);
  }
  return plan;
}

// A parse failure is recorded as a test failure and an empty expression is returned, so one bad
// case does not stop the rest.
GqlExpr Parsed(std::string_view text) {
  auto expr = ParseExpr(text);
  EXPECT_TRUE(expr.has_value()) << text << ": " << expr.error().debug_repr();
  return expr ? std::move(*expr) : GqlExpr();
}

// An empty want means the check must pass; otherwise it must fail with exactly that failure. The
// ASSERT inside ends only this helper call, not the test.
void ExpectStatus(const Status& got, const std::optional<Failure>& want, std::string_view text) {
  SCOPED_TRACE(std::string(text));
  if (!want) {
    EXPECT_TRUE(got.has_value()) << got.error().debug_repr();
    return;
  }
  ASSERT_FALSE(got.has_value());
  ExpectFailure(got.error(), *want, text);
}

// ---- Static rules on single expressions ----

TEST(GqlMutationReturnRules, ItemRule) {
  // Each item is checked on its own against the hand-made aliases. Accepted forms include map
  // literals with property access, CASE over paths and edges, id() through startNode(), and the
  // valid-time, weight and length functions on the kinds that carry them. Unknown aliases are
  // found at any depth: in maps, lists, CASE branches and nested calls.
  const GqlMutationPlan plan = HandPlan();
  // Alias-kind refusals name the function in lower case ('elementkey'), while arity refusals keep
  // the spelling as written ('LABELS'). The span of the 'upper' arity error covers only the
  // function name.
  const std::vector<std::pair<std::string, std::optional<Failure>>> cases = {
      {"n", std::nullopt},
      {"n.age + size(m.tags)", std::nullopt},
      {"{a: 1}.a", std::nullopt},
      {"CASE s WHEN 1 THEN n.a ELSE [p, r] END", std::nullopt},
      {"id(startNode(r))", std::nullopt},
      {"validFrom(r) + weight(n) + length(p)", std::nullopt},
      {"zz", UnknownAlias("zz")},
      {"zz.age", UnknownAlias("zz")},
      {"{a: zz}.a", UnknownAlias("zz")},
      {"[1, {k: zz}]", UnknownAlias("zz")},
      {"CASE WHEN n.a THEN zz END", UnknownAlias("zz")},
      {"type(zz)", UnknownAlias("zz")},
      {"id(startNode(zz))", UnknownAlias("zz")},
      {"(n.a).b", Semantic(GqlSemanticCode::InvalidPropertyAccess,
                           "GQL mutation RETURN property access supports only bound aliases", "(n.a).b")},
      {"labels(r)", Invalid("function 'labels' received an unsupported alias kind", "labels(r)")},
      {"elementKey(r)", Invalid("function 'elementkey' received an unsupported alias kind", "elementKey(r)")},
      {"validTo(n)", Invalid("function 'validto' received an unsupported alias kind", "validTo(n)")},
      {"nodes(n)", Invalid("function 'nodes' received an unsupported alias kind", "nodes(n)")},
      {"weight(s)", Invalid("function 'weight' received an unsupported alias kind", "weight(s)")},
      {"LABELS(n, m)", Invalid("function 'LABELS' expects exactly one argument", "LABELS(n, m)")},
      {"type(n.x)", Invalid("function 'type' expects a bound alias argument", "n.x")},
      {"id(endNode(n))", Invalid("startNode()/endNode() inside id() expects an edge alias", "n", 1)},
      {"upper(n.a, m.b)", Invalid("function 'upper' expects exactly one argument", "upper")},
      {"size(zz)", UnknownAlias("zz")},
      {"n.a + count(m)", Invalid("aggregate functions are not supported in mutation RETURN", "count(m)")},
      {"EXISTS { MATCH (x) RETURN x }",
       Invalid("GQL mutation RETURN does not support subquery expressions", "EXISTS { MATCH (x) RETURN x }")},
  };
  for (const auto& [text, want] : cases) {
    const GqlExpr expr = Parsed(text);
    ExpectStatus(gql_check_mutation_return_expr(plan, expr), want, text);
  }
}

TEST(GqlMutationReturnRules, CreatedMetadataAndOrderKeys) {
  const GqlMutationPlan plan = HandPlan();
  // At the top of an item a created alias's id or timestamps are filled in after the commit; anywhere
  // inside a larger expression they would be computed from a value that does not exist yet.
  const std::vector<std::pair<std::string, std::optional<Failure>>> created = {
      {"id(c)", std::nullopt},
      {"createdAt(e)", std::nullopt},
      {"id(startNode(e))", std::nullopt},
      {"id(n) + 1", std::nullopt},
      {"weight(c) + 1", std::nullopt},
      {"id(c) + 1", Invalid(kCreatedMetadata, "id(c)")},
      {"[updatedAt(c)]", Invalid(kCreatedMetadata, "updatedAt(c)")},
      {"ID(ENDNODE(e)) * 2", Invalid(kCreatedMetadata, "ID(ENDNODE(e))")},
      {"toString(id(g))", Invalid(kCreatedMetadata, "id(g)")},
  };
  for (const auto& [text, want] : created) {
    const GqlExpr expr = Parsed(text);
    // The third argument says whether the expression is a whole item. With true, a metadata call
    // may stand at the root, so 'id(c)' passes and 'id(c) + 1' does not. With false even a bare
    // 'id(c)' is refused, as the next check shows.
    ExpectStatus(gql_check_created_metadata_use(plan, expr, true), want, text);
  }
  EXPECT_FALSE(gql_check_created_metadata_use(plan, Parsed("id(c)"), false).has_value());
  // A metadata call is id() or a timestamp function on a created or merged alias, reached directly
  // or through startNode/endNode of a created edge. id() through a read-part edge and weight() of
  // a created node are not metadata calls.
  EXPECT_TRUE(gql_is_created_metadata_call(plan.aliases, Parsed("id(startNode(e))")));
  EXPECT_FALSE(gql_is_created_metadata_call(plan.aliases, Parsed("id(startNode(r))")));
  EXPECT_FALSE(gql_is_created_metadata_call(plan.aliases, Parsed("weight(c)")));

  // Order keys: the order error points at the whole ORDER BY item, except for an aggregate.
  const std::vector<std::pair<std::string, std::optional<Failure>>> keys = {
      {"n.age", std::nullopt},
      {"p", std::nullopt},
      {"s", std::nullopt},
      {"-n.age", std::nullopt},
      {"id(startNode(r))", std::nullopt},
      {"size(n.tags)", std::nullopt},
      {"n", Invalid(kOrderError, "n")},
      {"CASE WHEN n.a THEN r END", Invalid(kOrderError, "CASE WHEN n.a THEN r END")},
      {"labels(n)", Invalid(kOrderError, "labels(n)")},
      {"relationships(p)", Invalid(kOrderError, "relationships(p)")},
      {"[n.a]", Invalid(kOrderError, "[n.a]")},
      {"{a: 1}", Invalid(kOrderError, "{a: 1}")},
      {"1 + sum(n.a)", Invalid(kOrderError, "sum(n.a)")},
      {"size(zz)", UnknownAlias("zz")},
  };
  // Keys must reduce to orderable atoms. Property values, paths, scalars, negations, id() and
  // size() pass; a node, a CASE that may yield an edge, labels(), relationships(), and list and
  // map literals fail. The whole expression's span is passed, which is why each order error points
  // at the full key. An aggregate instead points at the aggregate call, and an unknown alias at
  // itself.
  for (const auto& [text, want] : keys) {
    const GqlExpr expr = Parsed(text);
    ExpectStatus(gql_check_mutation_order_key(plan, expr, expr.span), want, text);
  }
}

// Return-alias substitution replaces a name that refers to a RETURN item with that item's
// expression. A bound alias wins over an item of the same name, so 'n' stays the node even though
// an item is called n. A name no item uses ('zz') and parameters pass through untouched, and a
// name that two items use is refused as ambiguous.
TEST(GqlMutationReturnRules, AliasSubstitutionAndRowDependence) {
  GqlMutationPlan plan = HandPlan();
  GqlMutationReturnItems items;
  // Each item's column and alias share one name, and the item carries no span.
  auto item = [&](std::string column, std::string_view expr) {
    items.items.push_back(GqlMutationReturnItem{column, GqlIdentifier{column, {}}, Parsed(expr), {}});
  };
  item("a", "n.age");
  item("k", "3");
  item("n", "m.x");  // shadowed by the bound alias n
  item("d", "1");
  item("d", "2");
  plan.return_plan = std::move(items);
  // Built once from the plan's RETURN items. The aliases are passed again at each substitution so
  // bound names can shadow items.
  const GqlMutationReturnAliasMap returns = gql_mutation_return_alias_map(plan);

  struct Case {
    std::string text;
    std::string rendered;  // the expected result as text; empty when it fails
    bool reads_row = false;
    std::optional<Failure> failure;
  };
  const std::vector<Case> cases = {
      {"a + 1", "n.age + 1", true, std::nullopt},
      {"k * 2", "3 * 2", false, std::nullopt},
      {"n", "n", true, std::nullopt},
      {"[a, {x: k}]", "[n.age, {x: 3}]", true, std::nullopt},
      {"$p + zz", "$p + zz", false, std::nullopt},
      {"d", "", false, Invalid("return alias 'd' is ambiguous because multiple RETURN items use it", "d")},
      {"count(a)", "", false, Invalid("aggregate functions are not supported in mutation RETURN", "count(a)")},
      {"1 + EXISTS { MATCH (x) RETURN x }", "", false,
       Invalid("GQL mutation RETURN does not support subquery expressions", "EXISTS { MATCH (x) RETURN x }")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const GqlExpr expr = Parsed(c.text);
    auto got = gql_mutation_substitute_return_aliases(expr, returns, plan.aliases);
    if (c.failure) {
      ASSERT_FALSE(got.has_value());
      ExpectFailure(got.error(), *c.failure, c.text);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    // The same tree as the expected text, spans aside (a substituted item keeps its own spans).
    EXPECT_TRUE(gql_eq(Stripped(gql_clone(*got)), Stripped(Parsed(c.rendered)))) << gql_render_expr(*got);
    // reads_row tells whether the substituted expression still depends on a row. 'k * 2' becomes
    // '3 * 2' and reads nothing, while 'a + 1' becomes 'n.age + 1' and reads n. '$p + zz' reads no
    // bound alias, so it counts as row-independent.
    EXPECT_EQ(gql_expr_reads_mutation_scope(*got, plan.aliases), c.reads_row);
  }
}

// ---- The prepared tail of lowered statements ----

struct Prepared {
  GqlMutationPlan plan;
  // Starts as a failure, so a case whose lowering fails leaves the spec failed rather than looking
  // prepared.
  Result<GqlMutationReturnSpec> spec = fail(EngineError::invalid_operation("not prepared"));
};

// Runs both lowering passes and then builds the RETURN spec, each with the same parameters and
// options. A failure in either pass is reported as a test failure and returns the default
// Prepared.
Prepared Prepare(std::string_view text, const GqlParamMap& params = {}, const GqlExecutionOptions& options = {}) {
  Prepared out;
  auto lowered = Lower(text, params);
  EXPECT_TRUE(lowered.has_value()) << text << ": " << lowered.error().debug_repr();
  if (!lowered) return out;
  auto plan = gql_lower_mutation_rows(std::move(*lowered), params, options);
  EXPECT_TRUE(plan.has_value()) << text << ": " << plan.error().debug_repr();
  if (!plan) return out;
  out.plan = std::move(*plan);
  out.spec = gql_mutation_return_spec(out.plan, params, options);
  return out;
}

// Renders the order keys after return-alias substitution, comma separated, with ' DESC' on
// descending keys.
std::string KeysText(const GqlMutationReturnSpec& spec) {
  std::string out;
  for (const auto& key : spec.order_keys) {
    out += (out.empty() ? "" : ", ") + gql_render_expr(key.expr) + (key.descending ? " DESC" : "");
  }
  return out;
}

// The spec resolves ORDER BY through return aliases and evaluates SKIP and LIMIT once, before any
// row exists. In 'RETURN a.x AS a ORDER BY a' the bound node a wins over the item a, so the key is
// the node itself, which cannot be ordered. That error falls on occurrence 4 of 'a', the one after
// ORDER BY. 'LIMIT k' works because k is the constant 3; 'LIMIT v' is refused because v reads a
// row.
TEST(GqlMutationReturnPrepare, StatementsToSpecs) {
  struct Case {
    std::string text;
    GqlParamMap params;
    std::string keys;  // rendered order keys
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> limit;
    std::optional<Failure> failure;
  };
  // Parameter maps: an unsigned 2 for LIMIT, and a negative value and a text value for SKIP.
  GqlParamMap two;
  two.emplace("n", GqlParamValue{std::uint64_t{2}});
  GqlParamMap minus;
  minus.emplace("s", GqlParamValue{std::int64_t{-1}});
  GqlParamMap text_param;
  text_param.emplace("s", GqlParamValue{std::string("3")});
  // SKIP and LIMIT accept only non-negative integers, so -1, the text '3', null and 1.5 are
  // refused on the expression's span. SKIP 100000 is the largest the default options allow, and
  // 100001 fails. ORDER BY id(c) on a created node is an order error, but id(c) + 1 in an item or
  // key fails with the created-metadata error first.
  const std::vector<Case> cases = {
      {"MATCH (n:P) SET n.x = 1 RETURN n.age AS a ORDER BY a DESC", {}, "n.age DESC", 0, std::nullopt, std::nullopt},
      {"MATCH (n:P) SET n.x = 1 RETURN n, 3 AS k SKIP 1 LIMIT k", {}, "", 1, 3, std::nullopt},
      {"MATCH (n:P) SET n.x = 1 RETURN n LIMIT $n", two, "", 0, 2, std::nullopt},
      {"MATCH (n:P) SET n.x = 1 RETURN n LIMIT 0", {}, "", 0, 0, std::nullopt},
      {"MATCH (n:P) SET n.x = 1 RETURN n SKIP 100000", {}, "", 100000, std::nullopt, std::nullopt},
      {"MATCH (a:P) SET a.x = 1 RETURN a.x AS a ORDER BY a", {}, "", 0, std::nullopt, Invalid(kOrderError, "a", 4)},
      {"MATCH (n:P) SET n.x = 1 RETURN n.x AS v LIMIT v",
       {},
       "",
       0,
       std::nullopt,
       Invalid("LIMIT must be a row-independent non-negative integer", "v", 1)},
      {"MATCH (n:P) SET n.x = 1 RETURN n SKIP $s", minus, "", 0, std::nullopt,
       Invalid("SKIP must evaluate to a non-negative integer", "$s")},
      {"MATCH (n:P) SET n.x = 1 RETURN n SKIP $s", text_param, "", 0, std::nullopt,
       Invalid("SKIP must evaluate to a non-negative integer", "$s")},
      {"MATCH (n:P) SET n.x = 1 RETURN n LIMIT null",
       {},
       "",
       0,
       std::nullopt,
       Invalid("LIMIT must evaluate to a non-negative integer", "null")},
      {"MATCH (n:P) SET n.x = 1 RETURN n LIMIT 1.5",
       {},
       "",
       0,
       std::nullopt,
       Invalid("LIMIT must evaluate to a non-negative integer", "1.5")},
      {"MATCH (n:P) SET n.x = 1 RETURN n SKIP 100001",
       {},
       "",
       0,
       std::nullopt,
       Invalid("SKIP/OFFSET value 100001 exceeds max_skip=100000", "100001")},
      {"CREATE (c:L {elementKey: 'k'}) RETURN c, id(c)", {}, "", 0, std::nullopt, std::nullopt},
      {"CREATE (c:L {elementKey: 'k'}) RETURN c ORDER BY id(c)",
       {},
       "",
       0,
       std::nullopt,
       Invalid(kOrderError, "id(c)")},
      {"CREATE (c:L {elementKey: 'k'}) RETURN id(c) + 1", {}, "", 0, std::nullopt, Invalid(kCreatedMetadata, "id(c)")},
      {"CREATE (c:L {elementKey: 'k'}) RETURN c ORDER BY id(c) + 1",
       {},
       "",
       0,
       std::nullopt,
       Invalid(kCreatedMetadata, "id(c)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Prepared prepared = Prepare(c.text, c.params);
    if (c.failure) {
      ASSERT_FALSE(prepared.spec.has_value());
      ExpectFailure(prepared.spec.error(), *c.failure, c.text);
      continue;
    }
    ASSERT_TRUE(prepared.spec.has_value()) << prepared.spec.error().debug_repr();
    // present records that the statement has a RETURN at all.
    EXPECT_TRUE(prepared.spec->present);
    EXPECT_EQ(KeysText(*prepared.spec), c.keys);
    EXPECT_EQ(prepared.spec->skip, c.skip);
    EXPECT_EQ(prepared.spec->limit, c.limit);
  }
}

TEST(GqlMutationReturnPrepare, ItemsStarAndNoReturn) {
  // RETURN * expands to one item per bound alias in binding order n, r, m. Each item is named
  // after its alias and spans the place where that alias was bound.
  Prepared star = Prepare("MATCH (n:P)-[r:T]->(m:P) SET n.x = 1 RETURN *");
  ASSERT_TRUE(star.spec.has_value()) << star.spec.error().debug_repr();
  std::vector<std::string> names;
  for (const auto& item : star.spec->items) {
    names.push_back(gql_render_expr(item.expr));
    ASSERT_TRUE(item.alias.has_value());
    EXPECT_EQ(item.alias->name, names.back());
    EXPECT_EQ(item.span, star.plan.aliases.at(names.back()).span);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"n", "r", "m"}));

  // Without RETURN the spec is still built, but it is marked absent and holds no items.
  Prepared none = Prepare("MATCH (n:P) SET n.x = 1");
  ASSERT_TRUE(none.spec.has_value());
  EXPECT_FALSE(none.spec->present);
  EXPECT_TRUE(none.spec->items.empty());
}

// ---- Order atoms and DISTINCT keys ----

TEST(GqlMutationReturnKeys, OrderAtomsFollowValuesAndDirections) {
  // Any fixed span works here; every refused value must carry it back.
  const SourceSpan span = OneLine(At{3, 4});
  // Refused values carry the ORDER BY item's span.
  for (const GqlValue& bad :
       {GqlValue(GqlValueList{GqlValue(std::int64_t{1})}), GqlValue(GqlValueMap{}), GqlValue(GqlNodeValue{}),
        GqlValue(GqlEdgeValue{}), GqlValue(std::numeric_limits<double>::infinity()), GqlValue(std::nan(""))}) {
    // Lists, maps, nodes, edges, infinity and NaN have no order atom.
    auto atom = gql_mutation_order_atom(bad, span);
    ASSERT_FALSE(atom.has_value());
    EXPECT_EQ(atom.error().message(), kOrderError);
    EXPECT_EQ(atom.error().span(), span);
  }
  // Turns values into one entry for a row, with one atom per key. A value that fails gets a
  // default atom after its failure is recorded.
  auto entry = [&](std::uint64_t row, std::vector<GqlValue> values) {
    GqlMutationOrderEntry out{row, {}};
    for (const auto& value : values) {
      auto atom = gql_mutation_order_atom(value, span);
      EXPECT_TRUE(atom.has_value()) << atom.error().debug_repr();
      out.atoms.push_back(atom ? std::move(*atom) : GraphSortAtom{});
    }
    return out;
  };
  // Sorts entries with one key per direction flag and returns their row numbers. The key
  // expressions are left empty; only the direction flags differ between keys. stable_sort keeps
  // input order among ties, which the expected orders depend on.
  auto sorted = [&](std::vector<GqlMutationOrderEntry> entries, std::vector<bool> descending) {
    std::vector<GqlMutationOrderKey> keys;
    for (const bool d : descending) keys.push_back(GqlMutationOrderKey{GqlExpr(), span, d});
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return gql_mutation_order_entry_compare(a, b, keys) < 0; });
    std::vector<std::uint64_t> rows;
    for (const auto& e : entries) rows.push_back(e.row);
    return rows;
  };
  // A default GqlValue is null.
  const GqlValue null;
  const std::vector<GqlMutationOrderEntry> mixed = {
      entry(0, {GqlValue(std::int64_t{2})}),
      entry(1, {null}),
      entry(2, {GqlValue(1.5)}),
      entry(3, {GqlValue(std::string("a"))}),
      entry(4, {GqlValue(std::uint64_t{2})}),
      entry(5, {GqlValue(true)}),
      entry(6, {GqlValue(std::vector<std::uint8_t>{0})}),
  };
  // Kinds order boolean, number, text, bytes; equal numbers of different kinds tie and keep input order;
  // nulls come last in both directions.
  EXPECT_EQ(sorted(mixed, {false}), (std::vector<std::uint64_t>{5, 2, 0, 4, 3, 6, 1}));
  // Descending reverses the kind order and the numbers, but the tied Int 2 and UInt 2 (rows 0 and
  // 4) still keep input order, and null stays last.
  EXPECT_EQ(sorted(mixed, {true}), (std::vector<std::uint64_t>{6, 3, 0, 4, 2, 5, 1}));

  // Exact numbers: an Int just above 2^53 sorts above the nearest Float, -0.0 equals 0.
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  // 2^53 + 1 has no exact double, so a comparison through doubles would tie it with
  // 9007199254740992.0. Here it sorts after that Float. -0.0 ties with Int 0, leaving rows 2 and 3
  // in input order.
  EXPECT_EQ(sorted({entry(0, {GqlValue(big)}), entry(1, {GqlValue(9007199254740992.0)}), entry(2, {GqlValue(-0.0)}),
                    entry(3, {GqlValue(std::int64_t{0})})},
                   {false}),
            (std::vector<std::uint64_t>{2, 3, 1, 0}));

  // Paths: fewer hops first, then node ids, then edge ids.
  auto path = [](std::vector<NodeId> nodes, std::vector<EdgeId> edges) {
    return GqlValue(GqlPathValue{std::move(nodes), std::move(edges), std::nullopt, std::nullopt});
  };
  // Row 2 has no hops and comes first. Rows 3 and 1 have one hop each and differ at their second
  // node id, 2 against 6. Row 0 has two hops and comes last.
  EXPECT_EQ(sorted({entry(0, {path({1, 2, 3}, {7, 8})}), entry(1, {path({5, 6}, {9})}), entry(2, {path({4}, {})}),
                    entry(3, {path({5, 2}, {9})})},
                   {false}),
            (std::vector<std::uint64_t>{2, 3, 1, 0}));

  // The second key decides among equal first keys, in its own direction.
  EXPECT_EQ(sorted({entry(0, {GqlValue(std::int64_t{1}), GqlValue(std::int64_t{1})}),
                    entry(1, {GqlValue(std::int64_t{1}), GqlValue(std::int64_t{5})}),
                    entry(2, {GqlValue(std::int64_t{0}), null})},
                   {false, true}),
            (std::vector<std::uint64_t>{2, 1, 0}));
}

// Serializes one DISTINCT key part into bytes, so two values share a key exactly when their bytes
// are equal.
std::vector<std::uint8_t> KeyBytes(const GqlDistinctKeyPart& part) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(gql_distinct_key_write(out, part).has_value());
  return out;
}

TEST(GqlMutationReturnKeys, DistinctValueKeys) {
  const SourceSpan span = OneLine(At{0, 5});
  auto bytes = [&](const GqlValue& value) {
    auto part = gql_mutation_value_distinct_key(value, span);
    EXPECT_TRUE(part.has_value()) << part.error().debug_repr();
    return part ? KeyBytes(*part) : std::vector<std::uint8_t>{};
  };
  // Numbers key by exact value; other kinds never meet.
  EXPECT_EQ(bytes(GqlValue(std::int64_t{1})), bytes(GqlValue(1.0)));
  // Signed and unsigned 1 share a key, as do Int 1 and Float 1.0 above; the text '1' and true do
  // not.
  EXPECT_EQ(bytes(GqlValue(std::int64_t{1})), bytes(GqlValue(std::uint64_t{1})));
  EXPECT_NE(bytes(GqlValue(std::int64_t{1})), bytes(GqlValue(std::string("1"))));
  EXPECT_NE(bytes(GqlValue(std::int64_t{1})), bytes(GqlValue(true)));
  // null and an empty list both hold no elements, yet their keys differ.
  EXPECT_NE(bytes(GqlValue()), bytes(GqlValue(GqlValueList{})));
  // A stored node, its id as a number, and an edge with the same id differ.
  GqlNodeValue node;
  node.id = 7;
  GqlEdgeValue edge;
  edge.id = 7;
  // A node keys by its kind as well as its id, so node 7, edge 7 and the number 7 are three
  // different keys.
  EXPECT_NE(bytes(GqlValue(node)), bytes(GqlValue(std::uint64_t{7})));
  EXPECT_NE(bytes(GqlValue(node)), bytes(GqlValue(edge)));
  // Lists keep their order; list and map nesting is part of the key.
  EXPECT_NE(bytes(GqlValue(GqlValueList{GqlValue(std::int64_t{1}), GqlValue(std::int64_t{2})})),
            bytes(GqlValue(GqlValueList{GqlValue(std::int64_t{2}), GqlValue(std::int64_t{1})})));
  // Two empty lists side by side and one list nesting a list of an empty list differ, so nesting
  // depth is part of the key, not only the elements.
  EXPECT_NE(bytes(GqlValue(GqlValueList{GqlValue(GqlValueList{}), GqlValue(GqlValueList{})})),
            bytes(GqlValue(GqlValueList{GqlValue(GqlValueList{GqlValue(GqlValueList{})})})));

  // A node or edge value with no stored id cannot be keyed before the commit, even inside a list.
  // The error is semantic and carries the given span.
  for (const auto& [value, message] :
       {std::pair{GqlValue(GqlNodeValue{}), "GQL mutation RETURN DISTINCT requires a precommit node identity"},
        std::pair{GqlValue(GqlValueList{GqlValue(GqlEdgeValue{})}),
                  "GQL mutation RETURN DISTINCT requires a precommit edge identity"}}) {
    auto part = gql_mutation_value_distinct_key(value, span);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error().kind(), ErrorKind::GqlSemantic);
    EXPECT_EQ(part.error().message(), message);
    EXPECT_EQ(part.error().span(), span);
  }
  // NaN has no DISTINCT key.
  EXPECT_FALSE(gql_mutation_value_distinct_key(GqlValue(std::nan("")), span).has_value());
}

// ---- Read and load sets ----

struct ReadCase {
  // One expression's expected ids. load_* are records fetched to evaluate it, created_nodes are
  // indexes into the statement's created list, and read_* are stored ids the result depends on.
  std::string expr;
  // Column evaluates the expression as a projected item and OrderKey as an ORDER BY key; a path
  // key needs fewer records than a path item.
  GqlReturnReadMode mode = GqlReturnReadMode::Column;
  std::set<NodeId> load_nodes;
  std::set<EdgeId> load_edges;
  std::set<std::uint64_t> created_nodes;
  std::set<NodeId> read_nodes;
  std::set<EdgeId> read_edges;
};

// Three input rows over the hand plan. The created edge e is bound in no row, so no case loads a
// created edge.
TEST(GqlMutationReturnReads, WhatEachExpressionReads) {
  const GqlMutationPlan plan = HandPlan();
  std::vector<GqlMutationInputRow> rows(3);
  // Row 0: n = 1, r = 10, p = (1)-[10]->(2), c created #0.
  rows[0].matched_nodes = {{"n", 1}, {"m", 5}, {"g", std::nullopt}};
  rows[0].matched_edges = {{"r", 10}};
  rows[0].paths.emplace("p", GqlMutationPathIds{{1, 2}, {10}});
  rows[0].created_node_aliases = {{"c", 0}};
  // Row 1: n null, p empty, c created #1, g merged onto the stored node 6.
  rows[1].matched_nodes = {{"n", std::nullopt}, {"m", 5}, {"g", 6}};
  rows[1].paths.emplace("p", GqlMutationPathIds{});
  rows[1].created_node_aliases = {{"c", 1}};
  // Row 2: n = 3, no path.
  rows[2].matched_nodes = {{"n", 3}, {"m", 4}};
  rows[2].paths.emplace("p", std::nullopt);
  rows[2].created_node_aliases = {{"c", 2}};

  const auto order = GqlReturnReadMode::OrderKey;
  // A bare 'n' skips row 1, whose n is null. Ids need no record, so 'id(n) + id(r)' loads nothing
  // while 'id(startNode(r))' needs edge 10. The created c yields its indexes 0 to 2 as an item but
  // nothing as 'c.name' in a key. g adds only node 6, being unbound in row 0. A path item loads
  // its nodes and edges, but as a key, or through length(), it needs none.
  const std::vector<ReadCase> cases = {
      {"n", GqlReturnReadMode::Column, {1, 3}, {}, {}, {1, 3}, {}},
      {"n.age + m.age", order, {1, 3, 4, 5}, {}, {}, {1, 3, 4, 5}, {}},
      {"c", GqlReturnReadMode::Column, {}, {}, {0, 1, 2}, {}, {}},
      {"c.name", order, {}, {}, {}, {}, {}},
      {"g", GqlReturnReadMode::Column, {6}, {}, {}, {6}, {}},
      {"id(n) + id(r)", GqlReturnReadMode::Column, {}, {}, {}, {}, {}},
      {"id(startNode(r))", GqlReturnReadMode::Column, {}, {10}, {}, {}, {10}},
      {"type(r)", order, {}, {10}, {}, {}, {10}},
      {"labels(n)", GqlReturnReadMode::Column, {1, 3}, {}, {}, {1, 3}, {}},
      {"p", GqlReturnReadMode::Column, {1, 2}, {10}, {}, {1, 2}, {10}},
      {"p", order, {}, {}, {}, {}, {}},
      {"nodes(p)", GqlReturnReadMode::Column, {1, 2}, {}, {}, {1, 2}, {}},
      {"nodes(p)", order, {}, {}, {}, {}, {}},
      {"endNode(p)", GqlReturnReadMode::Column, {2}, {}, {}, {2}, {}},
      {"relationships(p)", GqlReturnReadMode::Column, {}, {10}, {}, {}, {10}},
      {"length(p)", GqlReturnReadMode::Column, {}, {}, {}, {}, {}},
      {"CASE WHEN s > 1 THEN [m.x] ELSE {k: coalesce(n.y, 0)} END", order, {1, 3, 4, 5}, {}, {}, {1, 3, 4, 5}, {}},
      {"{k: 1}.k + $x", GqlReturnReadMode::Column, {}, {}, {}, {}, {}},
  };
  const std::vector<std::uint64_t> chosen = {0, 1, 2, 7};  // 7 is beyond the rows and passed over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    GqlMutationLoadSet load;
    GqlMutationReadSet read;
    gql_collect_mutation_expr_ids(plan, rows, Parsed(c.expr), chosen, c.mode, load, read);
    EXPECT_EQ(load.nodes, c.load_nodes);
    EXPECT_EQ(load.edges, c.load_edges);
    EXPECT_EQ(load.created_nodes, c.created_nodes);
    EXPECT_TRUE(load.created_edges.empty());
    EXPECT_EQ(read.nodes, c.read_nodes);
    EXPECT_EQ(read.edges, c.read_edges);
  }

  // Only the chosen rows count.
  GqlMutationLoadSet load;
  GqlMutationReadSet read;
  // Only row 2 is chosen, so only its n, node 3, is loaded.
  const std::vector<std::uint64_t> last = {2};
  gql_collect_mutation_expr_ids(plan, rows, Parsed("n"), last, GqlReturnReadMode::Column, load, read);
  EXPECT_EQ(load.nodes, (std::set<NodeId>{3}));

  // The operation loop's collectors: alias names, then one row's stored bindings.
  GqlNameSet node_aliases;
  GqlNameSet edge_aliases;
  // Only read-part node and edge aliases are gathered. Created c, path p, scalar s and unknown zz
  // add nothing, even inside labels() or length().
  gql_collect_alias_reads(Parsed("n.a + size(labels(c)) + weight(r) + length(p) + s + zz"), plan.aliases, node_aliases,
                          edge_aliases);
  EXPECT_EQ(node_aliases, (GqlNameSet{"n"}));
  EXPECT_EQ(edge_aliases, (GqlNameSet{"r"}));
  GqlMutationReadSet row_read;
  // Row reads record stored ids of read-part aliases. rows[0] gives node 1 and edge 10. rows[1]
  // adds nothing, since its n is null and g is a merged alias, and a path alias adds nothing
  // either.
  gql_row_alias_read(plan.aliases, rows[0], "n", GqlAliasKind::Node, row_read);
  gql_row_alias_read(plan.aliases, rows[0], "r", GqlAliasKind::Edge, row_read);
  gql_row_alias_read(plan.aliases, rows[1], "n", GqlAliasKind::Node, row_read);
  gql_row_alias_read(plan.aliases, rows[1], "g", GqlAliasKind::Node, row_read);
  gql_row_alias_read(plan.aliases, rows[0], "p", GqlAliasKind::Path, row_read);
  EXPECT_EQ(row_read.nodes, (std::set<NodeId>{1}));
  EXPECT_EQ(row_read.edges, (std::set<EdgeId>{10}));
}

// ---- Over a real store: before the commit, through the commit, after it ----

PropMap Props(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap map;
  for (auto& [key, value] : entries) map.set(key, std::move(value));
  return map;
}

// Each test opens a fresh store in a temporary directory holding four Person nodes. It drives a
// statement through staging, selection, commit and projection the way the executor does, with SET
// as the only operation the harness applies.
class GqlMutationReturnStore : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    // Nodes are keyed by name. The ordering and DISTINCT cases below depend on the ages (ann 30,
    // bob none, cat 25, dan 30) and the x values (1, 2, 1, 2).
    auto person = [&](const char* name, std::optional<std::int64_t> age, std::int64_t x) {
      PropMap props = Props({{"name", PropValue::string(name)}, {"x", PropValue::integer(x)}});
      if (age) props.set("age", PropValue::integer(*age));
      return value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, name, props)));
    };
    ann_ = person("ann", 30, 1);
    bob_ = person("bob", std::nullopt, 2);
    cat_ = person("cat", 25, 1);
    dan_ = person("dan", 30, 2);
  }

  // What a statement leaves before its commit: the lowered plan, the staged rows, updates and
  // targets, and the RETURN spec.
  struct Statement {
    GqlMutationPlan plan;
    GqlMutationStaging staging;
    GqlMutationReturnSpec spec;
  };

  // Lowers `text` and makes one input row per entry of `bound` (the id the row binds to `n`, or none), then
  // applies every SET operation to every row the way the operation loop does.
  Result<Statement> Run(std::string_view text, const std::vector<std::optional<NodeId>>& bound,
                        const GqlExecutionOptions& options = {}) {
    auto lowered = Lower(text);
    if (!lowered) return fail(std::move(lowered.error()));
    auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, options);
    if (!plan) return fail(std::move(plan.error()));
    Statement out;
    out.plan = std::move(*plan);
    auto spec = gql_mutation_return_spec(out.plan, {}, options);
    if (!spec) return fail(std::move(spec.error()));
    out.spec = std::move(*spec);
    // One row of cells per bound id. The statements used here lower to a read prefix whose only
    // column is the id of n.
    std::vector<std::vector<GraphValue>> cells;
    for (const auto& id : bound) {
      std::vector<GraphValue> row;
      for (const auto& column : out.plan.read_prefix->columns) {
        const auto* target = std::get_if<GqlMutationTargetIdColumn>(&column);
        EXPECT_TRUE(target != nullptr && target->alias == "n") << "only the id column of n is supplied";
        // std::nullopt becomes a null cell, a row that binds no node to n.
        row.push_back(id ? GraphValue(std::uint64_t{*id}) : GraphValue::null());
      }
      cells.push_back(std::move(row));
    }
    // Turns the cells into input rows, given the expression count and which expressions each row
    // needs.
    auto rows = gql_mutation_prefix_rows(cells, out.plan, out.plan.expressions.size(),
                                         gql_mutation_row_expr_needs(out.plan), {});
    if (!rows) return fail(std::move(rows.error()));
    GqlMutationState state;
    // Targets are loaded from one read view before any SET runs, and the SET items are then
    // applied against that preloaded state.
    auto guard = engine_->begin_read();
    if (!guard) return fail(std::move(guard.error()));
    if (auto loaded = gql_preload_mutation_targets(out.plan, *rows, guard->view(), state); !loaded) {
      return fail(std::move(loaded.error()));
    }
    // SET operations are applied to every row in plan order. Every other operation kind is
    // skipped, so statements here may mutate only through SET.
    for (const auto& op : out.plan.ops) {
      const auto* set = std::get_if<GqlMutationSet>(&op);
      if (set == nullptr) continue;
      for (auto& row : *rows) {
        if (auto applied = gql_apply_set_items(set->items, row, out.plan, {}, state); !applied) {
          return fail(std::move(applied.error()));
        }
      }
    }
    // The changed targets become replacement records; together with the rows and staged targets
    // they form the staging that selection and commit read.
    auto updates = gql_collect_target_replacements(state);
    if (!updates) return fail(std::move(updates.error()));
    out.staging.rows = std::move(*rows);
    out.staging.updates = std::move(*updates);
    out.staging.staged_nodes = std::move(state.node_targets);
    out.staging.staged_edges = std::move(state.edge_targets);
    return out;
  }

  // Orders, deduplicates and pages the staged rows against a fresh read view before anything is
  // written. The result holds the chosen rows and the ids they read and must hydrate.
  Result<std::optional<GqlMutationReturnSelection>> Select(Statement& statement,
                                                           const GqlExecutionOptions& options = {}) {
    auto guard = engine_->begin_read();
    if (!guard) return fail(std::move(guard.error()));
    return gql_mutation_return_order_page(std::move(statement.spec), statement.plan, {}, options, statement.staging,
                                          guard->view());
  }

  // Stages and commits the statement the way the executor does, then projects the selection from the view
  // the commit published.
  Result<GqlMutationReturnRows> CommitAndProject(const Statement& statement,
                                                 const GqlMutationReturnSelection& selection) {
    auto txn = WriteTxn::begin(as_database(engine_));
    if (!txn) return fail(std::move(txn.error()));
    std::vector<TxnOp> ops =
        gql_stage_created_records(statement.staging.created_nodes, statement.staging.created_edges);
    // Created records are staged only when there are any.
    if (!ops.empty()) {
      if (auto staged = txn->stage(std::move(ops)); !staged) return fail(std::move(staged.error()));
    }
    for (const auto& update : statement.staging.updates) {
      if (auto added = txn->add_replacement(update); !added) return fail(std::move(added.error()));
    }
    // The ids the selection read become the transaction's read set.
    if (auto watched = txn->add_read_set(selection.read_nodes, selection.read_edges); !watched) {
      return fail(std::move(watched.error()));
    }
    auto committed = txn->commit_with_read_view();
    if (!committed) return fail(std::move(committed.error()));
    // The commit result is kept on the fixture so tests can look up the ids it assigned to created
    // records.
    commit_ = std::move(committed->first);
    // Projection uses the view the commit published, so items show committed values rather than
    // pre-commit ones.
    return gql_mutation_return_project(statement.plan, {}, statement.staging, commit_, &selection,
                                       committed->second.get(), {});
  }

  EngineHandle engine_;
  NodeId ann_ = 0, bob_ = 0, cat_ = 0, dan_ = 0;
  TxnCommitResult commit_;
};

// Renders one column for comparison: text as itself, null as 'null', and any other kind as '?'.
std::vector<std::string> Column(const GqlMutationReturnRows& rows, std::size_t column) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const GqlValue& value = row.at(column);
    out.push_back(value.kind() == GqlValueKind::String ? value.as<std::string>() : value.is_null() ? "null" : "?");
  }
  return out;
}

TEST_F(GqlMutationReturnStore, OrderedRowsReadEveryKeyAndProjectCommittedState) {
  auto statement = Run("MATCH (n:Person) SET n.seen = 'yes' RETURN n.name AS name, n.seen ORDER BY n.age DESC LIMIT 3",
                       {ann_, bob_, cat_, dan_});
  ASSERT_TRUE(statement.has_value()) << statement.error().debug_repr();
  auto selection = Select(*statement);
  ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
  ASSERT_TRUE(selection->has_value());
  const GqlMutationReturnSelection& chosen = **selection;
  // Equal ages keep input order (ann before dan); bob has no age and sorts last even descending, so LIMIT 3
  // leaves him out.
  EXPECT_EQ(chosen.rows, (std::vector<std::uint64_t>{0, 3, 2}));
  // The key read every input row, the items only the returned ones.
  EXPECT_EQ(chosen.read_nodes, (std::set<NodeId>{ann_, bob_, cat_, dan_}));
  EXPECT_EQ(chosen.hydrate_nodes, (std::set<NodeId>{ann_, cat_, dan_}));
  // No node is created, so no created index is selected.
  EXPECT_TRUE(chosen.created_nodes.empty());

  auto rows = CommitAndProject(*statement, chosen);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_repr();
  // Selection order, not id order; the values come from the committed records.
  EXPECT_EQ(Column(*rows, 0), (std::vector<std::string>{"ann", "dan", "cat"}));
  EXPECT_EQ(Column(*rows, 1), (std::vector<std::string>{"yes", "yes", "yes"}));
}

// Three rows: ann, bob and cat. Without ORDER BY, max_rows counts the rows left after SKIP and
// LIMIT: 3 exceed a cap of 2, but LIMIT 2 or SKIP 1 leave 2. With ORDER BY every row is
// materialized before LIMIT applies, so LIMIT 1 still attempts 3 against max_order_materialization
// 2.
TEST_F(GqlMutationReturnStore, PagingAndRowCaps) {
  struct Case {
    std::string tail;
    GqlExecutionOptions options;
    std::vector<std::uint64_t> rows;
    std::string error;
  };
  GqlExecutionOptions two_rows;
  two_rows.max_rows = 2;
  GqlExecutionOptions two_ordered;
  two_ordered.max_order_materialization = 2;
  // 'ORDER BY n.name DESC SKIP 1' sorts cat, bob, ann (rows 2, 1, 0) and skips row 2. SKIP 5 runs
  // past the end and returns no rows rather than failing.
  const std::vector<Case> cases = {
      {"", {}, {0, 1, 2}, ""},
      {"SKIP 5", {}, {}, ""},
      {"LIMIT 0", {}, {}, ""},
      {"SKIP 1 LIMIT 1", {}, {1}, ""},
      {"ORDER BY n.name DESC SKIP 1", {}, {1, 0}, ""},
      {"", two_rows, {}, "GQL mutation max_rows exceeded: attempted 3, cap 2"},
      {"LIMIT 2", two_rows, {0, 1}, ""},
      {"SKIP 1", two_rows, {1, 2}, ""},
      {"ORDER BY n.name LIMIT 1",
       two_ordered,
       {},
       "GQL mutation max_order_materialization exceeded: attempted 3, cap 2"},
      {"LIMIT 1", two_ordered, {0}, ""},
  };
  for (const auto& c : cases) {
    const std::string text = "MATCH (n:Person) SET n.seen = 'yes' RETURN n.name " + c.tail;
    SCOPED_TRACE(text);
    auto statement = Run(text, {ann_, bob_, cat_}, c.options);
    ASSERT_TRUE(statement.has_value()) << statement.error().debug_repr();
    auto selection = Select(*statement, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(selection.has_value());
      ExpectInvalid(selection.error(), c.error);
      continue;
    }
    ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
    ASSERT_TRUE(selection->has_value());
    EXPECT_EQ((*selection)->rows, c.rows);
  }
}

TEST_F(GqlMutationReturnStore, DistinctRows) {
  struct Case {
    std::string text;
    std::vector<std::optional<NodeId>> bound;
    std::uint64_t max_groups = 65536;
    std::vector<std::uint64_t> rows;
    std::string error;
  };
  const std::string set = "MATCH (n:Person) SET n.seen = 'yes' RETURN DISTINCT ";
  // Bound ids ann, bob, ann, null, null keep rows 0, 1 and 3, the two nulls sharing one key. x
  // values 1, 2, 1, 2 form two groups, which fits max_groups 2, while three names exceed it. In
  // the CASE WHEN case, rows with x = 1 yield null, cat repeats ann's null, and bob and dan keep
  // their names.
  const std::vector<Case> cases = {
      // DISTINCT keeps the first row of each value; SKIP and LIMIT then page those rows (x: 1, 2, 1, 2).
      {set + "n.x LIMIT 2", {ann_, bob_, cat_, dan_}, 65536, {0, 1}, ""},
      {set + "n.x LIMIT 3", {ann_, bob_, cat_, dan_}, 65536, {0, 1}, ""},
      {set + "n.x SKIP 1", {ann_, bob_, cat_, dan_}, 65536, {1}, ""},
      {set + "n.x SKIP 1 LIMIT 1", {ann_, bob_, cat_, dan_}, 65536, {1}, ""},
      {set + "n.x SKIP 2", {ann_, bob_, cat_, dan_}, 65536, {}, ""},
      {set + "n", {ann_, bob_, ann_, std::nullopt, std::nullopt}, 65536, {0, 1, 3}, ""},
      {set + "{b: 1, a: n}, [n.x, {c: n.name}.c]", {ann_, dan_, ann_}, 65536, {0, 1}, ""},
      {set + "n.x", {ann_, bob_, cat_, dan_}, 2, {0, 1}, ""},
      // CASE keys the branch the row takes: the node itself, or the constant.
      {set + "CASE n.x WHEN 1 THEN n ELSE 'other' END", {ann_, bob_, cat_, dan_, ann_}, 65536, {0, 1, 2}, ""},
      {set + "CASE WHEN n.x = 2 THEN n.name END", {ann_, bob_, cat_, dan_}, 65536, {0, 1, 3}, ""},
      {set + "n.name", {ann_, bob_, cat_}, 2, {}, "GQL mutation max_groups exceeded: attempted 3, cap 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GqlExecutionOptions options;
    options.max_groups = c.max_groups;
    auto statement = Run(c.text, c.bound, options);
    ASSERT_TRUE(statement.has_value()) << statement.error().debug_repr();
    auto selection = Select(*statement, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(selection.has_value());
      ExpectInvalid(selection.error(), c.error);
      continue;
    }
    ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
    ASSERT_TRUE(selection->has_value());
    EXPECT_EQ((*selection)->rows, c.rows);
  }
}

TEST_F(GqlMutationReturnStore, UpdatedAtOfChangedElements) {
  // updatedAt() of an element the statement really changes is replaced at the commit: neither ordering
  // nor DISTINCT may use its pre-commit value. A SET that leaves the value as it was changes nothing.
  struct Case {
    std::string text;
    std::string error;
  };
  // ann's age is 30, so SET n.age = 30 changes nothing and leaves updatedAt() usable, while 31
  // changes it. createdAt() stays usable with DISTINCT even when the element changes.
  const std::vector<Case> cases = {
      {"MATCH (n:Person) SET n.age = 31 RETURN n.name ORDER BY updatedAt(n)", kOrderError},
      {"MATCH (n:Person) SET n.age = 30 RETURN n.name ORDER BY updatedAt(n)", ""},
      {"MATCH (n:Person) SET n.age = 31 RETURN DISTINCT updatedAt(n)",
       "GQL mutation RETURN DISTINCT cannot use same-mutation updatedAt() metadata"},
      {"MATCH (n:Person) SET n.age = 30 RETURN DISTINCT updatedAt(n)", ""},
      {"MATCH (n:Person) SET n.age = 31 RETURN DISTINCT createdAt(n), n.age", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto statement = Run(c.text, {ann_});
    ASSERT_TRUE(statement.has_value()) << statement.error().debug_repr();
    auto selection = Select(*statement);
    if (c.error.empty()) {
      ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
      // Every accepted case returns its single row 0.
      EXPECT_EQ((*selection)->rows, (std::vector<std::uint64_t>{0}));
      continue;
    }
    ASSERT_FALSE(selection.has_value());
    EXPECT_EQ(selection.error().kind(), ErrorKind::GqlSemantic);
    EXPECT_EQ(selection.error().message(), c.error);
  }
}

// Run applies only SET operations, so the staging CREATE leaves is built by hand here.
TEST_F(GqlMutationReturnStore, CreatedNodeProjectsWithItsCommittedId) {
  auto lowered = Lower("CREATE (c:City {elementKey: 'paris', pop: 3}) RETURN c, id(c), c.pop AS pop");
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug_repr();
  auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, {});
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  Statement statement;
  statement.plan = std::move(*plan);
  auto spec = gql_mutation_return_spec(statement.plan, {}, {});
  ASSERT_TRUE(spec.has_value()) << spec.error().debug_repr();
  statement.spec = std::move(*spec);
  // What CREATE leaves: one input row naming created node #0.
  statement.staging.created_nodes.push_back(GqlCreatedNode{{"City"},
                                                           "paris",
                                                           Props({{"pop", PropValue::integer(3)}}),
                                                           1.0f,
                                                           TxnLocalRef::of_alias("__gql_create_node_0_0_0")});
  // The row maps c to created index 0 and is marked affected.
  GqlMutationInputRow row;
  row.created_node_aliases.emplace("c", 0);
  row.created_node_indexes.insert(0);
  row.affected = true;
  statement.staging.rows.push_back(std::move(row));

  auto selection = Select(statement);
  ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
  ASSERT_TRUE(selection->has_value());
  // The created node is selected by its index; no stored node is read or hydrated.
  EXPECT_EQ((*selection)->created_nodes, (std::set<std::uint64_t>{0}));
  EXPECT_TRUE((*selection)->read_nodes.empty());
  EXPECT_TRUE((*selection)->hydrate_nodes.empty());

  auto rows = CommitAndProject(statement, **selection);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_repr();
  // The commit maps the created record's local reference to the id it assigned. The projected
  // node, id(c) as an unsigned integer, and the integer property must all agree with it.
  const auto id = commit_.node_aliases.find(TxnLocalRef::of_alias("__gql_create_node_0_0_0"));
  ASSERT_NE(id, commit_.node_aliases.end());
  ASSERT_EQ(rows->size(), 1u);
  const auto& values = rows->front();
  ASSERT_EQ(values.size(), 3u);
  ASSERT_EQ(values[0].kind(), GqlValueKind::Node);
  const auto& node = values[0].as<GqlNodeValue>();
  EXPECT_EQ(node.id, id->second);
  EXPECT_EQ(node.key, "paris");
  EXPECT_EQ(node.labels, (std::vector<std::string>{"City"}));
  EXPECT_TRUE(node.created_at.has_value());
  EXPECT_EQ(values[1], GqlValue(std::uint64_t{id->second}));
  EXPECT_EQ(values[2], GqlValue(std::int64_t{3}));
}

TEST_F(GqlMutationReturnStore, DistinctCreatedNodesBeforeTheCommit) {
  // Two rows each create a node: before the commit they have no ids, so DISTINCT tells them apart by their
  // index in the created list wherever the column names them.
  struct Case {
    std::string items;
    std::vector<std::uint64_t> rows;
    std::string error;
  };
  // c, [c, 1] and the map entry each name the node, so the two rows differ by created index. c.pop
  // is 3 in both rows, so only row 0 stays.
  const std::vector<Case> cases = {
      {"c", {0, 1}, ""},
      {"[c, 1]", {0, 1}, ""},
      {"{b: 1, a: c}.a", {0, 1}, ""},
      {"c.pop", {0}, ""},
      // A created node reached only through a function is refused while the items are evaluated, before
      // any key is built.
      {"head([c])", {}, "function 'head' expects scalar, list, map, or null input"},
  };
  for (const auto& c : cases) {
    const std::string text = "CREATE (c:City {elementKey: 'k', pop: 3}) RETURN DISTINCT " + c.items;
    SCOPED_TRACE(text);
    auto lowered = Lower(text);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().debug_repr();
    auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
    Statement statement;
    statement.plan = std::move(*plan);
    auto spec = gql_mutation_return_spec(statement.plan, {}, {});
    ASSERT_TRUE(spec.has_value()) << spec.error().debug_repr();
    statement.spec = std::move(*spec);
    // Each of the two rows gets its own created node, with keys k0 and k1 but the same pop of 3.
    for (std::uint64_t i = 0; i < 2; ++i) {
      statement.staging.created_nodes.push_back(
          GqlCreatedNode{{"City"},
                         fmt::format("k{}", i),
                         Props({{"pop", PropValue::integer(3)}}),
                         1.0f,
                         TxnLocalRef::of_alias(fmt::format("__gql_create_node_0_{}_0", i))});
      GqlMutationInputRow row;
      row.created_node_aliases.emplace("c", i);
      statement.staging.rows.push_back(std::move(row));
    }
    auto selection = Select(statement);
    if (!c.error.empty()) {
      ASSERT_FALSE(selection.has_value());
      EXPECT_EQ(selection.error().kind(), ErrorKind::GqlSemantic);
      EXPECT_EQ(selection.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(selection.has_value()) << selection.error().debug_repr();
    ASSERT_TRUE(selection->has_value());
    EXPECT_EQ((*selection)->rows, c.rows);
  }
}

// Projection edge cases, using a default commit result and hand-set selections.
TEST_F(GqlMutationReturnStore, ProjectionNeedsTheCommittedView) {
  auto statement = Run("MATCH (n:Person) SET n.seen = 'yes' RETURN n", {ann_});
  ASSERT_TRUE(statement.has_value()) << statement.error().debug_repr();
  GqlMutationReturnSelection selection;
  selection.spec = gql_mutation_return_spec(statement->plan, {}, {}).value();
  const TxnCommitResult commit;
  // No rows: nothing to read, no view needed.
  auto none = gql_mutation_return_project(statement->plan, {}, statement->staging, commit, &selection, nullptr, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A null selection also projects to nothing without a view.
  auto absent = gql_mutation_return_project(statement->plan, {}, statement->staging, commit, nullptr, nullptr, {});
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());

  // Once a row must be hydrated, a missing view is an error.
  selection.rows = {0};
  selection.hydrate_nodes = {ann_};
  auto no_view = gql_mutation_return_project(statement->plan, {}, statement->staging, commit, &selection, nullptr, {});
  ASSERT_FALSE(no_view.has_value());
  ExpectInvalid(no_view.error(), "GQL mutation RETURN projection requires the committed read view");

  // A fresh read view is passed; it has no node 424242.
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  selection.hydrate_nodes = {ann_, 424242};
  auto missing =
      gql_mutation_return_project(statement->plan, {}, statement->staging, commit, &selection, &guard->view(), {});
  ASSERT_FALSE(missing.has_value());
  ExpectInvalid(missing.error(), "GQL mutation RETURN node 424242 was not visible in the projection view");
  // The staging holds one row, so index 1 is out of bounds.
  selection.rows = {1};
  selection.hydrate_nodes = {ann_};
  auto beyond =
      gql_mutation_return_project(statement->plan, {}, statement->staging, commit, &selection, &guard->view(), {});
  ASSERT_FALSE(beyond.has_value());
  ExpectInvalid(beyond.error(), "GQL mutation RETURN selected row index is out of bounds");
}

// Node and edge records come back from one call, keyed by id whatever order the ids were given in.
// No ids give an empty result, and an absent edge fails with its id in the message.
TEST_F(GqlMutationReturnStore, MaterializeReadsBothKindsInOneBatch) {
  const EdgeId knows = value_or_die(upsert_edge(as_database(engine_), edge_input(ann_, bob_, "KNOWS")));
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  auto records = gql_mutation_return_materialize(guard->view(), {dan_, ann_}, {knows});
  ASSERT_TRUE(records.has_value()) << records.error().debug_repr();
  ASSERT_EQ(records->nodes.size(), 2u);
  EXPECT_EQ(records->nodes.at(ann_).labels, (std::vector<std::string>{"Person"}));
  EXPECT_EQ(records->nodes.at(dan_).record.key, "dan");
  ASSERT_EQ(records->edges.size(), 1u);
  EXPECT_EQ(records->edges.at(knows).label, "KNOWS");
  EXPECT_EQ(records->edges.at(knows).record.from, ann_);

  auto empty = gql_mutation_return_materialize(guard->view(), {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->nodes.empty() && empty->edges.empty());
  auto missing = gql_mutation_return_materialize(guard->view(), {ann_}, {knows + 100});
  ASSERT_FALSE(missing.has_value());
  ExpectInvalid(missing.error(),
                fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", knows + 100));
}

}  // namespace
}  // namespace velvaroot
