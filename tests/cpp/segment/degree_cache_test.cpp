/*
 * Tests how degree deltas are derived from log operations, how the sharded copy-on-write
 * DegreeCache folds them, and how DegreeCache::get adds up the active cache, frozen caches and
 * segment sidecars. First, table cases check the delta of single ops and the zero-dropping map.
 * Next come checks on the cache's shard and map layout, the sharing of untouched maps, in-place
 * replay, and that list and map folding agree bit for bit. The layered lookup is tested case by
 * case, then against a plain recount of live edges over random commits, freezes, flushes and
 * sidecar compactions.
 */
#include "segment/degree_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "segment/degree_sidecar.hpp"

namespace velvaroot {
namespace {

// A valid_to of this value marks an edge with no end; recount() treats only such edges as possibly
// unbounded.
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

// The defaults describe an edge from node 1 to node 2 with weight 1, every timestamp at 100 and no
// end, which recount() would count and not treat as bounded.
struct EdgeSpec {
  NodeId from = 1;
  NodeId to = 2;
  float weight = 1.0f;
  std::int64_t created_at = 100;
  std::int64_t updated_at = 100;
  std::int64_t valid_from = 100;
  std::int64_t valid_to = kOpen;
};

// The label is always 1, because the degree deltas in these tests never depend on it.
EdgeRecord edge(EdgeSpec s, EdgeId id = 1) {
  EdgeRecord e;
  e.id = id;
  e.from = s.from;
  e.to = s.to;
  e.label_id = 1;
  e.weight = s.weight;
  e.created_at = s.created_at;
  e.updated_at = s.updated_at;
  e.valid_from = s.valid_from;
  e.valid_to = s.valid_to;
  return e;
}

WalOp upsert(EdgeSpec s) { return WalOp{WalOp::Edge{edge(s)}}; }
// The edge's previous version, in the form degree_deltas_apply_op takes as previous.
EdgeDegreeFields prev(EdgeSpec s) { return EdgeDegreeFields::of(edge(s)); }

// The map's iteration order is not relied on: entries are sorted by node id before they are
// compared.
std::vector<DegreeEntry> sorted(const DegreeDeltaMap& map) {
  std::vector<DegreeEntry> out;
  for (const auto& [id, d] : map) out.push_back({id, d});
  std::sort(out.begin(), out.end(), [](const DegreeEntry& a, const DegreeEntry& b) { return a.node_id < b.node_id; });
  return out;
}

NodeDegreeDelta out1(double w) { return {.out_count = 1, .out_weight_sum = w}; }
NodeDegreeDelta in1(double w) { return {.in_count = 1, .in_weight_sum = w}; }
NodeDegreeDelta marker(std::int64_t n) { return {.time_bounded_count = n}; }

TEST(DegreeDeltas, EffectOfOneOperation) {
  struct Case {
    const char* name;
    WalOp op;
    EdgeDegreeFields previous;
    std::vector<DegreeEntry> expected;
  };
  // An edge counts when valid_from <= updated_at < valid_to, and it is time bounded unless
  // valid_to is kOpen and valid_from <= created_at. For example, updated 50 with valid_from 100
  // does not count, and since 100 > created_at 50 it yields only markers. A re-upsert from weight
  // 1.5 to 2.0 adds +0.5 to both ends and leaves the counts alone. A bounded self-loop marks node
  // 7 once, not twice. Ops that are not edge ops add nothing.
  const std::vector<Case> cases = {
      {"new counted edge", upsert({.weight = 1.5f}), EdgeDegreeFields::absent(), {{1, out1(1.5)}, {2, in1(1.5)}}},
      {"re-upsert with the same fields", upsert({.weight = 1.5f}), prev({.weight = 1.5f}), {}},
      {"re-upsert with a new weight", upsert({.weight = 2.0f}), prev({.weight = 1.5f}),
       {{1, {.out_weight_sum = 0.5}}, {2, {.in_weight_sum = 0.5}}}},
      {"target moved from 2 to 3", upsert({.to = 3, .weight = 1.5f}), prev({.weight = 1.5f}),
       {{2, {.in_count = -1, .in_weight_sum = -1.5}}, {3, in1(1.5)}}},
      {"source moved from 1 to 4", upsert({.from = 4, .weight = 0.5f}), prev({.weight = 0.5f}),
       {{1, {.out_count = -1, .out_weight_sum = -0.5}}, {4, out1(0.5)}}},
      {"delete of a present edge", WalOp{WalOp::DeleteEdge{.id = 1, .deleted_at = 200}}, prev({.weight = 0.25f}),
       {{1, {.out_count = -1, .out_weight_sum = -0.25}}, {2, {.in_count = -1, .in_weight_sum = -0.25}}}},
      {"delete without previous version", WalOp{WalOp::DeleteEdge{.id = 1, .deleted_at = 200}},
       EdgeDegreeFields::absent(), {}},
      {"counted self-loop", upsert({.from = 7, .to = 7, .weight = 2.5f}), EdgeDegreeFields::absent(),
       {{7,
         {.out_count = 1,
          .in_count = 1,
          .out_weight_sum = 2.5,
          .in_weight_sum = 2.5,
          .self_loop_count = 1,
          .self_loop_weight_sum = 2.5}}}},
      {"time-bounded self-loop marks once", upsert({.from = 7, .to = 7, .weight = 1.0f, .valid_to = 500}),
       EdgeDegreeFields::absent(),
       {{7,
         {.out_count = 1,
          .in_count = 1,
          .out_weight_sum = 1.0,
          .in_weight_sum = 1.0,
          .self_loop_count = 1,
          .self_loop_weight_sum = 1.0,
          .time_bounded_count = 1}}}},
      {"updated before valid_from: marker only",
       upsert({.created_at = 50, .updated_at = 50, .valid_from = 100}), EdgeDegreeFields::absent(),
       {{1, marker(1)}, {2, marker(1)}}},
      {"updated at valid_to: marker only", upsert({.updated_at = 300, .valid_to = 300}), EdgeDegreeFields::absent(),
       {{1, marker(1)}, {2, marker(1)}}},
      {"open edge starting after creation is time bounded", upsert({.updated_at = 150, .valid_from = 101}),
       EdgeDegreeFields::absent(),
       {{1, {.out_count = 1, .out_weight_sum = 1.0, .time_bounded_count = 1}},
        {2, {.in_count = 1, .in_weight_sum = 1.0, .time_bounded_count = 1}}}},
      {"open edge starting at creation is not", upsert({.valid_from = 100}), EdgeDegreeFields::absent(),
       {{1, out1(1.0)}, {2, in1(1.0)}}},
      {"bounded edge becomes open", upsert({.weight = 1.0f}), prev({.weight = 1.0f, .valid_to = 900}),
       {{1, marker(-1)}, {2, marker(-1)}}},
      {"node upsert", WalOp{WalOp::Node{}}, prev({}), {}},
      {"node delete", WalOp{WalOp::DeleteNode{.id = 1, .deleted_at = 5}}, prev({}), {}},
      {"edge label", WalOp{WalOp::EnsureEdgeLabel{.name = "KNOWS", .label_id = 1}}, prev({}), {}},
      {"batch marker", WalOp{WalOp::BeginAtomicBatch{.first_seq = 1, .op_count = 2}}, prev({}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DegreeDeltaMap map;
    degree_deltas_apply_op(c.op, c.previous, map);
    EXPECT_EQ(sorted(map), c.expected);
  }
}

TEST(DegreeDeltas, DeletingTwiceInOneCommitCountsOnce) {
  // The caller resolves each op's previous version including earlier ops of the same commit.
  DegreeDeltaMap map;
  // The second delete sees an absent previous version, as the caller would resolve it, so it
  // subtracts nothing more.
  const WalOp del{WalOp::DeleteEdge{.id = 1, .deleted_at = 200}};
  degree_deltas_apply_op(del, prev({.weight = 2.0f}), map);
  degree_deltas_apply_op(del, EdgeDegreeFields::absent(), map);
  EXPECT_EQ(sorted(map), (std::vector<DegreeEntry>{{1, {.out_count = -1, .out_weight_sum = -2.0}},
                                                   {2, {.in_count = -1, .in_weight_sum = -2.0}}}));
}

TEST(DegreeDeltas, MapDropsZeroesAndIgnoresZeroDeltas) {
  DegreeDeltaMap map;
  // An all-zero delta, and one whose only field is -0.0, create no entry.
  degree_delta_map_add(map, 5, {});
  degree_delta_map_add(map, 5, {.in_weight_sum = -0.0});
  EXPECT_TRUE(map.empty());
  degree_delta_map_add(map, 5, out1(1.0));
  // A +1 then a -1 on the same node cancel out and remove the entry rather than storing zeros.
  degree_delta_map_add(map, 5, {.out_count = -1, .out_weight_sum = -1.0});
  EXPECT_TRUE(map.empty());
}

// ---------------------------------------------------------------------------------------------------
// The cache

std::shared_ptr<const DegreeCache> with(const std::shared_ptr<const DegreeCache>& base,
                                        std::vector<DegreeEntry> entries) {
  // Gathers the entries into a map (which drops zeros) and folds it onto base, returning the new
  // cache; base itself is left as it was.
  DegreeDeltaMap map;
  for (const DegreeEntry& e : entries) degree_delta_map_add(map, e.node_id, e.delta);
  return degree_delta_accumulate(base, std::move(map));
}

TEST(DegreeCache, ShardAndMapOfANodeId) {
  // The expected values agree with map = id mod 128 and shard = (id / 128) mod 8: 1029 = 8·128 + 5
  // gives shard 0, map 5, and 133 = 128 + 5 gives shard 1, map 5.
  EXPECT_EQ(DegreeCache::shard_index(5), 0u);
  EXPECT_EQ(DegreeCache::map_index(5), 5u);
  EXPECT_EQ(DegreeCache::shard_index(1029), 0u);
  EXPECT_EQ(DegreeCache::map_index(1029), 5u);
  EXPECT_EQ(DegreeCache::shard_index(133), 1u);
  EXPECT_EQ(DegreeCache::map_index(133), 5u);
  EXPECT_EQ(DegreeCache::shard_index(~NodeId{0}), 7u);
  EXPECT_EQ(DegreeCache::map_index(~NodeId{0}), 127u);
}

TEST(DegreeCache, UpdatesCopyOnlyWhatTheyTouchAndLeaveSnapshotsAlone) {
  const auto empty = DegreeCache::new_empty();
  const auto a = with(empty, {{5, out1(1.0)}, {1029, in1(2.0)}});
  EXPECT_EQ(empty->entry_count(), 0u);
  ASSERT_NE(a->find(5), nullptr);
  EXPECT_EQ(*a->find(1029), in1(2.0));

  const auto b = with(a, {{5, {.out_count = -1, .out_weight_sum = -1.0}}, {133, out1(0.5)}});
  // The reader's snapshot `a` is unchanged.
  EXPECT_EQ(a->sorted_entries(), (std::vector<DegreeEntry>{{5, out1(1.0)}, {1029, in1(2.0)}}));
  EXPECT_EQ(b->sorted_entries(), (std::vector<DegreeEntry>{{133, out1(0.5)}, {1029, in1(2.0)}}));
  EXPECT_EQ(b->find(5), nullptr);  // cancelled to zero: removed, not stored as zero

  // Shard 0 map 5 and shard 1 map 5 were cloned; every other map is shared.
  for (std::size_t s = 0; s < DegreeCache::kShardCount; ++s) {
    for (std::size_t m = 0; m < DegreeCache::kMapsPerShard; ++m) {
      // Ids 5 and 1029 live in shard 0 map 5 and id 133 in shard 1 map 5, so only those two maps
      // may differ between a and b.
      const bool touched = m == 5 && s <= 1;
      EXPECT_EQ(a->map_identity(s, m) != b->map_identity(s, m), touched) << s << "/" << m;
    }
  }

  // An empty delta map installs no new cache.
  EXPECT_EQ(degree_delta_accumulate(b, DegreeDeltaMap{}), b);
}

TEST(DegreeCache, ReplayFillsAFreshCacheInPlace) {
  auto fresh = DegreeCache::new_empty();
  const void* map5 = fresh->map_identity(0, 5);
  DegreeCacheBuilder builder = DegreeCache::begin_update(std::move(fresh));
  // The builder may take in zero and cancelling deltas: 1029 goes +1 then -1, and 9 gets an empty
  // delta, so neither is left at the end.
  degree_delta_map_insert(builder, 5, out1(1.0));
  degree_delta_map_insert(builder, 1029, in1(1.0));
  degree_delta_map_insert(builder, 1029, {.in_count = -1, .in_weight_sum = -1.0});
  degree_delta_map_insert(builder, 9, {});
  const auto cache = DegreeCache::finish_update(std::move(builder));
  // The builder held the only reference, so nothing was copied.
  EXPECT_EQ(cache->map_identity(0, 5), map5);
  EXPECT_EQ(cache->sorted_entries(), (std::vector<DegreeEntry>{{5, out1(1.0)}}));
}

// A commit gathered as a list must install exactly the sums a map gathers, bit for bit: weights that do not
// add exactly (0.1, -0.0) make any change in the order of additions visible.
TEST(DegreeCache, ACommitListFoldsLikeACommitMap) {
  // A fresh seed each run; the trace prints it so a failure can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  // 0.1 and 0.3 are not exact in binary, 1e-8 is lost next to 7.0, and -0.0 vs 0.0 differ in bits,
  // so any reordering of additions can show up.
  const float weights[] = {0.1f, 0.3f, -0.0f, 0.0f, 1e-8f, 7.0f};
  std::vector<NodeId> nodes;
  // Twelve hot nodes whose deltas pile up; a large commit also spreads over thousands of others.
  for (int i = 0; i < 3000; ++i) nodes.push_back(pick(i < 12 ? 4096 : 1u << 20));
  bool large = false;
  // Small commits only touch the twelve hot nodes; in a large commit about half the endpoints come
  // from all 3000 ids.
  auto endpoint = [&] { return nodes[large && pick(2) == 0 ? pick(nodes.size()) : pick(12)]; };

  auto by_map = DegreeCache::new_empty();
  auto by_list = DegreeCache::new_empty();
  std::map<EdgeId, EdgeDegreeFields> live;
  for (int commit = 0; commit < 300; ++commit) {
    DegreeDeltaMap map;
    DegreeDeltaList list;
    // Now and then a commit as large as a bulk load's, whose entries are sorted map by map.
    large = commit % 60 == 59;
    const int ops = large ? 6000 : 1 + static_cast<int>(pick(12));
    for (int i = 0; i < ops; ++i) {
      const EdgeId id = 1 + pick(20);
      // Edge ids 1..20 repeat, so most ops replace or delete an edge that is already live.
      const EdgeDegreeFields previous = live.contains(id) ? live[id] : EdgeDegreeFields::absent();
      WalOp op;
      if (pick(4) == 0) {
        op = WalOp{WalOp::DeleteEdge{.id = id, .deleted_at = 1000}};
        live.erase(id);
      } else {
        EdgeRecord e = edge({.from = endpoint(),
                             .to = endpoint(),
                             .weight = weights[pick(std::size(weights))],
                             .valid_to = pick(6) == 0 ? 500 : kOpen},
                            id);
        live[id] = EdgeDegreeFields::of(e);
        op = WalOp{WalOp::Edge{std::move(e)}};
      }
      degree_deltas_apply_op(op, previous, map);
      degree_deltas_apply_op(op, previous, list);
    }
    const bool map_empty = map.empty();
    const auto before = by_list;
    by_map = degree_delta_accumulate(by_map, std::move(map));
    by_list = degree_delta_accumulate(by_list, std::move(list));
    // Folding consumes the list: its entries must be empty afterwards.
    EXPECT_TRUE(list.entries.empty());
    // Nothing left after folding installs no new cache, as with an empty map.
    if (map_empty) {
      EXPECT_EQ(by_list, before);
    }
    const auto expected = by_map->sorted_entries();
    const auto got = by_list->sorted_entries();
    ASSERT_EQ(got.size(), expected.size()) << "commit " << commit;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].node_id, expected[i].node_id);
      // memcmp, not ==, so that -0.0 against 0.0 and last-bit rounding differences count as
      // mismatches.
      ASSERT_EQ(std::memcmp(&got[i].delta, &expected[i].delta, sizeof(NodeDegreeDelta)), 0)
          << "node " << got[i].node_id << " commit " << commit;
    }
  }
}

TEST(DegreeCache, ReaderSnapshotIsStableWhileTheWriterCommits) {
  // Ids 5 and 1029 share shard 0 map 5 and id 133 sits in shard 1 map 5, so the snapshot reads
  // from maps the writer keeps replacing.
  auto active = with(DegreeCache::new_empty(), {{5, out1(1.0)}, {1029, in1(2.0)}, {133, out1(3.0)}});
  const auto snapshot = active;
  const auto expected = snapshot->sorted_entries();
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      for (const DegreeEntry& e : expected) {
        const NodeDegreeDelta* d = snapshot->find(e.node_id);
        if (d == nullptr || !(*d == e.delta)) mismatches.fetch_add(1);
      }
    }
  });
  for (int i = 0; i < 3000; ++i) {
    // 133 + 1024k lands in shard 1 map 5 for every k, the same map as 133, so every commit clones
    // a map the reader is reading.
    const NodeId shared_map = NodeId{133} + 1024 * static_cast<NodeId>(i % 7);
    active = with(active, {{5, out1(1.0)}, {1029, {.out_count = 1}}, {shared_map, in1(0.5)}});
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(snapshot->sorted_entries(), expected);
  // One from the initial entry plus one from each of the 3000 commits.
  EXPECT_EQ(active->find(5)->out_count, 3001);
}

// ---------------------------------------------------------------------------------------------------
// Layered lookups

class VectorMappedFile final : public MappedFile {
 public:
  // Serves sidecar bytes from memory, so a DegreeSidecar can be opened without a real file.
  explicit VectorMappedFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const noexcept override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Encodes the entries and opens the sidecar over the whole payload, from offset 0 to its full
// size.
std::shared_ptr<const DegreeSidecar> sidecar_of(const std::vector<DegreeEntry>& entries) {
  auto payload = degree_sidecar_encode(entries);
  EXPECT_TRUE(payload) << payload.error().display();
  // The size is read before the payload is moved into the mapped file.
  const std::size_t size = payload->size();
  auto opened = DegreeSidecar::open(std::make_shared<VectorMappedFile>(std::move(*payload)), 0, size);
  EXPECT_TRUE(opened) << opened.error().display();
  return std::make_shared<DegreeSidecar>(std::move(*opened));
}

TEST(DegreeCacheGet, AddsUpEveryLayer) {
  const NodeId x = 42;
  struct Case {
    const char* name;
    std::vector<DegreeEntry> active;
    std::vector<DegreeEntry> frozen;
    std::vector<DegreeEntry> segment;
    bool segment_has_sidecar;
    std::optional<CachedDegree> expected;
  };
  // Layers are added field by field, e.g. out_count 1 + 1 = 2 and out_weight_sum 1.0 + 0.5 = 1.5.
  // A positive time_bounded total (2 - 1 = 1) or a segment with no sidecar gives nullopt, while a
  // total of 0 or below still gives a value. A weight sum whose count is 0 reports 0.0, and counts
  // are clamped to 0 and to the u32 maximum.
  const std::vector<Case> cases = {
      {"no entry anywhere", {}, {}, {}, true, CachedDegree{}},
      {"a segment without sidecar", {{x, out1(1.0)}}, {}, {}, false, std::nullopt},
      {"one per layer",
       {{x, out1(1.0)}},
       {{x, in1(2.0)}},
       {{x, {.out_count = 1, .out_weight_sum = 0.5, .self_loop_count = 0}}},
       true,
       CachedDegree{.out_count = 2, .in_count = 1, .out_weight_sum = 1.5, .in_weight_sum = 2.0}},
      {"active +1 cancels segment -1", {{x, out1(1.0)}}, {}, {{x, {.out_count = -1, .out_weight_sum = -1.0}}},
       true, CachedDegree{}},
      {"time bounded total 1", {{x, {.out_count = 1, .time_bounded_count = 2}}}, {{x, marker(-1)}}, {}, true,
       std::nullopt},
      {"time bounded total 0", {{x, {.out_count = 1, .time_bounded_count = 1}}}, {{x, marker(-1)}}, {}, true,
       CachedDegree{.out_count = 1}},
      {"time bounded total negative", {{x, out1(1.0)}}, {}, {{x, marker(-1)}}, true,
       CachedDegree{.out_count = 1, .out_weight_sum = 1.0}},
      {"weight without count reports 0.0", {{x, {.out_weight_sum = 3.5, .in_weight_sum = 3.5}}}, {}, {}, true,
       CachedDegree{}},
      {"negative count clamps to 0", {{x, {.in_count = -3, .in_weight_sum = -1.0}}}, {}, {}, true, CachedDegree{}},
      {"huge count clamps to u32 max", {{x, {.self_loop_count = std::int64_t{1} << 40, .self_loop_weight_sum = 2.0}}},
       {}, {}, true, CachedDegree{.self_loop_count = 4294967295u, .self_loop_weight_sum = 2.0}},
      {"another node's entries do not leak", {{x + 1024, out1(1.0)}}, {{x + 1, out1(1.0)}}, {{x - 1, in1(1.0)}},
       true, CachedDegree{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto active = with(DegreeCache::new_empty(), c.active);
    const auto frozen = with(DegreeCache::new_empty(), c.frozen);
    const auto sidecar = sidecar_of(c.segment);
    const auto empty_sidecar = sidecar_of({});
    // A null frozen layer is passed in every case, and the expected values show it adds nothing.
    const std::vector<const DegreeCache*> frozen_layers = {frozen.get(), nullptr};
    // The second segment has an empty sidecar, or none at all when segment_has_sidecar is false,
    // which turns the result into nullopt.
    const std::vector<const DegreeSidecar*> segments = {sidecar.get(),
                                                        c.segment_has_sidecar ? empty_sidecar.get() : nullptr};
    EXPECT_EQ(DegreeCache::get(*active, frozen_layers, segments, x), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------------
// Randomized: commits, freezes, flushes and compactions against a plain recount of the live edges.

struct Recount {
  std::int64_t out = 0, in = 0, loops = 0, bounded = 0;
  double out_w = 0, in_w = 0, loop_w = 0;
};

// Reference result computed from scratch: any live bounded edge touching x gives nullopt, and
// otherwise counted edges are summed with the same rules the delta code applies.
std::optional<CachedDegree> recount(const std::map<EdgeId, EdgeRecord>& live, NodeId x) {
  Recount r;
  for (const auto& [id, e] : live) {
    if (e.from != x && e.to != x) continue;
    const bool counted = e.valid_from <= e.updated_at && e.updated_at < e.valid_to;
    const bool bounded = !(e.valid_to == kOpen && e.valid_from <= e.created_at);
    if (bounded) ++r.bounded;
    if (!counted) continue;
    const double w = e.weight;
    if (e.from == x) ++r.out, r.out_w += w;
    if (e.to == x) ++r.in, r.in_w += w;
    // A self-loop also raised out and in on the two lines above, as the self-loop cases in the
    // delta table expect.
    if (e.from == x && e.to == x) ++r.loops, r.loop_w += w;
  }
  if (r.bounded > 0) return std::nullopt;
  return CachedDegree{.out_count = static_cast<std::uint32_t>(r.out),
                      .in_count = static_cast<std::uint32_t>(r.in),
                      .self_loop_count = static_cast<std::uint32_t>(r.loops),
                      .out_weight_sum = r.out ? r.out_w : 0.0,
                      .in_weight_sum = r.in ? r.in_w : 0.0,
                      .self_loop_weight_sum = r.loops ? r.loop_w : 0.0};
}

// Collects the merged sidecar bytes in memory so they can be validated and reopened.
class BufferSink final : public DegreeSidecarSink {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> out;
};

void run_history(std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return rng() % n; };

  // Node ids spread over all shards, several sharing a map.
  std::vector<NodeId> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(pick(8192));
  // The largest id reaches the last shard and the last map.
  nodes.push_back(~NodeId{0});

  std::map<EdgeId, EdgeRecord> live;
  auto active = DegreeCache::new_empty();
  DegreeDeltaMap replay_map;  // everything since the active cache was created, as log replay would gather it
  std::vector<std::shared_ptr<const DegreeCache>> frozen;      // newest first
  std::vector<std::shared_ptr<const DegreeSidecar>> segments;  // newest first
  std::shared_ptr<const DegreeCache> held_snapshot;
  std::vector<DegreeEntry> held_entries;

  // Checks every node against recount() and also that replaying replay_map into a fresh cache
  // reproduces the active cache exactly.
  auto check_all = [&] {
    std::vector<const DegreeCache*> frozen_layers;
    for (const auto& f : frozen) frozen_layers.push_back(f.get());
    std::vector<const DegreeSidecar*> segment_layers;
    for (const auto& s : segments) segment_layers.push_back(s.get());
    for (NodeId x : nodes) {
      ASSERT_EQ(DegreeCache::get(*active, frozen_layers, segment_layers, x), recount(live, x)) << "node " << x;
    }
    // Log replay folds the same deltas into a fresh cache and must reach the same content.
    DegreeCacheBuilder builder = DegreeCache::begin_update(DegreeCache::new_empty());
    for (const auto& [id, d] : replay_map) degree_delta_map_insert(builder, id, d);
    ASSERT_EQ(DegreeCache::finish_update(std::move(builder))->sorted_entries(), active->sorted_entries());
  };

  for (int commit = 0; commit < 400; ++commit) {
    DegreeDeltaMap deltas;
    const int ops = 1 + static_cast<int>(pick(5));
    for (int i = 0; i < ops; ++i) {
      const EdgeId id = 1 + pick(30);
      const auto it = live.find(id);
      const EdgeDegreeFields previous =
          it == live.end() ? EdgeDegreeFields::absent() : EdgeDegreeFields::of(it->second);
      WalOp op;
      if (pick(4) == 0) {
        op = WalOp{WalOp::DeleteEdge{.id = id, .deleted_at = 1000}};
        live.erase(id);
      } else {
        EdgeRecord e;
        e.id = id;
        e.from = nodes[pick(nodes.size())];
        e.to = pick(6) == 0 ? e.from : nodes[pick(nodes.size())];
        // Multiples of 0.25 from -1.0 to 2.0 are exact in binary, so the sums do not depend on
        // order and can be compared with ASSERT_EQ.
        e.weight = 0.25f * static_cast<float>(static_cast<int>(pick(13)) - 4);  // exact sums
        e.created_at = static_cast<std::int64_t>(pick(100));
        e.updated_at = e.created_at + static_cast<std::int64_t>(pick(100));
        // Usually valid_from is 0–2 ticks before created_at, so open edges stay unbounded; one
        // time in five it is random in [0, 200).
        e.valid_from = pick(5) == 0 ? static_cast<std::int64_t>(pick(200))
                                    : e.created_at - static_cast<std::int64_t>(pick(3));
        e.valid_to = pick(5) == 0 ? static_cast<std::int64_t>(pick(300)) : kOpen;
        live[id] = e;
        op = WalOp{WalOp::Edge{e}};
      }
      degree_deltas_apply_op(op, previous, deltas);
      degree_deltas_apply_op(op, previous, replay_map);
    }
    active = degree_delta_accumulate(active, std::move(deltas));

    // The snapshot taken at commit 150 is held to the end to show that later commits and freezes
    // never change it.
    if (commit == 150) {
      held_snapshot = active;
      held_entries = active->sorted_entries();
    }
    const std::uint64_t event = pick(20);
    // The frozen cache goes first (newest), and the replay map restarts because replay only covers
    // the new active cache.
    if (event == 0) {  // freeze
      frozen.insert(frozen.begin(), active);
      active = DegreeCache::new_empty();
      replay_map.clear();
    } else if (event == 1 && !frozen.empty()) {  // flush the oldest frozen memtable
      // Flushing turns the oldest frozen cache into the newest segment sidecar.
      auto sidecar = sidecar_of(frozen.back()->sorted_entries());
      frozen.pop_back();
      segments.insert(segments.begin(), sidecar);
    } else if (event == 2 && segments.size() >= 2) {  // compact the two oldest segments
      std::vector<DegreeSidecarView> inputs = {segments[segments.size() - 2]->view(), segments.back()->view()};
      for (const auto& v : inputs) ASSERT_TRUE(DegreeSidecar::validate(v.payload));
      BufferSink sink;
      ASSERT_TRUE(degree_sidecar_write_merged(inputs, sink));
      ASSERT_TRUE(DegreeSidecar::validate(sink.out));
      const std::size_t size = sink.out.size();
      auto merged = DegreeSidecar::open(std::make_shared<VectorMappedFile>(std::move(sink.out)), 0, size);
      ASSERT_TRUE(merged);
      // After the pop, back() is the second-oldest segment, which the merged sidecar replaces, so
      // the newest-first order is kept.
      segments.pop_back();
      segments.back() = std::make_shared<DegreeSidecar>(std::move(*merged));
    }
    if (commit % 25 == 0) {
      check_all();
      // check_all is a lambda, so its fatal ASSERTs only leave the lambda; this stops the history
      // too.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  check_all();
  ASSERT_TRUE(held_snapshot);
  EXPECT_EQ(held_snapshot->sorted_entries(), held_entries);
}

TEST(DegreeCacheGet, RandomEdgeHistoryMatchesARecount) {
  // Fixed seeds run the same way every time, and one random seed adds new histories.
  for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 0x5eedULL}) {
    run_history(seed);
    if (HasFatalFailure()) return;
  }
  run_history(std::random_device{}());
}

}  // namespace
}  // namespace velvaroot
