// Function calls of the mutation evaluator. Three families: the scalar functions, computed by the graph-row
// layer after an arity check here; id(startNode(x)) and id(endNode(x)); and the element and metadata
// functions of the alias in the first argument, answered from the row's elements. The RETURN checks have
// already refused wrong argument counts and unsuitable aliases for RETURN items; these rules decide for the
// expressions that arrive by other roads (ORDER BY keys, MERGE actions).
#include <fmt/core.h>

#include <utility>
#include <vector>

#include "gql/lower/eval_internal.hpp"
#include "gql/lower/lower_expr.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "gql/exec/mutation_eval_internal.hpp"
#include "gql/check/render.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/functions.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// Gives the one-byte code of the scalar function named by an already lowercased name, or
// kGqlMutationNotScalarFunction when the name is not a scalar function name or has no enum entry.
// The span is empty because the caller only checks whether a function comes back.
std::uint8_t gql_mutation_scalar_function_code(std::string_view lower_name) {
  if (!gql_is_scalar_function_name(lower_name)) return kGqlMutationNotScalarFunction;
  auto function = gql_scalar_function_from_name(lower_name, SourceSpan{});
  if (!function) return kGqlMutationNotScalarFunction;
  // The byte is the GraphScalarFunction value itself, so scalar_function can cast it straight back
  // to the enum.
  return static_cast<std::uint8_t>(*function);
}

namespace gql_mutation_eval_detail {

namespace {

// A present timestamp becomes an Int value and an absent one becomes Null, so metadata of an
// element without times reads as Null rather than zero.
GqlValue optional_int(std::optional<std::int64_t> v) {
  return v ? GqlValue(*v) : GqlValue{};
}

// Same as optional_int for unsigned values such as endpoint ids: an unknown endpoint reads as
// Null.
GqlValue optional_uint(std::optional<std::uint64_t> v) {
  return v ? GqlValue(*v) : GqlValue{};
}

// Keeps the order of the names. An empty vector gives an empty list, not Null.
GqlValue strings_of(const std::vector<std::string>& names) {
  GqlValueList out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(name);
  return GqlValue(std::move(out));
}

// Converts each node or edge id to an unsigned 64-bit value in path order. An empty id vector
// gives an empty list.
template <class Id>
GqlValue ids_of(const std::vector<Id>& ids) {
  GqlValueList out;
  out.reserve(ids.size());
  for (const Id id : ids) out.emplace_back(static_cast<std::uint64_t>(id));
  return GqlValue(std::move(out));
}

// The arity text comes from function_arity_text, so the message names the accepted argument count
// as the function table states it. It is kept out of line like the evaluator's steps.
[[gnu::noinline]] Result<GqlValue> arity_error(std::string_view name, std::string_view arity, const SourceSpan& span) {
  return fail(semantic(fmt::format("function '{}' expects {}", name, arity), span));
}

// An error from the graph-row layer passes through unchanged. A result is converted back to a GQL
// value, and `span` is used only for an error in that conversion.
[[gnu::noinline]] Result<GqlValue> apply_function(GraphScalarFunction function, std::span<const GraphRowValue> args,
                                                  const SourceSpan& span) {
  auto result = graph_scalar_function_apply(function, args);
  if (!result) return fail(std::move(result.error()));
  return gql_eval_detail::from_row_value(*result, span);
}

// id(startNode(x)) / id(endNode(x)) for an edge alias x; any other alias reads as Null.
Result<GqlValue> endpoint_id(const GqlEndpointIdCall& call, const GqlMutationReturnContext& context) {
  // A node alias, a path alias and a name the plan does not know all read as Null, even when a
  // node of that name is bound.
  if (alias_kind(call.variable, context) != GqlAliasKind::Edge) return GqlValue{};
  const bool start = call.endpoint == GqlEndpoint::Start;
  // A null commit_ids marks evaluation before the commit.
  if (context.commit_ids == nullptr) {
    // Before the commit a created edge knows only the endpoints that already exist in the store.
    if (const GqlCreatedEdge* created = created_edge_of_alias(call.variable, context)) {
      // An endpoint given as a store id yields that id. An endpoint that is still a local
      // reference, or is named another way, has no id yet and reads as Null.
      const NodeId* id = (start ? created->from : created->to).as_id();
      return id == nullptr ? GqlValue{} : GqlValue(std::uint64_t{*id});
    }
  }
  // Reached after the commit, and before it for a matched edge. An alias with no bound or mapped
  // id reads as Null.
  const auto id = gql_mutation_lookup_edge_id(call.variable, context);
  if (!id) return GqlValue{};
  // A bound id that none of the statement's sources hold fails with "was not hydrated" rather than
  // reading as Null.
  auto source = edge_source_by_id(*id, context);
  if (!source) return fail(std::move(source.error()));
  const EdgeFields fields = edge_fields(*source, context);
  // For a created edge read after the commit, edge_fields resolves a local endpoint through the
  // commit's node mapping.
  return optional_uint(start ? fields.from : fields.to);
}

// id(x) needs no element: the bound id of a node alias, else of an edge alias.
GqlValue id_of_alias(std::string_view alias, const GqlMutationReturnContext& context) {
  // Node aliases are tried first, so a name bound as a node is answered with the node id even if
  // an edge of the same name is also bound.
  if (const auto id = gql_mutation_lookup_node_id(alias, context)) return GqlValue(std::uint64_t{*id});
  if (const auto id = gql_mutation_lookup_edge_id(alias, context)) return GqlValue(std::uint64_t{*id});
  return GqlValue{};
}

GqlValue node_metadata(GqlMetadataFunction function, const NodeFields& fields) {
  switch (function) {
    case GqlMetadataFunction::ElementKey:
      // node_fields sets `key` for every kind of source, so this dereference always has a key to
      // read.
      return GqlValue(*fields.key);
    case GqlMetadataFunction::Weight:
      // The stored float weight is widened to double, so the result is a Float value.
      return GqlValue(static_cast<double>(fields.weight));
    case GqlMetadataFunction::CreatedAt:
      return optional_int(fields.created_at);
    case GqlMetadataFunction::UpdatedAt:
      return optional_int(fields.updated_at);
    default:
      return GqlValue{};  // a node has no validity window
  }
}

GqlValue edge_metadata(GqlMetadataFunction function, const EdgeFields& fields) {
  switch (function) {
    case GqlMetadataFunction::Weight:
      return GqlValue(static_cast<double>(fields.weight));
    case GqlMetadataFunction::CreatedAt:
      return optional_int(fields.created_at);
    case GqlMetadataFunction::UpdatedAt:
      return optional_int(fields.updated_at);
    case GqlMetadataFunction::ValidFrom:
      return optional_int(fields.valid_from);
    case GqlMetadataFunction::ValidTo:
      return optional_int(fields.valid_to);
    default:
      return GqlValue{};  // an edge has no elementKey
  }
}

[[gnu::noinline]] Result<GqlValue> metadata(GqlMetadataFunction function, const std::string& alias,
                                            const GqlMutationReturnContext& context) {
  // The id needs no hydration, so it is answered before the alias kind is consulted. It works even
  // when the plan does not record the name.
  if (function == GqlMetadataFunction::Id) return id_of_alias(alias, context);
  const auto kind = alias_kind(alias, context);
  if (kind == GqlAliasKind::Node) {
    auto source = node_source_of_alias(alias, context);
    if (!source) return fail(std::move(source.error()));
    // An alias bound to no element reads as Null. A bound id missing from the sources has already
    // failed in node_source_of_alias.
    if (!*source) return GqlValue{};
    return node_metadata(function, node_fields(**source));
  }
  if (kind == GqlAliasKind::Edge) {
    auto source = edge_source_of_alias(alias, context);
    if (!source) return fail(std::move(source.error()));
    if (!*source) return GqlValue{};
    return edge_metadata(function, edge_fields(**source, context));
  }
  // A path alias, a scalar alias or a name the plan does not know gets Null for every metadata
  // function except id.
  return GqlValue{};
}

// labels(x): a created node's own labels before and after the commit, else the bound node's.
Result<GqlValue> labels_of(const std::string& alias, const GqlMutationReturnContext& context) {
  // Before the commit a created alias has no id. This check must therefore come before the id
  // lookup, or the labels would read as Null.
  if (const GqlCreatedNode* created = created_node_of_alias(alias, context)) return strings_of(created->labels);
  const auto id = gql_mutation_lookup_node_id(alias, context);
  if (!id) return GqlValue{};
  auto source = node_source_by_id(*id, context);
  if (!source) return fail(std::move(source.error()));
  // node_fields always sets `labels`, so a hydrated or staged node yields its labels list, which
  // may be empty.
  return strings_of(*node_fields(*source).labels);
}

// type(x): first the created edge's own label, else the label of the bound edge. An alias with no
// edge, including a node alias, reads as Null because the edge lookups do not find it.
Result<GqlValue> type_of(const std::string& alias, const GqlMutationReturnContext& context) {
  if (const GqlCreatedEdge* created = created_edge_of_alias(alias, context)) return GqlValue(created->label);
  const auto id = gql_mutation_lookup_edge_id(alias, context);
  if (!id) return GqlValue{};
  auto source = edge_source_by_id(*id, context);
  if (!source) return fail(std::move(source.error()));
  return GqlValue(*edge_fields(*source, context).label);
}

// These are the path functions answered from the row's recorded path ids.
enum class PathFunction : std::uint8_t { Length, NodeIds, EdgeIds, Nodes, Relationships, StartNode, EndNode };

// Compares against lowercase spellings, because `call` lowercases the name first; for example
// "startNode" arrives here as "startnode".
std::optional<PathFunction> path_function(std::string_view lower) {
  if (lower == "length") return PathFunction::Length;
  if (lower == "nodeids") return PathFunction::NodeIds;
  if (lower == "edgeids") return PathFunction::EdgeIds;
  if (lower == "nodes") return PathFunction::Nodes;
  if (lower == "relationships") return PathFunction::Relationships;
  if (lower == "startnode") return PathFunction::StartNode;
  if (lower == "endnode") return PathFunction::EndNode;
  return std::nullopt;
}

// The path functions read the path bound to the alias; anything else (another alias kind, an unbound path)
// reads as Null. With paths_as_ids no element is read and ids stand for the elements.
[[gnu::noinline]] Result<GqlValue> path_value(PathFunction function, const std::string& alias,
                                              const GqlMutationReturnContext& context) {
  const GqlMutationPathIds* path = path_of_alias(alias, context);
  if (path == nullptr) return GqlValue{};
  const bool ids_only = context.paths_as_ids;
  switch (function) {
    case PathFunction::Length:
      // The length counts edges, so a path of a single node has length 0.
      return GqlValue(static_cast<std::uint64_t>(path->edge_ids.size()));
    case PathFunction::NodeIds:
      return ids_of(path->node_ids);
    case PathFunction::EdgeIds:
      return ids_of(path->edge_ids);
    case PathFunction::Nodes: {
      // With paths_as_ids the node ids stand in for the node values, the same list that nodeIds
      // returns.
      if (ids_only) return ids_of(path->node_ids);
      auto nodes = gql_mutation_node_values_by_ids(path->node_ids, context);
      if (!nodes) return fail(std::move(nodes.error()));
      return GqlValue(std::move(*nodes));
    }
    case PathFunction::Relationships: {
      if (ids_only) return ids_of(path->edge_ids);
      auto edges = gql_mutation_edge_values_by_ids(path->edge_ids, context);
      if (!edges) return fail(std::move(edges.error()));
      return GqlValue(std::move(*edges));
    }
    case PathFunction::StartNode:
    case PathFunction::EndNode: {
      // An empty path has no endpoints, so both functions read as Null.
      if (path->node_ids.empty()) return GqlValue{};
      // The first node id is the start and the last is the end. For a one-node path both name the
      // same node.
      const NodeId id = function == PathFunction::StartNode ? path->node_ids.front() : path->node_ids.back();
      if (ids_only) return GqlValue(std::uint64_t{id});
      auto node = gql_mutation_node_value_by_id(id, context);
      if (!node) return fail(std::move(node.error()));
      return GqlValue(std::move(*node));
    }
  }
  // Reached only when `function` holds a value outside the enum.
  return GqlValue{};
}

// The element or metadata function `lower` of the alias; further arguments are neither checked nor read.
[[gnu::noinline]] Result<GqlValue> alias_function(const std::string& lower, const std::string& alias,
                                                  const GqlMutationReturnContext& context, const SourceSpan& span) {
  // Metadata names are tried first, so any name gql_metadata_function_from_name knows, id
  // included, never reaches labels, type or the path functions.
  if (const GqlMetadataFunction function = gql_metadata_function_from_name(lower);
      function != GqlMetadataFunction::Other) {
    return metadata(function, alias, context);
  }
  if (lower == "labels") return labels_of(alias, context);
  if (lower == "type") return type_of(alias, context);
  if (const auto function = path_function(lower)) return path_value(*function, alias, context);
  // A name that fits no family ends here as a semantic error at the call's span.
  return fail(semantic("unsupported GQL scalar function", span));
}

}  // namespace

// The argument goes through eval, so the depth count covers nested calls. When to_row_value has no
// row form for the value, it gives an empty optional, and that becomes an error at the argument's
// own span.
Result<GraphRowValue> GqlMutationEvaluator::function_argument(const GqlExpr& arg, std::string_view name) {
  auto value = eval(arg);
  if (!value) return fail(std::move(value.error()));
  auto row = gql_eval_detail::to_row_value(*value);
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(semantic(fmt::format("function '{}' expects scalar, list, map, or null input", name), arg.span));
  return std::move(**row);
}

Result<GqlValue> GqlMutationEvaluator::scalar_function(std::uint8_t code, const GqlFunctionCallExpr& call,
                                                       const SourceSpan& span) {
  // `code` comes from gql_mutation_scalar_function_code, so the cast recovers the original enum
  // value.
  const auto function = static_cast<GraphScalarFunction>(code);
  const std::span<const GqlExpr> args = call.args;
  // The arity is checked before any argument is evaluated, so a wrong count fails without side
  // errors from the arguments.
  if (const FunctionArity arity = function_entry(function).arity; !function_arity_accepts(arity, args.size())) {
    return arity_error(call.name, function_arity_text(arity), span);
  }
  if (function == GraphScalarFunction::Coalesce) {
    // The first non-null argument decides; later arguments are never evaluated.
    for (const GqlExpr& arg : args) {
      auto value = function_argument(arg, call.name);
      if (!value) return fail(std::move(value.error()));
      if (value->is_null()) continue;
      // Only the chosen value is handed to the function, so the graph-row layer sees a single
      // argument. Errors point at that argument's span.
      return apply_function(function, std::span<const GraphRowValue>(&*value, 1), arg.span);
    }
    // Every argument evaluated to Null, so the result is Null.
    return GqlValue{};
  }
  std::vector<GraphRowValue> values;
  values.reserve(args.size());  // at most three, checked above
  // Arguments are evaluated left to right, and the first failure stops the call without evaluating
  // the rest.
  for (const GqlExpr& arg : args) {
    auto value = function_argument(arg, call.name);
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return apply_function(function, values, span);
}

Result<GqlValue> GqlMutationEvaluator::call(const GqlFunctionCallExpr& call, const SourceSpan& span) {
  // Lowercased once here. Name matching in every family is therefore ASCII case-insensitive.
  const std::string lower = gql_ascii_lower(call.name);
  // Scalar functions take precedence, so a scalar name never reaches the endpoint or alias
  // families.
  if (const std::uint8_t code = gql_mutation_scalar_function_code(lower); code != kGqlMutationNotScalarFunction) {
    return scalar_function(code, call, span);
  }
  // The endpoint matcher gets the original name and arguments, and it decides for itself whether
  // the call has the nested id(startNode(x)) or id(endNode(x)) shape.
  if (const auto endpoint = gql_match_endpoint_id_call(call.name, call.args)) return endpoint_id(*endpoint, context_);
  // Only a bare variable as the first argument counts as an alias. No arguments, or any other
  // expression such as a property access, gives the error below.
  const GqlVariableExpr* alias = call.args.empty() ? nullptr : std::get_if<GqlVariableExpr>(&call.args.front().kind);
  if (alias == nullptr) {
    return fail(semantic(fmt::format("function '{}' expects a bound alias argument", call.name), span));
  }
  return alias_function(lower, alias->name, context_, span);
}

}  // namespace gql_mutation_eval_detail

Result<GqlValue> gql_mutation_eval_function(const GqlFunctionCallExpr& call, const SourceSpan& span,
                                            const GqlParamMap& params, const GqlMutationReturnContext& context) {
  // A fresh evaluator starts with depth zero and borrows `params` and `context`, which must
  // outlive the call.
  gql_mutation_eval_detail::GqlMutationEvaluator evaluator(params, context);
  return evaluator.call(call, span);
}

}  // namespace velvaroot
