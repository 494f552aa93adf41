#include "graph/traversal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/clock.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "graph/adjacency_snapshot.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/flat_id_map.hpp"
#include "graph/neighbors.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

namespace {

// A page reserves at most this many hits up front and grows from there.
constexpr std::uint64_t kPageReserveCap = 64;

Status check_options(std::uint32_t max_depth, const TraverseOptions& options) {
  if (options.min_depth > max_depth) return fail(EngineError::invalid_operation("min_depth must be <= max_depth"));
  if (options.decay_lambda) {
    const double lambda = *options.decay_lambda;
    // -0.0 compares equal to 0 and passes.
    if (!std::isfinite(lambda) || lambda < 0.0) {
      return fail(EngineError::invalid_operation("decay_lambda must be finite and non-negative"));
    }
  }
  return {};
}

bool match_all(const ResolvedNodeLabelFilter& filter) noexcept {
  return filter.kind == ResolvedNodeLabelFilter::Kind::AllNodes;
}

// A node reached at the current level and the smallest (parent, edge) pair offered into it.
struct Candidate {
  NodeId node = 0;
  NodeId parent = 0;
  EdgeId edge = 0;
};

class PageBuilder {
 public:
  PageBuilder(const TraverseOptions& options) : options_(options) {
    const std::uint64_t reserve = options.limit ? std::min(*options.limit, kPageReserveCap) : kPageReserveCap;
    page_.items.reserve(static_cast<std::size_t>(reserve));
  }

  // Whether the cursor leaves (depth, node) to this page.
  bool after_cursor(std::uint32_t depth, NodeId node) const noexcept {
    if (!options_.cursor) return true;
    if (depth != options_.cursor->depth) return depth > options_.cursor->depth;
    return node > options_.cursor->last_node_id;
  }

  // False when the page is full: it then ends with a cursor at its last hit.
  bool emit(TraversalHit hit) {
    if (options_.limit && page_.items.size() >= *options_.limit) {
      const TraversalHit& last = page_.items.back();
      page_.next_cursor = TraversalCursor{last.depth, last.node_id};
      return false;
    }
    page_.items.push_back(hit);
    return true;
  }

  TraversalPage take() { return std::move(page_); }

 private:
  const TraverseOptions& options_;
  TraversalPage page_;
};

}  // namespace

Result<TraversalPage> run_traversal(const ReadView& view, SeqNo read_seq, NodeId start, std::uint32_t max_depth,
                                    const TraverseOptions& options, std::optional<std::span<const LabelId>> edge_labels,
                                    const ResolvedNodeLabelFilter& emit_filter) {
  if (auto ok = check_options(max_depth, options); !ok) return fail(std::move(ok.error()));
  if (options.limit && *options.limit == 0) return TraversalPage{};
  if (emit_filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return TraversalPage{};

  const std::int64_t at = graph_query_time(options.at_epoch);
  const bool pruning = !view.sources().prune_policies.empty();
  std::vector<CompiledPrunePolicy> cutoffs;
  if (pruning) {
    cutoffs = compile_prune_policies(view.sources().prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  const SourceList sources = SourceList::of_view(view, read_seq);
  // The start node's metadata settles everything asked of it (existence, policies, labels) without
  // decoding its properties.
  auto start_slots = sources.node_metadata_by_ids(std::span<const NodeId>(&start, 1));
  if (!start_slots) return fail(std::move(start_slots.error()));
  const NodeMetadataSlot& start_node = start_slots->front();
  if (start_node.state != NodeMetadataState::Found) return TraversalPage{};
  if (pruning && prune_policies_match_node(cutoffs, start_node.labels, start_node.updated_at, start_node.weight)) {
    return TraversalPage{};
  }

  PageBuilder page(options);
  const auto score_at = [&](std::uint32_t depth) -> std::optional<double> {
    if (!options.decay_lambda) return std::nullopt;
    return std::exp(-*options.decay_lambda * static_cast<double>(depth));
  };
  if (options.min_depth == 0 && page.after_cursor(0, start) &&
      node_label_filter_matches(emit_filter, start_node.labels)) {
    page.emit(TraversalHit{start, 0, std::nullopt, score_at(0)});
  }
  if (edge_labels && edge_labels->empty()) return page.take();
  if (max_depth == 0) return page.take();

  // Each level's adjacency is decoded in one snapshot of the sorted frontier: each (frontier node, edge)
  // pair once, from its newest source, valid at `at`, without deleted edges or neighbours.
  AdjacencySnapshotRequest request;
  request.direction = options.direction;
  request.labels = edge_labels ? EdgeLabelFilter::of(*edge_labels) : EdgeLabelFilter::any();
  request.at = at;
  request.columns.edge_ids = options.via_edges;
  // Without prune policies and with a match-all emit filter no candidate needs its metadata: every one is
  // walked through and emitted as it stands.
  const bool lookups = pruning || !match_all(emit_filter);

  DeletionCache deletions(view, read_seq);
  AdjacencySnapshot level_edges;
  FlatIdMap visited;
  visited.try_emplace(start, 0);
  FlatIdMap hidden;
  FlatIdMap arrival_of;  // candidate node -> index into `candidates`
  std::vector<NodeId> frontier{start};
  std::vector<NodeId> next;
  std::vector<Candidate> candidates;
  std::vector<NodeId> candidate_ids;
  std::vector<NodeId> emit_list;
  std::vector<EdgeId> emit_edges;
  for (std::uint32_t level = 1; level <= max_depth && !frontier.empty(); ++level) {
    std::sort(frontier.begin(), frontier.end());
    if (Status ok = build_adjacency_snapshot_into(view, read_seq, frontier, request, level_edges, &deletions); !ok) {
      return fail(std::move(ok.error()));
    }
    // An edge newer than its end's deletion (an active-memtable edge to a node an older source deleted) is
    // hidden as every other edge read hides it.
    if (Status ok = hide_endpoints(view, read_seq, level_edges); !ok) return fail(std::move(ok.error()));
    candidates.clear();
    arrival_of.clear();
    // Rows ascend, so the first parent that offers a node is its smallest; among that parent's edges the
    // smallest edge id wins.
    for (std::size_t row = 0; row < level_edges.row_count(); ++row) {
      const NodeId parent = level_edges.rows[row];
      for (std::uint64_t k = level_edges.begin(row); k < level_edges.end(row); ++k) {
        const NodeId node = level_edges.neighbors[k];
        const EdgeId edge = options.via_edges ? level_edges.edge_ids[k] : 0;
        if (visited.contains(node)) continue;
        if (const std::uint32_t* known = arrival_of.find(node)) {
          Candidate& chosen = candidates[*known];
          if (parent < chosen.parent || (parent == chosen.parent && edge < chosen.edge)) {
            chosen.parent = parent;
            chosen.edge = edge;
          }
          continue;
        }
        if (hidden.contains(node)) continue;
        arrival_of.try_emplace(node, static_cast<std::uint32_t>(candidates.size()));
        candidates.push_back(Candidate{node, parent, edge});
      }
    }

    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.node < b.node; });
    next.clear();
    emit_list.clear();
    emit_edges.clear();
    if (lookups && !candidates.empty()) {
      candidate_ids.clear();
      for (const Candidate& c : candidates) candidate_ids.push_back(c.node);
      auto slots = sources.node_metadata_by_ids(candidate_ids);
      if (!slots) return fail(std::move(slots.error()));
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const NodeMetadataSlot& slot = (*slots)[i];
        if (slot.state != NodeMetadataState::Found) continue;
        if (pruning && prune_policies_match_node(cutoffs, slot.labels, slot.updated_at, slot.weight)) {
          hidden.try_emplace(candidates[i].node, 0);
          continue;
        }
        next.push_back(candidates[i].node);
        if (node_label_filter_matches(emit_filter, slot.labels)) {
          emit_list.push_back(candidates[i].node);
          emit_edges.push_back(candidates[i].edge);
        }
      }
    } else {
      for (const Candidate& c : candidates) {
        next.push_back(c.node);
        emit_list.push_back(c.node);
        emit_edges.push_back(c.edge);
      }
    }
    for (const NodeId node : next) visited.try_emplace(node, level);

    if (level >= options.min_depth) {
      const std::optional<double> score = score_at(level);
      for (std::size_t i = 0; i < emit_list.size(); ++i) {
        if (!page.after_cursor(level, emit_list[i])) continue;
        std::optional<EdgeId> via;
        if (options.via_edges) via = emit_edges[i];
        if (!page.emit(TraversalHit{emit_list[i], level, via, score})) return page.take();
      }
    }
    frontier.swap(next);
  }
  return page.take();
}

Result<TraversalPage> graph_traverse(const ReadView& view, SeqNo read_seq, NodeId start, std::uint32_t max_depth,
                                     const TraverseOptions& options) {
  if (auto ok = check_options(max_depth, options); !ok) return fail(std::move(ok.error()));
  auto edges = resolve_edge_label_filter(view.labels->edge_labels, options.edge_label_filter);
  if (!edges) return fail(std::move(edges.error()));
  auto emit = resolve_node_label_filter(*view.labels, options.emit_node_label_filter);
  if (!emit) return fail(std::move(emit.error()));
  if (emit->filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return TraversalPage{};
  std::optional<std::span<const LabelId>> labels;
  if (!edges->filter.is_unfiltered()) labels = edges->filter.tokens();
  return run_traversal(view, read_seq, start, max_depth, options, labels, emit->filter);
}

Result<TraversalPage> traverse(Database& db, NodeId start, std::uint32_t max_depth, const TraverseOptions& options) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) {
    return graph_traverse(view, read_seq, start, max_depth, options);
  });
}

}  // namespace velvaroot
