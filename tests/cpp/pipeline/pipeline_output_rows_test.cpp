// Output rows of a pipeline page over a store of two nodes (keys "a" and "b") and one edge 1->2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_output_rows.hpp"
#include "query/node_planner.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using source_list_testing::commit_or_fail;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// A cell as text: "id:1", "node:1:a" (key shown when loaded, "-" when not), "eid:1", "edge:1", "null".
std::string cell(const GraphValue& v) {
  // Ids and loaded elements get short fixed forms; any other kind falls back to its debug text.
  switch (v.kind()) {
    case GraphValueKind::NodeId:
      return "id:" + std::to_string(v.as<GraphNodeIdRef>().id);
    case GraphValueKind::Node: {
      const GraphNodeValue& n = v.as<GraphNodeValue>();
      // A node without an id shows "?" and one without a loaded key shows "-"; ":props" marks that
      // properties were loaded.
      return "node:" + (n.id ? std::to_string(*n.id) : "?") + ":" + n.key.value_or("-") +
             (n.props ? ":props" : "");
    }
    case GraphValueKind::EdgeId:
      return "eid:" + std::to_string(v.as<GraphEdgeIdRef>().id);
    case GraphValueKind::Edge:
      // An edge without an id shows 0.
      return "edge:" + std::to_string(v.as<GraphEdgeValue>().id.value_or(0));
    case GraphValueKind::Null:
      return "null";
    default:
      return v.debug_repr();
  }
}

class PipelineOutputRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // Nodes 1 and 2 get keys "a" and "b" and edge 1 joins them, so loaded values can be checked by
    // key and endpoint.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), edge_op(1, 2, 1, 1)});
    view_ = engine_->current_view();
    n_ = *schema_.assign_alias("n", GraphRowSlotKind::Node, true);
    e_ = *schema_.assign_alias("e", GraphRowSlotKind::Edge, true);
  }

  // n = 0 gives a null node cell; the edge is always bound, unloaded, with the given id.
  GraphBindingRow row(NodeId n, EdgeId e) {
    GraphBindingRow r = GraphBindingRow::for_scope(schema_);
    if (n) {
      EXPECT_TRUE(graph_row_bind_node_slot(r, n_.index, n_.kind, GraphNodeBinding::unloaded(n)));
    } else {
      r.nodes[n_.index] = GraphSlot<GraphNodeBinding>::null();
    }
    EXPECT_TRUE(graph_row_bind_edge_slot(r, e_.index, e_.kind, GraphEdgeBinding::unloaded(e)));
    return r;
  }

  // Projection i applies to n when i is even and to e when odd, so one projection covers only n
  // and two cover n and e.
  std::vector<GraphCompiledProjectItem> items(std::vector<GraphOutputProjection> projections) {
    std::vector<GraphCompiledProjectItem> out;
    const char* aliases[] = {"n", "e"};
    for (std::size_t i = 0; i < projections.size(); ++i) {
      auto expr = graph_expr_compile(EBind(aliases[i % 2]), schema_);
      EXPECT_TRUE(expr);
      out.push_back(GraphCompiledProjectItem{std::move(*expr), projections[i]});
    }
    return out;
  }

  Result<std::vector<std::string>> run(std::vector<GraphOutputProjection> projections, GraphOutputMode mode,
                                       std::vector<GraphRowProjectionSidecar> sidecars) {
    const std::vector<GraphCompiledProjectItem> its = items(std::move(projections));
    GraphOutputNeeds needs;  // the rows without sidecar take their needs from here, as the compiler gave them
    // Only n has an entry, asking for all of its properties; e has none.
    needs.nodes["n"] = GraphNodeNeeds{PropertySelection::all(), true, true, GraphVectorSelection::None};
    GraphPipelineOutputSpec spec{&schema_, its, &needs, GraphOutputOptions{mode, false, false}};
    const QueryReadContext ctx(*view_, view_->published_seq());
    // Three rows: node 1, a null node, node 1 again, each with edge 1; the cases pass either no
    // sidecars or one per row, paired by position.
    auto got = graph_pipeline_output_rows(ctx, spec, {row(1, 1), row(0, 1), row(1, 1)}, sidecars);
    if (!got) return fail(std::move(got.error()));
    std::vector<std::string> out;
    for (const auto& r : *got) {
      std::string t;
      for (const GraphValue& v : r) t += (t.empty() ? "" : " ") + cell(v);
      out.push_back(t);
    }
    return out;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  GraphBindingScope schema_;
  GraphSlotRef n_, e_;
};

TEST_F(PipelineOutputRowsTest, ProjectionsByModeAndSidecar) {
  const GraphOutputProjection autop = GraphOutputAuto{};
  const GraphOutputProjection ids = GraphOutputIdOnly{};
  const GraphOutputProjection compact = GraphElementDetail::Compact;
  const GraphOutputProjection full = GraphElementDetail::Full;
  const auto sidecar = [](std::vector<GraphOutputProjection> p) {
    return std::make_shared<const std::vector<GraphOutputProjection>>(std::move(p));
  };
  struct Case {
    const char* name;
    std::vector<GraphOutputProjection> projections;
    GraphOutputMode mode;
    std::vector<GraphRowProjectionSidecar> sidecars;
    std::vector<std::string> expected;
    std::string error;
  };
  // In the union case row 0 shows n compact (key, no props) and e in full, row 1 has no sidecar
  // and uses the Ids projections, and row 2 shows n in full and e as an id. A sidecar of 1
  // projection for 2 items is refused with both counts in the message.
  const Case cases[] = {
      {"auto in mode Ids", {autop, autop}, GraphOutputMode::Ids, {}, {"id:1 eid:1", "null eid:1", "id:1 eid:1"}, ""},
      {"auto in mode Elements", {autop}, GraphOutputMode::Elements, {},
       {"node:1:a:props", "null", "node:1:a:props"}, ""},
      {"auto in mode Projected", {autop}, GraphOutputMode::Projected, {}, {},
       "graph row projected output mode requires selected return projections"},
      {"each union row by its branch's projections",
       {ids, ids},
       GraphOutputMode::Ids,
       {sidecar({compact, full}), nullptr, sidecar({full, ids})},
       {"node:1:a edge:1", "null eid:1", "node:1:a:props eid:1"},
       ""},
      {"a sidecar in mode Projected still refuses auto", {ids}, GraphOutputMode::Projected,
       {sidecar({autop}), nullptr, nullptr}, {}, "graph row projected output mode requires selected return projections"},
      {"a sidecar of the wrong length", {ids, ids}, GraphOutputMode::Ids, {sidecar({ids}), nullptr, nullptr}, {},
       "graph pipeline row projection sidecar has 1 projection(s), expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c.projections, c.mode, c.sidecars);
    // An empty error string means the run must succeed; otherwise only the message is compared.
    ASSERT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// Collects load needs from values under different projections and modes, then hydrates them in one
// call.
TEST_F(PipelineOutputRowsTest, NeedsMergePerIdAndLoadOnce) {
  GraphPageOutputNeeds needs;
  const GraphRowValue node = NodeRef(1);
  const GraphRowValue path = PathOf({1, 2}, {1});
  const GraphRowValue list = L({NodeRef(2), N()});
  // IdOnly asks for nothing to load, even in mode Elements.
  ASSERT_TRUE(graph_value_collect_output_needs(node, GraphOutputIdOnly{}, false, GraphOutputMode::Elements, needs));
  EXPECT_TRUE(needs.nodes.empty());
  ASSERT_TRUE(graph_value_collect_output_needs(node, GraphElementDetail::Compact, false, GraphOutputMode::Ids, needs));
  // The list holds node 2 and a null; under Auto in mode Ids neither adds an entry.
  ASSERT_TRUE(graph_value_collect_output_needs(list, GraphOutputAuto{}, false, GraphOutputMode::Ids, needs));
  EXPECT_EQ(needs.nodes.size(), 1u);  // Auto in mode Ids needs nothing
  // The path adds node 2 and edge 1 and merges into node 1's existing entry, giving 2 nodes and 1
  // edge.
  ASSERT_TRUE(graph_value_collect_output_needs(path, GraphOutputAuto{}, false, GraphOutputMode::Elements, needs));
  ASSERT_EQ(needs.nodes.size(), 2u);
  ASSERT_EQ(needs.edges.size(), 1u);
  // Compact then Full for node 1: one entry with every property and the key.
  EXPECT_TRUE(needs.nodes.at(1).props.is_all());
  EXPECT_TRUE(needs.nodes.at(1).key);
  const QueryReadContext ctx(*view_, view_->published_seq());
  // Each id has one entry in needs, so node 1 is loaded once although it was asked for twice.
  auto loaded = graph_page_hydrate_rows(ctx, needs);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->nodes.size(), 2u);
  EXPECT_EQ(loaded->nodes.at(2).key, "b");
  EXPECT_EQ(loaded->edges.at(1).from, NodeId{1});
  // An id without a visible record is left out.
  needs.nodes.emplace(99, GraphNodeNeeds{});
  loaded = graph_page_hydrate_rows(ctx, needs);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->nodes.contains(99));
}

}  // namespace
}  // namespace velvaroot
