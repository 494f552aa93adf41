// The graph-row explain driver over a small graph: cursor checks before any planning, the run context a
// cursor or the request gives, the logical steps of optional groups and variable-length pieces, and the
// whole request path on a database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/plan/row_explain.hpp"
#include "graph_row_request_builders.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using source_list_testing::commit_or_fail;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Builds a KNOWS edge op between two node ids with label id 1, weight 1, and a validity window
// from 0 to INT64_MAX, so the edge is valid at each epoch these tests read at (4000, 5000 or
// 777000).
WalOp knows(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 1.0f;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

// Fixed wall-clock reading that ScopedWallClock installs in the request-path test, so a request
// without at_epoch resolves to exactly 777000.
std::uint64_t pinned_clock() noexcept { return 777000; }

// Each test opens a fresh engine in a new temp dir and sees the same three nodes 1, 2, 3 (keys a,
// b, c) joined by edges 1→2 and 2→3.
class GraphRowExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The labels get their own commit, ahead of the commit holding the nodes and edges.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), knows(1, 1, 2),
                             knows(2, 2, 3)});
    // Taken after both commits, so every explain in the fixture reads the graph with both edges
    // present.
    view_ = engine_->current_view();
  }

  // One unfiltered node pattern per alias, with the first anchored to node id 1 and the read
  // pinned at epoch 5000. aliases must be non-empty because the first node is indexed directly.
  static GraphRowQuery anchored(std::vector<std::string> aliases, std::vector<GraphPatternPiece> pieces) {
    GraphRowQuery q;
    for (const std::string& a : aliases) q.nodes.push_back(Node(a));
    q.nodes[0].ids = {1};
    q.pieces = std::move(pieces);
    q.at_epoch = 5000;
    return q;
  }

  // Compiles the request standalone and returns any compile error unchanged. It reads at the
  // view's published sequence and takes the run context from the cursor if there is one, else from
  // the request. Epoch 1 is used only when neither gives a time.
  Result<GraphRowExplain> explain(const GraphRowQuery& request, const std::optional<GraphRowCursor>& cursor) {
    auto compiled = graph_row_compile_standalone(request);
    if (!compiled) return fail(std::move(compiled.error()));
    const QueryReadContext ctx(*view_, view_->published_seq());
    return graph_row_explain(ctx, *compiled, graph_row_run_context(cursor, request, 1), cursor);
  }

  // Keeps the detail text of every plan node of the given kind, in plan order; an empty result
  // means no such step was planned.
  static std::vector<std::string> details(const GraphRowExplain& e, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& n : e.plan) {
      if (n.kind == kind) out.push_back(n.detail);
    }
    return out;
  }

  // Owns the open engine for the whole test; view_ is the snapshot that explain reads from.
  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

TEST_F(GraphRowExplainTest, RunContextComesFromTheCursorElseTheRequest) {
  GraphRowQuery request = anchored({"a"}, {});
  request.page.skip = 3;
  GraphRowRunContext run = graph_row_run_context(std::nullopt, request, 42);
  // The request's at_epoch (5000) wins over the fallback 42, and page.skip becomes original_skip.
  EXPECT_EQ(run.effective_at_epoch, 5000);
  EXPECT_EQ(run.original_skip, 3u);
  EXPECT_FALSE(run.cursor_supplied);
  request.at_epoch.reset();
  // With at_epoch cleared and no cursor, the third argument (42) becomes the effective epoch.
  EXPECT_EQ(graph_row_run_context(std::nullopt, request, 42).effective_at_epoch, 42);

  // Every cursor field differs from the request (skip 7 vs 3, epoch -9 vs the fallback 42), so
  // each check below shows the cursor won. A negative epoch is kept as it is.
  GraphRowCursor cursor;
  cursor.effective_at_epoch = -9;
  cursor.original_skip = 7;
  cursor.page_sequence = 2;
  cursor.rows_emitted_after_skip = 11;
  run = graph_row_run_context(cursor, request, 42);
  EXPECT_EQ(run.effective_at_epoch, -9);
  EXPECT_EQ(run.original_skip, 7u);
  EXPECT_TRUE(run.cursor_supplied);
  EXPECT_EQ(run.page_sequence, 2u);
  // The cursor's rows_emitted_after_skip is carried over as rows_emitted_before_page.
  EXPECT_EQ(run.rows_emitted_before_page, 11u);
}

TEST_F(GraphRowExplainTest, CursorOfAnotherQueryFailsBeforePlanning) {
  const GraphRowQuery request = anchored({"a", "b"}, {Edge("a", "b")});
  // Its fingerprints stay default and match nothing compiled from the request, so explain fails
  // with InvalidCursor before a plan is built.
  GraphRowCursor foreign;
  foreign.effective_at_epoch = 5000;
  foreign.page_sequence = 1;
  auto refused = explain(request, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_NE(refused.error().message().find("fingerprint mismatch"), std::string::npos) << refused.error().message();

  // A cursor of the request itself (a node-only one: one node key column) passes both checks, and the
  // explain takes its time and the cursor's presence from it.
  const GraphRowQuery nodes_only = anchored({"a"}, {});
  auto compiled = graph_row_compile_standalone(nodes_only);
  ASSERT_TRUE(compiled) << compiled.error().display();
  // One binding slot means a valid cursor's logical row key must hold exactly one sort atom.
  ASSERT_EQ(compiled->scope.slots().size(), 1u);
  GraphRowCursor own = foreign;
  own.effective_at_epoch = 4000;
  // The fingerprints are computed at the same epoch the cursor carries (4000), so they equal those
  // explain derives from the cursor's run context.
  const GraphRowFingerprints f = graph_row_request_fingerprint(*compiled, 4000, 0);
  own.query_fingerprint = f.query;
  own.order_fingerprint = f.order;
  own.output_fingerprint = f.output;
  own.params_fingerprint = f.params;
  // The single key atom is built from a reference to node 1, the node the request is anchored on.
  auto atom = graph_sort_atoms_from_value(NodeRef(1));
  ASSERT_TRUE(atom);
  own.logical_row_key = {*atom};
  auto got = explain(nodes_only, own);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->cursor.supplied);
  // The explain's time comes from the cursor (4000), not from the request's 5000.
  EXPECT_EQ(got->effective_at_epoch, 4000);

  // The same cursor with a key of the wrong length passes the fingerprints and fails the sort key check.
  own.logical_row_key.push_back(*atom);
  auto wrong_key = explain(nodes_only, own);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message(), "cursor logical row key has 2 atom(s), expected 1");
}

TEST_F(GraphRowExplainTest, LogicalStepsOfGroupsAndVariableLengthPieces) {
  // The group is uncorrelated (its aliases are its own) and anchored by d's id.
  GraphRowQuery request =
      anchored({"a", "b", "c", "d"}, {Edge("a", "b"), Opt({Edge("c", "d")}), Hops("b", "e", 1, 2)});
  // e is appended after anchored() builds a to d, so the request has five node patterns; index 3
  // is d, anchored to node 3.
  request.nodes.push_back(Node("e"));
  request.nodes[3].ids = {3};
  auto got = explain(request, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  const std::vector<std::string> groups = details(*got, "OptionalApply");
  ASSERT_EQ(groups.size(), 1u);
  // piece_index=1 is the group's position in the piece list, and pieces=1 counts the single edge
  // inside it.
  EXPECT_NE(groups[0].find("piece_index=1; pieces=1; "), std::string::npos) << groups[0];
  EXPECT_NE(groups[0].find("dependency_slots=none; "), std::string::npos) << groups[0];
  EXPECT_NE(groups[0].find("where_present=false; "), std::string::npos) << groups[0];
  const std::vector<std::string> paths = details(*got, "VariableLengthPath");
  ASSERT_EQ(paths.size(), 1u);
  // Only the text before "; relationship_simple" is compared. Without a path alias the path is
  // named after its piece index (variable_length_piece_2), and the direction defaults to Outgoing.
  EXPECT_EQ(paths[0].substr(0, paths[0].find("; relationship_simple")),
            "piece_index=2; path=variable_length_piece_2; from=b; to=e; min_hops=1; max_hops=2; "
            "direction=Outgoing; path_alias=false; edge_alias=false");
  // The traversal caps are checked as literal text.
  EXPECT_NE(paths[0].find("caps=max_frontier:65536 max_paths_per_start:4096 max_intermediate_bindings:65536;"),
            std::string::npos);

  // A named path and a group condition show in the texts.
  const GraphRowQuery named = anchored({"a", "b", "c"}, {Opt({Edge("a", "b")}, EBool(true)), Hops("b", "c", 1, 3, "p")});
  got = explain(named, std::nullopt);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_NE(details(*got, "OptionalApply").at(0).find("where_present=true; "), std::string::npos);
  EXPECT_NE(details(*got, "VariableLengthPath").at(0).find("; path=p; "), std::string::npos);
  EXPECT_NE(details(*got, "VariableLengthPath").at(0).find("path_alias=true; edge_alias=false"), std::string::npos);
}

TEST_F(GraphRowExplainTest, RequestPathOnADatabase) {
  // Pins the wall clock so the request, once its at_epoch is cleared, resolves its time to 777000.
  ScopedWallClock clock(&pinned_clock);
  GraphRowQuery request = anchored({"a", "b"}, {Edge("a", "b")});
  request.at_epoch.reset();
  auto db = as_database(engine_);
  auto got = graph_rows_explain_request(db, request);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->effective_at_epoch, 777000);
  // Columns are the node aliases in request order; the unaliased edge adds none.
  EXPECT_EQ(got->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(got->cursor.supplied);

  // A malformed cursor fails before a read is taken; an unknown alias fails in the compile.
  request.page.cursor = "nope";
  auto bad_cursor = graph_rows_explain_request(db, request);
  ASSERT_FALSE(bad_cursor);
  EXPECT_EQ(bad_cursor.error().kind(), ErrorKind::InvalidCursor);
  // The cursor is cleared first so that this failure can only come from compiling the WHERE, which
  // binds the unknown alias zz.
  request.page.cursor.reset();
  request.where_ = EBind("zz");
  auto unknown = graph_rows_explain_request(db, request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "graph row expression references unknown alias 'zz'");
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// In the expected lines, node aliases come out sorted (m before n, though n was inserted first),
// then edges, paths, hidden edges and hidden paths. Within a node the order is key, created_at,
// the selected keys in their given order, then dense and sparse vectors.
TEST(GraphRowExplainLines, NeedGroupsListTheFieldsTheyLoad) {
  GraphOutputNeeds needs;
  // Fields are props, key, created_at and vectors, so n needs name and age, its key, its creation
  // time and both vector kinds.
  needs.nodes["n"] = GraphNodeNeeds{PropertySelection::keys({"name", "age"}), true, true, GraphVectorSelection::Both};
  needs.nodes["m"] = GraphNodeNeeds{PropertySelection::all(), false, false, GraphVectorSelection::None};
  // The edge's second field is created_at, so e yields only an e.created_at line.
  needs.edges["e"] = GraphEdgeNeeds{PropertySelection::none(), true};
  GraphPathNeeds start_only;
  start_only.start = GraphNodeNeeds{};
  needs.paths["q"] = start_only;  // only start_node needs: no line
  GraphPathNeeds ids;
  ids.node_ids = true;
  ids.edge_ids = true;
  needs.paths["p"] = ids;
  needs.hidden_edges[2] = GraphEdgeNeeds{PropertySelection::keys({"w"}), false};
  GraphPathNeeds hidden;
  hidden.edge_ids = true;
  needs.hidden_paths[0] = hidden;

  // The same needs are rendered with include_vectors off and on; the only difference is one extra
  // line for n.
  for (const bool include_vectors : {false, true}) {
    std::vector<std::string> lines;
    graph_row_explain_output_needs(lines, "order selected field", needs, include_vectors);
    std::vector<std::string> want = {
        "order selected field: m.props[*]",     "order selected field: n.key",
        "order selected field: n.created_at",   "order selected field: n.name",
        "order selected field: n.age",          "order selected field: n.dense_vector",
        "order selected field: n.sparse_vector",
    };
    // Added after n's own field lines and before any edge line.
    if (include_vectors) want.push_back("order selected field: node element n (vectors included)");
    for (const char* line : {"order selected field: e.created_at", "order selected field: p.node_ids",
                             "order selected field: p.edge_ids", "order selected field: hidden_edge[2].w",
                             "order selected field: hidden_path[0].edge_ids"}) {
      want.push_back(line);
    }
    EXPECT_EQ(lines, want) << include_vectors;
  }

  std::vector<std::string> props;
  // Lines are appended with the "output selected field" prefix. none() adds nothing, so only x.k
  // appears.
  graph_row_explain_selected_props(props, "x", PropertySelection::keys({"k"}));
  graph_row_explain_selected_props(props, "y", PropertySelection::none());
  EXPECT_EQ(props, (std::vector<std::string>{"output selected field: x.k"}));
}

// The fields an output expression reads: element fields anywhere in the tree, functions only over a bare
// binding and without walking their arguments, properties never (the need lines show them).
TEST(GraphRowExplainOutputFields, ElementFieldsAndFunctionsOverBindings) {
  const auto edge_field = [](std::string alias, GraphEdgeField f) {
    return E(GraphExprEdgeField{std::move(alias), f});
  };
  // Count over n.key: an aggregate's argument is walked, so n.key is reported even though function
  // arguments are not.
  GraphExprAggregate count_of{GraphAggregateFunction::Count, false, Box<GraphExpr>(ENodeField("n", GraphNodeField::Key))};
  GraphExprCase case_of;
  // The case operand, branch results and else are all walked; the branch condition EInt(1)
  // contributes nothing.
  case_of.operand.emplace(EPathField("p", GraphPathField::Length));
  case_of.branches.push_back(GraphCaseBranch{EInt(1), edge_field("e", GraphEdgeField::ValidFrom)});
  case_of.else_expr.emplace(EFn(GraphScalarFunction::Labels, {EBind("m")}));
  const struct {
    const char* name;
    GraphExpr expr;
    std::vector<std::string> lines;
  } cases[] = {
      {"node field", ENodeField("n", GraphNodeField::CreatedAt), {"output selected field: n.created_at"}},
      {"edge field", edge_field("e", GraphEdgeField::ValidTo), {"output selected field: e.valid_to"}},
      {"path field", EPathField("p", GraphPathField::NodeIds), {"output selected field: p.node_ids"}},
      {"property", EProp("n", "age"), {}},
      {"type over a binding", EFn(GraphScalarFunction::Type, {EBind("e")}), {"output selected field: e.label"}},
      {"relationships", EFn(GraphScalarFunction::Relationships, {EBind("p")}),
       {"output selected field: p.relationships"}},
      // The argument is not a bare binding, and arguments are never walked.
      {"id of a field", EFn(GraphScalarFunction::Id, {ENodeField("n", GraphNodeField::Id)}), {}},
      {"other function", EFn(GraphScalarFunction::Upper, {ENodeField("n", GraphNodeField::Key)}), {}},
      {"aggregate argument", E(std::move(count_of)), {"output selected field: n.key"}},
      {"list and binary", EList({EBin(GraphBinaryOp::Add, ENodeField("a", GraphNodeField::Weight),
                                      EFn(GraphScalarFunction::StartNode, {EBind("e")})),
                                 EProp("a", "x")}),
       {"output selected field: a.weight", "output selected field: e.start_node"}},
      {"case operand, branches, else", E(std::move(case_of)),
       {"output selected field: p.length", "output selected field: e.valid_from", "output selected field: m.labels"}},
  };
  // Each case gets a fresh vector, so lines from one expression never leak into the next.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    graph_row_explain_output_fields(lines, c.expr);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace velvaroot
