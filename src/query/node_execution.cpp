/*
 * Runs a normalized node query against one read view and returns a page of accepted ids, and their
 * records when asked. query_nodes_on_view prepares and plans the query, then execute_node_plan
 * turns the plan into candidates. A candidate comes from one of three places: a sorted id list
 * built from index sources, a streamed equality index, or a label or full scan. Listed candidates
 * are verified in chunks against the label filter, id and key restrictions, prune policies and the
 * filter. Each check uses metadata first and a projected record or raw segment row only when the
 * metadata leaves the verdict undecided. A source that cannot give a bounded list hands over to
 * the plan's fallback source, or else to the cheapest universe driver.
 */
#include "query/node_execution.hpp"
#include "common/saturating.hpp"
#include "query/filter_leaves.hpp"
#include "query/node_compound_sources.hpp"
#include "query/node_index_sources.hpp"
#include "query/node_scan.hpp"
#include "query/property_bytes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/msgpack_property.hpp"
#include "engine/read/label_scans.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

using Filter = NormalizedNodeFilter;
// Base cap for a union's id list when its estimate is not trusted or the query has no page limit;
// also the lower clamp for a limit-derived base.
constexpr std::uint64_t kDefaultCap = 4096;
// Union cap used when the union has no counted estimate, when a known driver is no larger than it,
// or when its estimate has staleness 2.
constexpr std::uint64_t kUnionDefaultCap = 8192;
// Upper bound on every union cap and on the estimated count that may raise a cap.
constexpr std::uint64_t kCapCeiling = 65536;

// limit + 1, or 0 (no bound) without a limit or when it overflows.
std::uint64_t fetch_limit_of(const NormalizedNodeQuery& query) {
  const std::uint64_t limit = query.page_limit();
  if (limit == 0 || limit == saturating::kMax) return 0;
  // The extra id shows whether another page exists: for limit 10 the fetch stops at 11 accepted,
  // and finish_node_page trims to 10 and sets has_more.
  return limit + 1;
}

// Depth-first walk through And, Or and Not that calls visit on each other node, leaves under a
// negation included. It stops at the first leaf for which visit returns true and returns whether
// any did. Unlike fields_match, each Not here costs one recursion level.
template <class Visit>
bool any_leaf(const Filter& filter, Visit visit) {
  if (const auto* a = std::get_if<FilterAnd<Filter>>(&filter.node)) {
    return std::any_of(a->children.begin(), a->children.end(), [&](const Filter& c) { return any_leaf(c, visit); });
  }
  if (const auto* o = std::get_if<FilterOr<Filter>>(&filter.node)) {
    return std::any_of(o->children.begin(), o->children.end(), [&](const Filter& c) { return any_leaf(c, visit); });
  }
  if (const auto* n = std::get_if<FilterNot<Filter>>(&filter.node)) return any_leaf(*n->child, visit);
  return visit(filter);
}

bool weight_in_range(float weight, const FilterWeightRange& f) {
  // A NaN weight lies in no range, so it fails every weight leaf and passes a negated one.
  if (std::isnan(weight)) return false;
  return in_bounds(weight, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
}

// The fields a filter reads, over a projected record or over a segment row's view with its wanted
// properties picked from the bytes; one leaf test serves both.
struct RecordFields {
  // Held by reference, so the record must outlive this view and every test run through it.
  const ProjectedNode& r;
  NodeId id() const noexcept { return r.id; }
  const std::string* key_string() const noexcept { return r.key ? &*r.key : nullptr; }
  std::optional<std::string_view> key() const noexcept {
    return r.key ? std::optional<std::string_view>(*r.key) : std::nullopt;
  }
  std::optional<std::int64_t> created_at() const noexcept { return r.created_at; }
  std::int64_t updated_at() const noexcept { return r.updated_at; }
  float weight() const noexcept { return r.weight; }
  const PropValue* prop(const std::string& name) const noexcept { return r.props.find(name); }
};

// A segment row seen through parallel spans: values[i] is the decoded value of names[i], or empty
// when the row lacks that property.
struct RowFields {
  const NodeRowView& r;
  std::span<const std::string_view> names;
  std::span<const std::optional<PropValue>> values;
  const PropMap* all = nullptr;  // the whole map, when every property was asked for
  NodeId id() const noexcept { return r.id; }
  std::optional<std::string_view> key() const noexcept { return r.key; }
  std::optional<std::int64_t> created_at() const noexcept { return r.created_at; }
  std::int64_t updated_at() const noexcept { return r.updated_at; }
  float weight() const noexcept { return r.weight; }
  // With the whole map present it answers directly. Otherwise it scans the picked names linearly,
  // and a name that was never picked reads as missing, so the picked names must cover every
  // property the filter reads.
  const PropValue* prop(const std::string& name) const noexcept {
    if (all != nullptr) return all->find(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return values[i] ? &*values[i] : nullptr;
    }
    return nullptr;
  }
};

// Declared ahead because the compound cases in fields_leaf recurse through fields_match.
template <class Fields>
bool fields_match(const Filter& filter, const Fields& r);

// Evaluates one filter node against any type offering the RecordFields or RowFields accessors, so
// records and rows share the same leaf semantics.
template <class Fields>
bool fields_leaf(const Filter& filter, const Fields& r) {
  struct Visitor {
    const Fields& r;
    bool operator()(const FilterAlwaysTrue&) const { return true; }
    bool operator()(const FilterAlwaysFalse&) const { return false; }
    bool operator()(const FilterIdRange& f) const {
      return in_bounds(r.id(), f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
    }
    bool operator()(const FilterKeyEquals& f) const {
      const auto key = r.key();
      // A node without a key never equals a key.
      return key && *key == f.key;
    }
    bool operator()(const FilterKeyIn& f) const {
      const auto key = r.key();
      // binary_search needs f.keys sorted in ascending byte order; a missing key never matches.
      return key && std::binary_search(f.keys.begin(), f.keys.end(), *key,
                                       [](std::string_view a, std::string_view b) { return a < b; });
    }
    bool operator()(const FilterPropertyEquals& f) const {
      const PropValue* v = r.prop(f.property);
      return v != nullptr && prop_value_semantic_eq(*v, f.value);
    }
    bool operator()(const FilterPropertyIn& f) const {
      const PropValue* v = r.prop(f.property);
      return v != nullptr && property_in_list(*v, f);
    }
    bool operator()(const FilterPropertyRange& f) const {
      const PropValue* v = r.prop(f.property);
      // When the range comparison gives no answer (an empty optional, as for a non-numeric value),
      // the leaf fails rather than erroring.
      return v != nullptr && prop_value_numeric_in_range(*v, f.lower, f.upper).value_or(false);
    }
    bool operator()(const FilterPropertyExists& f) const { return r.prop(f.property) != nullptr; }
    bool operator()(const FilterPropertyMissing& f) const { return r.prop(f.property) == nullptr; }
    bool operator()(const FilterUpdatedAtRange& f) const {
      // Both bounds are inclusive here, unlike the id and created-at leaves, which carry inclusive
      // flags.
      return f.lower <= r.updated_at() && r.updated_at() <= f.upper;
    }
    bool operator()(const FilterWeightRange& f) const { return weight_in_range(r.weight(), f); }
    bool operator()(const FilterCreatedAtRange& f) const {
      const auto created_at = r.created_at();
      // A node with no created_at never matches a created-at range, whatever the bounds.
      return created_at && in_bounds(*created_at, f.lower, f.lower_inclusive, f.upper, f.upper_inclusive);
    }
    bool operator()(const FilterAnd<Filter>& f) const {
      return std::all_of(f.children.begin(), f.children.end(), [&](const Filter& c) { return fields_match(c, r); });
    }
    bool operator()(const FilterOr<Filter>& f) const {
      return std::any_of(f.children.begin(), f.children.end(), [&](const Filter& c) { return fields_match(c, r); });
    }
    // Never reached from fields_match, which peels every Not before calling here; it keeps the
    // visitor exhaustive for std::visit.
    bool operator()(const FilterNot<Filter>& f) const { return !fields_match(*f.child, r); }
  };
  return std::visit(Visitor{r}, filter.node);
}

template <class Fields>
bool fields_match(const Filter& filter, const Fields& r) {
  // Peel the negations iteratively so a long chain of Not costs no stack.
  const Filter* node = &filter;
  // Parity of the peeled negations: Not(Not(x)) ends with flip false, so the result equals x.
  bool flip = false;
  while (const auto* n = std::get_if<FilterNot<Filter>>(&node->node)) {
    node = n->child.get();
    flip = !flip;
  }
  // Comparing with != flip is an exclusive or: the leaf's result is inverted only after an odd
  // number of Not.
  return fields_leaf(*node, r) != flip;
}

}  // namespace

// True when some key leaf appears anywhere in the tree, negated ones included;
// node_verify_projection uses it to decide whether lookups must carry the key.
bool node_filter_reads_key(const NormalizedNodeFilter& filter) {
  return any_leaf(filter, [](const Filter& leaf) {
    return std::holds_alternative<FilterKeyEquals>(leaf.node) || std::holds_alternative<FilterKeyIn>(leaf.node);
  });
}

bool node_filter_reads_created_at(const NormalizedNodeFilter& filter) {
  return any_leaf(filter, [](const Filter& leaf) { return std::holds_alternative<FilterCreatedAtRange>(leaf.node); });
}

// Appends each distinct property name the filter reads, in first-seen order, and leaves names
// already in keys untouched and undoubled.
void node_filter_property_keys(const NormalizedNodeFilter& filter, std::vector<std::string>& keys) {
  any_leaf(filter, [&](const Filter& leaf) {
    const std::string* key = nullptr;
    if (const auto* f = std::get_if<FilterPropertyEquals>(&leaf.node)) key = &f->property;
    if (const auto* f = std::get_if<FilterPropertyIn>(&leaf.node)) key = &f->property;
    if (const auto* f = std::get_if<FilterPropertyRange>(&leaf.node)) key = &f->property;
    if (const auto* f = std::get_if<FilterPropertyExists>(&leaf.node)) key = &f->property;
    if (const auto* f = std::get_if<FilterPropertyMissing>(&leaf.node)) key = &f->property;
    if (key != nullptr && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    // Returning false keeps any_leaf from stopping, so the walk is used only for its side effect
    // here.
    return false;  // visit every leaf
  });
}

// Three-valued test from the id and metadata alone: the constants and the id, updated_at and
// weight ranges decide, and any other leaf is Unknown. And returns False on the first False child,
// else Unknown if any child was Unknown. Or mirrors this with True, and Not keeps Unknown. For
// example, And(id range that passes, key equals) gives Unknown, so that id must be checked on its
// record.
Tristate node_filter_matches_metadata(const NormalizedNodeFilter& filter, NodeId id, const NodeMetadataSlot& meta) {
  const auto of = [](bool b) { return b ? Tristate::True : Tristate::False; };
  if (std::holds_alternative<FilterAlwaysTrue>(filter.node)) return Tristate::True;
  if (std::holds_alternative<FilterAlwaysFalse>(filter.node)) return Tristate::False;
  if (const auto* f = std::get_if<FilterIdRange>(&filter.node)) {
    return of(in_bounds(id, f->lower, f->lower_inclusive, f->upper, f->upper_inclusive));
  }
  if (const auto* f = std::get_if<FilterUpdatedAtRange>(&filter.node)) {
    return of(f->lower <= meta.updated_at && meta.updated_at <= f->upper);
  }
  if (const auto* f = std::get_if<FilterWeightRange>(&filter.node)) return of(weight_in_range(meta.weight, *f));
  if (const auto* a = std::get_if<FilterAnd<Filter>>(&filter.node)) {
    bool unknown = false;
    for (const Filter& c : a->children) {
      const Tristate t = node_filter_matches_metadata(c, id, meta);
      if (t == Tristate::False) return Tristate::False;
      unknown = unknown || t == Tristate::Unknown;
    }
    return unknown ? Tristate::Unknown : Tristate::True;
  }
  if (const auto* o = std::get_if<FilterOr<Filter>>(&filter.node)) {
    bool unknown = false;
    for (const Filter& c : o->children) {
      const Tristate t = node_filter_matches_metadata(c, id, meta);
      if (t == Tristate::True) return Tristate::True;
      unknown = unknown || t == Tristate::Unknown;
    }
    return unknown ? Tristate::Unknown : Tristate::False;
  }
  if (const auto* n = std::get_if<FilterNot<Filter>>(&filter.node)) {
    const Tristate t = node_filter_matches_metadata(*n->child, id, meta);
    if (t == Tristate::Unknown) return t;
    return t == Tristate::True ? Tristate::False : Tristate::True;
  }
  return Tristate::Unknown;
}

// The record-side entry to the shared filter test; keys, labels and prune policies are not checked
// here.
bool node_filter_matches_record(const NormalizedNodeFilter& filter, const ProjectedNode& record) {
  return fields_match(filter, RecordFields{record});
}

// Builds the smallest projection that verification needs. The key comes along when the query lists
// keys or the filter reads the key, and created_at when the filter reads it. Properties are
// limited to the names the filter reads, or none when it reads no properties.
NodeRecordProjection node_verify_projection(const NormalizedNodeQuery& query) {
  NodeRecordProjection projection;
  projection.key = !query.keys.empty() || node_filter_reads_key(query.filter);
  projection.created_at = node_filter_reads_created_at(query.filter);
  std::vector<std::string> keys;
  keys.reserve(4);  // a filter reads a few properties: one buffer instead of one per growth
  node_filter_property_keys(query.filter, keys);
  projection.props = keys.empty() ? PropertyProjection::none() : PropertyProjection::keys(std::move(keys));
  return projection;
}

namespace {

// True when verification needs anything beyond a metadata slot: the key, created_at or any
// property.
bool projection_reads_record(const NodeRecordProjection& projection) {
  return projection.key || projection.created_at ||
         !std::holds_alternative<PropertyProjection::None>(projection.props.value);
}

// A memtable tombstone can settle an id without a version in that memtable; the projected lookup answers
// only from versions, so it decides alone only when no memtable holds such a tombstone.
bool memtables_hold_node_tombstones(const SourceList& sources) {
  // The active memtable is checked before the frozen epochs; any one with node tombstones is
  // enough.
  if (sources.active().has_node_tombstones()) return true;
  return std::any_of(sources.frozen().begin(), sources.frozen().end(),
                     [](const FlushEpoch& epoch) { return epoch.memtable->has_node_tombstones(); });
}

}  // namespace

// all_ is fixed at construction: with every property projected, rows are decoded whole and the
// byte-level test is never tried.
NodeVersionCheck::NodeVersionCheck(const NormalizedNodeQuery& query, const NodeRecordProjection& projection)
    : query_(query),
      projection_(projection),
      all_(std::holds_alternative<PropertyProjection::All>(projection.props.value)) {}

// Runs lazily on the first row needing the general test. It copies the projected names once, and
// values_ is sized to match so a pick can fill one slot per name. With no Keys projection, names_
// stays empty.
void NodeVersionCheck::prepare_general_test() {
  general_prepared_ = true;
  if (const auto* keys = std::get_if<PropertyProjection::Keys>(&projection_.props.value)) {
    names_.assign(keys->names.begin(), keys->names.end());
  }
  values_.resize(names_.size());
}

bool NodeVersionCheck::version_matches(const ProjectedNode& record) const {
  // query_.keys must be sorted ascending for binary_search; a record without a key fails any key
  // restriction before the filter is tried.
  if (!query_.keys.empty() &&
      (!record.key || !std::binary_search(query_.keys.begin(), query_.keys.end(), *record.key))) {
    return false;
  }
  return node_filter_matches_record(query_.filter, record);
}

// Tests one segment row in three steps: the key restriction, then the byte-level filter when it
// can decide, then the general test on decoded properties. The result is an error only when the
// property bytes fail to decode.
Result<bool> NodeVersionCheck::row_matches(const NodeRowView& row) {
  const auto props_corrupt = [&row](const MsgpackDecodeError& error) {
    return EngineError::corrupt_record(fmt::format("node {} projected props decode: {}", row.id, error.display()));
  };
  // Same key restriction as version_matches, compared as string_view because the row's key is a
  // view into the segment.
  if (!query_.keys.empty() &&
      (!row.key || !std::binary_search(query_.keys.begin(), query_.keys.end(), *row.key,
                                       [](std::string_view a, std::string_view b) { return a < b; }))) {
    return false;
  }
  if (!all_) {
    // Rows are tested on their bytes when the filter allows it: no property value is built. An undecided
    // row (a map of an unusual shape) goes through the general test, which also reports broken bytes.
    if (!fast_compiled_) {
      // Compiled at most once per NodeVersionCheck, on the first row that gets here; when compile
      // gives nothing, every later row goes straight to the general test.
      fast_compiled_ = true;
      fast_ = ScanRowFilter::compile(query_.filter);
    }
    if (fast_) {
      const ScanRowFilter::Verdict verdict = fast_->test(row.id, row.updated_at, row.weight, row.props);
      if (verdict != ScanRowFilter::Verdict::Undecided) return verdict == ScanRowFilter::Verdict::Pass;
    }
  }
  // The names and value slots are reused for every later row of this check.
  if (!general_prepared_) prepare_general_test();
  RowFields fields{row, names_, values_};
  // Declared outside the branch so that fields.all still points at a live map when fields_match
  // runs.
  PropMap whole;
  if (all_) {
    auto decoded = prop_map_decode_msgpack(row.props);
    if (!decoded) return fail(props_corrupt(decoded.error()));
    whole = std::move(*decoded);
    fields.all = &whole;
  } else if (!names_.empty() && !pick_properties_fast(row.props, names_, values_)) {
    MsgpackDeserializer de(row.props);
    if (auto picked = prop_map_msgpack_pick(de, names_, values_); !picked) return fail(props_corrupt(picked.error()));
  }
  // The key restriction was already applied above, so only the filter remains.
  return fields_match(query_.filter, fields);
}

namespace {

// One verdict a verified id. A chunk (at most kNodeVerifyChunk ids) keeps them on the stack; a longer list,
// which no caller here hands over, on the heap.
class Verdicts {
 public:
  // The inline array is zero-initialized by its brace initializer, and the heap copy only by
  // assign, so every verdict starts at 0.
  explicit Verdicts(std::size_t n) : n_(n) {
    if (n > kNodeVerifyChunk) heap_.assign(n, 0);
  }
  Verdicts(const Verdicts&) = delete;
  Verdicts& operator=(const Verdicts&) = delete;
  // No bounds check: i must be below the size given at construction.
  std::uint8_t& operator[](std::size_t i) noexcept { return n_ > kNodeVerifyChunk ? heap_[i] : inline_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return n_ > kNodeVerifyChunk ? heap_[i] : inline_[i]; }

 private:
  std::size_t n_;
  std::array<std::uint8_t, kNodeVerifyChunk> inline_{};
  std::vector<std::uint8_t> heap_;
};

// Looks `ids` up with the projection and tells in `verdict` (as long as `ids`, all zero), per id, whether a
// version was found (bit 1) and whether it passed `check` and the extra test `keep` on its labels,
// updated_at and weight (bit 2).
template <class Keep>
Status check_versions(const QueryReadContext& ctx, std::span<const std::uint64_t> ids,
                      const NodeRecordProjection& projection, NodeVersionCheck& check, Verdicts& verdict, Keep&& keep) {
  // Bit 1: some version of the id was visited.
  constexpr std::uint8_t kFound = 1;
  // Bit 2: that version also passed keep and the query's check.
  constexpr std::uint8_t kPassed = 2;
  // Each callback gets i, the id's index in ids, so the verdicts line up with ids; an id for which
  // neither callback runs keeps its zero verdict.
  Status visited = ctx.sources.visit_nodes_by_ids(
      ids, projection,
      [&](std::size_t i, const ProjectedNode& record) -> Status {
        // keep is evaluated first and && stops there, so a record rejected by labels or policy
        // never reaches the key and filter test.
        const bool pass = keep(record.labels, record.updated_at, record.weight) && check.version_matches(record);
        verdict[i] = pass ? (kFound | kPassed) : kFound;
        return {};
      },
      [&](std::size_t i, const NodeRowView& row) -> Status {
        // On the row path the cheap metadata test also runs first, so rows rejected by labels or
        // policy are never decoded.
        bool pass = keep(row.labels, row.updated_at, row.weight);
        if (pass) {
          auto matched = check.row_matches(row);
          // A decode error from the row ends the whole visit and is returned to the caller.
          if (!matched) return fail(std::move(matched.error()));
          pass = *matched;
        }
        verdict[i] = pass ? (kFound | kPassed) : kFound;
        return {};
      });
  return visited;
}

// Verification when the filter reads the record anyway: one projected lookup per id carries the metadata
// too, so the id is found once instead of once for its metadata and once more for its fields.
Result<bool> verify_projected_candidates(const QueryReadContext& ctx, std::span<const std::uint64_t> chunk,
                                         const NormalizedNodeQuery& query,
                                         std::span<const CompiledPrunePolicy> policies,
                                         const NodeRecordProjection& projection, std::vector<std::uint64_t>& out,
                                         std::uint64_t fetch_limit) {
  // A fresh check per chunk, so the byte-level filter is compiled again for each chunk.
  NodeVersionCheck check(query, projection);
  Verdicts verdict(chunk.size());
  // keep rejects an id whose labels fail the label filter or that some prune policy matches, since
  // a policy match means the node is pruned from results.
  Status checked = check_versions(ctx, chunk, projection, check, verdict,
                                  [&](const NodeLabelSet& labels, std::int64_t updated_at, float weight) {
                                    if (!node_label_filter_matches(query.labels, labels)) return false;
                                    return policies.empty() ||
                                           !prune_policies_match_node(policies, labels, updated_at, weight);
                                  });
  if (!checked) return fail(std::move(checked.error()));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // Only ids whose version passed (bit 2) go on; ids not found or rejected are dropped.
    if ((verdict[i] & 2) == 0) continue;
    const std::uint64_t id = chunk[i];
    // query.ids must be sorted ascending; here the id restriction is applied after the lookup,
    // unlike the metadata path.
    if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), id)) continue;
    out.push_back(id);
    // out gathers across chunks, so this counts every id accepted so far. Returning true tells the
    // caller the fetch limit is reached and no more chunks are needed.
    if (fetch_limit != 0 && out.size() >= fetch_limit) return true;
  }
  return false;
}

}  // namespace

// Verifies one chunk of candidate ids in order and appends the accepted ones to out, returning
// true once out reaches fetch_limit. Two paths exist. When the filter needs record fields and no
// memtable holds node tombstones, one projected lookup per id decides everything. Otherwise
// metadata settles each id where it can, and only the ids it leaves undecided are looked up with
// the projection.
Result<bool> verify_node_candidates(const QueryReadContext& ctx, std::span<const std::uint64_t> chunk,
                                    const NormalizedNodeQuery& query, std::span<const CompiledPrunePolicy> policies,
                                    const NodeRecordProjection& projection, std::vector<std::uint64_t>& out,
                                    std::uint64_t fetch_limit) {
  if (projection_reads_record(projection) && !memtables_hold_node_tombstones(ctx.sources)) {
    return verify_projected_candidates(ctx, chunk, query, policies, projection, out, fetch_limit);
  }
  // One metadata slot per chunk id, in the same order, so index i matches chunk[i].
  auto metadata = ctx.sources.node_metadata_by_ids(chunk);
  if (!metadata) return fail(std::move(metadata.error()));
  struct Entry {
    std::uint64_t id;
    bool needs_record;
  };
  std::vector<Entry> entries;
  entries.reserve(chunk.size());
  std::vector<std::uint64_t> hydrate;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const NodeMetadataSlot& meta = (*metadata)[i];
    const std::uint64_t id = chunk[i];
    // An id whose metadata state is anything but Found is dropped before any other test.
    if (meta.state != NodeMetadataState::Found) continue;
    if (!node_label_filter_matches(query.labels, meta.labels)) continue;
    if (!query.ids.empty() && !std::binary_search(query.ids.begin(), query.ids.end(), id)) continue;
    // A matching prune policy means the node is pruned, so it is skipped.
    if (!policies.empty() && prune_policies_match_node(policies, meta.labels, meta.updated_at, meta.weight)) continue;
    const Tristate t = node_filter_matches_metadata(query.filter, id, meta);
    if (t == Tristate::False) continue;
    // Metadata alone can accept only when the filter is True and there is no key restriction; a
    // key restriction always needs the record's key.
    if (t == Tristate::True && query.keys.empty()) {
      entries.push_back({id, false});
    } else {
      entries.push_back({id, true});
      hydrate.push_back(id);
    }
  }
  // The verdicts come back in `hydrate` order, which is the order of the entries that need one.
  Verdicts verified(hydrate.size());
  if (!hydrate.empty()) {
    NodeVersionCheck check(query, projection);
    Status checked = check_versions(ctx, hydrate, projection, check, verified,
                                    [](const NodeLabelSet&, std::int64_t, float) { return true; });
    if (!checked) return fail(std::move(checked.error()));
  }
  std::size_t next_record = 0;
  for (const Entry& entry : entries) {
    // next_record advances only for entries that needed a record, which keeps it in step with
    // hydrate. For entries a (settled), b and c (both needing one), b reads verified[0] and c
    // reads verified[1].
    if (entry.needs_record && (verified[next_record++] & 2) == 0) continue;
    out.push_back(entry.id);
    // Entries keep the chunk's order, so accepted ids stay in candidate order.
    if (fetch_limit != 0 && out.size() >= fetch_limit) return true;
  }
  return false;
}

// Turns up to limit + 1 accepted ids into a page. When there are more than limit, the list is
// trimmed to limit, has_more is set and the cursor is the last kept id. For limit 2 and accepted
// [3, 5, 9], the page holds [3, 5] with cursor 5. A missing or zero limit keeps every id and
// leaves has_more unset.
NodeQueryPage finish_node_page(std::vector<std::uint64_t> accepted, std::optional<std::uint64_t> limit) {
  NodeQueryPage page;
  const std::uint64_t l = limit.value_or(0);
  if (l != 0 && accepted.size() > l) {
    accepted.resize(static_cast<std::size_t>(l));
    page.has_more = true;
    page.next_cursor = accepted.back();
  }
  page.ids = std::move(accepted);
  return page;
}

// Replaces page.records with the full records of page.ids, in the same order.
Status load_node_page_records(const QueryReadContext& ctx, NodeQueryPage& page) {
  auto records = ctx.sources.nodes_by_ids(page.ids);
  if (!records) return fail(std::move(records.error()));
  page.records.clear();
  page.records.reserve(page.ids.size());
  for (auto& record : *records) {
    // Verified a moment ago at the same read sequence, so every id is present.
    if (!record) return fail(EngineError::corrupt_record("verified node vanished from its read view"));
    page.records.push_back(std::move(*record));
  }
  return {};
}

// Verifies a sorted candidate list after the cursor in growing chunks until the fetch limit is
// reached or the list runs out, then builds the page and loads its records when records is set.
Result<NodeQueryPage> verify_node_plan_candidates(const QueryReadContext& ctx,
                                                  std::span<const std::uint64_t> candidates,
                                                  const NormalizedNodeQuery& query, bool records,
                                                  std::span<const CompiledPrunePolicy> policies) {
  const std::uint64_t fetch_limit = fetch_limit_of(query);
  std::size_t start = 0;
  // upper_bound skips every candidate up to and including the cursor: for after 5 and candidates
  // [2, 5, 7], verification starts at 7.
  if (query.after) {
    start = static_cast<std::size_t>(std::upper_bound(candidates.begin(), candidates.end(), *query.after) -
                                     candidates.begin());
  }
  const NodeRecordProjection projection = node_verify_projection(query);
  // Listed candidates mostly pass, so a short page first verifies just the ids it still needs; chunks then
  // double up to the full chunk, which bounds their number when many candidates fail.
  std::size_t chunk = fetch_limit == 0 ? kNodeVerifyChunk : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                                fetch_limit, kNodeVerifyChunk));
  std::vector<std::uint64_t> accepted;
  // Space for the first chunk at most, bounded by the candidates left after the cursor; the inner
  // min keeps the subtraction from wrapping when start is past the end.
  accepted.reserve(std::min(chunk, candidates.size() - std::min(start, candidates.size())));
  while (start < candidates.size()) {
    // Checked before each chunk so an interrupt ends a long verification between chunks.
    if (Status ok = check_stop(); !ok) return fail(std::move(ok.error()));
    const std::size_t n = std::min(chunk, candidates.size() - start);
    auto reached =
        verify_node_candidates(ctx, candidates.subspan(start, n), query, policies, projection, accepted, fetch_limit);
    if (!reached) return fail(std::move(reached.error()));
    // The fetch limit was reached inside this chunk, so later candidates are not needed.
    if (*reached) break;
    start += n;
    // For limit 10 (fetch 11) the chunks run 11, 22, 44 and so on, up to kNodeVerifyChunk.
    chunk = std::min(chunk * 2, kNodeVerifyChunk);
  }
  NodeQueryPage page = finish_node_page(std::move(accepted), query.limit);
  if (records) {
    if (auto loaded = load_node_page_records(ctx, page); !loaded) return fail(std::move(loaded.error()));
  }
  return page;
}

// A full scan is the label scan with an empty label list.
Result<NodeQueryPage> full_node_scan_candidates(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                bool records, std::span<const CompiledPrunePolicy> policies) {
  return scan_node_query_page(ctx, query, {}, records, policies);
}

namespace {

// Looks up each query key under the query's single label and keeps the ids of keys that resolved,
// sorted and without duplicates, so two keys naming one node give one candidate.
Result<SourceCandidates> key_lookup_candidates(const QueryReadContext& ctx, const NormalizedNodeQuery& query) {
  // Key lookups need one label id; a normalized key query without one is reported as an invalid
  // operation.
  if (!query.single_label)
    return fail(EngineError::invalid_operation("normalized key query must have single_label_id"));
  std::vector<NodeKeyRequest> requests;
  requests.reserve(query.keys.size());
  for (const std::string& key : query.keys) requests.push_back(NodeKeyRequest{query.single_label_id, key});
  auto found = ctx.sources.nodes_by_keys(requests);
  if (!found) return fail(std::move(found.error()));
  std::vector<std::uint64_t> ids;
  for (const auto& record : *found) {
    if (record) ids.push_back(record->id);
  }
  return SourceCandidates{ids_sort_dedup(std::move(ids)), {}};
}

}  // namespace

// Turns one legal source into candidates. Explicit ids are used as given and key sources go
// through key_lookup_candidates. Index-backed sources get a cap, from the source's estimate, the
// driver's estimate, the limit and the source kind, and pass it to their index reader.
Result<SourceCandidates> collect_node_source_candidates(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                        const std::optional<CandidateEstimate>& driver_estimate,
                                                        const LegalSource& source) {
  if (const auto* ids = std::get_if<NodeMaterializeExplicitIds>(&source.materialization)) {
    return SourceCandidates{*ids->ids, {}};
  }
  if (std::holds_alternative<NodeMaterializeKeys>(source.materialization)) return key_lookup_candidates(ctx, query);
  const std::uint64_t cap = node_materialization_cap(source.estimate, driver_estimate, query.limit, source.kind);
  if (const auto* eq = std::get_if<NodeMaterializePropertyEquality>(&source.materialization)) {
    return property_equality_candidates(ctx, *eq, cap);
  }
  if (const auto* range = std::get_if<NodeMaterializePropertyRange>(&source.materialization)) {
    return node_property_range_candidates(ctx, *range, cap);
  }
  if (const auto* time = std::get_if<NodeMaterializeTimestamp>(&source.materialization)) {
    return node_timestamp_candidates(ctx, *time, cap);
  }
  if (const auto* compound = std::get_if<NodeMaterializeCompound>(&source.materialization)) {
    return compound_candidates(ctx, *compound, cap);
  }
  // Label and scan sources are driven by a scan, never turned into a list.
  return SourceCandidates{std::nullopt, {}};
}

// Evaluates a plan tree into candidates. A source is collected directly, and Empty gives an empty
// list. Intersect intersects its children's lists, and Union merges them under a cap. Notices from
// every child visited are carried up, even when the result is abandoned.
Result<SourceCandidates> execute_node_plan_node(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                const std::optional<CandidateEstimate>& driver_estimate,
                                                const PlanNode& node) {
  if (const auto* source = node.as_source())
    return collect_node_source_candidates(ctx, query, driver_estimate, *source);
  if (std::holds_alternative<PlanEmpty>(node.node)) return SourceCandidates{std::vector<std::uint64_t>{}, {}};
  SourceCandidates out;
  if (const auto* intersect = std::get_if<PlanIntersect>(&node.node)) {
    std::vector<std::vector<std::uint64_t>> lists;
    for (const PlanNode& child : intersect->children) {
      auto c = execute_node_plan_node(ctx, query, driver_estimate, child);
      if (!c) return fail(std::move(c.error()));
      out.notices.insert(out.notices.end(), c->notices.begin(), c->notices.end());
      // One child without a list makes the intersection unusable as a list, so it returns with ids
      // unset and the remaining children are not run.
      if (c->unbounded()) return out;
      lists.push_back(std::move(*c->ids));
    }
    out.ids = intersect_sorted_id_lists(lists);
    return out;
  }
  // std::get throws bad_variant_access if the node is neither source, Empty, Intersect nor Union.
  const auto& union_node = std::get<PlanUnion>(node.node);
  // The cap: a broad union becomes one scan instead of a huge id list.
  const CandidateEstimate e = estimate_plan_candidates(node);
  std::uint64_t cap = kUnionDefaultCap;
  const bool driver_known = driver_estimate && driver_estimate->count;
  // The estimate shapes the cap only when it has a count and no known driver count is at most that
  // count; otherwise the default union cap stands.
  if (e.count && !(driver_known && *driver_estimate->count <= *e.count)) {
    std::uint64_t base = 0;
    bool fixed = false;
    // An estimate whose confidence is above 1 starts from the default base.
    if (e.confidence > 1) {
      base = kDefaultCap;
    } else if (e.staleness == 2) {
      cap = kUnionDefaultCap;
      fixed = true;
    } else if (query.page_limit() == 0) {
      base = kDefaultCap;
    } else {
      // The base follows the page size: limit 99 gives 100 * 64 = 6400, kept inside [4096, 65536];
      // limit 10 gives 704, raised to 4096.
      base = std::clamp(saturating::mul(saturating::add(query.page_limit(), 1), 64), kDefaultCap, kCapCeiling);
    }
    if (!fixed) {
      const std::uint64_t m = std::min(*e.count, kCapCeiling);
      const bool all_index = std::all_of(union_node.children.begin(), union_node.children.end(),
                                         [](const PlanNode& c) { return node_plan_all_index_sources(c); });
      // When every branch is index-backed, the base can grow to the estimated count, bounded by
      // the ceiling: a count of 20000 over a base of 6400 gives base 20000.
      if (all_index && e.staleness != 2 && base < m) base = m;
      // The cap is twice the base, bounded by the ceiling: a base of 6400 gives 12800, and a base
      // of 20000 gives 40000.
      cap = std::min(saturating::mul(2, base), kCapCeiling);
    }
  }
  std::vector<std::vector<std::uint64_t>> lists;
  std::uint64_t total = 0;
  for (const PlanNode& child : union_node.children) {
    auto c = execute_node_plan_node(ctx, query, driver_estimate, child);
    if (!c) return fail(std::move(c.error()));
    out.notices.insert(out.notices.end(), c->notices.begin(), c->notices.end());
    if (c->unbounded()) return out;
    // Sizes are summed before duplicates are removed, so overlapping branches can exceed the cap
    // even when their union would not.
    total = saturating::add(total, c->ids->size());
    // Over the cap, the union is abandoned with ids unset, and the remaining children are not run.
    if (total > cap) return out;
    lists.push_back(std::move(*c->ids));
  }
  auto joined = union_sorted_id_lists(lists);
  if (joined.size() > cap) return out;
  out.ids = std::move(joined);
  return out;
}

namespace {

// Declared ahead because it and materialize_node_source call each other.
Result<NodeExecution> materialize_universe_fallback(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                    const std::optional<CandidateEstimate>& driver_estimate,
                                                    bool records, std::span<const CompiledPrunePolicy> policies);

// A short page driven by an equality source verifies the value's ids as they stream from the index in id
// order and stops at limit + 1 accepted, instead of listing every id of the value first. None when the
// stream cannot serve (with its notices), in which case the source is Unbounded.
Result<std::optional<NodeQueryPage>> streamed_equality_page(const QueryReadContext& ctx,
                                                            const NormalizedNodeQuery& query,
                                                            const NodeMaterializePropertyEquality& m,
                                                            std::uint64_t cap, bool records,
                                                            std::span<const CompiledPrunePolicy> policies,
                                                            std::vector<IndexFailureNotice>& notices) {
  const std::uint64_t fetch_limit = fetch_limit_of(query);
  const NodeRecordProjection projection = node_verify_projection(query);
  // The caller runs this only with a page limit, so fetch_limit is nonzero and the first batch
  // holds at most one chunk.
  const std::size_t first_run = static_cast<std::size_t>(std::min<std::uint64_t>(fetch_limit, kNodeVerifyChunk));
  std::vector<std::uint64_t> accepted;
  accepted.reserve(first_run);  // a short page's ids at once, at most one chunk
  auto streamed = stream_property_equality_candidates(
      ctx, m, cap, query.after, first_run, [&](std::span<const std::uint64_t> ids) -> Result<bool> {
        return verify_node_candidates(ctx, ids, query, policies, projection, accepted, fetch_limit);
      });
  if (!streamed) return fail(std::move(streamed.error()));
  // The stream's notices reach the caller whether or not the stream could serve.
  notices = std::move(streamed->notices);
  // An incomplete stream gives an empty optional and drops whatever was accepted so far, so the
  // caller redoes the whole page from another source.
  if (!streamed->complete) return std::optional<NodeQueryPage>();
  NodeQueryPage page = finish_node_page(std::move(accepted), query.limit);
  if (records) {
    if (auto loaded = load_node_page_records(ctx, page); !loaded) return fail(std::move(loaded.error()));
  }
  return std::optional<NodeQueryPage>(std::move(page));
}

// Runs a single source to a page. An equality source under a page limit is streamed first. Label
// and full-scan sources are scanned directly. Every other source is collected into a list and
// verified. A source that cannot serve hands over to the given fallback, or else to the universe
// fallback, and both sources' notices are kept.
Result<NodeExecution> materialize_node_source(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                              const std::optional<CandidateEstimate>& driver_estimate,
                                              const LegalSource& source, const LegalSource* fallback, bool records,
                                              std::span<const CompiledPrunePolicy> policies) {
  NodeExecution out;
  if (const auto* eq = std::get_if<NodeMaterializePropertyEquality>(&source.materialization);
      eq != nullptr && fetch_limit_of(query) != 0) {
    const std::uint64_t cap = node_materialization_cap(source.estimate, driver_estimate, query.limit, source.kind);
    std::vector<IndexFailureNotice> notices;
    auto page = streamed_equality_page(ctx, query, *eq, cap, records, policies, notices);
    if (!page) return fail(std::move(page.error()));
    if (*page) {
      out.page = std::move(**page);
      out.notices = std::move(notices);
      return out;
    }
    // The fallback runs with no fallback of its own, so at most one plan fallback is tried.
    auto rest = fallback != nullptr
                    ? materialize_node_source(ctx, query, driver_estimate, *fallback, nullptr, records, policies)
                    : materialize_universe_fallback(ctx, query, driver_estimate, records, policies);
    if (!rest) return fail(std::move(rest.error()));
    out.page = std::move(rest->page);
    out.notices = std::move(notices);
    // The stream's notices come before the fallback's.
    out.notices.insert(out.notices.end(), rest->notices.begin(), rest->notices.end());
    return out;
  }
  if (const auto* label = std::get_if<NodeMaterializeLabel>(&source.materialization)) {
    const LabelId labels[] = {label->label};
    // A one-element label list, so the scan covers this label only.
    auto page = scan_node_query_page(ctx, query, labels, records, policies);
    if (!page) return fail(std::move(page.error()));
    out.page = std::move(*page);
    return out;
  }
  if (const auto* label = std::get_if<NodeMaterializeFallbackLabel>(&source.materialization)) {
    const LabelId labels[] = {label->label};
    // A fallback label is scanned in the same way as a plain label source.
    auto page = scan_node_query_page(ctx, query, labels, records, policies);
    if (!page) return fail(std::move(page.error()));
    out.page = std::move(*page);
    return out;
  }
  if (const auto* any = std::get_if<NodeMaterializeLabelAny>(&source.materialization)) {
    // Scans across every label the source lists.
    auto page = scan_node_query_page(ctx, query, any->labels, records, policies);
    if (!page) return fail(std::move(page.error()));
    out.page = std::move(*page);
    return out;
  }
  if (std::holds_alternative<NodeMaterializeFallbackFull>(source.materialization)) {
    auto page = full_node_scan_candidates(ctx, query, records, policies);
    if (!page) return fail(std::move(page.error()));
    out.page = std::move(*page);
    return out;
  }
  auto candidates = collect_node_source_candidates(ctx, query, driver_estimate, source);
  if (!candidates) return fail(std::move(candidates.error()));
  // No bounded list came back, so the fallback serves the page and the notices from the collection
  // are kept ahead of its own.
  if (candidates->unbounded()) {
    auto rest = fallback != nullptr
                    ? materialize_node_source(ctx, query, driver_estimate, *fallback, nullptr, records, policies)
                    : materialize_universe_fallback(ctx, query, driver_estimate, records, policies);
    if (!rest) return fail(std::move(rest.error()));
    out.page = std::move(rest->page);
    out.notices = std::move(candidates->notices);
    out.notices.insert(out.notices.end(), rest->notices.begin(), rest->notices.end());
    return out;
  }
  auto page = verify_node_plan_candidates(ctx, *candidates->ids, query, records, policies);
  if (!page) return fail(std::move(page.error()));
  out.page = std::move(*page);
  out.notices = std::move(candidates->notices);
  return out;
}

// Picks the cheapest of the query's universe drivers, after sorting them by cost, and runs it with
// no fallback. It fails as an invalid operation when the query offers no driver at all.
Result<NodeExecution> materialize_universe_fallback(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                                    const std::optional<CandidateEstimate>& driver_estimate,
                                                    bool records, std::span<const CompiledPrunePolicy> policies) {
  auto drivers = node_universe_drivers(ctx, query);
  if (!drivers) return fail(std::move(drivers.error()));
  std::vector<PlanNode> plans;
  for (LegalSource& source : universe_legal_sources(*drivers, true))
    plans.push_back(PlanNode::source(std::move(source)));
  if (plans.empty()) {
    return fail(EngineError::invalid_operation("node query requires label_filter, ids, keys, or allow_full_scan"));
  }
  sort_node_plans_by_cost(plans);
  return materialize_node_source(ctx, query, driver_estimate, *plans.front().as_source(), nullptr, records, policies);
}

}  // namespace

// Runs a whole plan. The plan's notices come first, then those of the run. An Empty root returns
// only the notices and leaves the page default-constructed.
Result<NodeExecution> execute_node_plan(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                        const NodeQueryPlan& plan, bool records,
                                        std::span<const CompiledPrunePolicy> policies) {
  NodeExecution out;
  out.notices = plan.notices;
  if (std::holds_alternative<PlanEmpty>(plan.root.node)) return out;
  const LegalSource* fallback = plan.fallback_source ? &*plan.fallback_source : nullptr;
  // The lambda gives every path one exit, so its notices are merged after the plan's in one place.
  Result<NodeExecution> run = [&]() -> Result<NodeExecution> {
    if (const auto* source = plan.root.as_source()) {
      return materialize_node_source(ctx, query, plan.driver_estimate, *source, fallback, records, policies);
    }
    auto candidates = execute_node_plan_node(ctx, query, plan.driver_estimate, plan.root);
    if (!candidates) return fail(std::move(candidates.error()));
    NodeExecution exec;
    exec.notices = std::move(candidates->notices);
    if (candidates->unbounded()) {
      // An unbounded tree hands over to the plan's fallback, or else to the universe fallback.
      auto rest = fallback != nullptr
                      ? materialize_node_source(ctx, query, plan.driver_estimate, *fallback, nullptr, records, policies)
                      : materialize_universe_fallback(ctx, query, plan.driver_estimate, records, policies);
      if (!rest) return fail(std::move(rest.error()));
      exec.page = std::move(rest->page);
      exec.notices.insert(exec.notices.end(), rest->notices.begin(), rest->notices.end());
      return exec;
    }
    // A bounded list from the tree is verified like a single source's list.
    auto page = verify_node_plan_candidates(ctx, *candidates->ids, query, records, policies);
    if (!page) return fail(std::move(page.error()));
    exec.page = std::move(*page);
    return exec;
  }();
  if (!run) return fail(std::move(run.error()));
  out.page = std::move(run->page);
  out.notices.insert(out.notices.end(), run->notices.begin(), run->notices.end());
  return out;
}

// Entry point: normalizes the request against the view's labels, builds a read context at
// read_seq, plans the query, compiles the view's prune policies once and runs the plan; each
// step's failure is returned as is.
Result<NodeExecution> query_nodes_on_view(const ReadView& view, SeqNo read_seq, const NodeQuery& request,
                                          bool records) {
  auto query = prepare_node_query(*view.labels, request);
  if (!query) return fail(std::move(query.error()));
  const QueryReadContext ctx(view, read_seq);
  auto plan = plan_node_query(ctx, *query);
  if (!plan) return fail(std::move(plan.error()));
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  return execute_node_plan(ctx, *query, *plan, records, policies);
}

}  // namespace velvaroot
