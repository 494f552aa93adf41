// The flush segment writer. The order of work is the crash-safety argument, so it is kept in one function:
//
//   1. clear leftovers of earlier attempts under both names; create "seg_NNNN.tmp"
//   2. snapshot the frozen memtable (newest records) and its degree entries
//   3. on the CPU pool: core components, sidecars and index components | planner statistics collection
//   4. "planner_stats.dat" (best effort)
//   5. publication checks; sync every component directory and the temporary directory
//   6. "segment_manifest.dat" (through "segment_manifest.tmp"); sync the temporary directory
//   7. rename to "seg_NNNN"; sync "segments"
//   8. read the manifest back for the maintained index ids
//
// Up to step 7 a crash leaves at most a ".tmp" directory, which the next attempt clears; after step 7 the
// final directory is complete. A failure before the rename removes the temporary directory, a failure after
// it the final one, so a failed job leaves nothing under either name.
#include "engine/flush/flush_writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "common/cpu_pool.hpp"
#include "engine/manifest/manifest.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"
#include "segment/core_record_writer.hpp"
#include "segment/degree_cache.hpp"

namespace velvaroot {

namespace {

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().parent_path().string();
}

// Removal after a failure is best effort: the job reports its own error, and the next attempt at the same
// id clears whatever remains before it writes.
void discard_dir(FileSystem& fs, const std::string& path) {
  ignore_result(remove_dir_all(fs, path), "best-effort cleanup: the job reports its own error");
}

// The memtable the job writes: the frozen one when it maintains every declaration, else a private copy to
// which all declarations are added. The frozen memtable itself is never changed.
std::shared_ptr<const Memtable> memtable_for_declarations(const std::shared_ptr<const Memtable>& frozen,
                                                          std::span<const SecondaryIndexManifestEntry> declarations) {
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (frozen->maintains_index(d.index_id)) continue;
    std::shared_ptr<Memtable> copy = frozen->clone();
    for (const SecondaryIndexManifestEntry& each : declarations) copy->add_index(each);
    return copy;
  }
  return frozen;
}

// Step 4: the planner statistics component, or nothing. Never fails the flush.
std::optional<SegmentComponentRecord> write_planner_stats(const FlushWriterEnv& env, const BgFlushJob& job,
                                                          std::any&& collected,
                                                          std::span<const SecondaryIndexManifestEntry> declarations,
                                                          const SegmentSourceDigests& digests,
                                                          SidecarOutputs&& index_stats) {
  const FlushPlannerStatsHooks& hooks = env.planner_stats_hooks;
  if (!collected.has_value() || !hooks.assemble_encode) return std::nullopt;
  const DeclarationFingerprintFn fingerprint_of = env.sidecar_hooks.declaration_fingerprint;
  const bool any_ready = std::any_of(declarations.begin(), declarations.end(), [](const auto& d) {
    return d.state == SecondaryIndexState::Ready;
  });
  // Without the index layer's fingerprints the dependency list of Ready indexes cannot be formed.
  if (any_ready && fingerprint_of == nullptr) return std::nullopt;
  const DeclarationFingerprintFn fingerprint = fingerprint_of != nullptr
                                                   ? fingerprint_of
                                                   : +[](const SecondaryIndexManifestEntry&) -> std::uint64_t {
                                                       return 0;  // never called: no Ready declaration
                                                     };

  sidecar_outputs_sort(index_stats);
  auto payload = hooks.assemble_encode(std::move(collected), job.segment_id, declarations, std::move(index_stats));
  if (!payload || !payload->has_value()) return std::nullopt;

  const ComponentKind kind = ComponentVariant::PlannerStats;
  const std::string name(component_fixed_file_name(kind));
  auto finished = [&]() -> Result<SegmentComponentRecord> {
    const std::uint64_t build_fingerprint = planner_stats_semantic_fingerprint(declarations, fingerprint);
    const ComponentFileSpec spec = ComponentFileSpec::for_kind(job.segment_id, kind, build_fingerprint);
    auto writer = ComponentFileWriter::create_in_dir(*env.fs, job.temp_dir, name, spec);
    if (!writer) return fail(std::move(writer.error()));
    if (auto w = writer->write(**payload); !w) return fail(std::move(w.error()));
    return std::move(*writer).finish(planner_stats_index_dependencies(digests, declarations, fingerprint));
  }();
  if (!finished) {
    // Unlisted, the partial file would be harmless; removing it keeps the directory to what it lists.
    ignore_result(env.fs->remove_file(join_path(job.temp_dir, name)),
                  "best-effort cleanup: an unlisted partial component is harmless");
    return std::nullopt;
  }
  return std::move(*finished);
}

}  // namespace

ComponentKind sidecar_component_kind(const SecondaryIndexManifestEntry& d) {
  const bool equality = d.kind == SecondaryIndexKind::Equality;
  using V = ComponentVariant;
  V variant = V::NodePropertyEqualityIndex;
  switch (d.target.target.index()) {
    case 0: variant = equality ? V::NodePropertyEqualityIndex : V::NodePropertyRangeIndex; break;
    case 1: variant = equality ? V::EdgePropertyEqualityIndex : V::EdgePropertyRangeIndex; break;
    case 2: variant = equality ? V::NodeCompoundEqualityIndex : V::NodeCompoundRangeIndex; break;
    default: variant = equality ? V::EdgeCompoundEqualityIndex : V::EdgeCompoundRangeIndex; break;
  }
  return ComponentKind::indexed(variant, d.index_id);
}

std::string output_segment_dir_path(std::string_view database_dir, std::uint64_t segment_id) {
  return segment_dir_path(database_dir, segment_id) + ".tmp";
}

std::vector<DegreeEntry> flush_degree_entries(const DegreeCache& cache) { return cache.sorted_entries(); }

Result<MaintainedIndexIds> segment_maintained_index_scan(FileSystem& fs, const std::string& segment_dir,
                                                         std::span<const SecondaryIndexManifestEntry> declarations) {
  auto manifest = segment_manifest_read(fs, segment_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  MaintainedIndexIds ids;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    const ComponentKind kind = sidecar_component_kind(d);
    const bool listed = std::any_of(manifest->records.begin(), manifest->records.end(),
                                    [&](const SegmentComponentRecord& r) { return r.kind == kind; });
    if (!listed) continue;
    (d.kind == SecondaryIndexKind::Equality ? ids.equality : ids.range).insert(d.index_id);
  }
  return ids;
}

Status fsync_component_parent_dirs(FileSystem& fs, const std::string& segment_dir,
                                   std::span<const SegmentComponentRecord> records) {
  std::vector<std::filesystem::path> dirs;
  for (const SegmentComponentRecord& r : records) {
    if (const auto* e = r.handle.external()) {
      dirs.push_back((std::filesystem::path(segment_dir) / e->relative_path).lexically_normal().parent_path());
    }
  }
  std::sort(dirs.begin(), dirs.end());  // path order compares name by name
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::filesystem::path& dir : dirs) {
    if (auto synced = fsync_path(fs, dir.string()); !synced) return synced;
  }
  return {};
}

std::expected<FlushSegmentWritten, FlushJobFailure> flush_write_segment_job(
    const BgFlushJob& job, std::vector<SecondaryIndexManifestEntry> declarations, const FlushWriterEnv& env) {
  FileSystem& fs = *env.fs;
  FlushPhaseClock clock(env.phase_times);
  const auto failed = [&](std::string message, std::optional<EngineError> cause) {
    return std::unexpected(
        FlushJobFailure{std::move(message), job.epoch_id, job.wal_generation_id, std::move(cause)});
  };
  const auto write_failed = [&](const EngineError& error) {
    discard_dir(fs, job.temp_dir);
    return failed(fmt::format("segment write failed: {}", error.display()), error);
  };

  // A missing "segments" directory shows up as the real error when the temporary directory is created.
  if (const std::string parent = parent_of(job.temp_dir); !parent.empty()) {
    ignore_result(fs.create_dir(parent, /*parents=*/true),
                  "a missing parent shows up as the real error when the temporary directory is created");
  }

  const std::shared_ptr<const Memtable> memtable = memtable_for_declarations(job.memtable, declarations);

  // Leftovers of an earlier attempt at this id. A stale ".tmp" would mix old files into the new segment; a
  // stale final directory would make the rename fail for good and stop every later flush.
  if (auto cleared = remove_dir_all(fs, job.temp_dir); !cleared) return write_failed(cleared.error());
  if (auto cleared = remove_dir_all(fs, job.segment_dir); !cleared) return write_failed(cleared.error());
  if (auto made = fs.create_dir(job.temp_dir, /*parents=*/true); !made) return write_failed(made.error());

  CpuThreadPool& pool = env.pool != nullptr ? *env.pool : cpu_thread_pool();
  // The records are read where the frozen memtable keeps them; `memtable` outlives the snapshot.
  const FlushSnapshot snapshot = FlushSnapshot::of(*memtable, &pool);
  // A frozen memtable's degree cache is no longer written: it is read without a lock. Without a cache there
  // is no sidecar (an empty one would claim that this segment changed no degree).
  std::vector<DegreeEntry> degree_entries;
  if (job.degree_cache) degree_entries = flush_degree_entries(*job.degree_cache);
  clock.lap(&FlushPhaseTimes::snapshot);

  FlushCoreInput core_input{.fs = &fs,
                            .segment_dir = job.temp_dir,
                            .segment_id = job.segment_id,
                            .snapshot = &snapshot,
                            .memtable = memtable.get(),
                            .degree_entries = std::nullopt,
                            .dense_config = job.dense_vector_config,
                            .declarations = declarations,
                            .hooks = &env.sidecar_hooks,
                            .pool = &pool,
                            .phase_times = env.phase_times};
  if (job.degree_cache) core_input.degree_entries = std::span<const DegreeEntry>(degree_entries);

  std::optional<Result<FlushCoreOutput>> core;
  std::any collected;
  const auto& collect = env.planner_stats_hooks.collect;
  // Statistics are collected on another worker while the components are written; both run to completion.
  pool.fork_join([&] { core = flush_write_core_components(core_input); },
                 [&] { collected = collect ? collect(snapshot, declarations) : std::any{}; });
  // The core writer charged its phases; a statistics collection outlasting it is charged to none.
  clock.restart();
  if (!*core) return write_failed(core->error());
  FlushCoreOutput& written = **core;
  std::vector<SegmentComponentRecord> records = std::move(written.records);

  if (auto stats = write_planner_stats(env, job, std::move(collected), declarations, written.digests,
                                       std::move(written.stats))) {
    records.push_back(std::move(*stats));
  }

  // Every file the manifest names, and every directory entry of those files, is durable before the manifest.
  if (auto s = segment_manifest_publish(job.segment_id, records); !s) return write_failed(s.error());
  if (auto s = fsync_component_parent_dirs(fs, job.temp_dir, records); !s) return write_failed(s.error());
  if (auto s = fsync_path(fs, job.temp_dir); !s) return write_failed(s.error());

  SegmentComponentManifest manifest;
  manifest.records.reserve(records.size());
  for (const SegmentComponentRecord& r : records) manifest.records.push_back(r.clone());
  sort_component_records(manifest.records);
  manifest.segment_id = job.segment_id;
  manifest.generation = 1;
  manifest.built_at_ms = env.clock ? std::max<std::int64_t>(0, env.clock()) : wall_clock_ms();
  manifest.segment_data_id = written.digests.segment_data_id();
  manifest.node_count = snapshot.nodes.size();
  manifest.edge_count = snapshot.edges.size();
  manifest.format_version = kSegmentManifestPayloadVersion;
  manifest.segment_format_version = kSegmentFormatVersion;
  manifest.build_kind = SegmentBuildKind::Flush;
  if (auto s = segment_manifest_write(fs, job.temp_dir, manifest); !s) return write_failed(s.error());
  if (auto s = fsync_path(fs, job.temp_dir); !s) return write_failed(s.error());

  if (auto renamed = fs.rename(job.temp_dir, job.segment_dir); !renamed) {
    discard_dir(fs, job.temp_dir);
    return failed(fmt::format("segment rename failed: {}", renamed.error().message()), renamed.error());
  }
  const std::string parent = parent_of(job.segment_dir);
  if (parent.empty()) {
    discard_dir(fs, job.segment_dir);
    return failed("segment final dir is missing a parent", std::nullopt);
  }
  if (auto synced = fsync_path(fs, parent); !synced) {
    discard_dir(fs, job.segment_dir);
    return failed(fmt::format("segment parent fsync failed: {}", synced.error().display()), synced.error());
  }
  auto maintained = segment_maintained_index_scan(fs, job.segment_dir, declarations);
  if (!maintained) {
    discard_dir(fs, job.segment_dir);
    return failed(fmt::format("segment maintained index scan failed: {}", maintained.error().display()),
                  maintained.error());
  }
  clock.lap(&FlushPhaseTimes::publish);

  FlushSegmentWritten result;
  result.segment_dir = job.segment_dir;
  result.maintained_equality_index_ids = std::move(maintained->equality);
  result.maintained_range_index_ids = std::move(maintained->range);
  result.epoch_id = job.epoch_id;
  result.wal_generation_id = job.wal_generation_id;
  result.segment_info = SegmentInfo{.id = job.segment_id,
                                    .node_count = manifest.node_count,
                                    .edge_count = manifest.edge_count,
                                    .segment_format_version = kSegmentFormatVersion,
                                    .segment_data_id = manifest.segment_data_id};
  result.segment_id = job.segment_id;
  result.dense_vector_config = job.dense_vector_config;
  result.declarations = std::move(declarations);
  return result;
}

}  // namespace velvaroot
