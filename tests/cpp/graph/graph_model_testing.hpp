// The seeded random graph the graph model tests check the graph operations against: nodes and edges written
// over four sources, oldest first (two segments, a frozen memtable, the active memtable), later sources
// rewriting, invalidating and deleting what older ones hold, with a plain copy of what was written for the
// tests' own reference computations. One seed always gives one graph for one shape.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/source_list_testing.hpp"

namespace velvaroot::graph_model_testing {

// The query time of the model tests; edge validity bounds fall around it.
inline constexpr std::int64_t kAt = 50'000;
inline constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();
inline constexpr LabelId kLabelN = 1;  // every node
inline constexpr LabelId kLabelM = 2;  // some nodes, when the shape asks for it
inline constexpr LabelId kLabelA = 1;
inline constexpr LabelId kLabelB = 2;
// The prune policy of pruned_view() hides nodes of this weight or less; light nodes weigh 0.25.
inline constexpr float kPruneMaxWeight = 0.3f;

struct ModelEdge {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
  float weight = 1.0f;
  // Property "w", written only when the shape asks for it.
  std::int64_t prop = 1;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = kOpenEnd;
  bool deleted = false;
};

struct ModelNode {
  float weight = 1.0f;
  bool has_m = false;
  bool deleted = false;
};

struct RandomGraphShape {
  NodeId nodes = 0;
  int first_edges = 0;  // edges written into the oldest source
  int later_edges = 0;  // edges written into each later source
  int rewrites = 0;     // rewrite-or-delete attempts on existing edges in each later source
  bool second_node_label = false;  // about a third of the nodes also carry label M
  float weight_step = 1.0f;        // edge weights are 1 to 4 times this
  bool edge_prop = false;          // edges carry an integer property "w" of 1 to 4
};

class RandomGraphModel {
 protected:
  // Writes the graph of `seed` into a fresh database (any earlier model is dropped) and takes its view.
  void build(std::uint32_t seed, const RandomGraphShape& shape) {
    nodes_.clear();
    edges_.clear();
    next_edge_ = 1;
    std::mt19937 rng(seed);
    engine_ = testing::open_or_die(testing::make_temp_dir(), testing::immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> labels{WalOp::EnsureNodeLabel{"N", 0}};
    if (shape.second_node_label) labels.push_back(WalOp::EnsureNodeLabel{"M", 0});
    labels.push_back(WalOp::EnsureEdgeLabel{"A", 0});
    labels.push_back(WalOp::EnsureEdgeLabel{"B", 0});
    source_list_testing::commit_or_fail(engine_, std::move(labels));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<WalOp> ops;
    for (NodeId id = 1; id <= shape.nodes; ++id) {
      WalOp op = testing::node_op(kLabelN, "k" + std::to_string(id), id);
      NodeRecord& record = std::get<WalOp::Node>(op.op).record;
      ModelNode node;
      node.weight = pick(5) == 0 ? 0.25f : 1.0f;
      if (shape.second_node_label) node.has_m = pick(3) == 0;
      record.weight = node.weight;
      if (node.has_m) record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{kLabelN, kLabelM});
      nodes_[id] = node;
      ops.push_back(std::move(op));
    }
    for (int phase = 0; phase < 4; ++phase) {
      const int new_edges = phase == 0 ? shape.first_edges : shape.later_edges;
      for (int i = 0; i < new_edges; ++i) {
        const std::vector<NodeId> live = live_nodes();
        ModelEdge e;
        e.id = next_edge_++;
        e.from = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        e.to = pick(12) == 0 ? e.from : live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        e.label = pick(3) == 0 ? kLabelB : kLabelA;
        randomize(e, rng, shape);
        ops.push_back(edge_write(e, shape));
        edges_[e.id] = e;
      }
      if (phase > 0) {
        for (int i = 0; i < shape.rewrites; ++i) {
          ModelEdge& e = edges_[1 + static_cast<EdgeId>(pick(static_cast<int>(next_edge_ - 1)))];
          if (e.deleted || nodes_[e.from].deleted || nodes_[e.to].deleted) continue;
          if (pick(3) == 0) {
            e.deleted = true;
            ops.push_back(WalOp::DeleteEdge{e.id, 2000});
          } else {
            randomize(e, rng, shape);
            ops.push_back(edge_write(e, shape));
          }
        }
        const NodeId victim = 1 + static_cast<NodeId>(pick(static_cast<int>(shape.nodes)));
        if (!nodes_[victim].deleted && pick(2) == 0) {
          nodes_[victim].deleted = true;
          ops.push_back(WalOp::DeleteNode{victim, 2000});
        }
      }
      source_list_testing::commit_or_fail(engine_, std::move(ops));
      ops.clear();
      if (phase < 2) source_list_testing::flush_all(engine_);
      if (phase == 2) source_list_testing::freeze(engine_);
    }
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    ASSERT_EQ(view_->sources().segments.size(), 2u);
    ASSERT_EQ(view_->sources().frozen.size(), 1u);
  }

  // The same view with a policy that hides every node of weight kPruneMaxWeight or less.
  ReadView pruned_view() const {
    auto sources = std::make_shared<PublishedReadSources>(view_->sources());
    sources->prune_policies = {{"light", ResolvedPrunePolicy{std::nullopt, kPruneMaxWeight, std::nullopt}}};
    auto core = std::make_shared<ReadViewCore>(*view_->core);
    core->sources = sources;
    ReadView view = *view_;
    view.core = core;
    return view;
  }

  std::vector<NodeId> live_nodes() const {
    std::vector<NodeId> live;
    for (const auto& [id, node] : nodes_) {
      if (!node.deleted) live.push_back(id);
    }
    return live;
  }

  bool visible(NodeId id, bool pruned) const {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.deleted) return false;
    return !pruned || it->second.weight > kPruneMaxWeight;
  }

  // The edges a reader sees at `at` through `labels` (empty: all), between visible nodes, by id.
  std::vector<ModelEdge> usable(std::int64_t at, const std::set<LabelId>& labels, bool pruned) const {
    std::vector<ModelEdge> out;
    for (const auto& [id, e] : edges_) {
      if (e.deleted || !visible(e.from, pruned) || !visible(e.to, pruned)) continue;
      if (!(e.valid_from <= at && at < e.valid_to)) continue;
      if (!labels.empty() && !labels.contains(e.label)) continue;
      out.push_back(e);
    }
    return out;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  std::map<NodeId, ModelNode> nodes_;
  std::map<EdgeId, ModelEdge> edges_;
  EdgeId next_edge_ = 1;

 private:
  // Updates keep the label: an edge's label is part of its identity, as its endpoints are.
  static void randomize(ModelEdge& e, std::mt19937& rng, const RandomGraphShape& shape) {
    e.weight = static_cast<float>(1 + rng() % 4) * shape.weight_step;
    if (shape.edge_prop) e.prop = static_cast<std::int64_t>(1 + rng() % 4);
    const unsigned validity = rng() % 8;
    e.valid_from = validity == 0 ? kAt + 1 : (validity == 1 ? kAt : 0);
    e.valid_to = validity == 2 ? kAt : (validity == 3 ? kAt + 1 : kOpenEnd);
  }

  static WalOp edge_write(const ModelEdge& e, const RandomGraphShape& shape) {
    WalOp op = testing::edge_op(e.from, e.to, e.label, e.id);
    EdgeRecord& record = std::get<WalOp::Edge>(op.op).record;
    record.weight = e.weight;
    record.valid_from = e.valid_from;
    record.valid_to = e.valid_to;
    if (shape.edge_prop) record.props.set("w", PropValue::integer(e.prop));
    return op;
  }
};

}  // namespace velvaroot::graph_model_testing
