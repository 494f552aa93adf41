// The pool's side-by-side sort gives std::sort's order for lists small and large, with and without runs of
// equal keys, already in order, in order but for the last entry, or reversed, and keeps every entry (it sorts
// in place by splitting); a list already in order is left exactly as it is.
#include "common/parallel_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace velvaroot {
namespace {

struct Entry {
  std::uint32_t key = 0;
  std::uint32_t payload = 0;  // not compared: tells entries with equal keys apart
  friend bool operator==(const Entry&, const Entry&) = default;
};

TEST(ParallelSort, GivesTheOrderOfStdSortAndKeepsEveryEntry) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  enum class Shape { kRandom, kFewKeys, kAllEqual, kAscending, kAscendingButLast, kDescending };
  struct Case {
    const char* name;
    std::size_t size;
    Shape shape;
  };
  const std::size_t big = kParallelSortMinEntries * 20 + 7;
  const Case cases[] = {
      {"empty", 0, Shape::kRandom},
      {"below the split size", kParallelSortMinEntries - 1, Shape::kRandom},
      {"random keys", big, Shape::kRandom},
      {"three keys", big, Shape::kFewKeys},
      {"one key", big, Shape::kAllEqual},
      {"ascending", big, Shape::kAscending},
      {"ascending but the last entry", big, Shape::kAscendingButLast},
      {"descending", big, Shape::kDescending},
  };
  const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries(c.size);
    for (std::size_t i = 0; i < c.size; ++i) {
      std::uint32_t key = 0;
      switch (c.shape) {
        case Shape::kRandom:
          key = static_cast<std::uint32_t>(rng());
          break;
        case Shape::kFewKeys:
          key = static_cast<std::uint32_t>(rng() % 3);
          break;
        case Shape::kAllEqual:
          key = 5;
          break;
        case Shape::kAscending:
          key = static_cast<std::uint32_t>(i);
          break;
        case Shape::kAscendingButLast:
          key = i + 1 == c.size ? 0 : static_cast<std::uint32_t>(i + 1);
          break;
        case Shape::kDescending:
          key = static_cast<std::uint32_t>(c.size - i);
          break;
      }
      entries[i] = Entry{key, static_cast<std::uint32_t>(i)};
    }
    const std::vector<Entry> before = entries;
    std::vector<Entry> expected = entries;
    std::sort(expected.begin(), expected.end(), by_key);
    parallel_sort(cpu_thread_pool(), entries.begin(), entries.end(), by_key);
    ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end(), by_key));
    if (std::is_sorted(before.begin(), before.end(), by_key)) {
      EXPECT_TRUE(entries == before) << "a list already in order was moved about";
    }
    // Keys in std::sort's order, and the same entries (equal keys may come in another order).
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(entries[i].key, expected[i].key) << "at " << i;
    const auto whole = [](const Entry& a, const Entry& b) {
      return a.key != b.key ? a.key < b.key : a.payload < b.payload;
    };
    std::sort(entries.begin(), entries.end(), whole);
    std::sort(expected.begin(), expected.end(), whole);
    EXPECT_TRUE(entries == expected) << "entries were lost or repeated";
  }
}

}  // namespace
}  // namespace velvaroot
