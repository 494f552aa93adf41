/*
 * Scores dense-vector candidates against one read view, and scans segments for the threshold and
 * exact passes of a dense search. score_dense_candidates walks the sources newest first (active
 * memtable, frozen memtables, then segments), and each pass settles the ids it holds, whether
 * found, deleted or filtered, and hands only the absent ones to older sources, so an outdated
 * version never scores. The exact scan and the shadow builder work together: ids that newer
 * segments hold or delete go into the shadow, which the exact scan of an older segment skips. The
 * threshold scan reads each segment's graph point table, in parallel when there are several
 * segments, and records the ids it adds in `decided`.
 */
#include "engine/dense_vector_scans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "common/cpu_pool.hpp"
#include "engine/read_pruning.hpp"
#include "engine/read_view.hpp"
#include "memtable/memtable.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"

namespace velvaroot {

namespace {

EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

// Caps up-front reservations at 4096 entries so that a huge id batch does not preallocate; the
// vectors still grow past it as needed.
constexpr std::size_t kMaxInitialReserve = std::size_t{1} << 12;

// True when the node fails the label filter, or when prune policies exist and one matches it;
// s.label_filter is dereferenced unconditionally, so the scoring must carry one.
bool hidden(const DenseScoring& s, const NodeLabelSet& labels, std::int64_t updated_at, float weight) {
  if (!node_label_filter_matches(*s.label_filter, labels)) return true;
  return !s.prune.empty() && prune_policies_match_node(s.prune, labels, updated_at, weight);
}

// Row i of NodeVectorMetadata, with the checks a resolving read makes before the shared row reader.
Result<NodeVectorMetadataRow> vector_row(PayloadBytes meta, std::uint64_t i) {
  // The read needs row-bytes times i plus 36 bytes; testing i against (max - 36) / row-bytes first
  // keeps that product and sum from wrapping before the length check below.
  if (i > (std::numeric_limits<std::uint64_t>::max() - 36) / kNodeVectorMetadataRowBytes) {
    return fail(corrupt("node vector meta offset overflow"));
  }
  if (kNodeVectorMetadataRowBytes * i + 36 > meta.size()) {
    return fail(corrupt(fmt::format("node vector meta read at index {} exceeds data length {}", i, meta.size())));
  }
  return node_vector_metadata_row(meta, i);
}

// Resolves the node at metadata row `row` of `segment`: a hit, or nothing (no vector, filtered, hidden).
Result<std::optional<VectorHit>> resolve_segment_row(const SegmentReader& segment, std::uint64_t row,
                                                     const DenseScoring& s) {
  const PayloadBytes meta = segment.node_vector_metadata_payload();
  // A segment without vector metadata yields no hit rather than an error.
  if (meta.empty()) return std::optional<VectorHit>{};
  auto node = segment.node_metadata(row);
  if (!node) return fail(std::move(node.error()));
  auto vrow = vector_row(meta, row);
  if (!vrow) return fail(std::move(vrow.error()));
  // A row with no dense values still settles the id, because the caller does not pass it on to
  // older sources.
  if (vrow->dense_count == 0) return std::optional<VectorHit>{};
  if (hidden(s, node->labels, node->updated_at, node->weight)) return std::optional<VectorHit>{};
  auto v = dense_vector_from_blob(segment.node_dense_vector_blob(), vrow->dense_offset, vrow->dense_count);
  if (!v) return fail(std::move(v.error()));
  return std::optional<VectorHit>(VectorHit{node->id, dense_score(s.metric, s.query, s.query_norm, *v)});
}

// One memtable's pass over the pending ids (ascending): resolved ones leave `pending`, hits go to `hits`.
void memtable_pass(const Memtable& memtable, SeqNo read_seq, std::vector<NodeId>& pending, const DenseScoring& s,
                   std::vector<VectorHit>& hits) {
  // Ids deleted in this memtable as of read_seq are settled here and dropped, so an older version
  // in a later source cannot resurface.
  const IdSet deleted = memtable.deleted_node_ids_at(read_seq);
  std::vector<IdRequest> requests;
  requests.reserve(std::min(pending.size(), kMaxInitialReserve));
  std::vector<NodeId> next;
  next.reserve(std::min(pending.size(), kMaxInitialReserve));
  for (NodeId id : pending) {
    if (deleted.contains(id)) continue;  // settled here: deleted
    // Each request's index is its position, so records[i] answers requests[i].
    requests.push_back(IdRequest{requests.size(), id});
  }
  std::vector<std::optional<NodeRecord>> records(requests.size());
  const std::vector<IdRequest> absent = memtable.resolve_nodes_at(requests, read_seq, records);
  // Absent requests are returned in request order, which is ascending id order.
  for (const IdRequest& r : absent) next.push_back(r.id);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::optional<NodeRecord>& rec = records[i];
    if (!rec) continue;  // absent (passed on) or a deletion version (settled)
    if (!rec->dense_vector) continue;
    if (hidden(s, rec->labels, rec->updated_at, rec->weight)) continue;
    hits.push_back(VectorHit{rec->id, dense_score(s.metric, s.query, s.query_norm, *rec->dense_vector)});
  }
  // pending now holds only the absent ids, still ascending, for the next source.
  pending.swap(next);
}

// One segment's pass over the pending ids (ascending).
Status segment_pass(const SegmentReader& segment, std::vector<NodeId>& pending, const DenseScoring& s,
                    std::vector<VectorHit>& hits) {
  const std::uint64_t rows = segment.node_metadata_row_count();
  // With too little node metadata or no rows, nothing is settled and every id passes on.
  if (segment.node_metadata_payload().size() < 8 || rows == 0) return {};
  std::vector<NodeId> next;
  next.reserve(std::min(pending.size(), kMaxInitialReserve));
  // A forward walk over the id index when the batch is dense in it, else one binary search per id.
  const std::uint64_t log2_rows = std::bit_width(rows);
  // Example: with 1,000,000 rows, bit_width is 20, so the walk is chosen only when rows / pending
  // < 80, that is for roughly 12,500 ids or more; 100 ids take 100 binary searches instead.
  const bool walk = pending.size() >= 3 && rows / pending.size() < 4 * log2_rows;
  // Because pending is ascending, the cursor only moves forward, and a whole walk costs at most
  // rows plus pending steps.
  std::uint64_t cursor = 0;
  for (NodeId id : pending) {
    // Deleted in this segment: settled, not passed to older segments.
    if (segment.node_deleted(id)) continue;
    std::optional<std::uint64_t> row;
    if (walk) {
      while (cursor < rows) {
        auto at = segment.node_id_at(cursor);
        if (!at) return fail(std::move(at.error()));
        // The walk stops at an empty id entry or at the first id not below the target.
        if (!*at || **at >= id) break;
        ++cursor;
      }
      if (cursor < rows) {
        auto at = segment.node_id_at(cursor);
        if (!at) return fail(std::move(at.error()));
        if (*at && **at == id) row = cursor;
      }
    } else {
      auto found = segment.find_node_record(id);
      if (!found) return fail(std::move(found.error()));
      if (*found) row = (*found)->position;
    }
    // Not in this segment: the id stays pending for the next, older segment.
    if (!row) {
      next.push_back(id);
      continue;
    }
    auto hit = resolve_segment_row(segment, *row, s);
    if (!hit) return fail(std::move(hit.error()));
    if (*hit) hits.push_back(**hit);
  }
  pending.swap(next);
  return {};
}

}  // namespace

Result<std::vector<VectorHit>> score_dense_candidates(const ReadView& view, SeqNo read_seq,
                                                      std::span<const NodeId> ids, const DenseScoring& scoring) {
  std::vector<VectorHit> hits;
  if (ids.empty()) return hits;
  // Sorting and deduplicating gives each id a single resolution and meets the ascending order that
  // every pass relies on.
  std::vector<NodeId> pending(ids.begin(), ids.end());
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  hits.reserve(std::min(pending.size(), kMaxInitialReserve));
  const PublishedReadSources& sources = view.sources();
  // Newest source first: once a source settles an id, older sources never see it.
  if (sources.active_memtable) memtable_pass(*sources.active_memtable, read_seq, pending, scoring, hits);
  for (const FlushEpoch& epoch : sources.frozen) {
    if (pending.empty()) break;
    if (epoch.memtable) memtable_pass(*epoch.memtable, read_seq, pending, scoring, hits);
  }
  for (const auto& segment : sources.segments) {
    if (pending.empty()) break;
    if (auto s = segment_pass(*segment, pending, scoring, hits); !s) return fail(std::move(s.error()));
  }
  // Hits arrive grouped by source, so the final order comes from this sort.
  sort_vector_hits(hits);
  return hits;
}

// A null scope means no restriction, while an empty scope yields nothing; ids in `shadow` are
// settled by newer sources and are skipped.
Result<std::vector<VectorHit>> exact_scan_dense_segment(const SegmentReader& segment, const IdSet& shadow,
                                                        const IdSet* scope, const DenseScoring& scoring) {
  std::vector<VectorHit> hits;
  if (segment.dense_vector_count() == 0) return hits;
  const PayloadBytes node_meta = segment.node_metadata_payload();
  if (node_meta.size() < 8) return hits;
  const std::uint64_t rows = segment.node_metadata_row_count();
  if (rows == 0) return hits;
  if (scope != nullptr && scope->empty()) return hits;
  const PayloadBytes vmeta = segment.node_vector_metadata_payload();
  if (vmeta.empty()) return hits;
  hits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(segment.dense_vector_count(), kMaxInitialReserve)));
  for (std::uint64_t i = 0; i < rows; ++i) {
    auto node = segment.node_metadata(i);
    if (!node) return fail(std::move(node.error()));
    if (segment.node_deleted(node->id) || shadow.contains(node->id)) continue;
    if (scope != nullptr && !scope->contains(node->id)) continue;
    // Unlike resolve_segment_row, this reads the row without the extra bounds check, and it also
    // requires the dense flag.
    auto vrow = node_vector_metadata_row(vmeta, i);
    if (!vrow) return fail(std::move(vrow.error()));
    if ((vrow->flags & kNodeVectorDenseFlag) == 0 || vrow->dense_count == 0) continue;
    if (hidden(scoring, node->labels, node->updated_at, node->weight)) continue;
    auto v = dense_vector_from_blob(segment.node_dense_vector_blob(), vrow->dense_offset, vrow->dense_count);
    if (!v) return fail(std::move(v.error()));
    hits.push_back(VectorHit{node->id, dense_score(scoring.metric, scoring.query, scoring.query_norm, *v)});
  }
  return hits;
}

// Adds this segment's deletions and every id it holds, up to the first empty id entry, so that the
// exact scans of older segments skip them.
Status extend_dense_shadow_with_segment(const SegmentReader& segment, IdSet& shadow) {
  shadow.insert(segment.deleted_node_ids().begin(), segment.deleted_node_ids().end());
  const std::uint64_t n = segment.node_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto id = segment.node_id_at(i);
    if (!id) return fail(std::move(id.error()));
    if (!*id) break;
    shadow.insert(**id);
  }
  return {};
}

Result<std::vector<NodeId>> dense_threshold_scan(std::span<const SegmentReader* const> segments,
                                                 const DenseScoring& scoring, DenseThresholdBound bound,
                                                 IdSet& decided, const IdSet* scope) {
  std::vector<NodeId> added;
  if (segments.empty()) return added;
  // Ties with the bound's score are broken by node id. Example: for a bound of 0.8 at node 42, 0.8
  // at node 17 is kept, 0.8 at node 50 is not, and 0.81 is always kept.
  const std::int32_t bound_key = float_total_order_key(bound.score);
  const auto scan_one = [&](const SegmentReader& segment) -> Result<std::vector<VectorHit>> {
    std::vector<VectorHit> kept;
    const PayloadBytes meta = segment.dense_hnsw_metadata_payload();
    const PayloadBytes blob = segment.node_dense_vector_blob();
    // A table shorter than the header plus one entry counts as zero points.
    const std::uint64_t points =
        meta.size() < kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes
            ? 0
            : (meta.size() - kDenseHnswMetaHeaderBytes) / kDenseHnswPointEntryBytes;
    for (std::uint64_t i = 0; i < points; ++i) {
      const std::uint64_t at = kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes * i;
      auto node = read_u64_at(meta, at);
      if (!node) return fail(std::move(node.error()));
      auto offset = read_u64_at(meta, at + 8);
      if (!offset) return fail(std::move(offset.error()));
      // These fields are read only to check that the whole entry is present, so a truncated entry
      // fails as corrupt.
      if (auto g = read_u64_at(meta, at + 16); !g) return fail(std::move(g.error()));
      if (auto l = read_u16_at(meta, at + 24); !l) return fail(std::move(l.error()));
      // The vector's length is taken from the query's dimension.
      auto v = dense_vector_from_blob(blob, *offset, scoring.query.size());
      if (!v) return fail(std::move(v.error()));
      float score = 0.0f;
      if (scoring.metric == kDenseMetricCosine) {
        // Through the graph's distance, as the graph search scored it.
        score = 1.0f - dense_hnsw_distance(kDenseMetricCosine, scoring.query, scoring.query_norm, *v,
                                           dense_vector_norm(*v));
      } else {
        score = dense_score(scoring.metric, scoring.query, scoring.query_norm, *v);
      }
      const bool before = score > bound.score ||
                          (float_total_order_key(score) == bound_key && *node < bound.node_id);
      if (before) kept.push_back(VectorHit{*node, score});
    }
    sort_vector_hits(kept);
    // The scope is applied after sorting, and erasing keeps the order.
    if (scope != nullptr) {
      std::erase_if(kept, [&](const VectorHit& h) { return !scope->contains(h.node_id); });
    }
    return kept;
  };
  // One slot per segment lets pool threads write disjoint slots without locking; a single segment
  // runs on the calling thread.
  std::vector<std::optional<Result<std::vector<VectorHit>>>> outcomes(segments.size());
  if (segments.size() == 1) {
    outcomes[0] = scan_one(*segments[0]);
  } else {
    cpu_thread_pool().parallel_for(segments.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) outcomes[i] = scan_one(*segments[i]);
    });
  }
  // Outcomes are merged in segment order, and the first error found is returned. An id goes into
  // `added` only when `decided` did not already hold it, which keeps duplicates out across
  // segments and across calls.
  for (auto& outcome : outcomes) {
    if (!*outcome) return fail(std::move(outcome->error()));
    for (const VectorHit& h : **outcome) {
      if (decided.insert(h.node_id).second) added.push_back(h.node_id);
    }
  }
  return added;
}

}  // namespace velvaroot
