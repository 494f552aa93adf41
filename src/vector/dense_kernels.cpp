// The dense kernels: see dense_kernels.hpp.
//
// The exact batches must not let the compiler fuse a product into the following sum (that would skip a
// rounding and change the distance), so contraction is switched off for this file; the screens ask for
// fused multiply-adds explicitly through their intrinsics.
#pragma GCC optimize("fp-contract=off")

#include "vector/dense_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "vector/dense_hnsw.hpp"

namespace velvaroot {

namespace {

constexpr float kUnit = 0x1p-24f;  // half an ulp of 1
constexpr float kTiny = 1e-36f;    // covers terms that underflow, whatever the order

// The relative margin of a screen over n terms: four times the worst rounding drift of any summation order.
float relative_margin(std::size_t n) noexcept { return 4.0f * static_cast<float>(n + 2) * kUnit; }

// The decided kernel level, computed by choice() and kept until a force call resets it to -1. A
// value of 2 means 512-bit comparisons on top of the wide kernels.
std::atomic<int> g_choice{-1};  // -1 unknown, 0 portable, 1 wide
// Set through dense_kernels_force_portable and read only when the level is decided again.
bool g_force_portable = false;

// The wide kernels use both AVX2 and fused multiply-adds, so both must be present.
bool cpu_has_wide() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool cpu_has_512() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

// 2: 512-bit comparisons on top of the wide kernels.
bool g_force_no_512 = false;

// Level 0 is portable, 1 is AVX2 with FMA, and 2 adds AVX-512F for the comparisons. Level 2 is
// reached only from 1, so forcing portable also rules out the 512-bit path. The store is relaxed,
// so threads that find -1 at the same time may each decide.
int choice() noexcept {
  int c = g_choice.load(std::memory_order_relaxed);
  if (c < 0) {
    c = (!g_force_portable && cpu_has_wide()) ? 1 : 0;
    if (c == 1 && !g_force_no_512 && cpu_has_512()) c = 2;
    g_choice.store(c, std::memory_order_relaxed);
  }
  return c;
}

// True at levels 1 and 2. Batches and screens have no 512-bit version, so level 2 uses their wide
// ones.
bool wide() noexcept { return choice() >= 1; }

// ---- Portable versions ------------------------------------------------------------------------------

void batch_portable(std::uint8_t metric, const float* a, float norm_a, const float* const* vs, const float* norms,
                    std::size_t count, std::size_t n, float* out) noexcept {
  // Each distance goes through dense_hnsw_distance over the first n floats, with the caller's
  // norms.
  for (std::size_t j = 0; j < count; ++j) {
    out[j] = dense_hnsw_distance(metric, {a, n}, norm_a, {vs[j], n}, norms[j]);
  }
}

// Whether a point with these screened sums may still rank at or before the bound.
bool keep_dot(float dot, float abs_sum, float limit, float rel) noexcept {
  // top is the largest the exact dot product could be within the rounding margin, and the point
  // survives if that can still reach limit. A value that is not finite keeps the point, since no
  // margin bounds it.
  const float top = dot + rel * abs_sum + kTiny;
  if (!std::isfinite(top) || !std::isfinite(limit)) return true;
  return top >= limit;
}

// The same test for cosine similarity: the bound on the sum is divided by the norms, and extra
// units cover the division's own rounding. A denominator that is not positive or not finite keeps
// the point.
bool keep_cosine(float dot, float abs_sum, float vv, float query_norm, float limit, float rel) noexcept {
  const float den = query_norm * std::sqrt(vv);
  if (!(den > 0.0f) || !std::isfinite(den) || !std::isfinite(dot) || !std::isfinite(limit)) return true;
  const float top = dot / den + rel * (abs_sum / den + 4.0f) + 4.0f * kUnit;
  if (!std::isfinite(top)) return true;
  return top >= limit;
}

// Scans count vectors stored back to back from base, n floats each. It writes the indices of those
// that may still rank within limit into survivors and returns how many; survivors needs room for
// count entries.
std::size_t screen_portable(std::uint8_t metric, const float* q, float query_norm, const float* base,
                            std::size_t count, std::size_t n, float limit, std::uint32_t* survivors) noexcept {
  const float rel = relative_margin(n);
  std::size_t kept = 0;
  if (metric == kDenseMetricEuclidean) {
    // The limit inflated by the margin: with n = 14 the margin is 4 * 16 * 2^-24 = 2^-18, so a
    // limit of 10 becomes about 10.00004. A threshold that is negative or not finite prunes
    // nothing.
    const float threshold = limit * (1.0f + rel) + kTiny;
    const bool prunes = std::isfinite(threshold) && threshold >= 0.0f;
    for (std::size_t j = 0; j < count; ++j) {
      const float* v = base + j * n;
      float sum = 0.0f;
      bool dropped = false;
      for (std::size_t i = 0; i < n; ++i) {
        const float d = q[i] - v[i];
        sum += d * d;
        // Squared terms never shrink the sum, so a partial sum past the threshold drops the vector
        // at once. The test runs after every 16 terms.
        if ((i & 15) == 15 && prunes && sum > threshold) {
          dropped = true;
          break;
        }
      }
      if (!dropped && prunes && sum > threshold) dropped = true;
      if (!dropped) survivors[kept++] = static_cast<std::uint32_t>(j);
    }
    return kept;
  }
  // One pass gives the products, their magnitudes for the margin, and the stored vector's squared
  // norm, which only cosine reads.
  for (std::size_t j = 0; j < count; ++j) {
    const float* v = base + j * n;
    float dot = 0.0f;
    float abs_sum = 0.0f;
    float vv = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float p = q[i] * v[i];
      dot += p;
      abs_sum += std::fabs(p);
      vv += v[i] * v[i];
    }
    const bool keep = metric == kDenseMetricCosine ? keep_cosine(dot, abs_sum, vv, query_norm, limit, rel)
                                                   : keep_dot(dot, abs_sum, limit, rel);
    if (keep) survivors[kept++] = static_cast<std::uint32_t>(j);
  }
  return kept;
}

// The estimate and its bound from a reordered sum `sum` of the terms (squared differences for Euclidean,
// products otherwise) and `abs_sum`, the sum of their magnitudes (taken the same way). The exact sequential
// sum and this one each lie within about (n + 1) units of abs_sum from the true sum of the terms; the margin
// covers both with room to spare, and also the rounding of the division and subtraction of a cosine.
void finish_estimate(std::uint8_t metric, float sum, float abs_sum, float norm_a, float norm_b, float rel,
                     float& est, float& err) noexcept {
  const float drift = rel * abs_sum + kTiny;
  if (metric == kDenseMetricEuclidean) {
    est = sum;
    err = drift;
    return;
  }
  if (metric == kDenseMetricDotProduct) {
    // The dot-product distance is the negated sum, so larger dot products are nearer.
    est = -sum;
    err = drift;
    return;
  }
  const float denom = norm_a * norm_b;
  if (denom == 0.0f) {
    est = 1.0f;  // exactly what the sequential distance gives, whatever the sum
    err = 0.0f;
    return;
  }
  const float x = sum / denom;
  est = 1.0f - x;
  // The cosine bound scales the sum's drift by the denominator, doubled, and adds units for the
  // division and subtraction; x near 1 adds about 16 units beyond the scaled drift.
  err = 2.0f * drift / denom + 8.0f * kUnit * (1.0f + std::fabs(x)) + kTiny;
}

// -1, +1 or 0 for an estimate and its bound against `bound` (see dense_distance_compare).
std::int8_t classify(float est, float err, float bound) noexcept {
  // est ± err brackets the exact distance, so -1 means surely below bound and +1 surely at or
  // above it. A bracket straddling the bound, or a value that is not finite, gives 0.
  if (!std::isfinite(est) || !std::isfinite(err)) return 0;
  if (est + err < bound) return -1;
  if (est - err >= bound) return 1;
  return 0;
}

// The partial-sum threshold of a Euclidean comparison: a reordered partial sum at or above it proves that
// the full sequential sum is at or above `bound` (the terms are never negative). Infinite when no partial
// sum can prove it.
float abandon_threshold(float bound, float rel) noexcept {
  // With rel = 2^-18, a bound of 100 gives about 100.0004. An overflowing product becomes
  // infinity, so that no partial sum abandons.
  const float t = bound * (1.0f + rel) + kTiny;
  return std::isfinite(t) ? t : std::numeric_limits<float>::infinity();
}

// For each vector, writes -1 when its distance is surely below bound, +1 when surely at or above
// it, and 0 when the margin cannot tell. vs and norms hold one pointer and one norm per vector.
void compare_portable(std::uint8_t metric, const float* a, float norm_a, const float* const* vs, const float* norms,
                      std::size_t count, std::size_t n, float bound, std::int8_t* out) noexcept {
  const float rel = relative_margin(n);
  const bool euclidean = metric == kDenseMetricEuclidean;
  const float abandon = euclidean ? abandon_threshold(bound, rel) : std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < count; ++j) {
    const float* v = vs[j];
    // Four interleaved sums: independent chains instead of one, an order the margin allows for.
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool abandoned = false;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (std::size_t l = 0; l < 4; ++l) {
        const float d = euclidean ? a[i + l] - v[i + l] : 0.0f;
        const float t = euclidean ? d * d : a[i + l] * v[i + l];
        s[l] += t;
        m[l] += std::fabs(t);
      }
      // The abandon test runs when the group of four ends a block of 32; with n = 64 that is after
      // terms 32 and 64.
      if (euclidean && (i & 31) == 28 && (s[0] + s[1]) + (s[2] + s[3]) >= abandon) {
        abandoned = true;
        break;
      }
    }
    // An abandoned vector's full sum is surely at or above the bound.
    if (abandoned) {
      out[j] = 1;
      continue;
    }
    // The four chains combine pairwise, then the terms after the last whole group are added one by
    // one.
    float sum = (s[0] + s[1]) + (s[2] + s[3]);
    float abs_sum = (m[0] + m[1]) + (m[2] + m[3]);
    for (; i < n; ++i) {
      const float d = euclidean ? a[i] - v[i] : 0.0f;
      const float t = euclidean ? d * d : a[i] * v[i];
      sum += t;
      abs_sum += std::fabs(t);
    }
    float est = 0.0f;
    float err = 0.0f;
    finish_estimate(metric, sum, abs_sum, norm_a, norms[j], rel, est, err);
    out[j] = classify(est, err, bound);
  }
}

// ---- Wide versions ----------------------------------------------------------------------------------

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) noexcept {
  // Adds the high and low halves, then pairs, then the last two. That order is not the sequential
  // one, and the margins allow for it.
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
  return _mm_cvtss_f32(s);
}

// Transposes eight rows of eight floats in registers: afterwards lane j of r_k holds element k of
// input row j.
__attribute__((target("avx2,fma"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3,
                                                           __m256& r4, __m256& r5, __m256& r6,
                                                           __m256& r7) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
  const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
  const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
  const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
  r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
  r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
  r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
  r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
  r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
  r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
  r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// A separate multiply and add, not a fused one, so each term is rounded before it is added, as in
// the scalar code with contraction off.
__attribute__((target("avx2,fma"))) inline __m256 add_term(__m256 acc, bool euclidean, float a, __m256 column) noexcept {
  const __m256 qa = _mm256_set1_ps(a);
  if (euclidean) {
    const __m256 d = _mm256_sub_ps(qa, column);
    return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  return _mm256_add_ps(acc, _mm256_mul_ps(qa, column));
}

// Eight sequential sums side by side: lane j holds vector j's running sum, and each step adds one rounded
// term to every lane, so each lane follows exactly the scalar order.
__attribute__((target("avx2,fma"))) void batch8_wide(bool euclidean, const float* a, const float* const* v,
                                                     std::size_t n, float* sums) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 r0 = _mm256_loadu_ps(v[0] + i), r1 = _mm256_loadu_ps(v[1] + i), r2 = _mm256_loadu_ps(v[2] + i),
           r3 = _mm256_loadu_ps(v[3] + i), r4 = _mm256_loadu_ps(v[4] + i), r5 = _mm256_loadu_ps(v[5] + i),
           r6 = _mm256_loadu_ps(v[6] + i), r7 = _mm256_loadu_ps(v[7] + i);
    transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
    acc = add_term(acc, euclidean, a[i], r0);
    acc = add_term(acc, euclidean, a[i + 1], r1);
    acc = add_term(acc, euclidean, a[i + 2], r2);
    acc = add_term(acc, euclidean, a[i + 3], r3);
    acc = add_term(acc, euclidean, a[i + 4], r4);
    acc = add_term(acc, euclidean, a[i + 5], r5);
    acc = add_term(acc, euclidean, a[i + 6], r6);
    acc = add_term(acc, euclidean, a[i + 7], r7);
  }
  // The lanes are stored before the tail so the scalar loop carries on from each vector's running
  // sum.
  _mm256_storeu_ps(sums, acc);
  for (; i < n; ++i) {
    for (int j = 0; j < 8; ++j) {
      float term;
      if (euclidean) {
        const float d = a[i] - v[j][i];
        term = d * d;
      } else {
        term = a[i] * v[j][i];
      }
      sums[j] += term;
    }
  }
}

// Takes the vectors eight at a time; count 11 gives a full group, then one of 3 whose five spare
// lanes repeat vs[8]. Each sum becomes a distance: Euclidean as is, dot product negated, cosine 1
// - s / denom, or 1 when denom is 0.
void batch_wide(std::uint8_t metric, const float* a, float norm_a, const float* const* vs, const float* norms,
                std::size_t count, std::size_t n, float* out) noexcept {
  const bool euclidean = metric == kDenseMetricEuclidean;
  const float* lane[8];
  float sums[8];
  for (std::size_t first = 0; first < count; first += 8) {
    const std::size_t m = std::min<std::size_t>(8, count - first);
    // Lanes past the last vector repeat the first one; their sums are not used.
    for (std::size_t j = 0; j < 8; ++j) lane[j] = vs[first + (j < m ? j : 0)];
    batch8_wide(euclidean, a, lane, n, sums);
    for (std::size_t j = 0; j < m; ++j) {
      const float s = sums[j];
      if (euclidean) {
        out[first + j] = s;
      } else if (metric == kDenseMetricDotProduct) {
        out[first + j] = -s;
      } else {
        const float denom = norm_a * norms[first + j];
        out[first + j] = denom == 0.0f ? 1.0f : 1.0f - s / denom;
      }
    }
  }
}

// Fused steps first take the squared differences 32 at a time in four accumulators, then single
// 8-wide steps into s0, then scalar terms. Fused rounding differs from the sequential sum, and the
// margin covers that.
__attribute__((target("avx2,fma"))) void compare_wide(std::uint8_t metric, const float* a, float norm_a,
                                                      const float* const* vs, const float* norms, std::size_t count,
                                                      std::size_t n, float bound, std::int8_t* out) noexcept {
  const float rel = relative_margin(n);
  const std::size_t n32 = n & ~std::size_t{31};
  const std::size_t n8 = n & ~std::size_t{7};
  if (metric == kDenseMetricEuclidean) {
    const float abandon = abandon_threshold(bound, rel);
    for (std::size_t j = 0; j < count; ++j) {
      const float* v = vs[j];
      __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
             s3 = _mm256_setzero_ps();
      bool abandoned = false;
      std::size_t i = 0;
      for (; i < n32; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(v + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(v + i + 8));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(v + i + 16));
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(v + i + 24));
        s0 = _mm256_fmadd_ps(d0, d0, s0);
        s1 = _mm256_fmadd_ps(d1, d1, s1);
        s2 = _mm256_fmadd_ps(d2, d2, s2);
        s3 = _mm256_fmadd_ps(d3, d3, s3);
        // The test is skipped on the block that ends the vector, where the full estimate follows
        // anyway.
        if (i + 32 < n && hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3))) >= abandon) {
          abandoned = true;
          break;
        }
      }
      if (abandoned) {
        out[j] = 1;
        continue;
      }
      for (; i < n8; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(v + i));
        s0 = _mm256_fmadd_ps(d, d, s0);
      }
      float sum = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
      for (; i < n; ++i) {
        const float d = a[i] - v[i];
        sum += d * d;
      }
      // The terms are squares: their magnitudes sum to the sum itself.
      float est = 0.0f;
      float err = 0.0f;
      finish_estimate(metric, sum, sum, norm_a, norms[j], rel, est, err);
      out[j] = classify(est, err, bound);
    }
    return;
  }
  // Clearing the sign bit with andnot against -0.0 gives each factor's magnitude, and their fused
  // product adds the term's magnitude for the margin.
  const std::size_t n16 = n & ~std::size_t{15};
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (std::size_t j = 0; j < count; ++j) {
    const float* v = vs[j];
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 m0 = _mm256_setzero_ps(), m1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i < n16; i += 16) {
      const __m256 x0 = _mm256_loadu_ps(a + i), y0 = _mm256_loadu_ps(v + i);
      const __m256 x1 = _mm256_loadu_ps(a + i + 8), y1 = _mm256_loadu_ps(v + i + 8);
      s0 = _mm256_fmadd_ps(x0, y0, s0);
      s1 = _mm256_fmadd_ps(x1, y1, s1);
      m0 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, x0), _mm256_andnot_ps(sign, y0), m0);
      m1 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, x1), _mm256_andnot_ps(sign, y1), m1);
    }
    for (; i < n8; i += 8) {
      const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(v + i);
      s0 = _mm256_fmadd_ps(x, y, s0);
      m0 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, x), _mm256_andnot_ps(sign, y), m0);
    }
    float sum = hsum(_mm256_add_ps(s0, s1));
    float abs_sum = hsum(_mm256_add_ps(m0, m1));
    for (; i < n; ++i) {
      const float p = a[i] * v[i];
      sum += p;
      abs_sum += std::fabs(p);
    }
    float est = 0.0f;
    float err = 0.0f;
    finish_estimate(metric, sum, abs_sum, norm_a, norms[j], rel, est, err);
    out[j] = classify(est, err, bound);
  }
}

// The comparisons sixteen values per step. Same sums as compare_wide in another order, so the same
// margins hold.
__attribute__((target("avx512f,avx2,fma"))) void compare_512(std::uint8_t metric, const float* a, float norm_a,
                                                              const float* const* vs, const float* norms,
                                                              std::size_t count, std::size_t n, float bound,
                                                              std::int8_t* out) noexcept {
  const float rel = relative_margin(n);
  const std::size_t n32 = n & ~std::size_t{31};
  const std::size_t n16 = n & ~std::size_t{15};
  // The tail mask has one bit per float past the last whole 16: n = 20 gives four bits, and a
  // multiple of 16 gives 0 and no tail step.
  const __mmask16 tail = static_cast<__mmask16>((1u << (n - n16)) - 1u);
  if (metric == kDenseMetricEuclidean) {
    const float abandon = abandon_threshold(bound, rel);
    for (std::size_t j = 0; j < count; ++j) {
      const float* v = vs[j];
      __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
      bool abandoned = false;
      std::size_t i = 0;
      for (; i < n32; i += 32) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(v + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(v + i + 16));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
        // The same abandon test as compare_wide, reduced over all sixteen lanes of both
        // accumulators.
        if (i + 32 < n && _mm512_reduce_add_ps(_mm512_add_ps(s0, s1)) >= abandon) {
          abandoned = true;
          break;
        }
      }
      if (abandoned) {
        out[j] = 1;
        continue;
      }
      // After the 32-wide loop at most one whole block of 16 remains.
      if (i < n16) {
        const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(v + i));
        s0 = _mm512_fmadd_ps(d, d, s0);
        i += 16;
      }
      if (tail != 0) {
        // Masked-off lanes load as zero in both operands, so their squared difference adds
        // nothing.
        const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(tail, a + i), _mm512_maskz_loadu_ps(tail, v + i));
        s1 = _mm512_fmadd_ps(d, d, s1);
      }
      const float sum = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
      float est = 0.0f;
      float err = 0.0f;
      finish_estimate(metric, sum, sum, norm_a, norms[j], rel, est, err);
      out[j] = classify(est, err, bound);
    }
    return;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const float* v = vs[j];
    __m512 s0 = _mm512_setzero_ps(), m0 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i < n16; i += 16) {
      const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(v + i);
      s0 = _mm512_fmadd_ps(x, y, s0);
      // _mm512_abs_ps gives each factor's magnitude for the margin sum.
      m0 = _mm512_fmadd_ps(_mm512_abs_ps(x), _mm512_abs_ps(y), m0);
    }
    if (tail != 0) {
      const __m512 x = _mm512_maskz_loadu_ps(tail, a + i), y = _mm512_maskz_loadu_ps(tail, v + i);
      s0 = _mm512_fmadd_ps(x, y, s0);
      m0 = _mm512_fmadd_ps(_mm512_abs_ps(x), _mm512_abs_ps(y), m0);
    }
    float est = 0.0f;
    float err = 0.0f;
    finish_estimate(metric, _mm512_reduce_add_ps(s0), _mm512_reduce_add_ps(m0), norm_a, norms[j], rel, est, err);
    out[j] = classify(est, err, bound);
  }
}

// The screen of screen_portable with wide sums. Euclidean prunes on partial sums every 32 terms,
// while dot product and cosine always finish the pass.
__attribute__((target("avx2,fma"))) std::size_t screen_wide(std::uint8_t metric, const float* q, float query_norm,
                                                            const float* base, std::size_t count, std::size_t n,
                                                            float limit, std::uint32_t* survivors) noexcept {
  const float rel = relative_margin(n);
  std::size_t kept = 0;
  const std::size_t n32 = n & ~std::size_t{31};
  const std::size_t n8 = n & ~std::size_t{7};
  if (metric == kDenseMetricEuclidean) {
    const float threshold = limit * (1.0f + rel) + kTiny;
    const bool prunes = std::isfinite(threshold) && threshold >= 0.0f;
    for (std::size_t j = 0; j < count; ++j) {
      const float* v = base + j * n;
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
             a3 = _mm256_setzero_ps();
      bool dropped = false;
      std::size_t i = 0;
      for (; i < n32; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(v + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(v + i + 8));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(q + i + 16), _mm256_loadu_ps(v + i + 16));
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(q + i + 24), _mm256_loadu_ps(v + i + 24));
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
        // The check is skipped on the block that ends the vector; the full sum is tested below.
        if (prunes && i + 32 < n && hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3))) > threshold) {
          dropped = true;
          break;
        }
      }
      if (!dropped) {
        for (; i < n8; i += 8) {
          const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(v + i));
          a0 = _mm256_fmadd_ps(d, d, a0);
        }
        float sum = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        for (; i < n; ++i) {
          const float d = q[i] - v[i];
          sum += d * d;
        }
        // A vector that was not dropped early is tested once more on its full sum.
        dropped = prunes && sum > threshold;
      }
      if (!dropped) survivors[kept++] = static_cast<std::uint32_t>(j);
    }
    return kept;
  }
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const bool cosine = metric == kDenseMetricCosine;
  for (std::size_t j = 0; j < count; ++j) {
    const float* v = base + j * n;
    __m256 dot0 = _mm256_setzero_ps(), dot1 = _mm256_setzero_ps();
    __m256 abs0 = _mm256_setzero_ps(), abs1 = _mm256_setzero_ps();
    __m256 vv0 = _mm256_setzero_ps(), vv1 = _mm256_setzero_ps();
    std::size_t i = 0;
    // Products are multiplied and added separately. Only the cosine squared norm uses fused steps,
    // and it is taken only for cosine.
    for (; i + 16 <= n; i += 16) {
      const __m256 x0 = _mm256_loadu_ps(v + i);
      const __m256 x1 = _mm256_loadu_ps(v + i + 8);
      const __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(q + i), x0);
      const __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), x1);
      dot0 = _mm256_add_ps(dot0, p0);
      dot1 = _mm256_add_ps(dot1, p1);
      abs0 = _mm256_add_ps(abs0, _mm256_andnot_ps(sign, p0));
      abs1 = _mm256_add_ps(abs1, _mm256_andnot_ps(sign, p1));
      if (cosine) {
        vv0 = _mm256_fmadd_ps(x0, x0, vv0);
        vv1 = _mm256_fmadd_ps(x1, x1, vv1);
      }
    }
    float dot = hsum(_mm256_add_ps(dot0, dot1));
    float abs_sum = hsum(_mm256_add_ps(abs0, abs1));
    float vv = hsum(_mm256_add_ps(vv0, vv1));
    for (; i < n; ++i) {
      const float p = q[i] * v[i];
      dot += p;
      abs_sum += std::fabs(p);
      vv += v[i] * v[i];
    }
    const bool keep = cosine ? keep_cosine(dot, abs_sum, vv, query_norm, limit, rel) : keep_dot(dot, abs_sum, limit, rel);
    if (keep) survivors[kept++] = static_cast<std::uint32_t>(j);
  }
  return kept;
}

}  // namespace

// Reports whether the level decided by choice() is 1 or above.
bool dense_kernels_wide() noexcept { return wide(); }
bool dense_kernels_512() noexcept { return choice() == 2; }

// Sets the flag and resets the level, so the next kernel call decides again.
void dense_kernels_force_portable(bool portable) noexcept {
  g_force_portable = portable;
  g_choice.store(-1, std::memory_order_relaxed);
}

// Sets the flag and resets the level, as dense_kernels_force_portable does.
void dense_kernels_force_no_512(bool no_512) noexcept {
  g_force_no_512 = no_512;
  g_choice.store(-1, std::memory_order_relaxed);
}

// Exact distances for count vectors, each over n floats with the caller's norms. The wide path
// keeps each sum in the scalar order.
void dense_distance_batch(std::uint8_t metric, const float* a, float norm_a, const float* const* vs,
                          const float* norms, std::size_t count, std::size_t n, float* out) noexcept {
  if (wide()) {
    batch_wide(metric, a, norm_a, vs, norms, count, n, out);
  } else {
    batch_portable(metric, a, norm_a, vs, norms, count, n, out);
  }
}

// Picks the 512-bit, wide or portable comparison by level; all three use relative_margin and
// finish_estimate for their bounds.
void dense_distance_compare(std::uint8_t metric, const float* a, float norm_a, const float* const* vs,
                            const float* norms, std::size_t count, std::size_t n, float bound,
                            std::int8_t* out) noexcept {
  const int c = choice();
  if (c == 2) {
    compare_512(metric, a, norm_a, vs, norms, count, n, bound, out);
  } else if (c == 1) {
    compare_wide(metric, a, norm_a, vs, norms, count, n, bound, out);
  } else {
    compare_portable(metric, a, norm_a, vs, norms, count, n, bound, out);
  }
}

// There is no 512-bit screen, so levels 1 and 2 both take the wide one.
std::size_t dense_screen_run(std::uint8_t metric, const float* query, float query_norm, const float* base,
                             std::size_t count, std::size_t n, float limit, std::uint32_t* survivors) noexcept {
  if (wide()) return screen_wide(metric, query, query_norm, base, count, n, limit, survivors);
  return screen_portable(metric, query, query_norm, base, count, n, limit, survivors);
}

}  // namespace velvaroot
