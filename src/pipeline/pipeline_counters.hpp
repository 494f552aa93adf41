// Pipeline statistics are counters that never wrap: a page that sees more than 2^64-1 of something
// reports the largest value rather than a small wrapped one.
#pragma once

#include <cstdint>
#include <limits>

namespace velvaroot {

constexpr std::uint64_t pipeline_counter_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

constexpr void pipeline_counter_bump(std::uint64_t& counter, std::uint64_t by = 1) noexcept {
  counter = pipeline_counter_add(counter, by);
}

}  // namespace velvaroot
