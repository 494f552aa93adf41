// Helpers of the graph-type tests: parse a graph-type statement, and compare an error with the kind, code,
// message and span a schema map refusal carries.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"

namespace velvaroot::gql_schema_testing {

using gql_testing::At;
using gql_testing::OneLine;
using gql_testing::Pos;

inline GqlGraphTypeStatement ParseGraphType(std::string_view text) {
  auto parsed = gql_parse(text, gql_testing::Limits());
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  if (!parsed) return GqlGraphTypeStatement{GqlGraphTypeDropCurrent{}};
  return std::move(std::get<GqlGraphTypeStatement>(parsed->body));
}

// The items of an ALTER ADD / SET or CHECK statement.
inline const std::vector<GqlSchemaItem>& ItemsOf(const GqlGraphTypeStatement& statement) {
  if (const auto* check = std::get_if<GqlGraphTypeCheck>(&statement)) return check->items;
  return std::get<GqlGraphTypeAlter>(statement).items;
}

// A GqlSemantic InvalidParameter error with this message at this one-line span.
inline void ExpectInvalidParameter(const EngineError& got, std::string_view message, At at, std::string_view text) {
  SCOPED_TRACE(std::string(text));
  EXPECT_EQ(got.kind(), ErrorKind::GqlSemantic) << got.debug_repr();
  EXPECT_EQ(got.semantic_code(), GqlSemanticCode::InvalidParameter) << got.debug_repr();
  EXPECT_EQ(got.message(), message);
  EXPECT_EQ(got.span(), OneLine(at)) << got.debug_repr();
}

}  // namespace velvaroot::gql_schema_testing
