// The graph-row compile driver: which error a faulty request meets first, the page and cursor-size checks,
// referenced parameters, alias registration, typing, anchors, connectivity and the nesting cap.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <limits>

#include "graph_row_request_builders.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/row_validate.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Standalone compile: no explicit edge ids, row cap or fixed path aliases, unlike the
// graph_row_compile_query calls further down.
Result<CompiledGraphRowQuery> compile(const GraphRowQuery& q) {
  return graph_row_compile_standalone(q);
}

TEST(GraphRowRequestModel, DefaultsAndDebugTexts) {
  // Defaults are pinned here so a changed cap shows up directly rather than as a shifted boundary
  // elsewhere; 16 hops and 10000 per page are the values the boundary cases below rely on.
  const GraphRowOptions o;
  EXPECT_FALSE(o.allow_full_scan);
  EXPECT_EQ(o.max_intermediate_bindings, 65536u);
  EXPECT_EQ(o.max_frontier, 65536u);
  EXPECT_EQ(o.max_path_hops, 16u);
  EXPECT_EQ(o.max_paths_per_start, 4096u);
  EXPECT_EQ(o.max_page_limit, 10000u);
  EXPECT_EQ(o.max_order_materialization, 65536u);
  EXPECT_EQ(o.max_cursor_bytes, 16384u);
  EXPECT_EQ(o.max_query_bytes, 1048576u);
  EXPECT_FALSE(o.include_plan);
  EXPECT_FALSE(o.profile);

  GraphPageRequest page;
  // Absent values print as None, present ones as Some(...), with string values quoted.
  EXPECT_EQ(page.debug_repr(), "GraphPageRequest { skip: 0, limit: None, cursor: None }");
  page.skip = 3;
  page.limit = 7;
  page.cursor = "vrr32c1_x";
  EXPECT_EQ(page.debug_repr(), "GraphPageRequest { skip: 3, limit: Some(7), cursor: Some(\"vrr32c1_x\") }");
  GraphOutputOptions out;
  EXPECT_EQ(out.debug_repr(), "GraphOutputOptions { mode: Ids, compact_rows: false, include_vectors: false }");
  out.mode = GraphOutputMode::Projected;
  out.include_vectors = true;
  EXPECT_EQ(out.debug_repr(), "GraphOutputOptions { mode: Projected, compact_rows: false, include_vectors: true }");

  // Without a limit the page takes the smaller of the cap and 1000, and the compiled query keeps it.
  GraphRowQuery q = SimpleQuery();
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  // The default max_page_limit is 10000, so the smaller value 1000 is kept; with the cap lowered
  // to 40 the cap wins, while page.limit itself stays absent.
  EXPECT_EQ(c->page_limit, 1000u);
  EXPECT_FALSE(c->page.limit.has_value());
  q.options.max_page_limit = 40;
  c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  EXPECT_EQ(c->page_limit, 40u);
}

// Each case damages a fresh SimpleQuery in two places where possible; the expected message proves
// which step runs first.
TEST(GraphRowCompileDriver, FirstFailingStepDecidesTheError) {
  struct Case {
    const char* name;
    std::function<void(GraphRowQuery&)> fault;
    const char* message;
  };
  // Each case stacks faults whose steps run in the order given by the message that must win.
  const Case cases[] = {
      {"page before params",
       [](GraphRowQuery& q) {
         // A zero limit and a reference to an absent param: the page check wins.
         q.page.limit = 0;
         q.where_ = EBin(GraphBinaryOp::Eq, EProp("a", "x"), EParam("p"));
       },
       "graph row page limit must be > 0"},
      {"params before aliases",
       [](GraphRowQuery& q) {
         // A missing param and a second pattern for alias 'a', which SimpleQuery already
         // introduces: params are checked before aliases are registered.
         q.where_ = EParam("p");
         q.nodes.push_back(Node("a"));
       },
       "graph row expression references missing param 'p'"},
      {"node patterns before pieces",
       [](GraphRowQuery& q) {
         // The duplicate node alias is found while registering node patterns, before the piece
         // naming the unknown 'zz' is looked at.
         q.nodes.push_back(Node("a"));
         q.pieces.push_back(Edge("a", "zz"));
       },
       "graph row node alias 'a' is introduced more than once"},
      {"pieces before hop bound",
       [](GraphRowQuery& q) {
         // A max_hops of 40 is past the cap of 16, yet the unknown alias in the next piece is
         // reported first.
         q.pieces.push_back(Hops("a", "b", 1, 40));
         q.pieces.push_back(Edge("b", "zz"));
       },
       "graph row pattern references unknown node alias 'zz'"},
      {"hop bound before anchors",
       [](GraphRowQuery& q) {
         // Clearing the first node's ids leaves the request without an anchor, which the next case
         // shows is an error; the hop bound of 17 is reported before it.
         q.nodes[0].ids.clear();
         q.pieces.push_back(Hops("a", "b", 1, 17));
       },
       "graph row variable-length max_hops 17 exceeds max_path_hops 16"},
      {"anchors before typing",
       [](GraphRowQuery& q) {
         // Missing anchor and an unknown alias in WHERE: the anchor check runs before expressions
         // are typed.
         q.nodes[0].ids.clear();
         q.where_ = EBind("nobody");
       },
       "graph row required edge pattern requires an anchor or allow_full_scan=true"},
      {"optional WHERE before WHERE",
       [](GraphRowQuery& q) {
         // The optional group's WHERE names 'later' and the main WHERE names 'nobody'; the group's
         // is typed first.
         q.nodes.push_back(Node("c"));
         q.pieces.push_back(Opt({Edge("b", "c")}, EBind("later")));
         q.where_ = EBind("nobody");
       },
       "graph row expression references unknown alias 'later'"},
      {"WHERE before ORDER BY",
       [](GraphRowQuery& q) {
         q.where_ = EBind("nobody");
         // Labels is a list, which ORDER BY refuses, but the WHERE error comes first.
         q.order_by.push_back({ENodeField("a", GraphNodeField::Labels), GraphOrderDirection::Asc});
       },
       "graph row expression references unknown alias 'nobody'"},
      {"ORDER BY before connectivity",
       [](GraphRowQuery& q) {
         // Anchored 'c' keeps the anchor check passing while the c-d edge forms an island apart
         // from a-b; the ORDER BY list error is still reported before connectivity.
         q.nodes.push_back(Anchored("c"));
         q.nodes.push_back(Node("d"));
         q.pieces.push_back(Edge("c", "d"));
         q.order_by.push_back({ENodeField("a", GraphNodeField::Labels), GraphOrderDirection::Asc});
       },
       "graph row order expression must not be a list or map value"},
      {"connectivity before return items",
       [](GraphRowQuery& q) {
         q.nodes.push_back(Anchored("c"));
         q.nodes.push_back(Node("d"));
         q.pieces.push_back(Edge("c", "d"));
         // An empty return list would fail on its own, but the disconnected island is reported
         // first.
         q.return_items = std::vector<GraphProjectItem>{};
       },
       "graph row required fixed patterns must be connected"},
      {"empty return items",
       [](GraphRowQuery& q) { q.return_items = std::vector<GraphProjectItem>{}; },
       "graph row return_items must not be empty"},
      {"projected mode before item typing",
       [](GraphRowQuery& q) {
         // Projected mode with an item set to id-only output fails the mode check before the first
         // item's '<' on a node is typed.
         q.output.mode = GraphOutputMode::Projected;
         q.return_items = std::vector<GraphProjectItem>{Item(EBin(GraphBinaryOp::Lt, EBind("a"), EInt(1)), "x",
                                                             GraphOutputIdOnly{}),
                                                        Item(EBind("b"))};
       },
       "graph row projected output mode requires selected return projections"},
      {"item typing before column name",
       [](GraphRowQuery& q) {
         // The item has no alias and also compares a node with '<'; typing fails before the column
         // name is asked for.
         q.return_items = std::vector<GraphProjectItem>{Item(EBin(GraphBinaryOp::Lt, EBind("a"), EInt(1)))};
       },
       "graph row operator < expects scalar operands, got a node"},
      {"projection check before column name",
       [](GraphRowQuery& q) {
         // A full element projection of a scalar fails before the missing alias is noticed.
         q.return_items = std::vector<GraphProjectItem>{Item(EInt(1), std::nullopt, GraphElementDetail::Full)};
       },
       "graph row element projection expects a node, edge, or path, got a scalar"},
      {"column name",
       [](GraphRowQuery& q) { q.return_items = std::vector<GraphProjectItem>{Item(EInt(1))}; },
       "graph row complex return expressions require an alias"},
  };
  // Every case must fail as InvalidOperation with the exact message, named in the failure output.
  for (const Case& c : cases) {
    // A fresh SimpleQuery per case keeps one case's faults from leaking into the next.
    GraphRowQuery q = SimpleQuery();
    c.fault(q);
    auto r = compile(q);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(GraphRowCompileDriver, PageLimitsAndCursorLength) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t cursor_len;  // 0: no cursor
    std::uint64_t max_cursor_bytes;
    const char* message;  // "" compiles
    ErrorKind kind;
  };
  // A cap at which graph_row_max_cursor_text_len gives no length while one less still gives a
  // saturated one, per the table below; a cursor of 100000 characters then passes.
  constexpr std::uint64_t kNoCheck = std::uint64_t{3} << 62;
  const Case cases[] = {
      {0, 0, 16384, "graph row page limit must be > 0", ErrorKind::InvalidOperation},
      {10000, 0, 16384, "", ErrorKind::InvalidOperation},
      {10001, 0, 16384, "graph row page limit 10001 exceeds max_page_limit 10000", ErrorKind::InvalidOperation},
      {std::nullopt, 21854, 16384, "", ErrorKind::InvalidCursor},
      {std::nullopt, 21855, 16384, "encoded graph row cursor is too large to decode within max_cursor_bytes 16384",
       ErrorKind::InvalidCursor},
      // The limit is checked before the cursor.
      {10001, 21855, 16384, "graph row page limit 10001 exceeds max_page_limit 10000", ErrorKind::InvalidOperation},
      {std::nullopt, 11, 1, "encoded graph row cursor is too large to decode within max_cursor_bytes 1",
       ErrorKind::InvalidCursor},
      {std::nullopt, 100000, kNoCheck, "", ErrorKind::InvalidCursor},
  };
  // Each case runs only the page check, without compiling a query.
  for (const Case& c : cases) {
    GraphPageRequest page;
    page.limit = c.limit;
    // Only the length counts at this step: a cursor of 21854 'A' characters passes under a
    // 16384-byte cap.
    if (c.cursor_len > 0) page.cursor = std::string(c.cursor_len, 'A');
    // Default options apart from the cursor cap, so max_page_limit is 10000.
    GraphRowOptions options;
    options.max_cursor_bytes = c.max_cursor_bytes;
    const Status st = graph_row_check_page(page, options);
    const std::string label = page.debug_repr() + " cap " + std::to_string(c.max_cursor_bytes);
    // An empty expected message means the page must pass; the kind is not checked then.
    if (*c.message == '\0') {
      EXPECT_TRUE(st) << label << ": " << error_text(st);
      continue;
    }
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().kind(), c.kind) << label;
    EXPECT_EQ(st.error().message(), c.message) << label;
  }

  // The token length for a cap: 4 characters per full 3 bytes, 2 or 3 for a tail, 8 for the prefix,
  // saturating just below the cap where no check is made.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Worked example for 16384: 5461 full triples give 21844 characters, the one-byte tail adds 2
  // and the prefix 8, so 21854; a cap of 1 gives 0 + 2 + 8 = 10.
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> lengths[] = {
      {0, 8}, {1, 10}, {2, 11}, {3, 12}, {16384, 21854}, {kNoCheck - 1, kMax}, {kNoCheck, std::nullopt},
      {kMax, std::nullopt}};
  // Cap 2 leaves a two-byte tail of 3 characters, 11 in all; cap 3 is one full triple, 4 + 8 = 12.
  for (const auto& [cap, want] : lengths) {
    EXPECT_EQ(graph_row_max_cursor_text_len(cap), want) << cap;
  }
  // A huge limit under a huge cap passes without sizing anything by it.
  GraphRowQuery q = SimpleQuery();
  // Cap and limit both at the largest uint64 value: the limit does not exceed the cap, so it
  // compiles and page_limit keeps that value.
  q.options.max_page_limit = kMax;
  q.page.limit = kMax;
  auto r = compile(q);
  ASSERT_TRUE(r) << compile_error(r);
  EXPECT_EQ(r->page_limit, kMax);
}

TEST(GraphRowCompileDriver, ReferencedParamsOnly) {
  // Params are referenced from an optional WHERE, ORDER BY and WHERE; return items use none here.
  GraphRowQuery q = SimpleQuery();
  q.nodes.push_back(Node("c"));
  q.pieces.push_back(Opt({Edge("b", "c", "f")}, EBin(GraphBinaryOp::Eq, EProp("c", "k"), EParam("in_opt"))));
  q.order_by.push_back({EBin(GraphBinaryOp::Add, EProp("a", "x"), EParam("in_order")), GraphOrderDirection::Desc});
  q.where_ = EBin(GraphBinaryOp::Gt, EProp("a", "x"), EParam("z_where"));
  // Three params are referenced; 'unused' never is.
  q.params = {{"in_opt", GraphParamValue(std::int64_t{1})},
              {"in_order", GraphParamValue(std::int64_t{2})},
              {"z_where", GraphParamValue(std::string("s"))},
              {"unused", GraphParamValue(true)}};
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  // Only referenced params are kept, in name order rather than reference order, and 'unused' is
  // dropped.
  ASSERT_EQ(c->params.size(), 3u);
  EXPECT_EQ(c->params[0].first, "in_opt");
  EXPECT_EQ(c->params[1].first, "in_order");
  EXPECT_EQ(c->params[2].first, "z_where");
  EXPECT_EQ(c->params[2].second.as<std::string>(), "s");
  // Inlined where it is used, kept as given where the request is copied.
  EXPECT_EQ(c->where_->as<GraphExprBinary>().right->kind(), GraphExprKind::Param);
  // resolved_order_by holds the inlined value 2, while order_by, the copied request, still holds
  // the param node.
  EXPECT_EQ(c->resolved_order_by[0].expr.as<GraphExprBinary>().right->as<std::int64_t>(), 2);
  EXPECT_EQ(c->order_by[0].expr.as<GraphExprBinary>().right->kind(), GraphExprKind::Param);
  // Piece 0 is SimpleQuery's edge; piece 1 is the optional group added above, whose WHERE has
  // 'in_opt' inlined as 1.
  const auto& group = *c->pieces[1].optional();
  EXPECT_EQ(group.where_->as<GraphExprBinary>().right->as<std::int64_t>(), 1);

  // A parameter used only in an optional WHERE or only in ORDER BY must be present; the first reference
  // (WHERE, ORDER BY, return items, optional WHEREs) names the missing one.
  for (const char* drop : {"in_opt", "in_order", "z_where"}) {
    // With one param erased, it is the only one missing, so the message names it.
    GraphRowQuery missing = q;
    missing.params.erase(drop);
    EXPECT_EQ(compile_error(compile(missing)), fmt::format("graph row expression references missing param '{}'", drop));
  }
  // With all three absent, 'z_where' is named although it sorts last, so the message follows the
  // walk, not the name order.
  GraphRowQuery two = q;
  two.params.clear();
  EXPECT_EQ(compile_error(compile(two)), "graph row expression references missing param 'z_where'");
}

TEST(GraphRowCompileDriver, AliasRegistrationAndCollisions) {
  struct Case {
    const char* name;
    std::vector<GraphNodePattern> nodes;
    std::vector<GraphPatternPiece> pieces;
    const char* message;
  };
  // Alias a is anchored and full scan is allowed below, so anchor checks cannot hide the alias
  // errors these cases test.
  const std::vector<GraphNodePattern> ab = {Anchored("a"), Node("b")};
  const Case cases[] = {
      {"empty node alias", {Anchored("")}, {}, "graph row node alias must be non-empty"},
      {"unknown endpoint", ab, {Edge("a", "c")}, "graph row pattern references unknown node alias 'c'"},
      {"edge named like a node", ab, {Edge("a", "b", "b")}, "graph row edge alias 'b' collides with a node alias"},
      {"empty edge alias", ab, {Edge("a", "b", "")}, "graph row edge alias must be non-empty"},
      {"edge twice", ab, {Edge("a", "b", "e"), Edge("b", "a", "e")}, "graph row edge alias 'e' is introduced more than once"},
      {"edge named like a path", ab, {Hops("a", "b", 1, 2, "p"), Edge("a", "b", "p")},
       "graph row edge alias 'p' collides with a path alias"},
      {"path named like an edge", ab, {Edge("a", "b", "e"), Hops("a", "b", 1, 2, "e")},
       "graph row path alias 'e' collides with a node, edge, or scalar alias"},
      {"path named like a node", ab, {Hops("a", "b", 1, 2, "a")},
       "graph row path alias 'a' collides with a node, edge, or scalar alias"},
      {"path twice", ab, {Hops("a", "b", 1, 2, "p"), Hops("b", "a", 1, 2, "p")},
       "graph row path alias 'p' is introduced more than once"},
      {"empty path alias", ab, {Hops("a", "b", 1, 2, "")}, "graph row path alias must be non-empty"},
      // min/max is checked before the edge alias is looked at.
      {"min above max", ab, {Hops("a", "b", 3, 2, std::nullopt, "e")},
       "graph row variable-length pattern has min_hops 3 greater than max_hops 2"},
      {"edge alias on a range", ab, {Hops("a", "b", 1, 2, std::nullopt, "e")},
       "graph row variable-length edge_alias is only supported for 1..1 patterns"},
      {"inside optional groups too", ab, {Opt({Opt({Edge("a", "b", "a")})})},
       "graph row edge alias 'a' collides with a node alias"},
  };
  for (const Case& c : cases) {
    GraphRowQuery q;
    q.nodes = c.nodes;
    q.pieces = c.pieces;
    q.options.allow_full_scan = true;
    EXPECT_EQ(compile_error(compile(q)), c.message) << c.name;
  }
  // A 1..1 piece may carry an edge alias, and max_hops equal to the cap passes.
  GraphRowQuery ok;
  ok.nodes = ab;
  // A 1..1 piece with both a path alias and an edge alias compiles, and 0..16 passes with max_hops
  // equal to the default max_path_hops while 17 failed above.
  ok.pieces = {Hops("a", "b", 1, 1, "p", "e"), Hops("b", "a", 0, 16)};
  auto r = compile(ok);
  ASSERT_TRUE(r) << compile_error(r);
}

TEST(GraphRowCompileDriver, FixedPathAliases) {
  GraphRowQuery q;
  // Only a is anchored; the fixed edges reach b and c from it.
  q.nodes = {Anchored("a"), Node("b"), Node("c")};
  // Pieces 0 and 1 are fixed edges a-b and b-c; piece 2 is an optional group holding c-a.
  q.pieces = {Edge("a", "b"), Edge("b", "c"), Opt({Edge("c", "a")})};
  // Builds a fixed path alias named 'p' from its scope of optional piece indices, its node
  // aliases, its edge piece indices and the piece after which it is composed.
  auto path = [](std::vector<std::uint64_t> scope, std::vector<std::string> nodes, std::vector<std::uint64_t> edges,
                 std::uint64_t after) {
    return GraphFixedPathAlias{"p", std::move(scope), std::move(nodes), std::move(edges), after};
  };
  struct Case {
    GraphFixedPathAlias path;
    const char* message;  // "" compiles
  };
  // A scoped alias lives inside optional piece 2, with nodes c then a and edge 0; an unscoped one
  // covers a-b and b-c after piece 1. Every other case breaks one rule.
  const Case cases[] = {
      {path({}, {"a", "b", "c"}, {0, 1}, 1), ""},
      {path({2}, {"c", "a"}, {0}, 0), ""},
      {path({5}, {"c", "a"}, {0}, 0), "graph row fixed path scope references out-of-range piece 5"},
      {path({0}, {"c", "a"}, {0}, 0), "graph row fixed path scope references non-optional piece 0"},
      {path({}, {"a"}, {}, 0), "graph row fixed path alias 'p' requires at least one edge"},
      {path({}, {"a", "b", "c"}, {0}, 0),
       "graph row fixed path alias 'p' must have exactly one more node alias than edge reference"},
      {path({}, {"a", "b"}, {0}, 3), "graph row fixed path alias 'p' references out-of-range after_piece_index 3"},
      {path({}, {"a", "x"}, {0}, 0), "graph row pattern references unknown node alias 'x'"},
      {path({}, {"b", "c"}, {1}, 0), "graph row fixed path alias 'p' has edge piece 1 after composition point 0"},
      {path({}, {"c", "a"}, {2}, 2), "graph row fixed path alias 'p' references non-fixed edge piece 2"},
      {path({}, {"b", "a"}, {0}, 0), "graph row fixed path alias 'p' edge piece 0 does not match source-order node aliases"},
  };
  for (const Case& c : cases) {
    // The extra inputs here are no explicit edge ids, no row cap and a one-element span of fixed
    // path aliases.
    auto r = graph_row_compile_query(q, {}, std::nullopt, std::span(&c.path, 1), nullptr);
    if (*c.message == '\0') {
      ASSERT_TRUE(r) << compile_error(r);
      ASSERT_TRUE(r->scope.lookup("p"));
      // The fixed path alias is registered in the scope as a Path slot.
      EXPECT_EQ(r->scope.lookup("p")->kind, GraphRowSlotKind::Path);
      // The path slot is nullable exactly when the alias is scoped inside an optional group.
      EXPECT_EQ(r->scope.slots()[*r->scope.resolve(*r->scope.lookup("p"))].nullable, !c.path.scope.empty());
    } else {
      EXPECT_EQ(compile_error(r), c.message);
    }
  }
  // A fixed path alias that names an edge alias collides.
  GraphRowQuery named = q;
  // Piece 0 now carries edge alias 'p', so registering the fixed path alias of the same name
  // collides.
  named.pieces[0] = Edge("a", "b", "p");
  const GraphFixedPathAlias p = path({}, {"a", "b"}, {0}, 0);
  EXPECT_EQ(compile_error(graph_row_compile_query(named, {}, std::nullopt, std::span(&p, 1), nullptr)),
            "graph row path alias 'p' collides with a node, edge, or scalar alias");
}

// What the query language passes besides the request: edge ids that anchor an otherwise bare edge, a row
// cap and named paths, all kept in the compiled query for the runtime and cursor checks.
TEST(GraphRowCompileDriver, QueryLanguageInputsAreKept) {
  GraphRowQuery q;
  q.nodes = {Node("a"), Node("b")};
  q.pieces = {Edge("a", "b", "e")};
  q.at_epoch = 1234;
  // Neither node is anchored, so the bare edge fails when compiled standalone.
  EXPECT_EQ(compile_error(compile(q)), "graph row required edge pattern requires an anchor or allow_full_scan=true");
  const GraphExplicitEdgeIds ids = {{"e", {9, 4}}};
  const GraphFixedPathAlias path{"p", {}, {"a", "b"}, {0}, 0};
  // The explicit ids for 'e' anchor the bare edge, and 25 becomes the logical row limit.
  auto c = graph_row_compile_query(q, ids, 25, std::span(&path, 1), nullptr);
  ASSERT_TRUE(c) << compile_error(c);
  // The ids compare equal to the input, 9 before 4.
  EXPECT_EQ(c->explicit_edge_ids, ids);
  EXPECT_EQ(c->logical_row_limit, std::optional<std::uint64_t>(25));
  // at_epoch from the request is carried into the compiled query.
  EXPECT_EQ(c->at_epoch, std::optional<std::int64_t>(1234));
  ASSERT_EQ(c->fixed_paths.size(), 1u);
  EXPECT_EQ(c->fixed_paths[0].alias, "p");
  // Columns list the node aliases, then the edge alias, then the fixed path alias.
  EXPECT_EQ(c->columns, (std::vector<std::string>{"a", "b", "e", "p"}));
}

// Typing over a registry holding node n, edge e, path p and scalar s.
TEST(GraphRowTyping, ClassesAndErrors) {
  GraphAliasRegistry reg;
  // Two node aliases, so lists of nodes and node comparisons can be typed.
  reg.node_set = {"n", "m"};
  reg.edge_set = {"e"};
  reg.path_set = {"p"};
  reg.scalar_set = {"s"};
  // One list, one map and one integer param, so param references type as List, Map and Scalar.
  const GraphParamMap params = {{"lst", GraphParamValue(GraphParamList{})},
                                {"mp", GraphParamValue(GraphParamMap{})},
                                {"num", GraphParamValue(std::int64_t{3})}};
  using F = GraphScalarFunction;
  using B = GraphBinaryOp;
  auto fn = [](F f, std::vector<GraphExpr> args) { return EFn(f, std::move(args)); };
  // Builds a CASE from an optional operand, WHEN/THEN pairs and an optional ELSE; no operand makes
  // it a searched CASE.
  auto case_expr = [](std::optional<GraphExpr> operand, std::vector<std::pair<GraphExpr, GraphExpr>> branches,
                      std::optional<GraphExpr> else_expr) {
    GraphExprCase c;
    if (operand) c.operand.emplace(std::move(*operand));
    for (auto& [w, t] : branches) c.branches.push_back(GraphCaseBranch{std::move(w), std::move(t)});
    if (else_expr) c.else_expr.emplace(std::move(*else_expr));
    return E(std::move(c));
  };
  struct Case {
    GraphExpr expr;
    std::optional<GraphExprClass> cls;  // absent: fails with message
    std::string message;
  };
  using C = GraphExprClass;
  // A list is NodeList or EdgeList when all its elements have that class; an empty or mixed list
  // is a plain List.
  const Case cases[] = {
      {EList({}), C::List, ""},
      {EList({EBind("n"), EBind("m")}), C::NodeList, ""},
      {EList({EBind("e")}), C::EdgeList, ""},
      {EList({EBind("n"), EBind("e")}), C::List, ""},
      {EList({EBind("x"), EBind("y")}), std::nullopt, "graph row expression references unknown alias 'x'"},
      {EParam("lst"), C::List, ""},
      {EParam("mp"), C::Map, ""},
      {EParam("num"), C::Scalar, ""},
      {EParam("none"), std::nullopt, "graph row expression references missing param 'none'"},
      {EBind("p"), C::Path, ""},
      {EBind("s"), C::Scalar, ""},
      {EProp("e", "w"), C::Scalar, ""},
      {EProp("p", "w"), std::nullopt, "graph row property expression cannot reference path alias 'p'"},
      {EProp("s", "w"), C::Scalar, ""},  // a projected map's entry, read at run time
      {ENodeField("n", GraphNodeField::Labels), C::List, ""},
      {ENodeField("n", GraphNodeField::Key), C::Scalar, ""},
      {ENodeField("e", GraphNodeField::Key), std::nullopt, "graph row node field references non-node alias 'e'"},
      {E(GraphExprEdgeField{"n", GraphEdgeField::From}), std::nullopt,
       "graph row edge field references non-edge alias 'n'"},
      {EPathField("p", GraphPathField::NodeIds), C::List, ""},
      {EPathField("p", GraphPathField::Length), C::Scalar, ""},
      {EPathField("s", GraphPathField::Length), std::nullopt, "graph row path field references non-path alias 's'"},
      {EAgg(GraphAggregateFunction::Count), std::nullopt,
       "aggregate expressions require graph pipeline projection execution"},
      {E(GraphExprExists{}), std::nullopt, "EXISTS subqueries require graph pipeline predicate execution"},
      {E(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(EBind("n"))}), std::nullopt,
       "graph row operator NOT expects scalar operands, got a node"},
      {E(GraphExprUnary{GraphUnaryOp::Neg, Box<GraphExpr>(EParam("lst"))}), std::nullopt,
       "graph row operator - expects scalar operands, got a list"},
      {EBin(B::Eq, EBind("n"), EBind("m")), C::Scalar, ""},
      {EBin(B::In, EBind("n"), EParam("lst")), C::Scalar, ""},
      {EBin(B::Lt, EBind("n"), EInt(1)), std::nullopt, "graph row operator < expects scalar operands, got a node"},
      {EBin(B::StartsWith, EStr("x"), EBind("e")), std::nullopt,
       "graph row operator STARTS WITH expects scalar operands, got an edge"},
      // Operand errors come before the operator check, left before right.
      {EBin(B::Lt, EBind("n"), EBind("zz")), std::nullopt, "graph row expression references unknown alias 'zz'"},
      {fn(F::Id, {EBind("e")}), C::Scalar, ""},
      {fn(F::Id, {EBind("p")}), std::nullopt, "graph row function id expects a node or edge, got a path"},
      {fn(F::Labels, {EBind("n")}), C::List, ""},
      {fn(F::Type, {EBind("n")}), std::nullopt, "graph row function type expects an edge, got a node"},
      {fn(F::StartNode, {EBind("p")}), C::Node, ""},
      {fn(F::Nodes, {EBind("p")}), C::NodeList, ""},
      {fn(F::Relationships, {EBind("p")}), C::EdgeList, ""},
      {fn(F::Length, {EBind("e")}), std::nullopt, "graph row function length expects a path, got an edge"},
      {fn(F::EndNode, {}), std::nullopt, "graph row function end_node expects exactly one argument"},
      {fn(F::Coalesce, {}), std::nullopt, "graph row function coalesce expects at least one argument"},
      {fn(F::Substring, {EStr("x")}), std::nullopt, "graph row function substring expects two or three arguments"},
      {fn(F::ToString, {EInt(1), EInt(2)}), std::nullopt, "graph row function to_string expects exactly one argument"},
      // The count is checked before the arguments are typed.
      {fn(F::Upper, {EBind("zz"), EInt(2)}), std::nullopt, "graph row function upper expects exactly one argument"},
      {fn(F::Size, {fn(F::Nodes, {EBind("p")})}), C::Scalar, ""},
      {fn(F::Head, {fn(F::Nodes, {EBind("p")})}), std::nullopt,
       "graph row function head expects scalar, list, map, or null input, got a node list"},
      {fn(F::Size, {EBind("n")}), std::nullopt, "graph row function size expects scalar, list, map, or null input, got a node"},
      {fn(F::Coalesce, {EInt(1), EParam("mp"), EBind("e")}), std::nullopt,
       "graph row function coalesce expects scalar, list, map, or null input, got an edge"},
      // Searched CASE needs scalar conditions; a simple CASE compares anything.
      {case_expr(std::nullopt, {{EBind("n"), EInt(1)}}, std::nullopt), std::nullopt,
       "graph row operator CASE WHEN expects scalar operands, got a node"},
      {case_expr(EBind("m"), {{EBind("n"), EInt(1)}}, std::nullopt), C::Scalar, ""},
      // The class: first THEN, replaced while scalar, and an element by a later collection.
      {case_expr(std::nullopt, {{EBool(true), ENull()}, {EBool(false), EBind("n")}}, EParam("lst")), C::List, ""},
      {case_expr(std::nullopt, {{EBool(true), EBind("n")}, {EBool(false), EInt(1)}}, std::nullopt), C::Node, ""},
      {case_expr(std::nullopt, {{EBool(true), EParam("mp")}}, EBind("e")), C::Map, ""},
      {case_expr(std::nullopt, {}, EBind("p")), C::Path, ""},
      {case_expr(std::nullopt, {}, std::nullopt), C::Scalar, ""},
      {E(GraphExprIsNull{Box<GraphExpr>(EBind("p"))}), C::Scalar, ""},
  };
  // The typing scope is built from the registry; every case is typed against it and the three
  // params.
  const GraphTypingScope scope = GraphTypingScope::of(reg);
  for (const Case& c : cases) {
    // Types one expression, returning its class or the error met.
    auto r = graph_row_type_expr(c.expr, scope, params);
    if (c.cls) {
      ASSERT_TRUE(r) << error_text(r);
      // The class word makes a mismatch readable in the failure output.
      EXPECT_EQ(*r, *c.cls) << graph_expr_class_word(*c.cls);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(GraphRowTyping, OrderByAndOptionalWhereVisibility) {
  // ORDER BY takes scalars and elements, never collections.
  GraphRowQuery q = SimpleQuery();
  // A node and an edge property are both orderable.
  q.order_by = {{EBind("a"), GraphOrderDirection::Asc}, {EProp("e", "w"), GraphOrderDirection::Desc}};
  ASSERT_TRUE(compile(q)) << compile_error(compile(q));
  // Path q must exist for its field to type, hence the extra node z and the hops piece; EdgeIds is
  // a list, so the order item is refused.
  q.order_by.push_back({EPathField("q", GraphPathField::EdgeIds), GraphOrderDirection::Asc});
  q.nodes.push_back(Node("z"));
  q.pieces.push_back(Hops("b", "z", 1, 3, "q"));
  EXPECT_EQ(compile_error(compile(q)), "graph row order expression must not be a list or map value");

  // An optional group's WHERE sees the aliases bound before it and inside it, never later ones; node
  // aliases that no piece touches are visible throughout; scalar aliases are not.
  struct Case {
    GraphExpr where;
    const char* message;  // "" compiles
  };
  // e is bound before the group and f inside it; lonely is a node no piece touches; 'later' and
  // 'g' are bound after the group, and d first appears in a later piece.
  const Case cases[] = {
      {EBin(GraphBinaryOp::Eq, EProp("e", "w"), EProp("f", "w")), ""},
      {EBin(GraphBinaryOp::Eq, EProp("lonely", "w"), EInt(1)), ""},
      {EBind("later"), "graph row expression references unknown alias 'later'"},
      {EBind("d"), "graph row expression references unknown alias 'd'"},
      {EBind("g"), "graph row expression references unknown alias 'g'"},
  };
  for (const Case& c : cases) {
    GraphRowQuery w;
    w.nodes = {Anchored("a"), Node("b"), Node("c"), Node("d"), Anchored("lonely")};
    w.pieces = {Edge("a", "b", "e"), Opt({Edge("b", "c", "f")}, c.where), Edge("c", "d", "later"),
                Opt({Edge("d", "a", "g")})};
    // Full scan is allowed so only alias visibility decides each case.
    w.options.allow_full_scan = true;
    w.return_items = std::vector<GraphProjectItem>{Item(EBind("a"))};
    auto r = compile(w);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << compile_error(r);
    } else {
      EXPECT_EQ(compile_error(r), c.message);
    }
  }
  // A fixed path alias is visible to an optional WHERE once its composition point has passed.
  GraphRowQuery fp;
  fp.nodes = {Anchored("a"), Node("b"), Node("c")};
  // The group's WHERE reads the length of path p, which only the fixed path alias can supply.
  fp.pieces = {Edge("a", "b"), Opt({Edge("b", "c")}, EPathField("p", GraphPathField::Length))};
  // Composed after piece 0, the alias exists before the optional group at piece 1 and its WHERE
  // can read it; composed after piece 1 it does not yet.
  const GraphFixedPathAlias p{"p", {}, {"a", "b"}, {0}, 0};
  auto r = graph_row_compile_query(fp, {}, std::nullopt, std::span(&p, 1), nullptr);
  EXPECT_TRUE(r) << compile_error(r);
  const GraphFixedPathAlias late{"p", {}, {"a", "b"}, {0}, 1};
  EXPECT_EQ(compile_error(graph_row_compile_query(fp, {}, std::nullopt, std::span(&late, 1), nullptr)),
            "graph row expression references unknown alias 'p'");
}

TEST(GraphRowAnchors, PieceRules) {
  // l, k and f each get one anchoring feature: a non-empty label filter, a key lookup, a property
  // filter; u has only an empty label filter.
  GraphNodePattern labelled = Node("l");
  labelled.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  GraphNodePattern no_labels = Node("u");
  no_labels.label_filter = NodeLabelFilter{};
  GraphNodePattern keyed = Node("k");
  keyed.keys = {NodeKeyQuery{"Person", "alice"}};
  GraphNodePattern filtered = Node("f");
  filtered.filter = NodePropExists("age");
  GraphPatternPiece labelled_edge = Edge("x", "y");
  // An edge with a label list anchors itself.
  std::get<GraphEdgePattern>(labelled_edge.piece).label_filter = {"KNOWS"};
  GraphPatternPiece one_hop_filtered = Hops("x", "y", 1, 1);
  // A filter anchors a 1..1 piece but not a 1..3 range, per the cases below.
  std::get<GraphVariableLengthPattern>(one_hop_filtered.piece).filter = EdgePropExists("w");
  GraphPatternPiece range_filtered = Hops("x", "y", 1, 3);
  std::get<GraphVariableLengthPattern>(range_filtered.piece).filter = EdgePropExists("w");

  constexpr const char* kEdge = "graph row required edge pattern requires an anchor or allow_full_scan=true";
  constexpr const char* kHops = "graph row variable-length pattern requires an anchor or allow_full_scan=true";
  // An optional group is accepted when correlated with earlier aliases, when a piece inside has
  // its own anchor, or with full scan.
  constexpr const char* kGroup =
      "graph row optional group requires correlation, an internal anchor, or allow_full_scan=true";
  struct Case {
    const char* name;
    std::vector<GraphPatternPiece> pieces;
    const char* message;  // "" compiles
    GraphExplicitEdgeIds edge_ids = {};
  };
  const Case cases[] = {
      {"bare edge", {Edge("x", "y")}, kEdge},
      {"labelled endpoint", {Edge("l", "y")}, ""},
      {"empty label list does not anchor", {Edge("u", "y")}, kEdge},
      {"keyed endpoint on the to side", {Edge("x", "k")}, ""},
      {"filtered endpoint", {Edge("f", "y")}, ""},
      {"edge with labels", {labelled_edge}, ""},
      {"edge with a filter", {FilteredEdge("x", "y", std::nullopt, EdgePropExists("w"))}, ""},
      {"explicit ids", {Edge("x", "y", "e")}, "", {{"e", {7}}}},
      {"empty explicit id list", {Edge("x", "y", "e")}, kEdge, {{"e", {}}}},
      {"through the anchored set", {Edge("l", "y"), Edge("y", "x")}, ""},
      {"order matters", {Edge("y", "x"), Edge("l", "y")}, kEdge},
      {"bare range", {Hops("x", "y", 1, 3)}, kHops},
      {"one filtered hop", {one_hop_filtered}, ""},
      {"filtered range", {range_filtered}, kHops},
      {"range from an anchor", {Hops("k", "y", 1, 3)}, ""},
      {"range with explicit edge ids", {Hops("x", "y", 1, 1, std::nullopt, "e")}, "", {{"e", {7}}}},
      {"correlated group", {Edge("l", "y"), Opt({Edge("y", "x")})}, ""},
      {"empty group", {Edge("l", "y"), Opt({})}, kGroup},
      // A filter anchors an edge at the top level but is no internal anchor of a group.
      {"group with a filtered edge only", {Opt({FilteredEdge("x", "y", std::nullopt, EdgePropExists("w"))})}, kGroup},
      {"group with a labelled edge", {Opt({labelled_edge})}, ""},
      {"group with an anchored endpoint", {Opt({Edge("x", "k")})}, ""},
      {"nested group anchor", {Opt({Opt({Edge("f", "x")})})}, ""},
      // Inside an accepted group each piece still needs its own anchor.
      {"group piece without anchor", {Opt({labelled_edge, Edge("u", "v")})}, kEdge},
      {"group aliases anchor later pieces", {Opt({labelled_edge}), Edge("y", "v")}, ""},
  };
  // Anchoring spreads forward through pieces in order: in 'order matters' y-x comes before l-y has
  // anchored y, so it fails.
  for (const Case& c : cases) {
    GraphRowQuery q;
    // x, y and v carry nothing that anchors them.
    q.nodes = {Node("x"), Node("y"), Node("v"), labelled, no_labels, keyed, filtered};
    q.pieces = c.pieces;
    // Arguments are the query, the explicit edge ids and the outer aliases.
    EXPECT_EQ(error_text(graph_row_check_anchors(q, c.edge_ids, {})), c.message) << c.name;
    q.options.allow_full_scan = true;
    // With full scan allowed every piece rule is waived, including the empty group.
    EXPECT_TRUE(graph_row_check_anchors(q, c.edge_ids, {})) << c.name;
  }
  // Outer node aliases anchor.
  GraphRowQuery q;
  q.nodes = {Node("x"), Node("y")};
  q.pieces = {Edge("x", "y")};
  // An outer alias passed in counts as an anchor for the bare x-y edge.
  EXPECT_TRUE(graph_row_check_anchors(q, {}, {"y"}));
}

TEST(GraphRowAnchors, PatternsWithoutPieces) {
  GraphNodePattern one_label = Node("a");
  // Mode All with one label anchors as well as Any did above.
  one_label.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::All};
  GraphNodePattern empty_labels = Node("a");
  empty_labels.label_filter = NodeLabelFilter{};
  struct Case {
    std::vector<GraphNodePattern> nodes;
    bool full_scan;
    const char* message;
  };
  const Case cases[] = {
      {{one_label}, false, ""},
      {{empty_labels}, false, "graph row query requires an anchor or allow_full_scan=true"},
      {{empty_labels}, true, ""},
      {{Anchored("a"), Anchored("b")}, true, "graph row queries with multiple unconnected node aliases are out of scope"},
      {{Node("o"), Node("a")}, false, "graph row query requires an anchor or allow_full_scan=true"},
      {{Node("o"), Anchored("a")}, false, ""},
      {{Node("o")}, false, ""},
  };
  // Outer alias 'o' needs no anchor of its own; each other node does, and two unconnected
  // non-outer aliases are refused even with full scan.
  for (const Case& c : cases) {
    GraphRowQuery q;
    q.nodes = c.nodes;
    q.options.allow_full_scan = c.full_scan;
    // Each call passes 'o' as the only outer alias.
    EXPECT_EQ(error_text(graph_row_check_anchors(q, {}, {"o"})), c.message) << c.nodes.size();
  }
  // No node patterns and no pieces at all: nothing to return.
  EXPECT_EQ(compile_error(compile(GraphRowQuery{})), "graph row RETURN * requires at least one user-visible alias");
}

TEST(GraphRowConnectivity, OnlyPurelyFixedPatterns) {
  struct Case {
    const char* name;
    std::vector<GraphPatternPiece> pieces;
    GraphAliasRegistry::NameSet outer;
    const char* message;
  };
  // Only edges count: 'joined backwards' shows direction is ignored, and any optional or
  // variable-length piece turns the check off for the whole request, leaving the a-b and c-d
  // islands accepted.
  const Case cases[] = {
      {"two islands", {Edge("a", "b"), Edge("c", "d")}, {}, "graph row required fixed patterns must be connected"},
      {"joined", {Edge("a", "b"), Edge("c", "d"), Edge("b", "c")}, {}, ""},
      {"joined backwards", {Edge("a", "b"), Edge("d", "c"), Edge("c", "b")}, {}, ""},
      {"optional piece skips the check", {Edge("a", "b"), Edge("c", "d"), Opt({})}, {}, ""},
      {"variable-length piece skips the check", {Edge("a", "b"), Hops("c", "d", 1, 2)}, {}, ""},
      {"outer aliases count as reached", {Edge("a", "b"), Edge("c", "d")}, {"c", "d"}, ""},
  };
  for (const Case& c : cases) {
    GraphRowQuery q;
    // Four unanchored nodes; anchoring plays no part in this check.
    q.nodes = {Node("a"), Node("b"), Node("c"), Node("d")};
    q.pieces = c.pieces;
    EXPECT_EQ(error_text(graph_row_check_connected(q, c.outer)), c.message) << c.name;
  }
}

// Expressions, parameters, filters and optional groups nested past the cap are refused at the entry with
// an InvalidOperation, whatever step would walk them first; at the cap they compile.
TEST(GraphRowCompileDriver, NestingCapAtEntry) {
  // Every over-deep case must fail with this one message, whatever structure carries the depth.
  const std::string nesting = fmt::format("graph row value or expression nesting exceeds {} levels", kGraphMaxNesting);
  // Wraps true in the given number of NOT operators.
  auto nots = [](std::size_t levels) {
    GraphExpr e = EBool(true);
    for (std::size_t i = 0; i < levels; ++i) e = E(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(std::move(e))});
    return e;
  };
  auto deep_param = [](std::size_t levels) {
    GraphParamValue v(std::int64_t{1});
    for (std::size_t i = 0; i < levels; ++i) {
      GraphParamList wrap;  // not an initializer list: that would copy the whole subtree per level
      wrap.push_back(std::move(v));
      v = GraphParamValue(std::move(wrap));
    }
    return v;
  };
  // Wraps a property-exists filter in the given number of negations.
  auto deep_filter = [](std::size_t levels) {
    NodeFilter f = NodePropExists("x");
    for (std::size_t i = 0; i < levels; ++i) f = node_filter_not(std::move(f));
    return f;
  };
  // Wraps one edge in the given number of optional groups.
  auto deep_groups = [](std::size_t levels) {
    GraphPatternPiece p = Edge("a", "b");
    for (std::size_t i = 0; i < levels; ++i) {
      std::vector<GraphPatternPiece> wrap;
      wrap.push_back(std::move(p));
      p = Opt(std::move(wrap));
    }
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(GraphRowQuery&, std::size_t)> build;
  };
  // The param case is never referenced, so the cap must be enforced on the whole request at entry,
  // not only on the parts a step walks.
  const Case cases[] = {
      {"where", [&](GraphRowQuery& q, std::size_t n) { q.where_ = nots(n); }},
      {"order by", [&](GraphRowQuery& q, std::size_t n) { q.order_by = {{nots(n), GraphOrderDirection::Asc}}; }},
      {"return item",
       [&](GraphRowQuery& q, std::size_t n) { q.return_items = std::vector<GraphProjectItem>{Item(nots(n), "x")}; }},
      {"unused param", [&](GraphRowQuery& q, std::size_t n) { q.params["p"] = deep_param(n); }},
      {"node filter", [&](GraphRowQuery& q, std::size_t n) { q.nodes[1].filter = deep_filter(n); }},
      {"optional groups", [&](GraphRowQuery& q, std::size_t n) { q.pieces.push_back(deep_groups(n)); }},
  };
  for (const Case& c : cases) {
    GraphRowQuery at_cap = SimpleQuery();
    // Exactly kGraphMaxNesting levels must compile.
    c.build(at_cap, kGraphMaxNesting);
    auto ok = compile(at_cap);
    EXPECT_TRUE(ok) << c.name << ": " << compile_error(ok);
    // Far past the cap: a stack overflow would crash here instead of failing.
    GraphRowQuery deep = SimpleQuery();
    deep.page.limit = 0;  // the cap is checked at the entry, before the page
    c.build(deep, 5000);
    auto r = compile(deep);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation) << c.name;
    EXPECT_EQ(r.error().message(), nesting) << c.name;
  }
  // At the cap every step's walk fits a small thread stack (threads of a host process may have little).
  {
    // All five walkable structures at the cap at once, so the single compile covers every step's
    // walk.
    GraphRowQuery q = SimpleQuery();
    q.where_ = nots(kGraphMaxNesting);
    q.order_by = {{nots(kGraphMaxNesting), GraphOrderDirection::Asc}};
    q.return_items = std::vector<GraphProjectItem>{Item(nots(kGraphMaxNesting), "x")};
    q.nodes[1].filter = deep_filter(kGraphMaxNesting);
    q.pieces.push_back(deep_groups(kGraphMaxNesting));
    // The result travels back through Job; 'not run' stays if the thread body never executes.
    struct Job {
      const GraphRowQuery* q;
      std::string error = "not run";
    } job{&q};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // A 1 MiB stack, set before creation, must hold every step's walk of all five at-cap
    // structures.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* j = static_cast<Job*>(arg);
                    // Compiles through the standalone entry on the small stack; an empty error
                    // string means success.
                    auto r = graph_row_compile_standalone(*j->q);
                    j->error = r ? std::string() : r.error().message();
                    return nullptr;
                  },
                  &job),
              0);
    // Joining before reading job.error orders the thread's write before the check.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.error, "");
  }
  // A parameter at the cap inlined into an expression goes past it: refused, not overflowed.
  GraphRowQuery q = SimpleQuery();
  // The param sits exactly at the cap; placed as the right operand of IN it adds levels once
  // inlined.
  q.params["p"] = deep_param(kGraphMaxNesting);
  q.where_ = EBin(GraphBinaryOp::In, EInt(1), EParam("p"));
  EXPECT_EQ(compile_error(compile(q)), nesting);
}

}  // namespace
}  // namespace velvaroot
