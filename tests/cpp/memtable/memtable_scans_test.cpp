// Scans and adjacency of a memtable: neighbours, ordered adjacency steps, edges between two nodes, label
// scans and cursors, planner counts, and the edge id scan cursor over a memtable and a segment's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "query/edge_planner.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Ids = std::vector<std::uint64_t>;

constexpr LabelId kPersonLabel = 1;
constexpr LabelId kAdminLabel = 2;
constexpr LabelId kKnows = 5;
constexpr LabelId kLikes = 6;
// kMax serves two ways here: as a snapshot that sees every write, and as an `after` bound past
// every id, where scans and cursors must return nothing rather than wrap to the next label or id.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// (edge id, neighbour) pairs sorted by edge id: the hits' order is not defined.
std::vector<std::pair<EdgeId, NodeId>> hit_pairs(const std::vector<NeighborHit>& hits) {
  // The pairs are sorted so that tests compare sets independent of the memtable's hit order.
  // Duplicates are kept, so an edge reported twice (a self loop under Both, say) still shows up as
  // a mismatch.
  std::vector<std::pair<EdgeId, NodeId>> pairs;
  for (const NeighborHit& h : hits) pairs.emplace_back(h.edge_id, h.node_id);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Steps an ordered adjacency cursor to its end.
template <class Step>
Ids step_all(Step&& step) {
  // Each id the step returns is fed back as `after`, so the step must resume strictly past it. The
  // guard stops a cursor that never ends once it holds 1001 ids, which then fails the comparison
  // instead of hanging the test.
  Ids ids;
  std::optional<EdgeId> after;
  while (auto next = step(after)) {
    ids.push_back(*next);
    after = next;
    if (ids.size() > 1000) break;
  }
  return ids;
}

// A small graph: nodes 1..4, node 4 deleted at 16; edges 10..15, edge 11 deleted at 17, edge 10 moved from
// 1->2 to 1->3 at 18. Edge 12 is a self loop of node 1, edges 10 and 14 are parallel until 18.
class MemtableScans : public ::testing::Test {
 protected:
  // Each put and delete runs at its own sequence number. Edge 10 has two versions, 1->2 at 10 and
  // 1->3 at 18, so a snapshot of 15 sees it pointing at 2 and kMax sees it pointing at 3.
  void SetUp() override {
    put(*m_, 1, node(1, {kPersonLabel}, "a"));
    put(*m_, 2, node(2, {kPersonLabel}, "b"));
    put(*m_, 3, node(3, {kPersonLabel, kAdminLabel}, "c"));
    put(*m_, 4, node(4, {kPersonLabel}, "d"));
    put(*m_, 10, edge(10, 1, 2, kKnows));
    put(*m_, 11, edge(11, 1, 3, kLikes));
    put(*m_, 12, edge(12, 1, 1, kKnows));
    put(*m_, 13, edge(13, 2, 1, kKnows));
    put(*m_, 14, edge(14, 1, 2, kKnows));
    put(*m_, 15, edge(15, 1, 4, kKnows));
    // Edge 15 is not deleted with node 4. It stays live under its label, but neighbour walks and
    // counts leave it out from snapshot 16 on.
    del_node(*m_, 16, 4);
    del_edge(*m_, 17, 11);
    // This re-puts id 10 under a new sequence with a new target, so the old 1->2 adjacency must
    // stop being visible at snapshots of 18 or later.
    put(*m_, 18, edge(10, 1, 3, kKnows));
  }

  // The memtable is held by shared_ptr because EdgeIdScanCursor::over_memtable takes shared
  // ownership of it.
  std::shared_ptr<Memtable> m_ = Memtable::create();
};

TEST_F(MemtableScans, Neighbors) {
  using Pairs = std::vector<std::pair<EdgeId, NodeId>>;
  const std::vector<LabelId> none_listed;
  const std::vector<LabelId> likes = {kLikes};
  struct Case {
    const char* name;
    NodeId node;
    Direction direction;
    EdgeLabelFilter filter;
    SeqNo snapshot;
    Pairs hits;
  };
  // A worked check of Both at 15: node 1 has out edges 10, 11, 12, 14 and 15 and in edges 12 and
  // 13. That is seven entries, but self loop 12 is expected once, giving six pairs. At 9 nothing
  // is visible, because the first edge is written at 10.
  const Case cases[] = {
      {"out at 15", 1, Direction::Outgoing, {}, 15, {{10, 2}, {11, 3}, {12, 1}, {14, 2}, {15, 4}}},
      {"a neighbour deleted here is left out", 1, Direction::Outgoing, {}, 16, {{10, 2}, {11, 3}, {12, 1}, {14, 2}}},
      {"a deleted edge's entry is released", 1, Direction::Outgoing, {}, 17, {{10, 2}, {12, 1}, {14, 2}}},
      {"a moved edge follows its new endpoint", 1, Direction::Outgoing, {}, kMax, {{10, 3}, {12, 1}, {14, 2}}},
      {"in: the self loop once", 1, Direction::Incoming, {}, 15, {{12, 1}, {13, 2}}},
      {"both: the self loop once", 1, Direction::Both, {}, 15,
       {{10, 2}, {11, 3}, {12, 1}, {13, 2}, {14, 2}, {15, 4}}},
      {"an empty label list accepts nothing", 1, Direction::Both, EdgeLabelFilter::of(none_listed), 15, {}},
      {"a label list", 1, Direction::Both, EdgeLabelFilter::of(likes), 15, {{11, 3}}},
      {"before the edges", 1, Direction::Both, {}, 9, {}},
      {"in of 2 after the move", 2, Direction::Incoming, {}, kMax, {{14, 1}}},
      {"a node deleted here has none", 4, Direction::Incoming, {}, 16, {}},
      {"the same node before its deletion", 4, Direction::Incoming, {}, 15, {{15, 1}}},
      {"an unknown node", 99, Direction::Both, {}, kMax, {}},
  };
  for (const Case& c : cases) {
    // Each case's name is streamed into the failure message, so a mismatch names the row of the
    // table.
    EXPECT_EQ(hit_pairs(m_->neighbors_at(c.node, c.direction, c.filter, c.snapshot)), c.hits) << c.name;
  }
  // The hit carries the adjacency entry's fields.
  const auto hits = m_->neighbors_at(3, Direction::Incoming, EdgeLabelFilter::any(), 11);
  ASSERT_EQ(hits.size(), 1u);
  // The hit is compared whole, so every field copied from the adjacency entry must match, not just
  // the edge id and neighbour.
  EXPECT_EQ(hits[0], (NeighborHit{1, 11, 0, 1000, kLikes, 0.5f}));
}

TEST_F(MemtableScans, OrderedAdjacencySteps) {
  const std::vector<LabelId> likes = {kLikes};
  // The default filter `{}` accepts every label, as the unfiltered expectations below show. The
  // step always passes the filter and snapshot through unchanged, so only `after` varies between
  // calls.
  auto out = [&](NodeId node, SeqNo snapshot, EdgeLabelFilter filter = {}) {
    return step_all([&](std::optional<EdgeId> after) { return m_->next_out_edge_at(node, filter, snapshot, after); });
  };
  auto in = [&](NodeId node, SeqNo snapshot) {
    return step_all([&](std::optional<EdgeId> after) { return m_->next_in_edge_at(node, {}, snapshot, after); });
  };
  EXPECT_EQ(out(1, 15), (Ids{10, 11, 12, 14, 15}));
  EXPECT_EQ(out(1, 17), (Ids{10, 12, 14}));  // 11 deleted, 15 leads to a node deleted here
  EXPECT_EQ(out(1, 15, EdgeLabelFilter::of(likes)), (Ids{11}));
  EXPECT_EQ(in(2, 15), (Ids{10, 14}));
  // Edge 10 now targets node 3, so node 2's latest incoming set keeps only 14. Edge 13 runs 2->1
  // and is outgoing from 2.
  EXPECT_EQ(in(2, kMax), (Ids{14}));
  EXPECT_EQ(in(4, 15), (Ids{15}));
  EXPECT_EQ(in(4, 16), Ids{});
  EXPECT_EQ(m_->next_out_edge_at(1, {}, 15, 15), std::nullopt);  // after the largest id
  EXPECT_EQ(m_->next_out_edge_at(1, {}, 15, kMax), std::nullopt);
  // Edge 13 is skipped because it leaves node 2, not node 1. The next out edge of node 1 after 12
  // is therefore 14.
  EXPECT_EQ(m_->next_out_edge_at(1, {}, 15, 12), 14u);  // resumes by seeking past `after`
  EXPECT_EQ(m_->next_out_edge_at(99, {}, kMax, std::nullopt), std::nullopt);
}

TEST_F(MemtableScans, EdgesBetweenTwoNodes) {
  // Edge 20 is written at sequence 20 with the likes label, parallel to the knows edges. It shows
  // that the label, not just the endpoints, selects the ids.
  put(*m_, 20, edge(20, 1, 2, kLikes));
  EXPECT_EQ(m_->edge_ids_between_at(1, 2, kKnows, 15), (Ids{10, 14}));
  EXPECT_EQ(m_->edge_ids_between_at(1, 2, kKnows, kMax), (Ids{14}));
  EXPECT_EQ(m_->edge_ids_between_at(1, 2, kLikes, kMax), (Ids{20}));
  // The pair is directed: 2->1 returns 13 only, although 10 and 14 join the same two nodes the
  // other way.
  EXPECT_EQ(m_->edge_ids_between_at(2, 1, kKnows, kMax), (Ids{13}));
  // Node 4 was deleted at 16, yet edge 15 into it is still returned. This lookup checks edge
  // versions only.
  EXPECT_EQ(m_->edge_ids_between_at(1, 4, kKnows, kMax), (Ids{15}));  // node tombstones are not tested
  EXPECT_EQ(m_->edge_ids_between_at(7, 8, kKnows, kMax), Ids{});
}

TEST_F(MemtableScans, LabelScansAndCounts) {
  struct Case {
    SeqNo snapshot;
    Ids live, persons, admins, knows, likes;
  };
  // Worked rows: at 3, nodes 1 to 3 exist because node 4 is put at 4. At 16, node 4 is gone, but
  // edge 15 stays in the knows list, since edge label scans ignore node tombstones. At kMax, likes
  // is empty because 11 was deleted at 17, while moved edge 10 keeps its label.
  const Case cases[] = {
      {0, {}, {}, {}, {}, {}},
      {3, {1, 2, 3}, {1, 2, 3}, {3}, {}, {}},
      {15, {1, 2, 3, 4}, {1, 2, 3, 4}, {3}, {10, 12, 13, 14, 15}, {11}},
      {16, {1, 2, 3}, {1, 2, 3}, {3}, {10, 12, 13, 14, 15}, {11}},
      {kMax, {1, 2, 3}, {1, 2, 3}, {3}, {10, 12, 13, 14, 15}, {}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failure in this iteration with the snapshot, because the ten
    // expectations share one loop body.
    SCOPED_TRACE(::testing::Message() << "snapshot " << c.snapshot);
    EXPECT_EQ(m_->live_node_ids_at(c.snapshot), c.live);
    EXPECT_EQ(m_->count_live_nodes_at(c.snapshot), c.live.size());
    EXPECT_EQ(m_->node_ids_with_label(kPersonLabel, c.snapshot), c.persons);
    EXPECT_EQ(m_->count_nodes_with_label(kPersonLabel, c.snapshot), c.persons.size());
    EXPECT_EQ(m_->node_ids_with_label(kAdminLabel, c.snapshot), c.admins);
    EXPECT_EQ(m_->edge_ids_with_label_at(kKnows, c.snapshot), c.knows);
    EXPECT_EQ(m_->count_edges_with_label_at(kKnows, c.snapshot), c.knows.size());
    EXPECT_EQ(m_->edge_ids_with_label_at(kLikes, c.snapshot), c.likes);
    EXPECT_EQ(m_->count_edges_with_label_at(kLikes, c.snapshot), c.likes.size());
    EXPECT_EQ(step_all([&](std::optional<EdgeId> a) { return m_->next_edge_id_after(kKnows, c.snapshot, a); }),
              c.knows);
  }
  // A label's range ends at its own last id, whatever follows under the next label.
  EXPECT_EQ(m_->next_edge_id_after(kKnows, kMax, 15), std::nullopt);
  EXPECT_EQ(m_->next_edge_id_after(kKnows, kMax, kMax), std::nullopt);
  EXPECT_EQ(m_->next_edge_id_after(kLikes - 1, kMax, kMax), std::nullopt);
  EXPECT_EQ(m_->node_ids_with_label(99, kMax), Ids{});
  EXPECT_EQ(m_->edge_ids_with_label_at(99, kMax), Ids{});
}

TEST(MemtableScanCounts, NodesUpdatedBetween) {
  Memtable m;
  // The fifth argument is the node's update time. Node 3 is written at 7 and rewritten at 100
  // under sequence 6, so its time depends on the snapshot.
  put(m, 1, node(1, {kPersonLabel}, "a", {}, -5));
  put(m, 2, node(2, {kPersonLabel}, "b", {}, 0));
  put(m, 3, node(3, {kPersonLabel}, "c", {}, 7));
  put(m, 4, node(4, {kPersonLabel, kAdminLabel}, "d", {}, 7));
  put(m, 5, node(5, {kAdminLabel}, "e", {}, 7));
  put(m, 6, node(3, {kPersonLabel}, "c", {}, 100));  // 3 moves from 7 to 100
  struct Case {
    LabelId label;
    std::int64_t from, to;
    SeqNo snapshot;
    std::uint64_t count;
  };
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  // Bounds are inclusive on both ends: [-5, 0] counts nodes 1 (-5) and 2 (0). At snapshot 5, [7,
  // 7] finds nodes 3 and 4, but at kMax only 4, because 3 moved to 100. An inverted range [8, 7]
  // counts nothing. Node 5 carries only the admin label, so it counts for admin and not for
  // person.
  const Case cases[] = {
      {kPersonLabel, 7, 7, 5, 2},     {kPersonLabel, 7, 7, kMax, 1},   {kPersonLabel, 8, 7, kMax, 0},
      {kPersonLabel, -10, -1, kMax, 1}, {kPersonLabel, -5, 0, kMax, 2}, {kPersonLabel, lo, hi, kMax, 4},
      {kPersonLabel, lo, hi, 2, 2},   {kAdminLabel, lo, hi, kMax, 2},  {kPersonLabel, 100, hi, kMax, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.count_nodes_updated_between_at(c.label, c.from, c.to, c.snapshot), c.count)
        << c.label << " [" << c.from << ", " << c.to << "] at " << c.snapshot;
  }
}

TEST(MemtableScanCounts, EdgeMetadataRanges) {
  Memtable m;
  // Each edge gets valid_from t-1, updated_at t and valid_to t+1. The three time counters
  // therefore see shifted values: for t = 0 these are -1, 0 and 1.
  auto put_edge = [&](SeqNo s, EdgeId id, LabelId label, std::int64_t t, float weight) {
    EdgeRecord e = edge(id, 1, 2, label);
    e.updated_at = t;
    e.valid_from = t - 1;
    e.valid_to = t + 1;
    e.weight = weight;
    put(m, s, std::move(e));
  };
  put_edge(1, 1, kKnows, -10, 0.5f);
  put_edge(2, 2, kKnows, 0, 1.0f);
  put_edge(3, 3, kKnows, 10, 2.0f);
  // Edge 4 has a NaN weight and a different label. Edge 5 is deleted at 6, so the latest snapshot
  // sees edges 1 to 4.
  put_edge(4, 4, kLikes, 10, std::nanf(""));
  put_edge(5, 5, kKnows, 20, 1.0f);
  del_edge(m, 6, 5);

  using TimeBounds = RangeBoundFlags<std::int64_t>;
  using WeightBounds = RangeBoundFlags<float>;
  const float nan = std::nanf("");
  struct TimeCase {
    const char* name;
    TimeBounds bounds;
    std::optional<LabelId> label;
    std::uint64_t updated, valid_from, valid_to;
  };
  // Bounds read as lower, upper, then whether each is inclusive, as the counts bear out. Traced
  // for lower 0 inclusive: updated times -10, 0, 10, 10 give 3; valid_from -11, -1, 9, 9 give 2;
  // valid_to -9, 1, 11, 11 give 3. Under upper -1 inclusive, only the negative values count, so
  // the signed order must hold.
  const TimeCase time_cases[] = {
      {"unbounded", {}, std::nullopt, 4, 4, 4},
      {"label", {}, kKnows, 3, 3, 3},
      {"lower 0 inclusive", {0, std::nullopt, true, false}, std::nullopt, 3, 2, 3},
      {"lower 0 exclusive", {0, std::nullopt, false, false}, std::nullopt, 2, 2, 3},
      {"upper 10 exclusive", {std::nullopt, 10, false, false}, std::nullopt, 2, 4, 2},
      {"upper 10 inclusive", {std::nullopt, 10, false, true}, std::nullopt, 4, 4, 2},
      {"negative times order first", {std::nullopt, -1, false, true}, std::nullopt, 1, 2, 1},
      {"empty", {5, 5, false, false}, std::nullopt, 0, 0, 0},
  };
  for (const TimeCase& c : time_cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t updated = 0, valid_from = 0, valid_to = 0;
    // These methods add to the caller's counter rather than return a count, which is why each
    // counter starts at zero here.
    m.count_edges_by_updated_at(kMax, c.label, c.bounds, updated);
    m.count_edges_by_valid_from(kMax, c.label, c.bounds, valid_from);
    m.count_edges_by_valid_to(kMax, c.label, c.bounds, valid_to);
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ(valid_from, c.valid_from);
    EXPECT_EQ(valid_to, c.valid_to);
  }

  struct WeightCase {
    const char* name;
    WeightBounds bounds;
    SeqNo snapshot;
    std::uint64_t count;
  };
  // The live weights at kMax are 0.5, 1.0, 2.0 and NaN. NaN fails every comparison, so the
  // unbounded count is 3. At snapshot 5, edge 5 (weight 1.0) is still live, which gives 4. NaN
  // bounds behave as absent bounds.
  const WeightCase weight_cases[] = {
      {"a NaN weight is never counted", {}, kMax, 3},
      {"the deleted edge counts before its deletion", {}, 5, 4},
      {"lower 1 inclusive", {1.0f, std::nullopt, true, false}, kMax, 2},
      {"lower 1 exclusive", {1.0f, std::nullopt, false, false}, kMax, 1},
      {"upper 1 exclusive", {std::nullopt, 1.0f, false, false}, kMax, 1},
      {"upper 1 inclusive", {std::nullopt, 1.0f, false, true}, kMax, 2},
      {"NaN bounds restrict nothing", {nan, nan, false, false}, kMax, 3},
  };
  for (const WeightCase& c : weight_cases) {
    std::uint64_t counter = 0;
    m.count_edges_by_weight(c.snapshot, std::nullopt, c.bounds, counter);
    EXPECT_EQ(counter, c.count) << c.name;
  }

  // The caller's counter accumulates across sources and stops at the top.
  std::uint64_t counter = 7;
  m.count_edges_by_updated_at(kMax, std::nullopt, {}, counter);
  EXPECT_EQ(counter, 11u);
  counter = kMax - 1;
  m.count_edges_by_weight(kMax, std::nullopt, {}, counter);
  EXPECT_EQ(counter, kMax);
}

TEST_F(MemtableScans, AdjacencyCountUpperBound) {
  const std::vector<LabelId> none_listed;
  const std::vector<LabelId> unknown = {99};
  const NodeId one[] = {1};
  // Node 2 contributes an out entry (13) and two in entries (10, 14), even though 10 has since
  // moved. Node 99 adds nothing, so the bound is 7 + 1 + 2.
  const NodeId one_and_two[] = {1, 2, 99};
  const NodeId deleted[] = {4};
  struct Case {
    const char* name;
    std::span<const NodeId> nodes;
    Direction direction;
    EdgeLabelFilter filter;
    SeqNo snapshot;
    AdjacencyCountBound bound;
  };
  // In every row here the flag is set exactly when the bound is zero. A label list that names an
  // unknown label leaves the bound at the map size; only an empty list drops it to zero.
  const Case cases[] = {
      // Node 1's out map holds 10, 11, 12, 14 and 15 whatever their versions: 11 was removed, 15 leads to a
      // deleted node, and the snapshot predates some of them.
      {"out counts removed entries", one, Direction::Outgoing, {}, kMax, {5, false}},
      {"the snapshot does not matter", one, Direction::Outgoing, {}, 10, {5, false}},
      {"in", one, Direction::Incoming, {}, kMax, {2, false}},
      {"both", one, Direction::Both, {}, kMax, {7, false}},
      {"several nodes, one unknown", one_and_two, Direction::Both, {}, kMax, {7 + 1 + 2, false}},
      {"a label list only decides emptiness", one, Direction::Outgoing, EdgeLabelFilter::of(unknown), kMax,
       {5, false}},
      {"an empty label list", one, Direction::Outgoing, EdgeLabelFilter::of(none_listed), kMax, {0, true}},
      {"no nodes", {}, Direction::Both, {}, kMax, {0, true}},
      {"a node deleted here is skipped", deleted, Direction::Incoming, {}, kMax, {0, true}},
      {"the same node before its deletion", deleted, Direction::Incoming, {}, 15, {1, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_->adjacency_count_upper_bound(c.nodes, c.direction, c.filter, c.snapshot), c.bound) << c.name;
  }
}

TEST_F(MemtableScans, EndpointEdgeCounts) {
  const std::vector<LabelId> none_listed;
  const std::vector<LabelId> likes = {kLikes};
  const NodeId one[] = {1};
  const NodeId several[] = {1, 2, 99};
  const NodeId deleted[] = {4};
  struct Case {
    const char* name;
    std::span<const NodeId> nodes;
    Direction direction;
    EdgeLabelFilter filter;
    SeqNo snapshot;
    std::uint64_t count;
  };
  // The same edges neighbors_at finds, except that both directions count a self loop twice.
  const Case cases[] = {
      {"out at 15", one, Direction::Outgoing, {}, 15, 5},
      {"a neighbour deleted here", one, Direction::Outgoing, {}, 16, 4},
      {"a deleted edge", one, Direction::Outgoing, {}, 17, 3},
      {"a moved edge counts at its new endpoint", one, Direction::Outgoing, {}, kMax, 3},
      {"in", one, Direction::Incoming, {}, 15, 2},
      {"both add the two ways", one, Direction::Both, {}, 15, 7},
      {"a label list", one, Direction::Both, EdgeLabelFilter::of(likes), 15, 1},
      {"an empty label list", one, Direction::Both, EdgeLabelFilter::of(none_listed), 15, 0},
      {"before the edges", one, Direction::Both, {}, 9, 0},
      {"several nodes, one unknown", several, Direction::Both, {}, kMax, 3 + 2 + 1 + 1},
      {"a node deleted here has none", deleted, Direction::Incoming, {}, 16, 0},
      {"the same node before its deletion", deleted, Direction::Incoming, {}, 15, 1},
      {"no nodes", {}, Direction::Both, {}, kMax, 0},
  };
  for (const Case& c : cases) {
    // Every case expects the exact flag, because no map here is long enough to exceed the walk
    // budget.
    EXPECT_EQ(count_endpoint_edges_at(*m_, c.nodes, c.direction, c.filter, c.snapshot), (EndpointEdgeCount{c.count, true}))
        << c.name;
  }
}

// A hub whose adjacency passes the walk budget is counted by its stored size and reported inexact.
TEST(MemtableEndpointCounts, HubsPastTheWalkBudgetAreBounded) {
  auto m = Memtable::create();
  // kHub is one past 65536. All edges run 1->2, and only edge 1 has the likes label, so an exact
  // walk would count 1.
  constexpr std::uint64_t kHub = 65537;
  SeqNo seq = 1;
  put(*m, seq++, node(1, {kPersonLabel}, "hub"));
  put(*m, seq++, node(2, {kPersonLabel}, "leaf"));
  for (EdgeId e = 1; e <= kHub; ++e) put(*m, seq++, edge(e, 1, 2, e == 1 ? kLikes : kKnows));
  const NodeId hub[] = {1};
  const NodeId leaf[] = {2};
  const std::vector<LabelId> likes = {kLikes};
  // The hub's out map is one entry too long to walk: its size stands for every label.
  EXPECT_EQ(count_endpoint_edges_at(*m, hub, Direction::Outgoing, EdgeLabelFilter::of(likes), kMax),
            (EndpointEdgeCount{kHub, false}));
  // The leaf's in map is as long.
  EXPECT_EQ(count_endpoint_edges_at(*m, leaf, Direction::Incoming, EdgeLabelFilter::of(likes), kMax),
            (EndpointEdgeCount{kHub, false}));
  // The hub has no incoming entries, so the count is exact and zero.
  EXPECT_EQ(count_endpoint_edges_at(*m, hub, Direction::Incoming, {}, kMax), (EndpointEdgeCount{0, true}));
}

// ---- Edge id scan cursor -----------------------------------------------------------------------------------

Ids drain(EdgeIdScanCursor& cursor) {
  // next() yields either an error, an empty optional at the end, or an id. An error is reported
  // and ends the drain. The 1000-step guard catches a cursor that never signals its end.
  Ids ids;
  for (int i = 0; i < 1000; ++i) {
    auto next = cursor.next();
    if (!next.has_value()) {
      ADD_FAILURE() << next.error().display();
      return ids;
    }
    if (!next->has_value()) return ids;
    ids.push_back(**next);
  }
  ADD_FAILURE() << "cursor did not end";
  return ids;
}

TEST_F(MemtableScans, EdgeIdCursorOverMemtable) {
  // At 17, edge 11's deletion is visible, so it drops out. Ids come in ascending order: 10, 12,
  // 13, 14, 15.
  auto at_17 = EdgeIdScanCursor::over_memtable(m_, 17);
  EXPECT_EQ(drain(at_17), (Ids{10, 12, 13, 14, 15}));
  EXPECT_EQ(at_17.next().value(), std::nullopt);  // stays at the end
  // Written after the cursor ended, but at a later sequence: still invisible to it.
  put(*m_, 30, edge(30, 1, 2, kKnows));
  EXPECT_EQ(at_17.next().value(), std::nullopt);
  auto at_11 = EdgeIdScanCursor::over_memtable(m_, 11);
  // At 11, only edges 10 and 11 have been written, and 10 still has its first version.
  EXPECT_EQ(drain(at_11), (Ids{10, 11}));
  // The third argument is an exclusive start: after 12 the cursor yields 13 onward, including edge
  // 30, written at a sequence the kMax snapshot covers.
  auto after_12 = EdgeIdScanCursor::over_memtable(m_, kMax, 12);
  EXPECT_EQ(drain(after_12), (Ids{13, 14, 15, 30}));
  auto after_max = EdgeIdScanCursor::over_memtable(m_, kMax, kMax);
  EXPECT_EQ(after_max.next().value(), std::nullopt);
}

// A segment's edge metadata as the cursor sees it: a payload of a row count and 80-byte rows.
class FakeEdgeRows : public EdgeMetadataRows {
 public:
  // The row count goes in the first 8 bytes and each row's edge id in the first 8 bytes of its
  // 80-byte row, both little-endian; the rest is zero. The declared count is written independently
  // of the rows, so tests can make the two disagree.
  static std::vector<std::uint8_t> payload_of(std::uint64_t declared_rows, const Ids& edge_ids) {
    std::vector<std::uint8_t> bytes(8 + 80 * edge_ids.size(), 0);
    auto put_u64 = [&](std::size_t at, std::uint64_t v) {
      for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put_u64(0, declared_rows);
    for (std::size_t r = 0; r < edge_ids.size(); ++r) put_u64(8 + 80 * r, edge_ids[r]);
    return bytes;
  }

  std::optional<std::span<const std::uint8_t>> edge_metadata_payload() const override {
    if (!payload) return std::nullopt;
    return std::span<const std::uint8_t>(*payload);
  }

  // Every call is counted in row_reads, so tests can check that no row is touched. A row whose 8
  // id bytes would end past the payload returns a corrupt-record error naming the offset and the
  // length.
  Result<EdgeId> edge_metadata_row_edge_id(std::uint64_t row) const override {
    ++row_reads;
    const std::uint64_t offset = 8 + 80 * row;
    if (offset + 8 > payload->size()) {
      return fail(EngineError::corrupt_record("u64 read at offset " + std::to_string(offset) +
                                              " exceeds data length " + std::to_string(payload->size())));
    }
    std::uint64_t id = 0;
    // The id is assembled from byte 7 down to byte 0, the reverse of the little-endian writer in
    // payload_of.
    for (int i = 7; i >= 0; --i) id = (id << 8) | (*payload)[offset + static_cast<std::uint64_t>(i)];
    return id;
  }

  std::optional<std::vector<std::uint8_t>> payload;
  // This field is mutable because the override that counts reads is const.
  mutable int row_reads = 0;
};

TEST(MemtableEdgeIdCursor, SegmentRowsInRowOrder) {
  auto rows = std::make_shared<FakeEdgeRows>();
  rows->payload = FakeEdgeRows::payload_of(3, {30, 10, 20});
  auto cursor = EdgeIdScanCursor::over_segment(rows);
  // The ids come back in row order, not sorted.
  EXPECT_EQ(drain(cursor), (Ids{30, 10, 20}));  // no sorting, no visibility test
  EXPECT_EQ(cursor.next().value(), std::nullopt);
  // The second argument is a starting row index: row 2 holds id 20.
  auto from_row_2 = EdgeIdScanCursor::over_segment(rows, 2);
  EXPECT_EQ(drain(from_row_2), (Ids{20}));

  struct Empty {
    const char* name;
    std::optional<std::vector<std::uint8_t>> payload;
  };
  // A missing payload, a payload too short for the 8-byte count, and a zero count all end the
  // cursor at once, and the loop below checks that no row is read.
  const Empty empties[] = {
      {"no edge metadata component", std::nullopt},
      {"a payload shorter than the row count", std::vector<std::uint8_t>(7, 0xff)},
      {"zero rows", FakeEdgeRows::payload_of(0, {1, 2})},
  };
  for (const Empty& e : empties) {
    auto segment = std::make_shared<FakeEdgeRows>();
    segment->payload = e.payload;
    auto c = EdgeIdScanCursor::over_segment(segment);
    EXPECT_EQ(c.next().value(), std::nullopt) << e.name;
    EXPECT_EQ(segment->row_reads, 0) << e.name;
  }
}

TEST(MemtableEdgeIdCursor, FailingRowFailsAgain) {
  auto rows = std::make_shared<FakeEdgeRows>();
  // Row 2 would start at 8 + 80 x 2 = 168, and the payload is 8 + 80 x 2 = 168 bytes long, so 168
  // + 8 exceeds it.
  rows->payload = FakeEdgeRows::payload_of(3, {7, 8});  // claims a third row it does not hold
  auto cursor = EdgeIdScanCursor::over_segment(rows);
  EXPECT_EQ(cursor.next().value(), 7u);
  EXPECT_EQ(cursor.next().value(), 8u);
  // The failing row is retried on each call rather than skipped, so the same error returns twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = cursor.next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), EngineError::corrupt_record("u64 read at offset 168 exceeds data length 168"));
  }
  // A huge declared count sizes nothing: the cursor walks row by row.
  rows->payload = FakeEdgeRows::payload_of(kMax, {5});
  auto huge = EdgeIdScanCursor::over_segment(rows);
  EXPECT_EQ(huge.next().value(), 5u);
  // The row count is kMax, but row 1 starts at offset 88 in an 88-byte payload, so the second read
  // fails.
  EXPECT_FALSE(huge.next().has_value());
}

// ---- Randomized against a plain model ------------------------------------------------------------------------

TEST(MemtableScansRandomized, AgainstModel) {
  // The seed is printed with every failure so that a failing run can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // pick(n) draws uniformly from 0 to n - 1.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };

  auto m = Memtable::create();
  constexpr NodeId kNodes = 6;
  // Per id, oldest first: (seq, live edge or deletion) and (seq, node deleted?).
  std::map<EdgeId, std::vector<std::pair<SeqNo, std::optional<EdgeRecord>>>> edge_history;
  std::map<NodeId, std::vector<std::pair<SeqNo, bool>>> node_deleted_history;
  SeqNo seq = 0;
  for (int op = 0; op < 300; ++op) {
    // Sequence numbers rise by 1 or 2 per op, so every version in the model history is strictly
    // newer than the one before.
    seq += 1 + pick(2);
    // The mix of ops is 60% edge upserts, 20% edge deletes, 10% node deletes and 10% node upserts.
    // With 20 ids, endpoints 1 to 6, and self loops allowed, ids and pairs collide often.
    const std::uint64_t kind = pick(10);
    if (kind < 6) {
      EdgeRecord e = edge(1 + pick(20), 1 + pick(kNodes), 1 + pick(kNodes), pick(2) ? kKnows : kLikes);
      e.weight = static_cast<float>(pick(4));
      put(*m, seq, e);
      edge_history[e.id].emplace_back(seq, e);
    } else if (kind < 8) {
      const EdgeId id = 1 + pick(20);
      del_edge(*m, seq, id);
      edge_history[id].emplace_back(seq, std::nullopt);
    } else if (kind < 9) {
      const NodeId id = 1 + pick(kNodes);
      del_node(*m, seq, id);
      node_deleted_history[id].emplace_back(seq, true);
    } else {
      const NodeId id = 1 + pick(kNodes);
      put(*m, seq, node(id, {kPersonLabel}, "n" + std::to_string(id)));
      // Only an existing tombstone is cleared by an upsert.
      if (node_deleted_history.contains(id)) node_deleted_history[id].emplace_back(seq, false);
    }
  }

  // The last history entry at or before the snapshot decides. A node with no history entry counts
  // as live even if it was never written.
  auto node_deleted_at = [&](NodeId id, SeqNo snapshot) {
    bool deleted = false;
    if (auto it = node_deleted_history.find(id); it != node_deleted_history.end()) {
      for (const auto& [s, d] : it->second) {
        if (s <= snapshot) deleted = d;
      }
    }
    return deleted;
  };
  auto live_edges_at = [&](SeqNo snapshot) {
    std::vector<EdgeRecord> live;
    for (const auto& [id, versions] : edge_history) {
      const EdgeRecord* visible = nullptr;
      for (const auto& [s, e] : versions) {
        // A deletion version resets visibility to none, so a later snapshot sees the edge only if
        // it is re-put afterwards.
        if (s <= snapshot) visible = e ? &*e : nullptr;
      }
      if (visible != nullptr) live.push_back(*visible);
    }
    return live;
  };

  for (int round = 0; round < 30; ++round) {
    // Round 0 checks the latest state. The other rounds draw from 0 to seq + 1, which covers a
    // snapshot before any write and one past the last.
    const SeqNo snapshot = round == 0 ? kMax : pick(seq + 2);
    SCOPED_TRACE(::testing::Message() << "snapshot " << snapshot);
    const auto live = live_edges_at(snapshot);
    const std::vector<LabelId> knows_only = {kKnows};
    const EdgeLabelFilter filter = pick(2) ? EdgeLabelFilter::any() : EdgeLabelFilter::of(knows_only);
    auto passes = [&](LabelId l) { return !filter.given() || l == kKnows; };

    for (NodeId n = 1; n <= kNodes; ++n) {
      std::set<std::pair<EdgeId, NodeId>> out, in, both;
      // A deleted node gets no neighbours at all. Otherwise each direction also drops edges whose
      // other endpoint is deleted, matching the fixed cases above.
      if (!node_deleted_at(n, snapshot)) {
        for (const EdgeRecord& e : live) {
          if (!passes(e.label_id)) continue;
          if (e.from == n && !node_deleted_at(e.to, snapshot)) out.emplace(e.id, e.to);
          if (e.to == n && !node_deleted_at(e.from, snapshot)) in.emplace(e.id, e.from);
        }
      }
      // Out and in edges are merged into a set of (edge, neighbour) pairs, so a self loop, which
      // has the same pair on both sides, appears once under Both.
      both = out;
      both.insert(in.begin(), in.end());
      using Pairs = std::vector<std::pair<EdgeId, NodeId>>;
      EXPECT_EQ(hit_pairs(m->neighbors_at(n, Direction::Outgoing, filter, snapshot)), Pairs(out.begin(), out.end()));
      EXPECT_EQ(hit_pairs(m->neighbors_at(n, Direction::Incoming, filter, snapshot)), Pairs(in.begin(), in.end()));
      EXPECT_EQ(hit_pairs(m->neighbors_at(n, Direction::Both, filter, snapshot)), Pairs(both.begin(), both.end()));
      Ids out_ids, in_ids;
      for (const auto& p : out) out_ids.push_back(p.first);
      for (const auto& p : in) in_ids.push_back(p.first);
      EXPECT_EQ(step_all([&](std::optional<EdgeId> a) { return m->next_out_edge_at(n, filter, snapshot, a); }),
                out_ids);
      EXPECT_EQ(step_all([&](std::optional<EdgeId> a) { return m->next_in_edge_at(n, filter, snapshot, a); }),
                in_ids);
    }

    // `all` and `knows` come out in ascending id order because edge_history is an ordered map,
    // which is the order the cursor and the label scans must use.
    Ids all, knows;
    std::uint64_t heavy = 0;
    for (const EdgeRecord& e : live) {
      all.push_back(e.id);
      if (e.label_id == kKnows) knows.push_back(e.id);
      // Weights are the integers 0 to 3, so the inclusive lower bound of 2 below picks out exactly
      // weights 2 and 3.
      if (e.weight >= 2.0f) ++heavy;
    }
    auto cursor = EdgeIdScanCursor::over_memtable(m, snapshot);
    EXPECT_EQ(drain(cursor), all);
    EXPECT_EQ(m->edge_ids_with_label_at(kKnows, snapshot), knows);
    EXPECT_EQ(m->count_edges_with_label_at(kKnows, snapshot), knows.size());
    EXPECT_EQ(step_all([&](std::optional<EdgeId> a) { return m->next_edge_id_after(kKnows, snapshot, a); }), knows);
    std::uint64_t counted = 0;
    m->count_edges_by_weight(snapshot, std::nullopt, {2.0f, std::nullopt, true, false}, counted);
    EXPECT_EQ(counted, heavy);
  }
}

}  // namespace
}  // namespace velvaroot
