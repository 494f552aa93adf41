/*
 * Builds the fixed pieces of a log generation: its file name and path, the 8 header bytes and
 * their check, and whole frames appended to a caller's buffer. Both frame builders lay out length,
 * CRC, sequence, then op bytes. wal_append_encoded_frame takes op bytes already encoded and hashes
 * them beside the sequence. wal_append_op_frame encodes the op straight into the buffer behind a
 * reserved header and patches length and CRC in afterwards.
 */
#include "wal/wal_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "common/file_io.hpp"

namespace velvaroot {

std::string wal_generation_file_name(std::uint64_t generation) { return fmt::format("wal_{}.wal", generation); }

std::string wal_generation_path(std::string_view dir, std::uint64_t generation) {
  return join_path(dir, wal_generation_file_name(generation));
}

// Bytes 4 to 7 hold the version as a little-endian u32; the version is 3, so it fits the first
// byte and the upper three are zero.
std::array<std::uint8_t, kWalHeaderSize> wal_header_bytes() noexcept {
  return {kWalMagicBytes[0], kWalMagicBytes[1], kWalMagicBytes[2], kWalMagicBytes[3],
          static_cast<std::uint8_t>(kWalVersion), 0, 0, 0};
}

Status wal_check_header(std::span<const std::uint8_t, kWalHeaderSize> header) {
  // The magic is compared as one little-endian u32, so a mismatch in any of the four bytes fails
  // here before the version is looked at.
  if (get_u32(header.data()) != kWalMagic) {
    return fail(EngineError::corrupt_wal(fmt::format("invalid WAL magic: expected [{}], got [{}]",
                                                     fmt::join(kWalMagicBytes, ", "),
                                                     fmt::join(header.first<4>(), ", "))));
  }
  const std::uint32_t version = get_u32(header.data() + 4);
  if (version != kWalVersion) {
    return fail(EngineError::corrupt_wal(
        fmt::format("unsupported WAL version: expected {}, got {}", kWalVersion, version)));
  }
  return {};
}

Result<std::uint64_t> wal_append_encoded_frame(std::vector<std::uint8_t>& out, SeqNo seq,
                                               std::span<const std::uint8_t> op_bytes) {
  // The payload is the 8 sequence bytes plus the op bytes; checking it before anything is appended
  // leaves `out` untouched on refusal.
  const std::uint64_t payload = kWalSeqSize + op_bytes.size();
  if (payload > kWalMaxFramePayload) {
    return fail(EngineError::serialization(
        fmt::format("WAL frame payload too large: {} bytes (max {})", payload, kWalMaxFramePayload)));
  }
  std::uint8_t seq_bytes[kWalSeqSize];
  put_u64(seq_bytes, seq);
  // One running checksum over the sequence and the op bytes, without joining them first.
  Crc32Hasher crc;
  crc.update(std::span<const std::uint8_t>(seq_bytes));
  crc.update(op_bytes);
  // A payload that passed the 64 MiB check always fits the 32-bit length field, so the cast cannot
  // wrap.
  append_u32(out, static_cast<std::uint32_t>(payload));
  append_u32(out, crc.crc());
  out.insert(out.end(), seq_bytes, seq_bytes + kWalSeqSize);
  out.insert(out.end(), op_bytes.begin(), op_bytes.end());
  return kWalFrameHeaderSize + payload;
}

Result<std::uint64_t> wal_append_op_frame(std::vector<std::uint8_t>& out, SeqNo seq, const WalOp& op) {
  const std::size_t start = out.size();
  // Length and CRC are patched in once the payload is known; the sequence leads the payload.
  out.resize(start + kWalFrameHeaderSize + kWalSeqSize);
  put_u64(out.data() + start + kWalFrameHeaderSize, seq);
  // wal_append_op writes the tag and body after the sequence; on its failure the buffer is cut
  // back, so no partial frame is left behind.
  if (Status encoded = wal_append_op(op, out); !encoded) {
    out.resize(start);
    return fail(std::move(encoded.error()));
  }
  // Everything after the 8-byte header counts: 8 sequence bytes plus the tag and body just
  // encoded.
  const std::uint64_t payload = out.size() - start - kWalFrameHeaderSize;
  if (payload > kWalMaxFramePayload) {
    out.resize(start);
    return fail(EngineError::serialization(
        fmt::format("WAL frame payload too large: {} bytes (max {})", payload, kWalMaxFramePayload)));
  }
  Crc32Hasher crc;
  // The CRC covers the whole payload, sequence included, which is the same value
  // wal_append_encoded_frame gets by hashing the two parts in turn.
  crc.update(std::span<const std::uint8_t>(out).subspan(start + kWalFrameHeaderSize));
  put_u32(out.data() + start, static_cast<std::uint32_t>(payload));
  put_u32(out.data() + start + 4, crc.crc());
  return kWalFrameHeaderSize + payload;
}

}  // namespace velvaroot
