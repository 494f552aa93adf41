/*
 * Finds cheapest weighted paths with a bidirectional Dijkstra held in WeightedSearch, which owns
 * two heaps with their cost maps plus the best meeting total found so far. The single-path entry
 * runs the loop in Path mode and rebuilds the route from both parent maps. The all-paths entry
 * runs Best mode to learn the cheapest cost. It then finishes both sides so every node within that
 * cost has a settled cost, and walks the tight forward edges from `from` to `to`. Requests with a
 * hop limit go to the layered searches, and weight checks and edge expansion come from the
 * WeightedExpansion base.
 */
#include "graph/shortest_path_dijkstra.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "graph/edge_weights.hpp"
#include "graph/path_walk.hpp"
#include "graph/shortest_path_bfs.hpp"
#include "graph/weighted_expansion.hpp"

namespace velvaroot {

namespace {

// This is the starting best and the cost of unreached nodes, so any finite total beats it in
// offer.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Entries can be stale: a node is pushed again when its cost drops, and the older entry is skipped
// when it is popped.
struct CostHeapEntry {
  double cost = 0.0;
  NodeId node = 0;
};

// Smallest cost on top, then the smaller node id.
struct CostHeapAfter {
  // std::priority_queue keeps on top the element no other sorts after. Returning true when a is
  // costlier, or equally costly with a larger id, pops the cheapest and lowest id first. E.g. for
  // {1.0,7} and {1.0,3}, node 3 pops first; costs are compared exactly here.
  bool operator()(const CostHeapEntry& a, const CostHeapEntry& b) const noexcept {
    if (a.cost < b.cost) return false;
    if (b.cost < a.cost) return true;
    return a.node > b.node;
  }
};

// costs holds each reached node's best tentative cost. settled holds nodes already popped and
// expanded, so each node is expanded at most once per side.
struct DijkstraSide {
  std::priority_queue<CostHeapEntry, std::vector<CostHeapEntry>, CostHeapAfter> heap;
  IdMap<double> costs;
  PathParentMap parents;
  IdSet settled;
  Direction direction = Direction::Outgoing;

  std::optional<double> cost_of(NodeId node) const {
    auto it = costs.find(node);
    if (it == costs.end()) return std::nullopt;
    return it->second;
  }
  // Unreached nodes count as infinitely costly, so any finite candidate improves them.
  double cost_or_infinity(NodeId node) const { return cost_of(node).value_or(kInfinity); }
};

class WeightedSearch : WeightedExpansion {
 public:
  // Both sides are seeded at cost 0 here, so run can be called right after construction.
  WeightedSearch(const PathSearchScope& scope, const WeightedPathArgs& args) : WeightedExpansion(scope, args) {
    forward_.direction = args.direction;
    backward_.direction = reverse_direction(args.direction);
    start(forward_, args.from);
    start(backward_, args.to);
  }

  enum class Mode : std::uint8_t { Path, Best };

  // The bidirectional loop. `Path` records parents and the meeting node and prunes candidates that cannot
  // beat the best meeting; `Best` only settles the cheapest cost and keeps candidates equal to it within the
  // tolerance.
  Status run(Mode mode) {
    // Each turn first tests whether a cheaper meeting is still possible. It stops once best is at
    // most the sum of both heap tops plus the tolerance, or at most the only non-empty top when
    // one heap is empty, or when both heaps are empty.
    while (true) {
      const bool has_f = !forward_.heap.empty();
      const bool has_b = !backward_.heap.empty();
      bool forward_turn = true;
      if (has_f && has_b) {
        const double top_f = forward_.heap.top().cost;
        const double top_b = backward_.heap.top().cost;
        if (best_ <= top_f + top_b + COST_TOLERANCE) return {};
        // The side with the cheaper top goes next; on equal tops the forward side goes.
        forward_turn = !(top_f > top_b);
      } else if (has_f) {
        if (best_ <= forward_.heap.top().cost + COST_TOLERANCE) return {};
      } else if (has_b) {
        if (best_ <= backward_.heap.top().cost + COST_TOLERANCE) return {};
        forward_turn = false;
      } else {
        return {};
      }
      DijkstraSide& side = forward_turn ? forward_ : backward_;
      const DijkstraSide& other = forward_turn ? backward_ : forward_;
      const CostHeapEntry top = side.heap.top();
      side.heap.pop();
      // Skips a stale entry whose recorded cost is lower by more than the tolerance.
      if (auto known = side.cost_of(top.node); known && *known + COST_TOLERANCE < top.cost) continue;
      if (!side.settled.insert(top.node).second) continue;
      // A popped node the other side has reached gives a candidate meeting total.
      if (auto there = other.cost_of(top.node)) offer(top.cost + *there, top.node);

      auto relax = [&](NodeId neighbor, EdgeId edge, float stored) {
        auto weight = checked_weight(edge, stored);
        // A weight that fails the check stops expanding this node.
        if (!weight) return StepAction::Stop;
        const double cost = top.cost + *weight;
        // Costs beyond max_cost plus the tolerance are never recorded.
        if (args_.max_cost && *args_.max_cost + COST_TOLERANCE < cost) return StepAction::Continue;
        if (mode == Mode::Path) {
          // Path mode drops a cost that cannot beat best by more than the tolerance. Best mode
          // keeps costs up to best plus the tolerance, so tied routes stay reachable for the
          // tight-edge walk.
          if (std::isfinite(best_) && cost + COST_TOLERANCE >= best_) return StepAction::Continue;
        } else if (best_ + COST_TOLERANCE < cost) {
          return StepAction::Continue;
        }
        // Only an improvement larger than the tolerance is recorded, so for near-equal costs the
        // first cost and parent stay.
        if (!(cost + COST_TOLERANCE < side.cost_or_infinity(neighbor))) return StepAction::Continue;
        side.costs.insert_or_assign(neighbor, cost);
        if (mode == Mode::Path) side.parents.insert_or_assign(neighbor, std::make_pair(top.node, edge));
        side.heap.push(CostHeapEntry{cost, neighbor});
        // The meeting is checked on relaxation too, so best can tighten before either copy of the
        // node is popped.
        if (auto there = other.cost_of(neighbor)) offer(cost + *there, neighbor);
        return StepAction::Continue;
      };
      if (auto s = expand(side.direction, top.node, relax); !s) return s;
    }
  }

  // Continues one side, from where the loop left it, until its cheapest entry exceeds the best cost.
  Status complete_side(bool forward_side) {
    // Records costs only, with no parents or meetings; costs are all that tight_successors reads.
    DijkstraSide& side = forward_side ? forward_ : backward_;
    while (!side.heap.empty()) {
      const CostHeapEntry top = side.heap.top();
      side.heap.pop();
      // Pops come in cost order, so once one entry exceeds best plus the tolerance, all later ones
      // do too.
      if (best_ + COST_TOLERANCE < top.cost) break;
      if (side.cost_or_infinity(top.node) + COST_TOLERANCE < top.cost) continue;
      if (!side.settled.insert(top.node).second) continue;
      auto relax_within = [&](NodeId neighbor, EdgeId edge, float stored) {
        auto weight = checked_weight(edge, stored);
        if (!weight) return StepAction::Stop;
        const double cost = top.cost + *weight;
        if (best_ + COST_TOLERANCE < cost) return StepAction::Continue;
        if (!(cost + COST_TOLERANCE < side.cost_or_infinity(neighbor))) return StepAction::Continue;
        side.costs.insert_or_assign(neighbor, cost);
        side.heap.push(CostHeapEntry{cost, neighbor});
        return StepAction::Continue;
      };
      if (auto s = expand(side.direction, top.node, relax_within); !s) return s;
    }
    return {};
  }

  // The tight successors of `node`: forward edges that lie on some path of the best cost.
  Status tight_successors(NodeId node, std::vector<PathStep>& out) {
    // Edge u->v is tight when cu plus w matches v's forward cost, stays within best, and together
    // with v's backward cost equals best, all within the tolerance. E.g. best 5, cu 2, w 1, fv 3,
    // bv 2: 3 matches fv and 2+3=5, so v is kept.
    out.clear();
    auto from_cost = forward_.cost_of(node);
    if (!from_cost || best_ + COST_TOLERANCE < *from_cost) return {};
    const double cu = *from_cost;
    auto test = [&](NodeId neighbor, EdgeId edge, float stored) {
      auto weight = checked_weight(edge, stored);
      if (!weight) return StepAction::Stop;
      auto fv = forward_.cost_of(neighbor);
      auto bv = backward_.cost_of(neighbor);
      // A neighbour missing from either side's costs cannot lie on a cheapest path.
      if (!fv || !bv) return StepAction::Continue;
      const double c = cu + *weight;
      if (std::fabs(c - *fv) <= COST_TOLERANCE && c <= best_ + COST_TOLERANCE &&
          std::fabs(*bv + c - best_) <= COST_TOLERANCE) {
        out.emplace_back(neighbor, edge);
      }
      return StepAction::Continue;
    };
    // Expands in the requested direction, which is the forward side's direction.
    return expand(args_.direction, node, test);
  }

  std::optional<ShortestPathResult> path() const {
    if (!found_) return std::nullopt;
    ShortestPathResult path = rebuild_bidirectional_path(forward_.parents, backward_.parents, meeting_);
    // The rebuild sets cost to the edge count; it is replaced with the weighted total.
    path.cost = best_;
    return path;
  }

  bool found() const noexcept { return found_; }
  double best() const noexcept { return best_; }
  const DijkstraSide& forward() const noexcept { return forward_; }

 private:
  static void start(DijkstraSide& side, NodeId node) {
    side.costs.emplace(node, 0.0);
    side.heap.push(CostHeapEntry{0.0, node});
  }

  // The meeting changes only when a total beats the best by more than the tolerance: of equal totals the
  // first found stays.
  void offer(double total, NodeId node) {
    // E.g. with best 4.0, a total of 4.0 is not lower by more than the tolerance, so the meeting
    // stays.
    if (!(total + COST_TOLERANCE < best_)) return;
    best_ = total;
    found_ = true;
    meeting_ = node;
  }

  DijkstraSide forward_;
  DijkstraSide backward_;
  double best_ = kInfinity;
  bool found_ = false;
  NodeId meeting_ = 0;
};

}  // namespace

Result<std::optional<ShortestPathResult>> shortest_path_bidirectional_dijkstra(const PathSearchScope& scope,
                                                                               const WeightedPathArgs& args,
                                                                               std::optional<std::uint32_t> max_depth) {
  // A hop limit goes to the layered search, since this loop does not count hops.
  if (max_depth) return shortest_path_layered_dijkstra(scope, args, *max_depth);
  WeightedSearch search(scope, args);
  if (auto s = search.run(WeightedSearch::Mode::Path); !s) return fail(std::move(s.error()));
  if (!search.found()) return std::optional<ShortestPathResult>{};
  // Each side's costs are capped at max_cost, but a meeting total adds both sides and can still
  // exceed it.
  if (args.max_cost && *args.max_cost + COST_TOLERANCE < search.best()) return std::optional<ShortestPathResult>{};
  return search.path();
}

Result<std::vector<ShortestPathResult>> all_shortest_paths_weighted(const PathSearchScope& scope,
                                                                    const WeightedPathArgs& args,
                                                                    std::optional<std::uint32_t> max_depth,
                                                                    std::uint64_t max_paths) {
  if (max_depth) return all_shortest_paths_layered(scope, args, *max_depth, max_paths);
  std::vector<ShortestPathResult> paths;
  WeightedSearch search(scope, args);
  if (auto s = search.run(WeightedSearch::Mode::Best); !s) return fail(std::move(s.error()));
  const double best = search.best();
  // An infinite best means the two sides never met.
  if (!std::isfinite(best)) return paths;
  if (args.max_cost && *args.max_cost + COST_TOLERANCE < best) return paths;
  // Finishing both sides settles every node within best, so the forward and backward costs read by
  // tight_successors are complete.
  if (auto s = search.complete_side(false); !s) return fail(std::move(s.error()));
  if (auto s = search.complete_side(true); !s) return fail(std::move(s.error()));

  SuccessorMap memo;
  std::vector<PathStep> scratch;
  if (max_paths == 0) {
    // The walk will visit every node within the best cost, so all their lists are built first, in id order
    // so that the first error met is the same on every run.
    std::vector<NodeId> nodes;
    for (const auto& [node, cost] : search.forward().costs) {
      if (cost <= best + COST_TOLERANCE) nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    for (NodeId node : nodes) {
      if (auto s = search.tight_successors(node, scratch); !s) return fail(std::move(s.error()));
      // A node with no tight edges gets no memo entry; the lambda below then returns nullptr for
      // it when max_paths is 0.
      if (!scratch.empty()) memo.emplace(node, scratch);
    }
  }
  // With a path limit, lists are built on first request and cached; scratch is copied into the
  // memo each time.
  auto successors = [&](NodeId node, std::uint32_t) -> Result<const std::vector<PathStep>*> {
    if (auto it = memo.find(node); it != memo.end()) return &it->second;
    if (max_paths == 0) return nullptr;
    if (auto s = search.tight_successors(node, scratch); !s) return fail(std::move(s.error()));
    return &memo.emplace(node, scratch).first->second;
  };
  const PathWalkRules rules{max_paths, true, best};
  // The depth predicate admits every depth, since cost, not hop count, bounds these paths.
  if (auto s = walk_paths(
          args.from, args.to, rules, successors, [](std::uint32_t) { return true; }, paths);
      !s) {
    return fail(std::move(s.error()));
  }
  return paths;
}

}  // namespace velvaroot
