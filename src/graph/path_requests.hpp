// The two fronts of every shortest-path question: one path, or every path of the best length or cost.
//
// A front resolves the request's shared parts once (edge label filter, query time, prune cutoffs), settles
// the trivial answers (an endpoint that is not visible, the same node at both ends, a filter that can
// match nothing) and hands the rest to a search: breadth-first without `weight_field`, cost-ordered with
// it, hop-bounded when a weighted request carries `max_depth`. A search returns its first error, never a
// partial result. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

class Database;

struct PathRequest {
  Direction direction = Direction::Outgoing;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  // "weight" names the edge's stored weight; any other text an edge property.
  std::optional<std::string> weight_field;
  // The time edges must be valid at; absent: now.
  std::optional<std::int64_t> at_epoch;
  // Edges per path; absent: no bound.
  std::optional<std::uint32_t> max_depth;
  // Weighted searches only.
  std::optional<double> max_cost;
  // All-paths front only; absent: 100; 0: no limit.
  std::optional<std::uint64_t> max_paths;
};

inline constexpr std::uint64_t kDefaultMaxPaths = 100;

// One path or none. Label-name errors, node metadata read errors and the searches' errors are returned.
Result<std::optional<ShortestPathResult>> graph_shortest_path(const ReadView& view, SeqNo read_seq, NodeId from,
                                                              NodeId to, const PathRequest& request);
// Every best path in the search's walk order, possibly none.
Result<std::vector<ShortestPathResult>> graph_all_shortest_paths(const ReadView& view, SeqNo read_seq, NodeId from,
                                                                 NodeId to, const PathRequest& request);

// Whether both nodes are found live at the read sequence and, with cutoffs, not hidden by them.
Result<bool> shortest_path_endpoints_visible(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to,
                                             const PruneCutoffs* cutoffs);

// The fronts over one admitted read of an open database (the view published at admission).
Result<std::optional<ShortestPathResult>> shortest_path(Database& db, NodeId from, NodeId to,
                                                        const PathRequest& request);
Result<std::vector<ShortestPathResult>> all_shortest_paths(Database& db, NodeId from, NodeId to,
                                                           const PathRequest& request);

}  // namespace velvaroot
