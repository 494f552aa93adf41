#include "segment/degree_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "segment/degree_sidecar.hpp"

namespace velvaroot {

namespace {

constexpr std::int64_t kOpenValidTo = std::numeric_limits<std::int64_t>::max();

// True when `ptr` is the only reference. Readers only ever reach a shard or map through a published cache,
// so a sole reference held by the builder cannot be copied concurrently. The acquire fence pairs with the
// release of the last reader that dropped its reference, so that reader's reads happen before our writes.
template <class T>
bool owned_alone(const std::shared_ptr<T>& ptr) noexcept {
  if (ptr.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void add_into(DegreeDeltaMap& map, NodeId node_id, const NodeDegreeDelta& delta) {
  if (delta.is_zero()) return;
  auto [it, inserted] = map.try_emplace(node_id);
  it->second.add(delta);
  if (it->second.is_zero()) map.erase(it);
}

void add_into(DegreeDeltaList& list, NodeId node_id, const NodeDegreeDelta& delta) {
  if (!delta.is_zero()) list.entries.push_back(DegreeEntry{.node_id = node_id, .delta = delta});
}

// One step of the map rule on a single entry held outside any map: a zero delta is ignored, an entry is
// created at zero on first use and dropped when it sums to zero again. Folding a node's deltas with it in
// order gives exactly the sums that adding them one by one into a map gives.
void fold_step(std::optional<NodeDegreeDelta>& entry, const NodeDegreeDelta& delta) noexcept {
  if (delta.is_zero()) return;
  if (!entry) entry.emplace();
  entry->add(delta);
  if (entry->is_zero()) entry.reset();
}

// Orders entries by the map that holds them, then by node id.
bool map_then_node_less(const DegreeEntry& a, const DegreeEntry& b) noexcept {
  const auto key = [](NodeId x) { return std::tuple(DegreeCache::shard_index(x), DegreeCache::map_index(x), x); };
  return key(a.node_id) < key(b.node_id);
}

// Sorts entries by map_then_node_less, stably. A large commit's entries are first dealt into their maps
// in one pass (a stable counting sort on the map), then each map's short run is sorted by node id: the same
// order as one stable sort of the whole list, without its passes over all of it. The dealing and sorting
// move 32-bit positions, not entries, and the entries then follow their positions in place: a bulk commit's
// list is the largest buffer of its degree update, and a sorted copy of it would double that.
void sort_by_map_then_node(std::vector<DegreeEntry>& entries) {
  constexpr std::size_t kMaps = DegreeCache::kShardCount * DegreeCache::kMapsPerShard;
  if (entries.size() < 4 * kMaps || entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(entries.begin(), entries.end(), map_then_node_less);
    return;
  }
  const auto map_of = [](NodeId x) {
    return DegreeCache::shard_index(x) * DegreeCache::kMapsPerShard + DegreeCache::map_index(x);
  };
  std::vector<std::size_t> starts(kMaps + 1, 0);
  for (const DegreeEntry& e : entries) ++starts[map_of(e.node_id) + 1];
  for (std::size_t m = 0; m < kMaps; ++m) starts[m + 1] += starts[m];
  // source[p]: the position, in the list as given, of the entry that belongs at position p.
  std::vector<std::uint32_t> source(entries.size());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::uint32_t i = 0; i < entries.size(); ++i) source[next[map_of(entries[i].node_id)]++] = i;
  }
  // Within a map, equal node ids keep their order of arrival: positions break the tie, which is what a
  // stable sort would keep. A map's run is sorted as (node id, position) pairs in a scratch list of one
  // run's length, so the comparisons read neither the entries nor the whole list.
  std::vector<std::pair<NodeId, std::uint32_t>> run;
  for (std::size_t m = 0; m < kMaps; ++m) {
    run.clear();
    for (std::size_t p = starts[m]; p < starts[m + 1]; ++p) run.emplace_back(entries[source[p]].node_id, source[p]);
    std::sort(run.begin(), run.end());
    for (std::size_t k = 0; k < run.size(); ++k) source[starts[m] + k] = run[k].second;
  }
  // Each cycle of the permutation is walked once: a position takes the entry from its source, which is then
  // free for the entry from its own source. A position done points at itself.
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (source[start] == start) continue;
    const DegreeEntry held = entries[start];
    std::size_t at = start;
    while (true) {
      const std::size_t from = source[at];
      source[at] = static_cast<std::uint32_t>(at);
      if (from == start) {
        entries[at] = held;
        break;
      }
      entries[at] = entries[from];
      at = from;
    }
  }
}

// The sorted map `old` with the deltas of `run` (one map's, sorted by node id, each node's in insertion
// order) added.
DegreeCache::Map merged_map(const DegreeCache::Map& old, std::span<const DegreeEntry> run) {
  DegreeCache::Map out;
  out.reserve(old.size() + run.size());
  auto held = old.begin();
  for (std::size_t i = 0; i < run.size();) {
    const NodeId id = run[i].node_id;
    while (held != old.end() && held->node_id < id) out.push_back(*held++);
    std::optional<NodeDegreeDelta> entry;
    if (held != old.end() && held->node_id == id) entry = (held++)->delta;
    for (; i < run.size() && run[i].node_id == id; ++i) fold_step(entry, run[i].delta);
    if (entry) out.push_back(DegreeEntry{.node_id = id, .delta = *entry});
  }
  out.insert(out.end(), held, old.end());
  return out;
}

// Adds the contribution of `edge` with every count multiplied by `sign` and every weight by the same sign.
// The steps and their order are the same for adding and removing, so float sums of one node see the same
// sequence of operands either way.
template <class Deltas>
void apply_edge(Deltas& map, const EdgeDegreeFields& edge, std::int64_t sign) {
  const double w = sign * static_cast<double>(edge.weight);
  const bool counted = edge.valid_from <= edge.updated_at && edge.updated_at < edge.valid_to;
  const bool time_bounded = !(edge.valid_to == kOpenValidTo && edge.valid_from <= edge.created_at);
  const bool self_loop = edge.from == edge.to;
  if (counted) {
    if (self_loop) {
      add_into(map, edge.from,
               {.out_count = sign,
                .in_count = sign,
                .out_weight_sum = w,
                .in_weight_sum = w,
                .self_loop_count = sign,
                .self_loop_weight_sum = w});
    } else {
      add_into(map, edge.from, {.out_count = sign, .out_weight_sum = w});
      add_into(map, edge.to, {.in_count = sign, .in_weight_sum = w});
    }
  }
  if (time_bounded) {
    add_into(map, edge.from, {.time_bounded_count = sign});
    if (!self_loop) add_into(map, edge.to, {.time_bounded_count = sign});
  }
}

std::uint32_t clamp_count(std::int64_t total) noexcept {
  if (total <= 0) return 0;
  if (total > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Delta maps

void degree_delta_map_add(DegreeDeltaMap& map, NodeId node_id, const NodeDegreeDelta& delta) {
  add_into(map, node_id, delta);
}

void degree_deltas_add_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge) {
  apply_edge(map, edge, 1);
}

void degree_deltas_remove_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge) {
  apply_edge(map, edge, -1);
}

template <class Deltas>
void apply_op(const WalOp& op, const EdgeDegreeFields& previous, Deltas& deltas) {
  if (const auto* upsert = op.get_if<WalOp::Edge>()) {
    if (previous.present) apply_edge(deltas, previous, -1);
    apply_edge(deltas, EdgeDegreeFields::of(upsert->record), 1);
  } else if (op.is<WalOp::DeleteEdge>()) {
    if (previous.present) apply_edge(deltas, previous, -1);
  }
}

void degree_deltas_apply_op(const WalOp& op, const EdgeDegreeFields& previous, DegreeDeltaMap& map) {
  apply_op(op, previous, map);
}

void degree_deltas_apply_op(const WalOp& op, const EdgeDegreeFields& previous, DegreeDeltaList& list) {
  apply_op(op, previous, list);
}

// ---------------------------------------------------------------------------------------------------
// The cache

std::shared_ptr<const DegreeCache> DegreeCache::new_empty() {
  std::array<std::shared_ptr<Shard>, kShardCount> shards;
  for (auto& shard : shards) {
    shard = std::make_shared<Shard>();
    for (auto& map : shard->maps) map = std::make_shared<Map>();
  }
  return std::shared_ptr<const DegreeCache>(new DegreeCache(std::move(shards)));
}

DegreeCacheBuilder DegreeCache::begin_update(std::shared_ptr<const DegreeCache> cache) {
  return DegreeCacheBuilder::from_cache(std::move(cache));
}

std::shared_ptr<const DegreeCache> DegreeCache::finish_update(DegreeCacheBuilder&& builder) {
  return builder.finish();
}

const NodeDegreeDelta* DegreeCache::find(NodeId x) const noexcept {
  const Map& map = *shards_[shard_index(x)]->maps[map_index(x)];
  const auto it =
      std::lower_bound(map.begin(), map.end(), x, [](const DegreeEntry& e, NodeId id) { return e.node_id < id; });
  return it != map.end() && it->node_id == x ? &it->delta : nullptr;
}

std::size_t DegreeCache::entry_count() const noexcept {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    for (const auto& map : shard->maps) n += map->size();
  }
  return n;
}

std::vector<DegreeEntry> DegreeCache::sorted_entries() const {
  std::vector<DegreeEntry> entries;
  entries.reserve(entry_count());
  for (const auto& shard : shards_) {
    for (const auto& map : shard->maps) entries.insert(entries.end(), map->begin(), map->end());
  }
  std::sort(entries.begin(), entries.end(),
            [](const DegreeEntry& a, const DegreeEntry& b) { return a.node_id < b.node_id; });
  return entries;
}

std::optional<CachedDegree> DegreeCache::get(const DegreeCache& active, std::span<const DegreeCache* const> frozen,
                                             std::span<const DegreeSidecar* const> segments, NodeId x) noexcept {
  NodeDegreeDelta total;
  if (const NodeDegreeDelta* d = active.find(x)) total.add(*d);
  for (const DegreeCache* cache : frozen) {
    if (cache == nullptr) continue;
    if (const NodeDegreeDelta* d = cache->find(x)) total.add(*d);
  }
  for (const DegreeSidecar* sidecar : segments) {
    // A segment without its sidecar leaves a hole in the sum that only a walk can fill.
    if (sidecar == nullptr) return std::nullopt;
    if (auto d = sidecar->find(x)) total.add(*d);
  }
  // Each edge was counted as of its own updated_at; while any edge here depends on time, "now" may differ.
  if (total.time_bounded_count > 0) return std::nullopt;
  CachedDegree out;
  out.out_count = clamp_count(total.out_count);
  out.in_count = clamp_count(total.in_count);
  out.self_loop_count = clamp_count(total.self_loop_count);
  out.out_weight_sum = out.out_count == 0 ? 0.0 : total.out_weight_sum;
  out.in_weight_sum = out.in_count == 0 ? 0.0 : total.in_weight_sum;
  out.self_loop_weight_sum = out.self_loop_count == 0 ? 0.0 : total.self_loop_weight_sum;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Updating

DegreeCacheBuilder DegreeCacheBuilder::from_cache(std::shared_ptr<const DegreeCache> cache) {
  if (!cache) internal_fault("degree cache update started without a cache");
  DegreeCacheBuilder builder;
  builder.shards_ = cache->shards_;
  // Dropping our reference to the cache lets a caller who passed the last one update it in place.
  cache.reset();
  return builder;
}

void degree_delta_map_insert(DegreeCacheBuilder& builder, NodeId node_id, const NodeDegreeDelta& delta) {
  if (delta.is_zero()) return;
  if (!builder.shards_[DegreeCache::shard_index(node_id)]) internal_fault("degree cache builder used after finish");
  builder.pending_.push_back(DegreeEntry{.node_id = node_id, .delta = delta});
}

std::shared_ptr<const DegreeCache> DegreeCacheBuilder::finish() {
  for (auto& shard : shards_) {
    if (!shard) internal_fault("degree cache builder used after finish");
  }
  // Stable: each node's deltas stay in insertion order, which fixes its float sums.
  if (!std::is_sorted(pending_.begin(), pending_.end(), map_then_node_less)) sort_by_map_then_node(pending_);
  const std::span<const DegreeEntry> pending(pending_);
  for (std::size_t begin = 0; begin < pending.size();) {
    const std::size_t s = DegreeCache::shard_index(pending[begin].node_id);
    const std::size_t m = DegreeCache::map_index(pending[begin].node_id);
    std::size_t end = begin + 1;
    while (end < pending.size() && DegreeCache::shard_index(pending[end].node_id) == s &&
           DegreeCache::map_index(pending[end].node_id) == m) {
      ++end;
    }
    auto& shard = shards_[s];
    if (!owned_alone(shard)) shard = std::make_shared<DegreeCache::Shard>(*shard);
    auto& map = shard->maps[m];
    DegreeCache::Map merged = merged_map(*map, pending.subspan(begin, end - begin));
    if (owned_alone(map)) {
      *map = std::move(merged);
    } else {
      map = std::make_shared<DegreeCache::Map>(std::move(merged));
    }
    begin = end;
  }
  pending_.clear();
  return std::shared_ptr<const DegreeCache>(new DegreeCache(std::move(shards_)));
}

std::shared_ptr<const DegreeCache> degree_delta_accumulate(const std::shared_ptr<const DegreeCache>& active,
                                                           DegreeDeltaMap&& deltas) {
  if (deltas.empty()) return active;
  DegreeCacheBuilder builder = DegreeCacheBuilder::from_cache(active);
  for (const auto& [node_id, delta] : deltas) degree_delta_map_insert(builder, node_id, delta);
  deltas.clear();
  return builder.finish();
}

std::shared_ptr<const DegreeCache> degree_delta_accumulate(const std::shared_ptr<const DegreeCache>& active,
                                                           DegreeDeltaList&& deltas) {
  std::vector<DegreeEntry>& entries = deltas.entries;
  // Node writes carry no degree changes: the cache stays as it is, without touching its shards.
  if (entries.empty()) return active;
  // Grouped per node in op order, then folded by the map rule: the same per-commit sums a DegreeDeltaMap
  // gathers, and already in the order the builder merges them.
  sort_by_map_then_node(entries);
  // Folded in place: a node's sum overwrites the list at or before its first delta, so the list becomes
  // the builder's pending deltas as it stands, in the order finish() merges them, instead of being copied
  // into a second list of a commit's size.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size();) {
    const NodeId id = entries[i].node_id;
    std::optional<NodeDegreeDelta> sum;
    for (; i < entries.size() && entries[i].node_id == id; ++i) fold_step(sum, entries[i].delta);
    if (sum) entries[kept++] = DegreeEntry{.node_id = id, .delta = *sum};
  }
  if (kept == 0) {
    entries.clear();
    return active;
  }
  entries.resize(kept);
  DegreeCacheBuilder builder = DegreeCacheBuilder::from_cache(active);
  builder.pending_ = std::move(entries);
  entries.clear();
  return builder.finish();
}

}  // namespace velvaroot
