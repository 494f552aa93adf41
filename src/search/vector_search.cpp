/*
 * Vector search entry point. vector_search runs vector_search_in_view inside an admitted read,
 * which resolves the node label filter and, when the scope names edge labels, the edge label
 * filter. When the node filter matches no node, the request is only validated the way the searches
 * would validate it, and the result is empty. Otherwise Entry dispatches on the mode: dense and
 * sparse searches run alone, while hybrid runs both on the CPU pool with twice the candidates and
 * fuses their hits. A requested scope is traversed once per Entry and handed to the searches as an
 * IdSet.
 */
#include "search/vector_search.hpp"

#include <limits>

#include "common/cpu_pool.hpp"
#include "search/dense_vector_search.hpp"
#include "search/sparse_vector_search.hpp"
#include "engine/ext/vector_validation.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/traversal.hpp"

namespace velvaroot {

namespace {

EngineError invalid(const char* message) { return EngineError::invalid_operation(message); }

constexpr const char* kDenseRequiresQuery = "vector_search(mode=\"dense\") requires dense_query";
constexpr const char* kSparseRequiresQuery = "vector_search(mode=\"sparse\") requires sparse_query";
constexpr const char* kHybridRequiresQuery =
    "vector_search(mode=\"hybrid\") requires at least one of dense_query or sparse_query";

// The dense checks a search would make, for a filter that matches no node: without a dense configuration
// the query cannot be judged and passes.
Status check_dense_query(const ReadView& view, const VectorSearchRequest& request) {
  // Without a dense configuration no check can run. With one, the length is checked before
  // ef_search.
  if (!view.sources().dense_vector) return {};
  if (auto s = validate_dense_vector_length(*request.dense_query, *view.sources().dense_vector); !s) return s;
  if (request.ef_search && *request.ef_search == 0) return fail(invalid("vector_search ef_search must be > 0"));
  return {};
}

Status check_sparse_query(const VectorSearchRequest& request) {
  // Only the normalisation error matters; the normalised vector is discarded.
  auto normalized = normalize_sparse_vector(std::vector<SparseEntry>(*request.sparse_query));
  if (!normalized) return fail(std::move(normalized.error()));
  return {};
}

// A label filter that matches no node: the request is checked as the searches would check it, and no
// search runs.
Result<std::vector<VectorHit>> check_only(const ReadView& view, const VectorSearchRequest& request) {
  // Each mode checks in the searches' own order: a missing query first, then k = 0 returns empty
  // before the query itself is judged.
  switch (request.mode) {
    case VectorSearchMode::Dense:
      if (!request.dense_query) return fail(invalid(kDenseRequiresQuery));
      if (request.k == 0) return std::vector<VectorHit>{};
      if (auto s = check_dense_query(view, request); !s) return fail(std::move(s.error()));
      break;
    case VectorSearchMode::Sparse:
      if (!request.sparse_query) return fail(invalid(kSparseRequiresQuery));
      if (request.k == 0) return std::vector<VectorHit>{};
      if (auto s = check_sparse_query(request); !s) return fail(std::move(s.error()));
      break;
    case VectorSearchMode::Hybrid:
      if (!request.dense_query && !request.sparse_query) return fail(invalid(kHybridRequiresQuery));
      if (request.k == 0) return std::vector<VectorHit>{};
      // Hybrid checks only the queries that are present, dense before sparse.
      if (request.dense_query) {
        if (auto s = check_dense_query(view, request); !s) return fail(std::move(s.error()));
      }
      if (request.sparse_query) {
        if (auto s = check_sparse_query(request); !s) return fail(std::move(s.error()));
      }
      break;
  }
  return std::vector<VectorHit>{};
}

// Holds one request's resolved filters and its lazily built scope. view_ and request_ are
// references, so an Entry must not outlive the call that creates it.
class Entry {
 public:
  Entry(const ReadView& view, SeqNo read_seq, const VectorSearchRequest& request, ResolvedNodeLabelFilter labels,
        std::optional<ResolvedEdgeLabelFilter> edge_filter)
      : view_(view), seq_(read_seq), request_(request), labels_(std::move(labels)), edge_filter_(std::move(edge_filter)) {}

  Result<std::vector<VectorHit>> run() {
    switch (request_.mode) {
      case VectorSearchMode::Dense:
        return dense_entry();
      case VectorSearchMode::Sparse:
        return sparse_entry();
      case VectorSearchMode::Hybrid:
        // Hybrid with a single query behaves exactly like that single mode: same k, no fusion.
        if (!request_.dense_query && !request_.sparse_query) return fail(invalid(kHybridRequiresQuery));
        if (!request_.sparse_query) return dense_entry();
        if (!request_.dense_query) return sparse_entry();
        return hybrid();
    }
    // Reached only for a mode value outside the enum's cases.
    return std::vector<VectorHit>{};
  }

 private:
  // The scope set, built at most once per search.
  Status build_scope() {
    // Returns at once when no scope is requested or the scope is already built.
    if (!request_.scope || scope_) return {};
    std::optional<std::span<const LabelId>> edge_labels;
    // Edge labels are passed only when the filter restricts something; an unfiltered filter counts
    // as none.
    if (edge_filter_ && !edge_filter_->is_unfiltered()) edge_labels = edge_filter_->tokens();
    auto set = vector_search_scope_nodes(view_, seq_, *request_.scope, edge_labels);
    if (!set) return fail(std::move(set.error()));
    scope_ = std::move(*set);
    return {};
  }
  // Null when no scope was requested, which the searches read as no scope.
  const IdSet* scope() const noexcept { return scope_ ? &*scope_ : nullptr; }

  // Takes k as a parameter so that hybrid can ask for more candidates than the request's k.
  Result<std::vector<VectorHit>> dense(std::uint64_t k) const {
    DenseSearchQuery query;
    query.dense_query = request_.dense_query ? &*request_.dense_query : nullptr;
    query.label_filter = labels_;
    query.ef_search = request_.ef_search;
    query.k = k;
    query.scope = scope();
    return vector_search_dense(view_, seq_, query);
  }
  Result<std::vector<VectorHit>> sparse(std::uint64_t k) const {
    SparseSearchQuery query;
    query.sparse_query = request_.sparse_query ? &*request_.sparse_query : nullptr;
    query.label_filter = labels_;
    query.k = k;
    query.scope = scope();
    return vector_search_sparse(view_, seq_, query);
  }

  Result<std::vector<VectorHit>> dense_entry() {
    if (auto s = build_scope(); !s) return fail(std::move(s.error()));
    return dense(request_.k);
  }
  Result<std::vector<VectorHit>> sparse_entry() {
    if (auto s = build_scope(); !s) return fail(std::move(s.error()));
    return sparse(request_.k);
  }

  Result<std::vector<VectorHit>> hybrid() {
    // k = 0 returns before the scope traversal runs.
    if (request_.k == 0) return std::vector<VectorHit>{};
    if (auto s = build_scope(); !s) return fail(std::move(s.error()));
    // The candidate count is 2k, saturating: k = 10 gives 20, and any k of 2^63 or more gives the
    // largest uint64 instead of overflowing.
    const std::uint64_t candidates =
        request_.k >= (std::uint64_t{1} << 63) ? std::numeric_limits<std::uint64_t>::max() : request_.k * 2;
    std::optional<Result<std::vector<VectorHit>>> dense_out;
    std::optional<Result<std::vector<VectorHit>>> sparse_out;
    // Both results are filled once fork_join returns. A dense error is reported before a sparse
    // one.
    cpu_thread_pool().fork_join([&] { dense_out.emplace(dense(candidates)); },
                                [&] { sparse_out.emplace(sparse(candidates)); });
    if (!*dense_out) return fail(std::move(dense_out->error()));
    if (!*sparse_out) return fail(std::move(sparse_out->error()));
    const VectorFusionMode fusion = request_.fusion_mode.value_or(VectorFusionMode::WeightedRank);
    float dense_weight = request_.dense_weight.value_or(1.0f);
    float sparse_weight = request_.sparse_weight.value_or(1.0f);
    // Reciprocal rank ignores the requested weights and uses 1 for both.
    if (fusion == VectorFusionMode::ReciprocalRank) dense_weight = sparse_weight = 1.0f;
    if (fusion == VectorFusionMode::WeightedScore) {
      return fuse_weighted_scores(**dense_out, **sparse_out, request_.k, dense_weight, sparse_weight);
    }
    // WeightedRank, the default, and ReciprocalRank both fuse by rank.
    return fuse_rank_scores(**dense_out, **sparse_out, request_.k, dense_weight, sparse_weight);
  }

  const ReadView& view_;
  SeqNo seq_;
  const VectorSearchRequest& request_;
  ResolvedNodeLabelFilter labels_;
  std::optional<ResolvedEdgeLabelFilter> edge_filter_;
  // Built at most once, by build_scope.
  std::optional<IdSet> scope_;
};

}  // namespace

Result<IdSet> vector_search_scope_nodes(const ReadView& view, SeqNo read_seq, const VectorSearchScope& scope,
                                        std::optional<std::span<const LabelId>> edge_labels) {
  // The traversal counts from depth 0 and collects nodes, not edges. Its node label filter admits
  // all nodes, so labels do not narrow the scope; the search's own label filter applies later.
  TraverseOptions options;
  options.min_depth = 0;
  options.direction = scope.direction;
  options.at_epoch = scope.at_epoch;
  options.via_edges = false;
  auto page = run_traversal(view, read_seq, scope.start_node_id, scope.max_depth, options, edge_labels,
                            ResolvedNodeLabelFilter::all_nodes());
  if (!page) return fail(std::move(page.error()));
  IdSet set;
  set.reserve(page->items.size());
  // An id that appears more than once in the page is kept once in the set.
  for (const TraversalHit& hit : page->items) set.insert(hit.node_id);
  return set;
}

Result<std::vector<VectorHit>> vector_search_in_view(const ReadView& view, SeqNo read_seq,
                                                     const VectorSearchRequest& request) {
  auto labels = resolve_node_label_filter(*view.labels, request.label_filter);
  if (!labels) return fail(std::move(labels.error()));
  std::optional<ResolvedEdgeLabelFilter> edge_filter;
  // An edge label filter is resolved only when the scope carries one.
  if (request.scope && request.scope->edge_label_filter) {
    // The resolver's unknown-label warning has no place in a vector search result.
    auto resolved = resolve_edge_label_filter(view.labels->edge_labels,
                                              std::span<const std::string>(*request.scope->edge_label_filter));
    if (!resolved) return fail(std::move(resolved.error()));
    edge_filter = std::move(resolved->filter);
  }
  // When the node filter matches no node, no search runs, but the request's errors are still
  // reported.
  if (labels->filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return check_only(view, request);
  Entry entry(view, read_seq, request, std::move(labels->filter), std::move(edge_filter));
  return entry.run();
}

Result<std::vector<VectorHit>> vector_search(Database& db, const VectorSearchRequest& request) {
  // The admitted read supplies the view and its snapshot sequence for the whole search.
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) {
    return vector_search_in_view(view, read_seq, request);
  });
}

}  // namespace velvaroot
