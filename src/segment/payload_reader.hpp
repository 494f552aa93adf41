// Bounds-checked reads of segment component payloads.
//
// Components are read in place from read-only memory maps. Every decoder of segment bytes reads fixed-width
// values, byte ranges and varints through the functions below, which check the offset against the payload
// length first, so a truncated or damaged file becomes a CorruptRecord value naming the offset of the
// attempted read, never a read past the end. Offsets and lengths are unsigned 64-bit byte counts from the
// first byte of the payload; multi-byte values are little-endian and may sit at any alignment.
//
// The fast paths are inline and copy nothing; only the failure paths (out of line) allocate, to build the
// message.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "common/byte_coding.hpp"
#include "common/engine_error.hpp"

namespace velvaroot {

// A component payload: a read-only view into a mapped file (or any byte buffer).
using PayloadBytes = std::span<const std::uint8_t>;

namespace payload_detail {

// "{width} offset overflow".
[[gnu::cold]] EngineError offset_overflow(const char* width);
// "{width} read at offset {} exceeds data length {}".
[[gnu::cold]] EngineError read_past_end(const char* width, std::uint64_t offset, std::uint64_t length);
[[gnu::cold]] EngineError varint_past_end(std::uint64_t offset, std::uint64_t length);
[[gnu::cold]] EngineError varint_too_long();

// The unchecked load, for decoders that checked a whole row's bounds once.
using velvaroot::load_le;

template <class T>
inline Result<T> read_fixed(PayloadBytes data, std::uint64_t offset, const char* width) {
  constexpr std::uint64_t kWidth = sizeof(T);
  if (offset > std::numeric_limits<std::uint64_t>::max() - kWidth) return fail(offset_overflow(width));
  if (offset + kWidth > data.size()) return fail(read_past_end(width, offset, data.size()));
  return load_le<T>(data.data() + offset);
}

}  // namespace payload_detail

// ---- Fixed-width readers ---------------------------------------------------------------------------
// Each fails with "{w} offset overflow" when offset + width does not fit in 64 bits, else with
// "{w} read at offset {offset} exceeds data length {length}" when the value does not lie wholly inside.

inline Result<std::uint8_t> read_u8_at(PayloadBytes data, std::uint64_t offset) {
  if (offset >= data.size()) return fail(payload_detail::read_past_end("u8", offset, data.size()));
  return data[offset];
}
inline Result<std::uint16_t> read_u16_at(PayloadBytes data, std::uint64_t offset) {
  return payload_detail::read_fixed<std::uint16_t>(data, offset, "u16");
}
inline Result<std::uint32_t> read_u32_at(PayloadBytes data, std::uint64_t offset) {
  return payload_detail::read_fixed<std::uint32_t>(data, offset, "u32");
}
inline Result<std::uint64_t> read_u64_at(PayloadBytes data, std::uint64_t offset) {
  return payload_detail::read_fixed<std::uint64_t>(data, offset, "u64");
}
inline Result<std::int64_t> read_i64_at(PayloadBytes data, std::uint64_t offset) {
  auto raw = payload_detail::read_fixed<std::uint64_t>(data, offset, "i64");
  if (!raw) return fail(std::move(raw.error()));
  return static_cast<std::int64_t>(*raw);
}
inline Result<float> read_f32_at(PayloadBytes data, std::uint64_t offset) {
  auto raw = payload_detail::read_fixed<std::uint32_t>(data, offset, "f32");
  if (!raw) return fail(std::move(raw.error()));
  return std::bit_cast<float>(*raw);
}

// The sub-slice [offset, offset + length). Fails with "byte slice offset overflow" when the end does not fit
// in 64 bits, and with "byte slice [{offset}, {end}) exceeds data length {length}" when it lies past the
// payload. A zero-length slice at the very end is valid and empty.
Result<PayloadBytes> read_byte_slice_at(PayloadBytes data, std::uint64_t offset, std::uint64_t length);

// ---- Offset arithmetic -----------------------------------------------------------------------------
// Decoders compute field offsets from values read out of the file. These helpers saturate at the largest
// u64 instead of wrapping, so an absurd offset reaches the reader as an offset overflow, never as a wrapped
// offset that happens to lie inside the payload.

inline std::uint64_t offset_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}
// base + index * stride, saturating.
inline std::uint64_t offset_at(std::uint64_t base, std::uint64_t index, std::uint64_t stride) noexcept {
  std::uint64_t product;
  if (__builtin_mul_overflow(index, stride, &product)) return std::numeric_limits<std::uint64_t>::max();
  return offset_add(base, product);
}

// ---- Varints (unsigned LEB128) ---------------------------------------------------------------------

inline constexpr std::size_t kMaxVarintBytes = 10;

struct VarintRead {
  std::uint64_t value = 0;
  std::uint32_t length = 0;  // 1 to 10 bytes
};

// Decodes the varint starting at `offset`. The tenth byte contributes only its lowest bit (as bit 63);
// a tenth byte with its high bit set fails with "varint too long". A value that starts at or runs past
// the end fails with "varint read at offset {start} exceeds data length {length}", naming where the value
// started.
inline Result<VarintRead> adjacency_read_varint(PayloadBytes data, std::uint64_t offset) {
  if (offset >= data.size()) return fail(payload_detail::varint_past_end(offset, data.size()));
  const std::uint64_t available = data.size() - offset;
  const std::uint8_t* p = data.data() + offset;
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i >= available) return fail(payload_detail::varint_past_end(offset, data.size()));
    const std::uint8_t byte = p[i];
    if (i == kMaxVarintBytes - 1) {
      if (byte & 0x80) return fail(payload_detail::varint_too_long());
      return VarintRead{value | (static_cast<std::uint64_t>(byte & 1) << 63), kMaxVarintBytes};
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return VarintRead{value, i + 1};
  }
  return VarintRead{value, kMaxVarintBytes};  // not reached: the tenth byte always returns
}

// Number of bytes the varint of `value` takes (1 to 10).
inline constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  return value < 0x80 ? 1 : (static_cast<std::size_t>(std::bit_width(value)) + 6) / 7;
}

// Writes the varint of `value` at `out` (room for kMaxVarintBytes) and returns its length.
inline std::size_t encode_varint(std::uint64_t value, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value) | 0x80;
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// The adjacency postings' `valid_to` field. Code 0 is the open end (the largest i64) and any other time t
// is t + 1 as an unsigned pattern, so the common open end costs one byte. That rule alone would give
// t = -1 the code 0 as well, and an edge that ended just before the epoch would read back as valid
// forever; -1 therefore takes 2^63, the one code that t + 1 never produces (it would need t = i64 min - 1).
inline constexpr std::uint64_t kValidToOpenCode = 0;
inline constexpr std::uint64_t kValidToMinusOneCode = std::uint64_t{1} << 63;

inline constexpr std::uint64_t adjacency_valid_to_code(std::int64_t valid_to) noexcept {
  if (valid_to == std::numeric_limits<std::int64_t>::max()) return kValidToOpenCode;
  if (valid_to == -1) return kValidToMinusOneCode;
  return static_cast<std::uint64_t>(valid_to) + 1;
}
inline constexpr std::int64_t adjacency_valid_to_from_code(std::uint64_t code) noexcept {
  if (code == kValidToOpenCode) return std::numeric_limits<std::int64_t>::max();
  if (code == kValidToMinusOneCode) return -1;
  return static_cast<std::int64_t>(code - 1);
}
// Encoded size of the field, for writers that lay postings out before writing them.
inline constexpr std::size_t adjacency_valid_to_length(std::int64_t valid_to) noexcept {
  return varint_length(adjacency_valid_to_code(valid_to));
}

// "adjacency edge id delta overflow": a decoded delta that does not fit on top of the previous edge id.
EngineError err_adjacency_edge_id_delta_overflow();

// ---- Batched lookups in sorted tables -------------------------------------------------------------

// The first of n rows at which `below(row)` (a Result<bool>: the row sorts below the sought key) turns
// false, n when it never does; `below` must hold on a prefix of the rows only. `lead_at(row)` reads a row's
// leading u64 key, ascending, and `lead` is the sought key's. The leading keys of segment tables are ids
// handed out in ascending runs, so the row is first guessed by interpolating `lead` between the first and
// the last row's, then bracketed by steps that double away from the guess and narrowed by bisection: a
// dense run of ids costs about three reads instead of log2 n scattered ones, and no table costs more than
// about 2 * log2 n reads. The first and last rows are read by every search and stay cached. Rows out of
// order (a damaged table) give some row or n, never a read outside [0, n); a row count larger than the
// table fails on the first read.
template <class LeadAt, class Below>
Result<std::uint64_t> guided_partition_point(std::uint64_t n, std::uint64_t lead, LeadAt&& lead_at, Below&& below) {
  if (n == 0) return std::uint64_t{0};
  // The last row first: a row count that overruns the payload fails here, whatever the sought key.
  auto last_below = below(n - 1);
  if (!last_below) return fail(std::move(last_below.error()));
  if (*last_below) return n;
  auto first_below = below(std::uint64_t{0});
  if (!first_below) return fail(std::move(first_below.error()));
  if (!*first_below) return std::uint64_t{0};
  // Now below(lo) and !below(hi), so the answer lies in (lo, hi].
  std::uint64_t lo = 0;
  std::uint64_t hi = n - 1;
  auto first = lead_at(std::uint64_t{0});
  if (!first) return fail(std::move(first.error()));
  auto last = lead_at(n - 1);
  if (!last) return fail(std::move(last.error()));
  std::uint64_t guess = n / 2;
  if (*last > *first) {
    const std::uint64_t offset = lead > *first ? std::min(lead, *last) - *first : 0;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(offset) * (n - 1);
    guess = static_cast<std::uint64_t>(scaled / (*last - *first));
  }
  guess = std::clamp<std::uint64_t>(guess, 1, n - 1);
  auto guess_below = below(guess);
  if (!guess_below) return fail(std::move(guess_below.error()));
  std::uint64_t step = 1;
  if (!*guess_below) {
    hi = guess;
    while (hi - lo > step) {
      auto b = below(hi - step);
      if (!b) return fail(std::move(b.error()));
      if (*b) {
        lo = hi - step;
        break;
      }
      hi -= step;
      step *= 2;
    }
  } else {
    lo = guess;
    while (hi - lo > step) {
      auto b = below(lo + step);
      if (!b) return fail(std::move(b.error()));
      if (!*b) {
        hi = lo + step;
        break;
      }
      lo += step;
      step *= 2;
    }
  }
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto b = below(mid);
    if (!b) return fail(std::move(b.error()));
    if (*b) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The first of n rows with ascending u64 keys, read by `key_at(row)` (a Result), whose key is not below
// `key`; n when none. A guided_partition_point on the key itself.
template <class KeyAt>
Result<std::uint64_t> guided_lower_bound(std::uint64_t n, std::uint64_t key, KeyAt&& key_at) {
  return guided_partition_point(n, key, key_at, [&](std::uint64_t row) -> Result<bool> {
    auto at = key_at(row);
    if (!at) return fail(std::move(at.error()));
    return *at < key;
  });
}

// Whether k sorted lookups with keys in [low, high] are cheaper as one forward walk over a table of n
// entries of `stride` bytes (each starting with a u64 key, ascending, the first at `first_entry_offset`)
// than as k binary searches. Answers no without reading when n < 2 or k <= 2. Otherwise it binary-searches
// the lower bound of `low` and the upper bound of `high`; the walk wins when their distance (at least k)
// is below 4 * k * ceil(log2 n), saturating. Key reads fail as read_u64_at does.
Result<bool> table_key_range_search(PayloadBytes data, std::uint64_t first_entry_offset, std::uint64_t n,
                                    std::uint64_t stride, std::uint64_t k, std::uint64_t low, std::uint64_t high);

}  // namespace velvaroot
