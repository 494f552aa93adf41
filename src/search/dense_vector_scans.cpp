#include "search/dense_vector_scans.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>

#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"
#include "vector/dense_kernels.hpp"

namespace velvaroot {

namespace {

EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

constexpr std::size_t kMaxInitialReserve = std::size_t{1} << 12;

bool hidden(const DenseScoring& s, const NodeLabelSet& labels, std::int64_t updated_at, float weight) {
  if (!node_label_filter_matches(*s.label_filter, labels)) return true;
  return !s.prune.empty() && prune_policies_match_node(s.prune, labels, updated_at, weight);
}

// Row i of NodeVectorMetadata, with the checks a resolving read makes before the shared row reader.
Result<NodeVectorMetadataRow> vector_row(PayloadBytes meta, std::uint64_t i) {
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
  if (meta.empty()) return std::optional<VectorHit>{};
  auto node = segment.node_metadata(row);
  if (!node) return fail(std::move(node.error()));
  auto vrow = vector_row(meta, row);
  if (!vrow) return fail(std::move(vrow.error()));
  if (vrow->dense_count == 0) return std::optional<VectorHit>{};
  if (hidden(s, node->labels, node->updated_at, node->weight)) return std::optional<VectorHit>{};
  auto v = dense_vector_from_blob(segment.node_dense_vector_blob(), vrow->dense_offset, vrow->dense_count);
  if (!v) return fail(std::move(v.error()));
  return std::optional<VectorHit>(VectorHit{node->id, dense_score(s.metric, s.query, s.query_norm, *v)});
}

// One memtable's pass over the pending ids (ascending): resolved ones leave `pending`, hits go to `hits`.
// Records are scored where they lie, under the memtable's read lock; nothing is copied.
void memtable_pass(const Memtable& memtable, SeqNo read_seq, std::vector<NodeId>& pending, const DenseScoring& s,
                   std::vector<VectorHit>& hits) {
  const IdSet deleted = memtable.deleted_node_ids_at(read_seq);
  if (!deleted.empty()) {
    std::erase_if(pending, [&](NodeId id) { return deleted.contains(id); });  // settled here: deleted
  }
  std::vector<NodeId> next;
  memtable.visit_nodes_at(
      pending, read_seq,
      [&](std::size_t, const NodeRecord* rec) {
        // A deletion version settles the id without a hit, as does a record without a vector.
        if (rec == nullptr || !rec->dense_vector) return;
        if (hidden(s, rec->labels, rec->updated_at, rec->weight)) return;
        hits.push_back(VectorHit{rec->id, dense_score(s.metric, s.query, s.query_norm, *rec->dense_vector)});
      },
      next);
  pending.swap(next);
}

// One segment's pass over the pending ids (ascending).
Status segment_pass(const SegmentReader& segment, std::vector<NodeId>& pending, const DenseScoring& s,
                    std::vector<VectorHit>& hits) {
  const std::uint64_t rows = segment.node_metadata_row_count();
  if (segment.node_metadata_payload().size() < 8 || rows == 0) return {};
  std::vector<NodeId> next;
  next.reserve(std::min(pending.size(), kMaxInitialReserve));
  // A forward walk over the id index when the batch is dense in it, else one binary search per id.
  const std::uint64_t log2_rows = std::bit_width(rows);
  const bool walk = pending.size() >= 3 && rows / pending.size() < 4 * log2_rows;
  std::uint64_t cursor = 0;
  // A search with a large k scores the candidates of its walk here, tens of thousands of them.
  StopPoll stop_poll;
  for (NodeId id : pending) {
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    if (segment.node_deleted(id)) continue;
    std::optional<std::uint64_t> row;
    if (walk) {
      while (cursor < rows) {
        auto at = segment.node_id_at(cursor);
        if (!at) return fail(std::move(at.error()));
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

// ---- Threshold scan ----------------------------------------------------------------------------------

// Points per pool task of the threshold scan, and points screened per contiguous run of the blob.
constexpr std::uint64_t kScanSlicePoints = 8192;
constexpr std::size_t kScanRunPoints = 256;

// The points a threshold scan reads from a metadata payload: whole 32-byte entries after the header.
std::uint64_t threshold_scan_point_count(PayloadBytes meta) noexcept {
  if (meta.size() < kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes) return 0;
  return (meta.size() - kDenseHnswMetaHeaderBytes) / kDenseHnswPointEntryBytes;
}

// The score the threshold scan compares: cosine through the graph's distance, as the graph search scored it.
float threshold_score(const DenseScoring& s, std::span<const float> v) noexcept {
  if (s.metric == kDenseMetricCosine) {
    return 1.0f - dense_hnsw_distance(kDenseMetricCosine, s.query, s.query_norm, v, dense_vector_norm(v));
  }
  return dense_score(s.metric, s.query, s.query_norm, v);
}

// The screen's limit for a bound: the bound's squared distance for Euclidean, its score otherwise.
float screen_limit(const DenseScoring& s, DenseThresholdBound bound) noexcept {
  return s.metric == kDenseMetricEuclidean ? -bound.score : bound.score;
}

// Points [begin, end) of one segment that would come before the bound, in point order. The entries lie
// inside the payload by construction of the point count, so they are read directly. Consecutive points
// whose vectors lie end to end in the blob form one run, checked against the blob once and screened by the
// fast kernel; only the survivors are scored in the sequential order, and only those scores are compared.
// A run that fails its check is walked point by point, so the error is the first point's, as it would be
// without runs.
Result<std::vector<VectorHit>> threshold_scan_slice(PayloadBytes meta, PayloadBytes blob, std::uint64_t begin,
                                                    std::uint64_t end, const DenseScoring& s,
                                                    DenseThresholdBound bound) {
  std::vector<VectorHit> kept;
  const std::uint64_t dim = s.query.size();
  const std::uint64_t stride = kDenseValueBytes * dim;
  const std::int32_t bound_key = float_total_order_key(bound.score);
  const float limit = screen_limit(s, bound);
  const auto entry = [&](std::uint64_t i) {
    const std::uint8_t* at = meta.data() + kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes * i;
    return std::pair<NodeId, std::uint64_t>(load_le<std::uint64_t>(at),
                                            load_le<std::uint64_t>(at + 8));
  };
  const auto consider = [&](NodeId node, std::span<const float> v) {
    const float score = threshold_score(s, v);
    if (score > bound.score || (float_total_order_key(score) == bound_key && node < bound.node_id)) {
      kept.push_back(VectorHit{node, score});
    }
  };
  std::uint32_t survivors[kScanRunPoints];
  std::uint64_t i = begin;
  while (i < end) {
    const auto [first_node, first_offset] = entry(i);
    std::uint64_t len = 1;
    while (i + len < end && len < kScanRunPoints && stride != 0 &&
           entry(i + len).second == first_offset + len * stride) {
      ++len;
    }
    auto run = dense_vector_from_blob(blob, first_offset, dim * len);
    if (!run) {
      for (std::uint64_t p = i; p < i + len; ++p) {
        const auto [node, offset] = entry(p);
        auto v = dense_vector_from_blob(blob, offset, dim);
        if (!v) return fail(std::move(v.error()));
        consider(node, *v);
      }
      i += len;
      continue;
    }
    const float* base = run->data();
    const std::size_t n_kept = dense_screen_run(s.metric, s.query.data(), s.query_norm, base,
                                                static_cast<std::size_t>(len), static_cast<std::size_t>(dim), limit,
                                                survivors);
    for (std::size_t k = 0; k < n_kept; ++k) {
      const std::uint64_t p = i + survivors[k];
      consider(entry(p).first, std::span<const float>(base + survivors[k] * dim, dim));
    }
    i += len;
  }
  return kept;
}

}  // namespace

Result<std::vector<VectorHit>> score_dense_candidates(const ReadView& view, SeqNo read_seq,
                                                      std::span<const NodeId> ids, const DenseScoring& scoring) {
  std::vector<VectorHit> hits;
  if (ids.empty()) return hits;
  std::vector<NodeId> pending(ids.begin(), ids.end());
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  hits.reserve(std::min(pending.size(), kMaxInitialReserve));
  const PublishedReadSources& sources = view.sources();
  if (sources.active_memtable) memtable_pass(*sources.active_memtable, read_seq, pending, scoring, hits);
  for (const FlushEpoch& epoch : sources.frozen) {
    if (pending.empty()) break;
    if (epoch.memtable) memtable_pass(*epoch.memtable, read_seq, pending, scoring, hits);
  }
  for (const auto& segment : sources.segments) {
    if (pending.empty()) break;
    if (auto s = segment_pass(*segment, pending, scoring, hits); !s) return fail(std::move(s.error()));
  }
  sort_vector_hits(hits);
  return hits;
}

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
  StopPoll stop_poll;
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (Status ok = stop_poll.tick(); !ok) return fail(std::move(ok.error()));
    auto node = segment.node_metadata(i);
    if (!node) return fail(std::move(node.error()));
    if (segment.node_deleted(node->id) || shadow.contains(node->id)) continue;
    if (scope != nullptr && !scope->contains(node->id)) continue;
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
  // The segments' points in slices of at most kScanSlicePoints, one pool task each; a slice's kept points
  // come back in point order and each segment's are put in the hit order once all its slices are in.
  struct Slice {
    std::size_t segment = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  std::vector<Slice> slices;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::uint64_t points = threshold_scan_point_count(segments[s]->dense_hnsw_metadata_payload());
    for (std::uint64_t b = 0; b < points; b += kScanSlicePoints) {
      slices.push_back(Slice{s, b, std::min(points, b + kScanSlicePoints)});
    }
  }
  std::vector<std::optional<Result<std::vector<VectorHit>>>> outcomes(slices.size());
  const auto run = [&](std::size_t i) {
    const SegmentReader& segment = *segments[slices[i].segment];
    outcomes[i] = threshold_scan_slice(segment.dense_hnsw_metadata_payload(), segment.node_dense_vector_blob(),
                                       slices[i].begin, slices[i].end, scoring, bound);
  };
  if (slices.size() == 1) {
    run(0);
  } else if (!slices.empty()) {
    cpu_thread_pool().parallel_for(slices.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) run(i);
    });
  }
  // The first error in segment and point order ends the scan, as a scan from the first point would.
  for (auto& outcome : outcomes) {
    if (!*outcome) return fail(std::move(outcome->error()));
  }
  std::vector<VectorHit> kept;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    for (const VectorHit& h : **outcomes[i]) kept.push_back(h);
    const bool last_of_segment = i + 1 == slices.size() || slices[i + 1].segment != slices[i].segment;
    if (!last_of_segment) continue;
    sort_vector_hits(kept);
    for (const VectorHit& h : kept) {
      if (scope != nullptr && !scope->contains(h.node_id)) continue;
      if (decided.insert(h.node_id).second) added.push_back(h.node_id);
    }
    kept.clear();
  }
  return added;
}

}  // namespace velvaroot
