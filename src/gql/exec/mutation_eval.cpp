// The mutation evaluator's walk over one expression: literals, parameters, aliases of the row, property
// access, unary operators, IS NULL, list and map literals. Operators and CASE are in
// gql_mutation_eval_ops.cpp, function calls in gql_mutation_eval_functions.cpp, element lookup in
// gql_mutation_eval_lookup.cpp.
#include "gql/exec/mutation_eval.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "gql/lower/eval.hpp"
#include "gql/lower/eval_internal.hpp"
#include "gql/exec/mutation_eval_internal.hpp"
#include "rows/expr/operators.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace gql_mutation_eval_detail {

// Every semantic failure of this evaluator carries the InvalidReturnExpression code, whatever the
// expression kind.
EngineError semantic(std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

namespace {

// Counts the nesting of one evaluation step; the count falls back when the step returns.
class DepthGuard {
 public:
  // The increment is in the constructor and the decrement in the destructor, so depth_ is restored
  // on every return path, error returns included.
  explicit DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

// Error paths are built out of line, so the frames of the recursive evaluation stay small.
[[gnu::noinline]] Result<GqlValue> nesting_error() {
  return fail(
      EngineError::invalid_operation(fmt::format("GQL expression nesting exceeds {} levels", kGqlEvalMaxDepth)));
}

[[gnu::noinline]] Result<GqlValue> fail_at(std::string_view message, const SourceSpan& span) {
  return fail(semantic(std::string(message), span));
}

// Each case number is paired with the alternative that std::get reads: index 0 is null, then bool,
// int64, double, and the remaining index is the string.
[[gnu::noinline]] Result<GqlValue> literal_value(const GqlLiteral& literal) {
  switch (literal.index()) {
    case 0:
      return GqlValue{};
    case 1:
      return GqlValue(std::get<bool>(literal));
    case 2:
      return GqlValue(std::get<std::int64_t>(literal));
    case 3:
      return GqlValue(std::get<double>(literal));
    default:
      return GqlValue(std::get<std::string>(literal));
  }
}

// base.key once a base that is no alias has been evaluated: only a map (or Null) has members.
[[gnu::noinline]] Result<GqlValue> member(GqlValue base, const std::string& key, const SourceSpan& span) {
  // A Null base yields Null, and a missing key also yields Null. Only a non-null base that is not
  // a map is an error.
  if (base.is_null()) return GqlValue{};
  if (base.kind() != GqlValueKind::Map) return fail_at("property access requires a map or bound alias", span);
  auto& entries = base.as<GqlValueMap>();
  const auto it = entries.find(key);
  if (it == entries.end()) return GqlValue{};
  // base was taken by value, so its entry can be moved out instead of copied.
  return std::move(it->second);
}

[[gnu::noinline]] Result<GqlValue> apply_unary(GqlUnaryOp op, const GqlValue& value, const SourceSpan& operand_span) {
  auto row = gql_eval_detail::to_row_value(value);
  if (!row) return fail(std::move(row.error()));
  // An empty conversion means that the value is not a scalar (a list, map or element, for
  // example), and the error points at the operand.
  if (!*row) return fail_at("unary scalar expression requires scalar or null input", operand_span);
  // Not maps to the graph-row Not, and every other unary operator maps to Neg.
  auto result = graph_row_apply_unary(op == GqlUnaryOp::Not ? GraphUnaryOp::Not : GraphUnaryOp::Neg, **row);
  if (!result) return fail(std::move(result.error()));
  return gql_eval_detail::from_row_value(*result, operand_span);
}

[[gnu::noinline]] Result<GqlValue> node_alias_value(const std::string& name, const GqlMutationReturnContext& context) {
  auto source = node_source_of_alias(name, context);
  if (!source) return fail(std::move(source.error()));
  // An empty source means that the alias is unbound in this row, which reads as Null rather than
  // failing.
  if (!*source) return GqlValue{};
  return GqlValue(node_value_of(**source, context));
}

[[gnu::noinline]] Result<GqlValue> edge_alias_value(const std::string& name, const GqlMutationReturnContext& context) {
  auto source = edge_source_of_alias(name, context);
  if (!source) return fail(std::move(source.error()));
  if (!*source) return GqlValue{};
  return GqlValue(edge_value_of(**source, context));
}

// The path bound to an alias: ids only when asked, otherwise every node hydrated, then every edge.
[[gnu::noinline]] Result<GqlValue> path_alias_value(const std::string& name, const GqlMutationReturnContext& context) {
  const GqlMutationPathIds* path = path_of_alias(name, context);
  if (path == nullptr) return GqlValue{};
  GqlPathValue out;
  out.node_ids = path->node_ids;
  out.edge_ids = path->edge_ids;
  // In id-only mode the node and edge value lists stay empty and no element is looked up.
  if (context.paths_as_ids) return GqlValue(std::move(out));
  std::vector<GqlNodeValue> nodes;
  nodes.reserve(path->node_ids.size());
  for (const NodeId id : path->node_ids) {
    // Each node is resolved in path order, and the first lookup failure ends the whole path value.
    auto node = gql_mutation_node_value_by_id(id, context);
    if (!node) return fail(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
  std::vector<GqlEdgeValue> edges;
  edges.reserve(path->edge_ids.size());
  for (const EdgeId id : path->edge_ids) {
    auto edge = gql_mutation_edge_value_by_id(id, context);
    if (!edge) return fail(std::move(edge.error()));
    edges.push_back(std::move(*edge));
  }
  out.nodes = std::move(nodes);
  out.edges = std::move(edges);
  return GqlValue(std::move(out));
}

}  // namespace

Result<GqlValue> GqlMutationEvaluator::eval(const GqlExpr& expr) {
  // The guard is created before the check, so the outermost call runs at depth 1. With a limit of
  // L, the call at nesting L+1 fails, and the guard undoes its own increment on that return too.
  DepthGuard guard(depth_);
  if (depth_ > kGqlEvalMaxDepth) return nesting_error();
  return eval_kind(expr);
}

Result<std::optional<bool>> GqlMutationEvaluator::eval_boolean(const GqlExpr& expr) {
  auto value = eval(expr);
  if (!value) return fail(std::move(value.error()));
  if (value->is_null()) return std::optional<bool>{};
  if (value->kind() == GqlValueKind::Bool) return std::optional<bool>(value->as<bool>());
  return fail(semantic("boolean operators require boolean or null operands", expr.span));
}

// Only dispatch here: every case returns its handler's result directly, so this frame stays small.
Result<GqlValue> GqlMutationEvaluator::eval_kind(const GqlExpr& expr) {
  const SourceSpan& span = expr.span;
  // The case numbers follow the alternative order of the expression kind variant, with the last
  // alternative taken by default. Reordering that variant would dispatch to the wrong handler
  // without a compile error.
  switch (expr.kind.index()) {
    case 0:
      return literal_value(std::get<GqlLiteralExpr>(expr.kind).value);
    case 1:
      return parameter(std::get<GqlParameterExpr>(expr.kind).name, span);
    case 2:
      return variable(std::get<GqlVariableExpr>(expr.kind).name);
    case 3:
      return property(std::get<GqlPropertyAccessExpr>(expr.kind), span);
    case 4:
      return unary(std::get<GqlUnaryExpr>(expr.kind));
    case 5: {
      const auto& b = std::get<GqlBinaryExpr>(expr.kind);
      // Operands are passed unevaluated, so AND and OR can skip their right side.
      return binary(b.op, *b.left, *b.right);
    }
    case 6:
      return is_null(std::get<GqlIsNullExpr>(expr.kind));
    case 7:
      return call(std::get<GqlFunctionCallExpr>(expr.kind), span);
    case 8:
      // The RETURN checks refuse aggregates before anything runs; this guards the other roads in.
      return fail_at("aggregate functions are not supported in mutation RETURN", span);
    case 9:
      return fail_at("GQL mutation RETURN does not support subquery expressions", span);
    case 10: {
      const auto& c = std::get<GqlCaseExpr>(expr.kind);
      return case_expr(c.operand.get(), c.branches, c.else_expr.get(), span);
    }
    case 11:
      return list(std::get<GqlListExpr>(expr.kind));
    default:
      return map(std::get<GqlMapExpr>(expr.kind));
  }
}

// Names match byte for byte: $P does not answer a reference to $p.
Result<GqlValue> GqlMutationEvaluator::parameter(const std::string& name, const SourceSpan& span) {
  if (const auto it = params_.find(name); it != params_.end()) return gql_param_to_value(it->second);
  return fail(EngineError::gql_parameter(name, "GqlParamValue", fmt::format("missing parameter '${}'", name), span));
}

Result<GqlValue> GqlMutationEvaluator::variable(const std::string& name) {
  const auto kind = alias_kind(name, context_);
  // A name with no alias kind in the context reads as Null; the checks before execution reject
  // such statements.
  if (!kind) return GqlValue{};
  switch (*kind) {
    case GqlAliasKind::Node:
      return node_alias_value(name, context_);
    case GqlAliasKind::Edge:
      return edge_alias_value(name, context_);
    case GqlAliasKind::Path:
      return path_alias_value(name, context_);
    case GqlAliasKind::Scalar:
      break;
  }
  return gql_mutation_scalar_alias(name, context_);
}

Result<GqlValue> GqlMutationEvaluator::property(const GqlPropertyAccessExpr& access, const SourceSpan& span) {
  const GqlExpr& base = *access.object;
  // A property of an alias is read straight from the element's source, without building the whole
  // node or edge value. Any other base is evaluated first and must be a map or Null.
  if (const auto* var = std::get_if<GqlVariableExpr>(&base.kind)) {
    return gql_mutation_alias_property(var->name, access.key.name, context_);
  }
  auto value = eval(base);
  if (!value) return fail(std::move(value.error()));
  return member(std::move(*value), access.key.name, span);
}

Result<GqlValue> GqlMutationEvaluator::unary(const GqlUnaryExpr& unary) {
  const GqlExpr& operand = *unary.operand;
  auto value = eval(operand);
  if (!value) return fail(std::move(value.error()));
  return apply_unary(unary.op, *value, operand.span);
}

Result<GqlValue> GqlMutationEvaluator::is_null(const GqlIsNullExpr& test) {
  auto value = eval(*test.operand);
  if (!value) return fail(std::move(value.error()));
  const bool null = value->is_null();
  // IS NOT NULL is the same test with the result inverted.
  return GqlValue(test.negated ? !null : null);
}

Result<GqlValue> GqlMutationEvaluator::list(const GqlListExpr& list) {
  GqlValueList out;
  out.reserve(list.items.size());  // the literal's own length, bounded by the parser
  for (const GqlExpr& item : list.items) {
    auto value = eval(item);
    if (!value) return fail(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return GqlValue(std::move(out));
}

// Entries sorted by key whatever the written order; a key written twice keeps its last value.
Result<GqlValue> GqlMutationEvaluator::map(const GqlMapExpr& map) {
  GqlValueMap out;
  for (const GqlMapEntry& entry : map.map.entries) {
    auto value = eval(entry.value);
    if (!value) return fail(std::move(value.error()));
    out.insert_or_assign(entry.key, std::move(*value));
  }
  return GqlValue(std::move(out));
}

}  // namespace gql_mutation_eval_detail

Result<GqlValue> gql_mutation_eval_expr(const GqlExpr& expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context) {
  // Each call uses a new evaluator, so the depth count starts at zero for every top-level
  // expression.
  gql_mutation_eval_detail::GqlMutationEvaluator evaluator(params, context);
  return evaluator.eval(expr);
}

}  // namespace velvaroot
