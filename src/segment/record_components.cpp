#include "segment/record_components.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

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

Status PayloadChunkWriter::put(std::span<const std::uint8_t> bytes) {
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

Status write_record_payload(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs) {
  const std::uint64_t count = source.count();
  refs.clear();
  refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kRefReserveLimit)));
  std::vector<std::uint8_t> scratch;

  std::uint64_t next_offset;
  if (__builtin_mul_overflow(count, kRecordIndexEntryBytes, &next_offset) ||
      __builtin_add_overflow(next_offset, kRecordIndexHeaderBytes, &next_offset)) {
    return fail(EngineError::serialization(fmt::format("{} record index offset overflow", source.kind_word())));
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(count); !s) return s;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t id = source.id_at(i);
    if (i > 0 && id <= refs.back().id) {
      return fail(EngineError::invalid_operation(
          fmt::format("{} records are not in strictly ascending id order at id {}", source.kind_word(), id)));
    }
    if (auto s = source.encode_at(i, scratch); !s) return s;
    if (scratch.size() > kMaxU32) {
      return fail(EngineError::serialization(fmt::format("{} {} record length {} exceeds maximum of {} bytes",
                                                         source.kind_word(), id, scratch.size(), kMaxU32)));
    }
    refs.push_back(RecordRef{id, next_offset, static_cast<std::uint32_t>(scratch.size())});
    if (auto s = writer.put_u64(id); !s) return s;
    if (auto s = writer.put_u64(next_offset); !s) return s;
    if (__builtin_add_overflow(next_offset, scratch.size(), &next_offset)) {
      return fail(EngineError::serialization(fmt::format("{} record offset overflow", source.kind_word())));
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto s = source.encode_at(i, scratch); !s) return s;
    // The second pass must give the same bytes as the first, or every later offset in the index lies.
    if (scratch.size() != refs[i].record_length) {
      internal_fault("record payload source encoded a record differently on its second pass");
    }
    if (auto s = writer.put(scratch); !s) return s;
  }
  return writer.flush();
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
