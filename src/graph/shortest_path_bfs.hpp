// The fewest-edge path between two distinct visible nodes, by bidirectional breadth-first search.
//
// A forward side grows from `from` in the requested direction and a backward side from `to` in the
// reverse one, always the side with the smaller frontier, one whole layer at a time; the search stops in the
// first layer where the sides touch. With prune cutoffs each layer's new nodes are tested for visibility in
// one batch, and a hidden node is never queued again by either side.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// node -> (the node one step nearer the side's start, the edge between them).
using PathParentMap = IdMap<std::pair<NodeId, EdgeId>>;

// No `max_depth` means 4294967295 edges. None when no path of at most that many edges exists; the first
// read error otherwise.
Result<std::optional<ShortestPathResult>> shortest_path_bidirectional_bfs(const PathSearchScope& scope, NodeId from,
                                                                          NodeId to, Direction direction,
                                                                          std::optional<std::uint32_t> max_depth);

// The path from the forward side's start through `meeting` to the backward side's start, following both
// parent maps; its cost is its edge count.
ShortestPathResult rebuild_bidirectional_path(const PathParentMap& forward, const PathParentMap& backward,
                                              NodeId meeting);

}  // namespace velvaroot
