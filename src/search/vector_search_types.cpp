/*
 * Parses the mode and fusion words, keeps the best k hits of a search, and merges a dense and a
 * sparse hit list into one. The collector holds its kept hits as a heap whose root is the worst
 * hit, so a new hit is compared against one element only. Both fusions add each hit's share into a
 * table keyed by node id, so a node found by both searches gets the sum of its two shares. The
 * table is then sorted into the hit order and cut to k.
 */
#include "search/vector_search_types.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace velvaroot {

std::optional<VectorSearchMode> vector_search_mode_from_text(std::string_view text) noexcept {
  if (text == "dense") return VectorSearchMode::Dense;
  if (text == "sparse") return VectorSearchMode::Sparse;
  if (text == "hybrid") return VectorSearchMode::Hybrid;
  return std::nullopt;
}

std::optional<VectorFusionMode> vector_fusion_mode_from_text(std::string_view text) noexcept {
  if (text == "weighted_rank") return VectorFusionMode::WeightedRank;
  if (text == "reciprocal_rank") return VectorFusionMode::ReciprocalRank;
  if (text == "weighted_score") return VectorFusionMode::WeightedScore;
  return std::nullopt;
}

// ---- Collector -----------------------------------------------------------------------------------

namespace {

// Heap order with the worst hit at the root: "a below b" when a comes before b in the hit order, so
// std::push_heap keeps the hit that comes last at the front.
bool heap_less(const VectorHit& a, const VectorHit& b) noexcept { return vector_hit_before(a, b); }

// Growth beyond this is left to the vector's own doubling.
constexpr std::size_t kInitialCollectorRoom = 64;

}  // namespace

void TopKHits::offer(std::uint64_t node_id, float score) {
  // With k 0 nothing is kept, and this also keeps the comparison with heap_.front() below from
  // ever running on an empty heap.
  if (k_ == 0) return;
  const VectorHit hit{node_id, score};
  if (heap_.size() < k_) {
    // Room is reserved once, on the first hit, as min(k, 64): k 10 reserves 10, k 2^64 - 1
    // reserves 64.
    if (heap_.empty()) heap_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k_, kInitialCollectorRoom)));
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
    return;
  }
  // heap_.front() is the worst kept hit; replace it only with a hit that comes before it.
  if (!vector_hit_before(hit, heap_.front())) return;
  // pop_heap moves the worst hit to the back, where the new hit overwrites it, and push_heap
  // restores the heap, so the size stays k.
  std::pop_heap(heap_.begin(), heap_.end(), heap_less);
  heap_.back() = hit;
  std::push_heap(heap_.begin(), heap_.end(), heap_less);
}

std::vector<VectorHit> TopKHits::into_sorted() && {
  std::vector<VectorHit> out = std::move(heap_);
  // clear puts the moved-from vector in a known empty state.
  heap_.clear();
  // The heap order is only partial, so a full sort is needed.
  sort_vector_hits(out);
  return out;
}

// ---- Fusion --------------------------------------------------------------------------------------

namespace {

// Node ids are hashed by their value: they are dense counters, not attacker-chosen keys.
struct NodeIdIdentityHash {
  std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(id); }
};
using FusionTable = std::unordered_map<std::uint64_t, float, NodeIdIdentityHash>;

std::vector<VectorHit> rank_fused_hits(const FusionTable& table, std::uint64_t k) {
  std::vector<VectorHit> hits;
  hits.reserve(table.size());
  for (const auto& [id, score] : table) hits.push_back({id, score});
  // The map's iteration order is unspecified; the sort makes the result depend only on the fused
  // values, with ties broken by node id.
  sort_vector_hits(hits);
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

void add_fused(FusionTable& table, std::uint64_t id, float contribution) {
  // A node seen first starts at 0.0, so its score is exactly the sum of all its shares, from
  // either list or from repeats within one list.
  auto [it, inserted] = table.try_emplace(id, 0.0f);
  it->second += contribution;
}

}  // namespace

std::vector<float> min_max_prepare_scores(const std::vector<VectorHit>& hits) {
  std::vector<float> out;
  if (hits.empty()) return out;
  float lo = 0.0f;
  float hi = 0.0f;
  bool seen = false;
  for (const VectorHit& h : hits) {
    // NaN is skipped when finding the bounds; when every score is NaN, lo and hi stay 0 and the
    // range 0 gives 1.0 to all.
    if (std::isnan(h.score)) continue;
    if (!seen) {
      lo = hi = h.score;
      seen = true;
    } else {
      lo = std::min(lo, h.score);
      hi = std::max(hi, h.score);
    }
  }
  out.reserve(hits.size());
  const float range = hi - lo;
  // The output is index-aligned with `hits`: for scores 0.9, 0.5 and 0.1 the range is 0.8 and the
  // output is 1.0, 0.5 and 0.0.
  for (const VectorHit& h : hits) out.push_back(range == 0.0f ? 1.0f : (h.score - lo) / range);
  return out;
}

std::vector<VectorHit> fuse_rank_scores(const std::vector<VectorHit>& dense, const std::vector<VectorHit>& sparse,
                                        std::uint64_t k, float dense_weight, float sparse_weight) {
  FusionTable table;
  table.reserve(dense.size() + sparse.size());
  for (std::size_t i = 0; i < dense.size(); ++i) {
    // With weight 1, a node at dense rank 1 and sparse rank 3 gets 1/61 + 1/63, about 0.0164 +
    // 0.0159 = 0.0323.
    add_fused(table, dense[i].node_id, dense_weight / (static_cast<float>(i + 1) + 60.0f));
  }
  for (std::size_t i = 0; i < sparse.size(); ++i) {
    add_fused(table, sparse[i].node_id, sparse_weight / (static_cast<float>(i + 1) + 60.0f));
  }
  return rank_fused_hits(table, k);
}

std::vector<VectorHit> fuse_weighted_scores(const std::vector<VectorHit>& dense,
                                            const std::vector<VectorHit>& sparse, std::uint64_t k,
                                            float dense_weight, float sparse_weight) {
  const std::vector<float> dense_prepared = min_max_prepare_scores(dense);
  const std::vector<float> sparse_prepared = min_max_prepare_scores(sparse);
  FusionTable table;
  table.reserve(dense.size() + sparse.size());
  // dense_prepared[i] belongs to dense[i], so the weight scales the hit's place between its list's
  // lowest and highest score.
  for (std::size_t i = 0; i < dense.size(); ++i) add_fused(table, dense[i].node_id, dense_weight * dense_prepared[i]);
  for (std::size_t i = 0; i < sparse.size(); ++i) {
    add_fused(table, sparse[i].node_id, sparse_weight * sparse_prepared[i]);
  }
  return rank_fused_hits(table, k);
}

}  // namespace velvaroot
