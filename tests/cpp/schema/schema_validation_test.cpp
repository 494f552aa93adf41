// Record checks against compiled schemas: which schemas apply, the order of the rules, and the exact path and
// message of the first broken rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "schema/schema_runtime.hpp"
#include "schema/schema_validation.hpp"

namespace velvaroot {
namespace {

// Label ids shared by the catalog name maps and the expected messages, which print them as '(id
// 3)', 'labels [3, 5]' and so on; changing one changes those texts.
constexpr LabelId kPerson = 3;
constexpr LabelId kAdmin = 5;
constexpr LabelId kKnows = 2;

// Name 7 is registered as 'Other' but no schema in these tests is attached to it, so a node
// labelled only 7 has no applicable node schema.
SchemaLabelNameMap node_names() {
  return {{"Person", kPerson}, {"Admin", kAdmin}, {"Other", 7}};
}
SchemaLabelNameMap edge_names() {
  return {{"KNOWS", kKnows}};
}

// Collects the manifest entries one test wants and compiles them with the fixed label-name maps;
// each compile() call builds a new runtime from the vectors as they are at that moment.
struct Catalog {
  std::vector<NodeSchemaManifestEntry> nodes;
  std::vector<EdgeSchemaManifestEntry> edges;
  SchemaLabelNameMap node_tokens = node_names();
  SchemaLabelNameMap edge_tokens = edge_names();

  std::shared_ptr<const SchemaRuntime> compile() const {
    auto runtime = compile_schema_runtime(SchemaCatalogView{1, nodes, edges, node_tokens, edge_tokens});
    // A compile error fails the test here with its displayed text, and the fallback below still
    // hands callers a runtime they can dereference.
    EXPECT_TRUE(runtime) << runtime.error().display();
    return runtime ? *runtime : std::make_shared<const SchemaRuntime>();
  }
};

// Entry with revision 1 and no rules at all; tests add only the key, property, weight, vector or
// label rules they exercise.
NodeSchemaManifestEntry node_entry(LabelId label, std::uint64_t id) {
  NodeSchemaManifestEntry e;
  e.schema_id = id;
  e.revision = 1;
  e.label_id = label;
  return e;
}

EdgeSchemaManifestEntry edge_entry() {
  EdgeSchemaManifestEntry e;
  e.schema_id = 9;
  e.revision = 1;
  e.label_id = kKnows;
  return e;
}

// Every node has id 42, which is why each expected message reads 'node id 42'; the label set is
// dereferenced from NodeLabelSet::from_ids, so the ids passed must be ones it accepts.
NodeRecord node(std::vector<LabelId> labels, std::string key = "key", PropMap props = {}, float weight = 1.0f) {
  NodeRecord n;
  n.id = 42;
  n.labels = *NodeLabelSet::from_ids(labels);
  n.key = std::move(key);
  n.props = std::move(props);
  n.weight = weight;
  return n;
}

// Edge 7 from node 1 to node 2 with validity [0, 100) and weight 1, so it passes the rules below
// unless a test alters one field.
EdgeRecord edge(PropMap props = {}) {
  EdgeRecord e;
  e.id = 7;
  e.from = 1;
  e.to = 2;
  e.label_id = kKnows;
  e.props = std::move(props);
  e.weight = 1.0f;
  e.valid_from = 0;
  e.valid_to = 100;
  return e;
}

// Builds a PropMap by calling set for each pair in the order given.
PropMap props(std::initializer_list<std::pair<const char*, PropValue>> entries) {
  PropMap out;
  for (const auto& [k, v] : entries) out.set(k, v);
  return out;
}

SchemaNumericBoundManifest bound(PropValue v, bool inclusive = true) {
  return {std::move(v), inclusive};
}

// Compiles the catalog afresh, validates with no dense vector configuration, and folds the first
// violation into 'path | message', or returns 'ok' when there is none.
std::string node_message(const Catalog& c, const NodeRecord& n) {
  auto runtime = c.compile();
  auto v = validate_node_schema(*runtime, n, nullptr);
  return v ? v->path + " | " + v->message : "ok";
}

TEST(SchemaValidationTest, NodeWithoutSchemaLabelConformsAndKeyMessageIsExact) {
  Catalog c;
  NodeSchemaManifestEntry person = node_entry(kPerson, 1);
  // The 3 is a minimum UTF-8 byte length, as the second expectation's message states; with Reject,
  // properties no applicable schema declares are refused.
  person.key = StringFieldSchemaManifestRule{3, std::nullopt, {}};
  person.additional_properties = AdditionalPropertiesMode::Reject;
  c.nodes = {person};
  // Label 7 has no schema, so neither the key length nor the undeclared property 'x' is checked.
  EXPECT_EQ(node_message(c, node({7}, "k", props({{"x", PropValue::integer(1)}}))), "ok");
  // 'ab' is 2 bytes, one short of the minimum of 3.
  EXPECT_EQ(node_message(c, node({kPerson}, "ab")),
            "key | schema violation: node id 42 label 'Person' (id 3) path key expected UTF-8 byte length >= 3; "
            "actual 2");
  // A two-byte character counts 2.
  EXPECT_EQ(node_message(c, node({kPerson}, "a\xc3\xa9")), "ok");
}

// All label constraints run before any key rule, whichever schema holds them.
TEST(SchemaValidationTest, PassesVisitEverySchemaBeforeTheNextPass) {
  Catalog c;
  NodeSchemaManifestEntry person = node_entry(kPerson, 1);
  // Person would refuse the 5-byte key 'short' against its minimum of 10, but that belongs to a
  // later pass.
  person.key = StringFieldSchemaManifestRule{10, std::nullopt, {}};
  NodeSchemaManifestEntry admin = node_entry(kAdmin, 2);
  // The first list is all_of, as the expected path 'labels.all_of' shows: label 7 must be present.
  admin.label_constraints = NodeLabelConstraintManifestRule{{{7}, {}, {}}};
  c.nodes = {person, admin};
  // Person comes first in the catalog, yet Admin's label failure is reported, because the label
  // pass visits both schemas before the key pass starts.
  EXPECT_EQ(node_message(c, node({kPerson, kAdmin}, "short")),
            "labels.all_of | schema violation: node id 42 label 'Admin' (id 5) path labels.all_of expected label_id 7 "
            "to be present; actual labels [3, 5]");
}

TEST(SchemaValidationTest, UndeclaredPropertiesAreJudgedAgainstAllApplicableSchemas) {
  Catalog c;
  NodeSchemaManifestEntry person = node_entry(kPerson, 1);
  person.additional_properties = AdditionalPropertiesMode::Reject;
  // An empty rule still declares 'name', which is all the Reject mode looks at.
  person.properties["name"] = {};
  NodeSchemaManifestEntry admin = node_entry(kAdmin, 2);
  admin.properties["level"] = {};
  c.nodes = {person, admin};
  // Person rejects undeclared properties, but 'level' is declared by Admin, which also applies to
  // this node, so it conforms.
  EXPECT_EQ(node_message(c, node({kPerson, kAdmin}, "k",
                                 props({{"name", PropValue::string("a")}, {"level", PropValue::integer(1)}}))),
            "ok");
  // With only Person applicable, 'level' is declared by no schema and the Reject mode refuses it.
  EXPECT_EQ(node_message(c, node({kPerson}, "k", props({{"level", PropValue::integer(1)}}))),
            "properties.level | schema violation: node id 42 label 'Person' (id 3) path properties.level expected "
            "property declared by applicable node schema; actual undeclared property");
}

TEST(SchemaValidationTest, PropertyRulesInOrderWithTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PropertySchemaManifestRule required;
  required.required = true;
  required.nullable = false;
  PropertySchemaManifestRule numbers;
  numbers.types = {SchemaValueType::Number};
  PropertySchemaManifestRule floats;
  floats.types = {SchemaValueType::Float};
  floats.numeric_min = bound(PropValue::integer(0));
  PropertySchemaManifestRule exclusive;
  exclusive.numeric_min = bound(PropValue::integer(5), false);
  exclusive.numeric_max = bound(PropValue::floating(9.5));
  exclusive.string_min_bytes = 100;  // never tried: numeric bounds refuse a string first
  PropertySchemaManifestRule sized;
  sized.string_max_bytes = 2;
  sized.bytes_min_len = 3;
  sized.array_max_items = 1;
  sized.map_min_entries = 1;
  PropertySchemaManifestRule enumerated;
  // The enum mixes a float and a string; the cases below show integer 1 and unsigned 1 both
  // matching the float 1.0.
  enumerated.enum_values = {PropValue::floating(1.0), PropValue::string("x")};

  // The expected text holds only the tail after the path; the loop rebuilds the full message.
  struct Case {
    PropertySchemaManifestRule rule;
    std::optional<PropValue> value;
    std::string expected;  // "ok" or "path expected ...; actual ..."
  };
  // Where one value breaks two rules, the case shows which wins: a NaN float fails the [Number]
  // type check before any finiteness rule, and the string 'abc' fails the numeric bounds of
  // 'exclusive' before its string length minimum. With nullable left at its default, a present
  // null passes a required rule.
  const std::vector<Case> cases = {
      {required, std::nullopt, "expected required property; actual missing"},
      {required, PropValue::null(), "expected non-null value; actual null"},
      {PropertySchemaManifestRule{.required = true}, PropValue::null(), "ok"},
      {numbers, PropValue::floating(nan), "expected type in [Number]; actual float"},
      {numbers, PropValue::string("1"), "expected type in [Number]; actual string"},
      {floats, PropValue::floating(nan), "expected finite numeric value; actual Float(NaN)"},
      {exclusive, PropValue::integer(5), "expected numeric value > Int(5); actual Int(5)"},
      {exclusive, PropValue::uinteger(6), "ok"},
      {exclusive, PropValue::floating(9.75), "expected numeric value <= Float(9.5); actual Float(9.75)"},
      {exclusive, PropValue::string("abc"), "expected finite numeric value; actual String(\"abc\")"},
      {sized, PropValue::string("abc"), "expected UTF-8 byte length <= 2; actual 3"},
      {sized, PropValue::bytes({1, 2}), "expected byte length >= 3; actual 2"},
      {sized, PropValue::array({PropValue::null(), PropValue::null()}), "expected array item count <= 1; actual 2"},
      {sized, PropValue::map({}), "expected map entry count >= 1; actual 0"},
      {enumerated, PropValue::integer(1), "ok"},
      {enumerated, PropValue::uinteger(1), "ok"},
      {enumerated, PropValue::string("1"), "expected one of 2 enum values; actual String(\"1\")"},
  };
  for (const Case& t : cases) {
    Catalog c;
    NodeSchemaManifestEntry person = node_entry(kPerson, 1);
    // Each case gets its own catalog in which the rule is Person's only property, 'p'.
    person.properties["p"] = t.rule;
    c.nodes = {person};
    PropMap p;
    // A case without a value leaves 'p' absent, which is how the required rule is tested.
    if (t.value) p.set("p", *t.value);
    const std::string got = node_message(c, node({kPerson}, "k", p));
    const std::string want =
        t.expected == "ok"
            ? "ok"
            : "properties.p | schema violation: node id 42 label 'Person' (id 3) path properties.p " + t.expected;
    // On failure the trace shows the value's debug form, or 'absent'.
    EXPECT_EQ(got, want) << (t.value ? t.value->debug_repr() : "absent");
  }
}

TEST(SchemaValidationTest, WeightRulesAndExactComparison) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    NumericFieldSchemaManifestRule rule;
    float weight;
    std::string expected;
  };
  // The third field decides whether a NaN weight is refused on its own: with true it fails as
  // 'finite weight', with false it passes unless a bound is set, and any bound then refuses NaN as
  // out of bounds. Bounds compare the float weight exactly: 2.0 is not > 2, and 0.25 is exactly
  // representable so it meets <= 0.25.
  const std::vector<Case> cases = {
      {{std::nullopt, std::nullopt, true}, nan, "expected finite weight; actual NaN"},
      {{std::nullopt, std::nullopt, false}, nan, "ok"},
      {{bound(PropValue::integer(0)), std::nullopt, false},
       nan,
       "expected finite numeric weight within bounds; actual NaN"},
      {{bound(PropValue::integer(2), false), std::nullopt, true}, 2.0f, "expected numeric value > Int(2); actual 2.0"},
      {{std::nullopt, bound(PropValue::floating(0.25)), true}, 0.25f, "ok"},
      // 0.1f widened is slightly above 0.1: an exact comparison tells them apart.
      {{std::nullopt, bound(PropValue::floating(0.1)), true}, 0.1f, "expected numeric value <= Float(0.1); actual 0.1"},
  };
  for (const Case& t : cases) {
    Catalog c;
    NodeSchemaManifestEntry person = node_entry(kPerson, 1);
    person.weight = t.rule;
    c.nodes = {person};
    // Only the weight can fail: the node has the default key 'k' and no properties.
    const std::string got = node_message(c, node({kPerson}, "k", {}, t.weight));
    EXPECT_EQ(got, t.expected == "ok"
                       ? "ok"
                       : "weight | schema violation: node id 42 label 'Person' (id 3) path weight " + t.expected);
  }
}

TEST(SchemaValidationTest, WeightTextForms) {
  // Whole values keep '.0', very large and very small magnitudes switch to exponent form (1e16,
  // 1.5e-5) while 0.0001 and 123456.0 stay decimal, and infinities print as 'inf' and '-inf'.
  const std::vector<std::pair<float, std::string>> cases = {{2.0f, "2.0"},
                                                            {0.25f, "0.25"},
                                                            {1e16f, "1e16"},
                                                            {1.5e-5f, "1.5e-5"},
                                                            {-3.5f, "-3.5"},
                                                            {0.0001f, "0.0001"},
                                                            {123456.0f, "123456.0"},
                                                            {std::numeric_limits<float>::infinity(), "inf"},
                                                            {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const auto& [weight, text] : cases) EXPECT_EQ(schema_weight_text(weight), text);
}

TEST(SchemaValidationTest, VectorRules) {
  Catalog c;
  NodeSchemaManifestEntry person = node_entry(kPerson, 1);
  // Dense vector required, with schema dimension 4.
  person.dense_vector = DenseVectorSchemaManifestRule{SchemaPresence::Required, 4};
  // 2 is the maximum entry count and 10 the maximum dimension_id, as the messages below show.
  person.sparse_vector = SparseVectorSchemaManifestRule{SchemaPresence::Optional, std::nullopt, 2, 10};
  c.nodes = {person};
  auto runtime = c.compile();
  // Check handed over with the configuration: it refuses any vector whose length is not 3.
  const auto check = [](std::span<const float> v) -> Status {
    if (v.size() != 3)
      return fail(EngineError::invalid_operation("dense vector length 2 does not match configured dimension 3"));
    return {};
  };
  // Configuration with DB dimension 3, which differs from the schema's 4.
  const DenseVectorCheck dense3{3, check};
  NodeRecord n = node({kPerson});
  // A stored rule naming another dimension refuses every node, with or without a vector.
  auto v = validate_node_schema(*runtime, n, &dense3);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->message,
            "schema violation: node id 42 label 'Person' (id 3) path dense_vector expected schema dimension 4 to match "
            "DB dimension 3; actual dimension mismatch");
  // Without a configuration: presence only.
  v = validate_node_schema(*runtime, n, nullptr);
  ASSERT_TRUE(v);
  EXPECT_NE(v->message.find("expected present dense vector; actual absent"), std::string::npos);
  n.dense_vector = std::vector<float>{1, 2, 3, 4};
  // Two entries meet the count limit of 2, so dimension_id 11 > 10 is what fails.
  n.sparse_vector = std::vector<SparseEntry>{{1, 1.0f}, {11, 1.0f}};
  v = validate_node_schema(*runtime, n, nullptr);
  ASSERT_TRUE(v);
  EXPECT_NE(v->message.find("path sparse_vector expected dimension_id <= 10; actual 11"), std::string::npos);
  // All ids are now within 10, but three entries exceed the count limit of 2.
  n.sparse_vector = std::vector<SparseEntry>{{1, 1.0f}, {2, 1.0f}, {3, 1.0f}};
  v = validate_node_schema(*runtime, n, nullptr);
  ASSERT_TRUE(v);
  EXPECT_NE(v->message.find("expected entry count <= 2; actual 3"), std::string::npos);
}

TEST(SchemaValidationTest, EdgeStepsAndEndpointRules) {
  Catalog c;
  EdgeSchemaManifestEntry knows = edge_entry();
  // Validity rule under which, as the cases show, valid_to must be finite and valid_from must be
  // below valid_to.
  knows.validity = EdgeValiditySchemaManifestRule{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  knows.allow_self_loops = false;
  knows.additional_properties = AdditionalPropertiesMode::Reject;
  knows.properties["since"] = {};
  // from requires Person through the all_of list; to forbids Admin through the third list, which
  // the messages call none_of.
  knows.from = EndpointLabelManifestRule{{{kPerson}, {}, {}}};
  knows.to = EndpointLabelManifestRule{{{}, {}, {kAdmin}}};
  c.edges = {knows};
  auto runtime = c.compile();
  // Compiling indexes the endpoint rules: the edge label carrying them, and the node labels they
  // name, Person from the from rule and Admin from the to rule.
  EXPECT_TRUE(runtime->has_endpoint_rules);
  EXPECT_EQ(runtime->edge_labels_with_endpoint_rules, std::vector<LabelId>{kKnows});
  EXPECT_TRUE(runtime->endpoint_node_labels.contains(kPerson) && runtime->endpoint_node_labels.contains(kAdmin));

  const std::string prefix = "schema violation: edge id 7 label 'KNOWS' (id 2) path ";
  EdgeRecord e = edge();
  // i64::MAX is read as an open-ended valid_to, which this rule refuses.
  e.valid_to = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(validate_edge_schema(*runtime, e)->message,
            prefix + "validity.valid_to expected finite valid_to; actual open-ended i64::MAX");
  e = edge();
  // Equal bounds fail because valid_from must be strictly below valid_to.
  e.valid_from = 100;
  EXPECT_EQ(validate_edge_schema(*runtime, e)->message,
            prefix + "validity.valid_from expected valid_from < valid_to; actual valid_from 100 valid_to 100");
  // Only 'since' is declared, and additional properties are rejected.
  e = edge(props({{"other", PropValue::integer(1)}}));
  EXPECT_EQ(validate_edge_schema(*runtime, e)->message,
            prefix + "properties.other expected property declared by edge schema; actual undeclared property");
  e = edge();
  // from and to both 1 breaks allow_self_loops = false.
  e.to = e.from;
  EXPECT_EQ(validate_edge_schema(*runtime, e)->message,
            prefix + "self_loop expected from and to to differ; actual from 1 to 1");

  e = edge();
  const auto person = NodeLabelSet::from_ids(std::vector<LabelId>{kPerson});
  const auto admin = NodeLabelSet::from_ids(std::vector<LabelId>{kAdmin});
  // Person to Person meets both endpoint rules, so no violation is returned.
  EXPECT_FALSE(check_edge_endpoint_rules(*runtime, e, *person, *person));
  EXPECT_EQ(check_edge_endpoint_rules(*runtime, e, *admin, *person)->message,
            prefix + "from.labels.all_of expected label_id 3 to be present; actual from endpoint node id 1 labels [5]");
  EXPECT_EQ(check_edge_endpoint_rules(*runtime, e, *person, *admin)->message,
            prefix + "to.labels.none_of expected label_id 5 to be absent; actual to endpoint node id 2 labels [5]");
  // A missing to endpoint, passed as nullopt labels, is reported under the to rule's path with
  // 'missing endpoint'.
  EXPECT_EQ(check_edge_endpoint_rules(*runtime, e, *person, std::nullopt)->message,
            prefix +
                "to.labels.none_of expected existing endpoint with labels satisfying endpoint rule; actual to "
                "endpoint node id 2 missing endpoint");
}

}  // namespace
}  // namespace velvaroot
