// `NodeVectorMetadata` payload (build name "flush.node_vector_meta"); N = node count of the segment:
//
//   | offset    | width | meaning                                        |
//   |-----------|-------|------------------------------------------------|
//   | 0         | 8     | N: row count (u64)                             |
//   | 8 + 28i   | 28    | row i, the node at position i of NodeRecords   |
//
// Row:
//
//   | offset | width | meaning                                                                     |
//   |--------|-------|-----------------------------------------------------------------------------|
//   | 0      | 1     | flags (u8): bit 0 dense vector present, bit 1 sparse vector present          |
//   | 1      | 3     | reserved, zero                                                              |
//   | 4      | 8     | dense offset (u64): byte offset in NodeDenseVectorBlob                      |
//   | 12     | 4     | dense count (u32): number of f32 values                                     |
//   | 16     | 8     | sparse offset (u64): byte offset in NodeSparseVectorBlob                    |
//   | 24     | 4     | sparse count (u32): number of (dimension, value) pairs                      |
//
// The payload is exactly 8 + 28N bytes. A kind that is absent has offset 0 and count 0. The offset of each
// present vector is the total size of the earlier ones of its kind, and each blob ends with the last range.
//
// `NodeDenseVectorBlob` ("flush.node_dense_vectors"): the dense vectors of the flagged rows in row order,
// each as its f32 values; no header, no padding.
// `NodeSparseVectorBlob` ("flush.node_sparse_vectors"): the sparse vectors likewise, each pair 8 bytes:
// dimension (u32) then value (f32).
#include "segment/node_vector_components.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

namespace velvaroot {

namespace {

// Ceiling for a vector's entry count, because each row stores its counts in 32 bits.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The first reservation of a decoded vector; it grows from there with the values actually read.
constexpr std::size_t kVectorReserveLimit = 4096;

}  // namespace

// Any kind other than Dense is worded "sparse"; the word begins the error texts built below.
const char* node_vector_kind_word(NodeVectorKind kind) noexcept {
  return kind == NodeVectorKind::Dense ? "dense" : "sparse";
}

// ---- Writing -----------------------------------------------------------------------------------------

Result<NodeVectorMetadataRow> NodeVectorLayout::next(NodeId id, std::uint64_t dense_count,
                                                     std::uint64_t sparse_count) {
  // Places a node's vectors after all earlier ones of the same kind: each offset is the byte total
  // (`running`) of that kind so far. For example, with 12 dense bytes already laid out, a node
  // with 5 dense values gets dense offset 12 and count 5, and the dense total becomes 32. A kind
  // with count 0 sets no flag and no fields in the row.
  NodeVectorMetadataRow row;
  // Binds one kind's count and unit to references into the layout's running total and "any" flag
  // and into the row's fields, so both kinds share one loop body.
  struct Part {
    NodeVectorKind kind;
    std::uint64_t count;
    std::uint64_t unit;
    std::uint8_t flag;
    std::uint64_t& running;
    bool& any;
    std::uint64_t& offset_out;
    std::uint32_t& count_out;
  };
  Part parts[] = {
      {NodeVectorKind::Dense, dense_count, kDenseValueBytes, kNodeVectorDenseFlag, dense_bytes_, any_dense_,
       row.dense_offset, row.dense_count},
      {NodeVectorKind::Sparse, sparse_count, kSparsePairBytes, kNodeVectorSparseFlag, sparse_bytes_, any_sparse_,
       row.sparse_offset, row.sparse_count},
  };
  for (Part& part : parts) {
    if (part.count == 0) continue;
    // Tested before the multiplication below. With count at most 2^32 - 1 and a small unit, count
    // * unit fits in 64 bits, so only the addition can overflow.
    if (part.count > kMaxU32) {
      return fail(EngineError::serialization(fmt::format("{} vector of node {} has {} entries, more than {}",
                                                         node_vector_kind_word(part.kind), id, part.count,
                                                         kMaxU32)));
    }
    std::uint64_t end;
    // `end` only detects overflow here; the commit loop recomputes the same sum.
    if (__builtin_add_overflow(part.running, part.count * part.unit, &end)) {
      return fail(EngineError::corrupt_record(
          fmt::format("{} vector output offset overflow", node_vector_kind_word(part.kind))));
    }
    // These writes touch only the local row; the layout's totals stay unchanged until every kind
    // has passed both checks.
    row.flags |= part.flag;
    part.offset_out = part.running;
    part.count_out = static_cast<std::uint32_t>(part.count);
  }
  // Commit only when both kinds fit, so a refused node leaves the layout as it was.
  for (Part& part : parts) {
    if (part.count == 0) continue;
    part.running += part.count * part.unit;
    // Marks that the blob of this kind will hold at least one vector.
    part.any = true;
  }
  return row;
}

// Writes the row count as u64, then one 28-byte row per entry in span order. That order must be
// the NodeRecords position order, since readers index rows by node position. The first failing put
// is returned at once.
Status write_node_vector_metadata_payload(std::span<const NodeVectorMetadataRow> rows, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(rows.size()); !s) return s;
  for (const NodeVectorMetadataRow& row : rows) {
    // Value-initialisation zeroes the reserved bytes 1 to 3; the open check reads only byte 0 of
    // them.
    std::uint8_t bytes[kNodeVectorMetadataRowBytes] = {};
    bytes[0] = row.flags;
    store_le(bytes + 4, row.dense_offset);
    store_le(bytes + 12, row.dense_count);
    store_le(bytes + 16, row.sparse_offset);
    store_le(bytes + 24, row.sparse_count);
    if (auto s = writer.put(bytes); !s) return s;
  }
  // The flush ends the write, and its status is the function's result.
  return writer.flush();
}

// Appends the values as f32 in order, with no length prefix. Callers must append vectors in row
// order so the bytes line up with the offsets from NodeVectorLayout::next.
void append_dense_vector_bytes(std::span<const float> values, std::vector<std::uint8_t>& out) {
  for (const float v : values) append_f32(out, v);
}

// Each pair is 8 bytes: the dimension with append_le, then the value as f32, matching the sparse
// blob layout.
void append_sparse_vector_bytes(std::span<const SparseEntry> pairs, std::vector<std::uint8_t>& out) {
  for (const SparseEntry& e : pairs) {
    append_le(out, e.dim);
    append_f32(out, e.value);
  }
}

// Returns a bounds-checked slice of one source segment's blob, for copying an existing vector. The
// source index is checked first; length cannot overflow because count is 32 bits. For example,
// dense offset 40 with count 3 gives length 12 and end 52; against a 48-byte blob that is "[40,
// 52) exceeds source length 48".
Result<PayloadBytes> node_vector_source_range(NodeId id, NodeVectorKind kind,
                                              std::span<const PayloadBytes> source_blobs, std::size_t source_index,
                                              std::uint64_t offset, std::uint32_t count) {
  if (source_index >= source_blobs.size()) {
    return fail(EngineError::corrupt_record(fmt::format(
        "node {} vector source index {} out of range for {} source segments", id, source_index, source_blobs.size())));
  }
  const PayloadBytes blob = source_blobs[source_index];
  const char* word = node_vector_kind_word(kind);
  const std::uint64_t length = count * (kind == NodeVectorKind::Dense ? kDenseValueBytes : kSparsePairBytes);
  std::uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) {
    return fail(EngineError::corrupt_record(
        fmt::format("node {} {} vector range offset overflow: start={}, len={}", id, word, offset, length)));
  }
  if (end > blob.size()) {
    return fail(EngineError::corrupt_record(
        fmt::format("node {} {} vector range [{}, {}) exceeds source length {}", id, word, offset, end, blob.size())));
  }
  // Since end is at most blob.size(), offset and length both fit in size_t, so the casts do not
  // truncate.
  return blob.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// ---- Reading -----------------------------------------------------------------------------------------

Result<NodeVectorMetadataRow> node_vector_metadata_row(PayloadBytes payload, std::uint64_t i) {
  // Row i starts at 8 + 28i. The function neither checks flags nor validates ranges;
  // check_node_vector_metadata does that at open. Each read fails with the reader's own error when
  // it falls outside the payload.
  const std::uint64_t r = offset_at(kNodeVectorMetadataHeaderBytes, i, kNodeVectorMetadataRowBytes);
  NodeVectorMetadataRow row;
  auto flags = read_u8_at(payload, r);
  if (!flags) return fail(std::move(flags.error()));
  auto dense_offset = read_u64_at(payload, offset_add(r, 4));
  if (!dense_offset) return fail(std::move(dense_offset.error()));
  auto dense_count = read_u32_at(payload, offset_add(r, 12));
  if (!dense_count) return fail(std::move(dense_count.error()));
  auto sparse_offset = read_u64_at(payload, offset_add(r, 16));
  if (!sparse_offset) return fail(std::move(sparse_offset.error()));
  auto sparse_count = read_u32_at(payload, offset_add(r, 24));
  if (!sparse_count) return fail(std::move(sparse_count.error()));
  row.flags = *flags;
  row.dense_offset = *dense_offset;
  row.dense_count = *dense_count;
  row.sparse_offset = *sparse_offset;
  row.sparse_count = *sparse_count;
  return row;
}

Result<std::vector<float>> dense_vector_decode(PayloadBytes blob, std::uint64_t offset, std::uint32_t count) {
  std::vector<float> values;
  // The reservation is capped at 4096, so a corrupt count does not allocate a huge buffer before
  // the reads run out of bytes; the vector grows only with values actually read.
  values.reserve(std::min<std::size_t>(count, kVectorReserveLimit));
  // Each value is read at offset + k * kDenseValueBytes with a bounds check; the first failed read
  // is returned and the values read so far are dropped.
  for (std::uint32_t k = 0; k < count; ++k) {
    auto v = read_f32_at(blob, offset_at(offset, k, kDenseValueBytes));
    if (!v) return fail(std::move(v.error()));
    values.push_back(*v);
  }
  return values;
}

Result<std::vector<SparseEntry>> sparse_vector_decode(PayloadBytes blob, std::uint64_t offset, std::uint32_t count) {
  std::vector<SparseEntry> pairs;
  pairs.reserve(std::min<std::size_t>(count, kVectorReserveLimit));
  for (std::uint32_t k = 0; k < count; ++k) {
    // Pair k starts at offset + 8k; its dimension is at that offset and its value 4 bytes after
    // it.
    const std::uint64_t at = offset_at(offset, k, kSparsePairBytes);
    auto dim = read_u32_at(blob, at);
    if (!dim) return fail(std::move(dim.error()));
    auto value = read_f32_at(blob, offset_add(at, 4));
    if (!value) return fail(std::move(value.error()));
    pairs.push_back(SparseEntry{*dim, *value});
  }
  return pairs;
}

// ---- Checking at open --------------------------------------------------------------------------------

Result<NodeVectorCounts> check_node_vector_metadata(std::uint64_t segment_id, std::optional<PayloadBytes> metadata,
                                                    std::optional<std::uint64_t> dense_blob_length,
                                                    std::optional<std::uint64_t> sparse_blob_length,
                                                    std::uint64_t node_count) {
  // With no metadata, a dense or sparse blob has nothing to describe it, so either one is
  // corruption; with neither present the segment simply has zero vectors.
  if (!metadata) {
    if (dense_blob_length || sparse_blob_length) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} has vector blobs without node vector metadata", segment_id)));
    }
    return NodeVectorCounts{};
  }
  const PayloadBytes payload = *metadata;
  // The 8-byte header must be present before N can be loaded from it.
  if (payload.size() < kNodeVectorMetadataHeaderBytes) {
    return fail(EngineError::corrupt_record(
        fmt::format("segment {} node vector metadata too short: {} bytes", segment_id, payload.size())));
  }
  const std::uint64_t n = load_le<std::uint64_t>(payload.data());
  // Rows correspond to node positions, so N must equal the node metadata row count exactly.
  if (n != node_count) {
    return fail(EngineError::corrupt_record(fmt::format(
        "segment {} node vector metadata count {} does not match node metadata count {}", segment_id, n, node_count)));
  }
  // The expected size is 8 + 28N, checked for overflow: for example, N = 2 gives 64 bytes.
  std::uint64_t expected;
  if (__builtin_mul_overflow(n, kNodeVectorMetadataRowBytes, &expected) ||
      __builtin_add_overflow(expected, kNodeVectorMetadataHeaderBytes, &expected)) {
    return fail(EngineError::corrupt_record("node vector metadata size overflow"));
  }
  if (payload.size() != expected) {
    return fail(EngineError::corrupt_record(fmt::format(
        "segment {} node vector metadata size {} does not match expected {}", segment_id, payload.size(), expected)));
  }

  // Per kind, `running` is the byte offset the next flagged row must start at, and `rows` counts
  // flagged rows.
  struct Kind {
    NodeVectorKind kind;
    std::uint8_t flag;
    std::uint64_t unit;
    std::optional<std::uint64_t> blob_length;
    std::uint64_t running = 0;
    std::uint64_t rows = 0;
  };
  Kind kinds[] = {
      {NodeVectorKind::Dense, kNodeVectorDenseFlag, kDenseValueBytes, dense_blob_length},
      {NodeVectorKind::Sparse, kNodeVectorSparseFlag, kSparsePairBytes, sparse_blob_length},
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    // The size check above proved every row lies inside the payload.
    const std::uint8_t* p = payload.data() + kNodeVectorMetadataHeaderBytes + i * kNodeVectorMetadataRowBytes;
    const std::uint8_t flags = p[0];
    // With only bits 0 and 1 defined, any value above 3 has an unknown bit set.
    if (flags > (kNodeVectorDenseFlag | kNodeVectorSparseFlag)) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} node vector entry {} has invalid flags {}", segment_id, i, flags)));
    }
    const std::uint64_t offsets[] = {load_le<std::uint64_t>(p + 4),
                                     load_le<std::uint64_t>(p + 16)};
    // The counts are widened to 64 bits so that counts[k] * kind.unit is computed without 32-bit
    // wraparound.
    const std::uint64_t counts[] = {load_le<std::uint32_t>(p + 12),
                                    load_le<std::uint32_t>(p + 24)};
    for (std::size_t k = 0; k < 2; ++k) {
      Kind& kind = kinds[k];
      const char* word = node_vector_kind_word(kind.kind);
      // An unflagged kind must have offset 0 and count 0, as the writer leaves them.
      if (!(flags & kind.flag)) {
        if (offsets[k] != 0 || counts[k] != 0) {
          return fail(EngineError::corrupt_record(fmt::format(
              "segment {} node vector entry {} has {} payload without {} flag", segment_id, i, word, word)));
        }
        continue;
      }
      ++kind.rows;
      // Vectors of a kind must be contiguous in row order: each offset equals the end of the
      // previous one, so gaps and overlaps are both refused. For example, dense counts 3 then 2
      // with 4-byte values need offsets 0 and 12, and `running` ends at 20.
      if (offsets[k] != kind.running) {
        return fail(EngineError::corrupt_record(
            fmt::format("segment {} node vector entry {} {} offset {} does not match expected {}", segment_id, i, word,
                        offsets[k], kind.running)));
      }
      // A flagged row needs its blob, even when its count is 0.
      if (!kind.blob_length) {
        return fail(EngineError::corrupt_record(
            fmt::format("segment {} references {} vectors but {} blob is missing", segment_id, word, word)));
      }
      std::uint64_t end;
      if (__builtin_add_overflow(offsets[k], counts[k] * kind.unit, &end)) {
        return fail(EngineError::corrupt_record(fmt::format("{} vector range overflow", word)));
      }
      if (end > *kind.blob_length) {
        return fail(EngineError::corrupt_record(
            fmt::format("segment {} node vector entry {} {} range [{}, {}) exceeds blob length {}", segment_id, i, word,
                        offsets[k], end, *kind.blob_length)));
      }
      // The next flagged row of this kind must start where this range ends.
      kind.running = end;
    }
  }
  // Only kinds with a blob are checked here. A blob no row flags is orphaned, and a blob longer
  // than the total of its ranges has unreferenced bytes at its end.
  for (const Kind& kind : kinds) {
    if (!kind.blob_length) continue;
    const char* word = node_vector_kind_word(kind.kind);
    if (kind.rows == 0)
      return fail(EngineError::corrupt_record(fmt::format("segment {} has orphaned {} vector blob", segment_id, word)));
    if (*kind.blob_length != kind.running) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} {} vector blob has trailing or unreferenced bytes: expected {}, got {}", segment_id,
                      word, kind.running, *kind.blob_length)));
    }
  }
  // Returns the flagged row counts, dense first and sparse second.
  return NodeVectorCounts{kinds[0].rows, kinds[1].rows};
}

}  // namespace velvaroot
