// Memtable: the in-memory, multi-versioned store of every write committed since it was created.
//
// It keeps every node and edge version with the engine sequence of the write that made it, deletion
// markers, and the derived structures (key index, edge triple index, adjacency, label and time indexes,
// secondary-index entries) that let reads answer from memory. A read names a snapshot sequence and sees, in
// every structure, the newest state whose sequence is at most that snapshot. Nothing is removed while the
// memtable lives (index declaration removal excepted): a deletion is a new version at the deleting
// operation's sequence.
//
// Threads and locks: one writer at a time (the engine's coordinator thread, or the opening thread during log
// replay) holds the exclusive lock for one operation; readers on any thread hold the shared lock for one
// call and return copies, never references into the memtable. A writer that stops with an internal fault
// while holding the exclusive lock poisons the memtable: every later attempt to take the lock, shared or
// exclusive, is an internal fault, so the half-applied state is never read. The log remains the durable
// record.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/rw_lock.hpp"
#include "common/direction.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "memtable/memtable_arena_map.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_lookups.hpp"
#include "memtable/memtable_reads.hpp"
#include "memtable/memtable_scans.hpp"
#include "memtable/memtable_vectors.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {

struct WalOp;
struct WalSeqOp;
struct WalOpRun;

// One label's node keys: key bytes -> the node holding the key, in chunks like the chains (see
// memtable_arena_map.hpp), probed with a string view.
using NodeKeyMap = ArenaMap<std::string, VersionedNodeRef, SipTextHasher>;

// The memtable's fields. Readers of sibling files reach them through Memtable's private lock helpers; every
// access holds the memtable's lock.
struct MemtableBody {
  // Chains in insertion order: a chain's slot (its position) never changes, so the node and edge lists below
  // name them by slot, four bytes each.
  ArenaIdMap<NodeVersionChain> nodes;
  ArenaIdMap<EdgeVersionChain> edges;
  // present = the id is deleted in this memtable.
  IdMap<VersionedMembership> node_tombstones;
  IdMap<VersionedMembership> edge_tombstones;
  // node label id -> key bytes -> the node holding the key under the label.
  SipMap<LabelId, NodeKeyMap> node_key_index;
  ArenaMap<EdgeTriple, VersionedEdgeRef, EdgeTripleHasher> edge_triple_index;
  // Adjacency: node id -> the slots in `edges` of every edge that ever left (out) or reached (in) the node
  // in this memtable, ascending by edge id. One sorted list serves point lookups (binary search) and
  // id-ordered paging alike. An entry holds no copy of the edge: the edge as seen from the node at a
  // snapshot is the edge's version visible there, present when that version is live and still has the node
  // as its source (out) or target (in). Every adjacency write happens at the sequence of a version of the
  // edge and sets the entry to exactly what that version says, so the two readings never differ.
  ArenaIdMap<SlotList> out_adjacency;
  ArenaIdMap<SlotList> in_adjacency;
  // edge label id -> slots of every edge that ever carried the label here, ascending by edge id; an edge is
  // under the label at a snapshot when its visible version is live with that label (the same reasoning as
  // the adjacency).
  SipMap<LabelId, SlotList> edge_label_index;

  // Declared secondary indexes and their entries.
  SipMap<std::uint64_t, SecondaryIndexManifestEntry> index_declarations;
  PropertyIndexRegistry node_property_equality_keys;
  PropertyIndexRegistry node_property_range_keys;
  PropertyIndexRegistry edge_property_equality_keys;
  PropertyIndexRegistry edge_property_range_keys;
  FieldIndexRegistry node_field_indexes_by_label;
  FieldIndexRegistry edge_field_indexes_by_label;
  // index id -> value hash -> record id -> membership. Node and edge equality indexes share the map.
  SipMap<std::uint64_t, SipMap<std::uint64_t, IdMap<VersionedMembership>>> equality_entries;
  SipMap<std::uint64_t, std::map<RangeEntryKey, VersionedMembership>> range_entries;
  SipMap<std::uint64_t, std::map<FieldEntryKey, VersionedMembership>> field_index_entries;

  // The largest id of `edges`, 0 when empty. An edge whose id is above it is above every edge filed in
  // the slot lists below, so filing it is an append.
  EdgeId edge_id_high = 0;

  // Running estimate of the memtable's size, maintained by differences on every write.
  std::uint64_t estimated_bytes = 0;
  // Ids of this memtable whose newest version is live.
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;

  // Slots of every edge of `edges`, ascending by edge id; an id is present at a snapshot when its visible
  // version is live.
  SlotList edge_id_index;
  // node label id -> slots in `nodes` of every node that carried the label in some version here, ascending
  // by node id; a node is under the label at a snapshot when its visible version is live with the label.
  // Every membership write happens at the sequence of a version of the node and sets exactly what that
  // version says (the reasoning of the edge lists above), so the version is the membership.
  SipMap<LabelId, SlotList> node_label_index;
  // node label id -> (updated_at, slot) of every time that a version of a node carried with the label here,
  // ascending by (updated_at, node id); present at a snapshot when the node's visible version is live with
  // the label and that time.
  SipMap<LabelId, TimeSlotList> node_updated_at_index;

  // Every node version's dense vector, end to end, and its sparse vector as posting lists, for vector search
  // (see memtable_vectors.hpp).
  DenseVectorArena dense_vectors;
  SparseVectorArena sparse_vectors;
};

// The key under which equality indexes file a value: FNV-1a 64 of its canonical value key, so numerically
// equal Int, UInt and Float values share one hash. Lookups compute their probe's hash with it.
std::uint64_t equality_value_hash(const PropValue& value);

// Readings of the slot lists above.
inline std::uint64_t edge_id_of_slot(const MemtableBody& body, std::uint32_t slot) noexcept {
  return body.edges.at_slot(slot).first;
}
inline std::uint64_t node_id_of_slot(const MemtableBody& body, std::uint32_t slot) noexcept {
  return body.nodes.at_slot(slot).first;
}
// The live node version of a slot visible at `snapshot` when it carries `label`, or nullptr.
inline const NodeRecord* visible_node_of_slot(const MemtableBody& body, std::uint32_t slot, LabelId label,
                                              SeqNo snapshot) noexcept {
  const NodeVersion* version = body.nodes.at_slot(slot).second.visible_at(snapshot);
  const NodeRecord* record = version != nullptr ? live_record(*version) : nullptr;
  return record != nullptr && record->labels.contains(label) ? record : nullptr;
}
// The live edge version of a slot visible at `snapshot`, or nullptr.
inline const EdgeRecord* visible_edge_of_slot(const MemtableBody& body, std::uint32_t slot,
                                              SeqNo snapshot) noexcept {
  const EdgeVersion* version = body.edges.at_slot(slot).second.visible_at(snapshot);
  return version != nullptr ? live_record(*version) : nullptr;
}

// What a vector search reads of a memtable during one shared lock hold (Memtable::visit_dense_arena,
// visit_sparse_arena): the vector arenas, and the records of the few nodes whose vectors may rank. Valid
// during the call only.
class VectorArenaReader {
 public:
  explicit VectorArenaReader(const MemtableBody& body) noexcept : body_(body) {}
  const DenseVectorArena& arena() const noexcept { return body_.dense_vectors; }
  const SparseVectorArena& sparse_arena() const noexcept { return body_.sparse_vectors; }
  // The record of the version of `id` visible at `snapshot`; null for a deletion version or no version.
  const NodeRecord* node_at(NodeId id, SeqNo snapshot) const;
  // The memtable marks `id` deleted at `snapshot` (as is_node_deleted_at).
  bool deleted_at(NodeId id, SeqNo snapshot) const;

 private:
  const MemtableBody& body_;
};

// What one memtable says about an edge at a snapshot. Absent: nothing visible here, older sources decide.
enum class EdgePresence : std::uint8_t { Live = 0, Deleted = 1, Absent = 2 };

class Memtable {
 public:
  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // A new empty memtable, shared by reference count among the engine, read views and log replay.
  static std::shared_ptr<Memtable> create() { return std::make_shared<Memtable>(); }

  // ---- Accessors (shared lock) -------------------------------------------------------------------
  std::uint64_t estimated_bytes() const;
  std::uint64_t live_edge_count() const;
  // Largest id of `nodes` / `edges` (ids holding only a deletion count as well); 0 when empty.
  std::uint64_t max_node_id() const;
  std::uint64_t max_edge_id() const;
  // True when no node or edge chain exists. A deletion marker is a version like any other: it has a size, it
  // shadows older sources and it must reach a segment before its log can go, so a memtable of deletions only
  // is not empty. Index entries alone do not count.
  bool is_empty() const;
  EdgePresence edge_presence_at(EdgeId id, SeqNo snapshot) const;
  // True once a writer stopped with an internal fault while holding the exclusive lock.
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // ---- Writes (exclusive lock, coordinator or replay thread) -------------------------------------
  // Applies one committed, already validated op at its engine sequence: a new version in the chains and
  // every derived and secondary-index entry brought up to date at `seq`. Sequences strictly increase across
  // calls. Label and batch-marker ops change nothing. Reports no error; an internal fault (a broken
  // declaration, a label set over ten labels) poisons the memtable.
  void apply_committed_op(const WalOp& op, SeqNo seq);
  // The same, taking over the op's record instead of copying it.
  void apply_committed_op(WalOp&& op, SeqNo seq);
  // Applies a committed batch in order, exactly as apply_committed_op on each op would, taking over the
  // records (the ops are left moved-from). Of each record it writes only the sequence and takes over the
  // properties: its other fields stay readable meanwhile (a commit gathers its degree changes from them
  // side by side). The exclusive lock is taken once per group of
  // kApplyOpsPerHold ops instead of once per op, so a reader waits for one group at most; the id and
  // triple indexes are sized once for the batch's ops instead of growing step by step. A run of new edges
  // (ids above every id held, no edge index declared) or of new nodes (ids without a chain here, no node
  // index declared) is applied by pool tasks side by side, in groups of up to kApplyNewEdgesPerHold ops,
  // which take about as long as a group of ops applied one by one.
  static constexpr std::size_t kApplyOpsPerHold = 1024;
  static constexpr std::size_t kApplyNewEdgesPerHold = 8192;
  void apply_committed_batch(std::span<WalSeqOp> ops);
  void apply_committed_batch(WalOpRun run);

  // Registers a validated declaration and builds its entries from the newest live versions held; a
  // declaration whose index id is already registered changes nothing.
  void add_index(const SecondaryIndexManifestEntry& declaration);
  // Removes a declaration with all its entries; an unknown index id changes nothing.
  void remove_index_entries(std::uint64_t index_id);

  // The compound tuple key of one record for one field-index declaration. The declaration is validated, so
  // an encoder failure or a metadata field of the other side is an internal fault.
  static std::vector<std::uint8_t> node_field_index_key(LabelId label_id,
                                                        std::span<const SecondaryIndexFieldManifest> fields,
                                                        const NodeRecord& record);
  static std::vector<std::uint8_t> edge_field_index_key(LabelId label_id,
                                                        std::span<const SecondaryIndexFieldManifest> fields,
                                                        const EdgeRecord& record);

  // ---- Point reads (shared lock; copies) ---------------------------------------------------------
  // Single reads consult only the chains (tombstone tests are separate calls).
  std::optional<NodeRecord> node_at(NodeId id, SeqNo snapshot) const;
  std::optional<DeletionMarker> node_deletion_at(NodeId id, SeqNo snapshot) const;
  bool is_node_deleted_at(NodeId id, SeqNo snapshot) const;
  std::optional<EdgeRecord> edge_at(EdgeId id, SeqNo snapshot) const;
  std::optional<DeletionMarker> edge_deletion_at(EdgeId id, SeqNo snapshot) const;
  bool is_edge_deleted_at(EdgeId id, SeqNo snapshot) const;
  // The chain's newest version whatever any snapshot: for the write path on the coordinator thread.
  std::optional<LatestEdgeCore> latest_edge_core(EdgeId id) const;
  std::optional<EdgeHeader> edge_header_at(EdgeId id, SeqNo snapshot) const;
  // The record the key index points at; its labels and key are not compared with the request.
  std::optional<NodeRecord> node_by_key_at(LabelId label_id, std::string_view key, SeqNo snapshot) const;
  // As node_by_key_at, but found only when the visible record still carries the label and the key.
  std::pair<bool, NodeId> lookup_node_key(LabelId label_id, std::string_view key, SeqNo snapshot) const;
  // As lookup_node_key, handing the visible record to `found` under the read lock instead of copying it
  // (`found` must not call back into this memtable). Returns whether it was found.
  bool visit_node_by_key_at(LabelId label_id, std::string_view key, SeqNo snapshot,
                            FunctionRef<void(const NodeRecord&)> found) const;
  std::optional<EdgeRecord> edge_by_triple_at(NodeId from, NodeId to, LabelId label_id, SeqNo snapshot) const;

  // Batch reads: one lock hold for the whole list; found answers overwrite their slot, deleted ones leave
  // it alone, absent requests are returned in the order given. A request index at or beyond the results'
  // length is a programming error (internal fault).
  std::vector<IdRequest> resolve_nodes_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                          std::span<std::optional<NodeRecord>> results) const;
  std::vector<IdRequest> resolve_edges_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                          std::span<std::optional<EdgeRecord>> results) const;
  // Borrowing visits for readers that only score records (vector search), one read lock for the whole pass:
  // the record is valid during its call only. `for_each_visible_node_at` visits every node whose visible
  // version holds a record, in no particular order. `visit_nodes_at` visits ids in the order given: the
  // record, or null for a deletion version; ids without a visible version get no call and go to `absent`.
  void for_each_visible_node_at(SeqNo snapshot, FunctionRef<void(const NodeRecord&)> visit) const;
  void visit_nodes_at(std::span<const NodeId> ids, SeqNo snapshot,
                      FunctionRef<void(std::size_t index, const NodeRecord* record)> visit,
                      std::vector<NodeId>& absent) const;
  // Runs `visit` under one read lock hold with the dense vector arena; returns false, without calling it,
  // when the arena is not usable (vectors of mixed lengths).
  bool visit_dense_arena(FunctionRef<void(const VectorArenaReader&)> visit) const;
  // The same with the sparse vector arena; false when it is not usable.
  bool visit_sparse_arena(FunctionRef<void(const VectorArenaReader&)> visit) const;
  std::vector<IdRequest> nodes_at_many(std::span<const IdRequest> requests, const NodeReadProjection& projection,
                                       SeqNo snapshot, std::span<std::optional<ProjectedNode>> results) const;
  std::vector<IdRequest> edges_at_many(std::span<const IdRequest> requests, const EdgeReadProjection& projection,
                                       SeqNo snapshot, std::span<std::optional<ProjectedEdge>> results) const;
  // Found and Deleted write the slot; with no visible version the tombstone decides Deleted or Absent.
  std::vector<IdRequest> node_states_at(std::span<const IdRequest> requests, SeqNo snapshot,
                                        std::span<NodeMetadataSlot> results) const;
  // Two answers only: found, or absent (a deleted edge or a released triple included).
  std::vector<TripleRequest> edges_by_triples_at(std::span<const TripleRequest> requests, SeqNo snapshot,
                                                 std::span<std::optional<EdgeRecord>> results) const;

  // ---- Secondary-index lookups and counts (shared lock; memtable_lookups.cpp) ---------------------
  // Equality answers walk the memberships filed under the probe's value hash. The hash-only ones touch no
  // record; the confirmed ones (lookup, count_*_with_property_value_at) also read the record version
  // visible at the snapshot and keep an id only when its `prop_key` value is semantically equal to the
  // probe, which removes hash collisions. The caller passes an index id of the right side.
  std::vector<std::uint64_t> secondary_index_lookup(std::uint64_t index_id, std::string_view prop_key,
                                                    const PropValue& value, SeqNo snapshot) const;
  // Gathers at most `limit` ids (which ones, when more are present, is the hash map's order).
  EqualityIdsAt equality_index_node_ids_at(std::uint64_t index_id, const PropValue& value, SeqNo snapshot,
                                           std::uint64_t limit) const;
  std::vector<std::uint64_t> equality_index_ids_for_hash_at(std::uint64_t index_id, std::uint64_t value_hash,
                                                            SeqNo snapshot, std::uint64_t limit) const;
  std::uint64_t equality_index_node_count_at(std::uint64_t index_id, std::uint64_t value_hash, SeqNo snapshot) const;
  std::uint64_t equality_index_edge_count_at(std::uint64_t index_id, std::uint64_t value_hash, SeqNo snapshot) const;
  std::uint64_t count_nodes_with_property_value_at(std::uint64_t index_id, std::string_view prop_key,
                                                   const PropValue& value, SeqNo snapshot) const;
  std::uint64_t count_edges_with_property_value_at(std::uint64_t index_id, std::string_view prop_key,
                                                   const PropValue& value, SeqNo snapshot) const;
  // Compound field-index scans: ids in (key, id) order.
  std::vector<std::uint64_t> field_index_prefix_ids_at(std::uint64_t index_id, const CompoundPrefixBounds& bounds,
                                                       SeqNo snapshot) const;
  std::uint64_t field_index_prefix_count_at(std::uint64_t index_id, const CompoundPrefixBounds& bounds,
                                            SeqNo snapshot) const;
  std::vector<std::uint64_t> field_index_range_ids_at(std::uint64_t index_id, const CompoundRangeBounds& bounds,
                                                      SeqNo snapshot) const;
  std::uint64_t field_index_range_count_at(std::uint64_t index_id, const CompoundRangeBounds& bounds,
                                           SeqNo snapshot) const;
  // Range entries between the bounds and strictly after `resume` when given.
  std::uint64_t range_index_count_at(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                     const std::optional<RangeKeyBound>& upper,
                                     const std::optional<RangeIndexItem>& resume, SeqNo snapshot) const;

  // ---- Scans and adjacency (shared lock; memtable_scans.cpp) -------------------------------------
  // The node's neighbours, each edge once (a self loop included); no order. Empty when the node is deleted
  // here. Edge tombstones and validity are the callers' to apply.
  std::vector<NeighborHit> neighbors_at(NodeId node, Direction direction, const EdgeLabelFilter& labels,
                                        SeqNo snapshot) const;
  // The node's smallest edge id above `after` (from the start when none) that is present, passes the
  // filter and leads to a neighbour not deleted here; stepping with the returned id yields id order.
  std::optional<EdgeId> next_out_edge_at(NodeId node, const EdgeLabelFilter& labels, SeqNo snapshot,
                                         std::optional<EdgeId> after) const;
  std::optional<EdgeId> next_in_edge_at(NodeId node, const EdgeLabelFilter& labels, SeqNo snapshot,
                                        std::optional<EdgeId> after) const;
  // Every parallel edge of the (from, to, label) triple, ascending.
  std::vector<EdgeId> edge_ids_between_at(NodeId from, NodeId to, LabelId label_id, SeqNo snapshot) const;
  std::vector<NodeId> live_node_ids_at(SeqNo snapshot) const;
  std::uint64_t count_live_nodes_at(SeqNo snapshot) const;
  std::vector<NodeId> node_ids_with_label(LabelId label_id, SeqNo snapshot) const;
  std::uint64_t count_nodes_with_label(LabelId label_id, SeqNo snapshot) const;
  // Cursor steps over the label index for paged reads: append to `out`, ascending, at most `max_count` ids
  // greater than `after` (from the first when none) of the nodes whose version visible at `snapshot` is live
  // and carries the label, and answer how many were appended; fewer than `max_count` means the label holds
  // no more. One lock hold per call; the cost is the ids appended plus the entries passed over as invisible
  // at the snapshot, never the whole label.
  std::size_t node_ids_with_label_after(LabelId label_id, SeqNo snapshot, std::optional<NodeId> after,
                                        std::uint64_t max_count, std::vector<NodeId>& out) const;
  // The same, keeping only nodes whose visible updated_at lies in [from_ms, to_ms]. The call walks the
  // label's id order and the time index's (time, id) run side by side and stops with whichever finishes
  // first, so it costs about twice the cheaper of the two walks: a narrow range never walks the label, a
  // deep page of a wide range never walks the range's earlier ids.
  std::size_t node_ids_updated_between_after(LabelId label_id, std::int64_t from_ms, std::int64_t to_ms,
                                             SeqNo snapshot, std::optional<NodeId> after, std::uint64_t max_count,
                                             std::vector<NodeId>& out) const;
  std::vector<EdgeId> edge_ids_with_label_at(LabelId label_id, SeqNo snapshot) const;
  std::uint64_t count_edges_with_label_at(LabelId label_id, SeqNo snapshot) const;
  std::optional<EdgeId> next_edge_id_after(LabelId label_id, SeqNo snapshot, std::optional<EdgeId> after) const;
  // Nodes of the label with `from_ms` <= updated_at <= `to_ms`; saturating.
  std::uint64_t count_nodes_updated_between_at(LabelId label_id, std::int64_t from_ms, std::int64_t to_ms,
                                               SeqNo snapshot) const;
  // Add the live edges (of the label, when given) whose field lies within the bounds to `counter`,
  // saturating at 2^64-1.
  void count_edges_by_updated_at(SeqNo snapshot, std::optional<LabelId> label_id,
                                 const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const;
  void count_edges_by_valid_from(SeqNo snapshot, std::optional<LabelId> label_id,
                                 const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const;
  void count_edges_by_valid_to(SeqNo snapshot, std::optional<LabelId> label_id,
                               const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t& counter) const;
  // NaN weights are never counted; a NaN bound restricts nothing.
  void count_edges_by_weight(SeqNo snapshot, std::optional<LabelId> label_id, const RangeBoundFlags<float>& bounds,
                             std::uint64_t& counter) const;
  // The stored sizes of the nodes' ordered adjacency maps, whatever their versions or labels: a cheap upper
  // bound for the planner.
  AdjacencyCountBound adjacency_count_upper_bound(std::span<const NodeId> nodes, Direction direction,
                                                  const EdgeLabelFilter& labels, SeqNo snapshot) const;

  // ---- Flush export (shared lock; memtable_export.cpp) -------------------------------------------
  IdSet deleted_node_ids_at(SeqNo snapshot) const;
  IdSet deleted_edge_ids_at(SeqNo snapshot) const;
  // True when some node was ever deleted here (a cheap "may any node read as deleted" for readers).
  bool has_node_tombstones() const;
  bool has_edge_tombstones() const;
  // The newest state's deletions: ids whose tombstone is present and whose newest version is a marker.
  DeletionEntries node_deletions() const;
  DeletionEntries edge_deletions() const;
  // The newest state's present entries; indexes and value hashes left without any are omitted.
  EqualityEntriesExport present_equality_entries() const;
  RangeEntriesExport present_range_entries() const;

  // ---- Flush snapshot (shared lock; memtable_flush.cpp) ------------------------------------------
  // Copies of the newest version of every id whose newest version is a record (ids ending in a deletion
  // are left out), `seq` included, in no particular order. One lock hold for the whole copy.
  std::vector<NodeRecord> newest_node_records() const;
  std::vector<EdgeRecord> newest_edge_records() const;
  // The same records in place: pointers into the chains, for a frozen memtable that is no longer written.
  // They stay valid while the memtable lives and takes no write; a flush reads them instead of copying a
  // memtable's worth of records.
  std::vector<const NodeRecord*> newest_node_record_ptrs() const;
  std::vector<const EdgeRecord*> newest_edge_record_ptrs() const;
  // Whether the memtable keeps entries for the declaration `index_id`.
  bool maintains_index(std::uint64_t index_id) const;
  // A complete, independent copy (records, versions, deletions, indexes, declarations, counters), for a
  // flush that must add declarations the frozen memtable lacks without changing it.
  std::shared_ptr<Memtable> clone() const;
  // The present (compound key bytes, record id) pairs of one field index, in key order; empty when the
  // memtable has none for `index_id`.
  std::vector<FieldEntryKey> compound_index_entries(std::uint64_t index_id) const;

 private:
  // Shared hold of the lock; refuses a poisoned memtable.
  class ReadGuard {
   public:
    explicit ReadGuard(const Memtable& m);
    ~ReadGuard() { m_.mutex_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    const MemtableBody& body() const noexcept { return m_.body_; }

   private:
    const Memtable& m_;
  };

  // Exclusive hold; refuses a poisoned memtable, and poisons it when released by an exception.
  class WriteGuard {
   public:
    explicit WriteGuard(Memtable& m);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    MemtableBody& body() const noexcept { return m_.body_; }

   private:
    Memtable& m_;
    int exceptions_at_entry_;
  };

  ReadGuard read_lock() const { return ReadGuard(*this); }
  WriteGuard write_lock() { return WriteGuard(*this); }

  // apply_committed_batch over either form of a batch's ops (size(), seq(i), op(i)).
  template <class Ops>
  void apply_committed_ops(const Ops& ops);

  friend struct MemtableTestAccess;
  // Their steps take the shared lock once per page or step.
  friend class RangeIndexIter;
  friend class EdgeIdScanCursor;

  // Writer-preferring: the coordinator is never starved by overlapping readers. No member may take the
  // shared side while already holding it (see rw_lock.hpp).
  mutable WriterPreferringRwLock mutex_;
  std::atomic<bool> poisoned_{false};
  MemtableBody body_;
};

}  // namespace velvaroot
