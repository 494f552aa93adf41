// Weakly connected components of the visible graph: every edge joins its two ends whatever its direction,
// and each node maps to the smallest node id of its component. Isolated nodes are components of their own.
//
// The graph: nodes that exist, are not hidden now by a prune policy and pass the node label filter; edges
// that pass the edge label filter, are valid at the query time and join two such nodes.
//
// Threads: the caller's thread over one view, which hands the decoding of the whole graph's adjacency and
// the joins of its edges to the CPU pool and waits for them; memtables are read under their own locks one
// node's adjacency at a time, segments without locks. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class Database;

struct ComponentOptions {
  // Edge label names; empty: every label. Names none of which is known join nothing.
  std::vector<std::string> edge_label_filter;
  std::optional<NodeLabelFilter> node_label_filter;
  std::optional<std::int64_t> at_epoch;
};

// (node id, component id) for every node of the graph, ascending by node id.
using ComponentMap = std::vector<std::pair<NodeId, NodeId>>;

// Union-find over one adjacency snapshot of every node's outgoing edges (each edge is met once, from its
// source). Label resolution, node collection and segment read errors end the call; no partial map.
Result<ComponentMap> graph_connected_components(const ReadView& view, SeqNo read_seq, const ComponentOptions& options);

// The members of `node`'s component, ascending, the node included; empty when the node is absent, deleted,
// hidden now or outside the node label filter. A breadth-first search in both directions without depth
// limit; a neighbour turned away once is never reconsidered.
Result<std::vector<NodeId>> graph_component_of(const ReadView& view, SeqNo read_seq, NodeId node,
                                               const ComponentOptions& options);

// The two operations under one admitted read of `db`.
Result<ComponentMap> connected_components(Database& db, const ComponentOptions& options);
Result<std::vector<NodeId>> component_of(Database& db, NodeId node, const ComponentOptions& options);

}  // namespace velvaroot
