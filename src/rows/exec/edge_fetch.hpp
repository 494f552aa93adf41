// Edge fetch for graph-row expansion: the ids of the edges adjacent to a frontier of nodes, within the
// max_frontier cap, and the verification of candidate edge ids against one read view, a label filter, the
// query's instant and an edge filter.
//
// Collected ids are only candidates: the expansion binds what the verification returns, the newest visible
// version of each edge with both endpoints visible (the hidden-endpoint rule of the read path). Everything
// runs on the caller's thread over the caller's sources; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/normalized_filter.hpp"
#include "common/records.hpp"
#include "engine/read/projected_lookups.hpp"
#include "engine/read/read_pruning.hpp"

namespace velvaroot {

class SourceList;

// Candidate ids are verified this many at a time.
inline constexpr std::size_t kGraphEdgeFetchChunk = 256;

// The piece a variable-length expansion works for: its cap failures name the path and the piece.
struct GraphPieceCapContext {
  std::string_view path;
  std::uint64_t piece_index = 0;
};

// "graph row max_frontier exceeded configured cap {cap}", with "; path={}; piece_index={}" for a piece.
EngineError graph_row_frontier_cap_error(std::uint64_t max_frontier, const GraphPieceCapContext* piece);

// Appends the ids of the edges incident to `nodes` in `direction` (under `labels` when given) to `out`,
// which is then sorted and without repeats. `nodes` is sorted and deduplicated in place first. Fails with
// the frontier cap error when there are more than `max_frontier` nodes (before any read), when the read
// finds more than `max_frontier` edges (it asks for one more than the cap, never the whole neighbourhood),
// or when `out` ends up longer than the cap; `frontier_peak` is raised to each of those counts as they are
// met. Read errors are returned unchanged. On failure `out` may hold ids appended before it; callers drop it.
Status collect_adjacent_edge_ids_for_direction(const SourceList& sources, std::vector<EdgeId>& out,
                                               Direction direction, std::vector<NodeId>& nodes,
                                               const std::optional<std::vector<LabelId>>& labels,
                                               std::uint64_t max_frontier, std::uint64_t& frontier_peak,
                                               const GraphPieceCapContext* piece);

// The frontier of one expansion, by the direction the edge is walked from each node.
struct GraphAdjacentFrontier {
  std::vector<NodeId> outgoing;
  std::vector<NodeId> incoming;
  std::vector<NodeId> both;
};

// The three directions in the order outgoing, incoming, both; the first failure ends the call.
Status graph_row_collect_adjacent_edge_ids(const SourceList& sources, std::vector<EdgeId>& out,
                                           GraphAdjacentFrontier& frontier,
                                           const std::optional<std::vector<LabelId>>& labels,
                                           std::uint64_t max_frontier, std::uint64_t& frontier_peak,
                                           const GraphPieceCapContext* piece);

// What a verified edge must satisfy: a label filter (absent: every label; present: the sorted labels it
// lists, so an empty list admits none), validity at `at_epoch` (valid_from <= at_epoch < valid_to) and
// `filter`.
struct GraphEdgeFetchTest {
  const std::optional<std::vector<LabelId>>& labels;
  const NormalizedEdgeFilter& filter;
  std::int64_t at_epoch = 0;
  // False when the caller knows that no endpoint can hide an edge (no prune policy and no node deletion in
  // the view): then no endpoint is looked up at all.
  bool endpoints_may_hide = true;
};

// The candidates that pass, in candidate order, as their newest metadata. Candidates are read in chunks of
// kGraphEdgeFetchChunk: metadata first (unknown and deleted ids drop out), then label and time, then the
// endpoints (each endpoint read once per call, judged with `policies`), then the filter on the metadata;
// only the edges it cannot decide are loaded, with just the properties and created_at the filter reads.
// Read errors are returned unchanged and nothing partial is returned.
Result<std::vector<EdgeMetadata>> graph_row_expand_edges_over_sources(const SourceList& sources,
                                                                      std::span<const CompiledPrunePolicy> policies,
                                                                      std::span<const EdgeId> candidates,
                                                                      const GraphEdgeFetchTest& test);

}  // namespace velvaroot
