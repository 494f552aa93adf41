/*
 * Turns a node query's equality and range predicates into one entry per field, matches that map
 * against each Ready field-list declaration of a label to build encoded key prefixes and probes,
 * and estimates how many postings those probes reach. The estimate adds memtable counts, merged
 * planner statistics for covered segments and direct sidecar counts for the other segments.
 * Candidates compete by count, then prefix length, then range over prefix, probe count, coverage
 * and index id. plan_node_compound_sources runs this flow, may answer early from statistics
 * against a rival, and builds a source that holds the probes. compound_candidates later runs those
 * probes over the memtables and segments to list ids under a cap.
 */
#include "query/node_compound_sources.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/msgpack_property.hpp"
#include "common/numeric_range_key.hpp"
#include "common/saturating.hpp"
#include "common/secondary_index_key.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_lookups.hpp"
#include "query/index_lookups.hpp"
#include "query/node_index_sources.hpp"
#include "query/read_sources.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// A candidate whose estimate passes this count is dropped as broad when the driver's count is
// known; an Any label set whose summed count passes it is dropped too.
constexpr std::uint64_t kCountStop = 65536;
// Cap handed to direct segment counting when the label estimate carries no count.
constexpr std::uint64_t kUnknownLabelCap = 4611686018427387903ULL;  // 2^62 - 1
// Recorded in the plan details of every kept candidate whose coverage code is not 0, that is
// partial (1) or fallback (2).
constexpr const char* kFallbackReason =
    "compound planner stats coverage incomplete; conservative fallback estimate included";

bool same_field(const SecondaryIndexFieldManifest& a, const SecondaryIndexFieldManifest& b) { return a == b; }

// Equal numbers of any kind share one canonical key, as they share one index key.
std::vector<std::uint8_t> value_bytes(const PropValue& v) { return prop_value_canonical_key(v); }

// Adds one equality predicate's values, each once (the first occurrence kept, in order); a field already
// present keeps only the values both predicates allow. Values meet under `key_of`, sorted once, so that an
// IN list of n values costs O(n log n) rather than a comparison of every pair.
template <class T, class KeyOf>
void merge_values(std::vector<T>& existing, bool present, std::vector<T> incoming, KeyOf key_of) {
  // When the field is new and the list is empty, the code below leaves the slot empty, and
  // choose_compound_index then matches no declaration whose prefix reaches that field.
  if (!present && incoming.size() == 1) {
    // The common case, one equality on a field not seen yet: nothing to compare.
    existing = std::move(incoming);
    return;
  }
  using Key = decltype(key_of(incoming.front()));
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) keyed.emplace_back(key_of(incoming[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A field already present keeps, in its own order, only the existing values whose key occurs
  // among the incoming ones. Example: existing {1, 2, 3} and IN {3, 1, 5} leave {1, 3}. Existing
  // values were made unique when first added, so they stay unique.
  if (present) {
    std::erase_if(existing, [&](const T& e) {
      const Key key = key_of(e);
      const auto at = std::lower_bound(keyed.begin(), keyed.end(), key,
                                       [](const auto& entry, const Key& k) { return entry.first < k; });
      return at == keyed.end() || at->first != key;
    });
    return;
  }
  // The first of each run of equal keys is the value's first occurrence (the sort is stable).
  std::vector<bool> first(incoming.size(), false);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) first[keyed[i].second] = true;
  }
  std::vector<T> unique;
  unique.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (first[i]) unique.push_back(std::move(incoming[i]));
  }
  existing = std::move(unique);
}

// Linear search by field; on a miss appends an empty slot and reports present = false so that
// merge_values replaces rather than intersects. The returned reference is good only until the next
// push into map.equalities.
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

// Property values go into the properties list of the field's slot, merged by canonical key.
void add_properties(CompoundPredicateMap& map, const std::string& property, std::vector<PropValue> values) {
  bool present = false;
  auto& slot = values_for(map, SecondaryIndexFieldManifest::property(property), present);
  merge_values(slot.properties, present, std::move(values), [](const PropValue& v) { return value_bytes(v); });
}

// Key predicates fill the texts list of the Key metadata slot, compared as plain strings.
void add_keys(CompoundPredicateMap& map, std::vector<std::string> keys) {
  bool present = false;
  auto& slot = values_for(map, SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key), present);
  merge_values(slot.texts, present, std::move(keys), [](const std::string& k) -> std::string_view { return k; });
}

// A field keeps the bounds of its first range predicate; later ones are left to verification.
void add_range(CompoundPredicateMap& map, SecondaryIndexFieldManifest field, std::optional<RangeBound> lower,
               std::optional<RangeBound> upper) {
  // Only the first range predicate per field is kept, so a second bound on the same field never
  // narrows a probe.
  for (const CompoundPredicateMap::Range& r : map.ranges) {
    if (r.field == field) return;
  }
  map.ranges.push_back(CompoundPredicateMap::Range{std::move(field), std::move(lower), std::move(upper)});
}

template <class T, class Make>
std::optional<RangeBound> bound_of(const std::optional<T>& value, bool inclusive, Make make) {
  if (!value) return std::nullopt;
  return inclusive ? RangeBound::included(make(*value)) : RangeBound::excluded(make(*value));
}

SecondaryIndexFieldManifest metadata(NodeMetadataField f) { return SecondaryIndexFieldManifest::node_metadata(f); }

// Only leaf kinds add anything; And, Or, Not and constant nodes fall through every branch and
// leave nothing in the map. Id bounds become unsigned values, weight bounds are widened from float
// to double, and an UpdatedAt range always carries two included bounds.
void add_leaf(CompoundPredicateMap& map, const NormalizedNodeFilter& f) {
  const auto as_int = [](std::int64_t v) { return PropValue::integer(v); };
  if (const auto* eq = std::get_if<FilterPropertyEquals>(&f.node)) {
    add_properties(map, eq->property, {eq->value});
  } else if (const auto* in = std::get_if<FilterPropertyIn>(&f.node)) {
    add_properties(map, in->property, in->values);
  } else if (const auto* k = std::get_if<FilterKeyEquals>(&f.node)) {
    add_keys(map, {k->key});
  } else if (const auto* ks = std::get_if<FilterKeyIn>(&f.node)) {
    add_keys(map, ks->keys);
  } else if (const auto* r = std::get_if<FilterPropertyRange>(&f.node)) {
    add_range(map, SecondaryIndexFieldManifest::property(r->property), r->lower, r->upper);
  } else if (const auto* id = std::get_if<FilterIdRange>(&f.node)) {
    const auto as_uint = [](std::uint64_t v) { return PropValue::uinteger(v); };
    add_range(map, metadata(NodeMetadataField::Id), bound_of(id->lower, id->lower_inclusive, as_uint),
              bound_of(id->upper, id->upper_inclusive, as_uint));
  } else if (const auto* u = std::get_if<FilterUpdatedAtRange>(&f.node)) {
    add_range(map, metadata(NodeMetadataField::UpdatedAt), RangeBound::included(as_int(u->lower)),
              RangeBound::included(as_int(u->upper)));
  } else if (const auto* c = std::get_if<FilterCreatedAtRange>(&f.node)) {
    add_range(map, metadata(NodeMetadataField::CreatedAt), bound_of(c->lower, c->lower_inclusive, as_int),
              bound_of(c->upper, c->upper_inclusive, as_int));
  } else if (const auto* w = std::get_if<FilterWeightRange>(&f.node)) {
    const auto as_float = [](float v) { return PropValue::floating(static_cast<double>(v)); };
    add_range(map, metadata(NodeMetadataField::Weight), bound_of(w->lower, w->lower_inclusive, as_float),
              bound_of(w->upper, w->upper_inclusive, as_float));
  }
}

// Returns the slot of an equality field, or null when no equality names it, which ends a
// declaration's prefix.
const CompoundPredicateMap::Values* find_values(const CompoundPredicateMap& map,
                                                const SecondaryIndexFieldManifest& field) {
  for (const auto& v : map.equalities) {
    if (same_field(v.field, field)) return &v;
  }
  return nullptr;
}

// Each slot fills only one of its three lists here: properties for property fields, texts for the
// Key field, numbers for the Id field.
std::size_t value_count(const CompoundPredicateMap::Values& v) {
  return v.properties.size() + v.texts.size() + v.numbers.size();
}

CompoundFieldValue value_at(const CompoundPredicateMap::Values& v, std::size_t i) {
  // Picks from whichever list is filled, checking properties first, then texts, then numbers; `i`
  // must be below value_count.
  if (!v.properties.empty()) return CompoundFieldValue::property(&v.properties[i]);
  if (!v.texts.empty()) return CompoundFieldValue::text(v.texts[i]);
  return CompoundFieldValue::unsigned_int(v.numbers[i]);
}

// Predicates the index leaves to verification: everything but the equalities on the first `k` fields and
// the first range on the range field. Or and Not count their leaves (at least one).
std::uint64_t residual_predicates(const NormalizedNodeFilter& filter,
                                  std::span<const SecondaryIndexFieldManifest> fields, std::uint64_t k,
                                  const std::optional<SecondaryIndexFieldManifest>& range_field, bool& range_used) {
  // An equality counts as served only when its field is among the first `k` declared fields, the
  // ones the prefix fixed.
  const auto fixed = [&](const SecondaryIndexFieldManifest& field) {
    for (std::uint64_t i = 0; i < k && i < fields.size(); ++i) {
      if (fields[i] == field) return true;
    }
    return false;
  };
  // Only the first range leaf met on the range field is served; range_used is shared across the
  // whole walk, so a second range on that field counts 1.
  const auto ranged = [&](const SecondaryIndexFieldManifest& field) -> std::uint64_t {
    if (range_field && *range_field == field && !range_used) {
      range_used = true;
      return 0;
    }
    return 1;
  };
  const auto& n = filter.node;
  // Constant leaves constrain nothing and add no residual predicate.
  if (std::holds_alternative<FilterAlwaysTrue>(n) || std::holds_alternative<FilterAlwaysFalse>(n)) return 0;
  if (std::holds_alternative<FilterKeyEquals>(n) || std::holds_alternative<FilterKeyIn>(n)) {
    return fixed(metadata(NodeMetadataField::Key)) ? 0 : 1;
  }
  if (const auto* eq = std::get_if<FilterPropertyEquals>(&n)) {
    return fixed(SecondaryIndexFieldManifest::property(eq->property)) ? 0 : 1;
  }
  if (const auto* in = std::get_if<FilterPropertyIn>(&n)) {
    return fixed(SecondaryIndexFieldManifest::property(in->property)) ? 0 : 1;
  }
  if (const auto* r = std::get_if<FilterPropertyRange>(&n)) return ranged(SecondaryIndexFieldManifest::property(r->property));
  if (std::holds_alternative<FilterIdRange>(n)) return ranged(metadata(NodeMetadataField::Id));
  if (std::holds_alternative<FilterWeightRange>(n)) return ranged(metadata(NodeMetadataField::Weight));
  if (std::holds_alternative<FilterCreatedAtRange>(n)) return ranged(metadata(NodeMetadataField::CreatedAt));
  if (std::holds_alternative<FilterUpdatedAtRange>(n)) return ranged(metadata(NodeMetadataField::UpdatedAt));
  // Normalized trees nest at most 128 levels, which bounds these recursions.
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&n)) {
    std::uint64_t sum = 0;
    for (const auto& c : a->children)
      sum = saturating::add(sum, residual_predicates(c, fields, k, range_field, range_used));
    return sum;
  }
  // Children of Or are counted with no fixed fields and no range field, so each leaf counts 1.
  // Example: Or(a = 1, b < 2) counts 2, and Or(AlwaysTrue, AlwaysTrue) counts max(0, 1) = 1.
  if (const auto* o = std::get_if<FilterOr<NormalizedNodeFilter>>(&n)) {
    std::uint64_t sum = 0;
    bool unused = true;
    for (const auto& c : o->children)
      sum = saturating::add(sum, residual_predicates(c, fields, 0, std::nullopt, unused));
    return std::max<std::uint64_t>(sum, 1);
  }
  if (const auto* no = std::get_if<FilterNot<NormalizedNodeFilter>>(&n)) {
    bool unused = true;
    return std::max<std::uint64_t>(residual_predicates(*no->child, fields, 0, std::nullopt, unused), 1);
  }
  return 1;
}

// Copies the probe's upper bound, lower bound and exclusive flag into the page in the order the
// page declares them.
CompoundKeyPage page_of(const CompoundProbe& probe) {
  return CompoundKeyPage{probe.upper, probe.lower, probe.lower_exclusive};
}

std::uint64_t memtable_count(const Memtable& memtable, std::uint64_t index_id, bool range, const CompoundProbe& probe,
                             SeqNo seq) {
  // A memtable without versions holds no index entry; most reads meet an empty active memtable.
  if (memtable.is_empty()) return 0;
  // A range probe honours an excluded lower bound; a prefix probe takes both bounds as given.
  if (range) {
    return memtable.field_index_range_count_at(
        index_id, CompoundRangeBounds{probe.upper, probe.lower, probe.lower_exclusive}, seq);
  }
  return memtable.field_index_prefix_count_at(index_id, CompoundPrefixBounds{probe.lower, probe.upper}, seq);
}

// One declaration's match with its estimate and the selection fields the candidates of one query compete
// by. The source itself (its key, details and copy of the declaration) is built only for the candidate that
// the plan keeps.
struct Candidate {
  // Points at the registry entry the planner walked; the source copies the declaration only when
  // the candidate is kept.
  const SecondaryIndexManifestEntry* declaration = nullptr;
  LabelId label = 0;
  CompoundIndexMatch match;
  CompoundMatchEstimate estimate;
  // The graded estimate's count, which better() compares first.
  std::uint64_t count = 0;
  std::uint64_t prefix_len = 0;
  bool range = false;
  std::uint64_t probes = 0;
  // 0 for complete or memtable-only coverage, 1 for partial, 2 for fallback; lower is preferred.
  std::uint8_t coverage = 0;
  std::uint64_t index_id = 0;

  // A Range declaration reports the range kind even when matched only by an equality prefix.
  NodeSourceKind kind() const noexcept {
    return range || declaration->kind == SecondaryIndexKind::Range ? NodeSourceKind::CompoundRangeIndex
                                                                   : NodeSourceKind::CompoundEqualityIndex;
  }
};

// "compound_prefix:{index}:{k}:{probes}" (or "compound_range:..."), put together without a format pass.
template <class Out>
void append_source_key(Out& key, const Candidate& c) {
  // Example: index 7 with a two-field prefix and three probes gives "compound_prefix:7:2:3".
  // Twenty digits fit any 64-bit unsigned number, so to_chars always has room.
  const std::string_view head = c.range ? "compound_range" : "compound_prefix";
  key.append(head.data(), head.size());
  for (const std::uint64_t part : {c.index_id, c.prefix_len, c.probes}) {
    char digits[20];
    key.push_back(':');
    key.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, part).ptr - digits));
  }
}

// Fewer estimated postings win; then a longer matched prefix, a range match over a prefix match,
// fewer probes, a lower coverage code and the lower index id. Two candidates tie only when they
// share an index id.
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
  // Uses the query's own filter; the overload below takes a filter the caller chose.
  return collect_compound_predicates(query, query.filter);
}

CompoundPredicateMap collect_compound_predicates(const NormalizedNodeQuery& query, const NormalizedNodeFilter& filter) {
  CompoundPredicateMap map;
  // Query ids go into the Id slot unchanged, without the dedupe of merge_values. Because ids and
  // keys are added before the filter, a key predicate in the filter is intersected with the
  // query's keys.
  if (!query.ids.empty()) {
    bool present = false;
    auto& slot = values_for(map, SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Id), present);
    slot.numbers = query.ids;
  }
  if (!query.keys.empty()) add_keys(map, query.keys);
  // Only the top-level conjunction's children, or the filter itself when it is a single leaf, are
  // read; a nested And adds nothing. The two extra slots make room for the ids and keys entries.
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&filter.node)) {
    map.equalities.reserve(a->children.size() + 2);
    for (const auto& child : a->children) add_leaf(map, child);
  } else {
    add_leaf(map, filter);
  }
  return map;
}

namespace {

// One bound of a range field as the component the index stores for it.
std::optional<CompoundFieldValue> bound_value(const SecondaryIndexFieldManifest& field, const PropValue& v) {
  // A property field encodes the PropValue as it is; a metadata field needs a numeric value, and
  // any other kind gives none, which marks the bound as not numeric below.
  if (std::holds_alternative<SecondaryIndexFieldManifest::Property>(field.field)) return CompoundFieldValue::property(&v);
  switch (v.kind()) {
    case PropKind::Int: return CompoundFieldValue::signed_int(v.as_int());
    case PropKind::UInt: return CompoundFieldValue::unsigned_int(v.as_uint());
    case PropKind::Float: return CompoundFieldValue::floating(v.as_float());
    default: return std::nullopt;
  }
}

// Node and edge weight fields both count, since the same key declaration shape serves both sides.
bool is_weight_field(const SecondaryIndexFieldManifest& field) {
  return field == SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Weight) ||
         field == SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::Weight);
}

const CompoundPredicateMap::Range* find_range(const CompoundPredicateMap& map,
                                              const SecondaryIndexFieldManifest& field) {
  for (const auto& r : map.ranges) {
    if (r.field == field) return &r;
  }
  return nullptr;
}

// Views the declaration's own field list; targets that are not field indexes give an empty span,
// which ends matching early.
std::span<const SecondaryIndexFieldManifest> declared_fields(const SecondaryIndexTarget& target) {
  if (const auto* node = std::get_if<SecondaryIndexTarget::NodeFieldIndex>(&target.target)) return node->fields;
  if (const auto* edge = std::get_if<SecondaryIndexTarget::EdgeFieldIndex>(&target.target)) return edge->fields;
  return {};
}

}  // namespace

CompoundIndexMatch choose_compound_index(const SecondaryIndexManifestEntry& declaration,
                                         const CompoundPredicateMap& map) {
  CompoundIndexMatch out;
  // A declaration that is not Ready, or not a field index, gives back the default match, which
  // planners skip.
  if (declaration.state != SecondaryIndexState::Ready || !declaration.target.is_field_index()) return out;
  // The declaration's own list, read in place (field_list() would copy it).
  const std::span<const SecondaryIndexFieldManifest> fields = declared_fields(declaration.target);
  if (fields.empty()) return out;
  // The side byte is 0 for node declarations and 1 for edge declarations.
  const CompoundKeyDeclaration key_decl{fields, declaration.target.label_id(),
                                        static_cast<std::uint8_t>(declaration.target.is_node() ? 0 : 1)};
  // The tuples are counted, not listed: tuple j (tuple-major, the last field varying fastest) takes value
  // (j / the product of the later fields' counts) mod its own count of each field.
  std::size_t tuple_count = 1;
  std::array<const CompoundPredicateMap::Values*, kCompoundMaxFields> matched{};
  std::size_t k = 0;
  // Walks the declared fields in order and stops at the first one with no equality values, so `k`
  // counts the fixed leading fields. Example: fields (a, b, c) with a IN {1, 2} and b = 5 give k =
  // 2 and 2 tuples. A field with zero values ends with the default match.
  for (const SecondaryIndexFieldManifest& field : fields) {
    const CompoundPredicateMap::Values* v = find_values(map, field);
    if (v == nullptr) break;
    const std::size_t n = value_count(*v);
    if (n == 0) return out;
    if (tuple_count * n > kMaxCompoundExpansions) {
      out.kind = CompoundIndexMatch::Kind::TooManyExpansions;
      return out;
    }
    tuple_count *= n;
    // Only the first kCompoundMaxFields slots are filled; a longer list is turned away just below,
    // before any slot is read.
    if (k < matched.size()) matched[k] = v;
    ++k;
  }
  out.matched_prefix_len = k;
  if (k == 0) {
    // Neither an equality nor a range (ranges never fix a first field) binds the first field.
    out.kind = CompoundIndexMatch::Kind::PrefixNotSatisfied;
    return out;
  }
  // A declaration holds at most kCompoundMaxFields fields; a longer list encodes no key.
  if (fields.size() > kCompoundMaxFields) return CompoundIndexMatch{};
  out.prefixes.reserve(tuple_count);
  std::array<CompoundFieldValue, kCompoundMaxFields> values{};
  // Example: counts a = 2 and b = 3 give 6 tuples; for j = 4, field a takes index (4 / 3) % 2 = 1
  // and field b takes (4 / 1) % 3 = 1.
  for (std::size_t j = 0; j < tuple_count; ++j) {
    std::size_t later = tuple_count;
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t n = value_count(*matched[i]);
      later /= n;
      values[i] = value_at(*matched[i], (j / later) % n);
    }
    auto prefix = encode_compound_index_key(key_decl, std::span<const CompoundFieldValue>(values.data(), k));
    // If any tuple fails to encode, the whole declaration is dropped rather than served in part.
    if (!prefix) return CompoundIndexMatch{};
    out.prefixes.push_back(std::move(*prefix));
  }
  // The range, if any, must name the field right after the prefix; a prefix that covers every
  // declared field leaves no range.
  const CompoundPredicateMap::Range* range = k < fields.size() ? find_range(map, fields[k]) : nullptr;
  // An infinite weight is stored as a digest, outside the numeric order that a range probe walks, yet an open
  // side of a weight range takes it: only a range bounded on both sides may be probed.
  if (range != nullptr && is_weight_field(fields[k]) && (!range->lower || !range->upper)) range = nullptr;
  // Only Range declarations take range probes; an Equality declaration, or a bound that does not
  // encode as one numeric component, falls through to plain prefix probes and leaves the bound to
  // verification.
  if (range != nullptr && declaration.kind == SecondaryIndexKind::Range) {
    // A bound must encode as exactly one numeric component: class 0x10, length 24, a numeric sort key.
    bool numeric = true;
    auto component = [&](const std::optional<RangeBound>& b) -> std::vector<std::uint8_t> {
      std::vector<std::uint8_t> bytes;
      if (!b) return bytes;
      const std::optional<CompoundFieldValue> value = bound_value(fields[k], b->value);
      // 27 bytes means the three header bytes checked here plus the 24-byte sort key that the
      // header's length byte names.
      if (!value || !compound_key_field_value(key_decl, k, fields[k], *value, false, bytes) || bytes.size() != 27 ||
          bytes[0] != 0x10 || bytes[1] != 0 || bytes[2] != 24) {
        numeric = false;
      }
      return bytes;
    };
    const std::vector<std::uint8_t> lower = component(range->lower);
    const std::vector<std::uint8_t> upper = component(range->upper);
    if (numeric) {
      // The statistics key takes the 24 sort-key bytes after the three-byte header, paired with
      // the bound's inclusive flag.
      const auto stats_key = [](const std::vector<std::uint8_t>& bytes, bool inclusive) {
        PlannerStatsKey key{};
        std::copy(bytes.begin() + 3, bytes.end(), key.begin());
        return std::pair{key, inclusive};
      };
      if (range->lower) out.lower_key = stats_key(lower, range->lower->is_included());
      if (range->upper) out.upper_key = stats_key(upper, range->upper->is_included());
      // One probe per prefix. An open lower side becomes the prefix plus the class byte 0x10
      // alone, which sorts before any component of that class; an open upper side becomes the
      // prefix plus 0x11, which sorts after all of them.
      for (const std::vector<std::uint8_t>& prefix : out.prefixes) {
        CompoundProbe probe;
        probe.lower = prefix;
        if (range->lower) {
          probe.lower.insert(probe.lower.end(), lower.begin(), lower.end());
          probe.lower_exclusive = !range->lower->is_included();
        } else {
          probe.lower.push_back(0x10);
        }
        probe.upper = prefix;
        if (range->upper) {
          probe.upper.insert(probe.upper.end(), upper.begin(), upper.end());
          // An included upper bound gets a trailing 0xFF, so the bound sorts after keys that
          // extend the component; an excluded one stops at the component bytes themselves.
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
  out.probes.reserve(out.prefixes.size());
  // A prefix probe runs from the prefix to the prefix plus 0xFF, which sorts after every key that
  // extends the prefix with a next byte below 0xFF.
  for (const std::vector<std::uint8_t>& prefix : out.prefixes) {
    CompoundProbe probe;
    probe.lower = prefix;
    probe.upper.reserve(prefix.size() + 1);
    probe.upper.assign(prefix.begin(), prefix.end());
    probe.upper.push_back(0xFF);
    out.probes.push_back(std::move(probe));
  }
  out.kind = CompoundIndexMatch::Kind::Prefix;
  return out;
}

// Looks up the statistics level for prefix length `k`; with none, the total postings serve as an
// inexact count. Each prefix is searched by binary search in the exact list, which must be sorted
// by encoded prefix. A hit adds its exact postings; a miss adds the fallback and marks the result
// inexact.
CompoundStatsCount estimate_compound_prefix_from_stats(const CompoundIndexEngineStats& stats,
                                                       std::span<const std::vector<std::uint8_t>> prefixes,
                                                       std::uint64_t k) {
  const auto level = std::find_if(stats.prefix_stats.begin(), stats.prefix_stats.end(),
                                  [&](const CompoundPrefixStats& p) { return p.prefix_len == k; });
  if (level == stats.prefix_stats.end()) return {stats.total_postings, false};
  if (prefixes.empty()) return {0, true};
  std::uint64_t average = 0;
  if (level->distinct_prefixes != 0) {
    const std::uint64_t t = stats.total_postings;
    const std::uint64_t d = level->distinct_prefixes;
    // Ceiling of total over distinct, at least 1. Example: 100 postings over 8 prefixes give 13;
    // with a largest prefix of 40 the fallback is 40, so one exact hit of 5 and one miss sum to
    // 45, inexact.
    average = std::max<std::uint64_t>(1, t / d + (t % d != 0 ? 1 : 0));
  }
  const std::uint64_t fallback = std::max(average, level->max_postings_per_prefix);
  CompoundStatsCount out{0, true};
  const auto& exact = level->exact_prefix_postings;
  for (const std::vector<std::uint8_t>& prefix : prefixes) {
    const auto hit = std::lower_bound(exact.begin(), exact.end(), prefix,
                                      [](const CompoundExactPrefixStat& e, const std::vector<std::uint8_t>& p) {
                                        return std::lexicographical_compare(e.encoded_prefix.begin(),
                                                                            e.encoded_prefix.end(), p.begin(), p.end());
                                      });
    if (hit != exact.end() && hit->encoded_prefix == prefix) {
      out.count = saturating::add(out.count, hit->postings);
    } else {
      out.count = saturating::add(out.count, fallback);
      out.exact = false;
    }
  }
  return out;
}

CompoundStatsCount estimate_compound_range_from_stats(const CompoundIndexEngineStats& stats,
                                                      std::span<const std::vector<std::uint8_t>> prefixes,
                                                      std::uint64_t k,
                                                      const std::optional<std::pair<PlannerStatsKey, bool>>& lower,
                                                      const std::optional<std::pair<PlannerStatsKey, bool>>& upper) {
  // Needs statistics whose equality prefix length and range field ordinal both equal `k`; without
  // them the total postings serve, inexact, and with no numeric entries the answer is zero,
  // inexact.
  const auto entry = std::find_if(stats.range_stats.begin(), stats.range_stats.end(), [&](const CompoundRangeStats& r) {
    return r.equality_prefix_len == k && r.range_field_ordinal == k;
  });
  if (entry == stats.range_stats.end()) return {stats.total_postings, false};
  const std::uint64_t w = entry->total_numeric_entries;
  if (w == 0) return {0, false};
  // A key is not below the lower bound / not above the upper bound (an absent bound always passes).
  const auto above_lower = [&](const PlannerStatsKey& key) {
    return !lower || key > lower->first || (key == lower->first && lower->second);
  };
  const auto below_upper = [&](const PlannerStatsKey& key) {
    return !upper || key < upper->first || (key == upper->first && upper->second);
  };
  std::uint64_t s = 0;
  bool buckets_inside = true;
  // Bounds that admit no key, for example lower 5 included with upper 5 excluded, estimate zero.
  const bool inverted = lower && upper &&
                        (lower->first > upper->first ||
                         (lower->first == upper->first && !(lower->second && upper->second)));
  // Zero when every key lies outside the bounds; the whole count when min and max both lie inside,
  // or when no buckets are kept.
  if (inverted || (entry->max_key && !above_lower(*entry->max_key)) ||
      (entry->min_key && !below_upper(*entry->min_key))) {
    s = 0;
  } else if (entry->min_key && entry->max_key && above_lower(*entry->min_key) && below_upper(*entry->max_key)) {
    s = w;
  } else if (entry->buckets.empty()) {
    s = w;
  } else {
    // Each bucket spans from the previous bucket's upper key (the min key for the first) to its
    // own upper key. It is counted when it can overlap the bounds, and buckets_inside turns false
    // as soon as a counted bucket may stick out of them.
    std::optional<PlannerStatsKey> start = entry->min_key;
    for (const RangeBucket& bucket : entry->buckets) {
      if (above_lower(bucket.upper_key) && (!start || below_upper(*start))) {
        s = saturating::add(s, bucket.count);
        buckets_inside = buckets_inside && below_upper(bucket.upper_key) && start && above_lower(*start);
      }
      start = bucket.upper_key;
    }
    s = std::min(s, w);
  }
  const CompoundStatsCount p = estimate_compound_prefix_from_stats(stats, prefixes, k);
  // S x p passes 64 bits easily (two counts near 2^40 do): the product is taken in 128 bits.
  const unsigned __int128 share = static_cast<unsigned __int128>(s) * p.count / w;
  std::uint64_t r = share > saturating::kMax ? saturating::kMax : static_cast<std::uint64_t>(share);
  // A non-zero share never rounds down to zero, and the result never passes the prefix estimate or
  // the entry total. It is exact only for a zero count that no straddling bucket could contradict.
  if (r == 0 && p.count != 0 && s != 0) r = 1;
  return {std::min({r, p.count, w}), s == 0 && buckets_inside};
}

namespace {

// Where a compound estimate's segment counts came from.
struct CompoundEstimate {
  std::uint64_t count = 0;
  bool stats_present = false;
  bool stats_exact = false;
  // stats_present and stats_exact describe the statistics part only; memtable counts are added
  // regardless.
  bool direct = false;  // some segment was counted from its sidecar
};

// Statistics with direct counts give 1 (partial), direct counts alone give 2 (fallback), anything
// else 0 (complete, or memtable-only when neither applies).
std::uint8_t coverage_code(const CompoundEstimate& e) { return e.stats_present ? (e.direct ? 1 : 0) : (e.direct ? 2 : 0); }
const char* coverage_name(const CompoundEstimate& e) {
  if (e.stats_present) return e.direct ? "partial" : "complete";
  return e.direct ? "fallback" : "memtable-only";
}

// Graded as label estimates are: statistics alone are trusted by what lies over them.
CandidateEstimate grade_compound_estimate(const QueryReadContext& ctx, const CompoundEstimate& e,
                                          const EnginePlannerStats* stats) {
  // Any estimate without statistics, or with a direct sidecar count, keeps this default grade;
  // only estimates drawn purely from statistics are graded further below.
  CandidateEstimate out{e.count, 0, 0, 3, 3, 2};
  if (!e.stats_present || e.direct) return out;
  const PublishedReadSources& sources = ctx.view.sources();
  const bool active_empty = sources.active_memtable->is_empty();
  const bool frozen = !sources.frozen.empty();
  const bool prune = !sources.prune_policies.empty();
  // The tightest grade needs exact statistics, empty memtables, no prune policies and a single
  // segment that deletes no nodes or edges.
  if (e.stats_exact && active_empty && !frozen && !prune && sources.segments.size() == 1 &&
      sources.segments.front()->deleted_node_ids().empty() && sources.segments.front()->deleted_edge_ids().empty()) {
    return CandidateEstimate{e.count, 0, 0, 0, 1, 0};
  }
  out.estimate_kind = 2;
  // With nothing in the memtables the staleness follows the statistics' worst staleness (3 when
  // none), unless prune policies force the weaker grade; pending memtable data grades between the
  // two.
  if (active_empty && !frozen) {
    out.confidence = prune ? 3 : 1;
    out.staleness = prune ? 2 : (stats != nullptr ? stats->worst_staleness : 3);
  } else {
    out.confidence = prune ? 3 : 2;
    out.staleness = prune ? 2 : 1;
  }
  return out;
}

// The probes are passed apart from the declaration: a candidate is estimated before (and often without) its
// source being built.
CompoundEstimate estimate_match(const QueryReadContext& ctx, const SecondaryIndexManifestEntry& declaration, bool range,
                                std::span<const CompoundProbe> probes, const CompoundIndexMatch& match,
                                std::uint64_t label_cap) {
  const PublishedReadSources& sources = ctx.view.sources();
  CompoundEstimate e;
  // Every probe is counted in the active memtable and in each frozen one, summed with saturation.
  for (const CompoundProbe& probe : probes) {
    e.count = saturating::add(
        e.count, memtable_count(*sources.active_memtable, declaration.index_id, range, probe, ctx.read_seq));
    for (const FlushEpoch& epoch : sources.frozen) {
      e.count =
          saturating::add(e.count, memtable_count(*epoch.memtable, declaration.index_id, range, probe, ctx.read_seq));
    }
  }
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  const CompoundIndexEngineStats* record = nullptr;
  if (stats != nullptr) {
    if (const auto found = stats->compound_index_stats.find(declaration.index_id);
        found != stats->compound_index_stats.end()) {
      record = &found->second;
    }
  }
  // Statistics are used only when they cover some segment; the count they give is then added once
  // for the probes as a whole.
  if (record != nullptr && !record->coverage.covered_segments.empty()) {
    const CompoundStatsCount s =
        range ? estimate_compound_range_from_stats(*record, match.prefixes, match.matched_prefix_len, match.lower_key,
                                                   match.upper_key)
              : estimate_compound_prefix_from_stats(*record, match.prefixes, match.matched_prefix_len);
    e.count = saturating::add(e.count, s.count);
    e.stats_present = true;
    e.stats_exact = s.exact;
  }
  std::vector<std::shared_ptr<const SegmentIndexSidecars>> handles;
  std::vector<const SegmentIndexSidecars*> uncovered;
  for (const auto& segment : sources.segments) {
    // stats_present is set only when `record` was found, so the dereference holds; the covered
    // list must be sorted for binary_search. Without statistics every segment is counted directly.
    if (e.stats_present && std::binary_search(record->coverage.covered_segments.begin(),
                                              record->coverage.covered_segments.end(), segment->segment_id())) {
      continue;
    }
    // The shared handles keep the sidecars alive while the raw pointers in `uncovered` are used.
    handles.push_back(view_segment_sidecars(ctx, segment));
    uncovered.push_back(handles.back().get());
  }
  if (!uncovered.empty()) {
    std::vector<CompoundKeyPage> pages;
    pages.reserve(probes.size());
    for (const CompoundProbe& probe : probes) pages.push_back(page_of(probe));
    e.count = saturating::add(
        e.count, compound_postings_count_over_segments(uncovered, declaration, pages, std::nullopt, label_cap));
    e.direct = true;
  }
  return e;
}

}  // namespace

namespace {

// Wraps a raw estimate into the graded form a candidate carries, along with its coverage code and
// name.
CompoundMatchEstimate graded_match_estimate(const QueryReadContext& ctx, const CompoundEstimate& e) {
  CompoundMatchEstimate out;
  out.estimate = grade_compound_estimate(ctx, e, view_planner_stats(ctx.view));
  out.coverage_code = coverage_code(e);
  out.coverage = coverage_name(e);
  return out;
}

}  // namespace

CompoundMatchEstimate estimate_compound_match(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                              const CompoundIndexMatch& match, std::uint64_t label_cap) {
  // Re-estimates a built source from its own probes and range flag, so the match is needed only
  // for its prefixes and statistics bounds.
  return graded_match_estimate(ctx, estimate_match(ctx, m.declaration, m.range, m.probes, match, label_cap));
}

namespace {

// The best compound source of one label, by the compound candidate order.
Result<std::optional<Candidate>> plan_compound_node_source(const QueryReadContext& ctx, LabelId label,
                                                           const CompoundPredicateMap& map, bool driver_known,
                                                           std::vector<QueryPlanWarningKind>& warnings,
                                                           bool& prefix_not_satisfied) {
  // Equality declarations are walked before Range ones; the label estimate's count, or the
  // unknown-label cap, bounds the direct counts. A failed label estimate fails the whole plan.
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  auto label_estimate = estimate_label_candidates(ctx, label);
  if (!label_estimate) return fail(std::move(label_estimate.error()));
  const std::uint64_t label_cap = label_estimate->count.value_or(kUnknownLabelCap);
  std::optional<Candidate> best;
  for (const SecondaryIndexKind kind : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : registry->field_indexes(false, kind, label)) {
      CompoundIndexMatch match = choose_compound_index(d, map);
      // Each rejected declaration is skipped: too many tuples warns as broad, an unmatched first
      // field only sets the flag, and the default match is skipped silently.
      if (match.kind == CompoundIndexMatch::Kind::TooManyExpansions) {
        add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        continue;
      }
      if (match.kind == CompoundIndexMatch::Kind::PrefixNotSatisfied) {
        prefix_not_satisfied = true;
        continue;
      }
      if (match.kind == CompoundIndexMatch::Kind::NotApplicable) continue;
      const bool range = match.kind == CompoundIndexMatch::Kind::Range;
      const CompoundMatchEstimate e =
          graded_match_estimate(ctx, estimate_match(ctx, d, range, match.probes, match, label_cap));
      // The graded estimate always carries a count, since both grading paths copy it.
      const std::uint64_t count = *e.estimate.count;
      // Without a known driver count, a broad candidate is still kept and competes.
      if (count > kCountStop && driver_known) {
        add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        continue;
      }
      Candidate c;
      c.declaration = &d;
      c.label = label;
      c.count = count;
      c.prefix_len = match.matched_prefix_len;
      c.range = range;
      c.probes = match.probes.size();
      c.coverage = e.coverage_code;
      c.index_id = d.index_id;
      c.estimate = e;
      c.match = std::move(match);
      if (!best || better(c, *best)) best = std::move(c);
    }
  }
  return best;
}

// The source of the kept candidate, with the details explain shows.
LegalSource compound_source(const QueryReadContext& ctx, Candidate&& c, const NormalizedNodeFilter& filter) {
  // Builds the details explain shows from the declaration and the candidate, then moves the
  // match's probes into the materialization, so the candidate is spent.
  const SecondaryIndexManifestEntry& d = *c.declaration;
  auto details = std::make_shared<CompoundIndexPlanDetails>();
  details->index_id = d.index_id;
  if (const std::string* name = ctx.view.labels->node_labels.name_of(c.label)) details->label = *name;
  details->kind = d.kind;
  const std::span<const SecondaryIndexFieldManifest> fields = declared_fields(d.target);
  details->fields.assign(fields.begin(), fields.end());
  details->matched_prefix_len = c.prefix_len;
  // For a range match, the range field is the declared field right after the matched prefix.
  if (c.range) details->range_field = details->fields[c.prefix_len];
  details->in_expansions = c.probes;
  details->estimated_candidates = c.count;
  details->coverage = c.estimate.coverage;
  if (c.coverage != 0) details->fallback_reason = kFallbackReason;
  // A fresh flag, so the first range leaf on the range field counts as served.
  bool range_used = false;
  details->residual_predicates =
      residual_predicates(filter, details->fields, c.prefix_len, details->range_field, range_used);
  LegalSource source;
  source.estimate = c.estimate.estimate;
  source.kind = c.kind();
  append_source_key(source.key, c);
  source.materialization = NodeMaterializeCompound{d, c.range, std::move(c.match.probes), std::move(details)};
  return source;
}

// Whether `rival` comes before the candidate's source in the cost order, so that an intersection of the
// two would keep the rival and drop the compound source. Weighed before the source is built.
bool beaten_by(const PlanNode& rival, const Candidate& c) {
  // Compares the rival to the head the compound source would have; a negative order means the
  // rival comes first.
  const NodeSourceHead head{c.kind(), c.estimate.estimate, kCompoundMaterializationClass};
  const int order = node_plan_compare_to_head(rival, head);
  if (order != 0) return order < 0;
  // A complete tie of the heads falls to the canonical keys (rare: a rival of the same kind and count).
  std::string key;
  append_source_key(key, c);
  return node_plan_canonical_key(rival) < key;
}

// The equality value a conjunction of leaves fixes for `property`: set when exactly one PropertyEquals child
// names it. False (take the general path) when a child holds the property in a form the general path would
// merge or expand: a value list, or a second equality.
bool single_equality_of(std::span<const NormalizedNodeFilter> leaves, const std::string& property,
                        const PropValue*& value) {
  // Example: for leaves (a = 1, b = 2) and property a, `value` points at 1 and the answer is true;
  // for (a = 1, a IN {1, 2}) it is false; when no leaf names a, it is true with `value` null.
  value = nullptr;
  for (const NormalizedNodeFilter& leaf : leaves) {
    if (const auto* eq = std::get_if<FilterPropertyEquals>(&leaf.node)) {
      if (eq->property != property) continue;
      if (value != nullptr) return false;
      value = &eq->value;
    } else if (const auto* in = std::get_if<FilterPropertyIn>(&leaf.node); in != nullptr && in->property == property) {
      return false;
    }
  }
  return true;
}

bool is_range_leaf(const NormalizedNodeFilter& leaf) {
  return std::holds_alternative<FilterPropertyRange>(leaf.node) || std::holds_alternative<FilterIdRange>(leaf.node) ||
         std::holds_alternative<FilterUpdatedAtRange>(leaf.node) ||
         std::holds_alternative<FilterCreatedAtRange>(leaf.node) ||
         std::holds_alternative<FilterWeightRange>(leaf.node);
}

// Whether the best compound source of a single-label query would lose to `rival`, worked out from the
// merged statistics alone, without the predicate map, the probes or the source. Answers only where that
// gives the general path's estimate exactly: the memtables hold nothing, the statistics cover every segment,
// each declaration's fields are properties fixed by at most one equality each (one tuple, whose encoding
// cannot fail), and no range could bound a range declaration's next field. Otherwise (or when the compound
// source would win) none, and the general path plans it. The warnings of declarations skipped as broad are
// added only with an answer.
std::optional<bool> beaten_from_statistics(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                           const NormalizedNodeFilter& filter, LabelId label, const PlanNode& rival,
                                           bool driver_known, std::vector<QueryPlanWarningKind>& warnings) {
  // Query ids or keys, or any memtable content, would add values or counts the statistics do not
  // hold, so no answer is given.
  const PublishedReadSources& sources = ctx.view.sources();
  if (!query.ids.empty() || !query.keys.empty() || !sources.active_memtable->is_empty() || !sources.frozen.empty()) {
    return std::nullopt;
  }
  std::span<const NormalizedNodeFilter> leaves(&filter, 1);
  // A top-level conjunction's children are the leaves; a nested And among them gives no answer.
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&filter.node)) leaves = a->children;
  bool has_range = false;
  for (const NormalizedNodeFilter& leaf : leaves) {
    if (std::holds_alternative<FilterAnd<NormalizedNodeFilter>>(leaf.node)) return std::nullopt;
    has_range = has_range || is_range_leaf(leaf);
  }
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  if (stats == nullptr) return std::nullopt;
  const SecondaryIndexRegistry& registry = *sources.index_registry;
  std::optional<Candidate> best;
  bool broad = false;
  for (const SecondaryIndexKind kind : {SecondaryIndexKind::Equality, SecondaryIndexKind::Range}) {
    for (const SecondaryIndexManifestEntry& d : registry.field_indexes(false, kind, label)) {
      // Same state and target checks as choose_compound_index, so both paths consider the same
      // declarations.
      if (d.state != SecondaryIndexState::Ready || !d.target.is_field_index()) continue;
      const std::span<const SecondaryIndexFieldManifest> fields = declared_fields(d.target);
      if (fields.empty()) continue;
      if (fields.size() > kCompoundMaxFields) return std::nullopt;
      std::array<CompoundFieldValue, kCompoundMaxFields> values{};
      std::size_t k = 0;
      for (const SecondaryIndexFieldManifest& field : fields) {
        const auto* property = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field);
        // Only property fields are handled here; a metadata field gives up on the whole shortcut.
        if (property == nullptr) return std::nullopt;
        const PropValue* value = nullptr;
        if (!single_equality_of(leaves, property->key, value)) return std::nullopt;
        if (value == nullptr) break;
        values[k++] = CompoundFieldValue::property(value);
      }
      if (k == 0) continue;  // the prefix is not satisfied; no source from this declaration
      // has_range is set by any range leaf at all, so a Range declaration with a field left
      // unfixed gives no answer whenever the filter holds any range.
      if (d.kind == SecondaryIndexKind::Range && k < fields.size() && has_range) return std::nullopt;
      const auto record = stats->compound_index_stats.find(d.index_id);
      // Statistics must exist for the declaration and cover every segment of the view; otherwise
      // the count would miss entries.
      if (record == stats->compound_index_stats.end() || record->second.coverage.covered_segments.empty()) {
        return std::nullopt;
      }
      const std::vector<std::uint64_t>& covered = record->second.coverage.covered_segments;
      for (const auto& segment : sources.segments) {
        if (!std::binary_search(covered.begin(), covered.end(), segment->segment_id())) return std::nullopt;
      }
      const CompoundKeyDeclaration key_decl{fields, d.target.label_id(),
                                            static_cast<std::uint8_t>(d.target.is_node() ? 0 : 1)};
      auto prefix = encode_compound_index_key(key_decl, std::span<const CompoundFieldValue>(values.data(), k));
      if (!prefix) return std::nullopt;
      const std::vector<std::uint8_t> prefixes[] = {std::move(*prefix)};
      const CompoundStatsCount counted = estimate_compound_prefix_from_stats(record->second, prefixes, k);
      CompoundEstimate e;
      e.count = counted.count;
      e.stats_present = true;
      e.stats_exact = counted.exact;
      // As in the general path, a broad candidate is skipped only when the driver's count is
      // known.
      if (e.count > kCountStop && driver_known) {
        broad = true;
        continue;
      }
      Candidate c;
      c.declaration = &d;
      c.label = label;
      c.count = e.count;
      c.prefix_len = k;
      c.probes = 1;
      c.index_id = d.index_id;
      c.estimate = graded_match_estimate(ctx, e);
      c.coverage = c.estimate.coverage_code;
      if (!best || better(c, *best)) best = std::move(c);
    }
  }
  // Only a loss to the rival is answered; when the compound source would win, or there is none,
  // the general path plans it.
  if (!best || !beaten_by(rival, *best)) return std::nullopt;
  if (broad) add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
  return true;
}

bool has_compound_declaration(const SecondaryIndexRegistry& registry, LabelId label) {
  // Any equality or range field-list declaration on the label makes compound planning worth
  // trying.
  return !registry.field_indexes(false, SecondaryIndexKind::Equality, label).empty() ||
         !registry.field_indexes(false, SecondaryIndexKind::Range, label).empty();
}

}  // namespace

Result<std::vector<LegalSource>> plan_node_compound_sources(const QueryReadContext& ctx,
                                                            const NormalizedNodeQuery& query,
                                                            const NormalizedNodeFilter& filter,
                                                            const std::optional<CandidateEstimate>& driver_estimate,
                                                            std::vector<QueryPlanWarningKind>& warnings,
                                                            const PlanNode* rival, bool* beaten) {
  std::vector<LegalSource> out;
  // `beaten` is reset first, so every early return reports false unless the rival wins.
  if (beaten != nullptr) *beaten = false;
  if (query.labels.kind != ResolvedNodeLabelFilter::Kind::Labels) return out;
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  if (registry == nullptr) return out;
  const auto labels = query.labels.labels.ids();
  if (std::none_of(labels.begin(), labels.end(), [&](LabelId l) { return has_compound_declaration(*registry, l); })) {
    return out;
  }
  const bool driver_known = driver_estimate && driver_estimate->count;
  // The statistics shortcut runs only for a single-label, label-scoped query when the caller asks
  // for a rival comparison. The label estimate is taken first so that its error ends the plan.
  if (rival != nullptr && beaten != nullptr && query.single_label && labels.size() == 1 && query.has_label_scope()) {
    auto label_estimate = estimate_label_candidates(ctx, labels.front());
    if (!label_estimate) return fail(std::move(label_estimate.error()));
    if (beaten_from_statistics(ctx, query, filter, labels.front(), *rival, driver_known, warnings)) {
      *beaten = true;
      return out;
    }
  }
  const CompoundPredicateMap map = collect_compound_predicates(query, filter);
  bool prefix_not_satisfied = false;
  const auto none = [&]() -> Result<std::vector<LegalSource>> {
    // The prefix warning is added only when some declaration's first field went unmatched and the
    // query fixed at least one field.
    if (prefix_not_satisfied && !map.empty()) {
      add_plan_warning(warnings, QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied);
    }
    return std::vector<LegalSource>{};
  };
  if (query.has_label_scope()) {
    // A single label or an All set: every node carries each label, so the best source of any one serves.
    std::optional<Candidate> best;
    for (const LabelId label : labels) {
      auto found = plan_compound_node_source(ctx, label, map, driver_known, warnings, prefix_not_satisfied);
      if (!found) return fail(std::move(found.error()));
      // Across labels the best candidate by the compound order wins; a label whose plan finds
      // nothing is passed over.
      if (*found && (!best || better(**found, *best))) best = std::move(*found);
    }
    if (!best) return none();
    if (rival != nullptr && beaten != nullptr && beaten_by(*rival, *best)) {
      *beaten = true;
      return out;
    }
    out.push_back(compound_source(ctx, std::move(*best), filter));
    return out;
  }
  // An Any set: a node carries some label, so every label needs its own source; they are united.
  std::uint64_t sum = 0;
  std::vector<Candidate> found_per_label;
  found_per_label.reserve(labels.size());
  for (const LabelId label : labels) {
    auto found = plan_compound_node_source(ctx, label, map, driver_known, warnings, prefix_not_satisfied);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return none();
    sum = saturating::add(sum, (*found)->count);
    found_per_label.push_back(std::move(**found));
  }
  auto scan = estimate_label_set_candidates(ctx, labels, false);
  if (!scan) return fail(std::move(scan.error()));
  // When the label-set scan is estimated below the summed count, the sources are dropped without a
  // warning.
  if (scan->estimate.count && *scan->estimate.count < sum) return std::vector<LegalSource>{};
  // Dropped as broad when the sum reaches the driver's count or passes the count stop.
  if ((driver_known && sum >= *driver_estimate->count) || sum > kCountStop) {
    add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
    return std::vector<LegalSource>{};
  }
  out.reserve(found_per_label.size());
  for (Candidate& c : found_per_label) out.push_back(compound_source(ctx, std::move(c), filter));
  return out;
}

void add_compound_property_values(CompoundPredicateMap& map, const std::string& property,
                                  std::vector<PropValue> values) {
  // Adds property values to the map by the same rules as filter leaves: deduplicated when new,
  // intersected when present.
  add_properties(map, property, std::move(values));
}

void add_compound_range(CompoundPredicateMap& map, SecondaryIndexFieldManifest field, std::optional<RangeBound> lower,
                        std::optional<RangeBound> upper) {
  // Adds a range on any field; a field that already has a range keeps its first one.
  add_range(map, std::move(field), std::move(lower), std::move(upper));
}

void add_compound_property_range(CompoundPredicateMap& map, const std::string& property,
                                 const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper) {
  // The property form of add_compound_range, with the bounds copied in.
  add_range(map, SecondaryIndexFieldManifest::property(property), lower, upper);
}

Result<SourceCandidates> compound_candidates(const QueryReadContext& ctx, const NodeMaterializeCompound& m,
                                             std::uint64_t cap) {
  const PublishedReadSources& sources = ctx.view.sources();
  SourceCandidates unbounded;
  // The active memtable comes first, then the frozen ones in their listed order; the deletion
  // checks treat a lower index as newer.
  std::vector<std::shared_ptr<const Memtable>> memtables{sources.active_memtable};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  // A record deleted in a newer source is no candidate of an older one. The declaration says whether its
  // records are nodes or edges.
  const bool nodes = m.declaration.target.is_node();
  // Most memtables and segments delete nothing of the declaration's side; only those that do are asked
  // about each listed id.
  std::vector<std::size_t> deleting_memtables;
  // Indices go in ascending order, which lets deleted_in_memtables stop at the first index that is
  // not newer than the listing memtable.
  for (std::size_t i = 0; i < memtables.size(); ++i) {
    if (nodes ? memtables[i]->has_node_tombstones() : memtables[i]->has_edge_tombstones()) {
      deleting_memtables.push_back(i);
    }
  }
  const auto deleted_in_memtables = [&](std::uint64_t id, std::size_t newer_than) {
    for (const std::size_t i : deleting_memtables) {
      if (i >= newer_than) break;
      if (nodes ? memtables[i]->is_node_deleted_at(id, ctx.read_seq) : memtables[i]->is_edge_deleted_at(id, ctx.read_seq)) {
        return true;
      }
    }
    return false;
  };
  const auto deleted_in_segment = [&](const SegmentReader& segment) -> const IdSet& {
    return nodes ? segment.deleted_node_ids() : segment.deleted_edge_ids();
  };
  // Segment indices are also ascending, and a lower index counts as a newer segment in the shadow
  // check below.
  std::vector<std::size_t> deleting_segments;
  for (std::size_t s = 0; s < sources.segments.size(); ++s) {
    if (!deleted_in_segment(*sources.segments[s]).empty()) deleting_segments.push_back(s);
  }
  // Each source's ids are appended, put in order and merged into the ordered ids of the sources before it,
  // so that the count checked against the cap holds every id once (no set of seen ids is kept).
  const auto settle = [](std::vector<std::uint64_t>& listed, std::size_t from) {
    if (from == listed.size()) return;
    const auto first_new = listed.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(first_new, listed.end())) std::sort(first_new, listed.end());
    if (from != 0 && listed[from - 1] >= listed[from]) std::inplace_merge(listed.begin(), first_new, listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  };
  std::vector<std::vector<std::uint64_t>> entries;
  entries.reserve(m.probes.size());
  for (const CompoundProbe& probe : m.probes) {
    std::vector<std::uint64_t> listed;
    for (std::size_t i = 0; i < memtables.size(); ++i) {
      // Counted first so that no list past the cap is ever gathered.
      if (saturating::add(listed.size(),
                          memtable_count(*memtables[i], m.declaration.index_id, m.range, probe, ctx.read_seq)) > cap) {
        return unbounded;
      }
      const std::vector<std::uint64_t> found =
          m.range ? memtables[i]->field_index_range_ids_at(
                        m.declaration.index_id, CompoundRangeBounds{probe.upper, probe.lower, probe.lower_exclusive},
                        ctx.read_seq)
                  : memtables[i]->field_index_prefix_ids_at(m.declaration.index_id,
                                                            CompoundPrefixBounds{probe.lower, probe.upper},
                                                            ctx.read_seq);
      const std::size_t from = listed.size();
      for (const std::uint64_t id : found) {
        // A memtable's id is dropped when any newer memtable deleted it at the read sequence.
        if (!deleted_in_memtables(id, i)) listed.push_back(id);
      }
      settle(listed, from);
    }
    for (std::size_t s = 0; s < sources.segments.size(); ++s) {
      const auto& segment = sources.segments[s];
      // One posting past the room left shows the entry would pass the cap.
      const std::uint64_t limit = cap - std::min<std::uint64_t>(listed.size(), cap) + 1;
      auto scanned =
          view_segment_sidecars(ctx, segment)->compound_sidecar_scan_after(m.declaration, page_of(probe), limit);
      // A scan error, or a sidecar that cannot serve, gives up the whole source; a notice goes
      // back only when the declaration does not already record that outcome.
      if (!scanned || !*scanned) {
        std::optional<EngineError> error;
        if (!scanned) error = std::move(scanned.error());
        if (auto notice = build_index_failure_notice(ctx.view, m.declaration.index_id, m.declaration.kind, error)) {
          unbounded.notices.push_back(std::move(*notice));
        }
        return unbounded;
      }
      if ((*scanned)->size() >= limit) return unbounded;
      const IdSet& own_deleted = deleted_in_segment(*segment);
      const std::size_t from = listed.size();
      for (const std::uint64_t id : **scanned) {
        // A segment's id is dropped when the segment itself deleted it, when any memtable did
        // (every memtable is newer than every segment), or when a newer segment did.
        if ((!own_deleted.empty() && own_deleted.contains(id)) || deleted_in_memtables(id, memtables.size())) {
          continue;
        }
        bool shadowed = false;
        for (const std::size_t newer : deleting_segments) {
          if (newer >= s) break;
          if (deleted_in_segment(*sources.segments[newer]).contains(id)) {
            shadowed = true;
            break;
          }
        }
        if (!shadowed) listed.push_back(id);
      }
      settle(listed, from);
    }
    entries.push_back(std::move(listed));
  }
  // Each probe's list is already sorted and unique; their union can still pass the cap, so it is
  // checked once more.
  std::vector<std::uint64_t> ids = union_sorted_id_lists(entries);
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

}  // namespace velvaroot
