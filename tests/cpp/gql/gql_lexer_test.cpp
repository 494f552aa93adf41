/*
 * Tests the GQL lexer. Fixed tables compare the full token list, or the first error with its
 * message and source span, for each input. Two tests fix the numbering of the keyword and
 * token-kind enums. Randomized runs feed random bytes, and token soups with random edits, through
 * `check_run`, which checks the span and Eof invariants against an independent line and column
 * count. Every table-driven and randomized input goes through `lex_exact`, which gives the lexer a
 * buffer with no bytes past the text.
 */
#include "gql/parser/lexer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velvaroot {

// Readable failures for token lists.
void PrintTo(const GqlToken& t, std::ostream* os) {
  *os << gql_token_kind_name(t.kind);
  // After the kind name, only keywords, identifiers, strings and numbers print a payload; every
  // other kind prints its name and then its span.
  switch (t.kind) {
    case GqlTokenKind::Keyword: *os << ' ' << gql_keyword_name(t.keyword()); break;
    case GqlTokenKind::Identifier:
    case GqlTokenKind::String: *os << " \"" << t.text() << '"'; break;
    case GqlTokenKind::Integer: *os << ' ' << t.integer(); break;
    case GqlTokenKind::Float: *os << ' ' << t.number(); break;
    default: break;
  }
  *os << " @" << t.span.offset << '+' << t.span.length << " " << t.span.line << ':' << t.span.column;
}

namespace {

using K = GqlTokenKind;
using W = GqlKeyword;

// A token at byte `offset`, `length` bytes long, at `line`:`column`.
GqlToken tok(K kind, std::uint64_t offset, std::uint64_t length, std::uint32_t line, std::uint32_t column,
             GqlToken::Payload payload = {}) {
  // Brace-initializes the token as kind, payload, then span in the order offset, length, line,
  // column; punctuation and Eof keep the default empty payload.
  return {kind, std::move(payload), {offset, length, line, column}};
}
GqlToken kw(W k, std::uint64_t offset, std::uint64_t length, std::uint32_t line, std::uint32_t column) {
  // The keyword enum value becomes the payload, so a keyword token compares equal only when both
  // its kind and its keyword match.
  return tok(K::Keyword, offset, length, line, column, k);
}
GqlToken id(std::string text, std::uint64_t offset, std::uint32_t line, std::uint32_t column) {
  // The size is read before the call because `std::move(text)` and a `text.size()` argument in the
  // same call are evaluated in an unspecified order, so the length could come from a moved-from
  // string.
  const auto length = text.size();
  return tok(K::Identifier, offset, length, line, column, std::move(text));
}
// Takes an explicit length because quotes and escapes make the source span longer than the decoded
// value, e.g. 'it\'s' spans 7 bytes for a 4-byte value.
GqlToken str(std::string value, std::uint64_t offset, std::uint64_t length, std::uint32_t line, std::uint32_t column) {
  return tok(K::String, offset, length, line, column, std::move(value));
}
GqlToken num(std::int64_t value, std::uint64_t offset, std::uint64_t length, std::uint32_t column) {
  // Fixes the line at 1, so this helper only fits tokens on the first line of the text.
  return tok(K::Integer, offset, length, 1, column, value);
}
GqlToken flt(double value, std::uint64_t offset, std::uint64_t length, std::uint32_t column) {
  return tok(K::Float, offset, length, 1, column, value);
}
GqlToken eof(std::uint64_t offset, std::uint32_t line, std::uint32_t column) {
  // Eof always has length 0; the tables place it at the text's byte length.
  return tok(K::Eof, offset, 0, line, column);
}

std::string hex_of(std::string_view text) {
  std::string out;
  // Four bytes hold two hex digits, a space and the terminating NUL that `snprintf` writes.
  char buf[4];
  for (const char c : text) {
    // The cast to unsigned char keeps a byte such as 0xFF printing as "FF" rather than as a
    // sign-extended negative value.
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// Lexes a copy of `text` in a heap block of exactly its size, so that the address sanitizer sees any read
// past the end (a std::string would hide one behind its terminating NUL).
Result<std::vector<GqlToken>> lex_exact(std::string_view text) {
  // The array is sized to the text exactly, so nothing follows the last byte; for empty text it
  // has length zero.
  const auto copy = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), copy.get());
  return gql_lex(std::string_view(copy.get(), text.size()));
}

// One table row: a trace name, the input, and the full expected token list, ending with Eof.
struct TokenCase {
  const char* name;
  std::string text;
  std::vector<GqlToken> tokens;
};

TEST(GqlLexer, TokenTable) {
  const TokenCase cases[] = {
      {"empty", "", {eof(0, 1, 1)}},
      {"only whitespace and comments",
       " \t\n// line\n/* block\n */ ",
       {eof(24, 4, 5)}},
      {"line comment at the very end", "x // end", {id("x", 0, 1, 1), eof(8, 1, 9)}},
      {"keywords ignore case",
       "match MATCH MaTcH",
       {kw(W::MATCH, 0, 5, 1, 1), kw(W::MATCH, 6, 5, 1, 7), kw(W::MATCH, 12, 5, 1, 13), eof(17, 1, 18)}},
      {"soft words and near keywords are identifiers",
       "Matches match_1 CURRENT property _x",
       {id("Matches", 0, 1, 1), id("match_1", 8, 1, 9), id("CURRENT", 16, 1, 17), id("property", 24, 1, 25),
        id("_x", 33, 1, 34), eof(35, 1, 36)}},
      {"null true false keywords",
       "null True FALSE",
       {kw(W::NULL_, 0, 4, 1, 1), kw(W::TRUE, 5, 4, 1, 6), kw(W::FALSE, 10, 5, 1, 11), eof(15, 1, 16)}},
      {"CRLF: carriage return is a column, line feed a line",
       "a\r\nb",
       {id("a", 0, 1, 1), id("b", 3, 2, 1), eof(4, 2, 2)}},
      {"columns count characters, offsets bytes",
       "/*\xC3\xA9*/ x",  // e-acute is two bytes, one column
       {id("x", 7, 1, 7), eof(8, 1, 8)}},
      {"largest int64", "9223372036854775807", {num(9223372036854775807, 0, 19, 1), eof(19, 1, 20)}},
      {"leading zeros", "007", {num(7, 0, 3, 1), eof(3, 1, 4)}},
      {"minus is its own token", "-5", {tok(K::Minus, 0, 1, 1, 1), num(5, 1, 1, 2), eof(2, 1, 3)}},
      // Only right after a minus: the parser takes it as the operand of a prefix minus and nothing else.
      {"the smallest integer's digits after a minus",
       "-9223372036854775808",
       {tok(K::Minus, 0, 1, 1, 1), num(std::numeric_limits<std::int64_t>::min(), 1, 19, 2), eof(20, 1, 21)}},
      {"exponent forms",
       "1e3 1.5E-2 2e+1",
       {flt(1000.0, 0, 3, 1), flt(0.015, 4, 6, 5), flt(20.0, 11, 4, 12), eof(15, 1, 16)}},
      {"fraction needs a digit after the dot",
       "1.x",
       {num(1, 0, 1, 1), tok(K::Dot, 1, 1, 1, 2), id("x", 2, 1, 3), eof(3, 1, 4)}},
      {"trailing dot", "1.", {num(1, 0, 1, 1), tok(K::Dot, 1, 1, 1, 2), eof(2, 1, 3)}},
      {"leading dot", ".5", {tok(K::Dot, 0, 1, 1, 1), num(5, 1, 1, 2), eof(2, 1, 3)}},
      {"dot then exponent letter is not a float",
       "1.e5",
       {num(1, 0, 1, 1), tok(K::Dot, 1, 1, 1, 2), id("e5", 2, 1, 3), eof(4, 1, 5)}},
      {"digits then word", "123abc", {num(123, 0, 3, 1), id("abc", 3, 1, 4), eof(6, 1, 7)}},
      {"fraction", "0.25", {flt(0.25, 0, 4, 1), eof(4, 1, 5)}},
      {"tiny exponent is zero", "1e-999", {flt(0.0, 0, 6, 1), eof(6, 1, 7)}},
      {"negative exponent beyond any integer",
       "1e-99999999999999999999",
       {flt(0.0, 0, 23, 1), eof(23, 1, 24)}},
      {"many integer digits raise the order", "100000e-330", {flt(0.0, 0, 11, 1), eof(11, 1, 12)}},
      {"smallest subnormal", "4.9e-324", {flt(4.9e-324, 0, 8, 1), eof(8, 1, 9)}},
      {"largest finite", "1.7976931348623157e308", {flt(1.7976931348623157e308, 0, 22, 1), eof(22, 1, 23)}},
      {"zero with huge exponent", "0.0e999999", {flt(0.0, 0, 10, 1), eof(10, 1, 11)}},
      {"arrows and comparisons",
       "-> <- <= >= <> != < > = + += - / * |",
       {tok(K::ArrowRight, 0, 2, 1, 1), tok(K::ArrowLeft, 3, 2, 1, 4), tok(K::Le, 6, 2, 1, 7),
        tok(K::Ge, 9, 2, 1, 10), tok(K::Neq, 12, 2, 1, 13), tok(K::Neq, 15, 2, 1, 16), tok(K::Lt, 18, 1, 1, 19),
        tok(K::Gt, 20, 1, 1, 21), tok(K::Eq, 22, 1, 1, 23), tok(K::Plus, 24, 1, 1, 25),
        tok(K::PlusEq, 26, 2, 1, 27), tok(K::Minus, 29, 1, 1, 30), tok(K::Slash, 31, 1, 1, 32),
        tok(K::Star, 33, 1, 1, 34), tok(K::Pipe, 35, 1, 1, 36), eof(36, 1, 37)}},
      {"brackets and separators",
       "()[]{}:,.$;",
       {tok(K::LParen, 0, 1, 1, 1), tok(K::RParen, 1, 1, 1, 2), tok(K::LBracket, 2, 1, 1, 3),
        tok(K::RBracket, 3, 1, 1, 4), tok(K::LBrace, 4, 1, 1, 5), tok(K::RBrace, 5, 1, 1, 6),
        tok(K::Colon, 6, 1, 1, 7), tok(K::Comma, 7, 1, 1, 8), tok(K::Dot, 8, 1, 1, 9), tok(K::Dollar, 9, 1, 1, 10),
        tok(K::Semicolon, 10, 1, 1, 11), eof(11, 1, 12)}},
      {"less-minus-greater is ArrowLeft then Gt",
       "<->",
       {tok(K::ArrowLeft, 0, 2, 1, 1), tok(K::Gt, 2, 1, 1, 3), eof(3, 1, 4)}},
      {"a<-b without spaces",
       "a<-b",
       {id("a", 0, 1, 1), tok(K::ArrowLeft, 1, 2, 1, 2), id("b", 3, 1, 4), eof(4, 1, 5)}},
      {"minus minus greater",
       "-->",
       {tok(K::Minus, 0, 1, 1, 1), tok(K::ArrowRight, 1, 2, 1, 2), eof(3, 1, 4)}},
      {"parameter", "$p1", {tok(K::Dollar, 0, 1, 1, 1), id("p1", 1, 1, 2), eof(3, 1, 4)}},
      {"slash not starting a comment",
       "a/b",
       {id("a", 0, 1, 1), tok(K::Slash, 1, 1, 1, 2), id("b", 2, 1, 3), eof(3, 1, 4)}},
      {"block comments do not nest",
       "/* /* */ x */",
       {id("x", 9, 1, 10), tok(K::Star, 11, 1, 1, 12), tok(K::Slash, 12, 1, 1, 13), eof(13, 1, 14)}},
      {"empty block comment", "/**/x", {id("x", 4, 1, 5), eof(5, 1, 6)}},
      {"block comment keeps counting lines and columns",
       "/*\xC3\xA9\n\xC3\xA9*/x",
       {id("x", 9, 2, 4), eof(10, 2, 5)}},
      {"line comment ends at the line feed only",
       "// a\rb\nc",
       {id("c", 7, 2, 1), eof(8, 2, 2)}},
      {"apostrophe string holds double quotes",
       "'say \"hi\"'",
       {str("say \"hi\"", 0, 10, 1, 1), eof(10, 1, 11)}},
      {"double-quoted string holds apostrophes", "\"it's\"", {str("it's", 0, 6, 1, 1), eof(6, 1, 7)}},
      {"own quote escaped", "'it\\'s'", {str("it's", 0, 7, 1, 1), eof(7, 1, 8)}},
      {"every simple escape",
       "\"\\\"\\'\\\\\\b\\f\\n\\r\\t\"",
       {str("\"'\\\b\f\n\r\t", 0, 18, 1, 1), eof(18, 1, 19)}},
      {"unicode escapes in both cases",
       "'\\u00e9\\u00E9\\u0041BC'",
       {str("\xC3\xA9\xC3\xA9" "ABC", 0, 22, 1, 1), eof(22, 1, 23)}},
      {"unicode escape of three bytes and of nul",
       "'\\u20AC\\u0000'",
       {str(std::string("\xE2\x82\xAC\0", 4), 0, 14, 1, 1), eof(14, 1, 15)}},
      {"line feed inside a string counts a line",
       "'a\nb' x",
       {str("a\nb", 0, 5, 1, 1), id("x", 6, 2, 4), eof(7, 2, 5)}},
      {"multi-byte characters in a string",
       "'\xC3\xA9\xF0\x9F\x98\x80' x",
       {str("\xC3\xA9\xF0\x9F\x98\x80", 0, 8, 1, 1), id("x", 9, 1, 6), eof(10, 1, 7)}},
      {"empty strings", "'' \"\"", {str("", 0, 2, 1, 1), str("", 3, 2, 1, 4), eof(5, 1, 6)}},
      {"unicode white space separates tokens",
       "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xC2\x85" "e\v\f" "f",
       {id("a", 0, 1, 1), id("b", 3, 1, 3), id("c", 7, 1, 5), id("d", 11, 1, 7), id("e", 14, 1, 9),
        id("f", 17, 1, 12), eof(18, 1, 13)}},
      {"a small query",
       "MATCH (n:Person)\n  WHERE n.age >= 21\nRETURN n",
       {kw(W::MATCH, 0, 5, 1, 1), tok(K::LParen, 6, 1, 1, 7), id("n", 7, 1, 8), tok(K::Colon, 8, 1, 1, 9),
        id("Person", 9, 1, 10), tok(K::RParen, 15, 1, 1, 16), kw(W::WHERE, 19, 5, 2, 3), id("n", 25, 2, 9),
        tok(K::Dot, 26, 1, 2, 10), id("age", 27, 2, 11), tok(K::Ge, 31, 2, 2, 15),
        tok(K::Integer, 34, 2, 2, 18, std::int64_t{21}),
        kw(W::RETURN, 37, 6, 3, 1), id("n", 44, 3, 8), eof(45, 3, 9)}},
  };
  for (const auto& c : cases) {
    // Names the failing row in the gtest output, since all rows share one test.
    SCOPED_TRACE(c.name);
    auto tokens = lex_exact(c.text);
    // ASSERT ends the test at the first input that fails to lex and prints the error's display
    // text.
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    // Compares whole vectors with the token equality operator; on a mismatch gtest prints both
    // lists through `PrintTo` above.
    EXPECT_EQ(*tokens, c.tokens);
  }
}

// One error row: the input, the exact message, and the four span fields expected on the error.
struct ErrorCase {
  std::string text;
  std::string message;
  std::uint64_t offset;
  std::uint64_t length;
  std::uint32_t line;
  std::uint32_t column;
};

TEST(GqlLexer, ErrorTable) {
  const ErrorCase cases[] = {
      {"`x`", "unexpected character '`'", 0, 1, 1, 1},
      {"a # b", "unexpected character '#'", 2, 1, 1, 3},
      {"a \xC3\xA9", "unexpected character '\xC3\xA9'", 2, 2, 1, 3},
      {"\xF0\x9F\x98\x80", "unexpected character '\xF0\x9F\x98\x80'", 0, 4, 1, 1},
      {"'\xC3\xA9'\n  `", "unexpected character '`'", 7, 1, 2, 3},
      {"\r`", "unexpected character '`'", 1, 1, 1, 2},
      {"a ! b", "expected '=' after '!'", 2, 1, 1, 3},
      {"!", "expected '=' after '!'", 0, 1, 1, 1},
      // Strings.
      {"'abc", "unterminated string literal", 0, 4, 1, 1},
      {"x\n  'ab\ncd", "unterminated string literal", 4, 6, 2, 3},
      {"'a\"", "unterminated string literal", 0, 3, 1, 1},
      {"\"it\\\"", "unterminated string literal", 0, 5, 1, 1},
      {"'ab\\", "unterminated string escape", 0, 4, 1, 1},
      {"'\\q'", "unsupported string escape '\\q'", 2, 1, 1, 3},
      {"'\\x41'", "unsupported string escape '\\x'", 2, 1, 1, 3},
      {"'\\U0041'", "unsupported string escape '\\U'", 2, 1, 1, 3},
      {"'\\\xC3\xA9'", "unsupported string escape '\\\xC3\xA9'", 2, 2, 1, 3},
      {"'\\u", "incomplete unicode escape", 3, 0, 1, 4},
      {"'\\u12", "incomplete unicode escape", 3, 0, 1, 4},
      {"'\\u12'", "invalid unicode escape", 5, 1, 1, 6},
      {"'\\u12g4'", "invalid unicode escape", 5, 1, 1, 6},
      {"'\\u12\xC3\xA9'", "invalid unicode escape", 5, 2, 1, 6},
      {"'\\uD800'", "invalid unicode scalar value", 3, 0, 1, 4},
      {"'\\udfff'", "invalid unicode scalar value", 3, 0, 1, 4},
      {"'\n\\uDC00'", "invalid unicode scalar value", 4, 0, 2, 3},
      // Comments.
      {"/* abc", "unterminated block comment", 0, 6, 1, 1},
      {"x /*/", "unterminated block comment", 2, 3, 1, 3},
      {"a\n /* *\n/", "unterminated block comment", 3, 6, 2, 2},
      // Numbers.
      {"1e", "expected exponent digits", 0, 2, 1, 1},
      {"1e+", "expected exponent digits", 0, 3, 1, 1},
      {"x 1.5e-y", "expected exponent digits", 2, 5, 1, 3},
      {"12Ex", "expected exponent digits", 0, 3, 1, 1},
      {"9223372036854775808", "invalid integer literal '9223372036854775808'", 0, 19, 1, 1},
      {"x - 9223372036854775809", "invalid integer literal '9223372036854775809'", 4, 19, 1, 5},
      // Past the largest double: refused, not read as infinity.
      {"1e999", "invalid float literal '1e999'", 0, 5, 1, 1},
      {"x 1e99999999999999999999", "invalid float literal '1e99999999999999999999'", 2, 22, 1, 3},
      {"0.00001e330", "invalid float literal '0.00001e330'", 0, 11, 1, 1},
      {"1.7976931348623159e308", "invalid float literal '1.7976931348623159e308'", 0, 22, 1, 1},
      {"x 99999999999999999999x", "invalid integer literal '99999999999999999999'", 2, 20, 1, 3},
      // Bytes that are not UTF-8, wherever they stand.
      {"\xFF", "unexpected character '\\xFF'", 0, 1, 1, 1},
      {"a \x80", "unexpected character '\\x80'", 2, 1, 1, 3},
      {"a\xC3", "unexpected character '\\xC3'", 1, 1, 1, 2},
      {"\xC3(", "unexpected character '\\xC3'", 0, 1, 1, 1},
      {"\xE2\x82", "unexpected character '\\xE2\\x82'", 0, 2, 1, 1},
      {"\xF0\x9F\x98x", "unexpected character '\\xF0\\x9F\\x98'", 0, 3, 1, 1},
      {"\xC0\xAF", "unexpected character '\\xC0'", 0, 1, 1, 1},
      {"\xE0\x80\x80", "unexpected character '\\xE0'", 0, 1, 1, 1},
      {"\xED\xA0\x80", "unexpected character '\\xED'", 0, 1, 1, 1},
      {"\xF4\x90\x80\x80", "unexpected character '\\xF4'", 0, 1, 1, 1},
      {"\xF5\x80\x80\x80", "unexpected character '\\xF5'", 0, 1, 1, 1},
      {"'a\xFF" "b'", "unexpected character '\\xFF'", 2, 1, 1, 3},
      {"'\\\xFF'", "unexpected character '\\xFF'", 2, 1, 1, 3},
      {"'\\u1\xFF'", "unexpected character '\\xFF'", 4, 1, 1, 5},
      {"x // \xE2\x82", "unexpected character '\\xE2\\x82'", 5, 2, 1, 6},
      {"/*\n\xC3\xA9\xFE*/", "unexpected character '\\xFE'", 5, 1, 2, 2},
      {"'\xC3\xA9", "unterminated string literal", 0, 3, 1, 1},
      {std::string("a\0b", 3), std::string("unexpected character '\0'", 24), 1, 1, 1, 2},
  };
  for (const auto& c : cases) {
    // The trace shows the input in hex because many inputs hold NUL or non-UTF-8 bytes that would
    // not print legibly.
    SCOPED_TRACE(hex_of(c.text));
    auto tokens = lex_exact(c.text);
    ASSERT_FALSE(tokens.has_value());
    const EngineError& e = tokens.error();
    // Every lexer failure in this table must be of kind GqlParse, not of some other error kind.
    EXPECT_EQ(e.kind(), ErrorKind::GqlParse);
    EXPECT_EQ(e.message(), c.message);
    // The span is compared as a whole value, so offset, length, line and column must all match.
    EXPECT_EQ(e.span(), (SourceSpan{c.offset, c.length, c.line, c.column}));
  }
}

TEST(GqlLexer, ErrorDisplayCarriesLineAndColumn) {
  // Calls `gql_lex` directly on a literal rather than through `lex_exact`, because only the
  // display format is under test.
  auto tokens = gql_lex("MATCH (n)\nRETURN n.`x`");
  ASSERT_FALSE(tokens.has_value());
  // The column counts to the backquote: "RETURN " fills columns 1 to 7, n is 8, the dot 9, and the
  // backquote 10.
  EXPECT_EQ(tokens.error().display(), "GQL parse error at line 2, column 10: unexpected character '`'");
}

// The numbering of both enums is a contract; lexing each keyword's name in lower case shows it too.
TEST(GqlLexer, KeywordNumberingIsFixed) {
  // The names are listed in enum order, not strictly alphabetical (CONTAINS before CONSTRAINT,
  // TRUE before THEN, WHERE before WHEN), because index i must equal the keyword's numeric value.
  const char* const names[] = {
      "ALTER",   "AND",    "AS",     "ASC",      "BY",    "CALL",   "CASE",   "CONTAINS", "CONSTRAINT", "CREATE",
      "DELETE",  "DESC",   "DETACH", "DISTINCT", "DROP",  "ELSE",   "END",    "ENDS",     "EXISTS",     "FALSE",
      "FOREACH", "GRAPH",  "IN",     "INDEX",    "IS",    "LIMIT",  "LOAD",   "MATCH",    "MERGE",      "NOT",
      "NULL",    "OFFSET", "ON",     "OPTIONAL", "OR",    "ORDER",  "REMOVE", "RETURN",   "SET",        "SHOW",
      "SKIP",    "STARTS", "TRUE",   "THEN",     "UNION", "UNWIND", "USE",    "WHERE",    "WHEN",       "WITH",
  };
  // Adding a keyword to the enum stops this file from compiling until the list grows to match.
  static_assert(std::size(names) == kGqlKeywordCount);
  for (std::size_t i = 0; i < kGqlKeywordCount; ++i) {
    SCOPED_TRACE(names[i]);
    std::string lower = names[i];
    // The offset arithmetic lowercases correctly only because every name consists solely of the
    // letters A to Z.
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    auto tokens = gql_lex(lower);
    ASSERT_TRUE(tokens.has_value());
    // A lone keyword must yield exactly two tokens: the keyword and Eof.
    ASSERT_EQ(tokens->size(), 2u);
    ASSERT_EQ((*tokens)[0].kind, K::Keyword);
    EXPECT_EQ(static_cast<std::size_t>((*tokens)[0].keyword()), i);
    // `gql_keyword_name` must give back the upper-case spelling, even though the input was lower
    // case.
    EXPECT_EQ(gql_keyword_name((*tokens)[0].keyword()), names[i]);
    // One letter more or less is an identifier.
    for (const std::string& near : {lower + "x", lower.substr(0, lower.size() - 1) + "_"}) {
      auto other = gql_lex(near);
      ASSERT_TRUE(other.has_value());
      // Only the first token is checked, because the longer word must not be split into a keyword
      // plus leftover letters.
      EXPECT_EQ((*other)[0].kind, K::Identifier) << near;
    }
  }
  // Lookup is by the exact word: a plural, an empty word, and a word with bytes outside ASCII all
  // have no keyword.
  EXPECT_FALSE(gql_keyword_from_word("CONSTRAINTS").has_value());
  EXPECT_FALSE(gql_keyword_from_word("").has_value());
  EXPECT_FALSE(gql_keyword_from_word("m\xC3\xA1tch").has_value());
}

TEST(GqlLexer, TokenKindNumberingIsFixed) {
  // Each text is chosen so that its first token has the kind whose fixed number is paired with it;
  // "and" stands in for every keyword at 1.
  const std::pair<const char*, int> cases[] = {
      {"x", 0},   {"and", 1}, {"1", 2},   {"1.0", 3}, {"''", 4},  {"(", 5},   {")", 6},   {"[", 7},
      {"]", 8},   {"{", 9},   {"}", 10},  {":", 11},  {",", 12},  {".", 13},  {"$", 14},  {";", 15},
      {"=", 16},  {"<>", 17}, {"<", 18},  {"<=", 19}, {">", 20},  {">=", 21}, {"-", 22},  {"->", 23},
      {"<-", 24}, {"*", 25},  {"|", 26},  {"+", 27},  {"+=", 28}, {"/", 29},  {"", 30},
  };
  for (const auto& [text, number] : cases) {
    auto tokens = gql_lex(text);
    ASSERT_TRUE(tokens.has_value()) << text;
    // `front()` is safe here because a successful lex always ends with Eof.
    EXPECT_EQ(static_cast<int>(tokens->front().kind), number) << text;
  }
}

// ---- Randomized: random bytes and token soups ----

// Line and column of byte `offset`, computed apart from the lexer: a line feed starts a line, every byte
// that does not continue a UTF-8 sequence starts a character.
std::pair<std::uint32_t, std::uint32_t> reference_position(std::string_view text, std::uint64_t offset) {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  // Stops at the text end, so an offset past it gives the position just after the last byte.
  for (std::uint64_t i = 0; i < offset && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// Checks what every run must hold; returns a description of the first breach, empty when none.
std::string check_run(std::string_view text, const Result<std::vector<GqlToken>>& run) {
  if (!run) {
    const SourceSpan& s = run.error().span();
    if (run.error().kind() != ErrorKind::GqlParse) return "error of another kind";
    // Checked as `length > size - offset` after `offset <= size`, so the subtraction cannot
    // underflow and `offset + length` cannot overflow.
    if (s.offset > text.size() || s.length > text.size() - s.offset) return "error span outside the text";
    // Errors on undecodable bytes sit where the decoded text ends, so the reference still applies.
    if (reference_position(text, s.offset) != std::pair{s.line, s.column}) return "error line/column";
    return {};
  }
  const auto& tokens = *run;
  // A successful run is never empty, because the last token must be Eof.
  if (tokens.empty() || tokens.back().kind != K::Eof) return "Eof not last";
  const SourceSpan& end = tokens.back().span;
  // Eof must sit exactly at the text end with zero length, even when the text ends in whitespace
  // or a comment.
  if (end.offset != text.size() || end.length != 0) return "Eof not at the text end";
  // Tracks the end of the previous span, so spans must rise and may not overlap, but gaps for
  // whitespace and comments are allowed.
  std::uint64_t next_free = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SourceSpan& s = tokens[i].span;
    if (i + 1 < tokens.size() && tokens[i].kind == K::Eof) return "Eof before the end";
    // Only the final Eof may be zero-length; any other empty token fails the run.
    if (i + 1 < tokens.size() && s.length == 0) return "empty token";
    if (s.offset < next_free) return "spans overlap or go back";
    if (s.offset > text.size() || s.length > text.size() - s.offset) return "span outside the text";
    if (reference_position(text, s.offset) != std::pair{s.line, s.column}) return "line/column";
    next_free = s.offset + s.length;
  }
  return {};
}

// One building block of a random soup, paired with the single token kind it must lex to.
struct SoupPiece {
  std::string text;
  GqlTokenKind kind;  // Eof for pieces that yield no token (whitespace, comments)
};

TEST(GqlLexer, RandomBytesNeverBreakTheInvariants) {
  // A fixed seed makes every round repeat exactly, and the trace prints it on failure.
  const std::uint32_t seed = 20261213;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Bytes drawn mostly from the characters the lexer treats specially, plus UTF-8 lead and continuation bytes.
  const std::string alphabet = "'\"\\/*-<>!=+.eE0123456789ua_Z \n\r\t#`$\xC3\xA9\x80\xBF\xE2\x82\xAC\xF0\x9F\xED\xFF";
  // Lengths run from 0 to 40 inclusive, so the empty text is among the inputs.
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += alphabet[pick(rng)];
    // Lexes through `lex_exact`, so the sanitizer reports any read past the random text.
    const std::string breach = check_run(text, lex_exact(text));
    // Prints the bytes in hex, since random bytes are often not printable.
    ASSERT_TRUE(breach.empty()) << breach << " for bytes " << hex_of(text);
  }
}

TEST(GqlLexer, RandomTokenSoupsLexBackToTheirPieces) {
  const std::uint32_t seed = 20261213;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Every piece is followed by a separator, because adjacent pieces could otherwise merge, e.g.
  // "<" then "-" into "<-", or "x_1" then "0" into one identifier. The line comment carries its
  // own line feed because the comment runs up to it.
  const SoupPiece pieces[] = {
      {"MATCH", K::Keyword},           {"return", K::Keyword},        {"x_1", K::Identifier},
      {"shortestPath", K::Identifier}, {"0", K::Integer},             {"9223372036854775807", K::Integer},
      {"1.5", K::Float},               {"2E-3", K::Float},            {"7e-400", K::Float},
      {"'a\\'b'", K::String},          {"\"\\u00e9\\n\"", K::String}, {"'\xC3\xA9\n'", K::String},
      {"(", K::LParen},                {")", K::RParen},              {"[", K::LBracket},
      {"]", K::RBracket},              {"{", K::LBrace},              {"}", K::RBrace},
      {":", K::Colon},                 {",", K::Comma},               {".", K::Dot},
      {"$", K::Dollar},                {";", K::Semicolon},           {"=", K::Eq},
      {"!=", K::Neq},                  {"<>", K::Neq},                {"<", K::Lt},
      {"<=", K::Le},                   {">", K::Gt},                  {">=", K::Ge},
      {"-", K::Minus},                 {"->", K::ArrowRight},         {"<-", K::ArrowLeft},
      {"*", K::Star},                  {"|", K::Pipe},                {"+", K::Plus},
      {"+=", K::PlusEq},               {"/", K::Slash},               {"/* c\xC3\xA9 */", K::Eof},
      {"// c\n", K::Eof},              {"\xE3\x80\x80", K::Eof},      {"\r\n", K::Eof},
  };
  const char* const separators[] = {" ", "\n", "\t", "\r\n", "\xC2\xA0"};
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> separator(0, std::size(separators) - 1);
  std::uniform_int_distribution<int> count(0, 30);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Each token-producing piece is recorded at the byte offset where it starts, taken before its
    // text is appended.
    std::vector<std::pair<std::uint64_t, const SoupPiece*>> expected;  // offset of each token piece
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      const SoupPiece& p = pieces[piece(rng)];
      // Whitespace and comment pieces add bytes but no expected token.
      if (p.kind != K::Eof) expected.emplace_back(text.size(), &p);
      text += p.text;
      text += separators[separator(rng)];
    }
    auto run = lex_exact(text);
    ASSERT_TRUE(run.has_value()) << run.error().display() << " for " << text;
    ASSERT_EQ(check_run(text, run), "") << text;
    // Each token-producing piece must lex to exactly one token, plus the final Eof.
    ASSERT_EQ(run->size(), expected.size() + 1) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const GqlToken& t = (*run)[i];
      EXPECT_EQ(t.kind, expected[i].second->kind) << text;
      EXPECT_EQ(t.span.offset, expected[i].first) << text;
      // The span must cover the piece exactly, so string tokens include their quotes and escapes
      // in the source length.
      EXPECT_EQ(t.span.length, expected[i].second->text.size()) << text;
    }

    // The same soup with a few bytes changed, inserted or removed may fail, but never breaks the invariants.
    std::string mutated = text;
    // Applies 1 to 3 edits, each an insertion, a replacement or a removal of one byte.
    std::uniform_int_distribution<int> edits(1, 3);
    for (int e = edits(rng); e > 0; --e) {
      // The position ranges up to the size inclusive, so an insertion can append; replacement and
      // removal skip that end position.
      const auto at = std::uniform_int_distribution<std::size_t>(0, mutated.size())(rng);
      // Any of the 256 byte values may be inserted or written, including NUL and bytes that are
      // not UTF-8.
      const char byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 1:
          if (at < mutated.size()) mutated[at] = byte;
          break;
        default:
          if (at < mutated.size()) mutated.erase(at, 1);
          break;
      }
    }
    // The edited text may fail to lex; `check_run` accepts either outcome as long as the spans and
    // positions hold.
    const std::string breach = check_run(mutated, lex_exact(mutated));
    ASSERT_TRUE(breach.empty()) << breach << " for bytes " << hex_of(mutated);
  }
}

}  // namespace
}  // namespace velvaroot
