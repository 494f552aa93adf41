/*
 * Answers the batch and top-k neighbour requests inside an admitted read, and ranks scored
 * candidates for the latter. neighbors_batch resolves the label filter, fetches every requested
 * node's hits in one graph_neighbors_batch call and names their labels. top_k_neighbors fetches
 * its one node's hits the same way and scores each by weight, start of validity or decayed weight.
 * It then keeps the k best through select_top_k and names only those.
 */
#include "graph/neighbor_selection.hpp"

#include <algorithm>
#include <cmath>
#include <queue>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "graph/neighbors_batch.hpp"

namespace velvaroot {

namespace {

// Turns a millisecond age into hours for the decay.
constexpr double kMillisPerHour = 3600000.0;

// NaN ranks below every number, in the heap and in the final order alike, so the two agree.
bool score_less(double a, double b) noexcept {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

// The heap's top is the weakest kept entry: the lowest score, and among equal scores the earliest.
struct WeakerFirst {
  bool operator()(const ScoredCandidate& a, const ScoredCandidate& b) const noexcept {
    if (score_less(a.score, b.score)) return false;
    if (score_less(b.score, a.score)) return true;
    return a.position > b.position;
  }
};

}  // namespace

// Example: scores 2, 5, 5, 1 with k 2. Positions 0 and 1 fill the heap, position 2 evicts the 2,
// and position 3 loses to the top (the 5 at position 1). The answer is position 1 then 2.
std::vector<ScoredCandidate> select_top_k(const std::vector<double>& scores, std::uint64_t k) {
  std::priority_queue<ScoredCandidate, std::vector<ScoredCandidate>, WeakerFirst> heap;
  if (k == 0) return {};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const ScoredCandidate c{scores[i], i};
    if (heap.size() < k) {
      heap.push(c);
    } else if (score_less(heap.top().score, c.score)) {
      heap.pop();
      heap.push(c);
    }
  }
  std::vector<ScoredCandidate> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  // Popped weakest first; best first, equal scores by arrival.
  std::reverse(kept.begin(), kept.end());
  std::stable_sort(kept.begin(), kept.end(), [](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (score_less(b.score, a.score)) return true;
    if (score_less(a.score, b.score)) return false;
    return a.position < b.position;
  });
  return kept;
}

Result<std::unordered_map<NodeId, std::vector<NeighborEntry>>> neighbors_batch(Database& db,
                                                                               const NeighborsBatchRequest& request) {
  using Out = std::unordered_map<NodeId, std::vector<NeighborEntry>>;
  return with_admitted_read(db, [&](const ReadView& view, SeqNo seq) -> Result<Out> {
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
    if (!resolved) return fail(std::move(resolved.error()));
    // No node is read when the filter names no known label.
    if (resolved->filter.is_no_known_label()) return Out{};
    const NeighborBatchQuery query{request.direction, resolved->filter.token_list(), request.decay_lambda,
                                   request.at_epoch};
    auto batch = graph_neighbors_batch(view, seq, request.node_ids, query);
    if (!batch) return fail(std::move(batch.error()));
    Out out;
    for (auto& [node, hits] : *batch) {
      // A hit with no label name fails the whole batch, not just its node.
      auto entries = attach_neighbor_label_names(hits, view.labels->edge_labels);
      if (!entries) return fail(std::move(entries.error()));
      out.emplace(node, std::move(*entries));
    }
    return out;
  });
}

Result<std::vector<NeighborEntry>> top_k_neighbors(Database& db, const TopKNeighborsRequest& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo seq) -> Result<std::vector<NeighborEntry>> {
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
    if (!resolved) return fail(std::move(resolved.error()));
    if (resolved->filter.is_no_known_label() || request.k == 0) return std::vector<NeighborEntry>{};
    // One evaluation time for validity and decay alike.
    const std::int64_t at = graph_query_time(request.at_epoch);
    const NodeId nodes[] = {request.node_id};
    // Decay is left unset here, so the hits keep their stored weights and the scoring below
    // applies decay itself.
    const NeighborBatchQuery query{request.direction, resolved->filter.token_list(), std::nullopt, at};
    auto batch = graph_neighbors_batch(view, seq, nodes, query);
    if (!batch) return fail(std::move(batch.error()));
    const auto found = batch->find(request.node_id);
    // A node with no entry in the batch answers empty.
    if (found == batch->end()) return std::vector<NeighborEntry>{};
    std::vector<NeighborHit>& hits = found->second;
    std::vector<double> scores;
    scores.reserve(hits.size());
    const double lambda = static_cast<double>(request.decay_lambda);
    for (NeighborHit& hit : hits) {
      switch (request.scoring) {
        case NeighborScoring::Weight:
          scores.push_back(static_cast<double>(hit.weight));
          break;
        case NeighborScoring::Recency:
          // Later starts of validity score higher.
          scores.push_back(static_cast<double>(hit.valid_from));
          break;
        case NeighborScoring::Decay: {
          const double age_ms = static_cast<double>(at) - static_cast<double>(hit.valid_from);
          // Age runs from valid_from to the query time, clamped at zero so a later start keeps the
          // full weight. Example: weight 2, lambda 0.1 and 10 hours score 2 × e^−1 ≈ 0.74.
          const double hours = std::max(0.0, age_ms / kMillisPerHour);
          const double score = static_cast<double>(hit.weight) * std::exp(-lambda * hours);
          scores.push_back(score);
          // The returned entry shows the decayed weight, not the stored one.
          hit.weight = static_cast<float>(score);
          break;
        }
      }
    }
    std::vector<NeighborHit> kept;
    // Hits are copied in ranked order, best first, and keep that order through the naming.
    for (const ScoredCandidate& c : select_top_k(scores, request.k)) kept.push_back(hits[c.position]);
    return attach_neighbor_label_names(kept, view.labels->edge_labels);
  });
}

}  // namespace velvaroot
