// The GQL syntax tree: deep copy and structural equality over every kind of node (a copy equals its source,
// and changing any one field of the copy, however deep, makes them differ while the source stays as it
// was), the parameter walk of every statement kind, and trees far deeper than the C stack could recurse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"
#include "gql/parser/ast.hpp"
#include "gql/gql_ast_builders.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;
using Names = std::vector<std::string>;

// MATCH (a {k: $node_prop})-[{w: $rel_prop}]->(b {m: 1.5}) WHERE a.x = $where
//   OPTIONAL MATCH p = (a)-[r:T|U*1..3]-(c)
// MATCH q = shortestPath((a)<-[]-(b))
// CALL { MATCH (c) RETURN c UNION ALL MATCH (d) WHERE d.v = $call_union RETURN d }
// WITH DISTINCT *, a.x AS y
//   WHERE EXISTS { MATCH (e) RETURN e UNION MATCH (f) WHERE f.v IN $exists_union RETURN f }
//   ORDER BY y DESC SKIP $skip LIMIT 10
// RETURN CASE a.x WHEN 1 THEN 'one' ELSE $else END AS c, count(DISTINCT a), count(*), [1, 'x'], {k: null},
//   NOT a.b IS NULL, -$neg
// UNION MATCH (z) RETURN z.name ORDER BY $order_expr
GqlStatement RichQuery() {
  // The first pattern carries parameters in both a node map and a relationship map, so the
  // parameter walk must enter each.
  GqlPathPattern first = Path(NodePat("a", MapLit(Entry("k", Param("node_prop")))));
  first.steps.push_back(Step(MapLit(Entry("w", Param("rel_prop"))), NodePat("b", MapLit(Entry("m", Float(1.5))))));
  GqlMatchClause required = MatchClause(std::move(first), Bin(GqlBinaryOp::Eq, Prop("a", "x"), Param("where")));
  // Gives the clause a span that differs from the defaults, so later span edits are visible to
  // equality.
  required.span = Sp(0, 60);

  GqlPathPattern second = Path(NodePat("a"));
  GqlPatternStep hop = Step(std::nullopt, NodePat("c"));
  hop.relationship.alias = Id("r", Sp(70));
  hop.relationship.types = Vec<GqlIdentifier>(Id("T", Sp(73)), Id("U", Sp(75)));
  // The hop range is 1..3 with its own span; the change table later raises max_hops to 4.
  hop.relationship.hops = GqlHopRange{Sp(76, 5), 1, 3};
  hop.relationship.direction = Direction::Both;
  second.steps.push_back(std::move(hop));
  second.variable = Id("p", Sp(64));
  GqlMatchClause optional = MatchClause(std::move(second));
  optional.optional = true;
  optional.span = Sp(61, 30);
  GqlMatchStage match;
  // Vec is needed because match clauses are move-only and a braced list would copy them.
  match.clauses = Vec<GqlMatchClause>(std::move(required), std::move(optional));

  GqlShortestPathStage shortest;
  shortest.path_alias = Id("q", Sp(100));
  shortest.pattern = Path(NodePat("a"));
  GqlPatternStep back = Step(std::nullopt, NodePat("b"));
  back.relationship.direction = Direction::Incoming;
  shortest.pattern.steps.push_back(std::move(back));
  shortest.span = Sp(95, 40);

  GqlQueryBlock call_body =
      Block(Stages(MatchStage(MatchClause(Path(NodePat("c")))), Return(Vec<GqlProjectionItem>(Item(Var("c"))))));
  GqlUnionBranch call_union;
  call_union.stages =
      Stages(MatchStage(MatchClause(Path(NodePat("d")), Bin(GqlBinaryOp::Eq, Prop("d", "v"), Param("call_union")))),
             Return(Vec<GqlProjectionItem>(Item(Var("d")))));
  call_union.all = true;
  call_union.union_span = Sp(150, 9);
  call_body.unions.push_back(std::move(call_union));
  // The CALL stage owns its body through a box, and that body holds a UNION ALL branch.
  GqlCallStage call{BoxBlock(std::move(call_body)), Sp(140, 60)};

  GqlQueryBlock exists_body =
      Block(Stages(MatchStage(MatchClause(Path(NodePat("e")))), Return(Vec<GqlProjectionItem>(Item(Var("e"))))));
  GqlUnionBranch exists_union;
  exists_union.stages =
      Stages(MatchStage(MatchClause(Path(NodePat("f")), Bin(GqlBinaryOp::In, Prop("f", "v"), Param("exists_union")))),
             Return(Vec<GqlProjectionItem>(Item(Var("f")))));
  exists_body.unions.push_back(std::move(exists_union));
  GqlProjection with;
  with.distinct = true;
  with.distinct_span = Sp(205, 8);
  // WITH * keeps its explicit items and the span of the star separately, in
  // GqlProjectAllWithItems.
  with.items = GqlProjectAllWithItems{Vec<GqlProjectionItem>(Item(Prop("a", "x"), "y")), Sp(214)};
  with.where_clause = Exists(std::move(exists_body));
  with.order_by = Vec<GqlOrderItem>(Order(Var("y"), true));
  with.skip = Param("skip");
  with.limit = Int(10);
  with.span = Sp(200, 120);

  // The item positions matter to the change table: 0 is the CASE, 1 is count(DISTINCT a), 2 is
  // count(*), 3 is the list, 4 is the map, 5 is NOT ... IS NULL and 6 is the negation.
  GqlProjection ret = Return(Vec<GqlProjectionItem>(
      Item(Case(Prop("a", "x"), Vec<GqlCaseBranch>(When(Int(1), Str("one"))), Param("else")), "c"),
      Item(Agg(GqlAggregateFunction::Count, Var("a"), true)), Item(Agg(GqlAggregateFunction::Count, std::nullopt)),
      Item(List(Vec<GqlExpr>(Int(1), Str("x")))), Item(Map(MapLit(Entry("k", Null())))),
      Item(Not(IsNull(Prop("a", "b")))), Item(Neg(Param("neg")))));
  ret.span = Sp(330, 100);

  // The stage positions matter too: 0 is MATCH, 1 is shortestPath, 2 is CALL, 3 is WITH and 4 is
  // RETURN, which is what BodyStageProjection(s, 3) and (s, 4) reach.
  GqlQueryBlock body =
      Block(Stages(std::move(match), std::move(shortest), std::move(call), std::move(with), std::move(ret)));
  GqlUnionBranch tail;
  GqlProjection tail_return = Return(Vec<GqlProjectionItem>(Item(Prop("z", "name"))));
  tail_return.order_by = Vec<GqlOrderItem>(Order(Param("order_expr")));
  tail.stages = Stages(MatchStage(MatchClause(Path(NodePat("z")))), std::move(tail_return));
  body.unions.push_back(std::move(tail));
  body.span = Sp(0, 500);
  GqlStatement s = QueryStatement(std::move(body));
  s.span = Sp(0, 500);
  return s;
}

// MATCH (a {k: $prefix}) WITH a WHERE a.x > $prefix_where
// CREATE (n {p: $create_node})-[{q: $create_rel}]->(m)
// MERGE (x {k: $merge}) ON CREATE SET x.a = $on_create ON MATCH SET weight(x) = $on_match
// SET x.b = $set_prop, x += $set_merge, x:Label
// REMOVE x.c, x:L
// DETACH DELETE $delete
// RETURN DISTINCT x.a + $ret AS r ORDER BY $ret_order SKIP $ret_skip LIMIT $ret_limit
// With `read_prefix` false the prefix is given as plain MATCH clauses instead, holding $from_match.
GqlStatement RichMutation(bool read_prefix = true) {
  // The mutation clauses end up in a fixed order that the change table indexes: 0 is CREATE, 1 is
  // MERGE, 2 is SET, 3 is REMOVE and 4 is DETACH DELETE.
  GqlMutationStatement m;
  if (read_prefix) {
    GqlProjection with;
    with.items = GqlProjectItems{Vec<GqlProjectionItem>(Item(Var("a")))};
    with.where_clause = Bin(GqlBinaryOp::Gt, Prop("a", "x"), Param("prefix_where"));
    m.read_prefix = Block(
        Stages(MatchStage(MatchClause(Path(NodePat("a", MapLit(Entry("k", Param("prefix"))))))), std::move(with)));
    // A stale copy beside the prefix: the prefix is what counts.
    m.match_clauses = Vec<GqlMatchClause>(MatchClause(Path(NodePat("a", MapLit(Entry("k", Param("ignored")))))));
  } else {
    // Without a read prefix, this MATCH clause is the only place $from_match appears, as the
    // parameter-walk case expects.
    m.match_clauses = Vec<GqlMatchClause>(MatchClause(Path(NodePat("a", MapLit(Entry("k", Param("from_match")))))));
  }
  GqlPathPattern created = Path(NodePat("n", MapLit(Entry("p", Param("create_node")))));
  created.steps.push_back(Step(MapLit(Entry("q", Param("create_rel"))), NodePat("m")));
  GqlMergeClause merge;
  merge.pattern = Path(NodePat("x", MapLit(Entry("k", Param("merge")))));
  // ON CREATE sets a property, while ON MATCH sets the weight metadata through GqlSetMetadata.
  merge.on_create =
      GqlMergeSet{Vec<GqlSetItem>(GqlSetProperty{Id("x"), Id("a"), Param("on_create"), Sp(300)}), Sp(290)};
  merge.on_match =
      GqlMergeSet{Vec<GqlSetItem>(GqlSetMetadata{Id("x"), Id("weight"), Param("on_match"), Sp(320)}), Sp(310)};
  // The final true on the delete clause is the DETACH flag that the "DETACH" row clears.
  m.clauses = Vec<GqlMutationClause>(
      GqlCreateClause{Vec<GqlPathPattern>(std::move(created)), Sp(200)}, std::move(merge),
      GqlSetClause{
          Vec<GqlSetItem>(GqlSetProperty{Id("x"), Id("b"), Param("set_prop"), Sp(0)},
                          GqlSetMapMerge{Id("x"), Param("set_merge"), Sp(0)}, GqlSetLabel{Id("x"), Id("Label"), Sp(0)}),
          Sp(340)},
      GqlRemoveClause{
          Vec<GqlRemoveItem>(GqlRemoveProperty{Id("x"), Id("c"), Sp(0)}, GqlRemoveLabel{Id("x"), Id("L"), Sp(0)}),
          Sp(360)},
      GqlDeleteClause{Vec<GqlExpr>(Param("delete")), Sp(380), true});
  GqlReturnTail tail;
  tail.distinct = true;
  tail.distinct_span = Sp(407, 8);
  // The RETURN tail carries parameters in its item, ORDER BY, SKIP and LIMIT, and each of them
  // must show up in the walk.
  tail.items = GqlProjectItems{Vec<GqlProjectionItem>(Item(Bin(GqlBinaryOp::Add, Prop("x", "a"), Param("ret")), "r"))};
  tail.order_by = Vec<GqlOrderItem>(Order(Param("ret_order")));
  tail.skip = Param("ret_skip");
  tail.limit = Param("ret_limit");
  m.return_tail = std::move(tail);
  m.span = Sp(0, 480);
  return GqlStatement{std::move(m), Sp(0, 480), GqlStatementKind::Mutation};
}

// ALTER CURRENT GRAPH TYPE ADD {NODE A = $schema_a, EDGE T = {x: $nested}} OPTIONS $opts
GqlStatement RichAlter() {
  GqlGraphTypeAlter alter;
  alter.action = GqlGraphTypeAction::Add;
  // The first schema item is a node (false) whose value is a parameter; the second is an edge
  // (true) whose value is a map with a nested parameter.
  alter.items =
      Vec<GqlSchemaItem>(GqlSchemaItem{false, Id("A", Sp(35)), GqlMapParameter{"schema_a", Sp(39)}, Sp(35, 13)},
                         GqlSchemaItem{true, Id("T", Sp(55)), MapLit(Entry("x", Param("nested"))), Sp(55, 18)});
  alter.options = GqlMapOrParameter{GqlMapParameter{"opts", Sp(83, 5)}};
  alter.span = Sp(0, 88);
  return GqlStatement{GqlGraphTypeStatement{std::move(alter)}, Sp(0, 88), GqlStatementKind::Schema};
}

// CHECK CURRENT GRAPH TYPE SET {NODE A = {}} OPTIONS {c: $check_opt}
GqlStatement CheckWithOptions() {
  GqlGraphTypeCheck check;
  check.set = true;
  check.items = Vec<GqlSchemaItem>(GqlSchemaItem{false, Id("A"), GqlMapLiteral{}, Sp(0)});
  // Here OPTIONS is a map literal rather than a parameter, so the walk must search inside it.
  check.options = GqlMapOrParameter{MapLit(Entry("c", Param("check_opt")))};
  return GqlStatement{GqlGraphTypeStatement{std::move(check)}, Sp(0), GqlStatementKind::Schema};
}

// CREATE PROPERTY INDEX FOR ()-[r:T]-() ON (r.k, weight(r), id(startNode(r))) KIND RANGE
GqlStatement RichIndex() {
  GqlIndexTarget target;
  target.target_kind = GqlIndexTargetKind::Edge;
  target.variable = Id("r", Sp(30));
  target.label = Id("T", Sp(32));
  // The three field kinds are a property, a metadata function and an endpoint. None of them holds
  // a parameter, so this statement walks to an empty list.
  target.fields = Vec<GqlIndexField>(GqlIndexPropertyField{Id("r", Sp(42)), Id("k", Sp(44))},
                                     GqlIndexMetadataField{GqlMetadataFunction::Weight, Id("r", Sp(54))},
                                     GqlIndexEndpointField{GqlEndpoint::Start, Id("r", Sp(72))});
  target.fields_span = Sp(41, 35);
  target.span = Sp(26, 50);
  GqlIndexCreate create{std::move(target), SecondaryIndexKind::Range, Sp(0, 87)};
  return GqlStatement{GqlIndexStatement{std::move(create)}, Sp(0, 87), GqlStatementKind::Index};
}

// Like the other accessors below, it uses std::get, which throws std::bad_variant_access if the
// statement or stage holds another alternative.
GqlQuery& QueryOf(GqlStatement& s) {
  return std::get<GqlQuery>(s.body);
}
GqlProjection& BodyStageProjection(GqlStatement& s, std::size_t i) {
  return std::get<GqlProjection>(QueryOf(s).body.stages[i]);
}
GqlMatchStage& FirstMatch(GqlStatement& s) {
  return std::get<GqlMatchStage>(QueryOf(s).body.stages[0]);
}
GqlMutationStatement& MutationOf(GqlStatement& s) {
  return std::get<GqlMutationStatement>(s.body);
}

// build must return an identical tree on every call, because the test rebuilds the source to check
// that it was not changed through the copy.
struct Change {
  const char* what;
  std::function<GqlStatement()> build;
  std::function<void(GqlStatement&)> change;
};

// Every row changes one field of a copy. Equality must see it, and the source must not (the copy shares
// nothing with it).
TEST(GqlAstTest, CopiesEqualTheirSourceAndEveryFieldTakesPartInEquality) {
  const std::vector<Change> changes = {
      {"span deep inside an EXISTS union branch", RichQuery,
       [](GqlStatement& s) {
         // Reaches the WITH stage's EXISTS, then the MATCH inside its first UNION branch, and
         // bumps only the line of the right-hand operand's span.
         auto& exists = std::get<GqlExistsExpr>(BodyStageProjection(s, 3).where_clause->kind);
         auto& clause = std::get<GqlMatchStage>(exists.query->unions[0].stages[0]).clauses[0];
         std::get<GqlBinaryExpr>(clause.where_clause->kind).right->span.line += 1;
       }},
      {"float in a node property map", RichQuery,
       [](GqlStatement& s) {
         auto& node = FirstMatch(s).clauses[0].patterns[0].steps[0].node;
         auto& value = std::get<GqlLiteralExpr>(node.properties->entries[0].value.kind).value;
         // Moves 1.5 to the next representable double toward 2.0, the smallest change a float
         // literal can take.
         value = std::nextafter(std::get<double>(value), 2.0);
       }},
      {"OPTIONAL flag", RichQuery, [](GqlStatement& s) { FirstMatch(s).clauses[1].optional = false; }},
      {"relationship type name case", RichQuery,
       [](GqlStatement& s) { FirstMatch(s).clauses[1].patterns[0].steps[0].relationship.types[1].name = "u"; }},
      {"relationship direction", RichQuery,
       [](GqlStatement& s) {
         FirstMatch(s).clauses[1].patterns[0].steps[0].relationship.direction = Direction::Outgoing;
       }},
      {"hop bound", RichQuery,
       [](GqlStatement& s) { FirstMatch(s).clauses[1].patterns[0].steps[0].relationship.hops->max_hops = 4; }},
      {"path variable removed", RichQuery,
       [](GqlStatement& s) { FirstMatch(s).clauses[1].patterns[0].variable.reset(); }},
      {"allShortestPaths", RichQuery,
       [](GqlStatement& s) { std::get<GqlShortestPathStage>(QueryOf(s).body.stages[1]).all = true; }},
      {"UNION ALL inside CALL", RichQuery,
       [](GqlStatement& s) { std::get<GqlCallStage>(QueryOf(s).body.stages[2]).query->unions[0].all = false; }},
      {"WITH * became plain items", RichQuery,
       [](GqlStatement& s) {
         auto& items = BodyStageProjection(s, 3).items;
         // Moves the same items out of WITH * into plain items, so only the star's presence
         // differs.
         items = GqlProjectItems{std::move(std::get<GqlProjectAllWithItems>(items).items)};
       }},
      {"DISTINCT span", RichQuery, [](GqlStatement& s) { BodyStageProjection(s, 3).distinct_span->length = 9; }},
      {"ORDER BY direction", RichQuery,
       [](GqlStatement& s) { BodyStageProjection(s, 3).order_by[0].descending = false; }},
      {"LIMIT removed", RichQuery, [](GqlStatement& s) { BodyStageProjection(s, 3).limit.reset(); }},
      {"CASE ELSE removed", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         std::get<GqlCaseExpr>(items[0].expr.kind).else_expr.reset();
       }},
      {"aggregate DISTINCT", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         std::get<GqlAggregateExpr>(items[1].expr.kind).distinct = false;
       }},
      {"count(*) got an argument", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         // An argument now fills a box that was empty for count(*).
         std::get<GqlAggregateExpr>(items[2].expr.kind).argument = B(Var("a"));
       }},
      {"list item integer became float", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         // Int(1) becomes Float(1.0); equality distinguishes literal kinds even when the values
         // match.
         std::get<GqlListExpr>(items[3].expr.kind).items[0] = Float(1.0);
       }},
      {"IS NULL negated", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         std::get<GqlIsNullExpr>(std::get<GqlUnaryExpr>(items[5].expr.kind).operand->kind).negated = true;
       }},
      {"unary operator", RichQuery,
       [](GqlStatement& s) {
         auto& items = std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items;
         std::get<GqlUnaryExpr>(items[6].expr.kind).op = GqlUnaryOp::Not;
       }},
      {"item alias", RichQuery,
       [](GqlStatement& s) { std::get<GqlProjectItems>(BodyStageProjection(s, 4).items).items[0].alias->name = "C"; }},
      {"binary operator", RichQuery,
       [](GqlStatement& s) {
         std::get<GqlBinaryExpr>(FirstMatch(s).clauses[0].where_clause->kind).op = GqlBinaryOp::Neq;
       }},
      {"parameter name", RichQuery,
       [](GqlStatement& s) {
         auto& where = std::get<GqlBinaryExpr>(FirstMatch(s).clauses[0].where_clause->kind);
         // This changes only the case of one letter in the parameter name.
         std::get<GqlParameterExpr>(where.right->kind).name = "wherE";
       }},
      {"extra UNION branch", RichQuery, [](GqlStatement& s) { QueryOf(s).body.unions.emplace_back(); }},
      {"statement span column", RichQuery, [](GqlStatement& s) { s.span.column = 2; }},
      {"statement kind", RichQuery, [](GqlStatement& s) { s.kind = GqlStatementKind::Mutation; }},
      {"DETACH", [] { return RichMutation(); },
       [](GqlStatement& s) { std::get<GqlDeleteClause>(MutationOf(s).clauses[4]).detach = false; }},
      {"SET label name", [] { return RichMutation(); },
       [](GqlStatement& s) {
         std::get<GqlSetLabel>(std::get<GqlSetClause>(MutationOf(s).clauses[2]).items[2]).label.name = "label";
       }},
      {"ON MATCH removed", [] { return RichMutation(); },
       [](GqlStatement& s) { std::get<GqlMergeClause>(MutationOf(s).clauses[1]).on_match.reset(); }},
      {"REMOVE item kind", [] { return RichMutation(); },
       [](GqlStatement& s) {
         std::get<GqlRemoveClause>(MutationOf(s).clauses[3]).items[1] = GqlRemoveProperty{Id("x"), Id("L"), Sp(0)};
       }},
      {"read prefix WITH WHERE", [] { return RichMutation(); },
       [](GqlStatement& s) { std::get<GqlProjection>(MutationOf(s).read_prefix->stages[1]).where_clause.reset(); }},
      {"RETURN tail SKIP", [] { return RichMutation(); },
       [](GqlStatement& s) { MutationOf(s).return_tail->skip = Int(1); }},
      {"schema item edge flag", RichAlter,
       [](GqlStatement& s) {
         std::get<GqlGraphTypeAlter>(std::get<GqlGraphTypeStatement>(s.body)).items[0].edge = true;
       }},
      {"OPTIONS parameter became a map", RichAlter,
       [](GqlStatement& s) {
         // OPTIONS $opts becomes an empty map, so the variant alternative changes.
         std::get<GqlGraphTypeAlter>(std::get<GqlGraphTypeStatement>(s.body)).options =
             GqlMapOrParameter{GqlMapLiteral{}};
       }},
      {"index kind", RichIndex,
       [](GqlStatement& s) {
         std::get<GqlIndexCreate>(std::get<GqlIndexStatement>(s.body)).kind = SecondaryIndexKind::Equality;
       }},
      {"index endpoint", RichIndex,
       [](GqlStatement& s) {
         auto& fields = std::get<GqlIndexCreate>(std::get<GqlIndexStatement>(s.body)).target.fields;
         std::get<GqlIndexEndpointField>(fields[2]).endpoint = GqlEndpoint::End;
       }},
      {"index ON list span", RichIndex,
       [](GqlStatement& s) {
         std::get<GqlIndexCreate>(std::get<GqlIndexStatement>(s.body)).target.fields_span.offset = 40;
       }},
  };
  // Each row checks that the copy equals its source, that one edit breaks equality in both
  // argument orders, and that a fresh build still equals the untouched source.
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const GqlStatement source = c.build();
    GqlStatement copy = gql_clone(source);
    ASSERT_TRUE(gql_eq(source, copy));
    c.change(copy);
    EXPECT_FALSE(gql_eq(source, copy));
    EXPECT_FALSE(gql_eq(copy, source));
    EXPECT_TRUE(gql_eq(source, c.build())) << "the source changed with its copy";
  }
}

TEST(GqlAstTest, LiteralsCompareByKindAndValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<GqlExpr()> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"null", [] { return Null(); }, [] { return Null(); }, true},
      {"booleans", [] { return Bool(true); }, [] { return Bool(false); }, false},
      {"integer and float of the same value", [] { return Int(1); }, [] { return Float(1.0); }, false},
      {"integers", [] { return Int(-7); }, [] { return Int(-7); }, true},
      {"zero and negative zero", [] { return Float(0.0); }, [] { return Float(-0.0); }, true},
      {"not-a-number", [=] { return Float(nan); }, [=] { return Float(nan); }, false},
      {"strings by bytes", [] { return Str("a"); }, [] { return Str("A"); }, false},
      {"variable and parameter of one name", [] { return Var("x"); }, [] { return Param("x"); }, false},
      {"function name case", [] { return Call("toString"); }, [] { return Call("tostring"); }, false},
      {"argument count", [] { return Call("f", Vec<GqlExpr>(Int(1))); },
       [] { return Call("f", Vec<GqlExpr>(Int(1), Int(1))); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gql_eq(c.a(), c.b()), c.equal) << c.what;
  }
}

// Each named clone and comparison of a part must agree with the whole-tree versions.
TEST(GqlAstTest, NamedCopiesAndComparisonsWorkOnParts) {
  GqlStatement s = RichQuery();
  GqlQuery& q = QueryOf(s);
  // The simple-shape test of the lowering compares the copied MATCH clauses with the first stage's.
  q.match_clauses = gql_clone_match_clauses(FirstMatch(s).clauses);
  EXPECT_TRUE(gql_match_clauses_eq(q.match_clauses, FirstMatch(s).clauses));
  q.match_clauses[0].span.offset += 1;  // the same clause one space further on
  EXPECT_FALSE(gql_match_clauses_eq(q.match_clauses, FirstMatch(s).clauses));

  const std::vector<GqlStage> stages = gql_clone_query_stages(q.body.stages);
  ASSERT_EQ(stages.size(), q.body.stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_TRUE(gql_stage_eq(stages[i], q.body.stages[i])) << i;
  // Stage 0 is MATCH and stage 1 is shortestPath, so they differ.
  EXPECT_FALSE(gql_stage_eq(stages[0], stages[1]));

  const GqlProjection with = gql_clone_projection(BodyStageProjection(s, 3));
  EXPECT_TRUE(gql_projection_eq(with, BodyStageProjection(s, 3)));
  EXPECT_FALSE(gql_projection_eq(with, BodyStageProjection(s, 4)));

  const auto& pattern = FirstMatch(s).clauses[0].patterns;
  EXPECT_TRUE(gql_eq(gql_clone_path_patterns(pattern), pattern));
  EXPECT_TRUE(gql_eq(gql_clone_node_pattern(pattern[0].start), pattern[0].start));
  EXPECT_TRUE(gql_eq(gql_clone_pattern_steps(pattern[0].steps), pattern[0].steps));
  EXPECT_TRUE(
      gql_eq(gql_clone_map_entries(pattern[0].start.properties->entries), pattern[0].start.properties->entries));
  const auto& types = FirstMatch(s).clauses[1].patterns[0].steps[0].relationship.types;
  EXPECT_TRUE(gql_eq(gql_clone_spanned_names(types), types));
  EXPECT_TRUE(gql_eq(gql_clone_union_branches(q.body.unions), q.body.unions));
  const GqlExpr where = gql_clone_expr(*FirstMatch(s).clauses[0].where_clause);
  EXPECT_TRUE(gql_expr_eq(where, *FirstMatch(s).clauses[0].where_clause));
}

// The collected names are sorted and free of duplicates; in the case below, $b, $a, $b collect to
// a, b.
TEST(GqlAstTest, ParameterWalkCoversEveryStatementKind) {
  struct Case {
    const char* what;
    std::function<GqlStatement()> build;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"no parameters",
       [] {
         return QueryStatement(Block(
             Stages(MatchStage(MatchClause(Path(NodePat("a")))), Return(Vec<GqlProjectionItem>(Item(Var("a")))))));
       },
       {}},
      {"sorted and distinct",
       [] {
         return QueryStatement(Block(Stages(
             Return(Vec<GqlProjectionItem>(Item(Bin(GqlBinaryOp::Add, Param("b"), Param("a"))), Item(Param("b")))))));
       },
       {"a", "b"}},
      {"every corner of a read query",
       RichQuery,
       {"call_union", "else", "exists_union", "neg", "node_prop", "order_expr", "rel_prop", "skip", "where"}},
      {"mutation with a read prefix",
       [] { return RichMutation(true); },
       {"create_node", "create_rel", "delete", "merge", "on_create", "on_match", "prefix", "prefix_where", "ret",
        "ret_limit", "ret_order", "ret_skip", "set_merge", "set_prop"}},
      {"mutation with plain MATCH clauses",
       [] { return RichMutation(false); },
       {"create_node", "create_rel", "delete", "from_match", "merge", "on_create", "on_match", "ret", "ret_limit",
        "ret_order", "ret_skip", "set_merge", "set_prop"}},
      {"schema values and OPTIONS", RichAlter, {"nested", "opts", "schema_a"}},
      {"OPTIONS map", CheckWithOptions, {"check_opt"}},
      {"SHOW statement",
       [] {
         return GqlStatement{GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowNodeSchema{Id("P")}, Sp(0)}}, Sp(0),
                             GqlStatementKind::Schema};
       },
       {}},
      {"property-index statement", RichIndex, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gql_collect_params(c.build()), c.expected) << c.what;
  }
}

// Trees much deeper than a recursive walk could survive: a chain of NOT, nested lists, nested EXISTS
// subqueries and nested CALL blocks. Copy, compare, walk, render and drop each of them.
TEST(GqlAstTest, DeepTreesNeverRecurseWithTheirDepth) {
  // Each level adds a node, so a walk that recursed once per level would need this many stack
  // frames.
  constexpr int kDepth = 100000;

  GqlExpr chain = Param("bottom");
  for (int i = 0; i < kDepth; ++i) chain = Not(std::move(chain));
  {
    const GqlExpr copy = gql_clone(chain);
    EXPECT_TRUE(gql_eq(copy, chain));
    const std::string text = gql_render_expr(copy);
    // Each NOT adds the four characters "NOT " and "$bottom" is seven, so the text has 4 * kDepth
    // + 7 characters.
    EXPECT_EQ(text.size(), 4u * kDepth + 7);
    EXPECT_EQ(text.substr(text.size() - 11), "NOT $bottom");
    // An expression that is not a plain variable or property gets the column name "expr".
    EXPECT_EQ(gql_default_column_name(copy), "expr");
  }

  GqlExpr lists = Var("x");
  for (int i = 0; i < kDepth; ++i) lists = List(Vec<GqlExpr>(std::move(lists)));
  EXPECT_TRUE(gql_eq(gql_clone(lists), lists));

  // Each nesting level adds several nodes, namely a block, a stage, a clause and the EXISTS, so
  // 20000 levels still makes a very deep tree.
  constexpr int kNesting = 20000;
  GqlQueryBlock exists = Block(Stages(Return(Vec<GqlProjectionItem>(Item(Param("deepest"))))));
  GqlQueryBlock calls = Block(Stages(Return(Vec<GqlProjectionItem>(Item(Int(1))))));
  for (int i = 0; i < kNesting; ++i) {
    exists = Block(Stages(MatchStage(MatchClause(Path(NodePat("n")), Exists(std::move(exists)))),
                          Return(Vec<GqlProjectionItem>(Item(Var("n"))))));
    calls =
        Block(Stages(GqlCallStage{BoxBlock(std::move(calls)), Sp(0)}, Return(Vec<GqlProjectionItem>(Item(Int(1))))));
  }
  GqlStatement statement = QueryStatement(std::move(exists));
  const GqlStatement copy = gql_clone(statement);
  EXPECT_TRUE(gql_eq(copy, statement));
  // Only the innermost block holds a parameter, so the walk must reach the bottom to find it.
  EXPECT_EQ(gql_collect_params(copy), Names{"deepest"});
  const GqlQueryBlock calls_copy = gql_clone(calls);
  EXPECT_TRUE(gql_eq(calls_copy, calls));
  // Leaving the scope drops every tree here; a recursive destructor would overflow the stack.
}

// Random expressions (every kind, EXISTS subqueries included) from a seed. With `perturb` set, the node of
// that number (counted in generation order) gets a different span, so two trees of one seed differ in
// exactly that one place.
class RandomExprs {
 public:
  RandomExprs(std::uint64_t seed, std::optional<int> perturb) : rng_(seed), perturb_(perturb) {}

  GqlExpr expr(int depth) {
    // Ids are taken before any children are generated, so they count nodes in pre-order. The node
    // whose id equals perturb_ gets column 2 instead of 1.
    const int id = next_id_++;
    const SourceSpan span{static_cast<std::uint64_t>(id), 1, 1, perturb_ == id ? 2u : 1u};
    // At depth 0 only the leaf kinds 0 to 2 can be drawn, which bounds the tree's height.
    const int kinds = depth <= 0 ? 3 : 13;
    GqlExpr e;
    switch (pick(kinds)) {
      case 0:
        e = literal();
        break;
      case 1:
        e = Param("p" + std::to_string(pick(4)));
        break;
      case 2:
        e = Var("v" + std::to_string(pick(3)));
        break;
      case 3:
        e = Prop(expr(depth - 1), "k");
        break;
      case 4:
        e = pick(2) == 0 ? Not(expr(depth - 1)) : Neg(expr(depth - 1));
        break;
      case 5:
        // Draws one of the first 16 values of GqlBinaryOp.
        e = Bin(static_cast<GqlBinaryOp>(pick(16)), expr(depth - 1), expr(depth - 1));
        break;
      case 6:
        e = IsNull(expr(depth - 1), pick(2) == 1);
        break;
      case 7:
        e = Call(pick(2) == 0 ? "f" : "F", list(depth));
        break;
      case 8: {
        std::optional<GqlExpr> arg;
        if (pick(3) != 0) arg = expr(depth - 1);
        // Draws one of the first six aggregate functions; about one draw in three leaves the
        // argument out.
        e = Agg(static_cast<GqlAggregateFunction>(pick(6)), std::move(arg), pick(2) == 1);
        break;
      }
      case 9: {
        GqlQueryBlock b = Block(Stages(MatchStage(MatchClause(Path(NodePat("n")), expr(depth - 1))),
                                       Return(Vec<GqlProjectionItem>(Item(expr(depth - 1))))));
        e = Exists(std::move(b));
        break;
      }
      case 10: {
        std::vector<GqlCaseBranch> branches;
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i) branches.push_back(When(expr(depth - 1), expr(depth - 1)));
        std::optional<GqlExpr> operand, otherwise;
        if (pick(2) == 0) operand = expr(depth - 1);
        if (pick(2) == 0) otherwise = expr(depth - 1);
        e = Case(std::move(operand), std::move(branches), std::move(otherwise));
        break;
      }
      case 11:
        e = List(list(depth));
        break;
      // Kind 12 is a map of zero to two entries.
      default: {
        GqlMapLiteral m;
        const int n = pick(3);
        for (int i = 0; i < n; ++i) m.entries.push_back(Entry("k" + std::to_string(i), expr(depth - 1)));
        e = Map(std::move(m));
      }
    }
    // Each node's span is overwritten here, after its children were generated, so a perturbation
    // changes only this node's span and takes no extra random draws.
    e.span = span;
    return e;
  }

  int nodes() const { return next_id_; }

 private:
  // Generators with the same seed make the same draws, and perturb_ never affects a draw, so two
  // generators of one seed build trees of the same shape.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  GqlExpr literal() {
    switch (pick(5)) {
      case 0:
        return Null();
      case 1:
        return Bool(pick(2) == 1);
      case 2:
        // Integers fall in -50..49.
        return Int(pick(100) - 50);
      case 3:
        // Floats are multiples of 0.125 from 0 to 12.375.
        return Float(pick(100) / 8.0);
      default:
        return Str(pick(2) == 0 ? "s" : "t\"\n");
    }
  }
  std::vector<GqlExpr> list(int depth) {
    std::vector<GqlExpr> v;
    const int n = pick(4);
    for (int i = 0; i < n; ++i) v.push_back(expr(depth - 1));
    return v;
  }

  std::mt19937_64 rng_;
  std::optional<int> perturb_;
  int next_id_ = 0;
};

TEST(GqlAstTest, RandomTreesCopyEqualAndDifferWhereverOneSpanDiffers) {
  // The base seed varies from run to run; SCOPED_TRACE prints each seed so a failing round can be
  // rebuilt.
  const std::uint64_t base = std::random_device{}();
  for (std::uint64_t round = 0; round < 40; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomExprs gen(seed, std::nullopt);
    const GqlExpr tree = gen.expr(5);
    const GqlExpr copy = gql_clone(tree);
    ASSERT_TRUE(gql_eq(tree, copy));
    EXPECT_EQ(gql_render_expr(copy), gql_render_expr(tree));
    EXPECT_EQ(gql_default_column_name(copy), gql_default_column_name(tree));
    GqlProjection holder = Return(Vec<GqlProjectionItem>(Item(gql_clone(tree))));
    // The tree is wrapped in a RETURN so the statement-level parameter walk can be applied to a
    // bare expression.
    const auto params = gql_collect_params(QueryStatement(Block(Stages(std::move(holder)))));
    EXPECT_TRUE(std::is_sorted(params.begin(), params.end()));
    EXPECT_EQ(std::adjacent_find(params.begin(), params.end()), params.end());
    // Check a handful of nodes per tree: the first, the last and some between.
    const int n = gen.nodes();
    // For small trees some of these picks coincide, for example all become 0 when n is 1, which
    // only repeats a check.
    for (int k : {0, n - 1, n / 2, n / 3, (2 * n) / 3}) {
      // Rebuilds the same tree from the same seed, with the span of node k changed.
      const GqlExpr changed = RandomExprs(seed, k).expr(5);
      EXPECT_FALSE(gql_eq(tree, changed)) << "node " << k << " of " << n;
    }
  }
}

TEST(GqlAstTest, AssigningADescendantKeepsItAliveUntilTheMoveIsDone) {
  GqlExpr e = Not(Neg(Prop("a", "b")));
  // The right-hand side is a descendant of e itself, so the moved-from operand must stay alive
  // until the assignment has taken it; rendering "-a.b" shows the NOT was removed and the inner
  // node survived.
  e = std::move(*std::get<GqlUnaryExpr>(e.kind).operand);
  EXPECT_EQ(gql_render_expr(e), "-a.b");

  GqlQueryBlock outer =
      Block(Stages(GqlCallStage{BoxBlock(Block(Stages(Return(Vec<GqlProjectionItem>(Item(Var("inner"))))))), Sp(0)}));
  // The same holds for a query block assigned its own CALL body: one RETURN stage of the inner
  // block remains.
  outer = std::move(*std::get<GqlCallStage>(outer.stages[0]).query);
  ASSERT_EQ(outer.stages.size(), 1u);
  const auto& items = std::get<GqlProjectItems>(std::get<GqlProjection>(outer.stages[0]).items).items;
  EXPECT_EQ(gql_render_expr(items[0].expr), "inner");
}

TEST(GqlAstTest, EnumerationNames) {
  EXPECT_EQ(gql_statement_kind_name(GqlStatementKind::Query), "query");
  EXPECT_EQ(gql_statement_kind_name(GqlStatementKind::Mutation), "mutation");
  EXPECT_EQ(gql_statement_kind_name(GqlStatementKind::Schema), "schema");
  EXPECT_EQ(gql_statement_kind_name(GqlStatementKind::Index), "index");
  // Names match only exactly and in lowercase: "Weight" and "created_at" map to Other, and so does
  // the empty name.
  const std::vector<std::pair<std::string, GqlMetadataFunction>> metadata = {
      {"id", GqlMetadataFunction::Id},
      {"elementkey", GqlMetadataFunction::ElementKey},
      {"weight", GqlMetadataFunction::Weight},
      {"createdat", GqlMetadataFunction::CreatedAt},
      {"updatedat", GqlMetadataFunction::UpdatedAt},
      {"validfrom", GqlMetadataFunction::ValidFrom},
      {"validto", GqlMetadataFunction::ValidTo},
      {"Weight", GqlMetadataFunction::Other},
      {"created_at", GqlMetadataFunction::Other},
      {"", GqlMetadataFunction::Other},
  };
  for (const auto& [name, function] : metadata) EXPECT_EQ(gql_metadata_function_from_name(name), function) << name;
}

}  // namespace
}  // namespace velvaroot
