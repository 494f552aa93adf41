/*
 * Finds all fewest-edge paths with a bidirectional breadth-first search whose two sides are
 * BfsLayerSide records, each pairing a hop map with its current frontier and depth. expand_layer
 * grows either side by one layer, and both sides share one set of nodes found invisible, so no
 * node is tested twice. all_shortest_paths_bfs alternates the sides until they meet, completes the
 * backward side, then hands best_hops and the backward distances to enumerate_bfs_paths. That
 * function gives walk_paths a successor callback backed either by a map from
 * build_bfs_successor_map or by a memo filled as the walk reaches each (depth, node) pair.
 */
#include "graph/all_shortest_paths.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "graph/path_walk.hpp"

namespace velvaroot {

namespace {

using HopMap = IdMap<std::uint32_t>;

// One search direction: hops points at the map of every node this side has reached, with its
// distance from the side's start; frontier holds the nodes reached at exactly depth; direction is
// the edge direction followed, reversed for the side that starts at to.
struct BfsLayerSide {
  HopMap* hops = nullptr;
  std::vector<NodeId> frontier;
  std::uint32_t depth = 0;
  Direction direction = Direction::Outgoing;
};

// Expands `side` by one layer: neighbours not yet in its hop map, not hidden and not queued in this layer
// become candidates; with cutoffs the invisible ones join `hidden`. Returns the kept candidates in the order
// they were first reached; their hop entries are set to depth + 1 and the side's depth grows by one.
Result<std::vector<NodeId>> expand_layer(PathExpander& expander, BfsLayerSide& side, IdSet& hidden) {
  // Sorting happens in a copy, so side.frontier itself keeps the order in which its nodes were
  // first reached.
  std::vector<NodeId> sorted = side.frontier;
  std::sort(sorted.begin(), sorted.end());
  SeenPairSet seen;
  IdSet queued;
  std::vector<NodeId> candidates;
  auto push = [&](NodeId, NodeId neighbor, EdgeId) {
    // A neighbour already in the hop map was reached at this depth or earlier, so it cannot belong
    // to the next layer; queued stops a node reached from two frontier nodes from being listed
    // twice.
    if (side.hops->contains(neighbor) || hidden.contains(neighbor) || !queued.insert(neighbor).second) {
      return StepAction::Continue;
    }
    candidates.push_back(neighbor);
    return StepAction::Continue;
  };
  auto expanded = expander.expand_frontier(sorted, side.direction, seen, push);
  if (!expanded) return fail(std::move(expanded.error()));
  const PathSearchScope& scope = expander.scope();
  // Visibility is tested once per layer for the whole candidate list, and only when the scope has
  // cutoffs; a node found invisible goes into hidden and is skipped by both sides from then on.
  if (scope.cutoffs != nullptr) {
    auto visible = visible_node_set(*scope.view, scope.read_seq, candidates, scope.cutoffs);
    if (!visible) return fail(std::move(visible.error()));
    std::vector<NodeId> kept;
    for (NodeId node : candidates) {
      if (visible->contains(node)) {
        kept.push_back(node);
      } else {
        hidden.insert(node);
      }
    }
    candidates.swap(kept);
  }
  // Only kept candidates get hop entries, so an invisible node never has a distance and never
  // counts as a meeting point.
  for (NodeId node : candidates) side.hops->insert_or_assign(node, side.depth + 1);
  ++side.depth;
  return candidates;
}

// The uncapped successor map: layer by layer from `from`, the links that bring a walk one hop nearer `to`.
Result<SuccessorMap> build_bfs_successor_map(PathExpander& expander, NodeId from, std::uint32_t best_hops,
                                             const HopMap& backward_hops, Direction direction) {
  const PathSearchScope& scope = expander.scope();
  SuccessorMap map;
  IdSet visited{from};
  IdSet hidden;
  std::vector<NodeId> layer{from};
  struct Link {
    NodeId parent;
    NodeId child;
    EdgeId edge;
  };
  // k is the depth of the children found in this pass. A child is linked only when its distance to
  // to plus k equals best_hops; for best_hops 3 at k 1, only neighbours at backward distance 2
  // qualify.
  for (std::uint32_t k = 1;; ++k) {
    std::sort(layer.begin(), layer.end());
    SeenPairSet seen;
    IdSet queued;
    std::vector<Link> links;
    std::vector<NodeId> queued_list;
    auto link = [&](NodeId parent, NodeId child, EdgeId edge) {
      auto h = backward_hops.find(child);
      if (h == backward_hops.end() || static_cast<std::uint64_t>(h->second) + k != best_hops) {
        return StepAction::Continue;
      }
      if (hidden.contains(child)) return StepAction::Continue;
      links.push_back(Link{parent, child, edge});
      if (!visited.contains(child) && queued.insert(child).second) queued_list.push_back(child);
      return StepAction::Continue;
    };
    auto expanded = expander.expand_frontier(layer, direction, seen, link);
    if (!expanded) return fail(std::move(expanded.error()));

    std::optional<IdSet> visible;
    if (scope.cutoffs != nullptr) {
      auto tested = visible_node_set(*scope.view, scope.read_seq, queued_list, scope.cutoffs);
      if (!tested) return fail(std::move(tested.error()));
      visible = std::move(*tested);
    }
    for (NodeId node : queued_list) {
      if (!visible || visible->contains(node)) {
        visited.insert(node);
      } else {
        hidden.insert(node);
      }
    }
    // Links to children found invisible are dropped, so the map never offers a step onto a hidden
    // node.
    for (const Link& l : links) {
      if (!visible || visible->contains(l.child)) map[l.parent].emplace_back(l.child, l.edge);
    }
    std::vector<NodeId> next;
    for (NodeId node : queued_list) {
      if (visited.contains(node)) next.push_back(node);
    }
    // A child beyond depth best_hops cannot lie on a shortest path to to, so the build stops
    // there, or earlier when a layer adds no visible node.
    if (next.empty() || k >= best_hops) break;
    layer.swap(next);
  }
  return map;
}

}  // namespace

Result<std::vector<ShortestPathResult>> enumerate_bfs_paths(PathExpander& expander, NodeId from, NodeId to,
                                                            std::uint32_t best_hops, const HopMap& backward_hops,
                                                            Direction direction, std::uint64_t max_paths) {
  std::vector<ShortestPathResult> paths;
  const PathWalkRules rules{max_paths, false, static_cast<double>(best_hops)};
  // A walk arrives only after exactly best_hops edges.
  auto at_target = [&](std::uint32_t depth) { return depth == best_hops; };

  // Uncapped, every shortest path is walked, so the successor map of all nodes on them is built
  // first in layered passes; capped, the walk may stop early and successors are computed only for
  // the pairs it reaches.
  if (max_paths == 0) {
    auto map = build_bfs_successor_map(expander, from, best_hops, backward_hops, direction);
    if (!map) return fail(std::move(map.error()));
    auto successors = [&](NodeId node, std::uint32_t depth) -> Result<const std::vector<PathStep>*> {
      // At best_hops no further step can stay on a shortest path, so the node gets no successor
      // list, as does a node absent from the map.
      if (depth >= best_hops) return nullptr;
      auto it = map->find(node);
      return it == map->end() ? nullptr : &it->second;
    };
    if (auto s = walk_paths(from, to, rules, successors, at_target, paths); !s) return fail(std::move(s.error()));
    return paths;
  }

  // Capped: a node's steps at a depth are computed once, when the walk first reaches it there.
  std::unordered_map<std::pair<std::uint64_t, NodeId>, std::vector<PathStep>, NodeEdgePairHash> memo;
  // The one seen set is reused and cleared before each expansion, so no expansion starts with
  // another's entries.
  IdSet seen;
  auto successors = [&](NodeId node, std::uint32_t depth) -> Result<const std::vector<PathStep>*> {
    // Depth is part of the key because the qualifying steps differ by depth: at depth d a
    // neighbour needs backward distance best_hops - d - 1.
    const std::pair<std::uint64_t, NodeId> key{depth, node};
    if (auto it = memo.find(key); it != memo.end()) return &it->second;
    std::vector<PathStep> steps;
    if (depth < best_hops) {
      seen.clear();
      auto test = [&](NodeId neighbor, EdgeId edge, float) {
        auto h = backward_hops.find(neighbor);
        if (h != backward_hops.end() && static_cast<std::uint64_t>(h->second) + depth + 1 == best_hops) {
          steps.emplace_back(neighbor, edge);
        }
        return StepAction::Continue;
      };
      auto expanded = expander.expand_node(node, direction, seen, test);
      if (!expanded) return fail(std::move(expanded.error()));
    }
    // The returned pointer stays valid as the memo grows, since unordered_map rehashing does not
    // move its elements.
    return &memo.emplace(key, std::move(steps)).first->second;
  };
  if (auto s = walk_paths(from, to, rules, successors, at_target, paths); !s) return fail(std::move(s.error()));
  return paths;
}

Result<std::vector<ShortestPathResult>> all_shortest_paths_bfs(const PathSearchScope& scope, NodeId from, NodeId to,
                                                               Direction direction,
                                                               std::optional<std::uint32_t> max_depth,
                                                               std::uint64_t max_paths) {
  // Without max_depth the bound is the largest 32-bit value, held in 64 bits so depth sums cannot
  // wrap.
  const std::uint64_t hop_bound = max_depth.value_or(std::numeric_limits<std::uint32_t>::max());
  HopMap forward_hops{{from, 0}};
  HopMap backward_hops{{to, 0}};
  BfsLayerSide forward{&forward_hops, {from}, 0, direction};
  BfsLayerSide backward{&backward_hops, {to}, 0, reverse_direction(direction)};
  IdSet hidden;
  PathExpander expander(scope);
  bool found = false;
  std::uint64_t best_hops = 0;

  // Stage 1: meet. A meeting is never longer than the two depths after the layer that finds it, so the
  // loop ends right after the first layer in which the sides meet.
  while (!forward.frontier.empty() && !backward.frontier.empty()) {
    const std::uint64_t sum = static_cast<std::uint64_t>(forward.depth) + backward.depth;
    if (found && sum >= best_hops) break;
    // With no meeting yet, depth sums reaching max_depth end the search with an empty result
    // rather than an error.
    if (!found && sum >= hop_bound) return std::vector<ShortestPathResult>{};
    // The side with the smaller frontier expands next, forward on a tie.
    const bool forward_turn = forward.frontier.size() <= backward.frontier.size();
    BfsLayerSide& side = forward_turn ? forward : backward;
    const HopMap& other = forward_turn ? backward_hops : forward_hops;
    auto kept = expand_layer(expander, side, hidden);
    if (!kept) return fail(std::move(kept.error()));
    for (NodeId node : *kept) {
      auto there = other.find(node);
      if (there == other.end()) continue;
      // side.depth is already the new depth here; forward depth 2 meeting a node the backward side
      // reached at 1 gives 3, and a total above max_depth is not a meeting.
      const std::uint64_t total = static_cast<std::uint64_t>(side.depth) + there->second;
      if (total > hop_bound) continue;
      // Several nodes of one layer can meet the other side; the smallest total is kept.
      best_hops = found ? std::min(best_hops, total) : total;
      found = true;
    }
    side.frontier = std::move(*kept);
  }
  if (!found) return std::vector<ShortestPathResult>{};

  // Stage 2: every node within best_hops of `to` learns its exact distance.
  while (!backward.frontier.empty() && backward.depth < best_hops) {
    auto kept = expand_layer(expander, backward, hidden);
    if (!kept) return fail(std::move(kept.error()));
    backward.frontier = std::move(*kept);
  }

  // The narrowing is exact: a meeting is accepted only when its total is at most hop_bound, which
  // fits in 32 bits.
  return enumerate_bfs_paths(expander, from, to, static_cast<std::uint32_t>(best_hops), backward_hops, direction,
                             max_paths);
}

}  // namespace velvaroot
