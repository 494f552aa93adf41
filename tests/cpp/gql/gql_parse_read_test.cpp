// Read queries parsed end to end: the trees that patterns, MATCH runs, CALL subqueries, projections and
// UNION produce, the spans that later errors point with, the copies beside the body, and the parameters a
// text references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/gql_ast_builders.hpp"
#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Parses one read query under the default Limits() and returns its body, after checking that the
// statement is a Query whose span equals the body's. The streamed error is built only when the
// expectation fails, so error() is read only on a failed parse. On failure an empty GqlQuery comes
// back, and the caller's later checks report against it.
GqlQuery ParseQuery(const std::string& text) {
  auto got = gql_parse(text, Limits());
  EXPECT_TRUE(got.has_value()) << text << ": " << got.error().debug_repr();
  if (!got) return GqlQuery{};
  EXPECT_EQ(got->kind, GqlStatementKind::Query);
  // A query statement covers its body and nothing more, so the two spans must agree.
  EXPECT_EQ(got->span, std::get<GqlQuery>(got->body).span);
  return std::move(std::get<GqlQuery>(got->body));
}

// Requires the first stage to hold a GqlMatchStage with at least one clause and one pattern.
// std::get throws std::bad_variant_access when the first stage is another alternative.
const GqlPathPattern& FirstPattern(const GqlQuery& q) {
  return std::get<GqlMatchStage>(q.body.stages.front()).clauses.front().patterns.front();
}

// Reduces each stage to its variant index, so a whole stage sequence can be compared against the
// constants below in one expectation.
std::vector<std::size_t> StageKinds(const std::vector<GqlStage>& stages) {
  std::vector<std::size_t> kinds;
  for (const auto& s : stages) kinds.push_back(s.index());
  return kinds;
}

// These must follow the order of alternatives in GqlStage, since StageKinds reports
// std::variant::index(). If the variant is reordered without updating them, every stage-shape test
// compares the wrong kinds.
constexpr std::size_t kMatch = 0, kShortest = 1, kCall = 2, kProjection = 3;

// Each case holds a single relationship between (a) and (b), and hops is empty when no quantifier
// is written. A missing lower bound becomes 0, so "*..3" gives 0..3. A single bound sets both
// ends, so "*3" gives 3..3. The dots of a range may stand apart, so "* 1 . . 3" still gives 1..3.
// 255 is the highest bound accepted.
TEST(GqlParseRead, RelationshipPartsDirectionsAndHops) {
  struct Case {
    std::string pattern;
    Direction direction;
    std::vector<std::string> types;
    std::optional<std::pair<int, int>> hops;
    bool alias;
    bool properties;
  };
  const std::vector<Case> cases = {
      {"(a)-[r:T|U*2..5 {since: 1}]->(b)", Direction::Outgoing, {"T", "U"}, std::pair{2, 5}, true, true},
      {"(a)<--(b)", Direction::Incoming, {}, std::nullopt, false, false},
      {"(a)--(b)", Direction::Both, {}, std::nullopt, false, false},
      {"(a)-->(b)", Direction::Outgoing, {}, std::nullopt, false, false},
      {"(a)<-[:T]-(b)", Direction::Incoming, {"T"}, std::nullopt, false, false},
      {"(a)-[*3]-(b)", Direction::Both, {}, std::pair{3, 3}, false, false},
      {"(a)-[*..3]-(b)", Direction::Both, {}, std::pair{0, 3}, false, false},
      {"(a)-[*0..0]-(b)", Direction::Both, {}, std::pair{0, 0}, false, false},
      {"(a)-[*255]-(b)", Direction::Both, {}, std::pair{255, 255}, false, false},
      {"(a)-[* 1 . . 3]->(b)", Direction::Outgoing, {}, std::pair{1, 3}, false, false},
      {"(a)-[x:A|B|C]->(b)", Direction::Outgoing, {"A", "B", "C"}, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Wrapping the pattern as the only pattern of one MATCH lets FirstPattern reach it directly.
    const GqlQuery q = ParseQuery("MATCH " + c.pattern + " RETURN a");
    const GqlPathPattern& path = FirstPattern(q);
    ASSERT_EQ(path.steps.size(), 1u);
    const GqlRelationshipPattern& rel = path.steps[0].relationship;
    EXPECT_EQ(rel.direction, c.direction);
    std::vector<std::string> types;
    for (const auto& t : rel.types) types.push_back(t.name);
    EXPECT_EQ(types, c.types);
    // ASSERT rather than EXPECT, because the lines below dereference rel.hops whenever the case
    // expects hops.
    ASSERT_EQ(rel.hops.has_value(), c.hops.has_value());
    if (c.hops) {
      EXPECT_EQ(rel.hops->min_hops, c.hops->first);
      EXPECT_EQ(rel.hops->max_hops, c.hops->second);
    }
    // Only presence is checked for alias and properties, while type names are compared in written
    // order.
    EXPECT_EQ(rel.alias.has_value(), c.alias);
    EXPECT_EQ(rel.properties.has_value(), c.properties);
  }
}

// Expected spans are built from where substrings sit in the text, so an edit to the query moves
// the expectations with it.
TEST(GqlParseRead, PatternTreeAndSpans) {
  const std::string text = "OPTIONAL MATCH p = (a:A:B {k: $v})-[r:T*1..2]->(b), (c) WHERE a.x = 1 RETURN a";
  const GqlQuery q = ParseQuery(text);
  const auto& clause = std::get<GqlMatchStage>(q.body.stages.front()).clauses.front();
  EXPECT_TRUE(clause.optional);
  // The clause runs from OPTIONAL through its WHERE expression and stops before the space ahead of
  // RETURN.
  EXPECT_EQ(clause.span, OneLine({0, Pos(text, " RETURN")}));
  ASSERT_EQ(clause.patterns.size(), 2u);
  const GqlPathPattern& path = clause.patterns[0];
  ASSERT_TRUE(path.variable.has_value());
  EXPECT_EQ(path.variable->name, "p");
  // The path span starts at its variable p, not at the first node, and stops before the comma that
  // separates it from (c).
  EXPECT_EQ(path.span, OneLine({Pos(text, "p ="), Pos(text, ", (c)") - Pos(text, "p =")}));
  const GqlNodePattern& a = path.start;
  EXPECT_EQ(a.alias->name, "a");
  ASSERT_EQ(a.labels.size(), 2u);
  EXPECT_EQ(a.labels[1].name, "B");
  // A label's span is its name alone, without the colon.
  EXPECT_EQ(a.labels[1].span, OneLine({Pos(text, "B"), 1}));
  // The start node's span covers the whole parenthesised node, property map included, up to the
  // relationship.
  EXPECT_EQ(a.span, OneLine({Pos(text, "(a"), Pos(text, "-[") - Pos(text, "(a")}));
  ASSERT_TRUE(a.properties.has_value());
  // 7 is the length of "{k: $v}".
  EXPECT_EQ(a.properties->span, OneLine({Pos(text, "{k"), 7}));
  const GqlPatternStep& step = path.steps[0];
  // A step covers its relationship and the node after it, while the relationship's own span stops
  // where (b) begins.
  EXPECT_EQ(step.span, OneLine({Pos(text, "-["), Pos(text, ", (c)") - Pos(text, "-[")}));
  EXPECT_EQ(step.relationship.span, OneLine({Pos(text, "-["), Pos(text, "(b)") - Pos(text, "-[")}));
  // 5 is the length of "*1..2", so the quantifier span holds the star and both bounds.
  EXPECT_EQ(step.relationship.hops->span, OneLine({Pos(text, "*1..2"), 5}));
  EXPECT_EQ(step.node.span, OneLine({Pos(text, "(b)"), 3}));
  EXPECT_EQ(clause.patterns[1].span, OneLine({Pos(text, "(c)"), 3}));
  // Stripped drops spans on both sides, so the WHERE tree is compared by structure against a
  // hand-built a.x = 1.
  EXPECT_TRUE(
      gql_eq(Stripped(gql_clone_expr(*clause.where_clause)), Stripped(Bin(GqlBinaryOp::Eq, Prop("a", "x"), Int(1)))));

  // Line and column of a clause that starts on a later line.
  const GqlQuery multi = ParseQuery("MATCH (a)\n  OPTIONAL MATCH (b)\nRETURN a");
  const auto& second = std::get<GqlMatchStage>(multi.body.stages.front()).clauses[1];
  EXPECT_EQ(second.span, (SourceSpan{12, 18, 2, 3}));
}

// Adjacent MATCH and OPTIONAL MATCH clauses merge into one match stage, while CALL, WITH and a
// shortest-path MATCH each stand alone. Traced outside the braces: CALL; then (e) with OPTIONAL
// (f) as one match; WITH; the shortestPath; MATCH (g); RETURN.
TEST(GqlParseRead, StagesGroupAsWritten) {
  const GqlQuery q = ParseQuery(
      "CALL { MATCH (a) MATCH (b) CALL { MATCH (c) RETURN c } MATCH (d) RETURN d } "
      "MATCH (e) OPTIONAL MATCH (f) WITH e MATCH p = shortestPath((e)-[*1..3]-(f)) MATCH (g) RETURN e");
  EXPECT_EQ(StageKinds(q.body.stages),
            (std::vector<std::size_t>{kCall, kMatch, kProjection, kShortest, kMatch, kProjection}));
  // The top-level copy of match clauses stays empty because the first stage is a CALL, not a
  // match.
  EXPECT_TRUE(q.match_clauses.empty());
  const auto& inner = *std::get<GqlCallStage>(q.body.stages[0]).query;
  // Inside the braces MATCH (a) and MATCH (b) merge, the nested CALL splits them from MATCH (d),
  // and RETURN closes the block.
  EXPECT_EQ(StageKinds(inner.stages), (std::vector<std::size_t>{kMatch, kCall, kMatch, kProjection}));
  EXPECT_EQ(std::get<GqlMatchStage>(inner.stages[0]).clauses.size(), 2u);
  EXPECT_EQ(std::get<GqlMatchStage>(q.body.stages[1]).clauses.size(), 2u);
  EXPECT_TRUE(std::get<GqlMatchStage>(q.body.stages[1]).clauses[1].optional);
  const auto& with = std::get<GqlProjection>(q.body.stages[2]);
  EXPECT_FALSE(with.is_return);
  EXPECT_TRUE(std::get<GqlProjection>(q.body.stages.back()).is_return);
}

// The function name is matched without regard to case, as ALLSHORTESTPATHS shows. all is set only
// for the all-paths form, and optional only when OPTIONAL precedes MATCH.
TEST(GqlParseRead, ShortestPathStages) {
  struct Case {
    std::string text;
    bool optional;
    bool all;
  };
  const std::vector<Case> cases = {
      {"MATCH p = shortestPath((a)-[:R*1..3]-(b)) RETURN p", false, false},
      {"MATCH p = ALLSHORTESTPATHS((a:L {k: 1})<-[:R|S*0..3]-(b)) RETURN p", false, true},
      {"OPTIONAL MATCH p = allShortestPaths((a)-[*2..2]->(b)) RETURN p", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const GqlQuery q = ParseQuery(c.text);
    ASSERT_EQ(StageKinds(q.body.stages), (std::vector<std::size_t>{kShortest, kProjection}));
    const auto& stage = std::get<GqlShortestPathStage>(q.body.stages[0]);
    EXPECT_EQ(stage.optional, c.optional);
    EXPECT_EQ(stage.all, c.all);
    EXPECT_EQ(stage.path_alias.name, "p");
    // The stage span starts at byte 0, so it includes OPTIONAL when present, and it stops before
    // the space ahead of RETURN.
    EXPECT_EQ(stage.span, OneLine({0, Pos(c.text, " RETURN")}));
    EXPECT_EQ(stage.pattern.steps.size(), 1u);
    // A shortest-path first stage, like a CALL, leaves the top-level match clause copy empty.
    EXPECT_TRUE(q.match_clauses.empty());
  }
}

TEST(GqlParseRead, ProjectionsAndTheirParts) {
  {
    // WITH takes ORDER BY, SKIP and LIMIT before its WHERE, in this order.
    const GqlQuery q = ParseQuery("MATCH (n) WITH n ORDER BY n DESC SKIP 1 LIMIT 2 WHERE n.x > 0 RETURN n");
    const auto& with = std::get<GqlProjection>(q.body.stages[1]);
    ASSERT_EQ(with.order_by.size(), 1u);
    EXPECT_TRUE(with.order_by[0].descending);
    EXPECT_TRUE(with.skip.has_value());
    EXPECT_TRUE(with.limit.has_value());
    EXPECT_TRUE(with.where_clause.has_value());
  }
  {
    // OFFSET is read into the skip field, as the check on ret.skip below shows.
    const std::string text = "MATCH (n) RETURN DISTINCT n.a AS x, n ORDER BY a, b DESC, c ASC OFFSET 2 LIMIT 1";
    const GqlQuery q = ParseQuery(text);
    const auto& ret = std::get<GqlProjection>(q.body.stages.back());
    EXPECT_TRUE(ret.distinct);
    EXPECT_EQ(ret.distinct_span, OneLine({Pos(text, "DISTINCT"), 8}));
    // The RETURN span reaches the end of the text, taking in ORDER BY, OFFSET and LIMIT.
    EXPECT_EQ(ret.span, OneLine({Pos(text, "RETURN"), text.size() - Pos(text, "RETURN")}));
    const auto& items = std::get<GqlProjectItems>(ret.items).items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].alias->name, "x");
    // 8 is the length of "n.a AS x", so an item's span includes its AS alias.
    EXPECT_EQ(items[0].span, OneLine({Pos(text, "n.a"), 8}));
    EXPECT_FALSE(items[1].alias.has_value());
    std::vector<bool> descending;
    for (const auto& k : ret.order_by) descending.push_back(k.descending);
    // A key without a direction reads as ascending, the same as an explicit ASC.
    EXPECT_EQ(descending, (std::vector<bool>{false, true, false}));
    // An ordering key's span includes a DESC written after it ("b DESC" is 6 bytes), but the next
    // line shows it excludes the following comma.
    EXPECT_EQ(ret.order_by[1].span, OneLine({Pos(text, "b DESC"), 6}));
    EXPECT_EQ(ret.order_by[0].span, OneLine({Pos(text, "a,"), 1}));
    EXPECT_TRUE(gql_eq(Stripped(gql_clone_expr(*ret.skip)), Stripped(Int(2))));
    EXPECT_TRUE(gql_eq(Stripped(gql_clone_expr(*ret.limit)), Stripped(Int(1))));
  }
  {
    const GqlQuery q = ParseQuery("MATCH (n) RETURN *");
    // "MATCH (n) " is 10 bytes and "RETURN " is 7 more, so the star sits at byte 17. This reads
    // the top-level return_items copy.
    EXPECT_EQ(std::get<GqlProjectAll>(q.return_items).star_span, OneLine({17, 1}));
  }
  {
    const GqlQuery q = ParseQuery("MATCH (n) RETURN DISTINCT *");
    EXPECT_TRUE(std::holds_alternative<GqlProjectAll>(q.return_items));
    EXPECT_TRUE(q.return_distinct);
  }
  {
    const GqlQuery q = ParseQuery("MATCH (n) WITH *, n.x AS x RETURN x");
    const auto& with = std::get<GqlProjection>(q.body.stages[1]);
    // WITH * followed by items yields GqlProjectAllWithItems, whose list holds only the extra
    // items, not the star.
    const auto& all = std::get<GqlProjectAllWithItems>(with.items);
    ASSERT_EQ(all.items.size(), 1u);
    EXPECT_EQ(all.items[0].alias->name, "x");
  }
  {
    const GqlQuery q = ParseQuery("MATCH (n) RETURN n AS total");
    EXPECT_EQ(std::get<GqlProjectItems>(q.return_items).items[0].alias->name, "total");
  }
}

// Lowercase all is still read as UNION ALL. Each UNION records its own flag, so the first branch
// is plain and the second is ALL.
TEST(GqlParseRead, UnionBranchesAndSpans) {
  const std::string text = "MATCH (a) RETURN a UNION MATCH (b) RETURN b UNION all OPTIONAL MATCH (c) RETURN c";
  const GqlQuery q = ParseQuery(text);
  ASSERT_EQ(q.body.unions.size(), 2u);
  EXPECT_FALSE(q.body.unions[0].all);
  EXPECT_TRUE(q.body.unions[1].all);
  EXPECT_EQ(q.body.unions[0].union_span, OneLine({Pos(text, "UNION"), 5}));
  // A branch body runs to the token at which it stops: the next UNION, or the last token of the text.
  EXPECT_EQ(q.body.unions[0].span,
            OneLine({Pos(text, "MATCH (b)"), Pos(text, "UNION", 1) + 5 - Pos(text, "MATCH (b)")}));
  // The last branch has no UNION after it, so its span runs to the end of the text.
  EXPECT_EQ(q.body.unions[1].span, OneLine({Pos(text, "OPTIONAL"), text.size() - Pos(text, "OPTIONAL")}));
  EXPECT_TRUE(std::get<GqlMatchStage>(q.body.unions[1].stages[0]).clauses[0].optional);
  // The query span covers every branch, from byte 0 to the end.
  EXPECT_EQ(q.span, OneLine({0, text.size()}));

  // Inside a subquery a branch needs no MATCH.
  const GqlQuery sub = ParseQuery("CALL { MATCH (a) RETURN a UNION RETURN 1 } RETURN 1");
  // The subquery block keeps its own unions list, and its one branch is a bare RETURN, a single
  // projection stage.
  const auto& block = *std::get<GqlCallStage>(sub.body.stages[0]).query;
  ASSERT_EQ(block.unions.size(), 1u);
  EXPECT_EQ(StageKinds(block.unions[0].stages), (std::vector<std::size_t>{kProjection}));
  // The subquery's span ends with the closing brace; the CALL stage's span starts at CALL.
  EXPECT_EQ(block.span, OneLine({7, 35}));
  // "CALL { " is 7 bytes, so the block starts at 7. The closing brace is byte 41, so both spans
  // end at byte 42.
  EXPECT_EQ(std::get<GqlCallStage>(sub.body.stages[0]).span, OneLine({0, 42}));
}

// The top-level fields mirror the body: match_clauses mirrors the first stage when it is a match,
// and the return fields mirror the last stage of the main branch. With UNION the copies come from
// the branch before the first UNION. A single trailing semicolon leaves the span equal to the
// body's.
TEST(GqlParseRead, QueryCopiesEqualTheBody) {
  const std::vector<std::string> texts = {
      "MATCH (a) RETURN a",
      "MATCH (a)-[r]->(b) OPTIONAL MATCH (c) WHERE c.x = 1 RETURN DISTINCT a, b AS bb ORDER BY a.x SKIP 3 LIMIT $l",
      "MATCH (a) RETURN a ORDER BY a UNION MATCH (b) RETURN b",
      "MATCH (a) RETURN a;",
      "CALL { MATCH (a) RETURN a } RETURN 1 LIMIT 2",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const GqlQuery q = ParseQuery(text);
    // Compared only when filled, because a CALL-first query leaves match_clauses empty.
    if (!q.match_clauses.empty()) {
      EXPECT_TRUE(gql_match_clauses_eq(q.match_clauses, std::get<GqlMatchStage>(q.body.stages[0]).clauses));
    }
    const auto& ret = std::get<GqlProjection>(q.body.stages.back());
    EXPECT_TRUE(gql_eq(q.return_items, ret.items));
    EXPECT_EQ(q.return_span, ret.span);
    EXPECT_EQ(q.return_distinct, ret.distinct);
    EXPECT_EQ(q.return_distinct_span, ret.distinct_span);
    EXPECT_TRUE(gql_eq(q.order_by, ret.order_by));
    EXPECT_EQ(q.skip.has_value(), ret.skip.has_value());
    if (q.skip) {
      // Skip and limit are compared as expressions only when present, so a clause missing on both
      // sides passes.
      EXPECT_TRUE(gql_expr_eq(*q.skip, *ret.skip));
    }
    EXPECT_EQ(q.limit.has_value(), ret.limit.has_value());
    if (q.limit) {
      EXPECT_TRUE(gql_expr_eq(*q.limit, *ret.limit));
    }
    EXPECT_EQ(q.span, q.body.span);
  }
  // Two MATCH clauses merge into one stage, so the copy holds both.
  EXPECT_EQ(ParseQuery("MATCH (a) MATCH (b) RETURN a").match_clauses.size(), 2u);
  EXPECT_TRUE(ParseQuery("CALL { MATCH (a) RETURN a } RETURN 1").match_clauses.empty());
}

// gql_eq compares spans as well as structure. The same text parses to equal trees, a leading space
// shifts every span and breaks equality, and stripping spans restores it.
TEST(GqlParseRead, SameTextSameTreeAndSpansTellTextsApart) {
  const std::string text = "MATCH (a:L {k: [1, 'x']})-[r:T*1..2]->(b) WHERE a.k IN $p RETURN a, count(*) AS c";
  auto first = gql_parse(text, Limits());
  auto second = gql_parse(text, Limits());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(gql_eq(*first, *second));
  auto shifted = gql_parse(" " + text, Limits());
  ASSERT_TRUE(shifted.has_value());
  EXPECT_FALSE(gql_eq(*first, *shifted));
  // Both results are moved into Stripped, and first and shifted are not read afterwards.
  EXPECT_TRUE(gql_eq(Stripped(std::move(*first)), Stripped(std::move(*shifted))));
  // Keywords and soft words ignore case.
  EXPECT_TRUE(gql_parse("match (n) optional match (m) return n union ALL match (n) return n", Limits()).has_value());
}

// Names come back sorted and without repeats: $b twice and $a give {a, b}. They are gathered from
// property maps, every UNION branch, EXISTS and CALL subqueries, and SKIP and LIMIT. "$ limit",
// written with a space, still names limit.
TEST(GqlParseRead, CollectParamsFromText) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n", {}},
      {"MATCH (n {a: $b}) WHERE n.x = $a RETURN $b", {"a", "b"}},
      {"MATCH (n)-[{w: $w}]->(m) RETURN n UNION MATCH (n) RETURN $u", {"u", "w"}},
      {"MATCH (n) WHERE EXISTS { MATCH (m) RETURN m UNION MATCH (m) WHERE m.x = $deep RETURN m } RETURN n", {"deep"}},
      {"CALL { MATCH (n) RETURN $in_call } RETURN 1 SKIP $s LIMIT $ limit", {"in_call", "limit", "s"}},
  };
  for (const auto& c : cases) {
    auto got = gql_parse_collect_params(c.text, Limits());
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.names) << c.text;
  }
  auto bad = gql_parse_collect_params("MATCH (n) RETURN $1", Limits());
  auto direct = gql_parse("MATCH (n) RETURN $1", Limits());
  ASSERT_FALSE(bad.has_value());
  ASSERT_FALSE(direct.has_value());
  // On a bad text the collector fails with the same error gql_parse gives.
  EXPECT_EQ(bad.error(), direct.error());
}

}  // namespace
}  // namespace velvaroot
