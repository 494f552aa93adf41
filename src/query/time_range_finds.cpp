/*
 * Finds the nodes of one label whose updated_at lies in a range, paged by id. Each segment's
 * timestamp index is binary-searched for the first entry at (label, from_ms) and read until the
 * label changes or the time passes to_ms. The memtables give cursors over their own indexes. A
 * merged scan yields candidates after `page.after` in ascending order. These are verified in
 * batches against the newest metadata, and nodes a prune policy matches are dropped. The page is
 * then cut from the matches.
 */
#include "query/time_range_finds.hpp"

#include <algorithm>
#include <utility>

#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Each entry is a 4-byte label, an 8-byte time and an 8-byte node id, after an 8-byte count
// header.
constexpr std::uint64_t kEntrySize = 20;

// Answers whether entry i sorts before (label, from_ms): it has a lower label, or the same label
// with an earlier time. This is the predicate of the lower-bound search.
Result<bool> entry_below(PayloadBytes index, std::uint64_t i, LabelId label, std::int64_t from_ms) {
  // For example, entry 2 starts at 8 + 2 * 20 = 48.
  const std::uint64_t base = offset_add(8, offset_at(0, i, kEntrySize));
  auto entry_label = read_u32_at(index, base);
  if (!entry_label) return fail(std::move(entry_label.error()));
  if (*entry_label != label) return *entry_label < label;
  auto time = read_i64_at(index, offset_add(base, 4));
  if (!time) return fail(std::move(time.error()));
  return *time < from_ms;
}

}  // namespace

Result<std::vector<NodeId>> segment_nodes_by_time_range(PayloadBytes timestamp_index, LabelId label,
                                                        std::int64_t from_ms, std::int64_t to_ms,
                                                        const IdSet& deleted) {
  if (timestamp_index.size() < 8) {
    return fail(EngineError::corrupt_record("timestamp index missing or truncated (< 8 bytes)"));
  }
  auto count = read_u64_at(timestamp_index, 0);
  if (!count) return fail(std::move(count.error()));
  std::uint64_t lo = 0;
  std::uint64_t hi = *count;
  // `lo` ends at the first entry not below (label, from_ms). With entries (1,10), (2,5), (2,20),
  // (2,40), (3,0), label 2 and from 15, it stops at index 2.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto below = entry_below(timestamp_index, mid, label, from_ms);
    if (!below) return fail(std::move(below.error()));
    if (*below) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<NodeId> ids;
  for (std::uint64_t i = lo; i < *count; ++i) {
    const std::uint64_t base = offset_add(8, offset_at(0, i, kEntrySize));
    auto entry_label = read_u32_at(timestamp_index, base);
    if (!entry_label) return fail(std::move(entry_label.error()));
    if (*entry_label != label) break;
    auto time = read_i64_at(timestamp_index, offset_add(base, 4));
    if (!time) return fail(std::move(time.error()));
    // The entries are sorted by time within a label, so the first time past to_ms ends the run.
    // With to 30, the example above yields only (2,20).
    if (*time > to_ms) break;
    auto id = read_u64_at(timestamp_index, offset_add(base, 12));
    if (!id) return fail(std::move(id.error()));
    if (!deleted.contains(*id)) ids.push_back(*id);
  }
  // Within the run, ids are ordered by time, not by id. Sorting gives the ascending order the id
  // cursor needs.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<IdPage> find_nodes_by_time_range(const ReadView& view, SeqNo read_seq, LabelId label, std::int64_t from_ms,
                                        std::int64_t to_ms, const IdPageRequest& page) {
  // An inverted range matches nothing and reads no source.
  if (to_ms < from_ms) return IdPage{};
  const PublishedReadSources& sources = view.sources();
  const SourceList list = SourceList::of_view(view, read_seq);
  // Every candidate is verified against the node's newest metadata, which settles deletions exactly. A
  // union of every source's tombstones would also drop a node deleted in an older source and written
  // again in a newer one, so no source's deletions are subtracted up front.
  //
  // Memtables step through their label and time indexes a chunk at a time; a segment's run of its timestamp
  // index is read whole (it is as long as the range, not the label).
  std::vector<LabelScanCursor> cursors;
  // The reserve is for one cursor for the active memtable, one per frozen memtable and one per
  // segment.
  cursors.reserve(1 + sources.frozen.size() + sources.segments.size());
  cursors.push_back(
      LabelScanCursor::over_memtable_time_range(*sources.active_memtable, read_seq, label, from_ms, to_ms));
  for (const FlushEpoch& epoch : sources.frozen) {
    cursors.push_back(LabelScanCursor::over_memtable_time_range(*epoch.memtable, read_seq, label, from_ms, to_ms));
  }
  for (const auto& segment : sources.segments) {
    auto ids = segment_nodes_by_time_range(segment->timestamp_index_payload(), label, from_ms, to_ms,
                                           segment->deleted_node_ids());
    if (!ids) return fail(std::move(ids.error()));
    cursors.push_back(LabelScanCursor::over_ids(std::move(*ids)));
  }
  auto scan = MergedLabelScan::over(std::move(cursors), page.after);
  if (!scan) return fail(std::move(scan.error()));
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);

  // Verifies candidates in order, appending the matches to `out` until it holds `target`.
  auto verify_into = [&](const std::vector<NodeId>& candidates, std::vector<NodeId>& out,
                         std::uint64_t target) -> Result<bool> {
    // The candidates are copied because the verifier takes its vector by value, and the original
    // order is walked again below.
    auto valid = verify_node_time_range_candidates(list, read_seq, std::vector<NodeId>(candidates), label, from_ms,
                                                   to_ms);
    if (!valid) return fail(std::move(valid.error()));
    IdSet passing(valid->begin(), valid->end());
    // The metadata lookup is skipped when there is no policy or nothing passed.
    if (!policies.empty() && !valid->empty()) {
      auto slots = list.node_metadata_by_ids(*valid);
      if (!slots) return fail(std::move(slots.error()));
      for (std::size_t i = 0; i < valid->size(); ++i) {
        const NodeMetadataSlot& slot = (*slots)[i];
        // A node that a prune policy matches is hidden. Slot i belongs to valid id i.
        if (prune_policies_match_node(policies, slot.labels, slot.updated_at, slot.weight)) passing.erase((*valid)[i]);
      }
    }
    // Matches are appended in candidate order, which is ascending from the merged scan.
    for (NodeId id : candidates) {
      if (!passing.contains(id)) continue;
      out.push_back(id);
      if (out.size() >= target) return true;
    }
    return false;
  };

  // Gathers the scan's next candidates into `batch` (cleared first) until it holds `count` or the scan ends.
  auto gather = [&](std::vector<NodeId>& batch, std::uint64_t count) -> Status {
    batch.clear();
    while (batch.size() < count) {
      auto id = scan->next();
      if (!id) return fail(std::move(id.error()));
      // An empty result means the scan has ended.
      if (!*id) break;
      batch.push_back(**id);
    }
    return {};
  };

  const std::optional<std::uint64_t> limit = page.bound();
  std::vector<NodeId> candidates;
  std::vector<NodeId> out;
  // With no bound, every candidate is gathered and verified in one batch, and the page reports no
  // more.
  if (!limit) {
    if (auto gathered = gather(candidates, UINT64_MAX); !gathered) return fail(std::move(gathered.error()));
    auto done = verify_into(candidates, out, UINT64_MAX);
    if (!done) return fail(std::move(done.error()));
    return IdPage{std::move(out), false, 0};
  }
  const PageScanSizing sizing = page_scan_sizing(page);
  out.reserve(bounded_reserve(*limit));
  candidates.reserve(bounded_reserve(sizing.batch));
  for (;;) {
    if (auto gathered = gather(candidates, sizing.batch); !gathered) return fail(std::move(gathered.error()));
    if (candidates.empty()) break;
    auto reached = verify_into(candidates, out, sizing.target);
    if (!reached) return fail(std::move(reached.error()));
    // The loop stops when the target is reached or when the scan gave a short batch, which means
    // it is exhausted.
    if (*reached || candidates.size() < sizing.batch) break;
  }
  // Cutting the page after verification and pruning means it is cut only from real matches.
  return cut_page(std::move(out), page);
}

}  // namespace velvaroot
