#include "query/node_compound_sources.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/msgpack_property.hpp"
#include "common/secondary_index_key.hpp"
#include "query/index_lookups.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_lookups.hpp"
#include "query/node_index_sources.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t kCountStop = 65536;
constexpr std::uint64_t kUnknownLabelCap = 4611686018427387903ULL;  // 2^62 - 1
constexpr const char* kFallbackReason =
    "compound planner stats coverage incomplete; conservative fallback estimate included";

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kMax - b ? kMax : a + b;
}

bool same_field(const SecondaryIndexFieldManifest& a, const SecondaryIndexFieldManifest& b) { return a == b; }

// Equal numbers of any kind share one canonical key, as they share one index key.
std::vector<std::uint8_t> value_bytes(const PropValue& v) { return prop_value_canonical_key(v); }

// Adds one equality predicate's values, each once; a field already present keeps only the values both
// predicates allow.
template <class T, class Same>
void merge_values(std::vector<T>& existing, bool present, std::vector<T> incoming, Same same) {
  std::vector<T> unique;
  for (T& v : incoming) {
    if (std::none_of(unique.begin(), unique.end(), [&](const T& u) { return same(u, v); })) {
      unique.push_back(std::move(v));
    }
  }
  if (!present) {
    existing = std::move(unique);
    return;
  }
  std::erase_if(existing, [&](const T& e) {
    return std::none_of(unique.begin(), unique.end(), [&](const T& u) { return same(u, e); });
  });
}

CompoundPredicateMap::Values& values_for(CompoundPredicateMap& map, const SecondaryIndexFieldManifest& field,
                                         bool& present) {
  for (auto& v : map.equalities) {
    if (same_field(v.field, field)) {
      present = true;
      return v;
    }
  }
  present = false;
  map.equalities.push_back(CompoundPredicateMap::Values{field, {}, {}, {}});
  return map.equalities.back();
}

void add_properties(CompoundPredicateMap& map, const std::string& property, std::vector<PropValue> values) {
  bool present = false;
  auto& slot = values_for(map, SecondaryIndexFieldManifest::property(property), present);
  merge_values(slot.properties, present, std::move(values),
               [](const PropValue& a, const PropValue& b) { return value_bytes(a) == value_bytes(b); });
}

void add_keys(CompoundPredicateMap& map, std::vector<std::string> keys) {
  bool present = false;
  auto& slot = values_for(map, SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key), present);
  merge_values(slot.texts, present, std::move(keys), std::equal_to<>{});
}

void add_leaf(CompoundPredicateMap& map, const NormalizedNodeFilter& f) {
  if (const auto* eq = std::get_if<FilterPropertyEquals>(&f.node)) {
    add_properties(map, eq->property, {eq->value});
  } else if (const auto* in = std::get_if<FilterPropertyIn>(&f.node)) {
    add_properties(map, in->property, in->values);
  } else if (const auto* k = std::get_if<FilterKeyEquals>(&f.node)) {
    add_keys(map, {k->key});
  } else if (const auto* ks = std::get_if<FilterKeyIn>(&f.node)) {
    add_keys(map, ks->keys);
  } else if (const auto* r = std::get_if<FilterPropertyRange>(&f.node)) {
    const bool known = std::any_of(map.ranges.begin(), map.ranges.end(),
                                   [&](const CompoundPredicateMap::Range& x) { return x.property == r->property; });
    if (!known) map.ranges.push_back(CompoundPredicateMap::Range{r->property, r->lower, r->upper});
  }
}

const CompoundPredicateMap::Values* find_values(const CompoundPredicateMap& map,
                                                const SecondaryIndexFieldManifest& field) {
  for (const auto& v : map.equalities) {
    if (same_field(v.field, field)) return &v;
  }
  return nullptr;
}

std::size_t value_count(const CompoundPredicateMap::Values& v) {
  return v.properties.size() + v.texts.size() + v.numbers.size();
}

CompoundFieldValue value_at(const CompoundPredicateMap::Values& v, std::size_t i) {
  if (!v.properties.empty()) return CompoundFieldValue::property(&v.properties[i]);
  if (!v.texts.empty()) return CompoundFieldValue::text(v.texts[i]);
  return CompoundFieldValue::unsigned_int(v.numbers[i]);
}

// Predicates the index leaves to verification.
std::uint64_t residual_predicates(const NormalizedNodeFilter& filter,
                                  std::span<const SecondaryIndexFieldManifest> fields, std::uint64_t k,
                                  const std::optional<std::string>& range_property, bool& range_used) {
  const auto fixed = [&](const SecondaryIndexFieldManifest& field) {
    for (std::uint64_t i = 0; i < k && i < fields.size(); ++i) {
      if (fields[i] == field) return true;
    }
    return false;
  };
  const auto& n = filter.node;
  if (std::holds_alternative<FilterAlwaysTrue>(n) || std::holds_alternative<FilterAlwaysFalse>(n)) return 0;
  if (std::holds_alternative<FilterKeyEquals>(n) || std::holds_alternative<FilterKeyIn>(n)) {
    return fixed(SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key)) ? 0 : 1;
  }
  if (const auto* eq = std::get_if<FilterPropertyEquals>(&n)) {
    return fixed(SecondaryIndexFieldManifest::property(eq->property)) ? 0 : 1;
  }
  if (const auto* in = std::get_if<FilterPropertyIn>(&n)) {
    return fixed(SecondaryIndexFieldManifest::property(in->property)) ? 0 : 1;
  }
  if (const auto* r = std::get_if<FilterPropertyRange>(&n)) {
    if (range_property && *range_property == r->property && !range_used) {
      range_used = true;
      return 0;
    }
    return 1;
  }
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&n)) {
    std::uint64_t sum = 0;
    for (const auto& c : a->children) sum = sat_add(sum, residual_predicates(c, fields, k, range_property, range_used));
    return sum;
  }
  if (const auto* o = std::get_if<FilterOr<NormalizedNodeFilter>>(&n)) {
    std::uint64_t sum = 0;
    bool unused = true;
    for (const auto& c : o->children) sum = sat_add(sum, residual_predicates(c, fields, 0, std::nullopt, unused));
    return std::max<std::uint64_t>(sum, 1);
  }
  if (const auto* no = std::get_if<FilterNot<NormalizedNodeFilter>>(&n)) {
    bool unused = true;
    return std::max<std::uint64_t>(residual_predicates(*no->child, fields, 0, std::nullopt, unused), 1);
  }
  return 1;
}

std::shared_ptr<const SegmentIndexSidecars> sidecars_of(const QueryReadContext& ctx,
                                                        const std::shared_ptr<const SegmentReader>& segment) {
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  if (registry != nullptr) {
    const auto& all = registry->all_segment_sidecars();
    if (const auto found = all.find(segment.get()); found != all.end()) return found->second;
  }
  return std::make_shared<const SegmentIndexSidecars>(segment, &secondary_index_declaration_fingerprint);
}

CompoundKeyPage page_of(const CompoundProbe& probe) {
  return CompoundKeyPage{probe.upper, probe.lower, probe.lower_exclusive};
}

std::uint64_t memtable_count(const Memtable& memtable, const NodeMaterializeCompound& m, const CompoundProbe& probe,
                             SeqNo seq) {
  if (m.range) {
    return memtable.field_index_range_count_at(m.declaration.index_id,
                                               CompoundRangeBounds{probe.upper, probe.lower, probe.lower_exclusive},
                                               seq);
  }
  return memtable.field_index_prefix_count_at(m.declaration.index_id, CompoundPrefixBounds{probe.lower, probe.upper},
                                              seq);
}

// The selection fields the candidates of one query compete by.
struct Candidate {
  LegalSource source;
  std::uint64_t count = 0;
  std::uint64_t prefix_len = 0;
  bool range = false;
  std::uint64_t probes = 0;
  std::uint8_t coverage = 0;
  std::uint64_t index_id = 0;
};

bool better(const Candidate& a, const Candidate& b) {
  if (a.count != b.count) return a.count < b.count;
  if (a.prefix_len != b.prefix_len) return a.prefix_len > b.prefix_len;
  if (a.range != b.range) return a.range;
  if (a.probes != b.probes) return a.probes < b.probes;
  if (a.coverage != b.coverage) return a.coverage < b.coverage;
  return a.index_id < b.index_id;
}

}  // namespace

CompoundPredicateMap collect_compound_predicates(const NormalizedNodeQuery& query) {
  CompoundPredicateMap map;
  if (!query.ids.empty()) {
    bool present = false;
    auto& slot = values_for(map, SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Id), present);
    slot.numbers = query.ids;
  }
  if (!query.keys.empty()) add_keys(map, query.keys);
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&query.filter.node)) {
    for (const auto& child : a->children) add_leaf(map, child);
  } else {
    add_leaf(map, query.filter);
  }
  return map;
}

CompoundIndexMatch choose_compound_index(const SecondaryIndexManifestEntry& declaration,
                                         const CompoundPredicateMap& map) {
  CompoundIndexMatch out;
  if (declaration.state != SecondaryIndexState::Ready || !declaration.target.is_field_index()) return out;
  const std::vector<SecondaryIndexFieldManifest> fields = declaration.target.field_list();
  if (fields.empty()) return out;
  const CompoundKeyDeclaration key_decl{fields, declaration.target.label_id(),
                                        static_cast<std::uint8_t>(declaration.target.is_node() ? 0 : 1)};
  // Tuples of value positions, tuple-major.
  std::vector<std::vector<const CompoundPredicateMap::Values*>> sources;
  std::vector<std::vector<std::size_t>> tuples{{}};
  std::vector<const CompoundPredicateMap::Values*> matched;
  for (const SecondaryIndexFieldManifest& field : fields) {
    const CompoundPredicateMap::Values* v = find_values(map, field);
    if (v == nullptr) break;
    const std::size_t n = value_count(*v);
    if (n == 0) return out;
    if (tuples.size() * n > kMaxCompoundExpansions) {
      out.kind = CompoundIndexMatch::Kind::TooManyExpansions;
      return out;
    }
    std::vector<std::vector<std::size_t>> grown;
    grown.reserve(tuples.size() * n);
    for (const auto& t : tuples) {
      for (std::size_t i = 0; i < n; ++i) {
        grown.push_back(t);
        grown.back().push_back(i);
      }
    }
    tuples = std::move(grown);
    matched.push_back(v);
  }
  const std::size_t k = matched.size();
  out.matched_prefix_len = k;
  auto prefix_key = [&](const std::vector<std::size_t>& t) -> Result<std::vector<std::uint8_t>> {
    std::vector<CompoundFieldValue> values;
    values.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) values.push_back(value_at(*matched[i], t[i]));
    return encode_compound_index_key(key_decl, values);
  };
  const CompoundPredicateMap::Range* range = nullptr;
  if (k < fields.size()) {
    if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&fields[k].field)) {
      for (const auto& r : map.ranges) {
        if (r.property == p->key) range = &r;
      }
    }
    if (k == 0) {
      if (range != nullptr || find_values(map, fields[0]) == nullptr) {
        out.kind = CompoundIndexMatch::Kind::PrefixNotSatisfied;
      }
      return out;
    }
  }
  if (range != nullptr && declaration.kind == SecondaryIndexKind::Range) {
    auto component = [&](const std::optional<RangeBound>& b) -> std::optional<std::vector<std::uint8_t>> {
      if (!b) return std::vector<std::uint8_t>{};
      std::vector<std::uint8_t> bytes;
      if (!compound_key_field_value(key_decl, k, fields[k], CompoundFieldValue::property(&b->value), false, bytes)) {
        return std::nullopt;
      }
      if (bytes.size() != 27 || bytes[0] != 0x10) return std::nullopt;
      return bytes;
    };
    const auto lower = component(range->lower);
    const auto upper = component(range->upper);
    if (lower && upper) {
      for (const auto& t : tuples) {
        auto prefix = prefix_key(t);
        if (!prefix) return CompoundIndexMatch{};
        CompoundProbe probe;
        probe.lower = *prefix;
        if (range->lower) {
          probe.lower.insert(probe.lower.end(), lower->begin(), lower->end());
          probe.lower_exclusive = !range->lower->is_included();
        } else {
          probe.lower.push_back(0x10);
        }
        probe.upper = *prefix;
        if (range->upper) {
          probe.upper.insert(probe.upper.end(), upper->begin(), upper->end());
          if (range->upper->is_included()) probe.upper.push_back(0xFF);
        } else {
          probe.upper.push_back(0x11);
        }
        out.probes.push_back(std::move(probe));
      }
      out.kind = CompoundIndexMatch::Kind::Range;
      return out;
    }
  }
  for (const auto& t : tuples) {
    auto prefix = prefix_key(t);
    if (!prefix) return CompoundIndexMatch{};
    CompoundProbe probe;
    probe.lower = *prefix;
    probe.upper = *prefix;
    probe.upper.push_back(0xFF);
    out.probes.push_back(std::move(probe));
  }
  out.kind = CompoundIndexMatch::Kind::Prefix;
  return out;
}

Result<std::optional<LegalSource>> plan_node_compound_source(const QueryReadContext& ctx,
                                                             const NormalizedNodeQuery& query,
                                                             const std::optional<CandidateEstimate>& driver_estimate,
                                                             std::vector<QueryPlanWarningKind>& warnings) {
  if (!query.has_label_scope()) return std::optional<LegalSource>{};
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  if (registry == nullptr) return std::optional<LegalSource>{};
  const auto labels = query.labels.labels.ids();
  bool any_declaration = false;
  for (const LabelId label : labels) {
    any_declaration = any_declaration || !registry->field_indexes(false, SecondaryIndexKind::Equality, label).empty() ||
                      !registry->field_indexes(false, SecondaryIndexKind::Range, label).empty();
  }
  if (!any_declaration) return std::optional<LegalSource>{};
  const CompoundPredicateMap map = collect_compound_predicates(query);
  const bool driver_known = driver_estimate && driver_estimate->count;
  const PublishedReadSources& sources = ctx.view.sources();
  const auto& segments = sources.segments;
  std::optional<Candidate> best;
  bool prefix_not_satisfied = false;
  for (const LabelId label : labels) {
    auto label_estimate = estimate_label_candidates(ctx, label);
    if (!label_estimate) return fail(std::move(label_estimate.error()));
    const std::uint64_t label_cap = label_estimate->count.value_or(kUnknownLabelCap);
    for (const SecondaryIndexKind kind : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
      for (const SecondaryIndexManifestEntry& d : registry->field_indexes(false, kind, label)) {
        CompoundIndexMatch match = choose_compound_index(d, map);
        if (match.kind == CompoundIndexMatch::Kind::TooManyExpansions) {
          add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
          continue;
        }
        if (match.kind == CompoundIndexMatch::Kind::PrefixNotSatisfied) {
          prefix_not_satisfied = true;
          continue;
        }
        if (match.kind == CompoundIndexMatch::Kind::NotApplicable) continue;
        NodeMaterializeCompound m{d, match.kind == CompoundIndexMatch::Kind::Range, std::move(match.probes), nullptr};
        const std::uint64_t count = count_compound_lookup(ctx, m, label_cap);
        if (count > kCountStop && driver_known) {
          add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
          continue;
        }
        auto details = std::make_shared<CompoundIndexPlanDetails>();
        details->index_id = d.index_id;
        if (const std::string* name = ctx.view.labels->node_labels.name_of(label)) details->label = *name;
        details->kind = d.kind;
        details->fields = d.target.field_list();
        details->matched_prefix_len = match.matched_prefix_len;
        if (m.range) details->range_field = details->fields[match.matched_prefix_len];
        details->in_expansions = m.probes.size();
        details->estimated_candidates = count;
        details->coverage = segments.empty() ? "memtable-only" : "fallback";
        if (!segments.empty()) details->fallback_reason = kFallbackReason;
        std::optional<std::string> range_property;
        if (m.range) range_property = std::get<SecondaryIndexFieldManifest::Property>(details->range_field->field).key;
        bool range_used = false;
        details->residual_predicates =
            residual_predicates(query.filter, details->fields, match.matched_prefix_len, range_property, range_used);
        Candidate c;
        c.count = count;
        c.prefix_len = match.matched_prefix_len;
        c.range = m.range;
        c.probes = m.probes.size();
        c.coverage = segments.empty() ? 0 : 2;
        c.index_id = d.index_id;
        c.source.estimate = CandidateEstimate{count, 0, 0, 3, 3, 2};
        c.source.kind = m.range || d.kind == SecondaryIndexKind::Range ? NodeSourceKind::CompoundRangeIndex
                                                                       : NodeSourceKind::CompoundEqualityIndex;
        c.source.key = fmt::format("{}:{}:{}:{}", m.range ? "compound_range" : "compound_prefix", d.index_id,
                                   match.matched_prefix_len, m.probes.size());
        m.details = std::move(details);
        c.source.materialization = std::move(m);
        if (!best || better(c, *best)) best = std::move(c);
      }
    }
  }
  if (!best) {
    if (prefix_not_satisfied && !map.empty()) {
      add_plan_warning(warnings, QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied);
    }
    return std::optional<LegalSource>{};
  }
  return std::optional<LegalSource>{std::move(best->source)};
}

void add_compound_property_values(CompoundPredicateMap& map, const std::string& property,
                                  std::vector<PropValue> values) {
  add_properties(map, property, std::move(values));
}

void add_compound_property_range(CompoundPredicateMap& map, const std::string& property,
                                 const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper) {
  const bool known = std::any_of(map.ranges.begin(), map.ranges.end(),
                                 [&](const CompoundPredicateMap::Range& x) { return x.property == property; });
  if (!known) map.ranges.push_back(CompoundPredicateMap::Range{property, lower, upper});
}

std::uint64_t count_compound_lookup(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                    std::uint64_t label_cap) {
  const PublishedReadSources& sources = ctx.view.sources();
  std::uint64_t count = 0;
  for (const CompoundProbe& probe : m.probes) {
    count = sat_add(count, memtable_count(*sources.active_memtable, m, probe, ctx.read_seq));
    for (const FlushEpoch& epoch : sources.frozen) {
      count = sat_add(count, memtable_count(*epoch.memtable, m, probe, ctx.read_seq));
    }
  }
  if (!sources.segments.empty()) {
    std::vector<std::shared_ptr<const SegmentIndexSidecars>> handles;
    std::vector<const SegmentIndexSidecars*> segments;
    for (const auto& segment : sources.segments) {
      handles.push_back(sidecars_of(ctx, segment));
      segments.push_back(handles.back().get());
    }
    std::vector<CompoundKeyPage> pages;
    pages.reserve(m.probes.size());
    for (const CompoundProbe& probe : m.probes) pages.push_back(page_of(probe));
    count = sat_add(count, compound_postings_count_over_segments(segments, m.declaration, pages, std::nullopt,
                                                                 label_cap));
  }
  return count;
}

Result<SourceCandidates> compound_candidates(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                             std::uint64_t cap) {
  const PublishedReadSources& sources = ctx.view.sources();
  SourceCandidates unbounded;
  std::vector<std::uint64_t> ids;
  std::vector<std::shared_ptr<const Memtable>> memtables{sources.active_memtable};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  for (const CompoundProbe& probe : m.probes) {
    for (const auto& memtable : memtables) {
      // Counted first so that no list past the cap is ever gathered.
      if (sat_add(ids.size(), memtable_count(*memtable, m, probe, ctx.read_seq)) > cap) return unbounded;
      std::vector<std::uint64_t> found =
          m.range ? memtable->field_index_range_ids_at(
                        m.declaration.index_id, CompoundRangeBounds{probe.upper, probe.lower, probe.lower_exclusive},
                        ctx.read_seq)
                  : memtable->field_index_prefix_ids_at(m.declaration.index_id,
                                                        CompoundPrefixBounds{probe.lower, probe.upper}, ctx.read_seq);
      ids.insert(ids.end(), found.begin(), found.end());
    }
    for (const auto& segment : sources.segments) {
      const std::uint64_t room = cap - std::min<std::uint64_t>(ids.size(), cap);
      auto scanned = sidecars_of(ctx, segment)->compound_sidecar_scan_after(m.declaration, page_of(probe), room + 1);
      if (!scanned || !*scanned) {
        std::optional<EngineError> error;
        if (!scanned) error = std::move(scanned.error());
        if (auto notice = build_index_failure_notice(ctx.view, m.declaration.index_id, m.declaration.kind, error)) {
          unbounded.notices.push_back(std::move(*notice));
        }
        return unbounded;
      }
      if ((*scanned)->size() > room) return unbounded;
      const IdSet& deleted =
          m.declaration.target.is_node() ? segment->deleted_node_ids() : segment->deleted_edge_ids();
      for (const std::uint64_t id : **scanned) {
        if (!deleted.contains(id)) ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

}  // namespace velvaroot
