// The neighbours of many nodes at once over one read view, and the reduction of a list of node ids to
// the visible ones that a node label filter accepts. The walks of the whole-graph operations (component
// search, subgraph extraction, adjacency export, personalized PageRank) expand a whole frontier per call.
//
// Threads: the caller's thread, one immutable view at one read sequence. Each memtable is read under its
// own shared lock for one node's adjacency at a time; segments are read without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_scans.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {

// Requested node id -> its hits, never an empty list; a node without hits has no entry.
using NeighborBatch = IdMap<std::vector<NeighborHit>>;

struct NeighborBatchQuery {
  Direction direction = Direction::Outgoing;
  // None: every label. A given list admits only its tokens, so an empty one admits no edge.
  std::optional<std::span<const LabelId>> label_tokens;
  // Applied only when greater than 0; negative is refused; NaN applies none.
  std::optional<float> decay_lambda;
  // Absent: the wall clock.
  std::optional<std::int64_t> at_epoch;
};

// The hits of every distinct id valid at the query time, each edge once in its newest version; in
// collection order, or with a positive decay rate decayed and ordered by weight, highest first (ties
// keep collection order). Neighbours hidden now by the view's prune policies are left out (the requested
// nodes themselves are not tested). An empty id list answers at once; a negative decay rate is
// InvalidOperation "decay_lambda must be non-negative"; segment and metadata read errors end the call.
Result<NeighborBatch> graph_neighbors_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                            const NeighborBatchQuery& query);

// The same without the prune step.
Result<NeighborBatch> expand_neighbors_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                             const NeighborBatchQuery& query);

// The distinct ids, ascending, that are found live at the read sequence, are not hidden by `matchers`
// (none: no prune test) and carry labels the filter accepts. Without matchers and with an all-nodes filter
// the ids are returned sorted without any lookup, absent ones included. Lookups go in chunks of 256 ids.
Result<std::vector<NodeId>> filter_visible_node_ids(const ReadView& view, SeqNo read_seq,
                                                    std::span<const NodeId> node_ids,
                                                    const ResolvedNodeLabelFilter& filter,
                                                    const std::vector<CompiledPrunePolicy>* matchers);

}  // namespace velvaroot
