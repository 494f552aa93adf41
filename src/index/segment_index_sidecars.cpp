/*
 * Serves a segment's secondary index sidecars to lookups. Single-property range and equality
 * payloads are loaded, checked to the depth each caller needs, cached per (index id, side) and
 * read through with_cached_sidecar. Compound sidecars are cached per index id as shared entries
 * that pair the payload with its expected layout. Every read path that meets bad bytes drops its
 * cached entry and marks the sidecar or component corrupt on the segment, so the next access
 * reloads it and runtime coverage shows the failure. Free functions page through equality groups
 * from a held payload, and the estimate helpers sum capped compound counts over segments, using a
 * fixed per-segment fallback where a count is unavailable.
 */
#include "index/segment_index_sidecars.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "common/saturating.hpp"
#include "common/siphash.hpp"
#include "index/sidecar_paths.hpp"

namespace velvaroot {

namespace {

// Range kinds map to the range variants and every other kind to the equality variants, node or
// edge by side, with the index id carried in the component kind.
ComponentKind single_kind(std::uint64_t index_id, IndexTargetSide side, SecondaryIndexKind kind) {
  using V = ComponentVariant;
  const bool node = side == IndexTargetSide::Node;
  const V variant = kind == SecondaryIndexKind::Range
                        ? (node ? V::NodePropertyRangeIndex : V::EdgePropertyRangeIndex)
                        : (node ? V::NodePropertyEqualityIndex : V::EdgePropertyEqualityIndex);
  return ComponentKind::indexed(variant, index_id);
}

// Any availability state other than Available or Missing is reported as Corrupt coverage.
DeclaredIndexRuntimeCoverageState state_mapping(const ComponentAvailability& availability) noexcept {
  using S = ComponentAvailability::State;
  switch (availability.state) {
    case S::Available:
      return DeclaredIndexRuntimeCoverageState::Available;
    case S::Missing:
      return DeclaredIndexRuntimeCoverageState::Missing;
    default:
      return DeclaredIndexRuntimeCoverageState::Corrupt;
  }
}

// Any target that is not a node target is treated as the edge side.
IndexTargetSide side_of(const SecondaryIndexManifestEntry& d) noexcept {
  return d.target.is_node() ? IndexTargetSide::Node : IndexTargetSide::Edge;
}

// Estimates stop growing once a running total reaches this value; count_over_segments also hands
// the remainder below it to each count as that count's own cap.
constexpr std::uint64_t kEstimateCap = 65537;

}  // namespace

std::size_t SegmentIndexSidecars::CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  // Index ids come from stored manifests: hash them with per-process keys.
  static const SipKeys keys = SipKeys::random();
  // The keys are drawn once per process on first use; the side is the second word and the third
  // word is fixed at zero.
  return siphash13_u64x3(keys, k.index_id, k.side, 0);
}

// A null fingerprint function makes every compound expectation absent (see expectation_of).
SegmentIndexSidecars::SegmentIndexSidecars(std::shared_ptr<const SegmentReader> segment,
                                           DeclarationFingerprintFn declaration_fingerprint)
    : segment_(std::move(segment)), declaration_fingerprint_(declaration_fingerprint) {}

// The single gate for single-property reads. Under the cache mutex it finds or loads the payload
// (unchecked at Load depth, checked otherwise), checks the digest once unless at Load depth, then
// walks every entry at Walk depth or checks only the header at Header and Load depth. Each check
// is remembered in the entry so it runs once. It then records Available coverage once and runs
// `read`. An absent component yields an empty optional with its state recorded; any check or read
// failure erases the entry and marks the sidecar corrupt.
template <class T, class Read>
Result<std::optional<T>> SegmentIndexSidecars::with_cached_sidecar(SecondaryIndexKind kind, std::uint64_t index_id,
                                                                   IndexTargetSide side, CheckDepth depth,
                                                                   Read&& read) const {
  // Range and equality sidecars of one index id and side live in separate caches, so the key
  // carries no kind.
  const Cache& cache = kind == SecondaryIndexKind::Range ? range_cache_ : equality_cache_;
  const ComponentKind component = single_kind(index_id, side, kind);
  const CacheKey key{index_id, static_cast<std::uint8_t>(side)};
  // Set on every path that reaches the marking below; each success path returns from inside the
  // locked block.
  std::optional<EngineError> failure;
  {
    std::unique_lock lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end()) {
      const bool load = depth == CheckDepth::Load;
      std::optional<ComponentPayload> payload =
          load ? segment_->ensure_component_unchecked(component) : segment_->ensure_component(component);
      // A missing or unreadable component is not an error here: coverage takes the segment's
      // cached state and the caller sees no sidecar.
      if (!payload) {
        segment_->set_index_runtime_state(index_id, side, kind,
                                          state_mapping(segment_->cached_component_state(component)));
        return std::optional<T>();
      }
      it = cache.entries.emplace(key, CacheEntry{std::move(*payload), false, false, !load}).first;
    }
    CacheEntry& entry = it->second;
    const PayloadBytes bytes = entry.payload.bytes();
    Status checked;
    // Load depth skips the digest; a later Header or Walk read of the same cached entry checks it
    // then.
    if (depth != CheckDepth::Load && !entry.digest_checked) {
      checked = segment_->check_component_digest(component, bytes);
      entry.digest_checked = checked.has_value();
    }
    // A failed digest leaves `checked` failed: the checks below do not read the bytes then.
    if (checked && depth == CheckDepth::Walk && !entry.walk_checked) {
      checked = kind == SecondaryIndexKind::Range ? legacy_range_sidecar_entries(bytes)
                                                  : legacy_equality_sidecar_groups(bytes);
      if (checked) entry.walk_checked = entry.header_checked = true;
    } else if (checked && depth != CheckDepth::Walk && !entry.walk_checked && !entry.header_checked) {
      if (kind == SecondaryIndexKind::Range) {
        auto n = legacy_range_sidecar_header(bytes);
        if (!n) checked = fail(std::move(n.error()));
      } else {
        auto h = legacy_equality_sidecar_header(bytes);
        if (!h) checked = fail(std::move(h.error()));
      }
      if (checked) entry.header_checked = true;
    }
    if (checked) {
      // Available is recorded once per cache entry, not on every read; an erased and reloaded
      // entry records it again.
      if (!entry.available_recorded) {
        segment_->set_index_runtime_state(index_id, side, kind, DeclaredIndexRuntimeCoverageState::Available);
        entry.available_recorded = true;
      }
      Result<T> value = [&] {
        // A reader that keeps the payload is handed the entry's own, found once under the mutex.
        if constexpr (std::is_invocable_v<Read&, PayloadBytes, const ComponentPayload&>) {
          return read(bytes, entry.payload);
        } else {
          return read(bytes);
        }
      }();
      // A reader's own failure, such as an out-of-range id read, is handled like bad bytes: the
      // entry is dropped and the sidecar marked below.
      if (value) return std::optional<T>(std::move(*value));
      failure = std::move(value.error());
    } else {
      failure = std::move(checked.error());
    }
    // Erasing makes the next call reload the component and repeat every check.
    cache.entries.erase(it);
  }
  // Marked after the cache mutex is released: the registry's lock is never taken inside it for this.
  if (kind == SecondaryIndexKind::Range) {
    segment_->mark_range_sidecar_corrupt(index_id, side, *failure);
  } else {
    segment_->mark_equality_sidecar_corrupt(index_id, side, *failure);
  }
  return fail(std::move(*failure));
}

// ---- Opening and checking ----------------------------------------------------------------------------

Result<bool> SegmentIndexSidecars::open_range_sidecar(std::uint64_t index_id, IndexTargetSide side) const {
  // Opening walks the whole payload: true when present and sound, false when the component is
  // absent, an error when it is corrupt.
  auto r = with_cached_sidecar<bool>(SecondaryIndexKind::Range, index_id, side, CheckDepth::Walk,
                                     [](PayloadBytes) -> Result<bool> { return true; });
  if (!r) return fail(std::move(r.error()));
  return r->has_value();
}

Result<bool> SegmentIndexSidecars::open_equality_sidecar(std::uint64_t index_id, IndexTargetSide side) const {
  // Same contract as the range open, with hash order, group bounds and id order walked.
  auto r = with_cached_sidecar<bool>(SecondaryIndexKind::Equality, index_id, side, CheckDepth::Walk,
                                     [](PayloadBytes) -> Result<bool> { return true; });
  if (!r) return fail(std::move(r.error()));
  return r->has_value();
}

// Drops any cached entry first, so the payload is reloaded and its digest and header checked
// afresh; true only when that succeeds. A failure still marks the sidecar corrupt inside
// with_cached_sidecar but reaches the caller only as false.
bool SegmentIndexSidecars::equality_sidecar_cached(std::uint64_t index_id, IndexTargetSide side) const {
  {
    std::lock_guard lock(equality_cache_.mutex);
    equality_cache_.entries.erase(CacheKey{index_id, static_cast<std::uint8_t>(side)});
  }
  auto r = with_cached_sidecar<bool>(SecondaryIndexKind::Equality, index_id, side, CheckDepth::Header,
                                     [](PayloadBytes) -> Result<bool> { return true; });
  return r && r->has_value();
}

std::optional<CompoundSidecarExpectation> SegmentIndexSidecars::expectation_of(
    const SecondaryIndexManifestEntry& declaration) const {
  // With no fingerprint function no expectation can be built, so compound opens and scans treat
  // the sidecar as absent.
  if (declaration_fingerprint_ == nullptr) return std::nullopt;
  return compound_sidecar_expectation(declaration, declaration_fingerprint_);
}

// A cached entry is reused only while the segment still reports the component Available; otherwise
// it is erased and the component loaded again outside the mutex. Null when the component or its
// expectation is unavailable.
std::shared_ptr<const SegmentIndexSidecars::CompoundEntry> SegmentIndexSidecars::compound_entry(
    const SecondaryIndexManifestEntry& declaration) const {
  const ComponentKind component = declared_index_component_kind(declaration);
  {
    std::lock_guard lock(compound_mutex_);
    if (const auto it = compound_cache_.find(declaration.index_id); it != compound_cache_.end()) {
      if (segment_->cached_component_state(component).state == ComponentAvailability::State::Available) {
        return it->second;
      }
      compound_cache_.erase(it);
    }
  }
  std::optional<ComponentPayload> payload = segment_->ensure_component(component);
  if (!payload) return nullptr;
  auto expectation = expectation_of(declaration);
  if (!expectation) return nullptr;
  auto entry = std::make_shared<const CompoundEntry>(CompoundEntry{std::move(*payload), std::move(*expectation)});
  std::lock_guard lock(compound_mutex_);
  // Two scans may race to open it; either entry serves, the first one stays.
  return compound_cache_.try_emplace(declaration.index_id, std::move(entry)).first->second;
}

void SegmentIndexSidecars::drop_compound_entry(std::uint64_t index_id) const {
  std::lock_guard lock(compound_mutex_);
  compound_cache_.erase(index_id);
}

Result<bool> SegmentIndexSidecars::check_compound_sidecar(
    const SecondaryIndexManifestEntry& declaration,
    FunctionRef<Status(const ComponentPayload&, const CompoundSidecarExpectation&)> check) const {
  // Single-property declarations have no compound sidecar to check.
  if (!declaration.target.is_field_index()) return false;
  // An explicit open or check reads the component afresh; scans reopen it after.
  drop_compound_entry(declaration.index_id);
  const ComponentKind component = declared_index_component_kind(declaration);
  std::optional<ComponentPayload> payload = segment_->ensure_component(component);
  if (!payload) return false;
  const auto expectation = expectation_of(declaration);
  if (!expectation) return false;
  // A failed check marks the component corrupt with the error's display text and returns the
  // error; a passing one records the component available.
  if (Status ok = check(*payload, *expectation); !ok) {
    segment_->mark_component_corrupt(component, ok.error().display());
    return fail(std::move(ok.error()));
  }
  segment_->record_component_state(component, ComponentAvailability::available());
  return true;
}

Result<bool> SegmentIndexSidecars::open_compound_sidecar(const SecondaryIndexManifestEntry& declaration) const {
  // Opening checks only the parsed header against the expected layout and the payload length;
  // compound_sidecar_verify reads the whole payload instead.
  return check_compound_sidecar(
      declaration, [](const ComponentPayload& payload, const CompoundSidecarExpectation& expectation) -> Status {
        auto header = compound_sidecar_header_parse(payload.bytes());
        if (!header) return fail(std::move(header.error()));
        return compound_sidecar_header_validate(*header, payload.length(), expectation);
      });
}

Result<bool> SegmentIndexSidecars::open_declared_index_sidecar(const SecondaryIndexManifestEntry& declaration) const {
  // Field-index declarations take the compound path; others go to the single-property opener of
  // their kind and side.
  if (declaration.target.is_field_index()) return open_compound_sidecar(declaration);
  return declaration.kind == SecondaryIndexKind::Range
             ? open_range_sidecar(declaration.index_id, side_of(declaration))
             : open_equality_sidecar(declaration.index_id, side_of(declaration));
}

Result<bool> SegmentIndexSidecars::compound_sidecar_verify(const SecondaryIndexManifestEntry& declaration) const {
  return check_compound_sidecar(
      declaration, [](const ComponentPayload& payload, const CompoundSidecarExpectation& expectation) -> Status {
        return compound_sidecar_verify_payload(payload.bytes(), expectation);
      });
}

void SegmentIndexSidecars::load_secondary_sidecars(const SecondaryIndexManifestEntry& declaration) const {
  // Only Ready declarations get coverage recorded at load.
  if (declaration.state != SecondaryIndexState::Ready) return;
  const IndexTargetSide side = side_of(declaration);
  if (!declaration.target.is_field_index()) {
    // The cache protocol records the runtime state itself, a failed header included.
    ignore_result(with_cached_sidecar<bool>(declaration.kind, declaration.index_id, side, CheckDepth::Load,
                                            [](PayloadBytes) -> Result<bool> { return true; }),
                  "the cache records the sidecar's state, a failure included");
    return;
  }
  const ComponentKind component = declared_index_component_kind(declaration);
  DeclaredIndexRuntimeCoverageState state;
  // Only the header decides the coverage here; the digest is checked when a lookup first opens it.
  std::optional<ComponentPayload> payload = segment_->ensure_component_unchecked(component);
  const auto expectation = expectation_of(declaration);
  if (!payload) {
    state = state_mapping(segment_->cached_component_state(component));
  } else if (!expectation) {
    // With no fingerprint function the expectation is absent and coverage is recorded as Corrupt.
    state = DeclaredIndexRuntimeCoverageState::Corrupt;
  } else {
    auto header = compound_sidecar_header_parse(payload->bytes());
    const bool ok = header && compound_sidecar_header_validate(*header, payload->length(), *expectation);
    state = ok ? DeclaredIndexRuntimeCoverageState::Available : DeclaredIndexRuntimeCoverageState::Corrupt;
  }
  // The compound payload read here is not cached; compound_entry loads it again on the first scan.
  segment_->set_index_runtime_state(declaration.index_id, side, declaration.kind, state);
}

// ---- Single-property lookups -------------------------------------------------------------------------

Result<bool> SegmentIndexSidecars::range_lookup_into(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                                     const std::optional<RangeKeyBound>& upper,
                                                     const std::optional<RangeEntryKey>& resume, std::uint64_t limit,
                                                     std::vector<RangeEntryKey>& out, IndexTargetSide side) const {
  // Cleared first so an absent sidecar returns false with no stale hits; the reader clears it
  // again before filling.
  out.clear();
  // Deleted ids of the requested side act as tombstones, so hits for deleted records are skipped.
  const IdSet& deleted = side == IndexTargetSide::Node ? segment_->deleted_node_ids() : segment_->deleted_edge_ids();
  // Header depth suffices for this reader; range_sidecar_ids, which compares keys as raw bytes,
  // walks instead.
  auto r = with_cached_sidecar<bool>(
      SecondaryIndexKind::Range, index_id, side, CheckDepth::Header,
      [&](PayloadBytes bytes) -> Result<bool> {
        out.clear();
        if (auto ok = range_sidecar_postings(bytes, deleted, lower, upper, resume, limit, out);
            !ok) {
          return fail(std::move(ok.error()));
        }
        return true;
      });
  if (!r) return fail(std::move(r.error()));
  return r->has_value();
}

Result<bool> SegmentIndexSidecars::range_sidecar_ids(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                                     const std::optional<RangeKeyBound>& upper, std::uint64_t stop,
                                                     std::vector<std::uint64_t>& out) const {
  // `out` is appended to, not cleared; `before` marks where this call's ids begin so they can be
  // trimmed off.
  const std::size_t before = out.size();
  const IdSet& deleted = segment_->deleted_node_ids();
  // Walk depth is required because range_sidecar_checked_ids compares keys after its first as raw
  // bytes, which holds only for a payload whose entries were all checked. Node side only.
  auto r = with_cached_sidecar<bool>(SecondaryIndexKind::Range, index_id, IndexTargetSide::Node, CheckDepth::Walk,
                                     [&](PayloadBytes bytes) -> Result<bool> {
                                       if (auto ok = range_sidecar_checked_ids(bytes, deleted, lower, upper, stop, out);
                                           !ok) {
                                         return fail(std::move(ok.error()));
                                       }
                                       return true;
                                     });
  // A failed read leaves nothing of its own behind.
  if (!r || !*r) out.resize(before);
  if (!r) return fail(std::move(r.error()));
  return r->has_value();
}

Result<std::optional<std::vector<RangeEntryKey>>> SegmentIndexSidecars::range_sidecar_lookup(
    std::uint64_t index_id, const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
    const std::optional<RangeEntryKey>& resume, std::uint64_t limit) const {
  // The owning variants wrap range_lookup_into, turning an absent sidecar into an empty optional.
  std::vector<RangeEntryKey> hits;
  auto present = range_lookup_into(index_id, lower, upper, resume, limit, hits);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return std::optional<std::vector<RangeEntryKey>>();
  return std::optional<std::vector<RangeEntryKey>>(std::move(hits));
}

Result<std::optional<std::vector<RangeEntryKey>>> SegmentIndexSidecars::edge_range_sidecar_lookup(
    std::uint64_t index_id, const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
    const std::optional<RangeEntryKey>& resume, std::uint64_t limit) const {
  std::vector<RangeEntryKey> hits;
  // Same as the node lookup, over edge entries with deleted edge ids as tombstones.
  auto present = range_lookup_into(index_id, lower, upper, resume, limit, hits, IndexTargetSide::Edge);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return std::optional<std::vector<RangeEntryKey>>();
  return std::optional<std::vector<RangeEntryKey>>(std::move(hits));
}

Result<bool> SegmentIndexSidecars::range_sidecar_lookup(
    std::uint64_t index_id, const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
    const std::optional<RangeIndexItem>& last, std::uint64_t page_size, std::vector<RangeIndexItem>& page) const {
  // A zero page size returns an empty page without reading, because range_sidecar_postings appends
  // one hit before testing its limit; this returns true even when the index has no sidecar.
  if (page_size == 0) {
    page.clear();
    return true;
  }
  return range_lookup_into(index_id, lower, upper, last, page_size, page);
}

Result<std::optional<std::uint64_t>> SegmentIndexSidecars::equality_sidecar_lookup(std::uint64_t index_id,
                                                                                   std::uint64_t value_hash) const {
  // The result is the group's stored id count, deleted nodes included, and 0 when no group has the
  // hash; only the node-side sidecar is read, and Header depth checks only the table search.
  return with_cached_sidecar<std::uint64_t>(SecondaryIndexKind::Equality, index_id, IndexTargetSide::Node,
                                            CheckDepth::Header, [&](PayloadBytes bytes) -> Result<std::uint64_t> {
                                              auto found = equality_sidecar_find(bytes, value_hash);
                                              if (!found) return fail(std::move(found.error()));
                                              return *found ? std::uint64_t{(*found)->count} : std::uint64_t{0};
                                            });
}

Result<std::optional<std::vector<std::uint64_t>>> SegmentIndexSidecars::equality_sidecar_ids(
    std::uint64_t index_id, IndexTargetSide side, std::uint64_t value_hash) const {
  // Header depth leaves group contents unchecked, so this reader enforces strict id order itself:
  // ids 4, 9, 9 fail at the third with CorruptRecord, which with_cached_sidecar turns into a
  // corrupt mark.
  return with_cached_sidecar<std::vector<std::uint64_t>>(
      SecondaryIndexKind::Equality, index_id, side, CheckDepth::Header,
      [&](PayloadBytes bytes) -> Result<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> ids;
        auto found = equality_sidecar_find(bytes, value_hash);
        if (!found) return fail(std::move(found.error()));
        if (!*found) return ids;
        std::uint64_t previous = 0;
        for (std::uint32_t k = 0; k < (*found)->count; ++k) {
          auto id = read_u64_at(bytes, offset_at((*found)->start, k, 8));
          if (!id) return fail(std::move(id.error()));
          if (k > 0 && *id <= previous) {
            return fail(
                EngineError::corrupt_record("secondary equality sidecar group node IDs are not strictly increasing"));
          }
          previous = *id;
          ids.push_back(*id);
        }
        return ids;
      });
}

// Reads one page of a group's ids from position `start`, returning the position after it and
// whether the group is exhausted. At least one position is read while any remain: count 12, start
// 10, largest 0 gives wanted 11 and returns {11, false}; largest 5 gives wanted 15, end 12, {12,
// true}. Ids in `skip` are left out of `out` but still advance the position.
Result<EqualityPostingsPage> equality_postings_page(PayloadBytes payload, std::uint64_t value_hash,
                                                    std::uint64_t start, std::uint64_t largest, const IdSet& skip,
                                                    std::vector<std::uint64_t>& out) {
  out.clear();
  auto found = equality_sidecar_find(payload, value_hash);
  if (!found) return fail(std::move(found.error()));
  // An unknown hash is an empty, finished group.
  if (!*found) return EqualityPostingsPage{0, true};
  const std::uint64_t count = (*found)->count;
  if (start >= count) return EqualityPostingsPage{count, true};
  // The saturating add keeps a huge `largest` from wrapping below `count`.
  const std::uint64_t wanted = saturating::add(start, std::max<std::uint64_t>(largest, 1));
  const std::uint64_t end = std::min(count, wanted);
  for (std::uint64_t k = start; k < end; ++k) {
    auto id = read_u64_at(payload, offset_at((*found)->start, k, 8));
    if (!id) return fail(std::move(id.error()));
    if (!skip.contains(*id)) out.push_back(*id);
  }
  return EqualityPostingsPage{end, wanted >= count};
}

Result<std::optional<EqualityPostingsPage>> SegmentIndexSidecars::equality_sidecar_postings_page(
    std::uint64_t index_id, IndexTargetSide side, std::uint64_t value_hash, std::uint64_t start,
    std::uint64_t largest, const IdSet& skip, std::vector<std::uint64_t>& out) const {
  out.clear();
  // Walk depth has already checked every group's ids, so the page reader does not recheck their
  // order.
  auto page = with_cached_sidecar<EqualityPostingsPage>(
      SecondaryIndexKind::Equality, index_id, side, CheckDepth::Walk,
      [&](PayloadBytes bytes) { return equality_postings_page(bytes, value_hash, start, largest, skip, out); });
  // A failed read may have left part of a page behind.
  if (!page || !*page) out.clear();
  return page;
}

// Finds a group once and returns it with the checked payload, so callers can page with
// equality_group_page and equality_group_position_after without the cache or its mutex. None when
// the sidecar is absent; a present sidecar lacking the hash gives a group whose start and count
// keep their defaults.
Result<std::optional<EqualityPostingsGroup>> SegmentIndexSidecars::equality_sidecar_group(
    std::uint64_t index_id, IndexTargetSide side, std::uint64_t value_hash) const {
  ComponentPayload held;
  auto found = with_cached_sidecar<std::optional<EqualityGroupRange>>(
      SecondaryIndexKind::Equality, index_id, side, CheckDepth::Walk,
      [&](PayloadBytes bytes, const ComponentPayload& payload) -> Result<std::optional<EqualityGroupRange>> {
        // The cache mutex is held here, so the payload is the one just checked.
        held = payload;
        return equality_sidecar_find(bytes, value_hash);
      });
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<EqualityPostingsGroup>();
  EqualityPostingsGroup group;
  group.payload = std::move(held);
  // Only a found hash fills in start and count.
  if (**found) {
    group.start = (**found)->start;
    group.count = (**found)->count;
  }
  return std::optional<EqualityPostingsGroup>(std::move(group));
}

// For callers whose read of a held group failed: the cached entry is erased first, then the
// sidecar marked corrupt outside the cache mutex, as in with_cached_sidecar, so the next lookup
// reloads it.
void SegmentIndexSidecars::equality_sidecar_read_failed(std::uint64_t index_id, IndexTargetSide side,
                                                        const EngineError& error) const {
  {
    std::lock_guard lock(equality_cache_.mutex);
    equality_cache_.entries.erase(CacheKey{index_id, static_cast<std::uint8_t>(side)});
  }
  segment_->mark_equality_sidecar_corrupt(index_id, side, error);
}

// Binary search for the first position whose id exceeds `after`, relying on ascending ids: with
// ids 3, 7, 9, after 7 gives 2, after 1 gives 0, after 9 gives 3, the count. A resumed page starts
// at the result.
Result<std::uint64_t> equality_group_position_after(const EqualityPostingsGroup& group, std::uint64_t after) {
  const PayloadBytes bytes = group.payload.bytes();
  std::uint64_t lo = 0;
  std::uint64_t hi = group.count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto id = read_u64_at(bytes, offset_at(group.start, mid, 8));
    if (!id) return fail(std::move(id.error()));
    if (*id <= after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The same paging as equality_postings_page over a held group; on a failed read `out` is cleared
// so no partial page escapes. The empty-skip test avoids a set lookup per id.
Result<EqualityPostingsPage> equality_group_page(const EqualityPostingsGroup& group, std::uint64_t start,
                                                 std::uint64_t largest, const IdSet& skip,
                                                 std::vector<std::uint64_t>& out) {
  out.clear();
  if (start >= group.count) return EqualityPostingsPage{group.count, true};
  const PayloadBytes bytes = group.payload.bytes();
  const std::uint64_t wanted = saturating::add(start, std::max<std::uint64_t>(largest, 1));
  const std::uint64_t end = std::min(group.count, wanted);
  for (std::uint64_t k = start; k < end; ++k) {
    auto id = read_u64_at(bytes, offset_at(group.start, k, 8));
    if (!id) {
      out.clear();
      return fail(std::move(id.error()));
    }
    if (skip.empty() || !skip.contains(*id)) out.push_back(*id);
  }
  return EqualityPostingsPage{end, end >= group.count};
}

Result<std::optional<std::uint64_t>> SegmentIndexSidecars::equality_sidecar_find_cached(
    std::uint64_t index_id, std::uint64_t value_hash) const {
  // Counts a group's live ids on the edge side: deleted edges are excluded, so the result can be
  // below the stored count; 0 when no group has the hash.
  return with_cached_sidecar<std::uint64_t>(SecondaryIndexKind::Equality, index_id, IndexTargetSide::Edge,
                                            CheckDepth::Header, [&](PayloadBytes bytes) -> Result<std::uint64_t> {
                                              auto found = equality_sidecar_find(bytes, value_hash);
                                              if (!found) return fail(std::move(found.error()));
                                              if (!*found) return std::uint64_t{0};
                                              const IdSet& deleted = segment_->deleted_edge_ids();
                                              std::uint64_t live = 0;
                                              for (std::uint32_t k = 0; k < (*found)->count; ++k) {
                                                auto id = read_u64_at(bytes, offset_at((*found)->start, k, 8));
                                                if (!id) return fail(std::move(id.error()));
                                                if (!deleted.contains(*id)) live = saturating::add(live, 1);
                                              }
                                              return live;
                                            });
}

// ---- Compound lookups --------------------------------------------------------------------------------

Result<std::optional<std::vector<std::uint64_t>>> SegmentIndexSidecars::compound_scan(
    const SecondaryIndexManifestEntry& declaration, const CompoundStartSelection& start,
    std::span<const std::uint8_t> upper, std::uint64_t limit) const {
  using Out = std::optional<std::vector<std::uint64_t>>;
  // Single-property declarations and a compound entry that cannot be opened give no sidecar, not
  // an error.
  if (!declaration.target.is_field_index()) return Out();
  const ComponentKind component = declared_index_component_kind(declaration);
  const std::shared_ptr<const CompoundEntry> entry = compound_entry(declaration);
  if (!entry) return Out();
  const PayloadBytes bytes = entry->payload.bytes();
  std::vector<std::uint64_t> ids;
  // The key table is derived from the header and expected fields on every scan; the cached entry
  // holds only the payload and expectation.
  auto header = compound_sidecar_key_table(bytes, entry->expectation);
  Status ok;
  if (!header) {
    ok = fail(std::move(header.error()));
  } else {
    ok = compound_sidecar_postings(bytes, *header, entry->expectation.fields, start, upper, limit, ids);
  }
  // Any failure drops the cached entry and marks the component corrupt, so the next scan reloads
  // and rechecks it.
  if (!ok) {
    drop_compound_entry(declaration.index_id);
    segment_->mark_component_corrupt(component, ok.error().display());
    return fail(std::move(ok.error()));
  }
  return Out(std::move(ids));
}

Result<std::optional<std::vector<std::uint64_t>>> SegmentIndexSidecars::compound_sidecar_scan(
    const SecondaryIndexManifestEntry& declaration, const CompoundKeyRange& range, std::uint64_t limit) const {
  // A range scan starts at its inclusive lower key, with no prefix skipped.
  return compound_scan(declaration, CompoundStartSelection{std::span<const std::uint8_t>(range.lower), false},
                       range.upper, limit);
}

Result<std::optional<std::vector<std::uint64_t>>> SegmentIndexSidecars::compound_sidecar_scan_after(
    const SecondaryIndexManifestEntry& declaration, const CompoundKeyPage& page, std::uint64_t limit) const {
  CompoundStartSelection start;
  // A page without a start begins at the front; its skip flag passes through unchanged.
  if (page.start) start.start = std::span<const std::uint8_t>(*page.start);
  start.skip_prefix = page.skip_start_prefix;
  return compound_scan(declaration, start, page.upper, limit);
}

// Counts postings up to `cap` over the same key table as compound_scan; a failure drops and marks
// the entry as a scan does but yields none instead of an error, which count_over_segments replaces
// with its fallback.
std::optional<std::uint64_t> SegmentIndexSidecars::compound_postings_count(
    const SecondaryIndexManifestEntry& declaration, const CompoundStartSelection& start,
    std::span<const std::uint8_t> upper, std::uint64_t cap) const {
  if (!declaration.target.is_field_index()) return std::nullopt;
  const ComponentKind component = declared_index_component_kind(declaration);
  const std::shared_ptr<const CompoundEntry> entry = compound_entry(declaration);
  if (!entry) return std::nullopt;
  const PayloadBytes bytes = entry->payload.bytes();
  auto header = compound_sidecar_key_table(bytes, entry->expectation);
  Result<std::uint64_t> count =
      header ? compound_sidecar_postings_count(bytes, *header, entry->expectation.fields, start, upper, cap)
             : Result<std::uint64_t>(fail(std::move(header.error())));
  if (!count) {
    drop_compound_entry(declaration.index_id);
    segment_->mark_component_corrupt(component, count.error().display());
    return std::nullopt;
  }
  return *count;
}

// ---- Estimates over segments -------------------------------------------------------------------------

bool segment_filter_contains(const std::optional<SegmentFilter>& filter, std::uint64_t segment_id) noexcept {
  // No filter admits every segment; otherwise the id must appear in either of the two lists, each
  // searched linearly.
  if (!filter) return true;
  for (const auto* list : {&filter->first, &filter->second}) {
    for (const std::uint64_t id : *list) {
      if (id == segment_id) return true;
    }
  }
  return false;
}

namespace {

// Estimates postings matched by `selections` over the filtered segments, with saturating sums and
// stopping once the total reaches kEstimateCap. Single-property declarations count `fallback` per
// segment: a fallback of 30000 stops after the third segment at 90000. Compound ones sum each
// segment's selection counts, each capped at what remains below the cap; if a count is
// unavailable, that segment adds `fallback` in place of its partial sum.
template <class Selection, class ToStart>
std::uint64_t count_over_segments(std::span<const SegmentIndexSidecars* const> segments,
                                  const SecondaryIndexManifestEntry& declaration, std::span<const Selection> selections,
                                  const std::optional<SegmentFilter>& filter, std::uint64_t fallback,
                                  ToStart&& to_start) {
  // No selections match nothing, whatever the segments.
  if (selections.empty()) return 0;
  std::uint64_t total = 0;
  if (!declaration.target.is_field_index()) {
    for (const SegmentIndexSidecars* s : segments) {
      if (!segment_filter_contains(filter, s->segment().segment_id())) continue;
      total = saturating::add(total, fallback);
      if (total > kEstimateCap - 1) break;
    }
    return total;
  }
  for (const SegmentIndexSidecars* s : segments) {
    if (!segment_filter_contains(filter, s->segment().segment_id())) continue;
    std::uint64_t segment_sum = 0;
    bool used_fallback = false;
    for (const Selection& selection : selections) {
      // The estimate including this segment so far: with total 60000 and segment_sum 5000, the
      // next count is capped at 537.
      const std::uint64_t so_far = saturating::add(segment_sum, total);
      // The partial sum gathered before this break is still added below.
      if (so_far >= kEstimateCap) break;
      const std::optional<std::uint64_t> count =
          s->compound_postings_count(declaration, to_start(selection), selection.upper, kEstimateCap - so_far);
      // The fallback replaces this segment's partial sum, and its remaining selections are not
      // counted.
      if (!count) {
        total = saturating::add(total, fallback);
        used_fallback = true;
        break;
      }
      segment_sum = saturating::add(segment_sum, *count);
    }
    if (!used_fallback) total = saturating::add(total, segment_sum);
    // Stops once the total has reached the cap, because later segments cannot lower it.
    if (total > kEstimateCap - 1) break;
  }
  return total;
}

}  // namespace

std::uint64_t compound_postings_count_over_segments(std::span<const SegmentIndexSidecars* const> segments,
                                                    const SecondaryIndexManifestEntry& declaration,
                                                    std::span<const CompoundKeyPage> pages,
                                                    const std::optional<SegmentFilter>& filter,
                                                    std::uint64_t fallback) {
  // Pages become start selections the same way compound_sidecar_scan_after builds them.
  return count_over_segments(segments, declaration, pages, filter, fallback, [](const CompoundKeyPage& page) {
    CompoundStartSelection start;
    if (page.start) start.start = std::span<const std::uint8_t>(*page.start);
    start.skip_prefix = page.skip_start_prefix;
    return start;
  });
}

std::uint64_t compound_range_postings_count_over_segments(std::span<const SegmentIndexSidecars* const> segments,
                                                          const SecondaryIndexManifestEntry& declaration,
                                                          std::span<const CompoundKeyRange> ranges,
                                                          const std::optional<SegmentFilter>& filter,
                                                          std::uint64_t fallback) {
  // Ranges start inclusively at their lower key, as in compound_sidecar_scan.
  return count_over_segments(segments, declaration, ranges, filter, fallback, [](const CompoundKeyRange& range) {
    return CompoundStartSelection{std::span<const std::uint8_t>(range.lower), false};
  });
}

}  // namespace velvaroot
