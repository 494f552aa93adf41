// The engine's side of planner statistics: the hooks that give every flushed segment its
// "planner_stats.dat", read it back when a segment opens, and merge the statistics of all open segments
// into the engine-wide record each published read view carries; and the one call a compaction makes to
// give its output segment statistics.
//
// Statistics are advisory throughout: a failure to collect, encode, write or read them leaves a segment
// without statistics and never fails the flush, compaction or open that met it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/compaction/compaction_merge.hpp"
#include "engine/engine_extensions.hpp"
#include "segment/flush_sidecars.hpp"
#include "stats/planner_stats_collect.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {

struct IndexBuildContext;
struct ReadView;

// What a published view carries for the planners (read_view.hpp names it opaquely).
struct PlannerStatsAggregate {
  EnginePlannerStats stats;
};

// Adds the statistics layer's hooks to `extensions`: the flush's collection and encoding, the index
// sidecar jobs' per-index statistics, the decoder used at segment open, and the view rebuild's sample
// and merge. Other hooks are left as they are; call after install_index_extensions, whose sidecar hooks
// this extends.
void install_planner_stats_extensions(EngineExtensions& extensions);
// The extensions a database opens with by default: the index layer's and the statistics layer's.
std::shared_ptr<const EngineExtensions> default_engine_extensions();

// The checked statistics an open segment loaded, or null (none, unreadable, or not decoded).
std::shared_ptr<const SegmentPlannerStatsV1> segment_planner_stats(const SegmentReader& segment);
// The engine-wide statistics of a view, or null when the view was published without them.
const EnginePlannerStats* view_planner_stats(const ReadView& view);

// The per-index statistics the secondary sidecar jobs compute for Ready declarations (flush and
// compaction alike).
IndexSidecarStatsFns index_sidecar_stats_fns();

// The compaction writer's statistics hooks: collection over the output rows (the property section from a
// bounded sample of the stored records) and assembly with build kind Compaction. A collection that fails
// (a stored record that does not decode) yields nothing, so the output goes without "planner_stats.dat".
CompactionPlannerStatsHooks compaction_planner_stats_hooks();

// For the compaction writer: collects the output segment's statistics from its records (build kind
// Compaction), assembles them with the index statistics its sidecar jobs produced, encodes them and writes
// "planner_stats.dat" into `segment_dir`. Returns the component record to list in the segment's component
// manifest, or nullopt when no statistics could be written for any reason (a node record that does not
// decode, an encoding error, a sidecar above 64 MiB, a file error); the compaction goes on without them.
// `declaration_fingerprint` is the index layer's (secondary_index_declaration_fingerprint).
std::optional<SegmentComponentRecord> write_compaction_planner_stats(
    FileSystem& fs, const std::string& segment_dir, std::uint64_t segment_id,
    std::span<const PlannerStatsCompactionNode> nodes, std::span<const PlannerStatsEdgeEnds> edges,
    std::span<const SecondaryIndexManifestEntry> declarations, const SegmentSourceDigests& digests,
    DeclarationFingerprintFn declaration_fingerprint, SidecarOutputs index_stats);

// The decoder a segment open uses so that the segment keeps its statistics (SegmentOpenOptions).
PlannerStatsReadFn planner_stats_read_fn();

// Rewrites the statistics of one published segment after `declaration`'s sidecar was built or re-checked
// in it: the index's entry is recomputed from the segment, the declared-index list follows the Ready
// entries of `declarations`, and the result is published as a new generation of "planner_stats.dat".
// Outcome 0: published; 1: nothing to publish; 2: the declaration is not Ready, or not among the Ready
// entries. An error whose text contains "changed before optional component publication" means the segment
// changed meanwhile and the refresh may be retried.
Result<std::uint8_t> refresh_segment_planner_stats(FileSystem& fs, const std::string& segment_dir,
                                                   const std::shared_ptr<const SegmentReader>& segment,
                                                   const SecondaryIndexManifestEntry& declaration,
                                                   std::span<const SecondaryIndexManifestEntry> declarations);

// For the background index builder, after a build marked declaration `index_id` Ready over `segment_ids`:
// refreshes each listed segment's statistics, best effort (a segment that went away or fails is skipped).
void refresh_planner_stats_after_index_build(const IndexBuildContext& context, std::uint64_t index_id,
                                             std::span<const std::uint64_t> segment_ids, const std::atomic<bool>& stop);

// The statistics of a segment name the Ready declarations they were built under (the component's semantic
// fingerprint and dependency list), so a drop would leave every segment's statistics refused at the next
// open although nothing they hold has changed: entries of a dropped index are ignored by the merge, and
// every other entry is judged against the declarations one by one. This republishes the statistics bytes as
// they are under the keys of the current Ready declarations. Outcome 0: published; 1: nothing to do (no
// statistics, already keyed so, or a payload that fails its digest and is left to be refused).
// The open of a database runs it too, before it opens each segment, for statistics that a drop or a build
// left keyed to another Ready set when the database closed first.
Result<std::uint8_t> rekey_segment_planner_stats(
    FileSystem& fs, const std::string& segment_dir, std::uint64_t segment_id,
    std::span<const SecondaryIndexManifestEntry> declarations, DeclarationFingerprintFn fingerprint);

// For the background index builder, after a declaration was dropped: re-keys the statistics of every
// segment of the manifest, best effort (a segment that went away or fails is skipped).
void rekey_planner_stats_after_drop(const IndexBuildContext& context, const std::atomic<bool>& stop);

}  // namespace velvaroot
