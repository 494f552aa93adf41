// Stored schemas and violations as GQL maps: every key, Null for unset rules and bounds, tagged uint and
// bytes values, and ids as tagged uints.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gql/ddl/schema_render.hpp"

namespace velvaroot {
namespace {

using Entries = std::vector<std::pair<std::string, GqlValue>>;

// Moves each pair into a GqlValueMap, so the expected values below can be written as key lists;
// the tests compare maps by value, so the order of the pairs here does not matter.
GqlValue M(Entries entries) {
  GqlValueMap out;
  for (auto& [k, v] : entries) out.emplace(std::move(k), std::move(v));
  return GqlValue(std::move(out));
}
GqlValue S(std::string s) {
  return GqlValue(std::move(s));
}
GqlValue U(std::uint64_t v) {
  return GqlValue(v);
}
GqlValue I(std::int64_t v) {
  return GqlValue(v);
}
GqlValue B(bool v) {
  return GqlValue(v);
}
GqlValue L(GqlValueList items) {
  return GqlValue(std::move(items));
}
// A default-constructed GqlValue, used as the expected entry wherever the renderer leaves a rule,
// bound or endpoint unset.
const GqlValue kNull;

// Builds the tagged form a u64 value takes: a map of type "uint" and the value as a decimal
// string, such as {type: "uint", value: "12"}.
GqlValue Tagged(std::string digits) {
  return M({{"type", S("uint")}, {"value", S(std::move(digits))}});
}

// Builds the map a default PropertySchemaRule{} renders to: Null for every bound and count, empty
// enum_values and types, nullable true and required false; the overrides then replace single
// entries.
GqlValue DefaultProperty(Entries overrides = {}) {
  GqlValueMap base = M({{"array_max_items", kNull},
                        {"array_min_items", kNull},
                        {"bytes_max_len", kNull},
                        {"bytes_min_len", kNull},
                        {"enum_values", L({})},
                        {"map_max_entries", kNull},
                        {"map_min_entries", kNull},
                        {"nullable", B(true)},
                        {"numeric_max", kNull},
                        {"numeric_min", kNull},
                        {"required", B(false)},
                        {"string_max_bytes", kNull},
                        {"string_min_bytes", kNull},
                        {"types", L({})}})
                         .as<GqlValueMap>();
  // Each override goes through at(), which replaces an entry that is already in the base map and
  // does not add a new one.
  for (auto& [k, v] : overrides) base.at(k) = std::move(v);
  return GqlValue(std::move(base));
}

// Lists the keys in the map's iteration order, so the check below pins the order of the keys as
// well as which keys there are.
std::vector<std::string> KeysOf(const GqlValue& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.as<GqlValueMap>()) out.push_back(k);
  return out;
}

TEST(GqlSchemaRenderTest, DefaultSchemasShowEveryKeyWithNullRules) {
  // A default NodeSchema renders every optional rule as Null, properties as an empty map and
  // additional_properties as "allow".
  const GqlValue node = gql_node_schema_to_map(NodeSchema{});
  EXPECT_EQ(KeysOf(node), (std::vector<std::string>{"additional_properties", "dense_vector", "key", "label_constraints",
                                                    "properties", "sparse_vector", "weight"}));
  EXPECT_EQ(node, M({{"additional_properties", S("allow")},
                     {"dense_vector", kNull},
                     {"key", kNull},
                     {"label_constraints", kNull},
                     {"properties", M({})},
                     {"sparse_vector", kNull},
                     {"weight", kNull}}));
  // The edge form has no key, labels or vectors; allow_self_loops defaults to true and from, to
  // and validity to Null.
  EXPECT_EQ(gql_edge_schema_to_map(EdgeSchema{}), M({{"additional_properties", S("allow")},
                                                     {"allow_self_loops", B(true)},
                                                     {"from", kNull},
                                                     {"properties", M({})},
                                                     {"to", kNull},
                                                     {"validity", kNull},
                                                     {"weight", kNull}}));
}

TEST(GqlSchemaRenderTest, RulesAndPropertiesShowTheirStoredValues) {
  NodeSchema node;
  node.additional_properties = AdditionalPropertiesMode::Reject;
  // The fields are in order min_bytes, max_bytes, enum_values, as the expected map at the key
  // entry shows: min_bytes Null, max_bytes 16, enum_values ["a", "b"].
  node.key = StringFieldSchemaRule{std::nullopt, 16, {"a", "b"}};
  NodeLabelConstraintRule labels;
  labels.any_of = {"X", "Y"};
  node.label_constraints = labels;
  // The weight rule takes an inclusive integer min of 0, no max and finite false. An integer bound
  // value renders as a plain Int, unlike the uint bound further down.
  node.weight = NumericFieldSchemaRule{SchemaNumericBound{PropValue::integer(0), true}, std::nullopt, false};
  node.dense_vector = DenseVectorSchemaRule{std::nullopt, SchemaPresence::Required};
  // The fields are presence, min_entries, max_entries and max_dimension_id. The count 9 and the id
  // 4294967295 render as plain UInt, not in the tagged form.
  node.sparse_vector = SparseVectorSchemaRule{SchemaPresence::Forbidden, std::nullopt, 9, 4294967295u};
  PropertySchemaRule p;
  p.required = true;
  p.nullable = false;
  // Types render as lowercase names in stored order, so "uint", "bytes", "number", "map" stay
  // unsorted.
  p.types = {SchemaValueType::UInt, SchemaValueType::Bytes, SchemaValueType::Number, SchemaValueType::Map};
  // A uint bound value renders tagged as {type: "uint", value: "3"}, while the float max 9.5 stays
  // a plain Float.
  p.numeric_min = SchemaNumericBound{PropValue::uinteger(3), false};
  p.numeric_max = SchemaNumericBound{PropValue::floating(9.5), true};
  p.string_min_bytes = 1;
  // The maximum u64 as a count still renders as a plain UInt, because only data values such as
  // bounds and enum entries take the tagged form.
  p.map_max_entries = std::numeric_limits<std::uint64_t>::max();
  PropMap nested;
  nested.set("z", PropValue::uinteger(0));
  // "z" is set before "a"; the expected map lists "a" before "z", and the comparison does not
  // depend on the order of insertion.
  nested.set("a", PropValue::array({PropValue::null(), PropValue::boolean(true)}));
  // uint 5 renders tagged while int 5 stays plain, so the two remain distinct. The bytes 0x00 and
  // 0xff render as {type: "bytes", value: [0, 255]}, with each octet as an Int.
  p.enum_values = {PropValue::uinteger(5), PropValue::integer(5), PropValue::bytes({0x00, 0xff}),
                   PropValue::string("s"), PropValue::map(nested)};
  // "q" holds a default rule, so its expected form is DefaultProperty() with no overrides.
  node.properties = {{"p", p}, {"q", PropertySchemaRule{}}};

  const GqlValue want_p = DefaultProperty({
      {"required", B(true)},
      {"nullable", B(false)},
      {"types", L({S("uint"), S("bytes"), S("number"), S("map")})},
      {"numeric_min", M({{"inclusive", B(false)}, {"value", Tagged("3")}})},
      {"numeric_max", M({{"inclusive", B(true)}, {"value", GqlValue(9.5)}})},
      {"string_min_bytes", U(1)},
      {"map_max_entries", U(std::numeric_limits<std::uint64_t>::max())},
      {"enum_values", L({Tagged("5"), I(5), M({{"type", S("bytes")}, {"value", L({I(0), I(255)})}}), S("s"),
                         M({{"a", L({kNull, B(true)})}, {"z", Tagged("0")}})})},
  });
  EXPECT_EQ(gql_node_schema_to_map(node),
            M({{"additional_properties", S("reject")},
               {"dense_vector", M({{"dimension", kNull}, {"presence", S("required")}})},
               {"key", M({{"enum_values", L({S("a"), S("b")})}, {"max_bytes", U(16)}, {"min_bytes", kNull}})},
               {"label_constraints", M({{"all_of", L({})}, {"any_of", L({S("X"), S("Y")})}, {"none_of", L({})}})},
               {"properties", M({{"p", want_p}, {"q", DefaultProperty()}})},
               {"sparse_vector", M({{"max_dimension_id", U(4294967295u)},
                                    {"max_entries", U(9)},
                                    {"min_entries", kNull},
                                    {"presence", S("forbidden")}})},
               {"weight",
                M({{"finite", B(false)}, {"max", kNull}, {"min", M({{"inclusive", B(true)}, {"value", I(0)}})}})}}));

  EdgeSchema edge;
  EndpointLabelRule to;
  to.all_of = {"City"};
  to.none_of = {"Moon"};
  edge.to = to;
  edge.allow_self_loops = false;
  // As the expected validity map shows, true is require_valid_from_before_valid_to, -5 is
  // valid_from_min, 100 is valid_to_max and the final false is allow_open_ended_valid_to. The two
  // nullopts render as Null.
  edge.validity = EdgeValiditySchemaRule{true, -5, std::nullopt, std::nullopt, 100, false};
  edge.weight = NumericFieldSchemaRule{std::nullopt, SchemaNumericBound{PropValue::floating(1.5), false}, true};
  EXPECT_EQ(
      gql_edge_schema_to_map(edge),
      M({{"additional_properties", S("allow")},
         {"allow_self_loops", B(false)},
         {"from", kNull},
         {"properties", M({})},
         {"to", M({{"all_of", L({S("City")})}, {"any_of", L({})}, {"none_of", L({S("Moon")})}})},
         {"validity", M({{"allow_open_ended_valid_to", B(false)},
                         {"require_valid_from_before_valid_to", B(true)},
                         {"valid_from_max", kNull},
                         {"valid_from_min", I(-5)},
                         {"valid_to_max", I(100)},
                         {"valid_to_min", kNull}})},
         {"weight",
          M({{"finite", B(true)}, {"max", M({{"inclusive", B(false)}, {"value", GqlValue(1.5)}})}, {"min", kNull}})}}));
}

// The largest case, 18446744073709551615, is beyond both the int64 range and exact double
// precision, so only the digit string keeps it exact.
TEST(GqlSchemaRenderTest, TaggedUintsAreExactDecimalDigits) {
  for (const auto& [value, digits] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0"}, {7, "7"}, {1000, "1000"}, {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}}) {
    EXPECT_EQ(gql_tagged_uint_value(value), Tagged(digits));
  }
}

TEST(GqlSchemaRenderTest, ViolationsShowTheirTargetsWithTaggedIds) {
  // The target is Node{id 12, key "alice", labels}. Only the id takes the tagged form; the key and
  // labels render as a plain string and list.
  SchemaViolation on_node{"properties.age", "expected int",
                          SchemaViolationTarget{SchemaViolationTarget::Node{12, "alice", {"Person", "User"}}}};
  EXPECT_EQ(gql_schema_violation_to_map(on_node), M({{"message", S("expected int")},
                                                     {"path", S("properties.age")},
                                                     {"target", M({{"id", Tagged("12")},
                                                                   {"key", S("alice")},
                                                                   {"kind", S("node")},
                                                                   {"labels", L({S("Person"), S("User")})}})}}));
  // The target is Edge{id, label, from, to}. The id, from and to all render tagged, including the
  // maximum u64 id.
  SchemaViolation on_edge{
      "weight", "too heavy",
      SchemaViolationTarget{SchemaViolationTarget::Edge{std::numeric_limits<std::uint64_t>::max(), "KNOWS", 3, 4}}};
  EXPECT_EQ(gql_schema_violation_to_map(on_edge), M({{"message", S("too heavy")},
                                                     {"path", S("weight")},
                                                     {"target", M({{"from", Tagged("3")},
                                                                   {"id", Tagged("18446744073709551615")},
                                                                   {"kind", S("edge")},
                                                                   {"label", S("KNOWS")},
                                                                   {"to", Tagged("4")}})}}));
}

TEST(GqlSchemaRenderTest, SchemaRowsKeepListOrder) {
  NodeSchema reject;
  reject.additional_properties = AdditionalPropertiesMode::Reject;
  // The rows come out in the order given, with "B" before "A" and no sorting by name. Each row is
  // [kind, name, rendered schema map].
  const auto nodes = gql_node_schema_rows({NodeSchemaInfo{"B", reject}, NodeSchemaInfo{"A", NodeSchema{}}});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0], (std::vector<GqlValue>{S("node"), S("B"), gql_node_schema_to_map(reject)}));
  EXPECT_EQ(nodes[1], (std::vector<GqlValue>{S("node"), S("A"), gql_node_schema_to_map(NodeSchema{})}));
  const auto edges = gql_edge_schema_rows({EdgeSchemaInfo{"R", EdgeSchema{}}});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], (std::vector<GqlValue>{S("edge"), S("R"), gql_edge_schema_to_map(EdgeSchema{})}));
}

}  // namespace
}  // namespace velvaroot
