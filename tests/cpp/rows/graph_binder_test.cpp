// The binder loads exactly the fields the needs ask for, once per alias, into rows that matching bound by
// id: over a segment and the memtable, with a node deleted after matching, path needs that ask for the
// start only, and aliases the scope does not know.
#include <gtest/gtest.h>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Builds a node-write op whose key is "n" followed by the id and sets an integer property v and a
// string property w, so a test can see that only the selected key is loaded.
WalOp node_with_props(NodeId id, std::int64_t v, std::string w) {
  WalOp op = node_op(1, "n" + std::to_string(id), id);
  // std::get throws if node_op did not produce a Node op; the record is edited in place before the
  // op is returned.
  auto& record = std::get<WalOp::Node>(op.op).record;
  record.props.set("v", PropValue::integer(v));
  record.props.set("w", PropValue::string(std::move(w)));
  return op;
}

// Builds an edge with fixed label id, weight and timestamps and one integer property v; the test
// reads back label KNOWS, created_at 1000 and weight 2.5.
WalOp edge_op(EdgeId id, NodeId from, NodeId to, std::int64_t v) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 2.5f;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  r.props.set("v", PropValue::integer(v));
  return WalOp::Edge{r};
}

class GraphBinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    // First batch: nodes 1 and 2 and edge 1 from 1 to 2, flushed right after so they are read from
    // a segment.
    commit_or_fail(engine_, {node_with_props(1, 10, "x"), node_with_props(2, 20, "y"), edge_op(1, 1, 2, 7)});
    flush_all(engine_);
    // Second batch stays unflushed: node 3, edge 2 from 2 to 3, and the deletion of node 2 at time
    // 2000; rows built later still name node 2, so hydration meets an id whose record is gone.
    commit_or_fail(engine_, {node_with_props(3, 30, "z"), edge_op(2, 2, 3, 8), WalOp::DeleteNode{2, 2000}});
    // Each alias is the first of its kind, so a, r and p each take slot 0 of their kind's vector,
    // which row() relies on; only p is nullable.
    a_ = *scope_.assign_alias("a", GraphRowSlotKind::Node, false);
    r_ = *scope_.assign_alias("r", GraphRowSlotKind::Edge, false);
    p_ = *scope_.assign_alias("p", GraphRowSlotKind::Path, true);
  }

  Status hydrate(std::vector<GraphBindingRow>& rows, const GraphOutputNeeds& needs) {
    // Reads the current view at its published sequence, so both batches, the delete included, are
    // visible.
    auto view = engine_->current_view();
    const QueryReadContext ctx(*view, view->published_seq());
    return graph_rows_hydrate_bindings(ctx.sources, *view->labels, rows, scope_, needs);
  }

  // A row with node a and edge r bound by id but not loaded, and the path slot explicitly null;
  // hydrate fills the unloaded bindings in place.
  GraphBindingRow row(NodeId a, EdgeId r) {
    GraphBindingRow out = GraphBindingRow::for_scope(scope_);
    out.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(a));
    out.edges[0] = GraphSlot<GraphEdgeBinding>::bound(GraphEdgeBinding::unloaded(r));
    out.paths[0] = GraphSlot<GraphPathBinding>::null();
    return out;
  }

  EngineHandle engine_;
  GraphBindingScope scope_;
  GraphSlotRef a_, r_, p_;
};

TEST_F(GraphBinderTest, LoadsOnlySelectedFieldsAndLeavesVanishedRecordsIdOnly) {
  std::vector<GraphBindingRow> rows = {row(1, 1), row(2, 2), row(3, 1)};
  GraphOutputNeeds needs;
  // Only property v is asked for; with these flags the node comes back with key and labels but no
  // created_at, as checked below.
  needs.nodes["a"] = GraphNodeNeeds{PropertySelection::keys({"v"}), true, false};
  needs.nodes["ghost"] = GraphNodeNeeds{};  // no slot: ignored
  // An empty property selection still yields a present, empty property map, and with this flag
  // created_at is loaded.
  needs.edges["r"] = GraphEdgeNeeds{PropertySelection::none(), true};
  ASSERT_TRUE(hydrate(rows, needs));

  const auto& n1 = rows[0].nodes[0].content;
  ASSERT_TRUE(n1.loaded());
  ASSERT_TRUE(n1.value->props);
  EXPECT_EQ(n1.value->props->size(), 1u);  // "w" was not asked for
  EXPECT_TRUE(n1.value->props->contains("v"));
  EXPECT_EQ(n1.value->key, "n1");
  EXPECT_FALSE(n1.value->created_at);
  EXPECT_EQ(n1.value->labels, (std::vector<std::string>{"Person"}));
  // Node 2 was deleted after matching: no value, no error. Node 3 lives in the memtable.
  EXPECT_FALSE(rows[1].nodes[0].content.loaded());
  ASSERT_TRUE(rows[2].nodes[0].content.loaded());
  EXPECT_EQ(rows[2].nodes[0].content.value->key, "n3");

  // Edge 1 loads with created_at and no properties, once for both rows that bind it.
  const auto& e1 = rows[0].edges[0].content;
  ASSERT_TRUE(e1.loaded());
  EXPECT_EQ(e1.value->label, "KNOWS");
  EXPECT_EQ(e1.value->created_at, 1000);
  EXPECT_EQ(e1.value->weight, 2.5f);
  EXPECT_TRUE(e1.value->props && e1.value->props->empty());
  ASSERT_TRUE(rows[2].edges[0].content.loaded());
  EXPECT_EQ(rows[2].edges[0].content.value, e1.value);
}

TEST_F(GraphBinderTest, PathNeedsWithStartOnlyLoadTheFirstNode) {
  std::vector<GraphBindingRow> rows = {row(1, 1), row(1, 1)};
  // A path over nodes 1 and 3 through edge 9; with only the start requested, only nodes[0] gets
  // loaded.
  auto path = graph_path_binding_from_ids({1, 3}, {9});
  ASSERT_TRUE(path);
  rows[0].paths[0] = GraphSlot<GraphPathBinding>::bound(*path);  // rows[1] keeps a null path
  GraphOutputNeeds needs;
  GraphPathNeeds p;
  p.start = GraphNodeNeeds{PropertySelection::none()};
  needs.paths["p"] = p;
  ASSERT_TRUE(hydrate(rows, needs));
  const GraphPathBinding& bound = rows[0].paths[0].content;
  ASSERT_EQ(bound.nodes.size(), 2u);
  EXPECT_TRUE(bound.nodes[0].loaded());
  EXPECT_FALSE(bound.nodes[1].loaded());
  EXPECT_FALSE(bound.edges[0].loaded());
  // A null path slot stays null rather than being refused.
  EXPECT_EQ(rows[1].paths[0].state, GraphSlotState::Null);

  // An unbound path slot is refused.
  rows[1].paths[0] = GraphSlot<GraphPathBinding>{};
  auto refused = hydrate(rows, needs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row path slot 0 is unbound");
}

TEST_F(GraphBinderTest, WrongSlotKindIsRefused) {
  std::vector<GraphBindingRow> rows = {row(1, 1)};
  GraphOutputNeeds needs;
  // Asks for edge fields under alias a, which the scope holds as a node slot.
  needs.edges["a"] = GraphEdgeNeeds{};
  auto refused = hydrate(rows, needs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row binding slot has kind Node, expected Edge");
}

}  // namespace
}  // namespace velvaroot
