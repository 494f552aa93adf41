// EXISTS subqueries: which bodies a single existence probe can answer (over bodies compiled the way an
// EXISTS body is, from the scope of the aliases it imports).
#include <gtest/gtest.h>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_exists_shape.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

GraphProjectStage Limit(GraphProjectStage p, std::uint64_t n) {
  p.limit = EUInt(n);
  return p;
}
GraphProjectStage Skip(GraphProjectStage p, std::uint64_t n) {
  p.skip = EUInt(n);
  return p;
}
GraphProjectStage Distinct(GraphProjectStage p) {
  p.distinct = true;
  return p;
}
// MATCH (n)-[x]->(m), n imported.
GraphPipelineStage Neighbours(std::optional<GraphExpr> where = std::nullopt) {
  return Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}, std::move(where));
}
GraphPipelineStage ReturnOf(GraphExpr e) {
  return Stage(Return({Item(std::move(e), "out")}));
}
GraphExpr Prop(std::string alias) {
  return EProp(std::move(alias), "age");
}

TEST(PipelineExistsShape, ProbeShapeOfCompiledBodies) {
  GraphBindingScope imports;
  ASSERT_TRUE(imports.assign_alias("n", GraphRowSlotKind::Node, false));

  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  sp.from = GraphShortestPathEndpoint{GraphEndpointAlias{"n"}};
  sp.to = GraphShortestPathEndpoint{GraphEndpointNodeId{2}};
  GraphUnionStage u;
  u.branches = {Query({ReturnOf(EBind("n"))}), Query({ReturnOf(EBind("n"))})};

  using S = ExistsProbeShape;
  struct Case {
    const char* name;
    std::vector<GraphPipelineStage> stages;
    S shape;
  };
  const std::vector<Case> cases = {
      {"match then return", {Neighbours(), ReturnOf(EBind("m"))}, S::Probe},
      {"match then with then return",
       {Neighbours(), Stage(With({Item(EBind("m"))})), ReturnOf(EBind("m"))},
       S::Probe},
      {"return only", {ReturnOf(EBind("n"))}, S::Probe},
      {"return of fields, id() and null tests",
       {Neighbours(),
        Stage(Return({Item(Prop("m"), "a"), Item(EFn(GraphScalarFunction::Id, {EBind("x")}), "b"),
                      Item(E(GraphExprIsNull{Box<GraphExpr>(Prop("m"))}), "c"),
                      Item(EList({ENodeField("m", GraphNodeField::Key), EInt(1)}), "d")}))},
       S::Probe},
      {"return limit 1", {Neighbours(), Stage(Limit(Return({Item(EBind("m"))}), 1))}, S::Probe},
      {"return limit 0", {Neighbours(), Stage(Limit(Return({Item(EBind("m"))}), 0))}, S::EmptyLimit},
      {"limit 0 ends the walk before a later DISTINCT",
       {Neighbours(), Stage(Limit(With({Item(EBind("m"))}), 0)), Stage(Distinct(Return({Item(EBind("m"))})))},
       S::EmptyLimit},
      {"limit 0 without a match", {Stage(Limit(Return({Item(EBind("n"))}), 0))}, S::EmptyLimit},
      {"distinct return", {Neighbours(), Stage(Distinct(Return({Item(EBind("m"))})))}, S::FullRun},
      {"return where", {Neighbours(), Stage(Where(Return({Item(EBind("m"))}), EBool(true)))}, S::FullRun},
      {"return order by", {Neighbours(), Stage(OrderBy(Return({Item(EBind("m"))}), {Asc(EBind("m"))}))}, S::FullRun},
      {"return skip 1", {Neighbours(), Stage(Skip(Return({Item(EBind("m"))}), 1))}, S::FullRun},
      {"return skip 0", {Neighbours(), Stage(Skip(Return({Item(EBind("m"))}), 0))}, S::Probe},
      {"aggregate", {Neighbours(), ReturnOf(ECount())}, S::FullRun},
      {"arithmetic item", {Neighbours(), ReturnOf(EBin(GraphBinaryOp::Add, Prop("m"), EInt(1)))}, S::FullRun},
      {"other function", {Neighbours(), ReturnOf(EFn(GraphScalarFunction::Labels, {EBind("m")}))}, S::FullRun},
      {"id of an unsafe argument",
       {Neighbours(), ReturnOf(EFn(GraphScalarFunction::Id, {EFn(GraphScalarFunction::Coalesce, {EBind("m")})}))},
       S::FullRun},
      {"list with an unsafe item",
       {Neighbours(), ReturnOf(EList({Prop("m"), EBin(GraphBinaryOp::Add, EInt(1), EInt(1))}))},
       S::FullRun},
      {"match where", {Neighbours(EBool(true)), ReturnOf(EBind("m"))}, S::FullRun},
      {"optional match", {OptMatch({Node("n"), Node("m")}, {Edge("n", "m", "x")}), ReturnOf(EBind("m"))}, S::FullRun},
      {"optional group piece",
       {Match({Node("n"), Node("m"), Node("k")}, {Edge("n", "m", "x"), Opt({Edge("m", "k", "y")})}),
        ReturnOf(EBind("m"))},
       S::FullRun},
      {"two matches", {Neighbours(), Match({Node("m"), Node("k")}, {Edge("m", "k", "y")}), ReturnOf(EBind("k"))},
       S::FullRun},
      {"with before the match", {Stage(With({Item(EBind("n"))})), Neighbours(), ReturnOf(EBind("m"))}, S::FullRun},
      {"shortest path", {Stage(sp), ReturnOf(EBind("p"))}, S::FullRun},
      {"call", {Stage(GraphSubqueryStage{Query({ReturnOf(EInt(1))}), {}}), ReturnOf(EBind("out"))}, S::FullRun},
      {"union", {Stage(u)}, S::FullRun},
  };
  for (const Case& c : cases) {
    auto compiled = graph_pipeline_compile(Query(c.stages), imports, 1);
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error().display();
    EXPECT_EQ(exists_subquery_probe_shape(compiled->stages), c.shape) << c.name;
  }
  EXPECT_EQ(exists_subquery_probe_shape({}), S::Probe);
}

}  // namespace
}  // namespace velvaroot
