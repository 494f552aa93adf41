// Sorting one large list side by side on the CPU pool, in place.
//
// A list is split by a pivot into the entries before it, those equal to it and those after it; the two
// outer parts are then sorted side by side, split again the same way down to a fixed depth, and the parts
// at that depth are sorted by std::sort; a list already in order is left as it is. Nothing is allocated
// beyond what std::sort itself uses, so a writer that sizes its lists once keeps its peak. The order is that
// of std::sort under the same `less`: entries equal under `less` come in no promised order either way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "common/cpu_pool.hpp"

namespace velvaroot {

// Below this many entries a part is sorted on the calling thread.
inline constexpr std::size_t kParallelSortMinEntries = std::size_t{1} << 15;
// Splits deep enough for 2^depth parts: more parts than workers even out uneven pivots.
inline constexpr int kParallelSortDepth = 4;

namespace parallel_sort_detail {

template <class It, class Less>
It median_of_three(It a, It b, It c, Less& less) {
  if (less(*a, *b)) {
    if (less(*b, *c)) return b;
    return less(*a, *c) ? c : a;
  }
  if (less(*a, *c)) return a;
  return less(*b, *c) ? c : b;
}

template <class It, class Less>
void sort_part(CpuThreadPool& pool, It first, It last, Less& less, int depth) {
  const auto n = static_cast<std::size_t>(std::distance(first, last));
  if (depth <= 0 || n < kParallelSortMinEntries) {
    std::sort(first, last, less);
    return;
  }
  // The pivot is copied out: the partitions move entries, and with them the one a reference would name.
  const auto pivot = *median_of_three(first, first + static_cast<std::ptrdiff_t>(n / 2), std::prev(last), less);
  const It equal_begin = std::partition(first, last, [&](const auto& x) { return less(x, pivot); });
  const It equal_end = std::partition(equal_begin, last, [&](const auto& x) { return !less(pivot, x); });
  // The pivot's own entry lands in [equal_begin, equal_end), so both outer parts are smaller than n.
  pool.fork_join([&] { sort_part(pool, first, equal_begin, less, depth - 1); },
                 [&] { sort_part(pool, equal_end, last, less, depth - 1); });
}

}  // namespace parallel_sort_detail

// Sorts [first, last) by `less` on `pool`; `less` must be a strict weak order safe to call from several
// threads at once (a plain comparison of the entries' fields).
template <class It, class Less>
void parallel_sort(CpuThreadPool& pool, It first, It last, Less less) {
  // Lists often arrive in order: a flush's time and label lists are filled in edge id order, and a load's
  // edges take rising ids at rising times under one label. One pass finds that out (and stops at the first
  // pair out of order otherwise), where the splits below would scramble the list and sort it all again.
  if (std::is_sorted(first, last, less)) return;
  parallel_sort_detail::sort_part(pool, first, last, less, kParallelSortDepth);
}

}  // namespace velvaroot
