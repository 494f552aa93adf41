// Label token allocation within one request, the merge of requested pairs into a manifest, and the
// registration of pairs that catalogue operations write to the manifest themselves.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

// Registers every pair through the two registry calls, each expected to succeed, so a fixture with
// a conflicting pair fails here rather than in the test body.
LabelTokenRegistry registry_with(std::vector<LabelTokenPair> nodes, std::vector<LabelTokenPair> edges) {
  LabelTokenRegistry registry;
  for (const auto& [name, token] : nodes) EXPECT_TRUE(register_node_label_token(registry, name, token, false, 0));
  for (const auto& [name, token] : edges) EXPECT_TRUE(register_edge_label_token(registry, name, token, false, 0));
  return registry;
}

TEST(LabelTokenAllocatorTest, NewNamesGetConsecutiveTokensPerSpace) {
  // Allocation continues one past the highest registered token in each space: "Other" holds node
  // token 4, so new node names start at 5; edge token 1 is taken, so the edge space starts at 2.
  const LabelTokenRegistry registry = registry_with({{"Known", 1}, {"Other", 4}}, {{"E", 1}});
  LabelTokenAllocator allocator(registry);
  // Known names answer their token without a new check; a new name is allocated once however often named.
  EXPECT_EQ(*allocator.node_label_token_get_or_allocate("Known"), 1u);
  // A repeated new name gets the same token back, so "Y" gets 6 rather than 7.
  EXPECT_EQ(*allocator.node_label_token_get_or_allocate("X"), 5u);
  EXPECT_EQ(*allocator.node_label_token_get_or_allocate("X"), 5u);
  EXPECT_EQ(*allocator.node_label_token_get_or_allocate("Y"), 6u);
  // The edge space counts on its own, so the same name "X" gets edge token 2 while it holds node
  // token 5.
  EXPECT_EQ(*allocator.edge_label_token_get_or_allocate("X"), 2u);
  // The refused name takes no token: the ops below list only X and Y among node names.
  EXPECT_EQ(allocator.node_label_token_get_or_allocate("bad ").error().display(),
            "invalid operation: label token name must not contain leading or trailing whitespace");
  std::vector<WalOp> ops;
  // Only names the allocator created produce ops, so "Known" is absent; the expected list has node
  // ops before edge ops, each in allocation order.
  append_label_token_ops(allocator, ops);
  EXPECT_EQ(ops, (std::vector<WalOp>{WalOp::EnsureNodeLabel{"X", 5}, WalOp::EnsureNodeLabel{"Y", 6},
                                     WalOp::EnsureEdgeLabel{"X", 2}}));

  // Peeking changes nothing.
  EXPECT_EQ(node_label_token_peek(registry, "Known")->token, 1u);
  EXPECT_FALSE(node_label_token_peek(registry, "Known")->is_new);
  EXPECT_EQ(node_label_token_peek(registry, "Z")->token, 5u);
  EXPECT_TRUE(edge_label_token_peek(registry, "F")->is_new);

  // An exhausted space refuses new names and still answers known ones.
  LabelTokenRegistry full = registry_with({{"Known", 1}}, {});
  // With the counter at the largest LabelId, the space counts as exhausted for any new name.
  full.next_node_label_id = std::numeric_limits<LabelId>::max();
  LabelTokenAllocator exhausted(full);
  EXPECT_EQ(*exhausted.node_label_token_get_or_allocate("Known"), 1u);
  EXPECT_EQ(exhausted.node_label_token_get_or_allocate("New").error().display(),
            "invalid operation: node label token ID space exhausted");
  // Peeking reports the same exhaustion as allocating.
  EXPECT_EQ(node_label_token_peek(full, "New").error().display(),
            "invalid operation: node label token ID space exhausted");
}

// Each case checks requested pairs against a copy of one manifest holding node A=5 and edge E=2,
// with counters 6 and 3.
TEST(LabelTokenAllocatorTest, ConflictCheckAgainstAManifest) {
  ManifestState base;
  base.node_label_tokens = {{"A", 5}};
  base.edge_label_tokens = {{"E", 2}};
  base.next_node_label_id = 6;
  base.next_edge_label_id = 3;
  struct Case {
    std::vector<LabelTokenPair> nodes;
    std::vector<LabelTokenPair> edges;
    std::string outcome;
    LabelId next_node;
  };
  // A pair already present is accepted as is; B=9 is new and moves the node counter to 10, one
  // past it; the failing cases clash by name or by id and leave the counter at 6.
  const Case cases[] = {
      {{{"A", 5}}, {}, "ok", 6},
      {{{"B", 9}}, {}, "ok", 10},
      {{{"A", 7}}, {}, "manifest error: node label token conflict: label 'A' already has label_id 5, not 7", 6},
      {{{"B", 5}}, {}, "manifest error: node label token conflict: label_id 5 is assigned to both 'A' and 'B'", 6},
      {{}, {{"E", 3}}, "manifest error: edge-label token conflict: edge label 'E' already has label_id 2, not 3", 6},
      {{}, {{"F", 2}}, "manifest error: edge-label token conflict: label_id 2 is assigned to both 'E' and 'F'", 6},
      {{{"", 3}}, {}, "invalid operation: label token name must not be empty", 6},
  };
  for (const Case& c : cases) {
    // Fresh copy per case, so a case that moved the counter cannot affect the next one.
    ManifestState manifest = base;
    Status checked = label_token_conflict_check(manifest, c.nodes, c.edges);
    // A successful Status converts to true and is shown as "ok".
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.outcome);
    EXPECT_EQ(manifest.next_node_label_id, c.next_node) << c.outcome;
  }
}

TEST(LabelTokenAllocatorTest, RegisterTokensReachesRegistryAndManifestCopy) {
  // Runtime built by the shared test helper; the test reads its label registry and its manifest
  // copy.
  auto runtime = testing::make_test_runtime();
  const ManifestState before = runtime->manifest;
  // Empty lists are accepted and leave the manifest exactly as it was.
  ASSERT_TRUE(label_registry_register_tokens(*runtime, {}, {}));
  EXPECT_EQ(runtime->manifest, before);

  // Registration reaches both the registry catalogue and the manifest copy; the node counter goes
  // to 4, one past token 3.
  ASSERT_TRUE(label_registry_register_tokens(*runtime, {{"A", 3}}, {{"E", 1}}));
  EXPECT_EQ(runtime->labels->registry.catalog.node_labels.id_of("A"), 3u);
  EXPECT_EQ(runtime->manifest.node_label_tokens.at("A"), 3u);
  EXPECT_EQ(runtime->manifest.edge_label_tokens.at("E"), 1u);
  EXPECT_EQ(runtime->manifest.next_node_label_id, 4u);

  // A pair that contradicts the registry fails; the pairs before it stay registered.
  Status refused = label_registry_register_tokens(*runtime, {{"B", 4}, {"A", 9}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CorruptWal);
  EXPECT_EQ(runtime->labels->registry.catalog.node_labels.id_of("B"), 4u);
  EXPECT_EQ(runtime->manifest.node_label_tokens.at("B"), 4u);
}

}  // namespace
}  // namespace velvaroot
