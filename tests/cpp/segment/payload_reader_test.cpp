#include "segment/payload_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "segment/record_testing.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::outcome;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::string past_end(const char* width, std::uint64_t offset, std::uint64_t length) {
  return fmt::format("corrupt record: {} read at offset {} exceeds data length {}", width, offset, length);
}

template <class R>
std::string show(const R& r) {
  if (!r) return r.error().display();
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, float>) {
    return fmt::format("ok:{}", segtest::f32_bits(*r));
  } else {
    return fmt::format("ok:{}", static_cast<std::uint64_t>(*r));
  }
}

// Every fixed-width reader at the last offset that fits, one past it, and where offset + width overflows.
TEST(PayloadReader, FixedWidthReadsAtAndPastTheEnd) {
  Bytes data(16);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x10 + 7 * i);
  const PayloadBytes p(data);
  struct Case {
    const char* name;
    std::uint64_t width;
    std::function<std::string(std::uint64_t)> read;
  };
  const Case cases[] = {
      {"u8", 1, [&](std::uint64_t o) { return show(read_u8_at(p, o)); }},
      {"u16", 2, [&](std::uint64_t o) { return show(read_u16_at(p, o)); }},
      {"u32", 4, [&](std::uint64_t o) { return show(read_u32_at(p, o)); }},
      {"u64", 8, [&](std::uint64_t o) { return show(read_u64_at(p, o)); }},
      {"i64", 8, [&](std::uint64_t o) { return show(read_i64_at(p, o)); }},
      {"f32", 4, [&](std::uint64_t o) { return show(read_f32_at(p, o)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t last = 16 - c.width;
    // Unaligned offsets read little-endian.
    EXPECT_EQ(c.read(last), fmt::format("ok:{}", segtest::get_le(data, last, static_cast<int>(c.width))));
    EXPECT_EQ(c.read(1), fmt::format("ok:{}", segtest::get_le(data, 1, static_cast<int>(c.width))));
    EXPECT_EQ(c.read(last + 1), past_end(c.name, last + 1, 16));
    if (c.width == 1) {
      EXPECT_EQ(c.read(kMax), past_end("u8", kMax, 16));
    } else {
      const std::string overflow = fmt::format("corrupt record: {} offset overflow", c.name);
      EXPECT_EQ(c.read(kMax), overflow);
      EXPECT_EQ(c.read(kMax - c.width + 1), overflow);  // the first offset whose end wraps
    }
  }
  // An empty payload refuses every read at 0.
  EXPECT_EQ(show(read_u8_at({}, 0)), past_end("u8", 0, 0));
  EXPECT_EQ(show(read_u64_at({}, 0)), past_end("u64", 0, 0));
}

TEST(PayloadReader, SignedAndFloatValues) {
  const Bytes data = segtest::concat({segtest::le(static_cast<std::uint64_t>(-5), 8), segtest::le(0xbfc00000u, 4)});
  EXPECT_EQ(read_i64_at(data, 0).value(), -5);
  EXPECT_EQ(read_f32_at(data, 8).value(), -1.5f);
}

TEST(PayloadReader, ByteSlices) {
  const Bytes data(16, 0xab);
  auto empty_at_end = read_byte_slice_at(data, 16, 0);
  ASSERT_TRUE(empty_at_end);
  EXPECT_TRUE(empty_at_end->empty());
  auto whole = read_byte_slice_at(data, 0, 16);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 16u);
  EXPECT_EQ(outcome(read_byte_slice_at(data, 17, 0)), "corrupt record: byte slice [17, 17) exceeds data length 16");
  EXPECT_EQ(outcome(read_byte_slice_at(data, 10, 7)), "corrupt record: byte slice [10, 17) exceeds data length 16");
  EXPECT_EQ(outcome(read_byte_slice_at(data, 1, kMax)), "corrupt record: byte slice offset overflow");
}

TEST(PayloadReader, Varints) {
  struct Case {
    Bytes bytes;
    std::uint64_t offset;
    std::string expected;  // "value/length" or the error text
  };
  const Bytes all_ones_then = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto ten = [&](std::uint8_t last) {
    Bytes b = all_ones_then;
    b.push_back(last);
    return b;
  };
  const Case cases[] = {
      {{0x00}, 0, "0/1"},
      {{0x7f}, 0, "127/1"},
      {{0x80, 0x01}, 0, "128/2"},
      {{0x55, 0x80, 0x01}, 1, "128/2"},
      {ten(0x01), 0, fmt::format("{}/10", kMax)},
      {ten(0x02), 0, fmt::format("{}/10", kMax >> 1)},  // only the lowest bit of the tenth byte counts
      {ten(0x7f), 0, fmt::format("{}/10", kMax)},
      {ten(0x81), 0, "corrupt record: varint too long"},
      {{0x01, 0x80}, 1, "corrupt record: varint read at offset 1 exceeds data length 2"},
      {{0x80, 0x80, 0x80}, 0, "corrupt record: varint read at offset 0 exceeds data length 3"},
      {{0x01}, 1, "corrupt record: varint read at offset 1 exceeds data length 1"},
      {{}, 0, "corrupt record: varint read at offset 0 exceeds data length 0"},
      {all_ones_then, 0, "corrupt record: varint read at offset 0 exceeds data length 9"},
  };
  for (const Case& c : cases) {
    auto r = adjacency_read_varint(c.bytes, c.offset);
    EXPECT_EQ(r ? fmt::format("{}/{}", r->value, r->length) : r.error().display(), c.expected)
        << "bytes of length " << c.bytes.size() << " at " << c.offset;
  }
}

TEST(PayloadReader, VarintEncodeRoundTripsAndLengths) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 16383, 16384, kMax >> 1, std::uint64_t{1} << 63, kMax};
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t v : values) {
    std::uint8_t buf[kMaxVarintBytes];
    const std::size_t n = encode_varint(v, buf);
    ASSERT_EQ(n, varint_length(v)) << v;
    auto r = adjacency_read_varint(PayloadBytes(buf, n), 0);
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->length, n);
  }
}

// The postings' valid_to field keeps the listed encodings, and -1 no longer collides with the open end.
TEST(PayloadReader, ValidToCodes) {
  struct Case {
    std::int64_t valid_to;
    Bytes bytes;
  };
  const Case cases[] = {
      {kI64Max, {0x00}},
      {0, {0x01}},
      {126, {0x7f}},
      {127, {0x80, 0x01}},
      {-1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},  // 2^63
      {-2, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {kI64Min, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {kI64Max - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valid_to);
    std::uint8_t buf[kMaxVarintBytes];
    const std::size_t n = encode_varint(adjacency_valid_to_code(c.valid_to), buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes);
    EXPECT_EQ(adjacency_valid_to_length(c.valid_to), c.bytes.size());
    auto r = adjacency_read_varint(c.bytes, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(adjacency_valid_to_from_code(r->value), c.valid_to);
  }
  // No two times share a code.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 10000; ++i) {
    const std::uint64_t bits = rng() >> (rng() % 64);
    const auto t = static_cast<std::int64_t>(i % 2 ? ~bits : bits);
    ASSERT_EQ(adjacency_valid_to_from_code(adjacency_valid_to_code(t)), t);
  }
  EXPECT_NE(adjacency_valid_to_code(-1), adjacency_valid_to_code(kI64Max));
}

TEST(PayloadReader, DeltaOverflowError) {
  EXPECT_EQ(err_adjacency_edge_id_delta_overflow().display(), "corrupt record: adjacency edge id delta overflow");
}

// A table of n entries of `stride` bytes with ascending u64 keys after an 8-byte header.
Bytes key_table(const std::vector<std::uint64_t>& keys, std::size_t stride) {
  Bytes out = segtest::le(keys.size(), 8);
  for (const std::uint64_t k : keys) {
    segtest::put_le(out, k, 8);
    out.resize(out.size() + stride - 8, 0);
  }
  return out;
}

TEST(PayloadReader, TableKeyRangeSearchDecides) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < 1000; ++i) keys.push_back(10 * i);
  const Bytes table = key_table(keys, 16);
  struct Case {
    std::uint64_t n, k, low, high;
    std::string expected;
  };
  const Case cases[] = {
      // Few wanted keys: never a walk.
      {1000, 2, 0, 9990, "no"},
      {1, 50, 0, 9990, "no"},
      // 100 keys in a span of 101 entries: 101 < 4 * 100 * 10.
      {1000, 100, 1000, 2000, "yes"},
      // 3 keys spread over the whole table: 1000 >= 4 * 3 * 10 = 120.
      {1000, 3, 0, 9990, "no"},
      // 3 keys within 20 entries: the span is below 120.
      {1000, 3, 100, 290, "yes"},
      // Keys beyond the table: span 0 raised to k = 5, below 200.
      {1000, 5, 20000, 30000, "yes"},
      // An overflowing budget saturates and the walk wins.
      {1000, kMax / 2, 0, 9990, "yes"},
  };
  for (const Case& c : cases) {
    auto r = table_key_range_search(table, 8, c.n, 16, c.k, c.low, c.high);
    EXPECT_EQ(r ? (*r ? "yes" : "no") : r.error().display(), c.expected) << c.n << " " << c.k << " " << c.low;
  }
}

TEST(PayloadReader, TableKeyRangeSearchReadsOnlyWhenItMust) {
  // n = 1 or k = 2 answer without reading, so even an empty payload is fine.
  EXPECT_EQ(table_key_range_search({}, 8, 1, 16, 100, 0, kMax).value(), false);
  EXPECT_EQ(table_key_range_search({}, 8, 1000, 16, 2, 0, kMax).value(), false);
  // A table that claims more entries than it holds fails with the key read's message.
  const Bytes table = key_table({1, 2, 3, 4}, 16);
  EXPECT_EQ(outcome(table_key_range_search(table, 8, 100, 16, 10, 0, kMax)),
            past_end("u64", 8 + 16 * 50, table.size()));
  // A stride that pushes an entry past 64 bits reads as an offset overflow, not a wrapped offset.
  EXPECT_EQ(outcome(table_key_range_search(table, 8, 4, kMax / 2, 10, 0, kMax)),
            "corrupt record: u64 offset overflow");
}

// Key layouts the guided search must answer exactly as std::lower_bound does, for every key around each
// stored one and beyond both ends, never reading a row outside the table, and with a bounded number of
// reads however skewed the keys are.
TEST(PayloadReader, GuidedLowerBoundMatchesLowerBound) {
  struct Layout {
    const char* name;
    std::vector<std::uint64_t> keys;
  };
  std::vector<Layout> layouts = {
      {"empty", {}},
      {"one", {7}},
      {"two", {3, 9}},
      {"dense", {}},
      {"dense with holes", {}},
      {"repeats", {1, 1, 1, 2, 2, 5, 5, 5, 5, 9}},
      {"all equal", {4, 4, 4, 4, 4}},
      {"skewed", {}},
      {"extremes", {0, 1, 2, kMax - 2, kMax - 1, kMax}},
  };
  for (std::uint64_t i = 0; i < 5000; ++i) layouts[3].keys.push_back(1000 + i);
  for (std::uint64_t i = 0; i < 5000; ++i) {
    if (i % 7 != 3 && (i < 2000 || i > 2600)) layouts[4].keys.push_back(i * 3);
  }
  for (std::uint64_t i = 0; i < 60; ++i) layouts[7].keys.push_back(std::uint64_t{1} << i);
  for (const Layout& layout : layouts) {
    const std::vector<std::uint64_t>& keys = layout.keys;
    std::vector<std::uint64_t> probes = {0, 1, kMax};
    for (std::uint64_t k : keys) {
      probes.push_back(k);
      if (k > 0) probes.push_back(k - 1);
      if (k < kMax) probes.push_back(k + 1);
    }
    const std::uint64_t n = keys.size();
    std::uint64_t most_reads = 0;
    for (std::uint64_t probe : probes) {
      std::uint64_t reads = 0;
      auto got = guided_lower_bound(n, probe, [&](std::uint64_t row) -> Result<std::uint64_t> {
        EXPECT_LT(row, n) << layout.name;
        ++reads;
        return keys.at(row);
      });
      const auto want = static_cast<std::uint64_t>(std::lower_bound(keys.begin(), keys.end(), probe) - keys.begin());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want) << layout.name << " key " << probe;
      most_reads = std::max(most_reads, reads);
    }
    // Two guesses' worth of bracketing and bisection, plus the end rows, whatever the spread of the keys.
    const std::uint64_t log2n = n <= 1 ? 0 : 64 - static_cast<std::uint64_t>(std::countl_zero(n - 1));
    EXPECT_LE(most_reads, 2 * log2n + 8) << layout.name;
  }
}

// On dense runs of ids the guess lands on the row: a handful of reads, not one per halving.
TEST(PayloadReader, GuidedLowerBoundOnDenseIdsReadsLittle) {
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < 1'000'000; ++i) keys.push_back(500 + i);
  for (std::uint64_t probe : {std::uint64_t{501}, std::uint64_t{123'456}, std::uint64_t{999'999}}) {
    std::uint64_t reads = 0;
    auto got = guided_lower_bound(keys.size(), probe, [&](std::uint64_t row) -> Result<std::uint64_t> {
      ++reads;
      return keys.at(row);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, probe - 500);
    EXPECT_LE(reads, 6u) << probe;
  }
}

// A damaged (unsorted) table may give any row, but never reads outside it, and a failing read ends the
// search with its error.
TEST(PayloadReader, GuidedPartitionPointOnDamagedTables) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint64_t n = 1 + rng() % 300;
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys) k = rng() % 1000;
    const std::uint64_t probe = rng() % 1000;
    auto got = guided_lower_bound(n, probe, [&](std::uint64_t row) -> Result<std::uint64_t> {
      EXPECT_LT(row, n);
      return keys.at(row);
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_LE(*got, n);
  }
  const Bytes table = key_table({1, 2, 3, 4}, 16);
  auto read = [&](std::uint64_t row) { return read_u64_at(table, offset_at(8, row, 16)); };
  EXPECT_EQ(outcome(guided_lower_bound(100, 3, read)), past_end("u64", 8 + 16 * 99, table.size()));
  EXPECT_EQ(guided_lower_bound(4, 3, read).value(), 2u);
}

// The keyed find answers the first row holding the key (none when no row does) on every layout, whether
// the interpolated row holds the key at once or the search has to bracket it: dense runs, runs with holes,
// repeated keys (also a repeat right at the interpolated row), and keys beyond both ends; a row count that
// overruns the payload fails whatever the key.
TEST(PayloadReader, TableFindU64KeyAnswersFirstEqualRow) {
  struct Layout {
    const char* name;
    std::vector<std::uint64_t> keys;
  };
  std::vector<Layout> layouts = {
      {"one", {7}},
      {"two", {3, 9}},
      {"dense", {}},
      {"dense with holes", {}},
      {"repeat at the interpolated row", {10, 11, 12, 12, 14, 15}},
      {"repeats", {1, 1, 1, 2, 2, 5, 5, 5, 5, 9}},
      {"all equal", {4, 4, 4, 4}},
      {"extremes", {0, 1, 2, kMax - 2, kMax - 1, kMax}},
  };
  for (std::uint64_t i = 0; i < 3000; ++i) layouts[2].keys.push_back(1000 + i);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    if (i % 7 != 3) layouts[3].keys.push_back(1000 + i);
  }
  for (const Layout& layout : layouts) {
    const std::vector<std::uint64_t>& keys = layout.keys;
    const Bytes table = key_table(keys, 24);
    std::vector<std::uint64_t> probes = {0, 1, kMax};
    for (std::uint64_t k : keys) {
      probes.push_back(k);
      if (k > 0) probes.push_back(k - 1);
      if (k < kMax) probes.push_back(k + 1);
    }
    for (std::uint64_t probe : probes) {
      auto got = table_find_u64_key(table, 8, keys.size(), 24, probe);
      ASSERT_TRUE(got.has_value()) << layout.name;
      const auto first = std::find(keys.begin(), keys.end(), probe);
      const std::optional<std::uint64_t> want =
          first == keys.end() ? std::nullopt : std::optional<std::uint64_t>(first - keys.begin());
      EXPECT_EQ(*got, want) << layout.name << " key " << probe;
    }
  }
  const Bytes table = key_table({1, 2, 3, 4}, 16);
  for (std::uint64_t probe : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{50}}) {
    EXPECT_EQ(outcome(table_find_u64_key(table, 8, 100, 16, probe)), past_end("u64", 8 + 16 * 99, table.size()))
        << probe;
  }
}

}  // namespace
}  // namespace velvaroot
