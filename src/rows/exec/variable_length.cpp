// Variable-length pieces: the paths between the bound endpoints of each row, with between min_hops and
// max_hops edges and no edge used twice in one path.
//
// A 1..1 piece is one fixed hop and runs through the fixed-edge expansion. Longer pieces run a
// breadth-first search per seed, level by level: the edges of all tails of a level are read in one batch,
// verified in one pass and joined to the partial paths through a sorted adjacency list. Searches are
// cached by the (from, to) ids a row binds, so rows that agree on their endpoints share one search.
//
// Memory: partial paths of one level are stored flat (node ids with a fixed stride per level) and bounded
// by max_frontier; found paths are stored only when they can still become a row, and a search fails with
// the max_intermediate_bindings error as soon as the rows it would add pass the cap, so a path count that
// explodes is refused before it is materialized.
#include "rows/exec/variable_length.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/plan/runtime_plan.hpp"

namespace velvaroot {
namespace {

using Rows = std::vector<GraphBindingRow>;

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax64 - b ? kMax64 : a + b; }

void raise_peak(GraphRunContext& run, std::uint64_t count) noexcept {
  run.counters.frontier_peak = std::max(run.counters.frontier_peak, count);
}

std::string_view direction_name(Direction direction) noexcept {
  switch (direction) {
    case Direction::Outgoing:
      return "Outgoing";
    case Direction::Incoming:
      return "Incoming";
    case Direction::Both:
      return "Both";
  }
  return "Both";
}

Direction reversed_direction(Direction direction) noexcept {
  if (direction == Direction::Outgoing) return Direction::Incoming;
  if (direction == Direction::Incoming) return Direction::Outgoing;
  return Direction::Both;
}

bool no_edge_qualifies(const CompiledVariableLengthPiece& piece) {
  return std::holds_alternative<FilterAlwaysFalse>(piece.filter.node) || piece.label_filter.is_no_known_label();
}

std::optional<std::vector<LabelId>> label_ids_of(const ResolvedEdgeLabelFilter& filter) {
  if (filter.is_unfiltered()) return std::nullopt;
  return std::vector<LabelId>(filter.tokens().begin(), filter.tokens().end());
}

bool alias_anchored(const ResolvedNodeAlias& alias) {
  return !alias.candidate_ids.empty() ||
         alias.labels.resolution.filter.kind != ResolvedNodeLabelFilter::Kind::AllNodes ||
         !std::holds_alternative<FilterAlwaysTrue>(alias.filter.node);
}

std::optional<NodeId> bound_node(const GraphBindingRow& row, const GraphSlotRef& ref) {
  const GraphSlot<GraphNodeBinding>& slot = row.nodes[ref.index];
  if (slot.state != GraphSlotState::Bound) return std::nullopt;
  return slot.content.id;
}

Status check_node_slot_kind(const GraphSlotRef& ref) {
  if (ref.kind == GraphRowSlotKind::Node) return {};
  return fail(invalid(fmt::format("graph row binding slot has kind {}, expected {}", graph_slot_kind_name(ref.kind),
                                  graph_slot_kind_name(GraphRowSlotKind::Node))));
}

void note(GraphRunContext& run, std::string detail) {
  if (run.explain != nullptr) push_explain_node(*run.explain, "VariableLengthPathRuntime", std::move(detail));
}

// Both endpoints unbound: seeds from the node patterns, from the side with fewer candidates; `reversed`
// tells that they are to-side nodes.
Result<std::vector<NodeId>> choose_seed_side(GraphRunContext& run, const ResolvedNodeAlias& from,
                                             const ResolvedNodeAlias& to, const GraphPieceCapContext& cap,
                                             bool& reversed) {
  reversed = false;
  const bool scan = run.query.options.allow_full_scan;
  std::optional<Result<std::vector<NodeId>>> from_side, to_side;
  if (scan || alias_anchored(from)) from_side = graph_row_seed_endpoint_candidates(run, from, cap);
  if (scan || alias_anchored(to)) to_side = graph_row_seed_endpoint_candidates(run, to, cap);
  if (!from_side && !to_side) {
    return fail(invalid("graph row variable-length pattern requires an anchor or allow_full_scan=true"));
  }
  auto produced = [](const auto& side) { return side && side->has_value() && !(*side)->empty(); };
  auto failed = [](const auto& side) { return side && !side->has_value(); };
  if (produced(from_side) && produced(to_side)) {
    reversed = (*to_side)->size() < (*from_side)->size();
    return std::move(reversed ? **to_side : **from_side);
  }
  if (produced(from_side)) return std::move(**from_side);
  if (produced(to_side)) {
    reversed = true;
    return std::move(**to_side);
  }
  const bool every_failed = (!from_side || failed(from_side)) && (!to_side || failed(to_side));
  if (every_failed) return fail(std::move(failed(from_side) ? from_side->error() : to_side->error()));
  return std::vector<NodeId>{};
}

// Partial paths of one hop count, stored flat: node ids with stride hops + 1, edge ids with stride hops,
// so a level costs a few buffers however many paths it holds.
class SameLengthPaths {
 public:
  void reset(std::size_t hops) {
    hops_ = hops;
    nodes_.clear();
    edges_.clear();
  }
  std::size_t hops() const noexcept { return hops_; }
  std::size_t size() const noexcept { return nodes_.size() / (hops_ + 1); }
  bool empty() const noexcept { return nodes_.empty(); }
  std::span<const NodeId> nodes(std::size_t i) const noexcept { return {nodes_.data() + i * (hops_ + 1), hops_ + 1}; }
  std::span<const EdgeId> edges(std::size_t i) const noexcept { return {edges_.data() + i * hops_, hops_}; }
  NodeId tail(std::size_t i) const noexcept { return nodes_[i * (hops_ + 1) + hops_]; }

  // `reverse` stores the path back to front.
  void push(std::span<const NodeId> nodes, std::span<const EdgeId> edges, bool reverse) {
    if (reverse) {
      nodes_.insert(nodes_.end(), nodes.rbegin(), nodes.rend());
      edges_.insert(edges_.end(), edges.rbegin(), edges.rend());
    } else {
      nodes_.insert(nodes_.end(), nodes.begin(), nodes.end());
      edges_.insert(edges_.end(), edges.begin(), edges.end());
    }
  }
  void push_extended(std::span<const NodeId> nodes, std::span<const EdgeId> edges, EdgeId edge, NodeId next) {
    nodes_.insert(nodes_.end(), nodes.begin(), nodes.end());
    nodes_.push_back(next);
    edges_.insert(edges_.end(), edges.begin(), edges.end());
    edges_.push_back(edge);
  }

  // Orders the paths by node ids, then edge ids; `order` and `scratch` are reused buffers.
  void sort(std::vector<std::size_t>& order, SameLengthPaths& scratch) {
    const std::size_t n = size();
    if (n < 2) return;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto na = nodes(a), nb = nodes(b);
      if (!std::equal(na.begin(), na.end(), nb.begin())) {
        return std::lexicographical_compare(na.begin(), na.end(), nb.begin(), nb.end());
      }
      const auto ea = edges(a), eb = edges(b);
      return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
    });
    scratch.reset(hops_);
    for (std::size_t i : order) scratch.push(nodes(i), edges(i), false);
    swap(scratch);
  }
  void swap(SameLengthPaths& other) noexcept {
    std::swap(hops_, other.hops_);
    nodes_.swap(other.nodes_);
    edges_.swap(other.edges_);
  }

 private:
  std::size_t hops_ = 0;
  std::vector<NodeId> nodes_;
  std::vector<EdgeId> edges_;
};

// The paths of one search that can become rows, each from the from-side node to the to-side node, in
// emission order, stored flat.
struct SearchResult {
  struct Ref {
    std::size_t node_at = 0;
    std::size_t edge_at = 0;
    std::size_t hops = 0;
  };
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
  std::vector<Ref> paths;
  std::uint64_t seeds = 0;
  std::uint64_t found = 0;  // every path found, also those that cannot bind

  std::span<const NodeId> path_nodes(const Ref& r) const noexcept { return {nodes.data() + r.node_at, r.hops + 1}; }
  std::span<const EdgeId> path_edges(const Ref& r) const noexcept { return {edges.data() + r.edge_at, r.hops}; }
};

using SearchKey = std::pair<std::optional<NodeId>, std::optional<NodeId>>;

// One call's search machinery; its buffers are reused by every level of every seed.
class PathSearch {
 public:
  PathSearch(GraphRunContext& run, const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap,
             const ResolvedNodeAlias& from, const ResolvedNodeAlias& to, bool first_row_only)
      : run_(run),
        piece_(piece),
        cap_(cap),
        from_(from),
        to_(to),
        first_row_only_(first_row_only),
        label_ids_(label_ids_of(piece.label_filter)),
        same_slot_(piece.from_slot == piece.to_slot) {}

  // `budget` is how many rows the output can still take; storing more bindable paths fails at once.
  Result<SearchResult> compute(const SearchKey& key, std::uint64_t budget) {
    budget_ = budget;
    counts_.clear();
    SearchResult out;
    std::vector<NodeId> seeds;
    bool reversed = false;
    if (key.first) {
      seeds.push_back(*key.first);
    } else if (key.second) {
      seeds.push_back(*key.second);
      reversed = true;
    } else {
      auto chosen = choose_seeds(reversed);
      if (!chosen) return fail(std::move(chosen.error()));
      seeds = std::move(*chosen);
    }
    const std::optional<NodeId> target = key.first ? key.second : std::nullopt;
    // Unbound ends seed from every node of the label, millions of searches before the first row is
    // emitted: the seeds themselves look at the stop flags.
    StopPoll stop_poll;
    for (NodeId seed : seeds) {
      if (Status s = stop_poll.tick(); !s) return fail(std::move(s.error()));
      ++out.seeds;
      if (Status s = search_seed(seed, reversed, target, out); !s) return fail(std::move(s.error()));
      // First-row-only: the first path that binds is the first row; nothing later can precede it.
      if (first_row_only_ && !out.paths.empty()) break;
    }
    return out;
  }

 private:
  Result<std::vector<NodeId>> choose_seeds(bool& reversed) {
    return choose_seed_side(run_, from_, to_, cap_, reversed);
  }

  bool can_bind(NodeId first, NodeId last, std::size_t hops) const noexcept {
    if (piece_.edge_slot && hops == 0) return false;
    return !same_slot_ || first == last;
  }

  Status search_seed(NodeId seed, bool reversed, std::optional<NodeId> target, SearchResult& out) {
    const GraphRowOptions& options = run_.query.options;
    raise_peak(run_, 1);
    if (options.max_frontier == 0) return fail(graph_row_frontier_cap_error(0, &cap_));
    const Direction direction = reversed ? reversed_direction(piece_.direction) : piece_.direction;
    const ResolvedNodeAlias& far_alias = reversed ? from_ : to_;
    frontier_.reset(0);
    frontier_.push(std::span(&seed, 1), {}, false);
    for (std::size_t depth = 0;; ++depth) {
      if (depth >= piece_.min_hops) {
        if (Status s = collect_found(seed, reversed, target, far_alias, out); !s) return s;
        if (first_row_only_ && !out.paths.empty()) return {};
      }
      if (depth == piece_.max_hops || frontier_.empty()) return {};
      if (Status s = extend(direction); !s) return s;
    }
  }

  // The frontier's paths that end at the target (any end without one) and whose far end passes the far
  // side's node pattern, counted per first node and stored, from-side first, when they can bind.
  Status collect_found(NodeId seed, bool reversed, std::optional<NodeId> target, const ResolvedNodeAlias& far_alias,
                       SearchResult& out) {
    matching_.clear();
    far_ids_.clear();
    for (std::size_t i = 0; i < frontier_.size(); ++i) {
      if (target && frontier_.tail(i) != *target) continue;
      matching_.push_back(i);
      far_ids_.push_back(frontier_.tail(i));
    }
    if (matching_.empty()) return {};
    auto accepted = graph_row_verify_endpoint_ids(run_, far_alias, far_ids_);
    if (!accepted) return fail(std::move(accepted.error()));
    const GraphRowOptions& options = run_.query.options;
    found_.reset(frontier_.hops());
    for (std::size_t i : matching_) {
      const NodeId tail = frontier_.tail(i);
      if (!std::binary_search(accepted->begin(), accepted->end(), tail)) continue;
      const NodeId first = reversed ? tail : seed;
      const NodeId last = reversed ? seed : tail;
      std::uint64_t& count = counts_[first];
      if (count >= options.max_paths_per_start) {
        return fail(graph_row_piece_cap_error("max_paths_per_start", options.max_paths_per_start, cap_));
      }
      ++count;
      out.found = saturating_add(out.found, 1);
      if (!can_bind(first, last, frontier_.hops())) continue;
      if (!first_row_only_ && out.paths.size() + found_.size() >= budget_) {
        return fail(graph_row_piece_cap_error("max_intermediate_bindings", options.max_intermediate_bindings, cap_));
      }
      found_.push(frontier_.nodes(i), frontier_.edges(i), reversed);
    }
    // The frontier is in (nodes, edges) order; reversed paths need sorting again.
    if (reversed) found_.sort(order_, scratch_);
    for (std::size_t i = 0; i < found_.size(); ++i) {
      out.paths.push_back({out.nodes.size(), out.edges.size(), found_.hops()});
      out.nodes.insert(out.nodes.end(), found_.nodes(i).begin(), found_.nodes(i).end());
      out.edges.insert(out.edges.end(), found_.edges(i).begin(), found_.edges(i).end());
    }
    return {};
  }

  // Replaces the frontier by its one-edge extensions that do not reuse an edge.
  Status extend(Direction direction) {
    const GraphRowOptions& options = run_.query.options;
    tails_.clear();
    for (std::size_t i = 0; i < frontier_.size(); ++i) tails_.push_back(frontier_.tail(i));
    std::sort(tails_.begin(), tails_.end());
    tails_.erase(std::unique(tails_.begin(), tails_.end()), tails_.end());
    raise_peak(run_, tails_.size());
    if (tails_.size() > options.max_frontier) return fail(graph_row_frontier_cap_error(options.max_frontier, &cap_));

    next_.reset(frontier_.hops() + 1);
    if (!no_edge_qualifies(piece_)) {
      adjacent_.outgoing.clear();
      adjacent_.incoming.clear();
      adjacent_.both.clear();
      (direction == Direction::Outgoing   ? adjacent_.outgoing
       : direction == Direction::Incoming ? adjacent_.incoming
                                          : adjacent_.both) = tails_;
      edge_ids_.clear();
      if (Status s = graph_row_collect_adjacent_edge_ids(run_.ctx.sources, edge_ids_, adjacent_, label_ids_,
                                                         options.max_frontier, run_.counters.frontier_peak, &cap_);
          !s) {
        return s;
      }
      const GraphEdgeFetchTest test{label_ids_, piece_.filter, run_.at_epoch};
      auto verified = graph_row_expand_edges_over_sources(run_.ctx.sources, run_.policies, edge_ids_, test);
      if (!verified) return fail(std::move(verified.error()));

      adjacency_.clear();
      auto is_tail = [&](NodeId id) { return std::binary_search(tails_.begin(), tails_.end(), id); };
      for (const EdgeMetadata& e : *verified) {
        const bool out_side = direction != Direction::Incoming && is_tail(e.from);
        const bool in_side = direction != Direction::Outgoing && is_tail(e.to);
        if (out_side) adjacency_.push_back({e.from, e.to, e.id});
        if (in_side && !(out_side && e.from == e.to)) adjacency_.push_back({e.to, e.from, e.id});
      }
      std::sort(adjacency_.begin(), adjacency_.end());

      for (std::size_t i = 0; i < frontier_.size(); ++i) {
        const NodeId tail = frontier_.tail(i);
        const std::span<const EdgeId> used = frontier_.edges(i);
        auto it = std::lower_bound(adjacency_.begin(), adjacency_.end(), Hop{tail, 0, 0});
        for (; it != adjacency_.end() && it->node == tail; ++it) {
          if (std::find(used.begin(), used.end(), it->edge) != used.end()) continue;
          if (next_.size() >= options.max_frontier) {
            return fail(graph_row_frontier_cap_error(options.max_frontier, &cap_));
          }
          next_.push_extended(frontier_.nodes(i), used, it->edge, it->neighbour);
        }
      }
      next_.sort(order_, scratch_);
      raise_peak(run_, next_.size());
    }
    frontier_.swap(next_);
    return {};
  }

  // One adjacency entry: from `node` over `edge` to `neighbour`; ordered by node, neighbour, edge.
  struct Hop {
    NodeId node = 0;
    NodeId neighbour = 0;
    EdgeId edge = 0;
    friend auto operator<=>(const Hop&, const Hop&) = default;
  };

  GraphRunContext& run_;
  const CompiledVariableLengthPiece& piece_;
  const GraphPieceCapContext& cap_;
  const ResolvedNodeAlias& from_;
  const ResolvedNodeAlias& to_;
  const bool first_row_only_;
  const std::optional<std::vector<LabelId>> label_ids_;
  const bool same_slot_;

  std::uint64_t budget_ = 0;
  std::unordered_map<NodeId, std::uint64_t> counts_;  // paths per first node, shared by a search's seeds
  SameLengthPaths frontier_, next_, found_, scratch_;
  std::vector<std::size_t> order_, matching_;
  std::vector<NodeId> tails_, far_ids_;
  std::vector<EdgeId> edge_ids_;
  GraphAdjacentFrontier adjacent_;
  std::vector<Hop> adjacency_;
};

// A one-hop piece as the first step gets rows that bind neither endpoint, and a fixed edge reads an edge
// source for those, which without a full scan exists only for some label filters. When an endpoint's node
// pattern is anchored (what lets such a piece compile), such rows take that side's candidates first, chosen
// as a search's seeds are, so the piece runs from its anchor as a longer one would.
Result<Rows> seed_unbound_rows(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                               const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap, Rows rows) {
  if (!piece.explicit_ids.empty()) return rows;
  if (Status s = check_node_slot_kind(piece.from_slot); !s) return fail(std::move(s.error()));
  if (Status s = check_node_slot_kind(piece.to_slot); !s) return fail(std::move(s.error()));
  const bool unbound = std::any_of(rows.begin(), rows.end(), [&](const GraphBindingRow& row) {
    return !bound_node(row, piece.from_slot) && !bound_node(row, piece.to_slot);
  });
  if (!unbound) return rows;
  auto from = graph_row_lookup_node_alias(pattern, piece.from_alias);
  if (!from) return fail(std::move(from.error()));
  auto to = graph_row_lookup_node_alias(pattern, piece.to_alias);
  if (!to) return fail(std::move(to.error()));
  if (!alias_anchored(**from) && !alias_anchored(**to)) return rows;
  bool reversed = false;
  auto seeds = choose_seed_side(run, **from, **to, cap, reversed);
  if (!seeds) return fail(std::move(seeds.error()));
  const GraphSlotRef slot = reversed ? piece.to_slot : piece.from_slot;
  const std::uint64_t row_cap = run.query.options.max_intermediate_bindings;
  Rows out;
  for (GraphBindingRow& row : rows) {
    if (bound_node(row, piece.from_slot) || bound_node(row, piece.to_slot)) {
      out.push_back(std::move(row));
    } else {
      for (NodeId id : *seeds) {
        GraphBindingRow next = row;
        if (Status s = graph_row_bind_node_slot(next, slot.index, slot.kind, GraphNodeBinding::unloaded(id)); !s) {
          return fail(std::move(s.error()));
        }
        out.push_back(std::move(next));
        if (out.size() > row_cap) return fail(graph_row_piece_cap_error("max_intermediate_bindings", row_cap, cap));
      }
    }
    if (out.size() > row_cap) return fail(graph_row_piece_cap_error("max_intermediate_bindings", row_cap, cap));
  }
  return out;
}

Result<Rows> one_hop_paths(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                           const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap, Rows input,
                           bool first_row_only) {
  auto seeded = seed_unbound_rows(run, pattern, piece, cap, std::move(input));
  if (!seeded) return fail(std::move(seeded.error()));
  const Rows& rows = *seeded;
  CompiledFixedEdge edge;
  edge.from_alias = piece.from_alias;
  edge.to_alias = piece.to_alias;
  edge.from_slot = piece.from_slot;
  edge.to_slot = piece.to_slot;
  edge.alias = piece.edge_alias;  // names the edge in source read notes; the row is bound below
  edge.direction = piece.direction;
  edge.label_filter = piece.label_filter;
  edge.filter = piece.filter;
  edge.explicit_ids = piece.explicit_ids;
  auto matches = graph_row_expand_required_edges(run, edge, kEdgeDriverNone, rows, &cap);
  if (!matches) return fail(std::move(matches.error()));
  if (matches->empty()) {
    note(run, fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows=0", piece.piece_index,
                          cap.path));
    return Rows{};
  }
  auto from = graph_row_lookup_node_alias(pattern, piece.from_alias);
  if (!from) return fail(std::move(from.error()));
  auto to = graph_row_lookup_node_alias(pattern, piece.to_alias);
  if (!to) return fail(std::move(to.error()));
  std::vector<NodeId> nears, fars;
  nears.reserve(matches->size());
  fars.reserve(matches->size());
  for (const GraphEdgeMatch& m : *matches) {
    nears.push_back(m.near);
    fars.push_back(m.far);
  }
  auto accepted_near = graph_row_verify_endpoint_ids(run, **from, std::move(nears));
  if (!accepted_near) return fail(std::move(accepted_near.error()));
  Result<std::vector<NodeId>> accepted_far = piece.to_alias == piece.from_alias
                                                 ? Result<std::vector<NodeId>>(*accepted_near)
                                                 : graph_row_verify_endpoint_ids(run, **to, std::move(fars));
  if (!accepted_far) return fail(std::move(accepted_far.error()));

  GraphMatchIndex index = graph_row_index_occurrences(*matches);
  const std::uint64_t per_start = run.query.options.max_paths_per_start;
  std::unordered_map<NodeId, std::uint64_t> counts;
  Rows out;
  for (const GraphBindingRow& row : rows) {
    if (first_row_only && !out.empty()) break;
    counts.clear();
    const std::optional<NodeId> from_id = bound_node(row, piece.from_slot);
    const std::optional<NodeId> to_id = bound_node(row, piece.to_slot);
    for (std::size_t position : graph_row_lookup_occurrences(*matches, index, from_id, to_id)) {
      const GraphEdgeMatch& m = (*matches)[position];
      if (!from_id && !std::binary_search(accepted_near->begin(), accepted_near->end(), m.near)) continue;
      if (!to_id && !std::binary_search(accepted_far->begin(), accepted_far->end(), m.far)) continue;
      std::uint64_t& count = counts[m.near];
      if (count >= per_start) return fail(graph_row_piece_cap_error("max_paths_per_start", per_start, cap));
      ++count;
      const NodeId ids[2] = {m.near, m.far};
      if (Status s = graph_row_emit_variable_length_row(run.query.options.max_intermediate_bindings, piece, cap, row,
                                                        ids, std::span(&m.edge, 1), out);
          !s) {
        return fail(std::move(s.error()));
      }
      if (first_row_only && !out.empty()) break;
    }
  }
  run.counters.paths_enumerated = saturating_add(run.counters.paths_enumerated, out.size());
  note(run, fmt::format("piece_index={}; path={}; one_hop_fixed_equivalent=true; output_rows={}; edge_alias={}; "
                        "path_alias={}; direction={}; source_verification=latest_visible_edges_and_endpoints",
                        piece.piece_index, cap.path, out.size(), piece.edge_alias.has_value(),
                        piece.path_alias.has_value(), direction_name(piece.direction)));
  return out;
}

Result<Rows> searched_paths(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                            const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap, const Rows& rows,
                            std::size_t left_rows, bool first_row_only) {
  auto from = graph_row_lookup_node_alias(pattern, piece.from_alias);
  if (!from) return fail(std::move(from.error()));
  auto to = graph_row_lookup_node_alias(pattern, piece.to_alias);
  if (!to) return fail(std::move(to.error()));
  if (Status s = check_node_slot_kind(piece.from_slot); !s) return fail(std::move(s.error()));
  if (Status s = check_node_slot_kind(piece.to_slot); !s) return fail(std::move(s.error()));

  const GraphRowOptions& options = run.query.options;
  PathSearch search(run, piece, cap, **from, **to, first_row_only);
  std::map<SearchKey, SearchResult> cache;
  std::uint64_t starts = 0, hits = 0;
  Rows out;
  for (const GraphBindingRow& row : rows) {
    const SearchKey key{bound_node(row, piece.from_slot), bound_node(row, piece.to_slot)};
    auto it = cache.find(key);
    if (it != cache.end()) {
      ++hits;
    } else {
      // The output never holds more than the cap, so the difference cannot wrap.
      auto result = search.compute(key, options.max_intermediate_bindings - out.size());
      if (!result) return fail(std::move(result.error()));
      run.counters.paths_enumerated = saturating_add(run.counters.paths_enumerated, result->found);
      it = cache.emplace(key, std::move(*result)).first;
    }
    const SearchResult& found = it->second;
    starts = saturating_add(starts, found.seeds);
    // Paths per first node were bounded by the search itself, which counted exactly these paths.
    for (const SearchResult::Ref& path : found.paths) {
      if (Status s = graph_row_emit_variable_length_row(options.max_intermediate_bindings, piece, cap, row,
                                                        found.path_nodes(path), found.path_edges(path), out);
          !s) {
        return fail(std::move(s.error()));
      }
      if (first_row_only && !out.empty()) break;
    }
    if (first_row_only && !out.empty()) break;
  }
  note(run, fmt::format("piece_index={}; path={}; left_rows={}; starts_considered={}; distinct_search_groups={}; "
                        "search_cache_hits={}; output_rows={}; min_hops={}; max_hops={}; direction={}; "
                        "relationship_simple=true; max_frontier={}; max_paths_per_start={}; "
                        "source_verification=latest_visible_edges_and_endpoints",
                        piece.piece_index, cap.path, left_rows, starts, cache.size(), hits, out.size(), piece.min_hops,
                        piece.max_hops, direction_name(piece.direction), options.max_frontier,
                        options.max_paths_per_start));
  return out;
}

}  // namespace

std::string graph_row_piece_path_label(const CompiledVariableLengthPiece& piece) {
  if (piece.path_alias) return *piece.path_alias;
  if (piece.edge_alias) return *piece.edge_alias;
  return fmt::format("variable_length_piece_{}", piece.piece_index);
}

EngineError graph_row_piece_cap_error(std::string_view cap_name, std::uint64_t cap, const GraphPieceCapContext& piece) {
  return invalid(fmt::format("graph row {} exceeded configured cap {}; path={}; piece_index={}", cap_name, cap,
                             piece.path, piece.piece_index));
}

Result<const ResolvedNodeAlias*> graph_row_lookup_node_alias(const ResolvedGraphPattern& pattern,
                                                             std::string_view alias) {
  auto it = pattern.alias_index.find(alias);
  if (it == pattern.alias_index.end()) {
    return fail(invalid(fmt::format("graph row runtime is missing node alias '{}'", alias)));
  }
  if (it->second >= pattern.node_aliases.size()) {
    return fail(invalid(fmt::format("graph row runtime node index {} for alias '{}' is out of bounds", it->second,
                                    alias)));
  }
  return &pattern.node_aliases[it->second];
}

Result<std::vector<NodeId>> graph_row_seed_endpoint_candidates(GraphRunContext& run, const ResolvedNodeAlias& alias,
                                                               const GraphPieceCapContext& piece) {
  const std::uint64_t cap = run.query.options.max_frontier;
  const NormalizedNodeQuery query = graph_alias_node_query(alias, cap == kMax64 ? kMax64 : cap + 1);
  auto plan = plan_node_query(run.ctx, query);
  if (!plan) return fail(std::move(plan.error()));
  for (QueryPlanWarningKind w : plan->warnings) add_plan_warning(run.warnings, w);
  auto executed = execute_node_plan(run.ctx, query, *plan, false, run.policies);
  if (!executed) return fail(std::move(executed.error()));
  run.notices.insert(run.notices.end(), executed->notices.begin(), executed->notices.end());
  std::vector<NodeId>& ids = executed->page.ids;
  if (executed->page.has_more || ids.size() > cap) return fail(graph_row_frontier_cap_error(cap, &piece));
  raise_peak(run, ids.size());
  return std::move(ids);
}

Status graph_row_emit_variable_length_row(std::uint64_t max_intermediate_bindings,
                                          const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap,
                                          const GraphBindingRow& row, std::span<const NodeId> nodes,
                                          std::span<const EdgeId> edges, std::vector<GraphBindingRow>& out) {
  if (out.size() >= max_intermediate_bindings) {
    return fail(graph_row_piece_cap_error("max_intermediate_bindings", max_intermediate_bindings, cap));
  }
  // Every path a piece yields passes here: a stopped call ends its run (looked at every 256 rows, each a
  // copy of the binding).
  if ((out.size() & 255) == 0) {
    if (Status ok = check_stop(); !ok) return ok;
  }
  GraphBindingRow next = row;
  // A path whose ends the row cannot take (one alias on both ends of an open path) is no match.
  if (!graph_row_bind_node_slot(next, piece.from_slot.index, piece.from_slot.kind,
                                GraphNodeBinding::unloaded(nodes.front())) ||
      !graph_row_bind_node_slot(next, piece.to_slot.index, piece.to_slot.kind,
                                GraphNodeBinding::unloaded(nodes.back()))) {
    return {};
  }
  if (piece.edge_slot) {
    if (edges.empty()) return {};
    if (Status s = graph_row_bind_edge_slot(next, piece.edge_slot->index, piece.edge_slot->kind,
                                            GraphEdgeBinding::unloaded(edges.front()));
        !s) {
      return s;
    }
  }
  if (piece.path_slot) {
    auto path = graph_path_binding_from_ids(std::vector<NodeId>(nodes.begin(), nodes.end()),
                                            std::vector<EdgeId>(edges.begin(), edges.end()));
    if (!path) return fail(std::move(path.error()));
    if (Status s = graph_row_bind_path_slot(next, piece.path_slot->index, piece.path_slot->kind, std::move(*path));
        !s) {
      return s;
    }
  }
  if (piece.hidden_slot) {
    GraphPathOccurrence occurrence{std::vector<NodeId>(nodes.begin(), nodes.end()),
                                   std::vector<EdgeId>(edges.begin(), edges.end())};
    if (Status s = graph_row_bind_hidden_occurrence(next.hidden, *piece.hidden_slot,
                                                    GraphSlot<GraphHiddenOccurrence>::bound(std::move(occurrence)));
        !s) {
      return s;
    }
  }
  out.push_back(std::move(next));
  return {};
}

Result<Rows> graph_row_variable_length_paths(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                             const CompiledVariableLengthPiece& piece, Rows rows,
                                             bool first_row_only) {
  const std::string label = graph_row_piece_path_label(piece);
  const GraphPieceCapContext cap{label, piece.piece_index};
  if (rows.empty()) {
    note(run, fmt::format("piece_index={}; path={}; left_rows=0; output_rows=0; skipped_due_to_empty_frontier=true",
                          piece.piece_index, label));
    return Rows{};
  }
  const std::size_t left_rows = rows.size();
  // Rows whose endpoint an earlier optional part left null cannot match and leave silently.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto from_null = graph_row_slot_is_null(rows[i], piece.from_slot.index, piece.from_slot.kind);
    if (!from_null) return fail(std::move(from_null.error()));
    auto to_null = graph_row_slot_is_null(rows[i], piece.to_slot.index, piece.to_slot.kind);
    if (!to_null) return fail(std::move(to_null.error()));
    if (*from_null || *to_null) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  if (rows.empty()) {
    note(run, fmt::format("piece_index={}; path={}; output_rows=0; skipped_due_to_null_required_endpoint=true",
                          piece.piece_index, label));
    return Rows{};
  }
  if (piece.min_hops == 1 && piece.max_hops == 1) {
    return one_hop_paths(run, pattern, piece, cap, std::move(rows), first_row_only);
  }
  return searched_paths(run, pattern, piece, cap, rows, left_rows, first_row_only);
}

}  // namespace velvaroot
