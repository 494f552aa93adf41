// GQL reads run through the graph-row page stages over a small store split between a segment and the
// memtable: paging with cursors under every max_rows from 0 to 7, random windows against a model, a cursor
// that resumes only its own read, the mapping of execution errors into GQL errors, and the read plans
// explain builds with and without a read view. The rows and refusals of single statements are cases in
// tests/gql/reads/page_rows.test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/lower/hidden_columns.hpp"
#include "gql/explain/read_explain.hpp"
#include "gql/gql_read_testing.hpp"
#include "pipeline/pipeline_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/exec/page.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

using namespace gql_read_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

constexpr std::int64_t kNoAge = -1;

WalOp person(NodeId id, std::int64_t age, std::string name) {
  NodeRecord r;
  r.id = id;
  r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  r.key = "p" + std::to_string(id);
  if (age != kNoAge) r.props.set("age", PropValue::integer(age));
  r.props.set("name", PropValue::string(std::move(name)));
  if (id == 3) r.props.set("tags", PropValue::array({PropValue::integer(1)}));
  r.created_at = 1000;
  r.updated_at = 1000;
  r.weight = 1.0f;
  return WalOp::Node{std::move(r)};
}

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

// A compact text of one result value: n5 and e3 for elements, numbers, 'text', null, [..].
std::string value_text(const GqlValue& v) {
  switch (v.kind()) {
    case GqlValueKind::Null:
      return "null";
    case GqlValueKind::Int:
      return std::to_string(v.as<std::int64_t>());
    case GqlValueKind::UInt:
      return std::to_string(v.as<std::uint64_t>());
    case GqlValueKind::String:
      return "'" + v.as<std::string>() + "'";
    case GqlValueKind::Node:
      return "n" + std::to_string(v.as<GqlNodeValue>().id.value_or(0));
    case GqlValueKind::Edge:
      return "e" + std::to_string(v.as<GqlEdgeValue>().id.value_or(0));
    case GqlValueKind::List: {
      std::string out = "[";
      for (const GqlValue& item : v.as<GqlValueList>()) out += (out.size() > 1 ? "," : "") + value_text(item);
      return out + "]";
    }
    default:
      return "?";
  }
}

struct PageResult {
  std::vector<std::string> columns;
  std::vector<std::string> rows;
  std::optional<std::string> next_cursor;
};

class GqlReadPageTest : public ::testing::Test {
 protected:
  // Person (age, name): 1 (30, ann) 2 (25, bob) 3 (-, cy) | 4 (30, dee) 5 (40, eve) 6 (25, fay); nodes 1-3
  // and edges e1-e2 in a segment, the rest in the memtable. KNOWS: e1 1->2, e2 1->3 | e3 2->3, e4 5->1,
  // e5 6->6.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(
        engine_, {person(1, 30, "ann"), person(2, 25, "bob"), person(3, kNoAge, "cy"), knows(1, 1, 2), knows(2, 1, 3)});
    flush_all(engine_);
    commit_or_fail(engine_, {person(4, 30, "dee"), person(5, 40, "eve"), person(6, 25, "fay"), knows(3, 2, 3),
                             knows(4, 5, 1), knows(5, 6, 6)});
  }

  // One call as the statement dispatcher makes it: prepare, lower, resolve and check the order keys, SKIP
  // and LIMIT, configure, then one page over a fresh read view.
  Result<PageResult> run(const std::string& text, const GqlExecutionOptions& options = {},
                         const GqlParamMap& params = {}) {
    auto read = lower(text, params, options);
    if (!read) return std::unexpected(std::move(read.error()));
    auto keys = gql_lower_order_keys(*read);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (auto ok = gql_check_order_by_keys(*keys, *read, params); !ok) return std::unexpected(std::move(ok.error()));
    auto window = gql_apply_skip_limit(*read, params, options);
    if (!window) return std::unexpected(std::move(window.error()));
    auto configured =
        gql_configure_graph_row_target(*read, *keys, *window, options.max_rows, options.max_intermediate_bindings);
    if (!configured) return std::unexpected(std::move(configured.error()));
    const auto view = engine_->current_view();
    const QueryReadContext ctx(*view, view->published_seq());
    auto page = gql_run_graph_row_page(ctx, *read);
    if (!page) return std::unexpected(std::move(page.error()));
    PageResult out;
    out.columns = gql_result_column_names(*read);
    EXPECT_EQ(out.columns, page->columns);
    for (const auto& row : gql_convert_result_rows(std::move(page->rows))) {
      std::string line;
      for (const GqlValue& v : row) line += (line.empty() ? "" : " ") + value_text(v);
      out.rows.push_back(std::move(line));
    }
    out.next_cursor = std::move(page->next_cursor);
    return out;
  }

  // Every page of a run, following the cursors; each page holds at most max_rows rows.
  std::vector<std::string> all_pages(const std::string& text, GqlExecutionOptions options, std::size_t* pages) {
    std::vector<std::string> out;
    *pages = 0;
    for (std::size_t n = 1; n <= 32; ++n) {
      auto page = run(text, options);
      EXPECT_TRUE(page) << page.error().debug_repr();
      if (!page) break;
      EXPECT_LE(page->rows.size(), std::max<std::uint64_t>(options.max_rows, 1));
      out.insert(out.end(), page->rows.begin(), page->rows.end());
      *pages = n;
      if (!page->next_cursor) break;
      options.cursor = page->next_cursor;
    }
    return out;
  }

  // The plan of one read against a fresh read view, configured as a run would be.
  Result<GqlReadPlan> explain(const std::string& text, const GqlExecutionOptions& options = {}) {
    auto read = lower(text, {}, options);
    if (!read) return std::unexpected(std::move(read.error()));
    auto keys = gql_lower_order_keys(*read);
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto window = gql_apply_skip_limit(*read, {}, options);
    if (!window) return std::unexpected(std::move(window.error()));
    auto configured =
        gql_configure_graph_row_target(*read, *keys, *window, options.max_rows, options.max_intermediate_bindings);
    if (!configured) return std::unexpected(std::move(configured.error()));
    const auto view = engine_->current_view();
    const QueryReadContext ctx(*view, view->published_seq());
    return gql_build_read_plan(ctx, *read, gql_output_columns(*read), *keys, options);
  }

  EngineHandle engine_;
};

TEST_F(GqlReadPageTest, PagesFollowCursorsUnderMaxRows) {
  const std::string ordered = "MATCH (a:Person) RETURN a.name ORDER BY a.age, a.name";
  auto whole = run(ordered);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->rows.size(), 6U);
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {ordered, whole->rows},
      {"MATCH (a:Person) RETURN a", {"n1", "n2", "n3", "n4", "n5", "n6"}},
      // LIMIT spans pages: the run ends after five rows whatever the page size.
      {"MATCH (a:Person) RETURN a LIMIT 5", {"n1", "n2", "n3", "n4", "n5"}},
      {"MATCH (a:Person) RETURN a SKIP 2 LIMIT 3", {"n3", "n4", "n5"}},
  };
  for (const Case& c : cases) {
    for (std::uint64_t max_rows = 0; max_rows <= 7; ++max_rows) {
      SCOPED_TRACE(c.text + " max_rows " + std::to_string(max_rows));
      GqlExecutionOptions options;
      options.max_rows = max_rows;
      std::size_t pages = 0;
      EXPECT_EQ(all_pages(c.text, options, &pages), c.rows);
      const std::uint64_t per_page = std::max<std::uint64_t>(max_rows, 1);
      EXPECT_EQ(pages, std::max<std::size_t>(1, (c.rows.size() + per_page - 1) / per_page));
    }
  }
}

// Random ORDER BY, SKIP, LIMIT, max_rows and order-materialization caps against a plain model of the
// fixture: every run of pages returns exactly the model's rows, in order, in the expected number of pages.
TEST_F(GqlReadPageTest, RandomWindowsMatchAModel) {
  struct Person {
    std::optional<std::int64_t> age;
    std::string name;
  };
  const std::vector<Person> people = {{30, "ann"}, {25, "bob"}, {std::nullopt, "cy"},
                                      {30, "dee"}, {40, "eve"}, {25, "fay"}};
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  for (int round = 0; round < 60; ++round) {
    const bool by_age = pick(2) == 0;
    const bool desc1 = pick(2) == 0;
    const bool desc2 = pick(2) == 0;
    const std::uint64_t skip = static_cast<std::uint64_t>(pick(8));
    const std::optional<std::uint64_t> limit =
        pick(3) == 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(pick(8)));
    GqlExecutionOptions options;
    options.max_rows = static_cast<std::uint64_t>(pick(8));
    // Every matching row is held to be ordered, so six is the least cap the runtime accepts; the window
    // bound that configuration adds must be raised past it whenever skip and page need more.
    options.max_order_materialization = pick(2) == 0 ? people.size() : 65536;

    std::vector<Person> model = people;
    // Nulls sort last in both directions; names are unique, so the order is total.
    std::ranges::sort(model, [&](const Person& x, const Person& y) {
      if (by_age && x.age != y.age) {
        if (!x.age || !y.age) return x.age.has_value();
        return desc1 ? *x.age > *y.age : *x.age < *y.age;
      }
      if (!by_age && x.name != y.name) return desc1 ? x.name > y.name : x.name < y.name;
      return desc2 ? x.name > y.name : x.name < y.name;
    });
    std::vector<std::string> want;
    for (std::size_t k = skip; k < model.size() && (!limit || want.size() < *limit); ++k) {
      want.push_back("'" + model[k].name + "'");
    }
    std::string text = std::string("MATCH (a:Person) RETURN a.name AS name ORDER BY ") + (by_age ? "a.age" : "name") +
                       (desc1 ? " DESC" : "") + ", name" + (desc2 ? " DESC" : "") + " SKIP " + std::to_string(skip);
    if (limit) text += " LIMIT " + std::to_string(*limit);
    SCOPED_TRACE(text + " max_rows " + std::to_string(options.max_rows) + " materialization " +
                 std::to_string(options.max_order_materialization));
    std::size_t pages = 0;
    EXPECT_EQ(all_pages(text, options, &pages), want);
    const std::uint64_t per_page = std::max<std::uint64_t>(options.max_rows, 1);
    EXPECT_EQ(pages, std::max<std::size_t>(1, (want.size() + per_page - 1) / per_page));
  }
}

// A cursor of one read does not resume another (the case files cannot hand a cursor from one record to the
// next; the refusals a statement meets while running are cases in tests/gql/reads/page_rows.test).
TEST_F(GqlReadPageTest, ACursorResumesOnlyItsOwnRead) {
  GqlExecutionOptions small;
  small.max_rows = 2;
  auto first = run("MATCH (a:Person) RETURN a", small);
  ASSERT_TRUE(first && first->next_cursor);
  small.cursor = first->next_cursor;
  auto other = run("MATCH (a:Person) RETURN a.name", small);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), ErrorKind::InvalidCursor) << other.error().debug_repr();
}

TEST_F(GqlReadPageTest, PipelineAndPrefixErrorsMapToTheBodyAndReturn) {
  const std::string text = "MATCH (a:Person) RETURN a.name AS n ORDER BY n";
  auto read = lower(text);
  ASSERT_TRUE(read);
  const std::vector<std::pair<EngineError, std::string>> cases = {
      {EngineError::invalid_operation("graph pipeline match requires an anchor or allow_full_scan=true"), "body"},
      {EngineError::invalid_operation("use an anchor or allow_full_scan"), "body"},
      {EngineError::invalid_operation("graph row list and map values are not orderable"), "return"},
      {EngineError::invalid_operation("graph row non-finite floats are not valid in order contexts"), "return"},
      {EngineError::invalid_operation("ORDER BY broke"), "return"},
      {EngineError::invalid_operation("something else"), ""},
      {EngineError::invalid_cursor("orderable"), ""},
  };
  for (const auto& [error, where] : cases) {
    SCOPED_TRACE(error.message());
    const EngineError mapped = gql_wrap_execution_error(error, *read);
    if (where.empty()) {
      EXPECT_EQ(mapped, error);
    } else if (where == "body") {
      expect_semantic(mapped, GqlSemanticCode::FullScanNotAllowed, error.message(), read->body_span);
    } else {
      expect_semantic(mapped, GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderAtomMessage),
                      span_of(text, "RETURN a.name AS n ORDER BY n"));
    }
  }
}

// A pipeline read as the pipeline lowering hands it over: MATCH (a[:Person]) WITH a RETURN a.
GqlLoweredRead pipeline_read(bool anchored) {
  using namespace pipeline_testing;
  GraphPipelineStage match = match_stage({"a"});
  if (anchored) {
    std::get<GraphPipelineMatchStage>(match.stage).nodes[0].label_filter =
        NodeLabelFilter{{"Person"}, LabelFilterMode::All};
  }
  GraphProjectStage with;
  with.kind = GraphProjectKind::With;
  with.items = std::vector<GraphProjectItem>{GraphProjectItem{EBind("a"), std::string("a"), GraphOutputAuto{}}};
  GqlLoweredRead read;
  read.target = query_of({std::move(match), GraphPipelineStage{std::move(with)}, return_stage({EProp("a", "name")})});
  read.body_span = SourceSpan{0, 30, 1, 1};
  read.return_span = SourceSpan{20, 10, 1, 21};
  read.warnings = {"lowering warning"};
  return read;
}

TEST_F(GqlReadPageTest, ExplainPipelineReads) {
  const auto view = engine_->current_view();
  const QueryReadContext ctx(*view, view->published_seq());
  for (const bool profile : {false, true}) {
    SCOPED_TRACE(profile);
    GqlExecutionOptions options;
    options.profile = profile;
    const GqlLoweredRead read = pipeline_read(true);
    auto plan = gql_build_read_plan(ctx, read, {}, {}, options);
    ASSERT_TRUE(plan) << plan.error().debug_repr();
    EXPECT_EQ(plan->target, GqlReadTargetKind::GraphPipelineQuery);
    EXPECT_EQ(plan->columns.size(), 1U);
    EXPECT_NE(std::ranges::find(plan->warnings, "lowering warning"), plan->warnings.end());
    ASSERT_FALSE(plan->projection.empty());
    EXPECT_TRUE(plan->projection.back().starts_with("graph pipeline cursor: supplied=false"))
        << plan->projection.back();
    EXPECT_EQ(plan->row_ops.back(), NativePlanRowOp::Projection);
  }
  // An unanchored pipeline is refused at the query body, as a run of it would be.
  const GqlLoweredRead read = pipeline_read(false);
  auto refused = gql_build_read_plan(ctx, read, {}, {}, GqlExecutionOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::FullScanNotAllowed) << refused.error().debug_repr();
  EXPECT_EQ(span_text(refused.error().span()), span_text(read.body_span));
}

TEST(GqlReadExplainText, LinesAndRowOperations) {
  using Op = NativePlanRowOp;
  struct Case {
    std::string text;
    std::vector<std::string> projection;
    std::vector<Op> row_ops;
    std::vector<std::string> residual;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Person) RETURN n.name AS name ORDER BY name DESC LIMIT 0",
       {"output column: name", "order key 1: n.name Desc"},
       {Op::Sort, Op::Limit, Op::Projection},
       {}},
      {"MATCH (n:Person) RETURN n", {"output column: n"}, {Op::Projection}, {}},
      {"MATCH (a:Person)-[r]->(b) WHERE a.age <> b.age RETURN b, a ORDER BY a.age, b.name DESC SKIP 1",
       {"output column: b", "output column: a", "order key 1: a.age Asc", "order key 2: b.name Desc"},
       {Op::ResidualFilter, Op::Sort, Op::Skip, Op::Projection},
       {"residual filter: a.age <> b.age"}},
  };
  GqlExecutionOptions options;
  options.max_rows = 9;
  options.allow_full_scan = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = lower(c.text, {}, options);
    ASSERT_TRUE(read) << read.error().debug_repr();
    auto keys = gql_lower_order_keys(*read);
    ASSERT_TRUE(keys);
    const GqlReadPlan plan = gql_explain_read_text(*read, gql_output_columns(*read), *keys, options);
    EXPECT_EQ(plan.target, GqlReadTargetKind::GraphRowQuery);
    EXPECT_EQ(plan.projection, c.projection);
    EXPECT_EQ(plan.row_ops, c.row_ops);
    EXPECT_EQ(plan.residual, c.residual);
    EXPECT_EQ(plan.columns, gql_result_column_names(*read));
    EXPECT_EQ(plan.warnings, read->warnings);
    EXPECT_EQ(plan.caps.max_rows, 9U);
    EXPECT_TRUE(plan.caps.allow_full_scan);
    EXPECT_FALSE(plan.native_plan);
  }
  auto pushed = lower("MATCH (n:Person) WHERE n.age = 30 RETURN n");
  ASSERT_TRUE(pushed);
  const GqlReadPlan plan = gql_explain_read_text(*pushed, gql_output_columns(*pushed), {}, options);
  ASSERT_EQ(plan.pushed_down.size(), 1U);
  EXPECT_EQ(plan.pushed_down[0], pushed->pushed_down[0].text);
}

TEST_F(GqlReadPageTest, ExplainAgainstAReadView) {
  auto plan = explain("MATCH (n:Person) RETURN n, n.name AS name ORDER BY name DESC");
  ASSERT_TRUE(plan) << plan.error().debug_repr();
  EXPECT_EQ(plan->target, GqlReadTargetKind::GraphRowQuery);
  EXPECT_EQ(plan->columns, (std::vector<std::string>{"n", "name"}));
  const auto& lines = plan->projection;
  const auto planner = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("graph row "); });
  // The first group is in byte order with each line once; the planner's lines follow it.
  const std::vector<std::string> group(lines.begin(), planner);
  std::vector<std::string> sorted = group;
  std::ranges::sort(sorted);
  sorted.erase(std::ranges::unique(sorted).begin(), sorted.end());
  EXPECT_EQ(group, sorted);
  for (std::string_view want : {"output column: n", "output column: name", "order key 1: n.name Desc",
                                "output selected field: node element n (vectors omitted)"}) {
    EXPECT_NE(std::ranges::find(group, want), group.end()) << want;
  }
  auto has_prefix = [&](std::string_view prefix) {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(has_prefix("graph row order: explicit=true, items=1,"), 1);
  EXPECT_EQ(has_prefix("graph row cursor: supplied=false, "), 1);
  EXPECT_EQ(has_prefix("graph row caps: allow_full_scan=false, "), 1);
  EXPECT_GE(has_prefix("graph row plan: "), 1);

  GqlExecutionOptions vectors;
  vectors.include_vectors = true;
  auto with_vectors = explain("MATCH (n:Person) RETURN n", vectors);
  ASSERT_TRUE(with_vectors);
  EXPECT_NE(std::ranges::find(with_vectors->projection, "output selected field: node element n (vectors included)"),
            with_vectors->projection.end());

  // Explain refuses what running refuses, with the same errors.
  GqlExecutionOptions bad_cursor;
  bad_cursor.cursor = "not a cursor";
  for (const auto& [text, options] : std::vector<std::pair<std::string, GqlExecutionOptions>>{
           {"MATCH (n:Person) RETURN n", bad_cursor}, {"MATCH (n) RETURN n", GqlExecutionOptions{}}}) {
    SCOPED_TRACE(text);
    auto explained = explain(text, options);
    auto ran = run(text, options);
    ASSERT_FALSE(explained);
    ASSERT_FALSE(ran);
    EXPECT_EQ(explained.error(), ran.error());
  }
}

}  // namespace
}  // namespace velvaroot
