/*
 * Runs the neighbour, paged neighbour and degree requests, each inside a single read. with_read
 * admits the read and passes its view and published sequence number to a lambda. The lambda
 * resolves the edge label filter against that view's catalogue and runs the graph query on the
 * same view. For neighbours, it then turns label tokens into names through
 * attach_neighbor_label_names.
 */
#include "graph/graph_requests.hpp"

#include <fmt/core.h>

#include <utility>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"

namespace velvaroot {

namespace {

// The return type follows the work's, so a closed database and a refused read reach the caller as
// that request's own error type.
template <class Work>
auto with_read(Database& db, Work&& work) -> decltype(work(std::declval<const ReadView&>(), SeqNo{})) {
  DatabaseEngine* engine = db.engine();
  // A null engine is reported as a closed database, and no read is begun.
  if (engine == nullptr) return fail(EngineError::database_closed());
  // The view is taken from the guard, so the guard is kept alive until the work has returned.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();
  return work(view, view.published_seq());
}

}  // namespace

Result<std::vector<NeighborEntry>> attach_neighbor_label_names(std::span<const NeighborHit> hits,
                                                               const LabelTokenMap& edge_labels) {
  std::vector<NeighborEntry> entries;
  entries.reserve(hits.size());
  for (const NeighborHit& hit : hits) {
    const std::string* name = edge_labels.name_of(hit.label_id);
    // The first hit without a name fails the call, discarding the entries built so far.
    if (name == nullptr) {
      return fail(EngineError::invalid_operation(
          fmt::format("neighbor edge {} references missing edge-label label_id {}", hit.edge_id, hit.label_id)));
    }
    entries.push_back(NeighborEntry{hit.node_id, hit.edge_id, *name, hit.weight, hit.valid_from, hit.valid_to});
  }
  return entries;
}

Result<std::vector<NeighborEntry>> neighbors(Database& db, const NeighborsRequest& request) {
  return with_read(db, [&](const ReadView& view, SeqNo seq) -> Result<std::vector<NeighborEntry>> {
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
    if (!resolved) return fail(std::move(resolved.error()));
    if (resolved->filter.is_no_known_label()) return std::vector<NeighborEntry>{};
    const NeighborQuery query{request.node_id,           request.direction,    resolved->filter.token_list(),
                              request.limit.value_or(0), request.decay_lambda, request.at_epoch};
    auto hits = graph_neighbors_visible(view, seq, query);
    if (!hits) return fail(std::move(hits.error()));
    return attach_neighbor_label_names(*hits, view.labels->edge_labels);
  });
}

Result<NeighborEntryPage> neighbors_paged(Database& db, const NeighborsPagedRequest& request) {
  return with_read(db, [&](const ReadView& view, SeqNo seq) -> Result<NeighborEntryPage> {
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
    if (!resolved) return fail(std::move(resolved.error()));
    // The empty page carries no next cursor.
    if (resolved->filter.is_no_known_label()) return NeighborEntryPage{};
    NeighborPageQuery query{request.node_id, request.direction, resolved->filter.token_list(), request.limit,
                            request.after,   request.at_epoch,  request.decay_lambda};
    auto page = graph_neighbors_paged(view, seq, query);
    if (!page) return fail(std::move(page.error()));
    auto items = attach_neighbor_label_names(page->hits, view.labels->edge_labels);
    if (!items) return fail(std::move(items.error()));
    return NeighborEntryPage{std::move(*items), page->next_cursor};
  });
}

Result<DegreeCounts> degrees(Database& db, const DegreesRequest& request) {
  return with_read(db, [&](const ReadView& view, SeqNo seq) -> Result<DegreeCounts> {
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
    if (!resolved) return fail(std::move(resolved.error()));
    // The resolved filter goes over whole, the no-known-label case included, so graph_degrees
    // decides the counts then.
    return graph_degrees(view, seq, request.node_ids, request.direction, resolved->filter, request.at_epoch);
  });
}

}  // namespace velvaroot
