// The flush segment writer: one frozen memtable becomes one complete, durable segment directory.
//
// A job writes everything under "segments/seg_NNNN.tmp", makes every file and directory entry durable,
// writes "segment_manifest.dat" last, renames the directory to "segments/seg_NNNN" and makes the rename
// durable. Whatever happens, a reader after a crash finds either no "seg_NNNN" or a complete one: the final
// name appears only through the rename of a directory whose content and manifest are already durable.
//
// The database core owns the job channel, the flush threads and the root manifest. It calls
// flush_write_segment_job once per job on its flush writer thread and turns the outcome into its
// FlushSegmentWritten message or its failure event (after which it stops the writer).
#pragma once

#include <any>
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
#include "segment/component_digest.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/segment_info.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

class CpuThreadPool;
class DegreeCache;
class Memtable;

// The temporary directory of a new segment: segment_dir_path (engine/manifest.hpp) with ".tmp" appended
// (id 7 gives "<database directory>/segments/seg_0007.tmp").
std::string output_segment_dir_path(std::string_view database_dir, std::uint64_t segment_id);

// One flush job as the database core hands it over.
struct BgFlushJob {
  std::string temp_dir;     // output_segment_dir_path of the new id
  std::string segment_dir;  // segment_dir_path of the new id: no root manifest entry may use it
  std::shared_ptr<const Memtable> memtable;        // frozen: no longer written
  std::shared_ptr<const DegreeCache> degree_cache;  // the deltas gathered while it was active; may be null
  std::uint64_t epoch_id = 0;
  std::uint64_t segment_id = 0;
  std::uint64_t wal_generation_id = 0;
  std::optional<DenseVectorConfigFields> dense_vector_config;
};

// The result of a successful job, for the flush completion thread.
struct FlushSegmentWritten {
  std::string segment_dir;
  std::vector<SecondaryIndexManifestEntry> declarations;  // what the segment was written for
  std::set<std::uint64_t> maintained_equality_index_ids;  // equality declarations whose sidecar it lists
  std::set<std::uint64_t> maintained_range_index_ids;
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  SegmentInfo segment_info;  // id, counts, format version 10, segment data id
  std::uint64_t segment_id = 0;
  std::optional<DenseVectorConfigFields> dense_vector_config;
};

// A failed job: the message of the core's failure event ("segment write failed: ...", "segment rename
// failed: ...", ...) and the error behind it, whose kind the failure keeps when it is reported. Nothing of
// the job is left under either directory name.
struct FlushJobFailure {
  std::string message;
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  std::optional<EngineError> cause;
};

// The planner statistics of a flush, built by the statistics layer. Best effort: an unset hook, an empty
// collection, an error or an oversized payload only means the segment has no "planner_stats.dat".
struct FlushPlannerStatsHooks {
  // Runs on the CPU pool beside the component writers. An empty value: nothing collected.
  std::function<std::any(const FlushSnapshot& snapshot, std::span<const SecondaryIndexManifestEntry> declarations)>
      collect;
  // Assembles the segment's statistics record (build kind flush) from the collected value and the sidecar
  // jobs' index statistics, and encodes it: the file's payload, or none when even a trimmed payload is too
  // large.
  std::function<Result<std::optional<std::vector<std::uint8_t>>>(
      std::any&& collected, std::uint64_t segment_id, std::span<const SecondaryIndexManifestEntry> declarations,
      SidecarOutputs&& index_stats)>
      assemble_encode;
};

// What the writer needs besides the job.
struct FlushWriterEnv {
  FileSystem* fs = nullptr;
  FlushSidecarHooks sidecar_hooks;
  FlushPlannerStatsHooks planner_stats_hooks;
  CpuThreadPool* pool = nullptr;  // null: the process-wide pool
  // Milliseconds since the Unix epoch for `built_at_ms`; null: the wall clock.
  std::function<std::int64_t()> clock;
  // Receives the time of each phase of a successful job (a failed one leaves partial sums); null: not
  // measured.
  FlushPhaseTimes* phase_times = nullptr;
};

// Processes one job with `declarations`, the job's copy of the engine's declaration list. Runs on the
// flush writer thread; holds no lock while it writes. A leftover "seg_NNNN.tmp" (a crash mid-flush) and a
// leftover "seg_NNNN" (a crash after the rename, before the root manifest named it) are removed first: the
// core assigns an id no root manifest entry uses, so nothing under either name can be live.
std::expected<FlushSegmentWritten, FlushJobFailure> flush_write_segment_job(
    const BgFlushJob& job, std::vector<SecondaryIndexManifestEntry> declarations, const FlushWriterEnv& env);

// The degree entries of a frozen memtable's cache: non-zero deltas, ascending node id.
std::vector<DegreeEntry> flush_degree_entries(const DegreeCache& cache);

// The sidecar component a declaration is maintained by in a segment: chosen by its target (node or edge,
// property or compound) and kind (equality or range), under its index id.
ComponentKind sidecar_component_kind(const SecondaryIndexManifestEntry& declaration);

struct MaintainedIndexIds {
  std::set<std::uint64_t> equality;
  std::set<std::uint64_t> range;
};
// Reads and validates the segment's manifest and returns the declarations whose sidecar kind (by target and
// kind) it lists under their index id.
Result<MaintainedIndexIds> segment_maintained_index_scan(FileSystem& fs, const std::string& segment_dir,
                                                         std::span<const SecondaryIndexManifestEntry> declarations);

// Makes durable, once each, every directory that holds an external component file of `records` (below
// `segment_dir`), in ascending path order. The first IoError.
Status fsync_component_parent_dirs(FileSystem& fs, const std::string& segment_dir,
                                   std::span<const SegmentComponentRecord> records);

}  // namespace velvaroot
