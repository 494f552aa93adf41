// Tokens of GQL text: their kinds, the reserved keywords and the token record the lexer hands the parser.
//
// Both enums are numbered for good: diagnostics, tests and the parser's tables name kinds and keywords by
// position, so new members go at the end and nothing is reordered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/engine_error.hpp"

namespace velvaroot {

enum class GqlTokenKind : std::uint8_t {
  Identifier,  // a word that is not a keyword, text as written
  Keyword,     // one of GqlKeyword, matched ignoring ASCII case
  Integer,     // decimal digits, signed 64-bit value
  Float,       // digits with a fraction or an exponent
  String,      // quoted text, escapes decoded
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  Dot,
  Dollar,
  Semicolon,
  Eq,
  Neq,  // <> and != alike
  Lt,
  Le,
  Gt,
  Ge,
  Minus,
  ArrowRight,  // ->
  ArrowLeft,   // <-
  Star,
  Pipe,
  Plus,
  PlusEq,
  Slash,
  Eof,
};

// The reserved words. The order is not quite alphabetical (CONTAINS before CONSTRAINT, TRUE before THEN,
// WHERE before WHEN) and stays that way. Every other word, the grammar's soft words (PROPERTY, KIND, TYPE,
// NODE, ...) and function names included, lexes as an Identifier.
enum class GqlKeyword : std::uint8_t {
  ALTER,
  AND,
  AS,
  ASC,
  BY,
  CALL,
  CASE,
  CONTAINS,
  CONSTRAINT,
  CREATE,
  DELETE,
  DESC,
  DETACH,
  DISTINCT,
  DROP,
  ELSE,
  END,
  ENDS,
  EXISTS,
  FALSE,
  FOREACH,
  GRAPH,
  IN,
  INDEX,
  IS,
  LIMIT,
  LOAD,
  MATCH,
  MERGE,
  NOT,
  NULL_,  // NULL is a macro
  OFFSET,
  ON,
  OPTIONAL,
  OR,
  ORDER,
  REMOVE,
  RETURN,
  SET,
  SHOW,
  SKIP,
  STARTS,
  TRUE,
  THEN,
  UNION,
  UNWIND,
  USE,
  WHERE,
  WHEN,
  WITH,
};

inline constexpr std::size_t kGqlKeywordCount = 50;

// The keyword's upper-case spelling ("MATCH", "NULL").
std::string_view gql_keyword_name(GqlKeyword keyword) noexcept;
// The keyword spelled by `word`, ignoring ASCII case; none for any other word.
std::optional<GqlKeyword> gql_keyword_from_word(std::string_view word) noexcept;
// The kind's name as declared ("Identifier", "ArrowLeft", "Eof").
std::string_view gql_token_kind_name(GqlTokenKind kind) noexcept;

// One token and the text it came from. The payload's alternative follows the kind: GqlKeyword for Keyword,
// the text for Identifier and String (decoded, owned by the token), int64 for Integer, double for Float,
// nothing for punctuation and Eof. The accessors assume the matching kind.
struct GqlToken {
  using Payload = std::variant<std::monostate, GqlKeyword, std::string, std::int64_t, double>;

  GqlTokenKind kind = GqlTokenKind::Eof;
  Payload payload;
  SourceSpan span;

  GqlKeyword keyword() const { return std::get<GqlKeyword>(payload); }
  const std::string& text() const { return std::get<std::string>(payload); }
  std::int64_t integer() const { return std::get<std::int64_t>(payload); }
  double number() const { return std::get<double>(payload); }

  bool is(GqlTokenKind k) const noexcept { return kind == k; }
  bool is_keyword(GqlKeyword k) const noexcept {
    return kind == GqlTokenKind::Keyword && std::get<GqlKeyword>(payload) == k;
  }

  friend bool operator==(const GqlToken&, const GqlToken&) = default;
};

}  // namespace velvaroot
