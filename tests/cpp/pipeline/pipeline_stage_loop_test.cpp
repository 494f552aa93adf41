// Whole pipelines through compilation, the stage loop and the output rows, over a small store: Person
// nodes 1..4 keyed "a".."d", KNOWS edges 1->2, 1->3, 2->3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_run_testing.hpp"
#include "pipeline_testing.hpp"
#include "rows/graph_row_request_builders.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_testing;

// Expression reading the Key field of the node bound to alias. The store keys nodes 1..4 as
// "a".."d".
GraphExpr key_of(std::string alias) {
  return ENodeField(std::move(alias), GraphNodeField::Key);
}
// Builds an aggregate expression. The argument is set only when one is given, so Count with
// std::nullopt counts rows rather than values.
GraphExpr agg(GraphAggregateFunction f, std::optional<GraphExpr> arg, bool distinct = false) {
  GraphExprAggregate a{f, distinct, std::nullopt};
  if (arg) a.arg = Box<GraphExpr>(std::move(*arg));
  return E(std::move(a));
}
// Wraps node patterns and edge pieces in a Match stage. optional and candidate_where drive the
// optional-match cases below, where candidate_where filters each candidate before a row is nulled.
GraphPipelineStage match_of(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces,
                            bool optional = false, std::optional<GraphExpr> candidate_where = std::nullopt) {
  GraphPipelineMatchStage m;
  m.optional = optional;
  m.nodes = std::move(nodes);
  m.pieces = std::move(pieces);
  m.optional_candidate_where = std::move(candidate_where);
  return GraphPipelineStage{std::move(m)};
}
// Builds a With or Return stage. Every item gets GraphOutputAuto, so the output form follows the
// expression's kind.
GraphPipelineStage project_of(GraphProjectKind kind, std::vector<std::pair<GraphExpr, std::string>> items,
                              std::vector<GraphOrderItem> order_by = {}) {
  GraphProjectStage p;
  p.kind = kind;
  std::vector<GraphProjectItem> list;
  for (auto& [e, alias] : items) list.push_back(GraphProjectItem{std::move(e), alias, GraphOutputAuto{}});
  p.items = std::move(list);
  p.order_by = std::move(order_by);
  return GraphPipelineStage{std::move(p)};
}
// Node pattern with a Person label filter in Any mode. Every stored node is a Person, so only ids
// or edges narrow it.
GraphNodePattern person(std::string alias) {
  GraphNodePattern n = rows_testing::Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  return n;
}

// The fixture supplies run() and the four-node store, and it reports errors through Result.
class PipelineStageLoopTest : public pipeline_run_testing::PersonStoreTest {};

// Match a-[e]->b binds (1,2), (1,3) and (2,3). Grouping on a's key gives "a" with count 2 and
// collect [b, c], and "b" with count 1 and [c]. Descending order puts "b" first. collect_items is
// 2 + 1 = 3, and rows_after_filter equals the 2 groups, not the 3 matched rows.
TEST_F(PipelineStageLoopTest, GroupsCountAndOrder) {
  GraphPipelineStats stats;
  auto got = run(query_of({match_of({person("a"), rows_testing::Node("b")}, {rows_testing::Edge("a", "b", "e")}),
                           project_of(GraphProjectKind::Return,
                                      {{key_of("a"), "k"},
                                       {agg(GraphAggregateFunction::Count, std::nullopt), "n"},
                                       {agg(GraphAggregateFunction::Collect, key_of("b")), "bs"}},
                                      {GraphOrderItem{EBind("k"), GraphOrderDirection::Desc}})}),
                 &stats);
  // Each run returns one display string per output row, with the columns joined by " | ".
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<std::string>{R"(String("b") | UInt(1) | List([String("c")]))",
                                            R"(String("a") | UInt(2) | List([String("b"), String("c")]))"}));
  EXPECT_EQ(stats.groups, 2u);
  EXPECT_EQ(stats.collect_items, 3u);
  EXPECT_EQ(stats.rows_after_filter, 2u);
}

// Node 99 is not in the store, so the Match binds nothing. A global count still yields one row of
// 0, while grouping on a's key yields no rows because there are no groups.
TEST_F(PipelineStageLoopTest, CountOverNoRowsIsOneRow) {
  GraphNodePattern none = person("a");
  none.ids = {99};
  auto global = run(query_of({match_of({none}, {}),
                              project_of(GraphProjectKind::Return, {{agg(GraphAggregateFunction::Count, std::nullopt), "n"}})}));
  ASSERT_TRUE(global) << global.error().display();
  EXPECT_EQ(*global, (std::vector<std::string>{"UInt(0)"}));
  auto grouped = run(query_of({match_of({none}, {}),
                               project_of(GraphProjectKind::Return,
                                          {{key_of("a"), "k"}, {agg(GraphAggregateFunction::Count, std::nullopt), "n"}})}));
  ASSERT_TRUE(grouped) << grouped.error().display();
  EXPECT_TRUE(grouped->empty());
}

TEST_F(PipelineStageLoopTest, EqualIncomingRowsEachGetTheirOwnOptionalCandidates) {
  // The first match gives a = 1 twice (1->2, 1->3) and a = 2 once; the optional match then finds two
  // friends of 1 and one of 2. Every incoming row gets its own candidates: 2 + 2 + 1 rows, not 4 + 4 + 1.
  const GraphExpr not_d = EBin(GraphBinaryOp::Neq, key_of("c"), EStr("d"));
  // The WITH keeps only a, leaving three incoming rows: a = 1, 1, 2.
  auto got = run(query_of({match_of({person("a"), rows_testing::Node("b")}, {rows_testing::Edge("a", "b", "e")}),
                           project_of(GraphProjectKind::With, {{EBind("a"), "a"}}),
                           match_of({rows_testing::Node("a"), rows_testing::Node("c")},
                                    {rows_testing::Edge("a", "c", "f")}, true, not_d),
                           project_of(GraphProjectKind::Return, {{key_of("a"), "a"}, {key_of("c"), "c"}},
                                      {GraphOrderItem{EBind("a"), GraphOrderDirection::Asc},
                                       GraphOrderItem{EBind("c"), GraphOrderDirection::Asc}})}));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<std::string>{R"(String("a") | String("b"))", R"(String("a") | String("b"))",
                                            R"(String("a") | String("c"))", R"(String("a") | String("c"))",
                                            R"(String("b") | String("c"))"}));
  // When every candidate fails, each incoming row comes back once, nulled.
  const GraphExpr never = EBool(false);
  // With a filter that is always false, no friend survives. c is returned through EBind so the
  // nulled binding shows as Null.
  got = run(query_of({match_of({person("a"), rows_testing::Node("b")}, {rows_testing::Edge("a", "b", "e")}),
                      project_of(GraphProjectKind::With, {{EBind("a"), "a"}}),
                      match_of({rows_testing::Node("a"), rows_testing::Node("c")}, {rows_testing::Edge("a", "c", "f")},
                               true, never),
                      project_of(GraphProjectKind::Return, {{key_of("a"), "a"}, {EBind("c"), "c"}},
                                 {GraphOrderItem{EBind("a"), GraphOrderDirection::Asc}})}));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<std::string>{R"(String("a") | Null)", R"(String("a") | Null)",
                                            R"(String("b") | Null)"}));
}

// Starts are ids 1, 4, 2 and the target is the Person keyed "c" (node 3). 1->3 and 2->3 are direct
// edges. Node 4 has no outgoing edge, so its path is Null. The key order a, b, d ignores the order
// of the ids.
TEST_F(PipelineStageLoopTest, ShortestPathStageInAPipeline) {
  GraphNodePattern starts = person("a");
  starts.ids = {1, 4, 2};
  GraphShortestPathStage sp;
  // Because the stage is optional, node 4 keeps its row with p Null instead of being dropped.
  sp.optional = true;
  sp.output_path_alias = "p";
  sp.from = GraphShortestPathEndpoint{GraphEndpointAlias{"a"}};
  sp.to = GraphShortestPathEndpoint{GraphEndpointNodeKey{"Person", "c"}};
  // The hops range from 1 to 4, so the one-edge paths [1,3] and [2,3] qualify.
  sp.min_hops = 1;
  sp.max_hops = 4;
  GraphPipelineStats stats;
  auto got = run(query_of({match_of({starts}, {}), GraphPipelineStage{sp},
                           project_of(GraphProjectKind::Return,
                                      {{key_of("a"), "a"}, {EPathField("p", GraphPathField::NodeIds), "ids"}},
                                      {GraphOrderItem{EBind("a"), GraphOrderDirection::Asc}})}),
                 &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<std::string>{R"(String("a") | List([UInt(1), UInt(3)]))",
                                            R"(String("b") | List([UInt(2), UInt(3)]))", R"(String("d") | Null)"}));
  // Each start is paired with the target once, giving 3 pairs with no cache hit among them.
  EXPECT_EQ(stats.shortest_path_pairs, 3u);
  EXPECT_EQ(stats.shortest_path_cache_hits, 0u);
}

TEST_F(PipelineStageLoopTest, RowsAreBoundedByMaxPipelineRows) {
  // Three rows through a Match and a WITH: a cap of three passes, a cap of two fails (the Match binds at
  // most that many rows).
  auto with_limit = [&](std::uint64_t max_rows) {
    GraphNodePattern three = person("a");
    three.ids = {1, 2, 3};
    GraphPipelineQuery q = query_of({match_of({three}, {}), project_of(GraphProjectKind::With, {{EBind("a"), "a"}}),
                                     project_of(GraphProjectKind::Return, {{key_of("a"), "k"}})});
    // The cap counts rows held between stages. With 3 rows, a cap of 3 passes and a cap of 2
    // fails.
    q.options.max_pipeline_rows = max_rows;
    return run(std::move(q));
  };
  auto exact = with_limit(3);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size(), 3u);
  auto over = with_limit(2);
  ASSERT_FALSE(over);
  // The error text carries the configured cap.
  EXPECT_EQ(over.error().message(), "graph pipeline exceeded max_pipeline_rows 2");
}

TEST_F(PipelineStageLoopTest, ProjectionDistinctOrderSkipLimitAndFilter) {
  // (a:Person)-[e]->(b) gives b = 2, 3, 3; the WITH keeps b's key, the RETURN passes it on.
  struct Case {
    const char* name;
    bool distinct = false;
    std::optional<std::uint64_t> skip;
    std::optional<std::uint64_t> limit;
    std::optional<GraphExpr> where;
    // A default of 100 keeps each cap out of the way unless a case lowers it.
    std::uint64_t max_groups = 100;
    std::uint64_t max_skip = 100;
    std::uint64_t max_order = 100;
    std::vector<std::string> expected;
    std::string error;
  };
  const GraphExpr is_b = EBin(GraphBinaryOp::Eq, EBind("k"), EStr("b"));
  // Desc order gives c, c, b. DISTINCT gives c, b, and two keys break max_groups 1. SKIP 1 LIMIT 1
  // leaves c. A LIMIT of 2 keeps c, c before is_b filters them all out, so WHERE runs after LIMIT.
  // Three ordered rows break an order cap of 2.
  const Case cases[] = {
      {.name = "all rows, ordered descending", .expected = {R"(String("c"))", R"(String("c"))", R"(String("b"))"}},
      {.name = "DISTINCT keeps the first of each key", .distinct = true,
       .expected = {R"(String("c"))", R"(String("b"))"}},
      {.name = "DISTINCT keys are bounded by max_groups", .distinct = true, .max_groups = 1,
       .error = "graph pipeline DISTINCT exceeded max_groups 1"},
      {.name = "SKIP and LIMIT", .skip = 1, .limit = 1, .expected = {R"(String("c"))"}},
      {.name = "SKIP past the rows", .skip = 7, .max_skip = 7, .expected = {}},
      {.name = "SKIP above max_skip", .skip = 8, .max_skip = 7,
       .error = "graph pipeline projection SKIP 8 exceeds max_skip 7"},
      {.name = "the filter sees the limited rows", .limit = 2, .where = is_b, .expected = {}},
      {.name = "the filter without a limit", .where = is_b, .expected = {R"(String("b"))"}},
      {.name = "ordering more rows than max_order_materialization", .max_order = 2,
       .error = "graph row max_order_materialization exceeded configured cap 2"},
      {.name = "ordering exactly max_order_materialization rows", .max_order = 3,
       .expected = {R"(String("c"))", R"(String("c"))", R"(String("b"))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPipelineStage with = project_of(GraphProjectKind::With, {{key_of("b"), "k"}},
                                         {GraphOrderItem{EBind("k"), GraphOrderDirection::Desc}});
    // Reach into the stage variant to set DISTINCT, SKIP, LIMIT and WHERE, which project_of leaves
    // at their defaults.
    GraphProjectStage& p = std::get<GraphProjectStage>(with.stage);
    p.distinct = c.distinct;
    // SKIP and LIMIT are given as signed integer literals.
    if (c.skip) p.skip = EInt(static_cast<std::int64_t>(*c.skip));
    if (c.limit) p.limit = EInt(static_cast<std::int64_t>(*c.limit));
    p.where_ = c.where;
    GraphPipelineQuery q =
        query_of({match_of({person("a"), rows_testing::Node("b")}, {rows_testing::Edge("a", "b", "e")}), with,
                  project_of(GraphProjectKind::Return, {{EBind("k"), "k"}})});
    // All three caps are set on the query's options.
    q.options.max_groups = c.max_groups;
    q.options.max_skip = c.max_skip;
    q.options.max_order_materialization = c.max_order;
    auto got = run(std::move(q));
    // On success the error side is empty, so one assertion checks both outcomes.
    ASSERT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST_F(PipelineStageLoopTest, UnionBranchesInOrderWithTheirOwnProjections) {
  // Branch 1: keys of nodes 3, 1 ordered ascending; branch 2: node 1 and 2 as elements in branch order.
  auto branch = [](std::vector<NodeId> ids, GraphOutputProjection projection, bool ordered) {
    GraphNodePattern n = person("n");
    n.ids = std::move(ids);
    GraphPipelineStage ret = project_of(GraphProjectKind::Return, {{EBind("n"), "n"}});
    (*std::get<GraphProjectStage>(ret.stage).items.items())[0].projection = projection;
    // Descending on n turns ids {3, 1} into 3 then 1.
    if (ordered) std::get<GraphProjectStage>(ret.stage).order_by = {GraphOrderItem{EBind("n"), GraphOrderDirection::Desc}};
    GraphPipelineQuery q = query_of({match_of({n}, {}), ret});
    // The branch allows a full scan and pages up to 100 rows.
    q.options.allow_full_scan = true;
    q.page.limit = 100;
    return q;
  };
  struct Case {
    const char* name;
    bool all;
    std::uint64_t max_groups;
    std::vector<std::string> expected;
    std::string error;
    std::uint64_t dedup_keys = 0;
  };
  // UNION ALL returns 2 + 2 rows. UNION drops the second branch's node 1, which the first branch
  // already gave, leaving 3 rows and 3 dedup keys. With three distinct keys, max_groups 2 fails.
  const Case cases[] = {
      {"UNION ALL: the first branch's rows, then the second's", true, 100,
       {"NodeId(3)", "NodeId(1)", R"(Node(GraphNodeValue { id: Some(1), labels: Some(["Person"]), key: Some("a")",
        R"(Node(GraphNodeValue { id: Some(2), labels: Some(["Person"]), key: Some("b")"}},
      {"UNION keeps the first row of each key", false, 100,
       {"NodeId(3)", "NodeId(1)", R"(Node(GraphNodeValue { id: Some(2), labels: Some(["Person"]), key: Some("b")"}, "",
       3},
      {"UNION keys are bounded by max_groups", false, 2, {}, "GraphUnionStage DISTINCT exceeded max_groups 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphUnionStage u;
    u.all = c.all;
    // The first branch returns bare ids and the second returns Compact node values, so the rows
    // differ in form.
    u.branches = {branch({3, 1}, GraphOutputIdOnly{}, true), branch({1, 2}, GraphElementDetail::Compact, false)};
    // The DISTINCT cap of a union is its first branch's.
    u.branches[0].options.max_groups = c.max_groups;
    GraphPipelineQuery q = query_of({GraphPipelineStage{u}});
    // The parent's cap is set to the same value as the first branch's.
    q.options.max_groups = c.max_groups;
    GraphPipelineStats stats;
    auto got = run(std::move(q), &stats);
    ASSERT_EQ(got ? std::string() : got.error().message(), c.error);
    if (!got) continue;
    ASSERT_EQ(got->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Node rows are compared by prefix, because their text goes on past the key.
      EXPECT_EQ((*got)[i].substr(0, c.expected[i].size()), c.expected[i]) << (*got)[i];
    }
    // Both branches run in every successful case.
    EXPECT_EQ(stats.union_branches, 2u);
    EXPECT_EQ(stats.union_dedup_keys, c.dedup_keys);
  }
}

}  // namespace
}  // namespace velvaroot
