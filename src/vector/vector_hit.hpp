// The hit every vector search returns, and the one order in which every list of hits is given.
//
// Hit order: score descending, scores compared by the IEEE 754 total order of 32-bit floats (so a positive
// NaN ranks above +infinity, +0 above -0, and a negative NaN last), then node id ascending for scores with
// the same bit pattern.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace velvaroot {

struct VectorHit {
  std::uint64_t node_id = 0;
  float score = 0.0f;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// The total-order key of a 32-bit float: the bit pattern as a signed integer with the low 31 bits of every
// negative pattern inverted, so that integer comparison is the IEEE 754 total order.
constexpr std::int32_t float_total_order_key(float value) noexcept {
  const std::int32_t bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? (bits ^ 0x7FFFFFFF) : bits;
}

// True when `a` comes before `b` in the hit order.
constexpr bool vector_hit_before(const VectorHit& a, const VectorHit& b) noexcept {
  const std::int32_t ka = float_total_order_key(a.score);
  const std::int32_t kb = float_total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node_id < b.node_id;
}

// Sorts in the hit order (insertion sort for short lists, a general sort otherwise; both give this order).
void sort_vector_hits(std::span<VectorHit> hits) noexcept;

}  // namespace velvaroot
