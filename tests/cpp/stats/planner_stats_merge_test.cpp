// Engine-wide planner statistics: sums, bounds and hubs over several segments, and which segments each
// statistic covers, misses or knows nothing about.
#include <gtest/gtest.h>

#include <vector>

#include "index/index_identity.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {
namespace {

using Ids = std::vector<std::uint64_t>;

// The section's segment id is set to the input's id so that the two always agree.
PlannerStatsSegmentInput loaded(std::uint64_t id, SegmentPlannerStatsV1 s) {
  s.segment_id = id;
  return {id, PlannerStatsReadOutcome::loaded(std::move(s))};
}

// The label entry uses min_id as both the smallest and largest node id and 5 as both update
// bounds. When timestamps are requested, a single bucket at 5 holds every node.
SegmentPlannerStatsV1 stats_with_label(std::uint32_t label, std::uint64_t count, std::optional<std::uint64_t> min_id,
                                       bool with_timestamps = true) {
  SegmentPlannerStatsV1 s;
  s.node_count = count;
  s.node_label_stats = {{label, count, min_id, min_id, 5, 5}};
  if (with_timestamps) s.timestamp_stats = {{label, count, 5, 5, {{5, count}}}};
  return s;
}

void expect_coverage(const PlannerStatsCoverage& c, Ids covered, Ids unknown, Ids missing, const char* what) {
  EXPECT_EQ(c.covered_segments, covered) << what;
  EXPECT_EQ(c.unknown_segments, unknown) << what;
  EXPECT_EQ(c.missing_segments, missing) << what;
}

TEST(PlannerStatsMerge, EmptyViewAndUnusableSegments) {
  const EnginePlannerStats none = planner_stats_aggregate(4, {}, {}, {});
  EXPECT_EQ(none.generation, 4u);
  EXPECT_EQ(none.segment_count, 0u);
  EXPECT_EQ(none.worst_staleness, 3);
  EXPECT_TRUE(none.node_count_coverage.covered_segments.empty() && none.node_count_coverage.unknown_segments.empty());

  // An absent section and a failed read are counted separately. Both leave the segment's coverage
  // unknown, listed in input order.
  const std::vector<PlannerStatsSegmentInput> segments{{9, PlannerStatsReadOutcome::absent()},
                                                       {3, PlannerStatsReadOutcome::failed("bad")}};
  const EnginePlannerStats m = planner_stats_aggregate(1, segments, {}, {});
  EXPECT_EQ(m.absent_segment_count, 1u);
  EXPECT_EQ(m.rejected_segment_count, 1u);
  EXPECT_EQ(m.merged_segment_count, 0u);
  EXPECT_TRUE(m.node_label_stats.empty());
  expect_coverage(m.node_count_coverage, {}, {9, 3}, {}, "nodes");
  expect_coverage(m.edge_count_coverage, {}, {9, 3}, {}, "edges");
}

TEST(PlannerStatsMerge, SumsBoundsAndPerLabelCoverage) {
  // The counts UINT64_MAX − 10, 20 and 1 add up to more than 64 bits can hold. The totals saturate
  // at UINT64_MAX rather than wrapping around.
  SegmentPlannerStatsV1 s1 = stats_with_label(1, UINT64_MAX - 10, 10);
  s1.node_label_stats.push_back({2, 1, 4, 4, 1, 1});  // label 2 without timestamps: that segment is missing for it
  // This segment has no node id bounds for label 1, and its update time floor is lowered to −7
  // below.
  SegmentPlannerStatsV1 s2 = stats_with_label(1, 20, std::nullopt);
  s2.node_label_stats[0].min_updated_at_ms = -7;
  SegmentPlannerStatsV1 s3 = stats_with_label(3, 1, 99);
  const std::vector<PlannerStatsSegmentInput> segments{
      loaded(1, s1), loaded(2, s2), {5, PlannerStatsReadOutcome::absent()}, loaded(3, s3)};
  const EnginePlannerStats m = planner_stats_aggregate(1, segments, {}, {});
  EXPECT_EQ(m.total_node_count, UINT64_MAX);
  EXPECT_EQ(m.merged_segment_count, 3u);
  expect_coverage(m.node_count_coverage, {1, 2, 3}, {5}, {}, "nodes");

  const NodeLabelPlannerStats& l1 = m.node_label_stats.at(1);
  EXPECT_EQ(l1.node_count, UINT64_MAX);
  EXPECT_EQ(l1.min_node_id, 10u);  // an absent bound does not override a present one
  // The −7 from segment 2 is lower than segment 1's 5, so it becomes the merged floor.
  EXPECT_EQ(l1.min_updated_at_ms, -7);
  EXPECT_EQ(m.timestamp_stats.at(1).count, UINT64_MAX);
  // Only the two segments that hold timestamps for label 1 are listed for it.
  EXPECT_EQ(m.timestamp_stats.at(1).segments.size(), 2u);

  // Label 1 is absent from segment 3: a known zero, covered.
  expect_coverage(m.timestamp_stats.at(1).coverage, {1, 2, 3}, {5}, {}, "label 1");
  // Segment 1 has label stats for label 2 but no timestamps, so it is missing. Segments 2 and 3
  // have no label 2 at all, which is a known zero.
  expect_coverage(m.timestamp_stats.at(2).coverage, {2, 3}, {5}, {1}, "label 2");
  EXPECT_FALSE(m.timestamp_stats.at(2).min_ms);
}

TEST(PlannerStatsMerge, PropertiesAndAdjacency) {
  PropertyPlannerStats p;
  p.label_id = 1;
  p.prop_key = "age";
  p.present_count = 3;
  p.top_values = {{7, 2}, {8, 1}};
  SegmentPlannerStatsV1 s1;
  s1.property_stats = {p};
  // Incomplete general stats mean that the absence of a pair is not a known zero.
  s1.general_property_stats_complete = false;
  SegmentPlannerStatsV1 s2;  // complete, without the pair: it has no such property
  SegmentPlannerStatsV1 s3;
  s3.general_property_stats_complete = false;

  // Thirty-two sources with fanout 5 each give 160 edges, and all 32 are listed as hubs.
  AdjacencyPlannerStats a1{PlannerStatsDirection::Outgoing, std::nullopt, 32, 160, 5, 5, 5, 5, 5, {}};
  for (std::uint64_t n = 1; n <= 32; ++n) a1.top_hubs.push_back({n, 5});
  AdjacencyPlannerStats a2{PlannerStatsDirection::Outgoing, std::nullopt, 1, 6, 6, 6, 6, 6, 6, {{100, 6}}};
  AdjacencyPlannerStats only1{PlannerStatsDirection::Incoming, 4, 1, 1, 1, 1, 1, 1, 1, {{3, 1}}};
  s1.adjacency_stats = {a1, only1};
  s2.adjacency_stats = {a2};
  p.top_values = {{7, 4}};
  s3.property_stats = {};
  s2.property_stats = {};
  // s4 copies the pair as s1 held it: present 3 and values 7:2, 8:1. The sums are present 6 and
  // values 7:4, 8:2.
  SegmentPlannerStatsV1 s4 = s1;  // a second holder of the pair
  s4.adjacency_stats.clear();

  const EnginePlannerStats m =
      planner_stats_aggregate(1, std::vector{loaded(1, s1), loaded(2, s2), loaded(3, s3), loaded(4, s4)}, {}, {});
  const PropertyEngineStats& age = m.property_stats.at({1, "age"});
  EXPECT_EQ(age.present_count, 6u);
  EXPECT_EQ(age.value_counts, (std::map<std::uint64_t, std::uint64_t>{{7, 4}, {8, 2}}));
  // s2 is complete and lacks the pair, so it counts as a covered zero. s3 is incomplete, so its
  // coverage is unknown.
  expect_coverage(age.coverage, {1, 2, 4}, {3}, {}, "age");

  const AdjacencyEngineStats& out = m.adjacency_stats.at({PlannerStatsDirection::Outgoing, std::nullopt});
  // The outgoing totals are 160 + 6 = 166 edges, and the largest fanout is 6.
  EXPECT_EQ(out.total_edges, 166u);
  EXPECT_EQ(out.max_fanout, 6u);
  ASSERT_EQ(out.top_hubs.size(), 32u);
  EXPECT_EQ(out.top_hubs.front(), (NodeFanoutFrequency{100, 6}));
  // Node 100 with fanout 6 comes first, then nodes 1 through 31 with fanout 5. The cap of 32 drops
  // node 32.
  EXPECT_EQ(out.top_hubs.back(), (NodeFanoutFrequency{31, 5}));  // node 32 dropped, ties by id
  const AdjacencyEngineStats& in = m.adjacency_stats.at({PlannerStatsDirection::Incoming, 4});
  // Only s1 holds the incoming label-4 section. The other segments count as unknown, even s2,
  // which has adjacency for other keys.
  expect_coverage(in.coverage, {1}, {2, 3, 4}, {}, "incoming 4");
}

SecondaryIndexManifestEntry property_index(std::uint64_t id, SecondaryIndexKind kind, SecondaryIndexState state) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target.target = SecondaryIndexTarget::NodeProperty{1, "v"};
  d.kind = kind;
  d.state = state;
  return d;
}

TEST(PlannerStatsMerge, DeclaredIndexesCountOnlyMatchingAvailableSidecars) {
  const std::vector<SecondaryIndexManifestEntry> declarations{
      property_index(10, SecondaryIndexKind::Equality, SecondaryIndexState::Ready),
      property_index(11, SecondaryIndexKind::Range, SecondaryIndexState::Ready),
      property_index(12, SecondaryIndexKind::Equality, SecondaryIndexState::Building)};
  // Each segment's declared fingerprints must match these Ready declarations. The undeclared
  // segment clears its list to break the match.
  const auto declared = ready_declared_index_fingerprints(declarations);

  const auto equality = [](std::uint64_t postings, bool present) {
    return EqualityIndexPlannerStats{10, 1, "v", postings, 1, postings, {{5, postings}}, present};
  };
  PlannerStatsKey lo{}, hi{};
  lo[0] = 1;
  hi[0] = 9;
  SegmentPlannerStatsV1 good;
  good.declared_indexes = declared;
  // Only the first entry for an index counts, so 4 postings are merged and the entry with 100 is
  // dropped.
  good.equality_index_stats = {equality(4, true), equality(100, true)};  // the repeat is ignored
  good.range_index_stats = {{11, 1, "v", 2, std::nullopt, std::nullopt, {}, true}};
  good.equality_index_stats.push_back({12, 1, "v", 1, 1, 1, {}, true});  // not Ready: no trace
  SegmentPlannerStatsV1 not_present = good;
  // An equality sidecar marked not present makes segment 2 missing for equality.
  not_present.equality_index_stats = {equality(3, false)};
  not_present.range_index_stats = {{11, 1, "v", 3, lo, hi, {}, true}};
  SegmentPlannerStatsV1 undeclared = good;
  undeclared.declared_indexes.clear();
  // Identical to good, but the runtime marks segment 4's equality index Corrupt. That makes it
  // missing for equality, while its range sidecar stays available.
  SegmentPlannerStatsV1 corrupt = good;
  // Declared, but with no index statistics at all, so this segment counts as unknown.
  SegmentPlannerStatsV1 silent;
  silent.declared_indexes = declared;

  PlannerStatsIndexCoverage runtime;
  // Runtime coverage is keyed by segment, index id, target kind and index kind.
  for (std::uint64_t s : {1, 2, 3, 4, 5}) {
    runtime[{s, 11, PlannerStatsDeclaredIndexTarget::NodeProperty, PlannerStatsDeclaredIndexKind::Range}] =
        DeclaredIndexRuntimeCoverageState::Available;
  }
  for (std::uint64_t s : {1, 2, 3, 5}) {
    runtime[{s, 10, PlannerStatsDeclaredIndexTarget::NodeProperty, PlannerStatsDeclaredIndexKind::Equality}] =
        DeclaredIndexRuntimeCoverageState::Available;
  }
  runtime[{4, 10, PlannerStatsDeclaredIndexTarget::NodeProperty, PlannerStatsDeclaredIndexKind::Equality}] =
      DeclaredIndexRuntimeCoverageState::Corrupt;

  const EnginePlannerStats m = planner_stats_aggregate(
      1,
      std::vector{loaded(1, good), loaded(2, not_present), loaded(3, undeclared), loaded(4, corrupt), loaded(5, silent),
                  PlannerStatsSegmentInput{6, PlannerStatsReadOutcome::absent()}},
      declarations, runtime);
  ASSERT_EQ(m.equality_index_stats.size(), 1u);
  const EqualityIndexEngineStats& eq = m.equality_index_stats.at(10);
  EXPECT_EQ(eq.total_postings, 4u);
  EXPECT_EQ(eq.value_counts, (std::map<std::uint64_t, std::uint64_t>{{5, 4}}));
  EXPECT_EQ(eq.segments.size(), 1u);
  // Only segment 1 contributes. Segments 5 (no stats) and 6 (absent) are unknown. Segment 2
  // (sidecar not present), 3 (undeclared) and 4 (corrupt) are missing.
  expect_coverage(eq.coverage, {1}, {5, 6}, {2, 3, 4}, "equality");

  const RangeIndexEngineStats& range = m.range_index_stats.at(11);
  EXPECT_EQ(range.total_entries, 2u + 3u + 2u);  // segments 1, 2 and 4 (its range sidecar is available)
  // Only segment 2's range entry carries bounds, so lo and hi pass through unchanged.
  EXPECT_EQ(range.min_key, lo);
  EXPECT_EQ(range.max_key, hi);
  // Segment 3's fingerprints do not match, so its range index counts as missing.
  expect_coverage(range.coverage, {1, 2, 4}, {5, 6}, {3}, "range");
}

TEST(PlannerStatsMerge, CompoundPrefixListsGiveUpBeyond4096) {
  SecondaryIndexManifestEntry d;
  d.index_id = 20;
  d.target.target = SecondaryIndexTarget::NodeFieldIndex{1, {SecondaryIndexFieldManifest::property("a")}};
  d.state = SecondaryIndexState::Ready;
  const std::vector<SecondaryIndexManifestEntry> declarations{d};
  // Builds a segment whose single-field index has count prefixes, each a two-byte big-endian
  // number from first to first + count − 1 with one posting.
  const auto compound = [&](std::uint64_t first, std::uint64_t count) {
    CompoundIndexPlannerStats c;
    c.index_id = 20;
    c.target_label_id = 1;
    c.field_fingerprint = secondary_index_declaration_fingerprint(d);
    c.field_count = 1;
    c.total_postings = count;
    c.distinct_full_keys = count;
    CompoundPrefixStats p{1, count, 1, {}};
    for (std::uint64_t i = first; i < first + count; ++i) {
      p.exact_prefix_postings.push_back({{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 1});
    }
    c.prefix_stats = {p};
    SegmentPlannerStatsV1 s;
    s.declared_indexes = ready_declared_index_fingerprints(declarations);
    s.compound_index_stats = {c};
    return s;
  };
  PlannerStatsIndexCoverage runtime;
  for (std::uint64_t s : {1, 2, 3}) {
    runtime[{s, 20, PlannerStatsDeclaredIndexTarget::NodeFieldIndex, PlannerStatsDeclaredIndexKind::Equality}] =
        DeclaredIndexRuntimeCoverageState::Available;
  }
  // 3000 + 3000 with 1000 shared: 5000 distinct prefixes, more than the exact list keeps.
  const EnginePlannerStats m = planner_stats_aggregate(
      1, std::vector{loaded(1, compound(0, 3000)), loaded(2, compound(2000, 3000)), loaded(3, compound(0, 10))},
      declarations, runtime);
  // Once the exact list is given up, the distinct prefix count is the sum of each segment's count,
  // 3000 + 3000 + 10 = 6010, not a deduplicated 5010. Prefix length 1 is recorded as incomplete.
  const CompoundIndexEngineStats& c = m.compound_index_stats.at(20);
  EXPECT_EQ(c.total_postings, 6010u);
  ASSERT_EQ(c.prefix_stats.size(), 1u);
  EXPECT_EQ(c.prefix_stats[0].distinct_prefixes, 6010u);
  EXPECT_TRUE(c.prefix_stats[0].exact_prefix_postings.empty());
  EXPECT_EQ(c.incomplete_prefix_lens, (std::set<std::uint16_t>{1}));
  expect_coverage(c.coverage, {1, 2, 3}, {}, {}, "compound");

  // Two small segments merge their exact lists, summing shared prefixes.
  const EnginePlannerStats small = planner_stats_aggregate(
      1, std::vector{loaded(1, compound(0, 3)), loaded(2, compound(2, 2))}, declarations, runtime);
  const auto& exact = small.compound_index_stats.at(20).prefix_stats.at(0).exact_prefix_postings;
  ASSERT_EQ(exact.size(), 4u);
  EXPECT_EQ(exact[2].postings, 2u);
}

}  // namespace
}  // namespace velvaroot
