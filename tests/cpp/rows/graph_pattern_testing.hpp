// Builders for graph-row patterns in tests: pieces, and compiled queries assembled slot by slot as the
// compiler would assign them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rows/plan/compiled_query.hpp"
#include "rows/plan/request.hpp"
#include "graph_row_request_builders.hpp"

namespace velvaroot::graph_pattern_testing {

// Pieces in the argument order the pattern tests read best; built on the request builders.
inline GraphPatternPiece edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt,
                              std::vector<std::string> labels = {}) {
  GraphPatternPiece p = rows_testing::Edge(std::move(from), std::move(to), std::move(alias));
  std::get<GraphEdgePattern>(p.piece).label_filter = std::move(labels);
  return p;
}
inline GraphPatternPiece var_length(std::string from, std::string to, std::optional<std::string> path = std::nullopt,
                                    std::optional<std::string> edge_alias = std::nullopt) {
  return rows_testing::Hops(std::move(from), std::move(to), 1, 3, std::move(path), std::move(edge_alias));
}
using rows_testing::Opt;

// A compiled query assembled by hand: the slots a compile would assign, in the order given.
struct QueryBuilder {
  CompiledGraphRowQuery q;

  QueryBuilder& node(const std::string& alias, bool nullable = false) {
    EXPECT_TRUE(q.scope.assign_alias(alias, GraphRowSlotKind::Node, nullable));
    GraphNodePattern p;
    p.alias = alias;
    q.nodes.push_back(std::move(p));
    return *this;
  }
  QueryBuilder& slot(const std::string& alias, GraphRowSlotKind kind, bool nullable = false) {
    EXPECT_TRUE(q.scope.assign_alias(alias, kind, nullable));
    return *this;
  }
  QueryBuilder& hidden(int n, bool nullable = false) {
    const std::size_t first = q.scope.count(GraphRowSlotKind::HiddenOccurrence);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(q.scope.assign_hidden("hidden_" + std::to_string(first + i), nullable));
    return *this;
  }
  QueryBuilder& pieces(std::vector<GraphPatternPiece> p) {
    q.pieces = std::move(p);
    return *this;
  }
};

}  // namespace velvaroot::graph_pattern_testing
