// What the layers above the engine core (secondary indexes, planner statistics, vectors) plug into open,
// flushing and segment opening. Every hook is optional: an unset one contributes nothing, and the engine
// then behaves as a database without that layer's sidecars.
//
// One value is fixed at open and shared, read-only, by the coordinator, the flush worker's threads and
// close; hooks must be safe to call from any of them.
#pragma once

#include <functional>
#include <span>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/flush/flush_writer.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

struct EngineExtensions {
  // The segment writer's sidecar jobs (their declaration fingerprint also verifies sidecars at open).
  FlushSidecarHooks flush_sidecar_hooks;
  FlushPlannerStatsHooks flush_planner_stats_hooks;

  // Segment opening: the decoders and checks of SegmentOpenOptions.
  PlannerStatsReadFn planner_stats_read;
  DenseHnswCheckFn dense_hnsw_check;
  SparsePostingsCheckFn sparse_postings_check;

  // The view rebuild's statistics readers.
  PlannerStatsHooks planner_stats;

  // Loads the sidecars of one declaration into an opened segment's caches (best effort).
  std::function<void(const SegmentReader&, const SecondaryIndexManifestEntry&)> load_secondary_sidecars;
  // Whether an opened segment has a usable sidecar for a Ready declaration: true, false (missing or
  // unusable; the segment's recorded availability then tells which), or the error met reading it. Without
  // this hook open cannot judge sidecars and leaves every declaration's state as the manifest has it.
  std::function<Result<bool>(const SegmentReader&, const SecondaryIndexManifestEntry&)> sidecar_available;
  // Removes leftover sidecar files of a listed segment at open.
  SidecarSweepFn sidecar_sweep;
};

// The options a segment of this database is opened with.
SegmentOpenOptions segment_open_options(const EngineExtensions& extensions,
                                        const std::optional<DenseVectorConfig>& dense_vector,
                                        std::span<const SecondaryIndexManifestEntry> declarations);

// The fingerprinted fields of a dense configuration, as segments record them.
std::optional<DenseVectorConfigFields> dense_config_fields(const std::optional<DenseVectorConfig>& config);

}  // namespace velvaroot
