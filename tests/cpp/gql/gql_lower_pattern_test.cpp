// Lowering MATCH patterns into graph-row pattern pieces: the graph-row shape test, relationship pieces and
// their refusals, named fixed paths, node and relationship property maps with their native filters, notes
// and residual predicates, and the pure-edge label-alternative refusal.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gql/gql_lower_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;
using namespace gql_lower_testing;

// Text forms that lower() collects for comparison. Each vector keeps the order in which clauses
// and nodes were visited.
struct Lowered {
  std::vector<std::string> nodes;
  std::vector<std::string> pieces;
  std::vector<std::string> paths;
  std::vector<std::string> residual;
  std::vector<std::string> notes;
};

// Drives the pattern operations over every MATCH clause the way the read lowering does: new node aliases
// become node patterns, re-bound ones predicates; the piece is forced for OPTIONAL, several clauses or a
// path variable.
Result<Lowered> lower(const std::string& text, const GqlParamMap& params = {}) {
  // check parses and semantically checks the text. Any failure there is turned into an
  // invalid_operation error marked as coming from the test.
  auto run = check(text, params);
  if (!run) return std::unexpected(EngineError::invalid_operation("test: query did not check"));
  // One context is shared by all clauses, so residual predicates and notes accumulate across the
  // whole MATCH chain.
  GqlLoweringContext context;
  context.params = params;
  Lowered out;
  // seen holds node aliases already lowered, in earlier clauses or earlier in the same pattern.
  // all holds every piece made so far; its size is where the next clause's pieces start.
  std::set<std::string> seen;
  std::vector<GraphPatternPiece> all;
  const auto& clauses = first_match(*run).clauses;
  for (const auto& clause : clauses) {
    // Only the first pattern of each clause is driven here.
    const auto& pattern = clause.patterns.front();
    // The label-alternative check runs before any node is lowered. Its refusal therefore comes
    // back ahead of node-map refusals from the same clause.
    if (auto ok = gql_check_pure_edge_label_alternatives(clauses, pattern, context.params); !ok) {
      return std::unexpected(ok.error());
    }
    for (const auto& node : pattern.nodes) {
      // A re-bound alias makes no second node pattern. Its labels and map become predicates
      // rendered as GQL text. For example, b:Person {x: 1, weight: 2} gives "Person" IN labels(b),
      // b.x = 1 and weight(b) = 2.
      if (seen.contains(node.binding)) {
        auto preds = gql_node_pattern_predicates(node);
        if (!preds) return std::unexpected(preds.error());
        for (const auto& p : *preds) out.residual.push_back(gql_render_expr(p));
        continue;
      }
      seen.insert(node.binding);
      auto lowered = gql_lower_node_pattern(context, node);
      if (!lowered) return std::unexpected(lowered.error());
      // The node text is the alias, then any labels, then a space and the native filter. For
      // example, "n:A|B and(key==k;age==Int(3);)".
      std::string t = lowered->alias;
      if (lowered->label_filter) t += labels(lowered->label_filter->labels);
      if (lowered->filter) t += " " + node_filter_text(*lowered->filter);
      out.nodes.push_back(t);
    }
    // For example, in MATCH (a)-[]->(b) MATCH (c) there are two clauses, so the lone node (c) gets
    // a forced 0..0 piece c->c. Without force, a node-only pattern yields no piece.
    bool force = clause.optional || clauses.size() >= 2 || pattern.path_alias.has_value();
    auto pieces = gql_lower_pattern(context, pattern, force);
    if (!pieces) return std::unexpected(pieces.error());
    // all.size() is the index the first piece of this clause will take. In the q case the earlier
    // clause made one piece, so q's edges are 1,2 and last is 2.
    auto paths = gql_lower_fixed_path(pattern, *pieces, {}, all.size());
    if (!paths) return std::unexpected(paths.error());
    for (const auto& p : *paths) {
      std::string t = p.alias + " nodes=";
      for (const auto& n : p.node_aliases) t += n + ",";
      t += " edges=";
      for (auto i : p.edge_piece_indexes) t += std::to_string(i) + ",";
      t += " last=" + std::to_string(p.after_piece_index);
      out.paths.push_back(t);
    }
    // Pieces are moved into all only after gql_lower_fixed_path has read them and their text has
    // been taken.
    for (auto& piece : *pieces) {
      out.pieces.push_back(piece_text(piece));
      all.push_back(std::move(piece));
    }
  }
  // Residual predicates gathered by the context are appended after the re-bound node predicates
  // collected in the loop.
  for (const auto& r : context.residual) out.residual.push_back(gql_render_expr(r));
  // Each note renders as the element index, the alias, and the constraint text.
  for (const auto& n : context.notes) out.notes.push_back(std::to_string(n.element) + " " + n.alias + ": " + n.text);
  return out;
}

using Strings = std::vector<std::string>;

TEST(GqlLowerPattern, PiecesNodesAndPaths) {
  struct Case {
    std::string text;
    Strings nodes, pieces, paths;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n", {"n"}, {}, {}},
      {"MATCH p = (n) RETURN p", {"n"}, {"Var 0..0 path=p edge=_ n->n"}, {}},
      {"MATCH (a)-[*1..3]->(b) RETURN a", {"a", "b"}, {"Var 1..3 path=_ edge=_ a->b"}, {}},
      {"MATCH (a)-[r*1..1]->(b) RETURN a", {"a", "b"}, {"Var 1..1 path=_ edge=r a->b"}, {}},
      {"MATCH (a)<-[r:T]-(b) RETURN a", {"a", "b"}, {"Edge r a<-b:T"}, {}},
      {"MATCH p = (a)-[r]->(b) RETURN p", {"a", "b"}, {"Var 1..1 path=p edge=r a->b"}, {}},
      {"MATCH p = (a)-[]->(b)-[]->(c) RETURN p",
       {"a", "b", "c"},
       {"Edge _ a->b", "Edge _ b->c"},
       {"p nodes=a,b,c, edges=0,1, last=1"}},
      {"MATCH (a:P)-[r:T|U]-(b) RETURN a", {"a:P", "b"}, {"Edge r a--b:T|U"}, {}},
      // Two MATCH clauses force a zero-hop piece for the node-only pattern; the second clause's path starts
      // after the pieces already made.
      {"MATCH (a)-[]->(b) MATCH (c) RETURN a", {"a", "b", "c"}, {"Edge _ a->b", "Var 0..0 path=_ edge=_ c->c"}, {}},
      {"MATCH (x)-[]->(y) MATCH q = (a)-[]->(b)-[]->(c) RETURN q",
       {"x", "y", "a", "b", "c"},
       {"Edge _ x->y", "Edge _ a->b", "Edge _ b->c"},
       {"q nodes=a,b,c, edges=1,2, last=2"}},
  };
  // SCOPED_TRACE tags every failure with its query text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = lower(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    EXPECT_EQ(got->nodes, c.nodes);
    EXPECT_EQ(got->pieces, c.pieces);
    EXPECT_EQ(got->paths, c.paths);
  }
}

// Anonymous nodes get distinct bindings from the checker, and those bindings name the edge piece's
// endpoints.
TEST(GqlLowerPattern, AnonymousNodesCarryTheirCheckedBindings) {
  auto got = lower("MATCH ()-[r]->() RETURN r");
  ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
  ASSERT_EQ(got->nodes.size(), 2U);
  EXPECT_NE(got->nodes[0], got->nodes[1]);
  EXPECT_EQ(got->pieces, Strings{"Edge r " + got->nodes[0] + "->" + got->nodes[1]});
}

// Map entries that lower to native filters are also recorded as notes. The other entries shown
// stay as residual predicates: null values, entries referring to n.x, weight or elementKey 5 on a
// node, weight 0.1 on a named relationship, validTo, and a re-bound node.
TEST(GqlLowerPattern, PropertyMaps) {
  struct Case {
    std::string text;
    Strings nodes, pieces, residual, notes;
  };
  const std::vector<Case> cases = {
      {"MATCH (n {name: 'x'}) RETURN n", {"n name==String(\"x\")"}, {}, {}, {"0 n: n.name = String(\"x\")"}},
      {"MATCH (n {name: null}) RETURN n", {"n"}, {}, {"n.name = null"}, {}},
      {"MATCH (n {weight: 2}) RETURN n", {"n"}, {}, {"weight(n) = 2"}, {}},
      {"MATCH (n {elementKey: 5}) RETURN n", {"n"}, {}, {"elementKey(n) = 5"}, {}},
      {"MATCH (n:A:B {elementKey: 'k', age: 3}) RETURN n",
       {"n:A|B and(key==k;age==Int(3);)"},
       {},
       {},
       {"0 n: elementKey(n) = \"k\"", "0 n: n.age = Int(3)"}},
      {"MATCH (n {age: n.x}) RETURN n", {"n"}, {}, {"n.age = n.x"}, {}},
      {"MATCH (a)-[{weight: 0.5}]->(b) RETURN a",
       {"a", "b"},
       {"Edge _ a->b weight[0.5,0.5]"},
       {},
       {"1 <anonymous relationship>: weight(<anonymous relationship>) = Float(0.5)"}},
      {"MATCH (a)-[r {weight: 0.1}]->(b) RETURN a", {"a", "b"}, {"Edge r a->b"}, {"weight(r) = 0.1"}, {}},
      {"MATCH (a)-[r {weight: 2, validFrom: 7, k: 'v'}]->(b) RETURN a",
       {"a", "b"},
       {"Edge r a->b and(weight[2,2];validFrom[7,7];k==String(\"v\");)"},
       {},
       {"1 r: weight(r) = Int(2)", "1 r: validFrom(r) = Int(7)", "1 r: r.k = String(\"v\")"}},
      {"MATCH (a)-[r {validTo: 'x', k: null}]->(b) RETURN a",
       {"a", "b"},
       {"Edge r a->b"},
       {"validTo(r) = \"x\"", "r.k = null"},
       {}},
      {"MATCH p = (a)-[r {k: 1}]->(b) RETURN p",
       {"a", "b"},
       {"Var 1..1 path=p edge=r a->b k==Int(1)"},
       {},
       {"1 r: r.k = Int(1)"}},
      // A node met again yields predicates instead of a second node pattern.
      {"MATCH (a)-[]->(b) MATCH (b:Person {x: 1, weight: 2}) RETURN a",
       {"a", "b"},
       {"Edge _ a->b", "Var 0..0 path=_ edge=_ b->b"},
       {"\"Person\" IN labels(b)", "b.x = 1", "weight(b) = 2"},
       {}},
  };
  // Nodes, pieces, residual predicates and notes are all compared for each query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = lower(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    EXPECT_EQ(got->nodes, c.nodes);
    EXPECT_EQ(got->pieces, c.pieces);
    EXPECT_EQ(got->residual, c.residual);
    EXPECT_EQ(got->notes, c.notes);
  }
}

TEST(GqlLowerPattern, ParametersInMaps) {
  GqlParamMap params;
  params.emplace("w", GqlParamValue{0.25});
  params.emplace("names",
                 GqlParamValue{GqlParamList{GqlParamValue{std::string("T")}, GqlParamValue{std::string("U")}}});
  // $w resolves from params, so the native weight range is [0.25,0.25].
  auto got = lower("MATCH (a)-[r {weight: $w}]->(b) RETURN a", params);
  ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
  EXPECT_EQ(got->pieces, Strings{"Edge r a->b weight[0.25,0.25]"});

  const std::string missing = "MATCH (n {k: $nope}) RETURN n";
  // $nope is bound to a null value. The entry is not turned into a filter, and the residual keeps
  // the parameter by name.
  auto refused = lower(missing, GqlParamMap{{"nope", GqlParamValue{}}});
  ASSERT_TRUE(refused.has_value());  // bound to null: stays residual
  EXPECT_EQ(refused->residual, Strings{"n.k = $nope"});
}

// at is a substring of text that the error span must cover exactly. nth picks which occurrence of
// it Pos finds (0 means the first).
struct ErrorCase {
  std::string text;
  ErrorKind kind;
  std::string feature;  // GqlUnsupported only
  std::string message;
  std::string at;  // the spanned text
  int nth = 0;
};

TEST(GqlLowerPattern, Refusals) {
  // The text appended to both edge-label-alternative messages.
  const std::string tail = "; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact";
  const std::vector<ErrorCase> cases = {
      {"MATCH p = (a)-[*1..2]->(b)-[]->(c) RETURN p", ErrorKind::GqlUnsupported, "path assignment",
       "path assignment across multiple relationship patterns with a variable-length segment is not supported; use "
       "one bounded relationship pattern for variable-length path assignment",
       "p"},
      {"MATCH (a)-[r:T|U]-(b) RETURN a", ErrorKind::GqlUnsupported, "edge label alternatives",
       "relationship type alternatives on a pure edge match require graph-row pure-edge label-alternative support" +
           tail,
       "-[r:T|U]-"},
      {"MATCH (a)-[r]-(b) WHERE a.x = 1 AND type(r) IN ['T', 'U'] RETURN a", ErrorKind::GqlUnsupported,
       "edge label alternatives",
       "type(r) IN with multiple relationship labels on a pure edge match requires graph-row pure-edge "
       "label-alternative support" +
           tail,
       "a.x = 1 AND type(r) IN ['T', 'U']"},
      {"MATCH (n {validTo: 5}) RETURN n", ErrorKind::GqlSemantic, "",
       "element map metadata 'validTo' is valid only for relationships", "validTo: 5"},
      {"MATCH (a)-[]->(b) MATCH (b {validFrom: 5}) RETURN a", ErrorKind::GqlSemantic, "",
       "element map metadata 'validFrom' is valid only for relationships", "validFrom: 5"},
      {"MATCH ()-[{elementKey: 'k'}]->() RETURN 1", ErrorKind::GqlSemantic, "",
       "element map metadata 'elementKey' is valid only for nodes", "elementKey: 'k'"},
      {"MATCH ()-[{weight: 0.1}]->() RETURN 1", ErrorKind::GqlSemantic, "",
       "anonymous relationship property constraints must lower to native filters", "0.1"},
      {"MATCH p = (a)-[{k: null}]->(b) RETURN p", ErrorKind::GqlSemantic, "",
       "anonymous relationship property constraints must lower to native filters", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = lower(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug_repr();
    EXPECT_EQ(got.error().message(), c.message);
    // A feature name is only compared for GqlUnsupported errors. Semantic rows leave feature
    // empty.
    if (c.kind == ErrorKind::GqlUnsupported) {
      EXPECT_EQ(got.error().name(), c.feature);
    }
    // The span must start at the nth occurrence of at and cover exactly its length.
    const std::uint64_t at = Pos(c.text, c.at, c.nth);
    EXPECT_EQ(got.error().span().offset, at);
    EXPECT_EQ(got.error().span().length, c.at.size());
  }
}

// The semantic check refuses this form first; the lowering still refuses a checked pattern that carries it.
TEST(GqlLowerPattern, AliasedMultiHopRelationshipIsRefused) {
  // The checker accepts 1..1. The pattern is then cloned and its hop bound raised to 3, so the
  // lowering's own refusal is reached.
  auto run = check("MATCH (a)-[r*1..1]->(b) RETURN a", {});
  ASSERT_TRUE(run);
  auto clauses = gql_clone_checked_match_clauses(first_match(*run).clauses);
  GqlCheckedPattern pattern = std::move(clauses.front().patterns.front());
  pattern.relationships.front().hops->max_hops = 3;
  GqlLoweringContext context;
  auto got = gql_lower_pattern(context, pattern, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::GqlUnsupported);
  EXPECT_EQ(got.error().name(), "multi-hop relationship-list aliases");
  EXPECT_EQ(got.error().message(),
            "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path "
            "alias and inspect edge_ids instead");
  // The refusal points at the whole relationship's span.
  EXPECT_EQ(got.error().span(), pattern.relationships.front().span);
}

// None of these trips the check: a repeated label, a labelled endpoint, a typed relationship, a
// non-string list element, and a type test under OR. Only a bare single hop matched against two
// distinct string labels is refused.
TEST(GqlLowerPattern, PureEdgeChecksOnlyBareSingleHops) {
  GqlParamMap params;
  params.emplace("ts", GqlParamValue{GqlParamList{GqlParamValue{std::string("T")}, GqlParamValue{std::string("U")}}});
  params.emplace("one", GqlParamValue{std::int64_t{3}});
  for (const std::string text : {"MATCH (a)-[r]-(b) WHERE type(r) IN ['T', 'T'] RETURN a",
                                 "MATCH (a:P)-[r]-(b) WHERE type(r) IN ['T', 'U'] RETURN a",
                                 "MATCH (a)-[r:T]-(b) WHERE type(r) IN ['T', 'U'] RETURN a",
                                 "MATCH (a)-[r]-(b) WHERE type(r) IN ['T', 1] RETURN a",
                                 "MATCH (a)-[r]-(b) WHERE type(r) IN ['T', 'U'] OR a.x = 1 RETURN a"}) {
    SCOPED_TRACE(text);
    auto got = lower(text, params);
    EXPECT_TRUE(got.has_value()) << got.error().debug_repr();
  }
  // The function name is matched in any case. A parameter that resolves to a two-label list is
  // refused just as a literal list is.
  auto from_param = lower("MATCH (a)-[r]-(b) WHERE TYPE(r) IN $ts RETURN a", params);
  ASSERT_FALSE(from_param.has_value());
  EXPECT_EQ(from_param.error().name(), "edge label alternatives");
  // A parameter that is not a list is refused as a parameter error before any label test.
  auto not_list = lower("MATCH (a)-[r]-(b) WHERE type(r) IN $one RETURN a", params);
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().kind(), ErrorKind::GqlParameter);
  EXPECT_EQ(not_list.error().message(), "parameter '$one' must be a list for IN");
}

// Parse-only checks of the two query-level predicates: whether the query has graph-row shape, and
// whether any stage holds an EXISTS.
TEST(GqlLowerPattern, ShapeTest) {
  struct Case {
    std::string text;
    bool graph_row;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n", true, false},
      {"MATCH (n) OPTIONAL MATCH (n)-[]->(m) RETURN n, m", true, false},
      {"MATCH (n) RETURN DISTINCT n", false, false},
      {"MATCH (n) WITH n RETURN n", false, false},
      {"MATCH (n) RETURN n UNION MATCH (n) RETURN n", false, false},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-[]->() RETURN 1 } RETURN n", true, true},
      {"MATCH (n) RETURN n ORDER BY EXISTS { MATCH (n)-[]->() RETURN 1 }", true, true},
      {"MATCH (n) CALL { RETURN 1 AS one } RETURN n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = gql_parse(c.text, Limits());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug_repr();
    // std::get assumes each text parses to a plain query body.
    const auto& query = std::get<GqlQuery>(parsed->body);
    EXPECT_EQ(gql_is_graph_row_shape(query), c.graph_row);
    EXPECT_EQ(gql_stages_contain_exists(query.body.stages), c.exists);
  }
}

// Only named plain edge pieces at the top level enter the index. The anonymous edge, the
// variable-length alias v and the edge o inside the optional group are left out. Each name maps to
// its position in pieces.
TEST(GqlLowerPattern, EdgeIndexHoldsOnlyNamedTopLevelEdges) {
  std::vector<GraphPatternPiece> pieces;
  pieces.push_back(GraphPatternPiece{GraphEdgePattern{std::string("z"), "a", "b"}});
  pieces.push_back(GraphPatternPiece{GraphEdgePattern{std::nullopt, "b", "c"}});
  GraphVariableLengthPattern var;
  var.edge_alias = "v";
  pieces.push_back(GraphPatternPiece{var});
  GraphOptionalGroup group;
  group.pieces.push_back(GraphPatternPiece{GraphEdgePattern{std::string("o"), "a", "d"}});
  pieces.push_back(GraphPatternPiece{std::move(group)});
  pieces.push_back(GraphPatternPiece{GraphEdgePattern{std::string("a"), "c", "d"}});
  auto index = gql_index_edge_pieces(pieces);
  std::vector<std::pair<std::string, std::size_t>> got(index.begin(), index.end());
  // The expected order, a before z, is the index's own iteration order, not the order of the
  // pieces.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{{"a", 4}, {"z", 0}}));
}

}  // namespace
}  // namespace velvaroot
