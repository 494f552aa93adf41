/*
 * Rewrites a parsed GQL expression tree as a graph-row GraphExpr tree. The Lowering class walks
 * the tree recursively: std::visit sends each node to the overload of one() for its kind, and a
 * depth counter, checked against kGraphMaxNesting, travels down with it. Function calls try three
 * things in order: a direct field read for an endpoint or metadata call on a known alias, then
 * nodeIds/edgeIds as a path field, then the scalar function table. The alias-kind map is shared
 * read-only by reference and decides which calls become field reads. The operator and aggregate
 * enumerations are translated by switch.
 */
#include "gql/lower/lower_expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace velvaroot {

namespace {

// The size test runs first, so strings of different lengths are rejected before two lowercased
// copies are built.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && gql_ascii_lower(a) == gql_ascii_lower(b);
}

// This only builds the error; callers wrap it with fail() to return it as a Result.
EngineError semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

}  // namespace

// The two operator enumerations list their members in different orders.
GraphAggregateFunction gql_graph_aggregate(GqlAggregateFunction f) noexcept {
  switch (f) {
    case GqlAggregateFunction::Count:
      return GraphAggregateFunction::Count;
    case GqlAggregateFunction::Sum:
      return GraphAggregateFunction::Sum;
    case GqlAggregateFunction::Avg:
      return GraphAggregateFunction::Avg;
    case GqlAggregateFunction::Min:
      return GraphAggregateFunction::Min;
    case GqlAggregateFunction::Max:
      return GraphAggregateFunction::Max;
    case GqlAggregateFunction::Collect:
      return GraphAggregateFunction::Collect;
  }
  // Reached only when f matches none of the cases above; such a value becomes Count.
  return GraphAggregateFunction::Count;
}

GraphBinaryOp gql_graph_binary_op(GqlBinaryOp op) noexcept {
  switch (op) {
    case GqlBinaryOp::Or:
      return GraphBinaryOp::Or;
    case GqlBinaryOp::And:
      return GraphBinaryOp::And;
    case GqlBinaryOp::Add:
      return GraphBinaryOp::Add;
    case GqlBinaryOp::Sub:
      return GraphBinaryOp::Sub;
    case GqlBinaryOp::Mul:
      return GraphBinaryOp::Mul;
    case GqlBinaryOp::Div:
      return GraphBinaryOp::Div;
    case GqlBinaryOp::Eq:
      return GraphBinaryOp::Eq;
    case GqlBinaryOp::Neq:
      return GraphBinaryOp::Neq;
    case GqlBinaryOp::Lt:
      return GraphBinaryOp::Lt;
    case GqlBinaryOp::Le:
      return GraphBinaryOp::Le;
    case GqlBinaryOp::Gt:
      return GraphBinaryOp::Gt;
    case GqlBinaryOp::Ge:
      return GraphBinaryOp::Ge;
    case GqlBinaryOp::In:
      return GraphBinaryOp::In;
    case GqlBinaryOp::StartsWith:
      return GraphBinaryOp::StartsWith;
    case GqlBinaryOp::EndsWith:
      return GraphBinaryOp::EndsWith;
    case GqlBinaryOp::Contains:
      return GraphBinaryOp::Contains;
  }
  // Reached only when op matches none of the cases above; such a value becomes Or.
  return GraphBinaryOp::Or;
}

namespace {

// A node alias reads a GraphNodeField and an edge alias a GraphEdgeField. A path or any other kind
// gets none, and so does a function the kind lacks, such as ValidFrom on a node.
std::optional<GraphExpr> metadata_field(GqlMetadataFunction f, const std::string& alias, GqlAliasKind kind) {
  if (kind == GqlAliasKind::Node) {
    if (auto field = gql_metadata_node_field(f)) return GraphExpr(GraphExprNodeField{alias, *field});
  } else if (kind == GqlAliasKind::Edge) {
    if (auto field = gql_metadata_edge_field(f)) return GraphExpr(GraphExprEdgeField{alias, *field});
  }
  return std::nullopt;
}

// None when the name is not a known alias. Callers compare the optional directly with an
// enumerator, so an unknown name never equals Path or Edge.
std::optional<GqlAliasKind> kind_of(const GqlAliasKinds& aliases, std::string_view name) {
  const auto it = aliases.find(name);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

// Holds only a reference to the alias kinds, so each lower() call is independent. The referenced
// map must outlive the object; gql_lower_expr uses a temporary, which meets this.
class Lowering {
 public:
  explicit Lowering(const GqlAliasKinds& aliases) : aliases_(aliases) {}

  // Recursive with the expression: the depth guard keeps it within what graph-row expressions may nest,
  // whatever limit the parser was given.
  Result<GraphExpr> lower(const GqlExpr& e, std::size_t depth) {
    // The root is at depth 0. With a limit of N, nodes at depths 0 to N pass and the first node at
    // depth N+1 fails. The check comes before the visit, so nothing below that node is examined.
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    // Each alternative held in e.kind needs a matching one() overload; without one the code does
    // not compile.
    return std::visit([&](const auto& k) { return one(e, k, depth); }, e.kind);
  }

 private:
  // Unwraps a boxed subexpression and counts one more level of nesting.
  Result<GraphExpr> child(const GqlBox<GqlExpr>& e, std::size_t depth) { return lower(*e, depth + 1); }

  // A monostate literal becomes a default-constructed GraphExpr. Every other literal alternative
  // is stored unchanged in GraphExpr::Storage.
  Result<GraphExpr> one(const GqlExpr&, const GqlLiteralExpr& k, std::size_t) {
    return std::visit(
        [](const auto& v) -> GraphExpr {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return GraphExpr{};
          } else {
            return GraphExpr(GraphExpr::Storage{v});
          }
        },
        k.value);
  }
  // Only the name is kept. The parameter is not looked up in any parameter map here; its value is
  // supplied when the expression is evaluated.
  Result<GraphExpr> one(const GqlExpr&, const GqlParameterExpr& k, std::size_t) {
    return GraphExpr(GraphExprParam{k.name});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlVariableExpr& k, std::size_t) {
    return GraphExpr(GraphExprBinding{k.name});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlPropertyAccessExpr& k, std::size_t) {
    // Only `alias.key` is accepted. Something like `f(x).key` or `[1].key` fails at the span of
    // the object.
    const auto* variable = std::get_if<GqlVariableExpr>(&k.object->kind);
    if (variable == nullptr) {
      return fail(semantic(GqlSemanticCode::InvalidPropertyAccess,
                           "graph-row lowering supports property access only on bound aliases", k.object->span));
    }
    // An unknown name yields none, which is not Path, so it falls through to the ordinary property
    // read below.
    const auto kind = kind_of(aliases_, variable->name);
    if (kind == GqlAliasKind::Path) {
      return fail(semantic(GqlSemanticCode::InvalidPropertyAccess,
                           fmt::format("paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) "
                                       "instead of '.{}'",
                                       k.key.name),
                           k.key.span));
    }
    // A projected value (a map from WITH, say) reads its entry at run time.
    return GraphExpr(GraphExprProperty{variable->name, k.key.name});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlUnaryExpr& k, std::size_t depth) {
    auto operand = child(k.operand, depth);
    if (!operand) return operand;
    // Any unary operator other than Not becomes Neg.
    const GraphUnaryOp op = k.op == GqlUnaryOp::Not ? GraphUnaryOp::Not : GraphUnaryOp::Neg;
    return GraphExpr(GraphExprUnary{op, Box<GraphExpr>(std::move(*operand))});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlBinaryExpr& k, std::size_t depth) {
    // The left side is lowered before the right, so when both sides hold errors, the left one is
    // reported.
    auto left = child(k.left, depth);
    if (!left) return left;
    auto right = child(k.right, depth);
    if (!right) return right;
    return GraphExpr(GraphExprBinary{gql_graph_binary_op(k.op), Box<GraphExpr>(std::move(*left)),
                                     Box<GraphExpr>(std::move(*right))});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlIsNullExpr& k, std::size_t depth) {
    auto operand = child(k.operand, depth);
    if (!operand) return operand;
    // A negated test becomes its own IsNotNull node rather than Not wrapped around IsNull.
    if (k.negated) return GraphExpr(GraphExprIsNotNull{Box<GraphExpr>(std::move(*operand))});
    return GraphExpr(GraphExprIsNull{Box<GraphExpr>(std::move(*operand))});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlFunctionCallExpr& k, std::size_t depth) {
    // This runs before the scalar lookup, so id(n) on a bound node alias becomes a field read.
    // When the name is not a known alias, the call falls through to the id scalar function
    // instead.
    if (auto field = gql_lower_endpoint_call(k.name, k.args, aliases_)) return std::move(*field);
    // The Result has three states: an error, none (the call is not nodeIds or edgeIds), or a path
    // field. The branch is entered on an error or a field; none moves on to the scalar lookup.
    if (auto path_ids = gql_lower_path_id_call(k); !path_ids || *path_ids) {
      if (!path_ids) return fail(std::move(path_ids.error()));
      return std::move(**path_ids);
    }
    // An unknown name fails here before any argument is lowered, so errors inside its arguments
    // are never reported.
    auto function = gql_scalar_function_from_name(k.name, k.name_span);
    if (!function) return fail(std::move(function.error()));
    GraphExprList args;
    for (const GqlExpr& arg : k.args) {
      // Arguments are held by value rather than boxed, so they call lower with depth + 1 directly
      // instead of going through child().
      auto lowered = lower(arg, depth + 1);
      if (!lowered) return lowered;
      args.push_back(std::move(*lowered));
    }
    return GraphExpr(GraphExprFunction{*function, std::move(args)});
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlAggregateExpr& k, std::size_t depth) {
    // An aggregate without an argument leaves arg empty; DISTINCT is carried over unchanged.
    GraphExprAggregate out{gql_graph_aggregate(k.function), k.distinct, std::nullopt};
    if (k.argument) {
      auto arg = child(k.argument, depth);
      if (!arg) return arg;
      out.arg.emplace(std::move(*arg));
    }
    return GraphExpr(std::move(out));
  }
  // Every EXISTS reaching this lowering is refused at the span of the whole expression.
  Result<GraphExpr> one(const GqlExpr& e, const GqlExistsExpr&, std::size_t) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         "EXISTS subqueries are supported only in graph pipeline predicate execution", e.span));
  }
  // The parts are lowered in a fixed order: operand, then each branch's WHEN and THEN, then ELSE.
  // The first part that fails stops the lowering and its error is returned.
  Result<GraphExpr> one(const GqlExpr&, const GqlCaseExpr& k, std::size_t depth) {
    GraphExprCase out;
    if (k.operand) {
      auto operand = child(k.operand, depth);
      if (!operand) return operand;
      out.operand.emplace(std::move(*operand));
    }
    for (const GqlCaseBranch& branch : k.branches) {
      auto when = lower(branch.when_expr, depth + 1);
      if (!when) return when;
      auto then = lower(branch.then_expr, depth + 1);
      if (!then) return then;
      out.branches.push_back(GraphCaseBranch{std::move(*when), std::move(*then)});
    }
    if (k.else_expr) {
      auto otherwise = child(k.else_expr, depth);
      if (!otherwise) return otherwise;
      out.else_expr.emplace(std::move(*otherwise));
    }
    return GraphExpr(std::move(out));
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlListExpr& k, std::size_t depth) {
    GraphExprList items;
    for (const GqlExpr& item : k.items) {
      auto lowered = lower(item, depth + 1);
      if (!lowered) return lowered;
      items.push_back(std::move(*lowered));
    }
    return GraphExpr(std::move(items));
  }
  Result<GraphExpr> one(const GqlExpr&, const GqlMapExpr& k, std::size_t depth) {
    // Values lower in written order; a key written twice keeps its last value.
    GraphExprMap map;
    for (const GqlMapEntry& entry : k.map.entries) {
      auto lowered = lower(entry.value, depth + 1);
      if (!lowered) return lowered;
      map.insert_or_assign(entry.key, std::move(*lowered));
    }
    return GraphExpr(std::move(map));
  }

  // A reference, not a copy; see the class comment on lifetime.
  const GqlAliasKinds& aliases_;
};

}  // namespace

// elementKey maps to the node's Key field. The default covers ValidFrom, ValidTo and Other.
std::optional<GraphNodeField> gql_metadata_node_field(GqlMetadataFunction f) noexcept {
  switch (f) {
    case GqlMetadataFunction::Id:
      return GraphNodeField::Id;
    case GqlMetadataFunction::ElementKey:
      return GraphNodeField::Key;
    case GqlMetadataFunction::Weight:
      return GraphNodeField::Weight;
    case GqlMetadataFunction::CreatedAt:
      return GraphNodeField::CreatedAt;
    case GqlMetadataFunction::UpdatedAt:
      return GraphNodeField::UpdatedAt;
    default:
      return std::nullopt;  // nodes have no validity
  }
}

std::optional<GraphEdgeField> gql_metadata_edge_field(GqlMetadataFunction f) noexcept {
  switch (f) {
    case GqlMetadataFunction::Id:
      return GraphEdgeField::Id;
    case GqlMetadataFunction::Weight:
      return GraphEdgeField::Weight;
    case GqlMetadataFunction::CreatedAt:
      return GraphEdgeField::CreatedAt;
    case GqlMetadataFunction::UpdatedAt:
      return GraphEdgeField::UpdatedAt;
    case GqlMetadataFunction::ValidFrom:
      return GraphEdgeField::ValidFrom;
    case GqlMetadataFunction::ValidTo:
      return GraphEdgeField::ValidTo;
    default:
      return std::nullopt;  // edges have no key
  }
}

Result<GraphScalarFunction> gql_scalar_function_from_name(std::string_view name, const SourceSpan& span) {
  // A null entry means the name is not in the function table. That case fails with the call's name
  // span.
  if (const FunctionEntry* entry = function_by_gql_name(name)) return entry->function;
  return fail(semantic(GqlSemanticCode::InvalidReturnExpression, "unsupported GQL scalar function", span));
}

std::optional<GraphExpr> gql_lower_endpoint_call(std::string_view name, std::span<const GqlExpr> arguments,
                                                 const GqlAliasKinds& aliases) {
  // The id(startNode(r)) / id(endNode(r)) form is matched first. When its variable is not an Edge
  // alias, the function returns none at once, without trying the metadata route; the caller then
  // lowers the call as an ordinary function.
  if (auto call = gql_match_endpoint_id_call(name, arguments)) {
    if (kind_of(aliases, call->variable) != GqlAliasKind::Edge) return std::nullopt;
    const GraphEdgeField field = call->endpoint == GqlEndpoint::Start ? GraphEdgeField::From : GraphEdgeField::To;
    return GraphExpr(GraphExprEdgeField{call->variable, field});
  }
  // The name is lowercased before the lookup, so ID(n) and id(n) select the same metadata
  // function.
  const GqlMetadataFunction function = gql_metadata_function_from_name(gql_ascii_lower(name));
  // Only a single bare known alias qualifies. For example, weight(n, 1), weight(n.x) and weight(m)
  // with m unbound all return none and are lowered as ordinary calls.
  if (function == GqlMetadataFunction::Other || arguments.size() != 1) return std::nullopt;
  const auto* variable = std::get_if<GqlVariableExpr>(&arguments[0].kind);
  if (variable == nullptr) return std::nullopt;
  const auto kind = kind_of(aliases, variable->name);
  if (!kind) return std::nullopt;
  return metadata_field(function, variable->name, *kind);
}

Result<GraphExpr> gql_lower_expr(const GqlExpr& expr, const GqlAliasKinds& aliases) {
  // Lowering starts at depth 0.
  return Lowering(aliases).lower(expr, 0);
}

Result<std::optional<GraphExpr>> gql_lower_path_id_call(const GqlFunctionCallExpr& call) {
  // The match ignores ASCII case, so NODEIDS(p) matches too.
  const bool node_ids = iequals(call.name, "nodeIds");
  // An empty optional tells the caller the call is neither function, so it should look elsewhere.
  if (!node_ids && !iequals(call.name, "edgeIds")) return std::optional<GraphExpr>();
  if (call.args.size() != 1) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         fmt::format("function '{}' expects exactly one argument", call.name), call.name_span));
  }
  // Only the argument's form is checked: any bare variable, whatever its alias kind, becomes a
  // path field read.
  const auto* variable = std::get_if<GqlVariableExpr>(&call.args[0].kind);
  if (variable == nullptr) {
    return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                         fmt::format("function '{}' expects a path alias argument", call.name), call.args[0].span));
  }
  return std::optional<GraphExpr>(
      GraphExpr(GraphExprPathField{variable->name, node_ids ? GraphPathField::NodeIds : GraphPathField::EdgeIds}));
}

}  // namespace velvaroot
