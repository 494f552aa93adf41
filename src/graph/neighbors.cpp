#include "graph/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "common/clock.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr float kMillisPerHourAsFloat = 3600000.0f;
// Bounds the up-front reservation of a page; the page itself grows to its limit.
constexpr std::uint64_t kPageReserveCap = 1024;
constexpr std::size_t kUnlimitedPageReserve = 64;
// Candidates per prune lookup when a limited page is filled under prune policies.
constexpr std::uint64_t kPruneBatchCap = 1024;

// Higher weight first. A NaN weight orders after every number, so the order stays a strict weak order
// (a comparator under which NaN equals everything is not one, and the sorts' results would depend on
// the algorithm's inner order).
bool heavier(const NeighborHit& a, const NeighborHit& b) noexcept {
  if (std::isnan(a.weight)) return false;
  if (std::isnan(b.weight)) return true;
  return a.weight > b.weight;
}

bool by_edge_id(const NeighborHit& a, const NeighborHit& b) noexcept {
  return a.edge_id < b.edge_id;
}

bool decay_applies(std::optional<float> lambda) noexcept {
  return lambda && *lambda > 0.0f;
}

void apply_decay(std::vector<NeighborHit>& hits, std::int64_t at, float lambda) noexcept {
  for (NeighborHit& hit : hits) hit.weight = neighbor_decay_factor(at, hit.valid_from, lambda) * hit.weight;
}

EdgeLabelFilter walk_filter_for(const std::optional<std::span<const LabelId>>& tokens) noexcept {
  return tokens ? EdgeLabelFilter::of(*tokens) : EdgeLabelFilter::any();
}

// The unions are built on first need only: a node whose adjacency lies wholly in the active memtable (the
// plain listing never tests those hits) or that has no adjacency at all never pays for them.
class LazyTombstones {
 public:
  LazyTombstones(const ReadView& view, SeqNo read_seq, const TombstoneUnions* given) noexcept
      : view_(view), read_seq_(read_seq), given_(given) {}

  const TombstoneUnions& get() {
    if (given_ != nullptr) return *given_;
    if (!built_) built_.emplace(TombstoneUnions::collect(view_, read_seq_));
    return *built_;
  }

 private:
  const ReadView& view_;
  SeqNo read_seq_;
  const TombstoneUnions* given_;
  std::optional<TombstoneUnions> built_;
};

bool tombstoned(const NeighborHit& hit, const TombstoneUnions& unions) {
  return unions.deleted_edge_ids.contains(hit.edge_id) || unions.deleted_node_ids.contains(hit.node_id);
}

// Appends the node's hits of every source, newest first, each edge id once (see collect_node_neighbors).
Status collect_merged(const ReadView& view, SeqNo read_seq, NodeId node, Direction direction,
                      const EdgeLabelFilter& labels, LazyTombstones& unions, ActiveTombstones active_tombstones,
                      std::vector<NeighborHit>& out) {
  const PublishedReadSources& sources = view.sources();
  std::vector<NeighborHit> active = sources.active_memtable->neighbors_at(node, direction, labels, read_seq);
  // Edge ids listed by newer sources, kept sorted. A hit dropped by a tombstone test still hides the older
  // versions of its edge.
  std::vector<EdgeId> seen;
  seen.reserve(active.size());
  for (const NeighborHit& hit : active) seen.push_back(hit.edge_id);
  std::sort(seen.begin(), seen.end());
  if (active_tombstones == ActiveTombstones::Apply && !active.empty()) {
    const TombstoneUnions& u = unions.get();
    std::erase_if(active, [&](const NeighborHit& hit) { return tombstoned(hit, u); });
  }
  out.insert(out.end(), active.begin(), active.end());

  std::vector<EdgeId> listed;
  const auto take_older = [&](std::vector<NeighborHit>&& hits) {
    if (hits.empty()) return;
    listed.clear();
    const TombstoneUnions& u = unions.get();
    for (const NeighborHit& hit : hits) {
      listed.push_back(hit.edge_id);
      if (std::binary_search(seen.begin(), seen.end(), hit.edge_id)) continue;
      if (tombstoned(hit, u)) continue;
      out.push_back(hit);
    }
    const std::size_t middle = seen.size();
    seen.insert(seen.end(), listed.begin(), listed.end());
    std::sort(seen.begin() + static_cast<std::ptrdiff_t>(middle), seen.end());
    std::inplace_merge(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(middle), seen.end());
  };
  for (const FlushEpoch& epoch : sources.frozen)
    take_older(epoch.memtable->neighbors_at(node, direction, labels, read_seq));
  for (const auto& segment : sources.segments) {
    auto hits = segment->collect_neighbors(node, direction, labels);
    if (!hits) return fail(std::move(hits.error()));
    take_older(std::move(*hits));
  }
  return {};
}

// The candidates of the paged walk: a k-way merge of per-source lists (each ascending by edge id) by
// (edge id, list index), each edge id once from the newest list holding it, minus tombstoned edges and
// neighbours and hits not valid at the query time.
class NeighborMergeStream {
 public:
  NeighborMergeStream(std::vector<std::vector<NeighborHit>>& lists, std::optional<EdgeId> after,
                      const TombstoneUnions& unions, std::int64_t at)
      : lists_(lists), unions_(unions), at_(at) {
    positions_.resize(lists_.size(), 0);
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      const auto& list = lists_[i];
      std::size_t start = 0;
      if (after) {
        start = static_cast<std::size_t>(
            std::upper_bound(list.begin(), list.end(), *after,
                             [](EdgeId id, const NeighborHit& hit) { return id < hit.edge_id; }) -
            list.begin());
      }
      positions_[i] = start;
      if (start < list.size()) heap_.push(Entry{list[start].edge_id, static_cast<std::uint32_t>(i)});
    }
  }

  // The next candidate, or none at the end.
  std::optional<NeighborHit> next() {
    while (!heap_.empty()) {
      const Entry top = heap_.top();
      heap_.pop();
      const NeighborHit hit = lists_[top.list][positions_[top.list]];
      advance(top.list);
      // Older versions of the same edge are passed over at once, so that an empty heap means no further
      // edge id remains.
      while (!heap_.empty() && heap_.top().edge == top.edge) {
        const std::uint32_t older = heap_.top().list;
        heap_.pop();
        advance(older);
      }
      if (tombstoned(hit, unions_) || !neighbor_valid_at(hit, at_)) continue;
      return hit;
    }
    return std::nullopt;
  }

  // True when no further edge id remains to be examined.
  bool exhausted() const noexcept { return heap_.empty(); }

 private:
  struct Entry {
    EdgeId edge;
    std::uint32_t list;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const noexcept {
      return a.edge != b.edge ? a.edge > b.edge : a.list > b.list;
    }
  };

  void advance(std::uint32_t list) {
    const std::size_t next = ++positions_[list];
    if (next < lists_[list].size()) heap_.push(Entry{lists_[list][next].edge_id, list});
  }

  std::vector<std::vector<NeighborHit>>& lists_;
  const TombstoneUnions& unions_;
  std::int64_t at_;
  std::vector<std::size_t> positions_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
};

std::vector<NodeId> distinct_neighbor_ids(std::span<const NeighborHit> hits) {
  std::vector<NodeId> ids;
  ids.reserve(hits.size());
  for (const NeighborHit& hit : hits) ids.push_back(hit.node_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Removes, keeping order, the hits whose neighbour is deleted or hidden now by a prune policy: an edge
// without both endpoints is not there for any read (edge_endpoints.hpp).
Status drop_prune_hidden(const EdgeEndpointFilter& endpoints, std::vector<NeighborHit>& hits) {
  if (hits.empty() || !endpoints.may_hide()) return {};
  const std::vector<NodeId> ids = distinct_neighbor_ids(hits);
  auto hidden = endpoints.hidden_endpoints(ids);
  if (!hidden) return fail(std::move(hidden.error()));
  if (!hidden->empty()) std::erase_if(hits, [&](const NeighborHit& hit) { return hidden->contains(hit.node_id); });
  return {};
}

// True when the node's own edges are hidden: it is deleted, or hidden now by a prune policy.
Result<bool> node_hidden(const EdgeEndpointFilter& endpoints, NodeId node) {
  if (!endpoints.may_hide()) return false;
  const NodeId one[] = {node};
  auto hidden = endpoints.hidden_endpoints(one);
  if (!hidden) return fail(std::move(hidden.error()));
  return !hidden->empty();
}

// Per-source lists, newest first, each in ascending edge-id order.
Result<std::vector<std::vector<NeighborHit>>> per_source_lists(const ReadView& view, SeqNo read_seq, NodeId node,
                                                               Direction direction, const EdgeLabelFilter& labels) {
  const PublishedReadSources& sources = view.sources();
  std::vector<std::vector<NeighborHit>> lists;
  lists.reserve(1 + sources.frozen.size() + sources.segments.size());
  lists.push_back(sources.active_memtable->neighbors_at(node, direction, labels, read_seq));
  for (const FlushEpoch& epoch : sources.frozen) {
    lists.push_back(epoch.memtable->neighbors_at(node, direction, labels, read_seq));
  }
  for (const auto& segment : sources.segments) {
    auto hits = segment->collect_neighbors(node, direction, labels);
    if (!hits) return fail(std::move(hits.error()));
    lists.push_back(std::move(*hits));
  }
  for (auto& list : lists) {
    if (!std::is_sorted(list.begin(), list.end(), by_edge_id)) std::sort(list.begin(), list.end(), by_edge_id);
  }
  return lists;
}

std::size_t page_reserve(std::optional<std::uint64_t> limit) noexcept {
  if (limit && *limit > 0) return static_cast<std::size_t>(std::min(*limit, kPageReserveCap));
  return kUnlimitedPageReserve;
}

bool limited(std::optional<std::uint64_t> limit) noexcept {
  return limit && *limit > 0;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

Result<NeighborHitPage> decayed_page(const EdgeEndpointFilter& endpoints, std::vector<std::vector<NeighborHit>>& lists,
                                     const TombstoneUnions& unions, std::int64_t at, float lambda,
                                     std::optional<std::uint64_t> limit) {
  NeighborHitPage page;
  page.hits.reserve(page_reserve(limit));
  NeighborMergeStream stream(lists, std::nullopt, unions, at);
  while (auto hit = stream.next()) page.hits.push_back(*hit);
  apply_decay(page.hits, at, lambda);
  const bool policies = endpoints.may_hide();
  if (!policies && limited(limit) && *limit < page.hits.size()) {
    const auto cut = page.hits.begin() + static_cast<std::ptrdiff_t>(*limit);
    std::partial_sort(page.hits.begin(), cut, page.hits.end(), heavier);
    page.hits.erase(cut, page.hits.end());
    return page;
  }
  std::stable_sort(page.hits.begin(), page.hits.end(), heavier);
  if (policies) {
    if (auto ok = drop_prune_hidden(endpoints, page.hits); !ok) return fail(std::move(ok.error()));
  }
  if (limited(limit) && *limit < page.hits.size()) page.hits.resize(static_cast<std::size_t>(*limit));
  return page;
}

// A limited page under prune policies: candidates are drawn in batches, each batch's neighbours checked
// with one metadata lookup, until the page is full or the candidates end.
Result<NeighborHitPage> pruned_limited_page(const EdgeEndpointFilter& endpoints, NeighborMergeStream& stream,
                                            std::uint64_t limit) {
  NeighborHitPage page;
  page.hits.reserve(page_reserve(limit));
  const std::uint64_t batch_size = std::min(saturating_mul(limit, 4), kPruneBatchCap);
  std::vector<NeighborHit> batch;
  batch.reserve(static_cast<std::size_t>(batch_size));
  while (true) {
    batch.clear();
    while (batch.size() < batch_size) {
      auto hit = stream.next();
      if (!hit) break;
      batch.push_back(*hit);
    }
    if (batch.empty()) return page;
    const std::vector<NodeId> ids = distinct_neighbor_ids(batch);
    auto hidden = endpoints.hidden_endpoints(ids);
    if (!hidden) return fail(std::move(hidden.error()));
    for (const NeighborHit& hit : batch) {
      if (hidden->contains(hit.node_id)) continue;
      page.hits.push_back(hit);
      if (page.hits.size() == limit) {
        page.next_cursor = hit.edge_id;
        return page;
      }
    }
    if (stream.exhausted()) return page;
  }
}

}  // namespace

TombstoneUnions TombstoneUnions::collect(const ReadView& view, SeqNo read_seq) {
  const SourceList sources = SourceList::of_view(view, read_seq);
  return TombstoneUnions{sources.collect_deleted_node_ids(), sources.collect_deleted_edge_ids()};
}

std::int64_t graph_query_time(std::optional<std::int64_t> at_epoch) noexcept {
  if (at_epoch) return *at_epoch;
  return now_millis_i64();
}

float neighbor_decay_factor(std::int64_t at, std::int64_t valid_from, float lambda) noexcept {
  // Two's-complement difference: a wrapped age is as meaningless as the times that produce it, but defined.
  std::int64_t age = static_cast<std::int64_t>(static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(valid_from));
  if (age < 0) age = 0;
  const float hours = static_cast<float>(age) / kMillisPerHourAsFloat;
  return std::exp(hours * -lambda);
}

Status check_decay_lambda(std::optional<float> lambda) {
  if (lambda && *lambda < 0.0f) return fail(EngineError::invalid_operation("decay_lambda must be non-negative"));
  return {};
}

Status collect_node_neighbors(const ReadView& view, SeqNo read_seq, NodeId node, Direction direction,
                              const EdgeLabelFilter& labels, const TombstoneUnions& unions,
                              ActiveTombstones active_tombstones, std::vector<NeighborHit>& out) {
  LazyTombstones lazy(view, read_seq, &unions);
  return collect_merged(view, read_seq, node, direction, labels, lazy, active_tombstones, out);
}

Result<std::vector<NeighborHit>> graph_neighbors(const ReadView& view, SeqNo read_seq, const NeighborQuery& query,
                                                 const TombstoneUnions* unions) {
  if (auto ok = check_decay_lambda(query.decay_lambda); !ok) return fail(std::move(ok.error()));
  LazyTombstones lazy(view, read_seq, unions);
  const std::int64_t at = graph_query_time(query.at_epoch);
  std::vector<NeighborHit> hits;
  if (auto ok = collect_merged(view, read_seq, query.node_id, query.direction, walk_filter_for(query.label_tokens),
                               lazy, ActiveTombstones::Skip, hits);
      !ok) {
    return fail(std::move(ok.error()));
  }
  std::erase_if(hits, [&](const NeighborHit& hit) { return !neighbor_valid_at(hit, at); });
  if (decay_applies(query.decay_lambda)) {
    apply_decay(hits, at, *query.decay_lambda);
    if (hits.size() > 1) std::stable_sort(hits.begin(), hits.end(), heavier);
  }
  if (query.limit > 0 && hits.size() > query.limit) hits.resize(static_cast<std::size_t>(query.limit));
  return hits;
}

Result<std::vector<NeighborHit>> graph_neighbors_visible(const ReadView& view, SeqNo read_seq,
                                                         const NeighborQuery& query) {
  const EdgeEndpointFilter endpoints(view, read_seq);
  if (!endpoints.may_hide()) return graph_neighbors(view, read_seq, query);
  auto own = node_hidden(endpoints, query.node_id);
  if (!own) return fail(std::move(own.error()));
  if (*own) return std::vector<NeighborHit>{};
  NeighborQuery unlimited = query;
  unlimited.limit = 0;
  auto hits = graph_neighbors(view, read_seq, unlimited);
  if (!hits) return fail(std::move(hits.error()));
  if (auto ok = drop_prune_hidden(endpoints, *hits); !ok) return fail(std::move(ok.error()));
  if (query.limit > 0 && query.limit < hits->size()) hits->resize(static_cast<std::size_t>(query.limit));
  return hits;
}

NeighborMergedPage merge_neighbor_lists_page(std::vector<std::vector<NeighborHit>>&& lists,
                                             const TombstoneUnions& unions, std::int64_t at,
                                             std::optional<std::uint64_t> limit, std::optional<EdgeId> after) {
  std::vector<std::vector<NeighborHit>> owned = std::move(lists);
  NeighborMergedPage page;
  page.hits.reserve(page_reserve(limit));
  NeighborMergeStream stream(owned, after, unions, at);
  while (auto hit = stream.next()) {
    page.hits.push_back(*hit);
    if (limited(limit) && page.hits.size() == *limit) {
      if (!stream.exhausted()) {
        page.has_more = true;
        page.cursor = hit->edge_id;
      }
      break;
    }
  }
  return page;
}

Result<NeighborHitPage> graph_neighbors_paged(const ReadView& view, SeqNo read_seq, const NeighborPageQuery& query) {
  if (auto ok = check_decay_lambda(query.decay_lambda); !ok) return fail(std::move(ok.error()));
  const std::int64_t at = graph_query_time(query.at_epoch);
  auto lists = per_source_lists(view, read_seq, query.node_id, query.direction, walk_filter_for(query.label_tokens));
  if (!lists) return fail(std::move(lists.error()));
  const bool any_hit = std::any_of(lists->begin(), lists->end(), [](const auto& list) { return !list.empty(); });
  if (!any_hit) return NeighborHitPage{};
  const TombstoneUnions unions = TombstoneUnions::collect(view, read_seq);
  const EdgeEndpointFilter endpoints(view, read_seq);
  auto own = node_hidden(endpoints, query.node_id);
  if (!own) return fail(std::move(own.error()));
  if (*own) return NeighborHitPage{};

  if (decay_applies(query.decay_lambda)) {
    return decayed_page(endpoints, *lists, unions, at, *query.decay_lambda, query.limit);
  }
  if (!endpoints.may_hide()) {
    NeighborMergedPage merged = merge_neighbor_lists_page(std::move(*lists), unions, at, query.limit, query.after);
    return NeighborHitPage{std::move(merged.hits), merged.has_more ? merged.cursor : std::nullopt};
  }
  NeighborMergeStream stream(*lists, query.after, unions, at);
  if (limited(query.limit)) return pruned_limited_page(endpoints, stream, *query.limit);
  NeighborHitPage page;
  page.hits.reserve(kUnlimitedPageReserve);
  while (auto hit = stream.next()) page.hits.push_back(*hit);
  if (auto ok = drop_prune_hidden(endpoints, page.hits); !ok) return fail(std::move(ok.error()));
  return page;
}

}  // namespace velvaroot
