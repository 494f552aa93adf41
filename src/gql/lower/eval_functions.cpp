// Function calls of the GQL evaluator: the scalar functions (arity checked here, computed by the graph-row
// layer), id(startNode(r)) / id(endNode(r)), and the metadata functions of a bound alias, which read the
// alias's column of the evaluation row.
#include <fmt/core.h>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql/lower/eval_internal.hpp"
#include "gql/lower/lower_expr.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/functions.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace {

// The column a metadata function reads for an alias kind, or none when the pair is refused.
std::optional<GqlRowColumnKey> metadata_column(GqlMetadataFunction function, GqlAliasKind kind,
                                               const std::string& alias) {
  if (kind == GqlAliasKind::Node) {
    if (auto field = gql_metadata_node_field(function)) return GqlRowColumnKey::node_field(alias, *field);
  } else if (kind == GqlAliasKind::Edge) {
    if (auto field = gql_metadata_edge_field(function)) return GqlRowColumnKey::edge_field(alias, *field);
  }
  return std::nullopt;
}

std::optional<GqlAliasKind> alias_kind(const GqlEvalContext& context, std::string_view name) {
  if (context.aliases == nullptr) return std::nullopt;
  const auto it = context.aliases->find(name);
  if (it == context.aliases->end()) return std::nullopt;
  return it->second;
}

}  // namespace

namespace gql_eval_detail {

namespace {

Item value_item(GqlValue v) {
  return Item(std::in_place_index<0>, std::move(v));
}

// A value the graph-row function accepts: plain, or the argument's error.
[[gnu::noinline]] Result<GraphRowValue> plain_argument(const GqlValue& value, const SourceSpan& span) {
  auto row = to_row_value(value);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(semantic("scalar function expects scalar, list, map, or null input", span));
  return std::move(**row);
}

// One of the fifteen scalar functions the evaluator computes itself; element functions and metadata
// calls take the other road.
[[gnu::noinline]] std::optional<GraphScalarFunction> scalar_function_of(std::string_view name) {
  if (!gql_is_scalar_function_name(gql_ascii_lower(name))) return std::nullopt;
  auto function = gql_scalar_function_from_name(name, SourceSpan{});
  if (!function) return std::nullopt;
  return *function;
}

[[gnu::noinline]] Result<Item> arity_error(std::string_view name, std::string_view arity, const SourceSpan& span) {
  return std::unexpected(semantic(fmt::format("function '{}' expects {}", name, arity), span));
}

[[gnu::noinline]] Result<Item> apply_function(GraphScalarFunction function, std::span<const GraphRowValue> args,
                                              const SourceSpan& span) {
  auto result = graph_scalar_function_apply(function, args);
  if (!result) return std::unexpected(std::move(result.error()));
  auto back = from_row_value(*result, span);
  if (!back) return std::unexpected(std::move(back.error()));
  return value_item(std::move(*back));
}

}  // namespace

Result<GraphRowValue> GqlEvaluator::function_argument(const GqlExpr& arg) {
  auto value = eval_value(arg);
  if (!value) return std::unexpected(std::move(value.error()));
  return plain_argument(*value, arg.span);
}

Result<Item> GqlEvaluator::call(const GqlFunctionCallExpr& call, const SourceSpan& span) {
  if (const auto function = scalar_function_of(call.name))
    return scalar_function(*function, call.name, call.args, span);
  return metadata_call(call, span);
}

// id(startNode(r)) / id(endNode(r)), then the metadata functions of one bound alias.
Result<Item> GqlEvaluator::metadata_call(const GqlFunctionCallExpr& call, const SourceSpan& span) {
  if (const auto endpoint = gql_match_endpoint_id_call(call.name, call.args)) {
    if (alias_kind(context_, endpoint->variable) != GqlAliasKind::Edge) {
      return std::unexpected(semantic("startNode()/endNode() inside id() expects an edge alias", span));
    }
    const GraphEdgeField field = endpoint->endpoint == GqlEndpoint::Start ? GraphEdgeField::From : GraphEdgeField::To;
    return value_item(gql_eval_row_lookup(context_, GqlRowColumnKey::edge_field(endpoint->variable, field)));
  }
  if (call.args.size() != 1) return std::unexpected(semantic("GQL scalar functions expect one argument", span));
  const auto* var = std::get_if<GqlVariableExpr>(&call.args.front().kind);
  if (var == nullptr) return std::unexpected(semantic("GQL scalar functions expect a bound alias argument", span));
  const auto kind = alias_kind(context_, var->name);
  if (!kind) return std::unexpected(semantic("unknown alias during GQL function evaluation", span));
  const std::string lower = gql_ascii_lower(call.name);
  // labels and type read their column whatever the alias denotes; a row without it gives Null.
  if (lower == "labels") {
    return value_item(gql_eval_row_lookup(context_, GqlRowColumnKey::node_field(var->name, GraphNodeField::Labels)));
  }
  if (lower == "type") {
    return value_item(gql_eval_row_lookup(context_, GqlRowColumnKey::edge_field(var->name, GraphEdgeField::Label)));
  }
  const GqlMetadataFunction function = gql_metadata_function_from_name(lower);
  if (function == GqlMetadataFunction::Other) {
    return std::unexpected(semantic("unsupported GQL scalar function", span));
  }
  const auto key = metadata_column(function, *kind, var->name);
  if (!key) return std::unexpected(semantic("metadata function target does not support this metadata field", span));
  return value_item(gql_eval_row_lookup(context_, *key));
}

Result<Item> GqlEvaluator::scalar_function(GraphScalarFunction function, std::string_view name,
                                           std::span<const GqlExpr> args, const SourceSpan& span) {
  if (const FunctionArity arity = function_entry(function).arity; !function_arity_accepts(arity, args.size())) {
    return arity_error(name, function_arity_text(arity), span);
  }

  if (function == GraphScalarFunction::Coalesce) {
    // The first non-null argument decides; later arguments are never evaluated.
    for (const GqlExpr& arg : args) {
      auto value = function_argument(arg);
      if (!value) return std::unexpected(std::move(value.error()));
      if (value->is_null()) continue;
      return apply_function(function, std::span<const GraphRowValue>(&*value, 1), arg.span);
    }
    return truth_result(std::nullopt);  // every argument was Null
  }

  std::vector<GraphRowValue> values;
  values.reserve(args.size());  // at most three, checked above
  for (const GqlExpr& arg : args) {
    auto value = function_argument(arg);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return apply_function(function, values, span);
}

}  // namespace gql_eval_detail
}  // namespace velvaroot
