// Unsigned 64-bit arithmetic that stops at the largest value instead of wrapping: counters, row counts and
// cost estimates, where "more than can be told" must stay above every real count.
#pragma once

#include <cstdint>
#include <limits>

namespace velvaroot::saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kMax - b ? kMax : a + b;
}

constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}

}  // namespace velvaroot::saturating
