// The working state of one transaction commit plan on the coordinator thread, and the routines that
// resolve the transaction's references and check for conflicting changes against it.
//
// Two states are consulted: the snapshot (the read view the transaction began on, at its sequence) and
// the current state (the engine's memtables and segments as they are now). A record or deletion whose
// engine sequence is above the snapshot's was committed by someone else after the transaction began: a
// commit that depends on it fails with TxnConflict. Every lookup is cached for the rest of the plan,
// absent outcomes included; errors are never cached.
//
// Nothing here outlives one plan_txn_commit call, and nothing changes the engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/read/source_list.hpp"
#include "engine/txn/txn_overlay.hpp"
#include "engine/txn/txn_types.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

using TxnKey = std::pair<LabelId, std::string>;
// (from, to, edge label token).
using TxnTriple = std::tuple<NodeId, NodeId, LabelId>;

// The state of a record's newest version in the current sources.
struct TxnStamp {
  enum class State : std::uint8_t { Live = 0, Deleted = 1, Absent = 2 };
  State state = State::Absent;
  SeqNo seq = 0;
};

struct TxnLookupCache {
  std::unordered_map<NodeId, std::optional<NodeRecord>, TxnIdHash> snapshot_node_by_id;
  std::unordered_map<EdgeId, std::optional<EdgeRecord>, TxnIdHash> snapshot_edge_by_id;
  std::map<TxnKey, std::optional<NodeRecord>> snapshot_node_by_key;
  std::map<TxnKey, std::optional<NodeRecord>> current_node_by_key;
  std::map<TxnTriple, std::optional<EdgeRecord>> snapshot_edge_by_triple;
  std::map<TxnTriple, std::optional<EdgeRecord>> current_edge_by_triple;
  std::unordered_map<EdgeId, std::optional<EdgeRecord>, TxnIdHash> current_edge_by_id;
  std::unordered_map<NodeId, TxnStamp, TxnIdHash> node_stamps;
  std::unordered_map<EdgeId, TxnStamp, TxnIdHash> edge_stamps;
};

struct TxnPlanState {
  // Label name to token; none: the registry does not know the name and the commit does not create it.
  std::unordered_map<std::string, std::optional<LabelId>> node_labels;
  std::unordered_map<std::string, std::optional<LabelId>> edge_labels;

  std::vector<WalOp> ops;
  TxnCommitResult result;

  // Keys claimed by nodes written earlier in this commit, and keys they gave up.
  std::map<TxnKey, std::pair<NodeId, std::int64_t>> staged_keys;
  std::set<TxnKey> vacated_keys;
  std::unordered_map<NodeId, NodeRecord, TxnIdHash> staged_nodes;
  // Ordered, so a deletion's cascade over the commit's own edges is deterministic.
  std::map<EdgeId, EdgeRecord> staged_edges;
  std::unordered_map<EdgeId, TxnTriple, TxnIdHash> staged_edge_triples;
  std::map<TxnTriple, std::pair<EdgeId, std::int64_t>> staged_triples;
  std::unordered_set<NodeId, TxnIdHash> deleted_nodes;
  std::unordered_set<EdgeId, TxnIdHash> deleted_edges;

  std::uint64_t op_count = 0;
  NodeId next_node_id = 1;
  EdgeId next_edge_id = 1;
  // The counters when planning began. Ids from here on are taken by this commit's own new records, which
  // the transaction never saw: an id reference that happens to equal one of them names nothing.
  NodeId first_new_node_id = ~NodeId{0};
  EdgeId first_new_edge_id = ~EdgeId{0};
  std::int64_t now_ms = 0;
};

// One plan: the request, both states and the working state.
struct TxnPlanContext {
  EngineRuntime& runtime;
  const StagedTxn& request;
  SourceList snapshot_sources;
  SourceList current_sources;
  TxnLookupCache cache;
  TxnPlanState state;

  TxnPlanContext(EngineRuntime& rt, const StagedTxn& req);
  SeqNo snapshot_seq() const noexcept { return request.snapshot_seq; }
};

// ---- Cached lookups ---------------------------------------------------------------------------------------

Result<std::optional<NodeRecord>> txn_plan_snapshot_node_by_id(TxnPlanContext& ctx, NodeId id);
Result<std::optional<EdgeRecord>> txn_plan_snapshot_edge_by_id(TxnPlanContext& ctx, EdgeId id);
Result<std::optional<NodeRecord>> txn_plan_snapshot_node_by_key(TxnPlanContext& ctx, const TxnKey& key);
// The current holder of the key.
Result<std::optional<NodeRecord>> txn_plan_node_id_by_key(TxnPlanContext& ctx, const TxnKey& key);
Result<std::optional<EdgeRecord>> txn_plan_snapshot_edge_by_triple(TxnPlanContext& ctx, const TxnTriple& triple);
Result<std::optional<EdgeRecord>> txn_plan_edge_by_triple(TxnPlanContext& ctx, const TxnTriple& triple);
Result<std::optional<EdgeRecord>> txn_plan_current_edge_by_id(TxnPlanContext& ctx, EdgeId id);

// ---- State and conflict checks ----------------------------------------------------------------------------

// Uncached: the newest version's state in the current sources.
Result<TxnStamp> txn_plan_node_stamp(const EngineRuntime& runtime, NodeId id);
Result<TxnStamp> txn_plan_edge_stamp(const EngineRuntime& runtime, EdgeId id);

// TxnConflict "node {} changed after transaction begin" when the node's newest version or deletion is newer
// than the snapshot, or when a node the snapshot held has disappeared without a trace (its deletion
// compacted away).
Status txn_plan_check_node_unchanged(TxnPlanContext& ctx, NodeId id);
Status txn_plan_check_edge_unchanged(TxnPlanContext& ctx, EdgeId id);
// TxnConflict "node key ({}, {}) appeared after transaction begin" / "... changed after transaction begin".
Status txn_plan_check_node_key_unchanged(TxnPlanContext& ctx, const TxnKey& key);
// TxnConflict "edge triple ({}, {}, {}) appeared ..." / "... changed ...".
Status txn_plan_check_edge_triple_unchanged(TxnPlanContext& ctx, const TxnTriple& triple);

// ---- References -------------------------------------------------------------------------------------------

Result<std::optional<NodeId>> txn_plan_resolve_node_ref(TxnPlanContext& ctx, const TxnNodeRef& ref);
// InvalidOperation when the reference names no node, or one deleted earlier in the commit.
Result<NodeId> txn_plan_require_node_ref(TxnPlanContext& ctx, const TxnNodeRef& ref);
Result<std::optional<EdgeId>> txn_plan_resolve_edge_ref(TxnPlanContext& ctx, const TxnEdgeRef& ref);
Result<NodeLabelSet> txn_plan_label_set(TxnPlanContext& ctx, const std::vector<std::string>& names);
// The token of a label name, none when it did not resolve.
std::optional<LabelId> txn_plan_node_label(const TxnPlanContext& ctx, const std::string& name);
std::optional<LabelId> txn_plan_edge_label(const TxnPlanContext& ctx, const std::string& name);

// ---- Working state ----------------------------------------------------------------------------------------

std::vector<EdgeId> txn_staged_edges_touching(const TxnPlanState& state, NodeId node);
// Maps the triple to the edge unless it already names another edge.
void txn_stage_triple(TxnPlanState& state, const TxnTriple& triple, EdgeId id, std::int64_t created_at);
// Counts one record op against the cap: "{} {} exceeded: attempted {}, cap {}".
Status txn_count_op(const std::optional<TxnOpLimit>& limit, std::uint64_t& op_count);
// Counts and appends one record op.
Status txn_emit(TxnPlanContext& ctx, WalOp op);
Result<NodeId> txn_allocate_node_id(TxnPlanState& state);
Result<EdgeId> txn_allocate_edge_id(TxnPlanState& state);

// ---- Phases -----------------------------------------------------------------------------------------------

// Replays every staged operation, in staging order, into the op list.
Status txn_replay_staged_ops(TxnPlanContext& ctx);
// Checks, orders and applies the record replacements.
Status txn_apply_replacements(TxnPlanContext& ctx);
// The emission order of the replacements: a replacement that gives up a (label, key) pair precedes
// every replacement claiming it.
Result<std::vector<std::size_t>> plan_txn_label_key_replacements(TxnPlanContext& ctx);
// The smallest order by index of items 0..n-1 in which every item follows the items depends[item] lists
// (each index below n); none when the dependencies hold a cycle.
std::optional<std::vector<std::size_t>> txn_dependency_order(const std::vector<std::vector<std::size_t>>& depends);
// The records a caller reads right after the commit must still exist and be unchanged since the snapshot.
Status check_watched_records(TxnPlanContext& ctx);

}  // namespace velvaroot
