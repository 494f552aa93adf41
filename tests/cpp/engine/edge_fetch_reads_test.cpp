// The edge reads beneath graph-row expansion and edge queries: incident edges merged over every source,
// endpoint visibility with its per-run cache, and the lazy edge label scan with its pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "edge_fetch_testing.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/edge_label_scans.hpp"
#include "engine/read/merged_iteration.hpp"
#include "engine/read/source_list.hpp"
#include "query/edge_execution.hpp"
#include "query/edge_planner.hpp"
#include "query/node_query.hpp"

namespace velvaroot {
namespace {

using namespace edge_fetch_testing;
using source_list_testing::value_or_fail;
using Labels = std::optional<std::vector<LabelId>>;

TEST_F(EdgeFetchLayers, IncidentEdgesFollowTheNewestVersionOfEachEdge) {
  struct Case {
    const char* name;
    std::vector<NodeId> nodes;
    Direction direction;
    Labels labels;
    std::vector<EdgeId> expected;
  };
  const Case cases[] = {
      // e2 deleted; e1 read from the active memtable, the segment's copy shadowed; e4 still listed once.
      {"hub both", {1}, Direction::Both, std::nullopt, {1, 3, 4, 5, 8, 9}},
      {"hub outgoing", {1}, Direction::Outgoing, std::nullopt, {1, 3, 4, 8}},
      {"hub incoming", {1}, Direction::Incoming, std::nullopt, {5, 9}},
      // The oldest segment lists e4 under LIKES; the newer one relabelled it, so it is only a KNOWS edge.
      {"hub likes", {1}, Direction::Both, Labels{{kLikes}}, {8}},
      {"hub knows", {1}, Direction::Both, Labels{{kKnows}}, {1, 3, 4, 5, 9}},
      {"no label", {1}, Direction::Both, Labels{std::vector<LabelId>{}}, {}},
      // e6 moved from 5->6 to 5->7: node 6 no longer has it, node 7 has.
      {"moved away", {6}, Direction::Both, std::nullopt, {}},
      {"moved to", {7}, Direction::Incoming, std::nullopt, {6}},
      // Repeats and several nodes: each edge once, ascending.
      {"several", {5, 3, 5, 2}, Direction::Both, std::nullopt, {1, 3, 5, 6, 8, 9}},
      {"none", {}, Direction::Both, std::nullopt, {}},
  };
  const SourceList sources = list();
  for (const Case& c : cases) {
    EXPECT_EQ(value_or_fail(sources.incident_edges_of_nodes(c.nodes, c.direction, c.labels, 100)), c.expected)
        << c.name;
  }
}

TEST_F(EdgeFetchLayers, IncidentEdgesStopAtTheLimit) {
  // Six edges: a limit of six or more reads them all, one less reads exactly that many, so a caller asking for
  // cap + 1 tells "more than cap" from "exactly cap".
  const SourceList sources = list();
  const std::vector<NodeId> hub{1};
  for (std::uint64_t limit : {0ull, 1ull, 5ull, 6ull, 7ull, ~0ull}) {
    const auto ids = value_or_fail(sources.incident_edges_of_nodes(hub, Direction::Both, std::nullopt, limit));
    EXPECT_EQ(ids.size(), std::min<std::uint64_t>(limit, 6)) << limit;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << limit;
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << limit;
  }
  // The view form keeps its own contract (the same walk).
  AdjacencyRequest request{{1}, Direction::Both, std::nullopt, std::nullopt};
  EXPECT_EQ(value_or_fail(incident_edges_of_nodes(*view_, seq(), request, 100)),
            (std::vector<EdgeId>{1, 3, 4, 5, 8, 9}));
}

TEST_F(EdgeFetchLayers, EndpointVisibilityFollowsTheHiddenEndpointRule) {
  const SourceList sources = list();
  const std::vector<EdgeId> ids{7, 6, 1, 99, 2};
  auto meta = value_or_fail(sources.edge_metadata_by_ids(ids));
  ASSERT_EQ(meta.size(), 5u);
  ASSERT_TRUE(meta[0] && meta[1] && meta[2]);
  EXPECT_FALSE(meta[3]);  // unknown
  EXPECT_FALSE(meta[4]);  // deleted
  EXPECT_EQ(meta[2]->weight, 0.75f);

  // Without policies: e7 ends at the deleted node 8; e6 (5->7) and e1 are shown.
  EndpointVisibilityCache cache;
  ASSERT_TRUE(check_edge_endpoints_visible(cache, sources, meta, {}));
  EXPECT_FALSE(edge_endpoints_visible(cache, *meta[0]));
  EXPECT_TRUE(edge_endpoints_visible(cache, *meta[1]));
  EXPECT_TRUE(edge_endpoints_visible(cache, *meta[2]));
  EXPECT_EQ(cache.size(), 5u);  // nodes 7, 8, 5, 1, 2

  // With a policy hiding the light node 7, e6 goes too. The cache already judged node 7, so a fresh one.
  const CompiledPrunePolicy policy = light_person_policy();
  EndpointVisibilityCache pruned;
  ASSERT_TRUE(check_edge_endpoints_visible(pruned, sources, meta, std::span(&policy, 1)));
  EXPECT_FALSE(edge_endpoints_visible(pruned, *meta[1]));
  EXPECT_TRUE(edge_endpoints_visible(pruned, *meta[2]));

  // A node no source knows hides nothing: the write path does not require endpoints to exist.
  EdgeMetadata dangling = *meta[2];
  dangling.to = 12345;
  std::vector<std::optional<EdgeMetadata>> one{dangling};
  ASSERT_TRUE(check_edge_endpoints_visible(cache, sources, one, {}));
  EXPECT_TRUE(edge_endpoints_visible(cache, dangling));
  // An id the cache does not hold is not visible.
  EXPECT_FALSE(edge_endpoints_visible(EndpointVisibilityCache{}, dangling));
}

TEST_F(EdgeFetchLayers, EdgeLabelScanMergesSourcesInIdOrder) {
  const SourceList sources = list();
  auto drain = [&](LabelId label, std::optional<EdgeId> after) {
    std::vector<EdgeId> out;
    auto scan = EdgeLabelScan::open(sources, label, after);
    EXPECT_TRUE(scan);
    if (!scan) return out;
    for (;;) {
      auto id = scan->next();
      EXPECT_TRUE(id);
      if (!id || !*id) return out;
      out.push_back(**id);
    }
  };
  // Candidates: every listing once (e1 in the active memtable and the oldest segment), stale ones included:
  // the oldest segment still lists e2 (deleted by the newer segment) and e7, and e4 under LIKES.
  // Verification, not the scan, drops them.
  EXPECT_EQ(drain(kKnows, std::nullopt), (std::vector<EdgeId>{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(drain(kLikes, std::nullopt), (std::vector<EdgeId>{4, 8}));
  // A resume id that is the last edge of a source skips it in every source.
  EXPECT_EQ(drain(kKnows, 1), (std::vector<EdgeId>{2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(drain(kKnows, 9), (std::vector<EdgeId>{}));
  EXPECT_EQ(drain(77, std::nullopt), (std::vector<EdgeId>{}));
}

TEST_F(EdgeFetchLayers, EdgeLabelPagesVerifyAndJoinToTheWholeLabel) {
  // Verified KNOWS edges: not e2 (deleted), not e7 (node 8 deleted); e4 counts under KNOWS only.
  const std::vector<EdgeId> knows{1, 3, 4, 5, 6, 9};
  // The whole list keeps source order: active, frozen, newer segment, older segment.
  EXPECT_EQ(value_or_fail(edge_ids_by_label(*view_, seq(), kKnows)), (std::vector<EdgeId>{1, 9, 4, 6, 3, 5}));
  EXPECT_EQ(value_or_fail(edge_ids_by_label(*view_, seq(), kLikes)), (std::vector<EdgeId>{8}));
  for (std::uint64_t limit = 1; limit <= 7; ++limit) {
    std::vector<EdgeId> joined;
    std::optional<EdgeId> after;
    for (int pages = 0; pages < 10; ++pages) {
      const IdPage page = value_or_fail(edge_ids_by_label_paged(*view_, seq(), kKnows, {limit, after}));
      EXPECT_LE(page.ids.size(), limit);
      joined.insert(joined.end(), page.ids.begin(), page.ids.end());
      // has_more only when another verified edge exists: a page ending on the last edge says no.
      EXPECT_EQ(page.has_more, !page.ids.empty() && page.ids.back() != knows.back()) << limit;
      if (!page.has_more) break;
      EXPECT_EQ(page.last_id, page.ids.back());
      after = page.last_id;
    }
    EXPECT_EQ(joined, knows) << limit;
  }
  const IdPage all = value_or_fail(edge_ids_by_label_paged(*view_, seq(), kKnows, {}));
  EXPECT_EQ(all.ids, knows);
  EXPECT_FALSE(all.has_more);
}

// Every page of an edge query joined; checks that a page announces a next one exactly when more edges match.
std::vector<EdgeId> edge_query_pages(const ReadView& view, EdgeQuery q, std::optional<std::uint64_t> limit) {
  std::vector<EdgeId> all;
  q.limit = limit;
  for (int round = 0; round < 20; ++round) {
    auto prepared = prepare_edge_query(*view.labels, q);
    EXPECT_TRUE(prepared) << prepared.error().display();
    if (!prepared) return all;
    const QueryReadContext ctx(view, view.published_seq());
    auto plan = plan_edge_query(ctx, *prepared);
    EXPECT_TRUE(plan) << plan.error().display();
    if (!plan) return all;
    auto page = execute_edge_plan(ctx, *prepared, std::move(*plan), false);
    EXPECT_TRUE(page) << page.error().display();
    if (!page) return all;
    if (limit) {
      EXPECT_LE(page->ids.size(), *limit);
    }
    all.insert(all.end(), page->ids.begin(), page->ids.end());
    if (!page->next_after) return all;
    EXPECT_EQ(*page->next_after, page->ids.back());
    q.after = page->next_after;
  }
  ADD_FAILURE() << "paging did not end";
  return all;
}

TEST_F(EdgeFetchLayers, EdgeQueriesByLabelShowWhatTheLabelPagesShow) {
  struct Case {
    const char* name;
    std::optional<EdgeFilter> filter;
    std::vector<EdgeId> expected;
  };
  const Case cases[] = {
      {"label only", std::nullopt, {1, 3, 4, 5, 6, 9}},
      // Decided on metadata: e1's newest version weighs 0.75.
      {"weight", EdgeFilter{FilterEdgeWeightBounds{std::nullopt, 0.6f}}, {3, 4, 5, 6, 9}},
      // Decided on the loaded records.
      {"property missing", EdgeFilter{FilterPropertyMissing{"x"}}, {1, 3, 4, 5, 6, 9}},
  };
  for (const Case& c : cases) {
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                                               std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{5},
                                               std::optional<std::uint64_t>{6}, std::optional<std::uint64_t>{7}}) {
      EdgeQuery q;
      q.label = "KNOWS";
      q.filter = c.filter;
      EXPECT_EQ(edge_query_pages(*view_, q, limit), c.expected) << c.name << " limit " << limit.value_or(0);
    }
  }
  // A limit equal to the match count gives one page and no cursor; one less leaves exactly one edge over.
  EdgeQuery q;
  q.label = "KNOWS";
  q.limit = 6;
  const QueryReadContext ctx(*view_, seq());
  auto prepared = prepare_edge_query(*view_->labels, q);
  ASSERT_TRUE(prepared);
  auto plan = plan_edge_query(ctx, *prepared);
  ASSERT_TRUE(plan);
  auto whole = execute_edge_plan(ctx, *prepared, std::move(*plan), true);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->next_after);
  EXPECT_EQ(whole->records.size(), 6u);
}

TEST(EdgeEndpointRule, AnEdgeToANodeNoSourceKnowsIsShownByEveryRead) {
  // The write path does not require endpoints to exist; only a deleted or pruned endpoint hides an edge, and
  // edge queries, label pages and point reads agree on it.
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                          node_op(kPerson, "a"), node_op(kPerson, "b"), edge_op(1, 999, kKnows),
                          edge_op(1, 2, kKnows)});
  flush_all(engine);
  commit_or_fail(engine, {WalOp::DeleteNode{2, 2000}});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  const std::vector<EdgeId> shown{1};
  EXPECT_EQ(value_or_fail(edge_ids_by_label_paged(view, view.published_seq(), kKnows, {})).ids, shown);
  EXPECT_EQ(value_or_fail(edge_ids_by_label(view, view.published_seq(), kKnows)), shown);
  EdgeQuery q;
  q.label = "KNOWS";
  EXPECT_EQ(edge_query_pages(view, q, std::nullopt), shown);
  q.label.reset();
  q.from_ids = {1};
  EXPECT_EQ(edge_query_pages(view, q, 1), shown);
}

}  // namespace
}  // namespace velvaroot
