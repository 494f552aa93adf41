#include "rows/exec/adjacent_expansion.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "common/interrupt.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "graph/adjacency_snapshot.hpp"
#include "query/edge_planner.hpp"
#include "query/node_planner.hpp"
#include "rows/exec/edge_fetch.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/runtime_plan.hpp"

namespace velvaroot {
namespace {

using Rows = std::vector<GraphBindingRow>;
using Hit = std::pair<NodeId, EdgeId>;  // (neighbour, edge)

// The adjacency of distinct nodes, each node's hits sorted by (neighbour, edge).
struct NeighbourLists {
  std::vector<NodeId> nodes;  // ascending, distinct
  std::vector<std::uint64_t> offsets;
  std::vector<Hit> hits;

  std::span<const Hit> of(NodeId id) const {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), id);
    if (it == nodes.end() || *it != id) return {};
    const auto row = static_cast<std::size_t>(it - nodes.begin());
    return std::span<const Hit>(hits).subspan(offsets[row], offsets[row + 1] - offsets[row]);
  }
};

bool plain_adjacency(const CompiledFixedEdge& edge) {
  return edge.explicit_ids.empty() && !edge.label_filter.is_no_known_label() &&
         !std::holds_alternative<FilterAlwaysFalse>(edge.filter.node) && edge.from_slot.kind == GraphRowSlotKind::Node &&
         edge.to_slot.kind == GraphRowSlotKind::Node && edge.from_slot != edge.to_slot;
}

// The direction the edge is walked in from one of its ends.
Direction walked_from(const CompiledFixedEdge& edge, bool from_end) {
  if (from_end || edge.direction == Direction::Both) return edge.direction;
  return edge.direction == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
}

// Whether the newest metadata of an edge joins the nodes bound at its pattern's from and to ends.
bool joins(const CompiledFixedEdge& edge, const EdgeMetadata& meta, NodeId from, NodeId to) {
  switch (edge.direction) {
    case Direction::Outgoing:
      return meta.from == from && meta.to == to;
    case Direction::Incoming:
      return meta.to == from && meta.from == to;
    case Direction::Both:
      return (meta.from == from && meta.to == to) || (meta.to == from && meta.from == to);
  }
  return false;
}

GraphSlotState state_of(const GraphBindingRow& row, const GraphSlotRef& ref) {
  return ref.index < row.nodes.size() ? row.nodes[ref.index].state : GraphSlotState::Null;
}
NodeId id_of(const GraphBindingRow& row, const GraphSlotRef& ref) { return row.nodes[ref.index].content.id; }

void sort_unique(std::vector<std::uint64_t>& ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Reads the adjacency of `nodes` in `direction` under the edge's labels at the run's instant. False when a
// node count or an edge count would pass max_frontier: the edge-id expansion then reports it.
Result<bool> read_lists(GraphRunContext& run, const CompiledFixedEdge& edge, Direction direction,
                        std::vector<NodeId> nodes, NeighbourLists& out) {
  sort_unique(nodes);
  const std::uint64_t cap = run.query.options.max_frontier;
  if (nodes.size() > cap) return false;
  const PatternEdgeInput input = graph_fixed_edge_input(edge);
  if (cap != UINT64_MAX) {
    // The estimate keeps a hub beyond the cap from being decoded whole only to be refused.
    const CandidateEstimate estimate = estimate_endpoint_edges(run.ctx, nodes, direction, input.label_ids);
    if (estimate.count && *estimate.count > cap) return false;
  }
  AdjacencySnapshotRequest request;
  request.direction = direction;
  request.labels = EdgeLabelFilter(input.label_ids);
  request.at = run.at_epoch;
  request.columns.edge_ids = true;
  auto snapshot = build_adjacency_snapshot(run.ctx.view, run.ctx.read_seq, nodes, request);
  if (!snapshot) return fail(std::move(snapshot.error()));
  if (snapshot->neighbors.size() > cap) return false;
  run.counters.frontier_peak =
      std::max<std::uint64_t>({run.counters.frontier_peak, nodes.size(), snapshot->neighbors.size()});
  out.nodes = std::move(snapshot->rows);
  out.offsets = std::move(snapshot->offsets);
  out.hits.resize(snapshot->neighbors.size());
  for (std::size_t i = 0; i < out.hits.size(); ++i) out.hits[i] = {snapshot->neighbors[i], snapshot->edge_ids[i]};
  for (std::size_t r = 0; r + 1 < out.offsets.size(); ++r) {
    const auto first = out.hits.begin() + static_cast<std::ptrdiff_t>(out.offsets[r]);
    const auto last = out.hits.begin() + static_cast<std::ptrdiff_t>(out.offsets[r + 1]);
    if (!std::is_sorted(first, last)) std::sort(first, last);
  }
  return true;
}

// The lists `read_lists` would give for `pivots`, kept to the neighbours in `far_ids`, read from the far
// side: when the far end can only be one of a few given nodes (a key in the pattern), their few lists are
// read and turned around instead of every pivot's. `direction` is the edge walked from the far end.
Result<bool> read_turned_lists(GraphRunContext& run, const CompiledFixedEdge& edge, Direction direction,
                               std::span<const NodeId> far_ids, std::span<const NodeId> pivots, NeighbourLists& out) {
  NeighbourLists far_lists;
  auto read = read_lists(run, edge, direction, std::vector<NodeId>(far_ids.begin(), far_ids.end()), far_lists);
  if (!read || !*read) return read;
  struct Turned {
    NodeId pivot;
    NodeId far;
    EdgeId edge;
    bool operator<(const Turned& o) const { return std::tie(pivot, far, edge) < std::tie(o.pivot, o.far, o.edge); }
  };
  std::vector<Turned> turned;
  for (std::size_t r = 0; r < far_lists.nodes.size(); ++r) {
    for (std::uint64_t i = far_lists.offsets[r]; i < far_lists.offsets[r + 1]; ++i) {
      const Hit& h = far_lists.hits[i];
      if (std::binary_search(pivots.begin(), pivots.end(), h.first)) turned.push_back({h.first, far_lists.nodes[r], h.second});
    }
  }
  std::sort(turned.begin(), turned.end());
  out.nodes.clear();
  out.offsets.clear();
  out.hits.clear();
  out.hits.reserve(turned.size());
  for (const Turned& t : turned) {
    if (out.nodes.empty() || out.nodes.back() != t.pivot) {
      out.nodes.push_back(t.pivot);
      out.offsets.push_back(out.hits.size());
    }
    out.hits.push_back({t.far, t.edge});
  }
  out.offsets.push_back(out.hits.size());
  return true;
}

// Calls fn(x, near hits to x, closing hits to x) for every neighbour x of `near` (in ascending order) that
// `close` also lists, or for every neighbour of `near` when there is no closing edge.
template <class Fn>
void walk_common(std::span<const Hit> near, std::span<const Hit> close, bool closing, Fn&& fn) {
  std::size_t j = 0;
  // A short list against a long one (a node against a hub) seeks in the long one instead of walking it.
  const bool seek = close.size() > 8 * near.size();
  for (std::size_t i = 0; i < near.size();) {
    const NodeId x = near[i].first;
    std::size_t i_end = i + 1;
    while (i_end < near.size() && near[i_end].first == x) ++i_end;
    if (!closing) {
      fn(x, near.subspan(i, i_end - i), std::span<const Hit>());
      i = i_end;
      continue;
    }
    if (seek) {
      j = static_cast<std::size_t>(std::lower_bound(close.begin() + static_cast<std::ptrdiff_t>(j), close.end(), x,
                                                    [](const Hit& h, NodeId v) { return h.first < v; }) -
                                   close.begin());
    } else {
      while (j < close.size() && close[j].first < x) ++j;
    }
    if (j == close.size()) return;
    if (close[j].first == x) {
      std::size_t j_end = j + 1;
      while (j_end < close.size() && close[j_end].first == x) ++j_end;
      fn(x, near.subspan(i, i_end - i), close.subspan(j, j_end - j));
      j = j_end;
    }
    i = i_end;
  }
}

// The lists already hold only edges of the wanted labels, valid at the instant and not deleted, between
// nodes that are not deleted; an edge needs its record only for a property filter or a prune policy that
// may hide an endpoint.
bool lists_decide(const GraphRunContext& run, const CompiledFixedEdge& edge) {
  return run.policies.empty() && std::holds_alternative<FilterAlwaysTrue>(edge.filter.node);
}

Result<std::vector<EdgeMetadata>> verify_edges(GraphRunContext& run, const CompiledFixedEdge& edge,
                                               std::vector<EdgeId> ids) {
  if (lists_decide(run, edge)) return std::vector<EdgeMetadata>{};
  sort_unique(ids);
  const PatternEdgeInput input = graph_fixed_edge_input(edge);
  const bool endpoints_may_hide =
      !run.policies.empty() || EdgeEndpointFilter(run.ctx.view, run.ctx.read_seq).may_hide();
  const GraphEdgeFetchTest test{input.label_ids, edge.filter, run.at_epoch, endpoints_may_hide};
  return graph_row_expand_edges_over_sources(run.ctx.sources, run.policies, ids, test);
}

const EdgeMetadata* find_edge(const std::vector<EdgeMetadata>& verified, EdgeId id) {
  const auto it = std::lower_bound(verified.begin(), verified.end(), id,
                                   [](const EdgeMetadata& e, EdgeId v) { return e.id < v; });
  return it != verified.end() && it->id == id ? &*it : nullptr;
}

Status bind_edge(GraphBindingRow& row, const CompiledFixedEdge& edge, EdgeId id) {
  if (edge.alias_slot) {
    if (Status s = graph_row_bind_edge_slot(row, edge.alias_slot->index, edge.alias_slot->kind,
                                            GraphEdgeBinding::unloaded(id));
        !s) {
      return s;
    }
  }
  if (edge.hidden_slot) {
    return graph_row_bind_hidden_occurrence(row.hidden, *edge.hidden_slot,
                                            GraphSlot<GraphHiddenOccurrence>::bound(GraphEdgeOccurrence{id}));
  }
  return {};
}

}  // namespace

Result<AdjacentStep> graph_row_expand_from_bound_end(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                     const CompiledFixedEdge& open, const CompiledFixedEdge* closing,
                                                     Rows& rows) {
  if (run.explain != nullptr || rows.empty() || !plain_adjacency(open)) return AdjacentStep::Declined;
  const bool from_bound = state_of(rows.front(), open.from_slot) == GraphSlotState::Bound;
  const GraphSlotRef pivot = from_bound ? open.from_slot : open.to_slot;
  const GraphSlotRef far = from_bound ? open.to_slot : open.from_slot;
  const std::string& far_alias = from_bound ? open.to_alias : open.from_alias;
  const auto far_it = pattern.alias_index.find(far_alias);
  if (far_it == pattern.alias_index.end() || far_it->second >= pattern.node_aliases.size()) {
    return AdjacentStep::Declined;
  }
  // The closing edge joins the far end to a node every row binds.
  if (closing != nullptr) {
    const bool shaped = plain_adjacency(*closing) && (closing->from_slot == far || closing->to_slot == far) &&
                        !(open.alias_slot && closing->alias_slot && *open.alias_slot == *closing->alias_slot);
    if (!shaped) closing = nullptr;
  }
  const GraphSlotRef other = closing == nullptr ? far : closing->from_slot == far ? closing->to_slot : closing->from_slot;
  for (const GraphBindingRow& row : rows) {
    if (state_of(row, pivot) != GraphSlotState::Bound || state_of(row, far) != GraphSlotState::Unbound) {
      return AdjacentStep::Declined;
    }
    if (closing != nullptr && state_of(row, other) != GraphSlotState::Bound) closing = nullptr;
  }

  std::vector<NodeId> pivots;
  pivots.reserve(rows.size());
  for (const GraphBindingRow& row : rows) pivots.push_back(id_of(row, pivot));
  sort_unique(pivots);
  NeighbourLists near_lists;
  const ResolvedNodeAlias& far_node = pattern.node_aliases[far_it->second];
  bool turned = false;
  if (!far_node.candidate_ids.empty() && far_node.candidate_ids.size() < pivots.size()) {
    auto read = read_turned_lists(run, open, walked_from(open, !from_bound), far_node.candidate_ids, pivots, near_lists);
    if (!read) return fail(std::move(read.error()));
    turned = *read;
  }
  if (!turned) {
    auto read = read_lists(run, open, walked_from(open, from_bound), std::move(pivots), near_lists);
    if (!read) return fail(std::move(read.error()));
    if (!*read) return AdjacentStep::Declined;
  }
  NeighbourLists close_lists;
  if (closing != nullptr) {
    std::vector<NodeId> others;
    others.reserve(rows.size());
    for (const GraphBindingRow& row : rows) others.push_back(id_of(row, other));
    auto close_read =
        read_lists(run, *closing, walked_from(*closing, closing->from_slot == other), std::move(others), close_lists);
    if (!close_read) return fail(std::move(close_read.error()));
    // Over the cap the closing edge is left to its own expansion.
    if (!*close_read) closing = nullptr;
  }
  const bool closes = closing != nullptr;
  const auto each_candidate = [&](auto&& fn) {
    for (GraphBindingRow& row : rows) {
      const std::span<const Hit> close = closes ? close_lists.of(id_of(row, other)) : std::span<const Hit>();
      walk_common(near_lists.of(id_of(row, pivot)), close, closes,
                  [&](NodeId x, std::span<const Hit> near_run, std::span<const Hit> close_run) {
                    fn(row, x, near_run, close_run);
                  });
    }
  };

  // The far ends first: they decide which edges are worth fetching.
  std::vector<NodeId> xs;
  each_candidate([&](GraphBindingRow&, NodeId x, auto, auto) { xs.push_back(x); });
  if (Status s = check_stop(); !s) return fail(std::move(s.error()));
  auto accepted = graph_row_verify_endpoint_ids(run, pattern.node_aliases[far_it->second], std::move(xs));
  if (!accepted) return fail(std::move(accepted.error()));
  const auto far_accepted = [&](NodeId x) { return std::binary_search(accepted->begin(), accepted->end(), x); };

  const bool open_decided = lists_decide(run, open);
  const bool close_decided = closes && lists_decide(run, *closing);
  std::vector<EdgeId> open_ids, close_ids;
  if (!open_decided || (closes && !close_decided)) {
    each_candidate([&](GraphBindingRow&, NodeId x, std::span<const Hit> near_run, std::span<const Hit> close_run) {
      if (!far_accepted(x)) return;
      if (!open_decided) {
        for (const Hit& h : near_run) open_ids.push_back(h.second);
      }
      if (closes && !close_decided) {
        for (const Hit& h : close_run) close_ids.push_back(h.second);
      }
    });
  }
  auto open_edges = verify_edges(run, open, std::move(open_ids));
  if (!open_edges) return fail(std::move(open_edges.error()));
  std::vector<EdgeMetadata> close_edges;
  if (closes) {
    auto verified = verify_edges(run, *closing, std::move(close_ids));
    if (!verified) return fail(std::move(verified.error()));
    close_edges = std::move(*verified);
  }

  struct Pick {
    NodeId x = 0;
    EdgeId open_edge = 0;
    EdgeId close_edge = 0;
  };
  Rows out;
  const auto emit = [&](GraphBindingRow& row, const Pick& pick, bool last_use) -> Status {
    GraphBindingRow next = last_use ? std::move(row) : row;
    if (Status s = graph_row_bind_node_slot(next, far.index, far.kind, GraphNodeBinding::unloaded(pick.x)); !s) {
      return {};
    }
    if (Status s = bind_edge(next, open, pick.open_edge); !s) return s;
    if (closes) {
      if (Status s = bind_edge(next, *closing, pick.close_edge); !s) return s;
    }
    out.push_back(std::move(next));
    return graph_row_check_row_cap(run, out.size());
  };
  Status failed;
  for (GraphBindingRow& row : rows) {
    const NodeId p = id_of(row, pivot);
    const std::optional<NodeId> y = closes ? std::optional<NodeId>(id_of(row, other)) : std::nullopt;
    // The pick waiting to be bound takes the row itself when no later pick of the row comes.
    std::optional<Pick> pending;
    const std::span<const Hit> close = closes ? close_lists.of(*y) : std::span<const Hit>();
    walk_common(near_lists.of(p), close, closes,
                [&](NodeId x, std::span<const Hit> near_run, std::span<const Hit> close_run) {
                  if (!failed || !far_accepted(x)) return;
                  for (const Hit& h : near_run) {
                    if (!open_decided) {
                      const EdgeMetadata* e1 = find_edge(*open_edges, h.second);
                      if (e1 == nullptr || !joins(open, *e1, from_bound ? p : x, from_bound ? x : p)) continue;
                    }
                    const auto take = [&](EdgeId close_edge) {
                      if (pending && failed) failed = emit(row, *pending, false);
                      pending = Pick{x, h.second, close_edge};
                    };
                    if (!closes) {
                      take(0);
                      continue;
                    }
                    for (const Hit& c : close_run) {
                      if (!close_decided) {
                        const EdgeMetadata* e2 = find_edge(close_edges, c.second);
                        const bool x_is_from = closing->from_slot == far;
                        if (e2 == nullptr || !joins(*closing, *e2, x_is_from ? x : *y, x_is_from ? *y : x)) continue;
                      }
                      take(c.second);
                    }
                  }
                });
    if (pending && failed) failed = emit(row, *pending, true);
    if (!failed) return fail(std::move(failed.error()));
  }
  rows = std::move(out);
  return closes ? AdjacentStep::TwoEdges : AdjacentStep::OneEdge;
}

}  // namespace velvaroot
