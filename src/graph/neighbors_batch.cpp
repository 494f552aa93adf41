/*
 * Expands the neighbours of many nodes against one read view. expand_neighbors_batch takes each
 * requested id once and builds the tombstone unions once for the whole batch. For each node it
 * collects the merged hits, drops those not valid at the query time, optionally decays and
 * reorders them, and stores only non-empty lists. graph_neighbors_batch then removes, in one
 * endpoint lookup, every edge whose requested node or neighbour the prune policies hide.
 * filter_visible_node_ids separately keeps the ids whose metadata is found, that no prune policy
 * matches and that pass the label filter.
 */
#include "graph/neighbors_batch.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/read/edge_endpoints.hpp"
#include "engine/read/source_list.hpp"
#include "graph/neighbors.hpp"

namespace velvaroot {

namespace {

// Ids per metadata lookup in filter_visible_node_ids; 600 ids are read as chunks of 256, 256 and
// 88.
constexpr std::size_t kMetadataChunk = 256;

// Higher weight first; NaN after every number, so the order stays a strict weak order.
bool heavier_hit(const NeighborHit& a, const NeighborHit& b) noexcept {
  if (std::isnan(a.weight)) return false;
  if (std::isnan(b.weight)) return true;
  return a.weight > b.weight;
}

// Ascending, each id once: {5, 3, 5} gives {3, 5}, so a repeated request is expanded only once.
std::vector<NodeId> sorted_distinct_ids(std::span<const NodeId> ids) {
  std::vector<NodeId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<NeighborBatch> expand_neighbors_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                             const NeighborBatchQuery& query) {
  NeighborBatch out;
  if (node_ids.empty()) return out;
  if (auto ok = check_decay_lambda(query.decay_lambda); !ok) return fail(std::move(ok.error()));
  // A given empty label list admits nothing: nothing needs to be read.
  if (query.label_tokens && query.label_tokens->empty()) return out;
  const std::vector<NodeId> ids = sorted_distinct_ids(node_ids);
  // Passed to every node's collection, so the walk over all deletions and segment tombstones
  // happens once per batch, not once per node.
  const TombstoneUnions unions = TombstoneUnions::collect(view, read_seq);
  const std::int64_t at = graph_query_time(query.at_epoch);
  const EdgeLabelFilter labels = query.label_tokens ? EdgeLabelFilter::of(*query.label_tokens) : EdgeLabelFilter::any();
  // A zero rate means no decay, and so does NaN, since every comparison with it is false; negative
  // rates were rejected above.
  const bool decay = query.decay_lambda && *query.decay_lambda > 0.0f;
  std::vector<NeighborHit> hits;
  for (const NodeId id : ids) {
    hits.clear();
    if (auto ok =
            collect_node_neighbors(view, read_seq, id, query.direction, labels, unions, ActiveTombstones::Skip, hits);
        !ok) {
      return fail(std::move(ok.error()));
    }
    // The newest version alone decides: collection already dropped older copies of every edge, so a
    // newest version that is not valid now leaves the edge out.
    std::erase_if(hits, [&](const NeighborHit& hit) { return !neighbor_valid_at(hit, at); });
    if (hits.empty()) continue;
    if (decay) {
      for (NeighborHit& hit : hits) {
        hit.weight = neighbor_decay_factor(at, hit.valid_from, *query.decay_lambda) * hit.weight;
      }
      // Stable, so equal and NaN weights keep collection order.
      if (hits.size() > 1) std::stable_sort(hits.begin(), hits.end(), heavier_hit);
    }
    // Copies the hits, since the buffer is cleared and reused for the next node.
    out.emplace(id, hits);
  }
  return out;
}

Result<NeighborBatch> graph_neighbors_batch(const ReadView& view, SeqNo read_seq, std::span<const NodeId> node_ids,
                                            const NeighborBatchQuery& query) {
  auto expanded = expand_neighbors_batch(view, read_seq, node_ids, query);
  const EdgeEndpointFilter endpoints(view, read_seq);
  // A failed expansion, or a view without prune policies, is returned unchanged.
  if (!expanded || !endpoints.may_hide()) return expanded;
  // An edge with a deleted or hidden end is not there for either end (edge_endpoints.hpp).
  std::vector<NodeId> ends;
  // Requested nodes and their neighbours go into one lookup, since a hidden end removes the edge
  // for both ends.
  for (const auto& [id, hits] : *expanded) {
    ends.push_back(id);
    for (const NeighborHit& hit : hits) ends.push_back(hit.node_id);
  }
  ends = sorted_distinct_ids(ends);
  auto hidden = endpoints.hidden_endpoints(ends);
  if (!hidden) return fail(std::move(hidden.error()));
  if (hidden->empty()) return expanded;
  for (auto it = expanded->begin(); it != expanded->end();) {
    // A hidden requested node loses every edge; any list left empty is erased, so its id is
    // absent, as in the unpruned result.
    if (hidden->contains(it->first)) {
      it->second.clear();
    } else {
      std::erase_if(it->second, [&](const NeighborHit& hit) { return hidden->contains(hit.node_id); });
    }
    it = it->second.empty() ? expanded->erase(it) : std::next(it);
  }
  return expanded;
}

Result<std::vector<NodeId>> filter_visible_node_ids(const ReadView& view, SeqNo read_seq,
                                                    std::span<const NodeId> node_ids,
                                                    const ResolvedNodeLabelFilter& filter,
                                                    const std::vector<CompiledPrunePolicy>* matchers) {
  std::vector<NodeId> kept;
  if (node_ids.empty() || filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) return kept;
  std::vector<NodeId> ids = sorted_distinct_ids(node_ids);
  // Here the distinct ids are returned without reading metadata, so ids that have no node are kept
  // too.
  if (matchers == nullptr && filter.kind == ResolvedNodeLabelFilter::Kind::AllNodes) return ids;
  const SourceList sources = SourceList::of_view(view, read_seq);
  for (std::size_t start = 0; start < ids.size(); start += kMetadataChunk) {
    const std::size_t count = std::min(kMetadataChunk, ids.size() - start);
    const std::span<const NodeId> chunk(ids.data() + start, count);
    auto slots = sources.node_metadata_by_ids(chunk);
    if (!slots) return fail(std::move(slots.error()));
    for (std::size_t i = 0; i < count; ++i) {
      const NodeMetadataSlot& slot = (*slots)[i];
      // Only found nodes survive; every other state is skipped.
      if (slot.state != NodeMetadataState::Found) continue;
      if (matchers != nullptr && prune_policies_match_node(*matchers, slot.labels, slot.updated_at, slot.weight)) {
        continue;
      }
      if (!node_label_filter_matches(filter, slot.labels)) continue;
      // Chunks walk the sorted ids in order, so the kept ids stay ascending.
      kept.push_back(chunk[i]);
    }
  }
  return kept;
}

}  // namespace velvaroot
