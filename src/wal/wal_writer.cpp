#include "wal/wal_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/cpu_pool.hpp"

namespace velvaroot {

namespace {

// After a sync, a chunk grown by an unusually large commit is given back rather than kept for the life of
// the generation.
constexpr std::size_t kRetainedUnsyncedCapacity = std::size_t{4} << 20;

// Encoded parts smaller than this are copied behind the tail chunk: a chunk of their own would cost more
// (a write call each, and a new tail for the small frames after them) than the copy saves.
constexpr std::size_t kMinTakenPartBytes = kWalWriteBufferSize;

// Large batches are encoded in slices of this many consecutive ops, one CPU pool task each.
constexpr std::size_t kParallelEncodeRunOps = 2048;

Status encode_frame(std::vector<std::uint8_t>& out, SeqNo seq, const WalOp& op) {
  if (auto n = wal_append_op_frame(out, seq, op); !n) return fail(std::move(n.error()));
  return {};
}

// A list of WalSeqOp seen the way a WalOpRun is: size(), seq(i), op(i).
struct SeqOpList {
  std::span<const WalSeqOp> items;
  std::size_t size() const noexcept { return items.size(); }
  SeqNo seq(std::size_t i) const noexcept { return items[i].seq; }
  const WalOp& op(std::size_t i) const noexcept { return items[i].op; }
};

// Encodes the frames of `ops` in slices side by side, slice r into parts[r]; joined in order the parts are
// the bytes of encoding the ops one after the other. The error is that of the first op that fails.
template <class Ops>
Status encode_frames_in_parallel(std::vector<std::vector<std::uint8_t>>& parts, const Ops& ops) {
  const std::size_t runs = (ops.size() + kParallelEncodeRunOps - 1) / kParallelEncodeRunOps;
  parts.resize(runs);
  std::vector<std::optional<EngineError>> failures(runs);
  cpu_thread_pool().parallel_for(runs, [&](std::size_t first_run, std::size_t end_run) {
    for (std::size_t r = first_run; r < end_run; ++r) {
      const std::size_t begin = r * kParallelEncodeRunOps;
      const std::size_t end = std::min(ops.size(), begin + kParallelEncodeRunOps);
      std::vector<std::uint8_t>& out = parts[r];
      for (std::size_t i = begin; i < end; ++i) {
        if (Status s = encode_frame(out, ops.seq(i), ops.op(i)); !s) {
          failures[r] = std::move(s.error());
          break;
        }
      }
    }
  });
  for (std::optional<EngineError>& failure : failures) {
    if (failure) return fail(std::move(*failure));
  }
  return {};
}

// The frames of a batch of 2 or more ops whose sequences are checked: the begin marker, the ops, the
// commit marker. The begin marker goes behind `head`, and so do the ops and the commit marker of a small
// batch; a large batch's ops go into `slices`, one part per slice encoded side by side, with the commit
// marker behind the last. `head` followed by the slices in order holds the frames one after the other.
template <class Ops>
Status encode_checked_batch(std::vector<std::uint8_t>& head, std::vector<std::vector<std::uint8_t>>& slices,
                            const Ops& ops) {
  const SeqNo first = ops.seq(0);
  const auto count = static_cast<std::uint32_t>(ops.size());
  if (Status s = encode_frame(head, first, WalOp(WalOp::BeginAtomicBatch{first, count})); !s) return s;
  if (ops.size() >= kWalParallelEncodeMinOps) {
    if (Status s = encode_frames_in_parallel(slices, ops); !s) return s;
  } else {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (Status s = encode_frame(head, ops.seq(i), ops.op(i)); !s) return s;
    }
  }
  return encode_frame(slices.empty() ? head : slices.back(), first, WalOp(WalOp::CommitAtomicBatch{first, count}));
}

// The refusals of a run's shape, in the order append_batch checks them.
Status check_run_shape(const WalOpRun& run) {
  if (run.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX"));
  }
  if (run.first_seq == 0) {
    return fail(EngineError::invalid_operation("atomic WAL batch first sequence must be nonzero"));
  }
  if (run.first_seq > std::numeric_limits<SeqNo>::max() - (run.size() - 1)) {
    return fail(EngineError::invalid_operation("atomic WAL batch sequence range overflows u64"));
  }
  return {};
}

}  // namespace

WalWriter::WalWriter(std::unique_ptr<FileHandle> file, std::uint64_t end) : file_(std::move(file)), durable_end_(end) {
  spare_.reserve(2 * kWalWriteBufferSize);
}

WalEncodedBatch WalEncodedBatch::encode(WalOpRun run) {
  WalEncodedBatch batch;
  batch.op_count_ = run.size();
  Status encoded;
  if (run.size() == 1) {
    batch.parts_.resize(1);
    encoded = encode_frame(batch.parts_[0], run.first_seq, run.op(0));
  } else if (run.size() > 1) {
    encoded = check_run_shape(run);
    if (encoded) {
      std::vector<std::vector<std::uint8_t>> slices;
      batch.parts_.resize(1);
      encoded = encode_checked_batch(batch.parts_[0], slices, run);
      for (std::vector<std::uint8_t>& slice : slices) batch.parts_.push_back(std::move(slice));
    }
  }
  if (!encoded) {
    batch.parts_.clear();
    batch.refusal_ = std::move(encoded.error());
  }
  return batch;
}

WalWriter::WalWriter(WalWriter&&) noexcept = default;
WalWriter& WalWriter::operator=(WalWriter&&) noexcept = default;
WalWriter::~WalWriter() = default;

Result<WalWriter> WalWriter::open(FileSystem& fs, const std::string& dir, std::uint64_t generation) {
  const std::string path = wal_generation_path(dir, generation);
  auto file = fs.open(path, FileOpenOptions::read_write_create());
  if (!file) return fail(std::move(file.error()));
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));

  if (*size == 0) {
    const auto header = wal_header_bytes();
    if (auto s = (*file)->write_at(0, header); !s) return fail(std::move(s.error()));
    if (auto s = (*file)->sync(); !s) return fail(std::move(s.error()));
    // The header is durable; the name must be too, or a crash could lose a generation that already
    // holds synced commits.
    if (auto s = fs.sync_dir(dir); !s) return fail(std::move(s.error()));
    return WalWriter(std::move(*file), kWalHeaderSize);
  }
  if (*size < kWalHeaderSize) return fail(EngineError::corrupt_wal("WAL file too small for header"));

  std::array<std::uint8_t, kWalHeaderSize> header{};
  if (auto s = read_exact_at(**file, 0, header); !s) return fail(std::move(s.error()));
  if (auto s = wal_check_header(header); !s) return fail(std::move(s.error()));
  return WalWriter(std::move(*file), *size);
}

Status WalWriter::check_usable() const {
  if (stopped_) return fail(*stopped_);
  if (!file_) internal_fault("WAL writer used after move");
  return {};
}

Status WalWriter::check_usable_for_file() const {
  if (sync_in_flight_) internal_fault("WAL writer file used while a sync is in flight");
  return check_usable();
}

void WalWriter::stop(const EngineError& cause) {
  stopped_ = EngineError::wal_sync_failed(
      fmt::format("WAL writer stopped: a failed write could not be undone: {}", cause.display()));
}

std::vector<std::uint8_t>& WalWriter::open_tail() {
  if (!tail_open_ || chunks_.empty()) {
    if (!chunks_.empty()) closed_bytes_ += chunks_.back().size();
    chunks_.push_back(std::exchange(spare_, {}));
    if (chunks_.back().capacity() == 0) chunks_.back().reserve(2 * kWalWriteBufferSize);
    tail_open_ = true;
  }
  return chunks_.back();
}

void WalWriter::take_part(std::vector<std::uint8_t>&& part) {
  if (part.size() < kMinTakenPartBytes) {
    std::vector<std::uint8_t>& tail = open_tail();
    tail.insert(tail.end(), part.begin(), part.end());
    std::vector<std::uint8_t>().swap(part);
    return;
  }
  if (!chunks_.empty()) closed_bytes_ += chunks_.back().size();
  chunks_.push_back(std::move(part));
  tail_open_ = false;
}

void WalWriter::cut_to(Mark mark) {
  // The last chunk starts at closed_bytes_: every chunk that starts at or past the mark goes whole.
  while (!chunks_.empty() && closed_bytes_ >= mark) {
    recycle(std::move(chunks_.back()));
    chunks_.pop_back();
    closed_bytes_ -= chunks_.empty() ? 0 : chunks_.back().size();
    tail_open_ = false;
  }
  if (!chunks_.empty()) chunks_.back().resize(mark - closed_bytes_);
}

void WalWriter::recycle(std::vector<std::uint8_t>&& chunk) noexcept {
  if (spare_.capacity() != 0 || chunk.capacity() > kRetainedUnsyncedCapacity) return;
  chunk.clear();
  spare_ = std::move(chunk);
}

Status WalWriter::write_out() {
  const std::size_t end = unsynced_size();
  if (written_ == end) return {};
  // The chunk holding the first unwritten byte, found from the back: unwritten bytes are the newest.
  std::size_t index = chunks_.size();
  std::size_t start = end;
  while (start > written_) start -= chunks_[--index].size();
  for (; index < chunks_.size(); ++index) {
    const std::vector<std::uint8_t>& chunk = chunks_[index];
    const std::size_t from = written_ - start;
    if (from < chunk.size()) {
      // On failure written_ stays at the last confirmed byte: the next write-out starts there again and
      // overwrites whatever part of the chunk reached the file.
      if (auto s = file_->write_at(durable_end_ + written_, std::span<const std::uint8_t>(chunk).subspan(from)); !s) {
        return s;
      }
      written_ = start + chunk.size();
    }
    start += chunk.size();
  }
  return {};
}

Status WalWriter::write_out_if_full() {
  // Bytes of a refused commit may still sit past the confirmed prefix: nothing may follow them into the
  // file before finish_sync has cut them off. The frames wait in memory, where every unsynced frame is
  // kept anyway.
  if (cut_pending_) return {};
  if (write_through_) return write_out();
  if (sync_in_flight_ || unsynced_size() - written_ < kWalWriteBufferSize) return {};
  return write_out();
}

Status WalWriter::rollback_to(Mark mark) {
  if (auto s = check_usable_for_file(); !s) return s;
  if (mark > unsynced_size()) internal_fault("WAL writer rollback past its end");
  cut_to(mark);
  written_ = std::min(written_, mark);
  // Bytes past the confirmed prefix may be in the file, among them whole frames of the withdrawn
  // commit. Cut them off and make the cut durable before anything else is appended.
  Status cut = file_->truncate(durable_end_ + written_);
  if (cut) cut = file_->sync();
  if (!cut) {
    stop(cut.error());
    return cut;
  }
  return {};
}

void WalWriter::undo_failed_append(Mark mark) {
  if (sync_in_flight_) {
    // A cut and sync now would race the sync in flight, and the kernel reports a writeback error to only
    // one of two racing syncs: the one in flight could then succeed over frames that were lost. The
    // commit leaves memory now; its bytes leave the file in finish_sync.
    cut_to(mark);
    written_ = std::min(written_, mark);
    cut_pending_ = true;
    return;
  }
  // A failure here stops the writer; the append's own error is what the caller reports.
  ignore_result(rollback_to(mark), "the append's own error is the one reported; a failed rollback stops the writer");
}

Result<std::uint64_t> WalWriter::append_frame(SeqNo seq, const WalOp& op) {
  if (auto s = check_usable(); !s) return fail(std::move(s.error()));
  const Mark start = mark();
  // Encoded straight behind the unsynced frames; a refused op leaves them as they were.
  auto appended = wal_append_op_frame(open_tail(), seq, op);
  if (!appended) return appended;
  if (auto s = write_out_if_full(); !s) {
    undo_failed_append(start);
    return fail(std::move(s.error()));
  }
  return appended;
}

Result<std::uint64_t> WalWriter::append_batch(std::span<const WalSeqOp> ops) {
  if (ops.empty()) return std::uint64_t{0};
  if (ops.size() == 1) return append_frame(ops[0].seq, ops[0].op);
  if (auto s = check_usable(); !s) return fail(std::move(s.error()));

  if (ops.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::invalid_operation("atomic WAL batch op_count exceeds u32::MAX"));
  }
  const SeqNo first = ops[0].seq;
  if (first == 0) return fail(EngineError::invalid_operation("atomic WAL batch first sequence must be nonzero"));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (first > std::numeric_limits<SeqNo>::max() - i) {
      return fail(EngineError::invalid_operation("atomic WAL batch sequence range overflows u64"));
    }
    if (ops[i].seq != first + i) {
      return fail(EngineError::invalid_operation("atomic WAL batch sequences must be contiguous"));
    }
  }
  return append_checked_batch(SeqOpList{ops});
}

Result<std::uint64_t> WalWriter::append_batch(WalOpRun run) {
  if (run.size() == 0) return std::uint64_t{0};
  if (run.size() == 1) return append_frame(run.first_seq, run.op(0));
  if (auto s = check_usable(); !s) return fail(std::move(s.error()));
  if (auto s = check_run_shape(run); !s) return fail(std::move(s.error()));
  return append_checked_batch(run);
}

Result<std::uint64_t> WalWriter::append_batch(WalEncodedBatch&& batch) {
  if (batch.op_count_ == 0) return std::uint64_t{0};
  if (auto s = check_usable(); !s) return fail(std::move(s.error()));
  if (batch.refusal_) return fail(std::move(*batch.refusal_));
  const Mark start = mark();
  // The parts are taken over as they are: a large batch's bytes are neither copied nor held twice.
  for (std::vector<std::uint8_t>& part : batch.parts_) take_part(std::move(part));
  const std::uint64_t appended = unsynced_size() - start;
  if (auto s = write_out_if_full(); !s) {
    undo_failed_append(start);
    return fail(std::move(s.error()));
  }
  return appended;
}

template <class Ops>
Result<std::uint64_t> WalWriter::append_checked_batch(const Ops& ops) {
  // The whole batch is assembled at the end of the unsynced frames and handed to the file in one
  // write-out; any failure takes it out again, so the log never holds part of a batch that was refused.
  const Mark start = mark();
  // A large batch's slices are taken over behind the tail that holds its begin marker.
  std::vector<std::vector<std::uint8_t>> slices;
  Status built = encode_checked_batch(open_tail(), slices, ops);
  if (!built) {
    cut_to(start);
    return fail(std::move(built.error()));
  }
  for (std::vector<std::uint8_t>& slice : slices) take_part(std::move(slice));
  const std::uint64_t appended = unsynced_size() - start;
  if (auto s = write_out_if_full(); !s) {
    undo_failed_append(start);
    return fail(std::move(s.error()));
  }
  return appended;
}

Status WalWriter::flush() {
  if (auto s = check_usable_for_file(); !s) return s;
  return write_out();
}

Status WalWriter::sync() {
  auto ticket = begin_sync();
  if (!ticket) return fail(std::move(ticket.error()));
  Status synced;
  try {
    synced = ticket->sync_file();
  } catch (...) {
    // An internal fault below the log: what reached stable storage is unknown.
    finish_sync(*ticket, false);
    throw;
  }
  finish_sync(*ticket, synced.has_value());
  return synced;
}

Result<WalWriter::SyncTicket> WalWriter::begin_sync() {
  if (auto s = check_usable_for_file(); !s) return fail(std::move(s.error()));
  if (auto s = write_out(); !s) return fail(std::move(s.error()));
  sync_in_flight_ = true;
  // Frames appended during the sync go into chunks of their own, so that the sync's bytes end at a chunk
  // boundary and finish_sync drops whole chunks instead of moving the newer frames down.
  tail_open_ = false;
  return SyncTicket(file_.get(), unsynced_size());
}

void WalWriter::finish_sync(const SyncTicket& ticket, bool synced) {
  if (!sync_in_flight_ || ticket.file_ != file_.get()) internal_fault("WAL writer sync finished without its begin");
  sync_in_flight_ = false;
  if (!synced) {
    // The kernel may have dropped the pages it failed to write while marking them clean: everything
    // since the last successful sync, frames appended during the sync included, is written again before
    // the next attempt. Re-syncing without the rewrite would not do: the pages are clean in the cache
    // and a second fsync would have nothing to write.
    written_ = 0;
    finish_pending_cut();
    return;
  }
  // Frames appended while the file synced were not in the file when the sync began: they stay unsynced.
  const auto covered = static_cast<std::size_t>(ticket.bytes_);
  std::size_t dropped = 0;
  std::size_t whole = 0;
  while (whole < chunks_.size() && dropped + chunks_[whole].size() <= covered) dropped += chunks_[whole++].size();
  // begin_sync closed the tail and an undo never cuts below the sync's bytes, so they end at a chunk
  // boundary: the synced chunks go whole and the frames appended meanwhile stay where they are.
  if (dropped != covered) internal_fault("WAL writer sync ended inside a chunk");
  const std::size_t remaining = unsynced_size() - covered;
  durable_end_ += covered;
  written_ -= covered;
  for (std::size_t i = 0; i < whole; ++i) recycle(std::move(chunks_[i]));
  if (whole == chunks_.size()) tail_open_ = false;
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  closed_bytes_ = chunks_.empty() ? 0 : remaining - chunks_.back().size();
  finish_pending_cut();
}

void WalWriter::finish_pending_cut() {
  if (!cut_pending_) return;
  cut_pending_ = false;
  Status cut = file_->truncate(durable_end_ + written_);
  if (cut) cut = file_->sync();
  if (!cut) {
    stop(cut.error());
    return;
  }
  // The frames that waited behind the cut go out now. A failed write here leaves only a prefix of those
  // same bytes in the file, which the next write-out overwrites with identical ones: nothing to undo.
  if (write_through_) ignore_result(
      write_out(),
      "a failed write-out leaves a prefix of the same bytes, which the next write-out rewrites");
}

namespace {

template <class Ops>
Result<std::uint64_t> commit_immediate(WalWriter& writer, Ops ops) {
  const WalWriter::Mark start = writer.mark();
  auto appended = writer.append_batch(std::move(ops));
  if (!appended) return appended;
  if (auto s = writer.sync(); !s) {
    // The commit is refused, so it must not reach the log later with someone else's sync. A failed
    // withdrawal stops the writer; the sync error is still the one reported.
    ignore_result(writer.rollback_to(start),
                  "the sync error is the one reported; a failed withdrawal stops the writer");
    return fail(std::move(s.error()));
  }
  return appended;
}

}  // namespace

Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, std::span<const WalSeqOp> ops) {
  return commit_immediate(writer, ops);
}

Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, WalOpRun run) {
  return commit_immediate(writer, run);
}

Result<std::uint64_t> wal_commit_immediate(WalWriter& writer, WalEncodedBatch&& batch) {
  return commit_immediate(writer, std::move(batch));
}

Status wal_truncate_generation_file(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                    std::uint64_t valid_length) {
  const std::string path = wal_generation_path(dir, generation);
  // Only a missing file has nothing to cut. Skipping the cut on a transient error would leave a torn
  // tail in front of every later commit, and replay stops at the first torn frame.
  if (auto meta = fs.file_size(path); !meta) {
    if (meta.error().os_errno() == ENOENT) return {};
    return fail(std::move(meta.error()));
  }
  auto file = fs.open(path, FileOpenOptions::write_only());
  if (!file) return fail(std::move(file.error()));
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));
  if (valid_length >= *size) return {};
  if (auto s = (*file)->truncate(valid_length); !s) return s;
  return (*file)->sync();
}

Status wal_remove_generation_file(FileSystem& fs, const std::string& dir, std::uint64_t generation) {
  const std::string path = wal_generation_path(dir, generation);
  if (auto meta = fs.file_size(path); !meta) {
    if (meta.error().os_errno() == ENOENT) return {};
    return fail(std::move(meta.error()));
  }
  return fs.remove_file(path);
}

}  // namespace velvaroot
