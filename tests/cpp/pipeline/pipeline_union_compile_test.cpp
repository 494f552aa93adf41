// UNION compilation: the checks on branches, the merged output columns (kind, nullable, element-valued,
// projection), the union order column, and the branch mappings.
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// MatchAEB binds a, b and e, and the Return supplies the branch's columns.
GraphPipelineQuery Branch(std::vector<GraphProjectItem> items) {
  return Query({MatchAEB(), Stage(Return(std::move(items)))});
}

// The union is the query's only stage. all defaults to false, so rows are deduplicated.
GraphPipelineQuery Union(std::vector<GraphPipelineQuery> branches, bool all = false) {
  GraphUnionStage u;
  u.branches = std::move(branches);
  u.all = all;
  return Query({Stage(std::move(u))});
}

// Success maps to "<compiled>", so every case compares a single string.
std::string error_of(const GraphPipelineQuery& q) {
  auto c = graph_pipeline_compile(q);
  return c ? std::string("<compiled>") : c.error().message();
}

// Branches are numbered from 1. The branch count is checked before any branch, and branch 2's
// cursor is reported before its skip. Params must match in value and kind, so int64 1 and uint64 1
// differ. Errors from inside a branch pass through as they are.
TEST(PipelineUnionCompile, RefusesFaultyUnions) {
  const auto n = [] { return Branch({Item(EBind("a"), "n")}); };
  const std::vector<std::tuple<const char*, std::function<GraphPipelineQuery()>, std::string>> cases = {
      {"one branch", [&] { return Union({n()}); }, "GraphUnionStage requires at least two branches"},
      {"more branches than allowed, before any branch is looked at",
       [&] {
         auto bad = n();
         bad.page.cursor = "x";
         auto q = Union({n(), bad, n()});
         q.options.max_union_branches = 2;
         return q;
       },
       "GraphUnionStage has 3 branch(es), exceeding max_union_branches 2"},
      {"cursor before skip",
       [&] {
         auto bad = n();
         bad.page.cursor = "x";
         bad.page.skip = 1;
         return Union({n(), bad});
       },
       "GraphUnionStage branch 2 cannot supply a raw cursor"},
      {"page skip",
       [&] {
         auto bad = n();
         bad.page.skip = 1;
         return Union({n(), bad});
       },
       "GraphUnionStage branch 2 cannot use public page skip"},
      {"own time point",
       [&] {
         auto bad = n();
         bad.at_epoch = 1;
         return Union({bad, n()});
       },
       "GraphUnionStage branch 1 cannot override the parent at_epoch"},
      {"differing params",
       [&] {
         auto bad = n();
         bad.params["p"] = GraphParamValue(std::int64_t{2});
         auto q = Union({n(), bad});
         q.params["p"] = GraphParamValue(std::int64_t{1});
         return q;
       },
       "GraphUnionStage branch 2 params must match the parent pipeline params"},
      {"params of another kind",
       [&] {
         auto bad = n();
         bad.params["p"] = GraphParamValue(std::uint64_t{1});
         auto q = Union({n(), bad});
         q.params["p"] = GraphParamValue(std::int64_t{1});
         return q;
       },
       "GraphUnionStage branch 2 params must match the parent pipeline params"},
      {"other column names",
       [&] { return Union({n(), Branch({Item(EBind("a"), "m")})}); },
       "GraphUnionStage branch 2 columns [\"m\"] do not match [\"n\"]"},
      {"other column count",
       [&] {
         return Union({Branch({Item(EBind("a"), "x"), Item(EBind("b"), "y")}),
                       Branch({Item(EBind("a"), "x"), Item(EBind("b"), "y"), Item(EBind("e"), "z")})});
       },
       "GraphUnionStage branch 2 returns 3 column(s), expected 2"},
      {"an error inside a branch comes back unchanged",
       [&] { return Union({n(), Query({MatchAEB(), Stage(With({Item(EBind("a"), "n")}))})}); },
       "graph pipeline requires a terminal Project(Return) stage"},
      {"a branch referencing a param the parent lacks",
       [&] { return Union({n(), Branch({Item(EParam("p"), "n")})}); },
       "graph pipeline expression references missing param 'p'"},
  };
  for (const auto& [name, build, message] : cases) {
    EXPECT_EQ(error_of(build()), message) << name;
  }
}

// Branches ignore their own limit and max_rows. Both take the parent's max_rows of 40 as page
// limit and row cap, and each records its one param.
TEST(PipelineUnionCompile, BranchesRunInsideTheParentRequest) {
  auto own_limit = Branch({Item(EParam("p"), "n")});
  own_limit.page.limit = 0;
  own_limit.options.max_rows = 0;
  auto same_params = Branch({Item(EParam("p"), "n")});
  same_params.params["p"] = GraphParamValue(GraphParamList{GraphParamValue(std::string("x"))});
  auto q = Union({own_limit, same_params});
  q.params["p"] = GraphParamValue(GraphParamList{GraphParamValue(std::string("x"))});
  q.options.max_rows = 40;
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphUnion& u = *c->stages[0].union_();
  for (const GraphUnionBranch& b : u.branches) {
    EXPECT_EQ(b.pipeline->page.limit, std::optional<std::uint64_t>(40));
    EXPECT_EQ(b.pipeline->options.max_rows, 40u);
    EXPECT_EQ(b.pipeline->referenced_params.size(), 1u);
  }
  EXPECT_EQ(graph_pipeline_compiled_stage_names(c->stages), "Union");
  // A union with no ORDER BY leaves terminal_order empty.
  EXPECT_TRUE(c->terminal_order.empty());
}

struct MergeCase {
  const char* name;
  std::vector<GraphProjectItem> first;
  std::vector<GraphProjectItem> second;
  std::string output_schema;
  std::string element_slots;
  // The index follows the GraphOutputProjection variant's alternatives.
  std::vector<std::size_t> projection_variants;  // the GraphOutputProjection index per column
};

// Slot 0 is the hidden union order column. Node beside Edge merges to an element-valued Scalar,
// and two scalars give a nullable Scalar. Mixed projections fall back to auto (index 0). Equal
// id-only (1) and selected (3) projections are kept, while selected projections with other fields
// fall back to auto.
TEST(PipelineUnionCompile, MergesTheBranchColumns) {
  GraphSelectedNodeProjection keys_only;
  keys_only.key = true;
  GraphSelectedNodeProjection labels_only;
  labels_only.labels = true;
  const std::vector<MergeCase> cases = {
      {"same kinds", {Item(EBind("a"), "n")}, {Item(EBind("b"), "n")}, "#__vr_union_order:Scalar, n:Node", "", {0}},
      {"node and edge give an element-valued scalar", {Item(EBind("a"), "n")}, {Item(EBind("e"), "n")},
       "#__vr_union_order:Scalar, n:Scalar", "n:Scalar", {0}},
      {"scalars of both branches are plain scalars", {Item(EProp("a", "x"), "n")}, {Item(EInt(1), "n")},
       "#__vr_union_order:Scalar, n:Scalar?", "", {0}},
      {"id-only beside auto gives auto", {Item(EBind("a"), "n", GraphOutputIdOnly{})}, {Item(EBind("b"), "n")},
       "#__vr_union_order:Scalar, n:Node", "", {0}},
      {"equal projections are kept",
       {Item(EBind("a"), "n", GraphOutputIdOnly{}), Item(EBind("b"), "m", GraphSelectedProjection{keys_only})},
       {Item(EBind("b"), "n", GraphOutputIdOnly{}), Item(EBind("a"), "m", GraphSelectedProjection{keys_only})},
       "#__vr_union_order:Scalar, n:Node, m:Node", "", {1, 3}},
      {"selected projections with other fields give auto",
       {Item(EBind("a"), "n", GraphSelectedProjection{keys_only})},
       {Item(EBind("a"), "n", GraphSelectedProjection{labels_only})}, "#__vr_union_order:Scalar, n:Node", "", {0}},
  };
  for (const MergeCase& c : cases) {
    // all = true, so every case compiles to UnionAll.
    auto compiled = graph_pipeline_compile(Union({Branch(c.first), Branch(c.second)}, true));
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error().message();
    const CompiledGraphUnion& u = *compiled->stages[0].union_();
    EXPECT_EQ(schema_text(u.output_schema), c.output_schema) << c.name;
    EXPECT_EQ(slots_text(u.output_schema, u.element_scalar_slots), c.element_slots) << c.name;
    EXPECT_EQ(slots_text(compiled->terminal_schema, compiled->element_scalar_slots), c.element_slots) << c.name;
    EXPECT_EQ(u.order_slot, (GraphSlotRef{0, GraphRowSlotKind::Scalar})) << c.name;
    // Each output column takes part in DISTINCT.
    EXPECT_EQ(u.distinct_slots.size(), u.output_names.size()) << c.name;
    ASSERT_EQ(u.projections.size(), c.projection_variants.size()) << c.name;
    for (std::size_t i = 0; i < u.projections.size(); ++i) {
      EXPECT_EQ(u.projections[i].index(), c.projection_variants[i]) << c.name << " column " << i;
      EXPECT_EQ(compiled->terminal_items[i].projection.index(), c.projection_variants[i]) << c.name;
    }
    EXPECT_TRUE(u.all);
    EXPECT_EQ(graph_pipeline_compiled_stage_names(compiled->stages), "UnionAll") << c.name;
  }
}

TEST(PipelineUnionCompile, NullableInOneBranchIsNullableInTheUnionAndMappingsFindTheColumns) {
  // Branch 2 returns c from an optional match (nullable), branch 1 a required node; both after the columns
  // in other orders of their own terminal schemas.
  auto first = Query({MatchAEB(), Stage(Return({Item(EBind("e"), "rel"), Item(EBind("b"), "n")}))});
  auto second = Query({MatchAEB(), OptMatch({Node("b"), Node("c")}, {Edge("b", "c", "f")}),
                       Stage(Return({Item(EBind("f"), "rel"), Item(EBind("c"), "n")}))});
  auto c = graph_pipeline_compile(Union({first, second}));
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphUnion& u = *c->stages[0].union_();
  // c comes from an optional match in branch 2, so rel and n are nullable in the union.
  EXPECT_EQ(schema_text(u.output_schema), "#__vr_union_order:Scalar, rel:Edge?, n:Node?");
  EXPECT_FALSE(u.all);
  ASSERT_EQ(u.branches.size(), 2u);
  for (const GraphUnionBranch& b : u.branches) {
    ASSERT_EQ(b.mapping.size(), 2u);
    // Output slots are numbered per kind, so rel is Edge 0 and n is Node 0. The inputs point at
    // each branch's own terminal slots.
    EXPECT_EQ(b.mapping[0].output, (GraphSlotRef{0, GraphRowSlotKind::Edge}));
    EXPECT_EQ(b.mapping[1].output, (GraphSlotRef{0, GraphRowSlotKind::Node}));
    const std::vector<GraphSlotRef> inputs = {b.mapping[0].input, b.mapping[1].input};
    EXPECT_EQ(slots_text(b.pipeline->terminal_schema, inputs), "rel:Edge, n:Node");
  }
  EXPECT_EQ(c->output_columns, (std::vector<std::string>{"rel", "n"}));
}

// Each branch starts from the schema of the rows reaching the union: a, b, e and the cursor key.
// The union's output is the order column plus x.
TEST(PipelineUnionCompile, BranchesSeeTheRowsThatReachTheUnion) {
  GraphUnionStage u;
  u.branches = {Query({Stage(Return({Item(EBind("a"), "x")}))}), Query({Stage(Return({Item(EBind("b"), "x")}))})};
  auto q = Query({MatchAEB(), Stage(std::move(u))});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphUnion& compiled = *c->stages[1].union_();
  EXPECT_EQ(schema_text(compiled.branches[0].pipeline->initial_schema),
            "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar");
  EXPECT_EQ(schema_text(c->terminal_schema), "#__vr_union_order:Scalar, x:Node");
}

}  // namespace
}  // namespace velvaroot
