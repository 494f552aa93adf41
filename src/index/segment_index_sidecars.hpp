// The secondary-index sidecars of one opened segment: opening and checking them through the segment's
// availability registry, the per-segment caches of opened single-property sidecars, and the lookups.
//
// One SegmentIndexSidecars belongs to one SegmentReader and is shared, like the reader, by every read view
// and background job that lists the segment (keep it beside the reader). Single-property sidecars are
// cached per (index id, side): the header is checked once, then lookups read the mapped bytes in place.
// Compound sidecars are not cached: each scan or count gets the payload from the registry and checks the
// header again.
//
// A sidecar that fails any check is evicted and recorded CorruptIdentity in the segment's registry (with
// the error's display text), and the declaration's runtime coverage state becomes Corrupt; from then on
// every open answers absent. Errors from the registry itself pass through unchanged.
//
// Locks: each cache has its own mutex, held from the cache lookup through the registry call, the check and
// the read; the registry's and runtime-state mutexes are only taken inside it, and the cache mutex is
// released before a sidecar is marked corrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "index/compound_sidecar_format.hpp"
#include "index/property_sidecar_format.hpp"
#include "memtable/memtable_lookups.hpp"
#include "segment/component_digest.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// A byte-string interval of compound keys: lower <= key < upper.
struct CompoundKeyRange {
  std::vector<std::uint8_t> lower;
  std::vector<std::uint8_t> upper;
};
// Keys below `upper` from the first key >= `start` (from the first key without one); with
// `skip_start_prefix`, keys that begin with `start` are left out.
struct CompoundKeyPage {
  std::vector<std::uint8_t> upper;
  std::optional<std::vector<std::uint8_t>> start;
  bool skip_start_prefix = false;
};

// Where one page of a value's equality postings ended: the position the next page starts at, and whether
// the value's group has no postings left.
struct EqualityPostingsPage {
  std::uint64_t next = 0;
  bool done = true;
};
// The page over a sidecar's bytes: an absent hash gives an empty, done page at position 0; a start at or
// past the group's end an empty, done page at the group's count. Reads are bounds-checked.
Result<EqualityPostingsPage> equality_postings_page(PayloadBytes payload, std::uint64_t value_hash,
                                                    std::uint64_t start, std::uint64_t largest, const IdSet& skip,
                                                    std::vector<std::uint64_t>& out);

// One value's postings group in a segment's equality sidecar, found once and then read in place: the payload
// (whose mapping it keeps alive, so reads need no cache lock) and the group's place in it. A hash without a
// group has a count of 0.
struct EqualityPostingsGroup {
  ComponentPayload payload;
  std::uint64_t start = 0;  // payload offset of the first id
  std::uint64_t count = 0;
};
// The position of the group's first id above `after`, by binary search (the ids are strictly ascending in
// a sidecar that passed its walk check).
Result<std::uint64_t> equality_group_position_after(const EqualityPostingsGroup& group, std::uint64_t after);
// The group's ids at positions `start` up to start + max(`largest`, 1), fewer at its end, with those in
// `skip` left out, into `out` (cleared first); done once the group has no ids left. Reads are bounds-checked.
Result<EqualityPostingsPage> equality_group_page(const EqualityPostingsGroup& group, std::uint64_t start,
                                                 std::uint64_t largest, const IdSet& skip,
                                                 std::vector<std::uint64_t>& out);

class SegmentIndexSidecars final : public RangeSidecarSource {
 public:
  // `declaration_fingerprint` checks compound headers; without it no compound sidecar opens.
  SegmentIndexSidecars(std::shared_ptr<const SegmentReader> segment, DeclarationFingerprintFn declaration_fingerprint);

  const SegmentReader& segment() const noexcept { return *segment_; }
  const std::shared_ptr<const SegmentReader>& segment_ptr() const noexcept { return segment_; }

  // ---- Opening and checking ----

  // Opens the single-property sidecar of (index, side) and checks its whole payload: true when present
  // and valid, false when the segment has none usable. The payload digest is checked before the first
  // read too, so a query can trust a sidecar that passed to list every candidate.
  Result<bool> open_range_sidecar(std::uint64_t index_id, IndexTargetSide side) const;
  Result<bool> open_equality_sidecar(std::uint64_t index_id, IndexTargetSide side) const;
  // Drops the cached equality sidecar and opens it again with a header check; true when present. Never
  // fails (a header failure still evicts and marks it corrupt).
  bool equality_sidecar_cached(std::uint64_t index_id, IndexTargetSide side) const;
  // False for a single-property declaration or an absent sidecar; true when the compound header parses
  // and matches the declaration (recorded Available); a failed check marks it corrupt and is returned.
  Result<bool> open_compound_sidecar(const SecondaryIndexManifestEntry& declaration) const;
  // open_range_sidecar / open_equality_sidecar by kind, or open_compound_sidecar.
  Result<bool> open_declared_index_sidecar(const SecondaryIndexManifestEntry& declaration) const;
  // The full check of the declaration's compound sidecar (CRC, every key and posting). False for a
  // single-property declaration or an absent sidecar; a failed check is recorded corrupt and returned.
  Result<bool> compound_sidecar_verify(const SecondaryIndexManifestEntry& declaration) const;
  // For a Ready declaration: opens its sidecar with header checks only and records the index's runtime
  // coverage state (Available, Missing or Corrupt). Other declarations change nothing.
  void load_secondary_sidecars(const SecondaryIndexManifestEntry& declaration) const;

  // ---- Single-property lookups ----

  // The node range sidecar's entries within the bounds, strictly after `resume`, skipping ids this segment
  // deleted; at most `limit` (a limit of 0 still yields one). None when the segment has no usable sidecar.
  Result<std::optional<std::vector<RangeEntryKey>>> range_sidecar_lookup(std::uint64_t index_id,
                                                                         const std::optional<RangeKeyBound>& lower,
                                                                         const std::optional<RangeKeyBound>& upper,
                                                                         const std::optional<RangeEntryKey>& resume,
                                                                         std::uint64_t limit) const;
  // The ids of the node range sidecar's entries within the bounds, in key order, skipping ids this segment
  // deleted, appended to `out` until it holds more than `stop` ids: one search, then a sequential read. The
  // sidecar is walked and checked on its first use (as open_range_sidecar does), which lets the keys be
  // compared without decoding them again. False when the segment has no usable sidecar.
  Result<bool> range_sidecar_ids(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                 const std::optional<RangeKeyBound>& upper, std::uint64_t stop,
                                 std::vector<std::uint64_t>& out) const;
  // The number of ids the node equality sidecar stores for the hash (0 when the hash is absent; tombstoned
  // nodes are not excluded); none without a usable sidecar.
  Result<std::optional<std::uint64_t>> equality_sidecar_lookup(std::uint64_t index_id, std::uint64_t value_hash) const;
  // The ids the (node or edge) equality sidecar stores for the hash, ascending, as stored: hash collisions
  // and newer sources are the caller's to resolve. None without a usable sidecar.
  Result<std::optional<std::vector<std::uint64_t>>> equality_sidecar_ids(std::uint64_t index_id, IndexTargetSide side,
                                                                         std::uint64_t value_hash) const;
  // One page of the (node or edge) equality sidecar's postings for the hash, read in place under the cache
  // mutex (the whole sidecar is walked and checked on its first use): the ids at positions `start` up to
  // start + max(`largest`, 1), fewer at the group's end, with those in `skip` left out, into `out`
  // (cleared first). None without a usable sidecar; a read error marks the sidecar corrupt.
  Result<std::optional<EqualityPostingsPage>> equality_sidecar_postings_page(std::uint64_t index_id,
                                                                              IndexTargetSide side,
                                                                              std::uint64_t value_hash,
                                                                              std::uint64_t start,
                                                                              std::uint64_t largest, const IdSet& skip,
                                                                              std::vector<std::uint64_t>& out) const;
  // The value's group in the (node or edge) equality sidecar, with the whole sidecar walked and checked on
  // its first use as for the pages above. None without a usable sidecar. A read of the group that fails
  // afterwards is the caller's to report with equality_sidecar_read_failed.
  Result<std::optional<EqualityPostingsGroup>> equality_sidecar_group(std::uint64_t index_id, IndexTargetSide side,
                                                                      std::uint64_t value_hash) const;
  // Evicts the cached sidecar and marks it corrupt with the error of a failed group read.
  void equality_sidecar_read_failed(std::uint64_t index_id, IndexTargetSide side, const EngineError& error) const;
  // The number of the edge equality sidecar's ids for the hash that this segment did not delete
  // (saturating); none without a usable sidecar.
  Result<std::optional<std::uint64_t>> equality_sidecar_find_cached(std::uint64_t index_id,
                                                                    std::uint64_t value_hash) const;

  // The same over the edge range sidecar of the index, skipping edges this segment deleted.
  Result<std::optional<std::vector<RangeEntryKey>>> edge_range_sidecar_lookup(
      std::uint64_t index_id, const std::optional<RangeKeyBound>& lower, const std::optional<RangeKeyBound>& upper,
      const std::optional<RangeEntryKey>& resume, std::uint64_t limit) const;
  // RangeSidecarSource: pages of range_sidecar_lookup for a range iterator (a page size of 0 gives an
  // empty page).
  Result<bool> range_sidecar_lookup(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                    const std::optional<RangeKeyBound>& upper,
                                    const std::optional<RangeIndexItem>& last, std::uint64_t page_size,
                                    std::vector<RangeIndexItem>& page) const override;

  // ---- Compound lookups ----

  // Up to `limit` ids of the keys in the range (or page), in key order; none for a single-property
  // declaration or without a usable sidecar. A format error marks the sidecar corrupt and is returned.
  Result<std::optional<std::vector<std::uint64_t>>> compound_sidecar_scan(
      const SecondaryIndexManifestEntry& declaration, const CompoundKeyRange& range, std::uint64_t limit) const;
  Result<std::optional<std::vector<std::uint64_t>>> compound_sidecar_scan_after(
      const SecondaryIndexManifestEntry& declaration, const CompoundKeyPage& page, std::uint64_t limit) const;
  // The postings count of the selection, stopping at `cap`; none when the sidecar cannot be used (a format
  // error marks it corrupt first).
  std::optional<std::uint64_t> compound_postings_count(const SecondaryIndexManifestEntry& declaration,
                                                       const CompoundStartSelection& start,
                                                       std::span<const std::uint8_t> upper, std::uint64_t cap) const;

 private:
  struct CacheKey {
    std::uint64_t index_id = 0;
    std::uint8_t side = 0;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept;
  };
  struct CacheEntry {
    ComponentPayload payload;
    bool walk_checked = false;
    bool header_checked = false;
    // The payload digest was checked (an entry made by a load defers that check to the first read).
    bool digest_checked = false;
    // The segment was told that the sidecar serves. Told once per entry, not on every read: every path that
    // marks a sidecar corrupt drops its entry first, so a later entry tells again.
    bool available_recorded = false;
  };
  struct Cache {
    mutable std::mutex mutex;
    mutable std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
  };
  // Load is the header check of load_secondary_sidecars: it runs at database open and rebuilds, so it
  // leaves the payload digest to the first read instead of hashing every sidecar there.
  enum class CheckDepth : std::uint8_t { Header, Walk, Load };

  // The cache protocol: finds or opens the sidecar, runs the check `depth` asks for once per entry (and,
  // before the first read, the payload digest check), then `read` over the payload while the cache mutex
  // is held. A failed check or read evicts the entry and marks the sidecar corrupt (after the mutex is
  // released). None when the segment has no usable sidecar.
  template <class T, class Read>
  Result<std::optional<T>> with_cached_sidecar(SecondaryIndexKind kind, std::uint64_t index_id, IndexTargetSide side,
                                               CheckDepth depth, Read&& read) const;
  Result<bool> range_lookup_into(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                 const std::optional<RangeKeyBound>& upper, const std::optional<RangeEntryKey>& resume,
                                 std::uint64_t limit, std::vector<RangeEntryKey>& out,
                                 IndexTargetSide side = IndexTargetSide::Node) const;
  std::optional<CompoundSidecarExpectation> expectation_of(const SecondaryIndexManifestEntry& declaration) const;
  // The compound declaration's sidecar checked by `check`, the outcome recorded in the segment's component
  // registry (Available, or corrupt with the error's text); false when there is nothing to check.
  Result<bool> check_compound_sidecar(
      const SecondaryIndexManifestEntry& declaration,
      FunctionRef<Status(const ComponentPayload&, const CompoundSidecarExpectation&)> check) const;
  // A compound sidecar as scans use it: the payload with the declaration's expectation. Opening the
  // component (a mapping and a digest check) and the expectation (a hash of the declaration) are paid once
  // per segment and declaration instead of once per scan; index ids are never reused, so the id keys it.
  struct CompoundEntry {
    ComponentPayload payload;
    CompoundSidecarExpectation expectation;
  };
  // The cached entry, opened on first use; null when the segment has no usable sidecar for it (an entry
  // whose component was since marked unusable is dropped).
  std::shared_ptr<const CompoundEntry> compound_entry(const SecondaryIndexManifestEntry& declaration) const;
  void drop_compound_entry(std::uint64_t index_id) const;
  Result<std::optional<std::vector<std::uint64_t>>> compound_scan(const SecondaryIndexManifestEntry& declaration,
                                                                  const CompoundStartSelection& start,
                                                                  std::span<const std::uint8_t> upper,
                                                                  std::uint64_t limit) const;

  std::shared_ptr<const SegmentReader> segment_;
  DeclarationFingerprintFn declaration_fingerprint_;
  Cache equality_cache_;
  Cache range_cache_;
  mutable std::mutex compound_mutex_;
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const CompoundEntry>> compound_cache_;
};

// A segment passes without a filter, or when its id is in either list.
struct SegmentFilter {
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> second;
};
bool segment_filter_contains(const std::optional<SegmentFilter>& filter, std::uint64_t segment_id) noexcept;

// The planner's estimate of a compound selection's postings over segments: each segment that passes the
// filter adds its sidecar's counts, or `fallback` when it has no usable sidecar (a single-property
// declaration adds the fallback per segment); stops once the total exceeds 65536. Saturating; never fails.
std::uint64_t compound_postings_count_over_segments(std::span<const SegmentIndexSidecars* const> segments,
                                                    const SecondaryIndexManifestEntry& declaration,
                                                    std::span<const CompoundKeyPage> pages,
                                                    const std::optional<SegmentFilter>& filter, std::uint64_t fallback);
std::uint64_t compound_range_postings_count_over_segments(std::span<const SegmentIndexSidecars* const> segments,
                                                          const SecondaryIndexManifestEntry& declaration,
                                                          std::span<const CompoundKeyRange> ranges,
                                                          const std::optional<SegmentFilter>& filter,
                                                          std::uint64_t fallback);

}  // namespace velvaroot
