// WITH and RETURN compilation: output aliases, the layouts of plain and aggregating projections (pass-through
// and computed items, group key, aggregate and hidden order columns), SKIP and LIMIT values, and the
// refusals of both kinds of projection.
#include <gtest/gtest.h>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// n:Node, m:Node (nullable), e:Edge, p:Path, s:Scalar (nullable), one hidden occurrence and, unless told
// otherwise, the cursor key column.
GraphBindingScope Input(bool with_cursor_key = true) {
  // Assignment order fixes the slots. Nodes n and m take node slots 0 and 1. Scalar s takes scalar
  // slot 0, and the cursor key, when present, takes scalar slot 1. The hidden occurrence slot is
  // not visible to * projections.
  GraphBindingScope scope;
  EXPECT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, false));
  EXPECT_TRUE(scope.assign_alias("m", GraphRowSlotKind::Node, true));
  EXPECT_TRUE(scope.assign_alias("e", GraphRowSlotKind::Edge, false));
  EXPECT_TRUE(scope.assign_alias("p", GraphRowSlotKind::Path, false));
  EXPECT_TRUE(scope.assign_alias("s", GraphRowSlotKind::Scalar, true));
  EXPECT_TRUE(scope.assign_hidden("__hidden_edge_occurrence_0", false));
  if (with_cursor_key) {
    EXPECT_TRUE(scope.assign_internal(kGraphPipelineCursorKeyLabel, false));
  }
  return scope;
}

Result<CompiledGraphProjection> compile(const GraphProjectStage& stage, const GraphBindingScope& input = Input(),
                                        GraphParamMap params = {}) {
  GraphPipelineQuery request = Query({});
  request.params = std::move(params);
  // Every projection compiles against an otherwise empty request, so its only parameters are the
  // ones passed here.
  return graph_pipeline_compile_project(stage, input, request, 0);
}

std::string error_of(const Result<CompiledGraphProjection>& r) {
  // Success maps to a fixed marker string, so the refusal table can compare one string per case.
  return r ? std::string("<compiled>") : r.error().message();
}

TEST(PipelineProjectCompile, OutputAliasOfAnItem) {
  // A binding keeps its name, and properties and fields become alias.field. Complex expressions
  // need an explicit alias. Only the prefixes with a trailing underscore, "__gql_" and "__vr_",
  // are reserved: "__vr" and "__gq_" pass. A derived alias such as "__vr_n.name" is checked
  // against the same rule.
  const std::vector<std::pair<GraphProjectItem, std::string>> cases = {
      {Item(EBind("n")), "n"},
      {Item(EProp("n", "name")), "n.name"},
      {Item(ENodeField("n", GraphNodeField::Key)), "n.key"},
      {Item(ENodeField("n", GraphNodeField::CreatedAt)), "n.created_at"},
      {Item(EEdgeField("e", GraphEdgeField::From)), "e.from"},
      {Item(EEdgeField("e", GraphEdgeField::ValidFrom)), "e.valid_from"},
      {Item(EPathField("p", GraphPathField::Length)), "p.length"},
      {Item(EPathField("p", GraphPathField::NodeIds)), "p.node_ids"},
      {Item(EBin(GraphBinaryOp::Add, EProp("n", "name"), EInt(1))),
       "error: graph pipeline complex Project expressions require an alias"},
      {Item(EBin(GraphBinaryOp::Add, EProp("n", "name"), EInt(1)), "x"), "x"},
      {Item(EInt(1), "__vr"), "__vr"},
      {Item(EInt(1), "__gq_"), "__gq_"},
      {Item(EInt(1), "__gql_x"),
       "error: graph pipeline projection alias '__gql_x' uses a reserved internal alias prefix"},
      {Item(EInt(1), "__vr_"), "error: graph pipeline projection alias '__vr_' uses a reserved internal alias prefix"},
      {Item(EProp("__vr_n", "name")),
       "error: graph pipeline projection alias '__vr_n.name' uses a reserved internal alias prefix"},
  };
  for (const auto& [item, expected] : cases) {
    auto alias = graph_pipeline_check_project_alias(item);
    EXPECT_EQ(alias ? *alias : "error: " + alias.error().message(), expected) << expected;
  }
}

// distinct_slots is the text of the output slots that DISTINCT compares. cursor_key_in_input picks
// Input(true) or Input(false).
struct LayoutCase {
  const char* name;
  GraphProjectStage stage;
  bool cursor_key_in_input;
  std::string output_schema;
  std::vector<std::string> output_names;
  std::string distinct_slots;
};

// Plain projections: which items pass a binding through (kind and nullable kept) and which compute a
// nullable scalar, where the cursor key goes, and which columns DISTINCT compares.
TEST(PipelineProjectCompile, PlainProjectionLayouts) {
  // When the input has a cursor key, it leads every output schema as an internal column. It never
  // appears in output_names or the DISTINCT slots. A literal named "n" becomes a nullable scalar,
  // not the input's node.
  const std::vector<LayoutCase> cases = {
      {"RETURN n, n AS m", Return({Item(EBind("n")), Item(EBind("n"), "m")}), true,
       "#__vr_pipeline_cursor_key:Scalar, n:Node, m:Node", {"n", "m"}, "n:Node, m:Node"},
      {"RETURN m, s, p, e keep kinds and nullable flags", Return({Item(EBind("m")), Item(EBind("s")), Item(EBind("p")),
                                                                  Item(EBind("e"))}),
       true, "#__vr_pipeline_cursor_key:Scalar, m:Node?, s:Scalar?, p:Path, e:Edge", {"m", "s", "p", "e"},
       "m:Node, s:Scalar, p:Path, e:Edge"},
      {"computed items are nullable scalars",
       Return({Item(EProp("n", "name")), Item(EBin(GraphBinaryOp::Add, EProp("n", "age"), EInt(1)), "older")}), true,
       "#__vr_pipeline_cursor_key:Scalar, n.name:Scalar?, older:Scalar?", {"n.name", "older"},
       "n.name:Scalar, older:Scalar"},
      {"a literal under an input alias's name is a new scalar", Return({Item(EInt(7), "n")}),
       false, "n:Scalar?", {"n"}, "n:Scalar"},
      {"WITH * copies visible aliases only", Star(GraphProjectKind::With), true,
       "#__vr_pipeline_cursor_key:Scalar, n:Node, m:Node?, e:Edge, p:Path, s:Scalar?", {"n", "m", "e", "p", "s"},
       "n:Node, m:Node, e:Edge, p:Path, s:Scalar"},
  };
  for (const LayoutCase& c : cases) {
    auto r = compile(c.stage, Input(c.cursor_key_in_input));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(schema_text(r->output_schema), c.output_schema) << c.name;
    EXPECT_EQ(r->output_names, c.output_names) << c.name;
    EXPECT_EQ(slots_text(r->output_schema, r->distinct_slots), c.distinct_slots) << c.name;
    // The cursor key is the only pass-through column, so the count is 1 with it and 0 without.
    EXPECT_EQ(r->pass_through.size(), c.cursor_key_in_input ? 1u : 0u) << c.name;
    EXPECT_FALSE(r->aggregate.has_value()) << c.name;
    // Exactly one of source and expr; text only for computed items.
    for (const CompiledProjectItem& item : r->items) {
      EXPECT_NE(item.source.has_value(), item.expr.has_value()) << c.name << " " << item.alias;
      EXPECT_EQ(item.text.has_value(), item.expr.has_value()) << c.name << " " << item.alias;
    }
  }
}

TEST(PipelineProjectCompile, PassThroughItemsAndTheCursorKeyMapBackToTheirInputSlots) {
  // m is input node slot 1 and the cursor key is input scalar slot 1. In the output, the cursor
  // key moves to scalar slot 0. "again" copies m's source and lands in output node slot 1, after m
  // in node slot 0.
  auto r = compile(Return({Item(EBind("m")), Item(EBind("m"), "again"), Item(EProp("n", "name"), "name")}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->pass_through.size(), 1u);
  EXPECT_EQ(r->pass_through[0].input, (GraphSlotRef{1, GraphRowSlotKind::Scalar}));  // after s
  EXPECT_EQ(r->pass_through[0].output, (GraphSlotRef{0, GraphRowSlotKind::Scalar}));
  EXPECT_EQ(r->items[0].source, (std::optional<GraphSlotRef>(GraphSlotRef{1, GraphRowSlotKind::Node})));
  EXPECT_EQ(r->items[1].source, r->items[0].source);
  EXPECT_EQ(r->items[1].target, (GraphSlotRef{1, GraphRowSlotKind::Node}));
  // The computed item reads n's name: a residual need of the input rows.
  ASSERT_EQ(r->input_needs.nodes.count("n"), 1u);
  EXPECT_EQ(*r->input_needs.nodes.at("n").props.key_list(), (std::vector<std::string>{"name"}));
}

TEST(PipelineProjectCompile, WhereOrderSkipAndLimit) {
  // WHERE reads n.score and ORDER BY reads n.name. The second order key names the item alias
  // "age", so it adds no input property need. SKIP comes from parameter "zero".
  GraphProjectStage stage = Return({Item(EBind("n")), Item(EProp("n", "age"), "age")});
  stage.where_ = EBin(GraphBinaryOp::Gt, EProp("n", "score"), EParam("min"));
  stage.order_by = {Asc(EProp("n", "name")), GraphOrderItem{EBind("age"), GraphOrderDirection::Desc}};
  stage.skip = EParam("zero");
  stage.limit = EUInt(5);
  GraphParamMap params;
  params["min"] = GraphParamValue(std::int64_t{3});
  params["zero"] = GraphParamValue(std::int64_t{0});
  auto r = compile(stage, Input(), params);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->where_.has_value());
  EXPECT_EQ(*r->where_needs.nodes.at("n").props.key_list(), (std::vector<std::string>{"score"}));
  EXPECT_EQ(*r->order_needs.nodes.at("n").props.key_list(), (std::vector<std::string>{"name"}));
  ASSERT_EQ(r->order_by.size(), 2u);
  EXPECT_EQ(r->order_by[1].direction, GraphOrderDirection::Desc);
  EXPECT_EQ(r->skip, 0u);
  EXPECT_EQ(r->limit, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(r->exists_predicates.empty());

  // SKIP and LIMIT values, literal or from a parameter.
  GraphParamMap values;
  values["i"] = GraphParamValue(std::int64_t{4});
  values["neg"] = GraphParamValue(std::int64_t{-2});
  values["f"] = GraphParamValue(2.0);
  // Integer literals and integer parameters are accepted. Negative values get the non-negative
  // error. Floats, including an integral 2.0 from a literal or a parameter, strings and computed
  // expressions get the form error. A missing parameter fails in row-expression compilation.
  const std::vector<std::pair<GraphExpr, std::string>> limits = {
      {EInt(0), "0"},
      {EUInt(9), "9"},
      {EParam("i"), "4"},
      {EInt(-1), "graph pipeline LIMIT value must be non-negative"},
      {EParam("neg"), "graph pipeline LIMIT value must be non-negative"},
      {EFloat(2.0), "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
      {EParam("f"), "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
      {EStr("3"), "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
      {EBin(GraphBinaryOp::Add, EInt(1), EInt(1)),
       "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
      {EParam("nope"), "graph row expression references missing param 'nope'"},
  };
  for (const auto& [expr, expected] : limits) {
    auto v = graph_pipeline_compile_limit_value(expr, values, "LIMIT");
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), expected) << expected;
  }
  // The third argument supplies the clause word used in the messages.
  auto skip = graph_pipeline_compile_limit_value(EInt(-5), values, "SKIP");
  EXPECT_EQ(error_text(skip), "graph pipeline SKIP value must be non-negative");
}

TEST(PipelineProjectCompile, RefusesFaultyProjections) {
  // This scope has only hidden and internal slots plus an alias with the "__vr_" prefix. None of
  // them counts as visible for *, so * projections over it have nothing to copy.
  GraphBindingScope nothing_visible;
  ASSERT_TRUE(nothing_visible.assign_hidden("__hidden_edge_occurrence_0", false));
  ASSERT_TRUE(nothing_visible.assign_internal(kGraphPipelineCursorKeyLabel, false));
  ASSERT_TRUE(nothing_visible.assign_alias("__vr_exists_0", GraphRowSlotKind::Scalar, false));

  // RETURN * is refused with the same WITH * message. Aggregates and EXISTS are refused in WHERE
  // and in items because plain row-expression compilation cannot run them. Aggregate items are
  // checked for reserved and duplicate aliases like plain items.
  const std::vector<std::tuple<const char*, GraphProjectStage, GraphBindingScope, std::string>> cases = {
      {"duplicate output alias", Return({Item(EBind("n"), "b"), Item(EBind("m"), "b")}), Input(),
       "graph row binding alias 'b' is already assigned a slot"},
      {"complex item without alias", Return({Item(EBin(GraphBinaryOp::Add, EProp("n", "x"), EInt(1)))}), Input(),
       "graph pipeline complex Project expressions require an alias"},
      {"empty item list", Return({}), Input(), "graph pipeline Project items must not be empty"},
      {"WITH * without visible aliases", OrderBy(Star(GraphProjectKind::With), {Asc(EInt(1))}), nothing_visible,
       "graph pipeline WITH * requires at least one visible alias"},
      {"RETURN * without visible aliases, even with WHERE",
       Where(Star(GraphProjectKind::Return), EBool(true)), nothing_visible,
       "graph pipeline WITH * requires at least one visible alias"},
      // An ORDER BY key the projection drops is computed into a hidden column, so it compiles.
      {"aggregate in WHERE", Where(Return({Item(EBind("n"))}), EBin(GraphBinaryOp::Gt, ECount(), EInt(1))), Input(),
       "aggregate expressions require graph pipeline projection execution"},
      {"EXISTS in an item", Return({Item(EExists(Query({Stage(Return({Item(EInt(1), "x")}))})), "x")}), Input(),
       "EXISTS subqueries require graph pipeline predicate execution"},
      {"property of a path", Return({Item(EProp("p", "x"), "x")}), Input(),
       "graph row property expression cannot reference path alias 'p'"},
      {"* with an aggregate in ORDER BY", OrderBy(Star(GraphProjectKind::With), {Asc(ECount())}), Input(),
       "graph pipeline * projections cannot be mixed with aggregate calls"},
      {"count DISTINCT without argument", Return({Item(ECount(true), "c")}), Input(),
       "graph pipeline aggregate DISTINCT requires an argument"},
      {"sum without argument",
       Return({Item(E(GraphExprAggregate{GraphAggregateFunction::Sum, false, std::nullopt}), "s")}),
       Input(), "graph pipeline sum aggregate requires an argument"},
      {"aggregate inside an aggregate argument", Return({Item(EAggOf(GraphAggregateFunction::Sum, ECount()), "s")}),
       Input(), "aggregate expressions require graph pipeline projection execution"},
      {"aggregating item alias reserved", Return({Item(ECount(), "__gql_agg_0")}), Input(),
       "graph pipeline projection alias '__gql_agg_0' uses a reserved internal alias prefix"},
      {"aggregating duplicate alias", Return({Item(EProp("n", "x"), "c"), Item(ECount(), "c")}), Input(),
       "graph row binding alias 'c' is already assigned a slot"},
  };
  for (const auto& [name, stage, input, message] : cases) {
    EXPECT_EQ(error_of(compile(stage, input)), message) << name;
  }

  // A bare WITH * WHERE is the one projection that may keep no items.
  auto filter_only = compile(Where(Star(GraphProjectKind::With), EBool(true)), nothing_visible);
  ASSERT_TRUE(filter_only) << filter_only.error().message();
  EXPECT_TRUE(filter_only->items.empty());
  EXPECT_EQ(schema_text(filter_only->output_schema), "#__vr_pipeline_cursor_key:Scalar");
}

// order_outputs counts the hidden ORDER BY columns computed after grouping.
struct AggregateCase {
  const char* name;
  GraphProjectStage stage;
  std::string intermediate_schema;
  std::string output_schema;
  std::vector<std::string> call_texts;  // the start of each aggregate call's text
  std::size_t order_outputs;
};

TEST(PipelineProjectCompile, AggregatingProjectionLayouts) {
  const auto sum_x = EAggOf(GraphAggregateFunction::Sum, EProp("n", "x"));
  // Non-constant items become group columns and every aggregate call gets its own column. ORDER BY
  // keys that are neither an item alias nor an item's expression get hidden __gql_order_ columns,
  // numbered by ORDER BY position. With keys c and sum(n.x), c needs none, so sum takes
  // __gql_order_1.
  const std::vector<AggregateCase> cases = {
      {"count(*) alone: one global group", Return({Item(ECount(), "c")}), "__gql_agg_0:Scalar?",
       "#__vr_pipeline_cursor_key:Scalar, c:Scalar?", {"count(*)"}, 0},
      {"a property and a count", Return({Item(EProp("n", "name"), "name"), Item(ECount(), "c")}),
       "__gql_group_0:Scalar?, __gql_agg_0:Scalar?", "#__vr_pipeline_cursor_key:Scalar, name:Scalar?, c:Scalar?",
       {"count(*)"}, 0},
      {"a grouped node keeps its kind", Return({Item(EBind("m")), Item(ECount(), "c")}),
       "__gql_group_0:Scalar?, __gql_agg_0:Scalar?", "#__vr_pipeline_cursor_key:Scalar, m:Node?, c:Scalar?",
       {"count(*)"}, 0},
      {"constants are no group keys", Return({Item(EInt(1), "one"), Item(ECount(), "c")}), "__gql_agg_0:Scalar?",
       "#__vr_pipeline_cursor_key:Scalar, one:Scalar?, c:Scalar?", {"count(*)"}, 0},
      {"equal calls are separate columns", Return({Item(ECount(), "c"), Item(ECount(), "d")}),
       "__gql_agg_0:Scalar?, __gql_agg_1:Scalar?", "#__vr_pipeline_cursor_key:Scalar, c:Scalar?, d:Scalar?",
       {"count(*)", "count(*)"}, 0},
      {"DISTINCT in the call text", Return({Item(EAggOf(GraphAggregateFunction::Count, EProp("n", "x"), true), "c")}),
       "__gql_agg_0:Scalar?", "#__vr_pipeline_cursor_key:Scalar, c:Scalar?", {"count(DISTINCT "}, 0},
      {"ORDER BY an item alias adds nothing", OrderBy(Return({Item(ECount(), "c")}), {Asc(EBind("c"))}),
       "__gql_agg_0:Scalar?", "#__vr_pipeline_cursor_key:Scalar, c:Scalar?", {"count(*)"}, 0},
      {"ORDER BY an item's expression reads the item", OrderBy(Return({Item(ECount(), "c")}), {Asc(ECount())}),
       "__gql_agg_0:Scalar?", "#__vr_pipeline_cursor_key:Scalar, c:Scalar?", {"count(*)"}, 0},
      {"ORDER BY another aggregate gets a hidden column",
       OrderBy(Return({Item(EProp("n", "name"), "name"), Item(ECount(), "c")}), {Asc(sum_x)}),
       "__gql_group_0:Scalar?, __gql_agg_0:Scalar?, __gql_agg_1:Scalar?",
       "#__vr_pipeline_cursor_key:Scalar, name:Scalar?, c:Scalar?, __gql_order_0:Scalar?", {"count(*)", "sum("}, 1},
      {"ORDER BY a non-item expression groups by it", OrderBy(Return({Item(ECount(), "c")}), {Asc(EProp("n", "age"))}),
       "__gql_group_0:Scalar?, __gql_agg_0:Scalar?",
       "#__vr_pipeline_cursor_key:Scalar, c:Scalar?, __gql_order_0:Scalar?",
       {"count(*)"}, 1},
      {"hidden order columns are numbered by ORDER BY position",
       OrderBy(Return({Item(ECount(), "c")}), {Asc(EBind("c")), Asc(sum_x)}),
       "__gql_agg_0:Scalar?, __gql_agg_1:Scalar?", "#__vr_pipeline_cursor_key:Scalar, c:Scalar?, __gql_order_1:Scalar?",
       {"count(*)", "sum("}, 1},
      {"an aggregate only in ORDER BY makes the projection aggregating",
       OrderBy(Return({Item(EProp("n", "name"), "name")}), {Asc(ECount())}),
       "__gql_group_0:Scalar?, __gql_agg_0:Scalar?",
       "#__vr_pipeline_cursor_key:Scalar, name:Scalar?, __gql_order_0:Scalar?",
       {"count(*)"}, 1},
  };
  for (const AggregateCase& c : cases) {
    auto r = compile(c.stage);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->aggregate.has_value()) << c.name;
    const GraphAggregatePlan& plan = *r->aggregate;
    EXPECT_EQ(schema_text(plan.intermediate_schema), c.intermediate_schema) << c.name;
    EXPECT_EQ(schema_text(r->output_schema), c.output_schema) << c.name;
    ASSERT_EQ(plan.aggregate_calls.size(), c.call_texts.size()) << c.name;
    for (std::size_t i = 0; i < c.call_texts.size(); ++i) {
      EXPECT_TRUE(plan.aggregate_calls[i].text.starts_with(c.call_texts[i]))
          << c.name << ": " << plan.aggregate_calls[i].text;
    }
    EXPECT_EQ(plan.order_outputs.size(), c.order_outputs) << c.name;
    // Input() always carries the cursor key, so every plan keeps it at output scalar slot 0.
    EXPECT_EQ(plan.cursor_key_slot, (std::optional<GraphSlotRef>(GraphSlotRef{0, GraphRowSlotKind::Scalar})))
        << c.name;
    EXPECT_EQ(r->order_by.size(), c.stage.order_by.size()) << c.name;
    // Hidden order columns are never DISTINCT keys; every item reads only group and aggregate columns.
    EXPECT_EQ(r->distinct_slots.size(), r->items.size()) << c.name;
    for (const CompiledProjectItem& item : r->items) {
      EXPECT_TRUE(item.aggregate_expr.has_value() && !item.source && !item.expr && item.text) << c.name;
    }
  }
}

TEST(PipelineProjectCompile, GroupKeysReplaceTheLargestMatchingPart) {
  // WITH n.age AS a, n.age + count(*) AS x: the second item reads group column 0 and aggregate column 0,
  // never the input row's n.
  auto r = compile(With({Item(EProp("n", "age"), "a"),
                         Item(EBin(GraphBinaryOp::Add, EProp("n", "age"), ECount()), "x")}),
                   Input(false));
  ASSERT_TRUE(r) << r.error().message();
  const GraphAggregatePlan& plan = *r->aggregate;
  ASSERT_EQ(plan.group_keys.size(), 1u);
  EXPECT_EQ(plan.group_keys[0].target, (GraphSlotRef{0, GraphRowSlotKind::Scalar}));
  EXPECT_FALSE(plan.cursor_key_slot.has_value());
  const CompiledGraphExpr& x = *r->items[1].aggregate_expr;
  ASSERT_EQ(x.kind(), CompiledGraphExprKind::Binary);
  // Group column 0 holds n.age in intermediate scalar slot 0, and count(*) is aggregate column 0
  // in slot 1. The matching n.age inside x is replaced by slot 0, so x reads no input row.
  EXPECT_EQ(x.as<CompiledBinary>().left->as<CompiledBinding>().slot, (GraphSlotRef{0, GraphRowSlotKind::Scalar}));
  EXPECT_EQ(x.as<CompiledBinary>().right->as<CompiledBinding>().slot, (GraphSlotRef{1, GraphRowSlotKind::Scalar}));
  // The group key reads n.age of the input rows.
  EXPECT_EQ(*r->input_needs.nodes.at("n").props.key_list(), (std::vector<std::string>{"age"}));
  EXPECT_TRUE(r->pass_through.empty());

  // The hidden ORDER BY column is computed from the groups: sum(n.x) is aggregate column 1.
  auto ordered = compile(OrderBy(Return({Item(EProp("n", "name"), "name"), Item(ECount(), "c")}),
                                 {Asc(EAggOf(GraphAggregateFunction::Sum, EProp("n", "x")))}));
  ASSERT_TRUE(ordered) << ordered.error().message();
  // The intermediate row holds name in slot 0, count in slot 1 and sum(n.x) in slot 2. The output
  // holds the cursor key in slot 0, name in 1, c in 2 and the hidden column in 3. The hidden
  // column copies slot 2, and ORDER BY then reads slot 3.
  const GraphOrderOutputColumn& hidden = ordered->aggregate->order_outputs[0];
  EXPECT_EQ(hidden.expr.as<CompiledBinding>().slot, (GraphSlotRef{2, GraphRowSlotKind::Scalar}));
  EXPECT_EQ(hidden.target, (GraphSlotRef{3, GraphRowSlotKind::Scalar}));
  EXPECT_EQ(ordered->order_by[0].expr.as<CompiledBinding>().slot, hidden.target);
}

}  // namespace
}  // namespace velvaroot
