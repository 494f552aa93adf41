// The HNSW graph build, its distance and levels, the byte layout of its two files and their check at open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "vector/dense_kernels.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {
namespace {

// Runs every loop on the calling thread, in order: the build is then a function of its inputs alone.
class SerialPool final : public CpuThreadPool {
 public:
  // Reports a single worker, matching the body below that never runs two loop ranges at once.
  std::size_t worker_count() const noexcept override { return 1; }
  // The whole range [0, n) goes to `body` as one chunk; for n == 0 the body is not called at all,
  // so it never sees an empty range.
  void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) override {
    if (n > 0) body(0, n);
  }
  // `a` always finishes before `b` starts, so anything the two halves write happens in a fixed
  // order.
  void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) override {
    a();
    b();
  }
};

// m and ef_construction default to 16 and 200 when a test passes only the dimension and metric.
DenseVectorConfigFields config(std::uint32_t dim, std::uint8_t metric, std::uint16_t m = 16, std::uint16_t ef = 200) {
  return DenseVectorConfigFields{.dimension = dim, .metric = metric, .hnsw_m = m, .hnsw_ef_construction = ef};
}

// `values` holds the float data and `inputs` the build records made from it; `values` is sized and
// filled before any input is made from its elements and is not resized afterwards.
struct Points {
  std::vector<std::vector<float>> values;
  std::vector<HnswBuildInput> inputs;
};

// Draws n*dim standard-normal values from an mt19937 seeded with `seed`, so a seed always gives
// the same points. Ids run first_id, first_id+1, … and offsets step by 4*dim bytes as for packed
// f32 vectors: with dim 8 they are 0, 32, 64. The 64-bit cast keeps 4*dim from being computed in
// 32 bits.
Points random_points(std::size_t n, std::uint32_t dim, std::uint32_t seed, std::uint64_t first_id = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  Points p;
  p.values.resize(n);
  for (auto& v : p.values) {
    v.resize(dim);
    for (float& x : v) x = dist(rng);
  }
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    p.inputs.push_back(HnswBuildInput{first_id + i, offset, p.values[i]});
    offset += 4 * std::uint64_t{dim};
  }
  return p;
}

// Distances are lower-is-better: one minus the cosine, squared Euclidean, negated dot product.
// When lengths differ, only the common prefix counts. With a=(1,2,3) and b=(4,-5,6): a·b = 4-10+18
// = 12, squared Euclidean = 9+49+9 = 67, and against the two-element prefix it is 9+49 = 58, dot
// -(4-10) = 6.
TEST(DenseHnswDistance, MetricsAndEdgeCases) {
  const std::vector<float> a{1.0f, 2.0f, 3.0f};
  const std::vector<float> b{4.0f, -5.0f, 6.0f};
  const std::vector<float> zero{0.0f, 0.0f, 0.0f};
  const std::vector<float> short_b{4.0f, -5.0f};
  const float na = dense_vector_norm(a);
  const float nb = dense_vector_norm(b);
  struct Case {
    const char* name;
    std::uint8_t metric;
    std::span<const float> x;
    float nx;
    std::span<const float> y;
    float ny;
    float expected;
  };
  const float dot = 1.0f * 4.0f + 2.0f * -5.0f + 3.0f * 6.0f;  // 12
  const Case cases[] = {
      {"cosine", kDenseMetricCosine, a, na, b, nb, 1.0f - dot / (na * nb)},
      {"cosine against zero is 1", kDenseMetricCosine, a, na, zero, 0.0f, 1.0f},
      {"euclidean is squared", kDenseMetricEuclidean, a, na, b, nb, 9.0f + 49.0f + 9.0f},
      {"euclidean common prefix", kDenseMetricEuclidean, a, na, short_b, 0.0f, 9.0f + 49.0f},
      {"dot product negated", kDenseMetricDotProduct, a, na, b, nb, -dot},
      {"dot common prefix", kDenseMetricDotProduct, a, na, short_b, 0.0f, -(4.0f - 10.0f)},
  };
  // Exact float equality, not a tolerance: each case must give precisely the value written in its
  // row.
  for (const Case& c : cases) {
    EXPECT_EQ(dense_hnsw_distance(c.metric, c.x, c.nx, c.y, c.ny), c.expected) << c.name;
  }
  // Scores: higher is better, and the empty and zero cases are exact values, not NaN.
  EXPECT_EQ(dense_score(kDenseMetricCosine, a, na, zero), 0.0f);
  // A point scored against itself under Euclidean is a negative zero: the sign bit is set, yet it
  // compares equal to 0.0, as the next check shows.
  EXPECT_TRUE(std::signbit(dense_score(kDenseMetricEuclidean, a, na, a)));
  EXPECT_EQ(dense_score(kDenseMetricEuclidean, a, na, a), 0.0f);
  // Empty vectors with zero norms under cosine give a score whose sign bit is clear.
  EXPECT_FALSE(std::signbit(dense_score(kDenseMetricCosine, {}, 0.0f, {})));
  // The dot-product score is the plain dot, 12, the negation of the distance 12 checked above.
  EXPECT_EQ(dense_score(kDenseMetricDotProduct, a, na, b), dot);
}

// The level depends only on the id and m, so 200000 ids give a reproducible histogram. Levels are
// capped at 32, so the 34 slots of `per_level` never overflow. m = 1 must give the same level as m
// = 2 for every id.
TEST(DenseHnswLevels, DeterministicGeometricAndMOfOneActsAsTwo) {
  std::vector<std::uint64_t> per_level(34, 0);
  for (std::uint64_t id = 1; id <= 200000; ++id) {
    const std::uint32_t level = hnsw_level_for_node(id, 16);
    ASSERT_LE(level, 32u);
    ++per_level[level];
    ASSERT_EQ(level, hnsw_level_for_node(id, 16));
    ASSERT_EQ(hnsw_level_for_node(id, 1), hnsw_level_for_node(id, 2)) << id;
  }
  // About 1/16 of the points reach level 1 and 1/256 level 2.
  const double above0 = 1.0 - static_cast<double>(per_level[0]) / 200000.0;
  EXPECT_NEAR(above0, 1.0 / 16.0, 0.005);
  std::uint64_t above1 = 0;
  // Counts levels 2 and up; 1/256 of 200000 is about 781 points, allowed ±0.001 as a fraction.
  for (std::size_t l = 2; l < per_level.size(); ++l) above1 += per_level[l];
  EXPECT_NEAR(static_cast<double>(above1) / 200000.0, 1.0 / 256.0, 0.001);
  // With m = 2 half the points are promoted.
  std::uint64_t promoted = 0;
  // With m = 2, about 10000 of the 20000 ids should land above level 0.
  for (std::uint64_t id = 1; id <= 20000; ++id) promoted += hnsw_level_for_node(id, 2) > 0 ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(promoted) / 20000.0, 0.5, 0.02);
}

// Neither a missing config nor an empty input is an error: the result is a success whose inner
// optional is empty.
TEST(DenseHnswBuild, NothingWithoutConfigOrInputs) {
  Points p = random_points(3, 4, 1);
  auto none = build_dense_hnsw_graph(p.inputs, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = build_dense_hnsw_graph({}, config(4, 0));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

// A lone point becomes its own entry point (index 0) and sets the top level to its own level for
// id 77 under m = 3. The metadata is a 36-byte header plus one 32-byte little-endian record per
// point (node id, vector offset, graph offset, level), 36 + 32 = 68; the Euclidean metric byte is
// 1 here.
TEST(DenseHnswBuild, SinglePointAndByteExactFiles) {
  const std::vector<float> v{1.0f, 0.0f};
  const HnswBuildInput input{77, 0, v};
  auto built = build_dense_hnsw_graph(std::span(&input, 1), config(2, kDenseMetricEuclidean, 3, 5));
  ASSERT_TRUE(built && built->has_value());
  const BuiltHnswGraph& g = **built;
  EXPECT_EQ(g.point_count, 1u);
  EXPECT_EQ(g.entry_point, 0u);
  EXPECT_EQ(g.top_level, hnsw_level_for_node(77, 3));
  std::vector<std::uint8_t> meta;
  encode_dense_hnsw_meta(g, 2, kDenseMetricEuclidean, meta);
  ASSERT_EQ(meta.size(), 68u);
  const std::uint16_t level = g.points[0].level;
  std::vector<std::uint8_t> expected = {'D', 'H', 'N', 'W', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // magic, version, count
                                        0, 0, 0, 0,                                              // entry point
                                        static_cast<std::uint8_t>(level), 0, 3, 0, 5, 0,         // top, m, ef
                                        1, 0, 2, 0, 0, 0, 0, 0, 0, 0,                            // metric, dim, reserved
                                        77, 0, 0, 0, 0, 0, 0, 0,                                 // node id
                                        0, 0, 0, 0, 0, 0, 0, 0,                                  // vector offset
                                        0, 0, 0, 0, 0, 0, 0, 0,                                  // graph offset
                                        static_cast<std::uint8_t>(level), 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(meta, expected);
  std::vector<std::uint8_t> graph;
  encode_dense_hnsw_graph(g, graph);
  // Each layer block in the graph file is a 4-byte link count followed by 4 bytes per link, so a
  // point with no neighbours writes level+1 zero counts, e.g. 4 zero bytes at level 0.
  EXPECT_EQ(graph, std::vector<std::uint8_t>(4 * (level + 1), 0));  // one empty block per layer
}

// For m = 1, 4 and 16 over 600 eight-dimensional points, layer 0 lists may hold up to 2m links and
// higher layers up to m. Points come out sorted by node id, and their graph blocks are packed back
// to back. For example, a level-1 point with 3 and 1 links takes (4+12) + (4+4) = 24 bytes.
TEST(DenseHnswBuild, ListsRespectCapacityAndLayoutIsContiguous) {
  for (std::uint16_t m : {std::uint16_t{1}, std::uint16_t{4}, std::uint16_t{16}}) {
    Points p = random_points(600, 8, 7 + m, 1000);
    SerialPool serial;
    auto built = build_dense_hnsw_graph(p.inputs, config(8, kDenseMetricCosine, m, 32), &serial);
    ASSERT_TRUE(built && built->has_value());
    const BuiltHnswGraph& g = **built;
    ASSERT_EQ(g.point_count, 600u);
    std::uint64_t offset = 0;
    std::uint32_t max_level = 0;
    for (std::uint64_t i = 0; i < g.point_count; ++i) {
      const HnswPointEntry& e = g.points[i];
      if (i > 0) {
        EXPECT_LT(g.points[i - 1].node_id, e.node_id);
      }
      EXPECT_EQ(e.graph_offset, offset);
      EXPECT_EQ(e.level, hnsw_level_for_node(e.node_id, m));
      max_level = std::max<std::uint32_t>(max_level, e.level);
      for (std::uint32_t layer = 0; layer <= e.level; ++layer) {
        const auto list = g.neighbors(i, layer);
        EXPECT_LE(list.size(), layer == 0 ? 2u * m : m) << "m " << m;
        std::set<std::uint32_t> seen;
        for (std::uint32_t n : list) {
          ASSERT_LT(n, g.point_count);
          EXPECT_NE(n, i) << "self link";
          EXPECT_TRUE(seen.insert(n).second) << "repeated link";
          // A link on layer L only ever reaches a point whose own level is at least L.
          EXPECT_GE(g.points[n].level, layer) << "link to a point below the layer";
        }
        offset += 4 + 4 * list.size();
      }
    }
    // The running sum of block sizes must cover the graph file exactly, with no gap or trailing
    // bytes.
    EXPECT_EQ(offset, g.graph_bytes());
    EXPECT_EQ(g.top_level, max_level);
    // The entry point is always one of the points on the top level.
    EXPECT_EQ(g.points[g.entry_point].level, g.top_level);
    // Everything is reachable on layer 0 from the entry point.
    std::vector<char> seen(g.point_count, 0);
    std::vector<std::uint64_t> stack{g.entry_point};
    seen[g.entry_point] = 1;
    while (!stack.empty()) {
      const std::uint64_t at = stack.back();
      stack.pop_back();
      for (std::uint32_t n : g.neighbors(at, 0)) {
        if (!seen[n]) {
          seen[n] = 1;
          stack.push_back(n);
        }
      }
    }
    // With m = 1 (two links at layer 0) the pruned graph may split; from m = 4 it must not.
    if (m >= 4) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 600) << "m " << m;
    }
    // One worker: the same inputs give the same graph.
    auto again = build_dense_hnsw_graph(p.inputs, config(8, kDenseMetricCosine, m, 32), &serial);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ((*again)->lists, g.lists);
    EXPECT_EQ((*again)->points, g.points);
  }
}

// Runs the insertion tasks one by one on the calling thread and raises `flag` once the first is done: the
// build is stopped part way, as by a signal arriving during it.
class StoppingPool final : public CpuThreadPool {
 public:
  // Holds the flag by reference, so the flag must outlive the pool; in the test both are locals of
  // one loop iteration, with the flag declared first.
  explicit StoppingPool(StopFlag& flag) : flag_(flag) {}
  // Claims four workers while running every task serially on the calling thread.
  std::size_t worker_count() const noexcept override { return 4; }
  // Hands out one-index ranges [t, t+1) and raises Interrupted after each, so the flag is up from
  // the end of the first task onward.
  void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) override {
    for (std::size_t t = 0; t < n; ++t) {
      body(t, t + 1);
      flag_.raise(StopReason::Interrupted);
    }
  }
  void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) override {
    a();
    b();
  }

 private:
  StopFlag& flag_;
};

// A build whose call is stopped (a compaction on an interrupted caller's thread, a forced close) gives no
// graph, whether the stop came before it or between its insertions, and on the process pool's workers as
// on the caller's thread; the same build then runs whole.
TEST(DenseHnswBuild, AStoppedBuildGivesNoGraph) {
  // Each case uses 600 Euclidean points with m 8 and ef 32.
  const Points p = random_points(600, 8, 11, 1000);
  const DenseVectorConfigFields fields = config(8, kDenseMetricEuclidean, 8, 32);
  struct Case {
    const char* name;
    StopReason raised_before;  // None: raised by the pool after the first task
    bool as_close;
    const char* error;
  };
  const Case cases[] = {
      {"interrupted before, process pool", StopReason::Interrupted, false, "invalid operation: interrupted"},
      {"closed before, process pool", StopReason::Closed, true, "database is closed"},
      {"interrupted after the first task", StopReason::None, false, "invalid operation: interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopFlag flag;
    StoppingPool stopping(flag);
    // In the first two cases the flag is up before the build and no pool is passed. In the third
    // it stays clear until the stopping pool raises it after its first task.
    if (c.raised_before != StopReason::None) flag.raise(c.raised_before);
    // The flag goes in the first slot of the scope for an interrupt and in the second for a close,
    // and that slot decides which of the two expected messages the build reports.
    const StopScope scope(c.as_close ? nullptr : &flag, c.as_close ? &flag : nullptr);
    CpuThreadPool* pool = c.raised_before == StopReason::None ? &stopping : nullptr;
    auto built = build_dense_hnsw_graph(p.inputs, fields, pool);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), c.error);
  }
  // Outside any StopScope and with no pool given, the same inputs build all 600 points.
  auto built = build_dense_hnsw_graph(p.inputs, fields);
  ASSERT_TRUE(built && built->has_value()) << (built ? "" : built.error().display());
  EXPECT_EQ((*built)->point_count, 600u);
}

// The build takes its distances several at a time through the wide kernels when the CPU has them; on one
// worker the graph must be the one the sequential distances give (the portable kernels compute exactly
// those), for every metric and with vectors long enough to use both the eight-wide steps and the tail.
TEST(DenseHnswBuild, WideKernelsBuildTheGraphOfTheSequentialDistances) {
  // Dimension 37 is four eight-wide steps (32) plus a tail of 5. Portable mode is switched off
  // again before the second build so it does not stay forced for it or for later tests.
  for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
    Points p = random_points(700, 37, 11 + metric);
    SerialPool serial;
    dense_kernels_force_portable(true);
    auto reference = build_dense_hnsw_graph(p.inputs, config(37, metric, 6, 40), &serial);
    dense_kernels_force_portable(false);
    auto built = build_dense_hnsw_graph(p.inputs, config(37, metric, 6, 40), &serial);
    ASSERT_TRUE(reference && reference->has_value() && built && built->has_value());
    EXPECT_EQ((*built)->lists, (*reference)->lists) << "metric " << int(metric);
    EXPECT_EQ((*built)->entry_point, (*reference)->entry_point);
    EXPECT_EQ((*built)->points, (*reference)->points);
  }
}

// The open check: every rule, first failure wins, in order.
TEST(DenseHnswCheck, RefusesDamagedOrMismatchedMetadata) {
  const std::vector<float> v{1.0f, 0.0f};
  const HnswBuildInput input{5, 0, v};
  const DenseVectorConfigFields cfg = config(2, kDenseMetricEuclidean, 16, 200);
  auto built = build_dense_hnsw_graph(std::span(&input, 1), cfg);
  ASSERT_TRUE(built && built->has_value());
  std::vector<std::uint8_t> good;
  encode_dense_hnsw_meta(**built, 2, kDenseMetricEuclidean, good);
  // Copies the good metadata and overwrites `bytes` starting at offset `at`.
  const auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> m = good;
    for (std::size_t i = 0; i < bytes.size(); ++i) m[at + i] = bytes[i];
    return m;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> meta;
    std::uint64_t graph_len;
    std::uint64_t dense_count;
    std::optional<DenseVectorConfigFields> config;
    const char* message;  // null: accepted
  };
  // 35 bytes is one short of the 36-byte header.
  std::vector<std::uint8_t> short_meta(good.begin(), good.begin() + 35);
  // Zeroes the point count (bytes 8 to 15) and cuts the metadata to the bare header, so the
  // zero-point rule fires rather than the size rule.
  std::vector<std::uint8_t> zero_points = with(8, {0, 0, 0, 0, 0, 0, 0, 0});
  zero_points.resize(36);
  // 69 bytes passes every earlier rule, so only the final size comparison against 36 + 32 × 1 = 68
  // rejects it.
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  // Rows run in rule order. Pairing and count checks on the graph length and dense vector count
  // come first, then the header fields, then the configured settings, then the size and entry
  // point. The magic message prints the four bytes in decimal, with the overwritten 'X' as 88. An
  // entry point of 1 is out of range for a single point. A changed byte at offset 27 is still
  // accepted.
  const Case cases[] = {
      {"accepted", good, 4, 1, cfg, nullptr},
      {"graph missing", good, 0, 1, cfg, "dense HNSW files must appear together"},
      {"no dense vectors", good, 4, 0, cfg, "segment has dense HNSW files but no dense vectors"},
      {"too short", short_meta, 4, 1, cfg, "dense HNSW metadata too short: 35 bytes"},
      {"magic", with(3, {'X'}), 4, 1, cfg, "dense HNSW metadata has invalid magic [68, 72, 78, 88]"},
      {"version", with(4, {2}), 4, 1, cfg, "dense HNSW metadata version 2 is unsupported (expected 1)"},
      {"metric tag", with(26, {3}), 4, 1, cfg, "invalid dense HNSW metric tag 3"},
      {"zero points", zero_points, 4, 1, cfg, "dense HNSW metadata has zero points"},
      {"count", good, 4, 2, cfg, "dense HNSW point count 1 does not match dense vector count 2"},
      {"no config", good, 4, 1, std::nullopt, "dense HNSW files require DbOptions::dense_vector to be configured"},
      {"metric", good, 4, 1, config(2, kDenseMetricCosine),
       "dense HNSW metric Euclidean does not match configured metric Cosine"},
      {"dimension", good, 4, 1, config(3, kDenseMetricEuclidean),
       "dense HNSW dimension 2 does not match configured dimension 3"},
      {"m", good, 4, 1, config(2, kDenseMetricEuclidean, 8), "dense HNSW m 16 does not match configured m 8"},
      {"ef", good, 4, 1, config(2, kDenseMetricEuclidean, 16, 100),
       "dense HNSW ef_construction 200 does not match configured ef_construction 100"},
      {"size", longer, 4, 1, cfg, "dense HNSW metadata size 69 does not match expected 68"},
      {"entry point", with(16, {1}), 4, 1, cfg, "dense HNSW entry point 1 out of range for 1 points"},
      {"reserved bytes are not examined", with(27, {9}), 4, 1, cfg, nullptr},
  };
  for (const Case& c : cases) {
    // Every rejection must carry ErrorKind::CorruptRecord and the exact message text.
    auto r = check_dense_hnsw_meta(c.meta, c.graph_len, c.dense_count, c.config);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->point_count, 1u);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Empty metadata with a zero graph length is a segment without HNSW files: accepted with no
  // value, even with 5 dense vectors and a config present.
  auto absent = check_dense_hnsw_meta({}, 0, 5, cfg);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// The float 1.0 sits at byte 4 of an 8-aligned blob; offset 4 with count 2 reads bytes [4, 12),
// which fits a 12-byte length.
TEST(DenseVectorBlob, RangesAndAlignment) {
  alignas(8) std::uint8_t blob[16] = {};
  const float one = 1.0f;
  std::memcpy(blob + 4, &one, 4);
  auto ok = dense_vector_from_blob(std::span<const std::uint8_t>(blob, 12), 4, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], 1.0f);
  struct Case {
    std::uint64_t offset;
    std::uint64_t count;
    std::size_t length;
    const char* message;
  };
  // Offset 0 with count 4 needs 16 > 12 bytes. Count 2^62 times 4 bytes is 2^64, which overflows
  // u64. Offset max-3 plus 4 bytes wraps past the top. Offset 2 is not a multiple of 4.
  const Case cases[] = {
      {0, 4, 12, "dense vector range [0, 16) exceeds dense blob length 12"},
      {0, std::uint64_t{1} << 62, 12, "dense HNSW vector byte count overflow"},
      {std::numeric_limits<std::uint64_t>::max() - 3, 1, 12, "dense HNSW dense vector range overflow"},
      {2, 1, 12, "dense vector offset 2 is not aligned for f32"},
  };
  for (const Case& c : cases) {
    auto r = dense_vector_from_blob(std::span<const std::uint8_t>(blob, c.length), c.offset, c.count);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Hits sort by score from highest to lowest under a total order in which +NaN ranks first, then
// +inf, and +0.0 precedes -0.0, with -NaN last. Equal scores go to the lower node id first, so ids
// 2 then 3 for score 1.0.
TEST(VectorHitOrder, TotalOrderThenNodeId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<VectorHit> hits{{5, -0.0f}, {4, 0.0f}, {3, 1.0f}, {2, 1.0f}, {9, -nan},
                              {8, nan},   {7, std::numeric_limits<float>::infinity()}};
  sort_vector_hits(hits);
  std::vector<std::uint64_t> ids;
  for (const VectorHit& h : hits) ids.push_back(h.node_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{8, 7, 2, 3, 4, 5, 9}));
  // A long list takes the general sort and gives the same order.
  std::vector<VectorHit> many;
  // 50 hits with scores cycling 0, 1, 2 and ids falling from 100; since ties break on node id, the
  // order is total and must equal what a stable sort with the same comparator gives.
  for (std::uint64_t i = 0; i < 50; ++i) many.push_back({100 - i, static_cast<float>(i % 3)});
  std::vector<VectorHit> copy = many;
  sort_vector_hits(many);
  std::stable_sort(copy.begin(), copy.end(), vector_hit_before);
  EXPECT_EQ(many, copy);
}

}  // namespace
}  // namespace velvaroot
