/*
 * Evaluates normalized edge filter trees against three edge shapes: full records, projected
 * records and bare metadata. A templated visitor decides each node kind and recurses through And,
 * Or and Not via matches. Tree walks collect the property keys and the created_at need that build
 * the projection to load. edge_filter_check_metadata answers as a Tristate from metadata alone. It
 * gives Unknown wherever a leaf reads properties or created_at, so only then does the record need
 * matching with edge_filter_matches_record.
 */
#include "query/record_filters.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <variant>

#include "common/property_value_semantics.hpp"

namespace velvaroot {

namespace {

using F = NormalizedEdgeFilter;

// The created_at of a record, when it was loaded.
std::optional<std::int64_t> created_at_of(const EdgeRecord& r) { return r.created_at; }
std::optional<std::int64_t> created_at_of(const ProjectedEdge& r) { return r.created_at; }
// Metadata has neither properties nor created_at; those leaves never reach it.
std::optional<std::int64_t> created_at_of(const EdgeMetadata&) { return std::nullopt; }
const PropValue* property_of(const EdgeRecord& r, const std::string& key) { return r.props.find(key); }
const PropValue* property_of(const ProjectedEdge& r, const std::string& key) { return r.props.find(key); }
// With metadata, Exists would be false and Missing true, but edge_filter_check_metadata returns
// Unknown for those leaves before matches is reached.
const PropValue* property_of(const EdgeMetadata&, const std::string&) { return nullptr; }

// Declared ahead because the And, Or and Not cases of LeafVisitor call it before its definition.
template <class R>
bool matches(const F& filter, const R& r);

template <class R>
struct LeafVisitor {
  const R& r;
  bool operator()(const FilterAlwaysTrue&) const { return true; }
  bool operator()(const FilterAlwaysFalse&) const { return false; }
  bool operator()(const FilterIdRange& f) const {
    return in_bounds<std::uint64_t>(r.id, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
  }
  bool operator()(const FilterPropertyEquals& f) const {
    const PropValue* v = property_of(r, f.property);
    return v != nullptr && prop_value_semantic_eq(*v, f.value);
  }
  bool operator()(const FilterPropertyIn& f) const {
    const PropValue* v = property_of(r, f.property);
    return v != nullptr && property_in_list(*v, f);
  }
  bool operator()(const FilterPropertyRange& f) const {
    const PropValue* v = property_of(r, f.property);
    // A value that cannot be compared numerically counts as no match.
    return v != nullptr && prop_value_numeric_in_range(*v, f.lower, f.upper).value_or(false);
  }
  bool operator()(const FilterPropertyExists& f) const { return property_of(r, f.property) != nullptr; }
  bool operator()(const FilterPropertyMissing& f) const { return property_of(r, f.property) == nullptr; }
  bool operator()(const FilterWeightRange& f) const {
    // A NaN weight never matches any weight range; the explicit check comes before the bound
    // comparison.
    return !std::isnan(r.weight) && in_bounds<float>(r.weight, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
  }
  // Both ends are inclusive here, with no inclusive flags.
  bool operator()(const FilterUpdatedAtRange& f) const { return f.lower <= r.updated_at && r.updated_at <= f.upper; }
  bool operator()(const FilterCreatedAtRange& f) const {
    const std::optional<std::int64_t> at = created_at_of(r);
    return at && in_bounds<std::int64_t>(*at, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
  }
  // The validity interval is half-open: with valid_from 10 and valid_to 20, at 10 matches and at
  // 20 does not.
  bool operator()(const FilterValidAt& f) const { return r.valid_from <= f.at && f.at < r.valid_to; }
  bool operator()(const FilterValidFromRange& f) const { return f.lower <= r.valid_from && r.valid_from <= f.upper; }
  bool operator()(const FilterValidToRange& f) const { return f.lower <= r.valid_to && r.valid_to <= f.upper; }
  // An empty And is true and an empty Or is false, as all_of and any_of give.
  bool operator()(const FilterAnd<F>& f) const {
    return std::all_of(f.children.begin(), f.children.end(), [&](const F& c) { return matches(c, r); });
  }
  bool operator()(const FilterOr<F>& f) const {
    return std::any_of(f.children.begin(), f.children.end(), [&](const F& c) { return matches(c, r); });
  }
  bool operator()(const FilterNot<F>& f) const { return !matches(*f.child, r); }
};

template <class R>
bool matches(const F& filter, const R& r) {
  return std::visit(LeafVisitor<R>{r}, filter.node);
}

// Tests only this node, not its children; edge_filter_check_metadata reaches composite nodes by
// recursion.
bool reads_record(const F& f) {
  return std::holds_alternative<FilterPropertyEquals>(f.node) || std::holds_alternative<FilterPropertyIn>(f.node) ||
         std::holds_alternative<FilterPropertyRange>(f.node) || std::holds_alternative<FilterPropertyExists>(f.node) ||
         std::holds_alternative<FilterPropertyMissing>(f.node) || std::holds_alternative<FilterCreatedAtRange>(f.node);
}

// FilterCreatedAtRange is absent because it names no property.
const std::string* property_key_of(const F& f) {
  if (const auto* e = std::get_if<FilterPropertyEquals>(&f.node)) return &e->property;
  if (const auto* in = std::get_if<FilterPropertyIn>(&f.node)) return &in->property;
  if (const auto* r = std::get_if<FilterPropertyRange>(&f.node)) return &r->property;
  if (const auto* x = std::get_if<FilterPropertyExists>(&f.node)) return &x->property;
  if (const auto* m = std::get_if<FilterPropertyMissing>(&f.node)) return &m->property;
  return nullptr;
}

// Not is left out because it holds one child, not a vector; each caller handles it separately.
const std::vector<F>* filter_children_of(const F& f) {
  if (const auto* a = std::get_if<FilterAnd<F>>(&f.node)) return &a->children;
  if (const auto* o = std::get_if<FilterOr<F>>(&f.node)) return &o->children;
  return nullptr;
}

}  // namespace

// Keys are deduplicated and kept in first-seen order. A leaf with a key returns at once, since
// leaves have no children.
void edge_filter_property_keys(const NormalizedEdgeFilter& filter, std::vector<std::string>& keys) {
  if (const std::string* key = property_key_of(filter)) {
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    return;
  }
  if (const std::vector<F>* children = filter_children_of(filter)) {
    for (const F& c : *children) edge_filter_property_keys(c, keys);
  }
  // Keys under a Not are collected too, because a negated Exists or Missing still needs the
  // property loaded.
  if (const auto* n = std::get_if<FilterNot<F>>(&filter.node)) edge_filter_property_keys(*n->child, keys);
}

bool edge_filter_reads_created_at(const NormalizedEdgeFilter& filter) {
  if (std::holds_alternative<FilterCreatedAtRange>(filter.node)) return true;
  if (const std::vector<F>* children = filter_children_of(filter)) {
    return std::any_of(children->begin(), children->end(), [](const F& c) { return edge_filter_reads_created_at(c); });
  }
  if (const auto* n = std::get_if<FilterNot<F>>(&filter.node)) return edge_filter_reads_created_at(*n->child);
  return false;
}

EdgeRecordProjection edge_filter_projection(const NormalizedEdgeFilter& filter) {
  std::vector<std::string> keys;
  edge_filter_property_keys(filter, keys);
  EdgeRecordProjection p;
  p.props = PropertyProjection::keys(std::move(keys));
  p.created_at = edge_filter_reads_created_at(filter);
  return p;
}

// In an And, one False decides the result even when siblings are Unknown; in an Or, one True does.
// So And(a false weight range, a property equals) is False without loading the record. Not flips
// known answers and keeps Unknown.
Tristate edge_filter_check_metadata(const NormalizedEdgeFilter& filter, const EdgeMetadata& edge) {
  if (reads_record(filter)) return Tristate::Unknown;
  if (const auto* a = std::get_if<FilterAnd<F>>(&filter.node)) {
    Tristate out = Tristate::True;
    for (const F& c : a->children) {
      const Tristate t = edge_filter_check_metadata(c, edge);
      if (t == Tristate::False) return Tristate::False;
      if (t == Tristate::Unknown) out = Tristate::Unknown;
    }
    return out;
  }
  if (const auto* o = std::get_if<FilterOr<F>>(&filter.node)) {
    Tristate out = Tristate::False;
    for (const F& c : o->children) {
      const Tristate t = edge_filter_check_metadata(c, edge);
      if (t == Tristate::True) return Tristate::True;
      if (t == Tristate::Unknown) out = Tristate::Unknown;
    }
    return out;
  }
  if (const auto* n = std::get_if<FilterNot<F>>(&filter.node)) {
    const Tristate t = edge_filter_check_metadata(*n->child, edge);
    if (t == Tristate::Unknown) return t;
    return t == Tristate::True ? Tristate::False : Tristate::True;
  }
  // Any leaf left here reads only metadata fields.
  return matches(filter, edge) ? Tristate::True : Tristate::False;
}

bool edge_filter_matches_record(const NormalizedEdgeFilter& filter, const EdgeRecord& record) {
  return matches(filter, record);
}

// A property left out of the projection reads as absent, so Exists fails and Missing holds.
// edge_filter_projection loads every key the tree names.
bool edge_filter_matches_record(const NormalizedEdgeFilter& filter, const ProjectedEdge& record) {
  return matches(filter, record);
}

}  // namespace velvaroot
