// NodeDegreeDelta: the net change of one node's edge counts and edge-weight sums within one layer (a
// commit's delta map, a memtable's degree cache, a segment's degree sidecar). Only the sum over all layers
// is a real degree; one layer may well hold negative counts.
//
// The seven fields keep one order everywhere: in memory, in the degree cache and on disk.
#pragma once

#include <cstdint>

#include "common/records.hpp"

namespace velvaroot {

struct NodeDegreeDelta {
  std::int64_t out_count = 0;
  std::int64_t in_count = 0;
  double out_weight_sum = 0.0;
  double in_weight_sum = 0.0;
  std::int64_t self_loop_count = 0;
  double self_loop_weight_sum = 0.0;
  // Edges at this node whose validity depends on time; while the total is positive the bookkeeping
  // cannot answer "now" and degree queries fall back to walking adjacency.
  std::int64_t time_bounded_count = 0;

  // Zero when every count is 0 and every sum compares equal to 0.0 (so -0.0 is zero and NaN is not).
  // A zero delta is never stored, neither in a cache nor in a sidecar.
  bool is_zero() const noexcept {
    return out_count == 0 && in_count == 0 && out_weight_sum == 0.0 && in_weight_sum == 0.0 &&
           self_loop_count == 0 && self_loop_weight_sum == 0.0 && time_bounded_count == 0;
  }

  // Field-by-field addition. Counts wrap on overflow instead of trapping: the sidecars summed here are
  // read from disk, and a damaged one must give a wrong (clamped) answer, never undefined behaviour.
  void add(const NodeDegreeDelta& d) noexcept {
    out_count = wrapping_add(out_count, d.out_count);
    in_count = wrapping_add(in_count, d.in_count);
    out_weight_sum += d.out_weight_sum;
    in_weight_sum += d.in_weight_sum;
    self_loop_count = wrapping_add(self_loop_count, d.self_loop_count);
    self_loop_weight_sum += d.self_loop_weight_sum;
    time_bounded_count = wrapping_add(time_bounded_count, d.time_bounded_count);
  }

  static std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  }

  // Field-wise equality: 0.0 equals -0.0 and NaN equals nothing, as in the zero test.
  friend bool operator==(const NodeDegreeDelta&, const NodeDegreeDelta&) = default;
};

// One (node id, delta) pair of a sorted entry list: what a flush collects from a frozen memtable's cache
// and what a sidecar stores.
struct DegreeEntry {
  NodeId node_id = 0;
  NodeDegreeDelta delta;
  friend bool operator==(const DegreeEntry&, const DegreeEntry&) = default;
};

}  // namespace velvaroot
