// A small store for whole-pipeline tests (Person nodes 1..4 keyed "a".."d", KNOWS edges 1->2, 1->3, 2->3)
// and a run of a request through compilation, the stage loop and the output rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_output_rows.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "query/node_planner.hpp"

namespace velvaroot::pipeline_run_testing {

// SetUp opens an engine in a fresh temp directory, commits the labels and then the nodes and
// edges, and keeps the resulting view. run() compiles a request and executes it against that view.
class PersonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using testing::edge_op;
    using testing::node_op;
    engine_ = testing::open_or_die(testing::make_temp_dir(), testing::immediate_options());
    ASSERT_TRUE(engine_);
    // The labels go in a commit of their own, ahead of the nodes and edges.
    source_list_testing::commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    source_list_testing::commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3),
                                                  node_op(1, "d", 4), edge_op(1, 2, 1, 1), edge_op(1, 3, 1, 2),
                                                  edge_op(2, 3, 1, 3)});
    // The view is taken after both commits, so every run reads the full store.
    view_ = engine_->current_view();
  }

  // The output rows, each as its values' debug texts joined by " | ".
  Result<std::vector<std::string>> run(GraphPipelineQuery q, GraphPipelineStats* stats = nullptr) {
    // Every run forces full scans on and caps the page at 100 rows, overriding whatever the test
    // set.
    q.options.allow_full_scan = true;
    q.page.limit = 100;
    auto compiled = graph_pipeline_compile(q);
    if (!compiled) return fail(std::move(compiled.error()));
    const QueryReadContext ctx(*view_, view_->published_seq());
    // The subquery budget is seeded from the compiled request's max_subquery_invocations.
    GraphSubqueryBudget budget{compiled->options.max_subquery_invocations, 0};
    std::vector<GraphBindingRow> start;
    // The stage loop starts from a single empty row shaped by the initial schema, so the first
    // stage sees exactly one input row.
    start.push_back(GraphBindingRow::for_scope(compiled->initial_schema));
    auto loop = graph_pipeline_run_stages(ctx, *compiled, 5000, std::move(start), budget);
    if (!loop) return fail(std::move(loop.error()));
    // Stats are copied out only when the caller passed a pointer.
    if (stats) *stats = loop->stats;
    // The spec points into `compiled`, which stays alive as a local until the output rows are
    // built.
    const GraphPipelineOutputSpec spec{&compiled->terminal_schema, compiled->terminal_return_items,
                                       &compiled->terminal_output_needs, compiled->output};
    auto out = graph_pipeline_output_rows(ctx, spec, std::move(loop->rows), loop->sidecars);
    if (!out) return fail(std::move(out.error()));
    std::vector<std::string> texts;
    for (const auto& row : *out) {
      std::string t;
      // The separator is added only after the first value, so values with debug texts A and B give
      // "A | B".
      for (const GraphValue& v : row) t += (t.empty() ? "" : " | ") + v.debug_repr();
      texts.push_back(t);
    }
    return texts;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot::pipeline_run_testing
