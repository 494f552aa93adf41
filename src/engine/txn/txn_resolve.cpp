// Reference resolution and conflict checks of a transaction commit.
#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "common/label_names.hpp"
#include "engine/txn/txn_plan.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"
#include "segment/tombstone_component.hpp"

namespace velvaroot {

namespace {

// The sequence a segment's tombstone records for (kind, id). Entries are sorted by kind, then id.
Result<SeqNo> segment_tombstone_seq(const SegmentReader& segment, TombstoneKind kind, std::uint64_t id) {
  // A payload shorter than its header holds no entries, so the sequence returned is 0.
  const PayloadBytes payload = segment.tombstones_payload();
  if (payload.size() < kTombstonesHeaderBytes) return SeqNo{0};
  // The count comes from the header but is capped by what the payload can hold: a header claiming
  // 100 entries with room for only 3 searches just 3.
  const std::uint64_t count =
      std::min(tombstones_entry_count(payload), (payload.size() - kTombstonesHeaderBytes) / kTombstoneEntryBytes);
  const auto wanted = std::pair{static_cast<std::uint8_t>(kind), id};
  std::uint64_t lo = 0;
  std::uint64_t hi = count;
  // Binary search over [lo, hi). Pairs compare by kind first and then by id, matching the sort
  // order. Example: with 4 entries mid is 2, and a smaller entry there moves lo to 3.
  while (lo < hi) {
    // lo + (hi - lo) / 2 cannot overflow, whereas (lo + hi) / 2 could.
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto entry = tombstone_entry_at(payload, mid);
    if (!entry) return fail(std::move(entry.error()));
    const auto at = std::pair{entry->kind, entry->id};
    if (at == wanted) return entry->seq;
    if (at < wanted) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The deleted set was built from this payload, so the entry is there; should it not be, the deletion is
  // treated as the newest possible so that a conflict is reported rather than missed.
  return std::numeric_limits<SeqNo>::max();
}

// Memoizes a Result-returning lookup in map. A hit returns a copy of the stored value. A miss runs
// lookup and stores only successes, so a failed lookup is retried on the next call.
template <class Map, class Key, class Lookup>
auto cached(Map& map, const Key& key, Lookup&& lookup) -> Result<typename Map::mapped_type> {
  if (auto it = map.find(key); it != map.end()) return it->second;
  auto found = lookup();
  if (!found) return fail(std::move(found.error()));
  map.emplace(key, *found);
  return std::move(*found);
}

// Conflicts use the txn_conflict kind, which is separate from the InvalidOperation errors used for
// requests that cannot be planned.
EngineError conflict(std::string message) { return EngineError::txn_conflict(std::move(message)); }

}  // namespace

// snapshot_sources read at the transaction's snapshot sequence, while current_sources read the
// newest state of every memtable and segment.
TxnPlanContext::TxnPlanContext(EngineRuntime& rt, const StagedTxn& req)
    : runtime(rt),
      request(req),
      snapshot_sources(SourceList::of_view(*req.snapshot, req.snapshot_seq)),
      // On the coordinator everything the memtables hold is committed.
      current_sources(*rt.active_memtable, rt.frozen, rt.segments, kLatestSeq) {}

// ---- Cached lookups ---------------------------------------------------------------------------------------

Result<std::optional<NodeRecord>> txn_plan_snapshot_node_by_id(TxnPlanContext& ctx, NodeId id) {
  // Each id is read from the snapshot sources at most once per context, apart from retries after
  // an error.
  return cached(ctx.cache.snapshot_node_by_id, id, [&] { return ctx.snapshot_sources.node_by_id(id); });
}

Result<std::optional<EdgeRecord>> txn_plan_snapshot_edge_by_id(TxnPlanContext& ctx, EdgeId id) {
  return cached(ctx.cache.snapshot_edge_by_id, id, [&] { return ctx.snapshot_sources.edge_by_id(id); });
}

namespace {
// Makes a single-element batch through nodes_by_keys; the answer to the one request is in the
// first slot.
Result<std::optional<NodeRecord>> node_by_key(const SourceList& sources, const TxnKey& key) {
  const NodeKeyRequest request{key.first, key.second};
  auto found = sources.nodes_by_keys(std::span<const NodeKeyRequest>(&request, 1));
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}
}  // namespace

Result<std::optional<NodeRecord>> txn_plan_snapshot_node_by_key(TxnPlanContext& ctx, const TxnKey& key) {
  return cached(ctx.cache.snapshot_node_by_key, key, [&] { return node_by_key(ctx.snapshot_sources, key); });
}

// Current key lookups are memoized too, so the first answer is kept for the whole commit. What
// this commit stages is tracked in staged_keys and vacated_keys, which resolution consults before
// this.
Result<std::optional<NodeRecord>> txn_plan_node_id_by_key(TxnPlanContext& ctx, const TxnKey& key) {
  return cached(ctx.cache.current_node_by_key, key, [&] { return node_by_key(ctx.current_sources, key); });
}

Result<std::optional<EdgeRecord>> txn_plan_snapshot_edge_by_triple(TxnPlanContext& ctx, const TxnTriple& t) {
  return cached(ctx.cache.snapshot_edge_by_triple, t, [&] {
    return ctx.snapshot_sources.edge_by_triple(std::get<0>(t), std::get<1>(t), std::get<2>(t));
  });
}

// Current triple lookups are memoized like the key lookups; staged_triples holds what this commit
// writes.
Result<std::optional<EdgeRecord>> txn_plan_edge_by_triple(TxnPlanContext& ctx, const TxnTriple& t) {
  return cached(ctx.cache.current_edge_by_triple, t, [&] {
    return ctx.current_sources.edge_by_triple(std::get<0>(t), std::get<1>(t), std::get<2>(t));
  });
}

Result<std::optional<EdgeRecord>> txn_plan_current_edge_by_id(TxnPlanContext& ctx, EdgeId id) {
  return cached(ctx.cache.current_edge_by_id, id, [&] { return ctx.current_sources.edge_by_id(id); });
}

// ---- Stamps and checks ------------------------------------------------------------------------------------

namespace {

// A probe returns an empty optional when its source does not know the record. The memtable probe
// cannot fail, while a segment probe's read error ends the search. If no source knows the record,
// a default stamp is returned.
template <class MemtableProbe, class SegmentProbe>
Result<TxnStamp> stamp_across(const EngineRuntime& runtime, MemtableProbe&& memtable_probe,
                              SegmentProbe&& segment_probe) {
  // The first source that knows the record decides: memtables newest first, then segments newest first.
  if (auto stamp = memtable_probe(*runtime.active_memtable)) return *stamp;
  for (const FlushEpoch& epoch : runtime.frozen) {
    if (auto stamp = memtable_probe(*epoch.memtable)) return *stamp;
  }
  for (const auto& segment : runtime.segments) {
    auto stamp = segment_probe(*segment);
    if (!stamp) return fail(std::move(stamp.error()));
    if (*stamp) return **stamp;
  }
  return TxnStamp{};
}

}  // namespace

Result<TxnStamp> txn_plan_node_stamp(const EngineRuntime& runtime, NodeId id) {
  return stamp_across(
      runtime,
      [&](const Memtable& m) -> std::optional<TxnStamp> {
        // Within one memtable, a live version is checked before a deletion marker.
        if (auto node = m.node_at(id, kLatestSeq)) return TxnStamp{TxnStamp::State::Live, node->seq};
        if (auto marker = m.node_deletion_at(id, kLatestSeq)) return TxnStamp{TxnStamp::State::Deleted, marker->seq};
        return std::nullopt;
      },
      [&](const SegmentReader& segment) -> Result<std::optional<TxnStamp>> {
        // In a segment the tombstone is consulted before any stored version, so a deletion
        // recorded there wins.
        if (segment.node_deleted(id)) {
          auto seq = segment_tombstone_seq(segment, TombstoneKind::Node, id);
          if (!seq) return fail(std::move(seq.error()));
          return TxnStamp{TxnStamp::State::Deleted, *seq};
        }
        auto node = segment.get_node(id);
        if (!node) return fail(std::move(node.error()));
        if (*node) return TxnStamp{TxnStamp::State::Live, (*node)->seq};
        return std::optional<TxnStamp>{};
      });
}

Result<TxnStamp> txn_plan_edge_stamp(const EngineRuntime& runtime, EdgeId id) {
  return stamp_across(
      runtime,
      [&](const Memtable& m) -> std::optional<TxnStamp> {
        if (auto edge = m.edge_at(id, kLatestSeq)) return TxnStamp{TxnStamp::State::Live, edge->seq};
        if (auto marker = m.edge_deletion_at(id, kLatestSeq)) return TxnStamp{TxnStamp::State::Deleted, marker->seq};
        return std::nullopt;
      },
      [&](const SegmentReader& segment) -> Result<std::optional<TxnStamp>> {
        if (segment.edge_deleted(id)) {
          auto seq = segment_tombstone_seq(segment, TombstoneKind::Edge, id);
          if (!seq) return fail(std::move(seq.error()));
          return TxnStamp{TxnStamp::State::Deleted, *seq};
        }
        auto edge = segment.read_edge(id);
        if (!edge) return fail(std::move(edge.error()));
        if (*edge) return TxnStamp{TxnStamp::State::Live, (*edge)->seq};
        return std::optional<TxnStamp>{};
      });
}

// Stamps are cached per id. Example: with the snapshot at 40, a node rewritten or deleted at 57 is
// a conflict, while a stamp at 40 or below passes.
Status txn_plan_check_node_unchanged(TxnPlanContext& ctx, NodeId id) {
  auto stamp = cached(ctx.cache.node_stamps, id, [&] { return txn_plan_node_stamp(ctx.runtime, id); });
  if (!stamp) return fail(std::move(stamp.error()));
  if (stamp->state != TxnStamp::State::Absent) {
    if (stamp->seq > ctx.snapshot_seq()) return fail(conflict(fmt::format("node {} changed after transaction begin", id)));
    return {};
  }
  // Gone without a trace: a compaction can drop the tombstone of a deletion made after the snapshot, so a
  // node the snapshot still held has been deleted since.
  auto before = txn_plan_snapshot_node_by_id(ctx, id);
  if (!before) return fail(std::move(before.error()));
  // A node absent both now and in the snapshot never existed for this transaction, which passes.
  if (*before) return fail(conflict(fmt::format("node {} changed after transaction begin", id)));
  return {};
}

// Same rule as for nodes, applied to the edge stamps and the snapshot's edges.
Status txn_plan_check_edge_unchanged(TxnPlanContext& ctx, EdgeId id) {
  auto stamp = cached(ctx.cache.edge_stamps, id, [&] { return txn_plan_edge_stamp(ctx.runtime, id); });
  if (!stamp) return fail(std::move(stamp.error()));
  if (stamp->state != TxnStamp::State::Absent) {
    if (stamp->seq > ctx.snapshot_seq()) return fail(conflict(fmt::format("edge {} changed after transaction begin", id)));
    return {};
  }
  auto before = txn_plan_snapshot_edge_by_id(ctx, id);
  if (!before) return fail(std::move(before.error()));
  if (*before) return fail(conflict(fmt::format("edge {} changed after transaction begin", id)));
  return {};
}

// Passes at once when the current holder's version is no newer than the snapshot. Otherwise the
// snapshot holder decides: it must be unchanged and still be the holder. Example: with the
// snapshot at 50, a key held by node 7 in the snapshot and now by node 9 written at 60 gets node 7
// checked, then the ids differ and the key is reported changed. With no snapshot holder, any
// current holder means the key appeared.
Status txn_plan_check_node_key_unchanged(TxnPlanContext& ctx, const TxnKey& key) {
  auto current = txn_plan_node_id_by_key(ctx, key);
  if (!current) return fail(std::move(current.error()));
  if (*current && (*current)->seq <= ctx.snapshot_seq()) return {};
  auto before = txn_plan_snapshot_node_by_key(ctx, key);
  if (!before) return fail(std::move(before.error()));
  if (*before) {
    const NodeId holder = (*before)->id;
    if (auto ok = txn_plan_check_node_unchanged(ctx, holder); !ok) return ok;
    if (*current && (*current)->id == holder) return {};
    return fail(conflict(fmt::format("node key ({}, {}) changed after transaction begin", key.first, key.second)));
  }
  if (!*current) return {};
  return fail(conflict(fmt::format("node key ({}, {}) appeared after transaction begin", key.first, key.second)));
}

// Mirrors the key check for (from, to, label) triples, with edge stamps deciding whether the
// snapshot's holder changed.
Status txn_plan_check_edge_triple_unchanged(TxnPlanContext& ctx, const TxnTriple& triple) {
  const auto [from, to, label] = triple;
  auto current = txn_plan_edge_by_triple(ctx, triple);
  if (!current) return fail(std::move(current.error()));
  if (*current && (*current)->seq <= ctx.snapshot_seq()) return {};
  auto before = txn_plan_snapshot_edge_by_triple(ctx, triple);
  if (!before) return fail(std::move(before.error()));
  if (*before) {
    const EdgeId holder = (*before)->id;
    if (auto ok = txn_plan_check_edge_unchanged(ctx, holder); !ok) return ok;
    if (*current && (*current)->id == holder) return {};
    return fail(conflict(fmt::format("edge triple ({}, {}, {}) changed after transaction begin", from, to, label)));
  }
  if (!*current) return {};
  return fail(conflict(fmt::format("edge triple ({}, {}, {}) appeared after transaction begin", from, to, label)));
}

// ---- References -------------------------------------------------------------------------------------------

std::optional<LabelId> txn_plan_node_label(const TxnPlanContext& ctx, const std::string& name) {
  // A name missing from the commit's label map resolves to nothing; callers decide whether that is
  // an error.
  auto it = ctx.state.node_labels.find(name);
  return it == ctx.state.node_labels.end() ? std::nullopt : it->second;
}

std::optional<LabelId> txn_plan_edge_label(const TxnPlanContext& ctx, const std::string& name) {
  auto it = ctx.state.edge_labels.find(name);
  return it == ctx.state.edge_labels.end() ? std::nullopt : it->second;
}

Result<std::optional<NodeId>> txn_plan_resolve_node_ref(TxnPlanContext& ctx, const TxnNodeRef& ref) {
  using Out = std::optional<NodeId>;
  // An id at or above first_new_node_id resolves to nothing, while a lower id is returned without
  // checking that it exists. Example: with first_new_node_id 100, id 99 gives 99 and id 100 gives
  // nothing.
  if (const NodeId* id = ref.as_id()) return *id >= ctx.state.first_new_node_id ? Out() : Out(*id);
  // A key ref checks what this commit staged first, then treats a vacated pair as gone, then asks
  // the current state and finally the snapshot. An unresolved label name yields nothing rather
  // than an error.
  if (const TxnNodeRef::Key* key = ref.as_key()) {
    const std::optional<LabelId> token = txn_plan_node_label(ctx, key->label);
    if (!token) return Out();
    const TxnKey k{*token, key->key};
    if (auto it = ctx.state.staged_keys.find(k); it != ctx.state.staged_keys.end()) return Out(it->second.first);
    if (ctx.state.vacated_keys.contains(k)) return Out();
    auto current = txn_plan_node_id_by_key(ctx, k);
    if (!current) return fail(std::move(current.error()));
    if (*current) return Out((*current)->id);
    auto before = txn_plan_snapshot_node_by_key(ctx, k);
    if (!before) return fail(std::move(before.error()));
    if (*before) return Out((*before)->id);
    return Out();
  }
  // Anything else is a local ref, which must name a node an earlier operation registered in
  // node_aliases. An unknown one is an error, not nothing.
  const TxnLocalRef& local = *ref.as_local();
  auto it = ctx.state.result.node_aliases.find(local);
  if (it == ctx.state.result.node_aliases.end()) {
    return fail(EngineError::invalid_operation(
        fmt::format("unknown transaction node local ref {}", txn_local_ref_text(local))));
  }
  return Out(it->second);
}

// Turns "nothing" into an error and also refuses a node deleted earlier in this commit.
Result<NodeId> txn_plan_require_node_ref(TxnPlanContext& ctx, const TxnNodeRef& ref) {
  auto resolved = txn_plan_resolve_node_ref(ctx, ref);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!*resolved) {
    return fail(EngineError::invalid_operation(fmt::format(
        "transaction node ref {} does not resolve to an existing or staged node", txn_node_ref_text(ref))));
  }
  if (ctx.state.deleted_nodes.contains(**resolved)) {
    return fail(EngineError::invalid_operation(fmt::format(
        "transaction node ref {} resolves to a node deleted earlier in the transaction", txn_node_ref_text(ref))));
  }
  return **resolved;
}

Result<std::optional<EdgeId>> txn_plan_resolve_edge_ref(TxnPlanContext& ctx, const TxnEdgeRef& ref) {
  using Out = std::optional<EdgeId>;
  // Ids at or above first_new_edge_id give nothing, as for nodes, and a local ref must be
  // registered in edge_aliases.
  if (const EdgeId* id = ref.as_id()) return *id >= ctx.state.first_new_edge_id ? Out() : Out(*id);
  if (const TxnLocalRef* local = ref.as_local()) {
    auto it = ctx.state.result.edge_aliases.find(*local);
    if (it == ctx.state.result.edge_aliases.end()) {
      return fail(EngineError::invalid_operation(
          fmt::format("unknown transaction edge local ref {}", txn_local_ref_text(*local))));
    }
    return Out(it->second);
  }
  // A triple resolves its label and both endpoints first, and any unresolved part gives nothing.
  // After that, a staged triple wins over the current holder, which in turn wins over the snapshot
  // holder.
  const TxnEdgeRef::Triple& triple = *ref.as_triple();
  const std::optional<LabelId> token = txn_plan_edge_label(ctx, triple.label);
  if (!token) return Out();
  auto from = txn_plan_resolve_node_ref(ctx, triple.from);
  if (!from) return fail(std::move(from.error()));
  if (!*from) return Out();
  auto to = txn_plan_resolve_node_ref(ctx, triple.to);
  if (!to) return fail(std::move(to.error()));
  if (!*to) return Out();
  const TxnTriple t{**from, **to, *token};
  if (auto it = ctx.state.staged_triples.find(t); it != ctx.state.staged_triples.end()) return Out(it->second.first);
  auto current = txn_plan_edge_by_triple(ctx, t);
  if (!current) return fail(std::move(current.error()));
  if (*current) return Out((*current)->id);
  auto before = txn_plan_snapshot_edge_by_triple(ctx, t);
  if (!before) return fail(std::move(before.error()));
  if (*before) return Out((*before)->id);
  return Out();
}

// check_node_label_names vets the names first. Each name must then map to a label id, and
// from_id_vec builds the set, passing on any failure.
Result<NodeLabelSet> txn_plan_label_set(TxnPlanContext& ctx, const std::vector<std::string>& names) {
  auto checked = check_node_label_names(names);
  if (!checked) return fail(std::move(checked.error()));
  std::vector<LabelId> tokens;
  tokens.reserve(checked->count);
  for (std::string_view name : *checked) {
    const std::optional<LabelId> token = txn_plan_node_label(ctx, std::string(name));
    if (!token) {
      return fail(EngineError::invalid_operation(
          fmt::format("transaction node label '{}' was not resolved for commit", name)));
    }
    tokens.push_back(*token);
  }
  return NodeLabelSet::from_id_vec(std::move(tokens));
}

// ---- Working state ----------------------------------------------------------------------------------------

std::vector<EdgeId> txn_staged_edges_touching(const TxnPlanState& state, NodeId node) {
  // Scans every edge staged in this commit, in the map's iteration order.
  std::vector<EdgeId> ids;
  for (const auto& [id, edge] : state.staged_edges) {
    if (edge.from == node || edge.to == node) ids.push_back(id);
  }
  return ids;
}

// The first edge to stage a triple keeps it. The same edge staging it again only refreshes
// created_at, and a different edge is ignored.
void txn_stage_triple(TxnPlanState& state, const TxnTriple& triple, EdgeId id, std::int64_t created_at) {
  auto it = state.staged_triples.find(triple);
  if (it != state.staged_triples.end() && it->second.first != id) return;
  state.staged_triples.insert_or_assign(triple, std::pair{id, created_at});
}

// Counting stops at the largest value instead of wrapping. Example: cap 10 with op_count 10 gives
// candidate 11, which fails and leaves op_count at 10. With no limit, every op is counted.
Status txn_count_op(const std::optional<TxnOpLimit>& limit, std::uint64_t& op_count) {
  const std::uint64_t candidate =
      op_count == std::numeric_limits<std::uint64_t>::max() ? op_count : op_count + 1;
  if (limit && candidate > limit->cap) {
    return fail(EngineError::invalid_operation(fmt::format("{} {} exceeded: attempted {}, cap {}", limit->context,
                                                           limit->name, candidate, limit->cap)));
  }
  op_count = candidate;
  return {};
}

// The op is counted before it is appended, so an op over the cap is never appended.
Status txn_emit(TxnPlanContext& ctx, WalOp op) {
  if (auto ok = txn_count_op(ctx.request.op_limit, ctx.state.op_count); !ok) return ok;
  ctx.state.ops.push_back(std::move(op));
  return {};
}

// The counter's value is handed out and then advanced. The largest id is never handed out, so the
// increment cannot wrap.
Result<NodeId> txn_allocate_node_id(TxnPlanState& state) {
  if (state.next_node_id == std::numeric_limits<NodeId>::max()) {
    return fail(EngineError::invalid_operation("node id counter overflow"));
  }
  return state.next_node_id++;
}

Result<EdgeId> txn_allocate_edge_id(TxnPlanState& state) {
  if (state.next_edge_id == std::numeric_limits<EdgeId>::max()) {
    return fail(EngineError::invalid_operation("edge id counter overflow"));
  }
  return state.next_edge_id++;
}

}  // namespace velvaroot
