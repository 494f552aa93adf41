// The depth-first walk that turns successor lists into paths, shared by the all-paths searches.
//
// A path can be as long as the graph, so the walk keeps an explicit stack of successor positions instead of
// recursing: a long path costs heap memory, never the thread's stack. Paths are recorded in depth-first
// order, each node's successors in list order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

// One step of a path: (next node, edge).
using PathStep = std::pair<NodeId, EdgeId>;
// node id -> the steps that continue a best path from it, in expansion order.
using SuccessorMap = IdMap<std::vector<PathStep>>;

struct PathWalkRules {
  // 0: no limit.
  std::uint64_t max_paths = 0;
  // Skip a step to a node already on the current path.
  bool skip_on_path = true;
  // Cost given to every recorded path.
  double cost = 0.0;
};

// Walks from `start`. `successors(node, depth)` answers the node's steps as a pointer that stays valid for
// the walk (null: none), or an error; it is asked only for nodes other than `target`.
// `record_at_target(depth)` says whether reaching `target` at that depth records a path. The first error
// ends the walk and is returned; paths already recorded stay in `out` for the caller to drop.
template <class Successors, class RecordAtTarget>
Status walk_paths(NodeId start, NodeId target, const PathWalkRules& rules, Successors&& successors,
                  RecordAtTarget&& record_at_target, std::vector<ShortestPathResult>& out) {
  struct Frame {
    NodeId node;
    std::uint32_t depth;
    const std::vector<PathStep>* steps;
    std::size_t next;
  };
  std::vector<NodeId> nodes{start};
  std::vector<EdgeId> edges;
  IdSet on_path{start};
  std::vector<Frame> stack;
  auto full = [&] { return rules.max_paths != 0 && out.size() >= rules.max_paths; };

  // Arrives at `node`: records a path at the target, else opens a frame over its steps. True when a frame
  // was opened (the node stays on the path until the frame closes).
  auto arrive = [&](NodeId node, std::uint32_t depth) -> Result<bool> {
    if (node == target) {
      if (record_at_target(depth)) out.push_back(ShortestPathResult{nodes, edges, rules.cost});
      return false;
    }
    Result<const std::vector<PathStep>*> steps = successors(node, depth);
    if (!steps) return fail(std::move(steps.error()));
    if (*steps == nullptr || (*steps)->empty()) return false;
    stack.push_back(Frame{node, depth, *steps, 0});
    return true;
  };

  if (full()) return {};
  if (auto opened = arrive(start, 0); !opened) return fail(std::move(opened.error()));
  while (!stack.empty() && !full()) {
    Frame& frame = stack.back();
    if (frame.next == frame.steps->size()) {
      const NodeId node = frame.node;
      stack.pop_back();
      // The start stays; every other node leaves the path with its frame.
      if (!stack.empty()) {
        nodes.pop_back();
        edges.pop_back();
        on_path.erase(node);
      }
      continue;
    }
    const auto [next, edge] = (*frame.steps)[frame.next++];
    if (rules.skip_on_path && on_path.contains(next)) continue;
    const std::uint32_t depth = frame.depth + 1;
    nodes.push_back(next);
    edges.push_back(edge);
    on_path.insert(next);
    auto opened = arrive(next, depth);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) {
      nodes.pop_back();
      edges.pop_back();
      on_path.erase(next);
    }
  }
  return {};
}

}  // namespace velvaroot
