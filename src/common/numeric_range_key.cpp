/*
 * Builds and checks the 24-byte order-preserving key of a finite number. from_exact turns an exact
 * sign, significand and binary exponent into three fields: the class byte, the biased exponent of
 * the top bit and the left-aligned fraction. encode feeds it from a PropValue. decode reverses
 * those steps on stored bytes and accepts them only if from_exact reproduces them exactly.
 */
#include "common/numeric_range_key.hpp"

#include <algorithm>
#include <bit>

#include "common/byte_coding.hpp"

namespace velvaroot {

namespace {

// Makes unsigned byte order follow signed exponent order: exponent -1 maps to 0x7FFFFFFF and 0
// maps to 0x80000000.
constexpr std::uint32_t kExponentBias = 0x8000'0000u;

// decode calls this only on a nonzero fraction; an empty low half continues the count in the high
// half.
int trailing_zeros_u128(unsigned __int128 v) noexcept {
  const auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return std::countr_zero(low);
  return 64 + std::countr_zero(static_cast<std::uint64_t>(v >> 64));
}

}  // namespace

NumericRangeSortKey NumericRangeSortKey::from_exact(const ExactNumericForm& form) noexcept {
  NumericRangeSortKey key;
  key.bytes_[0] = static_cast<std::uint8_t>(form.sign_class);
  if (form.sign_class == NumericSignClass::Zero) return key;
  // Example: 5 is significand 101 with exponent 0, so bits is 3 and the top bit has exponent 2.
  // The field is then 0x80000002, and the fraction begins 101 at bit 127.
  const int bits = std::bit_width(form.significand);
  const std::int32_t top_exponent = form.exponent + bits - 1;
  std::uint32_t exponent_field = static_cast<std::uint32_t>(top_exponent) + kExponentBias;
  unsigned __int128 fraction = static_cast<unsigned __int128>(form.significand) << (128 - bits);
  // Inverting both fields makes a larger magnitude sort first among negatives.
  if (form.sign_class == NumericSignClass::Negative) {
    exponent_field = ~exponent_field;
    fraction = ~fraction;
  }
  store_be(key.bytes_.data() + 1, exponent_field);
  store_be_u128(key.bytes_.data() + 5, fraction);
  return key;
}

std::optional<NumericRangeSortKey> NumericRangeSortKey::encode(const PropValue& value) noexcept {
  const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(value);
  if (!form) return std::nullopt;
  return from_exact(*form);
}

Status NumericRangeSortKey::decode(std::span<const std::uint8_t, kSize> bytes) {
  const std::uint8_t cls = bytes[0];
  // The zero class must carry the all-zero payload that from_exact leaves.
  if (cls > 2) return fail(EngineError::corrupt_record("numeric range sidecar key has invalid class"));
  if (cls == 1) {
    for (std::size_t i = 1; i < kSize; ++i) {
      if (bytes[i] != 0) {
        return fail(EngineError::corrupt_record("numeric range sidecar zero key must have zero payload"));
      }
    }
    return {};
  }
  if (bytes[21] != 0 || bytes[22] != 0 || bytes[23] != 0) {
    return fail(EngineError::corrupt_record("numeric range sidecar key reserved bytes must be zero"));
  }
  std::uint32_t exponent_field = load_be<std::uint32_t>(bytes.data() + 1);
  unsigned __int128 fraction = load_be_u128(bytes.data() + 5);
  const bool negative = cls == 0;
  if (negative) {
    exponent_field = ~exponent_field;
    fraction = ~fraction;
  }
  if (fraction == 0) {
    return fail(EngineError::corrupt_record("numeric range sidecar key has zero nonzero-fraction payload"));
  }
  if ((fraction >> 127) == 0) {
    return fail(EngineError::corrupt_record("numeric range sidecar key normalized fraction must set the top bit"));
  }
  const auto top_exponent = static_cast<std::int32_t>(exponent_field - kExponentBias);
  const int tz = trailing_zeros_u128(fraction);
  std::int32_t exponent = 0;
  // The lowest set bit gives the odd significand's exponent: for 5, 2 - (127 - 125) = 0.
  if (__builtin_sub_overflow(top_exponent, 127 - tz, &exponent)) {
    return fail(EngineError::corrupt_record("numeric range sidecar key exponent overflow"));
  }
  const unsigned __int128 significand = fraction >> tz;
  const int bits = 128 - tz;
  // A key is kept only for a finite double or for an integer that fits Int or UInt; among negative
  // integers, only -2^63 may have its top bit at exponent 63.
  const bool is_binary64 = top_exponent <= 1023 && exponent >= -1074 && bits <= 53;
  bool is_integer = false;
  if (!is_binary64 && exponent >= 0) {
    is_integer = negative ? (top_exponent <= 62 || (top_exponent == 63 && exponent == 63 && significand == 1))
                          : top_exponent <= 63;
  }
  if (!is_binary64 && !is_integer) {
    return fail(EngineError::corrupt_record("numeric range sidecar key is not a canonical finite numeric key"));
  }
  // Both representable cases keep the significand within 64 bits.
  const ExactNumericForm form{negative ? NumericSignClass::Negative : NumericSignClass::Positive,
                              static_cast<std::uint64_t>(significand), exponent};
  // Re-encoding refuses any remaining pattern that from_exact would not write.
  const NumericRangeSortKey again = from_exact(form);
  if (!std::equal(again.bytes_.begin(), again.bytes_.end(), bytes.begin())) {
    return fail(
        EngineError::corrupt_record("numeric range sidecar key does not round-trip through canonical encoding"));
  }
  return {};
}

}  // namespace velvaroot
