// Projected batch lookups over one read view: each answer must be the newest visible record cut down to
// the parts asked for, whichever source (active, frozen, segment) holds it.
#include "engine/read/projected_lookups.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/read/source_list.hpp"
#include "source_list_testing.hpp"

namespace velvaroot {
namespace {

using namespace source_list_testing;

// Every id of the layered fixture in both orders, plus unknown ids, so repeats land in unsorted positions
// and every source settles some of them.
std::vector<std::uint64_t> layered_ids() {
  // Ids 1 to 6 in order put id k at request index k-1, which the edge test's hidden checks rely
  // on; 99 is never written.
  std::vector<std::uint64_t> ids{1, 2, 3, 4, 5, 6, 99};
  // Then 6 down to 1: the loop ends when id reaches 0, so the list gains six more entries, each a
  // repeat at a different, unsorted position.
  for (std::uint64_t id = 6; id >= 1; --id) ids.push_back(id);
  // A third 1 right after the second gives a back-to-back repeat; the list ends with 14 entries.
  ids.push_back(1);
  return ids;
}

// The full lookup over the same ids is the reference: every projected slot must equal project_node
// applied to the matching full record, so the projected path and the full path agree both on
// visibility and on the cut.
TEST_F(SourceListLayers, ProjectedNodesMatchTheFullRecordsCutDown) {
  // Four projections spanning the property, flag and vector choices; each lists a property
  // selection, two flags, then the vector selection.
  const std::vector<NodeRecordProjection> projections = {
      {PropertyProjection::none(), false, false, GraphVectorSelection::None},  // metadata row only
      {PropertyProjection::none(), true, false, GraphVectorSelection::Dense},
      {PropertyProjection::keys({"missing"}), false, true, GraphVectorSelection::Both},
      {PropertyProjection::all(), true, true, GraphVectorSelection::Sparse},
  };
  const SourceList sources = list();
  const std::vector<std::uint64_t> ids = layered_ids();
  // Full records for the same 14 requests, one slot each, empty where the id is deleted or
  // unknown.
  const auto full = value_or_fail(sources.nodes_by_ids(ids));
  for (std::size_t p = 0; p < projections.size(); ++p) {
    const auto projected = value_or_fail(sources.project_nodes_by_ids(ids, projections[p]));
    // One slot per request, repeats and unknown ids included, so results are matched to requests
    // by position.
    ASSERT_EQ(projected.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("projection " + std::to_string(p) + " node " + std::to_string(ids[i]));
      // A projection never changes whether a record is found; only its contents shrink.
      ASSERT_EQ(projected[i].has_value(), full[i].has_value());
      if (!full[i]) continue;
      EXPECT_EQ(*projected[i], project_node(*full[i], projections[p]));
      // The created_at and key fields are present exactly when the projection's flags ask for
      // them, whichever source held the record.
      EXPECT_EQ(projected[i]->created_at.has_value(), projections[p].created_at);
      EXPECT_EQ(projected[i]->key.has_value(), projections[p].key);
    }
  }
  // 3 is deleted in the frozen memtable, 4 in the active one, 99 never written.
  const auto some = value_or_fail(sources.project_nodes_by_ids(std::vector<NodeId>{3, 4, 99, 5}, projections[0]));
  // Requests 0 to 2 are the deleted and unknown ids; the live id 5 still comes back in slot 3, so
  // empty slots do not shift later answers.
  EXPECT_FALSE(some[0]);
  EXPECT_FALSE(some[1]);
  EXPECT_FALSE(some[2]);
  ASSERT_TRUE(some[3]);
  EXPECT_EQ(some[3]->id, 5u);
  // An empty request returns an empty vector rather than an error.
  EXPECT_TRUE(value_or_fail(sources.project_nodes_by_ids({}, projections[0])).empty());
}

// Same comparison for edges against project_edge, then edge_metadata_by_ids against the metadata
// fields of each full edge.
TEST_F(SourceListLayers, ProjectedEdgesAndMetadataMatchTheFullRecords) {
  const std::vector<EdgeRecordProjection> projections = {
      {PropertyProjection::none(), false},
      {PropertyProjection::none(), true},
      {PropertyProjection::all(), true},
  };
  const SourceList sources = list();
  const std::vector<std::uint64_t> ids = layered_ids();
  // Edge ids 1 to 6 sit at indexes 0 to 5 here too, so full[hidden - 1] below is the slot of edge
  // hidden.
  const auto full = value_or_fail(sources.edges_by_ids(ids));
  // Edge 2 is hidden by the newer segment's tombstone, 3 and 4 are deleted in the memtables.
  for (EdgeId hidden : {2, 3, 4}) EXPECT_FALSE(full[hidden - 1]) << hidden;
  for (std::size_t p = 0; p < projections.size(); ++p) {
    const auto projected = value_or_fail(sources.project_edges_by_ids(ids, projections[p]));
    ASSERT_EQ(projected.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("projection " + std::to_string(p) + " edge " + std::to_string(ids[i]));
      // Hidden edges 2, 3 and 4 stay empty in every projection, at both their ascending and
      // descending positions.
      ASSERT_EQ(projected[i].has_value(), full[i].has_value());
      if (full[i]) {
        EXPECT_EQ(*projected[i], project_edge(*full[i], projections[p]));
      }
    }
  }
  // Metadata is looked up on its own, not cut from a projection, yet must match the full lookup
  // slot for slot.
  const auto metadata = value_or_fail(sources.edge_metadata_by_ids(ids));
  ASSERT_EQ(metadata.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("edge metadata " + std::to_string(ids[i]));
    ASSERT_EQ(metadata[i].has_value(), full[i].has_value());
    if (!full[i]) continue;
    const EdgeRecord& e = *full[i];
    // The metadata carries id, endpoints, label, weight, updated_at and the validity bounds, and
    // nothing of the properties or created_at.
    EXPECT_EQ(*metadata[i], (EdgeMetadata{e.id, e.from, e.to, e.label_id, e.weight, e.updated_at, e.valid_from,
                                          e.valid_to}));
  }
  // Index 4 is edge 5; its weight must be the newer segment's 0.25, not the older version's.
  EXPECT_EQ(metadata[4]->weight, 0.25f);  // the newer segment's update of edge 5
  EXPECT_TRUE(value_or_fail(sources.edge_metadata_by_ids({})).empty());
  EXPECT_TRUE(value_or_fail(sources.project_edges_by_ids({}, projections[0])).empty());
}

// Three integer properties set in the order a, b, c; the selection test expects projected keys to
// come back in this order.
PropMap three_props() {
  PropMap props;
  props.set("a", PropValue::integer(1));
  props.set("b", PropValue::integer(2));
  props.set("c", PropValue::integer(3));
  return props;
}

// Node 1 and edge 1 live in a segment, node 2 and edge 2 in the active memtable, all with the same
// properties, so both kinds of source must select alike.
TEST(ProjectedLookupsTest, PropertySelectionAndCreatedAtAgreeAcrossSources) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  const auto with_props = [](WalOp op) {
    if (auto* node = std::get_if<WalOp::Node>(&op.op)) node->record.props = three_props();
    if (auto* edge = std::get_if<WalOp::Edge>(&op.op)) edge->record.props = three_props();
    return op;
  };
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                          with_props(node_op(kPerson, "one")), with_props(edge_op(1, 1, kKnows))});
  // Flushing moves node 1 and edge 1 into a segment; the commit after it keeps node 2 and edge 2
  // in the active memtable, one of each source.
  flush_all(engine);
  commit_or_fail(engine, {with_props(node_op(kPerson, "two")), with_props(edge_op(1, 2, kKnows))});
  // The commit and flush helpers may record fatal failures that do not stop this test by
  // themselves; this check stops before reading a broken layout.
  if (::testing::Test::HasFatalFailure()) return;
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  // Exactly one segment confirms the split between segment and memtable that the cases rely on.
  ASSERT_EQ(guard->view().sources().segments.size(), 1u);
  const SourceList sources = SourceList::of_view(guard->view(), guard->view().published_seq());

  struct Case {
    const char* name;
    PropertyProjection selection;
    std::vector<std::string> expected_keys;
  };
  // The third case shows the selection rule: asking for c, zz, a, c yields a then c, in the
  // record's own order, with the unknown key dropped and the repeat kept once; an empty key list
  // behaves like none.
  const std::vector<Case> cases = {
      {"none", PropertyProjection::none(), {}},
      {"empty keys", PropertyProjection::keys({}), {}},
      {"keys with a missing one", PropertyProjection::keys({"c", "zz", "a", "c"}), {"a", "c"}},
      {"all", PropertyProjection::all(), {"a", "b", "c"}},
  };
  const std::vector<std::uint64_t> ids{1, 2};
  const auto full_nodes = value_or_fail(sources.nodes_by_ids(ids));
  const auto full_edges = value_or_fail(sources.edges_by_ids(ids));
  // Both sources must hold their record before projected results are compared with them.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(full_nodes[i]);
    ASSERT_TRUE(full_edges[i]);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dense asked for nodes that store none: no vector and no error.
    const NodeRecordProjection node_projection{c.selection, true, true, GraphVectorSelection::Dense};
    const auto nodes = value_or_fail(sources.project_nodes_by_ids(ids, node_projection));
    // Edges take only the property selection and the created_at flag, here set to true.
    const auto edges = value_or_fail(sources.project_edges_by_ids(ids, {c.selection, true}));
    ASSERT_EQ(nodes.size(), 2u);
    ASSERT_EQ(edges.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Index 0 is id 1, read from the segment; index 1 is id 2, read from the memtable.
      SCOPED_TRACE(i == 0 ? "segment" : "memtable");
      ASSERT_TRUE(nodes[i]);
      ASSERT_TRUE(edges[i]);
      std::vector<std::string> node_keys, edge_keys;
      for (const auto& entry : nodes[i]->props) node_keys.push_back(entry.key);
      for (const auto& entry : edges[i]->props) edge_keys.push_back(entry.key);
      EXPECT_EQ(node_keys, c.expected_keys);
      EXPECT_EQ(edge_keys, c.expected_keys);
      // Each kept property must carry the same value as in the full record.
      for (const auto& entry : nodes[i]->props) EXPECT_EQ(entry.value, *full_nodes[i]->props.find(entry.key));
      EXPECT_FALSE(nodes[i]->dense_vector);
      EXPECT_EQ(nodes[i]->key, full_nodes[i]->key);
      EXPECT_EQ(nodes[i]->created_at, full_nodes[i]->created_at);
      EXPECT_EQ(edges[i]->created_at, full_edges[i]->created_at);
    }
  }
  // With the created_at flag off, neither source returns a created_at.
  const auto bare = value_or_fail(sources.project_edges_by_ids(ids, {PropertyProjection::none(), false}));
  EXPECT_FALSE(bare[0]->created_at);
  EXPECT_FALSE(bare[1]->created_at);
}

// A SourceList built at an older sequence must see the node versions current at that sequence,
// even over a newer view.
TEST(ProjectedLookupsTest, ReadSequenceSelectsTheVisibleVersion) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, weighted_node(kPerson, "a", 0, 1.0f)});
  // Only the sequence number is kept; the first guard ends with its block before the second
  // commit.
  SeqNo before = 0;
  {
    auto guard = engine->begin_read();
    ASSERT_TRUE(guard);
    before = guard->view().published_seq();
  }
  // This commit writes a second version of node a with weight 2.0 and a new node b.
  commit_or_fail(engine, {weighted_node(kPerson, "a", 1, 2.0f), weighted_node(kPerson, "b", 0, 1.0f)});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const std::vector<NodeId> ids{1, 2, 1};
  const NodeRecordProjection projection{PropertyProjection::none(), false, false, GraphVectorSelection::None};
  // Same newer view, but read at the earlier sequence.
  const auto old_nodes = value_or_fail(SourceList::of_view(guard->view(), before).project_nodes_by_ids(ids, projection));
  ASSERT_TRUE(old_nodes[0]);
  EXPECT_EQ(old_nodes[0]->weight, 1.0f);
  EXPECT_FALSE(old_nodes[1]);  // written after the read sequence
  // The repeated id 1 yields an equal result in its own slot.
  EXPECT_EQ(old_nodes[2], old_nodes[0]);
  const auto now = value_or_fail(
      SourceList::of_view(guard->view(), guard->view().published_seq()).project_nodes_by_ids(ids, projection));
  ASSERT_TRUE(now[0]);
  EXPECT_EQ(now[0]->weight, 2.0f);
  EXPECT_TRUE(now[1]);
}

// Ids spread thinly over a large segment are searched one by one, in groups whose rows are fetched ahead;
// every group boundary, repeat, absent id and unsorted position must still land on its own request.
TEST(ProjectedLookupsTest, SparseSearchedBatchesAnswerEveryRequest) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  constexpr std::uint64_t kNodes = 20000;
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}};
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    WalOp op = node_op(kPerson, "n" + std::to_string(i));
    if (auto* node = std::get_if<WalOp::Node>(&op.op)) node->record.props = three_props();
    ops.push_back(std::move(op));
  }
  commit_or_fail(engine, std::move(ops));
  // All 20000 nodes, each with three_props, are flushed into one segment, so every lookup below
  // searches that segment.
  flush_all(engine);
  if (::testing::Test::HasFatalFailure()) return;
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->view().sources().segments.size(), 1u);
  const SourceList sources = SourceList::of_view(guard->view(), guard->view().published_seq());
  const NodeRecordProjection projection{PropertyProjection::keys({"b"}), true, false, GraphVectorSelection::None};
  for (const std::uint64_t step : {499u, 997u}) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Descending, then the same ids again ascending, then ids no node has (0 and past the last).
    std::vector<NodeId> ids;
    // Descending from 20000 by step while id stays at least step; for step 499 this gives 40 ids,
    // from 20000 down to 539.
    for (std::uint64_t id = kNodes; id >= step; id -= step) ids.push_back(id);
    // Odd multiples of step up to 20000; for step 499 that is 499, 1497 and so on up to 19461, 20
    // ids.
    for (std::uint64_t id = step; id <= kNodes; id += 2 * step) ids.push_back(id);
    // Ids 0 and 20007 close the list; the checks below expect both to be absent.
    ids.push_back(0);
    ids.push_back(kNodes + 7);
    const auto full = value_or_fail(sources.nodes_by_ids(ids));
    const auto projected = value_or_fail(sources.project_nodes_by_ids(ids, projection));
    std::vector<std::optional<NodeId>> visited(ids.size());
    std::vector<std::optional<std::string>> keys(ids.size());
    std::vector<int> visits(ids.size(), 0);
    // The walk answers each present request through one of two callbacks, with a projected node or
    // with a segment row view; the counts below require exactly one call per present request and
    // none for absent ones.
    const Status walked = sources.visit_nodes_by_ids(
        ids, projection,
        [&](std::size_t i, const ProjectedNode& n) -> Status {
          ++visits[i];
          visited[i] = n.id;
          return {};
        },
        [&](std::size_t i, const NodeRowView& row) -> Status {
          ++visits[i];
          visited[i] = row.id;
          // The row key is copied into a string so it can be compared after the walk.
          if (row.key) keys[i] = std::string(*row.key);
          return {};
        });
    ASSERT_TRUE(walked);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i) + " id " + std::to_string(ids[i]));
      // Projected, visited and full lookups must agree request by request, whatever the order of
      // ids.
      ASSERT_EQ(projected[i].has_value(), full[i].has_value());
      EXPECT_EQ(visits[i], full[i] ? 1 : 0);
      if (!full[i]) continue;
      EXPECT_EQ(projected[i]->id, ids[i]);
      EXPECT_EQ(projected[i]->key, full[i]->key);
      EXPECT_EQ(*projected[i]->props.find("b"), *full[i]->props.find("b"));
      EXPECT_EQ(visited[i], ids[i]);
      EXPECT_EQ(keys[i], full[i]->key);
    }
    EXPECT_FALSE(full[full.size() - 2]);
    EXPECT_FALSE(full.back());
  }
}

// Edge metadata is found by searching a segment's metadata rows themselves. Over two large segments, the
// newer one re-weighting every third edge of the older, thin and dense batches in mixed order (with repeats
// and unknown ids) must each get the metadata of the newest full record, from the segment that holds it.
TEST(ProjectedLookupsTest, EdgeMetadataOverLargeSegmentsMatchesTheFullRecords) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  constexpr std::uint64_t kNodes = 200;
  constexpr std::uint64_t kEdges = 12000;
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}};
  for (std::uint64_t i = 0; i < kNodes; ++i) ops.push_back(node_op(kPerson, "n" + std::to_string(i)));
  auto node_ids = commit(engine, std::move(ops));
  ASSERT_TRUE(node_ids) << node_ids.error().display();
  ops.clear();
  for (std::uint64_t i = 0; i < kEdges; ++i) {
    // Edge i joins node i mod 200 to node (i*7+3) mod 200; for i = 3 that is node 3 to node 24 of
    // the committed nodes.
    WalOp op = edge_op((*node_ids)[i % kNodes], (*node_ids)[(i * 7 + 3) % kNodes], kKnows);
    // updated_at is 1000 plus the index, so each edge's version is recognisable, e.g. edge index 4
    // has 1004.
    std::get<WalOp::Edge>(op.op).record.updated_at = static_cast<std::int64_t>(1000 + i);
    ops.push_back(std::move(op));
  }
  auto edge_ids = commit(engine, std::move(ops));
  ASSERT_TRUE(edge_ids) << edge_ids.error().display();
  // The first flush puts all 12000 edges in the older segment.
  flush_all(engine);
  ops.clear();
  for (std::uint64_t i = 0; i < kEdges; i += 3) {
    // Every third edge is rewritten under its existing id with the same endpoints and weight 0.75.
    WalOp op = edge_op((*node_ids)[i % kNodes], (*node_ids)[(i * 7 + 3) % kNodes], kKnows, (*edge_ids)[i]);
    std::get<WalOp::Edge>(op.op).record.weight = 0.75f;
    ops.push_back(std::move(op));
  }
  commit_or_fail(engine, std::move(ops));
  // The second flush puts these updates in the newer of the two segments the assertion below
  // expects.
  flush_all(engine);
  if (::testing::Test::HasFatalFailure()) return;
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->view().sources().segments.size(), 2u);
  const SourceList sources = SourceList::of_view(guard->view(), guard->view().published_seq());
  const EdgeId first = (*edge_ids).front();
  for (const std::uint64_t step : {1u, 2u, 501u, 997u}) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<EdgeId> ids;
    // Walk indexes from 11999 down, keeping multiples of step, at most 300; step 1 gives the dense
    // run 11999 to 11700, step 997 gives 13 sparse ids from 11964 down to 0.
    for (std::uint64_t i = kEdges; i-- > 0;) {
      if (i % step == 0 && ids.size() < 300) ids.push_back((*edge_ids)[i]);
    }
    ids.push_back((*edge_ids)[step % kEdges]);  // a repeat, out of order
    // first - 1 is below every edge id; when the first edge id is 0 the request uses 0 itself.
    ids.push_back(first == 0 ? 0 : first - 1);  // below every edge id (a node id or 0)
    ids.push_back((*edge_ids).back() + 5);      // above every edge id
    const auto full = value_or_fail(sources.edges_by_ids(ids));
    const auto metadata = value_or_fail(sources.edge_metadata_by_ids(ids));
    ASSERT_EQ(metadata.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i) + " edge " + std::to_string(ids[i]));
      // A metadata slot must be filled exactly when the full lookup finds the edge.
      ASSERT_EQ(metadata[i].has_value(), full[i].has_value());
      if (!full[i]) continue;
      const EdgeRecord& e = *full[i];
      EXPECT_EQ(*metadata[i], (EdgeMetadata{e.id, e.from, e.to, e.label_id, e.weight, e.updated_at, e.valid_from,
                                            e.valid_to}));
    }
    // The id past the last edge is never found.
    EXPECT_FALSE(metadata.back());
  }
  // The newer segment answers for the re-weighted edges, the older one for the rest.
  const std::vector<EdgeId> pair{(*edge_ids)[3], (*edge_ids)[4]};
  // Index 3 is a multiple of 3, so its metadata comes from the newer segment with weight 0.75;
  // index 4 was not rewritten, so the older segment answers with weight 0.5 and updated_at 1000 +
  // 4.
  const auto two = value_or_fail(sources.edge_metadata_by_ids(pair));
  ASSERT_TRUE(two[0] && two[1]);
  EXPECT_EQ(two[0]->weight, 0.75f);
  EXPECT_EQ(two[1]->weight, 0.5f);
  EXPECT_EQ(two[1]->updated_at, 1004);
}

}  // namespace
}  // namespace velvaroot
