// Reading a log generation file back (layout in wal/wal_format.hpp).
//
// The log is the longest prefix of whole, checksummed frames and whole atomic batches. A torn tail (a
// torn or checksum-failing frame, or broken batch framing, with no valid frame anywhere after it) is not
// an error but the end of the log: the reader stops there and reports the valid length, which the caller
// may cut the active generation back to. The same stop with a valid frame after it is damage in the middle
// of the log, not a tear (see wal/wal_damage.hpp): CorruptWal naming the file and both offsets, since
// ending the log there would drop acknowledged commits. A frame that passed its checksum and still does
// not decode is CorruptWal too: its content is wrong, not torn.
//
// Read errors of the device other than the end of the file fail the read rather than ending the log (the
// active generation is cut back to the valid length, and a read error must not delete the commits behind
// it): CorruptWal "cannot read {path} at offset {}: {}" with the operating system's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {

struct WalReadOptions {
  // A file of 1 to 7 bytes is normally CorruptWal "WAL file too small for header". Set this for the
  // newest (active) generation: a crash while its header was being written leaves such a file, which
  // holds no frame and reads as an empty file (valid length 0, so the caller's cut empties it and the
  // writer writes a fresh header).
  bool short_file_is_empty = false;
  // The manifest needs this generation's frames (a frozen epoch's log, or the active one once a frozen
  // epoch exists, whose file is created before the manifest names it): a missing or empty file is then
  // CorruptWal rather than an empty log, and short_file_is_empty does not apply.
  bool required = false;
};

// One whole frame that passed its length and checksum checks.
struct WalRawFrame {
  std::uint64_t offset = 0;      // file offset of the frame's length field
  std::uint64_t end_offset = 0;  // file offset just after the frame
  SeqNo seq = 0;
  // The op bytes, valid until the next call to next().
  std::span<const std::uint8_t> op_bytes;
};

// Steps through the checksummed frames of one generation file without interpreting batches.
class WalFrameReader {
 public:
  // A missing file gives a reader with present() false that yields nothing (CorruptWal when
  // options.required). Metadata, open and size failures are the CorruptWal "cannot read" of the file
  // comment at offset 0; a short or bad header as in the file comment and WalReadOptions.
  static Result<WalFrameReader> open(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                     WalReadOptions options = {});

  WalFrameReader(WalFrameReader&&) noexcept;
  WalFrameReader& operator=(WalFrameReader&&) noexcept;
  ~WalFrameReader();

  bool present() const noexcept { return file_ != nullptr; }
  // 0 for a missing file and for an empty (or, with short_file_is_empty, short) one.
  std::uint64_t file_size() const noexcept { return size_; }
  // Offset of the first frame (8) when the file has a header, else 0.
  std::uint64_t frames_start() const noexcept { return frames_start_; }

  // The next frame, or nullopt at the end of the log: end of file, a torn length, CRC or payload, a
  // length of 0 or above 64 MiB, a payload shorter than its sequence, or a CRC mismatch. After nullopt
  // every later call returns nullopt. Fails only for a failing read.
  Result<std::optional<WalRawFrame>> next();

  // Where and why the last nullopt of next() stopped short of the end of the file; no reason when the
  // file ended exactly after a whole frame.
  std::uint64_t stop_offset() const noexcept { return stop_offset_; }
  const std::string& stop_reason() const noexcept { return stop_reason_; }
  const std::string& path() const noexcept { return path_; }

  // A log that stops at the frame at `stop` (with `reason`) is a torn tail only when no valid frame follows
  // it: success then; otherwise CorruptWal naming the file, `stop` and the frame found. A failing read
  // fails as in next().
  Status check_stop_is_tail(std::uint64_t stop, std::string_view reason);

 private:
  WalFrameReader() = default;
  // Reads exactly out.size() bytes at the cursor through the read buffer; false at end of file.
  Result<bool> read_exact(std::span<std::uint8_t> out);

  Result<std::optional<WalRawFrame>> stop_at(std::uint64_t offset, std::string reason);
  EngineError read_failure(std::uint64_t offset, const EngineError& error) const;

  std::string path_;
  std::unique_ptr<FileHandle> file_;
  std::uint64_t size_ = 0;
  std::uint64_t frames_start_ = 0;
  std::uint64_t pos_ = 0;
  bool ended_ = false;
  std::uint64_t stop_offset_ = 0;
  std::string stop_reason_;
  // Read buffer: bytes [buffer_pos_, buffer_pos_ + buffer_len_) of the file.
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_pos_ = 0;
  std::size_t buffer_len_ = 0;
  // Payload of the current frame, reused across frames.
  std::vector<std::uint8_t> payload_;
};

// The log of one generation as replay applies it.
struct WalGenerationLog {
  bool present = false;
  // The ops of every complete unit in file order: plain ops, and for each complete atomic batch its
  // begin marker, its ops and its commit marker. An unfinished batch at the end is left out.
  std::vector<WalSeqOp> ops;
  // File offset just after the last complete unit; 8 for a header-only file, 0 for a missing or empty
  // one.
  std::uint64_t valid_length = 0;
};

// Reads and decodes a whole generation. Ends the log quietly at the first frame that breaks the frame
// or batch rules (a torn or failing frame; a frame whose op bytes are empty or carry an unknown tag or a
// marker tag and do not decode; a begin marker inside a batch, with first_seq 0 or op_count below 2; an
// op of a batch out of sequence or beyond its op_count; a commit marker that does not close the open
// batch exactly), provided no valid frame follows that frame; otherwise fails with the CorruptWal of
// WalFrameReader::check_stop_is_tail. Fails with CorruptWal "failed to decode WAL record: {}" for a
// checksummed op with tag 1 to 6 that does not decode, and with the errors of WalFrameReader::open and
// next().
Result<WalGenerationLog> wal_read_generation(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                             WalReadOptions options = {});

}  // namespace velvaroot
