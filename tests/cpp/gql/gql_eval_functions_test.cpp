// Function calls of the GQL evaluator (arity, arguments, metadata columns, endpoint ids) and a randomized
// cross-check: scalar operators and functions evaluated as GQL constants give exactly what the graph-row
// layer gives on the same operands, errors included.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql/check/params.hpp"
#include "gql_eval_test_support.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/functions.hpp"
#include "rows/expr/operators.hpp"
#include "rows/plan/output.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

using namespace gql_eval_testing;

using Builder = std::function<GqlExpr()>;

// Wraps the call in a span starting at the given offset: arity and metadata-field errors report
// that offset, while errors about one argument report the argument's own offset (see "coalesce of
// a bound alias", where the call sits at 0 and the error at 9).
GqlExpr CallAt(std::string name, std::vector<GqlExpr> args, std::uint64_t offset) {
  return At(Call(std::move(name), std::move(args)), offset);
}

// Function names match in any letter case. SUBSTRING counts its start from zero and takes an
// optional length ("hello" from 1 gives "ello", with length 3 gives "ell"). coalesce stops at its
// first non-null argument, so the missing $missing parameter is never evaluated. A property absent
// from the row comes back as null, so coalesce falls through to "d".
TEST(GqlEvalFunctions, ScalarFunctionValues) {
  EvalFixture f;
  // Each case holds a Builder rather than an expression, so every case gets a freshly built tree
  // when the loop runs.
  const struct {
    std::string name;
    Builder build;
    GqlValue expected;
  } cases[] = {
      {"SUBSTRING with two arguments", [] { return Call("SUBSTRING", Exprs(Str("hello"), Int(1))); }, StrV("ello")},
      {"substring with three arguments", [] { return Call("substring", Exprs(Str("hello"), Int(1), Int(3))); },
       StrV("ell")},
      {"coalesce skips nulls and never reaches $missing",
       [] { return Call("coalesce", Exprs(Null(), Int(1), Param("missing"))); }, IntV(1)},
      {"coalesce of nulls", [] { return Call("coalesce", Exprs(Null(), Null())); }, GqlValue{}},
      {"coalesce of a map property that is absent", [] { return Call("Coalesce", Exprs(Prop("n", "x"), Str("d"))); },
       StrV("d")},
      {"toInteger", [] { return Call("toInteger", Exprs(Str("42"))); }, IntV(42)},
      {"TOFLOAT", [] { return Call("TOFLOAT", Exprs(Int(2))); }, FloatV(2.0)},
      {"toString of a float", [] { return Call("tostring", Exprs(Float(1.0))); }, StrV("1")},
      {"abs", [] { return Call("abs", Exprs(Int(-3))); }, IntV(3)},
      {"upper", [] { return Call("Upper", Exprs(Str("ab"))); }, StrV("AB")},
      {"size of a list is unsigned", [] { return Call("size", Exprs(List(Exprs(Int(1), Int(2))))); }, UIntV(2)},
      {"head", [] { return Call("head", Exprs(List(Exprs(Str("a"), Str("b"))))); }, StrV("a")},
      {"last of an empty list", [] { return Call("last", Exprs(List({}))); }, GqlValue{}},
      {"nested calls", [] { return Call("trim", Exprs(Call("lower", Exprs(Str("  AbC "))))); }, StrV("abc")},
  };
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);
}

// Binding n to a node value makes Var("n") a non-scalar operand for the "node value" cases. The
// "coalesce of a bound alias" case expects r to be reported as an Edge alias although no column
// for r is set here. Arity messages quote the function name exactly as written ("SubString",
// "ABS").
TEST(GqlEvalFunctions, ScalarFunctionErrors) {
  EvalFixture f;
  // GqlNodeValue{} stands for a whole node, which scalar functions refuse both directly and inside
  // a list ("size of a list holding a node").
  f.set(GqlRowColumnKey::node_binding("n"), GqlValue(GqlNodeValue{}));
  const struct {
    std::string name;
    Builder build;
    ExpectedError expected;
  } cases[] = {
      {"substring with one argument", [] { return CallAt("SubString", Exprs(Str("x")), 3); },
       Semantic("function 'SubString' expects two or three arguments", 3)},
      {"substring with four arguments", [] { return CallAt("substring", Exprs(Str("x"), Int(1), Int(1), Int(1)), 3); },
       Semantic("function 'substring' expects two or three arguments", 3)},
      {"COALESCE without arguments", [] { return CallAt("COALESCE", {}, 2); },
       Semantic("function 'COALESCE' expects at least one argument", 2)},
      {"toInteger with two arguments keeps the spelling",
       [] { return CallAt("toInteger", Exprs(Int(1), Param("missing")), 4); },
       Semantic("function 'toInteger' expects exactly one argument", 4)},
      {"abs without arguments", [] { return CallAt("ABS", {}, 1); },
       Semantic("function 'ABS' expects exactly one argument", 1)},
      {"coalesce of a bound alias", [] { return CallAt("coalesce", Exprs(At(Var("r"), 9)), 0); },
       Semantic("alias 'r' (Edge) cannot be used as an implicit scalar value", 9)},
      {"coalesce of a node value", [] { return CallAt("coalesce", Exprs(Null(), At(Var("n"), 7)), 0); },
       Semantic("scalar function expects scalar, list, map, or null input", 7)},
      {"size of a list holding a node", [] { return CallAt("size", Exprs(At(List(Exprs(Var("n"))), 5)), 0); },
       Semantic("scalar function expects scalar, list, map, or null input", 5)},
      {"first failing argument ends the call",
       [] { return CallAt("substring", Exprs(At(Param("a"), 4), At(Param("b"), 8)), 0); },
       {ErrorKind::GqlParameter, "missing parameter '$a'", Sp(4, 1)}},
      {"graph-row argument errors pass through", [] { return Call("upper", Exprs(Int(1))); },
       InvalidOp("graph row function upper expects string or null input")},
  };
  // Arguments are evaluated left to right and the first error wins: with both $a and $b missing
  // only $a is reported, at Sp(4, 1). Errors raised by the graph-row function itself, such as
  // upper(1), come back unchanged as InvalidOp.
  for (const auto& c : cases) expect_error(f.eval(c.build()), c.expected, c.name);
}

// Metadata functions read the row column keyed by alias and field, so they need no node or edge
// values in the row. id(startNode(r)) reads r's From column (1) and id(endNode(r)) reads its To
// column (2).
TEST(GqlEvalFunctions, MetadataFunctionsReadColumns) {
  EvalFixture f;
  f.set(GqlRowColumnKey::node_field("n", GraphNodeField::Id), UIntV(7));
  f.set(GqlRowColumnKey::node_field("n", GraphNodeField::Weight), FloatV(0.5));
  f.set(GqlRowColumnKey::node_field("n", GraphNodeField::Key), StrV("alice"));
  f.set(GqlRowColumnKey::node_field("n", GraphNodeField::Labels), ListV({StrV("Person")}));
  f.set(GqlRowColumnKey::edge_field("r", GraphEdgeField::Id), UIntV(11));
  f.set(GqlRowColumnKey::edge_field("r", GraphEdgeField::From), UIntV(1));
  f.set(GqlRowColumnKey::edge_field("r", GraphEdgeField::To), UIntV(2));
  // The expected results show that validTo of an edge, like id, keeps the stored kind: IntV(99)
  // comes back as IntV and the ids as UIntV.
  f.set(GqlRowColumnKey::edge_field("r", GraphEdgeField::ValidTo), IntV(99));
  f.set(GqlRowColumnKey::edge_field("r", GraphEdgeField::Label), StrV("KNOWS"));
  // Both helpers capture their strings by value, because each Builder runs after the helper's
  // parameters are gone.
  const auto one = [](std::string fn, std::string alias) {
    return Builder([=] { return Call(fn, Exprs(Var(alias))); });
  };
  const auto endpoint = [](std::string outer, std::string inner, std::string alias) {
    return Builder([=] { return Call(outer, Exprs(Call(inner, Exprs(Var(alias))))); });
  };
  const struct {
    std::string name;
    Builder build;
    GqlValue expected;
  } cases[] = {
      {"id of a node", one("id", "n"), UIntV(7)},
      {"ID of a node in any case", one("ID", "n"), UIntV(7)},
      {"weight of a node", one("weight", "n"), FloatV(0.5)},
      {"elementKey of a node", one("elementKey", "n"), StrV("alice")},
      {"createdAt of a node without the column", one("createdAt", "n"), GqlValue{}},
      {"labels of a node", one("labels", "n"), ListV({StrV("Person")})},
      {"id of an edge", one("id", "r"), UIntV(11)},
      {"validTo of an edge", one("VALIDTO", "r"), IntV(99)},
      {"type of an edge", one("type", "r"), StrV("KNOWS")},
      {"labels of an edge reads the node column", one("labels", "r"), GqlValue{}},
      {"type of a node reads the edge column", one("type", "n"), GqlValue{}},
      {"labels of a path", one("labels", "p"), GqlValue{}},
      {"id(startNode(r))", endpoint("id", "startNode", "r"), UIntV(1)},
      {"ID(ENDNODE(r))", endpoint("ID", "ENDNODE", "r"), UIntV(2)},
  };
  for (const auto& c : cases) expect_value(f.eval(c.build()), c.expected, c.name);

  // An empty row: every metadata read is Null.
  EvalFixture empty;
  // Metadata reads on an empty row give Null too; nothing requires an alias to have columns.
  for (const char* fn : {"id", "weight", "createdAt", "updatedAt", "elementKey"}) {
    expect_value(empty.eval(Call(fn, Exprs(Var("n")))), GqlValue{}, std::string(fn) + "(n) on an empty row");
  }
  // An endpoint id on an empty row also yields Null, not the "expects an edge alias" error of the
  // next test.
  expect_value(empty.eval(Call("id", Exprs(Call("endNode", Exprs(Var("r")))))), GqlValue{}, "id(endNode(r)) empty");
}

// For an unrecognized name the cases show this order of checks: exactly one argument, then that
// the argument is a bare alias (a literal or a property is refused), then that the alias is known,
// and only then is the name rejected. A supported field asked of the wrong target (validFrom of a
// node, id of a path, weight of a scalar alias) gets the shared "refused" message at the call's
// offset.
TEST(GqlEvalFunctions, MetadataAndUnknownFunctionErrors) {
  EvalFixture f;
  const auto refused = "metadata function target does not support this metadata field";
  const struct {
    std::string name;
    Builder build;
    ExpectedError expected;
  } cases[] = {
      {"validFrom of a node", [] { return CallAt("validFrom", Exprs(Var("n")), 2); }, Semantic(refused, 2)},
      {"validTo of a node", [] { return CallAt("validto", Exprs(Var("n")), 2); }, Semantic(refused, 2)},
      {"elementKey of an edge", [] { return CallAt("elementKey", Exprs(Var("r")), 3); }, Semantic(refused, 3)},
      {"id of a path", [] { return CallAt("id", Exprs(Var("p")), 4); }, Semantic(refused, 4)},
      {"weight of a scalar alias", [] { return CallAt("weight", Exprs(Var("s")), 4); }, Semantic(refused, 4)},
      {"id(startNode(n)) for a node alias", [] { return CallAt("id", Exprs(Call("startNode", Exprs(Var("n")))), 5); },
       Semantic("startNode()/endNode() inside id() expects an edge alias", 5)},
      {"id(endNode(x)) for an unknown alias", [] { return CallAt("id", Exprs(Call("endNode", Exprs(Var("x")))), 5); },
       Semantic("startNode()/endNode() inside id() expects an edge alias", 5)},
      {"length of a path", [] { return CallAt("length", Exprs(Var("p")), 6); },
       Semantic("unsupported GQL scalar function", 6)},
      {"nodes of a path", [] { return CallAt("nodes", Exprs(Var("p")), 6); },
       Semantic("unsupported GQL scalar function", 6)},
      {"unknown name over a known alias", [] { return CallAt("frobnicate", Exprs(Var("n")), 6); },
       Semantic("unsupported GQL scalar function", 6)},
      {"unknown name over two arguments", [] { return CallAt("frobnicate", Exprs(Var("n"), Var("r")), 7); },
       Semantic("GQL scalar functions expect one argument", 7)},
      {"unknown name without arguments", [] { return CallAt("frobnicate", {}, 7); },
       Semantic("GQL scalar functions expect one argument", 7)},
      {"unknown name over a literal", [] { return CallAt("frobnicate", Exprs(Int(1)), 8); },
       Semantic("GQL scalar functions expect a bound alias argument", 8)},
      {"id over a property", [] { return CallAt("id", Exprs(Prop("n", "id")), 8); },
       Semantic("GQL scalar functions expect a bound alias argument", 8)},
      {"unknown name over an unknown alias", [] { return CallAt("frobnicate", Exprs(Var("x")), 9); },
       Semantic("unknown alias during GQL function evaluation", 9)},
  };
  for (const auto& c : cases) expect_error(f.eval(c.build()), c.expected, c.name);
}

// ---- Cross-check against the graph-row layer ----

// Operand pool: every plain kind with the values where arithmetic and comparison get interesting.
std::vector<GqlParamValue> operand_pool() {
  // The extremes are there to hit overflow and mixed-sign paths. 1 << 63 is one above the largest
  // int64, so it exists only as an unsigned value. -0.0 checks zero handling in Div and
  // comparisons, 1e308 overflows when multiplied, and "12" and "1.5" feed the string-to-number
  // conversions.
  constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxUInt = std::numeric_limits<std::uint64_t>::max();
  return {
      GqlParamValue{},
      GqlParamValue{true},
      GqlParamValue{false},
      GqlParamValue{std::int64_t{0}},
      GqlParamValue{std::int64_t{-7}},
      GqlParamValue{std::int64_t{3}},
      GqlParamValue{kMaxInt},
      GqlParamValue{kMinInt},
      GqlParamValue{std::uint64_t{3}},
      GqlParamValue{kMaxUInt},
      GqlParamValue{std::uint64_t{1} << 63},
      GqlParamValue{0.5},
      GqlParamValue{-0.0},
      GqlParamValue{3.0},
      GqlParamValue{1e308},
      GqlParamValue{-2.5},
      GqlParamValue{std::string("")},
      GqlParamValue{std::string("abc")},
      GqlParamValue{std::string(" Ab ")},
      GqlParamValue{std::string("12")},
      GqlParamValue{std::string("1.5")},
      GqlParamValue{GqlParamBytes{"ab"}},
      GqlParamValue{GqlParamList{GqlParamValue{std::int64_t{1}}, GqlParamValue{std::string("abc")}}},
      GqlParamValue{GqlParamList{GqlParamValue{}, GqlParamValue{3.0}}},
      GqlParamValue{GqlParamList{}},
      GqlParamValue{GqlParamMapEntries{{"k", GqlParamValue{std::int64_t{1}}}}},
  };
}

// Sends a pool value through the same chain a parameter takes on its way into the evaluator
// (param, GQL value, graph value, graph-row value), so both sides of the cross-check start from
// the same operand.
GraphRowValue graph_operand(const GqlParamValue& p) {
  auto graph = gql_value_to_graph(gql_param_to_value(p));
  EXPECT_TRUE(graph.has_value());
  auto row = graph_row_value_from_value(*graph);
  EXPECT_TRUE(row.has_value());
  return std::move(*row);
}

// The GQL outcome must be the graph-row result (compared as graph values) or the very same error.
void expect_same_as_graph_row(const GqlEvalOutcome& got, const Result<GraphRowValue>& want, const std::string& what) {
  // A failed graph-row result means the GQL side must return an equal EngineError, not just some
  // error.
  if (!want) {
    const auto* e = std::get_if<EngineError>(&got);
    ASSERT_NE(e, nullptr) << what << ": expected " << want.error().debug_repr() << ", got " << outcome_text(got);
    EXPECT_EQ(*e, want.error()) << what;
    return;
  }
  const auto* v = std::get_if<GqlValue>(&got);
  ASSERT_NE(v, nullptr) << what << ": expected " << want->debug_repr() << ", got " << outcome_text(got);
  // A successful graph-row result is turned into its id-output graph value and the GQL value into
  // a graph value, so both sides are compared with graph_value_eq as graph values.
  auto want_out = graph_value_to_id_output(*want);
  ASSERT_TRUE(want_out.has_value()) << what;
  auto got_graph = gql_value_to_graph(*v);
  ASSERT_TRUE(got_graph.has_value()) << what;
  EXPECT_TRUE(graph_value_eq(*got_graph, *want_out))
      << what << ": expected " << want_out->debug_repr() << ", got " << got_graph->debug_repr();
}

TEST(GqlEvalFunctions, ConstantsComputeWhatTheGraphRowLayerComputes) {
  // The fixed seed, recorded by SCOPED_TRACE, makes every run draw the same 3000 operand pairs and
  // operations, so a failing iteration number can be replayed.
  const std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pool = operand_pool();
  EvalFixture f;
  const struct {
    GqlBinaryOp gql;
    GraphBinaryOp graph;
  } ops[] = {
      {GqlBinaryOp::Add, GraphBinaryOp::Add},
      {GqlBinaryOp::Sub, GraphBinaryOp::Sub},
      {GqlBinaryOp::Mul, GraphBinaryOp::Mul},
      {GqlBinaryOp::Div, GraphBinaryOp::Div},
      {GqlBinaryOp::Eq, GraphBinaryOp::Eq},
      {GqlBinaryOp::Neq, GraphBinaryOp::Neq},
      {GqlBinaryOp::Lt, GraphBinaryOp::Lt},
      {GqlBinaryOp::Le, GraphBinaryOp::Le},
      {GqlBinaryOp::Gt, GraphBinaryOp::Gt},
      {GqlBinaryOp::Ge, GraphBinaryOp::Ge},
      {GqlBinaryOp::In, GraphBinaryOp::In},
      {GqlBinaryOp::StartsWith, GraphBinaryOp::StartsWith},
      {GqlBinaryOp::EndsWith, GraphBinaryOp::EndsWith},
      {GqlBinaryOp::Contains, GraphBinaryOp::Contains},
  };
  const struct {
    const char* name;
    GraphScalarFunction function;
  } functions[] = {
      {"toString", GraphScalarFunction::ToString}, {"toInteger", GraphScalarFunction::ToInteger},
      {"toFloat", GraphScalarFunction::ToFloat},   {"abs", GraphScalarFunction::Abs},
      {"floor", GraphScalarFunction::Floor},       {"ceil", GraphScalarFunction::Ceil},
      {"round", GraphScalarFunction::Round},       {"lower", GraphScalarFunction::Lower},
      {"upper", GraphScalarFunction::Upper},       {"trim", GraphScalarFunction::Trim},
      {"size", GraphScalarFunction::Size},         {"head", GraphScalarFunction::Head},
      {"last", GraphScalarFunction::Last},         {"coalesce", GraphScalarFunction::Coalesce},
  };
  // Each iteration binds $a and $b (possibly the same pool entry) and checks one random binary
  // operator, one random one-argument function on $a, one random unary operator on $a, and
  // substring($a, $b). The arguments are passed as parameters, so the GQL side evaluates
  // constants.
  for (int i = 0; i < 3000; ++i) {
    const GqlParamValue& a = pool[rng() % pool.size()];
    const GqlParamValue& b = pool[rng() % pool.size()];
    f.params["a"] = a;
    f.params["b"] = b;
    const GraphRowValue ga = graph_operand(a);
    const GraphRowValue gb = graph_operand(b);
    const std::string tag = "iteration " + std::to_string(i) + " a=" + ga.debug_repr() + " b=" + gb.debug_repr();

    const auto& op = ops[rng() % std::size(ops)];
    expect_same_as_graph_row(f.eval(Bin(op.gql, Param("a"), Param("b"))), graph_binary_op_apply(op.graph, ga, gb),
                             tag + " op " + std::string(gql_binary_op_text(op.gql)));

    const auto& fn = functions[rng() % std::size(functions)];
    // The continue also skips the unary and substring checks for that iteration, so null $a with
    // coalesce gets no check at all.
    if (fn.function == GraphScalarFunction::Coalesce && ga.is_null()) continue;  // coalesce passes on non-null
    const GraphRowValue args[] = {ga};
    expect_same_as_graph_row(f.eval(Call(fn.name, Exprs(Param("a")))), graph_scalar_function_apply(fn.function, args),
                             tag + " " + fn.name);

    // The low bit of a fresh draw picks Not or Neg, and the graph-row side is given the matching
    // GraphUnaryOp.
    const GqlUnaryOp unary = (rng() & 1) ? GqlUnaryOp::Not : GqlUnaryOp::Neg;
    expect_same_as_graph_row(
        f.eval(X(GqlUnaryExpr{unary, B(Param("a"))})),
        graph_row_apply_unary(unary == GqlUnaryOp::Not ? GraphUnaryOp::Not : GraphUnaryOp::Neg, ga), tag + " unary");

    // $b comes from the whole pool, so substring is also checked against non-integer, negative and
    // huge start values, where both layers must agree on the error.
    const GraphRowValue sub_args[] = {ga, gb};
    expect_same_as_graph_row(f.eval(Call("substring", Exprs(Param("a"), Param("b")))),
                             graph_scalar_function_apply(GraphScalarFunction::Substring, sub_args), tag + " substring");
  }
}

}  // namespace
}  // namespace velvaroot
