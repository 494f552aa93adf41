// The background flush worker: per open database a pair of threads, started on demand by the coordinator,
// that turn frozen memtables into published segments without blocking it.
//
//   coordinator --jobs (unbounded)--> writer --built segment (one slot)--> publisher
//   writer, publisher --events (bounded)--> coordinator, each send followed by a wake-up
//
// The writer writes one segment directory per job (flush_write_segment_job). The publisher opens it,
// records it in the database manifest in the same write that removes the epoch's FrozenPendingFlush entry,
// then deletes the epoch's log generation and reports Published. Either thread that fails reports Failed
// once and sets the stop flag: the writer then drops every later job, the publisher ends.
//
// Crash states, by how far an epoch got: until the publisher's manifest write the epoch's entry and log
// file remain, so open replays it into a frozen memtable and flushes it again (a built directory is not
// in the manifest and is removed as an orphan); after that write the segment is listed and the log file is
// no longer named, whether or not its deletion happened.
//
// Threads: the coordinator (and close, after the coordinator has ended) sends jobs, receives events and
// stops the worker; the events-received count lives under the runtime mutex. The threads never take the
// runtime mutex; the publisher takes the manifest mutex for its read-modify-write of the manifest file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/bounded_channel.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/flush/flush_writer.hpp"

namespace velvaroot {

// "Build", "PublishOpenReader", "PublishManifest".
const char* bg_flush_stage_name(BgFlushStage stage) noexcept;

namespace bg_flush_event {
struct Published {
  std::shared_ptr<const SegmentReader> segment;
  SegmentInfo info;
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  // Declarations (by kind) that have no sidecar in the new segment: the index builder must build them.
  std::vector<std::uint64_t> equality_ids_without_sidecar;
  std::vector<std::uint64_t> range_ids_without_sidecar;
};
struct Failed {
  BgFlushFailure failure;
};
}  // namespace bg_flush_event

using BgFlushEvent = std::variant<bg_flush_event::Published, bg_flush_event::Failed>;

// What both threads share with the engine, copied out of the runtime when the worker starts.
struct BgFlushShared {
  FileSystem* fs = nullptr;
  std::string dir;
  std::shared_ptr<std::mutex> manifest_mutex;
  std::shared_ptr<SharedIndexDeclarations> declarations;
  std::shared_ptr<EngineCounters> counters;
  std::shared_ptr<SharedLabelRegistry> labels;
  std::weak_ptr<DatabaseEngine> engine;
  std::shared_ptr<const EngineExtensions> extensions;
  // Where the threads' own faults are reported.
  std::shared_ptr<BackgroundErrorSink> errors;
};

class BgFlushWorker {
 public:
  // Starts the writer and then the publisher thread. The event channel holds
  // bg_flush_event_channel_capacity(max_immutable_memtables) events.
  static std::shared_ptr<BgFlushWorker> start(BgFlushShared shared, std::uint64_t max_immutable_memtables);

  // Stops and joins the threads if stop() was not called (their events are dropped).
  ~BgFlushWorker();
  BgFlushWorker(const BgFlushWorker&) = delete;
  BgFlushWorker& operator=(const BgFlushWorker&) = delete;

  // False when the job channel is closed (the worker was stopped).
  bool send_job(BgFlushJob job);

  // One event without waiting, or none.
  std::optional<BgFlushEvent> try_receive();
  // One event, waiting without limit; none once both threads have ended and every event was taken.
  std::optional<BgFlushEvent> receive();
  // Waits, without taking anything, until more than `received` events have been sent or both threads have
  // ended. For waiters that must not hold the runtime mutex while a segment is written.
  void wait_for_event_or_end(std::uint64_t received) const;

  std::uint64_t events_sent() const noexcept;
  // Both threads have ended (after a stop, or abnormally).
  bool ended() const noexcept;

  // Sets the stop flag, closes the job channel, joins both threads (taking in the events they send
  // meanwhile, so a sender blocked on a full channel cannot hold the join up) and returns every event not
  // yet received, in arrival order.
  std::vector<BgFlushEvent> stop();

  // Events the coordinator has taken; guarded by the runtime mutex.
  std::uint64_t events_received = 0;

  // Channels, flags and counters shared with the two threads.
  struct State;

 private:
  BgFlushWorker() = default;
  std::shared_ptr<State> state_;
  std::thread writer_;
  std::thread publisher_;
  bool stopped_ = false;
};

// ---- Coordinator-side operations (runtime mutex held, or a runtime close has taken out) ----------------

// Starts a worker unless one runs.
void ensure_bg_flush_worker(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions);

// Hands the oldest frozen epoch that is not in flight to the running worker. Preconditions (an internal
// fault otherwise): a worker runs and such an epoch exists. IoError when `segments` cannot be created;
// InvalidOperation "bg flush worker died" when the job channel is closed. The epoch stays not in flight on
// failure; on success it is in flight and the next segment id has moved on.
Status enqueue_flush(EngineRuntime& runtime);

// Starts the worker if needed and hands over every epoch not in flight, oldest first.
Status hand_over_all_epochs(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions);

// Takes the worker out of the runtime and stops it; clears every in-flight flag; returns the events it
// had not delivered. Nothing when no worker runs.
std::vector<BgFlushEvent> stop_bg_flush_worker(EngineRuntime& runtime);

bool any_epoch_in_flight(const EngineRuntime& runtime) noexcept;
bool any_epoch_waiting(const EngineRuntime& runtime) noexcept;
void clear_in_flight_flags(EngineRuntime& runtime) noexcept;

}  // namespace velvaroot
