// Declared edge indexes as query sources: the keys, kinds and estimates of equality, value-list and range
// sources over a segment and the active memtable, and answers equal to a plain filter over the same edges.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/indexes.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "engine/engine_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "memtable/memtable.hpp"
#include "query/edge_execution.hpp"
#include "query/edge_index_candidates.hpp"
#include "query/edge_planner.hpp"
#include "query/node_query.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kE = 1;
constexpr int kEdges = 120;

class IndexedEdgeQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}};
    for (NodeId n = 1; n <= 10; ++n) ops.push_back(node_op(1, "n" + std::to_string(n), n));
    commit_or_fail(engine_, std::move(ops));
    // Edge i: v = i % 5, w = i; the first 100 go to a segment, the rest stay in the active memtable.
    add_edges(1, 100);
    equality_ = declare(SecondaryIndexKind::Equality, "v");
    range_ = declare(SecondaryIndexKind::Range, "w");
    flush_all(engine_);
    add_edges(101, kEdges);
  }

  void add_edges(int first, int last) {
    std::vector<WalOp> ops;
    for (int i = first; i <= last; ++i) {
      EdgeRecord r;
      r.id = static_cast<EdgeId>(i);
      r.from = 1 + static_cast<NodeId>(i % 10);
      r.to = 1 + static_cast<NodeId>((i * 3) % 10);
      r.label_id = kE;
      r.weight = weight_of(i);
      r.valid_from = 10 * i;
      r.valid_to = valid_to_of(i);
      r.props.set("v", PropValue::integer(i % 5));
      r.props.set("w", PropValue::integer(i));
      ops.push_back(WalOp::Edge{std::move(r)});
    }
    commit_or_fail(engine_, std::move(ops));
  }

  static float weight_of(int i) { return static_cast<float>(i % 7) * 0.5f; }
  static std::int64_t valid_to_of(int i) { return i % 3 == 0 ? 10 * i + 300 : INT64_MAX; }

  std::uint64_t declare(SecondaryIndexKind kind, const std::string& property) {
    return declare_fields(kind, {SecondaryIndexFieldManifest::property(property)});
  }
  std::uint64_t declare_fields(SecondaryIndexKind kind, std::vector<SecondaryIndexFieldManifest> fields) {
    auto info = ensure_edge_property_index(as_database(engine_), "E", PropertyIndexSpec{std::move(fields), kind});
    EXPECT_TRUE(info) << info.error().display();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto listed = list_edge_property_indexes(as_database(engine_));
      EXPECT_TRUE(listed);
      bool ready = true;
      for (const auto& l : *listed) ready = ready && l.state == SecondaryIndexState::Ready;
      if (ready) break;
      EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "index never became ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return info ? info->index_id : 0;
  }

  struct Planned {
    EdgeQueryPlan plan;
    std::vector<EdgeId> ids;
  };
  Planned plan_and_run(EdgeFilter filter, bool with_label = true) {
    EdgeQuery q;
    if (with_label) q.label = "E";
    q.allow_full_scan = !with_label;
    q.filter = std::move(filter);
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    const ReadView& view = *guard->view_ptr();
    auto prepared = prepare_edge_query(*view.labels, q);
    EXPECT_TRUE(prepared) << prepared.error().display();
    const QueryReadContext ctx(view, view.published_seq());
    auto plan = plan_edge_query(ctx, *prepared);
    EXPECT_TRUE(plan) << plan.error().display();
    auto page = execute_edge_plan(ctx, *prepared, *plan, false);
    EXPECT_TRUE(page) << page.error().display();
    EXPECT_TRUE(page->index_notices.empty());
    return Planned{std::move(*plan), page ? page->ids : std::vector<EdgeId>{}};
  }

  template <class Pred>
  static std::vector<EdgeId> expected(Pred pred) {
    std::vector<EdgeId> out;
    for (int i = 1; i <= kEdges; ++i) {
      if (pred(i)) out.push_back(static_cast<EdgeId>(i));
    }
    return out;
  }

  // The sources under a plan node, in order.
  static std::vector<const EdgeLegalSource*> sources(const EdgePlanNode& node) {
    if (const EdgeLegalSource* s = node.as_source()) return {s};
    std::vector<const EdgeLegalSource*> out;
    const std::vector<EdgePlanNode>* children = nullptr;
    if (const auto* i = std::get_if<EdgePlanIntersect>(&node.node)) children = &i->children;
    if (const auto* u = std::get_if<EdgePlanUnion>(&node.node)) children = &u->children;
    if (children != nullptr) {
      for (const EdgePlanNode& c : *children) {
        for (const EdgeLegalSource* s : sources(c)) out.push_back(s);
      }
    }
    return out;
  }

  EngineHandle engine_;
  std::uint64_t equality_ = 0;
  std::uint64_t range_ = 0;
};

TEST_F(IndexedEdgeQueries, EqualitySourcesAreKeyedByValueHash) {
  const std::uint64_t hash2 = equality_value_hash(PropValue::integer(2));
  Planned one = plan_and_run(EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(2)}});
  EXPECT_EQ(one.ids, expected([](int i) { return i % 5 == 2; }));
  const auto listed = sources(one.plan.plan);
  ASSERT_EQ(listed.size(), 2u);  // the equality lookup, cheaper than the label it is intersected with
  EXPECT_EQ(listed[0]->kind, EdgeSourceKind::EdgePropertyEqualityIndex);
  EXPECT_EQ(listed[0]->key, "edge_prop_eq:1:v:[" + std::to_string(hash2) + "]");
  EXPECT_EQ(listed[0]->estimate.count, 24u);  // 20 in the segment, 4 in the memtable
  EXPECT_EQ(listed[1]->kind, EdgeSourceKind::EdgeLabelIndex);
  EXPECT_EQ(listed[1]->estimate.count, static_cast<std::uint64_t>(kEdges));

  // A value list: one source a value, united, keyed without brackets.
  EdgeFilter in{FilterPropertyValues{"v", {PropValue::integer(2), PropValue::integer(4)}}};
  Planned many = plan_and_run(std::move(in));
  EXPECT_EQ(many.ids, expected([](int i) { return i % 5 == 2 || i % 5 == 4; }));
  const auto* both = std::get_if<EdgePlanIntersect>(&many.plan.plan.node);
  ASSERT_NE(both, nullptr);
  const auto* any = std::get_if<EdgePlanUnion>(&both->children.front().node);
  ASSERT_NE(any, nullptr);
  ASSERT_EQ(any->children.size(), 2u);
  for (const EdgePlanNode& c : any->children) {
    ASSERT_NE(c.as_source(), nullptr);
    EXPECT_EQ(c.as_source()->key.find('['), std::string::npos) << c.as_source()->key;
  }
  EXPECT_EQ(edge_plan_source_key(both->children.front()).substr(0, 8), "edge_or:");

  // Without a label no declaration scopes the property: verification alone.
  Planned unscoped = plan_and_run(EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(2)}}, false);
  EXPECT_EQ(unscoped.ids, one.ids);
  EXPECT_EQ(unscoped.plan.warnings,
            (std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::MissingReadyIndex,
                                               QueryPlanWarningKind::FullScanExplicitlyAllowed,
                                               QueryPlanWarningKind::EdgePropertyPostFilter,
                                               QueryPlanWarningKind::VerifyOnlyFilter}));
}

TEST_F(IndexedEdgeQueries, RangeSourcesNameTheirBounds) {
  Planned p = plan_and_run(EdgeFilter{FilterPropertyRange{"w", RangeBound::included(PropValue::integer(95)),
                                                          RangeBound::excluded(PropValue::integer(105))}});
  EXPECT_EQ(p.ids, expected([](int i) { return i >= 95 && i < 105; }));
  const auto listed = sources(p.plan.plan);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]->kind, EdgeSourceKind::EdgePropertyRangeIndex);
  EXPECT_EQ(listed[0]->key, "edge_prop_range:1:" + std::to_string(range_) +
                                ":w:Some(Included(Int(95))):Some(Excluded(Int(105)))");
  // An or of a range and an equality is a union of both lookups.
  std::vector<EdgeFilter> either;
  either.push_back(EdgeFilter{FilterPropertyRange{"w", std::nullopt, RangeBound::included(PropValue::integer(3))}});
  either.push_back(EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(0)}});
  Planned u = plan_and_run(EdgeFilter{FilterOr<EdgeFilter>{std::move(either)}});
  EXPECT_EQ(u.ids, expected([](int i) { return i <= 3 || i % 5 == 0; }));
  const auto* both = std::get_if<EdgePlanIntersect>(&u.plan.plan.node);
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(std::holds_alternative<EdgePlanUnion>(both->children.front().node));
  EXPECT_TRUE(edge_plan_uses_only_index_sources(both->children.front()));
  EXPECT_FALSE(edge_plan_uses_only_index_sources(u.plan.plan));  // the label is no index source
}

// Equality and range estimates of edge indexes are graded by where their counts came from, as node ones
// are: statistics under memtable changes, statistics alone, or one exact segment.
TEST_F(IndexedEdgeQueries, IndexEstimatesAreGradedByWhereTheyCame) {
  struct Grade {
    std::uint64_t count;
    std::uint8_t exact_postings, staleness, estimate_kind, confidence;
  };
  const auto grade_of = [&](EdgeFilter filter) {
    const Planned p = plan_and_run(std::move(filter));
    const auto listed = sources(p.plan.plan);
    EXPECT_FALSE(listed.empty());
    const CandidateEstimate& e = listed.front()->estimate;
    EXPECT_EQ(e.proven_empty, 0);
    return Grade{e.count.value_or(0), e.exact_postings, e.staleness, e.estimate_kind, e.confidence};
  };
  const auto expect_grade = [](const Grade& got, const Grade& want, const char* what) {
    EXPECT_EQ(got.count, want.count) << what;
    EXPECT_EQ(got.exact_postings, want.exact_postings) << what;
    EXPECT_EQ(got.staleness, want.staleness) << what;
    EXPECT_EQ(got.estimate_kind, want.estimate_kind) << what;
    EXPECT_EQ(got.confidence, want.confidence) << what;
  };
  const auto eq2 = [] { return EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(2)}}; };
  const auto w_range = [] {
    return EdgeFilter{FilterPropertyRange{"w", RangeBound::included(PropValue::integer(1)),
                                          RangeBound::included(PropValue::integer(50))}};
  };
  // The segment's statistics under a non-empty active memtable.
  expect_grade(grade_of(eq2()), Grade{24, 0, 1, 2, 2}, "equality over statistics and memtable");
  expect_grade(grade_of(w_range()), Grade{50, 0, 1, 2, 2}, "range over statistics and memtable");

  // Everything in segments: statistics alone, as fresh as the merged statistics say.
  flush_all(engine_);
  std::uint8_t staleness = 3;
  {
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    const EnginePlannerStats* stats = view_planner_stats(*guard->view_ptr());
    ASSERT_NE(stats, nullptr);
    staleness = stats->worst_staleness;
  }
  expect_grade(grade_of(eq2()), Grade{24, 0, staleness, 2, 1}, "equality over statistics alone");
  expect_grade(grade_of(w_range()), Grade{50, 0, staleness, 2, 1}, "range over statistics alone");
}

// A compound range declaration whose last field is a metadata field (weight, a time) takes the range on
// it after the equality prefix; answers equal the plain filter over the same edges.
TEST_F(IndexedEdgeQueries, CompoundRangesOnMetadataFields) {
  using M = EdgeMetadataField;
  const auto v = SecondaryIndexFieldManifest::property("v");
  const std::uint64_t by_weight =
      declare_fields(SecondaryIndexKind::Range, {v, SecondaryIndexFieldManifest::edge_metadata(M::Weight)});
  const std::uint64_t by_valid_to =
      declare_fields(SecondaryIndexKind::Range, {v, SecondaryIndexFieldManifest::edge_metadata(M::ValidTo)});
  const auto eq = [](int value) { return EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(value)}}; };
  const auto both = [](EdgeFilter a, EdgeFilter b) {
    std::vector<EdgeFilter> c;
    c.push_back(std::move(a));
    c.push_back(std::move(b));
    return EdgeFilter{FilterAnd<EdgeFilter>{std::move(c)}};
  };
  const auto in13 = [] { return EdgeFilter{FilterPropertyValues{"v", {PropValue::integer(1), PropValue::integer(3)}}}; };
  const auto weight = [](std::optional<float> lo, std::optional<float> hi) {
    return EdgeFilter{FilterEdgeWeightBounds{lo, hi}};
  };
  struct Case {
    const char* name;
    EdgeFilter filter;
    std::string key;  // the compound source the plan must hold; empty: no compound range source
    std::function<bool(int)> model;
  };
  const std::string w = std::to_string(by_weight);
  const std::string t = std::to_string(by_valid_to);
  std::vector<Case> cases;
  cases.push_back({"weight between", both(eq(2), weight(1.0f, 2.0f)), "edge_compound_range:" + w + ":1:1",
                   [](int i) { return i % 5 == 2 && weight_of(i) >= 1.0f && weight_of(i) <= 2.0f; }});
  cases.push_back({"value list, weight between", both(in13(), weight(0.5f, 1.5f)), "edge_compound_range:" + w + ":1:2",
                   [](int i) { return (i % 5 == 1 || i % 5 == 3) && weight_of(i) >= 0.5f && weight_of(i) <= 1.5f; }});
  // An open side of a weight range would pass infinite weights, which no numeric probe reaches.
  cases.push_back({"weight open above", both(eq(2), weight(2.0f, std::nullopt)), "",
                   [](int i) { return i % 5 == 2 && weight_of(i) >= 2.0f; }});
  cases.push_back({"valid at", both(eq(3), EdgeFilter{FilterValidAt{700}}), "edge_compound_range:" + t + ":1:1",
                   [](int i) { return i % 5 == 3 && 10 * i <= 700 && 700 < valid_to_of(i); }});
  cases.push_back({"valid_to bounds", both(eq(0), EdgeFilter{FilterValidToBounds{500, 1000}}),
                   "edge_compound_range:" + t + ":1:1",
                   [](int i) { return i % 5 == 0 && valid_to_of(i) >= 500 && valid_to_of(i) <= 1000; }});
  for (Case& c : cases) {
    Planned p = plan_and_run(std::move(c.filter));
    EXPECT_EQ(p.ids, expected(c.model)) << c.name;
    std::vector<std::string> compound;
    for (const EdgeLegalSource* s : sources(p.plan.plan)) {
      if (s->kind == EdgeSourceKind::CompoundRangeIndex) compound.push_back(s->key);
    }
    if (c.key.empty()) {
      EXPECT_TRUE(compound.empty() || compound.front().starts_with("edge_compound_prefix:")) << c.name;
    } else {
      EXPECT_EQ(compound, std::vector<std::string>{c.key}) << c.name;
    }
  }

  // An edge of infinite weight is no numeric component of the index yet passes an open weight range.
  EdgeRecord heavy;
  heavy.id = 500;
  heavy.from = 1;
  heavy.to = 2;
  heavy.label_id = kE;
  heavy.weight = std::numeric_limits<float>::infinity();
  heavy.valid_to = INT64_MAX;
  heavy.props.set("v", PropValue::integer(2));
  commit_or_fail(engine_, {WalOp::Edge{heavy}});
  flush_all(engine_);
  Planned open = plan_and_run(both(eq(2), weight(2.0f, std::nullopt)));
  std::vector<EdgeId> want = expected([](int i) { return i % 5 == 2 && weight_of(i) >= 2.0f; });
  want.push_back(500);
  EXPECT_EQ(open.ids, want);
}

// An equality source reads a segment's postings in pages and answers Unbounded as soon as the postings it
// consumed pass the cap, counting the ones a newer source deleted too: it stops early, never late.
TEST_F(IndexedEdgeQueries, EqualityCandidatesArePagedUnderTheCap) {
  // 600 edges with v = 9 (more than two pages) in one more segment, 5 of them deleted in the active memtable.
  std::vector<WalOp> ops;
  for (EdgeId id = 1000; id < 1600; ++id) {
    EdgeRecord r;
    r.id = id;
    r.from = 1;
    r.to = 2;
    r.label_id = kE;
    r.valid_to = INT64_MAX;
    r.props.set("v", PropValue::integer(9));
    ops.push_back(WalOp::Edge{std::move(r)});
  }
  commit_or_fail(engine_, std::move(ops));
  flush_all(engine_);
  std::vector<WalOp> deletes;
  for (EdgeId id = 1000; id < 1005; ++id) deletes.push_back(WalOp::DeleteEdge{id, 1});
  commit_or_fail(engine_, std::move(deletes));

  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = *guard->view_ptr();
  const QueryReadContext ctx(view, view.published_seq());
  const EdgeMaterializePropertyEquality m{kE, equality_, {equality_value_hash(PropValue::integer(9))},
                                          PropValue::integer(9), "v"};
  std::vector<EdgeId> live;
  for (EdgeId id = 1005; id < 1600; ++id) live.push_back(id);
  struct Case {
    std::uint64_t cap;
    bool bounded;
  };
  for (const Case c : {Case{600, true}, Case{4096, true}, Case{599, false}, Case{595, false}, Case{256, false},
                       Case{255, false}}) {
    auto got = edge_property_equality_candidates(ctx, m, c.cap);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->notices.empty()) << c.cap;
    ASSERT_EQ(got->ids.has_value(), c.bounded) << c.cap;
    if (c.bounded) {
      EXPECT_EQ(*got->ids, live) << c.cap;
    }
  }
}

// Endpoint estimates count the memtables' live adjacent edges of the label exactly (a deleted edge no longer
// counts), plus every segment's adjacency.
TEST_F(IndexedEdgeQueries, EndpointEstimatesCountLiveMemtableEdges) {
  const auto estimate = [&](std::vector<NodeId> nodes, Direction direction,
                            std::optional<std::vector<LabelId>> labels) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    const ReadView& view = *guard->view_ptr();
    const QueryReadContext ctx(view, view.published_seq());
    return estimate_endpoint_edges(ctx, nodes, direction, labels);
  };
  const std::vector<LabelId> e{kE};
  const std::vector<LabelId> other{kE + 1};
  // From node 1: edges i = 10, 20, ..., 100 in the segment and 110, 120 in the active memtable.
  CandidateEstimate from1 = estimate({1}, Direction::Outgoing, e);
  EXPECT_EQ(from1.count, 12u);
  EXPECT_EQ(from1.confidence, 2);
  EXPECT_EQ(from1.staleness, 3);
  EXPECT_EQ(from1.estimate_kind, 3);
  commit_or_fail(engine_, {WalOp::DeleteEdge{110, 1}});
  from1 = estimate({1, 1}, Direction::Outgoing, e);  // repeated ids count once
  EXPECT_EQ(from1.count, 11u);
  EXPECT_EQ(from1.confidence, 2);
  // Another label: none in the memtable, and the segment's adjacency holds none either.
  EXPECT_EQ(estimate({1}, Direction::Outgoing, other).count, 0u);
  // Both directions add the two ways: into node 1 go i with 3i % 10 == 0, i.e. i = 10, 20, ..., 120.
  EXPECT_EQ(estimate({1}, Direction::Both, std::nullopt).count, 11u + 11u);
}

}  // namespace
}  // namespace velvaroot
