/*
 * Checks the compound secondary index sidecar format end to end: hand-built headers and tables are
 * compared byte for byte with what compound_sidecar_encode writes, and
 * compound_sidecar_verify_payload gets files patched at known offsets so the test can see which
 * defect it reports. Scans first call compound_sidecar_key_table, then pass its result to
 * compound_sidecar_postings or compound_sidecar_postings_count with a start selection, an
 * exclusive upper key and a limit. Random rounds compare scans with a sorted set model and fuzz
 * damaged files. Later tests cover decoding stored tuple keys, exact key bytes, the equality
 * digest stream and how unavailable reasons are normalised.
 */
#include "index/compound_sidecar_format.hpp"

#include <cstring>
#include <random>
#include <set>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/checksum.hpp"
#include "common/fnv1a.hpp"
#include "common/secondary_index_key.hpp"
#include "index/index_testing.hpp"

namespace velvaroot {
namespace {

using indextest::Bytes;
using indextest::le16;
using indextest::le32;
using indextest::le64;
using indextest::prop_field;

// The expectation shared by the hand-built headers below: one property field, index id 9 and
// fingerprint 0xabcdef, the same values header_bytes writes at offsets 16 and 24.
CompoundSidecarExpectation city_expectation() {
  CompoundSidecarExpectation e;
  e.fields = {prop_field("city")};
  e.index_id = 9;
  e.declaration_fingerprint = 0xabcdef;
  return e;
}

// A city key: String component with the text.
Bytes city_key(std::string_view city) {
  // Class 0x20, a zero byte, then the length in a single byte, followed by the raw text; this
  // helper only fits texts under 256 bytes, and "Oslo" gives 7 bytes.
  Bytes k{0x20, 0, static_cast<std::uint8_t>(city.size())};
  k.insert(k.end(), city.begin(), city.end());
  return k;
}

// Builds the 120-byte header from the counts and region offsets a test passes: magic at 0, version
// 1 and header length 120 at 8 and 10, index id at 16, fingerprint at 24, key and posting counts
// at 36 and 44, key table offset 120 at 52, then the region offsets and lengths, the postings
// length as 8 bytes per id, a zero CRC at 100, and zeros up to 120.
Bytes header_bytes(std::uint64_t key_count, std::uint64_t postings, std::uint64_t key_table_len,
                   std::uint64_t key_bytes_offset, std::uint64_t key_bytes_len, std::uint64_t postings_offset) {
  Bytes h{'V', 'R', 'C', 'I', 'X', '0', '1', 0};
  le16(h, 1), le16(h, 120);
  h.push_back(1), h.push_back(1), le16(h, 0);
  le64(h, 9), le64(h, 0xabcdef);
  le16(h, 1), le16(h, 2);
  le64(h, key_count), le64(h, postings);
  le64(h, 120), le64(h, key_table_len), le64(h, key_bytes_offset), le64(h, key_bytes_len);
  le64(h, postings_offset), le64(h, 8 * postings);
  le32(h, 0);  // CRC, filled in by seal()
  h.resize(120, 0);
  return h;
}

// Recomputes CRC-32 over everything from offset 104 to the end and stores it little-endian at
// 100..103. A test that patches bytes at or after 104 must call this, or verification stops at the
// CRC mismatch; bytes before 104, such as the index id at 16, are outside this checksum.
void seal(Bytes& file) {
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(file).subspan(104));
  const std::uint32_t v = crc.crc();
  for (int i = 0; i < 4; ++i) file[100 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reports an encoder failure as a test failure but still returns an empty buffer, so later
// comparisons fail instead of dereferencing an error.
Bytes encode(const CompoundSidecarExpectation& e, const std::vector<CompoundSidecarEntry>& entries) {
  auto bytes = compound_sidecar_encode(e, entries);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? *bytes : Bytes{};
}

// Reduces verification to "ok" or the error's display text, so each case compares a single string.
std::string verify_text(const Bytes& file, const CompoundSidecarExpectation& e) {
  auto ok = compound_sidecar_verify_payload(file, e);
  return ok ? "ok" : ok.error().display();
}

// Structural errors from the verifier and the tuple decoder are displayed with this prefix; tests
// build expected messages by appending the specific text.
const std::string kPrefix = "corrupt record: compound secondary index unavailable: corrupt sidecar ";

TEST(CompoundSidecarFormat, EmptySidecarIsByteExact) {
  // Empty file: the key table is only its 8-byte count, so key bytes and postings both start at
  // 120 + 8 = 128 with zero length, and the whole file is 128 bytes.
  Bytes expected = header_bytes(0, 0, 8, 128, 0, 128);
  le64(expected, 0);
  seal(expected);
  const Bytes written = encode(city_expectation(), {});
  EXPECT_EQ(written, expected);
  EXPECT_EQ(written.size(), 128u);
  EXPECT_EQ(verify_text(written, city_expectation()), "ok");
}

TEST(CompoundSidecarFormat, OneKeyFileIsByteExact) {
  // Key "Oslo" (7 bytes) with ids 5, 2, 5: the ids come out sorted and once each; the key bytes end at 159
  // and one zero byte pads the postings to 160.
  Bytes expected = header_bytes(1, 2, 32, 152, 7, 160);
  le64(expected, 1);
  // The table entry: key offset 0 and length 7 within the key bytes, then postings offset 0 (in
  // bytes) and posting count 2.
  le64(expected, 0), le32(expected, 7), le64(expected, 0), le32(expected, 2);
  const Bytes key = city_key("Oslo");
  expected.insert(expected.end(), key.begin(), key.end());
  expected.push_back(0);
  le64(expected, 2), le64(expected, 5);
  seal(expected);
  // Input order and the repeated (key, 5) pair must not change the file: ids are written sorted
  // and once per key.
  const Bytes written = encode(city_expectation(), {{key, 5}, {key, 2}, {key, 5}});
  EXPECT_EQ(written, expected);
  EXPECT_EQ(verify_text(written, city_expectation()), "ok");
}

TEST(CompoundSidecarFormat, WriterRefusesKeysThatDoNotDecode) {
  // A key whose first component has the unknown class 0x05 is refused at write time, with the same
  // corrupt-sidecar text the decoder gives.
  const std::vector<CompoundSidecarEntry> entries{{Bytes{0x05, 0, 0}, 1}};
  auto bad = compound_sidecar_encode(city_expectation(), entries);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kPrefix + "compound tuple component has invalid class 0x05");
  // An empty field list is reported as an invalid operation rather than a corrupt record, with the
  // allowed range 1 to 8.
  CompoundSidecarExpectation no_fields = city_expectation();
  no_fields.fields.clear();
  auto empty = compound_sidecar_encode(no_fields, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "invalid operation: compound secondary index unavailable: field count 0 is outside 1..=8");
}

TEST(CompoundSidecarFormat, KeyWithTooManyPostingsIsRefused) {
  const Bytes key = city_key("Oslo");
  // Three distinct ids for the one key; the duplicate (key, 3) pair makes four entries.
  const std::vector<CompoundSidecarEntry> entries{{key, 1}, {key, 2}, {key, 3}, {key, 3}};
  auto refused = compound_sidecar_encode(city_expectation(), entries, /*max_key_postings=*/2);
  ASSERT_FALSE(refused);
  // Key 0 is the key's position in the sorted table.
  EXPECT_EQ(refused.error().display(), kPrefix + "compound sidecar key 0 holds more than 2 postings");
  EXPECT_TRUE(compound_sidecar_encode(city_expectation(), entries, 3)) << "repeated pairs count once";
}

// Random entries written and scanned back agree with a plain sorted model, for random ranges, pages and
// limits.
TEST(CompoundSidecarFormat, ScansMatchASortedModel) {
  using F = SecondaryIndexFieldManifest;
  CompoundSidecarExpectation e;
  e.fields = {prop_field("a"), F::node_metadata(NodeMetadataField::UpdatedAt)};
  e.index_id = 3;
  // A fresh seed each run, attached through SCOPED_TRACE so a failing round can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const CompoundKeyDeclaration decl{e.fields, 1, 0};
  // Two-field key: a string of 1 to 3 copies of a letter chosen by a, then a signed integer from
  // -5 to 4 chosen by t; the dereference assumes encoding succeeds.
  auto key_of = [&](int a, int t) {
    const PropValue v = PropValue::string(std::string(static_cast<std::size_t>(a % 3 + 1), static_cast<char>('a' + a)));
    const CompoundFieldValue values[] = {CompoundFieldValue::property(&v), CompoundFieldValue::signed_int(t - 5)};
    return *encode_compound_index_key(decl, values);
  };
  // Encodes only the first field; the model below treats the result as a byte prefix of every full
  // key with the same string, and both prefix starts and prefix upper bounds rely on that.
  auto prefix_of = [&](int a) {
    const PropValue v = PropValue::string(std::string(static_cast<std::size_t>(a % 3 + 1), static_cast<char>('a' + a)));
    const CompoundFieldValue values[] = {CompoundFieldValue::property(&v)};
    return *encode_compound_index_key(decl, values);
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<CompoundSidecarEntry> entries;
    // The set orders pairs by key bytes, then by id, and drops repeats, which is the order and
    // deduplication a scan must reproduce.
    std::set<std::pair<Bytes, std::uint64_t>> model;
    // 0 to 59 entries, so empty files are exercised too.
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      CompoundSidecarEntry entry{key_of(static_cast<int>(rng() % 5), static_cast<int>(rng() % 10)), rng() % 20};
      model.insert({entry.key, entry.id});
      entries.push_back(std::move(entry));
    }
    const Bytes file = encode(e, entries);
    ASSERT_EQ(verify_text(file, e), "ok");
    auto header = compound_sidecar_key_table(file, e);
    ASSERT_TRUE(header);
    for (int q = 0; q < 20; ++q) {
      // Start is either a one-field prefix or a full key; with skip set, every key beginning with
      // those bytes is passed over, as when a page resumes after a key.
      const Bytes start = rng() % 2 ? prefix_of(static_cast<int>(rng() % 5))
                                    : key_of(static_cast<int>(rng() % 5), static_cast<int>(rng() % 10));
      const bool skip = rng() % 2;
      // Two thirds of queries use {0xff}, which is above every key here because each key starts
      // with a lower class byte; otherwise a prefix, which as an exclusive bound also excludes
      // every key that extends it.
      Bytes upper = rng() % 3 ? Bytes{0xff} : prefix_of(static_cast<int>(rng() % 5));
      // Usually 0 to 5, including 0; one time in eight it is 1000, more than any round can produce
      // from fewer than 60 entries.
      const std::uint64_t limit = rng() % 8 == 0 ? 1000 : rng() % 6;
      std::vector<std::uint64_t> expected;
      // The model applies the limit first, then the lower bound, the skip prefix and the exclusive
      // upper bound; reaching the upper bound ends the walk because later keys are larger.
      for (const auto& [k, id] : model) {
        if (expected.size() >= limit) break;
        if (k < start) continue;
        if (skip && k.size() >= start.size() && std::equal(start.begin(), start.end(), k.begin())) continue;
        if (!(k < upper)) break;
        expected.push_back(id);
      }
      std::vector<std::uint64_t> got;
      ASSERT_TRUE(compound_sidecar_postings(file, *header, e.fields, {std::span<const std::uint8_t>(start), skip},
                                            upper, limit, got));
      EXPECT_EQ(got, expected) << "round " << round << " query " << q;
    }
  }
}

// One three-key file: Rome holds ids 3 and 7, Bergen 2, 4 and 9, Trondheim 1, written in scrambled
// order. Table entries sit at 128, 152 and 176, and the key bytes start at 200.
class CompoundFile : public ::testing::Test {
 protected:
  CompoundSidecarExpectation e = city_expectation();
  // Keys in byte order: "Rome" < "Bergen" < "Trondheim" (length first), ids spread over them.
  Bytes file = encode(e, {{city_key("Bergen"), 4},
                          {city_key("Rome"), 7},
                          {city_key("Rome"), 3},
                          {city_key("Trondheim"), 1},
                          {city_key("Bergen"), 2},
                          {city_key("Bergen"), 9}});

  // Copy of the fixture file with v written little-endian over width bytes at at; reseal
  // recomputes the CRC for patches inside the checksummed part.
  Bytes patched(std::size_t at, std::uint64_t v, int width, bool reseal) const {
    Bytes b = file;
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    if (reseal) seal(b);
    return b;
  }
};

TEST_F(CompoundFile, VerificationNamesTheFirstDefect) {
  Bytes flipped = file;
  // Changes the last posting id without resealing, so only the CRC check can catch it.
  flipped[flipped.size() - 1] ^= 1;
  // The CRC the verifier will compute for the damaged file, so the expected message can name both
  // values.
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(flipped).subspan(104));
  // The stored CRC, read back little-endian from 100..103.
  const std::uint32_t stored = static_cast<std::uint32_t>(file[100] | file[101] << 8 | file[102] << 16) |
                               static_cast<std::uint32_t>(file[103]) << 24;
  Bytes descending = file;  // swap the first two keys' bytes ("Rome", then "Bergen") in place
  // One byte short of the 120-byte header.
  Bytes truncated(file.begin(), file.begin() + 119);
  struct Case {
    std::string name;
    Bytes file;
    std::string expected;
  };
  // Unsealed patches before 104 leave the CRC valid, so each one reaches its own field check.
  // reserved1 at 110 lies inside the checksum, yet its unsealed patch still reports reserved1, so
  // that check comes before the CRC. Patches into the key table are resealed to reach the checks
  // after the CRC. For example, key 1's postings offset at 164 is set to 24 while Rome's two ids
  // end at byte 16.
  const std::vector<Case> cases{
      {"valid", file, "ok"},
      {"short", truncated, kPrefix + "compound sidecar length 119 is shorter than header length 120"},
      {"magic", patched(0, 'X', 1, false), kPrefix + "compound sidecar magic does not match VRCIX01"},
      {"version before the rest", patched(8, 0x0202, 2, false),
       kPrefix + "compound sidecar version 514 is unsupported"},
      {"header length", patched(10, 64, 2, false), kPrefix + "compound sidecar header length 64 != 120"},
      {"reserved0", patched(14, 1, 2, false), kPrefix + "compound sidecar reserved0 must be zero"},
      {"reserved1", patched(110, 1, 1, false), kPrefix + "compound sidecar reserved1 must be zero"},
      {"index id is not under the CRC", patched(16, 10, 8, false),
       kPrefix + "compound sidecar index id 10 does not match declaration 9"},
      {"target kind", patched(12, 2, 1, false),
       kPrefix + "compound sidecar target kind 2 does not match declaration 1"},
      {"fingerprint", patched(24, 1, 8, false),
       kPrefix + "compound sidecar declaration fingerprint 1 does not match 11259375"},
      {"postings offset alignment", patched(84, 161, 8, false),
       kPrefix + "compound sidecar postings offset 161 is not 8-byte aligned"},
      {"crc", flipped, fmt::format("{}compound sidecar CRC mismatch: expected {}, got {}", kPrefix, stored, crc.crc())},
      {"key count in the table", patched(120, 2, 8, true),
       kPrefix + "compound sidecar key table count 2 does not match header 3"},
      {"empty key", patched(128 + 8, 0, 4, true), kPrefix + "compound sidecar key 0 is empty"},
      {"postings not contiguous", patched(128 + 24 + 12, 24, 8, true),
       kPrefix + "compound sidecar postings for key 1 offset 24 is not contiguous after 16"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify_text(c.file, e), c.expected) << c.name;
}

TEST_F(CompoundFile, KeysOutOfOrderFailAtTheSecondKey) {
  // Rewrite the key bytes region with the first two keys swapped and their table entries to match.
  const Bytes rome = city_key("Rome"), bergen = city_key("Bergen");
  Bytes b = file;
  // Key bytes follow the header, the table count and three 24-byte entries: 120 + 8 + 72 = 200.
  const std::size_t key_bytes = 120 + 8 + 3 * 24;
  // Bergen's 9 bytes followed by Rome's 7 fill the same 16 bytes, so the region length and the
  // postings stay valid.
  std::memcpy(b.data() + key_bytes, bergen.data(), bergen.size());
  std::memcpy(b.data() + key_bytes + bergen.size(), rome.data(), rome.size());
  // Entry 0 gets length 9, and entry 1 gets offset 9 and length 7; only the low four bytes are
  // written because the high ones are already zero.
  for (int i = 0; i < 4; ++i) {
    b[128 + 8 + i] = static_cast<std::uint8_t>(bergen.size() >> (8 * i));
    b[128 + 24 + i] = static_cast<std::uint8_t>(bergen.size() >> (8 * i));
    b[128 + 24 + 8 + i] = static_cast<std::uint8_t>(rome.size() >> (8 * i));
  }
  b[128] = 0;
  // Resealing lets verification pass the CRC and reach the ordering check, which fails at key 1
  // because Bergen's length byte 6 sorts after Rome's 4.
  seal(b);
  EXPECT_EQ(verify_text(b, e), kPrefix + "compound sidecar keys are not strictly increasing at key 1");
}

// Reads the key table, then scans, recording a failure at either step; ids come back in key order
// and ascending within a key.
std::vector<std::uint64_t> scan(const Bytes& file, const CompoundSidecarExpectation& e,
                                const CompoundStartSelection& start, const Bytes& upper, std::uint64_t limit) {
  auto header = compound_sidecar_key_table(file, e);
  EXPECT_TRUE(header) << header.error().display();
  std::vector<std::uint64_t> ids;
  auto ok = compound_sidecar_postings(file, *header, e.fields, start, upper, limit, ids);
  EXPECT_TRUE(ok) << ok.error().display();
  return ids;
}

TEST_F(CompoundFile, ScansSelectKeyIntervals) {
  using V = std::vector<std::uint64_t>;
  // Above every key in the fixture, since each one starts with the class byte 0x20.
  const Bytes all_upper{0xff};
  const Bytes rome = city_key("Rome"), bergen = city_key("Bergen"), trondheim = city_key("Trondheim");
  // No start and no effective limit: keys in byte order Rome, Bergen, Trondheim, with ids
  // ascending within each.
  EXPECT_EQ(scan(file, e, {}, all_upper, 100), (V{3, 7, 2, 4, 9, 1}));
  EXPECT_EQ(scan(file, e, {std::span<const std::uint8_t>(bergen), false}, trondheim, 100), (V{2, 4, 9}))
      << "the lower key is included, the upper one excluded";
  EXPECT_EQ(scan(file, e, {std::span<const std::uint8_t>(bergen), true}, all_upper, 100), (V{1}))
      << "a page resuming at a key skips it";
  EXPECT_EQ(scan(file, e, {}, all_upper, 3), (V{3, 7, 2})) << "a limit stops inside a key";
  // A zero limit returns nothing and is not an error.
  EXPECT_EQ(scan(file, e, {}, all_upper, 0), V{});
  auto header = compound_sidecar_key_table(file, e);
  ASSERT_TRUE(header);
  // The count takes the same bounds and cap as the scan: 6 postings in all.
  auto count = compound_sidecar_postings_count(file, *header, e.fields, {}, all_upper, 100);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 6u);
  count = compound_sidecar_postings_count(file, *header, e.fields, {}, all_upper, 2);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u) << "the count stops once it reaches the cap (after the first key's two ids)";
}

TEST_F(CompoundFile, DamagedFilesNeverReadOutside) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const Bytes upper{0xff};
  // Every proper prefix of the file, starting from zero bytes, must be rejected.
  for (std::size_t len = 0; len < file.size(); ++len) {
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(compound_sidecar_verify_payload(cut, e)) << len;
  }
  for (int round = 0; round < 3000; ++round) {
    Bytes b = file;
    // One to three positions are each XORed with a nonzero mask, so every hit changes its byte
    // unless the same byte is hit twice and the changes cancel.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
      b[rng() % b.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    // Half of the damaged files are resealed so the damage gets past the CRC and into the
    // structural checks.
    if (rng() % 2) seal(b);
    ignore_result(compound_sidecar_verify_payload(b, e), "fuzzing: only the absence of a crash or overread is checked");
    // Scans run only when the key table is accepted, because they take that table as input.
    if (auto header = compound_sidecar_key_table(b, e)) {
      std::vector<std::uint64_t> ids;
      ignore_result(compound_sidecar_postings(b, *header, e.fields, {}, upper, 1000, ids),
                    "fuzzing: only the absence of a crash or overread is checked");
      ignore_result(compound_sidecar_postings_count(b, *header, e.fields, {}, upper, 1000),
                    "fuzzing: only the absence of a crash or overread is checked");
    }
  }
}

// ---- Stored tuple keys ---------------------------------------------------------------------------------

TEST(CompoundTupleDecode, ChecksEveryComponent) {
  using F = SecondaryIndexFieldManifest;
  // A property field followed by the node id field; the id slot rejects a String component, as one
  // case shows.
  const std::vector<F> prop_then_id{prop_field("p"), F::node_metadata(NodeMetadataField::Id)};
  // A 27-byte Numeric component: 3 header bytes that declare a 24-byte payload, padded with zeros.
  Bytes numeric_one{0x10, 0, 24, 2, 0x80, 0, 0, 0, 0x80};
  numeric_one.resize(27, 0);
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Class 0x01 with an empty payload, used as the first component in several cases.
  const Bytes missing{0x01, 0, 0};
  struct Case {
    std::string name;
    Bytes key;
    std::vector<F> fields;
    std::string expected;
  };
  // Each malformed key trips one check: the 3-byte header must fit, the declared payload must fit
  // (3 + 4 > 4 fails), decoding must use the whole key, the class must suit the declared field,
  // Null must be empty, an equality hash must be 8 bytes, strings must be UTF-8, and 1 to 8 fields
  // must be declared.
  const std::vector<Case> cases{
      {"valid", with(missing, numeric_one), prop_then_id, "ok"},
      {"invalid class", Bytes{0x05, 0, 0}, {prop_field("p")}, "compound tuple component has invalid class 0x05"},
      {"trailing byte",
       with(missing, Bytes{0}),
       {prop_field("p")},
       "compound tuple has trailing bytes after 1 fields: decoded 3, key length 4"},
      {"header cut", Bytes{0x01, 0}, {prop_field("p")}, "compound tuple component 0 header exceeds key length 2"},
      {"payload cut",
       Bytes{0x20, 0, 4, 'a'},
       {prop_field("p")},
       "compound tuple component 0 payload exceeds key length 4"},
      {"string where an id goes", with(missing, Bytes{0x20, 0, 1, 'x'}), prop_then_id,
       "compound tuple component 1 class String is incompatible with declaration field"},
      {"null with payload",
       Bytes{0x02, 0, 1, 0},
       {prop_field("p")},
       "compound tuple component 0 class Null must have empty payload"},
      {"short digest",
       Bytes{0x40, 0, 2, 1, 2},
       {prop_field("p")},
       "compound tuple component 0 equality hash payload length 2 != 8"},
      {"bad utf-8",
       Bytes{0x20, 0, 1, 0xff},
       {prop_field("p")},
       "compound tuple component 0 string payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"no fields", missing, {}, "compound tuple field count 0 is outside 1..=8"},
  };
  std::vector<CompoundTupleComponent> out;
  for (const Case& c : cases) {
    auto ok = compound_tuple_decode(c.key, c.fields, out);
    if (c.expected == "ok") {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().display();
      continue;
    }
    ASSERT_FALSE(ok) << c.name;
    // Decoder errors carry the same corrupt-sidecar prefix as file errors.
    EXPECT_EQ(ok.error().display(), kPrefix + c.expected) << c.name;
  }
}

TEST(CompoundTupleDecode, EncodedKeysDecodeBack) {
  using F = SecondaryIndexFieldManifest;
  const std::vector<F> fields{prop_field("city"), F::node_metadata(NodeMetadataField::Key),
                              F::node_metadata(NodeMetadataField::Weight)};
  const PropValue city = PropValue::string("Oslo");
  const CompoundFieldValue values[] = {CompoundFieldValue::property(&city), CompoundFieldValue::text("k1"),
                                       CompoundFieldValue::floating(0.5)};
  // Round trip: the Key field's text comes back as "k1" and the Weight float decodes as a Numeric
  // component.
  auto key = encode_compound_index_key(CompoundKeyDeclaration{fields, 3, 0}, values);
  ASSERT_TRUE(key);
  std::vector<CompoundTupleComponent> out;
  ASSERT_TRUE(compound_tuple_decode(*key, fields, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].cls, CompoundTupleComponentClass::String);
  EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), "k1");
  EXPECT_EQ(out[2].cls, CompoundTupleComponentClass::Numeric);
}

// The stored key bytes the sidecars hold, built by hand: a text then a node id.
TEST(CompoundIndexKeyBytes, TextThenIdIsByteExact) {
  using F = SecondaryIndexFieldManifest;
  const std::vector<F> fields{prop_field("city"), F::node_metadata(NodeMetadataField::Id)};
  const PropValue oslo = PropValue::string("Oslo");
  const CompoundFieldValue values[] = {CompoundFieldValue::property(&oslo), CompoundFieldValue::unsigned_int(5)};
  auto key = encode_compound_index_key(CompoundKeyDeclaration{fields, 3, 0}, values);
  ASSERT_TRUE(key);
  // The 7-byte String component, then a Numeric component for id 5 with a 24-byte payload, 3 + 24
  // = 27, for 34 bytes in all.
  Bytes expected{0x20, 0x00, 0x04, 'O', 's', 'l', 'o', 0x10, 0x00, 0x18, 0x02, 0x80, 0x00, 0x00, 0x02, 0xA0};
  expected.resize(34, 0);
  EXPECT_EQ(*key, expected);
}

// The digest that replaces unordered values: FNV-1a 64 over a stream naming the declaration, the position
// and the field, then the value's own hash, length and bytes.
TEST(CompoundIndexKeyBytes, EqualityDigestStream) {
  using F = SecondaryIndexFieldManifest;
  // Edge id first, then a property; the digest is taken for position 1, the property.
  const std::vector<F> fields{F::edge_metadata(EdgeMetadataField::Id), prop_field("tags")};
  const Bytes value{0x02, 0x91, 0x01};
  Bytes stream;
  const std::string domain = "compound-equality-component-v1";
  stream.insert(stream.end(), domain.begin(), domain.end());
  stream.push_back(2);                   // edge declaration
  le32(stream, 77), le16(stream, 2);     // label, field count
  le16(stream, 1), stream.push_back(1);  // ordinal, Property variant
  le64(stream, 4);
  stream.insert(stream.end(), {'t', 'a', 'g', 's'});
  le64(stream, fnv1a64(value)), le64(stream, value.size());
  stream.insert(stream.end(), value.begin(), value.end());
  // The declaration's 77 appears in the stream as the label, and the field count 2 is the
  // declaration's field list size.
  EXPECT_EQ(compound_equality_component_digest(CompoundKeyDeclaration{fields, 77, 1}, 1, fields[1], value),
            fnv1a64(stream));
}

TEST(CompoundUnavailableReason, KeepsTheLastPrefixOrAddsIt) {
  // An error that already carries the prefix keeps its text unchanged; any other error gets the
  // prefix added to its display text.
  EXPECT_EQ(compound_unavailable_reason_from_error(
                EngineError::invalid_operation("compound secondary index unavailable: field count 9 is outside 1..=8")),
            "compound secondary index unavailable: field count 9 is outside 1..=8");
  EXPECT_EQ(compound_unavailable_reason_from_error(EngineError::database_closed()),
            "compound secondary index unavailable: database is closed");
  // Surrounding whitespace is trimmed, including U+3000 and U+00A0, and only the text after the
  // last prefix is kept.
  EXPECT_EQ(compound_unavailable_reason("  compound secondary index unavailable: a; compound secondary index "
                                        "unavailable: b \u3000\n"),
            "compound secondary index unavailable: b");
  EXPECT_EQ(compound_unavailable_reason("\u00a0disk\t"), "compound secondary index unavailable: disk");
}

}  // namespace
}  // namespace velvaroot
