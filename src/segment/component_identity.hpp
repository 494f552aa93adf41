// The 192-byte identity header at the start of every component file.
//
// The header repeats inside the file what the segment manifest says about the component, so that a file
// that was swapped, truncated or left over from another build is refused when it is mapped. Packed
// components inside "segment.core" have no header of their own; the container has one. Layout, all
// integers little-endian:
//
//   | offset | width | field                                                            |
//   |--------|-------|------------------------------------------------------------------|
//   | 0      | 8     | magic "VRCID01" and one zero byte                                |
//   | 8      | 2     | header version, 1                                                |
//   | 10     | 2     | reserved, 0                                                      |
//   | 12     | 4     | segment format version (10)                                      |
//   | 16     | 8     | segment id                                                       |
//   | 24     | 4     | kind tag                                                         |
//   | 28     | 4     | logical format version (1)                                       |
//   | 32     | 8     | created generation                                               |
//   | 40     | 8     | payload offset (192: the payload follows the header)             |
//   | 48     | 8     | payload length                                                   |
//   | 56     | 32    | component id (identity digest)                                   |
//   | 88     | 32    | dependency digest                                                |
//   | 120    | 8     | build fingerprint                                                |
//   | 128    | 1     | payload digest flag: 1 set, 0 the digest field is all zero       |
//   | 129    | 1     | index flag: 1 for the index-id kinds, else 0                     |
//   | 130    | 6     | reserved, zero                                                   |
//   | 136    | 32    | payload digest: SHA-256 of the payload bytes                     |
//   | 168    | 8     | index id, 0 for kinds without one                                |
//   | 176    | 16    | reserved, zero                                                   |
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "segment/component_kind.hpp"

namespace velvaroot {

inline constexpr std::size_t kComponentIdentityHeaderLen = 192;
inline constexpr std::uint16_t kComponentIdentityHeaderVersion = 1;

using ComponentIdentityHeaderBytes = std::array<std::uint8_t, kComponentIdentityHeaderLen>;

struct ComponentIdentityHeader {
  ComponentKind kind = ComponentVariant::NodeRecords;
  std::uint64_t segment_id = 0;
  std::uint64_t created_generation = 0;
  std::uint64_t payload_offset = kComponentIdentityHeaderLen;
  std::uint64_t payload_len = 0;
  Sha256Digest component_id{};
  Sha256Digest dependency_digest{};
  std::uint64_t build_fingerprint = 0;
  std::uint32_t segment_format_version = 0;
  std::uint32_t logical_format_version = 0;
  std::optional<Sha256Digest> payload_digest;

  // Checks the header's own consistency only (magic, version, reserved bytes, flags, kind); the values are
  // compared with the manifest record by the segment reader. Takes the first bytes of a mapped file, any
  // length. ManifestError:
  //   "component identity header is too short", "component identity header has bad magic",
  //   "unsupported component identity header version {}", "component identity header reserved field is nonzero",
  //   "component identity header reserved bytes are nonzero",
  //   "component identity header has digest bytes without payload digest flag",
  //   "component identity header has invalid payload digest flag",
  //   "component identity header has index_id bytes without index flag",
  //   "component identity header has invalid index_id flag", "component identity header has unknown kind tag",
  //   and the two messages of component_kind_from_tag.
  static Result<ComponentIdentityHeader> parse(std::span<const std::uint8_t> bytes);

  // The 192 bytes of this header (version 1, zero reserved bytes, flags from the fields).
  ComponentIdentityHeaderBytes encode() const noexcept;

  friend bool operator==(const ComponentIdentityHeader&, const ComponentIdentityHeader&) = default;
};

}  // namespace velvaroot
