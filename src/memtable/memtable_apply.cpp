// Applying committed log operations to a memtable: one op becomes a new version in its chain, and every
// derived structure and secondary-index entry is brought up to date at the op's sequence.
//
// The op is trusted: the write path (or the log decoder and replay) has validated it. Apply decides, by
// comparing the incoming record with the chain's newest version, which derived entries change, and writes
// only those, so unchanged keys, labels, times, endpoints and index values grow no history.
#include <variant>

#include "memtable/memtable.hpp"
#include "memtable/memtable_internal.hpp"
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

void set_label_membership(MemtableBody& b, LabelId label, NodeId id, bool present, SeqNo s) {
  set_membership(b, b.node_label_index, LabelIdKey{label, id}, present, s);
}

void set_time_membership(MemtableBody& b, LabelId label, std::int64_t updated_at, NodeId id, bool present,
                         SeqNo s) {
  set_membership(b, b.node_updated_at_index, LabelTimeIdKey{label, updated_at, id}, present, s);
}

void set_adjacency(MemtableBody& b, IdMap<IdMap<VersionedAdjacency>>& hashed,
                   IdMap<std::map<EdgeId, VersionedAdjacency>>& ordered, NodeId node, EdgeId edge,
                   const std::optional<AdjacencyEntry>& entry, SeqNo s) {
  set_versioned(b, hashed[node], edge, entry, s, kAdjacencyCost, kAdjacencyCost);
  set_versioned(b, ordered[node], edge, entry, s, kAdjacencyCost, kAdjacencyCost);
}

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

void set_edge_label_membership(MemtableBody& b, LabelId label, EdgeId edge, bool present, SeqNo s) {
  set_membership(b, b.edge_label_index[label], edge, present, s);
  set_membership(b, b.edge_label_ordered_index, LabelIdKey{label, edge}, present, s);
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
      if (!kept) {
        set_label_membership(b, label, id, false, s);
        set_time_membership(b, label, prev->updated_at, id, false, s);
      } else if (prev->updated_at != incoming.updated_at) {
        set_time_membership(b, label, prev->updated_at, id, false, s);
      }
    }
  }

  // Every label of the new version is rewritten, unchanged ones included.
  for (LabelId label : incoming.labels) {
    set_key_ref(b, label, incoming.key, id, s);
    set_label_membership(b, label, id, true, s);
    set_time_membership(b, label, incoming.updated_at, id, true, s);
  }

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
  push_version(b, b.nodes, id, NodeVersion(std::move(incoming)), s);  // `prev` dangles from here on
  if (!had_prev) b.node_count = saturating_inc(b.node_count);
}

void apply_node_delete(MemtableBody& b, NodeId id, std::int64_t deleted_at, SeqNo s, IndexChangeLists& lists) {
  if (const NodeRecord* prev = newest_live(b.nodes, id)) {
    check_label_count(*prev);
    for (LabelId label : prev->labels) {
      set_key_ref(b, label, prev->key, std::nullopt, s);
      set_label_membership(b, label, id, false, s);
      set_time_membership(b, label, prev->updated_at, id, false, s);
    }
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

// `incoming` becomes the new version.
void apply_edge_upsert(MemtableBody& b, EdgeRecord&& incoming, SeqNo s, IndexChangeLists& lists) {
  const EdgeId id = incoming.id;
  const EdgeTriple triple{incoming.from, incoming.to, incoming.label_id};
  const EdgeRecord* prev = newest_live(b.edges, id);
  const bool was_deleted = tombstone_present(b.edge_tombstones, id);

  bool keep_foreign_triple = false;
  if (prev != nullptr) {
    const EdgeTriple prev_triple{prev->from, prev->to, prev->label_id};
    if (!(prev_triple == triple)) release_triple_if_owned(b, prev_triple, id, s);
    if (prev->label_id != incoming.label_id) set_edge_label_membership(b, prev->label_id, id, false, s);
    if (prev->from != incoming.from || prev->to != incoming.to) {
      set_adjacency(b, b.out_adjacency, b.out_adjacency_ordered, prev->from, id, std::nullopt, s);
      set_adjacency(b, b.in_adjacency, b.in_adjacency_ordered, prev->to, id, std::nullopt, s);
    }
    // An edge that keeps its triple does not take it from another edge that holds it now.
    if (prev_triple == triple) {
      auto it = b.edge_triple_index.find(triple);
      keep_foreign_triple = it != b.edge_triple_index.end() && it->second.current.has_value() &&
                            *it->second.current != id;
    }
  }
  if (!keep_foreign_triple) set_triple(b, triple, id, s);

  set_adjacency(b, b.out_adjacency, b.out_adjacency_ordered, incoming.from, id,
                AdjacencyEntry{id, incoming.to, incoming.valid_from, incoming.valid_to, incoming.label_id,
                               incoming.weight},
                s);
  set_adjacency(b, b.in_adjacency, b.in_adjacency_ordered, incoming.to, id,
                AdjacencyEntry{id, incoming.from, incoming.valid_from, incoming.valid_to, incoming.label_id,
                               incoming.weight},
                s);
  set_edge_label_membership(b, incoming.label_id, id, true, s);
  set_membership(b, b.edge_id_index, id, true, s);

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
  push_version(b, b.edges, id, EdgeVersion(std::move(incoming)), s);  // `prev` dangles from here on
  if (!had_prev) b.edge_count = saturating_inc(b.edge_count);
}

void apply_edge_delete(MemtableBody& b, EdgeId id, std::int64_t deleted_at, SeqNo s, IndexChangeLists& lists) {
  if (const EdgeRecord* prev = newest_live(b.edges, id)) {
    release_triple_if_owned(b, EdgeTriple{prev->from, prev->to, prev->label_id}, id, s);
    set_edge_label_membership(b, prev->label_id, id, false, s);
    set_adjacency(b, b.out_adjacency, b.out_adjacency_ordered, prev->from, id, std::nullopt, s);
    set_adjacency(b, b.in_adjacency, b.in_adjacency_ordered, prev->to, id, std::nullopt, s);
    set_membership(b, b.edge_id_index, id, false, s);
    if (has_edge_declarations(b)) {
      collect_label_changes(b, prev->label_id, *prev, false, lists);
      write_index_changes(b, lists, s);
    }
    b.edge_count = saturating_dec(b.edge_count);
  }
  push_version(b, b.edges, id, EdgeVersion(DeletionMarker{deleted_at, s}), s);
  set_tombstone(b.edge_tombstones, id, true, s);
}

}  // namespace

void Memtable::apply_committed_op(const WalOp& op, SeqNo seq) {
  // The copy is the one the new version needs anyway.
  apply_committed_op(WalOp(op), seq);
}

void Memtable::apply_committed_op(WalOp&& op, SeqNo seq) {
  // Only the coordinator (or the replaying thread) applies, so one set of change lists per thread is
  // reused by every op and steady-state applies allocate no lists.
  thread_local IndexChangeLists lists;
  lists.clear();
  auto guard = write_lock();
  MemtableBody& body = guard.body();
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

}  // namespace velvaroot
