/*
 * Builds two exports over one admitted read: a breadth-first subgraph around a start node, and an
 * adjacency list of all nodes matching a label filter. Both resolve the node and edge label
 * filters first, return an empty result when the node filter admits nothing, and stop at the first
 * read or lookup error. The subgraph collects raw records and names them through the label catalog
 * at the end. The adjacency export maps node and edge labels to positions in name lists. The
 * Database entry points wrap each builder in with_admitted_read, which supplies the view and read
 * sequence.
 */
#include "graph/subgraph_export.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "engine/read/label_scans.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "graph/adjacency_snapshot.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "graph/neighbors_batch.hpp"

namespace velvaroot {

namespace {

// An unfiltered walk passes no token list; any other filter passes its resolved tokens.
std::optional<std::span<const LabelId>> walk_tokens(const ResolvedEdgeLabelFilter& filter) {
  if (filter.is_unfiltered()) return std::nullopt;
  return filter.tokens();
}

}  // namespace

Result<std::vector<NamedNodeRecord>> materialize_subgraph_nodes(std::vector<NodeRecord>&& records,
                                                                const LabelCatalog& catalog) {
  // Moving into a local leaves the caller's vector empty, even when a record fails partway.
  std::vector<NodeRecord> owned = std::move(records);
  std::vector<NamedNodeRecord> out;
  out.reserve(owned.size());
  // Stops at the first record that fails to materialize, and the records named before it are
  // discarded.
  for (NodeRecord& record : owned) {
    auto named = node_record_materialize(std::move(record), catalog);
    if (!named) return fail(std::move(named.error()));
    out.push_back(std::move(*named));
  }
  return out;
}

Result<std::vector<NamedEdgeRecord>> materialize_subgraph_edges(std::vector<EdgeRecord>&& records,
                                                                const LabelCatalog& catalog) {
  std::vector<EdgeRecord> owned = std::move(records);
  std::vector<NamedEdgeRecord> out;
  out.reserve(owned.size());
  for (EdgeRecord& record : owned) {
    auto named = edge_record_materialize(std::move(record), catalog);
    if (!named) return fail(std::move(named.error()));
    out.push_back(std::move(*named));
  }
  return out;
}

// Turns each node's labels into indexes into the exported name list. positions.at throws for an
// unregistered label, so the map must cover every label in label_sets.
std::vector<std::vector<std::uint32_t>> export_node_label_indexes(std::span<const NodeLabelSet> label_sets,
                                                                  const std::map<LabelId, std::uint32_t>& positions) {
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(label_sets.size());
  for (const NodeLabelSet& labels : label_sets) {
    std::vector<std::uint32_t> indexes;
    indexes.reserve(labels.ids().size());
    for (const LabelId label : labels) indexes.push_back(positions.at(label));
    out.push_back(std::move(indexes));
  }
  return out;
}

Result<NamedSubgraph> graph_extract_subgraph(const ReadView& view, SeqNo read_seq, NodeId start,
                                             std::uint32_t max_depth, const SubgraphRequest& request) {
  auto edges_filter = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
  if (!edges_filter) return fail(std::move(edges_filter.error()));
  auto nodes_filter = resolve_node_label_filter(*view.labels, request.node_label_filter);
  if (!nodes_filter) return fail(std::move(nodes_filter.error()));
  const ResolvedNodeLabelFilter& node_filter = nodes_filter->filter;
  // A NoNodes filter excludes even the start node.
  if (node_filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return NamedSubgraph{};
  const bool label_filtered = node_filter.kind == ResolvedNodeLabelFilter::Kind::Labels;

  const SourceList sources = SourceList::of_view(view, read_seq);
  auto start_record = sources.node_by_id(start);
  if (!start_record) return fail(std::move(start_record.error()));
  // A missing, prune-hidden or filter-rejected start gives an empty subgraph, not an error.
  if (!*start_record || node_hidden_by_prune_policy(view, **start_record) ||
      !node_label_filter_matches(node_filter, (*start_record)->labels)) {
    return NamedSubgraph{};
  }
  std::vector<NodeRecord> node_records;
  node_records.push_back(std::move(**start_record));
  std::vector<EdgeRecord> edge_records;

  // An edge filter that names no known label admits no edge, so the walk is skipped and only the
  // start node is returned.
  if (!edges_filter->filter.is_no_known_label()) {
    NeighborBatchQuery query;
    query.direction = request.direction;
    query.label_tokens = walk_tokens(edges_filter->filter);
    query.at_epoch = request.at_epoch;
    // visited holds accepted nodes, rejected holds nodes that failed the label filter (skipped in
    // later levels), and seen_edges ensures each edge is exported once across levels.
    IdSet visited{start};
    IdSet rejected;
    IdSet seen_edges;
    std::vector<NodeId> frontier{start};
    std::vector<NodeId> candidates;
    IdSet candidate_set;
    std::vector<std::pair<EdgeId, NodeId>> pending;
    std::vector<EdgeId> edge_ids;
    std::vector<NodeId> accepted;
    // With max_depth 0 only the start is returned; each level expands the whole frontier in one
    // batch call.
    for (std::uint32_t level = 0; level < max_depth && !frontier.empty(); ++level) {
      auto batch = graph_neighbors_batch(view, read_seq, frontier, query);
      if (!batch) return fail(std::move(batch.error()));
      candidates.clear();
      candidate_set.clear();
      pending.clear();
      edge_ids.clear();
      for (const NodeId node : frontier) {
        const auto it = batch->find(node);
        if (it == batch->end()) continue;
        for (const NeighborHit& hit : it->second) {
          // Edges back to already accepted nodes are kept once each, so links among subgraph
          // nodes, such as a back edge to the start, are exported.
          if (visited.contains(hit.node_id)) {
            if (seen_edges.insert(hit.edge_id).second) edge_ids.push_back(hit.edge_id);
            continue;
          }
          if (rejected.contains(hit.node_id)) continue;
          // An edge to a new node waits here until that node passes the filter.
          pending.emplace_back(hit.edge_id, hit.node_id);
          if (candidate_set.insert(hit.node_id).second) candidates.push_back(hit.node_id);
        }
      }
      if (label_filtered) {
        // Neighbours hidden by prune policies were left out by the expansion already.
        auto kept = filter_visible_node_ids(view, read_seq, candidates, node_filter, nullptr);
        if (!kept) return fail(std::move(kept.error()));
        accepted = std::move(*kept);
      } else {
        accepted = candidates;
      }
      const IdSet accepted_set(accepted.begin(), accepted.end());
      // Pending edges whose target was rejected are dropped.
      for (const auto& [edge, neighbour] : pending) {
        if (accepted_set.contains(neighbour) && seen_edges.insert(edge).second) edge_ids.push_back(edge);
      }
      // Accepted nodes are marked now, so later edges to them are treated as links to existing
      // nodes.
      visited.insert(accepted.begin(), accepted.end());
      if (label_filtered) {
        for (const NodeId candidate : candidates) {
          if (!accepted_set.contains(candidate)) rejected.insert(candidate);
        }
      }
      // Edges the source reports absent come back as nullopt and are skipped.
      auto edges = sources.edges_by_ids(edge_ids);
      if (!edges) return fail(std::move(edges.error()));
      for (std::optional<EdgeRecord>& edge : *edges) {
        if (edge) edge_records.push_back(std::move(*edge));
      }
      // Only nodes returned as visible join the next frontier and the result.
      auto nodes = get_visible_nodes(view, read_seq, accepted);
      if (!nodes) return fail(std::move(nodes.error()));
      frontier.clear();
      for (std::optional<NodeRecord>& node : *nodes) {
        if (!node) continue;
        frontier.push_back(node->id);
        node_records.push_back(std::move(*node));
      }
    }
  }

  NamedSubgraph out;
  auto nodes = materialize_subgraph_nodes(std::move(node_records), *view.labels);
  if (!nodes) return fail(std::move(nodes.error()));
  out.nodes = std::move(*nodes);
  auto edges = materialize_subgraph_edges(std::move(edge_records), *view.labels);
  if (!edges) return fail(std::move(edges.error()));
  out.edges = std::move(*edges);
  return out;
}

Result<AdjacencyExport> graph_export_adjacency(const ReadView& view, SeqNo read_seq,
                                               const AdjacencyExportRequest& request) {
  auto nodes_filter = resolve_node_label_filter(*view.labels, request.node_label_filter);
  if (!nodes_filter) return fail(std::move(nodes_filter.error()));
  auto edges_filter = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
  if (!edges_filter) return fail(std::move(edges_filter.error()));
  AdjacencyExport out;
  if (nodes_filter->filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return out;

  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  // The listing applies both the label filter and the compiled prune policies.
  auto listed = node_ids_by_label_filter(view, read_seq, nodes_filter->filter, policies);
  if (!listed) return fail(std::move(listed.error()));
  out.node_ids = std::move(*listed);
  if (out.node_ids.empty()) return out;

  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(out.node_ids);
  if (!slots) return fail(std::move(slots.error()));
  std::vector<NodeLabelSet> label_sets;
  label_sets.reserve(out.node_ids.size());
  std::map<LabelId, std::uint32_t> node_label_positions;
  for (std::size_t i = 0; i < out.node_ids.size(); ++i) {
    const NodeMetadataSlot& slot = (*slots)[i];
    // Any listed node whose metadata is not Found fails the whole export.
    if (slot.state != NodeMetadataState::Found) {
      return fail(EngineError::invalid_operation(
          fmt::format("export node {} is not live in latest visibility metadata", out.node_ids[i])));
    }
    label_sets.push_back(slot.labels);
    // The std::map collects distinct labels in ascending id order; positions are assigned after
    // every node is seen.
    for (const LabelId label : slot.labels) node_label_positions.emplace(label, 0);
  }
  std::uint32_t next_position = 0;
  // Positions follow ascending label id: labels {9,4} become node_labels [name of 4, name of 9],
  // with 4->0 and 9->1.
  for (auto& [label, position] : node_label_positions) {
    const std::string* name = view.labels->node_labels.name_of(label);
    if (name == nullptr) {
      return fail(EngineError::invalid_operation(
          fmt::format("export node label side table references missing node label_id {}", label)));
    }
    out.node_labels.push_back(*name);
    position = next_position++;
  }
  out.node_label_indexes = export_node_label_indexes(label_sets, node_label_positions);

  // One snapshot of every exported node's outgoing edges valid now. Edges to nodes outside the export
  // (filtered out, deleted or hidden) are dropped here, so both ends of every exported edge are visible.
  AdjacencySnapshotRequest adjacency;
  adjacency.direction = Direction::Outgoing;
  // NoKnownLabel gives an empty token list, which admits no edge.
  adjacency.labels = edges_filter->filter.walk_filter();
  adjacency.at = graph_query_time(std::nullopt);
  adjacency.columns = AdjacencyColumns{.edge_ids = true, .weights = true, .labels = true};
  auto snapshot = build_adjacency_snapshot(view, read_seq, out.node_ids, adjacency);
  if (!snapshot) return fail(std::move(snapshot.error()));
  const DenseNodePositions exported(out.node_ids);
  std::map<LabelId, std::uint32_t> edge_label_positions;
  // Each row's neighbours lie in the range [begin(row), end(row)) of the snapshot's flat columns.
  for (std::size_t row = 0; row < snapshot->row_count(); ++row) {
    const NodeId node = snapshot->rows[row];
    for (std::uint64_t k = snapshot->begin(row); k < snapshot->end(row); ++k) {
      const NeighborHit hit{snapshot->neighbors[k], snapshot->edge_ids[k], 0, 0, snapshot->labels[k],
                            snapshot->weights[k]};
      // Drops edges whose target is not among the exported nodes.
      if (exported.find(hit.node_id) == DenseNodePositions::kAbsent) continue;
      // Edge labels get positions in first-seen order, unlike node labels, which are ordered by
      // id.
      auto [position, inserted] =
          edge_label_positions.emplace(hit.label_id, static_cast<std::uint32_t>(out.edge_labels.size()));
      if (inserted) {
        const std::string* name = view.labels->edge_labels.name_of(hit.label_id);
        if (name == nullptr) {
          return fail(EngineError::invalid_operation(
              fmt::format("export edge {} references missing edge-label label_id {}", hit.edge_id, hit.label_id)));
        }
        out.edge_labels.push_back(*name);
      }
      // The weight is attached only on request, even though the snapshot always fetches it.
      out.edges.push_back(ExportedEdge{node, hit.node_id, position->second,
                                       request.include_weights ? std::optional<float>(hit.weight) : std::nullopt});
    }
  }
  return out;
}

Result<NamedSubgraph> extract_subgraph(Database& db, NodeId start, std::uint32_t max_depth,
                                       const SubgraphRequest& request) {
  // The view and read sequence come from with_admitted_read; start, depth and request are captured
  // by reference.
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) {
    return graph_extract_subgraph(view, read_seq, start, max_depth, request);
  });
}

Result<AdjacencyExport> export_adjacency(Database& db, const AdjacencyExportRequest& request) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_export_adjacency(view, read_seq, request); });
}

}  // namespace velvaroot
