/*
 * Runs one write transaction over a snapshot taken at begin. Every staging call validates its
 * operations against that snapshot and records their effects in an overlay, under an undo journal,
 * so a failed call leaves the overlay as it was. Reads resolve through the same overlay and
 * snapshot, so they see the transaction's own staged writes. Commit closes the transaction and
 * hands the staged operations, replacements, watched ids and op limit to the coordinator. Rollback
 * closes it and drops them. All state sits behind one owned pointer, and a moved-from transaction
 * counts as closed.
 */
#include "engine/txn/write_txn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "common/label_names.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/txn/txn_overlay.hpp"

namespace velvaroot {

// The whole mutable state of one transaction. staged_ops and the overlay are kept in step: an
// operation is appended only after it stages into the overlay.
struct WriteTxnState {
  // A counted reference: keeps the engine (not an in-flight read) alive for the commit.
  Database engine;
  // View and sequence number fixed at begin; every staging and read resolves against this
  // snapshot, never a newer one.
  TxnSnapshot snapshot;
  std::vector<TxnStagedOp> staged_ops;
  std::vector<TxnReplacement> replacements;
  // Effects of staged operations, read by txn_resolve_node and txn_resolve_edge; it is rebuilt
  // empty on commit or rollback.
  TxnOverlay overlay;
  // Ids added by add_read_set, handed to the commit for re-checking.
  std::set<NodeId> watched_node_ids;
  std::set<EdgeId> watched_edge_ids;
  std::optional<TxnOpLimit> op_limit;
  // Next slot number for an un-aliased upsert; it advances only after such an upsert has staged.
  std::uint32_t next_local_slot = 0;
  // Copied from the view at begin; every overlay this state builds uses it.
  bool edge_uniqueness = false;
  bool closed = false;
  // Undo steps of the staging call in progress.
  TxnOverlayJournal journal;

  // The overlay gets the same uniqueness flag as the transaction, so staging checks match what
  // commit planning reads.
  WriteTxnState(Database db, TxnSnapshot snap, bool uniqueness)
      : engine(std::move(db)), snapshot(std::move(snap)), overlay(uniqueness), edge_uniqueness(uniqueness) {}

  // Stages through the journal: a failure puts the overlay back exactly as it was.
  Status stage_journaled(const TxnOp& op, const std::optional<TxnLocalRef>& node_local,
                         const std::optional<TxnLocalRef>& edge_local) {
    // Cleared first so that an undo replays only this call's steps.
    journal.clear();
    // The journal is attached only for the inner call, so no other change to the overlay is
    // recorded into it.
    overlay.journal = &journal;
    Status staged = txn_stage_op_inner(overlay, snapshot, op, node_local, edge_local);
    overlay.journal = nullptr;
    if (!staged) txn_overlay_undo(overlay, journal);
    journal.clear();
    return staged;
  }
};

namespace {

// A moved-from transaction has no state and counts as closed.
Status refuse_closed(const WriteTxnState* s) {
  // Every public entry point goes through this check before touching state_, so a null state is
  // never dereferenced.
  if (s == nullptr || s->closed) return fail(EngineError::txn_closed());
  return {};
}

// No alias yields nullopt, which tells the caller to take a slot instead.
std::optional<TxnLocalRef> alias_ref(const std::optional<std::string>& alias) {
  if (!alias) return std::nullopt;
  return TxnLocalRef::of_alias(*alias);
}

}  // namespace

EngineError txn_local_slots_exhausted_error() {
  return EngineError::invalid_operation("transaction local slots exhausted");
}

Result<WriteTxn> WriteTxn::begin(const Database& db) {
  DatabaseEngine* engine = db.engine();
  // A database whose engine is gone cannot start a transaction.
  if (engine == nullptr) return fail(EngineError::database_closed());
  // Admitted only to take the view consistently; the transaction itself is not an in-flight read.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  // The shared pointer is taken before the guard is released, so the view outlives the admission.
  std::shared_ptr<const ReadView> view = guard->view_ptr();
  guard->release();
  const SeqNo seq = view->published_seq();
  const bool uniqueness = view->edge_uniqueness;
  return WriteTxn(std::make_unique<WriteTxnState>(db, TxnSnapshot{std::move(view), seq}, uniqueness));
}

// The defaulted move operations leave the source with a null state_, which every method treats as
// closed.
WriteTxn::WriteTxn(std::unique_ptr<WriteTxnState> state) noexcept : state_(std::move(state)) {}
WriteTxn::WriteTxn(WriteTxn&&) noexcept = default;
WriteTxn& WriteTxn::operator=(WriteTxn&&) noexcept = default;
WriteTxn::~WriteTxn() = default;

bool WriteTxn::is_closed() const noexcept { return !state_ || state_->closed; }
std::uint32_t WriteTxn::next_local_slot() const noexcept { return state_ ? state_->next_local_slot : 0; }

const std::shared_ptr<const ReadView>& WriteTxn::snapshot() const noexcept {
  // A static empty pointer gives a stateless transaction a reference to return.
  static const std::shared_ptr<const ReadView> none;
  return state_ ? state_->snapshot.view : none;
}

// ---- Staging -----------------------------------------------------------------------------------------------

Status WriteTxn::stage(std::vector<TxnOp> ops) {
  // A closed transaction rejects the whole list before any operation is looked at.
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Slots are counted in a local copy, so a failed list leaves next_local_slot untouched.
  std::uint32_t counter = s.next_local_slot;
  std::vector<TxnStagedOp> staged;
  // The reserve is capped at 1024 entries; a longer list grows as it goes.
  staged.reserve(std::min<std::size_t>(ops.size(), 1024));

  // One journal for the whole list, so a failure anywhere undoes every operation of it.
  s.journal.clear();
  // One journal spans every operation of the list, so each is staged directly rather than through
  // stage_journaled.
  s.overlay.journal = &s.journal;
  // Undoes every operation of the list staged so far. Since `staged` is local, staged_ops and the
  // slot counter stay as they were.
  auto abandon = [&](EngineError error) -> Status {
    s.overlay.journal = nullptr;
    txn_overlay_undo(s.overlay, s.journal);
    return fail(std::move(error));
  };
  for (TxnOp& op : ops) {
    std::optional<TxnLocalRef> node_local;
    std::optional<TxnLocalRef> edge_local;
    // An alias is used as given and takes no slot. Otherwise the next counter value is taken. With
    // the counter at 5 and upserts [node, edge aliased "e", node], the refs are Slot(5),
    // Alias("e"), Slot(6), and 7 is stored on success.
    auto take = [&](const std::optional<std::string>& alias,
                    std::optional<TxnLocalRef>& slot_out) -> bool {
      if (alias) {
        slot_out = TxnLocalRef::of_alias(*alias);
        return true;
      }
      // The reserved largest value is never handed out.
      if (counter == kTxnSlotsExhausted) return false;
      slot_out = TxnLocalRef::of_slot(counter++);
      return true;
    };
    // Only upserts get a local reference; delete and invalidate operations stage with none.
    if (auto* n = std::get_if<txn_op::UpsertNode>(&op)) {
      if (!take(n->alias, node_local)) return abandon(txn_local_slots_exhausted_error());
    } else if (auto* e = std::get_if<txn_op::UpsertEdge>(&op)) {
      if (!take(e->alias, edge_local)) return abandon(txn_local_slots_exhausted_error());
    }
    if (auto ok = txn_stage_op_inner(s.overlay, s.snapshot, op, node_local, edge_local); !ok) {
      return abandon(std::move(ok.error()));
    }
    staged.push_back(TxnStagedOp{std::move(op), std::move(node_local), std::move(edge_local)});
  }
  // Success: the journal is detached and the counter is kept. The ops are appended only now, so
  // staged_ops never holds part of a failed list.
  s.overlay.journal = nullptr;
  s.journal.clear();
  s.next_local_slot = counter;
  for (TxnStagedOp& op : staged) s.staged_ops.push_back(std::move(op));
  return {};
}

// Stages one operation under the local references the caller supplies; it never advances the slot
// counter.
Status WriteTxn::stage_op(TxnOp op, std::optional<TxnLocalRef> node_local, std::optional<TxnLocalRef> edge_local) {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Journaled, so a rejected operation leaves the overlay unchanged and is not appended.
  if (auto ok = s.stage_journaled(op, node_local, edge_local); !ok) return ok;
  s.staged_ops.push_back(TxnStagedOp{std::move(op), std::move(node_local), std::move(edge_local)});
  return {};
}

namespace {

// Stages an upsert under its alias, or else under the next slot; the slot is used up only when the upsert
// is staged.
template <class Upsert>
Result<TxnLocalRef> stage_upsert(WriteTxn& txn, WriteTxnState& s, Upsert op, bool is_edge) {
  // An alias takes precedence over a slot.
  std::optional<TxnLocalRef> local = alias_ref(op.alias);
  const bool takes_slot = !local;
  if (takes_slot) {
    if (s.next_local_slot == kTxnSlotsExhausted) return fail(txn_local_slots_exhausted_error());
    // The slot is only read here; it is consumed below, once staging succeeds.
    local = TxnLocalRef::of_slot(s.next_local_slot);
  }
  TxnLocalRef result = *local;
  std::optional<TxnLocalRef> node_local = is_edge ? std::nullopt : local;
  std::optional<TxnLocalRef> edge_local = is_edge ? local : std::nullopt;
  // stage_op repeats the closed check and does the journaled staging.
  if (auto ok = txn.stage_op(std::move(op), std::move(node_local), std::move(edge_local)); !ok) {
    return fail(std::move(ok.error()));
  }
  // On failure the counter stays, so the same slot goes to the next un-aliased upsert.
  if (takes_slot) s.next_local_slot += 1;
  return result;
}

}  // namespace

Result<TxnLocalRef> WriteTxn::upsert_node(txn_op::UpsertNode op) {
  // Checked here because stage_upsert dereferences state_ directly.
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  return stage_upsert(*this, *state_, std::move(op), false);
}

Result<TxnLocalRef> WriteTxn::upsert_edge(txn_op::UpsertEdge op) {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  return stage_upsert(*this, *state_, std::move(op), true);
}

Status WriteTxn::delete_node(TxnNodeRef target) {
  // stage_op itself refuses a closed transaction, so no separate check is needed here.
  return stage_op(txn_op::DeleteNode{std::move(target)}, std::nullopt, std::nullopt);
}

Status WriteTxn::delete_edge(TxnEdgeRef target) {
  return stage_op(txn_op::DeleteEdge{std::move(target)}, std::nullopt, std::nullopt);
}

Status WriteTxn::invalidate_edge(TxnEdgeRef target, std::int64_t valid_to) {
  return stage_op(txn_op::InvalidateEdge{std::move(target), valid_to}, std::nullopt, std::nullopt);
}

namespace {

// Builds an upsert from a view. The alias is left empty because the local reference is passed
// separately, and the view's id and timestamps are not carried over.
txn_op::UpsertNode whole_node_upsert(TxnNodeView&& view, std::vector<std::string> labels) {
  txn_op::UpsertNode op;
  op.labels = std::move(labels);
  op.key = std::move(view.key);
  op.dense_vector = std::move(view.dense_vector);
  op.sparse_vector = std::move(view.sparse_vector);
  op.props = std::move(view.props);
  op.weight = view.weight;
  return op;
}

// The node a label change applies to: the label must be a valid name and the node must exist.
Result<TxnNodeView> label_change_target(const WriteTxn& txn, const TxnNodeRef& target, const std::string& label) {
  // The name is validated before any lookup, so an invalid label fails even for a missing node.
  if (auto ok = validate_label_token_name(label); !ok) return fail(std::move(ok.error()));
  // Resolved through the overlay, so a node staged earlier in this transaction can be relabelled.
  auto found = txn.get_node(target);
  if (!found) return fail(std::move(found.error()));
  // An empty result means no such node in the overlay or the snapshot.
  if (!*found) return fail(EngineError::invalid_operation("transaction node target does not exist"));
  return std::move(**found);
}

// A label change stages the whole node again, under the local reference it already has.
Status restage_with_labels(WriteTxn& txn, TxnNodeView&& view, std::vector<std::string> labels) {
  // When the view has no local reference, the new upsert is staged with none and takes no slot.
  std::optional<TxnLocalRef> local = view.local;
  return txn.stage_op(whole_node_upsert(std::move(view), std::move(labels)), std::move(local), std::nullopt);
}

}  // namespace

Result<bool> WriteTxn::add_node_label(const TxnNodeRef& target, const std::string& label) {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  auto view = label_change_target(*this, target, label);
  if (!view) return fail(std::move(view.error()));
  // An existing label returns false and stages nothing. With labels ["A"], adding "A" gives false,
  // while adding "B" stages ["A","B"] and returns true.
  if (std::ranges::find(view->labels, label) != view->labels.end()) return false;
  std::vector<std::string> labels = view->labels;
  labels.push_back(label);
  if (auto ok = restage_with_labels(*this, std::move(*view), std::move(labels)); !ok) {
    return fail(std::move(ok.error()));
  }
  return true;
}

Result<bool> WriteTxn::remove_node_label(const TxnNodeRef& target, const std::string& label) {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  auto view = label_change_target(*this, target, label);
  if (!view) return fail(std::move(view.error()));
  if (std::ranges::find(view->labels, label) == view->labels.end()) return false;
  // A node must keep at least one label. With ["A"], removing "A" fails, while with ["A","B"] it
  // stages ["B"].
  if (view->labels.size() == 1) return fail(EngineError::invalid_operation("cannot remove the last node label"));
  std::vector<std::string> labels;
  // Keeps the order of the other labels and drops every copy of the removed one.
  for (const std::string& l : view->labels) {
    if (l != label) labels.push_back(l);
  }
  if (auto ok = restage_with_labels(*this, std::move(*view), std::move(labels)); !ok) {
    return fail(std::move(ok.error()));
  }
  return true;
}

// ---- Reads -------------------------------------------------------------------------------------------------

Result<std::optional<TxnNodeView>> WriteTxn::get_node(const TxnNodeRef& target) const {
  // Reads see staged writes layered over the snapshot. Absence is an empty optional, not an error.
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  const WriteTxnState& s = *state_;
  return txn_resolve_node(s.overlay, s.snapshot, target);
}

Result<std::optional<TxnNodeView>> WriteTxn::get_node_by_key(const std::string& label, const std::string& key) const {
  return get_node(TxnNodeRef::by_key(label, key));
}

Result<std::optional<TxnEdgeView>> WriteTxn::get_edge(const TxnEdgeRef& target) const {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  const WriteTxnState& s = *state_;
  return txn_resolve_edge(s.overlay, s.snapshot, target);
}

Result<std::optional<TxnEdgeView>> WriteTxn::get_edge_by_triple(const TxnNodeRef& from, const TxnNodeRef& to,
                                                                const std::string& label) const {
  return get_edge(TxnEdgeRef::triple(label, from, to));
}

// ---- Ending --------------------------------------------------------------------------------------------------

namespace {

// Drops what the transaction staged and watched, and the overlay that showed it.
void clear_staged(WriteTxnState& s) {
  // Leaves closed and next_local_slot as they are; the overlay is replaced by an empty one with
  // the same uniqueness flag.
  s.staged_ops.clear();
  s.replacements.clear();
  s.watched_node_ids.clear();
  s.watched_edge_ids.clear();
  s.op_limit.reset();
  s.overlay = TxnOverlay(s.edge_uniqueness);
}

// Closes the transaction and hands its staged state to the coordinator.
CoreWriteReply submit_commit(WriteTxnState& s, bool with_read_view) {
  // Closed before anything can fail, so a failed commit still ends the transaction and cannot be
  // retried.
  s.closed = true;
  auto request = std::make_shared<StagedTxn>();
  request->staged_ops = std::move(s.staged_ops);
  request->replacements = std::move(s.replacements);
  // The shared snapshot keeps the view alive until the coordinator replies.
  request->snapshot = s.snapshot.view;
  request->snapshot_seq = s.snapshot.seq;
  request->watched_node_ids = std::move(s.watched_node_ids);
  request->watched_edge_ids = std::move(s.watched_edge_ids);
  request->op_limit = std::move(s.op_limit);
  // The coordinator resolves every reference again; the overlay never travels. A large one takes as long
  // to free as the commit takes to plan, so the engine's releasing thread frees it.
  auto overlay = std::make_shared<const TxnOverlay>(std::exchange(s.overlay, TxnOverlay(s.edge_uniqueness)));
  clear_staged(s);
  DatabaseEngine* engine = s.engine.engine();
  // The engine being gone yields an error reply. The staged work is dropped, the transaction stays
  // closed, and the overlay is freed here instead.
  if (engine == nullptr) return error_reply(EngineError::database_closed());
  engine->release_later(std::move(overlay));
  // with_read_view selects which reply kind the coordinator returns.
  return engine->submit_core_write_request(core_op::CommitTxn{std::move(request), with_read_view});
}

}  // namespace

Result<TxnCommitResult> WriteTxn::commit() {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  WriteTxnState& s = *state_;
  constexpr const char* kExpected = "txn commit must return transaction commit results";
  // expect_reply checks that the reply is a TxnCommit; an absent result inside it is reported as
  // an unexpected reply.
  auto result = expect_reply<core_reply::TxnCommit>(submit_commit(s, false), kExpected);
  if (!result) return fail(std::move(result.error()));
  if (!result->result) return unexpected_reply(kExpected);
  return *result->result;
}

Result<std::pair<TxnCommitResult, std::shared_ptr<const ReadView>>> WriteTxn::commit_with_read_view() {
  if (auto ok = refuse_closed(state_.get()); !ok) return fail(std::move(ok.error()));
  WriteTxnState& s = *state_;
  constexpr const char* kExpected = "txn commit with read view must return transaction commit results";
  // Same path as commit, but expecting the reply variant that also carries the post-commit view.
  auto result = expect_reply<core_reply::TxnCommitWithView>(submit_commit(s, true), kExpected);
  if (!result) return fail(std::move(result.error()));
  if (!result->result) return unexpected_reply(kExpected);
  return std::pair{*result->result, std::move(result->view)};
}

Status WriteTxn::rollback() {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Closing first means a second rollback or a later commit is refused as closed.
  s.closed = true;
  clear_staged(s);
  return {};
}

Status WriteTxn::add_replacement(TxnReplacement replacement) {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Not checked here; replacements are appended in call order, which is the order their ids follow
  // in the commit result.
  s.replacements.push_back(std::move(replacement));
  return {};
}

Status WriteTxn::append_record_updates(std::vector<TxnReplacement> updates) {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Moves every update onto the end of the list, after any added earlier.
  s.replacements.insert(s.replacements.end(), std::make_move_iterator(updates.begin()),
                        std::make_move_iterator(updates.end()));
  return {};
}

Status WriteTxn::add_read_set(const std::set<NodeId>& node_ids, const std::set<EdgeId>& edge_ids) {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Union with the ids watched so far; a repeated id is kept once.
  s.watched_node_ids.insert(node_ids.begin(), node_ids.end());
  s.watched_edge_ids.insert(edge_ids.begin(), edge_ids.end());
  return {};
}

// A moved-from transaction reports false.
bool WriteTxn::edge_uniqueness() const noexcept { return state_ != nullptr && state_->edge_uniqueness; }

Status WriteTxn::set_op_limit(TxnOpLimit limit) {
  if (auto ok = refuse_closed(state_.get()); !ok) return ok;
  WriteTxnState& s = *state_;
  // Replaces any earlier limit; only the last one set reaches the commit.
  s.op_limit = std::move(limit);
  return {};
}

}  // namespace velvaroot
