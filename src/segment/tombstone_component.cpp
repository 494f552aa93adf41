// `Tombstones` payload (build name "flush.tombstones"); N entries packed without padding:
//
//   | offset     | width | meaning                                                   |
//   |------------|-------|-----------------------------------------------------------|
//   | 0          | 8     | N: entry count (u64)                                      |
//   | 8 + 25i    | 1     | kind (u8): 0 deleted node, 1 deleted edge                 |
//   | 9 + 25i    | 8     | node or edge id (u64)                                     |
//   | 17 + 25i   | 8     | deleted_at (i64, ms since the Unix epoch)                 |
//   | 25 + 25i   | 8     | seq (u64): engine sequence number of the delete           |
//
// The payload is 8 + 25N bytes. A flush writes the node entries first, then the edge entries, each group in
// ascending id order; a compaction writes N = 0.
#include "segment/tombstone_component.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace velvaroot {

namespace {

Status write_group(std::span<TombstoneEntry> entries, TombstoneKind kind, PayloadChunkWriter& writer) {
  std::sort(entries.begin(), entries.end(),
            [](const TombstoneEntry& a, const TombstoneEntry& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TombstoneEntry& e = entries[i];
    if (i > 0 && e.id == entries[i - 1].id) {
      return fail(EngineError::invalid_operation(fmt::format(
          "duplicate {} tombstone for id {}", kind == TombstoneKind::Node ? "node" : "edge", e.id)));
    }
    std::uint8_t bytes[kTombstoneEntryBytes];
    bytes[0] = static_cast<std::uint8_t>(kind);
    store_le(bytes + 1, e.id);
    put_i64(bytes + 9, e.deleted_at);
    store_le(bytes + 17, e.seq);
    if (auto s = writer.put(bytes); !s) return s;
  }
  return {};
}

}  // namespace

Status write_tombstones_payload(std::span<TombstoneEntry> node_deletions, std::span<TombstoneEntry> edge_deletions,
                                PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(node_deletions.size() + edge_deletions.size()); !s) return s;
  if (auto s = write_group(node_deletions, TombstoneKind::Node, writer); !s) return s;
  if (auto s = write_group(edge_deletions, TombstoneKind::Edge, writer); !s) return s;
  return writer.flush();
}

Result<TombstoneRecord> tombstone_entry_at(PayloadBytes payload, std::uint64_t i) {
  const std::uint64_t start = offset_at(kTombstonesHeaderBytes, i, kTombstoneEntryBytes);
  if (start > payload.size() || payload.size() - start < kTombstoneEntryBytes) {
    return fail(EngineError::corrupt_record(
        fmt::format("tombstone entry {} at offset {} exceeds file length {}", i, start, payload.size())));
  }
  const std::uint8_t* p = payload.data() + start;
  TombstoneRecord record;
  record.kind = p[0];
  record.id = load_le<std::uint64_t>(p + 1);
  record.deleted_at = static_cast<std::int64_t>(load_le<std::uint64_t>(p + 9));
  record.seq = load_le<std::uint64_t>(p + 17);
  return record;
}

}  // namespace velvaroot
