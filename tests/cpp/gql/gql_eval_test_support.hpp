// Shared by the evaluator tests: an evaluation context with one alias of each kind, spans that tell operands
// apart, and checks of an outcome against an expected value or an exact error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql_ast_builders.hpp"

namespace velvaroot::gql_eval_testing {

using namespace gql_testing;

// The expression with its own span, so an error can be traced to the operand that caused it.
inline GqlExpr At(GqlExpr e, std::uint64_t offset) {
  e.span = Sp(offset, 1);
  return e;
}

inline GqlValue UIntV(std::uint64_t v) {
  return GqlValue(v);
}
inline GqlValue IntV(std::int64_t v) {
  return GqlValue(v);
}
inline GqlValue FloatV(double v) {
  return GqlValue(v);
}
inline GqlValue StrV(std::string v) {
  return GqlValue(std::move(v));
}
inline GqlValue ListV(std::vector<GqlValue> items) {
  return GqlValue(GqlValueList(std::move(items)));
}

// Aliases n (Node), r (Edge), p (Path), s (Scalar); rows and parameters filled by each test.
struct EvalFixture {
  GqlAliasKinds aliases{
      {"n", GqlAliasKind::Node}, {"r", GqlAliasKind::Edge}, {"p", GqlAliasKind::Path}, {"s", GqlAliasKind::Scalar}};
  GqlParamMap params;
  GqlRowColumns columns;
  std::vector<GqlValue> row;

  // Adds a column holding `value`.
  void set(GqlRowColumnKey key, GqlValue value) {
    columns[std::move(key)] = row.size();
    row.push_back(std::move(value));
  }

  GqlEvalContext context() const {
    GqlEvalContext c;
    c.current = GqlEvalRow{&columns, row};
    c.aliases = &aliases;
    c.params = &params;
    return c;
  }

  GqlEvalOutcome eval(const GqlExpr& e) const { return gql_eval_expr(e, context()); }
};

inline std::string outcome_text(const GqlEvalOutcome& o) {
  if (const auto* e = std::get_if<EngineError>(&o)) return "error " + e->debug_repr();
  if (const auto* a = std::get_if<GqlBoundAlias>(&o)) return "bound alias " + a->name;
  return "a value";
}

inline void expect_value(const GqlEvalOutcome& o, const GqlValue& expected, const std::string& what) {
  const auto* v = std::get_if<GqlValue>(&o);
  ASSERT_NE(v, nullptr) << what << ": got " << outcome_text(o);
  EXPECT_TRUE(*v == expected) << what;
  // Same kinds at every level: Int 1 must not come back as UInt 1 or Float 1.0.
  EXPECT_TRUE(gql_eval_values_equal(*v, expected)) << what;
}

struct ExpectedError {
  ErrorKind kind = ErrorKind::GqlSemantic;
  std::string message;
  SourceSpan span{};  // compared for the GQL kinds only
};

inline ExpectedError Semantic(std::string message, std::uint64_t offset) {
  return {ErrorKind::GqlSemantic, std::move(message), Sp(offset, 1)};
}
inline ExpectedError InvalidOp(std::string message) {
  return {ErrorKind::InvalidOperation, std::move(message), {}};
}

inline void expect_error(const GqlEvalOutcome& o, const ExpectedError& expected, const std::string& what) {
  const auto* e = std::get_if<EngineError>(&o);
  ASSERT_NE(e, nullptr) << what << ": got " << outcome_text(o);
  EXPECT_EQ(e->kind(), expected.kind) << what << ": " << e->debug_repr();
  EXPECT_EQ(e->message(), expected.message) << what;
  if (expected.kind == ErrorKind::GqlSemantic) {
    EXPECT_EQ(e->semantic_code(), GqlSemanticCode::InvalidReturnExpression) << what;
  }
  if (expected.kind == ErrorKind::GqlSemantic || expected.kind == ErrorKind::GqlParameter) {
    EXPECT_EQ(e->span(), expected.span) << what << ": span offset " << e->span().offset;
  }
}

}  // namespace velvaroot::gql_eval_testing
