// The expansion step both weighted path searches (the bidirectional Dijkstra and the hop-bounded search)
// take from a node: its edges in one direction, each with its weight put to the rule. A weight that breaks
// the rule is kept and ends the search with its error once the expansion returns, since the expander's step
// cannot fail by itself.
#pragma once

#include <optional>
#include <utility>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/edge_weights.hpp"
#include "graph/hop_bounded_paths.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// A base of the search classes: one per search call.
class WeightedExpansion {
 protected:
  WeightedExpansion(const PathSearchScope& scope, const WeightedPathArgs& args)
      : scope_(scope), args_(args), expander_(scope) {}

  // The edge's weight, put to the rule; a refusal is kept for the search to return.
  std::optional<double> checked_weight(EdgeId edge, float stored) {
    auto weight = search_edge_weight(*scope_.view, scope_.read_seq, edge, args_.weight_field, weights_, stored);
    if (!weight) {
      error_ = std::move(weight.error());
      return std::nullopt;
    }
    return *weight;
  }

  // Calls `step` with each edge of `node` in `direction`; returns the expander's failure, else the refusal
  // a weight met on the way.
  template <class Step>
  Status expand(Direction direction, NodeId node, Step& step) {
    seen_.clear();
    auto expanded = expander_.expand_node(node, direction, seen_, step);
    if (!expanded) return fail(std::move(expanded.error()));
    if (error_) return fail(std::move(*error_));
    return {};
  }

  const PathSearchScope& scope_;
  const WeightedPathArgs& args_;

 private:
  PathExpander expander_;
  EdgeWeightCache weights_;
  IdSet seen_;
  std::optional<EngineError> error_;
};

}  // namespace velvaroot
