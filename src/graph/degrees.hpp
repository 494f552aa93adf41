// Degrees of nodes as one read view sees them: from the degree bookkeeping when the question is the plain
// current degree, otherwise by counting the merged adjacency.
//
// A counted edge of node u: adjacent to u in the direction (Both: outgoing and incoming, a self-loop once),
// its newest version visible at the read sequence live, its label passing the filter, its neighbour not
// deleted, its id and its neighbour not tombstoned in an older source, and valid at the query time. Each
// edge counts once however many sources hold a version of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "graph/edge_label_filter.hpp"

namespace velvaroot {

// Node id -> degree, ascending by node id, each id once, never a zero degree.
using DegreeCounts = std::vector<std::pair<NodeId, std::uint64_t>>;

// Counts the counted edges of each distinct id at `at`. Label tokens none: every label. Prune policies are
// not consulted. A segment read error ends the call.
Result<DegreeCounts> degrees_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                   Direction direction, std::optional<std::span<const LabelId>> label_tokens,
                                   std::int64_t at);

// The degrees of the distinct ids. The bookkeeping answers when the filter is Unfiltered, at_epoch is
// absent, no endpoint can be hidden (no prune policy, no node deletion in any source) and every segment has
// its degree sidecar (nodes it cannot answer are counted at the current time); otherwise every degree is
// counted at at_epoch (default now) under the filter, minus the edges to neighbours that are deleted or
// hidden now by the prune policies. NoKnownLabel and an empty id list
// give no entry.
Result<DegreeCounts> graph_degrees(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                   Direction direction, const ResolvedEdgeLabelFilter& filter,
                                   std::optional<std::int64_t> at_epoch);

}  // namespace velvaroot
