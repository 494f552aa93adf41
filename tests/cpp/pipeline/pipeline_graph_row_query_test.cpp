// The graph-row road of a pipeline: which requests take it, and the graph-row request one becomes, with
// the refusals of the conversion in the order they are checked.
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/pipeline_graph_row_query.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// The base every case edits: a Match, then RETURN a and e, with e renamed to "rel".
GraphPipelineQuery Simple() {
  return Query({MatchAEB(), Stage(Return({Item(EBind("a")), Item(EBind("e"), "rel")}))});
}

// std::get throws if stages[1] does not hold a GraphProjectStage, so call this only while the
// stages are in Match-then-Project order.
GraphProjectStage& ReturnOf(GraphPipelineQuery& q) {
  return std::get<GraphProjectStage>(q.stages[1].stage);
}
GraphPipelineMatchStage& MatchOf(GraphPipelineQuery& q) {
  return std::get<GraphPipelineMatchStage>(q.stages[0].stage);
}

// Each case edits a fresh Simple query, and the road is taken only if the edit keeps exactly a
// non-optional Match followed by a plain RETURN, with ORDER BY allowed as long as it holds no
// aggregate.
TEST(PipelineGraphRowQuery, OnlyTheSimpleShapeTakesTheGraphRowRoad) {
  using Edit = std::function<void(GraphPipelineQuery&)>;
  // The "candidate filter" row shows that a filter meant for an optional Match bars the road even
  // when the Match is required, and "Project first" shows that stage order matters.
  const std::vector<std::tuple<const char*, Edit, bool>> cases = {
      {"Match then RETURN", [](GraphPipelineQuery&) {}, true},
      {"with ORDER BY", [](GraphPipelineQuery& q) { ReturnOf(q).order_by = {Asc(EProp("a", "x"))}; }, true},
      {"RETURN *", [](GraphPipelineQuery& q) { ReturnOf(q) = Star(GraphProjectKind::Return); }, true},
      {"three stages", [](GraphPipelineQuery& q) { q.stages.insert(q.stages.begin(), MatchAEB()); }, false},
      {"optional Match", [](GraphPipelineQuery& q) { MatchOf(q).optional = true; }, false},
      {"candidate filter on a required Match",
       [](GraphPipelineQuery& q) { MatchOf(q).optional_candidate_where = EBool(true); }, false},
      {"WITH instead of RETURN", [](GraphPipelineQuery& q) { ReturnOf(q).kind = GraphProjectKind::With; }, false},
      {"DISTINCT", [](GraphPipelineQuery& q) { ReturnOf(q).distinct = true; }, false},
      {"WHERE", [](GraphPipelineQuery& q) { ReturnOf(q).where_ = EBool(true); }, false},
      {"SKIP", [](GraphPipelineQuery& q) { ReturnOf(q).skip = EInt(1); }, false},
      {"LIMIT", [](GraphPipelineQuery& q) { ReturnOf(q).limit = EInt(1); }, false},
      {"aggregate item", [](GraphPipelineQuery& q) { ReturnOf(q) = Return({Item(ECount(), "c")}); }, false},
      {"aggregate only in ORDER BY", [](GraphPipelineQuery& q) { ReturnOf(q).order_by = {Asc(ECount())}; }, false},
      {"Project first", [](GraphPipelineQuery& q) { std::swap(q.stages[0], q.stages[1]); }, false},
  };
  for (const auto& [name, edit, expected] : cases) {
    GraphPipelineQuery q = Simple();
    edit(q);
    // Printing the case name identifies which table row failed.
    EXPECT_EQ(graph_pipeline_takes_graph_row_road(q), expected) << name;
  }
}

// Each case makes one change that the conversion refuses, and the exact message is compared; the
// first case shows which check comes first when several apply.
TEST(PipelineGraphRowQuery, ConversionRefusals) {
  using Edit = std::function<void(GraphPipelineQuery&)>;
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"skip above max_skip before any shape reason",
       [](GraphPipelineQuery& q) {
         q.options.max_skip = 1;
         q.page.skip = 2;
         // The stage removal would also trip the one-stage shape refusal, but the skip message is
         // the one expected, so the skip-versus-max_skip check runs first.
         q.stages.pop_back();
       },
       "graph pipeline page skip 2 exceeds max_skip 1"},
      {"one stage", [](GraphPipelineQuery& q) { q.stages.pop_back(); },
       "graph pipeline shape is not supported in CP34.1: expected exactly Match followed by terminal Project"},
      {"optional Match", [](GraphPipelineQuery& q) { MatchOf(q).optional = true; },
       "graph pipeline shape is not supported in CP34.1: top-level optional Match stages are deferred"},
      {"candidate filter on a required Match is refused, not dropped",
       [](GraphPipelineQuery& q) { MatchOf(q).optional_candidate_where = EBool(false); },
       "GraphPipelineMatchStage optional_candidate_where requires optional=true"},
      {"WITH", [](GraphPipelineQuery& q) { ReturnOf(q).kind = GraphProjectKind::With; },
       "graph pipeline shape is not supported in CP34.1: terminal Project must have kind Return"},
      {"DISTINCT", [](GraphPipelineQuery& q) { ReturnOf(q).distinct = true; },
       "graph pipeline shape is not supported in CP34.1: Project DISTINCT is deferred"},
      {"WHERE", [](GraphPipelineQuery& q) { ReturnOf(q).where_ = EBool(true); },
       "graph pipeline shape is not supported in CP34.1: Project WHERE filters are deferred"},
      {"LIMIT", [](GraphPipelineQuery& q) { ReturnOf(q).limit = EInt(3); },
       "graph pipeline shape is not supported in CP34.1: Project-local SKIP/LIMIT are deferred; use "
       "GraphPipelineQuery.page for CP34.1"},
      {"reserved node alias", [](GraphPipelineQuery& q) { MatchOf(q).nodes[1].alias = "__vr_b"; },
       "graph pipeline node alias '__vr_b' uses a reserved internal alias prefix"},
      {"reserved edge alias", [](GraphPipelineQuery& q) { MatchOf(q).pieces = {Edge("a", "b", "__gql_e")}; },
       "graph pipeline edge alias '__gql_e' uses a reserved internal alias prefix"},
      {"empty items", [](GraphPipelineQuery& q) { ReturnOf(q) = Return({}); },
       "graph pipeline Project items must not be empty"},
      {"reserved item alias", [](GraphPipelineQuery& q) { ReturnOf(q) = Return({Item(EBind("a"), "__vr_a")}); },
       "graph pipeline projection alias '__vr_a' uses a reserved internal alias prefix"},
      {"referenced parameter above max_param_bytes",
       [](GraphPipelineQuery& q) {
         // The parameter is referenced by a RETURN item, so its size is checked: "abcd" is 4 bytes
         // against a cap of 3.
         ReturnOf(q) = Return({Item(EParam("p"), "p")});
         q.params["p"] = GraphParamValue(std::string("abcd"));
         q.options.max_param_bytes = 3;
       },
       "graph pipeline parameter 'p' string is 4 bytes, exceeding max_param_bytes 3"},
      {"missing parameter",
       [](GraphPipelineQuery& q) { ReturnOf(q) = Return({Item(EParam("p"), "p")}); },
       "graph row expression references missing param 'p'"},
  };
  for (const auto& [name, edit, message] : cases) {
    GraphPipelineQuery q = Simple();
    edit(q);
    // error_text of the conversion's result must equal the expected message exactly.
    EXPECT_EQ(error_text(graph_pipeline_as_graph_row_query(q)), message) << name;
  }
}

// Pipeline options are renamed into graph-row options: max_pipeline_rows becomes the row query's
// max_intermediate_bindings and max_rows becomes max_page_limit, while page, cursor, time point
// and output mode pass through.
TEST(PipelineGraphRowQuery, ConversionCarriesTheRequestAndMapsTheOptions) {
  GraphPipelineQuery q = Simple();
  q.options.max_pipeline_rows = 100;
  q.options.max_intermediate_bindings = 1000;
  q.options.max_rows = 70;
  q.options.allow_full_scan = true;
  q.options.max_path_hops = 9;
  q.page.skip = 4;
  q.page.cursor = "vrr34p1_x";
  q.at_epoch = 12;
  q.output.mode = GraphOutputMode::Elements;
  ReturnOf(q).order_by = {Asc(EProp("a", "x"))};
  auto row = graph_pipeline_as_graph_row_query(q);
  ASSERT_TRUE(row) << row.error().message();
  // The value is 100 from max_pipeline_rows, not the pipeline's own max_intermediate_bindings of
  // 1000.
  EXPECT_EQ(row->options.max_intermediate_bindings, 100u);
  EXPECT_EQ(row->options.max_page_limit, 70u);
  EXPECT_TRUE(row->options.allow_full_scan);
  EXPECT_EQ(row->options.max_path_hops, 9u);
  EXPECT_EQ(row->page.skip, 4u);
  EXPECT_EQ(row->page.cursor, std::optional<std::string>("vrr34p1_x"));
  EXPECT_EQ(row->at_epoch, std::optional<std::int64_t>(12));
  EXPECT_EQ(row->output.mode, GraphOutputMode::Elements);
  // Explicit RETURN items carry over as return_items, one per item.
  ASSERT_TRUE(row->return_items.has_value());
  EXPECT_EQ(row->return_items->size(), 2u);
  EXPECT_EQ(row->order_by.size(), 1u);

  ReturnOf(q) = Star(GraphProjectKind::Return);
  row = graph_pipeline_as_graph_row_query(q);
  ASSERT_TRUE(row) << row.error().message();
  // RETURN * gives no explicit return_items.
  EXPECT_FALSE(row->return_items.has_value());
  // RETURN * of the graph row gives one column per alias.
  row->page.cursor.reset();
  auto compiled = graph_row_compile_standalone(*row);
  ASSERT_TRUE(compiled) << compiled.error().message();
  // The columns are node aliases a and b, then edge alias e.
  EXPECT_EQ(compiled->columns, (std::vector<std::string>{"a", "b", "e"}));
}

}  // namespace
}  // namespace velvaroot
