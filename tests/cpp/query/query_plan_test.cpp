// The plan model: estimates derived from leaves, the cost order, the tree builders and predicates, and the
// sorted id list joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "query/node_planner.hpp"
#include "query/query_filters.hpp"
#include "query/query_plan.hpp"

namespace velvaroot {
namespace {

PlanNode src(NodeSourceKind kind, std::string key, std::optional<std::uint64_t> count,
             NodeSourceMaterialization m = NodeMaterializeFallbackFull{}) {
  LegalSource s;
  s.kind = kind;
  s.key = std::move(key);
  s.estimate = count ? CandidateEstimate::combined(*count) : CandidateEstimate::unknown();
  s.materialization = std::move(m);
  return PlanNode::source(std::move(s));
}

// Builds an explicit-ids leaf whose estimate is exact at the list's size, with the ids shared as a
// const vector. The empty list is expected to estimate the same as PlanNode::empty().
PlanNode ids_source(std::vector<std::uint64_t> ids) {
  LegalSource s;
  s.kind = NodeSourceKind::ExplicitIds;
  s.key = "ids";
  s.estimate = CandidateEstimate::exact(ids.size());
  s.materialization = NodeMaterializeExplicitIds{std::make_shared<const std::vector<std::uint64_t>>(std::move(ids))};
  return PlanNode::source(std::move(s));
}

// A property-equality index leaf with the default fallback-full materialization. The tests count
// on its fixed cost per candidate.
PlanNode eq_source(std::string key, std::optional<std::uint64_t> count) {
  return src(NodeSourceKind::PropertyEqualityIndex, std::move(key), count);
}

// An intersection takes its smallest known child: 40, unknown, 7 gives 7. A union adds its
// children: 40 + 7 gives 47. UINT64_MAX - 1 + 7 would overflow, so the union is expected to clamp
// at UINT64_MAX. An unknown child makes a union unknown but not an intersection.
TEST(PlanEstimates, DerivedFromLeaves) {
  const std::optional<std::uint64_t> unknown;
  struct Case {
    const char* name;
    PlanNode plan;
    CandidateEstimate expected;
  };
  // Only the first field is the candidate count. The other five are compared as whole values and
  // not read one by one.
  const Case cases[] = {
      {"intersection takes smallest known",
       PlanNode{PlanIntersect{{eq_source("eq:a", 40), eq_source("eq:b", unknown), eq_source("eq:c", 7)}}},
       CandidateEstimate{7, 0, 0, 3, 3, 2}},
      {"intersection of unknowns", PlanNode{PlanIntersect{{eq_source("eq:a", unknown), eq_source("eq:b", unknown)}}},
       CandidateEstimate{std::nullopt, 0, 0, 3, 4, 4}},
      {"intersection with proven empty child", PlanNode{PlanIntersect{{ids_source({}), eq_source("eq:a", 4)}}},
       CandidateEstimate{0, 0, 0, 3, 3, 2}},
      {"union sums", PlanNode{PlanUnion{{eq_source("eq:a", 40), eq_source("eq:b", 7)}}},
       CandidateEstimate{47, 0, 0, 3, 3, 2}},
      {"union with unknown", PlanNode{PlanUnion{{eq_source("eq:a", 40), eq_source("eq:b", unknown)}}},
       CandidateEstimate{std::nullopt, 0, 0, 3, 4, 4}},
      {"union of nothing", PlanNode{PlanUnion{}}, CandidateEstimate{0, 0, 0, 3, 3, 2}},
      {"union saturates", PlanNode{PlanUnion{{eq_source("eq:a", UINT64_MAX - 1), eq_source("eq:b", 7)}}},
       CandidateEstimate{UINT64_MAX, 0, 0, 3, 3, 2}},
      {"explicit ids", ids_source({3, 5, 9}), CandidateEstimate{3, 0, 0, 0, 0, 0}},
      {"no explicit ids", ids_source({}), CandidateEstimate{0, 1, 0, 0, 0, 0}},
      {"empty", PlanNode::empty(), CandidateEstimate{0, 1, 0, 0, 0, 0}},
  };
  // The case name goes with each failure, because the cases are checked in one loop.
  for (const Case& c : cases) EXPECT_EQ(estimate_plan_candidates(c.plan), c.expected) << c.name;
}

// At count 10 the source kinds cost 11, 12, 28, 54 and 104, which sets their order. An unknown
// fallback scan or one of UINT64_MAX / 2 saturates to UINT64_MAX. An intersection with an unknown
// child stays finite, while a union with one saturates. The empty plan costs 0.
TEST(PlanCostOrder, CostsRanksAndKeys) {
  struct Case {
    PlanNode plan;
    std::uint64_t cost;
  };
  const Case cases[] = {
      {src(NodeSourceKind::ExplicitIds, "ids", 10), 11},
      {src(NodeSourceKind::KeyLookup, "keys", 10), 12},
      {eq_source("eq:1:a:x", 10), 28},
      {src(NodeSourceKind::NodeLabelIndex, "label:1", 10), 54},
      {src(NodeSourceKind::FallbackFullNodeScan, "fallback_full", 10), 104},
      {src(NodeSourceKind::FallbackFullNodeScan, "fallback_full", std::nullopt), UINT64_MAX},
      {src(NodeSourceKind::FallbackFullNodeScan, "fallback_full", UINT64_MAX / 2), UINT64_MAX},
      {PlanNode{PlanIntersect{{eq_source("eq:a", 10), eq_source("eq:b", 40)}}}, 16 + 20 + 80},
      {PlanNode{PlanIntersect{{eq_source("eq:a", 10), eq_source("eq:b", std::nullopt)}}},
       16 + 20 + 9223372036854775806ULL},
      {PlanNode{PlanUnion{{eq_source("eq:a", 10), eq_source("eq:b", std::nullopt)}}}, UINT64_MAX},
      {PlanNode::empty(), 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(node_plan_cost(cases[i].plan), cases[i].cost) << i;

  // Sorting keeps cost order; a label scan beats its fallback twin only by rank.
  std::vector<PlanNode> plans;
  // All four leaves claim 10 candidates, so their order comes from cost and rank alone, not from
  // the counts.
  plans.push_back(src(NodeSourceKind::FallbackNodeLabelScan, "fallback_label:7", 10, NodeMaterializeFallbackLabel{7}));
  plans.push_back(src(NodeSourceKind::FallbackFullNodeScan, "fallback_full", 10));
  plans.push_back(src(NodeSourceKind::NodeLabelIndex, "label:7", 10, NodeMaterializeLabel{7}));
  plans.push_back(src(NodeSourceKind::KeyLookup, "keys", 10, NodeMaterializeKeys{}));
  sort_node_plans_by_cost(plans);
  std::vector<std::string> keys;
  for (const PlanNode& p : plans) keys.push_back(node_plan_canonical_key(p));
  EXPECT_EQ(keys, (std::vector<std::string>{"keys", "label:7", "fallback_label:7", "fallback_full"}));

  // Equal on every field but the canonical key: byte order of keys ("and:eq:" before "and:label:").
  std::vector<PlanNode> ties;
  // The two intersections hold the same children in swapped order. After the sort the first one
  // reports the eq child ahead of the label child in its canonical key.
  ties.push_back(PlanNode{PlanIntersect{
      {src(NodeSourceKind::NodeLabelIndex, "label:1", 5), src(NodeSourceKind::PropertyEqualityIndex, "eq:z", 5)}}});
  ties.push_back(PlanNode{PlanIntersect{
      {src(NodeSourceKind::PropertyEqualityIndex, "eq:z", 5), src(NodeSourceKind::NodeLabelIndex, "label:1", 5)}}});
  sort_node_plans_by_cost(ties);
  EXPECT_EQ(node_plan_canonical_key(ties[0]), "and:eq:z|label:1|");
  EXPECT_EQ(node_plan_source_rank(ties[0]), 2u);

  // Complete ties keep their input order.
  std::vector<PlanNode> same;
  // Both lists have two ids, so the estimates and keys tie. Reading ids->front() afterwards shows
  // whether the sort kept {1, 2} first.
  same.push_back(ids_source({1, 2}));
  same.push_back(ids_source({3, 4}));
  sort_node_plans_by_cost(same);
  EXPECT_EQ(std::get<NodeMaterializeExplicitIds>(same[0].as_source()->materialization).ids->front(), 1u);
}

// The comparisons that skip building keys must order plans exactly as the keys do: random sources and
// combinators with few distinct counts and keys, so that heads and keys tie often.
TEST(PlanCostOrder, ComparisonsAgreeWithTheKeys) {
  // The seed is fixed and printed in each failure, so a failing round can be replayed.
  const std::uint32_t seed = 0x5eed17b;
  std::mt19937 rng(seed);
  const NodeSourceKind kinds[] = {NodeSourceKind::PropertyEqualityIndex, NodeSourceKind::CompoundEqualityIndex,
                                  NodeSourceKind::NodeLabelIndex, NodeSourceKind::KeyLookup};
  const char* const names[] = {"eq:1:a:5", "eq:1:a:6", "label:1", "compound_prefix:3:2:1"};
  // A pick of 0 leaves the count unknown. Picks 1 to 3 give 10, 20 or 30. Kind and name are drawn
  // separately, so a key can sit on a kind it does not match, which makes ties on keys common.
  const auto leaf = [&] {
    const std::uint64_t pick = rng() % 4;
    std::optional<std::uint64_t> count;
    if (pick != 0) count = std::uint64_t{10} * pick;
    return src(kinds[rng() % 4], names[rng() % 4], count);
  };
  // Intersection, union, empty and bare leaf each come up about a quarter of the time. Combinators
  // have exactly two leaf children.
  const auto plan = [&]() -> PlanNode {
    switch (rng() % 4) {
      case 0: return PlanNode{PlanIntersect{{leaf(), leaf()}}};
      case 1: return PlanNode{PlanUnion{{leaf(), leaf()}}};
      case 2: return PlanNode::empty();
      default: return leaf();
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<PlanNode> plans;
    for (int i = 0; i < 6; ++i) plans.push_back(plan());
    // Every ordered pair is checked, including a plan against itself. The fast comparison must
    // then return false, as the keys do.
    for (const PlanNode& a : plans) {
      for (const PlanNode& b : plans) {
        ASSERT_EQ(node_plan_cost_less(a, b), node_plan_cost_key(a) < node_plan_cost_key(b))
            << "seed " << seed << " round " << round << ": " << node_plan_canonical_key(a) << " vs "
            << node_plan_canonical_key(b);
        // The source-level comparison is checked only when both plans are bare leaves.
        if (const LegalSource* sa = a.as_source(); sa != nullptr && b.as_source() != nullptr) {
          ASSERT_EQ(node_source_cost_less(*sa, *b.as_source()),
                    node_source_cost_key(*sa) < node_source_cost_key(*b.as_source()))
              << "seed " << seed << " round " << round;
        }
      }
    }
    // Sorting gives the order of the keys, ties kept in input order: the positions are tagged in the plans'
    // places by their keys before the sort and compared after it.
    std::vector<std::pair<PlanCostKey, std::size_t>> expected;
    // std::sort on (key, index) pairs breaks ties by the original index, so expected holds the
    // stable order that sort_node_plans_by_cost must reproduce.
    for (std::size_t i = 0; i < plans.size(); ++i) expected.emplace_back(node_plan_cost_key(plans[i]), i);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> before;
    for (const PlanNode& p : plans) before.push_back(node_plan_canonical_key(p));
    std::vector<std::uint64_t> before_cost;
    for (const PlanNode& p : plans) before_cost.push_back(node_plan_cost(p));
    sort_node_plans_by_cost(plans);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      // Each sorted plan is matched by canonical key and cost against the plan that held the
      // expected original position.
      ASSERT_EQ(node_plan_canonical_key(plans[i]), before[expected[i].second]) << "seed " << seed << " round " << round;
      ASSERT_EQ(node_plan_cost(plans[i]), before_cost[expected[i].second]) << "seed " << seed << " round " << round;
    }
  }
}

TEST(PlanBuilders, SpliceDropAndCollapse) {
  // The inner intersection is spliced into the outer one, giving one flat and-node of three
  // leaves.
  PlanNode nested = make_node_intersection(
      {eq_source("eq:a", 1), make_node_intersection({eq_source("eq:b", 2), eq_source("eq:c", 3)})});
  EXPECT_EQ(node_plan_canonical_key(nested), "and:eq:a|eq:b|eq:c|");
  // An empty child empties an intersection. A union instead drops the empty child, and a union
  // left with one child collapses to that child's own key, "eq:a".
  EXPECT_EQ(node_plan_canonical_key(make_node_intersection({eq_source("eq:a", 1), PlanNode::empty()})), "empty");
  EXPECT_EQ(node_plan_canonical_key(make_node_union({eq_source("eq:a", 1), PlanNode::empty()})), "eq:a");
  EXPECT_EQ(node_plan_canonical_key(make_node_union({})), "empty");
  // A nested union is flattened the same way as a nested intersection.
  EXPECT_EQ(node_plan_canonical_key(
                make_node_union({make_node_union({eq_source("eq:a", 1), eq_source("eq:b", 1)}), eq_source("eq:c", 1)})),
            "or:eq:a|eq:b|eq:c|");

  // A label-index child makes this predicate false, even beside an equality child. An empty union
  // and the empty plan are also false, with no vacuous truth.
  EXPECT_FALSE(node_plan_all_index_sources(
      PlanNode{PlanIntersect{{eq_source("eq:a", 1), src(NodeSourceKind::NodeLabelIndex, "label:1", 1)}}}));
  EXPECT_TRUE(node_plan_all_index_sources(PlanNode{PlanUnion{{eq_source("eq:a", 1), eq_source("eq:b", 1)}}}));
  EXPECT_FALSE(node_plan_all_index_sources(PlanNode{PlanUnion{}}));
  EXPECT_FALSE(node_plan_all_index_sources(PlanNode::empty()));
  EXPECT_TRUE(node_plan_has_index_source(
      PlanNode{PlanIntersect{{src(NodeSourceKind::NodeLabelIndex, "label:1", 1), eq_source("eq:a", 1)}}}));
  // A label_any materialization is found even inside a union.
  EXPECT_TRUE(plan_reads_node_label_source(
      PlanNode{PlanUnion{{eq_source("eq:a", 1), src(NodeSourceKind::NodeLabelIndex, "label_any:[1, 2]", 1,
                                                    NodeMaterializeLabelAny{{1, 2}})}}}));
  // A fallback label scan reads a label but is not treated as a label_any source.
  EXPECT_FALSE(plan_reads_node_label_any_source(
      src(NodeSourceKind::FallbackNodeLabelScan, "fallback_label:1", 1, NodeMaterializeFallbackLabel{1})));
}

TEST(PlanFilters, VerifyOnlyPredicates) {
  // Normalizes, reports a failed normalization through EXPECT_TRUE, and returns the normalized
  // filter.
  auto norm = [](NodeFilter f) {
    auto n = normalize_node_filter(f);
    EXPECT_TRUE(n);
    return *n;
  };
  NodeFilter eq{FilterPropertyEquals{"a", PropValue::integer(1)}};
  NodeFilter key{FilterKeyEquals{"k"}};
  NodeFilter missing{FilterPropertyMissing{"m"}};
  NodeFilter range{FilterPropertyRange{"r", RangeBound::included(PropValue::integer(1)), std::nullopt}};
  // Under the and, at least one of the key equality and the missing test counts as verify-only. An
  // or of equality and range counts as none, yet negating an equality makes the filter
  // verify-only.
  EXPECT_TRUE(node_filter_has_verify_only_predicate(norm(node_filter_and({eq, node_filter_or({key, missing})}))));
  EXPECT_FALSE(node_filter_has_verify_only_predicate(norm(node_filter_or({eq, range}))));
  EXPECT_TRUE(node_filter_has_verify_only_predicate(norm(node_filter_not(eq))));
}

TEST(SortedIdLists, IntersectAndUnion) {
  using L = std::vector<std::uint64_t>;
  // Only 5 appears in all three lists. One empty list, or no lists at all, gives an empty result.
  EXPECT_EQ(intersect_sorted_id_lists({{1, 3, 5, 7}, {3, 4, 5}, {5, 9}}), (L{5}));
  EXPECT_EQ(intersect_sorted_id_lists({{1, 2}, {}}), L{});
  EXPECT_EQ(intersect_sorted_id_lists({}), L{});
  // The 5 held by two lists appears once, and the output stays sorted.
  EXPECT_EQ(union_sorted_id_lists({{1, 5}, {2, 5, 9}, {}}), (L{1, 2, 5, 9}));
  EXPECT_EQ(union_sorted_id_lists({}), L{});
}

TEST(PlanBuilders, IntersectionInputsStayNarrowAndCheap) {
  // The driver is known and large, 200000, so the tighter cap at or above a known driver does not
  // apply to these cases.
  const PlanDriver driver{PlanDriver::State::Known, 200000};
  const PlanNode compound = src(NodeSourceKind::CompoundEqualityIndex, "compound_prefix:1:1:1", 5,
                                NodeMaterializeCompound{});
  struct Case {
    const char* what;
    std::vector<PlanNode> candidates;
    std::vector<std::string> kept;
    bool dropped;
  };
  // With eq:a at 10 candidates costing 28, the bound is 4 × 28 = 112. eq:b at 40 costs 88 and
  // stays, while at 60 it costs 128 and is dropped. A compound source is kept alone, and the other
  // inputs are dropped.
  const Case cases[] = {
      {"100000 is beyond 65536", {eq_source("eq:b", 100000), eq_source("eq:a", 10)}, {"eq:a"}, true},
      {"cost 88 is within four times 28", {eq_source("eq:a", 10), eq_source("eq:b", 40)}, {"eq:a", "eq:b"}, false},
      {"cost 128 exceeds four times 28", {eq_source("eq:a", 10), eq_source("eq:b", 60)}, {"eq:a"}, true},
      {"an unknown estimate", {eq_source("eq:a", 10), eq_source("eq:b", std::nullopt)}, {"eq:a"}, true},
      {"nothing beside a compound source", {compound, eq_source("eq:a", 10)}, {"compound_prefix:1:1:1"}, true},
  };
  for (const Case& c : cases) {
    // The selection edits the vector in place, so each case works on a copy of its constant
    // candidates.
    std::vector<PlanNode> candidates = c.candidates;
    std::vector<QueryPlanWarningKind> warnings;
    // The return value tells whether any candidate was dropped.
    EXPECT_EQ(select_node_intersection_inputs(driver, candidates, warnings), c.dropped) << c.what;
    std::vector<std::string> kept;
    for (const PlanNode& p : candidates) kept.push_back(node_plan_canonical_key(p));
    EXPECT_EQ(kept, c.kept) << c.what;
    // A dropped input of unknown size is not reported as broad.
    const bool broad = c.dropped && std::string(c.what) != "an unknown estimate";
    EXPECT_EQ(warnings, broad ? std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::IndexSkippedAsBroad}
                              : std::vector<QueryPlanWarningKind>{})
        << c.what;
  }
  // At or above a known driver, or over stale statistics, an input may hold at most 4096 candidates.
  std::vector<PlanNode> candidates{eq_source("eq:a", 3000), eq_source("eq:b", 5000)};
  std::vector<QueryPlanWarningKind> warnings;
  // With the driver at 4000, eq:b's 5000 candidates pass the 4096 cap and it is dropped, while
  // eq:a's 3000 stay.
  EXPECT_TRUE(select_node_intersection_inputs(PlanDriver{PlanDriver::State::Known, 4000}, candidates, warnings));
  EXPECT_EQ(candidates.size(), 1u);
}

}  // namespace
}  // namespace velvaroot
