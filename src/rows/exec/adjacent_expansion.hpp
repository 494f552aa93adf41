// Expansion of a fixed edge from the end every row binds, over neighbour lists instead of edge ids. The
// adjacency of the distinct bound nodes is read once (neighbour and edge id together, sorted by
// neighbour), so the far ends are judged before any edge is fetched, and only the edges that lead to an
// accepted node are verified. When the next edge of the segment closes a cycle (its other end is bound in
// every row), the two edges run as one step: the far ends a row can take are the intersection of the
// bound node's list with the closing node's list, and the rows that would fail the closing edge are never
// made. When the far end can only be one of a few given nodes (a key in its pattern), those nodes' lists
// are read and turned around instead of every bound node's.
//
// Both keep the answers of the one-edge-at-a-time expansion, in its order (per row: far id, then edge id,
// then closing edge id). The lists hold only edges of the wanted labels, valid at the run's instant and
// neither deleted nor ending at a deleted node; the far ends are verified against their node pattern as
// before; an edge's record is read only when a property filter or a prune policy must judge it, and its
// endpoints are then checked against the row.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/exec/runtime.hpp"

namespace velvaroot {

// Fails once `count` produced rows pass max_intermediate_bindings, and every 256 rows when the call is
// stopped: every expansion that makes rows checks each one here.
Status graph_row_check_row_cap(const GraphRunContext& run, std::size_t count);

// What one call expanded: nothing (the caller expands the edge as before), the open edge, or both edges.
enum class AdjacentStep : std::uint8_t { Declined, OneEdge, TwoEdges };

// Expands `open`, and `closing` when it closes a cycle, over `rows`. Declines, with `rows` untouched, when
// the step does not qualify: an explained run, a cap the reads would pass, an edge without a plain endpoint
// adjacency (explicit ids, an empty label set), a row whose open edge is not bound at exactly one end, or a
// null endpoint; the caller then expands edge by edge, which words any error as it always did. A closing
// edge that does not qualify is left to the caller (OneEdge).
Result<AdjacentStep> graph_row_expand_from_bound_end(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                     const CompiledFixedEdge& open, const CompiledFixedEdge* closing,
                                                     std::vector<GraphBindingRow>& rows);

}  // namespace velvaroot
