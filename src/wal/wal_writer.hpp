// WalWriter: the append handle of one log generation file (layout in wal/wal_format.hpp).
//
// Durability contract. Appends go to memory and, in chunks of at least kWalWriteBufferSize bytes, to the
// file; in write-through mode (set_write_through) every append hands its frames to the file at once, so a
// process that dies right after an append returned loses nothing. Only sync() makes frames durable against
// power loss. The writer keeps every frame appended since the last successful sync in memory and writes it
// at explicit offsets, which gives three guarantees:
//  - A failed sync is retried by writing all unsynced frames again before syncing again. A failed fsync
//    may have dropped the dirty pages while marking them clean, so a bare second fsync could report
//    lost frames as durable.
//  - A failed append leaves nothing of the failing commit behind: its frames are taken out of memory and
//    the file is cut back to the last byte known to hold a whole earlier frame, so no later commit is
//    ever appended behind a torn frame (a torn frame would end replay before the later commits, and a
//    stale whole frame of the failed commit could be replayed as if it had been acknowledged).
//    While a split sync is in flight the cut waits for finish_sync (a cut and sync racing the sync in
//    flight could let it report frames as durable that writeback lost); until then nothing more is
//    written to the file, and the frames appended meanwhile wait in memory.
//  - If that cut itself fails, the writer stops for good: every later call fails with WalSyncFailed
//    until the generation is reopened (replay then finds the valid end).
//
// One thread at a time: the coordinator in immediate mode, holders of the group-commit mutex otherwise.
// The one exception is the file sync of a split sync (begin_sync / SyncTicket::sync_file / finish_sync),
// which runs without the caller's lock while other calls go on (see begin_sync).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

// Batches of at least this many ops encode their frames side by side on the CPU pool; smaller ones encode
// on the calling thread, where handing the work out would cost more than it saves.
inline constexpr std::size_t kWalParallelEncodeMinOps = 4096;

// The frames of one commit, encoded before the append. WalWriter::append_batch(run) encodes while its
// caller holds the writer (under the group-commit mutex); a commit that encodes first, with
// WalEncodedBatch::encode, does that work beside other work of its own (the checks before it is logged)
// and hands over only the bytes. Appending the result is exactly append_batch(run): the same bytes, the
// same refusals in the same order, since a refusal met while encoding is kept and reported by the append
// after its own checks, as append_batch would.
class WalEncodedBatch {
 public:
  WalEncodedBatch() = default;

  // Large runs (kWalParallelEncodeMinOps ops and more) are encoded on the CPU pool, a part per slice of
  // ops. Encoding reads the ops only: the caller may read them beside it, but not change them.
  static WalEncodedBatch encode(WalOpRun run);

  std::size_t op_count() const noexcept { return op_count_; }

 private:
  friend class WalWriter;

  std::size_t op_count_ = 0;
  // The frames in order, in parts that are appended one after the other.
  std::vector<std::vector<std::uint8_t>> parts_;
  // What append_batch would refuse the run with after its usability check.
  std::optional<EngineError> refusal_;
};

class WalWriter {
 public:
  // Opens `dir`/wal_<generation>.wal for appending, creating it when missing. A new or empty file gets
  // the header, which is synced, and the directory is synced so that the new name survives a crash
  // before the first frame is appended. A file of 1 to 7 bytes is CorruptWal "WAL file too small for
  // header"; a bad header is the error of wal_check_header. File errors are IoError.
  static Result<WalWriter> open(FileSystem& fs, const std::string& dir, std::uint64_t generation);

  WalWriter(WalWriter&&) noexcept;
  WalWriter& operator=(WalWriter&&) noexcept;
  ~WalWriter();

  // Appends one frame; returns the bytes appended (op bytes + 16). Encoding errors and an oversized
  // frame append nothing; an IoError of the write-out undoes this append (see above).
  Result<std::uint64_t> append_frame(SeqNo seq, const WalOp& op);
  // Appends the frames of one commit: nothing for 0 ops, one plain frame for 1, a bracketed atomic
  // batch for 2 or more (InvalidOperation for a batch whose sequences are not first, first+1, ... with a
  // nonzero first). All or nothing, as append_frame.
  Result<std::uint64_t> append_batch(std::span<const WalSeqOp> ops);
  // The same for a run of ops (InvalidOperation for a run of 2 or more with first_seq 0, or one whose
  // last sequence would pass 2^64 - 1).
  Result<std::uint64_t> append_batch(WalOpRun run);
  // Appends a run encoded beforehand (see WalEncodedBatch); the batch's bytes are taken over.
  Result<std::uint64_t> append_batch(WalEncodedBatch&& batch);

  // Write-through: each append writes its frames to the file before it returns (group commit, where
  // the sync comes later from another thread). Off by default: immediate mode syncs at once anyway.
  void set_write_through(bool on) noexcept { write_through_ = on; }

  // Writes every appended byte to the file (not durable yet).
  Status flush();
  // flush() and a full file sync. On success every frame appended so far is durable. On failure the
  // frames stay in memory and the next sync() writes them all again first.
  Status sync();

  // A sync split in three, for a caller that must not hold its lock during the file sync (the group-commit
  // sync thread). begin_sync(), under the lock, writes out every appended frame and returns the ticket;
  // ticket.sync_file() runs without the lock; finish_sync(), under the lock again, makes durable exactly
  // the frames that were written out when the sync began, or, after a failure, has everything since the
  // last successful sync written again before the next attempt. Meanwhile appends go on; in write-through
  // mode they are written to the file beside the sync (a sync in flight covers only the bytes of its
  // ticket, and a failed one has everything after the durable offset written again, so these writes
  // cannot be mistaken for durable ones), otherwise they stay in memory. flush, sync, rollback_to and
  // another begin_sync are internal faults, and the writer must be neither moved nor destroyed.
  class SyncTicket {
   public:
    Status sync_file() const { return file_->sync(); }
    // The frame bytes the sync covers.
    std::uint64_t bytes() const noexcept { return bytes_; }

   private:
    friend class WalWriter;
    SyncTicket(FileHandle* file, std::uint64_t bytes) : file_(file), bytes_(bytes) {}
    FileHandle* file_;
    std::uint64_t bytes_;
  };
  Result<SyncTicket> begin_sync();
  // `synced`: whether ticket.sync_file() succeeded.
  void finish_sync(const SyncTicket& ticket, bool synced);
  bool sync_in_flight() const noexcept { return sync_in_flight_; }

  // Undo point: appends after it can be taken back with rollback_to() as long as no sync() has
  // succeeded in between (immediate mode uses it to withdraw a commit whose sync failed).
  using Mark = std::size_t;
  Mark mark() const noexcept { return unsynced_size(); }
  // Drops the frames appended after `mark`, cuts the file back to match and syncs the cut. IoError when
  // that fails, after which the writer is stopped (every later call fails).
  Status rollback_to(Mark mark);

  // File offset just after the last appended frame.
  std::uint64_t end_offset() const noexcept { return durable_end_ + unsynced_size(); }
  // File offset up to which frames are known to be durable.
  std::uint64_t durable_offset() const noexcept { return durable_end_; }
  std::uint64_t unsynced_bytes() const noexcept { return unsynced_size(); }
  bool stopped() const noexcept { return stopped_.has_value(); }

 private:
  WalWriter(std::unique_ptr<FileHandle> file, std::uint64_t end);

  std::size_t unsynced_size() const noexcept { return chunks_.empty() ? 0 : closed_bytes_ + chunks_.back().size(); }
  Status check_usable() const;
  // check_usable() for the calls a split sync in flight excludes.
  Status check_usable_for_file() const;
  // The chunk small frames are encoded behind, opened (from spare_ when it holds storage) if there is none.
  std::vector<std::uint8_t>& open_tail();
  // Takes an encoded part over as a chunk of its own, or copies a small one behind the tail.
  void take_part(std::vector<std::uint8_t>&& part);
  // Drops the unsynced bytes from `mark` on, in memory only.
  void cut_to(Mark mark);
  // Keeps the storage of a dropped chunk as spare_ when there is none and it is not oversized.
  void recycle(std::vector<std::uint8_t>&& chunk) noexcept;
  Status write_out();
  // The write-out an append does once enough bytes are buffered; none while a sync is in flight.
  Status write_out_if_full();
  // Takes back the frames after `mark` after a failed write-out; stops the writer if the cut fails.
  void undo_failed_append(Mark mark);
  // finish_sync's half of an undo deferred by a sync in flight; stops the writer if the cut fails.
  void finish_pending_cut();
  void stop(const EngineError& cause);
  // append_batch over either form of a commit's ops (size(), seq(i), op(i)), sequences already checked.
  template <class Ops>
  Result<std::uint64_t> append_checked_batch(const Ops& ops);

  std::unique_ptr<FileHandle> file_;
  // Whole frames appended since the last successful sync, in order, starting at file offset durable_end_.
  // They are held in chunks so that a large encoded batch's parts are taken over as they are rather than
  // copied into one buffer; small frames go behind the tail chunk while it is open. Offsets into the
  // unsynced frames (marks, written_, a ticket's bytes) count across the chunks.
  std::vector<std::vector<std::uint8_t>> chunks_;
  // Bytes in every chunk but the last.
  std::size_t closed_bytes_ = 0;
  // Whether small frames may go behind chunks_.back(): a chunk the writer opened for them, not closed
  // since by a taken-over part or the start of a sync (after which a sync's bytes always end at a chunk
  // boundary, so finish_sync drops whole chunks).
  bool tail_open_ = false;
  // Storage of a dropped chunk kept for the next tail, so that a commit and its sync allocate nothing.
  std::vector<std::uint8_t> spare_;
  std::uint64_t durable_end_ = 0;
  // Leading unsynced bytes known to be in the file (written since the last sync attempt).
  std::size_t written_ = 0;
  bool sync_in_flight_ = false;
  bool write_through_ = false;
  // A failed write during a sync in flight left bytes of a refused commit past the confirmed prefix:
  // finish_sync cuts them off, and nothing is written to the file until then.
  bool cut_pending_ = false;
  std::optional<EngineError> stopped_;
};

// The log's interface names, for the commit path.
inline Result<std::uint64_t> wal_append_frame(WalWriter& writer, SeqNo seq, const WalOp& op) {
  return writer.append_frame(seq, op);
}
inline Result<std::uint64_t> wal_append_batch(WalWriter& writer, std::span<const WalSeqOp> ops) {
  return writer.append_batch(ops);
}

// Immediate-mode commit: appends the commit's frames (frame or batch) and syncs. When the sync fails the
// commit is withdrawn from the log (rollback_to) and the sync's IoError is returned, so a commit that
// was refused can never be replayed. Returns the bytes appended.
Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, std::span<const WalSeqOp> ops);
Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, WalOpRun run);
Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, WalEncodedBatch&& batch);

// Cuts `dir`/wal_<generation>.wal back to `valid_length` and syncs it. A missing file, or one no longer
// than `valid_length`, is left alone. IoError on failure, including a failure to read the file's metadata
// for any reason but its absence.
Status wal_truncate_generation_file(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                    std::uint64_t valid_length);

// Deletes `dir`/wal_<generation>.wal; a missing file is not an error, any other failure is IoError.
Status wal_remove_generation_file(FileSystem& fs, const std::string& dir, std::uint64_t generation);

}  // namespace velvaroot
