// The vocabulary of write transactions: how a transaction names nodes and edges (by id, by key or triple,
// or by a local reference to something it staged itself), its five operations, the views its reads
// return, the whole-record replacements a mutation executor may add, the commit payload the coordinator
// plans and the commit's result.
//
// These are plain values: staging, reads and commit planning (txn_overlay, txn_staging, txn_commit_plan)
// give them meaning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/property_value.hpp"
#include "common/records.hpp"

namespace velvaroot {

struct ReadView;

// The largest slot number is never handed out: an un-aliased upsert that would need it fails instead.
inline constexpr std::uint32_t kTxnSlotsExhausted = 0xFFFFFFFFu;
// valid_to of an edge upserted without one: open-ended.
inline constexpr std::int64_t kTxnOpenValidTo = INT64_MAX;

// The name a staged upsert is known by inside its transaction: a slot number taken from the transaction's
// counter, or the alias the caller gave. Ordered slots first (by number), then aliases (by bytes), which
// is the order of the commit result's alias maps.
struct TxnLocalRef {
  enum class Kind : std::uint8_t { Slot = 0, Alias = 1 };
  Kind kind = Kind::Slot;
  std::uint32_t slot = 0;  // Slot only
  std::string alias;       // Alias only

  static TxnLocalRef of_slot(std::uint32_t n) { return {Kind::Slot, n, {}}; }
  static TxnLocalRef of_alias(std::string a) { return {Kind::Alias, 0, std::move(a)}; }
  bool is_slot() const noexcept { return kind == Kind::Slot; }
  bool is_alias() const noexcept { return kind == Kind::Alias; }

  friend auto operator<=>(const TxnLocalRef&, const TxnLocalRef&) = default;
  friend bool operator==(const TxnLocalRef&, const TxnLocalRef&) = default;
};

// A node named by an operation: a database node by id, a node by (label, key), or a node staged earlier
// in the same transaction.
struct TxnNodeRef {
  struct Key {
    std::string label;
    std::string key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  std::variant<NodeId, Key, TxnLocalRef> ref;

  static TxnNodeRef id(NodeId n) { return {n}; }
  static TxnNodeRef by_key(std::string label, std::string key) { return {Key{std::move(label), std::move(key)}}; }
  static TxnNodeRef local(TxnLocalRef r) { return {std::move(r)}; }

  const NodeId* as_id() const noexcept { return std::get_if<NodeId>(&ref); }
  const Key* as_key() const noexcept { return std::get_if<Key>(&ref); }
  const TxnLocalRef* as_local() const noexcept { return std::get_if<TxnLocalRef>(&ref); }

  friend bool operator==(const TxnNodeRef&, const TxnNodeRef&) = default;
};

// An edge named by an operation: by id, by (label, from, to), or an edge staged earlier.
struct TxnEdgeRef {
  struct Triple {
    std::string label;
    TxnNodeRef from;
    TxnNodeRef to;
    friend bool operator==(const Triple&, const Triple&) = default;
  };
  std::variant<EdgeId, Triple, TxnLocalRef> ref;

  static TxnEdgeRef id(EdgeId n) { return {n}; }
  static TxnEdgeRef triple(std::string label, TxnNodeRef from, TxnNodeRef to) {
    return {Triple{std::move(label), std::move(from), std::move(to)}};
  }
  static TxnEdgeRef local(TxnLocalRef r) { return {std::move(r)}; }

  const EdgeId* as_id() const noexcept { return std::get_if<EdgeId>(&ref); }
  const Triple* as_triple() const noexcept { return std::get_if<Triple>(&ref); }
  const TxnLocalRef* as_local() const noexcept { return std::get_if<TxnLocalRef>(&ref); }

  friend bool operator==(const TxnEdgeRef&, const TxnEdgeRef&) = default;
};

// Text forms used inside messages: Slot(3), Alias("a"), Id(7), Key { label: "L", key: "k" }, Local(Slot(0)).
std::string txn_local_ref_text(const TxnLocalRef& ref);
std::string txn_node_ref_text(const TxnNodeRef& ref);

// ---------------------------------------------------------------------------------------------------
// Operations.

namespace txn_op {

// Writes the whole node: labels, key, props, weight and vectors all come from the operation.
struct UpsertNode {
  std::vector<std::string> labels;
  std::string key;
  std::optional<std::string> alias;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  PropMap props;
  float weight = 1.0f;
};

struct UpsertEdge {
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  std::optional<std::string> alias;
  PropMap props;
  float weight = 1.0f;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
};

struct DeleteNode {
  TxnNodeRef target;
};

struct DeleteEdge {
  TxnEdgeRef target;
};

struct InvalidateEdge {
  TxnEdgeRef target;
  std::int64_t valid_to = 0;
};

}  // namespace txn_op

using TxnOp = std::variant<txn_op::UpsertNode, txn_op::UpsertEdge, txn_op::DeleteNode, txn_op::DeleteEdge,
                           txn_op::InvalidateEdge>;

// One staged operation with the local reference its upsert is known by (none for the other kinds).
struct TxnStagedOp {
  TxnOp op;
  std::optional<TxnLocalRef> node_local;
  std::optional<TxnLocalRef> edge_local;
};

// ---------------------------------------------------------------------------------------------------
// What transaction reads return.

// A node as the transaction sees it. `id` and `created_at` are absent for a node this transaction creates;
// `updated_at` is present only for a node read from the snapshot; `local` names the staged node the view
// was recorded under.
struct TxnNodeView {
  std::optional<NodeId> id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::vector<std::string> labels;
  std::string key;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  std::optional<TxnLocalRef> local;
  PropMap props;
  float weight = 0.0f;
};

// An edge as the transaction sees it; endpoints in normalized form (Id for database nodes).
struct TxnEdgeView {
  std::optional<EdgeId> id;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::string label;
  std::optional<TxnLocalRef> local;
  TxnNodeRef from;
  TxnNodeRef to;
  PropMap props;
  float weight = 0.0f;
};

// ---------------------------------------------------------------------------------------------------
// Record replacements: whole new versions of records that exist in the transaction's snapshot. Identity
// (node key and created_at; edge endpoints, label and created_at) never changes.

namespace txn_replacement {

struct Node {
  std::vector<std::string> labels;
  std::string key;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  NodeId node_id = 0;
  PropMap props;
  std::int64_t created_at = 0;
  float weight = 0.0f;
};

struct Edge {
  std::string label;
  EdgeId edge_id = 0;
  NodeId from = 0;
  NodeId to = 0;
  PropMap props;
  std::int64_t created_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  float weight = 0.0f;
};

}  // namespace txn_replacement

using TxnReplacement = std::variant<txn_replacement::Node, txn_replacement::Edge>;

// A cap on the record operations one commit may emit, reported as "{context} {name} exceeded: attempted
// {n}, cap {cap}".
struct TxnOpLimit {
  std::string context;
  std::string name;
  std::uint64_t cap = 0;
};

// ---------------------------------------------------------------------------------------------------
// Commit payload and result.

// What a commit hands to the coordinator: the staged operations, the replacements, the snapshot the
// transaction read (kept alive until the coordinator replies), and what the commit must re-check.
class StagedTxn {
 public:
  std::vector<TxnStagedOp> staged_ops;
  std::vector<TxnReplacement> replacements;
  std::shared_ptr<const ReadView> snapshot;
  SeqNo snapshot_seq = 0;
  std::set<NodeId> watched_node_ids;
  std::set<EdgeId> watched_edge_ids;
  std::optional<TxnOpLimit> op_limit;
};

struct TxnCommitResult {
  // Ids written by the upserts in staging order (repeats kept), then by the replacements in application
  // order.
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  // One entry per upsert staged under a local reference.
  std::map<TxnLocalRef, NodeId> node_aliases;
  std::map<TxnLocalRef, EdgeId> edge_aliases;
};

}  // namespace velvaroot
