// The options of a GQL call: defaults, the named limits in the order plans show them, the read caps taken
// from them, and the mode text with its exact refusal.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "gql/check/options.hpp"
#include "gql/lower/read_plan.hpp"

namespace velvaroot {
namespace {

using Limits = std::vector<std::pair<std::string, std::uint64_t>>;

// Keeps the name and value of each limit in the order gql_execution_limits returns them, so the
// comparisons below check order as well as values.
Limits limits_of(const GqlExecutionOptions& o) {
  Limits out;
  for (const GqlExecutionLimit& l : gql_execution_limits(o)) out.emplace_back(std::string(l.name), l.value);
  return out;
}

// Every limit set to a value no other limit has, so a limit read from the wrong field shows.
GqlExecutionOptions distinct_options() {
  GqlExecutionOptions o;
  // The values run from 101 upward in the same order as the named limits, so the i-th limit must
  // read 101 + i.
  o.max_rows = 101;
  o.max_cursor_bytes = 102;
  o.max_mutation_rows = 103;
  o.max_mutation_ops = 104;
  o.max_pipeline_rows = 105;
  o.max_groups = 106;
  o.max_collect_items = 107;
  o.max_union_branches = 108;
  o.max_subquery_invocations = 109;
  o.max_subquery_depth = 110;
  o.max_shortest_path_pairs = 111;
  o.max_query_bytes = 112;
  o.max_param_bytes = 113;
  o.max_ast_depth = 114;
  o.max_literal_items = 115;
  o.max_intermediate_bindings = 116;
  o.max_frontier = 117;
  o.max_paths_per_start = 118;
  o.max_order_materialization = 119;
  o.max_skip = 120;
  // Set opposite to its default of false, so that a cap left at its default value would show up.
  o.allow_full_scan = true;
  return o;
}

TEST(GqlOptionsTest, DefaultsOfACallThatNamesNoOption) {
  const GqlExecutionOptions o;
  // The full default list, in the order the limits are named.
  EXPECT_EQ(limits_of(o), (Limits{{"max_rows", 10000},
                                  {"max_cursor_bytes", 16384},
                                  {"max_mutation_rows", 10000},
                                  {"max_mutation_ops", 50000},
                                  {"max_pipeline_rows", 65536},
                                  {"max_groups", 65536},
                                  {"max_collect_items", 65536},
                                  {"max_union_branches", 16},
                                  {"max_subquery_invocations", 4096},
                                  {"max_subquery_depth", 2},
                                  {"max_shortest_path_pairs", 4096},
                                  {"max_query_bytes", 1048576},
                                  {"max_param_bytes", 1048576},
                                  {"max_ast_depth", 256},
                                  {"max_literal_items", 10000},
                                  {"max_intermediate_bindings", 65536},
                                  {"max_frontier", 65536},
                                  {"max_paths_per_start", 4096},
                                  {"max_order_materialization", 65536},
                                  {"max_skip", 100000}}));
  EXPECT_FALSE(o.cursor.has_value());
  EXPECT_EQ(o.mode, GqlMode::Auto);
  EXPECT_EQ(o.max_path_hops, 16);
  EXPECT_FALSE(o.allow_full_scan);
  EXPECT_FALSE(o.include_plan);
  EXPECT_FALSE(o.profile);
  EXPECT_FALSE(o.compact_rows);
  EXPECT_FALSE(o.include_vectors);
}

TEST(GqlOptionsTest, NamedLimitsFollowTheirFields) {
  const Limits got = limits_of(distinct_options());
  // Every named limit is listed exactly once, so the count equals kGqlExecutionLimitCount.
  ASSERT_EQ(got.size(), kGqlExecutionLimitCount);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, 101 + i) << got[i].first;
}

TEST(GqlOptionsTest, ReadPlanCapsComeFromTheOptionsAsGiven) {
  // The caps copy the option values unchanged; for example, max_skip 120 arrives as 120, not
  // adjusted.
  const GqlReadPlanCaps caps = gql_read_plan_caps(distinct_options());
  EXPECT_TRUE(caps.allow_full_scan);
  EXPECT_EQ(caps.max_rows, 101u);
  EXPECT_EQ(caps.max_intermediate_bindings, 116u);
  EXPECT_EQ(caps.max_skip, 120u);
  EXPECT_EQ(caps.max_query_bytes, 112u);
  EXPECT_EQ(caps.max_param_bytes, 113u);
  EXPECT_EQ(caps.max_ast_depth, 114u);
  EXPECT_EQ(caps.max_literal_items, 115u);
}

TEST(GqlOptionsTest, ModeTextIsExact) {
  EXPECT_EQ(gql_mode_from_text("auto"), GqlMode::Auto);
  EXPECT_EQ(gql_mode_from_text("read_only"), GqlMode::ReadOnly);
  // Case changes, surrounding spaces, the empty string and near spellings are all refused. Only
  // the exact lower-case texts are accepted.
  for (const std::string text : {"AUTO", "Read_Only", " auto", "auto ", "", "readonly", "read-only", "write"}) {
    const auto got = gql_mode_from_text(text);
    ASSERT_FALSE(got.has_value()) << text;
    // The refusal quotes the text exactly as given, spaces included.
    EXPECT_EQ(got.error(), "GQL mode must be 'auto' or 'read_only', got '" + text + "'");
  }
  EXPECT_EQ(gql_mode_name(GqlMode::Auto), "auto");
  EXPECT_EQ(gql_mode_name(GqlMode::ReadOnly), "read_only");
}

TEST(GqlOptionsTest, ReadPlanEnumerationNamesAndCodes) {
  const std::vector<std::pair<NativePlanRowOp, std::string>> ops = {
      {NativePlanRowOp::ResidualFilter, "residual_filter"},
      {NativePlanRowOp::Projection, "projection"},
      {NativePlanRowOp::Sort, "sort"},
      {NativePlanRowOp::Skip, "skip"},
      {NativePlanRowOp::Limit, "limit"}};
  for (std::size_t code = 0; code < ops.size(); ++code) {
    // Each op's numeric value equals its position in the list: ResidualFilter is 0 and Limit is 4.
    EXPECT_EQ(static_cast<std::size_t>(ops[code].first), code);
    EXPECT_EQ(native_plan_row_op_name(ops[code].first), ops[code].second);
  }
  EXPECT_EQ(gql_read_target_kind_name(GqlReadTargetKind::NodeQuery), "node_query");
  EXPECT_EQ(gql_read_target_kind_name(GqlReadTargetKind::EdgeQuery), "edge_query");
  EXPECT_EQ(gql_read_target_kind_name(GqlReadTargetKind::GraphRowQuery), "graph_row_query");
  EXPECT_EQ(gql_read_target_kind_name(GqlReadTargetKind::GraphPipelineQuery), "graph_pipeline_query");
}

}  // namespace
}  // namespace velvaroot
