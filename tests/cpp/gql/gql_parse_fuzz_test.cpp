// Seeded token-level mutations of valid statements: whatever the text, the parser returns one tree or one
// GQL error whose span lies inside the text, and parsing the same text twice agrees. Catches crashes,
// reads past the token list, spans computed from the wrong token and state left over between calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Each seed must parse under the default limits. Together they cover reads, writes, subqueries,
// schema and index statements, so mutations mix tokens from many grammar areas.
const std::vector<std::string> kSeeds = {
    "MATCH (a:Person {name: $n})-[r:KNOWS|LIKES*1..3 {since: 2}]->(b) WHERE a.age > 3 AND NOT b.x IS NULL "
    "RETURN DISTINCT a.name AS name, count(*) AS c ORDER BY name DESC SKIP 1 LIMIT 10",
    "OPTIONAL MATCH p = (a)<--(b), (c) WITH *, a.x AS y WHERE y IN [1, 2.5, 'x'] RETURN CASE y WHEN 1 THEN 'a' "
    "ELSE {k: [y]} END UNION ALL MATCH q = allShortestPaths((a)-[*1..4]-(b)) RETURN q",
    "CALL { MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n UNION RETURN 1 } RETURN abs(-(1 + 2) * 3)",
    "MATCH (a) MATCH (b) MERGE (a)-[:T {w: 1}]->(b) ON CREATE SET a.x = 1, a:L ON MATCH SET weight(a) = 0.5 "
    "REMOVE b.y, b:M DETACH DELETE b RETURN a ORDER BY a.x LIMIT 3;",
    "CREATE PROPERTY INDEX FOR ()-[r:T]-() ON (r.a, id(startNode(r)), validTo(r)) KIND RANGE",
    "ALTER CURRENT GRAPH TYPE SET {NODE A = $a, EDGE 'T' = {k: {type: 'int'}}} OPTIONS {x: 1}",
    "SHOW NODE SCHEMA Person",
};

// Random seed per run, traced so a failing mutation can be replayed.
TEST(GqlParseFuzz, MutatedStatementsFailCleanlyOrParse) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int parsed = 0;
  int failed = 0;
  for (const auto& base : kSeeds) {
    auto tokens = gql_lex(base);
    ASSERT_TRUE(tokens.has_value());
    // Mutating an invalid seed would tell nothing about error paths reached from valid text.
    ASSERT_TRUE(gql_parse(base, Limits()).has_value()) << base;
    std::vector<std::string> pieces;
    for (const auto& t : *tokens) {
      // Each piece is the exact written text of one token. Eof is left out, so only written tokens
      // are shuffled.
      if (!t.is(GqlTokenKind::Eof)) pieces.push_back(base.substr(t.span.offset, t.span.length));
    }
    for (int round = 0; round < 400; ++round) {
      std::vector<std::string> mutated = pieces;
      // One to three edits are applied per round.
      const int edits = 1 + static_cast<int>(rng() % 3);
      // The loop stops once every piece is deleted, since the modulo below needs a non-empty list.
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        const std::size_t i = rng() % mutated.size();
        // j indexes the unmutated pieces, so inserted and replaced tokens always come from the
        // same seed.
        const std::size_t j = rng() % pieces.size();
        // The four edits are delete, insert, overwrite and swap. A swap may pick the same index
        // twice and leave the list unchanged.
        switch (rng() % 4) {
          case 0:
            mutated.erase(mutated.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          case 1:
            mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(i), pieces[j]);
            break;
          case 2:
            mutated[i] = pieces[j];
            break;
          default:
            std::swap(mutated[i], mutated[rng() % mutated.size()]);
            break;
        }
      }
      std::string text;
      // A space after every piece keeps neighbouring tokens from fusing into a different token.
      for (const auto& piece : mutated) text += piece + " ";
      std::optional<Result<GqlStatement>> first_run;
      std::optional<Result<GqlStatement>> second_run;
      try {
        // Tight limits of 4 make the depth and item limits fire often alongside syntax errors.
        first_run.emplace(gql_parse(text, Limits(4, 4)));
        second_run.emplace(gql_parse(text, Limits(4, 4)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "seed " << seed << ": " << text << " threw " << e.what();
        continue;
      }
      auto& first = *first_run;
      auto& second = *second_run;
      // The same text must succeed or fail the same way twice. A difference would point to state
      // kept between calls.
      ASSERT_EQ(first.has_value(), second.has_value()) << text;
      if (first) {
        ++parsed;
        EXPECT_TRUE(gql_eq(*first, *second)) << text;
        // The span must end within the text, catching spans taken from a wrong or past-the-end
        // token.
        EXPECT_LE(first->span.offset + first->span.length, text.size()) << text;
        continue;
      }
      ++failed;
      const EngineError& error = first.error();
      EXPECT_EQ(error, second.error()) << text;
      EXPECT_TRUE(error.kind() == ErrorKind::GqlParse || error.kind() == ErrorKind::GqlUnsupported)
          << text << ": " << error.debug_repr();
      EXPECT_FALSE(error.message().empty()) << text;
      EXPECT_LE(error.span().offset + error.span().length, text.size()) << text << ": " << error.debug_repr();
      // Lines and columns are 1-based, so 0 would mean the position was never set.
      EXPECT_GE(error.span().line, 1u);
      EXPECT_GE(error.span().column, 1u);
    }
  }
  // The mutations must reach both outcomes, or the test shows nothing.
  EXPECT_GT(parsed, 0);
  // If either count stayed zero, the mutations would have exercised only one outcome.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace velvaroot
