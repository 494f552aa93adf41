// Declared schemas: the normalisation checks with their exact messages and order, the conversion to stored
// entries; stored catalogues: the load's normal form and the full check's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "schema/schema_catalog.hpp"
#include "schema/schema_normalize.hpp"
#include "schema/schema_runtime.hpp"

namespace velvaroot {
namespace {

// Folds a status into one string, "ok" or its displayed error, so each case table compares a
// single expected text.
std::string text(const Status& s) {
  return s ? "ok" : s.error().display();
}

// Bounds are inclusive unless the second argument says otherwise.
SchemaNumericBound bound(PropValue v, bool inclusive = true) {
  return {std::move(v), inclusive};
}

TEST(SchemaNormalizeTest, NodeSchemaRulesAndTheirMessages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Edit = std::function<void(NodeSchema&)>;
  struct Case {
    Edit edit;
    std::string expected;
  };
  // Shared prefix of every normalisation refusal.
  const std::string p = "invalid operation: invalid schema: ";
  std::vector<Case> cases = {
      {[](NodeSchema&) {}, "ok"},
      {[](NodeSchema& s) {
         // 1025 properties are refused while the 1024 below pass, so the property count limit is
         // inclusive at 1024.
         for (int i = 0; i < 1025; ++i) s.properties[std::to_string(i)] = {};
       },
       p + "node schema has too many properties"},
      {[](NodeSchema& s) {
         for (int i = 0; i < 1024; ++i) s.properties[std::to_string(i)] = {};
       },
       "ok"},
      {[](NodeSchema& s) { s.properties[std::string(1024, 'a')] = {}; }, "ok"},
      {[](NodeSchema& s) { s.properties[std::string(1025, 'a')] = {}; },
       p + "node schema property key '" + std::string(1025, 'a') + "' exceeds 1024 UTF-8 bytes"},
      {[](NodeSchema& s) { s.properties[""] = {}; }, p + "node schema property key must not be empty"},
      {[](NodeSchema& s) {
         // Equal inclusive bounds leave the single value 5, which is a valid range; making the
         // minimum exclusive below empties it.
         s.properties["a"].numeric_min = bound(PropValue::integer(5));
         s.properties["a"].numeric_max = bound(PropValue::integer(5));
       },
       "ok"},
      {[](NodeSchema& s) {
         s.properties["a"].numeric_min = bound(PropValue::integer(5), false);
         s.properties["a"].numeric_max = bound(PropValue::integer(5));
       },
       p + "node schema numeric bounds define an empty range"},
      {[](NodeSchema& s) {
         // Bounds of different numeric kinds are compared by value: a minimum of Int 1 above a
         // maximum of Float 0.5 is empty.
         s.properties["a"].numeric_min = bound(PropValue::integer(1));
         s.properties["a"].numeric_max = bound(PropValue::floating(0.5));
       },
       p + "node schema numeric bounds define an empty range"},
      {[](NodeSchema& s) { s.properties["a"].numeric_min = bound(PropValue::string("1")); },
       p + "node schema numeric bound must be a finite numeric scalar"},
      {[](NodeSchema& s) {
         // String byte bounds are checked the same way, so 5 over 4 is refused.
         s.properties["a"].string_min_bytes = 5;
         s.properties["a"].string_max_bytes = 4;
       },
       p + "node schema min exceeds max"},
      {[nan](NodeSchema& s) {
         // The non-finite float is found even inside an array inside a map.
         PropMap m;
         m.set("x", PropValue::array({PropValue::floating(nan)}));
         s.properties["a"].enum_values = {PropValue::map(m)};
       },
       p + "node schema enum contains a non-finite float"},
      {[](NodeSchema& s) { s.properties["a"].enum_values.assign(1025, PropValue::integer(1)); },
       p + "node schema enum has too many values"},
      // 16384 texts "ab" of 4 JSON bytes each: exactly 65536.
      {[](NodeSchema& s) {
         s.key = StringFieldSchemaRule{std::nullopt, std::nullopt, std::vector<std::string>(16384, "ab")};
       },
       p + "node schema key enum has too many values"},
      {[](NodeSchema& s) {
         // Each 62-byte text takes 64 JSON bytes with its quotes, so 1024 of them make exactly
         // 65536 and pass; the 16384 short texts above reach the same total but fail on their
         // count.
         s.key =
             StringFieldSchemaRule{std::nullopt, std::nullopt, std::vector<std::string>(1024, std::string(62, 'x'))};
       },
       "ok"},
      {[](NodeSchema& s) {
         std::vector<std::string> texts(1024, std::string(62, 'x'));
         // One extra byte in the last text brings the total to 65537.
         texts.back().push_back('x');
         s.key = StringFieldSchemaRule{std::nullopt, std::nullopt, texts};
       },
       p + "node schema key enum literals exceed 65536 bytes"},
      {[](NodeSchema& s) {
         s.label_constraints.emplace();
         // Names L0 to L64 make 65 labels in a single list.
         for (int i = 0; i < 65; ++i) s.label_constraints->all_of.push_back("L" + std::to_string(i));
       },
       p + "node schema label constraint references too many labels"},
      {[](NodeSchema& s) {
         s.label_constraints.emplace();
         // Duplicates are refused within a single list.
         s.label_constraints->any_of = {"A", "A"};
       },
       p + "node schema label constraint contains duplicate label 'A'"},
      {[](NodeSchema& s) {
         s.label_constraints.emplace();
         // A label may be required by all_of and also listed in any_of; only a label in both
         // all_of and none_of is refused.
         s.label_constraints->all_of = {"A"};
         s.label_constraints->any_of = {"A"};
         s.label_constraints->none_of = {"B"};
       },
       "ok"},
      {[](NodeSchema& s) {
         s.label_constraints.emplace();
         s.label_constraints->all_of = {"A"};
         s.label_constraints->none_of = {"A"};
       },
       p + "node schema label constraint requires and forbids label 'A'"},
      {[](NodeSchema& s) {
         s.label_constraints.emplace();
         // Token name checks keep their own message, nested after the constraint's prefix.
         s.label_constraints->none_of = {""};
       },
       p + "node schema label constraint: invalid operation: label token name must not be empty"},
      {[](NodeSchema& s) {
         s.dense_vector = DenseVectorSchemaRule{0, SchemaPresence::Optional};
       },
       p + "node dense vector dimension must be nonzero"},
      {[](NodeSchema& s) {
         // u32::MAX itself is accepted and 2^32 is refused, so the dimension field holds more than
         // 32 bits and the check sets the range.
         s.dense_vector = DenseVectorSchemaRule{4294967295u, SchemaPresence::Optional};
       },
       "ok"},
      {[](NodeSchema& s) {
         s.dense_vector = DenseVectorSchemaRule{4294967296u, SchemaPresence::Optional};
       },
       p + "node dense vector dimension exceeds u32::MAX"},
      {[](NodeSchema& s) {
         // Only the third field is zero here, and the message speaks of max_entries.
         s.sparse_vector = SparseVectorSchemaRule{SchemaPresence::Optional, 5, 0, std::nullopt};
       },
       p + "node sparse vector max_entries must be nonzero"},
      {[](NodeSchema& s) {
         // Here the second field, 3, is over the third, 2, which the message reports as min
         // exceeding max.
         s.sparse_vector = SparseVectorSchemaRule{SchemaPresence::Optional, 3, 2, std::nullopt};
       },
       p + "node sparse vector entries min exceeds max"},
      // A value nested too deep would make the stored manifest unreadable.
      {[](NodeSchema& s) {
         // Wrapping Int 1 in 63 arrays gives 64 levels and passes; the 64 wraps below give 65
         // levels and are refused.
         PropValue v = PropValue::integer(1);
         for (int i = 1; i < 64; ++i) v = PropValue::array({v});
         s.properties["a"].enum_values = {v};
       },
       "ok"},
      {[](NodeSchema& s) {
         PropValue v = PropValue::integer(1);
         for (int i = 1; i < 65; ++i) v = PropValue::array({v});
         s.properties["a"].enum_values = {v};
       },
       p + "node schema enum value nests deeper than 64 levels"},
      // A property error comes before a key error.
      {[](NodeSchema& s) {
         s.properties[""] = {};
         // Key bounds of 5 over 4 would also fail, but only the property error is reported.
         s.key = StringFieldSchemaRule{5, 4, {}};
       },
       p + "node schema property key must not be empty"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case edits a fresh default schema, and the index tags a failing expectation.
    NodeSchema schema;
    cases[i].edit(schema);
    EXPECT_EQ(text(normalize_node_schema(schema)), cases[i].expected) << "case " << i;
  }
}

TEST(SchemaNormalizeTest, EdgeSchemaRulesAndTheirMessages) {
  using Edit = std::function<void(EdgeSchema&)>;
  const std::string p = "invalid operation: invalid schema: ";
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](EdgeSchema& s) {
         s.properties["a"].string_min_bytes = 5;
         s.properties["a"].string_max_bytes = 4;
       },
       p + "edge schema min exceeds max"},
      {[](EdgeSchema& s) {
         // A leading space in an endpoint label name is refused with the token's own message under
         // the endpoint prefix.
         s.to = EndpointLabelRule{{{" A"}, {}, {}}};
       },
       p + "edge schema to endpoint: invalid operation: label token name must not contain leading or trailing "
           "whitespace"},
      {[](EdgeSchema& s) {
         // Weight bounds share the numeric bound check: inclusive 3 over inclusive 2.
         s.weight = NumericFieldSchemaRule{bound(PropValue::integer(3)), bound(PropValue::integer(2)), true};
       },
       p + "edge schema weight numeric bounds define an empty range"},
      {[](EdgeSchema& s) { s.validity = EdgeValiditySchemaRule{.require_valid_from_before_valid_to = true}; }, "ok"},
      {[](EdgeSchema& s) {
         // With valid_from required before valid_to, the smallest valid_from, 5, must lie below
         // the largest valid_to, 5, so equal limits are refused.
         s.validity =
             EdgeValiditySchemaRule{.require_valid_from_before_valid_to = true, .valid_from_min = 5, .valid_to_max = 5};
       },
       p + "edge schema validity requires valid_from before valid_to but valid_from_min is not less than "
           "valid_to_max"},
      {[](EdgeSchema& s) {
         // With open-ended valid_to forbidden, a minimum of i64::MAX is refused; the same minimum
         // under the default setting below passes.
         s.validity = EdgeValiditySchemaRule{.valid_to_min = std::numeric_limits<std::int64_t>::max(),
                                             .allow_open_ended_valid_to = false};
       },
       p + "edge schema validity forbids open-ended valid_to but valid_to_min is i64::MAX"},
      {[](EdgeSchema& s) {
         s.validity = EdgeValiditySchemaRule{.valid_to_min = std::numeric_limits<std::int64_t>::max()};
       },
       "ok"},
      {[](EdgeSchema& s) { s.validity = EdgeValiditySchemaRule{.valid_from_min = 2, .valid_from_max = 1}; },
       p + "edge validity valid_from min exceeds max"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EdgeSchema schema;
    cases[i].first(schema);
    EXPECT_EQ(text(normalize_edge_schema(schema)), cases[i].second) << "case " << i;
  }
}

TEST(SchemaNormalizeTest, ConversionResolvesNamesInOrderAndSortsTokens) {
  // The resolver records each name it is asked for and hands out fresh ids from 10 upward for
  // names it does not know.
  SchemaLabelNameMap known = {{"a", 3}, {"b", 7}};
  LabelId next = 10;
  std::vector<std::string> resolved;
  const auto resolve = [&](std::string_view name) -> Result<LabelId> {
    resolved.emplace_back(name);
    if (auto it = known.find(name); it != known.end()) return it->second;
    known.emplace(std::string(name), next);
    return next++;
  };
  NodeSchema schema;
  // all_of b,a resolves to 7,3 and comes back sorted as 3,7; x, y and z get 10, 11 and 12; the log
  // keeps the declared order b,a,x,y,z, so sorting happens after lookup.
  schema.label_constraints = NodeLabelConstraintRule{{{"b", "a"}, {"x", "y"}, {"z"}}};
  auto entry = node_schema_to_entry(schema, 3, SchemaIdentity{1, 1, 5, 5}, resolve);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->label_constraints->all_of, (std::vector<LabelId>{3, 7}));
  EXPECT_EQ(entry->label_constraints->any_of, (std::vector<LabelId>{10, 11}));
  EXPECT_EQ(entry->label_constraints->none_of, (std::vector<LabelId>{12}));
  EXPECT_EQ(resolved, (std::vector<std::string>{"b", "a", "x", "y", "z"}));

  // A constraint rule with all three lists empty is dropped from the entry rather than stored
  // empty.
  schema.label_constraints = NodeLabelConstraintRule{};
  entry = node_schema_to_entry(schema, 3, SchemaIdentity{1, 1, 5, 5}, resolve);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->label_constraints);

  // Back to names: a token without a name is a damaged catalogue.
  NodeSchemaManifestEntry stored;
  stored.schema_id = 4;
  stored.label_id = 9;
  // A lookup that knows no id fails first on the schema's own target label 9.
  const auto none = [](LabelId) -> const std::string* { return nullptr; };
  EXPECT_EQ(node_schema_materialize(stored, none).error().display(),
            "manifest error: node schema 4 references missing node label label_id 9");
  const std::string name = "L";
  // Once the target resolves, the unnamed id 12 in none_of is reported with a shorter message.
  stored.label_constraints = NodeLabelConstraintManifestRule{{{}, {}, {12}}};
  EXPECT_EQ(node_schema_materialize(stored, [&](LabelId id) { return id == 9 ? &name : nullptr; }).error().display(),
            "manifest error: schema references missing node label label_id 12");
}

// Starts as a valid catalogue holding the token maps; next is passed only to the load, not to the
// full check.
struct CatalogFixture {
  std::uint32_t version = 1;
  std::uint64_t next = 1;
  std::vector<NodeSchemaManifestEntry> nodes;
  std::vector<EdgeSchemaManifestEntry> edges;
  SchemaLabelNameMap node_tokens = {{"A", 1}, {"B", 2}, {"C", 5}};
  SchemaLabelNameMap edge_tokens = {{"E", 1}};

  Status validate() const { return schema_catalog_validate({version, nodes, edges, node_tokens, edge_tokens}); }
};

NodeSchemaManifestEntry node_entry(std::uint64_t id, LabelId label) {
  NodeSchemaManifestEntry e;
  e.schema_id = id;
  e.revision = 1;
  e.label_id = label;
  return e;
}

TEST(SchemaCatalogTest, LoadBringsTheCatalogueToNormalForm) {
  CatalogFixture c;
  c.version = 1;
  c.next = 20;
  // all_of {5,2,5} comes back as {2,5} with the duplicate dropped, the empty rule is removed, and
  // next falls from 20 to 10, one past the highest schema id 9; the load writes through to the
  // fixture's fields.
  c.nodes = {node_entry(4, 1), node_entry(9, 2)};
  c.nodes[0].label_constraints = NodeLabelConstraintManifestRule{{{5, 2, 5}, {}, {}}};
  c.nodes[1].label_constraints = NodeLabelConstraintManifestRule{};
  auto changed = schema_catalog_load({c.version, c.next, c.nodes, c.edges});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(c.next, 10u);
  EXPECT_EQ(c.nodes[0].label_constraints->all_of, (std::vector<LabelId>{2, 5}));
  EXPECT_FALSE(c.nodes[1].label_constraints);
  // A second load of the normal form changes nothing and says so.
  changed = schema_catalog_load({c.version, c.next, c.nodes, c.edges});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

TEST(SchemaCatalogTest, FullCheckRefusals) {
  using Edit = std::function<void(CatalogFixture&)>;
  // Catalogue refusals carry this prefix, though the empty property key case keeps the plain
  // schema prefix instead.
  const std::string p = "manifest error: invalid schema manifest: ";
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](CatalogFixture&) {}, "ok"},
      {[](CatalogFixture& c) { c.nodes.push_back(node_entry(1, 2)); }, p + "duplicate schema id 1"},
      {[](CatalogFixture& c) {
         EdgeSchemaManifestEntry e;
         e.schema_id = 1;
         e.label_id = 1;
         c.edges.push_back(e);
       },
       p + "duplicate schema id 1"},
      {[](CatalogFixture& c) {
         // Edge labels come from their own token map, so an edge schema on label 1 beside the node
         // schema on label 1 is accepted.
         EdgeSchemaManifestEntry e;
         e.schema_id = 2;
         e.label_id = 1;
         c.edges.push_back(e);
       },
       "ok"},
      {[](CatalogFixture& c) { c.nodes.push_back(node_entry(2, 1)); }, p + "duplicate node schema target label_id 1"},
      {[](CatalogFixture& c) { c.nodes[0].label_id = 8; },
       p + "node schema target label_id 8 is missing from node_label_tokens"},
      {[](CatalogFixture& c) { c.nodes[0].label_id = 0; }, p + "node schema target uses reserved label_id 0"},
      {[](CatalogFixture& c) {
         // For stored weight bounds, inclusive 5 to exclusive 5 is empty, while Int 1 to Float 1.5
         // below is a valid mixed range.
         c.nodes[0].weight =
             NumericFieldSchemaManifestRule{{{PropValue::integer(5), true}}, {{PropValue::integer(5), false}}, true};
       },
       p + "node schema weight numeric bounds define an empty range"},
      {[](CatalogFixture& c) {
         c.nodes[0].weight =
             NumericFieldSchemaManifestRule{{{PropValue::integer(1), true}}, {{PropValue::floating(1.5), true}}, true};
       },
       "ok"},
      {[](CatalogFixture& c) {
         c.nodes[0].label_constraints = NodeLabelConstraintManifestRule{{{2}, {}, {2}}};
       },
       p + "node schema label_constraints requires and forbids label_id 2"},
      {[](CatalogFixture& c) {
         c.nodes[0].label_constraints = NodeLabelConstraintManifestRule{{{}, {9}, {}}};
       },
       p + "node schema label_constraints.any_of references missing node label_id 9"},
      {[](CatalogFixture& c) {
         c.nodes[0].properties["p"].enum_values = {PropValue::array({PropValue::floating(std::nan(""))})};
       },
       p + "node schema enum contains a non-finite float"},
      {[](CatalogFixture& c) { c.nodes[0].properties[""] = {}; },
       "manifest error: invalid schema: node schema property key must not be empty"},
      {[](CatalogFixture& c) { c.version = 0; }, p + "schema_catalog_version 0 cannot contain schema entries"},
      {[](CatalogFixture& c) { c.version = 2; }, p + "unsupported schema catalog version 2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CatalogFixture c;
    // Each case starts from one node schema, id 1 on node label 1, which is valid by itself.
    c.nodes = {node_entry(1, 1)};
    cases[i].first(c);
    EXPECT_EQ(text(c.validate()), cases[i].second) << "case " << i;
    // Only refused catalogues are compiled, to check that compilation refuses them too.
    if (cases[i].second != "ok") {
      // Compilation runs the same check first and compiles nothing.
      auto runtime = compile_schema_runtime({c.version, c.nodes, c.edges, c.node_tokens, c.edge_tokens});
      EXPECT_FALSE(runtime) << "case " << i;
    }
  }
}

TEST(SchemaCatalogTest, EntrySizeLimitIsExact) {
  NodeSchemaManifestEntry e = node_entry(1, 1);
  std::string compact;
  e.properties["x"].enum_values = {PropValue::string("")};
  // The compact JSON of the entry with an empty enum string gives the base size; each 'a' then
  // adds one byte, so fill of them bring the entry to exactly kSchemaMaxEntryBytes.
  node_schema_entry_compact_json(e, compact);
  const std::size_t with_enum = compact.size();
  const std::size_t fill = kSchemaMaxEntryBytes - with_enum;
  // The entry size is checked before the enum byte limit: exactly at the size limit the entry passes and the
  // enum limit speaks; one byte more and the size refuses it.
  e.properties["x"].enum_values = {PropValue::string(std::string(fill, 'a'))};
  CatalogFixture c;
  c.nodes = {e};
  EXPECT_EQ(text(c.validate()),
            "manifest error: invalid schema manifest: node schema enum literals exceed 65536 bytes");
  e.properties["x"].enum_values = {PropValue::string(std::string(fill + 1, 'a'))};
  c.nodes = {e};
  EXPECT_EQ(text(c.validate()), "manifest error: invalid schema manifest: node schema entry exceeds 1048576 bytes");
}

TEST(SchemaCatalogTest, UpsertKeepsOrderAndNextId) {
  std::vector<NodeSchemaManifestEntry> list;
  std::uint64_t next = 1;
  for (const LabelId label : {7u, 3u, 5u}) {
    // node_entry reads next before the upsert advances it, so the schemas get ids 1, 2 and 3 on
    // labels 7, 3 and 5.
    ASSERT_TRUE(catalog_upsert_node_schema(list, next, node_entry(next, label)));
  }
  ASSERT_EQ(list.size(), 3u);
  // The list is kept in label order, not insertion order.
  EXPECT_EQ(list[0].label_id, 3u);
  EXPECT_EQ(list[1].label_id, 5u);
  EXPECT_EQ(list[2].label_id, 7u);
  EXPECT_EQ(next, 4u);
  // Id 2 on label 3 matches the first entry, which is replaced in place with revision 2, while the
  // count and next stay the same.
  NodeSchemaManifestEntry replacement = node_entry(2, 3);
  replacement.revision = 2;
  ASSERT_TRUE(catalog_upsert_node_schema(list, next, replacement));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].revision, 2u);
  EXPECT_EQ(next, 4u);
  // Taking id u64::MAX would push next past the maximum, so the upsert is refused and the list is
  // left unchanged.
  EXPECT_EQ(text(catalog_upsert_node_schema(list, next, node_entry(std::numeric_limits<std::uint64_t>::max(), 9))),
            "invalid operation: invalid schema: next schema ID would overflow");
  EXPECT_EQ(list.size(), 3u);
}

}  // namespace
}  // namespace velvaroot
