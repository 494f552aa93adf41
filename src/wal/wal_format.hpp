// Log generation files: naming, header and frame layout, shared by the writer and the reader.
//
// One file per generation, "wal_<generation>.wal" (decimal id) directly in the database directory.
// All integers little-endian.
//
//   File
//   offset  width  meaning
//   0       4      magic, the ASCII bytes "VLRT" (compared as one u32)
//   4       4      version, 3
//   8       ...    frames back to back, no padding, no trailer
//
//   Frame (occupies length + 8 bytes)
//   offset  width       meaning
//   0       4           length: payload length = 8 + op byte count, 1 to 64 MiB for a readable frame
//   4       4           CRC-32 of the payload (sequence bytes then op bytes)
//   8       8           payload: engine sequence of the op
//   16      length - 8  payload: op bytes (wal/wal_op.hpp)
//
//   Atomic batch (a commit of n >= 2 ops): frames in this order, nothing else between them
//     BeginAtomicBatch{first_seq, n}   with frame sequence first_seq
//     op i (i = 0 .. n-1)              with frame sequence first_seq + i
//     CommitAtomicBatch{first_seq, n}  with frame sequence first_seq
//   A batch without its commit frame is not part of the log.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

inline constexpr std::array<std::uint8_t, 4> kWalMagicBytes = {'V', 'L', 'R', 'T'};
inline constexpr std::uint32_t kWalMagic = 0x54524C56;  // kWalMagicBytes read as little-endian u32
inline constexpr std::uint32_t kWalVersion = 3;
inline constexpr std::size_t kWalHeaderSize = 8;
// Length and CRC in front of each payload.
inline constexpr std::size_t kWalFrameHeaderSize = 8;
// Sequence bytes at the start of each payload.
inline constexpr std::size_t kWalSeqSize = 8;
// Largest payload a reader accepts; a longer frame would end the log, so the writer refuses it.
inline constexpr std::uint32_t kWalMaxFramePayload = 67108864;
// Frames are coalesced in memory and handed to the file in chunks of at least this size.
inline constexpr std::size_t kWalWriteBufferSize = 8192;

// One logged op with its engine sequence.
struct WalSeqOp {
  SeqNo seq = 0;
  WalOp op;
  friend bool operator==(const WalSeqOp&, const WalSeqOp&) = default;
};

// The ops of one commit, which take the consecutive sequences first_seq, first_seq + 1, ...: the form in
// which the write path hands a commit to the log and the memtable, so that a batch's ops are held once
// instead of copied into a list of WalSeqOp beside the plan's.
struct WalOpRun {
  SeqNo first_seq = 0;
  std::span<WalOp> ops;

  std::size_t size() const noexcept { return ops.size(); }
  SeqNo seq(std::size_t i) const noexcept { return first_seq + i; }
  WalOp& op(std::size_t i) const noexcept { return ops[i]; }
};

// "wal_7.wal" for generation 7.
std::string wal_generation_file_name(std::uint64_t generation);
// `dir`/wal_<generation>.wal
std::string wal_generation_path(std::string_view dir, std::uint64_t generation);

// The 8 header bytes of a new generation.
std::array<std::uint8_t, kWalHeaderSize> wal_header_bytes() noexcept;

// CorruptWal "invalid WAL magic: expected [86, 76, 82, 84], got [...]" or
// "unsupported WAL version: expected 3, got N".
Status wal_check_header(std::span<const std::uint8_t, kWalHeaderSize> header);

// Appends one complete frame (length, CRC, sequence, op bytes) for already encoded op bytes. Refuses,
// appending nothing, a payload over kWalMaxFramePayload: SerializationError
// "WAL frame payload too large: {} bytes (max {})". Returns the bytes appended (op bytes + 16).
Result<std::uint64_t> wal_append_encoded_frame(std::vector<std::uint8_t>& out, SeqNo seq,
                                               std::span<const std::uint8_t> op_bytes);

// Appends the frame of `op` at `seq`, encoding the op in place behind the frame's header instead of into a
// buffer of its own first: the same bytes as wal_encode_op followed by wal_append_encoded_frame, and the
// same errors (the op's encoding error first, then the payload size). On failure `out` is cut back to its
// old length.
Result<std::uint64_t> wal_append_op_frame(std::vector<std::uint8_t>& out, SeqNo seq, const WalOp& op);

}  // namespace velvaroot
