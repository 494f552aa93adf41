// Graph-row pages over a small graph split between a segment and the memtable: paging with every page size
// returns each row once and in order (node-only, ordered with ties and nulls, edge patterns, WHERE), the
// run's skip, time point and logical limit, cursors refused by other requests, the ordering cap at and past
// its limit, WHERE over nulls, output modes and path functions, the needs left to load, stats, the plan a
// page carries with include_plan, and the database facade.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/graph_rows.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "graph_row_request_builders.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/exec/page.hpp"
#include "rows/plan/projection.hpp"
#include "rows/plan/row_explain.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

// All bits set; person() takes this value to mean the node gets no age property, which gives the
// null ages the ordering and WHERE tests depend on.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Builds a node write with label id 1 and key "p" followed by the id, so node 5 gets key "p5". The
// age property is set only when age is not kNone. Timestamps are fixed at 1000 and the weight at
// 1.0.
WalOp person(NodeId id, std::uint64_t age) {
  NodeRecord r;
  r.id = id;
  r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  r.key = "p" + std::to_string(id);
  if (age != kNone) r.props.set("age", PropValue::integer(static_cast<std::int64_t>(age)));
  r.created_at = 1000;
  r.updated_at = 1000;
  r.weight = 1.0f;
  return WalOp::Node{std::move(r)};
}

// Builds an edge write from one node to another with label id 1 and fixed timestamps. The validity
// window runs from 0 to INT64_MAX, so no epoch used in these tests falls outside it.
WalOp knows(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 1.0f;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

// A node pattern under the given alias whose label filter requires the "Person" label in All mode.
GraphNodePattern people(std::string alias) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::All};
  return n;
}

// The age property of a bound node, with "a" as the default alias, so age() reads a.age.
GraphExpr age(std::string alias = "a") { return EProp(std::move(alias), "age"); }
// Wraps an expression in an IS NULL test, which yields true or false even when the operand is
// null.
GraphExpr is_null(GraphExpr e) { return E(GraphExprIsNull{Box<GraphExpr>(std::move(e))}); }
// Logical NOT over an expression; the WHERE tests expect NOT of a null comparison to stay null, so
// the row is dropped.
GraphExpr not_(GraphExpr e) { return E(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(std::move(e))}); }

// A compact text of one output value: n5, e3, 40, null, [..], {k:v}, and Node(..) for elements.
std::string text(const GraphValue& v) {
  // Kinds without their own case, such as full Node and Edge element values, fall back to
  // debug_repr.
  switch (v.kind()) {
    case GraphValueKind::Null:
      return "null";
    case GraphValueKind::Int:
      return std::to_string(v.as<std::int64_t>());
    case GraphValueKind::NodeId:
      return "n" + std::to_string(v.as<GraphNodeIdRef>().id);
    case GraphValueKind::EdgeId:
      return "e" + std::to_string(v.as<GraphEdgeIdRef>().id);
    case GraphValueKind::List: {
      std::string out = "[";
      // out.size() > 1 means something already follows the "[", so only the second and later items
      // get a comma. Two ids become "[n1" and then "[n1,n2".
      for (const GraphValue& item : v.as<GraphValueList>()) out += (out.size() > 1 ? "," : "") + text(item);
      return out + "]";
    }
    case GraphValueKind::Map: {
      std::string out = "{";
      // Entries come out in the map's own iteration order. The map projection test expects
      // "{a:2,z:1}" even though z was inserted first.
      for (const auto& [k, item] : v.as<GraphValueMap>()) out += (out.size() > 1 ? "," : "") + k + ":" + text(item);
      return out + "}";
    }
    default:
      return v.debug_repr();
  }
}

// Joins one row's values with single spaces, so a node and its age become "n5 40".
std::string row_text(const std::vector<GraphValue>& row) {
  std::string out;
  for (const GraphValue& v : row) out += (out.empty() ? "" : " ") + text(v);
  return out;
}

// One string per row of the page, in page order, so whole pages compare as string vectors.
std::vector<std::string> rows_text(const GraphRowPage& page) {
  std::vector<std::string> out;
  for (const auto& row : page.rows) out.push_back(row_text(row));
  return out;
}

// Each test starts from a fresh engine in a new temporary directory with the same eight people and
// seven KNOWS edges.
class GraphPageTest : public ::testing::Test {
 protected:
  // Person ages: 1:30 2:25 3:- 4:30 | 5:40 6:25 7:- 8:35 (nodes 1-4 and edges e1-e3 in a segment, the rest in
  // the memtable). Edges: e1 1->2, e2 1->3, e3 2->3 | e4 5->1, e5 6->1, e6 8->8, e7 4->5.
  void SetUp() override {
    // The engine is opened with immediate_options; the ASSERT stops SetUp before any commit if
    // opening failed.
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The label names go in their own commit ahead of the nodes and edges, and "Person" is the
    // name the people() filter matches.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {person(1, 30), person(2, 25), person(3, kNone), person(4, 30), knows(1, 1, 2),
                             knows(2, 1, 3), knows(3, 2, 3)});
    // Everything committed before this flush sits in a segment and everything after stays in the
    // memtable, so every run has to merge rows from both sources.
    flush_all(engine_);
    commit_or_fail(engine_, {person(5, 40), person(6, 25), person(7, kNone), person(8, 35), knows(4, 5, 1),
                             knows(5, 6, 1), knows(6, 8, 8), knows(7, 4, 5)});
  }

  // One page as the facade runs it, but compiled with a logical row limit and fixed paths when given.
  Result<GraphRowPage> page(const GraphRowQuery& q, std::optional<std::uint64_t> logical_limit = std::nullopt,
                            std::span<const GraphFixedPathAlias> paths = {}) {
    // With no logical limit and no fixed paths, the page goes straight through the database
    // facade. Otherwise the facade's steps are repeated by hand so those two extra inputs can be
    // passed to compilation.
    if (!logical_limit && paths.empty()) return query_graph_rows(as_database(engine_), q);
    // Decoding comes first; a failure at any step is returned as that step's own error. The resume
    // step checks the cursor against this request's page settings and its at_epoch.
    auto cursor = graph_row_cursor_decode(q.page, q.options);
    if (!cursor) return fail(std::move(cursor.error()));
    auto resume = graph_row_resume_from_cursor(std::move(*cursor), q.page, q.at_epoch);
    if (!resume) return fail(std::move(resume.error()));
    auto compiled = graph_row_compile_query(q, {}, logical_limit, paths, nullptr);
    if (!compiled) return fail(std::move(compiled.error()));
    // The view is read when the page is taken, so writes committed between pages can show up in
    // later pages; the resume state decides which of those rows fall after the cursor.
    const auto view = engine_->current_view();
    const QueryReadContext ctx(*view, view->published_seq());
    return graph_row_execute_page(ctx, *compiled, *resume);
  }

  // Every page of a run at one page size; each page holds at most `limit` rows and only the last has no
  // cursor.
  std::vector<std::string> all_pages(GraphRowQuery q, std::uint64_t limit, std::size_t* pages = nullptr,
                                     std::optional<std::uint64_t> logical_limit = std::nullopt) {
    // Only the page limit is set here; skip stays as the caller gave it, so it applies to the
    // first page alone.
    q.page.limit = limit;
    std::vector<std::string> out;
    // The 64-page bound stops a run whose cursors never end from looping forever.
    for (std::size_t n = 1; n <= 64; ++n) {
      auto got = page(q, logical_limit);
      EXPECT_TRUE(got) << got.error().display();
      if (!got) break;
      // No page may hold more rows than the page limit.
      EXPECT_LE(got->rows.size(), limit);
      for (std::string& row : rows_text(*got)) out.push_back(std::move(row));
      // Records the number of the latest page fetched, so after the loop it holds the total page
      // count.
      if (pages != nullptr) *pages = n;
      // A page with no cursor is the last page of the run.
      if (!got->next_cursor) break;
      // A cursor must never follow an empty page; otherwise a run could end on a page with nothing
      // in it.
      EXPECT_FALSE(got->rows.empty()) << "a cursor after an empty page";
      q.page.cursor = got->next_cursor;
      // Later pages send skip 0. SkipIsFixedByTheFirstPage shows that the cursor accepts 0 as well
      // as the first page's skip.
      q.page.skip = 0;
    }
    return out;
  }

  // Opened in SetUp and shared by every page() call in one test.
  EngineHandle engine_;
};

// A single Person node pattern aliased "a" with the given return items, no WHERE and no ORDER BY.
GraphRowQuery persons(std::vector<GraphProjectItem> items) {
  GraphRowQuery q;
  q.nodes = {people("a")};
  q.return_items = std::move(items);
  return q;
}

// Returns a and a.age ordered by age descending. kByAgeDesc shows the ties going to the lower id
// first (n1 before n4) and the null ages last.
GraphRowQuery by_age_desc() {
  GraphRowQuery q = persons({Item(EBind("a")), Item(age())});
  q.order_by = {GraphOrderItem{age(), GraphOrderDirection::Desc}};
  return q;
}

// Each KNOWS edge e from a Person a to a node b; b has no label filter, so any end node matches,
// including the self-loop 8->8.
GraphRowQuery knows_rows() {
  GraphRowQuery q;
  q.nodes = {people("a"), Node("b")};
  q.pieces = {Edge("a", "b", "e")};
  q.return_items = std::vector<GraphProjectItem>{Item(EBind("a")), Item(EBind("b")), Item(EBind("e"))};
  return q;
}

// The full descending run: ages 40, 35, 30, 30, 25, 25, then the two nodes without an age.
const std::vector<std::string> kByAgeDesc = {"n5 40", "n8 35", "n1 30",   "n4 30",
                                             "n2 25", "n6 25", "n3 null", "n7 null"};

TEST_F(GraphPageTest, EveryPageSizeReturnsEachRowOnceInOrder) {
  GraphRowQuery asc_where = persons({Item(EBind("a"))});
  // Requires age >= 30, which drops the null ages of n3 and n7 as well as the 25s. What is left
  // ascends as n1 30, n4 30, n8 35, n5 40.
  asc_where.where_ = EBin(GraphBinaryOp::Ge, age(), EInt(30));
  asc_where.order_by = {GraphOrderItem{age(), GraphOrderDirection::Asc}};
  struct Case {
    const char* name;
    GraphRowQuery query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"node only, id order", persons({Item(EBind("a"))}), {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}},
      {"desc with ties and nulls", by_age_desc(), kByAgeDesc},
      {"edge rows by logical key",
       knows_rows(),
       {"n1 n2 e1", "n1 n3 e2", "n2 n3 e3", "n4 n5 e7", "n5 n1 e4", "n6 n1 e5", "n8 n8 e6"}},
      {"where then asc", asc_where, {"n1", "n4", "n8", "n5"}},
  };
  for (const Case& c : cases) {
    // Page sizes run from 1 up to one more than the row count, so a single page larger than the
    // whole result is covered too.
    for (std::uint64_t limit = 1; limit <= c.expected.size() + 1; ++limit) {
      std::size_t pages = 0;
      EXPECT_EQ(all_pages(c.query, limit, &pages), c.expected) << c.name << " limit " << limit;
      // The look-ahead row ends the run on its last full page: no trailing empty page.
      EXPECT_EQ(pages, (c.expected.size() + limit - 1) / limit) << c.name << " limit " << limit;
    }
  }
}

// n9 (age 50) sorts before the cursor row n1 and stays unseen. n10 (age 20) sorts after it and
// appears on the third page. The run's epoch carries over from the first page.
TEST_F(GraphPageTest, ResumedPagesSeekPastTheCursorAndKeepTheRunsTimePoint) {
  GraphRowQuery q = by_age_desc();
  q.page.limit = 3;
  auto first = page(q);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(rows_text(*first), (std::vector<std::string>{"n5 40", "n8 35", "n1 30"}));
  ASSERT_TRUE(first->next_cursor);

  // Rows written after the first page: one sorting before the cursor is not seen, one after it is.
  commit_or_fail(engine_, {person(9, 50), person(10, 20)});
  q.page.cursor = first->next_cursor;
  auto second = page(q);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(rows_text(*second), (std::vector<std::string>{"n4 30", "n2 25", "n6 25"}));
  EXPECT_EQ(second->stats.effective_at_epoch, first->stats.effective_at_epoch);
  // The second page reads every remaining row at or after the cursor position: n4, n2, n6, n10, n3
  // and n7.
  EXPECT_EQ(second->stats.rows_seen_for_page, 6u);  // 4, 2, 6, 10, 3, 7 sort after n1
  q.page.cursor = second->next_cursor;
  auto third = page(q);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(rows_text(*third), (std::vector<std::string>{"n10 20", "n3 null", "n7 null"}));
  EXPECT_FALSE(third->next_cursor);

  GraphRowQuery other_epoch = q;
  other_epoch.page.cursor = first->next_cursor;
  // A cursor carries its epoch, so an explicit at_epoch that differs by one is refused with both
  // values in the message.
  other_epoch.at_epoch = first->stats.effective_at_epoch + 1;
  auto refused = page(other_epoch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(refused.error().message(), "explicit at_epoch " + std::to_string(first->stats.effective_at_epoch + 1) +
                                           " does not match cursor epoch " +
                                           std::to_string(first->stats.effective_at_epoch));
  // An explicit at_epoch equal to the cursor's epoch is accepted.
  other_epoch.at_epoch = first->stats.effective_at_epoch;
  EXPECT_TRUE(page(other_epoch));
}

// Skip 2 drops n5 and n8, so the first page is n1, n4, n2. The explicit at_epoch 777 becomes the
// run's effective epoch.
TEST_F(GraphPageTest, SkipIsFixedByTheFirstPage) {
  GraphRowQuery q = by_age_desc();
  q.page.skip = 2;
  q.page.limit = 3;
  q.at_epoch = 777;
  auto first = page(q);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(rows_text(*first), (std::vector<std::string>{"n1 30", "n4 30", "n2 25"}));
  EXPECT_EQ(first->stats.effective_at_epoch, 777);
  ASSERT_TRUE(first->next_cursor);

  struct Case {
    std::uint64_t skip;
    std::string error;
  };
  // Resuming with skip 0 or with the original skip 2 gives the same final page. Any other skip,
  // here 1, is refused.
  for (const Case& c : std::vector<Case>{{0, ""}, {2, ""}, {1, "cursor page skip 1 does not match original skip 2"}}) {
    GraphRowQuery next = q;
    // Without an explicit at_epoch, the resumed page takes 777 from the cursor.
    next.at_epoch.reset();
    next.page.skip = c.skip;
    next.page.cursor = first->next_cursor;
    auto got = page(next);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(rows_text(*got), (std::vector<std::string>{"n6 25", "n3 null", "n7 null"})) << c.skip;
      EXPECT_FALSE(got->next_cursor);
      EXPECT_EQ(got->stats.effective_at_epoch, 777);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidCursor);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// With a logical limit of 5 and pages of 3, the run stops after 3 + 2 rows on two pages, even
// though eight rows match.
TEST_F(GraphPageTest, LogicalLimitEndsTheRun) {
  GraphRowQuery q = by_age_desc();
  q.page.limit = 3;
  std::size_t pages = 0;
  // all_pages takes the logical limit as its fourth argument; page() passes it to compilation, so
  // the run goes through the non-facade branch.
  EXPECT_EQ(all_pages(q, 3, &pages, 5), (std::vector<std::string>(kByAgeDesc.begin(), kByAgeDesc.begin() + 5)));
  EXPECT_EQ(pages, 2u);
  // Exactly as many rows as the limit on one page: no cursor.
  EXPECT_EQ(all_pages(q, 3, &pages, 3), (std::vector<std::string>(kByAgeDesc.begin(), kByAgeDesc.begin() + 3)));
  EXPECT_EQ(pages, 1u);
  // Node-only order with pages of 2 and a logical limit of 3: n1 n2, then n3 alone, and no cursor
  // after it.
  EXPECT_EQ(all_pages(persons({Item(EBind("a"))}), 2, &pages, 3), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(pages, 2u);

  // A cursor that already carries the whole limit is refused.
  auto first = page(q, 5);
  ASSERT_TRUE(first && first->next_cursor);
  auto decoded = graph_row_cursor_decode_token(*first->next_cursor, q.options.max_cursor_bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  // Setting rows_emitted_after_skip equal to the logical limit makes the cursor claim the run is
  // already complete.
  decoded->rows_emitted_after_skip = 5;
  auto forged = graph_row_cursor_encode(*decoded, q.options.max_cursor_bytes);
  ASSERT_TRUE(forged);
  q.page.cursor = *forged;
  auto refused = page(q, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(refused.error().message(), "cursor has already exhausted the logical row limit");
}

// Each cursor fingerprints the run's query, order and output. Changing any of them between pages
// is refused, while a different page limit is accepted.
TEST_F(GraphPageTest, CursorOfAnotherRequestIsRefused) {
  GraphRowQuery base = by_age_desc();
  base.page.limit = 2;
  auto first = page(base);
  ASSERT_TRUE(first && first->next_cursor);

  GraphRowQuery other_where = base;
  // Only the WHERE changes, and the refusal names the query fingerprint.
  other_where.where_ = EBin(GraphBinaryOp::Gt, age(), EInt(1));
  GraphRowQuery other_order = base;
  // Flipping the order direction is caught by the order fingerprint.
  other_order.order_by[0].direction = GraphOrderDirection::Asc;
  GraphRowQuery other_output = base;
  other_output.return_items = std::vector<GraphProjectItem>{Item(EBind("a"))};
  GraphRowQuery other_mode = base;
  // Output mode and return items are both covered by the output fingerprint.
  other_mode.output.mode = GraphOutputMode::Elements;
  GraphRowQuery larger_page = base;  // the page limit is not part of the run's identity
  larger_page.page.limit = 5;
  struct Case {
    const char* name;
    GraphRowQuery query;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"where", other_where, "query fingerprint mismatch"},
                                         {"order", other_order, "order fingerprint mismatch"},
                                         {"return", other_output, "output fingerprint mismatch"},
                                         {"mode", other_mode, "output fingerprint mismatch"},
                                         {"page limit", larger_page, ""}}) {
    GraphRowQuery q = c.query;
    q.page.cursor = first->next_cursor;
    auto got = page(q);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      // Resuming after two rows with a page limit of 5 gives kByAgeDesc rows 2 through 6, which is
      // n1 to n3.
      EXPECT_EQ(rows_text(*got), (std::vector<std::string>(kByAgeDesc.begin() + 2, kByAgeDesc.begin() + 7)));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidCursor) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // A cursor whose key atom for the node slot is text.
  auto decoded = graph_row_cursor_decode_token(*first->next_cursor, base.options.max_cursor_bytes);
  ASSERT_TRUE(decoded);
  // The key atom for node slot "a" is replaced by a string, and the refusal names the slot.
  decoded->logical_row_key[0] = GraphSortAtom{GraphSortAtomKind::String, std::string("x")};
  auto forged = graph_row_cursor_encode(*decoded, base.options.max_cursor_bytes);
  ASSERT_TRUE(forged);
  base.page.cursor = *forged;
  auto refused = page(base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cursor logical row key atom does not match slot 'a'");
}

TEST_F(GraphPageTest, OrderMaterializationCapAtAndPastItsLimit) {
  // skip 2 + page 3 + 1 look-ahead row = 6 held rows; without look-ahead (a logical limit of 3, no more
  // than one page) 5.
  struct Case {
    std::uint64_t cap;
    std::optional<std::uint64_t> logical_limit;
    bool ok;
  };
  // Cases in cap, logical limit, expected outcome order. A logical limit of 9 exceeds skip plus
  // page, so it still needs the look-ahead row and behaves like no limit.
  for (const Case& c : std::vector<Case>{{6, std::nullopt, true},
                                         {5, std::nullopt, false},
                                         {6, 9, true},
                                         {5, 9, false},
                                         {5, 3, true},
                                         {4, 3, false}}) {
    // Three matching rows (5, 1, 2 by age), so only the held-row bound is at stake.
    GraphRowQuery q = by_age_desc();
    // Limits the pattern to ids 1, 2 and 5, whose ages 30, 25 and 40 sort as n5, n1, n2; skip 2
    // leaves only n2.
    q.nodes[0].ids = {1, 2, 5};
    q.page.skip = 2;
    q.page.limit = 3;
    q.options.max_order_materialization = c.cap;
    auto got = page(q, c.logical_limit);
    // The label uses 0 where no logical limit was given; it only names the case in failure
    // messages.
    const std::string label = std::to_string(c.cap) + "/" + std::to_string(c.logical_limit.value_or(0));
    if (!c.ok) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(got.error().message(), "graph row max_order_materialization exceeded configured cap " +
                                           std::to_string(c.cap));
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().display();
    EXPECT_EQ(rows_text(*got), (std::vector<std::string>{"n2 25"})) << label;
  }

  // The matching rows stream through the selection, which holds the page and its look-ahead row: 8
  // matching rows, filtered or not, fit a cap of 2 for a page of 1 and are refused at 1, before any is read.
  for (const bool filtered : {false, true}) {
    for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{2, true}, {1, false}}) {
      GraphRowQuery q = by_age_desc();
      // age >= 30 keeps n1, n4, n5 and n8, which is why rows_after_filter is 4 here and 8 without
      // the filter.
      if (filtered) q.where_ = EBin(GraphBinaryOp::Ge, age(), EInt(30));
      q.page.limit = 1;
      q.options.max_order_materialization = cap;
      auto got = page(q);
      ASSERT_EQ(got.has_value(), ok) << cap << " " << filtered;
      if (!ok) {
        EXPECT_EQ(got.error().message(), "graph row max_order_materialization exceeded configured cap 1");
        continue;
      }
      EXPECT_EQ(rows_text(*got), (std::vector<std::string>{"n5 40"}));
      EXPECT_EQ(got->stats.rows_after_filter, filtered ? 4u : 8u);
    }
  }

  GraphRowQuery huge_skip = by_age_desc();
  // skip set to the largest u64 makes skip plus limit overflow. That is reported as its own error
  // rather than as the cap message.
  huge_skip.page.skip = ~std::uint64_t{0};
  huge_skip.page.limit = 1;
  auto overflow = page(huge_skip);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "graph row page skip and limit overflow order materialization bounds");
}

// WHERE keeps a row only when its predicate is true; false and null both drop it.
TEST_F(GraphPageTest, WhereKeepsOnlyTrue) {
  struct Case {
    const char* name;
    GraphExpr where;
    std::vector<std::string> expected;
  };
  // With age > 28 the null ages are dropped. Negating the comparison leaves them null and still
  // dropped, so NOT returns only the two 25s. IS NULL keeps exactly n3 and n7, and a bare null
  // literal keeps nothing.
  for (const Case& c : std::vector<Case>{
           {"comparison drops nulls", EBin(GraphBinaryOp::Gt, age(), EInt(28)), {"n1", "n4", "n5", "n8"}},
           {"negation of null stays null", not_(EBin(GraphBinaryOp::Gt, age(), EInt(28))), {"n2", "n6"}},
           {"is null", is_null(age()), {"n3", "n7"}},
           {"null literal", ENull(), {}}}) {
    GraphRowQuery q = persons({Item(EBind("a"))});
    q.where_ = c.where;
    auto got = page(q);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(rows_text(*got), c.expected) << c.name;
    EXPECT_EQ(got->stats.rows_after_filter, c.expected.size()) << c.name;
  }
}

TEST_F(GraphPageTest, OutputModesAndProjections) {
  // In the default mode the node comes back as an id reference and the list as [id, age]. The
  // WHERE on the node id field narrows the result to n5.
  GraphRowQuery ids = persons({Item(EBind("a")), Item(EList({EBind("a"), age()}), "pair")});
  ids.where_ = EBin(GraphBinaryOp::Eq, ENodeField("a", GraphNodeField::Id), EInt(5));
  auto got = page(ids);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(rows_text(*got), (std::vector<std::string>{"n5 [n5,40]"}));
  EXPECT_EQ(got->columns.size(), 2u);

  GraphRowQuery elements = ids;
  // Elements mode turns the bound node into a full value with key and properties. The integer
  // inside the list stays 40.
  elements.output.mode = GraphOutputMode::Elements;
  got = page(elements);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 1u);
  ASSERT_EQ(got->rows[0][0].kind(), GraphValueKind::Node);
  const GraphNodeValue& node = got->rows[0][0].as<GraphNodeValue>();
  EXPECT_EQ(node.id, 5u);
  EXPECT_EQ(node.key, "p5");
  ASSERT_TRUE(node.props);
  EXPECT_EQ(text(node.props->at("age")), "40");
  EXPECT_EQ(text(got->rows[0][1].as<GraphValueList>()[1]), "40");

  GraphRowQuery projected = ids;
  // Projected mode with plain items is refused when the query is compiled.
  projected.output.mode = GraphOutputMode::Projected;
  got = page(projected);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(got.error().message(), "graph row projected output mode requires selected return projections");

  // Picks the id and only the age property, so the key comes back empty and props holds one entry.
  GraphSelectedNodeProjection selected;
  selected.id = true;
  selected.props = PropertySelection::keys({"age"});
  projected.return_items = std::vector<GraphProjectItem>{
      Item(EBind("a"), std::nullopt, GraphSelectedProjection{selected}),
      Item(age(), "age", GraphOutputIdOnly{})};
  got = page(projected);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 1u);
  const GraphNodeValue& picked = got->rows[0][0].as<GraphNodeValue>();
  EXPECT_EQ(picked.id, 5u);
  EXPECT_FALSE(picked.key);
  ASSERT_TRUE(picked.props);
  EXPECT_EQ(picked.props->size(), 1u);
  EXPECT_EQ(text(got->rows[0][1]), "40");
}

TEST_F(GraphPageTest, PathFunctionsReadTheBoundPath) {
  GraphRowQuery q;
  q.nodes = {Anchored("a"), Node("b"), Node("c")};
  q.pieces = {Edge("a", "b"), Edge("b", "c")};
  q.return_items = std::vector<GraphProjectItem>{
      Item(EFn(GraphScalarFunction::StartNode, {EBind("p")}), "s"),
      Item(EFn(GraphScalarFunction::EndNode, {EBind("p")}), "t"),
      Item(EFn(GraphScalarFunction::Nodes, {EBind("p")}), "n"),
      Item(EFn(GraphScalarFunction::Relationships, {EBind("p")}), "r")};
  // The path alias p is passed to compilation, which is why this test calls page() with paths and
  // so skips the facade.
  const GraphFixedPathAlias path{"p", {}, {"a", "b", "c"}, {0, 1}, 1};
  auto got = page(q, std::nullopt, std::span(&path, 1));
  ASSERT_TRUE(got) << got.error().display();
  // The one row has start n1, end n3, nodes n1, n2, n3 and relationships e1, e3.
  EXPECT_EQ(rows_text(*got), (std::vector<std::string>{"n1 n3 [n1,n2,n3] [e1,e3]"}));

  // In Elements mode the path functions return full values: the start node with key "p1" and edge
  // values inside the relationships list.
  q.output.mode = GraphOutputMode::Elements;
  got = page(q, std::nullopt, std::span(&path, 1));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 1u);
  ASSERT_EQ(got->rows[0][0].kind(), GraphValueKind::Node);
  EXPECT_EQ(got->rows[0][0].as<GraphNodeValue>().key, "p1");
  const GraphValueList& hops = got->rows[0][3].as<GraphValueList>();
  ASSERT_EQ(hops.size(), 2u);
  ASSERT_EQ(hops[1].kind(), GraphValueKind::Edge);
  EXPECT_EQ(hops[1].as<GraphEdgeValue>().id, 3u);
}

// Compilation refuses Auto items in Projected mode; item projection still gives null first, then refuses.
TEST(GraphRowProjectItem, NullComesBeforeTheModeAndLiteralsProjectElementwise) {
  const GraphBindingRow row;
  const GraphOutputOptions projected{GraphOutputMode::Projected, false, false};
  // A default CompiledGraphExpr projects as null, and the expected null comes back even in
  // Projected mode.
  const GraphCompiledProjectItem null_item{CompiledGraphExpr{}, GraphOutputAuto{}};
  auto null_out = graph_row_project_item(row, null_item, projected);
  ASSERT_TRUE(null_out) << null_out.error().display();
  EXPECT_TRUE(null_out->is_null());
  // A non-null integer under an Auto item in Projected mode is refused.
  const GraphCompiledProjectItem int_item{CompiledGraphExpr{std::int64_t{7}}, GraphOutputAuto{}};
  auto refused = graph_row_project_item(row, int_item, projected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row projected output mode requires selected return projections");

  // A list holding a null and a number: each element is projected alone, so only the number is refused.
  CompiledGraphExprList items;
  items.emplace_back(CompiledGraphExpr{});
  items.emplace_back(CompiledGraphExpr{std::int64_t{7}});
  const GraphCompiledProjectItem list_item{CompiledGraphExpr{std::move(items)}, GraphOutputAuto{}};
  // Default output options project the list element by element: the null stays null and the 7 is
  // kept.
  auto ids = graph_row_project_item(row, list_item, GraphOutputOptions{});
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(text(*ids), "[null,7]");
  // In Projected mode the same list is refused because of its 7.
  EXPECT_FALSE(graph_row_project_item(row, list_item, projected));
  CompiledGraphExprMap entries;
  entries.emplace("z", CompiledGraphExpr{std::int64_t{1}});
  entries.emplace("a", CompiledGraphExpr{std::int64_t{2}});
  // Entries were inserted z first, yet the projected map reads {a:2,z:1}.
  const GraphCompiledProjectItem map_item{CompiledGraphExpr{std::move(entries)}, GraphOutputAuto{}};
  auto map = graph_row_project_item(row, map_item, GraphOutputOptions{});
  ASSERT_TRUE(map) << map.error().display();
  EXPECT_EQ(text(*map), "{a:2,z:1}");
}

// Each case gives a node's requested needs, what was loaded (nullopt if nothing), and the expected
// remainder (nullopt if nothing is left).
TEST(GraphOutputNeedsMissing, ReducesEachEntryAgainstWhatWasLoaded) {
  using PS = PropertySelection;
  struct Case {
    const char* name;
    GraphNodeNeeds requested;
    std::optional<GraphNodeNeeds> loaded;
    std::optional<GraphNodeNeeds> missing;
  };
  // With no load, the request is missing whole. Loaded keys are subtracted, and keys against all
  // leave nothing. The two flags reduce one by one, and a Both vector selection minus a loaded
  // Dense leaves Sparse.
  const std::vector<Case> cases = {
      {"never loaded: whole", {PS::none(), false, false, {}}, std::nullopt,
       GraphNodeNeeds{PS::none(), false, false, {}}},
      {"keys minus loaded keys", {PS::keys({"a", "c"}), false, false, {}}, GraphNodeNeeds{PS::keys({"a", "b"})},
       GraphNodeNeeds{PS::keys({"c"})}},
      {"keys against none", {PS::keys({"a"}), false, false, {}}, GraphNodeNeeds{}, GraphNodeNeeds{PS::keys({"a"})}},
      {"all against keys", {PS::all(), false, false, {}}, GraphNodeNeeds{PS::keys({"a"})}, GraphNodeNeeds{PS::all()}},
      {"anything after all", {PS::keys({"z"}), false, false, {}}, GraphNodeNeeds{PS::all()}, std::nullopt},
      {"covered keys and flags", {PS::keys({"a"}), true, false, {}}, GraphNodeNeeds{PS::keys({"a"}), true, true, {}},
       std::nullopt},
      {"flags not loaded", {PS::none(), true, true, {}}, GraphNodeNeeds{PS::none(), true, false, {}},
       GraphNodeNeeds{PS::none(), false, true, {}}},
      {"vector kinds", {PS::none(), false, false, GraphVectorSelection::Both},
       GraphNodeNeeds{PS::none(), false, false, GraphVectorSelection::Dense},
       GraphNodeNeeds{PS::none(), false, false, GraphVectorSelection::Sparse}},
  };
  for (const Case& c : cases) {
    GraphOutputNeeds requested;
    GraphOutputNeeds loaded;
    requested.nodes["n"] = c.requested;
    if (c.loaded) loaded.nodes["n"] = *c.loaded;
    const GraphOutputNeeds missing = graph_output_needs_missing(requested, loaded);
    if (!c.missing) {
      EXPECT_TRUE(missing.nodes.empty()) << c.name;
      continue;
    }
    // A node alias with something still missing appears exactly once in the result.
    ASSERT_EQ(missing.nodes.count("n"), 1u) << c.name;
    EXPECT_EQ(missing.nodes.at("n"), *c.missing) << c.name << ": " << missing.nodes.at("n").props.debug_repr();
  }

  // Paths: a part loaded in full drops out, a part never loaded is needed whole, flags reduce alone.
  GraphOutputNeeds requested;
  GraphOutputNeeds loaded;
  // The path request asks for node key a, edge key w with its flag, and both path flags. The load
  // covers all node properties and only the first path flag.
  requested.paths["p"] = GraphPathNeeds{std::nullopt, std::nullopt, GraphNodeNeeds{PS::keys({"a"})},
                                        GraphEdgeNeeds{PS::keys({"w"}), true}, true, true};
  loaded.paths["p"] = GraphPathNeeds{std::nullopt, std::nullopt, GraphNodeNeeds{PS::all()}, std::nullopt, true, false};
  requested.edges["e"] = GraphEdgeNeeds{PS::keys({"w"}), false};
  loaded.edges["e"] = GraphEdgeNeeds{PS::keys({"w"}), true};
  const GraphOutputNeeds missing = graph_output_needs_missing(requested, loaded);
  // Edge e's requested key w is already loaded, along with a flag the request did not ask for, so
  // the edge drops out.
  EXPECT_TRUE(missing.edges.empty());
  ASSERT_EQ(missing.paths.count("p"), 1u);
  // Node needs drop out because all was loaded, edge needs are missing whole because none were
  // loaded, and only the second flag is still missing.
  EXPECT_EQ(missing.paths.at("p"), (GraphPathNeeds{std::nullopt, std::nullopt, std::nullopt,
                                                   GraphEdgeNeeds{PS::keys({"w"}), true}, false, true}));
  // Subtracting any load from itself leaves nothing.
  EXPECT_TRUE(graph_output_needs_empty(graph_output_needs_missing(loaded, loaded)));
}

// The ordered run needs every matching row, so all 8 are filtered and seen even though the page
// returns 3.
TEST_F(GraphPageTest, StatsDescribeThePage) {
  GraphRowQuery q = by_age_desc();
  q.page.limit = 3;
  auto first = page(q);
  ASSERT_TRUE(first) << first.error().display();
  const GraphRowStats& s = first->stats;
  EXPECT_EQ(s.rows_returned, 3u);
  EXPECT_EQ(s.rows_after_filter, 8u);
  EXPECT_EQ(s.rows_seen_for_page, 8u);
  // The most rows held at once: the 8 rows stream in batches of 1, 2, 4 and 1 seeds.
  EXPECT_EQ(s.intermediate_bindings_peak, 4u);
  // A node-only pattern expands no frontier, enumerates no paths and counts no db hits. Timing
  // fields stay empty unless profile is set.
  EXPECT_EQ(s.frontier_peak, 0u);
  EXPECT_EQ(s.paths_enumerated, 0u);
  EXPECT_EQ(s.db_hits, 0u);
  EXPECT_TRUE(s.warnings.empty());
  EXPECT_FALSE(s.elapsed_us || s.planning_ns || s.execution_ns);

  // The node-only shape asks the planner for skip + limit + 1 ids.
  GraphRowQuery ids = persons({Item(EBind("a"))});
  ids.page.limit = 3;
  ids.page.skip = 1;
  ids.options.profile = true;
  auto node_only = page(ids);
  ASSERT_TRUE(node_only) << node_only.error().display();
  EXPECT_EQ(rows_text(*node_only), (std::vector<std::string>{"n2", "n3", "n4"}));
  EXPECT_EQ(node_only->stats.rows_after_filter, 5u);
  EXPECT_EQ(node_only->stats.rows_seen_for_page, 4u);
  // With profile set, elapsed, planning and execution times are all filled in.
  EXPECT_TRUE(node_only->stats.elapsed_us && node_only->stats.planning_ns && node_only->stats.execution_ns);

  // An unknown label is a planner warning, named once.
  GraphRowQuery unknown = persons({Item(EBind("a"))});
  // A label no node has gives an empty page without an error, plus a single warning.
  unknown.nodes[0].label_filter = NodeLabelFilter{{"Nobody"}, LabelFilterMode::All};
  auto warned = page(unknown);
  ASSERT_TRUE(warned) << warned.error().display();
  EXPECT_TRUE(warned->rows.empty());
  EXPECT_EQ(warned->stats.warnings.size(), 1u);
}

// include_plan: the physical plan comes before the runtime's own nodes, and the logical plan carries this
// page's figures and the cursor it resumed from; without it there is no plan.
TEST_F(GraphPageTest, IncludePlanCarriesThePlanAndThePagesFigures) {
  GraphRowQuery q = knows_rows();
  q.page.limit = 2;
  // Without include_plan the page has no plan at all.
  auto plain = page(q);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->plan.has_value());

  q.options.include_plan = true;
  auto first = page(q);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->plan.has_value() && first->next_cursor.has_value());
  const GraphRowExplain& plan = *first->plan;
  std::vector<std::string> kinds;
  for (const auto& n : plan.plan) kinds.push_back(n.kind);
  // Gives the position of the first node of that kind. A missing kind gets the list's length, so
  // an ordering check on it cannot pass by accident.
  const auto at = [&](std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
  };
  EXPECT_EQ(at("GraphRowPhysicalPlan"), 0);
  EXPECT_LT(at("EndpointNodeVerification"), at("GraphRowSourceRead"));
  EXPECT_LT(at("GraphRowSourceRead"), at("ProjectionNeeds"));
  EXPECT_EQ(kinds.back(), "FinalHydrationProjection");
  const GraphRowStats& s = first->stats;
  // The last note repeats this page's own stats, row count and cursor presence.
  EXPECT_EQ(plan.notes.back(),
            fmt::format("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, paths_enumerated={}, "
                        "rows_after_filter={}, rows_seen_for_page={}, rows_returned=2, next_cursor=true",
                        s.frontier_peak, s.intermediate_bindings_peak, s.paths_enumerated, s.rows_after_filter,
                        s.rows_seen_for_page));
  EXPECT_EQ(plan.effective_at_epoch, s.effective_at_epoch);
  // The first page started from no cursor.
  EXPECT_FALSE(plan.cursor.supplied);

  GraphRowQuery next = q;
  next.page.cursor = first->next_cursor;
  auto second = page(next);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(second->plan.has_value());
  EXPECT_TRUE(second->plan->cursor.supplied);
  // The second page's plan records the page sequence, the original skip and the two rows already
  // emitted, and states that the epoch came from the cursor.
  EXPECT_EQ(second->plan->cursor.message,
            fmt::format("final-row cursor supplied; page_sequence=1, original_skip=0, rows_emitted_after_skip=2, "
                        "effective_at_epoch={} came from cursor and fingerprints were validated",
                        s.effective_at_epoch));
}

// The nodes the runtime adds while it runs, which a plan made without running cannot have.
bool is_runtime_node(const std::string& kind) {
  // The source read and any kind ending in "Runtime" are added during execution, so they are left
  // out when comparing against explain.
  return kind == "GraphRowSourceRead" || kind.ends_with("Runtime");
}

// Every operator of a plan tree but the runtime's, depth first, as "kind: detail".
void flatten(const std::vector<GraphRowPlanNode>& nodes, std::vector<std::string>& out) {
  // A skipped runtime node takes its children with it, since the recursion happens only for nodes
  // that are kept.
  for (const GraphRowPlanNode& n : nodes) {
    if (is_runtime_node(n.kind)) continue;
    out.push_back(n.kind + ": " + n.detail);
    flatten(n.children, out);
  }
}
std::vector<std::string> plan_lines(const GraphRowExplain& e) {
  std::vector<std::string> out;
  flatten(e.plan, out);
  // Row operations come after the whole tree, each as "row op kind: detail".
  for (const GraphRowOp& op : e.row_ops) out.push_back("row op " + op.kind + ": " + op.detail);
  return out;
}

TEST_F(GraphPageTest, PlanOnRequestIsTheExplainWithThePagesFigures) {
  struct Case {
    const char* name;
    GraphRowQuery query;
  };
  GraphRowQuery ordered_where = by_age_desc();
  ordered_where.where_ = not_(is_null(age()));
  const std::vector<Case> cases = {{"ordered with WHERE", ordered_where}, {"edges", knows_rows()},
                                   {"node only", persons({Item(EBind("a"))})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphRowQuery q = c.query;
    q.page.limit = 2;
    // A fixed at_epoch lets the paged runs and the separate explain call share one time point.
    q.at_epoch = 5000;
    q.options.include_plan = true;
    GraphRowQuery plain = q;
    plain.options.include_plan = false;
    // Two pages per case: the first without a cursor and the second resumed from it, so
    // cursor.supplied must flip.
    for (int n = 1; n <= 2; ++n) {
      auto got = page(q);
      // The same page without a plan must return the same rows and cursor, so asking for a plan
      // changes nothing about the result.
      auto without = page(plain);
      ASSERT_TRUE(got && without);
      EXPECT_FALSE(without->plan);
      ASSERT_TRUE(got->plan);
      EXPECT_EQ(rows_text(*got), rows_text(*without));
      EXPECT_EQ(got->next_cursor, without->next_cursor);
      // Explains the same request, including any cursor, through the facade. Its operators,
      // fingerprint, cursor message and note count must match the page's plan.
      auto explained = graph_rows_explain_request(as_database(engine_), q);
      ASSERT_TRUE(explained) << explained.error().display();
      const GraphRowExplain& p = *got->plan;
      EXPECT_EQ(plan_lines(p), plan_lines(*explained));
      EXPECT_EQ(p.fingerprint, explained->fingerprint);
      EXPECT_EQ(p.cursor.supplied, n == 2);
      EXPECT_EQ(p.cursor.message, explained->cursor.message);
      EXPECT_EQ(p.effective_at_epoch, std::optional<std::int64_t>(5000));
      ASSERT_EQ(p.notes.size(), explained->notes.size());
      const GraphRowStats& s = got->stats;
      EXPECT_EQ(p.notes.back(),
                fmt::format("cap pressure: frontier_peak={}, intermediate_bindings_peak={}, paths_enumerated={}, "
                            "rows_after_filter={}, rows_seen_for_page={}, rows_returned=2, next_cursor=true",
                            s.frontier_peak, s.intermediate_bindings_peak, s.paths_enumerated, s.rows_after_filter,
                            s.rows_seen_for_page));
      ASSERT_TRUE(got->next_cursor);
      // Both requests move to the same cursor, which is allowed because the two cursors were just
      // checked to be equal.
      q.page.cursor = plain.page.cursor = got->next_cursor;
    }
  }
}

TEST_F(GraphPageTest, FacadeRefusesBeforeReadingAndAfterClose) {
  GraphRowQuery q = by_age_desc();
  // A page limit of 0 is refused.
  q.page.limit = 0;
  auto zero = query_graph_rows(as_database(engine_), q);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "graph row page limit must be > 0");
  q.page.limit = 2;
  // A token that does not decode as a cursor is refused with the InvalidCursor kind.
  q.page.cursor = "vrr32c1_AAAA";
  auto bad = query_graph_rows(as_database(engine_), q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidCursor);
}

}  // namespace
}  // namespace velvaroot
