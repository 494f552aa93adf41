/*
 * Implements the adjacency step of path searches and its caches. DeletionCache answers whether an
 * id is deleted in any source of the view: it memoizes single probes and, past a threshold,
 * switches to full tombstone unions. cached_node_visible and visible_node_set test node metadata
 * against prune cutoffs. PathExpander reads the active memtable, then the frozen memtables, then
 * segment postings it decodes itself. It drops duplicate edges (or node-edge pairs), invalid
 * versions and deleted ends, and hands each remaining hit to a callback that can stop the walk.
 */
#include "graph/path_expansion.hpp"

#include <algorithm>
#include <utility>

#include "engine/read/source_list.hpp"
#include "graph/adjacency_postings.hpp"
#include "memtable/memtable.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/node_index_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// ---- DeletionCache ------------------------------------------------------------------------------------

bool DeletionCache::compute_edge(EdgeId id) const {
  // The memtables are asked at the read sequence; a segment's tombstones are tested without one.
  // The first source reporting a deletion decides.
  const PublishedReadSources& sources = view_->sources();
  if (sources.active_memtable->is_edge_deleted_at(id, read_seq_)) return true;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->is_edge_deleted_at(id, read_seq_)) return true;
  }
  for (const auto& segment : sources.segments) {
    if (segment->edge_deleted(id)) return true;
  }
  return false;
}

bool DeletionCache::compute_node(NodeId id) const {
  const PublishedReadSources& sources = view_->sources();
  if (sources.active_memtable->is_node_deleted_at(id, read_seq_)) return true;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->is_node_deleted_at(id, read_seq_)) return true;
  }
  for (const auto& segment : sources.segments) {
    if (segment->node_deleted(id)) return true;
  }
  return false;
}

void DeletionCache::after_computed() {
  ++computed_;
  // computed_ counts node and edge computations together. The 2048th fresh answer, of either kind,
  // triggers one build of both unions; after that, the full_nodes_ check makes this a no-op.
  if (full_nodes_ || computed_ < kFullSetThreshold) return;
  const PublishedReadSources& sources = view_->sources();
  // With the active memtable alone every probe is one hash lookup already; the unions would only copy it.
  if (sources.frozen.empty() && sources.segments.empty()) return;
  const SourceList list = SourceList::of_view(*view_, read_seq_);
  full_nodes_ = list.collect_deleted_node_ids();
  full_edges_ = list.collect_deleted_edge_ids();
  // The memos are dropped because the unions now answer every id.
  node_memo_ = {};
  edge_memo_ = {};
}

bool DeletionCache::edge_deleted(EdgeId id) {
  if (full_edges_) return full_edges_->contains(id);
  if (auto it = edge_memo_.find(id); it != edge_memo_.end()) return it->second;
  const bool deleted = compute_edge(id);
  // The answer is memoized before after_computed, which may clear the memo; the value returned is
  // unaffected.
  edge_memo_.emplace(id, deleted);
  after_computed();
  return deleted;
}

bool DeletionCache::node_deleted(NodeId id) {
  if (full_nodes_) return full_nodes_->contains(id);
  if (auto it = node_memo_.find(id); it != node_memo_.end()) return it->second;
  const bool deleted = compute_node(id);
  node_memo_.emplace(id, deleted);
  after_computed();
  return deleted;
}

// ---- Visibility ---------------------------------------------------------------------------------------

namespace {

bool slot_visible(const NodeMetadataSlot& slot, const PruneCutoffs* cutoffs) {
  // An absent or deleted node (any state but Found) is invisible whatever the cutoffs.
  if (slot.state != NodeMetadataState::Found) return false;
  return cutoffs == nullptr || !prune_policies_match_node(*cutoffs, slot.labels, slot.updated_at, slot.weight);
}

}  // namespace

Result<bool> cached_node_visible(const ReadView& view, SeqNo read_seq, NodeId node, const PruneCutoffs* cutoffs,
                                 NodeVisibilityCache& cache) {
  // A cached answer, false included, is returned without any read.
  if (auto it = cache.find(node); it != cache.end()) return it->second;
  bool visible = true;
  if (cutoffs != nullptr) {
    // Metadata carries everything the policies test; the full record (properties, vectors) is not needed.
    auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(std::span<const NodeId>(&node, 1));
    if (!slots) return fail(std::move(slots.error()));
    // Exactly one id was requested, so the first slot is its slot.
    visible = slot_visible(slots->front(), cutoffs);
  }
  cache.emplace(node, visible);
  return visible;
}

Result<IdSet> visible_node_set(const ReadView& view, SeqNo read_seq, std::span<const NodeId> ids,
                               const PruneCutoffs* cutoffs) {
  IdSet visible;
  if (ids.empty()) return visible;
  auto slots = SourceList::of_view(view, read_seq).node_metadata_by_ids(ids);
  if (!slots) return fail(std::move(slots.error()));
  // The slots are parallel to `ids`, so index i gives the slot of ids[i].
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (slot_visible((*slots)[i], cutoffs)) visible.insert(ids[i]);
  }
  return visible;
}

// ---- Expansion ----------------------------------------------------------------------------------------

namespace {

// Only sources older than the active memtable are checked; the active memtable's own node
// deletions are applied by neighbors_at.
bool older_node_deletions(const PublishedReadSources& sources) {
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable->has_node_tombstones()) return true;
  }
  for (const auto& segment : sources.segments) {
    if (!segment->deleted_node_ids().empty()) return true;
  }
  return false;
}

struct AdjacencyEntryRow {
  NodeId node = 0;
  LabelId label = 0;
  std::uint64_t postings_offset = 0;
  std::uint32_t count = 0;
};

Result<NodeId> adjacency_row_node(PayloadBytes index, std::uint64_t row) {
  // Reads just the node id field of the row, which lets the forward walk skip rows without
  // decoding their postings fields.
  return read_u64_at(index, offset_at(kIndexCountBytes, row, kAdjacencyIndexEntryBytes));
}

Result<AdjacencyEntryRow> adjacency_row(PayloadBytes index, std::uint64_t row) {
  const std::uint64_t at = offset_at(kIndexCountBytes, row, kAdjacencyIndexEntryBytes);
  AdjacencyEntryRow out;
  auto node = read_u64_at(index, at);
  if (!node) return fail(std::move(node.error()));
  auto label = read_u32_at(index, offset_add(at, kAdjacencyEntryLabelField));
  if (!label) return fail(std::move(label.error()));
  auto offset = read_u64_at(index, offset_add(at, kAdjacencyEntryOffsetField));
  if (!offset) return fail(std::move(offset.error()));
  auto count = read_u32_at(index, offset_add(at, kAdjacencyEntryCountField));
  if (!count) return fail(std::move(count.error()));
  return AdjacencyEntryRow{*node, *label, *offset, *count};
}

}  // namespace

PathExpander::PathExpander(const PathSearchScope& scope)
    : scope_(scope),
      deletions_(*scope.view, scope.read_seq),
      node_deletions_(older_node_deletions(scope.view->sources())) {}

Result<std::uint64_t> PathExpander::scan_segment_node(const SegmentReader& segment, PayloadBytes index,
                                                      PayloadBytes postings, std::uint64_t row, std::uint64_t rows,
                                                      NodeId node, SelfLoopMode loops) {
  // The buffer is reused by every scan, so each call replaces the previous node's hits.
  segment_hits_.clear();
  for (; row < rows; ++row) {
    auto entry = adjacency_row(index, row);
    if (!entry) return fail(std::move(entry.error()));
    // A node's entries are contiguous. The first row with another node ends the scan and is
    // returned, which is where a forward walk resumes.
    if (entry->node != node) break;
    // A rejected label skips the whole entry without decoding its postings.
    if (!edge_label_accepted(scope_.labels, entry->label)) continue;
    std::uint64_t offset = entry->postings_offset;
    EdgeId edge = 0;
    // Each posting holds an edge-id delta varint, a neighbour varint, a 32-bit weight, then
    // valid_from and valid_to varints. Ids are deltas from the previous posting, starting at 0, so
    // deltas 5 and 3 give edges 5 and 8; an overflowing sum is an error.
    for (std::uint32_t k = 0; k < entry->count; ++k) {
      auto delta = adjacency_next_varint(postings, offset);
      if (!delta) return fail(std::move(delta.error()));
      if (__builtin_add_overflow(edge, *delta, &edge)) return fail(err_adjacency_edge_id_delta_overflow());
      auto neighbor = adjacency_next_varint(postings, offset);
      if (!neighbor) return fail(std::move(neighbor.error()));
      auto weight = read_f32_at(postings, offset);
      if (!weight) return fail(std::move(weight.error()));
      offset += kAdjacencyWeightBytes;
      auto valid_from = adjacency_next_varint(postings, offset);
      if (!valid_from) return fail(std::move(valid_from.error()));
      auto valid_to = adjacency_next_varint(postings, offset);
      if (!valid_to) return fail(std::move(valid_to.error()));
      // What the segment itself deleted never leaves it.
      if (segment.edge_deleted(edge) || segment.node_deleted(*neighbor)) continue;
      // Under Both, the outgoing pass records each self-loop and the incoming pass drops the ones
      // recorded, so a loop is handed over once.
      if (*neighbor == node && loops != SelfLoopMode::Ignore) {
        if (loops == SelfLoopMode::Record) {
          self_loops_.insert(edge);
        } else if (self_loops_.contains(edge)) {
          continue;
        }
      }
      segment_hits_.push_back(NeighborHit{*neighbor, edge, static_cast<std::int64_t>(*valid_from),
                                          adjacency_valid_to_from_code(*valid_to), entry->label, *weight});
    }
  }
  return row;
}

Result<bool> PathExpander::expand_node(NodeId node, Direction direction, IdSet& seen_edges, NodeStep step) {
  // Each node expansion polls for a stop request, which ends the search with its error.
  if (Status ok = stop_poll_.tick(); !ok) return fail(std::move(ok.error()));
  const PublishedReadSources& sources = scope_.view->sources();
  const ReadView& view = *scope_.view;

  // For an edge of any source: the neighbour's visibility, then the callback.
  auto hand_over = [&](const NeighborHit& hit) -> Result<bool> {
    // Visibility is tested, and cached, before the step callback; a hidden neighbour is skipped
    // without stopping the walk.
    auto visible = cached_node_visible(view, scope_.read_seq, hit.node_id, scope_.cutoffs, visibility_);
    if (!visible) return fail(std::move(visible.error()));
    if (!*visible) return false;
    return step(hit.node_id, hit.edge_id, hit.weight) == StepAction::Stop;
  };

  // Memtables: the node's adjacency is copied out under the memtable's lock (which applies the node's and
  // neighbours' deletions in that memtable, the labels and the self-loop rule) and handed over afterwards.
  const std::size_t memtable_count = 1 + sources.frozen.size();
  for (std::size_t m = 0; m < memtable_count; ++m) {
    const bool active = m == 0;
    const Memtable& memtable = active ? *sources.active_memtable : *sources.frozen[m - 1].memtable;
    const std::vector<NeighborHit> hits = memtable.neighbors_at(node, direction, scope_.labels, scope_.read_seq);
    for (const NeighborHit& hit : hits) {
      // Recorded before the validity test: a newer version that is not valid still hides older ones.
      const bool first = seen_edges.insert(hit.edge_id).second;
      // Sources are read newest first, so an edge already recorded has a newer version and older
      // ones are dropped. This check drops only hits from frozen memtables; active memtable hits
      // skip it.
      if (!active && !first) continue;
      if (!valid_at(hit.valid_from, hit.valid_to)) continue;
      // Active hits need only the older sources' node deletions; older hits also need the edge
      // deletion test.
      if (hit_deleted(active, node, hit)) continue;
      auto stopped = hand_over(hit);
      if (!stopped) return fail(std::move(stopped.error()));
      if (*stopped) return true;
    }
  }

  for (const auto& segment : sources.segments) {
    const AdjacencyPayloads payloads = segment->adjacency_payloads();
    for (int pass = 0; pass < 2; ++pass) {
      const bool outgoing = pass == 0;
      if (outgoing && direction == Direction::Incoming) continue;
      if (!outgoing && direction == Direction::Outgoing) continue;
      const PayloadBytes index = outgoing ? payloads.out_index : payloads.in_index;
      const PayloadBytes postings = outgoing ? payloads.out_postings : payloads.in_postings;
      // The loop record is cleared before each segment's outgoing pass, so loops recorded in one
      // segment never suppress another segment's.
      if (direction == Direction::Both && outgoing) self_loops_.clear();
      auto first = adjacency_index_entry(index, node);
      if (!first) return fail(std::move(first.error()));
      // A node without entries in this direction's index has nothing here, so the loop moves to
      // the next pass.
      if (!first->found) continue;
      auto scanned = scan_segment_node(*segment, index, postings, first->position, index_payload_count(index), node,
                                       loop_mode(direction, outgoing));
      if (!scanned) return fail(std::move(scanned.error()));
      for (const NeighborHit& hit : segment_hits_) {
        // Every segment hit is deduplicated by edge id against all earlier sources and passes.
        if (!seen_edges.insert(hit.edge_id).second) continue;
        if (!valid_at(hit.valid_from, hit.valid_to)) continue;
        if (deleted_in_some_source(node, hit)) continue;
        auto stopped = hand_over(hit);
        if (!stopped) return fail(std::move(stopped.error()));
        if (*stopped) return true;
      }
    }
  }
  return false;
}

Result<bool> PathExpander::expand_frontier(std::span<const NodeId> frontier, Direction direction,
                                           SeenPairSet& seen_pairs, FrontierStep step) {
  // One stop check per frontier expansion, before any source is read.
  if (Status ok = check_stop(); !ok) return fail(std::move(ok.error()));
  const PublishedReadSources& sources = scope_.view->sources();

  const std::size_t memtable_count = 1 + sources.frozen.size();
  for (std::size_t m = 0; m < memtable_count; ++m) {
    const bool active = m == 0;
    const Memtable& memtable = active ? *sources.active_memtable : *sources.frozen[m - 1].memtable;
    for (NodeId node : frontier) {
      const std::vector<NeighborHit> hits = memtable.neighbors_at(node, direction, scope_.labels, scope_.read_seq);
      for (const NeighborHit& hit : hits) {
        // Deduplicated by (node, edge), so an edge between two frontier nodes can be handed over
        // once from each end.
        const bool first = seen_pairs.emplace(node, hit.edge_id).second;
        if (!active && !first) continue;
        if (!valid_at(hit.valid_from, hit.valid_to)) continue;
        if (hit_deleted(active, node, hit)) continue;
        if (step(node, hit.node_id, hit.edge_id) == StepAction::Stop) return true;
      }
    }
  }

  // Segments: the whole frontier's outgoing pass, then its incoming pass. A dense frontier walks the
  // adjacency index forward once; a sparse one is found node by node by bisection. Both visit the same
  // entries in the same order.
  for (const auto& segment : sources.segments) {
    const AdjacencyPayloads payloads = segment->adjacency_payloads();
    // Cleared once per segment: the outgoing pass records loops for the whole frontier and the
    // incoming pass skips them.
    if (direction == Direction::Both) self_loops_.clear();
    for (int pass = 0; pass < 2; ++pass) {
      const bool outgoing = pass == 0;
      if (outgoing && direction == Direction::Incoming) continue;
      if (!outgoing && direction == Direction::Outgoing) continue;
      const PayloadBytes index = outgoing ? payloads.out_index : payloads.in_index;
      const PayloadBytes postings = outgoing ? payloads.out_postings : payloads.in_postings;
      const std::uint64_t rows = index_payload_count(index);
      // An empty index or an empty frontier has nothing to scan in this pass.
      if (rows == 0 || frontier.empty()) continue;
      // The answer chooses between the forward walk (true) and per-node bisection (false), based
      // on the frontier's size and key range.
      auto walk = table_key_range_search(index, kIndexCountBytes, rows, kAdjacencyIndexEntryBytes, frontier.size(),
                                         frontier.front(), frontier.back());
      if (!walk) return fail(std::move(walk.error()));
      // In walk mode the row carries over from one frontier node to the next, which relies on the
      // frontier being ascending.
      std::uint64_t row = 0;
      for (NodeId node : frontier) {
        if (*walk) {
          for (; row < rows; ++row) {
            auto at = adjacency_row_node(index, row);
            if (!at) return fail(std::move(at.error()));
            // The walk stops at the first row whose node is not smaller. If that node is larger,
            // the scan breaks at once, yields no hits and leaves the row in place.
            if (*at >= node) break;
          }
          // An exhausted index holds nothing for the remaining, larger frontier nodes, so this
          // pass ends.
          if (row == rows) break;
        } else {
          auto first = adjacency_index_entry(index, node);
          if (!first) return fail(std::move(first.error()));
          if (!first->found) continue;
          // In bisection mode every node starts from its own first entry.
          row = first->position;
        }
        auto scanned = scan_segment_node(*segment, index, postings, row, rows, node, loop_mode(direction, outgoing));
        if (!scanned) return fail(std::move(scanned.error()));
        // The row after this node's entries is where the walk resumes for the next frontier node.
        row = *scanned;
        for (const NeighborHit& hit : segment_hits_) {
          if (!seen_pairs.emplace(node, hit.edge_id).second) continue;
          if (!valid_at(hit.valid_from, hit.valid_to)) continue;
          if (deleted_in_some_source(node, hit)) continue;
          if (step(node, hit.node_id, hit.edge_id) == StepAction::Stop) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace velvaroot
