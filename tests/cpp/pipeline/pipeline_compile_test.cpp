// The pipeline compile driver: which error a faulty request meets first, the schemas and slot mappings of
// Match, ShortestPath and CALL stages, the graph-row query a Match stage compiles to, the terminal output
// and the element-valued scalar columns carried through the stages.
#include <gtest/gtest.h>

#include <functional>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// Compiles against an empty binding scope at the given starting subquery depth. It returns
// "<compiled>" on success, so accepting and refusing cases share one string comparison.
std::string compile_error_of(const GraphPipelineQuery& q, std::uint64_t depth = 0) {
  auto c = graph_pipeline_compile(q, GraphBindingScope{}, depth);
  return c ? std::string("<compiled>") : c.error().message();
}

// The valid baseline that most refusal cases break in exactly one option or page field.
GraphPipelineQuery MatchReturn() {
  return Query({MatchAEB(), Stage(Return({Item(EBind("a")), Item(EBind("e"))}))});
}

// An endpoint naming an alias that an earlier stage must have bound as a node.
GraphShortestPathEndpoint EndAlias(std::string a) {
  return GraphShortestPathEndpoint{GraphEndpointAlias{std::move(a)}};
}

// A path from a to b of 1 to 3 hops. The cases push min_hops past 3, or max_path_hops below 3.
GraphShortestPathStage Shortest(std::string alias) {
  GraphShortestPathStage s;
  s.output_path_alias = std::move(alias);
  s.from = EndAlias("a");
  s.to = EndAlias("b");
  s.min_hops = 1;
  s.max_hops = 3;
  return s;
}

// Puts the shortest-path stage between the Match that binds a, e and b and a Return of the path
// alias p.
GraphPipelineQuery WithShortest(GraphShortestPathStage s) {
  return Query({MatchAEB(), Stage(std::move(s)), Stage(Return({Item(EBind("p"))}))});
}

// The body becomes a full query of its own; imports lists the outer aliases the body may read.
GraphSubqueryStage Call(std::vector<GraphPipelineStage> body, std::vector<std::string> imports) {
  return GraphSubqueryStage{Query(std::move(body)), std::move(imports)};
}

struct RefusalCase {
  const char* name;
  // A builder rather than a query, so each case builds a fresh request and no case sees another's
  // changes.
  std::function<GraphPipelineQuery()> build;
  std::string message;
};

// Every refusal of the driver and of the Match, ShortestPath and CALL stage shells, with its message. Where
// a request breaks two rules, the case shows which one is reported.
TEST(PipelineCompile, RefusesFaultyRequestsWithTheFirstRuleBroken) {
  // Several cases break two rules at once, and their expected message shows which check runs
  // first.
  const std::vector<RefusalCase> cases = {
      {"no stages", [] { return Query({}); }, "graph pipeline requires at least one stage"},
      {"page limit zero",
       [] {
         auto q = MatchReturn();
         q.page.limit = 0;
         return q;
       },
       "graph pipeline page limit must be greater than zero"},
      {"page limit above max_rows before skip",
       [] {
         auto q = MatchReturn();
         q.options.max_rows = 10;
         q.page.limit = 11;
         // The skip also breaks max_skip, yet the limit message is expected, so the limit is
         // checked before the skip.
         q.page.skip = q.options.max_skip + 1;
         return q;
       },
       "graph pipeline page limit 11 exceeds max_rows 10"},
      {"absent page limit takes max_rows, which may be zero",
       [] {
         auto q = MatchReturn();
         // With no limit the page takes max_rows, so a max_rows of 0 gives the same message as an
         // explicit limit of 0.
         q.page.limit.reset();
         q.options.max_rows = 0;
         return q;
       },
       "graph pipeline page limit must be greater than zero"},
      {"page skip above max_skip",
       [] {
         auto q = MatchReturn();
         q.options.max_skip = 5;
         q.page.skip = 6;
         return q;
       },
       "graph pipeline page skip 6 exceeds max_skip 5"},
      {"zero pipeline rows",
       [] {
         auto q = MatchReturn();
         // The five cap cases share one message, so a refusal does not say which cap was zero.
         q.options.max_pipeline_rows = 0;
         return q;
       },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {"zero groups",
       [] {
         auto q = MatchReturn();
         q.options.max_groups = 0;
         return q;
       },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {"zero shortest-path pairs",
       [] {
         auto q = MatchReturn();
         q.options.max_shortest_path_pairs = 0;
         return q;
       },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {"zero paths per start",
       [] {
         auto q = MatchReturn();
         q.options.max_paths_per_start = 0;
         return q;
       },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {"zero intermediate bindings",
       [] {
         auto q = MatchReturn();
         q.options.max_intermediate_bindings = 0;
         return q;
       },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {"missing parameter",
       [] {
         // params is left empty, so the reference to p in WHERE cannot resolve.
         return Query({Match({Anchored("a")}, {}, EBin(GraphBinaryOp::Eq, EProp("a", "x"), EParam("p"))),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph pipeline expression references missing param 'p'"},
      {"missing parameter used only in a CALL body",
       [] {
         // The CALL imports nothing and the parameter appears only inside its body, yet the same
         // message comes back: parameter checks reach into bodies.
         return Query({Stage(Call({Stage(Return({Item(EParam("p"), "v")}))}, {})), Stage(Return({Item(EBind("v"))}))});
       },
       "graph pipeline expression references missing param 'p'"},
      {"Return before another stage, although the Match after it is faulty too",
       [] {
         // The Match after the Return has two new unconnected node aliases, but stage order is
         // reported first.
         return Query({Stage(Return({Item(EInt(1), "x")})), Match({Node("m"), Node("n")})});
       },
       "terminal Project(Return) must be the final graph pipeline stage"},
      {"union before the last stage",
       [] {
         GraphUnionStage u;
         // An empty union, refused for its position before anything in it is checked.
         return Query({Stage(std::move(u)), Stage(Return({Item(EInt(1), "x")}))});
       },
       "GraphUnionStage must be the final graph pipeline stage"},
      {"With as the last stage",
       [] { return Query({MatchAEB(), Stage(With({Item(EBind("a"))}))}); },
       "graph pipeline requires a terminal Project(Return) stage"},
      {"node-only Match with two new aliases",
       [] { return Query({Match({Anchored("a"), Anchored("b")}), Stage(Return({Item(EBind("a"))}))}); },
       "graph pipeline node-only Match stages may introduce at most one unconnected node alias"},
      {"node-only Match naming the same new alias twice",
       [] { return Query({Match({Anchored("a"), Anchored("a")}), Stage(Return({Item(EBind("a"))}))}); },
       "graph pipeline node-only Match stages may introduce at most one unconnected node alias"},
      {"candidate filter on a required Match",
       [] {
         auto q = MatchReturn();
         // The candidate filter is set on a Match that is not optional, which is refused.
         std::get<GraphPipelineMatchStage>(q.stages[0].stage).optional_candidate_where = EBool(true);
         return q;
       },
       "GraphPipelineMatchStage optional_candidate_where requires optional=true"},
      {"reserved node alias",
       [] { return Query({Match({Anchored("__vr_n")}), Stage(Return({Item(EInt(1), "x")}))}); },
       "graph pipeline node alias '__vr_n' uses a reserved internal alias prefix"},
      {"bare anonymous node prefix",
       [] { return Query({Match({Anchored("__gql_anon_node_")}), Stage(Return({Item(EInt(1), "x")}))}); },
       "graph pipeline node alias '__gql_anon_node_' uses a reserved internal alias prefix"},
      {"anonymous node prefix followed by a non-digit",
       [] { return Query({Match({Anchored("__gql_anon_node_1x")}), Stage(Return({Item(EInt(1), "x")}))}); },
       "graph pipeline node alias '__gql_anon_node_1x' uses a reserved internal alias prefix"},
      {"reserved edge alias inside an optional group",
       [] {
         // The alias check looks inside optional groups too.
         return Query({Match({Anchored("a"), Node("b")}, {Opt({Edge("a", "b", "__gql_e")})}),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph pipeline edge alias '__gql_e' uses a reserved internal alias prefix"},
      {"reserved path alias before the edge alias",
       [] {
         // Both the path alias and the edge alias are reserved, and the path alias is reported.
         return Query({Match({Anchored("a"), Node("b")}, {Hops("a", "b", 1, 1, "__vr_p", "__vr_e")}),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph pipeline path alias '__vr_p' uses a reserved internal alias prefix"},
      {"reserved variable-length edge alias",
       [] {
         return Query({Match({Anchored("a"), Node("b")}, {Hops("a", "b", 1, 1, std::nullopt, "__vr_e")}),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph pipeline edge alias '__vr_e' uses a reserved internal alias prefix"},
      {"reserved shortest-path alias", [] { return WithShortest(Shortest("__vr_p")); },
       "graph pipeline shortest-path alias '__vr_p' uses a reserved internal alias prefix"},
      {"shortest path with min_hops above max_hops",
       [] {
         auto s = Shortest("p");
         s.min_hops = 4;
         return WithShortest(s);
       },
       "GraphShortestPathStage min_hops 4 exceeds max_hops 3"},
      {"shortest path above max_path_hops",
       [] {
         // The stage's 3 hops are above the pipeline's cap of 2, which is checked against the
         // stage.
         auto q = WithShortest(Shortest("p"));
         q.options.max_path_hops = 2;
         return q;
       },
       "GraphShortestPathStage max_hops 3 exceeds max_path_hops 2"},
      {"all shortest paths with a zero path cap",
       [] {
         // Only All mode refuses a max_paths of 0; the default mode accepts it, as an accepting
         // case shows.
         auto s = Shortest("p");
         s.mode = GraphShortestPathMode::All;
         s.max_paths = 0;
         return WithShortest(s);
       },
       "GraphShortestPathStage max_paths must be greater than zero"},
      {"shortest-path alias already bound",
       [] { return WithShortest(Shortest("a")); }, "graph row binding alias 'a' is already assigned a slot"},
      {"shortest-path endpoint on an edge",
       [] {
         auto s = Shortest("p");
         // e is bound as an edge, so it cannot be a path endpoint.
         s.to = EndAlias("e");
         return WithShortest(s);
       },
       "GraphShortestPathStage endpoint alias 'e' must be a node alias"},
      {"shortest-path endpoint alias not bound",
       [] {
         auto s = Shortest("p");
         s.from = EndAlias("z");
         return WithShortest(s);
       },
       "GraphShortestPathStage endpoint alias 'z' is not available in pipeline scope"},
      {"reserved shortest-path endpoint alias",
       [] {
         auto s = Shortest("p");
         s.from = EndAlias("__vr_a");
         return WithShortest(s);
       },
       "graph pipeline shortest-path endpoint alias '__vr_a' uses a reserved internal alias prefix"},
      {"shortest-path key endpoint without label",
       [] {
         auto s = Shortest("p");
         // An empty label with a non-empty key is still refused.
         s.to = GraphShortestPathEndpoint{GraphEndpointNodeKey{"", "k"}};
         return WithShortest(s);
       },
       "GraphShortestPathStage NodeKey endpoints require non-empty label and key"},
      {"shortest-path expression endpoint of minus one",
       [] {
         auto s = Shortest("p");
         // Minus one is constant but not a node id, and a property read is not constant at all;
         // both fail with one message.
         s.to = GraphShortestPathEndpoint{GraphEndpointExpr{EInt(-1)}};
         return WithShortest(s);
       },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {"shortest-path expression endpoint of a property",
       [] {
         auto s = Shortest("p");
         s.to = GraphShortestPathEndpoint{GraphEndpointExpr{EProp("a", "x")}};
         return WithShortest(s);
       },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {"CALL at depth 1 with max_subquery_depth 0",
       [] {
         // The CALL at the top level sits at depth 1, which is already above a cap of 0.
         auto q = Query({Stage(Call({Stage(Return({Item(EInt(1), "v")}))}, {})), Stage(Return({Item(EBind("v"))}))});
         q.options.max_subquery_depth = 0;
         return q;
       },
       "GraphSubqueryStage depth 1 exceeds max_subquery_depth 0"},
      {"CALL inside CALL with max_subquery_depth 1",
       [] {
         auto inner = Call({Stage(Return({Item(EInt(1), "v")}))}, {});
         // The inner CALL is at depth 2, past a cap of 1.
         auto outer = Call({Stage(std::move(inner)), Stage(Return({Item(EBind("v"))}))}, {});
         auto q = Query({Stage(std::move(outer)), Stage(Return({Item(EBind("v"))}))});
         q.options.max_subquery_depth = 1;
         return q;
       },
       "GraphSubqueryStage depth 2 exceeds max_subquery_depth 1"},
      {"CALL output colliding with an incoming alias",
       [] {
         // The body returns a, which the outer Match already bound.
         return Query({MatchAEB(), Stage(Call({Stage(Return({Item(EInt(1), "a")}))}, {})),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "GraphSubqueryStage output 'a' collides with an incoming alias"},
      {"CALL importing an unbound alias",
       [] {
         // Imports are checked against the aliases bound so far, and z was never bound.
         return Query({MatchAEB(), Stage(Call({Stage(Return({Item(EInt(1), "v")}))}, {"z"})),
                       Stage(Return({Item(EBind("v"))}))});
       },
       "GraphSubqueryStage import alias 'z' is not available in pipeline scope"},
      {"error inside a CALL body comes back unchanged",
       [] {
         // The body ends in With, and its own error comes back as it is, with no CALL wording
         // added.
         return Query({MatchAEB(), Stage(Call({Stage(With({Item(EBind("a"))}))}, {"a"})),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph pipeline requires a terminal Project(Return) stage"},
      {"Match WHERE naming an unknown alias",
       [] {
         // WHERE may name only aliases in the stage's scope.
         return Query({Match({Anchored("a")}, {}, EBin(GraphBinaryOp::Eq, EProp("z", "x"), EInt(1))),
                       Stage(Return({Item(EBind("a"))}))});
       },
       "graph row expression references unknown alias 'z'"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(compile_error_of(c.build()), c.message) << c.name;
  }
}

TEST(PipelineCompile, AcceptsRequestsAtTheirLimits) {
  // Each case sits exactly on a limit or a reserved-prefix edge, showing where a refusing rule
  // stops.
  const std::vector<std::pair<const char*, std::function<GraphPipelineQuery()>>> cases = {
      {"page limit equal to max_rows and skip equal to max_skip",
       [] {
         // Limits are inclusive: a limit equal to max_rows and a skip equal to max_skip both pass.
         auto q = MatchReturn();
         q.options.max_rows = 10;
         q.options.max_skip = 4;
         q.page.limit = 10;
         q.page.skip = 4;
         return q;
       }},
      {"node-only Match with one new alias beside bound ones",
       [] {
         // a and b are already bound, so only c is new, which is within the one-new-alias rule.
         return Query({MatchAEB(), Match({Node("a"), Node("b"), Anchored("c")}),
                       Stage(Return({Item(EBind("c"))}))});
       }},
      {"anonymous node alias of the query language",
       [] { return Query({Match({Anchored("__gql_anon_node_12")}), Stage(Return({Item(EInt(1), "x")}))}); }},
      {"aliases that only look like the reserved prefixes",
       [] {
         // __vr and __gq_ lack a full reserved prefix, and __vrx lacks the underscore after __vr,
         // so all three are ordinary aliases.
         return Query({Match({Anchored("__vr"), Node("__gq_")}, {Edge("__vr", "__gq_", "__vrx")}),
                       Stage(Return({Item(EBind("__gq_"), "__gql")}))});
       }},
      {"shortest path with equal hop bounds at 255",
       [] {
         // Equal bounds at 255 pass once max_path_hops is raised to 255 to match.
         auto s = Shortest("p");
         s.min_hops = 255;
         s.max_hops = 255;
         auto q = WithShortest(s);
         q.options.max_path_hops = 255;
         return q;
       }},
      {"all shortest paths without max_paths",
       [] {
         auto s = Shortest("p");
         // An absent max_paths is accepted in All mode; only an explicit zero is refused.
         s.mode = GraphShortestPathMode::All;
         return WithShortest(s);
       }},
      {"one shortest path with max_paths zero",
       [] {
         auto s = Shortest("p");
         s.max_paths = 0;
         return WithShortest(s);
       }},
      {"CALL inside CALL with max_subquery_depth 2",
       [] {
         // The same nesting that a cap of 1 refuses compiles under a cap of 2.
         auto inner = Call({Stage(Return({Item(EInt(1), "v")}))}, {});
         auto outer = Call({Stage(std::move(inner)), Stage(Return({Item(EBind("v"))}))}, {});
         auto q = Query({Stage(std::move(outer)), Stage(Return({Item(EBind("v"))}))});
         q.options.max_subquery_depth = 2;
         return q;
       }},
      {"unreferenced parameters beyond every limit",
       [] {
         // The parameter is never referenced, so neither the 1-byte parameter cap nor the zero AST
         // depth is applied to it.
         auto q = MatchReturn();
         q.options.max_param_bytes = 1;
         q.options.max_ast_depth = 0;
         q.params["big"] = GraphParamValue(GraphParamList{GraphParamValue(std::string(100, 'x'))});
         return q;
       }},
  };
  for (const auto& [name, build] : cases) {
    EXPECT_EQ(compile_error_of(build()), "<compiled>") << name;
  }
}

TEST(PipelineCompile, MatchStageCompilesOneGraphRowQueryWithTheCursorKeyAdded) {
  GraphPipelineQuery q = MatchReturn();
  q.options.max_rows = 50;
  q.options.max_pipeline_rows = 100;
  q.options.max_intermediate_bindings = 1000;
  // Projected output mode is set explicitly for this check.
  q.output.mode = GraphOutputMode::Projected;  // the stage itself returns nothing, so Auto items are fine
  q.page.limit = 5;
  // The epoch must reach the stage's graph-row query unchanged.
  q.at_epoch = 77;
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->stages.size(), 2u);
  EXPECT_EQ(graph_pipeline_compiled_stage_names(c->stages), "Match>Project(Return)");

  const CompiledGraphMatchStage& m = *c->stages[0].match();
  // The query's scope holds only what the pattern binds; the output adds the cursor key as a
  // scalar column.
  EXPECT_EQ(schema_text(m.query.scope), "a:Node, b:Node, e:Edge");
  EXPECT_EQ(schema_text(m.output_schema), "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar");
  // The cursor key is the stage's first scalar, hence index 0 among Scalar slots.
  EXPECT_EQ(m.cursor_key_slot, (GraphSlotRef{0, GraphRowSlotKind::Scalar}));
  // The first stage has no incoming row, so nothing maps in; its three aliases map out.
  EXPECT_TRUE(m.input_mapping.empty());
  EXPECT_EQ(m.output_mapping.size(), 3u);
  EXPECT_TRUE(m.optional_slots.empty());
  // The stage's page and caps come from the pipeline options, not from the pipeline's page.
  EXPECT_EQ(m.query.page_limit, 999u);
  EXPECT_EQ(m.query.skip, 0u);
  EXPECT_EQ(m.query.options.max_intermediate_bindings, 100u);
  EXPECT_EQ(m.query.options.max_page_limit, 1000u);
  EXPECT_EQ(m.query.at_epoch, std::optional<std::int64_t>(77));

  // Lowering the bindings cap to 1 gives stage page 1 and page cap 50, which equals max_rows.
  q.options.max_intermediate_bindings = 1;
  c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->stages[0].match()->query.page_limit, 1u);
  EXPECT_EQ(c->stages[0].match()->query.options.max_page_limit, 50u);
}

TEST(PipelineCompile, LaterMatchSeesEarlierBindingsAndKeepsTheCursorKey) {
  // MATCH (a)-[e]->(b) MATCH (b)-[f]->(c) RETURN c: the second stage gets a bare pattern for every bound
  // node it does not name, carries every incoming alias and the cursor key, and adds nothing twice.
  auto q = Query({MatchAEB(), Match({Node("b"), Node("c")}, {Edge("b", "c", "f")}), Stage(Return({Item(EBind("c"))}))});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphMatchStage& second = *c->stages[1].match();
  std::vector<std::string> pattern_aliases;
  for (const GraphNodePattern& n : second.query.nodes) pattern_aliases.push_back(n.alias);
  // b and c come from the stage's own pattern, and a is appended as a bare node. e is an edge, so
  // it gets no node pattern.
  EXPECT_EQ(pattern_aliases, (std::vector<std::string>{"b", "c", "a"}));
  // New aliases follow every incoming column, the cursor key included, so incoming slots keep
  // their positions.
  EXPECT_EQ(schema_text(second.output_schema),
            "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar, c:Node, f:Edge");
  EXPECT_EQ(second.cursor_key_slot, (GraphSlotRef{0, GraphRowSlotKind::Scalar}));
  // Every incoming alias and the cursor key map into the stage's scope.
  EXPECT_EQ(second.input_mapping.size(), 4u);
  // The cursor key is mapped in but is not listed among the imported slots.
  EXPECT_EQ(slots_text(second.query.scope, second.imported_slots), "a:Node, b:Node, e:Edge");
}

TEST(PipelineCompile, OptionalMatchWrapsItsPatternAndWhereInOneOptionalGroup) {
  // The WHERE uses a parameter, which the test supplies before compiling.
  GraphPipelineStage opt = OptMatch({Node("a"), Node("c")}, {Edge("a", "c", "f")},
                                    EBin(GraphBinaryOp::Eq, EProp("c", "x"), EParam("v")));
  // A candidate filter on the new edge f, allowed here because the stage is optional.
  std::get<GraphPipelineMatchStage>(opt.stage).optional_candidate_where =
      EBin(GraphBinaryOp::Gt, EProp("f", "w"), EInt(1));
  auto q = Query({MatchAEB(), std::move(opt), Stage(Return({Item(EBind("c"))}))});
  q.params["v"] = GraphParamValue(std::int64_t{3});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphMatchStage& m = *c->stages[1].match();
  EXPECT_TRUE(m.optional);
  // The stage-level WHERE is moved into the single optional group, so the query itself keeps none.
  EXPECT_FALSE(m.query.where_.has_value());
  ASSERT_EQ(m.query.pieces.size(), 1u);
  const GraphOptionalGroup* group = m.query.pieces[0].optional();
  ASSERT_NE(group, nullptr);
  ASSERT_TRUE(group->where_.has_value());
  // The parameter is inlined before the stage query is built.
  EXPECT_EQ(group->where_->kind(), GraphExprKind::Binary);
  // The right side is now the Int that param v held, not a parameter reference.
  EXPECT_EQ(group->where_->as<GraphExprBinary>().right->kind(), GraphExprKind::Int);
  // Only what the stage introduces may be null-extended; incoming a, b and e never are.
  EXPECT_EQ(slots_text(m.query.scope, m.optional_slots), "c:Node, f:Edge");
  ASSERT_TRUE(m.optional_filter.has_value());
  // The filter needs no existence checks here, only a load of edge f, the one alias it reads.
  EXPECT_TRUE(m.optional_filter->exists.empty());
  EXPECT_EQ(m.optional_filter->load_needs.edges.count("f"), 1u);
}

TEST(PipelineCompile, ShortestPathStageBindsANewPathAndNormalizesItsLabels) {
  auto s = Shortest("p");
  s.optional = true;
  // Duplicate labels are dropped and the rest sorted; C sorts before a, so the order is byte
  // order.
  s.edge_label_filter = {"b", "a", "b", "C"};
  // The parameter start resolves to node id 7 at compile time, so the endpoint becomes a node id.
  s.from = GraphShortestPathEndpoint{GraphEndpointExpr{EParam("start")}};
  s.to = GraphShortestPathEndpoint{GraphEndpointNodeKey{"Person", "k1"}};
  auto q = WithShortest(s);
  q.params["start"] = GraphParamValue(std::int64_t{7});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphShortestPathStage& sp = *c->stages[1].shortest_path();
  // An optional stage makes the path column nullable, shown by the trailing question mark.
  EXPECT_EQ(schema_text(sp.output_schema), "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar, p:Path?");
  // p is the only path column, so it takes index 0 among Path slots.
  EXPECT_EQ(sp.path_slot, (GraphSlotRef{0, GraphRowSlotKind::Path}));
  EXPECT_EQ(sp.edge_label_filter, (std::vector<std::string>{"C", "a", "b"}));
  ASSERT_NE(sp.from.node_id(), nullptr);
  EXPECT_EQ(sp.from.node_id()->id, 7u);
  EXPECT_EQ(graph_pipeline_path_endpoint_label(sp.from), "node_id");
  EXPECT_EQ(graph_pipeline_path_endpoint_label(sp.to), "node_key");
  // All four incoming columns map through: a, b, e and the cursor key.
  EXPECT_EQ(sp.mapping.size(), 4u);

  s = Shortest("p");
  auto plain = graph_pipeline_compile(WithShortest(s));
  ASSERT_TRUE(plain) << plain.error().message();
  const CompiledGraphShortestPathStage& sp2 = *plain->stages[1].shortest_path();
  EXPECT_EQ(graph_pipeline_path_endpoint_label(sp2.from), "alias(a)");
  // b is the second node column, after a, so its slot index is 1.
  EXPECT_EQ(sp2.to.alias()->slot, (GraphSlotRef{1, GraphRowSlotKind::Node}));
  EXPECT_EQ(schema_text(sp2.output_schema), "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar, p:Path");
}

TEST(PipelineCompile, CallBodyRunsInsideTheOuterRequest) {
  // The body brings its own cursor, skip, time point, page limit, params and options: all replaced.
  GraphPipelineQuery body = Query({Match({Node("a"), Node("x")}, {Edge("a", "x", "r")}),
                                   Stage(Return({Item(EBind("x"), "friend"), Item(EParam("p"), "tag")}))});
  // Every one of these body settings is expected to be overwritten from the outer request.
  body.page.cursor = "vrr34p1_junk";
  body.page.skip = 5;
  body.page.limit = 0;
  body.at_epoch = 3;
  body.params["p"] = GraphParamValue(std::string("inner"));
  body.options.max_rows = 0;
  auto q = Query({MatchAEB(), Stage(GraphSubqueryStage{body, {"a"}}),
                  Stage(Return({Item(EBind("friend")), Item(EBind("tag"))}))});
  // The outer value of p must win over the body's own "inner".
  q.params["p"] = GraphParamValue(std::string("outer"));
  // The body's page limit and max_rows both become 300, taken from this cap.
  q.options.max_pipeline_rows = 300;
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->has_call_stage);
  const CompiledGraphCallStage& call = *c->stages[1].call();
  EXPECT_EQ(call.body->page.limit, std::optional<std::uint64_t>(300));
  EXPECT_EQ(call.body->page.skip, 0u);
  EXPECT_FALSE(call.body->page.cursor.has_value());
  EXPECT_EQ(call.body->options.max_rows, 300u);
  ASSERT_EQ(call.body->referenced_params.size(), 1u);
  EXPECT_EQ(call.body->referenced_params[0].second.as<std::string>(), "outer");
  // The body's scope holds only the imported a, which is also the key column taken from the first
  // stage's output.
  EXPECT_EQ(schema_text(call.imports.scope), "a:Node");
  EXPECT_EQ(slots_text(c->stages[0].output_schema(), call.imports.key_columns), "a:Node");
  EXPECT_EQ(call.output_names, (std::vector<std::string>{"friend", "tag"}));
  // tag comes from a parameter and is a nullable scalar; friend is a node.
  EXPECT_EQ(schema_text(call.output_schema),
            "a:Node, b:Node, e:Edge, #__vr_pipeline_cursor_key:Scalar, friend:Node, tag:Scalar?");
  ASSERT_EQ(call.output_mapping.size(), 2u);
  // friend lands in Node slot 2, after the incoming a and b.
  EXPECT_EQ(call.output_mapping[0].output, (GraphSlotRef{2, GraphRowSlotKind::Node}));

  // A pipeline at the deepest level allowed compiles, but its CALL body cannot.
  EXPECT_EQ(compile_error_of(q, 1), "<compiled>");
  // Starting at depth 2, the CALL is at depth 3 and fails in the CALL stage check. Starting at
  // depth 3, the pipeline-level check fails before reaching it.
  EXPECT_EQ(compile_error_of(q, 2), "GraphSubqueryStage depth 3 exceeds max_subquery_depth 2");
  EXPECT_EQ(compile_error_of(q, 3), "graph pipeline subquery depth 3 exceeds max_subquery_depth 2");
}

TEST(PipelineCompile, TerminalOutputOfAReturn) {
  // The ORDER BY names rel, the output name of the third item, not the underlying alias e.
  auto q = Query({MatchAEB(),
                  Stage(OrderBy(Return({Item(EBind("a"), std::nullopt, GraphOutputIdOnly{}),
                                        Item(EProp("b", "name")), Item(EBind("e"), "rel", GraphElementDetail::Full)}),
                                {Asc(EBind("rel"))}))});
  q.output.mode = GraphOutputMode::Elements;
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  // An unnamed property item takes its column name from alias and key, here b.name.
  EXPECT_EQ(c->output_columns, (std::vector<std::string>{"a", "b.name", "rel"}));
  // The terminal schema starts with the cursor key, and the property column is a nullable scalar.
  EXPECT_EQ(schema_text(c->terminal_schema), "#__vr_pipeline_cursor_key:Scalar, a:Node, b.name:Scalar?, rel:Edge");
  ASSERT_EQ(c->terminal_items.size(), 3u);
  // The first item keeps the id-only projection it was given.
  EXPECT_TRUE(std::holds_alternative<GraphOutputIdOnly>(c->terminal_items[0].projection));
  EXPECT_EQ(c->terminal_return_items.size(), 3u);
  EXPECT_EQ(c->terminal_order.size(), 1u);
  // Output needs follow the projections: the id-only node loads nothing, the full edge everything.
  EXPECT_EQ(c->terminal_output_needs.nodes.count("a"), 0u);
  ASSERT_EQ(c->terminal_output_needs.edges.count("rel"), 1u);
  EXPECT_TRUE(c->terminal_output_needs.edges.at("rel").props.is_all());
  EXPECT_FALSE(c->has_call_stage);
  // The test never sets a page limit, and 10 comes out.
  EXPECT_EQ(c->page.limit, std::optional<std::uint64_t>(10));
}

TEST(PipelineCompile, FingerprintsFollowTheRequest) {
  auto base = MatchReturn();
  auto a = graph_pipeline_compile(base);
  ASSERT_TRUE(a) << a.error().message();
  auto compact = base;
  // compact_rows changes neither fingerprint.
  compact.output.compact_rows = true;
  auto b = graph_pipeline_compile(compact);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->output_fingerprint, b->output_fingerprint);
  EXPECT_EQ(a->query_fingerprint, b->query_fingerprint);

  auto renamed = base;
  // Renaming one output column changes both fingerprints.
  std::get<GraphProjectStage>(renamed.stages[1].stage) = Return({Item(EBind("a"), "x"), Item(EBind("e"))});
  auto r = graph_pipeline_compile(renamed);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(a->output_fingerprint, r->output_fingerprint);
  EXPECT_NE(a->query_fingerprint, r->query_fingerprint);
}

TEST(PipelineCompile, ElementValuedScalarsFollowTheirColumnsThroughLaterStages) {
  // A CALL whose body is a union returning a node in one branch and an edge in the other: the column is a
  // scalar that may hold elements, and a WITH that passes it on keeps that knowledge.
  GraphUnionStage u;
  u.branches = {Query({MatchAEB(), Stage(Return({Item(EBind("a"), "v")}))}),
                Query({MatchAEB(), Stage(Return({Item(EBind("e"), "v")}))})};
  auto q = Query({Stage(Call({Stage(std::move(u))}, {})), Stage(With({Item(EBind("v"), "w"), Item(EInt(1), "one")})),
                  Stage(Return({Item(EBind("w")), Item(EBind("one"))}))});
  auto c = graph_pipeline_compile(q);
  ASSERT_TRUE(c) << c.error().message();
  const CompiledGraphCallStage& call = *c->stages[0].call();
  // The body's v is a scalar column that may hold elements, because the union's branches return a
  // node and an edge under one name.
  EXPECT_EQ(slots_text(call.body->terminal_schema, call.body->element_scalar_slots), "v:Scalar");
  // The With renames v to w and keeps it element-valued; one, a plain integer, is not.
  EXPECT_EQ(slots_text(c->terminal_schema, c->element_scalar_slots), "w:Scalar");
}

TEST(PipelineCompile, RefusesRequestsNestedBeyondTheCap) {
  // Nested CALL bodies deeper than any walk may go fail with the nesting error, whatever the depth option.
  GraphPipelineQuery q = Query({Stage(Return({Item(EInt(1), "v")}))});
  // Each pass wraps the previous stages in a new CALL, giving 200 levels of nesting.
  for (int i = 0; i < 200; ++i) {
    q = Query({Stage(Call(std::move(q.stages), {})), Stage(Return({Item(EBind("v"))}))});
  }
  // The depth option is set as high as it goes, so the refusal comes from the fixed nesting limit
  // and not from max_subquery_depth.
  q.options.max_subquery_depth = ~std::uint64_t{0};
  EXPECT_EQ(compile_error_of(q), "graph row value or expression nesting exceeds 128 levels");

  GraphExpr deep = EInt(1);
  // 300 left-nested additions pass the same 128-level limit and are refused with the same message.
  for (int i = 0; i < 300; ++i) deep = EBin(GraphBinaryOp::Add, std::move(deep), EInt(1));
  EXPECT_EQ(compile_error_of(Query({Stage(Return({Item(std::move(deep), "x")}))})),
            "graph row value or expression nesting exceeds 128 levels");
}

}  // namespace
}  // namespace velvaroot
