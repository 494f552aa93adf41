/*
 * Checks the SipHash-1-3 functions against fixed expected outputs, checks that the integer entry
 * points hash the same bytes as their little-endian encodings, and checks that hasher objects each
 * get their own keys.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace velvaroot {
namespace {

// Returns n bytes holding 0, 1, 2 and so on. The lengths used here stay below 256, so the bytes
// never wrap.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// SipHash-1-3 outputs of the bytes 00 01 02 ... under fixed keys, cross-checked against an independent
// SipHash-1-3 (the string hash of a CPython 3.11 build with its hash secret set to these keys).
TEST(SipHash13, ReferenceVectors) {
  struct Case {
    SipKeys keys;
    std::size_t len;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{0, 0}, 8, 0xead411e67ebe2eeaULL},
      {{0, 0}, 15, 0xf30eb725bb91c9eaULL},
      {{0, 0}, 64, 0x75e05fd5bbc870c6ULL},
      {{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL}, 15, 0xfa87985f39e97a53ULL},
      {{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL}, 64, 0x7e644b6edc375dc8ULL},
      {{0x25556dc46dc3dca0ULL, 0xfc3ee4dbd06f6c90ULL}, 15, 0xbe8dc664d017b99eULL},
      {{0x25556dc46dc3dca0ULL, 0xfc3ee4dbd06f6c90ULL}, 64, 0x02bf7cdeb211db1cULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(c.keys, iota_bytes(c.len)), c.expected) << "len " << c.len << " k0 " << c.keys.k0;
  }
  EXPECT_EQ(siphash13(SipKeys{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL}, std::string_view("abc")),
            0xbf3a636edf177675ULL);
}

TEST(SipHash13, IntegerFormsEqualTheirLittleEndianBytes) {
  const SipKeys keys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const std::uint64_t a = 0x0123456789abcdefULL, b = 42, c = ~std::uint64_t{0};
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t v : {a, b, c}) {
    // Each value is appended low byte first, giving 24 bytes in the order a, b, c.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  EXPECT_EQ(siphash13_u64(keys, a), siphash13(keys, std::span(bytes).first(8)));
  // The three-integer form must equal the hash of all 24 concatenated bytes.
  EXPECT_EQ(siphash13_u64x3(keys, a, b, c), siphash13(keys, bytes));
}

TEST(SipHash13, EveryMapGetsItsOwnKeys) {
  // Two default-constructed hashers must draw different keys and so hash the same integer
  // differently.
  const SipHasher a, b;
  EXPECT_NE(a.keys().k0, b.keys().k0);
  EXPECT_NE(a(std::uint64_t{7}), b(std::uint64_t{7}));
  const SipTextHasher t;
  // The text hasher gives the same result whether given a string_view or a std::string.
  EXPECT_EQ(t(std::string_view("key")), t(std::string("key")));
}

}  // namespace
}  // namespace velvaroot
