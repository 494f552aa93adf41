// Applying committed log operations to a memtable: one op becomes a new version in its chain, and every
// derived structure and secondary-index entry is brought up to date at the op's sequence.
//
// The op is trusted: the write path (or the log decoder and replay) has validated it. Apply decides, by
// comparing the incoming record with the chain's newest version, which derived entries change, and writes
// only those, so unchanged keys, labels, times, endpoints and index values grow no history.
#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <variant>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/function_ref.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_internal.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

using namespace memtable_detail;

namespace {

std::uint64_t saturating_inc(std::uint64_t v) noexcept { return v == ~std::uint64_t{0} ? v : v + 1; }
std::uint64_t saturating_dec(std::uint64_t v) noexcept { return v == 0 ? 0 : v - 1; }

void check_label_count(const NodeRecord& r) {
  if (r.labels.count() > kMaxNodeLabels) internal_fault("node record claims more than ten labels");
}

// The newest live version of an id, or nullptr when the chain is absent or ends in a deletion. Apply reads
// it without copying: nothing below inserts into the chain map before the last use of the pointer.
template <class Chains>
auto newest_live(const Chains& chains, std::uint64_t id) {
  auto it = chains.find(id);
  return it == chains.end() ? nullptr : live_record(it->second.current);
}

bool tombstone_present(const IdMap<VersionedMembership>& tombstones, std::uint64_t id) {
  auto it = tombstones.find(id);
  return it != tombstones.end() && it->second.current;
}

// A node's label and time entries, like the edge lists below, hold only slots and read their presence off
// the node's visible version. Each membership write of an op costs the estimate one unit, as a versioned
// entry's insert or push would; an op writes each (label) and each (label, time) at most once.
//
// Files the node at `slot` under each of `labels` with `updated_at`, and charges those writes.
void file_node_labels(MemtableBody& b, const NodeLabelSet& labels, std::int64_t updated_at, std::uint32_t slot) {
  const auto id_of = [&](std::uint32_t x) { return node_id_of_slot(b, x); };
  for (const LabelId label : labels) {
    b.node_label_index[label].insert(slot, id_of);
    b.node_updated_at_index[label].insert(updated_at, slot, id_of);
  }
  add_bytes(b, 2 * kMembershipCost * labels.count());
}

// The derived edge entries (adjacency, label lists, the id index) hold only slots: what they say at a
// snapshot is read off the edge's visible version (see MemtableBody). Writing one at `s` is therefore only
// filing the slot under its key, and charging the estimate what a versioned entry would have cost: a new
// entry or a push onto its history costs one unit, a second write within the same op is free. Every op
// writes an entry at most once except an endpoint move of an edge that keeps its source or target, which
// releases and sets that entry within the same op: the caller charges that pair once.
//
// The hashed and the ordered adjacency entry of one (node, edge), one write each.
void charge_adjacency(MemtableBody& b) { add_bytes(b, 2 * kAdjacencyCost); }

void set_triple(MemtableBody& b, const EdgeTriple& triple, std::optional<EdgeId> ref, SeqNo s) {
  set_versioned(b, b.edge_triple_index, triple, ref, s, kRefCost, kRefCost);
}

// The newest earlier holder of a triple entry that still lives here with that triple, other than `leaving`.
// Every live edge of this memtable that carries a triple took the entry when it entered the triple, so the
// entry's history names all of them; walking it newest first keeps "the newest edge to enter the triple".
std::optional<EdgeId> surviving_triple_holder(const MemtableBody& b, const VersionedEdgeRef& ref,
                                              const EdgeTriple& triple, EdgeId leaving) {
  for (auto it = ref.history.rbegin(); it != ref.history.rend(); ++it) {
    if (!it->first || *it->first == leaving) continue;
    auto chain = b.edges.find(*it->first);
    if (chain == b.edges.end()) continue;
    const EdgeRecord* r = live_record(chain->second.current);
    if (r != nullptr && EdgeTriple{r->from, r->to, r->label_id} == triple) return r->id;
  }
  return std::nullopt;
}

// Hands a triple entry on while it still names `edge`: another edge may have taken the triple over, and
// when `edge` leaves, a parallel edge that still carries the triple keeps it answerable.
void release_triple_if_owned(MemtableBody& b, const EdgeTriple& triple, EdgeId edge, SeqNo s) {
  auto it = b.edge_triple_index.find(triple);
  if (it != b.edge_triple_index.end() && it->second.current == std::optional<EdgeId>(edge)) {
    set_triple(b, triple, surviving_triple_holder(b, it->second, triple, edge), s);
  }
}

// `incoming` becomes the new version.
void apply_node_upsert(MemtableBody& b, NodeRecord&& incoming, SeqNo s, IndexChangeLists& lists) {
  check_label_count(incoming);
  const NodeId id = incoming.id;
  const NodeRecord* prev = newest_live(b.nodes, id);
  const bool was_deleted = tombstone_present(b.node_tombstones, id);

  if (prev != nullptr) {
    check_label_count(*prev);
    for (LabelId label : prev->labels) {
      const bool kept = incoming.labels.contains(label);
      const bool same_key = kept && prev->key == incoming.key;
      if (!same_key) set_key_ref(b, label, prev->key, std::nullopt, s);
      // A dropped label releases its label and time entries, a new time the old time entry: they read
      // absent from the new version on.
      if (!kept) {
        add_bytes(b, 2 * kMembershipCost);
      } else if (prev->updated_at != incoming.updated_at) {
        add_bytes(b, kMembershipCost);
      }
    }
  }

  // Every label of the new version is rewritten, unchanged ones included (filed once the version has its
  // slot, below).
  for (LabelId label : incoming.labels) set_key_ref(b, label, incoming.key, id, s);

  if (has_node_declarations(b)) {
    if (prev == nullptr) {
      for (LabelId label : incoming.labels) collect_label_changes(b, label, incoming, true, lists);
    } else {
      for (LabelId label : prev->labels) {
        if (!incoming.labels.contains(label)) collect_label_changes(b, label, *prev, false, lists);
      }
      for (LabelId label : incoming.labels) {
        if (prev->labels.contains(label)) {
          collect_label_diff(b, label, *prev, incoming, lists);
        } else {
          collect_label_changes(b, label, incoming, true, lists);
        }
      }
    }
    write_index_changes(b, lists, s);
  }

  if (was_deleted) set_tombstone(b.node_tombstones, id, false, s);
  const bool had_prev = prev != nullptr;
  b.dense_vectors.on_new_version(id, incoming.dense_vector ? &*incoming.dense_vector : nullptr, s);
  b.sparse_vectors.on_new_version(id, incoming.sparse_vector ? &*incoming.sparse_vector : nullptr, s);
  incoming.seq = s;
  const NodeLabelSet labels = incoming.labels;
  const std::int64_t updated_at = incoming.updated_at;
  // `prev` dangles from here on.
  const std::uint32_t slot = push_version(b, b.nodes, id, NodeVersion(std::move(incoming)), s);
  file_node_labels(b, labels, updated_at, slot);
  if (!had_prev) b.node_count = saturating_inc(b.node_count);
}

void apply_node_delete(MemtableBody& b, NodeId id, std::int64_t deleted_at, SeqNo s, IndexChangeLists& lists) {
  if (const NodeRecord* prev = newest_live(b.nodes, id)) {
    check_label_count(*prev);
    for (LabelId label : prev->labels) set_key_ref(b, label, prev->key, std::nullopt, s);
    // Each label's label and time entries are released.
    add_bytes(b, 2 * kMembershipCost * prev->labels.count());
    if (has_node_declarations(b)) {
      for (LabelId label : prev->labels) collect_label_changes(b, label, *prev, false, lists);
      write_index_changes(b, lists, s);
    }
    b.node_count = saturating_dec(b.node_count);
  }
  // Recorded even for ids this memtable never held: the marker hides older sources.
  b.dense_vectors.on_new_version(id, nullptr, s);
  b.sparse_vectors.on_new_version(id, nullptr, s);
  push_version(b, b.nodes, id, NodeVersion(DeletionMarker{deleted_at, s}), s);
  set_tombstone(b.node_tombstones, id, true, s);
}

constexpr std::uint32_t kNoChain = ArenaIdMap<EdgeVersionChain>::kNoSlot;

// Where an edge id stands before an op: its chain's slot (kNoChain when it has none), and whether the id is
// above every id of this memtable, which lets the slot lists take it by an append.
struct EdgeChainSpot {
  std::uint32_t slot = kNoChain;
  bool above_all = false;
};

EdgeChainSpot edge_chain_spot(const MemtableBody& b, EdgeId id) {
  // An id above the highest one here has no chain to look for: the common case of a new edge costs no probe.
  if (b.edges.empty() || id > b.edge_id_high) return {kNoChain, true};
  return {b.edges.slot_of(id), false};
}

// Pushes a version onto the chain at `spot` and answers the chain's slot; a chain new to this memtable is
// filed in the edge id index.
std::uint32_t push_edge_version(MemtableBody& b, EdgeId id, const EdgeChainSpot& spot, EdgeVersion version,
                                SeqNo s) {
  if (spot.slot != kNoChain) {
    write_chain_version(b, b.edges.at_slot(spot.slot).second, std::move(version), s);
    return spot.slot;
  }
  const std::uint64_t cost = version_cost(version);
  const std::uint32_t slot = b.edges.try_emplace(id, std::move(version), s).first.slot();
  add_bytes(b, cost);
  if (spot.above_all) {
    b.edge_id_index.append_above_all(slot);
  } else {
    b.edge_id_index.insert(slot, [&](std::uint32_t x) { return edge_id_of_slot(b, x); });
  }
  if (id > b.edge_id_high) b.edge_id_high = id;
  return slot;
}

// Files an edge slot in a slot list.
void file_slot(MemtableBody& b, SlotList& list, std::uint32_t slot, bool above_all) {
  if (above_all) {
    list.append_above_all(slot);
  } else {
    list.insert(slot, [&](std::uint32_t x) { return edge_id_of_slot(b, x); });
  }
}

// `incoming` becomes the new version.
void apply_edge_upsert(MemtableBody& b, EdgeRecord&& incoming, SeqNo s, IndexChangeLists& lists) {
  const EdgeId id = incoming.id;
  const EdgeTriple triple{incoming.from, incoming.to, incoming.label_id};
  const EdgeChainSpot spot = edge_chain_spot(b, id);
  // Read without copying: nothing below inserts into the chain map before the last use of the pointer.
  const EdgeRecord* prev =
      spot.slot == kNoChain ? nullptr : live_record(b.edges.at_slot(spot.slot).second.current);
  // Only a deletion files a tombstone, and it leaves a chain behind: an id without a chain has none.
  const bool was_deleted = spot.slot != kNoChain && tombstone_present(b.edge_tombstones, id);

  bool keep_foreign_triple = false;
  bool same_source = false;
  bool same_target = false;
  if (prev != nullptr) {
    const EdgeTriple prev_triple{prev->from, prev->to, prev->label_id};
    if (!(prev_triple == triple)) release_triple_if_owned(b, prev_triple, id, s);
    // The old label's memberships are released: they read "absent" from the new version on.
    if (prev->label_id != incoming.label_id) add_bytes(b, 2 * kMembershipCost);
    if (prev->from != incoming.from || prev->to != incoming.to) {
      // The old source's out entries and the old target's in entries are released; an endpoint that
      // stays is set again below within this op, which costs nothing more.
      charge_adjacency(b);
      charge_adjacency(b);
      same_source = prev->from == incoming.from;
      same_target = prev->to == incoming.to;
    }
    // An edge that keeps its triple does not take it from another edge that holds it now.
    if (prev_triple == triple) {
      auto it = b.edge_triple_index.find(triple);
      keep_foreign_triple = it != b.edge_triple_index.end() && it->second.current.has_value() &&
                            *it->second.current != id;
    }
  }
  if (!keep_foreign_triple) set_triple(b, triple, id, s);

  if (!same_source) charge_adjacency(b);
  if (!same_target) charge_adjacency(b);
  add_bytes(b, 2 * kMembershipCost + kMembershipCost);  // label memberships, edge id index

  if (has_edge_declarations(b)) {
    if (prev != nullptr && prev->label_id == incoming.label_id) {
      collect_label_diff(b, incoming.label_id, *prev, incoming, lists);
      write_index_changes(b, lists, s);
    } else {
      if (prev != nullptr) {
        collect_label_changes(b, prev->label_id, *prev, false, lists);
        write_index_changes(b, lists, s);
      }
      collect_label_changes(b, incoming.label_id, incoming, true, lists);
      write_index_changes(b, lists, s);
    }
  }

  if (was_deleted) set_tombstone(b.edge_tombstones, id, false, s);
  const bool had_prev = prev != nullptr;
  incoming.seq = s;
  // `prev` dangles from here on.
  const std::uint32_t slot = push_edge_version(b, id, spot, EdgeVersion(std::move(incoming)), s);
  if (!had_prev) b.edge_count = saturating_inc(b.edge_count);

  // The new version is in place: filing the slot makes the adjacency and label lists read it.
  file_slot(b, b.out_adjacency[triple.from], slot, spot.above_all);
  file_slot(b, b.in_adjacency[triple.to], slot, spot.above_all);
  file_slot(b, b.edge_label_index[triple.label_id], slot, spot.above_all);
}

void apply_edge_delete(MemtableBody& b, EdgeId id, std::int64_t deleted_at, SeqNo s, IndexChangeLists& lists) {
  const EdgeChainSpot spot = edge_chain_spot(b, id);
  const EdgeRecord* prev =
      spot.slot == kNoChain ? nullptr : live_record(b.edges.at_slot(spot.slot).second.current);
  if (prev != nullptr) {
    release_triple_if_owned(b, EdgeTriple{prev->from, prev->to, prev->label_id}, id, s);
    // Label memberships, the four adjacency entries and the id index entry are released: they read
    // "absent" from the deletion on.
    add_bytes(b, 2 * kMembershipCost);
    charge_adjacency(b);
    charge_adjacency(b);
    add_bytes(b, kMembershipCost);
    if (has_edge_declarations(b)) {
      collect_label_changes(b, prev->label_id, *prev, false, lists);
      write_index_changes(b, lists, s);
    }
    b.edge_count = saturating_dec(b.edge_count);
  }
  push_edge_version(b, id, spot, EdgeVersion(DeletionMarker{deleted_at, s}), s);
  set_tombstone(b.edge_tombstones, id, true, s);
}

void apply_op(MemtableBody& body, WalOp&& op, SeqNo seq, IndexChangeLists& lists) {
  lists.clear();
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, WalOp::Node>) {
          apply_node_upsert(body, std::move(v.record), seq, lists);
        } else if constexpr (std::is_same_v<T, WalOp::Edge>) {
          apply_edge_upsert(body, std::move(v.record), seq, lists);
        } else if constexpr (std::is_same_v<T, WalOp::DeleteNode>) {
          apply_node_delete(body, v.id, v.deleted_at, seq, lists);
        } else if constexpr (std::is_same_v<T, WalOp::DeleteEdge>) {
          apply_edge_delete(body, v.id, v.deleted_at, seq, lists);
        }
        // Label ops live in the engine's label registry; batch markers never reach apply as writes.
      },
      op.op);
}

// Runs each task on the CPU pool, side by side, and returns when all are done. Pool tasks must not throw:
// a fault (out of memory, above all) is carried out and raised here, the first task's first.
void run_side_by_side(std::span<const FunctionRef<void()>> tasks) {
  std::array<std::exception_ptr, 8> faults;
  if (tasks.size() > faults.size()) internal_fault("too many side-by-side apply tasks");
  cpu_thread_pool().parallel_for(tasks.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      try {
        tasks[task]();
      } catch (...) {
        faults[task] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

// ---- Groups of new edges -----------------------------------------------------------------------------
// A bulk load writes edges whose ids the planner has just allocated: each is new to the memtable and above
// every id in it, carries no earlier version, tombstone or index declaration, and so only adds entries.
// For such a group the structures an edge touches (its chain, the id and label lists, the triple index,
// the source's and the target's adjacency) are independent of one another, and each is written in op
// order by one task, side by side. Every structure ends exactly as op-by-op apply leaves it.

// Below this many ops a group is applied op by op: handing work to the pool costs more than it saves.
constexpr std::size_t kParallelEdgeGroupMinOps = 256;

// The fields of one new edge the index tasks read, copied out before the chain task takes the record over.
struct NewEdgeEntry {
  EdgeTriple triple;
  EdgeId id = 0;
  SeqNo seq = 0;
};

// Whether every op of `ops` is an edge upsert with an id above all ids here and above the op before it,
// with no edge index declared.
// A list of WalSeqOp seen the way a WalOpRun is: size(), seq(i), op(i), and subrange(begin, end).
struct SeqOpList {
  std::span<WalSeqOp> items;
  std::size_t size() const noexcept { return items.size(); }
  SeqNo seq(std::size_t i) const noexcept { return items[i].seq; }
  WalOp& op(std::size_t i) const noexcept { return items[i].op; }
  SeqOpList subrange(std::size_t begin, std::size_t end) const noexcept { return {items.subspan(begin, end - begin)}; }
};

WalOpRun subrange(const WalOpRun& run, std::size_t begin, std::size_t end) noexcept {
  return {run.seq(begin), run.ops.subspan(begin, end - begin)};
}
SeqOpList subrange(const SeqOpList& list, std::size_t begin, std::size_t end) noexcept {
  return list.subrange(begin, end);
}

template <class Ops>
bool is_new_edge_group(const MemtableBody& b, const Ops& ops) {
  if (ops.size() < kParallelEdgeGroupMinOps || has_edge_declarations(b)) return false;
  bool any = !b.edges.empty();
  EdgeId high = b.edge_id_high;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* edge = ops.op(i).template get_if<WalOp::Edge>();
    if (edge == nullptr || (any && edge->record.id <= high)) return false;
    high = edge->record.id;
    any = true;
  }
  return true;
}

template <class Ops>
void apply_new_edge_group(MemtableBody& b, const Ops& ops, std::vector<NewEdgeEntry>& entries) {
  entries.clear();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const EdgeRecord& r = ops.op(i).template get_if<WalOp::Edge>()->record;
    entries.push_back(NewEdgeEntry{EdgeTriple{r.from, r.to, r.label_id}, r.id, ops.seq(i)});
  }
  // The chain map hands out slots in insertion order, so the slot of the i-th edge is known up front.
  const std::uint32_t first_slot = static_cast<std::uint32_t>(b.edges.size());
  std::uint64_t chain_bytes = 0;
  std::uint64_t triple_bytes = 0;
  const auto chains = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EdgeRecord& record = ops.op(i).template get_if<WalOp::Edge>()->record;
      record.seq = ops.seq(i);
      EdgeVersion version(std::move(record));
      chain_bytes += version_cost(version);
      const auto [at, inserted] = b.edges.try_emplace(entries[i].id, std::move(version), entries[i].seq);
      if (!inserted || at.slot() != first_slot + i) internal_fault("new edge group met an edge id already held");
    }
  };
  // The id and label lists need only the slots, known up front: filed beside the chains, not after them.
  const auto id_and_label_lists = [&] {
    SlotList* label_list = nullptr;
    LabelId label = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto slot = first_slot + static_cast<std::uint32_t>(i);
      b.edge_id_index.append_above_all(slot);
      // References into the label map stay valid as labels are added, so a run of one label finds its
      // list once.
      if (label_list == nullptr || label != entries[i].triple.label_id) {
        label = entries[i].triple.label_id;
        label_list = &b.edge_label_index[label];
      }
      label_list->append_above_all(slot);
    }
  };
  const auto triples = [&] {
    for (const NewEdgeEntry& entry : entries) {
      auto [at, inserted] = b.edge_triple_index.try_emplace(entry.triple, std::optional<EdgeId>(entry.id), entry.seq);
      if (inserted || at->second.write(std::optional<EdgeId>(entry.id), entry.seq)) triple_bytes += kRefCost;
    }
  };
  const auto out_lists = [&] {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      b.out_adjacency[entries[i].triple.from].append_above_all(first_slot + static_cast<std::uint32_t>(i));
    }
  };
  const auto in_lists = [&] {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      b.in_adjacency[entries[i].triple.to].append_above_all(first_slot + static_cast<std::uint32_t>(i));
    }
  };
  const FunctionRef<void()> tasks[] = {chains, triples, out_lists, in_lists, id_and_label_lists};
  run_side_by_side(tasks);
  // Per edge as op-by-op apply charges it: the version, the triple entry, four adjacency entries, two
  // label memberships and the id index entry.
  const std::uint64_t n = ops.size();
  add_bytes(b, chain_bytes);
  add_bytes(b, triple_bytes);
  add_bytes(b, n * (4 * kAdjacencyCost + 3 * kMembershipCost));
  b.edge_id_high = entries.back().id;
  for (std::size_t i = 0; i < n; ++i) b.edge_count = saturating_inc(b.edge_count);
}

// ---- Groups of new nodes -----------------------------------------------------------------------------
// The same road for a bulk load's nodes: an upsert of an id that has no chain (so no tombstone) here, in a
// memtable without node index declarations, has no earlier version to compare with and only adds entries:
// its chain, the key, label and time entries of each of its labels, and its vectors. The entries are read
// off the records where they lie in the ops, side by side, and only then are the records moved into their
// chains, so no task reads a record another one is moving.

// Below this many ops a group of nodes is applied op by op.
constexpr std::size_t kParallelNodeGroupMinOps = 256;

template <class Ops>
bool is_new_node_group(const MemtableBody& b, const Ops& ops) {
  if (ops.size() < kParallelNodeGroupMinOps || has_node_declarations(b)) return false;
  // Ascending ids are distinct ids: no op of the group can meet an earlier one's version.
  NodeId previous = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* node = ops.op(i).template get_if<WalOp::Node>();
    if (node == nullptr) return false;
    const NodeRecord& r = node->record;
    if ((i != 0 && r.id <= previous) || r.labels.count() > kMaxNodeLabels) return false;
    // An id without a chain has no tombstone either: a deletion always pushes its marker onto a chain.
    if (b.nodes.contains(r.id)) return false;
    previous = r.id;
  }
  return true;
}

template <class Ops>
void apply_new_node_group(MemtableBody& b, const Ops& ops) {
  const auto record = [&](std::size_t i) -> const NodeRecord& {
    return ops.op(i).template get_if<WalOp::Node>()->record;
  };
  // Each task sums what its writes cost; the estimate takes the sums once all are done.
  std::uint64_t key_bytes = 0;
  std::uint64_t label_bytes = 0;
  std::uint64_t time_bytes = 0;
  const auto keys = [&] {
    NodeKeyMap* by_key = nullptr;
    LabelId label_of_map = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const NodeRecord& r = record(i);
      for (const LabelId label : r.labels) {
        // References into the label map stay valid as labels are added, so a run of nodes under one label
        // finds its key map once.
        if (by_key == nullptr || label != label_of_map) {
          by_key = &b.node_key_index[label];
          label_of_map = label;
        }
        key_bytes += write_key_ref(*by_key, r.key, r.id, ops.seq(i));
      }
    }
  };
  // The chains go in op order after the tasks, so op i's node will have slot first_slot + i; until then the
  // lists read a new slot's id off its op.
  const auto first_slot = static_cast<std::uint32_t>(b.nodes.size());
  const auto id_of = [&](std::uint32_t slot) {
    return slot >= first_slot ? record(slot - first_slot).id : node_id_of_slot(b, slot);
  };
  const auto labels = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const NodeRecord& r = record(i);
      for (const LabelId label : r.labels) {
        b.node_label_index[label].insert(first_slot + static_cast<std::uint32_t>(i), id_of);
        label_bytes += kMembershipCost;
      }
    }
  };
  const auto times = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const NodeRecord& r = record(i);
      for (const LabelId label : r.labels) {
        b.node_updated_at_index[label].insert(r.updated_at, first_slot + static_cast<std::uint32_t>(i), id_of);
        time_bytes += kMembershipCost;
      }
    }
  };
  const auto vectors = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const NodeRecord& r = record(i);
      b.dense_vectors.on_new_version(r.id, r.dense_vector ? &*r.dense_vector : nullptr, ops.seq(i));
      b.sparse_vectors.on_new_version(r.id, r.sparse_vector ? &*r.sparse_vector : nullptr, ops.seq(i));
    }
  };
  const FunctionRef<void()> tasks[] = {keys, labels, times, vectors};
  run_side_by_side(tasks);
  add_bytes(b, key_bytes);
  add_bytes(b, label_bytes);
  add_bytes(b, time_bytes);
  // Every entry above is written: the records can move into their chains.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    NodeRecord& r = ops.op(i).template get_if<WalOp::Node>()->record;
    const NodeId id = r.id;
    r.seq = ops.seq(i);
    NodeVersion version(std::move(r));
    add_bytes(b, version_cost(version));
    const auto [chain, inserted] = b.nodes.try_emplace(id, std::move(version), ops.seq(i));
    if (!inserted) internal_fault("new node group met a node id already held");
    if (chain.slot() != first_slot + i) internal_fault("new node group's chain took an unexpected slot");
    b.node_count = saturating_inc(b.node_count);
  }
}

// Only the coordinator (or the replaying thread) applies, so one set of change lists per thread is reused
// by every op and steady-state applies allocate no lists.
IndexChangeLists& change_lists() {
  thread_local IndexChangeLists lists;
  return lists;
}

std::vector<NewEdgeEntry>& new_edge_entries() {
  thread_local std::vector<NewEdgeEntry> entries;
  return entries;
}

}  // namespace

void Memtable::apply_committed_op(const WalOp& op, SeqNo seq) {
  // The copy is the one the new version needs anyway.
  apply_committed_op(WalOp(op), seq);
}

void Memtable::apply_committed_op(WalOp&& op, SeqNo seq) {
  IndexChangeLists& lists = change_lists();
  auto guard = write_lock();
  apply_op(guard.body(), std::move(op), seq, lists);
}

namespace {

// Labels whose key index a batch sizes before it is applied; a batch naming more labels sizes the first ones.
constexpr std::size_t kSizedKeyLabels = 16;

// Node upserts per label of a batch, for the first kSizedKeyLabels labels it names.
struct KeyIndexDemand {
  std::array<std::pair<LabelId, std::size_t>, kSizedKeyLabels> labels{};
  std::size_t count = 0;

  void add(const NodeLabelSet& set) {
    for (const LabelId label : set) {
      std::size_t at = 0;
      while (at < count && labels[at].first != label) ++at;
      if (at == count) {
        if (count == kSizedKeyLabels) continue;
        labels[count++] = {label, 0};
      }
      ++labels[at].second;
    }
  }
};

// Room for `more` keys in a key map: its index is sized once per batch instead of rebuilt step by step as
// it fills (and grows by doubling, so no more often than that would).
void reserve_more(NodeKeyMap& map, std::size_t more) { map.reserve(map.size() + more); }

}  // namespace

template <class Ops>
void Memtable::apply_committed_ops(const Ops& ops) {
  if (ops.size() == 0) return;
  IndexChangeLists& lists = change_lists();
  std::size_t node_ops = 0;
  std::size_t edge_ops = 0;
  KeyIndexDemand key_demand;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const WalOp& op = ops.op(i);
    if (const auto* node = op.get_if<WalOp::Node>()) key_demand.add(node->record.labels);
    if (op.is<WalOp::Node>() || op.is<WalOp::DeleteNode>()) ++node_ops;
    if (op.is<WalOp::Edge>() || op.is<WalOp::DeleteEdge>()) ++edge_ops;
  }
  for (std::size_t begin = 0; begin < ops.size();) {
    const std::size_t end = std::min(ops.size(), begin + kApplyOpsPerHold);
    auto guard = write_lock();
    MemtableBody& body = guard.body();
    if (begin == 0) {
      // Each op adds at most one chain (and an edge op one triple entry); the counts are the batch's own.
      if (node_ops != 0) body.nodes.reserve(body.nodes.size() + node_ops);
      // Every node upsert writes the key entry of each of its labels.
      for (std::size_t l = 0; l < key_demand.count; ++l) {
        reserve_more(body.node_key_index[key_demand.labels[l].first], key_demand.labels[l].second);
      }
      if (edge_ops != 0) {
        body.edges.reserve(body.edges.size() + edge_ops);
        body.edge_triple_index.reserve(body.edge_triple_index.size() + edge_ops);
      }
    }
    // New edges go to the pool in longer runs: each run wakes the workers once, and a short run spends
    // about as long handing its tasks out and waiting for the last one as applying them.
    const std::size_t wide_end = std::min(ops.size(), begin + kApplyNewEdgesPerHold);
    if (wide_end > end && is_new_edge_group(body, subrange(ops, begin, wide_end))) {
      apply_new_edge_group(body, subrange(ops, begin, wide_end), new_edge_entries());
      begin = wide_end;
      continue;
    }
    if (wide_end > end && is_new_node_group(body, subrange(ops, begin, wide_end))) {
      apply_new_node_group(body, subrange(ops, begin, wide_end));
      begin = wide_end;
      continue;
    }
    const Ops group = subrange(ops, begin, end);
    if (is_new_edge_group(body, group)) {
      apply_new_edge_group(body, group, new_edge_entries());
    } else if (is_new_node_group(body, group)) {
      apply_new_node_group(body, group);
    } else {
      for (std::size_t i = begin; i < end; ++i) apply_op(body, std::move(ops.op(i)), ops.seq(i), lists);
    }
    begin = end;
  }
}

void Memtable::apply_committed_batch(std::span<WalSeqOp> ops) {
  apply_committed_ops(SeqOpList{ops});
}

void Memtable::apply_committed_batch(WalOpRun run) {
  apply_committed_ops(run);
}

}  // namespace velvaroot
