// A resumed cursor against the request it comes back with: decoding after the page check, fingerprints in
// their order, and the keys against the request's ORDER BY items and key columns.
#include <gtest/gtest.h>

#include "rows/plan/cursor_checks.hpp"
#include "rows/plan/stage_kind_names.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Maps success to "ok" and otherwise returns the message, checking on the way that every refusal
// has kind InvalidCursor, so each table below also checks the error kind.
std::string error_of(const Status& s) {
  if (s) return "ok";
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidCursor) << s.error().message();
  return s.error().message();
}

TEST(GraphRowCursorChecks, DecodingRunsThePageCheckFirst) {
  GraphRowCursor c;
  // A one-atom logical row key makes this cursor's payload larger than the minimum, which the size
  // check further down needs.
  c.page_sequence = 2;
  c.logical_row_key = {atom_of(NodeRef(4))};
  const std::string token = *graph_row_cursor_encode(c, 4096);
  GraphRowOptions options;
  options.max_cursor_bytes = 4096;

  // A limit of 0 is refused although the token is valid, showing the page check runs before the
  // token is read.
  GraphPageRequest page{.skip = 0, .limit = 0, .cursor = token};
  auto refused = graph_row_cursor_decode(page, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row page limit must be > 0");

  page.limit = 5;
  page.cursor.reset();
  // No cursor text decodes to success holding an empty optional, not to an error.
  auto none = graph_row_cursor_decode(page, options);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  page.cursor = token;
  auto cursor = graph_row_cursor_decode(page, options);
  ASSERT_TRUE(cursor) << cursor.error().message();
  ASSERT_TRUE(cursor->has_value());
  EXPECT_EQ((*cursor)->page_sequence, 2u);

  // At the minimum payload size this token, which carries a key atom, no longer fits and is
  // refused from its text length before any decoding.
  options.max_cursor_bytes = kGraphRowCursorMinPayload;
  auto too_long = graph_row_cursor_decode(page, options);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "encoded graph row cursor is too large to decode within max_cursor_bytes 125");
  // A short text passes the size check, and its first invalid character then fails base64url
  // decoding.
  page.cursor = "vrr32c1_!!";
  EXPECT_EQ(graph_row_cursor_decode(page, options).error().message(), "invalid base64url cursor byte");
}

TEST(GraphRowCursorChecks, FingerprintsAreComparedInOrder) {
  // The request's four fingerprints; each cursor below matches them up to some position and
  // differs from there on.
  const GraphRowFingerprints current{1, 2, 3, 4};
  auto cursor_with = [](GraphFingerprint q, GraphFingerprint o, GraphFingerprint out, GraphFingerprint p) {
    GraphRowCursor c;
    c.query_fingerprint = q;
    c.order_fingerprint = o;
    c.output_fingerprint = out;
    c.params_fingerprint = p;
    return c;
  };
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(cursor_with(1, 2, 3, 4), current)), "ok");
  // When several fingerprints differ, the first in the order query, order, output, params is the
  // one named.
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(cursor_with(9, 9, 9, 9), current)),
            "query fingerprint mismatch");
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(cursor_with(1, 9, 9, 9), current)),
            "order fingerprint mismatch");
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(cursor_with(1, 2, 9, 9), current)),
            "output fingerprint mismatch");
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(cursor_with(1, 2, 3, 9), current)),
            "params fingerprint mismatch");
  // All 128 bits count.
  EXPECT_EQ(error_of(graph_row_cursor_check_fingerprints(
                cursor_with(1 | (static_cast<GraphFingerprint>(1) << 127), 2, 3, 4), current)),
            "query fingerprint mismatch");
}

TEST(GraphRowCursorChecks, KeysMustBeKeysTheRequestsRowsCouldHave) {
  // A query with a non-null node n, a nullable node m and a non-null hidden occurrence slot,
  // ordered by n's weight descending and then by n itself.
  CompiledGraphRowQuery q;
  const GraphSlotRef n = *q.scope.assign_alias("n", GraphRowSlotKind::Node, false);
  ASSERT_TRUE(q.scope.assign_alias("m", GraphRowSlotKind::Node, true));
  ASSERT_TRUE(q.scope.assign_hidden("__hidden_edge_occurrence_0", false));
  q.compiled_order_by = {
      GraphCompiledOrderItem{CompiledGraphExpr(CompiledNodeField{n, GraphNodeField::Weight}), GraphOrderDirection::Desc},
      GraphCompiledOrderItem{CompiledGraphExpr(CompiledBinding{n}), GraphOrderDirection::Asc}};
  // Ten logical rows at most; a cursor that has already emitted ten after the skip has nothing
  // left to resume.
  q.logical_row_limit = 10;

  // A valid cursor: one row short of the limit, one order atom per ORDER BY item, and one logical
  // row key atom per slot in assignment order: n, then m as null, then the hidden column as an
  // edge.
  auto good = [] {
    GraphRowCursor c;
    c.rows_emitted_after_skip = 9;
    c.order_key = {atom_of(F(0.5)), atom_of(NodeRef(1))};
    c.logical_row_key = {atom_of(NodeRef(1)), GraphSortAtom{}, atom_of(EdgeRef(3))};
    return c;
  };
  // Each case edits a copy of the valid cursor; order key atoms are numbered from 1 in messages,
  // and row key mismatches name the slot's alias. A null atom is accepted for the weight
  // expression, and the hidden column takes a path as well as an edge.
  const struct {
    const char* name;
    void (*change)(GraphRowCursor&);
    const char* message;
  } cases[] = {
      {"well formed", [](GraphRowCursor&) {}, "ok"},
      {"null order atom for a number", [](GraphRowCursor& c) { c.order_key[0] = GraphSortAtom{}; }, "ok"},
      {"path in a hidden occurrence column",
       [](GraphRowCursor& c) { c.logical_row_key[2] = atom_of(PathOf({1, 2}, {3})); }, "ok"},
      {"limit reached", [](GraphRowCursor& c) { c.rows_emitted_after_skip = 10; },
       "cursor has already exhausted the logical row limit"},
      {"order atoms missing", [](GraphRowCursor& c) { c.order_key.pop_back(); },
       "cursor sort key has 1 atom(s), expected 2"},
      {"key atoms extra", [](GraphRowCursor& c) { c.logical_row_key.push_back(GraphSortAtom{}); },
       "cursor logical row key has 4 atom(s), expected 3"},
      {"null in a non-null column", [](GraphRowCursor& c) { c.logical_row_key[0] = GraphSortAtom{}; },
       "cursor logical row key atom does not match slot 'n'"},
      {"edge id in a node column", [](GraphRowCursor& c) { c.logical_row_key[1] = atom_of(EdgeRef(1)); },
       "cursor logical row key atom does not match slot 'm'"},
      {"node id in a hidden column", [](GraphRowCursor& c) { c.logical_row_key[2] = atom_of(NodeRef(1)); },
       "cursor logical row key atom does not match slot '__hidden_edge_occurrence_0'"},
      {"string for a number", [](GraphRowCursor& c) { c.order_key[0] = atom_of(S("x")); },
       "cursor order key atom 1 does not match order expression result kind"},
      {"null for a non-null binding", [](GraphRowCursor& c) { c.order_key[1] = GraphSortAtom{}; },
       "cursor order key atom 2 does not match order expression result kind"},
  };
  for (const auto& c : cases) {
    GraphRowCursor cursor = good();
    c.change(cursor);
    EXPECT_EQ(error_of(graph_row_cursor_check_sort_key(cursor, q)), c.message) << c.name;
  }

  // An ORDER BY item bound to path slot 5, which the scope never assigned.
  q.compiled_order_by.push_back(
      GraphCompiledOrderItem{CompiledGraphExpr(CompiledBinding{GraphSlotRef{5, GraphRowSlotKind::Path}})});
  GraphRowCursor cursor = good();
  // One more null atom keeps the counts equal, so the refusal comes from the missing slot and not
  // from the count.
  cursor.order_key.push_back(GraphSortAtom{});
  EXPECT_EQ(error_of(graph_row_cursor_check_sort_key(cursor, q)), "cursor order binding slot is not in schema");
}

// Stage kinds are named in order and joined by '>', Project naming its With or Return form in
// parentheses; no stages give an empty string.
TEST(GraphPipelineStageNames, JoinedByAnArrowWithoutSpaces) {
  using K = GraphPipelineStageKind;
  const struct {
    std::vector<K> stages;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{K::Match, K::ProjectWith, K::Match, K::ProjectReturn}, "Match>Project(With)>Match>Project(Return)"},
      {{K::ShortestPath, K::Call, K::Union, K::UnionAll}, "ShortestPath>Call>Union>UnionAll"},
      {{K::Union}, "Union"},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_pipeline_stage_kind_name(c.stages), c.text);
}

}  // namespace
}  // namespace velvaroot
