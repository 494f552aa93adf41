// Helpers of the read tests: a GQL text parsed and prepared, lowered with given options, and error
// comparison by kind, code or feature, message and span.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"
#include "gql/lower/read.hpp"

namespace velvaroot::gql_read_testing {

inline Result<GqlPreparedRead> prepare(const std::string& text, const GqlParamMap& params = {}) {
  auto parsed = gql_parse(text, gql_testing::Limits());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto* query = std::get_if<GqlQuery>(&parsed->body);
  if (query == nullptr) return std::unexpected(EngineError::invalid_operation("not a read query: " + text));
  return gql_prepare_read_statement(std::move(*query), params);
}

inline Result<GqlLoweredRead> lower(const std::string& text, const GqlParamMap& params = {},
                                    const GqlExecutionOptions& options = {}) {
  auto prepared = prepare(text, params);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return gql_lower_read_statement(*prepared, params, options);
}

inline const GraphRowQuery& row_query(const GqlLoweredRead& read) {
  return std::get<GqlGraphRowTarget>(read.target).query;
}

// The span of the first occurrence of `part` in a one-line `text`.
inline SourceSpan span_of(const std::string& text, const std::string& part, std::size_t from = 0) {
  const std::size_t at = text.find(part, from);
  EXPECT_NE(at, std::string::npos) << part;
  return SourceSpan{at, part.size(), 1, static_cast<std::uint32_t>(at + 1)};
}

inline std::string span_text(const SourceSpan& s) {
  return std::to_string(s.offset) + "+" + std::to_string(s.length) + "@" + std::to_string(s.line) + ":" +
         std::to_string(s.column);
}

// A GQL semantic error with its code, message and span.
inline void expect_semantic(const EngineError& e, GqlSemanticCode code, const std::string& message,
                            const SourceSpan& span) {
  EXPECT_EQ(e.kind(), ErrorKind::GqlSemantic) << e.debug_repr();
  EXPECT_EQ(e.semantic_code(), code) << e.debug_repr();
  EXPECT_EQ(e.message(), message);
  EXPECT_EQ(span_text(e.span()), span_text(span));
}

}  // namespace velvaroot::gql_read_testing
