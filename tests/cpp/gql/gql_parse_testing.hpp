// Helpers for parser tests: parse whole statements or a lone expression, strip spans so that tables can
// state tree shapes without positions, and compare errors by kind, feature, message and span.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "gql/parser/ast.hpp"
#include "gql/parser/ast_fields.hpp"
#include "gql/parser/lexer.hpp"
#include "gql/parser/parser.hpp"
#include "gql/parser/parser_internal.hpp"

namespace velvaroot::gql_testing {

// Sets every span of the tree to zero, so two trees compare by shape and content only. Test trees are
// small: plain recursion is fine here.
template <class T>
void StripSpans(T& node) {
  using namespace gql_ast_fields;
  if constexpr (std::is_same_v<T, SourceSpan>) {
    node = SourceSpan{};
  } else if constexpr (kLeaf<T>) {
    return;
  } else if constexpr (std::is_same_v<T, GqlBox<GqlExpr>> || std::is_same_v<T, GqlBox<GqlQueryBlock>>) {
    if (node) StripSpans(*node);
  } else if constexpr (IsVector<T>::value) {
    for (auto& item : node) StripSpans(item);
  } else if constexpr (IsOptional<T>::value) {
    if (node) StripSpans(*node);
  } else if constexpr (IsVariant<T>::value) {
    std::visit([](auto& alt) { StripSpans(alt); }, node);
  } else {
    std::apply([](auto&... f) { (StripSpans(f), ...); }, fields(node));
  }
}

template <class T>
T Stripped(T node) {
  StripSpans(node);
  return node;
}

inline GqlParseLimits Limits(std::uint64_t depth = 256, std::uint64_t items = 10000, std::uint64_t bytes = 1 << 20) {
  return GqlParseLimits{bytes, depth, items};
}

// One expression that must take the whole text.
inline Result<GqlExpr> ParseExpr(std::string_view text, const GqlParseLimits& limits = Limits()) {
  auto tokens = gql_lex(text);
  if (!tokens) return fail(tokens.error());
  GqlParser p;
  p.tokens = std::move(*tokens);
  p.text = text;
  p.limits = limits;
  auto e = gql_parse_expr(p, 0);
  if (!e) return fail(e.error());
  if (!gql_at_eof(p))
    return fail(EngineError::gql_parse("test: expression did not take the whole text", p.current().span));
  return std::move(e->expr);
}

// Span expectations that name only offset and length (line and column follow from a one-line text).
struct At {
  std::uint64_t offset;
  std::uint64_t length;
};

inline SourceSpan OneLine(At at) {
  return SourceSpan{at.offset, at.length, 1, static_cast<std::uint32_t>(at.offset + 1)};
}

struct ExpectedError {
  ErrorKind kind;
  std::string feature;  // GqlUnsupported only
  std::string message;
  At at;
};

inline ExpectedError Parse(std::string message, At at) {
  return {ErrorKind::GqlParse, "", std::move(message), at};
}
inline ExpectedError Unsupported(std::string feature, std::string message, At at) {
  return {ErrorKind::GqlUnsupported, std::move(feature), std::move(message), at};
}

inline void ExpectError(const EngineError& got, const ExpectedError& want, std::string_view text) {
  SCOPED_TRACE(std::string(text));
  EXPECT_EQ(got.kind(), want.kind) << got.debug_repr();
  EXPECT_EQ(got.message(), want.message);
  if (want.kind == ErrorKind::GqlUnsupported) {
    EXPECT_EQ(got.name(), want.feature);
  }
  EXPECT_EQ(got.span(), OneLine(want.at)) << got.debug_repr();
}

// The offset of the n-th (0-based) occurrence of `needle` in `text`.
inline std::uint64_t Pos(std::string_view text, std::string_view needle, int nth = 0) {
  std::size_t at = text.find(needle);
  while (nth-- > 0 && at != std::string_view::npos) at = text.find(needle, at + 1);
  EXPECT_NE(at, std::string_view::npos) << needle << " not in " << text;
  return at;
}

}  // namespace velvaroot::gql_testing
