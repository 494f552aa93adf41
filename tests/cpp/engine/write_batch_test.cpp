// The multi-record writes: batch upserts, graph patches and explicit prunes, each one atomic commit, and the
// node selection they rest on (label members across sources, prune candidates).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "engine/write/write_node_selection.hpp"
#include "write_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;

TEST(WriteBatchTest, BatchUpsertNodesResolvesWithinTheBatch) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  // Two inputs of one (label, key): one node, the second input's version wins.
  auto ids = value_or_die(batch_upsert_nodes(
      as_database(engine), {node_input({"A"}, "k", props_of("v", 1)), node_input({"A"}, "k", props_of("v", 2))}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(node_of(engine, ids[0])->props.find("v")->as_int(), 2);

  // A committed node holds "m" under A and B. The first input keeps B only, which frees (A, "m"): the second
  // input then makes a new node instead of resolving to the committed one.
  const NodeId held = value_or_die(upsert_node(as_database(engine), node_input({"A", "B"}, "m")));
  ids = value_or_die(batch_upsert_nodes(as_database(engine), {node_input({"B"}, "m"), node_input({"A"}, "m")}));
  EXPECT_EQ(ids[0], held);
  EXPECT_NE(ids[1], held);
  EXPECT_EQ(node_of(engine, held)->labels.count(), 1);

  // The same within one batch for a node the batch itself creates: the second input resolves to it and
  // drops A, so the third makes another node; the fourth finds the first again under B, and the fifth the
  // third under A.
  ids = value_or_die(
      batch_upsert_nodes(as_database(engine),
                         {node_input({"A", "B"}, "n"), node_input({"B"}, "n", props_of("v", 1)), node_input({"A"}, "n"),
                          node_input({"B", "C"}, "n"), node_input({"A"}, "n", props_of("v", 3))}));
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[0]);
  EXPECT_EQ(ids[3], ids[0]);
  EXPECT_EQ(ids[4], ids[2]);
  EXPECT_EQ(node_of(engine, ids[0])->labels.count(), 2);
  EXPECT_EQ(node_of(engine, ids[2])->props.find("v")->as_int(), 3);
  // An input naming a node the batch created under one label and a committed node under another is a key
  // conflict.
  const auto conflict = batch_upsert_nodes(as_database(engine), {node_input({"D"}, "n"), node_input({"D", "B"}, "n")});
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().message().find("node key conflict for key 'n'"), std::string::npos)
      << conflict.error().message();
}

TEST(WriteBatchTest, OneBadInputRefusesTheWholeBatch) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  const NodeId a = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "a")));
  const NodeId b = value_or_die(upsert_node(as_database(engine), node_input({"B"}, "b")));
  const std::uint64_t log = log_bytes(dir);
  struct Case {
    std::vector<NodeInput> inputs;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back({{node_input({"New1"}, "x"), node_input({"New2"}, "y"), node_input({"b\x01d"}, "z")},
                   "invalid operation: label token name must not contain ASCII control characters or NUL"});
  cases.push_back({{node_input({"New1"}, "x"), node_input({"A"}, std::string(70000, 'k'))},
                   "invalid operation: node key must be at most 65535 UTF-8 bytes, got 70000"});
  for (Case& c : cases) {
    auto refused = batch_upsert_nodes(as_database(engine), std::move(c.inputs));
    EXPECT_EQ(error_text(refused), c.outcome);
  }
  // A key conflict in the last input: "x" is a's key under A and b's under B.
  ASSERT_TRUE(upsert_node(as_database(engine), node_input({"B"}, "a")));
  const std::uint64_t after_one = log_bytes(dir);
  EXPECT_GT(after_one, log);
  auto conflict = batch_upsert_nodes(as_database(engine), {node_input({"C"}, "c"), node_input({"A", "B"}, "a")});
  EXPECT_EQ(error_text(conflict), fmt::format("invalid operation: node key conflict for key 'a': requested label "
                                              "memberships resolve to node IDs {} and 3",
                                              a));
  EXPECT_EQ(log_bytes(dir), after_one);

  // Nothing of the refused batches was written and no id or token was used up.
  EXPECT_FALSE(node_label_token(engine, "New1"));
  EXPECT_FALSE(node_label_token(engine, "C"));
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "next"))), 4u);
  EXPECT_EQ(node_of(engine, a)->key, "a");
  EXPECT_EQ(node_of(engine, b)->key, "b");

  // Edges: one input with an invalid label refuses all of them.
  auto edges = batch_upsert_edges(as_database(engine), {edge_input(a, b, "E"), edge_input(b, a, "")});
  EXPECT_EQ(error_text(edges), "invalid operation: label token name must not be empty");
  EXPECT_EQ(value_or_die(upsert_edge(as_database(engine), edge_input(a, b, "E"))), 1u);
  EXPECT_TRUE(value_or_die(batch_upsert_edges(as_database(engine), {})).empty());
}

TEST(WriteBatchTest, BatchUpsertEdgesUnderUniqueness) {
  for (const bool unique : {false, true}) {
    DbOptions options = immediate_options();
    options.edge_uniqueness = unique;
    EngineHandle engine = open_or_die(make_temp_dir(), options);
    const EdgeId committed = value_or_die(upsert_edge(as_database(engine), edge_input(1, 2, "E")));
    ASSERT_TRUE(flush_now(engine));
    auto ids = value_or_die(
        batch_upsert_edges(as_database(engine), {edge_input(3, 4, "E", props_of("n", 1)), edge_input(1, 2, "E"),
                                                 edge_input(3, 4, "E", props_of("n", 2)), edge_input(3, 4, "F")}));
    ASSERT_EQ(ids.size(), 4u);
    if (unique) {
      EXPECT_EQ(ids[0], ids[2]);
      EXPECT_EQ(ids[1], committed);
      EXPECT_EQ(edge_of(engine, ids[0])->props.find("n")->as_int(), 2);
    } else {
      EXPECT_EQ(std::set<EdgeId>(ids.begin(), ids.end()).size(), 4u);
      EXPECT_NE(ids[1], committed);
    }
    EXPECT_NE(ids[3], ids[0]);
  }
}

TEST(WriteBatchTest, GraphPatchPlansItsPartsInOrder) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  const NodeId old_a = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "a")));
  const NodeId old_b = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "b")));
  const EdgeId committed = value_or_die(upsert_edge(as_database(engine), edge_input(old_a, old_b, "E")));
  const EdgeId removed = value_or_die(upsert_edge(as_database(engine), edge_input(old_b, old_a, "E")));
  ASSERT_TRUE(flush_now(engine));

  GraphPatchRequest patch;
  patch.upsert_nodes = {node_input({"N"}, "c"), node_input({"N"}, "a", props_of("again", 1))};
  // Edge 0 is written and then invalidated by the same patch; edge 1 touches a node the patch deletes.
  patch.upsert_edges = {edge_input(old_a, old_b, "F"), edge_input(old_b, 100, "F")};
  patch.invalidate_edges = {{committed, 7}, {987654, 1}};
  patch.delete_edge_ids = {removed, removed};
  patch.delete_node_ids = {100, 100};
  const GraphPatchResult result = value_or_die(graph_patch(as_database(engine), std::move(patch)));
  ASSERT_EQ(result.node_ids.size(), 2u);
  EXPECT_EQ(result.node_ids[1], old_a);
  EXPECT_EQ(node_of(engine, old_a)->props.find("again")->as_int(), 1);
  ASSERT_EQ(result.edge_ids.size(), 2u);
  EXPECT_EQ(edge_of(engine, committed)->valid_to, 7);
  EXPECT_FALSE(edge_of(engine, removed));
  // Written for node 100, which the patch deleted: deleted with it.
  EXPECT_FALSE(edge_of(engine, result.edge_ids[1]));
  EXPECT_TRUE(edge_of(engine, result.edge_ids[0]));

  const GraphPatchResult empty = value_or_die(graph_patch(as_database(engine), GraphPatchRequest{}));
  EXPECT_TRUE(empty.node_ids.empty() && empty.edge_ids.empty());
  // An edge the patch writes and invalidates ends with the new valid_to.
  GraphPatchRequest third;
  third.upsert_edges = {edge_input(old_a, old_b, "G")};
  const EdgeId next_id = result.edge_ids[1] + 1;
  third.invalidate_edges = {{next_id, 55}};
  const GraphPatchResult written = value_or_die(graph_patch(as_database(engine), std::move(third)));
  ASSERT_EQ(written.edge_ids, (std::vector<EdgeId>{next_id}));
  const EdgeRecord edge = *edge_of(engine, next_id);
  EXPECT_EQ(edge.valid_to, 55);
  EXPECT_EQ(edge.valid_from, edge.created_at);

  // A bad node input refuses the patch before anything else is planned.
  GraphPatchRequest bad;
  bad.delete_node_ids = {old_a};
  bad.upsert_nodes = {node_input({}, "x")};
  EXPECT_EQ(error_text(graph_patch(as_database(engine), std::move(bad))),
            "invalid operation: node label set must contain at least one label");
  EXPECT_TRUE(node_of(engine, old_a));
}

TEST(WriteBatchTest, PruneDeletesMatchingNodesWithTheirEdges) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  const NodeId light_a = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "a", {}, 0.25f)));
  const NodeId light_b = value_or_die(upsert_node(as_database(engine), node_input({"M"}, "b", {}, 0.5f)));
  const NodeId heavy = value_or_die(upsert_node(as_database(engine), node_input({"N"}, "c", {}, 0.75f)));
  const EdgeId between = value_or_die(upsert_edge(as_database(engine), edge_input(light_a, light_b, "E")));
  const EdgeId to_heavy = value_or_die(upsert_edge(as_database(engine), edge_input(heavy, light_a, "E")));
  ASSERT_TRUE(flush_now(engine));

  struct Case {
    PruneRequest request;
    std::string outcome;
  };
  const Case refused[] = {
      {prune_request(std::nullopt, std::nullopt),
       "invalid operation: Prune policy must set at least max_age_ms or max_weight"},
      {prune_request(0, std::nullopt), "invalid operation: max_age_ms must be positive"},
      {prune_request(std::nullopt, -1.0f), "invalid operation: max_weight must be non-negative and not NaN"},
      {prune_request(std::nullopt, 1.0f, " N"),
       "invalid operation: label token name must not contain leading or trailing whitespace"},
  };
  for (const Case& c : refused) EXPECT_EQ(error_text(prune(as_database(engine), c.request)), c.outcome);

  // Nothing is that light, nothing is that old.
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(std::nullopt, 0.1f))), (PruneResult{0, 0}));
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(3'600'000, std::nullopt))), (PruneResult{0, 0}));
  // A label never seen gets its token, and matches nothing.
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(std::nullopt, 1.0f, "Unseen"))), (PruneResult{0, 0}));
  EXPECT_TRUE(node_label_token(engine, "Unseen"));

  // Two light nodes joined by one edge: two nodes, two distinct edges (the shared one once). A weight equal
  // to the limit is pruned.
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(std::nullopt, 0.5f))), (PruneResult{2, 2}));
  EXPECT_FALSE(node_of(engine, light_a));
  EXPECT_FALSE(node_of(engine, light_b));
  EXPECT_FALSE(edge_of(engine, between));
  EXPECT_FALSE(edge_of(engine, to_heavy));
  EXPECT_TRUE(node_of(engine, heavy));

  // With a label: only members of the label, as their newest version says.
  const NodeId relabelled = value_or_die(upsert_node(as_database(engine), node_input({"N", "M"}, "d", {}, 0.1f)));
  ASSERT_TRUE(flush_now(engine));
  ASSERT_TRUE(value_or_die(remove_node_label(as_database(engine), relabelled, "N")));
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(std::nullopt, 1.0f, "N"))), (PruneResult{1, 0}));
  EXPECT_FALSE(node_of(engine, heavy));
  EXPECT_TRUE(node_of(engine, relabelled));

  // By age: a node last updated before now minus the age goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(value_or_die(prune(as_database(engine), prune_request(1, std::nullopt))), (PruneResult{1, 0}));
  EXPECT_FALSE(node_of(engine, relabelled));
}

// A reader sees all of a batch or none of it, whatever the moment it takes its view.
TEST(WriteBatchTest, ReadersSeeWholeBatches) {
  DbOptions options;
  options.memtable_flush_threshold = 0;
  EngineHandle engine = open_or_die(make_temp_dir(), options);
  constexpr int kBatch = 50;
  ASSERT_EQ(value_or_die(ensure_node_label(as_database(engine), "B")), 1u);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> looks{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto guard = engine->begin_read();
      if (!guard) break;
      const std::uint64_t seen =
          guard->view().sources().active_memtable->count_nodes_with_label(1, guard->view().published_seq());
      if (seen % kBatch != 0) ++torn;
      ++looks;
    }
  });
  // The reader is looking before the first batch, however late a busy machine schedules it.
  while (looks.load() == 0) std::this_thread::yield();
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<NodeInput> inputs;
    for (int i = 0; i < kBatch; ++i) inputs.push_back(node_input({"B"}, std::to_string(batch * kBatch + i)));
    ASSERT_TRUE(batch_upsert_nodes(as_database(engine), std::move(inputs)));
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(looks.load(), 0);
}

TEST(WriteBatchTest, LabelMembersAcrossSourcesFollowTheNewestVersion) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  const NodeId a = value_or_die(upsert_node(as_database(engine), node_input({"L", "X"}, "a")));
  const NodeId b = value_or_die(upsert_node(as_database(engine), node_input({"L"}, "b")));
  const NodeId c = value_or_die(upsert_node(as_database(engine), node_input({"L"}, "c")));
  ASSERT_TRUE(flush_now(engine));
  // b in two segments, a relabelled and c deleted in newer sources.
  ASSERT_TRUE(upsert_node(as_database(engine), node_input({"L"}, "b")));
  ASSERT_TRUE(flush_now(engine));
  ASSERT_TRUE(value_or_die(remove_node_label(as_database(engine), a, "L")));
  ASSERT_TRUE(delete_node(as_database(engine), c));
  const NodeId d = value_or_die(upsert_node(as_database(engine), node_input({"L"}, "d")));

  auto access = engine->lock_runtime();
  ASSERT_TRUE(access);
  const WriteSources sources = live_write_sources(*access.runtime);
  const LabelId label = access.runtime->labels->registry.catalog.node_labels.id_of("L").value();
  EXPECT_EQ(value_or_die(label_member_ids_across_sources(sources, label)), (std::vector<NodeId>{b, d}));
  EXPECT_TRUE(value_or_die(label_member_ids_across_sources(sources, 999)).empty());
  // Over the active memtable alone, the candidates are the answer, sorted and deduplicated.
  WriteSources active_only = sources;
  active_only.frozen = {};
  active_only.segments = {};
  EXPECT_EQ(value_or_die(confirm_label_members(active_only, {5, 3, 5}, label)), (std::vector<NodeId>{3, 5}));
  EXPECT_EQ(value_or_die(confirm_label_members(sources, {d, a, c, b, d}, label)), (std::vector<NodeId>{b, d}));
}

}  // namespace
}  // namespace velvaroot
