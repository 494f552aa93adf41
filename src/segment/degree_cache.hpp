// Degree bookkeeping of committed edges: the per-commit delta map, the copy-on-write DegreeCache that each
// memtable carries, and the layered lookup that answers a node's degree without walking adjacency.
//
// Threads: a cache has one writer at a time (the coordinator thread at commit, or the opening thread during
// log replay before readers exist) and any number of lock-free readers. A published cache, and every shard
// and map it references, is never modified again; an update builds a new cache that shares every shard and
// map it did not touch. Readers keep what they read alive through the shared_ptr they hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/records.hpp"
#include "common/siphash.hpp"
#include "segment/node_degree_delta.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

class DegreeSidecar;

// The fields of an edge version that decide its degree contribution; `present` is false when the edge
// had no version before the operation (never written, or deleted).
struct EdgeDegreeFields {
  bool present = false;
  NodeId from = 0;
  NodeId to = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  float weight = 0.0f;

  static EdgeDegreeFields absent() noexcept { return {}; }
  static EdgeDegreeFields of(const EdgeRecord& edge) noexcept {
    return {.present = true,
            .from = edge.from,
            .to = edge.to,
            .created_at = edge.created_at,
            .updated_at = edge.updated_at,
            .valid_from = edge.valid_from,
            .valid_to = edge.valid_to,
            .weight = edge.weight};
  }
  friend bool operator==(const EdgeDegreeFields&, const EdgeDegreeFields&) = default;
};

// Node id to delta; never holds a zero delta. One per commit (one for a whole log replay).
using DegreeDeltaMap = std::unordered_map<NodeId, NodeDegreeDelta, IdHash>;

// Adds `delta` into the node's entry: a zero delta is ignored, an entry that becomes zero is removed.
void degree_delta_map_add(DegreeDeltaMap& map, NodeId node_id, const NodeDegreeDelta& delta);

// A commit's deltas as a list in op order, folded per node only when accumulated: gathering them costs no
// allocation per entry, and the folded sums are exactly those a DegreeDeltaMap would hold.
struct DegreeDeltaList {
  std::vector<DegreeEntry> entries;
};

// The contribution of one edge version. It counts when valid_from <= updated_at < valid_to; it is time
// bounded unless valid_to is open (INT64_MAX) and valid_from <= created_at. A self-loop counts once as
// out, in and self-loop of its node; a time-bounded self-loop adds its marker once.
void degree_deltas_add_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge);
// The same steps with every count -1 and every weight negated. `edge.present` is not consulted.
void degree_deltas_remove_edge(DegreeDeltaMap& map, const EdgeDegreeFields& edge);

// Records the degree effect of one op that has just been applied to the memtable. `previous` is the edge's
// newest version visible just before the op (including earlier ops of the same commit or batch). An edge
// upsert removes the previous version (if present) and adds the new one; an edge delete removes the
// previous version (if present); every other op changes nothing. Cannot fail.
void degree_deltas_apply_op(const WalOp& op, const EdgeDegreeFields& previous, DegreeDeltaMap& map);
void degree_deltas_apply_op(const WalOp& op, const EdgeDegreeFields& previous, DegreeDeltaList& list);

// A node's degree from bookkeeping alone, when the bookkeeping can answer.
struct CachedDegree {
  std::uint32_t out_count = 0;
  std::uint32_t in_count = 0;
  std::uint32_t self_loop_count = 0;
  // Each sum is 0.0 when its clamped count is 0.
  double out_weight_sum = 0.0;
  double in_weight_sum = 0.0;
  double self_loop_weight_sum = 0.0;
  friend bool operator==(const CachedDegree&, const CachedDegree&) = default;
};

class DegreeCacheBuilder;

// 8 shards of 128 maps: node id x lives in shard (x >> 7) & 7, map x & 127, so one commit's copy-on-write
// clones only the maps it touches. A map is a vector sorted by node id: cloning it is one allocation, and a
// commit that touches every map (a bulk load) rebuilds each by one merge instead of one node per entry.
class DegreeCache {
 public:
  static constexpr std::size_t kShardCount = 8;
  static constexpr std::size_t kMapsPerShard = 128;
  // Sorted by node id ascending, each id once, never a zero delta.
  using Map = std::vector<DegreeEntry>;
  struct Shard {
    std::array<std::shared_ptr<Map>, kMapsPerShard> maps;
  };

  static constexpr std::size_t shard_index(NodeId x) noexcept { return (x >> 7) & 7; }
  static constexpr std::size_t map_index(NodeId x) noexcept { return x & 127; }

  // A cache of empty maps: the active cache of a new memtable, and the base that replay fills.
  static std::shared_ptr<const DegreeCache> new_empty();

  // Opens `cache` for a series of degree_delta_map_insert calls. The cache itself is not changed; pass
  // the last reference (std::move) and its shards and maps are reused in place instead of copied.
  static DegreeCacheBuilder begin_update(std::shared_ptr<const DegreeCache> cache);
  static std::shared_ptr<const DegreeCache> finish_update(DegreeCacheBuilder&& builder);

  // This layer's delta of the node, or null. One hash probe; no lock, no allocation.
  const NodeDegreeDelta* find(NodeId x) const noexcept;

  // Every entry, sorted by node id ascending: what a flush writes as the segment's degree sidecar.
  std::vector<DegreeEntry> sorted_entries() const;
  std::size_t entry_count() const noexcept;

  // Identity of one map, for checking what an update shared with its predecessor.
  const void* map_identity(std::size_t shard, std::size_t map) const noexcept {
    return shards_[shard]->maps[map].get();
  }

  // The node's degree summed over all layers of one read view: the active memtable's cache, every frozen
  // memtable's cache in the view's order (null entries add nothing) and every segment's degree sidecar,
  // newest first. None when a segment has no sidecar (null) or when the total time-bounded count is
  // positive: then the caller walks memtables and adjacency. Counts are clamped to the u32 range. Reads
  // only published snapshots and mapped bytes: no lock, no allocation.
  static std::optional<CachedDegree> get(const DegreeCache& active, std::span<const DegreeCache* const> frozen,
                                         std::span<const DegreeSidecar* const> segments, NodeId x) noexcept;

 private:
  friend class DegreeCacheBuilder;
  explicit DegreeCache(std::array<std::shared_ptr<Shard>, kShardCount> shards) : shards_(std::move(shards)) {}

  std::array<std::shared_ptr<Shard>, kShardCount> shards_;
};

// A cache being updated: privately held references to the 8 shards and the deltas inserted so far, in
// insertion order. finish() merges them into the maps they touch; a shard or map is changed in place only
// while this builder holds its sole reference, otherwise it is rebuilt as a new one.
class DegreeCacheBuilder {
 public:
  static DegreeCacheBuilder from_cache(std::shared_ptr<const DegreeCache> cache);

  // Merges the inserted deltas and wraps the shards as a new cache. The builder is spent afterwards.
  std::shared_ptr<const DegreeCache> finish();

 private:
  friend void degree_delta_map_insert(DegreeCacheBuilder& builder, NodeId node_id, const NodeDegreeDelta& delta);
  // Hands its folded list over as the pending deltas instead of inserting them one by one.
  friend std::shared_ptr<const DegreeCache> degree_delta_accumulate(const std::shared_ptr<const DegreeCache>& active,
                                                                    DegreeDeltaList&& deltas);
  DegreeCacheBuilder() = default;

  std::array<std::shared_ptr<DegreeCache::Shard>, DegreeCache::kShardCount> shards_;
  std::vector<DegreeEntry> pending_;
};

// Adds one node's delta into the builder; a zero delta is ignored and an entry that sums to zero is
// removed. The sums are those of adding each delta in insertion order.
void degree_delta_map_insert(DegreeCacheBuilder& builder, NodeId node_id, const NodeDegreeDelta& delta);

// Folds a commit's delta map into `active` and returns the cache to install; an empty map returns `active`
// itself (no new cache). The map is consumed.
std::shared_ptr<const DegreeCache> degree_delta_accumulate(const std::shared_ptr<const DegreeCache>& active,
                                                           DegreeDeltaMap&& deltas);
// The same for a commit's delta list; the list is left empty.
std::shared_ptr<const DegreeCache> degree_delta_accumulate(const std::shared_ptr<const DegreeCache>& active,
                                                           DegreeDeltaList&& deltas);

}  // namespace velvaroot
