#pragma once

#include <cstdint>

#include "vector/vector_hit.hpp"

namespace velvaroot::hnsw {

// A point met while walking a graph, with its distance to the query. Graph construction and search order
// candidates alike, so that both keep the same lists for equal distances.
struct Candidate {
  std::uint64_t point = 0;
  float distance = 0.0f;
};

// Ascending distance under the IEEE 754 total order, then point index.
inline bool closer(const Candidate& a, const Candidate& b) noexcept {
  const std::int32_t ka = float_total_order_key(a.distance);
  const std::int32_t kb = float_total_order_key(b.distance);
  if (ka != kb) return ka < kb;
  return a.point < b.point;
}

// Heap comparators: the max-heap keeps the farthest on top, the min-heap the nearest.
struct FartherOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept { return closer(a, b); }
};
struct NearerOnTop {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept { return closer(b, a); }
};

}  // namespace velvaroot::hnsw
