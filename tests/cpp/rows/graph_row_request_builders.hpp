// Builders for graph-row requests in the compile tests: node patterns, pieces and a default query.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rows/plan/compiled_query.hpp"
#include "rows/plan/request.hpp"
#include "rows_testing.hpp"

namespace velvaroot::rows_testing {

// A pattern carrying only an alias: no ids and no filter, so it anchors nothing by itself.
inline GraphNodePattern Node(std::string alias) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  return n;
}
// A node pattern that anchors by one id.
inline GraphNodePattern Anchored(std::string alias) {
  GraphNodePattern n = Node(std::move(alias));
  n.ids = {1};
  return n;
}

// Without an alias the compiled edge gets a hidden occurrence slot instead of a named one, as the
// slot tests show.
inline GraphPatternPiece Edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  return GraphPatternPiece{std::move(e)};
}
inline GraphPatternPiece FilteredEdge(std::string from, std::string to, std::optional<std::string> alias,
                                      EdgeFilter filter) {
  GraphPatternPiece p = Edge(std::move(from), std::move(to), std::move(alias));
  // std::get cannot throw here because Edge always stores a GraphEdgePattern in the piece.
  std::get<GraphEdgePattern>(p.piece).filter = std::move(filter);
  return p;
}
// min_hops and max_hops are passed through unchecked. A path alias names the path; an edge alias
// names its edges. Either one stops the piece from taking a hidden slot.
inline GraphPatternPiece Hops(std::string from, std::string to, std::uint8_t min_hops, std::uint8_t max_hops,
                              std::optional<std::string> path_alias = std::nullopt,
                              std::optional<std::string> edge_alias = std::nullopt) {
  GraphVariableLengthPattern v;
  v.path_alias = std::move(path_alias);
  v.edge_alias = std::move(edge_alias);
  v.from_alias = std::move(from);
  v.to_alias = std::move(to);
  v.min_hops = min_hops;
  v.max_hops = max_hops;
  return GraphPatternPiece{std::move(v)};
}
// The optional where becomes the group's condition and shows as where_present in explain.
inline GraphPatternPiece Opt(std::vector<GraphPatternPiece> pieces, std::optional<GraphExpr> where = std::nullopt) {
  return GraphPatternPiece{GraphOptionalGroup{std::move(pieces), std::move(where)}};
}

inline EdgeFilter EdgePropExists(std::string key) {
  return EdgeFilter{FilterPropertyExists{std::move(key)}};
}
inline NodeFilter NodePropExists(std::string key) {
  return NodeFilter{FilterPropertyExists{std::move(key)}};
}

// Defaults to no alias and an Auto projection, so the column name is derived from the expression.
inline GraphProjectItem Item(GraphExpr e, std::optional<std::string> alias = std::nullopt,
                             GraphOutputProjection projection = GraphOutputAuto{}) {
  return GraphProjectItem{std::move(e), std::move(alias), std::move(projection)};
}

// (a)-[e]->(b) with a anchored by id: the smallest request that compiles.
inline GraphRowQuery SimpleQuery() {
  GraphRowQuery q;
  q.nodes = {Anchored("a"), Node("b")};
  q.pieces = {Edge("a", "b", "e")};
  return q;
}

template <class T>
std::string compile_error(const Result<T>& r) {
  // On success this returns the fixed "<compiled>", so an EXPECT_EQ against an expected message
  // still fails with readable text.
  return r ? std::string("<compiled>") : r.error().message();
}

}  // namespace velvaroot::rows_testing
