/*
 * Writes and reads the byte layouts of the two secondary-index sidecar payloads. An equality
 * payload is an 8-byte group count, a table of 20-byte entries (value hash, byte offset of the
 * group's ids, 32-bit id count), then every group's 8-byte ids in table order. A range payload is
 * an 8-byte count followed by 32-byte entries of a 24-byte sort key and an 8-byte id, ordered by
 * (key bytes, id). The legacy_* functions check a whole payload's lengths and ordering, while the
 * find, lower-bound and posting readers binary-search and scan it and bounds-check only the bytes
 * they read. Writers stream through StagedSink, a 4096-byte staging buffer.
 */
#include "index/property_sidecar_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/numeric_range_key.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// Collects small pieces and hands them to the sink in chunks, so a large table costs few sink calls and no
// allocation of its own.
class StagedSink {
 public:
  explicit StagedSink(SidecarPayloadSink sink) noexcept : sink_(sink) {}
  // When a piece does not fit, the staged bytes are flushed first so that output order is kept. A
  // piece larger than the whole buffer then goes straight to the sink. Example: with used_ = 4090
  // and len = 20, 4090 bytes are flushed and the 20 are staged.
  Status put(const std::uint8_t* bytes, std::size_t len) {
    if (used_ + len > buffer_.size()) {
      if (auto ok = flush(); !ok) return ok;
      if (len > buffer_.size()) return sink_(std::span(bytes, len));
    }
    std::memcpy(buffer_.data() + used_, bytes, len);
    used_ += len;
    return {};
  }
  // used_ is cleared before the sink call, so staged bytes are dropped whether the sink succeeds
  // or fails; writers must end with flush or the tail is lost.
  Status flush() {
    if (used_ == 0) return {};
    const std::size_t n = used_;
    used_ = 0;
    return sink_(std::span<const std::uint8_t>(buffer_.data(), n));
  }

 private:
  SidecarPayloadSink sink_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t used_ = 0;
};

// (key bytes, id) order of two positions.
int compare_position(std::span<const std::uint8_t, 24> key, std::uint64_t id, const RangeEntryKey& pos) noexcept {
  // Keys compare bytewise over all 24 bytes and ties fall to the id, the (key, id) order that
  // legacy_range_sidecar_entries demands of a stored payload.
  const int c = std::memcmp(key.data(), pos.key.bytes().data(), 24);
  if (c != 0) return c < 0 ? -1 : 1;
  if (id != pos.id) return id < pos.id ? -1 : 1;
  return 0;
}

int compare_keys(std::span<const std::uint8_t, 24> a, const NumericRangeSortKey& b) noexcept {
  const int c = std::memcmp(a.data(), b.bytes().data(), 24);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// The static_assert pins the layout bit_cast relies on: the key type is exactly kSize bytes and
// trivially copyable. In this file it is called only on slices that NumericRangeSortKey::decode
// has accepted.
NumericRangeSortKey range_key_from_checked_bytes(std::span<const std::uint8_t, 24> bytes) noexcept {
  static_assert(sizeof(NumericRangeSortKey) == NumericRangeSortKey::kSize &&
                std::is_trivially_copyable_v<NumericRangeSortKey>);
  NumericRangeSortKey::Bytes raw;
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return std::bit_cast<NumericRangeSortKey>(raw);
}

// ---- Writers -----------------------------------------------------------------------------------------

Result<std::uint32_t> equality_group_id_count(std::uint64_t value_hash, std::uint64_t id_count, std::uint64_t max_ids) {
  // The limit is the smaller of the caller's maximum and kEqualityGroupMaxIds; with max_ids 1000,
  // a group of 1001 ids fails.
  if (id_count > std::min(max_ids, kEqualityGroupMaxIds)) {
    return fail(EngineError::serialization(
        fmt::format("secondary equality sidecar group for value hash {} holds {} ids, more than {}", value_hash,
                    id_count, std::min(max_ids, kEqualityGroupMaxIds))));
  }
  return static_cast<std::uint32_t>(id_count);
}

Status write_equality_sidecar_payload(const EqualityGroups& groups, SidecarPayloadSink sink,
                                      std::uint64_t max_group_ids) {
  // Counts are checked before anything is written: a group the 32-bit count cannot express fails the
  // sidecar as a whole instead of being stored with a wrapped count.
  for (const auto& [hash, ids] : groups) {
    if (auto count = equality_group_id_count(hash, ids.size(), max_group_ids); !count) {
      return fail(std::move(count.error()));
    }
  }
  StagedSink out(sink);
  const std::uint64_t n = groups.size();
  // One 20-byte scratch array serves the header, the table entries and the ids; only its first 8
  // bytes are sent for the header and for each id.
  std::array<std::uint8_t, 20> entry{};
  put_u64(entry.data(), n);
  if (auto ok = out.put(entry.data(), 8); !ok) return ok;
  // The first group's ids begin right after the header and the table. With two groups that is 8 +
  // 20·2 = 48, and a first group of 3 ids puts the second at 72.
  std::uint64_t offset = 8 + kEqualitySidecarEntryBytes * n;
  for (const auto& [hash, ids] : groups) {
    put_u64(entry.data(), hash);
    put_u64(entry.data() + 8, offset);
    put_u32(entry.data() + 16, static_cast<std::uint32_t>(ids.size()));
    if (auto ok = out.put(entry.data(), 20); !ok) return ok;
    // Offsets grow by 8 per id in the same group order the second loop writes ids, so every table
    // offset points at its own group. Hashes and ids are written as given; the checks below
    // require both to be strictly increasing.
    offset += 8 * static_cast<std::uint64_t>(ids.size());
  }
  for (const auto& [hash, ids] : groups) {
    for (const std::uint64_t id : ids) {
      put_u64(entry.data(), id);
      if (auto ok = out.put(entry.data(), 8); !ok) return ok;
    }
  }
  return out.flush();
}

// Entries are written in the order given, while the reads below binary-search on the assumption
// that (key, id) strictly increases.
Status write_range_sidecar_payload(std::span<const RangeEntryKey> entries, SidecarPayloadSink sink) {
  StagedSink out(sink);
  std::array<std::uint8_t, 32> entry{};
  put_u64(entry.data(), entries.size());
  if (auto ok = out.put(entry.data(), 8); !ok) return ok;
  for (const RangeEntryKey& e : entries) {
    std::memcpy(entry.data(), e.key.bytes().data(), 24);
    put_u64(entry.data() + 24, e.id);
    if (auto ok = out.put(entry.data(), 32); !ok) return ok;
  }
  return out.flush();
}

Status write_equality_sidecar_payload(const EqualityGroups& groups, ComponentFileWriter& writer) {
  return write_equality_sidecar_payload(groups, [&writer](std::span<const std::uint8_t> b) { return writer.write(b); });
}

Status write_range_sidecar_payload(std::span<const RangeEntryKey> entries, ComponentFileWriter& writer) {
  return write_range_sidecar_payload(entries, [&writer](std::span<const std::uint8_t> b) { return writer.write(b); });
}

// ---- Range checks ------------------------------------------------------------------------------------

Result<std::uint64_t> legacy_range_sidecar_header(PayloadBytes payload) {
  const std::uint64_t len = payload.size();
  if (len < 8) return fail(EngineError::corrupt_record("secondary range sidecar missing header"));
  const std::uint64_t n = load_le<std::uint64_t>(payload.data());
  // Keeping n below 2^59 means 8 + 32·n cannot pass 2^64 (at most 2^64 − 24), so the expected
  // length below cannot wrap.
  if (n >= (std::uint64_t{1} << 59)) return fail(EngineError::corrupt_record("secondary range sidecar index overflow"));
  const std::uint64_t expected = 8 + kRangeSidecarEntryBytes * n;
  // An exact match also rejects trailing bytes. Example: n = 3 requires exactly 8 + 96 = 104
  // bytes.
  if (len != expected) {
    return fail(EngineError::corrupt_record(
        fmt::format("secondary range sidecar length {} does not match expected fixed-width length {}", len, expected)));
  }
  return n;
}

// The returned span views the payload and is not a copy; it is valid only while the payload is.
Result<std::span<const std::uint8_t, 24>> range_sidecar_key_slice(PayloadBytes payload, std::uint64_t offset) {
  auto slice = read_byte_slice_at(payload, offset, NumericRangeSortKey::kSize);
  if (!slice) return fail(std::move(slice.error()));
  const auto key = slice->first<NumericRangeSortKey::kSize>();
  if (auto ok = NumericRangeSortKey::decode(key); !ok) return fail(std::move(ok.error()));
  return key;
}

// Walks every entry: each key must decode and (key, id) must strictly increase, so a repeated key
// with an equal or smaller id also fails. prev_key points into the payload, so it stays valid
// across iterations.
Status legacy_range_sidecar_entries(PayloadBytes payload) {
  auto n = legacy_range_sidecar_header(payload);
  if (!n) return fail(std::move(n.error()));
  const std::uint8_t* prev_key = nullptr;
  std::uint64_t prev_id = 0;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = range_sidecar_key_slice(payload, 8 + kRangeSidecarEntryBytes * i);
    if (!key) return fail(std::move(key.error()));
    // The id sits 24 bytes into its entry: 8 + 32·i + 24 = 32 + 32·i.
    auto id = read_u64_at(payload, 32 + kRangeSidecarEntryBytes * i);
    if (!id) return fail(std::move(id.error()));
    if (i > 0) {
      const int c = std::memcmp(key->data(), prev_key, 24);
      if (c < 0 || (c == 0 && *id <= prev_id)) {
        return fail(EngineError::corrupt_record(
            fmt::format("secondary range sidecar entries are not strictly increasing at entry {}", i)));
      }
    }
    prev_key = key->data();
    prev_id = *id;
  }
  return {};
}

// ---- Equality checks ---------------------------------------------------------------------------------

Result<EqualitySidecarHeader> legacy_equality_sidecar_header(PayloadBytes payload) {
  const std::uint64_t len = payload.size();
  if (len < 8) return fail(EngineError::corrupt_record("secondary equality sidecar missing header"));
  const std::uint64_t n = load_le<std::uint64_t>(payload.data());
  std::uint64_t table = 0;
  // Overflow-checked arithmetic stands in for a count bound. The table only has to fit inside the
  // payload, since the id area follows it.
  if (__builtin_mul_overflow(n, kEqualitySidecarEntryBytes, &table)) {
    return fail(EngineError::corrupt_record("secondary equality sidecar index overflow"));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(table, std::uint64_t{8}, &end)) {
    return fail(EngineError::corrupt_record("secondary equality sidecar index overflow"));
  }
  if (end > len) {
    return fail(EngineError::corrupt_record(
        fmt::format("secondary equality sidecar index length {} exceeds file length {}", end, len)));
  }
  // table_end marks where the id area begins; group ranges are checked against it.
  return EqualitySidecarHeader{n, end};
}

Result<EqualityGroupRange> legacy_equality_sidecar_group_range(PayloadBytes payload, std::uint64_t table_end,
                                                               std::uint64_t entry_offset) {
  // A table entry holds the hash at +0, the id start at +8 and the count at +16.
  auto start = read_u64_at(payload, offset_add(entry_offset, 8));
  if (!start) return fail(std::move(start.error()));
  auto count = read_u32_at(payload, offset_add(entry_offset, 16));
  if (!count) return fail(std::move(count.error()));
  std::uint64_t end = 0;
  // 8·count cannot overflow because count is 32-bit; only adding it to start can.
  if (__builtin_add_overflow(*start, std::uint64_t{8} * *count, &end)) {
    return fail(EngineError::corrupt_record("secondary equality sidecar group end overflow"));
  }
  // A group must lie wholly in the id area. With table_end 48, a start of 40 is rejected even when
  // it lies inside the payload.
  if (*start < table_end || end > payload.size()) {
    return fail(EngineError::corrupt_record(fmt::format(
        "secondary equality sidecar group range [{}, {}) exceeds file length {}", *start, end, payload.size())));
  }
  return EqualityGroupRange{*start, *count};
}

// Checks the whole payload: strictly increasing hashes, group ranges that do not overlap and
// follow table order, and strictly increasing ids within each group. Gaps between groups pass,
// because only start < previous_end is refused.
Status legacy_equality_sidecar_groups(PayloadBytes payload) {
  auto header = legacy_equality_sidecar_header(payload);
  if (!header) return fail(std::move(header.error()));
  std::uint64_t previous_end = header->table_end;
  std::uint64_t previous_hash = 0;
  for (std::uint64_t i = 0; i < header->group_count; ++i) {
    // The header has already shown that the table fits in the payload, so this offset cannot wrap.
    const std::uint64_t e = 8 + kEqualitySidecarEntryBytes * i;
    auto hash = read_u64_at(payload, e);
    if (!hash) return fail(std::move(hash.error()));
    auto range = legacy_equality_sidecar_group_range(payload, header->table_end, e);
    if (!range) return fail(std::move(range.error()));
    if (i > 0 && *hash <= previous_hash) {
      return fail(EngineError::corrupt_record(
          fmt::format("secondary equality sidecar value hashes are not strictly increasing at group {}", i)));
    }
    // The group range check has already shown that this sum does not overflow.
    const std::uint64_t end = range->start + 8 * static_cast<std::uint64_t>(range->count);
    if (range->start < previous_end) {
      return fail(EngineError::corrupt_record(fmt::format(
          "secondary equality sidecar group {} range [{}, {}) overlaps a previous group", i, range->start, end)));
    }
    std::uint64_t previous_id = 0;
    for (std::uint32_t k = 0; k < range->count; ++k) {
      auto id = read_u64_at(payload, range->start + 8 * static_cast<std::uint64_t>(k));
      if (!id) return fail(std::move(id.error()));
      if (k > 0 && *id <= previous_id) {
        return fail(EngineError::corrupt_record(
            fmt::format("secondary equality sidecar group {} node IDs are not strictly increasing", i)));
      }
      previous_id = *id;
    }
    previous_hash = *hash;
    previous_end = end;
  }
  return {};
}

// Binary search over the table's hashes, which relies on the ordering that
// legacy_equality_sidecar_groups checks. Only the matching entry's group range is validated. An
// absent hash gives an empty optional, and a failed read gives an error.
Result<std::optional<EqualityGroupRange>> equality_sidecar_find(PayloadBytes payload, std::uint64_t value_hash) {
  auto header = legacy_equality_sidecar_header(payload);
  if (!header) return fail(std::move(header.error()));
  std::uint64_t lo = 0;
  std::uint64_t hi = header->group_count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint64_t e = 8 + kEqualitySidecarEntryBytes * mid;
    auto hash = read_u64_at(payload, e);
    if (!hash) return fail(std::move(hash.error()));
    if (value_hash < *hash) {
      hi = mid;
    } else if (value_hash > *hash) {
      lo = mid + 1;
    } else {
      auto range = legacy_equality_sidecar_group_range(payload, header->table_end, e);
      if (!range) return fail(std::move(range.error()));
      return std::optional<EqualityGroupRange>(*range);
    }
  }
  return std::optional<EqualityGroupRange>();
}

// ---- Range reads -------------------------------------------------------------------------------------

Result<std::uint64_t> range_sidecar_lower_bound(PayloadBytes payload, const RangeEntryKey& position,
                                                bool strictly_after) {
  // Returns the first index whose (key, id) is at or above position, or strictly above it when
  // strictly_after is set. Example: for entries (k1,5), (k1,9), (k2,1) and position (k1,9), the
  // result is 1, or 2 with strictly_after.
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  std::uint64_t lo = 0;
  std::uint64_t hi = *count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    // The search only orders bytes; every key a read hands out is checked by range_sidecar_postings.
    auto slice = read_byte_slice_at(payload, offset_at(8, mid, kRangeSidecarEntryBytes), NumericRangeSortKey::kSize);
    if (!slice) return fail(std::move(slice.error()));
    const auto key = slice->first<NumericRangeSortKey::kSize>();
    auto id = read_u64_at(payload, offset_at(32, mid, kRangeSidecarEntryBytes));
    if (!id) return fail(std::move(id.error()));
    const int c = compare_position(key, *id, position);
    if (c < 0 || (c == 0 && strictly_after)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Status range_sidecar_postings(PayloadBytes payload, const IdSet& tombstones, const std::optional<RangeKeyBound>& lower,
                              const std::optional<RangeKeyBound>& upper, const std::optional<RangeEntryKey>& resume,
                              std::uint64_t limit, std::vector<RangeEntryKey>& out) {
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  const std::uint64_t n = *count;
  if (n == 0) return {};

  // The start: the lower bound's position, or strictly after the resume hit when that lies at or beyond it.
  std::optional<RangeEntryKey> start;
  bool strictly_after = false;
  if (lower) {
    // Turns the lower bound into an entry position. Inclusive uses id 0, so the scan starts at the
    // key's first entry. Exclusive uses the maximum id searched strictly after, which skips every
    // entry carrying that key.
    start = RangeEntryKey{lower->key, lower->inclusive ? 0 : std::numeric_limits<std::uint64_t>::max()};
    strictly_after = !lower->inclusive;
  }
  // A resume point at or past the lower start replaces it, so a paged read continues just after
  // its last hit; a resume point before the lower bound is ignored.
  if (resume && (!start || !(*resume < *start))) {
    start = *resume;
    strictly_after = true;
  }
  std::uint64_t i = 0;
  if (start) {
    auto found = range_sidecar_lower_bound(payload, *start, strictly_after);
    if (!found) return fail(std::move(found.error()));
    i = *found;
  }
  std::uint64_t hits = 0;
  for (; i < n; ++i) {
    auto key = range_sidecar_key_slice(payload, offset_at(8, i, kRangeSidecarEntryBytes));
    if (!key) return fail(std::move(key.error()));
    auto id = read_u64_at(payload, offset_at(32, i, kRangeSidecarEntryBytes));
    if (!id) return fail(std::move(id.error()));
    if (upper) {
      const int c = compare_keys(*key, upper->key);
      // The upper bound looks at keys only: the scan ends at the first key above it, or at an
      // equal key when the bound is exclusive.
      if (c > 0 || (c == 0 && !upper->inclusive)) break;
    }
    // Tombstoned ids are skipped and do not count toward limit.
    if (!tombstones.empty() && tombstones.contains(*id)) continue;
    out.push_back(RangeEntryKey{range_key_from_checked_bytes(*key), *id});
    // hits counts only this call's additions; out is appended to and never cleared.
    if (++hits >= limit) break;
  }
  return {};
}

// Works like range_sidecar_postings but yields only ids, takes no resume point, and orders key
// bytes without decoding them. The loop runs while out.size() ≤ stop, counting ids out already
// held, so with stop 10 and an empty out it gathers at most 11 ids.
Status range_sidecar_checked_ids(PayloadBytes payload, const IdSet& tombstones,
                                 const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
                                 std::uint64_t stop, std::vector<std::uint64_t>& out) {
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  const std::uint64_t n = *count;
  std::uint64_t i = 0;
  // An empty payload skips the search, and the scan loop then does nothing.
  if (lower && n != 0) {
    const RangeEntryKey start{lower->key, lower->inclusive ? 0 : std::numeric_limits<std::uint64_t>::max()};
    auto found = range_sidecar_lower_bound(payload, start, !lower->inclusive);
    if (!found) return fail(std::move(found.error()));
    i = *found;
  }
  for (; i < n && out.size() <= stop; ++i) {
    auto slice = read_byte_slice_at(payload, offset_at(8, i, kRangeSidecarEntryBytes), NumericRangeSortKey::kSize);
    if (!slice) return fail(std::move(slice.error()));
    auto id = read_u64_at(payload, offset_at(32, i, kRangeSidecarEntryBytes));
    if (!id) return fail(std::move(id.error()));
    if (upper) {
      const int c = compare_keys(slice->first<NumericRangeSortKey::kSize>(), upper->key);
      if (c > 0 || (c == 0 && !upper->inclusive)) break;
    }
    if (!tombstones.empty() && tombstones.contains(*id)) continue;
    out.push_back(*id);
  }
  return {};
}

}  // namespace velvaroot
