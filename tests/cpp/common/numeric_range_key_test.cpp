/*
 * Checks that NumericRangeSortKey turns finite numeric PropValues of any kind (Int, UInt,
 * floating) into fixed-size byte keys whose byte order follows numeric order, and that decode
 * accepts only keys that encode itself could produce. Small helpers build expected keys from a
 * compact hex notation, print keys as hex for failure messages, and wrap encode and decode so the
 * tests can keep going after a failure. The fixed tables pin exact layouts, ordering and rejection
 * messages. The randomized tests compare key order with prop_value_numeric_cmp and flip single
 * bits. Their seeds come from std::random_device and are recorded with SCOPED_TRACE so a failing
 * run can be replayed.
 */
#include "common/numeric_range_key.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

using V = PropValue;
using Bytes = NumericRangeSortKey::Bytes;

// "02 80000000 80 00*15 000000" style: hex digits with spaces ignored, "XX*N" repeats a byte N times.
Bytes key_bytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Each token is exactly two hex digits, so "80000000" yields four bytes. std::stoul throws on
    // text that is not hex, which fails the test.
    const auto byte = static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16));
    i += 2;
    std::size_t repeat = 1;
    // The repeat count after '*' is decimal, and `used` advances past its digits, so "00*15"
    // expands to fifteen zero bytes.
    if (i < text.size() && text[i] == '*') {
      std::size_t used = 0;
      repeat = std::stoul(text.substr(i + 1), &used);
      i += 1 + used;
    }
    out.insert(out.end(), repeat, byte);
  }
  // A spec of the wrong length is only reported here. The copy below truncates or zero-pads it, so
  // the comparison still runs on a full-size key.
  EXPECT_EQ(out.size(), NumericRangeSortKey::kSize) << text;
  Bytes key{};
  std::copy_n(out.begin(), std::min(out.size(), key.size()), key.begin());
  return key;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Three chars hold two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

Bytes encode(const PropValue& v) {
  const auto key = NumericRangeSortKey::encode(v);
  EXPECT_TRUE(key.has_value()) << v.debug_repr();
  // An all-zero key stands in after a failed encode, so callers need no optional handling. The
  // expectation above has already flagged the failure.
  return key ? key->bytes() : Bytes{};
}

std::string decode_error(const Bytes& b) {
  const Status s = NumericRangeSortKey::decode(b);
  // Success maps to the empty string, so the table below can give the expected result of every
  // case as a single string.
  if (s) return "";
  EXPECT_EQ(s.error().kind(), ErrorKind::CorruptRecord);
  return s.error().message();
}

TEST(NumericRangeSortKey, EncodesKnownValues) {
  struct Case {
    PropValue value;
    const char* key;
  };
  // Int 1, UInt 1 and 1.0 share one key, which is how ties across kinds become equal keys. -1
  // shows that negative keys use the bitwise complement of the positive layout. Every zero,
  // including -0.0, is class 01 with all-zero remaining bytes. In the UInt max row, 2^64-1 has
  // exponent 63, stored as 0x80000000 + 63 = 0x8000003f, followed by a fraction of 64 one bits
  // (ff*8).
  const Case cases[] = {
      {V::integer(1), "02 80000000 80 00*15 000000"},
      {V::uinteger(1), "02 80000000 80 00*15 000000"},
      {V::floating(1.0), "02 80000000 80 00*15 000000"},
      {V::integer(-1), "00 7fffffff 7f ff*15 000000"},
      {V::floating(0.5), "02 7fffffff 80 00*15 000000"},
      {V::integer(3), "02 80000001 c0 00*15 000000"},
      {V::integer(0), "01 00*23"},
      {V::uinteger(0), "01 00*23"},
      {V::floating(-0.0), "01 00*23"},
      {V::uinteger(std::numeric_limits<std::uint64_t>::max()), "02 8000003f ff*8 00*8 000000"},
      {V::integer(std::numeric_limits<std::int64_t>::min()), "00 7fffffc0 7f ff*15 000000"},
      {V::floating(std::numeric_limits<double>::denorm_min()), "02 7ffffbce 80 00*15 000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_repr());
    EXPECT_EQ(hex(encode(c.value)), hex(key_bytes(c.key)));
    // Every key that encode produces must also pass decode.
    EXPECT_TRUE(NumericRangeSortKey::decode(encode(c.value)));
  }
  // NaN, both infinities and non-numeric kinds have no key, so encode must return an empty
  // optional.
  for (const PropValue& v : {V::floating(std::nan("")), V::floating(INFINITY), V::floating(-INFINITY), V::string("1"),
                             V::null(), V::boolean(true), V::array({V::integer(1)})}) {
    EXPECT_FALSE(NumericRangeSortKey::encode(v).has_value()) << v.debug_repr();
  }
}

TEST(NumericRangeSortKey, KeysAscendWithValues) {
  // Kinds are interleaved on purpose. -1e300 lies below Int min, and 2^64 (18446744073709551616.0)
  // lies just above UInt max, so the order has to hold across the limits of every kind.
  const PropValue ascending[] = {
      V::floating(-1e300), V::integer(std::numeric_limits<std::int64_t>::min()), V::integer(-2), V::floating(-1.5),
      V::integer(-1), V::floating(-0.5), V::floating(-std::numeric_limits<double>::denorm_min()), V::integer(0),
      V::floating(std::numeric_limits<double>::denorm_min()), V::floating(0.5), V::uinteger(1), V::floating(1.5),
      V::integer(2), V::uinteger(std::numeric_limits<std::uint64_t>::max()), V::floating(18446744073709551616.0),
      V::floating(std::numeric_limits<double>::max()),
  };
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    // Each key must be strictly less than the next one, so two different numbers never share a
    // key.
    EXPECT_LT(encode(ascending[i - 1]), encode(ascending[i]))
        << ascending[i - 1].debug_repr() << " < " << ascending[i].debug_repr();
  }
}

TEST(NumericRangeSortKey, DecodeRejectsNonCanonicalKeys) {
  struct Case {
    const char* key;
    const char* error;  // empty: valid
  };
  // Exponents carry a bias of 0x80000000: 2^70 is stored as 0x80000046. The smallest subnormal,
  // 2^-1074, is stored as 0x80000000 - 1074 = 0x7ffffbce, and one step lower (0x7ffffbcd) is
  // rejected.
  const Case cases[] = {
      {"01 00*23", ""},
      {"02 80000000 80 00*15 000000", ""},
      {"02 80000046 80 00*15 000000", ""},                        // 2^70 is a binary64
      {"02 8000003f ff*8 00*8 000000", ""},                       // UInt max
      {"00 7fffffc0 7f ff*15 000000", ""},                        // Int min
      {"02 7ffffbce 80 00*15 000000", ""},                        // smallest subnormal
      {"02 800003ff ff*6 f8 00*9 000000", ""},                    // largest finite double
      {"03 80000000 80 00*15 000000", "numeric range sidecar key has invalid class"},
      {"ff 00*23", "numeric range sidecar key has invalid class"},
      {"01 00*22 01", "numeric range sidecar zero key must have zero payload"},
      {"01 01 00*22", "numeric range sidecar zero key must have zero payload"},
      {"02 80000000 80 00*15 000001", "numeric range sidecar key reserved bytes must be zero"},
      {"00 7fffffff 7f ff*15 010000", "numeric range sidecar key reserved bytes must be zero"},
      {"02 80000000 00*16 000000", "numeric range sidecar key has zero nonzero-fraction payload"},
      {"00 7fffffff ff*16 000000", "numeric range sidecar key has zero nonzero-fraction payload"},
      {"02 80000000 40 00*15 000000", "numeric range sidecar key normalized fraction must set the top bit"},
      {"02 00000000 80 00*14 01 000000", "numeric range sidecar key exponent overflow"},
      // 2^64 + 1 needs 65 significant bits and is no binary64.
      {"02 80000040 80 00*7 80 00*7 000000", "numeric range sidecar key is not a canonical finite numeric key"},
      // 1 + 2^-60 needs 61 bits and is not an integer.
      {"02 80000000 80 00*6 10 00*8 000000", "numeric range sidecar key is not a canonical finite numeric key"},
      // 2^1024 overflows binary64 and is no 64-bit integer.
      {"02 80000400 80 00*15 000000", "numeric range sidecar key is not a canonical finite numeric key"},
      // 2^-1075 is below the smallest subnormal.
      {"02 7ffffbcd 80 00*15 000000", "numeric range sidecar key is not a canonical finite numeric key"},
      // 2^63 + 2^6 (58 bits) is a UInt; its negation is below the Int range and no binary64.
      {"02 8000003f 80 00*6 40 00*8 000000", ""},
      {"00 7fffffc0 7f ff*6 bf ff*8 000000", "numeric range sidecar key is not a canonical finite numeric key"},
      // 2^64 + 2^9 (56 bits) is above the UInt range and no binary64.
      {"02 80000040 80 00*5 01 00*9 000000", "numeric range sidecar key is not a canonical finite numeric key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(key_bytes(c.key)), c.error) << c.key;
  }
}

// Generates finite numbers where kinds and limits meet, so ties across kinds are frequent.
PropValue random_number(std::mt19937_64& rng) {
  // Numbers are taken modulo n from the 64-bit engine. They only steer the choice of cases, so
  // their exact spread does not matter here.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  if (pick(4) == 0) {
    double x = 0;
    // Any raw bit pattern is reinterpreted as a double, and NaN or infinite results are redrawn.
    do x = std::bit_cast<double>(rng()); while (!std::isfinite(x));
    return V::floating(x);
  }
  // Either 0..3 or 2^k plus -1, 0 or +1. Unsigned wraparound turns 2^k + (0 - 1) into 2^k - 1, so
  // values cluster at the power-of-two edges of the kinds.
  std::uint64_t magnitude = pick(3) == 0 ? pick(4) : (std::uint64_t{1} << pick(64)) + (pick(3) - 1);
  // Half the time a random value of random bit width replaces it instead.
  if (pick(2) == 0) magnitude = rng() >> pick(64);
  const bool negative = pick(2) == 0;
  switch (pick(3)) {
    case 0:
      // Unsigned 0 - magnitude, cast back to signed, gives the negative value, so a magnitude of
      // 2^63 becomes Int min. Negative magnitudes too large for Int fall through to a positive
      // UInt.
      if (negative && magnitude <= (std::uint64_t{1} << 63)) {
        return V::integer(static_cast<std::int64_t>(0 - magnitude));
      }
      if (!negative && magnitude < (std::uint64_t{1} << 63)) return V::integer(static_cast<std::int64_t>(magnitude));
      return V::uinteger(magnitude);
    case 1:
      return V::uinteger(magnitude);
    default: {
      // Scaling by 2^-1, 2^0 or 2^1 adds halves. Converting magnitudes wider than 53 bits to
      // double rounds them, which produces near-ties with the integer kinds.
      const double x = std::ldexp(static_cast<double>(magnitude), static_cast<int>(pick(3)) - 1);
      return V::floating(negative ? -x : x);
    }
  }
}

TEST(NumericRangeSortKey, RandomizedByteOrderMatchesNumericOrder) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    const PropValue a = random_number(rng);
    const PropValue b = random_number(rng);
    const Bytes ka = encode(a);
    const Bytes kb = encode(b);
    const auto cmp = prop_value_numeric_cmp(a, b);
    ASSERT_TRUE(cmp.has_value());
    // The key comparison must agree exactly with the numeric comparison, equal results included,
    // so equal numbers of different kinds must produce identical bytes.
    ASSERT_EQ(ka <=> kb, *cmp) << a.debug_repr() << " vs " << b.debug_repr();
    ASSERT_TRUE(NumericRangeSortKey::decode(ka)) << a.debug_repr() << ": " << hex(ka);
  }
}

// Any single corrupted byte of a valid key either still decodes (it then is the key of another number,
// and re-encoding that number is what decode checked) or fails as CorruptRecord; it never crashes or
// answers otherwise.
TEST(NumericRangeSortKey, RandomizedCorruptionIsDetectedOrCanonical) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  int rejected = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes key = encode(random_number(rng));
    // One random bit in one random byte is flipped.
    key[rng() % key.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    const Status s = NumericRangeSortKey::decode(key);
    if (!s) {
      ASSERT_EQ(s.error().kind(), ErrorKind::CorruptRecord);
      ++rejected;
    }
  }
  // At least one rejection across all runs shows that decode does not accept every corrupted key.
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace velvaroot
