// Types of the memtable's secondary-index lookups and counts, and the paged numeric range iterator that
// walks either a memtable's range entries or a segment's range sidecar.
//
// Every lookup reads one memtable as of one snapshot and answers for that memtable only; merging with other
// memtables and segments, deduplication and tombstones are the callers' business. An index id without
// entries in the memtable gives an empty list, a zero count or End, never an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "common/numeric_range_key.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {

class Memtable;

// One end of a numeric range, in key form. An absent bound (std::nullopt where one is taken) is unbounded.
struct RangeKeyBound {
  NumericRangeSortKey key;
  bool inclusive = true;
  friend bool operator==(const RangeKeyBound&, const RangeKeyBound&) = default;
};

// One range entry as the lookups hand it out: (sort key, record id), ordered by key bytes, then id.
using RangeIndexItem = RangeEntryKey;

// Keys from `lower` (inclusive) up to `upper` (exclusive): every key that begins with a prefix P lies in
// [P, successor of P).
struct CompoundPrefixBounds {
  std::vector<std::uint8_t> lower;
  std::vector<std::uint8_t> upper;
};

// Keys below `upper` (exclusive) and from `lower` when given. With `lower_exclusive`, keys that begin with
// the lower bytes are skipped, so a range starting "after value v" leaves out v and every longer tuple
// whose leading fields equal v.
struct CompoundRangeBounds {
  std::vector<std::uint8_t> upper;
  std::optional<std::vector<std::uint8_t>> lower;
  bool lower_exclusive = false;
};

// The answer of an equality lookup by value under a limit: ids ascending without duplicates, and whether
// the number gathered reached the limit (the caller cannot tell whether more ids exist).
struct EqualityIdsAt {
  std::vector<std::uint64_t> ids;
  bool limit_reached = false;
  friend bool operator==(const EqualityIdsAt&, const EqualityIdsAt&) = default;
};

// The segment side of a range iterator: a segment's range sidecar for one index. Implemented by the segment
// layer; this layer only relies on the contract below.
class RangeSidecarSource {
 public:
  virtual ~RangeSidecarSource() = default;

  // Clears `page` and fills it with at most `page_size` (key, id) pairs of the index within the bounds and
  // strictly after `last` (from the start when none), in ascending (key, id) order; an empty page means
  // nothing remains. Answers false, with `page` in no particular state, when the sidecar for the index
  // cannot be used; an EngineError when reading it failed. `page` is the caller's reused buffer: an
  // implementation grows it item by item and never reserves from `page_size`.
  virtual Result<bool> range_sidecar_lookup(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                            const std::optional<RangeKeyBound>& upper,
                                            const std::optional<RangeIndexItem>& last, std::uint64_t page_size,
                                            std::vector<RangeIndexItem>& page) const = 0;
};

// The result of one iterator step.
struct RangeIndexStep {
  enum class Kind : std::uint8_t {
    Item,
    End,
    // The segment's range sidecar for the index cannot be used (sidecar iterators only); the caller falls
    // back to another access path.
    Unavailable,
  };
  Kind kind = Kind::End;
  RangeIndexItem item;

  static RangeIndexStep of(const RangeIndexItem& item) noexcept { return {Kind::Item, item}; }
  static RangeIndexStep end() noexcept { return {Kind::End, {}}; }
  static RangeIndexStep unavailable() noexcept { return {Kind::Unavailable, {}}; }
  friend bool operator==(const RangeIndexStep&, const RangeIndexStep&) = default;
};

// A resumable paged iterator over the range entries of one index, in ascending (key, id) order. Each refill
// takes the source anew (the memtable's shared lock for one page only, so a long scan never holds a writer
// back for more than a page) and resumes strictly after the last pair handed out, so every visible entry is
// returned exactly once although the lock is released between pages.
//
// Not thread-safe: one iterator belongs to one reader. It holds its source alive.
class RangeIndexIter {
 public:
  // Over one memtable's entries of `index_id` at `snapshot`. Page size 0 ends the scan at once.
  static RangeIndexIter over_memtable(std::shared_ptr<const Memtable> memtable, std::uint64_t index_id,
                                      SeqNo snapshot, std::optional<RangeKeyBound> lower,
                                      std::optional<RangeKeyBound> upper, std::uint64_t page_size);
  // Over one segment's range sidecar of `index_id`.
  static RangeIndexIter over_sidecar(std::shared_ptr<const RangeSidecarSource> sidecar, std::uint64_t index_id,
                                     std::optional<RangeKeyBound> lower, std::optional<RangeKeyBound> upper,
                                     std::uint64_t page_size);

  // The next item, End, or (sidecar only) Unavailable. A memtable iterator stays at End once it got there;
  // a sidecar iterator asks its segment again on every call after End or Unavailable. A failed sidecar read
  // is returned unchanged and leaves the page and the last pair as they were.
  Result<RangeIndexStep> next();

  const std::optional<RangeIndexItem>& last() const noexcept { return last_; }

 private:
  RangeIndexIter() = default;
  Result<RangeIndexStep> refill_from_sidecar();
  RangeIndexStep refill_from_memtable();
  RangeIndexStep take_first_of_new_page();

  std::shared_ptr<const Memtable> memtable_;
  std::shared_ptr<const RangeSidecarSource> sidecar_;
  std::uint64_t index_id_ = 0;
  SeqNo snapshot_ = 0;
  std::optional<RangeKeyBound> lower_;
  std::optional<RangeKeyBound> upper_;
  std::uint64_t page_size_ = 0;
  std::optional<RangeIndexItem> last_;
  // The page being handed out, and the buffer the next refill fills; both keep their capacity across pages.
  std::vector<RangeIndexItem> page_;
  std::vector<RangeIndexItem> scratch_;
  std::size_t position_ = 0;
  bool exhausted_ = false;
};

}  // namespace velvaroot
