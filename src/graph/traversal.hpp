// Breadth-first traversal from one start node, level by level up to a depth, with an emit filter, a score
// that decays with depth and paging by (depth, node id) cursor.
//
// Each node is placed once, at its least depth; its via edge is the one from the smallest parent id of
// the previous level and, among that parent's edges, the smallest edge id, over all sources. Hits are
// emitted by depth, then node id. A resumed call walks again from the start and skips what the cursor
// covers: consecutive pages agree only while the database does not change between them.
//
// Threads: the caller's thread over one view; each memtable is read under its own lock for one node's
// adjacency at a time, segments without locks. Nothing is written.
#pragma once

#include <cstdint>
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

// The depth and node id of the last hit of a page.
struct TraversalCursor {
  std::uint32_t depth = 0;
  NodeId last_node_id = 0;
  friend bool operator==(const TraversalCursor&, const TraversalCursor&) = default;
};

struct TraverseOptions {
  std::uint32_t min_depth = 1;
  Direction direction = Direction::Outgoing;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  std::optional<NodeLabelFilter> emit_node_label_filter;
  // Edges must be valid at this time; absent: now.
  std::optional<std::int64_t> at_epoch;
  // When given, every hit carries exp(-lambda x depth).
  std::optional<double> decay_lambda;
  // Hits per page; absent: all.
  std::optional<std::uint64_t> limit;
  std::optional<TraversalCursor> cursor;
  // False for callers that take only ids and depths (the graph scope of vector search): the walk then
  // reads no edge ids, keeps no (parent, edge) choice per node and leaves every hit's via_edge_id empty.
  bool via_edges = true;
};

struct TraversalHit {
  NodeId node_id = 0;
  std::uint32_t depth = 0;
  // None for the start node.
  std::optional<EdgeId> via_edge_id;
  std::optional<double> score;
  friend bool operator==(const TraversalHit&, const TraversalHit&) = default;
};

struct TraversalPage {
  std::vector<TraversalHit> items;
  // Present only when the page stopped before the walk's last hit.
  std::optional<TraversalCursor> next_cursor;
};

// Checks the options (InvalidOperation "min_depth must be <= max_depth", "decay_lambda must be finite and
// non-negative"), resolves both label filters against the view's catalogue and runs the walk. Edge label
// names none of which is known leave only the start node; an emit filter that matches no node gives an
// empty page. Errors of resolution, lookups and segment reads end the call; no partial page.
Result<TraversalPage> graph_traverse(const ReadView& view, SeqNo read_seq, NodeId start, std::uint32_t max_depth,
                                     const TraverseOptions& options);

// The walk with resolved filters: `edge_labels` none for every label, a given list (possibly empty, which
// admits no edge) otherwise. The label-name fields of `options` are not read.
Result<TraversalPage> run_traversal(const ReadView& view, SeqNo read_seq, NodeId start, std::uint32_t max_depth,
                                    const TraverseOptions& options, std::optional<std::span<const LabelId>> edge_labels,
                                    const ResolvedNodeLabelFilter& emit_filter);

// graph_traverse under one admitted read of `db`.
Result<TraversalPage> traverse(Database& db, NodeId start, std::uint32_t max_depth, const TraverseOptions& options);

}  // namespace velvaroot
