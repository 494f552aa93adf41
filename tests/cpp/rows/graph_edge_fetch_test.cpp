// Edge fetch for graph-row expansion: adjacent edge ids within the frontier cap, and candidate edges
// verified against the newest metadata, the label filter, the instant, the endpoints and the edge filter,
// over memtables and segments, in chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/edge_fetch_testing.hpp"
#include "engine/read/edge_label_scans.hpp"
#include "engine/read/source_list.hpp"
#include "query/query_filters.hpp"
#include "rows/exec/edge_fetch.hpp"
#include "rows/values/record_reads.hpp"

namespace velvaroot {
namespace {

using namespace edge_fetch_testing;
using source_list_testing::value_or_fail;
using Labels = std::optional<std::vector<LabelId>>;
using NEF = NormalizedEdgeFilter;

std::vector<EdgeId> ids_of(const std::vector<EdgeMetadata>& edges) {
  std::vector<EdgeId> out;
  for (const EdgeMetadata& e : edges) out.push_back(e.id);
  return out;
}

NEF normalized(EdgeFilter filter) {
  auto n = normalize_edge_filter(filter);
  EXPECT_TRUE(n) << n.error().display();
  return n ? std::move(*n) : NEF{FilterAlwaysFalse{}};
}

TEST_F(EdgeFetchLayers, ExpandKeepsCandidateOrderAndDropsWhatTheViewDoesNotShow) {
  // 2 is deleted, 99 unknown, 7 ends at the deleted node 8.
  const std::vector<EdgeId> candidates{9, 7, 6, 5, 4, 3, 2, 1, 8, 99};
  const CompiledPrunePolicy policy = light_person_policy();
  const NEF always{FilterAlwaysTrue{}};
  struct Case {
    const char* name;
    Labels labels;
    NEF filter;
    std::int64_t at;
    bool prune;
    std::vector<EdgeId> expected;
  };
  const Case cases[] = {
      {"everything", std::nullopt, always, 0, false, {9, 6, 5, 4, 3, 1, 8}},
      {"light node 7 hidden", std::nullopt, always, 0, true, {9, 5, 4, 3, 1, 8}},
      {"relabelled e4 counts as knows", Labels{{kKnows}}, always, 0, false, {9, 6, 5, 4, 3, 1}},
      {"likes", Labels{{kLikes}}, always, 0, false, {8}},
      {"no known label", Labels{std::vector<LabelId>{}}, always, 0, false, {}},
      {"before every valid_from", std::nullopt, always, -1, false, {}},
      // The newest version of e1 weighs 0.75; the segment's older one 0.5.
      {"weight on metadata", std::nullopt,
       normalized(EdgeFilter{FilterEdgeWeightBounds{std::nullopt, 0.6f}}), 0, false, {9, 6, 5, 4, 3, 8}},
      // Property tests load the records: none of these edges has a property.
      {"property exists", std::nullopt, normalized(EdgeFilter{FilterPropertyExists{"p"}}), 0, false, {}},
      {"property missing", std::nullopt, normalized(EdgeFilter{FilterPropertyMissing{"p"}}), 0, false,
       {9, 6, 5, 4, 3, 1, 8}},
  };
  const SourceList sources = list();
  for (const Case& c : cases) {
    std::span<const CompiledPrunePolicy> policies;
    if (c.prune) policies = std::span(&policy, 1);
    const auto edges = value_or_fail(graph_row_expand_edges_over_sources(
        sources, policies, candidates, GraphEdgeFetchTest{c.labels, c.filter, c.at}));
    EXPECT_EQ(ids_of(edges), c.expected) << c.name;
  }
  // Verified edges carry the newest metadata.
  const auto e1 = value_or_fail(graph_row_expand_edges_over_sources(
      sources, {}, std::vector<EdgeId>{1, 6}, GraphEdgeFetchTest{std::nullopt, always, 0}));
  ASSERT_EQ(e1.size(), 2u);
  EXPECT_EQ(e1[0].weight, 0.75f);
  EXPECT_EQ(e1[1].to, 7u);
}

TEST_F(EdgeFetchLayers, AdjacentIdsStayWithinTheFrontierCap) {
  const SourceList sources = list();
  struct Case {
    const char* name;
    std::vector<NodeId> nodes;
    std::uint64_t max_frontier;
    bool ok;
    std::uint64_t peak;
    std::vector<EdgeId> out;
  };
  const Case cases[] = {
      // Three distinct nodes over a cap of 2: refused before anything is read.
      {"too many nodes", {1, 3, 5, 3}, 2, false, 3, {}},
      // Two nodes with four incident edges: the read asks for cap + 1 and finds more than the cap.
      {"too many edges", {2, 3}, 2, false, 3, {}},
      {"exactly the cap", {3, 2, 2}, 4, true, 4, {1, 3, 5, 9}},
      {"no nodes", {}, 0, true, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<NodeId> nodes = c.nodes;
    std::vector<EdgeId> out;
    std::uint64_t peak = 0;
    Status st = collect_adjacent_edge_ids_for_direction(sources, out, Direction::Both, nodes, std::nullopt,
                                                        c.max_frontier, peak, nullptr);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "graph row max_frontier exceeded configured cap " + std::to_string(c.max_frontier))
          << c.name;
    } else {
      EXPECT_EQ(out, c.out) << c.name;
      EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end())) << c.name;
    }
    EXPECT_EQ(peak, c.peak) << c.name;
  }
}

TEST_F(EdgeFetchLayers, AdjacentIdsOfThreeDirectionsMergeIntoOneSortedList) {
  const SourceList sources = list();
  auto run = [&](std::uint64_t cap, std::vector<EdgeId>& out, std::uint64_t& peak,
                 const GraphPieceCapContext* piece) {
    GraphAdjacentFrontier frontier{{1}, {1}, {7}};
    return graph_row_collect_adjacent_edge_ids(sources, out, frontier, std::nullopt, cap, peak, piece);
  };
  std::vector<EdgeId> out;
  std::uint64_t peak = 0;
  // Outgoing 1, 3, 4, 8; incoming 5, 9; both around 7: e6 and e7 (ids only: e7's hidden endpoint is the
  // verification's business).
  ASSERT_TRUE(run(8, out, peak, nullptr));
  EXPECT_EQ(out, (std::vector<EdgeId>{1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(peak, 8u);

  // One under that, the merged list breaks the cap at the last direction; a piece names itself.
  out.clear();
  peak = 0;
  const GraphPieceCapContext piece{"p", 2};
  Status st = run(7, out, peak, &piece);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "graph row max_frontier exceeded configured cap 7; path=p; piece_index=2");
  EXPECT_EQ(peak, 8u);
}

TEST_F(EdgeFetchLayers, RecordReadsCarryWhatTheNeedsName) {
  const SourceList sources = list();
  GraphNodeNeeds node_needs;
  node_needs.key = true;
  const auto nodes = value_or_fail(graph_project_nodes_by_ids(sources, std::vector<NodeId>{2, 6, 7}, node_needs));
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_TRUE(nodes[0] && nodes[2]);
  EXPECT_FALSE(nodes[1]);  // deleted in the frozen memtable
  EXPECT_EQ(nodes[0]->key, "p2");
  EXPECT_FALSE(nodes[0]->created_at);
  EXPECT_EQ(nodes[2]->weight, 0.5f);

  GraphEdgeNeeds edge_needs;
  edge_needs.created_at = true;
  const auto edges = value_or_fail(graph_project_edges_by_ids(sources, std::vector<EdgeId>{2, 4}, edge_needs));
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_FALSE(edges[0]);
  ASSERT_TRUE(edges[1]);
  EXPECT_EQ(edges[1]->label_id, kKnows);
  EXPECT_EQ(edges[1]->created_at, 1000);
}

// 300 edges from one hub, half in a segment and half in the active memtable, with a property that
// alternates between Int and Float.
class EdgeFetchChunks : public ::testing::Test {
 protected:
  static constexpr EdgeId kEdges = 300;

  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}};
    for (NodeId id = 1; id <= kEdges + 1; ++id) ops.push_back(node_op(1, "n" + std::to_string(id)));
    commit_or_fail(engine_, std::move(ops));
    for (EdgeId id = 1; id <= kEdges; ++id) {
      WalOp op = edge_op(1, id + 1, 1);
      EdgeRecord& r = std::get<WalOp::Edge>(op.op).record;
      r.props.set("n", id % 2 == 0 ? PropValue::integer(static_cast<std::int64_t>(id))
                                   : PropValue::floating(static_cast<double>(id)));
      if (id == 20) r.valid_to = 5000;
      if (id == 21) r.valid_from = 5000;
      commit_or_fail(engine_, {std::move(op)});
      if (id == kEdges / 2) flush_all(engine_);
    }
    commit_or_fail(engine_, {WalOp::DeleteEdge{10, 2000}, WalOp::DeleteEdge{200, 2000}});
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    ASSERT_EQ(view_->sources().segments.size(), 1u);
  }

  SourceList list() const { return SourceList::of_view(*view_, view_->published_seq()); }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

TEST_F(EdgeFetchChunks, ChunksKeepCandidateOrderAcrossTheBoundary) {
  std::vector<EdgeId> candidates;
  for (EdgeId id = kEdges; id >= 1; --id) candidates.push_back(id);
  candidates.push_back(100000);
  std::vector<EdgeId> expected;
  for (EdgeId id : candidates) {
    if (id != 10 && id != 200 && id != 20 && id <= kEdges) expected.push_back(id);
  }
  // At 5000 edge 20 (valid_to 5000) is over and edge 21 (valid_from 5000) has begun.
  const NEF always{FilterAlwaysTrue{}};
  const auto edges = value_or_fail(
      graph_row_expand_edges_over_sources(list(), {}, candidates, GraphEdgeFetchTest{std::nullopt, always, 5000}));
  EXPECT_EQ(ids_of(edges), expected);
  EXPECT_EQ(edges.size(), 297u);

  // Before 5000 it is the other way round.
  const auto early = value_or_fail(graph_row_expand_edges_over_sources(
      list(), {}, std::vector<EdgeId>{19, 20, 21, 22}, GraphEdgeFetchTest{std::nullopt, always, 4999}));
  EXPECT_EQ(ids_of(early), (std::vector<EdgeId>{19, 20, 22}));
}

TEST_F(EdgeFetchChunks, LongInListsMatchAcrossNumericKindsOnLoadedRecords) {
  // Twenty values written with the other kind than the stored one (Float for even ids, UInt for odd), on
  // both sides of the chunk boundary and of the flush: the filter must find all of them.
  std::vector<PropValue> wanted;
  std::vector<EdgeId> expected;
  for (EdgeId id = 141; id <= 300; id += 7) {
    wanted.push_back(id % 2 == 0 ? PropValue::floating(static_cast<double>(id)) : PropValue::uinteger(id));
    if (id != 200) expected.push_back(id);
  }
  ASSERT_GE(wanted.size(), 17u);
  const NEF filter = normalized(EdgeFilter{FilterPropertyValues{"n", wanted}});
  std::vector<EdgeId> candidates;
  for (EdgeId id = 1; id <= kEdges; ++id) candidates.push_back(id);
  const auto edges = value_or_fail(
      graph_row_expand_edges_over_sources(list(), {}, candidates, GraphEdgeFetchTest{std::nullopt, filter, 0}));
  EXPECT_EQ(ids_of(edges), expected);
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// A seeded random history over two segments, a frozen memtable and the active memtable (edges added,
// moved, relabelled, re-timed and deleted, nodes deleted), checked against a plain model: the incident
// edge read, the verified expansion and the paged label scan must each equal a filter over the model.
TEST(EdgeFetchModel, ReadsAgreeWithAPlainModel) {
  constexpr NodeId kNodes = 24;
  for (std::uint64_t seed : {7ull, 20261212ull, 99ull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine);
    std::vector<WalOp> setup{WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"A", 0},
                             WalOp::EnsureEdgeLabel{"B", 0}};
    for (NodeId n = 1; n <= kNodes; ++n) setup.push_back(node_op(1, "n" + std::to_string(n)));
    commit_or_fail(engine, std::move(setup));
    std::mt19937_64 rng(seed);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    std::map<EdgeId, EdgeRecord> live;
    std::set<NodeId> deleted_nodes;
    EdgeId next = 1;
    for (int layer = 0; layer < 4; ++layer) {
      std::vector<WalOp> ops;
      for (int i = 0; i < 40; ++i) {
        const std::uint64_t roll = pick(10);
        if (live.empty() || roll < 5) {
          WalOp op = edge_op(1 + pick(kNodes), 1 + pick(kNodes), 1 + static_cast<LabelId>(pick(2)), next++);
          EdgeRecord& r = std::get<WalOp::Edge>(op.op).record;
          r.valid_from = static_cast<std::int64_t>(pick(3)) * 100;
          r.valid_to = r.valid_from + 100 + static_cast<std::int64_t>(pick(3)) * 100;
          live[r.id] = r;
          ops.push_back(std::move(op));
          continue;
        }
        auto it = live.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(live.size())));
        if (roll < 8) {
          // Rewrite: moved, relabelled or re-timed.
          EdgeRecord r = it->second;
          if (roll == 5) r.to = 1 + pick(kNodes);
          if (roll == 6) r.label_id = r.label_id == 1 ? 2 : 1;
          if (roll == 7) r.valid_to = r.valid_from + 1;
          WalOp op = edge_op(r.from, r.to, r.label_id, r.id);
          std::get<WalOp::Edge>(op.op).record.valid_from = r.valid_from;
          std::get<WalOp::Edge>(op.op).record.valid_to = r.valid_to;
          it->second = r;
          ops.push_back(std::move(op));
        } else if (roll == 8) {
          ops.push_back(WalOp::DeleteEdge{it->first, 2000});
          live.erase(it);
        } else {
          const NodeId n = 1 + pick(kNodes);
          deleted_nodes.insert(n);
          ops.push_back(WalOp::DeleteNode{n, 2000});
        }
      }
      commit_or_fail(engine, std::move(ops));
      if (layer < 2) flush_all(engine);
      if (layer == 2) freeze(engine);
    }
    auto guard = engine->begin_read();
    ASSERT_TRUE(guard);
    const ReadView& view = guard->view();
    const SourceList sources = SourceList::of_view(view, view.published_seq());
    auto shown = [&](const EdgeRecord& r) { return !deleted_nodes.contains(r.from) && !deleted_nodes.contains(r.to); };

    for (int round = 0; round < 30; ++round) {
      std::vector<NodeId> nodes;
      for (std::uint64_t k = 1 + pick(3); k > 0; --k) nodes.push_back(1 + pick(kNodes));
      const auto direction = static_cast<Direction>(pick(3));
      Labels labels;
      if (pick(2)) labels = std::vector<LabelId>{1 + static_cast<LabelId>(pick(2))};
      const std::int64_t at = static_cast<std::int64_t>(pick(6)) * 100;
      std::vector<EdgeId> incident;
      std::vector<EdgeId> verified;
      for (const auto& [id, r] : live) {
        const bool out = std::find(nodes.begin(), nodes.end(), r.from) != nodes.end();
        const bool in = std::find(nodes.begin(), nodes.end(), r.to) != nodes.end();
        const bool touches = direction == Direction::Outgoing ? out : direction == Direction::Incoming ? in : out || in;
        const bool labelled = !labels || (*labels)[0] == r.label_id;
        if (!touches || !labelled) continue;
        incident.push_back(id);
        if (shown(r) && r.valid_from <= at && at < r.valid_to) verified.push_back(id);
      }
      const auto read = value_or_fail(sources.incident_edges_of_nodes(nodes, direction, labels, 1000));
      // Every incident edge the view shows is read; an edge with a deleted endpoint may be gone already (a
      // node deletion takes its edges with it), but nothing outside the live incident edges is ever read.
      for (EdgeId id : incident) {
        if (shown(live.at(id))) {
          EXPECT_TRUE(std::binary_search(read.begin(), read.end(), id)) << "round " << round << " edge " << id;
        }
      }
      for (EdgeId id : read) {
        EXPECT_TRUE(std::binary_search(incident.begin(), incident.end(), id)) << "round " << round << " edge " << id;
      }
      const NEF always{FilterAlwaysTrue{}};
      const auto edges =
          value_or_fail(graph_row_expand_edges_over_sources(sources, {}, read, GraphEdgeFetchTest{labels, always, at}));
      EXPECT_EQ(ids_of(edges), verified) << "round " << round;
    }

    for (LabelId label : {LabelId{1}, LabelId{2}}) {
      std::vector<EdgeId> expected;
      for (const auto& [id, r] : live) {
        if (r.label_id == label && shown(r)) expected.push_back(id);
      }
      for (std::uint64_t limit : {1ull, 3ull, 16ull}) {
        std::vector<EdgeId> joined;
        std::optional<EdgeId> after;
        for (std::size_t pages = 0; pages <= expected.size() + 1; ++pages) {
          const IdPage page = value_or_fail(edge_ids_by_label_paged(view, view.published_seq(), label, {limit, after}));
          joined.insert(joined.end(), page.ids.begin(), page.ids.end());
          if (!page.has_more) break;
          after = page.last_id;
        }
        EXPECT_EQ(joined, expected) << "label " << label << " limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
