// Builders for graph-row patterns in tests: pieces, and compiled queries assembled slot by slot as the
// compiler would assign them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rows/graph_compiled_query.hpp"
#include "rows/graph_request.hpp"

namespace velvaroot::graph_pattern_testing {

inline GraphPatternPiece edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt,
                       std::vector<std::string> labels = {}) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.label_filter = std::move(labels);
  return GraphPatternPiece{e};
}

inline GraphPatternPiece var_length(std::string from, std::string to, std::optional<std::string> path = std::nullopt,
                             std::optional<std::string> edge_alias = std::nullopt) {
  GraphVariableLengthPattern v;
  v.from_alias = std::move(from);
  v.to_alias = std::move(to);
  v.path_alias = std::move(path);
  v.edge_alias = std::move(edge_alias);
  v.min_hops = 1;
  v.max_hops = 3;
  return GraphPatternPiece{v};
}

inline GraphPatternPiece optional(std::vector<GraphPatternPiece> pieces, std::optional<GraphExpr> where = std::nullopt) {
  return GraphPatternPiece{GraphOptionalGroup{std::move(pieces), std::move(where)}};
}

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
