/*
 * Finds the stored vectors nearest a query in one segment's HNSW graph. Point entries, neighbour
 * lists and vectors are read in place from the segment's payloads, and each offset and length is
 * checked before use. The point entries are parsed once into a cell the segment keeps
 * (parse_point_cache, reached through dense_hnsw_point_cache). search_segment checks their count
 * against the header and hands them to a SegmentGraphSearch, which either scores every point or
 * descends the upper layers greedily and then walks layer 0 best first, optionally kept to an
 * IdSet scope. A failed search marks the segment's graph unusable, unless its call was
 * interrupted.
 */
#include "vector/dense_hnsw_search.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "common/interrupt.hpp"
#include "segment/segment_reader.hpp"
#include "vector/dense_kernels.hpp"
#include "vector/hnsw_candidate.hpp"

namespace velvaroot {

namespace {

using hnsw::Candidate;
using hnsw::closer;
using hnsw::FartherOnTop;
using hnsw::NearerOnTop;

// What the point cache holds: the entries, or the text of the failure that parsing them met.
struct PointCache {
  // Set only when every entry parsed, so dense_hnsw_point_cache can hand out the list itself
  // rather than the cell.
  std::shared_ptr<const std::vector<HnswPointEntry>> points;
  // Set only when parsing failed; parse_point_cache sets exactly one of the two members.
  std::optional<EngineError> failure;
};

// Builds the value the segment caches: a PointCache behind a type-erased pointer, which
// dense_hnsw_point_cache casts back. A parse error is stored in the cell rather than returned, so
// a failure is kept just as a success is.
std::shared_ptr<const void> parse_point_cache(const SegmentReader& segment) {
  auto cache = std::make_shared<PointCache>();
  const PayloadBytes meta = segment.dense_hnsw_metadata_payload();
  auto parsed = [&]() -> Result<std::vector<HnswPointEntry>> {
    auto count = read_u64_at(meta, 8);
    if (!count) return fail(std::move(count.error()));
    std::vector<HnswPointEntry> points;
    // Bounded reserve: the count comes from the file; the reads below fail before a damaged count can grow
    // the list past the payload.
    points.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, meta.size() / kDenseHnswPointEntryBytes)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Entry i begins after the metadata header at a fixed stride. Within it the node id is at
      // +0, the vector offset at +8, the graph offset at +16 and the u16 level at +24.
      const std::uint64_t at = kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes * i;
      auto node = read_u64_at(meta, at);
      if (!node) return fail(std::move(node.error()));
      auto vector_offset = read_u64_at(meta, at + 8);
      if (!vector_offset) return fail(std::move(vector_offset.error()));
      auto graph_offset = read_u64_at(meta, at + 16);
      if (!graph_offset) return fail(std::move(graph_offset.error()));
      auto level = read_u16_at(meta, at + 24);
      if (!level) return fail(std::move(level.error()));
      points.push_back(HnswPointEntry{*node, *vector_offset, *graph_offset, *level});
    }
    return points;
  }();
  if (parsed) {
    cache->points = std::make_shared<const std::vector<HnswPointEntry>>(std::move(*parsed));
  } else {
    cache->failure = std::move(parsed.error());
  }
  return cache;
}

// One search of one segment's graph; every read is checked, and an error leaves the graph to the caller
// to mark unusable.
class SegmentGraphSearch {
 public:
  // Holds references to the header, the point list, the query and the scope, so all must outlive
  // run(); search_segment keeps them in scope for the whole call. The query norm is computed only
  // for cosine.
  SegmentGraphSearch(const SegmentReader& segment, const DenseHnswHeader& header,
                     const std::vector<HnswPointEntry>& points, std::span<const float> query, const IdSet* scope)
      : header_(header),
        points_(points),
        graph_(segment.dense_hnsw_graph_payload()),
        blob_(segment.node_dense_vector_blob()),
        query_(query),
        query_norm_(header.metric == kDenseMetricCosine ? dense_vector_norm(query) : 0.0f),
        scope_(scope),
        n_(points.size()) {}

  // k_eff caps k at the point count, and ef is raised to at least k_eff. When ef reaches the point
  // count, every point is scored instead of walking. With n = 100 and k = 10, ef_search = 5 gives
  // ef = 10 and a walk, while ef_search = 200 gives an exact scan.
  Result<std::vector<VectorHit>> run(std::uint64_t k, std::uint64_t ef_search) {
    const std::uint64_t k_eff = std::min(k, n_);
    if (k_eff == 0) return std::vector<VectorHit>{};
    const std::uint64_t ef = std::max(ef_search, k_eff);
    if (ef >= n_) return exact(k_eff);
    return walk(k_eff, ef);
  }

 private:
  // Checks p before indexing points_, then views header_.dimension floats at the point's vector
  // offset.
  Result<std::span<const float>> vector_of(std::uint64_t p) const {
    if (p >= n_) {
      return fail(EngineError::corrupt_record(
          fmt::format("dense HNSW point index {} out of range for cache length {}", p, n_)));
    }
    return dense_vector_from_blob(blob_, points_[p].vector_offset, header_.dimension);
  }

  // A distance, smaller being closer. For cosine the dot product runs over the common prefix of
  // query and vector, while the point's norm covers its whole stored vector; query (1, 0) and
  // vector (3, 4) give 1 - 3/5 = 0.4. Other metrics go to dense_hnsw_distance with a stored norm
  // of 0.
  Result<float> distance(std::uint64_t p) const {
    auto v = vector_of(p);
    if (!v) return fail(std::move(v.error()));
    if (header_.metric != kDenseMetricCosine) return dense_hnsw_distance(header_.metric, query_, query_norm_, *v, 0.0f);
    // Cosine: the point's norm and the dot product in one pass, each sum in index order.
    const std::size_t common = std::min(query_.size(), v->size());
    float dot = 0.0f;
    float squares = 0.0f;
    for (std::size_t i = 0; i < v->size(); ++i) {
      const float x = (*v)[i];
      if (i < common) {
        const float prod = query_[i] * x;
        dot += prod;
      }
      const float sq = x * x;
      squares += sq;
    }
    const float denom = query_norm_ * std::sqrt(squares);
    // A zero query or zero vector makes the denominator 0, and the distance is then 1, as the
    // cosine batch kernel also gives.
    if (denom == 0.0f) return 1.0f;
    return 1.0f - dot / denom;
  }

  // Distances of batch_ids_ to the query, exactly as distance() gives them, into batch_dist_; the first
  // vector that cannot be read ends it with that vector's error.
  Status batch_distances() {
    batch_ptrs_.resize(batch_ids_.size());
    batch_norms_.resize(batch_ids_.size());
    for (std::size_t j = 0; j < batch_ids_.size(); ++j) {
      auto v = vector_of(batch_ids_[j]);
      if (!v) return fail(std::move(v.error()));
      batch_ptrs_[j] = v->data();
      // Cosine reads the point's norm over its whole stored vector, as distance() does.
      batch_norms_[j] = header_.metric == kDenseMetricCosine ? dense_vector_norm(*v) : 0.0f;
    }
    batch_dist_.resize(batch_ids_.size());
    const std::size_t n = std::min<std::size_t>(query_.size(), header_.dimension);
    // n differs from the dimension only when the query is shorter. Under cosine each distance is
    // then taken one at a time through distance(), so the values stay exactly equal to it.
    // Otherwise the kernel takes them all over the first n floats with the norms above.
    if (header_.metric == kDenseMetricCosine && n != header_.dimension) {
      for (std::size_t j = 0; j < batch_ids_.size(); ++j) {
        auto d = distance(batch_ids_[j]);
        if (!d) return fail(std::move(d.error()));
        batch_dist_[j] = *d;
      }
      return {};
    }
    dense_distance_batch(header_.metric, query_.data(), query_norm_, batch_ptrs_.data(), batch_norms_.data(),
                         batch_ids_.size(), n, batch_dist_.data());
    return {};
  }

  // Turns a distance back into a score where higher is better: cosine 1 - d, otherwise -d, so a
  // Euclidean distance of 20 scores -20.
  float score_of(float distance) const noexcept {
    return header_.metric == kDenseMetricCosine ? 1.0f - distance : -distance;
  }

  bool in_scope(std::uint64_t p) const { return scope_->contains(points_[p].node_id); }

  // Marks p in the visited bitmap, one bit per point, and returns true only the first time; p = 70
  // is bit 6 of word 1. visited_ must already be sized by walk(), and p must be below n_.
  bool visit(std::uint64_t p) {
    std::uint64_t& word = visited_[p >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (p & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

  // Scores each in-scope point with dense_score, sorts best first and keeps k_eff. An empty scope
  // returns at once, and the up-front reserve is capped at 4096 hits.
  Result<std::vector<VectorHit>> exact(std::uint64_t k_eff) {
    std::vector<VectorHit> hits;
    if (scope_ != nullptr && scope_->empty()) return hits;
    hits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_, 4096)));
    StopPoll stop_poll;
    for (std::uint64_t p = 0; p < n_; ++p) {
      // An interruption ends the scan with the stop error, which search_segment does not count
      // against the graph.
      if (Status go_on = stop_poll.tick(); !go_on) return fail(std::move(go_on.error()));
      if (scope_ != nullptr && !in_scope(p)) continue;
      auto v = vector_of(p);
      if (!v) return fail(std::move(v.error()));
      hits.push_back(VectorHit{points_[p].node_id, dense_score(header_.metric, query_, query_norm_, *v)});
    }
    sort_vector_hits(hits);
    if (hits.size() > k_eff) hits.resize(static_cast<std::size_t>(k_eff));
    return hits;
  }

  // Passes ids below n_. A larger id fails as a corrupt record, worded as in vector_of for a
  // scoped search and as a neighbour error otherwise.
  Status out_of_range_neighbor(std::uint64_t e) const {
    if (e < n_) return {};
    if (scope_ != nullptr) {
      return fail(EngineError::corrupt_record(
          fmt::format("dense HNSW point index {} out of range for cache length {}", e, n_)));
    }
    return fail(EngineError::corrupt_record(fmt::format("dense HNSW neighbor {} out of range for {} points", e, n_)));
  }

  // Gathers the ids of `list` that `keep` accepts into batch_ids_, then takes their distances together into
  // batch_dist_. An error met while gathering is reported after those of the ids before it, as a
  // one-by-one walk would order them.
  template <class Keep>
  Status gather_batch(const HnswNeighborList& list, Keep keep) {
    // keep may have side effects. The unscoped walk passes visit(), so an id is marked as it is
    // gathered and enters at most one batch of that walk.
    batch_ids_.clear();
    Status gathered;
    for (std::uint32_t j = 0; j < list.count; ++j) {
      auto e = neighbor_at(list, j);
      if (!e) {
        gathered = fail(std::move(e.error()));
        break;
      }
      if (auto s = out_of_range_neighbor(*e); !s) {
        gathered = std::move(s);
        break;
      }
      if (keep(*e)) batch_ids_.push_back(*e);
    }
    if (auto s = batch_distances(); !s) return s;
    return gathered;
  }

  // p must be below n_, which callers check first; the list is empty above p's level.
  Result<HnswNeighborList> list_of(std::uint64_t p, std::uint32_t layer) const {
    return read_dense_hnsw_neighbors(graph_, points_[p].graph_offset, points_[p].level, layer);
  }

  // Ids are u32 values at a 4-byte stride from list.start; the guard keeps the end of the 4-byte
  // read from overflowing.
  Result<std::uint32_t> neighbor_at(const HnswNeighborList& list, std::uint32_t j) const {
    const std::uint64_t at = list.start + 4 * std::uint64_t{j};
    if (at > std::numeric_limits<std::uint64_t>::max() - 4)
      return fail(EngineError::corrupt_record("dense HNSW u32 offset overflow"));
    return read_u32_at(graph_, at);
  }

  // Keeps r as a max-heap on distance, farthest on top, holding at most ef entries; pushing 3 into
  // {1, 2, 5} with ef = 3 drops 5.
  void push_result(std::vector<Candidate>& r, Candidate c, std::uint64_t ef) {
    r.push_back(c);
    std::push_heap(r.begin(), r.end(), FartherOnTop{});
    if (r.size() > ef) {
      std::pop_heap(r.begin(), r.end(), FartherOnTop{});
      r.pop_back();
    }
  }
  void push_candidate(std::vector<Candidate>& c_heap, Candidate c) {
    c_heap.push_back(c);
    std::push_heap(c_heap.begin(), c_heap.end(), NearerOnTop{});
  }

  Result<std::vector<VectorHit>> walk(std::uint64_t k_eff, std::uint64_t ef) {
    std::uint64_t cur = header_.entry_point;
    if (cur >= n_) {
      return fail(EngineError::corrupt_record(
          fmt::format("dense HNSW point index {} out of range for cache length {}", cur, n_)));
    }
    auto first = distance(cur);
    if (!first) return fail(std::move(first.error()));
    float best = *first;
    // Greedy descent from the top layer down to layer 1. On each layer cur moves to a strictly
    // nearer neighbour until a whole list brings no improvement; because ties never move, the loop
    // ends. A top level of 0 skips the descent.
    for (std::uint32_t layer = header_.top_level; layer >= 1; --layer) {
      bool moved = true;
      while (moved) {
        moved = false;
        auto list = list_of(cur, layer);
        if (!list) return fail(std::move(list.error()));
        if (auto s = gather_batch(*list, [](std::uint64_t) { return true; }); !s) return fail(std::move(s.error()));
        // Each accepted distance is strictly smaller than the last, so after the scan cur holds
        // the list's nearest neighbour, the first among equals.
        for (std::size_t j = 0; j < batch_ids_.size(); ++j) {
          if (batch_dist_[j] < best) {
            best = batch_dist_[j];
            cur = batch_ids_[j];
            moved = true;
          }
        }
      }
    }

    // One bit per point, rounded up to whole words: 100 points take 2 words.
    visited_.assign(static_cast<std::size_t>((n_ + 63) / 64), 0);
    std::vector<Candidate> c_heap;
    std::vector<Candidate> r_heap;
    // push_result briefly holds ef + 1 entries before dropping one.
    const std::size_t bound = static_cast<std::size_t>(std::min<std::uint64_t>(ef + 1, 4096));
    c_heap.reserve(bound);
    r_heap.reserve(bound);
    visit(cur);
    push_candidate(c_heap, {cur, best});
    const bool scoped = scope_ != nullptr;
    // The point reached by the descent is always expanded, but it enters the results only if it is
    // in scope.
    if (!scoped || in_scope(cur)) push_result(r_heap, {cur, best}, ef);

    // Pushes e (distance d) as a result candidate when R has room or e beats R's farthest.
    const auto admit = [&](std::uint64_t e, float d) {
      if (r_heap.size() < ef || d < r_heap.front().distance) {
        push_candidate(c_heap, {e, d});
        push_result(r_heap, {e, d}, ef);
      }
    };

    // A search with a large k walks much of the graph: an interrupted call stops part way.
    StopPoll stop_poll;
    while (!c_heap.empty()) {
      if (Status go_on = stop_poll.tick(); !go_on) return fail(std::move(go_on.error()));
      std::pop_heap(c_heap.begin(), c_heap.end(), NearerOnTop{});
      const Candidate c = c_heap.back();
      c_heap.pop_back();
      // Unscoped, the walk stops once the nearest candidate is farther than R's farthest. Scoped,
      // it stops only when R already holds ef results, because out-of-scope stepping stones may
      // lie farther than R's entries.
      if (!scoped) {
        if (r_heap.empty() || c.distance > r_heap.front().distance) break;
      } else if (r_heap.size() >= ef && c.distance > r_heap.front().distance) {
        break;
      }
      auto list = list_of(c.point, 0);
      if (!list) return fail(std::move(list.error()));
      // With visit() as the filter, ids already seen are left out of the batch and their distances
      // are not taken again.
      if (!scoped) {
        if (auto s = gather_batch(*list, [this](std::uint64_t e) { return visit(e); }); !s) {
          return fail(std::move(s.error()));
        }
        for (std::size_t j = 0; j < batch_ids_.size(); ++j) admit(batch_ids_[j], batch_dist_[j]);
        continue;
      }
      for (std::uint32_t j = 0; j < list->count; ++j) {
        auto e = neighbor_at(*list, j);
        if (!e) return fail(std::move(e.error()));
        if (!scoped) {
          if (auto s = out_of_range_neighbor(*e); !s) return fail(std::move(s.error()));
        }
        // An id at or past n_ skips the bitmap, which has no bit for it, and reaches distance(),
        // which fails on it.
        if (*e < n_ && !visit(*e)) continue;
        auto d = distance(*e);  // an out-of-range id fails here in the scoped variant
        if (!d) return fail(std::move(d.error()));
        if (!scoped || in_scope(*e)) {
          admit(*e, *d);
          continue;
        }
        // Out of scope: kept as a stepping stone, and its own neighbours are looked at at once so that a
        // scope scattered over the graph is still reached.
        push_candidate(c_heap, {*e, *d});
        auto inner = list_of(*e, 0);
        if (!inner) return fail(std::move(inner.error()));
        // In-scope neighbours of the stepping stone go through admit; the rest are queued as
        // further stepping stones.
        for (std::uint32_t i = 0; i < inner->count; ++i) {
          auto f = neighbor_at(*inner, i);
          if (!f) return fail(std::move(f.error()));
          if (*f < n_ && !visit(*f)) continue;
          auto df = distance(*f);
          if (!df) return fail(std::move(df.error()));
          if (in_scope(*f)) {
            admit(*f, *df);
          } else {
            push_candidate(c_heap, {*f, *df});
          }
        }
      }
    }

    // Ascending distance compared through float_total_order_key, with ties broken by node id, so
    // equal distances always come out in the same order.
    std::sort(r_heap.begin(), r_heap.end(), [&](const Candidate& a, const Candidate& b) {
      const std::int32_t ka = float_total_order_key(a.distance);
      const std::int32_t kb = float_total_order_key(b.distance);
      if (ka != kb) return ka < kb;
      return points_[a.point].node_id < points_[b.point].node_id;
    });
    // A scoped walk may end with fewer than k_eff results.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k_eff, r_heap.size()));
    std::vector<VectorHit> hits;
    hits.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
      hits.push_back(VectorHit{points_[r_heap[i].point].node_id, score_of(r_heap[i].distance)});
    }
    return hits;
  }

  const DenseHnswHeader& header_;
  const std::vector<HnswPointEntry>& points_;
  PayloadBytes graph_;
  PayloadBytes blob_;
  std::span<const float> query_;
  float query_norm_;
  const IdSet* scope_;
  std::uint64_t n_;
  std::vector<std::uint64_t> visited_;
  std::vector<std::uint64_t> batch_ids_;
  std::vector<const float*> batch_ptrs_;
  std::vector<float> batch_norms_;
  std::vector<float> batch_dist_;
};

// The shared body of both public searches; scope is null for an unscoped one. A graph already
// marked unusable, or an empty metadata payload, yields no hits and no error.
Result<std::vector<VectorHit>> search_segment(const SegmentReader& segment, std::span<const float> query,
                                              std::uint64_t k, std::uint64_t ef_search, const IdSet* scope) {
  if (!segment.dense_hnsw_usable() || segment.dense_hnsw_metadata_payload().empty()) return std::vector<VectorHit>{};
  auto cache = dense_hnsw_point_cache(segment);
  if (!cache) return fail(std::move(cache.error()));  // marked by the cache already
  auto outcome = [&]() -> Result<std::vector<VectorHit>> {
    auto header = read_dense_hnsw_header(segment.dense_hnsw_metadata_payload());
    if (!header) return fail(std::move(header.error()));
    const std::vector<HnswPointEntry>& points = **cache;
    // The cached entries must agree with the header's point count; a mismatch is a corrupt record.
    if (points.size() != header->point_count) {
      return fail(EngineError::corrupt_record(fmt::format(
          "dense HNSW point cache length {} does not match header count {}", points.size(), header->point_count)));
    }
    if (points.empty()) return std::vector<VectorHit>{};
    SegmentGraphSearch search(segment, *header, points, query, scope);
    return search.run(k, ef_search);
  }();
  // A walk cut short by its call's interruption says nothing about the graph.
  if (!outcome && stop_requested() == StopReason::None) segment.mark_dense_hnsw_unusable(outcome.error().display());
  return outcome;
}

}  // namespace

// A score, higher being better, over the common prefix of query and stored. Euclidean gives the
// negated sum of squared differences and dot product the sum of products. Cosine divides that sum
// by query_norm times the stored norm over the prefix, or gives 0 when that product is 0. Query
// (1, 0) against stored (3, 4) with query_norm 1 scores -20, 3 and 0.6.
float dense_score(std::uint8_t metric, std::span<const float> query, float query_norm,
                  std::span<const float> stored) noexcept {
  const std::size_t n = std::min(query.size(), stored.size());
  if (metric == kDenseMetricEuclidean) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = query[i] - stored[i];
      const float sq = d * d;
      sum += sq;
    }
    return -sum;
  }
  float dot = 0.0f;
  float squares = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = query[i] * stored[i];
    dot += p;
    const float sq = stored[i] * stored[i];
    squares += sq;
  }
  if (metric == kDenseMetricDotProduct) return dot;
  const float denom = query_norm * std::sqrt(squares);
  if (denom == 0.0f) return 0.0f;
  return dot / denom;
}

// Views count floats at a byte offset. Before that it checks that count * 4 and offset + bytes do
// not overflow, that the range lies inside the blob and that the start is aligned for float.
// Offset 8 with count 3 is the byte range [8, 20).
Result<std::span<const float>> dense_vector_from_blob(PayloadBytes blob, std::uint64_t offset, std::uint64_t count) {
  if (count > (std::numeric_limits<std::uint64_t>::max() / 4))
    return fail(EngineError::corrupt_record("dense HNSW vector byte count overflow"));
  const std::uint64_t bytes = count * 4;
  if (offset > std::numeric_limits<std::uint64_t>::max() - bytes) {
    return fail(EngineError::corrupt_record("dense HNSW dense vector range overflow"));
  }
  const std::uint64_t end = offset + bytes;
  if (end > blob.size()) {
    return fail(EngineError::corrupt_record(
        fmt::format("dense vector range [{}, {}) exceeds dense blob length {}", offset, end, blob.size())));
  }
  const std::uint8_t* at = blob.data() + offset;
  if (reinterpret_cast<std::uintptr_t>(at) % alignof(float) != 0) {
    return fail(EngineError::corrupt_record(fmt::format("dense vector offset {} is not aligned for f32", offset)));
  }
  // The floats are reinterpreted as they lie, so a big-endian build fails to compile rather than
  // reading swapped bytes.
  static_assert(std::endian::native == std::endian::little, "dense vectors are read in place as little-endian f32");
  return std::span<const float>(reinterpret_cast<const float*>(at), static_cast<std::size_t>(count));
}

// A point's layers lie back to back from graph_offset, layer 0 first. Each layer opens with a
// 4-byte header whose first two bytes are a u16 count, followed by that many u32 ids. The loop
// walks up through the lower layers, checking each list against the graph length. With a count of
// 3 at layer 0, the ids run from graph_offset + 4 to graph_offset + 16, where layer 1 begins.
Result<HnswNeighborList> read_dense_hnsw_neighbors(PayloadBytes graph, std::uint64_t graph_offset,
                                                   std::uint16_t level, std::uint32_t layer) {
  if (layer > level) return HnswNeighborList{};
  std::uint64_t position = graph_offset;
  for (std::uint32_t l = 0;; ++l) {
    if (position > std::numeric_limits<std::uint64_t>::max() - 2)
      return fail(EngineError::corrupt_record("dense HNSW u16 offset overflow"));
    auto count = read_u16_at(graph, position);
    if (!count) return fail(std::move(count.error()));
    if (position > std::numeric_limits<std::uint64_t>::max() - 4) {
      return fail(EngineError::corrupt_record("dense HNSW neighbor header overflow"));
    }
    const std::uint64_t start = position + 4;
    const std::uint64_t len = 4 * std::uint64_t{*count};
    if (start > std::numeric_limits<std::uint64_t>::max() - len)
      return fail(EngineError::corrupt_record("dense HNSW neighbor range overflow"));
    const std::uint64_t end = start + len;
    if (end > graph.size()) {
      return fail(EngineError::corrupt_record(
          fmt::format("dense HNSW neighbor range [{}, {}) exceeds graph length {}", start, end, graph.size())));
    }
    if (l == layer) return HnswNeighborList{start, *count};
    position = end;
  }
}

// The segment holds the cell and calls the lambda only to build it. A stored failure marks the
// graph unusable on every lookup and returns a copy of the error.
Result<std::shared_ptr<const std::vector<HnswPointEntry>>> dense_hnsw_point_cache(const SegmentReader& segment) {
  const std::shared_ptr<const void> cell =
      segment.dense_hnsw_point_cache([&]() -> std::shared_ptr<const void> { return parse_point_cache(segment); });
  const auto* cache = static_cast<const PointCache*>(cell.get());
  if (cache->points) return cache->points;
  segment.mark_dense_hnsw_unusable(cache->failure->display());
  return fail(*cache->failure);
}

Result<std::vector<VectorHit>> dense_hnsw_search_segment(const SegmentReader& segment, std::span<const float> query,
                                                         std::uint64_t k, std::uint64_t ef_search) {
  return search_segment(segment, query, k, ef_search, nullptr);
}

// The scope is held by pointer for this call only.
Result<std::vector<VectorHit>> dense_hnsw_search_segment_scoped(const SegmentReader& segment,
                                                                std::span<const float> query, std::uint64_t k,
                                                                std::uint64_t ef_search, const IdSet& scope) {
  return search_segment(segment, query, k, ef_search, &scope);
}

}  // namespace velvaroot
