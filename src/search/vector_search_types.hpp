// The values every vector search mode shares: the mode and fusion words, the traversal scope, the top-k
// collector that keeps the best hits, and the two fusions that merge a dense and a sparse hit list.
//
// Every list of hits is in the hit order of vector_hit.hpp (score descending under the IEEE 754 total
// order, equal scores by node id ascending).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/direction.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

enum class VectorSearchMode : std::uint8_t { Dense, Sparse, Hybrid };
enum class VectorFusionMode : std::uint8_t { WeightedRank, ReciprocalRank, WeightedScore };

// "dense", "sparse", "hybrid" exactly (case-sensitive); none for any other text.
std::optional<VectorSearchMode> vector_search_mode_from_text(std::string_view text) noexcept;
// "weighted_rank", "reciprocal_rank", "weighted_score" exactly; none for any other text.
std::optional<VectorFusionMode> vector_fusion_mode_from_text(std::string_view text) noexcept;

// A search restricted to the nodes a traversal reaches from `start_node_id` within `max_depth` hops.
struct VectorSearchScope {
  std::uint64_t start_node_id = 0;
  std::uint32_t max_depth = 0;
  Direction direction = Direction::Outgoing;
  // Edge label names to follow; none: every label.
  std::optional<std::vector<std::string>> edge_label_filter;
  // The instant edge validity is judged at; none: now.
  std::optional<std::int64_t> at_epoch;
};

// Keeps the best k hits offered to it. Its worst kept hit sits at the root of a heap, so an offer costs
// O(log k). Room grows with the hits kept, never up front from k (which may be 2^64 - 1).
class TopKHits {
 public:
  explicit TopKHits(std::uint64_t k) noexcept : k_(k) {}
  void offer(std::uint64_t node_id, float score);
  std::uint64_t size() const noexcept { return heap_.size(); }
  // True when an offer of `hit` would change nothing: k hits are kept and none comes after it.
  bool rejects(const VectorHit& hit) const noexcept {
    return heap_.size() >= k_ && (k_ == 0 || !vector_hit_before(hit, heap_.front()));
  }
  // The kept hits in the hit order; the collector is left empty.
  std::vector<VectorHit> into_sorted() &&;

 private:
  std::uint64_t k_;
  std::vector<VectorHit> heap_;
};

// Each list's scores rescaled to [0, 1] by (score - min) / (max - min); every score 1.0 when max == min.
// NaN scores move neither bound.
std::vector<float> min_max_prepare_scores(const std::vector<VectorHit>& hits);

// Rank fusion: the hit at 1-based rank n of a list adds weight / (n + 60) (32-bit float arithmetic) to its
// node's fused score. The first min(k, nodes) fused hits in the hit order.
std::vector<VectorHit> fuse_rank_scores(const std::vector<VectorHit>& dense, const std::vector<VectorHit>& sparse,
                                        std::uint64_t k, float dense_weight, float sparse_weight);
// Score fusion: each hit adds weight * its list's min-max rescaled score.
std::vector<VectorHit> fuse_weighted_scores(const std::vector<VectorHit>& dense,
                                            const std::vector<VectorHit>& sparse, std::uint64_t k,
                                            float dense_weight, float sparse_weight);

}  // namespace velvaroot
