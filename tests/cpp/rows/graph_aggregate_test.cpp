/*
 * Runs the graph row aggregate functions through a table of cases and checks each result value or
 * error text. Every case gets a fresh accumulator and feeds its inputs through
 * graph_aggregate_update in order. It stops at the first failing update and only then asks
 * graph_aggregate_result, so a case's error may come from either step. One set of small limits
 * serves all cases, bounding DISTINCT sets and collected lists. A second test covers COUNT(*), fed
 * with no value at all, and the float helpers that bring integer, unsigned and float inputs to one
 * number for min/max and for sum/avg.
 */
#include <gtest/gtest.h>

#include "rows/expr/aggregate.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Agg = GraphAggregateFunction;

// One row of the table: when `error` is set, `expected` is never read, so failing cases put N()
// there.
struct AggCase {
  const char* name;
  Agg f;
  bool distinct;
  std::vector<GraphRowValue> inputs;
  GraphRowValue expected;  // result, when `error` is empty
  std::string error;       // of the first failing update or of the result
};

TEST(GraphRowAggregates, AccumulatorTable) {
  // Bounds small enough to hit in a few inputs: a fourth distinct value fails with max_groups 3,
  // and a third collected item fails with max_collect_items 2, while a repeated DISTINCT value
  // does not count again.
  const GraphAggregateLimits limits{.max_groups = 3, .max_collect_items = 2};
  const std::string sum_finite = "graph pipeline aggregate sum input must be finite";
  // Equal numbers of different kinds are one value for DISTINCT, e.g. I(1), F(1.0) and U(1) give a
  // count of 1. Integer sums are checked step by step, so INT64_MAX then -1 then 1 stays in range
  // and ends at INT64_MAX, while INT64_MAX then 1 fails. Min and max compare numbers exactly:
  // I(2^53+1) beats F(2^53) although 2^53+1 rounds to that same double.
  const AggCase cases[] = {
      {"count skips nulls", Agg::Count, false, {I(1), N(), S("x")}, U(2), ""},
      {"count distinct numbers", Agg::Count, true, {I(1), F(1.0), U(1), N()}, U(1), ""},
      {"count distinct bound",
       Agg::Count,
       true,
       {I(1), I(2), I(3), I(4)},
       N(),
       "graph pipeline aggregate DISTINCT exceeded max_groups 3"},
      {"count distinct repeats are free", Agg::Count, true, {I(1), I(2), I(3), I(3), F(2.0)}, U(3), ""},
      {"distinct nan",
       Agg::Count,
       true,
       {F(kNaN)},
       N(),
       "graph pipeline non-finite floats are not valid in canonical keys"},
      {"sum ints", Agg::Sum, false, {I(1), I(2)}, I(3), ""},
      {"sum int then float", Agg::Sum, false, {I(1), F(2.5)}, F(3.5), ""},
      {"sum nulls", Agg::Sum, false, {N(), N()}, N(), ""},
      {"sum overflow", Agg::Sum, false, {I(INT64_MAX), I(1)}, N(), "graph pipeline sum overflow"},
      {"sum back under", Agg::Sum, false, {I(INT64_MAX), I(-1), I(1)}, I(INT64_MAX), ""},
      {"sum uint 2^63",
       Agg::Sum,
       false,
       {U(kTwo63)},
       N(),
       "graph pipeline sum unsigned value does not fit signed output"},
      {"sum uint after float",
       Agg::Sum,
       false,
       {F(0.5), U(kTwo63)},
       N(),
       "graph pipeline sum unsigned value does not fit signed output"},
      {"sum uint inexact after float",
       Agg::Sum,
       false,
       {F(0.5), U(kTwo53 + 1)},
       N(),
       "graph pipeline sum unsigned input cannot represent integer value exactly as float"},
      {"sum inexact int sum to float",
       Agg::Sum,
       false,
       {I(kTwo53 + 1), F(1.0)},
       N(),
       "graph pipeline sum integer input cannot represent integer value exactly as float"},
      {"sum int min then float", Agg::Sum, false, {I(INT64_MIN), F(0.0)}, F(-9223372036854775808.0), ""},
      {"sum nan", Agg::Sum, false, {F(kNaN)}, N(), sum_finite},
      {"sum float overflow",
       Agg::Sum,
       false,
       {F(1.7976931348623157e308), F(1.7976931348623157e308)},
       N(),
       "graph pipeline aggregate sum result must be finite"},
      {"sum string", Agg::Sum, false, {S("1")}, N(), "graph pipeline sum accepts numeric inputs only"},
      {"sum distinct", Agg::Sum, true, {I(2), F(2.0), U(2), I(3)}, I(5), ""},
      {"avg", Agg::Avg, false, {I(1), U(2), F(3.0), N()}, F(2.0), ""},
      {"avg empty", Agg::Avg, false, {N()}, N(), ""},
      {"avg inexact",
       Agg::Avg,
       false,
       {I(kTwo53 + 1)},
       N(),
       "graph pipeline aggregate integer input cannot represent integer value exactly as float"},
      {"avg uint inexact",
       Agg::Avg,
       false,
       {U(UINT64_MAX)},
       N(),
       "graph pipeline aggregate unsigned input cannot represent unsigned integer value exactly as float"},
      {"avg bool", Agg::Avg, false, {B(true)}, N(), "graph pipeline avg accepts numeric inputs only"},
      {"avg inf", Agg::Avg, false, {F(kInf)}, N(), "graph pipeline aggregate aggregate float input must be finite"},
      {"min keeps first of equals", Agg::Min, false, {I(2), F(2.0)}, I(2), ""},
      {"max exact", Agg::Max, false, {F(9007199254740992.0), I(kTwo53 + 1), U(3)}, I(kTwo53 + 1), ""},
      {"min negative", Agg::Min, false, {U(UINT64_MAX), I(INT64_MIN), F(-9223372036854775808.0)}, I(INT64_MIN), ""},
      {"max strings", Agg::Max, false, {S("ab"), S("abc"), S("a")}, S("abc"), ""},
      {"min bools", Agg::Min, false, {B(true), B(false)}, B(false), ""},
      {"max mixes domains",
       Agg::Max,
       false,
       {I(1), S("a")},
       N(),
       "graph pipeline min/max cannot mix incompatible numeric and non-numeric domains"},
      {"max bool and string",
       Agg::Max,
       false,
       {B(true), S("a")},
       N(),
       "graph pipeline min/max cannot mix incompatible value domains"},
      {"max list",
       Agg::Max,
       false,
       {L({})},
       N(),
       "graph pipeline min/max support numeric, string, and bool inputs only"},
      {"max nan", Agg::Max, false, {F(kNaN)}, N(), "graph pipeline aggregate min/max input must be finite"},
      {"min none", Agg::Min, false, {N()}, N(), ""},
      {"collect", Agg::Collect, false, {I(1), N(), S("a")}, L({I(1), S("a")}), ""},
      {"collect bound",
       Agg::Collect,
       false,
       {I(1), I(2), I(3)},
       N(),
       "graph pipeline collect exceeded max_collect_items 2"},
      {"collect distinct", Agg::Collect, true, {I(1), F(1.0), I(2)}, L({I(1), I(2)}), ""},
      {"collect empty", Agg::Collect, false, {}, L({}), ""},
  };
  for (const AggCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh accumulator per case, so no state carries over from the case before.
    GraphAggregateAccumulator acc(c.f, c.distinct);
    std::string error;
    for (const GraphRowValue& v : c.inputs) {
      // The value goes in by pointer; a null pointer, as in the COUNT(*) test below, still counts
      // a row.
      auto st = graph_aggregate_update(acc, &v, limits);
      // The first failed update ends the case and the result is never asked for, which is what
      // AggCase::error describes.
      if (!st) {
        error = st.error().message();
        break;
      }
    }
    // Starts as an empty value so the variable exists even when an update failed; it is read only
    // once the error is known to be empty.
    Result<GraphRowValue> result = GraphRowValue{};
    if (error.empty()) {
      result = graph_aggregate_result(acc);
      if (!result) error = result.error().message();
    }
    // A mismatch here stops the whole test, so the cases after it are not run.
    ASSERT_EQ(error, c.error);
    if (error.empty()) {
      // Values are compared with graph_row_value_eq, and the actual value is printed with
      // debug_repr on a mismatch.
      EXPECT_TRUE(graph_row_value_eq(*result, c.expected)) << result->debug_repr();
    }
  }
}

TEST(GraphRowAggregates, CountStarCountsRows) {
  // COUNT without DISTINCT, fed with default limits.
  GraphAggregateAccumulator star(Agg::Count, false);
  // Five updates with no value each count a row, giving the unsigned 5 checked next.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(graph_aggregate_update(star, nullptr, GraphAggregateLimits{}));
  EXPECT_TRUE(graph_row_value_eq(*graph_aggregate_result(star), U(5)));
  // The min/max float check refuses infinity with a message of its own, not the one the table's
  // max nan case gets from the accumulator.
  auto form = graph_aggregate_minmax_check_float(F(kInf));
  EXPECT_EQ(error_text(form), "graph pipeline min/max float input must be finite");
  // An integer and a float of the same value both yield a number, and the two numbers are equal.
  auto a = graph_aggregate_minmax_check_float(I(1));
  auto b = graph_aggregate_minmax_check_float(F(1.0));
  ASSERT_TRUE(a && b && a->number && b->number);
  EXPECT_EQ(*a->number, *b->number);
  // A string is not an error here: the check succeeds with no number set.
  EXPECT_FALSE(graph_aggregate_minmax_check_float(S("x"))->number);
  // The second argument picks the rule: for sum, unsigned 2^63 is refused because it does not fit
  // the signed output, while for avg it converts to 9223372036854775808.0, exactly 2^63.
  EXPECT_EQ(error_text(graph_aggregate_float_input(U(kTwo63), "sum")),
            "graph pipeline sum unsigned value does not fit signed output");
  EXPECT_EQ(*graph_aggregate_float_input(U(kTwo63), "avg"), 9223372036854775808.0);
}

}  // namespace
}  // namespace velvaroot
