// Result values: every graph-row value kind converts to its result form, ids become plain unsigned
// integers, node/edge/path fields keep their presence, and nested values convert to their full depth.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "gql/check/params.hpp"
#include "gql/check/value.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

// Sets labels, key, weight, both timestamps and a dense vector, and leaves props to the caller;
// the key is built from the id, so id 1 gives "k1", which the container test expects.
GraphNodeValue graph_node(NodeId id, std::optional<GraphValueMap> props) {
  GraphNodeValue n;
  n.id = id;
  n.labels = std::vector<std::string>{"Person", "Admin"};
  n.key = "k" + std::to_string(id);
  n.props = std::move(props);
  n.weight = 0.5f;
  n.created_at = 10;
  n.updated_at = 20;
  n.dense_vector = std::vector<float>{1.0f, -2.0f};
  return n;
}

// Fills endpoints 1 and 2, one integer property "since" and a validity window that ends at the
// largest int64, so the conversion must carry that extreme through unchanged; weight is left unset
// for the presence test.
GraphEdgeValue graph_edge(EdgeId id) {
  GraphEdgeValue e;
  e.id = id;
  e.from = 1;
  e.to = 2;
  e.label = "KNOWS";
  e.props = GraphValueMap{{"since", GraphValue{std::int64_t{1999}}}};
  e.valid_from = 5;
  e.valid_to = std::numeric_limits<std::int64_t>::max();
  return e;
}

// Each case pairs a graph value with its expected result; both the kind and the raw storage must
// match, so the exact alternative held is checked, not only the value.
TEST(GqlValue, ScalarsAndIds) {
  struct Case {
    GraphValue in;
    GqlValue want;
  };
  std::vector<Case> cases;
  cases.push_back({GraphValue{}, GqlValue{}});
  cases.push_back({GraphValue{true}, GqlValue{true}});
  cases.push_back({GraphValue{std::int64_t{-3}}, GqlValue{std::int64_t{-3}}});
  // 2^63 is one past the int64 maximum, so it fits only as an unsigned integer and must come out
  // as that unsigned alternative, not as a signed one.
  cases.push_back({GraphValue{std::uint64_t{1} << 63}, GqlValue{std::uint64_t{1} << 63}});
  cases.push_back({GraphValue{2.5}, GqlValue{2.5}});
  cases.push_back({GraphValue{std::string("text")}, GqlValue{std::string("text")}});
  // The ends 0 and 255 show that bytes keep their full range when they become a plain byte vector.
  cases.push_back({GraphValue{GraphBytes{0, 255}}, GqlValue{std::vector<std::uint8_t>{0, 255}}});
  // A bare element id is an unsigned integer, indistinguishable from one.
  cases.push_back({GraphValue::node_id(7), GqlValue{std::uint64_t{7}}});
  cases.push_back({GraphValue::edge_id(7), GqlValue{std::uint64_t{7}}});
  // Empty containers stay empty containers of the result kind; they do not become null.
  cases.push_back({GraphValue{GraphValueList{}}, GqlValue{GqlValueList{}}});
  cases.push_back({GraphValue{GraphValueMap{}}, GqlValue{GqlValueMap{}}});
  // Each input is moved from, so each case is converted once; the index goes into failure messages
  // to name the case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GqlValue got = gql_result_value_from_graph(std::move(cases[i].in));
    EXPECT_EQ(got.kind(), cases[i].want.kind()) << i;
    EXPECT_TRUE(got.storage() == cases[i].want.storage()) << i;
  }
  // Non-finite floats pass through bit for bit.
  for (double f : {std::nan(""), -std::numeric_limits<double>::infinity(), -0.0}) {
    const GqlValue got = gql_result_value_from_graph(GraphValue{f});
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.as<double>()), std::bit_cast<std::uint64_t>(f));
  }
}

TEST(GqlValue, ContainersKeepOrderAndConvertEveryLevel) {
  // A list of a map of a list of ids, inside a node's properties inside a list.
  GraphValueMap inner{{"b", GraphValue{GraphValueList{GraphValue::node_id(3), GraphValue{std::string("x")}}}},
                      {"a", GraphValue::edge_id(4)}};
  // The map is nested inside a list inside the properties of a node, and that node is inside the
  // top-level list, so ids sit five container levels down.
  GraphValueMap props{{"nested", GraphValue{GraphValueList{GraphValue{std::move(inner)}}}}};
  GraphValueList top{GraphValue{graph_node(1, std::move(props))}, GraphValue{std::int64_t{9}}};
  const GqlValue got = gql_result_value_from_graph(GraphValue{std::move(top)});

  const auto& list = got.as<GqlValueList>();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].as<std::int64_t>(), 9);
  const auto& node = list[0].as<GqlNodeValue>();
  EXPECT_EQ(node.id, 1u);
  EXPECT_EQ(node.labels, (std::vector<std::string>{"Person", "Admin"}));
  EXPECT_EQ(node.key, "k1");
  EXPECT_EQ(node.weight, 0.5f);
  EXPECT_EQ(node.created_at, 10);
  EXPECT_EQ(node.updated_at, 20);
  EXPECT_EQ(node.dense_vector, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_FALSE(node.sparse_vector.has_value());
  // Props is dereferenced without a check because the node was built with a map; the path is
  // props, then "nested", then its first element, then that map.
  const auto& map = node.props->at("nested").as<GqlValueList>().at(0).as<GqlValueMap>();
  ASSERT_EQ(map.size(), 2u);
  // "b" was written before "a" but comes first as "a", so the result map orders its keys rather
  // than keeping insertion order.
  EXPECT_EQ(map.begin()->first, "a");
  // An edge id deep inside a map converts to a plain unsigned integer, just as a bare id does.
  EXPECT_EQ(map.at("a").as<std::uint64_t>(), 4u);
  const auto& ids = map.at("b").as<GqlValueList>();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].as<std::uint64_t>(), 3u);
  EXPECT_EQ(ids[1].as<std::string>(), "x");
}

TEST(GqlValue, NodesEdgesAndPathsKeepFieldPresence) {
  // Absent props stay absent; empty props stay an empty map.
  EXPECT_FALSE(gql_node_value_from_graph(graph_node(1, std::nullopt)).props.has_value());
  const GqlNodeValue empty = gql_node_value_from_graph(graph_node(1, GraphValueMap{}));
  ASSERT_TRUE(empty.props.has_value());
  EXPECT_TRUE(empty.props->empty());
  // A default node with only an id set: every other optional field must convert to absent, not to
  // a default value.
  GraphNodeValue bare;
  bare.id = 4;
  const GqlNodeValue only_id = gql_node_value_from_graph(std::move(bare));
  EXPECT_EQ(only_id.id, 4u);
  // Each member is optional, so the chained || is false only when all of them are empty.
  EXPECT_FALSE(only_id.labels || only_id.key || only_id.weight || only_id.created_at || only_id.dense_vector);

  const GqlEdgeValue edge = gql_edge_value_from_graph(graph_edge(8));
  EXPECT_EQ(edge.id, 8u);
  EXPECT_EQ(edge.from, 1u);
  EXPECT_EQ(edge.to, 2u);
  EXPECT_EQ(edge.label, "KNOWS");
  EXPECT_EQ(edge.props->at("since").as<std::int64_t>(), 1999);
  EXPECT_EQ(edge.valid_from, 5);
  EXPECT_EQ(edge.valid_to, std::numeric_limits<std::int64_t>::max());
  // graph_edge never sets a weight, so an absent edge field must also stay absent.
  EXPECT_FALSE(edge.weight.has_value());

  // Two node ids and one edge id with no node or edge objects; the ids-only form must not gain
  // empty object lists.
  GraphPathValue ids_only{{1, 2}, {8}, std::nullopt, std::nullopt};
  const GqlValue p1 = gql_result_value_from_graph(GraphValue{std::move(ids_only)});
  EXPECT_EQ(p1.as<GqlPathValue>().node_ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(p1.as<GqlPathValue>().edge_ids, (std::vector<EdgeId>{8}));
  EXPECT_FALSE(p1.as<GqlPathValue>().nodes || p1.as<GqlPathValue>().edges);

  // The hydrated form carries the objects as well; props presence is checked on each node again
  // inside the path.
  GraphPathValue hydrated{{1, 2},
                          {8},
                          std::vector<GraphNodeValue>{graph_node(1, std::nullopt), graph_node(2, {})},
                          std::vector<GraphEdgeValue>{graph_edge(8)}};
  const GqlValue p2 = gql_result_value_from_graph(GraphValue{std::move(hydrated)});
  const auto& path = p2.as<GqlPathValue>();
  ASSERT_EQ(path.nodes->size(), 2u);
  EXPECT_EQ((*path.nodes)[1].id, 2u);
  EXPECT_FALSE((*path.nodes)[0].props.has_value());
  ASSERT_EQ(path.edges->size(), 1u);
  EXPECT_EQ((*path.edges)[0].props->at("since").as<std::int64_t>(), 1999);
}

// Stored properties may nest as deep as the stored form allows; the conversion must not recurse on them.
TEST(GqlValue, DeeplyNestedValuesConvert) {
  // Starts from a string leaf and wraps it 1000 times, in a list when i is even and in a map under
  // "k" when i is odd, so i = 999 makes the outermost layer a map.
  GraphValue v{std::string("leaf")};
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      GraphValueList l;
      l.push_back(std::move(v));
      v = GraphValue{std::move(l)};
    } else {
      GraphValueMap m;
      m.emplace("k", std::move(v));
      v = GraphValue{std::move(m)};
    }
  }
  // Converting the 1000-level value must finish and give a value that can be walked all the way
  // down.
  const GqlValue got = gql_result_value_from_graph(std::move(v));
  const GqlValue* at = &got;
  // Unwrap in the reverse order of building: the outermost layer came from i = 999, a map, and the
  // innermost from i = 0, a list. at() throws if any level lost its key or element.
  for (int i = 999; i >= 0; --i) {
    at = i % 2 == 0 ? &at->as<GqlValueList>().at(0) : &at->as<GqlValueMap>().at("k");
  }
  EXPECT_EQ(at->as<std::string>(), "leaf");
}

// Evaluation round trips: parameters into values, values to the graph side and back, with graph elements
// refused at any depth.
TEST(GqlValue, ConversionsForEvaluation) {
  GqlParamList items;
  items.push_back(GqlParamValue{std::int64_t{-1}});
  // The bytes are given as a two-character string and must come out as the byte vector {1, 2}.
  items.push_back(GqlParamValue{GqlParamBytes{"\x01\x02"}});
  // A default parameter value is null, so entry "b" must become a null value and not be dropped.
  items.push_back(GqlParamValue{GqlParamMapEntries{{"a", GqlParamValue{2.0}}, {"b", GqlParamValue{}}}});
  const GqlValue v = gql_param_to_value(GqlParamValue{std::move(items)});
  const auto& list = v.as<GqlValueList>();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], GqlValue{std::int64_t{-1}});
  EXPECT_EQ(list[1], (GqlValue{std::vector<std::uint8_t>{1, 2}}));
  const auto& map = list[2].as<GqlValueMap>();
  // Entry "a" comes first in the resulting map.
  EXPECT_EQ(map.begin()->first, "a");
  EXPECT_EQ(map.at("a"), GqlValue{2.0});
  EXPECT_TRUE(map.at("b").is_null());

  // To the graph side and back gives the same value.
  auto graph = gql_value_to_graph(v);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->as<GraphValueList>()[2].as<GraphValueMap>().at("a").as<double>(), 2.0);
  // The span argument is empty here and is used only for errors; the round trip must give back a
  // value equal to the whole original list.
  auto back = gql_value_from_graph_scalar(std::move(*graph), {});
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, v);

  // A node at any depth does not go to the graph side.
  GqlValueMap holder;
  // The node sits in the second element of a list under key "n", so the refusal has to look inside
  // containers, not only at the top level.
  holder.emplace("n", GqlValue{GqlValueList{GqlValue{std::int64_t{1}}, GqlValue{GqlNodeValue{}}}});
  EXPECT_FALSE(gql_value_to_graph(GqlValue{std::move(holder)}).has_value());
  // A path is refused as well, even an empty one.
  EXPECT_FALSE(gql_value_to_graph(GqlValue{GqlPathValue{}}).has_value());

  // Nor does an element or id come back, however deep.
  const SourceSpan at{3, 4, 1, 4};
  // A node id placed two levels down, after an ordinary integer in the same list.
  GraphValueMap deep{{"x", GraphValue{GraphValueList{GraphValue{std::int64_t{1}}, GraphValue::node_id(7)}}}};
  // Each of the four inputs, a bare node id, a bare edge id, a nested id and an empty path, must
  // give the same error kind, semantic code, message and span.
  for (GraphValue g :
       {GraphValue::node_id(7), GraphValue::edge_id(7), GraphValue{std::move(deep)}, GraphValue{GraphPathValue{}}}) {
    auto r = gql_value_from_graph_scalar(std::move(g), at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::GqlSemantic);
    EXPECT_EQ(r.error().semantic_code(), GqlSemanticCode::InvalidReturnExpression);
    EXPECT_EQ(r.error().message(), "scalar expression produced a graph element value");
    EXPECT_EQ(r.error().span(), at);
  }
}

}  // namespace
}  // namespace velvaroot
