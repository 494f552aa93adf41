// The graph build against a plain transcription of its rules. On one worker the build is a function of its
// inputs, so its graph must be exactly the one that the rules give when followed literally: one point after
// another, every distance taken in the sequential order, a fresh visited set and heap pair per layer search,
// the heuristic with filler run from scratch on every cut, and every cut scoring its list again. The build
// takes shortcuts (fast comparisons with a margin, stored distances, cuts that replay only what a new link
// changes); none of them may change a single link.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <queue>
#include <span>
#include <vector>

#include "common/cpu_pool.hpp"
#include "vector/dense_hnsw.hpp"

namespace velvaroot {
namespace {

class OneWorker final : public CpuThreadPool {
 public:
  std::size_t worker_count() const noexcept override { return 1; }
  void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) override {
    if (n > 0) body(0, n);
  }
  void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) override {
    a();
    b();
  }
};

// ---- The rules, literally ------------------------------------------------------------------------------

struct Cand {
  std::uint32_t point;
  float distance;
};

// Ascending distance under the IEEE 754 total order, then point index.
std::int32_t total_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}
bool before(const Cand& a, const Cand& b) {
  if (total_key(a.distance) != total_key(b.distance)) return total_key(a.distance) < total_key(b.distance);
  return a.point < b.point;
}

struct Reference {
  std::uint8_t metric;
  std::uint32_t m;
  std::uint32_t ef;
  std::vector<std::vector<float>> vectors;  // point order
  std::vector<float> norms;
  std::vector<std::uint32_t> levels;
  std::vector<std::vector<std::vector<std::uint32_t>>> lists;  // [point][layer]
  std::uint32_t entry = 0;
  std::uint32_t top = 0;

  std::uint32_t cap(std::uint32_t layer) const { return std::max<std::uint32_t>(layer == 0 ? 2 * m : m, 1); }
  float dist(std::uint32_t a, std::uint32_t b) const {
    return dense_hnsw_distance(metric, vectors[a], norms[a], vectors[b], norms[b]);
  }

  std::vector<Cand> select(std::vector<Cand> c, std::uint32_t limit) const {
    std::sort(c.begin(), c.end(), before);
    c.erase(std::unique(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.point == b.point; }), c.end());
    if (c.size() <= limit) return c;
    std::vector<Cand> selected;
    std::vector<Cand> rejected;
    for (const Cand& x : c) {
      if (selected.size() >= limit) break;
      bool reject = false;
      for (const Cand& s : selected) reject = reject || x.distance > dist(x.point, s.point);
      (reject ? rejected : selected).push_back(x);
    }
    for (std::size_t i = 0; i < rejected.size() && selected.size() < limit; ++i) selected.push_back(rejected[i]);
    return selected;
  }

  void shrink(std::uint32_t p, std::uint32_t layer) {
    std::vector<Cand> c;
    for (std::uint32_t e : lists[p][layer]) c.push_back({e, dist(p, e)});
    lists[p][layer].clear();
    for (const Cand& x : select(c, cap(layer))) lists[p][layer].push_back(x.point);
  }

  std::vector<Cand> search(std::uint32_t q, std::uint32_t ep, std::uint32_t layer) const {
    const auto nearer_on_top = [](const Cand& a, const Cand& b) { return before(b, a); };
    const auto farther_on_top = [](const Cand& a, const Cand& b) { return before(a, b); };
    std::priority_queue<Cand, std::vector<Cand>, decltype(nearer_on_top)> c(nearer_on_top);
    std::priority_queue<Cand, std::vector<Cand>, decltype(farther_on_top)> w(farther_on_top);
    std::vector<bool> visited(vectors.size(), false);
    visited[ep] = true;
    c.push({ep, dist(q, ep)});
    w.push({ep, dist(q, ep)});
    while (!c.empty()) {
      const Cand x = c.top();
      c.pop();
      if (x.distance > w.top().distance) break;
      if (layer >= lists[x.point].size()) continue;
      for (std::uint32_t e : lists[x.point][layer]) {
        if (visited[e]) continue;
        visited[e] = true;
        const float d = dist(q, e);
        if (w.size() < ef || d < w.top().distance) {
          c.push({e, d});
          w.push({e, d});
          if (w.size() > ef) w.pop();
        }
      }
    }
    std::vector<Cand> out;
    while (!w.empty()) {
      out.push_back(w.top());
      w.pop();
    }
    std::sort(out.begin(), out.end(), before);
    return out;
  }

  void insert(std::uint32_t q) {
    const std::uint32_t level = levels[q];
    std::uint32_t cur = entry;
    const std::uint32_t old_top = top;
    float best = dist(q, cur);
    for (std::uint32_t layer = old_top; layer > level; --layer) {
      bool moved = true;
      while (moved && layer < lists[cur].size()) {
        moved = false;
        for (std::uint32_t e : lists[cur][layer]) {
          const float d = dist(q, e);
          if (d < best) {
            best = d;
            cur = e;
            moved = true;
          }
        }
      }
    }
    for (std::uint32_t layer = std::min(old_top, level) + 1; layer-- > 0;) {
      const std::vector<Cand> chosen = select(search(q, cur, layer), cap(layer));
      for (const Cand& x : chosen) {
        auto& own = lists[q][layer];
        if (std::find(own.begin(), own.end(), x.point) == own.end()) own.push_back(x.point);
      }
      if (lists[q][layer].size() > cap(layer)) shrink(q, layer);
      for (const Cand& x : chosen) {
        auto& other = lists[x.point][layer];
        if (std::find(other.begin(), other.end(), q) == other.end()) other.push_back(q);
        if (other.size() > cap(layer)) shrink(x.point, layer);
      }
      if (!chosen.empty()) cur = chosen.front().point;
    }
    if (level > top) {
      top = level;
      entry = q;
    }
  }
};

Reference reference_build(const std::vector<std::vector<float>>& vectors, const std::vector<NodeId>& ids,
                          std::uint8_t metric, std::uint16_t m, std::uint16_t ef) {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  Reference r{metric, m, std::max<std::uint32_t>(ef, 1), {}, {}, {}, {}, 0, 0};
  for (std::size_t i : order) {
    r.vectors.push_back(vectors[i]);
    r.norms.push_back(dense_vector_norm(vectors[i]));
    r.levels.push_back(hnsw_level_for_node(ids[i], m));
    r.lists.emplace_back(r.levels.back() + 1);
  }
  r.top = r.levels[0];
  for (std::uint32_t q = 1; q < r.vectors.size(); ++q) r.insert(q);
  return r;
}

// ---- Data ----------------------------------------------------------------------------------------------

// Values from integer arithmetic alone, the same on every platform.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A multiple of 1/64 in [-8, 8): sums of few of them are exact, so ties between distances are common.
  float coarse() { return static_cast<float>(static_cast<std::int64_t>(next() % 1024) - 512) / 64.0f; }
  // A value in [-4, 4) with full 24-bit mantissas, so the summation order shows in the last bits.
  float fine() { return static_cast<float>(static_cast<double>(next() >> 40) / static_cast<double>(1ULL << 24) * 8.0 - 4.0); }
};

struct Data {
  std::vector<std::vector<float>> vectors;
  std::vector<NodeId> ids;
};

// Clustered points (so the heuristic rejects and cuts often), some exact duplicates (equal distances, told
// apart by point index), a zero vector (cosine distance 1 to everything), node ids given out of order.
Data clustered(std::size_t n, std::uint32_t dim, std::uint64_t seed, bool coarse) {
  SplitMix rng{seed};
  std::vector<std::vector<float>> centres(6, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = 4.0f * rng.coarse();
  }
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[rng.next() % centres.size()];
    for (float& x : v) x += coarse ? rng.coarse() : rng.fine();
    d.vectors.push_back(std::move(v));
    d.ids.push_back(1 + ((i * 7919) % n) * 3);
  }
  for (std::size_t i = 10; i < n; i += 97) d.vectors[i] = d.vectors[i - 7];
  d.vectors[n / 2].assign(dim, 0.0f);
  return d;
}

// FNV-1a over the entry point, the top level and every list (point order, layers upwards).
class Digest {
 public:
  void add(std::uint64_t x) { h_ = (h_ ^ x) * 1099511628211ULL; }
  void add_list(std::span<const std::uint32_t> list) {
    add(list.size());
    for (std::uint32_t e : list) add(e);
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 1469598103934665603ULL;
};

std::uint64_t digest(const BuiltHnswGraph& g) {
  Digest d;
  d.add(g.entry_point);
  d.add(g.top_level);
  for (const auto& list : g.lists) d.add_list(list);
  return d.value();
}

std::uint64_t digest(const Reference& r) {
  Digest d;
  d.add(r.entry);
  d.add(r.top);
  for (const auto& point : r.lists) {
    for (const auto& list : point) d.add_list(list);
  }
  return d.value();
}

// ---- Tests -------------------------------------------------------------------------------------------

TEST(DenseHnswReference, OneWorkerBuildsExactlyTheGraphOfTheRules) {
  struct Case {
    std::uint8_t metric;
    std::uint16_t m;
    std::uint16_t ef;
    std::uint32_t dim;
    bool coarse;
  };
  const Case cases[] = {
      {kDenseMetricEuclidean, 4, 24, 16, true},  {kDenseMetricEuclidean, 8, 40, 33, false},
      {kDenseMetricCosine, 4, 24, 16, true},     {kDenseMetricCosine, 6, 32, 20, false},
      {kDenseMetricDotProduct, 4, 24, 16, true}, {kDenseMetricDotProduct, 5, 16, 24, false},
      {kDenseMetricEuclidean, 1, 8, 8, true},    {kDenseMetricCosine, 2, 1, 12, false},
  };
  OneWorker one;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "metric " << int(c.metric) << " m " << c.m << " ef " << c.ef << " dim "
                                    << c.dim << (c.coarse ? " coarse" : " fine"));
    const Data d = clustered(900, c.dim, 1000 + c.m * 31 + c.metric, c.coarse);
    std::vector<HnswBuildInput> inputs;
    for (std::size_t i = 0; i < d.ids.size(); ++i) {
      inputs.push_back(HnswBuildInput{d.ids[i], 4 * std::uint64_t{c.dim} * i, d.vectors[i]});
    }
    const DenseVectorConfigFields config{.dimension = c.dim, .metric = c.metric, .hnsw_m = c.m,
                                         .hnsw_ef_construction = c.ef};
    auto built = build_dense_hnsw_graph(inputs, config, &one);
    ASSERT_TRUE(built && built->has_value());
    const BuiltHnswGraph& g = **built;
    const Reference r = reference_build(d.vectors, d.ids, c.metric, c.m, c.ef);
    EXPECT_EQ(g.entry_point, r.entry);
    EXPECT_EQ(g.top_level, r.top);
    ASSERT_EQ(g.point_count, r.lists.size());
    std::size_t differing = 0;
    for (std::uint64_t p = 0; p < g.point_count; ++p) {
      ASSERT_EQ(g.points[p].level, r.levels[p]);
      for (std::uint32_t layer = 0; layer <= r.levels[p]; ++layer) {
        const auto got = g.neighbors(p, layer);
        if (!std::equal(got.begin(), got.end(), r.lists[p][layer].begin(), r.lists[p][layer].end()) &&
            differing++ < 3) {
          ADD_FAILURE() << "point " << p << " layer " << layer << " differs from the rules";
        }
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

// The graph of one fixed input, pinned: the digest was taken from the transcription above, and a change
// of the rules' outcome (levels, order, selection, distance) shows here even if both builds moved together.
TEST(DenseHnswReference, PinnedGraphOfAFixedInput) {
  const Data d = clustered(1500, 24, 77, false);
  std::vector<HnswBuildInput> inputs;
  for (std::size_t i = 0; i < d.ids.size(); ++i) inputs.push_back(HnswBuildInput{d.ids[i], 96 * i, d.vectors[i]});
  const DenseVectorConfigFields config{.dimension = 24, .metric = kDenseMetricEuclidean, .hnsw_m = 6,
                                       .hnsw_ef_construction = 48};
  OneWorker one;
  auto built = build_dense_hnsw_graph(inputs, config, &one);
  ASSERT_TRUE(built && built->has_value());
  constexpr std::uint64_t kPinned = 0x5c0a4bddf46cefb8ULL;
  EXPECT_EQ(digest(reference_build(d.vectors, d.ids, kDenseMetricEuclidean, 6, 48)), kPinned);
  EXPECT_EQ(digest(**built), kPinned);
}

}  // namespace
}  // namespace velvaroot
