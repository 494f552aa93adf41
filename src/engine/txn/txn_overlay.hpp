// The overlay of a write transaction: an index of everything it has staged, by every name a staged node or
// edge can be reached under (local reference, id, (label, key) pair, edge triple), and the reads that
// answer from it first and from the transaction's snapshot second.
//
// Invariants after every successful staging: every name of a live staged node maps to the same latest
// view (local-reference entries differ only in `local`); every name of a deleted node maps to Deleted;
// every name of a staged edge maps to its latest state, except that without edge uniqueness a triple may
// map to a later edge of the same triple.
//
// Changes made while a journal is attached are recorded so that a failed staging can be undone exactly:
// a failed operation never leaves part of itself in the overlay.
//
// Everything here runs on the transaction's thread against an immutable snapshot; nothing takes an engine
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "engine/txn/txn_types.hpp"

namespace velvaroot {

// The read view a transaction began on, read at its published sequence.
struct TxnSnapshot {
  std::shared_ptr<const ReadView> view;
  SeqNo seq = 0;

  // Node by id, none when deleted, unknown or hidden now by a prune policy.
  Result<std::optional<NodeRecord>> node_by_id(NodeId id) const;
  // Node holding (label, key), none when unknown or hidden now by a prune policy.
  Result<std::optional<NodeRecord>> node_by_key(LabelId label, const std::string& key) const;
  Result<std::optional<EdgeRecord>> edge_by_id(EdgeId id) const;
  Result<std::optional<EdgeRecord>> edge_by_triple(NodeId from, NodeId to, LabelId label) const;
  // Label ids of the snapshot's catalogue; an invalid name is an error, an unknown one none.
  Result<std::optional<LabelId>> node_label_id(const std::string& name) const;
  Result<std::optional<LabelId>> edge_label_id(const std::string& name) const;
};

struct StagedNodeState {
  enum class Kind : std::uint8_t { Live = 0, Deleted = 1, Vacated = 2 };
  Kind kind = Kind::Live;
  // Live: always; Deleted: the node as it was when deleted, when it was visible; Vacated: none.
  std::optional<TxnNodeView> view;

  static StagedNodeState live(TxnNodeView v) { return {Kind::Live, std::move(v)}; }
  static StagedNodeState deleted(std::optional<TxnNodeView> v) { return {Kind::Deleted, std::move(v)}; }
  static StagedNodeState vacated() { return {Kind::Vacated, std::nullopt}; }
  bool is_live() const noexcept { return kind == Kind::Live; }
};

struct StagedEdgeState {
  enum class Kind : std::uint8_t { Live = 0, Deleted = 1 };
  Kind kind = Kind::Live;
  std::optional<TxnEdgeView> view;

  static StagedEdgeState live(TxnEdgeView v) { return {Kind::Live, std::move(v)}; }
  static StagedEdgeState deleted(std::optional<TxnEdgeView> v) { return {Kind::Deleted, std::move(v)}; }
  bool is_live() const noexcept { return kind == Kind::Live; }
};

// The key under which an edge endpoint enters the triple tables. Deleted arises only from lookups.
struct TxnEdgeEndpoint {
  enum class Kind : std::uint8_t { Id = 0, Local = 1, Deleted = 2, Key = 3 };
  Kind kind = Kind::Id;
  NodeId id = 0;
  TxnLocalRef local;
  std::string label;
  std::string key;

  static TxnEdgeEndpoint of_id(NodeId n) { return {Kind::Id, n, {}, {}, {}}; }
  static TxnEdgeEndpoint of_local(TxnLocalRef r) { return {Kind::Local, 0, std::move(r), {}, {}}; }
  static TxnEdgeEndpoint deleted() { return {Kind::Deleted, 0, {}, {}, {}}; }
  static TxnEdgeEndpoint of_key(std::string l, std::string k) { return {Kind::Key, 0, {}, std::move(l), std::move(k)}; }
  friend bool operator==(const TxnEdgeEndpoint&, const TxnEdgeEndpoint&) = default;
};

struct TxnEdgeTripleKey {
  TxnEdgeEndpoint from;
  TxnEdgeEndpoint to;
  std::string label;
  friend bool operator==(const TxnEdgeTripleKey&, const TxnEdgeTripleKey&) = default;
};

using TxnLabelKey = std::pair<std::string, std::string>;

struct TxnLocalRefHash {
  std::size_t operator()(const TxnLocalRef& r) const noexcept;
};
struct TxnLabelKeyHash {
  std::size_t operator()(const TxnLabelKey& k) const noexcept;
};
struct TxnTripleKeyHash {
  std::size_t operator()(const TxnEdgeTripleKey& k) const noexcept;
};
// Ids hash as themselves.
struct TxnIdHash {
  std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(id); }
};

struct TxnOverlay;
using TxnOverlayJournal = std::vector<std::function<void(TxnOverlay&)>>;

struct TxnOverlay {
  std::unordered_set<std::string> node_alias_names;
  std::unordered_set<std::string> edge_alias_names;
  std::unordered_map<TxnLocalRef, StagedNodeState, TxnLocalRefHash> nodes_by_local;
  std::unordered_map<TxnLabelKey, std::vector<TxnLocalRef>, TxnLabelKeyHash> key_locals;
  std::unordered_map<NodeId, StagedNodeState, TxnIdHash> nodes_by_id;
  std::unordered_map<TxnLabelKey, StagedNodeState, TxnLabelKeyHash> nodes_by_key;
  std::unordered_set<NodeId, TxnIdHash> deleted_node_id_set;
  std::unordered_map<TxnLocalRef, StagedEdgeState, TxnLocalRefHash> edges_by_local;
  std::unordered_map<TxnEdgeTripleKey, std::vector<TxnLocalRef>, TxnTripleKeyHash> triple_locals;
  std::unordered_map<EdgeId, StagedEdgeState, TxnIdHash> edges_by_id;
  std::unordered_map<TxnEdgeTripleKey, StagedEdgeState, TxnTripleKeyHash> edges_by_triple;
  bool edge_uniqueness = false;

  // While set, every change is recorded here as its undo step.
  TxnOverlayJournal* journal = nullptr;

  explicit TxnOverlay(bool uniqueness = false) : edge_uniqueness(uniqueness) {}
  TxnOverlay(TxnOverlay&&) = default;
  TxnOverlay& operator=(TxnOverlay&&) = default;
};

// Undoes the journal's changes, newest first, and empties it.
void txn_overlay_undo(TxnOverlay& overlay, TxnOverlayJournal& journal);

// ---- Reads --------------------------------------------------------------------------------------------

Result<std::optional<TxnNodeView>> txn_resolve_node(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                    const TxnNodeRef& ref);
Result<std::optional<TxnEdgeView>> txn_resolve_edge(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                    const TxnEdgeRef& ref);
// The endpoint key a lookup uses: a node this transaction deleted gives Deleted.
Result<TxnEdgeEndpoint> txn_endpoint_lookup_key(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                const TxnNodeRef& ref);
// The staged edge when both its endpoints are visible, else none.
Result<std::optional<TxnEdgeView>> txn_visible_staged_edge(const TxnOverlay& overlay, const TxnSnapshot& snapshot,
                                                           const TxnEdgeView& view);
// The local reference that best names a node this transaction created.
std::optional<TxnLocalRef> txn_canonical_local_ref(const TxnOverlay& overlay, const TxnNodeView& view);

// Views of snapshot records. `by_label` (name, id): the record was found under that label and must carry
// it. `requested_label` (name, id): the edge was found by triple under that label.
Result<TxnNodeView> txn_node_view_from_record(const TxnSnapshot& snapshot, const NodeRecord& record,
                                              const std::optional<std::pair<std::string, LabelId>>& by_label);
Result<TxnEdgeView> txn_edge_view_from_record(const TxnSnapshot& snapshot, const EdgeRecord& record,
                                              const std::optional<std::pair<std::string, LabelId>>& requested_label);

// ---- Staging ------------------------------------------------------------------------------------------

// Validates one operation and records it in the overlay. Leaves staged_ops and the slot counter to the
// caller. On failure the overlay may hold part of the operation: callers attach a journal and undo it.
Status txn_stage_op_inner(TxnOverlay& overlay, const TxnSnapshot& snapshot, const TxnOp& op,
                          const std::optional<TxnLocalRef>& node_local, const std::optional<TxnLocalRef>& edge_local);

}  // namespace velvaroot
