// Compile-time checks of a graph-row request: alias registration and collisions, fixed path aliases, hop
// bounds, the anchor rules that decide when a full scan must be allowed, expression typing, connectivity
// of a purely fixed pattern, and RETURN *. Every failure is an InvalidOperation; the first one ends the
// compilation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// The class typing gives an expression. List, NodeList, EdgeList and Map are collections; Node, Edge and
// Path are elements.
enum class GraphExprClass : std::uint8_t { Scalar, List, NodeList, EdgeList, Map, Node, Edge, Path };

// "a scalar", "a list", "a node list", "an edge list", "a map", "a node", "an edge", "a path".
std::string_view graph_expr_class_word(GraphExprClass cls) noexcept;
bool graph_expr_class_is_collection(GraphExprClass cls) noexcept;
bool graph_expr_class_is_element(GraphExprClass cls) noexcept;

// The function's lower-case name in typing messages ("start_node", "to_string", ...).
std::string_view graph_row_function_word(GraphScalarFunction f) noexcept;
// The operator's word in typing messages ("OR", "<>", "STARTS WITH", ...).
std::string_view graph_row_binary_op_word(GraphBinaryOp op) noexcept;

// Registration of the aliases a piece introduces and resolution of the node aliases it references.
Status graph_row_resolve_node_alias_ref(std::string_view alias, bool in_optional, GraphAliasRegistry& registry);
Status graph_row_register_edge_alias(std::string_view alias, bool in_optional, GraphAliasRegistry& registry);
Status graph_row_register_path_alias(std::string_view alias, bool in_optional, GraphAliasRegistry& registry);
Status graph_row_check_piece(const GraphPatternPiece& piece, bool in_optional, GraphAliasRegistry& registry);
Status graph_row_check_fixed_path(const GraphFixedPathAlias& path, std::span<const GraphPatternPiece> pieces,
                                  GraphAliasRegistry& registry);

// Every variable-length piece at any depth against the hop cap.
Status graph_row_check_hops(std::span<const GraphPatternPiece> pieces, std::uint8_t max_path_hops);

// The anchor rules; nothing to check when allow_full_scan is set and the pattern has pieces.
Status graph_row_check_anchors(const GraphRowQuery& query, const GraphExplicitEdgeIds& explicit_edge_ids,
                               const GraphAliasRegistry::NameSet& outer_node_aliases);
bool graph_node_pattern_anchored(const GraphNodePattern& pattern) noexcept;
// The node alias an optional group met before anything is bound takes its left rows from: the first one
// its pieces reference, depth-first. Absent for a group without edge or variable-length pieces.
std::optional<std::string_view> graph_row_optional_seed_alias(std::span<const GraphPatternPiece> pieces);
// A request whose first piece is an optional group and that carries no rows in scans that alias's nodes:
// without allow_full_scan its node pattern must be anchored.
Status graph_row_check_seed_anchor(const GraphRowQuery& query, bool carries_rows);
// The node pattern of each alias, for the per-piece anchor rule.
using GraphNodePatternMap = std::map<std::string, const GraphNodePattern*, std::less<>>;
// One piece against the anchored set, which an accepted piece extends with its endpoints (and an accepted
// optional group with everything its pieces anchored). An edge alias anchors its piece when the explicit
// edge id map holds a non-empty list for it.
Status graph_row_check_anchor_requirements(const GraphPatternPiece& piece, const GraphNodePatternMap& patterns,
                                           const GraphExplicitEdgeIds& explicit_edge_ids,
                                           GraphAliasRegistry::NameSet& anchored);
// Every from and to alias of the pieces, optional groups included.
void graph_row_collect_piece_endpoints(std::span<const GraphPatternPiece> pieces, GraphAliasRegistry::NameSet& out);

// The aliases an expression may name, by kind; tested node, edge, path, scalar in that order.
struct GraphTypingScope {
  const GraphAliasRegistry::NameSet* nodes = nullptr;
  const GraphAliasRegistry::NameSet* edges = nullptr;
  const GraphAliasRegistry::NameSet* paths = nullptr;
  const GraphAliasRegistry::NameSet* scalars = nullptr;

  static GraphTypingScope of(const GraphAliasRegistry& registry) noexcept {
    return {&registry.node_set, &registry.edge_set, &registry.path_set, &registry.scalar_set};
  }
};

Result<GraphExprClass> graph_row_type_expr(const GraphExpr& expr, const GraphTypingScope& scope,
                                           const GraphParamMap& params);

// Types every optional group's WHERE over the aliases visible after the group's own pieces.
Status graph_row_type_optional_wheres(std::span<const GraphPatternPiece> pieces,
                                      std::span<const GraphFixedPathAlias> fixed_paths,
                                      const GraphAliasRegistry::NameSet& node_set, const GraphParamMap& params);

// ORDER BY expressions must not be collections.
Status graph_row_type_order_by(std::span<const GraphOrderItem> order_by, const GraphTypingScope& scope,
                               const GraphParamMap& params);

// A pattern made only of fixed edges must be connected (outer node aliases count as reached).
Status graph_row_check_connected(const GraphRowQuery& query, const GraphAliasRegistry::NameSet& outer_node_aliases);

// The return item RETURN * gives one alias: the alias as column, a Binding of it, projection Auto.
GraphProjectItem graph_project_item_for_alias(std::string_view alias);
// One item per user-visible alias: non-nullable nodes, required edges, paths, optional aliases, scalars.
Result<std::vector<GraphProjectItem>> graph_row_expand_return_star(const GraphAliasRegistry& registry);

}  // namespace velvaroot
