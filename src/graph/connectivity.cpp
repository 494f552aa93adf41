/*
 * Answers whether a path joins two nodes within an edge bound, using a bidirectional breadth-first
 * search. node_pair_connected resolves the label filter, compiles the prune policies against the
 * current time and checks both endpoints. Only then does it hand two distinct visible nodes to
 * graph_is_connected. is_connected runs that under one admitted read. The search keeps one
 * SearchSide per end and grows whichever frontier is smaller each round. Both sides share one set
 * of nodes already found hidden.
 */
#include "graph/connectivity.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/clock.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "graph/path_expansion.hpp"
#include "graph/path_requests.hpp"

namespace velvaroot {

namespace {

// One end of the search: the nodes to expand next, every node this end has reached (its start
// included), the edges walked so far, and the direction it follows (the backward end uses the
// reverse).
struct SearchSide {
  std::vector<NodeId> frontier;
  IdSet visited;
  std::uint32_t depth = 0;
  Direction direction = Direction::Outgoing;
};

}  // namespace

Result<bool> graph_is_connected(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to, Direction direction,
                                std::optional<std::span<const LabelId>> edge_labels, std::int64_t at,
                                std::optional<std::uint32_t> max_depth,
                                const std::vector<CompiledPrunePolicy>* cutoffs) {
  // Held in 64 bits so that forward.depth + backward.depth cannot overflow when the bound is the
  // largest 32-bit value.
  const std::uint64_t bound = max_depth.value_or(std::numeric_limits<std::uint32_t>::max());
  const PathSearchScope scope{&view, read_seq, edge_labels ? EdgeLabelFilter::of(*edge_labels) : EdgeLabelFilter::any(),
                              at, cutoffs};
  PathExpander expander(scope);
  const bool pruning = cutoffs != nullptr;

  SearchSide forward{{from}, {from}, 0, direction};
  SearchSide backward{{to}, {to}, 0, reverse_direction(direction)};
  // Nodes found hidden are never offered again, by either side.
  IdSet hidden;
  IdSet discovered_set;
  std::vector<NodeId> discovered;
  std::vector<NodeId> next;
  SeenPairSet seen;
  // Ends when either frontier empties (no path) or the two depths together reach the bound. With
  // max_depth 3, rounds run until the depths sum to 3, so paths of at most 3 edges are found; with
  // 0 the loop never runs.
  while (!forward.frontier.empty() && !backward.frontier.empty() &&
         static_cast<std::uint64_t>(forward.depth) + backward.depth < bound) {
    // Ties go to the forward side.
    const bool forward_turn = backward.frontier.size() >= forward.frontier.size();
    SearchSide& side = forward_turn ? forward : backward;
    const SearchSide& other = forward_turn ? backward : forward;
    ++side.depth;
    std::sort(side.frontier.begin(), side.frontier.end());
    // The edge-pair set and the round's discoveries start empty each round; visited persists
    // across rounds.
    seen.clear();
    discovered_set.clear();
    discovered.clear();
    auto offer = [&](NodeId, NodeId node, EdgeId) {
      // Nodes this end already reached, nodes known hidden and nodes already discovered this round
      // are ignored, so each node enters `discovered` at most once per round.
      if (side.visited.contains(node) || hidden.contains(node) || !discovered_set.insert(node).second) {
        return StepAction::Continue;
      }
      discovered.push_back(node);
      // Without policies the first touch of the other side is the meeting; with them the node's
      // visibility must be known first.
      return !pruning && other.visited.contains(node) ? StepAction::Stop : StepAction::Continue;
    };
    auto expanded = expander.expand_frontier(side.frontier, side.direction, seen, offer);
    if (!expanded) return fail(std::move(expanded.error()));

    // With policies, the round's discoveries are checked for visibility in one batch. Hidden ones
    // are remembered for both ends and neither meet nor join the next frontier.
    if (pruning && !discovered.empty()) {
      auto visible = visible_node_set(view, read_seq, discovered, cutoffs);
      if (!visible) return fail(std::move(visible.error()));
      std::erase_if(discovered, [&](NodeId node) {
        if (visible->contains(node)) return false;
        hidden.insert(node);
        return true;
      });
    }
    // A Stop from the offer ends expansion early, but the meeting node is already in `discovered`,
    // so this loop still detects it.
    bool met = false;
    next.clear();
    for (const NodeId node : discovered) {
      side.visited.insert(node);
      if (other.visited.contains(node)) {
        met = true;
      } else {
        next.push_back(node);
      }
    }
    if (met) return true;
    side.frontier.swap(next);
  }
  return false;
}

Result<bool> node_pair_connected(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to,
                                 const ConnectivityRequest& request) {
  auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
  if (!resolved) return fail(std::move(resolved.error()));
  std::optional<std::vector<CompiledPrunePolicy>> cutoffs;
  if (!view.sources().prune_policies.empty()) {
    // Policies are compiled against the clock, not at_epoch, so "hidden" is judged at request
    // time.
    cutoffs = compile_prune_policies(view.sources().prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  const std::vector<CompiledPrunePolicy>* policies = cutoffs ? &*cutoffs : nullptr;
  auto visible = shortest_path_endpoints_visible(view, read_seq, from, to, policies);
  if (!visible) return fail(std::move(visible.error()));
  if (!*visible) return false;
  // Answered before the label check, so even a filter naming no known label gives true here.
  if (from == to) return true;
  const ResolvedEdgeLabelFilter& filter = resolved->filter;
  if (filter.is_no_known_label()) return false;
  std::optional<std::span<const LabelId>> labels;
  // Unfiltered passes no token list, which the search turns into EdgeLabelFilter::any.
  if (!filter.is_unfiltered()) labels = filter.tokens();
  return graph_is_connected(view, read_seq, from, to, request.direction, labels, graph_query_time(request.at_epoch),
                            request.max_depth, policies);
}

Result<bool> is_connected(Database& db, NodeId from, NodeId to, const ConnectivityRequest& request) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return node_pair_connected(view, read_seq, from, to, request); });
}

}  // namespace velvaroot
