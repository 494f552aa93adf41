#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/normalized_filter.hpp"

namespace velvaroot {

// Leaf checks shared by node and edge verification, so that both read a bound or an IN list alike.

// The answer of a filter on partial data: Unknown when the data at hand cannot decide it.
enum class Tristate : std::uint8_t { False, True, Unknown };

// Whether `v` lies within the optional bounds, each inclusive or not.
template <class T>
bool in_bounds(const T& v, const std::optional<T>& lower, bool lower_inclusive, const std::optional<T>& upper,
               bool upper_inclusive) {
  if (lower && (v < *lower || (v == *lower && !lower_inclusive))) return false;
  if (upper && (v > *upper || (v == *upper && !upper_inclusive))) return false;
  return true;
}

// Lists longer than this are probed by key instead of scanned.
inline constexpr std::size_t kLinearInListMax = 16;

// Whether `value` equals one of `values` by semantic equality (Int 5, UInt 5 and Float 5.0 alike, -0.0 and
// 0.0 alike). `sorted_keys` holds the canonical value key of each value, sorted bytewise, with `values` in
// the same order. A scalar is probed by its canonical key when the list is long, which meets exactly the
// semantically equal values; an array or map is always compared value by value, and so is any list whose
// keys do not match its values one to one. The answer never depends on the list's length.
bool prop_value_in_list(const PropValue& value, std::span<const PropValue> values,
                        std::span<const std::vector<std::uint8_t>> sorted_keys);

// The same over a normalized IN leaf.
bool property_in_list(const PropValue& value, const FilterPropertyIn& f);

}  // namespace velvaroot
