// The compaction merge and its output writers: many open segments become one new segment directory.
//
// A compaction takes a snapshot of the open segments (newest first; a segment's position in that list is
// its source position) and either
//
//   - merges them in full: compaction_merge_with_pruning picks, per node id and per edge id, the version of
//     the newest segment that holds the id, drops ids that a tombstone of any input deletes, drops the nodes
//     that a prune policy selects and every edge left without both endpoints; then
//     compaction_write_merged_segment copies the winning record bytes into the output by position and
//     rebuilds everything else from the winners; or
//   - fast-merges them (compaction_fast_merge), when no input has a deletion, no policy is set and the id
//     ranges of the inputs are disjoint: every stored record survives and the inputs' record sections are
//     laid end to end under one merged id index.
//
// Both writers create the output directory they are given, write the packed "segment.core", the index
// components and the sidecars, and the segment manifest; they install nothing. A failure leaves a partial
// directory for the caller to remove. The output carries no tombstones.
//
// The merge reads metadata rows only; the writers copy record bytes without decoding them, except where an
// index has to be rebuilt from a property value.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "index/flush_index_sidecars.hpp"
#include "memtable/memtable_export.hpp"
#include "segment/component_digest.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/segment_info.hpp"

namespace velvaroot {

class CpuThreadPool;
class SegmentIndexSidecars;
class SegmentReader;
struct ResolvedPrunePolicy;

// The input segments of one compaction, newest first.
using CompactionSegments = std::span<const std::shared_ptr<const SegmentReader>>;

// ---- The merge -------------------------------------------------------------------------------------

// The surviving version of one node: where its record lies in its source and the metadata row fields the
// output row repeats, so that the writer never decodes the node again.
struct NodeWinner {
  NodeId node_id = 0;
  std::uint64_t source_position = 0;
  std::uint64_t record_offset = 0;  // in the source's NodeRecords payload
  std::uint32_t record_length = 0;
  std::int64_t updated_at = 0;
  // The node's vectors in the source's blobs (0 and 0 when it has none of that kind).
  std::uint64_t dense_offset = 0;
  std::uint32_t dense_length = 0;
  std::uint64_t sparse_offset = 0;
  std::uint32_t sparse_length = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  std::uint16_t key_length = 0;
  SeqNo seq = 0;  // the row's last field, carried unchanged
};

struct NodeMetadataRow;

// The winner that node metadata row `meta` (row `row` of its segment, whose vector metadata table is
// `vectors`, empty when the segment has none) stands for, from source `source_position`.
Result<NodeWinner> node_winner_of_row(const NodeMetadataRow& meta, std::span<const std::uint8_t> vectors,
                                      std::uint64_t source_position, std::uint64_t row);

// The metadata row that winner `w` repeats, pointing at its record at `record_offset`.
NodeMetadataRow metadata_row_of(const NodeWinner& w, std::uint64_t record_offset);

// The surviving version of one edge: its source and its metadata row exactly as decoded.
struct EdgeWinner {
  std::uint64_t source_position = 0;
  EdgeMetadataRow row;
};

// An edge a merge left out, by the source of its newest version.
struct DroppedEdge {
  std::uint64_t source_position = 0;
  EdgeId id = 0;
};

struct CompactionMergeResult {
  // Node ids removed by a prune policy, ascending; the size is the number of nodes auto-pruned.
  std::vector<NodeId> pruned_node_ids;
  // Ascending by id, one per id.
  std::vector<NodeWinner> node_winners;
  std::vector<EdgeWinner> edge_winners;
  // Edges dropped because an endpoint was pruned (and none was deleted).
  std::uint64_t edges_auto_pruned = 0;
  // The edges dropped for an endpoint (deleted or pruned) rather than by a tombstone of their own,
  // by id ascending: the inputs' degree deltas still count them, so an output that sums those deltas takes
  // them off. Kept only by a merge without policies: an output with pruned nodes carries no deltas at all.
  std::vector<DroppedEdge> edges_dropped_for_end;
};

// True when a node has a version newer than every input segment (in a memtable, say). The inputs' version
// of such a node is not what reads judge, so a policy must not drop it, nor the edges it keeps alive.
using CompactionNodeHeldNewer = std::function<bool(NodeId)>;

// Chooses the winners of a full merge. `deleted_node_ids` and `deleted_edge_ids` are the unions of the
// inputs' tombstones. The policies are evaluated against one clock reading (`now_ms`: milliseconds since
// the Unix epoch; the overload without it reads the wall clock once). A node that a policy selects but
// `held_newer` (when set) reports is kept with its edges. A metadata row that does not decode ends the
// merge with the reader's error; nothing else does.
Result<CompactionMergeResult> compaction_merge_with_pruning(CompactionSegments segments,
                                                            std::span<const ResolvedPrunePolicy> policies,
                                                            const IdSet& deleted_node_ids,
                                                            const IdSet& deleted_edge_ids,
                                                            const CompactionNodeHeldNewer& held_newer = {});
Result<CompactionMergeResult> compaction_merge_with_pruning(CompactionSegments segments,
                                                            std::span<const ResolvedPrunePolicy> policies,
                                                            const IdSet& deleted_node_ids,
                                                            const IdSet& deleted_edge_ids, std::int64_t now_ms,
                                                            const CompactionNodeHeldNewer& held_newer = {});

// ---- The output rows the writers hand to the index and statistics builders -------------------------

// One output node: its place in the output and in its source, and its metadata row fields.
struct CompactionNodeEntry {
  NodeWinner winner;                  // source position, source offset, row fields, vector locations
  std::uint64_t output_offset = 0;    // of its record in the output's NodeRecords payload
};

// One output edge.
struct CompactionEdgeEntry {
  std::uint64_t source_position = 0;
  std::uint64_t output_offset = 0;
  EdgeMetadataRow row;  // record_offset is the source offset
};

// The output's edges in ascending id order, produced afresh by every walk, so that no list of every
// output edge has to be held while the writers build from it. A walk stops at the first error, the
// stream's own (a metadata row that does not decode, ids out of order) or the visitor's.
struct CompactionEdgeStream {
  using Entry = CompactionEdgeEntry;
  std::uint64_t count = 0;
  std::function<Status(FunctionRef<Status(const CompactionEdgeEntry&)>)> for_each;
  // Optional: the output's EdgeMetadata rows (kEdgeMetadataRowBytes each, in order, exactly the bytes the
  // rows of for_each encode to) through `put` a run at a time, for a merge that can copy them instead of
  // encoding each. False, with nothing put, when it cannot: the rows are then walked.
  std::function<Result<bool>(FunctionRef<Status(std::span<const std::uint8_t>)> put)> copy_metadata_rows;
};

// The output's nodes in ascending id order, walked afresh by every cursor `open` gives, so that no list of
// every output node has to be held while the writers build from it (a full merge's winners are one
// already). A cursor answers each node in turn, then null; an error (a metadata row that does not decode,
// an id out of order or held twice) ends its walk. Cursors are independent and may walk side by side.
class CompactionNodeCursor {
 public:
  virtual ~CompactionNodeCursor() = default;
  // The next node, valid until the next call; null past the last.
  virtual Result<const CompactionNodeEntry*> next() = 0;
};

struct CompactionNodeStream {
  using Entry = CompactionNodeEntry;
  std::uint64_t count = 0;
  std::function<std::unique_ptr<CompactionNodeCursor>()> open;

  // One walk: visit(node) for every node in order; the first error, the walk's or the visitor's, ends it.
  Status for_each(FunctionRef<Status(const CompactionNodeEntry&)> visit) const;
};

// ---- Writers ----------------------------------------------------------------------------------------

// Planner statistics of the output, built by the statistics layer. Best effort: an unset hook, an empty
// collection, an error or no payload only means the output has no "planner_stats.dat".
struct CompactionPlannerStatsHooks {
  // Runs on the CPU pool beside the sidecar jobs; reads the output rows and, for properties, the source
  // records through `segments`. An empty value: nothing collected.
  std::function<std::any(CompactionSegments segments, const CompactionNodeStream& nodes,
                         const CompactionEdgeStream& edges, std::span<const SecondaryIndexManifestEntry> declarations)>
      collect;
  // As FlushPlannerStatsHooks::assemble_encode, with the build kind of a compaction.
  std::function<Result<std::optional<std::vector<std::uint8_t>>>(
      std::any&& collected, std::uint64_t segment_id, std::span<const SecondaryIndexManifestEntry> declarations,
      SidecarOutputs&& index_stats)>
      assemble_encode;
};

// The default bound of the edge index sorts of one compaction.
inline constexpr std::size_t kCompactionSortBudgetBytes = std::size_t{64} << 20;
// The least bound that compaction_sort_budget gives: below it the runs get many and short for no gain.
inline constexpr std::size_t kCompactionMinSortBudgetBytes = std::size_t{4} << 20;
// The default bound, in nodes, of a fast merge's node metadata encoded in memory: about 7.5 MiB.
inline constexpr std::uint64_t kStagedNodeMetadataRows = std::uint64_t{1} << 17;

// The bound of the edge index sorts in a database whose memtables freeze at `memtable_flush_threshold`
// bytes: half of that, within [kCompactionMinSortBudgetBytes, kCompactionSortBudgetBytes], so that a
// database opened with small memtables to keep its memory small is not outgrown by its compactions. A
// threshold of 0 (no freezing by size) gives the default.
std::size_t compaction_sort_budget(std::uint64_t memtable_flush_threshold) noexcept;

// What the writers need besides their inputs.
struct CompactionWriterEnv {
  FileSystem* fs = nullptr;
  CpuThreadPool* pool = nullptr;  // null: the process-wide pool
  // The index layer's declaration fingerprint; without it no secondary sidecar is written (and none is
  // reported failed: the output just does not list them).
  DeclarationFingerprintFn declaration_fingerprint = nullptr;
  // Planner statistics of the secondary sidecars written for Ready declarations; unset: none.
  IndexSidecarStatsFns index_stats;
  CompactionPlannerStatsHooks planner_stats_hooks;
  // The vector layer's builders, as at flush: the HNSW graph over the output's dense vectors (unset: no
  // graph files) and the sparse posting files from the winners' sparse vectors (unset: none).
  std::function<Result<std::unique_ptr<DenseHnswGraphPayload>>(std::span<const DensePoint>,
                                                               const DenseVectorConfigFields&)>
      dense_hnsw;
  std::function<Result<std::vector<SegmentComponentRecord>>(FileSystem&, const std::string&, std::uint64_t,
                                                            const SegmentSourceDigests&, CompactionSegments,
                                                            const CompactionNodeStream&)>
      sparse_postings;
  // Asked between the writer's stages; true ends the write with CompactionCancelled. Unset: never.
  std::function<bool()> cancelled;
  // What the sorts behind the output's edge indexes may hold in memory at once; past it they spill
  // sorted runs into the output directory. A merge of any size then holds about this much for them.
  std::size_t sort_budget_bytes = kCompactionSortBudgetBytes;
  // A fast merge builds the output's edge indexes by merging the inputs' own when they all have them;
  // false sorts the output's edges instead, as a full merge does (tests compare the two).
  bool merge_input_edge_indexes = true;
  // Likewise for the node indexes (key, label and time): false builds them from the output's nodes.
  bool merge_input_node_indexes = true;
  // A fast merge of at most this many nodes encodes the output's node metadata in memory beside the copy
  // of the records (about 60 bytes a node); more are streamed into the container after the records, as a
  // full merge does. The bytes are the same either way (tests compare the two).
  std::uint64_t staged_node_metadata_rows = kStagedNodeMetadataRows;
  // Told how the write advances: the number of output records just copied (every
  // kWriteProgressRecords of them), or 0 when a later stage of the write has ended. False ends the write
  // with CompactionCancelled. May be called from any thread of the write, one call at a time. Unset:
  // nobody listens.
  std::function<bool(std::uint64_t records_copied)> written;
};

// How many copied records make one call of CompactionWriterEnv::written.
inline constexpr std::uint64_t kWriteProgressRecords = 16384;

// Counts the records a writer copies and tells env.written every kWriteProgressRecords of them; without
// a listener a tick costs one test.
class CompactionWriteProgress {
 public:
  explicit CompactionWriteProgress(const CompactionWriterEnv& env) noexcept
      : hook_(env.written ? &env.written : nullptr) {}
  Status record() {
    if (hook_ == nullptr || ++pending_ < kWriteProgressRecords) return {};
    pending_ = 0;
    return tell(kWriteProgressRecords);
  }

 private:
  Status tell(std::uint64_t copied) {
    if (!(*hook_)(copied)) return fail(EngineError::compaction_cancelled());
    return {};
  }
  const std::function<bool(std::uint64_t)>* hook_;
  std::uint64_t pending_ = 0;
};

// Tells env.written that a stage of the write after the copy has ended.
Status compaction_write_stage_done(const CompactionWriterEnv& env);

struct CompactionWriteInput {
  std::string output_dir;  // created with its missing parents
  std::uint64_t output_segment_id = 0;
  CompactionSegments segments;  // the list the merge saw, in the same order
  std::optional<DenseVectorConfigFields> dense_config;
  std::span<const SecondaryIndexManifestEntry> declarations;
  // Optional: the inputs' shared sidecar caches, in the order of `segments`, so that an input sidecar
  // already walked in full is not walked again. Empty (or a null entry): the writer opens its own.
  std::span<const SegmentIndexSidecars* const> segment_sidecars;
};

// A declaration whose output sidecar could not be built (or was built from records because a source's
// sidecar was unusable), with the reason; the caller marks it Failed.
struct IndexBuildFailure {
  std::uint64_t index_id = 0;
  std::string reason;
  friend bool operator==(const IndexBuildFailure&, const IndexBuildFailure&) = default;
};

struct CompactionSidecarReport {
  std::vector<IndexBuildFailure> equality_failures;
  std::vector<IndexBuildFailure> range_failures;
};

struct CompactionWriteResult {
  SegmentInfo segment_info;  // id, node and edge count, format version, segment data id
  CompactionSidecarReport sidecar_report;
};

// Writes the winners of `merge` as the output segment. `no_prune` is true when no prune policy applied to
// this compaction: only then are the inputs' degree deltas carried into the output.
Result<CompactionWriteResult> compaction_write_merged_segment(const CompactionWriteInput& input,
                                                              const CompactionMergeResult& merge, bool no_prune,
                                                              const CompactionWriterEnv& env);

// Writes every stored record of the inputs as the output segment, without choosing winners. The caller has
// established that the inputs have no deletions and disjoint id ranges; an id found in two inputs still
// fails ("fast-merge requires non-overlapping node IDs, found duplicate {}").
Result<CompactionWriteResult> compaction_fast_merge(const CompactionWriteInput& input, const CompactionWriterEnv& env);

}  // namespace velvaroot
