// Write statements: read prefixes, the five clause kinds with their items, the RETURN tail, the order rule
// (reads before writes) and every refusal with its message and place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/gql_ast_builders.hpp"
#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Parses text that must be a Mutation statement and also checks that the result span equals the
// mutation's own span; on failure it records the error and returns an empty statement.
GqlMutationStatement ParseMutation(const std::string& text) {
  auto got = gql_parse(text, Limits());
  EXPECT_TRUE(got.has_value()) << text << ": " << got.error().debug_repr();
  if (!got) return GqlMutationStatement{};
  EXPECT_EQ(got->kind, GqlStatementKind::Mutation);
  EXPECT_EQ(got->span, std::get<GqlMutationStatement>(got->body).span);
  return std::move(std::get<GqlMutationStatement>(got->body));
}

// Lists the variant index of each clause in text order, to compare against the constants below.
std::vector<std::size_t> ClauseKinds(const GqlMutationStatement& m) {
  std::vector<std::size_t> kinds;
  for (const auto& c : m.clauses) kinds.push_back(c.index());
  return kinds;
}

// These must follow the order of the clause variant's alternatives: the mixed-clause case checks
// kDelete's slot with get<GqlDeleteClause>.
constexpr std::size_t kCreate = 0, kMerge = 1, kSet = 2, kRemove = 3, kDelete = 4;

TEST(GqlParseMutation, ClausesAndPrefixes) {
  {
    const auto m = ParseMutation("CREATE (a:Person {name: 'x'})");
    // A statement that starts with a write has no read prefix and no MATCH copies.
    EXPECT_TRUE(m.match_clauses.empty());
    EXPECT_FALSE(m.read_prefix.has_value());
    EXPECT_EQ(ClauseKinds(m), (std::vector<std::size_t>{kCreate}));
    EXPECT_FALSE(m.return_tail.has_value());
  }
  {
    const std::string text =
        "MATCH (a) MATCH (b) CREATE (a)-[:KNOWS]->(b), (c) RETURN a, b ORDER BY a.name SKIP 1 LIMIT 2";
    const auto m = ParseMutation(text);
    EXPECT_EQ(m.match_clauses.size(), 2u);
    ASSERT_TRUE(m.read_prefix.has_value());
    // The MATCH copies equal the clauses of the read prefix's first stage.
    EXPECT_TRUE(gql_match_clauses_eq(m.match_clauses, std::get<GqlMatchStage>(m.read_prefix->stages[0]).clauses));
    EXPECT_EQ(std::get<GqlCreateClause>(m.clauses[0]).patterns.size(), 2u);
    EXPECT_EQ(std::get<GqlCreateClause>(m.clauses[0]).span,
              OneLine({Pos(text, "CREATE"), Pos(text, " RETURN") - Pos(text, "CREATE")}));
    ASSERT_TRUE(m.return_tail.has_value());
    EXPECT_EQ(m.return_tail->order_by.size(), 1u);
    EXPECT_TRUE(m.return_tail->skip.has_value());
    EXPECT_TRUE(m.return_tail->limit.has_value());
    // The tail's span ends with its items; the statement's with the last token.
    EXPECT_EQ(m.return_tail->span, OneLine({Pos(text, "RETURN"), Pos(text, " ORDER") - Pos(text, "RETURN")}));
    // The statement span reaches the end of LIMIT 2, past the tail's own span.
    EXPECT_EQ(m.span, OneLine({0, text.size()}));
    // The read prefix runs to the first mutation keyword, that keyword included.
    EXPECT_EQ(m.read_prefix->span, OneLine({0, Pos(text, "CREATE") + 6}));
  }
  {
    // A prefix with a WITH keeps its stages but no MATCH clause copies.
    const auto m = ParseMutation("MATCH (n) WHERE n.x > 0 WITH n DELETE n");
    EXPECT_TRUE(m.match_clauses.empty());
    ASSERT_TRUE(m.read_prefix.has_value());
    // MATCH with WHERE and then WITH give two stages; a plain read prefix has no unions.
    EXPECT_EQ(m.read_prefix->stages.size(), 2u);
    EXPECT_TRUE(m.read_prefix->unions.empty());
  }
  {
    const auto m = ParseMutation("MATCH (n) SET n.x = 1 REMOVE n:Old DETACH DELETE n, m MERGE (z) CREATE (y);");
    // Write clauses may come in any order, and their kinds follow the text: SET, REMOVE, DELETE,
    // MERGE, CREATE.
    EXPECT_EQ(ClauseKinds(m), (std::vector<std::size_t>{kSet, kRemove, kDelete, kMerge, kCreate}));
    const auto& del = std::get<GqlDeleteClause>(m.clauses[2]);
    EXPECT_TRUE(del.detach);
    // `DETACH DELETE n, m` sets the detach flag and keeps both targets.
    EXPECT_EQ(del.targets.size(), 2u);
  }
  {
    // A WITH with no MATCH still forms a read prefix.
    const auto m = ParseMutation("WITH 1 AS x CREATE (a {v: x})");
    ASSERT_TRUE(m.read_prefix.has_value());
    EXPECT_TRUE(m.match_clauses.empty());
  }
  {
    const auto m = ParseMutation("CREATE (a) RETURN DISTINCT a");
    EXPECT_TRUE(m.return_tail->distinct);
    // DISTINCT also records its own span.
    EXPECT_TRUE(m.return_tail->distinct_span.has_value());
  }
}

TEST(GqlParseMutation, SetRemoveAndMergeItems) {
  const std::string text = "MATCH (n) SET n.a = 1, n:Tag, n += $m, weight(n) = 0.5, n.end = 2";
  const auto m = ParseMutation(text);
  const auto& set = std::get<GqlSetClause>(m.clauses[0]);
  ASSERT_EQ(set.items.size(), 5u);
  std::vector<std::size_t> kinds;
  for (const auto& i : set.items) kinds.push_back(i.index());
  // Slot 0 is the property form (`n.a = 1`, `n.end = 2`), 1 the metadata form (`weight(n) = 0.5`),
  // 2 `+=` and 3 the label form (`n:Tag`).
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 3, 2, 1, 0}));
  EXPECT_TRUE(
      gql_eq(Stripped(gql_clone(set.items[0])), Stripped(GqlSetItem{GqlSetProperty{Id("n"), Id("a"), Int(1), {}}})));
  EXPECT_TRUE(gql_eq(Stripped(gql_clone(set.items[3])),
                     Stripped(GqlSetItem{GqlSetMetadata{Id("n"), Id("weight"), Float(0.5), {}}})));
  // `end` is accepted as a property key after '.'.
  EXPECT_EQ(std::get<GqlSetProperty>(set.items[4]).key.name, "end");
  // The label item span covers "n:Tag", which is 5 characters.
  EXPECT_EQ(std::get<GqlSetLabel>(set.items[1]).span, OneLine({Pos(text, "n:Tag"), 5}));
  // The SET clause span runs from SET to the end of the text.
  EXPECT_EQ(set.span, OneLine({Pos(text, "SET"), text.size() - Pos(text, "SET")}));

  const auto r = ParseMutation("MATCH (n) REMOVE n.a, n:Tag");
  const auto& remove = std::get<GqlRemoveClause>(r.clauses[0]);
  ASSERT_EQ(remove.items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<GqlRemoveProperty>(remove.items[0]));
  EXPECT_TRUE(std::holds_alternative<GqlRemoveLabel>(remove.items[1]));

  // Both orders of ON CREATE and ON MATCH must give the same action sizes.
  for (const std::string merge : {"MERGE (n:A {k: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.q = 3",
                                  "MERGE (n:A {k: 1}) ON MATCH SET n.m = 2, n.q = 3 ON CREATE SET n.c = 1"}) {
    SCOPED_TRACE(merge);
    const auto mm = ParseMutation(merge);
    const auto& clause = std::get<GqlMergeClause>(mm.clauses[0]);
    ASSERT_TRUE(clause.on_create && clause.on_match);
    EXPECT_EQ(clause.on_create->items.size(), 1u);
    EXPECT_EQ(clause.on_match->items.size(), 2u);
    // The ON MATCH action span starts at its SET, not at ON; in the first text the SETs come as ON
    // CREATE (0) and ON MATCH (1), so nth is 1 there and 0 in the second.
    EXPECT_EQ(clause.on_match->span.offset,
              Pos(merge, "SET", Pos(merge, "ON MATCH") > Pos(merge, "ON CREATE") ? 1 : 0));
    EXPECT_EQ(clause.span, OneLine({0, merge.size()}));
  }
}

TEST(GqlParseMutation, Refusals) {
  struct Case {
    std::string text;
    ExpectedError error;
  };
  auto at = [](const std::string& text, const std::string& needle, int nth = 0, int length = -1) {
    return At{Pos(text, needle, nth), length < 0 ? needle.size() : static_cast<std::uint64_t>(length)};
  };
  // One shared message for every read that comes after a write, whichever keyword triggers it.
  const std::string raw = "MATCH, WITH, CALL, UNION, and subquery read stages must appear before mutation clauses";
  const std::string rows = "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail";
  std::vector<Case> cases;
  auto parse = [&](std::string text, std::string message, std::string needle, int nth = 0, int length = -1) {
    // An empty needle puts the error at the end of the text with length 0.
    const At where = needle.empty() ? At{text.size(), 0} : at(text, needle, nth, length);
    cases.push_back({std::move(text), Parse(std::move(message), where)});
  };
  auto unsupported = [&](std::string text, std::string feature, std::string message, std::string needle, int nth = 0,
                         int length = -1) {
    const At where = at(text, needle, nth, length);
    cases.push_back({std::move(text), Unsupported(std::move(feature), std::move(message), where)});
  };
  unsupported("MATCH (a), (b) CREATE (a)-[:T]->(b)", "comma-separated mutation read-prefix pattern lists",
              "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
              "MATCH (a), (b)");
  unsupported("CREATE (a) WITH a MATCH (b) RETURN b", "read-after-write clauses", raw, "WITH");
  // nth 1 marks the second MATCH, which comes after SET.
  unsupported("MATCH (a) SET a.x = 1 MATCH (b) RETURN b", "read-after-write clauses", raw, "MATCH", 1);
  unsupported("MATCH (a) DELETE a CALL { MATCH (b) RETURN b } RETURN 1", "read-after-write clauses", raw, "CALL");
  unsupported("CREATE (a) RETURN a UNION MATCH (b) RETURN b", "read-after-write clauses", raw, "UNION");
  // The second "CREATE" is the repeated ON CREATE; the first action is accepted.
  parse("MERGE (n) ON CREATE SET n.a = 1 ON CREATE SET n.b = 2", "MERGE supports at most one ON CREATE SET action",
        "CREATE", 1);
  parse("MERGE (n) ON MATCH SET n.a = 1 ON MATCH SET n.b = 2", "MERGE supports at most one ON MATCH SET action",
        "MATCH", 1);
  parse("MERGE (n) ON DELETE SET n.a = 1", "expected CREATE or MATCH after ON", "DELETE");
  parse("MERGE (n) ON CREATE n.x = 1", "expected SET clause", "n.x", 0, 1);
  // A SET label item takes one label, so the second ':' is left over and refused as a trailing
  // token.
  parse("MATCH (n) SET n:A:B", "unexpected token after mutation statement", ":", 1);
  // The second '.' (nth 1) is where '=' was expected.
  parse("MATCH (n) SET n.a.b = 1", "expected '=' in SET property item", ".", 1);
  parse("MATCH (n) SET n = {a: 1}", "expected '.', ':', or '+=' in SET item", "=");
  parse("MATCH (n) SET 1 = 2", "expected alias in SET item", "1");
  parse("MATCH (n) SET weight[n] = 1", "expected '.', ':', or '+=' in SET item", "[");
  parse("MATCH (n) SET weight(1) = 1", "expected alias in SET metadata function", "1");
  parse("MATCH (n) SET weight(n = 1", "expected ')' after SET metadata function alias", "=");
  parse("MATCH (n) SET weight(n) 1", "expected '=' in SET metadata item", "1");
  parse("MATCH (n) SET exists(n) = 1", "expected metadata function in SET item", "exists");
  parse("MATCH (n) SET n.1 = 2", "expected property name after '.'", "1");
  parse("MATCH (n) SET n:1", "expected node label after ':'", "1");
  unsupported("MATCH (n) SET n:$l", "dynamic labels", "dynamic node labels are not supported", "$");
  unsupported("MATCH (n) REMOVE n:$l", "dynamic labels", "dynamic node labels are not supported", "$");
  parse("MATCH (n) REMOVE n", "expected '.' or ':' in REMOVE item", "");
  parse("MATCH (n) REMOVE 1", "expected alias in REMOVE item", "1");
  // "MATCH" has no lowercase n, so nth 1 is the n after DETACH rather than the one in "(n)".
  parse("MATCH (n) DETACH n", "expected DELETE after DETACH", "n", 1);
  unsupported("CREATE (a) LIMIT 1", "mutation row operations without RETURN", rows, "LIMIT");
  unsupported("CREATE (a) ORDER BY a.x", "mutation row operations without RETURN", rows, "ORDER");
  unsupported("CREATE (a) OFFSET 1", "mutation row operations without RETURN", rows, "OFFSET");
  parse("CREATE (a) RETURN a SKIP 1 OFFSET 2", "SKIP and OFFSET cannot both be specified", "OFFSET");
  // SKIP must come before LIMIT; one after LIMIT is refused as a trailing token.
  parse("CREATE (a) RETURN a LIMIT 1 SKIP 2", "unexpected token after mutation statement", "SKIP");
  unsupported("CREATE (a) RETURN *, a", "RETURN * with additional projection items",
              "RETURN * with additional projection items is deferred until a later phase", "*");
  parse("CREATE (a); CREATE (b)", "multiple statements are not supported", ";");
  unsupported("CREATE (a) UNWIND [1] AS x", "UNWIND", "UNWIND is not supported in the current GQL subset", "UNWIND");
  // Only the '(' of the stray pattern "(b)" is marked.
  parse("CREATE (a) (b)", "unexpected token after mutation statement", "(b)", 0, 1);
  parse("MATCH (n) WHERE n.x = 1 UNWIND n SET n.y = 1", "expected mutation clause after read prefix", "UNWIND");
  unsupported("CREATE (a) CREATE INDEX i FOR (n:L) ON (n.x)", "GQL index DDL",
              "named GQL index declarations are not supported", "INDEX");
  unsupported("CREATE (n)-*2->(m)", "variable-length relationship syntax",
              "variable-length relationship patterns are not supported in Phase 31", "*");
  for (const auto& c : cases) {
    auto got = gql_parse(c.text, Limits());
    EXPECT_FALSE(got.has_value()) << c.text;
    // error() is only read when the parse failed; a wrongly accepted text already failed the check
    // above.
    if (!got) ExpectError(got.error(), c.error, c.text);
  }
}

TEST(GqlParseMutation, ParametersOfEveryPart) {
  // One statement puts a parameter in every part: read prefix, CREATE node and relationship, MERGE
  // and both actions, SET, DELETE and the RETURN tail.
  auto got = gql_parse_collect_params(
      "MATCH (n {k: $match}) CREATE (m {v: $create})-[:T {w: $rel}]->(o) MERGE (p {q: $merge}) ON CREATE SET "
      "p.a = $on_create ON MATCH SET p += $on_match SET n.x = $set, weight(n) = $weight, n:L DELETE $del "
      "RETURN $ret ORDER BY $order SKIP $skip LIMIT $limit",
      Limits());
  ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
  // Names are listed without '$' in alphabetical order, not text order: "match" appears first in
  // the text but fourth here.
  EXPECT_EQ(*got, (std::vector<std::string>{"create", "del", "limit", "match", "merge", "on_create", "on_match",
                                            "order", "rel", "ret", "set", "skip", "weight"}));
}

}  // namespace
}  // namespace velvaroot
