// NumericRangeSortKey: the 24-byte order-preserving key of one finite number.
//
// Int, UInt and finite Float values share one key space: comparing two keys byte by byte gives the
// exact numeric order, and numerically equal values of different kinds (Int 5, UInt 5, Float 5.0) have
// the same key. Range index entries, range and compound index sidecars, planner statistics and query
// cursors store numbers this way.
//
//   offset  width  meaning
//   0       1      class: 0 negative, 1 zero, 2 positive
//   1       4      exponent of the magnitude's most significant bit + 2^31, u32 BE (inverted if negative)
//   5       16     magnitude's significant bits, u128 BE, top bit at bit 127 (inverted if negative)
//   21      3      reserved, 0
//
// Zero of every kind is the class byte 1 followed by 23 zero bytes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {

class NumericRangeSortKey {
 public:
  static constexpr std::size_t kSize = 24;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The key of a finite Int, UInt or Float; nullopt for NaN, the infinities and non-numeric values
  // (index maintenance skips values without a key).
  static std::optional<NumericRangeSortKey> encode(const PropValue& value) noexcept;
  static NumericRangeSortKey from_exact(const ExactNumericForm& form) noexcept;

  // Checks that stored bytes are the canonical key of a number; CorruptRecord otherwise. On success
  // the caller goes on using the bytes themselves.
  static Status decode(std::span<const std::uint8_t, kSize> bytes);

  const Bytes& bytes() const noexcept { return bytes_; }

  // Byte-wise, which is numeric order.
  friend auto operator<=>(const NumericRangeSortKey&, const NumericRangeSortKey&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace velvaroot
