// What compilation hands the runtime: binding slots (with an outer pipeline scope), RETURN *, column
// names and projection checks, inlined parameters, and the needs of each purpose.
#include <gtest/gtest.h>

#include "graph_row_request_builders.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/row_needs.hpp"
#include "rows/plan/row_slots.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using K = GraphRowSlotKind;

// Compiles with no outer scope, so no slots are carried in.
Result<CompiledGraphRowQuery> compile(const GraphRowQuery& q) {
  return graph_row_compile_standalone(q);
}

// A comparable copy of one binding slot. index counts within its kind, and has_alias is false for
// hidden and internal slots.
struct SlotView {
  std::string label;
  bool has_alias;
  std::uint64_t index;
  bool nullable;
  K kind;
  friend bool operator==(const SlotView&, const SlotView&) = default;
};

std::vector<SlotView> slots_of(const GraphBindingScope& scope) {
  std::vector<SlotView> out;
  for (const GraphBindingSlot& s : scope.slots()) out.push_back({s.label, s.alias.has_value(), s.index, s.nullable, s.kind});
  return out;
}

// Checks that each RETURN * item is a bare binding with an Auto projection whose alias equals the
// bound name. It dereferences alias, so every item must have one.
std::vector<std::string> aliases_of(const std::vector<GraphProjectItem>& items) {
  std::vector<std::string> out;
  for (const GraphProjectItem& i : items) {
    EXPECT_EQ(i.expr.kind(), GraphExprKind::Binding);
    EXPECT_TRUE(std::holds_alternative<GraphOutputAuto>(i.projection));
    EXPECT_EQ(i.expr.as<GraphExprBinding>().alias, *i.alias);
    out.push_back(*i.alias);
  }
  return out;
}

// Used by gtest when a SlotView comparison fails: label, "(alias)" when named, the kind name,
// "#index" and "nullable" when set.
void PrintTo(const SlotView& s, std::ostream* os) {
  *os << s.label << (s.has_alias ? "(alias)" : "") << " " << graph_slot_kind_name(s.kind) << "#" << s.index
      << (s.nullable ? " nullable" : "");
}

TEST(GraphRowSlots, AliasesThenHiddenOccurrencesInWalkOrder) {
  GraphRowQuery q;
  q.nodes = {Anchored("a"), Node("b"), Node("c"), Node("d")};
  q.pieces = {Edge("a", "b"), Edge("b", "c", "e"), Hops("c", "d", 1, 3)};
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  // Named slots come first, grouped by kind (nodes, then edges), before hidden ones. The anonymous
  // a→b edge and c→d hops share one hidden counter (0, 1); the aliased e takes no number.
  const std::vector<SlotView> want = {
      {"a", true, 0, false, K::Node},
      {"b", true, 1, false, K::Node},
      {"c", true, 2, false, K::Node},
      {"d", true, 3, false, K::Node},
      {"e", true, 0, false, K::Edge},
      {"__hidden_edge_occurrence_0", false, 0, false, K::HiddenOccurrence},
      {"__hidden_path_occurrence_1", false, 1, false, K::HiddenOccurrence},
  };
  EXPECT_EQ(slots_of(c->scope), want);
  // Hidden slots exist in the scope but cannot be found by lookup under their label.
  EXPECT_FALSE(c->scope.lookup("__hidden_edge_occurrence_0"));
  // Columns list only named aliases, never hidden slots.
  EXPECT_EQ(c->columns, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // One counter over edges and paths, optional groups entered where they stand (their hidden slots
  // nullable), edge-aliased or path-aliased variable-length pieces taking none; optional edges and nodes
  // first referenced in a group are nullable; paths and optional edges come after required edges.
  GraphRowQuery g;
  g.nodes = {Anchored("a"), Node("b"), Node("c"), Node("d")};
  // Hidden numbers: a→b takes 0, b→c inside the group takes 1 and is nullable, the hops with edge
  // alias f and path alias p take none, and b→a over 2–4 hops takes 2.
  g.pieces = {Edge("a", "b"), Opt({Edge("b", "c"), Hops("c", "d", 1, 1, std::nullopt, "f")}),
              Hops("a", "b", 1, 2, "p"), Hops("b", "a", 2, 4), Edge("b", "a", "e")};
  c = compile(g);
  ASSERT_TRUE(c) << compile_error(c);
  // e gets edge index 0 though f appears earlier, because required edges come before optional
  // ones. c and d are first referenced in the group, so they are nullable.
  const std::vector<SlotView> want_g = {
      {"a", true, 0, false, K::Node},
      {"b", true, 1, false, K::Node},
      {"c", true, 2, true, K::Node},
      {"d", true, 3, true, K::Node},
      {"e", true, 0, false, K::Edge},
      {"f", true, 1, true, K::Edge},
      {"p", true, 0, false, K::Path},
      {"__hidden_edge_occurrence_0", false, 0, false, K::HiddenOccurrence},
      {"__hidden_edge_occurrence_1", false, 1, true, K::HiddenOccurrence},
      {"__hidden_path_occurrence_2", false, 2, false, K::HiddenOccurrence},
  };
  EXPECT_EQ(slots_of(c->scope), want_g);
  // RETURN *: non-nullable nodes, required edges, paths, then optional aliases in order of introduction.
  EXPECT_EQ(aliases_of(c->resolved_return_items), (std::vector<std::string>{"a", "b", "e", "p", "c", "d", "f"}));
  // RETURN * leaves return_items unset; the expansion lives only in resolved_return_items.
  EXPECT_FALSE(c->return_items.has_value());
}

TEST(GraphRowSlots, ReturnStarListsOptionalAliasesLast) {
  GraphRowQuery q;
  q.nodes = {Anchored("a"), Node("b"), Node("c")};
  q.pieces = {Edge("a", "b", "e"), Opt({Edge("b", "c", "f")})};
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  EXPECT_EQ(aliases_of(c->resolved_return_items), (std::vector<std::string>{"a", "b", "e", "c", "f"}));
  ASSERT_EQ(c->compiled_return_items.size(), 5u);
  // The fifth item is f, the second edge slot (index 1), since e holds edge index 0.
  EXPECT_EQ(c->compiled_return_items[4].expr.as<CompiledBinding>().slot, (GraphSlotRef{1, K::Edge}));
}

// A pipeline stage's scope: its slots come first in order with their nullable flags, internal scalars are
// carried by label, hidden slots are dropped, a correlated node pattern adds nothing, and carried_slots
// say where each outer slot landed.
TEST(GraphRowSlots, OuterScopeIsCarriedAhead) {
  // Outer scope: o (node), an internal scalar, a hidden edge, nullable r (edge), nullable maybe
  // (node), nullable s (scalar) and q (path).
  GraphBindingScope outer;
  ASSERT_TRUE(outer.assign_alias("o", K::Node, false));
  ASSERT_TRUE(outer.assign_internal("__vr_pipeline_cursor_key", false));
  ASSERT_TRUE(outer.assign_hidden("__hidden_edge_occurrence_0", false));
  ASSERT_TRUE(outer.assign_alias("r", K::Edge, true));
  ASSERT_TRUE(outer.assign_alias("maybe", K::Node, true));
  ASSERT_TRUE(outer.assign_alias("s", K::Scalar, true));
  ASSERT_TRUE(outer.assign_alias("q", K::Path, false));

  GraphRowQuery q;
  q.nodes = {Node("o"), Node("b")};
  // o and maybe are already bound outside, so they add no slots. b and e are new, and the
  // anonymous b→maybe edge takes a fresh hidden occurrence 0 because the outer hidden slot was
  // dropped.
  q.pieces = {Edge("o", "b", "e"), Edge("b", "maybe")};
  // The WHERE uses s and q, which exist only in the outer scope.
  q.where_ = EBin(GraphBinaryOp::Eq, EBind("s"), EPathField("q", GraphPathField::Length));
  auto c = graph_row_compile_query(q, {}, std::nullopt, {}, &outer);
  ASSERT_TRUE(c) << compile_error(c);
  // Outer slots keep their order and nullable flags, and new ones continue each kind's count: b is
  // node 2 and e is edge 1.
  const std::vector<SlotView> want = {
      {"o", true, 0, false, K::Node},
      {"__vr_pipeline_cursor_key", false, 0, false, K::Scalar},
      {"r", true, 0, true, K::Edge},
      {"maybe", true, 1, true, K::Node},
      {"s", true, 1, true, K::Scalar},
      {"q", true, 0, false, K::Path},
      {"b", true, 2, false, K::Node},
      {"e", true, 1, false, K::Edge},
      {"__hidden_edge_occurrence_0", false, 0, false, K::HiddenOccurrence},
  };
  EXPECT_EQ(slots_of(c->scope), want);
  // One entry per carried outer slot in outer order: o→node 0, internal→scalar 0, r→edge 0,
  // maybe→node 1, s→scalar 1, q→path 0. The hidden slot has no entry.
  EXPECT_EQ(c->carried_slots, (std::vector<GraphSlotRef>{{0, K::Node},
                                                         {0, K::Scalar},
                                                         {0, K::Edge},
                                                         {1, K::Node},
                                                         {1, K::Scalar},
                                                         {0, K::Path}}));
  // RETURN * takes the outer aliases along, except the nullable node.
  EXPECT_EQ(aliases_of(c->resolved_return_items), (std::vector<std::string>{"o", "b", "e", "q", "r", "s"}));

  // Request aliases that collide with outer ones are refused.
  struct Case {
    std::vector<GraphNodePattern> nodes;
    std::vector<GraphPatternPiece> pieces;
    const char* message;
  };
  // Collisions: r is an outer edge used as a node, o is introduced twice within one request, s is
  // an outer scalar used as an edge, and r and q are redeclared with their own kinds.
  const Case cases[] = {
      {{Node("r")}, {}, "graph row node alias 'r' collides with an existing non-node alias"},
      {{Node("o"), Node("o")}, {}, "graph row node alias 'o' is introduced more than once"},
      {{Node("o"), Node("b")}, {Edge("o", "b", "s")}, "graph row edge alias 's' collides with a scalar alias"},
      {{Node("o"), Node("b")}, {Edge("o", "b", "r")}, "graph row edge alias 'r' is introduced more than once"},
      {{Node("o"), Node("b")}, {Hops("o", "b", 1, 2, "q")}, "graph row path alias 'q' is introduced more than once"},
  };
  for (const Case& k : cases) {
    GraphRowQuery bad;
    bad.nodes = k.nodes;
    bad.pieces = k.pieces;
    EXPECT_EQ(compile_error(graph_row_compile_query(bad, {}, std::nullopt, {}, &outer)), k.message);
  }
  // Without an outer scope nothing is carried.
  EXPECT_TRUE(graph_row_carried_slots(nullptr, c->scope).empty());
}

TEST(GraphRowProjections, ColumnNamesAndProjectionChecks) {
  struct NameCase {
    GraphProjectItem item;
    const char* want;  // a column, or the error text
  };
  // Property and field items get "alias.field" names and a bare binding gets its alias. Anything
  // else, even id(n), needs an explicit alias, and an empty alias is refused.
  const NameCase names[] = {
      {Item(EProp("n", "name")), "n.name"},
      {Item(ENodeField("n", GraphNodeField::Labels)), "n.labels"},
      {Item(ENodeField("n", GraphNodeField::CreatedAt)), "n.created_at"},
      {Item(E(GraphExprEdgeField{"e", GraphEdgeField::ValidFrom})), "e.valid_from"},
      {Item(EPathField("p", GraphPathField::EdgeIds)), "p.edge_ids"},
      {Item(EBind("x")), "x"},
      {Item(EFn(GraphScalarFunction::Id, {EBind("n")}), "id_n"), "id_n"},
      {Item(EFn(GraphScalarFunction::Id, {EBind("n")})), "graph row complex return expressions require an alias"},
      {Item(EBin(GraphBinaryOp::Add, EInt(1), EInt(2))), "graph row complex return expressions require an alias"},
      {Item(EBind("x"), ""), "graph row return alias must be non-empty"},
  };
  for (const NameCase& c : names) {
    auto r = graph_row_return_column_name(c.item);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }

  using C = GraphExprClass;
  // vec_node asks for dense vectors. vec_path nests it as the path's node selection, and edge_path
  // selects only edges, so it has no vectors.
  GraphSelectedNodeProjection vec_node;
  vec_node.vectors = GraphVectorSelection::Dense;
  GraphSelectedPathProjection vec_path;
  vec_path.nodes = vec_node;
  GraphSelectedPathProjection edge_path;
  edge_path.edges = GraphSelectedEdgeProjection{};
  struct ProjCase {
    GraphOutputProjection projection;
    bool include_vectors;
    C cls;
    const char* message;  // "" passes
  };
  // Auto and IdOnly pass any class. An element detail accepts element lists such as EdgeList but
  // not a plain List. Each selected projection requires its own element class.
  const ProjCase projections[] = {
      {GraphOutputAuto{}, false, C::Map, ""},
      {GraphOutputIdOnly{}, false, C::Scalar, ""},
      {GraphElementDetail::Full, false, C::Scalar, "graph row element projection expects a node, edge, or path, got a scalar"},
      {GraphElementDetail::Compact, false, C::EdgeList, ""},
      {GraphElementDetail::IdOnly, false, C::List, "graph row element projection expects a node, edge, or path, got a list"},
      {GraphSelectedProjection{GraphSelectedNodeProjection{}}, false, C::NodeList, ""},
      {GraphSelectedProjection{GraphSelectedNodeProjection{}}, false, C::Edge,
       "graph row selected node projection expects a node or node list, got an edge"},
      {GraphSelectedProjection{GraphSelectedEdgeProjection{}}, false, C::Node,
       "graph row selected edge projection expects an edge or edge list, got a node"},
      {GraphSelectedProjection{GraphSelectedPathProjection{}}, false, C::NodeList,
       "graph row selected path projection expects a path, got a node list"},
      // Vectors need include_vectors, checked before the class.
      {GraphSelectedProjection{vec_node}, false, C::Edge, "graph row selected vector projection requires include_vectors=true"},
      {GraphSelectedProjection{vec_node}, true, C::Node, ""},
      {GraphSelectedProjection{vec_path}, false, C::Path, "graph row selected vector projection requires include_vectors=true"},
      {GraphSelectedProjection{edge_path}, false, C::Path, ""},
  };
  for (const ProjCase& c : projections) {
    // The empty message means the check passed.
    EXPECT_EQ(error_text(graph_row_check_selected_projection(c.projection, c.include_vectors, c.cls)), c.message)
        << graph_expr_class_word(c.cls);
  }
}

TEST(GraphRowProjections, ProjectedModeNeedsExplicitProjections) {
  GraphRowQuery q = SimpleQuery();
  q.output.mode = GraphOutputMode::Projected;
  q.return_items = std::vector<GraphProjectItem>{Item(EBind("a"))};
  // An Auto item fails projected mode; any of the three explicit projections below passes.
  EXPECT_EQ(compile_error(compile(q)), "graph row projected output mode requires selected return projections");
  // RETURN * gives Auto items, so it cannot be projected either.
  q.return_items.reset();
  EXPECT_EQ(compile_error(compile(q)), "graph row projected output mode requires selected return projections");
  for (GraphOutputProjection p : {GraphOutputProjection{GraphOutputIdOnly{}}, GraphOutputProjection{GraphElementDetail::Compact},
                                  GraphOutputProjection{GraphSelectedProjection{GraphSelectedNodeProjection{}}}}) {
    q.return_items = std::vector<GraphProjectItem>{Item(EBind("a"), std::nullopt, p)};
    auto c = compile(q);
    ASSERT_TRUE(c) << compile_error(c);
    EXPECT_EQ(c->columns, std::vector<std::string>{"a"});
  }
}

// The map holds an unsigned integer and a byte string; the list holds that map and an empty map,
// to check that each kind survives inlining.
TEST(GraphRowParams, InlinedAsLiteralsOfTheSameKind) {
  GraphParamMap row;
  row.emplace("k", GraphParamValue(std::uint64_t{7}));
  row.emplace("b", GraphParamValue(GraphBytes{1, 2}));
  GraphParamList rows;
  rows.push_back(GraphParamValue(row));
  rows.push_back(GraphParamValue(GraphParamMap{}));
  const GraphParamMap params = {{"rows", GraphParamValue(rows)}, {"f", GraphParamValue(1.5)}};

  // f becomes a double literal and rows becomes a literal list of maps, each value keeping its
  // kind.
  auto e = graph_expr_inline_params(EBin(GraphBinaryOp::In, EParam("f"), EParam("rows")), params);
  ASSERT_TRUE(e) << error_text(e);
  const auto& b = e->as<GraphExprBinary>();
  EXPECT_EQ(b.left->as<double>(), 1.5);
  const auto& list = b.right->as<GraphExprList>();
  ASSERT_EQ(list.size(), 2u);
  const auto& first = list[0].as<GraphExprMap>();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.at("k").as<std::uint64_t>(), 7u);
  EXPECT_EQ(first.at("b").as<GraphBytes>(), (GraphBytes{1, 2}));
  EXPECT_TRUE(list[1].as<GraphExprMap>().empty());

  // A missing param fails the whole expression, even when an earlier element inlines fine.
  EXPECT_EQ(error_text(graph_expr_inline_params(EList({EInt(1), EParam("gone")}), params)),
            "graph row expression references missing param 'gone'");
  // Optional groups get their WHERE inlined at any depth; other pieces are copied.
  auto pieces = graph_row_inline_piece_params(
      std::vector<GraphPatternPiece>{Edge("a", "b"), Opt({Opt({Edge("b", "c")}, EParam("f"))})}, params);
  ASSERT_TRUE(pieces) << error_text(pieces);
  // The WHERE of a group nested inside another group is inlined too.
  EXPECT_EQ((*pieces)[1].optional()->pieces[0].optional()->where_->as<double>(), 1.5);
  EXPECT_EQ((*pieces)[0].edge()->to_alias, "b");
}

// ---- Output needs ----

GraphNodeNeeds node_needs(PropertySelection props, bool key = false, bool created_at = false,
                          GraphVectorSelection vectors = GraphVectorSelection::None) {
  // Defaults give a bare entry: no keys, no key, no created_at, no vectors.
  return GraphNodeNeeds{std::move(props), key, created_at, vectors};
}

// True only when all five need maps are empty.
bool empty(const GraphOutputNeeds& n) {
  return n.nodes.empty() && n.edges.empty() && n.paths.empty() && n.hidden_edges.empty() && n.hidden_paths.empty();
}

TEST(GraphRowOutputNeeds, ElementsModeAndIdsMode) {
  GraphRowQuery q = SimpleQuery();
  q.return_items = std::vector<GraphProjectItem>{Item(EBind("a"))};
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  // Returning a bare a in the default output mode loads nothing for any purpose.
  EXPECT_TRUE(empty(c->output_needs.verifier) && empty(c->output_needs.residual) && empty(c->output_needs.order) &&
              empty(c->output_needs.output));

  q.output.mode = GraphOutputMode::Elements;
  for (bool vectors : {false, true}) {
    q.output.include_vectors = vectors;
    c = compile(q);
    ASSERT_TRUE(c) << compile_error(c);
    ASSERT_EQ(c->output_needs.output.nodes.size(), 1u);
    // Elements mode loads every property, the key and created_at for each returned node. Vectors
    // (Both) are loaded only with include_vectors.
    EXPECT_EQ(c->output_needs.output.nodes.at("a"),
              node_needs(PropertySelection::all(), true, true,
                         vectors ? GraphVectorSelection::Both : GraphVectorSelection::None));
  }
}

TEST(GraphRowOutputNeeds, EachPurposeFromItsSources) {
  GraphNodePattern a = Anchored("a");
  // The verifier loads what the filters test: the property name, the key, and created_at.
  a.filter = node_filter_and({NodeFilter{FilterPropertyEquals{"name", PropValue::integer(1)}},
                              NodeFilter{FilterKeyEquals{"k1"}}, NodeFilter{FilterCreatedAtRange{}}});
  GraphNodePattern b = Node("b");
  b.filter = NodeFilter{FilterIdRange{}};
  GraphRowQuery q;
  q.nodes = {a, b, Node("c"), Node("d")};
  // b→c is anonymous but unfiltered, so it has no verifier entry even though it holds hidden slot
  // 1.
  q.pieces = {FilteredEdge("a", "b", std::nullopt, EdgePropExists("w")),  // hidden 0
              Edge("b", "c"),                                              // hidden 1, no filter
              Opt({FilteredEdge("c", "d", "f", EdgeFilter{FilterCreatedAtRange{}})},
                  EBin(GraphBinaryOp::Eq, EProp("f", "since"), EInt(1)))};
  GraphPatternPiece anon_hops = Hops("b", "d", 1, 3);  // hidden 2
  std::get<GraphVariableLengthPattern>(anon_hops.piece).filter = EdgePropExists("h");
  GraphPatternPiece path_hops = Hops("a", "d", 1, 3, "p");
  std::get<GraphVariableLengthPattern>(path_hops.piece).filter = EdgePropExists("h");
  q.pieces.push_back(anon_hops);
  q.pieces.push_back(path_hops);
  q.where_ = EBin(GraphBinaryOp::Gt, EProp("a", "age"), EInt(3));
  q.order_by = {{ENodeField("b", GraphNodeField::Key), GraphOrderDirection::Asc}};
  q.return_items = std::vector<GraphProjectItem>{
      Item(EBind("c"), std::nullopt, GraphElementDetail::Compact),
      Item(EFn(GraphScalarFunction::Nodes, {EBind("p")}), "ns", GraphElementDetail::Full),
      Item(EBind("f"), std::nullopt, GraphSelectedProjection{GraphSelectedEdgeProjection{.id = true}}),
  };
  q.output.mode = GraphOutputMode::Elements;
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  const GraphNeedGroups& g = c->output_needs;

  // Verifier: a needs name, key and created_at from its filters, while b's id range needs only a
  // bare entry. f's created_at range sets the edge's created_at flag, and hidden edge 0 needs w.
  EXPECT_EQ(g.verifier.nodes.at("a"), node_needs(PropertySelection::keys({"name"}), true, true));
  EXPECT_EQ(g.verifier.nodes.at("b"), node_needs(PropertySelection::none()));  // id range: bare entry
  EXPECT_EQ(g.verifier.edges.at("f"), (GraphEdgeNeeds{PropertySelection::none(), true}));
  ASSERT_EQ(g.verifier.hidden_edges.size(), 1u);
  EXPECT_EQ(g.verifier.hidden_edges.at(0), (GraphEdgeNeeds{PropertySelection::keys({"w"}), false}));
  ASSERT_EQ(g.verifier.hidden_paths.size(), 1u);
  const GraphPathNeeds& hp = g.verifier.hidden_paths.at(2);
  // The path alias p has its edges checked without edge ids, while anonymous hops (hidden 2) also
  // load the ids of their edges.
  EXPECT_TRUE(hp.edge_ids);  // anonymous: the filter is checked on the edges its ids name
  EXPECT_EQ(hp.edges, (GraphEdgeNeeds{PropertySelection::keys({"h"}), false}));
  const GraphPathNeeds& pp = g.verifier.paths.at("p");
  EXPECT_FALSE(pp.edge_ids);
  EXPECT_EQ(pp.edges, (GraphEdgeNeeds{PropertySelection::keys({"h"}), false}));

  // Residual needs come from the top WHERE (a.age) and the group's WHERE (f.since). Order needs
  // only b's key.
  EXPECT_EQ(g.residual.nodes.at("a"), node_needs(PropertySelection::keys({"age"})));
  EXPECT_EQ(g.residual.edges.at("f"), (GraphEdgeNeeds{PropertySelection::keys({"since"}), false}));
  EXPECT_EQ(g.order.nodes.at("b"), node_needs(PropertySelection::none(), true));
  EXPECT_EQ(g.order.nodes.size(), 1u);

  // Compact c loads only its key, while nodes(p) in Full loads all node fields plus the node ids.
  // Selecting only f's id adds no output entry.
  EXPECT_EQ(g.output.nodes.at("c"), node_needs(PropertySelection::none(), true));
  const GraphPathNeeds& op = g.output.paths.at("p");
  EXPECT_EQ(op.nodes, node_needs(PropertySelection::all(), true, true));
  EXPECT_TRUE(op.node_ids);
  EXPECT_FALSE(op.edges.has_value());
  EXPECT_FALSE(g.output.edges.contains("f"));  // selecting only the id reads nothing
}

TEST(GraphRowOutputNeeds, CaseResultsAndPathFunctions) {
  GraphRowQuery q;
  q.nodes = {Anchored("n"), Node("m"), Node("k")};
  q.pieces = {Edge("n", "m"), Edge("n", "k"), Hops("m", "k", 1, 2, "p")};
  GraphExprCase pick;
  pick.branches.push_back(GraphCaseBranch{EBin(GraphBinaryOp::Gt, EProp("n", "x"), EInt(0)), EBind("m")});
  pick.else_expr.emplace(EBind("k"));
  q.return_items = std::vector<GraphProjectItem>{
      Item(E(std::move(pick)), "pick", GraphElementDetail::Full),
      Item(EFn(GraphScalarFunction::StartNode, {EBind("p")}), "s", GraphElementDetail::Compact),
      Item(EFn(GraphScalarFunction::Relationships, {EBind("p")}), "r", GraphElementDetail::Compact),
      Item(EFn(GraphScalarFunction::Labels, {EFn(GraphScalarFunction::EndNode, {EBind("p")})}), "l"),
  };
  auto c = compile(q);
  ASSERT_TRUE(c) << compile_error(c);
  const GraphOutputNeeds& out = c->output_needs.output;
  // For the case condition only n.x is needed; the branch and else results m and k get full
  // element needs from Full.
  EXPECT_EQ(out.nodes.at("n"), node_needs(PropertySelection::keys({"x"})));  // the condition, by the walk only
  EXPECT_EQ(out.nodes.at("m"), node_needs(PropertySelection::all(), true, true));
  EXPECT_EQ(out.nodes.at("k"), node_needs(PropertySelection::all(), true, true));
  const GraphPathNeeds& p = out.paths.at("p");
  // start_node(p) in Compact needs the start key, and labels(end_node(p)) gives the end a bare
  // entry. relationships(p) sets default edge needs and edge ids; no nodes(p) call leaves p.nodes
  // unset.
  EXPECT_EQ(p.start, node_needs(PropertySelection::none(), true));
  EXPECT_EQ(p.end, node_needs(PropertySelection::none()));  // labels(end_node(p))
  EXPECT_EQ(p.edges, GraphEdgeNeeds{});
  EXPECT_TRUE(p.node_ids);
  EXPECT_TRUE(p.edge_ids);
  EXPECT_FALSE(p.nodes.has_value());
}

TEST(GraphRowOutputNeeds, FailuresAndMergeAtomicity) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("n", K::Node, false));
  // A returned alias the scope lacks, and an anonymous filtered piece without its hidden slot.
  const std::vector<GraphProjectItem> items = {Item(EBind("ghost"))};
  // The scope holds only n, so both collections fail: one on the unknown returned alias ghost, the
  // other on a filtered anonymous piece with no hidden slot 0.
  EXPECT_EQ(error_text(graph_row_collect_output_needs(scope, {}, {}, nullptr, {}, items, GraphOutputMode::Ids, false)),
            "graph row return references unknown alias 'ghost'");
  const std::vector<GraphPatternPiece> pieces = {FilteredEdge("n", "n", std::nullopt, EdgePropExists("w"))};
  EXPECT_EQ(error_text(graph_row_collect_output_needs(scope, {}, pieces, nullptr, {}, {}, GraphOutputMode::Ids, false)),
            "graph row hidden occurrence slot 0 is missing from binding schema");
  // An empty property key fails the validation of its class.
  const GraphExpr where = EProp("n", "");
  // The empty key is caught through a WHERE, before any need is recorded.
  EXPECT_EQ(error_text(graph_row_collect_output_needs(scope, {}, {}, &where, {}, {}, GraphOutputMode::Ids, false)),
            "projection property key must not be empty");

  // The entry for "a" merges before "b" fails: the accumulator keeps neither.
  GraphOutputNeeds acc;
  acc.nodes["a"] = node_needs(PropertySelection::keys({"x"}));
  acc.nodes["b"] = node_needs(PropertySelection::keys({"z"}));
  GraphOutputNeeds incoming;
  incoming.nodes["a"] = node_needs(PropertySelection::keys({"y"}), true);
  incoming.nodes["b"] = node_needs(PropertySelection::all());
  incoming.nodes["c"] = node_needs(PropertySelection::none());
  const GraphOutputNeeds before = acc;
  // b's All is refused for the Order class after a has merged. acc is left unchanged, so a merge
  // that fails applies nothing.
  EXPECT_EQ(error_text(graph_output_needs_merge(acc, incoming, GraphNeedClass::Order)),
            "PropertySelection::All is only valid for final output needs, not order needs");
  EXPECT_EQ(acc.nodes, before.nodes);
  // Under Output: key sets union ({x} and {y} become {x, y}), the key flag is OR-ed, All replaces
  // b's keys, and c is added as a new entry.
  ASSERT_TRUE(graph_output_needs_merge(acc, incoming, GraphNeedClass::Output));
  EXPECT_EQ(acc.nodes.at("a"), node_needs(PropertySelection::keys({"x", "y"}), true));
  EXPECT_EQ(acc.nodes.at("b"), node_needs(PropertySelection::all()));
  EXPECT_EQ(acc.nodes.at("c"), node_needs(PropertySelection::none()));
}

}  // namespace
}  // namespace velvaroot
