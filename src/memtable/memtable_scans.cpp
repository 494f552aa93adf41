// Scans and adjacency of one memtable as of a snapshot: neighbours, ordered adjacency steps, label scans,
// planner counts, and the edge id scan cursor over a memtable or a segment.
//
// The stepping operations take the shared lock anew on every step and keep only the last id between steps:
// the writer may apply between two steps, but every version it adds carries a sequence above any snapshot
// already handed out, so all steps of one cursor see the same state.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

inline void add_capped(std::uint64_t& counter, std::uint64_t n) noexcept {
  counter = n > kMaxU64 - counter ? kMaxU64 : counter + n;
}

bool node_deleted_here(const MemtableBody& body, NodeId id, SeqNo snapshot) {
  auto it = body.node_tombstones.find(id);
  return it != body.node_tombstones.end() && present_at(it->second, snapshot);
}

enum class Side : std::uint8_t { Out, In };

// The edge of an adjacency slot as seen from `node` at the snapshot: its visible live version when that
// version still has `node` on this side, else nullptr (the entry reads as released or not yet written).
const EdgeRecord* adjacent_at(const MemtableBody& body, std::uint32_t slot, NodeId node, Side side,
                              SeqNo snapshot) noexcept {
  const EdgeRecord* edge = visible_edge_of_slot(body, slot, snapshot);
  if (edge == nullptr) return nullptr;
  return (side == Side::Out ? edge->from : edge->to) == node ? edge : nullptr;
}

NodeId neighbor_of(const EdgeRecord& edge, Side side) noexcept { return side == Side::Out ? edge.to : edge.from; }

const SlotList* adjacency_list(const MemtableBody& body, NodeId node, Side side) {
  const ArenaIdMap<SlotList>& adjacency = side == Side::Out ? body.out_adjacency : body.in_adjacency;
  auto it = adjacency.find(node);
  return it == adjacency.end() ? nullptr : &it->second;
}

// Label filter test. Filters are short lists, searched in place; a long one is copied and sorted once per
// call so that a walk over a hub stays linear in its edges.
class LabelMatcher {
 public:
  explicit LabelMatcher(const EdgeLabelFilter& filter) : filter_(filter) {
    if (filter.given() && filter.labels().size() > kLinearLimit) {
      sorted_.assign(filter.labels().begin(), filter.labels().end());
      std::sort(sorted_.begin(), sorted_.end());
    }
  }

  bool accepts(LabelId label) const noexcept {
    if (!filter_.given()) return true;
    if (!sorted_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), label);
    const auto labels = filter_.labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

 private:
  static constexpr std::size_t kLinearLimit = 16;
  const EdgeLabelFilter& filter_;
  std::vector<LabelId> sorted_;
};

// Self loops met in marking mode, so that the skipping walk of Both returns each loop once. Loops are rare:
// a plain vector, sorted before the skipping walk.
class SelfLoopSet {
 public:
  void mark(EdgeId id) { ids_.push_back(id); }
  void seal() { std::sort(ids_.begin(), ids_.end()); }
  // True the first time an id is seen in skipping mode.
  bool first_sighting(EdgeId id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }

 private:
  std::vector<EdgeId> ids_;
};

enum class LoopMode : std::uint8_t { Marking, Skipping };

void walk_neighbors(const MemtableBody& body, Side side, NodeId node, const LabelMatcher& labels, SeqNo snapshot,
                    LoopMode mode, SelfLoopSet& loops, std::vector<NeighborHit>& hits) {
  const SlotList* list = adjacency_list(body, node, side);
  if (list == nullptr) return;
  for (std::uint32_t slot : *list) {
    const EdgeRecord* edge = adjacent_at(body, slot, node, side, snapshot);
    if (edge == nullptr || !labels.accepts(edge->label_id)) continue;
    const NodeId neighbor = neighbor_of(*edge, side);
    if (node_deleted_here(body, neighbor, snapshot)) continue;
    if (neighbor == node) {
      if (mode == LoopMode::Marking) {
        loops.mark(edge->id);
      } else if (!loops.first_sighting(edge->id)) {
        continue;
      }
    }
    hits.push_back(NeighborHit{neighbor, edge->id, edge->valid_from, edge->valid_to, edge->label_id, edge->weight});
  }
}

std::optional<EdgeId> next_adjacent_edge(const MemtableBody& body, Side side, NodeId node,
                                         const EdgeLabelFilter& filter, SeqNo snapshot, std::optional<EdgeId> after) {
  if (after && *after == kMaxU64) return std::nullopt;
  if (node_deleted_here(body, node, snapshot)) return std::nullopt;
  const SlotList* list = adjacency_list(body, node, side);
  if (list == nullptr) return std::nullopt;
  const LabelMatcher labels(filter);
  const auto id_of = [&](std::uint32_t slot) { return edge_id_of_slot(body, slot); };
  for (const std::uint32_t* it = after ? list->first_not_below(*after + 1, id_of) : list->begin(); it != list->end();
       ++it) {
    const EdgeRecord* edge = adjacent_at(body, *it, node, side, snapshot);
    if (edge == nullptr || !labels.accepts(edge->label_id)) continue;
    if (node_deleted_here(body, neighbor_of(*edge, side), snapshot)) continue;
    return edge->id;
  }
  return std::nullopt;
}

// `label`'s list in a map of per-label lists, or nullptr when nothing was ever filed under the label.
template <class List>
const List* list_of(const SipMap<LabelId, List>& lists, LabelId label) {
  auto it = lists.find(label);
  return it == lists.end() ? nullptr : &it->second;
}

// The node version a time list entry names when the entry is present at the snapshot: the slot's visible
// version is live with the label and carries the entry's time. An entry filed under an earlier time of the
// node reads absent, so a node counts once however many times it was filed under.
const NodeRecord* node_at_time_entry(const MemtableBody& body, const TimeSlotList::Entry& entry, LabelId label,
                                     SeqNo snapshot) {
  const NodeRecord* record = visible_node_of_slot(body, entry.slot, label, snapshot);
  return record != nullptr && record->updated_at == entry.time ? record : nullptr;
}

// Calls `visit(id)` for each record of `label`'s list in `lists` whose visible version is live with that
// label, in id order, from `first_id` (inclusive) until it answers false. `labelled(slot)` is that version,
// or nullptr when the slot's visible version is not live with the label.
template <class IdOf, class Labelled, class Visit>
void walk_label_list(const SipMap<LabelId, SlotList>& lists, LabelId label, std::uint64_t first_id, IdOf&& id_of,
                     Labelled&& labelled, Visit&& visit) {
  const SlotList* list = list_of(lists, label);
  if (list == nullptr) return;
  for (const std::uint32_t* p = first_id == 0 ? list->begin() : list->first_not_below(first_id, id_of);
       p != list->end(); ++p) {
    const auto* record = labelled(*p);
    if (record != nullptr && !visit(record->id)) return;
  }
}

// The lists of node labels and of edge labels.
template <class Visit>
void walk_node_label(const MemtableBody& body, LabelId label, std::uint64_t first_id, SeqNo snapshot,
                     Visit&& visit) {
  walk_label_list(
      body.node_label_index, label, first_id, [&](std::uint32_t slot) { return node_id_of_slot(body, slot); },
      [&](std::uint32_t slot) { return visible_node_of_slot(body, slot, label, snapshot); }, visit);
}

template <class Visit>
void walk_edge_label(const MemtableBody& body, LabelId label, std::uint64_t first_id, SeqNo snapshot,
                     Visit&& visit) {
  walk_label_list(
      body.edge_label_index, label, first_id, [&](std::uint32_t slot) { return edge_id_of_slot(body, slot); },
      [&](std::uint32_t slot) -> const EdgeRecord* {
        const EdgeRecord* edge = visible_edge_of_slot(body, slot, snapshot);
        return edge != nullptr && edge->label_id == label ? edge : nullptr;
      },
      visit);
}

// Calls `visit(id)` for each (time, node) entry of `label` with a time in [from_ms, to_ms] that is present
// at the snapshot (the node's visible version is live with the label and that time), in (time, id) order.
template <class Visit>
void walk_node_times(const MemtableBody& body, LabelId label, std::int64_t from_ms, std::int64_t to_ms,
                     SeqNo snapshot, Visit&& visit) {
  const TimeSlotList* list = list_of(body.node_updated_at_index, label);
  if (list == nullptr) return;
  for (const TimeSlotList::Entry* p = list->first_not_before(from_ms); p != list->end() && p->time <= to_ms; ++p) {
    if (const NodeRecord* record = node_at_time_entry(body, *p, label, snapshot)) visit(record->id);
  }
}

// Keeps the `capacity` smallest ids offered, as a max-heap in `heap`; grows only as ids arrive.
void offer_smallest(std::vector<NodeId>& heap, std::uint64_t capacity, NodeId id) {
  if (heap.size() < capacity) {
    heap.push_back(id);
    std::push_heap(heap.begin(), heap.end());
  } else if (id < heap.front()) {
    std::pop_heap(heap.begin(), heap.end());
    heap.back() = id;
    std::push_heap(heap.begin(), heap.end());
  }
}

template <class T>
bool within_time_bounds(T value, const RangeBoundFlags<T>& b) noexcept {
  if (b.lower && (b.lower_inclusive ? value < *b.lower : value <= *b.lower)) return false;
  if (b.upper && (b.upper_inclusive ? value > *b.upper : value >= *b.upper)) return false;
  return true;
}

// Every comparison with NaN is false: a NaN weight is refused outright, a NaN bound refuses nothing.
bool within_weight_bounds(float weight, const RangeBoundFlags<float>& b) noexcept {
  if (std::isnan(weight)) return false;
  if (b.lower && (weight < *b.lower || (!b.lower_inclusive && weight == *b.lower))) return false;
  if (b.upper && (weight > *b.upper || (!b.upper_inclusive && weight == *b.upper))) return false;
  return true;
}

template <class Accept>
void count_live_edges(const MemtableBody& body, SeqNo snapshot, std::optional<LabelId> label_id,
                      std::uint64_t& counter, Accept&& accept) {
  for (const auto& [id, chain] : body.edges) {
    const EdgeVersion* version = chain.visible_at(snapshot);
    const EdgeRecord* edge = version != nullptr ? live_record(*version) : nullptr;
    if (edge == nullptr || (label_id && edge->label_id != *label_id)) continue;
    if (accept(*edge)) add_capped(counter, 1);
  }
}

AdjacencyCountBound adjacency_bound_one_way(const MemtableBody& body, Side side, std::span<const NodeId> nodes,
                                            SeqNo snapshot) {
  AdjacencyCountBound bound;
  for (NodeId node : nodes) {
    if (node_deleted_here(body, node, snapshot)) continue;
    const SlotList* list = adjacency_list(body, node, side);
    if (list == nullptr) continue;
    add_capped(bound.count, list->size());
    if (!list->empty()) bound.none = false;
  }
  return bound;
}

}  // namespace

// ---- Adjacency ---------------------------------------------------------------------------------------------

std::vector<NeighborHit> Memtable::neighbors_at(NodeId node, Direction direction, const EdgeLabelFilter& labels,
                                                SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  std::vector<NeighborHit> hits;
  if (node_deleted_here(body, node, snapshot)) return hits;
  const LabelMatcher matcher(labels);
  SelfLoopSet loops;
  switch (direction) {
    case Direction::Outgoing:
      walk_neighbors(body, Side::Out, node, matcher, snapshot, LoopMode::Marking, loops, hits);
      break;
    case Direction::Incoming:
      walk_neighbors(body, Side::In, node, matcher, snapshot, LoopMode::Marking, loops, hits);
      break;
    case Direction::Both:
      // A self loop sits in both maps of its node: the outgoing walk marks it, the incoming one skips it.
      walk_neighbors(body, Side::Out, node, matcher, snapshot, LoopMode::Marking, loops, hits);
      loops.seal();
      walk_neighbors(body, Side::In, node, matcher, snapshot, LoopMode::Skipping, loops, hits);
      break;
  }
  return hits;
}

std::optional<EdgeId> Memtable::next_out_edge_at(NodeId node, const EdgeLabelFilter& labels, SeqNo snapshot,
                                                 std::optional<EdgeId> after) const {
  auto guard = read_lock();
  return next_adjacent_edge(guard.body(), Side::Out, node, labels, snapshot, after);
}

std::optional<EdgeId> Memtable::next_in_edge_at(NodeId node, const EdgeLabelFilter& labels, SeqNo snapshot,
                                                std::optional<EdgeId> after) const {
  auto guard = read_lock();
  return next_adjacent_edge(guard.body(), Side::In, node, labels, snapshot, after);
}

std::vector<EdgeId> Memtable::edge_ids_between_at(NodeId from, NodeId to, LabelId label_id, SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  std::vector<EdgeId> ids;
  const SlotList* list = adjacency_list(body, from, Side::Out);
  if (list == nullptr) return ids;
  // The list is in id order already.
  for (std::uint32_t slot : *list) {
    const EdgeRecord* edge = adjacent_at(body, slot, from, Side::Out, snapshot);
    if (edge != nullptr && edge->to == to && edge->label_id == label_id) ids.push_back(edge->id);
  }
  return ids;
}

// ---- Label scans ---------------------------------------------------------------------------------------------

std::vector<NodeId> Memtable::live_node_ids_at(SeqNo snapshot) const {
  auto guard = read_lock();
  std::vector<NodeId> ids;
  for (const auto& [id, chain] : guard.body().nodes) {
    const NodeVersion* version = chain.visible_at(snapshot);
    if (version != nullptr && live_record(*version) != nullptr) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::uint64_t Memtable::count_live_nodes_at(SeqNo snapshot) const {
  auto guard = read_lock();
  std::uint64_t count = 0;
  for (const auto& [id, chain] : guard.body().nodes) {
    const NodeVersion* version = chain.visible_at(snapshot);
    if (version != nullptr && live_record(*version) != nullptr) ++count;
  }
  return count;
}

std::vector<NodeId> Memtable::node_ids_with_label(LabelId label_id, SeqNo snapshot) const {
  auto guard = read_lock();
  std::vector<NodeId> ids;
  walk_node_label(guard.body(), label_id, 0, snapshot, [&](NodeId id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::uint64_t Memtable::count_nodes_with_label(LabelId label_id, SeqNo snapshot) const {
  auto guard = read_lock();
  std::uint64_t count = 0;
  walk_node_label(guard.body(), label_id, 0, snapshot, [&](NodeId) {
    ++count;
    return true;
  });
  return count;
}

std::size_t Memtable::node_ids_with_label_after(LabelId label_id, SeqNo snapshot, std::optional<NodeId> after,
                                                std::uint64_t max_count, std::vector<NodeId>& out) const {
  if (max_count == 0 || (after && *after == kMaxU64)) return 0;
  auto guard = read_lock();
  std::size_t appended = 0;
  walk_node_label(guard.body(), label_id, after ? *after + 1 : 0, snapshot, [&](NodeId id) {
    out.push_back(id);
    return ++appended < max_count;
  });
  return appended;
}

std::size_t Memtable::node_ids_updated_between_after(LabelId label_id, std::int64_t from_ms, std::int64_t to_ms,
                                                     SeqNo snapshot, std::optional<NodeId> after,
                                                     std::uint64_t max_count, std::vector<NodeId>& out) const {
  if (max_count == 0 || to_ms < from_ms || (after && *after == kMaxU64)) return 0;
  const NodeId first_id = after ? *after + 1 : 0;
  auto guard = read_lock();
  const MemtableBody& body = guard.body();

  // Walk 1, in id order: every member of the label after `after`, kept when its time is in range; done at
  // the label's end or once it holds max_count ids. Its ids go straight to `out`.
  const SlotList* by_label = list_of(body.node_label_index, label_id);
  const auto id_of = [&](std::uint32_t slot) { return node_id_of_slot(body, slot); };
  const std::uint32_t* label_at = by_label == nullptr ? nullptr : by_label->first_not_below(first_id, id_of);
  const std::uint32_t* const label_end = by_label == nullptr ? nullptr : by_label->end();
  const std::size_t start = out.size();
  std::uint64_t by_label_found = 0;
  // Walk 2, in (time, id) order: every present entry of the range, its ids above `after` kept in a heap of
  // the max_count smallest; done at the range's end.
  const TimeSlotList* by_time = list_of(body.node_updated_at_index, label_id);
  const TimeSlotList::Entry* time_at = by_time == nullptr ? nullptr : by_time->first_not_before(from_ms);
  const TimeSlotList::Entry* const time_end = by_time == nullptr ? nullptr : by_time->end();
  std::vector<NodeId> smallest;

  for (;;) {
    if (label_at == label_end) return static_cast<std::size_t>(by_label_found);
    const NodeRecord* member = visible_node_of_slot(body, *label_at, label_id, snapshot);
    if (member != nullptr && member->updated_at >= from_ms && member->updated_at <= to_ms) {
      out.push_back(member->id);
      if (++by_label_found == max_count) return static_cast<std::size_t>(by_label_found);
    }
    ++label_at;

    if (time_at == time_end || time_at->time > to_ms) {
      out.resize(start);
      std::sort_heap(smallest.begin(), smallest.end());
      out.insert(out.end(), smallest.begin(), smallest.end());
      return smallest.size();
    }
    const NodeRecord* timed = node_at_time_entry(body, *time_at, label_id, snapshot);
    if (timed != nullptr && timed->id >= first_id) offer_smallest(smallest, max_count, timed->id);
    ++time_at;
  }
}

std::vector<EdgeId> Memtable::edge_ids_with_label_at(LabelId label_id, SeqNo snapshot) const {
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  std::vector<EdgeId> ids;
  walk_edge_label(body, label_id, 0, snapshot, [&](std::uint64_t id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::uint64_t Memtable::count_edges_with_label_at(LabelId label_id, SeqNo snapshot) const {
  auto guard = read_lock();
  std::uint64_t count = 0;
  walk_edge_label(guard.body(), label_id, 0, snapshot, [&](std::uint64_t) {
    ++count;
    return true;
  });
  return count;
}

std::optional<EdgeId> Memtable::next_edge_id_after(LabelId label_id, SeqNo snapshot,
                                                   std::optional<EdgeId> after) const {
  if (after && *after == kMaxU64) return std::nullopt;
  auto guard = read_lock();
  std::optional<EdgeId> found;
  walk_edge_label(guard.body(), label_id, after ? *after + 1 : 0, snapshot, [&](std::uint64_t id) {
    found = id;
    return false;
  });
  return found;
}

// ---- Planner counts --------------------------------------------------------------------------------------

std::uint64_t Memtable::count_nodes_updated_between_at(LabelId label_id, std::int64_t from_ms, std::int64_t to_ms,
                                                       SeqNo snapshot) const {
  if (from_ms > to_ms) return 0;
  auto guard = read_lock();
  std::uint64_t count = 0;
  walk_node_times(guard.body(), label_id, from_ms, to_ms, snapshot, [&](NodeId) { add_capped(count, 1); });
  return count;
}

void Memtable::count_edges_by_updated_at(SeqNo snapshot, std::optional<LabelId> label_id,
                                         const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const {
  auto guard = read_lock();
  count_live_edges(guard.body(), snapshot, label_id, counter,
                   [&](const EdgeRecord& e) { return within_time_bounds(e.updated_at, bounds); });
}

void Memtable::count_edges_by_valid_from(SeqNo snapshot, std::optional<LabelId> label_id,
                                         const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const {
  auto guard = read_lock();
  count_live_edges(guard.body(), snapshot, label_id, counter,
                   [&](const EdgeRecord& e) { return within_time_bounds(e.valid_from, bounds); });
}

void Memtable::count_edges_by_valid_to(SeqNo snapshot, std::optional<LabelId> label_id,
                                       const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const {
  auto guard = read_lock();
  count_live_edges(guard.body(), snapshot, label_id, counter,
                   [&](const EdgeRecord& e) { return within_time_bounds(e.valid_to, bounds); });
}

void Memtable::count_edges_by_weight(SeqNo snapshot, std::optional<LabelId> label_id,
                                     const RangeBoundFlags<float>& bounds, std::uint64_t& counter) const {
  auto guard = read_lock();
  count_live_edges(guard.body(), snapshot, label_id, counter,
                   [&](const EdgeRecord& e) { return within_weight_bounds(e.weight, bounds); });
}

AdjacencyCountBound Memtable::adjacency_count_upper_bound(std::span<const NodeId> nodes, Direction direction,
                                                          const EdgeLabelFilter& labels, SeqNo snapshot) const {
  if (nodes.empty() || (labels.given() && labels.labels().empty())) return {};
  auto guard = read_lock();
  const MemtableBody& body = guard.body();
  switch (direction) {
    case Direction::Outgoing:
      return adjacency_bound_one_way(body, Side::Out, nodes, snapshot);
    case Direction::Incoming:
      return adjacency_bound_one_way(body, Side::In, nodes, snapshot);
    case Direction::Both: {
      AdjacencyCountBound out = adjacency_bound_one_way(body, Side::Out, nodes, snapshot);
      const AdjacencyCountBound in = adjacency_bound_one_way(body, Side::In, nodes, snapshot);
      add_capped(out.count, in.count);
      out.none = out.none && in.none;
      return out;
    }
  }
  return {};
}

// ---- Edge id scan cursor -------------------------------------------------------------------------------------

EdgeIdScanCursor EdgeIdScanCursor::over_memtable(std::shared_ptr<const Memtable> memtable, SeqNo snapshot,
                                                 std::optional<EdgeId> after) {
  if (memtable == nullptr) internal_fault("edge id scan cursor over no memtable");
  EdgeIdScanCursor cursor;
  cursor.memtable_ = std::move(memtable);
  cursor.snapshot_ = snapshot;
  cursor.last_ = after;
  return cursor;
}

EdgeIdScanCursor EdgeIdScanCursor::over_segment(std::shared_ptr<const EdgeMetadataRows> segment,
                                                std::uint64_t first_row) {
  if (segment == nullptr) internal_fault("edge id scan cursor over no segment");
  EdgeIdScanCursor cursor;
  cursor.segment_ = std::move(segment);
  cursor.next_row_ = first_row;
  return cursor;
}

Result<std::optional<EdgeId>> EdgeIdScanCursor::next() {
  if (memtable_ != nullptr) {
    auto guard = memtable_->read_lock();
    const MemtableBody& body = guard.body();
    if (last_ && *last_ == kMaxU64) return std::optional<EdgeId>();
    const SlotList& index = body.edge_id_index;
    const auto id_of = [&](std::uint32_t slot) { return edge_id_of_slot(body, slot); };
    for (const std::uint32_t* it = last_ ? index.first_not_below(*last_ + 1, id_of) : index.begin(); it != index.end();
         ++it) {
      if (visible_edge_of_slot(body, *it, snapshot_) != nullptr) {
        last_ = edge_id_of_slot(body, *it);
        return last_;
      }
    }
    return std::optional<EdgeId>();
  }

  const auto payload = segment_->edge_metadata_payload();
  if (!payload || payload->size() < 8) return std::optional<EdgeId>();
  std::uint64_t row_count = 0;
  for (int i = 7; i >= 0; --i) row_count = (row_count << 8) | (*payload)[static_cast<std::size_t>(i)];
  if (next_row_ >= row_count) return std::optional<EdgeId>();
  auto edge_id = segment_->edge_metadata_row_edge_id(next_row_);
  if (!edge_id) return fail(std::move(edge_id.error()));
  ++next_row_;
  return std::optional<EdgeId>(*edge_id);
}

}  // namespace velvaroot
