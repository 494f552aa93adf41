// The neighbours of many nodes in one call, and the k best-scoring neighbour edges of one node.
//
// Both read one admitted view: the edges valid at the evaluation time, each once in its newest version,
// without deleted edges, deleted neighbours or neighbours the prune policies hide now. Top-k keeps at most k
// candidates while it scores them in one pass; no size a caller passes sizes anything up front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "graph/graph_requests.hpp"

namespace velvaroot {

class Database;

struct NeighborsBatchRequest {
  std::vector<NodeId> node_ids;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;  // empty: every label
  std::optional<std::int64_t> at_epoch;
  std::optional<float> decay_lambda;
};

// Requested id (each once) -> its entries; ids without an entry are left out. Unknown label names only:
// the empty map.
Result<std::unordered_map<NodeId, std::vector<NeighborEntry>>> neighbors_batch(Database& db,
                                                                               const NeighborsBatchRequest& request);

enum class NeighborScoring : std::uint8_t { Weight, Recency, Decay };

struct TopKNeighborsRequest {
  NodeId node_id = 0;
  std::uint64_t k = 0;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;
  NeighborScoring scoring = NeighborScoring::Weight;
  std::optional<std::int64_t> at_epoch;
  float decay_lambda = 0.0f;  // Decay only; checked finite and non-negative by the caller
};

// The k highest-scoring entries, highest first. Among equal scores competing for the last places the
// earlier candidate (collection order) wins. In Decay mode `weight` carries the score.
Result<std::vector<NeighborEntry>> top_k_neighbors(Database& db, const TopKNeighborsRequest& request);

// The selection alone, over candidates in collection order: indexes of the kept ones, best first.
struct ScoredCandidate {
  double score = 0.0;
  std::size_t position = 0;
};
std::vector<ScoredCandidate> select_top_k(const std::vector<double>& scores, std::uint64_t k);

}  // namespace velvaroot
