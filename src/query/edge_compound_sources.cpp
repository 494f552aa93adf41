/*
 * Finds the best compound secondary index source for an edge query. The query's id lists and the
 * filter's conjunctive predicates are gathered into one CompoundPredicateMap, which is offered to
 * every equality and range compound declaration the registry lists for the query's label. Each
 * declaration that matches gets a match, an estimate, plan details and a candidate entry, and the
 * entries are ranked by edge_candidate_better. The predicate counters report what a chosen lookup
 * leaves to verification.
 */
#include "query/edge_compound_sources.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/saturating.hpp"
#include "index/index_registry.hpp"

namespace velvaroot {

namespace {

using F = NormalizedEdgeFilter;
// An index whose estimate exceeds this is skipped as too broad, but only when the anchor estimate
// carries a count to fall back on.
constexpr std::uint64_t kEdgeCountStop = 65536;
// Recorded in the plan details whenever the estimate reports a nonzero coverage code.
constexpr const char* kEdgeFallbackReason =
    "compound planner stats coverage incomplete; conservative fallback estimate included";

SecondaryIndexFieldManifest metadata(EdgeMetadataField f) { return SecondaryIndexFieldManifest::edge_metadata(f); }

// An absent value gives no bound; otherwise the flag picks the kind, e.g. lower 5 with
// lower_inclusive gives included(5), and without it excluded(5).
template <class T, class Make>
std::optional<RangeBound> edge_bound_of(const std::optional<T>& value, bool inclusive, Make make) {
  if (!value) return std::nullopt;
  return inclusive ? RangeBound::included(make(*value)) : RangeBound::excluded(make(*value));
}

// Adds the conjunctive predicates of `f` (And children in order; normalized trees nest at most 128 levels).
void add_predicates(CompoundPredicateMap& map, const F& f) {
  using M = EdgeMetadataField;
  const auto as_int = [](std::int64_t v) { return PropValue::integer(v); };
  // Updated_at, valid_from and valid_to ranges always carry both ends, and both are inclusive.
  const auto both = [&](M field, std::int64_t lower, std::int64_t upper) {
    add_compound_range(map, metadata(field), RangeBound::included(as_int(lower)), RangeBound::included(as_int(upper)));
  };
  // Only And is walked into; Or, Not and any variant not listed below add nothing, so predicates
  // under them are never offered to an index.
  if (const auto* a = std::get_if<FilterAnd<F>>(&f.node)) {
    for (const F& child : a->children) add_predicates(map, child);
  } else if (const auto* eq = std::get_if<FilterPropertyEquals>(&f.node)) {
    // A single equality is offered as a one-value list, the same shape as PropertyIn.
    add_compound_property_values(map, eq->property, {eq->value});
  } else if (const auto* in = std::get_if<FilterPropertyIn>(&f.node)) {
    add_compound_property_values(map, in->property, in->values);
  } else if (const auto* r = std::get_if<FilterPropertyRange>(&f.node)) {
    add_compound_property_range(map, r->property, r->lower, r->upper);
  } else if (const auto* id = std::get_if<FilterIdRange>(&f.node)) {
    // Ids are offered as unsigned integers, and weights are widened from float to double.
    const auto as_uint = [](std::uint64_t v) { return PropValue::uinteger(v); };
    add_compound_range(map, metadata(M::Id), edge_bound_of(id->lower, id->lower_inclusive, as_uint),
                       edge_bound_of(id->upper, id->upper_inclusive, as_uint));
  } else if (const auto* w = std::get_if<FilterWeightRange>(&f.node)) {
    const auto as_float = [](float v) { return PropValue::floating(static_cast<double>(v)); };
    add_compound_range(map, metadata(M::Weight), edge_bound_of(w->lower, w->lower_inclusive, as_float),
                       edge_bound_of(w->upper, w->upper_inclusive, as_float));
  } else if (const auto* u = std::get_if<FilterUpdatedAtRange>(&f.node)) {
    both(M::UpdatedAt, u->lower, u->upper);
  } else if (const auto* from = std::get_if<FilterValidFromRange>(&f.node)) {
    both(M::ValidFrom, from->lower, from->upper);
  } else if (const auto* to = std::get_if<FilterValidToRange>(&f.node)) {
    both(M::ValidTo, to->lower, to->upper);
  } else if (const auto* c = std::get_if<FilterCreatedAtRange>(&f.node)) {
    add_compound_range(map, metadata(M::CreatedAt), edge_bound_of(c->lower, c->lower_inclusive, as_int),
                       edge_bound_of(c->upper, c->upper_inclusive, as_int));
  } else if (const auto* at = std::get_if<FilterValidAt>(&f.node)) {
    // Valid at t: valid_from <= t < valid_to.
    add_compound_range(map, metadata(M::ValidFrom), std::nullopt, RangeBound::included(as_int(at->at)));
    // Example: at 100 gives valid_from <= 100 and valid_to > 100, so an edge whose validity ends
    // exactly at 100 is out.
    add_compound_range(map, metadata(M::ValidTo), RangeBound::excluded(as_int(at->at)), std::nullopt);
  }
}

// The compound candidate order: fewer postings, a longer prefix, a range before a prefix, fewer probes, a
// edge_candidate_better coverage, a smaller index id.
struct EdgeCandidate {
  EdgeLegalSource source;
  std::uint64_t count = 0;
  std::uint64_t prefix_len = 0;
  bool range = false;
  std::uint64_t probes = 0;
  // Lower codes rank better.
  std::uint8_t coverage = 0;
  std::uint64_t index_id = 0;
};

// Strict ordering: for two candidates with 10 postings each, a matched prefix of 2 beats a prefix
// of 1. Equal candidates return false, so the one met first keeps its place.
bool edge_candidate_better(const EdgeCandidate& a, const EdgeCandidate& b) {
  if (a.count != b.count) return a.count < b.count;
  if (a.prefix_len != b.prefix_len) return a.prefix_len > b.prefix_len;
  if (a.range != b.range) return a.range;
  if (a.probes != b.probes) return a.probes < b.probes;
  if (a.coverage != b.coverage) return a.coverage < b.coverage;
  return a.index_id < b.index_id;
}

// The field a range leaf constrains. FilterValidAt and every non-range variant give none, because
// they constrain two fields or none.
std::optional<SecondaryIndexFieldManifest> range_target(const F& f) {
  using M = EdgeMetadataField;
  auto meta = [](M m) { return std::optional{SecondaryIndexFieldManifest::edge_metadata(m)}; };
  if (std::holds_alternative<FilterIdRange>(f.node)) return meta(M::Id);
  if (const auto* r = std::get_if<FilterPropertyRange>(&f.node)) return SecondaryIndexFieldManifest::property(r->property);
  if (std::holds_alternative<FilterWeightRange>(f.node)) return meta(M::Weight);
  if (std::holds_alternative<FilterUpdatedAtRange>(f.node)) return meta(M::UpdatedAt);
  if (std::holds_alternative<FilterCreatedAtRange>(f.node)) return meta(M::CreatedAt);
  if (std::holds_alternative<FilterValidFromRange>(f.node)) return meta(M::ValidFrom);
  if (std::holds_alternative<FilterValidToRange>(f.node)) return meta(M::ValidTo);
  return std::nullopt;
}

}  // namespace

// The id lists enter as equality values before any filter predicate; an empty list is skipped, so
// it never constrains a field.
CompoundPredicateMap collect_edge_compound_predicates(const NormalizedEdgeQuery& query,
                                                      const NormalizedEdgeFilter& filter) {
  CompoundPredicateMap map;
  const std::pair<const std::vector<std::uint64_t>*, EdgeMetadataField> lists[] = {
      {&query.ids, EdgeMetadataField::Id}, {&query.from_ids, EdgeMetadataField::From},
      {&query.to_ids, EdgeMetadataField::To}};
  for (const auto& [ids, field] : lists) {
    if (!ids->empty()) {
      map.equalities.push_back(
          CompoundPredicateMap::Values{SecondaryIndexFieldManifest::edge_metadata(field), {}, {}, *ids});
    }
  }
  add_predicates(map, filter);
  return map;
}

// Example: Not(Or(a, b, c)) counts 3 and Not(And()) counts 1. Sums saturate instead of wrapping.
std::uint64_t count_edge_filter_predicates(const NormalizedEdgeFilter& filter) {
  const auto& n = filter.node;
  if (std::holds_alternative<FilterAlwaysTrue>(n) || std::holds_alternative<FilterAlwaysFalse>(n)) return 0;
  const std::vector<F>* children = nullptr;
  if (const auto* a = std::get_if<FilterAnd<F>>(&n)) children = &a->children;
  if (const auto* o = std::get_if<FilterOr<F>>(&n)) children = &o->children;
  if (children != nullptr) {
    std::uint64_t sum = 0;
    for (const F& c : *children) sum = saturating::add(sum, count_edge_filter_predicates(c));
    return sum;
  }
  if (std::holds_alternative<FilterNot<F>>(n)) {
    // Strips every stacked Not before looking at the inner node.
    const F* inner = &filter;
    while (const auto* no = std::get_if<FilterNot<F>>(&inner->node)) inner = no->child.get();
    if (std::holds_alternative<FilterAnd<F>>(inner->node) || std::holds_alternative<FilterOr<F>>(inner->node)) {
      return std::max<std::uint64_t>(1, count_edge_filter_predicates(*inner));
    }
    return 1;
  }
  return 1;
}

// Equalities on a fixed prefix field and the first range on range_field are answered by the lookup
// and count 0. Everything else counts as one or more, and Or and Not subtrees are counted whole.
std::uint64_t count_edge_residual_predicates(const NormalizedEdgeFilter& filter,
                                             std::span<const SecondaryIndexFieldManifest> fields,
                                             std::uint64_t prefix_len,
                                             const std::optional<SecondaryIndexFieldManifest>& range_field,
                                             bool& range_used) {
  const auto& n = filter.node;
  auto fixed = [&](const std::string& property) {
    const auto field = SecondaryIndexFieldManifest::property(property);
    // Bounded by both prefix_len and the field count, so a prefix longer than the field list reads
    // no further.
    for (std::uint64_t i = 0; i < prefix_len && i < fields.size(); ++i) {
      if (fields[i] == field) return true;
    }
    return false;
  };
  if (std::holds_alternative<FilterAlwaysTrue>(n) || std::holds_alternative<FilterAlwaysFalse>(n)) return 0;
  if (const auto* eq = std::get_if<FilterPropertyEquals>(&n)) return fixed(eq->property) ? 0 : 1;
  if (const auto* in = std::get_if<FilterPropertyIn>(&n)) return fixed(in->property) ? 0 : 1;
  if (const std::optional<SecondaryIndexFieldManifest> target = range_target(filter)) {
    // Only one range leaf can be absorbed: with two ranges on the same property, the first counts
    // 0 and the second 1.
    if (range_field && *range_field == *target && !range_used) {
      range_used = true;
      return 0;
    }
    return 1;
  }
  if (std::holds_alternative<FilterValidAt>(n)) {
    using M = EdgeMetadataField;
    // A ValidAt leaf always counts 1, but it still claims the range field, so a later explicit
    // range on valid_from or valid_to counts 1 as well.
    if (range_field && (*range_field == SecondaryIndexFieldManifest::edge_metadata(M::ValidFrom) ||
                        *range_field == SecondaryIndexFieldManifest::edge_metadata(M::ValidTo))) {
      range_used = true;
    }
    return 1;
  }
  if (const auto* a = std::get_if<FilterAnd<F>>(&n)) {
    std::uint64_t sum = 0;
    for (const F& c : a->children) {
      sum = saturating::add(sum, count_edge_residual_predicates(c, fields, prefix_len, range_field, range_used));
    }
    return sum;
  }
  return count_edge_filter_predicates(filter);
}

Result<std::optional<EdgeLegalSource>> plan_compound_edge_source(EdgeFilterPlanning& p,
                                                                 const NormalizedEdgeFilter& filter) {
  using Out = std::optional<EdgeLegalSource>;
  // Without a resolved label, a registry, or any declaration of either kind for the label, no
  // source is offered, and no predicates are collected.
  if (!p.query.label_resolved) return Out{};
  const SecondaryIndexRegistry* registry = p.ctx.view.sources().index_registry.get();
  if (registry == nullptr) return Out{};
  const LabelId label = p.query.label_id;
  if (registry->field_indexes(true, SecondaryIndexKind::Equality, label).empty() &&
      registry->field_indexes(true, SecondaryIndexKind::Range, label).empty()) {
    return Out{};
  }
  const CompoundPredicateMap map = collect_edge_compound_predicates(p.query, filter);
  // The label's edge estimate, or the maximum, passed to every match estimate as a cap.
  const std::uint64_t label_cap = estimate_edges_with_label(p.ctx, label).count_or_max();
  const bool driver_known = p.anchor_estimate && p.anchor_estimate->count;
  std::optional<EdgeCandidate> best;
  bool prefix_not_satisfied = false;
  // Equality declarations are visited before range ones; since only a strictly better candidate
  // replaces the best, the first one visited wins only a full tie.
  for (const SecondaryIndexKind kind : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : registry->field_indexes(true, kind, label)) {
      CompoundIndexMatch match = choose_compound_index(d, map);
      if (match.kind == CompoundIndexMatch::Kind::TooManyExpansions) {
        add_plan_warning(p.warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        continue;
      }
      // Remembered only for the warning, which is added when no declaration at all matches.
      if (match.kind == CompoundIndexMatch::Kind::PrefixNotSatisfied) {
        prefix_not_satisfied = true;
        continue;
      }
      if (match.kind == CompoundIndexMatch::Kind::NotApplicable) continue;
      EdgeMaterializeCompound m{d, match.kind == CompoundIndexMatch::Kind::Range, std::move(match.probes), nullptr};
      const CompoundMatchEstimate e = estimate_compound_match(p.ctx, m, match, label_cap);
      const std::uint64_t count = *e.estimate.count;
      // Without a counted anchor estimate, even a broad index stays a candidate, since there may
      // be nothing cheaper to drive from.
      if (count > kEdgeCountStop && driver_known) {
        add_plan_warning(p.warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        continue;
      }
      auto details = std::make_shared<CompoundIndexPlanDetails>();
      details->index_id = d.index_id;
      details->edge_target = true;
      if (const std::string* name = p.ctx.view.labels->edge_labels.name_of(label)) details->label = *name;
      details->kind = d.kind;
      details->fields = d.target.field_list();
      details->matched_prefix_len = match.matched_prefix_len;
      // The range field is the declaration field right after the matched equality prefix.
      if (m.range) details->range_field = details->fields[match.matched_prefix_len];
      details->in_expansions = m.probes.size();
      details->estimated_candidates = count;
      details->coverage = e.coverage;
      if (e.coverage_code != 0) details->fallback_reason = kEdgeFallbackReason;
      bool range_used = false;
      details->residual_predicates = count_edge_residual_predicates(filter, details->fields, match.matched_prefix_len,
                                                                    details->range_field, range_used);
      EdgeCandidate c;
      c.count = count;
      c.prefix_len = match.matched_prefix_len;
      c.range = m.range;
      c.probes = m.probes.size();
      c.coverage = e.coverage_code;
      c.index_id = d.index_id;
      c.source.estimate = e.estimate;
      // A range match or a range declaration both give the range source kind.
      c.source.kind = m.range || d.kind == SecondaryIndexKind::Range ? EdgeSourceKind::CompoundRangeIndex
                                                                     : EdgeSourceKind::CompoundEqualityIndex;
      // Example: index 7 matched with a prefix of 2 and 3 probes, without a range, gives
      // "edge_compound_prefix:7:2:3".
      c.source.key = fmt::format("{}:{}:{}:{}", m.range ? "edge_compound_range" : "edge_compound_prefix", d.index_id,
                                 match.matched_prefix_len, m.probes.size());
      m.details = std::move(details);
      c.source.materialization = std::move(m);
      if (!best || edge_candidate_better(c, *best)) best = std::move(c);
    }
  }
  if (!best) {
    // The warning is skipped when the filter and id lists offered no predicate at all.
    if (prefix_not_satisfied && !map.empty()) {
      add_plan_warning(p.warnings, QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied);
    }
    return Out{};
  }
  return Out{std::move(best->source)};
}

}  // namespace velvaroot
