// Match stages over rows of an earlier stage, on a small store: Person nodes 1..4 keyed "a".."d", City
// node 5; KNOWS edges 1->2, 1->3, 2->3. Every stage here continues from rows that bind `a`.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_match_stage.hpp"
#include "query/node_planner.hpp"
#include "rows/graph_row_request_builders.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using source_list_testing::commit_or_fail;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Per-case settings: optional wraps the edge in an optional group with `where` as the group's
// filter; otherwise `where` is the query's WHERE. Both caps default to 100, above any row count
// here.
struct StageOptions {
  bool optional = false;
  std::optional<GraphExpr> where;
  std::uint64_t max_bindings = 100;
  std::uint64_t max_order = 100;
};

class PipelineMatchStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // Node label 1 is Person and 2 is City, so node 5, keyed "e", is the one City node.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             node_op(2, "e", 5), edge_op(1, 2, 1, 1), edge_op(1, 3, 1, 2), edge_op(2, 3, 1, 3)});
    // The view is taken after both commits, so every read sees the whole store.
    view_ = engine_->current_view();
    // The outer scope stands for the earlier stage: a is a node slot, and its third argument is
    // the same nullability flag the ValueTable test sets, false here.
    ASSERT_TRUE(outer_.assign_alias("a", GraphRowSlotKind::Node, false));
  }

  // (a:Person)-[e]->(b), optional as a whole when asked, over rows that bind a.
  Result<CompiledGraphRowQuery> compile(const StageOptions& o) {
    GraphRowQuery q;
    GraphNodePattern a = Node("a");
    // The Person filter on a is what drops the rows of City node 5 in the cases below.
    a.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
    q.nodes = {a, Node("b")};
    if (o.optional) {
      // In the optional form, the group filter decides which matches survive, while a row with no
      // surviving match stays with nulls.
      q.pieces = {Opt({Edge("a", "b", "e")}, o.where)};
    } else {
      q.pieces = {Edge("a", "b", "e")};
      q.where_ = o.where;
    }
    // A page limit of 10 is above the at most three rows any case produces.
    q.page.limit = 10;
    q.options.max_intermediate_bindings = o.max_bindings;
    q.options.max_order_materialization = o.max_order;
    // Passing &outer_ compiles the query against the earlier stage's scope, so a becomes a carried
    // slot.
    return graph_row_compile_query(q, {}, std::nullopt, {}, &outer_);
  }

  // Compiles, keeps the query in query_ so texts can look up slots, then builds one row per
  // incoming id with only a bound. Passing nullopt passes no rows at all, which differs from an
  // empty vector.
  Result<GraphMatchStageResult> run(const StageOptions& o, std::optional<std::vector<NodeId>> incoming) {
    auto q = compile(o);
    if (!q) return fail(std::move(q.error()));
    query_ = std::move(*q);
    std::optional<std::vector<GraphBindingRow>> rows;
    if (incoming) {
      rows.emplace();
      // The dereference relies on a being in scope, which the outer scope guarantees.
      const GraphSlotRef a = *query_.scope.lookup("a");
      for (NodeId id : *incoming) {
        GraphBindingRow row = GraphBindingRow::for_scope(query_.scope);
        // Only the node id is bound (unloaded), so a filter that reads a field forces a load; this
        // is what the max_order cases tell apart.
        EXPECT_TRUE(graph_row_bind_node_slot(row, a.index, a.kind, GraphNodeBinding::unloaded(id)));
        rows->push_back(std::move(row));
      }
    }
    const QueryReadContext ctx(*view_, view_->published_seq());
    const GraphMatchStageSpec spec{&query_, o.optional, query_.carried_slots};
    return graph_pipeline_match_stage(ctx, spec, std::move(rows), 5000);
  }

  // "a b e" per row: ids, "null", or "-" for unbound.
  std::vector<std::string> texts(const std::vector<GraphBindingRow>& rows) const {
    std::vector<std::string> out;
    for (const GraphBindingRow& row : rows) {
      std::string t;
      for (const char* alias : {"a", "b", "e"}) {
        const GraphSlotRef ref = *query_.scope.lookup(alias);
        const GraphSlotState state =
            ref.kind == GraphRowSlotKind::Node ? row.nodes[ref.index].state : row.edges[ref.index].state;
        const std::uint64_t id =
            ref.kind == GraphRowSlotKind::Node ? row.nodes[ref.index].content.id : row.edges[ref.index].content.id;
        if (!t.empty()) t += ' ';
        // A bound slot prints its id, a null slot "null", and an unbound slot "-".
        t += state == GraphSlotState::Bound ? std::to_string(id) : state == GraphSlotState::Null ? "null" : "-";
      }
      out.push_back(t);
    }
    return out;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  GraphBindingScope outer_;
  CompiledGraphRowQuery query_;
};

TEST_F(PipelineMatchStageTest, StageTable) {
  const GraphExpr key_is_c = EBin(GraphBinaryOp::Eq, ENodeField("b", GraphNodeField::Key), EStr("c"));
  // This filter compares only the id, so unlike key_is_c it needs no field load.
  const GraphExpr id_is_3 = EBin(GraphBinaryOp::Eq, EFn(GraphScalarFunction::Id, {EBind("b")}), EInt(3));
  struct Case {
    const char* name;
    StageOptions options;
    std::optional<std::vector<NodeId>> incoming;
    std::vector<std::string> expected;  // sorted
    std::string error;
    std::uint64_t rows_kept = 0;
  };
  // First case: node 1 matches edges 1 (to 2) and 2 (to 3), node 3 has no outgoing edge and is
  // dropped, node 2 matches edge 3, so three rows are kept. The cap cases use incoming 1 and 5:
  // two matches plus one null row for 5 make three rows, which fails at cap 2 and passes at cap 3.
  const Case cases[] = {
      {"extends every incoming row by its matches", {}, std::vector<NodeId>{1, 3, 2},
       {"1 2 1", "1 3 2", "2 3 3"}, "", 3},
      {"an optional stage keeps a row without a match, nulled", {.optional = true}, std::vector<NodeId>{1, 3},
       {"1 2 1", "1 3 2", "3 null null"}, "", 3},
      {"a row whose node fails the label filter is dropped", {}, std::vector<NodeId>{5, 2}, {"2 3 3"}, "", 1},
      {"an optional stage keeps it with its new bindings null", {.optional = true}, std::vector<NodeId>{5, 2},
       {"2 3 3", "5 null null"}, "", 2},
      {"no incoming rows, no rows", {.optional = true}, std::vector<NodeId>{}, {}, "", 0},
      {"the stage WHERE keeps true rows", {.where = key_is_c}, std::vector<NodeId>{1, 2}, {"1 3 2", "2 3 3"}, "", 2},
      {"an optional group WHERE decides the matches, not the rows", {.optional = true, .where = key_is_c},
       std::vector<NodeId>{1, 4}, {"1 3 2", "4 null null"}, "", 2},
      {"null rows past the binding cap fail", {.optional = true, .max_bindings = 2}, std::vector<NodeId>{1, 5},
       {}, "graph row max_intermediate_bindings exceeded configured cap 2"},
      {"exactly the binding cap passes", {.optional = true, .max_bindings = 3}, std::vector<NodeId>{1, 5},
       {"1 2 1", "1 3 2", "5 null null"}, "", 3},
      {"more rows than max_order_materialization fail when fields must load", {.where = key_is_c, .max_order = 2},
       std::vector<NodeId>{1, 2}, {}, "graph row max_order_materialization exceeded configured cap 2"},
      {"ids alone need no load", {.where = id_is_3, .max_order = 2}, std::vector<NodeId>{1, 2},
       {"1 3 2", "2 3 3"}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.options, c.incoming);
    // An empty string stands for success, so a success or failure that differs from the case fails
    // before the rows are read.
    ASSERT_EQ(got ? std::string() : got.error().message(), c.error);
    if (!got) continue;
    std::vector<std::string> rows = texts(got->rows);
    // Rows are sorted because the table fixes the contents of the result, not its order.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.expected);
    EXPECT_EQ(got->rows_kept, c.rows_kept);
    // The peak is at least the rows that came in and the rows that came out.
    EXPECT_GE(got->intermediate_peak, std::max<std::uint64_t>(got->rows.size(), c.incoming ? c.incoming->size() : 0));
  }
}

TEST_F(PipelineMatchStageTest, NullRowsFollowTheRuntimeRowsInIncomingOrder) {
  // With incoming 5, 1, 4: node 1 gives two rows, Person 4 a null row from the optional group, and
  // City 5 a null row, four in all.
  auto got = run({.optional = true}, std::vector<NodeId>{5, 1, 4});
  ASSERT_TRUE(got) << got.error().display();
  const std::vector<std::string> rows = texts(got->rows);
  ASSERT_EQ(rows.size(), 4u);
  // 4 is a Person without a match: the runtime's optional group nulls it in place; 5 is rejected at
  // seeding and comes last.
  EXPECT_EQ(rows.back(), "5 null null");
}

// The scope holds a nullable node n, a nullable scalar x, a non-nullable scalar y and a hidden
// slot h. Each case starts a fresh row, and its steps apply in order to that same row.
TEST(PipelineStageBinders, ValueTable) {
  GraphBindingScope scope;
  const GraphSlotRef n = *scope.assign_alias("n", GraphRowSlotKind::Node, true);
  const GraphSlotRef x = *scope.assign_alias("x", GraphRowSlotKind::Scalar, true);
  const GraphSlotRef y = *scope.assign_alias("y", GraphRowSlotKind::Scalar, false);
  const GraphSlotRef h = *scope.assign_hidden("h", false);
  struct Step {
    GraphSlotRef slot;
    GraphRowValue value;
    std::string error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Rebinding an equal value succeeds; unsigned 1 and signed 1 count as different; a null cannot
  // be replaced but can be rebound to null; a node fits a scalar slot, but a text does not fit a
  // node slot.
  const Case cases[] = {
      {"the same scalar twice", {{x, S("v"), ""}, {x, S("v"), ""}}},
      {"signed 1 into unsigned 1", {{x, U(1), ""}, {x, I(1), "graph row conflicting scalar binding"}}},
      {"a text into a null scalar", {{x, N(), ""}, {x, S("v"), "graph row null scalar binding cannot be rebound"}}},
      {"null twice", {{x, N(), ""}, {x, N(), ""}}},
      {"null into a binding that is not nullable", {{y, N(), "graph row binding 'y' is not nullable"}}},
      {"a node into a node slot, then another", {{n, NodeRef(1), ""}, {n, NodeRef(2), "graph row conflicting node binding"}}},
      {"a text into a node slot", {{n, S("v"), "graph pipeline cannot bind value to Node slot"}}},
      {"a node into a scalar slot", {{x, NodeRef(1), ""}}},
      {"anything into a hidden slot", {{h, I(1), "graph pipeline cannot bind value to HiddenOccurrence slot"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphBindingRow row = GraphBindingRow::for_scope(scope);
    for (const Step& s : c.steps) {
      // Each step's error must match exactly, and an empty error means the bind must succeed.
      Status st = graph_pipeline_bind_value(scope, row, s.slot.index, s.slot.kind, s.value);
      EXPECT_EQ(st ? std::string() : st.error().message(), s.error);
    }
  }
  GraphBindingRow row = GraphBindingRow::for_scope(scope);
  // The kind check fails for a Node slot before the index is used.
  EXPECT_EQ(graph_pipeline_bind_scalar_slot(row.scalars, 0, GraphRowSlotKind::Node, I(1)).error().message(),
            "graph row binding slot has kind Node, expected Scalar");
  EXPECT_EQ(graph_pipeline_bind_scalar_slot(row.scalars, 9, GraphRowSlotKind::Scalar, I(1)).error().message(),
            "graph row scalar slot 9 is out of bounds");
  // A failed bind leaves the cell as it was.
  ASSERT_TRUE(graph_pipeline_bind_scalar_slot(row.scalars, x.index, x.kind, U(1)));
  ASSERT_FALSE(graph_pipeline_bind_scalar_slot(row.scalars, x.index, x.kind, I(1)));
  EXPECT_TRUE(graph_row_value_eq(row.scalars[x.index].content, U(1)));
}

}  // namespace
}  // namespace velvaroot
