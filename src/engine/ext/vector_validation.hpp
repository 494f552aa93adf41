// The dense vector configuration of a database and the checks every node vector passes before it is
// stored: the dense length and finiteness check, and the normalisation of sparse vectors.
//
// All failures are InvalidOperation. The checks are pure functions; they run on the coordinator thread
// for writes and on the opening thread during log replay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

// The tag is the number stored wherever the metric is written as a number.
enum class DenseMetric : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

// Build parameters of the per-segment HNSW graphs.
struct HnswConfig {
  std::uint16_t m = 16;
  std::uint16_t ef_construction = 200;
  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

// The one dimension every dense vector of the database has, its metric and the HNSW parameters. "Not
// configured" is std::nullopt wherever a configuration is held, never a dimension of 0.
struct DenseVectorConfig {
  std::uint32_t dimension = 0;
  DenseMetric metric = DenseMetric::Cosine;
  HnswConfig hnsw;

  // "dense vector dimension must be > 0", "dense HNSW m must be > 0", "dense HNSW ef_construction must be
  // > 0", "dense HNSW ef_construction ({}) must be >= m ({})", checked in that order.
  Status validate() const;
  friend bool operator==(const DenseVectorConfig&, const DenseVectorConfig&) = default;
};

// Checks the configuration, then the length ("dense vector length {} does not match configured dimension
// {}"), then every element ("dense vector contains NaN or infinite value"). The vector is not changed.
Status validate_dense_vector_length(std::span<const float> vector, const DenseVectorConfig& config);

// Refuses a NaN or infinite weight ("sparse vector contains NaN or infinite value") and a negative one
// ("sparse vector weights must be non-negative"), the first offending entry deciding; then sorts by
// dimension (stable, so equal dimensions are summed in input order), merges equal dimensions by 32-bit
// float addition, drops zero weights and checks the sums for overflow. Nothing left gives std::nullopt.
// Consumes the list in every outcome; the result reuses its storage.
Result<std::optional<std::vector<SparseEntry>>> normalize_sparse_vector(std::vector<SparseEntry>&& entries);

// The vectors of a node as they are stored.
struct CheckedNodeVectors {
  std::optional<std::vector<float>> dense;
  std::optional<std::vector<SparseEntry>> sparse;
};

// The check of a node being written: a dense vector needs a configuration ("dense vector writes are not
// configured; open the database with a dense vector dimension before writing dense vectors") and then
// passes validate_dense_vector_length; a sparse vector is normalised. The dense check runs first. Both
// vectors are consumed; on success they come back, the dense one unchanged.
Result<CheckedNodeVectors> validate_node_vectors(const std::optional<DenseVectorConfig>& config,
                                                 std::optional<std::vector<float>>&& dense,
                                                 std::optional<std::vector<SparseEntry>>&& sparse);

}  // namespace velvaroot
