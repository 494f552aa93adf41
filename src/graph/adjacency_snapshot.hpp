// One call's compressed adjacency of a node list: every listed node's adjacent edges in one direction, as
// one read view shows them at its read sequence, decoded once per source and laid out row after row.
//
// What a row holds is what the breadth-first adjacency step of the path searches hands over for the same
// node (path_expansion.hpp): the active memtable's edges first, then each frozen memtable's, then each
// segment's (its outgoing pass before its incoming pass), newest first; each (node, edge) pair once, in its
// newest version, which alone decides validity; an edge that a frozen memtable or a segment lists is left
// out when the edge, its neighbour or the row node is deleted in any source (each memtable and segment
// also leaves out what it deletes itself); labels outside the filter are never read. Within one source the
// order is the source's own.
//
// Neighbour visibility (deleted or prune-hidden endpoints) is decided by the caller's node list wherever a
// caller keeps only neighbours of that list (dense positions below); callers that keep every neighbour pass
// the rows through hide_endpoints, the read path's one endpoint rule (engine/read/edge_endpoints.hpp).
//
// Work and memory: bounded by the listed nodes and their edges. Rows are cut into chunks decoded on the CPU
// pool, each chunk walking every segment's adjacency index forward once (or by bisection when its nodes are
// sparse); memtables are read one node at a time under their own shared locks, and a memtable that holds no
// record at all is skipped.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_scans.hpp"

namespace velvaroot {

class DeletionCache;

// Positions of a sorted, distinct node id list. Ids that lie close together (a span of at most four times
// the list plus a little) are found by one table load; others by bisection. The table is sized by the list,
// never by an id.
class DenseNodePositions {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  DenseNodePositions() = default;
  // `sorted_ids` must outlive the positions.
  explicit DenseNodePositions(std::span<const NodeId> sorted_ids);

  std::uint32_t find(NodeId id) const noexcept {
    if (!table_.empty()) {
      const std::uint64_t slot = id - base_;
      return id >= base_ && slot < table_.size() ? table_[slot] : kAbsent;
    }
    return bisect(id);
  }

 private:
  std::uint32_t bisect(NodeId id) const noexcept;

  std::span<const NodeId> ids_;
  NodeId base_ = 0;
  std::vector<std::uint32_t> table_;
};

// Which columns a snapshot keeps besides the neighbour ids.
struct AdjacencyColumns {
  bool edge_ids = false;
  bool weights = false;
  bool labels = false;
};

struct AdjacencySnapshotRequest {
  Direction direction = Direction::Outgoing;
  // A view of the resolved filter's tokens; any label when not given.
  EdgeLabelFilter labels;
  // Edges take part when valid_from <= at < valid_to.
  std::int64_t at = 0;
  AdjacencyColumns columns;
};

// Row r (the r-th listed node) spans [offsets[r], offsets[r + 1]) of the columns.
struct AdjacencySnapshot {
  std::vector<NodeId> rows;
  std::vector<std::uint64_t> offsets;
  std::vector<NodeId> neighbors;
  // Empty unless asked for.
  std::vector<EdgeId> edge_ids;
  std::vector<float> weights;
  std::vector<LabelId> labels;

  std::size_t row_count() const noexcept { return rows.size(); }
  std::uint64_t begin(std::size_t row) const noexcept { return offsets[row]; }
  std::uint64_t end(std::size_t row) const noexcept { return offsets[row + 1]; }
};

// The adjacency of `rows` (ascending, distinct) into `out`, whose columns keep their room from an earlier
// call. Segment read errors end the call (CorruptRecord, as the segment readers word them); `out` is then
// unspecified. A walk that builds many small snapshots of one view passes its `deletions` memo so that each
// id's tombstones are probed once per walk; a snapshot of many rows takes the full tombstone unions.
Status build_adjacency_snapshot_into(const ReadView& view, SeqNo read_seq, std::span<const NodeId> rows,
                                     const AdjacencySnapshotRequest& request, AdjacencySnapshot& out,
                                     DeletionCache* deletions = nullptr);

// The same into a new snapshot; no partial snapshot on error.
Result<AdjacencySnapshot> build_adjacency_snapshot(const ReadView& view, SeqNo read_seq, std::span<const NodeId> rows,
                                                   const AdjacencySnapshotRequest& request,
                                                   DeletionCache* deletions = nullptr);

// Removes, keeping order, every edge of the snapshot whose row node or neighbour the read path hides
// (deleted, or matched now by a prune policy; engine/read/edge_endpoints.hpp). The nodes are judged in one
// batched metadata read; a failed read is returned.
Status hide_endpoints(const ReadView& view, SeqNo read_seq, AdjacencySnapshot& snapshot);

}  // namespace velvaroot
