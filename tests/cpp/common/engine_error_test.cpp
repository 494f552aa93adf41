/*
 * Tests the engine's error value: the display text of each constructor, the debug form in compact
 * and multi-line styles, Result as a value-or-error return, and how copying, comparing and moving
 * errors behave. Each expectation is an exact string or field value.
 */
#include "common/engine_error.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace velvaroot {
namespace {

TEST(EngineError, DisplayTexts) {
  const SourceSpan span{10, 4, 3, 7};
  struct Case {
    EngineError error;
    const char* text;
  };
  const Case cases[] = {
      {EngineError::database_closed(), "database is closed"},
      {EngineError::txn_closed(), "transaction is closed"},
      {EngineError::compaction_cancelled(), "compaction cancelled by callback"},
      {EngineError::invalid_operation(""), "invalid operation: "},
      {EngineError::corrupt_record("bad"), "corrupt record: bad"},
      {EngineError::corrupt_wal("x"), "corrupt WAL: x"},
      {EngineError::serialization("s"), "serialization error: s"},
      {EngineError::manifest("m"), "manifest error: m"},
      {EngineError::database_not_found("/p"), "database not found: /p"},
      {EngineError::txn_conflict("c"), "transaction conflict: c"},
      {EngineError::invalid_cursor("k"), "invalid cursor: k"},
      {EngineError::wal_sync_failed("w"), "WAL sync failed: w"},
      {EngineError::io_errno(2), "I/O error: No such file or directory (os error 2)"},
      {EngineError::io_message("disk gone"), "I/O error: disk gone"},
      {EngineError::gql_parse("unexpected token", span), "GQL parse error at line 3, column 7: unexpected token"},
      {EngineError::gql_unsupported("CALL", "not here", span),
       "unsupported GQL feature 'CALL' at line 3, column 7: not here"},
      {EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, "no anchor", span),
       "GQL semantic error FullScanNotAllowed at line 3, column 7: no anchor"},
      {EngineError::gql_parameter("limit", "integer", "got text", span),
       "GQL parameter error for $limit at line 3, column 7 (expected integer): got text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(EngineError, DebugForms) {
  EXPECT_EQ(EngineError::database_closed().debug_repr(), "DatabaseClosed");
  // The debug form escapes a quote as \" and a newline as \n inside the quoted message.
  EXPECT_EQ(EngineError::corrupt_record("a \"q\"\n").debug_repr(), "CorruptRecord(\"a \\\"q\\\"\\n\")");
  EXPECT_EQ(EngineError::gql_parse("m", SourceSpan{1, 2, 3, 4}).debug_repr(),
            "GqlParse { message: \"m\", span: SourceSpan { offset: 1, length: 2, line: 3, column: 4 } }");
  // debug_repr(true) prints one field per line with four-space indents and a trailing comma, and
  // nests the span the same way. A default span prints all zeros.
  EXPECT_EQ(EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias, "m", {}).debug_repr(true),
            "GqlSemantic {\n    code: DuplicateAlias,\n    message: \"m\",\n    span: SourceSpan {\n        offset: 0,\n"
            "        length: 0,\n        line: 0,\n        column: 0,\n    },\n}");
}

TEST(EngineError, ResultCarriesErrorsAsValues) {
  auto divide = [](int a, int b) -> Result<int> {
    // fail() turns the error into a Result holding no value, while the plain int return converts
    // to a Result that has one.
    if (b == 0) return fail(EngineError::invalid_operation("division by zero"));
    return a / b;
  };
  ASSERT_TRUE(divide(6, 3).has_value());
  EXPECT_EQ(*divide(6, 3), 2);
  const auto failed = divide(1, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(failed.error().display(), "invalid operation: division by zero");
}

// Errors are values: a copy is equal and independent of its source, equality looks at every field, and
// an error moved from is still safe to read.
TEST(EngineError, CopiesCompareAndMovesAsValues) {
  // Neighbouring entries differ in one field only: the message, the kind with the same message,
  // the message against the errno, the span column, the semantic code, the expected type or the
  // feature name. Each pair checks that equality compares that field.
  const std::vector<EngineError> errors = {
      EngineError::database_closed(),
      EngineError::invalid_operation(""),
      EngineError::invalid_operation("x"),
      EngineError::internal_fault("x"),
      EngineError::io_message(EngineError::io_errno(ENOENT).message()),
      EngineError::io_errno(ENOENT),
      EngineError::gql_parse("m", SourceSpan{1, 2, 3, 4}),
      EngineError::gql_parse("m", SourceSpan{1, 2, 3, 5}),
      EngineError::gql_semantic(GqlSemanticCode::UnknownVariable, "m", {}),
      EngineError::gql_semantic(GqlSemanticCode::DuplicateAlias, "m", {}),
      EngineError::gql_parameter("p", "INT", "m", {}),
      EngineError::gql_parameter("p", "STRING", "m", {}),
      EngineError::gql_unsupported("f", "m", {}),
      EngineError::gql_unsupported("g", "m", {}),
  };
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(errors[i].debug_repr());
    // Each error must equal only itself across the whole list.
    for (std::size_t j = 0; j < errors.size(); ++j) EXPECT_EQ(errors[i] == errors[j], i == j) << j;

    EngineError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    EXPECT_EQ(copy.display(), errors[i].display());
    copy = EngineError::txn_closed();
    EXPECT_EQ(copy, EngineError::txn_closed());
    copy = errors[i];
    // Assigning through a reference to itself is self-assignment, which must leave the value
    // intact.
    const EngineError& same = copy;
    copy = same;
    EXPECT_EQ(copy, errors[i]);

    EngineError moved = std::move(copy);
    EXPECT_EQ(moved, errors[i]);
    EXPECT_EQ(moved.debug_repr(), errors[i].debug_repr());
    // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from error reads as is part of its contract
    EXPECT_EQ(copy.kind(), errors[i].kind());
    // A moved-from error keeps its kind but reads as an empty message with errno 0.
    EXPECT_EQ(copy.message(), "");
    EXPECT_EQ(copy.os_errno(), 0);
  }
}

}  // namespace
}  // namespace velvaroot
