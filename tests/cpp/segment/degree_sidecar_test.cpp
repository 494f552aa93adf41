/*
 * Tests the degree sidecar format, which has four parts. A 32-byte header holds the magic,
 * version, block size 256, entry count and block count. A block index holds one 16-byte pair
 * (first node id, start index) for each 256 entries. Then come 64-byte entries sorted by node id,
 * and finally a CRC32 over everything before it. Helpers build little-endian bytes by hand, edit
 * encoded files and reseal their checksum, so each refusal can be matched to an exact message at
 * each level: header-only parse, full validate, decode, and lookup through a view. The merge tests
 * sum several views per node id, drop zero sums, and compare the written bytes with a direct
 * encoding of the expected entries, also for mapped files and failing sinks.
 */
#include "segment/degree_sidecar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/file_io.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of v, least significant first, so put_le(out, 256, 4) adds 00 01
// 00 00.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites `width` bytes at offset in the same little-endian order; offset + width must lie
// inside bytes, as indexing is unchecked.
void poke_le(Bytes& bytes, std::size_t offset, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes the trailing checksum after a test has edited the body.
void reseal(Bytes& bytes) {
  // The checksum covers every byte but the last four, where the result is stored; bytes must hold
  // at least four bytes.
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 4));
  poke_le(bytes, bytes.size() - 4, crc.crc(), 4);
}

// Sets only the outgoing count and weight; every other field of the delta keeps its default.
NodeDegreeDelta out_edges(std::int64_t count, double weight) {
  return NodeDegreeDelta{.out_count = count, .out_weight_sum = weight};
}

// Gives n entries with ids first, first + step, and so on (10, 13, 16 for n = 3); out_count is i +
// 1, so no entry is ever a zero delta.
std::vector<DegreeEntry> ascending_entries(std::size_t n, NodeId first = 10, NodeId step = 3) {
  std::vector<DegreeEntry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back({.node_id = first + step * i,
                       .delta = {.out_count = static_cast<std::int64_t>(i) + 1,
                                 .in_count = -static_cast<std::int64_t>(i),
                                 .out_weight_sum = 0.5 * static_cast<double>(i),
                                 .time_bounded_count = static_cast<std::int64_t>(i % 3)}});
  }
  return entries;
}

// On refusal records a test failure and returns an empty vector, so the calling test still runs
// its other checks.
Bytes encode(const std::vector<DegreeEntry>& entries) {
  auto bytes = degree_sidecar_encode(entries);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
  return bytes.value_or(Bytes{});
}

// Returns "<ok>" for a success, so an expected refusal that passes shows up as a message mismatch;
// every refusal here must be of kind CorruptRecord.
std::string error_text(const Result<DegreeSidecarHeader>& r) {
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord);
  return r.error().message();
}

// Serves a byte vector it owns through the MappedFile interface, so open can be tested without a
// file.
class VectorMappedFile final : public MappedFile {
 public:
  explicit VectorMappedFile(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const noexcept override { return bytes_; }

 private:
  Bytes bytes_;
};

// Collects written bytes in `out`; the call whose zero-based index equals fail_at_write fails with
// an I/O error, and with the SIZE_MAX default no call fails in these tests.
class BufferSink final : public DegreeSidecarSink {
 public:
  explicit BufferSink(std::size_t fail_at_write = SIZE_MAX) : fail_at_write_(fail_at_write) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    // The post-increment compares the old count, so fail_at_write = 0 fails the first call; a
    // failed call appends nothing.
    if (writes_++ == fail_at_write_) return fail(EngineError::io_message("disk full"));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes out;

 private:
  std::size_t fail_at_write_;
  std::size_t writes_ = 0;
};

// Builds the expected file field by field to pin the layout: 32-byte header, one 16-byte block
// pair, two 64-byte entries, four checksum bytes.
TEST(DegreeSidecarFormat, ByteLayoutOfTwoEntries) {
  const std::vector<DegreeEntry> entries = {
      {.node_id = 7,
       .delta = {.out_count = 2,
                 .in_count = -1,
                 .out_weight_sum = 1.5,
                 .in_weight_sum = -0.25,
                 .self_loop_count = 1,
                 .self_loop_weight_sum = 0.75,
                 .time_bounded_count = 3}},
      {.node_id = 0x0102030405060708ULL, .delta = out_edges(-4, -2.0)},
  };
  Bytes expected;
  // The std::string made from the literal excludes the terminator, so exactly the eight magic
  // bytes are pushed.
  for (char c : std::string("VRDDLT01")) expected.push_back(static_cast<std::uint8_t>(c));
  // After the magic: version 1 and block size 256 as u32, then entry count 2 and block count 1 as
  // u64.
  put_le(expected, 1, 4);
  put_le(expected, 256, 4);
  put_le(expected, 2, 8);
  put_le(expected, 1, 8);
  put_le(expected, 7, 8);  // block 0: first node id, start index
  put_le(expected, 0, 8);
  // Each entry is eight u64 fields: node id, then the delta, with signed counts in two's
  // complement and doubles as their raw IEEE bits.
  for (const DegreeEntry& e : entries) {
    // The second id 0x0102030405060708 has a different value in each byte, so any wrong byte order
    // changes the expected bytes.
    put_le(expected, e.node_id, 8);
    put_le(expected, static_cast<std::uint64_t>(e.delta.out_count), 8);
    put_le(expected, static_cast<std::uint64_t>(e.delta.in_count), 8);
    put_le(expected, std::bit_cast<std::uint64_t>(e.delta.out_weight_sum), 8);
    put_le(expected, std::bit_cast<std::uint64_t>(e.delta.in_weight_sum), 8);
    put_le(expected, static_cast<std::uint64_t>(e.delta.self_loop_count), 8);
    put_le(expected, std::bit_cast<std::uint64_t>(e.delta.self_loop_weight_sum), 8);
    put_le(expected, static_cast<std::uint64_t>(e.delta.time_bounded_count), 8);
  }
  // Placeholder for the checksum, which reseal then computes over the 176 bytes before it.
  put_le(expected, 0, 4);
  reseal(expected);

  const Bytes bytes = encode(entries);
  // 36 + 16 + 128 = 180: header and checksum, one block pair, two entries.
  ASSERT_EQ(bytes.size(), 36u + 16 + 128);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VRDDLT01");
  auto decoded = degree_sidecar_decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, entries);
}

TEST(DegreeSidecarFormat, EmptySidecarIsHeaderAndChecksum) {
  // An empty sidecar has no block pairs and no entries: 32 header bytes plus the checksum.
  const Bytes bytes = encode({});
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(DegreeSidecar::validate(bytes), (DegreeSidecarHeader{0, 0}));
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(bytes.data(), 32));
  // Reads the stored checksum little-endian; byte 35 is widened to uint32 first because an int
  // shifted left by 24 overflows when the byte is 0x80 or more.
  EXPECT_EQ(bytes[32] | bytes[33] << 8 | bytes[34] << 16 | static_cast<std::uint32_t>(bytes[35]) << 24, crc.crc());
  auto view = DegreeSidecarView::parse(bytes);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->find(0).has_value());
  EXPECT_FALSE(view->find(42).has_value());
}

// Block count is the entry count divided by 256, rounded up: 256 entries still fit one block, 257
// need two, 513 need three.
TEST(DegreeSidecarFormat, BlocksStartEvery256Entries) {
  struct Case {
    std::size_t entries;
    std::uint64_t blocks;
  };
  for (const Case c : {Case{1, 1}, Case{255, 1}, Case{256, 1}, Case{257, 2}, Case{300, 2}, Case{513, 3}}) {
    SCOPED_TRACE(c.entries);
    const auto entries = ascending_entries(c.entries);
    const Bytes bytes = encode(entries);
    // For example 300 entries: 36 + 16 * 2 + 64 * 300 = 19268 bytes.
    EXPECT_EQ(bytes.size(), 36 + 16 * c.blocks + 64 * c.entries);
    auto view = DegreeSidecarView::parse(bytes);
    ASSERT_TRUE(view) << view.error().display();
    ASSERT_EQ(view->block_count, c.blocks);
    for (std::uint64_t k = 0; k < c.blocks; ++k) {
      std::uint64_t block_first = 0;
      std::uint64_t block_start = 0;
      // Builds each u64 from its most significant byte (index 7) down; block k's first id sits at
      // 32 + 16k and its start index at 40 + 16k.
      for (int i = 7; i >= 0; --i) {
        block_first = block_first << 8 | bytes[32 + 16 * k + i];
        block_start = block_start << 8 | bytes[40 + 16 * k + i];
      }
      // Block k begins at entry 256k and records that entry's node id.
      EXPECT_EQ(block_start, 256 * k);
      EXPECT_EQ(block_first, entries[256 * k].node_id);
    }
    EXPECT_TRUE(DegreeSidecar::validate(bytes));
  }
}

TEST(DegreeSidecarFormat, PointLookupFindsEveryEntryAndNothingElse) {
  for (std::size_t n : {1u, 2u, 255u, 256u, 257u, 700u}) {
    SCOPED_TRACE(n);
    // With ids 100, 105, 110, and so on, every id + 1 falls in a gap or past the last entry, and 0
    // and 99 lie below the first.
    const auto entries = ascending_entries(n, /*first=*/100, /*step=*/5);
    const Bytes bytes = encode(entries);
    auto view = DegreeSidecarView::parse(bytes);
    ASSERT_TRUE(view);
    for (const DegreeEntry& e : entries) {
      auto found = view->find(e.node_id);
      ASSERT_TRUE(found.has_value()) << e.node_id;
      EXPECT_EQ(*found, e.delta);
      EXPECT_FALSE(view->find(e.node_id + 1).has_value());  // between two entries, or past the last
    }
    EXPECT_FALSE(view->find(0).has_value());
    EXPECT_FALSE(view->find(99).has_value());  // below the first block's first id
    // The largest NodeId is above every entry and probes the upper edge of the last block.
    EXPECT_FALSE(view->find(std::numeric_limits<NodeId>::max()).has_value());
  }
}

TEST(DegreeSidecarFormat, HeaderCheckRefusesWithExactTexts) {
  // Three entries make a 244-byte file, 32 + 16 + 3 * 64 + 4; the edits below hit version at
  // offset 8, block size at 12, entry count at 16 and block count at 24.
  const Bytes valid = encode(ascending_entries(3));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"35 bytes", [](Bytes& b) { b.resize(35); }, "degree sidecar length 35 is smaller than header"},
      {"empty", [](Bytes& b) { b.clear(); }, "degree sidecar length 0 is smaller than header"},
      {"magic", [](Bytes& b) { b[7] = '2'; }, "degree sidecar magic mismatch"},
      {"version", [](Bytes& b) { poke_le(b, 8, 2, 4); }, "unsupported degree sidecar version 2"},
      {"block size", [](Bytes& b) { poke_le(b, 12, 255, 4); }, "unsupported degree sidecar block size 255"},
      {"blocks for no entries",
       [](Bytes& b) {
         // Cuts the file to header and checksum and claims zero entries, so only the block count
         // is wrong: zero entries need zero blocks.
         b.resize(36);
         poke_le(b, 16, 0, 8);
         poke_le(b, 24, 1, 8);
       },
       "degree sidecar block count 1 does not match entry count 0"},
      {"too many blocks", [](Bytes& b) { poke_le(b, 24, 2, 8); },
       "degree sidecar block count 2 does not match entry count 3"},
      {"entry count 2^58",
       [](Bytes& b) {
         // 2^58 entries of 64 bytes need 2^64 bytes, which a u64 cannot hold; 2^50 is 2^58 / 256,
         // so the block count check passes and the length check is reached.
         poke_le(b, 16, std::uint64_t{1} << 58, 8);
         poke_le(b, 24, std::uint64_t{1} << 50, 8);
       },
       "degree sidecar entries length overflow"},
      {"total length overflows",
       [](Bytes& b) {
         // (2^58 - 1) * 64 = 2^64 - 64 still fits, but adding header, checksum and 2^50
         // sixteen-byte block pairs overflows the total.
         poke_le(b, 16, (std::uint64_t{1} << 58) - 1, 8);
         poke_le(b, 24, std::uint64_t{1} << 50, 8);
       },
       "degree sidecar length overflow"},
      {"one more entry claimed", [](Bytes& b) { poke_le(b, 16, 4, 8); },
       "degree sidecar length 244 does not match expected 308"},
      {"truncated by one byte", [](Bytes& b) { b.pop_back(); },
       "degree sidecar length 243 does not match expected 244"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "degree sidecar length 245 does not match expected 244"},
  };
  // Each case edits a fresh copy; claiming four entries expects 32 + 16 + 4 * 64 + 4 = 308 bytes
  // against the 244 present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = valid;
    c.edit(bytes);
    EXPECT_EQ(error_text(DegreeSidecar::parse_header(bytes)), c.message);
    // Full validation runs the header check first, so it reports the same first fault.
    EXPECT_EQ(error_text(DegreeSidecar::validate(bytes)), c.message);
    // Decode must refuse with the same first fault text as both checks above.
    auto decoded = degree_sidecar_decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

// Each proper prefix, the empty one included, is shorter than the header or than the length the
// header claims, so header parse and decode must both refuse it.
TEST(DegreeSidecarFormat, EveryTruncationIsRefused) {
  const Bytes valid = encode(ascending_entries(300));
  for (std::size_t len = 0; len < valid.size(); ++len) {
    const std::span<const std::uint8_t> prefix(valid.data(), len);
    ASSERT_FALSE(DegreeSidecar::parse_header(prefix)) << len;
    ASSERT_FALSE(degree_sidecar_decode(prefix)) << len;
  }
}

TEST(DegreeSidecarFormat, FullValidationRefusesWithExactTexts) {
  const auto entries = ascending_entries(300);
  const Bytes valid = encode(entries);
  // Two blocks for 300 entries, so entries start at 32 + 16 * 2 = 64 and entry i at 64 + 64i.
  const std::size_t entries_at = 32 + 16 * 2;
  auto entry = [&](std::size_t i) { return entries_at + 64 * i; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    bool reseal;
    std::string message;
  };
  // Inside an entry the fields sit at offsets 0 (node id), 8 (out_count), 16 (in_count), 24
  // (out_weight_sum), 32 (in_weight_sum), 40, 48 and 56. The first two cases leave the checksum
  // stale; the rest reseal it so the deeper check is reached.
  const std::vector<Case> cases = {
      {"body byte flipped", [&](Bytes& b) { b[entry(5) + 9] ^= 1; }, false, "degree sidecar CRC mismatch"},
      {"checksum flipped", [](Bytes& b) { b.back() ^= 0x80; }, false, "degree sidecar CRC mismatch"},
      {"first entry zero",
       [&](Bytes& b) { std::fill(b.begin() + entry(0) + 8, b.begin() + entry(1), 0); }, true,
       "degree sidecar contains zero delta at entry 0"},
      {"last entry zero with -0.0 sums",
       [&](Bytes& b) {
         // Zeroes every delta field of entry 299 but keeps its node id; both weight fields at 24
         // and 48 then get -0.0, which must still count as zero.
         std::fill(b.begin() + entry(299) + 8, b.begin() + entry(300), 0);
         poke_le(b, entry(299) + 24, std::bit_cast<std::uint64_t>(-0.0), 8);
         poke_le(b, entry(299) + 48, std::bit_cast<std::uint64_t>(-0.0), 8);
       },
       true, "degree sidecar contains zero delta at entry 299"},
      {"repeated node id",
       [&](Bytes& b) { poke_le(b, entry(3), entries[2].node_id, 8); }, true,
       "degree sidecar node IDs are not strictly sorted at entry 3"},
      {"descending node id", [&](Bytes& b) { poke_le(b, entry(1), 1, 8); }, true,
       "degree sidecar node IDs are not strictly sorted at entry 1"},
      {"block start moved", [](Bytes& b) { poke_le(b, 40 + 16, 255, 8); }, true,
       "degree sidecar block 1 starts at 255, expected 256"},
      {"block first node wrong", [](Bytes& b) { poke_le(b, 32 + 16, 12345, 8); }, true,
       "degree sidecar block 1 first node 12345 does not match entry " + std::to_string(entries[256].node_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = valid;
    c.edit(bytes);
    // Resealing makes the CRC match again, so the reported fault is the edited field and not the
    // checksum.
    if (c.reseal) reseal(bytes);
    // Opening checks only the header: these faults pass it.
    EXPECT_TRUE(DegreeSidecar::parse_header(bytes));
    EXPECT_EQ(error_text(DegreeSidecar::validate(bytes)), c.message);
  }
}

TEST(DegreeSidecarFormat, NaNWeightSumIsNotZero) {
  // The only nonzero field is a NaN weight; it is not a zero delta, so encode and validate accept
  // it, and find must return the NaN.
  std::vector<DegreeEntry> entries = {{.node_id = 3, .delta = {.in_weight_sum = std::nan("")}}};
  const Bytes bytes = encode(entries);
  EXPECT_TRUE(DegreeSidecar::validate(bytes));
  auto view = DegreeSidecarView::parse(bytes);
  ASSERT_TRUE(view);
  auto found = view->find(3);
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::isnan(found->in_weight_sum));
}

TEST(DegreeSidecarFormat, ReadEntryIsBoundsChecked) {
  const Bytes bytes = encode(ascending_entries(2));
  // The middle argument 1 matches the file's single block, so entries start at 32 + 16 = 48 and
  // entry 1 at 112 in the 180-byte file.
  auto last = DegreeSidecar::read_entry(bytes, 1, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->out_count, 2);
  // Entry 2 would start at 176; its first eight-byte read ends at 184, past the 180 bytes, which
  // is the offset the message reports.
  auto past = DegreeSidecar::read_entry(bytes, 1, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(past.error().message(), "degree sidecar u64 read at offset 184 exceeds length 180");
  // 64 * 2^60 does not fit in 64 bits; the expected message shows the offset pinned at the u64
  // maximum, not wrapped to a small value.
  auto absurd = DegreeSidecar::read_entry(bytes, 1, std::uint64_t{1} << 60);
  ASSERT_FALSE(absurd);
  EXPECT_EQ(absurd.error().message(), "degree sidecar u64 read at offset 18446744073709551615 exceeds length 180");
}

// Encoder refusals are InvalidOperation, unlike the CorruptRecord kind used by the readers.
TEST(DegreeSidecarFormat, EncoderRefusesEntriesThatBreakTheFlushContract) {
  struct Case {
    std::vector<DegreeEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{5, out_edges(1, 1.0)}, {5, out_edges(2, 1.0)}},
       "sorted degree sidecar entries must be strictly ordered by node id"},
      {{{6, out_edges(1, 1.0)}, {5, out_edges(2, 1.0)}},
       "sorted degree sidecar entries must be strictly ordered by node id"},
      // The zero test of an entry comes before its ordering test.
      {{{5, out_edges(1, 1.0)}, {5, NodeDegreeDelta{.out_weight_sum = -0.0}}},
       "sorted degree sidecar entries must not include zero deltas"},
      {{{1, NodeDegreeDelta{}}}, "sorted degree sidecar entries must not include zero deltas"},
  };
  // Equal ids and descending ids both break strict order; a lone -0.0 weight is still a zero
  // delta.
  for (const Case& c : cases) {
    auto r = degree_sidecar_encode(c.entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The payload sits 192 bytes into the mapped file behind filler bytes; open takes that offset and
// the payload length.
TEST(DegreeSidecarFormat, OpenBindsThePayloadBehindAnIdentityHeader) {
  const auto entries = ascending_entries(20);
  const Bytes payload = encode(entries);
  Bytes file(192, 0xAB);
  file.insert(file.end(), payload.begin(), payload.end());
  auto mapped = std::make_shared<VectorMappedFile>(file);

  auto sidecar = DegreeSidecar::open(mapped, 192, payload.size());
  ASSERT_TRUE(sidecar) << sidecar.error().display();
  EXPECT_EQ(sidecar->entry_count(), 20u);
  EXPECT_EQ(sidecar->block_count(), 1u);
  EXPECT_EQ(sidecar->find(entries[7].node_id), entries[7].delta);

  // A length reaching one byte past the mapping must be refused as corruption.
  auto past_end = DegreeSidecar::open(mapped, 192, payload.size() + 1);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().kind(), ErrorKind::CorruptRecord);
  // Here offset + length wraps around u64, and open must still refuse.
  auto wrapping = DegreeSidecar::open(mapped, std::numeric_limits<std::uint64_t>::max(), 2);
  ASSERT_FALSE(wrapping);
  auto bad_version = file;
  // Changes the version field at payload offset 8, showing that open checks the header at the
  // given offset.
  poke_le(bad_version, 192 + 8, 9, 4);
  auto refused = DegreeSidecar::open(std::make_shared<VectorMappedFile>(bad_version), 192, payload.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported degree sidecar version 9");
}

// Damaged sidecars: every reader must answer with a value or an error, never read out of bounds (the
// sanitizers watch this test).
TEST(DegreeSidecarFormat, RandomlyDamagedPayloadsNeverCrash) {
  // A new seed each run, recorded in the trace so a failing round can be replayed.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // 600 entries with ids 1, 8, 15, up to 4194, so probes below 5000 hit both entries and gaps.
  const Bytes valid = encode(ascending_entries(600, 1, 7));
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = valid;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Each xor mask is 1 to 255, so a single flip always changes its byte; two flips on one byte
    // can still cancel.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // A quarter of the rounds also cut the file to a random shorter length.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    // Resealing half the time lets damaged bodies past the CRC, so the checks behind it get
    // exercised; files under 36 bytes are left as they are.
    if (rng() % 2 == 0 && bytes.size() >= 36) reseal(bytes);
    auto view = DegreeSidecarView::parse(bytes);
    if (!view) continue;
    for (int probe = 0; probe < 20; ++probe) (void)view->find(rng() % 5000);
    auto decoded = degree_sidecar_decode(bytes);
    if (decoded) {
      // Whatever survives full validation is a valid sidecar that re-encodes to the same bytes.
      auto again = degree_sidecar_encode(*decoded);
      ASSERT_TRUE(again);
      // Any file that decodes must be byte for byte what the encoder produces for its entries.
      EXPECT_EQ(*again, bytes);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Merge

std::vector<DegreeSidecarView> views_of(const std::vector<Bytes>& payloads) {
  // A source that fails to parse records a failure and is skipped, so the result can be shorter
  // than the input.
  std::vector<DegreeSidecarView> views;
  for (const Bytes& p : payloads) {
    auto v = DegreeSidecarView::parse(p);
    EXPECT_TRUE(v) << v.error().display();
    if (v) views.push_back(*v);
  }
  return views;
}

TEST(DegreeSidecarMerge, CancellingNodesVanishAndSingleSourceNodesAreCopied) {
  const NodeDegreeDelta unique{.out_count = 3,
                               .in_count = -2,
                               .out_weight_sum = 1.25,
                               .in_weight_sum = 0.5,
                               .self_loop_count = 1,
                               .self_loop_weight_sum = 0.25,
                               .time_bounded_count = 4};
  // Node 1 cancels between the first and third sources, node 4 appears once, and node 9 sums to
  // out_count 3 and weight 1.5; the empty middle source adds nothing.
  const std::vector<Bytes> payloads = {
      encode({{1, out_edges(1, 2.0)}, {4, unique}, {9, out_edges(2, 1.0)}}),
      encode({}),
      encode({{1, out_edges(-1, -2.0)}, {9, out_edges(1, 0.5)}}),
  };
  const auto views = views_of(payloads);
  BufferSink sink;
  auto written = degree_sidecar_write_merged(views, sink);
  ASSERT_TRUE(written) << written.error().display();
  // The returned count is the number of entries written: nodes 4 and 9.
  EXPECT_EQ(*written, 2u);
  auto decoded = degree_sidecar_decode(sink.out);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, (std::vector<DegreeEntry>{{4, unique}, {9, out_edges(3, 1.5)}}));
  // The merged file is byte-identical to encoding the merged entries directly.
  EXPECT_EQ(sink.out, encode(*decoded));
}

TEST(DegreeSidecarMerge, RandomSourcesMatchAPlainSum) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 20; ++round) {
    const std::size_t source_count = 1 + rng() % 5;
    std::vector<Bytes> payloads;
    // Plain per-node sum over all sources, added in source order.
    std::map<NodeId, NodeDegreeDelta> model;
    for (std::size_t s = 0; s < source_count; ++s) {
      std::map<NodeId, NodeDegreeDelta> one;
      const std::size_t n = rng() % 700;
      for (std::size_t i = 0; i < n; ++i) {
        const NodeId id = rng() % 1500;
        // Small counts and quarter weights: sums are exact, and cancellations happen often.
        one[id].add({.out_count = static_cast<std::int64_t>(rng() % 3) - 1,
                     .in_weight_sum = 0.25 * static_cast<double>(static_cast<int>(rng() % 5) - 2)});
      }
      std::vector<DegreeEntry> entries;
      for (const auto& [id, d] : one) {
        // Zero per-source sums are dropped, as the encoder refuses them.
        if (d.is_zero()) continue;
        entries.push_back({id, d});
        model[id].add(d);
      }
      payloads.push_back(encode(entries));
    }
    std::vector<DegreeEntry> expected;
    for (const auto& [id, d] : model) {
      if (!d.is_zero()) expected.push_back({id, d});
    }
    BufferSink sink;
    auto written = degree_sidecar_write_merged(views_of(payloads), sink);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected.size());
    auto decoded = degree_sidecar_decode(sink.out);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, expected);
  }
}

// The merge of a compaction of many flushes: dozens of sources, each covering most of a dense id range (the
// nodes a bulk load's edges touch), plus scattered ids far apart and at the top of the id space, weights
// whose sums depend on the order they are added in, and nodes that cancel out. The merged file holds the
// entries the heap merge over the same sources yields, summed in source order, and nothing else.
TEST(DegreeSidecarMerge, ManySourcesOverWideIdRangesMatchTheHeapMerge) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // 1e17 and -1e17 make sums depend on order: (1e17 + 0.1) - 1e17 is 0 in doubles, not 0.1. -0.0
  // and NaN test how signs and NaN pass through.
  const double weights[] = {0.1, -0.0, 1e17, -1e17, 3.3, std::nan(""), -0.7};
  for (const std::size_t source_count : {1u, 7u, 40u}) {
    SCOPED_TRACE(::testing::Message() << source_count << " sources");
    std::vector<Bytes> payloads;
    for (std::size_t s = 0; s < source_count; ++s) {
      std::map<NodeId, NodeDegreeDelta> one;
      // Each id in 1 to 29999 is kept with chance 3/4; time_bounded_count 1 keeps every such delta
      // nonzero.
      for (NodeId id = 1; id < 30'000; ++id) {
        if (rng() % 4 == 0) continue;
        one[id] = {.out_count = static_cast<std::int64_t>(rng() % 3) - 1,
                   .in_weight_sum = weights[rng() % std::size(weights)],
                   .time_bounded_count = 1};
      }
      // Thirty ids drawn from the whole 64-bit range, plus one of the three largest ids.
      for (int k = 0; k < 30; ++k) one[rng()] = out_edges(1, 0.5);
      one[std::numeric_limits<NodeId>::max() - rng() % 3] = out_edges(1, 0.25);
      // Cancelled by the next source, unless this is the last one.
      one[40'000] = out_edges(s % 2 == 0 ? 1 : -1, s % 2 == 0 ? 2.0 : -2.0);
      std::vector<DegreeEntry> entries;
      for (const auto& [id, d] : one) {
        if (!d.is_zero()) entries.push_back({id, d});
      }
      payloads.push_back(encode(entries));
    }
    const auto views = views_of(payloads);
    std::vector<DegreeEntry> expected;
    // The expected entries come from the merge iterator; next yields an error, an empty optional
    // at the end, or the next summed entry.
    auto heap = DegreeSidecarMerge::start(views);
    ASSERT_TRUE(heap);
    for (;;) {
      auto next = heap->next();
      ASSERT_TRUE(next);
      if (!next->has_value()) break;
      expected.push_back(**next);
    }
    BufferSink sink;
    auto written = degree_sidecar_write_merged(views, sink);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, expected.size());
    // Byte equality: NaN sums and signed zeros compare by their bits, and the block index comes along.
    EXPECT_TRUE(sink.out == encode(expected)) << "merged " << sink.out.size() << " bytes";
  }
}

// Resident file pages, as this process is charged for them.
std::uint64_t resident_file_kib() {
  // RssFile is given in kB; stoull skips the spaces after the eight-character label and stops at "
  // kB". Returns 0 if the file or line is missing, and then the bound below holds trivially.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

// A compaction merges the mapped sidecars of all its inputs. Each is passed once, so its pages leave the
// process behind the merge instead of all of them staying resident to its end; the output is the same as
// from sidecars held on the heap.
TEST(DegreeSidecarMerge, MappedSourcesLeaveTheProcessBehindTheMerge) {
  // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created directory's
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_degree_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  FileSystem& fs = posix_file_system();
  // 160000 entries of 64 bytes are 10,240,000 bytes per source.
  constexpr NodeId kEntries = 160'000;  // 10 MiB of entries per source
  std::vector<Bytes> payloads;
  std::vector<std::unique_ptr<MappedFile>> maps;
  std::vector<DegreeSidecarView> mapped;
  for (NodeId source = 0; source < 2; ++source) {
    std::vector<DegreeEntry> entries;
    for (NodeId i = 0; i < kEntries; ++i) {
      // Source 0 takes odd ids 1, 3, 5 and source 1 even ids 2, 4, 6, so no ids overlap and all
      // 320000 entries survive the merge.
      entries.push_back({2 * i + source + 1, {.out_count = 1, .in_weight_sum = 0.5 * static_cast<double>(source)}});
    }
    payloads.push_back(encode(entries));
    const std::string path = dir + "/degree_" + std::to_string(source);
    auto file = fs.open(path, FileOpenOptions::read_write_create());
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write_at(0, payloads.back()));
    auto map = fs.map_read_only(path);
    ASSERT_TRUE(map);
    // The view reads from the mapping, so the mapping kept in maps must outlive every use of the
    // view.
    auto view = DegreeSidecarView::parse((*map)->bytes());
    ASSERT_TRUE(view) << view.error().display();
    mapped.push_back(*view);
    maps.push_back(std::move(*map));
  }
  const std::uint64_t before = resident_file_kib();
  BufferSink from_maps;
  ASSERT_TRUE(degree_sidecar_write_merged(mapped, from_maps));
  const std::uint64_t after = resident_file_kib();
  BufferSink from_heap;
  ASSERT_TRUE(degree_sidecar_write_merged(views_of(payloads), from_heap));
  EXPECT_EQ(from_maps.out, from_heap.out);
  // Both sources together are 20 MiB; what stays is a few partial pages and the block index.
  EXPECT_LE(after, before + 2 * 1024) << "resident file KiB before " << before << ", after " << after;
  // Drops the mappings before the files are deleted.
  maps.clear();
  std::filesystem::remove_all(dir);
}

TEST(DegreeSidecarMerge, BlockIndexOf257SurvivorsHasTwoBlocks) {
  // a holds ids 2, 4, up to 514.
  const auto a = ascending_entries(257, 2, 2);  // even ids
  std::vector<DegreeEntry> b;
  for (const DegreeEntry& e : a) {
    // Negating every field that ascending_entries sets makes a + b sum to zero for each even id.
    NodeDegreeDelta neg = e.delta;
    neg.out_count = -neg.out_count;
    neg.in_count = -neg.in_count;
    neg.out_weight_sum = -neg.out_weight_sum;
    neg.time_bounded_count = -neg.time_bounded_count;
    b.push_back({e.node_id, neg});  // cancels every even id ...
  }
  const auto c = ascending_entries(257, 1, 2);  // ... so only the odd ids survive
  const std::vector<Bytes> payloads = {encode(a), encode(b), encode(c)};
  // Computes the merged block index without writing: 257 survivors need two blocks, the second
  // starting at entry 256 with id 1 + 2 * 256 = 513.
  auto index = degree_sidecar_merged_block_index(views_of(payloads));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->entry_count, 257u);
  EXPECT_EQ(index->blocks, (std::vector<std::pair<NodeId, std::uint64_t>>{{1, 0}, {c[256].node_id, 256}}));
}

TEST(DegreeSidecarMerge, FirstWriteErrorEndsTheMerge) {
  // Ids 10, 13, up to 37 and 11, 14, up to 38 never coincide, so all 20 entries reach the output.
  const std::vector<Bytes> payloads = {encode(ascending_entries(10)), encode(ascending_entries(10, 11))};
  const auto views = views_of(payloads);
  // Every index must fail, so the merge makes more than 40 writes for this input; the sink's error
  // must come back with its kind and text unchanged.
  for (std::size_t fail_at : {0u, 3u, 7u, 40u}) {
    BufferSink sink(fail_at);
    auto r = degree_sidecar_write_merged(views, sink);
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
    EXPECT_EQ(r.error().message(), "disk full");
  }
}

}  // namespace
}  // namespace velvaroot
