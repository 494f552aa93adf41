// The `Tombstones` component: the node and edge ids deleted while the flushed memtable was active, so that
// a segment hides older versions of them in older segments. Byte table in tombstone_component.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "common/engine_error.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

inline constexpr std::uint64_t kTombstonesHeaderBytes = 8;
inline constexpr std::uint64_t kTombstoneEntryBytes = 25;

enum class TombstoneKind : std::uint8_t { Node = 0, Edge = 1 };

// One deletion as the writer receives it (from the memtable's deletion entries).
struct TombstoneEntry {
  std::uint64_t id = 0;
  std::int64_t deleted_at = 0;  // ms since the Unix epoch
  std::uint64_t seq = 0;        // engine sequence of the delete
  friend bool operator==(const TombstoneEntry&, const TombstoneEntry&) = default;
};

// One stored entry. `kind` is the raw byte: readers skip kinds other than Node and Edge.
struct TombstoneRecord {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::int64_t deleted_at = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const TombstoneRecord&, const TombstoneRecord&) = default;
};

// Sorts both lists by id (ascending, unsigned) in place and writes the payload: all node entries, then all
// edge entries. An id repeated within one list is refused ("duplicate {node|edge} tombstone for id {}",
// InvalidOperation) rather than stored twice. A compaction passes two empty lists (count 0).
Status write_tombstones_payload(std::span<TombstoneEntry> node_deletions, std::span<TombstoneEntry> edge_deletions,
                                PayloadSink& sink);

// The entry count, 0 for a payload shorter than 8 bytes (no tombstones). The count is read from the file:
// walk entries with tombstone_entry_at, which fails at the first entry that is not there, and never size
// anything by the count.
inline std::uint64_t tombstones_entry_count(PayloadBytes payload) {
  return payload.size() < kTombstonesHeaderBytes ? 0 : load_le<std::uint64_t>(payload.data());
}

// Entry i; CorruptRecord "tombstone entry {i} at offset {8 + 25i} exceeds file length {length}" when the
// entry does not lie wholly inside the payload.
Result<TombstoneRecord> tombstone_entry_at(PayloadBytes payload, std::uint64_t i);

}  // namespace velvaroot
