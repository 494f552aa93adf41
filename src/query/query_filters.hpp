// Node and edge filters as callers hand them over, and their normalization into the checked canonical
// trees of common/normalized_filter.hpp that every planner, candidate source and verifier reads.
//
// Normalization validates every leaf (a malformed one is an InvalidOperation naming the filter and the
// fault), folds what needs no data (empty ranges, constants inside And/Or/Not, double negation), brings
// equivalent trees to one shape (flattened And/Or, children ordered by canonical key without repeats,
// one-element lists as single tests) and finds contradictions between tests on one property inside an
// And. Numbers are compared exactly, never through a float. All functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/normalized_filter.hpp"
#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {

// One end of a property range: Included or Excluded with its value.
using FilterBound = RangeBound;

// A property list test as given: values in any order, repeats allowed.
struct FilterPropertyValues {
  std::string property;
  std::vector<PropValue> values;
};
// Time bounds as given (milliseconds, both inclusive, either may be absent).
struct FilterUpdatedAtBounds {
  std::optional<std::int64_t> lower_ms;
  std::optional<std::int64_t> upper_ms;
};
struct FilterValidFromBounds {
  std::optional<std::int64_t> lower_ms;
  std::optional<std::int64_t> upper_ms;
};
struct FilterValidToBounds {
  std::optional<std::int64_t> lower_ms;
  std::optional<std::int64_t> upper_ms;
};
// The edge weight range: both ends inclusive.
struct FilterEdgeWeightBounds {
  std::optional<float> lower;
  std::optional<float> upper;
};

// A node filter as given. Alternatives in discriminant order: IdRange, KeyEquals, KeyIn, PropertyEquals,
// PropertyIn, PropertyRange, PropertyExists, PropertyMissing, UpdatedAtRange, WeightRange, CreatedAtRange,
// And, Or, Not.
struct NodeFilter {
  using Variant = std::variant<FilterIdRange, FilterKeyEquals, FilterKeyIn, FilterPropertyEquals, FilterPropertyValues,
                               FilterPropertyRange, FilterPropertyExists, FilterPropertyMissing, FilterUpdatedAtBounds,
                               FilterWeightRange, FilterCreatedAtRange, FilterAnd<NodeFilter>, FilterOr<NodeFilter>,
                               FilterNot<NodeFilter>>;
  Variant node;
};

// An edge filter as given. Alternatives in discriminant order: IdRange, PropertyEquals, PropertyIn,
// PropertyRange, PropertyExists, PropertyMissing, WeightRange, UpdatedAtRange, CreatedAtRange, ValidAt,
// ValidFromRange, ValidToRange, And, Or, Not.
struct EdgeFilter {
  using Variant = std::variant<FilterIdRange, FilterPropertyEquals, FilterPropertyValues, FilterPropertyRange,
                               FilterPropertyExists, FilterPropertyMissing, FilterEdgeWeightBounds,
                               FilterUpdatedAtBounds, FilterCreatedAtRange, FilterValidAt, FilterValidFromBounds,
                               FilterValidToBounds, FilterAnd<EdgeFilter>, FilterOr<EdgeFilter>, FilterNot<EdgeFilter>>;
  Variant node;
};

// One key lookup: the node holding `key` under the label named `label`.
struct NodeKeyQuery {
  std::string label;
  std::string key;
};

// A numeric range with exact ends. `empty` when no number lies in it.
struct NormalizedNumericRange {
  struct End {
    ExactNumericForm value;
    bool included = true;
  };
  std::optional<End> lower;
  std::optional<End> upper;
  bool empty = false;
};

// The exact form of a range bound: InvalidOperation "range bound must be a finite numeric scalar" for a
// value that is not a number, "non-finite float is not valid for numeric range bounds" for NaN or an
// infinity.
Result<ExactNumericForm> validate_range_bound(const PropValue& value);

// Checks both bounds (at least one present: "range query requires at least one finite numeric bound") and
// `probe` when given, and answers the exact range. Equal ends make an empty range unless both are
// included.
Result<NormalizedNumericRange> exact_numeric_range(const std::optional<FilterBound>& lower,
                                                   const std::optional<FilterBound>& upper,
                                                   const PropValue* probe = nullptr);

// Narrows the range stored for `key` by `range` (storing it when the key has none). False, leaving the
// table as it was, when the result is empty.
bool intersect_property_range(std::map<std::string, NormalizedNumericRange>& table, const std::string& key,
                              const NormalizedNumericRange& range);

// True when `value` is a finite number inside `range`.
bool numeric_range_contains(const PropValue& value, const NormalizedNumericRange& range) noexcept;

// The normalizations; the input is only read. Any failure in the tree fails the whole call.
Result<NormalizedNodeFilter> normalize_node_filter(const NodeFilter& filter);
Result<NormalizedEdgeFilter> normalize_edge_filter(const EdgeFilter& filter);

// Convenience constructors for the common shapes.
inline NodeFilter node_filter_and(std::vector<NodeFilter> children) {
  return NodeFilter{FilterAnd<NodeFilter>{std::move(children)}};
}
inline NodeFilter node_filter_or(std::vector<NodeFilter> children) {
  return NodeFilter{FilterOr<NodeFilter>{std::move(children)}};
}
inline NodeFilter node_filter_not(NodeFilter child) {
  return NodeFilter{FilterNot<NodeFilter>(std::move(child))};
}

}  // namespace velvaroot
