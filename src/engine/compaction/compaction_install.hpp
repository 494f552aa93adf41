// The pipeline every compaction shares, whoever drives it (the background thread, the coordinator's
// compaction on request, a compaction with progress on the caller's thread): measure the inputs, choose the
// full or the fast merge, write the output into "segments/seg_NNNN.tmp", rename it to "segments/seg_NNNN",
// make the rename durable, open and check it. Then, when the driver publishes, the manifest change and the
// runtime change that replace the inputs by the output.
//
// Crash states: until the rename only "seg_NNNN.tmp" exists, which open removes; after it "seg_NNNN"
// exists but no manifest lists it, which open also removes; the manifest write is the commit point, after
// which the inputs are unlisted and their directories are deleted at the next publication (or at the next
// open). Acknowledged data is therefore always in the listed segments or the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/compaction/compaction_merge.hpp"
#include "engine/compaction/compaction_stats.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/flush/flush_writer.hpp"
#include "segment/segment_info.hpp"

namespace velvaroot {

struct EngineExtensions;

struct CompactionInputMeasures {
  // Sums of the inputs' recorded counts.
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  // Some input has a deleted node id or a deleted edge id.
  bool has_deletions = false;
  bool has_policies = false;
  // Only a compaction that is not degree tolerant must produce a degree sidecar: with policies the output
  // loses edges no delta accounts for, and an input without a sidecar has nothing to carry over.
  bool degree_tolerant = false;
};

CompactionInputMeasures measure_compaction_inputs(CompactionSegments inputs, bool has_policies);

// True when the inputs need the full merge: deletions, policies, or overlapping node or edge id ranges
// (ranges read from the record components' id indexes; an input without a readable range adds none).
bool segments_need_full_merge(CompactionSegments inputs, bool has_deletions, bool has_policies);

// Asked at each progress point of a compaction; false stops it with CompactionCancelled.
using CompactionProgressHook = std::function<bool(const CompactionProgressReport&)>;

struct CompactionBuildRequest {
  FileSystem* fs = nullptr;
  std::string database_dir;
  std::uint64_t output_id = 0;
  CompactionSegments inputs;  // newest first
  std::span<const ResolvedPrunePolicy> policies;
  std::optional<DenseVectorConfig> dense_vector;
  std::span<const SecondaryIndexManifestEntry> declarations;
  // Null: no sidecar checks at open and no secondary sidecars written.
  const EngineExtensions* extensions = nullptr;
  // Unset: no reports.
  CompactionProgressHook progress;
  // Set by a forced close; polled between the steps. Null: never.
  const std::atomic<bool>* cancel = nullptr;
  // Nodes with a version newer than the inputs, which no policy may drop here (memtable_node_versions).
  // Unset: none.
  CompactionNodeHeldNewer held_newer;
  // The background compaction records which declarations the output carries, and says so in its message.
  bool background = false;
  // What the output's edge index sorts may hold in memory (compaction_sort_budget).
  std::size_t sort_budget_bytes = kCompactionSortBudgetBytes;
  // When the driver started this compaction's work, for duration_ms.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct CompactionBuildOutcome {
  std::shared_ptr<const SegmentReader> reader;
  SegmentInfo info;
  CompactionSidecarReport sidecar_report;
  // Only for background compactions.
  MaintainedIndexIds built_ids;
  CompactionStats stats;
  // The nodes a policy removed, ascending (empty after a fast merge).
  std::vector<NodeId> pruned_node_ids;
};

// Builds the output and installs it under its final name. On every failure, cancellation included, the
// output's temporary and final directories are removed (a failed removal is ignored) and the inputs are
// untouched. The output id is the caller's: whether it is given back is the caller's rule.
Result<CompactionBuildOutcome> build_and_install_compaction_output(const CompactionBuildRequest& request);

// Whether a node has any version (live or deleted) in the runtime's memtables, active or frozen, as they
// are when the compaction starts; later memtables are not seen. The memtables are held weakly: one that
// has been flushed and dropped meanwhile is simply not asked (its segment is newer than the inputs, which
// finish-time checking covers).
CompactionNodeHeldNewer memtable_node_versions(const EngineRuntime& runtime);

// For a compaction finished while writes went on: true when a node it pruned now has a version the
// compaction did not see, in a memtable or in a segment that is not among `inputs`. Publishing such an
// output would delete edges that reads show through the newer version.
bool pruned_nodes_written_since(const EngineRuntime& runtime, std::span<const NodeId> pruned,
                                std::span<const SegmentInfo> inputs);

// Whole milliseconds since `started` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept;

// ---- Publication -----------------------------------------------------------------------------------

struct CompactionManifestChange {
  // Each input's id with the segment data id it had when the compaction took its snapshot. With
  // `verify_inputs`, an input the manifest no longer lists with that data id means another compaction
  // replaced it meanwhile, and nothing is written.
  std::vector<SegmentInfo> inputs;
  bool verify_inputs = false;
  SegmentInfo output;
  const CompactionSidecarReport* sidecar_report = nullptr;
  // Background only: declarations whose sidecar the output lacks go (back) to Building.
  const MaintainedIndexIds* built_ids = nullptr;
};

struct CompactionManifestWritten {
  ManifestState manifest;
  // Declarations sent back to Building, ascending without repeats.
  std::vector<std::uint64_t> equality_to_build;
  std::vector<std::uint64_t> range_to_build;
};

struct CompactionManifestFailure {
  enum class Stage : std::uint8_t { Load, Write } stage = Stage::Load;
  EngineError error;
  // A write that failed after its rename (the directory sync) has put the new manifest in force, though
  // perhaps not durably: the manifest now on disk, which lists the output. The driver must then install
  // the output as well (later manifests are read from disk), but keep the inputs' directories, which the
  // previous manifest still needs if the rename is lost in a crash.
  std::optional<ManifestState> committed;
};

// Under the manifest mutex: reloads the manifest, removes the inputs (keeping the others' order), lists
// the output as the oldest segment, marks failed sidecar builds Failed, raises the id and sequence counters
// to the live ones, merges the live label tokens and writes it. None when `verify_inputs` found an input
// replaced. The in-memory copy is not touched.
std::expected<std::optional<CompactionManifestWritten>, CompactionManifestFailure> write_compaction_manifest(
    EngineRuntime& runtime, const CompactionManifestChange& change);

// After the manifest write: the written manifest becomes the in-memory copy and the declarations are
// reinstalled. The installation's error is returned (the caller decides whether it stops there).
Status adopt_compaction_manifest(EngineRuntime& runtime, ManifestState manifest);

// Swaps the open segment list (inputs out, the output appended as the oldest), loads the output's sidecar
// caches, queues the inputs' directories for deletion (unless `retire_inputs` is false) and records the
// compaction time.
void swap_in_compaction_output(EngineRuntime& runtime, const std::vector<SegmentInfo>& inputs,
                               std::shared_ptr<const SegmentReader> output, bool retire_inputs = true);

}  // namespace velvaroot
