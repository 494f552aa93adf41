/*
 * Checks the registry that binds label names to ids, kept separately for nodes and edges, through
 * its three ways in: direct registration, building from a manifest, and applying logged write
 * operations. Results are compared as text, either "ok" or an error's debug form, so both the
 * error kind and the exact message are pinned. Most tests also check that a refused call leaves
 * the registry exactly as before, and, where one is passed, the in-memory manifest too. When
 * registration tracks a generation, the registry keeps the lowest generation seen for each name.
 */
#include "engine/manifest/label_registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/manifest/manifest.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {
namespace {

// Selects which of the two token spaces a helper call targets.
enum class Space { Node, Edge };

// Sends one call to the node or the edge registration function, so a single table can drive both
// spaces; by default the token is untracked and carries generation 0.
Status reg(LabelTokenRegistry& r, Space space, std::string_view name, LabelId id, bool track = false,
           std::uint64_t generation = 0) {
  return space == Space::Node ? register_node_label_token(r, name, id, track, generation)
                              : register_edge_label_token(r, name, id, track, generation);
}

// Flattens a status to "ok" or to the error's debug text, so the kind and the message are compared
// in one string.
std::string outcome(const Status& s) { return s ? "ok" : s.error().debug_repr(); }

TEST(LabelTokenRegistryTest, RegistrationTablePerSpace) {
  struct Step {
    std::string name;
    LabelId id;
    std::string node_outcome;
    std::string edge_outcome;
  };
  // Each step runs on the registry the earlier steps left (Person is bound to 3 by the first).
  const std::vector<Step> steps = {
      {"Person", 3, "ok", "ok"},
      {"Person", 3, "ok", "ok"},
      {"Person", 4,
       "CorruptWal(\"node label token conflict: label 'Person' is assigned to both label_id 3 and 4\")",
       "CorruptWal(\"edge-label token conflict: edge label 'Person' is assigned to both label_id 3 and 4\")"},
      {"Company", 3, "CorruptWal(\"node label token conflict: label_id 3 is assigned to both 'Person' and 'Company'\")",
       "CorruptWal(\"edge-label token conflict: label_id 3 is assigned to both 'Person' and 'Company'\")"},
      {"Valid", 0, "InvalidOperation(\"node label token ID 0 is reserved\")",
       "InvalidOperation(\"edge-label token ID 0 is reserved\")"},
      // The name rule comes before the id is looked at.
      {"", 0, "InvalidOperation(\"label token name must not be empty\")",
       "InvalidOperation(\"label token name must not be empty\")"},
      {"Person ", 3, "InvalidOperation(\"label token name must not contain leading or trailing whitespace\")",
       "InvalidOperation(\"label token name must not contain leading or trailing whitespace\")"},
  };
  for (const Space space : {Space::Node, Space::Edge}) {
    LabelTokenRegistry r;
    for (const Step& step : steps) {
      // The whole registry is copied before each call, so a refusal can be compared field by field
      // against what it was.
      const LabelTokenRegistry before = r;
      const Status s = reg(r, space, step.name, step.id);
      // Streaming the name and id labels the step that failed.
      EXPECT_EQ(outcome(s), space == Space::Node ? step.node_outcome : step.edge_outcome) << step.name << step.id;
      if (!s) {
        // A refusal changes nothing.
        EXPECT_EQ(r.node_names, before.node_names);
        EXPECT_EQ(r.edge_names, before.edge_names);
        EXPECT_EQ(r.next_node_label_id, before.next_node_label_id);
        EXPECT_EQ(r.next_edge_label_id, before.next_edge_label_id);
      }
    }
  }
}

// The same name and id can exist in both spaces at once. Names iterate in byte order, and each
// space's next id becomes one past the largest id registered in it.
TEST(LabelTokenRegistryTest, SpacesAreIndependentAndOrdered) {
  LabelTokenRegistry r;
  ASSERT_TRUE(reg(r, Space::Node, "Person", 3));
  ASSERT_TRUE(reg(r, Space::Edge, "Person", 3));
  ASSERT_TRUE(reg(r, Space::Node, "apple", 1));
  ASSERT_TRUE(reg(r, Space::Node, "Zebra", 2));
  // Byte order puts capitals first, so "Zebra" sorts before "apple".
  EXPECT_EQ(r.node_names, (LabelTokenRegistry::NameMap{{"Person", 3}, {"Zebra", 2}, {"apple", 1}}));
  EXPECT_EQ(r.edge_names, (LabelTokenRegistry::NameMap{{"Person", 3}}));
  EXPECT_EQ(*r.catalog.node_labels.name_of(2), "Zebra");
  EXPECT_EQ(r.catalog.edge_labels.id_of("Person"), 3u);
  // Node ids 1, 2 and 3 were registered, so next is 4; the edge space reaches 4 from its single id
  // 3.
  EXPECT_EQ(r.next_node_label_id, 4u);
  EXPECT_EQ(r.next_edge_label_id, 4u);
  // Registering the largest id leaves the next id at that maximum instead of wrapping past it to
  // 0.
  ASSERT_TRUE(reg(r, Space::Node, "Max", std::numeric_limits<LabelId>::max()));
  EXPECT_EQ(r.next_node_label_id, std::numeric_limits<LabelId>::max());
}

// Tracked registrations with generations 9, then 5, then 7 keep 5. Only tracked calls count, and
// tracking is held per space.
TEST(LabelTokenRegistryTest, GenerationTrackingKeepsTheLowest) {
  LabelTokenRegistry r;
  ASSERT_TRUE(reg(r, Space::Node, "Person", 3, true, 9));
  ASSERT_TRUE(reg(r, Space::Node, "Person", 3, true, 5));
  ASSERT_TRUE(reg(r, Space::Node, "Person", 3, true, 7));
  ASSERT_TRUE(reg(r, Space::Node, "Person", 3, false, 1));  // untracked: no effect on the generation
  EXPECT_EQ(r.node_label_generations.at("Person"), 5u);
  EXPECT_FALSE(r.edge_label_generations.contains("Person"));
}

// The check copies names and next ids as the manifest holds them, even 10 and 8, which lie beyond
// the highest ids used, and starts with no generations. An id bound to two names fails, and its
// display carries the manifest error prefix.
TEST(LabelTokenRegistryTest, BuiltFromTheManifest) {
  ManifestState m = ManifestState::new_database();
  m.node_label_tokens = {{"B", 2}, {"A", 1}};
  m.edge_label_tokens = {{"KNOWS", 7}};
  m.next_node_label_id = 10;
  m.next_edge_label_id = 8;
  auto r = manifest_label_tokens_check(m);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->node_names, m.node_label_tokens);
  EXPECT_EQ(r->edge_names, m.edge_label_tokens);
  EXPECT_EQ(*r->catalog.edge_labels.name_of(7), "KNOWS");
  EXPECT_TRUE(r->node_label_generations.empty());
  EXPECT_EQ(r->next_node_label_id, 10u);
  EXPECT_EQ(r->next_edge_label_id, 8u);

  m.node_label_tokens = {{"A", 4}, {"B", 4}};
  auto conflict = manifest_label_tokens_check(m);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "manifest error: node label token conflict: label_id 4 is assigned to both 'A' and 'B'");
  m.node_label_tokens = {};
  m.edge_label_tokens = {{"X", 1}, {"Y", 1}};
  conflict = manifest_label_tokens_check(m);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "manifest error: edge-label token conflict: label_id 1 is assigned to both 'X' and 'Y'");
}

// Builds a node write with record id 1 whose label set comes from the given ids; value() expects
// the set to be built.
WalOp node_op(std::vector<LabelId> labels) {
  WalOp::Node n;
  n.record.id = 1;
  n.record.labels = NodeLabelSet::from_ids(labels).value();
  return WalOp(std::move(n));
}

// Builds an edge write with record id 1 carrying a single label id.
WalOp edge_op(LabelId label) {
  WalOp::Edge e;
  e.record.id = 1;
  e.record.label_id = label;
  return WalOp(std::move(e));
}

// Two ensure operations at generation 6 register Person as node id 2 and KNOWS as edge id 1, so
// the next node id then reads 3.
TEST(LabelTokenRegistryTest, ApplyingLoggedOperations) {
  LabelTokenRegistry r;
  ManifestState in_memory = ManifestState::new_database();
  ASSERT_TRUE(apply_label_token_op(r, in_memory, WalOp(WalOp::EnsureNodeLabel{"Person", 2}), 6));
  ASSERT_TRUE(apply_label_token_op(r, in_memory, WalOp(WalOp::EnsureEdgeLabel{"KNOWS", 1}), 6));
  // A successful ensure brings the registry's tokens into the in-memory manifest at once.
  EXPECT_EQ(in_memory.node_label_tokens, (LabelTokenNameMap{{"Person", 2}}));
  EXPECT_EQ(in_memory.edge_label_tokens, (LabelTokenNameMap{{"KNOWS", 1}}));
  EXPECT_EQ(in_memory.next_node_label_id, 3u);
  EXPECT_EQ(r.node_label_generations.at("Person"), 6u);

  struct Case {
    WalOp op;
    std::string expected;
  };
  // A node write passes only if every label id is known. For {2, 9, 5} the error names 5, the
  // lower unknown id, not 9, the first unknown one given. Deletes pass without a catalogue check,
  // batch markers are refused as ops, and binding id 2 to a new name is a conflict.
  const std::vector<Case> cases = {
      {node_op({2}), "ok"},
      {node_op({1, 2, 5}), "InvalidOperation(\"node label_id 1 does not exist in the node label catalog\")"},
      {node_op({2, 9, 5}), "InvalidOperation(\"node label_id 5 does not exist in the node label catalog\")"},
      {edge_op(1), "ok"},
      {edge_op(2), "InvalidOperation(\"edge-label label_id 2 does not exist in the edge-label catalog\")"},
      {WalOp(WalOp::DeleteNode{1, 0}), "ok"},
      {WalOp(WalOp::DeleteEdge{1, 0}), "ok"},
      {WalOp(WalOp::BeginAtomicBatch{1, 2}),
       "InvalidOperation(\"WAL atomic batch markers cannot be applied as normal write ops\")"},
      {WalOp(WalOp::CommitAtomicBatch{1, 2}),
       "InvalidOperation(\"WAL atomic batch markers cannot be applied as normal write ops\")"},
      {WalOp(WalOp::EnsureNodeLabel{"Company", 2}),
       "CorruptWal(\"node label token conflict: label_id 2 is assigned to both 'Person' and 'Company'\")"},
  };
  // Each case runs at generation 7 and, whether accepted or refused, must leave the manifest and
  // the node names unchanged: none of them adds a token.
  for (const auto& c : cases) {
    const ManifestState manifest_before = in_memory;
    const LabelTokenRegistry::NameMap names_before = r.node_names;
    EXPECT_EQ(outcome(apply_label_token_op(r, in_memory, c.op, 7)), c.expected) << c.expected;
    EXPECT_EQ(in_memory, manifest_before);
    EXPECT_EQ(r.node_names, names_before);
  }
}

}  // namespace
}  // namespace velvaroot
