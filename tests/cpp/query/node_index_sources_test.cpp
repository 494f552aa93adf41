// Index-driven node sources: the materialization cap, the statistics estimates, and plans over a real
// database in which equality, range and timestamp sources are chosen with estimates that come from the
// segments' statistics (and fall back silently to sidecar counts when statistics are missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.hpp"
#include "client/indexes.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "memtable/memtable.hpp"
#include "query/node_compound_sources.hpp"
#include "query/node_execution.hpp"
#include "query/node_index_sources.hpp"
#include "query/node_planner.hpp"
#include "query/node_query.hpp"

namespace velvaroot {
namespace {

using testing::as_database;
using testing::commit;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// ---- Pure parts ---------------------------------------------------------------------------------------

TEST(NodeIndexSources, MaterializationCap) {
  // CandidateEstimate's positional fields are count, proven_empty, exact_postings, staleness,
  // estimate_kind and confidence. This helper fixes estimate_kind at 2 and varies the staleness
  // and confidence grades.
  const auto known = [](std::uint64_t n, std::uint8_t staleness, std::uint8_t confidence) {
    return CandidateEstimate{n, 0, 0, staleness, 2, confidence};
  };
  struct Case {
    const char* what;
    CandidateEstimate estimate;
    std::optional<CandidateEstimate> driver;
    std::optional<std::uint64_t> limit;
    NodeSourceKind kind;
    std::uint64_t cap;
  };
  const CandidateEstimate big_driver = CandidateEstimate::exact(100000);
  // Base cap 4096, ceiling 65536. An index estimate above the base raises the cap to itself
  // (5000), unless the statistics are stale (staleness 2) or the estimate is not below the driver
  // (5000 vs 5000). With a driver and limit 100, a trusted estimate gives 6464, whether it is 10
  // or 5000. Confidence 2 with staleness 1 ignores the limit. UINT64_MAX saturates to the ceiling
  // instead of wrapping. ExplicitIds never rises above the base.
  const Case cases[] = {
      {"unknown estimate", CandidateEstimate::unknown(), big_driver, 10, NodeSourceKind::PropertyEqualityIndex, 4096},
      {"small, no driver, no limit", known(100, 1, 1), std::nullopt, std::nullopt,
       NodeSourceKind::PropertyEqualityIndex, 4096},
      {"estimate itself raises an index cap", known(5000, 1, 2), std::nullopt, std::nullopt,
       NodeSourceKind::PropertyEqualityIndex, 5000},
      {"limit raises a trusted estimate", known(5000, 1, 1), big_driver, 100, NodeSourceKind::PropertyRangeIndex,
       6464},
      {"limit alone for a small estimate", known(10, 0, 0), big_driver, 100, NodeSourceKind::TimestampIndex, 6464},
      {"untrusted estimate ignores the limit", known(10, 1, 2), big_driver, 100,
       NodeSourceKind::PropertyEqualityIndex, 4096},
      {"stale statistics", known(5000, 2, 1), std::nullopt, 100, NodeSourceKind::PropertyEqualityIndex, 4096},
      {"not below the driver", known(5000, 0, 0), CandidateEstimate::exact(5000), 100,
       NodeSourceKind::PropertyEqualityIndex, 4096},
      {"ceiling", known(1000000, 0, 0), std::nullopt, std::nullopt, NodeSourceKind::PropertyEqualityIndex, 65536},
      {"huge limit saturates to the ceiling", known(10, 0, 0), std::nullopt, UINT64_MAX,
       NodeSourceKind::PropertyEqualityIndex, 65536},
      {"a non-index kind takes the base only", known(5000, 0, 0), std::nullopt, std::nullopt,
       NodeSourceKind::ExplicitIds, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_materialization_cap(c.estimate, c.driver, c.limit, c.kind), c.cap) << c.what;
  }
}

// The input is 70 ascending runs of two, 200−k then 300+k. The last case therefore holds more runs
// than the run-ordering path takes, and its expectation is a plain sort plus unique.
TEST(NodeIndexSources, SortUniqueIdsOrdersRunsAndFallsBackToSorting) {
  std::vector<std::uint64_t> many_runs;
  for (std::uint64_t k = 0; k < 70; ++k) many_runs.insert(many_runs.end(), {200 - k, 300 + k});
  std::vector<std::uint64_t> many_sorted = many_runs;
  std::sort(many_sorted.begin(), many_sorted.end());
  many_sorted.erase(std::unique(many_sorted.begin(), many_sorted.end()), many_sorted.end());
  // A run is a maximal ascending stretch of the input. The cases cover ids repeated inside a run
  // and ids shared across runs, and all of them must come out sorted with each id once.
  const struct {
    const char* name;
    std::vector<std::uint64_t> in;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"empty", {}, {}},
      {"one run with repeats", {1, 2, 2, 5}, {1, 2, 5}},
      {"disjoint runs newest first", {7, 8, 9, 4, 5, 1, 2}, {1, 2, 4, 5, 7, 8, 9}},
      {"runs meeting on one id", {5, 6, 1, 3, 5}, {1, 3, 5, 6}},
      {"overlapping runs", {4, 9, 1, 6, 10}, {1, 4, 6, 9, 10}},
      {"a run inside another's span", {1, 10, 3, 4}, {1, 3, 4, 10}},
      {"descending ids", {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}},
      {"more runs than are ordered", many_runs, many_sorted},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_unique_ids(c.in), c.want) << c.name;
}

// Index 7 has three summaries. Segment 1 tracks 2 of its 10 value groups, holding 600 of 1000
// postings. Segment 2 tracks every group, so its tracked total equals its postings. Segment 3 is
// an empty default summary.
TEST(NodeIndexSources, EqualityStatisticsEstimate) {
  EnginePlannerStats stats;
  auto& index = stats.equality_index_stats[7];
  SegmentEqualitySummary& partial = index.segments[1];
  partial.total_postings = 1000;
  partial.value_group_count = 10;
  partial.top_value_postings = {{111, 350}, {222, 250}};
  partial.top_postings_total = 600;
  SegmentEqualitySummary& complete = index.segments[2];
  complete.total_postings = 30;
  complete.value_group_count = 2;
  complete.top_value_postings = {{111, 20}, {222, 10}};
  complete.top_postings_total = 30;
  index.segments[3] = SegmentEqualitySummary{};  // an empty segment: no value groups

  struct Case {
    std::uint64_t segment;
    std::vector<std::uint64_t> hashes;
    std::uint64_t count;
    StatsCount::Answer answer;
  };
  using A = StatsCount::Answer;
  // Segment 1: a tracked hash is exact (350), and repeating it does not add. An untracked hash
  // gets (1000 − 600) / (10 − 2) = 50, so {111, 999} = 400. Segment 2 is complete, so an unknown
  // hash is an exact 0. The empty segment 3 is an exact 0. Segment 4 and index 8 have no summary
  // and are Unknown.
  const Case cases[] = {
      {1, {111}, 350, A::Exact},        {1, {999}, 50, A::Estimated},     {1, {998, 999}, 100, A::Estimated},
      {1, {111, 999}, 400, A::Estimated}, {1, {111, 111}, 350, A::Exact}, {2, {111, 222}, 30, A::Exact},
      {2, {999}, 0, A::Exact},          {3, {111}, 0, A::Exact},          {4, {111}, 0, A::Unknown},
  };
  for (const Case& c : cases) {
    const StatsCount got = equality_stats_estimate(stats, 7, c.segment, c.hashes);
    EXPECT_EQ(got.count, c.count) << c.segment << " " << c.hashes.size();
    EXPECT_EQ(got.answer, c.answer) << c.segment << " " << c.hashes.size();
  }
  EXPECT_EQ(equality_stats_estimate(stats, 8, 1, std::vector<std::uint64_t>{111}).answer, A::Unknown);
  // Untracked values against a huge remainder shared by one untracked group: the product saturates instead
  // of wrapping, and the remainder bounds it.
  partial.total_postings = UINT64_MAX;
  partial.value_group_count = 3;
  std::vector<std::uint64_t> many(3);
  for (std::uint64_t i = 0; i < many.size(); ++i) many[i] = 5000 + i;
  EXPECT_EQ(equality_stats_estimate(stats, 7, 1, many).count, UINT64_MAX - 600);
}

PlannerStatsKey key_of(std::int64_t v) { return NumericRangeSortKey::encode(PropValue::integer(v))->bytes(); }

// Segment 9 of range index 3 holds 100 entries between keys 10 and 20. The buckets end at 12, 16
// and 20 and hold 30, 40 and 30 entries.
TEST(NodeIndexSources, RangeStatisticsEstimate) {
  EnginePlannerStats stats;
  SegmentRangeSummary& s = stats.range_index_stats[3].segments[9];
  s.total_entries = 100;
  s.min_key = key_of(10);
  s.max_key = key_of(20);
  s.buckets = {{key_of(12), 30}, {key_of(16), 40}, {key_of(20), 30}};
  using B = std::optional<std::pair<PlannerStatsKey, bool>>;
  const auto inc = [](std::int64_t v) { return B{{key_of(v), true}}; };
  const auto exc = [](std::int64_t v) { return B{{key_of(v), false}}; };
  struct Case {
    const char* what;
    B lower, upper;
    std::uint64_t count;
    StatsCount::Answer answer;
  };
  using A = StatsCount::Answer;
  // Bounds that land on bucket edges give exact sums, for example (12, 16] = 40. A bucket that is
  // only partly covered contributes all of its entries as an estimate: [13, 14] = 40 and [11, 16]
  // = 30 + 40 = 70. Ranges outside [10, 20], inverted ranges and equal ends with one excluded are
  // an exact 0.
  const Case cases[] = {
      {"covers everything", inc(0), inc(30), 100, A::Exact},
      {"above the maximum", exc(20), inc(30), 0, A::Exact},
      {"below the minimum", std::nullopt, exc(10), 0, A::Exact},
      {"inverted", inc(5), inc(3), 0, A::Exact},
      {"equal ends, one exclusive", inc(15), exc(15), 0, A::Exact},
      {"the middle bucket exactly", exc(12), inc(16), 40, A::Exact},
      {"inside one bucket", inc(13), inc(14), 40, A::Estimated},
      {"two buckets, one partly", inc(11), inc(16), 70, A::Estimated},
      {"no lower bound", std::nullopt, inc(12), 30, A::Exact},
  };
  for (const Case& c : cases) {
    const StatsCount got = range_stats_estimate(stats, 3, 9, c.lower, c.upper);
    EXPECT_EQ(got.count, c.count) << c.what;
    EXPECT_EQ(got.answer, c.answer) << c.what;
  }
  // Segment 10 has no summary, so the answer is Unknown rather than zero.
  EXPECT_EQ(range_stats_estimate(stats, 3, 10, inc(0), inc(1)).answer, A::Unknown);
}

// ---- Plans over a database ----------------------------------------------------------------------------

class IndexedNodeQueries : public ::testing::Test {
 protected:
  // Opens a fresh database in a temporary directory and commits the Person label. The label id is
  // taken from the first id the commit returns.
  void SetUp() override {
    dir_ = make_temp_dir() + "/db";
    engine_ = open_or_die(dir_, immediate_options());
    ASSERT_TRUE(engine_);
    auto ids = commit(engine_, {WalOp::EnsureNodeLabel{"Person", 0}});
    ASSERT_TRUE(ids) << ids.error().display();
    person_ = static_cast<LabelId>(ids->front());
  }
  void TearDown() override { engine_.reset(); }

  // Nodes k0..k{n-1} with v = i % 5 (i < 10: v = 100 + i) and updated_at 1000 + i.
  std::vector<NodeId> add_people(int n) {
    std::vector<WalOp> ops;
    for (int i = 0; i < n; ++i) {
      WalOp op = node_op(person_, "k" + std::to_string(next_++));
      auto& record = std::get<WalOp::Node>(op.op).record;
      record.props.set("v", PropValue::integer(i < 10 ? 100 + i : i % 5));
      record.updated_at = 1000 + i;
      ops.push_back(std::move(op));
    }
    auto ids = commit(engine_, std::move(ops));
    EXPECT_TRUE(ids) << ids.error().display();
    // On a failed commit the EXPECT records the failure and the caller gets no ids.
    return ids ? *ids : std::vector<NodeId>{};
  }

  void flush() {
    auto reply = expect_reply<core_reply::Segment>(engine_->submit_core_write_request(core_op::Flush{}));
    ASSERT_TRUE(reply) << reply.error().display();
  }

  // Waits up to 30 s for two things. First, every listed index, not only the new one, must be
  // Ready. Then the planner statistics of the matching family (compound when there are two or more
  // fields, otherwise equality or range) must be non-empty in the current view. The second wait
  // ends at once when the view has no segments, since then nothing is refreshed.
  void declare(SecondaryIndexKind kind,
               std::vector<SecondaryIndexFieldManifest> fields = {SecondaryIndexFieldManifest::property("v")}) {
    const bool compound = fields.size() > 1;
    auto info = ensure_node_property_index(as_database(engine_), "Person", PropertyIndexSpec{fields, kind});
    ASSERT_TRUE(info) << info.error().display();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto listed = list_node_property_indexes(as_database(engine_));
      ASSERT_TRUE(listed);
      bool ready = true;
      for (const auto& l : *listed) ready = ready && l.state == SecondaryIndexState::Ready;
      if (ready) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "index never became ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The build publishes refreshed statistics for existing segments after it is Ready.
    for (;;) {
      const auto view = engine_->current_view();
      const EnginePlannerStats* stats = view_planner_stats(*view);
      const bool refreshed = stats != nullptr && (compound ? !stats->compound_index_stats.empty()
                                                  : kind == SecondaryIndexKind::Equality
                                                      ? !stats->equality_index_stats.empty()
                                                      : !stats->range_index_stats.empty());
      if (refreshed || view->sources().segments.empty()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "statistics never refreshed";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  NodeQuery person_query(NodeFilter filter) {
    NodeQuery q;
    q.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
    q.filter = std::move(filter);
    return q;
  }

  struct Planned {
    NodeQueryPlan plan;
    std::vector<std::uint64_t> ids;
  };
  // Plans and runs the query against one read guard's view at its published sequence, so the plan
  // and the ids describe the same data. On failure the ids are empty.
  Planned plan_and_run(const NodeQuery& q) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    const ReadView& view = guard->view();
    auto prepared = prepare_node_query(*view.labels, q);
    EXPECT_TRUE(prepared) << prepared.error().display();
    const QueryReadContext ctx(view, view.published_seq());
    auto plan = plan_node_query(ctx, *prepared);
    EXPECT_TRUE(plan) << plan.error().display();
    auto run = query_nodes_on_view(view, view.published_seq(), q, false);
    EXPECT_TRUE(run) << run.error().display();
    return Planned{*plan, run ? run->page.ids : std::vector<std::uint64_t>{}};
  }

  std::string dir_;
  EngineHandle engine_;
  LabelId person_ = 0;
  int next_ = 0;
};

NodeFilter v_eq(std::int64_t v) { return NodeFilter{FilterPropertyEquals{"v", PropValue::integer(v)}}; }

// After the flush, 400 nodes sit in one segment. v = 3 holds for i = 13, 18, …, 398, that is (398
// − 13) / 5 + 1 = 78 nodes. Node i < 10 is excluded because it holds 100 + i.
TEST_F(IndexedNodeQueries, EqualityEstimatesComeFromStatistics) {
  const std::vector<NodeId> ids = add_people(400);
  flush();
  declare(SecondaryIndexKind::Equality);
  // One clean segment and an empty memtable: every value group is tracked, so the statistics are exact.
  Planned p = plan_and_run(person_query(v_eq(3)));
  const LegalSource* root = p.plan.root.as_source();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind, NodeSourceKind::PropertyEqualityIndex);
  // Count 78, not proven empty, staleness 0, estimate_kind 1, confidence 0: the grade of
  // statistics from one clean segment.
  EXPECT_EQ(root->estimate, (CandidateEstimate{78, 0, 0, 0, 1, 0}));
  std::vector<NodeId> expected;
  for (int i = 10; i < 400; ++i) {
    if (i % 5 == 3) expected.push_back(ids[i]);
  }
  EXPECT_EQ(p.ids, expected);
  // A value the segment never held: an exact zero from the statistics makes the source proven empty only
  // when the count is exact everywhere; here the plan is driven by the index with estimate 0.
  p = plan_and_run(person_query(v_eq(77)));
  ASSERT_NE(p.plan.root.as_source(), nullptr);
  EXPECT_EQ(p.plan.root.as_source()->estimate.count, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(p.ids.empty());

  // Memtable changes overlay the statistics: the grade drops, the count still adds up.
  add_people(5);  // v 100..104 for the first ten
  // v = 103 is now held by node 3 in the segment and by the new node in the memtable, so 1 + 1 =
  // 2. Staleness rises to 1 and the other grades to 2.
  p = plan_and_run(person_query(v_eq(103)));
  ASSERT_NE(p.plan.root.as_source(), nullptr);
  EXPECT_EQ(p.plan.root.as_source()->estimate, (CandidateEstimate{2, 0, 0, 1, 2, 2}));
  EXPECT_EQ(p.ids.size(), 2u);
}

// 300 nodes: v = 3 for i = 13 … 298, giving (298 − 13) / 5 + 1 = 58 nodes.
TEST_F(IndexedNodeQueries, MissingStatisticsFallBackToSidecarCounts) {
  add_people(300);
  flush();
  declare(SecondaryIndexKind::Equality);
  // The engine is closed before the files are deleted, so the reopened database finds no planner
  // statistics.
  ASSERT_TRUE(engine_->close(false));
  engine_.reset();
  // Without statistics the segment is counted from its sidecar: the same count, an ungraded estimate.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    // Refreshed statistics are published under generation names beside the first file.
    if (entry.path().filename().string().starts_with("planner_stats")) std::filesystem::remove(entry.path());
  }
  engine_ = open_or_die(dir_, immediate_options());
  Planned p = plan_and_run(person_query(v_eq(3)));
  ASSERT_NE(p.plan.root.as_source(), nullptr);
  EXPECT_EQ(p.plan.root.as_source()->kind, NodeSourceKind::PropertyEqualityIndex);
  const CandidateEstimate& e = p.plan.root.as_source()->estimate;
  EXPECT_EQ(e.count, std::optional<std::uint64_t>(58));
  EXPECT_EQ(std::vector<int>({e.proven_empty, e.exact_postings, e.staleness, e.estimate_kind, e.confidence}),
            std::vector<int>({0, 1, 3, 3, 2}));
  EXPECT_EQ(p.ids.size(), 58u);
}

// 600 nodes in one segment. Only nodes 0–2 have v in [100, 103), and updated_at = 1000 + i puts
// nodes 590–599 in [1590, 1700].
TEST_F(IndexedNodeQueries, RangeAndTimestampSources) {
  const std::vector<NodeId> ids = add_people(600);
  flush();
  declare(SecondaryIndexKind::Range);
  const NodeFilter narrow{FilterPropertyRange{"v", RangeBound::included(PropValue::integer(100)),
                                              RangeBound::excluded(PropValue::integer(103))}};
  Planned p = plan_and_run(person_query(narrow));
  ASSERT_NE(p.plan.root.as_source(), nullptr);
  EXPECT_EQ(p.plan.root.as_source()->kind, NodeSourceKind::PropertyRangeIndex);
  ASSERT_TRUE(p.plan.root.as_source()->estimate.count);
  // From the segment's histogram (a sidecar count would grade 3), and narrower than the label.
  EXPECT_NE(p.plan.root.as_source()->estimate.estimate_kind, 3);
  EXPECT_LT(*p.plan.root.as_source()->estimate.count, 600u);
  EXPECT_EQ(p.ids, (std::vector<NodeId>{ids[0], ids[1], ids[2]}));
  // An empty range needs no index access at all.
  const NodeFilter empty{FilterPropertyRange{"v", RangeBound::excluded(PropValue::integer(5)),
                                             RangeBound::included(PropValue::integer(5))}};
  p = plan_and_run(person_query(empty));
  EXPECT_TRUE(std::holds_alternative<PlanEmpty>(p.plan.root.node));
  EXPECT_TRUE(p.ids.empty());
  // updated_at: the timestamp index of the label.
  const NodeFilter recent{FilterUpdatedAtBounds{1590, 1700}};
  p = plan_and_run(person_query(recent));
  ASSERT_NE(p.plan.root.as_source(), nullptr);
  EXPECT_EQ(p.plan.root.as_source()->kind, NodeSourceKind::TimestampIndex);
  // The source key names the label and both bounds of the timestamp range.
  EXPECT_EQ(p.plan.root.as_source()->key, "time:" + std::to_string(person_) + ":1590:1700");
  EXPECT_EQ(p.ids, std::vector<NodeId>(ids.begin() + 590, ids.end()));
}

// 4200 nodes with updated_at from 1000 to 5199 in one flushed segment.
TEST_F(IndexedNodeQueries, TimestampEstimatesFromHistogramsOrAnEagerProbe) {
  add_people(4200);
  flush();
  struct Outcome {
    std::optional<CandidateEstimate> estimate;
    std::optional<QueryPlanWarningKind> warning;
    std::uint64_t budget_left = 0;
  };
  // The budget is passed through IndexPlanningInputs and read back after the call. budget_left
  // therefore shows what the planning probe spent, as in 5000 − 600 = 4400 below.
  const auto plan_time = [&](std::int64_t lower, std::int64_t upper, std::uint64_t budget) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    const ReadView& view = guard->view();
    const QueryReadContext ctx(view, view.published_seq());
    const IndexPlanningInputs in{ctx, std::nullopt, std::nullopt, budget};
    auto outcome = timestamp_range_source(in, person_, lower, upper);
    EXPECT_TRUE(outcome) << outcome.error().display();
    Outcome out;
    out.budget_left = budget;
    if (outcome && outcome->source) out.estimate = outcome->source->estimate;
    if (outcome) out.warning = outcome->warning;
    return out;
  };
  // One clean segment: the histogram covers [1000, 5199] exactly, and no probe is spent.
  Outcome o = plan_time(0, 10000, 5000);
  EXPECT_EQ(o.estimate, (CandidateEstimate{4200, 0, 0, 0, 1, 0}));
  EXPECT_EQ(o.budget_left, 5000u);
  o = plan_time(6000, 7000, 5000);
  EXPECT_EQ(o.estimate, (CandidateEstimate{0, 0, 0, 0, 1, 0}));

  // Without statistics the timestamp index is probed eagerly, within the planning budget.
  ASSERT_TRUE(engine_->close(false));
  engine_.reset();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("planner_stats")) std::filesystem::remove(entry.path());
  }
  engine_ = open_or_die(dir_, immediate_options());
  // With no statistics, the probe counts the 600 timestamps 1000–1599 and spends 600 of the
  // budget.
  o = plan_time(1000, 1599, 5000);
  EXPECT_EQ(o.estimate, CandidateEstimate::exact(600));
  EXPECT_EQ(o.budget_left, 4400u);
  struct Case {
    std::uint64_t budget;
    QueryPlanWarningKind warning;
    std::uint64_t left;
  };
  // Over all 4200 nodes the probe stops on the first result past a bound. With budget 5000 it
  // stops at the 4096 cap after 4097 reads, leaving 903. With 3000 it stops on the budget and
  // leaves 0. With 0 it gets the same budget warning. In each case no estimate is given.
  const Case cases[] = {
      {5000, QueryPlanWarningKind::TimestampCandidateCapExceeded, 903},  // 4097 found past m = 4096
      {3000, QueryPlanWarningKind::PlanningProbeBudgetExceeded, 0},      // 3001 found past m = 3000
      {0, QueryPlanWarningKind::PlanningProbeBudgetExceeded, 0},
  };
  for (const Case& c : cases) {
    o = plan_time(0, 10000, c.budget);
    EXPECT_FALSE(o.estimate) << c.budget;
    EXPECT_EQ(o.warning, c.warning) << c.budget;
    EXPECT_EQ(o.budget_left, c.left) << c.budget;
  }
}

// The compound index covers v and the node key. Only nodes 10–39 hold v in {0, 1}, because nodes
// 0–9 hold 100 + i.
TEST_F(IndexedNodeQueries, CompoundCandidatesFollowTheNewestSource) {
  const std::vector<NodeId> ids = add_people(40);
  flush();
  declare(SecondaryIndexKind::Equality, {SecondaryIndexFieldManifest::property("v"),
                                         SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key)});
  // In the memtable: k10 (v 0 in the segment) is deleted, k11 (v 1 in the segment) now holds v 0.
  WalOp moved = node_op(person_, "k11", ids[11]);
  std::get<WalOp::Node>(moved.op).record.props.set("v", PropValue::integer(0));
  auto done = commit(engine_, {WalOp::DeleteNode{ids[10], 2000}, std::move(moved)});
  ASSERT_TRUE(done) << done.error().display();

  const NodeQuery q =
      person_query(NodeFilter{FilterPropertyValues{"v", {PropValue::integer(0), PropValue::integer(1)}}});
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  auto prepared = prepare_node_query(*view.labels, q);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const QueryReadContext ctx(view, view.published_seq());
  auto plan = plan_node_query(ctx, *prepared);
  ASSERT_TRUE(plan) << plan.error().display();
  const LegalSource* root = plan->root.as_source();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind, NodeSourceKind::CompoundEqualityIndex);
  // Builds the compound source's candidate ids from the plan's driver estimate, merging the
  // segment with the newer memtable.
  auto candidates = collect_node_source_candidates(ctx, *prepared, plan->driver_estimate, *root);
  ASSERT_TRUE(candidates) << candidates.error().display();
  ASSERT_TRUE(candidates->ids);
  // k11 is listed under both values (the segment's old one, the memtable's new one) and given once; the
  // deleted k10 is not given at all.
  std::vector<NodeId> expected;
  // Expected: each i in 11–39 with i % 5 of 0 or 1, in id order. This includes k11 through its new
  // value and drops k10.
  for (int i = 11; i < 40; ++i) {
    if (i % 5 == 0 || i % 5 == 1) expected.push_back(ids[i]);
  }
  EXPECT_EQ(*candidates->ids, expected);
}

// A compound source weighed against the cheapest other input of its intersection (a rival) must be dropped
// exactly when the built source would sort after the rival, whether the decision comes from the statistics
// alone (flushed data, empty memtables) or from the built source (memtable data); a kept source and the
// warnings are those of planning without a rival. Rivals sit on both sides of the source's count, and tie
// its whole cost head with keys before and after its own.
TEST_F(IndexedNodeQueries, CompoundSourceAgainstARivalDecidesAsTheBuiltSource) {
  std::vector<WalOp> ops;
  for (int i = 0; i < 60; ++i) {
    WalOp op = node_op(person_, "k" + std::to_string(next_++));
    auto& record = std::get<WalOp::Node>(op.op).record;
    record.props.set("v", PropValue::integer(i % 4));
    record.props.set("w", PropValue::integer(i % 6));
    ops.push_back(std::move(op));
  }
  ASSERT_TRUE(commit(engine_, std::move(ops)));
  using Field = SecondaryIndexFieldManifest;
  declare(SecondaryIndexKind::Equality, {Field::property("v"), Field::property("w")});
  declare(SecondaryIndexKind::Range, {Field::property("w"), Field::property("v")});
  const auto eq = [](const char* p, std::int64_t v) {
    return NodeFilter{FilterPropertyEquals{p, PropValue::integer(v)}};
  };
  const auto both = [](NodeFilter a, NodeFilter b) {
    std::vector<NodeFilter> children;
    children.push_back(std::move(a));
    children.push_back(std::move(b));
    return NodeFilter{FilterAnd<NodeFilter>{std::move(children)}};
  };
  // The filters cover a single equality on each index's leading field, a value no node holds, both
  // fields bound, a second field with no index, an equality plus a range on the range index, and
  // an IN list.
  std::vector<NodeFilter> filters;
  filters.push_back(eq("v", 1));
  filters.push_back(eq("w", 5));
  filters.push_back(eq("v", 9));  // a value no node holds
  filters.push_back(both(eq("v", 1), eq("w", 1)));
  filters.push_back(both(eq("v", 2), eq("x", 5)));
  filters.push_back(both(
      eq("w", 3), NodeFilter{FilterPropertyRange{"v", RangeBound::included(PropValue::integer(1)), std::nullopt}}));
  filters.push_back(NodeFilter{FilterPropertyValues{"v", {PropValue::integer(1), PropValue::integer(3)}}});
  // Warnings are compared as sorted sets, so their order and repeats do not matter.
  const auto sorted = [](std::vector<QueryPlanWarningKind> w) {
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  };
  int decided = 0;
  // First pass: the data is still in the memtable. Second pass: it is flushed, which the assertion
  // on the active memtable confirms before planning.
  for (const bool flushed : {false, true}) {
    if (flushed) flush();
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    const ReadView& view = guard->view();
    ASSERT_EQ(view.sources().active_memtable->is_empty(), flushed);
    const QueryReadContext ctx(view, view.published_seq());
    for (std::size_t f = 0; f < filters.size(); ++f) {
      auto query = prepare_node_query(*view.labels, person_query(filters[f]));
      ASSERT_TRUE(query) << query.error().display();
      // Each filter is planned both with an exact driver of 60 and with no driver.
      for (const std::optional<CandidateEstimate>& driver :
           {std::optional<CandidateEstimate>(CandidateEstimate::exact(60)), std::optional<CandidateEstimate>()}) {
        std::vector<QueryPlanWarningKind> plain_warnings;
        auto plain = plan_node_compound_sources(ctx, *query, query->filter, driver, plain_warnings);
        ASSERT_TRUE(plain) << plain.error().display();
        std::vector<LegalSource> rivals;
        const auto add_rival = [&](NodeSourceKind kind, CandidateEstimate e, std::string key) {
          LegalSource r;
          r.kind = kind;
          r.estimate = e;
          r.key = std::move(key);
          r.materialization = NodeMaterializePropertyEquality{};
          rivals.push_back(std::move(r));
        };
        // h is the unweighed source's count, or 10 when there is no source or no count. The h > 0
        // guard keeps h − 1 from wrapping when h is 0.
        const std::uint64_t h = plain->empty() ? 10 : plain->front().estimate.count.value_or(10);
        for (const std::uint64_t n : {std::uint64_t{1}, h > 0 ? h - 1 : 0, h, h + 1, 4 * h + 5}) {
          add_rival(NodeSourceKind::PropertyEqualityIndex, CandidateEstimate::exact(n), "property_eq:1:1");
        }
        // These two rivals copy the source's kind and estimate and differ only in key, one sorting
        // before it and one after. The cost comparison then falls to the key.
        if (!plain->empty()) {
          for (const char* key : {"compound_a", "compound_z"}) {
            add_rival(plain->front().kind, plain->front().estimate, key);
          }
        }
        for (const LegalSource& rival_source : rivals) {
          const PlanNode rival = PlanNode::source(rival_source);
          // The rival should win exactly when a source exists and node_plan_cost_less puts the
          // rival before the unweighed source.
          const bool expected = !plain->empty() && node_plan_cost_less(rival, PlanNode::source(plain->front()));
          std::vector<QueryPlanWarningKind> warnings;
          bool beaten = false;
          auto weighed = plan_node_compound_sources(ctx, *query, query->filter, driver, warnings, &rival, &beaten);
          ASSERT_TRUE(weighed) << weighed.error().display();
          const std::string what = "filter " + std::to_string(f) + (flushed ? " flushed" : " in memtable") +
                                   ", rival " + rival_source.key + " of " +
                                   std::to_string(rival_source.estimate.count.value_or(0));
          EXPECT_EQ(beaten, expected) << what;
          EXPECT_EQ(sorted(warnings), sorted(plain_warnings)) << what;
          // A beaten source leaves an empty result. A kept one must match the unweighed plan in
          // size, key and cost key.
          if (beaten) {
            EXPECT_TRUE(weighed->empty()) << what;
            ++decided;
          } else {
            ASSERT_EQ(weighed->size(), plain->size()) << what;
            if (!plain->empty()) {
              EXPECT_EQ(weighed->front().key, plain->front().key) << what;
              EXPECT_EQ(node_source_cost_key(weighed->front()), node_source_cost_key(plain->front())) << what;
            }
          }
        }
      }
    }
  }
  // Both sides of the decision were met.
  EXPECT_GT(decided, 0);
}

}  // namespace
}  // namespace velvaroot
