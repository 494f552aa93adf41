/*
 * Answers label queries over one read view. One cursor per source walks the node ids filed under a
 * label: memtables in growing chunks, segments through their posting lists, or a given id list. A
 * min-heap merges many cursors into one ascending stream without duplicates. Candidates from that
 * stream are batched, checked against each node's newest metadata, the filter and the prune
 * policies, and only then kept or counted. The filter's kind decides the route: NoNodes reads
 * nothing, AllNodes enumerates every source's ids, and Labels scans every label under Any (or a
 * single label) but only the most selective label under All. A cursor must be sought before
 * `next`, and `MergedLabelScan::over` does that for every cursor.
 */
#include "engine/read/label_scans.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "engine/read/sorted_id_merge.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// ---- Cursors -------------------------------------------------------------------------------------------

namespace {

// Memtable chunks start small, so that a page of a few ids reads a few ids, and double up to a cap, so that
// a long scan takes the lock rarely and the chunk buffer stays bounded whatever the caller's page size.
constexpr std::uint64_t kFirstMemtableChunk = 32;
// Chunk sizes after a seek run 32, 64, 128, 256, 512, 1024, then 1024 from there on.
constexpr std::uint64_t kMaxMemtableChunk = 1024;

}  // namespace

// A default cursor is already of kind Ids at position 0, so only the ids need setting.
LabelScanCursor LabelScanCursor::over_ids(std::vector<NodeId> ids) noexcept {
  LabelScanCursor cursor;
  cursor.ids_ = std::move(ids);
  return cursor;
}

LabelScanCursor LabelScanCursor::over_postings(PayloadBytes payload, LabelPostingList list) noexcept {
  LabelScanCursor cursor;
  cursor.kind_ = Kind::Postings;
  cursor.payload_ = payload;
  cursor.list_ = list;
  return cursor;
}

LabelScanCursor LabelScanCursor::over_memtable(const Memtable& memtable, SeqNo read_seq, LabelId label) noexcept {
  LabelScanCursor cursor;
  cursor.kind_ = Kind::Memtable;
  cursor.memtable_ = &memtable;
  cursor.read_seq_ = read_seq;
  cursor.label_ = label;
  return cursor;
}

LabelScanCursor LabelScanCursor::over_memtable_time_range(const Memtable& memtable, SeqNo read_seq, LabelId label,
                                                          std::int64_t from_ms, std::int64_t to_ms) noexcept {
  // Reuses the plain memtable setup and switches the kind, which makes `refill` use the time-range
  // query.
  LabelScanCursor cursor = over_memtable(memtable, read_seq, label);
  cursor.kind_ = Kind::MemtableTimeRange;
  cursor.from_ms_ = from_ms;
  cursor.to_ms_ = to_ms;
  return cursor;
}

// A memtable cursor asks the memtable for its label's member count at `read_seq_`, not the size of
// the current chunk. These counts cover unverified candidates only.
std::uint64_t LabelScanCursor::listed() const {
  switch (kind_) {
    case Kind::Ids:
      return ids_.size();
    case Kind::Postings:
      return list_.count;
    case Kind::Memtable:
    case Kind::MemtableTimeRange:
      return memtable_->count_nodes_with_label(label_, read_seq_);
  }
  return 0;
}

void LabelScanCursor::refill() {
  ids_.clear();
  position_ = 0;
  // `seek` resets `chunk_` to 0, so the first refill after a seek always asks for 32 ids.
  chunk_ = chunk_ == 0 ? kFirstMemtableChunk : std::min(chunk_ * 2, kMaxMemtableChunk);
  const std::size_t got =
      kind_ == Kind::Memtable
          ? memtable_->node_ids_with_label_after(label_, read_seq_, resume_, chunk_, ids_)
          : memtable_->node_ids_updated_between_after(label_, from_ms_, to_ms_, read_seq_, resume_, chunk_, ids_);
  // A short chunk proves nothing follows it. A full chunk may be the last one; for exactly 32
  // remaining ids, the 32-id chunk is full and the next refill of 64 returns 0, which ends the
  // cursor.
  exhausted_ = got < chunk_;
  // The next chunk starts after the last id read. An empty chunk leaves `resume_` where it was.
  if (!ids_.empty()) resume_ = ids_.back();
}

Result<std::optional<NodeId>> LabelScanCursor::seek(std::optional<NodeId> after) {
  switch (kind_) {
    case Kind::Ids:
      // `upper_bound` gives the first id strictly greater than `after`, which relies on `ids_`
      // being ascending. For ids [3,5,9] and after 5, position becomes 2 and 9 comes next.
      position_ =
          after ? static_cast<std::uint64_t>(std::upper_bound(ids_.begin(), ids_.end(), *after) - ids_.begin()) : 0;
      break;
    case Kind::Postings:
      if (!after) {
        position_ = 0;
      } else {
        auto lower = label_index_posting_lower_bound(payload_, list_, *after);
        if (!lower) return fail(std::move(lower.error()));
        position_ = *lower;
      }
      break;
    case Kind::Memtable:
    case Kind::MemtableTimeRange:
      // A memtable cursor restarts from `after` with a fresh small chunk, loaded at once so that
      // `next` has ids to hand out.
      resume_ = after;
      chunk_ = 0;
      refill();
      break;
  }
  // Returning through `next` leaves the cursor standing after the id it returns.
  return next();
}

Result<std::optional<NodeId>> LabelScanCursor::next() {
  switch (kind_) {
    case Kind::Memtable:
    case Kind::MemtableTimeRange:
      // When the chunk is used up, an exhausted cursor ends without taking the memtable lock
      // again; otherwise another chunk is read.
      if (position_ >= ids_.size()) {
        if (exhausted_) return std::optional<NodeId>();
        refill();
        if (ids_.empty()) return std::optional<NodeId>();
      }
      // With a refilled chunk, the memtable cursor hands out ids exactly as an Ids cursor does.
      [[fallthrough]];
    case Kind::Ids:
      if (position_ >= ids_.size()) return std::optional<NodeId>();
      return std::optional<NodeId>(ids_[position_++]);
    case Kind::Postings: {
      auto id = label_index_posting_at(payload_, list_, position_);
      if (!id) return fail(std::move(id.error()));
      // The position advances only when an id was found, so a cursor past its end keeps returning
      // none.
      if (*id) ++position_;
      return *id;
    }
  }
  return std::optional<NodeId>();
}

Result<std::vector<LabelScanCursor>> label_scan_cursors(const ReadView& view, SeqNo read_seq, LabelId label) {
  const PublishedReadSources& sources = view.sources();
  std::vector<LabelScanCursor> cursors;
  // This is an upper bound: each memtable gets a cursor, but a segment gets one only if it lists
  // the label.
  cursors.reserve(1 + sources.frozen.size() + sources.segments.size());
  cursors.push_back(LabelScanCursor::over_memtable(*sources.active_memtable, read_seq, label));
  for (const FlushEpoch& epoch : sources.frozen) {
    cursors.push_back(LabelScanCursor::over_memtable(*epoch.memtable, read_seq, label));
  }
  for (const auto& segment : sources.segments) {
    const PayloadBytes payload = segment->node_label_index_payload();
    auto list = label_index_postings(payload, label);
    if (!list) return fail(std::move(list.error()));
    if (*list) cursors.push_back(LabelScanCursor::over_postings(payload, **list));
  }
  return cursors;
}

// ---- Merged scan ---------------------------------------------------------------------------------------

Result<MergedLabelScan> MergedLabelScan::open(const ReadView& view, SeqNo read_seq, std::span<const LabelId> labels,
                                              std::optional<NodeId> after) {
  // All labels' cursors go into one list; a node filed under several labels is removed as a
  // duplicate by the merge.
  std::vector<LabelScanCursor> all;
  for (LabelId label : labels) {
    auto cursors = label_scan_cursors(view, read_seq, label);
    if (!cursors) return fail(std::move(cursors.error()));
    for (LabelScanCursor& cursor : *cursors) all.push_back(std::move(cursor));
  }
  return over(std::move(all), after);
}

Result<MergedLabelScan> MergedLabelScan::over(std::vector<LabelScanCursor> cursors, std::optional<NodeId> after) {
  MergedLabelScan scan;
  scan.cursors_ = std::move(cursors);
  scan.heap_.reserve(scan.cursors_.size());
  for (std::size_t i = 0; i < scan.cursors_.size(); ++i) {
    auto first = scan.cursors_[i].seek(after);
    if (!first) return fail(std::move(first.error()));
    // An empty cursor stays in `cursors_` without a heap entry, so heap entries keep valid cursor
    // indices. The heap holds at most one entry per cursor.
    if (*first) scan.heap_.push_back({**first, i});
  }
  // `std::greater` turns the heap into a min-heap: the smallest id comes out first, and equal ids
  // come out lowest cursor index first.
  std::make_heap(scan.heap_.begin(), scan.heap_.end(), std::greater<>());
  return scan;
}

Result<std::optional<NodeId>> MergedLabelScan::next() {
  // A caller that takes ids without verifying them in batches (a count, a graph-row scan) still stops.
  if (Status go_on = stop_poll_.tick(); !go_on) return fail(std::move(go_on.error()));
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const Entry top = heap_.back();
    heap_.pop_back();
    // The cursor that supplied the id is advanced before the id is returned, so the heap always
    // holds the next id of every unfinished cursor.
    auto following = cursors_[top.cursor].next();
    if (!following) return fail(std::move(following.error()));
    if (*following) {
      heap_.push_back({**following, top.cursor});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    // Equal ids leave the heap one after another, because every cursor is ascending. If a memtable
    // and a segment both list 7, the first 7 is returned and the second is skipped here.
    if (last_ && *last_ == top.id) continue;
    last_ = top.id;
    return std::optional<NodeId>(top.id);
  }
  return std::optional<NodeId>();
}

// ---- Verification --------------------------------------------------------------------------------------

std::vector<CompiledPrunePolicy> compile_view_prune_policies(const ReadView& view) {
  const auto& policies = view.sources().prune_policies;
  // No policies means no clock reading.
  if (policies.empty()) return {};
  return compile_prune_policies(policies, now_millis_i64());
}

namespace {

bool passes(const NodeMetadataSlot& slot, std::span<const CompiledPrunePolicy> policies,
            const ResolvedNodeLabelFilter& filter) noexcept {
  // Any state other than Found rejects the node before the filter is tried.
  if (slot.state != NodeMetadataState::Found) return false;
  if (!node_label_filter_matches(filter, slot.labels)) return false;
  // A node that any compiled policy matches is hidden.
  return policies.empty() || !prune_policies_match_node(policies, slot.labels, slot.updated_at, slot.weight);
}

// The scan label of an All filter: the label whose sources list the fewest ids; verification enforces
// the others.
Result<LabelId> most_selective_label(const ReadView& view, SeqNo read_seq, const NodeLabelSet& labels) {
  LabelId best = labels[0];
  // The strict `<` means that on a tie the earlier label stays chosen. If label a lists 10
  // memtable ids plus 30 segment ids and label b lists 25, b is scanned.
  std::uint64_t best_count = UINT64_MAX;
  for (LabelId label : labels) {
    auto cursors = label_scan_cursors(view, read_seq, label);
    if (!cursors) return fail(std::move(cursors.error()));
    std::uint64_t count = 0;
    for (const LabelScanCursor& cursor : *cursors) count = saturating_add_u64(count, cursor.listed());
    if (count < best_count) {
      best_count = count;
      best = label;
    }
  }
  return best;
}

Result<std::vector<LabelId>> scan_labels_of(const ReadView& view, SeqNo read_seq,
                                            const ResolvedNodeLabelFilter& filter) {
  // Any needs the union of all its labels, and a single label needs no choice. Under All, one
  // label is scanned and `passes` enforces the rest.
  if (filter.mode == LabelFilterMode::Any || filter.labels.count() == 1) {
    return std::vector<LabelId>(filter.labels.begin(), filter.labels.end());
  }
  auto label = most_selective_label(view, read_seq, filter.labels);
  if (!label) return fail(std::move(label.error()));
  return std::vector<LabelId>{*label};
}

// Every node id any source holds, ascending without repeats (candidates only).
Result<std::vector<NodeId>> every_candidate_node_id(const ReadView& view, SeqNo read_seq) {
  const PublishedReadSources& sources = view.sources();
  // Memtable and segment ids are concatenated in any order; `ids_sort_dedup` then sorts them and
  // removes repeats.
  std::vector<NodeId> ids = sources.active_memtable->live_node_ids_at(read_seq);
  for (const FlushEpoch& epoch : sources.frozen) {
    std::vector<NodeId> more = epoch.memtable->live_node_ids_at(read_seq);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  for (const auto& segment : sources.segments) {
    for (std::uint64_t i = 0; i < segment->node_count(); ++i) {
      auto id = segment->node_id_at(i);
      if (!id) return fail(std::move(id.error()));
      // A segment that yields no id at index `i` is read no further.
      if (!*id) break;
      ids.push_back(**id);
    }
  }
  return ids_sort_dedup(std::move(ids));
}

}  // namespace

Result<bool> verify_label_filter_batch(const ReadView& view, SeqNo read_seq,
                                       std::span<const CompiledPrunePolicy> policies,
                                       const ResolvedNodeLabelFilter& filter, std::span<const NodeId> batch,
                                       std::vector<NodeId>& out, std::uint64_t target) {
  // A call made with `out` already full answers true without reading any metadata.
  if (out.size() >= target) return true;
  if (batch.empty()) return false;
  // Every label scan verifies its ids here in batches: an interrupted call ends between two of them.
  if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
  // The metadata slots line up with `batch` by index.
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(batch);
  if (!slots) return fail(std::move(slots.error()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!passes((*slots)[i], policies, filter)) continue;
    out.push_back(batch[i]);
    // Stopping inside the batch keeps `out` from ever holding more than `target` ids.
    if (out.size() >= target) return true;
  }
  return false;
}

Status count_label_filter_batch(const ReadView& view, SeqNo read_seq, std::span<const CompiledPrunePolicy> policies,
                                const ResolvedNodeLabelFilter& filter, std::span<const NodeId> batch,
                                std::uint64_t& counter) {
  if (batch.empty()) return {};
  if (Status go_on = check_stop(); !go_on) return go_on;
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(batch);
  if (!slots) return fail(std::move(slots.error()));
  for (const NodeMetadataSlot& slot : *slots) {
    if (passes(slot, policies, filter)) ++counter;
  }
  return {};
}

// Runs the merged scan of `labels` in batches of `batch_size`, verifying each into `out` until it holds
// `target` ids.
Status scan_verified_node_ids(const ReadView& view, SeqNo read_seq, std::span<const LabelId> labels,
                     const ResolvedNodeLabelFilter& filter, std::span<const CompiledPrunePolicy> policies,
                     std::optional<NodeId> after, std::uint64_t target, std::uint64_t batch_size,
                     std::vector<NodeId>& out) {
  auto scan = MergedLabelScan::open(view, read_seq, labels, after);
  if (!scan) return fail(std::move(scan.error()));
  std::vector<NodeId> batch;
  // The reservation is capped at 4096, so a very large `batch_size` does not allocate up front.
  batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, 4096)));
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    if (*id) batch.push_back(**id);
    // A batch is verified when it is full, or at the end of the scan if anything is left. With
    // batch size 256 and 600 candidates, batches of 256, 256 and 88 are verified.
    if (batch.size() >= batch_size || (!*id && !batch.empty())) {
      auto reached = verify_label_filter_batch(view, read_seq, policies, filter, batch, out, target);
      if (!reached) return fail(std::move(reached.error()));
      // Once `target` is reached, the scan stops without reading further candidates.
      if (*reached) return {};
      batch.clear();
    }
    if (!*id) return {};
  }
}

Result<std::vector<NodeId>> node_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label) {
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  // A one-label set under All makes `scan_labels_of` scan that label directly.
  auto labels = NodeLabelSet::from_ids(std::span<const LabelId>(&label, 1));
  if (!labels) return fail(std::move(labels.error()));
  return node_ids_by_label_filter(view, read_seq, ResolvedNodeLabelFilter::of_labels(LabelFilterMode::All, *labels),
                                  policies);
}

Result<std::vector<NodeRecord>> get_nodes_by_labels(const ReadView& view, SeqNo read_seq, LabelId label) {
  auto ids = node_ids_by_label(view, read_seq, label);
  if (!ids) return fail(std::move(ids.error()));
  auto records = SourceList::of_view(view, read_seq).nodes_by_ids(*ids);
  if (!records) return fail(std::move(records.error()));
  std::vector<NodeRecord> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    // Ids that have no record in the result are left out, and the rest keep id order.
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<NodeId>> node_ids_by_label_filter(const ReadView& view, SeqNo read_seq,
                                                     const ResolvedNodeLabelFilter& filter,
                                                     std::span<const CompiledPrunePolicy> policies) {
  std::vector<NodeId> out;
  switch (filter.kind) {
    case ResolvedNodeLabelFilter::Kind::NoNodes:
      return out;
    case ResolvedNodeLabelFilter::Kind::AllNodes: {
      auto candidates = every_candidate_node_id(view, read_seq);
      if (!candidates) return fail(std::move(candidates.error()));
      for (std::size_t at = 0; at < candidates->size(); at += kVerifyBatch) {
        const std::size_t n = std::min<std::size_t>(kVerifyBatch, candidates->size() - at);
        // The default target keeps every passing id; candidates go through in chunks of
        // `kVerifyBatch`.
        auto done = verify_label_filter_batch(view, read_seq, policies, filter,
                                              std::span<const NodeId>(candidates->data() + at, n), out);
        if (!done) return fail(std::move(done.error()));
      }
      return out;
    }
    case ResolvedNodeLabelFilter::Kind::Labels:
      break;
  }
  auto labels = scan_labels_of(view, read_seq, filter);
  if (!labels) return fail(std::move(labels.error()));
  // With no start point and no target, the whole merged scan is verified into `out`.
  if (auto scanned = scan_verified_node_ids(view, read_seq, *labels, filter, policies, std::nullopt, UINT64_MAX,
                                            kVerifyBatch, out);
      !scanned) {
    return fail(std::move(scanned.error()));
  }
  return out;
}

Result<std::uint64_t> count_nodes_by_labels(const ReadView& view, SeqNo read_seq,
                                            const ResolvedNodeLabelFilter& filter) {
  // NoNodes answers 0 before the policies are compiled, so the clock is never read.
  if (filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return std::uint64_t{0};
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  if (filter.kind == ResolvedNodeLabelFilter::Kind::AllNodes) {
    // AllNodes is counted by building the full verified id list and taking its size.
    auto ids = node_ids_by_label_filter(view, read_seq, filter, policies);
    if (!ids) return fail(std::move(ids.error()));
    return static_cast<std::uint64_t>(ids->size());
  }
  auto labels = scan_labels_of(view, read_seq, filter);
  if (!labels) return fail(std::move(labels.error()));
  auto scan = MergedLabelScan::open(view, read_seq, *labels);
  if (!scan) return fail(std::move(scan.error()));
  std::uint64_t counter = 0;
  std::vector<NodeId> batch;
  batch.reserve(kVerifyBatch);
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    if (*id) batch.push_back(**id);
    // This follows the same flush rule as `scan_verified_node_ids`, but with no target: every
    // batch is counted until the scan ends.
    if (batch.size() >= kVerifyBatch || (!*id && !batch.empty())) {
      if (auto counted = count_label_filter_batch(view, read_seq, policies, filter, batch, counter); !counted) {
        return fail(std::move(counted.error()));
      }
      batch.clear();
    }
    if (!*id) return counter;
  }
}

}  // namespace velvaroot
