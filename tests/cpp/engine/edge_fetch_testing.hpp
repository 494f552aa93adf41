// A view for the edge reads beneath graph-row expansion: edges around one hub node spread over two
// segments, a frozen memtable and the active memtable, with later sources deleting, moving, relabelling and
// rewriting what earlier ones hold.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/read/read_pruning.hpp"
#include "source_list_testing.hpp"

namespace velvaroot::edge_fetch_testing {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kPerson = 1;
constexpr LabelId kKnows = 1;
constexpr LabelId kLikes = 2;

//   segment (oldest): nodes 1..8; e1 1->2 K, e2 1->3 K, e3 1->3 K (parallel to e2), e4 1->4 L, e5 2->1 K,
//                     e6 5->6 K, e7 7->8 K
//   segment (newer):  e2 deleted, e4 relabelled to K, e6 moved to 5->7, node 8 deleted
//   frozen memtable:  e8 1->5 L, node 6 deleted
//   active memtable:  e9 3->1 K, e1 rewritten (weight 0.75), node 7 rewritten with weight 0.5
class EdgeFetchLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                           WalOp::EnsureEdgeLabel{"LIKES", 0}};
    for (NodeId id = 1; id <= 8; ++id) ops.push_back(node_op(kPerson, "p" + std::to_string(id)));
    ops.push_back(edge_op(1, 2, kKnows));
    ops.push_back(edge_op(1, 3, kKnows));
    ops.push_back(edge_op(1, 3, kKnows));
    ops.push_back(edge_op(1, 4, kLikes));
    ops.push_back(edge_op(2, 1, kKnows));
    ops.push_back(edge_op(5, 6, kKnows));
    ops.push_back(edge_op(7, 8, kKnows));
    commit_or_fail(engine_, std::move(ops));
    flush_all(engine_);

    commit_or_fail(engine_, {WalOp::DeleteEdge{2, 2000}, edge_op(1, 4, kKnows, 4), edge_op(5, 7, kKnows, 6),
                             WalOp::DeleteNode{8, 2000}});
    flush_all(engine_);

    commit_or_fail(engine_, {edge_op(1, 5, kLikes), WalOp::DeleteNode{6, 2000}});
    freeze(engine_);

    WalOp e1 = edge_op(1, 2, kKnows, 1);
    std::get<WalOp::Edge>(e1.op).record.weight = 0.75f;
    WalOp n7 = node_op(kPerson, "p7", 7);
    std::get<WalOp::Node>(n7.op).record.weight = 0.5f;
    commit_or_fail(engine_, {edge_op(3, 1, kKnows), std::move(e1), std::move(n7)});
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    ASSERT_EQ(view_->sources().segments.size(), 2u);
    ASSERT_EQ(view_->sources().frozen.size(), 1u);
  }

  SeqNo seq() const { return view_->published_seq(); }
  SourceList list() const { return SourceList::of_view(*view_, seq()); }

  // Hides Person nodes of weight at most 0.6 (node 7 in the active memtable), whatever their age.
  static CompiledPrunePolicy light_person_policy() {
    CompiledPrunePolicy p;
    p.has_max_weight = 1;
    p.max_weight = 0.6f;
    p.has_label = 1;
    p.label = kPerson;
    return p;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot::edge_fetch_testing
