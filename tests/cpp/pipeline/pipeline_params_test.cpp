// Referenced parameters of a pipeline (where names are found, resolution, the three size limits and their
// running totals) and the four request fingerprints that a pipeline cursor carries.
#include <gtest/gtest.h>

#include "pipeline/pipeline_fingerprint.hpp"
#include "pipeline/pipeline_params.hpp"
#include "pipeline_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_testing;

std::vector<std::string> collected(const GraphPipelineQuery& q) {
  GraphPipelineParamNames names;
  Status s = graph_pipeline_collect_params(q, names);
  EXPECT_TRUE(s) << s.error().message();
  return {names.begin(), names.end()};
}

// A request that holds a parameter in every place an expression can sit, each under its own name, and
// literals, bindings and filters elsewhere.
GraphPipelineQuery everywhere() {
  // The match stage carries parameters in its edge pattern's neighbour groups, in its WHERE, and
  // in the optional candidate filter. Its node pattern has none.
  GraphPipelineMatchStage m;
  m.optional = true;
  m.nodes.push_back(GraphNodePattern{"a", {}, {}, {}, {}});
  // The inner group is a piece of the outer group. Reaching p_inner_group therefore needs the walk
  // to recurse through group pieces as well as top-level pieces.
  GraphOptionalGroup inner{{}, EParam("p_inner_group")};
  GraphOptionalGroup outer{{GraphPatternPiece{inner}}, EParam("p_group")};
  m.pieces.push_back(GraphPatternPiece{GraphEdgePattern{"e", "a", "b", Direction::Outgoing, {"R"}, {}}});
  m.pieces.push_back(GraphPatternPiece{outer});
  m.where_ = EBin(GraphBinaryOp::Eq, EProp("a", "x"), EParam("p_where"));
  m.optional_candidate_where = EParam("p_candidate");

  // The WITH items put parameters in a function argument, an aggregate argument, the four parts of
  // a CASE, a list element and a map value, and under unary NOT and IS NULL or IS NOT NULL.
  // Literal operands such as 1 add no name.
  GraphProjectStage with;
  with.kind = GraphProjectKind::With;
  with.items = std::vector<GraphProjectItem>{
      {EFn(GraphScalarFunction::Coalesce, {EParam("p_fn_arg"), EInt(1)}), "c", GraphOutputAuto{}},
      {E(GraphExprAggregate{GraphAggregateFunction::Sum, false, Box<GraphExpr>(EParam("p_agg"))}), "s",
       GraphOutputAuto{}},
      {E(GraphExprCase{Box<GraphExpr>(EParam("p_case_operand")),
                       {GraphCaseBranch{EParam("p_when"), EParam("p_then")}},
                       Box<GraphExpr>(EParam("p_else"))}),
       "k", GraphOutputAuto{}},
      {EList({EParam("p_list"), E(GraphExprMap{{"m", EParam("p_map_value")}})}), "l", GraphOutputAuto{}},
      {E(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(E(GraphExprIsNull{Box<GraphExpr>(EParam("p_is_null"))}))}),
       "u", GraphOutputAuto{}},
      {E(GraphExprIsNotNull{Box<GraphExpr>(EParam("p_is_not_null"))}), "v", GraphOutputAuto{}},
  };
  // The EXISTS body is a whole nested request. Its parameter is found only if the walk enters
  // subquery bodies inside WHERE.
  with.where_ = exists_of(query_of({match_stage({"z"}, EParam("p_exists_body")), return_stage({EBind("z")})}));
  with.order_by = {GraphOrderItem{EParam("p_order"), GraphOrderDirection::Desc}};
  with.skip = EParam("p_skip");
  with.limit = EParam("p_limit");

  GraphShortestPathStage sp;
  sp.output_path_alias = "path";
  // Only the from endpoint holds an expression. The to endpoint names alias a and adds nothing.
  sp.from.endpoint = GraphEndpointExpr{EParam("p_from")};
  sp.to.endpoint = GraphEndpointAlias{"a"};

  GraphUnionStage u;
  // The second union branch returns only a string literal and contributes no name.
  u.branches.push_back(query_of({return_stage({EParam("p_branch")})}));
  u.branches.push_back(query_of({return_stage({EStr("lit")})}));

  // Each of the five stage kinds appears once: match, WITH, shortest path, CALL with import a, and
  // UNION.
  return query_of({GraphPipelineStage{std::move(m)}, GraphPipelineStage{std::move(with)},
                   GraphPipelineStage{std::move(sp)},
                   call_of(query_of({return_stage({EParam("p_call_body")})}), {"a"}),
                   GraphPipelineStage{std::move(u)}});
}

// Twenty-one names come out, one per EParam placed in everywhere(), sorted. No literal, binding or
// property adds an entry.
TEST(GraphPipelineParams, EveryExpressionPlaceIsWalkedAndOnlyParamsAddNames) {
  EXPECT_EQ(collected(everywhere()),
            (std::vector<std::string>{"p_agg", "p_branch", "p_call_body", "p_candidate", "p_case_operand", "p_else",
                                      "p_exists_body", "p_fn_arg", "p_from", "p_group", "p_inner_group", "p_is_not_null",
                                      "p_is_null", "p_limit", "p_list", "p_map_value", "p_order", "p_skip", "p_then",
                                      "p_when", "p_where"}));
  // Names come out ascending by their bytes, each once.
  GraphPipelineQuery q = query_of({return_stage({EParam("b"), EParam("B"), EParam("\xc3\xa9"), EParam("b"), EParam("a")})});
  // "B" (byte 0x42) precedes "a" (0x61). The repeated "b" appears once. The name whose first byte
  // is 0xC3 follows every ASCII name.
  EXPECT_EQ(collected(q), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Parameters referenced inside a CALL body are looked up in the outer request's params. The body's
// own map is ignored, so "inner" counts as missing until the outer request defines it.
TEST(GraphPipelineParams, ResolutionFindsNestedNamesInTheOuterRequestOnly) {
  GraphPipelineQuery body = query_of({return_stage({EParam("inner")})});
  body.params["inner"] = GraphParamValue(std::int64_t{1});  // a body's own params are not consulted
  GraphPipelineQuery q = query_of({call_of(body), return_stage({EParam("outer")})});
  q.params["outer"] = GraphParamValue(std::string("x"));
  auto missing = graph_pipeline_referenced_params(q);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(missing.error().message(), "graph pipeline expression references missing param 'inner'");

  // Once inner is defined, only the two referenced names come back, sorted: inner, then outer. The
  // unreferenced "unused" entry is left out, and values are compared through debug_repr.
  q.params["inner"] = GraphParamValue(std::int64_t{7});
  q.params["unused"] = GraphParamValue(std::string(10, 'u'));
  auto found = graph_pipeline_referenced_params(q);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].first, "inner");
  EXPECT_EQ((*found)[0].second.debug_repr(), GraphParamValue(std::int64_t{7}).debug_repr());
  EXPECT_EQ((*found)[1].first, "outer");

  // Every name is resolved before any value is checked: a missing name wins over an oversized value.
  GraphPipelineQuery both = query_of({return_stage({EParam("big"), EParam("zz_missing")})});
  both.params["big"] = GraphParamValue(std::string(100, 'x'));
  both.options.max_param_bytes = 10;
  auto first = graph_pipeline_referenced_params(both);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "graph pipeline expression references missing param 'zz_missing'");
}

// With levels 3 this gives [[[]]]. With 1 or 0 the loop does not run and gives [].
GraphParamValue list_of(std::vector<GraphParamValue> items) {
  return GraphParamValue(GraphParamList(std::move(items)));
}
GraphParamValue map_of(std::vector<std::pair<std::string, GraphParamValue>> entries) {
  GraphParamMap m;
  for (auto& [k, v] : entries) m.emplace(k, std::move(v));
  return GraphParamValue(std::move(m));
}
GraphParamValue text(std::size_t n) {
  return GraphParamValue(std::string(n, 's'));
}
GraphParamValue nested_list(std::size_t levels) {
  GraphParamValue v = list_of({});
  for (std::size_t i = 1; i < levels; ++i) v = list_of({std::move(v)});
  return v;
}

TEST(GraphPipelineParams, ReferencedValuesAreCheckedAgainstTheLimitsAndTheirTotals) {
  // Each case references every parameter it lists from one RETURN. An empty message means the call
  // must succeed. Otherwise the call must fail with InvalidOperation and exactly that text.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, GraphParamValue>> params;  // every one referenced
    std::uint64_t max_bytes, max_depth, max_items;
    std::string message;  // empty: accepted
  };
  // The byte total counts string and bytes values plus map keys. Two 8-byte strings each pass the
  // per-value limit of 8, but their total of 16 exceeds it. Likewise a 5-byte key and a 4-byte
  // string total 9.
  const std::string bytes_total =
      "referenced graph pipeline parameters contain more than max_param_bytes=8 total string/bytes/map-key bytes";
  // The item total adds list and map items across all parameters and all levels. Two lists of 2
  // give 4, which exceeds 3. A list holding one list of 2 counts 1 + 2 = 3 items, which exceeds 2.
  const std::string items_total =
      "referenced graph pipeline parameters contain more than max_literal_items=3 total list/map items";
  // Depth counts list and map levels, so limit 0 refuses even an empty list, and limit 1 refuses a
  // list inside a list. Empty values add no bytes or items. A zero-byte string, an empty list and
  // an 8-byte string pass with max_literal_items 0 and a byte total of exactly 8. A 300-level list
  // fails at 256.
  const Case cases[] = {
      {"string of exactly the limit", {{"a", text(8)}}, 8, 4, 3, ""},
      {"string over the limit", {{"a", text(9)}}, 8, 4, 3, "graph pipeline parameter 'a' string is 9 bytes, exceeding max_param_bytes 8"},
      {"bytes over the limit", {{"a", GraphParamValue(GraphBytes(9, 1))}}, 8, 4, 3,
       "graph pipeline parameter 'a' bytes is 9 bytes, exceeding max_param_bytes 8"},
      {"two strings of the limit", {{"a", text(8)}, {"b", text(8)}}, 8, 4, 3, bytes_total},
      {"map key too long", {{"m", map_of({{std::string(9, 'k'), GraphParamValue()}})}}, 8, 4, 3,
       "graph pipeline parameter 'm' map key is 9 bytes, exceeding max_param_bytes 8"},
      {"map keys count toward the total", {{"m", map_of({{"kkkkk", GraphParamValue()}})}, {"s", text(4)}}, 8, 4, 3,
       bytes_total},
      {"depth 0 refuses an empty list", {{"l", list_of({})}}, 8, 0, 3,
       "graph pipeline parameter 'l' nested list/map depth exceeds max_ast_depth 0"},
      {"depth 0 refuses an empty map", {{"m", map_of({})}}, 8, 0, 3,
       "graph pipeline parameter 'm' nested list/map depth exceeds max_ast_depth 0"},
      {"depth 1 admits a list of scalars", {{"l", list_of({GraphParamValue(true), text(1)})}}, 8, 1, 3, ""},
      {"depth 1 refuses a list in a list", {{"l", list_of({list_of({})})}}, 8, 1, 3,
       "graph pipeline parameter 'l' nested list/map depth exceeds max_ast_depth 1"},
      {"list over the item limit", {{"l", list_of({{}, {}, {}, {}})}}, 8, 4, 3,
       "graph pipeline parameter 'l' list contains 4 items, exceeding max_literal_items 3"},
      {"map of exactly the item limit", {{"m", map_of({{"a", {}}, {"b", {}}, {"c", {}}})}}, 8, 4, 3, ""},
      {"map over the item limit", {{"m", map_of({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}})}}, 8, 4, 3,
       "graph pipeline parameter 'm' map contains 4 items, exceeding max_literal_items 3"},
      {"items add up across parameters", {{"a", list_of({{}, {}})}, {"b", list_of({{}, {}})}}, 8, 4, 3, items_total},
      {"items add up across levels", {{"a", list_of({list_of({{}, {}})})}}, 8, 4, 2,
       "referenced graph pipeline parameters contain more than max_literal_items=2 total list/map items"},
      // The first element is handled first: its failure is the one reported.
      {"first element first", {{"a", list_of({text(9), list_of({list_of({})})})}}, 8, 1, 3,
       "graph pipeline parameter 'a' string is 9 bytes, exceeding max_param_bytes 8"},
      // Map keys come before any of the map's values.
      {"keys before values", {{"m", map_of({{"a", text(9)}, {std::string(9, 'b'), GraphParamValue()}})}}, 8, 4, 3,
       "graph pipeline parameter 'm' map key is 9 bytes, exceeding max_param_bytes 8"},
      {"empty values add nothing", {{"a", text(0)}, {"b", list_of({})}, {"c", text(8)}}, 8, 1, 0, ""},
      {"a deep value stops at the depth limit", {{"d", nested_list(300)}}, 8, 256, 1000000,
       "graph pipeline parameter 'd' nested list/map depth exceeds max_ast_depth 256"},
  };
  for (const Case& c : cases) {
    GraphPipelineQuery q;
    std::vector<GraphExpr> refs;
    for (const auto& [name, value] : c.params) {
      q.params[name] = value;
      refs.push_back(EParam(name));
    }
    q.stages.push_back(return_stage(std::move(refs)));
    // This 200-level list would fail every depth limit in the table. The cases that must succeed
    // therefore show that unreferenced values are never checked.
    q.params["unreferenced"] = nested_list(200);  // never checked
    q.options.max_param_bytes = c.max_bytes;
    q.options.max_ast_depth = c.max_depth;
    q.options.max_literal_items = c.max_items;
    auto r = graph_pipeline_referenced_params(q);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// Totals are given as {bytes, items}. Adding 3 bytes to UINT64_MAX - 2 cannot be held in 64 bits.
// The check still reports the total as over max_param_bytes = UINT64_MAX rather than letting a
// wrapped small total pass.
TEST(GraphPipelineParams, TotalsSaturateInsteadOfWrapping) {
  GraphPipelineOptions options;
  options.max_param_bytes = UINT64_MAX;
  options.max_literal_items = UINT64_MAX;
  GraphPipelineParamTotals totals{UINT64_MAX - 2, UINT64_MAX - 1};
  auto bytes = graph_pipeline_check_param_value("s", text(3), options, totals);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "referenced graph pipeline parameters contain more than max_param_bytes=" +
                                         std::to_string(UINT64_MAX) + " total string/bytes/map-key bytes");
  // Two list items added to UINT64_MAX - 1 overflow the item total in the same way.
  totals = {0, UINT64_MAX - 1};
  auto items = graph_pipeline_check_param_value("l", list_of({{}, {}}), options, totals);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(), "referenced graph pipeline parameters contain more than max_literal_items=" +
                                         std::to_string(UINT64_MAX) + " total list/map items");
}

// Three shapes are each nested 300 levels deep: CALL bodies, EXISTS bodies in a match WHERE, and
// left-nested additions. All three fail with the shared nesting error instead of recursing without
// bound.
TEST(GraphPipelineParams, NestingBeyondTheCapIsRefusedAcrossNestedRequests) {
  // Nested CALL bodies, EXISTS bodies inside WHERE, and a long operand chain: each would walk past the cap.
  GraphPipelineQuery calls = query_of({return_stage({EParam("deep")})});
  for (int i = 0; i < 300; ++i) calls = query_of({call_of(std::move(calls)), return_stage({EInt(1)})});
  GraphPipelineQuery exists = query_of({return_stage({EParam("deep")})});
  for (int i = 0; i < 300; ++i) exists = query_of({match_stage({"n"}, exists_of(std::move(exists))), return_stage({EInt(1)})});
  GraphExpr chain = EParam("deep");
  for (int i = 0; i < 300; ++i) chain = EBin(GraphBinaryOp::Add, std::move(chain), EInt(1));
  GraphPipelineQuery operands = query_of({return_stage({std::move(chain)})});
  for (const GraphPipelineQuery* q : {&calls, &exists, &operands}) {
    GraphPipelineParamNames names;
    Status s = graph_pipeline_collect_params(*q, names);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), graph_nesting_error().message());
  }
  // Within the cap the deepest name is found.
  GraphPipelineQuery ok = query_of({return_stage({EParam("deep")})});
  // One hundred nested CALL bodies stay within the cap, and the innermost parameter is still
  // collected.
  for (int i = 0; i < 100; ++i) ok = query_of({call_of(std::move(ok)), return_stage({EInt(1)})});
  EXPECT_EQ(collected(ok), std::vector<std::string>{"deep"});
}

// Referenced parameters are resolved first. If resolution fails, the EXPECT flags it and the
// fingerprints are computed from empty bindings. The defaults are one output column "a" and zero
// order keys.
GraphPipelineFingerprints fingerprints_of(const GraphPipelineQuery& q,
                                          const std::vector<std::string>& columns = {"a"},
                                          std::uint64_t order_keys = 0) {
  auto params = graph_pipeline_referenced_params(q);
  EXPECT_TRUE(params) << params.error().message();
  return graph_pipeline_fingerprints(q, columns, params ? *params : GraphParamBindings{}, order_keys);
}

// sp_of and ret_of rely on this layout: match at stage 0, shortest path at stage 1, and RETURN
// with ORDER BY a.x at stage 2.
GraphPipelineQuery base_request() {
  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  sp.from.endpoint = GraphEndpointAlias{"a"};
  sp.to.endpoint = GraphEndpointNodeKey{"L", "k"};
  sp.edge_label_filter = {"R", "S"};
  sp.min_hops = 1;
  sp.max_hops = 3;
  GraphPipelineQuery q = query_of(
      {match_stage({"a"}, EBin(GraphBinaryOp::Gt, EProp("a", "x"), EParam("min"))), GraphPipelineStage{sp},
       return_stage({EBind("a"), EBind("p")}, {GraphOrderItem{EProp("a", "x"), GraphOrderDirection::Asc}})});
  q.params["min"] = GraphParamValue(std::int64_t{3});
  return q;
}

GraphShortestPathStage& sp_of(GraphPipelineQuery& q) {
  return std::get<GraphShortestPathStage>(q.stages[1].stage);
}
GraphProjectStage& ret_of(GraphPipelineQuery& q) {
  return std::get<GraphProjectStage>(q.stages[2].stage);
}

TEST(GraphPipelineFingerprint, QueryFingerprintFollowsEveryStageFieldAndNothingElse) {
  // Two separately built equal requests give equal fingerprints, so each inequality below comes
  // from its single edit.
  const GraphPipelineFingerprints base = fingerprints_of(base_request());
  EXPECT_TRUE(fingerprints_of(base_request()) == base);

  using Edit = void (*)(GraphPipelineQuery&);
  const struct {
    const char* name;
    Edit edit;
  } changes[] = {
      {"match optional", [](GraphPipelineQuery& q) { std::get<GraphPipelineMatchStage>(q.stages[0].stage).optional = true; }},
      {"match where", [](GraphPipelineQuery& q) { std::get<GraphPipelineMatchStage>(q.stages[0].stage).where_.reset(); }},
      {"node alias", [](GraphPipelineQuery& q) { std::get<GraphPipelineMatchStage>(q.stages[0].stage).nodes[0].alias = "b"; }},
      {"path mode", [](GraphPipelineQuery& q) { sp_of(q).mode = GraphShortestPathMode::All; }},
      {"path max hops", [](GraphPipelineQuery& q) { sp_of(q).max_hops = 4; }},
      {"path direction", [](GraphPipelineQuery& q) { sp_of(q).direction = Direction::Both; }},
      {"path endpoint kind", [](GraphPipelineQuery& q) { sp_of(q).from.endpoint = GraphEndpointNodeId{7}; }},
      {"path endpoint key", [](GraphPipelineQuery& q) { sp_of(q).to.endpoint = GraphEndpointNodeKey{"L", "j"}; }},
      {"path labels", [](GraphPipelineQuery& q) { sp_of(q).edge_label_filter = {"R"}; }},
      {"path max cost", [](GraphPipelineQuery& q) { sp_of(q).max_cost = 2.0; }},
      {"path max paths", [](GraphPipelineQuery& q) { sp_of(q).max_paths = 2; }},
      {"path weight field", [](GraphPipelineQuery& q) { sp_of(q).weight_field = "w"; }},
      {"return distinct", [](GraphPipelineQuery& q) { ret_of(q).distinct = true; }},
      {"return star", [](GraphPipelineQuery& q) { ret_of(q).items = GraphProjectStar{}; }},
      {"return alias", [](GraphPipelineQuery& q) { (*ret_of(q).items.items())[0].alias = "x"; }},
      {"return limit", [](GraphPipelineQuery& q) { ret_of(q).limit = EInt(3); }},
      {"return kind", [](GraphPipelineQuery& q) { ret_of(q).kind = GraphProjectKind::With; }},
      {"stage order", [](GraphPipelineQuery& q) { std::swap(q.stages[0], q.stages[1]); }},
  };
  // Every edit changes exactly one stage field or the stage order, and each must change the query
  // fingerprint.
  for (const auto& c : changes) {
    GraphPipelineQuery q = base_request();
    c.edit(q);
    EXPECT_FALSE(fingerprints_of(q).query == base.query) << c.name;
  }
  // The page, time point, options, output and parameter values are not the query's.
  GraphPipelineQuery same = base_request();
  same.page.skip = 10;
  same.page.cursor = "vrr34p1_x";
  same.at_epoch = 5;
  same.options.max_rows = 1;
  same.output.compact_rows = true;
  same.params["min"] = GraphParamValue(std::int64_t{4});
  EXPECT_TRUE(fingerprints_of(same).query == base.query);
  // Edge label names enter as the compiled stage keeps them: sorted, without repeats.
  GraphPipelineQuery relabelled = base_request();
  // Repeated and reordered labels give the same fingerprint as {"R", "S"}.
  sp_of(relabelled).edge_label_filter = {"S", "R", "S"};
  EXPECT_TRUE(fingerprints_of(relabelled).query == base.query);
}

TEST(GraphPipelineFingerprint, NestedBodiesEnterTheQueryFingerprint) {
  auto with_exists = [](std::int64_t n) {
    GraphPipelineQuery body = query_of({match_stage({"z"}, EBin(GraphBinaryOp::Eq, EProp("z", "v"), EInt(n))),
                                        return_stage({EBind("z")})});
    return query_of({match_stage({"a"}, exists_of(std::move(body), {"a"})), return_stage({EBind("a")})});
  };
  // The EXISTS body, the CALL import list, the UNION all flag and the union branches all reach the
  // query fingerprint.
  EXPECT_TRUE(fingerprints_of(with_exists(1)).query == fingerprints_of(with_exists(1)).query);
  EXPECT_FALSE(fingerprints_of(with_exists(1)).query == fingerprints_of(with_exists(2)).query);
  auto with_call = [](std::string import) {
    return query_of({call_of(query_of({return_stage({EInt(1)})}), {std::move(import)}), return_stage({EInt(1)})});
  };
  EXPECT_FALSE(fingerprints_of(with_call("a")).query == fingerprints_of(with_call("b")).query);
  auto with_union = [](bool all, std::int64_t n) {
    GraphUnionStage u{{query_of({return_stage({EInt(1)})}), query_of({return_stage({EInt(n)})})}, all};
    return query_of({GraphPipelineStage{std::move(u)}});
  };
  EXPECT_FALSE(fingerprints_of(with_union(false, 2)).query == fingerprints_of(with_union(true, 2)).query);
  EXPECT_FALSE(fingerprints_of(with_union(false, 2)).query == fingerprints_of(with_union(false, 3)).query);
  // A CALL body's own page and params do not enter: compilation replaces them.
  GraphPipelineQuery a = with_call("a");
  GraphPipelineQuery b = with_call("a");
  // Page and params set inside a CALL body do not affect the query fingerprint.
  std::get<GraphSubqueryStage>(b.stages[0].stage).query.page.skip = 9;
  std::get<GraphSubqueryStage>(b.stages[0].stage).query.params["x"] = GraphParamValue(true);
  EXPECT_TRUE(fingerprints_of(a).query == fingerprints_of(b).query);
}

TEST(GraphPipelineFingerprint, OrderOutputAndParamsFingerprints) {
  const GraphPipelineQuery q = base_request();
  const GraphPipelineFingerprints base = fingerprints_of(q, {"a", "p"}, 1);
  // Order: the number of compiled keys and the last Return's items.
  EXPECT_FALSE(fingerprints_of(q, {"a", "p"}, 0).order == base.order);
  GraphPipelineQuery desc = q;
  std::get<GraphProjectStage>(desc.stages[2].stage).order_by[0].direction = GraphOrderDirection::Desc;
  EXPECT_FALSE(fingerprints_of(desc, {"a", "p"}, 1).order == base.order);

  // Output: the column names and their order, the mode and include_vectors; not compact_rows.
  GraphPipelineQuery compact = q;
  compact.output.compact_rows = true;
  // compact_rows leaves the output fingerprint unchanged. Column order and names do change it.
  // {"ap"} differs from {"a", "p"}, so column boundaries count and not just the concatenated text.
  EXPECT_TRUE(fingerprints_of(compact, {"a", "p"}, 1).output == base.output);
  EXPECT_FALSE(fingerprints_of(q, {"p", "a"}, 1).output == base.output);
  EXPECT_FALSE(fingerprints_of(q, {"a", "q"}, 1).output == base.output);
  EXPECT_FALSE(fingerprints_of(q, {"ap"}, 1).output == base.output);
  GraphPipelineQuery mode = q;
  mode.output.mode = GraphOutputMode::Elements;
  EXPECT_FALSE(fingerprints_of(mode, {"a", "p"}, 1).output == base.output);
  GraphPipelineQuery vectors = q;
  vectors.output.include_vectors = true;
  EXPECT_FALSE(fingerprints_of(vectors, {"a", "p"}, 1).output == base.output);

  // Params: the referenced values only; unreferenced ones, however large, leave it as it is.
  GraphPipelineQuery extra = q;
  // The 1 MiB unused parameter would break max_param_bytes 1 if it were checked. Because it is
  // unreferenced, resolution passes and the params digest stays the same.
  extra.params["unused"] = GraphParamValue(std::string(1 << 20, 'x'));
  extra.options.max_param_bytes = 1;
  EXPECT_TRUE(fingerprints_of(extra, {"a", "p"}, 1).params == base.params);
  GraphPipelineQuery changed = q;
  // Signed 3 and unsigned 3 give different params digests, so the value's type enters along with
  // its number.
  changed.params["min"] = GraphParamValue(std::uint64_t{3});
  EXPECT_FALSE(fingerprints_of(changed, {"a", "p"}, 1).params == base.params);

  // The four digests start from distinct states: an empty request gives four different values.
  const GraphPipelineFingerprints empty = graph_pipeline_fingerprints(GraphPipelineQuery{}, {}, {}, 0);
  const GraphFingerprint all[] = {empty.query, empty.order, empty.output, empty.params};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_FALSE(all[i] == all[j]) << i << " " << j;
}

}  // namespace
}  // namespace velvaroot
