// Edge queries end to end: source keys and costs, plan shapes, and a seeded model in which every query's
// pages, joined, equal a plain filter over the model, with edges spread over two segments, a frozen
// memtable and the active memtable (newer sources overwriting, relabelling, invalidating and deleting what
// older ones hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "query/edge_execution.hpp"
#include "query/edge_filter_sources.hpp"
#include "segment/segment_reader.hpp"
#include "query/edge_planner.hpp"
#include "query/node_query.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Edge label ids used throughout this file; the fixture's setup declares edge labels "E" and "F"
// after node label "N", and expected() maps the label name "E" to kE and any other name to kF.
constexpr LabelId kE = 1;
constexpr LabelId kF = 2;

// Each endpoint key has four colon-separated parts: the kind name, the id count, the 16-digit
// lowercase hex hash of the ids, and the label list or None.
TEST(EdgeSourceKeys, EndpointKeysHashTheIdListAndNameTheLabels) {
  // FNV-1a over whole 64-bit ids: the empty list keeps the offset basis.
  EXPECT_EQ(edge_endpoint_key(EdgeSourceKind::FromEndpointAdjacency, {}, std::nullopt),
            "FromEndpointAdjacency:0:cbf29ce484222325:None");
  // Rebuilds the hash here by folding each id in as one 64-bit word, so the second id, 1 << 40,
  // checks that no bits above the low byte are dropped.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t id : {7ull, 1ull << 40}) h = (h ^ id) * 0x100000001b3ull;
  char hex[17];
  // Zero-padded to 16 digits, so leading zero nibbles of the hash still show in the key.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(edge_endpoint_key(EdgeSourceKind::AnyEndpointAdjacency, {7, 1ull << 40}, std::vector<LabelId>{3}),
            std::string("AnyEndpointAdjacency:2:") + hex + ":Some([3])");
  // The index kinds are exactly those of the mask 0x7BC0.
  for (unsigned k = 0; k < 16; ++k) {
    // Only kinds 0 to 15 are checked; kinds 6, 7, 8, 9, 11, 12, 13 and 14 are the set bits of the
    // mask, and kind 10 is its one gap.
    const auto kind = static_cast<EdgeSourceKind>(k);
    const bool index = k >= 6 && k <= 14 && k != 10;
    EXPECT_EQ(edge_source_kind_is_index(kind), index) << edge_source_kind_name(kind);
  }
}

// Each source gets the same estimate tuple, so any difference in cost keys comes from the kind and
// the count alone.
TEST(EdgeSourceKeys, CostOrdersByCostThenRank) {
  auto source = [](EdgeSourceKind kind, std::optional<std::uint64_t> n) {
    EdgeLegalSource s;
    s.kind = kind;
    s.estimate = CandidateEstimate{n, 0, 0, 3, 3, 2};
    s.materialization = EdgeMaterializeScan{};
    return s;
  };
  // 8 + 2 x 10 = 28 beats 24 + 3 x 10 = 54; an unknown count costs the most.
  EXPECT_EQ(edge_source_cost_key(source(EdgeSourceKind::FromEndpointAdjacency, 10)).cost, 28u);
  EXPECT_LT(edge_source_cost_key(source(EdgeSourceKind::FromEndpointAdjacency, 10)),
            edge_source_cost_key(source(EdgeSourceKind::EdgeLabelIndex, 10)));
  // A missing count is treated as worst, so such a source never wins over one with any known
  // count.
  EXPECT_EQ(edge_source_cost_key(source(EdgeSourceKind::EdgeLabelIndex, std::nullopt)).cost, UINT64_MAX);
  // A count near half of UINT64_MAX must give UINT64_MAX, not a value that wrapped around, so huge
  // estimates still sort last.
  EXPECT_EQ(edge_source_cost_key(source(EdgeSourceKind::FallbackFullEdgeScan, UINT64_MAX / 2)).cost, UINT64_MAX);
  // Equal cost and count: the rank decides (from-endpoints 2 before any-endpoints 3).
  EXPECT_LT(edge_source_cost_key(source(EdgeSourceKind::FromEndpointAdjacency, 4)),
            edge_source_cost_key(source(EdgeSourceKind::AnyEndpointAdjacency, 4)));
}

// Builds a model edge whose timestamps follow from v: created_at is always 1000, updated_at is
// 1000 + v and valid_from is 0. An updated_at bound such as 1001 to 1003 therefore selects v in
// 1..3, and a valid_from bound of 0 to 0 admits every edge.
EdgeRecord edge(EdgeId id, NodeId from, NodeId to, LabelId label, float weight, std::int64_t valid_to,
                std::int64_t v) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = label;
  r.weight = weight;
  r.created_at = 1000;
  r.updated_at = 1000 + v;
  r.valid_from = 0;
  r.valid_to = valid_to;
  r.props.set("v", PropValue::integer(v));
  return r;
}

// Writes seeded random edges in four layers and keeps model_ as a mirror of what every read should
// return, so each test compares engine answers with a plain walk over the map.
class LayeredEdgeQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> setup{WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0},
                             WalOp::EnsureEdgeLabel{"F", 0}};
    for (NodeId n = 1; n <= kNodes; ++n) setup.push_back(node_op(1, "n" + std::to_string(n), n));
    commit_or_fail(engine_, std::move(setup));
    // The fixed seed makes the layers and the model the same on every run, so a failing case can
    // be reproduced.
    std::mt19937_64 rng(20261212);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    EdgeId next = 1;
    // Four layers: two segments, a frozen memtable, the active memtable.
    for (int layer = 0; layer < 4; ++layer) {
      std::vector<WalOp> ops;
      for (int i = 0; i < 60; ++i) {
        // A roll below 4 (four in ten) inserts; 4 and 5 overwrite; 6 and 7 invalidate; 8 and 9
        // delete. The first step always inserts, because the model is still empty.
        const std::uint64_t roll = pick(10);
        if (model_.empty() || roll < 4) {
          const EdgeId id = next++;
          // pick(live) yields 0..live-1, so from layer 2 on new endpoints stay within 1..11 and
          // never touch the deleted node 12.
          const NodeId live = layer >= 2 ? kNodes - 1 : kNodes;  // node kNodes is deleted in layer 2
          // pick(3) is nonzero two times in three, so about two thirds of new edges are labelled
          // E. Weight is one of 0.5, 1.0, ..., 3.0, and one edge in four expires at 5000.
          model_[id] = edge(id, 1 + pick(live), 1 + pick(live), pick(3) ? kE : kF, 0.5f * (1 + pick(6)),
                            pick(4) ? INT64_MAX : 5000, static_cast<std::int64_t>(pick(5)));
          ops.push_back(WalOp::Edge{model_[id]});
          continue;
        }
        // Takes a uniformly chosen live edge; the reference into the map stays valid until that
        // edge is erased in the delete branch.
        auto it = std::next(model_.begin(), static_cast<std::ptrdiff_t>(pick(model_.size())));
        EdgeRecord& r = it->second;
        // An overwrite keeps the id, both endpoints and valid_to, so the new version replaces the
        // older one held in a lower layer.
        if (roll < 6) {  // overwrite weight, label and properties
          r = edge(r.id, r.from, r.to, pick(2) ? kE : kF, 0.5f * (1 + pick(6)), r.valid_to,
                   static_cast<std::int64_t>(pick(5)));
          ops.push_back(WalOp::Edge{r});
        } else if (roll < 8) {  // invalidate
          // 3000 lies before the 4000 probed by FilterValidAt cases, so invalidated edges drop out
          // of those answers but stay in every other one.
          r.valid_to = 3000;
          ops.push_back(WalOp::Edge{r});
        } else {
          ops.push_back(WalOp::DeleteEdge{r.id, 2000});
          // Erasing by iterator after building the op means the deleted edge is absent from every
          // expected answer.
          model_.erase(it);
        }
      }
      if (layer == 2) {
        // A deleted node hides every edge it ends, whichever source holds the edge.
        ops.push_back(WalOp::DeleteNode{kNodes, 2000});
        // The model drops such edges at once, so the engine must hide edges of node 12 even when
        // they sit in the two segments below the deleting layer.
        std::erase_if(model_, [](const auto& e) { return e.second.from == kNodes || e.second.to == kNodes; });
      }
      commit_or_fail(engine_, std::move(ops));
      // Layers 0 and 1 each become a segment, layer 2 stays as a frozen memtable, and layer 3
      // remains active; EveryDriverAndPageSizeAgreesWithTheModel asserts these counts.
      if (layer < 2) flush_all(engine_);
      if (layer == 2) freeze(engine_);
    }
  }

  // A plain reading of the request over the model, independent of the engine's normalization: only the
  // filter shapes the cases below use.
  static bool filter_admits(const EdgeFilter& f, const EdgeRecord& r) {
    // Both weight bounds are inclusive, and an absent bound leaves that side open.
    if (const auto* w = std::get_if<FilterEdgeWeightBounds>(&f.node)) {
      return (!w->lower || r.weight >= *w->lower) && (!w->upper || r.weight <= *w->upper);
    }
    // An edge without the property never matches an equality, whatever the value.
    if (const auto* eq = std::get_if<FilterPropertyEquals>(&f.node)) {
      const PropValue* v = r.props.find(eq->property);
      return v != nullptr && *v == eq->value;
    }
    // Validity is half-open: valid_from is included, valid_to is excluded, so an edge whose
    // valid_to is 4000 is not valid at 4000.
    if (const auto* at = std::get_if<FilterValidAt>(&f.node)) return r.valid_from <= at->at && at->at < r.valid_to;
    // Inclusive on both ends; a missing end places no limit.
    const auto between = [](std::int64_t v, std::optional<std::int64_t> lo, std::optional<std::int64_t> hi) {
      return (!lo || v >= *lo) && (!hi || v <= *hi);
    };
    if (const auto* u = std::get_if<FilterUpdatedAtBounds>(&f.node)) return between(r.updated_at, u->lower_ms, u->upper_ms);
    if (const auto* vf = std::get_if<FilterValidFromBounds>(&f.node)) {
      return between(r.valid_from, vf->lower_ms, vf->upper_ms);
    }
    if (const auto* vt = std::get_if<FilterValidToBounds>(&f.node)) return between(r.valid_to, vt->lower_ms, vt->upper_ms);
    if (const auto* a = std::get_if<FilterAnd<EdgeFilter>>(&f.node)) {
      for (const EdgeFilter& c : a->children) {
        if (!filter_admits(c, r)) return false;
      }
      return true;
    }
    // Any node left over must be an or; a filter shape not handled above would make std::get
    // throw.
    const auto& o = std::get<FilterOr<EdgeFilter>>(f.node);
    for (const EdgeFilter& c : o.children) {
      if (filter_admits(c, r)) return true;
    }
    return false;
  }
  // Walks the map in ascending id order, so its output is the id order that the engine's joined
  // pages are compared against.
  std::vector<EdgeId> expected(const EdgeQuery& q) const {
    const auto in = [](const std::vector<std::uint64_t>& list, std::uint64_t v) {
      return std::find(list.begin(), list.end(), v) != list.end();
    };
    std::vector<EdgeId> out;
    for (const auto& [id, r] : model_) {
      // An empty id list means no constraint, not "match nothing", for ids and each endpoint list.
      if (q.label && r.label_id != (*q.label == "E" ? kE : kF)) continue;
      if (!q.ids.empty() && !in(q.ids, id)) continue;
      if (!q.from_ids.empty() && !in(q.from_ids, r.from)) continue;
      if (!q.to_ids.empty() && !in(q.to_ids, r.to)) continue;
      // Endpoint ids match if either end is listed, while from_ids and to_ids each bind one end.
      if (!q.endpoint_ids.empty() && !in(q.endpoint_ids, r.from) && !in(q.endpoint_ids, r.to)) continue;
      if (q.filter && !filter_admits(*q.filter, r)) continue;
      out.push_back(id);
    }
    return out;
  }

  // Every page of the query joined, checking the page size and cursor of each.
  std::vector<EdgeId> run_pages(EdgeQuery q, std::optional<std::uint64_t> limit, const std::string& what) {
    // One read guard covers all rounds, so every page sees the same snapshot even though the query
    // is prepared and planned again for each page.
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    auto view = guard->view_ptr();
    std::vector<EdgeId> all;
    q.limit = limit;
    // The round cap turns a cursor that never ends into a test failure instead of a hang.
    for (int round = 0; round < 1000; ++round) {
      auto prepared = prepare_edge_query(*view->labels, q);
      EXPECT_TRUE(prepared) << what;
      if (!prepared) return all;
      const QueryReadContext ctx(*view, view->published_seq());
      auto plan = plan_edge_query(ctx, *prepared);
      EXPECT_TRUE(plan) << what;
      if (!plan) return all;
      // Passing true asks for records as well as ids; the loop below checks that each record
      // equals its model edge.
      auto page = execute_edge_plan(ctx, *prepared, std::move(*plan), true);
      EXPECT_TRUE(page) << what << ": " << page.error().display();
      if (!page) return all;
      EXPECT_EQ(page->ids.size(), page->records.size()) << what;
      for (std::size_t i = 0; i < page->records.size(); ++i) {
        EXPECT_EQ(page->records[i].id, page->ids[i]) << what;
        EdgeRecord got = page->records[i];
        // The model never sets seq, so it is cleared before comparing whole records.
        got.seq = 0;  // the commit sequence is the engine's own
        EXPECT_EQ(got, model_.at(page->ids[i])) << what;
      }
      // A limit of zero has no page size checked here.
      if (limit && *limit != 0) {
        EXPECT_LE(page->ids.size(), *limit) << what;
      }
      all.insert(all.end(), page->ids.begin(), page->ids.end());
      // The cursor must be the last id on the page; feeding it back as after must resume right
      // behind it, with no gaps or repeats.
      if (!page->next_after) return all;
      EXPECT_EQ(*page->next_after, page->ids.back()) << what;
      q.after = page->next_after;
    }
    ADD_FAILURE() << what << ": paging did not end";
    return all;
  }

  // The same pages through the database's id query, which answers some shapes (a bare triple) without a
  // plan.
  std::vector<EdgeId> run_id_pages(EdgeQuery q, std::optional<std::uint64_t> limit, const std::string& what) {
    std::vector<EdgeId> all;
    q.limit = limit;
    for (int round = 0; round < 1000; ++round) {
      // Each page goes through the database entry point with the query's after and limit, and the
      // same cursor rules are checked as in run_pages.
      auto page = run_edge_id_query(testing::as_database(engine_), q);
      EXPECT_TRUE(page) << what << ": " << page.error().display();
      if (!page) return all;
      if (limit && *limit != 0) {
        EXPECT_LE(page->ids.size(), *limit) << what;
      }
      all.insert(all.end(), page->ids.begin(), page->ids.end());
      if (!page->next_cursor) return all;
      EXPECT_EQ(*page->next_cursor, page->ids.back()) << what;
      q.after = page->next_cursor;
    }
    ADD_FAILURE() << what << ": paging did not end";
    return all;
  }

  // Node ids run from 1 to 12; node 12 is the one deleted in layer 2.
  static constexpr NodeId kNodes = 12;
  EngineHandle engine_;
  // Holds the current version of every live edge, keyed by id.
  std::map<EdgeId, EdgeRecord> model_;
};

TEST_F(LayeredEdgeQueries, EveryDriverAndPageSizeAgreesWithTheModel) {
  // A separate seed from the fixture, so the cases vary apart from the stored edges.
  std::mt19937_64 rng(7);
  const auto nodes = [&](std::size_t n) {
    std::vector<std::uint64_t> out;
    // Ids may repeat within a list; expected() only tests membership, so duplicates must not
    // change the answer.
    for (std::size_t i = 0; i < n; ++i) out.push_back(1 + rng() % kNodes);
    return out;
  };
  const auto weight_between = [](float lo, float hi) {
    return EdgeFilter{FilterEdgeWeightBounds{lo, hi}};
  };
  struct Case {
    std::string what;
    EdgeQuery query;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 40; ++i) {
    EdgeQuery q;
    // Eight query shapes, each used five times across the forty cases.
    switch (i % 8) {
      // Of i = 0, 8, 16, 24 and 32, the cases 0, 16 and 32 query F, and 8 and 24 query E.
      case 0: q.label = i % 16 ? "E" : "F"; break;
      case 1:
        // Ascending ids from a random start with gaps of 1 to 9 below 260; some name deleted edges
        // or ids never created.
        for (EdgeId id = 1 + rng() % 5; id < 260; id += 1 + rng() % 9) q.ids.push_back(id);
        break;
      case 2: q.from_ids = nodes(1 + rng() % 3); break;
      case 3: q.to_ids = nodes(1 + rng() % 3); break;
      case 4: q.endpoint_ids = nodes(1 + rng() % 3); break;
      case 5: {  // the triple of a stored edge, whose older versions may sit under other triples
        // The stored version's triple; an earlier version of the same edge under another label or
        // weight must not leak into the answer.
        const EdgeRecord& r = std::next(model_.begin(), static_cast<std::ptrdiff_t>(rng() % model_.size()))->second;
        q.from_ids = {r.from};
        q.to_ids = {r.to};
        q.label = r.label_id == kE ? "E" : "F";
        break;
      }
      case 6: q.allow_full_scan = true; break;
      // Lower bound 0.5, 1.0 or 1.5 and upper bound 1.5, 2.0 or 2.5, so some ranges hold a single
      // weight.
      case 7: q.filter = weight_between(0.5f * (1 + rng() % 3), 0.5f * (3 + rng() % 3)); break;
    }
    // Cases 1, 4, 7, ... that have no label get label E, combining a label with the other drivers.
    if (i % 3 == 1 && !q.label) q.label = "E";
    // Cases 2, 7, 12, ... add a four-node endpoint list on top of their shape.
    if (i % 5 == 2) q.endpoint_ids = nodes(4);
    // Even cases without a weight filter get a v equality joined with valid-at 4000: an or when i
    // is a multiple of 4, else an and.
    if (!q.filter && i % 2 == 0) {
      std::vector<EdgeFilter> both;
      both.push_back(EdgeFilter{FilterPropertyEquals{"v", PropValue::integer(static_cast<std::int64_t>(rng() % 5))}});
      both.push_back(EdgeFilter{FilterValidAt{4000}});
      q.filter = i % 4 == 0 ? EdgeFilter{FilterOr<EdgeFilter>{std::move(both)}}
                            : EdgeFilter{FilterAnd<EdgeFilter>{std::move(both)}};
    }
    cases.push_back({"case " + std::to_string(i), std::move(q)});
  }
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->view_ptr()->sources().segments.size(), 2u);
  ASSERT_EQ(guard->view_ptr()->sources().frozen.size(), 1u);
  std::size_t nonempty = 0;
  for (const Case& c : cases) {
    const std::vector<EdgeId> want = expected(c.query);
    nonempty += want.empty() ? 0 : 1;
    // No limit, small limits that force many pages, and the two largest limits, which must give
    // the same joined answer as no limit.
    for (std::optional<std::uint64_t> limit :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{2},
          std::optional<std::uint64_t>{3}, std::optional<std::uint64_t>{5},
          std::optional<std::uint64_t>{UINT64_MAX - 1}, std::optional<std::uint64_t>{UINT64_MAX}}) {
      EXPECT_EQ(run_pages(c.query, limit, c.what), want) << c.what << " limit " << limit.value_or(0);
      EXPECT_EQ(run_id_pages(c.query, limit, c.what), want) << c.what << " by id query, limit " << limit.value_or(0);
    }
  }
  // More than half of the forty cases must expect at least one edge.
  EXPECT_GT(nonempty, cases.size() / 2);  // the fixture gives most queries something to find
}

TEST_F(LayeredEdgeQueries, PlanShapes) {
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = *guard->view_ptr();
  const QueryReadContext ctx(view, view.published_seq());
  auto plan_of = [&](const EdgeQuery& q) {
    auto prepared = prepare_edge_query(*view.labels, q);
    EXPECT_TRUE(prepared);
    auto plan = plan_edge_query(ctx, *prepared);
    EXPECT_TRUE(plan);
    return std::move(*plan);
  };
  EdgeQuery triple;
  triple.label = "E";
  triple.from_ids = {1};
  triple.to_ids = {2};
  triple.endpoint_ids = {1, 3};
  // The triple of from 1, to 2 and label E also carries an endpoint list, to show which inputs the
  // triple source replaces.
  auto p = plan_of(triple);
  // The triple replaces the label and both endpoint lists; the any-endpoint list stays a second input.
  const auto* both = std::get_if<EdgePlanIntersect>(&p.plan.node);
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->children.size(), 2u);
  EXPECT_EQ(both->children[0].as_source()->kind, EdgeSourceKind::EdgeTripleIndex);
  // The triple key names from, to and the label id, in that order.
  EXPECT_EQ(both->children[0].as_source()->key, "edge_triple:1:2:" + std::to_string(kE));
  EXPECT_EQ(both->children[1].as_source()->kind, EdgeSourceKind::AnyEndpointAdjacency);

  EdgeQuery unknown;
  unknown.label = "Ghost";
  unknown.from_ids = {1};
  p = plan_of(unknown);
  // An unknown label makes the plan empty with no anchor, so nothing is scanned even though
  // from_ids could have driven the plan.
  EXPECT_TRUE(std::holds_alternative<EdgePlanEmpty>(p.plan.node));
  EXPECT_FALSE(p.best_anchor);
  EXPECT_EQ(p.warnings, std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::UnknownEdgeLabel});

  EdgeQuery ids;
  // Ids 9, 3 and 3 give an anchor estimate of 2, so repeated ids are counted once.
  ids.ids = {9, 3, 3};
  ids.label = "E";
  p = plan_of(ids);
  ASSERT_TRUE(p.best_anchor);
  EXPECT_EQ(p.best_anchor->kind, EdgeSourceKind::ExplicitEdgeIds);
  ASSERT_TRUE(p.anchor_estimate);
  EXPECT_EQ(p.anchor_estimate->count, 2u);
}

TEST(EdgeSourceKeys, MetadataRangesReadAsTheirKeys) {
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<std::int64_t>{100, 200, true, true}),
            "RangeBoundFlags { lower: Some(100), lower_inclusive: true, upper: Some(200), upper_inclusive: true }");
  // An absent bound still prints its inclusive flag, so two keys differing only in that flag stay
  // distinct.
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<std::int64_t>{std::nullopt, -7, true, false}),
            "RangeBoundFlags { lower: None, lower_inclusive: true, upper: Some(-7), upper_inclusive: false }");
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<float>{0.5f, std::nullopt, true, true}),
            "RangeBoundFlags { lower: Some(0.5), lower_inclusive: true, upper: None, upper_inclusive: true }");
  // The shortest text that reads back to the same f32; whole numbers keep ".0"; exponents from 1e16 up and
  // below 1e-4.
  const std::pair<float, const char*> weights[] = {
      {1.0f, "1.0"},   {0.5f, "0.5"},     {-2.0f, "-2.0"},  {0.1f, "0.1"},        {0.0f, "0.0"},
      {-0.0f, "-0.0"}, {1e16f, "1e16"},   {1e-5f, "1e-5"},  {0.0001f, "0.0001"},  {123456.0f, "123456.0"},
      {1e15f, "1000000000000000.0"},      {-2.5e-7f, "-2.5e-7"}, {3.4028235e38f, "3.4028235e38"}};
  // The weight text is the form embedded in edge_weight keys, so keys built from equal f32 weights
  // compare equal.
  for (const auto& [w, text] : weights) EXPECT_EQ(edge_weight_text(w), text) << text;
}

TEST_F(LayeredEdgeQueries, MetadataIndexesAgreeWithTheModelIntactOrDamaged) {
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = *guard->view_ptr();
  using W = FilterEdgeWeightBounds;
  const auto f = [](auto leaf) { return EdgeFilter{std::move(leaf)}; };
  const auto both = [](EdgeFilter a, EdgeFilter b, bool any) {
    std::vector<EdgeFilter> children;
    children.push_back(std::move(a));
    children.push_back(std::move(b));
    return any ? EdgeFilter{FilterOr<EdgeFilter>{std::move(children)}} : EdgeFilter{FilterAnd<EdgeFilter>{std::move(children)}};
  };
  std::vector<std::pair<std::optional<std::string>, EdgeFilter>> cases;
  // Every filter runs twice, with no label and with label E, so the same metadata filter is
  // checked with and without a label.
  for (const std::optional<std::string>& label : {std::optional<std::string>{}, std::optional<std::string>{"E"}}) {
    cases.emplace_back(label, f(W{1.0f, 2.0f}));
    cases.emplace_back(label, f(W{std::nullopt, 0.5f}));
    cases.emplace_back(label, f(FilterUpdatedAtBounds{1001, 1003}));
    // Every model edge has valid_from 0, so this bound admits every live edge of the label.
    cases.emplace_back(label, f(FilterValidFromBounds{0, 0}));
    cases.emplace_back(label, f(FilterValidToBounds{2000, 5000}));
    cases.emplace_back(label, f(FilterValidAt{4000}));
    // updated_at 1000 means v is 0; united with an exact weight of 3.0.
    cases.emplace_back(label, both(f(FilterUpdatedAtBounds{1000, 1000}), f(W{3.0f, 3.0f}), true));
    // Weight 1.0 to 2.5 and v in 2..4, as updated_at is 1000 + v.
    cases.emplace_back(label, both(f(W{1.0f, 2.5f}), f(FilterUpdatedAtBounds{1002, 1004}), false));
  }
  auto check_all = [&](const std::string& round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EdgeQuery q;
      q.label = cases[i].first;
      q.filter = cases[i].second;
      const std::string what = round + " case " + std::to_string(i);
      for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                                                 std::optional<std::uint64_t>{4}}) {
        EXPECT_EQ(run_pages(q, limit, what), expected(q)) << what;
      }
    }
  };
  // Plans against the guard's view taken at the start of the test, the same view whose segments
  // are damaged below.
  auto plan_of = [&](const EdgeQuery& q) {
    auto prepared = prepare_edge_query(*view.labels, q);
    EXPECT_TRUE(prepared);
    const QueryReadContext ctx(view, view.published_seq());
    auto plan = plan_edge_query(ctx, *prepared);
    EXPECT_TRUE(plan);
    return std::move(*plan);
  };
  check_all("intact");

  // Intact indexes: the sources are the index kinds, keyed by label and range.
  EdgeQuery weight;
  weight.label = "E";
  weight.filter = f(W{1.0f, 2.0f});
  EdgeQueryPlan p = plan_of(weight);
  const auto* parts = std::get_if<EdgePlanIntersect>(&p.plan.node);
  ASSERT_NE(parts, nullptr);
  const auto has = [&](EdgeSourceKind kind, const std::string& key) {
    return std::any_of(parts->children.begin(), parts->children.end(), [&](const EdgePlanNode& c) {
      return c.as_source() != nullptr && c.as_source()->kind == kind && c.as_source()->key == key;
    });
  };
  // The part after the kind name is the label id, Some(1) for E here and None for the unlabelled
  // query below.
  EXPECT_TRUE(has(EdgeSourceKind::EdgeWeightIndex,
                  "edge_weight:Some(1):RangeBoundFlags { lower: Some(1.0), lower_inclusive: true, upper: Some(2.0), "
                  "upper_inclusive: true }"));
  EdgeQuery at;
  at.filter = f(FilterValidAt{4000});
  p = plan_of(at);
  parts = std::get_if<EdgePlanIntersect>(&p.plan.node);
  ASSERT_NE(parts, nullptr);
  // Valid-at 4000 splits into valid_from at most 4000, inclusive, and valid_to above 4000,
  // exclusive, matching the half-open rule in filter_admits.
  EXPECT_TRUE(has(EdgeSourceKind::EdgeValidFromIndex,
                  "edge_valid_from:None:RangeBoundFlags { lower: None, lower_inclusive: true, upper: Some(4000), "
                  "upper_inclusive: true }"));
  EXPECT_TRUE(has(EdgeSourceKind::EdgeValidToIndex,
                  "edge_valid_to:None:RangeBoundFlags { lower: Some(4000), lower_inclusive: false, upper: None, "
                  "upper_inclusive: true }"));
  // With intact indexes no source falls back to scanning.
  EXPECT_TRUE(std::find(p.warnings.begin(), p.warnings.end(), QueryPlanWarningKind::UsingFallbackScan) ==
              p.warnings.end());

  // Damaged indexes: each segment scans its own metadata; the answers stay the same.
  for (const auto& segment : view.sources().segments) {
    segment->mark_component_corrupt(ComponentVariant::EdgeWeightIndex, "damaged");
    segment->mark_component_corrupt(ComponentVariant::EdgeUpdatedAtIndex, "damaged");
    segment->mark_component_corrupt(ComponentVariant::EdgeValidFromIndex, "damaged");
  }
  p = plan_of(weight);
  parts = std::get_if<EdgePlanIntersect>(&p.plan.node);
  ASSERT_NE(parts, nullptr);
  // The key stays as it was and only the kind changes, so a damaged index is read by scanning edge
  // metadata under the same key.
  EXPECT_TRUE(has(EdgeSourceKind::EdgeMetadataScan,
                  "edge_weight:Some(1):RangeBoundFlags { lower: Some(1.0), lower_inclusive: true, upper: Some(2.0), "
                  "upper_inclusive: true }"));
  EXPECT_TRUE(std::find(p.warnings.begin(), p.warnings.end(), QueryPlanWarningKind::UsingFallbackScan) !=
              p.warnings.end());
  // Every case and page size must give the same answer as with intact indexes.
  check_all("damaged");
}

}  // namespace
}  // namespace velvaroot
