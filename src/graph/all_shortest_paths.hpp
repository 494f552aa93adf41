// Every fewest-edge path between two distinct visible nodes.
//
// A bidirectional breadth-first search finds the length `best_hops` of the shortest paths, the backward side
// is then completed so that every node that can lie on one knows its exact hop distance to `to`, and the
// paths are enumerated forward from `from`, keeping exactly the steps that bring the walk one hop nearer to
// `to`. Capped (`max_paths` above 0), successors are computed as the walk reaches them and the walk stops
// at the cap; uncapped, the successor map of every node on a shortest path is built layer by layer first.
// Both give the same paths in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// Paths of `best_hops` edges each, cost `best_hops`; empty when no path of at most `max_depth` edges (absent:
// 4294967295) exists. `max_paths` 0: no limit.
Result<std::vector<ShortestPathResult>> all_shortest_paths_bfs(const PathSearchScope& scope, NodeId from, NodeId to,
                                                               Direction direction,
                                                               std::optional<std::uint32_t> max_depth,
                                                               std::uint64_t max_paths);

// The enumeration once `best_hops` (at least 1) and the backward hop distances are known. Uses `expander`'s
// caches.
Result<std::vector<ShortestPathResult>> enumerate_bfs_paths(PathExpander& expander, NodeId from, NodeId to,
                                                            std::uint32_t best_hops,
                                                            const IdMap<std::uint32_t>& backward_hops,
                                                            Direction direction, std::uint64_t max_paths);

}  // namespace velvaroot
