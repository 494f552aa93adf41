// Flush control: the coordinator's side of flushing. When the active memtable is frozen into a flush epoch,
// when writers are held back, how the flush worker's events are installed, how a failed flush is reported,
// and the Flush request.
//
// A freeze costs one log sync, one manifest write and one new log file, whatever the memtable's size; the
// segment is written on the worker's threads. Only Flush, flushing everything (close, compaction) and a
// write held back at the hard cap wait for flushes, and none of them holds the runtime mutex while a
// segment is being written: Flush and the coordinator wait on the worker's event signal.
//
// Threads and locks: everything here runs on the coordinator thread under the runtime mutex, or at close on
// a runtime already taken out of the engine, except where a function says it takes the mutex itself. Lock
// order: runtime mutex, then the group-commit mutex (log sync of a freeze) or the manifest mutex (its
// manifest write), never both at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/flush/flush_worker.hpp"

namespace velvaroot {

// Freezes the active memtable into a FrozenPendingFlush epoch: makes the log durable, records the epoch and
// the next log generation in the manifest, opens that generation's file and starts a new memtable. An empty
// memtable (no record version at all; deletion markers count as versions) is left alone. A failure before
// the manifest write changes nothing; after it (the new log cannot be opened), the memtable stays active on
// its old generation, and a retry reuses the epoch's manifest entry instead of adding a second one for the
// same generation. Does not republish; callers republish at kRebuildSources.
Status freeze_active_memtable(EngineRuntime& runtime);

// After a commit that changed the active memtable: reports a stored flush failure (the commit itself stands),
// and once the memtable's estimate reaches memtable_flush_threshold (0: never) freezes it and hands every
// waiting epoch to the worker. Raises `level` to kRebuildSources when the threshold was reached.
Status freeze_after_commit(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                           PublicationLevel& level);

// Write admission of a data-changing request. The memtables are full when the active estimate plus the
// frozen bytes reach memtable_hard_cap_bytes, or the frozen epochs reach max_immutable_memtables (0 turns
// either bound off). Full: defer until a flush completes, handing over or freezing what is needed. A full
// state that no flush can relieve (no frozen epoch, and an active memtable holding index entries only) lets
// the request proceed, since deferring it would wait for an event that never comes.
WriteAdmission check_write_backpressure(EngineRuntime& runtime,
                                        const std::shared_ptr<const EngineExtensions>& extensions);

// The stored flush failure: the first caller receives it as "background flush {stage} failed for epoch {}
// wal {}: {message}", of the kind of the error behind it (an I/O error stays an I/O error; InvalidOperation
// when there is none); later callers retry instead, handing every waiting epoch to a (new) worker.
Status check_bg_flush_failure(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions);
// The stored failure as its error, marking it reported; none without one.
std::optional<EngineError> take_bg_flush_failure(EngineRuntime& runtime);
EngineError bg_flush_failure_error(const BgFlushFailure& failure);

// Installs one worker event: Published adds the segment (newest first) and retires its epoch; Failed stores
// the failure (the one of the smaller log generation wins), stops the worker and returns the failure.
Result<std::optional<SegmentInfo>> apply_bg_flush_event(EngineRuntime& runtime, BgFlushEvent&& event);

// Applies, without waiting, every event the worker has sent and the coordinator not yet taken. Errors are
// printed to standard error as "{who}: {error}". Appends (epoch id, segment) of each installed flush.
// Returns whether anything was applied.
bool try_apply_all_bg_flushes(EngineRuntime& runtime, const char* who,
                              std::vector<std::pair<std::uint64_t, SegmentInfo>>* installed = nullptr);

// Waits for one event and applies it. InvalidOperation "no bg flush worker" without a worker. When both of
// the worker's threads ended without an event: the worker is stopped and the stored failure, else
// "bg flush worker died", returned.
Result<std::optional<SegmentInfo>> wait_for_bg_flush_event(EngineRuntime& runtime);

// Close: waits for every in-flight epoch, printing "drain_bg_flush: error waiting for flush: {}" for each
// error met; returns at once when no worker runs (clearing the in-flight flags).
void drain_bg_flush(EngineRuntime& runtime);

// Close and compaction: freezes the active memtable, hands every waiting epoch over and waits until none
// is in flight. The last installed segment, or none; the stored failure as error.
Result<std::optional<SegmentInfo>> flush_all_and_wait(EngineRuntime& runtime,
                                                      const std::shared_ptr<const EngineExtensions>& extensions);

// The Flush request, on the coordinator thread without the runtime mutex: freezes the active memtable (when
// it holds records), hands over every waiting epoch and waits until the newest epoch that existed when it
// was called is installed; returns its segment, or none when there was nothing to flush. DatabaseClosed
// when the engine closes meanwhile.
Result<std::optional<SegmentInfo>> request_flush_and_wait(DatabaseEngine& engine,
                                                          const std::shared_ptr<const EngineExtensions>& extensions);

// Loads the sidecars of every current declaration into a new segment's caches.
void warm_segment_sidecar_caches(const EngineRuntime& runtime, const EngineExtensions& extensions,
                                 const SegmentReader& segment);

// Removes, in place and in order, every entry whose id is in `ids`.
void retain_segments_not_in(std::vector<SegmentInfo>& segments, const std::set<std::uint64_t>& ids);

}  // namespace velvaroot
