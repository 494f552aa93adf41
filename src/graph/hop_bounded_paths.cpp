/*
 * Finds the cheapest paths of bounded length with a bidirectional Dijkstra over (hop count, node)
 * states, comparing costs with COST_TOLERANCE throughout. LayeredSearch grows a forward side from
 * `from` and a backward side from `to`, popping from whichever side's cheapest entry is lower.
 * Each popped or improved state is tested against the other side's hop lists for the cheapest way
 * to the same node within the hops left, and the best total is kept in LayeredMeeting. The
 * single-path search rebuilds the winner from parent records. The all-paths search instead fills
 * both sides out to the best cost and hands walk_paths the forward steps that stay on it.
 */
#include "graph/hop_bounded_paths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "graph/edge_weights.hpp"
#include "graph/path_walk.hpp"
#include "graph/weighted_expansion.hpp"

namespace velvaroot {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct LayeredHeapEntry {
  double cost = 0.0;
  std::uint32_t hops = 0;
  NodeId node = 0;
};

// Pops the smallest cost first, then fewer hops, then the smaller node id. Costs that do not compare count
// as equal and fall through to the hops.
struct LayeredHeapAfter {
  bool operator()(const LayeredHeapEntry& a, const LayeredHeapEntry& b) const noexcept {
    if (a.cost < b.cost) return false;
    if (b.cost < a.cost) return true;
    if (a.hops != b.hops) return a.hops > b.hops;
    return a.node > b.node;
  }
};

using LayeredHeap = std::priority_queue<LayeredHeapEntry, std::vector<LayeredHeapEntry>, LayeredHeapAfter>;

// (hop count, node id) -> value: all layers of one side in one table, filled only where states exist.
using StateKey = std::pair<std::uint64_t, NodeId>;
template <class V>
using StateMap = std::unordered_map<StateKey, V, NodeEdgePairHash>;
using StateSet = std::unordered_set<StateKey, NodeEdgePairHash>;

// One side of the search. Recording a state never removes its older heap entry; pop skips that
// entry as stale instead.
struct LayeredSide {
  LayeredHeap heap;
  StateMap<double> costs;
  // Parent records (the single-path search only).
  StateMap<std::pair<NodeId, EdgeId>> parents;
  // Popped and accepted states (the all-paths search only).
  StateSet settled;
  HopBestMap hop_best;
  Direction direction = Direction::Outgoing;

  double cost_at(std::uint32_t hops, NodeId node) const {
    auto it = costs.find({hops, node});
    return it == costs.end() ? kInfinity : it->second;
  }
};

struct LayeredMeeting {
  double best = kInfinity;
  bool found = false;
  NodeId node = 0;
  std::uint32_t forward_hops = 0;
  std::uint32_t backward_hops = 0;

  // A candidate replaces the meeting when cheaper by more than the tolerance, or equal within it with
  // strictly fewer edges; the first of equals stays.
  void offer(double total, NodeId at, std::uint32_t kf, std::uint32_t kb) {
    // Example: with best 10 over 4 edges, a total equal to 10 within the tolerance over 3 edges
    // replaces it, and one over 4 edges does not; the stored best becomes the new total.
    const bool cheaper = total + COST_TOLERANCE < best;
    const bool shorter =
        std::fabs(total - best) <= COST_TOLERANCE &&
        (!found || static_cast<std::uint64_t>(kf) + kb < static_cast<std::uint64_t>(forward_hops) + backward_hops);
    if (!cheaper && !shorter) return;
    best = total;
    found = true;
    node = at;
    forward_hops = kf;
    backward_hops = kb;
  }
};

// The state both searches share: the two sides, the meeting and the per-call caches.
class LayeredSearch : WeightedExpansion {
 public:
  // Both sides start at cost 0 with no edges; the backward side follows edges the reverse way, so
  // its costs are those of paths ending at `to`.
  LayeredSearch(const PathSearchScope& scope, const WeightedPathArgs& args, std::uint32_t max_depth)
      : WeightedExpansion(scope, args), max_depth_(max_depth) {
    forward_.direction = args.direction;
    backward_.direction = reverse_direction(args.direction);
    start(forward_, args.from);
    start(backward_, args.to);
  }

  // How an edge relaxed in phase 1 is judged and recorded.
  enum class Relax : std::uint8_t { Path, Best };

  // Phase 1 of both searches. `Path` keeps parents and prunes at the best cost (the single path); `Best`
  // keeps settled sets and lets costs equal to the best within the tolerance through (all paths).
  Status run_meeting_search(Relax mode) {
    // Each turn pops from the side with the cheaper top, the forward side on ties. It stops once
    // the best meeting costs no more, within the tolerance, than the two tops together, or than
    // the one top left when a side is empty.
    while (true) {
      const bool has_f = !forward_.heap.empty();
      const bool has_b = !backward_.heap.empty();
      bool forward_turn = true;
      if (has_f && has_b) {
        const double top_f = forward_.heap.top().cost;
        const double top_b = backward_.heap.top().cost;
        if (meeting_.best <= top_f + top_b + COST_TOLERANCE) return {};
        forward_turn = !(top_b < top_f);
      } else if (has_f) {
        if (meeting_.best <= forward_.heap.top().cost + COST_TOLERANCE) return {};
      } else if (has_b) {
        if (meeting_.best <= backward_.heap.top().cost + COST_TOLERANCE) return {};
        forward_turn = false;
      } else {
        return {};
      }
      LayeredSide& side = forward_turn ? forward_ : backward_;
      const LayeredSide& other = forward_turn ? backward_ : forward_;
      const LayeredHeapEntry top = side.heap.top();
      side.heap.pop();
      // A later record lowered this state's cost, so this entry is stale.
      if (top.cost > side.cost_at(top.hops, top.node) + COST_TOLERANCE) continue;
      // The stale check lets entries within the tolerance through, so the settled set keeps a
      // state from being expanded twice.
      if (mode == Relax::Best && !side.settled.insert({top.hops, top.node}).second) continue;
      meeting_test(forward_turn, other, top.node, top.hops, top.cost);
      if (top.hops == max_depth_) continue;
      const std::uint32_t next = top.hops + 1;
      auto relax = [&](NodeId neighbor, EdgeId edge, float stored) {
        auto weight = checked_weight(edge, stored);
        if (!weight) return StepAction::Stop;
        const double cost = top.cost + *weight;
        // Only this side's partial cost is held to max_cost; the joined total is checked after the
        // search.
        if (args_.max_cost && cost > *args_.max_cost + COST_TOLERANCE) return StepAction::Continue;
        if (mode == Relax::Path) {
          // Path mode drops states that cannot beat the best by more than the tolerance, since
          // they could only give an equal path; Best mode keeps such ties for the all-paths walk.
          if (std::isfinite(meeting_.best) && cost + COST_TOLERANCE >= meeting_.best) return StepAction::Continue;
        } else if (cost > meeting_.best + COST_TOLERANCE) {
          return StepAction::Continue;
        }
        // A state is recorded only when it beats its own (hops, node) entry by more than the
        // tolerance; a cheaper arrival at another hop count is a separate state.
        if (!(cost + COST_TOLERANCE < side.cost_at(next, neighbor))) return StepAction::Continue;
        record(side, next, neighbor, cost);
        if (mode == Relax::Path) side.parents.insert_or_assign({next, neighbor}, std::make_pair(top.node, edge));
        meeting_test(forward_turn, other, neighbor, next, cost);
        return StepAction::Continue;
      };
      if (auto s = expand(side.direction, top.node, relax); !s) return s;
    }
  }

  // Phase 2 of the all-paths search: continues one side until its cheapest entry exceeds the best cost.
  Status complete_side_within_best(bool forward_side) {
    LayeredSide& side = forward_side ? forward_ : backward_;
    // The best is fixed here and no meeting is tested: the side only gathers every state within
    // the best, which tight_successors reads from both sides.
    const double best = meeting_.best;
    while (!side.heap.empty()) {
      const LayeredHeapEntry top = side.heap.top();
      side.heap.pop();
      if (top.cost > best + COST_TOLERANCE) break;
      if (top.cost > side.cost_at(top.hops, top.node) + COST_TOLERANCE) continue;
      if (!side.settled.insert({top.hops, top.node}).second) continue;
      if (top.hops >= max_depth_) continue;
      const std::uint32_t next = top.hops + 1;
      auto relax = [&](NodeId neighbor, EdgeId edge, float stored) {
        auto weight = checked_weight(edge, stored);
        if (!weight) return StepAction::Stop;
        const double cost = top.cost + *weight;
        if (cost > best + COST_TOLERANCE) return StepAction::Continue;
        if (!(cost + COST_TOLERANCE < side.cost_at(next, neighbor))) return StepAction::Continue;
        record(side, next, neighbor, cost);
        return StepAction::Continue;
      };
      if (auto s = expand(side.direction, top.node, relax); !s) return s;
    }
    return {};
  }

  // The tight successors of forward state (node, depth): steps that keep a path on the best cost.
  Status tight_successors(NodeId node, std::uint32_t depth, std::vector<PathStep>& out) {
    out.clear();
    if (depth >= max_depth_) return {};
    const double x = forward_.cost_at(depth, node);
    const double best = meeting_.best;
    if (!(x <= best + COST_TOLERANCE)) return {};
    const std::uint32_t next = depth + 1;
    auto test = [&](NodeId neighbor, EdgeId edge, float stored) {
      auto weight = checked_weight(edge, stored);
      if (!weight) return StepAction::Stop;
      auto y = forward_.costs.find({next, neighbor});
      if (y == forward_.costs.end()) return StepAction::Continue;
      // The backward side must reach the neighbour in the hops left after this step: with
      // max_depth 5 at depth 2, at most 2.
      auto z = hop_best_within(backward_.hop_best, neighbor, max_depth_ - depth - 1);
      if (!z) return StepAction::Continue;
      const double c = x + *weight;
      // Example: best 5, x 2, an edge of weight 1 onto a neighbour state recorded at 3, and a
      // backward cost of 2: 2+1 matches 3 and 3+2 matches 5, so the step is tight.
      if (std::fabs(c - y->second) <= COST_TOLERANCE && c <= best + COST_TOLERANCE &&
          std::fabs(z->cost + c - best) <= COST_TOLERANCE) {
        out.emplace_back(neighbor, edge);
      }
      return StepAction::Continue;
    };
    return expand(args_.direction, node, test);
  }

  std::optional<ShortestPathResult> rebuild() const {
    if (!meeting_.found) return std::nullopt;
    ShortestPathResult path;
    NodeId current = meeting_.node;
    path.nodes.push_back(current);
    // Forward parents lead from the meeting node back to `from`, so this part is gathered
    // backwards and then reversed; a meeting with zero forward hops skips the loop.
    for (std::uint32_t i = meeting_.forward_hops; i >= 1; --i) {
      // A cost and its parent are written together, so the record exists; its absence is an internal fault.
      const auto& parent = forward_.parents.at({i, current});
      path.nodes.push_back(parent.first);
      path.edges.push_back(parent.second);
      current = parent.first;
    }
    std::reverse(path.nodes.begin(), path.nodes.end());
    std::reverse(path.edges.begin(), path.edges.end());
    current = meeting_.node;
    // Backward parents point toward `to`, so these are appended in path order.
    for (std::uint32_t i = meeting_.backward_hops; i >= 1; --i) {
      const auto& parent = backward_.parents.at({i, current});
      path.nodes.push_back(parent.first);
      path.edges.push_back(parent.second);
      current = parent.first;
    }
    path.cost = meeting_.best;
    return path;
  }

  const LayeredMeeting& meeting() const noexcept { return meeting_; }
  const LayeredSide& forward() const noexcept { return forward_; }
  std::uint32_t max_depth() const noexcept { return max_depth_; }

 private:
  static void start(LayeredSide& side, NodeId node) {
    side.costs.emplace(StateKey{0, node}, 0.0);
    hop_best_update(side.hop_best, node, 0, 0.0);
    side.heap.push(LayeredHeapEntry{0.0, 0, node});
  }

  static void record(LayeredSide& side, std::uint32_t hops, NodeId node, double cost) {
    side.costs.insert_or_assign({hops, node}, cost);
    hop_best_update(side.hop_best, node, hops, cost);
    side.heap.push(LayeredHeapEntry{cost, hops, node});
  }

  // Combines side state (node, hops, cost) with the other side's cheapest way to the node within the
  // remaining hop budget.
  void meeting_test(bool forward_side, const LayeredSide& other, NodeId node, std::uint32_t hops, double cost) {
    // States are never recorded past max_depth, so the budget cannot wrap. Example: with max_depth
    // 4, a state at 3 hops meets only other-side ways of at most 1 hop.
    auto reach = hop_best_within(other.hop_best, node, max_depth_ - hops);
    if (!reach) return;
    if (forward_side) {
      meeting_.offer(cost + reach->cost, node, hops, reach->hops);
    } else {
      meeting_.offer(cost + reach->cost, node, reach->hops, hops);
    }
  }

  std::uint32_t max_depth_;
  LayeredSide forward_;
  LayeredSide backward_;
  LayeredMeeting meeting_;
};

// Rewrites the running minimum from `from` on, seeded by the prefix just before it, since earlier
// entries are unaffected. Hop counts ascend, so a later cost within the tolerance never takes over
// and ties keep fewer hops. Example: costs 5, 3, 3 at hops 1, 2, 3 give prefixes (5, 1), (3, 2),
// (3, 2).
void recompute_prefixes(std::vector<HopBestEntry>& list, std::size_t from) {
  double best = kInfinity;
  std::uint32_t hops = 0;
  if (from > 0) {
    best = list[from - 1].prefix_cost;
    hops = list[from - 1].prefix_hops;
  }
  for (std::size_t i = from; i < list.size(); ++i) {
    HopBestEntry& e = list[i];
    if (e.cost + COST_TOLERANCE < best ||
        (std::fabs(e.cost - best) <= COST_TOLERANCE && (!std::isfinite(best) || e.hops < hops))) {
      best = e.cost;
      hops = e.hops;
    }
    e.prefix_cost = best;
    e.prefix_hops = hops;
  }
}

}  // namespace

// A node's list is created empty on first use. An existing hop count is lowered in place, and if
// the new cost is not cheaper nothing is recomputed. A new hop count is inserted in hop order with
// itself as prefix, and recompute_prefixes corrects it from there on.
void hop_best_update(HopBestMap& map, NodeId node, std::uint32_t hops, double cost) {
  std::vector<HopBestEntry>& list = map[node];
  auto it = std::lower_bound(list.begin(), list.end(), hops,
                             [](const HopBestEntry& e, std::uint32_t h) { return e.hops < h; });
  const std::size_t position = static_cast<std::size_t>(it - list.begin());
  if (it != list.end() && it->hops == hops) {
    if (!(cost + COST_TOLERANCE < it->cost)) return;
    it->cost = cost;
  } else {
    list.insert(it, HopBestEntry{cost, cost, hops, hops});
  }
  recompute_prefixes(list, position);
}

// upper_bound finds the first entry beyond the budget, and the entry before it carries the
// cheapest of every entry within it. Example: entries at hops 1, 3 and 5 with budget 4 answer from
// the entry at 3. No entry within the budget, or only infinite costs, gives none.
std::optional<HopBest> hop_best_within(const HopBestMap& map, NodeId node, std::uint32_t budget) {
  auto found = map.find(node);
  if (found == map.end()) return std::nullopt;
  const std::vector<HopBestEntry>& list = found->second;
  auto end = std::upper_bound(list.begin(), list.end(), budget,
                              [](std::uint32_t b, const HopBestEntry& e) { return b < e.hops; });
  if (end == list.begin()) return std::nullopt;
  const HopBestEntry& last = *(end - 1);
  if (!std::isfinite(last.prefix_cost)) return std::nullopt;
  return HopBest{last.prefix_hops, last.prefix_cost};
}

Result<std::optional<ShortestPathResult>> shortest_path_layered_dijkstra(const PathSearchScope& scope,
                                                                         const WeightedPathArgs& args,
                                                                         std::uint32_t max_depth) {
  LayeredSearch search(scope, args, max_depth);
  if (auto s = search.run_meeting_search(LayeredSearch::Relax::Path); !s) return fail(std::move(s.error()));
  const LayeredMeeting& meeting = search.meeting();
  if (!meeting.found) return std::optional<ShortestPathResult>{};
  // The sides prune only their partial costs against max_cost, so the joined total is checked
  // here.
  if (args.max_cost && meeting.best > *args.max_cost + COST_TOLERANCE) return std::optional<ShortestPathResult>{};
  return search.rebuild();
}

Result<std::vector<ShortestPathResult>> all_shortest_paths_layered(const PathSearchScope& scope,
                                                                   const WeightedPathArgs& args,
                                                                   std::uint32_t max_depth, std::uint64_t max_paths) {
  std::vector<ShortestPathResult> paths;
  LayeredSearch search(scope, args, max_depth);
  if (auto s = search.run_meeting_search(LayeredSearch::Relax::Best); !s) return fail(std::move(s.error()));
  const double best = search.meeting().best;
  if (!std::isfinite(best)) return paths;
  if (args.max_cost && best > *args.max_cost + COST_TOLERANCE) return paths;
  // Both sides are filled out to the best: tight_successors needs forward costs to confirm each
  // step's arrival and backward hop lists for its remaining cost.
  if (auto s = search.complete_side_within_best(false); !s) return fail(std::move(s.error()));
  if (auto s = search.complete_side_within_best(true); !s) return fail(std::move(s.error()));

  StateMap<std::vector<PathStep>> memo;
  std::vector<PathStep> scratch;
  if (max_paths == 0) {
    // Without a limit the walk visits every tight state, so every state within the best cost is expanded
    // up front, in (hops, node) order so that the first error met is the same on every run.
    std::vector<StateKey> states;
    for (const auto& [key, cost] : search.forward().costs) {
      if (key.first < max_depth && cost <= best + COST_TOLERANCE) states.push_back(key);
    }
    std::sort(states.begin(), states.end());
    for (const StateKey& key : states) {
      if (auto s = search.tight_successors(key.second, static_cast<std::uint32_t>(key.first), scratch); !s) {
        return fail(std::move(s.error()));
      }
      // Only non-empty lists are kept, so with no limit an absent key means no tight step.
      if (!scratch.empty()) memo.emplace(key, scratch);
    }
  }
  // With a limit, successors are computed only for states the walk reaches, and are memoised even
  // when empty. Pointers into memo stay valid as it grows, because an unordered_map keeps
  // references to its elements across rehashing.
  auto successors = [&](NodeId node, std::uint32_t depth) -> Result<const std::vector<PathStep>*> {
    const StateKey key{depth, node};
    if (auto it = memo.find(key); it != memo.end()) return &it->second;
    if (max_paths == 0) return nullptr;
    if (auto s = search.tight_successors(node, depth, scratch); !s) return fail(std::move(s.error()));
    return &memo.emplace(key, scratch).first->second;
  };
  const PathWalkRules rules{max_paths, true, best};
  if (auto s = walk_paths(
          args.from, args.to, rules, successors, [](std::uint32_t) { return true; }, paths);
      !s) {
    return fail(std::move(s.error()));
  }
  return paths;
}

}  // namespace velvaroot
