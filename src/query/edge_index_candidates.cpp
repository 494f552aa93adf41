/*
 * Gathers candidate edge id lists for index-backed edge sources, reading the view's memtables
 * first and then its segments, in the order the view lists them. Each collector works against a
 * limit one past the caller's cap, computed with saturation, and an answer with no id list stands
 * for Unbounded, so the caller must not treat a partial set as complete. An id seen in a newer
 * memtable, or rejected by edge_id_shadowed for a segment, is not taken from an older source. Each
 * finished list is sorted and deduplicated before it is checked against the cap again, and a
 * sidecar that cannot serve turns into an unbounded answer with a failure notice rather than an
 * error.
 */
#include "query/edge_index_candidates.hpp"

#include <algorithm>
#include <cmath>

#include "common/saturating.hpp"
#include "engine/read/merged_iteration.hpp"
#include "engine/read/source_list.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_scans.hpp"
#include "query/index_lookups.hpp"
#include "query/read_sources.hpp"
#include "segment/edge_field_index_lookups.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Largest number of range entries asked of one memtable iterator or sidecar lookup call;
// read_edge_range_entries lowers it to stop + 1 when that is smaller.
constexpr std::uint64_t kEdgeRangePage = 512;
// Largest page of equality postings read from a segment sidecar at once; a smaller remaining
// budget shrinks the page.
constexpr std::uint64_t kEdgeEqualityPage = 256;

// An absent bound leaves that side open, and a value equal to an exclusive bound fails: with lower
// 5 exclusive and upper 9 inclusive, 5 is out and 9 is in.
template <class T>
bool within(T value, const RangeBoundFlags<T>& b) noexcept {
  if (b.lower && (value < *b.lower || (value == *b.lower && !b.lower_inclusive))) return false;
  if (b.upper && (value > *b.upper || (value == *b.upper && !b.upper_inclusive))) return false;
  return true;
}

// The field a time source tests and the component that indexes it.
struct TimeField {
  // Name of the segment component searched for this field.
  std::string_view component;
  // Reads the field from a memtable edge header.
  std::int64_t (*of_header)(const EdgeHeader&);
  // Reads the same field from a segment edge metadata row, used when a segment is scanned instead
  // of searched.
  std::int64_t (*of_row)(const EdgeMetadataRow&);
};
// Any value other than ValidFrom and ValidTo is read as updated_at, through the updated_at
// component.
TimeField time_field(EdgeTimeField field) {
  switch (field) {
    case EdgeTimeField::ValidFrom:
      return {"edge_valid_from_index", [](const EdgeHeader& r) { return r.valid_from; },
              [](const EdgeMetadataRow& r) { return r.valid_from; }};
    case EdgeTimeField::ValidTo:
      return {"edge_valid_to_index", [](const EdgeHeader& r) { return r.valid_to; },
              [](const EdgeMetadataRow& r) { return r.valid_to; }};
    default:
      return {"edge_updated_at_index", [](const EdgeHeader& r) { return r.updated_at; },
              [](const EdgeMetadataRow& r) { return r.updated_at; }};
  }
}

// True when any memtable before position k, and so newer than memtable k, has the edge in a state
// other than Absent at the sequence, a deletion included, so the older copy must not be listed.
bool shadowed_by_newer_memtable(const std::vector<std::shared_ptr<const Memtable>>& memtables, std::size_t k,
                                EdgeId id, SeqNo seq) {
  for (std::size_t newer = 0; newer < k; ++newer) {
    if (memtables[newer]->edge_presence_at(id, seq) != EdgePresence::Absent) return true;
  }
  return false;
}

// Candidate bounds are inclusive: equal numbers of every kind share one key, and the exact bound is applied
// when each candidate is verified.
}  // namespace

// Forwards to the segment's own check of the named time component.
bool segment_has_edge_time_index(const SegmentReader& segment, std::string_view name) {
  return segment.segment_has_edge_time_index(name);
}

// Forwards to build_index_failure_notice with the same arguments.
std::optional<IndexFailureNotice> index_failure_notice_for_kind(const ReadView& view, std::uint64_t index_id,
                                                                SecondaryIndexKind kind,
                                                                const std::optional<EngineError>& error) {
  return build_index_failure_notice(view, index_id, kind, error);
}

// Turns an optional notice into a list of zero or one.
std::vector<IndexFailureNotice> failure_notice_list(std::optional<IndexFailureNotice> notice) {
  std::vector<IndexFailureNotice> out;
  if (notice) out.push_back(std::move(*notice));
  return out;
}

// The materialization must be a weight range or a time range: the label is read through whichever
// pointer is set, and a weight source gets the updated_at field, which its checks never use.
Result<SourceCandidates> edge_metadata_range_candidates(const QueryReadContext& ctx, const EdgeLegalSource& source,
                                                        std::uint64_t cap) {
  const auto* weight = std::get_if<EdgeMaterializeWeightRange>(&source.materialization);
  const auto* time = std::get_if<EdgeMaterializeTimeRange>(&source.materialization);
  const std::optional<LabelId> label = weight != nullptr ? weight->label : time->label;
  const TimeField field = time_field(time != nullptr ? time->field : EdgeTimeField::UpdatedAt);
  auto header_in_range = [&](const EdgeHeader& r) {
    if (label && r.label_id != *label) return false;
    if (weight != nullptr) return !std::isnan(r.weight) && within(r.weight, weight->bounds);
    return within(field.of_header(r), time->bounds);
  };
  auto row_in_range = [&](const EdgeMetadataRow& r) {
    if (label && r.label_id != *label) return false;
    if (weight != nullptr) return !std::isnan(r.weight) && within(r.weight, weight->bounds);
    return within(field.of_row(r), time->bounds);
  };
  // Saturating, so a cap at the integer maximum cannot wrap to zero; holding stop ids proves more
  // than cap candidates exist, e.g. cap 100 stops at 101.
  const std::uint64_t stop = saturating::add(cap, 1);
  SourceCandidates unbounded;
  std::vector<EdgeId> ids;
  std::vector<EdgeId> found;
  const auto memtables = view_memtables(ctx);
  for (std::size_t k = 0; k < memtables.size(); ++k) {
    // Every edge present at the read sequence, one lock hold a step: memtables are small, and the walk
    // stops once the cap is passed.
    EdgeIdScanCursor cursor = EdgeIdScanCursor::over_memtable(memtables[k], ctx.read_seq);
    while (true) {
      auto next = cursor.next();
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      const std::optional<EdgeHeader> header = memtables[k]->edge_header_at(**next, ctx.read_seq);
      if (!header || !header_in_range(*header)) continue;
      // The newest memtable, k == 0, has nothing newer that could shadow it.
      if (k > 0 && shadowed_by_newer_memtable(memtables, k, header->id, ctx.read_seq)) continue;
      ids.push_back(header->id);
      // The list may still hold repeats here, so stopping early can only err toward Unbounded.
      if (ids.size() >= stop) return unbounded;
    }
  }
  const auto& segments = ctx.view.sources().segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SegmentReader* segment = segments[i].get();
    // Null slots and segments without edges add nothing.
    if (segment == nullptr || segment->edge_count() == 0) continue;
    found.clear();
    // The index readers append at most stop ids into found and return false when their index
    // cannot answer for this segment.
    const bool indexed = weight != nullptr
                             ? segment_edge_weight_index_ids(*segment, label, weight->bounds, stop, found)
                             : segment_edge_time_index_ids(*segment, field.component, label, time->bounds, stop, found);
    if (!indexed) {
      // Not usable here, or found damaged just now: this segment's metadata rows decide. Ids the failed
      // read already gave stay; the final sort removes repeats.
      for (std::uint64_t row = 0; row < segment->edge_count() && found.size() < stop; ++row) {
        auto r = segment->edge_metadata_row(row);
        if (!r) return fail(std::move(r.error()));
        if (row_in_range(*r)) found.push_back(r->id);
      }
    }
    // A read that filled its limit may have left in-range entries unread.
    if (found.size() >= stop) return unbounded;
    for (EdgeId id : found) {
      // The segment's own deletions drop its ids; edge_id_shadowed then rejects ids that a source
      // newer than segment i already knows.
      if (segment->edge_deleted(id)) continue;
      auto shadowed = edge_id_shadowed(ctx.view, ctx.read_seq, id, i);
      if (!shadowed) return fail(std::move(shadowed.error()));
      if (!*shadowed) ids.push_back(id);
    }
    if (ids.size() >= stop) return unbounded;
  }
  // Memtables and segments can list the same id, so the true count is only known after sorting and
  // removing repeats.
  ids = ids_sort_dedup(std::move(ids));
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

// Serves property equality sources: each hash's postings are read from every memtable and then
// from every segment sidecar of index m.index_id.
Result<SourceCandidates> edge_property_equality_candidates(const QueryReadContext& ctx,
                                                           const EdgeMaterializePropertyEquality& m,
                                                           std::uint64_t cap) {
  SourceCandidates unbounded;
  std::vector<EdgeId> ids;
  // The budget is what may still be read before the source is proven to pass the cap: it starts at
  // cap + 1 and falls by every posting read, so cap 10 with 4 ids from the first memtable leaves
  // 7.
  std::uint64_t budget = saturating::add(cap, 1);
  const auto memtables = view_memtables(ctx);
  for (std::size_t k = 0; k < memtables.size(); ++k) {
    for (const std::uint64_t hash : m.hashes) {
      const std::vector<std::uint64_t> found =
          memtables[k]->equality_index_ids_for_hash_at(m.index_id, hash, ctx.read_seq, budget);
      // A memtable answer that used the whole budget may have been cut short, so no complete list
      // can be claimed.
      if (found.size() >= budget) return unbounded;
      budget -= found.size();
      for (EdgeId id : found) {
        if (k == 0 || !shadowed_by_newer_memtable(memtables, k, id, ctx.read_seq)) ids.push_back(id);
      }
      if (ids.size() > cap) return unbounded;
    }
  }
  // Segments, newest first: each value's postings in pages of at most 256, so that the budget is checked
  // often and the sidecar's mutex is held briefly. The budget counts every posting a page consumed, the
  // deleted and shadowed ones too, so the source stops early, never late.
  const auto& segments = ctx.view.sources().segments;
  std::vector<EdgeId> page;
  // With no hashes there is nothing to look up, and the empty list from the memtable loop stands.
  for (std::size_t i = 0; i < segments.size() && !m.hashes.empty(); ++i) {
    const auto& segment = segments[i];
    if (!segment) continue;
    const auto handle = view_segment_sidecars(ctx, segment);
    // Any sidecar that cannot serve ends the source as Unbounded with its failure notice attached.
    auto unusable = [&](std::optional<EngineError> error) {
      unbounded.notices =
          failure_notice_list(index_failure_notice_for_kind(ctx.view, m.index_id, SecondaryIndexKind::Equality, error));
      return unbounded;
    };
    for (const std::uint64_t hash : m.hashes) {
      std::uint64_t start = 0;
      for (;;) {
        if (budget == 0) return unbounded;
        // At most the remaining budget, and never more than one page.
        const std::uint64_t asked = std::min(budget, kEdgeEqualityPage);
        auto read = handle->equality_sidecar_postings_page(m.index_id, IndexTargetSide::Edge, hash, start, asked,
                                                           segment->deleted_edge_ids(), page);
        if (!read) return unusable(std::move(read.error()));
        // A read that returns nothing and no error also counts as a sidecar that cannot serve.
        if (!*read) return unusable(std::nullopt);
        // next is the posting position after this page, so consumed counts every posting passed
        // over, including those the deleted-id set kept out of page.
        const std::uint64_t consumed = (*read)->next - start;
        const std::uint64_t before = budget;
        // Clamped so the budget cannot wrap below zero.
        budget -= std::min(consumed, budget);
        for (EdgeId id : page) {
          auto shadowed = edge_id_shadowed(ctx.view, ctx.read_seq, id, i);
          if (!shadowed) return fail(std::move(shadowed.error()));
          if (!*shadowed) ids.push_back(id);
        }
        if (ids.size() > cap) return unbounded;
        if ((*read)->done) break;
        // A page that took all the budget allowed leaves postings unread: no complete list.
        if (consumed >= before) return unbounded;
        // The same hash resumes at the first unread posting.
        start = (*read)->next;
      }
    }
  }
  ids = ids_sort_dedup(std::move(ids));
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

// Returns ids as they are found, with repeats and without shadowing checks; callers sort,
// deduplicate and verify them.
EdgeRangeRead read_edge_range_entries(const QueryReadContext& ctx, std::uint64_t index_id,
                                      const std::optional<RangeBound>& lo, const std::optional<RangeBound>& hi,
                                      std::uint64_t stop) {
  // Both the memtable iterators and the sidecar lookups take these same converted bounds.
  const std::optional<RangeKeyBound> lower = range_candidate_bound(lo);
  const std::optional<RangeKeyBound> upper = range_candidate_bound(hi);
  std::vector<std::uint64_t> ids;
  auto unusable = [&](std::optional<EngineError> error) {
    return EdgeRangeRead{std::nullopt,
                         index_failure_notice_for_kind(ctx.view, index_id, SecondaryIndexKind::Range, error)};
  };
  // Every segment must be able to answer before anything is read.
  std::vector<std::shared_ptr<const SegmentIndexSidecars>> handles;
  for (const auto& segment : ctx.view.sources().segments) {
    if (!segment) continue;
    // Each handle is kept for the read loop below, in segment order.
    handles.push_back(view_segment_sidecars(ctx, segment));
    auto usable = handles.back()->open_range_sidecar(index_id, IndexTargetSide::Edge);
    if (!usable) return unusable(std::move(usable.error()));
    if (!*usable) return unusable(std::nullopt);
  }
  // A small stop is served in one page: stop 20 asks for 21 entries, while a large stop asks for
  // 512 at a time.
  const std::uint64_t page = std::min(saturating::add(stop, 1), kEdgeRangePage);
  for (const auto& memtable : view_memtables(ctx)) {
    RangeIndexIter iter = RangeIndexIter::over_memtable(memtable, index_id, ctx.read_seq, lower, upper, page);
    // Reads until more than stop ids are held or the iterator yields something other than an item.
    while (ids.size() <= stop) {
      auto step = iter.next();
      if (!step) return unusable(std::move(step.error()));
      if (step->kind != RangeIndexStep::Kind::Item) break;
      ids.push_back(step->item.id);
    }
    // Passing stop in a memtable already settles the answer as over the limit, so no segment is
    // read.
    if (ids.size() > stop) return EdgeRangeRead{std::move(ids), std::nullopt};
  }
  for (const auto& handle : handles) {
    std::optional<RangeEntryKey> resume;
    while (ids.size() <= stop) {
      auto got = handle->edge_range_sidecar_lookup(index_id, lower, upper, resume, page);
      if (!got) return unusable(std::move(got.error()));
      if (!*got) return unusable(std::nullopt);
      if ((*got)->empty()) break;
      for (const RangeEntryKey& e : **got) ids.push_back(e.id);
      // A short page means the sidecar has no more entries in range.
      if ((*got)->size() < page) break;
      // The next lookup resumes after the last key returned.
      resume = (*got)->back();
    }
    // Once past stop, the remaining segments are left unread; the oversize list tells the caller
    // the source is unbounded.
    if (ids.size() > stop) break;
  }
  return EdgeRangeRead{std::move(ids), std::nullopt};
}

// Reads with stop equal to the cap, so a list longer than the cap means the read stopped early.
Result<SourceCandidates> edge_property_range_candidates(const QueryReadContext& ctx,
                                                        const EdgeMaterializePropertyRange& m, std::uint64_t cap) {
  EdgeRangeRead read = read_edge_range_entries(ctx, m.index_id, m.lower, m.upper, cap);
  SourceCandidates out;
  // The notice is attached whether or not a list came back.
  out.notices = failure_notice_list(std::move(read.notice));
  // A read that passed the cap stopped early: it is no complete list.
  if (!read.ids || read.ids->size() > cap) return out;
  // Entries are per version: an id whose newest version lies outside the range, or which a newer source
  // deleted, is dropped by verification.
  out.ids = ids_sort_dedup(std::move(*read.ids));
  return out;
}

}  // namespace velvaroot
