/*
 * Pins the manifest catalogue rules to exact outcomes: validation of label token maps, secondary
 * index declarations, segment entries and prune policies; the merge and the full write that carry
 * a label token registry into a manifest; schema catalogue loading; prune policy resolution and
 * storage; and planning a secondary index build from a manifest written to a fault-injecting
 * filesystem. Most tests start from valid_manifest, apply one change per table row and compare the
 * display text. Each row thus isolates one rule, and where several rules break at once it shows
 * which one is reported.
 */
#include "engine/manifest/catalogue_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"

namespace velvaroot {
namespace {

using F = SecondaryIndexFieldManifest;

// Builds a declaration for a test row, by default a Ready equality index, with the last member
// left empty.
SecondaryIndexManifestEntry decl(std::uint64_t id, SecondaryIndexTarget::Variant target,
                                 SecondaryIndexKind kind = SecondaryIndexKind::Equality,
                                 SecondaryIndexState state = SecondaryIndexState::Ready) {
  return {id, SecondaryIndexTarget{std::move(target)}, kind, state, std::nullopt};
}

// A segment entry the catalogue check accepts. It needs at least one segment_data_id entry, as the
// 'segment without data id' row shows by clearing it.
SegmentInfo segment(std::uint64_t id) {
  SegmentInfo s{id, 1, 1, 10, {}};
  s.segment_data_id[5] = 1;
  return s;
}

// Node labels Person(1) and City(2), edge label KNOWS(1).
ManifestState valid_manifest() {
  // Keeps a fresh database's versions. Each next id is one above the largest assigned token: 2 + 1
  // = 3 for nodes and 1 + 1 = 2 for edges, the smallest values the 'must be greater' rule accepts.
  ManifestState m = ManifestState::new_database();
  m.node_label_tokens = {{"Person", 1}, {"City", 2}};
  m.edge_label_tokens = {{"KNOWS", 1}};
  m.next_node_label_id = 3;
  m.next_edge_label_id = 2;
  m.segments = {segment(1), segment(2)};
  return m;
}

// Flattens a validation result to 'ok' or its display text so a table row compares one string.
std::string check(const ManifestState& m) {
  auto s = validate_manifest_catalog(m);
  return s ? "ok" : s.error().display();
}

TEST(CatalogueStateTest, ManifestCatalogueRefusals) {
  struct Case {
    const char* what;
    std::function<void(ManifestState&)> change;
    std::string expected;
  };
  // Each row changes a fresh valid manifest in one way, and the expected text includes the error's
  // kind prefix. Rows such as the reserved-token one fix order: id 0 in 'A' is reported before the
  // later duplicate id 1.
  const std::vector<Case> cases = {
      {"valid", [](ManifestState&) {}, "ok"},
      {"no label token schema", [](ManifestState& m) { m.label_token_schema_version = 0; },
       "manifest error: database manifest is missing label token schema; recreate the database"},
      {"future label token schema", [](ManifestState& m) { m.label_token_schema_version = 2; },
       "manifest error: unsupported label token schema version: expected 1, got 2"},
      {"empty node map needs next >= 1",
       [](ManifestState& m) {
         // An empty map counts as max assigned id 0, so next id 0 is refused while next id 1, in
         // the following row, passes.
         m.node_label_tokens.clear();
         m.next_node_label_id = 0;
       },
       "manifest error: node label next token id 0 must be greater than max assigned id 0"},
      {"empty node map with next 1", [](ManifestState& m) {
         m.node_label_tokens.clear();
         m.next_node_label_id = 1;
       },
       "ok"},
      {"next not above largest", [](ManifestState& m) { m.next_node_label_id = 2; },
       "manifest error: node label next token id 2 must be greater than max assigned id 2"},
      {"two names one token",
       [](ManifestState& m) {
         // Both names hold token 3. The conflict message names 'A' before 'B' although 'B' was
         // listed first.
         m.node_label_tokens = {{"B", 3}, {"A", 3}};
         m.next_node_label_id = 4;
       },
       "manifest error: node label token conflict: label_id 3 is assigned to both 'A' and 'B'"},
      {"reserved token before later conflicts",
       [](ManifestState& m) { m.node_label_tokens = {{"A", 0}, {"B", 1}, {"C", 1}}; },
       "manifest error: node label token 'A' uses reserved label_id 0"},
      {"invalid name",
       [](ManifestState& m) { m.edge_label_tokens = {{" KNOWS", 1}}; },
       "manifest error: edge label token name ' KNOWS' is invalid: invalid operation: label token name must not "
       "contain leading or trailing whitespace"},
      {"edge next too small", [](ManifestState& m) { m.next_edge_label_id = 1; },
       "manifest error: edge label next token id 1 must be greater than max assigned id 1"},
      {"duplicate index id",
       [](ManifestState& m) {
         // The id repeats while the targets differ, so only the id check can refuse this.
         m.secondary_indexes = {decl(4, SecondaryIndexTarget::NodeProperty{1, "a"}),
                                decl(4, SecondaryIndexTarget::NodeProperty{1, "b"})};
       },
       "manifest error: duplicate secondary index id 4 in manifest"},
      {"invalid target",
       [](ManifestState& m) { m.secondary_indexes = {decl(4, SecondaryIndexTarget::NodeFieldIndex{1, {}})}; },
       "invalid operation: invalid secondary index: field list must contain 1 to 8 fields"},
      {"edge metadata in a node index",
       [](ManifestState& m) {
         // Field-list failures come through as invalid operation errors without the 'manifest
         // error' prefix, in the field validator's 'invalid secondary index:' wording.
         m.secondary_indexes = {
             decl(4, SecondaryIndexTarget::NodeFieldIndex{1, {F::edge_metadata(EdgeMetadataField::From)}})};
       },
       "invalid operation: invalid secondary index: node indexes cannot include edge metadata fields"},
      {"node index on a missing label",
       [](ManifestState& m) { m.secondary_indexes = {decl(4, SecondaryIndexTarget::NodeProperty{9, "a"})}; },
       "manifest error: secondary index 4 references missing node label label_id 9"},
      {"edge index on a node-only token",
       [](ManifestState& m) { m.secondary_indexes = {decl(5, SecondaryIndexTarget::EdgeProperty{2, "a"})}; },
       "manifest error: secondary index 5 references missing edge-label label_id 2"},
      {"single property and one-field compound are one declaration",
       [](ManifestState& m) {
         // A single-property target and a one-field compound on the same label, key and kind count
         // as one declaration. The message shows the compound form.
         m.secondary_indexes = {decl(1, SecondaryIndexTarget::NodeProperty{1, "k"}),
                                decl(2, SecondaryIndexTarget::NodeFieldIndex{1, {F::property("k")}})};
       },
       "manifest error: duplicate secondary index declaration for NodeFieldIndex { label_id: 1, fields: [Property "
       "{ key: \"k\" }] }"},
      {"same fields, different kinds",
       [](ManifestState& m) {
         // The same field under a different kind is a separate declaration and passes.
         m.secondary_indexes = {
             decl(1, SecondaryIndexTarget::NodeProperty{1, "k"}),
             decl(2, SecondaryIndexTarget::NodeFieldIndex{1, {F::property("k")}}, SecondaryIndexKind::Range)};
       },
       "ok"},
      {"same key on node and edge label 1",
       [](ManifestState& m) {
         // Node and edge label ids are separate spaces, so label 1 on each side with key 'k' is
         // not a duplicate.
         m.secondary_indexes = {decl(1, SecondaryIndexTarget::NodeProperty{1, "k"}),
                                decl(2, SecondaryIndexTarget::EdgeProperty{1, "k"})};
       },
       "ok"},
      {"old segment format", [](ManifestState& m) { m.segments[1].segment_format_version = 9; },
       "manifest error: unsupported segment manifest entry for segment 2; rebuild the database"},
      {"segment without data id", [](ManifestState& m) { m.segments[0].segment_data_id = {}; },
       "manifest error: unsupported segment manifest entry for segment 1; rebuild the database"},
      {"no segments", [](ManifestState& m) { m.segments.clear(); }, "ok"},
      {"prune policy on a known label",
       [](ManifestState& m) { m.prune_policies["p"] = PrunePolicy{1, std::nullopt, "City"}; }, "ok"},
      {"prune policy on a missing label",
       [](ManifestState& m) { m.prune_policies["p"] = PrunePolicy{1, std::nullopt, "Ghost"}; },
       "manifest error: prune policy references missing node label 'Ghost'"},
      {"prune policy on an edge label only",
       [](ManifestState& m) { m.prune_policies["p"] = PrunePolicy{1, std::nullopt, "KNOWS"}; },
       "manifest error: prune policy references missing node label 'KNOWS'"},
  };
  for (const auto& c : cases) {
    ManifestState m = valid_manifest();
    c.change(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

TEST(CatalogueStateTest, TargetDisplayQuotesKeys) {
  const SecondaryIndexTarget t{SecondaryIndexTarget::EdgeFieldIndex{
      7, {F::property("a\"b\\c\t\n\x01"), F::edge_metadata(EdgeMetadataField::CreatedAt)}}};
  EXPECT_EQ(t.display(),
            "EdgeFieldIndex { label_id: 7, fields: [Property { key: \"a\\\"b\\\\c\\t\\n\\u{1}\" }, EdgeMetadata { "
            "field: CreatedAt }] }");
  // The single-property form prints prop_key rather than a fields list.
  const SecondaryIndexTarget age{SecondaryIndexTarget::NodeProperty{3, "age"}};
  EXPECT_EQ(age.display(),
            "NodeProperty { label_id: 3, prop_key: \"age\" }");
}

// Each row breaks one or more field rules, and the expected text fixes which rule is reported.
TEST(CatalogueStateTest, FieldListValidationOrder) {
  struct Case {
    std::vector<SecondaryIndexFieldManifest> fields;
    bool is_edge;
    std::string expected;
  };
  // Nine fields where eight repeat 'x': the count limit is reported rather than the duplicate, so
  // the size check comes first.
  std::vector<SecondaryIndexFieldManifest> nine(8, F::property("x"));
  nine.push_back(F::property("y"));
  // The rows show the rest of the order. The duplicate 'a' is found across a metadata field in
  // between, the empty key is refused before the edge metadata in a node list is examined, and
  // 'Age' and 'age' count as distinct keys.
  const std::vector<Case> cases = {
      {nine, false, "compound secondary indexes support at most 8 fields"},
      {{F::property("a"), F::node_metadata(NodeMetadataField::Id), F::property("a")}, false,
       "duplicate field property `a`"},
      {{F::property(""), F::edge_metadata(EdgeMetadataField::To)}, false, "property key must not be empty"},
      {{F::node_metadata(NodeMetadataField::Key)}, false, ""},
      {{F::node_metadata(NodeMetadataField::Key)}, true, "edge indexes cannot include node metadata fields"},
      {{F::edge_metadata(EdgeMetadataField::ValidFrom), F::edge_metadata(EdgeMetadataField::ValidFrom)}, true,
       "duplicate field edge metadata `valid_from`"},
      {{F::property("Age"), F::property("age")}, false, ""},
  };
  for (const auto& c : cases) {
    auto s = validate_secondary_index_fields(c.fields, c.is_edge);
    // An empty expectation means success, and every failure message starts with 'invalid secondary
    // index: '.
    const std::string expected = c.expected.empty() ? "" : "invalid secondary index: " + c.expected;
    EXPECT_EQ(s ? std::string() : s.error().message(), expected);
  }
}

// Registered tokens carry a flag and a number. With bound 4, only flagged tokens whose number is
// at most 4 are added: 'Retired' at 4 and edge 'E' at 1 go in, while 'Active' at 5 and the
// unflagged 'Untracked' stay out. 'DiskOnly', known only to the manifest, is kept.
TEST(CatalogueStateTest, MergeAddsOnlyRetiredGenerationsAndNeverRemoves) {
  LabelTokenRegistry r;
  ASSERT_TRUE(register_node_label_token(r, "Kept", 1, false, 0));
  ASSERT_TRUE(register_node_label_token(r, "Retired", 2, true, 4));
  ASSERT_TRUE(register_node_label_token(r, "Active", 3, true, 5));
  ASSERT_TRUE(register_node_label_token(r, "Untracked", 4, false, 0));
  ASSERT_TRUE(register_edge_label_token(r, "E", 9, true, 1));

  ManifestState m = ManifestState::new_database();
  // Version 0 is set so that the merge raising it to 1 shows.
  m.label_token_schema_version = 0;
  m.node_label_tokens = {{"Kept", 1}, {"DiskOnly", 7}};
  m.next_node_label_id = 2;  // below DiskOnly + 1: the merge raises it
  merge_label_tokens_into_manifest(m, r, 4);
  EXPECT_EQ(m.label_token_schema_version, 1u);
  EXPECT_EQ(m.node_label_tokens, (LabelTokenNameMap{{"DiskOnly", 7}, {"Kept", 1}, {"Retired", 2}}));
  EXPECT_EQ(m.edge_label_tokens, (LabelTokenNameMap{{"E", 9}}));
  // Counters become one past the largest token in the result: DiskOnly 7 gives node next 8, and E
  // 9 gives edge next 10.
  EXPECT_EQ(m.next_node_label_id, 8u);
  EXPECT_EQ(m.next_edge_label_id, 10u);

  // Without a bound nothing new goes in, yet the counters still cover the manifest's tokens.
  ManifestState unbounded = ManifestState::new_database();
  unbounded.node_label_tokens = {{"X", 5}};
  unbounded.next_node_label_id = 1;
  unbounded.next_edge_label_id = 0;
  // With no bound nothing is added. Node next 1 still rises to 6 because X is 5, and edge next 0
  // rises to 1 even though the edge map is empty.
  merge_label_tokens_into_manifest(unbounded, r, std::nullopt);
  EXPECT_EQ(unbounded.node_label_tokens, (LabelTokenNameMap{{"X", 5}}));
  EXPECT_EQ(unbounded.next_node_label_id, 6u);
  EXPECT_EQ(unbounded.next_edge_label_id, 1u);
  // A counter is never lowered, and saturates at the largest token.
  ManifestState high = ManifestState::new_database();
  high.node_label_tokens = {{"Max", std::numeric_limits<LabelId>::max()}};
  high.next_node_label_id = 3;
  high.next_edge_label_id = 50;
  // With the maximum LabelId in use, one more would overflow, so node next stays at the maximum.
  // Edge next 50, above any token, is left as it is.
  merge_label_tokens_into_manifest(high, LabelTokenRegistry{}, std::nullopt);
  EXPECT_EQ(high.next_node_label_id, std::numeric_limits<LabelId>::max());
  EXPECT_EQ(high.next_edge_label_id, 50u);
  // A manifest binding that disagrees with the registry stays as the manifest has it.
  ManifestState disagree = ManifestState::new_database();
  disagree.node_label_tokens = {{"Retired", 6}};
  disagree.next_node_label_id = 7;
  merge_label_tokens_into_manifest(disagree, r, 10);
  EXPECT_EQ(disagree.node_label_tokens.at("Retired"), 6u);
}

// Unlike the merge, the full write drops 'Gone' and writes the unflagged 'E'. It sets each counter
// to one past the largest token even when that lowers it: node next 10 becomes 2.
TEST(CatalogueStateTest, FullWriteMakesTheManifestEqualTheRegistry) {
  LabelTokenRegistry r;
  ASSERT_TRUE(register_node_label_token(r, "A", 1, true, 3));
  ASSERT_TRUE(register_edge_label_token(r, "E", 2, false, 0));
  ManifestState m = ManifestState::new_database();
  m.node_label_tokens = {{"Gone", 9}};
  m.next_node_label_id = 10;
  write_label_tokens_to_manifest(m, r);
  EXPECT_EQ(m.node_label_tokens, (LabelTokenNameMap{{"A", 1}}));
  EXPECT_EQ(m.edge_label_tokens, (LabelTokenNameMap{{"E", 2}}));
  EXPECT_EQ(m.next_node_label_id, 2u);
  EXPECT_EQ(m.next_edge_label_id, 3u);
  EXPECT_TRUE(validate_manifest_catalog(m));
}

// Each row sets the catalogue version, the ids of the schema entries and next_schema_id. It then
// compares 'changed N' or 'unchanged N', where N is next_schema_id after the load, or else the
// error text.
TEST(CatalogueStateTest, SchemaCatalogueLoad) {
  struct Case {
    std::uint32_t version;
    std::vector<std::uint64_t> schema_ids;
    std::uint64_t next_schema_id;
    std::string expected;  // "changed N" or the error
  };
  // Worked rows: ids 4, 9 and 2 with next 3 give 10, one past the largest id. Version 0 with no
  // entries gives next 1 even from 5. An id at the u64 maximum has no next value and is refused.
  const std::vector<Case> cases = {
      {1, {}, 1, "unchanged 1"},
      {1, {}, 0, "changed 1"},
      {0, {}, 5, "changed 1"},
      {1, {4, 9, 2}, 3, "changed 10"},
      {1, {std::numeric_limits<std::uint64_t>::max()}, 0,
       "manifest error: invalid schema manifest: next_schema_id would overflow"},
      {0, {1}, 2, "manifest error: invalid schema manifest: schema_catalog_version 0 cannot contain schema entries"},
      {2, {}, 1, "manifest error: invalid schema manifest: unsupported schema catalog version 2"},
  };
  for (const auto& c : cases) {
    ManifestState m = ManifestState::new_database();
    m.schema_catalog_version = c.version;
    m.next_schema_id = c.next_schema_id;
    for (const std::uint64_t id : c.schema_ids) {
      NodeSchemaManifestEntry e;
      e.schema_id = id;
      m.node_schemas.push_back(e);
    }
    auto changed = schema_catalog_load(m);
    const std::string got =
        changed ? (std::string(*changed ? "changed " : "unchanged ") + std::to_string(m.next_schema_id))
                : changed.error().display();
    EXPECT_EQ(got, c.expected);
    // Any successful load leaves the catalogue at version 1, including the version 0 rows.
    if (changed) {
      EXPECT_EQ(m.schema_catalog_version, 1u);
    }
  }
}

// A policy's three fields are the age limit, the weight limit and an optional node label name.
TEST(CatalogueStateTest, PrunePolicyChecksAndResolution) {
  struct Case {
    PrunePolicy policy;
    std::string expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A weight of 0 is accepted. When both limits are bad, as in the -5 and -1 row, the age message
  // is the one reported.
  const std::vector<Case> cases = {
      {{1000, std::nullopt, std::nullopt}, "ok"},
      {{std::nullopt, 0.0f, "Person"}, "ok"},
      {{std::nullopt, std::nullopt, std::nullopt},
       "invalid operation: Prune policy must set at least max_age_ms or max_weight"},
      {{0, std::nullopt, std::nullopt}, "invalid operation: max_age_ms must be positive"},
      {{-5, -1.0f, std::nullopt}, "invalid operation: max_age_ms must be positive"},
      {{std::nullopt, -0.5f, std::nullopt}, "invalid operation: max_weight must be non-negative and not NaN"},
      {{std::nullopt, nan, std::nullopt}, "invalid operation: max_weight must be non-negative and not NaN"},
      // The label's own rules come before the limits.
      {{std::nullopt, std::nullopt, ""}, "invalid operation: label token name must not be empty"},
  };
  for (const auto& c : cases) {
    auto s = validate_prune_policy(c.policy);
    EXPECT_EQ(s ? "ok" : s.error().display(), c.expected);
  }

  // Resolution turns each policy's label name into its node label id and lists the policies by
  // name, so 'a' comes first although 'b' was written first.
  LabelTokenRegistry r;
  ASSERT_TRUE(register_node_label_token(r, "Person", 4, false, 0));
  ASSERT_TRUE(register_edge_label_token(r, "KNOWS", 1, false, 0));
  PrunePolicyMap policies = {{"b", {10, std::nullopt, "Person"}}, {"a", {std::nullopt, 2.5f, std::nullopt}}};
  auto resolved = resolve_all_prune_policy_labels(policies, r);
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ((*resolved)[0].first, "a");
  EXPECT_EQ((*resolved)[0].second, (ResolvedPrunePolicy{std::nullopt, 2.5f, std::nullopt}));
  // 'Person' resolves to the registry's id 4, and a policy without a label keeps none.
  EXPECT_EQ((*resolved)[1].second, (ResolvedPrunePolicy{10, std::nullopt, 4}));
  // A policy on a name registered only as an edge label makes the whole resolution fail.
  policies["c"] = PrunePolicy{1, std::nullopt, "KNOWS"};
  auto missing = resolve_all_prune_policy_labels(policies, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "manifest error: prune policy references missing node label 'KNOWS'");
}

TEST(CatalogueStateTest, StoringAPolicyKeepsTheManifestLoadable) {
  LabelTokenRegistry r;
  ASSERT_TRUE(register_node_label_token(r, "Person", 1, false, 0));
  ASSERT_TRUE(register_node_label_token(r, "Fresh", 5, true, 8));  // known only to the log so far
  ManifestState m = ManifestState::new_database();
  m.node_label_tokens = {{"Person", 1}};
  m.next_node_label_id = 2;

  // A label nobody knows is refused and nothing changes.
  const ManifestState before = m;
  auto ghost = put_prune_policy(m, r, "g", PrunePolicy{1, std::nullopt, "Ghost"});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().display(), "manifest error: prune policy references missing node label 'Ghost'");
  EXPECT_EQ(m, before);
  // A policy with no limit fails its own check, again without changing anything.
  auto invalid = put_prune_policy(m, r, "g", PrunePolicy{std::nullopt, std::nullopt, "Person"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(m, before);

  // A label the manifest does not hold yet travels with the policy, so the written manifest passes the
  // catalogue check on the next load.
  ASSERT_TRUE(put_prune_policy(m, r, "fresh", PrunePolicy{1, std::nullopt, "Fresh"}));
  // 'Fresh', registered at 5, is copied from the registry and node next rises to 6.
  EXPECT_EQ(m.node_label_tokens, (LabelTokenNameMap{{"Fresh", 5}, {"Person", 1}}));
  EXPECT_EQ(m.next_node_label_id, 6u);
  ASSERT_TRUE(put_prune_policy(m, r, "fresh", PrunePolicy{std::nullopt, 1.0f, std::nullopt}));  // replaces
  EXPECT_EQ(m.prune_policies.at("fresh"), (PrunePolicy{std::nullopt, 1.0f, std::nullopt}));
  EXPECT_TRUE(validate_manifest_catalog(m)) << check(m);
}

// Fingerprints are 1000 + index id, the same rule request_for uses. A request therefore matches
// its declaration unless a row changes the fingerprint.
std::uint64_t fake_fingerprint(const SecondaryIndexManifestEntry& e) { return 1000 + e.index_id; }

// Writes a manifest with segments listed as 5, 2, 9 and three declarations: 7 (Ready equality on
// label 1, key 'a'), 3 (Ready range, key 'b') and 4 (Building, on label 2).
class BuildPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.create_dir("/db", false));
    ManifestState m = valid_manifest();
    m.segments = {segment(5), segment(2), segment(9)};
    m.secondary_indexes = {decl(7, SecondaryIndexTarget::NodeProperty{1, "a"}),
                           decl(3, SecondaryIndexTarget::NodeProperty{1, "b"}, SecondaryIndexKind::Range),
                           decl(4, SecondaryIndexTarget::NodeProperty{2, "c"}, SecondaryIndexKind::Equality,
                                SecondaryIndexState::Building)};
    m.dense_vector = DenseVectorConfig{4, DenseMetric::Cosine, HnswConfig{}};
    ASSERT_TRUE(write_manifest(fs_, "/db", m));
  }

  Result<std::optional<SecondaryIndexBuildPlan>> plan(SecondaryIndexBuildRequest request) {
    return plan_secondary_index_build(fs_, "/db", mutex_, request, fake_fingerprint);
  }

  // Builds a request that matches declaration 7 or, for any other id, the target and kind of
  // declaration 3.
  static SecondaryIndexBuildRequest request_for(std::uint64_t index_id, std::vector<std::uint64_t> segments) {
    SecondaryIndexBuildRequest r;
    r.index_id = index_id;
    r.target = SecondaryIndexTarget{SecondaryIndexTarget::NodeProperty{1, index_id == 7 ? "a" : "b"}};
    r.kind = index_id == 7 ? SecondaryIndexKind::Equality : SecondaryIndexKind::Range;
    r.label_id = 1;
    r.fingerprint = 1000 + index_id;
    r.segment_ids = std::move(segments);
    return r;
  }

  FaultInjectingFileSystem fs_;
  std::mutex mutex_;
};

// The request asks for segments 9, 42 and 2. Segment 42 is not in the manifest and is dropped, and
// the rest come back sorted as 2, 9. Ready declarations are sorted by id (3, 7) and leave out
// Building 4, while the declarations list keeps all three with 7 first.
TEST_F(BuildPlanTest, PlansTheRequestedSegmentsInIdOrder) {
  auto p = plan(request_for(7, {9, 42, 2}));
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->segment_ids, (std::vector<std::uint64_t>{2, 9}));
  ASSERT_EQ((*p)->segments.size(), 2u);
  EXPECT_EQ((*p)->segments[0].id, 2u);
  EXPECT_EQ((*p)->segments[1].id, 9u);
  ASSERT_EQ((*p)->ready_declarations.size(), 2u);
  EXPECT_EQ((*p)->ready_declarations[0].index_id, 3u);
  EXPECT_EQ((*p)->ready_declarations[1].index_id, 7u);
  ASSERT_EQ((*p)->declarations.size(), 3u);
  EXPECT_EQ((*p)->declarations[0].index_id, 7u);
  EXPECT_EQ((*p)->declaration.index_id, 7u);
  EXPECT_EQ((*p)->dense_vector->dimension, 4u);
  // The mutex is released when the call returns.
  EXPECT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

TEST_F(BuildPlanTest, NothingToBuild) {
  struct Case {
    const char* what;
    std::function<void(SecondaryIndexBuildRequest&)> change;
  };
  // Each row breaks one match, and the result is an absent plan rather than an error. In the last
  // row neither 1 nor 3 is among the manifest's segments 5, 2 and 9.
  const std::vector<Case> cases = {
      {"unknown index", [](auto& r) { r.index_id = 99; }},
      {"target changed", [](auto& r) { r.target.target = SecondaryIndexTarget::NodeProperty{1, "other"}; }},
      {"kind changed", [](auto& r) { r.kind = SecondaryIndexKind::Range; }},
      {"fingerprint changed", [](auto& r) { r.fingerprint = 1; }},
      {"no segments", [](auto& r) { r.segment_ids.clear(); }},
      {"segments gone", [](auto& r) { r.segment_ids = {1, 3}; }},
  };
  for (const auto& c : cases) {
    SecondaryIndexBuildRequest r = request_for(7, {2});
    c.change(r);
    auto p = plan(r);
    ASSERT_TRUE(p) << c.what;
    EXPECT_FALSE(*p) << c.what;
  }
  // A declaration still Building is not planned.
  SecondaryIndexBuildRequest building = request_for(4, {2});
  // The request matches declaration 4 in target, kind, label and fingerprint, so its Building
  // state alone stops the plan.
  building.target = SecondaryIndexTarget{SecondaryIndexTarget::NodeProperty{2, "c"}};
  building.kind = SecondaryIndexKind::Equality;
  building.label_id = 2;
  auto p = plan(building);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

// With no manifest written, planning returns an error rather than an absent plan.
TEST(CatalogueStateBuildPlanTest, MissingManifestIsAnError) {
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/db", false));
  std::mutex mutex;
  auto p = plan_secondary_index_build(fs, "/db", mutex, SecondaryIndexBuildRequest{}, fake_fingerprint);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "manifest error: manifest missing");
}

}  // namespace
}  // namespace velvaroot
