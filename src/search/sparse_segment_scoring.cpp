/*
 * Keeps per-segment sparse search state and scores sparse queries against one segment, either
 * through its posting lists or by reading every row. sparse_segment_state hands out one shared
 * SparseSegmentState per live reader; sparse_accumulate_postings validates the posting files once,
 * finds the directory entries of the query's dimensions, then merges their lists by node id into
 * an accumulator of ascending-id sums. sparse_score_segment_candidates turns those sums into
 * collector offers after the shadow, scope, deletion, label and prune checks, while
 * sparse_scan_segment computes each row's dot product directly. Any posting failure other than an
 * interruption marks the postings unusable, and later accumulations then return at once.
 */
#include "search/sparse_segment_scoring.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "common/interrupt.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/segment_reader.hpp"
#include "vector/sparse_postings.hpp"

namespace velvaroot {

// ---- Per-segment state ---------------------------------------------------------------------------

namespace {

// The weak reference lets an entry outlive its reader without keeping it alive; the state itself
// is shared with every caller that asked for it.
struct StateEntry {
  std::weak_ptr<const SegmentReader> segment;
  std::shared_ptr<SparseSegmentState> state;
};

// Keyed by the reader's address and checked against a weak reference, so a new reader that reuses the
// address of a released one never inherits its state.
struct StateRegistry {
  // Guards both the map and sweep_at.
  std::mutex mutex;
  std::unordered_map<const SegmentReader*, StateEntry> entries;
  // Map size at which expired entries are swept before an insert.
  std::size_t sweep_at = 64;
};

// The function-local static makes the first construction thread-safe.
StateRegistry& state_registry() {
  static StateRegistry* registry = new StateRegistry();  // never destroyed: used until process exit
  return *registry;
}

// Clearing the flag first means any later sparse_accumulate_postings call on this state returns at
// once with nothing; both posting components are marked together on the reader with the same
// reason.
void mark_postings_corrupt(const SegmentReader& segment, SparseSegmentState& state, const std::string& reason) {
  state.clear_postings_usable();
  segment.mark_component_pair_corrupt(ComponentVariant::SparsePostingIndex, ComponentVariant::SparsePostings, reason);
}

// Reads of the posting directory and lists, which name the buffer they read.
Result<std::uint32_t> index_u32(PayloadBytes data, std::uint64_t offset) {
  // Written as two comparisons so nothing is added to the offset: with size 10 and offset 8, 10 -
  // 8 = 2 < 4 fails without computing offset + 4.
  if (offset > data.size() || data.size() - offset < 4) {
    return fail(EngineError::corrupt_record(
        fmt::format("u32 read at offset {} exceeds buffer length {}", offset, data.size())));
  }
  return load_le<std::uint32_t>(data.data() + offset);
}
Result<std::uint64_t> index_u64(PayloadBytes data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < 8) {
    return fail(EngineError::corrupt_record(
        fmt::format("u64 read at offset {} exceeds buffer length {}", offset, data.size())));
  }
  return load_le<std::uint64_t>(data.data() + offset);
}

// Directory entries sit after the header, each kSparsePostingIndexEntryBytes long.
std::uint64_t entry_offset(std::uint64_t i) noexcept {
  return offset_at(kSparsePostingIndexHeaderBytes, i, kSparsePostingIndexEntryBytes);
}

// First entry in [0, d) whose dimension is >= dim (or > dim with `upper`).
Result<std::uint64_t> dimension_bound(PayloadBytes index, std::uint64_t d, std::uint32_t dim, bool upper) {
  std::uint64_t lo = 0;
  std::uint64_t hi = d;
  // Example with entry dimensions [3, 5, 5, 9] and dim 5: the lower bound gives 1, the upper bound
  // gives 3, so [1, 3) are the entries equal to 5.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto at = index_u32(index, entry_offset(mid));
    if (!at) return fail(std::move(at.error()));
    if (upper ? *at <= dim : *at < dim) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A directory entry that matched a query dimension, with that dimension's query weight.
struct MatchedEntry {
  std::uint64_t entry = 0;
  float query_weight = 0.0f;
};

// A matched list's postings: [begin, end) of the postings payload, inside it.
struct ListRange {
  std::uint32_t dimension = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  float query_weight = 0.0f;
};

// An entry is read as a u32 dimension at +0, a u64 byte offset at +4 and a u32 posting count at
// +12; the end is checked for overflow and against the postings payload before any posting is
// read.
Result<ListRange> list_range(PayloadBytes index, PayloadBytes postings, const MatchedEntry& match) {
  const std::uint64_t at = entry_offset(match.entry);
  auto dimension = index_u32(index, at);
  if (!dimension) return fail(std::move(dimension.error()));
  auto offset = index_u64(index, offset_add(at, 4));
  if (!offset) return fail(std::move(offset.error()));
  auto count = index_u32(index, offset_add(at, 12));
  if (!count) return fail(std::move(count.error()));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(*offset, kSparsePostingBytes * *count, &end)) {
    return fail(EngineError::corrupt_record("sparse posting range overflow"));
  }
  if (end > postings.size()) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse posting range [{}, {}) exceeds buffer length {}", *offset, end, postings.size())));
  }
  return ListRange{*dimension, *offset, end, match.query_weight};
}

// Each posting is a u64 node id followed by f32 weight bits at +8; neither function checks bounds,
// so p must lie inside a range from list_range.
NodeId posting_id(PayloadBytes postings, std::uint64_t p) noexcept { return load_le<std::uint64_t>(postings.data() + p); }
float posting_weight(PayloadBytes postings, std::uint64_t p) noexcept {
  return std::bit_cast<float>(load_le<std::uint32_t>(postings.data() + p + 8));
}

// The checks of one posting, `previous` being the node id of the list's posting before it.
Status check_posting(const ListRange& list, NodeId id, float weight, std::optional<NodeId> previous) {
  if (!std::isfinite(weight)) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse posting dimension {} node {} has non-finite weight", list.dimension, id)));
  }
  if (weight < 0.0f) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse posting dimension {} node {} has negative weight", list.dimension, id)));
  }
  if (previous && id <= *previous) {
    return fail(EngineError::corrupt_record(
        fmt::format("sparse posting dimension {} node IDs are not strictly increasing at {}", list.dimension, id)));
  }
  return {};
}

// The first error of the lists read one after the other in dimension order, each from its start: the
// error a damaged list reports, whatever the merge met first.
Status first_list_error(PayloadBytes index, PayloadBytes postings, std::span<const MatchedEntry> matches) {
  for (const MatchedEntry& match : matches) {
    auto list = list_range(index, postings, match);
    if (!list) return fail(std::move(list.error()));
    std::optional<NodeId> previous;
    for (std::uint64_t p = list->begin; p < list->end; p += kSparsePostingBytes) {
      const NodeId id = posting_id(postings, p);
      if (auto s = check_posting(*list, id, posting_weight(postings, p), previous); !s) return s;
      previous = id;
    }
  }
  return {};
}

// The matched lists merged by node id: a heap of (node id, list) cursors, so that the postings of one node
// come out in list order, which is ascending dimension order, and its sum adds them in that order.
Status merge_lists(PayloadBytes index, PayloadBytes postings, std::span<const MatchedEntry> matches,
                   SparseAccumulator& accumulator) {
  // The node id at the cursor's current posting, the index of its list in `lists`, and that
  // posting's byte position.
  struct Cursor {
    NodeId id = 0;
    std::uint32_t list = 0;
    std::uint64_t at = 0;
  };
  // std heap functions build a max-heap, so this reversed order puts the smallest node id on top,
  // ties going to the lower list index, which is the lower dimension.
  const auto after = [](const Cursor& a, const Cursor& b) { return a.id != b.id ? a.id > b.id : a.list > b.list; };
  std::vector<ListRange> lists;
  lists.reserve(matches.size());
  std::vector<Cursor> heap;
  heap.reserve(matches.size());
  std::uint64_t total = 0;
  for (const MatchedEntry& match : matches) {
    auto list = list_range(index, postings, match);
    if (!list) return first_list_error(index, postings, matches);
    // An empty list is still stored so cursor list indices match their lists, but gets no cursor.
    if (list->begin < list->end) {
      heap.push_back(Cursor{posting_id(postings, list->begin), static_cast<std::uint32_t>(lists.size()), list->begin});
      total += (list->end - list->begin) / kSparsePostingBytes;
    }
    lists.push_back(*list);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  // Room for every posting would overstate the nodes when lists share them; grow from a bounded start.
  accumulator.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{1} << 16)));
  // Long posting lists are the cost of a sparse search: an interrupted call stops part way through them.
  StopPoll stop_poll;
  while (!heap.empty()) {
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    std::pop_heap(heap.begin(), heap.end(), after);
    Cursor& c = heap.back();
    const ListRange& list = lists[c.list];
    const float weight = posting_weight(postings, c.at);
    if (!std::isfinite(weight) || weight < 0.0f) return first_list_error(index, postings, matches);
    // Postings leave the heap in ascending node id, so one node's postings are consecutive and
    // comparing with back() suffices. Example: list A (query weight 0.5) holds ids 4, 7 and list B
    // (weight 2) holds id 4; the pops (4,A), (4,B), (7,A) give sums for 4 then 7.
    if (!accumulator.empty() && accumulator.back().id == c.id) {
      accumulator.back().score += list.query_weight * weight;
    } else {
      // Adding to 0.0f makes a -0.0 product start as +0.0, the same as a sum begun from zero.
      accumulator.push_back(SparseCandidate{c.id, 0.0f + list.query_weight * weight});
    }
    const NodeId id = c.id;
    c.at += kSparsePostingBytes;
    if (c.at < list.end) {
      c.id = posting_id(postings, c.at);
      // A cursor's next id must exceed the one just consumed; on a break the error is rebuilt in
      // dimension order.
      if (c.id <= id) return first_list_error(index, postings, matches);
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

}  // namespace

// The index payload starts with its entry count d as a u64.
Status sparse_accumulate_posting_payloads(PayloadBytes index, PayloadBytes postings, std::span<const SparseEntry> query,
                                          SparseAccumulator& accumulator) {
  auto count = index_u64(index, 0);
  if (!count) return fail(std::move(count.error()));
  const std::uint64_t d = *count;
  const std::uint64_t q = query.size();
  if (q == 0 || d == 0) return {};

  // Query dimensions are ascending; the matches are collected in the same order, so every node's score
  // adds its products in ascending dimension order.
  std::vector<MatchedEntry> matches;
  matches.reserve(std::min<std::uint64_t>(q, 256));
  bool walk = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  if (q >= 3 && d >= 2) {
    auto first = dimension_bound(index, d, query.front().dim, false);
    if (!first) return fail(std::move(first.error()));
    auto last = dimension_bound(index, d, query.back().dim, true);
    if (!last) return fail(std::move(last.error()));
    lo = *first;
    hi = *last;
    const std::uint64_t bits = static_cast<std::uint64_t>(std::bit_width(d - 1));
    std::uint64_t budget = 0;
    // The second test keeps 4 * q itself from having overflowed before the multiplication is
    // checked.
    if (!__builtin_mul_overflow(4 * q, bits, &budget) && q <= std::numeric_limits<std::uint64_t>::max() / 4) {
      walk = std::max(hi - lo, q) < budget;
    }
  }
  if (walk) {
    std::size_t qi = 0;
    // Both sequences are ascending, so one pass matches them: query dimensions below the entry are
    // skipped and an equal one is taken and passed.
    for (std::uint64_t e = lo; e < hi && qi < query.size(); ++e) {
      auto dim = index_u32(index, entry_offset(e));
      if (!dim) return fail(std::move(dim.error()));
      while (qi < query.size() && query[qi].dim < *dim) ++qi;
      if (qi < query.size() && query[qi].dim == *dim) matches.push_back({e, query[qi++].value});
    }
  } else {
    for (const SparseEntry& entry : query) {
      auto at = dimension_bound(index, d, entry.dim, false);
      if (!at) return fail(std::move(at.error()));
      // Every entry's dimension is below this query dimension.
      if (*at >= d) continue;
      auto dim = index_u32(index, entry_offset(*at));
      if (!dim) return fail(std::move(dim.error()));
      if (*dim == entry.dim) matches.push_back({*at, entry.value});
    }
  }
  // Cleared before the merge so the result holds only this query's sums, and again on failure so
  // no partial sums remain.
  accumulator.clear();
  if (auto s = merge_lists(index, postings, matches, accumulator); !s) {
    accumulator.clear();
    return s;
  }
  return {};
}

namespace {

// The prune matcher returns true for a row it hides; a null matcher hides nothing.
bool admitted_labels(const SparseSearchContext& context, const NodeLabelSet& labels, std::int64_t updated_at,
                     float weight) {
  if (!node_label_filter_matches(context.label_filter, labels)) return false;
  if (context.prune != nullptr && (*context.prune)(labels, updated_at, weight)) return false;
  return true;
}

}  // namespace

// An address hit counts only when the weak reference still locks to this very reader; otherwise a
// fresh state replaces the entry. Sweeps reset the threshold to twice the survivors, at least 64:
// 100 live entries of 100 move it to 200, while 10 survivors leave it at 64.
std::shared_ptr<SparseSegmentState> sparse_segment_state(const std::shared_ptr<const SegmentReader>& segment) {
  StateRegistry& registry = state_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(segment.get());
  if (it != registry.entries.end()) {
    if (auto alive = it->second.segment.lock(); alive == segment) return it->second.state;
  }
  if (registry.entries.size() >= registry.sweep_at) {
    std::erase_if(registry.entries, [](const auto& kv) { return kv.second.segment.expired(); });
    registry.sweep_at = std::max<std::size_t>(64, registry.entries.size() * 2);
  }
  auto state = std::make_shared<SparseSegmentState>(segment->sparse_postings_present());
  registry.entries[segment.get()] = StateEntry{segment, state};
  return state;
}

// call_once runs validation at most once per state, even across threads; a stored failure makes
// every call mark the postings corrupt again and return a copy of the same error.
Status sparse_postings_validated(const SegmentReader& segment, SparseSegmentState& state) {
  std::call_once(state.validated_once_, [&] {
    auto checked = validate_sparse_posting_files(segment.sparse_posting_index_payload(), segment.sparse_postings_payload());
    if (!checked) state.validation_failure_ = std::move(checked.error());
  });
  if (!state.validation_failure_) return {};
  mark_postings_corrupt(segment, state, state.validation_failure_->display());
  return fail(*state.validation_failure_);
}

// The ids are read once under the mutex and cached: a u64 count, then 16-byte rows whose first 8
// bytes are the node id. A payload under 8 bytes caches an empty list; a read error caches
// nothing, so the next call reads again.
Result<std::span<const NodeId>> sparse_segment_node_ids(const SegmentReader& segment, SparseSegmentState& state) {
  std::lock_guard lock(state.ids_mutex_);
  if (state.node_ids_) return std::span<const NodeId>(*state.node_ids_);
  const PayloadBytes payload = segment.node_records_payload();
  std::vector<NodeId> ids;
  if (payload.size() >= 8) {
    const std::uint64_t count = load_le<std::uint64_t>(payload.data());
    // Never more ids than the payload can hold, whatever the count says.
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (payload.size() - 8) / 16)));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto id = read_u64_at(payload, offset_at(8, i, 16));
      if (!id) return fail(std::move(id.error()));
      ids.push_back(*id);
    }
  }
  state.node_ids_ = std::move(ids);
  return std::span<const NodeId>(*state.node_ids_);
}

// Both the query and the blob's pairs (u32 dimension, f32 weight at +4) are ascending in
// dimension, so one merge pass adds only equal dimensions. Example: query dims [1, 4, 7] against
// blob dims [4, 5, 7] skips 1, multiplies at 4, skips 5, multiplies at 7.
Result<float> sparse_dot_product_from_blob(std::span<const SparseEntry> query, PayloadBytes blob,
                                           std::uint64_t offset, std::uint32_t count) {
  float sum = 0.0f;
  std::size_t qi = 0;
  std::uint32_t j = 0;
  while (qi < query.size() && j < count) {
    const std::uint64_t at = offset_at(offset, j, kSparsePairBytes);
    auto dim = read_u32_at(blob, at);
    if (!dim) return fail(std::move(dim.error()));
    auto weight = read_f32_at(blob, offset_add(at, 4));
    if (!weight) return fail(std::move(weight.error()));
    if (query[qi].dim == *dim) {
      sum += query[qi].value * *weight;
      ++qi;
      ++j;
    } else if (query[qi].dim < *dim) {
      ++qi;
    } else {
      ++j;
    }
  }
  return sum;
}

// A segment already marked unusable, or without posting data, yields no accumulation; validation
// comes before any list is read.
Status sparse_accumulate_postings(const SegmentReader& segment, SparseSegmentState& state,
                                  std::span<const SparseEntry> query, SparseAccumulator& accumulator) {
  if (!state.postings_usable()) return {};
  const PayloadBytes index = segment.sparse_posting_index_payload();
  const PayloadBytes postings = segment.sparse_postings_payload();
  if (index.empty() || postings.empty()) return {};
  if (auto s = sparse_postings_validated(segment, state); !s) return s;
  auto s = sparse_accumulate_posting_payloads(index, postings, query, accumulator);
  // A merge cut short by its call's interruption says nothing about the postings.
  if (!s && stop_requested() == StopReason::None) mark_postings_corrupt(segment, state, s.error().display());
  return s;
}

Status sparse_score_segment_candidates(const SegmentReader& segment, SparseSegmentState& state,
                                       const SparseAccumulator& accumulator, SparseSearchContext& context,
                                       bool extend) {
  if (!accumulator.empty()) {
    std::vector<VectorHit> candidates;
    for (const SparseCandidate& c : accumulator) {
      // Written as a negation so a NaN sum is dropped along with zero and negative ones.
      if (!(c.score > 0.0f)) continue;
      // Testing emptiness first avoids a lookup when no newer source casts a shadow.
      if (!context.shadow->empty() && context.shadow->contains(c.id)) continue;
      if (context.scope != nullptr && !context.scope->contains(c.id)) continue;
      if (segment.node_deleted(c.id)) continue;
      candidates.push_back(VectorHit{c.id, c.score});
    }
    // Best first: once the collector turns a candidate away, it turns away every later one, so the rows
    // of the rest are never read. The collector's answer does not depend on the order of its offers.
    const auto worse = [](const VectorHit& a, const VectorHit& b) { return vector_hit_before(b, a); };
    std::make_heap(candidates.begin(), candidates.end(), worse);
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), worse);
      const VectorHit c = candidates.back();
      candidates.pop_back();
      if (context.collector->rejects(c)) break;
      auto found = segment.find_node_record(c.node_id);
      if (!found) return fail(std::move(found.error()));
      // The id has no stored record in this segment, so it gives no hit.
      if (!*found) continue;
      auto row = segment.node_metadata((*found)->position);
      if (!row) return fail(std::move(row.error()));
      if (!admitted_labels(context, row->labels, row->updated_at, row->weight)) continue;
      context.collector->offer(c.node_id, c.score);
    }
  }
  // Extended after scoring, so the segment's own ids never hide its rows, only rows of the
  // segments scanned after it.
  if (extend) return extend_shadow_with_segment(segment, state, *context.shadow);
  return {};
}

// Reads every row: the row count is the first 8 bytes of the node metadata payload, and each row's
// sparse pairs are located through the vector metadata row at the same position.
Status sparse_scan_segment(const SegmentReader& segment, SparseSegmentState& state, SparseSearchContext& context,
                           bool extend) {
  const PayloadBytes vector_meta = segment.node_vector_metadata_payload();
  const PayloadBytes blob = segment.node_sparse_vector_blob();
  if (segment.sparse_vector_count() > 0 && segment.node_metadata_payload().size() >= 8 && !vector_meta.empty()) {
    const std::uint64_t rows = load_le<std::uint64_t>(segment.node_metadata_payload().data());
    StopPoll stop_poll;
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (Status go_on = stop_poll.tick(); !go_on) return go_on;
      auto row = segment.node_metadata(i);
      if (!row) return fail(std::move(row.error()));
      const NodeId id = row->id;
      // Rows the segment deletes, or whose node a newer source already settled, are skipped before
      // any vector is read.
      if (segment.node_deleted(id) || context.shadow->contains(id)) continue;
      if (context.scope != nullptr && !context.scope->contains(id)) continue;
      auto vrow = node_vector_metadata_row(vector_meta, i);
      if (!vrow) return fail(std::move(vrow.error()));
      // Rows without the sparse flag or with zero pairs have nothing to score.
      if ((vrow->flags & kNodeVectorSparseFlag) == 0 || vrow->sparse_count == 0) continue;
      if (!admitted_labels(context, row->labels, row->updated_at, row->weight)) continue;
      auto score = sparse_dot_product_from_blob(context.query, blob, vrow->sparse_offset, vrow->sparse_count);
      if (!score) return fail(std::move(score.error()));
      // Only positive scores are offered, matching the posting path's rule.
      if (*score > 0.0f) context.collector->offer(id, *score);
    }
  }
  if (extend) return extend_shadow_with_segment(segment, state, *context.shadow);
  return {};
}

// Uses the cached node id list, so the first call on a state reads the node records payload.
Status extend_shadow_with_segment(const SegmentReader& segment, SparseSegmentState& state, IdSet& shadow) {
  for (NodeId id : segment.deleted_node_ids()) shadow.insert(id);
  auto ids = sparse_segment_node_ids(segment, state);
  if (!ids) return fail(std::move(ids.error()));
  for (NodeId id : *ids) shadow.insert(id);
  return {};
}

}  // namespace velvaroot
