/*
 * Finds the candidate edges around a frontier of nodes without passing the max_frontier cap, then
 * checks candidate ids against one read view. Collection sorts and deduplicates the nodes and then
 * the merged output, and it checks the cap three times: on the node count, on the read's count and
 * on the merged count. Each of these counts raises frontier_peak. Verification works on one chunk
 * at a time. It reads metadata, drops edges by label and instant, and then by endpoint visibility
 * through a cache kept for the whole call. It then decides the filter on metadata and loads
 * projected records only for the edges that filter leaves undecided.
 */
#include "rows/exec/edge_fetch.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/read/edge_endpoints.hpp"
#include "engine/read/source_list.hpp"
#include "query/record_filters.hpp"

namespace velvaroot {

namespace {

void raise_peak(std::uint64_t& peak, std::uint64_t count) noexcept { peak = std::max(peak, count); }

// Sorts ascending, then erases adjacent repeats, so {5, 2, 5} becomes {2, 5}.
void sort_unique(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// An absent list admits every label, while a present but empty one admits none; binary_search
// needs the list sorted ascending.
bool label_admitted(const std::optional<std::vector<LabelId>>& labels, LabelId label) {
  return !labels || std::binary_search(labels->begin(), labels->end(), label);
}

}  // namespace

EngineError graph_row_frontier_cap_error(std::uint64_t max_frontier, const GraphPieceCapContext* piece) {
  std::string message = "graph row max_frontier exceeded configured cap " + std::to_string(max_frontier);
  // The path and piece index are appended only for a variable-length piece; a plain expansion gets
  // the bare cap text.
  if (piece != nullptr) {
    message += "; path=";
    message += piece->path;
    message += "; piece_index=" + std::to_string(piece->piece_index);
  }
  return EngineError::invalid_operation(std::move(message));
}

Status collect_adjacent_edge_ids_for_direction(const SourceList& sources, std::vector<EdgeId>& out,
                                               Direction direction, std::vector<NodeId>& nodes,
                                               const std::optional<std::vector<LabelId>>& labels,
                                               std::uint64_t max_frontier, std::uint64_t& frontier_peak,
                                               const GraphPieceCapContext* piece) {
  // An empty frontier returns before any read and leaves `out` and the peak as they were, not even
  // re-sorted.
  if (nodes.empty()) return {};
  // Deduplicating first makes the cap count distinct nodes, so a node bound in many rows counts
  // once.
  sort_unique(nodes);
  raise_peak(frontier_peak, nodes.size());
  if (nodes.size() > max_frontier) return fail(graph_row_frontier_cap_error(max_frontier, piece));
  // The read is asked for one more than the cap so it can show an overflow without listing the
  // whole neighbourhood: a cap of 100 asks for 101. UINT64_MAX is kept as it is, because adding 1
  // would wrap to 0.
  const std::uint64_t ask = max_frontier == UINT64_MAX ? UINT64_MAX : max_frontier + 1;
  auto read = sources.incident_edges_of_nodes(nodes, direction, labels, ask);
  if (!read) return fail(std::move(read.error()));
  raise_peak(frontier_peak, read->size());
  if (read->size() > max_frontier) return fail(graph_row_frontier_cap_error(max_frontier, piece));
  out.insert(out.end(), read->begin(), read->end());
  // `out` may already hold ids from an earlier direction, so an edge reached both outgoing and
  // through `both` counts once against the cap.
  sort_unique(out);
  raise_peak(frontier_peak, out.size());
  if (out.size() > max_frontier) return fail(graph_row_frontier_cap_error(max_frontier, piece));
  return {};
}

Status graph_row_collect_adjacent_edge_ids(const SourceList& sources, std::vector<EdgeId>& out,
                                           GraphAdjacentFrontier& frontier,
                                           const std::optional<std::vector<LabelId>>& labels,
                                           std::uint64_t max_frontier, std::uint64_t& frontier_peak,
                                           const GraphPieceCapContext* piece) {
  // `out` and `frontier_peak` are shared by the three calls, so the last check in each call judges
  // the union of all directions collected so far.
  const std::pair<Direction, std::vector<NodeId>*> lists[] = {{Direction::Outgoing, &frontier.outgoing},
                                                              {Direction::Incoming, &frontier.incoming},
                                                              {Direction::Both, &frontier.both}};
  for (const auto& [direction, nodes] : lists) {
    if (Status ok = collect_adjacent_edge_ids_for_direction(sources, out, direction, *nodes, labels, max_frontier,
                                                            frontier_peak, piece);
        !ok) {
      return ok;
    }
  }
  return {};
}

Result<std::vector<EdgeMetadata>> graph_row_expand_edges_over_sources(const SourceList& sources,
                                                                      std::span<const CompiledPrunePolicy> policies,
                                                                      std::span<const EdgeId> candidates,
                                                                      const GraphEdgeFetchTest& test) {
  // Built once for the whole call, since the filter and so the properties it reads are the same in
  // every chunk.
  const EdgeRecordProjection projection = edge_filter_projection(test.filter);
  // Lives across chunks, so an endpoint shared by edges in different chunks is looked up only
  // once.
  EndpointVisibilityCache endpoints;
  std::vector<EdgeMetadata> out;
  std::vector<Tristate> decided;
  std::vector<EdgeId> pending;
  for (std::size_t at = 0; at < candidates.size(); at += kGraphEdgeFetchChunk) {
    // The last chunk is the remainder: 600 candidates are verified as 256, 256 and 88.
    const std::size_t n = std::min(kGraphEdgeFetchChunk, candidates.size() - at);
    auto meta = sources.edge_metadata_by_ids(candidates.subspan(at, n));
    if (!meta) return fail(std::move(meta.error()));
    // Label and instant first: endpoints are read only for the edges still in the running.
    for (std::optional<EdgeMetadata>& slot : *meta) {
      if (!slot) continue;
      // The interval is half-open: an edge valid from 10 to 20 is seen at epoch 10 but not at
      // epoch 20.
      const bool valid_now = slot->valid_from <= test.at_epoch && test.at_epoch < slot->valid_to;
      if (!label_admitted(test.labels, slot->label_id) || !valid_now) slot.reset();
    }
    if (test.endpoints_may_hide) {
      if (Status seen = check_edge_endpoints_visible(endpoints, sources, *meta, policies); !seen) {
        return fail(std::move(seen.error()));
      }
    }
    // Every slot starts rejected, so the metadata that was missing or dropped above never reaches
    // `out`.
    decided.assign(meta->size(), Tristate::False);
    pending.clear();
    for (std::size_t i = 0; i < meta->size(); ++i) {
      const std::optional<EdgeMetadata>& slot = (*meta)[i];
      if (!slot || (test.endpoints_may_hide && !edge_endpoints_visible(endpoints, *slot))) continue;
      decided[i] = edge_filter_check_metadata(test.filter, *slot);
      // Undecided ids are queued in metadata order, which is the order their records come back in
      // `loaded`.
      if (decided[i] == Tristate::Unknown) pending.push_back(slot->id);
    }
    std::vector<std::optional<ProjectedEdge>> loaded;
    if (!pending.empty()) {
      auto records = sources.project_edges_by_ids(pending, projection);
      if (!records) return fail(std::move(records.error()));
      loaded = std::move(*records);
    }
    std::size_t next_loaded = 0;
    for (std::size_t i = 0; i < meta->size(); ++i) {
      bool accept = decided[i] == Tristate::True;
      if (decided[i] == Tristate::Unknown) {
        // Only Unknown slots take a record, in the same order `pending` was filled. A record the
        // sources no longer return rejects the edge.
        const std::optional<ProjectedEdge>& record = loaded[next_loaded++];
        accept = record && edge_filter_matches_record(test.filter, *record);
      }
      // A slot is True or Unknown only if it survived the checks above, so the optional is engaged
      // here.
      if (accept) out.push_back(*(*meta)[i]);
    }
  }
  return out;
}

}  // namespace velvaroot
