/*
 * Computes one node's degree and edge-weight sum, either from the degree bookkeeping (the active
 * cache, each frozen epoch's cache and each segment's sidecar) or by collecting the node's
 * neighbour hits and counting them. node_degree runs node_degree_aggregate inside an admitted
 * read. node_degree_aggregate resolves the label names and uses the bookkeeping only for an
 * unfiltered, untimed query with no endpoint that can be hidden; every other case goes to
 * counted_degree. counted_degree tests the node itself first, then tallies each neighbour so that
 * hidden neighbours can be taken off after one batched lookup.
 */
#include "graph/node_degree_sums.hpp"

#include <algorithm>
#include <utility>

#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_pruning.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// The bookkeeping's answer for the direction; a self-loop counts once in Both.
DegreeAndWeight cached_aggregate(const CachedDegree& cached, Direction direction) noexcept {
  switch (direction) {
    case Direction::Outgoing:
      // The weight sum is reported only when the count is positive, so a direction with no edges
      // always answers 0 and 0.0.
      return {cached.out_count, cached.out_count > 0 ? cached.out_weight_sum : 0.0};
    case Direction::Incoming:
      return {cached.in_count, cached.in_count > 0 ? cached.in_weight_sum : 0.0};
    case Direction::Both: {
      // Signed 64-bit arithmetic, so a self-loop count larger than out plus in cannot wrap. For
      // example, out 3, in 2 and one self-loop give 4, with the loop's weight subtracted once.
      const std::int64_t both = static_cast<std::int64_t>(cached.out_count) + cached.in_count - cached.self_loop_count;
      if (both <= 0) return {0, 0.0};
      return {static_cast<std::uint64_t>(both),
              cached.out_weight_sum + cached.in_weight_sum - cached.self_loop_weight_sum};
    }
  }
  // Reached only for a direction value outside the three cases; it answers 0 and 0.0.
  return {};
}

// None when the view lacks some layer's bookkeeping or the bookkeeping cannot answer for the node.
std::optional<CachedDegree> cached_degree_of(const ReadView& view, NodeId node) {
  const PublishedReadSources& sources = view.sources();
  // Without an active cache there is no bookkeeping answer at all, so the caller counts instead.
  if (view.core->active_degree_cache == nullptr) return std::nullopt;
  std::vector<const DegreeCache*> frozen;
  frozen.reserve(sources.frozen.size());
  for (const FlushEpoch& epoch : sources.frozen) frozen.push_back(epoch.degree_cache.get());
  std::vector<const DegreeSidecar*> segments;
  segments.reserve(sources.segments.size());
  for (const auto& segment : sources.segments) {
    const DegreeSidecar* sidecar = segment->degree_sidecar();
    // One segment without a sidecar makes the whole answer unavailable, because a sum without it
    // would miss that segment's edges.
    if (sidecar == nullptr) return std::nullopt;
    segments.push_back(sidecar);
  }
  return DegreeCache::get(*view.core->active_degree_cache, frozen, segments, node);
}

Result<DegreeAndWeight> counted_degree(const ReadView& view, SeqNo read_seq, const EdgeEndpointFilter& endpoints,
                                       NodeId node, Direction direction,
                                       std::optional<std::span<const LabelId>> edge_labels, std::int64_t at) {
  DegreeAndWeight out;
  // An empty label list admits no edge, so the answer is 0 and 0.0 before any prune lookup or
  // read.
  if (edge_labels && edge_labels->empty()) return out;
  const bool pruning = endpoints.may_hide();
  if (pruning) {
    // A hidden node's own edges are all hidden.
    const NodeId one[] = {node};
    auto own = endpoints.hidden_endpoints(one);
    if (!own) return fail(std::move(own.error()));
    // A non-empty answer means the node itself is hidden, and then none of its edges count.
    if (!own->empty()) return out;
  }
  const TombstoneUnions unions = TombstoneUnions::collect(view, read_seq);
  const EdgeLabelFilter labels = edge_labels ? EdgeLabelFilter::of(*edge_labels) : EdgeLabelFilter::any();
  std::vector<NeighborHit> hits;
  if (auto ok = collect_node_neighbors(view, read_seq, node, direction, labels, unions, ActiveTombstones::Skip, hits);
      !ok) {
    return fail(std::move(ok.error()));
  }
  // Per-neighbour tallies only when some end can be hidden: the hidden neighbours' parts are taken off at
  // the end, so the sum is the full sum minus their partial sums.
  IdMap<DegreeAndWeight> tallies;
  for (const NeighborHit& hit : hits) {
    // The validity test is applied per hit here, so both totals and tallies include only edges
    // valid at `at`.
    if (!neighbor_valid_at(hit, at)) continue;
    const double weight = static_cast<double>(hit.weight);
    out.degree += 1;
    out.weight_sum += weight;
    if (pruning) {
      DegreeAndWeight& tally = tallies[hit.node_id];
      tally.degree += 1;
      tally.weight_sum += weight;
    }
  }
  // With no prune policy, or with no valid hit, the full totals are final.
  if (!pruning || tallies.empty()) return out;
  std::vector<NodeId> neighbours;
  neighbours.reserve(tallies.size());
  for (const auto& [id, tally] : tallies) neighbours.push_back(id);
  // Sorted so the batched lookup gets ascending ids. For example, hits to A (1.0), A (2.0) and B
  // (0.5) total 3 and 3.5; if A is hidden, its tally of 2 and 3.0 is subtracted, leaving 1 and
  // 0.5.
  std::sort(neighbours.begin(), neighbours.end());
  auto hidden = endpoints.hidden_endpoints(neighbours);
  if (!hidden) return fail(std::move(hidden.error()));
  for (const NodeId id : neighbours) {
    if (!hidden->contains(id)) continue;
    const DegreeAndWeight& tally = tallies.at(id);
    out.degree -= tally.degree;
    out.weight_sum -= tally.weight_sum;
  }
  return out;
}

}  // namespace

Result<DegreeAndWeight> node_degree_and_weight(const ReadView& view, SeqNo read_seq, NodeId node, Direction direction,
                                               std::optional<std::span<const LabelId>> edge_labels, std::int64_t at) {
  // A fresh endpoint filter is built for the view and read sequence on each call.
  return counted_degree(view, read_seq, EdgeEndpointFilter(view, read_seq), node, direction, edge_labels, at);
}

Result<DegreeAndWeight> node_degree_aggregate(const ReadView& view, SeqNo read_seq, const NodeDegreeRequest& request) {
  auto resolved = resolve_edge_label_filter(view.labels->edge_labels, request.edge_label_filter);
  if (!resolved) return fail(std::move(resolved.error()));
  const ResolvedEdgeLabelFilter& filter = resolved->filter;
  // A filter that names only unknown labels cannot match any edge, so nothing is read.
  if (filter.is_no_known_label()) return DegreeAndWeight{};
  // The bookkeeping counts every committed edge; it answers only when no end can be hidden.
  const EdgeEndpointFilter endpoints(view, read_seq);
  // A given at_epoch forces counting, because this path answers from the bookkeeping without any
  // validity test.
  if (filter.is_unfiltered() && !request.at_epoch && !endpoints.may_hide()) {
    // When the bookkeeping cannot answer, control falls through to counting with the same filter.
    if (const std::optional<CachedDegree> cached = cached_degree_of(view, request.node_id)) {
      return cached_aggregate(*cached, request.direction);
    }
  }
  std::optional<std::span<const LabelId>> labels;
  // Tokens are passed only for a real filter; leaving them absent means every label.
  if (!filter.is_unfiltered()) labels = filter.tokens();
  return counted_degree(view, read_seq, endpoints, request.node_id, request.direction, labels,
                        graph_query_time(request.at_epoch));
}

Result<DegreeAndWeight> node_degree(Database& db, const NodeDegreeRequest& request) {
  // The admitted read supplies the view and read sequence that the aggregate runs on.
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return node_degree_aggregate(view, read_seq, request); });
}

}  // namespace velvaroot
