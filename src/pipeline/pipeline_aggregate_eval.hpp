// Grouping for aggregating projections: rows fall into groups by the canonical keys of their group key
// values, each group keeps one accumulator per aggregate call, and the groups come out ordered by their
// keys so that the same input yields the same rows on every run. An input without rows and without group
// keys still forms the one global group (count(*) over nothing is 0, not "no row").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/expr/aggregate.hpp"
#include "rows/values/canonical_key.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

struct GraphAggregateCallSpec {
  GraphAggregateFunction function = GraphAggregateFunction::Count;
  bool distinct = false;
};

struct GraphAggregateGroup {
  // The group key values of the first row that formed the group.
  std::vector<GraphRowValue> key_values;
  std::vector<GraphAggregateAccumulator> accumulators;
};

// One finished group: its canonical key (for the group cursor key column), the key values of its first
// row and one final value per aggregate call, in call order.
struct GraphAggregateGroupResult {
  std::vector<GraphCanonicalKey> key;
  std::vector<GraphRowValue> key_values;
  std::vector<GraphRowValue> values;
};

struct GraphAggregateCounters {
  std::uint64_t groups = 0;         // groups formed
  std::uint64_t collect_items = 0;  // total length of every collect result
  std::uint64_t distinct_keys = 0;  // keys held by every aggregate DISTINCT set
};

struct GraphAggregateOutcome {
  std::vector<GraphAggregateGroupResult> groups;  // ascending by key
  GraphAggregateCounters counters;
};

class GraphAggregateGroupTable {
 public:
  // `group_key_count` is the number of group key expressions; 0 aggregates everything into one group.
  GraphAggregateGroupTable(std::vector<GraphAggregateCallSpec> calls, std::size_t group_key_count,
                           GraphAggregateLimits limits);

  // The group of one row's key values (one per group key). A key not seen before forms a new group while
  // fewer than max_groups exist, else "graph pipeline exceeded max_groups {}". The pointer stays valid
  // until finish().
  Result<GraphAggregateGroup*> group_for(std::span<const GraphRowValue> key_values);

  // Feeds one aggregate call of a group with one row's argument; nullptr stands for count(*)'s row. Null
  // arguments are skipped and DISTINCT calls feed each canonical key once.
  Status feed(GraphAggregateGroup& group, std::size_t call, const GraphRowValue* argument);

  // Finishes every group in key order. Without group keys and without any row, the global group is formed
  // first, so the result then holds exactly one group.
  Result<GraphAggregateOutcome> finish() &&;

  std::size_t group_count() const noexcept { return groups_.size(); }

 private:
  struct KeyLess {
    using is_transparent = void;
    bool operator()(std::span<const GraphCanonicalKey> a, std::span<const GraphCanonicalKey> b) const {
      return graph_canonical_keys_cmp(a, b) < 0;
    }
    bool operator()(const std::vector<GraphCanonicalKey>& a, const std::vector<GraphCanonicalKey>& b) const {
      return graph_canonical_keys_cmp(a, b) < 0;
    }
    bool operator()(const std::vector<GraphCanonicalKey>& a, std::span<const GraphCanonicalKey> b) const {
      return graph_canonical_keys_cmp(a, b) < 0;
    }
    bool operator()(std::span<const GraphCanonicalKey> a, const std::vector<GraphCanonicalKey>& b) const {
      return graph_canonical_keys_cmp(a, b) < 0;
    }
  };

  GraphAggregateGroup fresh_group(std::span<const GraphRowValue> key_values) const;

  std::vector<GraphAggregateCallSpec> calls_;
  std::size_t group_key_count_ = 0;
  GraphAggregateLimits limits_;
  std::map<std::vector<GraphCanonicalKey>, GraphAggregateGroup, KeyLess> groups_;
  std::vector<GraphCanonicalKey> scratch_;  // the key of the row being looked up, reused across rows
};

}  // namespace velvaroot
