#include "engine/write/write_commit.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/ext/schema_commit.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/write/edge_lookup.hpp"
#include "engine/write/segment_edge_source.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < value && !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

ExecutedOp refused(EngineError error) {
  return {error_reply(std::move(error)), PublicationLevel::kNone};
}

bool is_label_wal_op(const WalOp& op) noexcept {
  return op.is<WalOp::EnsureNodeLabel>() || op.is<WalOp::EnsureEdgeLabel>();
}

// Label tokens a plan ensures, on top of the registry, while its ops are checked in order. Empty maps cost
// no allocation, which is the common case.
struct PendingTokens {
  std::unordered_map<std::string_view, LabelId> by_name;
  std::unordered_map<LabelId, std::string_view> by_token;

  const LabelId* token_of(std::string_view name) const noexcept {
    auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : &found->second;
  }
  const std::string_view* name_of(LabelId token) const noexcept {
    if (by_token.empty()) return nullptr;
    auto found = by_token.find(token);
    return found == by_token.end() ? nullptr : &found->second;
  }
  void add(std::string_view name, LabelId token) {
    by_name.emplace(name, token);
    by_token.emplace(token, name);
  }
};

Status check_ensure(const LabelTokenMap& registered, PendingTokens& pending, std::string_view name, LabelId token,
                    bool node_space) {
  if (Status valid = validate_label_token_name(name); !valid) return valid;
  if (token == 0) {
    return fail(EngineError::invalid_operation(node_space ? "node label token ID 0 is reserved"
                                                          : "edge-label token ID 0 is reserved"));
  }
  const char* space = node_space ? "node label" : "edge-label";
  std::optional<LabelId> bound = registered.id_of(name);
  if (!bound) {
    if (const LabelId* p = pending.token_of(name)) bound = *p;
  }
  if (bound) {
    if (*bound == token) return {};
    return fail(EngineError::invalid_operation(
        fmt::format("{} token conflict: label '{}' already has label_id {}, not {}", space, name, *bound, token)));
  }
  const std::string* bound_name = registered.name_of(token);
  if (bound_name != nullptr) {
    return fail(EngineError::invalid_operation(fmt::format(
        "{} token conflict: label_id {} is assigned to both '{}' and '{}'", space, token, *bound_name, name)));
  }
  if (const std::string_view* p = pending.name_of(token)) {
    return fail(EngineError::invalid_operation(
        fmt::format("{} token conflict: label_id {} is assigned to both '{}' and '{}'", space, token, *p, name)));
  }
  pending.add(name, token);
  return {};
}

// Everything applying the ops could refuse, decided before they are logged: every ensured pair must be
// registrable, and every record may use only tokens that are registered or ensured by an earlier op.
Status check_label_tokens(const EngineRuntime& runtime, std::span<const WalOp> ops) {
  std::shared_lock lock(runtime.labels->mutex);
  const LabelCatalog& catalog = runtime.labels->registry.catalog;
  PendingTokens node_pending;
  PendingTokens edge_pending;
  // A batch repeats a few labels op after op, and a token once found stays found for the rest of the plan
  // (ensure ops only add): the token found last in each space is not looked up again.
  LabelId node_found = 0;
  LabelId edge_found = 0;
  for (const WalOp& op : ops) {
    if (const auto* node = op.get_if<WalOp::Node>()) {
      if (node->record.labels.empty()) {
        return fail(
            EngineError::invalid_operation(fmt::format("node {} must have at least one label", node->record.id)));
      }
      for (const LabelId id : node->record.labels) {
        if (id != 0 && id == node_found) continue;
        if (catalog.node_labels.name_of(id) == nullptr && node_pending.name_of(id) == nullptr) {
          return fail(EngineError::invalid_operation(
              fmt::format("node label_id {} does not exist in the node label catalog", id)));
        }
        node_found = id;
      }
    } else if (const auto* edge = op.get_if<WalOp::Edge>()) {
      const LabelId id = edge->record.label_id;
      if (id != 0 && id == edge_found) continue;
      if (catalog.edge_labels.name_of(id) == nullptr && edge_pending.name_of(id) == nullptr) {
        return fail(EngineError::invalid_operation(
            fmt::format("edge-label label_id {} does not exist in the edge-label catalog", id)));
      }
      edge_found = id;
    } else if (const auto* ensure = op.get_if<WalOp::EnsureNodeLabel>()) {
      if (Status ok = check_ensure(catalog.node_labels, node_pending, ensure->name, ensure->label_id, true); !ok) {
        return ok;
      }
    } else if (const auto* ensure = op.get_if<WalOp::EnsureEdgeLabel>()) {
      if (Status ok = check_ensure(catalog.edge_labels, edge_pending, ensure->name, ensure->label_id, false); !ok) {
        return ok;
      }
    } else if (op.is<WalOp::BeginAtomicBatch>() || op.is<WalOp::CommitAtomicBatch>()) {
      return fail(EngineError::invalid_operation("commit holds an atomic batch marker"));
    }
  }
  return {};
}

// The committed state of every edge the plan writes or deletes, read once per edge id before logging.
class PreviousEdges {
 public:
  // Ids at or above `first_unused_id` were never committed: they need no lookup.
  PreviousEdges(const EngineRuntime& runtime, EdgeId first_unused_id)
      : runtime_(runtime), first_unused_id_(first_unused_id) {}

  Status collect(std::span<const WalOp> ops) {
    for (const WalOp& op : ops) {
      EdgeId id = 0;
      if (const auto* edge = op.get_if<WalOp::Edge>()) {
        id = edge->record.id;
      } else if (const auto* del = op.get_if<WalOp::DeleteEdge>()) {
        id = del->id;
      } else {
        continue;
      }
      if (id >= first_unused_id_ && id - first_unused_id_ < ops.size()) {
        // A fresh id of this plan: no lookup, and a byte counting its ops instead of a state. Ids the
        // planner allocated are dense from first_unused_id, so the counts stay within the plan's own size.
        // Only an id written again within the plan needs its state carried from op to op.
        const std::size_t slot = id - first_unused_id_;
        if (slot >= fresh_ops_.size()) fresh_ops_.resize(slot + 1, 0);
        if (fresh_ops_[slot] < 2 && ++fresh_ops_[slot] == 2) states_.emplace(id, EdgeDegreeFields::absent());
        continue;
      }
      if (states_.contains(id)) continue;
      if (id >= first_unused_id_) {
        states_.emplace(id, EdgeDegreeFields::absent());
        continue;
      }
      prepare_sources();
      auto found = lookup_edge_across_sources(*runtime_.active_memtable, frozen_, segment_pointers_, id);
      if (!found) return fail(std::move(found.error()));
      states_.emplace(id, *found ? (*found)->degree_fields() : EdgeDegreeFields::absent());
    }
    return {};
  }

  // The state before the op on `id`, which the caller replaces by the state after it.
  EdgeDegreeFields& at(EdgeId id) {
    if (id >= first_unused_id_ && id - first_unused_id_ < fresh_ops_.size() && fresh_ops_[id - first_unused_id_] == 1) {
      // The id's only op: nothing before it, and nothing reads the state after it.
      single_op_ = EdgeDegreeFields::absent();
      return single_op_;
    }
    return states_.at(id);
  }

 private:
  void prepare_sources() {
    if (ready_) return;
    ready_ = true;
    segment_sources_.reserve(runtime_.segments.size());
    for (const auto& segment : runtime_.segments) segment_sources_.emplace_back(segment);
    for (const auto& source : segment_sources_) segment_pointers_.push_back(&source);
    for (const FlushEpoch& epoch : runtime_.frozen) frozen_.push_back(epoch.memtable);
  }

  const EngineRuntime& runtime_;
  EdgeId first_unused_id_;
  bool ready_ = false;
  std::unordered_map<EdgeId, EdgeDegreeFields, IdHash> states_;
  // Ops per fresh id (1, or 2 for more), indexed by id - first_unused_id_.
  std::vector<std::uint8_t> fresh_ops_;
  EdgeDegreeFields single_op_ = EdgeDegreeFields::absent();
  std::vector<SegmentReaderEdgeSource> segment_sources_;
  std::vector<const SegmentEdgeSource*> segment_pointers_;
  std::vector<std::shared_ptr<Memtable>> frozen_;
};

// `ops`: the plan's run, or the same run encoded beforehand (WalEncodedBatch).
template <class Ops>
Status append_to_log(EngineRuntime& runtime, Ops&& ops) {
  if (runtime.wal_mode.is_immediate()) {
    if (!runtime.immediate_writer) return fail(EngineError::invalid_operation("log writer is not open"));
    auto appended = wal_commit_immediate(*runtime.immediate_writer, std::forward<Ops>(ops));
    if (!appended) return fail(std::move(appended.error()));
    return {};
  }
  if (!runtime.group_commit) return fail(EngineError::invalid_operation("log writer is not open"));
  auto appended = runtime.group_commit->commit_append(std::forward<Ops>(ops));
  if (!appended) return fail(std::move(appended.error()));
  return {};
}

// Everything that can refuse the plan before a byte is logged, first failure first.
Status check_before_logging(const EngineRuntime& runtime, std::span<const WalOp> ops, PreviousEdges& previous) {
  if (Status checked = check_label_tokens(runtime, ops); !checked) return checked;
  // The schemas of the labels the plan writes; a refused plan takes no ids (the counters are published only
  // by a commit that succeeds), so the next write is given them again.
  if (Status valid = check_commit_schemas(runtime, ops); !valid) return valid;
  return previous.collect(ops);
}

// Runs the checks before logging beside the encoding of the plan's frames, which only reads the ops, so a
// large batch's encoding does not wait for checks that nearly always pass. Pool tasks must not throw, so
// a fault is carried out and raised here; a refusal of the checks drops the frames.
Status check_while_encoding(const EngineRuntime& runtime, WalOpRun run, PreviousEdges& previous,
                            WalEncodedBatch& encoded) {
  Status checked;
  std::exception_ptr faults[2];
  cpu_thread_pool().fork_join(
      [&] {
        try {
          checked = check_before_logging(runtime, run.ops, previous);
        } catch (...) {
          faults[0] = std::current_exception();
        }
      },
      [&] {
        try {
          encoded = WalEncodedBatch::encode(run);
        } catch (...) {
          faults[1] = std::current_exception();
        }
      });
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  if (!checked) encoded = WalEncodedBatch();
  return checked;
}

// Below this many degree changes (counted as two per edge op, what a new edge gives) a commit fills the
// degree cache after the memtable, on its own thread.
constexpr std::size_t kConcurrentDegreeMinDeltas = 4096;

// Applies logged ops to the registry, the active memtable and the degree bookkeeping. Returns whether
// label tokens were registered. Throws nothing itself; a failure is the caller's to make sticky.
Result<bool> apply_logged(EngineRuntime& runtime, WalOpRun logged, PreviousEdges& previous) {
  bool labels_changed = false;
  const bool any_label = std::any_of(logged.ops.begin(), logged.ops.end(), is_label_wal_op);
  if (any_label) {
    std::unique_lock lock(runtime.labels->mutex);
    for (const WalOp& op : logged.ops) {
      if (!is_label_wal_op(op)) continue;
      Status applied =
          apply_label_token_op(runtime.labels->registry, runtime.manifest, op, runtime.active_wal_generation);
      if (!applied) return fail(std::move(applied.error()));
      labels_changed = true;
    }
  }
  // The degree effect of each edge op depends only on the edge's version before it, never on the
  // memtable.
  DegreeDeltaList deltas;
  const auto edge_ops =
      static_cast<std::size_t>(std::count_if(logged.ops.begin(), logged.ops.end(), [](const WalOp& op) {
        return op.is<WalOp::Edge>() || op.is<WalOp::DeleteEdge>();
      }));
  const auto gather_deltas = [&] {
    // A new edge gives two entries, one per endpoint, which is what a load writes. Sized from the ops
    // held, the list is not regrown by doubling on every large batch (updates and time-bounded edges may
    // still grow it).
    deltas.entries.reserve(2 * edge_ops);
    for (const WalOp& op : logged.ops) {
      if (const auto* edge = op.get_if<WalOp::Edge>()) {
        EdgeDegreeFields& state = previous.at(edge->record.id);
        degree_deltas_apply_op(op, state, deltas);
        state = EdgeDegreeFields::of(edge->record);
      } else if (const auto* del = op.get_if<WalOp::DeleteEdge>()) {
        EdgeDegreeFields& state = previous.at(del->id);
        degree_deltas_apply_op(op, state, deltas);
        state = EdgeDegreeFields::absent();
      }
    }
  };
  // The log holds its own bytes by now, so the records move into the memtable instead of being copied.
  // Label ops change nothing there.
  const auto to_memtable = [&] { runtime.active_memtable->apply_committed_batch(logged); };
  const auto to_degrees = [&] {
    runtime.active_degree_cache = degree_delta_accumulate(runtime.active_degree_cache, std::move(deltas));
  };
  if (2 * edge_ops < kConcurrentDegreeMinDeltas) {
    gather_deltas();
    to_memtable();
    to_degrees();
    return labels_changed;
  }
  // The degree cache and the memtable share nothing: a large batch fills them side by side, the deltas
  // gathered on the degree side while the records move into the memtable. That is safe over the same ops
  // because applying takes over a record's properties and writes only its sequence, and the gathering
  // reads neither (only ids, endpoints, times and weight). Pool tasks must not throw, so a fault is
  // carried out and raised here.
  std::exception_ptr faults[2];
  const auto guarded = [](auto&& body, std::exception_ptr& fault) {
    try {
      body();
    } catch (...) {
      fault = std::current_exception();
    }
  };
  const auto degree_side = [&] {
    gather_deltas();
    to_degrees();
  };
  cpu_thread_pool().fork_join([&] { guarded(to_memtable, faults[0]); }, [&] { guarded(degree_side, faults[1]); });
  for (const std::exception_ptr& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
  return labels_changed;
}

void publish_counters(EngineRuntime& runtime, const PlannedWrite& plan) {
  EngineCounters& counters = *runtime.counters;
  if (plan.counters.next_node_id != plan.counters_before.next_node_id) {
    raise_to(counters.next_node_id, plan.counters.next_node_id);
  }
  if (plan.counters.next_edge_id != plan.counters_before.next_edge_id) {
    raise_to(counters.next_edge_id, plan.counters.next_edge_id);
  }
}

// Flush control after a write that took effect. Its failure is not the write's: it is kept for the next
// write request.
void run_flush_control(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                       PublicationLevel& level) {
  AfterAppendGuard(runtime).run(AfterAppendGuard::Step::FlushControl,
                                [&] { return freeze_after_commit(runtime, extensions, level); });
}

std::mutex g_fault_hook_mutex;
AfterAppendFaultHook g_fault_hook;
// Read by every commit; the mutex is taken only while a test has a hook set.
std::atomic<bool> g_fault_hook_set{false};

void run_fault_hook(AfterAppendGuard::Step step) {
  if (!g_fault_hook_set.load(std::memory_order_acquire)) return;
  AfterAppendFaultHook hook;
  {
    std::lock_guard lock(g_fault_hook_mutex);
    hook = g_fault_hook;
  }
  if (hook) hook(step);
}

}  // namespace

void set_after_append_fault_hook(AfterAppendFaultHook hook) {
  std::lock_guard lock(g_fault_hook_mutex);
  g_fault_hook = std::move(hook);
  g_fault_hook_set.store(static_cast<bool>(g_fault_hook), std::memory_order_release);
}

Status AfterAppendGuard::attempt(Step step, FunctionRef<Status()> body) {
  try {
    run_fault_hook(step);
    return body();
  } catch (const std::exception& fault) {
    return fail(EngineError::internal_fault(fault.what()));
  } catch (...) {
    return fail(EngineError::internal_fault("unknown exception"));
  }
}

void AfterAppendGuard::run(Step step, FunctionRef<Status()> body) {
  Status done = attempt(step, body);
  if (!done && !runtime_.deferred_write_error) runtime_.deferred_write_error = std::move(done.error());
}

bool AfterAppendGuard::run_apply(FunctionRef<Status()> body) {
  Status applied = [&]() -> Status {
    try {
      run_fault_hook(Step::Apply);
      return body();
    } catch (const std::exception& fault) {
      return fail(EngineError::internal_fault(fmt::format("applying a logged commit failed: {}", fault.what())));
    } catch (...) {
      return fail(EngineError::internal_fault("applying a logged commit failed: unknown exception"));
    }
  }();
  if (applied) return true;
  runtime_.write_path_failure = EngineError::internal_fault(fmt::format(
      "write path stopped: a logged commit could not be applied ({}); reopen the database", applied.error().display()));
  return false;
}

ExecutedOp AfterAppendGuard::done(CoreWriteReply reply, PublicationLevel level) {
  return ExecutedOp{std::move(reply), level, /*durable=*/true};
}

PlannedWrite begin_planned_write(const EngineRuntime& runtime) {
  PlannedWrite plan;
  plan.counters_before.next_node_id = runtime.counters->next_node_id.load(std::memory_order_acquire);
  plan.counters_before.next_edge_id = runtime.counters->next_edge_id.load(std::memory_order_acquire);
  plan.counters = plan.counters_before;
  return plan;
}

Result<NodeId> allocate_node_id(WriteCounters& counters) {
  if (counters.next_node_id == kU64Max) return fail(EngineError::invalid_operation("node id counter overflow"));
  return counters.next_node_id++;
}

Result<EdgeId> allocate_edge_id(WriteCounters& counters) {
  if (counters.next_edge_id == kU64Max) return fail(EngineError::invalid_operation("edge id counter overflow"));
  return counters.next_edge_id++;
}

std::optional<EngineError> take_write_refusal(EngineRuntime& runtime) {
  if (runtime.write_path_failure) return runtime.write_path_failure;
  if (runtime.deferred_write_error) {
    std::optional<EngineError> error = std::move(runtime.deferred_write_error);
    runtime.deferred_write_error.reset();
    return error;
  }
  return std::nullopt;
}

ExecutedOp commit_planned_write(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                                PlannedWrite&& plan) {
  if (runtime.write_path_failure) return refused(*runtime.write_path_failure);
  PublicationLevel level = PublicationLevel::kNone;

  if (plan.ops.empty()) {
    publish_counters(runtime, plan);
    if (plan.run_flush_control) run_flush_control(runtime, extensions, level);
    return {std::move(plan.reply), level};
  }

  // The sequences the ops take if the plan is logged: nothing but this thread moves them.
  EngineCounters& counters = *runtime.counters;
  const SeqNo base = std::max(counters.engine_seq.load(), runtime.last_committed_seq);
  const bool exhausted = base > kU64Max - plan.ops.size();
  // The plan's own list is logged and applied: a batch's ops, the largest object of a write, are held once.
  const WalOpRun logged{exhausted ? 0 : base + 1, plan.ops};

  // 1. Everything that can refuse the plan, before a byte is logged; a large batch's frames are encoded
  // beside it.
  PreviousEdges previous(runtime, runtime.counters->next_edge_id.load(std::memory_order_acquire));
  std::optional<WalEncodedBatch> encoded;
  if (!exhausted && plan.ops.size() >= kWalParallelEncodeMinOps) {
    encoded.emplace();
    if (Status checked = check_while_encoding(runtime, logged, previous, *encoded); !checked) {
      return refused(std::move(checked.error()));
    }
  } else if (Status checked = check_before_logging(runtime, plan.ops, previous); !checked) {
    return refused(std::move(checked.error()));
  }

  // 2. Sequences and the log. The last moment an interrupted caller's write can still be refused whole:
  // once logged it is applied whole, whatever the caller asks.
  if (exhausted) return refused(EngineError::invalid_operation("engine sequence exhausted"));
  if (Status go_on = check_stop(); !go_on) return refused(std::move(go_on.error()));
  const StopShield logged_runs_to_its_end;
  Status appended = encoded ? append_to_log(runtime, std::move(*encoded)) : append_to_log(runtime, logged);
  encoded.reset();
  if (!appended) return refused(std::move(appended.error()));

  // 3. Logged: the write has happened. From here on the commit is applied whole, or the write path stops;
  // either way the caller is told the write is done.
  AfterAppendGuard committed(runtime);
  const SeqNo last = base + plan.ops.size();
  bool labels_changed = false;
  const bool applied = committed.run_apply([&]() -> Status {
    auto done = apply_logged(runtime, logged, previous);
    if (!done) return fail(std::move(done.error()));
    labels_changed = *done;
    return {};
  });
  // The records moved into the memtable; the moved-from list goes before flush control, not with the
  // plan, since a freeze may start a flush beside it.
  std::vector<WalOp>().swap(plan.ops);
  // Whatever part was applied is in memory at these sequences; readers and later sequence numbers must
  // agree with it either way.
  raise_to(counters.engine_seq, last);
  runtime.last_committed_seq = last;
  runtime.published_seq = last;
  publish_counters(runtime, plan);
  if (!applied) return committed.done(std::move(plan.reply), PublicationLevel::kNewCatalog);
  level = (labels_changed || plan.new_label_tokens) ? PublicationLevel::kNewCatalog : PublicationLevel::kReuseCatalog;

  // 4. Flush control.
  if (plan.run_flush_control) run_flush_control(runtime, extensions, level);
  return committed.done(std::move(plan.reply), level);
}

}  // namespace velvaroot
