// The dense kernels on every family of this machine (512-bit and wide when the CPU has them, and
// portable): exact batches equal the sequential distance bit for bit, and a screen never drops a point that
// would rank at or before its bound, while still dropping the points that are clearly worse.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"
#include "vector/dense_kernels.hpp"

namespace velvaroot {
namespace {

// Runs `body` with the kernels the CPU selects, again without their 512-bit steps, and with the portable
// ones.
template <class Body>
void on_every_family(Body&& body) {
  for (int family = 0; family < 3; ++family) {
    dense_kernels_force_no_512(family == 1);
    dense_kernels_force_portable(family == 2);
    SCOPED_TRACE(dense_kernels_512() ? "512-bit kernels" : dense_kernels_wide() ? "wide kernels" : "portable kernels");
    body();
  }
  dense_kernels_force_no_512(false);
  dense_kernels_force_portable(false);
}

std::vector<float> random_values(std::mt19937& rng, std::size_t n, float scale) {
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(DenseKernels, BatchesEqualTheSequentialDistanceBitForBit) {
  on_every_family([] {
    std::mt19937 rng(99);
    for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
      // Lengths below, at and between the eight-wide steps; counts with and without a partial group of eight.
      for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 128u, 130u}) {
        for (std::size_t count : {1u, 2u, 3u, 8u, 13u}) {
          // Large magnitudes make the order of the sums visible in the last bits.
          const std::vector<float> a = random_values(rng, n, 1000.0f);
          std::vector<std::vector<float>> vs;
          std::vector<const float*> ptrs;
          std::vector<float> norms;
          for (std::size_t j = 0; j < count; ++j) vs.push_back(random_values(rng, n, 1000.0f));
          if (count > 2) vs[1].assign(n, 0.0f);  // a zero vector: cosine distance 1
          for (const auto& v : vs) {
            ptrs.push_back(v.data());
            norms.push_back(dense_vector_norm(v));
          }
          const float na = dense_vector_norm(a);
          std::vector<float> out(count);
          dense_distance_batch(metric, a.data(), na, ptrs.data(), norms.data(), count, n, out.data());
          for (std::size_t j = 0; j < count; ++j) {
            const float expected = dense_hnsw_distance(metric, a, na, vs[j], norms[j]);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out[j]), std::bit_cast<std::uint32_t>(expected))
                << "metric " << int(metric) << " n " << n << " count " << count << " lane " << j;
          }
        }
      }
    }
  });
}

// The bound is set to the exact score of one point of the run, so every point scoring at or above it
// (ties included, whose order the node ids decide) must survive; the survivors must also be a real cut.
TEST(DenseKernels, ScreensKeepEveryPointAtOrBeforeTheBound) {
  on_every_family([] {
    std::mt19937 rng(7);
    for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
      for (std::size_t n : {5u, 64u, 128u, 200u}) {
        const std::size_t count = 256;
        const std::vector<float> q = random_values(rng, n, 1.0f);
        std::vector<float> base = random_values(rng, n * count, 1.0f);
        // Near-duplicates of one point: scores within rounding of each other around the bound.
        for (std::size_t j = 1; j < 6; ++j) {
          for (std::size_t i = 0; i < n; ++i) base[j * n + i] = base[i] * (1.0f + 1e-7f * static_cast<float>(j));
        }
        const float qn = dense_vector_norm(q);
        std::vector<float> scores(count);
        for (std::size_t j = 0; j < count; ++j) {
          scores[j] = dense_score(metric, q, qn, std::span<const float>(base.data() + j * n, n));
        }
        for (std::size_t pivot : {std::size_t{0}, std::size_t{3}, std::size_t{100}}) {
          const float bound = scores[pivot];
          const float limit = metric == kDenseMetricEuclidean ? -bound : bound;
          std::vector<std::uint32_t> survivors(count);
          const std::size_t kept =
              dense_screen_run(metric, q.data(), qn, base.data(), count, n, limit, survivors.data());
          std::vector<bool> survived(count, false);
          for (std::size_t s = 0; s < kept; ++s) survived[survivors[s]] = true;
          std::size_t at_or_above = 0;
          for (std::size_t j = 0; j < count; ++j) {
            if (scores[j] >= bound) {
              ++at_or_above;
              EXPECT_TRUE(survived[j]) << "metric " << int(metric) << " n " << n << " point " << j;
            }
          }
          EXPECT_LT(kept, at_or_above + count / 4) << "the screen drops clearly worse points";
        }
      }
    }
  });
}

TEST(DenseKernels, NonFiniteValuesNeverDropAPoint) {
  on_every_family([] {
    const std::size_t n = 16;
    std::vector<float> q(n, 1.0f);
    std::vector<float> base(2 * n, 1.0f);
    base[3] = std::numeric_limits<float>::quiet_NaN();
    base[n + 2] = std::numeric_limits<float>::infinity();
    for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
      std::uint32_t survivors[2];
      // A bound every finite point would miss: only the non-finite sums can be kept, and they must be.
      const float limit = metric == kDenseMetricEuclidean ? 0.0f : 1e30f;
      const std::size_t kept = dense_screen_run(metric, q.data(), 4.0f, base.data(), 2, n, limit, survivors);
      EXPECT_GE(kept, 1u) << "metric " << int(metric) << ": the NaN point survives";
      EXPECT_EQ(survivors[0], 0u);
      const std::size_t unbounded = dense_screen_run(metric, q.data(), 4.0f, base.data(), 2, n,
                                                     std::numeric_limits<float>::quiet_NaN(), survivors);
      EXPECT_EQ(unbounded, 2u) << "metric " << int(metric) << ": a NaN bound drops nothing";
    }
  });
}

// The comparison of exact distances against a bound: a decision (-1 below, +1 at or above) must match the
// exact distance for bounds placed exactly on it, one float step either side and among near-duplicates, and
// bounds far from the distance must be decided (the fast path is worth having), including for Euclidean
// sums that stop early.
TEST(DenseKernels, ComparisonsNeverContradictTheExactDistance) {
  on_every_family([] {
    std::mt19937 rng(31);
    for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
      for (std::size_t n : {3u, 37u, 128u}) {
        const std::size_t count = 24;
        const std::vector<float> a = random_values(rng, n, 10.0f);
        std::vector<std::vector<float>> vs;
        for (std::size_t j = 0; j < count; ++j) vs.push_back(random_values(rng, n, 10.0f));
        for (std::size_t j = 1; j < 4; ++j) {
          for (std::size_t i = 0; i < n; ++i) vs[j][i] = vs[0][i] * (1.0f + 1e-7f * static_cast<float>(j));
        }
        vs[5].assign(n, 0.0f);  // cosine distance exactly 1
        std::vector<const float*> ptrs;
        std::vector<float> norms;
        for (const auto& v : vs) {
          ptrs.push_back(v.data());
          norms.push_back(dense_vector_norm(v));
        }
        const float na = dense_vector_norm(a);
        std::vector<float> exact(count);
        for (std::size_t j = 0; j < count; ++j) exact[j] = dense_hnsw_distance(metric, a, na, vs[j], norms[j]);
        std::vector<std::int8_t> sides(count);
        for (std::size_t pivot = 0; pivot < count; ++pivot) {
          const float at = exact[pivot];
          const float scale = std::max(std::fabs(at), 1.0f);
          for (float bound : {at, std::nextafter(at, -INFINITY), std::nextafter(at, INFINITY), at - scale,
                              at + scale}) {
            dense_distance_compare(metric, a.data(), na, ptrs.data(), norms.data(), count, n, bound, sides.data());
            for (std::size_t j = 0; j < count; ++j) {
              SCOPED_TRACE(testing::Message() << "metric " << int(metric) << " n " << n << " pivot " << pivot
                                              << " point " << j << " exact " << exact[j] << " bound " << bound);
              if (sides[j] < 0) {
                EXPECT_TRUE(exact[j] < bound);
              }
              if (sides[j] > 0) {
                EXPECT_FALSE(exact[j] < bound);
              }
              // Far from the bound (by a quarter of the spread of these distances), the fast sums decide.
              if (std::fabs(exact[j] - bound) > 0.25f * scale) {
                EXPECT_NE(sides[j], 0);
              }
            }
          }
        }
        dense_distance_compare(metric, a.data(), na, ptrs.data(), norms.data(), count, n,
                               std::numeric_limits<float>::quiet_NaN(), sides.data());
        for (std::size_t j = 0; j < count; ++j) EXPECT_EQ(sides[j], 0) << "a NaN bound decides nothing";
      }
    }
    // Non-finite values: a decision must still hold for the exact distance (NaN is below no bound).
    const std::size_t n = 16;
    const std::vector<float> a(n, 1.0f);
    std::vector<float> nan_v(n, 1.0f);
    std::vector<float> inf_v(n, 1.0f);
    nan_v[3] = std::numeric_limits<float>::quiet_NaN();
    inf_v[2] = std::numeric_limits<float>::infinity();
    const float* ptrs[2] = {nan_v.data(), inf_v.data()};
    const float norms[2] = {4.0f, 4.0f};
    for (std::uint8_t metric : {kDenseMetricCosine, kDenseMetricEuclidean, kDenseMetricDotProduct}) {
      for (float bound : {-1e30f, 0.0f, 1e30f}) {
        std::int8_t sides[2];
        dense_distance_compare(metric, a.data(), 4.0f, ptrs, norms, 2, n, bound, sides);
        for (std::size_t j = 0; j < 2; ++j) {
          const float exact = dense_hnsw_distance(metric, a, 4.0f, j == 0 ? nan_v : inf_v, 4.0f);
          if (sides[j] < 0) {
            EXPECT_TRUE(exact < bound) << "metric " << int(metric) << " vector " << j;
          }
          if (sides[j] > 0) {
            EXPECT_FALSE(exact < bound) << "metric " << int(metric) << " vector " << j;
          }
        }
        EXPECT_NE(sides[0], -1) << "metric " << int(metric) << ": a NaN distance is below no bound";
      }
    }
  });
}

}  // namespace
}  // namespace velvaroot
