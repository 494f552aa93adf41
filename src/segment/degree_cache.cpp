#include "segment/degree_cache.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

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

void add_into(DegreeCache::Map& map, NodeId node_id, const NodeDegreeDelta& delta) {
  if (delta.is_zero()) return;
  auto [it, inserted] = map.try_emplace(node_id);
  it->second.add(delta);
  if (it->second.is_zero()) map.erase(it);
}

// Adds the contribution of `edge` with every count multiplied by `sign` and every weight by the same sign.
// The steps and their order are the same for adding and removing, so float sums of one node see the same
// sequence of operands either way.
void apply_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge, std::int64_t sign) {
  const double w = sign * static_cast<double>(edge.weight);
  const bool counted = edge.valid_from <= edge.updated_at && edge.updated_at < edge.valid_to;
  const bool time_bounded = !(edge.valid_to == kOpenValidTo && edge.valid_from <= edge.created_at);
  const bool self_loop = edge.from == edge.to;
  if (counted) {
    if (self_loop) {
      degree_delta_map_add(map, edge.from,
                           {.out_count = sign,
                            .in_count = sign,
                            .out_weight_sum = w,
                            .in_weight_sum = w,
                            .self_loop_count = sign,
                            .self_loop_weight_sum = w});
    } else {
      degree_delta_map_add(map, edge.from, {.out_count = sign, .out_weight_sum = w});
      degree_delta_map_add(map, edge.to, {.in_count = sign, .in_weight_sum = w});
    }
  }
  if (time_bounded) {
    degree_delta_map_add(map, edge.from, {.time_bounded_count = sign});
    if (!self_loop) degree_delta_map_add(map, edge.to, {.time_bounded_count = sign});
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

void degree_deltas_add_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge) { apply_edge(map, edge, 1); }

void degree_deltas_remove_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge) { apply_edge(map, edge, -1); }

void degree_deltas_apply_op(const WalOp& op, const EdgeDegreeFields& previous, DegreeDeltaMap& map) {
  if (const auto* upsert = op.get_if<WalOp::Edge>()) {
    if (previous.present) degree_deltas_remove_edge(map, previous);
    degree_deltas_add_edge(map, EdgeDegreeFields::of(upsert->record));
  } else if (op.is<WalOp::DeleteEdge>()) {
    if (previous.present) degree_deltas_remove_edge(map, previous);
  }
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
  const auto it = map.find(x);
  return it == map.end() ? nullptr : &it->second;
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
    for (const auto& map : shard->maps) {
      for (const auto& [id, delta] : *map) {
        if (!delta.is_zero()) entries.push_back(DegreeEntry{.node_id = id, .delta = delta});
      }
    }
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
  auto& shard = builder.shards_[DegreeCache::shard_index(node_id)];
  if (!shard) internal_fault("degree cache builder used after finish");
  if (!owned_alone(shard)) shard = std::make_shared<DegreeCache::Shard>(*shard);
  auto& map = shard->maps[DegreeCache::map_index(node_id)];
  if (!owned_alone(map)) map = std::make_shared<DegreeCache::Map>(*map);
  add_into(*map, node_id, delta);
}

std::shared_ptr<const DegreeCache> DegreeCacheBuilder::finish() {
  for (auto& shard : shards_) {
    if (!shard) internal_fault("degree cache builder used after finish");
    if (!owned_alone(shard)) continue;
    for (auto& map : shard->maps) {
      if (owned_alone(map)) std::erase_if(*map, [](const auto& kv) { return kv.second.is_zero(); });
    }
  }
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

}  // namespace velvaroot
