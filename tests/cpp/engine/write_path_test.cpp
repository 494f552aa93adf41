// The single-record write requests through a real database: label tokens, node identity by (label, key)
// with replacement semantics, label changes, edges with and without uniqueness, deletions with their edge
// cascade, invalidation, the limits on names, keys and label sets, and replay at reopen.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "engine/database.hpp"
#include "client/writes.hpp"
#include "write_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;

TEST(WritePathTest, LabelTokensAreAllocatedPerSpaceAndSurviveReopen) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    // Node tokens start at 1 and rise by one per new name.
    EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "Person")), 1u);
    EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "City")), 2u);
    // A known name is answered without writing anything.
    const std::uint64_t log = log_bytes(dir);
    const SeqNo seq = published_seq(engine);
    EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "Person")), 1u);
    EXPECT_EQ(log_bytes(dir), log);
    EXPECT_EQ(published_seq(engine), seq);
    // The edge space counts on its own, and a name may live in both.
    EXPECT_EQ(value_or_die(ensure_edge_label(as_database(engine), "Person")), 1u);
    EXPECT_EQ(error_text(ensure_node_label(as_database(engine), "trailing ")),
              "invalid operation: label token name must not contain leading or trailing whitespace");
    // 256 bytes is one past the limit; the 255-byte name below is accepted and gets 3.
    EXPECT_EQ(error_text(ensure_edge_label(as_database(engine), std::string(256, 'x'))),
              "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256");
    EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), std::string(255, 'x'))), 3u);
    // Forced close, so the tokens come back through replay at reopen.
    ASSERT_TRUE(engine->close(/*force=*/true));
  }
  EngineHandle engine = open_or_die(dir, immediate_options());
  EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "City")), 2u);
  // A refused name used up no token.
  EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "Country")), 4u);
  // The edge space holds only "Person" (1), so "KNOWS" gets 2.
  EXPECT_EQ(value_or_die(ensure_edge_label(as_database(engine), "KNOWS")), 2u);
}

TEST(WritePathTest, UpsertNodeResolvesByLabelAndKeyAndReplacesTheRecord) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  // The last argument is the weight, read back below as 0.5 after replacement.
  const NodeId id = value_or_die(upsert_node(as_database(engine), node_input({"A", "B"}, "k", props_of("v", 1), 2.0f)));
  const NodeRecord first = *node_of(engine, id);

  // Same key under one of its labels: the same node, replaced whole (labels too).
  NodeInput again = node_input({"A", "C"}, "k", props_of("w", 2), 0.5f);
  // Entries come back sorted by index with duplicates summed: index 5 gets 1.0 + 0.25 = 1.25.
  again.sparse_vector = std::vector<SparseEntry>{{5, 1.0f}, {2, 0.5f}, {5, 0.25f}};
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), std::move(again))), id);
  const NodeRecord second = *node_of(engine, id);
  // Replacement keeps created_at while every other field takes the new input.
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GE(second.updated_at, first.updated_at);
  EXPECT_FALSE(second.props.contains("v"));
  EXPECT_EQ(second.props.find("w")->as_int(), 2);
  EXPECT_EQ(second.weight, 0.5f);
  EXPECT_EQ(std::vector<LabelId>(second.labels.begin(), second.labels.end()),
            (std::vector<LabelId>{*node_label_token(engine, "A"), *node_label_token(engine, "C")}));
  EXPECT_EQ(second.sparse_vector, (std::vector<SparseEntry>{{2, 0.5f}, {5, 1.25f}}));
  // B was given up: its (label, key) pair is free for a new node.
  const NodeId other = value_or_die(upsert_node(as_database(engine), node_input({"B"}, "k")));
  EXPECT_NE(other, id);
  // Now "k" under A and under B names two different nodes.
  EXPECT_EQ(error_text(upsert_node(as_database(engine), node_input({"B", "A"}, "k"))),
            fmt::format("invalid operation: node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        id, other));
}

TEST(WritePathTest, NodeInputLimits) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("L" + std::to_string(i));
  std::vector<std::string> eleven = ten;
  eleven.push_back("L10");
  struct Case {
    NodeInput input;
    std::string outcome;
  };
  std::vector<Case> cases;
  // 65535 bytes is the largest accepted key; one more byte is refused.
  cases.push_back({node_input({"A"}, std::string(65535, 'k')), "ok"});
  cases.push_back({node_input({"A"}, std::string(65536, 'k')),
                   "invalid operation: node key must be at most 65535 UTF-8 bytes, got 65536"});
  cases.push_back({node_input(ten, "ten"), "ok"});
  cases.push_back({node_input(eleven, "eleven"), "invalid operation: node label set must contain at most 10 labels"});
  cases.push_back({node_input({}, "none"), "invalid operation: node label set must contain at least one label"});
  cases.push_back({node_input({"A", "A"}, "dup"), "invalid operation: node label set contains duplicate label 'A'"});
  cases.push_back({node_input({"A", ""}, "empty"), "invalid operation: label token name must not be empty"});
  NodeInput dense = node_input({"A"}, "dense");
  // Even an empty dense vector is refused because the options set no dense dimension.
  dense.dense_vector = std::vector<float>{};
  cases.push_back({std::move(dense),
                   "invalid operation: dense vector writes are not configured; open the database with a dense vector "
                   "dimension before writing dense vectors"});
  NodeInput negative = node_input({"A"}, "neg");
  negative.sparse_vector = std::vector<SparseEntry>{{1, -1.0f}};
  cases.push_back({std::move(negative), "invalid operation: sparse vector weights must be non-negative"});
  for (Case& c : cases) {
    // A short prefix of the key tags each failure without printing 65536 bytes.
    const std::string key = c.input.key.substr(0, 10);
    EXPECT_EQ(error_text(upsert_node(as_database(engine), std::move(c.input))), c.outcome) << key;
  }
  // The refused inputs took no id and no label token: the next node and label follow the accepted ones.
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"Z"}, "z"))), 3u);
  EXPECT_EQ(*node_label_token(engine, "Z"), 12u);
}

TEST(WritePathTest, AddAndRemoveNodeLabel) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  const NodeId a = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "k")));
  const NodeId b = value_or_die(upsert_node(as_database(engine), node_input({"B"}, "k")));
  const std::int64_t created = node_of(engine, a)->created_at;

  // Nothing changes: no write at all.
  const std::uint64_t log = log_bytes(dir);
  EXPECT_FALSE(value_or_die(add_node_label(as_database(engine), a, "A")));
  EXPECT_FALSE(value_or_die(remove_node_label(as_database(engine), a, "Never")));
  EXPECT_FALSE(value_or_die(remove_node_label(as_database(engine), a, "B")));
  EXPECT_EQ(log_bytes(dir), log);

  // b holds (B, k), so a cannot take label B with the same key.
  EXPECT_EQ(error_text(add_node_label(as_database(engine), a, "B")),
            fmt::format("invalid operation: node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        a, b));
  EXPECT_EQ(error_text(add_node_label(as_database(engine), 99, "A")), "invalid operation: node 99 does not exist");
  EXPECT_EQ(error_text(add_node_label(as_database(engine), a, " x")),
            "invalid operation: label token name must not contain leading or trailing whitespace");
  // The node has only A at this point.
  EXPECT_EQ(error_text(remove_node_label(as_database(engine), a, "A")),
            "invalid operation: cannot remove the last node label");

  EXPECT_TRUE(value_or_die(add_node_label(as_database(engine), a, "C")));
  NodeRecord node = *node_of(engine, a);
  // A and C now; created_at stays unchanged by label changes.
  EXPECT_EQ(node.labels.count(), 2);
  EXPECT_EQ(node.created_at, created);
  // The new membership is a key holder like any other.
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"C", "A"}, "k"))), a);

  // Eight more labels bring the node to ten, the limit.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(value_or_die(add_node_label(as_database(engine), a, "M" + std::to_string(i))));
  }
  EXPECT_EQ(error_text(add_node_label(as_database(engine), a, "Eleventh")),
            "invalid operation: node label set must contain at most 10 labels");
  // The refused label got no token.
  EXPECT_FALSE(node_label_token(engine, "Eleventh"));

  EXPECT_TRUE(value_or_die(remove_node_label(as_database(engine), a, "A")));
  EXPECT_FALSE(node_of(engine, a)->labels.contains(*node_label_token(engine, "A")));
  // A gave up "k": the pair resolves to a new node now, not to the old holder.
  const NodeId fresh = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "k")));
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
}

// After the first flush the segment lists the node under A, while the later relabelling lives only
// in the memtable.
TEST(WritePathTest, KeyLookupSeesRelabellingOverFlushedVersions) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  const NodeId id = value_or_die(upsert_node(as_database(engine), node_input({"A", "B"}, "k")));
  ASSERT_TRUE(flush_now(engine));
  // The segment still lists the node under A; the memtable's newer version has dropped it.
  ASSERT_TRUE(value_or_die(remove_node_label(as_database(engine), id, "A")));
  const NodeId fresh = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "k")));
  // The newer memtable version wins, so (A, k) no longer finds the flushed node.
  EXPECT_NE(fresh, id);
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"B"}, "k"))), id);
  // The same once everything is in segments.
  ASSERT_TRUE(flush_now(engine));
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "k"))), fresh);
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"B"}, "k"))), id);
}

TEST(WritePathTest, UpsertEdgeWithAndWithoutUniqueness) {
  for (const bool unique : {false, true}) {
    DbOptions options = immediate_options();
    options.edge_uniqueness = unique;
    EngineHandle engine = open_or_die(make_temp_dir(), options);
    // The last two arguments are properties and weight; the bounded validity interval is set by
    // hand.
    EdgeInput bounded = edge_input(1, 2, "E", props_of("n", 1), 0.25f);
    bounded.valid_from = 5;
    bounded.valid_to = 50;
    const EdgeId first = value_or_die(upsert_edge(as_database(engine), std::move(bounded)));
    const EdgeRecord before = *edge_of(engine, first);
    EXPECT_EQ(before.valid_from, 5);
    EXPECT_EQ(before.valid_to, 50);
    ASSERT_TRUE(flush_now(engine));
    // The first edge is flushed, so any identity lookup must read the segment.
    const EdgeId second = value_or_die(upsert_edge(as_database(engine), edge_input(1, 2, "E")));
    // Without uniqueness every upsert creates a new edge and the old one stays.
    if (!unique) {
      EXPECT_NE(second, first);
      EXPECT_TRUE(edge_of(engine, first));
      continue;
    }
    // The same edge, replaced: created_at kept, valid_from back to it, valid_to open-ended.
    EXPECT_EQ(second, first) << "unique";
    const EdgeRecord after = *edge_of(engine, first);
    EXPECT_EQ(after.created_at, before.created_at);
    // Replacement drops the earlier interval: valid_from becomes created_at and valid_to the
    // open-ended INT64_MAX.
    EXPECT_EQ(after.valid_from, before.created_at);
    EXPECT_EQ(after.valid_to, INT64_MAX);
    EXPECT_TRUE(after.props.empty());
    // Another label or direction is another triple.
    EXPECT_NE(value_or_die(upsert_edge(as_database(engine), edge_input(2, 1, "E"))), first);
    EXPECT_NE(value_or_die(upsert_edge(as_database(engine), edge_input(1, 2, "F"))), first);
  }
}

// Edges sit in a segment and in the memtable, so the cascade has to find both.
TEST(WritePathTest, DeleteNodeTakesItsCurrentEdgesAlong) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  const NodeId a = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "a")));
  const NodeId b = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "b")));
  const NodeId c = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "c")));
  const EdgeId flushed = value_or_die(upsert_edge(as_database(engine), edge_input(a, b, "E")));
  ASSERT_TRUE(flush_now(engine));
  const EdgeId incoming = value_or_die(upsert_edge(as_database(engine), edge_input(c, a, "F")));
  const EdgeId loop = value_or_die(upsert_edge(as_database(engine), edge_input(a, a, "E")));
  EdgeInput expired = edge_input(a, c, "E");
  // An interval of 0 to 1 lies in the past, so this edge is not current and survives the cascade.
  expired.valid_from = 0;
  expired.valid_to = 1;
  const EdgeId past = value_or_die(upsert_edge(as_database(engine), std::move(expired)));
  const EdgeId unrelated = value_or_die(upsert_edge(as_database(engine), edge_input(b, c, "E")));

  ASSERT_TRUE(delete_node(as_database(engine), a));
  EXPECT_FALSE(node_of(engine, a));
  EXPECT_FALSE(edge_of(engine, flushed));
  EXPECT_FALSE(edge_of(engine, incoming));
  EXPECT_FALSE(edge_of(engine, loop));
  // Not valid now, so not a current edge of the node.
  EXPECT_TRUE(edge_of(engine, past));
  EXPECT_TRUE(edge_of(engine, unrelated));
  // Unknown ids are deleted without complaint; so are edges.
  EXPECT_TRUE(delete_node(as_database(engine), 12345));
  EXPECT_TRUE(delete_edge(as_database(engine), 777));
  ASSERT_TRUE(delete_edge(as_database(engine), unrelated));
  EXPECT_FALSE(edge_of(engine, unrelated));
}

TEST(WritePathTest, InvalidateEdgeReturnsTheNewVersion) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  const EdgeId id = value_or_die(upsert_edge(as_database(engine), edge_input(1, 2, "E", props_of("p", 7))));
  const EdgeRecord before = *edge_of(engine, id);
  // Invalidation writes a new version with only valid_to changed and returns it.
  auto invalidated = value_or_die(invalidate_edge(as_database(engine), id, 42));
  ASSERT_TRUE(invalidated);
  EXPECT_EQ(invalidated->valid_to, 42);
  EXPECT_EQ(invalidated->valid_from, before.valid_from);
  EXPECT_EQ(invalidated->created_at, before.created_at);
  EXPECT_EQ(invalidated->props, before.props);
  // The returned version has a later sequence number and is what a read now sees.
  EXPECT_GT(invalidated->seq, before.seq);
  EXPECT_EQ(*edge_of(engine, id), *invalidated);

  const std::uint64_t log = log_bytes(dir);
  // An unknown edge yields an empty result rather than an error.
  EXPECT_FALSE(value_or_die(invalidate_edge(as_database(engine), 999, 1)));
  ASSERT_TRUE(delete_edge(as_database(engine), id));
  const std::uint64_t after_delete = log_bytes(dir);
  EXPECT_GT(after_delete, log);
  // Invalidating a deleted edge returns nothing and writes nothing.
  EXPECT_FALSE(value_or_die(invalidate_edge(as_database(engine), id, 1)));
  EXPECT_EQ(log_bytes(dir), after_delete);
}

TEST(WritePathTest, ReopenReplaysEveryWriteInBothLogModes) {
  // Runs once with immediate logging and once with default options.
  for (const bool immediate : {true, false}) {
    const std::string dir = make_temp_dir();
    DbOptions options = immediate ? immediate_options() : DbOptions{};
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    NodeId removed = 0;
    {
      EngineHandle engine = open_or_die(dir, options);
      const NodeId a = value_or_die(upsert_node(as_database(engine), node_input({"A", "B"}, "a", props_of("x", 1))));
      const NodeId b = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "b")));
      removed = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "gone")));
      ASSERT_TRUE(value_or_die(add_node_label(as_database(engine), b, "C")));
      ASSERT_TRUE(value_or_die(remove_node_label(as_database(engine), a, "B")));
      const EdgeId e = value_or_die(upsert_edge(as_database(engine), edge_input(a, b, "E")));
      // valid_to is set far in the future, so the edge stays current.
      ASSERT_TRUE(value_or_die(invalidate_edge(as_database(engine), e, 1'000'000'000'000'000)));
      ASSERT_TRUE(
          value_or_die(batch_upsert_nodes(as_database(engine), {node_input({"D"}, "d1"), node_input({"D"}, "d2")}))
              .size() == 2);
      ASSERT_TRUE(delete_node(as_database(engine), removed));
      // Ids 1 to 5 cover a, b, "gone", d1 and d2; id 3 is expected to be missing.
      for (NodeId id = 1; id <= 5; ++id) {
        if (auto node = node_of(engine, id)) nodes.push_back(*node);
      }
      edges.push_back(*edge_of(engine, e));
      if (!immediate) {
        // In the non-immediate mode a Sync request is submitted before the forced close, so the
        // replay can bring back every write.
        ASSERT_TRUE(expect_reply<core_reply::Unit>(engine->submit_core_write_request(core_op::Sync{})));
      }
      ASSERT_TRUE(engine->close(/*force=*/true));
    }
    EngineHandle engine = open_or_die(dir, options);
    std::vector<NodeRecord> replayed;
    for (NodeId id = 1; id <= 5; ++id) {
      if (auto node = node_of(engine, id)) replayed.push_back(*node);
    }
    EXPECT_EQ(replayed, nodes) << (immediate ? "immediate" : "group commit");
    EXPECT_FALSE(node_of(engine, removed));
    EXPECT_EQ(*edge_of(engine, edges[0].id), edges[0]);
    // Counters continue after the replayed ids and tokens.
    EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "new"))), 6u);
    // A, B, C and D took node tokens 1 to 4, so "New" gets 5.
    EXPECT_EQ(value_or_die(ensure_node_label(as_database(engine), "New")), 5u);
  }
}

TEST(WritePathTest, DatabaseFacadeSubmitsEachRequest) {
  auto db = Database::open(make_temp_dir(), [] {
    DatabaseOptions options;
    options.wal_immediate = true;
    return options;
  }());
  ASSERT_TRUE(db) << db.error().display();
  const NodeId a = value_or_die(upsert_node(*db, node_input({"P"}, "a")));
  const NodeId b = value_or_die(upsert_node(*db, node_input({"P"}, "b")));
  // "P" already got node token 1 from the first upsert.
  EXPECT_EQ(value_or_die(ensure_node_label(*db, "P")), 1u);
  EXPECT_EQ(value_or_die(ensure_edge_label(*db, "E")), 1u);
  const EdgeId e = value_or_die(upsert_edge(*db, edge_input(a, b, "E")));
  EXPECT_TRUE(value_or_die(add_node_label(*db, a, "Q")));
  EXPECT_TRUE(value_or_die(remove_node_label(*db, a, "Q")));
  EXPECT_TRUE(value_or_die(invalidate_edge(*db, e, 5)));
  EXPECT_EQ(value_or_die(batch_upsert_edges(*db, {edge_input(a, b, "E")})).size(), 1u);
  GraphPatchRequest patch;
  patch.upsert_nodes.push_back(node_input({"P"}, "c"));
  // Two nodes came before, so the patch's node gets id 3.
  EXPECT_EQ(value_or_die(graph_patch(*db, std::move(patch))).node_ids, (std::vector<NodeId>{3}));
  EXPECT_EQ(value_or_die(prune(*db, prune_request(std::nullopt, 2.0f, "P"))), (PruneResult{3, 1}));
  EXPECT_TRUE(delete_edge(*db, e));
  EXPECT_TRUE(delete_node(*db, a));
  ASSERT_TRUE(db->close(false));
  // After close, requests fail with "database is closed", and still do after release.
  EXPECT_EQ(error_text(upsert_node(*db, node_input({"P"}, "late"))), "database is closed");
  db->release();
  EXPECT_EQ(error_text(upsert_node(*db, node_input({"P"}, "late"))), "database is closed");
}

}  // namespace
}  // namespace velvaroot
