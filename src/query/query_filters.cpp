// Filter normalization. Node and edge trees share the combinator logic (Normalizer<Side>); the leaves
// differ in their names inside messages and in a few rules, which the Side traits carry.
#include "query/query_filters.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/msgpack_property.hpp"

namespace velvaroot {

namespace {

// Absent time bounds are filled with these extremes in filled_time_range, so a one-sided bound
// becomes a closed interval. For example, only an upper bound of 100 becomes kMinMs..100.
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
// Filters arrive from callers; bounding their nesting bounds the recursion of every walk over them.
constexpr int kMaxFilterDepth = 128;

// Every validation failure in this file is reported as an invalid_operation error built here.
EngineError invalid(std::string text) {
  return EngineError::invalid_operation(std::move(text));
}

// Collapses whatever exact_numeric_cmp returns to -1, 0 or 1, so callers can test the sign or
// equality directly.
int exact_cmp(const ExactNumericForm& a, const ExactNumericForm& b) {
  const auto order = exact_numeric_cmp(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Whether lower..upper (each with its inclusivity) holds nothing, for any totally ordered type.
template <class T, class Less>
bool interval_empty(const T& lower, bool lower_inclusive, const T& upper, bool upper_inclusive, Less less) {
  // An upper bound below the lower bound is always empty. Equal bounds are empty unless both ends
  // are inclusive. For example, lower 5 inclusive with upper 5 exclusive is empty, and 5 inclusive
  // with 5 inclusive holds the single point 5.
  if (less(upper, lower)) return true;
  if (!less(lower, upper)) return !(lower_inclusive && upper_inclusive);
  return false;
}

// Side traits give Normalizer its input and output filter types and the edge flag that switches
// messages and requires-clauses. They also give the canonical-key function that order_unique sorts
// and dedupes by.
struct NodeSide {
  using In = NodeFilter;
  using Out = NormalizedNodeFilter;
  static constexpr bool kIsEdge = false;
  static std::vector<std::uint8_t> key_of(const Out& f) { return node_filter_canonical_key(f); }
};
struct EdgeSide {
  using In = EdgeFilter;
  using Out = NormalizedEdgeFilter;
  static constexpr bool kIsEdge = true;
  static std::vector<std::uint8_t> key_of(const Out& f) { return edge_filter_canonical_key(f); }
};

// All members are static. normalize dispatches each variant alternative to a leaf_of overload, and
// the combinator overloads (And, Or, Not) call normalize on their children one level deeper.
// Constant results (FilterAlwaysTrue / FilterAlwaysFalse) fold upward through the combinators.
template <class Side>
class Normalizer {
 public:
  using In = typename Side::In;
  using Out = typename Side::Out;
  static constexpr bool kEdge = Side::kIsEdge;

  // The root counts as depth 1, so a tree exactly kMaxFilterDepth levels deep is accepted and the
  // next level fails before anything below it is visited.
  static Result<Out> normalize(const In& filter, int depth = 1) {
    if (depth > kMaxFilterDepth) {
      return fail(invalid(fmt::format("filters must not nest more than {} levels deep", kMaxFilterDepth)));
    }
    return std::visit(
        [depth](const auto& leaf) -> Result<Out> {
          // Only the combinator overloads take a depth parameter; this picks them so their
          // children are normalized one level deeper, while leaves are called without it.
          if constexpr (requires { leaf_of(leaf, depth); }) {
            return leaf_of(leaf, depth);
          } else {
            return leaf_of(leaf);
          }
        },
        filter.node);
  }

  // Normalizes each child, folds constants and flattens nested conjunctions. It then looks for
  // contradictions between leaves: clashing equalities, disjoint ranges, an equality outside a
  // range, or a property both required and refused. Any contradiction makes the whole conjunction
  // FilterAlwaysFalse.
  static Result<Out> merge_and(const std::vector<In>& children, int depth = 1) {
    if (children.empty()) {
      return fail(invalid(kEdge ? "edge and filters must contain at least one child"
                                : "and filters must contain at least one child"));
    }
    std::vector<Out> kept;
    kept.reserve(children.size());
    for (const In& child : children) {
      auto normalized = normalize(child, depth + 1);
      if (!normalized) return fail(std::move(normalized.error()));
      // A false child decides the conjunction at once, so later children are not normalized and
      // any errors they hold are not reported.
      if (std::holds_alternative<FilterAlwaysFalse>(normalized->node)) return Out{FilterAlwaysFalse{}};
      if (std::holds_alternative<FilterAlwaysTrue>(normalized->node)) continue;
      // Flattening one level is enough: a normalized And never holds another And directly, because
      // its own children were flattened the same way.
      if (auto* nested = std::get_if<FilterAnd<Out>>(&normalized->node)) {
        for (Out& grandchild : nested->children) kept.push_back(std::move(grandchild));
      } else {
        kept.push_back(std::move(*normalized));
      }
    }

    // A conjunction holds a handful of leaves: the property names it fixes, bounds, requires and refuses are
    // looked up in short lists that refer to the kept children, which stay put until the lists are done.
    std::vector<std::pair<std::string_view, const PropValue*>> equal_values;
    // Per property, the intersection of every range child's exact bounds; intersect_property_range
    // reports false once a property's bounds hold nothing.
    std::map<std::string, NormalizedNumericRange> ranges;
    std::vector<std::string_view> present;
    std::vector<std::string_view> missing;
    equal_values.reserve(kept.size());
    present.reserve(kept.size());
    // Linear scan; the list is as short as the conjunction, and the first equality recorded for a
    // property is the one later checks use.
    const auto equal_value_of = [&](std::string_view property) -> const PropValue* {
      for (const auto& [key, value] : equal_values) {
        if (key == property) return value;
      }
      return nullptr;
    };
    for (const Out& child : kept) {
      // Two equalities on one property with values that are not semantically equal can never both
      // hold, e.g. a = 1 and a = "x".
      if (const auto* eq = std::get_if<FilterPropertyEquals>(&child.node)) {
        if (const PropValue* found = equal_value_of(eq->property)) {
          if (!prop_value_semantic_eq(*found, eq->value)) return Out{FilterAlwaysFalse{}};
        } else {
          equal_values.emplace_back(eq->property, &eq->value);
        }
        present.push_back(eq->property);
      } else if (const auto* range = std::get_if<FilterPropertyRange>(&child.node)) {
        auto exact = exact_numeric_range(range->lower, range->upper);
        if (!exact) return fail(std::move(exact.error()));
        if (!intersect_property_range(ranges, range->property, *exact)) return Out{FilterAlwaysFalse{}};
        present.push_back(range->property);
      } else if (const auto* exists = std::get_if<FilterPropertyExists>(&child.node)) {
        present.push_back(exists->property);
      } else if (const auto* absent = std::get_if<FilterPropertyMissing>(&child.node)) {
        missing.push_back(absent->property);
      } else if (const auto* in = std::get_if<FilterPropertyIn>(&child.node); in != nullptr && kEdge) {
        present.push_back(in->property);
      }
    }
    // A property both refused and required (by equality, range, existence or edge In) folds to
    // false, e.g. Missing(a) with Exists(a).
    for (const std::string_view key : missing) {
      if (std::find(present.begin(), present.end(), key) != present.end()) return Out{FilterAlwaysFalse{}};
    }
    // Each fixed value must lie in its property's merged range. For example, a = 3 with a range
    // from 5 up is false. A non-numeric value under a range is also false, since
    // numeric_range_contains rejects it.
    if (!ranges.empty()) {
      for (const auto& [key, value] : equal_values) {
        auto range = ranges.find(std::string(key));
        if (range != ranges.end() && !numeric_range_contains(*value, range->second)) return Out{FilterAlwaysFalse{}};
      }
    }
    if (!equal_values.empty()) {
      // An existence test of a property an equality fixes says nothing more. Which children go is settled
      // before any moves, since the list above refers into them.
      std::vector<std::uint8_t> drop(kept.size(), 0);
      bool any = false;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* exists = std::get_if<FilterPropertyExists>(&kept[i].node);
        // For example, And[Eq(a,1), Exists(a), Exists(b)] marks only Exists(a), since b has no
        // equality.
        if (exists != nullptr && equal_value_of(exists->property) != nullptr) drop[i] = any = true;
      }
      if (any) {
        std::vector<Out> left;
        left.reserve(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
          if (drop[i] == 0) left.push_back(std::move(kept[i]));
        }
        kept = std::move(left);
      }
    }
    // Nothing left means every child was true, so the conjunction is true. A single survivor is
    // returned unwrapped rather than as a one-child And.
    auto ordered = order_unique(std::move(kept));
    if (ordered.empty()) return Out{FilterAlwaysTrue{}};
    if (ordered.size() == 1) return std::move(ordered.front());
    return Out{FilterAnd<Out>{std::move(ordered)}};
  }

 private:
  // Children sorted by canonical key (stable), each key once.
  static std::vector<Out> order_unique(std::vector<Out> children) {
    if (children.size() == 2) {
      // Two equality tests on different properties, the commonest pair: both keys start with the same tag
      // and then LP(property), so they first differ in the property's length, or else in its bytes
      // (compared unsigned, as std::string compares them); no key is built.
      const auto* a = std::get_if<FilterPropertyEquals>(&children[0].node);
      const auto* b = std::get_if<FilterPropertyEquals>(&children[1].node);
      if (a != nullptr && b != nullptr && a->property != b->property) {
        // Shorter property first, then byte order. For example, "ab" against "z" puts "z" first by
        // length, and "b" against "a" puts "a" first.
        const bool second_first = a->property.size() != b->property.size() ? b->property.size() < a->property.size()
                                                                            : b->property < a->property;
        if (second_first) std::swap(children[0], children[1]);
        return children;
      }
      // Otherwise its two keys compared once, the pair kept in place, swapped or cut to one.
      const std::vector<std::uint8_t> first = Side::key_of(children[0]);
      const std::vector<std::uint8_t> second = Side::key_of(children[1]);
      if (first == second) {
        children.pop_back();
      } else if (second < first) {
        std::swap(children[0], children[1]);
      }
      return children;
    }
    // The general path builds each key once, stable-sorts by key and skips repeats, so from a run
    // of equal keys the child that came first in the input survives.
    std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>> keys;
    keys.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) keys.emplace_back(Side::key_of(children[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Out> out;
    out.reserve(children.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0 && keys[i].first == keys[i - 1].first) continue;
      out.push_back(std::move(children[keys[i].second]));
    }
    return out;
  }

  // Picks the node or edge wording for a message; the rule checked is the same on both sides.
  static const char* name(const char* node_name, const char* edge_name) { return kEdge ? edge_name : node_name; }

  // Empty property keys are rejected on every leaf that names a property; `what` prefixes the
  // message with the leaf's name.
  static Status check_property_key(const std::string& key, const char* what) {
    if (key.empty()) return fail(invalid(fmt::format("{} property key must be non-empty", what)));
    return {};
  }

  // At least one bound is required. Both bounds present but disjoint (e.g. lower 10, upper 5)
  // folds to false instead of failing.
  static Result<Out> leaf_of(const FilterIdRange& f) {
    if (!f.lower && !f.upper) {
      return fail(invalid(fmt::format("{} range filters require at least one bound", name("node id", "edge id"))));
    }
    if (f.lower && f.upper &&
        interval_empty(*f.lower, f.lower_inclusive, *f.upper, f.upper_inclusive, std::less<std::uint64_t>())) {
      return Out{FilterAlwaysFalse{}};
    }
    return Out{f};
  }

  // Key filters exist only for nodes; the requires-clause removes this overload from the edge
  // instantiation.
  static Result<Out> leaf_of(const FilterKeyEquals& f) requires(!kEdge) {
    if (f.key.empty()) return fail(invalid("node key equals filters require a non-empty key"));
    return Out{f};
  }

  // Keys are sorted and deduplicated so equal sets normalize alike. For example, ["b","a","b"]
  // becomes ["a","b"], and ["x","x"] collapses to KeyEquals "x".
  static Result<Out> leaf_of(const FilterKeyIn& f) requires(!kEdge) {
    if (f.keys.empty()) return fail(invalid("node key in filters must contain at least one value"));
    for (const std::string& key : f.keys) {
      if (key.empty()) return fail(invalid("node key in filters require non-empty keys"));
    }
    std::vector<std::string> keys = f.keys;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() == 1) return Out{FilterKeyEquals{std::move(keys.front())}};
    return Out{FilterKeyIn{std::move(keys)}};
  }

  static Result<Out> leaf_of(const FilterPropertyEquals& f) {
    if (auto ok = check_property_key(f.property, name("property equals filter", "edge property equals filter")); !ok) {
      return fail(std::move(ok.error()));
    }
    return Out{f};
  }

  // An empty value list matches nothing for edges and is an error for nodes. Otherwise values are
  // deduplicated by canonical key, keeping the first listed value of each group. value_keys and
  // values stay parallel and end in key order, not input order.
  static Result<Out> leaf_of(const FilterPropertyValues& f) {
    if (auto ok = check_property_key(f.property, name("property in filter", "edge property in filter")); !ok) {
      return fail(std::move(ok.error()));
    }
    if (f.values.empty()) {
      if constexpr (kEdge) return Out{FilterAlwaysFalse{}};
      return fail(invalid("property in filters must contain at least one value"));
    }
    // Values meet under their canonical key, so Int 1 and Float 1.0 count as one value: they match the
    // same records.
    std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>> keyed;
    keyed.reserve(f.values.size());
    for (std::size_t i = 0; i < f.values.size(); ++i) keyed.emplace_back(prop_value_canonical_key(f.values[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    FilterPropertyIn out;
    out.property = f.property;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      if (!out.value_keys.empty() && keyed[i].first == out.value_keys.back()) continue;
      out.value_keys.push_back(std::move(keyed[i].first));
      out.values.push_back(f.values[keyed[i].second]);
    }
    // One distinct value is an equality test, so the list collapses to FilterPropertyEquals on the
    // same property.
    if (out.values.size() == 1) return Out{FilterPropertyEquals{f.property, std::move(out.values.front())}};
    return Out{std::move(out)};
  }

  // exact_numeric_range both validates the bounds (present, finite, numeric) and detects an empty
  // interval. A non-empty range keeps the caller's original leaf.
  static Result<Out> leaf_of(const FilterPropertyRange& f) {
    if (auto ok = check_property_key(f.property, name("property range filter", "edge property range filter")); !ok) {
      return fail(std::move(ok.error()));
    }
    auto range = exact_numeric_range(f.lower, f.upper);
    if (!range) return fail(std::move(range.error()));
    if (range->empty) return Out{FilterAlwaysFalse{}};
    return Out{f};
  }

  static Result<Out> leaf_of(const FilterPropertyExists& f) {
    if (auto ok = check_property_key(f.property, name("property exists filter", "edge property exists filter")); !ok) {
      return fail(std::move(ok.error()));
    }
    return Out{f};
  }

  static Result<Out> leaf_of(const FilterPropertyMissing& f) {
    if (auto ok = check_property_key(f.property, name("property missing filter", "edge property missing filter"));
        !ok) {
      return fail(std::move(ok.error()));
    }
    return Out{f};
  }

  // Fills absent time bounds; nullopt when upper < lower.
  template <class Leaf>
  static std::optional<Leaf> filled_time_range(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    // Both ends are inclusive, since lo == hi is kept as a one-millisecond point. For example,
    // lower 50 with upper 10 yields nullopt, which callers fold to false.
    const std::int64_t lo = lower.value_or(kMinMs);
    const std::int64_t hi = upper.value_or(kMaxMs);
    if (hi < lo) return std::nullopt;
    return Leaf{lo, hi};
  }

  // At least one bound is required; the bounds become a closed FilterUpdatedAtRange, or false when
  // they cross.
  static Result<Out> leaf_of(const FilterUpdatedAtBounds& f) {
    if (!f.lower_ms && !f.upper_ms) {
      return fail(invalid(kEdge ? "edge updated-at range filters require at least one bound"
                                : "updated-at range filters require at least one bound"));
    }
    auto leaf = filled_time_range<FilterUpdatedAtRange>(f.lower_ms, f.upper_ms);
    if (!leaf) return Out{FilterAlwaysFalse{}};
    return Out{*leaf};
  }

  static Result<Out> leaf_of(const FilterValidFromBounds& f) requires kEdge {
    if (!f.lower_ms && !f.upper_ms) return fail(invalid("edge valid-from range filters require at least one bound"));
    auto leaf = filled_time_range<FilterValidFromRange>(f.lower_ms, f.upper_ms);
    if (!leaf) return Out{FilterAlwaysFalse{}};
    return Out{*leaf};
  }

  static Result<Out> leaf_of(const FilterValidToBounds& f) requires kEdge {
    if (!f.lower_ms && !f.upper_ms) return fail(invalid("edge valid-to range filters require at least one bound"));
    auto leaf = filled_time_range<FilterValidToRange>(f.lower_ms, f.upper_ms);
    if (!leaf) return Out{FilterAlwaysFalse{}};
    return Out{*leaf};
  }

  // Valid-at takes no checks and passes through unchanged.
  static Result<Out> leaf_of(const FilterValidAt& f) requires kEdge { return Out{f}; }

  // NaN is checked before presence, because a NaN bound would make the float comparison in
  // interval_empty meaningless.
  static Result<Out> leaf_of(const FilterWeightRange& f) requires(!kEdge) {
    if ((f.lower && std::isnan(*f.lower)) || (f.upper && std::isnan(*f.upper))) {
      return fail(invalid("node weight range bounds must not be NaN"));
    }
    if (!f.lower && !f.upper) return fail(invalid("node weight range filters require at least one bound"));
    if (f.lower && f.upper &&
        interval_empty(*f.lower, f.lower_inclusive, *f.upper, f.upper_inclusive, std::less<float>())) {
      return Out{FilterAlwaysFalse{}};
    }
    return Out{f};
  }

  // Edge weight bounds are always inclusive. Crossed bounds fold to false, equal bounds stay as a
  // single point, and the result is a FilterWeightRange with both inclusivity flags set.
  static Result<Out> leaf_of(const FilterEdgeWeightBounds& f) requires kEdge {
    if ((f.lower && std::isnan(*f.lower)) || (f.upper && std::isnan(*f.upper))) {
      return fail(invalid("edge weight range bounds must not be NaN"));
    }
    if (!f.lower && !f.upper) return fail(invalid("edge weight range filters require at least one bound"));
    if (f.lower && f.upper && *f.lower > *f.upper) return Out{FilterAlwaysFalse{}};
    return Out{FilterWeightRange{f.lower, f.upper, true, true}};
  }

  // Same rules as the id range: one bound required, and a disjoint pair folds to false using int64
  // ordering.
  static Result<Out> leaf_of(const FilterCreatedAtRange& f) {
    if (!f.lower && !f.upper) {
      return fail(invalid(
          fmt::format("{} range filters require at least one bound", name("node created-at", "edge created-at"))));
    }
    if (f.lower && f.upper &&
        interval_empty(*f.lower, f.lower_inclusive, *f.upper, f.upper_inclusive, std::less<std::int64_t>())) {
      return Out{FilterAlwaysFalse{}};
    }
    return Out{f};
  }

  // Conjunctions are normalized by merge_and, which the public callers of this class also use
  // directly.
  static Result<Out> leaf_of(const FilterAnd<In>& f, int depth) { return merge_and(f.children, depth); }

  // Dual of merge_and, without contradiction checks. A true child makes the whole disjunction true
  // and false children are dropped. Nested Ors are flattened, and no survivor (all children false)
  // means false.
  static Result<Out> leaf_of(const FilterOr<In>& f, int depth) {
    if (f.children.empty()) {
      return fail(invalid(kEdge ? "edge or filters must contain at least one child"
                                : "or filters must contain at least one child"));
    }
    std::vector<Out> kept;
    for (const In& child : f.children) {
      auto normalized = normalize(child, depth + 1);
      if (!normalized) return fail(std::move(normalized.error()));
      if (std::holds_alternative<FilterAlwaysTrue>(normalized->node)) return Out{FilterAlwaysTrue{}};
      if (std::holds_alternative<FilterAlwaysFalse>(normalized->node)) continue;
      if (auto* nested = std::get_if<FilterOr<Out>>(&normalized->node)) {
        for (Out& grandchild : nested->children) kept.push_back(std::move(grandchild));
      } else {
        kept.push_back(std::move(*normalized));
      }
    }
    auto ordered = order_unique(std::move(kept));
    if (ordered.empty()) return Out{FilterAlwaysFalse{}};
    if (ordered.size() == 1) return std::move(ordered.front());
    return Out{FilterOr<Out>{std::move(ordered)}};
  }

  // Folds constants, swaps Exists and Missing, and strips double negation. For example,
  // Not(Not(Eq(a,1))) returns the already-normalized Eq(a,1), and Not(Exists(a)) becomes
  // Missing(a).
  static Result<Out> leaf_of(const FilterNot<In>& f, int depth) {
    auto child = normalize(*f.child, depth + 1);
    if (!child) return fail(std::move(child.error()));
    if (std::holds_alternative<FilterAlwaysTrue>(child->node)) return Out{FilterAlwaysFalse{}};
    if (std::holds_alternative<FilterAlwaysFalse>(child->node)) return Out{FilterAlwaysTrue{}};
    if (auto* exists = std::get_if<FilterPropertyExists>(&child->node)) {
      return Out{FilterPropertyMissing{std::move(exists->property)}};
    }
    if (auto* absent = std::get_if<FilterPropertyMissing>(&child->node)) {
      return Out{FilterPropertyExists{std::move(absent->property)}};
    }
    if (auto* inner = std::get_if<FilterNot<Out>>(&child->node)) return std::move(*inner->child);
    return Out{FilterNot<Out>(std::move(*child))};
  }
};

// True when the value lies below the lower end, or sits on an exclusive lower end. For example,
// value 5 with an exclusive lower bound of 5 is below it.
bool end_below_lower(const NormalizedNumericRange::End& value_end, const NormalizedNumericRange::End& lower) {
  const int c = exact_cmp(value_end.value, lower.value);
  return c < 0 || (c == 0 && !lower.included);
}

}  // namespace

// Int and UInt bounds are always accepted, Float only when finite, and any other kind is an error.
Result<ExactNumericForm> validate_range_bound(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Int:
    case PropKind::UInt:
      return *prop_value_exact_numeric_form(value);
    case PropKind::Float: {
      if (!std::isfinite(value.as_float())) {
        return fail(invalid("non-finite float is not valid for numeric range bounds"));
      }
      return *prop_value_exact_numeric_form(value);
    }
    default:
      return fail(invalid("range bound must be a finite numeric scalar"));
  }
}

// Each present bound is converted to its exact form with its inclusivity. The probe is only
// validated, not stored. The range is empty when lower exceeds upper, or when they are equal and
// either end is exclusive; with one bound it is never empty.
Result<NormalizedNumericRange> exact_numeric_range(const std::optional<FilterBound>& lower,
                                                   const std::optional<FilterBound>& upper, const PropValue* probe) {
  if (!lower && !upper) return fail(invalid("range query requires at least one finite numeric bound"));
  NormalizedNumericRange range;
  if (lower) {
    auto form = validate_range_bound(lower->value);
    if (!form) return fail(std::move(form.error()));
    range.lower = NormalizedNumericRange::End{*form, lower->is_included()};
  }
  if (upper) {
    auto form = validate_range_bound(upper->value);
    if (!form) return fail(std::move(form.error()));
    range.upper = NormalizedNumericRange::End{*form, upper->is_included()};
  }
  if (probe != nullptr) {
    if (auto form = validate_range_bound(*probe); !form) return fail(std::move(form.error()));
  }
  if (range.lower && range.upper) {
    const int c = exact_cmp(range.lower->value, range.upper->value);
    range.empty = c > 0 || (c == 0 && !(range.lower->included && range.upper->included));
  }
  return range;
}

// Merges `range` into the property's entry: the larger lower bound and the smaller upper bound
// win, and on a tie the inclusivity flags are ANDed. For example, [1,10] then (5,∞) gives (5,10].
// Adding ≤5 would then give an empty interval, so false is returned and the stored entry is left
// as it was.
bool intersect_property_range(std::map<std::string, NormalizedNumericRange>& table, const std::string& key,
                              const NormalizedNumericRange& range) {
  if (range.empty) return false;
  auto found = table.find(key);
  if (found == table.end()) {
    table.emplace(key, range);
    return true;
  }
  NormalizedNumericRange merged = found->second;
  if (range.lower) {
    if (!merged.lower) {
      merged.lower = range.lower;
    } else {
      const int c = exact_cmp(range.lower->value, merged.lower->value);
      if (c > 0) merged.lower = range.lower;
      if (c == 0) merged.lower->included = merged.lower->included && range.lower->included;
    }
  }
  if (range.upper) {
    if (!merged.upper) {
      merged.upper = range.upper;
    } else {
      const int c = exact_cmp(range.upper->value, merged.upper->value);
      if (c < 0) merged.upper = range.upper;
      if (c == 0) merged.upper->included = merged.upper->included && range.upper->included;
    }
  }
  if (merged.lower && merged.upper) {
    const int c = exact_cmp(merged.lower->value, merged.upper->value);
    if (c > 0 || (c == 0 && !(merged.lower->included && merged.upper->included))) return false;
  }
  found->second = merged;
  return true;
}

// A value with no exact numeric form, such as a string, is never contained. Otherwise it is tested
// as an inclusive point against both ends.
bool numeric_range_contains(const PropValue& value, const NormalizedNumericRange& range) noexcept {
  if (range.empty) return false;
  const auto form = prop_value_exact_numeric_form(value);
  if (!form) return false;
  const NormalizedNumericRange::End point{*form, true};
  if (range.lower && end_below_lower(point, *range.lower)) return false;
  if (range.upper) {
    const int c = exact_cmp(*form, range.upper->value);
    if (c > 0 || (c == 0 && !range.upper->included)) return false;
  }
  return true;
}

// Entry point for node filters; the root is normalized at depth 1.
Result<NormalizedNodeFilter> normalize_node_filter(const NodeFilter& filter) {
  return Normalizer<NodeSide>::normalize(filter);
}

Result<NormalizedEdgeFilter> normalize_edge_filter(const EdgeFilter& filter) {
  return Normalizer<EdgeSide>::normalize(filter);
}

}  // namespace velvaroot
