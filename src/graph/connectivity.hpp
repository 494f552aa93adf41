// Whether a path leads from one node to another: a bidirectional breadth-first search that always grows
// the smaller frontier, within a bound on the number of edges.
//
// Threads: the caller's thread over one view; memtables are read under their own locks one frontier node
// at a time, segments without locks. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class Database;

// The search proper, for two different nodes the caller has found visible. `edge_labels` none: every
// label; otherwise a non-empty token list. Edges take part when valid at `at`; `max_depth` (absent: the
// largest 32-bit value) bounds the edges of the path, so 0 answers false. With `cutoffs` a node the
// policies hide is never passed through. Segment and metadata read errors end the call.
Result<bool> graph_is_connected(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to, Direction direction,
                                std::optional<std::span<const LabelId>> edge_labels, std::int64_t at,
                                std::optional<std::uint32_t> max_depth,
                                const std::vector<CompiledPrunePolicy>* cutoffs);

struct ConnectivityRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  std::optional<std::int64_t> at_epoch;
  std::optional<std::uint32_t> max_depth;
};

// The whole question over one view: false when an endpoint is missing, deleted or hidden now by a prune
// policy; true for the same visible node at both ends (whatever max_depth); false when the filter names
// no known label; otherwise the search.
Result<bool> node_pair_connected(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to,
                                 const ConnectivityRequest& request);

// node_pair_connected under one admitted read of `db`.
Result<bool> is_connected(Database& db, NodeId from, NodeId to, const ConnectivityRequest& request);

}  // namespace velvaroot
