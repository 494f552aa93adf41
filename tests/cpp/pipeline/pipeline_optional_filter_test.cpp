// The candidate filter of an optional Match over a small store (nodes 1..4 keyed "a".."d"), with the
// predicate key(b) <> "c". The Match stage is played by a table: per correlation representative, the
// candidate rows its match would give.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_optional_filter.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/slot_helpers.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using source_list_testing::commit_or_fail;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// A row's a and b cells: a node id, 0 for null, -1 for unbound.
struct Cells {
  std::int64_t a = -1;
  std::int64_t b = -1;
};

// One scenario for the filter: the incoming rows, the candidates the match would give per
// representative, and the rows and counters expected back.
struct FilterCase {
  const char* name;
  bool first_stage;  // no imported slot: every row shares the empty key, a and b are both the stage's own
  std::vector<Cells> incoming;
  std::map<std::int64_t, std::vector<Cells>> matches;  // by the representative's a (-1 for unbound)
  std::vector<std::string> expected;
  // Counters left out of a case's designated initializer stay zero, and all five are compared, so
  // each case names every counter it expects to move.
  OptionalFilterCounters counters;
};

class PipelineOptionalFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}});
    // Nodes 1..4 carry keys "a".."d", so the predicate rejects only a candidate whose b is node 3.
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4)});
    view_ = engine_->current_view();
    a_ = *schema_.assign_alias("a", GraphRowSlotKind::Node, true);
    b_ = *schema_.assign_alias("b", GraphRowSlotKind::Node, true);
    // Copied after both aliases exist, so the predicate compiled against filter_schema_ finds a
    // and b at the same slot indexes as the rows built from schema_.
    filter_schema_ = schema_;
    auto predicate = graph_expr_compile(EBin(GraphBinaryOp::Neq, ENodeField("b", GraphNodeField::Key), EStr("c")),
                                        filter_schema_);
    ASSERT_TRUE(predicate) << predicate.error().display();
    predicate_ = std::make_unique<CompiledGraphExpr>(std::move(*predicate));
    // The predicate reads b's key while the rows bind b unloaded; this entry asks for b's key.
    needs_.nodes["b"].key = true;
  }

  // Slots are filled a first, then b; a failed bind is reported as a test failure but the row is
  // still returned.
  GraphBindingRow row(Cells cells) {
    GraphBindingRow r = GraphBindingRow::for_scope(schema_);
    for (auto [v, slot] : {std::pair{cells.a, a_}, std::pair{cells.b, b_}}) {
      if (v < 0) continue;
      Status st = v == 0 ? graph_row_bind_null_slot(r, schema_, slot.index, slot.kind)
                         : graph_row_bind_node_slot(r, slot.index, slot.kind,
                                                    GraphNodeBinding::unloaded(static_cast<NodeId>(v)));
      EXPECT_TRUE(st);
    }
    return r;
  }

  // nodes[0] and nodes[1] are a and b because they were assigned in that order in SetUp.
  static std::string text(const GraphBindingRow& r) {
    auto cell = [](const GraphSlot<GraphNodeBinding>& s) {
      if (s.state == GraphSlotState::Bound) return std::to_string(s.content.id);
      return std::string(s.state == GraphSlotState::Null ? "null" : "-");
    };
    return cell(r.nodes[0]) + " " + cell(r.nodes[1]);
  }

  Result<OptionalFilterResult> run(const FilterCase& c) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    // After the first stage a is carried in and forms the correlation key, and only b is new; in
    // the first stage nothing is imported and both slots belong to the stage.
    const std::vector<GraphSlotRef> imported = c.first_stage ? std::vector<GraphSlotRef>{} : std::vector{a_};
    const std::vector<GraphSlotRef> optional = c.first_stage ? std::vector{a_, b_} : std::vector{b_};
    std::vector<GraphBindingRow> incoming;
    for (Cells cells : c.incoming) incoming.push_back(row(cells));
    // The stage matches once per correlation key.
    auto reps = graph_pipeline_correlation_representatives(incoming, imported);
    if (!reps) return fail(std::move(reps.error()));
    std::vector<GraphBindingRow> candidates;
    // Candidates are gathered only for representatives, so equal incoming rows share one set; for
    // example a = 1, 2, 1 gives representatives 0 and 1 and candidates for keys 1 and 2.
    for (std::size_t i : *reps) {
      auto it = c.matches.find(c.first_stage ? -1 : c.incoming[i].a);
      // A representative with no table entry gets no candidates, which the cases expect back as a
      // synthesized miss row.
      if (it == c.matches.end()) continue;
      for (Cells cells : it->second) candidates.push_back(row(cells));
    }
    // The final false means no exists evaluation, matching the null callback passed below.
    const OptionalFilterLayout layout{&schema_, imported, optional, &filter_schema_, predicate_.get(), &needs_, false};
    return graph_pipeline_optional_match_filter(ctx, layout, incoming, std::move(candidates), nullptr);
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  GraphBindingScope schema_;
  GraphBindingScope filter_schema_;
  GraphSlotRef a_, b_;
  std::unique_ptr<CompiledGraphExpr> predicate_;
  GraphOutputNeeds needs_;
};

// Trace of "equal rows apart from each other": keys 1 and 2 get candidates (1,2), (1,4) and (2,3);
// node 3 fails key <> "c", so passed_rows is 2 and row a = 2 gets one synthesized miss. The output
// follows incoming order and repeats the passing pair for the third row, so five rows come back
// while passed_rows stays 2: it counts candidates, not output rows.
TEST_F(PipelineOptionalFilterTest, EachIncomingRowGetsItsOwnOutcome) {
  const FilterCase cases[] = {
      {"of two matches the one that passes",
       false, {{1, -1}}, {{1, {{1, 2}, {1, 3}}}},
       {"1 2"}, {.input_rows = 1, .candidate_rows = 2, .passed_rows = 1}},
      {"every match fails: one null row",
       false, {{1, -1}}, {{1, {{1, 3}, {1, 3}}}},
       {"1 null"}, {.input_rows = 1, .candidate_rows = 2, .synthesized_miss_rows = 1}},
      {"the stage's own miss row is kept and not evaluated",
       false, {{1, -1}}, {{1, {{1, 0}}}},
       {"1 null"}, {.input_rows = 1, .candidate_rows = 1, .preserved_miss_rows = 1}},
      {"no candidates at all",
       false, {{1, -1}, {2, -1}}, {},
       {"1 null", "2 null"}, {.input_rows = 2, .synthesized_miss_rows = 2}},
      {"k equal incoming rows with one match each give k rows, not k squared",
       false, {{1, -1}, {1, -1}, {1, -1}}, {{1, {{1, 2}}}},
       {"1 2", "1 2", "1 2"}, {.input_rows = 3, .candidate_rows = 1, .passed_rows = 1}},
      {"equal rows apart from each other, each with two passing matches",
       false, {{1, -1}, {2, -1}, {1, -1}}, {{1, {{1, 2}, {1, 4}}}, {2, {{2, 3}}}},
       {"1 2", "1 4", "2 null", "1 2", "1 4"},
       {.input_rows = 3, .candidate_rows = 3, .passed_rows = 2, .synthesized_miss_rows = 1}},
      {"equal miss rows: one per incoming row",
       false, {{4, -1}, {4, -1}}, {{4, {{4, 0}}}},
       {"4 null", "4 null"}, {.input_rows = 2, .candidate_rows = 1, .preserved_miss_rows = 2}},
      {"a null imported value is a key of its own",
       false, {{0, -1}, {1, -1}, {0, -1}}, {{0, {{0, 2}}}, {1, {{1, 3}}}},
       {"null 2", "1 null", "null 2"},
       {.input_rows = 3, .candidate_rows = 2, .passed_rows = 1, .synthesized_miss_rows = 1}},
      {"first stage: the one empty row and no passing candidate",
       true, {{-1, -1}}, {{-1, {{1, 3}, {2, 3}}}},
       {"null null"}, {.input_rows = 1, .candidate_rows = 2, .synthesized_miss_rows = 1}},
      {"first stage: the passing candidates",
       true, {{-1, -1}}, {{-1, {{1, 3}, {2, 4}, {3, 1}}}},
       {"2 4", "3 1"}, {.input_rows = 1, .candidate_rows = 3, .passed_rows = 2}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(c);
    ASSERT_TRUE(got) << got.error().display();
    std::vector<std::string> rows;
    for (const GraphBindingRow& r : got->rows) rows.push_back(text(r));
    EXPECT_EQ(rows, c.expected);
    EXPECT_EQ(got->counters.input_rows, c.counters.input_rows);
    EXPECT_EQ(got->counters.candidate_rows, c.counters.candidate_rows);
    EXPECT_EQ(got->counters.passed_rows, c.counters.passed_rows);
    EXPECT_EQ(got->counters.preserved_miss_rows, c.counters.preserved_miss_rows);
    EXPECT_EQ(got->counters.synthesized_miss_rows, c.counters.synthesized_miss_rows);
  }
}

// Checks that a shared match keeps each incoming row's own imported value, and that key, layout
// and callback failures come back as errors.
TEST_F(PipelineOptionalFilterTest, RowsKeepTheirOwnImportedValuesAndFailuresSurface) {
  // Int 1 and Float 1.0 share a correlation key, so they share one match; each row keeps its own value.
  GraphBindingScope scope;
  // x is a scalar slot used as the imported column; b is the node slot the optional match fills.
  const GraphSlotRef x = *scope.assign_alias("x", GraphRowSlotKind::Scalar, false);
  const GraphSlotRef b = *scope.assign_alias("b", GraphRowSlotKind::Node, true);
  auto make = [&](GraphRowValue xv, NodeId bv) {
    GraphBindingRow r = GraphBindingRow::for_scope(scope);
    r.scalars[x.index] = GraphSlot<GraphRowValue>::bound(std::move(xv));
    // A zero id leaves b unbound, as it is in the incoming rows.
    if (bv) {
      EXPECT_TRUE(graph_row_bind_node_slot(r, b.index, b.kind, GraphNodeBinding::unloaded(bv)));
    }
    return r;
  };
  // The NaN row is kept out of the successful run and used only for the canonical key failure
  // below.
  const std::vector<GraphBindingRow> incoming = {make(I(1), 0), make(F(1.0), 0), make(F(kNaN), 0)};
  const std::vector<GraphSlotRef> imported{x};
  const std::vector<GraphSlotRef> optional{b};
  // An always-true predicate passes every candidate, so the output depends only on how candidates
  // are spread over the incoming rows.
  auto truth = graph_expr_compile(EBool(true), scope);
  ASSERT_TRUE(truth);
  const OptionalFilterLayout layout{&scope, imported, optional, &scope, &*truth, nullptr, false};
  const QueryReadContext ctx(*view_, view_->published_seq());

  // Int 1 and Float 1.0 give one key, so only row 0 represents it.
  auto reps = graph_pipeline_correlation_representatives(std::span(incoming).first(2), imported);
  ASSERT_TRUE(reps);
  EXPECT_EQ(*reps, (std::vector<std::size_t>{0}));
  std::vector<GraphBindingRow> candidates = {make(I(1), 2)};
  // The single candidate carries x as Int 1, yet row 1 still comes back with its own Float 1.0
  // next to node 2.
  auto got = graph_pipeline_optional_match_filter(ctx, layout, std::span(incoming).first(2), candidates, nullptr);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_TRUE(graph_row_value_eq(got->rows[0].scalars[x.index].content, I(1)));
  EXPECT_TRUE(graph_row_value_eq(got->rows[1].scalars[x.index].content, F(1.0)));
  EXPECT_EQ(got->rows[1].nodes[b.index].content.id, 2u);

  EXPECT_EQ(error_text(graph_pipeline_correlation_representatives(incoming, imported)),
            "graph pipeline non-finite floats are not valid in canonical keys");
  // With no compiled predicate in the layout the filter returns an error instead of filtering.
  const OptionalFilterLayout unnormalized{&scope, imported, optional, &scope, nullptr, nullptr, false};
  EXPECT_EQ(error_text(graph_pipeline_optional_match_filter(ctx, unnormalized, incoming, {}, nullptr)),
            "optional candidate filter execution requires a normalized filter");
  // The last layout flag set to true makes the filter call the supplied callback; its failure
  // comes back with the callback's own message.
  const OptionalFilterLayout with_exists{&scope, imported, optional, &scope, &*truth, nullptr, true};
  EXPECT_EQ(error_text(graph_pipeline_optional_match_filter(ctx, with_exists, std::span(incoming).first(1),
                                                            {make(I(1), 2)}, [](auto, auto&) -> Status {
                                                              return fail(EngineError::invalid_operation("boom"));
                                                            })),
            "boom");
}

}  // namespace
}  // namespace velvaroot
