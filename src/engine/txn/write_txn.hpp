// Write transactions as callers see them: begin one on an open Database, stage operations, read through
// the staged state, then commit or roll back.
//
// A WriteTxn is begun on the read view published at that moment and then holds only counted references to
// the engine and that view; it is not an in-flight read, so a close never waits for it. Staging and reads
// run on the caller's thread against the snapshot and the transaction's own overlay and take no engine
// lock. The commit is one coordinator request: every reference is resolved again against the live
// database, anything the transaction relied on that another commit changed since the snapshot fails it
// with TxnConflict ("transaction conflict: ..."), and the whole transaction is logged and applied as one
// atomic change or not at all.
//
// Lifecycle: Open until the first commit, commit_with_read_view or rollback, Closed afterwards whatever
// the outcome (a refused commit cannot be retried; begin a new transaction). Every call on a closed
// transaction fails with TxnClosed ("transaction is closed") and changes nothing. Dropping an open
// transaction rolls it back.
//
// Failed calls change nothing: a single operation that fails leaves the staged state exactly as before the
// call, and stage() of a list stages all of it or none of it.
//
// Threads: one thread at a time (the caller serializes); commit blocks until the coordinator replies, so
// callers holding a lock of their own (the interpreter lock) release it around commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/txn/txn_types.hpp"

namespace velvaroot {

class Database;
struct ReadView;
struct WriteTxnState;

class WriteTxn {
 public:
  // Begins a transaction on the database's current view. DatabaseClosed once a close has begun.
  static Result<WriteTxn> begin(const Database& db);

  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) noexcept;
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn();

  bool is_closed() const noexcept;
  // The slot the next un-aliased upsert takes.
  std::uint32_t next_local_slot() const noexcept;

  // ---- Staging ---------------------------------------------------------------------------------------

  // Stages the list atomically: every operation or none. Un-aliased upserts take consecutive slots, aliased
  // ones are known by their alias; each operation sees the ones before it.
  Status stage(std::vector<TxnOp> ops);
  // Stages one operation under the local references the caller chose; never touches the slot counter.
  Status stage_op(TxnOp op, std::optional<TxnLocalRef> node_local, std::optional<TxnLocalRef> edge_local);

  // Upserts staged one at a time. Without an alias the upsert takes the next slot (InvalidOperation
  // "transaction local slots exhausted" when none is left) and is known as Slot(n); with one it is known by
  // its alias ("duplicate transaction node alias '{}'" / "... edge alias ..." when taken). Returns the
  // local reference.
  Result<TxnLocalRef> upsert_node(txn_op::UpsertNode op);
  Result<TxnLocalRef> upsert_edge(txn_op::UpsertEdge op);
  // Deleting or invalidating a target that is not visible succeeds.
  Status delete_node(TxnNodeRef target);
  Status delete_edge(TxnEdgeRef target);
  Status invalidate_edge(TxnEdgeRef target, std::int64_t valid_to);
  // Stage an upsert of the whole node with the label added or removed; false when the label set would
  // not change. InvalidOperation "transaction node target does not exist" for a node the transaction
  // cannot see, "cannot remove the last node label" for a node's only label, and the label-name rules.
  Result<bool> add_node_label(const TxnNodeRef& target, const std::string& label);
  Result<bool> remove_node_label(const TxnNodeRef& target, const std::string& label);

  // ---- Reads: the staged state first, the snapshot second ------------------------------------------

  Result<std::optional<TxnNodeView>> get_node(const TxnNodeRef& target) const;
  Result<std::optional<TxnNodeView>> get_node_by_key(const std::string& label, const std::string& key) const;
  Result<std::optional<TxnEdgeView>> get_edge(const TxnEdgeRef& target) const;
  Result<std::optional<TxnEdgeView>> get_edge_by_triple(const TxnNodeRef& from, const TxnNodeRef& to,
                                                        const std::string& label) const;

  // ---- Ending -----------------------------------------------------------------------------------------

  Result<TxnCommitResult> commit();
  // Also returns the view the coordinator published right after this commit.
  Result<std::pair<TxnCommitResult, std::shared_ptr<const ReadView>>> commit_with_read_view();
  Status rollback();

  // ---- For a mutation executor that runs a whole statement in one transaction ------------------------

  // Whole-record rewrites of snapshot records, applied after the staged operations. Transaction reads do
  // not see them.
  Status add_replacement(TxnReplacement replacement);
  // The same, for a whole list, after any already added.
  Status append_record_updates(std::vector<TxnReplacement> updates);
  // Records the commit re-checks because they are read right after it; duplicates collapse.
  Status add_read_set(const std::set<NodeId>& node_ids, const std::set<EdgeId>& edge_ids);
  Status set_op_limit(TxnOpLimit limit);
  // The database's edge-uniqueness setting as the snapshot captured it.
  bool edge_uniqueness() const noexcept;
  // The snapshot the transaction reads.
  const std::shared_ptr<const ReadView>& snapshot() const noexcept;

 private:
  explicit WriteTxn(std::unique_ptr<WriteTxnState> state) noexcept;
  std::unique_ptr<WriteTxnState> state_;
};

// The InvalidOperation "transaction local slots exhausted".
EngineError txn_local_slots_exhausted_error();

}  // namespace velvaroot
