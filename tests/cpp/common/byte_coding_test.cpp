// The one little-endian coding of stored formats: exact byte order for every width and type, at any
// alignment, and the run-time widths agreeing with the fixed ones. Then the big-endian forms that keys and
// cursors rely on to sort bytewise as their numbers do.
#include "common/byte_coding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each fixed-width little-endian coder is checked three ways: appended onto a vector that already
// holds a byte, put into a buffer at offsets 0 to 7, and read back from there. For example, u32
// 0x12345678 must come out as 78 56 34 12, lowest byte first.
TEST(ByteCoding, EachWidthHasItsFixedByteOrderAtAnyAlignment) {
  // Each row binds its value and type in captureless lambdas turned into function pointers, so one
  // loop can drive every width without templates.
  struct Case {
    const char* name;
    Bytes bytes;
    void (*append)(Bytes&);
    void (*put)(std::uint8_t*);
    // The comparison sits inside the lambda so that the f32 -0 row can also test the sign bit,
    // which == alone cannot see because 0.0f == -0.0f.
    bool (*get_matches)(const std::uint8_t*);
  };
  const Case cases[] = {
      {"u16", {0x34, 0x12}, [](Bytes& b) { append_u16(b, 0x1234); }, [](std::uint8_t* p) { put_u16(p, 0x1234); },
       [](const std::uint8_t* p) { return get_u16(p) == 0x1234; }},
      {"u32", {0x78, 0x56, 0x34, 0x12}, [](Bytes& b) { append_u32(b, 0x12345678u); },
       [](std::uint8_t* p) { put_u32(p, 0x12345678u); },
       [](const std::uint8_t* p) { return get_u32(p) == 0x12345678u; }},
      {"u64", {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, [](Bytes& b) { append_u64(b, 0x0123456789abcdefull); },
       [](std::uint8_t* p) { put_u64(p, 0x0123456789abcdefull); },
       [](const std::uint8_t* p) { return get_u64(p) == 0x0123456789abcdefull; }},
      {"i64 -2", {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, [](Bytes& b) { append_i64(b, -2); },
       [](std::uint8_t* p) { put_i64(p, -2); }, [](const std::uint8_t* p) { return get_i64(p) == -2; }},
      {"i64 min", {0, 0, 0, 0, 0, 0, 0, 0x80},
       [](Bytes& b) { append_i64(b, std::numeric_limits<std::int64_t>::min()); },
       [](std::uint8_t* p) { put_i64(p, std::numeric_limits<std::int64_t>::min()); },
       [](const std::uint8_t* p) { return get_i64(p) == std::numeric_limits<std::int64_t>::min(); }},
      {"f32 1.5", {0x00, 0x00, 0xc0, 0x3f}, [](Bytes& b) { append_f32(b, 1.5f); },
       [](std::uint8_t* p) { put_f32(p, 1.5f); }, [](const std::uint8_t* p) { return get_f32(p) == 1.5f; }},
      {"f32 -0", {0x00, 0x00, 0x00, 0x80}, [](Bytes& b) { append_f32(b, -0.0f); },
       [](std::uint8_t* p) { put_f32(p, -0.0f); },
       [](const std::uint8_t* p) { return get_f32(p) == 0.0f && std::signbit(get_f32(p)); }},
      {"f64 -2.0", {0, 0, 0, 0, 0, 0, 0x00, 0xc0}, [](Bytes& b) { append_f64(b, -2.0); },
       [](std::uint8_t* p) { put_f64(p, -2.0); }, [](const std::uint8_t* p) { return get_f64(p) == -2.0; }},
      {"u8", {0xab}, [](Bytes& b) { append_u8(b, 0xab); }, [](std::uint8_t* p) { *p = 0xab; },
       [](const std::uint8_t* p) { return load_le<std::uint8_t>(p) == 0xab; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Appends keep what is already there.
    Bytes appended{0x5a};
    c.append(appended);
    // The expected bytes are the 0x5a lead byte followed by the case's bytes, so an append that
    // cleared or overwrote the vector fails here.
    Bytes expected{0x5a};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(appended, expected);
    // Stores and loads at every offset within a word, leaving the neighbours alone.
    for (std::size_t offset = 0; offset < 8; ++offset) {
      // The buffer holds `offset` guard bytes before the value and one after, all 0xee. For
      // example, u16 at offset 3 gives 6 bytes: bytes 3 and 4 are written, and bytes 0 to 2 and 5
      // must stay 0xee.
      Bytes buffer(offset + c.bytes.size() + 1, 0xee);
      c.put(buffer.data() + offset);
      EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                      buffer.begin() + static_cast<std::ptrdiff_t>(offset + c.bytes.size())),
                c.bytes)
          << "offset " << offset;
      // The byte after the value catches a store that writes too wide.
      EXPECT_EQ(buffer.back(), 0xee);
      if (offset > 0) {
        // At offset 0 there is no byte before the value to check.
        EXPECT_EQ(buffer[offset - 1], 0xee);
      }
      // Reading at the same shifted address covers every start position modulo 8 relative to the
      // buffer, so a load that assumed alignment would show up here.
      EXPECT_TRUE(c.get_matches(buffer.data() + offset)) << "offset " << offset;
    }
  }
}

// Widths 0 to 8 must produce exactly `width` bytes, the lowest bytes of the value first, both when
// appending and when storing in place.
TEST(ByteCoding, RunTimeWidthsTakeTheLowBytes) {
  const std::uint64_t value = 0x0123456789abcdefull;
  for (unsigned width = 0; width <= 8; ++width) {
    SCOPED_TRACE(width);
    Bytes appended;
    append_le_width(appended, value, width);
    ASSERT_EQ(appended.size(), width);
    // One guard byte after the `width` stored bytes catches a store that writes past its width;
    // width 0 must leave the only byte alone.
    Bytes stored(width + 1, 0xee);
    store_le_width(stored.data(), value, width);
    EXPECT_EQ(stored.back(), 0xee);
    EXPECT_TRUE(std::equal(appended.begin(), appended.end(), stored.begin()));
    // Width 8 keeps the whole value because shifting a 64-bit one by 64 is undefined. Width 3
    // masks with 0xffffff, giving 0xabcdef.
    const std::uint64_t low = width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
    EXPECT_EQ(load_le_width(appended.data(), width), low);
  }
  Bytes fixed;
  append_u32(fixed, 0x89abcdefu);
  Bytes by_width;
  // Width 4 must match the fixed u32 coder byte for byte.
  append_le_width(by_width, 0x89abcdefu, 4);
  EXPECT_EQ(fixed, by_width);
}

// These are the big-endian counterparts of the first test, with the same lead byte, guard bytes
// and offsets, plus a 128-bit form built on the unsigned __int128 compiler extension.
TEST(ByteCoding, BigEndianFormsPutTheHighByteFirstAndRoundTrip) {
  struct Case {
    const char* name;
    Bytes bytes;
    void (*append)(Bytes&);
    void (*store)(std::uint8_t*);
    bool (*load_matches)(const std::uint8_t*);
  };
  // The high half is 0x0011223344556677 and the low half 0x8899aabbccddeeff, so the big-endian
  // bytes read 00 11 22 … ff in order.
  static constexpr unsigned __int128 kWide =
      (static_cast<unsigned __int128>(0x0011223344556677ull) << 64) | 0x8899aabbccddeeffull;
  const Case cases[] = {
      {"u16", {0x12, 0x34}, [](Bytes& b) { append_be(b, std::uint16_t{0x1234}); },
       [](std::uint8_t* p) { store_be(p, std::uint16_t{0x1234}); },
       [](const std::uint8_t* p) { return load_be<std::uint16_t>(p) == 0x1234; }},
      {"u32", {0x12, 0x34, 0x56, 0x78}, [](Bytes& b) { append_be(b, std::uint32_t{0x12345678u}); },
       [](std::uint8_t* p) { store_be(p, std::uint32_t{0x12345678u}); },
       [](const std::uint8_t* p) { return load_be<std::uint32_t>(p) == 0x12345678u; }},
      {"u64", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       [](Bytes& b) { append_be(b, std::uint64_t{0x0123456789abcdefull}); },
       [](std::uint8_t* p) { store_be(p, std::uint64_t{0x0123456789abcdefull}); },
       [](const std::uint8_t* p) { return load_be<std::uint64_t>(p) == 0x0123456789abcdefull; }},
      {"i64 -2", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, [](Bytes& b) { append_be(b, std::int64_t{-2}); },
       [](std::uint8_t* p) { store_be(p, std::int64_t{-2}); },
       [](const std::uint8_t* p) { return load_be<std::int64_t>(p) == -2; }},
      {"f32 1.5", {0x3f, 0xc0, 0x00, 0x00}, [](Bytes& b) { append_be(b, 1.5f); },
       [](std::uint8_t* p) { store_be(p, 1.5f); }, [](const std::uint8_t* p) { return load_be<float>(p) == 1.5f; }},
      {"f64 -2.0", {0xc0, 0x00, 0, 0, 0, 0, 0, 0}, [](Bytes& b) { append_be(b, -2.0); },
       [](std::uint8_t* p) { store_be(p, -2.0); }, [](const std::uint8_t* p) { return load_be<double>(p) == -2.0; }},
      {"u128",
       {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
       [](Bytes& b) { append_be_u128(b, kWide); }, [](std::uint8_t* p) { store_be_u128(p, kWide); },
       [](const std::uint8_t* p) { return load_be_u128(p) == kWide; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes appended{0x5a};
    c.append(appended);
    Bytes expected{0x5a};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(appended, expected);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      Bytes buffer(offset + c.bytes.size() + 1, 0xee);
      c.store(buffer.data() + offset);
      EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                      buffer.begin() + static_cast<std::ptrdiff_t>(offset + c.bytes.size())),
                c.bytes)
          << "offset " << offset;
      EXPECT_EQ(buffer.back(), 0xee);
      if (offset > 0) {
        EXPECT_EQ(buffer[offset - 1], 0xee);
      }
      EXPECT_TRUE(c.load_matches(buffer.data() + offset)) << "offset " << offset;
    }
  }
}

TEST(ByteCoding, BigEndianBytesSortAsTheirNumbers) {
  // A fresh seed each run widens coverage over time; the trace prints it so that a failing run can
  // be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    // Values that share their high bytes half of the time, so the low bytes decide.
    const std::uint64_t a = rng();
    // On odd rounds b keeps a's top 48 bits and only the low 16 are random, so the byte compare
    // must reach the last two bytes to decide.
    const std::uint64_t b = i % 2 == 0 ? rng() : (a & ~std::uint64_t{0xffff}) | (rng() & 0xffff);
    std::uint8_t ka[8];
    std::uint8_t kb[8];
    store_be(ka, a);
    store_be(kb, b);
    // For big-endian bytes, memcmp order must equal numeric order, and memcmp must report equal
    // exactly when the numbers are equal.
    const int bytewise = std::memcmp(ka, kb, 8);
    ASSERT_EQ(bytewise < 0, a < b) << a << " vs " << b;
    ASSERT_EQ(bytewise == 0, a == b) << a << " vs " << b;
    // wa and wb share their high 64 bits (a), so the 16-byte compare is decided by the low halves
    // b and a, which tests that the low half is also stored high byte first.
    const unsigned __int128 wa = (static_cast<unsigned __int128>(a) << 64) | b;
    const unsigned __int128 wb = (static_cast<unsigned __int128>(a) << 64) | a;
    std::uint8_t wka[16];
    std::uint8_t wkb[16];
    store_be_u128(wka, wa);
    store_be_u128(wkb, wb);
    ASSERT_EQ(std::memcmp(wka, wkb, 16) < 0, wa < wb);
    ASSERT_EQ(load_be_u128(wka), wa);
  }
}

// The big-endian run-time widths must also hold only the low `width` bytes, most significant
// first, and must not write past them.
TEST(ByteCoding, BigEndianRunTimeWidthsTakeTheLowBytesHighFirst) {
  const std::uint64_t value = 0x0123456789abcdefull;
  for (unsigned width = 0; width <= 8; ++width) {
    SCOPED_TRACE(width);
    Bytes stored(width + 1, 0xee);
    store_be_width(stored.data(), value, width);
    EXPECT_EQ(stored.back(), 0xee);
    // The low `width` bytes of the little-endian form, reversed.
    Bytes le;
    append_le_width(le, value, width);
    // Width 2 appends ef cd in little-endian form, so the big-endian store must hold cd ef.
    EXPECT_TRUE(std::equal(le.rbegin(), le.rend(), stored.begin()));
    const std::uint64_t low = width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
    // The load must give back the same masked low bytes as the little-endian test, for example
    // 0xcdef for width 2.
    EXPECT_EQ(load_be_width(stored.data(), width), low);
  }
  std::uint8_t fixed[4];
  store_be(fixed, std::uint32_t{0x89abcdefu});
  std::uint8_t by_width[4];
  store_be_width(by_width, 0x89abcdefu, 4);
  // Width 4 must match the fixed big-endian u32 store byte for byte.
  EXPECT_EQ(std::memcmp(fixed, by_width, 4), 0);
}

}  // namespace
}  // namespace velvaroot
