// Aggregate accumulators of aggregating projections: count, sum, avg, min, max and collect, one per group
// and call, with DISTINCT. Arithmetic is exact: integer sums never wrap, and an integer enters a float sum
// only when the float represents it exactly. Nulls are ignored; the first failure ends the stage.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value_semantics.hpp"
#include "rows/values/canonical_key.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// The pipeline options that bound accumulators: each DISTINCT set holds at most max_groups keys and each
// collect list at most max_collect_items values.
struct GraphAggregateLimits {
  std::uint64_t max_groups = 0;
  std::uint64_t max_collect_items = 0;
};

class GraphAggregateAccumulator {
 public:
  GraphAggregateAccumulator(GraphAggregateFunction function, bool distinct)
      : function_(function), distinct_(distinct) {}

  GraphAggregateFunction function() const noexcept { return function_; }
  bool distinct() const noexcept { return distinct_; }
  // Keys held by the DISTINCT set so far (0 for a call without DISTINCT).
  std::size_t distinct_key_count() const noexcept { return seen_.size(); }

  // One row's argument value; nullptr feeds no input (count(*)).
  Status update(const GraphRowValue* input, const GraphAggregateLimits& limits);
  Result<GraphRowValue> result() const;

 private:
  Status update_sum(const GraphRowValue& v);
  Status update_minmax(const GraphRowValue& v);

  GraphAggregateFunction function_;
  bool distinct_;
  std::set<GraphCanonicalKey, GraphCanonicalKeyLess> seen_;
  std::uint64_t count_ = 0;
  // Sum: nothing yet, an integer sum or a float sum. Avg keeps a float sum beside count_.
  std::variant<std::monostate, std::int64_t, double> sum_;
  double avg_sum_ = 0.0;
  std::optional<GraphRowValue> best_;
  std::vector<GraphRowValue> collected_;
};

inline Status graph_aggregate_update(GraphAggregateAccumulator& acc, const GraphRowValue* input,
                                     const GraphAggregateLimits& limits) {
  return acc.update(input, limits);
}
inline Result<GraphRowValue> graph_aggregate_result(const GraphAggregateAccumulator& acc) {
  return acc.result();
}

// The exact float of a numeric input of sum or avg (`name` is "sum" or "avg").
Result<double> graph_aggregate_float_input(const GraphRowValue& value, std::string_view name);

// The comparison form of a min/max value: the exact numeric form of a number, or the variant of any other
// value. A non-finite float fails.
struct GraphMinMaxForm {
  std::optional<ExactNumericForm> number;
  GraphRowKind kind = GraphRowKind::Null;
};
Result<GraphMinMaxForm> graph_aggregate_minmax_check_float(const GraphRowValue& value);

EngineError graph_aggregate_sum_overflow();
EngineError graph_aggregate_count_overflow();
EngineError graph_aggregate_avg_count_overflow();

}  // namespace velvaroot
