// Lowering GQL expressions to graph-row expressions: every expression kind, metadata functions and
// endpoint calls turning into field reads by the alias's kind, and the refusals with their codes and spans.
#include <gtest/gtest.h>

#include "gql/lower/lower_expr.hpp"
#include "gql_ast_builders.hpp"
#include "rows/expr/expr_debug.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// The alias table every lowering here runs against has one alias of each kind, so the rewrites
// that depend on kind can be checked per kind. Names absent from it, such as zz and x, exercise
// the unbound path.
const GqlAliasKinds kAliases{
    {"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar}};

// Builders for the expected side, so the table rows stay short. Each builder produces the exact
// GraphExpr form the lowering should emit for a node or edge field read, a binding, or a
// one-argument function call.
GraphExpr node_field(std::string alias, GraphNodeField f) {
  return GraphExpr(GraphExprNodeField{std::move(alias), f});
}
GraphExpr edge_field(std::string alias, GraphEdgeField f) {
  return GraphExpr(GraphExprEdgeField{std::move(alias), f});
}
GraphExpr binding(std::string alias) {
  return GraphExpr(GraphExprBinding{std::move(alias)});
}
GraphExpr fn(GraphScalarFunction f, GraphExpr arg) {
  GraphExprList args;
  args.push_back(std::move(arg));
  return GraphExpr(GraphExprFunction{f, std::move(args)});
}
// Both operands are moved into Box, matching the way a lowered binary node owns its two children.
GraphExpr box_bin(GraphBinaryOp op, GraphExpr l, GraphExpr r) {
  return GraphExpr(GraphExprBinary{op, Box<GraphExpr>(std::move(l)), Box<GraphExpr>(std::move(r))});
}
// The function name gets its own span, separate from any argument's span. This lets the refusal
// rows tell an error anchored at the name (name_at) from one anchored at an argument (arg_at).
GqlExpr call_at(std::string name, std::vector<GqlExpr> args, SourceSpan name_span) {
  return X(GqlFunctionCallExpr{std::move(name), name_span, std::move(args)});
}

// Lowers against kAliases and turns either outcome into text. A success becomes its debug
// rendering; a failure becomes "error: " followed by the message. An unexpected refusal therefore
// shows its message in the EXPECT_EQ diff instead of stopping the test.
std::string lowered(const GqlExpr& e) {
  auto r = gql_lower_expr(e, kAliases);
  if (!r) return "error: " + r.error().message();
  return graph_expr_debug(*r);
}

// Table-driven check: each row pairs a GQL expression with the graph expression it should lower
// to, and both sides are compared as debug strings rather than by structure.
TEST(GqlLowerExpr, KindsOperatorsAndFieldReads) {
  struct Row {
    const char* what;
    GqlExpr in;
    GraphExpr want;
  };
  std::vector<Row> cases;
  // The expected form of a null literal is a default-constructed GraphExpr.
  cases.push_back({"null", Null(), GraphExpr{}});
  cases.push_back({"bool", Bool(true), GraphExpr(GraphExpr::Storage{true})});
  cases.push_back({"int", Int(-4), GraphExpr(GraphExpr::Storage{std::int64_t{-4}})});
  cases.push_back({"float", Float(0.5), GraphExpr(GraphExpr::Storage{0.5})});
  cases.push_back({"string", Str("x"), GraphExpr(GraphExpr::Storage{std::string("x")})});
  cases.push_back({"parameter", Param("p1"), GraphExpr(GraphExprParam{"p1"})});
  // A variable missing from kAliases is still lowered to a plain binding, not refused.
  cases.push_back({"unknown variable", Var("zz"), binding("zz")});
  cases.push_back({"node property", Prop("n", "name"), GraphExpr(GraphExprProperty{"n", "name"})});
  // A property read on an unknown alias is likewise kept as a property read rather than refused.
  cases.push_back({"unknown alias property", Prop("zz", "name"), GraphExpr(GraphExprProperty{"zz", "name"})});
  // Operators map by name, not by position (the enumerations differ in order).
  for (auto [gql, graph] :
       {std::pair{GqlBinaryOp::Add, GraphBinaryOp::Add}, std::pair{GqlBinaryOp::Eq, GraphBinaryOp::Eq},
        std::pair{GqlBinaryOp::In, GraphBinaryOp::In}, std::pair{GqlBinaryOp::Contains, GraphBinaryOp::Contains},
        std::pair{GqlBinaryOp::Div, GraphBinaryOp::Div}}) {
    // Every operator row uses the same operands, 1 and n, so only the operator mapping varies
    // between rows.
    cases.push_back({"binary", Bin(gql, Int(1), Var("n")),
                     box_bin(graph, GraphExpr(GraphExpr::Storage{std::int64_t{1}}), binding("n"))});
  }
  // IsNull with its flag set to true is the IS NOT NULL form, which lowers to the dedicated
  // IsNotNull node.
  cases.push_back({"is not null", IsNull(Var("n"), true), GraphExpr(GraphExprIsNotNull{Box<GraphExpr>(binding("n"))})});
  cases.push_back({"not", Not(Bool(false)),
                   GraphExpr(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(GraphExpr(GraphExpr::Storage{false}))})});
  // Endpoint calls and metadata functions become field reads on the matching alias kind.
  cases.push_back({"id(startNode(r))", Call("ID", Exprs(Call("startNode", Exprs(Var("r"))))),
                   edge_field("r", GraphEdgeField::From)});
  cases.push_back({"id(STARTNODE(r))", Call("id", Exprs(Call("STARTNODE", Exprs(Var("r"))))),
                   edge_field("r", GraphEdgeField::From)});
  cases.push_back(
      {"Id(EndNode(r))", Call("Id", Exprs(Call("EndNode", Exprs(Var("r"))))), edge_field("r", GraphEdgeField::To)});
  // On a node alias the endpoint nesting is not rewritten: it stays as two nested function calls,
  // Id(StartNode(n)).
  cases.push_back({"id(startNode(n)) on a node", Call("id", Exprs(Call("startNode", Exprs(Var("n"))))),
                   fn(GraphScalarFunction::Id, fn(GraphScalarFunction::StartNode, binding("n")))});
  // The same metadata name picks the node or the edge field depending on the alias kind: weight(n)
  // reads the node Weight field, and WEIGHT(r) reads the edge Weight field.
  cases.push_back({"weight(n)", Call("weight", Exprs(Var("n"))), node_field("n", GraphNodeField::Weight)});
  cases.push_back({"weight(r)", Call("WEIGHT", Exprs(Var("r"))), edge_field("r", GraphEdgeField::Weight)});
  cases.push_back({"elementKey(n)", Call("elementKey", Exprs(Var("n"))), node_field("n", GraphNodeField::Key)});
  cases.push_back({"validTo(r)", Call("validTo", Exprs(Var("r"))), edge_field("r", GraphEdgeField::ValidTo)});
  cases.push_back({"createdAt(n)", Call("createdAt", Exprs(Var("n"))), node_field("n", GraphNodeField::CreatedAt)});
  cases.push_back({"id(r)", Call("id", Exprs(Var("r"))), edge_field("r", GraphEdgeField::Id)});
  // id only becomes a field read on a node or an edge. On a path alias, or on a name not in the
  // table, it stays an Id function call.
  cases.push_back({"id(p) on a path", Call("id", Exprs(Var("p"))), fn(GraphScalarFunction::Id, binding("p"))});
  cases.push_back({"id(x) unbound", Call("id", Exprs(Var("x"))), fn(GraphScalarFunction::Id, binding("x"))});
  // nodeIds and edgeIds on a path alias become path field reads. The EDGEIDS row shows that these
  // names also match in any case.
  cases.push_back(
      {"nodeIds(p)", Call("nodeIds", Exprs(Var("p"))), GraphExpr(GraphExprPathField{"p", GraphPathField::NodeIds})});
  cases.push_back(
      {"EDGEIDS(p)", Call("EDGEIDS", Exprs(Var("p"))), GraphExpr(GraphExprPathField{"p", GraphPathField::EdgeIds})});
  // An ordinary scalar function stays a function node, and its argument is lowered recursively.
  cases.push_back({"toUpper-style name", Call("toString", Exprs(Int(1))),
                   fn(GraphScalarFunction::ToString, GraphExpr(GraphExpr::Storage{std::int64_t{1}}))});
  // count(*) has no argument, so the aggregate carries nullopt and distinct false.
  cases.push_back({"count(*)", Agg(GqlAggregateFunction::Count, std::nullopt),
                   GraphExpr(GraphExprAggregate{GraphAggregateFunction::Count, false, std::nullopt})});
  // The third Agg argument marks DISTINCT, which comes out as the aggregate's true flag.
  cases.push_back({"collect(DISTINCT n)", Agg(GqlAggregateFunction::Collect, Var("n"), true),
                   GraphExpr(GraphExprAggregate{GraphAggregateFunction::Collect, true, Box<GraphExpr>(binding("n"))})});
  {
    // For a simple CASE the operand is set, and the written ELSE null lowers to a default
    // GraphExpr.
    GraphExprCase c;
    c.operand.emplace(binding("n"));
    c.branches.push_back(GraphCaseBranch{GraphExpr(GraphExpr::Storage{std::int64_t{1}}), "one"});
    c.else_expr.emplace(GraphExpr{});
    cases.push_back(
        {"simple case", Case(Var("n"), Vec<GqlCaseBranch>(When(Int(1), Str("one"))), Null()), GraphExpr(std::move(c))});
  }
  {
    // A list lowers element by element, keeping the written order.
    GraphExprList items;
    items.push_back(GraphExpr(GraphExpr::Storage{std::int64_t{1}}));
    items.push_back(binding("n"));
    cases.push_back({"list", List(Exprs(Int(1), Var("n"))), GraphExpr(std::move(items))});
  }
  {
    // A key written twice keeps its last value; keys come out in byte order.
    GraphExprMap map;
    // The input map writes a twice, first as 1 and then as 3. The expected map therefore holds a:
    // 3, followed by b: 2.
    map.emplace("a", GraphExpr(GraphExpr::Storage{std::int64_t{3}}));
    map.emplace("b", GraphExpr(GraphExpr::Storage{std::int64_t{2}}));
    cases.push_back(
        {"map", Map(MapLit(Entry("a", Int(1)), Entry("b", Int(2)), Entry("a", Int(3)))), GraphExpr(std::move(map))});
  }
  // Each failing row is tagged with its what text.
  for (const Row& c : cases) EXPECT_EQ(lowered(c.in), graph_expr_debug(c.want)) << c.what;
}

// Every refusal must carry kind GqlSemantic, the exact code, the exact message and the exact span,
// so each row pins all four.
TEST(GqlLowerExpr, RefusalsCarryTheirCodeAndSpan) {
  // The two spans are distinct on purpose. Each row then shows whether its error points at the
  // function name or at the offending argument.
  const SourceSpan name_at = Sp(10, 7);
  const SourceSpan arg_at = Sp(18, 1);
  struct Row {
    const char* what;
    GqlExpr in;
    GqlSemanticCode code;
    std::string message;
    SourceSpan span;
  };
  std::vector<Row> cases;
  {
    // The labels call has its own span, Sp(3, 9). The refusal points at that base expression, not
    // at the property name at offset 13.
    GqlExpr labels = X(GqlFunctionCallExpr{"labels", Sp(0), Exprs(Var("n"))}, Sp(3, 9));
    cases.push_back({"property of a call", X(GqlPropertyAccessExpr{B(std::move(labels)), Id("x", Sp(13))}),
                     GqlSemanticCode::InvalidPropertyAccess,
                     "graph-row lowering supports property access only on bound aliases", Sp(3, 9)});
  }
  // A property on a path is refused at the property name's span, and the message quotes that name
  // ('.name').
  cases.push_back({"property of a path", X(GqlPropertyAccessExpr{B(Var("p")), Id("name", Sp(2, 4))}),
                   GqlSemanticCode::InvalidPropertyAccess,
                   "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.name'",
                   Sp(2, 4)});
  // Arity is checked first, and a wrong count is refused at the name. The message echoes the name
  // as written, so NodeIds keeps its capitals.
  cases.push_back({"nodeIds()", call_at("nodeIds", {}, name_at), GqlSemanticCode::InvalidReturnExpression,
                   "function 'nodeIds' expects exactly one argument", name_at});
  cases.push_back({"NodeIds(p, q)", call_at("NodeIds", Exprs(Var("p"), Var("q")), name_at),
                   GqlSemanticCode::InvalidReturnExpression, "function 'NodeIds' expects exactly one argument",
                   name_at});
  // The argument count is right but the argument is a literal, not a path alias, so the refusal is
  // anchored at the argument's span.
  cases.push_back({"nodeIds(1)", call_at("nodeIds", Exprs(X(GqlLiteralExpr{std::int64_t{1}}, arg_at)), name_at),
                   GqlSemanticCode::InvalidReturnExpression, "function 'nodeIds' expects a path alias argument",
                   arg_at});
  // Metadata a kind lacks falls through to the scalar functions, which do not know the name.
  for (auto [name, alias] :
       {std::pair{"validTo", "n"}, std::pair{"elementKey", "r"}, std::pair{"weight", "x"}, std::pair{"weight", "s"}}) {
    // These cases are validTo on a node, elementKey on an edge, and weight on an unbound name or a
    // scalar. None of them matches a field read, so each reaches the scalar function table, which
    // rejects the name at name_at.
    cases.push_back({name, call_at(name, Exprs(Var(alias)), name_at), GqlSemanticCode::InvalidReturnExpression,
                     "unsupported GQL scalar function", name_at});
  }
  // A second argument also keeps weight from becoming a field read, which yields the same
  // unsupported-function refusal.
  cases.push_back({"weight(n, 1)", call_at("weight", Exprs(Var("n"), Int(1)), name_at),
                   GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function", name_at});
  // The name is checked before any argument: not the path message.
  cases.push_back({"weight(p.x)", call_at("weight", Exprs(Prop("p", "x")), name_at),
                   GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function", name_at});
  // An EXISTS expression cannot be lowered here at all. Its refusal carries the span of the whole
  // EXISTS expression.
  cases.push_back({"exists", X(GqlExistsExpr{}, Sp(7, 12)), GqlSemanticCode::InvalidReturnExpression,
                   "EXISTS subqueries are supported only in graph pipeline predicate execution", Sp(7, 12)});
  // The first failure wins: the left operand's.
  cases.push_back({"first failure", Bin(GqlBinaryOp::And, call_at("nope", {}, name_at), Prop("p", "x")),
                   GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function", name_at});
  // ASSERT_FALSE ends the row before r.error() would be read on a success.
  for (const Row& c : cases) {
    auto r = gql_lower_expr(c.in, kAliases);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::GqlSemantic) << c.what;
    EXPECT_EQ(r.error().semantic_code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(r.error().span(), c.span) << c.what;
  }
}

// The limit is inclusive: a chain exactly kGraphMaxNesting deep lowers, and one level more is
// refused.
TEST(GqlLowerExpr, NestingBeyondWhatGraphRowsEvaluateIsRefused) {
  // Wraps n in depth NOT layers, so depth equals the number of unary levels above the variable.
  const auto chain = [](int depth) {
    GqlExpr e = Var("n");
    for (int i = 0; i < depth; ++i) e = Not(std::move(e));
    return e;
  };
  EXPECT_TRUE(gql_lower_expr(chain(kGraphMaxNesting), kAliases));
  // The 100'000-deep chain shows that the refusal still comes back far past the limit, with the
  // same message.
  for (int depth : {static_cast<int>(kGraphMaxNesting) + 1, 100'000}) {
    auto r = gql_lower_expr(chain(depth), kAliases);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), graph_nesting_error().message());
  }
}

}  // namespace
}  // namespace velvaroot
