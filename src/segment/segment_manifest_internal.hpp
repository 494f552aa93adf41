// The envelope of "segment_manifest.dat", shared by its reader and writer (layout at the top of
// segment_manifest.cpp). Not for use outside the manifest's own files.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/engine_error.hpp"
#include "segment/component_identity.hpp"

namespace velvaroot {

// "VRSID01" and a zero byte, read as one little-endian 64-bit word.
inline constexpr std::uint64_t kSegmentManifestMagic = 0x0031304449535256ULL;
inline constexpr std::uint64_t kComponentIdentityHeaderLenForManifest = kComponentIdentityHeaderLen;

struct SegmentManifestEnvelope {
  std::uint32_t segment_format_version = 0;
  std::uint64_t payload_len = 0;
  std::uint32_t payload_crc = 0;
};

// Checks the envelope in `head` (the file's first bytes) against the whole file's length `file_len`, in the
// order the reader reports: length, magic, envelope version, hard cap, payload length. The CRC is the
// caller's, as it needs the payload.
Result<SegmentManifestEnvelope> segment_manifest_parse_envelope(std::span<const std::uint8_t> head,
                                                                std::uint64_t file_len);

// The 28 envelope bytes for a payload.
std::array<std::uint8_t, 28> segment_manifest_encode_envelope(std::uint32_t segment_format_version,
                                                             std::span<const std::uint8_t> payload);

}  // namespace velvaroot
