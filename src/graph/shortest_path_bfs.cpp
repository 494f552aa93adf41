/*
 * Runs breadth-first search from both endpoints, expanding one whole layer of whichever side has
 * the smaller frontier, and rebuilds the path through the first node the growing side finds
 * already visited by the other. Each side keeps its own frontier, visited set and parent map. A
 * hidden set shared by both sides records nodes that failed the batched visibility test, so
 * neither side stages them again. The per-layer scratch containers live outside the loop and are
 * cleared each turn so their storage is reused.
 */
#include "graph/shortest_path_bfs.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace velvaroot {

namespace {

// frontier is the current layer, visited holds every node this side has accepted, parents points
// each accepted node one step back toward the side's start, and depth counts the layers expanded
// so far.
struct BfsSide {
  std::vector<NodeId> frontier;
  IdSet visited;
  PathParentMap parents;
  std::uint32_t depth = 0;
  Direction direction = Direction::Outgoing;
};

}  // namespace

// Walks the forward parents from meeting back to `from`, reverses that to get from..meeting, then
// appends the backward parents out to `to`. E.g. forward b->(a,e1) and backward b->(c,e2) give
// nodes [b,a], reversed to [a,b], then [a,b,c], with edges [e1,e2] and cost 2.
ShortestPathResult rebuild_bidirectional_path(const PathParentMap& forward, const PathParentMap& backward,
                                              NodeId meeting) {
  ShortestPathResult path;
  path.nodes.push_back(meeting);
  // Each side's parents lead strictly towards its start, which has no parent, so both walks end.
  for (auto it = forward.find(meeting); it != forward.end(); it = forward.find(it->second.first)) {
    path.nodes.push_back(it->second.first);
    path.edges.push_back(it->second.second);
  }
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  for (auto it = backward.find(meeting); it != backward.end(); it = backward.find(it->second.first)) {
    path.nodes.push_back(it->second.first);
    path.edges.push_back(it->second.second);
  }
  path.cost = static_cast<double>(path.edges.size());
  return path;
}

Result<std::optional<ShortestPathResult>> shortest_path_bidirectional_bfs(const PathSearchScope& scope, NodeId from,
                                                                          NodeId to, Direction direction,
                                                                          std::optional<std::uint32_t> max_depth) {
  // Widened to 64 bits so the sum of the two depths in the loop test cannot wrap.
  const std::uint64_t hop_bound = max_depth.value_or(std::numeric_limits<std::uint32_t>::max());
  // Each side starts with its endpoint already visited, at depth 0, and with no parent entry for
  // it. The parent walks in the rebuild end there.
  BfsSide forward{{from}, {from}, {}, 0, direction};
  BfsSide backward{{to}, {to}, {}, 0, reverse_direction(direction)};
  IdSet hidden;
  PathExpander expander(scope);
  // With cutoffs, each layer's candidates are checked for visibility in one batch. Without them,
  // expanded neighbours are accepted with no further test.
  const bool pruning = scope.cutoffs != nullptr;

  std::vector<NodeId> sorted;
  std::vector<NodeId> candidates;
  std::vector<NodeId> next;
  PathParentMap staged;
  SeenPairSet seen;
  // The layer is run only while depth sum < hop_bound. After its ++depth the sum is at most
  // hop_bound, so a meeting in it yields a path of at most that many edges.
  while (!forward.frontier.empty() && !backward.frontier.empty() &&
         static_cast<std::uint64_t>(forward.depth) + backward.depth < hop_bound) {
    // The smaller frontier is expanded; on a tie the forward side goes.
    const bool forward_turn = forward.frontier.size() <= backward.frontier.size();
    BfsSide& side = forward_turn ? forward : backward;
    const BfsSide& other = forward_turn ? backward : forward;

    // Expanding from the frontier in ascending id order keeps the candidate order, and so the
    // chosen meeting, the same for the same frontier contents.
    sorted.assign(side.frontier.begin(), side.frontier.end());
    std::sort(sorted.begin(), sorted.end());
    ++side.depth;
    candidates.clear();
    staged.clear();
    seen.clear();
    // Called for each neighbour. A node this side already accepted, one hidden in an earlier
    // layer, or one already staged in this layer is skipped, so staged keeps the first parent
    // found.
    auto visit = [&](NodeId node, NodeId neighbor, EdgeId edge) {
      if (side.visited.contains(neighbor) || hidden.contains(neighbor) || staged.contains(neighbor)) {
        return StepAction::Continue;
      }
      candidates.push_back(neighbor);
      staged.emplace(neighbor, std::make_pair(node, edge));
      // Without pruning the first touch is the meeting; with it the layer must be tested first.
      if (!pruning && other.visited.contains(neighbor)) return StepAction::Stop;
      return StepAction::Continue;
    };
    auto expanded = expander.expand_frontier(sorted, side.direction, seen, visit);
    if (!expanded) return fail(std::move(expanded.error()));

    IdSet visible;
    // One visibility call covers all of the layer's candidates, instead of one call per node.
    if (pruning) {
      auto tested = visible_node_set(*scope.view, scope.read_seq, candidates, scope.cutoffs);
      if (!tested) return fail(std::move(tested.error()));
      visible = std::move(*tested);
    }
    next.clear();
    std::optional<NodeId> meeting;
    for (NodeId node : candidates) {
      // The node is recorded as hidden in the shared set, so neither side will stage it in a later
      // layer.
      if (pruning && !visible.contains(node)) {
        hidden.insert(node);
        continue;
      }
      // at() always finds the node here, because visit stages every candidate it pushes.
      side.parents.insert_or_assign(node, staged.at(node));
      side.visited.insert(node);
      // Only the first candidate in candidate order that the other side has visited becomes the
      // meeting. It still gets a parent entry, which the rebuild needs.
      if (!meeting && other.visited.contains(node)) {
        meeting = node;
      } else {
        next.push_back(node);
      }
    }
    // The maps are always passed forward first, so the path runs from `from` to `to` whichever
    // side found the meeting.
    if (meeting) return rebuild_bidirectional_path(forward.parents, backward.parents, *meeting);
    side.frontier.swap(next);
  }
  // A frontier emptied or the hop bound was reached: this yields an empty optional, not an error.
  return std::optional<ShortestPathResult>{};
}

}  // namespace velvaroot
