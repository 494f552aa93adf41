/*
 * Gathers node and edge ids from every source of one write snapshot and narrows them by their
 * newest visible version. live_write_sources captures the engine's current memtables and segments
 * and a read sequence. The other functions first pool raw candidates from the active memtable, the
 * frozen memtables and each segment, then ask the merged SourceList for the newest version of each
 * id and keep only the ones that pass. A failed segment or list read returns its error and drops
 * whatever was gathered.
 */
#include "engine/write/write_node_selection.hpp"

#include <algorithm>

#include "engine/engine_runtime.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

WriteSources live_write_sources(const EngineRuntime& runtime) noexcept {
  WriteSources sources;
  sources.active = runtime.active_memtable.get();
  sources.frozen = runtime.frozen;
  sources.segments = runtime.segments;
  // The larger of the two, so the read sequence is never behind the last commit: engine_seq 40
  // with last_committed_seq 42 reads at 42.
  sources.read_seq = std::max(runtime.counters->engine_seq.load(std::memory_order_acquire), runtime.last_committed_seq);
  return sources;
}

Result<std::vector<NodeId>> confirm_label_members(const WriteSources& sources, std::vector<NodeId>&& candidates,
                                                  LabelId label) {
  std::vector<NodeId> ids = ids_sort_dedup(std::move(candidates));
  // Sorting comes first, so even the early return gives ascending, duplicate-free ids.
  if (ids.empty() || sources.active_only()) return ids;
  // The loop below indexes slots by the same position as ids, so one slot per id in id order is
  // assumed.
  auto slots = sources.list().node_metadata_by_ids(ids);
  if (!slots) return fail(std::move(slots.error()));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NodeMetadataSlot& slot = (*slots)[i];
    // Compacts in place: kept never passes i, so no unread id is overwritten. For example, ids
    // {3,5,9} with only 5 and 9 passing become {5,9}.
    if (slot.state == NodeMetadataState::Found && slot.labels.contains(label)) ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return ids;
}

Result<std::vector<NodeId>> label_member_ids_across_sources(const WriteSources& sources, LabelId label) {
  std::vector<NodeId> candidates = sources.active->node_ids_with_label(label, sources.read_seq);
  for (const FlushEpoch& epoch : sources.frozen) {
    std::vector<NodeId> more = epoch.memtable->node_ids_with_label(label, sources.read_seq);
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  for (const auto& segment : sources.segments) {
    // Segment postings are read without read_seq and only drop the segment's own deleted nodes;
    // deletions or relabels in newer sources are caught by the metadata check at the end.
    auto more = segment->node_label_ids_excluding(label, segment->deleted_node_ids());
    if (!more) return fail(std::move(more.error()));
    candidates.insert(candidates.end(), more->begin(), more->end());
  }
  return confirm_label_members(sources, std::move(candidates), label);
}

Result<std::vector<NodeId>> select_prune_candidates(const WriteSources& sources, std::vector<NodeId>&& candidates,
                                                    const PruneConditions& conditions) {
  std::vector<NodeId> ids = std::move(candidates);
  // Unlike confirm_label_members, nothing is sorted or deduplicated here, so candidate order and
  // any repeats are kept.
  if (ids.empty()) return ids;
  auto slots = sources.list().node_metadata_by_ids(ids);
  if (!slots) return fail(std::move(slots.error()));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const NodeMetadataSlot& slot = (*slots)[i];
    if (slot.state != NodeMetadataState::Found) continue;
    if (conditions.label && !slot.labels.contains(*conditions.label)) continue;
    // The test is strict: a node updated exactly at the cutoff is not pruned.
    if (conditions.updated_before && !(slot.updated_at < *conditions.updated_before)) continue;
    // A NaN weight is never "at most" anything, so it is never pruned by weight.
    if (conditions.max_weight && !(slot.weight <= *conditions.max_weight)) continue;
    ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return ids;
}

Result<std::vector<NodeId>> all_node_id_candidates(const WriteSources& sources) {
  std::vector<NodeId> ids;
  IdSet seen;
  const auto add = [&](NodeId id) {
    // insert reports true only for an unseen id, so each id keeps the place of its first
    // appearance.
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const NodeId id : sources.active->live_node_ids_at(sources.read_seq)) add(id);
  for (const FlushEpoch& epoch : sources.frozen) {
    for (const NodeId id : epoch.memtable->live_node_ids_at(sources.read_seq)) add(id);
  }
  for (const auto& segment : sources.segments) {
    // Walks each segment's positions from 0 until node_id_at yields an empty optional, which ends
    // that segment.
    for (std::uint64_t i = 0;; ++i) {
      auto id = segment->node_id_at(i);
      if (!id) return fail(std::move(id.error()));
      if (!*id) break;
      add(**id);
    }
  }
  return ids;
}

Result<std::vector<EdgeId>> current_incident_edge_ids(const WriteSources& sources, NodeId node, std::int64_t now_ms) {
  std::vector<EdgeId> candidates;
  const auto add_hits = [&](const std::vector<NeighborHit>& hits) {
    for (const NeighborHit& hit : hits) candidates.push_back(hit.edge_id);
  };
  add_hits(sources.active->neighbors_at(node, Direction::Both, EdgeLabelFilter::any(), sources.read_seq));
  for (const FlushEpoch& epoch : sources.frozen) {
    add_hits(epoch.memtable->neighbors_at(node, Direction::Both, EdgeLabelFilter::any(), sources.read_seq));
  }
  for (const auto& segment : sources.segments) {
    // Segments answer without read_seq; whether each edge still exists is settled by the lookup
    // below.
    auto hits = segment->collect_neighbors(node, Direction::Both, EdgeLabelFilter::any());
    if (!hits) return fail(std::move(hits.error()));
    add_hits(*hits);
  }
  // An edge held by several sources shows up more than once; this gives the ascending unique ids
  // that are looked up.
  candidates = ids_sort_dedup(std::move(candidates));
  if (candidates.empty()) return candidates;
  // Each source reports what it holds; only the newest version of an edge says whether it still exists,
  // still touches the node and is valid now.
  auto edges = sources.list().edges_by_ids(candidates);
  if (!edges) return fail(std::move(edges.error()));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::optional<EdgeRecord>& edge = (*edges)[i];
    // Dropped when the edge has no live newest version or neither of its ends is the node any
    // longer.
    if (!edge || (edge->from != node && edge->to != node)) continue;
    // Half-open window: valid_from 100 and valid_to 200 keep the edge at now 100 and 199, not at
    // 200.
    if (edge->valid_from <= now_ms && now_ms < edge->valid_to) candidates[kept++] = candidates[i];
  }
  candidates.resize(kept);
  return candidates;
}

}  // namespace velvaroot
