/*
 * Builds secondary-index sidecars segment by segment on one background thread, fed by a queue of
 * Build and Purge messages, and records each outcome in the database manifest. A build snapshots
 * the declaration and segment list under the manifest mutex, writes missing or invalid sidecars,
 * checks coverage in a second pass, then rewrites the manifest under the mutex again, marking the
 * declaration Ready or Failed or leaving it Building, and starts over when the segment set changed
 * meanwhile. A Ready result hands freshly opened segment readers to the engine under the runtime
 * lock and republishes the view. Every database manifest rewrite here goes through
 * write_and_install. The coordinator's failure notices move a declaration to Failed or back to
 * Building, queueing a rebuild.
 */
#include "engine/ext/index_builder.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <shared_mutex>
#include <system_error>

#include <fmt/core.h>

#include "common/interrupt.hpp"
#include "common/thread_name.hpp"
#include "common/secondary_index_key.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_paths.hpp"
#include "index/sidecar_publish.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_manifest.hpp"
#include "segment/segment_reader.hpp"
#include "common/warnings.hpp"

namespace velvaroot {

namespace {

// Only an IO error carrying ENOENT counts as gone; callers skip such a segment or sidecar instead
// of failing on it.
bool is_not_found(const EngineError& error) noexcept {
  return error.kind() == ErrorKind::IoError && error.os_errno() == ENOENT;
}

// Process-wide starter override, copied under this mutex so a concurrent
// set_index_builder_thread_starter cannot replace the function while it is being read.
std::mutex g_starter_mutex;
IndexBuilderThreadStarter g_starter;

// The starter is called outside the lock; with none installed a named engine thread is started. A
// starter may hand back an unjoinable thread, which spawn_secondary_index_builder treats as not
// started.
std::thread start_thread(std::function<void()> body) {
  IndexBuilderThreadStarter starter;
  {
    std::lock_guard lock(g_starter_mutex);
    starter = g_starter;
  }
  if (starter) return starter(std::move(body));
  return start_engine_thread("vr-index-build", std::move(body));
}

// ---- Manifest rewrites -------------------------------------------------------------------------------

// Loads the manifest for a background rewrite; the caller holds the manifest mutex.
Result<ManifestState> load_for_rewrite(const IndexBuildContext& context) {
  // A load error is passed on, and an absent manifest is an error too, since a rewrite needs an
  // existing one.
  auto loaded = load_manifest(*context.fs, context.dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(EngineError::manifest("manifest missing"));
  return std::move((*loaded)->manifest);
}

// Raises the id counters to the engine's live ones, merges the label tokens, writes the manifest and
// installs its declarations. The caller holds the manifest mutex.
Status write_and_install(const IndexBuildContext& context, ManifestState& manifest) {
  // Each counter is raised with max, so the manifest never records a next id below one already
  // handed out and never lowers its own: manifest next_node_id 10 with live 14 gives 14, manifest
  // 20 with live 14 keeps 20.
  const EngineCounters& counters = *context.counters;
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
  {
    // Tokens first used in the active log generation are still only in that log.
    const std::optional<std::uint64_t> bound =
        manifest.active_wal_generation_id == 0 ? std::nullopt
                                               : std::optional<std::uint64_t>(manifest.active_wal_generation_id - 1);
    std::shared_lock lock(context.labels->mutex);
    merge_label_tokens_into_manifest(manifest, context.labels->registry, bound);
  }
  // The in-memory declarations are replaced only after the write succeeds and the new list loads
  // into a registry; a failure at either step leaves them as they were.
  if (Status written = write_manifest(*context.fs, context.dir, manifest); !written) return written;
  if (auto loaded = SecondaryIndexRegistry::load(manifest.secondary_indexes); !loaded) {
    return fail(std::move(loaded.error()));
  }
  // Exclusive lock, so a reader of the declarations sees either the whole old list or the whole
  // new one.
  std::unique_lock lock(context.declarations->mutex);
  context.declarations->declarations = manifest.secondary_indexes;
  return {};
}

// Options for opening a segment against a given dense config and declaration list, used by the
// build passes and by collect_ready_readers.
SegmentOpenOptions open_options(const std::optional<DenseVectorConfig>& dense,
                                std::span<const SecondaryIndexManifestEntry> declarations) {
  SegmentOpenOptions options;
  options.dense_config = dense_config_fields(dense);
  options.declarations = declarations;
  options.declaration_fingerprint = &secondary_index_declaration_fingerprint;
  // Readers handed to the engine replace open segments: they must keep their planner statistics.
  options.planner_stats_read = planner_stats_read_fn();
  return options;
}

// ---- The grouped build ----------------------------------------------------------------------------------

struct BuildSnapshot {
  SecondaryIndexManifestEntry declaration;
  // Ascending ids, index-aligned with segment_infos, and compared element-wise with
  // sorted_segment_ids at the end of a build.
  std::vector<std::uint64_t> segment_ids;
  std::vector<SegmentInfo> segment_infos;  // same order
  std::optional<DenseVectorConfig> dense_vector;
  // Every declaration at snapshot time, passed when opening segments so their sidecars are judged
  // against the same list.
  std::vector<SecondaryIndexManifestEntry> declarations;
};

// Sorted ascending like take_snapshot's ids, so a plain vector comparison tells whether the
// segment set changed.
std::vector<std::uint64_t> sorted_segment_ids(const ManifestState& manifest) {
  std::vector<std::uint64_t> ids;
  ids.reserve(manifest.segments.size());
  for (const SegmentInfo& s : manifest.segments) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The returned pointer points into `list` and is valid only while that vector is unchanged.
const SecondaryIndexManifestEntry* find_declaration(const std::vector<SecondaryIndexManifestEntry>& list,
                                                    std::uint64_t index_id) {
  for (const SecondaryIndexManifestEntry& d : list) {
    if (d.index_id == index_id) return &d;
  }
  return nullptr;
}

// The build path of a declaration: 0 single-property equality, 1 single-property range, 2 compound.
int build_path(const SecondaryIndexManifestEntry& d) {
  // build_once records a result only while the current declaration keeps the snapshot's path: an
  // entry that reads as range (1) where the snapshot saw equality (0) is left as it is.
  if (d.target.is_field_index()) return 2;
  return d.kind == SecondaryIndexKind::Equality ? 0 : 1;
}

// Returns no snapshot when the declaration is gone or no longer Building, which ends the build
// with no result.
Result<std::optional<BuildSnapshot>> take_snapshot(const IndexBuildContext& context, std::uint64_t index_id) {
  std::lock_guard lock(*context.manifest_mutex);
  auto manifest = load_for_rewrite(context);
  if (!manifest) return fail(std::move(manifest.error()));
  const SecondaryIndexManifestEntry* found = find_declaration(manifest->secondary_indexes, index_id);
  if (found == nullptr || found->state != SecondaryIndexState::Building) return std::optional<BuildSnapshot>();
  BuildSnapshot snapshot;
  snapshot.declaration = *found;
  snapshot.segment_infos = manifest->segments;
  // Sorting by id keeps infos and ids aligned by position and in the order sorted_segment_ids
  // produces.
  std::sort(snapshot.segment_infos.begin(), snapshot.segment_infos.end(),
            [](const SegmentInfo& a, const SegmentInfo& b) { return a.id < b.id; });
  for (const SegmentInfo& s : snapshot.segment_infos) snapshot.segment_ids.push_back(s.id);
  snapshot.dense_vector = manifest->dense_vector;
  snapshot.declarations = manifest->secondary_indexes;
  return std::optional<BuildSnapshot>(std::move(snapshot));
}

// Opens one segment of the snapshot; none when its directory or manifest entry is gone.
Result<std::shared_ptr<const SegmentReader>> open_snapshot_segment(const IndexBuildContext& context,
                                                                   const BuildSnapshot& snapshot, std::size_t i) {
  const std::string segment_dir = segment_dir_path(context.dir, snapshot.segment_ids[i]);
  // A directory that cannot be listed, for any reason, is treated as a segment no longer present.
  if (!context.fs->list_dir(segment_dir)) return std::shared_ptr<const SegmentReader>();
  auto reader = SegmentReader::open(*context.fs, segment_dir, snapshot.segment_infos[i],
                                    open_options(snapshot.dense_vector, snapshot.declarations));
  if (!reader) {
    // A not-found while opening also means the segment vanished, so it is skipped rather than
    // failed.
    if (is_not_found(reader.error())) return std::shared_ptr<const SegmentReader>();
    return fail(std::move(reader.error()));
  }
  // A sidecar built from damaged bytes would carry a valid digest over wrong entries.
  if (Status verified = (*reader)->verify_payloads(); !verified) return fail(std::move(verified.error()));
  return std::move(*reader);
}

// Whether the segment already holds a valid sidecar of the declaration.
Result<bool> sidecar_valid(const std::shared_ptr<const SegmentReader>& reader,
                           const SecondaryIndexManifestEntry& declaration) {
  // A compound (field) declaration is checked with compound_sidecar_verify, any other with
  // open_declared_index_sidecar; an error means the sidecar could not be read or opened.
  const SegmentIndexSidecars sidecars(reader, &secondary_index_declaration_fingerprint);
  if (declaration.target.is_field_index()) return sidecars.compound_sidecar_verify(declaration);
  return sidecars.open_declared_index_sidecar(declaration);
}

// Whether the manifest still lists the segment with the data the snapshot saw. A compaction removes the
// directories of the segments it retired only after the manifest stopped listing them, so an error met
// while reading a segment that is no longer listed comes from that removal, not from damage.
Result<bool> still_listed(const IndexBuildContext& context, const SegmentInfo& info) {
  // Both id and segment_data_id must match, so an id that now holds different data counts as no
  // longer listed.
  std::lock_guard lock(*context.manifest_mutex);
  auto manifest = load_for_rewrite(context);
  if (!manifest) return fail(std::move(manifest.error()));
  return std::any_of(manifest->segments.begin(), manifest->segments.end(), [&](const SegmentInfo& s) {
    return s.id == info.id && s.segment_data_id == info.segment_data_id;
  });
}

// AllCovered: every present segment has a valid sidecar; NotAllCovered: a segment vanished or its
// sidecar is not valid; Failed: a sidecar check returned an error.
enum class Coverage : std::uint8_t { AllCovered, NotAllCovered, Failed };

// Two passes over the snapshot: the first writes every sidecar that is not already valid, the
// second reopens each segment to check what was published, then the manifest is updated under its
// mutex.
Result<std::optional<IndexBuildResult>> build_once(const IndexBuildContext& context, const BuildSnapshot& snapshot,
                                                   const std::atomic<bool>& stop, bool& segments_changed) {
  const SecondaryIndexManifestEntry& declaration = snapshot.declaration;
  // An error reading segment i fails the build only while that segment is still live; otherwise the
  // segment set changed under the build, which starts over on the new one.
  const auto segment_error = [&](std::size_t i, EngineError error) -> Result<std::optional<IndexBuildResult>> {
    auto listed = still_listed(context, snapshot.segment_infos[i]);
    if (!listed) return fail(std::move(listed.error()));
    if (*listed) return fail(std::move(error));
    segments_changed = true;
    return std::optional<IndexBuildResult>();
  };
  for (std::size_t i = 0; i < snapshot.segment_ids.size(); ++i) {
    // A stop ends the build with no result and no manifest change; the declaration stays Building.
    if (stop.load()) return std::optional<IndexBuildResult>();
    auto reader = open_snapshot_segment(context, snapshot, i);
    if (!reader) return segment_error(i, std::move(reader.error()));
    if (!*reader) continue;
    auto valid = sidecar_valid(*reader, declaration);
    if (valid && *valid) continue;
    // For a single-property declaration a not-found error from the check leaves the segment
    // unwritten in this pass.
    if (!valid && is_not_found(valid.error()) && !declaration.target.is_field_index()) continue;
    // Absent, corrupt or unreadable: written anew.
    auto contents = collect_declared_sidecar(**reader, declaration);
    if (!contents) return segment_error(i, std::move(contents.error()));
    const std::string segment_dir = segment_dir_path(context.dir, snapshot.segment_ids[i]);
    if (Status published = publish_declared_sidecar(*context.fs, segment_dir, declaration,
                                                    &secondary_index_declaration_fingerprint, *contents);
        !published) {
      // A not-found while publishing skips the segment; the second pass then decides its coverage.
      if (is_not_found(published.error())) continue;
      return segment_error(i, std::move(published.error()));
    }
  }

  Coverage coverage = Coverage::AllCovered;
  std::string reason;
  // The loop ends at the first Failed, so `reason` holds that segment's error text.
  for (std::size_t i = 0; i < snapshot.segment_ids.size() && coverage != Coverage::Failed; ++i) {
    if (stop.load()) return std::optional<IndexBuildResult>();
    auto reader = open_snapshot_segment(context, snapshot, i);
    if (!reader) return segment_error(i, std::move(reader.error()));
    // A segment that vanished between passes lowers coverage to NotAllCovered rather than Failed,
    // leaving the declaration Building.
    if (!*reader) {
      coverage = Coverage::NotAllCovered;
      continue;
    }
    auto valid = sidecar_valid(*reader, declaration);
    if (!valid) {
      coverage = Coverage::Failed;
      reason = declaration.target.is_field_index() ? compound_unavailable_reason(valid.error().display())
                                                   : valid.error().display();
    } else if (!*valid) {
      coverage = Coverage::NotAllCovered;
    }
  }

  // The manifest mutex was released between the passes, so a flush or compaction may have changed
  // the segments; the final check and write happen under one hold of it.
  std::lock_guard lock(*context.manifest_mutex);
  auto manifest = load_for_rewrite(context);
  if (!manifest) return fail(std::move(manifest.error()));
  std::optional<IndexBuildResult> result;
  SecondaryIndexManifestEntry* current = nullptr;
  for (SecondaryIndexManifestEntry& d : manifest->secondary_indexes) {
    if (d.index_id == declaration.index_id) {
      current = &d;
      break;
    }
  }
  if (current != nullptr) {
    // A changed segment set leaves the entry untouched and sets segments_changed, so the caller
    // plans again; the manifest is still rewritten, raising counters, whether or not an entry
    // changed.
    if (sorted_segment_ids(*manifest) != snapshot.segment_ids) {
      segments_changed = true;
    } else if (current->state == SecondaryIndexState::Building && build_path(*current) == build_path(declaration)) {
      // Only a still-Building entry on the same path is updated: AllCovered makes it Ready with a
      // result, NotAllCovered just clears its error and stays Building, Failed stores the first
      // failing segment's text.
      switch (coverage) {
        case Coverage::AllCovered:
          current->state = SecondaryIndexState::Ready;
          current->last_error.reset();
          result = make_index_build_result(*current, snapshot.segment_ids);
          break;
        case Coverage::NotAllCovered:
          current->last_error.reset();
          break;
        case Coverage::Failed:
          current->state = SecondaryIndexState::Failed;
          current->last_error = reason;
          break;
      }
    }
  }
  if (Status written = write_and_install(context, *manifest); !written) return fail(std::move(written.error()));
  return result;
}

}  // namespace

// Gathers the runtime members a build needs into one context, which the builder thread keeps by
// value.
IndexBuildContext index_build_context(const EngineRuntime& runtime) {
  return IndexBuildContext{runtime.fs,       runtime.dir,    runtime.manifest_mutex, runtime.declarations,
                           runtime.counters, runtime.labels, runtime.background_errors};
}

// Loops until a build finishes on an unchanged segment set, fails, or is stopped. Example: a flush
// adds segment 7 while {3,5} are built; the final check sees {3,5,7}, so a new snapshot is taken
// and only 7 gets a sidecar, since 3 and 5 already check valid.
Result<std::optional<IndexBuildResult>> build_segment_index_sidecars(const IndexBuildContext& context,
                                                                     std::uint64_t index_id,
                                                                     const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return std::optional<IndexBuildResult>();
    auto snapshot = take_snapshot(context, index_id);
    if (!snapshot) return fail(std::move(snapshot.error()));
    if (!*snapshot) return std::optional<IndexBuildResult>();
    bool segments_changed = false;
    auto built = build_once(context, **snapshot, stop, segments_changed);
    // An error or a finished build on a stable set is returned as it is; only a changed set
    // repeats.
    if (!built || !segments_changed) return built;
    // A flush or compaction published or retired segments meanwhile: plan again; segments that already
    // received their sidecar are skipped.
  }
}

namespace {

// Marks the declaration Failed with the error text; when it is no longer declared the manifest is
// rewritten without any entry change.
Status write_failed_state(const IndexBuildContext& context, std::uint64_t index_id, const EngineError& error) {
  const std::string text = error.display();
  std::lock_guard lock(*context.manifest_mutex);
  auto manifest = load_for_rewrite(context);
  if (!manifest) return fail(std::move(manifest.error()));
  for (SecondaryIndexManifestEntry& d : manifest->secondary_indexes) {
    if (d.index_id != index_id) continue;
    d.last_error = d.target.is_field_index() ? compound_unavailable_reason(text) : text;
    d.state = SecondaryIndexState::Failed;
    break;
  }
  return write_and_install(context, *manifest);
}

}  // namespace

// The Failed state is written first; with a background-error sink, the build error is recorded
// together with any error met writing that state.
void record_failed_index_build(const IndexBuildContext& context, std::uint64_t index_id, const EngineError& error) {
  Status recorded = write_failed_state(context, index_id, error);
  if (!context.errors) return;
  std::optional<EngineError> unrecorded;
  if (!recorded) unrecorded = std::move(recorded.error());
  context.errors->record_failed_index_build(FailedIndexBuild{index_id, error, std::move(unrecorded)});
}

// Best-effort removal of a declaration's sidecars from every listed segment: a manifest that
// cannot be loaded, a segment manifest that cannot be read or written, or a stop ends it early,
// leaving later segments untouched.
void purge_secondary_index(const IndexBuildContext& context, const SecondaryIndexManifestEntry& declaration,
                           const std::atomic<bool>& stop) {
  auto loaded = load_manifest(*context.fs, context.dir);
  if (!loaded || !*loaded) return;
  const ManifestState& manifest = (*loaded)->manifest;
  const ComponentKind kind = declared_index_component_kind(declaration);
  const std::string base = declared_index_sidecar_path(declaration);
  // Splits the sidecar path: for a path such as "sx/idx_9.sc" the directory part is "sx", the file
  // name "idx_9.sc" and the stem "idx_9".
  const std::size_t slash = base.rfind('/');
  const std::string file_name = base.substr(slash + 1);
  const std::string stem = file_name.substr(0, file_name.rfind('.'));
  for (const SegmentInfo& info : manifest.segments) {
    if (stop.load()) return;
    const std::string segment_dir = segment_dir_path(context.dir, info.id);
    std::set<std::string> removal;
    auto components = segment_manifest_read(*context.fs, segment_dir);
    if (components) {
      std::vector<SegmentComponentRecord> kept;
      bool removed = false;
      // Every record of the declaration's component kind is dropped, and each one stored as an
      // external file queues that file for removal.
      for (SegmentComponentRecord& record : components->records) {
        if (record.kind == kind) {
          removed = true;
          if (const ComponentHandleExternal* external = record.handle.external()) {
            removal.insert(segment_dir + "/" + external->relative_path);
          }
          continue;
        }
        kept.push_back(std::move(record));
      }
      if (removed) {
        components->records = std::move(kept);
        // The generation is raised unless already at UINT64_MAX, so hand_over keeps this refreshed
        // reader over an older one.
        if (components->generation != UINT64_MAX) ++components->generation;
        components->built_at_ms = wall_clock_ms();
        components->build_kind = SegmentBuildKind::SecondaryIndexRefresh;
        if (!segment_manifest_write(*context.fs, segment_dir, *components)) return;
      }
    } else if (!is_not_found(components.error())) {
      return;
    }
    const std::string sidecar_dir = segment_dir + "/" + base.substr(0, slash);
    if (auto names = context.fs->list_dir(sidecar_dir)) {
      for (const std::string& name : *names) {
        // Matches the sidecar file itself, its ".g" generations and leftover ".refresh_tmp."
        // files, for example "idx_9.sc", "idx_9.g3…" and ".idx_9.refresh_tmp.…".
        if (name == file_name || name.starts_with(stem + ".g") || name.starts_with("." + stem + ".refresh_tmp.")) {
          removal.insert(sidecar_dir + "/" + name);
        }
      }
    }
    // The set removes duplicate paths; files already gone are skipped, and each removal is
    // followed by a sync of its directory.
    for (const std::string& path : removal) {
      if (!context.fs->file_size(path)) continue;
      if (context.fs->remove_file(path)) ignore_result(
          context.fs->sync_dir(path.substr(0, path.rfind('/'))),
          "best-effort: a removal that is not yet durable is swept again at the next open");
    }
    // Loads the segment manifest once more with a scan of compound sidecar files; its result is
    // not used here.
    segment_manifest_load_checked(*context.fs, segment_dir,
                                  [](FileSystem& fs, const std::string& dir, const std::set<std::string>& referenced,
                                     std::set<std::string>& touched) {
                                    scan_compound_sidecar_files(fs, dir, referenced, touched);
                                  });
  }
}

// ---- The builder thread ------------------------------------------------------------------------------

class SecondaryIndexBuilder {
 public:
  // Shared by the owning SecondaryIndexBuilder and the thread, so it stays alive when the thread
  // is detached and outlives its owner.
  struct Queue {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<IndexBuilderMessage> messages;
    // Build ids queued and not yet taken, so that repeated requests for one declaration build it once.
    std::set<std::uint64_t> queued_builds;
    // True while the thread handles a message; wait_idle waits for it to fall with the queue
    // empty.
    bool busy = false;
    // Set once the thread has left its loop; after that send drops every message.
    bool ended = false;
    std::atomic<bool> stop_requested{false};
    // Raised with stop_requested: the builder's long loops (a segment's values collected for its sidecar)
    // poll it through the thread's StopScope, so a close does not wait for a large segment to finish.
    StopFlag stop_flag;
  };

  SecondaryIndexBuilder(std::shared_ptr<Queue> queue, std::thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  SecondaryIndexBuilder(const SecondaryIndexBuilder&) = delete;
  SecondaryIndexBuilder& operator=(const SecondaryIndexBuilder&) = delete;
  ~SecondaryIndexBuilder() { stop(); }

  // Under the queue mutex: nothing is queued once the thread ended, and a Build for an id already
  // queued and not yet taken is dropped, so two Build(4) in a row queue once.
  void send(IndexBuilderMessage message) {
    std::lock_guard lock(queue_->mutex);
    if (queue_->ended) return;
    if (const auto* build = std::get_if<IndexBuilderMessage::Build>(&message.body)) {
      if (!queue_->queued_builds.insert(build->index_id).second) return;
    }
    queue_->messages.push_back(std::move(message));
    queue_->cond.notify_all();
  }

  // The flags are raised before the Stop message so a build in progress abandons its loops
  // promptly rather than after its current segment. When the last owner's release runs on the
  // builder thread itself, joining would throw, so the thread is detached instead.
  void stop() {
    queue_->stop_requested.store(true);
    queue_->stop_flag.raise(StopReason::Closed);
    send(IndexBuilderMessage{IndexBuilderMessage::Stop{}});
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Also returns once the thread has ended, so a waiter is never left blocked by a builder that
  // stopped.
  void wait_idle() {
    std::unique_lock lock(queue_->mutex);
    queue_->cond.wait(lock, [&] { return queue_->ended || (queue_->messages.empty() && !queue_->busy); });
  }

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

namespace {

using BuilderQueue = SecondaryIndexBuilder::Queue;

// The segments whose new sidecar is usable, opened with the Ready declarations of the manifest.
std::vector<std::shared_ptr<const SegmentReader>> collect_ready_readers(const IndexBuildContext& context,
                                                                        const IndexBuildResult& result,
                                                                        const std::atomic<bool>& stop) {
  // The manifest is loaded under its mutex but segments are opened outside it. Any load failure, a
  // missing declaration or a fingerprint mismatch yields no readers; a segment that fails to open
  // or whose sidecar is not usable is left out.
  std::vector<std::shared_ptr<const SegmentReader>> kept;
  std::optional<ManifestState> manifest;
  {
    std::lock_guard lock(*context.manifest_mutex);
    auto loaded = load_for_rewrite(context);
    if (!loaded) return kept;
    manifest = std::move(*loaded);
  }
  const SecondaryIndexManifestEntry* declaration = find_declaration(manifest->secondary_indexes, result.index_id);
  if (declaration == nullptr || !declared_index_fingerprint_matches(result, *declaration)) return kept;
  for (const std::uint64_t id : result.segment_ids) {
    if (stop.load()) break;
    const auto info = std::find_if(manifest->segments.begin(), manifest->segments.end(),
                                   [&](const SegmentInfo& s) { return s.id == id; });
    if (info == manifest->segments.end()) continue;
    auto reader = SegmentReader::open(*context.fs, segment_dir_path(context.dir, id), *info,
                                      open_options(manifest->dense_vector, manifest->secondary_indexes));
    if (!reader) continue;
    const SegmentIndexSidecars sidecars(*reader, &secondary_index_declaration_fingerprint);
    auto usable = sidecars.open_declared_index_sidecar(*declaration);
    if (usable && *usable) kept.push_back(std::move(*reader));
  }
  return kept;
}

// Identity is the data id plus node and edge counts, so a reader of a rewritten segment with the
// same id is not mistaken for the current one.
bool same_identity(const SegmentReader& a, const SegmentInfo& info) noexcept {
  return a.info().segment_data_id == info.segment_data_id && a.node_count() == info.node_count &&
         a.edge_count() == info.edge_count;
}

// Does nothing when the engine is gone or its runtime already taken by close. Otherwise it
// refreshes the runtime manifest's declarations and, for a result still matching a declaration,
// swaps in each new reader whose segment, old reader and manifest entry share one identity; then
// it republishes.
void hand_over(const std::weak_ptr<DatabaseEngine>& weak_engine, const std::optional<IndexBuildResult>& result,
               std::vector<std::shared_ptr<const SegmentReader>> readers) {
  const std::shared_ptr<DatabaseEngine> engine = weak_engine.lock();
  if (!engine) return;
  RuntimeAccess access = engine->lock_runtime();
  if (!access) return;
  EngineRuntime& runtime = *access.runtime;
  std::vector<SecondaryIndexManifestEntry> declarations = secondary_index_declarations(runtime);
  runtime.manifest.secondary_indexes = declarations;
  if (result) {
    const auto match = std::find_if(declarations.begin(), declarations.end(),
                                    [&](const auto& d) { return declared_index_fingerprint_matches(*result, d); });
    if (match != declarations.end()) {
      for (std::shared_ptr<const SegmentReader>& reader : readers) {
        const auto info = std::find_if(runtime.manifest.segments.begin(), runtime.manifest.segments.end(),
                                       [&](const SegmentInfo& s) { return s.id == reader->segment_id(); });
        if (info == runtime.manifest.segments.end() || !same_identity(*reader, *info)) continue;
        auto current = std::find_if(runtime.segments.begin(), runtime.segments.end(),
                                    [&](const auto& s) { return s->segment_id() == reader->segment_id(); });
        if (current == runtime.segments.end() || !same_identity(**current, *info)) continue;
        // A current reader with a newer segment-manifest generation has seen a later change to
        // that segment, so it is kept.
        if ((*current)->manifest().generation > reader->manifest().generation) continue;
        *current = std::move(reader);
      }
    }
  }
  ignore_result(engine->publish_read_view(runtime, PublicationLevel::kRebuildSources),
                "a view that cannot be published now is published by the next request that changes state");
}

void handle_build(const IndexBuildContext& context, const std::weak_ptr<DatabaseEngine>& engine,
                  std::uint64_t index_id, const std::atomic<bool>& stop) {
  // Every outcome ends in hand_over, so the runtime picks up the declaration states just written
  // even when nothing was built.
  auto outcome = build_segment_index_sidecars(context, index_id, stop);
  // A build cut short by the builder's stop is no failure of the index: the next open builds it.
  if (!outcome && (stop.load() || stop_requested() != StopReason::None)) {
    hand_over(engine, std::nullopt, {});
    return;
  }
  if (!outcome) {
    record_failed_index_build(context, index_id, outcome.error());
    hand_over(engine, std::nullopt, {});
    return;
  }
  if (!*outcome) {
    hand_over(engine, std::nullopt, {});
    return;
  }
  // The segments' statistics now describe the new Ready set; readers are opened after the refresh.
  refresh_planner_stats_after_index_build(context, (*outcome)->index_id, (*outcome)->segment_ids, stop);
  auto readers = collect_ready_readers(context, **outcome, stop);
  hand_over(engine, *outcome, std::move(readers));
}

// The thread's own faults: printed as they always were, and kept with the engine's background errors.
void report_builder_fault(const IndexBuildContext& context, std::string line) {
  // Without a background-error sink the line goes out as a warning.
  if (!context.errors) {
    report_warning(line);
    return;
  }
  context.errors->report(BackgroundSource::IndexBuild, std::move(line));
}

// Handles one message at a time. Each turn clears busy and notifies before waiting, so wait_idle
// wakes once the previous message is done. A Stop message or a raised stop flag leaves the loop;
// builder_main discards whatever is still queued.
void builder_loop(const IndexBuildContext& context, const std::shared_ptr<BuilderQueue>& queue,
                  const std::weak_ptr<DatabaseEngine>& engine) {
  for (;;) {
    std::optional<IndexBuilderMessage> taken;
    {
      std::unique_lock lock(queue->mutex);
      queue->busy = false;
      queue->cond.notify_all();
      queue->cond.wait(lock, [&] { return !queue->messages.empty(); });
      taken.emplace(std::move(queue->messages.front()));
      queue->messages.pop_front();
      const IndexBuilderMessage& message = *taken;
      if (const auto* build = std::get_if<IndexBuilderMessage::Build>(&message.body)) {
        queue->queued_builds.erase(build->index_id);
      }
      if (queue->stop_requested.load() || std::holds_alternative<IndexBuilderMessage::Stop>(message.body)) break;
      queue->busy = true;
    }
    const IndexBuilderMessage& message = *taken;
    // Nothing a message does may end the thread: a fault is reported and the next message handled.
    const StopScope stopped_by_close(nullptr, &queue->stop_flag);
    try {
      if (const auto* build = std::get_if<IndexBuilderMessage::Build>(&message.body)) {
        handle_build(context, engine, build->index_id, queue->stop_requested);
      } else if (const auto* purge = std::get_if<IndexBuilderMessage::Purge>(&message.body)) {
        purge_secondary_index(context, purge->declaration, queue->stop_requested);
        rekey_planner_stats_after_drop(context, queue->stop_requested);
      }
    } catch (const std::exception& fault) {
      report_builder_fault(context, fmt::format("warning: secondary index builder: {}", fault.what()));
    } catch (...) {
      report_builder_fault(context, "warning: secondary index builder: unknown fault");
    }
  }
}

// Whatever ends the loop, the queue is marked ended and emptied under its mutex and waiters are
// woken, so wait_idle and later sends never wait on a gone thread.
void builder_main(IndexBuildContext context, std::shared_ptr<BuilderQueue> queue,
                  std::weak_ptr<DatabaseEngine> engine) {
  try {
    builder_loop(context, queue, engine);
  } catch (...) {
    report_builder_fault(context, "warning: secondary index builder stopped on an internal fault");
  }
  std::lock_guard lock(queue->mutex);
  queue->ended = true;
  queue->busy = false;
  queue->messages.clear();
  queue->queued_builds.clear();
  queue->cond.notify_all();
}

}  // namespace

void set_index_builder_thread_starter(IndexBuilderThreadStarter starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

// Returns true when a builder already exists. A thread that fails to start is reported to the
// background errors and leaves the runtime without a builder; an unjoinable thread from a custom
// starter returns false without a report.
bool spawn_secondary_index_builder(EngineRuntime& runtime) {
  if (runtime.index_builder) return true;
  auto queue = std::make_shared<BuilderQueue>();
  std::thread thread;
  try {
    // The thread gets its own copy of the context and the queue, so it never reads the runtime
    // directly.
    thread = start_thread([context = index_build_context(runtime), queue, engine = runtime.engine]() mutable {
      builder_main(std::move(context), std::move(queue), std::move(engine));
    });
  } catch (const std::exception& fault) {
    // Without a builder the declarations stay Building and reads answer by scans; a later ensure retries.
    runtime.background_errors->report(
        BackgroundSource::IndexBuild,
        fmt::format("warning: secondary index builder could not start: {}", fault.what()));
    return false;
  }
  if (!thread.joinable()) return false;
  runtime.index_builder = std::make_shared<SecondaryIndexBuilder>(std::move(queue), std::move(thread));
  return true;
}

// On the call that starts the builder, every Building declaration is queued as well; send's
// deduplication collapses the one just sent.
void schedule_secondary_index_build(EngineRuntime& runtime, IndexBuilderMessage message) {
  const bool was_running = runtime.index_builder != nullptr;
  if (!spawn_secondary_index_builder(runtime)) return;
  runtime.index_builder->send(std::move(message));
  if (was_running) return;
  // Declarations left Building while no builder could run are picked up by the first one that does.
  for (const SecondaryIndexManifestEntry& d : secondary_index_declarations(runtime)) {
    if (d.state == SecondaryIndexState::Building) {
      runtime.index_builder->send(IndexBuilderMessage{IndexBuilderMessage::Build{d.index_id}});
    }
  }
}

// Unlike schedule_secondary_index_build, never starts a builder: with none running the message is
// dropped.
void send_to_running_index_builder(EngineRuntime& runtime, IndexBuilderMessage message) {
  if (runtime.index_builder) runtime.index_builder->send(std::move(message));
}

// The runtime shows no builder before the join, so later sends through it do nothing; the join
// waits for the message in progress to end.
void stop_secondary_index_builder(EngineRuntime& runtime) {
  std::shared_ptr<SecondaryIndexBuilder> builder = std::move(runtime.index_builder);
  runtime.index_builder.reset();
  if (builder) builder->stop();
}

// Starts no thread for a database without declarations.
void start_secondary_index_builder_at_open(EngineRuntime& runtime) {
  const std::vector<SecondaryIndexManifestEntry> declarations = secondary_index_declarations(runtime);
  if (declarations.empty()) return;
  if (!spawn_secondary_index_builder(runtime)) return;
  for (const SecondaryIndexManifestEntry& d : declarations) {
    if (d.state == SecondaryIndexState::Building) {
      runtime.index_builder->send(IndexBuilderMessage{IndexBuilderMessage::Build{d.index_id}});
    }
  }
}

// The first call may start the builder, which queues every Building declaration; later calls for
// those ids are dropped by send while still queued.
void schedule_builds_for_building_declarations(EngineRuntime& runtime) {
  for (const SecondaryIndexManifestEntry& d : secondary_index_declarations(runtime)) {
    if (d.state == SecondaryIndexState::Building) {
      schedule_secondary_index_build(runtime, IndexBuilderMessage{IndexBuilderMessage::Build{d.index_id}});
    }
  }
}

bool secondary_index_builder_running(const EngineRuntime& runtime) { return runtime.index_builder != nullptr; }

void wait_for_secondary_index_builder_idle(const EngineRuntime& runtime) {
  // A copy of the shared pointer keeps the builder alive for the wait even if it is stopped
  // meanwhile.
  if (std::shared_ptr<SecondaryIndexBuilder> builder = runtime.index_builder) builder->wait_idle();
}

// ---- Failure notices ------------------------------------------------------------------------------------

PublicationLevel coordinator_apply_index_notice(EngineRuntime& runtime, std::uint8_t target_kind,
                                                std::uint64_t index_id, const std::optional<EngineError>& error) {
  // The low bit of target_kind picks Range, otherwise Equality; a notice whose kind differs from
  // the declaration's changes nothing. A not-found error counts as no failure, so the index goes
  // back to Building.
  const SecondaryIndexKind accepted = (target_kind & 1) != 0 ? SecondaryIndexKind::Range : SecondaryIndexKind::Equality;
  const bool failed = error && !is_not_found(*error);
  const std::vector<SecondaryIndexManifestEntry> declarations = secondary_index_declarations(runtime);
  const SecondaryIndexManifestEntry* found = find_declaration(declarations, index_id);
  if (found == nullptr || found->kind != accepted) return PublicationLevel::kNone;
  const SecondaryIndexState wanted_state = failed ? SecondaryIndexState::Failed : SecondaryIndexState::Building;
  std::optional<std::string> wanted_error;
  if (failed) {
    const std::string text = error->display();
    wanted_error = found->target.is_field_index() ? compound_unavailable_reason(text) : text;
  }
  // Decided from the state before the change: a Ready equality index whose notice carries ENOENT
  // becomes Building with its error cleared and gets a rebuild, while any other error makes it
  // Failed with that text and no rebuild.
  const bool rebuild = !failed && found->state != SecondaryIndexState::Building;
  // A notice that would change neither state nor error returns without touching the manifest or
  // republishing.
  if (found->state == wanted_state && found->last_error == wanted_error) return PublicationLevel::kNone;

  const IndexBuildContext context = index_build_context(runtime);
  {
    std::lock_guard lock(*context.manifest_mutex);
    if (auto manifest = load_for_rewrite(context)) {
      for (SecondaryIndexManifestEntry& d : manifest->secondary_indexes) {
        if (d.index_id != index_id) continue;
        if (d.kind == accepted) {
          d.state = wanted_state;
          d.last_error = wanted_error;
        }
        break;
      }
      // The runtime's copy of the declarations follows only a successful write; a manifest that
      // fails to load is skipped, yet the rebuild is still sent and kRebuildSources returned.
      if (write_and_install(context, *manifest)) runtime.manifest.secondary_indexes = manifest->secondary_indexes;
    }
  }
  if (rebuild) send_to_running_index_builder(runtime, IndexBuilderMessage{IndexBuilderMessage::Build{index_id}});
  return PublicationLevel::kRebuildSources;
}

}  // namespace velvaroot
