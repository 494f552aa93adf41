/*
 * Tests the fixed 192-byte component identity header. encode must place every field at its own
 * little-endian offset, and parse must return an equal header from those bytes, whether or not
 * payload bytes follow. Each malformed byte pattern must fail with its own ManifestError text. The
 * helpers build a sample header whose fields all hold distinct values, and expected_bytes writes
 * the reference layout without using the encoder. Each failure case starts from the sample
 * encoding and changes one to three bytes.
 */
#include "segment/component_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes v little-endian over sizeof(U) bytes starting at off, with byte i taking bits 8i to 8i+7;
// put<std::uint16_t>(b, 8, 1) sets b[8] to 1 and b[9] to 0. The caller must have sized b to hold
// off + sizeof(U).
template <class U>
void put(Bytes& b, std::size_t off, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills a digest with consecutive byte values from start, reduced mod 256 by the cast. The sample
// header uses starts 0x10, 0x40 and 0x80, so two digests swapped by the encoder would give unequal
// bytes.
Sha256Digest filled(std::uint8_t start) {
  Sha256Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(start + i);
  return d;
}

// Every field is nonzero and distinct. payload_len 0x0102030405 needs more than 32 bits, and the
// index id uses all eight bytes, so a field written too narrow would show up as a mismatch.
ComponentIdentityHeader sample_header() {
  ComponentIdentityHeader h;
  h.kind = ComponentKind::indexed(ComponentVariant::NodePropertyEqualityIndex, 0x1122334455667788ULL);
  h.segment_id = 7;
  h.created_generation = 3;
  h.payload_offset = 192;
  h.payload_len = 0x0102030405ULL;
  h.component_id = filled(0x10);
  h.dependency_digest = filled(0x40);
  h.build_fingerprint = 0xA1A2A3A4A5A6A7A8ULL;
  h.segment_format_version = 10;
  h.logical_format_version = 1;
  h.payload_digest = filled(0x80);
  return h;
}

// The header as the byte table lays it out, built field by field.
Bytes expected_bytes(const ComponentIdentityHeader& h) {
  // The buffer starts zeroed, so the gaps at bytes 10 to 11, 130 to 135 and 176 to 191 stay zero,
  // as the parser's reserved checks require.
  Bytes b(192, 0);
  std::memcpy(b.data(), "VRCID01", 8);  // includes the terminating zero byte
  // Header version 1 sits in a 16-bit field at offset 8; the parser rejects 0 and 2.
  put<std::uint16_t>(b, 8, 1);
  put<std::uint32_t>(b, 12, h.segment_format_version);
  put<std::uint64_t>(b, 16, h.segment_id);
  put<std::uint32_t>(b, 24, h.kind.tag());
  put<std::uint32_t>(b, 28, h.logical_format_version);
  put<std::uint64_t>(b, 32, h.created_generation);
  put<std::uint64_t>(b, 40, h.payload_offset);
  put<std::uint64_t>(b, 48, h.payload_len);
  std::memcpy(&b[56], h.component_id.data(), 32);
  std::memcpy(&b[88], h.dependency_digest.data(), 32);
  put<std::uint64_t>(b, 120, h.build_fingerprint);
  // The two flag bytes record whether a payload digest and an index id are present. The digest
  // bytes are written only when the flag is set and stay zero otherwise.
  b[128] = h.payload_digest ? 1 : 0;
  b[129] = h.kind.has_index_id() ? 1 : 0;
  if (h.payload_digest) std::memcpy(&b[136], h.payload_digest->data(), 32);
  // Kinds without an index id store zero here, which the parser requires whenever the index flag
  // is 0.
  put<std::uint64_t>(b, 168, h.kind.index_id_or_zero());
  return b;
}

// Covers both flag states: the sample has an index id and a payload digest, and the plain copy has
// neither.
TEST(ComponentIdentityHeader, EncodesByteTableAndParsesBack) {
  ComponentIdentityHeader with_index = sample_header();
  ComponentIdentityHeader plain = sample_header();
  // Assigning a bare ComponentVariant gives a kind with no index id.
  plain.kind = ComponentVariant::NodeRecords;
  plain.payload_digest.reset();
  for (const ComponentIdentityHeader& h : {with_index, plain}) {
    // Labels any failure with the kind being checked, so the two loop passes can be told apart.
    SCOPED_TRACE(h.kind.text());
    const auto encoded = h.encode();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), expected_bytes(h));
    // Exactly 192 bytes (no payload) parse; trailing payload bytes are not looked at.
    auto parsed = ComponentIdentityHeader::parse(encoded);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, h);
    Bytes with_payload(encoded.begin(), encoded.end());
    // Appends 108 bytes of 0xEE after the 192-byte header to stand for a payload.
    with_payload.resize(300, 0xEE);
    EXPECT_EQ(ComponentIdentityHeader::parse(with_payload).value(), h);
  }
}

// Each case changes a valid encoding. Parse must fail with ErrorKind::ManifestError and exactly
// the listed message, which also fixes the order in which the checks run.
TEST(ComponentIdentityHeader, EveryCheckReportsItsText) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    const char* message;
  };
  const Case cases[] = {
      {"191 bytes", [](Bytes& b) { b.resize(191); }, "component identity header is too short"},
      {"empty", [](Bytes& b) { b.clear(); }, "component identity header is too short"},
      {"magic", [](Bytes& b) { b[3] = 'X'; }, "component identity header has bad magic"},
      {"magic terminator", [](Bytes& b) { b[7] = '1'; }, "component identity header has bad magic"},
      {"version 2", [](Bytes& b) { put<std::uint16_t>(b, 8, 2); }, "unsupported component identity header version 2"},
      {"version 0", [](Bytes& b) { put<std::uint16_t>(b, 8, 0); }, "unsupported component identity header version 0"},
      // The reserved field is looked at before the reserved bytes.
      {"reserved field",
       [](Bytes& b) {
         b[11] = 1;
         b[135] = 1;
       },
       "component identity header reserved field is nonzero"},
      {"reserved byte 130", [](Bytes& b) { b[130] = 1; }, "component identity header reserved bytes are nonzero"},
      {"reserved byte 135", [](Bytes& b) { b[135] = 1; }, "component identity header reserved bytes are nonzero"},
      {"reserved byte 176", [](Bytes& b) { b[176] = 1; }, "component identity header reserved bytes are nonzero"},
      {"reserved byte 191", [](Bytes& b) { b[191] = 0x80; }, "component identity header reserved bytes are nonzero"},
      {"digest bytes without flag", [](Bytes& b) { b[128] = 0; },
       "component identity header has digest bytes without payload digest flag"},
      {"digest flag 2", [](Bytes& b) { b[128] = 2; }, "component identity header has invalid payload digest flag"},
      {"index id bytes without flag", [](Bytes& b) { b[129] = 0; },
       "component identity header has index_id bytes without index flag"},
      {"index flag 2", [](Bytes& b) { b[129] = 2; }, "component identity header has invalid index_id flag"},
      {"index kind without index flag",
       [](Bytes& b) {
         // Clearing only the flag would trip the earlier "index_id bytes without index flag"
         // check, so the id bytes are zeroed too and the kind check is reached.
         b[129] = 0;
         put<std::uint64_t>(b, 168, 0);
       },
       "component kind tag 17 requires index_id"},
      {"plain kind with index flag", [](Bytes& b) { put<std::uint32_t>(b, 24, 1); },
       "component kind tag 1 does not accept index_id"},
      {"kind tag 0",
       [](Bytes& b) {
         // Tag 0 is set with the index flag and the id cleared, so the flag checks pass and the
         // unknown-tag message is the one reported. Tag 39 is one past the highest tag, 38.
         put<std::uint32_t>(b, 24, 0);
         b[129] = 0;
         put<std::uint64_t>(b, 168, 0);
       },
       "component identity header has unknown kind tag"},
      {"kind tag 39", [](Bytes& b) { put<std::uint32_t>(b, 24, 39); },
       "component identity header has unknown kind tag"},
  };
  // Encoded once; each case mutates its own copy, so changes never carry over from one case to the
  // next.
  const auto base = sample_header().encode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(base.begin(), base.end());
    c.mutate(b);
    auto parsed = ComponentIdentityHeader::parse(b);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::ManifestError);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ComponentIdentityHeader, AcceptedShapes) {
  // Index flag 1 with index id 0 names index 0.
  ComponentIdentityHeader h = sample_header();
  // Flag 1 with id 0 means index 0, which is not the same as having no index id, as the text form
  // shows.
  h.kind = ComponentKind::indexed(ComponentVariant::NodePropertyEqualityIndex, 0);
  auto parsed = ComponentIdentityHeader::parse(h.encode());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind.text(), "NodePropertyEqualityIndex { index_id: 0 }");

  // Digest flag 0 with a zero digest field parses without a digest.
  h.payload_digest.reset();
  // After the reset, the encoding has flag 0 and zero digest bytes, and it parses to a header with
  // no digest.
  parsed = ComponentIdentityHeader::parse(h.encode());
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->payload_digest);

  // Values are taken as they stand; the reader compares them with the manifest.
  auto bytes = sample_header().encode();
  // Byte 12 is the low byte of segment_format_version, so the value 10 becomes 9. Parse accepts it
  // without checking it against any expected version.
  bytes[12] = 9;
  parsed = ComponentIdentityHeader::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->segment_format_version, 9u);
}

}  // namespace
}  // namespace velvaroot
