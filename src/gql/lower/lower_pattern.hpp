// MATCH patterns of a graph-row read as the pattern pieces of a graph-row request: the test that picks the
// graph-row form, node patterns with their labels and property maps, relationship pieces (fixed,
// variable-length, path-assigned), named paths over several fixed relationships, and the index of edge
// pieces by relationship alias that WHERE push-down uses. What cannot become a native filter is kept as a
// residual predicate in the lowering context.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// One predicate that became a native filter. `element` is 0 for a node, 1 for an edge.
struct GqlLoweringNote {
  std::string alias;
  std::string text;
  std::uint8_t element = 0;
  friend bool operator==(const GqlLoweringNote&, const GqlLoweringNote&) = default;
};

// Per-statement state of read lowering; dropped as a whole when lowering ends.
struct GqlLoweringContext {
  std::vector<GqlExpr> residual;
  std::vector<GqlLoweringNote> notes;
  GqlParamMap params;
  GqlAliasKinds scope;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> edge_ids;
  std::vector<std::string> warnings;
  std::vector<std::string> plan_notes;
};

// The alias an anonymous relationship's property map is lowered under.
inline constexpr std::string_view kGqlAnonymousEdgeAlias = "__edge";

// True for a single body of MATCH clauses followed by a plain RETURN (no DISTINCT, no WHERE) whose leading
// clauses are the ones the parser recorded on the query.
bool gql_is_graph_row_shape(const GqlQuery& query);

// Whether any expression of the stages holds an EXISTS subquery; a CALL stage counts as one.
bool gql_stages_contain_exists(const std::vector<GqlStage>& stages);

// Refuses relationship type alternatives (written, or through type(r) IN [...] in the first WHERE) on a
// pattern of one relationship between two bare nodes.
Result<void> gql_check_pure_edge_label_alternatives(const std::vector<GqlCheckedMatchClause>& clauses,
                                                    const GqlCheckedPattern& pattern, const GqlParamMap& params);

// A node pattern with a new alias: its labels (all required) and the native filters of its property map.
Result<GraphNodePattern> gql_lower_node_pattern(GqlLoweringContext& context, const GqlCheckedNode& node);

// A node pattern whose alias is already bound, as predicates: one label test per label, then one equality
// per map entry.
Result<std::vector<GqlExpr>> gql_node_pattern_predicates(const GqlCheckedNode& node);

// Appends the native filters of a relationship's property map to `filters`, and its residual predicates and
// notes to the context. `alias` is kGqlAnonymousEdgeAlias for an anonymous relationship.
Result<void> gql_lower_relationship_properties(GqlLoweringContext& context, std::string_view alias,
                                               const std::optional<GqlMapLiteral>& properties,
                                               std::vector<EdgeFilter>& filters);

// name(alias) = value and alias.key = value, built from a map entry; every node carries the entry's span.
GqlExpr gql_build_metadata_equality(std::string_view alias, const GqlMapEntry& entry);
GqlExpr gql_build_property_equality(std::string_view alias, const GqlMapEntry& entry);

// The pieces of one path pattern. `force_piece` makes a node-only pattern yield its zero-hop piece.
Result<std::vector<GraphPatternPiece>> gql_lower_pattern(GqlLoweringContext& context, const GqlCheckedPattern& pattern,
                                                         bool force_piece);

// The named path over two or more fixed relationships (empty otherwise); its edge pieces start at
// `first_piece` within `scope`.
Result<std::vector<GraphFixedPathAlias>> gql_lower_fixed_path(const GqlCheckedPattern& pattern,
                                                              const std::vector<GraphPatternPiece>& pieces,
                                                              const std::vector<std::uint64_t>& scope,
                                                              std::uint64_t first_piece);

// Top-level Edge pieces with an alias, by alias.
std::map<std::string, std::size_t, std::less<>> gql_index_edge_pieces(const std::vector<GraphPatternPiece>& pieces);

}  // namespace velvaroot
