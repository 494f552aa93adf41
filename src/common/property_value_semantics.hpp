// Value-level predicates over PropValue: semantic equality, structural equality, exact numeric
// comparison and the numeric range test.
//
// Numbers are compared through their exact numeric form (sign class, odd significand, binary exponent),
// never through a float conversion: Int 2^53 + 1 and Float 2^53 are different numbers, and every Int,
// UInt and finite Float pair compares exactly. None of these functions allocates or fails.
//
// Recursion over arrays and maps follows the nesting of the value itself; values are bounded in depth
// where they are built from stored bytes (the MessagePack reader's nesting budget), and copying or
// destroying a value recurses just as deep, so these walks add no new depth hazard.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "common/property_value.hpp"

namespace velvaroot {

enum class NumericSignClass : std::uint8_t { Negative = 0, Zero = 1, Positive = 2 };

// |value| = significand * 2^exponent with an odd significand; zero is {Zero, 0, 0}. Two finite
// numbers of any kinds denote the same real number exactly when their forms are equal.
struct ExactNumericForm {
  NumericSignClass sign_class = NumericSignClass::Zero;
  std::uint64_t significand = 0;
  std::int32_t exponent = 0;

  friend bool operator==(const ExactNumericForm&, const ExactNumericForm&) = default;
};

// True for Int, UInt and a Float that is neither NaN nor an infinity.
bool prop_value_is_finite_number(const PropValue& value) noexcept;

// The exact form of a finite Int, UInt or Float; nullopt for every other value.
std::optional<ExactNumericForm> prop_value_exact_numeric_form(const PropValue& value) noexcept;
ExactNumericForm exact_numeric_form_of_int(std::int64_t v) noexcept;
ExactNumericForm exact_numeric_form_of_uint(std::uint64_t v) noexcept;
// Caller guarantees `x` is finite.
ExactNumericForm exact_numeric_form_of_float(double x) noexcept;

// Exact order of two exact forms.
std::strong_ordering exact_numeric_cmp(const ExactNumericForm& a, const ExactNumericForm& b) noexcept;

// Variant by variant: different variants are unequal; Floats are equal when neither is NaN and the
// bits are identical (+0.0 differs from -0.0); arrays and maps compare element- and entry-wise with
// this same equality. This is also PropValue's operator==.
bool prop_value_structural_eq(const PropValue& a, const PropValue& b) noexcept;

// The equality of matching a stored property against a wanted value: two finite numbers of any kinds
// are equal when they denote the same number (Int 1 == UInt 1 == Float 1.0, Float -0.0 == Int 0);
// everything else, array elements and map entries included, falls back to structural equality.
bool prop_value_semantic_eq(const PropValue& a, const PropValue& b) noexcept;

// Exact order of two finite numbers; nullopt when either is non-numeric, NaN or infinite.
std::optional<std::strong_ordering> prop_value_numeric_cmp(const PropValue& a, const PropValue& b) noexcept;

enum class RangeBoundKind : std::uint8_t { Included, Excluded };

struct RangeBound {
  RangeBoundKind kind = RangeBoundKind::Included;
  PropValue value;

  static RangeBound included(PropValue v) { return {RangeBoundKind::Included, std::move(v)}; }
  static RangeBound excluded(PropValue v) { return {RangeBoundKind::Excluded, std::move(v)}; }
  bool is_included() const noexcept { return kind == RangeBoundKind::Included; }
};

// Whether `value` lies within the bounds (an absent bound is unbounded). nullopt when `value` is not
// a finite number, or when a bound that has to be examined is not; a failed lower bound answers false
// without looking at the upper one. Filters treat nullopt as no match.
std::optional<bool> prop_value_numeric_in_range(const PropValue& value, const std::optional<RangeBound>& lower,
                                                const std::optional<RangeBound>& upper) noexcept;

}  // namespace velvaroot
