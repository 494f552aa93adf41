// The layered read-view fixture shared by the merged-lookup tests: two segments, a frozen memtable and the
// active memtable, each changing what the older ones hold, so that every lookup has to take the newest
// source and honour deletions in between.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database_testing.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine/read/source_list.hpp"
#include "engine_testing.hpp"

namespace velvaroot::source_list_testing {

using testing::commit;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kKnows = 1;

inline WalOp weighted_node(LabelId label, std::string key, NodeId id, float weight) {
  WalOp op = node_op(label, std::move(key), id);
  std::get<WalOp::Node>(op.op).record.weight = weight;
  return op;
}

inline void flush_all(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  ASSERT_TRUE(reply) << reply.error().display();
}

inline void freeze(EngineHandle& engine) {
  auto access = engine->lock_runtime();
  ASSERT_TRUE(freeze_active_memtable(*access.runtime));
  ASSERT_TRUE(engine->publish_read_view(*access.runtime, PublicationLevel::kRebuildSources));
}

inline void commit_or_fail(EngineHandle& engine, std::vector<WalOp> ops) {
  auto ids = commit(engine, std::move(ops));
  ASSERT_TRUE(ids) << ids.error().display();
}

template <class T>
T value_or_fail(Result<T> result) {
  EXPECT_TRUE(result) << result.error().display();
  return result ? std::move(*result) : T{};
}

// Two segments, a frozen memtable and the active memtable, each changing what the older ones hold:
//   segment (oldest): nodes 1..6 keyed k1..k6; edges 1->2 (1), 2->3 (2), 3->4 (3), 4->5 (4), 5->6 (5)
//   segment (newer):  node 2 weight 2, node 5 re-keyed to "k5b", node 6 loses Person for City;
//                     edge 2 deleted, edge 5 updated to weight 0.25
//   frozen memtable:  node 3 deleted, node 1 weight 3; edge 3 deleted
//   active memtable:  node 4 deleted, node 2 weight 4; edge 4 deleted
class SourceListLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                           WalOp::EnsureEdgeLabel{"KNOWS", 0}};
    for (NodeId id = 1; id <= 6; ++id) ops.push_back(node_op(kPerson, "k" + std::to_string(id)));
    for (NodeId id = 1; id <= 5; ++id) ops.push_back(edge_op(id, id + 1, kKnows));
    commit_or_fail(engine_, std::move(ops));
    flush_all(engine_);

    WalOp edge5 = edge_op(5, 6, kKnows, 5);
    std::get<WalOp::Edge>(edge5.op).record.weight = 0.25f;
    commit_or_fail(engine_, {weighted_node(kPerson, "k2", 2, 2.0f), node_op(kPerson, "k5b", 5),
                             node_op(kCity, "k6", 6), WalOp::DeleteEdge{2, 2000}, edge5});
    flush_all(engine_);

    commit_or_fail(engine_, {WalOp::DeleteEdge{3, 2000}, WalOp::DeleteNode{3, 2000},
                             weighted_node(kPerson, "k1", 1, 3.0f)});
    freeze(engine_);

    commit_or_fail(engine_, {WalOp::DeleteEdge{4, 2000}, WalOp::DeleteNode{4, 2000},
                             weighted_node(kPerson, "k2", 2, 4.0f)});
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    ASSERT_EQ(view_->sources().segments.size(), 2u);
    ASSERT_EQ(view_->sources().frozen.size(), 1u);
  }

  SourceList list() const { return SourceList::of_view(*view_, view_->published_seq()); }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot::source_list_testing
