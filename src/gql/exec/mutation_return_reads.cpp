// What a mutation's RETURN reads: the existing records to load before its expressions are evaluated and
// the read set the commit re-checks, gathered per ORDER BY key over all input rows and per item over the
// returned rows.
//
// Gathering too much costs a larger batch read; gathering too little would leave the evaluator without a
// record it needs or let the commit miss a record the returned rows depend on. Where a call's reads are not
// known precisely, the walk therefore follows every argument.
#include <type_traits>
#include <variant>

#include "gql/exec/mutation_return.hpp"

namespace velvaroot {
namespace {

// Looks `name` up in the plan's alias table and returns a pointer into the table, or null when the
// name is not an alias there; every caller treats null as nothing to read.
const GqlMutationAlias *find_read_alias(const GqlMutationAliasTable &aliases,
                                        std::string_view name) {
  const auto found = aliases.find(name);
  return found == aliases.end() ? nullptr : &found->second;
}

// Generic lookup over a row's binding maps (matched ids, created aliases, paths); the pointer
// refers into `map` and stays valid only while that map is not changed.
template <class Map>
auto find_binding(const Map& map, std::string_view name) -> const typename Map::mapped_type* {
  const auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}

// Calls `visit` on every direct child expression (subqueries are not entered).
template <class Visit>
void for_each_read_child(const GqlExpr &expr, Visit &&visit) {
  // Variables, literals, parameters and any other kind not listed have no children here; for a map
  // only the entry values are visited, never the keys.
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          visit(*node.object);
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          visit(*node.operand);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          visit(*node.left);
          visit(*node.right);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          for (const auto& arg : node.args) visit(arg);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          if (node.argument) visit(*node.argument);
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          if (node.operand) visit(*node.operand);
          for (const auto& branch : node.branches) {
            visit(branch.when_expr);
            visit(branch.then_expr);
          }
          if (node.else_expr) visit(*node.else_expr);
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          for (const auto& item : node.items) visit(item);
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          for (const auto& entry : node.map.entries) visit(entry.value);
        }
      },
      expr.kind);
}

// Gathers the names of node and edge aliases that the expression mentions anywhere, skipping
// aliases that gql_mutation_alias_created reports; names, not ids, are collected, so the sets are
// the same for every row.
void collect_alias_reads(const GqlExpr& expr, const GqlMutationAliasTable& aliases, GqlNameSet& node_aliases,
                         GqlNameSet& edge_aliases, std::uint64_t depth) {
  // Plan expressions passed the semantic checks, which bound their depth by this same cap.
  if (depth > kGqlCheckNestingCap) return;
  if (const auto* variable = std::get_if<GqlVariableExpr>(&expr.kind)) {
    const GqlMutationAlias *alias = find_read_alias(aliases, variable->name);
    // Unknown names and created aliases add nothing; a path or scalar alias is found but matches
    // neither kind below, so it is dropped as well.
    if (alias == nullptr || gql_mutation_alias_created(*alias)) return;
    if (alias->kind == GqlAliasKind::Node) node_aliases.insert(variable->name);
    if (alias->kind == GqlAliasKind::Edge) edge_aliases.insert(variable->name);
    return;
  }
  for_each_read_child(expr, [&](const GqlExpr &child) {
    collect_alias_reads(child, aliases, node_aliases, edge_aliases, depth + 1);
  });
}

// Functions of an alias whose value comes from the row alone (ids and the path's length), reading no record.
bool reads_no_record(std::string_view lower) {
  // Expects a name already lowered by the caller, so `ID(n)` and `id(n)` both match.
  return lower == "id" || lower == "length" || lower == "nodeids" || lower == "edgeids";
}

bool is_path_element_function(std::string_view lower) {
  return lower == "nodes" || lower == "relationships" || lower == "startnode" || lower == "endnode";
}

// Carries the arguments of gql_return_alias_reads so each recursive step passes only the
// expression and its depth; it holds references, so it must not outlive the caller's alias table,
// rows, load set and read set.
struct ExprIdWalk {
  const GqlMutationAliasTable& aliases;
  std::span<const GqlMutationInputRow> rows;
  std::span<const std::uint64_t> chosen;
  GqlReturnReadMode mode;
  GqlMutationLoadSet& load;
  GqlMutationReadSet& read;

  void alias(std::string_view name) { gql_return_alias_reads(aliases, rows, name, chosen, mode, load, read); }

  void walk(const GqlExpr& expr, std::uint64_t depth) {
    if (depth > kGqlCheckNestingCap) return;
    if (const auto* variable = std::get_if<GqlVariableExpr>(&expr.kind)) {
      alias(variable->name);
      return;
    }
    // `n.prop` on a node or edge alias reads that alias's record; a property of a path alias or of
    // an unknown name reads nothing, and the bare variable is not walked again.
    if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&expr.kind)) {
      if (const auto* variable = std::get_if<GqlVariableExpr>(&access->object->kind)) {
        const GqlMutationAlias *bound =
            find_read_alias(aliases, variable->name);
        if (bound != nullptr && bound->kind != GqlAliasKind::Path) alias(variable->name);
        return;
      }
      walk(*access->object, depth + 1);
      return;
    }
    if (const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind)) {
      // When gql_match_endpoint_id_call recognises the call, only the variable it names is read,
      // not the call's other arguments.
      if (auto endpoint = gql_match_endpoint_id_call(call->name, call->args)) {
        alias(endpoint->variable);
        return;
      }
      // A one-argument call on a bare variable is decided by its name, e.g. `id(n)` reads nothing
      // and `nodes(p)` on a path reads the path's nodes; calls with other argument shapes fall
      // through to the child walk below.
      if (call->args.size() == 1) {
        if (const auto* variable = std::get_if<GqlVariableExpr>(&call->args.front().kind)) {
          const std::string lower = gql_ascii_lower(call->name);
          if (reads_no_record(lower)) return;
          if (is_path_element_function(lower)) {
            const GqlMutationAlias *bound =
                find_read_alias(aliases, variable->name);
            // A path function applied to a node or edge alias, such as `nodes(n)`, is not
            // special-cased and reads the whole alias below.
            if (bound != nullptr && bound->kind == GqlAliasKind::Path) {
              // Ordering sees paths as their ids only.
              if (mode == GqlReturnReadMode::Column) {
                gql_return_path_function_reads(aliases, rows, variable->name, lower, chosen, load, read);
              }
              return;
            }
          }
          // type(), labels(), the metadata functions, and any other call: what the alias stands for.
          alias(variable->name);
          return;
        }
      }
    }
    // Every remaining expression, including calls with several arguments, follows all of its
    // children.
    for_each_read_child(expr,
                        [&](const GqlExpr &child) { walk(child, depth + 1); });
  }
};

}  // namespace

// Entry point for the name collection, starting at depth 0 so the nesting cap counts from the
// expression's root.
void gql_collect_alias_reads(const GqlExpr& expr, const GqlMutationAliasTable& aliases, GqlNameSet& node_aliases,
                             GqlNameSet& edge_aliases) {
  collect_alias_reads(expr, aliases, node_aliases, edge_aliases, 0);
}

// Adds one row's matched id to the read set only, never to the load set; `kind` comes from the
// caller rather than the table, and Path or Scalar kinds, unbound names or empty ids add nothing.
void gql_row_alias_read(const GqlMutationAliasTable& aliases, const GqlMutationInputRow& row, std::string_view alias,
                        GqlAliasKind kind, GqlMutationReadSet& read) {
  const GqlMutationAlias *bound = find_read_alias(aliases, alias);
  if (bound != nullptr && gql_mutation_alias_created(*bound)) return;
  if (kind == GqlAliasKind::Node) {
    if (const auto* id = find_binding(row.matched_nodes, alias); id != nullptr && id->has_value()) {
      read.nodes.insert(**id);
    }
  } else if (kind == GqlAliasKind::Edge) {
    if (const auto* id = find_binding(row.matched_edges, alias); id != nullptr && id->has_value()) {
      read.edges.insert(**id);
    }
  }
}

// For each chosen row, a created binding adds its created element to the load set in Column mode
// and never to the read set; otherwise a matched stored id goes into both sets in every mode.
void gql_return_alias_reads(const GqlMutationAliasTable& aliases, std::span<const GqlMutationInputRow> rows,
                            std::string_view alias, std::span<const std::uint64_t> chosen, GqlReturnReadMode mode,
                            GqlMutationLoadSet& load, GqlMutationReadSet& read) {
  const GqlMutationAlias *bound = find_read_alias(aliases, alias);
  if (bound == nullptr) return;
  const bool created = gql_mutation_alias_created(*bound);
  for (const std::uint64_t index : chosen) {
    // Indexes past the end of `rows` are skipped rather than treated as an error.
    if (index >= rows.size()) continue;
    const GqlMutationInputRow& row = rows[index];
    switch (bound->kind) {
      case GqlAliasKind::Node:
        // Both conditions must hold: a row holding a created binding for an alias that the table
        // does not mark as created falls to the matched-id branch.
        if (const auto* made = find_binding(row.created_node_aliases, alias); made != nullptr && created) {
          if (mode == GqlReturnReadMode::Column) load.created_nodes.insert(*made);
        } else if (const auto* id = find_binding(row.matched_nodes, alias); id != nullptr && id->has_value()) {
          // A MERGE alias that matched a stored node reads that node like any bound alias: it goes into the
          // read set too, so the commit refuses the statement if another writer changed it meanwhile.
          load.nodes.insert(**id);
          read.nodes.insert(**id);
        }
        break;
      case GqlAliasKind::Edge:
        if (const auto* made = find_binding(row.created_edge_aliases, alias); made != nullptr && created) {
          if (mode == GqlReturnReadMode::Column) load.created_edges.insert(*made);
        } else if (const auto* id = find_binding(row.matched_edges, alias); id != nullptr && id->has_value()) {
          load.edges.insert(**id);
          read.edges.insert(**id);
        }
        break;
      case GqlAliasKind::Path:
        // Outside Column mode a path contributes nothing here, since its records are never loaded
        // for ordering.
        if (mode != GqlReturnReadMode::Column) break;
        if (const auto* path = find_binding(row.paths, alias); path != nullptr && path->has_value()) {
          for (const NodeId id : (*path)->node_ids) {
            load.nodes.insert(id);
            read.nodes.insert(id);
          }
          for (const EdgeId id : (*path)->edge_ids) {
            load.edges.insert(id);
            read.edges.insert(id);
          }
        }
        break;
      case GqlAliasKind::Scalar:
        break;
    }
  }
}

// Reads only the records a path function returns, per chosen row; e.g. for a path with nodes [a,
// b, c], endNode loads and reads c alone, and an empty node list reads nothing for startNode and
// endNode.
void gql_return_path_function_reads(const GqlMutationAliasTable& aliases, std::span<const GqlMutationInputRow> rows,
                                    std::string_view alias, std::string_view function,
                                    std::span<const std::uint64_t> chosen, GqlMutationLoadSet& load,
                                    GqlMutationReadSet& read) {
  const GqlMutationAlias *bound = find_read_alias(aliases, alias);
  if (bound == nullptr || bound->kind != GqlAliasKind::Path) return;
  // Lowered here as well, so callers may pass the function name in any case; a name other than the
  // four path functions reads nothing.
  const std::string lower = gql_ascii_lower(function);
  auto node = [&](NodeId id) {
    load.nodes.insert(id);
    read.nodes.insert(id);
  };
  for (const std::uint64_t index : chosen) {
    if (index >= rows.size()) continue;
    const auto* path = find_binding(rows[index].paths, alias);
    if (path == nullptr || !path->has_value()) continue;
    const auto& nodes = (*path)->node_ids;
    if (lower == "nodes") {
      for (const NodeId id : nodes) node(id);
    } else if (lower == "startnode") {
      if (!nodes.empty()) node(nodes.front());
    } else if (lower == "endnode") {
      if (!nodes.empty()) node(nodes.back());
    } else if (lower == "relationships") {
      for (const EdgeId id : (*path)->edge_ids) {
        load.edges.insert(id);
        read.edges.insert(id);
      }
    }
  }
}

// Public entry for one expression: walks it against the plan's alias table from depth 0, adding to
// `load` and `read` without clearing what they already hold.
void gql_collect_mutation_expr_ids(const GqlMutationPlan& plan, std::span<const GqlMutationInputRow> rows,
                                   const GqlExpr& expr, std::span<const std::uint64_t> chosen, GqlReturnReadMode mode,
                                   GqlMutationLoadSet& load, GqlMutationReadSet& read) {
  ExprIdWalk{plan.aliases, rows, chosen, mode, load, read}.walk(expr, 0);
}

}  // namespace velvaroot
