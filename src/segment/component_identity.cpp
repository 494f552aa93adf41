/*
 * Reads and writes the 192-byte identity header that opens a component file. parse checks the
 * bytes for self-consistency in a fixed order (length, magic, header version, reserved fields,
 * payload digest flag, index flag, kind tag) and returns the first failure as a manifest error.
 * Only after every check passes does it load the remaining integers and digests. encode writes the
 * same offsets into an all-zero buffer, so reserved bytes, unset flags and their fields stay zero,
 * which is the state parse requires. Comparing the parsed values with the manifest record is left
 * to the caller.
 */
#include "segment/component_identity.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include "common/byte_coding.hpp"

namespace velvaroot {
namespace {

// parse compares all eight bytes, so the trailing zero byte is part of the magic.
constexpr std::array<std::uint8_t, 8> kMagic{'V', 'R', 'C', 'I', 'D', '0', '1', 0};

// Field offsets of the header table in component_identity.hpp.
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffHeaderVersion = 8;
constexpr std::size_t kOffReserved16 = 10;
constexpr std::size_t kOffSegmentFormatVersion = 12;
constexpr std::size_t kOffSegmentId = 16;
constexpr std::size_t kOffKindTag = 24;
constexpr std::size_t kOffLogicalFormatVersion = 28;
constexpr std::size_t kOffCreatedGeneration = 32;
constexpr std::size_t kOffPayloadOffset = 40;
constexpr std::size_t kOffPayloadLen = 48;
constexpr std::size_t kOffComponentId = 56;
constexpr std::size_t kOffDependencyDigest = 88;
constexpr std::size_t kOffBuildFingerprint = 120;
constexpr std::size_t kOffPayloadDigestFlag = 128;
constexpr std::size_t kOffIndexFlag = 129;
constexpr std::size_t kOffReservedA = 130;
// Each reserved run is checked as a whole by its length. Run A fills the gap from the index flag
// to the payload digest (130 + 6 = 136), and run B runs from the index id to the end of the header
// (176 + 16 = 192).
constexpr std::size_t kReservedALen = 6;
constexpr std::size_t kOffPayloadDigest = 136;
constexpr std::size_t kOffIndexId = 168;
constexpr std::size_t kOffReservedB = 176;
constexpr std::size_t kReservedBLen = 16;

// Returns true when n is 0.
bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Copies 32 bytes starting at p. The caller must have checked that they lie inside the buffer,
// which parse does with its length check.
Sha256Digest digest_at(const std::uint8_t* p) noexcept {
  Sha256Digest d;
  std::memcpy(d.data(), p, d.size());
  return d;
}

// Used for messages with fixed text; the version message is formatted at its call site instead.
EngineError header_error(const char* text) { return EngineError::manifest(text); }

}  // namespace

Result<ComponentIdentityHeader> ComponentIdentityHeader::parse(std::span<const std::uint8_t> bytes) {
  // Every later read lies below offset 192, so this single check covers all of them. Longer spans
  // are accepted and only their first 192 bytes are read.
  if (bytes.size() < kComponentIdentityHeaderLen) return fail(header_error("component identity header is too short"));
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p + kOffMagic, kMagic.data(), kMagic.size()) != 0) {
    return fail(header_error("component identity header has bad magic"));
  }
  const auto version = load_le<std::uint16_t>(p + kOffHeaderVersion);
  if (version != kComponentIdentityHeaderVersion) {
    return fail(EngineError::manifest(fmt::format("unsupported component identity header version {}", version)));
  }
  if (load_le<std::uint16_t>(p + kOffReserved16) != 0) {
    return fail(header_error("component identity header reserved field is nonzero"));
  }
  if (!all_zero(p + kOffReservedA, kReservedALen) || !all_zero(p + kOffReservedB, kReservedBLen)) {
    return fail(header_error("component identity header reserved bytes are nonzero"));
  }

  ComponentIdentityHeader h;
  // A cleared flag requires all-zero digest bytes, so each header state has exactly one byte form.
  // A set flag keeps whatever 32 bytes are stored, including all zeros.
  switch (p[kOffPayloadDigestFlag]) {
    case 0:
      if (!all_zero(p + kOffPayloadDigest, 32)) {
        return fail(header_error("component identity header has digest bytes without payload digest flag"));
      }
      break;
    case 1:
      h.payload_digest = digest_at(p + kOffPayloadDigest);
      break;
    default:
      return fail(header_error("component identity header has invalid payload digest flag"));
  }

  const std::uint8_t index_flag = p[kOffIndexFlag];
  const auto index_id = load_le<std::uint64_t>(p + kOffIndexId);
  // The flag value is checked before the id bytes. A flag of 2 therefore reports the invalid-flag
  // message even when the id is nonzero.
  if (index_flag > 1) return fail(header_error("component identity header has invalid index_id flag"));
  if (index_flag == 0 && index_id != 0) {
    return fail(header_error("component identity header has index_id bytes without index flag"));
  }
  // The outer Result fails when the index flag disagrees with what the kind requires. An empty
  // inner optional means the tag is out of range, for example tag 0.
  auto kind = component_kind_from_tag(load_le<std::uint32_t>(p + kOffKindTag), index_flag == 1, index_id);
  if (!kind) return fail(std::move(kind.error()));
  if (!*kind) return fail(header_error("component identity header has unknown kind tag"));

  h.kind = **kind;
  // The two format versions are loaded as stored and are not compared with the current versions
  // here.
  h.segment_format_version = load_le<std::uint32_t>(p + kOffSegmentFormatVersion);
  h.segment_id = load_le<std::uint64_t>(p + kOffSegmentId);
  h.logical_format_version = load_le<std::uint32_t>(p + kOffLogicalFormatVersion);
  h.created_generation = load_le<std::uint64_t>(p + kOffCreatedGeneration);
  h.payload_offset = load_le<std::uint64_t>(p + kOffPayloadOffset);
  h.payload_len = load_le<std::uint64_t>(p + kOffPayloadLen);
  h.component_id = digest_at(p + kOffComponentId);
  h.dependency_digest = digest_at(p + kOffDependencyDigest);
  h.build_fingerprint = load_le<std::uint64_t>(p + kOffBuildFingerprint);
  return h;
}

ComponentIdentityHeaderBytes ComponentIdentityHeader::encode() const noexcept {
  // Zero-initialised, so the reserved fields and both flag slots start out as 0. encode never
  // writes to them afterwards except to set a flag.
  ComponentIdentityHeaderBytes out{};
  std::uint8_t* p = out.data();
  std::memcpy(p + kOffMagic, kMagic.data(), kMagic.size());
  store_le<std::uint16_t>(p + kOffHeaderVersion, kComponentIdentityHeaderVersion);
  store_le<std::uint32_t>(p + kOffSegmentFormatVersion, segment_format_version);
  store_le<std::uint64_t>(p + kOffSegmentId, segment_id);
  store_le<std::uint32_t>(p + kOffKindTag, kind.tag());
  store_le<std::uint32_t>(p + kOffLogicalFormatVersion, logical_format_version);
  store_le<std::uint64_t>(p + kOffCreatedGeneration, created_generation);
  store_le<std::uint64_t>(p + kOffPayloadOffset, payload_offset);
  store_le<std::uint64_t>(p + kOffPayloadLen, payload_len);
  std::memcpy(p + kOffComponentId, component_id.data(), 32);
  std::memcpy(p + kOffDependencyDigest, dependency_digest.data(), 32);
  store_le<std::uint64_t>(p + kOffBuildFingerprint, build_fingerprint);
  // Without a payload digest, both the flag and the digest field stay zero, which is the form
  // parse accepts for flag 0.
  if (payload_digest) {
    p[kOffPayloadDigestFlag] = 1;
    std::memcpy(p + kOffPayloadDigest, payload_digest->data(), 32);
  }
  // The index flag follows the kind, not the stored id. A kind that carries an index id sets the
  // flag even when its id is 0.
  if (kind.has_index_id()) {
    p[kOffIndexFlag] = 1;
    store_le<std::uint64_t>(p + kOffIndexId, kind.index_id_or_zero());
  }
  return out;
}

}  // namespace velvaroot
