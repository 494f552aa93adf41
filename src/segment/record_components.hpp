// Building blocks shared by the record component formats (node_record_components.hpp, edge_record_components.hpp,
// tombstone_components.hpp, node_vector_components.hpp): the sink that payload writers stream into, the
// (id, record offset, record length) reference that ties a record to its metadata row, and the sorted id
// index that starts both record payloads.
//
// Record payload (`NodeRecords`, `EdgeRecords`); N is the number of records:
//
//   | offset     | width | meaning                                                                  |
//   |------------|-------|--------------------------------------------------------------------------|
//   | 0          | 8     | N (u64)                                                                  |
//   | 8 + 16i    | 8     | id of record i (u64), strictly ascending as unsigned numbers             |
//   | 16 + 16i   | 8     | record offset of record i (u64)                                          |
//   | 8 + 16N    | ...   | the N records in id order, back to back, each where the previous ended   |
//
// The record length is not stored here; the metadata row of the same position repeats offset and length.
// A payload without records is the 8 bytes of the count 0.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/checksum.hpp"
#include "common/cpu_pool.hpp"
#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

// ---- Writing -----------------------------------------------------------------------------------------

// Where a payload writer puts its bytes: the component writer's stream at flush and compaction, a byte
// vector in tests and for small payloads. A failed write ends the payload; the writer returns its error.
class PayloadSink {
 public:
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~PayloadSink() = default;
};

// Appends to a caller-owned vector.
class VectorPayloadSink final : public PayloadSink {
 public:
  explicit VectorPayloadSink(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
  Status write(std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::uint8_t>& out_;
};

// A payload encoded away from the writer that will store it (on a pool worker, beside other work), kept
// in memory until then: the bytes in chunks of kEncodedPayloadChunkBytes, none moved once written, and the
// SHA-256 of all of them, taken as each chunk fills while its bytes are still in cache. The stored payload
// and its digest are exactly those of streaming the same writes into the writer directly.
class EncodedPayload final : public PayloadSink {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  EncodedPayload() = default;
  EncodedPayload(EncodedPayload&&) noexcept = default;
  EncodedPayload& operator=(EncodedPayload&&) noexcept = default;
  ~EncodedPayload() = default;

  // Appends bytes; refused (internal fault) after seal.
  Status write(std::span<const std::uint8_t> bytes) override;
  // Ends the payload and takes its digest; a second call does nothing.
  void seal() noexcept;

  bool sealed() const noexcept { return digest_.has_value(); }
  std::uint64_t size() const noexcept { return size_; }
  // Every chunk is full but the last; none is empty.
  std::span<const std::vector<std::uint8_t>> chunks() const noexcept { return chunks_; }
  // The SHA-256 of the bytes; only once sealed (internal fault before).
  const Sha256Digest& digest() const;

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  Sha256Hasher hasher_;
  std::uint64_t size_ = 0;
  std::optional<Sha256Digest> digest_;
};

// Gathers the many small fixed-width writes of a payload into one sink call per few KiB (the sink's
// own buffering is behind a virtual call per write). Call flush() before the payload is complete.
class PayloadChunkWriter {
 public:
  explicit PayloadChunkWriter(PayloadSink& sink) noexcept : sink_(sink) {}

  Status put(std::span<const std::uint8_t> bytes);
  Status put_u8(std::uint8_t v) { return put(std::span<const std::uint8_t>(&v, 1)); }
  Status put_u16(std::uint16_t v) { return put_fixed(v); }
  Status put_u32(std::uint32_t v) { return put_fixed(v); }
  Status put_u64(std::uint64_t v) { return put_fixed(v); }
  Status put_i64(std::int64_t v) { return put_fixed(static_cast<std::uint64_t>(v)); }
  Status put_f32(float v) { return put_fixed(std::bit_cast<std::uint32_t>(v)); }
  Status flush();

 private:
  template <class T>
  Status put_fixed(T v) {
    std::uint8_t bytes[sizeof(T)];
    store_le(bytes, v);
    return put(bytes);
  }

  PayloadSink& sink_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t used_ = 0;
};

// Where one record went in its record payload; the metadata writers take these in id order.
struct RecordRef {
  std::uint64_t id = 0;
  std::uint64_t record_offset = 0;
  std::uint32_t record_length = 0;
  friend bool operator==(const RecordRef&, const RecordRef&) = default;
};

// The records of one record payload, by position in id order. The flush encodes memtable versions; a
// compaction can copy record bytes from its source segments through the same interface.
class RecordPayloadSource {
 public:
  virtual std::uint64_t count() const = 0;
  virtual std::uint64_t id_at(std::uint64_t position) const = 0;
  // Replaces `buffer` with the bytes of the record at `position`; the same bytes on every call.
  virtual Status encode_at(std::uint64_t position, std::vector<std::uint8_t>& buffer) const = 0;
  // "node" or "edge", for messages.
  virtual const char* kind_word() const = 0;

 protected:
  ~RecordPayloadSource() = default;
};

// Streams a record payload: N, the id index, then the records. Every record is encoded twice, once to
// learn the offsets and once to write it, so only one record is held in memory at a time. Fills `refs`
// (cleared first) with each record's reference in position order. Refuses ids that are not strictly
// ascending ("{kind} records are not in strictly ascending id order at id {}", InvalidOperation): a
// repeated id would leave two versions of one record in a segment that promises one. A record longer than
// its metadata row's u32 length field is a SerializationError ("{kind} {id} record length {} exceeds
// maximum of 4294967295 bytes"). Sink errors are returned as they are.
//
// With a pool, both passes encode blocks of records side by side, a bounded window of blocks at a time, and
// the window is then checked and written in position order: the bytes, the refs and the error reported are
// those of the serial run. `source.encode_at` must then be safe to call from several threads at once.
Status write_record_payload(const RecordPayloadSource& source, PayloadSink& sink, std::vector<RecordRef>& refs,
                            CpuThreadPool* pool = nullptr);

// Appends a property block: the u32 length L, then the map's MessagePack form. The encoder's refusal is its
// SerializationError; a block of 2^32 bytes or more is "{kind} property block length {} exceeds maximum
// of 4294967295 bytes". On failure `out` is restored to its previous length.
Status append_property_block(const PropMap& props, const char* kind_word, std::vector<std::uint8_t>& out);

// ---- Reading the id index ----------------------------------------------------------------------------

inline constexpr std::uint64_t kRecordIndexHeaderBytes = 8;
inline constexpr std::uint64_t kRecordIndexEntryBytes = 16;

// N, or none when the payload is shorter than 8 bytes (a component the segment lacks reads as empty).
inline std::optional<std::uint64_t> record_index_count(PayloadBytes payload) {
  if (payload.size() < kRecordIndexHeaderBytes) return std::nullopt;
  return load_le<std::uint64_t>(payload.data());
}
inline Result<std::uint64_t> record_index_id_at(PayloadBytes payload, std::uint64_t position) {
  return read_u64_at(payload, offset_at(kRecordIndexHeaderBytes, position, kRecordIndexEntryBytes));
}
inline Result<std::uint64_t> record_index_offset_at(PayloadBytes payload, std::uint64_t position) {
  return read_u64_at(payload, offset_at(kRecordIndexHeaderBytes + 8, position, kRecordIndexEntryBytes));
}

struct RecordIndexHit {
  std::uint64_t position = 0;
  std::uint64_t record_offset = 0;
  friend bool operator==(const RecordIndexHit&, const RecordIndexHit&) = default;
};

// Binary search of the id index (lo = 0, hi = N, unsigned ids). None when the payload is shorter than 8
// bytes or the id is absent; a read that fails ends the search with its error.
Result<std::optional<RecordIndexHit>> record_index_find(PayloadBytes payload, std::uint64_t id);

}  // namespace velvaroot
