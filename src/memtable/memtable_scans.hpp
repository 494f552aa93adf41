// Types of the memtable's multi-record reads: neighbours, ordered adjacency steps, label scans, planner
// counts, and the cursor that walks every edge id of one source (a memtable or a segment).
//
// Each memtable operation answers for its own memtable as of a snapshot; the callers merge the answers of
// the active memtable, the immutable memtables and the segments and apply newer sources' tombstones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

class Memtable;

// An optional list of edge label ids: no list accepts every label; a list accepts the labels it holds, so
// an empty list accepts none. A view: the caller keeps the list alive for the call.
class EdgeLabelFilter {
 public:
  EdgeLabelFilter() = default;
  static EdgeLabelFilter any() noexcept { return {}; }
  static EdgeLabelFilter of(std::span<const LabelId> labels) noexcept {
    EdgeLabelFilter f;
    f.given_ = true;
    f.labels_ = labels;
    return f;
  }
  // The form callers usually hold.
  EdgeLabelFilter(const std::optional<std::vector<LabelId>>& labels) noexcept  // NOLINT: implicit by design
      : labels_(labels ? std::span<const LabelId>(*labels) : std::span<const LabelId>()),
        given_(labels.has_value()) {}

  bool given() const noexcept { return given_; }
  std::span<const LabelId> labels() const noexcept { return labels_; }

 private:
  std::span<const LabelId> labels_;
  bool given_ = false;
};

// One neighbour of a node through one edge.
struct NeighborHit {
  NodeId node_id = 0;
  EdgeId edge_id = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  friend bool operator==(const NeighborHit&, const NeighborHit&) = default;
};

// Bounds of a metadata range count: a signed 64-bit time or a 32-bit float weight. An absent bound does not
// restrict.
template <class T>
struct RangeBoundFlags {
  std::optional<T> lower;
  std::optional<T> upper;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
};

// An upper bound of a set of nodes' adjacency: `none` is true exactly when no consulted map held an entry.
struct AdjacencyCountBound {
  std::uint64_t count = 0;
  bool none = true;
  friend bool operator==(const AdjacencyCountBound&, const AdjacencyCountBound&) = default;
};

// The segment side of an edge id scan: a segment's edge metadata rows. Implemented by the segment layer.
class EdgeMetadataRows {
 public:
  virtual ~EdgeMetadataRows() = default;
  // The edge metadata payload (row count as u64 LE, then 80-byte rows), or none when the segment has no
  // edge metadata component.
  virtual std::optional<std::span<const std::uint8_t>> edge_metadata_payload() const = 0;
  // The edge id of row `row`; CorruptRecord when the row lies outside the payload.
  virtual Result<EdgeId> edge_metadata_row_edge_id(std::uint64_t row) const = 0;
};

// Walks every edge id of one source: a memtable's edge id index as of a snapshot (ascending ids, present
// entries only) or a segment's edge metadata rows (row order, no tombstone or visibility test). Each step
// takes the memtable's shared lock anew and keeps only the last id between steps. A step that answers none
// or fails leaves the cursor where it was, so a failing row fails again on the next call.
//
// Not thread-safe: one cursor belongs to one reader. It holds its source alive.
class EdgeIdScanCursor {
 public:
  // From the memtable's first edge id, or strictly after `after`.
  static EdgeIdScanCursor over_memtable(std::shared_ptr<const Memtable> memtable, SeqNo snapshot,
                                        std::optional<EdgeId> after = std::nullopt);
  // From row `first_row` of the segment's edge metadata.
  static EdgeIdScanCursor over_segment(std::shared_ptr<const EdgeMetadataRows> segment, std::uint64_t first_row = 0);

  Result<std::optional<EdgeId>> next();

 private:
  EdgeIdScanCursor() = default;

  std::shared_ptr<const Memtable> memtable_;
  SeqNo snapshot_ = 0;
  std::optional<EdgeId> last_;
  std::shared_ptr<const EdgeMetadataRows> segment_;
  std::uint64_t next_row_ = 0;
};

}  // namespace velvaroot
