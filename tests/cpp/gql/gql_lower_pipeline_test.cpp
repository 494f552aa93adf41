// Pipeline lowering of checked reads: the stages each body yields, the alias scope carried between them,
// EXISTS filters, CALL and UNION nesting, the explain lists, and the refusals with their exact errors.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "gql/lower/lower_pipeline.hpp"
#include "gql/lower/lower_pipeline_expr.hpp"
#include "gql/gql_lower_pipeline_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_pipeline_testing;

// Unwraps an EXISTS expression to its subquery stage. Callers pass an expression already asserted
// to be of kind ExistsSubquery. The returned reference points into that expression, so it is valid
// only while the expression is.
const GraphSubqueryStage& exists_of(const GraphExpr& e) {
  return *e.as<GraphExprExists>().subquery;
}

// Returns the final stage of a body as its projection. The stages must not be empty. std::get
// throws std::bad_variant_access when the last stage is not a projection, so a body that ends
// otherwise fails the test with an exception.
const GraphProjectStage& last_project(const std::vector<GraphPipelineStage>& stages) {
  return std::get<GraphProjectStage>(stages.back().stage);
}

// The smallest read: one node and no edge lower to a match stage and a Return projection of the
// full element, with nothing left over for the explain list.
TEST(GqlLowerPipeline, SingleNodeBodyIsOneMatchAndOneReturn) {
  auto run = check("MATCH (n) RETURN n", {});
  ASSERT_TRUE(run);
  // Depth 0 and an empty imported scope, as for a top-level read. The fourth and fifth arguments
  // are the ones a subquery body sets.
  auto body = gql_lower_read_pipeline(run->checked.stages, {}, {}, 0, {});
  ASSERT_TRUE(body) << body.error().debug_repr();

  std::vector<GraphPipelineStage> want;
  // Even a lone node yields a pattern piece: zero_hop("n") gives the match something to bind when
  // there is no edge.
  want.push_back(match_stage({node("n")}, [] {
    std::vector<GraphPatternPiece> p;
    p.push_back(zero_hop("n"));
    return p;
  }()));
  // The third argument of item, true, marks the item as returned as the full element, which
  // ProjectionKindFollowsTheBoundKind checks through GraphElementDetail::Full.
  want.push_back(GraphPipelineStage{project(GraphProjectKind::Return, [] {
    std::vector<GraphProjectItem> items;
    items.push_back(item(e_bind("n"), "n", true));
    return items;
  }())});
  EXPECT_EQ(stage_texts(body->stages), stage_texts(want));
  // No WHERE was written, so no residual predicate exists for explain to list.
  EXPECT_TRUE(body->residual.empty());

  // Without UNION the entry gives exactly the body.
  auto whole = gql_lower_union(run->checked, {}, {}, 0, {});
  // Without UNION, gql_lower_union adds no Union stage around the body: its stages equal those of
  // gql_lower_read_pipeline.
  ASSERT_TRUE(whole);
  EXPECT_EQ(stage_texts(whole->stages), stage_texts(want));
}

// Before the WITH, a and b are node aliases and count(b) aggregates over b. After it, only a and c
// exist. The RETURN's ORDER BY refers to its own output columns, such as name.
TEST(GqlLowerPipeline, ProjectionsSeeTheScopeBeforeAndTheColumnsAfter) {
  auto body = lower_text(
      "MATCH (a:Person)-[r:KNOWS]->(b) WITH a, count(b) AS c WHERE c > 1 "
      "RETURN a.name AS name, c, a ORDER BY c DESC, name SKIP 1 LIMIT 2");
  // The single-clause MATCH gives one match stage with both nodes and one edge piece. The label
  // Person is kept on node a.
  ASSERT_TRUE(body) << body.error().debug_repr();

  std::vector<GraphPipelineStage> want;
  {
    std::vector<GraphPatternPiece> pieces;
    pieces.push_back(edge("r", "a", "b", {"KNOWS"}));
    want.push_back(match_stage({node("a", {"Person"}), node("b")}, std::move(pieces)));
  }
  {
    std::vector<GraphProjectItem> items;
    items.push_back(item(e_bind("a"), "a", true));
    GraphExprAggregate count{GraphAggregateFunction::Count, false, Box<GraphExpr>(e_bind("b"))};
    // The aggregate is its own project item named c, so the WITH's WHERE and the later RETURN
    // refer to it as the bound column c.
    items.push_back(item(GraphExpr(std::move(count)), "c"));
    GraphProjectStage with = project(GraphProjectKind::With, std::move(items));
    // A WHERE written after WITH becomes the With stage's own where_, filtering the projected
    // rows. It does not become a separate filter stage.
    with.where_ = e_bin(GraphBinaryOp::Gt, e_bind("c"), e_int(1));
    want.push_back(GraphPipelineStage{std::move(with)});
  }
  {
    // After the WITH, c is a scalar column and a is still a node.
    std::vector<GraphProjectItem> items;
    items.push_back(item(e_prop("a", "name"), "name"));
    items.push_back(item(e_bind("c"), "c"));
    items.push_back(item(e_bind("a"), "a", true));
    GraphProjectStage ret = project(GraphProjectKind::Return, std::move(items));
    ret.order_by.push_back(GraphOrderItem{e_bind("c"), GraphOrderDirection::Desc});
    // name carries no direction in the text and sorts ascending.
    ret.order_by.push_back(GraphOrderItem{e_bind("name"), GraphOrderDirection::Asc});
    // A SKIP or LIMIT written in the text stays a signed Int expression. A limit the lowering adds
    // itself, as in EXISTS bodies, is a UInt.
    ret.skip = e_int(1);
    ret.limit = e_int(2);
    want.push_back(GraphPipelineStage{std::move(ret)});
  }
  EXPECT_EQ(stage_texts(body->stages), stage_texts(want));
}

TEST(GqlLowerPipeline, ProjectionKindFollowsTheBoundKind) {
  struct Case {
    std::string text;
    // true means the item's projection holds GraphElementDetail, which for these cases is always
    // Full. false means any other projection alternative.
    std::vector<bool> element;  // per RETURN item: returned as the full element
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n, n.name AS x", {true, false}},
      {"MATCH (n) WITH n.name AS x RETURN x", {false}},
      {"MATCH (a)-[r]->(b) RETURN r, b", {true, true}},
      {"MATCH p = (a)-[*1..2]->(b) RETURN p, nodeIds(p) AS ids", {true, false}},
      {"MATCH (n) WITH n AS m RETURN m", {true}},
      // RETURN * gives each variable the projection a bare variable gets.
      {"MATCH (n) RETURN *", {true}},
      {"MATCH (a)-[r]->(b) WITH a, r, b.x AS x RETURN *", {true, true, false}},
  };
  // Nodes, edges and paths bound by MATCH are returned whole. Properties and function results are
  // not. A rename through WITH n AS m keeps the kind. RETURN * is expanded into one item per
  // variable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = lower_text(c.text);
    ASSERT_TRUE(body) << body.error().debug_repr();
    const GraphProjectStage& ret = last_project(body->stages);
    EXPECT_EQ(ret.kind, GraphProjectKind::Return);
    // items() is non-null even for RETURN *, because the Return stage lists the columns
    // explicitly. The inserted EXISTS filter stage, by contrast, keeps is_star().
    ASSERT_NE(ret.items.items(), nullptr);
    ASSERT_EQ(ret.items.items()->size(), c.element.size());
    for (std::size_t i = 0; i < c.element.size(); ++i) {
      const auto& projection = (*ret.items.items())[i].projection;
      // A holds_alternative mismatch at index i names the item that was projected with the wrong
      // kind.
      EXPECT_EQ(std::holds_alternative<GraphElementDetail>(projection), c.element[i]) << i;
      if (c.element[i]) {
        EXPECT_EQ(std::get<GraphElementDetail>(projection), GraphElementDetail::Full);
      }
    }
  }
}

// EXISTS conjuncts cannot run inside a match stage. Under a plain MATCH they go to a With * filter
// stage placed right after it. Under OPTIONAL MATCH they go to optional_candidate_where instead.
TEST(GqlLowerPipeline, ExistsConjunctsMoveOutOfTheMatch) {
  const std::string exists = "EXISTS { MATCH (a)-->(b) RETURN b }";
  {
    auto body = lower_text("MATCH (a) WHERE a.x = 1 AND " + exists + " RETURN a");
    ASSERT_TRUE(body) << body.error().debug_repr();
    // Three stages: the match, the With * filter holding the EXISTS, and the Return.
    ASSERT_EQ(body->stages.size(), 3u) << stage_texts(body->stages);
    const auto* match = body->stages[0].match();
    ASSERT_NE(match, nullptr);
    EXPECT_FALSE(match->optional);
    EXPECT_FALSE(match->optional_candidate_where);
    // a.x = 1 became a node filter; nothing of it is left in the match's WHERE.
    ASSERT_TRUE(match->nodes[0].filter);
    EXPECT_EQ(node_filter_text(*match->nodes[0].filter), "x==Int(1)");
    EXPECT_FALSE(match->where_);
    const auto* filter = body->stages[1].project();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->kind, GraphProjectKind::With);
    EXPECT_TRUE(filter->items.is_star());
    EXPECT_FALSE(filter->distinct);
    EXPECT_TRUE(filter->order_by.empty());
    EXPECT_FALSE(filter->skip || filter->limit);
    // The filter stage changes nothing but the rows. It has no DISTINCT, order or paging, only the
    // EXISTS test as its WHERE.
    ASSERT_TRUE(filter->where_);
    ASSERT_EQ(filter->where_->kind(), GraphExprKind::ExistsSubquery);
    // a is used by the EXISTS body and bound outside it, so it is imported. b is matched inside
    // and is not.
    EXPECT_EQ(exists_of(*filter->where_).import_aliases, std::vector<std::string>{"a"});
  }
  {
    // Under OPTIONAL MATCH the test judges the candidates, and no filter stage follows.
    auto body = lower_text("MATCH (z) OPTIONAL MATCH (a) WHERE a.x = 1 AND " + exists + " RETURN a");
    // Stages here are MATCH (z), the optional match and the Return. There is no filter stage,
    // because a filter after the optional match would remove rows rather than leave a unbound.
    ASSERT_TRUE(body) << body.error().debug_repr();
    ASSERT_EQ(body->stages.size(), 3u) << stage_texts(body->stages);
    const auto* match = body->stages[1].match();
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(match->optional);
    ASSERT_TRUE(match->optional_candidate_where);
    EXPECT_EQ(match->optional_candidate_where->kind(), GraphExprKind::ExistsSubquery);
    EXPECT_NE(body->stages[2].project(), nullptr);
    EXPECT_EQ(body->stages[2].project()->kind, GraphProjectKind::Return);
  }
  {
    // Several EXISTS conjuncts stay together, in written order, joined by AND; the others stay native.
    auto body = lower_text("MATCH (a) WHERE " + exists + " AND a.y > a.z AND NOT " + exists + " RETURN a");
    // The non-EXISTS conjunct a.y > a.z cannot become a single-node filter, since it compares two
    // properties. It stays in the match's where_ and is also listed once in residual for explain.
    ASSERT_TRUE(body) << body.error().debug_repr();
    ASSERT_EQ(body->stages.size(), 3u);
    ASSERT_EQ(body->residual.size(), 1u);
    EXPECT_EQ(gql_render_expr(body->residual[0]), "a.y > a.z");
    ASSERT_TRUE(body->stages[0].match()->where_);
    EXPECT_EQ(graph_pipeline_expr_debug(*body->stages[0].match()->where_),
              graph_pipeline_expr_debug(e_bin(GraphBinaryOp::Gt, e_prop("a", "y"), e_prop("a", "z"))));
    // Both EXISTS conjuncts are in the one filter stage, combined by AND in written order. The NOT
    // around the second keeps it a Unary expression wrapping the subquery.
    const GraphExpr& where = *body->stages[1].project()->where_;
    ASSERT_EQ(where.kind(), GraphExprKind::Binary);
    const auto& both = where.as<GraphExprBinary>();
    EXPECT_EQ(both.op, GraphBinaryOp::And);
    EXPECT_EQ(both.left->kind(), GraphExprKind::ExistsSubquery);
    EXPECT_EQ(both.right->kind(), GraphExprKind::Unary);
  }
}

// An EXISTS body becomes a nested request asking for at most one row. It has no skip, cursor or
// epoch, returns ids only, and never asks for compact rows or vectors. Row and group caps and all
// parameters are copied from the outer request.
TEST(GqlLowerPipeline, ExistsBodyIsACompleteOneRowRequest) {
  GqlExecutionOptions options;
  // Non-default values let the test tell copied options (max_rows, max_groups) from overridden
  // ones (compact_rows, include_vectors).
  options.max_rows = 77;
  options.compact_rows = true;
  options.include_vectors = true;
  options.max_groups = 1234;
  // Only the first case uses $p, yet every case expects q.params to hold p. The whole map is
  // handed to the nested request whether or not it is used.
  const GqlParamMap params{{"p", GqlParamValue{std::int64_t{5}}}};
  struct Case {
    std::string exists;
    std::vector<std::string> imports;
    // One entry per body: a plain EXISTS has one, and a UNION inside it has one per branch.
    std::vector<std::optional<std::uint64_t>> limits;  // per body of the EXISTS: its RETURN's limit, if a UInt
    bool own_limit;                                    // the body wrote its own LIMIT 3
  };
  const std::vector<Case> cases = {
      {"EXISTS { MATCH (a)-->(b) WHERE b.v = $p RETURN b }", {"a"}, {1}, false},
      {"EXISTS { MATCH (q) RETURN q }", {}, {1}, false},
      {"EXISTS { MATCH (a)-->(b) RETURN b LIMIT 3 }", {"a"}, {std::nullopt}, true},
      {"EXISTS { MATCH (a)-->(b) RETURN b UNION MATCH (b)<--(a) RETURN b }", {"a"}, {1, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exists);
    auto body = lower_text("MATCH (a) WHERE " + c.exists + " RETURN a", options, params);
    ASSERT_TRUE(body) << body.error().debug_repr();
    const GraphSubqueryStage& sub = exists_of(*body->stages[1].project()->where_);
    EXPECT_EQ(sub.import_aliases, c.imports);
    const GraphPipelineQuery& q = sub.query;
    EXPECT_EQ(q.page.limit, std::optional<std::uint64_t>(1));
    EXPECT_EQ(q.page.skip, 0u);
    EXPECT_FALSE(q.page.cursor);
    EXPECT_FALSE(q.at_epoch);
    EXPECT_EQ(q.output.mode, GraphOutputMode::Ids);
    EXPECT_FALSE(q.output.compact_rows);
    EXPECT_FALSE(q.output.include_vectors);
    EXPECT_EQ(q.options.max_groups, 1234u);
    EXPECT_EQ(q.options.max_rows, 77u);
    ASSERT_EQ(q.params.size(), 1u);
    EXPECT_TRUE(q.params.contains("p"));

    std::vector<const std::vector<GraphPipelineStage>*> bodies;
    // A UNION inside EXISTS lowers to a single Union stage whose branches each hold their own
    // stage list. Each branch's RETURN is checked for the limit.
    if (q.stages.size() == 1 && q.stages[0].union_()) {
      for (const auto& branch : q.stages[0].union_()->branches) bodies.push_back(&branch.stages);
    } else {
      bodies.push_back(&q.stages);
    }
    ASSERT_EQ(bodies.size(), c.limits.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const GraphProjectStage& ret = last_project(*bodies[i]);
      ASSERT_TRUE(ret.limit);
      const std::string want =
          c.own_limit ? graph_pipeline_expr_debug(e_int(3)) : graph_pipeline_expr_debug(e_uint(*c.limits[i]));
      EXPECT_EQ(graph_pipeline_expr_debug(*ret.limit), want);
    }
    // The imported alias keeps its kind in the body: RETURN of an imported node is the element.
    if (!c.imports.empty() && bodies.size() == 1) {
      EXPECT_EQ(std::get<GraphElementDetail>((*last_project(*bodies[0]).items.items())[0].projection),
                GraphElementDetail::Full);
    }
  }
}

// Predicates on id(r) for the edge alias stay in the match stage's where_. The integer literals
// appear there as UInt values, though the text wrote plain integers.
TEST(GqlLowerPipeline, ExplicitEdgeIdsBecomeMatchPredicates) {
  const GraphExpr id_r = e_fn(GraphScalarFunction::Id, [] {
    GraphExprList a;
    a.push_back(e_bind("r"));
    return a;
  }());
  struct Case {
    std::string where;
    std::optional<GraphExpr> want;
  };
  std::vector<Case> cases;
  cases.push_back({"id(r) = 7", e_bin(GraphBinaryOp::Eq, id_r, e_uint(7))});
  cases.push_back({"id(r) IN [7, 9]", e_bin(GraphBinaryOp::In, id_r, e_list([] {
                                              GraphExprList l;
                                              l.push_back(e_uint(7));
                                              l.push_back(e_uint(9));
                                              return l;
                                            }()))});
  // The residual predicate comes first, the id predicate is folded in after it.
  cases.push_back({"a.x > b.y AND id(r) = 7",
                   e_bin(GraphBinaryOp::And, e_bin(GraphBinaryOp::Gt, e_prop("a", "x"), e_prop("b", "y")),
                         e_bin(GraphBinaryOp::Eq, id_r, e_uint(7)))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto body = lower_text("MATCH (a)-[r]->(b) WHERE " + c.where + " RETURN r");
    ASSERT_TRUE(body) << body.error().debug_repr();
    const auto* match = body->stages[0].match();
    ASSERT_NE(match, nullptr);
    ASSERT_TRUE(match->where_);
    EXPECT_EQ(graph_pipeline_expr_debug(*match->where_), graph_pipeline_expr_debug(*c.want));
  }
}

// Each MATCH clause becomes its own match stage, so three clauses and a RETURN make four stages.
TEST(GqlLowerPipeline, EachClauseLowersItsOwnNodes) {
  auto body = lower_text("MATCH (a) MATCH (a)-[r]->(b:Person {k: 'x'}) MATCH (b)-->(a) RETURN r");
  ASSERT_TRUE(body) << body.error().debug_repr();
  ASSERT_EQ(body->stages.size(), 4u);
  std::vector<std::vector<std::string>> aliases;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> names;
    // Node aliases of the first three stages, in pattern order. Later clauses list a and b again,
    // since the pipeline joins on repeated names.
    for (const auto& n : body->stages[i].match()->nodes) names.push_back(n.alias);
    aliases.push_back(names);
  }
  // An alias bound by an earlier clause is a node pattern again: the pipeline joins on it.
  EXPECT_EQ(aliases, (std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"b", "a"}}));
  EXPECT_EQ(piece_text(body->stages[1].match()->pieces[0]), "Edge r a->b");
  const auto& b = body->stages[1].match()->nodes[1];
  ASSERT_TRUE(b.filter);
  // The inline property map {k: 'x'} becomes a node filter on b, not a WHERE predicate.
  EXPECT_EQ(node_filter_text(*b.filter), "k==String(\"x\")");
  ASSERT_EQ(body->notes.size(), 1u);
  // The push-down of the inline property is reported as the one note. The note holds the alias,
  // the rendered predicate and a third field of 0.
  EXPECT_EQ(body->notes[0], (GqlLoweringNote{"b", "b.k = String(\"x\")", 0}));

  // A repeat inside one clause is a predicate instead of a second node, pushed down like a WHERE.
  auto again = lower_text("MATCH (a)-[r]->(a {k: 1}) RETURN r");
  ASSERT_TRUE(again) << again.error().debug_repr();
  const auto* match = again->stages[0].match();
  ASSERT_EQ(match->nodes.size(), 1u);
  ASSERT_TRUE(match->nodes[0].filter);
  EXPECT_EQ(node_filter_text(*match->nodes[0].filter), "k==Int(1)");
}

TEST(GqlLowerPipeline, CallNestsARequestAndExportsItsColumns) {
  GqlExecutionOptions options;
  // With max_rows 0 the nested CALL request still gets a page limit of 1, as checked below.
  options.max_rows = 0;  // a nested request still returns at least one row per page
  options.compact_rows = true;
  auto run = check("MATCH (a) CALL { MATCH (a)-[e]->(b) RETURN b, e.w AS w } RETURN a, b, w", {});
  ASSERT_TRUE(run);
  // A name the subquery imports that the scope does not bind stays an import but gives the body no alias.
  std::get<GqlCheckedCall>(run->checked.stages[1]).subquery->imports.push_back("zz");
  auto body = gql_lower_union(run->checked, {}, options, 0, {});
  ASSERT_TRUE(body) << body.error().debug_repr();
  // The stages are the outer match, the call stage and the Return.
  ASSERT_EQ(body->stages.size(), 3u);
  const auto* call = body->stages[1].call();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->import_aliases, (std::vector<std::string>{"a", "zz"}));
  EXPECT_EQ(call->query.page.limit, std::optional<std::uint64_t>(1));
  // compact_rows set in the options does not reach the CALL's nested request. The same holds in
  // NestedRequestsCopyEveryOptionByName.
  EXPECT_FALSE(call->query.output.compact_rows);
  // The nested query holds its own match and Return stages.
  ASSERT_EQ(call->query.stages.size(), 2u);
  // Inside, a is an imported node: it is matched again under its name.
  EXPECT_EQ(call->query.stages[0].match()->nodes[0].alias, "a");
  // b came back as a node, w as a value.
  const auto& items = *last_project(body->stages).items.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<GraphElementDetail>(items[1].projection));
  // Item 0 is a. b comes back from the call as an element. w, a property value, gets
  // GraphOutputAuto.
  EXPECT_TRUE(std::holds_alternative<GraphOutputAuto>(items[2].projection));
}

// A shortestPath-style clause becomes one dedicated stage between the two matches and the Return.
TEST(GqlLowerPipeline, ShortestPathStageCopiesTheClause) {
  auto body =
      lower_text("MATCH (a) MATCH (b) OPTIONAL MATCH p = allShortestPaths((a)<-[:KNOWS|LIKES*2..5]-(b)) RETURN p");
  ASSERT_TRUE(body) << body.error().debug_repr();
  ASSERT_EQ(body->stages.size(), 4u) << stage_texts(body->stages);
  GraphShortestPathStage want;
  want.optional = true;
  want.output_path_alias = "p";
  want.mode = GraphShortestPathMode::All;
  want.from = GraphShortestPathEndpoint{GraphEndpointAlias{"a"}};
  want.to = GraphShortestPathEndpoint{GraphEndpointAlias{"b"}};
  // The pattern is written (a)<-...-(b), so from stays a and the direction is Incoming rather than
  // the endpoints being swapped.
  want.direction = Direction::Incoming;
  // Labels from KNOWS|LIKES are kept in written order. The hop range *2..5 gives the minimum and
  // maximum.
  want.edge_label_filter = {"KNOWS", "LIKES"};
  want.min_hops = 2;
  want.max_hops = 5;
  EXPECT_EQ(graph_pipeline_stage_debug(body->stages[2]), graph_pipeline_stage_debug(GraphPipelineStage{want}));
  // p is now a path: returned as the element.
  EXPECT_TRUE(std::holds_alternative<GraphElementDetail>((*last_project(body->stages).items.items())[0].projection));
}

// Each UNION branch becomes a complete nested request. Unlike CALL and EXISTS bodies, a branch
// takes its page limit from max_rows and keeps compact_rows and include_vectors from the options.
TEST(GqlLowerPipeline, UnionBranchesAreWholeRequests) {
  GqlExecutionOptions options;
  options.max_rows = 12;
  options.compact_rows = true;
  options.include_vectors = true;
  auto body = lower_text(
      "MATCH (a) WHERE a.x > a.y RETURN a UNION MATCH (b) WHERE b.z > b.w RETURN b AS a UNION MATCH (c) RETURN c AS a",
      options);
  ASSERT_TRUE(body) << body.error().debug_repr();
  // The whole read is a single Union stage. Its all flag is false for plain UNION.
  ASSERT_EQ(body->stages.size(), 1u);
  const auto* u = body->stages[0].union_();
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->all);
  ASSERT_EQ(u->branches.size(), 3u);
  const std::vector<std::string> first_alias = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const GraphPipelineQuery& q = u->branches[i];
    EXPECT_EQ(q.stages[0].match()->nodes[0].alias, first_alias[i]);
    EXPECT_EQ(q.page.limit, std::optional<std::uint64_t>(12));
    EXPECT_TRUE(q.output.compact_rows);
    EXPECT_TRUE(q.output.include_vectors);
    EXPECT_EQ(q.output.mode, GraphOutputMode::Ids);
  }
  // The first body's explain entries come before the second's.
  ASSERT_EQ(body->residual.size(), 2u);
  EXPECT_EQ(gql_render_expr(body->residual[0]), "a.x > a.y");
  EXPECT_EQ(gql_render_expr(body->residual[1]), "b.z > b.w");

  // UNION ALL between every branch sets all to true, with the same three branches.
  auto all = lower_text("MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b AS a UNION ALL MATCH (c) RETURN c AS a");
  ASSERT_TRUE(all) << all.error().debug_repr();
  EXPECT_TRUE(all->stages[0].union_()->all);
  EXPECT_EQ(all->stages[0].union_()->branches.size(), 3u);
}

// A union inside a CALL does not add a level of nesting: every branch sits at the CALL's depth.
TEST(GqlLowerPipeline, NestedUnionInCallUsesTheCallDepthForEveryBranch) {
  // With max_subquery_depth 1 the CALL's branches are at depth 1: an EXISTS in any branch would be depth 2.
  GqlExecutionOptions options;
  options.max_subquery_depth = 1;
  // Depth 1 is allowed by max_subquery_depth 1, so this read lowers.
  auto ok = lower_text("MATCH (a) CALL { MATCH (a)-->(b) RETURN b UNION MATCH (a)<--(b) RETURN b } RETURN b", options);
  ASSERT_TRUE(ok) << ok.error().debug_repr();
  const auto& nested = ok->stages[1].call()->query;
  ASSERT_EQ(nested.stages.size(), 1u);
  EXPECT_EQ(nested.stages[0].union_()->branches.size(), 2u);

  // An EXISTS in the second branch alone is enough to reach depth 2 and refuse the whole read.
  auto deep = lower_text(
      "MATCH (a) CALL { MATCH (a)-->(b) RETURN b UNION MATCH (a)<--(b) WHERE EXISTS { MATCH (b)-->(c) RETURN c } "
      "RETURN b } RETURN b",
      options);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(deep.error().message(), "GQL subquery depth 2 exceeds max_subquery_depth 1");
}

TEST(GqlLowerPipeline, RefusedReads) {
  struct Case {
    // The part between the guillemets is the text span the error must report. unmark removes the
    // markers before lowering.
    std::string marked;  // the expected span between « and » (none for InvalidOperation)
    // Adjusts the default options for one case only, for example the depth or branch caps.
    std::function<void(GqlExecutionOptions&)> tweak;
    ErrorKind kind;
    std::string feature;
    std::string message;
  };
  const auto none = [](GqlExecutionOptions&) {};
  // Builds a tweak that sets max_subquery_depth to d. With d = 0, any CALL or EXISTS, at depth 1,
  // is refused.
  const auto depth = [](std::uint64_t d) { return [d](GqlExecutionOptions& o) { o.max_subquery_depth = d; }; };
  const std::string exists = "EXISTS { MATCH (a)-->(b) RETURN b }";
  const std::vector<Case> cases = {
      {"«MATCH (a), (b)» RETURN a, b", none, ErrorKind::GqlUnsupported, "multiple MATCH patterns",
       "multiple comma-separated MATCH patterns are not supported"},
      {"MATCH (x) WITH x «OPTIONAL MATCH (a), (b)» RETURN a", none, ErrorKind::GqlUnsupported,
       "multiple MATCH patterns", "multiple comma-separated MATCH patterns are not supported"},
      {"MATCH «p» = (a)-[]->(b)-[]->(c) RETURN p", none, ErrorKind::GqlUnsupported, "path assignment in WITH pipelines",
       "path assignment over multiple fixed relationship patterns in WITH pipelines is deferred"},
      {"MATCH (a) CALL { MATCH (a)-->(b) RETURN b } RETURN b", depth(0), ErrorKind::InvalidOperation, "",
       "GQL subquery depth 1 exceeds max_subquery_depth 0"},
      {"MATCH (a) WHERE " + exists + " RETURN a", depth(0), ErrorKind::InvalidOperation, "",
       "GQL subquery depth 1 exceeds max_subquery_depth 0"},
      {"MATCH (a) WITH a WHERE " + exists + " RETURN a", depth(0), ErrorKind::InvalidOperation, "",
       "GQL subquery depth 1 exceeds max_subquery_depth 0"},
      {"MATCH (z) OPTIONAL MATCH (a) WHERE " + exists + " RETURN a", depth(0), ErrorKind::InvalidOperation, "",
       "GQL subquery depth 1 exceeds max_subquery_depth 0"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE EXISTS { MATCH (b)-->(c) RETURN c } RETURN b } RETURN a",
       depth(1), ErrorKind::InvalidOperation, "", "GQL subquery depth 2 exceeds max_subquery_depth 1"},
      {"MATCH (a) CALL { MATCH (a)-->(b) CALL { MATCH (b)-->(c) RETURN c } RETURN c } RETURN c", depth(1),
       ErrorKind::InvalidOperation, "", "GQL subquery depth 2 exceeds max_subquery_depth 1"},
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN b AS a", [](GqlExecutionOptions& o) { o.max_union_branches = 1; },
       ErrorKind::InvalidOperation, "", "GQL UNION has 2 branch(es), exceeding max_union_branches 1"},
      // The branch count is checked before the modifiers.
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN b AS a UNION ALL MATCH (c) RETURN c AS a",
       [](GqlExecutionOptions& o) { o.max_union_branches = 2; }, ErrorKind::InvalidOperation, "",
       "GQL UNION has 3 branch(es), exceeding max_union_branches 2"},
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN b AS a UNION ALL «MATCH (c) RETURN c AS a»", none,
       ErrorKind::GqlUnsupported, "mixed UNION modifiers",
       "mixing UNION and UNION ALL in one statement is not supported in this checkpoint"},
      {"MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b AS a UNION ALL MATCH (d) RETURN d AS a UNION "
       "«MATCH (c) RETURN c AS a»",
       none, ErrorKind::GqlUnsupported, "mixed UNION modifiers",
       "mixing UNION and UNION ALL in one statement is not supported in this checkpoint"},
      // A failing branch fails the whole union.
      {"MATCH (a) RETURN a UNION «MATCH (b), (c)» RETURN b AS a", none, ErrorKind::GqlUnsupported,
       "multiple MATCH patterns", "multiple comma-separated MATCH patterns are not supported"},
      // The EXISTS body is lowered like any body, and its failures come back unchanged.
      {"MATCH (a) WHERE EXISTS { «MATCH (a)-->(b), (c)» RETURN b } RETURN a", none, ErrorKind::GqlUnsupported,
       "multiple MATCH patterns", "multiple comma-separated MATCH patterns are not supported"},
  };
  for (const auto& c : cases) {
    // Strips the markers, giving the text to lower and the span to expect.
    const Marked m = unmark(c.marked);
    SCOPED_TRACE(m.text);
    GqlExecutionOptions options;
    c.tweak(options);
    auto body = lower_text(m.text, options);
    // The streamed message is built only when the assertion fails, that is, when lowering wrongly
    // succeeded. Then body holds stages whose texts are printed.
    ASSERT_FALSE(body) << stage_texts(body->stages);
    EXPECT_EQ(body.error().kind(), c.kind) << body.error().debug_repr();
    EXPECT_EQ(body.error().message(), c.message);
    // Only unsupported-feature errors carry a feature name to compare.
    if (c.kind == ErrorKind::GqlUnsupported) {
      EXPECT_EQ(body.error().name(), c.feature);
    }
    // Cap errors, of kind InvalidOperation, have no expected span, so only the GqlUnsupported
    // cases compare spans.
    if (c.kind != ErrorKind::InvalidOperation) {
      EXPECT_EQ(body.error().span(), m.span);
    }
  }

  // Accepted near the refusals: a variable-length step makes the path assignment fine, one level less of
  // nesting passes the depth cap, and as many branches as the cap allows.
  GqlExecutionOptions options;
  // Both caps sit exactly at what the texts below need: one level of EXISTS and two union
  // branches.
  options.max_subquery_depth = 1;
  options.max_union_branches = 2;
  // Each text differs from a refused case by one step: a variable-length first hop, separate MATCH
  // clauses instead of a comma, one EXISTS level, and two branches.
  for (const std::string& text : std::vector<std::string>{
           "MATCH p = (a)-[*1..2]->(b)-[]->(c) RETURN p", "MATCH (a) MATCH (b) RETURN a, b",
           "MATCH (a) WHERE " + exists + " RETURN a", "MATCH (a) RETURN a UNION MATCH (b) RETURN b AS a"}) {
    auto body = lower_text(text, options);
    EXPECT_TRUE(body) << text << ": " << body.error().debug_repr();
  }
}

// gql_lower_read_pipeline itself refuses bodies that do not end in exactly one RETURN, even when
// handed stage lists the checker would not produce.
TEST(GqlLowerPipeline, BodyMustEndInExactlyOneReturn) {
  auto with_then_return = check("MATCH (a) WITH a RETURN a", {});
  auto twice = check("MATCH (a) RETURN a", {});
  ASSERT_TRUE(with_then_return && twice);
  const std::string must_end = "GQL read pipeline must end in RETURN";
  {
    // An empty stage list also fails as not ending in RETURN.
    auto body = gql_lower_read_pipeline({}, {}, {}, 0, {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(body.error().message(), must_end);
  }
  {
    auto ends_in_with = check("MATCH (a) WITH a RETURN a", {});
    ASSERT_TRUE(ends_in_with);
    // Dropping the final RETURN leaves a body that ends in WITH.
    ends_in_with->checked.stages.pop_back();  // MATCH (a) WITH a
    auto body = gql_lower_read_pipeline(ends_in_with->checked.stages, {}, {}, 0, {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), must_end);
  }
  {
    // MATCH (a) RETURN a, then WITH a RETURN a: the check never lets this through, the lowering refuses it too.
    std::vector<GqlCheckedStage> stages;
    // The stages are moved out of twice, which is not used afterwards. Appending the second read's
    // stages without its MATCH gives MATCH, RETURN, WITH, RETURN.
    for (auto& s : twice->checked.stages) stages.push_back(std::move(s));
    for (auto& s : with_then_return->checked.stages) {
      if (!std::holds_alternative<GqlCheckedMatch>(s)) stages.push_back(std::move(s));
    }
    auto body = gql_lower_read_pipeline(stages, {}, {}, 0, {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(body.error().message(), "GQL read pipeline has stages after terminal RETURN");
  }
}

// The fifth argument of gql_lower_read_pipeline is the scope a subquery body starts with. The
// fourth, 1, is the body's nesting depth.
TEST(GqlLowerPipeline, ImportedScopeIsTheStartingScope) {
  // The body of a subquery refers to an outer node without matching it.
  auto run = check("MATCH (a) CALL { MATCH (b) RETURN a AS x, b } RETURN x, b", {});
  ASSERT_TRUE(run);
  const auto& sub = *std::get<GqlCheckedCall>(run->checked.stages[1]).subquery;
  // Two runs: one with a imported as a node, and one with an empty imported scope.
  for (const auto& [imported, element] :
       std::vector<std::pair<GqlAliasKinds, bool>>{{{{"a", GqlAliasKind::Node}}, true}, {{}, false}}) {
    // Only the CALL's inner stages are lowered, as a CALL body would be. The outer read is not
    // lowered here.
    auto body = gql_lower_read_pipeline(sub.query.stages, {}, {}, 1, imported);
    ASSERT_TRUE(body) << body.error().debug_repr();
    const auto& items = *last_project(body->stages).items.items();
    // With a imported as a node, RETURN a AS x is the element; without it a is an unknown name.
    EXPECT_EQ(std::holds_alternative<GraphElementDetail>(items[0].projection), element);
  }
}

// Maps row ops to their names, so a mismatch prints readable names.
std::vector<std::string> op_names(const std::vector<NativePlanRowOp>& ops) {
  std::vector<std::string> out;
  for (const NativePlanRowOp op : ops) out.emplace_back(native_plan_row_op_name(op));
  return out;
}

// Each source field adds one op when nonzero or true: residual filter, sort, skip, limit, in that
// order. Projection always comes last. Counts of 2 or 3 still give one op each.
TEST(GqlLowerPipeline, ReadRowOps) {
  using Names = std::vector<std::string>;
  struct Case {
    GqlReadRowOpsSource source;
    Names want;
  };
  const std::vector<Case> cases = {
      {{0, 0, false, false}, {"projection"}},
      {{2, 1, true, true}, {"residual_filter", "sort", "skip", "limit", "projection"}},
      {{1, 0, false, false}, {"residual_filter", "projection"}},
      {{0, 3, false, true}, {"sort", "limit", "projection"}},
      {{0, 0, true, false}, {"skip", "projection"}},
  };
  // Example: {2, 1, true, true} gives all five ops; {0, 0, false, false} gives projection alone.
  for (const auto& c : cases) EXPECT_EQ(op_names(gql_read_row_ops(c.source)), c.want);

  // A pipeline read orders and pages in its stages: only the residual predicates of its Match stages show.
  const std::vector<std::pair<std::string, Names>> reads = {
      {"MATCH (a) WITH a RETURN a ORDER BY a.x SKIP 1 LIMIT 2", {"projection"}},
      {"MATCH (a) WHERE a.x = 1 WITH a RETURN a", {"projection"}},
      {"MATCH (a) WITH a MATCH (a)-[r]->(b) WHERE a.x > b.y RETURN a", {"residual_filter", "projection"}},
      {"MATCH (a) RETURN a UNION MATCH (b) WHERE b.x > b.y RETURN b AS a", {"residual_filter", "projection"}},
  };
  for (const auto& [text, want] : reads) {
    SCOPED_TRACE(text);
    auto body = lower_text(text);
    ASSERT_TRUE(body) << body.error().debug_repr();
    EXPECT_EQ(op_names(gql_read_row_ops(*body)), want);
  }
}

// 1500 nested EXISTS levels are built by hand. The refusal must come from the lowering's own
// nesting check, as the depth cap is set to the largest value.
TEST(GqlLowerPipeline, DeeplyNestedExistsIsRefusedNotRecursedInto) {
  // A checked read whose WHERE is replaced by EXISTS bodies nested far beyond what any check lets through,
  // with no subquery depth cap: the lowering must refuse it, not walk it to the bottom of the stack.
  // The parser caps nesting itself, so the tree is built by wrapping one parsed level around the next.
  auto deep = gql_testing::ParseExpr("true");
  ASSERT_TRUE(deep);
  for (int i = 0; i < 1500; ++i) {
    auto level = gql_testing::ParseExpr("EXISTS { MATCH (n) WHERE true RETURN n }");
    ASSERT_TRUE(level);
    // Each level is an EXISTS whose first MATCH clause gets the tree built so far as its WHERE.
    // After the loop the literal true is innermost and deep is the outermost EXISTS.
    auto& block = *std::get<GqlExistsExpr>(level->kind).query;
    std::get<GqlMatchStage>(block.stages[0]).clauses[0].where_clause = std::move(*deep);
    deep = std::move(*level);
  }

  auto run = check("MATCH (a) WHERE a.x = 1 RETURN a", {});
  ASSERT_TRUE(run);
  // The built tree replaces a.x = 1, so the checked read now carries nesting the checker never
  // saw.
  std::get<GqlCheckedMatch>(run->checked.stages[0]).clauses[0].where_clause = std::move(*deep);
  GqlExecutionOptions options;
  options.max_subquery_depth = std::numeric_limits<std::uint64_t>::max();
  auto body = gql_lower_union(run->checked, {}, options, 0, {});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::InvalidOperation) << body.error().debug_repr();
  // The expected message is the one gql_check_nesting gives one level past kGqlCheckNestingCap.
  // This ties the refusal to that cap rather than to a fixed text.
  EXPECT_EQ(body.error().message(), gql_check_nesting(kGqlCheckNestingCap + 1).error().message());
}

// Every limit gets a distinct value and every flag is true, so a dropped or swapped field shows at
// its index. Only page limit and row form differ by nested kind.
TEST(GqlLowerPipeline, NestedRequestsCopyEveryOptionByName) {
  GqlExecutionOptions o;
  o.max_rows = 101;
  o.max_cursor_bytes = 102;
  o.max_pipeline_rows = 103;
  o.max_groups = 104;
  o.max_collect_items = 105;
  o.max_union_branches = 106;
  o.max_subquery_invocations = 107;
  o.max_subquery_depth = 108;
  o.max_shortest_path_pairs = 109;
  o.max_query_bytes = 110;
  o.max_param_bytes = 111;
  o.max_ast_depth = 112;
  o.max_literal_items = 113;
  o.max_intermediate_bindings = 114;
  o.max_frontier = 115;
  o.max_paths_per_start = 116;
  o.max_order_materialization = 117;
  o.max_skip = 118;
  o.max_path_hops = 9;
  o.allow_full_scan = true;
  o.include_plan = true;
  o.profile = true;
  o.compact_rows = true;
  o.include_vectors = true;
  const GqlParamMap params{{"a", GqlParamValue{std::int64_t{1}}}, {"b", GqlParamValue{std::string("x")}}};
  struct Case {
    GqlNestedQueryKind kind;
    std::uint64_t limit;
    bool row_form;  // compact_rows and include_vectors from the options
  };
  // CALL and union-branch requests take max_rows, 101, as the page limit, while EXISTS takes 1.
  // Only union branches keep compact_rows and include_vectors.
  for (const auto& c : std::vector<Case>{{GqlNestedQueryKind::Call, 101, false},
                                         {GqlNestedQueryKind::Exists, 1, false},
                                         {GqlNestedQueryKind::UnionBranch, 101, true}}) {
    // The kind is cast to int so the trace can print it.
    SCOPED_TRACE(static_cast<int>(c.kind));
    // An empty stage list is enough, since only the request's options, page, output and parameters
    // are checked.
    const GraphPipelineQuery q = gql_nested_pipeline_query({}, params, o, c.kind);
    const GraphPipelineOptions& p = q.options;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {
        {p.max_rows, 101},
        {p.max_cursor_bytes, 102},
        {p.max_pipeline_rows, 103},
        {p.max_groups, 104},
        {p.max_collect_items, 105},
        {p.max_union_branches, 106},
        {p.max_subquery_invocations, 107},
        {p.max_subquery_depth, 108},
        {p.max_shortest_path_pairs, 109},
        {p.max_query_bytes, 110},
        {p.max_param_bytes, 111},
        {p.max_ast_depth, 112},
        {p.max_literal_items, 113},
        {p.max_intermediate_bindings, 114},
        {p.max_frontier, 115},
        {p.max_paths_per_start, 116},
        {p.max_order_materialization, 117},
        {p.max_skip, 118},
        {p.max_path_hops, 9},
    };
    // The index printed on failure names which of the listed limits was not copied.
    for (std::size_t i = 0; i < limits.size(); ++i) EXPECT_EQ(limits[i].first, limits[i].second) << i;
    EXPECT_TRUE(p.allow_full_scan && p.include_plan && p.profile);
    EXPECT_EQ(q.page.limit, std::optional<std::uint64_t>(c.limit));
    EXPECT_EQ(q.output.compact_rows, c.row_form);
    EXPECT_EQ(q.output.include_vectors, c.row_form);
    // Both parameters reach every nested kind, and the first entry of the copied map is a.
    ASSERT_EQ(q.params.size(), 2u);
    EXPECT_EQ(q.params.begin()->first, "a");
  }
}

}  // namespace
}  // namespace velvaroot
