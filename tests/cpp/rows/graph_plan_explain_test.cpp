// The logical explain of graph-row requests: row operations in their fixed order and texts, notes with the
// time-point source and cap pressure, the page limit left under a logical row limit, the cursor message,
// sorted unique warnings and the fingerprint text.
#include <gtest/gtest.h>

#include "graph_row_request_builders.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/plan_explain.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Collects the kinds in row order, so a whole operation sequence is compared in one expectation.
std::vector<std::string> op_kinds(const GraphRowExplain& e) {
  std::vector<std::string> out;
  for (const GraphRowOp& op : e.row_ops) out.push_back(op.kind);
  return out;
}

// Returns the first operation of the given kind; when none exists it records a non-fatal failure
// and hands back a static default operation, so the caller's read of detail still has an object
// and the test goes on.
const GraphRowOp& op(const GraphRowExplain& e, std::string_view kind) {
  for (const GraphRowOp& o : e.row_ops) {
    if (o.kind == kind) return o;
  }
  static const GraphRowOp none;
  ADD_FAILURE() << "no row op " << kind;
  return none;
}

TEST(GraphPlanExplain, PlainRequestHasTheFiveBaseOperationsAndStandaloneNotes) {
  auto compiled = graph_row_compile_standalone(SimpleQuery());
  ASSERT_TRUE(compiled) << compiled.error().display();
  GraphRowExplainBuilder builder;
  // The warnings arrive unsorted and with a duplicate; the explain is expected to sort them and
  // keep one of each, giving two entries.
  explain_push_warning(builder, "MissingReadyIndex");
  explain_push_warning(builder, "FullScanRequiresOptIn");
  explain_push_warning(builder, "MissingReadyIndex");
  // A run context carrying only the epoch, with no stats pointer, yields the standalone notes
  // checked below.
  const GraphRowExplain e = graph_row_logical_plan_explain(*compiled, 1234, GraphRowRunContext{1234}, &builder, nullptr);

  EXPECT_EQ(op_kinds(e), (std::vector<std::string>{"ResidualFilter", "Order", "CursorSeek", "SkipLimit",
                                                   "FinalProjection"}));
  EXPECT_EQ(op(e, "ResidualFilter").detail, "none");
  EXPECT_EQ(op(e, "Order").detail,
            "explicit_order=false; order_items=0; stable logical row key is always the deterministic tie-breaker");
  EXPECT_EQ(op(e, "CursorSeek").detail,
            "cursor_supplied=false; seek compares final (order_atoms, logical_row_key), not physical frontier state");
  EXPECT_EQ(e.warnings, (std::vector<std::string>{"FullScanRequiresOptIn", "MissingReadyIndex"}));
  EXPECT_EQ(e.summaries.warnings, e.warnings);
  // The fingerprint text is 32 lowercase hexadecimal characters.
  EXPECT_EQ(e.fingerprint.size(), 32u);
  EXPECT_EQ(e.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(e.cursor.supplied);
  // rfind with position 0 is a prefix test: it returns 0 only when the message starts with the
  // text.
  EXPECT_EQ(e.cursor.message.rfind("no cursor supplied", 0), 0u);
  EXPECT_EQ(e.summaries.rows_planned, 3u);  // two node patterns, one piece
  EXPECT_NE(std::find(e.notes.begin(), e.notes.end(),
                      "cap pressure: standalone explain reports configured caps and planned operations without "
                      "materializing rows"),
            e.notes.end());
  EXPECT_NE(std::find(e.notes.begin(), e.notes.end(),
                      "effective_at_epoch source: resolved once at operation start for page 1"),
            e.notes.end());
  ASSERT_EQ(e.plan.size(), 5u);  // four need classes and the final projection
  EXPECT_EQ(e.plan[0].kind, "ProjectionNeeds");
  EXPECT_EQ(e.plan[0].detail.rfind("need_class=verifier; node_aliases=[", 0), 0u);
  EXPECT_EQ(e.plan[4].detail,
            "final page hydration/projection only; output_mode=Ids; include_vectors=false; compact_rows=false; "
            "columns=[\"a\", \"b\", \"e\"]");
}

TEST(GraphPlanExplain, OptionalVariableLengthAndPathOperationsAndTheCursorForms) {
  GraphRowQuery q = SimpleQuery();
  q.nodes.push_back(Node("c"));
  q.nodes.push_back(Node("d"));
  // The outer optional group holds an edge and a nested optional group with a 1..2 hop piece, so
  // two groups and one variable-length piece are counted.
  q.pieces.push_back(Opt({Edge("b", "c"), Opt({Hops("c", "d", 1, 2)})}));
  q.where_ = EBool(true);
  auto compiled = graph_row_compile_standalone(q);
  ASSERT_TRUE(compiled) << compiled.error().display();
  // The cursor message below shows what these positional values carry: epoch 99 from the cursor,
  // original skip 0, page sequence 3 and 7 rows emitted after the skip.
  GraphRowRunContext run{99, 0, true, 3, 7, 7};
  // Read through the note checked below, these positional stats print as rows_returned=5,
  // rows_after_filter=6, rows_seen_for_page=7, intermediate_bindings_peak=8, frontier_peak=9,
  // paths_enumerated=10 and next_cursor=true.
  GraphRowRunStats stats{5, 6, 7, 8, 9, 10, true};
  const GraphRowExplain e = graph_row_logical_plan_explain(*compiled, 99, run, nullptr, &stats);
  EXPECT_EQ(op_kinds(e), (std::vector<std::string>{"OptionalApply", "VariableLengthPath", "ResidualFilter", "Order",
                                                   "CursorSeek", "SkipLimit", "FinalProjection"}));
  EXPECT_EQ(op(e, "OptionalApply").detail.rfind("groups=2; ", 0), 0u);
  EXPECT_EQ(op(e, "VariableLengthPath").detail.rfind("pieces=1; ", 0), 0u);
  EXPECT_EQ(e.cursor.message,
            "final-row cursor supplied; page_sequence=3, original_skip=0, rows_emitted_after_skip=7, "
            "effective_at_epoch=99 came from cursor and fingerprints were validated");
  EXPECT_NE(std::find(e.notes.begin(), e.notes.end(), "effective_at_epoch source: cursor payload"), e.notes.end());
  EXPECT_NE(std::find(e.notes.begin(), e.notes.end(),
                      "cap pressure: frontier_peak=9, intermediate_bindings_peak=8, paths_enumerated=10, "
                      "rows_after_filter=6, rows_seen_for_page=7, rows_returned=5, next_cursor=true"),
            e.notes.end());
}

TEST(GraphPlanExplain, PageLimitLeftUnderALogicalRowLimit) {
  auto compiled = graph_row_compile_standalone(SimpleQuery());
  ASSERT_TRUE(compiled);
  compiled->page_limit = 100;
  compiled->logical_row_limit = 10;
  // With 100 per page under a logical limit of 10: after 4 rows emitted, 10 - 4 = 6 remain; after
  // 12 the result stops at 0 instead of wrapping; with no logical limit the full 100 applies.
  EXPECT_EQ(graph_row_effective_page_limit(*compiled, 4), 6u);
  EXPECT_EQ(graph_row_effective_page_limit(*compiled, 12), 0u);
  compiled->logical_row_limit.reset();
  EXPECT_EQ(graph_row_effective_page_limit(*compiled, 12), 100u);
  const GraphRowExplain e = graph_row_logical_plan_explain(*compiled, 0, GraphRowRunContext{}, nullptr, nullptr);
  EXPECT_EQ(op(e, "SkipLimit").detail,
            "skip=0, logical_limit=None, rows_emitted_before_page=0, effective_page_limit=100, requested_page_limit=100, "
            "max_page_limit=10000");
  EXPECT_EQ(explain_text_list(std::vector<std::string>{"a\"b", "t\tx\x01"}), "[\"a\\\"b\", \"t\\tx\\u{1}\"]");
}

}  // namespace
}  // namespace velvaroot
