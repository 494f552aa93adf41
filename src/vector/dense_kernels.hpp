// Distance kernels for the dense vector paths, with a wide version for CPUs that have AVX2 and FMA and a
// portable one for every other x86-64 (chosen once, on first use, from what the CPU reports).
//
// Two families, never mixed up:
// - Exact batches. Several distances at once, each lane summing its own terms one by one in index order with
//   every product rounded before it is added, so every value is bit-for-bit the sequential distance of
//   dense_hnsw_distance. The graph build and the graph search use them; the graphs are unchanged.
// - Screens. Fused, reordered sums that are only good for proving that a point cannot beat a bound. A
//   screen never yields a score: a point that survives it is scored again in the sequential order. The
//   margins below cover the difference between any two summation orders of n terms (at most about n units
//   in the last place of the sum of the terms' magnitudes), with room to spare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velvaroot {

// True when the wide kernels are in use (AVX2 and FMA present and not disabled for tests).
bool dense_kernels_wide() noexcept;
// True when the comparisons also use 512-bit steps (AVX-512F present and not disabled for tests).
bool dense_kernels_512() noexcept;
// Forces the portable kernels, or the wide ones without 512-bit steps (tests compare every family on one
// machine). Not thread-safe: call before any search.
void dense_kernels_force_portable(bool portable) noexcept;
void dense_kernels_force_no_512(bool no_512) noexcept;

// out[j] = dense_hnsw_distance(metric, a, norm_a, vs[j][0..n), norms[j]) for j < count, exactly; every
// vs[j] holds at least n values.
void dense_distance_batch(std::uint8_t metric, const float* a, float norm_a, const float* const* vs,
                          const float* norms, std::size_t count, std::size_t n, float* out) noexcept;

// Where each of the same distances lies against `bound`, decided from fused, reordered sums with a margin
// for the order: out[j] = -1 when `dense_hnsw_distance(...) < bound` holds for certain, +1 when it fails for
// certain (the distance is at or above the bound, or NaN), 0 when the fast sums cannot tell (the caller then
// takes the exact distance). For Euclidean a partial sum that already proves +1 ends the vector's sum early.
// A NaN bound, or non-finite full sums, give 0.
void dense_distance_compare(std::uint8_t metric, const float* a, float norm_a, const float* const* vs,
                            const float* norms, std::size_t count, std::size_t n, float bound,
                            std::int8_t* out) noexcept;

// Screen of `count` vectors of `n` values laid end to end from `base` against `query`. Appends to
// `survivors` (room for `count` entries) the index of every vector that may still rank at or before the
// bound, and returns how many it appended.
// - Euclidean: `limit` is the bound's squared distance; a point is dropped as soon as a partial sum of its
//   squared differences exceeds limit by the margin (the terms are never negative, so the full sum would too).
// - Dot product: `limit` is the bound's score; a point is dropped when its screened dot product plus the
//   margin lies below it.
// - Cosine: `limit` is the bound's score; `query_norm` the query's norm; the vector's norm is screened in
//   the same pass.
// Non-finite values never drop a point.
std::size_t dense_screen_run(std::uint8_t metric, const float* query, float query_norm, const float* base,
                             std::size_t count, std::size_t n, float limit, std::uint32_t* survivors) noexcept;

}  // namespace velvaroot
