/*
 * Builds the out-of-line CorruptRecord messages for the inline readers, checks byte slices against
 * the payload, and decides whether a batch of sorted key lookups should walk a table or
 * binary-search it. That decision binary-searches the table twice with key_bound and compares the
 * span between the results with a budget of 4 * k * ceil(log2 n) reads.
 */
#include "segment/payload_reader.hpp"

#include <fmt/core.h>

namespace velvaroot {

namespace payload_detail {

EngineError offset_overflow(const char* width) {
  return EngineError::corrupt_record(fmt::format("{} offset overflow", width));
}

EngineError read_past_end(const char* width, std::uint64_t offset, std::uint64_t length) {
  return EngineError::corrupt_record(fmt::format("{} read at offset {} exceeds data length {}", width, offset, length));
}

EngineError varint_past_end(std::uint64_t offset, std::uint64_t length) {
  return EngineError::corrupt_record(fmt::format("varint read at offset {} exceeds data length {}", offset, length));
}

EngineError varint_too_long() { return EngineError::corrupt_record("varint too long"); }

}  // namespace payload_detail

Result<PayloadBytes> read_byte_slice_at(PayloadBytes data, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end;
  // The end is summed with overflow detection first, so an offset near 2^64 cannot wrap to a small
  // end that passes the length check.
  if (__builtin_add_overflow(offset, length, &end)) {
    return fail(EngineError::corrupt_record("byte slice offset overflow"));
  }
  if (end > data.size()) {
    return fail(EngineError::corrupt_record(
        fmt::format("byte slice [{}, {}) exceeds data length {}", offset, end, data.size())));
  }
  // Both casts are in range, because end is at most data.size().
  return data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

EngineError err_adjacency_edge_id_delta_overflow() {
  return EngineError::corrupt_record("adjacency edge id delta overflow");
}

namespace {

// First entry in [0, n) whose key is not below `key` (upper = false) or is above it (upper = true).
Result<std::uint64_t> key_bound(PayloadBytes data, std::uint64_t first, std::uint64_t n, std::uint64_t stride,
                                std::uint64_t key, bool upper) {
  std::uint64_t lo = 0;
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto probe = read_u64_at(data, offset_at(first, mid, stride));
    if (!probe) return fail(std::move(probe.error()));
    // Example: with keys 1, 3, 3, 5 and key 3, the strict test stops at index 1 and the inclusive
    // one at index 3.
    const bool go_right = upper ? *probe <= key : *probe < key;
    if (go_right) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Result<bool> table_key_range_search(PayloadBytes data, std::uint64_t first_entry_offset, std::uint64_t n,
                                    std::uint64_t stride, std::uint64_t k, std::uint64_t low, std::uint64_t high) {
  if (n < 2 || k <= 2) return false;
  auto lower = key_bound(data, first_entry_offset, n, stride, low, false);
  if (!lower) return fail(std::move(lower.error()));
  auto upper = key_bound(data, first_entry_offset, n, stride, high, true);
  if (!upper) return fail(std::move(upper.error()));
  // The bounds can meet or cross when no key lies in [low, high], giving 0; the span is then
  // raised to k.
  std::uint64_t span = *upper > *lower ? *upper - *lower : 0;
  if (span < k) span = k;
  // This is ceil(log2 n) for n >= 2: n = 1000 gives n - 1 = 999, whose bit width is 10.
  const std::uint64_t log2n = 64 - static_cast<std::uint64_t>(std::countl_zero(n - 1));
  std::uint64_t budget;
  // Saturating keeps a huge k from wrapping to a small budget that would make the walk look cheap.
  if (__builtin_mul_overflow(std::uint64_t{4}, k, &budget) || __builtin_mul_overflow(budget, log2n, &budget)) {
    budget = std::numeric_limits<std::uint64_t>::max();
  }
  return span < budget;
}

}  // namespace velvaroot
