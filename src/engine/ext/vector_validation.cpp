/*
 * Validates node vectors before they are stored. A dense vector is checked against the configured
 * dimension and for non-finite elements. A sparse list is checked, sorted by dimension, merged and
 * pruned of zero weights. validate_node_vectors combines both: it runs the dense check first and
 * moves the normalised sparse list into its result. Every failure is an invalid-operation error,
 * and not_finite supplies the shared NaN/infinity wording.
 */
#include "engine/ext/vector_validation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/core.h>

namespace velvaroot {

namespace {

EngineError not_finite(const char* what) {
  return EngineError::invalid_operation(fmt::format("{} contains NaN or infinite value", what));
}

}  // namespace

Status DenseVectorConfig::validate() const {
  if (dimension == 0) return fail(EngineError::invalid_operation("dense vector dimension must be > 0"));
  if (hnsw.m == 0) return fail(EngineError::invalid_operation("dense HNSW m must be > 0"));
  if (hnsw.ef_construction == 0) {
    return fail(EngineError::invalid_operation("dense HNSW ef_construction must be > 0"));
  }
  // For example, m 16 with ef_construction 8 fails here, and both numbers appear in the message.
  if (hnsw.ef_construction < hnsw.m) {
    return fail(EngineError::invalid_operation(
        fmt::format("dense HNSW ef_construction ({}) must be >= m ({})", hnsw.ef_construction, hnsw.m)));
  }
  return {};
}

Status validate_dense_vector_length(std::span<const float> vector, const DenseVectorConfig& config) {
  // The configuration is validated on every call, so a bad configuration fails before the vector's
  // length is looked at.
  if (auto ok = config.validate(); !ok) return ok;
  if (vector.size() != config.dimension) {
    return fail(EngineError::invalid_operation(
        fmt::format("dense vector length {} does not match configured dimension {}", vector.size(), config.dimension)));
  }
  for (const float value : vector) {
    if (!std::isfinite(value)) return fail(not_finite("dense vector"));
  }
  return {};
}

Result<std::optional<std::vector<SparseEntry>>> normalize_sparse_vector(std::vector<SparseEntry>&& entries) {
  std::vector<SparseEntry> list = std::move(entries);
  for (const SparseEntry& entry : list) {
    if (!std::isfinite(entry.value)) return fail(not_finite("sparse vector"));
    if (entry.value < 0.0f) return fail(EngineError::invalid_operation("sparse vector weights must be non-negative"));
  }
  // Stable: the float sum of a repeated dimension then always adds its weights in input order, so the
  // same input stores the same bits.
  std::stable_sort(list.begin(), list.end(), [](const SparseEntry& a, const SparseEntry& b) { return a.dim < b.dim; });
  // `out` is the write position of an in-place compaction. Each run of equal dimensions from i to
  // j collapses to at most one entry at list[out], so out never passes i. Example: dims 3,3,5 with
  // weights 1,2,0 become {3:3}, and dim 5 is dropped.
  std::size_t out = 0;
  for (std::size_t i = 0; i < list.size();) {
    SparseEntry merged = list[i];
    std::size_t j = i + 1;
    for (; j < list.size() && list[j].dim == merged.dim; ++j) merged.value += list[j].value;
    // -0.0 compares equal to 0 and is dropped with it.
    if (merged.value != 0.0f) list[out++] = merged;
    i = j;
  }
  list.resize(out);
  // An empty input, or one whose weights all merged to zero, gives an empty optional rather than
  // an empty vector.
  if (list.empty()) return std::optional<std::vector<SparseEntry>>{};
  // Finite inputs can still sum to infinity, for example two weights near the float maximum on one
  // dimension, so the merged sums are checked again.
  for (const SparseEntry& entry : list) {
    if (!std::isfinite(entry.value)) return fail(not_finite("sparse vector"));
  }
  return std::optional<std::vector<SparseEntry>>(std::move(list));
}

Result<CheckedNodeVectors> validate_node_vectors(const std::optional<DenseVectorConfig>& config,
                                                 std::optional<std::vector<float>>&& dense,
                                                 std::optional<std::vector<SparseEntry>>&& sparse) {
  CheckedNodeVectors checked;
  if (dense) {
    if (!config) {
      return fail(EngineError::invalid_operation(
          "dense vector writes are not configured; open the database with a dense vector dimension before writing "
          "dense vectors"));
    }
    if (auto ok = validate_dense_vector_length(*dense, *config); !ok) return fail(std::move(ok.error()));
    checked.dense = std::move(dense);
  }
  if (sparse) {
    auto normalized = normalize_sparse_vector(std::move(*sparse));
    if (!normalized) return fail(std::move(normalized.error()));
    // A sparse list that normalises to nothing leaves checked.sparse empty, the same as when no
    // sparse vector was given.
    checked.sparse = std::move(*normalized);
  }
  return checked;
}

}  // namespace velvaroot
