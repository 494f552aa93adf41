// Normalized node and edge filter trees, as the query normalizer produces them, and their canonical
// keys.
//
// The trees live here, below the query layer, because the memtable and the planner key filters by
// their canonical byte form. The normalizer guarantees what the key builder relies on: `And`/`Or`
// children are ordered by their canonical keys without repeats, `KeyIn` keys and `PropertyIn` value
// keys are sorted without repeats, and range bounds hold finite numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {

// Leaves shared by node and edge filters.
struct FilterAlwaysTrue {};
struct FilterAlwaysFalse {};
struct FilterIdRange {
  std::optional<std::uint64_t> lower;
  std::optional<std::uint64_t> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};
struct FilterKeyEquals {
  std::string key;
};
struct FilterKeyIn {
  std::vector<std::string> keys;  // sorted, no repeats
};
struct FilterPropertyEquals {
  std::string property;
  PropValue value;
};
struct FilterPropertyIn {
  std::string property;
  std::vector<std::vector<std::uint8_t>> value_keys;  // canonical value keys, sorted bytewise, no repeats
  // The values, one per key in the same order (the first value given under each key), for matching a
  // record: a key hit alone is not enough where structural equality differs from the key (NaN).
  std::vector<PropValue> values;
};
struct FilterPropertyRange {
  std::string property;
  std::optional<RangeBound> lower;  // bound values are finite numbers
  std::optional<RangeBound> upper;
};
struct FilterPropertyExists {
  std::string property;
};
struct FilterPropertyMissing {
  std::string property;
};
struct FilterUpdatedAtRange {  // milliseconds, both inclusive
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};
struct FilterWeightRange {
  std::optional<float> lower;
  std::optional<float> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};
struct FilterCreatedAtRange {  // milliseconds
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};
struct FilterValidAt {
  std::int64_t at = 0;
};
struct FilterValidFromRange {  // milliseconds, both inclusive
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};
struct FilterValidToRange {  // milliseconds, both inclusive
  std::int64_t lower = 0;
  std::int64_t upper = 0;
};

// Combinators, parameterized by the tree type.
template <class Filter>
struct FilterAnd {
  std::vector<Filter> children;  // ordered by canonical key, no repeats
};
template <class Filter>
struct FilterOr {
  std::vector<Filter> children;  // ordered by canonical key, no repeats
};
// `Not` owns its one child on the heap; copying copies the subtree. Only a moved-from `Not` lacks a
// child, and such a value must not be used.
template <class Filter>
struct FilterNot {
  explicit FilterNot(Filter c) : child(std::make_unique<Filter>(std::move(c))) {}
  FilterNot(const FilterNot& o) : child(o.child ? std::make_unique<Filter>(*o.child) : nullptr) {}
  FilterNot(FilterNot&&) noexcept = default;
  FilterNot& operator=(const FilterNot& o) {
    if (this != &o) child = o.child ? std::make_unique<Filter>(*o.child) : nullptr;
    return *this;
  }
  FilterNot& operator=(FilterNot&&) noexcept = default;

  std::unique_ptr<Filter> child;
};

// Alternatives in declaration order.
struct NormalizedNodeFilter {
  using Variant =
      std::variant<FilterAlwaysTrue, FilterAlwaysFalse, FilterIdRange, FilterKeyEquals, FilterKeyIn,
                   FilterPropertyEquals, FilterPropertyIn, FilterPropertyRange, FilterPropertyExists,
                   FilterPropertyMissing, FilterUpdatedAtRange, FilterWeightRange, FilterCreatedAtRange,
                   FilterAnd<NormalizedNodeFilter>, FilterOr<NormalizedNodeFilter>, FilterNot<NormalizedNodeFilter>>;
  Variant node;
};

struct NormalizedEdgeFilter {
  using Variant =
      std::variant<FilterAlwaysTrue, FilterAlwaysFalse, FilterIdRange, FilterPropertyEquals, FilterPropertyIn,
                   FilterPropertyRange, FilterPropertyExists, FilterPropertyMissing, FilterWeightRange,
                   FilterUpdatedAtRange, FilterCreatedAtRange, FilterValidAt, FilterValidFromRange,
                   FilterValidToRange, FilterAnd<NormalizedEdgeFilter>, FilterOr<NormalizedEdgeFilter>,
                   FilterNot<NormalizedEdgeFilter>>;
  Variant node;
};

// The byte string that identifies a normalized filter: two filters are the same exactly when their
// keys are equal. A fingerprint, not a sort key of values. Never fails.
std::vector<std::uint8_t> node_filter_canonical_key(const NormalizedNodeFilter& filter);
std::vector<std::uint8_t> edge_filter_canonical_key(const NormalizedEdgeFilter& filter);

// Appends the encoding of a range bound: 00 when absent; otherwise 01, the length 22 (u64 BE), the
// inclusive flag, the sign class, the exact exponent (i32 BE) and the odd significand (u128 BE), so
// Int 1, UInt 1 and Float 1.0 give the same bytes. A bound whose value is not a finite number is an
// internal fault: the normalizer has rejected those.
void encode_range_bound_key(std::vector<std::uint8_t>& key, const std::optional<RangeBound>& bound);

}  // namespace velvaroot
