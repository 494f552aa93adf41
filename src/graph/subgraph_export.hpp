// The neighbourhood of one start node (subgraph extraction) and the visible graph as compact adjacency
// lists (adjacency export), with the steps that turn their records into named values.
//
// Both read one view from start to end, so the result describes one consistent state. Threads: the
// caller's thread; memtables under their own locks, one node's adjacency at a time. Nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class Database;

// The records converted in order, label ids replaced by names. The first label id the catalogue cannot
// name fails the whole list (InvalidOperation "node record {} references missing node label_id {}" or
// "edge record {} references missing edge-label label_id {}"); no partial list.
Result<std::vector<NamedNodeRecord>> materialize_subgraph_nodes(std::vector<NodeRecord>&& records,
                                                                const LabelCatalog& catalog);
Result<std::vector<NamedEdgeRecord>> materialize_subgraph_edges(std::vector<EdgeRecord>&& records,
                                                                const LabelCatalog& catalog);

// Each label set's labels, in the set's ascending order, mapped to their positions. Every label must be in
// `positions` (the caller builds it over all labels of the exported nodes).
std::vector<std::vector<std::uint32_t>> export_node_label_indexes(std::span<const NodeLabelSet> label_sets,
                                                                  const std::map<LabelId, std::uint32_t>& positions);

struct SubgraphRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  std::optional<NodeLabelFilter> node_label_filter;
  // Absent: now.
  std::optional<std::int64_t> at_epoch;
};

struct NamedSubgraph {
  // The start node first, then each level's new nodes.
  std::vector<NamedNodeRecord> nodes;
  // Each walked edge once: per level, edges to already visited nodes first, then edges to new ones, each
  // group in discovery order.
  std::vector<NamedEdgeRecord> edges;
};

// Breadth-first expansion of at most `max_depth` levels. Empty when the start node is absent, deleted,
// hidden now by a prune policy or outside the node label filter; the start node alone when the edge label
// filter names no known label. A neighbour the node label filter turned away is never reconsidered.
Result<NamedSubgraph> graph_extract_subgraph(const ReadView& view, SeqNo read_seq, NodeId start,
                                             std::uint32_t max_depth, const SubgraphRequest& request);

struct AdjacencyExportRequest {
  std::optional<NodeLabelFilter> node_label_filter;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  bool include_weights = true;
};

struct ExportedEdge {
  NodeId from = 0;
  NodeId to = 0;
  // Position in edge_labels.
  std::uint32_t edge_label_index = 0;
  // None without weights.
  std::optional<float> weight;
  friend bool operator==(const ExportedEdge&, const ExportedEdge&) = default;
};

struct AdjacencyExport {
  // Ascending.
  std::vector<NodeId> node_ids;
  // The names of every label the exported nodes carry, by ascending label id.
  std::vector<std::string> node_labels;
  // Parallel to node_ids: positions in node_labels.
  std::vector<std::vector<std::uint32_t>> node_label_indexes;
  // Edge label names in order of first use.
  std::vector<std::string> edge_labels;
  // Every edge valid now between two exported nodes, once, from its source: node ids ascending, then
  // neighbour order.
  std::vector<ExportedEdge> edges;
};

Result<AdjacencyExport> graph_export_adjacency(const ReadView& view, SeqNo read_seq,
                                               const AdjacencyExportRequest& request);

// The two operations under one admitted read of `db`.
Result<NamedSubgraph> extract_subgraph(Database& db, NodeId start, std::uint32_t max_depth,
                                       const SubgraphRequest& request);
Result<AdjacencyExport> export_adjacency(Database& db, const AdjacencyExportRequest& request);

}  // namespace velvaroot
