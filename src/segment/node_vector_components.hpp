// The node vector components: `NodeVectorMetadata` (one 28-byte row per node of the segment, in
// `NodeRecords` order, saying where the node's vectors lie) and the two blobs `NodeDenseVectorBlob` and
// `NodeSparseVectorBlob` that hold the values. Byte tables in node_vector_components.cpp.
//
// A segment has either none of the three (no node has a vector) or the metadata with exactly the blobs its
// rows reference. Ranges are laid out back to back in row order, so a compaction copies blob ranges without
// decoding them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

inline constexpr std::uint64_t kNodeVectorMetadataHeaderBytes = 8;
inline constexpr std::uint64_t kNodeVectorMetadataRowBytes = 28;
inline constexpr std::uint8_t kNodeVectorDenseFlag = 1;
inline constexpr std::uint8_t kNodeVectorSparseFlag = 2;
inline constexpr std::uint64_t kDenseValueBytes = 4;
inline constexpr std::uint64_t kSparsePairBytes = 8;

enum class NodeVectorKind : std::uint8_t { Dense, Sparse };
// "dense" or "sparse", as messages name the kinds.
const char* node_vector_kind_word(NodeVectorKind kind) noexcept;

struct NodeVectorMetadataRow {
  std::uint8_t flags = 0;
  std::uint64_t dense_offset = 0;
  std::uint32_t dense_count = 0;
  std::uint64_t sparse_offset = 0;
  std::uint32_t sparse_count = 0;
  friend bool operator==(const NodeVectorMetadataRow&, const NodeVectorMetadataRow&) = default;
};

// ---- Writing -----------------------------------------------------------------------------------------

// Hands out blob ranges in row order: feed it every node of the segment in `NodeRecords` order with its
// value count (0: no vector of that kind) and it returns the node's row. A count that does not fit the
// row's u32 field is "{kind} vector of node {id} has {n} entries, more than {max}" (SerializationError); a
// blob offset past 64 bits is "{kind} vector output offset overflow" (CorruptRecord).
class NodeVectorLayout {
 public:
  Result<NodeVectorMetadataRow> next(NodeId id, std::uint64_t dense_count, std::uint64_t sparse_count);

  bool any_dense() const noexcept { return any_dense_; }
  bool any_sparse() const noexcept { return any_sparse_; }
  // Blob lengths so far (the final ones after the last node).
  std::uint64_t dense_bytes() const noexcept { return dense_bytes_; }
  std::uint64_t sparse_bytes() const noexcept { return sparse_bytes_; }

 private:
  std::uint64_t dense_bytes_ = 0;
  std::uint64_t sparse_bytes_ = 0;
  bool any_dense_ = false;
  bool any_sparse_ = false;
};

// The payload: the row count, then each row.
Status write_node_vector_metadata_payload(std::span<const NodeVectorMetadataRow> rows, PayloadSink& sink);

// Append one node's values in blob form (f32 values; (u32 dimension, f32 value) pairs).
void append_dense_vector_bytes(std::span<const float> values, std::vector<std::uint8_t>& out);
void append_sparse_vector_bytes(std::span<const SparseEntry> pairs, std::vector<std::uint8_t>& out);

// A compaction copies each output node's vector from a source segment's blob. Checks the source index
// ("node {id} vector source index {i} out of range for {n} source segments": the index comes from merge
// bookkeeping, and a wrong one must not read another object) and returns the range's bytes, or
// "node {id} {kind} vector range offset overflow: start={}, len={}" /
// "node {id} {kind} vector range [{start}, {end}) exceeds source length {length}". CorruptRecord.
Result<PayloadBytes> node_vector_source_range(NodeId id, NodeVectorKind kind,
                                              std::span<const PayloadBytes> source_blobs, std::size_t source_index,
                                              std::uint64_t offset, std::uint32_t count);

// ---- Reading -----------------------------------------------------------------------------------------

// Row i at 8 + 28i, each field with the bounds-checked readers; the row count is not consulted (the caller
// passes a position found in the id index, and the segment open checked the whole payload).
Result<NodeVectorMetadataRow> node_vector_metadata_row(PayloadBytes payload, std::uint64_t i);

// `count` f32 values at `offset` of the dense blob; `count` pairs at `offset` of the sparse blob. Reads are
// bounds-checked value by value (the first missing value's reader message), and the result grows with the
// values read rather than being sized by `count`.
Result<std::vector<float>> dense_vector_decode(PayloadBytes blob, std::uint64_t offset, std::uint32_t count);
Result<std::vector<SparseEntry>> sparse_vector_decode(PayloadBytes blob, std::uint64_t offset, std::uint32_t count);

struct NodeVectorCounts {
  std::uint64_t dense_rows = 0;   // rows with the dense flag
  std::uint64_t sparse_rows = 0;  // rows with the sparse flag
  friend bool operator==(const NodeVectorCounts&, const NodeVectorCounts&) = default;
};

// Checks the three vector components of segment `segment_id` together at open (nullopt: the component is
// absent): row count against the node metadata count, payload size, flags, running offsets, ranges within
// their blobs, blobs that are missing, orphaned or longer than their references. CorruptRecord with the
// texts in the .cpp; the absence of all three is valid and counts nothing.
Result<NodeVectorCounts> check_node_vector_metadata(std::uint64_t segment_id, std::optional<PayloadBytes> metadata,
                                                    std::optional<std::uint64_t> dense_blob_length,
                                                    std::optional<std::uint64_t> sparse_blob_length,
                                                    std::uint64_t node_count);

}  // namespace velvaroot
