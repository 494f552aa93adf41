// WHERE push-down: comparisons on properties, metadata, ids, endpoints and types becoming native filters,
// ids, keys and labels of the lowered pattern, mirrored comparisons, and what stays residual.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gql/gql_lower_testing.hpp"
#include "gql/lower/lower_where.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_testing;
using Strings = std::vector<std::string>;

// Holds the text forms that the case tables compare, plus the raw lowered nodes and pieces for
// tests that need exact values, such as float weight bounds.
struct Pushed {
  Strings nodes, pieces, residual, notes;
  std::string edge_ids;
  std::vector<GraphNodePattern> raw_nodes;
  std::vector<GraphPatternPiece> raw_pieces;
};

// Writes the alias, labels, pushed ids, pushed label/key pairs and filter, each list
// comma-terminated. For example, "n:P keys=P/a,P/b," or "n ids=2,2,3,".
std::string node_text(const GraphNodePattern& n) {
  std::string t = n.alias;
  if (n.label_filter) t += labels(n.label_filter->labels);
  if (!n.ids.empty()) {
    t += " ids=";
    for (auto id : n.ids) t += std::to_string(id) + ",";
  }
  if (!n.keys.empty()) {
    t += " keys=";
    for (const auto& k : n.keys) t += k.label + "/" + k.key + ",";
  }
  if (n.filter) t += " " + node_filter_text(*n.filter);
  return t;
}

// Lowers the one MATCH clause of `text`, then pushes its WHERE down.
Result<Pushed> push(const std::string& text, const GqlParamMap& params = {}) {
  auto run = check(text, params);
  // check() has already recorded the parse or check failure, so this error only stops the caller.
  if (!run) return std::unexpected(EngineError::invalid_operation("test: query did not check"));
  // Only the first clause of the first MATCH is lowered, and below only its first pattern.
  const auto& clause = first_match(*run).clauses.front();
  GqlLoweringContext context;
  context.params = params;
  // The lowering context learns each alias's kind from the checker's scope, the same way the real
  // lowering sees it.
  for (const auto& [name, info] : run->scope.alias_map) context.scope.emplace(name, info.kind);
  Pushed out;
  GqlAliasIndex node_index;
  // node_index maps each binding to its slot in raw_nodes. The WHERE push-down uses it to attach
  // ids, keys and filters to the right node.
  for (const auto& node : clause.patterns.front().nodes) {
    // A node binding that appears twice in the pattern is lowered once, so both mentions share one
    // slot.
    if (node_index.contains(node.binding)) continue;
    auto lowered = gql_lower_node_pattern(context, node);
    if (!lowered) return std::unexpected(lowered.error());
    node_index.emplace(node.binding, out.raw_nodes.size());
    out.raw_nodes.push_back(std::move(*lowered));
  }
  auto pieces = gql_lower_pattern(context, clause.patterns.front(), false);
  if (!pieces) return std::unexpected(pieces.error());
  out.raw_pieces = std::move(*pieces);
  // The edge index is built from the lowered pieces. As the variable-length case shows, only plain
  // edge pieces give their alias an entry, so conditions on other relationship aliases stay
  // residual.
  const auto edge_index = gql_index_edge_pieces(out.raw_pieces);
  // Without WHERE nothing is pushed, and residual, notes and edge ids all stay empty.
  if (clause.where_clause) {
    auto ok =
        gql_lower_where_conjunct(context, *clause.where_clause, out.raw_nodes, node_index, out.raw_pieces, edge_index);
    if (!ok) return std::unexpected(ok.error());
  }
  for (const auto& n : out.raw_nodes) out.nodes.push_back(node_text(n));
  for (const auto& p : out.raw_pieces) out.pieces.push_back(piece_text(p));
  // Conditions that could not become native filters are rendered back to query text for
  // comparison.
  for (const auto& r : context.residual) out.residual.push_back(gql_render_expr(r));
  // Each note becomes "element alias: text". In the cases below, node conditions carry 0 and edge
  // conditions 1, as in "0 n: n.age > lower-bound".
  for (const auto& n : context.notes) out.notes.push_back(std::to_string(n.element) + " " + n.alias + ": " + n.text);
  // Edge ids pushed from id(r) conditions are kept in the context rather than on the piece, and
  // print as "r=4,6,".
  for (const auto& [alias, ids] : context.edge_ids) {
    out.edge_ids += alias + "=";
    for (auto id : ids) out.edge_ids += std::to_string(id) + ",";
  }
  return out;
}

// The expected outputs, in the order push produces them.
struct Case {
  std::string text;
  Strings nodes, pieces, residual, notes;
  std::string edge_ids;
};

// $neg is -1 and $negs is [-1, 2.5]; neither can be an id. The cases show an id condition on such
// values lowering to updatedAt[1,0], a lower bound above its upper bound.
GqlParamMap negative_params() {
  GqlParamMap params;
  params.emplace("neg", GqlParamValue{std::int64_t{-1}});
  params.emplace("negs", GqlParamValue{GqlParamList{GqlParamValue{std::int64_t{-1}}, GqlParamValue{2.5}}});
  return params;
}

// The ASSERT on a failed push ends the whole test at that case. The five comparisons are
// non-fatal, so every mismatch of one case is reported.
void run_cases(const std::vector<Case>& cases, const GqlParamMap& params = negative_params()) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = push(c.text, params);
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    EXPECT_EQ(got->nodes, c.nodes);
    EXPECT_EQ(got->pieces, c.pieces);
    EXPECT_EQ(got->residual, c.residual);
    EXPECT_EQ(got->notes, c.notes);
    EXPECT_EQ(got->edge_ids, c.edge_ids);
  }
}

// Strict integer bounds on metadata become inclusive by one step, so updatedAt(n) < 10 gives
// [-,9]. Above the largest i64 there is no next value, so that case stays residual. A second id(n)
// equality stays residual after the first is pushed.
TEST(GqlLowerWhere, NodePushDown) {
  run_cases({
      {"MATCH (n) WHERE n.age > 5 RETURN n", {"n age >Int(5)"}, {}, {}, {"0 n: n.age > lower-bound"}, ""},
      {"MATCH (n) WHERE 5 < n.age RETURN n", {"n age >Int(5)"}, {}, {}, {"0 n: n.age > lower-bound"}, ""},
      {"MATCH (n) WHERE n.age <= 2.5 AND n.name = 'x' RETURN n",
       {"n and(age <=Float(2.5);name==String(\"x\");)"},
       {},
       {},
       {"0 n: n.age <= upper-bound", "0 n: n.name = String(\"x\")"},
       ""},
      {"MATCH (n) WHERE n.age > 1 + 1 RETURN n", {"n"}, {}, {"n.age > 1 + 1"}, {}, ""},
      {"MATCH (n) WHERE n.x IN [1, 'a'] RETURN n",
       {"n x in [Int(1),String(\"a\")]"},
       {},
       {},
       {"0 n: n.x IN [Int(1), String(\"a\")]"},
       ""},
      {"MATCH (n) WHERE id(n) = 3 RETURN n", {"n ids=3,"}, {}, {}, {"0 n: id(n) = 3"}, ""},
      {"MATCH (n) WHERE 3 = id(n) RETURN n", {"n ids=3,"}, {}, {}, {"0 n: id(n) = 3"}, ""},
      {"MATCH (n) WHERE id(n) = 1 AND id(n) = 2 RETURN n", {"n ids=1,"}, {}, {"id(n) = 2"}, {"0 n: id(n) = 1"}, ""},
      {"MATCH (n) WHERE id(n) = $neg RETURN n", {"n updatedAt[1,0]"}, {}, {}, {}, ""},
      {"MATCH (n) WHERE id(n) = 2.5 RETURN n", {"n updatedAt[1,0]"}, {}, {}, {}, ""},
      // A minus sign is an operator: the right side is not a constant.
      {"MATCH (n) WHERE id(n) = -1 RETURN n", {"n updatedAt[1,0]"}, {}, {}, {}, ""},
      {"MATCH (n) WHERE id(n) IN $negs RETURN n", {"n updatedAt[1,0]"}, {}, {}, {}, ""},
      {"MATCH (n) WHERE id(n) IN [1, 'a'] RETURN n", {"n"}, {}, {"id(n) IN list"}, {}, ""},
      {"MATCH (n) WHERE id(n) IN [2, 2.0, 3] RETURN n", {"n ids=2,2,3,"}, {}, {}, {"0 n: id(n) IN [2, 2, 3]"}, ""},
      {"MATCH (n:P) WHERE elementKey(n) = 'k' RETURN n", {"n:P keys=P/k,"}, {}, {}, {"0 n: elementKey(n) = \"k\""}, ""},
      {"MATCH (n:P) WHERE elementKey(n) IN ['a', 'b', 'a'] RETURN n",
       {"n:P keys=P/a,P/b,"},
       {},
       {},
       {"0 n: elementKey(n) IN [\"a\", \"b\"]"},
       ""},
      {"MATCH (n) WHERE elementKey(n) = 'k' RETURN n", {"n"}, {}, {"elementKey(n) = \"k\""}, {}, ""},
      {"MATCH (n:P:Q) WHERE elementKey(n) = 'k' RETURN n", {"n:P|Q"}, {}, {"elementKey(n) = \"k\""}, {}, ""},
      {"MATCH (n) WHERE updatedAt(n) < 10 RETURN n",
       {"n updatedAt[-,9]"},
       {},
       {},
       {"0 n: updatedAt(n) < upper-bound"},
       ""},
      {"MATCH (n) WHERE updatedAt(n) = 10 RETURN n", {"n updatedAt[10,10]"}, {}, {}, {"0 n: updatedAt(n) = 10"}, ""},
      {"MATCH (n) WHERE updatedAt(n) > 9223372036854775807 RETURN n",
       {"n"},
       {},
       {"updatedAt(n) > 9223372036854775807"},
       {},
       ""},
      // Forms that never push down.
      {"MATCH (n) WHERE n.name = null RETURN n", {"n"}, {}, {"n.name = null"}, {}, ""},
      {"MATCH (n) WHERE n.x IN [1, null] RETURN n", {"n"}, {}, {"n.x IN list"}, {}, ""},
      {"MATCH (n) WHERE n.x <> 1 RETURN n", {"n"}, {}, {"n.x <> 1"}, {}, ""},
      {"MATCH (n) WHERE n.x = 1 OR n.y = 2 RETURN n", {"n"}, {}, {"n.x = 1 OR n.y = 2"}, {}, ""},
      {"MATCH (n) WHERE NOT n.x = 1 RETURN n", {"n"}, {}, {"NOT n.x = 1"}, {}, ""},
      {"MATCH (n) WHERE n.x > 'a' RETURN n", {"n"}, {}, {"n.x > \"a\""}, {}, ""},
      {"MATCH (n) WHERE weight(n) = 1 RETURN n", {"n"}, {}, {"weight(n) = 1"}, {}, ""},
  });
}

// id(r) goes to the context's edge ids, and startNode(r) maps to a on a -> edge and to b on a <-
// edge. An undirected edge gives no endpoint. A type IN list narrows the edge labels to their
// overlap: B|C against A,B leaves B, and no overlap stays residual.
TEST(GqlLowerWhere, EdgePushDown) {
  run_cases({
      {"MATCH (a)-[r]->(b) WHERE r.w = 1 RETURN a",
       {"a", "b"},
       {"Edge r a->b w==Int(1)"},
       {},
       {"1 r: r.w = Int(1)"},
       ""},
      {"MATCH (a)-[r]->(b) WHERE weight(r) >= 0.5 AND validFrom(r) = 3 RETURN a",
       {"a", "b"},
       {"Edge r a->b and(weight[0.5,-];validFrom[3,3];)"},
       {},
       {"1 r: weight(r) >= lower-bound", "1 r: validFrom(r) = Int(3)"},
       ""},
      {"MATCH (a)-[r]->(b) WHERE id(r) = 4 AND id(r) = 5 RETURN a",
       {"a", "b"},
       {"Edge r a->b"},
       {"id(r) = 5"},
       {"1 r: id(r) = 4"},
       "r=4,"},
      {"MATCH (a)-[r]->(b) WHERE id(r) IN [4, 6] RETURN a",
       {"a", "b"},
       {"Edge r a->b"},
       {},
       {"1 r: id(r) IN [4, 6]"},
       "r=4,6,"},
      {"MATCH (a)-[r]->(b) WHERE id(r) = $neg RETURN a", {"a", "b"}, {"Edge r a->b updatedAt[1,0]"}, {}, {}, ""},
      {"MATCH (a)-[r]->(b) WHERE id(startNode(r)) = 7 RETURN a",
       {"a ids=7,", "b"},
       {"Edge r a->b"},
       {},
       {"1 r: id(startNode(r)) = 7"},
       ""},
      {"MATCH (a)<-[r]-(b) WHERE id(startNode(r)) IN [7, 8] RETURN a",
       {"a", "b ids=7,8,"},
       {"Edge r a<-b"},
       {},
       {"1 r: id(startNode(r)) IN [7, 8]"},
       ""},
      {"MATCH (a)-[r]-(b) WHERE id(endNode(r)) = 7 RETURN a",
       {"a", "b"},
       {"Edge r a--b"},
       {"id(endNode(r)) = 7"},
       {},
       ""},
      {"MATCH (a)-[r]->(b) WHERE id(a) = 1 AND id(startNode(r)) = 7 RETURN a",
       {"a ids=1,", "b"},
       {"Edge r a->b"},
       {"id(startNode(r)) = 7"},
       {"0 a: id(a) = 1"},
       ""},
      {"MATCH (a:P)-[r:B|C]-(b) WHERE type(r) IN ['A', 'B'] RETURN a",
       {"a:P", "b"},
       {"Edge r a--b:B"},
       {},
       {"1 r: type() IN [\"A\", \"B\"]"},
       ""},
      {"MATCH (a:P)-[r:C]-(b) WHERE type(r) IN ['A', 'B'] RETURN a",
       {"a:P", "b"},
       {"Edge r a--b:C"},
       {"type(r) IN list"},
       {},
       ""},
      {"MATCH (a:P)-[r]-(b) WHERE type(r) = 'T' RETURN a",
       {"a:P", "b"},
       {"Edge r a--b:T"},
       {},
       {"1 r: type() = \"T\""},
       ""},
      // Relationship aliases of variable-length pieces are not indexed.
      {"MATCH (a)-[r*1..1]->(b) WHERE r.w = 1 RETURN a",
       {"a", "b"},
       {"Var 1..1 path=_ edge=r a->b"},
       {"r.w = 1"},
       {},
       ""},
      {"MATCH (a)-[r]->(b) WHERE createdAt(r) = 1 RETURN a", {"a", "b"}, {"Edge r a->b"}, {"createdAt(r) = 1"}, {}, ""},
      {"MATCH (a)-[r]->(b) WHERE weight(r) = 0.1 RETURN a", {"a", "b"}, {"Edge r a->b"}, {"weight(r) = 0.1"}, {}, ""},
  });
}

// Strict weight bounds become inclusive at the neighbouring float. weight(r) > 1 stores
// nextafter(1, 2) as the lower bound, and weight(r) < 0 stores -denorm_min as the upper bound.
TEST(GqlLowerWhere, WeightBoundsStepToTheNextFloat) {
  struct Case {
    std::string text;
    std::optional<float> lower, upper;
  };
  // The smallest positive subnormal float, the step next to zero on either side.
  const float min_sub = std::numeric_limits<float>::denorm_min();
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) WHERE weight(r) < 0 RETURN a", std::nullopt, -min_sub},
      {"MATCH (a)-[r]->(b) WHERE weight(r) > 0 RETURN a", min_sub, std::nullopt},
      {"MATCH (a)-[r]->(b) WHERE weight(r) > 1 RETURN a", std::nextafter(1.0F, 2.0F), std::nullopt},
      {"MATCH (a)-[r]->(b) WHERE 1 > weight(r) RETURN a", std::nullopt, std::nextafter(1.0F, 0.0F)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = push(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    // The pattern has one plain edge, so the first piece is it and edge() is expected to be
    // non-null.
    const auto& filter = got->raw_pieces.front().edge()->filter;
    ASSERT_TRUE(filter.has_value());
    // std::get throws if the pushed filter is anything other than a single weight bound.
    const auto& bounds = std::get<FilterEdgeWeightBounds>(filter->node);
    EXPECT_EQ(bounds.lower, c.lower);
    EXPECT_EQ(bounds.upper, c.upper);
  }
  // The literal is the largest finite float, which has no larger finite float to step to. The
  // condition therefore stays residual and the edge gets no filter.
  auto at_max = push("MATCH (a)-[r]->(b) WHERE weight(r) > 340282346638528859811704183484516925440.0 RETURN a");
  ASSERT_TRUE(at_max.has_value());
  EXPECT_EQ(at_max->residual.size(), 1U);
  EXPECT_FALSE(at_max->raw_pieces.front().edge()->filter.has_value());
}

TEST(GqlLowerWhere, ParametersAndFailures) {
  GqlParamMap params;
  params.emplace("ids", GqlParamValue{GqlParamList{GqlParamValue{std::int64_t{5}}, GqlParamValue{std::int64_t{-1}}}});
  params.emplace("s", GqlParamValue{std::string("a")});
  params.emplace("one", GqlParamValue{std::int64_t{3}});
  auto ok = push("MATCH (n) WHERE id(n) IN $ids RETURN n", params);
  ASSERT_TRUE(ok.has_value()) << ok.error().debug_repr();
  // The -1 in the parameter list is left out of the id set rather than failing the query, so only
  // 5 remains.
  EXPECT_EQ(ok->nodes, Strings{"n ids=5,"});

  struct Failure {
    std::string text;
    ErrorKind kind;
    std::string message;
    std::string at;
  };
  const std::vector<Failure> failures = {
      {"MATCH (n) WHERE id(n) = 'a' RETURN n", ErrorKind::GqlSemantic, "node id must be a non-negative integer", "'a'"},
      {"MATCH (n) WHERE id(n) = $s RETURN n", ErrorKind::GqlParameter, "node id must be a non-negative integer", "$s"},
      {"MATCH (a)-[r]->(b) WHERE id(r) = true RETURN a", ErrorKind::GqlSemantic,
       "edge id must be a non-negative integer", "true"},
      {"MATCH (n) WHERE n.x IN $one RETURN n", ErrorKind::GqlParameter, "parameter '$one' must be a list for IN",
       "$one"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    auto got = push(f.text, params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), f.kind);
    EXPECT_EQ(got.error().message(), f.message);
    // The error span must start where the offending text sits in the query and cover exactly its
    // length.
    EXPECT_EQ(got.error().span().offset, Pos(f.text, f.at));
    EXPECT_EQ(got.error().span().length, f.at.size());
  }
}

}  // namespace
}  // namespace velvaroot
