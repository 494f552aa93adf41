#include "engine/database_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "common/heap_trim.hpp"
#include "common/interrupt.hpp"
#include "common/msgpack_reader.hpp"
#include "common/secondary_index_key.hpp"
#include "engine/background_payload_check.hpp"
#include "engine/engine_services.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/index_builder.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "engine/flush/flush_writer.hpp"
#include "engine/manifest/active_log.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/write/segment_edge_source.hpp"
#include "engine/write/wal_replay.hpp"
#include "memtable/memtable.hpp"
#include "schema/schema_runtime.hpp"
#include "segment/component_writer.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_writer.hpp"
#include "common/warnings.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kSegPrefix = "seg_";
constexpr std::string_view kWalPrefix = "wal_";
constexpr std::string_view kWalSuffix = ".wal";

std::uint64_t next_after(std::uint64_t id) noexcept {
  return id == kU64Max ? kU64Max : id + 1;
}

// A decimal u64 with an optional leading "+"; none for anything else, overflow included.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kU64Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> segment_dir_id(std::string_view name) {
  if (!name.starts_with(kSegPrefix)) return std::nullopt;
  return parse_u64(name.substr(kSegPrefix.size()));
}

std::optional<std::uint64_t> wal_file_generation(std::string_view name) {
  if (name.size() <= kWalPrefix.size() + kWalSuffix.size() || !name.starts_with(kWalPrefix) ||
      !name.ends_with(kWalSuffix)) {
    return std::nullopt;
  }
  return parse_u64(name.substr(kWalPrefix.size(), name.size() - kWalPrefix.size() - kWalSuffix.size()));
}

bool exists(FileSystem& fs, const std::string& path) {
  return fs.file_size(path).has_value();
}

bool valid_utf8(std::string_view text) {
  return !msgpack_check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const char* dense_metric_debug(DenseMetric metric) {
  switch (metric) {
    case DenseMetric::Cosine:
      return "Cosine";
    case DenseMetric::Euclidean:
      return "Euclidean";
    case DenseMetric::DotProduct:
      return "DotProduct";
  }
  return "Cosine";
}

// Before anything in the directory is read or repaired: a second engine would repair and write it too.
Result<std::unique_ptr<DirectoryLock>> lock_database_directory(FileSystem& fs, const std::string& dir) {
  auto attempt = fs.lock_directory(dir, kDatabaseLockFileName);
  if (!attempt) {
    const EngineError& error = attempt.error();
    const std::string reason = error.kind() == ErrorKind::IoError ? error.message() : error.display();
    return fail(EngineError::io_message(fmt::format("cannot lock database directory {}: {}", dir, reason)));
  }
  if (attempt->lock) return std::move(attempt->lock);
  const char* where = attempt->holder == DirectoryLockHolder::ThisProcess ? "this process" : "another process";
  return fail(EngineError::invalid_operation(fmt::format("database is already open in {}: {}", where, dir)));
}

// Step 2: the manifest in force and the repair of the file set around it. None for a directory without one.
Result<std::optional<LoadedManifest>> choose_manifest(FileSystem& fs, const std::string& dir) {
  // Open passes over a copy that cannot be used just as the scrub does, so that what the scrub calls
  // usable is what opens. The repair of the file set around it waits for a successful replay
  // (rewrite_chosen_manifest).
  return load_manifest(fs, dir, UnusableManifest::FallBack);
}

// A new database's first log, left without a manifest by a crash between the two: no longer than its
// header, so it holds no commit and nothing is lost by starting the database again over it.
bool is_frameless_first_log(FileSystem& fs, const std::string& dir, std::string_view name) {
  if (wal_file_generation(name) != 0) return false;
  auto size = fs.file_size(join_path(dir, std::string(name)));
  return size && *size <= kWalHeaderSize;
}

// Step 3: a directory without a manifest must not hold database files, which would be silently lost.
Status refuse_artifacts_without_manifest(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  if (exists(fs, join_path(dir, "data.wal"))) names.emplace_back("data.wal");
  if (exists(fs, join_path(dir, "segments"))) names.emplace_back("segments/");
  if (auto entries = fs.list_dir(dir)) {
    for (std::string& name : *entries) {
      if (valid_utf8(name) && name.starts_with(kWalPrefix) && name.ends_with(kWalSuffix)) {
        if (is_frameless_first_log(fs, dir, name)) continue;
        names.push_back(std::move(name));
      }
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return {};
  return fail(EngineError::manifest(
      fmt::format("database artifacts exist without a manifest label-token schema: {}; old numeric-only "
                  "databases are not migrated",
                  fmt::join(names, ", "))));
}

// Step 4. Returns whether the manifest took the options' configuration.
Result<bool> reconcile_dense_vector(ManifestState& manifest, const std::optional<DenseVectorConfig>& requested) {
  if (manifest.dense_vector) {
    if (Status valid = manifest.dense_vector->validate(); !valid) return fail(valid.error());
  }
  if (!requested) return false;
  if (Status valid = requested->validate(); !valid) return fail(valid.error());
  if (!manifest.dense_vector) {
    manifest.dense_vector = requested;
    return true;
  }
  if (*manifest.dense_vector != *requested) {
    return fail(EngineError::invalid_operation(
        fmt::format("dense vector configuration mismatch: manifest has {}, open requested {}",
                    dense_vector_config_debug(*manifest.dense_vector), dense_vector_config_debug(*requested))));
  }
  return false;
}

// Step 5. Returns whether the counter moved.
bool raise_index_id_counter(ManifestState& manifest) {
  std::uint64_t largest = 0;
  for (const SecondaryIndexManifestEntry& declaration : manifest.secondary_indexes) {
    largest = std::max(largest, declaration.index_id);
  }
  const std::uint64_t floor = largest > 0 ? next_after(largest) : 1;
  if (manifest.next_secondary_index_id >= floor) return false;
  manifest.next_secondary_index_id = floor;
  return true;
}

// Step 9: epochs whose segment is listed only wait for their log to be deleted.
Status retire_published_epochs(FileSystem& fs, const std::string& dir, ManifestState& manifest) {
  std::set<std::uint64_t> listed;
  for (const SegmentInfo& segment : manifest.segments) listed.insert(segment.id);
  std::vector<std::uint64_t> generations;
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    if (epoch.state != FlushEpochState::PublishedPendingRetire) continue;
    if (!epoch.segment_id) {
      return fail(EngineError::invalid_operation(
          fmt::format("PublishedPendingRetire epoch {} is missing segment_id", epoch.epoch_id)));
    }
    if (!listed.contains(*epoch.segment_id)) {
      return fail(EngineError::invalid_operation(
          fmt::format("PublishedPendingRetire epoch {} references segment {} that is not present in the manifest",
                      epoch.epoch_id, *epoch.segment_id)));
    }
    generations.push_back(epoch.wal_generation_id);
  }
  if (generations.empty()) return {};
  std::erase_if(manifest.pending_flush_epochs,
                [](const FlushEpochMeta& e) { return e.state == FlushEpochState::PublishedPendingRetire; });
  for (const std::uint64_t generation : generations) {
    ignore_result(wal_remove_generation_file(fs, dir, generation),
                  "a generation file left behind is removed by a later open");
  }
  return write_manifest(fs, dir, manifest);
}

// What steps 8 to 12 rebuild.
struct RecoveredState {
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  std::vector<FlushEpoch> frozen;
  std::uint64_t immutable_bytes = 0;
  std::shared_ptr<Memtable> active;
  std::shared_ptr<const DegreeCache> active_cache;
  SeqNo engine_seq = 0;
};

// With `every_segment_needed` (an open from the fallback copy) a listed segment that is missing refuses the
// open: the copy may list segments that a later compaction merged and deleted, whose records it would lose.
Status open_listed_segments(FileSystem& fs, const std::string& dir, const ManifestState& manifest,
                            const EngineExtensions& extensions, bool every_segment_needed, RecoveredState& state) {
  const SegmentOpenOptions options =
      segment_open_options(extensions, manifest.dense_vector, manifest.secondary_indexes);
  for (auto it = manifest.segments.rbegin(); it != manifest.segments.rend(); ++it) {
    const std::string segment_dir = segment_dir_path(dir, it->id);
    if (!exists(fs, segment_dir)) {
      for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
        if (epoch.state == FlushEpochState::PublishedPendingRetire && epoch.segment_id == it->id) {
          return fail(EngineError::invalid_operation(
              fmt::format("manifest references published segment {} for pending flush recovery, but {} is missing",
                          it->id, segment_dir)));
        }
      }
      if (every_segment_needed) {
        return fail(EngineError::invalid_operation(
            fmt::format("the fallback manifest lists segment {}, but {} is missing", it->id, segment_dir)));
      }
      // Its records are gone; the entry stays so that nothing reuses the id, and the loss is reported.
      report_warning(fmt::format("warning: segment {} listed in the manifest is missing at {}; it is not opened", it->id,
                                 segment_dir));
      continue;
    }
    // Statistics keyed to another set of Ready indexes (a drop whose re-key did not finish before the
    // database closed, or a build whose refresh did not) would be refused by the checks of the open below
    // and leave the planners without them until the next build: they are re-keyed first to the
    // declarations in force. Best effort: whatever fails here (damage included) is met and judged by the
    // open itself.
    if (options.declaration_fingerprint != nullptr) {
      ignore_result(rekey_segment_planner_stats(fs, segment_dir, it->id, manifest.secondary_indexes,
                                                options.declaration_fingerprint),
                    "the segment's open judges its statistics either way");
    }
    auto opened = SegmentReader::open(fs, segment_dir, *it, options);
    if (!opened) return fail(std::move(opened.error()));
    state.segments.push_back(std::move(*opened));
  }
  return {};
}

Status replay_logs(FileSystem& fs, const std::string& dir, const ManifestState& manifest, bool active_log_needed,
                   LabelTokenRegistry& registry, RecoveredState& state) {
  std::vector<SegmentReaderEdgeSource> sources;
  sources.reserve(state.segments.size());
  for (const auto& segment : state.segments) sources.emplace_back(segment);
  std::vector<const SegmentEdgeSource*> source_pointers;
  for (const auto& source : sources) source_pointers.push_back(&source);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> frozen_epochs;
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    if (epoch.state == FlushEpochState::FrozenPendingFlush) {
      frozen_epochs.emplace_back(epoch.epoch_id, epoch.wal_generation_id);
    }
  }
  std::sort(frozen_epochs.begin(), frozen_epochs.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });

  state.engine_seq = manifest.next_engine_seq;
  // Newest first, as the edge lookup expects.
  std::vector<std::shared_ptr<Memtable>> immutables;
  for (const auto& [epoch_id, generation] : frozen_epochs) {
    WalReplayContext context{manifest.dense_vector, immutables, source_pointers};
    // A frozen epoch's log was synced before the manifest named it frozen: it must be there.
    auto replayed = wal_replay(fs, dir, generation, context, registry, state.engine_seq, {.required = true});
    if (!replayed) return fail(std::move(replayed.error()));
    state.immutable_bytes += replayed->memtable->estimated_bytes();
    immutables.insert(immutables.begin(), replayed->memtable);
    state.frozen.insert(
        state.frozen.begin(),
        FlushEpoch{std::move(replayed->memtable), std::move(replayed->degree_cache), epoch_id, generation, false});
  }
  WalReplayContext context{manifest.dense_vector, immutables, source_pointers};
  // Only an older release's first manifest may name a log that a crash kept from being written
  // (active_log_required); such a log reads as empty, as does one torn inside its header.
  WalReadOptions options;
  options.required = active_log_needed;
  options.short_file_is_empty = !active_log_needed;
  auto active = wal_replay(fs, dir, manifest.active_wal_generation_id, context, registry, state.engine_seq, options);
  if (!active) return fail(std::move(active.error()));
  // Only the active generation may end in a torn commit; later appends must follow its last whole one.
  if (Status cut = wal_truncate_generation_file(fs, dir, manifest.active_wal_generation_id, active->valid_length);
      !cut) {
    return cut;
  }
  state.active = std::move(active->memtable);
  state.active_cache = std::move(active->degree_cache);
  return {};
}

// The logs the manifest needs (every frozen epoch's, and the active one when active_log_required) must be
// there, whole up to their header, before open repairs or writes anything: a missing or emptied log would
// otherwise replay as an empty one, and the next close would overwrite the evidence. Checked again, frame
// by frame, by the replay.
Status check_needed_logs(FileSystem& fs, const std::string& dir, const ManifestState& manifest,
                         bool active_log_needed) {
  std::vector<std::uint64_t> needed;
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    if (epoch.state == FlushEpochState::FrozenPendingFlush) needed.push_back(epoch.wal_generation_id);
  }
  if (active_log_needed) needed.push_back(manifest.active_wal_generation_id);
  for (const std::uint64_t generation : needed) {
    auto reader = WalFrameReader::open(fs, dir, generation, {.required = true});
    if (!reader) return fail(std::move(reader.error()));
  }
  return {};
}

// A new database creates its first log, header and name synced, before the first manifest names it, as a
// freeze creates the next log before the manifest that names it: a manifest then never names a log that
// does not exist, and a missing log is always damage. A crash before the manifest leaves only this log,
// which holds no frame (refuse_artifacts_without_manifest lets it pass).
Status create_first_log(FileSystem& fs, const std::string& dir, ManifestState& manifest) {
  // A leftover of an earlier attempt holds no frame (is_frameless_first_log) but may be torn inside its
  // header: it starts over empty, and the writer writes the header again.
  const std::string leftover = wal_generation_path(dir, manifest.active_wal_generation_id);
  if (auto size = fs.file_size(leftover); size && *size > 0) {
    if (Status cut = wal_truncate_generation_file(fs, dir, manifest.active_wal_generation_id, 0); !cut) return cut;
  }
  auto writer = WalWriter::open(fs, dir, manifest.active_wal_generation_id);
  if (!writer) return fail(std::move(writer.error()));
  manifest.next_wal_generation_id =
      std::max(manifest.next_wal_generation_id, next_after(manifest.active_wal_generation_id));
  return {};
}

// Step 20: a Ready declaration must have a usable sidecar in every open segment; otherwise it is built
// again (Building) or, for a sidecar the segment cannot use, marked Failed with the reason.
Status reconcile_ready_index_sidecars(EngineRuntime& runtime, const EngineExtensions& extensions) {
  if (!extensions.sidecar_available) return {};
  bool changed = false;
  for (SecondaryIndexManifestEntry& declaration : runtime.manifest.secondary_indexes) {
    if (declaration.state != SecondaryIndexState::Ready) continue;
    const bool compound = declaration.target.target.index() >= 2;
    for (const auto& segment : runtime.segments) {
      auto available = extensions.sidecar_available(*segment, declaration);
      if (available && *available) continue;
      changed = true;
      if (!available) {
        declaration.state = SecondaryIndexState::Failed;
        const std::string text = available.error().display();
        declaration.last_error = compound ? compound_unavailable_reason(text) : text;
        break;
      }
      const ComponentAvailability recorded = segment->cached_component_state(sidecar_component_kind(declaration));
      using S = ComponentAvailability::State;
      if (recorded.state == S::Incompatible || recorded.state == S::CorruptIdentity ||
          recorded.state == S::Unsupported) {
        declaration.state = SecondaryIndexState::Failed;
        declaration.last_error = compound ? compound_unavailable_reason(recorded.reason) : recorded.reason;
      } else {
        declaration.state = SecondaryIndexState::Building;
        declaration.last_error.reset();
      }
      break;
    }
  }
  if (!changed) return {};
  std::lock_guard manifest_lock(*runtime.manifest_mutex);
  Result<ManifestState> reloaded = [&] {
    std::shared_lock labels_lock(runtime.labels->mutex);
    return load_manifest_for_update(*runtime.fs, runtime.dir, runtime.manifest, runtime.labels->registry,
                                    runtime.active_wal_generation);
  }();
  if (!reloaded) return fail(std::move(reloaded.error()));
  reloaded->secondary_indexes = runtime.manifest.secondary_indexes;
  const EngineCounters& counters = *runtime.counters;
  reloaded->next_node_id = std::max(reloaded->next_node_id, counters.next_node_id.load());
  reloaded->next_edge_id = std::max(reloaded->next_edge_id, counters.next_edge_id.load());
  reloaded->next_engine_seq = std::max(reloaded->next_engine_seq, counters.engine_seq.load());
  if (Status written = write_manifest(*runtime.fs, runtime.dir, *reloaded); !written) return written;
  runtime.manifest = std::move(*reloaded);
  return {};
}

// Steps 21 to 23.
void install_declarations(EngineRuntime& runtime, const EngineExtensions& extensions) {
  {
    std::unique_lock lock(runtime.declarations->mutex);
    runtime.declarations->declarations = runtime.manifest.secondary_indexes;
  }
  const std::vector<SecondaryIndexManifestEntry> declarations = secondary_index_declarations(runtime);
  for (const SecondaryIndexManifestEntry& declaration : declarations) {
    runtime.active_memtable->add_index(declaration);
    for (FlushEpoch& epoch : runtime.frozen) epoch.memtable->add_index(declaration);
  }
  runtime.immutable_bytes = 0;
  for (const FlushEpoch& epoch : runtime.frozen) runtime.immutable_bytes += epoch.memtable->estimated_bytes();
  if (extensions.load_secondary_sidecars) {
    for (const auto& segment : runtime.segments) {
      for (const SecondaryIndexManifestEntry& declaration : declarations) {
        extensions.load_secondary_sidecars(*segment, declaration);
      }
    }
  }
}

void tear_down_opened(std::unique_ptr<EngineRuntime> runtime) {
  if (!runtime->group_commit) return;
  ignore_result(GroupCommitState::shutdown(runtime->group_commit, runtime->wal_sync_thread.get()),
                "the open has already failed with its own error");
}

}  // namespace

std::string dense_vector_config_debug(const DenseVectorConfig& config) {
  return fmt::format(
      "DenseVectorConfig {{ dimension: {}, metric: {}, hnsw: HnswConfig {{ m: {}, ef_construction: {} }} }}",
      config.dimension, dense_metric_debug(config.metric), config.hnsw.m, config.hnsw.ef_construction);
}

std::uint64_t max_segment_dir_id(FileSystem& fs, const std::string& dir) {
  auto entries = fs.list_dir(join_path(dir, "segments"));
  if (!entries) return 0;
  std::uint64_t largest = 0;
  for (const std::string& name : *entries) {
    if (const std::optional<std::uint64_t> id = segment_dir_id(name)) largest = std::max(largest, *id);
  }
  return largest;
}

void remove_orphan_segment_dirs(FileSystem& fs, const std::string& dir, std::span<const SegmentInfo> segments,
                                bool remove_unlisted) {
  const std::string root = join_path(dir, "segments");
  auto entries = fs.list_dir(root);
  if (!entries) return;
  std::set<std::uint64_t> listed;
  for (const SegmentInfo& segment : segments) listed.insert(segment.id);
  for (const std::string& name : *entries) {
    const std::string path = join_path(root, name);
    if (name.size() >= 8 && name.starts_with(kSegPrefix) && name.ends_with(".tmp")) {
      // Never published: an output whose writer stopped before its rename.
      ignore_result(remove_dir_all(fs, path), "best-effort sweep: a leftover is tried again at the next open");
      continue;
    }
    const std::optional<std::uint64_t> id = segment_dir_id(name);
    if (!id || listed.contains(*id)) continue;
    if (remove_unlisted) {
      ignore_result(remove_dir_all(fs, path), "best-effort sweep: a leftover is tried again at the next open");
    } else {
      report_warning(fmt::format(
          "warning: segment directory {} is not listed in the manifest; kept, since the manifest was recovered "
          "from a fallback copy and the segment may hold writes whose log is gone",
          path));
    }
  }
}

void sync_listed_segments(FileSystem& fs, const std::string& dir, std::span<const SegmentInfo> segments,
                          const SidecarSweepFn& sweep) {
  const SidecarSweepFn no_sweep = [](FileSystem&, const std::string&, const std::set<std::string>&,
                                     std::set<std::string>&) {};
  for (const SegmentInfo& segment : segments) {
    const std::string segment_dir = segment_dir_path(dir, segment.id);
    if (!exists(fs, segment_dir)) continue;
    segment_manifest_load_checked(fs, segment_dir, sweep ? sweep : no_sweep);
  }
}

void remove_orphan_wal_files(FileSystem& fs, const std::string& dir, const ManifestState& manifest) {
  auto entries = fs.list_dir(dir);
  if (!entries) return;
  std::set<std::uint64_t> live{manifest.active_wal_generation_id};
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) live.insert(epoch.wal_generation_id);
  for (const std::string& name : *entries) {
    const std::optional<std::uint64_t> generation = wal_file_generation(name);
    if (generation && !live.contains(*generation))
      ignore_result(fs.remove_file(join_path(dir, name)),
                    "best-effort sweep: a leftover is tried again at the next open");
  }
}

namespace {

// How one attempt of the open sequence chooses its manifest, and what it reports back.
struct OpenAttempt {
  // Open from manifest.prev alone (see open_engine_runtime).
  bool from_fallback_copy = false;
  // Out: the manifest came from manifest.current and one of its listed segments failed to open.
  bool listed_segment_failed = false;
};

// A log generation that the fallback copy does not name but that holds frames: commits written after that
// copy was replaced, which the open's clean-up would delete.
Status refuse_unnamed_logs_with_frames(FileSystem& fs, const std::string& dir, const ManifestState& manifest) {
  auto entries = fs.list_dir(dir);
  if (!entries) return fail(std::move(entries.error()));
  std::set<std::uint64_t> named{manifest.active_wal_generation_id};
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) named.insert(epoch.wal_generation_id);
  for (const std::string& name : *entries) {
    const std::optional<std::uint64_t> generation = wal_file_generation(name);
    if (!generation || named.contains(*generation)) continue;
    auto size = fs.file_size(join_path(dir, name));
    if (!size || *size > kWalHeaderSize) {
      return fail(EngineError::invalid_operation(
          fmt::format("{} holds commits that the fallback manifest does not name", name)));
    }
  }
  return {};
}

Result<std::unique_ptr<EngineRuntime>> open_engine_runtime_attempt(FileSystem& fs, const std::string& path,
                                                                   const DbOptions& options,
                                                                   const EngineExtensions& extensions,
                                                                   OpenAttempt& attempt) {
  // The operating system would read the path only up to its first NUL and open another directory.
  if (path.find('\0') != std::string::npos) {
    return fail(EngineError::invalid_operation("database path contains an embedded null character"));
  }
  // 1. Directory.
  if (!exists(fs, path)) {
    if (!options.create_if_missing) return fail(EngineError::database_not_found(path));
    if (Status made = fs.create_dir(path, /*parents=*/true); !made) return fail(made.error());
  }
  auto directory_lock = lock_database_directory(fs, path);
  if (!directory_lock) return fail(std::move(directory_lock.error()));

  // 2, 3. Manifest.
  auto chosen = attempt.from_fallback_copy ? read_manifest_file(fs, join_path(path, kManifestPrevName))
                                           : choose_manifest(fs, path);
  if (!chosen) return fail(std::move(chosen.error()));
  if (attempt.from_fallback_copy) {
    if (!*chosen) return fail(EngineError::manifest("manifest.prev cannot be used"));
    (*chosen)->source = ManifestSource::Prev;
    if (Status named = refuse_unnamed_logs_with_frames(fs, path, (*chosen)->manifest); !named) {
      return fail(named.error());
    }
  }
  bool is_new = false;
  bool from_current = true;
  bool catalogue_changed = false;
  ManifestState manifest;
  if (*chosen) {
    from_current = (*chosen)->source == ManifestSource::Current;
    catalogue_changed = (*chosen)->schema_catalog_changed;
    manifest = std::move((*chosen)->manifest);
  } else {
    if (Status refused = refuse_artifacts_without_manifest(fs, path); !refused) return fail(refused.error());
    manifest = ManifestState::new_database();
    is_new = true;
  }
  // Judged on the manifest as stored, before the generation counter is raised in memory (step 7).
  const bool active_log_needed = active_log_required(manifest);
  if (Status logs = check_needed_logs(fs, path, manifest, active_log_needed); !logs) return fail(logs.error());

  // 4 to 6. Dense vectors, index ids.
  auto dense_changed = reconcile_dense_vector(manifest, options.dense_vector);
  if (!dense_changed) return fail(std::move(dense_changed.error()));
  const bool ids_changed = raise_index_id_counter(manifest);
  // Written back only after a successful replay, in the form chosen here.
  if (is_new) {
    if (Status created = create_first_log(fs, path, manifest); !created) return fail(created.error());
  }
  std::optional<ManifestState> rewrite;
  if (is_new || !from_current || catalogue_changed || *dense_changed || ids_changed) rewrite = manifest;

  // 7. Log generation counter, in memory only: the next manifest write carries it.
  std::uint64_t largest_generation = manifest.active_wal_generation_id;
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    largest_generation = std::max(largest_generation, epoch.wal_generation_id);
  }
  manifest.next_wal_generation_id = std::max(manifest.next_wal_generation_id, next_after(largest_generation));

  // 8 to 12. Segments, retired epochs, label tokens, logs.
  RecoveredState state;
  if (Status opened = open_listed_segments(fs, path, manifest, extensions, attempt.from_fallback_copy, state);
      !opened) {
    attempt.listed_segment_failed = from_current;
    return fail(opened.error());
  }
  if (Status retired = retire_published_epochs(fs, path, manifest); !retired) return fail(retired.error());
  auto registry = manifest_label_tokens_check(manifest);
  if (!registry) return fail(std::move(registry.error()));
  auto schema_runtime = compile_schema_runtime(schema_catalog_view(manifest));
  if (!schema_runtime) return fail(std::move(schema_runtime.error()));
  // The replay is the long part of an open and answers to its caller's interruption (nothing was written
  // for an existing database until here); from here on the open repairs and writes, so it runs to its end.
  if (Status replayed = replay_logs(fs, path, manifest, active_log_needed, *registry, state); !replayed) {
    return fail(replayed.error());
  }
  const StopShield open_runs_to_its_end;
  // Only now is the chosen manifest written back (a fallback copy becomes current, a changed catalogue is
  // stored): an open refused before this point leaves the manifests as it found them, so the next open
  // still knows it recovered from a fallback and keeps the unlisted segments that may hold lost writes.
  if (rewrite) {
    if (Status written = write_manifest(fs, path, *rewrite); !written) return fail(written.error());
    // A new database writes its first manifest a second time, so that manifest.prev exists from the start:
    // a missing fallback copy then always means damage (or a write under way), which the scrub reports.
    if (is_new) {
      if (Status written = write_manifest(fs, path, *rewrite); !written) return fail(written.error());
    }
  }

  // 13. Tokens registered by the replay join the in-memory manifest.
  write_label_tokens_to_manifest(manifest, *registry);

  // 14, 15. Counters.
  std::uint64_t next_node = manifest.next_node_id;
  std::uint64_t next_edge = manifest.next_edge_id;
  const auto raise_from = [&](const Memtable& memtable) {
    next_node = std::max(next_node, next_after(memtable.max_node_id()));
    next_edge = std::max(next_edge, next_after(memtable.max_edge_id()));
  };
  raise_from(*state.active);
  for (const FlushEpoch& epoch : state.frozen) raise_from(*epoch.memtable);
  std::uint64_t largest_segment = max_segment_dir_id(fs, path);
  for (const SegmentInfo& segment : manifest.segments) largest_segment = std::max(largest_segment, segment.id);

  // 16. Clean-up.
  remove_orphan_segment_dirs(fs, path, manifest.segments, from_current);
  sync_listed_segments(fs, path, manifest.segments, extensions.sidecar_sweep);
  remove_orphan_wal_files(fs, path, manifest);

  // 17, 18. The log.
  auto writer = WalWriter::open(fs, path, manifest.active_wal_generation_id);
  if (!writer) return fail(std::move(writer.error()));

  auto runtime = std::make_unique<EngineRuntime>();
  runtime->wal_mode = options.wal_sync_mode;
  if (const WalSyncMode::GroupCommit* config = options.wal_sync_mode.group_commit_config()) {
    if (Status valid = wal_check_group_commit_config(*config); !valid) return fail(valid.error());
    runtime->group_commit = std::make_shared<GroupCommitState>(std::move(*writer), *config);
    runtime->wal_sync_thread =
        std::make_unique<WalSyncThread>(WalSyncThread::start(runtime->group_commit, wal_sync_interval(*config)));
  } else {
    runtime->immediate_writer.emplace(std::move(*writer));
  }

  // 19. Assemble.
  runtime->directory_lock = std::move(*directory_lock);
  runtime->fs = &fs;
  runtime->dir = path;
  runtime->active_wal_generation = manifest.active_wal_generation_id;
  runtime->manifest = std::move(manifest);
  runtime->segments = std::move(state.segments);
  runtime->active_memtable = std::move(state.active);
  runtime->active_degree_cache = std::move(state.active_cache);
  runtime->frozen = std::move(state.frozen);
  runtime->immutable_bytes = state.immutable_bytes;
  runtime->last_committed_seq = state.engine_seq;
  runtime->published_seq = state.engine_seq;
  runtime->counters->next_node_id.store(next_node);
  runtime->counters->next_edge_id.store(next_edge);
  runtime->counters->engine_seq.store(state.engine_seq);
  runtime->labels->registry = std::move(*registry);
  runtime->schema_runtime = std::move(*schema_runtime);
  {
    auto snapshot = std::make_shared<ReadViewSchemaSnapshot>();
    snapshot->node_schemas = runtime->manifest.node_schemas;
    snapshot->edge_schemas = runtime->manifest.edge_schemas;
    snapshot->next_schema_id = runtime->manifest.next_schema_id;
    runtime->schema_snapshot = std::move(snapshot);
  }
  runtime->next_segment_id = next_after(largest_segment);
  runtime->flush_options = FlushOptions{.memtable_flush_threshold = options.memtable_flush_threshold,
                                        .memtable_hard_cap_bytes = options.memtable_hard_cap_bytes,
                                        .max_immutable_memtables = options.max_immutable_memtables,
                                        .compact_after_n_flushes = options.compact_after_n_flushes};
  runtime->edge_uniqueness = options.edge_uniqueness;
  runtime->planner_stats_hooks = extensions.planner_stats;

  // 20 to 24. Declarations and the first sources; a failure stops the sync thread again.
  if (Status reconciled = reconcile_ready_index_sidecars(*runtime, extensions); !reconciled) {
    tear_down_opened(std::move(runtime));
    return fail(reconciled.error());
  }
  install_declarations(*runtime, extensions);
  if (Status rebuilt = rebuild_read_state(*runtime); !rebuilt) {
    tear_down_opened(std::move(runtime));
    return fail(rebuilt.error());
  }
  return runtime;
}

}  // namespace

Result<std::unique_ptr<EngineRuntime>> open_engine_runtime(FileSystem& fs, const std::string& path,
                                                           const DbOptions& options,
                                                           const EngineExtensions& extensions) {
  OpenAttempt first;
  auto opened = open_engine_runtime_attempt(fs, path, options, extensions, first);
  if (opened || !first.listed_segment_failed) return opened;
  // manifest.current parsed but names a segment that does not open: damage to the manifest (a flipped
  // bit in a segment's identity) looks the same as damage to the segment. Its fallback copy is tried, as
  // a manifest.current that does not parse would be, but only where that loses nothing that the copy can
  // see was committed: every segment it lists must open and every log it needs must be whole (a copy
  // from before a compaction lists deleted segments, one from before a freeze misses the newer log,
  // and both are refused). Nothing was written by the failed attempt, and the open from the copy writes
  // it back as manifest.current, keeping the damaged text as manifest.prev for inspection.
  OpenAttempt fallback{.from_fallback_copy = true};
  auto recovered = open_engine_runtime_attempt(fs, path, options, extensions, fallback);
  if (!recovered) return opened;
  report_warning(fmt::format(
      "warning: manifest.current at {} names a segment that cannot be opened ({}); opened from manifest.prev", path,
      opened.error().display()));
  return recovered;
}

Result<EngineHandle> open_database(const std::string& path, const DbOptions& options, FileSystem& fs,
                                   std::shared_ptr<const EngineExtensions> extensions) {
  if (!extensions) extensions = default_engine_extensions();
  settle_heap_thresholds();
  auto runtime = open_engine_runtime(fs, path, options, *extensions);
  if (!runtime) return fail(std::move(runtime.error()));
  EngineHandle handle = DatabaseEngine::start(std::move(*runtime), make_engine_services(std::move(extensions)));
  if (RuntimeAccess access = handle->lock_runtime()) {
    start_secondary_index_builder_at_open(*access.runtime);
    access.runtime->payload_check =
        BackgroundPayloadCheck::start(access.runtime->segments, access.runtime->background_errors);
  }
  return handle;
}

}  // namespace velvaroot
