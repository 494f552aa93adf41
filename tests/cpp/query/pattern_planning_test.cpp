// Pattern planning for the graph-row runtime: node and edge pattern candidates checked against a plain model
// over data in segments, a frozen memtable and the active memtable (with and without an index and
// statistics); the caps at and one above their limit; the edge source plans with their explain texts; the
// endpoint-or-source choice; the work figures; the fanout probe and notes on crafted statistics; and the
// anchor choice on tables of segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/indexes.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "engine/source_list_testing.hpp"
#include "query/edge_execution.hpp"
#include "query/pattern_anchor.hpp"
#include "query/pattern_candidates.hpp"
#include "query/pattern_fanout.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// The tests assume these match the ids the engine gives the labels in the order SetUp ensures
// them: Person, then City among node labels, and E, then F among edge labels.
constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kE = 1;
constexpr LabelId kF = 2;
// 2^20 = 1,048,576 is a cap far above anything the fixtures write (60 nodes and at most 100
// edges), so a case run under it is never cut short.
constexpr std::uint64_t kBig = 1u << 20;

// A copy of `base` whose statistics and prune policies are replaced.
ReadView reshaped_view(const ReadView& base, std::optional<EnginePlannerStats> stats,
                       std::map<std::uint64_t, SegmentStatsStaleness> staleness = {}, bool prune = false) {
  // The sources and the core are both copied before they are edited, so the engine's published
  // view and other holders of `base` see no change; the returned view differs from `base` only in
  // its core pointer.
  auto sources = std::make_shared<PublishedReadSources>(base.sources());
  if (stats) {
    // A fresh snapshot holds the given statistics as its aggregate and the per-segment staleness
    // grades, keyed by segment id.
    auto snapshot = std::make_shared<PlannerStatsSnapshot>();
    snapshot->aggregate = std::make_shared<PlannerStatsAggregate>(PlannerStatsAggregate{std::move(*stats)});
    snapshot->staleness.by_segment = std::move(staleness);
    sources->planner_stats = snapshot;
  } else {
    // A null snapshot is the "no statistics at all" state that the probe and the notes react to.
    sources->planner_stats = nullptr;
  }
  // One prune policy, named "light", is enough for the view to count as carrying prune policies.
  if (prune) sources->prune_policies = {{"light", ResolvedPrunePolicy{std::nullopt, 0.3f, std::nullopt}}};
  auto core = std::make_shared<ReadViewCore>(*base.core);
  core->sources = sources;
  ReadView view = base;
  view.core = core;
  return view;
}

// ---- A layered database with a plain model of it -----------------------------------------------------

struct ModelNode {
  // The model keeps exactly one label per node, and a relabel replaces the whole set, matching the
  // single-label write that replaces the stored record.
  std::set<LabelId> labels;
  // Mirrors the node's integer property "v", always drawn from 0..3.
  std::int64_t v = 0;
};

// Parameters: the first declares an equality index on Person.v; the second keeps the published
// planner statistics instead of stripping them. Combined, they give four configurations over the
// same data.
class PatternModel : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureEdgeLabel{"E", 0}, WalOp::EnsureEdgeLabel{"F", 0}});
    // A fixed seed rebuilds the same database and model each run, so every expectation the cases
    // derive from the model is repeatable.
    std::mt19937_64 rng(175176177);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    NodeId next_node = 1;
    EdgeId next_edge = 1;
    // Two segments, a frozen memtable, the active memtable; later layers relabel, rewrite and delete.
    for (int layer = 0; layer < 4; ++layer) {
      // Each layer goes to the engine as one commit, so the model and the store change together.
      std::vector<WalOp> ops;
      for (int i = 0; i < 15; ++i) {
        const NodeId id = next_node++;
        // pick(3) != 0 holds for two draws in three, so about two thirds of the new nodes are
        // Person.
        const LabelId label = pick(3) != 0 ? kPerson : kCity;
        nodes_[id] = ModelNode{{label}, static_cast<std::int64_t>(pick(4))};
        ops.push_back(node_write(id, label, nodes_[id].v));
      }
      for (int i = 0; i < 10 && layer > 0; ++i) {  // rewrite or relabel older nodes
        // Drawn from every node written so far, this layer's included; the write replaces the
        // stored record, so the model's v and label are overwritten to match it.
        const NodeId id = 1 + pick(next_node - 1);
        if (!nodes_.contains(id)) continue;
        ModelNode& n = nodes_[id];
        n.v = static_cast<std::int64_t>(pick(4));
        // Flips Person to City or City to Person.
        if (pick(2) == 0) n.labels = {*n.labels.begin() == kPerson ? kCity : kPerson};
        ops.push_back(node_write(id, *n.labels.begin(), n.v));
      }
      for (int i = 0; i < 25; ++i) {
        const EdgeId id = next_edge++;
        EdgeRecord r;
        r.id = id;
        // Endpoints range over all nodes written so far; from and to may coincide.
        r.from = 1 + pick(next_node - 1);
        r.to = 1 + pick(next_node - 1);
        r.label_id = pick(3) != 0 ? kE : kF;
        // Weights run from 0.5 to 3.0 in steps of 0.5, so the [1.0, 2.0] weight filter in the edge
        // test keeps the weights 1.0, 1.5 and 2.0.
        r.weight = 0.5f * static_cast<float>(1 + pick(6));
        r.created_at = 1000;
        r.updated_at = 1000;
        r.valid_from = 0;
        r.valid_to = INT64_MAX;
        // Edge "v" lies in 0..2, so the v=1 filter keeps about a third of the edges.
        r.props.set("v", PropValue::integer(static_cast<std::int64_t>(pick(3))));
        edges_[id] = r;
        ops.push_back(WalOp::Edge{r});
      }
      if (layer >= 2) {  // delete an edge and relabel another
        // A random live edge is deleted at time 2000, after its creation at 1000, and erased from
        // the model, so no expectation lists it.
        auto it = std::next(edges_.begin(), static_cast<std::ptrdiff_t>(pick(edges_.size())));
        ops.push_back(WalOp::DeleteEdge{it->first, 2000});
        edges_.erase(it);
        it = std::next(edges_.begin(), static_cast<std::ptrdiff_t>(pick(edges_.size())));
        // The relabel writes the whole record again with the other label, and the model keeps the
        // copy that was written.
        it->second.label_id = it->second.label_id == kE ? kF : kE;
        ops.push_back(WalOp::Edge{it->second});
      }
      commit_or_fail(engine_, std::move(ops));
      // Flushing after layers 0 and 1 gives two segments; freezing after layer 2 makes it the
      // frozen memtable; layer 3 stays in the active memtable.
      if (layer < 2) flush_all(engine_);
      if (layer == 2) freeze(engine_);
    }
    // The index is declared after all the data exists, so it has to be built over every layer
    // before it reports ready.
    if (std::get<0>(GetParam())) declare_index();
  }

  // node_op builds a node record with the label and the key "n<id>"; "v" is then set on the record
  // held inside the op.
  static WalOp node_write(NodeId id, LabelId label, std::int64_t v) {
    WalOp op = node_op(label, "n" + std::to_string(id), id);
    std::get<WalOp::Node>(op.op).record.props.set("v", PropValue::integer(v));
    return op;
  }

  void declare_index() {
    // The equality index covers Person only, so City nodes and mixed-label queries cannot be
    // served by it.
    auto info = ensure_node_property_index(
        as_database(engine_), "Person",
        PropertyIndexSpec{{SecondaryIndexFieldManifest::property("v")}, SecondaryIndexKind::Equality});
    ASSERT_TRUE(info) << info.error().display();
    // Index state is polled every 5 ms until every listed index reports Ready; the test fails if
    // that takes more than 30 s.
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
  }

  // The view the cases read: as published, or with its statistics taken away.
  ReadView view() {
    const std::shared_ptr<const ReadView> base = engine_->current_view();
    // With statistics, the published view is used as it stands, but only after checking that its
    // statistics exist and hold adjacency entries.
    if (std::get<1>(GetParam())) {
      const EnginePlannerStats* stats = view_planner_stats(*base);
      EXPECT_NE(stats, nullptr);
      EXPECT_FALSE(stats->adjacency_stats.empty());
      return *base;
    }
    // Without statistics, the same view is used with its statistics snapshot set to null.
    return reshaped_view(*base, std::nullopt);
  }

  NormalizedNodeQuery prepared(const ReadView& v, const NodeQuery& q) {
    // Label names are resolved against the view's label table; a failure is recorded and an empty
    // query returned, so the case fails on its expectations rather than stopping the loop.
    auto p = prepare_node_query(*v.labels, q);
    EXPECT_TRUE(p) << p.error().display();
    return p ? std::move(*p) : NormalizedNodeQuery{};
  }

  NormalizedEdgeFilter edge_filter(const ReadView& v, EdgeFilter f) {
    EdgeQuery q;
    q.filter = std::move(f);
    // Full scan is allowed only so that preparation accepts a filter with no source; only the
    // normalized filter is returned.
    q.allow_full_scan = true;
    auto p = prepare_edge_query(*v.labels, q);
    EXPECT_TRUE(p) << p.error().display();
    return p ? std::move(p->filter) : NormalizedEdgeFilter{};
  }

  // Ids come out ascending because the model is an ordered map, which lets them be compared
  // directly with the sorted candidate lists.
  std::vector<EdgeId> edges_where(const std::function<bool(const EdgeRecord&)>& keep) const {
    std::vector<EdgeId> out;
    for (const auto& [id, r] : edges_) {
      if (keep(r)) out.push_back(id);
    }
    return out;
  }

  EngineHandle engine_;
  std::map<NodeId, ModelNode> nodes_;
  std::map<EdgeId, EdgeRecord> edges_;
};

std::string config_name(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  // Yields names such as "IndexStats" or "NoIndexNoStats" for the four configurations.
  return std::string(std::get<0>(info.param) ? "Index" : "NoIndex") + (std::get<1>(info.param) ? "Stats" : "NoStats");
}

INSTANTIATE_TEST_SUITE_P(Configs, PatternModel, ::testing::Combine(::testing::Bool(), ::testing::Bool()), config_name);

TEST_P(PatternModel, NodeCandidatesEqualThePlainFilterUpToTheCap) {
  const ReadView v = view();
  // All reads see the data as of the view's published sequence.
  const QueryReadContext ctx(v, v.published_seq());
  struct Case {
    std::string what;
    NodeQuery query;
    std::function<bool(NodeId, const ModelNode&)> keep;
  };
  std::vector<Case> cases;
  // Builds a Person query (Any mode) with an optional property filter.
  auto person = [](std::optional<NodeFilter> f) {
    NodeQuery q;
    q.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
    q.filter = std::move(f);
    return q;
  };
  cases.push_back({"label", person(std::nullopt), [](NodeId, const ModelNode& n) { return n.labels.contains(kPerson); }});
  // One case for each value v can take, 0..3.
  for (std::int64_t value = 0; value < 4; ++value) {
    cases.push_back({"label and v=" + std::to_string(value),
                     person(NodeFilter{FilterPropertyEquals{"v", PropValue::integer(value)}}),
                     [value](NodeId, const ModelNode& n) { return n.labels.contains(kPerson) && n.v == value; }});
  }
  NodeQuery either;
  either.label_filter = NodeLabelFilter{{"Person", "City"}, LabelFilterMode::Any};
  either.filter = NodeFilter{FilterPropertyEquals{"v", PropValue::integer(2)}};
  cases.push_back({"either label", either, [](NodeId, const ModelNode& n) { return n.v == 2; }});
  NodeQuery ids;
  // Only 60 nodes exist (4 layers of 15), so id 400 matches nothing; every node carries a label,
  // so the six lower ids all come back.
  ids.ids = {3, 9, 17, 33, 52, 58, 400};
  cases.push_back({"explicit ids", ids, [](NodeId id, const ModelNode&) {
                     return id == 3 || id == 9 || id == 17 || id == 33 || id == 52 || id == 58;
                   }});
  // v never exceeds 3, so v=99 matches nothing: the one case allowed to come back empty.
  NodeQuery none = person(NodeFilter{FilterPropertyEquals{"v", PropValue::integer(99)}});
  cases.push_back({"nothing", none, [](NodeId, const ModelNode&) { return false; }});

  // The configurations differ where it matters: an equality filter on the label is served by the index.
  {
    // cases[2] is "label and v=1": its plan must contain an index source exactly when the index
    // was declared.
    auto plan = plan_node_query(ctx, prepared(v, cases[2].query));
    ASSERT_TRUE(plan);
    EXPECT_EQ(node_plan_has_index_source(plan->root), std::get<0>(GetParam()));
  }
  std::size_t non_empty = 0;
  for (const Case& c : cases) {
    const NormalizedNodeQuery q = prepared(v, c.query);
    std::vector<NodeId> want;
    for (const auto& [id, n] : nodes_) {
      if (c.keep(id, n)) want.push_back(id);
    }
    non_empty += want.empty() ? 0 : 1;
    // Shared by all calls of the case; no call may add a notice.
    std::vector<IndexFailureNotice> notices;
    // A cap equal to the exact match count passes, as do the two larger ones, so the check is
    // count ≤ cap.
    for (std::uint64_t cap : {std::uint64_t{want.size()}, kBig, UINT64_MAX}) {
      auto got = collect_pattern_node_candidates(ctx, cap, q, false, {}, notices);
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, want) << c.what << " cap " << cap;
    }
    if (!want.empty()) {
      // One below the exact count fails, and the message names the cap: 12 matches under cap 11
      // end the message with "11".
      auto over = collect_pattern_node_candidates(ctx, want.size() - 1, q, false, {}, notices);
      ASSERT_FALSE(over) << c.what;
      EXPECT_EQ(over.error().display(),
                "invalid operation: graph row max_intermediate_bindings exceeded configured cap " +
                    std::to_string(want.size() - 1))
          << c.what;
    }
    // One candidate is wanted: the cap never applies, and the first match comes back.
    auto single = collect_pattern_node_candidates(ctx, 0, q, true, {}, notices);
    // Single mode is called with cap 0 and still succeeds, returning at most the lowest matching
    // id.
    ASSERT_TRUE(single) << c.what;
    EXPECT_EQ(*single, want.empty() ? std::vector<NodeId>{} : std::vector<NodeId>{want.front()}) << c.what;
    EXPECT_TRUE(notices.empty()) << c.what;
  }
  // Every case but "nothing" is expected to match at least one node.
  EXPECT_GE(non_empty, cases.size() - 1);
}

TEST_P(PatternModel, EdgeCandidatesCoverThePlainFilterUpToTheCap) {
  const ReadView v = view();
  const QueryReadContext ctx(v, v.published_seq());
  const auto labelled = [&](std::set<LabelId> labels) {
    // The model's edges whose label is in `labels`, ascending by id.
    return edges_where([labels](const EdgeRecord& r) { return labels.contains(r.label_id); });
  };
  struct Case {
    std::string what;
    PatternEdgeInput edge;
    std::vector<EdgeId> exact;     // the candidates, when the source lists exactly the matches
    std::vector<EdgeId> matching;  // otherwise: every match is a candidate...
    std::vector<EdgeId> bound;     // ...and every candidate lies within this
    bool allow_full_scan = false;
    bool scan = false;  // run only while its estimate (every stored edge) fits under the cap
  };
  std::vector<Case> cases;
  PatternEdgeInput e;
  // An always-true filter means the label source alone decides, so the exact E edges are expected.
  e.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  e.label_ids = std::vector<LabelId>{kE};
  cases.push_back({"label E", e, labelled({kE}), {}, {}});
  e.label_ids = std::vector<LabelId>{kF, kE};
  cases.push_back({"labels F, E", e, labelled({kE, kF}), {}, {}});
  e.label_ids = std::vector<LabelId>{kF};
  // With a property filter the label-F source may return F edges that fail v=1, so only matches ⊆
  // got ⊆ all F edges is checked.
  e.filter = edge_filter(v, EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(1)}});
  const auto f_v1 = edges_where([](const EdgeRecord& r) {
    return r.label_id == kF && prop_value_semantic_eq(*r.props.find("v"), PropValue::integer(1));
  });
  cases.push_back({"label F, property filter", e, {}, f_v1, labelled({kF})});
  // A weight filter alone is served by a scan of edge metadata: small enough, it is run and verified.
  PatternEdgeInput scan;
  scan.filter = edge_filter(v, EdgeFilter{FilterEdgeWeightBounds{1.0f, 2.0f}});
  const auto weight_1_2 = edges_where([](const EdgeRecord& r) { return r.weight >= 1.0f && r.weight <= 2.0f; });
  // The two scan cases share a filter and differ only in the full-scan opt-in.
  cases.push_back({"metadata scan", scan, weight_1_2, {}, {}, false, true});
  cases.push_back({"full scan", scan, weight_1_2, {}, {}, true, true});
  PatternEdgeInput listed;
  listed.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  // Id 1000 exceeds the 100 edges written, and deleted or F-labelled ids drop out; the list is
  // ascending, as std::includes requires of the bound.
  listed.ids = {2, 5, 7, 11, 90, 1000};
  listed.label_ids = std::vector<LabelId>{kE};
  const auto listed_e = edges_where([](const EdgeRecord& r) {
    return r.label_id == kE && (r.id == 2 || r.id == 5 || r.id == 7 || r.id == 11 || r.id == 90);
  });
  // The bound is the listed ids themselves: no candidate may come from outside the list.
  cases.push_back({"explicit ids", listed, {}, listed_e, listed.ids});

  for (const Case& c : cases) {
    std::uint64_t high_water = 0;
    // Under kBig every case is read in full, giving the count that the cap checks below rely on.
    auto got = collect_pattern_edge_candidates(ctx, kBig, c.allow_full_scan, c.edge, high_water);
    auto* collected = std::get_if<PatternEdgeCollected>(&got);
    ASSERT_NE(collected, nullptr) << c.what;
    EXPECT_TRUE(std::is_sorted(collected->ids.begin(), collected->ids.end())) << c.what;
    EXPECT_EQ(std::adjacent_find(collected->ids.begin(), collected->ids.end()), collected->ids.end()) << c.what;
    // The high-water mark equals the number of ids collected.
    EXPECT_EQ(high_water, collected->ids.size()) << c.what;
    if (c.matching.empty() && c.bound.empty()) {
      EXPECT_EQ(collected->ids, c.exact) << c.what;
    } else {
      EXPECT_TRUE(std::includes(collected->ids.begin(), collected->ids.end(), c.matching.begin(), c.matching.end()))
          << c.what;
      EXPECT_TRUE(std::includes(c.bound.begin(), c.bound.end(), collected->ids.begin(), collected->ids.end()))
          << c.what;
    }
    const std::uint64_t n = collected->ids.size();
    // Every case must yield at least one id, so n - 1 below is a real cap and cannot wrap.
    ASSERT_GT(n, 0u) << c.what;
    if (c.scan) {
      // The weight range is estimated from the segments' weight indexes and counted in the memtables, so
      // the source is read exactly when its estimate fits the cap.
      high_water = 0;
      got = collect_pattern_edge_candidates(ctx, n, c.allow_full_scan, c.edge, high_water);
      ASSERT_NE(std::get_if<PatternEdgeCollected>(&got), nullptr) << c.what;
      EXPECT_EQ(std::get<PatternEdgeCollected>(got).ids, c.exact) << c.what;
      // High water is not reset here; only the variant kind and the planned source are checked.
      got = collect_pattern_edge_candidates(ctx, n - 1, c.allow_full_scan, c.edge, high_water);
      ASSERT_NE(std::get_if<PatternEdgeCapExceeded>(&got), nullptr) << c.what;
      // Every segment holds a weight index, so the weight source beats any scan, opted in or not.
      EXPECT_EQ(std::get<PatternEdgeCapExceeded>(got).planned_source, "EdgeWeightIndex")
          << c.what;
      continue;
    }
    // At the cap it passes; one below, it fails naming the plan of the label that passed it.
    high_water = 0;
    // With the cap exactly at n the same ids come back; at n - 1 the source is refused.
    got = collect_pattern_edge_candidates(ctx, n, c.allow_full_scan, c.edge, high_water);
    ASSERT_NE(std::get_if<PatternEdgeCollected>(&got), nullptr) << c.what;
    EXPECT_EQ(std::get<PatternEdgeCollected>(got).ids, collected->ids) << c.what;
    got = collect_pattern_edge_candidates(ctx, n - 1, c.allow_full_scan, c.edge, high_water);
    ASSERT_NE(std::get_if<PatternEdgeCapExceeded>(&got), nullptr) << c.what;
  }

  // Two labels: the cap is checked after each, so the first label alone may pass it and the union fail.
  const std::vector<EdgeId> only_e = labelled({kE});
  const std::vector<EdgeId> only_f = labelled({kF});
  PatternEdgeInput two;
  two.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  two.label_ids = std::vector<LabelId>{kE, kF};
  std::uint64_t high_water = 0;
  // Cap = |E|: the E label alone reaches the cap and passes, adding F exceeds it, and the failure
  // names the label source while the high-water mark keeps E's count.
  auto got = collect_pattern_edge_candidates(ctx, only_e.size(), false, two, high_water);
  ASSERT_NE(std::get_if<PatternEdgeCapExceeded>(&got), nullptr);
  EXPECT_EQ(std::get<PatternEdgeCapExceeded>(got).planned_source, "EdgeLabelIndex");
  EXPECT_EQ(high_water, only_e.size());
  high_water = 0;
  got = collect_pattern_edge_candidates(ctx, only_e.size() - 1, false, two, high_water);
  ASSERT_NE(std::get_if<PatternEdgeCapExceeded>(&got), nullptr);
  EXPECT_EQ(high_water, 0u);  // the first label already failed
  high_water = 0;
  got = collect_pattern_edge_candidates(ctx, kBig, false, two, high_water);
  ASSERT_NE(std::get_if<PatternEdgeCollected>(&got), nullptr);
  // The union's planned source joins each label's source with "|", in label order.
  EXPECT_EQ(std::get<PatternEdgeCollected>(got).planned_source, "EdgeLabelIndex|EdgeLabelIndex");
  EXPECT_FALSE(std::get<PatternEdgeCollected>(got).subset_intersection_source_materialized);
  EXPECT_EQ(high_water, only_e.size() + only_f.size());

  // Empty patterns read nothing; a pattern with no source and no full-scan opt-in needs an anchor.
  PatternEdgeInput empty_labels;
  // An empty label list (no label can match) and an always-false filter both end in an empty
  // result.
  empty_labels.label_ids = std::vector<LabelId>{};
  PatternEdgeInput always_false;
  always_false.filter = NormalizedEdgeFilter{FilterAlwaysFalse{}};
  for (const PatternEdgeInput& empty : {empty_labels, always_false}) {
    // 7 is a sentinel: it stays untouched, showing nothing was read, and cap 0 is not exceeded
    // because nothing was counted.
    high_water = 7;
    got = collect_pattern_edge_candidates(ctx, 0, false, empty, high_water);
    ASSERT_NE(std::get_if<PatternEdgeCollected>(&got), nullptr);
    EXPECT_TRUE(std::get<PatternEdgeCollected>(got).ids.empty());
    EXPECT_EQ(std::get<PatternEdgeCollected>(got).planned_source, "EmptyResult");
    EXPECT_EQ(high_water, 7u);
  }
  PatternEdgeInput unanchored;
  // A property-exists filter with no label, ids or endpoints has no source, and the full scan is
  // not allowed.
  unanchored.filter = NormalizedEdgeFilter{FilterPropertyExists{"v"}};
  got = collect_pattern_edge_candidates(ctx, kBig, false, unanchored, high_water);
  EXPECT_NE(std::get_if<PatternEdgeRequiresAnchorOrFullScan>(&got), nullptr);
}

TEST_P(PatternModel, EdgeSourcePlansAndTheirExplainTexts) {
  const ReadView v = view();
  const QueryReadContext ctx(v, v.published_seq());
  // Label estimates taken from the same view; the expected costs and explain texts are built from
  // them.
  const std::uint64_t n_e = *estimate_edges_with_label(ctx, kE).count;
  const std::uint64_t n_f = *estimate_edges_with_label(ctx, kF).count;
  using W = QueryPlanWarningKind;

  PatternEdgeInput e;
  e.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  e.label_ids = std::vector<LabelId>{kE};
  // Arguments: cap 100, no full-scan opt-in, no bound from or to nodes, explain text requested.
  auto plan = plan_pattern_edge_sources(ctx, 100, false, e, {}, {}, true);
  ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&plan), nullptr);
  auto* p = &std::get<PatternEdgeSourcePlanned>(plan);
  // The label source costs 24 plus 3 per candidate: with n_e = 70 that is 24 + 210 = 234.
  EXPECT_EQ(p->key.cost, 24 + 3 * n_e);
  EXPECT_EQ(p->key.count, n_e);
  EXPECT_EQ(p->key.key, "label:1");
  EXPECT_EQ(p->estimate, n_e);
  EXPECT_EQ(p->explain, "source=EdgeCandidateSource; label_id=Some(1); from_bound=false; to_bound=false; "
                        "source=EdgeLabelIndex; estimated_candidates=Some(" + std::to_string(n_e) + ")");

  // Two labels in the given order, united; the same warnings from both are listed once, sorted.
  e.label_ids = std::vector<LabelId>{kF, kE};
  e.filter = edge_filter(v, EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(1)}});
  plan = plan_pattern_edge_sources(ctx, 100, false, e, {}, {}, true);
  ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&plan), nullptr);
  p = &std::get<PatternEdgeSourcePlanned>(plan);
  // The union costs 16 plus 2 per candidate of each label: with n_f = 30 and n_e = 70, 16 + 60 +
  // 140 = 216.
  EXPECT_EQ(p->key.cost, 16 + 2 * n_f + 2 * n_e);
  EXPECT_EQ(p->key.count, n_e + n_f);
  // Each label's key is followed by "|", in the order given (F first).
  EXPECT_EQ(p->key.key, "edge_or:label:2|label:1|");
  EXPECT_EQ(p->key.rank, 4u);
  // No edge index serves "v": the plan says so beside the record checks it needs.
  EXPECT_EQ(p->warnings, (std::vector<W>{W::MissingReadyIndex, W::EdgePropertyPostFilter, W::VerifyOnlyFilter}));
  EXPECT_EQ(p->explain, "source=EdgeCandidateSource; label_id=Some(2); from_bound=false; to_bound=false; "
                        "source=EdgeLabelIndex; estimated_candidates=Some(" + std::to_string(n_f) +
                            ") | label_id=Some(1); from_bound=false; to_bound=false; source=EdgeLabelIndex; "
                            "estimated_candidates=Some(" + std::to_string(n_e) + ")");

  // A bound from side joins the label in an intersection, the cheaper endpoint source first; the
  // intersection holds at most the edges leaving the bound nodes under the label.
  e.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  e.label_ids = std::vector<LabelId>{kE};
  const std::vector<NodeId> from{4, 8};
  // The estimate for E edges leaving nodes 4 and 8 must lie between their true count in the model
  // and the count of all E edges.
  const std::uint64_t leaving = *estimate_endpoint_edges(ctx, from, Direction::Outgoing, e.label_ids).count;
  EXPECT_LT(leaving, n_e);
  EXPECT_GE(leaving, edges_where([](const EdgeRecord& r) { return r.label_id == kE && (r.from == 4 || r.from == 8); })
                         .size());
  plan = plan_pattern_edge_sources(ctx, 100, false, e, from, {}, true);
  ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&plan), nullptr);
  EXPECT_EQ(std::get<PatternEdgeSourcePlanned>(plan).explain,
            "source=EdgeCandidateSource; label_id=Some(1); from_bound=true; to_bound=false; "
            "source=Intersect { inputs: [EdgeEndpointAdjacency, EdgeLabelIndex] }; estimated_candidates=Some(" +
                std::to_string(leaving) + ")");

  // Unlabelled: "None", and only a full scan can serve it.
  PatternEdgeInput any;
  any.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  // With the full-scan opt-in an unlabelled pattern plans a fallback scan and carries the opt-in
  // warning.
  plan = plan_pattern_edge_sources(ctx, 100, true, any, {}, {}, true);
  ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&plan), nullptr);
  p = &std::get<PatternEdgeSourcePlanned>(plan);
  EXPECT_EQ(p->warnings, (std::vector<W>{W::FullScanExplicitlyAllowed}));
  EXPECT_TRUE(p->explain->starts_with("source=EdgeCandidateSource; label_id=None; from_bound=false; to_bound=false; "
                                      "source=FallbackFullEdgeScan; estimated_candidates=Some("))
      << *p->explain;
  // The same pattern without the opt-in cannot be planned.
  plan = plan_pattern_edge_sources(ctx, 100, false, any, {}, {}, true);
  EXPECT_NE(std::get_if<PatternEdgeSourceNotPlannable>(&plan), nullptr);

  // Empty patterns cost nothing.
  PatternEdgeInput empty;
  empty.label_ids = std::vector<LabelId>{};
  // The explain flag only decides whether text is produced; the all-zero cost key and "edge_empty"
  // key do not change.
  for (bool explain : {false, true}) {
    plan = plan_pattern_edge_sources(ctx, 100, false, empty, {}, {}, explain);
    ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&plan), nullptr);
    p = &std::get<PatternEdgeSourcePlanned>(plan);
    EXPECT_EQ(p->key, (EdgeSourceCostKey{0, 0, 0, 0, 0, 0, 0, "edge_empty"}));
    EXPECT_EQ(p->estimate, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(p->warnings.empty());
    EXPECT_EQ(p->explain, explain ? std::optional<std::string>("source=EmptyResult; "
                                                               "reason=always_false_or_empty_label_filter")
                                  : std::nullopt);
  }
}

TEST_P(PatternModel, NodePlanSummaries) {
  const ReadView v = view();
  const QueryReadContext ctx(v, v.published_seq());
  NodeQuery q;
  q.label_filter = NodeLabelFilter{{"City"}, LabelFilterMode::Any};
  // City is not covered by the index, so in every configuration the plan is a bare label-index
  // source.
  const auto plan = plan_node_query(ctx, prepared(v, q));
  ASSERT_TRUE(plan);
  const NodePlanSummary s = summarize_node_plan(plan);
  EXPECT_EQ(s.state, NodePlanSummary::State::PlannedKnown);
  // The summary repeats the plan's own estimate and cost key.
  EXPECT_EQ(s.estimate, estimate_plan_candidates(plan->root).count);
  EXPECT_EQ(s.cost_key, node_plan_cost_key(plan->root));
  ASSERT_TRUE(s.explain);
  EXPECT_EQ(explain_plan_text(*s.explain), "NodeLabelIndex");
  // Nothing bounds an unconstrained query without the full-scan opt-in: the planner's refusal is kept.
  NormalizedNodeQuery open;
  // No labels, ids or keys and no full-scan opt-in, so the planner refuses the query.
  open.filter = NormalizedNodeFilter{FilterAlwaysTrue{}};
  const NodePlanSummary failed = summarize_node_plan(plan_node_query(ctx, open));
  EXPECT_EQ(failed.state, NodePlanSummary::State::Failed);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind(), ErrorKind::InvalidOperation);
}

TEST_P(PatternModel, ProbesAndNotesOverTheEngineStatistics) {
  const ReadView v = view();
  // Outgoing E, with staleness 0 and confidence 1 passed in and no bound nodes.
  const auto probe = probe_planner_stats(v, PlannerStatsDirection::Outgoing, kE, 0, 1, std::nullopt);
  const auto notes = fanout_confidence_notes(v, 0);
  ASSERT_FALSE(notes.empty());
  // The active and frozen memtables hold entries: every figure is downgraded.
  EXPECT_EQ(notes.front(),
            "fanout confidence downgraded because active/immutable memtables are not represented by immutable "
            "adjacency rollups");
  // Without statistics there is no probe, and the notes are the memtable note plus one more.
  if (!std::get<1>(GetParam())) {
    EXPECT_FALSE(probe);
    EXPECT_EQ(notes.size(), 2u);
    return;
  }
  ASSERT_TRUE(probe);
  // The memtables raise staleness to 1 and confidence from the 1 passed in to 2, as in the crafted
  // "memtables hold entries" case.
  EXPECT_EQ(probe->staleness, 1);
  EXPECT_EQ(probe->confidence, 2);
  EXPECT_GE(probe->max_fanout, probe->avg_fanout);
  EXPECT_GE(probe->avg_fanout, 1u);
}

// ---- The endpoint-or-source choice -------------------------------------------------------------------

TEST(PatternBoundEndpoints, TheSourceWinsOnlyWhenStrictlyCheaper) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  // In this fresh engine, N and E each take label id 1.
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}});
  std::vector<WalOp> ops;
  // Six nodes, n1..n6, under label 1.
  for (NodeId n = 1; n <= 6; ++n) ops.push_back(node_op(1, "n" + std::to_string(n), n));
  // Node 1 has exactly two outgoing edges; everything sits in one segment, so posting counts are exact.
  for (auto [id, from, to] : {std::tuple{1, 1, 2}, {2, 1, 3}, {3, 2, 3}, {4, 4, 5}, {5, 5, 6}}) {
    EdgeRecord r;
    r.id = id;
    r.from = from;
    r.to = to;
    r.label_id = 1;
    r.weight = 1.0f;
    r.valid_to = INT64_MAX;
    ops.push_back(WalOp::Edge{r});
  }
  commit_or_fail(engine, std::move(ops));
  // A single flush puts every record in one segment.
  flush_all(engine);
  const auto view = engine->current_view();
  const QueryReadContext ctx(*view, view->published_seq());
  const std::vector<NodeId> from{1};
  // Edges 1 and 2 leave node 1.
  ASSERT_EQ(estimate_endpoint_edges(ctx, from, Direction::Outgoing, std::nullopt).count, 2u);
  // Endpoints: (8 + 2 x 2) + 2 x 2 = 16. Explicit edge ids, k of them: (1 + k) + 2k = 1 + 3k.
  struct Case {
    std::size_t k;
    EdgeExpansionDriver want;
  };
  // Strictly cheaper is required: k = 4 gives 13 < 16, so the source wins; k = 5 gives 16 = 16 and
  // k = 6 gives 19, so the endpoints drive.
  for (const Case& c : {Case{4, EdgeExpansionDriver::EdgeCandidateSource}, Case{5, EdgeExpansionDriver::EndpointAdjacency},
                        Case{6, EdgeExpansionDriver::EndpointAdjacency}}) {
    PatternEdgeInput edge;
    edge.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
    // Ids 10 and up match no stored edge; only their number enters the cost.
    for (std::size_t i = 0; i < c.k; ++i) edge.ids.push_back(10 + i);
    auto got = plan_bound_endpoint_edges(ctx, 100, false, edge, from, {}, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.k << " ids";
  }
  // A pattern that cannot be planned without a full scan expands from its endpoints.
  PatternEdgeInput unplannable;
  unplannable.filter = NormalizedEdgeFilter{FilterPropertyExists{"x"}};
  // A property-exists filter has no source without the full-scan opt-in, so the endpoints drive.
  auto got = plan_bound_endpoint_edges(ctx, 100, false, unplannable, from, {}, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, EdgeExpansionDriver::EndpointAdjacency);
  // Both lists count: from {1} (2 edges) and to {3} (2 edges): 8 + 2 x 4 + 8 = 24 against 1 + 3k.
  PatternEdgeInput seven;
  seven.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  for (std::size_t i = 0; i < 7; ++i) seven.ids.push_back(10 + i);
  const std::vector<NodeId> to{3};
  // Seven ids: 1 + 21 = 22 < 24, so the edge source wins.
  got = plan_bound_endpoint_edges(ctx, 100, false, seven, from, to, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, EdgeExpansionDriver::EdgeCandidateSource);  // 22 < 24
  // An eighth id makes it 1 + 24 = 25 > 24, so the endpoints drive.
  seven.ids.push_back(99);
  got = plan_bound_endpoint_edges(ctx, 100, false, seven, from, to, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, EdgeExpansionDriver::EndpointAdjacency);  // 25 > 24
}

// ---- Work figures and names ----------------------------------------------------------------------------

EdgePlanNode edge_source(EdgeSourceKind kind, std::optional<std::uint64_t> n, std::string key) {
  // A known count comes with fixed other fields; no count gives the unknown estimate.
  CandidateEstimate e = n ? CandidateEstimate{n, 0, 0, 3, 3, 2} : CandidateEstimate::unknown();
  EdgeSourceMaterialization m = EdgeMaterializeScan{};
  if (kind == EdgeSourceKind::ExplicitEdgeIds) {
    // Explicit ids carry an exact estimate and an empty id list, since only the figures are read.
    e = CandidateEstimate::exact(*n);
    m = EdgeMaterializeIds{std::make_shared<const std::vector<std::uint64_t>>()};
  }
  return EdgePlanNode{EdgeLegalSource{e, std::move(key), std::move(m), kind}};
}

// An intersection of the given children, in their given order.
EdgePlanNode edge_and(std::vector<EdgePlanNode> children) { return EdgePlanNode{EdgePlanIntersect{std::move(children)}}; }

TEST(PatternWorkFigures, MaterializationWorkAndIndexBacking) {
  using K = EdgeSourceKind;
  // Each case is a plan, its expected materialization work, and whether it counts as index-backed.
  struct Case {
    std::string what;
    EdgePlanNode plan;
    std::uint64_t work;
    bool index_backed;
  };
  // Traced: label source 24 + 3 × 10 = 54; full scan 64 + 4 × 5 = 84; ten explicit ids under an
  // intersection 16 + (1 + 10). With 64 ids the index input is still checked per candidate (16 +
  // 65); with 65 every input is materialized and the work is the smaller of 16 + 66 + 2012 and 16
  // + 130 + 2000.
  const std::vector<Case> cases = {
      {"empty", EdgePlanNode{EdgePlanEmpty{}}, 0, false},
      {"label source", edge_source(K::EdgeLabelIndex, 10, "l"), 24 + 30, true},
      {"unknown source", edge_source(K::EdgeWeightIndex, std::nullopt, "w"), UINT64_MAX, true},
      {"full scan", edge_source(K::FallbackFullEdgeScan, 5, "f"), 64 + 20, false},
      // A short explicit list first: the index input is checked per candidate, not materialized.
      {"ids then index", edge_and({edge_source(K::ExplicitEdgeIds, 10, "i"), edge_source(K::EdgeWeightIndex, 1000, "w")}),
       16 + 11, false},
      // 65 candidates are too many to check per candidate: every input is materialized, capped by the cost.
      {"ids 65 then index",
       edge_and({edge_source(K::ExplicitEdgeIds, 65, "i"), edge_source(K::EdgeWeightIndex, 1000, "w")}),
       std::min<std::uint64_t>(16 + 66 + 2012, 16 + 130 + 2000), false},
      {"ids 64 then index",
       edge_and({edge_source(K::ExplicitEdgeIds, 64, "i"), edge_source(K::EdgeWeightIndex, 1000, "w")}), 16 + 65,
       false},
      // A scan is never left to per-candidate checks.
      {"ids then scan",
       edge_and({edge_source(K::ExplicitEdgeIds, 10, "i"), edge_source(K::FallbackFullEdgeScan, 1000, "f")}),
       16 + 20 + 2000, false},
      // An unknown first input gives no bound: both inputs are materialized, but the cost is the maximum.
      // An unknown first input gives no bound: both inputs are materialized (the unknown one at the maximum),
      // so the intersection's own cost, which charges the unknown input 2^63 - 2, is the smaller figure.
      {"unknown then index",
       edge_and({edge_source(K::EdgePropertyEqualityIndex, std::nullopt, "p"), edge_source(K::EdgeWeightIndex, 10, "w")}),
       16 + 0x7ffffffffffffffeull + 20, true},
      {"two index inputs",
       edge_and({edge_source(K::EdgeLabelIndex, 10, "l"), edge_source(K::EdgeWeightIndex, 1000, "w"),
                 edge_source(K::EdgeUpdatedAtIndex, 5000, "u")}),
       16 + 54, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_plan_materialization_work(c.plan), c.work) << c.what;
    EXPECT_EQ(edge_plan_index_backed(c.plan), c.index_backed) << c.what;
  }
  // Every kind value 0..15 is cast in turn; the test expects exactly kinds 0 and 15 to be the ones
  // not index-backed.
  for (unsigned k = 0; k < 16; ++k) {
    EXPECT_EQ(edge_plan_index_backed(edge_source(static_cast<K>(k), 3, "x")), k != 0 && k != 15) << k;
  }
  // An intersection with no inputs is not index-backed.
  EXPECT_FALSE(edge_plan_index_backed(edge_and({})));
}

TEST(PatternNames, DriversLabelsAndExplainLists) {
  // Pairs are listed in enum order 0..5, as the cast below requires; the debug and explain names
  // differ only for the first.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"ExplicitIds", "ExplicitEdgeIds"},
      {"EndpointAdjacency", "EndpointAdjacency"},
      {"EdgeCandidateSource", "EdgeCandidateSource"},
      {"MixedEndpointAndEdgeSource", "MixedEndpointAndEdgeSource"},
      {"EmptyResult", "EmptyResult"},
      {"SkippedEmptyFrontier", "SkippedEmptyFrontier"}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto driver = static_cast<EdgeExpansionDriver>(i);
    EXPECT_EQ(edge_driver_debug_name(driver), names[i].first);
    EXPECT_EQ(edge_driver_explain_name(driver), names[i].second);
  }
  PatternEdgeInput edge;
  // An edge with no alias is shown as "hidden-edge"; with alias "r" it is "alias:r".
  EXPECT_EQ(edge_pattern_explain_label(edge), "hidden-edge");
  edge.alias = "r";
  EXPECT_EQ(edge_pattern_explain_label(edge), "alias:r");

  // One label source, reused on its own and twice inside a union.
  LegalSource label{CandidateEstimate::exact(3), "label:1", NodeMaterializeLabel{1}, NodeSourceKind::NodeLabelIndex};
  const std::vector<PlanNode> plans = {PlanNode::empty(), PlanNode::source(label),
                                       PlanNode{PlanUnion{{PlanNode::source(label), PlanNode::source(label)}}}};
  // One explain node per plan, in the same order.
  const std::vector<ExplainPlanNode> explained = plan_nodes_to_explain(plans);
  ASSERT_EQ(explained.size(), 3u);
  EXPECT_EQ(explain_plan_text(explained[0]), "EmptyResult");
  EXPECT_EQ(explain_plan_text(explained[1]), "NodeLabelIndex");
  EXPECT_EQ(explain_plan_text(explained[2]), "Union { inputs: [NodeLabelIndex, NodeLabelIndex] }");
}

// ---- Fanout probe and notes ----------------------------------------------------------------------------

class CraftedStats : public ::testing::Test {
 protected:
  void SetUp() override {
    // quiet_ holds only label definitions, which leave the memtables without entries; busy_ also
    // writes one node, which stays in its memtable.
    quiet_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(quiet_);
    commit_or_fail(quiet_, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}});
    busy_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(busy_);
    commit_or_fail(busy_, {WalOp::EnsureNodeLabel{"N", 0}, node_op(1, "n1", 1)});
    // These checks make the busy flag of each case below meaningful.
    ASSERT_FALSE(view_memtables_hold_entries(*quiet_->current_view()));
    ASSERT_TRUE(view_memtables_hold_entries(*busy_->current_view()));
  }

  // Builds one adjacency entry from its source-node count, total edges, max and p99 fanouts, and
  // optional hub (node, fanout) pairs.
  static AdjacencyEngineStats entry(PlannerStatsDirection direction, std::optional<std::uint32_t> label,
                                    std::uint64_t sources, std::uint64_t total, std::uint32_t max, std::uint32_t p99,
                                    std::vector<NodeFanoutFrequency> hubs = {}) {
    AdjacencyEngineStats e;
    e.direction = direction;
    e.edge_label_id = label;
    e.source_node_count = sources;
    e.total_edges = total;
    e.max_fanout = max;
    e.p99_fanout = p99;
    e.top_hubs = std::move(hubs);
    return e;
  }
  static void put(EnginePlannerStats& stats, AdjacencyEngineStats e) {
    // Keyed by direction and label, so a second entry with the same key replaces the first.
    stats.adjacency_stats[{e.direction, e.edge_label_id}] = std::move(e);
  }

  EngineHandle quiet_;
  EngineHandle busy_;
};

TEST_F(CraftedStats, ProbeFiguresAndRanks) {
  using D = PlannerStatsDirection;
  struct Case {
    std::string what;
    AdjacencyEngineStats entry;
    std::vector<NodeId> bound;  // empty: none given
    bool busy = false;
    std::uint8_t staleness = 0;
    std::uint8_t confidence = 1;
    FanoutProbe want;
  };
  // Read against the case names: 3 = ceil(10 / 4) is the average; the hub rank is 2 when max
  // reaches 8 × 3 = 24, 1 when p99 reaches 4 × 3 = 12 (max 23, p99 12), else 0. Busy memtables add
  // 1 to staleness and to confidence (1 → 2, 3 → 4).
  const std::vector<Case> cases = {
      {"ceil 10/4, max 8 x 3", entry(D::Outgoing, 1, 4, 10, 24, 0), {}, false, 0, 1, {3, 0, 24, 1, 2, 0}},
      {"max below 8 x 3, p99 4 x 3", entry(D::Outgoing, 1, 4, 10, 23, 12), {}, false, 0, 1, {3, 12, 23, 1, 1, 0}},
      {"flat", entry(D::Outgoing, 1, 4, 10, 23, 11), {}, false, 0, 1, {3, 11, 23, 1, 0, 0}},
      {"no source nodes: m = 1", entry(D::Outgoing, 1, 0, 0, 7, 3), {}, false, 0, 1, {0, 3, 7, 1, 0, 0}},
      {"no source nodes, max 8", entry(D::Outgoing, 1, 0, 0, 8, 0), {}, false, 0, 1, {0, 0, 8, 1, 2, 0}},
      {"bound hub raises max", entry(D::Outgoing, 1, 10, 10, 1, 1, {{5, 40}, {9, 30}}), {3, 5, 9}, false, 0, 1,
       {1, 1, 40, 1, 2, 0}},
      {"bound hub below max", entry(D::Outgoing, 1, 10, 10, 50, 1, {{5, 3}}), {5}, false, 0, 1, {1, 1, 50, 1, 2, 0}},
      {"bound node not a hub", entry(D::Outgoing, 1, 10, 10, 1, 1, {{5, 40}}), {2}, false, 0, 1, {1, 1, 1, 1, 0, 0}},
      {"memtables hold entries", entry(D::Outgoing, 1, 4, 10, 23, 11), {}, true, 0, 1, {3, 11, 23, 2, 0, 1}},
      {"all-labels stand-in", entry(D::Outgoing, 1, 4, 10, 23, 11), {}, false, 1, 3, {3, 11, 23, 3, 0, 1}},
      {"all-labels stand-in, busy", entry(D::Outgoing, 1, 4, 10, 23, 11), {}, true, 1, 3, {3, 11, 23, 4, 0, 1}},
  };
  for (const Case& c : cases) {
    EnginePlannerStats stats;
    put(stats, c.entry);
    // Each case gets a view of the chosen engine carrying only its one crafted entry.
    const ReadView v = reshaped_view(*(c.busy ? busy_ : quiet_)->current_view(), stats);
    const std::optional<std::span<const NodeId>> bound =
        c.bound.empty() ? std::nullopt : std::optional<std::span<const NodeId>>(c.bound);
    const auto got = probe_planner_stats(v, D::Outgoing, 1, c.staleness, c.confidence, bound);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
    // Only outgoing label 1 is stored: the other direction, another label, and an all-labels
    // lookup each find nothing.
    EXPECT_FALSE(probe_planner_stats(v, D::Incoming, 1, 0, 1, bound)) << c.what;
    EXPECT_FALSE(probe_planner_stats(v, D::Outgoing, 2, 0, 1, bound)) << c.what;
    EXPECT_FALSE(probe_planner_stats(v, D::Outgoing, std::nullopt, 0, 1, bound)) << c.what;
  }

  // Coverage: a segment without statistics, or one that newer segments rewrote, makes the entry stale.
  struct Coverage {
    std::string what;
    std::vector<std::uint64_t> covered;
    std::vector<std::uint64_t> unknown;
    std::vector<std::uint64_t> without_stats;
    std::map<std::uint64_t, SegmentStatsStaleness> grades;
    std::uint8_t staleness;
  };
  // A segment unknown to the entry counts only when it is also listed as lacking statistics; a
  // segment graded Stale counts on its own.
  const std::vector<Coverage> coverage = {
      {"fresh", {4}, {}, {}, {{4, SegmentStatsStaleness::Fresh}}, 0},
      {"silent segment with statistics", {4}, {6}, {}, {}, 0},
      {"segment without statistics", {4}, {6}, {6}, {}, 1},
      {"rewritten segment", {4}, {}, {}, {{4, SegmentStatsStaleness::Stale}}, 1},
  };
  for (const Coverage& c : coverage) {
    EnginePlannerStats stats;
    // An all-labels incoming entry, probed below with label nullopt.
    AdjacencyEngineStats e = entry(D::Incoming, std::nullopt, 4, 10, 23, 11);
    e.coverage.covered_segments = c.covered;
    e.coverage.unknown_segments = c.unknown;
    put(stats, e);
    // The segments listed as lacking statistics are taken from the node-count coverage.
    stats.node_count_coverage.unknown_segments = c.without_stats;
    // Per-segment grades travel in the statistics snapshot.
    const ReadView v = reshaped_view(*quiet_->current_view(), stats, c.grades);
    const auto got = probe_planner_stats(v, D::Incoming, std::nullopt, 0, 1, std::nullopt);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->staleness, c.staleness) << c.what;
    EXPECT_EQ(got->confidence, 1) << c.what;
  }
}

TEST_F(CraftedStats, ConfidenceNotes) {
  const std::string memtables =
      "fanout confidence downgraded because active/immutable memtables are not represented by immutable adjacency "
      "rollups";
  const std::string missing =
      "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order";
  const std::string stale = "stale or partial adjacency stats coverage; fanout estimates are advisory and downgraded";
  const std::string temporal =
      "temporal/prune active state downgrades fanout confidence; final visibility verification remains authoritative";
  // One all-labels outgoing entry with no coverage gaps, so no note is expected.
  EnginePlannerStats clean;
  put(clean, entry(PlannerStatsDirection::Outgoing, std::nullopt, 1, 1, 1, 1));
  // Copies clean and adds label 1 and 2 entries that each report segment 3 missing, which brings
  // the stale note.
  EnginePlannerStats troubled = clean;
  for (std::uint32_t label : {1u, 2u}) {
    AdjacencyEngineStats e = entry(PlannerStatsDirection::Outgoing, label, 1, 1, 1, 1);
    e.coverage.missing_segments = {3};
    put(troubled, e);
  }
  struct Case {
    std::string what;
    bool busy;
    std::optional<EnginePlannerStats> stats;
    std::uint64_t temporal;
    bool prune;
    std::vector<std::string> want;
  };
  // Notes keep a fixed order: memtables, then missing or stale, then temporal; a nonzero temporal
  // figure or any prune policy brings the temporal note.
  const std::vector<Case> cases = {
      {"no statistics at all", false, std::nullopt, 0, false, {missing}},
      {"an empty adjacency table", false, EnginePlannerStats{}, 0, false, {missing}},
      {"clean statistics", false, clean, 0, false, {}},
      {"prune policies", false, clean, 0, true, {temporal}},
      {"everything", true, troubled, 7, false, {memtables, stale, temporal}},
      {"busy without statistics", true, std::nullopt, 1, true, {memtables, missing, temporal}},
  };
  for (const Case& c : cases) {
    const ReadView v = reshaped_view(*(c.busy ? busy_ : quiet_)->current_view(), c.stats, {}, c.prune);
    EXPECT_EQ(fanout_confidence_notes(v, c.temporal), c.want) << c.what;
  }
}

// ---- Anchor choice ---------------------------------------------------------------------------------------

NodePlanSummary known_plan(std::uint64_t count, std::uint64_t cost, std::string key = "ids") {
  // A known plan whose cost key fixes only cost, count and canonical key; its explain node is
  // ExplicitIds.
  NodePlanSummary s;
  s.state = NodePlanSummary::State::PlannedKnown;
  s.cost_key = PlanCostKey{cost, count, 0, 0, 0, 1, 0, std::move(key)};
  s.explain = ExplainPlanNode{ExplainNodeKind::ExplicitIds, {}, nullptr};
  s.estimate = count;
  return s;
}

PatternNodeInput with_ids(std::string alias, std::vector<std::uint64_t> ids) {
  PatternNodeInput n;
  n.alias = std::move(alias);
  n.query.filter = NormalizedNodeFilter{FilterAlwaysTrue{}};
  // An empty id list leaves the node with no source of its own.
  n.query.ids = std::move(ids);
  return n;
}

PatternNodeInput unconstrained(std::string alias) { return with_ids(std::move(alias), {}); }

PatternNodeInput labelled_node(std::string alias) {
  PatternNodeInput n = unconstrained(std::move(alias));
  // Label 1 in Any mode gives the node a label constraint.
  n.query.labels = ResolvedNodeLabelFilter::of_labels(LabelFilterMode::Any, *NodeLabelSet::from_ids(std::vector<LabelId>{1}));
  return n;
}

PatternEdgeInput pattern_edge(std::string from, std::string to, Direction direction = Direction::Outgoing) {
  PatternEdgeInput e;
  e.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.direction = direction;
  return e;
}

// One segment's inputs with owned storage.
struct SegmentFixture {
  std::vector<PatternNodeInput> nodes;
  std::vector<PatternEdgeInput> edges;
  std::vector<std::size_t> required;
  std::vector<NodePlanSummary> node_plans;
  std::vector<PatternEdgeSourcePlan> edge_plans;
  std::vector<PatternEdgePlanCache> cache;
  std::vector<std::optional<std::vector<NodeId>>> explicit_ids;
  std::vector<std::optional<NodeSelectivity>> selectivity;

  AnchorSegmentInput input(std::uint64_t segment) {
    // The edge plan cache is reset on every call, and explicit ids and selectivity are padded with
    // nullopt up to the node count.
    cache.assign(edges.size(), PatternEdgePlanCache{});
    explicit_ids.resize(nodes.size());
    selectivity.resize(nodes.size());
    return AnchorSegmentInput{nodes, edges, required, segment, node_plans, edge_plans, cache, explicit_ids, selectivity};
  }
};

class AnchorChoiceTest : public CraftedStats {
 protected:
  Result<AnchorChoice> choose(SegmentFixture& f, std::optional<EnginePlannerStats> stats,
                              PatternPlanningSettings settings = {}, bool prune = false) {
    // A zero frontier limit is replaced by 1000.
    settings.max_frontier = settings.max_frontier == 0 ? 1000 : settings.max_frontier;
    const ReadView v = reshaped_view(*quiet_->current_view(), std::move(stats), {}, prune);
    const QueryReadContext ctx(v, v.published_seq());
    // Every choice is made for segment 3, with explain on so alternatives are listed.
    return explain_anchor_choice(ctx, settings, f.input(3), true);
  }
};

// Returns the first alternative of the given kind whose detail starts with the prefix, or null.
const AnchorAlternative* alternative(const AnchorChoice& c, std::string_view kind, std::string_view detail_prefix) {
  for (const AnchorAlternative& a : c.alternatives) {
    if (a.kind == kind && a.detail.starts_with(detail_prefix)) return &a;
  }
  return nullptr;
}

TEST_F(AnchorChoiceTest, AnEdgeWithAnUnknownEstimateIsStillAnAnchor) {
  SegmentFixture f;
  f.nodes = {unconstrained("a"), unconstrained("b")};
  f.edges = {pattern_edge("a", "b")};
  f.edges[0].alias = "r";
  f.required = {0};
  // Cost and count at UINT64_MAX with no estimate make the edge's estimate unknown.
  f.edge_plans = {PatternEdgeSourcePlanned{EdgeSourceCostKey{UINT64_MAX, UINT64_MAX, 4, 4, 3, 5, 5, "label:1"},
                                           std::nullopt, {QueryPlanWarningKind::UsingFallbackScan}, "source=X"}};
  auto choice = choose(f, std::nullopt);
  ASSERT_TRUE(choice) << choice.error().display();
  // With no node plans given, both nodes are rejected and the edge, named by its alias, becomes
  // the anchor.
  EXPECT_EQ(choice->anchor, (std::variant<NodeAnchor, EdgeAnchor, FallbackAnchor>{EdgeAnchor{0, "alias:r"}}));
  EXPECT_EQ(choice->edge_order, std::vector<std::size_t>{0});
  EXPECT_EQ(choice->physical_order, (std::vector<PhysicalEdgeStep>{{0, EdgeExpansionDriver::EdgeCandidateSource}}));
  // The two rejected node anchors in node order, then the chosen edge anchor.
  ASSERT_EQ(choice->alternatives.size(), 3u);
  EXPECT_EQ(choice->alternatives[0].kind, "RejectedNodeAnchor");
  EXPECT_EQ(choice->alternatives[0].detail, "segment=3; alias=a; reason=no legal initial candidate source");
  EXPECT_EQ(choice->alternatives[1].detail, "segment=3; alias=b; reason=no legal initial candidate source");
  const AnchorAlternative& chosen = choice->alternatives[2];
  EXPECT_EQ(chosen.kind, "EdgeAnchor");
  EXPECT_EQ(chosen.detail, "segment=3; edge=alias:r; source=X; warnings=[UsingFallbackScan]");
  EXPECT_EQ(chosen.decision, "decision=chosen_lowest_cost_or_deterministic_tie_breaker");
  EXPECT_TRUE(chosen.chosen);
  ASSERT_TRUE(chosen.cost);
  // An edge anchor starts from a simulated frontier of 1.
  EXPECT_EQ(chosen.cost->simulated_frontier, 1u);
  EXPECT_EQ(chosen.cost->canonical_key, "edge:alias:r:0");
}

TEST_F(AnchorChoiceTest, WithoutALegalAnchorTheQueryOrderStands) {
  SegmentFixture f;
  // c has labels but a failed plan; a, b and d have no source.
  f.nodes = {unconstrained("a"), unconstrained("b"), labelled_node("c"), unconstrained("d")};
  f.edges = {pattern_edge("a", "b"), pattern_edge("b", "c"), pattern_edge("c", "d")};
  // Edge 1 lists one edge id; edge 2 has an empty label list.
  f.edges[1].ids = {4};
  f.edges[2].label_ids = std::vector<LabelId>{};
  f.required = {0, 1, 2};
  f.node_plans = {NodePlanSummary{}, NodePlanSummary{}, NodePlanSummary{}};
  f.node_plans[2].state = NodePlanSummary::State::Failed;
  f.node_plans[2].error = EngineError::invalid_operation("node query requires label_filter, ids, keys, or allow_full_scan");
  // No edge can be planned as an unbound source.
  f.edge_plans.assign(3, PatternEdgeSourceNotPlannable{});
  auto choice = choose(f, std::nullopt);
  ASSERT_TRUE(choice) << choice.error().display();
  EXPECT_EQ(choice->anchor, (std::variant<NodeAnchor, EdgeAnchor, FallbackAnchor>{FallbackAnchor{}}));
  EXPECT_EQ(std::get<FallbackAnchor>(choice->anchor).text, "deterministic query-order fallback");
  // The fallback keeps the required edges in query order.
  EXPECT_EQ(choice->edge_order, (std::vector<std::size_t>{0, 1, 2}));
  // Each edge keeps its own driver: endpoints for the plain edge, its ids for the listed one, an
  // empty result for the empty-label one.
  EXPECT_EQ(choice->physical_order, (std::vector<PhysicalEdgeStep>{{0, EdgeExpansionDriver::EndpointAdjacency},
                                                                    {1, EdgeExpansionDriver::ExplicitIds},
                                                                    {2, EdgeExpansionDriver::EmptyResult}}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const AnchorAlternative& a : choice->alternatives) got.emplace_back(a.kind, a.detail);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"RejectedNodeAnchor", "segment=3; alias=a; reason=no legal initial candidate source"},
      {"RejectedNodeAnchor", "segment=3; alias=b; reason=no legal initial candidate source"},
      {"RejectedNodeAnchor",
       "segment=3; alias=c; reason=invalid operation: node query requires label_filter, ids, keys, or allow_full_scan"},
      {"RejectedNodeAnchor", "segment=3; alias=d; reason=no legal initial candidate source"},
      {"RejectedEdgeAnchor",
       "segment=3; edge=hidden-edge; reason=no legal unbound edge candidate source without full scan opt-in"},
      {"RejectedEdgeAnchor",
       "segment=3; edge=hidden-edge; reason=no legal unbound edge candidate source without full scan opt-in"},
      {"RejectedEdgeAnchor",
       "segment=3; edge=hidden-edge; reason=no legal unbound edge candidate source without full scan opt-in"},
      {"DeterministicFallback",
       "segment=3; no legal early node or edge anchor; execution keeps query-order required edges and will enforce "
       "normal full-scan/cap rules"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(choice->alternatives.back().decision, "decision=chosen_deterministic_fallback");
  EXPECT_TRUE(choice->alternatives.back().chosen);

  // A node pattern with a source but no plan of its own is rejected for that.
  f.nodes[0] = with_ids("a", {1});
  choice = choose(f, std::nullopt);
  ASSERT_TRUE(choice);
  ASSERT_NE(alternative(*choice, "RejectedNodeAnchor", "segment=3; alias=a;"), nullptr);
  EXPECT_EQ(alternative(*choice, "RejectedNodeAnchor", "segment=3; alias=a;")->detail,
            "segment=3; alias=a; reason=no cached node anchor plan");
}

TEST_F(AnchorChoiceTest, OrderingRowsDecideAndNameTheRejection) {
  using D = PlannerStatsDirection;
  struct Case {
    std::string what;
    SegmentFixture fixture;
    std::optional<EnginePlannerStats> stats;
    std::string chosen_alias;
    std::string loser_alias;
    std::string rejected_by;
  };
  std::vector<Case> cases;
  {  // Equal in every row but the aliases: byte order of the canonical keys, not positions.
    Case c{"canonical keys", {}, std::nullopt, "a", "b", "canonical_key_tie_breaker"};
    c.fixture.nodes = {labelled_node("b"), labelled_node("a")};
    c.fixture.edges = {pattern_edge("b", "a", Direction::Both)};
    c.fixture.required = {0};
    // Both plans are identical; b comes first in position, yet a wins on the byte order of the
    // canonical keys.
    c.fixture.node_plans = {known_plan(5, 30, "label:1"), known_plan(5, 30, "label:1")};
    c.fixture.edge_plans = {PatternEdgeSourceNotPlannable{}};
    cases.push_back(std::move(c));
  }
  {  // A start past the frontier cap loses to an otherwise equal one.
    Case c{"frontier cap", {}, std::nullopt, "b", "a", "frontier_cap"};
    c.fixture.nodes = {labelled_node("a"), labelled_node("b")};
    c.fixture.edges = {pattern_edge("a", "b", Direction::Both)};
    c.fixture.required = {0};
    // The 70000-candidate start is flagged as over the frontier cap and the 65536-candidate one is
    // not.
    c.fixture.node_plans = {known_plan(70000, 30, "label:1"), known_plan(65536, 30, "label:1")};
    c.fixture.edge_plans = {PatternEdgeSourceNotPlannable{}};
    cases.push_back(std::move(c));
  }
  {  // Starting at a listed hub: same work and frontier as the other side, but flagged stale.
    Case c{"hub start", {}, EnginePlannerStats{}, "b", "a", "staleness"};
    // Node 5 is a listed outgoing hub with fanout 2; b = 7 expands incoming, where the average is
    // 20 / 10 = 2, so both reach a frontier of 2.
    put(*c.stats, entry(D::Outgoing, std::nullopt, 10, 10, 1, 1, {{5, 2}}));
    put(*c.stats, entry(D::Incoming, std::nullopt, 10, 20, 2, 2));
    c.fixture.nodes = {with_ids("a", {5}), with_ids("b", {7})};
    c.fixture.edges = {pattern_edge("a", "b")};
    c.fixture.required = {0};
    c.fixture.node_plans = {known_plan(1, 2), known_plan(1, 2)};
    c.fixture.edge_plans = {PatternEdgeSourceNotPlannable{}};
    c.fixture.explicit_ids = {std::vector<NodeId>{5}, std::vector<NodeId>{7}};
    cases.push_back(std::move(c));
  }
  {  // The cheaper start wins outright.
    Case c{"work", {}, std::nullopt, "b", "a", "estimated_work"};
    c.fixture.nodes = {labelled_node("a"), labelled_node("b")};
    c.fixture.edges = {pattern_edge("a", "b")};
    c.fixture.required = {0};
    // Equal except the anchor cost, 31 against 30.
    c.fixture.node_plans = {known_plan(5, 31, "label:1"), known_plan(5, 30, "label:1")};
    c.fixture.edge_plans = {PatternEdgeSourceNotPlannable{}};
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    auto choice = choose(c.fixture, c.stats);
    ASSERT_TRUE(choice) << c.what << ": " << choice.error().display();
    ASSERT_TRUE(std::holds_alternative<NodeAnchor>(choice->anchor)) << c.what;
    EXPECT_EQ(std::get<NodeAnchor>(choice->anchor).alias, c.chosen_alias) << c.what;
    // The loser's decision names the first row in which it lost.
    const AnchorAlternative* loser = alternative(*choice, "NodeAnchor", "segment=3; alias=" + c.loser_alias + ";");
    ASSERT_NE(loser, nullptr) << c.what;
    EXPECT_EQ(loser->decision, "decision=rejected_by=" + c.rejected_by) << c.what;
    EXPECT_FALSE(loser->chosen) << c.what;
    const AnchorAlternative* winner = alternative(*choice, "NodeAnchor", "segment=3; alias=" + c.chosen_alias + ";");
    ASSERT_NE(winner, nullptr) << c.what;
    EXPECT_TRUE(winner->chosen) << c.what;
    if (c.what == "frontier cap") {
      EXPECT_TRUE(loser->cost->frontier_cap);
      EXPECT_FALSE(winner->cost->frontier_cap);
    }
    if (c.what == "hub start") {
      EXPECT_EQ(loser->cost->hub_risk, 2);
      EXPECT_EQ(loser->cost->staleness, 1);
      EXPECT_EQ(loser->cost->estimated_work, winner->cost->estimated_work);
      EXPECT_EQ(loser->cost->simulated_frontier, 2u);
      EXPECT_EQ(winner->cost->simulated_frontier, 2u);
    }
  }
}

TEST_F(AnchorChoiceTest, SimulationOfAChainWithAnUnreachableEdge) {
  using D = PlannerStatsDirection;
  EnginePlannerStats stats;
  // All-labels outgoing average 30 / 10 = 3 per node.
  put(stats, entry(D::Outgoing, std::nullopt, 10, 30, 3, 3));
  // The figure charged for the edge d → e, which no walk from a reaches.
  constexpr std::uint64_t kUnreached = 0x3fffffffffffffffull;
  struct Case {
    std::string what;
    std::optional<NodeSelectivity> c_selectivity;
    std::uint64_t work;  // beyond the anchor's cost
    std::uint64_t frontier;
  };
  const std::vector<Case> cases = {
      // a (1 candidate) -> b: 1 x 3; b -> c: 3 x 3.
      {"plain", std::nullopt, 3 + 9 + kUnreached, 9},
      // c keeps 1 node in 100: the second step reaches ceil(9 / 100) = 1.
      {"selective target", NodeSelectivity{1, 100}, 3 + 1 + kUnreached, 1},
      {"no population", NodeSelectivity{1, 0}, 3 + 9 + kUnreached, 9},
  };
  for (const Case& c : cases) {
    SegmentFixture f;
    f.nodes = {with_ids("a", {1}), unconstrained("b"), unconstrained("c"), unconstrained("d"), unconstrained("e")};
    f.edges = {pattern_edge("a", "b"), pattern_edge("b", "c"), pattern_edge("d", "e")};
    // Required edges listed in reverse; the expected edge order follows reachability from a
    // instead.
    f.required = {2, 1, 0};
    f.node_plans = {known_plan(1, 2)};
    f.edge_plans.assign(3, PatternEdgeSourceNotPlannable{});
    f.explicit_ids = {std::vector<NodeId>{1}};
    f.selectivity = {std::nullopt, std::nullopt, c.c_selectivity};
    auto choice = choose(f, stats);
    ASSERT_TRUE(choice) << c.what << ": " << choice.error().display();
    EXPECT_EQ(choice->anchor, (std::variant<NodeAnchor, EdgeAnchor, FallbackAnchor>{NodeAnchor{0, "a"}})) << c.what;
    EXPECT_EQ(choice->required_edges, (std::vector<std::size_t>{2, 1, 0})) << c.what;
    EXPECT_EQ(choice->edge_order, (std::vector<std::size_t>{0, 1, 2})) << c.what;
    EXPECT_EQ(choice->physical_order, (std::vector<PhysicalEdgeStep>{{0, EdgeExpansionDriver::EndpointAdjacency},
                                                                      {1, EdgeExpansionDriver::EndpointAdjacency},
                                                                      {2, EdgeExpansionDriver::EndpointAdjacency}}))
        << c.what;
    const AnchorAlternative* a = alternative(*choice, "NodeAnchor", "segment=3; alias=a;");
    ASSERT_NE(a, nullptr) << c.what;
    EXPECT_EQ(a->detail, "segment=3; alias=a; source=ExplicitIds; estimated_candidates=Some(1); warnings=[]");
    // 2 is the anchor's own cost from known_plan, to which the simulated steps are added.
    EXPECT_EQ(a->cost->estimated_work, 2 + c.work) << c.what;
    EXPECT_EQ(a->cost->simulated_frontier, c.frontier) << c.what;
    // Fanout coverage is false because of the edge that is never reached.
    EXPECT_FALSE(a->cost->fanout_coverage) << c.what;  // the unreachable edge
    EXPECT_EQ(a->cost->confidence, 1) << c.what;
  }
}

TEST_F(AnchorChoiceTest, TemporalPruneAndPostFilterLowerConfidence) {
  EnginePlannerStats stats;
  put(stats, entry(PlannerStatsDirection::Outgoing, std::nullopt, 10, 30, 3, 3));
  struct Case {
    bool prune;
    std::uint64_t temporal;
    bool post_filter;
    std::uint8_t confidence;
  };
  // Confidence starts at 1; a nonzero temporal figure makes it 2; prune policies with a
  // post-filtered edge make it 3; all three make it 4.
  for (const Case& c : {Case{false, 0, false, 1}, Case{false, 5, false, 2}, Case{true, 0, true, 3},
                        Case{true, 1, true, 4}}) {
    SegmentFixture f;
    f.nodes = {with_ids("a", {1}), unconstrained("b")};
    f.edges = {pattern_edge("a", "b")};
    // A property-exists filter on the edge makes it post-filtered.
    if (c.post_filter) f.edges[0].filter = NormalizedEdgeFilter{FilterPropertyExists{"x"}};
    f.required = {0};
    f.node_plans = {known_plan(1, 2)};
    f.edge_plans = {PatternEdgeSourceNotPlannable{}};
    PatternPlanningSettings settings;
    settings.temporal = c.temporal;
    auto choice = choose(f, stats, settings, c.prune);
    ASSERT_TRUE(choice) << choice.error().display();
    const AnchorAlternative* a = alternative(*choice, "NodeAnchor", "segment=3; alias=a;");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->cost->confidence, c.confidence) << c.prune << c.temporal << c.post_filter;
    // A post-filtered edge is charged its unreduced reach once more.
    EXPECT_EQ(a->cost->estimated_work, 2 + (c.post_filter ? 6u : 3u));
  }
}

TEST_F(AnchorChoiceTest, BoundSidePlansAreComputedOnceAndReused) {
  EnginePlannerStats stats;
  put(stats, entry(PlannerStatsDirection::Outgoing, std::nullopt, 10, 30, 3, 3));
  SegmentFixture f;
  f.nodes = {with_ids("a", {1}), unconstrained("b")};
  f.edges = {pattern_edge("a", "b")};
  f.required = {0};
  f.node_plans = {known_plan(1, 2)};
  f.edge_plans = {PatternEdgeSourceNotPlannable{}};
  f.explicit_ids = {std::vector<NodeId>{1}};
  const ReadView v = reshaped_view(*quiet_->current_view(), stats);
  const QueryReadContext ctx(v, v.published_seq());
  PatternPlanningSettings settings;
  settings.max_frontier = 1000;
  // The input is built once and reused, so the cache it carries persists across the three choices
  // below.
  AnchorSegmentInput input = f.input(3);
  // With explain off, no alternatives are recorded.
  auto choice = explain_anchor_choice(ctx, settings, input, false);
  ASSERT_TRUE(choice) << choice.error().display();
  EXPECT_TRUE(choice->alternatives.empty());  // listed only under explain
  // Expanding from a bound a: 1 x 3 beats the from-endpoint source (8 + 2 x 1, no edges stored); only the
  // from-only slot was planned, without explain text.
  EXPECT_EQ(choice->physical_order, (std::vector<PhysicalEdgeStep>{{0, EdgeExpansionDriver::EndpointAdjacency}}));
  // Of the three slots, only slot 0, the from-bound plan, is filled.
  ASSERT_TRUE(f.cache[0].slots[0]);
  EXPECT_FALSE(f.cache[0].slots[1]);
  EXPECT_FALSE(f.cache[0].slots[2]);
  ASSERT_NE(std::get_if<PatternEdgeSourcePlanned>(&*f.cache[0].slots[0]), nullptr);
  EXPECT_FALSE(std::get<PatternEdgeSourcePlanned>(*f.cache[0].slots[0]).explain);
  // A slot already filled is taken as it stands: a free source now wins over the adjacency step.
  f.cache[0].slots[0] = PatternEdgeSourcePlanned{EdgeSourceCostKey{0, 0, 0, 0, 0, 1, 0, "edge_ids"}, 0, {}, {}};
  choice = explain_anchor_choice(ctx, settings, input, false);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->physical_order, (std::vector<PhysicalEdgeStep>{{0, EdgeExpansionDriver::EdgeCandidateSource}}));
  // A failed bound-side plan stops the choice with its error.
  f.cache[0].slots[0] = EngineError::corrupt_record("adjacency block");
  choice = explain_anchor_choice(ctx, settings, input, false);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().kind(), ErrorKind::CorruptRecord);
}

TEST_F(AnchorChoiceTest, AnEdgeNamingAMissingAliasFails) {
  SegmentFixture f;
  f.nodes = {with_ids("a", {1})};
  // "zz" names no node pattern in the segment.
  f.edges = {pattern_edge("a", "zz")};
  f.required = {0};
  f.node_plans = {known_plan(1, 2)};
  f.edge_plans = {PatternEdgeSourceNotPlannable{}};
  auto choice = choose(f, std::nullopt);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().display(), "invalid operation: graph row edge references missing node alias 'zz'");
}

TEST(AnchorOrdering, FirstDifferenceNamesTheRow) {
  // The base row from which each case below makes one field worse.
  AnchorCostFields base;
  base.anchor_cost = PlanCostKey{10, 5, 1, 1, 1, 3, 2, "k"};
  base.canonical_key = "node:a:0";
  struct Case {
    std::string name;
    std::function<void(AnchorCostFields&)> worsen;
  };
  // Cases follow the row order; canonical_key_tie_breaker appears twice because both the anchor's
  // key and the candidate's key report under that name.
  const std::vector<Case> cases = {
      {"estimated_work", [](AnchorCostFields& c) { c.estimated_work = 1; }},
      {"simulated_frontier", [](AnchorCostFields& c) { c.simulated_frontier = 1; }},
      {"fanout_coverage", [](AnchorCostFields& c) { c.fanout_coverage = false; }},
      {"confidence", [](AnchorCostFields& c) { c.confidence = 1; }},
      {"staleness", [](AnchorCostFields& c) { c.staleness = 1; }},
      {"hub_risk", [](AnchorCostFields& c) { c.hub_risk = 1; }},
      {"frontier_cap", [](AnchorCostFields& c) { c.frontier_cap = true; }},
      {"anchor_estimated_work", [](AnchorCostFields& c) { c.anchor_cost.cost = 11; }},
      {"anchor_estimated_candidates", [](AnchorCostFields& c) { c.anchor_cost.count = 6; }},
      {"anchor_estimate_kind", [](AnchorCostFields& c) { c.anchor_cost.estimate_kind = 2; }},
      {"anchor_confidence", [](AnchorCostFields& c) { c.anchor_cost.confidence = 2; }},
      {"anchor_staleness", [](AnchorCostFields& c) { c.anchor_cost.staleness = 2; }},
      {"anchor_materialization", [](AnchorCostFields& c) { c.anchor_cost.materialization_class = 4; }},
      {"anchor_source_rank", [](AnchorCostFields& c) { c.anchor_cost.source_rank = 3; }},
      {"canonical_key_tie_breaker", [](AnchorCostFields& c) { c.anchor_cost.canonical_key = "k2"; }},
      {"source_rank", [](AnchorCostFields& c) { c.source_rank = 1; }},
      {"canonical_key_tie_breaker", [](AnchorCostFields& c) { c.canonical_key = "node:a:00"; }},
  };
  for (const Case& c : cases) {
    AnchorCostFields worse = base;
    c.worsen(worse);
    // Returns the name of the first differing row and whether the first argument is the better
    // one.
    const auto d = anchor_first_difference(base, worse);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->first, c.name);
    EXPECT_TRUE(d->second) << c.name;
    EXPECT_FALSE(anchor_first_difference(worse, base)->second) << c.name;
  }
  // Identical rows have no difference.
  EXPECT_FALSE(anchor_first_difference(base, base));

  // More than twenty candidates take the general sort with the same order, keeping ties in arrival order.
  std::vector<AnchorCandidate> many;
  for (int i = 0; i < 30; ++i) {
    AnchorCandidate c;
    c.cost = base;
    // (i × 7) % 10 gives each work value 0..9 three times over 30 candidates, so ties exist.
    c.cost.estimated_work = static_cast<std::uint64_t>((i * 7) % 10);
    c.detail = std::to_string(i);
    many.push_back(c);
  }
  // Twelve candidates stay at or below twenty, so the other ordering path is taken.
  std::vector<AnchorCandidate> few(many.begin(), many.begin() + 12);
  for (std::vector<AnchorCandidate>* list : {&many, &few}) {
    std::vector<AnchorCandidate> want = *list;
    // All other fields are equal, so a stable sort by work alone is the expected order, ties kept
    // in arrival order.
    std::stable_sort(want.begin(), want.end(), [](const AnchorCandidate& a, const AnchorCandidate& b) {
      return a.cost.estimated_work < b.cost.estimated_work;
    });
    order_anchor_candidates(*list);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*list)[i].detail, want[i].detail) << i;
  }
}

}  // namespace
}  // namespace velvaroot
