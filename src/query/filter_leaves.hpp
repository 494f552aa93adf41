#pragma once

#include <optional>

#include "common/normalized_filter.hpp"

namespace velvaroot {

// Leaf checks shared by node and edge verification, so that both read a bound or an IN list alike.

// Whether `v` lies within the optional bounds, each inclusive or not.
template <class T>
bool in_bounds(const T& v, const std::optional<T>& lower, bool lower_inclusive, const std::optional<T>& upper,
               bool upper_inclusive) {
  if (lower && (v < *lower || (v == *lower && !lower_inclusive))) return false;
  if (upper && (v > *upper || (v == *upper && !upper_inclusive))) return false;
  return true;
}

// Whether `value` equals one of the list's values by semantic equality (1, 1u and 1.0 alike). Short
// lists are compared value by value; long ones are searched by canonical key.
bool property_in_list(const PropValue& value, const FilterPropertyIn& f);

}  // namespace velvaroot
