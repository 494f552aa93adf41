// The per-segment HNSW graph over a segment's dense vectors: its distance, the deterministic point levels,
// the parallel build, the two files it is stored in and their check at segment open.
//
// A graph is built once, while a flush or a compaction writes its segment, and never changed. Points are
// the segment's dense vectors numbered 0..n-1 in ascending node id; every link is a point index. Byte
// tables of "dense_hnsw_meta.dat" and "dense_hnsw_graph.dat" in dense_hnsw.cpp.
//
// The metric travels as its stored tag (0 cosine, 1 euclidean, 2 dot product): this layer sits below the
// engine, which owns the DenseMetric enumeration with the same numbering.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/component_digest.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

class CpuThreadPool;
class ComponentFileWriter;

inline constexpr std::uint8_t kDenseMetricCosine = 0;
inline constexpr std::uint8_t kDenseMetricEuclidean = 1;
inline constexpr std::uint8_t kDenseMetricDotProduct = 2;

inline constexpr std::uint32_t kDenseHnswMagic = 0x574E4844;  // "DHNW"
inline constexpr std::uint32_t kDenseHnswVersion = 1;
inline constexpr std::uint64_t kDenseHnswMetaHeaderBytes = 36;
inline constexpr std::uint64_t kDenseHnswPointEntryBytes = 32;
inline constexpr std::uint32_t kDenseHnswMaxLevel = 32;

// "Cosine", "Euclidean" or "DotProduct"; "?" for a tag above 2.
const char* dense_metric_tag_name(std::uint8_t tag) noexcept;
// The tag itself, or CorruptRecord "invalid dense HNSW metric tag {}".
Result<std::uint8_t> parse_dense_metric_tag(std::uint8_t tag);

// The Euclidean length of a vector: the square root of the single-precision sum of squares in index order.
float dense_vector_norm(std::span<const float> v) noexcept;

// Distance between two vectors (smaller is closer), over their common prefix, single precision with the
// terms added one by one in index order: cosine 1 - dot/(|a||b|) (1 when |a||b| is 0), euclidean the sum of
// squared differences, dot product -dot.
float dense_hnsw_distance(std::uint8_t metric, std::span<const float> a, float norm_a, std::span<const float> b,
                          float norm_b) noexcept;

// The level of a point, from its node id and m alone (0 to 32; promotion with probability about 1/max(m,2)).
std::uint32_t hnsw_level_for_node(NodeId node_id, std::uint16_t m) noexcept;

// One dense vector of the segment being written. The values are borrowed for the duration of the build.
struct HnswBuildInput {
  NodeId node_id = 0;
  std::uint64_t vector_offset = 0;  // byte offset in the segment's NodeDenseVectorBlob
  std::span<const float> vector;
};

struct HnswPointEntry {
  NodeId node_id = 0;
  std::uint64_t vector_offset = 0;
  std::uint64_t graph_offset = 0;  // of the point's layer-0 list in "dense_hnsw_graph.dat"
  std::uint16_t level = 0;
  friend bool operator==(const HnswPointEntry&, const HnswPointEntry&) = default;
};

struct BuiltHnswGraph {
  std::vector<HnswPointEntry> points;  // point-index order (ascending node id)
  // The lists of point p, layers 0..level, are lists[first_list[p] + layer].
  std::vector<std::uint64_t> first_list;
  std::vector<std::vector<std::uint32_t>> lists;
  std::uint64_t point_count = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t dimension = 0;
  std::uint16_t top_level = 0;
  std::uint16_t m = 0;
  std::uint16_t ef_construction = 0;
  std::uint8_t metric = 0;

  std::span<const std::uint32_t> neighbors(std::uint64_t point, std::uint32_t layer) const noexcept {
    return lists[first_list[point] + layer];
  }
  std::uint64_t graph_bytes() const noexcept;
};

// Builds the graph (none without a configuration or without inputs). Insertion runs on `pool` (null: the
// process-wide pool); with one worker the result depends on the inputs alone. InvalidOperation "dense HNSW
// currently supports at most u32::MAX points per segment" for 2^32 points or more; CorruptRecord "dense HNSW
// graph offset overflow" when the graph file would pass 2^64 bytes. Looks at the calling thread's stop flags
// before every insertion (the pool's workers see the same flags) and fails with stop_error() when stopped.
Result<std::optional<BuiltHnswGraph>> build_dense_hnsw_graph(std::span<const HnswBuildInput> inputs,
                                                             const std::optional<DenseVectorConfigFields>& config,
                                                             CpuThreadPool* pool = nullptr);

// Writes the metadata payload through `meta` and the neighbour lists through `graph`; finishing both
// writers is the caller's step. The dimension and metric written are the configuration's.
Status write_dense_hnsw_files(ComponentFileWriter& meta, ComponentFileWriter& graph, std::uint32_t dimension,
                              std::uint8_t metric, const BuiltHnswGraph& built);
// The same two payloads in memory (format tests and tools).
void encode_dense_hnsw_meta(const BuiltHnswGraph& built, std::uint32_t dimension, std::uint8_t metric,
                            std::vector<std::uint8_t>& out);
void encode_dense_hnsw_graph(const BuiltHnswGraph& built, std::vector<std::uint8_t>& out);

// What a segment keeps of a checked metadata header.
struct DenseHnswHeader {
  std::uint64_t point_count = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t dimension = 0;
  std::uint16_t top_level = 0;
  std::uint16_t m = 0;
  std::uint16_t ef_construction = 0;
  std::uint8_t metric = 0;
  friend bool operator==(const DenseHnswHeader&, const DenseHnswHeader&) = default;
};

// The check made when a segment opens (empty payloads: the file is absent). None when both files are
// absent; CorruptRecord with the first failing rule otherwise (texts in the .cpp). Point entries and the
// graph's contents are not examined here: the search checks every value it reads.
Result<std::optional<DenseHnswHeader>> check_dense_hnsw_meta(PayloadBytes meta, std::uint64_t graph_length,
                                                             std::uint64_t dense_vector_count,
                                                             const std::optional<DenseVectorConfigFields>& config);
// The header fields of a metadata payload the open check accepted (bounds-checked reads all the same).
Result<DenseHnswHeader> read_dense_hnsw_header(PayloadBytes meta);

// The flush hook: builds the graph of the flush's points (their blob offsets follow from their order, which
// is the blob's) and returns it as the writer of the two files.
Result<std::unique_ptr<DenseHnswGraphPayload>> flush_dense_hnsw_graph(std::span<const DensePoint> points,
                                                                      const DenseVectorConfigFields& config);
// Wraps a built graph as the writer of the two files.
std::unique_ptr<DenseHnswGraphPayload> dense_hnsw_graph_payload(BuiltHnswGraph built);

}  // namespace velvaroot
