// Schemas in an open database: publication against existing data in memtables and segments, enforcement at
// commit (nothing logged, ids handed out again), endpoint rules re-checked when a commit relabels an
// endpoint, reads, graph operations, and the catalogue across reopen and manifest fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/schemas.hpp"
#include "write_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;

// Requires an Int "age" with an inclusive lower bound of 0; the error texts below render this
// bound as ">= Int(0)".
NodeSchema person_schema() {
  NodeSchema s;
  PropertySchemaRule age;
  age.required = true;
  age.types = {SchemaValueType::Int};
  age.numeric_min = SchemaNumericBound{PropValue::integer(0), true};
  s.properties["age"] = age;
  return s;
}

// Upserts a node labelled Person with the given key and age, and aborts the test if the write
// fails.
NodeId add_person(EngineHandle& engine, const std::string& key, std::int64_t age) {
  return value_or_die(upsert_node(as_database(engine), node_input({"Person"}, key, props_of("age", age))));
}

// scan_limit left unset means no limit. A limit of 0 is refused as invalid, as a later test shows.
SchemaScanOptions options(std::uint64_t max_violations, std::optional<std::uint64_t> scan_limit = std::nullopt) {
  SchemaScanOptions o;
  o.max_violations = max_violations;
  o.scan_limit = scan_limit;
  return o;
}

// A refused commit must leave no trace: no log bytes, no sequence advance, no new label token, and
// no used-up node id.
TEST(SchemaEngineTest, PublishedSchemaIsEnforcedAtCommitWithoutLoggingAndIdsAreReused) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  NodeSchemaInfo info = value_or_die(set_node_schema(as_database(engine), "Person", person_schema()));
  EXPECT_EQ(info.label, "Person");
  EXPECT_EQ(info.schema, person_schema());
  ASSERT_TRUE(node_label_token(engine, "Person"));

  const NodeId first = add_person(engine, "a", 30);
  // Log size before the refused writes, compared after them to prove nothing was logged.
  const std::uint64_t log = log_bytes(dir);
  const SeqNo seq = published_seq(engine);
  // The error names node id 2, the id the refused node would have taken; the next accepted node
  // gets that same id.
  EXPECT_EQ(error_text(upsert_node(as_database(engine), node_input({"Person"}, "b", props_of("age", -1)))),
            "invalid operation: schema violation: node id 2 label 'Person' (id 1) path properties.age expected "
            "numeric value >= Int(0); actual Int(-1)");
  // The extra "Extra" label does not stop the Person rule from running. The error again names node
  // id 2, so the first refusal did not use up that id.
  EXPECT_EQ(error_text(upsert_node(as_database(engine), node_input({"Person", "Extra"}, "c"))),
            "invalid operation: schema violation: node id 2 label 'Person' (id 1) path properties.age expected "
            "required property; actual missing");
  EXPECT_EQ(log_bytes(dir), log);
  EXPECT_EQ(published_seq(engine), seq);
  // The refused writes took no id and no label token.
  EXPECT_FALSE(node_label_token(engine, "Extra"));
  // The first accepted node after two refusals takes id first + 1, so neither refusal kept an id.
  EXPECT_EQ(add_person(engine, "b", 5), first + 1);
  // Labels without a schema are not checked at all.
  EXPECT_TRUE(upsert_node(as_database(engine), node_input({"City"}, "x", props_of("age", -5))));
  ASSERT_TRUE(engine->close(/*force=*/true));

  // The catalogue survives reopen, and the refused writes were never replayed.
  EngineHandle again = open_or_die(dir, immediate_options());
  auto stored = value_or_die(get_node_schema(as_database(again), "Person"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema, person_schema());
  ASSERT_TRUE(node_of(again, first + 1));
  EXPECT_EQ(node_of(again, first + 1)->key, "b");
  // The first 37 characters are exactly "invalid operation: schema violation: ", so only the kind
  // of error is compared, not the detail.
  EXPECT_EQ(error_text(upsert_node(as_database(again), node_input({"Person"}, "z"))).substr(0, 37),
            "invalid operation: schema violation: ");
}

// Checking existing data must cover both flushed segments and the live memtable, and must use the
// node's current labels rather than those stored in the segment.
TEST(SchemaEngineTest, PublicationScansMemtablesAndSegments) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  // Nodes a (-1) and b (1) are flushed into the first segment; c (-2) and d (-3) stay in the
  // memtable until the next flush.
  add_person(engine, "a", -1);
  add_person(engine, "b", 1);
  ASSERT_TRUE(flush_now(engine));
  add_person(engine, "c", -2);
  add_person(engine, "d", -3);
  // A node that had the label in the segment but lost it since is neither checked nor counted.
  const NodeId moved = add_person(engine, "e", -4);
  ASSERT_TRUE(flush_now(engine));
  ASSERT_TRUE(add_node_label(as_database(engine), moved, "Other"));
  ASSERT_TRUE(remove_node_label(as_database(engine), moved, "Person"));

  // Four records are checked: a, b, c and d, since e lost the label. Three of them (a, c, d)
  // violate the rule. With max_violations 2, only two are kept and the report is marked truncated.
  SchemaValidationReport report = value_or_die(check_node_schema(*engine, "Person", person_schema(), options(2)));
  EXPECT_EQ(report.checked_records, 4u);
  EXPECT_EQ(report.violation_count, 3u);
  EXPECT_TRUE(report.truncated);
  ASSERT_EQ(report.violations.size(), 2u);
  const auto& target = std::get<SchemaViolationTarget::Node>(report.violations[0].target.target);
  EXPECT_EQ(target.key, "a");
  EXPECT_EQ(target.labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(report.violations[0].path, "properties.age");

  // A scan limit equal to the record count (4) is not hit; a limit of 3 is. With max_violations 0
  // no violation is kept either way.
  report = value_or_die(check_node_schema(*engine, "Person", person_schema(), options(0, 4)));
  EXPECT_EQ(report.checked_records, 4u);
  EXPECT_FALSE(report.scan_limit_hit);
  report = value_or_die(check_node_schema(*engine, "Person", person_schema(), options(0, 3)));
  EXPECT_EQ(report.checked_records, 3u);
  EXPECT_TRUE(report.scan_limit_hit);
  EXPECT_TRUE(report.violations.empty());

  // With default options, the refusal carries the first violation's full detail, here node id 1
  // (a, age -1).
  EXPECT_EQ(error_text(set_node_schema(as_database(engine), "Person", person_schema())),
            "invalid operation: schema publication rejected: schema violation: node id 1 label 'Person' (id 1) path "
            "properties.age expected numeric value >= Int(0); actual Int(-1)");
  // With max_violations 0 no violation is kept, so only the generic refusal text remains.
  EXPECT_EQ(error_text(set_node_schema(as_database(engine), "Person", person_schema(), options(0))),
            "invalid operation: schema publication rejected: existing data violates schema");
  EXPECT_EQ(error_text(set_node_schema(as_database(engine), "Person", person_schema(), options(1, 0))),
            "invalid operation: invalid schema: options.scan_limit must be positive when set");
  // An empty schema has no rules to break, yet a scan limit of 2 below the 4 records still refuses
  // it; a limit of 4 lets it publish.
  NodeSchema loose;
  EXPECT_EQ(error_text(set_node_schema(as_database(engine), "Person", loose, options(1, 2))),
            "invalid operation: schema publication rejected: existing data scan limit exceeded");
  // Nothing was published by the refusals.
  EXPECT_FALSE(value_or_die(get_node_schema(as_database(engine), "Person")));
  EXPECT_TRUE(set_node_schema(as_database(engine), "Person", loose, options(1, 4)));
}

// Edges are checked again when a commit changes an endpoint's labels or removes the endpoint, even
// after the edge is in a segment.
TEST(SchemaEngineTest, EndpointRulesAreRecheckedWhenACommitRelabelsAnEndpoint) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  EdgeSchema knows;
  // The from endpoint must carry Person. The error texts below report this rule under the path
  // from.labels.all_of.
  knows.from = EndpointLabelRule{{{"Person"}, {}, {}}};
  ASSERT_TRUE(set_edge_schema(as_database(engine), "KNOWS", knows));
  const NodeId a = add_person(engine, "a", 1);
  const NodeId b = add_person(engine, "b", 2);
  const NodeId city = value_or_die(upsert_node(as_database(engine), node_input({"City"}, "c")));
  // The refused edge is named edge id 1, and the next accepted edge also gets id 1, so the refusal
  // kept no edge id.
  EXPECT_EQ(error_text(upsert_edge(as_database(engine), edge_input(city, a, "KNOWS"))),
            "invalid operation: schema violation: edge id 1 label 'KNOWS' (id 1) path from.labels.all_of expected "
            "label_id 1 to be present; actual from endpoint node id 3 labels [2]");
  const EdgeId edge = value_or_die(upsert_edge(as_database(engine), edge_input(a, b, "KNOWS")));
  EXPECT_EQ(edge, 1u);
  // After the flush the edge lives in a segment, so the re-check must find stored edges, not only
  // edges in the memtable.
  ASSERT_TRUE(flush_now(engine));
  ASSERT_TRUE(add_node_label(as_database(engine), a, "Other"));
  // Adding a label no endpoint rule names starts no re-check; removing the required one is refused.
  EXPECT_EQ(error_text(remove_node_label(as_database(engine), a, "Person")),
            "invalid operation: schema violation: edge id 1 label 'KNOWS' (id 1) path from.labels.all_of expected "
            "label_id 1 to be present; actual from endpoint node id 1 labels [3]");
  // A raw commit that deletes the source but not its stored edge leaves the edge without its endpoint.
  const std::uint64_t log = log_bytes(dir);
  // The log size is taken first so the test can show this refused raw commit wrote nothing.
  EXPECT_EQ(error_text(commit(engine, {WalOp::DeleteNode{a, 1}})),
            "invalid operation: schema violation: edge id 1 label 'KNOWS' (id 1) path from.labels.all_of expected "
            "existing endpoint with labels satisfying endpoint rule; actual from endpoint node id 1 missing endpoint");
  EXPECT_EQ(log_bytes(dir), log);
  // Deleting the node deletes its edges in the same commit, so nothing is left to break.
  EXPECT_TRUE(delete_node(as_database(engine), a));
  EXPECT_FALSE(edge_of(engine, edge));

  // Once the schema is dropped, edges of the label are no longer checked; the label stays.
  EXPECT_TRUE(value_or_die(drop_edge_schema(as_database(engine), "KNOWS")));
  EXPECT_FALSE(value_or_die(drop_edge_schema(as_database(engine), "KNOWS")));
  EXPECT_TRUE(upsert_edge(as_database(engine), edge_input(city, b, "KNOWS")));
  // Label names are validated before any lookup. An unknown but well-formed name just returns
  // false.
  EXPECT_EQ(error_text(drop_node_schema(as_database(engine), "")),
            "invalid operation: label token name must not be empty");
  EXPECT_FALSE(value_or_die(drop_node_schema(as_database(engine), "Nobody")));
}

// Schema ids are handed out in publication order, republishing a label raises its revision but
// keeps its id, and lists come back sorted by name.
TEST(SchemaEngineTest, IdentityReadsAndReopen) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    // Ids: B gets 1, a gets 2, E gets 3, A gets 4. Because the edge schema takes 3, node and edge
    // schemas draw from one counter.
    ASSERT_TRUE(set_node_schema(as_database(engine), "B", {}));
    ASSERT_TRUE(set_node_schema(as_database(engine), "a", {}));
    ASSERT_TRUE(set_edge_schema(as_database(engine), "E", {}));
    ASSERT_TRUE(set_node_schema(as_database(engine), "A", {}));
    // Republishing A keeps schema id 4 and raises the revision to 2. next_schema_id stays 5, and
    // the manifest holds three node schemas.
    ASSERT_TRUE(set_node_schema(as_database(engine), "A", person_schema()));
    const ManifestState m = manifest_on_disk(dir);
    ASSERT_EQ(m.node_schemas.size(), 3u);
    const auto& a_entry = *std::find_if(m.node_schemas.begin(), m.node_schemas.end(),
                                        [&](const auto& e) { return e.label_id == m.node_label_tokens.at("A"); });
    EXPECT_EQ(a_entry.schema_id, 4u);
    EXPECT_EQ(a_entry.revision, 2u);
    EXPECT_EQ(m.next_schema_id, 5u);
    std::vector<std::string> labels;
    for (const auto& info : value_or_die(list_node_schemas(as_database(engine)))) labels.push_back(info.label);
    // The expected order is A, B, a, which is ascending byte order of the names, not creation
    // order (B came first).
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "a"}));
    // A has a node schema but no edge schema, so this lookup finds nothing.
    EXPECT_FALSE(value_or_die(get_edge_schema(as_database(engine), "A")));
    EXPECT_EQ(error_text(get_node_schema(as_database(engine), " A")),
              "invalid operation: label token name must not contain leading or trailing whitespace");
    // Dropping the schema with the largest id: after reopen that id is given out again.
    ASSERT_TRUE(value_or_die(drop_node_schema(as_database(engine), "A")));
    ASSERT_TRUE(engine->close(false));
  }
  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(set_node_schema(as_database(engine), "C", {}));
  const ManifestState m = manifest_on_disk(dir);
  const auto c_entry = std::find_if(m.node_schemas.begin(), m.node_schemas.end(),
                                    [&](const auto& e) { return e.label_id == m.node_label_tokens.at("C"); });
  ASSERT_NE(c_entry, m.node_schemas.end());
  EXPECT_EQ(c_entry->schema_id, 4u);
}

// A manifest.current that fails to parse must not stop the open: the engine falls back to the
// earlier manifest copy.
TEST(SchemaEngineTest, CorruptCatalogueCopyFallsBackToThePreviousManifest) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(set_node_schema(as_database(engine), "A", {}));
    ASSERT_TRUE(set_node_schema(as_database(engine), "B", {}));
    ASSERT_TRUE(engine->close(false));
  }
  // Remove a required member of one schema entry in manifest.current.
  const std::string current = dir + "/manifest.current";
  std::stringstream buffer;
  buffer << std::ifstream(current).rdbuf();
  std::string text = buffer.str();
  // Renaming the first "updated_at_ms" key leaves one schema entry without that required member,
  // so this copy can no longer be read.
  const std::size_t at = text.find("\"updated_at_ms\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string("\"updated_at_ms\"").size(), "\"updated_at_mz\"");
  std::ofstream(current, std::ios::trunc) << text;

  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(engine);
  // The previous copy holds the catalogue as it was one write earlier.
  EXPECT_TRUE(value_or_die(get_node_schema(as_database(engine), "A")));
}

// Covers whole-graph set, check, alter and drop, including the refusals that publish nothing.
TEST(SchemaEngineTest, GraphSchemaOperations) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(set_node_schema(as_database(engine), "Old", {}));
  GraphSchema graph;
  graph.node_schemas = {{"Person", person_schema()}, {"City", {}}};
  graph.edge_schemas = {{"Person", {}}};
  // Set replaces the whole catalogue. It publishes three targets (Person and City node schemas,
  // plus a Person edge schema, since edge labels are separate from node labels) and drops Old,
  // which is not in the new set.
  GraphSchemaResult result = value_or_die(set_graph_schema(as_database(engine), graph));
  EXPECT_EQ(result.operation, GraphSchemaOperationKind::Set);
  EXPECT_EQ(result.targets_published, 3u);
  EXPECT_EQ(result.node_schemas_dropped, 1u);
  EXPECT_EQ(result.node_schemas.size(), 2u);
  EXPECT_EQ(result.edge_schemas.size(), 1u);
  EXPECT_EQ(result.validation.entries.size(), 3u);

  // City now appears twice in the node list, so the set is refused before any data is checked.
  graph.node_schemas.push_back({"City", {}});
  EXPECT_EQ(error_text(set_graph_schema(as_database(engine), graph)),
            "invalid operation: invalid graph schema: duplicate node target 'City' in set_graph_schema");
  EXPECT_EQ(error_text(check_graph_schema_add(*engine, {}, {})),
            "invalid operation: invalid graph schema: check_graph_schema_add requires at least one schema");

  // One violating target leaves every schema as it was.
  add_person(engine, "p", 1);
  ASSERT_TRUE(upsert_node(as_database(engine), node_input({"Town"}, "t")));
  NodeSchema strict;
  strict.key = StringFieldSchemaRule{5, std::nullopt, {}};
  GraphSchema refused;
  refused.node_schemas = {{"City", {}}, {"Town", strict}};
  EXPECT_TRUE(error_text(set_graph_schema(as_database(engine), refused))
                  .starts_with("invalid operation: schema publication rejected: schema violation: node id 2"));
  // The refused set changed nothing: the Person and City node schemas are still the only two.
  EXPECT_EQ(value_or_die(list_node_schemas(as_database(engine))).size(), 2u);
  // The check-only form reports the same single violation without publishing.
  GraphSchemaCheckReport check = value_or_die(check_graph_schema_set(*engine, refused, {}));
  EXPECT_EQ(check.operation, GraphSchemaOperationKind::CheckSet);
  EXPECT_EQ(check.violation_count, 1u);

  std::vector<GraphSchemaAlteration> mixed = {{GraphSchemaAlteration::NodeSet{"X", {}}},
                                              {GraphSchemaAlteration::EdgeDrop{"Person"}}};
  EXPECT_EQ(error_text(alter_graph_schema(as_database(engine), mixed)),
            "invalid operation: invalid graph schema: alter_graph_schema cannot mix set and drop operations");
  const ManifestState before = manifest_on_disk(dir);
  // Dropping an unknown target succeeds, reports "not_found", counts nothing, and leaves the
  // stored manifest equal to before.
  result = value_or_die(alter_graph_schema(as_database(engine), {{GraphSchemaAlteration::NodeDrop{"Nobody"}}}));
  ASSERT_EQ(result.drop_targets.size(), 1u);
  EXPECT_STREQ(result.drop_targets[0].action(), "not_found");
  EXPECT_EQ(result.targets_dropped, 0u);
  EXPECT_EQ(manifest_on_disk(dir), before);
  // Drops the Person edge schema and the City node schema in one call, leaving only the Person
  // node schema.
  result = value_or_die(alter_graph_schema(
      as_database(engine), {{GraphSchemaAlteration::EdgeDrop{"Person"}}, {GraphSchemaAlteration::NodeDrop{"City"}}}));
  EXPECT_EQ(result.targets_dropped, 2u);
  EXPECT_EQ(result.node_schemas.size(), 1u);
  EXPECT_TRUE(result.edge_schemas.empty());
  // An alteration made only of sets is reported as Add, not Set, and keeps the existing Person
  // schema beside the new City one.
  result = value_or_die(alter_graph_schema(as_database(engine), {{GraphSchemaAlteration::NodeSet{"City", {}}}}));
  EXPECT_EQ(result.operation, GraphSchemaOperationKind::Add);
  EXPECT_EQ(result.node_schemas.size(), 2u);

  // Drops all schemas: two node schemas (Person, City) remain to drop, since no edge schema is
  // left.
  result = value_or_die(drop_graph_schema(as_database(engine)));
  EXPECT_EQ(result.operation, GraphSchemaOperationKind::DropAll);
  EXPECT_EQ(result.node_schemas_dropped, 2u);
  EXPECT_TRUE(value_or_die(list_node_schemas(as_database(engine))).empty());
  // With no schema left, a Person node without age is accepted.
  EXPECT_TRUE(upsert_node(as_database(engine), node_input({"Person"}, "free")));
}

}  // namespace
}  // namespace velvaroot
