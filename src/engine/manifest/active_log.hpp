// Whether a manifest needs the file of its active log generation.
#pragma once

#include "engine/manifest/manifest.hpp"

namespace velvaroot {

// Whether the manifest needs the file of its active log generation, so that a missing, empty or short file
// is damage (commits lost) rather than a log that was never written. Every log is created, its header
// synced, before a manifest names it: a freeze creates the next log before the manifest that names it, and
// a new database creates log 0 before its first manifest, which then counts log 0 as allocated
// (next_wal_generation_id 1). Every later manifest write carries that raised counter. So a manifest with
// next_wal_generation_id above its active generation, with an active generation above 0, or with a frozen
// epoch (a freeze happened) was written after its active log existed.
//
// The one exception is the first manifest of a database created by an older release, which named log 0
// (next_wal_generation_id 0) before creating it: a crash between the two leaves no log, or one short of its
// header, and no commit was ever acknowledged. That manifest needs its log only when its own figures show
// commits that no segment holds: a sequence, node or edge counter that moved while no segment is listed.
inline bool active_log_required(const ManifestState& manifest) {
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    if (epoch.state == FlushEpochState::FrozenPendingFlush) return true;
  }
  if (manifest.active_wal_generation_id > 0) return true;
  if (manifest.next_wal_generation_id > manifest.active_wal_generation_id) return true;
  return manifest.segments.empty() &&
         (manifest.next_engine_seq > 0 || manifest.next_node_id > 1 || manifest.next_edge_id > 1);
}

}  // namespace velvaroot
