// Randomized robustness of the manifest reader and the identity header parser: mutated and truncated
// inputs give engine errors, never a crash, an out-of-bounds read or a silently different result.
// Set VELVAROOT_FUZZ_SEED to replay a failing run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/checksum.hpp"
#include "manifest_testing.hpp"
#include "segment/component_identity.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {
namespace {

using namespace manifesttest;
using V = ComponentVariant;

std::uint64_t fuzz_seed() {
  if (const char* env = std::getenv("VELVAROOT_FUZZ_SEED")) return std::strtoull(env, nullptr, 0);
  return 0x5E6'0007;
}

void set_le(Bytes& b, std::size_t off, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rewrites the envelope's length and CRC so that a payload mutation reaches the decoder and validation.
void reseal(Bytes& file) {
  set_le(file, 16, file.size() - 28, 8);
  Crc32Hasher crc;
  crc.update(std::span(file).subspan(28));
  set_le(file, 24, crc.crc(), 4);
}

// A manifest with every record shape: packed and external, index kinds, dependencies of every tag, an
// unknown optional record.
Bytes sample_manifest_file() {
  auto records = publishable_records();
  records.push_back(record_of(ComponentKind::indexed(V::EdgeCompoundEqualityIndex, 300),
                              {ComponentHandle::External{192, 70000, "secondary_indexes/edge_compound_eq_300.dat"}}, 60,
                              {ComponentDependency::source_group(8, digest_of(3)),
                               {ComponentDependency::SecondaryIndex{300, 1ULL << 63, IndexTargetSide::Edge,
                                                                    SecondaryIndexKind::Range}},
                               ComponentDependency::component(V::NodeVectorMetadata, digest_of(4)),
                               {ComponentDependency::DenseVectorConfigFingerprint{5}},
                               {ComponentDependency::SparseVectorConfigFingerprint{6}},
                               {ComponentDependency::OtherFingerprint{7}}}));
  SegmentComponentManifest m = manifest_of(records);
  m.built_at_ms = -123456789;
  SegmentComponentRecordWireV1 unknown = component_record_to_wire(external(V::DegreeDelta, "x/y.dat", 9, 61));
  unknown.kind_tag = 77;
  unknown.index_id = 12;
  m.unknown_records.push_back(unknown);
  Bytes payload = segment_manifest_to_wire(m).serialize().value();
  Bytes file(28, 0);
  std::memcpy(file.data(), "VRSID01", 8);
  set_le(file, 8, 1, 4);
  set_le(file, 12, 10, 4);
  file.insert(file.end(), payload.begin(), payload.end());
  reseal(file);
  return file;
}

TEST(SegmentManifestFuzz, MutatedManifestsGiveErrorsOrReparseStably) {
  const std::uint64_t seed = fuzz_seed();
  SCOPED_TRACE(testing::Message() << "VELVAROOT_FUZZ_SEED=" << seed);
  std::mt19937_64 rng(seed);
  const Bytes base = sample_manifest_file();
  ASSERT_TRUE(segment_manifest_parse(base));
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0x90, 0x9e, 0xc0, 0xc1, 0xc4,
                                                  0xcc, 0xcf, 0xd3, 0xdc, 0xdd, 0xdf, 0xde, 0xff, 0x27};
  int accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes file = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    bool fix_envelope = rng() % 8 != 0;
    for (int e = 0; e < edits && file.size() >= 28; ++e) {
      const std::size_t body = file.size() - 28;
      switch (rng() % 6) {
        case 0:  // flip a bit of the payload
          if (body) file[28 + rng() % body] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // an interesting marker byte
          if (body) file[28 + rng() % body] = kInteresting[rng() % std::size(kInteresting)];
          break;
        case 2:  // truncate
          file.resize(28 + (body ? rng() % body : 0));
          break;
        case 3:  // insert a byte
          file.insert(file.begin() + 28 + (body ? rng() % body : 0), static_cast<std::uint8_t>(rng()));
          break;
        case 4:  // corrupt the envelope itself
          file[rng() % 28] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          fix_envelope = false;
          break;
        case 5:  // truncate the whole file, envelope included
          file.resize(rng() % (file.size() + 1));
          fix_envelope = false;
          break;
      }
    }
    if (fix_envelope && file.size() >= 28) reseal(file);
    auto parsed = segment_manifest_parse(file);
    if (!parsed) {
      const ErrorKind kind = parsed.error().kind();
      ASSERT_TRUE(kind == ErrorKind::ManifestError || kind == ErrorKind::SerializationError)
          << "iteration " << iter << ": " << parsed.error().display();
      continue;
    }
    ++accepted;
    // What is accepted is a valid manifest: written again, it reads back equal.
    auto again = segment_manifest_parse([&] {
      Bytes out(28, 0);
      std::memcpy(out.data(), file.data(), 28);
      Bytes payload = segment_manifest_to_wire(*parsed).serialize().value();
      out.insert(out.end(), payload.begin(), payload.end());
      reseal(out);
      return out;
    }());
    ASSERT_TRUE(again) << "iteration " << iter << ": " << again.error().display();
    ASSERT_EQ(*again, *parsed) << "iteration " << iter;
  }
  // Some mutations (bit flips inside digests, counts and ids) are valid manifests.
  EXPECT_GT(accepted, 0);
}

TEST(SegmentManifestFuzz, MutatedIdentityHeadersGiveErrorsOrCanonicalHeaders) {
  const std::uint64_t seed = fuzz_seed() ^ 0x1D;
  SCOPED_TRACE(testing::Message() << "VELVAROOT_FUZZ_SEED=" << fuzz_seed());
  std::mt19937_64 rng(seed);
  ComponentIdentityHeader h;
  h.kind = ComponentKind::indexed(V::NodeCompoundRangeIndex, 5);
  h.segment_id = 3;
  h.payload_len = 10;
  h.payload_digest = digest_of(9);
  h.segment_format_version = 10;
  h.logical_format_version = 1;
  const auto encoded = h.encode();
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b(encoded.begin(), encoded.end());
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // small values in the flag, tag and version fields
          b[std::array<std::size_t, 6>{8, 10, 24, 128, 129, 168}[rng() % 6]] = static_cast<std::uint8_t>(rng() % 40);
          break;
        case 2:
          b.resize(rng() % (b.size() + 1));
          break;
        case 3:
          b.push_back(static_cast<std::uint8_t>(rng()));
          break;
      }
      if (b.empty()) break;
    }
    auto parsed = ComponentIdentityHeader::parse(b);
    if (!parsed) {
      ASSERT_EQ(parsed.error().kind(), ErrorKind::ManifestError) << "iteration " << iter;
      continue;
    }
    ++accepted;
    // An accepted header is canonical: it re-encodes to exactly the bytes it was read from.
    const auto again = parsed->encode();
    ASSERT_GE(b.size(), 192u);
    ASSERT_EQ(Bytes(again.begin(), again.end()), Bytes(b.begin(), b.begin() + 192)) << "iteration " << iter;
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velvaroot
