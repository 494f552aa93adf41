/*
 * Sparse top-k search over one read view, with every hit offered to a single TopKHits collector.
 * vector_search_sparse normalises the query, compiles the prune policies once, and runs one of two
 * strategies on the Search helper. The probe strategy passes a sorted scope through the memtables
 * and then the segments, and drops each id as soon as a source settles it. The full strategy
 * scores every memtable, then every segment. On the way it fills an IdSet shadow of ids that newer
 * sources settled, which the segment operations read. Both strategies share the filters and
 * collector held in SparseSearchContext.
 */
#include "search/sparse_vector_search.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/read_view.hpp"
#include "engine/ext/vector_validation.hpp"
#include "memtable/memtable.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/segment_reader.hpp"
#include "search/sparse_segment_scoring.hpp"
#include "search/vector_search_types.hpp"

namespace velvaroot {

namespace {

// Memtable reads go in batches of this many ids, so one lock hold and one result buffer stay small.
constexpr std::size_t kMemtableBatch = 1024;

float sparse_dot(std::span<const SparseEntry> query, std::span<const SparseEntry> node) noexcept {
  float sum = 0.0f;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < query.size() && j < node.size()) {
    if (query[i].dim == node[j].dim) {
      sum += query[i].value * node[j].value;
      ++i;
      ++j;
    } else if (query[i].dim < node[j].dim) {
      ++i;
    } else {
      ++j;
    }
  }
  return sum;
}

// Probe reads fetch no properties, only the sparse vector that scoring needs.
NodeReadProjection sparse_projection() {
  NodeReadProjection projection;
  projection.props = PropertyProjection::none();
  projection.vectors = GraphVectorSelection::Sparse;
  return projection;
}

// One search's view, snapshot sequence and shared context. The collector, shadow, scope and prune
// test that the context points to must outlive it.
struct Search {
  const ReadView& view;
  SeqNo read_seq;
  SparseSearchContext context;

  // The tests run in the order scope, labels, prune, vector. A node without a vector, or with a
  // score of 0 or less, is never offered.
  void admit_memtable_node(const ProjectedNode& node) {
    if (context.scope != nullptr && !context.scope->contains(node.id)) return;
    if (!node_label_filter_matches(context.label_filter, node.labels)) return;
    if (context.prune != nullptr && (*context.prune)(node.labels, node.updated_at, node.weight)) return;
    if (!node.sparse_vector || node.sparse_vector->empty()) return;
    const float score = sparse_dot(context.query, *node.sparse_vector);
    if (score > 0.0f) context.collector->offer(node.id, score);
  }

  // Resolves `ids` (ascending) in one memtable: found ids are admitted and reported in `settled`, deleted
  // ones reported too; ids the memtable knows nothing of are returned.
  std::vector<NodeId> probe_memtable(const Memtable& memtable, std::span<const NodeId> ids, IdSet* settled) {
    std::vector<NodeId> pending;
    const NodeReadProjection projection = sparse_projection();
    std::vector<IdRequest> requests;
    std::vector<std::optional<ProjectedNode>> results;
    // Each call to nodes_at_many takes at most kMemtableBatch requests, and the request and result
    // buffers are reused across batches.
    for (std::size_t begin = 0; begin < ids.size(); begin += kMemtableBatch) {
      const std::size_t end = std::min(ids.size(), begin + kMemtableBatch);
      requests.clear();
      // Each request carries its index within the batch, so results[i] lines up with requests[i].
      for (std::size_t i = begin; i < end; ++i) requests.push_back({i - begin, ids[i]});
      results.assign(end - begin, std::nullopt);
      // Every request not returned as absent is settled here, whether found or deleted, and is not
      // passed to older sources.
      std::vector<IdRequest> absent = memtable.nodes_at_many(requests, projection, read_seq, results);
      IdSet absent_set;
      for (const IdRequest& r : absent) absent_set.insert(r.id);
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const NodeId id = requests[i].id;
        if (absent_set.contains(id)) {
          pending.push_back(id);
          continue;
        }
        if (settled != nullptr) settled->insert(id);
        // A deleted id has no result: it is settled but scores nothing.
        if (results[i]) admit_memtable_node(*results[i]);
      }
    }
    return pending;
  }

  // The probe strategy: each scope id resolved through the sources until one settles it.
  Status probe(std::vector<NodeId> pending) {
    // The scope needs no check in this loop, because pending is the scope itself. Each memtable
    // passes on only the ids it knows nothing of.
    for (const std::shared_ptr<Memtable>* memtable : memtables()) {
      if (pending.empty()) return {};
      pending = probe_memtable(**memtable, pending, nullptr);
    }
    for (const auto& segment : view.sources().segments) {
      if (pending.empty()) return {};
      // A segment without node records cannot settle any id, so pending passes on unchanged.
      if (segment->node_metadata_row_count() == 0) continue;
      const PayloadBytes vector_meta = segment->node_vector_metadata_payload();
      std::vector<NodeId> still;
      StopPoll stop_poll;
      for (NodeId id : pending) {
        // The stop poll is checked once per id and its failing status ends the probe.
        if (Status go_on = stop_poll.tick(); !go_on) return go_on;
        // An id deleted in this segment is settled: it is not scored and not passed to older
        // segments.
        if (segment->node_deleted(id)) continue;
        auto hit = segment->find_node_record(id);
        if (!hit) return fail(std::move(hit.error()));
        if (!*hit) {
          still.push_back(id);
          continue;
        }
        // A record that is found but has no vector metadata payload, or no sparse vector, settles
        // its id with no hit.
        if (vector_meta.empty()) continue;
        const std::uint64_t position = (*hit)->position;
        auto row = segment->node_metadata(position);
        if (!row) return fail(std::move(row.error()));
        auto vrow = node_vector_metadata_row(vector_meta, position);
        if (!vrow) return fail(std::move(vrow.error()));
        if ((vrow->flags & kNodeVectorSparseFlag) == 0 || vrow->sparse_count == 0) continue;
        if (!node_label_filter_matches(context.label_filter, row->labels)) continue;
        if (context.prune != nullptr && (*context.prune)(row->labels, row->updated_at, row->weight)) continue;
        auto score = sparse_dot_product_from_blob(context.query, segment->node_sparse_vector_blob(),
                                                  vrow->sparse_offset, vrow->sparse_count);
        if (!score) return fail(std::move(score.error()));
        if (*score > 0.0f) context.collector->offer(id, *score);
      }
      pending = std::move(still);
    }
    return {};
  }

  // The active memtable comes first, then the frozen ones in the view's order; null entries are
  // skipped. The list holds pointers to the view's shared_ptrs, so no shared_ptr is copied.
  std::vector<const std::shared_ptr<Memtable>*> memtables() const {
    std::vector<const std::shared_ptr<Memtable>*> out;
    out.reserve(1 + view.sources().frozen.size());
    if (view.sources().active_memtable) out.push_back(&view.sources().active_memtable);
    for (const FlushEpoch& epoch : view.sources().frozen) {
      if (epoch.memtable) out.push_back(&epoch.memtable);
    }
    return out;
  }

  // Applies the same tests as admit_memtable_node, but checks the vector first. The full strategy
  // uses it when a memtable's arena is not used.
  void admit_memtable_record(const NodeRecord& node) {
    if (!node.sparse_vector || node.sparse_vector->empty()) return;
    if (context.scope != nullptr && !context.scope->contains(node.id)) return;
    if (!node_label_filter_matches(context.label_filter, node.labels)) return;
    if (context.prune != nullptr && (*context.prune)(node.labels, node.updated_at, node.weight)) return;
    const float score = sparse_dot(context.query, *node.sparse_vector);
    if (score > 0.0f) context.collector->offer(node.id, score);
  }

  // The memtable's hits through its sparse arena: the posting lists of the query's dimensions merged by
  // slot (so each version's products add up in ascending dimension order, as sparse_dot adds them), the
  // slots visible at the snapshot kept, and their records resolved best first, only while a hit can still
  // enter the collector. `newer` (null: none) holds the ids that newer memtables settled.
  void offer_arena_hits(const VectorArenaReader& reader, const IdSet* newer) {
    const SparseVectorArena& arena = reader.sparse_arena();
    if (arena.slot_count() == 0) return;
    // One cursor per non-empty posting list of a query dimension. list is the cursor's rank among
    // those lists, which follow the query's ascending dimension order.
    struct Cursor {
      const SparseArenaPosting* at;
      const SparseArenaPosting* end;
      float query_weight;
      std::uint32_t list;
    };
    // A greater-than comparison on (slot, list), so the std heap functions keep the smallest slot
    // on top and, within a slot, the lowest dimension first.
    const auto after = [](const Cursor& a, const Cursor& b) {
      return a.at->slot != b.at->slot ? a.at->slot > b.at->slot : a.list > b.list;
    };
    std::vector<Cursor> heap;
    heap.reserve(std::min<std::size_t>(context.query.size(), 256));
    for (const SparseEntry& e : context.query) {
      const auto list = arena.postings(e.dim);
      if (!list.empty()) {
        heap.push_back(Cursor{list.data(), list.data() + list.size(), e.value, static_cast<std::uint32_t>(heap.size())});
      }
    }
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<VectorHit> hits;
    std::uint32_t slot = 0;
    float score = 0.0f;
    bool open = false;
    // A slot's score is complete once the merge moves on to another slot. It becomes a hit only
    // when it is above 0 and the slot is visible at the snapshot.
    const auto close = [&] {
      if (open && score > 0.0f && arena.slot(slot).visible_at(read_seq)) hits.push_back(VectorHit{slot, score});
    };
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), after);
      Cursor& c = heap.back();
      if (!open || c.at->slot != slot) {
        close();
        slot = c.at->slot;
        // Starting from 0.0f mirrors sparse_dot's sum. Example: a slot in two lists with products
        // 0.6*2 and 0.8*0.5 ends at 1.6 here too.
        score = 0.0f + c.query_weight * c.at->weight;
        open = true;
      } else {
        score += c.query_weight * c.at->weight;
      }
      // A cursor returns to the heap with its next posting, or leaves the heap once its list is
      // exhausted.
      if (++c.at != c.end) {
        std::push_heap(heap.begin(), heap.end(), after);
      } else {
        heap.pop_back();
      }
    }
    close();
    // The hits carry their slots for now; the node id decides ties, so it replaces the slot before ordering.
    for (VectorHit& h : hits) h.node_id = arena.slot(static_cast<std::uint32_t>(h.node_id)).id;
    // worse reverses vector_hit_before, so the top of the heap is the best hit in hit order.
    const auto worse = [](const VectorHit& a, const VectorHit& b) { return vector_hit_before(b, a); };
    std::make_heap(hits.begin(), hits.end(), worse);
    while (!hits.empty()) {
      std::pop_heap(hits.begin(), hits.end(), worse);
      const VectorHit h = hits.back();
      hits.pop_back();
      // Hits leave the heap best first, so once the collector rejects one, no later hit can enter.
      // Records are therefore resolved only for hits that can still count.
      if (context.collector->rejects(h)) break;
      // Skips ids that a newer memtable settled, including ids it deleted.
      if (newer != nullptr && newer->contains(h.node_id)) continue;
      if (context.scope != nullptr && !context.scope->contains(h.node_id)) continue;
      const NodeRecord* rec = reader.node_at(h.node_id, read_seq);
      // Skips a hit that has no visible record or is deleted at the snapshot.
      if (rec == nullptr || reader.deleted_at(h.node_id, read_seq)) continue;
      if (!node_label_filter_matches(context.label_filter, rec->labels)) continue;
      if (context.prune != nullptr && (*context.prune)(rec->labels, rec->updated_at, rec->weight)) continue;
      context.collector->offer(h.node_id, h.score);
    }
  }

  // The full strategy: every memtable scored through its sparse arena (or, when that is not usable, walked
  // record by record), then every segment. The shadow is kept only when there are segments to read it,
  // and the ids a memtable settles only when older memtables follow.
  Status full() {
    const auto tables = memtables();
    const bool any_segment = !view.sources().segments.empty();
    // Memtable deletes go into the shadow only when segments follow, so a node deleted in memory
    // is not scored again from a segment.
    if (any_segment) {
      for (const auto* memtable : tables) {
        for (NodeId id : (*memtable)->deleted_node_ids_at(read_seq)) context.shadow->insert(id);
      }
    }
    // What the memtables newer than the one being read settled.
    IdSet newer;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const Memtable& memtable = **tables[t];
      const bool older_follow = t + 1 < tables.size();
      // visit_sparse_arena reports whether the arena was used. The first, newest memtable gets no
      // newer set, since nothing precedes it.
      const bool by_arena = memtable.visit_sparse_arena(
          [&](const VectorArenaReader& reader) { offer_arena_hits(reader, t > 0 ? &newer : nullptr); });
      // When the arena was used and nothing older needs hiding, walking the records would add
      // nothing.
      if (by_arena && !any_segment && !older_follow) continue;
      // The walk records settled ids for the shadow and for older memtables, and scores a record
      // itself only when the arena was not used. Records already settled by a newer memtable are
      // skipped, since their ids are already recorded.
      memtable.for_each_visible_node_at(read_seq, [&](const NodeRecord& r) {
        if (t > 0 && newer.contains(r.id)) return;
        if (any_segment) context.shadow->insert(r.id);
        if (older_follow) newer.insert(r.id);
        if (!by_arena) admit_memtable_record(r);
      });
      if (older_follow) {
        // A memtable's deletes also hide those ids in older memtables.
        for (NodeId id : memtable.deleted_node_ids_at(read_seq)) newer.insert(id);
      }
    }
    return segments();
  }

  Status segments() {
    const auto& list = view.sources().segments;
    if (list.empty()) return {};
    std::vector<std::shared_ptr<SparseSegmentState>> states;
    states.reserve(list.size());
    std::size_t usable = 0;
    bool needs_scan = false;
    for (const auto& segment : list) {
      states.push_back(sparse_segment_state(segment));
      // A segment goes through its postings only when its usable flag holds and both posting
      // payloads are non-empty.
      const bool ok = states.back()->postings_usable() && !segment->sparse_posting_index_payload().empty() &&
                      !segment->sparse_postings_payload().empty();
      if (ok) ++usable;
      // A segment that lacks usable postings but holds sparse vectors must be scanned, and that
      // forces the sequential path below.
      if (!ok && segment->sparse_vector_count() > 0) needs_scan = true;
    }
    // The last, oldest segment never extends the shadow, because nothing after it reads it.
    const std::size_t last = list.size() - 1;
    // Parallel path: each accumulation runs on the CPU pool into its own accumulator and status
    // slot. The segments that are not usable here hold no sparse vectors.
    if (usable >= 2 && !needs_scan) {
      std::vector<SparseAccumulator> accumulators(list.size());
      std::vector<Status> outcomes(list.size());
      cpu_thread_pool().parallel_for(list.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          outcomes[i] = sparse_accumulate_postings(*list[i], *states[i], context.query, accumulators[i]);
        }
      });
      // Scoring stays sequential in source order, because each segment reads the shadow that newer
      // segments extended and all of them share one collector. A failed accumulation falls back to
      // a row scan.
      for (std::size_t i = 0; i < list.size(); ++i) {
        Status s = outcomes[i] ? sparse_score_segment_candidates(*list[i], *states[i], accumulators[i], context, i != last)
                               : sparse_scan_segment(*list[i], *states[i], context, i != last);
        if (!s) return s;
        // Frees each accumulator as soon as its segment has been scored.
        SparseAccumulator().swap(accumulators[i]);
      }
      return {};
    }
    // Sequential path: each segment accumulates and scores in turn.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const SegmentReader& segment = *list[i];
      SparseSegmentState& state = *states[i];
      const bool extend = i != last;
      const bool ok = state.postings_usable() && !segment.sparse_posting_index_payload().empty() &&
                      !segment.sparse_postings_payload().empty();
      Status s;
      if (ok) {
        SparseAccumulator accumulator;
        s = sparse_accumulate_postings(segment, state, context.query, accumulator)
                ? sparse_score_segment_candidates(segment, state, accumulator, context, extend)
                : sparse_scan_segment(segment, state, context, extend);
      } else if (segment.sparse_vector_count() > 0) {
        s = sparse_scan_segment(segment, state, context, extend);
      } else if (extend) {
        s = extend_shadow_with_segment(segment, state, *context.shadow);
      }
      // A read error ends the search. Damaged postings have already fallen back to a scan above.
      if (!s) return s;
    }
    return {};
  }
};

}  // namespace

Result<std::vector<VectorHit>> vector_search_sparse(const ReadView& view, SeqNo read_seq,
                                                    const SparseSearchQuery& query) {
  if (query.sparse_query == nullptr) {
    return fail(EngineError::invalid_operation("vector_search(mode=\"sparse\") requires sparse_query"));
  }
  // k = 0 returns before normalisation, so a malformed query then still gives an empty result.
  if (query.k == 0) return std::vector<VectorHit>{};
  // Normalises a copy of the caller's query. An empty optional means nothing survived
  // normalisation, and the search then returns empty.
  auto normalized = normalize_sparse_vector(std::vector<SparseEntry>(*query.sparse_query));
  if (!normalized) return fail(std::move(normalized.error()));
  if (!*normalized) return std::vector<VectorHit>{};
  const std::vector<SparseEntry>& terms = **normalized;

  std::vector<CompiledPrunePolicy> policies;
  if (!view.sources().prune_policies.empty()) {
    // The policies are compiled against one clock reading, so every source in this search is
    // judged at the same time.
    policies = compile_prune_policies(view.sources().prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  auto hidden = [&](const NodeLabelSet& labels, std::int64_t updated_at, float weight) {
    return prune_policies_match_node(policies, labels, updated_at, weight);
  };
  // prune_test refers to the hidden lambda, which refers to policies. Both are locals that live
  // until the search returns.
  const SparsePruneTest prune_test(hidden);

  TopKHits collector(query.k);
  IdSet shadow;
  Search search{view, read_seq,
                SparseSearchContext{.query = terms,
                                    .shadow = &shadow,
                                    .scope = query.scope,
                                    .label_filter = query.label_filter,
                                    .prune = policies.empty() ? nullptr : &prune_test,
                                    .collector = &collector}};
  Status status;
  // A scope of at most kSparseProbeScopeLimit ids is probed. Its ids are sorted because memtable
  // probes take them in ascending order. An empty scope probes nothing and yields no hits.
  if (query.scope != nullptr && query.scope->size() <= kSparseProbeScopeLimit) {
    std::vector<NodeId> pending(query.scope->begin(), query.scope->end());
    std::sort(pending.begin(), pending.end());
    status = search.probe(std::move(pending));
  } else {
    status = search.full();
  }
  // On error, no partial hits are returned.
  if (!status) return fail(std::move(status.error()));
  return std::move(collector).into_sorted();
}

}  // namespace velvaroot
