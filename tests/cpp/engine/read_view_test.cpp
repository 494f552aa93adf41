// The published read view: what each publication level renews, a failed rebuild that keeps the old view,
// readers that keep their view while writers publish, and the segment staleness estimate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/read/read_view.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::FakeServices;
using testing::make_test_runtime;

// Fills a vector with `count` consecutive ids starting at `first`; for example, id_range(71, 100)
// gives 71..170, so the window overlaps 1..100 in exactly 71..100.
std::vector<NodeId> id_range(NodeId first, NodeId count) {
  std::vector<NodeId> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// Builds an input marked as having statistics. The deleted-id set is held only by pointer, so the
// caller's IdSet must outlive every use of the returned input.
SegmentStalenessInput with_stats(std::uint64_t id, std::uint64_t node_count, const std::vector<NodeId>& sample,
                                 const IdSet* deleted = nullptr) {
  SegmentStalenessInput input;
  input.segment_id = id;
  input.has_stats = true;
  input.node_count = node_count;
  input.node_id_sample = sample;
  input.deleted_node_ids = deleted;
  return input;
}

// Builds an input with no statistics: has_stats, node_count and the sample keep their defaults, so
// the classifier gets no sample to compare for this segment.
SegmentStalenessInput without_stats(std::uint64_t id, const IdSet* deleted = nullptr) {
  SegmentStalenessInput input;
  input.segment_id = id;
  input.deleted_node_ids = deleted;
  return input;
}

// Table-driven check of classify_segment_staleness. Each case lists segments newest first, then
// checks the class given to the oldest (last) segment and the overall worst class.
TEST(ReadViewTest, SegmentStaleness) {
  using S = SegmentStatsStaleness;
  const std::vector<NodeId> hundred = id_range(1, 100);
  const std::vector<NodeId> five = id_range(1, 5);
  const std::vector<NodeId> newer_shares_30 = id_range(71, 100);   // 71..170: 30 ids in common with 1..100
  const std::vector<NodeId> newer_shares_4 = id_range(97, 100);    // 97..196: 4 in common
  // Ids 1000..1099 share nothing with 1..100, so in the deletion case only the deleted id 50 can
  // mark the older segment.
  const std::vector<NodeId> disjoint = id_range(1000, 100);
  const IdSet deletes_one{50};

  // One classification scenario, named so a failing expectation prints which one broke.
  struct Case {
    const char* name;
    std::vector<SegmentStalenessInput> newest_first;
    S older;  // class of the last (oldest) segment
    S worst;
  };
  // With a single segment, only the sample size and node count decide the class: 5 sampled ids for
  // 100 nodes gives Unknown, and a full sample gives Fresh.
  const Case cases[] = {
      {"node_count 0 is fresh", {with_stats(1, 0, {})}, S::Fresh, S::Fresh},
      {"sample of 5 for 100 nodes is unknown", {with_stats(1, 100, five)}, S::Unknown, S::Unknown},
      {"the newest segment is fresh", {with_stats(1, 100, hundred)}, S::Fresh, S::Fresh},
      {"30 of 100 sampled ids replaced", {with_stats(2, 100, newer_shares_30), with_stats(1, 100, hundred)},
       S::VeryStale, S::VeryStale},
      {"4 of 100 replaced stays fresh", {with_stats(2, 100, newer_shares_4), with_stats(1, 100, hundred)}, S::Fresh,
       S::Fresh},
      {"one deleted sampled id makes it stale",
       {with_stats(2, 100, disjoint, &deletes_one), with_stats(1, 100, hundred)}, S::Stale, S::Stale},
      {"a newer segment without statistics makes a clean older one unknown",
       {without_stats(2), with_stats(1, 100, hundred)}, S::Unknown, S::Unknown},
      {"whole segment replaced", {with_stats(2, 100, hundred), with_stats(1, 100, hundred)}, S::VeryStale,
       S::VeryStale},
  };
  // Lookup uses at(), so a report that has no entry for the oldest segment throws and fails the
  // test rather than reading a default.
  for (const Case& c : cases) {
    SegmentStalenessReport report = classify_segment_staleness(c.newest_first);
    EXPECT_EQ(report.by_segment.at(c.newest_first.back().segment_id), c.older) << c.name;
    EXPECT_EQ(report.worst, c.worst) << c.name;
  }
  // With no segments at all, the worst class is Unknown, not Fresh.
  EXPECT_EQ(classify_segment_staleness({}).worst, S::Unknown);
}

// Both segments claim the largest uint64 as their node count, so scaling a sampled overlap to the
// full count through a plain product like 8 * huge would wrap around.
TEST(ReadViewTest, StalenessNeverOverflowsOnHugeCounts) {
  const std::vector<NodeId> sample = id_range(1, 1024);
  const std::vector<NodeId> newer = id_range(1, 8);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // The newer segment's 8 ids all fall inside the older segment's 1024-id sample.
  const SegmentStalenessInput segments[] = {with_stats(2, huge, newer), with_stats(1, huge, sample)};
  // 8 of 1024 sampled: Z = ceil(8 * huge / 1024) < huge; r just above 10000; p = 0 -> too many replaced
  // nodes (Z > 1023) for Fresh.
  EXPECT_EQ(classify_segment_staleness(segments).by_segment.at(1), SegmentStatsStaleness::Stale);
}

// Each test starts its own engine on fake services, and TearDown expects a forced close to
// succeed.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = DatabaseEngine::start(make_test_runtime(), services_); }
  void TearDown() override { EXPECT_TRUE(engine_->close(true)); }

  // The runtime lock is held across both the change and the publication, so no other lock holder
  // sees the edited runtime before it is published. An empty change publishes the runtime as it
  // stands.
  Status publish(PublicationLevel level, const std::function<void(EngineRuntime&)>& change = {}) {
    RuntimeAccess access = engine_->lock_runtime();
    if (change) change(*access.runtime);
    return engine_->publish_read_view(*access.runtime, level);
  }
  // Registers under the label registry's exclusive lock. An ASSERT failure here returns only from
  // this helper, not from the calling test.
  static void register_label(EngineRuntime& runtime, const std::string& name, LabelId id) {
    std::unique_lock lock(runtime.labels->mutex);
    ASSERT_TRUE(register_node_label_token(runtime.labels->registry, name, id, false, 0));
  }

  // Shared with the engine at start, so the test and the engine use the same fake services.
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  EngineHandle engine_;
};

// Walks the four publication levels in order, each building on the state the previous one left.
TEST_F(PublishTest, EachLevelRenewsWhatItPromises) {
  // Baseline view, kept to prove that later publications never alter it.
  const auto v0 = engine_->current_view();

  // Level 0 publishes nothing; it only retries the segment-directory removals.
  std::string replaced_segment;
  // published_seq is raised to 5 here but must not show until a later level publishes. seg_0002 is
  // never created, so the list must be cleared even when one of its directories does not exist.
  ASSERT_TRUE(publish(PublicationLevel::kNone, [&](EngineRuntime& rt) {
    rt.published_seq = 5;
    replaced_segment = rt.dir + "/segments/seg_0001";
    // A nested file shows that removal deletes the whole directory tree, not just an empty
    // directory.
    std::filesystem::create_directories(replaced_segment + "/nested");
    std::ofstream(replaced_segment + "/nested/component.dat") << "bytes";
    rt.pending_segment_dir_removals = {replaced_segment, rt.dir + "/segments/seg_0002"};
  }));
  // Same pointer: level 0 published no new view.
  EXPECT_EQ(engine_->current_view(), v0);
  EXPECT_FALSE(std::filesystem::exists(replaced_segment));
  {
    RuntimeAccess access = engine_->lock_runtime();
    EXPECT_TRUE(access.runtime->pending_segment_dir_removals.empty());
  }

  // Level 1: a new view, the same catalogue (a label registered since stays invisible) and sources.
  ASSERT_TRUE(publish(PublicationLevel::kReuseCatalog, [](EngineRuntime& rt) { register_label(rt, "Person", 1); }));
  const auto v1 = engine_->current_view();
  EXPECT_NE(v1, v0);
  // The sequence set during the level-0 step becomes visible now, once a real view is published.
  EXPECT_EQ(v1->published_seq(), 5u);
  // Same catalogue object, which is why the label registered just before stays invisible in the
  // check below.
  EXPECT_EQ(v1->labels, v0->labels);
  EXPECT_EQ(v1->core->sources, v0->core->sources);
  EXPECT_FALSE(v1->labels->node_labels.id_of("Person"));

  // Level 2: a fresh catalogue shows it; sources stay shared.
  ASSERT_TRUE(publish(PublicationLevel::kNewCatalog));
  // Level 2 builds a new catalogue from the registry, so the label registered earlier becomes
  // visible.
  const auto v2 = engine_->current_view();
  EXPECT_EQ(v2->labels->node_labels.id_of("Person"), LabelId{1});
  EXPECT_EQ(v2->core->sources, v0->core->sources);

  // Level 3: rebuilt sources (a new frozen epoch becomes visible) and a raised generation.
  std::uint64_t generation_before = 0;
  // Moves the current active memtable to the front of the frozen list and installs a new active
  // one, so the rebuilt sources must show one frozen epoch holding the old memtable.
  ASSERT_TRUE(publish(PublicationLevel::kRebuildSources, [&](EngineRuntime& rt) {
    generation_before = rt.read_state_generation;
    rt.frozen.insert(rt.frozen.begin(), FlushEpoch{rt.active_memtable, rt.active_degree_cache, 3, 3, false});
    rt.active_memtable = Memtable::create();
  }));
  const auto v3 = engine_->current_view();
  // A rebuild makes a new sources object instead of sharing the one from v0.
  EXPECT_NE(v3->core->sources, v0->core->sources);
  ASSERT_EQ(v3->sources().frozen.size(), 1u);
  EXPECT_EQ(v3->sources().frozen[0].memtable, v0->sources().active_memtable);
  EXPECT_NE(v3->sources().active_memtable, v0->sources().active_memtable);
  {
    RuntimeAccess access = engine_->lock_runtime();
    // Only a source rebuild raises read_state_generation, and by exactly one.
    EXPECT_EQ(access.runtime->read_state_generation, generation_before + 1);
  }
  // Every earlier view is unchanged.
  EXPECT_TRUE(v0->sources().frozen.empty());
  EXPECT_EQ(v0->published_seq(), 0u);
}

// Shows that a failed rebuild leaves the published view, the generation and the published sources
// exactly as before the attempt.
TEST_F(PublishTest, APolicyNamingAMissingLabelFailsTheRebuildAndKeepsTheOldView) {
  // The label is registered in the same step as the policy that names it, so the rebuild can
  // resolve "Person" to id 1.
  ASSERT_TRUE(publish(PublicationLevel::kRebuildSources, [](EngineRuntime& rt) {
    register_label(rt, "Person", 1);
    rt.manifest.prune_policies["recent"] =
        PrunePolicy{.max_age_ms = 1000, .max_weight = std::nullopt, .label = "Person"};
  }));
  const auto good = engine_->current_view();
  ASSERT_EQ(good->sources().prune_policies.size(), 1u);
  EXPECT_EQ(good->sources().prune_policies.at("recent").node_label_id, LabelId{1});

  std::uint64_t generation = 0;
  // "Ghost" was never registered, so resolving this policy must fail the rebuild.
  Status failed = publish(PublicationLevel::kRebuildSources, [&](EngineRuntime& rt) {
    generation = rt.read_state_generation;
    rt.manifest.prune_policies["ghost"] = PrunePolicy{.max_age_ms = 5, .max_weight = std::nullopt, .label = "Ghost"};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "manifest error: prune policy references missing node label 'Ghost'");
  // Pointer equality: the failed publication installed no new view.
  EXPECT_EQ(engine_->current_view(), good);
  RuntimeAccess access = engine_->lock_runtime();
  // The generation recorded before the failed attempt is unchanged, so the attempt did not raise
  // it.
  EXPECT_EQ(access.runtime->read_state_generation, generation);
  // The runtime's published sources still point at the good view's sources.
  EXPECT_EQ(access.runtime->published_sources, good->core->sources);
}

// Four readers run while the writer publishes 2000 times. Any reader failure or changed value is
// counted as a violation and checked after all threads join.
TEST_F(PublishTest, AReadersViewNeverChangesWhileWritersPublish) {
  constexpr int kPublications = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      // Per-reader high-water mark, used to check that published sequences never go backwards.
      SeqNo last_seen = 0;
      while (!done.load()) {
        // If a read cannot begin, the reader counts one violation and stops.
        Result<ReadGuard> guard = engine_->begin_read();
        if (!guard) {
          ++violations;
          return;
        }
        const ReadView& view = guard->view();
        const SeqNo seq = view.published_seq();
        // A copy of the sources pointer, compared after the yield to show the held view still
        // refers to the same sources.
        const auto sources = view.core->sources;
        const std::size_t frozen = view.sources().frozen.size();
        // Views only move forward, and a held view keeps every value it was read with.
        if (seq < last_seen) ++violations;
        last_seen = seq;
        // Yielding gives the writer a chance to publish between the two reads of the same view.
        std::this_thread::yield();
        // Every value is read again from the same held view. A change here means a publication
        // mutated a view that was still in use.
        if (view.published_seq() != seq || view.core->sources != sources || view.sources().frozen.size() != frozen) {
          ++violations;
        }
      }
    });
  }
  // Every tenth publication rebuilds sources and adds a frozen epoch, so the sources pointer and
  // frozen count change while readers hold older views. The others reuse the catalogue and only
  // advance the sequence.
  for (int i = 1; i <= kPublications; ++i) {
    const auto level = i % 10 == 0 ? PublicationLevel::kRebuildSources : PublicationLevel::kReuseCatalog;
    ASSERT_TRUE(publish(level, [&](EngineRuntime& rt) {
      rt.published_seq = static_cast<SeqNo>(i);
      if (level == PublicationLevel::kRebuildSources) {
        rt.frozen.insert(rt.frozen.begin(), FlushEpoch{Memtable::create(), DegreeCache::new_empty(), 0, 0, false});
      }
    }));
  }
  // Readers loop until this flag is set, so it must be set before the joins or they never return.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(violations.load(), 0);
  // The last publication set the sequence to 2000.
  EXPECT_EQ(engine_->current_view()->published_seq(), SeqNo{kPublications});
}

}  // namespace
}  // namespace velvaroot
