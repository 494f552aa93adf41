// The values behind the results of the graph algorithms: ShortestPath, AdjacencyExport with its
// ExportEdges, PprResult with its PprApproxMeta, and VectorHit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velvaroot::py {

struct ShortestPathValue {
  // Node ids of the path in order, then the edge ids between them.
  std::vector<std::uint64_t> nodes;
  std::vector<std::uint64_t> edges;
  double total_cost = 0.0;
};

struct ExportEdgeValue {
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
  // Position in the export's edge_labels.
  std::uint32_t edge_label_index = 0;
  // None when the export was made without weights.
  std::optional<double> weight;
};

struct AdjacencyExportValue {
  std::vector<std::uint64_t> node_ids;
  std::vector<std::string> node_labels;
  // Parallel to node_ids: positions in node_labels.
  std::vector<std::vector<std::uint32_t>> node_label_indexes;
  std::vector<std::string> edge_labels;
  std::vector<ExportEdgeValue> edges;
};

struct PprApproxMetaValue {
  double residual_tolerance = 0.0;
  std::uint64_t pushes = 0;
  double max_remaining_residual = 0.0;
};

// The engine's ranked (node id, score) pairs split into two parallel lists of equal length.
struct PprResultValue {
  std::vector<std::uint64_t> node_ids;
  std::vector<double> scores;
  std::uint32_t iterations = 0;
  bool converged = false;
  // "exact" or "approx".
  std::string algorithm;
  // Present for the approximate algorithm only.
  std::optional<PprApproxMetaValue> approx;
};

struct VectorHitValue {
  std::uint64_t node_id = 0;
  double score = 0.0;
};

}  // namespace velvaroot::py
