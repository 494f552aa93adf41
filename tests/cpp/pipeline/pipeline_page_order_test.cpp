// Final row order of a pipeline page and the seek past a resumed cursor.
#include <gtest/gtest.h>

#include "pipeline/pipeline_cursor.hpp"
#include "pipeline/pipeline_page_order.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

struct Fixture {
  GraphBindingScope scope;
  std::vector<GraphCompiledOrderItem> order;

  // Each listed direction compiles its own copy of the reference to x, so every ORDER BY item
  // sorts on x. An empty list gives no ORDER BY items, and the page is then ordered by the logical
  // key alone.
  Fixture(std::vector<GraphOrderDirection> directions) {
    EXPECT_TRUE(scope.assign_alias("x", GraphRowSlotKind::Scalar, true));
    EXPECT_TRUE(scope.assign_alias("y", GraphRowSlotKind::Scalar, true));
    for (GraphOrderDirection d : directions) {
      auto compiled = graph_expr_compile(EBind("x"), scope);
      EXPECT_TRUE(compiled);
      order.push_back(GraphCompiledOrderItem{*compiled, d});
    }
  }

  // Builds a row for this scope with x in scalar slot 0 and y in scalar slot 1. A null value
  // becomes an unbound null slot rather than a bound value, so ordering sees it as null.
  GraphBindingRow row(const GraphRowValue& x, const GraphRowValue& y) const {
    GraphBindingRow r = GraphBindingRow::for_scope(scope);
    r.scalars[0] = x.is_null() ? GraphSlot<GraphRowValue>::null() : GraphSlot<GraphRowValue>::bound(x);
    r.scalars[1] = y.is_null() ? GraphSlot<GraphRowValue>::null() : GraphSlot<GraphRowValue>::bound(y);
    return r;
  }

  // The last field caps how many rows may be materialized for ordering.
  // LimitsAreCheckedBeforeAnyEntryIsBuilt shows the cap is inclusive: with cap 3, three rows pass
  // the count check and four rows fail it.
  GraphPipelineOrderSpec spec(bool has_call_stage = false, std::uint64_t cap = 1000) const {
    return GraphPipelineOrderSpec{order, scope.slots(), has_call_stage, cap};
  }
};

// The stage-loop positions of the entries, in their final order.
std::vector<std::size_t> sources(const std::vector<GraphPipelineSortEntry>& entries) {
  std::vector<std::size_t> out;
  for (const GraphPipelineSortEntry& e : entries) out.push_back(e.source);
  return out;
}

// Ascending trace: rows 2 and 4 have x 1, rows 0 and 3 have x 2, and rows 1 and 5 are null, which
// goes last. Rows 0 and 3 tie on x (Int 2 and Float 2.0), so the logical key's y decides, and "a"
// puts 3 before "b" on 0. Row 1's y "a" puts it before row 5's null y. Descending reverses only
// the x groups. The logical key still breaks ties ascending, which gives 3, 0, then 2, 4.
TEST(GraphPipelinePageOrder, NullsLastBothWaysThenLogicalKeyThenStageLoopOrder) {
  const struct {
    const char* name;
    std::vector<GraphOrderDirection> directions;
    std::vector<std::size_t> expected;
  } cases[] = {
      // rows: 0 (2,b) 1 (null,a) 2 (1,z) 3 (2,a) 4 (1,z) 5 (null,null)
      {"ascending", {GraphOrderDirection::Asc}, {2, 4, 3, 0, 1, 5}},
      {"descending", {GraphOrderDirection::Desc}, {3, 0, 2, 4, 1, 5}},
      // Without ORDER BY the logical key alone orders: x, then y, nulls last.
      {"no order by", {}, {2, 4, 3, 0, 1, 5}},
  };
  for (const auto& c : cases) {
    Fixture f(c.directions);
    std::vector<GraphBindingRow> rows = {f.row(I(2), S("b")), f.row(N(), S("a")), f.row(I(1), S("z")),
                                         f.row(F(2.0), S("a")), f.row(U(1), S("z")), f.row(N(), N())};
    // No sidecar length is given, and a null cursor means the page starts at the beginning with no
    // seek.
    auto ordered = graph_pipeline_order_rows(std::move(rows), std::nullopt, f.spec(), nullptr);
    ASSERT_TRUE(ordered) << c.name << ": " << ordered.error().message();
    EXPECT_EQ(sources(*ordered), c.expected) << c.name;
    // Rows 2 and 4 tie exactly (Int 1 and UInt 1 are one number): the later one carries ordinal 1.
    for (const GraphPipelineSortEntry& e : *ordered) EXPECT_EQ(e.tie_ordinal, e.source == 4 ? 1u : 0u) << c.name;
  }
}

// Paging with every page size through rows that tie exactly: each row once, in the full order. Without the
// tie ordinal a boundary between equal rows dropped the rest of the tie.
TEST(GraphPipelinePageOrder, PagesSplitExactTiesWithoutLosingOrRepeatingRows) {
  // make_rows rebuilds the same rows on each call because graph_pipeline_order_rows takes the
  // vector by move. Descending trace: rows 2 and 5 are both (3, null), then row 6 is (2, q), then
  // rows 0, 1 and 3 are all (1, a), then null row 4. Both groups of exact ties stay in stage-loop
  // order.
  Fixture f({GraphOrderDirection::Desc});
  auto make_rows = [&] {
    return std::vector<GraphBindingRow>{f.row(I(1), S("a")), f.row(I(1), S("a")), f.row(I(3), N()),
                                        f.row(I(1), S("a")), f.row(N(), N()),      f.row(I(3), N()),
                                        f.row(I(2), S("q"))};
  };
  auto full = graph_pipeline_order_rows(make_rows(), std::nullopt, f.spec(), nullptr);
  ASSERT_TRUE(full);
  const std::vector<std::size_t> expected = sources(*full);
  ASSERT_EQ(expected, (std::vector<std::size_t>{2, 5, 6, 0, 1, 3, 4}));
  // Page sizes run from 1 to one past the row count. The largest sizes take every row in one
  // round.
  for (std::size_t page = 1; page <= expected.size() + 1; ++page) {
    std::vector<std::size_t> seen;
    std::optional<GraphPipelineCursor> cursor;
    // The guard bounds the rounds, so a cursor that never advances ends the test instead of
    // looping forever. Page size 1 needs seven rounds.
    for (int guard = 0; guard < 20; ++guard) {
      // The cursor goes through its token, as it does between pages.
      std::optional<GraphPipelineCursor> decoded;
      if (cursor) {
        // The cursor is encoded and decoded with the same 4096 argument on both sides.
        auto token = graph_pipeline_cursor_encode(*cursor, 4096);
        ASSERT_TRUE(token) << token.error().message();
        auto back = graph_pipeline_cursor_decode(*token, 4096);
        ASSERT_TRUE(back) << back.error().message();
        decoded = std::move(*back);
      }
      auto rest = graph_pipeline_order_rows(make_rows(), std::nullopt, f.spec(), decoded ? &*decoded : nullptr);
      ASSERT_TRUE(rest) << rest.error().message();
      // When the page keeps every remaining row, paging ends. This includes an empty remainder:
      // kept 0 equals size 0, so the loop breaks before kept - 1 would underflow.
      const std::size_t kept = std::min(page, rest->size());
      for (std::size_t i = 0; i < kept; ++i) seen.push_back((*rest)[i].source);
      if (kept == rest->size()) break;
      // The cursor holds the last kept entry's order values, logical key and tie ordinal. With
      // page size 2, the first page ends on row 5, whose tie ordinal is 1. The seek then skips
      // both copies of (3, null) and resumes at row 6.
      const GraphPipelineSortEntry& last = (*rest)[kept - 1];
      cursor = GraphPipelineCursor{};
      cursor->order_key = last.entry.order_values;
      cursor->logical_row_key = last.entry.logical_key;
      cursor->tie_ordinal = last.tie_ordinal;
    }
    EXPECT_EQ(seen, expected) << "page size " << page;
  }
}

TEST(GraphPipelinePageOrder, ACursorOnAVanishedRowResumesAtTheNextPosition) {
  // No row has x 2, which the cursor names. Ascending x values 1, 3 and 5 resume at the first
  // position after 2, which is row 1. The tie ordinal stays at its default.
  Fixture f({GraphOrderDirection::Asc});
  std::vector<GraphBindingRow> rows = {f.row(I(1), S("a")), f.row(I(3), S("a")), f.row(I(5), S("a"))};
  GraphPipelineCursor cursor;
  cursor.order_key = {atom_of(I(2))};
  cursor.logical_row_key = {atom_of(I(2)), atom_of(S("a"))};
  auto rest = graph_pipeline_order_rows(std::move(rows), std::nullopt, f.spec(), &cursor);
  ASSERT_TRUE(rest);
  EXPECT_EQ(sources(*rest), (std::vector<std::size_t>{1, 2}));
}

// With a CALL stage and no ORDER BY, rows keep stage-loop order 0, 1, 2, although their x values
// 9, 1 and 5 would reorder them under the logical key. The logical key becomes one Bytes atom. For
// the third row it is compared with an exact 8-byte value.
TEST(GraphPipelinePageOrder, ACallStageWithoutOrderByKeepsTheStageLoopOrder) {
  Fixture f({});
  std::vector<GraphBindingRow> rows = {f.row(I(9), N()), f.row(I(1), N()), f.row(I(5), N())};
  auto ordered = graph_pipeline_order_rows(std::move(rows), std::nullopt, f.spec(true), nullptr);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(sources(*ordered), (std::vector<std::size_t>{0, 1, 2}));
  const GraphPipelineSortEntry& last = ordered->back();
  ASSERT_EQ(last.entry.logical_key.size(), 1u);
  EXPECT_EQ(last.entry.logical_key[0].kind, GraphSortAtomKind::Bytes);
  EXPECT_EQ(std::get<std::string>(last.entry.logical_key[0].payload), std::string("\0\0\0\0\0\0\0\x02", 8));
}

TEST(GraphPipelinePageOrder, LimitsAreCheckedBeforeAnyEntryIsBuilt) {
  Fixture f({GraphOrderDirection::Asc});
  auto rows_of = [&](int n) {
    std::vector<GraphBindingRow> rows;
    // A list is not orderable: building an entry would fail, so a limit error proves it came first.
    for (int i = 0; i < n; ++i) rows.push_back(f.row(L({I(i)}), N()));
    return rows;
  };
  // Four rows exceed cap 3, and the error names the cap.
  auto over = graph_pipeline_order_rows(rows_of(4), std::nullopt, f.spec(false, 3), nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "graph pipeline exceeded max_order_materialization 3");
  // Three rows at cap 3 pass the count check and fail only on the unorderable list, which shows
  // the cap is inclusive.
  auto at_cap = graph_pipeline_order_rows(rows_of(3), std::nullopt, f.spec(false, 3), nullptr);
  ASSERT_FALSE(at_cap);
  EXPECT_NE(at_cap.error().message().find("orderable"), std::string::npos) << at_cap.error().message();
  // A sidecar length of 3 for two rows is refused by the length check. This uses the default cap
  // of 1000.
  auto sidecars = graph_pipeline_order_rows(rows_of(2), 3, f.spec(), nullptr);
  ASSERT_FALSE(sidecars);
  EXPECT_EQ(sidecars.error().message(), "graph pipeline row projection sidecar length 3 does not match row length 2");
}

}  // namespace
}  // namespace velvaroot
