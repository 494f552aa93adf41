/*
 * Plans candidate sources for the filter of an edge query. Each filter node becomes an
 * EdgeFilterPlanOutcome: a plan node (an index or metadata source, an intersection, or a union), a
 * proven-empty result, or no plan with a flag asking for record verification. Leaves use ready
 * secondary equality and range indexes, or the weight and time metadata indexes. Their counts are
 * summed over the memtables and segments, and replaced by a label or total count when any segment
 * cannot answer. AND keeps only inputs that fit caps set against the cheapest driver, and OR
 * becomes a union only while summed counts stay within budgets and below the anchor estimate. One
 * EdgeFilterPlanning value is threaded through the whole recursion and collects warnings, notices
 * and the remaining probe budget.
 */
#include "query/edge_filter_sources.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/saturating.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "query/edge_compound_sources.hpp"
#include "query/edge_index_candidates.hpp"
#include "query/node_index_sources.hpp"
#include "query/query_filters.hpp"
#include "query/read_sources.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

using F = NormalizedEdgeFilter;
using Kind = EdgeFilterPlanOutcome::Kind;
// The entry limit passed to each segment's range sidecar lookup while estimating. Counting a broad
// range therefore stops early instead of reading every entry.
constexpr std::uint64_t kEdgeFilterCountStop = 65537;

// Source keys spell a missing label as "None" and a present one as "Some(n)". This keeps keys with
// and without a label distinct.
std::string label_text(std::optional<LabelId> label) {
  return label ? fmt::format("Some({})", *label) : std::string("None");
}

// Formats both bounds and both inclusivity flags. The text callback renders one bound value, so
// the int64 and float ranges share one layout.
template <class T, class Text>
std::string flags_text(const RangeBoundFlags<T>& r, Text text) {
  auto bound = [&](const std::optional<T>& b) { return b ? fmt::format("Some({})", text(*b)) : std::string("None"); };
  return fmt::format("RangeBoundFlags {{ lower: {}, lower_inclusive: {}, upper: {}, upper_inclusive: {} }}",
                     bound(r.lower), r.lower_inclusive, bound(r.upper), r.upper_inclusive);
}

// Wraps a count in the estimate that every weight and time source here reports. All fields except
// the count are fixed, whether the count came from the indexes or from a fallback.
CandidateEstimate metadata_estimate(std::uint64_t n) noexcept { return CandidateEstimate{n, 0, 0, 3, 3, 2}; }

// Only the active memtable holds data, and no policy can hide an edge: counts there are exact.
const SecondaryIndexManifestEntry* ready_edge_declaration(const QueryReadContext& ctx, SecondaryIndexKind kind,
                                                          LabelId label, std::string_view property) {
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  // With no registry there is no declaration, and callers treat that as a missing index.
  if (registry == nullptr) return nullptr;
  const SecondaryIndexManifestEntry* d = registry->single_property(true, kind, label, property);
  // A declaration that exists but is not Ready counts as absent, so a building or failed index
  // never serves as a source.
  if (d == nullptr || d->state != SecondaryIndexState::Ready) return nullptr;
  return d;
}

// The fallback count of a metadata source whose index cannot answer everywhere.
std::uint64_t fallback_count(const QueryReadContext& ctx, std::optional<LabelId> label) {
  // Uses the label's estimated edge count when there is a label, and the total edge entry count
  // otherwise. Either way the result bounds the edges a scan could touch.
  return label ? estimate_edges_with_label(ctx, *label).count_or_max() : total_edge_entry_count(ctx);
}

// Describes one of the three time indexes so that time_source can count all of them through one
// path. It holds the source kind, the time field, the key prefix, the segment component name, and
// whether every segment with edges has that index.
struct TimeSource {
  EdgeSourceKind kind;
  EdgeTimeField field;
  std::string_view prefix;
  std::string_view component;
  bool available;
  // A pointer to the Memtable member that adds its matching count into the last argument, so each
  // memtable accumulates into one total.
  void (Memtable::*count)(SeqNo, std::optional<LabelId>, const RangeBoundFlags<std::int64_t>&,
                          std::uint64_t&) const;
};

EdgeLegalSource time_source(const QueryReadContext& ctx, const TimeSource& t, std::optional<LabelId> label,
                            const RangeBoundFlags<std::int64_t>& range) {
  EdgeLegalSource s;
  s.key = fmt::format("{}:{}:{}", t.prefix, label_text(label), range_bound_flags_text(range));
  // The materialization is set before the availability check, so a source that falls back to a
  // metadata scan still carries the range to apply.
  s.materialization = EdgeMaterializeTimeRange{label, range, t.field};
  // If any segment lacks this time index, the source becomes a metadata scan estimated by the
  // fallback count instead of the index kind.
  if (!t.available) {
    s.kind = EdgeSourceKind::EdgeMetadataScan;
    s.estimate = metadata_estimate(fallback_count(ctx, label));
    return s;
  }
  s.kind = t.kind;
  std::uint64_t count = 0;
  for (const auto& memtable : view_memtables(ctx)) (memtable.get()->*t.count)(ctx.read_seq, label, range, count);
  for (const auto& segment : ctx.view.sources().segments) {
    // Segments with no edges add nothing and must not trigger the fallback, so they are skipped.
    if (!segment || segment->edge_count() == 0) continue;
    const std::optional<std::uint64_t> n = segment->edge_time_index_range(t.component, label, range);
    // One segment that cannot count the range replaces the whole sum with the fallback and stops,
    // because a partial sum would understate the candidates.
    if (!n) {
      count = fallback_count(ctx, label);
      break;
    }
    // Saturating addition keeps the sum over many segments from wrapping.
    count = saturating::add(count, *n);
  }
  s.estimate = metadata_estimate(count);
  return s;
}

// The same counting scheme as time_source, for the float weight range, with one fixed key prefix
// and source kind.
EdgeLegalSource weight_source(const QueryReadContext& ctx, bool available, std::optional<LabelId> label,
                              const RangeBoundFlags<float>& range) {
  EdgeLegalSource s;
  s.key = fmt::format("edge_weight:{}:{}", label_text(label), range_bound_flags_text(range));
  s.materialization = EdgeMaterializeWeightRange{label, range};
  if (!available) {
    s.kind = EdgeSourceKind::EdgeMetadataScan;
    s.estimate = metadata_estimate(fallback_count(ctx, label));
    return s;
  }
  s.kind = EdgeSourceKind::EdgeWeightIndex;
  std::uint64_t count = 0;
  for (const auto& memtable : view_memtables(ctx)) memtable->count_edges_by_weight(ctx.read_seq, label, range, count);
  for (const auto& segment : ctx.view.sources().segments) {
    if (!segment || segment->edge_count() == 0) continue;
    const std::optional<std::uint64_t> n = segment->edge_weight_range_count(label, range);
    if (!n) {
      count = fallback_count(ctx, label);
      break;
    }
    count = saturating::add(count, *n);
  }
  s.estimate = metadata_estimate(count);
  return s;
}

std::optional<LabelId> query_label(const NormalizedEdgeQuery& q) {
  // An unresolved label yields no label, so weight and time sources count over every label.
  return q.label_resolved ? std::optional<LabelId>(q.label_id) : std::nullopt;
}

// ---- Property equality ----

EdgeLegalSource equality_source(LabelId label, std::uint64_t index_id, const std::string& property,
                                const PropValue& value, std::uint64_t hash, CandidateEstimate estimate,
                                bool bracketed) {
  EdgeLegalSource s;
  s.estimate = estimate;
  // Single equality predicates use the bracketed hash and IN members the bare one. The same value
  // therefore gives different keys in the two uses.
  s.key = bracketed ? fmt::format("edge_prop_eq:{}:{}:[{}]", label, property, hash)
                    : fmt::format("edge_prop_eq:{}:{}:{}", label, property, hash);
  s.kind = EdgeSourceKind::EdgePropertyEqualityIndex;
  // The materialization carries exactly one hash; an IN list becomes a union of such sources.
  s.materialization = EdgeMaterializePropertyEquality{label, index_id, {hash}, value, property};
  return s;
}

// What one single-predicate builder offers: a source, or why there is none.
struct PredicateSource {
  // Either a source, or the warning and optional notice that explain why there is none.
  std::optional<EdgeLegalSource> source;
  std::optional<IndexFailureNotice> notice;
  std::optional<QueryPlanWarningKind> warning;
};

PredicateSource edge_no_source(QueryPlanWarningKind warning, std::optional<IndexFailureNotice> notice = {}) {
  return PredicateSource{std::nullopt, std::move(notice), warning};
}

// Records the warning and notice first, whatever the outcome. No source gives a verify-only
// outcome with no plan. A source proven empty gives Empty, and any other source becomes a
// single-source plan.
EdgeFilterPlanOutcome finish_edge_property_source(EdgeFilterPlanning& p, PredicateSource outcome) {
  if (outcome.warning) add_plan_warning(p.warnings, *outcome.warning);
  if (outcome.notice) p.notices.push_back(std::move(*outcome.notice));
  EdgeFilterPlanOutcome out;
  if (!outcome.source) {
    out.verify = true;
    return out;
  }
  if (outcome.source->estimate.proven_empty != 0) {
    out.kind = Kind::Empty;
    return out;
  }
  out.kind = Kind::Plan;
  out.plan = EdgePlanNode{std::move(*outcome.source)};
  return out;
}

PredicateSource edge_property_equals_source(EdgeFilterPlanning& p, const std::string& property,
                                            const PropValue& value) {
  // Callers check that the label is resolved before reaching here, so label_id is meaningful.
  const LabelId label = p.query.label_id;
  const SecondaryIndexManifestEntry* d = ready_edge_declaration(p.ctx, SecondaryIndexKind::Equality, label, property);
  if (d == nullptr) return edge_no_source(QueryPlanWarningKind::MissingReadyIndex);
  const std::uint64_t hash = equality_value_hash(value);
  EqualityEstimate e = estimate_equality_postings(p.ctx, IndexTargetSide::Edge, d->index_id, property, value, hash);
  // No posting estimate means the index cannot answer for this view, and the notice from the
  // estimate is passed on.
  if (!e.estimate) return edge_no_source(QueryPlanWarningKind::MissingReadyIndex, std::move(e.notice));
  const std::uint64_t cap = edge_materialization_cap(*e.estimate, p.anchor_estimate, p.query.limit,
                                                     EdgeSourceKind::EdgePropertyEqualityIndex);
  // An estimate above the materialization cap is refused, and the predicate is left to
  // verification.
  if (*e.estimate->count > cap) return edge_no_source(QueryPlanWarningKind::CandidateCapExceeded);
  return PredicateSource{equality_source(label, d->index_id, property, value, hash, *e.estimate, true), std::nullopt,
                         std::nullopt};
}

// Encodes a bound into the index sort key and always marks it inclusive, so counts and reads cover
// a superset that verification narrows. A bound that does not encode yields no key, which leaves
// that side open and widens the range further.
std::optional<RangeKeyBound> inclusive_key(const std::optional<RangeBound>& bound) {
  if (!bound) return std::nullopt;
  const std::optional<NumericRangeSortKey> key = NumericRangeSortKey::encode(bound->value);
  if (!key) return std::nullopt;
  return RangeKeyBound{*key, true};
}

EdgeLegalSource make_edge_property_range_source(LabelId label, std::uint64_t index_id, const std::string& property,
                                                const std::optional<RangeBound>& lower,
                                                const std::optional<RangeBound>& upper, CandidateEstimate estimate) {
  EdgeLegalSource s;
  s.estimate = estimate;
  // The key includes the index id and both bounds' debug text, so different ranges on one property
  // never share a key.
  s.key = fmt::format("edge_prop_range:{}:{}:{}:{}:{}", label, index_id, property, range_bound_debug(lower),
                      range_bound_debug(upper));
  s.kind = EdgeSourceKind::EdgePropertyRangeIndex;
  s.materialization = EdgeMaterializePropertyRange{label, index_id, property, lower, upper};
  return s;
}

// The driver kind of a plan node: a source's kind; an intersection its cheapest child's; a union its
// children's common kind (the metadata scan kind when they differ).
EdgeSourceKind driver_kind(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return s->kind;
  // An empty plan reports the explicit-id kind.
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return EdgeSourceKind::ExplicitEdgeIds;
  if (const auto* both = std::get_if<EdgePlanIntersect>(&plan.node)) {
    // An intersection with no children has no driver and reports the scan kind.
    if (both->children.empty()) return EdgeSourceKind::EdgeMetadataScan;
    const EdgePlanNode* best = &both->children.front();
    for (const EdgePlanNode& c : both->children) {
      // Only a strictly cheaper child replaces the current best, so on ties the earliest child
      // drives.
      if (edge_plan_cost_key(c) < edge_plan_cost_key(*best)) best = &c;
    }
    return driver_kind(*best);
  }
  const auto& any = std::get<EdgePlanUnion>(plan.node);
  if (any.children.empty()) return EdgeSourceKind::EdgeMetadataScan;
  const EdgeSourceKind first = driver_kind(any.children.front());
  for (const EdgePlanNode& c : any.children) {
    // Any child whose driver kind differs from the first makes the union report the scan kind.
    if (driver_kind(c) != first) return EdgeSourceKind::EdgeMetadataScan;
  }
  return first;
}

std::uint64_t limit_base(std::optional<std::uint64_t> limit) {
  // (limit + 1) × 64, clamped between the default cap and the ceiling. For example, limit 99 gives
  // 6400 before the clamp. No limit counts as 0, so the base becomes 64 raised to at least the
  // default cap.
  return std::clamp(saturating::mul(saturating::add(limit.value_or(0), 1), 64), kDefaultSourceCap, kSourceCapCeiling);
}

// The cap a later intersection input must fit.
std::uint64_t intersection_input_cap(const EdgePlanNode& h, std::optional<std::uint64_t> limit,
                                     const std::optional<CandidateEstimate>& anchor) {
  const CandidateEstimate e = estimate_edge_plan(h);
  // An input is open when its count is known and either there is no anchor count or the count is
  // below the anchor's. Inputs that are not open get only the default cap.
  const bool open = e.count && (!anchor || !anchor->count || *e.count < *anchor->count);
  const bool has_limit = limit && *limit != 0;
  if (std::holds_alternative<EdgePlanUnion>(h.node)) {
    std::uint64_t u = kDefaultSourceCap;
    if (open) {
      const std::uint64_t m = std::min(*e.count, kSourceCapCeiling);
      // Widening is allowed only for unions made purely of index sources whose staleness is not 2.
      const bool w = edge_plan_uses_only_index_sources(h) && e.staleness != 2;
      const std::uint64_t l = limit_base(limit);
      // With confidence above 1 or no limit, the cap widens to the union's own count (up to the
      // ceiling) when allowed; otherwise it stays at the default cap. With a limit, the limit base
      // is used unless widening to a larger count is allowed.
      if (e.confidence > 1) {
        u = w && m > kDefaultSourceCap ? m : kDefaultSourceCap;
      } else if (e.staleness == 2) {
        u = kDefaultSourceCap;
      } else if (has_limit) {
        u = w && l < m ? m : l;
      } else {
        u = w && m > kDefaultSourceCap ? m : kDefaultSourceCap;
      }
    }
    // Whatever case chose u, a union input's cap is doubled and then held to the ceiling.
    return std::min(saturating::mul(2, u), kSourceCapCeiling);
  }
  if (!open) return kDefaultSourceCap;
  const bool index_kind = edge_source_kind_is_index(driver_kind(h));
  // Only inputs driven by an index kind widen, raising the base to their own count capped at the
  // ceiling. An index input with a known count can thus be kept above the base.
  auto widen = [&](std::uint64_t b) { return index_kind ? std::max(b, std::min(*e.count, kSourceCapCeiling)) : b; };
  // Confidence of at least 2 skips the limit-based cap.
  if (e.confidence >= 2) return e.staleness == 2 ? kDefaultSourceCap : widen(kDefaultSourceCap);
  if (e.staleness == 2) return kDefaultSourceCap;
  if (has_limit) return widen(limit_base(limit));
  return widen(kDefaultSourceCap);
}

template <class Pred>
bool any_child(const F& f, Pred pred) {
  // Applies the predicate to the children of an AND or OR. Leaves and NOT nodes give false, so
  // callers check those node kinds themselves.
  if (const auto* a = std::get_if<FilterAnd<F>>(&f.node)) return std::any_of(a->children.begin(), a->children.end(), pred);
  if (const auto* o = std::get_if<FilterOr<F>>(&f.node)) return std::any_of(o->children.begin(), o->children.end(), pred);
  return false;
}

EdgeFilterPlanOutcome plan_of(EdgePlanNode node, bool verify) {
  EdgeFilterPlanOutcome out;
  // An empty plan node is reported as Kind::Empty, so enclosing AND and OR nodes can short-circuit
  // on it.
  out.kind = std::holds_alternative<EdgePlanEmpty>(node.node) ? Kind::Empty : Kind::Plan;
  out.plan = std::move(node);
  out.verify = verify;
  return out;
}

// Adds every given warning, then gives up on a plan for this subtree. The outcome asks for
// verification, so the predicates are checked record by record.
EdgeFilterPlanOutcome fallback(EdgeFilterPlanning& p, std::initializer_list<QueryPlanWarningKind> warnings) {
  for (QueryPlanWarningKind w : warnings) add_plan_warning(p.warnings, w);
  EdgeFilterPlanOutcome out;
  out.verify = true;
  return out;
}

Result<EdgeFilterPlanOutcome> plan_and(EdgeFilterPlanning& p, const F& filter, const FilterAnd<F>& a) {
  std::vector<EdgePlanNode> inputs;
  if (p.allow_compound) {
    // A compound source built from the whole AND goes in first when allowed, and an error from
    // building it ends planning.
    auto compound = plan_compound_edge_source(p, filter);
    if (!compound) return fail(std::move(compound.error()));
    if (*compound) inputs.push_back(EdgePlanNode{std::move(**compound)});
  }
  bool verify = false;
  for (const F& child : a.children) {
    auto o = plan_edge_filter_sources(p, child);
    if (!o) return fail(std::move(o.error()));
    verify = verify || o->verify;
    // One provably empty child makes the whole AND empty at once. The verify flag carries what the
    // children seen so far required.
    if (o->kind == Kind::Empty) {
      EdgeFilterPlanOutcome out;
      out.kind = Kind::Empty;
      out.verify = verify;
      return out;
    }
    // Children that produce no plan add only their verify flag.
    if (o->kind == Kind::Plan) inputs.push_back(std::move(o->plan));
  }
  EdgeIntersectionInputs selected =
      select_edge_intersection_inputs(std::move(inputs), p.query.limit, p.anchor_estimate, p.warnings);
  // Dropped inputs are no longer enforced by the intersection, so verification becomes required.
  verify = verify || selected.dropped;
  // The cheapest input is always kept, so this happens only when no child and no compound source
  // produced a plan.
  if (selected.kept.empty()) {
    EdgeFilterPlanOutcome out;
    out.verify = verify;
    return out;
  }
  return plan_of(make_edge_intersection(std::move(selected.kept)), verify);
}

Result<EdgeFilterPlanOutcome> plan_or(EdgeFilterPlanning& p, const FilterOr<F>& o) {
  // Too many branches abandons the union before any child is planned.
  if (o.children.size() > kMaxEdgeOrChildren) {
    return fallback(p, {QueryPlanWarningKind::PlanningProbeBudgetExceeded, QueryPlanWarningKind::BooleanBranchFallback});
  }
  const bool anchored = p.anchor_estimate && p.anchor_estimate->count;
  std::uint64_t total = 0;
  bool all_index = true;
  bool verify = false;
  std::vector<std::pair<std::vector<std::uint8_t>, EdgePlanNode>> kept;
  for (const F& child : o.children) {
    auto c = plan_edge_filter_sources(p, child);
    if (!c) return fail(std::move(c.error()));
    verify = verify || c->verify;
    // Branches proven empty add nothing to the union and are skipped.
    if (c->kind == Kind::Empty) continue;
    // A branch with no index plan cannot be covered by a union, so the whole OR falls back to
    // verification.
    if (c->kind == Kind::NoIndexPlan) return fallback(p, {QueryPlanWarningKind::BooleanBranchFallback});
    const CandidateEstimate e = estimate_edge_plan(c->plan);
    // A branch whose count is unknown cannot be budgeted, so the OR falls back.
    if (!e.count) {
      return fallback(p, {QueryPlanWarningKind::IndexSkippedAsBroad, QueryPlanWarningKind::BooleanBranchFallback});
    }
    all_index = all_index && edge_plan_uses_only_index_sources(c->plan);
    total = saturating::add(total, *e.count);
    // Below the anchor, an all-index union is budgeted at twice the clamped running total. Since
    // total never exceeds twice its clamp while it is at most the ceiling, this fails only once
    // total passes the ceiling. Unions with any non-index branch are held to 8192.
    if (!anchored || total < *p.anchor_estimate->count) {
      const std::uint64_t budget =
          all_index
              ? std::min(saturating::mul(2, std::clamp(total, kDefaultSourceCap, kSourceCapCeiling)), kSourceCapCeiling)
              : 8192;
      if (total > budget) {
        return fallback(p,
                        {QueryPlanWarningKind::PlanningProbeBudgetExceeded, QueryPlanWarningKind::BooleanBranchFallback});
      }
    } else if (total > 8192) {
      return fallback(p, {QueryPlanWarningKind::PlanningProbeBudgetExceeded, QueryPlanWarningKind::BooleanBranchFallback});
    }
    // Each branch is kept with its canonical filter key for ordering.
    kept.emplace_back(edge_filter_canonical_key(child), std::move(c->plan));
  }
  if (kept.empty()) {
    EdgeFilterPlanOutcome out;
    out.kind = Kind::Empty;
    out.verify = verify;
    return out;
  }
  // A union at least as large as the anchor is no cheaper than the anchor, so it is skipped as
  // broad.
  if (anchored && total >= *p.anchor_estimate->count) {
    return fallback(p, {QueryPlanWarningKind::IndexSkippedAsBroad, QueryPlanWarningKind::BooleanBranchFallback});
  }
  // Sorting by canonical key makes the union's member order independent of branch order in the
  // query. The stable sort keeps query order for equal keys.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EdgePlanNode> members;
  members.reserve(kept.size());
  for (auto& k : kept) members.push_back(std::move(k.second));
  return plan_of(make_edge_union(std::move(members)), verify);
}

}  // namespace

std::string edge_weight_text(float w) {
  if (std::isinf(w)) return w > 0 ? "inf" : "-inf";
  if (std::isnan(w)) return "NaN";
  // The shortest digits that read back to the same f32, then placed by the exponent.
  char buf[64];
  // to_chars without a precision gives the shortest scientific digits that round-trip the float,
  // for example "1.5e+00" or "-1e-03".
  const auto r = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::scientific);
  const std::string text(buf, r.ptr);
  const std::size_t e = text.find('e');
  const bool negative = text[0] == '-';
  std::string digits;
  for (std::size_t k = negative ? 1 : 0; k < e; ++k) {
    if (text[k] != '.') digits += text[k];
  }
  // stoi accepts the exponent's sign, so "+02" reads as 2.
  const int exponent = std::stoi(text.substr(e + 1));
  const std::string sign = negative ? "-" : "";
  const float a = std::fabs(w);
  // Magnitudes of at least 1e16 or below 1e-4 print as mantissa and exponent, for example
  // "1.5e20". Zero is excluded so that it prints as "0.0".
  if (w != 0.0f && (a >= 1e16f || a < 1e-4f)) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(exponent);
  }
  std::string whole;
  std::string fraction;
  // Example: 100 gives digits "1" and exponent 2, so the point goes after 3 digits and zeros pad
  // the whole part to "100". The empty fraction then becomes "0", giving "100.0".
  if (exponent >= 0) {
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    whole = digits.substr(0, std::min(point, digits.size()));
    whole.append(point > digits.size() ? point - digits.size() : 0, '0');
    fraction = point < digits.size() ? digits.substr(point) : "";
  } else {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  // A missing or all-zero fraction prints as a single 0, so whole numbers always end in ".0".
  if (fraction.empty() || fraction.find_first_not_of('0') == std::string::npos) fraction = "0";
  return sign + whole + "." + fraction;
}

std::string range_bound_flags_text(const RangeBoundFlags<std::int64_t>& range) {
  return flags_text(range, [](std::int64_t v) { return fmt::format("{}", v); });
}

std::string range_bound_flags_text(const RangeBoundFlags<float>& range) {
  return flags_text(range, [](float v) { return edge_weight_text(v); });
}

EdgeIndexAvailability edge_index_availability(const QueryReadContext& ctx) {
  // Every index starts available, and each segment holding edges can only clear a flag.
  EdgeIndexAvailability a{true, true, true, true};
  bool any = false;
  for (const auto& segment : ctx.view.sources().segments) {
    if (!segment || segment->edge_count() == 0) continue;
    any = true;
    a.weight = a.weight && segment->edge_field_index(ComponentVariant::EdgeWeightIndex) &&
               segment->cached_component_state(ComponentVariant::EdgeWeightIndex).is_available();
    a.updated_at = a.updated_at && segment_has_edge_time_index(*segment, "edge_updated_at_index");
    a.valid_from = a.valid_from && segment_has_edge_time_index(*segment, "edge_valid_from_index");
    a.valid_to = a.valid_to && segment_has_edge_time_index(*segment, "edge_valid_to_index");
  }
  // With no segment holding edges, the default-constructed availability is returned instead of the
  // all-true start.
  if (!any) return {};
  return a;
}

EdgePlanNode edge_metadata_range_sources(const QueryReadContext& ctx, const NormalizedEdgeFilter& leaf,
                                         std::optional<LabelId> label, const EdgeIndexAvailability& availability) {
  const TimeSource updated{EdgeSourceKind::EdgeUpdatedAtIndex, EdgeTimeField::UpdatedAt, "edge_updated_at", "edge_updated_at_index",
                           availability.updated_at, &Memtable::count_edges_by_updated_at};
  const TimeSource from{EdgeSourceKind::EdgeValidFromIndex, EdgeTimeField::ValidFrom, "edge_valid_from", "edge_valid_from_index",
                        availability.valid_from, &Memtable::count_edges_by_valid_from};
  const TimeSource to{EdgeSourceKind::EdgeValidToIndex, EdgeTimeField::ValidTo, "edge_valid_to", "edge_valid_to_index",
                      availability.valid_to, &Memtable::count_edges_by_valid_to};
  // Builds a range with both bounds inclusive from a leaf's lower and upper values.
  auto both = [](std::int64_t lo, std::int64_t hi) { return RangeBoundFlags<std::int64_t>{lo, hi, true, true}; };
  if (const auto* w = std::get_if<FilterWeightRange>(&leaf.node)) {
    return EdgePlanNode{weight_source(ctx, availability.weight, label, RangeBoundFlags<float>{w->lower, w->upper, true, true})};
  }
  if (const auto* u = std::get_if<FilterUpdatedAtRange>(&leaf.node)) {
    return EdgePlanNode{time_source(ctx, updated, label, both(u->lower, u->upper))};
  }
  if (const auto* f = std::get_if<FilterValidFromRange>(&leaf.node)) {
    return EdgePlanNode{time_source(ctx, from, label, both(f->lower, f->upper))};
  }
  if (const auto* t = std::get_if<FilterValidToRange>(&leaf.node)) {
    return EdgePlanNode{time_source(ctx, to, label, both(t->lower, t->upper))};
  }
  // Valid-at becomes an intersection of two halves: valid_from at or before the instant, and
  // valid_to above it, where the lower bound on the instant is not inclusive.
  if (const auto* at = std::get_if<FilterValidAt>(&leaf.node)) {
    std::vector<EdgePlanNode> halves;
    halves.push_back(EdgePlanNode{time_source(ctx, from, label, {std::nullopt, at->at, true, true})});
    halves.push_back(EdgePlanNode{time_source(ctx, to, label, {at->at, std::nullopt, false, true})});
    return make_edge_intersection(std::move(halves));
  }
  // Any other leaf kind gets an empty plan. The visitor sends only weight and time leaves here.
  return EdgePlanNode{EdgePlanEmpty{}};
}

EdgeFilterPlanOutcome edge_property_equality_source(EdgeFilterPlanning& p, const std::string& property,
                                                    std::span<const PropValue> values) {
  // Every early exit adds its warning and leaves the whole IN to verification with no plan.
  auto stop = [&](QueryPlanWarningKind warning) {
    add_plan_warning(p.warnings, warning);
    EdgeFilterPlanOutcome out;
    out.verify = true;
    return out;
  };
  if (!p.query.label_resolved) return stop(QueryPlanWarningKind::MissingReadyIndex);
  // Too many values to probe abandons the index before any posting estimate is made.
  if (values.size() > kMaxInValues) return stop(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
  const LabelId label = p.query.label_id;
  const SecondaryIndexManifestEntry* d = ready_edge_declaration(p.ctx, SecondaryIndexKind::Equality, label, property);
  if (d == nullptr) return stop(QueryPlanWarningKind::MissingReadyIndex);
  const bool anchored = p.anchor_estimate && p.anchor_estimate->count;
  std::uint64_t sum = 0;
  std::vector<EdgePlanNode> members;
  for (const PropValue& value : values) {
    const std::uint64_t hash = equality_value_hash(value);
    EqualityEstimate e = estimate_equality_postings(p.ctx, IndexTargetSide::Edge, d->index_id, property, value, hash);
    if (!e.estimate) {
      if (e.notice) p.notices.push_back(std::move(*e.notice));
      return stop(QueryPlanWarningKind::MissingReadyIndex);
    }
    const std::uint64_t count = *e.estimate->count;
    const std::uint64_t cap = edge_materialization_cap(*e.estimate, p.anchor_estimate, p.query.limit,
                                                       EdgeSourceKind::EdgePropertyEqualityIndex);
    // A single value above its cap abandons the whole IN, not just that value.
    if (count > cap) return stop(QueryPlanWarningKind::CandidateCapExceeded);
    sum = saturating::add(sum, count);
    const bool at_anchor = anchored && sum >= *p.anchor_estimate->count;
    // The running sum may reach the ceiling while below the anchor, but only 8192 once it has
    // reached the anchor's count.
    if (sum > (at_anchor ? 8192 : kSourceCapCeiling)) return stop(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
    // Values proven to match nothing add no member, though they still pass the budget checks
    // above.
    if (count == 0 && e.estimate->proven_empty != 0) continue;
    members.push_back(EdgePlanNode{equality_source(label, d->index_id, property, value, hash, *e.estimate, false)});
  }
  EdgeFilterPlanOutcome out;
  // When every value is proven empty, the IN is empty.
  if (members.empty()) {
    out.kind = Kind::Empty;
    return out;
  }
  // A union at least as large as the anchor is dropped in favour of the anchor and verification.
  if (anchored && sum >= *p.anchor_estimate->count) return stop(QueryPlanWarningKind::IndexSkippedAsBroad);
  out.kind = Kind::Plan;
  out.plan = make_edge_union(std::move(members));
  return out;
}

Result<EdgeFilterPlanOutcome> edge_property_range_source(EdgeFilterPlanning& p, const std::string& property,
                                                         const std::optional<RangeBound>& lower,
                                                         const std::optional<RangeBound>& upper) {
  const LabelId label = p.query.label_id;
  auto range = exact_numeric_range(lower, upper);
  if (!range) return fail(std::move(range.error()));
  // A provably empty range gets an exact zero estimate and an empty explicit id list, so no index
  // is read for it.
  if (range->empty) {
    EdgeLegalSource s;
    s.estimate = CandidateEstimate::exact(0);
    s.key = fmt::format("edge_range_empty:{}:{}", label, property);
    s.kind = EdgeSourceKind::EdgePropertyRangeIndex;
    s.materialization = EdgeMaterializeIds{std::make_shared<const std::vector<std::uint64_t>>()};
    return finish_edge_property_source(p, PredicateSource{std::move(s), std::nullopt, std::nullopt});
  }
  const SecondaryIndexManifestEntry* d = ready_edge_declaration(p.ctx, SecondaryIndexKind::Range, label, property);
  if (d == nullptr) return finish_edge_property_source(p, edge_no_source(QueryPlanWarningKind::MissingReadyIndex));
  const std::uint64_t index_id = d->index_id;
  const std::optional<RangeKeyBound> key_lower = inclusive_key(lower);
  const std::optional<RangeKeyBound> key_upper = inclusive_key(upper);
  std::uint64_t count = 0;
  // Memtable range entries are counted at the read sequence.
  for (const auto& memtable : view_memtables(p.ctx)) {
    count = saturating::add(
        count, memtable->range_index_count_at(index_id, key_lower, key_upper, std::nullopt, p.ctx.read_seq));
  }
  CandidateEstimate estimate;
  // A view with only memtables has the exact count, because nothing else holds entries.
  if (view_is_memtable_only(p.ctx)) {
    estimate = CandidateEstimate::exact(count);
  } else {
    const EnginePlannerStats* stats = view_planner_stats(p.ctx.view);
    SegmentTally tally;
    for (const auto& segment : p.ctx.view.sources().segments) {
      if (!segment) continue;
      // Planner statistics are tried first for each segment. An Unknown answer falls through to
      // counting the segment's sidecar.
      if (stats != nullptr) {
        const StatsCount s = range_stats_estimate(*stats, index_id, segment->segment_id(), range_stats_bound(lower),
                                                  range_stats_bound(upper));
        if (s.answer != StatsCount::Answer::Unknown) {
          count = saturating::add(count, s.count);
          tally.any_stats = true;
          // all_stats_exact stays true only while every statistics answer is exact.
          tally.all_stats_exact = tally.all_stats_exact && s.answer == StatsCount::Answer::Exact;
          continue;
        }
      }
      // No statistics for this segment: count its sidecar entries, at most one past the ceiling.
      const auto handle = view_segment_sidecars(p.ctx, segment);
      auto usable = handle->open_range_sidecar(index_id, IndexTargetSide::Edge);
      std::optional<EngineError> error;
      if (!usable) error = usable.error();
      // A sidecar that fails to open or is absent makes the index unusable for the whole view. The
      // notice carries the open error when there was one.
      if (!usable || !*usable) {
        return finish_edge_property_source(
            p, edge_no_source(QueryPlanWarningKind::MissingReadyIndex,
                              index_failure_notice_for_kind(p.ctx.view, index_id, SecondaryIndexKind::Range, error)));
      }
      auto entries =
          handle->edge_range_sidecar_lookup(index_id, key_lower, key_upper, std::nullopt, kEdgeFilterCountStop);
      // A lookup error or an absent result is handled the same way as a failed open.
      if (!entries || !*entries) {
        if (!entries) error = entries.error();
        return finish_edge_property_source(
            p, edge_no_source(QueryPlanWarningKind::MissingReadyIndex,
                              index_failure_notice_for_kind(p.ctx.view, index_id, SecondaryIndexKind::Range, error)));
      }
      count = saturating::add(count, (*entries)->size());
      tally.any_sidecar = true;
    }
    // The summed count is graded into an estimate from the tally of how it was obtained.
    estimate = grade_index_estimate(p.ctx, count, tally);
  }
  const std::uint64_t cap =
      edge_materialization_cap(estimate, p.anchor_estimate, p.query.limit, EdgeSourceKind::EdgePropertyRangeIndex);
  // An estimate within the cap makes the range a source with no probing.
  if (count <= cap) {
    return finish_edge_property_source(
        p, PredicateSource{make_edge_property_range_source(label, index_id, property, lower, upper, estimate),
                           std::nullopt, std::nullopt});
  }
  // Too broad by the estimate: count the real candidates, within the planning probe budget.
  if (p.probe_budget == 0) {
    return finish_edge_property_source(p, edge_no_source(QueryPlanWarningKind::PlanningProbeBudgetExceeded));
  }
  // A probe reads at most the remaining budget or the default cap, whichever is smaller.
  const std::uint64_t m = std::min(p.probe_budget, kDefaultSourceCap);
  EdgeRangeRead probe = read_edge_range_entries(p.ctx, index_id, lower, upper, m);
  if (!probe.ids) {
    return finish_edge_property_source(
        p, edge_no_source(QueryPlanWarningKind::MissingReadyIndex, std::move(probe.notice)));
  }
  const std::uint64_t y = probe.ids->size();
  // The shared budget drops by at most m, so later range predicates in the same query get what
  // remains.
  p.probe_budget -= std::min(m, y);
  // More entries than the probe allowed means the range is too broad to materialize.
  if (y > m) return finish_edge_property_source(p, edge_no_source(QueryPlanWarningKind::RangeCandidateCapExceeded));
  // Duplicate ids are removed so that the estimate counts distinct edges exactly.
  const std::uint64_t unique = ids_sort_dedup(std::move(*probe.ids)).size();
  return finish_edge_property_source(
      p, PredicateSource{make_edge_property_range_source(label, index_id, property, lower, upper,
                                                         CandidateEstimate::exact(unique)),
                         std::nullopt, std::nullopt});
}

Result<EdgeFilterPlanOutcome> plan_edge_filter_sources(EdgeFilterPlanning& p, const NormalizedEdgeFilter& filter) {
  struct Visitor {
    EdgeFilterPlanning& p;
    const F& filter;
    Result<EdgeFilterPlanOutcome> none(bool verify) const {
      EdgeFilterPlanOutcome out;
      out.verify = verify;
      return out;
    }
    // Always-true, id-range and created-at leaves give no source and ask for no verification at
    // this level.
    Result<EdgeFilterPlanOutcome> operator()(const FilterAlwaysTrue&) const { return none(false); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterIdRange&) const { return none(false); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterCreatedAtRange&) const { return none(false); }
    // Always-false makes the subtree provably empty.
    Result<EdgeFilterPlanOutcome> operator()(const FilterAlwaysFalse&) const {
      EdgeFilterPlanOutcome out;
      out.kind = Kind::Empty;
      return out;
    }
    Result<EdgeFilterPlanOutcome> operator()(const FilterPropertyEquals& f) const {
      // Without a resolved label no property index can be looked up, so the predicate is left to
      // verification.
      if (!p.query.label_resolved) {
        add_plan_warning(p.warnings, QueryPlanWarningKind::MissingReadyIndex);
        return none(true);
      }
      return finish_edge_property_source(p, edge_property_equals_source(p, f.property, f.value));
    }
    Result<EdgeFilterPlanOutcome> operator()(const FilterPropertyIn& f) const {
      return edge_property_equality_source(p, f.property, f.values);
    }
    Result<EdgeFilterPlanOutcome> operator()(const FilterPropertyRange& f) const {
      if (!p.query.label_resolved) {
        add_plan_warning(p.warnings, QueryPlanWarningKind::MissingReadyIndex);
        return none(true);
      }
      return edge_property_range_source(p, f.property, f.lower, f.upper);
    }
    // Existence, absence and negation have no index source and are checked only during
    // verification.
    Result<EdgeFilterPlanOutcome> operator()(const FilterPropertyExists&) const { return none(true); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterPropertyMissing&) const { return none(true); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterNot<F>&) const { return none(true); }
    // Weight and time leaves always plan through metadata sources, which fall back to scans
    // inside, and never ask for verification here.
    Result<EdgeFilterPlanOutcome> metadata() const {
      EdgePlanNode node = edge_metadata_range_sources(p.ctx, filter, query_label(p.query), p.availability);
      return plan_of(std::move(node), false);
    }
    Result<EdgeFilterPlanOutcome> operator()(const FilterWeightRange&) const { return metadata(); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterUpdatedAtRange&) const { return metadata(); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterValidAt&) const { return metadata(); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterValidFromRange&) const { return metadata(); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterValidToRange&) const { return metadata(); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterAnd<F>& a) const { return plan_and(p, filter, a); }
    Result<EdgeFilterPlanOutcome> operator()(const FilterOr<F>& o) const { return plan_or(p, o); }
  };
  return std::visit(Visitor{p, filter}, filter.node);
}

EdgeIntersectionInputs select_edge_intersection_inputs(std::vector<EdgePlanNode> candidates,
                                                       std::optional<std::uint64_t> limit,
                                                       const std::optional<CandidateEstimate>& anchor,
                                                       std::vector<QueryPlanWarningKind>& warnings) {
  EdgeIntersectionInputs out;
  // After sorting by cost, the first candidate is the driver and is always kept.
  sort_edge_plans_by_cost(candidates);
  if (candidates.empty()) return out;
  const std::uint64_t driver_cost = edge_plan_cost_key(candidates.front()).cost;
  const bool driver_compound = edge_plan_has_compound_source(candidates.front());
  // A later input is kept only if its cost is at most four times the driver's.
  const std::uint64_t limit_cost = saturating::mul(driver_cost, 4);
  out.kept.push_back(std::move(candidates.front()));
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    EdgePlanNode& h = candidates[i];
    const CandidateEstimate e = estimate_edge_plan(h);
    bool keep = false;
    // When the driver or the candidate has a compound source, the candidate is always dropped.
    if (!driver_compound && !edge_plan_has_compound_source(h)) {
      const std::uint64_t cap = intersection_input_cap(h, limit, anchor);
      keep = e.count && *e.count <= cap && edge_plan_cost_key(h).cost <= limit_cost;
    }
    if (keep) {
      out.kept.push_back(std::move(h));
      continue;
    }
    out.dropped = true;
    // Only dropped inputs with a known count and an index source raise the broad-index warning.
    if (e.count && edge_plan_has_index_source(h)) add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
  }
  return out;
}

bool edge_filter_is_metadata_anchored(const NormalizedEdgeFilter& f) {
  // Any metadata leaf anchors. An AND anchors when any child does, and an OR only when it has
  // children and every child anchors.
  if (std::holds_alternative<FilterIdRange>(f.node) || std::holds_alternative<FilterWeightRange>(f.node) ||
      std::holds_alternative<FilterUpdatedAtRange>(f.node) || std::holds_alternative<FilterCreatedAtRange>(f.node) ||
      std::holds_alternative<FilterValidAt>(f.node) || std::holds_alternative<FilterValidFromRange>(f.node) ||
      std::holds_alternative<FilterValidToRange>(f.node)) {
    return true;
  }
  if (const auto* a = std::get_if<FilterAnd<F>>(&f.node)) {
    return std::any_of(a->children.begin(), a->children.end(), edge_filter_is_metadata_anchored);
  }
  if (const auto* o = std::get_if<FilterOr<F>>(&f.node)) {
    return !o->children.empty() && std::all_of(o->children.begin(), o->children.end(), edge_filter_is_metadata_anchored);
  }
  return false;
}

bool edge_filter_has_verify_only_predicate(const NormalizedEdgeFilter& f) {
  // Existence, absence or NOT anywhere under AND and OR nodes marks the filter as having a
  // predicate only verification can check.
  if (std::holds_alternative<FilterPropertyExists>(f.node) || std::holds_alternative<FilterPropertyMissing>(f.node) ||
      std::holds_alternative<FilterNot<F>>(f.node)) {
    return true;
  }
  return any_child(f, edge_filter_has_verify_only_predicate);
}

bool edge_filter_needs_post_filter(const NormalizedEdgeFilter& filter) {
  const F* f = &filter;
  while (const auto* n = std::get_if<FilterNot<F>>(&f->node)) f = n->child.get();
  if (std::holds_alternative<FilterPropertyEquals>(f->node) || std::holds_alternative<FilterPropertyIn>(f->node) ||
      std::holds_alternative<FilterPropertyRange>(f->node) || std::holds_alternative<FilterPropertyExists>(f->node) ||
      std::holds_alternative<FilterPropertyMissing>(f->node) || std::holds_alternative<FilterCreatedAtRange>(f->node)) {
    return true;
  }
  // Recursion through AND and OR children strips NOTs again at each level.
  return any_child(*f, edge_filter_needs_post_filter);
}

}  // namespace velvaroot
