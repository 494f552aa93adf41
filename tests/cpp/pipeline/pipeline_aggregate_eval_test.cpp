/*
 * Tests the aggregate group table by running each case through group_for for the row's keys, then
 * feed once per call with that row's argument, then finish, which consumes the table. A case then
 * expects either the first error met, or the groups in key order with their key values, call
 * results and counters. A second test checks that groups come out with strictly ascending
 * canonical keys, pins the first bytes of one encoded key, and checks that a key of the wrong
 * width is refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/pipeline_aggregate_eval.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Agg = GraphAggregateFunction;

// One input row: its group key values and one argument per call (nullopt: count(*)'s row).
struct InRow {
  // One value per group-key column, so the length matches the case's group_keys.
  std::vector<GraphRowValue> keys;
  // Entry i goes to call i; a nullopt reaches feed as a null pointer, which the cases use as
  // count(*)'s argument.
  std::vector<std::optional<GraphRowValue>> args;
};

struct OutGroup {
  std::vector<GraphRowValue> keys;
  std::vector<GraphRowValue> values;
};

struct GroupCase {
  const char* name;
  std::vector<GraphAggregateCallSpec> calls;
  std::size_t group_keys;
  std::vector<InRow> rows;
  std::vector<OutGroup> expected;  // in output order, when `error` is empty
  std::string error;
  // Compared only when the case expects no error, because failing cases stop before the
  // comparison.
  GraphAggregateCounters counters{};
  std::uint64_t max_groups = 2;  // max_collect_items is 2 throughout
};

// Stops at the first row whose group_for or feed fails and returns that error, so later rows never
// count toward the caps.
Result<GraphAggregateOutcome> run(const GroupCase& c, GraphAggregateLimits limits) {
  GraphAggregateGroupTable table(c.calls, c.group_keys, limits);
  for (const InRow& row : c.rows) {
    auto group = table.group_for(row.keys);
    if (!group) return fail(std::move(group.error()));
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      // Maps nullopt to nullptr so that count(*) is told apart from a null value, which is an
      // actual N() passed by address.
      const GraphRowValue* arg = row.args[i] ? &*row.args[i] : nullptr;
      auto st = table.feed(**group, i, arg);
      if (!st) return fail(std::move(st.error()));
    }
  }
  return std::move(table).finish();
}

std::string values_text(const std::vector<GraphRowValue>& values) {
  std::string out;
  for (const GraphRowValue& v : values) out += v.debug_repr() + " ";
  return out;
}

TEST(PipelineAggregateGroups, GroupTable) {
  // Left empty on purpose: each use of star feeds count(*) with a null pointer.
  const std::optional<GraphRowValue> star;
  // Seven calls: the first count gets star rows and the second gets N(), so the all-null case
  // yields U(2) for the first count and U(0) for the second.
  const std::vector<GraphAggregateCallSpec> all_six = {{Agg::Count, false}, {Agg::Count, false}, {Agg::Sum, false},
                                                       {Agg::Avg, false},   {Agg::Min, false},   {Agg::Max, false},
                                                       {Agg::Collect, false}};
  // Traced example from the key-order case: I(2), F(2.0) and U(20) share one group. It keeps the
  // first row's key I(2) and sums 10 + 20 to I(30). The two null keys sum 100 + 0.5 to F(100.5).
  // Nulls sort first, then numbers, then text. In the distinct case, group I(0) counts {1, 2}, so
  // 1 and F(1.0) are one value and null is skipped. The six distinct keys are 2 + 2 for group I(0)
  // and 1 + 1 for group I(9).
  const GroupCase cases[] = {
      {"empty input forms the global group",
       all_six,
       0,
       {},
       {{{}, {U(0), U(0), N(), N(), N(), N(), L({})}}},
       "",
       {.groups = 1}},
      {"all-null arguments behave as the empty group except count(*)",
       all_six,
       0,
       {{{}, {star, N(), N(), N(), N(), N(), N()}}, {{}, {star, N(), N(), N(), N(), N(), N()}}},
       {{{}, {U(2), U(0), N(), N(), N(), N(), L({})}}},
       "",
       {.groups = 1}},
      {"empty input with a group key forms no group", all_six, 1, {}, {}, "", {}},
      {"groups come out in key order with the first row's key values",
       {{Agg::Count, false}, {Agg::Sum, false}},
       1,
       {{{S("b")}, {star, I(1)}},
        {{I(2)}, {star, I(10)}},
        {{N()}, {star, I(100)}},
        {{S("a")}, {star, I(1000)}},
        {{F(2.0)}, {star, U(20)}},
        {{N()}, {star, F(0.5)}}},
       {{{N()}, {U(2), F(100.5)}},
        {{I(2)}, {U(2), I(30)}},
        {{S("a")}, {U(1), I(1000)}},
        {{S("b")}, {U(1), I(1)}}},
       "",
       {.groups = 4},
       4},
      {"composite keys: item by item, null before text",
       {{Agg::Collect, false}},
       2,
       {{{I(1), S("x")}, {I(1)}}, {{I(1), N()}, {I(2)}}, {{U(1), S("x")}, {I(3)}}, {{I(0), S("z")}, {I(4)}}},
       {{{I(0), S("z")}, {L({I(4)})}}, {{I(1), N()}, {L({I(2)})}}, {{I(1), S("x")}, {L({I(1), I(3)})}}},
       "",
       {.groups = 3, .collect_items = 4},
       3},
      {"nodes group by id",
       {{Agg::Count, false}},
       1,
       {{{NodeRef(7)}, {star}}, {{NodeRef(3)}, {star}}, {{NodeRef(7)}, {star}}},
       {{{NodeRef(3)}, {U(1)}}, {{NodeRef(7)}, {U(2)}}},
       "",
       {.groups = 2}},
      {"a new group past max_groups fails",
       {{Agg::Count, false}},
       1,
       {{{I(1)}, {star}}, {{I(2)}, {star}}, {{I(1)}, {star}}, {{I(3)}, {star}}},
       {},
       "graph pipeline exceeded max_groups 2"},
      {"repeats of held groups pass the cap",
       {{Agg::Count, false}},
       1,
       {{{I(1)}, {star}}, {{I(2)}, {star}}, {{F(1.0)}, {star}}, {{U(2)}, {star}}, {{I(2)}, {star}}},
       {{{I(1)}, {U(2)}}, {{I(2)}, {U(3)}}},
       "",
       {.groups = 2}},
      {"a non-finite group key fails",
       {{Agg::Count, false}},
       1,
       {{{F(kNaN)}, {star}}},
       {},
       "graph pipeline non-finite floats are not valid in canonical keys"},
      {"integer sums of one group never wrap",
       {{Agg::Sum, false}},
       1,
       {{{S("a")}, {I(INT64_MAX)}}, {{S("b")}, {I(1)}}, {{S("a")}, {I(1)}}},
       {},
       "graph pipeline sum overflow"},
      {"sums of separate groups stay separate",
       {{Agg::Sum, false}},
       1,
       {{{S("a")}, {I(INT64_MAX)}}, {{S("b")}, {I(INT64_MAX)}}},
       {{{S("a")}, {I(INT64_MAX)}}, {{S("b")}, {I(INT64_MAX)}}},
       "",
       {.groups = 2}},
      {"count distinct 1, 1, null, 2 per group",
       {{Agg::Count, true}, {Agg::Collect, true}},
       1,
       {{{I(0)}, {I(1), I(1)}},
        {{I(0)}, {I(1), F(1.0)}},
        {{I(0)}, {N(), N()}},
        {{I(0)}, {I(2), I(2)}},
        {{I(9)}, {I(1), I(1)}}},
       {{{I(0)}, {U(2), L({I(1), I(2)})}}, {{I(9)}, {U(1), L({I(1)})}}},
       "",
       {.groups = 2, .collect_items = 3, .distinct_keys = 6}},
      {"the DISTINCT set of one call is bounded by max_groups",
       {{Agg::Count, true}},
       0,
       {{{}, {I(1)}}, {{}, {I(2)}}, {{}, {I(2)}}, {{}, {I(3)}}},
       {},
       "graph pipeline aggregate DISTINCT exceeded max_groups 2"},
      {"collect stops at max_collect_items per group",
       {{Agg::Collect, false}},
       1,
       {{{I(1)}, {S("a")}}, {{I(2)}, {S("b")}}, {{I(1)}, {N()}}, {{I(1)}, {S("c")}}, {{I(1)}, {S("d")}}},
       {},
       "graph pipeline collect exceeded max_collect_items 2"},
      {"min and max compare numbers exactly across kinds",
       {{Agg::Min, false}, {Agg::Max, false}},
       0,
       {{{}, {F(9007199254740992.0), F(9007199254740992.0)}},
        {{}, {I(kTwo53 + 1), I(kTwo53 + 1)}},
        {{}, {U(kTwo63), U(kTwo63)}},
        {{}, {I(kTwo53), I(kTwo53)}}},
       {{{}, {F(9007199254740992.0), U(kTwo63)}}},
       "",
       {.groups = 1}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only max_groups varies by case; every collect case is sized against a cap of 2 items per
    // group.
    auto out = run(c, {.max_groups = c.max_groups, .max_collect_items = 2});
    ASSERT_EQ(error_text(out), c.error);
    // A refused case has nothing more to check once its message matches.
    if (!out) continue;
    ASSERT_EQ(out->groups.size(), c.expected.size());
    for (std::size_t g = 0; g < c.expected.size(); ++g) {
      const GraphAggregateGroupResult& got = out->groups[g];
      const OutGroup& want = c.expected[g];
      ASSERT_EQ(got.key_values.size(), want.keys.size());
      for (std::size_t i = 0; i < want.keys.size(); ++i) {
        // Compared with graph_row_value_eq rather than by kind, so an I(2) key is told apart from
        // an F(2.0) key.
        EXPECT_TRUE(graph_row_value_eq(got.key_values[i], want.keys[i])) << "group " << g << " key " << i << ": "
                                                                         << values_text(got.key_values);
      }
      ASSERT_EQ(got.values.size(), want.values.size());
      for (std::size_t i = 0; i < want.values.size(); ++i) {
        EXPECT_TRUE(graph_row_value_eq(got.values[i], want.values[i]))
            << "group " << g << " value " << i << ": " << values_text(got.values);
      }
    }
    EXPECT_EQ(out->counters.groups, c.counters.groups);
    EXPECT_EQ(out->counters.collect_items, c.counters.collect_items);
    EXPECT_EQ(out->counters.distinct_keys, c.counters.distinct_keys);
  }
}

TEST(PipelineAggregateGroups, GroupKeyBytesFollowKeyOrder) {
  // The group cursor key is the byte form of the canonical key: groups in key order have ascending keys.
  GraphAggregateGroupTable table({{Agg::Count, false}}, 1, {.max_groups = 8, .max_collect_items = 0});
  // Five keys of five kinds, in no particular order, each making its own group; no call is fed, so
  // a collect cap of 0 is never reached.
  for (const GraphRowValue& v : {S("b"), I(-5), U(3), N(), B(true)}) {
    auto g = table.group_for(std::span<const GraphRowValue>(&v, 1));
    ASSERT_TRUE(g);
  }
  auto out = std::move(table).finish();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->groups.size(), 5u);
  for (std::size_t i = 1; i < out->groups.size(); ++i) {
    // Strictly less: no two of the five keys may compare equal, or one would have merged into
    // another group.
    EXPECT_TRUE(graph_canonical_keys_cmp(out->groups[i - 1].key, out->groups[i].key) < 0) << i;
  }
  auto bytes = graph_canonical_keys_encode(out->groups[0].key);
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 4u);
  // Pins the first four bytes of the smallest group's encoded key.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  const GraphRowValue wrong[] = {I(1), I(2)};
  // A table with no calls still checks the key width in group_for, before any feed.
  GraphAggregateGroupTable other({}, 1, {.max_groups = 8, .max_collect_items = 0});
  EXPECT_EQ(error_text(other.group_for(wrong)), "graph pipeline group key has 2 value(s), expected 1");
}

}  // namespace
}  // namespace velvaroot
