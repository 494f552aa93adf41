// The one-line text form of pipeline requests, as explain shows expressions holding EXISTS subqueries.
#include <gtest/gtest.h>

#include "pipeline/pipeline_request_text.hpp"
#include "pipeline_testing.hpp"
#include "query/query_filters.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_testing;

// Two stages are rendered by graph_pipeline_stage_debug. Unset optionals print as None and set
// ones as Some(...). Variant members print as their case name wrapping the payload, lists print in
// brackets, and strings are quoted with inner quotes escaped.
TEST(GraphPipelineRequestText, RecordsVariantsOptionalsListsAndMaps) {
  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  // Mode All prints as All. The key endpoint holds a double quote, which the expected text shows
  // as a backslash-escaped quote inside NodeKey. The id endpoint prints as NodeId(7).
  sp.mode = GraphShortestPathMode::All;
  sp.from.endpoint = GraphEndpointNodeKey{"L", "k\"1"};
  sp.to.endpoint = GraphEndpointNodeId{7};
  sp.edge_label_filter = {"R"};
  sp.min_hops = 0;
  sp.max_hops = 255;
  // Only max_cost is set among the optional limits, so it alone prints as Some(2.5). weight_field
  // and max_paths print None, and the unset direction prints its default, Outgoing.
  sp.max_cost = 2.5;
  EXPECT_EQ(graph_pipeline_stage_debug(GraphPipelineStage{sp}),
            "ShortestPath(GraphShortestPathStage { optional: false, output_path_alias: \"p\", mode: All, from: "
            "NodeKey { label: \"L\", key: \"k\\\"1\" }, to: NodeId(7), direction: Outgoing, edge_label_filter: "
            "[\"R\"], min_hops: 0, max_hops: 255, weight_field: None, max_cost: Some(2.5), max_paths: None })");

  GraphPipelineMatchStage m;
  // The pattern's brace fields map, in order, onto the printed alias, label_filter, ids, keys and
  // filter; the label filter comes out wrapped in Some.
  m.nodes.push_back(GraphNodePattern{"a", NodeLabelFilter{{"Person"}, LabelFilterMode::All}, {3}, {}, std::nullopt});
  // The negation wraps the equality filter, so the text nests as Not(PropertyEquals(...)), with
  // the integer value shown as Int(4).
  m.nodes[0].filter = node_filter_not(NodeFilter{FilterPropertyEquals{"age", PropValue::integer(4)}});
  // The optional group carries its own edge pieces and its own where_, printed as
  // Some(Bool(true)), while the stage's where_ stays None.
  m.pieces.push_back(GraphPatternPiece{GraphOptionalGroup{
      {GraphPatternPiece{GraphEdgePattern{"e", "a", "b", Direction::Both, {}, std::nullopt}}}, EBool(true)}});
  EXPECT_EQ(graph_pipeline_stage_debug(GraphPipelineStage{m}),
            "Match(GraphPipelineMatchStage { optional: false, nodes: [GraphNodePattern { alias: \"a\", label_filter: "
            "Some(NodeLabelFilter { labels: [\"Person\"], mode: All }), ids: [3], keys: [], filter: "
            "Some(Not(PropertyEquals(FilterPropertyEquals { property: \"age\", value: Int(4) }))) }], pieces: "
            "[Optional(GraphOptionalGroup { pieces: [Edge(GraphEdgePattern { alias: Some(\"e\"), from_alias: \"a\", "
            "to_alias: \"b\", direction: Both, label_filter: [], filter: None })], where_: Some(Bool(true)) })], "
            "where_: None, optional_candidate_where: None })");
}

// An EXISTS subquery inside a binary expression is printed with its whole nested request (stages,
// params, page, output, options and import aliases), and the result stays on one line.
TEST(GraphPipelineRequestText, ExistsSubqueriesAreWrittenOutWhole) {
  GraphPipelineQuery body = query_of({return_stage({EParam("x")})});
  body.params["x"] = GraphParamValue(std::int64_t{1});
  // The import alias list {"n"} passed to exists_of is what surfaces at the very end as
  // import_aliases: ["n"].
  const GraphExpr e = EBin(GraphBinaryOp::And, exists_of(body, {"n"}), EBool(false));
  const std::string text = graph_pipeline_expr_debug(e);
  // Only a prefix and a suffix are compared, so the middle of the options block is not pinned
  // here. Streaming text into the failure message shows the whole string when either check fails.
  EXPECT_TRUE(text.starts_with("Binary { op: And, left: ExistsSubquery(GraphSubqueryStage { query: "
                               "GraphPipelineQuery { stages: [Project(GraphProjectStage { kind: Return, items: "
                               "Items([GraphProjectItem { expr: Param(\"x\"), alias: None, projection: Auto }]), "
                               "distinct: false, where_: None, order_by: [], skip: None, limit: None })], params: "
                               "{\"x\": Int(1)}, at_epoch: None, page: GraphPageRequest { skip: 0, limit: None, "
                               "cursor: None }, output: GraphOutputOptions { mode: Ids, compact_rows: false, "
                               "include_vectors: false }, options: GraphPipelineOptions { allow_full_scan: false, "
                               "max_rows: 10000, "))
      << text;
  EXPECT_TRUE(text.ends_with("include_plan: false, profile: false } }, import_aliases: [\"n\"] }), right: "
                             "Bool(false) }"))
      << text;
  // The nested request does not break the output onto several lines.
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // Requests nested past the cap end in "..." instead of walking on.
  GraphPipelineQuery deep = query_of({return_stage({EInt(1)})});
  // Each pass wraps the previous query in a call stage followed by a return stage, so after 300
  // passes the call nesting is 300 levels deep.
  for (int i = 0; i < 300; ++i) deep = query_of({call_of(std::move(deep)), return_stage({EInt(1)})});
  const std::string deep_text = graph_pipeline_query_debug(deep);
  // Only the presence of the ellipsis is checked, not the depth at which the cap cuts in.
  EXPECT_NE(deep_text.find("..."), std::string::npos);
}

}  // namespace
}  // namespace velvaroot
