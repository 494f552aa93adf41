// The background index builder: one thread per open database that brings declarations created over
// existing segments to Ready (or Failed), removes what was built for dropped declarations, and hands the
// segments whose sidecars became usable over to a newly published read view.
//
// The thread starts lazily (at open when declarations exist, else with the first ensured index) and is fed
// through an unbounded queue; a Build for an index id that is already queued is dropped. Nothing it does
// reaches a caller: a failed build ends in the declaration's state and last_error (and is kept in the
// engine's background error sink, which also holds it when that state could not be written), every other
// failure is dropped. If the thread cannot be started, the messages are dropped and the declarations stay Building,
// so reads keep answering by scans.
//
// Locks: every manifest rewrite holds the manifest mutex and reloads the manifest from disk first; the
// hand-over takes the engine's runtime mutex (through a weak reference, so a closed database is never kept
// alive). The builder never holds the manifest mutex while it reads segments or writes sidecars.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/engine_runtime.hpp"
#include "index/index_identity.hpp"

namespace velvaroot {

struct IndexBuilderMessage {
  struct Build {
    std::uint64_t index_id = 0;
  };
  struct Purge {
    SecondaryIndexManifestEntry declaration;
  };
  struct Stop {};
  std::variant<Build, Purge, Stop> body;
};

// What the builder shares with the engine's writers.
struct IndexBuildContext {
  FileSystem* fs = nullptr;
  std::string dir;
  std::shared_ptr<std::mutex> manifest_mutex;
  std::shared_ptr<SharedIndexDeclarations> declarations;
  std::shared_ptr<EngineCounters> counters;
  std::shared_ptr<SharedLabelRegistry> labels;
  // Where failed builds and the thread's faults are reported; null reports nothing (tests).
  std::shared_ptr<BackgroundErrorSink> errors;
};

IndexBuildContext index_build_context(const EngineRuntime& runtime);

// ---- The builder thread -----------------------------------------------------------------------------------

// Starts the builder unless it runs; false when the thread could not be started.
bool spawn_secondary_index_builder(EngineRuntime& runtime);
// Starts the builder when needed, then queues the message (dropped when the builder cannot run). Never
// blocks.
void schedule_secondary_index_build(EngineRuntime& runtime, IndexBuilderMessage message);
// Queues the message only when the builder already runs.
void send_to_running_index_builder(EngineRuntime& runtime, IndexBuilderMessage message);
// Sets the stop flag, sends Stop and joins the thread; the handle is absent afterwards. Idempotent.
void stop_secondary_index_builder(EngineRuntime& runtime);
// At open, once the first view is published: starts the builder when any declaration exists and queues a
// Build for every Building declaration, in list order.
void start_secondary_index_builder_at_open(EngineRuntime& runtime);
// Queues a Build for every Building declaration whose id is not queued yet (after a flush or compaction
// left a declaration without sidecar in a new segment). Starts the builder when needed.
void schedule_builds_for_building_declarations(EngineRuntime& runtime);

// Whether the builder runs (tests).
bool secondary_index_builder_running(const EngineRuntime& runtime);
// Blocks until the builder's queue is empty and it handles no message (tests); returns at once when it does
// not run.
void wait_for_secondary_index_builder_idle(const EngineRuntime& runtime);

// Replaces how the builder thread is started (tests simulate a failed start). Null restores the default.
using IndexBuilderThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_index_builder_thread_starter(IndexBuilderThreadStarter starter);

// ---- The work of one message (run on the builder thread; exposed for tests) -----------------------------

// Builds the declaration's sidecar into every listed segment that lacks a valid one, verifies them all and
// records the outcome: Ready (returns the result), still Building, or Failed with the reason (returned as
// the error, which the caller records). None when the declaration is gone, not Building, or `stop` was set.
Result<std::optional<IndexBuildResult>> build_segment_index_sidecars(const IndexBuildContext& context,
                                                                     std::uint64_t index_id,
                                                                     const std::atomic<bool>& stop);
// Marks the declaration Failed with the error's text (the compound reason for field-list targets), and
// keeps the failure in the error sink, with the reason when the manifest could not be rewritten.
void record_failed_index_build(const IndexBuildContext& context, std::uint64_t index_id, const EngineError& error);
// Removes the dropped declaration's component records and files from every listed segment.
void purge_secondary_index(const IndexBuildContext& context, const SecondaryIndexManifestEntry& declaration,
                           const std::atomic<bool>& stop);

// ---- Failure notices (coordinator thread) ----------------------------------------------------------------

// Applies a reader's notice that a declaration's sidecar was unusable: without an error (or with a
// not-found one) the declaration goes back to Building and the running builder gets a Build; with any other
// error it becomes Failed with the error's text. Only a declaration of the accepted kind (equality for
// target kinds 0 and 2, range for 1 and 3) changes. kRebuildSources when the declarations changed.
PublicationLevel coordinator_apply_index_notice(EngineRuntime& runtime, std::uint8_t target_kind,
                                                std::uint64_t index_id, const std::optional<EngineError>& error);

}  // namespace velvaroot
