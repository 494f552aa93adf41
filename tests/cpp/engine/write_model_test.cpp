// Random sequences of node writes checked against a plain model of node identity: a node is found by any
// (label, key) pair it holds, an upsert replaces everything but id, key and created_at, label changes keep
// keys unique per label, deletions free the node's pairs. Flushes are interleaved so that lookups must
// merge memtables and segments, and the database is reopened at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "write_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;

// Expected state of one node: its label names, its key and the last "v" written to it.
struct ModelNode {
  std::set<std::string> labels;
  std::string key;
  std::int64_t value = 0;
};

// Ids are expected to be handed out consecutively from 1, so next_id predicts the id of the next
// new node.
class NodeModel {
 public:
  std::map<NodeId, ModelNode> nodes;
  NodeId next_id = 1;

  // The node the pairs resolve to; none for a new node; an error when they name two nodes.
  std::optional<std::optional<NodeId>> resolve(const std::vector<std::string>& labels, const std::string& key) const {
    // Outer nullopt means a conflict and an empty inner optional means a new node. Every node with
    // the same key is checked against every requested label; two distinct holders make a conflict,
    // e.g. node 1 holding (A,k) and node 2 holding (B,k) make {A,B} with k fail.
    std::optional<NodeId> found;
    for (const auto& [id, node] : nodes) {
      if (node.key != key) continue;
      for (const std::string& label : labels) {
        if (!node.labels.contains(label)) continue;
        if (found && *found != id) return std::nullopt;
        found = id;
      }
    }
    return found;
  }
};

// Label ids are turned into names and sorted through a set, so the text compares equal to the
// model's description whatever the token order.
std::string describe(const NodeRecord& record, EngineHandle& engine) {
  auto guard = engine->begin_read();
  std::set<std::string> names;
  for (const LabelId label : record.labels) names.insert(*guard->view().labels->node_labels.name_of(label));
  std::string text = record.key + " [";
  for (const std::string& name : names) text += name + " ";
  return text + "] " + std::to_string(record.props.find("v")->as_int());
}

std::string describe(const ModelNode& node) {
  std::string text = node.key + " [";
  for (const std::string& label : node.labels) text += label + " ";
  return text + "] " + std::to_string(node.value);
}

// Checks every id up to last_id: a deleted or never created id must have no stored node, and the
// node found anyway is printed.
void expect_matches(EngineHandle& engine, const NodeModel& model, NodeId last_id, std::uint32_t seed) {
  for (NodeId id = 1; id < last_id; ++id) {
    auto stored = node_of(engine, id);
    auto expected = model.nodes.find(id);
    if (expected == model.nodes.end()) {
      EXPECT_FALSE(stored) << "seed " << seed << " node " << id;
      if (stored) ADD_FAILURE() << describe(*stored, engine);
      continue;
    }
    ASSERT_TRUE(stored) << "seed " << seed << " node " << id;
    EXPECT_EQ(describe(*stored, engine), describe(expected->second)) << "seed " << seed << " node " << id;
  }
}

TEST(WriteModelTest, RandomNodeWritesMatchTheModel) {
  // VELVAROOT_TEST_SEED replays a failing run.
  const char* given = std::getenv("VELVAROOT_TEST_SEED");
  // With no seed given, a random one is drawn and printed with each failure so the run can be
  // replayed.
  const std::uint32_t seed = given != nullptr ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
  std::mt19937 rng(seed);
  const std::vector<std::string> label_names = {"A", "B", "C", "D"};
  const std::vector<std::string> keys = {"k0", "k1", "k2"};
  const std::string dir = make_temp_dir();
  NodeModel model;
  std::int64_t value = 0;
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    for (int step = 0; step < 400; ++step) {
      // Kinds 0–4 upsert, 5 adds a label, 6 removes one, 7 deletes; 5–7 do nothing on an empty
      // model, 8 never does anything and 9 flushes.
      const int kind = static_cast<int>(rng() % 10);
      const std::string& key = keys[rng() % keys.size()];
      if (kind < 5) {
        std::vector<std::string> labels;
        for (const std::string& label : label_names) {
          // Each label is picked with chance 1/3; an empty set is refused by the engine, so one
          // label is forced in.
          if (rng() % 3 == 0) labels.push_back(label);
        }
        if (labels.empty()) labels.push_back(label_names[rng() % label_names.size()]);
        auto resolved = model.resolve(labels, key);
        auto written = upsert_node(as_database(engine), node_input(labels, key, props_of("v", ++value)));
        // A conflicting upsert must fail and leaves the model untouched.
        if (!resolved) {
          EXPECT_FALSE(written) << "seed " << seed << " step " << step;
          continue;
        }
        ASSERT_TRUE(written) << "seed " << seed << " step " << step << ": " << written.error().display();
        const NodeId id = resolved->value_or(model.next_id);
        EXPECT_EQ(*written, id) << "seed " << seed << " step " << step;
        if (!*resolved) ++model.next_id;
        // The label set is replaced by the requested one, so labels not named are dropped.
        model.nodes[id] = ModelNode{{labels.begin(), labels.end()}, key, value};
      } else if (kind < 8 && !model.nodes.empty()) {
        auto it = model.nodes.begin();
        std::advance(it, rng() % model.nodes.size());
        const NodeId id = it->first;
        ModelNode& node = it->second;
        const std::string& label = label_names[rng() % label_names.size()];
        if (kind == 5) {
          auto added = add_node_label(as_database(engine), id, label);
          const bool has = node.labels.contains(label);
          auto holder = model.resolve({label}, node.key);
          // Adding fails only when the label is new to this node and another node already holds
          // (label, key).
          if (!has && holder && *holder && **holder != id) {
            EXPECT_FALSE(added) << "seed " << seed << " step " << step;
            continue;
          }
          ASSERT_TRUE(added) << "seed " << seed << " step " << step << ": " << added.error().display();
          // True only when the label was not held before.
          EXPECT_EQ(*added, !has);
          node.labels.insert(label);
        } else if (kind == 6) {
          auto removed = remove_node_label(as_database(engine), id, label);
          const bool has = node.labels.contains(label);
          // Removing the only label is refused; removing a label not held succeeds with false.
          if (has && node.labels.size() == 1) {
            EXPECT_FALSE(removed) << "seed " << seed << " step " << step;
            continue;
          }
          ASSERT_TRUE(removed) << "seed " << seed << " step " << step;
          EXPECT_EQ(*removed, has);
          node.labels.erase(label);
        } else {
          ASSERT_TRUE(delete_node(as_database(engine), id));
          if (std::getenv("VELVAROOT_TEST_TRACE")) fprintf(stderr, "step %d delete %lu\n", step, id);
          model.nodes.erase(it);
        }
      } else if (kind == 9) {
        ASSERT_TRUE(flush_now(engine));
        if (std::getenv("VELVAROOT_TEST_TRACE")) fprintf(stderr, "step %d flush\n", step);
      }
    }
    // Checked before close so a mismatch points at the write path rather than at reopen.
    expect_matches(engine, model, model.next_id, seed);
    // Forced: the memtable part comes back through replay; graceful: everything through segments.
    ASSERT_TRUE(engine->close(/*force=*/seed % 2 == 0));
  }
  // Same options and directory; the model must match again after recovery.
  EngineHandle engine = open_or_die(dir, immediate_options());
  expect_matches(engine, model, model.next_id, seed);
}

}  // namespace
}  // namespace velvaroot
