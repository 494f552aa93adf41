/*
 * Tests how row values are turned into output values and how data needs are merged.
 * graph_value_resolve_for_output swaps bound nodes and edges for the values a page loaded, by id,
 * inside lists, maps and paths. The id, element, selected and auto forms each check which loaded
 * fields a detail level or selection requires, and name the first one missing in the error. The
 * needs tests check that property selections deduplicate and merge with None, Keys and All, where
 * All is accepted only for output needs, that vector selections combine, that path needs fold into
 * node needs, and what a path selection asks to be loaded.
 */
#include <gtest/gtest.h>

#include "rows/values/needs.hpp"
#include "rows/plan/output.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// A node with every field set, its key derived from the id (id 1 gives "k1"), so any detail level
// can be satisfied.
GraphNodeValue full_node(NodeId id) {
  GraphNodeValue v;
  v.id = id;
  v.labels = std::vector<std::string>{"P"};
  v.key = "k" + std::to_string(id);
  v.props = GraphValueMap{{"a", GraphValue(std::int64_t{1})}, {"b", GraphValue(true)}};
  v.weight = 1.5f;
  v.created_at = 1;
  v.updated_at = 2;
  v.dense_vector = std::vector<float>{1.0f};
  return v;
}

// Edge 9 runs from node 1 to node 2 and has every field set, including both validity bounds. Its
// props is an empty map, which is not the same as absent props.
GraphEdgeValue full_edge(EdgeId id) {
  GraphEdgeValue v;
  v.id = id;
  v.from = 1;
  v.to = 2;
  v.label = "L";
  v.props = GraphValueMap{};
  v.weight = 1.0f;
  v.created_at = 1;
  v.updated_at = 2;
  v.valid_from = 3;
  v.valid_to = 4;
  return v;
}

TEST(GraphRowOutput, ResolutionReplacesLoadedValuesAndRebuildsPaths) {
  // The page loaded node 1 and edge 9 only; node 2 is not in either map.
  GraphLoadedNodes nodes{{1, full_node(1)}};
  GraphLoadedEdges edges{{9, full_edge(9)}};
  GraphNodeValue richer = full_node(1);
  // The extra property lets the test see whether output kept the row's own value or took the
  // loaded one.
  richer.props->emplace("extra", GraphValue(std::int64_t{5}));
  const GraphRowValue value =
      L({GraphRowValue(GraphNodeBinding::with_value(1, richer)), NodeRef(2), M({{"p", PathOf({1, 2}, {9})}})});
  auto r = graph_value_resolve_for_output(value, nodes, edges);
  ASSERT_TRUE(r) << r.error().message();
  const GraphRowList& list = r->as<GraphRowList>();
  // Replaced, not merged: the loaded value lacks "extra".
  EXPECT_FALSE(list[0].as<GraphNodeBinding>().value->props->contains("extra"));
  EXPECT_FALSE(list[1].as<GraphNodeBinding>().loaded()) << "ids the page did not load stay as they are";
  const GraphPathBinding& p = list[2].as<GraphRowMap>().at("p").as<GraphPathBinding>();
  // Inside the path, node 1 and edge 9 are filled from the loaded maps, while node 2 stays bare.
  EXPECT_TRUE(p.nodes[0].loaded());
  EXPECT_FALSE(p.nodes[1].loaded());
  EXPECT_TRUE(p.edges[0].loaded());
}

TEST(GraphRowOutput, ThreeFormsAndTheirMissingFieldErrors) {
  GraphNodeValue no_created = full_node(1);
  // Removing created_at gives a node good enough for Compact but not for Full; removing valid_to
  // does the same for the edge.
  no_created.created_at.reset();
  GraphEdgeValue no_valid_to = full_edge(9);
  no_valid_to.valid_to.reset();
  const GraphRowValue bare = NodeRef(5);
  const GraphRowValue full = GraphRowValue(GraphNodeBinding::with_value(1, full_node(1)));
  const GraphRowValue partial = GraphRowValue(GraphNodeBinding::with_value(1, no_created));
  const GraphRowValue edge = GraphRowValue(GraphEdgeBinding::with_value(9, no_valid_to));

  // The id form reduces nodes and edges to their ids and keeps a path as ids, with no node or edge
  // values.
  EXPECT_EQ(graph_value_to_id_output(L({bare, edge, PathOf({1}, {})}))->debug_repr(),
            "List([NodeId(5), EdgeId(9), Path(GraphPathValue { node_ids: [1], edge_ids: [], nodes: None, edges: None "
            "})])");

  struct Case {
    GraphRowValue value;
    GraphElementDetail detail;
    bool vectors;
    std::string text_or_error;
  };
  // As the cases show, IdOnly accepts a bare node, whereas Compact and Full report 'element' for
  // it. Compact outputs only labels and key, so a node without created_at passes. Full needs
  // created_at for nodes and valid_to for edges. The dense vector appears only when vectors is
  // true. A list is checked element by element.
  const Case cases[] = {
      {bare, GraphElementDetail::IdOnly, false,
       "Node(GraphNodeValue { id: Some(5), labels: None, key: None, props: None, weight: None, created_at: None, "
       "updated_at: None, dense_vector: None, sparse_vector: None })"},
      {bare, GraphElementDetail::Compact, false,
       "graph row node value for compact node element is missing loaded field 'element'"},
      {bare, GraphElementDetail::Full, false,
       "graph row node value for full node element is missing loaded field 'element'"},
      {partial, GraphElementDetail::Compact, false,
       "Node(GraphNodeValue { id: Some(1), labels: Some([\"P\"]), key: Some(\"k1\"), props: None, weight: None, "
       "created_at: None, updated_at: None, dense_vector: None, sparse_vector: None })"},
      {partial, GraphElementDetail::Full, false,
       "graph row node value for full node element is missing loaded field 'created_at'"},
      {full, GraphElementDetail::Full, false,
       "Node(GraphNodeValue { id: Some(1), labels: Some([\"P\"]), key: Some(\"k1\"), props: Some({\"a\": Int(1), "
       "\"b\": Bool(true)}), weight: Some(1.5), created_at: Some(1), updated_at: Some(2), dense_vector: None, "
       "sparse_vector: None })"},
      {full, GraphElementDetail::Full, true,
       "Node(GraphNodeValue { id: Some(1), labels: Some([\"P\"]), key: Some(\"k1\"), props: Some({\"a\": Int(1), "
       "\"b\": Bool(true)}), weight: Some(1.5), created_at: Some(1), updated_at: Some(2), dense_vector: "
       "Some([1.0]), sparse_vector: None })"},
      {edge, GraphElementDetail::Compact, false,
       "Edge(GraphEdgeValue { id: Some(9), from: Some(1), to: Some(2), label: Some(\"L\"), props: None, weight: None, "
       "created_at: None, updated_at: None, valid_from: None, valid_to: None })"},
      {edge, GraphElementDetail::Full, false,
       "graph row edge value for full edge element is missing loaded field 'valid_to'"},
      {L({bare}), GraphElementDetail::Full, false,
       "graph row node value for full node element is missing loaded field 'element'"},
  };
  for (const Case& c : cases) {
    auto r = graph_value_to_element_output(c.value, c.detail, c.vectors);
    EXPECT_EQ(r ? r->debug_repr() : r.error().message(), c.text_or_error);
  }
}

TEST(GraphRowOutput, SelectedFormTakesExactlyTheSelectedFields) {
  GraphSelectedNodeProjection keys;
  keys.id = true;
  // "zz" is not a property of the node, so only "a" comes out.
  keys.props = PropertySelection::keys({"a", "zz"});
  const GraphRowValue node = GraphRowValue(GraphNodeBinding::with_value(1, full_node(1)));
  auto r = graph_value_to_selected_output(node, keys, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->debug_repr(),
            "Node(GraphNodeValue { id: Some(1), labels: None, key: None, props: Some({\"a\": Int(1)}), weight: None, "
            "created_at: None, updated_at: None, dense_vector: None, sparse_vector: None })");
  keys.props = PropertySelection::keys({"zz"});
  EXPECT_TRUE(graph_value_to_selected_output(node, keys, false)->as<GraphNodeValue>().props->empty())
      << "no listed key present: an empty map, not an absent one";

  // A node selection applied to an Int fails on kind, while Null passes through as Null.
  EXPECT_EQ(error_text(graph_value_to_selected_output(I(1), keys, false)),
            "graph row selected projection kind does not match expression value");
  EXPECT_TRUE(graph_value_to_selected_output(N(), keys, false)->is_null());
  EXPECT_EQ(
      graph_value_to_selected_output(L({NodeRef(3)}), GraphSelectedNodeProjection{.id = true}, false)->debug_repr(),
      "List([Node(GraphNodeValue { id: Some(3), labels: None, key: None, props: None, weight: None, created_at: "
      "None, updated_at: None, dense_vector: None, sparse_vector: None })])");

  // A vanished edge: id alone passes, anything more fails.
  GraphSelectedEdgeProjection id_only{.id = true};
  EXPECT_TRUE(graph_value_to_selected_output(EdgeRef(4), id_only, false));
  GraphSelectedEdgeProjection with_from{.id = true, .from = true};
  EXPECT_EQ(error_text(graph_value_to_selected_output(EdgeRef(4), with_from, false)),
            "graph row edge value for selected edge is missing loaded field 'from'");
  // Vector selections count only with include_vectors.
  GraphSelectedNodeProjection dense{.id = true, .vectors = GraphVectorSelection::Dense};
  // With include_vectors false the dense selection is ignored, so a bare node passes. With it
  // true, the loaded element is required.
  EXPECT_TRUE(graph_value_to_selected_output(NodeRef(4), dense, false));
  EXPECT_EQ(error_text(graph_value_to_selected_output(NodeRef(4), dense, true)),
            "graph row node value for selected node is missing loaded field 'element'");

  GraphSelectedPathProjection path_sel{
      .nodes = std::nullopt, .edges = std::nullopt, .node_ids = false, .edge_ids = true};
  // node_ids false empties the path's node ids while its edge ids are kept.
  EXPECT_EQ(graph_value_to_selected_output(PathOf({1, 2}, {7}), path_sel, false)->debug_repr(),
            "Path(GraphPathValue { node_ids: [], edge_ids: [7], nodes: None, edges: None })");
}

TEST(GraphRowOutput, AutoFollowsTheOutputMode) {
  const GraphLoadedNodes nodes{{1, full_node(1)}};
  const GraphLoadedEdges edges;
  const GraphRowValue n = NodeRef(1);
  // In Ids mode auto gives the bare id. Elements mode resolves node 1 from the loaded map, so
  // props are present. Projected mode refuses auto because it needs explicit selections.
  EXPECT_EQ(graph_value_to_output(n, GraphOutputAuto{}, GraphOutputMode::Ids, false, nodes, edges)->debug_repr(),
            "NodeId(1)");
  auto elements = graph_value_to_output(n, GraphOutputAuto{}, GraphOutputMode::Elements, false, nodes, edges);
  ASSERT_TRUE(elements) << elements.error().message();
  EXPECT_TRUE(elements->as<GraphNodeValue>().props.has_value());
  EXPECT_EQ(error_text(graph_value_to_output(n, GraphOutputAuto{}, GraphOutputMode::Projected, false, nodes, edges)),
            "graph row projected output mode requires selected return projections");
  // Null is output as Null before the projection is looked at.
  EXPECT_TRUE(
      graph_value_to_output(N(), GraphOutputAuto{}, GraphOutputMode::Projected, false, nodes, edges)->is_null());
}

TEST(GraphRowNeeds, SelectionsMergeAsALattice) {
  auto keys = [](std::vector<std::string> k) { return PropertySelection::keys(std::move(k)); };
  // resolve drops the repeated "b" and keeps the keys in first-occurrence order.
  EXPECT_EQ(PropertySelection::resolve(keys({"b", "a", "b"}), GraphNeedClass::Order)->debug_repr(),
            "Keys([\"b\", \"a\"])");
  PropertySelection t = keys({"b", "a", "b"});
  // Merging appends only the new key "c" after the existing keys.
  ASSERT_TRUE(PropertySelection::merge(t, keys({"c", "a"}), GraphNeedClass::Residual));
  EXPECT_EQ(t.debug_repr(), "Keys([\"b\", \"a\", \"c\"])");
  PropertySelection none = PropertySelection::none();
  // None merged with keys becomes those keys.
  ASSERT_TRUE(PropertySelection::merge(none, keys({"x"}), GraphNeedClass::Verifier));
  EXPECT_EQ(none.debug_repr(), "Keys([\"x\"])");
  PropertySelection x = keys({"x"});
  // All absorbs the keys for output needs. For order needs the same merge is an error.
  ASSERT_TRUE(PropertySelection::merge(x, PropertySelection::all(), GraphNeedClass::Output));
  EXPECT_TRUE(x.is_all());
  PropertySelection y = keys({"x"});
  EXPECT_EQ(error_text(PropertySelection::merge(y, PropertySelection::all(), GraphNeedClass::Order)),
            "PropertySelection::All is only valid for final output needs, not order needs");
  EXPECT_EQ(y.debug_repr(), "Keys([\"x\"])") << "a failed merge leaves the target unchanged";
  EXPECT_EQ(error_text(PropertySelection::resolve(keys({"a", ""}), GraphNeedClass::Output)),
            "projection property key must not be empty");

  // Dense with Sparse gives Both, while None leaves the other side unchanged.
  EXPECT_EQ(graph_vector_selection_union(GraphVectorSelection::Dense, GraphVectorSelection::Sparse),
            GraphVectorSelection::Both);
  EXPECT_EQ(graph_vector_selection_union(GraphVectorSelection::Dense, GraphVectorSelection::None),
            GraphVectorSelection::Dense);

  GraphOutputNeeds needs;
  // Node needs whose properties are All validate for Output but fail for Verifier.
  needs.nodes["n"] = GraphNodeNeeds{PropertySelection::all(), false, false, GraphVectorSelection::None};
  EXPECT_TRUE(graph_output_needs_validate(needs, GraphNeedClass::Output));
  EXPECT_EQ(error_text(graph_output_needs_validate(needs, GraphNeedClass::Verifier)),
            "PropertySelection::All is only valid for final output needs, not verifier needs");

  GraphPathNeeds path;
  path.start = GraphNodeNeeds{keys({"a"}), true, false, GraphVectorSelection::None};
  path.end = GraphNodeNeeds{keys({"b"}), false, true, GraphVectorSelection::Dense};
  // Folding a path's start and end needs unions the keys to {a, b}. Each flag that is true on
  // either side is true in the result, and the Dense vectors carry over. The result holds an
  // optional, so it is checked twice.
  auto merged = graph_node_needs_merge_into(path);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ(**merged, (GraphNodeNeeds{keys({"a", "b"}), true, true, GraphVectorSelection::Dense}));

  GraphSelectedPathProjection ids_only{
      .nodes = GraphSelectedNodeProjection{.id = true}, .edges = std::nullopt, .node_ids = true, .edge_ids = true};
  // A selection of ids alone needs nothing loaded, so no needs are produced.
  EXPECT_FALSE(graph_needs_from_selection(ids_only));
  GraphSelectedPathProjection labels{.nodes = GraphSelectedNodeProjection{.labels = true}};
  // Selecting node labels produces node needs together with node ids, and nothing for start, end
  // or edges.
  auto from_labels = graph_needs_from_selection(labels);
  ASSERT_TRUE(from_labels);
  EXPECT_TRUE(from_labels->nodes && from_labels->node_ids);
  EXPECT_FALSE(from_labels->start || from_labels->end || from_labels->edges || from_labels->edge_ids);
}

}  // namespace
}  // namespace velvaroot
