/*
 * Computes node degrees over one read view by one of three routes, chosen in graph_degrees. The
 * degree bookkeeping (active cache, frozen epochs' caches, segment sidecars) answers the plain
 * current unfiltered degree when nothing can be hidden. degrees_batch walks each node's merged
 * adjacency and counts the hits valid at the query time. pruned_degrees walks the same way, then
 * drops edges with a hidden endpoint. Every route returns ids ascending, each once, with zero
 * degrees omitted.
 */
#include "graph/degrees.hpp"

#include <algorithm>

#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_pruning.hpp"
#include "graph/neighbors.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// For example {5,2,5} gives {2,5}; the ascending order is what keeps each route's output sorted by
// node id.
std::vector<NodeId> sorted_distinct(std::span<const NodeId> ids) {
  std::vector<NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

EdgeLabelFilter walk_filter_of(const std::optional<std::span<const LabelId>>& tokens) noexcept {
  return tokens ? EdgeLabelFilter::of(*tokens) : EdgeLabelFilter::any();
}

std::uint64_t cached_degree(const CachedDegree& cached, Direction direction) noexcept {
  switch (direction) {
    case Direction::Outgoing:
      return cached.out_count;
    case Direction::Incoming:
      return cached.in_count;
    case Direction::Both: {
      // A self-loop sits in both out_count and in_count, so it is subtracted once: out 3, in 2,
      // one self-loop gives 4. The sum is signed and clamped so a result below zero gives 0
      // instead of wrapping.
      const std::int64_t both = static_cast<std::int64_t>(cached.out_count) + cached.in_count - cached.self_loop_count;
      return both > 0 ? static_cast<std::uint64_t>(both) : 0;
    }
  }
  return 0;
}

// The bookkeeping layers of a view; none when some segment has no degree sidecar.
struct DegreeLayers {
  const DegreeCache* active = nullptr;
  std::vector<const DegreeCache*> frozen;
  std::vector<const DegreeSidecar*> segments;
};

// One segment without a sidecar, or no active cache, sends the whole request to counting.
std::optional<DegreeLayers> degree_layers(const ReadView& view) {
  const PublishedReadSources& sources = view.sources();
  if (view.core->active_degree_cache == nullptr) return std::nullopt;
  DegreeLayers layers;
  layers.active = view.core->active_degree_cache.get();
  layers.frozen.reserve(sources.frozen.size());
  for (const FlushEpoch& epoch : sources.frozen) layers.frozen.push_back(epoch.degree_cache.get());
  layers.segments.reserve(sources.segments.size());
  for (const auto& segment : sources.segments) {
    const DegreeSidecar* sidecar = segment->degree_sidecar();
    if (sidecar == nullptr) return std::nullopt;
    layers.segments.push_back(sidecar);
  }
  return layers;
}

Result<DegreeCounts> cached_degrees(const ReadView& view, SeqNo read_seq, const DegreeLayers& layers,
                                    std::span<const NodeId> ids, Direction direction) {
  DegreeCounts out;
  std::vector<NodeId> set_aside;
  for (const NodeId id : ids) {
    // Each node is looked up across every layer; a node the bookkeeping cannot answer is counted
    // separately below.
    const std::optional<CachedDegree> cached = DegreeCache::get(*layers.active, layers.frozen, layers.segments, id);
    if (!cached) {
      set_aside.push_back(id);
      continue;
    }
    if (const std::uint64_t degree = cached_degree(*cached, direction); degree > 0) out.emplace_back(id, degree);
  }
  if (set_aside.empty()) return out;
  // Set-aside nodes are counted under no label filter at the current time, matching what the
  // bookkeeping would report.
  auto counted = degrees_batch(view, read_seq, set_aside, direction, std::nullopt, graph_query_time(std::nullopt));
  if (!counted) return fail(std::move(counted.error()));
  const std::size_t middle = out.size();
  out.insert(out.end(), counted->begin(), counted->end());
  // Both halves are ascending and hold disjoint ids, so merging gives one ascending list. For
  // example cached {(1,2),(4,1)} and counted {(3,5)} give {(1,2),(3,5),(4,1)}.
  std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(middle), out.end());
  return out;
}

// Counts as degrees_batch does, then takes off the edges to neighbours that are deleted or hidden now by a
// prune policy, as the neighbour reads do.
Result<DegreeCounts> pruned_degrees(const ReadView& view, SeqNo read_seq, const EdgeEndpointFilter& endpoints,
                                    std::span<const NodeId> ids, Direction direction,
                                    std::optional<std::span<const LabelId>> label_tokens, std::int64_t at) {
  // Tombstones are gathered once per call and shared by every node's walk.
  const TombstoneUnions unions = TombstoneUnions::collect(view, read_seq);
  const EdgeLabelFilter labels = walk_filter_of(label_tokens);
  // (u, v) of every counted edge, in id order of u.
  std::vector<std::pair<NodeId, NodeId>> counted;
  std::vector<NeighborHit> hits;
  for (const NodeId id : ids) {
    hits.clear();
    if (auto ok = collect_node_neighbors(view, read_seq, id, direction, labels, unions, ActiveTombstones::Skip, hits);
        !ok) {
      return fail(std::move(ok.error()));
    }
    for (const NeighborHit& hit : hits) {
      if (neighbor_valid_at(hit, at)) counted.emplace_back(id, hit.node_id);
    }
  }
  std::vector<NodeId> neighbours;
  neighbours.reserve(counted.size());
  for (const auto& [u, v] : counted) neighbours.push_back(v);
  // A hidden node's own edges are hidden too.
  neighbours.insert(neighbours.end(), ids.begin(), ids.end());
  neighbours = sorted_distinct(neighbours);
  // One batch lookup decides hiding for every neighbour and every queried node.
  auto hidden = endpoints.hidden_endpoints(neighbours);
  if (!hidden) return fail(std::move(hidden.error()));
  DegreeCounts out;
  for (const auto& [u, v] : counted) {
    if (hidden->contains(v) || hidden->contains(u)) continue;
    // `counted` is grouped by u because `ids` arrive sorted and distinct, so a new entry starts
    // whenever u changes. A node whose edges are all dropped gets no entry. For example
    // (2,7),(2,9),(5,7) with 9 hidden gives (2,1),(5,1).
    if (out.empty() || out.back().first != u) out.emplace_back(u, 0);
    ++out.back().second;
  }
  return out;
}

}  // namespace

Result<DegreeCounts> degrees_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                   Direction direction, std::optional<std::span<const LabelId>> label_tokens,
                                   std::int64_t at) {
  // Duplicate ids are counted once.
  const std::vector<NodeId> ids = sorted_distinct(node_ids);
  DegreeCounts out;
  if (ids.empty()) return out;
  const TombstoneUnions unions = TombstoneUnions::collect(view, read_seq);
  const EdgeLabelFilter labels = walk_filter_of(label_tokens);
  std::vector<NeighborHit> hits;
  for (const NodeId id : ids) {
    hits.clear();
    if (auto ok = collect_node_neighbors(view, read_seq, id, direction, labels, unions, ActiveTombstones::Skip, hits);
        !ok) {
      return fail(std::move(ok.error()));
    }
    const auto degree = static_cast<std::uint64_t>(
        std::count_if(hits.begin(), hits.end(), [&](const NeighborHit& hit) { return neighbor_valid_at(hit, at); }));
    if (degree > 0) out.emplace_back(id, degree);
  }
  return out;
}

Result<DegreeCounts> graph_degrees(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                   Direction direction, const ResolvedEdgeLabelFilter& filter,
                                   std::optional<std::int64_t> at_epoch) {
  // Answered without building the endpoint filter or reading adjacency.
  if (filter.is_no_known_label() || node_ids.empty()) return DegreeCounts{};
  // The bookkeeping counts every committed edge; it answers only when no endpoint can be hidden.
  const EdgeEndpointFilter endpoints(view, read_seq);
  const bool may_hide = endpoints.may_hide();
  // A label filter, an explicit epoch or possible hiding each rule out the bookkeeping, which
  // counts every committed edge at the current time.
  if (filter.is_unfiltered() && !at_epoch && !may_hide) {
    if (const std::optional<DegreeLayers> layers = degree_layers(view)) {
      return cached_degrees(view, read_seq, *layers, sorted_distinct(node_ids), direction);
    }
  }
  const std::int64_t at = graph_query_time(at_epoch);
  if (!may_hide) return degrees_batch(view, read_seq, node_ids, direction, filter.token_list(), at);
  // pruned_degrees needs its ids sorted and distinct to group its counts by node.
  return pruned_degrees(view, read_seq, endpoints, sorted_distinct(node_ids), direction, filter.token_list(), at);
}

}  // namespace velvaroot
