// The pattern compiler and runtime planning of graph-row queries: how pieces become required segments
// and runtime steps, hidden occurrence slots in walk order, optional-group dependencies, fixed path
// composition points, the errors in check order, node alias resolution against a real read view (keys,
// unknown labels, explicit ids) and the planning of required segments.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/pattern.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"
#include "graph_pattern_testing.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using namespace graph_pattern_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Label ids that match the Person, City and KNOWS labels ensured in SetUp. kPerson and kCity tag
// the committed nodes, and kKnows is the token the unknown-edge-label test expects KNOWS to
// compile to.
constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kKnows = 1;

// Each test gets a fresh engine in a new temp dir, holding labels Person, City and KNOWS and four
// nodes. Tests read through one view captured at the end of SetUp, and compile and resolve both
// build their read context from that view at its published sequence.
class GraphPatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // Labels go in their own commit, ahead of the nodes that name them.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    // Nodes by key and id are Person a=1, b=2, c=3 and City d=4. Later tests rely on these ids,
    // for example key "c" resolving to 3 and id 4 failing a Person filter.
    commit_or_fail(engine_, {node_op(kPerson, "a", 1), node_op(kPerson, "b", 2), node_op(kPerson, "c", 3),
                             node_op(kCity, "d", 4)});
    flush_all(engine_);
    // The view is captured after the flush, so it sees both commits.
    view_ = engine_->current_view();
  }

  // Runs only the pattern compiler, skipping node alias resolution, with nothing bound yet and the
  // hidden slot counter at 0. Tests that need resolved node aliases or a seed alias use resolve
  // instead.
  Result<ResolvedGraphPattern> compile(const CompiledGraphRowQuery& q) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    GraphSlotSet bound;
    // Hidden occurrence slots are handed out from this counter, so the first anonymous occurrence
    // takes slot 0.
    std::uint64_t hidden = 0;
    return graph_row_compile_pattern(ctx, q, q.pieces, {}, {}, {}, hidden, bound);
  }

  // Full resolution: besides the compiled steps, segments and fixed edges, the result carries the
  // resolved node aliases, warnings and alias_index that other tests inspect.
  Result<ResolvedGraphPattern> resolve(const CompiledGraphRowQuery& q) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    return graph_row_resolve_node_aliases(ctx, q);
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

// Maps a runtime step to a short tag: "segN" by segment index, "path:alias" for a fixed path, and
// "optN" or "varN" by piece index.
std::string step_text(const RuntimeStep& step) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RuntimeStepSegment>) return "seg" + std::to_string(s.segment);
        if constexpr (std::is_same_v<T, CompiledFixedPath>) return "path:" + s.alias;
        if constexpr (std::is_same_v<T, CompiledOptionalGroup>) return "opt" + std::to_string(s.piece_index);
        if constexpr (std::is_same_v<T, CompiledVariableLengthPiece>) return "var" + std::to_string(s.piece_index);
      },
      step.step);
}

// Tags every step in execution order, so a whole plan compares as one vector of strings.
std::vector<std::string> steps_of(const ResolvedGraphPattern& p) {
  std::vector<std::string> out;
  for (const RuntimeStep& s : p.steps) out.push_back(step_text(s));
  return out;
}

TEST_F(GraphPatternTest, RunsOfEdgesBecomeSegmentsWithBarriersAndPathsAtTheirCompositionPoints) {
  QueryBuilder b;
  // Declares five node aliases, three path slots, edge slot x and four hidden slots. The hidden
  // slots cover each anonymous occurrence: the group's edge, c-d, the variable-length piece and
  // e-a. The aliased edge a-b takes no hidden slot.
  b.node("a").node("b").node("c").node("d").node("e").slot("p0", GraphRowSlotKind::Path)
      .slot("pend", GraphRowSlotKind::Path).slot("pz", GraphRowSlotKind::Path).slot("x", GraphRowSlotKind::Edge)
      .hidden(4);
  // Pieces run 0 to 4. Runs of edges between barriers become segments: piece 0 is segment 0, piece
  // 2 is segment 1 after the group at piece 1, and piece 4 is segment 2 after the variable-length
  // piece 3.
  b.pieces({edge("a", "b", "x"), Opt({edge("b", "c")}), edge("c", "d"), var_length("d", "e"), edge("e", "a")});
  // Equal composition points order by alias; one past every piece is composed at the end.
  b.q.fixed_paths = {GraphFixedPathAlias{"pz", {}, {"a", "b"}, {0}, 0},
                     GraphFixedPathAlias{"pend", {}, {"d", "e"}, {4}, 99},
                     GraphFixedPathAlias{"p0", {}, {"a", "b"}, {0}, 0}};
  const QueryReadContext ctx(*view_, view_->published_seq());
  // Node aliases come from resolution; give the compiler the resolved list it would get.
  auto resolved = resolve(b.q);
  ASSERT_TRUE(resolved) << resolved.error().display();
  const ResolvedGraphPattern& p = *resolved;

  // p0 and pz share composition point 0 and run right after seg0, with p0 first although pz is
  // declared first. pend, at 99, runs after the last segment. The group and the variable-length
  // piece keep their piece positions between the segments.
  EXPECT_EQ(steps_of(p), (std::vector<std::string>{"seg0", "path:p0", "path:pz", "opt1", "seg1", "var3", "seg2",
                                                    "path:pend"}));
  // segments[0] has no barrier. segments[1] records the optional group as {1, 0} and segments[2]
  // records the variable-length piece as {3, 1}, the first value being the piece index.
  ASSERT_EQ(p.segments.size(), 3u);
  EXPECT_EQ(p.segments[0].edges, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(p.segments[0].barriers.empty());
  EXPECT_EQ(p.segments[1].barriers, (std::vector<std::pair<std::size_t, std::uint8_t>>{{1, 0}}));
  EXPECT_EQ(p.segments[2].barriers, (std::vector<std::pair<std::size_t, std::uint8_t>>{{3, 1}}));
  // The top level's fixed edges exclude the group's; the group's edge took hidden slot 0, the next
  // anonymous edge slot 1, the anonymous variable-length piece slot 2.
  ASSERT_EQ(p.fixed_edges.size(), 3u);
  // fixed_edges[0] is piece 0, and it binds the declared slot x rather than a hidden one.
  EXPECT_EQ(p.fixed_edges[0].alias_slot, b.q.scope.lookup("x"));
  EXPECT_EQ(p.fixed_edges[1].hidden_slot, (GraphSlotRef{1, GraphRowSlotKind::HiddenOccurrence}));
  // In the order checked above, steps[5] is var3 and steps[3] is opt1.
  const auto& var = std::get<CompiledVariableLengthPiece>(p.steps[5].step);
  EXPECT_EQ(var.hidden_slot, (GraphSlotRef{2, GraphRowSlotKind::HiddenOccurrence}));
  EXPECT_EQ(p.fixed_edges[2].hidden_slot, (GraphSlotRef{3, GraphRowSlotKind::HiddenOccurrence}));
  const auto& group = std::get<CompiledOptionalGroup>(p.steps[3].step);
  EXPECT_EQ(group.nested->fixed_edges[0].hidden_slot, (GraphSlotRef{0, GraphRowSlotKind::HiddenOccurrence}));
  // The fixed path's edge is the aliased fixed edge, not hidden.
  const auto& path = std::get<CompiledFixedPath>(p.steps[1].step);
  ASSERT_EQ(path.edges.size(), 1u);
  // Piece 0 carries alias x, so the path reuses that binding instead of a hidden occurrence.
  // node_slots holds a and b.
  EXPECT_FALSE(path.edges[0].hidden);
  EXPECT_EQ(path.node_slots.size(), 2u);
}

TEST_F(GraphPatternTest, OptionalGroupIntroducesOnlyNewSlotsAndDependsOnWhatItReads) {
  QueryBuilder b;
  // c and r are bound only inside the optional group. a, b and the single hidden slot are bound by
  // piece 0 before the group.
  b.node("a").node("b").node("c", true).slot("r", GraphRowSlotKind::Edge, true).hidden(1);
  // The group's where clause reads a.v and c.v, so the group reads a both here and through its
  // second edge.
  GraphExpr where = E(GraphExprBinary{GraphBinaryOp::Eq, Box(EProp("a", "v")), Box(EProp("c", "v"))});
  b.pieces({edge("a", "b"), Opt({edge("b", "c", "r"), edge("a", "b", "r")}, where)});
  // The group's second edge rebinds a and b: they are already bound, so they are not introduced.
  auto p = compile(b.q);
  ASSERT_TRUE(p) << p.error().display();
  const auto& group = std::get<CompiledOptionalGroup>(p->steps[1].step);
  const GraphSlotRef a = *b.q.scope.lookup("a"), bb = *b.q.scope.lookup("b"), c = *b.q.scope.lookup("c"),
                     r = *b.q.scope.lookup("r");
  // introduced_slots holds only the slots first bound by the group, c and r, and not the already
  // bound a and b.
  EXPECT_EQ(group.introduced_slots, (std::vector<GraphSlotRef>{c, r}));
  // dependency_slots are the already bound slots the group reads, a and b. left_slots list every
  // slot bound before the group, including hidden slot 0 from piece 0, which the group never
  // reads.
  EXPECT_EQ(group.dependency_slots, (std::vector<GraphSlotRef>{a, bb}));
  EXPECT_EQ(group.left_slots,
            (std::vector<GraphSlotRef>{a, bb, GraphSlotRef{0, GraphRowSlotKind::HiddenOccurrence}}));
  EXPECT_TRUE(group.where_present);
  ASSERT_TRUE(group.where_);
  // piece_count counts the group's two inner pieces.
  EXPECT_EQ(group.piece_count, 2u);

  // A group met before anything is bound starts from the first node it references: that node's pattern
  // gives the left rows, so the group depends on it and introduces only the rest.
  QueryBuilder lone;
  // a is declared but no piece references it, so it appears in none of the group's slot lists
  // below.
  lone.node("a").node("b", true).node("c", true).slot("r", GraphRowSlotKind::Edge, true);
  lone.pieces({Opt({edge("b", "c", "r")})});
  auto q = resolve(lone.q);
  ASSERT_TRUE(q) << q.error().display();
  const auto& first = std::get<CompiledOptionalGroup>(q->steps[0].step);
  const GraphSlotRef lb = *lone.q.scope.lookup("b"), lc = *lone.q.scope.lookup("c"), lr = *lone.q.scope.lookup("r");
  ASSERT_TRUE(first.seed_alias);
  // seed_alias is an index into the resolved node_aliases list, so the check goes through that
  // list to reach the alias name.
  EXPECT_EQ(q->node_aliases[*first.seed_alias].alias, "b");
  EXPECT_EQ(first.dependency_slots, (std::vector<GraphSlotRef>{lb}));
  EXPECT_EQ(first.left_slots, (std::vector<GraphSlotRef>{lb}));
  // Because b seeds the left rows, it moves into the dependency and left slots, leaving c and r as
  // the only new slots.
  EXPECT_EQ(first.introduced_slots, (std::vector<GraphSlotRef>{lc, lr}));
  // After a bound piece the group starts from the rows it meets.
  EXPECT_FALSE(group.seed_alias);
}

// Each case breaks one rule, or two where the test shows which is checked first. Every failure is
// InvalidOperation, and the cases that give a message pin its exact text.
TEST_F(GraphPatternTest, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<GraphPatternPiece> pieces;
    std::vector<GraphFixedPathAlias> paths;
    // Number of hidden occurrence slots declared. A count below the number of anonymous
    // occurrences in the case triggers a missing-slot error.
    int hidden;
    std::string message;
  };
  // In "edge from" both endpoints are unknown, and only the from alias is reported. "hidden edge"
  // needs slot 1 for its second anonymous edge but declares one slot. Inside a group the generic
  // unknown-binding text replaces the edge-specific one. "var edge" declares no hidden slot yet
  // fails on its edge alias, so that check comes before the hidden path slot check that "var
  // hidden" hits.
  const std::vector<Case> cases = {
      {"edge from", {edge("zz", "qq")}, {}, 1, "graph row edge references unknown from alias 'zz'"},
      {"edge to", {edge("a", "qq")}, {}, 1, "graph row edge references unknown to alias 'qq'"},
      {"edge alias", {edge("a", "b", "nope")}, {}, 1, "graph row edge alias 'nope' is missing from binding schema"},
      {"hidden edge", {edge("a", "b"), edge("b", "a")}, {}, 1, "graph row hidden edge occurrence slot 1 is missing"},
      {"group uses generic check", {Opt({edge("a", "zz")})}, {}, 1, "graph row references unknown binding 'zz'"},
      {"group where", {Opt({edge("a", "b")}, EProp("ghost", "v"))}, {}, 1,
       "graph row references unknown binding 'ghost'"},
      {"var from", {var_length("zz", "b")}, {}, 1, "graph row variable-length pattern references unknown from alias 'zz'"},
      {"var to", {var_length("a", "zz")}, {}, 1, "graph row variable-length pattern references unknown to alias 'zz'"},
      {"var path", {var_length("a", "b", "nope")}, {}, 1, "graph row path alias 'nope' is missing from binding schema"},
      {"var hidden", {var_length("a", "b")}, {}, 0, "graph row hidden path occurrence slot 0 is missing"},
      {"var edge", {var_length("a", "b", std::nullopt, "nope")}, {}, 0,
       "graph row variable-length edge alias 'nope' is missing from binding schema"},
      {"path alias", {edge("a", "b")}, {GraphFixedPathAlias{"nope", {}, {"a", "b"}, {0}, 0}}, 1,
       "graph row fixed path alias 'nope' is missing from binding schema"},
      {"path node", {edge("a", "b")}, {GraphFixedPathAlias{"p", {}, {"a", "zz"}, {0}, 0}}, 1,
       "graph row fixed path 'p' references missing node alias 'zz'"},
      {"path piece", {edge("a", "b")}, {GraphFixedPathAlias{"p", {}, {"a", "b"}, {7}, 0}}, 1,
       "graph row fixed path 'p' references missing fixed edge piece 7"},
      {"label name", {edge("a", "b", std::nullopt, {""})}, {}, 1, ""},
  };
  for (const Case& c : cases) {
    QueryBuilder b;
    // Every case shares nodes a and b and the path slot p. The fixed-path cases name either p or
    // the undeclared nope.
    b.node("a").node("b").slot("p", GraphRowSlotKind::Path).hidden(c.hidden);
    b.pieces(c.pieces);
    b.q.fixed_paths = c.paths;
    auto resolved = resolve(b.q);
    ASSERT_FALSE(resolved) << c.name;
    EXPECT_EQ(resolved.error().kind(), ErrorKind::InvalidOperation) << c.name;
    // An empty expected message, as for the empty label name, checks only the error kind.
    if (!c.message.empty()) {
      EXPECT_EQ(resolved.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(GraphPatternTest, ExplicitEdgeIdsAreSortedAndDeduplicatedForAliasesOnly) {
  QueryBuilder b;
  b.node("a").node("b").slot("r", GraphRowSlotKind::Edge).slot("s", GraphRowSlotKind::Edge).hidden(1);
  // The explicit ids for r list 5 twice and out of order. Only r has an entry, so s and the
  // anonymous a-a edge get none.
  b.q.explicit_edge_ids = {{"r", {5, 3, 5}}};
  b.pieces({edge("a", "b", "r"), edge("b", "a", "s"), edge("a", "a")});
  auto p = compile(b.q);
  ASSERT_TRUE(p) << p.error().display();
  // {5, 3, 5} compiles to {3, 5}: sorted, with the duplicate dropped.
  EXPECT_EQ(p->fixed_edges[0].explicit_ids, (std::vector<EdgeId>{3, 5}));
  EXPECT_TRUE(p->fixed_edges[1].explicit_ids.empty());
  EXPECT_TRUE(p->fixed_edges[2].explicit_ids.empty());
  // The aliased edge's filter is always-true here, and its ids are held separately in
  // explicit_ids.
  EXPECT_TRUE(std::holds_alternative<FilterAlwaysTrue>(p->fixed_edges[0].filter.node));
}

TEST_F(GraphPatternTest, UnknownEdgeLabelsWarnOnceAndMatchNothing) {
  QueryBuilder b;
  // Three hidden slots, one for each of the three anonymous pieces.
  b.node("a").node("b").hidden(3);
  // Piece 0 names only an unknown label, piece 1 names one known and one unknown label, and the
  // variable-length piece names none.
  b.pieces({edge("a", "b", std::nullopt, {"NOPE"}), edge("b", "a", std::nullopt, {"KNOWS", "ALSO_NOPE"}),
            var_length("a", "b")});
  auto p = compile(b.q);
  ASSERT_TRUE(p) << p.error().display();
  // Two unknown names across two pieces still yield a single UnknownEdgeLabel warning.
  EXPECT_EQ(p->warnings, (std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::UnknownEdgeLabel}));
  // When every name is unknown, the filter matches no label rather than becoming unfiltered. Mixed
  // names keep just the known KNOWS token.
  EXPECT_TRUE(p->fixed_edges[0].label_filter.is_no_known_label());
  EXPECT_EQ(std::vector<LabelId>(p->fixed_edges[1].label_filter.tokens().begin(),
                                 p->fixed_edges[1].label_filter.tokens().end()),
            (std::vector<LabelId>{kKnows}));
  // The two edges form segment 0 at steps[0], so the variable-length piece is steps[1]. It names
  // no labels, so it stays unfiltered.
  EXPECT_TRUE(std::get<CompiledVariableLengthPiece>(p->steps[1].step).label_filter.is_unfiltered());
}

TEST(GraphHiddenOccurrence, BindsOnceAndRefusesConflictsAndWrongSlots) {
  // Two empty hidden slots: indices 0 and 1 are valid and 2 is out of bounds.
  std::vector<GraphSlot<GraphHiddenOccurrence>> hidden(2);
  const GraphSlotRef h0{0, GraphRowSlotKind::HiddenOccurrence};
  auto edge_occ = [](EdgeId id) { return GraphSlot<GraphHiddenOccurrence>::bound(GraphEdgeOccurrence{id}); };
  auto path_occ = [](std::vector<NodeId> n, std::vector<EdgeId> e) {
    return GraphSlot<GraphHiddenOccurrence>::bound(GraphPathOccurrence{std::move(n), std::move(e)});
  };
  ASSERT_TRUE(graph_row_bind_hidden_occurrence(hidden, h0, edge_occ(7)));
  // Binding the identical occurrence again succeeds, so rebinding is idempotent. A different edge
  // id, or a path occurrence in a slot holding an edge, is refused.
  EXPECT_TRUE(graph_row_bind_hidden_occurrence(hidden, h0, edge_occ(7)));
  auto conflict = graph_row_bind_hidden_occurrence(hidden, h0, edge_occ(8));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "graph row conflicting hidden occurrence binding");
  EXPECT_FALSE(graph_row_bind_hidden_occurrence(hidden, h0, path_occ({1}, {})));

  const GraphSlotRef h1{1, GraphRowSlotKind::HiddenOccurrence};
  ASSERT_TRUE(graph_row_bind_hidden_occurrence(hidden, h1, path_occ({1, 2}, {9})));
  EXPECT_TRUE(graph_row_bind_hidden_occurrence(hidden, h1, path_occ({1, 2}, {9})));
  // Path occurrences compare by their node and edge lists: {1,2}/{9} rebinds, while {1,3}/{9}
  // conflicts.
  EXPECT_FALSE(graph_row_bind_hidden_occurrence(hidden, h1, path_occ({1, 3}, {9})));

  // The slot kind is checked, so an Edge ref is refused even though index 0 exists.
  auto kind = graph_row_bind_hidden_occurrence(hidden, GraphSlotRef{0, GraphRowSlotKind::Edge}, edge_occ(1));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "graph row binding slot has kind Edge, expected HiddenOccurrence");
  auto bounds = graph_row_bind_hidden_occurrence(hidden, GraphSlotRef{2, GraphRowSlotKind::HiddenOccurrence}, edge_occ(1));
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().message(), "graph row hidden slot 2 is out of bounds");
}

TEST(GraphDependencyKey, AtomsPerSlotAndErrors) {
  GraphBindingScope scope;
  // a is the first node slot and n the first scalar slot, which is why row.nodes[0] and
  // row.scalars[0] are set below. Both are non-nullable.
  const GraphSlotRef a = *scope.assign_alias("a", GraphRowSlotKind::Node, false);
  const GraphSlotRef n = *scope.assign_alias("n", GraphRowSlotKind::Scalar, false);
  GraphBindingRow row = GraphBindingRow::for_scope(scope);
  // A fresh row from for_scope has every slot unbound, and keying on an unbound slot fails with
  // its alias name.
  auto unbound = graph_row_dependency_key(row, scope, std::vector<GraphSlotRef>{a});
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "graph row binding 'a' is unbound in final logical row key");

  row.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(42));
  row.scalars[0] = GraphSlot<GraphRowValue>::bound(L({I(1), S("x")}));
  // Slots are listed n then a, and the key's atoms come back in that order: the list atom first,
  // then the node id atom.
  auto key = graph_row_dependency_key(row, scope, std::vector<GraphSlotRef>{n, a});
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_EQ(key->size(), 2u);
  EXPECT_EQ((*key)[0].kind, GraphSortAtomKind::List);  // list-valued scalars key by their list atom
  EXPECT_EQ((*key)[1].kind, GraphSortAtomKind::NodeId);

  // Edge:3 lies outside a scope that has no edge slots.
  auto outside = graph_row_dependency_key(row, scope, std::vector<GraphSlotRef>{GraphSlotRef{3, GraphRowSlotKind::Edge}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "graph row slot Edge:3 is not part of the binding schema");
  // Cap errors name the option and its configured limit.
  EXPECT_EQ(graph_row_cap_exceeded_error("max_intermediate_bindings", 65536).message(),
            "graph row max_intermediate_bindings exceeded configured cap 65536");
}

TEST_F(GraphPatternTest, NodeAliasResolutionTurnsKeysIntoCandidatesAndDropsOnlyUnknownLabelKeys) {
  QueryBuilder b;
  b.node("p").node("q").node("r").node("s");
  // p has explicit ids {5, 3, 5} and a key naming node 3. The expected {3, 5} shows ids and key
  // matches merged, sorted and deduplicated, with id 5 kept although no node 5 was committed.
  b.q.nodes[0].ids = {5, 3, 5};
  b.q.nodes[0].keys = {NodeKeyQuery{"Person", "c"}};  // node 3
  // One key under an unknown label must not hide the other key's node.
  b.q.nodes[1].keys = {NodeKeyQuery{"Person", "b"}, NodeKeyQuery{"NoSuchLabel", "zz"}};
  // r's only known-label key matches no node. Once its unknown-label key is dropped it has no
  // candidates, and its filter becomes always-false. q instead keeps node 2 and an always-true
  // filter.
  b.q.nodes[2].keys = {NodeKeyQuery{"NoSuchLabel", "zz"}, NodeKeyQuery{"Person", "nobody"}};
  // s lists only labels that do not exist, under Any, so it can match nothing.
  b.q.nodes[3].label_filter = NodeLabelFilter{{"Ghost", "Phantom"}, LabelFilterMode::Any};
  auto p = resolve(b.q);
  ASSERT_TRUE(p) << p.error().display();
  const auto& aliases = p->node_aliases;
  EXPECT_EQ(aliases[0].candidate_ids, (std::vector<NodeId>{3, 5}));
  EXPECT_EQ(aliases[1].candidate_ids, (std::vector<NodeId>{2}));
  EXPECT_TRUE(std::holds_alternative<FilterAlwaysTrue>(aliases[1].filter.node));
  EXPECT_TRUE(aliases[2].candidate_ids.empty());
  EXPECT_TRUE(std::holds_alternative<FilterAlwaysFalse>(aliases[2].filter.node));
  EXPECT_TRUE(std::holds_alternative<FilterAlwaysFalse>(aliases[3].filter.node));
  // Several unknown-label uses across aliases produce a single UnknownNodeLabel warning.
  EXPECT_EQ(p->warnings, (std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::UnknownNodeLabel}));
  // alias_index maps each alias to its position in node_aliases.
  EXPECT_EQ(p->alias_index.at("r"), 2u);

  QueryBuilder wrong;
  // e is declared as an edge slot, so a node pattern naming it is refused. The second attempt
  // names an alias that was never declared.
  wrong.slot("e", GraphRowSlotKind::Edge);
  GraphNodePattern np;
  np.alias = "e";
  wrong.q.nodes.push_back(np);
  auto refused = resolve(wrong.q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row node alias 'e' resolved to a non-node binding slot");
  np.alias = "ghost";
  wrong.q.nodes = {np};
  refused = resolve(wrong.q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row node alias 'ghost' is missing from binding schema");
}

TEST_F(GraphPatternTest, SegmentPlanningStartsEveryShapeOfPattern) {
  // Each block resolves a different pattern shape and then plans it against the same view.
  const QueryReadContext ctx(*view_, view_->published_seq());
  {  // one alias, no edges: the alias anchors
    QueryBuilder b;
    b.node("a");
    b.q.nodes[0].ids = {1};
    b.q.options.max_intermediate_bindings = std::numeric_limits<std::uint64_t>::max();  // limit saturates
    auto p = resolve(b.q);
    ASSERT_TRUE(p);
    // With one alias and no edges the plan anchors on that alias. NodeAnchor holds the alias index
    // and name, and no edge needs a driver.
    auto plan = graph_row_plan_fixed_segments(ctx, b.q, *p, false);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(std::get<NodeAnchor>(plan->initial_driver), (NodeAnchor{0, "a"}));
    EXPECT_TRUE(plan->planned_drivers.empty());
  }
  {  // several aliases, no edges
    QueryBuilder b;
    b.node("a").node("b");
    auto p = resolve(b.q);
    ASSERT_TRUE(p);
    auto plan = graph_row_plan_fixed_segments(ctx, b.q, *p, false);
    ASSERT_TRUE(plan);
    // With two aliases and no edges there is no single anchor, so the planner falls back and gives
    // the reason as text.
    EXPECT_EQ(std::get<FallbackAnchor>(plan->initial_driver).text, "no required fixed edge segment");
  }
  {  // two segments split by an optional group; every required edge gets a driver
    QueryBuilder b;
    // c appears only in the group. The three hidden slots cover edges a-b, b-c and b-a.
    b.node("a").node("b").node("c", true).hidden(3);
    b.q.nodes[0].ids = {1};
    b.q.options.allow_full_scan = true;
    // The required edges are pieces 0 and 2, and the group splits them into two segments.
    b.pieces({edge("a", "b"), Opt({edge("b", "c")}), edge("b", "a", std::nullopt, {"KNOWS"})});
    auto p = resolve(b.q);
    ASSERT_TRUE(p) << p.error().display();
    auto plan = graph_row_plan_fixed_segments(ctx, b.q, *p, true);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->segment_choices.size(), 2u);
    // physical_edge_order holds indices into the top-level fixed edges, so {0, 1} means piece 0
    // and then piece 2.
    EXPECT_EQ(plan->physical_edge_order, (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(plan->planned_drivers.size(), 2u);
    // kEdgeDriverNone marks an edge without a driver, and the test expects each of the two
    // required edges to get a real one.
    for (std::uint8_t d : plan->planned_drivers) EXPECT_NE(d, kEdgeDriverNone);
    EXPECT_FALSE(plan->anchor_candidates.empty());  // recorded under plan detail
    EXPECT_FALSE(plan->notes.empty());
  }
}

TEST_F(GraphPatternTest, RowsFromEarlierStagesAreSplitByTheConstrainedAliasesTheyBind) {
  QueryBuilder b;
  // Only p is constrained, by a Person label filter. free has no constraint.
  b.node("p").node("free");
  b.q.nodes[0].label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  auto p = resolve(b.q);
  ASSERT_TRUE(p) << p.error().display();
  // Sets the state of p's slot directly, so a Null row can carry no content. free is bound to City
  // node 4 in every row.
  auto row_with = [&](std::optional<NodeId> id, GraphSlotState state) {
    GraphBindingRow row = GraphBindingRow::for_scope(b.q.scope);
    row.nodes[0].state = state;
    if (id) row.nodes[0].content = GraphNodeBinding::unloaded(*id);
    row.nodes[1] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(4));
    return row;
  };
  // The values of p are 1, 4, null, 3 and 99: a Person, a City, a null, a Person and an id with no
  // node.
  std::vector<GraphBindingRow> rows = {row_with(1, GraphSlotState::Bound), row_with(4, GraphSlotState::Bound),
                                       row_with(std::nullopt, GraphSlotState::Null),
                                       row_with(3, GraphSlotState::Bound), row_with(99, GraphSlotState::Bound)};
  const QueryReadContext ctx(*view_, view_->published_seq());
  std::vector<QueryPlanWarningKind> warnings;
  const std::vector<GraphSlotRef> pre_bound = {*b.q.scope.lookup("p"), *b.q.scope.lookup("free")};
  // warnings is passed by reference and shared between both calls.
  auto split = graph_row_split_rows_by_bound_nodes(ctx, pre_bound, p->node_aliases, rows, warnings);
  ASSERT_TRUE(split) << split.error().display();
  auto ids = [](const std::vector<GraphBindingRow>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) {
      out.push_back(r.nodes[0].state == GraphSlotState::Bound ? std::to_string(r.nodes[0].content.id) : "null");
    }
    return out;
  };
  // The City node, the null slot and a node that does not exist are rejected; the unconstrained alias
  // checks nothing.
  EXPECT_EQ(ids(split->kept), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids(split->rejected), (std::vector<std::string>{"4", "null", "99"}));

  // Without pre-bound slots every row is kept.
  auto all = graph_row_split_rows_by_bound_nodes(ctx, {}, p->node_aliases, rows, warnings);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kept.size(), rows.size());
}

TEST(GraphSlotHelpers, NullBindingCopyingAndBounds) {
  GraphBindingScope scope;
  // a is non-nullable, while b and s are nullable. They become node 0, node 1 and scalar 0.
  ASSERT_TRUE(scope.assign_alias("a", GraphRowSlotKind::Node, false));
  ASSERT_TRUE(scope.assign_alias("b", GraphRowSlotKind::Node, true));
  ASSERT_TRUE(scope.assign_alias("s", GraphRowSlotKind::Scalar, true));
  GraphBindingRow row = GraphBindingRow::for_scope(scope);

  auto message = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };
  // Nulling requires a nullable slot. Nulling a slot that is already null succeeds.
  EXPECT_EQ(message(graph_row_bind_null_slot(row, scope, 0, GraphRowSlotKind::Node)),
            "graph row binding 'a' is not nullable");
  EXPECT_EQ(message(graph_row_bind_null_slot(row, scope, 1, GraphRowSlotKind::Node)), "ok");
  EXPECT_EQ(message(graph_row_bind_null_slot(row, scope, 1, GraphRowSlotKind::Node)), "ok");  // null again
  EXPECT_EQ(*graph_row_slot_is_null(row, 1, GraphRowSlotKind::Node), true);
  EXPECT_EQ(*graph_row_slot_is_null(row, 0, GraphRowSlotKind::Node), false);
  // The scope has no path slots, so any path index is out of bounds.
  EXPECT_EQ(graph_row_slot_is_null(row, 5, GraphRowSlotKind::Path).error().message(),
            "graph row path slot 5 is out of bounds");
  EXPECT_EQ(message(graph_row_bind_null_slot(row, scope, 3, GraphRowSlotKind::Edge)),
            "graph row slot Edge:3 is not part of the binding schema");
  // Once s holds a value, it cannot be set to null.
  row.scalars[0] = GraphSlot<GraphRowValue>::bound(I(1));
  EXPECT_EQ(message(graph_row_bind_null_slot(row, scope, 0, GraphRowSlotKind::Scalar)),
            "graph row binding 's' is already bound and cannot be set to null");

  GraphBindingRow target = GraphBindingRow::for_scope(scope);
  const std::vector<GraphSlotRef> slots = {{1, GraphRowSlotKind::Node}, {0, GraphRowSlotKind::Scalar}};
  // Copies only the listed slots, state included: b's null and s's value arrive, while node 0
  // stays unbound.
  ASSERT_TRUE(graph_row_copy_slots(target, row, slots));
  EXPECT_EQ(target.nodes[1].state, GraphSlotState::Null);
  EXPECT_EQ(target.scalars[0].state, GraphSlotState::Bound);
  EXPECT_EQ(target.nodes[0].state, GraphSlotState::Unbound);
  const std::vector<GraphSlotRef> hidden = {{0, GraphRowSlotKind::HiddenOccurrence}};
  // The scope has no hidden slots, so hidden index 0 is out of bounds for copying too.
  EXPECT_EQ(message(graph_row_copy_slots(target, row, hidden)), "graph row hidden slot 0 is out of bounds");
}

TEST(GraphSlotHelpers, SlotListsWarningNamesAndSourceNotes) {
  CompiledGraphRowQuery q;
  const GraphSlotRef a = *q.scope.assign_alias("a", GraphRowSlotKind::Node, false);
  const GraphSlotRef b = *q.scope.assign_alias("b", GraphRowSlotKind::Node, false);
  // An empty list prints "none". Known slots print as alias:Kind joined by "|", and a slot outside
  // the scope falls back to Kind:index.
  EXPECT_EQ(graph_row_format_slot_list(q, {}), "none");
  EXPECT_EQ(graph_row_format_slot_list(q, std::vector<GraphSlotRef>{a, b}), "a:Node|b:Node");
  EXPECT_EQ(graph_row_format_slot_list(q, std::vector<GraphSlotRef>{{5, GraphRowSlotKind::Edge}}), "Edge:5");

  std::set<std::string> names;
  // Names go into a set, so the repeated UnknownNodeLabel collapses into one entry.
  graph_row_warning_names(names, std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::UnknownNodeLabel,
                                                                   QueryPlanWarningKind::MissingReadyIndex,
                                                                   QueryPlanWarningKind::UnknownNodeLabel});
  EXPECT_EQ(names, (std::set<std::string>{"MissingReadyIndex", "UnknownNodeLabel"}));
  EXPECT_EQ(graph_row_warning_name(QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied),
            "compound secondary index skipped because query predicates do not constrain a left prefix of the "
            "declaration");

  std::vector<GraphExplainNode> nodes;
  CompiledFixedEdge edge;
  // Each call appends one GraphRowSourceRead node. An edge with no alias is described as
  // hidden-edge, choice 1 prints EndpointAdjacency, the text argument is inserted as given, and
  // the last argument becomes candidate_ids_after_source.
  graph_row_source_read_note(nodes, edge, 1, "planned", 0);
  edge.alias = "r";
  graph_row_source_read_note(nodes, edge, 0, "ids", 3);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].kind, "GraphRowSourceRead");
  EXPECT_EQ(nodes[0].detail,
            "edge=hidden-edge; choice=EndpointAdjacency; planned; candidate_ids_after_source=0; every candidate is "
            "still latest-record verified before binding");
  // Once alias is set, the note shows alias:r, and choice 0 prints a name beginning "Explic".
  EXPECT_EQ(nodes[1].detail.substr(0, 27), "edge=alias:r; choice=Explic");
}

}  // namespace
}  // namespace velvaroot
