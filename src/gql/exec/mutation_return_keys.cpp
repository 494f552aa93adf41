// Keys of a mutation's RETURN rows before the commit: the order atoms of ORDER BY and the DISTINCT keys.
// Both are computed on the statement's pre-commit state, where an element the statement created has no id
// yet: ORDER BY refuses to depend on commit-time values, and DISTINCT tells created elements apart by their
// index in the statement's created lists.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/property_value_semantics.hpp"
#include "common/byte_coding.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/exec/mutation_return.hpp"
#include "gql/check/render.hpp"
#include "rows/values/numeric.hpp"

namespace velvaroot {
namespace {

// Key refusals use the same InvalidReturnExpression code as the static RETURN checks.
EngineError invalid_key_return(std::string message, const SourceSpan &span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

EngineError key_aggregate_error(const SourceSpan &span) {
  return invalid_key_return(
      "aggregate functions are not supported in mutation RETURN", span);
}

EngineError key_subquery_error(const SourceSpan &span) {
  return invalid_key_return(
      "GQL mutation RETURN does not support subquery expressions", span);
}

// Returns nullptr for a name the plan does not bind.
const GqlMutationAlias *find_key_alias(const GqlMutationAliasTable &aliases,
                                       std::string_view name) {
  const auto found = aliases.find(name);
  return found == aliases.end() ? nullptr : &found->second;
}

// Works for any of the row's binding maps and returns a pointer to the mapped value, or nullptr.
// For the matched and path maps that value is itself an optional, which is why callers test
// has_value as well.
template <class Map>
auto find_key_binding(const Map &map, std::string_view name) -> const
    typename Map::mapped_type * {
  const auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}

// Visits the direct children in written order and returns the first failure. CASE, list and map
// nodes are delegated to gql_check_children. EXISTS and leaves hit the final branch, and none of
// their children are checked.
template <class Check>
Status check_key_children(const GqlExpr &expr, Check &&check) {
  return std::visit(
      [&](const auto& node) -> Status {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          return check(*node.object);
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          return check(*node.operand);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          if (auto left = check(*node.left); !left) return left;
          return check(*node.right);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          for (const auto& arg : node.args) {
            if (auto checked = check(arg); !checked) return checked;
          }
          return {};
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          // An aggregate without an argument has nothing to check.
          return node.argument ? check(*node.argument) : Status{};
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          return gql_check_children(node, check);
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          return gql_check_children(node, check);
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          return gql_check_children(node, check);
        } else {
          return {};
        }
      },
      expr.kind);
}

// The alias an id(), createdAt() or updatedAt() call reads (the x of id(startNode(x)) too), with the
// function; none for any other expression.
struct MetadataRead {
  GqlMetadataFunction function;
  std::string_view alias;
};
std::optional<MetadataRead> metadata_read(const GqlFunctionCallExpr& call) {
  if (call.args.size() != 1) return std::nullopt;
  // The matcher has accepted a nested one-argument call around a variable, and the std::get calls
  // rely on that. The endpoint form always counts as an id read.
  if (auto endpoint = gql_match_endpoint_id_call(call.name, call.args)) {
    const auto& inner = std::get<GqlFunctionCallExpr>(call.args.front().kind);
    return MetadataRead{GqlMetadataFunction::Id, std::get<GqlVariableExpr>(inner.args.front().kind).name};
  }
  const GqlMetadataFunction function = gql_metadata_function_from_name(gql_ascii_lower(call.name));
  if (function != GqlMetadataFunction::Id && function != GqlMetadataFunction::CreatedAt &&
      function != GqlMetadataFunction::UpdatedAt) {
    return std::nullopt;
  }
  // id(n.x) and id(1) read no alias and give none.
  const auto* variable = std::get_if<GqlVariableExpr>(&call.args.front().kind);
  if (variable == nullptr) return std::nullopt;
  return MetadataRead{function, variable->name};
}

// The order-key rule that needs the staged changes. It refuses any metadata read of a created node
// or edge anywhere in the key. It also refuses updatedAt of a read-prefix alias that the statement
// changes in some row. Aggregates and EXISTS are refused, a property access on a bare alias ends
// the walk, and everything else recurses.
Status check_order_key_ops(const GqlMutationPlan& plan, const GqlMutationStaging& staging, const GqlExpr& expr,
                           const SourceSpan& order_span, std::uint64_t depth) {
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  auto child = [&](const GqlExpr& e) { return check_order_key_ops(plan, staging, e, order_span, depth + 1); };
  if (const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind)) {
    if (auto read = metadata_read(*call)) {
      if (const GqlMutationAlias *alias =
              find_key_alias(plan.aliases, read->alias)) {
        const bool element = alias->kind == GqlAliasKind::Node || alias->kind == GqlAliasKind::Edge;
        // Example: with n created by the statement, ORDER BY id(n) or createdAt(n) is refused
        // here, whatever the nesting. For a read-prefix n, id(n) stays allowed.
        if (gql_mutation_alias_created(*alias) && element) return fail(gql_order_key_error(order_span));
        // The commit stamps a new updatedAt on every record it replaces: the pre-commit value would order
        // the rows by a time the returned rows no longer show.
        if (read->function == GqlMetadataFunction::UpdatedAt && !gql_mutation_alias_created(*alias) &&
            gql_mutation_alias_changed(staging, read->alias, alias->kind)) {
          return fail(gql_order_key_error(order_span));
        }
      }
    }
    // The call's arguments are still walked, so a metadata read nested inside another call is
    // caught too.
    return check_key_children(expr, child);
  }
  // As in the static rule, an aggregate error points at the aggregate itself, while EXISTS points
  // at the ORDER BY item.
  if (std::holds_alternative<GqlAggregateExpr>(expr.kind)) return fail(gql_order_key_error(expr.span));
  if (std::holds_alternative<GqlExistsExpr>(expr.kind)) return fail(gql_order_key_error(order_span));
  if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr.kind)) {
    // n.prop is accepted without descending; the property's value is only judged when its atom is
    // built.
    if (std::holds_alternative<GqlVariableExpr>(access->object->kind)) return {};
  }
  return check_key_children(expr, child);
}

// Refuses DISTINCT items that use an aggregate, EXISTS, or updatedAt(x) where x is a read-prefix
// alias the statement changes. Unlike metadata_read, this matches updatedAt with any number of
// arguments as long as the first is a bare variable. id and createdAt are not refused by this
// check.
Status distinct_precheck(const GqlExpr& expr, const GqlMutationPlan& plan, const GqlMutationStaging& staging,
                         std::uint64_t depth) {
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  auto child = [&](const GqlExpr& e) { return distinct_precheck(e, plan, staging, depth + 1); };
  if (std::holds_alternative<GqlAggregateExpr>(expr.kind))
    return fail(key_aggregate_error(expr.span));
  if (std::holds_alternative<GqlExistsExpr>(expr.kind))
    return fail(key_subquery_error(expr.span));
  if (const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind)) {
    if (gql_ascii_lower(call->name) == "updatedat" && !call->args.empty()) {
      if (const auto* variable = std::get_if<GqlVariableExpr>(&call->args.front().kind)) {
        const GqlMutationAlias *alias =
            find_key_alias(plan.aliases, variable->name);
        if (alias != nullptr && !gql_mutation_alias_created(*alias) &&
            gql_mutation_alias_changed(staging, variable->name, alias->kind)) {
          return fail(
              invalid_key_return("GQL mutation RETURN DISTINCT cannot use "
                                 "same-mutation updatedAt() metadata",
                                 expr.span));
        }
      }
    }
    return check_key_children(expr, child);
  }
  if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr.kind)) {
    // n.prop is accepted without walking further.
    if (std::holds_alternative<GqlVariableExpr>(access->object->kind)) return {};
  }
  return check_key_children(expr, child);
}

// ---- DISTINCT keys ----

GqlDistinctKeyPart null_part() {
  return GqlDistinctKeyPart{GraphCanonicalKey{}};
}

// Origin 0 marks a stored id from a matched binding or a path. Origin 1 marks an element the
// statement created, whose number is its index in the created list. Example: a created node at
// index 3 and a stored node with id 3 give different keys.
GqlDistinctKeyPart node_part(std::uint8_t origin, std::uint64_t number) {
  return GqlDistinctKeyPart{GqlDistinctNodeKey{GqlDistinctIdentity{origin, number}}};
}

GqlDistinctKeyPart edge_part(std::uint8_t origin, std::uint64_t number) {
  return GqlDistinctKeyPart{GqlDistinctEdgeKey{GqlDistinctIdentity{origin, number}}};
}

// Paths carry only stored ids, so every identity uses origin 0.
GqlDistinctKeyPart stored_path_part(const std::vector<NodeId>& nodes, const std::vector<EdgeId>& edges) {
  GqlDistinctPathKey path;
  path.nodes.reserve(nodes.size());
  for (const NodeId id : nodes) path.nodes.push_back(GqlDistinctIdentity{0, id});
  path.edges.reserve(edges.size());
  for (const EdgeId id : edges) path.edges.push_back(GqlDistinctIdentity{0, id});
  return GqlDistinctKeyPart{std::move(path)};
}

Result<GqlDistinctKeyPart> scalar_part(GraphRowValue value) {
  auto key = graph_canonical_key_from_value(value);
  if (!key) return fail(std::move(key.error()));
  return GqlDistinctKeyPart{std::move(*key)};
}

// Turns an evaluated value into a key part. Scalars use their canonical key. Lists keep their
// order, and maps keep the value map's iteration order. Nodes and edges use origin 0 with their
// id, and paths use their ids. A node or edge value without an id is refused, since no key can be
// formed for it.
Result<GqlDistinctKeyPart> value_key(const GqlValue& value, const SourceSpan& span, std::uint64_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (value.kind()) {
    case GqlValueKind::Null:
      return null_part();
    case GqlValueKind::Bool:
      return scalar_part(GraphRowValue(value.as<bool>()));
    case GqlValueKind::Int:
      return scalar_part(GraphRowValue(value.as<std::int64_t>()));
    case GqlValueKind::UInt:
      return scalar_part(GraphRowValue(value.as<std::uint64_t>()));
    case GqlValueKind::Float:
      return scalar_part(GraphRowValue(value.as<double>()));
    case GqlValueKind::String:
      return scalar_part(GraphRowValue(value.as<std::string>()));
    case GqlValueKind::Bytes:
      return scalar_part(GraphRowValue(GraphBytes(value.as<std::vector<std::uint8_t>>())));
    case GqlValueKind::List: {
      GqlDistinctKeyList list;
      list.reserve(value.as<GqlValueList>().size());
      for (const GqlValue& item : value.as<GqlValueList>()) {
        auto part = value_key(item, span, depth + 1);
        if (!part) return part;
        list.push_back(std::move(*part));
      }
      return GqlDistinctKeyPart{std::move(list)};
    }
    case GqlValueKind::Map: {
      GqlDistinctKeyMap map;
      map.reserve(value.as<GqlValueMap>().size());
      for (const auto& [key, item] : value.as<GqlValueMap>()) {
        auto part = value_key(item, span, depth + 1);
        if (!part) return part;
        map.emplace_back(key, std::move(*part));
      }
      return GqlDistinctKeyPart{std::move(map)};
    }
    case GqlValueKind::Node: {
      const auto& node = value.as<GqlNodeValue>();
      if (!node.id)
        return fail(invalid_key_return(
            "GQL mutation RETURN DISTINCT requires a precommit node identity",
            span));
      return node_part(0, *node.id);
    }
    case GqlValueKind::Edge: {
      const auto& edge = value.as<GqlEdgeValue>();
      if (!edge.id)
        return fail(invalid_key_return(
            "GQL mutation RETURN DISTINCT requires a precommit edge identity",
            span));
      return edge_part(0, *edge.id);
    }
    case GqlValueKind::Path: {
      const auto& path = value.as<GqlPathValue>();
      return stored_path_part(path.node_ids, path.edge_ids);
    }
  }
  // Reached only for a kind outside the switch's cases, which keys as null.
  return null_part();
}

// The fallback for any expression without a structural rule: evaluate it for the current row, then
// key the value, reporting errors at the expression's span.
Result<GqlDistinctKeyPart> evaluated_key(const GqlExpr& expr, const GqlParamMap& params,
                                         const GqlMutationReturnContext& context) {
  auto value = gql_mutation_eval_expr(expr, params, context);
  if (!value) return fail(std::move(value.error()));
  return value_key(*value, expr.span, 0);
}

// The index of the CASE branch the row takes (branches.size() for ELSE), decided by the evaluator itself:
// the same CASE with each THEN replaced by its position gives exactly the evaluator's choice.
Result<std::size_t> chosen_branch(const GqlExpr& expr, const GqlCaseExpr& node, const GqlParamMap& params,
                                  const GqlMutationReturnContext& context) {
  // The probe copies the operand and every WHEN, and replaces each THEN with the integer literal
  // of its index. It has no ELSE, so a row that matches no WHEN gives a non-integer value and the
  // result is branches.size(). Example: for CASE WHEN x > 0 THEN n ELSE m END with x = 5, the
  // probe yields 0, so branch 0.
  GqlCaseExpr probe;
  if (node.operand) probe.operand = std::make_unique<GqlExpr>(gql_clone(*node.operand));
  for (std::size_t i = 0; i < node.branches.size(); ++i) {
    probe.branches.push_back(GqlCaseBranch{
        gql_clone(node.branches[i].when_expr),
        GqlExpr(GqlLiteralExpr{GqlLiteral{static_cast<std::int64_t>(i)}}, node.branches[i].then_expr.span)});
  }
  auto value = gql_mutation_eval_expr(GqlExpr(std::move(probe), expr.span), params, context);
  if (!value) return fail(std::move(value.error()));
  if (value->kind() == GqlValueKind::Int) return static_cast<std::size_t>(value->as<std::int64_t>());
  return node.branches.size();
}

Result<GqlDistinctKeyPart> distinct_key(const GqlExpr& expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context, std::uint64_t depth) {
  // Builds the DISTINCT key part of one RETURN item for the current row. Node and edge aliases key
  // by identity: a created binding uses origin 1 with its index, a matched one uses origin 0 with
  // its id, and an unbound one is null. CASE, list and map literals, and property access on a map
  // literal, are taken apart so the identities inside them keep these keys. Everything else is
  // evaluated and keyed from its value.
  if (auto nesting = gql_check_nesting(depth); !nesting) return fail(std::move(nesting.error()));
  // Without a plan no variable counts as an alias, so every variable is evaluated.
  const GqlMutationAliasTable* aliases = context.plan != nullptr ? &context.plan->aliases : nullptr;
  auto alias_of = [&](std::string_view name) {
    return aliases != nullptr ? find_key_alias(*aliases, name) : nullptr;
  };
  const GqlMutationInputRow* row = context.row;
  if (const auto* variable = std::get_if<GqlVariableExpr>(&expr.kind)) {
    const GqlMutationAlias* alias = alias_of(variable->name);
    // Scalar aliases, names outside the plan, and calls made without a row are evaluated instead.
    if (alias != nullptr && row != nullptr && alias->kind != GqlAliasKind::Scalar) {
      // The created binding is consulted before the matched one, so a name found in both keys as
      // created.
      if (alias->kind == GqlAliasKind::Node) {
        if (const auto *made =
                find_key_binding(row->created_node_aliases, variable->name))
          return node_part(1, *made);
        const auto *id = find_key_binding(row->matched_nodes, variable->name);
        // A matched binding that is present but holds no id keys as null, as does a missing
        // binding.
        return id != nullptr && id->has_value() ? node_part(0, **id) : null_part();
      }
      if (alias->kind == GqlAliasKind::Edge) {
        if (const auto *made =
                find_key_binding(row->created_edge_aliases, variable->name))
          return edge_part(1, *made);
        const auto *id = find_key_binding(row->matched_edges, variable->name);
        return id != nullptr && id->has_value() ? edge_part(0, **id) : null_part();
      }
      // Any non-scalar kind other than node or edge is looked up among the row's paths.
      const auto *path = find_key_binding(row->paths, variable->name);
      if (path == nullptr || !path->has_value()) return null_part();
      return stored_path_part((*path)->node_ids, (*path)->edge_ids);
    }
    return evaluated_key(expr, params, context);
  }
  if (const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind)) {
    const auto* variable = call->args.empty() ? nullptr : std::get_if<GqlVariableExpr>(&call->args.front().kind);
    const GqlMutationAlias* alias = variable != nullptr ? alias_of(variable->name) : nullptr;
    const std::string lower = gql_ascii_lower(call->name);
    const bool path_function =
        lower == "nodes" || lower == "relationships" || lower == "startnode" || lower == "endnode";
    // Only these four functions applied to a bare path alias, with a row present, are keyed from
    // stored ids. length() and every other call are evaluated.
    if (alias != nullptr && alias->kind == GqlAliasKind::Path && path_function && row != nullptr) {
      const auto *path = find_key_binding(row->paths, variable->name);
      if (path == nullptr || !path->has_value()) return null_part();
      const auto& nodes = (*path)->node_ids;
      if (lower == "nodes") {
        GqlDistinctKeyList list;
        for (const NodeId id : nodes) list.push_back(node_part(0, id));
        return GqlDistinctKeyPart{std::move(list)};
      }
      if (lower == "relationships") {
        GqlDistinctKeyList list;
        for (const EdgeId id : (*path)->edge_ids) list.push_back(edge_part(0, id));
        return GqlDistinctKeyPart{std::move(list)};
      }
      // An empty path has neither a start nor an end node, so it keys as null.
      if (nodes.empty()) return null_part();
      return node_part(0, lower == "startnode" ? nodes.front() : nodes.back());
    }
    return evaluated_key(expr, params, context);
  }
  if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr.kind)) {
    // {a: n}.a keys as n's identity, not as an evaluated node value. A key missing from the
    // literal gives null.
    if (const auto* map = std::get_if<GqlMapExpr>(&access->object->kind)) {
      // A map literal keeps its last entry of a repeated key.
      const GqlExpr* value = nullptr;
      for (const auto& entry : map->map.entries) {
        if (entry.key == access->key.name) value = &entry.value;
      }
      if (value == nullptr) return null_part();
      return distinct_key(*value, params, context, depth + 1);
    }
    // Access on anything but a map literal, such as n.x, is evaluated.
    return evaluated_key(expr, params, context);
  }
  if (const auto* node = std::get_if<GqlCaseExpr>(&expr.kind)) {
    // The evaluator picks the branch, and only that branch's THEN or the ELSE is keyed. With no
    // match and no ELSE, the result is null.
    auto branch = chosen_branch(expr, *node, params, context);
    if (!branch) return fail(std::move(branch.error()));
    if (*branch < node->branches.size())
      return distinct_key(node->branches[*branch].then_expr, params, context, depth + 1);
    if (node->else_expr) return distinct_key(*node->else_expr, params, context, depth + 1);
    return null_part();
  }
  if (const auto* list = std::get_if<GqlListExpr>(&expr.kind)) {
    GqlDistinctKeyList parts;
    parts.reserve(list->items.size());
    for (const auto& item : list->items) {
      auto part = distinct_key(item, params, context, depth + 1);
      if (!part) return part;
      parts.push_back(std::move(*part));
    }
    return GqlDistinctKeyPart{std::move(parts)};
  }
  if (const auto* map = std::get_if<GqlMapExpr>(&expr.kind)) {
    // Example: {b: 1, a: 2, b: 3} keys as a → 2, b → 3. Entries come out sorted by key, so {a: 1,
    // b: 2} and {b: 2, a: 1} give the same key.
    std::map<std::string, GqlDistinctKeyPart> entries;  // a repeated key keeps its last entry
    for (const auto& entry : map->map.entries) {
      auto part = distinct_key(entry.value, params, context, depth + 1);
      if (!part) return part;
      entries.insert_or_assign(entry.key, std::move(*part));
    }
    GqlDistinctKeyMap parts;
    parts.reserve(entries.size());
    for (auto& [key, part] : entries) parts.emplace_back(key, std::move(part));
    return GqlDistinctKeyPart{std::move(parts)};
  }
  // Aggregates and EXISTS are refused before any evaluation.
  if (std::holds_alternative<GqlAggregateExpr>(expr.kind))
    return fail(key_aggregate_error(expr.span));
  if (std::holds_alternative<GqlExistsExpr>(expr.kind))
    return fail(key_subquery_error(expr.span));
  return evaluated_key(expr, params, context);
}

// Keeps only the low 32 bits, written big-endian. Every caller runs check_count first, so no
// larger count reaches it.
void put_u32(std::vector<std::uint8_t>& out, std::uint64_t value) {
  append_be(out, static_cast<std::uint32_t>(value));
}

// Writes the origin byte, then the number as 8 big-endian bytes: 9 bytes per identity. Example:
// origin 1 with number 258 gives 01 00 00 00 00 00 00 01 02.
void put_identity(std::vector<std::uint8_t>& out, const GqlDistinctIdentity& identity) {
  out.push_back(identity.origin);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(identity.number >> shift));
}

// 0xFFFFFFFF is the largest count put_u32 can hold.
Status check_count(std::uint64_t count) {
  if (count <= 0xFFFFFFFFu) return {};
  return fail(EngineError::invalid_operation("graph canonical key is too large"));
}

// Serializes a part as one byte holding the variant index, then its payload. Lists and maps carry
// a u32 count, and map keys a u32 length, so a reader can find where each item ends. The depth
// guard bounds the recursion through nested lists and maps.
Status write_part(std::vector<std::uint8_t>& out, const GqlDistinctKeyPart& part, std::uint64_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  out.push_back(static_cast<std::uint8_t>(part.value.index()));
  return std::visit(
      [&](const auto& value) -> Status {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, GraphCanonicalKey>) {
          return graph_canonical_key_write(out, value);
        } else if constexpr (std::is_same_v<V, GqlDistinctNodeKey> || std::is_same_v<V, GqlDistinctEdgeKey>) {
          put_identity(out, value.identity);
          return {};
        } else if constexpr (std::is_same_v<V, GqlDistinctPathKey>) {
          // Nodes come first, then edges, each preceded by its own count.
          for (const auto* ids : {&value.nodes, &value.edges}) {
            if (auto counted = check_count(ids->size()); !counted) return counted;
            put_u32(out, ids->size());
            for (const auto& identity : *ids) put_identity(out, identity);
          }
          return {};
        } else if constexpr (std::is_same_v<V, GqlDistinctKeyList>) {
          if (auto counted = check_count(value.size()); !counted) return counted;
          put_u32(out, value.size());
          for (const auto& item : value) {
            if (auto written = write_part(out, item, depth + 1); !written) return written;
          }
          return {};
        } else {
          if (auto counted = check_count(value.size()); !counted) return counted;
          put_u32(out, value.size());
          // Entries are written in stored order: sorted by key for map literals in distinct_key,
          // and in iteration order for value_key.
          for (const auto& [key, item] : value) {
            if (auto counted = check_count(key.size()); !counted) return counted;
            put_u32(out, key.size());
            out.insert(out.end(), key.begin(), key.end());
            if (auto written = write_part(out, item, depth + 1); !written) return written;
          }
          return {};
        }
      },
      part.value);
}

}  // namespace

// Converts one ORDER BY value into a sort atom. Integers, unsigned integers and finite floats all
// become Number atoms through their exact numeric form, so they order against each other. NaN and
// infinities are refused. Bytes are kept under the Bytes kind, and paths as their id lists. Lists,
// maps, nodes and edges fall through to the order-key error.
Result<GraphSortAtom> gql_mutation_order_atom(const GqlValue& value, const SourceSpan& order_span) {
  switch (value.kind()) {
    case GqlValueKind::Null:
      return GraphSortAtom{};
    case GqlValueKind::Bool:
      return GraphSortAtom{GraphSortAtomKind::Bool, value.as<bool>()};
    case GqlValueKind::Int:
      return GraphSortAtom{GraphSortAtomKind::Number,
                           graph_number_key(exact_numeric_form_of_int(value.as<std::int64_t>()))};
    case GqlValueKind::UInt:
      return GraphSortAtom{GraphSortAtomKind::Number,
                           graph_number_key(exact_numeric_form_of_uint(value.as<std::uint64_t>()))};
    case GqlValueKind::Float: {
      const double x = value.as<double>();
      if (!std::isfinite(x)) return fail(gql_order_key_error(order_span));
      return GraphSortAtom{GraphSortAtomKind::Number, graph_number_key(exact_numeric_form_of_float(x))};
    }
    case GqlValueKind::String:
      return GraphSortAtom{GraphSortAtomKind::String, value.as<std::string>()};
    case GqlValueKind::Bytes: {
      const auto& bytes = value.as<std::vector<std::uint8_t>>();
      return GraphSortAtom{GraphSortAtomKind::Bytes, std::string(bytes.begin(), bytes.end())};
    }
    case GqlValueKind::Path: {
      const auto& path = value.as<GqlPathValue>();
      return GraphSortAtom{GraphSortAtomKind::Path, GraphSortAtomPath{path.node_ids, path.edge_ids}};
    }
    case GqlValueKind::List:
    case GqlValueKind::Map:
    case GqlValueKind::Node:
    case GqlValueKind::Edge:
      break;
  }
  return fail(gql_order_key_error(order_span));
}

// Evaluates each key for the row in ORDER BY order and stores the atoms with the row index. The
// first key whose evaluation or atom fails ends the entry.
Result<GqlMutationOrderEntry> gql_mutation_order_entry(std::span<const GqlMutationOrderKey> keys,
                                                       const GqlParamMap& params,
                                                       const GqlMutationReturnContext& context, std::uint64_t row) {
  GqlMutationOrderEntry entry;
  entry.row = row;
  entry.atoms.reserve(keys.size());
  for (const auto& key : keys) {
    auto value = gql_mutation_eval_expr(key.expr, params, context);
    if (!value) return fail(std::move(value.error()));
    auto atom = gql_mutation_order_atom(*value, key.span);
    if (!atom) return fail(std::move(atom.error()));
    entry.atoms.push_back(std::move(*atom));
  }
  return entry;
}

std::strong_ordering gql_mutation_order_entry_compare(const GqlMutationOrderEntry& a, const GqlMutationOrderEntry& b,
                                                      std::span<const GqlMutationOrderKey> keys) {
  // Compares atom by atom, up to the shortest of the three lengths; the first unequal pair
  // decides. Example: with one DESC key, a = 3 and b = 5 give c less, which is flipped to greater,
  // so 5 sorts first. Rows equal on all atoms compare equal; the row index is not consulted.
  const std::size_t n = std::min({a.atoms.size(), b.atoms.size(), keys.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::strong_ordering c = graph_sort_atom_compare(a.atoms[i], b.atoms[i]);
    if (c == 0) continue;
    // Nulls stay last whatever the direction.
    const bool has_null = a.atoms[i].kind == GraphSortAtomKind::Null || b.atoms[i].kind == GraphSortAtomKind::Null;
    if (keys[i].descending && !has_null) return 0 <=> c;
    return c;
  }
  return std::strong_ordering::equal;
}

Status gql_check_mutation_order_key_ops(const GqlMutationPlan& plan, const GqlMutationStaging& staging,
                                        const GqlExpr& key, const SourceSpan& order_span) {
  return check_order_key_ops(plan, staging, key, order_span, 0);
}

// True when some staged row binds the alias to a stored element whose staged target reports a
// change. Rows where the alias is unbound, and ids without a staged target, are skipped. Path and
// scalar kinds always give false.
bool gql_mutation_alias_changed(const GqlMutationStaging& staging, std::string_view alias, GqlAliasKind kind) {
  if (kind == GqlAliasKind::Node) {
    for (const auto& row : staging.rows) {
      const auto *id = find_key_binding(row.matched_nodes, alias);
      if (id == nullptr || !id->has_value()) continue;
      const auto target = staging.staged_nodes.find(**id);
      if (target != staging.staged_nodes.end() && gql_node_target_changed(target->second)) return true;
    }
  } else if (kind == GqlAliasKind::Edge) {
    for (const auto& row : staging.rows) {
      const auto *id = find_key_binding(row.matched_edges, alias);
      if (id == nullptr || !id->has_value()) continue;
      const auto target = staging.staged_edges.find(**id);
      if (target != staging.staged_edges.end() && gql_edge_target_changed(target->second)) return true;
    }
  }
  return false;
}

Status gql_mutation_distinct_precheck(const GqlExpr& expr, const GqlMutationPlan& plan,
                                      const GqlMutationStaging& staging) {
  return distinct_precheck(expr, plan, staging, 0);
}

Result<GqlDistinctKeyPart> gql_mutation_distinct_key(const GqlExpr& expr, const GqlParamMap& params,
                                                     const GqlMutationReturnContext& context) {
  return distinct_key(expr, params, context, 0);
}

// Keys an already-evaluated value. A node or edge without an id is refused.
Result<GqlDistinctKeyPart> gql_mutation_value_distinct_key(const GqlValue& value, const SourceSpan& span) {
  return value_key(value, span, 0);
}

// Appends to out without clearing it, so callers can concatenate the parts of several items into
// one key.
Status gql_distinct_key_write(std::vector<std::uint8_t>& out, const GqlDistinctKeyPart& part) {
  return write_part(out, part, 0);
}

// Keeps the first candidate of each DISTINCT group, in candidate order. A row's key is the
// concatenated bytes of every item's part, and a key already seen drops the row. context is taken
// by value, so pointing it at each candidate row leaves the caller's context untouched. An
// out-of-range candidate index fails before any keying.
Result<std::vector<std::uint64_t>> gql_mutation_distinct_rows(
    std::span<const GqlMutationReturnItem> items, const GqlParamMap& params, GqlMutationReturnContext context,
    std::span<const GqlMutationInputRow> rows, std::span<const std::uint64_t> candidates, std::uint64_t max_groups) {
  std::vector<std::uint64_t> kept;
  std::set<std::vector<std::uint8_t>> seen;
  // One buffer is reused for every row and cleared before each key is built.
  std::vector<std::uint8_t> key;
  for (const std::uint64_t index : candidates) {
    if (index >= rows.size()) {
      return fail(EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds"));
    }
    context.row = &rows[index];
    key.clear();
    for (const auto& item : items) {
      auto part = gql_mutation_distinct_key(item.expr, params, context);
      if (!part) return fail(std::move(part.error()));
      if (auto written = gql_distinct_key_write(key, *part); !written) return fail(std::move(written.error()));
    }
    if (seen.contains(key)) continue;
    // A new group beyond max_groups fails. Example: with max_groups 2, the third distinct key
    // fails and reports 3 as the attempted count.
    if (seen.size() >= max_groups) {
      // The saturation keeps the +1 from wrapping when the set size is already UINT64_MAX.
      const std::uint64_t attempted = seen.size() == UINT64_MAX ? UINT64_MAX : seen.size() + 1;
      return fail(gql_mutation_limit_error("max_groups", attempted, max_groups));
    }
    seen.insert(key);
    kept.push_back(index);
  }
  return kept;
}

}  // namespace velvaroot
