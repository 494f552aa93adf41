/*
 * Groups rows for aggregating projections and turns the groups into final values. A caller takes a
 * group pointer from group_for for each row, then calls feed once per aggregate call with that
 * row's argument. The caller ends with finish() on an rvalue table, which turns every accumulator
 * into its value and adds up the collect and DISTINCT counters. Groups live in a map keyed by
 * canonical keys, so finish emits them in key order.
 */
#include "pipeline/pipeline_aggregate_eval.hpp"

#include <fmt/core.h>

#include "pipeline/pipeline_counters.hpp"

namespace velvaroot {

GraphAggregateGroupTable::GraphAggregateGroupTable(std::vector<GraphAggregateCallSpec> calls,
                                                   std::size_t group_key_count, GraphAggregateLimits limits)
    : calls_(std::move(calls)), group_key_count_(group_key_count), limits_(limits) {}

// Builds one accumulator per aggregate call, in call order, each from its call's function and
// DISTINCT flag, so accumulator i always belongs to call i.
GraphAggregateGroup GraphAggregateGroupTable::fresh_group(std::span<const GraphRowValue> key_values) const {
  GraphAggregateGroup group;
  group.key_values.assign(key_values.begin(), key_values.end());
  group.accumulators.reserve(calls_.size());
  for (const GraphAggregateCallSpec& call : calls_) group.accumulators.emplace_back(call.function, call.distinct);
  return group;
}

Result<GraphAggregateGroup*> GraphAggregateGroupTable::group_for(std::span<const GraphRowValue> key_values) {
  if (key_values.size() != group_key_count_) {
    return fail(EngineError::invalid_operation(fmt::format(
        "graph pipeline group key has {} value(s), expected {}", key_values.size(), group_key_count_)));
  }
  // scratch_ is reused across rows, so only rows that form a new group allocate a key vector. If
  // any key value has no canonical key, the whole lookup fails.
  scratch_.clear();
  for (const GraphRowValue& value : key_values) {
    auto key = graph_canonical_key_from_value(value);
    if (!key) return fail(std::move(key.error()));
    scratch_.push_back(std::move(*key));
  }
  // The transparent KeyLess comparator lets a span over scratch_ serve as the lookup key, so a row
  // of an existing group builds no vector.
  auto it = groups_.find(std::span<const GraphCanonicalKey>(scratch_));
  if (it != groups_.end()) return &it->second;
  // Checked before the group exists: the table never holds more than max_groups groups.
  if (groups_.size() >= limits_.max_groups) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_groups {}", limits_.max_groups)));
  }
  auto [inserted, _] = groups_.emplace(std::move(scratch_), fresh_group(key_values));
  // The moved-from scratch_ is reset to a known empty vector before the next row reuses it.
  scratch_ = {};
  return &inserted->second;
}

Status GraphAggregateGroupTable::feed(GraphAggregateGroup& group, std::size_t call, const GraphRowValue* argument) {
  // Rejects a call index beyond the group's accumulators, which also covers a group made for a
  // different call list.
  if (call >= group.accumulators.size()) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline aggregate call {} is out of bounds", call)));
  }
  return graph_aggregate_update(group.accumulators[call], argument, limits_);
}

Result<GraphAggregateOutcome> GraphAggregateGroupTable::finish() && {
  // With no group keys and no rows, the single global group is formed under the empty key, so
  // aggregates over nothing still yield one row.
  if (groups_.empty() && group_key_count_ == 0) {
    groups_.emplace(std::vector<GraphCanonicalKey>{}, fresh_group({}));
  }
  GraphAggregateOutcome out;
  out.groups.reserve(groups_.size());
  for (auto& [key, group] : groups_) {
    GraphAggregateGroupResult result;
    result.values.reserve(group.accumulators.size());
    for (const GraphAggregateAccumulator& acc : group.accumulators) {
      auto value = graph_aggregate_result(acc);
      if (!value) return fail(std::move(value.error()));
      // Only collect results that came out as lists add their length to collect_items.
      if (acc.function() == GraphAggregateFunction::Collect && value->kind() == GraphRowKind::List) {
        pipeline_counter_bump(out.counters.collect_items, value->as<GraphRowList>().size());
      }
      pipeline_counter_bump(out.counters.distinct_keys, acc.distinct_key_count());
      result.values.push_back(std::move(*value));
    }
    // The canonical key is copied because the map still owns it. The key values are moved out, and
    // the table is cleared once every group is emitted.
    result.key = key;
    result.key_values = std::move(group.key_values);
    out.groups.push_back(std::move(result));
  }
  out.counters.groups = out.groups.size();
  groups_.clear();
  return out;
}

}  // namespace velvaroot
