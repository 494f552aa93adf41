/*
 * Computes connected components of the visible nodes that pass a node label filter, joined by
 * edges that pass an edge label filter, with edge direction ignored. graph_connected_components
 * labels every listed node at once: it decodes outgoing adjacency of the whole list into one
 * snapshot, unites both ends of each edge in a ConcurrentUnionFind, on the CPU pool for large
 * graphs, and maps each node to the smallest id of its set. graph_component_of instead grows one
 * node's component by breadth-first neighbour batches over both directions, filtering each new
 * layer. The two Database entry points run these under one admitted read.
 */
#include "graph/connected_components.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/cpu_pool.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"
#include "graph/adjacency_snapshot.hpp"
#include "graph/admitted_read.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/neighbors.hpp"
#include "graph/neighbors_batch.hpp"

namespace velvaroot {

namespace {

// Below this many edges the joins run on the calling thread.
constexpr std::size_t kParallelJoinEdges = 65536;

// Union-find over positions in the ascending node list, shared by the pool's workers: a root is always
// linked under the smaller root, so a parent is never larger than its child and every set's root ends as
// its smallest position, which is its smallest id. Finds halve their paths; a lost race on a link is
// retried from the new roots. No recursion.
class ConcurrentUnionFind {
 public:
  // Every position starts as its own root.
  explicit ConcurrentUnionFind(std::size_t size) : parent_(size) {
    for (std::size_t i = 0; i < size; ++i) parent_[i].store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  }

  std::uint32_t find(std::uint32_t x) noexcept {
    for (;;) {
      const std::uint32_t up = parent_[x].load(std::memory_order_relaxed);
      if (up == x) return x;
      const std::uint32_t next = parent_[up].load(std::memory_order_relaxed);
      // Halving only ever lowers a parent, which keeps every path pointing at its root.
      if (next != up) {
        std::uint32_t expected = up;
        // A weak exchange may fail spuriously or because another thread moved the parent; either
        // way the walk goes on from next, so a missed halving only leaves the path longer.
        parent_[x].compare_exchange_weak(expected, next, std::memory_order_relaxed);
      }
      x = next;
    }
  }

  void unite(std::uint32_t a, std::uint32_t b) noexcept {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a > b) std::swap(a, b);
      std::uint32_t expected = b;
      // The exchange fails when b stopped being a root after its find, and the loop then finds
      // both roots afresh; unite(5, 2) with both roots sets parent[5] to 2.
      if (parent_[b].compare_exchange_strong(expected, a, std::memory_order_relaxed)) return;
    }
  }

 private:
  std::vector<std::atomic<std::uint32_t>> parent_;
};

struct ResolvedComponentFilters {
  ResolvedEdgeLabelFilter edges;
  ResolvedNodeLabelFilter nodes;
};

// The edge filter is resolved first; either failure ends the call with that filter's error.
Result<ResolvedComponentFilters> resolve_filters(const ReadView& view, const ComponentOptions& options) {
  auto edges = resolve_edge_label_filter(view.labels->edge_labels, options.edge_label_filter);
  if (!edges) return fail(std::move(edges.error()));
  auto nodes = resolve_node_label_filter(*view.labels, options.node_label_filter);
  if (!nodes) return fail(std::move(nodes.error()));
  return ResolvedComponentFilters{std::move(edges->filter), nodes->filter};
}

// An unfiltered edge filter yields no token list; any other yields its resolved tokens.
std::optional<std::span<const LabelId>> walk_tokens(const ResolvedEdgeLabelFilter& filter) {
  if (filter.is_unfiltered()) return std::nullopt;
  return filter.tokens();
}

}  // namespace

Result<ComponentMap> graph_connected_components(const ReadView& view, SeqNo read_seq, const ComponentOptions& options) {
  auto filters = resolve_filters(view, options);
  if (!filters) return fail(std::move(filters.error()));
  ComponentMap out;
  // A node filter that resolves to no nodes gives an empty map without listing anything.
  if (filters->nodes.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return out;
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  auto listed = node_ids_by_label_filter(view, read_seq, filters->nodes, policies);
  if (!listed) return fail(std::move(listed.error()));
  const std::vector<NodeId>& nodes = *listed;
  // Positions are 32-bit and kAbsent is reserved for not found, so the list may hold at most
  // kAbsent - 1 nodes.
  if (nodes.size() >= DenseNodePositions::kAbsent) {
    return fail(EngineError::invalid_operation("connected components of more than 4294967294 nodes"));
  }
  out.reserve(nodes.size());
  if (nodes.empty()) return out;
  // An edge filter that matches no known label admits no edge, so each node is its own component
  // and its own representative.
  if (filters->edges.is_no_known_label()) {
    for (const NodeId id : nodes) out.emplace_back(id, id);
    return out;
  }

  // Every edge is decoded once, from its source: only outgoing adjacency is read, and an edge to a node
  // outside the set (filtered out, hidden, deleted or absent) joins nothing. Both ends lying in the set of
  // visible nodes is what keeps edges of hidden endpoints out.
  AdjacencySnapshotRequest request;
  request.direction = Direction::Outgoing;
  request.labels = filters->edges.walk_filter();
  request.at = graph_query_time(options.at_epoch);
  auto snapshot = build_adjacency_snapshot(view, read_seq, *listed, request);
  if (!snapshot) return fail(std::move(snapshot.error()));
  const std::vector<NodeId>& rows = snapshot->rows;
  // rows is the ascending node list, so a position in it doubles as a union-find element, and a
  // neighbour outside the list maps to kAbsent and is skipped.
  const DenseNodePositions positions(rows);
  ConcurrentUnionFind sets(rows.size());
  const auto join = [&](std::size_t begin, std::size_t end) {
    for (std::size_t u = begin; u < end; ++u) {
      for (std::uint64_t k = snapshot->begin(u); k < snapshot->end(u); ++k) {
        const std::uint32_t v = positions.find(snapshot->neighbors[k]);
        if (v != DenseNodePositions::kAbsent) sets.unite(static_cast<std::uint32_t>(u), v);
      }
    }
  };
  // Larger snapshots split the rows across the pool; workers may unite overlapping sets at once,
  // which the union-find's exchange loop absorbs.
  if (snapshot->neighbors.size() < kParallelJoinEdges) {
    join(0, rows.size());
  } else {
    cpu_thread_pool().parallel_for(rows.size(), join);
  }
  // Each node is paired with the id at its root's position, the smallest id of its component:
  // nodes 3, 7, 9 with one edge from 9 to 3 give (3,3), (7,7), (9,3).
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.emplace_back(rows[i], rows[sets.find(static_cast<std::uint32_t>(i))]);
  }
  return out;
}

Result<std::vector<NodeId>> graph_component_of(const ReadView& view, SeqNo read_seq, NodeId node,
                                               const ComponentOptions& options) {
  auto filters = resolve_filters(view, options);
  if (!filters) return fail(std::move(filters.error()));
  std::vector<NodeId> members;
  if (filters->nodes.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return members;
  // pruning records only whether the view has any prune policy; it gates the start node's prune
  // check and the per-layer filtering below.
  const bool pruning = !view.sources().prune_policies.empty();
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  auto record = SourceList::of_view(view, read_seq).node_by_id(node);
  if (!record) return fail(std::move(record.error()));
  // A start node with no record, hidden by a prune policy or outside the node filter yields an
  // empty list rather than an error.
  if (!*record) return members;
  if (pruning && prune_policies_match_node(policies, (*record)->labels, (*record)->updated_at, (*record)->weight)) {
    return members;
  }
  if (!node_label_filter_matches(filters->nodes, (*record)->labels)) return members;
  members.push_back(node);
  // With no usable edge label the start node is its whole component.
  if (filters->edges.is_no_known_label()) return members;

  // Without prune policies and with every node admitted by the label filter, new neighbours join
  // without a metadata check.
  const bool filtering = pruning || filters->nodes.kind != ResolvedNodeLabelFilter::Kind::AllNodes;
  NeighborBatchQuery query;
  // Both directions are read so that the walk ignores edge direction, as the union of outgoing
  // edges does in graph_connected_components.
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
        // A node is marked visited before it is filtered, so a rejected node is never fetched or
        // tested again when another frontier node reaches it.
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
    // Only accepted nodes are added and expanded; members grows in breadth-first order and is
    // sorted once at the end.
    members.insert(members.end(), frontier.begin(), frontier.end());
  }
  std::sort(members.begin(), members.end());
  return members;
}

// Runs the whole-graph computation under one admitted read, at the view's published sequence.
Result<ComponentMap> connected_components(Database& db, const ComponentOptions& options) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_connected_components(view, read_seq, options); });
}

// Runs the single-node walk the same way, so a close that begins meanwhile waits for it.
Result<std::vector<NodeId>> component_of(Database& db, NodeId node, const ComponentOptions& options) {
  return with_admitted_read(
      db, [&](const ReadView& view, SeqNo read_seq) { return graph_component_of(view, read_seq, node, options); });
}

}  // namespace velvaroot
