// The foreground compactions: the compaction on request (the Compact and EndIngest requests, on the
// coordinator thread) and the compaction with progress (on the caller's thread, holding the compaction
// gate). Both flush every memtable into segments, wait for and publish a running background compaction,
// then merge all open segments into one and publish it; with fewer than two segments they merge nothing
// and answer none.
//
// While one runs, the foreground flag keeps background compactions from starting; when it ends, the flag
// is cleared and the flush count since the last compaction restarts at 0, whatever the outcome.
//
// Failures before the manifest write give the output id back and leave no output directory; the database
// is unchanged apart from the flushes. A failed manifest write leaves the new directory unlisted (open
// removes it) and the previous segments in force.
#pragma once

#include <memory>
#include <optional>

#include "common/engine_error.hpp"
#include "engine/compaction/compaction_install.hpp"
#include "engine/compaction/compaction_stats.hpp"
#include "engine/engine_extensions.hpp"

namespace velvaroot {

class DatabaseEngine;

// On the coordinator thread, without the runtime mutex (it waits for flushes). Publishes what it changes.
Result<std::optional<CompactionStats>> compact_on_request(DatabaseEngine& engine,
                                                          const std::shared_ptr<const EngineExtensions>& extensions);

// On the caller's thread. Acquires the compaction gate (DatabaseClosed when the engine is closing), so
// every request queued before runs first and none runs until it ends. `progress` is called at each
// progress point without any engine lock held, so it may read the database; a request or a close it makes
// on the same database is refused (it would wait for this gate). A false answer stops the compaction with
// CompactionCancelled and leaves the segments as they were.
Result<std::optional<CompactionStats>> compact_with_progress(DatabaseEngine& engine,
                                                             const CompactionProgressHook& progress);

}  // namespace velvaroot
