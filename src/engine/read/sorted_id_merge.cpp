/*
 * Sorts `first`, then merges it with the already-ascending `further` lists through a min-heap of
 * (id, list index) pairs, producing ascending distinct ids strictly after the page cursor. Each
 * list enters at its first id above `after`, and the heap holds at most one pending entry per
 * list. Repeats are skipped by comparing with the last popped id, and excluded ids are dropped
 * after that check.
 */
#include "engine/read/sorted_id_merge.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace velvaroot {

namespace {

constexpr std::size_t kMaxReserve = 1024;
constexpr std::size_t kUnboundedReserve = 64;
constexpr std::size_t kInsertionSortMax = 20;

void insertion_sort(std::vector<std::uint64_t>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint64_t v = ids[i];
    std::size_t j = i;
    while (j > 0 && ids[j - 1] > v) {
      ids[j] = ids[j - 1];
      --j;
    }
    ids[j] = v;
  }
}

// Index of the first entry strictly greater than `after`, or 0 with no cursor; for {3,5,7} and
// after 5 it returns 2.
std::size_t start_after(const std::vector<std::uint64_t>& list, const std::optional<std::uint64_t>& after) {
  if (!after) return 0;
  return static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), *after) - list.begin());
}

}  // namespace

std::size_t bounded_reserve(std::uint64_t limit) noexcept {
  // A limit of 5000 reserves 1024; no limit reserves 64.
  if (limit == 0) return kUnboundedReserve;
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxReserve));
}

IdPage merge_sorted_id_lists(std::vector<std::uint64_t> first, const std::vector<std::vector<std::uint64_t>>& further,
                             const IdSet& excluded, const IdPageRequest& page) {
  if (first.size() <= kInsertionSortMax) {
    insertion_sort(first);
  } else {
    std::sort(first.begin(), first.end());
  }
  const std::optional<std::uint64_t> limit = page.bound();

  auto list_at = [&](std::size_t n) -> const std::vector<std::uint64_t>& { return n == 0 ? first : further[n - 1]; };
  const std::size_t list_count = further.size() + 1;
  std::vector<std::size_t> next(list_count, 0);
  using Entry = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  for (std::size_t n = 0; n < list_count; ++n) {
    const auto& list = list_at(n);
    const std::size_t start = start_after(list, page.after);
    if (start < list.size()) {
      heap.emplace(list[start], n);
      next[n] = start + 1;
    }
  }

  IdPage result;
  result.ids.reserve(bounded_reserve(limit.value_or(0)));
  bool taken_any = false;
  std::uint64_t previous = 0;
  while (!heap.empty()) {
    const auto [id, n] = heap.top();
    heap.pop();
    const auto& list = list_at(n);
    // The list is refilled before any skip, so a repeated or excluded id still advances its list.
    if (next[n] < list.size()) heap.emplace(list[next[n]++], n);
    // Equal ids pop one after another because the heap orders by id first; `taken_any` keeps a
    // real id 0 from matching the initial `previous`.
    if (taken_any && id == previous) continue;
    taken_any = true;
    previous = id;
    // Excluded ids still set `previous`, so their copies in other lists are skipped too.
    if (excluded.contains(id)) continue;
    result.ids.push_back(id);
    if (limit && result.ids.size() >= *limit) {
      result.has_more = !heap.empty();
      // The stopping id becomes the caller's next `after`.
      result.last_id = id;
      return result;
    }
  }
  return result;
}

}  // namespace velvaroot
