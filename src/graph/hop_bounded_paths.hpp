// The cheapest paths of at most `max_depth` edges between two distinct visible nodes.
//
// The searches work on states (node, hop count): a node reached with different numbers of edges is a
// different state with its own cost. A forward side grows from `from` in the requested direction and a
// backward side from `to` in the reverse one; a forward state and a backward state meet when their hop
// counts together stay within the bound. State tables are made on demand, so a large `max_depth` costs
// nothing until states at those depths exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// What the weighted searches share beyond the read scope.
struct WeightedPathArgs {
  NodeId from = 0;
  NodeId to = 0;
  Direction direction = Direction::Outgoing;
  std::string_view weight_field;
  std::optional<double> max_cost;
};

// One entry of a node's hop list: the cheapest cost recorded at exactly `hops` edges, and the cheapest of the
// entries up to this one (fewest hops among costs within the tolerance).
struct HopBestEntry {
  double cost = 0.0;
  double prefix_cost = 0.0;
  std::uint32_t hops = 0;
  std::uint32_t prefix_hops = 0;
  friend bool operator==(const HopBestEntry&, const HopBestEntry&) = default;
};

// node id -> its entries, ascending by hops, at most one per hop count.
using HopBestMap = IdMap<std::vector<HopBestEntry>>;

// Records that a side reached `node` with exactly `hops` edges at `cost`; an existing entry changes only when
// the new cost is lower by more than the tolerance.
void hop_best_update(HopBestMap& map, NodeId node, std::uint32_t hops, double cost);

struct HopBest {
  std::uint32_t hops = 0;
  double cost = 0.0;
};
// The cheapest recorded way to reach `node` with at most `budget` edges.
std::optional<HopBest> hop_best_within(const HopBestMap& map, NodeId node, std::uint32_t budget);

// The cheapest path of at most `max_depth` edges; none when there is none, or when its cost exceeds
// `max_cost` by more than the tolerance. The first weight or read error otherwise.
Result<std::optional<ShortestPathResult>> shortest_path_layered_dijkstra(const PathSearchScope& scope,
                                                                         const WeightedPathArgs& args,
                                                                         std::uint32_t max_depth);

// Every cheapest path of at most `max_depth` edges, at most `max_paths` of them (0: no limit), in depth-first
// order of the forward expansion; no path repeats a node. Empty when there is none.
Result<std::vector<ShortestPathResult>> all_shortest_paths_layered(const PathSearchScope& scope,
                                                                   const WeightedPathArgs& args,
                                                                   std::uint32_t max_depth, std::uint64_t max_paths);

}  // namespace velvaroot
