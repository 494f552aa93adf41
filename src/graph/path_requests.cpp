/*
 * Answers shortest-path questions over one read view. `prepare` runs once per request and either
 * settles the answer outright or yields what a search needs: the resolved filter, the prune
 * cutoffs and the query time. Both fronts then build a PathSearchScope from it and choose a
 * breadth-first or a weighted search by whether `weight_field` is set. The Database-taking entry
 * points run the same fronts inside with_admitted_read, so preparation and search see one view and
 * one read sequence.
 */
#include "graph/path_requests.hpp"

#include <utility>

#include "common/clock.hpp"
#include "graph/admitted_read.hpp"
#include "graph/all_shortest_paths.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/shortest_path_bfs.hpp"
#include "graph/shortest_path_dijkstra.hpp"

namespace velvaroot {

namespace {

// What both fronts settle before a search: either a finished answer or everything a search needs.
struct PreparedPath {
  // Set when no search is needed: true for the one-node path, false for no path.
  std::optional<bool> settled_same_node;
  ResolvedEdgeLabelFilter filter;
  std::optional<PruneCutoffs> cutoffs;
  std::int64_t at = 0;

  // The scope points at `view` and at this object's cutoffs, so this PreparedPath must outlive
  // every search run with it; both fronts keep it in a local until the search returns.
  PathSearchScope scope(const ReadView& view, SeqNo read_seq) const {
    return PathSearchScope{&view, read_seq, filter.walk_filter(), at, cutoffs ? &*cutoffs : nullptr};
  }
};

Result<PreparedPath> prepare(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to, const PathRequest& request) {
  PreparedPath prepared;
  // A label-name error ends the request before any node is read.
  auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
  if (!resolved) return fail(std::move(resolved.error()));
  prepared.filter = std::move(resolved->filter);
  // Prune policies hide nodes as of now, whatever time the edges are judged at.
  if (!view.sources().prune_policies.empty()) {
    // The cutoffs and `at` read the clock separately, so without `at_epoch` they can differ by the
    // time the visibility check takes.
    prepared.cutoffs = compile_prune_policies(view.sources().prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  auto visible =
      shortest_path_endpoints_visible(view, read_seq, from, to, prepared.cutoffs ? &*prepared.cutoffs : nullptr);
  if (!visible) return fail(std::move(visible.error()));
  // Visibility is tested first, so from == to on a missing or hidden node gives no path rather
  // than a one-node path. The no-known-label test comes after from == to, so a same-node request
  // still gets its one-node path under a filter that matches nothing.
  if (!*visible) {
    prepared.settled_same_node = false;
  } else if (from == to) {
    prepared.settled_same_node = true;
  } else if (prepared.filter.is_no_known_label()) {
    prepared.settled_same_node = false;
  }
  prepared.at = request.at_epoch.value_or(static_cast<std::int64_t>(now_millis()));
  return prepared;
}

// A one-node path has no edges and costs 0.
ShortestPathResult one_node_path(NodeId node) {
  return ShortestPathResult{{node}, {}, 0.0};
}

}  // namespace

Result<bool> shortest_path_endpoints_visible(const ReadView& view, SeqNo read_seq, NodeId from, NodeId to,
                                             const PruneCutoffs* cutoffs) {
  // Both ids are checked in one call; when from == to the array holds the same node twice.
  const NodeId ids[2] = {from, to};
  auto visible = visible_node_set(view, read_seq, ids, cutoffs);
  if (!visible) return fail(std::move(visible.error()));
  return visible->contains(from) && visible->contains(to);
}

Result<std::optional<ShortestPathResult>> graph_shortest_path(const ReadView& view, SeqNo read_seq, NodeId from,
                                                              NodeId to, const PathRequest& request) {
  using Answer = std::optional<ShortestPathResult>;
  auto prepared = prepare(view, read_seq, from, to, request);
  if (!prepared) return fail(std::move(prepared.error()));
  // true gives the one-node path; false gives an empty optional with no search run.
  if (prepared->settled_same_node) return *prepared->settled_same_node ? Answer(one_node_path(from)) : Answer();
  const PathSearchScope scope = prepared->scope(view, read_seq);
  // Without a weight field the search counts edges and `max_cost` is not passed on.
  if (!request.weight_field) {
    return shortest_path_bidirectional_bfs(scope, from, to, request.direction, request.max_depth);
  }
  const WeightedPathArgs args{from, to, request.direction, *request.weight_field, request.max_cost};
  return shortest_path_bidirectional_dijkstra(scope, args, request.max_depth);
}

Result<std::vector<ShortestPathResult>> graph_all_shortest_paths(const ReadView& view, SeqNo read_seq, NodeId from,
                                                                 NodeId to, const PathRequest& request) {
  using Answer = std::vector<ShortestPathResult>;
  auto prepared = prepare(view, read_seq, from, to, request);
  if (!prepared) return fail(std::move(prepared.error()));
  if (prepared->settled_same_node) return *prepared->settled_same_node ? Answer{one_node_path(from)} : Answer{};
  // An absent `max_paths` becomes 100; an explicit 0 is passed on unchanged.
  const std::uint64_t max_paths = request.max_paths.value_or(kDefaultMaxPaths);
  const PathSearchScope scope = prepared->scope(view, read_seq);
  if (!request.weight_field) {
    return all_shortest_paths_bfs(scope, from, to, request.direction, request.max_depth, max_paths);
  }
  const WeightedPathArgs args{from, to, request.direction, *request.weight_field, request.max_cost};
  return all_shortest_paths_weighted(scope, args, request.max_depth, max_paths);
}

Result<std::optional<ShortestPathResult>> shortest_path(Database& db, NodeId from, NodeId to,
                                                        const PathRequest& request) {
  // The lambda captures the ids and the request by reference and runs before with_admitted_read
  // returns.
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_shortest_path(view, read_seq, from, to, request); });
}

Result<std::vector<ShortestPathResult>> all_shortest_paths(Database& db, NodeId from, NodeId to,
                                                           const PathRequest& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) {
    return graph_all_shortest_paths(view, read_seq, from, to, request);
  });
}

}  // namespace velvaroot
