// The chunked maps and slot lists under the memtable's chains and edge lists: lookups across index
// doublings and chunk boundaries, stable slots, copies that keep every slot, and slot lists that stay in id
// order whatever order ids arrive in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memtable/memtable_arena_map.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {
namespace {

// Ids with the shapes the engine produces: a dense run, a strided run whose low bits repeat, and a few
// huge ones (the top of the id space included).
std::vector<std::uint64_t> mixed_ids() {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 1; i <= 3000; ++i) ids.push_back(i);
  for (std::uint64_t i = 1; i <= 2000; ++i) ids.push_back(i << 20);
  for (std::uint64_t i = 0; i < 50; ++i) ids.push_back(~std::uint64_t{0} - i * 977);
  ids.push_back(0);
  return ids;
}

TEST(MemtableArenaMap, FindsEveryKeyAcrossGrowthAndKeepsSlotsAndOrder) {
  ArenaIdMap<std::string> map;
  const std::vector<std::uint64_t> ids = mixed_ids();
  std::vector<const std::string*> addresses;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [it, inserted] = map.try_emplace(ids[i], std::to_string(ids[i]));
    ASSERT_TRUE(inserted) << ids[i];
    EXPECT_EQ(it.slot(), i);
    addresses.push_back(&it->second);
  }
  // A second insert of a present key finds it and changes nothing.
  auto [again, inserted_again] = map.try_emplace(ids[17], "other");
  EXPECT_FALSE(inserted_again);
  EXPECT_EQ(again->second, std::to_string(ids[17]));
  EXPECT_EQ(map.size(), ids.size());

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = map.find(ids[i]);
    ASSERT_NE(it, map.end()) << ids[i];
    EXPECT_EQ(it->first, ids[i]);
    // Values never move, whatever grew after them.
    EXPECT_EQ(&it->second, addresses[i]);
    EXPECT_EQ(map.slot_of(ids[i]), i);
    EXPECT_EQ(&map.at_slot(static_cast<std::uint32_t>(i)).second, addresses[i]);
  }
  const std::set<std::uint64_t> present(ids.begin(), ids.end());
  for (std::uint64_t probe : {std::uint64_t{3001}, std::uint64_t{5} << 40, std::uint64_t{1} << 19, ~std::uint64_t{1}}) {
    if (present.contains(probe)) continue;
    EXPECT_EQ(map.find(probe), map.end()) << probe;
    EXPECT_EQ(map.slot_of(probe), ArenaIdMap<std::string>::kNoSlot) << probe;
    EXPECT_FALSE(map.contains(probe));
  }

  // Iteration is insertion order.
  std::vector<std::uint64_t> walked;
  for (const auto& [id, value] : map) {
    walked.push_back(id);
    EXPECT_EQ(value, std::to_string(id));
  }
  EXPECT_EQ(walked, ids);

  // A copy is independent and gives every key the slot it had.
  ArenaIdMap<std::string> copy = map;
  map.at(ids[3]) = "changed";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(copy.slot_of(ids[i]), i);
    EXPECT_EQ(copy.at(ids[i]), std::to_string(ids[i]));
  }
  ArenaIdMap<std::string> moved = std::move(copy);
  EXPECT_EQ(moved.size(), ids.size());
  EXPECT_EQ(moved.at(ids.back()), std::to_string(ids.back()));
}

TEST(MemtableArenaMap, ReservingAtAnySizeKeepsEveryKeyAndSlot) {
  const std::vector<std::uint64_t> ids = mixed_ids();
  // Reserved before any insert, part way (a reserve below the size, one that rebuilds a full index), and
  // far ahead; after each, every key inserted so far must still be found at its slot.
  for (const std::size_t reserve_at : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{2999}}) {
    for (const std::size_t reserve_for : {std::size_t{0}, std::size_t{5}, ids.size(), ids.size() * 3}) {
      SCOPED_TRACE("reserve " + std::to_string(reserve_for) + " after " + std::to_string(reserve_at));
      ArenaIdMap<std::uint64_t> map;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == reserve_at) {
          map.reserve(reserve_for);
          for (std::size_t j = 0; j < i; ++j) ASSERT_EQ(map.slot_of(ids[j]), j) << ids[j];
        }
        auto [it, inserted] = map.try_emplace(ids[i], ids[i] * 3);
        ASSERT_TRUE(inserted) << ids[i];
        ASSERT_EQ(it.slot(), i);
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(map.slot_of(ids[i]), i) << ids[i];
        EXPECT_EQ(map.at(ids[i]), ids[i] * 3);
      }
      EXPECT_FALSE(map.contains(3001));
      EXPECT_EQ(map.size(), ids.size());
    }
  }
}

TEST(MemtableArenaMap, SlotListsKeepIdOrderWhateverTheArrivalOrder) {
  ArenaIdMap<int> map;
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 500; ++i) ids.push_back(rng() % 100000);
  for (std::uint64_t id : ids) map.try_emplace(id, 0);
  const auto id_of = [&](std::uint32_t slot) { return map.at_slot(slot).first; };

  SlotList list;
  std::set<std::uint64_t> expected;
  // Mostly ascending arrivals with stragglers and repeats, as edges reach a node.
  std::vector<std::uint64_t> arrivals = ids;
  std::sort(arrivals.begin(), arrivals.end());
  for (std::size_t i = 0; i + 7 < arrivals.size(); i += 9) std::swap(arrivals[i], arrivals[i + 7]);
  arrivals.insert(arrivals.end(), ids.begin(), ids.begin() + 40);
  for (std::uint64_t id : arrivals) {
    const bool added = list.insert(map.slot_of(id), id_of);
    EXPECT_EQ(added, expected.insert(id).second) << id;
  }
  std::vector<std::uint64_t> got;
  for (std::uint32_t slot : list) got.push_back(id_of(slot));
  EXPECT_EQ(got, std::vector<std::uint64_t>(expected.begin(), expected.end()));

  // Seeking: the first id not below a bound.
  for (std::uint64_t bound : {std::uint64_t{0}, *expected.begin(), *expected.begin() + 1, *expected.rbegin(),
                              *expected.rbegin() + 1}) {
    const std::uint32_t* at = list.first_not_below(bound, id_of);
    auto want = expected.lower_bound(bound);
    if (want == expected.end()) {
      EXPECT_EQ(at, list.end()) << bound;
    } else {
      ASSERT_NE(at, list.end()) << bound;
      EXPECT_EQ(id_of(*at), *want) << bound;
    }
    EXPECT_EQ(list.contains(bound, id_of), expected.contains(bound)) << bound;
  }
}

TEST(MemtableArenaMap, TimeSlotListsKeepTimeThenIdOrderWhateverTheArrivalOrder) {
  ArenaIdMap<int> map;
  for (std::uint64_t id = 1; id <= 60; ++id) map.try_emplace(id * 7, 0);
  const auto id_of = [&](std::uint32_t slot) { return map.at_slot(slot).first; };

  // Clock times that mostly rise, with equal times across ids, a clock step back, and repeats of pairs
  // already filed, as node versions arrive.
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::int64_t, std::uint64_t>> arrivals;  // (time, id)
  for (std::uint64_t id = 7; id <= 420; id += 7) arrivals.push_back({1000 + static_cast<std::int64_t>(id / 21), id});
  for (int i = 0; i < 30; ++i) arrivals.push_back({990 + static_cast<std::int64_t>(rng() % 40), 7 * (1 + rng() % 60)});
  arrivals.insert(arrivals.end(), arrivals.begin(), arrivals.begin() + 15);
  arrivals.push_back({-5, 14});

  using TimeId = std::pair<std::int64_t, std::uint64_t>;
  TimeSlotList list;
  std::set<TimeId> expected;
  for (const auto& [time, id] : arrivals) {
    const bool added = list.insert(time, map.slot_of(id), id_of);
    EXPECT_EQ(added, expected.insert({time, id}).second) << time << " " << id;
  }
  std::vector<TimeId> got;
  for (const TimeSlotList::Entry& e : list) got.push_back({e.time, id_of(e.slot)});
  EXPECT_EQ(got, std::vector<TimeId>(expected.begin(), expected.end()));

  // Seeking: the first entry whose time is not below a bound.
  for (std::int64_t bound : {std::int64_t{-10}, std::int64_t{-5}, std::int64_t{0}, std::int64_t{1005},
                             std::int64_t{1020}, std::int64_t{1021}}) {
    const TimeSlotList::Entry* at = list.first_not_before(bound);
    auto want = expected.lower_bound({bound, 0});
    if (want == expected.end()) {
      EXPECT_EQ(at, list.end()) << bound;
    } else {
      ASSERT_NE(at, list.end()) << bound;
      EXPECT_EQ(TimeId(at->time, id_of(at->slot)), *want) << bound;
    }
  }
}

TEST(MemtableArenaMap, VersionHistoryCopiesAndReadsLikeAList) {
  Versioned<int> v(1, 10);
  EXPECT_TRUE(v.history.empty());
  EXPECT_EQ(v.history.begin(), v.history.end());
  EXPECT_TRUE(v.write(2, 20));
  EXPECT_TRUE(v.write(3, 30));
  EXPECT_FALSE(v.write(4, 30));  // same sequence: replaced in place
  Versioned<int> copy = v;
  EXPECT_TRUE(v.write(5, 40));
  ASSERT_EQ(copy.history.size(), 2u);
  EXPECT_EQ(copy.history[0], std::make_pair(1, SeqNo{10}));
  EXPECT_EQ(copy.history[1], std::make_pair(2, SeqNo{20}));
  EXPECT_EQ(v.history.size(), 3u);
  struct Case {
    SeqNo snapshot;
    std::optional<int> copy, original;
  };
  const Case cases[] = {{9, {}, {}}, {10, 1, 1}, {25, 2, 2}, {30, 4, 4}, {39, 4, 4}, {40, 4, 5}};
  for (const Case& c : cases) {
    const int* a = copy.visible_at(c.snapshot);
    const int* b = v.visible_at(c.snapshot);
    EXPECT_EQ(a ? std::optional<int>(*a) : std::nullopt, c.copy) << c.snapshot;
    EXPECT_EQ(b ? std::optional<int>(*b) : std::nullopt, c.original) << c.snapshot;
  }
}

}  // namespace
}  // namespace velvaroot
