#include "search/dense_memtable_scan.hpp"

#include <algorithm>
#include <span>

#include "common/interrupt.hpp"
#include "engine/read/read_pruning.hpp"
#include "memtable/memtable.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"
#include "vector/dense_kernels.hpp"

namespace velvaroot {

namespace {

// Points screened per step: the bound is refreshed from the best hits between steps.
constexpr std::size_t kScreenStep = 128;

// The screen's limit for the worst kept hit: its squared distance for Euclidean, its score otherwise.
float memtable_screen_limit(const DenseScoring& s, const VectorHit& worst) noexcept {
  return s.metric == kDenseMetricEuclidean ? -worst.score : worst.score;
}

// The checks of MemtableDenseScan after the vector's own visibility; the record is this memtable's visible
// version of the node.
bool admitted(const MemtableDenseScan& scan, const NodeRecord& rec, bool deleted_here) {
  const DenseScoring& s = *scan.scoring;
  if (scan.newer != nullptr && scan.newer->contains(rec.id)) return false;
  if (scan.scope != nullptr && !scan.scope->contains(rec.id)) return false;
  if (!node_label_filter_matches(*s.label_filter, rec.labels)) return false;
  if (deleted_here) return false;
  return s.prune.empty() || !prune_policies_match_node(s.prune, rec.labels, rec.updated_at, rec.weight);
}

// Runs [first, last) of the arena into `top`. The flags are looked at once per screened step: a step
// scores kScreenStep vectors, so the look costs nothing beside it, and a wide vector's step is long enough
// that counting steps would let a large arena run on for too long.
Status scan_runs(const MemtableDenseScan& scan, const VectorArenaReader& reader, std::size_t first, std::size_t last,
                 TopDenseHits& top) {
  const DenseScoring& s = *scan.scoring;
  const DenseVectorArena& arena = reader.arena();
  const std::size_t dim = arena.dimension();
  std::uint32_t survivors[kScreenStep];
  for (std::size_t r = first; r < last; ++r) {
    const DenseArenaRun run = arena.run(r);
    for (std::size_t off = 0; off < run.count; off += kScreenStep) {
      if (Status go_on = check_stop(); !go_on) return go_on;
      const std::size_t n = std::min(kScreenStep, run.count - off);
      const float* base = run.values + off * dim;
      std::size_t kept = n;
      if (top.full()) {
        kept = dense_screen_run(s.metric, s.query.data(), s.query_norm, base, n, dim,
                                memtable_screen_limit(s, top.worst()), survivors);
      } else {
        for (std::size_t i = 0; i < n; ++i) survivors[i] = static_cast<std::uint32_t>(i);
      }
      for (std::size_t j = 0; j < kept; ++j) {
        const std::size_t i = survivors[j];
        const DenseArenaSlot& slot = run.slots[off + i];
        if (!slot.visible_at(scan.read_seq)) continue;
        const NodeRecord* rec = reader.node_at(slot.id, scan.read_seq);
        if (rec == nullptr || !rec->dense_vector) continue;
        if (!admitted(scan, *rec, reader.deleted_at(slot.id, scan.read_seq))) continue;
        const std::span<const float> v(base + i * dim, dim);
        top.offer(VectorHit{slot.id, dense_score(s.metric, s.query, s.query_norm, v)});
      }
    }
  }
  return {};
}

}  // namespace

void TopDenseHits::offer(const VectorHit& hit) {
  if (k_ == 0) return;
  if (heap_.size() < k_) {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), vector_hit_before);
    return;
  }
  if (!vector_hit_before(hit, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), vector_hit_before);
  heap_.back() = hit;
  std::push_heap(heap_.begin(), heap_.end(), vector_hit_before);
}

Status offer_memtable_dense_hits(const MemtableDenseScan& scan, TopDenseHits& top) {
  // The arena is scanned on the calling thread, under the memtable's read lock: a pool task must never wait
  // on a memtable lock that a thread waiting for the pool holds.
  const std::size_t dim = scan.scoring->query.size();
  bool by_records = false;
  Status scanned;
  const bool arena_read = scan.memtable->visit_dense_arena([&](const VectorArenaReader& reader) {
    if (reader.arena().slot_count() == 0) return;
    if (reader.arena().dimension() != dim) {
      by_records = true;  // scored over the common prefix, record by record
      return;
    }
    scanned = scan_runs(scan, reader, 0, reader.arena().run_count(), top);
  });
  if (arena_read && !by_records) return scanned;
  const DenseScoring& s = *scan.scoring;
  const IdSet deleted = scan.memtable->deleted_node_ids_at(scan.read_seq);
  // The visit cannot be left early: once stopped, the rest of the records are passed over unscored.
  StopPoll stop_poll;
  scan.memtable->for_each_visible_node_at(scan.read_seq, [&](const NodeRecord& rec) {
    if (!scanned) return;
    if (Status go_on = stop_poll.tick(); !go_on) {
      scanned = std::move(go_on);
      return;
    }
    if (!rec.dense_vector || !admitted(scan, rec, deleted.contains(rec.id))) return;
    top.offer(VectorHit{rec.id, dense_score(s.metric, s.query, s.query_norm, *rec.dense_vector)});
  });
  return scanned;
}

}  // namespace velvaroot
