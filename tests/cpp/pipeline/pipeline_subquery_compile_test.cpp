// Subquery imports and EXISTS: the import scope and mappings, the refusals of imports, EXISTS depth, the
// hidden Bool columns and their numbering, the body request an EXISTS runs with, and EXISTS in an optional
// Match's candidate filter.
#include <gtest/gtest.h>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// Holds a required Node n, a nullable Edge r and a nullable Scalar v, plus a hidden occurrence and
// the internal cursor key. The third argument marks the slot nullable, which schema_text shows as
// '?'.
GraphBindingScope Outer() {
  GraphBindingScope scope;
  EXPECT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, false));
  EXPECT_TRUE(scope.assign_alias("r", GraphRowSlotKind::Edge, true));
  EXPECT_TRUE(scope.assign_alias("v", GraphRowSlotKind::Scalar, true));
  EXPECT_TRUE(scope.assign_hidden("__hidden_edge_occurrence_0", false));
  EXPECT_TRUE(scope.assign_internal(kGraphPipelineCursorKeyLabel, false));
  return scope;
}

// EXISTS { MATCH (n)-[x]->(m) RETURN m } importing n.
GraphExpr NeighbourExists() {
  // The body binds m through x from the imported n and returns m.
  return EExists(Query({Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}), Stage(Return({Item(EBind("m"))}))}),
                 {"n"});
}

// Imports follow the order of the names given, not the scope's order, and keep each slot's kind
// and nullability. r is the only Edge on both sides, so it maps Edge slot 0 to Edge slot 0. Slots
// are numbered per kind.
TEST(PipelineSubqueryCompile, ImportsKeepKindAndNullableInImportOrder) {
  const GraphBindingScope outer = Outer();
  const std::vector<std::string> names = {"v", "r", "n"};
  auto imports = graph_pipeline_compile_imports(outer, names);
  ASSERT_TRUE(imports) << imports.error().message();
  EXPECT_EQ(schema_text(imports->scope), "v:Scalar?, r:Edge?, n:Node");
  EXPECT_EQ(slots_text(outer, imports->key_columns), "v:Scalar, r:Edge, n:Node");
  ASSERT_EQ(imports->mapping.size(), 3u);
  EXPECT_EQ(imports->mapping[1].input, (GraphSlotRef{0, GraphRowSlotKind::Edge}));
  EXPECT_EQ(imports->mapping[1].output, (GraphSlotRef{0, GraphRowSlotKind::Edge}));

  // An empty import list yields an empty scope and no key columns.
  auto none = graph_pipeline_compile_imports(outer, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scope.slots().empty());
  EXPECT_TRUE(none->key_columns.empty());

  // Repeated, unknown and hidden names are refused, and internal prefixes are reserved. In the
  // last case the reserved '__gql_x' is reported, not the repeated 'n' after it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"n", "n"}, "GraphSubqueryStage imports alias 'n' more than once"},
      {{"z"}, "GraphSubqueryStage import alias 'z' is not available in pipeline scope"},
      {{"__hidden_edge_occurrence_0"}, "GraphSubqueryStage import alias '__hidden_edge_occurrence_0' is not available "
                                       "in pipeline scope"},
      {{"__vr_pipeline_cursor_key"},
       "graph pipeline subquery import alias '__vr_pipeline_cursor_key' uses a reserved internal alias prefix"},
      {{"n", "__gql_x", "n"}, "graph pipeline subquery import alias '__gql_x' uses a reserved internal alias prefix"},
  };
  for (const auto& [list, message] : refused) {
    EXPECT_EQ(error_text(graph_pipeline_compile_imports(outer, list)), message) << message;
  }
}

// Two EXISTS in one filter each get their own Scalar column, appended to the outer scope as
// __vr_exists_0 and __vr_exists_1. Scalars there are v 0, cursor key 1, exists_0 2 and exists_1 3,
// so the second target is Scalar slot 3.
TEST(PipelineSubqueryCompile, ExistsBecomesAHiddenBoolColumnPerSubquery) {
  GraphBindingScope outer = Outer();
  GraphExpr filter = EBin(GraphBinaryOp::And, NeighbourExists(),
                          EFn(GraphScalarFunction::Coalesce, {NeighbourExists(), EBool(false)}));
  std::vector<CompiledExistsPredicate> predicates;
  GraphPipelineQuery request = Query({});
  ASSERT_TRUE(graph_pipeline_compile_exists(filter, outer, request, 0, predicates));
  ASSERT_EQ(predicates.size(), 2u);
  EXPECT_EQ(predicates[0].internal_alias, "__vr_exists_0");
  EXPECT_EQ(predicates[1].internal_alias, "__vr_exists_1");
  EXPECT_EQ(schema_text(outer), "n:Node, r:Edge?, v:Scalar?, #__hidden_edge_occurrence_0:HiddenOccurrence, "
                                "#__vr_pipeline_cursor_key:Scalar, __vr_exists_0:Scalar, __vr_exists_1:Scalar");
  EXPECT_EQ(predicates[1].target, (GraphSlotRef{3, GraphRowSlotKind::Scalar}));
  EXPECT_EQ(predicates[0].import_aliases, (std::vector<std::string>{"n"}));
  EXPECT_EQ(slots_text(outer, predicates[0].import_key_columns), "n:Node");
  // The filter now reads the two columns where the subqueries stood.
  const auto& top = filter.as<GraphExprBinary>();
  EXPECT_EQ(top.left->as<GraphExprBinding>().alias, "__vr_exists_0");
  EXPECT_EQ(top.right->as<GraphExprFunction>().args[0].as<GraphExprBinding>().alias, "__vr_exists_1");
  // Each body is a whole compiled pipeline starting from its import scope.
  EXPECT_EQ(schema_text(predicates[0].body->initial_schema), "n:Node");
  EXPECT_EQ(predicates[0].body->output_columns, (std::vector<std::string>{"m"}));

  // Compiled into a scope that already holds number 0, the first subquery takes number 1.
  GraphBindingScope taken = Outer();
  ASSERT_TRUE(taken.assign_alias("__vr_exists_0", GraphRowSlotKind::Scalar, false));
  GraphExpr again = NeighbourExists();
  std::vector<CompiledExistsPredicate> more;
  ASSERT_TRUE(graph_pipeline_compile_exists(again, taken, request, 0, more));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].internal_alias, "__vr_exists_1");
  EXPECT_EQ(again.as<GraphExprBinding>().alias, "__vr_exists_1");
}

// The body sets its own paging, cursor, epoch, max_rows and $want. Compilation replaces these with
// a one-row page, no skip and no cursor, the outer options and params, and no epoch of its own.
TEST(PipelineSubqueryCompile, ExistsBodyRunsWithOneRowAndTheOuterRequest) {
  GraphPipelineQuery body = Query({Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}, 
                                         EBin(GraphBinaryOp::Eq, EProp("m", "k"), EParam("want"))),
                                   Stage(Return({Item(EBind("m"))}))});
  body.page.limit = 100;
  body.page.skip = 3;
  body.page.cursor = "vrr34p1_junk";
  body.at_epoch = 5;
  body.options.max_rows = 0;
  body.params["want"] = GraphParamValue(std::string("inner"));
  GraphPipelineQuery request = Query({});
  request.params["want"] = GraphParamValue(std::string("outer"));
  request.options.max_intermediate_bindings = 77;
  GraphBindingScope outer = Outer();
  GraphExpr filter = EExists(body, {"n"});
  std::vector<CompiledExistsPredicate> predicates;
  ASSERT_TRUE(graph_pipeline_compile_exists(filter, outer, request, 0, predicates));
  const CompiledGraphPipeline& compiled = *predicates[0].body;
  // One row is enough to decide EXISTS, so the limit becomes 1 whatever the body asked.
  EXPECT_EQ(compiled.page.limit, std::optional<std::uint64_t>(1));
  EXPECT_EQ(compiled.page.skip, 0u);
  EXPECT_FALSE(compiled.page.cursor.has_value());
  EXPECT_EQ(compiled.options.max_intermediate_bindings, 77u);
  // The body's max_rows of 0 gives way to the request's value.
  EXPECT_EQ(compiled.options.max_rows, request.options.max_rows);
  // The Match inside the body compiled the outer value of $want.
  const CompiledGraphMatchStage& m = *compiled.stages[0].match();
  ASSERT_TRUE(m.query.where_.has_value());
  // The WHERE right side holds the outer string "outer", so params come from the request.
  EXPECT_EQ(m.query.where_->as<GraphExprBinary>().right->as<std::string>(), "outer");
  EXPECT_FALSE(m.query.at_epoch.has_value());
}

TEST(PipelineSubqueryCompile, ExistsDepthAndInternalLimit) {
  // Compiles the filter against Outer() with the given depth cap and returns the first predicate
  // or the error.
  const auto compile_filter = [](GraphExpr filter, std::uint64_t max_depth) -> Result<CompiledExistsPredicate> {
    GraphPipelineQuery request = Query({});
    request.options.max_subquery_depth = max_depth;
    GraphBindingScope outer = Outer();
    std::vector<CompiledExistsPredicate> predicates;
    if (Status st = graph_pipeline_compile_exists(filter, outer, request, 0, predicates); !st) {
      return fail(st.error());
    }
    return predicates.at(0);
  };
  // A top-level EXISTS is depth 1, so a cap of 0 refuses it and a cap of 1 admits it.
  EXPECT_EQ(error_text(compile_filter(NeighbourExists(), 0)), "EXISTS subquery depth 1 exceeds max_subquery_depth 0");
  EXPECT_TRUE(compile_filter(NeighbourExists(), 1));

  // An EXISTS in the WHERE of a WITH inside the body is one level deeper.
  GraphPipelineQuery body = Query({Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}),
                                   Stage(Where(With({Item(EBind("m"), "n")}), NeighbourExists())),
                                   Stage(Return({Item(EBind("n"))}))});
  EXPECT_EQ(error_text(compile_filter(EExists(body, {"n"}), 1)),
            "EXISTS subquery depth 2 exceeds max_subquery_depth 1");
  EXPECT_TRUE(compile_filter(EExists(body, {"n"}), 2));

  // internal_limit: a literal unsigned LIMIT 1 on a Return of the body, or of a union branch in it.
  const auto limited = [](GraphExpr limit) {
    GraphProjectStage ret = Return({Item(EInt(1), "x")});
    ret.limit = std::move(limit);
    return Query({Stage(std::move(ret))});
  };
  GraphUnionStage u;
  u.branches = {Query({Stage(Return({Item(EInt(1), "x")}))}), limited(EUInt(1))};
  // Only a literal unsigned LIMIT 1 sets internal_limit. LIMIT 2, a signed 1 and no limit do not.
  // A union counts when one of its branches has it.
  const std::vector<std::pair<GraphPipelineQuery, bool>> cases = {
      {limited(EUInt(1)), true},
      {limited(EUInt(2)), false},
      {limited(EInt(1)), false},
      {Query({Stage(Return({Item(EInt(1), "x")}))}), false},
      {Query({Stage(std::move(u))}), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto p = compile_filter(EExists(cases[i].first), 2);
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    EXPECT_EQ(p->internal_limit, cases[i].second) << i;
  }
}

TEST(PipelineSubqueryCompile, ProjectionWhereCompilesExistsAgainstItsOutput) {
  // WITH n AS a WHERE EXISTS { ... importing a } RETURN a: the EXISTS column sits in the WITH's output,
  // is not visible, and the next stage need not carry it.
  GraphPipelineQuery body =
      Query({Match({Node("a"), Node("m")}, {Edge("a", "m", "x")}), Stage(Return({Item(EBind("m"))}))});
  auto q = Query({Match({Anchored("n")}), Stage(Where(With({Item(EBind("n"), "a")}), EExists(body, {"a"}))),
                  Stage(Return({Item(EBind("a"))}))});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphProjection& with = c->stages[1].project()->projection;
  // The EXISTS column ends the WITH's output after the cursor key and a. DISTINCT covers only a,
  // and the terminal schema no longer holds the column.
  EXPECT_EQ(schema_text(with.output_schema), "#__vr_pipeline_cursor_key:Scalar, a:Node, __vr_exists_0:Scalar");
  EXPECT_EQ(with.exists_predicates.size(), 1u);
  EXPECT_EQ(slots_text(with.output_schema, with.distinct_slots), "a:Node");
  EXPECT_EQ(schema_text(c->terminal_schema), "#__vr_pipeline_cursor_key:Scalar, a:Node");

  // Importing an alias the WITH dropped fails.
  auto dropped = Query({Match({Anchored("n")}), Stage(Where(With({Item(EBind("n"), "a")}), EExists(body, {"n"}))),
                        Stage(Return({Item(EBind("a"))}))});
  EXPECT_EQ(error_text(graph_pipeline_compile(dropped)),
            "GraphSubqueryStage import alias 'n' is not available in pipeline scope");
}

TEST(PipelineSubqueryCompile, OptionalCandidateFilterWithExists) {
  // The optional match's candidate filter ANDs an EXISTS importing c with c.age > $min.
  GraphPipelineStage opt = OptMatch({Node("n"), Node("c")}, {Edge("n", "c", "f")});
  GraphPipelineQuery body =
      Query({Match({Node("c"), Node("d")}, {Edge("c", "d", "g")}), Stage(Return({Item(EBind("d"))}))});
  std::get<GraphPipelineMatchStage>(opt.stage).optional_candidate_where =
      EBin(GraphBinaryOp::And, EExists(body, {"c"}), EBin(GraphBinaryOp::Gt, EProp("c", "age"), EParam("min")));
  auto q = Query({Match({Anchored("n")}), std::move(opt), Stage(Return({Item(EBind("c"))}))});
  q.params["min"] = GraphParamValue(std::int64_t{18});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphMatchStage& m = *c->stages[1].match();
  ASSERT_TRUE(m.optional_filter.has_value());
  const CompiledOptionalCandidateFilter& filter = *m.optional_filter;
  // The filter's scope is the stage's scope plus the EXISTS column; the stage's own output is not widened.
  EXPECT_EQ(schema_text(filter.scope), schema_text(m.query.scope) + ", __vr_exists_0:Scalar");
  EXPECT_EQ(schema_text(m.output_schema).find("__vr_exists_"), std::string::npos);
  ASSERT_EQ(filter.exists.size(), 1u);
  // The filter's c.age read makes the stage load c's "age" property and nothing else.
  EXPECT_EQ(*filter.load_needs.nodes.at("c").props.key_list(), (std::vector<std::string>{"age"}));

  // The filter's EXISTS counts toward the depth like any other.
  q.options.max_subquery_depth = 0;
  EXPECT_EQ(error_text(graph_pipeline_compile(q)), "EXISTS subquery depth 1 exceeds max_subquery_depth 0");
}

}  // namespace
}  // namespace velvaroot
