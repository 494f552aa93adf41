// Single-property secondary index sidecars: the equality and range payloads, their writers, and the checks
// and searches every reader applies to them.
//
// Both payloads follow the component identity header of their file; offsets count from the first payload
// byte, integers are little-endian.
//
// Equality payload (NodePropertyEqualityIndex, EdgePropertyEqualityIndex):
//   offset        width  meaning
//   0             8      group count n
//   8 + 20i       8      value hash of group i (strictly ascending)
//   16 + 20i      8      payload offset of group i's first id
//   24 + 20i      4      id count of group i
//   8 + 20n       8·k    the ids, group after group, each group strictly ascending
// As written, group 0's ids start right after the table and each group's right after the previous one's;
// readers also accept gaps and trailing bytes, and groups of zero ids (which a compaction may keep).
//
// Range payload (NodePropertyRangeIndex, EdgePropertyRangeIndex):
//   offset        width  meaning
//   0             8      entry count n
//   8 + 32i       24     NumericRangeSortKey of entry i's value
//   32 + 32i      8      record id of entry i
// exactly 8 + 32n bytes, entries strictly ascending by (key bytes, id).
//
// A group's id count is 32 bits wide: a writer refuses a group of more than 4,294,967,295 ids instead of
// storing a truncated count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/numeric_range_key.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_lookups.hpp"
#include "memtable/memtable_versions.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

class ComponentFileWriter;

inline constexpr std::uint64_t kEqualitySidecarEntryBytes = 20;
inline constexpr std::uint64_t kRangeSidecarEntryBytes = 32;
inline constexpr std::uint64_t kEqualityGroupMaxIds = 0xffffffffull;

// value hash -> ascending record ids. The ordered map gives the table its order.
using EqualityGroups = std::map<std::uint64_t, std::vector<std::uint64_t>>;

// Receives payload bytes in order (a component file writer, or a buffer in tests).
using SidecarPayloadSink = FunctionRef<Status(std::span<const std::uint8_t>)>;

// The 32-bit id count of a group; SerializationError
// "secondary equality sidecar group for value hash {} holds {} ids, more than {}" for a larger group.
// `max_ids` exists for tests, which cannot build a group of four billion ids.
Result<std::uint32_t> equality_group_id_count(std::uint64_t value_hash, std::uint64_t id_count,
                                              std::uint64_t max_ids = kEqualityGroupMaxIds);

// Writes the equality payload: the count, the group table with running offsets, then the ids. Every group's
// size is checked before the first byte is written, so an oversized group leaves the sink untouched. Ids
// must already be strictly ascending within each group.
Status write_equality_sidecar_payload(const EqualityGroups& groups, SidecarPayloadSink sink,
                                      std::uint64_t max_group_ids = kEqualityGroupMaxIds);
Status write_equality_sidecar_payload(const EqualityGroups& groups, ComponentFileWriter& writer);
// Writes the range payload from entries already sorted and without repeats.
Status write_range_sidecar_payload(std::span<const RangeEntryKey> entries, SidecarPayloadSink sink);
Status write_range_sidecar_payload(std::span<const RangeEntryKey> entries, ComponentFileWriter& writer);

// The key whose bytes these are; the bytes must have passed NumericRangeSortKey::decode.
NumericRangeSortKey range_key_from_checked_bytes(std::span<const std::uint8_t, 24> bytes) noexcept;

// ---- Checks (pure; every failure is CorruptRecord) -------------------------------------------------------

// "secondary range sidecar missing header", "secondary range sidecar index overflow",
// "secondary range sidecar length {} does not match expected fixed-width length {}". Returns the count.
Result<std::uint64_t> legacy_range_sidecar_header(PayloadBytes payload);
// The 24 key bytes at `offset`, bounds-checked and checked to be a canonical key.
Result<std::span<const std::uint8_t, 24>> range_sidecar_key_slice(PayloadBytes payload, std::uint64_t offset);
// Header plus every entry, canonical keys and strict order included
// ("secondary range sidecar entries are not strictly increasing at entry {}").
Status legacy_range_sidecar_entries(PayloadBytes payload);

struct EqualitySidecarHeader {
  std::uint64_t group_count = 0;
  std::uint64_t table_end = 0;  // 8 + 20·n
};
// "secondary equality sidecar missing header", "secondary equality sidecar index overflow",
// "secondary equality sidecar index length {} exceeds file length {}".
Result<EqualitySidecarHeader> legacy_equality_sidecar_header(PayloadBytes payload);

struct EqualityGroupRange {
  std::uint64_t start = 0;  // payload offset of the first id
  std::uint32_t count = 0;
};
// The id range of the group whose entry starts at `entry_offset`, which must lie between `table_end` and
// the payload's end: "secondary equality sidecar group end overflow",
// "secondary equality sidecar group range [{}, {}) exceeds file length {}".
Result<EqualityGroupRange> legacy_equality_sidecar_group_range(PayloadBytes payload, std::uint64_t table_end,
                                                               std::uint64_t entry_offset);
// Header plus every group: hashes strictly ascending, groups not overlapping, ids strictly ascending.
Status legacy_equality_sidecar_groups(PayloadBytes payload);

// Binary search of the group table for `value_hash`; none when no group has it.
Result<std::optional<EqualityGroupRange>> equality_sidecar_find(PayloadBytes payload, std::uint64_t value_hash);

// ---- Range reads (pure) ---------------------------------------------------------------------------------

// Index of the first entry at or after (`strictly_after` false) or strictly after (true) `position`.
Result<std::uint64_t> range_sidecar_lower_bound(PayloadBytes payload, const RangeEntryKey& position,
                                                bool strictly_after);

// The entries within the bounds (absent = unbounded), strictly after `resume` when given (a resume position
// below the lower bound is ignored), skipping ids in `tombstones`. Appends to `out` until it holds `limit`
// hits; the test follows the append, so a limit of 0 still yields one hit. `out` grows entry by entry.
Status range_sidecar_postings(PayloadBytes payload, const IdSet& tombstones, const std::optional<RangeKeyBound>& lower,
                              const std::optional<RangeKeyBound>& upper, const std::optional<RangeEntryKey>& resume,
                              std::uint64_t limit, std::vector<RangeEntryKey>& out);
// The ids of the entries within the bounds, in key order, skipping ids in `tombstones`, appended to `out`
// until it holds more than `stop` ids. One search finds the start; the keys after it are compared as bytes
// and not decoded again, so the payload must have passed legacy_range_sidecar_entries.
Status range_sidecar_checked_ids(PayloadBytes payload, const IdSet& tombstones,
                                 const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
                                 std::uint64_t stop, std::vector<std::uint64_t>& out);

}  // namespace velvaroot
