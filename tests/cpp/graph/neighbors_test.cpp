// Neighbours, paged neighbours and degrees over views whose data is spread across the active memtable,
// frozen memtables and segments, checked against a plain model of the committed graph.
#include "graph/neighbors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../engine/source_list_testing.hpp"
#include "graph/degrees.hpp"
#include "graph/edge_label_filter.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::commit;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

using DegreeMap = std::map<NodeId, std::uint64_t>;

constexpr LabelId kNodeA = 1;
constexpr LabelId kNodeB = 2;
constexpr LabelId kEdgeE = 1;
constexpr LabelId kEdgeF = 2;
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();
// Far enough ahead of any wall clock these tests run under.
constexpr std::int64_t kFuture = 4'000'000'000'000;

// Builds an edge write with an explicit weight and validity window. The tests pass id 0 for a new
// edge and read the assigned id from commit's reply; a nonzero id rewrites that edge.
WalOp edge_with(NodeId from, NodeId to, LabelId label, EdgeId id, float weight, std::int64_t valid_from,
                std::int64_t valid_to) {
  WalOp op = edge_op(from, to, label, id);
  EdgeRecord& record = std::get<WalOp::Edge>(op.op).record;
  record.weight = weight;
  record.valid_from = valid_from;
  record.valid_to = valid_to;
  return op;
}

// Rewrites a node under the key "n<id>". NeighborLayers::SetUp creates its nodes under this key,
// and the model test re-upserts each fresh node under it, so later rewrites hit the same node.
WalOp node_with(LabelId label, NodeId id, float weight) {
  WalOp op = node_op(label, "n" + std::to_string(id), id);
  std::get<WalOp::Node>(op.op).record.weight = weight;
  return op;
}

// Gives the endpoint that is not `u`. For a self-loop both ends are `u`, so it returns `u`.
NodeId other_end(const EdgeRecord& e, NodeId u) {
  return e.from == u ? e.to : e.from;
}

// Under Both a self-loop matches once, because the two tests are joined with `||` and the edge is
// visited once.
bool adjacent(const EdgeRecord& e, NodeId u, Direction d) {
  switch (d) {
    case Direction::Outgoing:
      return e.from == u;
    case Direction::Incoming:
      return e.to == u;
    case Direction::Both:
      return e.from == u || e.to == u;
  }
  return false;
}

// Uses EXPECT rather than ASSERT because it returns a value. On failure it hands back nullptr, so
// each caller must ASSERT on the result.
std::shared_ptr<const ReadView> current_view(EngineHandle& engine) {
  auto guard = engine->begin_read();
  EXPECT_TRUE(guard);
  return guard ? guard->view_ptr() : nullptr;
}

// The committed graph: live nodes and edges, with the prune policy (label B, weight <= 0.3) applied on
// request.
struct Model {
  // Maps a node id to its label and weight. `edges` holds the last record written for each live
  // edge id. `pruning` becomes true once the test installs the "light" policy.
  std::map<NodeId, std::pair<LabelId, float>> nodes;
  std::map<EdgeId, EdgeRecord> edges;
  bool pruning = false;

  // Unknown ids are never hidden. For example, a B node of weight 0.2 is hidden, while an A node
  // of weight 0.2 or a B node of weight 1.0 is not.
  bool hidden(NodeId id) const {
    if (!pruning) return false;
    auto it = nodes.find(id);
    return it != nodes.end() && it->second.first == kNodeB && it->second.second <= 0.3f;
  }

  // Expected hits ascending by edge id.
  std::vector<NeighborHit> hits(NodeId u, Direction d, const ResolvedEdgeLabelFilter& filter, std::int64_t at,
                                bool apply_pruning) const {
    std::vector<NeighborHit> out;
    if (apply_pruning && hidden(u)) return out;  // a hidden node's own edges are hidden too
    for (const auto& [id, e] : edges) {
      if (!adjacent(e, u, d) || !filter.accepts(e.label_id)) continue;
      // The window is half-open. An edge valid to 5000 is seen at 4999 but not at 5000, and one
      // valid from 1000 is seen at 1000 but not at 999.
      if (!(e.valid_from <= at && at < e.valid_to)) continue;
      // For Both the neighbour is the far end, or `u` itself for a self-loop. The hit carries the
      // edge's own validity, label and stored weight.
      const NodeId v = d == Direction::Incoming ? e.from : d == Direction::Outgoing ? e.to : other_end(e, u);
      if (apply_pruning && hidden(v)) continue;
      out.push_back(NeighborHit{v, id, e.valid_from, e.valid_to, e.label_id, e.weight});
    }
    return out;
  }
};

// The engine's functions return hits in collection order, not by id. The model iterates its map in
// id order, so results are sorted here before they are compared.
std::vector<NeighborHit> sorted_by_edge(std::vector<NeighborHit> hits) {
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.edge_id < b.edge_id; });
  return hits;
}

class GraphModelTest : public ::testing::TestWithParam<std::uint64_t> {};

// Random writes are interleaved with freezes and flushes, so one node's edges end up split across
// memtables and segments. Every query result is then compared against the model.
TEST_P(GraphModelTest, MergedSourcesMatchPlainModel) {
  const std::uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Seeding with the test parameter makes each seed replay the same sequence of writes.
  std::mt19937_64 rng(seed);
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"A", 0}, WalOp::EnsureNodeLabel{"B", 0},
                          WalOp::EnsureEdgeLabel{"E", 0}, WalOp::EnsureEdgeLabel{"F", 0}});
  Model model;
  // Picks a uniformly indexed key by advancing from begin. The map must not be empty. The branch
  // conditions ensure this: nodes start at four before anything else is chosen, and the edge
  // branches run only when an edge exists.
  const auto pick = [&](const auto& map) {
    auto it = map.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % map.size()));
    return it->first;
  };
  // These bounds straddle the probe times in `ats`. kFuture+1 gives a window that is valid only at
  // kFuture.
  const std::int64_t froms[] = {0, 1000, 2500, kFuture};
  const std::int64_t tos[] = {5000, kFuture + 1, kOpen};
  const float weights[] = {0.25f, 1.0f, 2.5f, 4.0f};

  // Runs seven rounds of 40 random steps each. After each round the test may freeze or flush, and
  // then checks every node, direction, filter and time.
  for (int round = 0; round < 7; ++round) {
    for (int step = 0; step < 40; ++step) {
      const unsigned roll = rng() % 100;
      // Roll ranges: below 15 creates a node (so does having fewer than 4 nodes), 15–49 a new
      // edge, 50–69 an overwrite, 70–84 an edge delete, 85–92 a node delete, and 93–99 a node
      // weight flip.
      if (model.nodes.size() < 4 || roll < 15) {
        const LabelId label = rng() % 2 == 0 ? kNodeA : kNodeB;
        const float weight = rng() % 3 == 0 ? 0.2f : 1.0f;
        // A random key with id 0 creates a new node. Its assigned id comes back in the reply.
        auto ids = commit(engine, {node_op(label, "fresh" + std::to_string(rng()), 0)});
        ASSERT_TRUE(ids) << ids.error().display();
        const NodeId id = ids->at(0);
        // Re-upsert under its final key and weight so every later rewrite of the node uses the same key.
        commit_or_fail(engine, {node_with(label, id, weight)});
        model.nodes[id] = {label, weight};
      } else if (roll < 50 || model.edges.empty()) {
        const NodeId from = pick(model.nodes);
        const NodeId to = rng() % 8 == 0 ? from : pick(model.nodes);
        const LabelId label = rng() % 2 == 0 ? kEdgeE : kEdgeF;
        std::int64_t vf = froms[rng() % 4];
        std::int64_t vt = tos[rng() % 3];
        // An empty window is turned open-ended. For example, kFuture paired with 5000 becomes
        // kFuture to kOpen.
        if (vf >= vt) vt = kOpen;
        const float w = weights[rng() % 4];
        auto ids = commit(engine, {edge_with(from, to, label, 0, w, vf, vt)});
        ASSERT_TRUE(ids) << ids.error().display();
        // The model stores the record exactly as it was written, with the id the engine assigned.
        model.edges[ids->at(0)] = std::get<WalOp::Edge>(edge_with(from, to, label, ids->at(0), w, vf, vt).op).record;
      } else if (roll < 70) {
        // Overwrite an edge: new weight, sometimes an invalidation.
        const EdgeId id = pick(model.edges);
        EdgeRecord e = model.edges[id];
        e.weight = weights[rng() % 4];
        // The end is set to max(valid_from+1, 3000). From 0 or 2500 it becomes 3000, and from
        // kFuture it becomes kFuture+1, so the window never becomes empty.
        if (rng() % 2 == 0) e.valid_to = std::max<std::int64_t>(e.valid_from + 1, 3000);
        commit_or_fail(engine, {edge_with(e.from, e.to, e.label_id, id, e.weight, e.valid_from, e.valid_to)});
        model.edges[id] = e;
      } else if (roll < 85) {
        const EdgeId id = pick(model.edges);
        commit_or_fail(engine, {WalOp::DeleteEdge{id, 2000}});
        model.edges.erase(id);
      } else if (roll < 93) {
        // A node deletion takes its edges with it, as the write path plans it.
        const NodeId id = pick(model.nodes);
        // The edge deletes and the node delete go in one commit. The model erases the incident
        // edges as it goes, using the iterator that erase returns.
        std::vector<WalOp> ops;
        for (auto it = model.edges.begin(); it != model.edges.end();) {
          if (it->second.from == id || it->second.to == id) {
            ops.push_back(WalOp::DeleteEdge{it->first, 2000});
            it = model.edges.erase(it);
          } else {
            ++it;
          }
        }
        ops.push_back(WalOp::DeleteNode{id, 2000});
        commit_or_fail(engine, std::move(ops));
        model.nodes.erase(id);
      } else {
        // Node weight change: moves it in or out of the prune policy's reach.
        const NodeId id = pick(model.nodes);
        auto& [label, weight] = model.nodes[id];
        // Flips the weight across the 0.3 threshold: 0.2 becomes 1.0 and 1.0 becomes 0.2.
        weight = weight <= 0.3f ? 1.0f : 0.2f;
        commit_or_fail(engine, {node_with(label, id, weight)});
      }
    }
    // One of three random outcomes: freeze, flush, or leave everything in the active memtable.
    switch (rng() % 3) {
      case 0:
        freeze(engine);
        break;
      case 1:
        flush_all(engine);
        break;
      default:
        break;
    }
    // The policy is installed only on even seeds, at round 4. From then on `model.pruning` stays
    // true for rounds 5 and 6.
    if (round == 4 && seed % 2 == 0) {
      auto set = expect_reply<core_reply::Unit>(engine->submit_core_write_request(
          core_op::SetPrunePolicy{"light", PrunePolicy{std::nullopt, 0.3f, std::string("B")}}));
      ASSERT_TRUE(set) << set.error().display();
      model.pruning = true;
    }

    const std::shared_ptr<const ReadView> view = current_view(engine);
    ASSERT_TRUE(view);
    const SeqNo seq = view->published_seq();
    // Starts the list with an id that has no node and ends it with a repeat of the last id.
    // Neither adds an entry to `expected_degrees`, so the degree functions must omit the unknown
    // id and collapse the duplicate.
    std::vector<NodeId> all_ids{999999};
    for (const auto& [id, node] : model.nodes) all_ids.push_back(id);
    all_ids.push_back(all_ids.back());

    const std::vector<LabelId> only_e{kEdgeE};
    // The third filter lists both labels in reverse order, so it accepts every edge, just as the
    // unfiltered one does.
    const ResolvedEdgeLabelFilter filters[] = {ResolvedEdgeLabelFilter::unfiltered(),
                                               ResolvedEdgeLabelFilter::labels({kEdgeE}),
                                               ResolvedEdgeLabelFilter::labels({kEdgeF, kEdgeE})};
    // nullopt means now, through graph_query_time. The other times sit on either side of the 1000,
    // 5000 and kFuture bounds.
    const std::optional<std::int64_t> ats[] = {std::nullopt, 999, 1000, 4999, 5000, kFuture};
    for (const Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const ResolvedEdgeLabelFilter& filter : filters) {
        // The neighbour queries and degrees_batch take label tokens, with nullopt meaning no
        // filter. graph_degrees takes the resolved filter itself.
        const auto tokens = filter.is_unfiltered() ? std::nullopt : std::optional(filter.tokens());
        for (const std::optional<std::int64_t> at_epoch : ats) {
          const std::int64_t at = graph_query_time(at_epoch);
          SCOPED_TRACE(::testing::Message() << "round " << round << " direction " << int(d) << " at " << at);
          DegreeMap expected_degrees;
          for (const auto& [u, node] : model.nodes) {
            SCOPED_TRACE(::testing::Message() << "node " << u);
            // `expected` ignores the policy, since graph_neighbors applies none. `visible` applies
            // it once it is set. Degrees are expected only for nodes with at least one visible
            // hit.
            const std::vector<NeighborHit> expected = model.hits(u, d, filter, at, false);
            const std::vector<NeighborHit> visible = model.hits(u, d, filter, at, true);
            if (!visible.empty()) expected_degrees[u] = visible.size();

            auto plain = graph_neighbors(*view, seq, NeighborQuery{u, d, tokens, 0, std::nullopt, at_epoch});
            ASSERT_TRUE(plain) << plain.error().display();
            EXPECT_EQ(sorted_by_edge(*plain), expected);
            auto shown = graph_neighbors_visible(*view, seq, NeighborQuery{u, d, tokens, 0, std::nullopt, at_epoch});
            ASSERT_TRUE(shown);
            EXPECT_EQ(sorted_by_edge(*shown), visible);
            // With a limit of 1, the single hit kept must be the first of the unlimited visible
            // list.
            if (visible.size() > 1) {
              // The limit applies after pruning and keeps the collection order.
              auto cut = graph_neighbors_visible(*view, seq, NeighborQuery{u, d, tokens, 1, std::nullopt, at_epoch});
              ASSERT_TRUE(cut);
              ASSERT_EQ(cut->size(), 1u);
              EXPECT_EQ(cut->front(), shown->front());
            }

            // Walks every page through its cursor for each limit, with 0 meaning no limit. The
            // concatenated pages must equal the visible list in edge-id order. The cap of 1000
            // pages stops a cursor that never ends.
            for (const std::uint64_t limit : {0u, 1u, 2u, 3u, 5u}) {
              std::vector<NeighborHit> walked;
              std::optional<EdgeId> after;
              for (int page_no = 0; page_no < 1000; ++page_no) {
                auto page = graph_neighbors_paged(
                    *view, seq, NeighborPageQuery{u, d, tokens, limit, after, at_epoch, std::nullopt});
                ASSERT_TRUE(page) << page.error().display();
                if (limit > 0) { EXPECT_LE(page->hits.size(), limit); }
                walked.insert(walked.end(), page->hits.begin(), page->hits.end());
                if (!page->next_cursor) break;
                ASSERT_FALSE(page->hits.empty()) << "a cursor comes with the last item's edge id";
                EXPECT_EQ(*page->next_cursor, page->hits.back().edge_id);
                after = page->next_cursor;
              }
              EXPECT_EQ(walked, visible) << "limit " << limit;
            }
          }

          const std::vector<NodeId> ids(all_ids.begin(), all_ids.end());
          // degrees_batch takes a plain time. It is checked against the model only while no prune
          // policy is set.
          auto counted = degrees_batch(*view, seq, ids, d, tokens, at);
          ASSERT_TRUE(counted);
          if (!model.pruning) {
            EXPECT_EQ(DegreeMap(counted->begin(), counted->end()), expected_degrees);
          }
          // graph_degrees is checked in every round, so its counts must follow the policy once it
          // exists.
          auto degrees = graph_degrees(*view, seq, ids, d, filter, at_epoch);
          ASSERT_TRUE(degrees) << degrees.error().display();
          EXPECT_EQ(DegreeMap(degrees->begin(), degrees->end()), expected_degrees);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, GraphModelTest, ::testing::Values(1, 2, 3, 4, 17, 42));

// One node's edges spread over a segment, a frozen memtable and the active memtable.
class NeighborLayers : public ::testing::Test {
 protected:
  // Creates six A nodes, n1 to n6. The first id must be 1, because the tests below use node ids 1
  // to 6 directly.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"A", 0}, WalOp::EnsureNodeLabel{"B", 0},
                             WalOp::EnsureEdgeLabel{"E", 0}, WalOp::EnsureEdgeLabel{"F", 0}});
    std::vector<WalOp> nodes;
    // Keys n1..n6, the keys node_with rewrites them under.
    for (NodeId id = 1; id <= 6; ++id) nodes.push_back(node_op(kNodeA, "n" + std::to_string(id), 0));
    auto ids = commit(engine_, std::move(nodes));
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->front(), 1u);
  }

  // Defaults are no decay, query time 10000 and limit 0 (unlimited), with no label filter.
  Result<std::vector<NeighborHit>> neighbors(NodeId u, Direction d, std::optional<float> lambda = std::nullopt,
                                             std::optional<std::int64_t> at = 10'000, std::uint64_t limit = 0) {
    auto view = current_view(engine_);
    return graph_neighbors(*view, view->published_seq(), NeighborQuery{u, d, std::nullopt, limit, lambda, at});
  }

  // Pages outgoing edges at time 10000 with no label filter.
  Result<NeighborHitPage> page(NodeId u, std::optional<std::uint64_t> limit, std::optional<EdgeId> after,
                               std::optional<float> lambda = std::nullopt) {
    auto view = current_view(engine_);
    return graph_neighbors_paged(*view, view->published_seq(),
                                 NeighborPageQuery{u, Direction::Outgoing, std::nullopt, limit, after, 10'000, lambda});
  }

  EngineHandle engine_;
};

std::vector<EdgeId> edge_ids(const std::vector<NeighborHit>& hits) {
  std::vector<EdgeId> out;
  for (const NeighborHit& hit : hits) out.push_back(hit.edge_id);
  return out;
}

// The edges committed here take ids 1 to 4 in order: edge 1 goes 1→2, edge 2 goes 1→3, edge 3 goes
// 1→4 and edge 4 goes 1→5. The ids below rely on that.
TEST_F(NeighborLayers, NewestVersionWinsAndTombstonesHideOlderVersions) {
  // Edges 1..4 from node 1 land in a segment.
  commit_or_fail(engine_, {edge_with(1, 2, kEdgeE, 0, 1.0f, 0, kOpen), edge_with(1, 3, kEdgeE, 0, 1.0f, 0, kOpen),
                           edge_with(1, 4, kEdgeE, 0, 1.0f, 0, kOpen), edge_with(1, 5, kEdgeE, 0, 1.0f, 0, kOpen)});
  flush_all(engine_);
  // Frozen memtable: edge 2 deleted, edge 3 reweighted.
  commit_or_fail(engine_, {WalOp::DeleteEdge{2, 2000}, edge_with(1, 4, kEdgeE, 3, 7.0f, 0, kOpen)});
  freeze(engine_);
  // Active memtable: edge 1 reweighted, node 5 deleted while its edge stays in the segment.
  commit_or_fail(engine_, {edge_with(1, 2, kEdgeE, 1, 9.0f, 0, kOpen), WalOp::DeleteNode{5, 2000}});

  auto hits = neighbors(1, Direction::Outgoing);
  ASSERT_TRUE(hits) << hits.error().display();
  // Edge 2 is deleted, and edge 4 leads to the deleted node 5. Only edge 1 (weight 9) and edge 3
  // (weight 7) remain.
  EXPECT_EQ(sorted_by_edge(*hits),
            (std::vector<NeighborHit>{{2, 1, 0, kOpen, kEdgeE, 9.0f}, {4, 3, 0, kOpen, kEdgeE, 7.0f}}));
  // Without decay the order is the collection order: the active memtable's hit first.
  EXPECT_EQ(hits->front().edge_id, 1u);

  auto first = page(1, 1, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(edge_ids(first->hits), std::vector<EdgeId>{1});
  EXPECT_EQ(first->hits.front().weight, 9.0f);
  EXPECT_EQ(first->next_cursor, std::optional<EdgeId>(1));
  // Edge 3 is the last listable edge, but edge 4 (to the deleted node) is still in the merge: the page
  // reports a cursor and the next one comes back empty.
  auto second = page(1, 1, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(edge_ids(second->hits), std::vector<EdgeId>{3});
  EXPECT_EQ(second->next_cursor, std::optional<EdgeId>(3));
  auto third = page(1, 1, 3);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->hits.empty());
  EXPECT_EQ(third->next_cursor, std::nullopt);
}

// Edge k comes from node 1 when k is even and from node 2 when k is odd, so node 1 holds edges 2,
// 4, …, 12.
TEST_F(NeighborLayers, PagesByEdgeIdWithCursorThatNeedNotExist) {
  std::vector<WalOp> ops;
  for (EdgeId id = 1; id <= 12; ++id) ops.push_back(edge_with(id % 2 == 0 ? 1 : 2, 3, kEdgeE, 0, 1.0f, 0, kOpen));
  commit_or_fail(engine_, std::move(ops));
  // Node 1 holds the even edges 2..12; take the pages after 5 (no such edge of node 1).
  auto p = page(1, 2, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(edge_ids(p->hits), (std::vector<EdgeId>{6, 8}));
  EXPECT_EQ(p->next_cursor, std::optional<EdgeId>(8));
  p = page(1, 2, 8);
  ASSERT_TRUE(p);
  EXPECT_EQ(edge_ids(p->hits), (std::vector<EdgeId>{10, 12}));
  // Nothing follows edge 12 in node 1's merge, so this full page ends without a cursor. The
  // earlier test differs: edge 4 still sat in the merge there.
  EXPECT_EQ(p->next_cursor, std::nullopt);
  // A limit of 0 is no limit; a limit above the reservation cap returns everything there is.
  for (const std::optional<std::uint64_t> limit :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(5000), std::optional<std::uint64_t>()}) {
    p = page(1, limit, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->hits.size(), 6u);
    EXPECT_EQ(p->next_cursor, std::nullopt);
  }
}

// Edge ids are 1 (to 2), 2 (to 3), 3 (to 4) and 4 (the self-loop). At 10000 only edge 1 (its start
// is inclusive) and edge 4 are valid.
TEST_F(NeighborLayers, ValidityBoundsAndSelfLoopOnce) {
  commit_or_fail(engine_, {edge_with(1, 2, kEdgeE, 0, 1.0f, 10'000, kOpen),  // starts at the query time
                           edge_with(1, 3, kEdgeE, 0, 1.0f, 0, 10'000),      // ends at the query time
                           edge_with(1, 4, kEdgeE, 0, 1.0f, 10'001, kOpen),  // starts after it
                           edge_with(1, 1, kEdgeF, 0, 1.0f, 0, kOpen)});
  flush_all(engine_);
  for (const Direction d : {Direction::Outgoing, Direction::Both}) {
    auto hits = neighbors(1, d);
    ASSERT_TRUE(hits);
    EXPECT_EQ(edge_ids(sorted_by_edge(*hits)), (std::vector<EdgeId>{1, 4})) << int(d);
  }
  // The only incoming edge is the self-loop, so its neighbour is node 1 itself.
  auto incoming = neighbors(1, Direction::Incoming);
  ASSERT_TRUE(incoming);
  ASSERT_EQ(incoming->size(), 1u);
  EXPECT_EQ(incoming->front().node_id, 1u);

  auto view = current_view(engine_);
  const std::vector<NodeId> ids{1};
  // The self-loop and the edges to 2 and 4 are valid now and at 20000; the loop counts once under Both.
  const std::pair<Direction, std::uint64_t> cases[] = {
      {Direction::Outgoing, 3}, {Direction::Incoming, 1}, {Direction::Both, 3}};
  for (const auto& [d, degree] : cases) {
    for (const std::optional<std::int64_t> at : {std::optional<std::int64_t>(), std::optional<std::int64_t>(20'000)}) {
      auto got = graph_degrees(*view, view->published_seq(), ids, d, ResolvedEdgeLabelFilter::unfiltered(), at);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (DegreeCounts{{1, degree}})) << int(d);
    }
  }
  // Under a filter that knows no label, node 1 is left out of the result rather than counted as 0.
  auto none = graph_degrees(*view, view->published_seq(), ids, Direction::Both,
                            ResolvedEdgeLabelFilter::no_known_label(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // At 5000 only the E edge to 3 is valid.
  auto early = graph_degrees(*view, view->published_seq(), ids, Direction::Both,
                             ResolvedEdgeLabelFilter::labels({kEdgeE}), 5'000);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, (DegreeCounts{{1, 1}}));
}

TEST_F(NeighborLayers, DecayScalesByAgeAndOrdersByWeight) {
  constexpr std::int64_t kHour = 3'600'000;
  // Age is at minus valid_from, in hours. Edge 1 (weight 2, age 1h) decays to about 0.736, and
  // edge 3 (weight 4, age 2h) to about 0.541. Edges 2 and 4 have age 0 and keep their weight of 1,
  // so they rank first.
  constexpr std::int64_t kAt = 10 * kHour;
  commit_or_fail(engine_, {edge_with(1, 2, kEdgeE, 0, 2.0f, kAt - kHour, kOpen),      // 2 e^-1
                           edge_with(1, 3, kEdgeE, 0, 1.0f, kAt, kOpen),              // 1, no age
                           edge_with(1, 4, kEdgeE, 0, 4.0f, kAt - 2 * kHour, kOpen),  // 4 e^-2
                           edge_with(1, 5, kEdgeE, 0, 1.0f, kAt, kOpen)});            // ties with edge 2
  // Freezing moves all four edges into a frozen memtable before the read.
  freeze(engine_);
  auto hits = neighbors(1, Direction::Outgoing, 1.0f, kAt);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 4u);
  // Both values are computed with the same float steps, age / 3600000 × −λ, so EXPECT_EQ can
  // compare the results exactly.
  const float e1 = 2.0f * std::exp(static_cast<float>(kHour) / 3600000.0f * -1.0f);
  const float e2 = 4.0f * std::exp(static_cast<float>(2 * kHour) / 3600000.0f * -1.0f);
  EXPECT_EQ((*hits)[0].weight, 1.0f);
  EXPECT_EQ((*hits)[1].weight, 1.0f);
  EXPECT_EQ((*hits)[2].weight, e1);
  EXPECT_EQ((*hits)[3].weight, e2);
  EXPECT_NEAR((*hits)[2].weight, 2.0 * std::exp(-1.0), 1e-6);
  // Equal decayed weights keep their collection order.
  auto undecayed = neighbors(1, Direction::Outgoing, std::nullopt, kAt);
  ASSERT_TRUE(undecayed);
  // Edges 2 and 4 tie at 1.0 after decay. Their decayed order must match their order in the
  // undecayed collection.
  std::vector<EdgeId> ties;
  for (const NeighborHit& hit : *undecayed) {
    if (hit.edge_id == 2 || hit.edge_id == 4) ties.push_back(hit.edge_id);
  }
  EXPECT_EQ((std::vector<EdgeId>{(*hits)[0].edge_id, (*hits)[1].edge_id}), ties);

  // Rates of 0 and NaN leave weights and order alone; a negative rate fails before anything is read.
  for (const float lambda : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto same = neighbors(1, Direction::Outgoing, lambda, kAt);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *undecayed);
  }
  auto negative = neighbors(1, Direction::Outgoing, -0.5f, kAt);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "invalid operation: decay_lambda must be non-negative");
  auto negative_page = page(1, 2, std::nullopt, -1.0f);
  ASSERT_FALSE(negative_page);
  EXPECT_EQ(negative_page.error().display(), "invalid operation: decay_lambda must be non-negative");

  // With decay a page ignores the cursor, ranks by decayed weight and gives no cursor.
  auto view = current_view(engine_);
  // The cursor of 4 would drop edges 1 to 4 if it were honoured. Getting three hits, the two ties
  // and edge 1, shows that it is ignored.
  auto ranked = graph_neighbors_paged(*view, view->published_seq(),
                                      NeighborPageQuery{1, Direction::Outgoing, std::nullopt, 3, 4, kAt, 1.0f});
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->hits.size(), 3u);
  EXPECT_EQ(ranked->hits[0].weight, 1.0f);
  EXPECT_EQ(ranked->hits[1].weight, 1.0f);
  EXPECT_EQ(ranked->hits[2].weight, e1);
  EXPECT_EQ(ranked->next_cursor, std::nullopt);
  // The limit cuts after the order.
  auto limited = neighbors(1, Direction::Outgoing, 1.0f, kAt, 3);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 3u);
  EXPECT_EQ(limited->back().weight, e1);
}

TEST_F(NeighborLayers, PrunedPagesFillFromLaterBatches) {
  // Node 1 points at 2..6; nodes 2, 3 and 4 fall under the policy, so the first batch of a limit-1 page
  // (4 candidates) holds a single visible neighbour.
  std::vector<WalOp> ops;
  // Edge k goes from node 1 to node k+1. Nodes 2 to 4 become B nodes of weight 0.1, which the
  // policy hides, leaving edges 4 (to 5) and 5 (to 6) visible.
  for (NodeId to = 2; to <= 6; ++to) ops.push_back(edge_with(1, to, kEdgeE, 0, 1.0f, 0, kOpen));
  for (NodeId id = 2; id <= 4; ++id) ops.push_back(node_with(kNodeB, id, 0.1f));
  commit_or_fail(engine_, std::move(ops));
  flush_all(engine_);
  auto set = expect_reply<core_reply::Unit>(engine_->submit_core_write_request(
      core_op::SetPrunePolicy{"light", PrunePolicy{std::nullopt, 0.3f, std::string("B")}}));
  ASSERT_TRUE(set) << set.error().display();

  std::vector<EdgeId> walked;
  std::optional<EdgeId> after;
  std::vector<std::optional<EdgeId>> cursors;
  while (true) {
    auto p = page(1, 1, after);
    ASSERT_TRUE(p);
    for (const NeighborHit& hit : p->hits) walked.push_back(hit.edge_id);
    cursors.push_back(p->next_cursor);
    if (!p->next_cursor) break;
    after = p->next_cursor;
  }
  // Only edges 4 and 5 survive the policy. Each limit-1 page holds one of them.
  EXPECT_EQ(walked, (std::vector<EdgeId>{4, 5}));
  // A full page always carries its cursor, so the walk ends with an empty page.
  EXPECT_EQ(cursors, (std::vector<std::optional<EdgeId>>{4, 5, std::nullopt}));

  auto shown = neighbors(1, Direction::Outgoing, std::nullopt, 10'000, 1);
  ASSERT_TRUE(shown);  // graph_neighbors itself applies no policy
  auto view = current_view(engine_);
  // With a limit of 1 after pruning, the result is edge 4, the first visible edge.
  auto visible = graph_neighbors_visible(*view, view->published_seq(),
                                         NeighborQuery{1, Direction::Outgoing, std::nullopt, 1, std::nullopt, 10'000});
  ASSERT_TRUE(visible);
  EXPECT_EQ(edge_ids(*visible), std::vector<EdgeId>{4});
  const std::vector<NodeId> ids{1, 2};
  auto degrees = graph_degrees(*view, view->published_seq(), ids, Direction::Both,
                               ResolvedEdgeLabelFilter::unfiltered(), std::nullopt);
  ASSERT_TRUE(degrees);
  // Node 2 is hidden itself, so its edge to node 1 is not there for either end.
  EXPECT_EQ(*degrees, (DegreeCounts{{1, 2}}));
}

}  // namespace
}  // namespace velvaroot
