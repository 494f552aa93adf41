#include "segment/record_components.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "common/function_ref.hpp"
#include "common/msgpack_property.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Room reserved for the reference list before it grows on its own: enough for a typical flush, never sized
// by a count alone.
constexpr std::size_t kRefReserveLimit = 1 << 16;

}  // namespace

Status VectorPayloadSink::write(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

namespace {
constexpr std::size_t kFirstChunkReserve = std::size_t{64} << 10;
}  // namespace

Status EncodedPayload::write(std::span<const std::uint8_t> bytes) {
  if (digest_) internal_fault("encoded payload written after it was sealed");
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
      // A full chunk is hashed now, while the bytes just written are still in cache.
      if (!chunks_.empty()) hasher_.update(chunks_.back());
      // Most payloads are small: the first chunk starts small and grows, the later ones are made whole.
      chunks_.emplace_back().reserve(chunks_.size() == 1 ? kFirstChunkReserve : kChunkBytes);
    }
    std::vector<std::uint8_t>& chunk = chunks_.back();
    const std::size_t n = std::min(bytes.size(), kChunkBytes - chunk.size());
    chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    size_ += n;
  }
  return {};
}

void EncodedPayload::seal() noexcept {
  if (digest_) return;
  if (!chunks_.empty()) hasher_.update(chunks_.back());
  digest_ = hasher_.finalize();
}

const Sha256Digest& EncodedPayload::digest() const {
  if (!digest_) internal_fault("digest of an encoded payload that was not sealed");
  return *digest_;
}

Status PayloadChunkWriter::put(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};  // an empty span may have no address to copy from
  if (bytes.size() > buffer_.size() - used_) {
    if (auto flushed = flush(); !flushed) return flushed;
    // Large writes (record bytes, vector blobs) go straight through.
    if (bytes.size() >= buffer_.size()) return sink_.write(bytes);
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

Status PayloadChunkWriter::flush() {
  if (used_ == 0) return {};
  const std::size_t n = used_;
  used_ = 0;
  return sink_.write(std::span<const std::uint8_t>(buffer_.data(), n));
}

namespace {

// The id index of a record payload as the records are checked one by one in position order: the count, then
// per record its id and offset. Both writers below go through it, so their checks and messages are the same.
class RecordIndexWriter {
 public:
  RecordIndexWriter(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs)
      : source_(source), writer_(sink), refs_(refs) {
    refs_.clear();
    refs_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(source.count(), kRefReserveLimit)));
  }

  // The count, after checking that the index's own offsets fit.
  Status begin() {
    const std::uint64_t count = source_.count();
    if (__builtin_mul_overflow(count, kRecordIndexEntryBytes, &next_offset_) ||
        __builtin_add_overflow(next_offset_, kRecordIndexHeaderBytes, &next_offset_)) {
      return fail(EngineError::serialization(fmt::format("{} record index offset overflow", source_.kind_word())));
    }
    return writer_.put_u64(count);
  }

  // The record at `position` must come after the previous one in id order: checked before its encoding.
  Status check_order(std::uint64_t position) const {
    const std::uint64_t id = source_.id_at(position);
    if (position > 0 && id <= refs_.back().id) {
      return fail(EngineError::invalid_operation(
          fmt::format("{} records are not in strictly ascending id order at id {}", source_.kind_word(), id)));
    }
    return {};
  }

  // The index entry of the record at `position`, whose encoding is `length` bytes long.
  Status add(std::uint64_t position, std::uint64_t length) {
    const std::uint64_t id = source_.id_at(position);
    if (length > kMaxU32) {
      return fail(EngineError::serialization(
          fmt::format("{} {} record length {} exceeds maximum of {} bytes", source_.kind_word(), id, length, kMaxU32)));
    }
    refs_.push_back(RecordRef{id, next_offset_, static_cast<std::uint32_t>(length)});
    if (auto s = writer_.put_u64(id); !s) return s;
    if (auto s = writer_.put_u64(next_offset_); !s) return s;
    if (__builtin_add_overflow(next_offset_, length, &next_offset_)) {
      return fail(EngineError::serialization(fmt::format("{} record offset overflow", source_.kind_word())));
    }
    return {};
  }

  // The second pass must give the same bytes as the first, or every later offset in the index lies.
  void check_second_pass(std::uint64_t position, std::uint64_t length) const {
    if (length != refs_[static_cast<std::size_t>(position)].record_length) {
      internal_fault("record payload source encoded a record differently on its second pass");
    }
  }

  PayloadChunkWriter& writer() noexcept { return writer_; }

 private:
  const RecordPayloadSource& source_;
  PayloadChunkWriter writer_;
  std::vector<RecordRef>& refs_;
  std::uint64_t next_offset_ = 0;
};

Status write_record_payload_serial(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs) {
  const std::uint64_t count = source.count();
  RecordIndexWriter index(source, sink, refs);
  if (auto s = index.begin(); !s) return s;
  std::vector<std::uint8_t> scratch;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto s = index.check_order(i); !s) return s;
    if (auto s = source.encode_at(i, scratch); !s) return s;
    if (auto s = index.add(i, scratch.size()); !s) return s;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto s = source.encode_at(i, scratch); !s) return s;
    index.check_second_pass(i, scratch.size());
    if (auto s = index.writer().put(scratch); !s) return s;
  }
  return index.writer().flush();
}

// ---- Encoding on the pool ------------------------------------------------------------------------------
// Records are encoded in blocks of kBlockRecords, kWindowBlocks blocks at a time; a window's blocks run side
// by side and are then taken in position order while the next window is encoded. Two windows of encoded
// bytes are held at a time.
constexpr std::uint64_t kBlockRecords = 1024;
constexpr std::uint64_t kWindowBlocks = 32;

// One block's encodings: the records' lengths and bytes back to back (bytes only when asked), and the first
// position whose encoding failed, with its error.
struct EncodedBlock {
  std::vector<std::uint64_t> lengths;
  std::vector<std::uint8_t> bytes;
  std::uint64_t failed_at = std::numeric_limits<std::uint64_t>::max();
  Status failure;
};

// Encodes positions [first, first + blocks * kBlockRecords) of `source` (clipped to its count) into `out`.
void encode_window(const RecordPayloadSource& source, std::uint64_t first, std::uint64_t count, bool keep_bytes,
                   std::vector<EncodedBlock>& out, CpuThreadPool& pool) {
  const std::uint64_t blocks =
      std::min<std::uint64_t>(kWindowBlocks, (count - first + kBlockRecords - 1) / kBlockRecords);
  out.resize(static_cast<std::size_t>(blocks));
  pool.parallel_for(static_cast<std::size_t>(blocks), [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> scratch;
    for (std::size_t b = begin; b < end; ++b) {
      EncodedBlock& block = out[b];
      block.lengths.clear();
      block.bytes.clear();
      block.failed_at = std::numeric_limits<std::uint64_t>::max();
      block.failure = Status{};
      const std::uint64_t from = first + b * kBlockRecords;
      const std::uint64_t to = std::min(count, from + kBlockRecords);
      for (std::uint64_t i = from; i < to; ++i) {
        if (Status s = source.encode_at(i, scratch); !s) {
          block.failed_at = i;
          block.failure = std::move(s);
          break;
        }
        block.lengths.push_back(scratch.size());
        if (keep_bytes) block.bytes.insert(block.bytes.end(), scratch.begin(), scratch.end());
      }
    }
  });
}

// Runs `take` over every window of `source` in position order while the pool encodes the window after it,
// so that the writer's own work on one window (index entries, record bytes into the sink) hides behind
// the encoding of the next. Two windows are held at a time. The first error of `take` ends the walk.
Status walk_windows(const RecordPayloadSource& source, bool keep_bytes, CpuThreadPool& pool,
                    FunctionRef<Status(const std::vector<EncodedBlock>& window, std::uint64_t first)> take) {
  const std::uint64_t count = source.count();
  constexpr std::uint64_t kWindowRecords = kWindowBlocks * kBlockRecords;
  std::vector<EncodedBlock> current;
  std::vector<EncodedBlock> next;
  if (count > 0) encode_window(source, 0, count, keep_bytes, current, pool);
  for (std::uint64_t first = 0; first < count; first += kWindowRecords) {
    const std::uint64_t after = first + kWindowRecords;
    Status taken;
    if (after < count) {
      pool.fork_join([&] { taken = take(current, first); },
                     [&] { encode_window(source, after, count, keep_bytes, next, pool); });
    } else {
      taken = take(current, first);
    }
    if (!taken) return taken;
    std::swap(current, next);
  }
  return {};
}

Status write_record_payload_pooled(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs,
                                   CpuThreadPool& pool) {
  using Window = std::vector<EncodedBlock>;
  const std::uint64_t count = source.count();
  RecordIndexWriter index(source, sink, refs);
  if (auto s = index.begin(); !s) return s;
  // First pass: the id index. Each record's checks come in the serial order: its id, its encoding, its
  // length; a failure at one position is reported before anything a later position would have said.
  const auto take_index = [&](const Window& window, std::uint64_t first) -> Status {
    for (std::size_t b = 0; b < window.size(); ++b) {
      const EncodedBlock& block = window[b];
      const std::uint64_t from = first + b * kBlockRecords;
      const std::uint64_t to = std::min(count, from + kBlockRecords);
      for (std::uint64_t i = from; i < to; ++i) {
        if (auto s = index.check_order(i); !s) return s;
        if (i == block.failed_at) return block.failure;
        if (auto s = index.add(i, block.lengths[static_cast<std::size_t>(i - from)]); !s) return s;
      }
    }
    return {};
  };
  // Second pass: the records' bytes.
  const auto take_bytes = [&](const Window& window, std::uint64_t first) -> Status {
    for (std::size_t b = 0; b < window.size(); ++b) {
      const EncodedBlock& block = window[b];
      if (block.failed_at != std::numeric_limits<std::uint64_t>::max()) return block.failure;
      const std::uint64_t from = first + b * kBlockRecords;
      for (std::size_t j = 0; j < block.lengths.size(); ++j) index.check_second_pass(from + j, block.lengths[j]);
      if (auto s = index.writer().put(block.bytes); !s) return s;
    }
    return {};
  };
  if (auto s = walk_windows(source, /*keep_bytes=*/false, pool, take_index); !s) return s;
  if (auto s = walk_windows(source, /*keep_bytes=*/true, pool, take_bytes); !s) return s;
  return index.writer().flush();
}

}  // namespace

Status write_record_payload(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs,
                            CpuThreadPool* pool) {
  // One block or fewer gains nothing from the pool.
  if (pool == nullptr || source.count() <= kBlockRecords) return write_record_payload_serial(source, sink, refs);
  return write_record_payload_pooled(source, sink, refs, *pool);
}

Status append_property_block(const PropMap& props, const char* kind_word, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + 4);
  if (auto s = prop_map_encode_msgpack(props, out); !s) {
    out.resize(start);
    return s;
  }
  const std::size_t length = out.size() - start - 4;
  if (length > kMaxU32) {
    out.resize(start);
    return fail(EngineError::serialization(
        fmt::format("{} property block length {} exceeds maximum of {} bytes", kind_word, length, kMaxU32)));
  }
  store_le(out.data() + start, static_cast<std::uint32_t>(length));
  return {};
}

Result<std::optional<RecordIndexHit>> record_index_find(PayloadBytes payload, std::uint64_t id) {
  const std::optional<std::uint64_t> count = record_index_count(payload);
  if (!count) return std::nullopt;
  const auto id_at = [&](std::uint64_t position) { return record_index_id_at(payload, position); };
  auto position = guided_lower_bound(*count, id, id_at);
  if (!position) return fail(std::move(position.error()));
  if (*position == *count) return std::nullopt;
  auto found = id_at(*position);
  if (!found) return fail(std::move(found.error()));
  if (*found != id) return std::nullopt;
  auto offset = record_index_offset_at(payload, *position);
  if (!offset) return fail(std::move(offset.error()));
  return RecordIndexHit{*position, *offset};
}

}  // namespace velvaroot
