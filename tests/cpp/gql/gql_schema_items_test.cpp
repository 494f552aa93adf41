// Schema items to node and edge schemas: every key read with its defaults, property rule maps, label and
// duplicate checks, and each refusal with its message at the span of what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/ddl/schema_items.hpp"
#include "gql/gql_schema_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_schema_testing;

// Parses the full statement text, takes its schema items and builds a GraphSchema from them. Any
// parameters are passed through the value context, so $ references inside items resolve against
// them.
Result<GraphSchema> Lower(const std::string& text, const GqlParamMap& params = {}) {
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  return gql_schema_from_map(ItemsOf(statement), GqlSchemaValueContext{params});
}

// Wraps the items in an ALTER statement. Expected spans in the tests below are offsets into this
// full wrapped text, not into the items alone.
std::string Add(std::string_view items) {
  return "ALTER CURRENT GRAPH TYPE ADD {" + std::string(items) + "}";
}

// The types list keeps its order and its duplicate 'int'. A typed enum entry {type: 'uint', value:
// '2'} becomes an unsigned 2. A bound without inclusive is inclusive. A null for map_min_entries
// or for to leaves that field absent. The key enum also keeps its duplicate 'b'.
TEST(GqlSchemaItemsTest, EveryKeyOfNodeAndEdgeMapsIsRead) {
  const std::string text =
      Add("NODE Person = {additional_properties: 'reject', "
          "properties: {name: {required: true, nullable: false, types: ['string'], string_min_bytes: 1, "
          "string_max_bytes: 64}, age: {types: ['int', 'uint', 'int'], numeric_min: {value: 0}, "
          "numeric_max: {value: 150, inclusive: false}, enum_values: [1, {type: 'uint', value: '2'}]}, "
          "tags: {array_min_items: 0, array_max_items: 3, map_min_entries: null, bytes_max_len: 9}}, "
          "key: {min_bytes: 1, max_bytes: 32, enum_values: ['b', 'a', 'b']}, "
          "label_constraints: {all_of: ['Person'], none_of: ['Robot']}, "
          "weight: {min: {value: -1.5, inclusive: false}, finite: false}, "
          "dense_vector: {presence: 'required', dimension: 4}, "
          "sparse_vector: {presence: 'optional', min_entries: 1, max_entries: 8, max_dimension_id: 4294967295}}, "
          "EDGE KNOWS = {properties: {since: {types: ['int']}}, from: {any_of: ['Person']}, to: null, "
          "allow_self_loops: false, weight: {max: {value: 10}}, validity: {require_valid_from_before_valid_to: true, "
          "valid_from_min: -5, valid_to_max: 100, allow_open_ended_valid_to: false}}, "
          "NODE City = {}");
  auto got = Lower(text);
  // On failure, the error's debug text is shown so a refusal of valid input can be diagnosed.
  ASSERT_TRUE(got) << got.error().debug_repr();

  NodeSchema person;
  person.additional_properties = AdditionalPropertiesMode::Reject;
  PropertySchemaRule name;
  name.required = true;
  name.nullable = false;
  name.types = {SchemaValueType::String};
  name.string_min_bytes = 1;
  name.string_max_bytes = 64;
  PropertySchemaRule age;
  age.types = {SchemaValueType::Int, SchemaValueType::UInt, SchemaValueType::Int};
  // numeric_min was given only a value, so inclusive takes its default of true here.
  age.numeric_min = SchemaNumericBound{PropValue::integer(0), true};
  age.numeric_max = SchemaNumericBound{PropValue::integer(150), false};
  age.enum_values = {PropValue::integer(1), PropValue::uinteger(2)};
  PropertySchemaRule tags;
  tags.array_min_items = 0;
  tags.array_max_items = 3;
  tags.bytes_max_len = 9;
  person.properties = {{"age", age}, {"name", name}, {"tags", tags}};
  person.key = StringFieldSchemaRule{1, 32, {"b", "a", "b"}};
  NodeLabelConstraintRule labels;
  labels.all_of = {"Person"};
  labels.none_of = {"Robot"};
  person.label_constraints = labels;
  // The weight has only a min bound, which is exclusive as written. finite: false is stored as
  // given.
  person.weight = NumericFieldSchemaRule{SchemaNumericBound{PropValue::floating(-1.5), false}, std::nullopt, false};
  person.dense_vector = DenseVectorSchemaRule{4, SchemaPresence::Required};
  // 4294967295 is the largest u32, so it is accepted. One more is refused among the refusals
  // below.
  person.sparse_vector = SparseVectorSchemaRule{SchemaPresence::Optional, 1, 8, 4294967295u};

  EdgeSchema knows;
  PropertySchemaRule since;
  since.types = {SchemaValueType::Int};
  knows.properties = {{"since", since}};
  EndpointLabelRule from;
  from.any_of = {"Person"};
  knows.from = from;
  knows.allow_self_loops = false;
  // The edge weight max has no inclusive key, so it is inclusive. finite was not given and takes
  // its default of true.
  knows.weight = NumericFieldSchemaRule{std::nullopt, SchemaNumericBound{PropValue::integer(10), true}, true};
  // Positional fields: require_valid_from_before_valid_to is true, valid_from_min is -5, and the
  // two fields not written in the text stay empty. valid_to_max is 100 and
  // allow_open_ended_valid_to is false.
  knows.validity = EdgeValiditySchemaRule{true, -5, std::nullopt, std::nullopt, 100, false};

  // Node schemas come in item order, Person before City, and edges are held in their own list. The
  // empty map {} for City yields a default NodeSchema.
  ASSERT_EQ(got->node_schemas.size(), 2u);
  EXPECT_EQ(got->node_schemas[0].first, "Person");
  EXPECT_EQ(got->node_schemas[0].second, person);
  EXPECT_EQ(got->node_schemas[1].first, "City");
  EXPECT_EQ(got->node_schemas[1].second, NodeSchema{});
  ASSERT_EQ(got->edge_schemas.size(), 1u);
  EXPECT_EQ(got->edge_schemas[0].first, "KNOWS");
  EXPECT_EQ(got->edge_schemas[0].second, knows);

  // Node set operations first, then edge set operations, each a copy of its schema.
  const std::vector<GraphSchemaAlteration> ops = gql_graph_schema_to_operations(*got);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeSet>(ops[0].op).label, "Person");
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeSet>(ops[0].op).schema, person);
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeSet>(ops[1].op).label, "City");
  EXPECT_EQ(std::get<GraphSchemaAlteration::EdgeSet>(ops[2].op).schema, knows);
  // Building the operations leaves the source schema's node list untouched.
  EXPECT_EQ(got->node_schemas.size(), 2u);
}

// An empty map for a rule makes that rule present with its defaults. A null makes it absent,
// exactly as if the key were not written.
TEST(GqlSchemaItemsTest, PresentEmptyRulesTakeTheirDefaultsAndNullsMeanAbsent) {
  // NODE N and EDGE N share a name without a duplicate error, because node and edge targets are
  // checked for duplicates separately.
  auto got =
      Lower(Add("NODE N = {key: {}, label_constraints: null, dense_vector: {}, sparse_vector: {}, weight: {}, "
                "properties: {p: {}, q: {string_max_bytes: null, numeric_min: null}}}, "
                "EDGE N = {from: {}, to: null, validity: {}, weight: null}, EDGE M = {}"));
  ASSERT_TRUE(got) << got.error().debug_repr();
  NodeSchema node;
  node.key = StringFieldSchemaRule{};
  node.dense_vector = DenseVectorSchemaRule{};
  node.sparse_vector = SparseVectorSchemaRule{};
  node.weight = NumericFieldSchemaRule{};
  // q's only keys are null, so it equals the empty rule, just like p.
  node.properties = {{"p", PropertySchemaRule{}}, {"q", PropertySchemaRule{}}};
  EdgeSchema edge;
  // from: {} gives a present endpoint rule with no labels, while to: null leaves to absent and
  // weight: null leaves weight absent.
  edge.from = EndpointLabelRule{};
  edge.validity = EdgeValiditySchemaRule{};
  ASSERT_EQ(got->node_schemas.size(), 1u);
  EXPECT_EQ(got->node_schemas[0].second, node);
  ASSERT_EQ(got->edge_schemas.size(), 2u);
  EXPECT_EQ(got->edge_schemas[0].second, edge);
  EXPECT_EQ(got->edge_schemas[1].second, EdgeSchema{});
  // These defaults are pinned by value: self loops are allowed, open-ended valid_to is allowed,
  // the valid_from-before-valid_to rule is off, finite is on and properties are nullable.
  EXPECT_TRUE(got->edge_schemas[1].second.allow_self_loops);
  EXPECT_TRUE(got->edge_schemas[0].second.validity->allow_open_ended_valid_to);
  EXPECT_FALSE(got->edge_schemas[0].second.validity->require_valid_from_before_valid_to);
  EXPECT_TRUE(got->node_schemas[0].second.weight->finite);
  EXPECT_TRUE(got->node_schemas[0].second.properties.at("p").nullable);
}

// Each refusal is an invalid-parameter error whose message names the key or value. Its span covers
// the offending value, or the repeated key for duplicates.
TEST(GqlSchemaItemsTest, RefusalsNameTheKeyAndPointAtTheValue) {
  // nth picks a later occurrence of needle. length is the expected span length and may be shorter
  // than needle. In "1}", for example, the brace only makes the search land on the right 1, and
  // the span covers the 1 alone.
  struct Case {
    std::string items;
    std::string message;
    std::string needle;  // searched from the schema block on
    int nth;
    std::size_t length;
  };
  // Value words are case-sensitive: 'Reject', 'Required' and 'Int' are refused. Null is refused
  // where a type is needed. Duplicates point at the second occurrence. In the E case, the NODE E
  // in between does not clash, so the third "E =" is named. An unknown key is reported before any
  // duplicate check, as NODE N = {a: 1, a: 2} shows.
  const std::vector<Case> cases = {
      {"NODE N = {additional_properties: 'Reject'}", "invalid additional_properties value 'Reject'", "'Reject'", 0, 8},
      {"NODE N = {additional_properties: null}", "additional_properties must be a string", "null", 0, 4},
      {"EDGE E = {allow_self_loops: null}", "allow_self_loops must be a boolean", "null", 0, 4},
      {"EDGE E = {from: ['Person']}", "edge schema from must be a map", "['Person']", 0, 10},
      {"EDGE E = {to: 'Person'}", "edge schema to must be a map", "'Person'", 0, 8},
      {"EDGE E = {from: {any_of: 'P'}}", "any_of must be a list of strings", "'P'", 0, 3},
      {"EDGE E = {from: {one_of: []}}", "unknown endpoint label schema field 'one_of'", "one_of", 0, 6},
      {"NODE N = {sparse_vector: {max_dimension_id: 4294967296}}", "max_dimension_id must fit in u32", "4294967296", 0,
       10},
      {"NODE N = {sparse_vector: {max_dimension_id: -1}}", "max_dimension_id must be a non-negative integer", "-1", 0,
       2},
      {"NODE N = {sparse_vector: {min_entries: 'x'}}", "min_entries must be a non-negative integer", "'x'", 0, 3},
      {"NODE N = {dense_vector: {presence: 'Required'}}", "invalid vector presence 'Required'", "'Required'", 0, 10},
      {"NODE N = {dense_vector: {presence: null}}", "presence must be a string", "null", 0, 4},
      {"NODE N = {dense_vector: 1}", "node schema dense_vector must be a map", "1}", 0, 1},
      {"NODE N = {sparse_vector: []}", "node schema sparse_vector must be a map", "[]", 0, 2},
      {"NODE N = {}, NODE N = {}", "duplicate node schema target 'N'", "N =", 1, 1},
      {"EDGE E = {}, NODE E = {}, EDGE E = {}", "duplicate edge schema target 'E'", "E =", 2, 1},
      {"NODE N = {properties: null}", "properties must be a map", "null", 0, 4},
      {"NODE N = {properties: {p: {}, p: {}}}", "duplicate property schema 'p'", "p:", 1, 1},
      {"NODE N = {properties: {p: 1}}", "property schema must be a map", "1}", 0, 1},
      {"NODE N = {properties: {p: {types: ['int', 'Int']}}}", "invalid schema value type 'Int'", "['int', 'Int']", 0,
       14},
      {"NODE N = {properties: {p: {types: 'int'}}}", "types must be a list of strings", "'int'", 0, 5},
      {"NODE N = {properties: {p: {types: [1]}}}", "types must be a string", "1]", 0, 1},
      {"NODE N = {properties: {p: {enum_values: 'x'}}}", "enum_values must be a list", "'x'", 0, 3},
      {"NODE N = {properties: {p: {enum_values: null}}}", "enum_values must be a list", "null", 0, 4},
      {"NODE N = {properties: {p: {numeric_min: 0}}}", "numeric_min must be a map", "0}", 0, 1},
      {"NODE N = {properties: {p: {numeric_max: {inclusive: true}}}}", "numeric bound requires value", "{inclusive", 0,
       17},
      {"NODE N = {properties: {p: {string_max_bytes: -1}}}", "string_max_bytes must be a non-negative integer", "-1", 0,
       2},
      {"NODE N = {properties: {p: {required: 'yes'}}}", "required must be a boolean", "'yes'", 0, 5},
      {"NODE N = {properties: {p: {min: 1}}}", "unknown property schema field 'min'", "min", 0, 3},
      {"NODE N = {key: 'x'}", "node schema key must be a map", "'x'", 0, 3},
      {"NODE N = {key: {max: 1}}", "unknown string field schema field 'max'", "max", 0, 3},
      {"NODE N = {label_constraints: 1}", "node schema label_constraints must be a map", "1}", 0, 1},
      {"NODE N = {label_constraints: {all_of: [], all_of: []}}",
       "duplicate node label constraint schema field 'all_of'", "all_of", 1, 6},
      {"NODE N = {weight: []}", "node schema weight must be a map", "[]", 0, 2},
      {"NODE N = {weight: {min: 3}}", "numeric field min must be a map", "3}", 0, 1},
      {"NODE N = {weight: {max: 3}}", "numeric field max must be a map", "3}", 0, 1},
      {"NODE N = {weight: {finite: 1}}", "finite must be a boolean", "1}", 0, 1},
      {"EDGE E = {weight: 1}", "edge schema weight must be a map", "1}", 0, 1},
      {"EDGE E = {validity: 1}", "edge schema validity must be a map", "1}", 0, 1},
      {"EDGE E = {validity: {valid_from_min: 1.5}}", "valid_from_min must be an integer", "1.5", 0, 3},
      {"EDGE E = {validity: {allow_open_ended_valid_to: 1}}", "allow_open_ended_valid_to must be a boolean", "1}", 0,
       1},
      {"EDGE E = {validity: {valid_at: 1}}", "unknown edge validity schema field 'valid_at'", "valid_at", 0, 8},
      {"NODE N = {a: 1, a: 2}", "unknown node schema field 'a'", "a:", 0, 1},
      {"NODE N = {key: {}, key: {}}", "duplicate node schema field 'key'", "key", 1, 3},
      {"EDGE E = {key: {}}", "unknown edge schema field 'key'", "key", 0, 3},
      // Item errors come in item order: the first item's error wins over a later one.
      {"NODE N = {key: 1}, NODE M = {weight: 1}", "node schema key must be a map", "1}", 0, 1},
  };
  // Every row is wrapped, lowered and must fail. Its error is then compared by message and by the
  // located span.
  for (const Case& c : cases) {
    const std::string text = Add(c.items);
    auto got = Lower(text);
    ASSERT_FALSE(got) << c.items;
    // The search starts at the first '{', which opens the items block. This skips the ALTER
    // prefix, whose letters such as N could otherwise match a needle first.
    std::size_t at = text.find(c.needle, text.find("{"));
    // Each further search starts one past the previous hit. For "NODE N = {}, NODE N = {}" with
    // nth 1, the second "N =" is found.
    for (int k = 0; k < c.nth; ++k) at = text.find(c.needle, at + 1);
    ExpectInvalidParameter(got.error(), c.message, At{at, c.length}, text);
  }
}

// Every key is read without error here, but the combined check finds min 2 above max 1. That
// refusal points at the whole failing item, not at one value.
TEST(GqlSchemaItemsTest, SchemaValidationFailuresPointAtTheWholeItem) {
  const std::string text = Add("NODE A = {}, NODE N = {weight: {min: {value: 2}, max: {value: 1}}}");
  auto got = Lower(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(got.error().semantic_code(), GqlSemanticCode::InvalidParameter);
  // rfind with a start position of 0 succeeds only at offset 0, so this checks that the message
  // begins with the prefix.
  EXPECT_EQ(got.error().message().rfind("invalid schema: ", 0), 0u) << got.error().message();
  const std::size_t start = Pos(text, "N =");
  // The span starts at the label N and runs up to the last character before the closing brace of
  // the ALTER block. It therefore covers N's whole map and nothing of the item A before it.
  EXPECT_EQ(got.error().span(), OneLine({start, text.size() - 1 - start}));

  // The same checks a direct publication runs: an edge validity range that is empty is refused too.
  auto validity = Lower(Add("EDGE E = {validity: {valid_from_min: 10, valid_from_max: 1}}"));
  ASSERT_FALSE(validity);
  EXPECT_EQ(validity.error().message().rfind("invalid schema: ", 0), 0u) << validity.error().message();
}

// The item's map holds an unknown key that would be refused on its own. Each case expects the
// label error instead, which shows the label is checked first.
TEST(GqlSchemaItemsTest, LabelRulesAreCheckedBeforeTheMapAtTheLabelSpan) {
  struct Case {
    std::string label;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "label token name must not be empty"},
      {"a\x01"
       "b",
       "label token name must not contain ASCII control characters or NUL"},
  };
  for (const Case& c : cases) {
    const std::string text = Add("NODE Z = {bogus: 1}");
    GqlGraphTypeStatement statement = ParseGraphType(text);
    auto& item = std::get<GqlGraphTypeAlter>(statement).items[0];
    // Only the label's name is changed on the parsed item, so its span still covers the Z token.
    // The expected location is that token.
    item.label.name = c.label;
    const GqlParamMap params;
    // A fresh empty parameter map is given, since the item has no parameter references.
    auto got = gql_schema_from_map(ItemsOf(statement), GqlSchemaValueContext{params});
    ASSERT_FALSE(got);
    ExpectInvalidParameter(got.error(), c.message, At{Pos(text, "Z"), 1}, text);
  }
}

// A parameter can stand for the whole item map and is read with the same rules as a literal map.
// Values taken from a parameter have no text positions, so every failure inside one points at the
// $n reference.
TEST(GqlSchemaItemsTest, ParameterItemsAreReadLikeLiteralsAndFailAtTheReference) {
  const std::string text = Add("NODE N = $n");
  // The two-character span of "$n" in the wrapped text is where every parameter failure below must
  // point.
  const At ref{Pos(text, "$n"), 2};
  GqlParamMap params;
  params.emplace("n", GqlParamValue{GqlParamMapEntries{
                          {"additional_properties", GqlParamValue{std::string("reject")}},
                          {"key", GqlParamValue{GqlParamMapEntries{{"max_bytes", GqlParamValue{std::uint64_t{8}}}}}},
                      }});
  auto got = Lower(text, params);
  ASSERT_TRUE(got) << got.error().debug_repr();
  NodeSchema want;
  want.additional_properties = AdditionalPropertiesMode::Reject;
  // Only max_bytes was given, so min_bytes stays empty and the enum list is empty.
  want.key = StringFieldSchemaRule{std::nullopt, 8, {}};
  EXPECT_EQ(got->node_schemas.at(0).second, want);

  struct Case {
    GqlParamValue value;
    std::string message;
  };
  // Each row replaces n with a value that is refused. Each message must match exactly at the
  // reference span.
  const std::vector<Case> cases = {
      {GqlParamValue{GqlParamList{}}, "node schema must be a map"},
      // Keys of a parameter map come in byte order, so the first unknown one in that order is named.
      {GqlParamValue{GqlParamMapEntries{{"b_unknown", GqlParamValue{}}, {"zz", GqlParamValue{}}}},
       "unknown node schema field 'b_unknown'"},
      {GqlParamValue{GqlParamMapEntries{
           {"key", GqlParamValue{GqlParamMapEntries{{"min_bytes", GqlParamValue{std::int64_t{-3}}}}}}}},
       "min_bytes must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    GqlParamMap bad;
    bad.emplace("n", c.value);
    auto refused = Lower(text, bad);
    ASSERT_FALSE(refused) << c.message;
    ExpectInvalidParameter(refused.error(), c.message, ref, text);
  }

  // Validity bounds are signed: a UInt above i64 max and a float are refused by name.
  const std::string edge_text = Add("EDGE E = {validity: {valid_from_min: $v}}");
  for (const auto& [value, message] : std::vector<std::pair<GqlParamValue, std::string>>{
           {GqlParamValue{std::uint64_t{1} << 63}, "valid_from_min must fit in i64"},
           {GqlParamValue{2.0}, "valid_from_min must be an integer"}}) {
    GqlParamMap p;
    p.emplace("v", value);
    auto refused = Lower(edge_text, p);
    ASSERT_FALSE(refused) << message;
    // The span is the "$v" reference inside the validity map, not the item or the key.
    ExpectInvalidParameter(refused.error(), message, At{Pos(edge_text, "$v"), 2}, edge_text);
  }
}

}  // namespace
}  // namespace velvaroot
