/*
 * Reads one log generation file frame by frame and folds the frames into the ops that replay may
 * apply. WalFrameReader::open checks that the file exists, its size and its header, and leaves the
 * reader ended for a missing, empty or tolerated short file. next() pulls each frame through an 8
 * KiB read buffer and checks its length and CRC; when the tail looks torn it records a stop offset
 * and reason instead of failing. wal_read_generation drives next(), decodes each op, tracks at
 * most one open atomic batch and keeps only ops up to the last complete unit. After a stop with a
 * reason, check_stop_is_tail decides whether that stop is a tear or damage in the middle of the
 * log.
 */
#include "wal/wal_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "common/interrupt.hpp"
#include "wal/wal_damage.hpp"

namespace velvaroot {

namespace {

// Size of the shared read buffer; a read of at least this many bytes bypasses it and goes straight
// to the file.
constexpr std::size_t kReadBufferSize = 8192;

}  // namespace

WalFrameReader::WalFrameReader(WalFrameReader&&) noexcept = default;
WalFrameReader& WalFrameReader::operator=(WalFrameReader&&) noexcept = default;
WalFrameReader::~WalFrameReader() = default;

Result<WalFrameReader> WalFrameReader::open(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                            WalReadOptions options) {
  WalFrameReader reader;
  reader.path_ = wal_generation_path(dir, generation);
  // Starts ended so every early return gives a reader whose next() yields nullopt; only a checked
  // header clears this below.
  reader.ended_ = true;
  if (auto meta = fs.file_size(reader.path_); !meta) {
    // Only a file that is really not there reads as empty: a transient metadata error must not make
    // the caller believe the generation holds nothing (it would then cut or overwrite it).
    if (meta.error().os_errno() != ENOENT) return fail(reader.read_failure(0, meta.error()));
    if (options.required) {
      return fail(EngineError::corrupt_wal(
          fmt::format("{} is missing, but the manifest needs the commits of this generation", reader.path_)));
    }
    return reader;
  }
  auto file = fs.open(reader.path_, FileOpenOptions::read_only());
  if (!file) return fail(reader.read_failure(0, file.error()));
  auto size = (*file)->size();
  if (!size) return fail(reader.read_failure(0, size.error()));
  reader.file_ = std::move(*file);
  // A required generation needs at least a whole header. This test runs before
  // short_file_is_empty, so that option cannot hide a short required file, and it also catches
  // size 0.
  if (*size < kWalHeaderSize && options.required) {
    return fail(EngineError::corrupt_wal(fmt::format(
        "{} holds {} bytes, no whole header, but the manifest needs the commits of this generation", reader.path_,
        *size)));
  }
  // An empty file is present but ended, with frames_start_ left at 0, so the caller's valid length
  // is 0.
  if (*size == 0) return reader;
  if (*size < kWalHeaderSize) {
    if (options.short_file_is_empty) return reader;
    return fail(EngineError::corrupt_wal("WAL file too small for header"));
  }
  std::array<std::uint8_t, kWalHeaderSize> header{};
  if (auto s = read_exact_at(*reader.file_, 0, header); !s) return fail(reader.read_failure(0, s.error()));
  if (auto s = wal_check_header(header); !s) return fail(std::move(s.error()));
  reader.size_ = *size;
  reader.frames_start_ = kWalHeaderSize;
  reader.pos_ = kWalHeaderSize;
  reader.ended_ = false;
  reader.buffer_.resize(kReadBufferSize);
  return reader;
}

EngineError WalFrameReader::read_failure(std::uint64_t offset, const EngineError& error) const {
  // An I/O error keeps only its message, other kinds their display text; either way the result is
  // CorruptWal naming the path and offset.
  const std::string cause = error.kind() == ErrorKind::IoError ? error.message() : error.display();
  return EngineError::corrupt_wal(fmt::format("cannot read {} at offset {}: {}", path_, offset, cause));
}

Result<bool> WalFrameReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // Serve from the buffer when the cursor lies inside it. Example: buffer_pos_ 8, buffer_len_
    // 8192, pos_ 100 gives at 92 and copies at most 8100 bytes.
    if (pos_ >= buffer_pos_ && pos_ < buffer_pos_ + buffer_len_) {
      const std::size_t at = static_cast<std::size_t>(pos_ - buffer_pos_);
      const std::size_t n = std::min(out.size(), buffer_len_ - at);
      std::memcpy(out.data(), buffer_.data() + at, n);
      out = out.subspan(n);
      pos_ += n;
      continue;
    }
    if (out.size() >= buffer_.size()) {
      // Large payloads go straight into their own buffer.
      auto n = file_->read_at(pos_, out);
      if (!n) return fail(std::move(n.error()));
      // Zero bytes means end of file before out was filled, which the caller treats as a torn
      // frame.
      if (*n == 0) return false;
      out = out.subspan(*n);
      pos_ += *n;
      continue;
    }
    // Refill at the cursor; a short read sets buffer_len_ to what arrived and the loop serves from
    // it.
    auto n = file_->read_at(pos_, buffer_);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return false;
    buffer_pos_ = pos_;
    buffer_len_ = *n;
  }
  return true;
}

// Sets ended_ so every later next() returns nullopt; an empty reason marks a clean end of file.
Result<std::optional<WalRawFrame>> WalFrameReader::stop_at(std::uint64_t offset, std::string reason) {
  ended_ = true;
  stop_offset_ = offset;
  stop_reason_ = std::move(reason);
  return std::nullopt;
}

Result<std::optional<WalRawFrame>> WalFrameReader::next() {
  if (ended_) return std::nullopt;
  // Captured before any read so errors and the frame name the frame's start even after pos_ has
  // moved.
  const std::uint64_t offset = pos_;
  auto read = [&](std::span<std::uint8_t> out) -> Result<bool> {
    auto got = read_exact(out);
    if (!got) return fail(read_failure(offset, got.error()));
    return got;
  };

  std::uint8_t head[kWalFrameHeaderSize];
  // The file ends exactly after a whole frame: a clean end with no reason.
  if (offset == size_) return stop_at(offset, {});
  auto got = read(std::span(head, 4));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return stop_at(offset, "partial WAL frame length at end of file");
  // The frame header is a 4-byte length then a 4-byte CRC; the CRC covers only the payload.
  const std::uint32_t length = get_u32(head);
  if (length == 0) return stop_at(offset, "zero-length WAL frame");
  if (length > kWalMaxFramePayload) {
    return stop_at(offset,
                   fmt::format("WAL frame payload length {} exceeds maximum {}", length, kWalMaxFramePayload));
  }
  got = read(std::span(head + 4, 4));
  if (!got) return fail(std::move(got.error()));
  if (!*got) return stop_at(offset, "partial WAL frame CRC at end of file");
  // The length comes from the file: it sizes the payload buffer only when the file really holds that
  // many bytes, so a damaged length cannot make the reader allocate 64 MiB.
  if (length > size_ - pos_) return stop_at(offset, "partial WAL frame payload at end of file");
  payload_.resize(length);
  got = read(payload_);
  if (!got) return fail(std::move(got.error()));
  if (!*got) return stop_at(offset, "partial WAL frame payload at end of file");
  // A payload shorter than the sequence prefix cannot carry a sequence number.
  if (length < kWalSeqSize) return stop_at(offset, "WAL frame is missing engine sequence prefix");
  Crc32Hasher crc;
  crc.update(payload_);
  if (crc.crc() != get_u32(head + 4)) return stop_at(offset, "WAL frame CRC mismatch");

  WalRawFrame frame;
  frame.offset = offset;
  // pos_ now sits just past the payload, i.e. offset + 8 + length.
  frame.end_offset = pos_;
  frame.seq = get_u64(payload_.data());
  // Borrows payload_, which the next call resizes and overwrites.
  frame.op_bytes = std::span<const std::uint8_t>(payload_).subspan(kWalSeqSize);
  return frame;
}

Status WalFrameReader::check_stop_is_tail(std::uint64_t stop, std::string_view reason) {
  // With no file nothing can follow the stop, so it always counts as a tail.
  if (!file_) return {};
  auto found = wal_find_frame_after(*file_, stop, size_);
  if (!found) return fail(read_failure(stop, found.error()));
  if (!*found) return {};
  return fail(EngineError::corrupt_wal(fmt::format("{}: {}", path_, wal_damage_text(stop, reason, **found))));
}

Result<WalGenerationLog> wal_read_generation(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                             WalReadOptions options) {
  auto reader = WalFrameReader::open(fs, dir, generation, options);
  if (!reader) return fail(std::move(reader.error()));
  WalGenerationLog log;
  log.present = reader->present();
  // Starts at the first frame offset so a log without any complete unit still keeps its header.
  log.valid_length = reader->frames_start();

  struct OpenBatch {
    SeqNo first_seq;
    std::uint32_t op_count;
    std::uint32_t seen;
  };
  std::optional<OpenBatch> batch;
  // Ops before this index belong to complete units.
  std::size_t complete_ops = 0;

  // Where the walk stopped short of the end of the file, and why (empty: it did not).
  std::uint64_t stop = 0;
  std::string reason;
  // Reading a long log is the bulk of an open, which its caller may interrupt; nothing is changed yet.
  StopPoll interrupt_poll;
  for (;;) {
    // Polled once per frame; an interrupt fails the read before anything has been changed.
    if (Status go_on = interrupt_poll.tick(); !go_on) return fail(std::move(go_on.error()));
    auto next = reader->next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) {
      stop = reader->stop_offset();
      reason = reader->stop_reason();
      break;
    }
    const WalRawFrame& frame = **next;
    auto stop_here = [&](const char* why) {
      stop = frame.offset;
      reason = why;
    };

    auto decoded = wal_decode_op(frame.op_bytes);
    if (!decoded) {
      // A checksummed frame with tag 1 to 6 that does not decode has wrong content, so it fails at
      // once without the tail check; empty op bytes, marker tags and unknown tags instead end the
      // log and go through that check.
      const std::uint8_t tag = frame.op_bytes.empty() ? 0 : frame.op_bytes[0];
      if (tag >= 1 && tag <= 6) {
        return fail(
            EngineError::corrupt_wal(fmt::format("failed to decode WAL record: {}", decoded.error().display())));
      }
      stop_here(tag == 7 || tag == 8 ? "malformed WAL atomic marker" : "unknown WAL operation tag");
      break;
    }
    WalOp& op = *decoded;

    if (const auto* begin = op.get_if<WalOp::BeginAtomicBatch>()) {
      if (batch) {
        stop_here("nested WAL atomic batch begin");
        break;
      }
      // A batch needs a nonzero first_seq and at least two ops.
      if (begin->first_seq == 0 || begin->op_count < 2) {
        stop_here("malformed WAL atomic batch begin marker");
        break;
      }
      batch = OpenBatch{begin->first_seq, begin->op_count, 0};
    } else if (const auto* commit = op.get_if<WalOp::CommitAtomicBatch>()) {
      if (!batch) {
        stop_here("WAL atomic batch commit without begin");
        break;
      }
      // The commit must repeat both begin fields and the op count must equal the ops actually
      // seen.
      if (batch->seen != commit->op_count || commit->first_seq != batch->first_seq ||
          commit->op_count != batch->op_count) {
        stop_here("WAL atomic batch commit does not match begin");
        break;
      }
      batch.reset();
      // The commit is kept and complete_ops moves past it, so begin marker, ops and commit become
      // one complete unit.
      log.ops.push_back({frame.seq, std::move(op)});
      complete_ops = log.ops.size();
      log.valid_length = frame.end_offset;
      continue;
    } else if (batch) {
      // Example: first_seq 100 with op_count 3 needs seqs 100, 101, 102; a fourth op hits seen ==
      // op_count. The middle test keeps first_seq + seen from wrapping.
      if (batch->seen == batch->op_count || batch->first_seq > std::numeric_limits<SeqNo>::max() - batch->seen ||
          frame.seq != batch->first_seq + batch->seen) {
        stop_here("WAL atomic batch sequence is not contiguous");
        break;
      }
      ++batch->seen;
    } else {
      log.ops.push_back({frame.seq, std::move(op)});
      complete_ops = log.ops.size();
      log.valid_length = frame.end_offset;
      continue;
    }
    // The begin marker and batch ops are appended without advancing complete_ops or valid_length,
    // so they survive only if their commit arrives.
    log.ops.push_back({frame.seq, std::move(op)});
  }
  // An empty reason means the file ended exactly after a whole frame, so there is nothing to
  // check.
  if (!reason.empty()) {
    if (auto tail = reader->check_stop_is_tail(stop, reason); !tail) return fail(std::move(tail.error()));
  }
  // Drops the ops of an unfinished batch; valid_length already points just after the last complete
  // unit.
  log.ops.erase(log.ops.begin() + static_cast<std::ptrdiff_t>(complete_ops), log.ops.end());
  return log;
}

}  // namespace velvaroot
