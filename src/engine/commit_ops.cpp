/*
 * Commits one batch of write ops in two phases. CommitPlan first checks every op against copies of
 * the id counters and the label registry, without changing the engine. It assigns ids, stages new
 * label tokens in a private registry, and records each touched edge's state from before the
 * commit. commit_ops then numbers the surviving ops and appends them to the log through the
 * immediate writer or group commit. Only after that append does it apply label tokens, memtable
 * writes and degree deltas, raise the counters and call freeze_after_commit. A refusal before the
 * append leaves the engine untouched.
 */
#include "engine/commit_ops.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "engine/edge_lookup.hpp"
#include "engine/flush_control.hpp"
#include "engine/segment_edge_source.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturates at the top id instead of wrapping to 0: next_after of the maximum is the maximum.
std::uint64_t next_after(std::uint64_t id) noexcept { return id == kU64Max ? kU64Max : id + 1; }

// Raises the counter to value but never lowers it. A failed compare_exchange_weak reloads current,
// and the loop stops once the counter is already at or above value.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < value && !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

// A refused commit publishes nothing.
ExecutedOp error_op(EngineError error) { return {error_reply(std::move(error)), PublicationLevel::kNone}; }

// The checks of one commit, run before anything is logged, and what they decided.
class CommitPlan {
 public:
  // Holds references: ops must outlive the plan, and check_one writes assigned ids and cleaned
  // vectors into those ops.
  CommitPlan(EngineRuntime& runtime, std::vector<WalOp>& ops) : runtime_(runtime), ops_(ops) {}

  Status prepare() {
    const EngineCounters& counters = *runtime_.counters;
    // Ids are handed out from these copies, and the shared counters are raised only after the log
    // append.
    next_node_ = counters.next_node_id.load();
    next_edge_ = counters.next_edge_id.load();
    {
      std::shared_lock lock(runtime_.labels->mutex);
      // Tokens ensured by this commit are registered in a private copy, so that later ops of the commit
      // see them and a refusal leaves the engine's registry untouched.
      for (const WalOp& op : ops_) {
        // The registry is copied once, and only when some op ensures a label.
        if (op.is<WalOp::EnsureNodeLabel>() || op.is<WalOp::EnsureEdgeLabel>()) {
          staged_.emplace(runtime_.labels->registry);
          break;
        }
      }
      const LabelTokenRegistry& registry = staged_ ? *staged_ : runtime_.labels->registry;
      // Without a staged copy the checks read the live registry, so they run while the shared lock
      // is held. With a copy they run on the copy after the lock is released.
      if (!staged_) return check_all(registry);
    }
    return check_all(*staged_);
  }

  // One reply id per input op, in input order, including ensures that log nothing, so this may be
  // longer than logged().
  std::vector<std::uint64_t>& reply_ids() noexcept { return reply_ids_; }
  std::vector<WalSeqOp>& logged() noexcept { return logged_; }
  std::uint64_t next_node() const noexcept { return next_node_; }
  std::uint64_t next_edge() const noexcept { return next_edge_; }
  bool registers_labels() const noexcept { return staged_.has_value(); }
  // The previous state of each edge the commit touches, as it stood before the commit.
  std::unordered_map<EdgeId, EdgeDegreeFields, IdHash>& edge_states() noexcept { return edge_states_; }

 private:
  Status check_all(const LabelTokenRegistry& base) {
    reply_ids_.reserve(ops_.size());
    for (WalOp& op : ops_) {
      if (Status checked = check_one(op, base); !checked) return checked;
    }
    return {};
  }

  Status check_one(WalOp& op, const LabelTokenRegistry& base) {
    const std::uint64_t generation = runtime_.active_wal_generation;
    if (auto* node = op.get_if<WalOp::Node>()) {
      NodeRecord& record = node->record;
      // A label set is sorted and bounded by construction; only an empty one can reach here unchecked.
      if (record.labels.empty()) {
        return fail(EngineError::invalid_operation(fmt::format("node {} must have at least one label", record.id)));
      }
      for (const LabelId label : record.labels) {
        if (base.catalog.node_labels.name_of(label) == nullptr) {
          return fail(EngineError::invalid_operation(
              fmt::format("node label_id {} does not exist in the node label catalog", label)));
        }
      }
      auto vectors = validate_node_vectors(runtime_.manifest.dense_vector, std::move(record.dense_vector),
                                           std::move(record.sparse_vector));
      if (!vectors) return fail(std::move(vectors.error()));
      record.dense_vector = std::move(vectors->dense);
      record.sparse_vector = std::move(vectors->sparse);
      // Id 0 asks for a fresh id, and an explicit id moves next_node_ past it. Example: with
      // next_node_ 5, a record with id 9 sets it to 10, and the next id-0 record gets 10.
      if (record.id == 0) record.id = next_node_++;
      next_node_ = std::max(next_node_, next_after(record.id));
      log(std::move(op), record.id);
      return {};
    }
    if (auto* edge = op.get_if<WalOp::Edge>()) {
      EdgeRecord& record = edge->record;
      if (base.catalog.edge_labels.name_of(record.label_id) == nullptr) {
        return fail(EngineError::invalid_operation(
            fmt::format("edge-label label_id {} does not exist in the edge-label catalog", record.label_id)));
      }
      if (record.id == 0) record.id = next_edge_++;
      next_edge_ = std::max(next_edge_, next_after(record.id));
      // Reads the edge's state from before the commit before the op is logged. A later op on the
      // same edge in this commit finds it already in the map.
      if (Status looked = remember_edge(record.id); !looked) return looked;
      const EdgeId id = record.id;
      log(std::move(op), id);
      return {};
    }
    if (const auto* del = op.get_if<WalOp::DeleteNode>()) {
      // Only id 0 is refused here; other ids are logged without checking that the node exists.
      if (del->id == 0) return fail(EngineError::invalid_operation("cannot delete node id 0"));
      const NodeId id = del->id;
      log(std::move(op), id);
      return {};
    }
    if (const auto* del = op.get_if<WalOp::DeleteEdge>()) {
      if (del->id == 0) return fail(EngineError::invalid_operation("cannot delete edge id 0"));
      const EdgeId id = del->id;
      if (Status looked = remember_edge(id); !looked) return looked;
      log(std::move(op), id);
      return {};
    }
    if (auto* ensure = op.get_if<WalOp::EnsureNodeLabel>()) {
      // staged_ is set here because prepare copies the registry whenever any op is an ensure.
      return ensure_label(*ensure, staged_->catalog.node_labels, staged_->next_node_label_id, op, generation, true);
    }
    if (auto* ensure = op.get_if<WalOp::EnsureEdgeLabel>()) {
      return ensure_label(*ensure, staged_->catalog.edge_labels, staged_->next_edge_label_id, op, generation, false);
    }
    return fail(EngineError::invalid_operation("commit holds an atomic batch marker"));
  }

  template <class Ensure>
  Status ensure_label(Ensure& ensure, const LabelTokenMap& bound, LabelId next, WalOp& op, std::uint64_t generation,
                      bool node_space) {
    // A name already bound replies with its existing token and logs nothing, and a caller-given
    // token that differs is refused. Example: with Person bound to 3, a request with 0 or 3
    // replies 3, and one with 4 fails.
    if (const std::optional<LabelId> existing = bound.id_of(ensure.name)) {
      if (ensure.label_id != 0 && ensure.label_id != *existing) {
        return fail(EngineError::invalid_operation(fmt::format("label '{}' already has token {}, not {}",
                                                               ensure.name, *existing, ensure.label_id)));
      }
      // Already bound: nothing to log.
      reply_ids_.push_back(*existing);
      return {};
    }
    // Token 0 takes next, the staged registry's next free id. Registering into staged_ lets later
    // ensures in the same commit see this binding.
    if (ensure.label_id == 0) ensure.label_id = next;
    Status registered =
        node_space ? register_node_label_token(*staged_, ensure.name, ensure.label_id, true, generation)
                   : register_edge_label_token(*staged_, ensure.name, ensure.label_id, true, generation);
    if (!registered) return registered;
    const LabelId token = ensure.label_id;
    log(std::move(op), token);
    return {};
  }

  Status remember_edge(EdgeId id) {
    // Only the first op on an edge records its prior state; commit_ops moves that entry forward as
    // it applies each op.
    if (edge_states_.contains(id)) return {};
    // Sources are built lazily and once per plan, only for commits that touch edges.
    // segment_pointers_ point into segment_sources_, which is not changed again, so they stay
    // valid for the plan's life.
    if (!sources_ready_) {
      sources_ready_ = true;
      segment_sources_.reserve(runtime_.segments.size());
      for (const auto& segment : runtime_.segments) segment_sources_.emplace_back(segment);
      for (const auto& source : segment_sources_) segment_pointers_.push_back(&source);
      for (const FlushEpoch& epoch : runtime_.frozen) frozen_.push_back(epoch.memtable);
    }
    // Searches the active memtable, the frozen memtables and the segments. A lookup error refuses
    // the commit, and an edge found nowhere is recorded as absent.
    auto found = lookup_edge_across_sources(*runtime_.active_memtable, frozen_, segment_pointers_, id);
    if (!found) return fail(std::move(found.error()));
    edge_states_.emplace(id, *found ? (*found)->degree_fields() : EdgeDegreeFields::absent());
    return {};
  }

  void log(WalOp&& op, std::uint64_t reply_id) {
    // The sequence is set by commit_ops once every check has passed.
    logged_.push_back(WalSeqOp{0, std::move(op)});
    reply_ids_.push_back(reply_id);
  }

  EngineRuntime& runtime_;
  std::vector<WalOp>& ops_;
  std::optional<LabelTokenRegistry> staged_;
  std::vector<std::uint64_t> reply_ids_;
  std::vector<WalSeqOp> logged_;
  std::uint64_t next_node_ = 1;
  std::uint64_t next_edge_ = 1;
  std::unordered_map<EdgeId, EdgeDegreeFields, IdHash> edge_states_;
  std::vector<SegmentReaderEdgeSource> segment_sources_;
  std::vector<const SegmentEdgeSource*> segment_pointers_;
  std::vector<std::shared_ptr<Memtable>> frozen_;
  bool sources_ready_ = false;
};

// Uses the immediate writer in immediate mode and group commit otherwise. A missing writer for the
// current mode refuses the commit before anything is applied.
Status append_to_log(EngineRuntime& runtime, std::span<const WalSeqOp> ops) {
  if (runtime.wal_mode.is_immediate()) {
    if (!runtime.immediate_writer) return fail(EngineError::invalid_operation("log writer is not open"));
    auto appended = wal_commit_immediate(*runtime.immediate_writer, ops);
    if (!appended) return fail(std::move(appended.error()));
    return {};
  }
  if (!runtime.group_commit) return fail(EngineError::invalid_operation("log writer is not open"));
  auto appended = runtime.group_commit->commit_append(ops);
  if (!appended) return fail(std::move(appended.error()));
  return {};
}

}  // namespace

ExecutedOp commit_ops(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                      std::vector<WalOp> ops) {
  CommitPlan plan(runtime, ops);
  if (Status prepared = plan.prepare(); !prepared) return error_op(std::move(prepared.error()));
  std::vector<WalSeqOp>& logged = plan.logged();
  // When nothing needs logging, for example when every op ensured an already bound label, the
  // reply carries the ids and nothing is published.
  if (logged.empty()) return {core_reply::Ids{std::move(plan.reply_ids())}, PublicationLevel::kNone};

  EngineCounters& counters = *runtime.counters;
  // Sequence numbers continue from the larger of the shared counter and this runtime's last
  // commit.
  const SeqNo base = std::max(counters.engine_seq.load(), runtime.last_committed_seq);
  // Refuses a batch that would pass the top value. Example: base max-1 with two ops fails, since
  // max-1 > max-2.
  if (base > kU64Max - logged.size()) return error_op(EngineError::invalid_operation("engine sequence exhausted"));
  // Example: base 100 with three logged ops numbers them 101, 102 and 103.
  for (std::size_t i = 0; i < logged.size(); ++i) logged[i].seq = base + 1 + i;
  if (Status appended = append_to_log(runtime, logged); !appended) return error_op(std::move(appended.error()));

  // Logged: from here on the commit is applied whole.
  bool labels_changed = false;
  if (plan.registers_labels()) {
    std::unique_lock lock(runtime.labels->mutex);
    for (const WalSeqOp& item : logged) {
      if (!item.op.is<WalOp::EnsureNodeLabel>() && !item.op.is<WalOp::EnsureEdgeLabel>()) continue;
      if (Status applied =
              apply_label_token_op(runtime.labels->registry, runtime.manifest, item.op, runtime.active_wal_generation);
          !applied) {
        // The same tokens were checked on a copy of this registry before logging. The commit is
        // already in the log, so a refusal here goes to internal_fault rather than back to the
        // caller.
        internal_fault("label token checked before logging was refused after it");
      }
      labels_changed = true;
    }
  }
  DegreeDeltaMap deltas;
  auto& edge_states = plan.edge_states();
  for (const WalSeqOp& item : logged) {
    // Label ops were applied to the registry above; only graph ops reach the memtable.
    if (item.op.is<WalOp::EnsureNodeLabel>() || item.op.is<WalOp::EnsureEdgeLabel>()) continue;
    runtime.active_memtable->apply_committed_op(item.op, item.seq);
    if (const auto* edge = item.op.get_if<WalOp::Edge>()) {
      // remember_edge put every touched edge into edge_states, so at() finds it. Setting previous
      // after each op makes a second write to the same edge diff against the first.
      EdgeDegreeFields& previous = edge_states.at(edge->record.id);
      degree_deltas_apply_op(item.op, previous, deltas);
      previous = EdgeDegreeFields::of(edge->record);
    } else if (const auto* del = item.op.get_if<WalOp::DeleteEdge>()) {
      EdgeDegreeFields& previous = edge_states.at(del->id);
      degree_deltas_apply_op(item.op, previous, deltas);
      previous = EdgeDegreeFields::absent();
    }
  }
  // The deltas of the whole commit are folded into the cache once, after every op is applied.
  runtime.active_degree_cache = degree_delta_accumulate(runtime.active_degree_cache, std::move(deltas));

  const SeqNo last = logged.back().seq;
  // raise_to never lowers a counter that is already higher.
  raise_to(counters.next_node_id, plan.next_node());
  raise_to(counters.next_edge_id, plan.next_edge());
  raise_to(counters.engine_seq, last);
  runtime.last_committed_seq = last;
  runtime.published_seq = last;

  // A commit that bound a new label publishes a new catalog; any other commit reuses the current
  // one.
  PublicationLevel level = labels_changed ? PublicationLevel::kNewCatalog : PublicationLevel::kReuseCatalog;
  core_reply::Ids reply{std::move(plan.reply_ids())};
  // A freeze failure still returns the publication level, because the commit is logged and applied
  // by then.
  if (Status frozen = freeze_after_commit(runtime, extensions, level); !frozen) {
    return {error_reply(std::move(frozen.error())), level};
  }
  return {std::move(reply), level};
}

}  // namespace velvaroot
