// Pages of ids: the request and page types shared by every id-ordered read, and the k-way merge of per-source
// id lists into one ascending, duplicate-free, resumable page.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "memtable/memtable_export.hpp"

namespace velvaroot {

// `limit` absent or 0 means no limit; only ids strictly greater than `after` are returned.
struct IdPageRequest {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> after;

  // The limit when it bounds the page (present and non-zero).
  std::optional<std::uint64_t> bound() const noexcept {
    return limit && *limit != 0 ? limit : std::nullopt;
  }
};

// Ascending ids. `last_id` is meaningful only when `has_more` is true: the caller's next `after`.
struct IdPage {
  std::vector<std::uint64_t> ids;
  bool has_more = false;
  std::uint64_t last_id = 0;
  friend bool operator==(const IdPage&, const IdPage&) = default;
};

// Merges `first` (any order; sorted here) and `further` (each already ascending) into ascending distinct
// ids after `page.after`, leaving out `excluded`, and stops at the page's limit. `has_more` then says only
// whether any list still held an entry, repeats and excluded ids included, so a caller passing it on can
// produce an empty next page. Every list is positioned at `after` by binary search. Cannot fail.
IdPage merge_sorted_id_lists(std::vector<std::uint64_t> first, const std::vector<std::vector<std::uint64_t>>& further,
                             const IdSet& excluded, const IdPageRequest& page);

// Room reserved up front for a result of at most `limit` entries (0: unbounded): never more than a fixed
// bound, so a caller's absurd limit cannot size an allocation.
std::size_t bounded_reserve(std::uint64_t limit) noexcept;

// a + b, or the largest value when it overflows.
constexpr std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace velvaroot
