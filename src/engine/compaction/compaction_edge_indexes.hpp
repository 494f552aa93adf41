// The ten edge index components of a compaction output, built from the output's edges as a stream.
//
// Each component orders the edges its own way (label, triple, adjacency out and in, weight, three times),
// so each is a sort of one fixed-size entry per edge. The sorts run through SortedRuns under one memory
// budget: one walk of the stream feeds all of them, and each is drained into its packed component in the
// container's order. The bytes written are those of write_edge_index_sidecars for the same edges; only
// what is held in memory at once differs, which for a merge of any size is about the budget.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/compaction/compaction_merge.hpp"

namespace velvaroot {

class CpuThreadPool;
class PackedCoreContainer;

// The sorts of one output's edge indexes. add_all walks the stream once (it may run on a pool thread
// beside other jobs); write then drains the sorts into `container` as `EdgeLabelIndex`, `EdgeTripleIndex`,
// `AdjOutPostings`, `AdjOutIndex`, `AdjInPostings`, `AdjInIndex`, `EdgeWeightIndex`, `EdgeUpdatedAtIndex`,
// `EdgeValidFromIndex` and `EdgeValidToIndex`, in that order, with the source-group dependencies of
// write_edge_index_sidecars, on the thread that owns the container. Spill files go into `dir` (the output
// directory); every one is gone once write has returned or the object is destroyed. Refused: a stream
// whose ids are not strictly ascending (InvalidOperation "compaction edges are not in strictly ascending id
// order at edge {}") and a group past the 32-bit posting count (SerializationError, the messages of the
// in-memory writers).
class CompactionEdgeIndexes {
 public:
  // `pool` feeds the sorts side by side (nullptr: the process-wide pool).
  CompactionEdgeIndexes(FileSystem& fs, const std::string& dir, std::size_t budget_bytes,
                        CpuThreadPool* pool = nullptr);
  CompactionEdgeIndexes(CompactionEdgeIndexes&&) noexcept;
  CompactionEdgeIndexes& operator=(CompactionEdgeIndexes&&) noexcept;
  ~CompactionEdgeIndexes();

  Status add_all(const CompactionEdgeStream& edges);
  // Call once, after add_all succeeded.
  Status write(PackedCoreContainer& container, const SegmentSourceDigests& sources);

 private:
  struct Sorts;
  std::unique_ptr<Sorts> sorts_;
};

// True when every input carries the ten edge index components (the four field indexes among them usable),
// so that write_merged_indexes can build the output's from them.
bool edge_indexes_mergeable(CompactionSegments segments);

// True when every input carries the three node index components, so that write_merged_indexes can build
// the output's from them.
bool node_indexes_mergeable(CompactionSegments segments);

// Which of the output's index components write_merged_indexes builds from the inputs' own.
struct MergedIndexKinds {
  // `KeyIndex`, `NodeLabelIndex` and `TimestampIndex`, in that order.
  bool nodes = false;
  // The ten edge index components, in CompactionEdgeIndexes::write's order (after the node ones).
  bool edges = false;
};

// The chosen index components of a fast merge, with the bytes and dependencies the in-memory writers
// (write_node_index_sidecars) and CompactionEdgeIndexes::write give them, merged from the inputs' own
// (their node ids and edge ids disjoint): no entry is sorted and no list of every node or edge is held.
// The merges run side by side on `pool` (nullptr: the process-wide pool), each staging its payload in a
// spill file of `dir`; the payloads are then copied into `container` in order. Each merge holds about one
// entry per input; the adjacency index entries of a direction are held within `budget_bytes` / 16
// (spilling past it). Two nodes under one (label, key) are refused as the in-memory writer refuses them
// (InvalidOperation "duplicate live node key membership for label {} and key '{}'"); inputs that turn
// out not disjoint, or components that do not hold what their counts say, are CorruptRecord. Of several
// failures the first in component order is returned. No spill file is left behind.
Status write_merged_indexes(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                            CompactionSegments segments, FileSystem& fs, const std::string& dir,
                            std::size_t budget_bytes, MergedIndexKinds kinds, CpuThreadPool* pool = nullptr);

// write_merged_indexes in steps, for a writer that starts the merges before the container has reached the
// index components. stage runs the merges (blocking, once); open hands over the container once every
// component before the indexes is in it, from the thread that wrote them, and the container is then this
// object's until finish returns; finish, after both and only when stage succeeded, copies what is left and
// gives the first copy error. Each payload is copied as soon as it and every one before it are staged and
// the container is open, by whichever of these threads finds it so. Bytes, errors and budgets are
// write_merged_indexes'. Without open nothing reaches the container; the spill files go with the object.
class MergedIndexes {
 public:
  MergedIndexes(CompactionSegments segments, FileSystem& fs, std::string dir, std::size_t budget_bytes,
                MergedIndexKinds kinds, CpuThreadPool* pool = nullptr);
  MergedIndexes(const MergedIndexes&) = delete;
  MergedIndexes& operator=(const MergedIndexes&) = delete;
  ~MergedIndexes();

  Status stage();
  void open(PackedCoreContainer& container, const SegmentSourceDigests& sources);
  Status finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velvaroot
