// What a compaction must not change for readers: the planner statistics of its output (counted afresh
// from the merged data), the edges of a node whose newest version a prune policy does not select because
// it still sits in a memtable, and which edge a lookup by (from, to, label) answers when several edges
// share that triple.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "compaction_testing.hpp"
#include "database_testing.hpp"
#include "engine/compaction/background_compaction.hpp"
#include "engine/compaction/compaction_install.hpp"
#include "engine/database.hpp"
#include "client/lookups.hpp"
#include "client/reads.hpp"
#include "client/writes.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "engine/read/read_view.hpp"
#include "engine_testing.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

DatabaseOptions manual_options() {
  DatabaseOptions options;
  options.wal_immediate = true;
  options.memtable_flush_threshold = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class CompactionReadsTest : public ::testing::Test {
 protected:
  void open(DatabaseOptions options = manual_options()) {
    auto opened = Database::open(dir_, options);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void reopen(DatabaseOptions options = manual_options()) {
    ASSERT_TRUE(db_->close(false));
    db_.reset();
    open(options);
  }
  NodeId node(const std::string& label, const std::string& key, std::int64_t n, float weight = 1.0f) {
    NodeInput input;
    input.labels = {label};
    input.key = key;
    input.props.set("n", PropValue::integer(n));
    input.weight = weight;
    auto id = upsert_node(*db_, std::move(input));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  EdgeId edge(NodeId from, NodeId to, const std::string& label = "E") {
    EdgeInput input;
    input.from = from;
    input.to = to;
    input.label = label;
    auto id = upsert_edge(*db_, std::move(input));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }
  void flush() {
    auto flushed = db_->flush();
    ASSERT_TRUE(flushed) << flushed.error().display();
  }
  void compact() {
    auto compacted = db_->compact();
    ASSERT_TRUE(compacted && *compacted) << (compacted ? "nothing merged" : compacted.error().display());
  }
  std::vector<std::shared_ptr<const SegmentReader>> segments() {
    return db_->engine()->current_view()->sources().segments;
  }
  bool edge_visible(EdgeId id) {
    auto found = lookup_edge(*db_, id);
    EXPECT_TRUE(found) << found.error().display();
    return found && *found;
  }
  EdgeId by_triple(NodeId from, NodeId to, const std::string& label = "E") {
    auto found = lookup_edge_by_triple(*db_, from, to, label);
    EXPECT_TRUE(found) << found.error().display();
    return found && *found ? (*found)->id : 0;
  }

  std::string dir_ = testing::make_temp_dir() + "/db";
  std::optional<Database> db_;
};

// ---- Planner statistics of a compaction output ---------------------------------------------------------

// Counts taken from the reads, keyed by label token, to hold the statistics against.
struct Counted {
  std::map<LabelId, std::uint64_t> nodes_per_label;
  std::map<LabelId, std::pair<NodeId, NodeId>> id_bounds;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::map<LabelId, std::uint64_t> edges_per_label;
  std::set<NodeId> sources;
};

TEST_F(CompactionReadsTest, CompactionOutputCarriesStatisticsThatMatchTheData) {
  open();
  // Three segments with overwrites, a deletion of a node (taking its edges) and of an edge, so that the
  // full merge runs and the output's counts differ from the inputs' sums.
  std::vector<NodeId> a;
  std::vector<NodeId> b;
  for (int i = 0; i < 6; ++i) a.push_back(node("A", fmt::format("a{}", i), i));
  for (int i = 0; i < 3; ++i) b.push_back(node("B", fmt::format("b{}", i), i));
  std::vector<EdgeId> edges;
  for (int i = 0; i < 6; ++i) edges.push_back(edge(a[i], b[i % 3]));
  flush();
  node("A", "a0", 10);  // a new version of a0
  edges.push_back(edge(b[0], a[1], "F"));
  edges.push_back(edge(b[1], a[2], "F"));
  flush();
  ASSERT_TRUE(delete_node(*db_, a[5]));
  ASSERT_TRUE(delete_edge(*db_, edges[0]));
  a.push_back(node("A", "a6", 6));
  flush();
  compact();
  ASSERT_EQ(segments().size(), 1u);

  const auto count = [&] {
    Counted c;
    RuntimeAccess access = db_->engine()->lock_runtime();
    const auto& names = access.runtime->labels->registry;
    for (const char* label : {"A", "B"}) {
      const LabelId token = names.node_names.at(label);
      const std::vector<std::string> labels{label};
      auto ids = nodes_by_labels(*db_, labels);
      EXPECT_TRUE(ids);
      if (!ids || ids->empty()) continue;
      c.nodes_per_label[token] = ids->size();
      c.id_bounds[token] = {*std::min_element(ids->begin(), ids->end()), *std::max_element(ids->begin(), ids->end())};
      c.nodes += ids->size();
    }
    for (const EdgeId id : edges) {
      auto found = lookup_edge(*db_, id);
      EXPECT_TRUE(found);
      if (!found || !*found) continue;
      ++c.edges;
      ++c.edges_per_label[names.edge_names.at((*found)->label)];
      c.sources.insert((*found)->from);
    }
    return c;
  };

  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const Counted expected = count();
    EXPECT_EQ(expected.nodes, 9u);  // a0..a4, a6 and b0..b2
    EXPECT_EQ(expected.edges, 6u);  // six A->B less the deleted one and a5's, plus two B->A
    const auto stats = segment_planner_stats(*segments().at(0));
    ASSERT_NE(stats, nullptr) << "the compaction output has no planner statistics";
    EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::Compaction);
    EXPECT_EQ(stats->segment_id, segments().at(0)->segment_id());
    EXPECT_EQ(stats->node_count, expected.nodes);
    EXPECT_EQ(stats->edge_count, expected.edges);
    EXPECT_TRUE(stats->general_property_stats_complete);
    EXPECT_EQ(stats->general_property_sampled_node_count, expected.nodes);
    std::map<LabelId, std::uint64_t> per_label;
    for (const NodeLabelPlannerStats& l : stats->node_label_stats) {
      per_label[l.label_id] = l.node_count;
      EXPECT_EQ(l.min_node_id, expected.id_bounds.at(l.label_id).first);
      EXPECT_EQ(l.max_node_id, expected.id_bounds.at(l.label_id).second);
    }
    EXPECT_EQ(per_label, expected.nodes_per_label);
    // The general property "n" is present on every node of each label.
    for (const PropertyPlannerStats& p : stats->property_stats) {
      if (p.prop_key == "n") {
        EXPECT_EQ(p.present_count, expected.nodes_per_label.at(p.label_id));
      }
    }

    // The engine-wide merge of the view: one segment, fully covered, the same numbers.
    const EnginePlannerStats* merged = view_planner_stats(*db_->engine()->current_view());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->merged_segment_count, 1u);
    EXPECT_EQ(merged->total_node_count, expected.nodes);
    EXPECT_EQ(merged->total_edge_count, expected.edges);
    std::map<LabelId, std::uint64_t> merged_per_label;
    for (const auto& [label, l] : merged->node_label_stats) merged_per_label[label] = l.node_count;
    EXPECT_EQ(merged_per_label, expected.nodes_per_label);
    const auto all_out = merged->adjacency_stats.find({PlannerStatsDirection::Outgoing, std::nullopt});
    ASSERT_NE(all_out, merged->adjacency_stats.end());
    EXPECT_EQ(all_out->second.total_edges, expected.edges);
    EXPECT_EQ(all_out->second.source_node_count, expected.sources.size());
    for (const auto& [label, n] : expected.edges_per_label) {
      const auto out = merged->adjacency_stats.find({PlannerStatsDirection::Outgoing, label});
      ASSERT_NE(out, merged->adjacency_stats.end());
      EXPECT_EQ(out->second.total_edges, n);
    }
  };
  check("after the compaction");
  reopen();
  check("after a reopen");
}

// ---- Pruning must not judge a node by a version that a memtable has replaced ------------------------

class HeldNewerMergeTest : public testing::CompactionFixture {};

// The merge keeps a policy-selected node that is reported held newer elsewhere, and its edges; every other
// selected node goes as before, with its edges counted.
TEST_F(HeldNewerMergeTest, NodesHeldNewerAreNeitherPrunedNorStrippedOfEdges) {
  auto m = memtable();
  const auto weighted = [](NodeId id, const char* key, float weight) {
    NodeRecord r = testing::node(id, {1}, key);
    r.weight = weight;
    return r;
  };
  testing::put(*m, 1, weighted(1, "light", 0.1f));
  testing::put(*m, 2, weighted(2, "kept", 0.2f));
  testing::put(*m, 3, weighted(3, "heavy", 5.0f));
  testing::put(*m, 4, testing::edge(10, 1, 3, 1));
  testing::put(*m, 5, testing::edge(11, 2, 3, 1));
  testing::put(*m, 6, testing::edge(12, 1, 2, 1));
  const std::vector<std::shared_ptr<const SegmentReader>> inputs{flush(1, m)};
  const std::vector<ResolvedPrunePolicy> policies{
      ResolvedPrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.5f, .node_label_id = std::nullopt}};

  struct Case {
    const char* name;
    CompactionNodeHeldNewer held;
    std::vector<NodeId> kept_nodes;
    std::vector<EdgeId> kept_edges;
    std::vector<NodeId> pruned;
    std::uint64_t edges_auto_pruned;
  };
  const std::vector<Case> cases{
      {"no memtable", {}, {3}, {}, {1, 2}, 3},
      {"node 2 held newer", [](NodeId id) { return id == 2; }, {2, 3}, {11}, {1}, 2},
      {"all held newer", [](NodeId) { return true; }, {1, 2, 3}, {10, 11, 12}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = compaction_merge_with_pruning(inputs, policies, {}, {}, 1'000'000, c.held);
    ASSERT_TRUE(merged) << merged.error().display();
    std::vector<NodeId> nodes;
    for (const NodeWinner& w : merged->node_winners) nodes.push_back(w.node_id);
    std::vector<EdgeId> edges;
    for (const EdgeWinner& w : merged->edge_winners) edges.push_back(w.row.id);
    EXPECT_EQ(nodes, c.kept_nodes);
    EXPECT_EQ(edges, c.kept_edges);
    EXPECT_EQ(merged->pruned_node_ids, c.pruned);
    EXPECT_EQ(merged->edges_auto_pruned, c.edges_auto_pruned);
  }
}

// A background compaction that starts while the only acceptable version of a node is still in the active
// memtable keeps the node's segment edges: reads show them before, after and across a reopen.
TEST_F(CompactionReadsTest, BackgroundCompactionKeepsEdgesOfANodeRewrittenInTheMemtable) {
  open();
  const NodeId light = node("A", "light", 1, 0.1f);
  const NodeId hub = node("B", "hub", 2, 5.0f);
  const NodeId gone = node("A", "gone", 3, 0.1f);
  const EdgeId kept_edge = edge(light, hub);
  const EdgeId gone_edge = edge(gone, hub);
  flush();
  node("B", "other", 4);
  flush();
  ASSERT_TRUE(set_prune_policy(*db_, "light", PrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.5f,
                                                          .label = std::string("A")}));
  auto hidden = lookup_node(*db_, gone);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  // A heavier version of "light" lands in the active memtable only.
  ASSERT_EQ(node("A", "light", 1, 1.0f), light);
  ASSERT_TRUE(edge_visible(kept_edge));

  {
    RuntimeAccess access = db_->engine()->lock_runtime();
    EngineRuntime& runtime = *access.runtime;
    ASSERT_FALSE(runtime.active_memtable->is_empty());
    runtime.flush_options.compact_after_n_flushes = 1;
    runtime.flushes_since_compaction = 1;
    ASSERT_TRUE(start_background_compaction(runtime));
    ASSERT_TRUE(runtime.background_compaction);
    runtime.flush_options.compact_after_n_flushes = 0;
    EXPECT_TRUE(finish_running_background_compactions(runtime));
    ASSERT_TRUE(db_->engine()->publish_read_view(runtime, PublicationLevel::kRebuildSources));
    EXPECT_EQ(runtime.segments.size(), 1u);
  }
  EXPECT_TRUE(edge_visible(kept_edge));
  flush();
  reopen();
  EXPECT_TRUE(edge_visible(kept_edge));
  auto still = lookup_node(*db_, light);
  ASSERT_TRUE(still && *still);
  EXPECT_EQ((*still)->weight, 1.0f);
  // The node nobody rewrote went with its edge.
  auto pruned = lookup_node(*db_, gone);
  ASSERT_TRUE(pruned);
  EXPECT_FALSE(*pruned);
  EXPECT_FALSE(edge_visible(gone_edge));
  compact();
  EXPECT_TRUE(edge_visible(kept_edge));
}

// Writes go on while a background compaction merges; a node it prunes may be rewritten meanwhile. Whatever
// the timing, what reads show once the write is done is what they show after the compaction is published.
TEST_F(CompactionReadsTest, NodeRewrittenDuringABackgroundCompactionKeepsItsEdges) {
  open();
  constexpr int kLight = 200;
  std::vector<NodeId> lights;
  std::vector<EdgeId> edges;
  const NodeId hub = node("B", "hub", 0, 5.0f);
  for (int i = 0; i < kLight; ++i) {
    lights.push_back(node("A", fmt::format("l{}", i), i, 0.1f));
    edges.push_back(edge(lights.back(), hub));
  }
  flush();
  // Bulk, so that the merge takes a while.
  std::vector<NodeInput> filler;
  for (int i = 0; i < 20000; ++i) {
    NodeInput input;
    input.labels = {"C"};
    input.key = fmt::format("c{}", i);
    input.props.set("n", PropValue::integer(i));
    filler.push_back(std::move(input));
  }
  ASSERT_TRUE(batch_upsert_nodes(*db_, std::move(filler)));
  flush();
  ASSERT_TRUE(set_prune_policy(*db_, "light", PrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.5f,
                                                          .label = std::string("A")}));
  {
    RuntimeAccess access = db_->engine()->lock_runtime();
    EngineRuntime& runtime = *access.runtime;
    runtime.flush_options.compact_after_n_flushes = 1;
    runtime.flushes_since_compaction = 1;
    ASSERT_TRUE(start_background_compaction(runtime));
    runtime.flush_options.compact_after_n_flushes = 0;
  }
  // Every light node gets a version no policy selects while the compaction runs (or just after it, when
  // the published output has already dropped it and the write makes a new node).
  for (int i = 0; i < kLight; ++i) node("A", fmt::format("l{}", i), i, 1.0f);
  std::vector<bool> shown;
  for (const EdgeId id : edges) shown.push_back(edge_visible(id));
  ASSERT_TRUE(wait_until([&] {
    RuntimeAccess access = db_->engine()->lock_runtime();
    return access.runtime->background_compaction == nullptr;
  }));
  for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edge_visible(edges[i]), shown[i]) << "edge " << edges[i];
  flush();
  reopen();
  for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edge_visible(edges[i]), shown[i]) << "edge " << edges[i];
}

// ---- Lookup by triple --------------------------------------------------------------------------------

// Several edges on one (from, to, label): the newest answers, whether they lie in one memtable, in
// separate segments, in one flushed segment or in one compacted segment.
TEST_F(CompactionReadsTest, TripleLookupAnswersTheNewestEdgeBeforeAndAfterCompaction) {
  open();
  const NodeId x = node("A", "x", 1);
  const NodeId y = node("A", "y", 2);
  const NodeId z = node("A", "z", 3);
  std::vector<EdgeId> apart;
  for (int i = 0; i < 3; ++i) {
    apart.push_back(edge(x, y));
    flush();
  }
  std::vector<EdgeId> together;
  for (int i = 0; i < 4; ++i) together.push_back(edge(y, z));
  const EdgeId other_label = edge(y, z, "F");
  EXPECT_EQ(by_triple(y, z), together.back()) << "memtable";
  flush();
  EXPECT_EQ(by_triple(x, y), apart.back()) << "separate segments";
  EXPECT_EQ(by_triple(y, z), together.back()) << "one flushed segment";
  EXPECT_EQ(by_triple(y, z, "F"), other_label);
  compact();
  // Disjoint ids: the fast merge, whose output carries statistics as well.
  const auto stats = segment_planner_stats(*segments().at(0));
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->build_kind, PlannerStatsBuildKind::Compaction);
  EXPECT_EQ(stats->node_count, 3u);
  EXPECT_EQ(stats->edge_count, 8u);
  EXPECT_EQ(by_triple(x, y), apart.back()) << "compacted";
  EXPECT_EQ(by_triple(y, z), together.back()) << "compacted";
  EXPECT_EQ(by_triple(y, z, "F"), other_label);
  EXPECT_EQ(by_triple(x, z), 0u);
  // Deleting the newest in a newer source leaves the next newest as the answer, before and after the
  // deletion is compacted away.
  ASSERT_TRUE(delete_edge(*db_, apart.back()));
  ASSERT_TRUE(delete_edge(*db_, together[2]));
  ASSERT_TRUE(delete_edge(*db_, together[3]));
  EXPECT_EQ(by_triple(x, y), apart[1]) << "deleted in the memtable";
  EXPECT_EQ(by_triple(y, z), together[1]) << "deleted in the memtable";
  flush();
  EXPECT_EQ(by_triple(x, y), apart[1]) << "deleted in a newer segment";
  EXPECT_EQ(by_triple(y, z), together[1]) << "deleted in a newer segment";
  // The deletions sit in a segment of their own now, which the compaction merges away.
  ASSERT_TRUE(db_->compact());
  reopen();
  EXPECT_EQ(by_triple(x, y), apart[1]) << "compacted again";
  EXPECT_EQ(by_triple(y, z), together[1]) << "compacted again";
}

}  // namespace
}  // namespace velvaroot
