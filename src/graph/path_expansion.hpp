// The adjacency step shared by every path search, and the per-search caches that keep its repeated
// tombstone and visibility questions cheap.
//
// A step lists the edges adjacent to a node (or to a whole breadth-first frontier) in one direction as one
// read view shows them at its read sequence: the active memtable first, then the frozen memtables and the
// segments, newest first; within one source the outgoing pass before the incoming pass. Edges deleted in
// any source, edges whose newest version is not valid at the query time, edges with a deleted end (deleted
// in whichever source, the edge's own included: an edge without both endpoints is not there for readers,
// as a compaction drops it) and edges of other labels are never handed over; each edge is handed over
// once, in its newest version.
//
// Threads and locks: everything runs on the caller's thread. A memtable's adjacency of one node is copied
// out under that memtable's shared lock and the lock is released before any step callback runs, so a
// callback may read the same memtables again (a property weight, a node's visibility) without ever taking
// a memtable lock twice on one thread: the memtable lock prefers writers, and a second shared hold behind a
// queued writer would wait for ever. The edges are still handed over in the same order and with the same
// results as a walk that called back under the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/interrupt.hpp"
#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_scans.hpp"

namespace velvaroot {

class SegmentReader;

// One path between two nodes: `nodes` from the start to the end inclusive, `edges` one fewer, the i-th
// joining the i-th and (i+1)-th node. `cost` is the edge count for breadth-first searches and the summed
// edge weights for weighted ones.
struct ShortestPathResult {
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
  double cost = 0.0;
  friend bool operator==(const ShortestPathResult&, const ShortestPathResult&) = default;
};

// The read view's prune policies bound to one clock reading; a search without policies passes none.
using PruneCutoffs = std::vector<CompiledPrunePolicy>;

// The side of a search that walks back from the target follows edges the other way.
constexpr Direction reverse_direction(Direction direction) noexcept {
  switch (direction) {
    case Direction::Outgoing:
      return Direction::Incoming;
    case Direction::Incoming:
      return Direction::Outgoing;
    case Direction::Both:
      return Direction::Both;
  }
  return direction;
}

// What every expansion of one search reads: the view and its read sequence, the resolved edge labels, the
// query time and the prune cutoffs. Borrowed: the caller keeps all of it alive for the search.
struct PathSearchScope {
  const ReadView* view = nullptr;
  SeqNo read_seq = 0;
  // A view of the resolved filter's tokens (any label when not given).
  EdgeLabelFilter labels;
  // Edges take part when valid_from <= at < valid_to.
  std::int64_t at = 0;
  // Null: no prune policy applies.
  const PruneCutoffs* cutoffs = nullptr;
};

// Whether ids are deleted in any source of the view, memoized per search. After kFullSetThreshold computed
// answers, in a view with frozen memtables or segments, both full tombstone unions are built once and
// answer everything from then on: a search that asks about many ids pays one pass over the tombstones
// instead of one probe of every source per id.
class DeletionCache {
 public:
  static constexpr std::uint64_t kFullSetThreshold = 2048;

  DeletionCache(const ReadView& view, SeqNo read_seq) noexcept : view_(&view), read_seq_(read_seq) {}

  bool edge_deleted(EdgeId id);
  bool node_deleted(NodeId id);

  bool full_sets_built() const noexcept { return full_nodes_.has_value(); }

 private:
  bool compute_edge(EdgeId id) const;
  bool compute_node(NodeId id) const;
  void after_computed();

  const ReadView* view_;
  SeqNo read_seq_;
  IdMap<bool> node_memo_;
  IdMap<bool> edge_memo_;
  std::optional<IdSet> full_nodes_;
  std::optional<IdSet> full_edges_;
  std::uint64_t computed_ = 0;
};

// node id -> visible, one per search.
using NodeVisibilityCache = IdMap<bool>;

// Whether `node` is visible: without cutoffs always (no lookup at all; existence is then the tombstone
// tests' business); with cutoffs it must be found live at the read sequence and not matched by a policy.
// The answer is cached. A failed metadata read is returned.
Result<bool> cached_node_visible(const ReadView& view, SeqNo read_seq, NodeId node, const PruneCutoffs* cutoffs,
                                 NodeVisibilityCache& cache);

// The ids among `ids` that are found live at the read sequence and, with cutoffs, not hidden by them, in one
// batched metadata read. An empty list reads nothing.
Result<IdSet> visible_node_set(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids,
                               const PruneCutoffs* cutoffs);

enum class StepAction : std::uint8_t { Continue = 0, Stop = 1 };

// The step callback of expand_node: (neighbour, edge, stored weight).
using NodeStep = FunctionRef<StepAction(NodeId, EdgeId, float)>;
// The step callback of expand_frontier: (expanded node, neighbour, edge).
using FrontierStep = FunctionRef<StepAction(NodeId, NodeId, EdgeId)>;

struct NodeEdgePairHash {
  std::size_t operator()(const std::pair<NodeId, EdgeId>& p) const noexcept {
    // Mixes the two ids (splitmix64 finalizer) so that pairs of one node do not share buckets.
    std::uint64_t x = p.first * 0x9E3779B97F4A7C15ull ^ p.second;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
};

// (expanded node, edge) pairs already handed over during one breadth-first layer.
using SeenPairSet = std::unordered_set<std::pair<NodeId, EdgeId>, NodeEdgePairHash>;

// The adjacency step of one search, with the search's deletion and visibility caches and scratch buffers.
// Not shared between threads or searches.
class PathExpander {
 public:
  explicit PathExpander(const PathSearchScope& scope);

  const PathSearchScope& scope() const noexcept { return scope_; }
  DeletionCache& deletions() noexcept { return deletions_; }
  NodeVisibilityCache& visibility() noexcept { return visibility_; }

  // Hands every edge of `node` in `direction` to `step` as (neighbour, edge, stored weight), skipping edges
  // already in `seen_edges` (which the caller empties before each expansion) and neighbours that are not
  // visible. True when `step` stopped the walk. A segment read or visibility lookup error ends the walk.
  Result<bool> expand_node(NodeId node, Direction direction, IdSet& seen_edges, NodeStep step);

  // Hands every edge of the frontier (ascending ids) in `direction` to `step` as (expanded node, neighbour,
  // edge), each (node, edge) pair once per `seen_pairs` (fresh per layer). No visibility test: breadth-first
  // callers test each layer in one batch. Sources in order: the active memtable for every frontier node,
  // then each frozen memtable for every frontier node, then each segment for the whole frontier, its
  // outgoing pass before its incoming pass. True when `step` stopped the walk.
  Result<bool> expand_frontier(std::span<const NodeId> frontier, Direction direction, SeenPairSet& seen_pairs,
                               FrontierStep step);

 private:
  // Expansions are the steps of every path search: a stopped call ends its search here.
  StopPoll stop_poll_;
  bool valid_at(std::int64_t valid_from, std::int64_t valid_to) const noexcept {
    return valid_from <= scope_.at && scope_.at < valid_to;
  }
  // The deletion tests of every source older than the active memtable.
  bool deleted_in_some_source(NodeId node, const NeighborHit& hit) {
    return deletions_.edge_deleted(hit.edge_id) || deletions_.node_deleted(hit.node_id) ||
           deletions_.node_deleted(node);
  }
  // An active memtable's hit: its own deletions are applied by the memtable, and nothing older can delete
  // its edge, but either end may be deleted in an older source. Without any node deletion in the view (the
  // usual case) nothing is asked.
  bool end_deleted_elsewhere(NodeId node, const NeighborHit& hit) {
    return node_deletions_ && (deletions_.node_deleted(hit.node_id) || deletions_.node_deleted(node));
  }
  bool hit_deleted(bool active, NodeId node, const NeighborHit& hit) {
    return active ? end_deleted_elsewhere(node, hit) : deleted_in_some_source(node, hit);
  }
  // Self-loops under Both: the outgoing pass of a node records them, the incoming pass skips them.
  enum class SelfLoopMode : std::uint8_t { Ignore, Record, Skip };
  static SelfLoopMode loop_mode(Direction direction, bool outgoing) noexcept {
    if (direction != Direction::Both) return SelfLoopMode::Ignore;
    return outgoing ? SelfLoopMode::Record : SelfLoopMode::Skip;
  }
  // Decodes `node`'s postings in one direction of a segment into `segment_hits_`, from index row `row` (the
  // node's first entry, or where a forward walk stands) to the end of its entries; returns the row after
  // them. Edges and neighbours the segment itself deleted are left out; a decode error ends the scan.
  Result<std::uint64_t> scan_segment_node(const SegmentReader& segment, std::span<const std::uint8_t> index,
                                          std::span<const std::uint8_t> postings, std::uint64_t row, std::uint64_t rows,
                                          NodeId node, SelfLoopMode loops);

  PathSearchScope scope_;
  DeletionCache deletions_;
  // Whether some source older than the active memtable holds a node deletion.
  bool node_deletions_ = true;
  NodeVisibilityCache visibility_;
  std::vector<NeighborHit> segment_hits_;
  IdSet self_loops_;
};

}  // namespace velvaroot
