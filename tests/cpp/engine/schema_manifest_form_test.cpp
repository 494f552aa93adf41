// The JSON form of schema entries inside the manifest: every key written, defaults for absent keys on
// reading, the positional form, and the refusals that make a manifest copy count as corrupt.
#include <gtest/gtest.h>

#include <string>

#include "engine/manifest/manifest.hpp"
#include "engine/manifest/manifest_records.hpp"

namespace velvaroot {
namespace {

// The five members every schema entry must have. A negative created_at_ms is accepted, since the
// entry built from this prefix reads.
constexpr const char* kHead = R"("schema_id":2,"revision":1,"label_id":3,"created_at_ms":-1,"updated_at_ms":5)";

// Returns "read" on success; otherwise the error text cut before " at line", so expectations do
// not depend on where in the text parsing stopped. Without that suffix the whole message is kept.
std::string refusal(const std::string& text) {
  auto read = manifest_record_from_json<NodeSchemaManifestEntry>(text);
  return read ? "read" : read.error().substr(0, read.error().find(" at line"));
}

std::string edge_refusal(const std::string& text) {
  auto read = manifest_record_from_json<EdgeSchemaManifestEntry>(text);
  return read ? "read" : read.error().substr(0, read.error().find(" at line"));
}

// Exercises escaping (a quote in a property name, a newline in a key value), a bytes map, the
// largest uint64 and every optional rule, then requires the entry read back to equal the one
// written.
TEST(SchemaManifestFormTest, FullEntriesRoundTrip) {
  NodeSchemaManifestEntry node;
  node.schema_id = 7;
  node.revision = 3;
  node.label_id = 4;
  node.created_at_ms = -5;
  node.updated_at_ms = 9;
  node.additional_properties = AdditionalPropertiesMode::Reject;
  PropertySchemaManifestRule& rule = node.properties["n\"ame"];
  rule.required = true;
  rule.nullable = false;
  rule.types = {SchemaValueType::Number, SchemaValueType::String};
  rule.numeric_min = SchemaNumericBoundManifest{PropValue::floating(0.5), false};
  rule.string_max_bytes = 10;
  PropMap m;
  m.set("k", PropValue::bytes({0, 255}));
  rule.enum_values = {PropValue::null(), PropValue::map(m), PropValue::uinteger(18446744073709551615ull)};
  node.key = StringFieldSchemaManifestRule{1, std::nullopt, {"a\n", "b"}};
  node.label_constraints = NodeLabelConstraintManifestRule{{{1, 2}, {}, {3}}};
  node.weight = NumericFieldSchemaManifestRule{std::nullopt, SchemaNumericBoundManifest{PropValue::integer(-2)}, false};
  node.dense_vector = DenseVectorSchemaManifestRule{SchemaPresence::Forbidden, 8};
  node.sparse_vector = SparseVectorSchemaManifestRule{SchemaPresence::Required, 1, 2, 3};
  const std::string text = manifest_record_to_json(node);
  auto back = manifest_record_from_json<NodeSchemaManifestEntry>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, node);

  EdgeSchemaManifestEntry edge;
  edge.schema_id = 8;
  edge.label_id = 1;
  edge.from = EndpointLabelManifestRule{{{}, {5}, {}}};
  edge.allow_self_loops = false;
  edge.validity = EdgeValiditySchemaManifestRule{true, -1, std::nullopt, 3, std::nullopt, false};
  const std::string edge_text = manifest_record_to_json(edge);
  auto edge_back = manifest_record_from_json<EdgeSchemaManifestEntry>(edge_text);
  ASSERT_TRUE(edge_back) << edge_back.error();
  EXPECT_EQ(*edge_back, edge);
  // Absent optional rules are written as explicit null members, not left out.
  EXPECT_NE(edge_text.find("\"to\": null"), std::string::npos);
  EXPECT_NE(edge_text.find("\"weight\": null"), std::string::npos);
}

TEST(SchemaManifestFormTest, AbsentKeysTakeTheirDefaults) {
  auto node = manifest_record_from_json<NodeSchemaManifestEntry>(
      std::string("{") + kHead + R"(,"key":null,"properties":{"p":{}},"weight":{"min":{"value":{"Int":1}}}})");
  ASSERT_TRUE(node) << node.error();
  EXPECT_FALSE(node->key);
  EXPECT_EQ(node->additional_properties, AdditionalPropertiesMode::Allow);
  EXPECT_EQ(node->properties.at("p"), PropertySchemaManifestRule{});
  EXPECT_TRUE(node->properties.at("p").nullable);
  ASSERT_TRUE(node->weight);
  EXPECT_TRUE(node->weight->finite);
  EXPECT_TRUE(node->weight->min->inclusive);

  // An empty validity object equals the default rule, and allow_self_loops defaults to true when
  // the member is absent.
  auto edge = manifest_record_from_json<EdgeSchemaManifestEntry>(std::string("{") + kHead + R"(,"validity":{}})");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_TRUE(edge->allow_self_loops);
  EXPECT_EQ(*edge->validity, EdgeValiditySchemaManifestRule{});
  EXPECT_TRUE(edge->validity->allow_open_ended_valid_to);

  // Positional form: an entry needs its first five values; the rest take their absent values.
  auto positional = manifest_record_from_json<NodeSchemaManifestEntry>(R"([2,1,3,-1,5,"Reject"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->additional_properties, AdditionalPropertiesMode::Reject);
  // A variant as an object with a null member is the same variant.
  auto tagged = manifest_record_from_json<NodeSchemaManifestEntry>(std::string("{") + kHead +
                                                                   R"(,"additional_properties":{"Reject":null}})");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->additional_properties, AdditionalPropertiesMode::Reject);
  // Unknown members are skipped, whatever they hold.
  auto extra = manifest_record_from_json<NodeSchemaManifestEntry>(std::string("{") + kHead +
                                                                  R"(,"future":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->schema_id, 2u);
}

// Each refusal compares only the start of the error, so trailing detail can vary.
TEST(SchemaManifestFormTest, Refusals) {
  const std::string h = kHead;
  // 4294967296 is one more than the largest 32-bit unsigned value and is refused for label_id. A
  // negative schema_id and a revision written as 1.0 are refused too. The positional form must
  // have exactly 12 elements, whether short (4) or long (13).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema_id":2,"revision":1,"label_id":3,"created_at_ms":0})", "missing field `updated_at_ms`"},
      {"{" + h + R"(,"label_id":3})", "duplicate field `label_id`"},
      {"{" + h + R"(,"additional_properties":"reject"})", "unknown variant `reject`"},
      {R"({"schema_id":2,"revision":1,"label_id":4294967296,"created_at_ms":0,"updated_at_ms":0})", "invalid value"},
      {R"({"schema_id":-2,"revision":1,"label_id":1,"created_at_ms":0,"updated_at_ms":0})", "invalid"},
      {R"({"schema_id":2,"revision":1.0,"label_id":1,"created_at_ms":0,"updated_at_ms":0})", "invalid"},
      {"{" + h + R"(,"properties":{"p":{"numeric_min":{}}}})", "missing field `value`"},
      {"{" + h + R"(,"properties":{"p":{"types":null}}})", "invalid type"},
      {"{" + h + R"(,"properties":null})", "invalid type"},
      {R"([2,1,3,-1])", "invalid length 4, expected struct NodeSchemaManifestEntry with 12 elements"},
      {R"([2,1,3,-1,5,"Allow",{},null,null,null,null,null,1])",
       "invalid length 13, expected struct NodeSchemaManifestEntry with 12 elements"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string got = refusal(input);
    EXPECT_EQ(got.substr(0, expected.size()), expected) << input << " -> " << got;
  }
  // An explicit null for allow_self_loops is an invalid type, unlike an absent member, which
  // defaults to true.
  EXPECT_EQ(edge_refusal("{" + h + R"(,"allow_self_loops":null})").substr(0, 12), "invalid type");
}

}  // namespace
}  // namespace velvaroot
