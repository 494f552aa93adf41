/*
 * Tests the equality and range sidecar payloads: the exact bytes the writers produce, the checks
 * that reject damaged payloads with a message naming the first defect, and the readers that find a
 * group, page through postings and scan range entries. Writers stream bytes to a sink callback,
 * and equality_bytes and range_bytes collect them so tests can compare, patch and truncate whole
 * payloads. An equality payload is a count, a table of 20-byte entries (hash, id offset, 32-bit id
 * count) and the id lists. A range payload is a count followed by 32-byte entries, each a 24-byte
 * key and an id. Randomized rounds compare the range readers with a plain filter over sorted
 * entries and feed mutated payloads to every reader.
 */
#include "index/property_sidecar_format.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/fnv1a.hpp"
#include "index/index_testing.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {
namespace {

using indextest::Bytes;
using indextest::key_of;
using indextest::le32;
using indextest::le64;
using indextest::range_entry;

// Collects every chunk the writer emits. A write failure is reported as a test failure, and the
// bytes gathered so far are still returned.
Bytes equality_bytes(const EqualityGroups& groups) {
  Bytes out;
  auto ok = write_equality_sidecar_payload(groups, [&](std::span<const std::uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(ok) << ok.error().display();
  return out;
}

Bytes range_bytes(std::span<const RangeEntryKey> entries) {
  Bytes out;
  auto ok = write_range_sidecar_payload(entries, [&](std::span<const std::uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(ok) << ok.error().display();
  return out;
}

// Turns a status into "ok" or its display text, so the check cases can compare a single string.
std::string error_text(const Status& s) {
  return s ? std::string("ok") : s.error().display();
}

TEST(PropertySidecarFormat, EqualityPayloadIsByteExact) {
  EXPECT_EQ(equality_bytes({}), Bytes(8, 0)) << "an empty sidecar is just the zero count";

  Bytes expected;
  // Traced: a count of 2, then one 20-byte table entry per group, so ids start at 8 + 2 × 20 = 48.
  // Hash 5's two ids fill 48..63 and hash 16's one id sits at 64. The table is in ascending hash
  // order even though the initializer lists 16 first.
  le64(expected, 2);
  le64(expected, 5), le64(expected, 48), le32(expected, 2);   // group 0: ids at the table end
  le64(expected, 16), le64(expected, 64), le32(expected, 1);  // group 1: right after group 0's ids
  le64(expected, 1), le64(expected, 9), le64(expected, 3);
  const Bytes written = equality_bytes({{16, {3}}, {5, {1, 9}}});
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(legacy_equality_sidecar_groups(written));
}

TEST(PropertySidecarFormat, RangePayloadIsByteExact) {
  Bytes expected;
  le64(expected, 2);
  // The key of 1: class 2, biased exponent 0x80000000 big-endian, fraction with only its top bit set.
  Bytes one{2, 0x80, 0, 0, 0, 0x80};
  one.resize(24, 0);
  for (const std::uint64_t id : {4u, 7u}) {
    expected.insert(expected.end(), one.begin(), one.end());
    le64(expected, id);
  }
  const std::vector<RangeEntryKey> entries{range_entry(1, 4), range_entry(1, 7)};
  // The two entries share a key and differ only in id, which still makes them strictly increasing.
  const Bytes written = range_bytes(entries);
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(legacy_range_sidecar_entries(written));
  EXPECT_EQ(range_bytes({}), Bytes(8, 0));
}

// A group the 32-bit count cannot hold is refused instead of being written with a wrapped count.
TEST(PropertySidecarFormat, GroupCountBeyond32BitsIsRefused) {
  // Exactly 2^32 − 1 ids fit the 32-bit count. One more is a serialization error that names the
  // value hash.
  auto fits = equality_group_id_count(7, 0xffffffffull);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, 0xffffffffu);
  auto over = equality_group_id_count(7, 0x100000000ull);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::SerializationError);
  EXPECT_EQ(over.error().message(),
            "secondary equality sidecar group for value hash 7 holds 4294967296 ids, more than 4294967295");
}

TEST(PropertySidecarFormat, OversizedGroupWritesNothing) {
  int calls = 0;
  const EqualityGroups groups{{1, {1}}, {2, {1, 2, 3}}};
  auto ok = write_equality_sidecar_payload(
      groups,
      [&](std::span<const std::uint8_t>) -> Status {
        ++calls;
        return {};
      },
      /*max_group_ids=*/2);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "secondary equality sidecar group for value hash 2 holds 3 ids, more than 2");
  EXPECT_EQ(calls, 0) << "the count is checked before the first byte goes out";
}

// Sidecars written by flush, builder and compaction must agree with the lookups' probe hash: FNV-1a 64 over
// the value's canonical bytes, where every finite number has one 22-byte form.
TEST(PropertySidecarFormat, ValueHashCoversCanonicalBytes) {
  Bytes one{0x01, 2, 0, 0, 0, 0};  // number, positive, exponent 0, 16-byte magnitude 1
  one.resize(6 + 15, 0);
  one.push_back(1);
  ASSERT_EQ(one.size(), 22u);
  // Integer, unsigned and floating 1 share one hash, so a lookup using any numeric type finds
  // sidecar entries written from another.
  for (const PropValue& v : {PropValue::integer(1), PropValue::uinteger(1), PropValue::floating(1.0)}) {
    EXPECT_EQ(equality_value_hash(v), fnv1a64(one));
  }
  // Null is hashed apart from 0, while +0.0 and −0.0 share a hash.
  EXPECT_NE(equality_value_hash(PropValue::null()), equality_value_hash(PropValue::integer(0)));
  EXPECT_EQ(equality_value_hash(PropValue::floating(0.0)), equality_value_hash(PropValue::floating(-0.0)));
}

TEST(PropertySidecarFormat, SinkFailureIsReturned) {
  int calls = 0;
  // The sink fails on its first call. The writer stops there, writes no further chunk and returns
  // that error unchanged.
  auto ok = write_equality_sidecar_payload({{1, {1, 2}}}, [&](std::span<const std::uint8_t>) -> Status {
    ++calls;
    return fail(EngineError::io_message("disk full"));
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// One damaged-payload case: a label for failure output, the bytes to check, and the expected "ok"
// or display text.
struct CheckCase {
  std::string name;
  Bytes payload;
  std::string expected;  // "ok" or the display text
};

// Builds a range payload header that claims count entries and follows it with extra zero bytes, so
// count and length can disagree on purpose.
Bytes range_payload_with(std::uint64_t count, std::size_t extra) {
  Bytes b;
  le64(b, count);
  b.resize(b.size() + extra, 0);
  return b;
}

TEST(PropertySidecarFormat, RangeChecksNameTheFirstDefect) {
  const std::vector<RangeEntryKey> ok_entries{range_entry(1, 5), range_entry(1, 7), range_entry(2, 1)};
  const Bytes good = range_bytes(ok_entries);
  Bytes equal = range_bytes(std::vector<RangeEntryKey>{range_entry(1, 5), range_entry(1, 5)});
  Bytes descending = range_bytes(std::vector<RangeEntryKey>{range_entry(2, 1), range_entry(1, 9)});
  Bytes bad_class = good;
  // Byte 8 is the first byte of the first key, its class. Setting it to 3 gives an unknown class
  // while lengths and ordering stay valid.
  bad_class[8] = 3;
  Bytes longer = good;
  longer.push_back(0);
  // A range payload of n entries must be 8 + 32n bytes. Three entries give 104, so 105 fails, and
  // a count of 2 needs 72 bytes where only 40 are present. A count of 2^59 times 32 does not fit
  // 64 bits, so it is caught as overflow before any length compare.
  const std::vector<CheckCase> cases{
      {"valid", good, "ok"},
      {"empty", Bytes(8, 0), "ok"},
      {"seven bytes", Bytes(7, 0), "corrupt record: secondary range sidecar missing header"},
      {"count overflow", range_payload_with(std::uint64_t{1} << 59, 0),
       "corrupt record: secondary range sidecar index overflow"},
      {"one byte more", longer,
       "corrupt record: secondary range sidecar length 105 does not match expected fixed-width length 104"},
      {"one entry short", range_payload_with(2, 32),
       "corrupt record: secondary range sidecar length 40 does not match expected fixed-width length 72"},
      {"equal entries", equal,
       "corrupt record: secondary range sidecar entries are not strictly increasing at entry 1"},
      {"descending", descending,
       "corrupt record: secondary range sidecar entries are not strictly increasing at entry 1"},
      {"bad key class", bad_class, "corrupt record: numeric range sidecar key has invalid class"},
  };
  for (const CheckCase& c : cases) EXPECT_EQ(error_text(legacy_range_sidecar_entries(c.payload)), c.expected) << c.name;
}

TEST(PropertySidecarFormat, EqualityChecksNameTheFirstDefect) {
  const Bytes good = equality_bytes({{5, {1, 9}}, {16, {3}}});
  // Copies the valid payload with one eight-byte word replaced. In that payload the table entries
  // start at 8 and 28 (hash first, id offset at +8, count at +16), and ids 1, 9 and 3 sit at 48,
  // 56 and 64.
  auto patched = [&](std::size_t at, std::uint64_t v) {
    Bytes b = good;
    indextest::put_le64(b, at, v);
    return b;
  };
  // Both groups point at 48 with no ids, so the payload ends at the table's end. Empty ranges at
  // the same offset do not count as overlaps.
  Bytes zero_groups;  // two groups without ids, both at the table end
  le64(zero_groups, 2);
  le64(zero_groups, 1), le64(zero_groups, 48), le32(zero_groups, 0);
  le64(zero_groups, 2), le64(zero_groups, 48), le32(zero_groups, 0);
  Bytes gap = good;  // group 1 moved one id further, past a gap: readers accept it
  // Group 1 now starts at 72, and the appended id keeps it inside the file. Bytes 64..71 belong to
  // no group.
  indextest::put_le64(gap, 36, 72);
  le64(gap, 3);
  Bytes unordered_ids = good;
  // Group 0's first id becomes 9, equal to its second id, so the strict increase fails.
  indextest::put_le64(unordered_ids, 48, 9);
  Bytes huge_count;
  le64(huge_count, std::uint64_t{1} << 62);
  // Traced patches: offset 40 puts group 0 inside the 48-byte header and table, and offset 72 with
  // one id needs [72, 80) of a 72-byte file. An offset near 2^64 overflows when its 16 bytes are
  // added, hash 5 in group 1 repeats group 0's hash, and offset 56 starts inside group 0's [48,
  // 64). A count of 2^62 overflows at 20 bytes per entry, and a count of 3 needs 8 + 60 = 68 bytes
  // from an 8-byte file.
  const std::vector<CheckCase> cases{
      {"valid", good, "ok"},
      {"zero-id groups", zero_groups, "ok"},
      {"gap between groups", gap, "ok"},
      {"seven bytes", Bytes(7, 0), "corrupt record: secondary equality sidecar missing header"},
      {"count overflow", huge_count, "corrupt record: secondary equality sidecar index overflow"},
      {"table past the end", range_payload_with(3, 0),
       "corrupt record: secondary equality sidecar index length 68 exceeds file length 8"},
      {"group inside the table", patched(16, 40),
       "corrupt record: secondary equality sidecar group range [40, 56) exceeds file length 72"},
      {"group past the end", patched(36, 72),
       "corrupt record: secondary equality sidecar group range [72, 80) exceeds file length 72"},
      {"group end overflow", patched(16, ~std::uint64_t{0} - 3),
       "corrupt record: secondary equality sidecar group end overflow"},
      {"equal hashes", patched(28, 5),
       "corrupt record: secondary equality sidecar value hashes are not strictly increasing at group 1"},
      {"overlap", patched(36, 56),
       "corrupt record: secondary equality sidecar group 1 range [56, 64) overlaps a previous group"},
      {"ids not increasing", unordered_ids,
       "corrupt record: secondary equality sidecar group 0 node IDs are not strictly increasing"},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(error_text(legacy_equality_sidecar_groups(c.payload)), c.expected) << c.name;
  }
}

TEST(PropertySidecarFormat, EqualityFindBinarySearchesTheTable) {
  EqualityGroups groups;
  // Fifty groups make the table 8 + 20 × 50 = 1008 bytes. Each group holds two eight-byte ids, so
  // group h's ids start at 1008 + 16(h − 1).
  for (std::uint64_t h = 1; h <= 50; ++h) groups[h * 1000] = {h, h + 100};
  const Bytes payload = equality_bytes(groups);
  for (std::uint64_t h = 1; h <= 50; ++h) {
    // A miss is a successful result holding no group, which is distinct from an error. Each probe
    // between stored hashes checks that the search does not land on a neighbour.
    auto found = equality_sidecar_find(payload, h * 1000);
    ASSERT_TRUE(found && *found) << h;
    EXPECT_EQ((*found)->count, 2u);
    EXPECT_EQ((*found)->start, 8 + 20 * 50 + 16 * (h - 1));
    auto missing = equality_sidecar_find(payload, h * 1000 + 1);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
}

// (key value, id) entries 1/5, 1/7, 2/3, 3/1, 5/4.
class RangePostings : public ::testing::Test {
 protected:
  // Entries are in strictly increasing (key, id) order, which the range checks require.
  const std::vector<RangeEntryKey> entries{range_entry(1, 5), range_entry(1, 7), range_entry(2, 3), range_entry(3, 1),
                                           range_entry(5, 4)};
  const Bytes payload = range_bytes(entries);
  IdSet none;

  // Runs range_sidecar_postings with the given bounds, resume point, limit and tombstones (none by
  // default), and keeps only the ids of the hits.
  std::vector<std::uint64_t> ids(const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
                                 const std::optional<RangeEntryKey>& resume = std::nullopt, std::uint64_t limit = 100,
                                 const IdSet* tombstones = nullptr) {
    std::vector<RangeEntryKey> hits;
    auto ok = range_sidecar_postings(payload, tombstones ? *tombstones : none, lower, upper, resume, limit, hits);
    EXPECT_TRUE(ok) << ok.error().display();
    std::vector<std::uint64_t> out;
    for (const RangeEntryKey& h : hits) out.push_back(h.id);
    return out;
  }
};

RangeKeyBound incl(std::int64_t v) {
  return RangeKeyBound{key_of(v), true};
}
RangeKeyBound excl(std::int64_t v) {
  return RangeKeyBound{key_of(v), false};
}

TEST_F(RangePostings, BoundsSelectWholeKeys) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt), (V{5, 7, 3, 1, 4}));
  EXPECT_EQ(ids(excl(1), std::nullopt), (V{3, 1, 4})) << "an excluded lower key skips all its ids";
  // An inclusive upper bound of 2 keeps key 2's id 3, while excluding 2 stops after key 1's ids.
  EXPECT_EQ(ids(incl(1), incl(2)), (V{5, 7, 3}));
  EXPECT_EQ(ids(incl(1), excl(2)), (V{5, 7}));
  // Lower bound 4 lies between keys 3 and 5, so the scan starts at key 5, id 4.
  EXPECT_EQ(ids(incl(4), std::nullopt), (V{4})) << "a bound between keys";
  EXPECT_EQ(ids(incl(6), std::nullopt), V{});
}

TEST_F(RangePostings, ResumeAndLimit) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt, range_entry(1, 7)), (V{3, 1, 4}))
      << "resume at an entry continues after it";
  // Resume (1, 5) lies below the inclusive lower bound 2, so the scan starts at key 2. With lower
  // bound 1 instead, the resume point wins and the scan continues after id 5 at key 1.
  EXPECT_EQ(ids(incl(2), std::nullopt, range_entry(1, 5)), (V{3, 1, 4})) << "a resume below the lower bound is ignored";
  EXPECT_EQ(ids(incl(1), std::nullopt, range_entry(1, 5)), (V{7, 3, 1, 4}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, 2), (V{5, 7}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, 0), (V{5})) << "the limit is tested after the append";
  IdSet dead{5, 3};
  // Tombstones 5 and 3 are skipped and not counted, so a limit of 2 returns the first two live
  // ids, 7 and 1.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt, 2, &dead), (V{7, 1})) << "tombstoned ids do not count";
}

// Random sidecars and random bounds, resume positions, tombstones and limits against a plain filter over
// the sorted entries.
TEST(PropertySidecarFormat, RangePostingsMatchASortedModel) {
  // The seed comes from the random device on each run and is attached to every failure through
  // SCOPED_TRACE, so a failing round can be replayed by fixing the seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto random_bound = [&]() -> std::optional<RangeKeyBound> {
    if (rng() % 4 == 0) return std::nullopt;
    return RangeKeyBound{key_of(static_cast<std::int64_t>(rng() % 13) - 6), rng() % 2 == 0};
  };
  for (int round = 0; round < 200; ++round) {
    std::set<RangeEntryKey> model;
    const int n = static_cast<int>(rng() % 40);
    // Keys run from −5 to 5 and ids from 0 to 15. The set drops duplicates and yields the strictly
    // increasing order the writer needs. Bounds use −6..6, so they can fall outside every key.
    for (int i = 0; i < n; ++i) model.insert(range_entry(static_cast<std::int64_t>(rng() % 11) - 5, rng() % 16));
    const std::vector<RangeEntryKey> entries(model.begin(), model.end());
    const Bytes payload = range_bytes(entries);
    IdSet tombstones;
    for (int i = 0; i < 3; ++i) tombstones.insert(rng() % 16);
    const auto lower = random_bound();
    const auto upper = random_bound();
    std::optional<RangeEntryKey> resume;
    if (rng() % 2) resume = range_entry(static_cast<std::int64_t>(rng() % 11) - 5, rng() % 16);
    // A limit of 1000 exceeds any 40-entry sidecar. Otherwise the limit is 0..5, where 0 behaves
    // as 1.
    const std::uint64_t limit = rng() % 5 == 0 ? 1000 : rng() % 6;

    std::vector<std::uint64_t> expected;
    // The model skips entries below the lower bound and entries up to and including the resume
    // entry. It stops at the first entry past the upper bound, since later entries are larger.
    // Tombstoned entries are skipped without counting, and the scan stops once an append reaches
    // the limit (at least 1).
    for (const RangeEntryKey& e : entries) {
      if (lower && (e.key < lower->key || (!lower->inclusive && e.key == lower->key))) continue;
      if (resume && !(*resume < e)) continue;
      if (upper && (upper->key < e.key || (!upper->inclusive && e.key == upper->key))) break;
      if (tombstones.contains(e.id)) continue;
      expected.push_back(e.id);
      if (expected.size() >= std::max<std::uint64_t>(limit, 1)) break;
    }
    std::vector<RangeEntryKey> hits;
    ASSERT_TRUE(range_sidecar_postings(payload, tombstones, lower, upper, resume, limit, hits));
    std::vector<std::uint64_t> got;
    for (const RangeEntryKey& h : hits) got.push_back(h.id);
    EXPECT_EQ(got, expected) << "round " << round;

    // The one-pass id read: no resume, appended after what `out` already holds, stopping once it holds
    // more than `stop` ids.
    const std::uint64_t stop = rng() % 5 == 0 ? 1000 : rng() % 6;
    // Starting with 99 checks that the reader appends instead of clearing. The size test before
    // each entry counts that 99, so a stop of 0 adds nothing and a stop of 2 adds at most two ids.
    std::vector<std::uint64_t> want{99};
    for (const RangeEntryKey& e : entries) {
      if (want.size() > stop) break;
      if (lower && (e.key < lower->key || (!lower->inclusive && e.key == lower->key))) continue;
      if (upper && (upper->key < e.key || (!upper->inclusive && e.key == upper->key))) break;
      if (!tombstones.contains(e.id)) want.push_back(e.id);
    }
    std::vector<std::uint64_t> read{99};
    ASSERT_TRUE(range_sidecar_checked_ids(payload, tombstones, lower, upper, stop, read));
    EXPECT_EQ(read, want) << "round " << round << ", stop " << stop;
  }
}

// Mutated and truncated payloads give values, never reads outside the bytes (run under ASan).
TEST(PropertySidecarFormat, DamagedPayloadsNeverReadOutside) {
  EqualityGroups groups;
  for (std::uint64_t h = 1; h <= 6; ++h) groups[h * 77] = {h, h * 10, h * 100};
  std::vector<RangeEntryKey> entries;
  for (std::int64_t v = -3; v <= 3; ++v) entries.push_back(range_entry(v, static_cast<std::uint64_t>(v + 10)));
  const Bytes eq = equality_bytes(groups);
  const Bytes rg = range_bytes(entries);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  IdSet none;
  for (int round = 0; round < 2000; ++round) {
    Bytes e = eq, r = rg;
    // Each payload is cut to a random length from 0 up to its full size. Three random positions
    // are then XORed with a nonzero mask, so each flip changes its byte.
    e.resize(rng() % (e.size() + 1));
    r.resize(rng() % (r.size() + 1));
    for (int k = 0; k < 3; ++k) {
      if (!e.empty()) e[rng() % e.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (!r.empty()) r[rng() % r.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    // Each round runs every reader on the same damaged bytes, including the lower-bound search and
    // the checked id read.
    ignore_result(legacy_equality_sidecar_groups(e), "fuzzing: only the absence of a crash or overread is checked");
    ignore_result(equality_sidecar_find(e, 77 * (1 + rng() % 6)),
                  "fuzzing: only the absence of a crash or overread is checked");
    ignore_result(legacy_range_sidecar_entries(r), "fuzzing: only the absence of a crash or overread is checked");
    std::vector<RangeEntryKey> hits;
    ignore_result(range_sidecar_postings(r, none, std::nullopt, std::nullopt, std::nullopt, 100, hits),
                  "fuzzing: only the absence of a crash or overread is checked");
    ignore_result(range_sidecar_lower_bound(r, range_entry(0, 0), false),
                  "fuzzing: only the absence of a crash or overread is checked");
    std::vector<std::uint64_t> read;
    ignore_result(range_sidecar_checked_ids(r, none, RangeKeyBound{key_of(-1), true}, std::nullopt, 100, read),
                  "fuzzing: only the absence of a crash or overread is checked");
  }
}

// A value's postings read page by page: positions advance over skipped ids too, the last page reports done,
// and a start past the group or an absent hash gives an empty, done page.
TEST(PropertySidecarFormat, EqualityPostingsPages) {
  std::vector<std::uint64_t> ids;
  // Ids 2, 4, …, 1200 fill 600 positions, so position p holds id 2(p + 1); the page cases below
  // use this.
  for (std::uint64_t id = 1; id <= 600; ++id) ids.push_back(id * 2);
  const Bytes bytes = equality_bytes({{7, ids}, {9, {5}}});
  const IdSet none;
  IdSet skip;
  skip.insert(4);
  skip.insert(512);
  struct Case {
    const char* name;
    std::uint64_t hash, start, largest;
    const IdSet* skip;
    std::vector<std::uint64_t> first_last_size;  // first id, last id, id count (empty page: {})
    std::uint64_t next;
    bool done;
  };
  // Traced: from 0, 256 positions give ids 2..512 and next 256. Skipping 4 and 512 still consumes
  // their positions, giving 254 ids ending at 510. From 512 only 88 positions remain, ids
  // 1026..1200. From 344, 344 + 256 = 600 lands exactly on the end and reports done, and a largest
  // of 0 still reads one id.
  const Case cases[] = {
      {"a first page", 7, 0, 256, &none, {2, 512, 256}, 256, false},
      {"skipped ids are consumed", 7, 0, 256, &skip, {2, 510, 254}, 256, false},
      {"a middle page", 7, 256, 256, &none, {514, 1024, 256}, 512, false},
      {"the last page, short", 7, 512, 256, &none, {1026, 1200, 88}, 600, true},
      {"a page that ends exactly at the group's end", 7, 344, 256, &none, {690, 1200, 256}, 600, true},
      {"a largest of 0 reads one", 7, 0, 0, &none, {2, 2, 1}, 1, false},
      {"a start past the group", 7, 600, 256, &none, {}, 600, true},
      {"another group", 9, 0, 256, &none, {5, 5, 1}, 1, true},
      {"an absent hash", 8, 0, 256, &none, {}, 0, true},
  };
  // Holding 99 before the first case checks that each call clears the page instead of appending to
  // it.
  std::vector<std::uint64_t> page{99};  // the page is cleared first
  for (const Case& c : cases) {
    auto got = equality_postings_page(bytes, c.hash, c.start, c.largest, *c.skip, page);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->next, c.next) << c.name;
    EXPECT_EQ(got->done, c.done) << c.name;
    std::vector<std::uint64_t> summary;
    if (!page.empty()) summary = {page.front(), page.back(), page.size()};
    EXPECT_EQ(summary, c.first_last_size) << c.name;
    EXPECT_TRUE(std::is_sorted(page.begin(), page.end())) << c.name;
  }
  // Reading every page from 0 gives back the whole group.
  std::vector<std::uint64_t> all;
  std::uint64_t start = 0;
  // Paging by 100 from 0, feeding next back as the start until done, must rebuild all 600 ids in
  // order.
  for (bool done = false; !done;) {
    auto got = equality_postings_page(bytes, 7, start, 100, none, page);
    ASSERT_TRUE(got);
    all.insert(all.end(), page.begin(), page.end());
    start = got->next;
    done = got->done;
  }
  EXPECT_EQ(all, ids);
  // A group whose ids run past the payload's end is a read error, not a short page.
  const Bytes cut(bytes.begin(), bytes.end() - 16);
  EXPECT_FALSE(equality_postings_page(cut, 9, 0, 256, none, page));
}

}  // namespace
}  // namespace velvaroot
