// Whole statements through gql_parse: the call limits, the choice of statement form, the one-statement
// rule, the table of refused syntax, and the failures of read clauses and patterns, each with its exact
// kind, feature, message and span.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// An expected failure whose span is found in the text: the `nth` occurrence of `needle`, `length` bytes
// (the needle's own length when negative).
struct StatementError {
  std::string text;
  ErrorKind kind;
  std::string feature;
  std::string message;
  std::string needle;
  // 0-based: 0 picks the first occurrence of needle, 1 the second.
  int nth = 0;
  // -1 makes the span the needle's own length. An empty needle with 0 marks the end of the text.
  int length = -1;
};

// Builds a plain parse failure, which carries no feature name.
StatementError P(std::string text, std::string message, std::string needle, int nth = 0, int length = -1) {
  return {std::move(text), ErrorKind::GqlParse, "", std::move(message), std::move(needle), nth, length};
}
// Builds an unsupported-syntax failure, which names the refused feature as well as the message.
StatementError U(std::string text, std::string feature, std::string message, std::string needle, int nth = 0,
                 int length = -1) {
  return {std::move(text), ErrorKind::GqlUnsupported, std::move(feature), std::move(message), std::move(needle), nth,
          length};
}
// A failure at the end of the text (the Eof token).
StatementError PEnd(std::string text, std::string message) {
  // An empty needle makes CheckErrors place the span at text.size(), with length 0.
  return {std::move(text), ErrorKind::GqlParse, "", std::move(message), "", 0, 0};
}

// Each text must fail under the given limits, and kind, feature, message and span must all match.
// The expected span is derived here rather than written out. It is the needle's position and
// length, or the text's end when the needle is empty.
void CheckErrors(const std::vector<StatementError>& cases, const GqlParseLimits& limits = Limits()) {
  for (const auto& c : cases) {
    auto got = gql_parse(c.text, limits);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Pos uses nth to skip earlier occurrences, so a needle that also appears before the failing
    // token needs nth set.
    const std::uint64_t offset = c.needle.empty() ? c.text.size() : Pos(c.text, c.needle, c.nth);
    // The cast is taken only for non-negative lengths, so -1 falls back to needle.size().
    const std::uint64_t length = c.length >= 0 ? static_cast<std::uint64_t>(c.length) : c.needle.size();
    ExpectError(got.error(), ExpectedError{c.kind, c.feature, c.message, At{offset, length}}, c.text);
  }
}

// Limit checks run before lexing. As the messages show, the first Limits argument is max_ast_depth
// and the third is max_query_bytes. A depth of 0 is refused even when the byte limit is also
// exceeded. Its span covers only the first character: one byte for M, two for the leading two-byte
// character, and none for empty text.
TEST(GqlParseStatement, CallLimitsComeFirst) {
  struct Case {
    std::string text;
    GqlParseLimits limits;
    std::string message;
    SourceSpan span;
  };
  const std::string long_text = "MATCH (n) RETURN n";
  // long_text is 18 bytes, so a limit of 17 puts the span at byte 17, one byte long, column 18. A
  // byte-limit span runs from the limit to the end of the text. With the two-byte character at
  // bytes 7 and 8 of the last text, limit 7 gives length 3 and limit 8 gives length 2.
  const std::vector<Case> cases = {
      {"", Limits(0), "max_ast_depth must be at least 1", {0, 0, 1, 1}},
      {"\xC3\xA9 and more", Limits(0, 10000, 1), "max_ast_depth must be at least 1", {0, 2, 1, 1}},
      {long_text, Limits(0, 10000, 3), "max_ast_depth must be at least 1", {0, 1, 1, 1}},
      {long_text,
       Limits(256, 10000, long_text.size() - 1),
       "query exceeds max_query_bytes of 17 bytes",
       {17, 1, 1, 18}},
      // Line and column are those of the first whole character at or after the limit.
      {"MATCH\n(\xC3\xA9)", Limits(256, 10000, 8), "query exceeds max_query_bytes of 8 bytes", {8, 2, 2, 3}},
      {"MATCH\n(\xC3\xA9)", Limits(256, 10000, 7), "query exceeds max_query_bytes of 7 bytes", {7, 3, 2, 2}},
  };
  for (const auto& c : cases) {
    // Each case passes its own limits rather than the Limits() defaults.
    auto got = gql_parse(c.text, c.limits);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::GqlParse);
    EXPECT_EQ(got.error().message(), c.message);
    // The span is compared whole: offset, length, line and column.
    EXPECT_EQ(got.error().span(), c.span) << c.text;
  }
  // Exactly at the limit the text is lexed and parsed.
  EXPECT_TRUE(gql_parse(long_text, Limits(256, 10000, long_text.size())).has_value());
  // A lexer fault is reported as the lexer gives it.
  auto lexed = gql_parse("MATCH (n) RETURN n # x", Limits());
  ASSERT_FALSE(lexed.has_value());
  EXPECT_EQ(lexed.error().message(), "unexpected character '#'");
}

TEST(GqlParseStatement, StatementFormsAndRefusedSyntax) {
  // Shared messages that several cases below reuse word for word.
  const std::string ddl = "schema and DDL statements are not supported in the current GQL subset";
  const std::string catalog = "graph catalog and session selection syntax is not supported in the current GQL subset";
  const std::string write = "write clauses are not supported in read-only GQL queries";
  // Follows the kind word, so "range" + kinds is the full message for a range index.
  const std::string kinds =
      " index declarations are not supported; supported kinds are equality and range through CREATE PROPERTY "
      "INDEX ... KIND ...";
  // Empty or comment-only text fails at the end. A query that begins with RETURN or a bare pattern
  // fails at that first token. A second statement fails at the first semicolon, and so does a
  // doubled semicolon. Keywords match without regard to case, and spans mark the word as written,
  // such as "Vector", "fulltext" or "graph".
  CheckErrors({
      PEnd("", "expected MATCH clause"),
      PEnd("  /* only a comment */ ", "expected MATCH clause"),
      P("RETURN 1", "expected MATCH clause", "RETURN"),
      P("(n) RETURN n", "expected MATCH clause", "("),
      P("MATCH (n) RETURN n; MATCH (m) RETURN m", "multiple statements are not supported", ";"),
      P("MATCH (n) RETURN n;;", "multiple statements are not supported", ";"),
      U("WITH 1 AS x RETURN x", "WITH", "WITH is not supported in the current GQL subset", "WITH"),
      U("CALL db.labels()", "CALL", "CALL/procedure syntax is not supported in the current GQL subset", "CALL"),
      U("USE g MATCH (n) RETURN n", "graph catalog/session selection syntax", catalog, "USE"),
      U("graph g", "graph catalog/session selection syntax", catalog, "graph"),
      U("FROM GRAPH g MATCH (n) RETURN n", "graph catalog/session selection syntax", catalog, "FROM"),
      U("REQUIRE n.x IS UNIQUE", "schema/DDL", ddl, "REQUIRE"),
      U("CREATE INDEX i FOR (n:L) ON (n.x)", "GQL index DDL", "named GQL index declarations are not supported",
        "INDEX"),
      U("DROP INDEX i", "GQL index DDL", "named GQL index declarations are not supported", "INDEX"),
      U("CREATE RANGE INDEX i FOR (n:L) ON (n.x)", "GQL index DDL", "range" + kinds, "RANGE"),
      U("drop Vector index i", "GQL index DDL", "vector" + kinds, "Vector"),
      U("SHOW fulltext INDEXES", "GQL index DDL", "fulltext" + kinds, "fulltext"),
      P("CREATE COMPOSITE INDEX i FOR (n:L) ON (n.a, n.b)",
        "GQL index DDL error: use CREATE PROPERTY INDEX ... ON (property or metadata function, ...) KIND "
        "EQUALITY|RANGE for compound secondary indexes",
        "COMPOSITE"),
      P("SHOW COMPOUND PROPERTY INDEXES",
        "GQL index DDL error: compound indexes are shown through SHOW PROPERTY INDEXES", "COMPOUND"),
      U("SHOW INDEXES", "GQL index DDL",
        "SHOW INDEXES is not supported; use SHOW PROPERTY INDEXES, SHOW NODE PROPERTY INDEXES, or SHOW EDGE "
        "PROPERTY INDEXES",
        "INDEXES"),
      U("SHOW FUNCTIONS", "schema/DDL", "schema and catalog statements are not supported in the current GQL subset",
        "SHOW"),
      U("DROP GRAPH TYPE", "schema/DDL", "schema and catalog statements are not supported in the current GQL subset",
        "DROP"),
      U("CREATE DATABASE d", "schema/DDL", ddl, "CREATE"),
      U("CREATE CONSTRAINT c FOR (n:L) REQUIRE n.x IS UNIQUE", "schema/DDL", ddl, "CREATE"),
      U("UNWIND [1] AS x RETURN x", "UNWIND", "UNWIND is not supported in the current GQL subset", "UNWIND"),
      U("FOREACH (x IN [1] | SET x.a = 1)", "write clauses", write, "FOREACH"),
      U("LOAD CSV FROM 'f' AS row", "write clauses", write, "LOAD"),
      // Refused syntax inside a read query or subquery reports its own feature, not a missing RETURN.
      U("MATCH (n) UNWIND n.xs AS x RETURN x", "UNWIND", "UNWIND is not supported in the current GQL subset", "UNWIND"),
      U("MATCH (n) RETURN n UNION UNWIND [1] AS x RETURN x", "UNWIND",
        "UNWIND is not supported in the current GQL subset", "UNWIND"),
      U("MATCH (n) RETURN n LOAD", "write clauses", write, "LOAD"),
      // A SET inside braces does not make the statement a mutation: the subquery refuses it.
      U("MATCH (n) WHERE EXISTS { MATCH (m) SET m.x = 1 RETURN m } RETURN n", "write clauses", write, "SET"),
      U("CALL { MATCH (m) DELETE m RETURN m } RETURN 1", "write clauses", write, "DELETE"),
  });
}

// A needle's nth picks a later occurrence: "RETURN", 1 is the RETURN after UNION, and "*", 1 is
// the second star of WITH *, *. An explicit length changes the span, so "r*" with length 1 marks
// only the alias r. An empty needle with length 0 matches PEnd.
TEST(GqlParseStatement, ReadClauseFailures) {
  // Shared by the two cases whose quantifier leaves out a bound. The span then covers the whole
  // quantifier, "*3" or "*..3".
  const std::string sp_bounds = "shortest-path relationship patterns require both min and max hop bounds";
  // Ordering rules traced: LIMIT before SKIP leaves SKIP as a stray token, and SKIP with OFFSET
  // fails at whichever comes second. After a complete RETURN any further clause, WHERE or MATCH,
  // is an unexpected token. A shortest-path MATCH takes no WHERE, so the WHERE is reported where
  // RETURN was expected.
  CheckErrors({
      P("MATCH (a) RETURN a UNION RETURN 1", "expected MATCH after UNION", "RETURN", 1),
      P("MATCH (n) RETURN n LIMIT 1 SKIP 2", "unexpected token after query", "SKIP"),
      P("MATCH (n) RETURN n SKIP 1 OFFSET 2", "SKIP and OFFSET cannot both be specified", "OFFSET"),
      P("MATCH (n) RETURN n OFFSET 1 SKIP 2", "SKIP and OFFSET cannot both be specified", "SKIP"),
      P("MATCH (n) WITH n WHERE n.x > 0 ORDER BY n RETURN n", "expected RETURN clause", "ORDER"),
      P("MATCH (n) RETURN n WHERE n.x > 0", "unexpected token after query", "WHERE"),
      P("MATCH (n) RETURN n MATCH (m) RETURN m", "unexpected token after query", "MATCH", 1),
      U("MATCH (n) RETURN *, n", "RETURN * with additional projection items",
        "RETURN * with additional projection items is deferred until a later phase", "*"),
      P("MATCH (n) RETURN n AS end", "expected alias after AS", "end"),
      P("MATCH (n) WITH *, * RETURN n", "expected expression", "*", 1),
      P("MATCH (n) WITH *, RETURN n", "expected expression", "RETURN"),
      P("MATCH (n) RETURN n AS", "expected alias after AS", "", 0, 0),
      P("MATCH (n) RETURN n ORDER n", "expected BY after ORDER", "n", 2),
      PEnd("MATCH (n) RETURN", "expected expression"),
      P("MATCH (n) RETURN n,", "expected expression", "", 0, 0),
      PEnd("MATCH (n)", "expected RETURN clause"),
      PEnd("CALL { MATCH (n) RETURN n ", "expected '}' to close CALL subquery"),
      P("CALL { MATCH (n) RETURN n ) RETURN 1", "expected '}' to close CALL subquery", ")", 1),
      P("MATCH shortestPath((a)-[*1..3]-(b)) RETURN a", "shortest-path MATCH requires a path alias before '='",
        "shortestPath"),
      U("MATCH p = anyShortestPath((a)-[*1..3]-(b)) RETURN p", "shortest-path syntax",
        "shortest-path function 'anyShortestPath' is not supported in the current GQL subset", "anyShortestPath"),
      U("MATCH p = shortest_path((a)-[*1..3]-(b)) RETURN p", "shortest-path syntax",
        "shortest-path function 'shortest_path' is not supported in the current GQL subset", "shortest_path"),
      P("MATCH p = shortestPath((a)-[*1..3]-(b)) WHERE a.x = 1 RETURN p", "expected RETURN clause", "WHERE"),
      P("MATCH p = shortestPath((a)-[*3]->(b)) RETURN p", sp_bounds, "*3"),
      P("MATCH p = shortestPath((a)-[*..3]->(b)) RETURN p", sp_bounds, "*..3"),
      U("MATCH p = shortestPath((a)-[r*1..3]->(b)) RETURN p", "shortest-path relationship alias",
        "relationship aliases are not supported inside shortest-path MATCH", "r*", 0, 1),
      U("MATCH p = shortestPath((a)-[*1..3 {w: 1}]->(b)) RETURN p", "weighted GQL shortest path syntax",
        "relationship properties and weighted shortest-path syntax are not supported in GQL", "-[*1..3 {w: 1}]->"),
      P("MATCH p = shortestPath((a)-[]->(b)) RETURN p",
        "shortest-path relationship patterns require '*min..max' hop bounds", "-[]->"),
      P("MATCH p = shortestPath((a)-->(b)) RETURN p",
        "shortest-path relationship patterns require '*min..max' hop bounds", "-->"),
      U("MATCH p = shortestPath((a)-[*1..2]->(b)-[*1..2]->(c)) RETURN p", "shortest-path syntax",
        "shortest-path MATCH supports exactly one relationship pattern", "(a)-[*1..2]->(b)-[*1..2]->(c)"),
      U("MATCH p = shortestPath((a)) RETURN p", "shortest-path syntax",
        "shortest-path MATCH supports exactly one relationship pattern", "(a)", 0, 3),
      U("MATCH p = shortestPath(q = (a)-[*1..2]->(b)) RETURN p", "shortest-path syntax",
        "shortest-path MATCH uses the alias before '='; nested path aliases are not supported", "q"),
      P("MATCH p = shortestPath [a] RETURN p", "expected '(' after shortest-path function", "["),
      P("MATCH p = shortestPath((a)-[*1..2]->(b) RETURN p", "expected ')' after shortest-path pattern", "RETURN"),
      U("MATCH (a)-[:T]->(b), shortestPath((a)-->(b)) RETURN a", "shortest-path syntax",
        "shortest-path pattern syntax is not supported in Phase 31", "shortestPath"),
      U("MATCH ANY SHORTEST (a)-->(b) RETURN a", "shortest-path syntax",
        "shortest-path pattern syntax is not supported in Phase 31", "ANY"),
      U("MATCH p = shortest (a)-->(b) RETURN a", "shortest-path syntax",
        "shortest-path pattern syntax is not supported in Phase 31", "shortest"),
  });
}

// Each case has one fault in a pattern, and the span marks the token where parsing stopped, not
// the start of the pattern.
TEST(GqlParseStatement, PatternFailures) {
  // Shared by the star forms written outside the brackets or after them.
  const std::string vlp = "variable-length relationship patterns are not supported in Phase 31";
  // Shared by the node and relationship forms that put WHERE inside the pattern, with the span on
  // the WHERE.
  const std::string local = "pattern-local predicates are not supported in Phase 31";
  // Worked spans: "(b)" with length 1 marks the '(' where '-' or '->' was expected. Bounds of 256
  // fail at the number itself, since hop bounds must fit in u8 (0 to 255). "*5..2" marks the whole
  // quantifier. "*2..]" includes the closing bracket. A bare "*" is marked at the ']' that ends
  // it.
  CheckErrors({
      P("MATCH (a)<-->(b) RETURN a", "expected '-' after reverse relationship pattern", "->"),
      P("MATCH (a)<-[r]->(b) RETURN a", "expected '-' after reverse relationship pattern", "->"),
      P("MATCH (a)-[r](b) RETURN a", "expected '-' or '->' after relationship pattern", "(b)", 0, 1),
      P("MATCH a RETURN a", "expected '(' to start node pattern", "a"),
      P("MATCH (match) RETURN 1", "expected ')' to close node pattern", "match"),
      P("MATCH (n:Match) RETURN 1", "expected node label after ':'", "Match"),
      P("MATCH (n:A|B) RETURN 1", "expected ')' to close node pattern", "|"),
      P("MATCH (a)-[:A|:B]->(b) RETURN a", "expected relationship label after '|'", ":", 1),
      P("MATCH (a)-[:]->(b) RETURN a", "expected relationship label after ':'", "]"),
      P("MATCH (a)-[{w: 1} *2]->(b) RETURN a", "expected ']' to close relationship pattern", "*"),
      P("MATCH (a)-[*5..2]->(b) RETURN a", "relationship quantifier lower bound 5 exceeds upper bound 2", "*5..2"),
      P("MATCH (a)-[*256]->(b) RETURN a", "relationship hop bound must fit in u8", "256"),
      P("MATCH (a)-[*1..256]->(b) RETURN a", "relationship hop bound must fit in u8", "256"),
      P("MATCH (a)-[*-1]->(b) RETURN a", "expected finite lower hop bound after '*'", "-", 1),
      P("MATCH (a)-[*1.5]->(b) RETURN a", "expected finite lower hop bound after '*'", "1.5"),
      P("MATCH (a)-[*1..$m]->(b) RETURN a", "expected finite upper hop bound after '..'", "$"),
      U("MATCH (a)-[*]->(b) RETURN a", "unbounded VLP",
        "unbounded variable-length relationship patterns require a finite upper bound", "]"),
      U("MATCH (a)-[*2..]->(b) RETURN a", "unbounded VLP",
        "variable-length relationship patterns must include a finite upper bound", "*2..]"),
      U("MATCH (a)-*2->(b) RETURN a", "variable-length relationship syntax", vlp, "*"),
      U("MATCH (a)-[r]*->(b) RETURN a", "variable-length relationship syntax", vlp, "*"),
      U("MATCH (a){1,3} RETURN a", "Graph Pattern v2", "pattern quantifiers are not supported in Phase 31", "{"),
      U("MATCH (a)-[r]->{1,3}(b) RETURN a", "variable-length relationship syntax",
        "relationship quantifiers are not supported in Phase 31", "{"),
      U("MATCH (a)-[r]->(b){1,3} RETURN a", "Graph Pattern v2", "path quantifiers are not supported in Phase 31", "{"),
      U("MATCH (n:$label) RETURN n", "dynamic labels", "dynamic node labels are not supported in Phase 31", "$"),
      U("MATCH (a)-[:$t]-(b) RETURN a", "dynamic relationship types",
        "dynamic relationship labels are not supported in Phase 31", "$"),
      U("MATCH (a)-[:A|$t]-(b) RETURN a", "dynamic relationship types",
        "dynamic relationship labels are not supported in Phase 31", "$"),
      U("MATCH (a)-[:A|:$t]-(b) RETURN a", "dynamic relationship types",
        "dynamic relationship labels are not supported in Phase 31", ":", 1),
      U("MATCH (n WHERE n.x = 1) RETURN n", "Graph Pattern v2", local, "WHERE"),
      U("MATCH (a)-[r WHERE r.w > 1]-(b) RETURN a", "Graph Pattern v2", local, "WHERE"),
      P("MATCH (n $p) RETURN n", "expected ')' to close node pattern", "$"),
      P("MATCH p (a) RETURN p", "expected '(' to start node pattern", "p"),
  });
}

// Nested subqueries restart the expression nesting at zero, so only the parser's own ceiling stops them.
TEST(GqlParseStatement, DeeplyNestedSubqueriesAreRefusedWithoutExhaustingTheStack) {
  // 100000 levels lies far past the parser's ceiling, so the ceiling, not the stack, must end the
  // parse.
  constexpr int kDeep = 100000;
  std::string calls;
  std::string exists = "MATCH (n) WHERE ";
  // Each level opens a brace here, and the second loop closes it with a RETURN, so both texts are
  // well formed apart from their depth.
  for (int i = 0; i < kDeep; ++i) {
    calls += "CALL { ";
    exists += "EXISTS { MATCH (n) WHERE ";
  }
  calls += "MATCH (n) RETURN n";
  exists += "true";
  for (int i = 0; i < kDeep; ++i) {
    calls += " } RETURN 1";
    exists += " RETURN n }";
  }
  exists += " RETURN n";
  // Every limit sits at its maximum, so max_ast_depth is above kGqlParserRecursionCap and only the
  // ceiling applies.
  const GqlParseLimits limits =
      Limits(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
             std::numeric_limits<std::uint64_t>::max());
  // Both nestings, CALL blocks and EXISTS subqueries, must stop at the same ceiling with the same
  // message.
  for (const auto& text : {calls, exists}) {
    auto got = gql_parse(text, limits);
    ASSERT_FALSE(got.has_value());
    // The message gives the ceiling and the requested max_ast_depth, here the largest
    // std::uint64_t.
    EXPECT_EQ(got.error().message(), "AST depth exceeds the ceiling of " + std::to_string(kGqlParserRecursionCap) +
                                         " (max_ast_depth " +
                                         std::to_string(std::numeric_limits<std::uint64_t>::max()) + " is above it)");
  }
  // Under the default max_ast_depth the ceiling stops deep subqueries too, and says why.
  GqlParseLimits default_depth;
  // Only the byte limit is raised and max_ast_depth keeps its default, so the message instead
  // names how many levels a subquery counts.
  default_depth.max_query_bytes = std::numeric_limits<std::uint64_t>::max();
  auto at_default = gql_parse(calls, default_depth);
  ASSERT_FALSE(at_default.has_value());
  EXPECT_EQ(at_default.error().message(), "AST depth exceeds the ceiling of " + std::to_string(kGqlParserRecursionCap) +
                                              " (a subquery counts " + std::to_string(kGqlParserSubqueryWeight) +
                                              " levels)");
  // Nesting that stays under the ceiling parses.
  std::string shallow;
  // Integer division gives the largest number of CALL levels whose combined weight stays within
  // the cap, so this text sits at the edge and must still parse.
  const int fits = static_cast<int>(kGqlParserRecursionCap / kGqlParserSubqueryWeight);
  for (int i = 0; i < fits; ++i) shallow += "CALL { ";
  shallow += "MATCH (n) RETURN n";
  for (int i = 0; i < fits; ++i) shallow += " } RETURN 1";
  auto ok = gql_parse(shallow, limits);
  // debug_repr is streamed only when the expectation fails, so error() is read only on a failed
  // parse.
  EXPECT_TRUE(ok.has_value()) << ok.error().debug_repr();
}

}  // namespace
}  // namespace velvaroot
