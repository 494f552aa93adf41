// Merged point reads over one read view: records spread over the active memtable, frozen memtables and
// segments, where newer sources shadow older ones and deletions hide what older sources still hold.
#include "engine/read/source_list.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database_testing.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine_testing.hpp"
#include "source_list_testing.hpp"

namespace velvaroot {
namespace {

using namespace source_list_testing;
using testing::commit;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Each id is looked up three ways (batch records, batch metadata, single record) and all three
// must agree with the fixture's layers. A deletion in any source newer than the one holding a
// record gives the Deleted state and no record; an id no source ever held gives Absent.
TEST_F(SourceListLayers, NodesByIdTakeTheNewestSourceAndHonourDeletions) {
  struct Case {
    NodeId id;
    // Doubles as the presence check: a weight means a record must come back, none means both
    // record lookups return nothing.
    std::optional<float> weight;  // none: no record
    NodeMetadataState state;
  };
  const std::vector<Case> cases = {
      {1, 3.0f, NodeMetadataState::Found},     // frozen memtable beats both segments
      {2, 4.0f, NodeMetadataState::Found},     // active beats the newer segment's update
      {3, std::nullopt, NodeMetadataState::Deleted},  // deleted in the frozen memtable
      {4, std::nullopt, NodeMetadataState::Deleted},  // deleted in the active memtable
      {5, 1.0f, NodeMetadataState::Found},     // newer segment's version
      {6, 1.0f, NodeMetadataState::Found},
      {99, std::nullopt, NodeMetadataState::Absent},
  };
  const SourceList sources = list();
  std::vector<NodeId> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  // Every id twice, the second copy in reverse order, so repeats land in unsorted positions.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) ids.push_back(it->id);
  // Both batch calls answer positionally, one entry per requested id including repeats, so 7 cases
  // give 14 entries.
  const auto records = value_or_fail(sources.nodes_by_ids(ids));
  const auto metadata = value_or_fail(sources.node_metadata_by_ids(ids));
  ASSERT_EQ(records.size(), ids.size());
  ASSERT_EQ(metadata.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Positions i and 13 - i hold the same id, so the case is found by id rather than by position.
    const Case& c = *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.id == ids[i]; });
    SCOPED_TRACE("node " + std::to_string(c.id) + " at " + std::to_string(i));
    EXPECT_EQ(metadata[i].state, c.state);
    ASSERT_EQ(records[i].has_value(), c.weight.has_value());
    // The single-id lookup must reach the same answer as the batch, including for repeated ids.
    auto single = value_or_fail(sources.node_by_id(c.id));
    ASSERT_EQ(single.has_value(), c.weight.has_value());
    // Deleted and absent ids are only checked for presence and state; there is no stored version
    // to compare.
    if (!c.weight) continue;
    EXPECT_EQ(records[i]->id, c.id);
    EXPECT_EQ(records[i]->weight, *c.weight);
    EXPECT_EQ(metadata[i].weight, *c.weight);
    // Metadata carries copies of the record's labels and timestamp, so both must come from the
    // same (newest) version.
    EXPECT_EQ(metadata[i].labels, records[i]->labels);
    EXPECT_EQ(metadata[i].updated_at, records[i]->updated_at);
    EXPECT_EQ(*single, *records[i]);
  }
  // An empty request yields an empty result, not an error.
  EXPECT_TRUE(value_or_fail(sources.nodes_by_ids({})).empty());
  EXPECT_TRUE(value_or_fail(sources.node_metadata_by_ids(std::span<const NodeId>{})).empty());
}

// Edge 1 lives only in the oldest segment, edge 2 is deleted in the newer segment, 3 in the frozen
// memtable, 4 in the active one, 5 is updated by the newer segment and 77 never existed.
TEST_F(SourceListLayers, EdgesByIdAndDeletedSets) {
  const std::vector<std::pair<EdgeId, std::optional<float>>> cases = {
      {1, 0.5f}, {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}, {5, 0.25f}, {77, std::nullopt}};
  const SourceList sources = list();
  std::vector<EdgeId> ids;
  for (const auto& c : cases) ids.push_back(c.first);
  // Repeats appended out of order, so the batch must not assume sorted, unique input.
  ids.push_back(5);
  ids.push_back(1);
  const auto edges = value_or_fail(sources.edges_by_ids(ids));
  ASSERT_EQ(edges.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = *std::find_if(cases.begin(), cases.end(), [&](const auto& k) { return k.first == ids[i]; });
    SCOPED_TRACE("edge " + std::to_string(ids[i]));
    ASSERT_EQ(edges[i].has_value(), c.second.has_value());
    auto single = value_or_fail(sources.edge_by_id(ids[i]));
    ASSERT_EQ(single.has_value(), c.second.has_value());
    if (!c.second) continue;
    EXPECT_EQ(edges[i]->weight, *c.second);
    EXPECT_EQ(*single, *edges[i]);
  }
  const IdSet deleted_edges = sources.collect_deleted_edge_ids();
  // Exactly the three tombstoned edges; edge 5 was only updated, and a tombstone for it would show
  // up here.
  EXPECT_EQ(deleted_edges, (IdSet{2, 3, 4}));
  const IdSet deleted_nodes = sources.collect_deleted_node_ids();
  EXPECT_TRUE(deleted_nodes.contains(3));
  EXPECT_TRUE(deleted_nodes.contains(4));
  // Node 1 was rewritten in the frozen memtable, which is not a deletion.
  EXPECT_FALSE(deleted_nodes.contains(1));
  // Edge 4 is deleted in the active memtable; edge 2 only in the newer segment.
  EXPECT_TRUE(sources.edge_deleted_in_newer_sources(4, 0));
  EXPECT_FALSE(sources.edge_deleted_in_newer_sources(2, 0));
  EXPECT_TRUE(sources.edge_deleted_in_newer_sources(2, 1));
  EXPECT_TRUE(sources.edge_deleted_in_newer_sources(2, 99));
}

// A key can still sit in an older source's index after the node lost it; a hit counts only if the
// node's newest record still carries that label and key, and is not deleted.
TEST_F(SourceListLayers, NodesByKeysVerifyAgainstTheLatestRecord) {
  struct Case {
    LabelId label;
    std::string key;
    std::optional<NodeId> id;
  };
  const std::vector<Case> cases = {
      {kPerson, "k1", 1},             // key in the oldest segment, record in the frozen memtable
      {kPerson, "k2", 2},             // active memtable
      {kPerson, "k3", std::nullopt},  // deleted in the frozen memtable, still keyed in the segment
      {kPerson, "k4", std::nullopt},  // deleted in the active memtable
      {kPerson, "k5", std::nullopt},  // re-keyed in the newer segment
      {kPerson, "k5b", 5},
      {kPerson, "k6", std::nullopt},  // lost the label in the newer segment
      {kCity, "k6", 6},
      {kCity, "k1", std::nullopt},
      {kPerson, "nobody", std::nullopt},
      {kPerson, "k1", 1},  // a repeated request gets the same record
      {kPerson, "k5b", 5},
  };
  std::vector<NodeKeyRequest> requests;
  for (const Case& c : cases) requests.push_back({c.label, c.key});
  const SourceList sources = list();
  const auto found = value_or_fail(sources.nodes_by_keys(requests));
  // Takes the same requests as nodes_by_keys but returns only ids; both must resolve every request
  // the same way.
  const auto ids = value_or_fail(sources.project_nodes_by_keys(requests));
  ASSERT_EQ(found.size(), cases.size());
  ASSERT_EQ(ids.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].label) + "/" + cases[i].key);
    EXPECT_EQ(ids[i], cases[i].id);
    ASSERT_EQ(found[i].has_value(), cases[i].id.has_value());
    if (found[i]) {
      EXPECT_EQ(found[i]->id, *cases[i].id);
      // The record reached by key equals the one reached by id, so k1 returns the frozen
      // memtable's weight-3 version, not the segment's.
      EXPECT_EQ(*found[i], *value_or_fail(sources.node_by_id(*cases[i].id)));
    }
  }
  // An empty request list gives an empty result.
  EXPECT_TRUE(value_or_fail(sources.nodes_by_keys({})).empty());
}

// Triples are directed and label-specific: (2, 1) and label 7 match nothing even though 1->2 KNOWS
// exists.
TEST_F(SourceListLayers, EdgesByTriplesSingleAndBatchAgree) {
  struct Case {
    EdgeTripleKey triple;
    std::optional<EdgeId> id;
  };
  const std::vector<Case> cases = {
      {{1, 2, kKnows}, 1},             // oldest segment only
      {{2, 3, kKnows}, std::nullopt},  // the newer segment's tombstone hides the older record
      {{3, 4, kKnows}, std::nullopt},  // deleted in the frozen memtable
      {{4, 5, kKnows}, std::nullopt},  // deleted in the active memtable
      {{5, 6, kKnows}, 5},             // the newer segment's update
      {{1, 2, 7}, std::nullopt},
      {{2, 1, kKnows}, std::nullopt},
      {{5, 6, kKnows}, 5},
      {{1, 2, kKnows}, 1},
  };
  std::vector<EdgeTripleKey> triples;
  for (const Case& c : cases) triples.push_back(c.triple);
  const SourceList sources = list();
  // One entry per triple in request order, repeats included.
  const auto batch = value_or_fail(sources.edges_by_triples(triples));
  ASSERT_EQ(batch.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EdgeTripleKey& t = cases[i].triple;
    SCOPED_TRACE(std::to_string(t.from) + "->" + std::to_string(t.to) + ":" + std::to_string(t.label_id));
    auto single = value_or_fail(sources.edge_by_triple(t.from, t.to, t.label_id));
    ASSERT_EQ(batch[i].has_value(), cases[i].id.has_value());
    ASSERT_EQ(single.has_value(), cases[i].id.has_value());
    if (!cases[i].id) continue;
    EXPECT_EQ(batch[i]->id, *cases[i].id);
    EXPECT_EQ(*single, *batch[i]);
    // The triple lookup returns the same record as the id lookup, so it is not a stale
    // older-source copy.
    EXPECT_EQ(*batch[i], *value_or_fail(sources.edge_by_id(*cases[i].id)));
  }
  // Index 4 is the 5->6 triple; 0.25 is the newer segment's update, not the oldest segment's
  // original.
  EXPECT_EQ(batch[4]->weight, 0.25f);
}

// An edge updated and then deleted before a flush leaves only a tombstone in the newer segment; the older
// segment's record must stay hidden by id and by triple.
TEST(SourceListTest, NewerSegmentTombstoneHidesUpdatedEdge) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                          node_op(kPerson, "a"), node_op(kPerson, "b"), edge_op(1, 2, kKnows)});
  // This flush puts edge 1's original record into the oldest segment.
  flush_all(engine);
  commit_or_fail(engine, {edge_op(1, 2, kKnows, 1)});
  // The update and the deletion share a memtable, so the next flush writes only the tombstone for
  // edge 1.
  commit_or_fail(engine, {WalOp::DeleteEdge{1, 2000}});
  flush_all(engine);
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const SourceList sources = SourceList::of_view(guard->view(), guard->view().published_seq());
  // Confirms both versions now live in segments, with no memtable copy left to hide the old
  // record.
  ASSERT_EQ(guard->view().sources().segments.size(), 2u);
  EXPECT_FALSE(value_or_fail(sources.edge_by_triple(1, 2, kKnows)));
  const std::vector<EdgeTripleKey> triples{{1, 2, kKnows}};
  EXPECT_FALSE(value_or_fail(sources.edges_by_triples(triples))[0]);
  // The by-id path must honour the same tombstone as the triple path.
  EXPECT_FALSE(value_or_fail(sources.edge_by_id(1)));
}

// A read at an older sequence sees the versions the memtable still holds for it, and no later creation.
TEST(SourceListTest, ReadSequenceSelectsMemtableVersions) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, weighted_node(kPerson, "a", 0, 1.0f)});
  SeqNo before = 0;
  {
    auto guard = engine->begin_read();
    ASSERT_TRUE(guard);
    // Only the sequence number is kept; the guard is released at the end of the block, before the
    // later commits.
    before = guard->view().published_seq();
  }
  // Id 1 rewrites node "a" with weight 2; id 0 asks for a new node, which becomes id 2.
  commit_or_fail(engine, {weighted_node(kPerson, "a", 1, 2.0f), weighted_node(kPerson, "b", 0, 1.0f)});
  commit_or_fail(engine, {WalOp::DeleteNode{1, 3000}});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  const std::vector<NodeId> ids{1, 2};
  const std::vector<NodeKeyRequest> keys{{kPerson, "a"}, {kPerson, "b"}};

  // At the earlier sequence node 1 still has weight 1, and node 2 did not yet exist, so it is
  // Absent rather than Deleted.
  const SourceList old_list = SourceList::of_view(view, before);
  const auto old_nodes = value_or_fail(old_list.nodes_by_ids(ids));
  ASSERT_TRUE(old_nodes[0]);
  EXPECT_EQ(old_nodes[0]->weight, 1.0f);
  EXPECT_FALSE(old_nodes[1]);
  EXPECT_EQ(value_or_fail(old_list.node_metadata_by_ids(ids))[1].state, NodeMetadataState::Absent);
  const auto old_keys = value_or_fail(old_list.nodes_by_keys(keys));
  ASSERT_TRUE(old_keys[0]);
  EXPECT_EQ(old_keys[0]->id, 1u);
  EXPECT_FALSE(old_keys[1]);

  // At the latest sequence node 1 is Deleted and key "a" resolves to nothing, while key "b" finds
  // node 2.
  const SourceList now = SourceList::of_view(view, view.published_seq());
  EXPECT_EQ(value_or_fail(now.node_metadata_by_ids(ids))[0].state, NodeMetadataState::Deleted);
  EXPECT_FALSE(value_or_fail(now.node_by_id(1)));
  const auto now_keys = value_or_fail(now.nodes_by_keys(keys));
  EXPECT_FALSE(now_keys[0]);
  ASSERT_TRUE(now_keys[1]);
  EXPECT_EQ(now_keys[1]->id, 2u);
}

TEST(SourceListTest, IdsSortDedup) {
  // Sorted ascending, with each value kept once.
  EXPECT_EQ(ids_sort_dedup({5, 3, 5, 1, 3}), (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(ids_sort_dedup({7}), (std::vector<std::uint64_t>{7}));
  // Empty input stays empty.
  EXPECT_TRUE(ids_sort_dedup({}).empty());
}

// Random updates, re-keys, deletions and re-creations spread over flushes and frozen memtables, checked after
// every round against a plain map of what each node should be.
TEST(SourceListTest, RandomHistoryMatchesPlainModel) {
  const unsigned seed = std::random_device{}();
  // Attached to every failure, so a failing history can be replayed by fixing the seed.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // A compaction drops tombstones, which turns "deleted" into "absent"; the model checks the sources as the
  // flushes leave them.
  DbOptions options = immediate_options();
  options.compact_after_n_flushes = 0;
  EngineHandle engine = open_or_die(make_temp_dir(), options);
  ASSERT_TRUE(engine);
  constexpr NodeId kNodes = 10;
  struct ModelNode {
    std::string key;
    float weight = 0.0f;
  };
  std::map<NodeId, std::optional<ModelNode>> model;  // none: deleted
  std::vector<WalOp> setup{WalOp::EnsureNodeLabel{"Person", 0}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    // Id 0 requests a fresh id; the model assumes the ten nodes receive ids 1..10 in commit order.
    setup.push_back(weighted_node(kPerson, "n" + std::to_string(id), 0, 1.0f));
    model[id] = ModelNode{"n" + std::to_string(id), 1.0f};
  }
  commit_or_fail(engine, std::move(setup));
  // Collects every key ever used, including keys left behind by re-keying, so stale keys are also
  // checked to resolve to nothing.
  std::vector<std::string> every_key;
  for (NodeId id = 1; id <= kNodes; ++id) every_key.push_back("n" + std::to_string(id));

  for (int round = 0; round < 24; ++round) {
    std::vector<WalOp> ops;
    std::map<NodeId, bool> touched;
    for (int step = 0; step < 4; ++step) {
      const NodeId id = 1 + rng() % kNodes;
      // A node is touched at most once per round, so a round carries up to four operations.
      if (touched[id]) continue;
      touched[id] = true;
      std::optional<ModelNode>& node = model[id];
      // For a live node, 0 deletes it, 1 re-keys and reweights it, and 2 only reweights; a node
      // already deleted gets no operation here.
      const int choice = static_cast<int>(rng() % 3);
      if (node && choice == 0) {
        ops.push_back(WalOp::DeleteNode{id, 5000});
        node.reset();
      } else if (node) {
        if (choice == 1) node->key = "n" + std::to_string(id) + "r" + std::to_string(round);
        // A distinct weight per round and step, e.g. round 3 step 2 gives 32, so a stale version
        // cannot pass as the current one.
        node->weight = static_cast<float>(round * 10 + step);
        ops.push_back(weighted_node(kPerson, node->key, id, node->weight));
      }
      if (node) every_key.push_back(node->key);
    }
    // A round whose picks all hit deleted nodes has nothing to commit.
    if (!ops.empty()) commit_or_fail(engine, std::move(ops));
    // One in four rounds flushes to a segment, one in four freezes the active memtable, and the
    // rest leave the writes in the active memtable.
    switch (rng() % 4) {
      case 0: flush_all(engine); break;
      case 1: freeze(engine); break;
      default: break;
    }
    // ASSERT inside a helper returns only from the helper, so a fatal failure there must stop the
    // test here.
    if (::testing::Test::HasFatalFailure()) return;

    auto guard = engine->begin_read();
    ASSERT_TRUE(guard);
    const SourceList sources = SourceList::of_view(guard->view(), guard->view().published_seq());
    std::vector<NodeId> ids;
    // Ids 11..13 were never created and must come back Absent.
    for (int i = 0; i < 16; ++i) ids.push_back(1 + rng() % (kNodes + 3));
    const auto records = value_or_fail(sources.nodes_by_ids(ids));
    const auto metadata = value_or_fail(sources.node_metadata_by_ids(ids));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " node " + std::to_string(ids[i]));
      auto it = model.find(ids[i]);
      const bool known = it != model.end();
      const bool live = known && it->second.has_value();
      ASSERT_EQ(records[i].has_value(), live);
      // A node in the model but deleted must still read as Deleted, which holds only while no
      // compaction drops its tombstone.
      EXPECT_EQ(metadata[i].state, live    ? NodeMetadataState::Found
                                   : known ? NodeMetadataState::Deleted
                                           : NodeMetadataState::Absent);
      EXPECT_EQ(value_or_fail(sources.node_by_id(ids[i])).has_value(), live);
      if (!live) continue;
      EXPECT_EQ(records[i]->key, it->second->key);
      EXPECT_EQ(records[i]->weight, it->second->weight);
      EXPECT_EQ(metadata[i].weight, it->second->weight);
    }
    std::vector<NodeKeyRequest> requests;
    for (const std::string& key : every_key) requests.push_back({kPerson, key});
    const auto by_key = value_or_fail(sources.nodes_by_keys(requests));
    ASSERT_EQ(by_key.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " key " + requests[i].key);
      std::optional<NodeId> expected;
      for (const auto& [id, node] : model) {
        // Only a live node holding the key counts; keys carry the node id, so at most one live
        // node can match.
        if (node && node->key == requests[i].key) expected = id;
      }
      ASSERT_EQ(by_key[i].has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(by_key[i]->id, *expected);
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
