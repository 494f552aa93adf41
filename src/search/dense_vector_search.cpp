#include "search/dense_vector_search.hpp"

#include <algorithm>
#include <limits>

#include "common/clock.hpp"
#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "search/dense_memtable_scan.hpp"
#include "search/dense_vector_scans.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "engine/ext/vector_validation.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"
#include "vector/dense_kernels.hpp"

namespace velvaroot {

namespace {

// A scope this small (or this small a share of the visible vectors) is cheaper to score by id.
constexpr std::uint64_t kDirectScopeMax = 2048;
constexpr std::uint64_t kDirectScopeShareDivisor = 20;
constexpr std::uint64_t kMinBudget = 8;
constexpr std::uint64_t kDefaultEfSearch = 128;

struct GraphSegment {
  const SegmentReader* segment = nullptr;
  std::size_t position = 0;
  std::uint64_t point_count = 0;
};

bool graph_usable(const SegmentReader& segment) {
  return segment.dense_hnsw_usable() && !segment.dense_hnsw_metadata_payload().empty();
}

std::uint64_t count_dense_in_memtable(const Memtable& memtable, SeqNo read_seq) {
  std::uint64_t count = 0;
  memtable.for_each_visible_node_at(read_seq, [&](const NodeRecord& r) { count += r.dense_vector ? 1 : 0; });
  return count;
}

void append_new_hits(std::vector<VectorHit>& hits, IdSet& decided, std::span<const VectorHit> found) {
  for (const VectorHit& h : found) {
    if (decided.insert(h.node_id).second) hits.push_back(h);
  }
}

}  // namespace

Result<std::vector<VectorHit>> vector_search_dense(const ReadView& view, SeqNo read_seq, const DenseSearchQuery& query) {
  if (query.dense_query == nullptr) {
    return fail(EngineError::invalid_operation("vector_search(mode=\"dense\") requires dense_query"));
  }
  if (query.k == 0) return std::vector<VectorHit>{};
  const PublishedReadSources& sources = view.sources();
  if (!sources.dense_vector) {
    return fail(EngineError::invalid_operation(
        "dense vector search is not configured; open the database with a dense vector dimension before using "
        "dense queries"));
  }
  if (auto s = validate_dense_vector_length(*query.dense_query, *sources.dense_vector); !s) {
    return fail(std::move(s.error()));
  }
  if (query.ef_search && *query.ef_search == 0) {
    return fail(EngineError::invalid_operation("vector_search ef_search must be > 0"));
  }
  const std::uint64_t k = query.k;
  const std::span<const float> q(*query.dense_query);
  const std::uint8_t metric = static_cast<std::uint8_t>(sources.dense_vector->metric);

  std::vector<CompiledPrunePolicy> prune;
  if (!sources.prune_policies.empty()) {
    prune = compile_prune_policies(sources.prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  const DenseScoring scoring{.query = q,
                             .query_norm = metric == kDenseMetricCosine ? dense_vector_norm(q) : 0.0f,
                             .metric = metric,
                             .label_filter = &query.label_filter,
                             .prune = prune};

  std::vector<GraphSegment> graphs;
  for (std::size_t i = 0; i < sources.segments.size(); ++i) {
    const SegmentReader& segment = *sources.segments[i];
    if (!graph_usable(segment)) continue;
    auto header = read_dense_hnsw_header(segment.dense_hnsw_metadata_payload());
    if (!header) continue;  // checked at open; an unreadable header means no usable graph
    graphs.push_back(GraphSegment{&segment, i, header->point_count});
  }

  const auto cut = [&](std::vector<VectorHit> hits) {
    if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
    return hits;
  };

  // Scope shortcut: score a small scope by id.
  if (query.scope != nullptr) {
    std::uint64_t visible = 0;
    if (sources.active_memtable) visible += count_dense_in_memtable(*sources.active_memtable, read_seq);
    for (const FlushEpoch& epoch : sources.frozen) {
      if (epoch.memtable) visible += count_dense_in_memtable(*epoch.memtable, read_seq);
    }
    for (const auto& segment : sources.segments) visible += segment->dense_vector_count();
    const std::uint64_t size = query.scope->size();
    if (size <= kDirectScopeMax || size <= visible / kDirectScopeShareDivisor) {
      std::vector<NodeId> ids(query.scope->begin(), query.scope->end());
      auto hits = score_dense_candidates(view, read_seq, ids, scoring);
      if (!hits) return fail(std::move(hits.error()));
      return cut(std::move(*hits));
    }
  }

  // Memtable hits and the shadow the memtables cast over every segment. A node is scored from the newest
  // memtable that settles it (holds a visible record or marks it deleted); each memtable's pass skips what
  // newer ones settled. Only the best k memtable hits can matter for the answer (every later hit is a
  // different node), so only those are kept. The shadow grows memtable by memtable, and only while something
  // older still needs it.
  //
  // Every shadowed id counts as decided for the segments: one that is a memtable candidate is decided in
  // any case, and any other (deleted, no vector, filtered out) would resolve at its memtable to no hit.
  const bool any_segment = !sources.segments.empty();
  std::vector<const Memtable*> memtables;
  if (sources.active_memtable) memtables.push_back(sources.active_memtable.get());
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable) memtables.push_back(epoch.memtable.get());
  }
  IdSet shadow;
  TopDenseHits best(k);
  for (std::size_t m = 0; m < memtables.size(); ++m) {
    const Memtable& memtable = *memtables[m];
    if (Status offered = offer_memtable_dense_hits(
            MemtableDenseScan{&memtable, read_seq, &scoring, query.scope, shadow.empty() ? nullptr : &shadow}, best);
        !offered) {
      return fail(std::move(offered.error()));
    }
    if (m + 1 < memtables.size() || any_segment) {
      const IdSet deleted = memtable.deleted_node_ids_at(read_seq);
      shadow.insert(deleted.begin(), deleted.end());
      // A large memtable's ids take as long to gather as its vectors to score.
      Status gathered;
      StopPoll stop_poll;
      memtable.for_each_visible_node_at(read_seq, [&](const NodeRecord& r) {
        if (!gathered) return;
        if (Status go_on = stop_poll.tick(); !go_on) {
          gathered = std::move(go_on);
          return;
        }
        shadow.insert(r.id);
      });
      if (!gathered) return fail(std::move(gathered.error()));
    }
  }
  std::vector<VectorHit> hits = std::move(best).take();
  IdSet decided = any_segment ? shadow : IdSet{};
  sort_vector_hits(hits);

  // Exact scans of the segments without a usable graph; older segments see what newer ones hold.
  {
    // The shadow only matters to a scan, so it is grown no further than the last segment that is scanned.
    std::size_t scanned_end = 0;
    for (std::size_t i = 0; i < sources.segments.size(); ++i) {
      const SegmentReader& segment = *sources.segments[i];
      if (segment.dense_vector_count() > 0 && !graph_usable(segment)) scanned_end = i + 1;
    }
    IdSet segment_shadow = scanned_end > 0 ? shadow : IdSet{};
    for (std::size_t i = 0; i < scanned_end; ++i) {
      const SegmentReader& segment = *sources.segments[i];
      if (segment.dense_vector_count() > 0 && !graph_usable(segment)) {
        auto found = exact_scan_dense_segment(segment, segment_shadow, query.scope, scoring);
        if (!found) return fail(std::move(found.error()));
        append_new_hits(hits, decided, *found);
      }
      if (i + 1 < scanned_end) {
        if (auto s = extend_dense_shadow_with_segment(segment, segment_shadow); !s) return fail(std::move(s.error()));
      }
    }
    sort_vector_hits(hits);
  }

  if (!graphs.empty()) {
    std::uint64_t budget = std::max({kMinBudget, k, query.ef_search.value_or(kDefaultEfSearch)});
    while (true) {
      std::vector<char> settled(graphs.size(), 0);
      std::vector<std::optional<Result<std::vector<VectorHit>>>> outcomes(graphs.size());
      const auto search_one = [&](std::size_t g) {
        const GraphSegment& gs = graphs[g];
        const std::uint64_t k_seg = std::min(gs.point_count, budget);
        if (k_seg == 0) {
          outcomes[g] = std::vector<VectorHit>{};
          return;
        }
        outcomes[g] = query.scope != nullptr
                          ? dense_hnsw_search_segment_scoped(*gs.segment, q, k_seg, k_seg, *query.scope)
                          : dense_hnsw_search_segment(*gs.segment, q, k_seg, k_seg);
      };
      if (graphs.size() == 1) {
        search_one(0);
      } else {
        cpu_thread_pool().parallel_for(graphs.size(), [&](std::size_t begin, std::size_t end) {
          for (std::size_t g = begin; g < end; ++g) search_one(g);
        });
      }
      std::vector<NodeId> candidates;
      for (std::size_t g = 0; g < graphs.size(); ++g) {
        const GraphSegment& gs = graphs[g];
        if (std::min(gs.point_count, budget) == 0) {
          settled[g] = 1;
          continue;
        }
        Result<std::vector<VectorHit>>& outcome = *outcomes[g];
        if (outcome) {
          if (budget >= gs.point_count) settled[g] = 1;
          for (const VectorHit& h : *outcome) {
            if (decided.insert(h.node_id).second) candidates.push_back(h.node_id);
          }
          continue;
        }
        // A walk stopped by its call's interruption ends the search; any other failure means the graph
        // is damaged (and now marked unusable): this segment is scanned exactly instead.
        if (stop_requested() != StopReason::None) return fail(std::move(outcome.error()));
        settled[g] = 1;
        IdSet fallback_shadow = shadow;
        for (std::size_t i = 0; i < gs.position; ++i) {
          if (auto s = extend_dense_shadow_with_segment(*sources.segments[i], fallback_shadow); !s) {
            return fail(std::move(s.error()));
          }
        }
        auto found = exact_scan_dense_segment(*gs.segment, fallback_shadow, query.scope, scoring);
        if (!found) return fail(std::move(found.error()));
        append_new_hits(hits, decided, *found);
      }
      if (!candidates.empty()) {
        auto scored = score_dense_candidates(view, read_seq, candidates, scoring);
        if (!scored) return fail(std::move(scored.error()));
        hits.insert(hits.end(), scored->begin(), scored->end());
      }
      sort_vector_hits(hits);

      const bool all_settled = std::all_of(settled.begin(), settled.end(), [](char s) { return s != 0; });
      if (hits.size() >= k && !all_settled) {
        std::vector<const SegmentReader*> unsettled;
        for (std::size_t g = 0; g < graphs.size(); ++g) {
          if (!settled[g]) unsettled.push_back(graphs[g].segment);
        }
        const VectorHit& kth = hits[static_cast<std::size_t>(k - 1)];
        auto extra = dense_threshold_scan(unsettled, scoring, DenseThresholdBound{kth.score, kth.node_id}, decided,
                                          query.scope);
        if (!extra) return fail(std::move(extra.error()));
        if (!extra->empty()) {
          auto scored = score_dense_candidates(view, read_seq, *extra, scoring);
          if (!scored) return fail(std::move(scored.error()));
          hits.insert(hits.end(), scored->begin(), scored->end());
          sort_vector_hits(hits);
        }
        break;
      }
      if (all_settled) break;
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      if (budget == kMax) break;
      budget = budget >= (std::uint64_t{1} << 63) ? kMax : budget * 2;
    }
  }
  return cut(std::move(hits));
}

}  // namespace velvaroot
