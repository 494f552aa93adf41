#include "graph/connected_components.hpp"

#include <algorithm>
#include <utility>

#include "engine/read/label_scans.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "graph/neighbors_batch.hpp"
#include "graph/path_expansion.hpp"

namespace velvaroot {

namespace {

// Nodes expanded per adjacency pass: bounds the pair set that keeps one node's edge from being taken
// from two sources, which is keyed by node and can be emptied between passes.
constexpr std::size_t kExpansionChunk = 1024;

// Union-find over positions in the ascending node list: union by rank, path compression, no recursion.
class UnionFind {
 public:
  explicit UnionFind(std::size_t size) : parent_(size), rank_(size, 0) {
    for (std::size_t i = 0; i < size; ++i) parent_[i] = i;
  }

  std::size_t find(std::size_t x) {
    std::size_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) {
      const std::size_t up = parent_[x];
      parent_[x] = root;
      x = up;
    }
    return root;
  }

  void unite(std::size_t a, std::size_t b) {
    std::size_t ra = find(a);
    std::size_t rb = find(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb]) std::swap(ra, rb);
    parent_[rb] = ra;
    if (rank_[ra] == rank_[rb] && rank_[ra] < 255) ++rank_[ra];
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<std::uint8_t> rank_;
};

struct ResolvedComponentFilters {
  ResolvedEdgeLabelFilter edges;
  ResolvedNodeLabelFilter nodes;
};

Result<ResolvedComponentFilters> resolve_filters(const ReadView& view, const ComponentOptions& options) {
  auto edges = resolve_edge_label_filter(view.labels->edge_labels, options.edge_label_filter);
  if (!edges) return fail(std::move(edges.error()));
  auto nodes = resolve_node_label_filter(*view.labels, options.node_label_filter);
  if (!nodes) return fail(std::move(nodes.error()));
  return ResolvedComponentFilters{std::move(edges->filter), nodes->filter};
}

std::optional<std::span<const LabelId>> walk_tokens(const ResolvedEdgeLabelFilter& filter) {
  if (filter.is_unfiltered()) return std::nullopt;
  return filter.tokens();
}

}  // namespace

Result<ComponentMap> graph_connected_components(const ReadView& view, SeqNo read_seq, const ComponentOptions& options) {
  auto filters = resolve_filters(view, options);
  if (!filters) return fail(std::move(filters.error()));
  ComponentMap out;
  if (filters->nodes.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return out;
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  auto listed = node_ids_by_label_filter(view, read_seq, filters->nodes, policies);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<NodeId>& nodes = *listed;
  out.reserve(nodes.size());
  if (nodes.empty()) return out;
  if (filters->edges.is_no_known_label()) {
    for (const NodeId id : nodes) out.emplace_back(id, id);
    return out;
  }

  const auto position = [&](NodeId id) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), id);
    if (it == nodes.end() || *it != id) return std::nullopt;
    return static_cast<std::size_t>(it - nodes.begin());
  };
  UnionFind sets(nodes.size());
  const PathSearchScope scope{&view, read_seq, filters->edges.walk_filter(), graph_query_time(options.at_epoch),
                              nullptr};
  PathExpander expander(scope);
  SeenPairSet seen;
  for (std::size_t start = 0; start < nodes.size(); start += kExpansionChunk) {
    const std::span<const NodeId> chunk(nodes.data() + start, std::min(kExpansionChunk, nodes.size() - start));
    seen.clear();
    // Only outgoing adjacency: an edge between two nodes of the set is met once, from its source, and an
    // edge to a node outside the set joins nothing.
    auto join = [&](NodeId from, NodeId to, EdgeId) {
      if (const std::optional<std::size_t> other = position(to)) sets.unite(*position(from), *other);
      return StepAction::Continue;
    };
    auto expanded = expander.expand_frontier(chunk, Direction::Outgoing, seen, join);
    if (!expanded) return fail(std::move(expanded.error()));
  }
  // Ascending ids: the first member met of each set is its smallest.
  std::vector<NodeId> smallest(nodes.size(), 0);
  std::vector<bool> named(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::size_t root = sets.find(i);
    if (!named[root]) {
      named[root] = true;
      smallest[root] = nodes[i];
    }
    out.emplace_back(nodes[i], smallest[root]);
  }
  return out;
}

Result<std::vector<NodeId>> graph_component_of(const ReadView& view, SeqNo read_seq, NodeId node,
                                               const ComponentOptions& options) {
  auto filters = resolve_filters(view, options);
  if (!filters) return fail(std::move(filters.error()));
  std::vector<NodeId> members;
  if (filters->nodes.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return members;
  const bool pruning = !view.sources().prune_policies.empty();
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  auto record = SourceList::of_view(view, read_seq).node_by_id(node);
  if (!record) return fail(std::move(record.error()));
  if (!*record) return members;
  if (pruning && prune_policies_match_node(policies, (*record)->labels, (*record)->updated_at, (*record)->weight)) {
    return members;
  }
  if (!node_label_filter_matches(filters->nodes, (*record)->labels)) return members;
  members.push_back(node);
  if (filters->edges.is_no_known_label()) return members;

  const bool filtering = pruning || filters->nodes.kind != ResolvedNodeLabelFilter::Kind::AllNodes;
  NeighborBatchQuery query;
  query.direction = Direction::Both;
  query.label_tokens = walk_tokens(filters->edges);
  query.at_epoch = options.at_epoch;
  IdSet visited{node};
  std::vector<NodeId> frontier{node};
  std::vector<NodeId> fresh;
  while (!frontier.empty()) {
    auto batch = graph_neighbors_batch(view, read_seq, frontier, query);
    if (!batch) return fail(std::move(batch.error()));
    fresh.clear();
    for (const NodeId at : frontier) {
      const auto it = batch->find(at);
      if (it == batch->end()) continue;
      for (const NeighborHit& hit : it->second) {
        if (visited.insert(hit.node_id).second) fresh.push_back(hit.node_id);
      }
    }
    if (fresh.empty()) break;
    if (filtering) {
      auto accepted = filter_visible_node_ids(view, read_seq, fresh, filters->nodes, pruning ? &policies : nullptr);
      if (!accepted) return fail(std::move(accepted.error()));
      frontier = std::move(*accepted);
    } else {
      frontier = fresh;
    }
    members.insert(members.end(), frontier.begin(), frontier.end());
  }
  std::sort(members.begin(), members.end());
  return members;
}

Result<ComponentMap> connected_components(Database& db, const ComponentOptions& options) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_connected_components(view, read_seq, options); });
}

Result<std::vector<NodeId>> component_of(Database& db, NodeId node, const ComponentOptions& options) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_component_of(view, read_seq, node, options); });
}

}  // namespace velvaroot
