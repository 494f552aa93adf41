// The cheapest paths between two distinct visible nodes by bidirectional Dijkstra over a chosen edge weight.
//
// A forward side grows from `from` in the requested direction and a backward side from `to` in the reverse
// one, the side with the cheaper heap top first, and the search stops once no cheaper meeting is possible.
// Every cost comparison uses the absolute tolerance COST_TOLERANCE. With `max_depth` given the requests go
// to the hop-bounded searches instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "graph/hop_bounded_paths.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// One cheapest path; none when the nodes are not joined, or the cheapest cost exceeds `max_cost` by more than
// the tolerance. The first weight or read error otherwise.
Result<std::optional<ShortestPathResult>> shortest_path_bidirectional_dijkstra(const PathSearchScope& scope,
                                                                               const WeightedPathArgs& args,
                                                                               std::optional<std::uint32_t> max_depth);

// Every cheapest path, at most `max_paths` (0: no limit), in depth-first order over the tight edges; no path
// repeats a node.
Result<std::vector<ShortestPathResult>> all_shortest_paths_weighted(const PathSearchScope& scope,
                                                                    const WeightedPathArgs& args,
                                                                    std::optional<std::uint32_t> max_depth,
                                                                    std::uint64_t max_paths);

}  // namespace velvaroot
