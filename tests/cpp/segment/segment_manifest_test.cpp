/*
 * Tests the segment component manifest code: the MessagePack wire form of manifests and records,
 * tag and handle conversion, relative path rules, the 28-byte file envelope, cross-record
 * validation, the check against a root segment entry, and the packed segment.core container rules.
 * Inputs come either from the engine's writer (segment_manifest_to_wire wrapped by envelope) or
 * byte by byte from the Mp encoder. The hand encoder lets the decoder be driven with forms the
 * writer never emits, such as map-keyed records. Most tests are tables: each case mutates a fresh
 * manifest or record list from the manifesttest helpers and compares the exact error kind and
 * message.
 */
#include "segment/segment_manifest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "manifest_testing.hpp"

namespace velvaroot {
namespace {

using namespace manifesttest;
using V = ComponentVariant;

// A hand encoder for MessagePack test inputs, independent of the engine's writer.
struct Mp {
  // Encoded bytes so far; each builder method appends here and returns *this so calls chain.
  Bytes b;
  Mp& raw(std::initializer_list<std::uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  // Fixarray: the count is OR'ed into the type byte, so callers keep n below 16 or it would run
  // into the type bits.
  Mp& arr(std::uint8_t n) { return raw({static_cast<std::uint8_t>(0x90 | n)}); }
  // Fixmap, with the same below-16 limit on n as arr.
  Mp& map(std::uint8_t n) { return raw({static_cast<std::uint8_t>(0x80 | n)}); }
  Mp& nil() { return raw({0xc0}); }
  // Picks the smallest of three unsigned forms: a positive fixint below 128, 0xcc plus one byte
  // below 256, otherwise 0xcf plus eight big-endian bytes. For example, 200 becomes cc c8 and 300
  // becomes cf 00 00 00 00 00 00 01 2c.
  Mp& u(std::uint64_t v) {
    if (v < 128) return raw({static_cast<std::uint8_t>(v)});
    if (v < 256) return raw({0xcc, static_cast<std::uint8_t>(v)});
    b.push_back(0xcf);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Mp& str(std::string_view s) {
    // Fixstr header with the length in the low five bits, so strings must stay under 32 bytes;
    // every key and path written in this file does.
    b.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Mp& digest(const Sha256Digest& d) {
    // A digest is written as an array16 of exactly 32 elements (count 0x0020), each byte as its
    // own integer. Bytes of 128 and up therefore take two bytes (0xcc xx), the integer-array form
    // the wire test below expects from the writer.
    raw({0xdc, 0x00, 0x20});
    for (std::uint8_t x : d) u(x);
    return *this;
  }
  Mp& append(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// Manifest payload whose components array holds the given raw record encodings.
Bytes manifest_payload(const std::vector<Bytes>& records, std::uint8_t build_kind_tag = 1, std::uint64_t sfv = 10) {
  // Ten-element manifest array: payload format 1, segment format sfv, id 7, generation 1, built_at
  // 0, the build kind tag, a default segment data id, the integers 3 and 2, and finally the
  // components array written next.
  Mp m;
  m.arr(10).u(1).u(sfv).u(7).u(1).u(0).u(build_kind_tag).digest(Sha256Digest{}).u(3).u(2);
  // The components header is a fixarray, so fewer than 16 records; the records are already encoded
  // and are appended as they are.
  m.arr(static_cast<std::uint8_t>(records.size()));
  for (const Bytes& r : records) m.append(r);
  return m.b;
}

Bytes envelope(const Bytes& payload, std::uint32_t sfv = 10) {
  // Header layout, all multi-byte fields little-endian: 8 magic bytes, envelope version 1 at
  // offset 8, segment format version at 12, payload length at 16 (8 bytes), and the payload's
  // CRC-32 at 24; the payload follows at 28.
  Bytes out(28, 0);
  // Copies the seven characters plus the literal's terminating NUL, which fills all 8 magic bytes;
  // the magic test below changes that last byte.
  std::memcpy(out.data(), "VRSID01", 8);
  // Stores the low w bytes of v little-endian at off; for example, put(16, 300, 8) writes 2c 01
  // followed by six zeros.
  auto put = [&out](std::size_t off, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) out[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, 1, 4);
  put(12, sfv, 4);
  put(16, payload.size(), 8);
  // The CRC covers the payload only, not the header fields before it.
  Crc32Hasher crc;
  crc.update(payload);
  put(24, crc.crc(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_file(const SegmentComponentManifest& m) {
  // The envelope's format version is taken from the manifest, so the envelope copy and the payload
  // copy agree unless a test sets them apart.
  return envelope(segment_manifest_to_wire(m).serialize().value(), m.segment_format_version);
}

// ASSERT_FALSE returns only from this helper. On an unexpected success it skips the error() calls
// and lets the calling test go on to its next case.
void expect_error(const auto& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind) << result.error().display();
  EXPECT_EQ(result.error().message(), message);
}

// An External DegreeDelta record as a map keyed by field names, with the given fields left out.
Bytes record_as_map(std::vector<std::string> omit) {
  // Digest of an empty dependency list, matching the empty dependencies array written below.
  const Sha256Digest deps = component_dependency_list_digest({});
  struct Field {
    std::string name;
    std::function<void(Mp&)> value;
  };
  // build_fingerprint comes first here but is the last element of the array form, so the decoder
  // must match map entries by name.
  const std::vector<Field> fields = {
      {"build_fingerprint", [](Mp& m) { m.u(5); }},  // keys in any order
      {"component_id", [](Mp& m) { m.digest(digest_of(1)); }},
      {"kind_tag", [](Mp& m) { m.u(23); }},
      {"index_id", [](Mp& m) { m.nil(); }},
      {"logical_format_version", [](Mp& m) { m.u(1); }},
      {"created_generation", [](Mp& m) { m.u(1); }},
      {"requirement_tag", [](Mp& m) { m.u(2); }},
      {"fallback_tag", [](Mp& m) { m.u(3); }},
      {"trust_class_tag", [](Mp& m) { m.u(5); }},
      {"handle", [](Mp& m) { m.arr(7).u(1).str("degree_delta.dat").u(192).u(40).nil().u(0).u(0); }},
      {"payload_len", [](Mp& m) { m.u(40); }},
      {"payload_digest", [](Mp& m) { m.nil(); }},
      {"dependency_digest", [deps](Mp& m) { m.digest(deps); }},
      {"dependencies", [](Mp& m) { m.arr(0); }},
      {"unknown_extra", [](Mp& m) { m.arr(2).u(1).u(2); }},  // skipped with its value
  };
  Mp m;
  // Pointers into fields, which lives until the function returns.
  std::vector<const Field*> kept;
  for (const Field& f : fields) {
    if (std::find(omit.begin(), omit.end(), f.name) == omit.end()) kept.push_back(&f);
  }
  // Map16 header: 0xde, then a big-endian 16-bit count whose high byte stays 0 with at most 15
  // entries. The duplicate-key test bumps the low byte at index 2.
  m.raw({0xde, 0x00, static_cast<std::uint8_t>(kept.size())});
  for (const Field* f : kept) {
    m.str(f->name);
    f->value(m);
  }
  return m.b;
}

// The same record as an array of `count` fields (14 is complete).
Bytes record_as_array(std::size_t count) {
  Mp m;
  m.arr(static_cast<std::uint8_t>(count));
  std::size_t written = 0;
  // A field lambda runs only while fewer than count fields have been written, so count 13 drops
  // the trailing build fingerprint.
  auto field = [&](const std::function<void()>& f) {
    if (written++ < count) f();
  };
  field([&] { m.digest(digest_of(1)); });
  field([&] { m.u(23); });
  field([&] { m.nil(); });
  field([&] { m.u(1); });
  field([&] { m.u(1); });
  field([&] { m.u(2); });
  field([&] { m.u(3); });
  field([&] { m.u(5); });
  field([&] { m.arr(7).u(1).str("degree_delta.dat").u(192).u(40).nil().u(0).u(0); });
  field([&] { m.u(40); });
  field([&] { m.nil(); });
  field([&] { m.digest(component_dependency_list_digest({})); });
  field([&] { m.arr(0); });
  field([&] { m.u(5); });
  while (written++ < count) m.u(0);
  return m.b;
}

// ---- Wire format -----------------------------------------------------------------------------------

TEST(SegmentManifestWire, EncodesArraysAndDigestsAsIntegerArrays) {
  SegmentComponentRecord r = external(V::DegreeDelta, "degree_delta.dat", 40, 1);
  r.component_id = Sha256Digest{};
  // 0x80 needs the two-byte 0xcc form while 0x7f stays a one-byte fixint, so the expected record
  // bytes show both integer widths.
  r.component_id[0] = 0x80;
  r.component_id[1] = 0x7f;
  SegmentComponentManifest m = manifest_of({r});
  // A negative value exercises the signed encoding: -5 is the single negative fixint byte 0xfb.
  m.built_at_ms = -5;
  const Bytes payload = segment_manifest_to_wire(m).serialize().value();
  // Manifest: fixarray of 10; format 1, segment format 10, id 7, generation 1, built_at -5 (negative
  // fixint), build kind 1, then the 32-byte segment data id as an array16 of integers.
  const Bytes head = {0x9a, 0x01, 0x0a, 0x07, 0x01, 0xfb, 0x01, 0xdc, 0x00, 0x20};
  ASSERT_GE(payload.size(), head.size());
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + head.size()), head);
  // The record: fixarray of 14, then its component id; 0x80 is written as 0xcc 0x80.
  const Bytes record_head = {0x91, 0x9e, 0xdc, 0x00, 0x20, 0xcc, 0x80, 0x7f, 0x00};
  // Searched for rather than read at a fixed offset. 0x91 is the one-element components array and
  // 0x9e the 14-element record, followed by the id's array16 header and its first three bytes.
  auto at = std::search(payload.begin(), payload.end(), record_head.begin(), record_head.end());
  EXPECT_NE(at, payload.end());
  // The wire records decode back to what was encoded.
  EXPECT_EQ(SegmentComponentManifestWireV1::deserialize(payload).value(), segment_manifest_to_wire(m));
}

TEST(SegmentManifestWire, DecoderAcceptsMapFormAndReportsShapeErrors) {
  // Map form with index_id and payload_digest left out entirely; the parse still succeeds and the
  // absent digest comes back empty.
  auto parsed = segment_manifest_parse(envelope(manifest_payload({record_as_map({"index_id", "payload_digest"})})));
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_FALSE(parsed->records[0].payload_digest);
  // Kind tag 23 maps to DegreeDelta, and requirement tag 2 with fallback tag 3 maps to optional
  // with DegreeDeltaFallback.
  EXPECT_EQ(parsed->records[0].kind, ComponentKind(V::DegreeDelta));
  EXPECT_EQ(parsed->records[0].requirement,
            ComponentRequirement::optional_with(ComponentFallback::DegreeDeltaFallback));
  // The complete array form carries nil for both omitted fields and must decode to the same
  // manifest, so an omitted map key and an explicit nil are equivalent.
  EXPECT_EQ(segment_manifest_parse(envelope(manifest_payload({record_as_array(14)}))).value(), *parsed);

  struct Case {
    Bytes record;
    const char* message;
  };
  // A missing key, a short array and a long array each produce a different serializer message, and
  // the exact wording is compared.
  const Case cases[] = {
      {record_as_map({"payload_len"}), "missing field `payload_len`"},
      {record_as_array(13), "invalid length 13, expected struct SegmentComponentRecordWireV1 with 14 elements"},
      {record_as_array(15), "array had incorrect length, expected 14"},
  };
  // Each broken record sits in an otherwise valid payload and envelope, so the error comes from
  // decoding the record.
  for (const Case& c : cases) {
    expect_error(segment_manifest_parse(envelope(manifest_payload({c.record}))), ErrorKind::SerializationError,
                 c.message);
  }
  // The complete map has 15 entries; once its count is raised to 16, a second kind_tag entry is
  // appended to fill the extra slot.
  Bytes twice = record_as_map({});
  twice[2] += 1;  // one more entry: a repeated key
  Mp dup;
  dup.str("kind_tag").u(23);
  twice.insert(twice.end(), dup.b.begin(), dup.b.end());
  expect_error(segment_manifest_parse(envelope(manifest_payload({twice}))), ErrorKind::SerializationError,
               "duplicate field `kind_tag`");
}

TEST(SegmentManifestTags, ConversionsAndTheirRefusals) {
  // Requirement tag 1 means required and 2 means optional; fallback tag 0 means no fallback.
  EXPECT_EQ(component_requirement_check(1, 0).value(), ComponentRequirement::required());
  EXPECT_EQ(component_requirement_check(2, 0).value(), ComponentRequirement::optional_without_fallback());
  // Fallback tag 7 converts to value 6, and tag 8 is refused below, so 7 is the highest fallback
  // tag accepted.
  EXPECT_EQ(component_requirement_check(2, 7).value().value, 6);
  // A required record must carry fallback tag 0; pairing requirement 1 with fallback 3 is refused,
  // not ignored.
  expect_error(component_requirement_check(1, 3), ErrorKind::ManifestError,
               "required component must use empty fallback tag");
  expect_error(component_requirement_check(2, 8), ErrorKind::ManifestError, "unknown component fallback tag 8");
  expect_error(component_requirement_check(0, 0), ErrorKind::ManifestError, "unknown component requirement tag 0");
  expect_error(component_requirement_check(3, 0), ErrorKind::ManifestError, "unknown component requirement tag 3");
  // Trust class tag 8 converts to AuxiliaryBlob, while tags 0 and 9 are refused.
  EXPECT_EQ(component_trust_class_from_tag(8).value(), ComponentTrustClass::AuxiliaryBlob);
  expect_error(component_trust_class_from_tag(0), ErrorKind::ManifestError, "unknown component trust class tag 0");
  expect_error(component_trust_class_from_tag(9), ErrorKind::ManifestError, "unknown component trust class tag 9");
  // Build kind tag 4 is accepted; tags 0 and 5 are refused with the tag named in the message.
  EXPECT_EQ(segment_build_kind_from_tag(4).value(), SegmentBuildKind::ReservedBuildKind4);
  for (std::uint8_t tag : {0, 5}) {
    expect_error(segment_build_kind_from_tag(tag), ErrorKind::ManifestError,
                 "unknown component manifest build kind tag " + std::to_string(tag));
  }

  // Handle tag 2 is a packed range. relative_path and payload_offset are ignored, so even a
  // non-normalized path and 999 pass, and only offset, len and container id are kept.
  ComponentHandleWireV1 h;
  h.handle_tag = 2;
  h.relative_path = "ignored/../path";
  h.container_component_id = digest_of(3);
  h.offset = 8;
  h.len = 16;
  h.payload_offset = 999;
  EXPECT_EQ(component_handle_from_wire(h).value(),
            (ComponentHandle{ComponentHandle::PackedRange{8, 16, digest_of(3)}}));
  // The same handle is then broken step by step; each step shows which check fires for the fields
  // as they stand.
  h.container_component_id.reset();
  expect_error(component_handle_from_wire(h), ErrorKind::ManifestError, "packed component handle missing container id");
  // As an external handle (tag 1) the path left over from above is now checked, and it is refused
  // for its .. component.
  h.handle_tag = 1;
  expect_error(component_handle_from_wire(h), ErrorKind::ManifestError, "component relative path must be normalized");
  h.relative_path.reset();
  expect_error(component_handle_from_wire(h), ErrorKind::ManifestError,
               "external component handle missing relative_path");
  // With the path and container both cleared, tag 3 is reported as an unknown handle tag.
  h.handle_tag = 3;
  expect_error(component_handle_from_wire(h), ErrorKind::ManifestError, "unknown component handle tag 3");
}

TEST(SegmentManifestPath, RelativePathRules) {
  struct Case {
    const char* path;
    const char* error;  // "" for accepted
  };
  // Empty components (//) and interior . components are accepted, while a leading ./ or a lone .
  // is refused as not normalized.
  const Case cases[] = {
      {"secondary_indexes/eq_1.dat", ""},
      {"secondary_indexes//eq_1.dat", ""},
      {"secondary_indexes/./eq_1.dat", ""},
      {"segment.core", ""},
      {"dir/.hidden", ""},
      {"caf\xc3\xa9.dat", ""},
      {"", "component relative path is empty"},
      {"dir/", "component relative path must not end with a separator"},
      {"dir\\", "component relative path must not end with a separator"},
      {"/abs\\x", "component relative path must not contain backslashes"},
      {"a\\b", "component relative path must not contain backslashes"},
      {"a\tb", "component relative path must not contain control characters"},
      {"a\x7f", "component relative path must not contain control characters"},
      {"a\xc2\x85", "component relative path must not contain control characters"},
      {"a\xff", "component relative path must be valid UTF-8"},
      {"/abs", "component relative path must not be absolute"},
      {"./x", "component relative path must be normalized"},
      {".", "component relative path must be normalized"},
      {"a/../b", "component relative path must be normalized"},
      {"..", "component relative path must be normalized"},
      {"a/..x/b", ""},
  };
  // The messages show the check order. A trailing backslash reports the separator error, not the
  // backslash one, and /abs followed by a backslash reports backslashes, not absolute. U+0085
  // (bytes c2 85) counts as a control character, and a component that merely starts with .. is
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = component_relative_path_check(c.path);
    // An empty expected message means the path must be accepted.
    if (*c.error) {
      expect_error(got, ErrorKind::ManifestError, c.error);
    } else {
      EXPECT_TRUE(got) << got.error().display();
    }
  }
}

// ---- Parsing ---------------------------------------------------------------------------------------

TEST(SegmentManifestParse, EnvelopeChecksInOrder) {
  // publishable_records round-trips through the writer and the envelope unchanged; every case
  // below corrupts a copy of this file.
  const SegmentComponentManifest m = manifest_of(publishable_records());
  const Bytes good = encode_file(m);
  EXPECT_EQ(segment_manifest_parse(good).value(), m);

  // Copies good and applies one corruption, leaving good untouched for the next case.
  auto with = [&good](const std::function<void(Bytes&)>& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  auto set_le = [](Bytes& b, std::size_t off, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorKind kind;
    std::string message;
  };
  // Length recorded in good's header, i.e. everything past the 28-byte envelope; the mismatch
  // messages print it beside the actual byte count.
  const std::uint64_t payload_len = good.size() - 28;
  // Each case breaks one thing. The hard cap case uses 16777217, one past 2^24, and the file
  // exactly at 2^24 is tried after the loop. Flipping b[40], 12 bytes into the payload, leaves the
  // header consistent, so only the CRC catches it.
  const Case cases[] = {
      {"27 bytes", Bytes(good.begin(), good.begin() + 27), ErrorKind::ManifestError,
       "segment component manifest is shorter than envelope"},
      {"magic", with([](Bytes& b) { b[7] = 1; }), ErrorKind::ManifestError, "segment component manifest has bad magic"},
      {"envelope version before length",
       with([&](Bytes& b) {
         // The length is also made absurd (2^40), yet the version error is the one reported, so
         // the version is checked before the length.
         set_le(b, 8, 2, 4);
         set_le(b, 16, 1ULL << 40, 8);
       }),
       ErrorKind::ManifestError, "unsupported segment component manifest envelope version 2"},
      {"hard cap", with([&](Bytes& b) { set_le(b, 16, 16777217, 8); }), ErrorKind::ManifestError,
       "segment component manifest exceeds hard cap"},
      {"one extra byte", with([](Bytes& b) { b.push_back(0); }), ErrorKind::ManifestError,
       "segment component manifest payload length mismatch: header=" + std::to_string(payload_len) +
           ", actual=" + std::to_string(payload_len + 1)},
      {"truncated", with([](Bytes& b) { b.pop_back(); }), ErrorKind::ManifestError,
       "segment component manifest payload length mismatch: header=" + std::to_string(payload_len) +
           ", actual=" + std::to_string(payload_len - 1)},
      {"crc", with([](Bytes& b) { b[40] ^= 1; }), ErrorKind::ManifestError,
       "segment component manifest payload crc mismatch"},
      {"empty payload", envelope({}), ErrorKind::SerializationError,
       "IO error while reading marker: failed to fill whole buffer"},
      {"payload not a manifest", envelope(good), ErrorKind::SerializationError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = segment_manifest_parse(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
    // An empty expected message checks only the kind, as for the whole file used as a payload,
    // whose decoder text is not compared.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }

  // A file exactly at the hard cap is decoded (and refused only by its content).
  Bytes capped(28 + 16777216, 0);
  // Header copied from good, with the length then set to exactly 16777216. The file passes the cap
  // and length checks and then fails on the CRC, which no longer matches the zero-filled payload.
  std::memcpy(capped.data(), good.data(), 28);
  set_le(capped, 16, 16777216, 8);
  expect_error(segment_manifest_parse(capped), ErrorKind::ManifestError,
               "segment component manifest payload crc mismatch");

  // The envelope's segment format version wins over the payload's copy.
  SegmentComponentManifest nine = m;
  nine.segment_format_version = 9;
  // The payload says 9 and the envelope says 10; the parsed manifest takes 10 from the envelope.
  auto read = segment_manifest_parse(envelope(segment_manifest_to_wire(nine).serialize().value(), 10));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->segment_format_version, 10u);
}

TEST(SegmentManifestParse, UnknownKindsAndDuplicateKinds) {
  // Starts from a valid external record and gives it kind tag 99, which no known kind uses, as an
  // optional record without fallback.
  SegmentComponentRecordWireV1 unknown = component_record_to_wire(external(V::DegreeDelta, "future.dat", 4, 50));
  unknown.kind_tag = 99;
  unknown.requirement_tag = 2;
  unknown.fallback_tag = 0;
  unknown.trust_class_tag = 0;  // not looked at for unknown kinds
  SegmentComponentManifest m = manifest_of(publishable_records());
  m.unknown_records.push_back(unknown);
  // The unknown record survives parsing unchanged in unknown_records instead of being converted.
  auto parsed = segment_manifest_parse(encode_file(m));
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->unknown_records.size(), 1u);
  EXPECT_EQ(parsed->unknown_records[0], unknown);

  // Round trip through the writer keeps the unknown record after every known one.
  auto wire = segment_manifest_to_wire(*parsed);
  EXPECT_EQ(wire.components.back(), unknown);

  // Making the same record required turns it into a parse error that names the tag.
  m.unknown_records[0].requirement_tag = 1;
  expect_error(segment_manifest_parse(encode_file(m)), ErrorKind::ManifestError,
               "unknown required component kind tag 99");

  SegmentComponentManifest two = manifest_of(publishable_records());
  two.records.push_back(external(ComponentKind::indexed(V::NodePropertyEqualityIndex, 4), "a.dat", 1, 60));
  two.records.push_back(external(ComponentKind::indexed(V::NodePropertyEqualityIndex, 5), "b.dat", 1, 61));
  EXPECT_TRUE(segment_manifest_parse(encode_file(two)));
  // Equality indexes with index ids 4 and 5 are distinct kinds and parse; giving both index id 4
  // makes a duplicate kind.
  two.records.back().kind = ComponentKind::indexed(V::NodePropertyEqualityIndex, 4);
  expect_error(segment_manifest_parse(encode_file(two)), ErrorKind::ManifestError, "duplicate known component kind");

  // A bad build kind is reported only after every record converted.
  Bytes bad_kind = manifest_payload({record_as_array(14)}, 5);
  // Hand-built payload with one complete array-form record and build kind tag 5, so the build kind
  // is the only fault.
  expect_error(segment_manifest_parse(envelope(bad_kind)), ErrorKind::ManifestError,
               "unknown component manifest build kind tag 5");
}

TEST(SegmentManifestValidate, CrossRecordRefusals) {
  using Mutate = std::function<void(SegmentComponentManifest&)>;
  // Base unknown record for the cases that append one: tag 99, with every other field taken from a
  // valid external record.
  SegmentComponentRecordWireV1 unknown = component_record_to_wire(external(V::DegreeDelta, "future.dat", 4, 50));
  unknown.kind_tag = 99;
  struct Case {
    const char* what;
    Mutate mutate;
    std::string message;
    // The file reader converts tags before it validates, so a few unknown-record faults surface there
    // differently (or, for a known tag, as a valid known record).
    bool same_from_file = true;
  };
  // Each case breaks one rule in an otherwise publishable manifest. The message is checked for
  // validate and, unless same_from_file is false, for parsing the encoded file.
  const Case cases[] = {
      {"payload version", [](auto& m) { m.format_version = 2; },
       "unsupported segment component manifest payload version 2"},
      {"duplicate id", [](auto& m) { m.records[2].component_id = m.records[1].component_id; },
       "duplicate component id"},
      {"length", [](auto& m) { m.records[1].payload_len = 9; },
       "component payload length mismatch: record=9, handle=8"},
      {"path", [](auto& m) { std::get<0>(m.records[0].handle.value).relative_path = "../x"; },
       "component relative path must be normalized"},
      {"dependency digest", [](auto& m) { m.records[3].dependency_digest[0] ^= 1; },
       "component dependency digest does not match dependency list"},
      {"dependency list",
       [](auto& m) { m.records[3].dependencies.push_back(ComponentDependency::source_group(0, digest_of(1))); },
       "component dependency digest does not match dependency list"},
      {"unknown duplicate id",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records[0].component_id = m.records[0].component_id;
       },
       "duplicate component id"},
      {"unknown known tag",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records[0].kind_tag = 23;
       },
       "unknown optional component record uses a known kind tag", false},
      {"unknown tag mapping error",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         // Tag 17 is a known indexed kind; this record carries no index_id, so the tag's
         // conversion error is what gets reported.
         m.unknown_records[0].kind_tag = 17;
       },
       "component kind tag 17 requires index_id"},
      {"unknown required",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records[0].requirement_tag = 1;
         // Fallback is set to 0 so that only the requirement is wrong. Through the file this
         // surfaces as the required-unknown-kind message seen earlier, hence same_from_file false.
         m.unknown_records[0].fallback_tag = 0;
       },
       "unknown component record must be optional", false},
      {"unknown duplicate kind",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records.push_back(unknown);
         // A new id keeps the duplicate-id check from firing, leaving only the repeated kind tag
         // 99.
         m.unknown_records[1].component_id = digest_of(51);
       },
       "duplicate unknown optional component kind"},
      {"unknown handle",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records[0].handle.relative_path = "/abs";
       },
       "component relative path must not be absolute"},
      {"unknown length",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         m.unknown_records[0].payload_len = 5;
       },
       "component payload length mismatch: record=5, handle=4"},
      {"unknown dependency",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         // A default-constructed dependency carries tag 0, which is refused as an unknown
         // dependency tag.
         m.unknown_records[0].dependencies.push_back({});
       },
       "unknown dependency tag 0"},
      {"unknown dependency digest",
       [&](auto& m) {
         m.unknown_records.push_back(unknown);
         // Flipping one byte of the stored digest while the list stays intact makes it disagree
         // with the digest recomputed from the list.
         m.unknown_records[0].dependency_digest[5] ^= 1;
       },
       "unknown component dependency digest does not match dependency list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh manifest per case, so no mutation leaks into the next case.
    SegmentComponentManifest m = manifest_of(publishable_records());
    c.mutate(m);
    expect_error(segment_manifest_validate(m), ErrorKind::ManifestError, c.message);
    // The same refusal comes out of the file reader.
    if (c.same_from_file) expect_error(segment_manifest_parse(encode_file(m)), ErrorKind::ManifestError, c.message);
  }
}

// ---- Root and container checks ---------------------------------------------------------------------

TEST(SegmentManifestRoot, ComparesWithRootEntryAndRecomputesDataId) {
  // Manifest with id 7 and the counts 3 and 2, which the messages below name node_count and
  // edge_count; the root entry mirrors it at segment format version 10.
  const SegmentComponentManifest m = manifest_of(publishable_records(), 7, 3, 2);
  const SegmentInfo root{7, 3, 2, 10, m.segment_data_id};
  auto ok = segment_manifest_check_root(root, m);
  ASSERT_TRUE(ok) << ok.error().display();
  // On success the check returns the data id recomputed from the records, equal to
  // segment_data_digest over the same id, counts and records.
  EXPECT_EQ(*ok, segment_data_digest(7, 3, 2, m.records).value());

  struct Case {
    const char* what;
    std::function<void(SegmentInfo&, SegmentComponentManifest&)> mutate;
    ErrorKind kind;
    const char* message;
  };
  // Mismatches against the root, unsupported versions on either side, and a changed record list
  // give CorruptRecord; a missing Tombstones source component gives ManifestError instead.
  const Case cases[] = {
      {"id", [](auto& r, auto&) { r.id = 8; }, ErrorKind::CorruptRecord,
       "segment manifest id 7 does not match root segment 8"},
      {"nodes", [](auto& r, auto&) { r.node_count = 4; }, ErrorKind::CorruptRecord,
       "segment manifest node_count 3 does not match root node_count 4 for segment 7"},
      {"edges", [](auto& r, auto&) { r.edge_count = 1; }, ErrorKind::CorruptRecord,
       "segment manifest edge_count 2 does not match root edge_count 1 for segment 7"},
      {"data id", [](auto& r, auto&) { r.segment_data_id[0] ^= 1; }, ErrorKind::CorruptRecord,
       "segment manifest segment_data_id does not match root for segment 7"},
      {"manifest version", [](auto&, auto& m) { m.segment_format_version = 9; }, ErrorKind::CorruptRecord,
       "unsupported segment manifest version 9; rebuild the database"},
      {"root version", [](auto& r, auto&) { r.segment_format_version = 11; }, ErrorKind::CorruptRecord,
       "root manifest segment 7 has unsupported segment manifest version 11; rebuild the database"},
      {"root without data id",
       [](auto& r, auto& m) {
         // Clearing both copies keeps them equal, so the comparison alone would pass; the missing
         // data id is still refused.
         r.segment_data_id = {};
         m.segment_data_id = {};
       },
       ErrorKind::CorruptRecord, "root manifest segment 7 is missing segment_data_id; rebuild the database"},
      {"missing tombstones",
       [](auto&, auto& m) {
         std::erase_if(m.records, [](const auto& rec) { return rec.kind == ComponentKind(V::Tombstones); });
       },
       ErrorKind::ManifestError, "missing source component Tombstones"},
      {"records changed", [](auto&, auto& m) { m.records[1].component_id[0] ^= 1; }, ErrorKind::CorruptRecord,
       "segment manifest segment_data_id does not match component source groups for segment 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies of the root and manifest per case. The last case flips a component id, so the stored
    // data ids still agree but no longer match the one recomputed from the records.
    SegmentInfo r = root;
    SegmentComponentManifest mm = m;
    c.mutate(r, mm);
    expect_error(segment_manifest_check_root(r, mm), c.kind, c.message);
  }
}

TEST(PackedCoreContainerCheck, RangeRulesAndModes) {
  using Records = std::vector<SegmentComponentRecord>;
  // Container id passed to packed() for ranges that the cases add.
  const Sha256Digest container = digest_of(200);
  struct Case {
    const char* what;
    std::function<void(Records&)> mutate;
    const char* open_error;     // "" for success
    const char* publish_error;  // "" for success
  };
  const Case cases[] = {
      {"valid", [](Records&) {}, "", ""},
      {"packable kind external", [](Records& r) { r.push_back(external(V::EdgeWeightIndex, "w.dat", 1, 90)); },
       "packed core component EdgeWeightIndex must use a PackedRange handle",
       "packed core component EdgeWeightIndex must use a PackedRange handle"},
      {"no container, required ranges", [](Records& r) { r.erase(r.begin()); },
       "packed core manifest has packed ranges without segment.core container",
       "packed core manifest has packed ranges without segment.core container"},
      {"no container, optional ranges only",
       [&](Records& r) { r = {packed(V::EdgeWeightIndex, 0, 8, 90, container)}; }, "", ""},
      {"container optional", [](Records& r) { r[0].requirement = ComponentRequirement::optional_without_fallback(); },
       "packed core container must be required", "packed core container must be required"},
      {"container trust", [](Records& r) { r[0].trust_class = ComponentTrustClass::CoreIndex; },
       "packed core container must use AuxiliaryBlob trust class",
       "packed core container must use AuxiliaryBlob trust class"},
      {"container path", [](Records& r) { std::get<0>(r[0].handle.value).relative_path = "core.bin"; },
       "packed core container path must be segment.core", "packed core container path must be segment.core"},
      {"container offset", [](Records& r) { std::get<0>(r[0].handle.value).payload_offset = 0; },
       "packed core container payload offset must follow identity header",
       "packed core container payload offset must follow identity header"},
      {"container packed", [&](Records& r) { r[0].handle = {ComponentHandle::PackedRange{0, 1000, container}}; },
       "packed core container must use an external segment.core handle",
       "packed core container must use an external segment.core handle"},
      {"second container packed",
       [&](Records& r) {
         // This second container is made optional and is still refused, because a container may
         // not be a packed range at all.
         auto second = packed(V::PackedSegmentContainer, 0, 0, 91, container);
         second.requirement = ComponentRequirement::optional_without_fallback();
         r.push_back(second);
       },
       "packed core container cannot be a packed range", "packed core container cannot be a packed range"},
      {"optional range out of bounds",
       [&](Records& r) { r.push_back(packed(V::EdgeWeightIndex, 996, 8, 90, container)); }, "", ""},
      {"required range out of bounds", [](Records& r) { std::get<1>(r[14].handle.value).offset = 996; },
       "packed component TimestampIndex range [996, 1004) exceeds segment.core payload length 1000",
       "packed component TimestampIndex range [996, 1004) exceeds segment.core payload length 1000"},
      {"required range overflows", [](Records& r) { std::get<1>(r[14].handle.value).offset = ~0ULL; },
       "packed component TimestampIndex range overflows", "packed component TimestampIndex range overflows"},
      {"wrong container", [](Records& r) { std::get<1>(r[3].handle.value).container_component_id[0] ^= 1; },
       "required packed component NodeMetadata points at the wrong container",
       "required packed component NodeMetadata points at the wrong container"},
      {"length", [](Records& r) { r[3].payload_len = 7; },
       "packed component NodeMetadata payload length does not match packed range",
       "packed component NodeMetadata payload length does not match packed range"},
      {"optional external kind packed", [&](Records& r) { r.push_back(packed(V::DegreeDelta, 900, 8, 92, container)); },
       "", ""},
      {"required external kind packed",
       [&](Records& r) {
         // The packed DegreeDelta above is accepted while optional; once it is made required,
         // segment.core refuses it.
         auto d = packed(V::DegreeDelta, 900, 8, 92, container);
         d.requirement = ComponentRequirement::required();
         r.push_back(d);
       },
       "component DegreeDelta is not allowed in segment.core", "component DegreeDelta is not allowed in segment.core"},
      {"touching ranges", [&](Records& r) { r.push_back(packed(V::EdgeWeightIndex, 8, 8, 93, container)); }, "", ""},
      {"required overlap", [](Records& r) { std::get<1>(r[2].handle.value).offset = 7; },
       "packed component ranges overlap: previous=[0, 8), current=[7, 15)",
       "packed component ranges overlap: previous=[0, 8), current=[7, 15)"},
      {"optional overlap", [&](Records& r) { r.push_back(packed(V::EdgeWeightIndex, 4, 8, 94, container)); }, "",
       "packed component ranges overlap: previous=[0, 8), current=[4, 12)"},
      {"empty ranges never overlap", [&](Records& r) { r.push_back(packed(V::EdgeWeightIndex, 4, 0, 95, container)); },
       "", ""},
  };
  // The table shows the range rules. Ranges are half-open, so [0, 8) and [8, 16) touch without
  // overlapping, and a zero-length range never overlaps. An offset near 2^64 reports overflow
  // rather than out of bounds. Optional ranges that are out of bounds, or that have no container
  // at all, are accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Indexes used by the cases: 0 is the segment.core container (1000-byte payload, per the
    // messages), 3 is NodeMetadata and 14 is TimestampIndex. Index 2 is an 8-byte range, and
    // moving it to offset 7 overlaps an existing [0, 8).
    Records r = publishable_records();
    c.mutate(r);
    // Every case runs in both modes, and the expected results differ only for the optional
    // overlap, which Open accepts and Publish refuses.
    for (auto [mode, error] : {std::pair{PackedContainerCheckMode::Open, c.open_error},
                               std::pair{PackedContainerCheckMode::Publish, c.publish_error}}) {
      auto got = packed_core_container_check(r, mode);
      if (*error) {
        expect_error(got, ErrorKind::ManifestError, error);
      } else {
        EXPECT_TRUE(got) << got.error().display();
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
