#include "query/edge_execution.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <unordered_map>

#include "common/interrupt.hpp"
#include "common/msgpack_property.hpp"
#include "common/property_value_semantics.hpp"
#include "common/saturating.hpp"
#include "engine/database.hpp"
#include "engine/read/edge_label_scans.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/merged_iteration.hpp"
#include "engine/read/projected_lookups.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "graph/admitted_read.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_scans.hpp"
#include "query/edge_compound_sources.hpp"
#include "query/edge_index_candidates.hpp"
#include "query/filter_leaves.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

using F = NormalizedEdgeFilter;
constexpr std::uint64_t kEdgeDefaultCap = 4096;
constexpr std::uint64_t kEdgeCapCeiling = 65536;
// Once a collected list is this short, further index or adjacency children are left to verification.
constexpr std::size_t kShortList = 64;

bool listed(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return ids.empty() || std::binary_search(ids.begin(), ids.end(), id);
}

// The query's label and id lists, on a record or on an edge's metadata.
template <class R>
bool edge_record_in_query_lists(const NormalizedEdgeQuery& query, const R& record) {
  if (query.label_resolved && record.label_id != query.label_id) return false;
  if (!listed(query.ids, record.id) || !listed(query.from_ids, record.from) || !listed(query.to_ids, record.to)) {
    return false;
  }
  return query.endpoint_ids.empty() ||
         std::binary_search(query.endpoint_ids.begin(), query.endpoint_ids.end(), record.from) ||
         std::binary_search(query.endpoint_ids.begin(), query.endpoint_ids.end(), record.to);
}

// Whether some source of the view deletes a node: without that and without a prune policy no endpoint can
// hide an edge (the rule of edge_endpoints.hpp), and verification reads no endpoint at all.
bool view_deletes_nodes(const PublishedReadSources& sources) {
  if (sources.active_memtable->has_node_tombstones()) return true;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->has_node_tombstones()) return true;
  }
  return std::any_of(sources.segments.begin(), sources.segments.end(),
                     [](const auto& segment) { return !segment->deleted_node_ids().empty(); });
}

// Accepted edges of one page, up to the target (limit + 1; 0 for no bound).
class PageBuilder {
 public:
  PageBuilder(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, bool load_records)
      : ctx_(ctx),
        query_(query),
        load_records_(load_records),
        policies_(compile_view_prune_policies(ctx.view)),
        endpoints_may_hide_(!policies_.empty() || view_deletes_nodes(ctx.view.sources())) {
    const std::uint64_t limit = query.limit.value_or(0);
    target_ = (limit == 0 || limit == saturating::kMax) ? 0 : limit + 1;
  }

  bool full() const noexcept { return target_ != 0 && page_.ids.size() >= target_; }

  // Verifies ascending candidates (at most kEdgeVerifyChunk); true once the page is full. Metadata decides
  // first; only the candidates it cannot decide are read again, with just the properties (and created_at)
  // the filter names.
  Result<bool> verify(std::span<const EdgeId> batch) {
    // Every source of an edge query verifies its candidates here in batches: an interrupted call ends
    // between two of them.
    if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
    auto meta = ctx_.sources.edge_metadata_by_ids(batch);
    if (!meta) return fail(std::move(meta.error()));
    if (endpoints_may_hide_) {
      if (Status seen = check_edge_endpoints_visible(visible_, ctx_.sources, *meta, policies_); !seen) {
        return fail(std::move(seen.error()));
      }
    }
    std::vector<Tristate> decided(meta->size(), Tristate::False);
    std::vector<EdgeId> pending;
    for (std::size_t i = 0; i < meta->size(); ++i) {
      const std::optional<EdgeMetadata>& m = (*meta)[i];
      if (!m || (endpoints_may_hide_ && !edge_endpoints_visible(visible_, *m))) continue;
      if (!edge_record_in_query_lists(query_, *m)) continue;
      decided[i] = edge_filter_check_metadata(query_.filter, *m);
      if (decided[i] == Tristate::Unknown) pending.push_back(m->id);
    }
    std::vector<bool> pending_accepted;
    if (!pending.empty()) {
      auto projected = ctx_.sources.project_edges_by_ids(pending, projection_);
      if (!projected) return fail(std::move(projected.error()));
      pending_accepted.reserve(pending.size());
      for (const std::optional<ProjectedEdge>& p : *projected) {
        pending_accepted.push_back(p && edge_filter_matches_record(query_.filter, *p));
      }
    }
    std::size_t next_pending = 0;
    for (std::size_t i = 0; i < meta->size() && !full(); ++i) {
      bool accept = decided[i] == Tristate::True;
      if (decided[i] == Tristate::Unknown) accept = pending_accepted[next_pending++];
      if (accept) page_.ids.push_back((*meta)[i]->id);
    }
    return full();
  }

  // Verifies an ascending candidate list after `after`, in chunks.
  Status verify_sorted(const std::vector<EdgeId>& ids) {
    auto it = ids.begin();
    if (query_.after) it = std::upper_bound(ids.begin(), ids.end(), *query_.after);
    // Listed candidates mostly pass, so a short page first verifies just the ids it still needs; chunks
    // then double up to the full chunk, which bounds their number when many candidates fail.
    std::size_t chunk = target_ == 0 ? kEdgeVerifyChunk
                                     : static_cast<std::size_t>(std::min<std::uint64_t>(target_, kEdgeVerifyChunk));
    while (it != ids.end() && !full()) {
      const std::size_t n = std::min<std::size_t>(chunk, static_cast<std::size_t>(ids.end() - it));
      auto done = verify(std::span<const EdgeId>(&*it, n));
      if (!done) return fail(std::move(done.error()));
      it += static_cast<std::ptrdiff_t>(n);
      chunk = std::min(chunk * 2, kEdgeVerifyChunk);
    }
    return {};
  }

  void add_notices(std::vector<IndexFailureNotice> notices) {
    for (IndexFailureNotice& n : notices) page_.index_notices.push_back(std::move(n));
  }

  // Cuts the page and, when asked, reads the records of the ids it keeps (in chunks of kEdgeVerifyChunk).
  Result<EdgeQueryPage> finish() && {
    const std::uint64_t limit = query_.limit.value_or(0);
    if (limit != 0 && page_.ids.size() > limit) {
      page_.ids.resize(static_cast<std::size_t>(limit));
      page_.next_after = page_.ids.back();
    }
    if (!load_records_) return std::move(page_);
    std::vector<EdgeId> kept;
    for (std::size_t at = 0; at < page_.ids.size(); at += kEdgeVerifyChunk) {
      const std::size_t n = std::min(kEdgeVerifyChunk, page_.ids.size() - at);
      auto records = ctx_.sources.edges_by_ids(std::span<const EdgeId>(page_.ids.data() + at, n));
      if (!records) return fail(std::move(records.error()));
      for (std::optional<EdgeRecord>& r : *records) {
        // Verified in this same view, so every accepted id is found; an id that is not stays out of the page.
        if (!r) continue;
        kept.push_back(r->id);
        page_.records.push_back(std::move(*r));
      }
    }
    page_.ids = std::move(kept);
    return std::move(page_);
  }

 private:
  const QueryReadContext& ctx_;
  const NormalizedEdgeQuery& query_;
  bool load_records_;
  std::uint64_t target_ = 0;
  std::vector<CompiledPrunePolicy> policies_;
  bool endpoints_may_hide_ = true;
  EdgeRecordProjection projection_ = edge_filter_projection(query_.filter);
  // Endpoints judged so far in this query, each read once (the hidden-endpoint rule of edge_endpoints.hpp).
  EndpointVisibilityCache visible_;
  EdgeQueryPage page_;
};

// Scan batches: 4 x (limit + 1) for small pages so a short page reads little, never above one chunk.
std::size_t scan_batch_size(const NormalizedEdgeQuery& query) {
  const std::uint64_t limit = query.limit.value_or(0);
  if (limit == 0 || limit >= kEdgeVerifyChunk) return kEdgeVerifyChunk;
  return static_cast<std::size_t>(std::min<std::uint64_t>(4 * (limit + 1), kEdgeVerifyChunk));
}

Direction direction_of(EdgeSourceKind kind) {
  if (kind == EdgeSourceKind::FromEndpointAdjacency || kind == EdgeSourceKind::EdgeTripleIndex) {
    return Direction::Outgoing;
  }
  if (kind == EdgeSourceKind::ToEndpointAdjacency) return Direction::Incoming;
  return Direction::Both;
}

// Every source under the node is of kinds 1 to 14 (neither explicit ids nor a full scan).
bool only_listable_sources(const EdgePlanNode& node) {
  if (const EdgeLegalSource* s = node.as_source()) {
    return s->kind != EdgeSourceKind::ExplicitEdgeIds && s->kind != EdgeSourceKind::FallbackFullEdgeScan;
  }
  const std::vector<EdgePlanNode>* children = nullptr;
  if (const auto* i = std::get_if<EdgePlanIntersect>(&node.node)) children = &i->children;
  if (const auto* u = std::get_if<EdgePlanUnion>(&node.node)) children = &u->children;
  return children != nullptr && std::all_of(children->begin(), children->end(), only_listable_sources);
}

// A union is materialized only while its children together stay within twice its base cap.
std::uint64_t union_cap(const EdgePlanNode& node, const NormalizedEdgeQuery& query,
                        const std::optional<CandidateEstimate>& anchor) {
  const CandidateEstimate e = estimate_edge_plan(node);
  std::uint64_t u = kEdgeDefaultCap;
  const bool open = e.count && !(anchor && anchor->count && *e.count >= *anchor->count) && e.staleness != 2;
  if (open) {
    const std::uint64_t limit = query.limit.value_or(0);
    std::uint64_t l = kEdgeDefaultCap;
    if (e.confidence <= 1 && limit != 0) {
      l = limit >= kEdgeCapCeiling / 64 ? kEdgeCapCeiling
                                        : std::clamp<std::uint64_t>((limit + 1) * 64, kEdgeDefaultCap, kEdgeCapCeiling);
    }
    const std::uint64_t m = std::min(*e.count, kEdgeCapCeiling);
    u = edge_plan_uses_only_index_sources(node) && l < m ? m : l;
  }
  return std::min<std::uint64_t>(2 * u, kEdgeCapCeiling);
}

// The live edges from -> to under the label: every memtable's parallel edges and every segment's triple
// index entries, each older source's ids kept only when no newer source knows them.
Result<std::vector<EdgeId>> triple_candidates(const QueryReadContext& ctx, const EdgeMaterializeTriple& t) {
  const PublishedReadSources& sources = ctx.view.sources();
  std::vector<const Memtable*> memtables;
  if (sources.active_memtable) memtables.push_back(sources.active_memtable.get());
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable) memtables.push_back(epoch.memtable.get());
  }
  std::vector<EdgeId> out;
  for (std::size_t k = 0; k < memtables.size(); ++k) {
    for (EdgeId id : memtables[k]->edge_ids_between_at(t.from, t.to, t.label, ctx.read_seq)) {
      bool shadowed = false;
      for (std::size_t newer = 0; newer < k && !shadowed; ++newer) {
        shadowed = memtables[newer]->edge_presence_at(id, ctx.read_seq) != EdgePresence::Absent;
      }
      if (!shadowed) out.push_back(id);
    }
  }
  std::vector<EdgeId> found;
  for (std::size_t i = 0; i < sources.segments.size(); ++i) {
    const auto& segment = sources.segments[i];
    if (!segment) continue;
    found.clear();
    if (Status read = segment->edge_triple_edges(EdgeTripleKey{t.from, t.to, t.label}, found); !read) {
      return fail(std::move(read.error()));
    }
    for (EdgeId id : found) {
      if (segment->edge_deleted(id)) continue;
      auto shadowed = edge_id_shadowed(ctx.view, ctx.read_seq, id, i);
      if (!shadowed) return fail(std::move(shadowed.error()));
      if (!*shadowed) out.push_back(id);
    }
  }
  return ids_sort_dedup(std::move(out));
}

Result<SourceCandidates> collect_source(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                        const std::optional<CandidateEstimate>& anchor, const EdgeLegalSource& source) {
  SourceCandidates unbounded;
  if (const auto* ids = std::get_if<EdgeMaterializeIds>(&source.materialization)) {
    return SourceCandidates{*ids->ids, {}};
  }
  if (std::holds_alternative<EdgeMaterializeScan>(source.materialization)) return unbounded;
  const std::uint64_t cap = edge_materialization_cap(source.estimate, anchor, query.limit, source.kind);
  if (std::holds_alternative<EdgeMaterializeWeightRange>(source.materialization) ||
      std::holds_alternative<EdgeMaterializeTimeRange>(source.materialization)) {
    return edge_metadata_range_candidates(ctx, source, cap);
  }
  if (const auto* eq = std::get_if<EdgeMaterializePropertyEquality>(&source.materialization)) {
    return edge_property_equality_candidates(ctx, *eq, cap);
  }
  if (const auto* range = std::get_if<EdgeMaterializePropertyRange>(&source.materialization)) {
    return edge_property_range_candidates(ctx, *range, cap);
  }
  if (const auto* compound = std::get_if<EdgeMaterializeCompound>(&source.materialization)) {
    return compound_candidates(ctx, *compound, cap);
  }
  if (source.estimate.count && *source.estimate.count > cap) return unbounded;
  std::vector<EdgeId> ids;
  if (const auto* label = std::get_if<EdgeMaterializeLabel>(&source.materialization)) {
    auto found = edge_ids_by_label(ctx.view, ctx.read_seq, label->label);
    if (!found) return fail(std::move(found.error()));
    ids = ids_sort_dedup(std::move(*found));
  } else if (const auto* t = std::get_if<EdgeMaterializeTriple>(&source.materialization)) {
    auto found = triple_candidates(ctx, *t);
    if (!found) return fail(std::move(found.error()));
    ids = std::move(*found);
  } else {
    AdjacencyRequest request;
    const auto& e = std::get<EdgeMaterializeEndpoints>(source.materialization);
    request.nodes = *e.nodes;
    request.labels = e.labels;
    request.direction = direction_of(source.kind);
    auto found = incident_edges_of_nodes(ctx.view, ctx.read_seq, request, cap + 1);
    if (!found) return fail(std::move(found.error()));
    ids = std::move(*found);
  }
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

// Every edge id of every source, ascending and once each, verified in batches.
Status drive_merged_scan(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, PageBuilder& page) {
  std::vector<EdgeIdScanCursor> cursors;
  if (ctx.view.sources().active_memtable) {
    cursors.push_back(EdgeIdScanCursor::over_memtable(ctx.view.sources().active_memtable, ctx.read_seq, query.after));
  }
  for (const FlushEpoch& epoch : ctx.view.sources().frozen) {
    if (epoch.memtable) cursors.push_back(EdgeIdScanCursor::over_memtable(epoch.memtable, ctx.read_seq, query.after));
  }
  for (const auto& segment : ctx.view.sources().segments) {
    if (!segment) continue;
    // Segment rows are in ascending id order: start at the first row above `after`.
    std::uint64_t first = 0;
    if (query.after && segment->edge_metadata_payload()) {
      std::uint64_t lo = 0;
      std::uint64_t hi = segment->edge_count();
      while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto id = segment->edge_metadata_row_edge_id(mid);
        if (!id) return fail(std::move(id.error()));
        if (*id <= *query.after) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      first = lo;
    }
    cursors.push_back(EdgeIdScanCursor::over_segment(segment, first));
  }
  using Head = std::pair<EdgeId, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    auto next = cursors[i].next();
    if (!next) return fail(std::move(next.error()));
    if (*next) heap.emplace(**next, i);
  }
  const std::size_t batch_size = scan_batch_size(query);
  std::vector<EdgeId> batch;
  batch.reserve(batch_size);
  std::optional<EdgeId> last;
  while (!heap.empty()) {
    const auto [id, i] = heap.top();
    heap.pop();
    auto next = cursors[i].next();
    if (!next) return fail(std::move(next.error()));
    if (*next) heap.emplace(**next, i);
    if ((last && *last == id) || (query.after && id <= *query.after)) continue;
    last = id;
    batch.push_back(id);
    if (batch.size() == batch_size) {
      auto done = page.verify(batch);
      if (!done) return fail(std::move(done.error()));
      if (*done) return {};
      batch.clear();
    }
  }
  if (!batch.empty()) {
    auto done = page.verify(batch);
    if (!done) return fail(std::move(done.error()));
  }
  return {};
}

// The label's edges in id order over every source, merged lazily and verified in batches sized from the
// limit; the scan stops once the page holds one accepted edge more than the limit.
Status drive_label(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, LabelId label, PageBuilder& page) {
  return run_edge_label_scan(ctx.sources, label, query.after, edge_label_scan_batch(query.limit),
                             [&](std::span<const EdgeId> batch) { return page.verify(batch); });
}

Status drive_adjacency(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, const EdgeLegalSource& source,
                       PageBuilder& page) {
  const auto& e = std::get<EdgeMaterializeEndpoints>(source.materialization);
  AdjacencyRequest request{*e.nodes, direction_of(source.kind), e.labels, query.after};
  return merged_edge_candidates(ctx.view, ctx.read_seq, request, scan_batch_size(query),
                                [&](std::span<const EdgeId> batch) { return page.verify(batch); });
}

Status drive_from_anchors(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, PageBuilder& page);

// Drives verification from one source; a source that cannot be listed falls back to `second`, else to the
// query's cheapest anchor. Notices met while collecting go to the page.
Status drive_source(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, const EdgeQueryPlan& plan,
                    const EdgeLegalSource& source, const EdgeLegalSource* second, PageBuilder& page) {
  if (const auto* label = std::get_if<EdgeMaterializeLabel>(&source.materialization)) {
    return drive_label(ctx, query, label->label, page);
  }
  if (std::holds_alternative<EdgeMaterializeEndpoints>(source.materialization)) {
    return drive_adjacency(ctx, query, source, page);
  }
  if (std::holds_alternative<EdgeMaterializeScan>(source.materialization)) return drive_merged_scan(ctx, query, page);
  auto ids = collect_source(ctx, query, plan.anchor_estimate, source);
  if (!ids) return fail(std::move(ids.error()));
  page.add_notices(std::move(ids->notices));
  if (ids->ids) return page.verify_sorted(*ids->ids);
  if (second != nullptr && second->key != source.key) return drive_source(ctx, query, plan, *second, nullptr, page);
  return drive_from_anchors(ctx, query, page);
}

Status drive_from_anchors(const QueryReadContext& ctx, const NormalizedEdgeQuery& query, PageBuilder& page) {
  std::vector<EdgeLegalSource> anchors = edge_anchor_legal_sources(ctx, query);
  if (anchors.empty()) {
    return fail(EngineError::invalid_operation(
        "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan"));
  }
  std::stable_sort(anchors.begin(), anchors.end(), [](const EdgeLegalSource& a, const EdgeLegalSource& b) {
    return edge_source_cost_key(a) < edge_source_cost_key(b);
  });
  // The scan form never falls back again: a label, endpoint or scan anchor streams, and explicit ids list.
  EdgeQueryPlan none;
  const EdgeLegalSource& first = anchors.front();
  if (std::holds_alternative<EdgeMaterializeTriple>(first.materialization)) return drive_merged_scan(ctx, query, page);
  return drive_source(ctx, query, none, first, nullptr, page);
}

}  // namespace

Result<SourceCandidates> collect_edge_plan_candidates(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                                      const std::optional<CandidateEstimate>& anchor,
                                                      const EdgePlanNode& node) {
  SourceCandidates out;
  if (std::holds_alternative<EdgePlanEmpty>(node.node)) return SourceCandidates{std::vector<EdgeId>{}, {}};
  if (const EdgeLegalSource* source = node.as_source()) return collect_source(ctx, query, anchor, *source);
  auto take_notices = [&](SourceCandidates& c) {
    for (IndexFailureNotice& n : c.notices) out.notices.push_back(std::move(n));
  };
  if (const auto* both = std::get_if<EdgePlanIntersect>(&node.node)) {
    std::vector<std::vector<EdgeId>> lists;
    std::size_t shortest = SIZE_MAX;
    for (std::size_t i = 0; i < both->children.size(); ++i) {
      // Once a list is short, index and adjacency children are left to verification.
      if (i > 0 && shortest <= kShortList && only_listable_sources(both->children[i])) continue;
      auto ids = collect_edge_plan_candidates(ctx, query, anchor, both->children[i]);
      if (!ids) return fail(std::move(ids.error()));
      take_notices(*ids);
      if (!ids->ids) continue;
      if (ids->ids->empty()) {
        out.ids = std::vector<EdgeId>{};
        return out;
      }
      shortest = std::min(shortest, ids->ids->size());
      lists.push_back(std::move(*ids->ids));
    }
    if (!lists.empty()) out.ids = intersect_sorted_id_lists(lists);
    return out;
  }
  const auto& any = std::get<EdgePlanUnion>(node.node);
  const std::uint64_t cap = union_cap(node, query, anchor);
  std::vector<std::vector<EdgeId>> lists;
  std::uint64_t total = 0;
  for (const EdgePlanNode& child : any.children) {
    auto ids = collect_edge_plan_candidates(ctx, query, anchor, child);
    if (!ids) return fail(std::move(ids.error()));
    take_notices(*ids);
    if (!ids->ids) return out;
    total = total + ids->ids->size() < total ? saturating::kMax : total + ids->ids->size();
    if (total > cap) return out;
    lists.push_back(std::move(*ids->ids));
  }
  std::vector<EdgeId> all = union_sorted_id_lists(lists);
  if (all.size() <= cap) out.ids = std::move(all);
  return out;
}

Result<EdgeQueryPage> execute_edge_plan(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                        EdgeQueryPlan plan, bool load_records) {
  PageBuilder page(ctx, query, load_records);
  const EdgeLegalSource* best = plan.best_anchor ? &*plan.best_anchor : nullptr;
  page.add_notices(std::move(plan.index_notices));
  Status run;
  if (const EdgeLegalSource* source = plan.plan.as_source()) {
    run = drive_source(ctx, query, plan, *source, best, page);
  } else {
    auto ids = collect_edge_plan_candidates(ctx, query, plan.anchor_estimate, plan.plan);
    if (!ids) return fail(std::move(ids.error()));
    page.add_notices(std::move(ids->notices));
    if (ids->ids) {
      run = page.verify_sorted(*ids->ids);
    } else if (best != nullptr) {
      run = drive_source(ctx, query, plan, *best, nullptr, page);
    } else {
      run = drive_from_anchors(ctx, query, page);
    }
  }
  if (!run) return fail(std::move(run.error()));
  return std::move(page).finish();
}

namespace {

// A bare triple (one label, one from id, one to id, no other list, no filter) always plans to its triple
// source alone, so its ids need no plan: the endpoint estimates planning reads (each endpoint's adjacency
// in every source) would only be thrown away. Explain still plans it.
bool bare_triple(const NormalizedEdgeQuery& query) {
  return query.label_resolved && query.from_ids.size() == 1 && query.to_ids.size() == 1 && query.ids.empty() &&
         query.endpoint_ids.empty() && std::holds_alternative<FilterAlwaysTrue>(query.filter.node);
}

// A bare endpoint query (one label, endpoint ids, no other list, no filter, no full scan) has two anchors:
// the label and the endpoints' adjacency under that label, which never holds more edges than the label.
// Every candidate is verified against the whole query whichever anchor drives, so the page is the one the
// adjacency walk gives, and the estimates planning reads (each endpoint's adjacency in every source, the
// label's postings) would only be thrown away. Explain still plans it.
bool bare_endpoints(const NormalizedEdgeQuery& query) {
  return query.label_resolved && !query.endpoint_ids.empty() && query.ids.empty() && query.from_ids.empty() &&
         query.to_ids.empty() && !query.allow_full_scan && std::holds_alternative<FilterAlwaysTrue>(query.filter.node);
}

Result<EdgeQueryPage> query_edges_on_view(const ReadView& view, SeqNo read_seq, const EdgeQuery& request,
                                          bool load_records) {
  auto query = prepare_edge_query(*view.labels, request);
  if (!query) return fail(std::move(query.error()));
  const QueryReadContext ctx(view, read_seq);
  if (bare_triple(*query)) {
    PageBuilder page(ctx, *query, load_records);
    auto ids = triple_candidates(ctx, EdgeMaterializeTriple{query->from_ids[0], query->to_ids[0], query->label_id});
    if (!ids) return fail(std::move(ids.error()));
    if (Status verified = page.verify_sorted(*ids); !verified) return fail(std::move(verified.error()));
    return std::move(page).finish();
  }
  if (bare_endpoints(*query)) {
    PageBuilder page(ctx, *query, load_records);
    const AdjacencyRequest adjacency{query->endpoint_ids, Direction::Both, std::vector<LabelId>{query->label_id},
                                     query->after};
    if (Status walked = merged_edge_candidates(ctx.view, ctx.read_seq, adjacency, scan_batch_size(*query),
                                               [&](std::span<const EdgeId> batch) { return page.verify(batch); });
        !walked) {
      return fail(std::move(walked.error()));
    }
    return std::move(page).finish();
  }
  auto plan = plan_edge_query(ctx, *query);
  if (!plan) return fail(std::move(plan.error()));
  return execute_edge_plan(ctx, *query, std::move(*plan), load_records);
}

}  // namespace

namespace {

// Index trouble met by a successful query goes to the coordinator, which records it on the declaration.
void report_edge_notices(Database& db, const std::vector<IndexFailureNotice>& notices) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return;
  report_index_failures(*engine, notices);
}

}  // namespace

Result<EdgeValueQueryPage> run_edge_query(Database& db, const EdgeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<EdgeValueQueryPage> {
    auto page = query_edges_on_view(view, read_seq, request, true);
    if (!page) return fail(std::move(page.error()));
    EdgeValueQueryPage out;
    out.edges.reserve(page->records.size());
    for (EdgeRecord& record : page->records) {
      auto named = edge_record_materialize(std::move(record), *view.labels);
      if (!named) return fail(std::move(named.error()));
      out.edges.push_back(std::move(*named));
    }
    out.next_cursor = page->next_after;
    report_edge_notices(db, page->index_notices);
    return out;
  });
}

Result<EdgeIdQueryPage> run_edge_id_query(Database& db, const EdgeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<EdgeIdQueryPage> {
    auto page = query_edges_on_view(view, read_seq, request, false);
    if (!page) return fail(std::move(page.error()));
    report_edge_notices(db, page->index_notices);
    return EdgeIdQueryPage{std::move(page->ids), page->next_after};
  });
}

}  // namespace velvaroot
