// The GQL evaluator on hand-built expressions: literals, parameters, aliases and row columns, property
// access, unary operators, AND/OR with short-circuit, comparisons with and without graph elements, CASE,
// the exact numeric order, the column-key order and the nesting cap.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql/check/params.hpp"
#include "gql_eval_test_support.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {
namespace {

using namespace gql_eval_testing;

using Builder = std::function<GqlExpr()>;

// One table row for the value tests: a label for failure messages, a builder that makes a fresh
// expression tree each time it is called, and the value that evaluating that tree must give.
struct ValueCase {
  std::string name;
  Builder build;
  GqlValue expected;
};

// One table row for the error tests: the same label and builder, paired with the ExpectedError
// that expect_error compares against the evaluation outcome.
struct ErrorCase {
  std::string name;
  Builder build;
  ExpectedError expected;
};

// Builds a node with every shown field set, so structural-equality cases compare all of them; a
// copy that changes exactly one field (weight, a prop's kind) must then compare unequal. The key
// comes from the id, e.g. id 3 gives "k3".
GqlNodeValue sample_node(NodeId id) {
  GqlNodeValue node;
  node.id = id;
  node.labels = std::vector<std::string>{"Person"};
  node.key = "k" + std::to_string(id);
  // The props hold an Int and a nested list, so a later copy that replaces age with UIntV(30)
  // checks that equality inside props also compares value kinds.
  node.props = GqlValueMap{{"age", IntV(30)}, {"tags", ListV({StrV("a")})}};
  node.weight = 0.5f;
  node.created_at = 10;
  node.updated_at = 20;
  return node;
}

// Builds an edge with fixed endpoints 1 and 2, a label and valid_from 5, leaving valid_to unset so
// a copy that sets valid_to differs in exactly one field.
GqlEdgeValue sample_edge(EdgeId id) {
  GqlEdgeValue edge;
  edge.id = id;
  edge.from = 1;
  edge.to = 2;
  edge.label = "KNOWS";
  edge.valid_from = 5;
  return edge;
}

// Wraps an unsigned integer so the parameter evaluates to the UInt kind rather than Int; several
// cases depend on UInt 1 and Int 1 being distinct kinds.
GqlParamValue uint_param(std::uint64_t v) {
  return GqlParamValue{v};
}

// ---- Values of plain expressions ----

TEST(GqlEval, ValuesOfLiteralsParametersMapsAndOperators) {
  EvalFixture f;
  // The largest uint64 checks that an unsigned parameter comes back as UInt with its full value,
  // not narrowed into int64.
  f.params["u"] = uint_param(std::numeric_limits<std::uint64_t>::max());
  f.params["one"] = uint_param(1);
  // Entries are given with "b" before "a"; the "map parameter sorted by key" case expects the
  // resulting map to hold them as a, then b.
  f.params["m"] =
      GqlParamValue{GqlParamMapEntries{{"b", GqlParamValue{std::int64_t{1}}}, {"a", GqlParamValue{std::string("x")}}}};
  // Covers null propagation through property access and NOT, the last duplicate winning in a map
  // literal, mixed kinds in a list, and top-level 1 = $one being true even though Int and UInt
  // differ.
  const std::vector<ValueCase> cases = {
      {"null literal", [] { return Null(); }, GqlValue{}},
      {"string literal", [] { return Str("héllo"); }, StrV("héllo")},
      {"float literal", [] { return Float(-0.25); }, FloatV(-0.25)},
      {"uint parameter", [] { return Param("u"); }, UIntV(std::numeric_limits<std::uint64_t>::max())},
      {"map parameter sorted by key", [] { return Param("m"); },
       GqlValue(GqlValueMap{{"a", StrV("x")}, {"b", IntV(1)}})},
      {"map literal keeps last duplicate",
       [] { return Map(MapLit(Entry("b", Int(1)), Entry("a", Int(2)), Entry("b", Int(3)))); },
       GqlValue(GqlValueMap{{"a", IntV(2)}, {"b", IntV(3)}})},
      {"empty list", [] { return List({}); }, ListV({})},
      {"list keeps order and kinds", [] { return List(Exprs(Int(2), Str("x"), Null(), Param("one"))); },
       ListV({IntV(2), StrV("x"), GqlValue{}, UIntV(1)})},
      {"map property", [] { return Prop(Map(MapLit(Entry("k", Int(1)))), "k"); }, IntV(1)},
      {"missing map property", [] { return Prop(Map(MapLit(Entry("k", Int(1)))), "z"); }, GqlValue{}},
      {"property of null", [] { return Prop(Null(), "k"); }, GqlValue{}},
      {"property of parameter map", [] { return Prop(Param("m"), "a"); }, StrV("x")},
      {"nested property", [] { return Prop(Prop(Map(MapLit(Entry("a", Map(MapLit(Entry("b", Int(7))))))), "a"), "b"); },
       IntV(7)},
      {"negation", [] { return Neg(Int(5)); }, IntV(-5)},
      {"negation of uint", [] { return Neg(Param("one")); }, IntV(-1)},
      {"not", [] { return Not(Bool(true)); }, GqlValue(false)},
      {"not null", [] { return Not(Null()); }, GqlValue{}},
      {"addition by the graph-row layer", [] { return Bin(GqlBinaryOp::Add, Int(1), Int(2)); }, IntV(3)},
      {"float product", [] { return Bin(GqlBinaryOp::Mul, Float(1.5), Int(2)); }, FloatV(3.0)},
      {"starts with", [] { return Bin(GqlBinaryOp::StartsWith, Str("graph"), Str("gr")); }, GqlValue(true)},
      {"int equals uint at top level", [] { return Bin(GqlBinaryOp::Eq, Int(1), Param("one")); }, GqlValue(true)},
      {"in list with null miss", [] { return Bin(GqlBinaryOp::In, Int(3), List(Exprs(Int(1), Null()))); }, GqlValue{}},
      {"is null of null", [] { return IsNull(Null()); }, GqlValue(true)},
      {"is not null of value", [] { return IsNull(Int(0), true); }, GqlValue(true)},
  };
  // Each builder is called once, so every case evaluates its own freshly built expression; the
  // name labels any failure.
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);
}

TEST(GqlEval, MapLiteralIteratesInKeyOrder) {
  EvalFixture f;
  // "b" occurs twice in the literal; the expected keys are a then b, which shows one entry per
  // key, iterated in key order rather than insertion order.
  const auto o = f.eval(Map(MapLit(Entry("b", Int(1)), Entry("a", Int(2)), Entry("b", Int(3)))));
  // std::get throws std::bad_variant_access if the outcome is not a GqlValue, so an error or alias
  // outcome fails the test here.
  const auto& map = std::get<GqlValue>(o).as<GqlValueMap>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// ---- Aliases and the row ----

TEST(GqlEval, AliasesWithAnEmptyRow) {
  // The fixture's row holds no columns, so each alias resolves only through its declared kind.
  EvalFixture f;
  // Pairs each alias name with the kind that its bare reference must report.
  const struct {
    std::string name;
    GqlAliasKind kind;
  } aliases[] = {
      {"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar}};
  for (const auto& a : aliases) {
    // A bare alias reference evaluates to a GqlBoundAlias marker, not to a GqlValue, because the
    // row holds no binding column for it.
    const auto bare = f.eval(Var(a.name));
    ASSERT_TRUE(std::holds_alternative<GqlBoundAlias>(bare)) << a.name << ": " << outcome_text(bare);
    EXPECT_EQ(std::get<GqlBoundAlias>(bare), (GqlBoundAlias{a.name, a.kind}));
    // A property of a bound alias with no matching column evaluates to null rather than to an
    // error.
    expect_value(f.eval(Prop(a.name, "name")), GqlValue{}, a.name + ".name");
    // A bound alias is not null even when the row has no value for it.
    expect_value(f.eval(IsNull(Var(a.name))), GqlValue(false), a.name + " IS NULL");
    // The second argument to IsNull selects the IS NOT NULL form, which must be the exact opposite
    // of the line above.
    expect_value(f.eval(IsNull(Var(a.name), true)), GqlValue(true), a.name + " IS NOT NULL");
  }
}

// Checks how row columns are resolved: the current row is searched first, then the outer row, and
// a column index that points past the end of the row counts as an absent column.
TEST(GqlEval, RowColumnsCurrentOuterAndOutOfRange) {
  EvalFixture f;
  // f.set adds a column key to the fixture's current row and stores the value at that key's index.
  f.set(GqlRowColumnKey::node_property("n", "name"), StrV("inner"));
  f.set(GqlRowColumnKey::edge_property("r", "since"), IntV(1999));
  f.set(GqlRowColumnKey::node_binding("n"), GqlValue(sample_node(1)));
  // Column 99 has no slot in the current row, so lookup must skip it and find "gone" in the outer
  // row instead.
  f.columns[GqlRowColumnKey::node_property("n", "gone")] = 99;  // index beyond the row

  // Each outer column index must equal the position of the value pushed right after it: 0 through
  // 3 here.
  GqlRowColumns outer_columns;
  std::vector<GqlValue> outer_row;
  outer_columns[GqlRowColumnKey::node_property("n", "name")] = 0;
  outer_row.push_back(StrV("outer"));
  outer_columns[GqlRowColumnKey::node_property("n", "city")] = 1;
  outer_row.push_back(StrV("Oslo"));
  outer_columns[GqlRowColumnKey::node_property("n", "gone")] = 2;
  outer_row.push_back(StrV("from outer"));
  outer_columns[GqlRowColumnKey::edge_binding("r")] = 3;
  outer_row.push_back(GqlValue(sample_edge(9)));

  // Uses a copy of the fixture's context plus gql_eval_expr directly, since the outer row is
  // attached only to this local ctx.
  GqlEvalContext ctx = f.context();
  // The outer row keeps the address of outer_columns, so that map must stay alive for as long as
  // ctx is used.
  ctx.outer = GqlEvalRow{&outer_columns, outer_row};

  // "name" is in both rows and must come from the current row; "city" and "gone" must fall through
  // to the outer row; "nothing" is in neither row and gives null.
  const std::vector<ValueCase> cases = {
      {"current row wins", [] { return Prop("n", "name"); }, StrV("inner")},
      {"only in outer", [] { return Prop("n", "city"); }, StrV("Oslo")},
      {"index beyond current row counts as absent", [] { return Prop("n", "gone"); }, StrV("from outer")},
      {"edge property", [] { return Prop("r", "since"); }, IntV(1999)},
      {"absent everywhere", [] { return Prop("r", "nothing"); }, GqlValue{}},
      {"node binding column", [] { return Var("n"); }, GqlValue(sample_node(1))},
      {"edge binding from outer", [] { return Var("r"); }, GqlValue(sample_edge(9))},
      {"path alias property without work", [] { return Prop("p", "name"); }, GqlValue{}},
  };
  // These cases go through ctx rather than f.eval, so they see the outer row.
  for (const auto& c : cases) expect_value(gql_eval_expr(c.build(), ctx), c.expected, c.name);

  // Direct lookup by key gives the same fall-through result without building an expression.
  EXPECT_TRUE(gql_eval_row_lookup(ctx, GqlRowColumnKey::node_property("n", "city")) == StrV("Oslo"));
  // n is bound to a node in the current row, yet the Id field key has no column of its own; lookup
  // matches exact keys only and gives null.
  EXPECT_TRUE(gql_eval_row_lookup(ctx, GqlRowColumnKey::node_field("n", GraphNodeField::Id)).is_null());
  // Lookups copy: the row still holds its value afterwards.
  EXPECT_TRUE(f.row[0] == StrV("inner"));
}

// ---- Errors ----

TEST(GqlEval, ErrorsCarryKindMessageAndSpan) {
  // Errors raised by the GQL evaluator carry a span copied from the At(...) wrapper of the
  // offending subexpression. Errors passed up from the graph-row layer are checked with InvalidOp.
  EvalFixture f;
  // int64 min has no positive counterpart, so negating this parameter must overflow.
  f.params["big"] = GqlParamValue{std::numeric_limits<std::int64_t>::min()};
  f.set(GqlRowColumnKey::node_binding("n"), GqlValue(sample_node(1)));
  // Shared by the two cases about alias r: the list item and the unary operand.
  const std::string alias_n = "alias 'r' (Edge) cannot be used as an implicit scalar value";
  // Each span in an expected error names which subexpression is blamed, e.g. the list item at 4
  // rather than the list itself, and the left operand at 2 even when the node operand is on the
  // right.
  const std::vector<ErrorCase> cases = {
      {"list item that is a bound alias", [] { return List(Exprs(At(Int(1), 1), At(Var("r"), 4))); },
       Semantic(alias_n, 4)},
      {"map value that is a bound alias", [] { return Map(MapLit(Entry("k", At(Var("p"), 6)))); },
       Semantic("alias 'p' (Path) cannot be used as an implicit scalar value", 6)},
      {"property of an integer", [] { return At(Prop(At(Int(1), 0), "k"), 3); },
       Semantic("property access requires a map or bound alias", 3)},
      {"property of a node value",
       [] {
         // CASE hands back the node value bound to n, not the alias, and property access on a
         // plain node value is expected to be rejected.
         return At(Prop(Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(true), Var("n"))), std::nullopt), "x"), 5);
       },
       Semantic("property access requires a map or bound alias", 5)},
      {"property of a bound alias reached through CASE",
       [] {
         // Here CASE yields the alias r itself; property access that reaches the alias through
         // CASE is still expected to be rejected, with the span of the outer At.
         return At(Prop(Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(true), Var("r"))), std::nullopt), "x"), 6);
       },
       Semantic("property access requires a map or bound alias", 6)},
      {"property of a list", [] { return At(Prop(List(Exprs(Int(1))), "x"), 2); },
       Semantic("property access requires a map or bound alias", 2)},
      {"unknown alias", [] { return At(Prop(At(Var("x"), 7), "k"), 2); },
       Semantic("unknown alias during GQL expression evaluation", 7)},
      {"aggregate in arithmetic",
       [] { return Bin(GqlBinaryOp::Add, At(Agg(GqlAggregateFunction::Count, {}), 8), Int(1)); },
       Semantic("aggregate functions require projection pipeline evaluation", 8)},
      {"exists alone", [] { return At(Exists(Block({})), 9); },
       Semantic("EXISTS subqueries require native pipeline evaluation", 9)},
      {"unary minus of a node value", [] { return Neg(At(Var("n"), 3)); },
       Semantic("unary expression requires scalar or null input", 3)},
      {"unary of a list holding a node", [] { return Not(At(List(Exprs(Var("n"))), 4)); },
       Semantic("unary expression requires scalar or null input", 4)},
      {"unary of a bound alias", [] { return Neg(At(Var("r"), 2)); }, Semantic(alias_n, 2)},
      {"not of an integer passes the graph-row error", [] { return Not(Int(1)); },
       InvalidOp("graph row boolean operators require boolean or null operands")},
      {"negation overflow passes the graph-row error", [] { return Neg(Param("big")); },
       InvalidOp("graph row integer negation overflowed")},
      {"negation of a string", [] { return Neg(Str("a")); },
       InvalidOp("graph row numeric operators require numeric or null operands")},
      {"strings are no addends in the graph-row layer", [] { return Bin(GqlBinaryOp::Add, Str("a"), Str("b")); },
       InvalidOp("graph row numeric operators require numeric or null operands")},
      {"division by zero", [] { return Bin(GqlBinaryOp::Div, Int(1), Int(0)); },
       InvalidOp("graph row division by zero")},
      {"addition overflow", [] { return Bin(GqlBinaryOp::Add, Int(std::numeric_limits<std::int64_t>::max()), Int(1)); },
       InvalidOp("graph row integer addition overflowed")},
      {"ordering of lists", [] { return Bin(GqlBinaryOp::Lt, List({}), List({})); },
       InvalidOp("graph row list and map values are not orderable")},
      {"in with a non-list right side", [] { return Bin(GqlBinaryOp::In, Int(1), Int(2)); },
       InvalidOp("graph row IN requires a list right-hand operand")},
      {"node on the left of an arithmetic operator",
       [] { return Bin(GqlBinaryOp::Add, At(Var("n"), 1), At(Int(1), 5)); },
       Semantic("scalar operator requires scalar, list, map, or null operands", 1)},
      {"node on the right reports at the left operand",
       [] { return Bin(GqlBinaryOp::Contains, At(Str("a"), 2), At(Var("n"), 7)); },
       Semantic("scalar operator requires scalar, list, map, or null operands", 2)},
      {"bound alias operand of a comparison", [] { return Bin(GqlBinaryOp::Eq, At(Int(1), 0), At(Var("p"), 5)); },
       Semantic("alias 'p' (Path) cannot be used as an implicit scalar value", 5)},
  };
  // A single fixture serves every case; no case changes its state.
  for (const auto& c : cases) expect_error(f.eval(c.build()), c.expected, c.name);
}

TEST(GqlEval, MissingParameterIsAParameterError) {
  EvalFixture f;
  // The missing parameter sits in the right operand of Add, so the error is only reached after the
  // left operand has evaluated.
  const auto o = f.eval(Bin(GqlBinaryOp::Add, Int(1), At(Param("p"), 4)));
  // The error kind is GqlParameter, not Semantic; its span is the one that At attached to the
  // parameter.
  expect_error(o, {ErrorKind::GqlParameter, "missing parameter '$p'", Sp(4, 1)}, "missing $p");
  const auto& e = std::get<EngineError>(o);
  // The error also exposes the parameter name without the leading '$', plus the expected type
  // name.
  EXPECT_EQ(e.name(), "p");
  EXPECT_EQ(e.expected(), "GqlParamValue");
}

TEST(GqlEval, RequireValueAndBooleanOnOutcomes) {
  // This expression is only a source of the span attached to errors; it is never evaluated.
  const GqlExpr at = At(Var("n"), 6);
  // A bound alias is refused as a plain value, and the error takes its span from at.
  auto alias = gql_eval_require_value(GqlBoundAlias{"n", GqlAliasKind::Node}, at);
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error().message(), "alias 'n' (Node) cannot be used as an implicit scalar value");
  EXPECT_EQ(alias.error().span(), Sp(6, 1));

  // An error that is already in the outcome passes through unchanged rather than being wrapped or
  // re-spanned.
  auto passed = gql_eval_require_value(EngineError::invalid_operation("x"), at);
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error(), EngineError::invalid_operation("x"));

  // Null is accepted; the result is a present optional holding no bool, which stands for the
  // unknown truth value.
  auto truth = gql_eval_require_boolean(GqlValue{}, at);
  ASSERT_TRUE(truth.has_value());
  EXPECT_FALSE(truth->has_value());
  // The string "true" is not coerced to a boolean. The message lacks the "graph row" prefix
  // because this check belongs to the GQL evaluator.
  auto refused = gql_eval_require_boolean(StrV("true"), at);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "boolean operators require boolean or null operands");
}

// ---- AND / OR ----

TEST(GqlEval, ThreeValuedAndOrWithShortCircuit) {
  EvalFixture f;  // no parameters: $missing fails whenever it is looked up
  const auto t = [] { return Bool(true); };
  const auto fa = [] { return Bool(false); };
  const auto n = [] { return Null(); };
  const auto missing = [] { return Param("missing"); };
  // Captures both builders by value, so the returned builder makes a new And tree each time it is
  // called.
  const auto and_ = [](Builder l, Builder r) { return Builder([=] { return Bin(GqlBinaryOp::And, l(), r()); }); };
  const auto or_ = [](Builder l, Builder r) { return Builder([=] { return Bin(GqlBinaryOp::Or, l(), r()); }); };
  // Three-valued logic: false AND anything is false, true OR anything is true, and null combined
  // with a value that does not decide the result stays null. In the last four rows the right
  // operand would fail if evaluated, so getting a value proves it was skipped.
  const std::vector<ValueCase> cases = {
      {"true AND true", and_(t, t), GqlValue(true)},
      {"true AND false", and_(t, fa), GqlValue(false)},
      {"null AND false", and_(n, fa), GqlValue(false)},
      {"null AND true", and_(n, t), GqlValue{}},
      {"true AND null", and_(t, n), GqlValue{}},
      {"false AND null", and_(fa, n), GqlValue(false)},
      {"null AND null", and_(n, n), GqlValue{}},
      {"null OR true", or_(n, t), GqlValue(true)},
      {"false OR null", or_(fa, n), GqlValue{}},
      {"false OR false", or_(fa, fa), GqlValue(false)},
      {"null OR false", or_(n, fa), GqlValue{}},
      {"true OR null", or_(t, n), GqlValue(true)},
      {"false AND $missing", and_(fa, missing), GqlValue(false)},
      {"true OR $missing", or_(t, missing), GqlValue(true)},
      {"false AND EXISTS", and_(fa, [] { return Exists(Block({})); }), GqlValue(false)},
      {"true OR 1 / 0", or_(t, [] { return Bin(GqlBinaryOp::Div, Int(1), Int(0)); }), GqlValue(true)},
  };
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);

  // null AND $missing must evaluate the right side, since null does not decide AND. A non-boolean
  // is blamed at its own span, left (0) or right (9), whichever is checked first.
  const std::vector<ErrorCase> errors = {
      {"null AND $missing",
       [] { return Bin(GqlBinaryOp::And, Null(), At(Param("missing"), 9)); },
       {ErrorKind::GqlParameter, "missing parameter '$missing'", Sp(9, 1)}},
      {"1 OR true", [] { return Bin(GqlBinaryOp::Or, At(Int(1), 0), At(Bool(true), 5)); },
       Semantic("boolean operators require boolean or null operands", 0)},
      {"true AND 5", [] { return Bin(GqlBinaryOp::And, At(Bool(true), 0), At(Int(5), 9)); },
       Semantic("boolean operators require boolean or null operands", 9)},
      {"false OR 'x'", [] { return Bin(GqlBinaryOp::Or, Bool(false), At(Str("x"), 9)); },
       Semantic("boolean operators require boolean or null operands", 9)},
      {"bound alias operand", [] { return Bin(GqlBinaryOp::Or, At(Var("n"), 3), Bool(true)); },
       Semantic("alias 'n' (Node) cannot be used as an implicit scalar value", 3)},
  };
  // The same fixture runs the error table after the value table.
  for (const auto& c : errors) expect_error(f.eval(c.build()), c.expected, c.name);
}

// ---- Comparisons with graph elements ----

TEST(GqlEval, ComparisonsInvolvingElements) {
  EvalFixture f;
  f.params["one_u"] = uint_param(1);
  f.set(GqlRowColumnKey::node_binding("n"), GqlValue(sample_node(1)));
  // The "same" column holds a node equal to the binding of n, so Prop("n", "same") evaluates to a
  // plain node value, not an alias.
  f.set(GqlRowColumnKey::node_property("n", "same"), GqlValue(sample_node(1)));
  GqlNodeValue other = sample_node(1);
  other.weight = 0.75f;  // one field differs
  f.set(GqlRowColumnKey::node_property("n", "other"), GqlValue(other));
  const auto n = [] { return Var("n"); };
  // A generic binary combinator; each call of the builder it returns rebuilds both operand trees.
  const auto bin = [](GqlBinaryOp op, Builder l, Builder r) { return Builder([=] { return Bin(op, l(), r()); }); };
  const auto same = [] { return Prop("n", "same"); };
  const auto other_node = [] { return Prop("n", "other"); };
  // With a node involved, = and <> give true or false even against an Int, ordering gives null,
  // and IN gives null for a non-list right side rather than the IN error that Int IN Int raises.
  // Inside lists, Int 1 and UInt 1 differ, unlike at the top level.
  const std::vector<ValueCase> cases = {
      {"node equals an identical node", bin(GqlBinaryOp::Eq, n, same), GqlValue(true)},
      {"node differs when one field differs", bin(GqlBinaryOp::Eq, n, other_node), GqlValue(false)},
      {"node <> differing node", bin(GqlBinaryOp::Neq, n, other_node), GqlValue(true)},
      {"node = 1", bin(GqlBinaryOp::Eq, n, [] { return Int(1); }), GqlValue(false)},
      {"node <> 1", bin(GqlBinaryOp::Neq, n, [] { return Int(1); }), GqlValue(true)},
      {"node < node", bin(GqlBinaryOp::Lt, n, same), GqlValue{}},
      {"node = null", bin(GqlBinaryOp::Eq, n, [] { return Null(); }), GqlValue{}},
      {"node IN [equal node, null]", bin(GqlBinaryOp::In, n, [] { return List(Exprs(Prop("n", "same"), Null())); }),
       GqlValue(true)},
      {"node IN [other node, null]", bin(GqlBinaryOp::In, n, [] { return List(Exprs(Prop("n", "other"), Null())); }),
       GqlValue{}},
      {"node IN [other node]", bin(GqlBinaryOp::In, n, [] { return List(Exprs(Prop("n", "other"))); }),
       GqlValue(false)},
      {"node IN a non-list", bin(GqlBinaryOp::In, n, [] { return Int(3); }), GqlValue{}},
      {"uint IN a list holding a node and an int",
       bin(
           GqlBinaryOp::In, [] { return Param("one_u"); }, [] { return List(Exprs(Var("n"), Int(1))); }),
       GqlValue(true)},
      {"lists holding a node compare structurally: Int 1 is not UInt 1",
       bin(
           GqlBinaryOp::Eq, [] { return List(Exprs(Var("n"), Int(1))); },
           [] { return List(Exprs(Var("n"), Param("one_u"))); }),
       GqlValue(false)},
      {"lists holding a node and equal kinds",
       bin(
           GqlBinaryOp::Eq, [] { return List(Exprs(Var("n"), Int(1))); },
           [] { return List(Exprs(Prop("n", "same"), Int(1))); }),
       GqlValue(true)},
  };
  // Each case evaluates against the row built above.
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);
}

// Calls the element comparator directly on values, with no expression tree or row involved.
TEST(GqlEval, CompareElementsOrderAndEquality) {
  const GqlValue node = GqlValue(sample_node(3));
  // Each entry holds an operator, its two operands and the expected three-valued result.
  const struct {
    GqlBinaryOp op;
    GqlValue left, right, expected;
  } cases[] = {
      {GqlBinaryOp::Lt, IntV(1), FloatV(1.5), GqlValue(true)},
      {GqlBinaryOp::Ge, UIntV(2), IntV(2), GqlValue(true)},
      {GqlBinaryOp::Gt, IntV(2), FloatV(2.0), GqlValue(false)},
      {GqlBinaryOp::Le, StrV("ab"), StrV("abc"), GqlValue(true)},
      {GqlBinaryOp::Gt, StrV("b"), StrV("abc"), GqlValue(true)},
      {GqlBinaryOp::Lt, StrV("\xff"), StrV("a"), GqlValue(false)},  // bytes, not signed chars
      {GqlBinaryOp::Lt, StrV("a"), IntV(1), GqlValue{}},
      {GqlBinaryOp::Lt, FloatV(NAN), IntV(1), GqlValue{}},
      {GqlBinaryOp::Eq, FloatV(NAN), FloatV(NAN), GqlValue(false)},
      {GqlBinaryOp::Eq, FloatV(0.0), IntV(0), GqlValue(true)},
      {GqlBinaryOp::Eq, node, node, GqlValue(true)},
      {GqlBinaryOp::Ge, node, node, GqlValue{}},
      {GqlBinaryOp::In, IntV(1), ListV({GqlValue{}, FloatV(1.0)}), GqlValue(true)},
      {GqlBinaryOp::In, IntV(1), ListV({GqlValue{}, FloatV(2.0)}), GqlValue{}},
      {GqlBinaryOp::In, IntV(1), ListV({}), GqlValue(false)},
      {GqlBinaryOp::In, GqlValue{}, ListV({IntV(1)}), GqlValue{}},
  };
  // The comparator is called with the left and right operands in the order given, never swapped.
  for (const auto& c : cases) {
    const GqlValue got = gql_eval_compare_elements(c.op, c.left, c.right);
    // Results are checked with structural equality rather than with the evaluator's =, so an
    // expected null is matched against a null result directly.
    EXPECT_TRUE(gql_eval_values_equal(got, c.expected)) << gql_binary_op_text(c.op) << " case";
  }
}

// Checks structural equality, which compares kinds and every field and does not coerce numbers.
TEST(GqlEval, StructuralEquality) {
  GqlNodeValue no_weight = sample_node(1);
  // The weight becomes absent, which must differ from a present weight of 0.5.
  no_weight.weight.reset();
  GqlNodeValue nan_weight = sample_node(1);
  // A NaN weight makes the node unequal even to itself, as NaN floats are.
  nan_weight.weight = std::nanf("");
  GqlNodeValue other_prop = sample_node(1);
  (*other_prop.props)["age"] = UIntV(30);
  GqlEdgeValue edge_other_valid = sample_edge(1);
  edge_other_valid.valid_to = 7;
  // The two paths differ only in the second entry of their first member (2 against 3); the last
  // two members are left empty.
  GqlPathValue ids_a{{1, 2}, {5}, std::nullopt, std::nullopt};
  GqlPathValue ids_b{{1, 3}, {5}, std::nullopt, std::nullopt};
  GqlPathValue loaded = ids_a;
  // Filling in nodes makes this path unequal to the same ids without loaded nodes.
  loaded.nodes = std::vector<GqlNodeValue>{sample_node(1), sample_node(2)};
  // Each entry names the case, gives two values and the expected equality result.
  const struct {
    std::string name;
    GqlValue a, b;
    bool equal;
  } cases[] = {
      {"int vs uint", IntV(1), UIntV(1), false},
      {"int vs float", IntV(1), FloatV(1.0), false},
      {"zero and negative zero", FloatV(0.0), FloatV(-0.0), true},
      {"nan", FloatV(NAN), FloatV(NAN), false},
      {"bytes", GqlValue(std::vector<std::uint8_t>{1, 2}), GqlValue(std::vector<std::uint8_t>{1, 2}), true},
      {"bytes vs string", GqlValue(std::vector<std::uint8_t>{'a'}), StrV("a"), false},
      {"list lengths", ListV({IntV(1)}), ListV({IntV(1), IntV(1)}), false},
      {"maps by key and value", GqlValue(GqlValueMap{{"a", IntV(1)}}), GqlValue(GqlValueMap{{"b", IntV(1)}}), false},
      {"identical nodes", GqlValue(sample_node(1)), GqlValue(sample_node(1)), true},
      {"absent weight equals only absent", GqlValue(sample_node(1)), GqlValue(no_weight), false},
      {"nan weight", GqlValue(nan_weight), GqlValue(nan_weight), false},
      {"property kinds inside a node", GqlValue(sample_node(1)), GqlValue(other_prop), false},
      {"edges differing in valid_to", GqlValue(sample_edge(1)), GqlValue(edge_other_valid), false},
      {"identical edges", GqlValue(sample_edge(1)), GqlValue(sample_edge(1)), true},
      {"paths of ids only that differ", GqlValue(ids_a), GqlValue(ids_b), false},
      {"same path of ids only", GqlValue(ids_a), GqlValue(ids_a), true},
      {"loaded path vs ids only", GqlValue(loaded), GqlValue(ids_a), false},
      {"loaded paths", GqlValue(loaded), GqlValue(loaded), true},
  };
  // Each pair is checked in both orders, so equality must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(gql_eval_values_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(gql_eval_values_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

TEST(GqlEval, StructuralEqualityOfDeepValuesUsesNoCStack) {
  // Wrapped by moving, never copying: a copy of a deep value would itself recurse.
  const auto wrap = [](GqlValue& v) {
    // The previous value is moved into a one-item list, which then replaces it, adding one level
    // of nesting per call.
    GqlValueList items;
    items.push_back(std::move(v));
    v = GqlValue(std::move(items));
  };
  GqlValue a = IntV(1);
  GqlValue b = IntV(1);
  // 20000 levels on each side; equality must compare them without recursing once per level.
  for (int i = 0; i < 20000; ++i) {
    wrap(a);
    wrap(b);
  }
  // Both sides are equally deep and end in IntV(1), so the comparison must walk to the bottom and
  // report equal.
  EXPECT_TRUE(gql_eval_values_equal(a, b));
  // Unwind iteratively: the value's own destructor recurses.
  while (a.kind() == GqlValueKind::List) a = GqlValue(std::move(a.as<GqlValueList>().front()));
  while (b.kind() == GqlValueKind::List) b = GqlValue(std::move(b.as<GqlValueList>().front()));
}

// ---- Exact numeric order ----

TEST(GqlEval, ExactNumericOrder) {
  // The limits cover the ends of both integer ranges, where converting an integer to double would
  // round.
  constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxUInt = std::numeric_limits<std::uint64_t>::max();
  // 2^53 is the first point above which consecutive integers are no longer all representable as
  // doubles.
  constexpr double kTwo53 = 9007199254740992.0;
  using O = GqlNumericOrder;
  // Each entry holds two numbers and the expected order of the first relative to the second.
  const struct {
    GqlValue a, b;
    O expected;
  } cases[] = {
      {IntV((std::int64_t{1} << 53) + 1), FloatV(kTwo53), O::Greater},
      {IntV(-1), FloatV(-0.5), O::Less},
      {UIntV(kMaxUInt), IntV(kMaxInt), O::Greater},
      {IntV(0), FloatV(-0.0), O::Equal},
      {FloatV(0.0), FloatV(-0.0), O::Equal},
      {IntV(kMinInt), FloatV(-9223372036854775808.0), O::Equal},
      {IntV(kMaxInt), FloatV(9223372036854775808.0), O::Less},
      {UIntV(kMaxUInt), FloatV(18446744073709551616.0), O::Less},
      {FloatV(std::numeric_limits<double>::denorm_min()), IntV(0), O::Greater},
      {FloatV(-std::numeric_limits<double>::denorm_min()), FloatV(std::numeric_limits<double>::denorm_min()), O::Less},
      {FloatV(0.1), FloatV(0.2), O::Less},
      {FloatV(-2.5), FloatV(-2.25), O::Less},
      {FloatV(1e300), UIntV(kMaxUInt), O::Greater},
      {IntV(-3), IntV(-3), O::Equal},
      {IntV(-4), IntV(-3), O::Less},
      {IntV(6), UIntV(6), O::Equal},
      {IntV(5), UIntV(6), O::Less},
      {FloatV(3.0), IntV(3), O::Equal},
      {FloatV(NAN), IntV(1), O::Unordered},
      {FloatV(INFINITY), FloatV(INFINITY), O::Unordered},
      {IntV(1), FloatV(-INFINITY), O::Unordered},
      {StrV("1"), IntV(1), O::Unordered},
      {GqlValue{}, IntV(1), O::Unordered},
  };
  // Swapping operands turns Less into Greater and back, and leaves Equal and Unordered as they
  // are.
  const auto mirror = [](O o) { return o == O::Less ? O::Greater : o == O::Greater ? O::Less : o; };
  // Every case is checked in both operand orders, so the comparison must be antisymmetric.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(gql_compare_numbers_exact(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;
    EXPECT_EQ(gql_compare_numbers_exact(cases[i].b, cases[i].a), mirror(cases[i].expected)) << "case " << i;
  }
}

// The exact order agrees with long double comparison wherever long double holds both values exactly.
TEST(GqlEval, ExactNumericOrderMatchesWideComparison) {
  // A fixed seed makes every run draw the same values, so a failing iteration can be replayed; the
  // trace prints the seed with any failure.
  std::mt19937_64 rng(20261213);
  SCOPED_TRACE("seed 20261213");
  // Kind 0 gives a random int64, and kind 1 a random uint64, each shifted right by 0 to 63 bits so
  // magnitudes range from full width down to 0 or -1. Other kinds give a random finite double.
  const auto pick = [&](int kind) -> GqlValue {
    switch (kind) {
      case 0:
        return IntV(static_cast<std::int64_t>(rng()) >> (rng() % 64));
      case 1:
        return UIntV(rng() >> (rng() % 64));
      default: {
        // The top 53 random bits divided by 2^53 give a mantissa in [0, 1) that a double holds
        // exactly.
        const double mantissa = static_cast<double>(static_cast<std::int64_t>(rng() >> 11)) / 9007199254740992.0;
        // A random sign, then scaling by 2^-70 through 2^69, spreads the doubles across many
        // magnitudes while keeping them finite.
        return FloatV(std::ldexp((rng() & 1) ? -mantissa : mantissa, static_cast<int>(rng() % 140) - 70));
      }
    }
  };
  // Widens each value to long double, where the comparison below uses ordinary operators.
  const auto wide = [](const GqlValue& v) -> long double {
    if (v.kind() == GqlValueKind::Int) return static_cast<long double>(v.as<std::int64_t>());
    if (v.kind() == GqlValueKind::UInt) return static_cast<long double>(v.as<std::uint64_t>());
    return static_cast<long double>(v.as<double>());
  };
  for (int i = 0; i < 20000; ++i) {
    const GqlValue a = pick(static_cast<int>(rng() % 3));
    // One draw in four reuses a, so Equal results are tested often rather than only by chance.
    const GqlValue b = (rng() % 4 == 0) ? a : pick(static_cast<int>(rng() % 3));
    const long double x = wide(a);
    const long double y = wide(b);
    // NaN and infinity never occur here, so the wide comparison always gives one of the three
    // ordered results.
    const GqlNumericOrder expected = x < y   ? GqlNumericOrder::Less
                                     : x > y ? GqlNumericOrder::Greater
                                             : GqlNumericOrder::Equal;
    // ASSERT stops at the first mismatch and reports its iteration.
    ASSERT_EQ(gql_compare_numbers_exact(a, b), expected) << "iteration " << i;
  }
}

// ---- CASE ----

TEST(GqlEval, CaseForms) {
  EvalFixture f;
  // A node binding for n lets the simple form compare a node value against its WHEN values.
  f.set(GqlRowColumnKey::node_binding("n"), GqlValue(sample_node(1)));
  // The simple form matches with numeric equality (Float 2.0 matches Int 2) but never matches a
  // null operand, even against a null WHEN. The searched form treats a null WHEN as not taken.
  // Evaluation stops at the first match, so later WHENs and ELSE are never evaluated.
  const std::vector<ValueCase> cases = {
      {"simple form picks the equal branch",
       [] { return Case(Int(2), Vec<GqlCaseBranch>(When(Int(1), Int(10)), When(Int(2), Int(20))), std::nullopt); },
       IntV(20)},
      {"simple form compares numbers exactly",
       [] { return Case(Float(2.0), Vec<GqlCaseBranch>(When(Int(2), Str("two"))), Str("else")); }, StrV("two")},
      {"simple form with null operand never matches",
       [] { return Case(Null(), Vec<GqlCaseBranch>(When(Null(), Int(1))), Int(2)); }, IntV(2)},
      {"simple form over a node value",
       [] { return Case(Var("n"), Vec<GqlCaseBranch>(When(Int(1), Int(1)), When(Var("n"), Int(2))), std::nullopt); },
       IntV(2)},
      {"searched form skips null", [] { return Case(std::nullopt, Vec<GqlCaseBranch>(When(Null(), Int(1))), Int(2)); },
       IntV(2)},
      {"no match and no else",
       [] { return Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(false), Int(1))), std::nullopt); }, GqlValue{}},
      {"later WHENs are not evaluated",
       [] {
         return Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(true), Int(1)), When(Param("missing"), Int(2))),
                     std::nullopt);
       },
       IntV(1)},
      {"else is not evaluated when a branch matches",
       [] { return Case(Int(1), Vec<GqlCaseBranch>(When(Int(1), Int(5))), Param("missing")); }, IntV(5)},
  };
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);

  // THEN may hand back a bound alias; the caller decides what it means.
  const auto bound = f.eval(Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(true), Var("p"))), std::nullopt));
  // The bound-alias marker comes back unchanged, with its Path kind.
  ASSERT_TRUE(std::holds_alternative<GqlBoundAlias>(bound)) << outcome_text(bound);
  EXPECT_EQ(std::get<GqlBoundAlias>(bound).kind, GqlAliasKind::Path);

  // A searched WHEN must be a boolean or null; errors in the operand or a WHEN value end the CASE
  // with their own spans; a THEN error passes up unchanged.
  const std::vector<ErrorCase> errors = {
      {"searched WHEN that is no boolean",
       [] { return Case(std::nullopt, Vec<GqlCaseBranch>(When(At(Int(1), 5), Int(2))), std::nullopt); },
       Semantic("boolean operators require boolean or null operands", 5)},
      {"operand error ends the CASE",
       [] { return At(Case(At(Param("missing"), 5), Vec<GqlCaseBranch>(When(Int(1), Int(2))), std::nullopt), 0); },
       {ErrorKind::GqlParameter, "missing parameter '$missing'", Sp(5, 1)}},
      {"operand that is a bound alias",
       [] { return Case(At(Var("r"), 5), Vec<GqlCaseBranch>(When(Int(1), Int(2))), std::nullopt); },
       Semantic("alias 'r' (Edge) cannot be used as an implicit scalar value", 5)},
      {"WHEN value that is a bound alias",
       [] { return Case(Int(1), Vec<GqlCaseBranch>(When(At(Var("p"), 8), Int(2))), std::nullopt); },
       Semantic("alias 'p' (Path) cannot be used as an implicit scalar value", 8)},
      {"THEN error reaches the caller",
       [] {
         // The only branch is taken, so its division runs and its error becomes the result of the
         // CASE.
         return Case(std::nullopt, Vec<GqlCaseBranch>(When(Bool(true), Bin(GqlBinaryOp::Div, Int(1), Int(0)))),
                     std::nullopt);
       },
       InvalidOp("graph row division by zero")},
  };
  // Uses the same fixture as the value cases above.
  for (const auto& c : errors) expect_error(f.eval(c.build()), c.expected, c.name);
}

// ---- Column keys ----

TEST(GqlEval, RowColumnKeyTotalOrder) {
  // Ascending, each strictly below the next.
  const std::vector<GqlRowColumnKey> ordered = {
      GqlRowColumnKey::node_binding("a"),
      GqlRowColumnKey::node_binding("ab"),
      GqlRowColumnKey::node_binding("b"),
      GqlRowColumnKey::node_binding("\xc3\xa9"),  // high bytes sort after ASCII
      GqlRowColumnKey::edge_binding("a"),
      GqlRowColumnKey::node_property("a", "z"),
      GqlRowColumnKey::node_property("ab", ""),
      GqlRowColumnKey::node_property("ab", "k"),
      GqlRowColumnKey::edge_property("a", "k"),
      GqlRowColumnKey::node_field("a", GraphNodeField::Id),
      GqlRowColumnKey::node_field("a", GraphNodeField::UpdatedAt),
      GqlRowColumnKey::node_field("b", GraphNodeField::Id),
      GqlRowColumnKey::edge_field("a", GraphEdgeField::From),
      GqlRowColumnKey::edge_field("a", GraphEdgeField::ValidTo),
  };
  // Every pair is compared, including each key with itself. The order of keys must match the order
  // of their indices exactly, so the order is total and strict.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      // The list shows that kind decides first, then alias, then property or field. For example
      // node_property("a", "z") sorts below node_property("ab", ""), and node_field("a",
      // UpdatedAt) below node_field("b", Id).
      EXPECT_TRUE((ordered[i] <=> ordered[j]) == (i <=> j)) << i << " vs " << j;
    }
  }
  // The binding kinds look at the alias only.
  GqlRowColumnKey stray = GqlRowColumnKey::node_binding("n");
  // The property and field members are set on a binding key, where comparison is expected to
  // ignore them.
  stray.property = "ignored";
  stray.field = 3;
  EXPECT_EQ(stray, GqlRowColumnKey::node_binding("n"));
  // Map lookup uses the same ordering, so a binding key with stray members must still be found by
  // a clean key.
  GqlRowColumns columns{{stray, 0}};
  EXPECT_EQ(columns.count(GqlRowColumnKey::node_binding("n")), 1u);
}

// ---- Nesting ----

GqlExpr not_chain(std::size_t depth, GqlExpr leaf) {
  // Wraps the leaf in depth NOTs, innermost first, moving each level into the next.
  GqlExpr e = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) e = Not(std::move(e));
  return e;
}

TEST(GqlEval, DeepExpressionsFailCleanly) {
  // No parameters or row are needed; only nesting depth is tested here.
  EvalFixture f;
  // Within the cap: evaluates (an even count of NOTs leaves the value).
  expect_value(f.eval(not_chain(kGqlEvalMaxDepth - 2, Bool(true))), GqlValue(true), "NOT chain within the cap");
  // Every over-deep case must report this exact message, which includes the cap.
  const std::string message = "GQL expression nesting exceeds " + std::to_string(kGqlEvalMaxDepth) + " levels";
  // kGqlEvalMaxDepth NOTs over a leaf make the "one past the cap" case, which must fail with an
  // error rather than evaluate.
  expect_error(f.eval(not_chain(kGqlEvalMaxDepth, Bool(true))), InvalidOp(message), "NOT chain one past the cap");
  // Far past the cap, evaluation must still stop with the same error rather than exhausting the
  // stack.
  expect_error(f.eval(not_chain(100000, Bool(true))), InvalidOp(message), "100k NOT chain");

  GqlExpr list = Int(1);
  // Nesting through list items must hit the same cap as nesting through unary operators.
  for (int i = 0; i < 100000; ++i) list = List(Exprs(std::move(list)));
  expect_error(f.eval(list), InvalidOp(message), "100k nested list literal");

  GqlExpr sum = Int(1);
  // Each Add nests the previous sum in its left operand, so the depth grows on the left side; this
  // case also expects the cap error.
  for (int i = 0; i < 100000; ++i) sum = Bin(GqlBinaryOp::Add, std::move(sum), Int(1));
  expect_error(f.eval(sum), InvalidOp(message), "100k left-deep sum");
}

}  // namespace
}  // namespace velvaroot
