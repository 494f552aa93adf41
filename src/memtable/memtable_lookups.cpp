// Secondary-index lookups and counts of one memtable as of a snapshot, and the paged range iterator.
//
// Equality entries are filed under a 64-bit hash of the value's canonical key, so a hash bucket may hold
// records of other values: the hash-only answers accept that (they are candidates or estimates), the
// confirmed ones reread the visible record version. Range and field-index entries live in ordered maps and
// every scan walks only the entries between its start and end, in order, without sorting.
#include <algorithm>
#include <limits>
#include <utility>

#include "common/property_value_semantics.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_internal.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

inline void add_saturating(std::uint64_t& counter, std::uint64_t n) noexcept {
  counter = n > kMaxId - counter ? kMaxId : counter + n;
}

// The memberships filed under one value hash of one equality index, or nullptr.
const IdMap<VersionedMembership>* equality_bucket(const MemtableBody& body, std::uint64_t index_id,
                                                  std::uint64_t value_hash) {
  auto index_it = body.equality_entries.find(index_id);
  if (index_it == body.equality_entries.end()) return nullptr;
  auto hash_it = index_it->second.find(value_hash);
  return hash_it == index_it->second.end() ? nullptr : &hash_it->second;
}

// True when the record version visible at the snapshot is live and its `prop_key` value is semantically
// equal to the probe. The record's labels play no part.
template <class Chains>
bool record_confirms(const Chains& chains, std::uint64_t id, std::string_view prop_key, const PropValue& probe,
                     SeqNo snapshot) {
  auto it = chains.find(id);
  if (it == chains.end()) return false;
  const auto* version = it->second.visible_at(snapshot);
  if (version == nullptr) return false;
  const auto* record = live_record(*version);
  if (record == nullptr) return false;
  const PropValue* stored = record->props.find(prop_key);
  return stored != nullptr && prop_value_semantic_eq(*stored, probe);
}

template <class Chains>
std::uint64_t count_confirmed(const MemtableBody& body, const Chains& chains, std::uint64_t index_id,
                              std::uint64_t value_hash, std::string_view prop_key, const PropValue& probe,
                              SeqNo snapshot) {
  const auto* bucket = equality_bucket(body, index_id, value_hash);
  if (bucket == nullptr) return 0;
  std::uint64_t count = 0;
  for (const auto& [id, membership] : *bucket) {
    if (present_at(membership, snapshot) && record_confirms(chains, id, prop_key, probe, snapshot)) ++count;
  }
  return count;
}

// Gathers the present ids of a bucket, stopping once `limit` are held. A limit of 0 gathers nothing.
std::vector<std::uint64_t> gather_limited(const IdMap<VersionedMembership>* bucket, SeqNo snapshot,
                                          std::uint64_t limit) {
  std::vector<std::uint64_t> ids;
  if (bucket == nullptr || limit == 0) return ids;
  for (const auto& [id, membership] : *bucket) {
    if (!present_at(membership, snapshot)) continue;
    ids.push_back(id);
    if (ids.size() >= limit) break;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Numeric range walks -------------------------------------------------------------------------------

using RangeMap = std::map<RangeEntryKey, VersionedMembership>;

// The first entry of a walk: after the lower bound (an exclusive bound on key K starts after every id of
// K) and strictly after the resume position, whichever is later.
RangeMap::const_iterator range_start(const RangeMap& map, const std::optional<RangeKeyBound>& lower,
                                     const std::optional<RangeIndexItem>& resume) {
  std::optional<RangeEntryKey> lower_pair;
  if (lower) lower_pair = RangeEntryKey{lower->key, lower->inclusive ? 0 : kMaxId};
  if (resume && (!lower_pair || *resume >= *lower_pair)) return map.upper_bound(*resume);
  if (lower_pair) return lower->inclusive ? map.lower_bound(*lower_pair) : map.upper_bound(*lower_pair);
  return map.begin();
}

// Calls `visit` for each entry present at the snapshot between the bounds, in (key, id) order, until it
// answers false. The upper bound compares key bytes only, so it covers every id of its key or none.
template <class Visit>
void walk_range(const RangeMap& map, const std::optional<RangeKeyBound>& lower,
                const std::optional<RangeKeyBound>& upper, const std::optional<RangeIndexItem>& resume,
                SeqNo snapshot, Visit&& visit) {
  for (auto it = range_start(map, lower, resume); it != map.end(); ++it) {
    if (upper) {
      const auto order = it->first.key <=> upper->key;
      if (order > 0 || (order == 0 && !upper->inclusive)) break;
    }
    if (present_at(it->second, snapshot) && !visit(it->first)) break;
  }
}

// ---- Compound walks ----------------------------------------------------------------------------------

using FieldMap = std::map<FieldEntryKey, VersionedMembership>;

bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The smallest byte string above every string that begins with `prefix`: drop trailing 0xff bytes and
// raise the last remaining one. None when every string extends it (empty, or all 0xff).
std::optional<std::vector<std::uint8_t>> prefix_successor(const std::vector<std::uint8_t>& prefix) {
  std::size_t n = prefix.size();
  while (n > 0 && prefix[n - 1] == 0xff) --n;
  if (n == 0) return std::nullopt;
  std::vector<std::uint8_t> next(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(n));
  ++next.back();
  return next;
}

// Calls `visit(id)` for each entry present at the snapshot from `lower` up to `upper` (exclusive: no key
// equal to or extending it), in (key, id) order. With `skip_lower_prefix`, keys beginning with the lower
// bytes are left out; they are contiguous right after the lower bytes, so the walk seeks past them.
template <class Visit>
void walk_compound(const FieldMap& map, const std::vector<std::uint8_t>* lower, bool skip_lower_prefix,
                   const std::vector<std::uint8_t>& upper, SeqNo snapshot, Visit&& visit) {
  auto it = map.begin();
  if (lower != nullptr) {
    if (skip_lower_prefix) {
      auto successor = prefix_successor(*lower);
      if (!successor) return;
      it = map.lower_bound(FieldEntryKey{std::move(*successor), 0});
    } else {
      it = map.lower_bound(FieldEntryKey{*lower, 0});
    }
  }
  for (; it != map.end(); ++it) {
    if (!bytes_less(it->first.key, upper)) break;
    if (present_at(it->second, snapshot)) visit(it->first.id);
  }
}

const FieldMap* field_map(const MemtableBody& body, std::uint64_t index_id) {
  auto it = body.field_index_entries.find(index_id);
  return it == body.field_index_entries.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Equality ----------------------------------------------------------------------------------------------

std::vector<std::uint64_t> Memtable::secondary_index_lookup(std::uint64_t index_id, std::string_view prop_key,
                                                            const PropValue& value, SeqNo snapshot) const {
  const std::uint64_t value_hash = equality_value_hash(value);
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  std::vector<std::uint64_t> ids;
  const auto* bucket = equality_bucket(body, index_id, value_hash);
  if (bucket == nullptr) return ids;
  for (const auto& [id, membership] : *bucket) {
    if (present_at(membership, snapshot) && record_confirms(body.nodes, id, prop_key, value, snapshot)) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

EqualityIdsAt Memtable::equality_index_node_ids_at(std::uint64_t index_id, const PropValue& value, SeqNo snapshot,
                                                   std::uint64_t limit) const {
  const std::uint64_t value_hash = equality_value_hash(value);
  auto guard = read_lock();
  EqualityIdsAt answer;
  answer.ids = gather_limited(equality_bucket(guard.body(), index_id, value_hash), snapshot, limit);
  answer.limit_reached = answer.ids.size() >= limit;
  // One bucket holds an id once; kept for callers that rely on the promise.
  answer.ids.erase(std::unique(answer.ids.begin(), answer.ids.end()), answer.ids.end());
  return answer;
}

std::vector<std::uint64_t> Memtable::equality_index_ids_for_hash_at(std::uint64_t index_id, std::uint64_t value_hash,
                                                                    SeqNo snapshot, std::uint64_t limit) const {
  auto guard = read_lock();
  return gather_limited(equality_bucket(guard.body(), index_id, value_hash), snapshot, limit);
}

std::uint64_t Memtable::equality_index_node_count_at(std::uint64_t index_id, std::uint64_t value_hash,
                                                     SeqNo snapshot) const {
  auto guard = read_lock();
  const auto* bucket = equality_bucket(guard.body(), index_id, value_hash);
  if (bucket == nullptr) return 0;
  std::uint64_t count = 0;
  for (const auto& [id, membership] : *bucket) count += present_at(membership, snapshot) ? 1 : 0;
  return count;
}

std::uint64_t Memtable::equality_index_edge_count_at(std::uint64_t index_id, std::uint64_t value_hash,
                                                     SeqNo snapshot) const {
  return equality_index_node_count_at(index_id, value_hash, snapshot);
}

std::uint64_t Memtable::count_nodes_with_property_value_at(std::uint64_t index_id, std::string_view prop_key,
                                                           const PropValue& value, SeqNo snapshot) const {
  const std::uint64_t value_hash = equality_value_hash(value);
  auto guard = read_lock();
  return count_confirmed(guard.body(), guard.body().nodes, index_id, value_hash, prop_key, value, snapshot);
}

std::uint64_t Memtable::count_edges_with_property_value_at(std::uint64_t index_id, std::string_view prop_key,
                                                           const PropValue& value, SeqNo snapshot) const {
  const std::uint64_t value_hash = equality_value_hash(value);
  auto guard = read_lock();
  return count_confirmed(guard.body(), guard.body().edges, index_id, value_hash, prop_key, value, snapshot);
}

// ---- Compound --------------------------------------------------------------------------------------------

std::vector<std::uint64_t> Memtable::field_index_prefix_ids_at(std::uint64_t index_id,
                                                               const CompoundPrefixBounds& bounds,
                                                               SeqNo snapshot) const {
  auto guard = read_lock();
  std::vector<std::uint64_t> ids;
  if (const FieldMap* map = field_map(guard.body(), index_id)) {
    walk_compound(*map, &bounds.lower, false, bounds.upper, snapshot, [&](std::uint64_t id) { ids.push_back(id); });
  }
  return ids;
}

std::uint64_t Memtable::field_index_prefix_count_at(std::uint64_t index_id, const CompoundPrefixBounds& bounds,
                                                    SeqNo snapshot) const {
  auto guard = read_lock();
  std::uint64_t count = 0;
  if (const FieldMap* map = field_map(guard.body(), index_id)) {
    walk_compound(*map, &bounds.lower, false, bounds.upper, snapshot, [&](std::uint64_t) { ++count; });
  }
  return count;
}

std::vector<std::uint64_t> Memtable::field_index_range_ids_at(std::uint64_t index_id,
                                                              const CompoundRangeBounds& bounds,
                                                              SeqNo snapshot) const {
  auto guard = read_lock();
  std::vector<std::uint64_t> ids;
  if (const FieldMap* map = field_map(guard.body(), index_id)) {
    const auto* lower = bounds.lower ? &*bounds.lower : nullptr;
    walk_compound(*map, lower, bounds.lower_exclusive, bounds.upper, snapshot,
                  [&](std::uint64_t id) { ids.push_back(id); });
  }
  return ids;
}

std::uint64_t Memtable::field_index_range_count_at(std::uint64_t index_id, const CompoundRangeBounds& bounds,
                                                   SeqNo snapshot) const {
  auto guard = read_lock();
  std::uint64_t count = 0;
  if (const FieldMap* map = field_map(guard.body(), index_id)) {
    const auto* lower = bounds.lower ? &*bounds.lower : nullptr;
    walk_compound(*map, lower, bounds.lower_exclusive, bounds.upper, snapshot, [&](std::uint64_t) { ++count; });
  }
  return count;
}

// ---- Numeric range ---------------------------------------------------------------------------------------

std::uint64_t Memtable::range_index_count_at(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                             const std::optional<RangeKeyBound>& upper,
                                             const std::optional<RangeIndexItem>& resume, SeqNo snapshot) const {
  auto guard = read_lock();
  const auto& entries = guard.body().range_entries;
  auto it = entries.find(index_id);
  if (it == entries.end()) return 0;
  std::uint64_t count = 0;
  walk_range(it->second, lower, upper, resume, snapshot, [&](const RangeIndexItem&) {
    add_saturating(count, 1);
    return true;
  });
  return count;
}

// ---- Paged iterator --------------------------------------------------------------------------------------

RangeIndexIter RangeIndexIter::over_memtable(std::shared_ptr<const Memtable> memtable, std::uint64_t index_id,
                                             SeqNo snapshot, std::optional<RangeKeyBound> lower,
                                             std::optional<RangeKeyBound> upper, std::uint64_t page_size) {
  if (memtable == nullptr) internal_fault("range index iterator over no memtable");
  RangeIndexIter iter;
  iter.memtable_ = std::move(memtable);
  iter.index_id_ = index_id;
  iter.snapshot_ = snapshot;
  iter.lower_ = lower;
  iter.upper_ = upper;
  iter.page_size_ = page_size;
  return iter;
}

RangeIndexIter RangeIndexIter::over_sidecar(std::shared_ptr<const RangeSidecarSource> sidecar,
                                            std::uint64_t index_id, std::optional<RangeKeyBound> lower,
                                            std::optional<RangeKeyBound> upper, std::uint64_t page_size) {
  if (sidecar == nullptr) internal_fault("range index iterator over no sidecar");
  RangeIndexIter iter;
  iter.sidecar_ = std::move(sidecar);
  iter.index_id_ = index_id;
  iter.lower_ = lower;
  iter.upper_ = upper;
  iter.page_size_ = page_size;
  return iter;
}

Result<RangeIndexStep> RangeIndexIter::next() {
  if (position_ < page_.size()) return RangeIndexStep::of(page_[position_++]);
  if (sidecar_ != nullptr) return refill_from_sidecar();
  return refill_from_memtable();
}

RangeIndexStep RangeIndexIter::take_first_of_new_page() {
  page_.swap(scratch_);
  position_ = 0;
  last_ = page_.back();
  return RangeIndexStep::of(page_[position_++]);
}

Result<RangeIndexStep> RangeIndexIter::refill_from_sidecar() {
  // The reader fills the spare buffer, so a failure leaves the page and the last pair untouched.
  auto usable = sidecar_->range_sidecar_lookup(index_id_, lower_, upper_, last_, page_size_, scratch_);
  if (!usable) return fail(std::move(usable.error()));
  if (!*usable) return RangeIndexStep::unavailable();
  if (scratch_.empty()) return RangeIndexStep::end();
  return take_first_of_new_page();
}

RangeIndexStep RangeIndexIter::refill_from_memtable() {
  if (exhausted_) return RangeIndexStep::end();
  if (page_size_ == 0) {
    exhausted_ = true;
    return RangeIndexStep::end();
  }
  scratch_.clear();
  {
    auto guard = memtable_->read_lock();
    const auto& entries = guard.body().range_entries;
    auto it = entries.find(index_id_);
    if (it != entries.end()) {
      // The page grows item by item: the page size is the caller's, and may be far above what exists.
      walk_range(it->second, lower_, upper_, last_, snapshot_, [&](const RangeIndexItem& item) {
        scratch_.push_back(item);
        return scratch_.size() < page_size_;
      });
    }
  }
  if (scratch_.empty()) {
    exhausted_ = true;
    return RangeIndexStep::end();
  }
  return take_first_of_new_page();
}

}  // namespace velvaroot
