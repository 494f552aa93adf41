/*
 * Merges one edge label's candidate ids from every source in ascending order with a min-heap of
 * per-source cursors. Batches of candidates are then checked against each edge's newest metadata
 * and its endpoints' visibility. run_edge_label_scan drives the lazy scan into batches, and
 * verify_edge_label_batch filters each batch, sharing one endpoint cache and one compiled policy
 * set per run. Paged reads stop once the target count of verified ids is reached; the whole
 * listing instead gathers ids source by source and verifies all of them.
 */
#include "engine/read/edge_label_scans.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

Result<EdgeLabelScan> EdgeLabelScan::open(const SourceList& sources, LabelId label, std::optional<EdgeId> after) {
  EdgeLabelScan scan;
  scan.label_ = label;
  scan.read_seq_ = sources.read_seq();
  // One cursor per memtable plus at most one per segment.
  scan.cursors_.reserve(1 + sources.frozen().size() + sources.segments().size());
  // Memtable cursors resume by id: `last` starts at `after`, and each step asks for the next id
  // after it.
  scan.cursors_.push_back(Cursor{&sources.active(), nullptr, {}, 0, after});
  for (const FlushEpoch& epoch : sources.frozen()) {
    scan.cursors_.push_back(Cursor{epoch.memtable.get(), nullptr, {}, 0, after});
  }
  for (const auto& segment : sources.segments()) {
    auto list = segment->edge_label_postings(label);
    if (!list) return fail(std::move(list.error()));
    // A segment with no postings for the label gets no cursor; memtables always get one.
    if (!*list) continue;
    Cursor cursor{nullptr, segment.get(), **list, 0, std::nullopt};
    if (after) {
      // A segment cursor starts at the posting position the segment gives for `after`.
      auto first = segment->edge_label_posting_lower_bound(cursor.list, *after);
      if (!first) return fail(std::move(first.error()));
      cursor.position = *first;
    }
    scan.cursors_.push_back(cursor);
  }
  scan.heap_.reserve(scan.cursors_.size());
  for (std::size_t i = 0; i < scan.cursors_.size(); ++i) {
    auto first = scan.advance(scan.cursors_[i]);
    if (!first) return fail(std::move(first.error()));
    // Heap entries pair each cursor's head with its index; std::greater makes the heap a min-heap,
    // and ties on id break by cursor index.
    if (*first) scan.heap_.push_back({**first, i});
  }
  std::make_heap(scan.heap_.begin(), scan.heap_.end(), std::greater<>());
  return scan;
}

Result<std::optional<EdgeId>> EdgeLabelScan::advance(Cursor& cursor) const {
  if (cursor.memtable != nullptr) {
    std::optional<EdgeId> id = cursor.memtable->next_edge_id_after(label_, read_seq_, cursor.last);
    // `last` is the resume point for the next call.
    if (id) cursor.last = id;
    return id;
  }
  for (;;) {
    auto id = cursor.segment->edge_label_posting_at(cursor.list, cursor.position);
    if (!id) return fail(std::move(id.error()));
    if (!*id) return std::optional<EdgeId>();
    // The position moves past every id read, including those this segment's tombstones delete, so
    // the loop ends at the posting list's end.
    ++cursor.position;
    if (!cursor.segment->edge_deleted(**id)) return *id;
  }
}

Result<std::optional<EdgeId>> EdgeLabelScan::next() {
  // An interrupted call ends its scan however the ids are consumed.
  if (Status go_on = stop_poll_.tick(); !go_on) return fail(std::move(go_on.error()));
  // Pops the smallest head, refills the heap from the same cursor, then returns that id.
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const Head top = heap_.back();
    heap_.pop_back();
    auto following = advance(cursors_[top.cursor]);
    if (!following) return fail(std::move(following.error()));
    if (*following) {
      heap_.push_back({**following, top.cursor});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    // The same edge listed by two sources comes out once.
    if (last_ && *last_ == top.id) continue;
    last_ = top.id;
    return std::optional<EdgeId>(top.id);
  }
  return std::optional<EdgeId>();
}

std::uint64_t edge_label_scan_batch(std::optional<std::uint64_t> limit) noexcept {
  // Worked: limit 10 gives 4 x 11 = 44 ids per batch; a large limit is capped at kVerifyBatch, and
  // the saturating steps keep a limit near the maximum from wrapping.
  if (!limit || *limit == 0) return kVerifyBatch;
  return std::min(saturating_mul_u64(4, saturating_add_u64(*limit, 1)), kVerifyBatch);
}

Status run_edge_label_scan(const SourceList& sources, LabelId label, std::optional<EdgeId> after,
                           std::uint64_t batch_size, FunctionRef<Result<bool>(std::span<const EdgeId>)> verify_batch) {
  // A batch size of 0 is raised to 1 so batches can fill.
  batch_size = std::max<std::uint64_t>(batch_size, 1);
  auto scan = EdgeLabelScan::open(sources, label, after);
  if (!scan) return fail(std::move(scan.error()));
  std::vector<EdgeId> batch;
  // The reserve is capped at kVerifyBatch whatever batch_size asks for.
  batch.reserve(static_cast<std::size_t>(std::min(batch_size, kVerifyBatch)));
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    if (*id) batch.push_back(**id);
    // Hands over a full batch, or the final short one once the scan ends.
    if (batch.size() >= batch_size || (!*id && !batch.empty())) {
      auto done = verify_batch(batch);
      if (!done) return fail(std::move(done.error()));
      if (*done) return {};
      batch.clear();
    }
    if (!*id) return {};
  }
}

Result<bool> verify_edge_label_batch(const SourceList& sources, LabelId label, EndpointVisibilityCache& cache,
                                     std::span<const CompiledPrunePolicy> policies, std::span<const EdgeId> batch,
                                     std::vector<EdgeId>& out, std::uint64_t target) {
  // Already full, so there is no metadata read and no stop check.
  if (out.size() >= target) return true;
  // Edge label listings verify their ids here in batches: an interrupted call ends between two of them.
  if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
  auto metadata = sources.edge_metadata_by_ids(batch);
  if (!metadata) return fail(std::move(metadata.error()));
  for (std::optional<EdgeMetadata>& slot : *metadata) {
    // Metadata under another label means a newer source rewrote the edge; its slot is emptied so
    // it is neither judged nor returned.
    if (slot && slot->label_id != label) slot.reset();
  }
  // The endpoints of all remaining entries are cached in one step before any id is taken.
  if (Status seen = check_edge_endpoints_visible(cache, sources, *metadata, policies); !seen) {
    return fail(std::move(seen.error()));
  }
  for (const std::optional<EdgeMetadata>& slot : *metadata) {
    if (!slot || !edge_endpoints_visible(cache, *slot)) continue;
    out.push_back(slot->id);
    // Stops mid-batch at target, so a call never pushes `out` past target.
    if (out.size() >= target) return true;
  }
  return false;
}

namespace {

// The verified ids of the scan after `after`, in id order, until `target` of them are held.
Result<std::vector<EdgeId>> verified_edge_ids(const ReadView& view, SeqNo read_seq, LabelId label,
                                              std::optional<EdgeId> after, std::uint64_t batch,
                                              std::uint64_t target) {
  const SourceList sources = SourceList::of_view(view, read_seq);
  // Compiled once, so every batch of the run is judged by the same clock reading.
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  EndpointVisibilityCache cache;
  std::vector<EdgeId> out;
  Status run = run_edge_label_scan(sources, label, after, batch, [&](std::span<const EdgeId> ids) {
    return verify_edge_label_batch(sources, label, cache, policies, ids, out, target);
  });
  if (!run) return fail(std::move(run.error()));
  return out;
}

}  // namespace

Result<std::vector<EdgeId>> edge_ids_by_label(const ReadView& view, SeqNo read_seq, LabelId label) {
  // Source order: the active memtable's ids, then each older source's further ids, each list ascending.
  const SourceList sources = SourceList::of_view(view, read_seq);
  std::vector<EdgeId> listed;
  // `taken` keeps only the first listing of an id, so later sources add only ids not seen yet.
  IdSet taken;
  // Gathering a large label's ids into the set takes as long as verifying a good part of them: an
  // interrupted call ends here too.
  StopPoll stop_poll;
  auto take = [&](const std::vector<EdgeId>& ids) -> Status {
    for (EdgeId id : ids) {
      if (Status go_on = stop_poll.tick(); !go_on) return go_on;
      if (taken.insert(id).second) listed.push_back(id);
    }
    return {};
  };
  if (Status ok = take(sources.active().edge_ids_with_label_at(label, read_seq)); !ok) {
    return fail(std::move(ok.error()));
  }
  for (const FlushEpoch& epoch : sources.frozen()) {
    if (Status ok = take(epoch.memtable->edge_ids_with_label_at(label, read_seq)); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  for (const auto& segment : sources.segments()) {
    // Each segment's listing already leaves out the edges that segment itself deletes.
    auto ids = segment->edge_label_ids_excluding(label, segment->deleted_edge_ids());
    if (!ids) return fail(std::move(ids.error()));
    if (Status ok = take(*ids); !ok) return fail(std::move(ok.error()));
  }
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  EndpointVisibilityCache cache;
  std::vector<EdgeId> out;
  // Verifies in kVerifyBatch slices with no target, so every listed id is judged and the bool
  // answer goes unused.
  for (std::size_t at = 0; at < listed.size(); at += kVerifyBatch) {
    const std::size_t n = std::min<std::size_t>(kVerifyBatch, listed.size() - at);
    auto verified = verify_edge_label_batch(sources, label, cache, policies,
                                            std::span<const EdgeId>(listed.data() + at, n), out);
    if (!verified) return fail(std::move(verified.error()));
  }
  return out;
}

Result<IdPage> edge_ids_by_label_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                       const IdPageRequest& page) {
  const PageScanSizing sizing = page_scan_sizing(page);
  // The scan batch is sized from the page bound, and verification stops at the sizing target;
  // cut_page then forms the page from those ids.
  auto ids = verified_edge_ids(view, read_seq, label, page.after, edge_label_scan_batch(page.bound()), sizing.target);
  if (!ids) return fail(std::move(ids.error()));
  return cut_page(std::move(*ids), page);
}

Result<std::vector<EdgeRecord>> found_edge_records(const ReadView& view, SeqNo read_seq,
                                                   std::span<const EdgeId> ids) {
  // One merged lookup covers all ids; absent records are dropped and list order is kept.
  auto records = SourceList::of_view(view, read_seq).edges_by_ids(ids);
  if (!records) return fail(std::move(records.error()));
  std::vector<EdgeRecord> out;
  out.reserve(records->size());
  for (auto& record : *records) {
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace velvaroot
