/*
 * Tests the graph value types used by row evaluation. They pin `debug_repr` text byte for byte for
 * stored, row and parameter values, including the nesting cap. They check that structural equality
 * keeps value kinds apart and that path bindings follow the node/edge count rule. They also cover
 * building a node value from a projected record through the label catalog, and converting stored
 * values and parameters into row values, with the errors each conversion raises.
 */
#include <gtest/gtest.h>

#include "common/label_names.hpp"
#include "memtable/memtable_reads.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/value.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Every case goes through the same `debug_repr` call, so one table covers each variant, including
// the nested node, edge and path records whose unset optional fields must print as None.
TEST(GraphRowValues, DebugTextIsByteExact) {
  GraphNodeValue node;
  node.id = 1;
  node.labels = std::vector<std::string>{"Person", "A\"b"};
  node.props = GraphValueMap{{"age", GraphValue(std::int64_t{7})}, {"w", GraphValue(0.25)}};
  node.weight = 1.0f;
  node.dense_vector = std::vector<float>{0.1f, -2.0f};
  node.sparse_vector = std::vector<SparseEntry>{{3, 0.5f}};
  GraphEdgeValue edge;
  edge.id = 9;
  edge.from = 1;
  edge.to = 2;
  edge.valid_to = -5;
  // Node ids, edge ids, no node values, and one default edge, so the nested edge prints every
  // field as None.
  GraphPathValue path{{1, 2}, {9}, std::nullopt, std::vector<GraphEdgeValue>{GraphEdgeValue{}}};

  struct Case {
    GraphValue value;
    const char* text;
  };
  // The float rows fix formatting edges: a whole number keeps ".0", negative zero keeps its sign,
  // 1e16 and 1.5e-5 switch to exponent form while 0.0001 does not, and NaN and -inf get fixed
  // words. The map row passes keys "b" then "a" and expects them printed "a" first.
  const Case cases[] = {
      {GraphValue{}, "Null"},
      {GraphValue(true), "Bool(true)"},
      {GraphValue(std::int64_t{-5}), "Int(-5)"},
      {GraphValue(std::uint64_t{UINT64_MAX}), "UInt(18446744073709551615)"},
      {GraphValue(1.0), "Float(1.0)"},
      {GraphValue(-0.0), "Float(-0.0)"},
      {GraphValue(1e16), "Float(1e16)"},
      {GraphValue(123456789012345.6), "Float(123456789012345.6)"},
      {GraphValue(1.5e-5), "Float(1.5e-5)"},
      {GraphValue(0.0001), "Float(0.0001)"},
      {GraphValue(kNaN), "Float(NaN)"},
      {GraphValue(-kInf), "Float(-inf)"},
      {GraphValue(std::string("a\"b\\c\n\t\r\x01")), "String(\"a\\\"b\\\\c\\n\\t\\r\\u{1}\")"},
      {GraphValue(GraphBytes{1, 2, 255}), "Bytes([1, 2, 255])"},
      {GraphValue(GraphValueList{GraphValue(std::int64_t{1}), GraphValue(std::string("q\""))}),
       "List([Int(1), String(\"q\\\"\")])"},
      {GraphValue(GraphValueList{}), "List([])"},
      {GraphValue(GraphValueMap{}), "Map({})"},
      {GraphValue(GraphValueMap{{"b", GraphValue{}}, {"a", GraphValue(false)}}),
       "Map({\"a\": Bool(false), \"b\": Null})"},
      {GraphValue::node_id(7), "NodeId(7)"},
      {GraphValue::edge_id(8), "EdgeId(8)"},
      {GraphValue(node),
       "Node(GraphNodeValue { id: Some(1), labels: Some([\"Person\", \"A\\\"b\"]), key: None, props: Some({\"age\": "
       "Int(7), \"w\": Float(0.25)}), weight: Some(1.0), created_at: None, updated_at: None, dense_vector: "
       "Some([0.1, -2.0]), sparse_vector: Some([(3, 0.5)]) })"},
      {GraphValue(edge),
       "Edge(GraphEdgeValue { id: Some(9), from: Some(1), to: Some(2), label: None, props: None, weight: None, "
       "created_at: None, updated_at: None, valid_from: None, valid_to: Some(-5) })"},
      {GraphValue(path),
       "Path(GraphPathValue { node_ids: [1, 2], edge_ids: [9], nodes: None, edges: Some([GraphEdgeValue { id: None, "
       "from: None, to: None, label: None, props: None, weight: None, created_at: None, updated_at: None, valid_from: "
       "None, valid_to: None }]) })"},
  };
  // Exact string equality, so any change to spacing, quoting or escaping fails here.
  for (const Case& c : cases) EXPECT_EQ(c.value.debug_repr(), c.text);

  // Parameter values print with the same List, UInt and Map spelling as stored values.
  GraphParamValue param(GraphParamList{GraphParamValue(std::uint64_t{3}), GraphParamValue(GraphParamMap{})});
  EXPECT_EQ(param.debug_repr(), "List([UInt(3), Map({})])");
}

TEST(GraphRowValues, RowAndParameterDebugTextShareScalarsAndStopAtTheNestingCap) {
  // One element of each scalar kind plus a map, so a divergence in any shared scalar formatter
  // shows up in one string.
  GraphRowValue row(GraphRowList{GraphRowValue(std::int64_t{-2}), GraphRowValue(std::uint64_t{3}), GraphRowValue(0.5),
                                 GraphRowValue(true), GraphRowValue(std::string("x")), GraphRowValue(GraphBytes{7}),
                                 GraphRowValue(GraphRowMap{{"k", GraphRowValue{}}})});
  EXPECT_EQ(row.debug_repr(),
            "List([Int(-2), UInt(3), Float(0.5), Bool(true), String(\"x\"), Bytes([7]), Map({\"k\": Null})])");
  GraphParamValue param(GraphParamList{GraphParamValue(std::int64_t{-2}), GraphParamValue(std::string("x"))});
  EXPECT_EQ(param.debug_repr(), "List([Int(-2), String(\"x\")])");

  // Past the nesting cap a value is written as "...", and the text stays balanced.
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  // Each loop step wraps the previous value in a one-element list, giving 300 levels with `Int(1)`
  // at the bottom; moving avoids copying the growing tree each time.
  GraphRowValue deep_row(std::int64_t{1});
  GraphParamValue deep_param(std::int64_t{1});
  for (int i = 0; i < 300; ++i) {
    deep_row = GraphRowValue(GraphRowList{std::move(deep_row)});
    deep_param = GraphParamValue(GraphParamList{std::move(deep_param)});
  }
  for (const std::string& text : {deep_row.debug_repr(), deep_param.debug_repr()}) {
    // Exactly one "..." stands in for everything below the cap, which is why the innermost
    // `Int(1)` never appears.
    EXPECT_EQ(count(text, "..."), 1u);
    EXPECT_EQ(count(text, "Int(1)"), 0u);
    // Every "(" opened above the cut must still be closed.
    EXPECT_EQ(count(text, "("), count(text, ")"));
    // Pins how many list levels are written before the cut, relative to `kGraphMaxNesting`.
    EXPECT_EQ(count(text, "List("), kGraphMaxNesting + 2);
  }
}

TEST(GraphRowValues, StructuralEqualityKeepsKindsApart) {
  // NaN is unequal even to itself, while 0.0 and -0.0 compare equal; Int vs UInt and node id vs
  // edge id differ despite the same number.
  EXPECT_FALSE(graph_value_eq(GraphValue(kNaN), GraphValue(kNaN)));
  EXPECT_TRUE(graph_value_eq(GraphValue{}, GraphValue{}));
  EXPECT_FALSE(graph_value_eq(GraphValue(std::int64_t{1}), GraphValue(std::uint64_t{1})));
  EXPECT_TRUE(graph_value_eq(GraphValue(0.0), GraphValue(-0.0)));
  EXPECT_FALSE(graph_value_eq(GraphValue::node_id(1), GraphValue::edge_id(1)));

  GraphNodeValue a;
  a.id = 1;
  GraphNodeValue b = a;
  // An empty string is a present key, so it must not match an absent one.
  b.key = "";
  EXPECT_FALSE(graph_node_value_eq(a, b)) << "absent differs from an empty key";
  b.key.reset();
  b.props = GraphValueMap{};
  EXPECT_FALSE(graph_node_value_eq(a, b)) << "absent differs from an empty map";

  // A loaded binding never equals a not-loaded one of the same id; two not-loaded ones are equal.
  EXPECT_FALSE(graph_row_value_eq(NodeRef(3), GraphRowValue(GraphNodeBinding::with_value(3, GraphNodeValue{}))));
  // Two unloaded references with the same id are equal.
  EXPECT_TRUE(graph_row_value_eq(NodeRef(3), NodeRef(3)));
  EXPECT_FALSE(graph_row_value_eq(I(1), F(1.0)));
  EXPECT_TRUE(graph_row_value_eq(M({{"a", L({I(1)})}}), M({{"a", L({I(1)})}})));
}

TEST(GraphRowValues, PathShapeRule) {
  struct Case {
    std::vector<NodeId> nodes;
    std::vector<EdgeId> edges;
    std::string error;
  };
  // Node ids may repeat and an edge may be walked twice ({1, 2, 1} with {7, 7}); only an empty
  // node list or a wrong count is rejected, and the empty check wins when both fail.
  const Case cases[] = {
      {{1}, {}, ""},
      {{1, 2, 1}, {7, 7}, ""},
      {{}, {}, "graph row path must contain at least one node id"},
      {{}, {3}, "graph row path must contain at least one node id"},
      {{1, 2}, {}, "graph row path must have exactly one more node id than edge id, got 2 node id(s) and 0 edge id(s)"},
  };
  for (const Case& c : cases) {
    auto p = graph_path_binding_from_ids(c.nodes, c.edges);
    ASSERT_EQ(error_text(p), c.error);
    // Failed cases have no binding to inspect.
    if (!p) continue;
    EXPECT_EQ(p->node_ids, c.nodes);
    ASSERT_EQ(p->nodes.size(), c.nodes.size());
    ASSERT_EQ(p->edges.size(), c.edges.size());
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      EXPECT_EQ(p->nodes[i].id, c.nodes[i]);
      // Paths built from ids alone hold unloaded node bindings.
      EXPECT_FALSE(p->nodes[i].loaded());
    }
  }
}

TEST(GraphRowValues, NodeValueFromRecordNamesLabelsInTokenOrder) {
  LabelCatalog catalog;
  // Zebra gets id 1 and Ant id 3, so the expected order "Zebra", "Ant" follows the ids, not the
  // names' alphabetical order.
  ASSERT_TRUE(catalog.node_labels.insert("Zebra", 1));
  ASSERT_TRUE(catalog.node_labels.insert("Ant", 3));
  ProjectedNode record;
  const LabelId ids[] = {3, 1};
  record.labels = *NodeLabelSet::from_ids(ids);
  record.weight = 0.5f;
  record.updated_at = 10;
  PropArray arr;
  arr.push_back(PropValue::integer(1));
  // A nested array and a nested map check that property conversion recurses; the inner map's keys
  // "z", "a" come out sorted.
  record.props.set("list", PropValue::array(std::move(arr)));
  PropMap inner;
  inner.set("z", PropValue::null());
  inner.set("a", PropValue::string("x"));
  record.props.set("map", PropValue::map(std::move(inner)));

  auto v = graph_node_value_from_record(42, record, catalog);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v->id, 42u);
  EXPECT_EQ(*v->labels, (std::vector<std::string>{"Zebra", "Ant"}));
  // Fields the record does not carry stay unset rather than defaulting.
  EXPECT_FALSE(v->key.has_value()) << "a key that was not read is absent, not empty";
  EXPECT_FALSE(v->created_at.has_value());
  EXPECT_EQ(*v->updated_at, 10);
  EXPECT_EQ(GraphValue(*v->props).debug_repr(),
            "Map({\"list\": List([Int(1)]), \"map\": Map({\"a\": String(\"x\"), \"z\": Null})})");

  // Id 1 resolves but 5 does not; one unknown id fails the whole conversion, and the message names
  // both the record and the label id.
  const LabelId unknown[] = {1, 5};
  record.labels = *NodeLabelSet::from_ids(unknown);
  auto missing = graph_node_value_from_record(42, record, catalog);
  EXPECT_EQ(error_text(missing), "node record 42 references missing node label_id 5");
}

TEST(GraphRowValues, ConversionsIntoEvaluationValues) {
  // Bare node and edge ids become unloaded references, matching `NodeRef` and `EdgeRef`.
  auto node = graph_row_value_from_value(GraphValue::node_id(7));
  ASSERT_TRUE(node);
  EXPECT_TRUE(graph_row_value_eq(*node, NodeRef(7)));
  auto edge = graph_row_value_from_value(GraphValue::edge_id(9));
  ASSERT_TRUE(edge);
  EXPECT_TRUE(graph_row_value_eq(*edge, EdgeRef(9)));

  GraphNodeValue with_id;
  with_id.id = 5;
  with_id.key = "k";
  // A node value that carries an id becomes a loaded binding that keeps its other fields, such as
  // the key.
  auto loaded = graph_row_value_from_value(GraphValue(with_id));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->as<GraphNodeBinding>().loaded());
  EXPECT_EQ(*loaded->as<GraphNodeBinding>().value->key, "k");
  // Without an id the value cannot become a binding, so conversion fails for nodes and edges
  // alike.
  EXPECT_EQ(error_text(graph_row_value_from_value(GraphValue(GraphNodeValue{}))),
            "graph row synthetic node values used in expressions must include id");
  EXPECT_EQ(error_text(graph_row_value_from_value(GraphValue(GraphEdgeValue{}))),
            "graph row synthetic edge values used in expressions must include id");

  // A path value's element values are dropped: every entry comes back not loaded.
  GraphPathValue p{{1, 2}, {3}, std::vector<GraphNodeValue>{with_id, with_id}, std::nullopt};
  auto path = graph_row_value_from_value(GraphValue(p));
  ASSERT_TRUE(path);
  for (const auto& n : path->as<GraphPathBinding>().nodes) EXPECT_FALSE(n.loaded());
  // Path values go through the same shape rule as `graph_path_binding_from_ids`: 2 nodes with 2
  // edges is rejected.
  EXPECT_EQ(error_text(graph_row_value_from_value(GraphValue(GraphPathValue{{1, 2}, {3, 4}, {}, {}}))),
            "graph row path must have exactly one more node id than edge id, got 2 node id(s) and 2 edge id(s)");

  // Parameters keep kinds, order and keys.
  GraphParamValue param(GraphParamList{
      GraphParamValue(GraphParamMap{{"b", GraphParamValue(std::int64_t{1})}, {"a", GraphParamValue(GraphBytes{9})}}),
      GraphParamValue(std::uint64_t{2})});
  // The parameter map is written "b" then "a", and the expected map "a" then "b"; equality still
  // holds, so key order in the source does not matter.
  EXPECT_TRUE(graph_row_value_eq(graph_row_value_from_param(param), L({M({{"a", Bytes({9})}, {"b", I(1)}}), U(2)})));
}

}  // namespace
}  // namespace velvaroot
