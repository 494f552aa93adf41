// Dense scoring primitives and the search of one segment's HNSW graph.
//
// Scores are "higher is better" for every metric: cosine similarity, the negated squared Euclidean
// distance, the dot product. The graph itself orders by distance (dense_hnsw.hpp), smaller being closer.
//
// A segment's graph is read in place from its mapped files; every value read is bounds-checked. The first
// damage a search meets clears the segment's graph-usable flag and records both HNSW components corrupt, so
// later searches skip the graph (and the caller scans the segment exactly).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "memtable/memtable_export.hpp"
#include "segment/payload_reader.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

class SegmentReader;

// Score of a stored vector against a query (common prefix; n = 0 gives +0 for cosine and dot product and
// -0 for Euclidean). `query_norm` is read for cosine only.
float dense_score(std::uint8_t metric, std::span<const float> query, float query_norm,
                  std::span<const float> stored) noexcept;

// `count` f32 values at byte `offset` of a dense blob, read in place. CorruptRecord: "dense HNSW vector byte
// count overflow", "dense HNSW dense vector range overflow", "dense vector range [{}, {}) exceeds dense blob
// length {}", "dense vector offset {} is not aligned for f32".
Result<std::span<const float>> dense_vector_from_blob(PayloadBytes blob, std::uint64_t offset, std::uint64_t count);

// A neighbour list inside the graph payload: the position of its first id and its count.
struct HnswNeighborList {
  std::uint64_t start = 0;
  std::uint32_t count = 0;
};
// The list of a point (graph_offset, level) at `layer`; empty above the point's level.
Result<HnswNeighborList> read_dense_hnsw_neighbors(PayloadBytes graph, std::uint64_t graph_offset,
                                                   std::uint16_t level, std::uint32_t layer);

// The parsed point entries of a segment, built on first use and shared by all later searches; a failure to
// parse them is kept as its text. Marks the graph unusable (and returns CorruptRecord) on a stored failure.
Result<std::shared_ptr<const std::vector<HnswPointEntry>>> dense_hnsw_point_cache(const SegmentReader& segment);

// Up to min(k, n) (node id, score) pairs, best first (score descending, then node id), from the segment's
// graph; empty when the graph is not usable. `scope` null: unscoped; else only nodes in it. When
// max(ef_search, min(k, n)) reaches the point count every (in-scope) point is scored instead of walking.
// The query length and ef_search are the caller's to check.
Result<std::vector<VectorHit>> dense_hnsw_search_segment(const SegmentReader& segment, std::span<const float> query,
                                                         std::uint64_t k, std::uint64_t ef_search);
Result<std::vector<VectorHit>> dense_hnsw_search_segment_scoped(const SegmentReader& segment,
                                                                std::span<const float> query, std::uint64_t k,
                                                                std::uint64_t ef_search, const IdSet& scope);

}  // namespace velvaroot
