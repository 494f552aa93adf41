// The coordinator: the one thread per open database that executes every change, one at a time, in the
// order the changes were queued.
//
// Callers wrap a change as a CoreWriteOp, queue it with DatabaseEngine::submit_core_write_request and block
// on a one-shot reply channel until the coordinator answers. Between requests the coordinator takes in the
// work that the background flush worker and compaction thread have finished. Reads never come here.
//
// Locking: the queue state below lives under the engine's queue mutex, with one condition variable for
// every wait on it, broadcast after every change that can end a wait. The runtime mutex may be held while
// the queue mutex is taken, never the other way round; the coordinator releases the runtime mutex before
// it waits.
#pragma once

#include <array>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "common/interrupt.hpp"
#include "common/records.hpp"
#include "engine/manifest/manifest_records.hpp"
#include "engine/read/read_view.hpp"
#include "segment/segment_info.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

class DatabaseEngine;
struct EngineRuntime;

// Payloads owned by the subsystems above the core (write path, transactions, schemas, pruning,
// compaction). The queue only moves them from the caller to the executor.
struct GraphPatchRequest;
struct GraphPatchResult;
class StagedTxn;
struct TxnCommitResult;
struct PruneResult;
struct NodeSchemaRequest;
struct EdgeSchemaRequest;
struct GraphSchemaRequest;
struct GraphSchemaAlterRequest;
struct NodeSchemaInfo;
struct EdgeSchemaInfo;
struct GraphSchemaResult;
struct NodePropertyIndexInfo;
struct EdgePropertyIndexInfo;
struct CompactionStats;

// Outstanding requests (queued plus the one executing) the queue admits; further submitters block.
inline constexpr std::uint64_t kCoreWriteQueueCapacity = 1024;

// ---------------------------------------------------------------------------------------------------
// Request kinds. Each op declares its kind once, in its `traits` member: the name diagnostics print,
// whether write admission applies, and who executes it. The coordinator and the engine's services tell
// kinds apart only through these declarations, never through the alternative order of CoreWriteOp, so a
// new kind is a new struct with its traits plus its alternative in CoreWriteOp.

// Whether write admission (back-pressure) applies before the request runs.
enum class Admission : std::uint8_t {
  // Never held back: label ensures, catalogue, policy and maintenance requests, failure notices. They
  // change no data a memtable holds, or they are what relieves the pressure.
  kFree,
  // Data-changing: deferred or refused while the write path is over its memory limits.
  kWrite,
};

// Who executes the request.
enum class Executor : std::uint8_t {
  // The planner write path (execute_write_request), under the runtime mutex.
  kWritePath,
  // Write transaction commits (execute_txn_request), under the runtime mutex.
  kTxn,
  // Prune policies (execute_policy_request), under the runtime mutex.
  kPolicies,
  // Secondary index declarations and failure notices (execute_index_request), under the runtime mutex.
  kIndexes,
  // Schema publication and drops (execute_schema_request), under the runtime mutex.
  kSchemas,
  // The core's own numbered ops (commit_ops), under the runtime mutex.
  kCoreOps,
  // The coordinator itself: makes what the log holds durable.
  kSync,
  // The coordinator itself: enters ingest mode under the runtime mutex.
  kIngestMode,
  // EngineServices::execute_maintenance, without the runtime mutex (it waits for the flush worker).
  kMaintenance,
};

struct RequestTraits {
  // The kind name ("UpsertNode", "Sync", ...), as diagnostics print it.
  const char* name = "";
  Admission admission = Admission::kFree;
  Executor executor = Executor::kWritePath;
};

// ---------------------------------------------------------------------------------------------------
// Operations.

namespace core_op {

struct EnsureNodeLabel {
  static constexpr RequestTraits traits{"EnsureNodeLabel", Admission::kFree, Executor::kWritePath};
  std::string name;
};
struct EnsureEdgeLabel {
  static constexpr RequestTraits traits{"EnsureEdgeLabel", Admission::kFree, Executor::kWritePath};
  std::string name;
};
struct UpsertNode {
  static constexpr RequestTraits traits{"UpsertNode", Admission::kWrite, Executor::kWritePath};
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
};
struct AddNodeLabel {
  static constexpr RequestTraits traits{"AddNodeLabel", Admission::kWrite, Executor::kWritePath};
  NodeId node_id = 0;
  std::string label;
};
struct RemoveNodeLabel {
  static constexpr RequestTraits traits{"RemoveNodeLabel", Admission::kWrite, Executor::kWritePath};
  NodeId node_id = 0;
  std::string label;
};
struct UpsertEdge {
  static constexpr RequestTraits traits{"UpsertEdge", Admission::kWrite, Executor::kWritePath};
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  PropMap props;
  float weight = 1.0f;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
};
struct BatchUpsertNodes {
  static constexpr RequestTraits traits{"BatchUpsertNodes", Admission::kWrite, Executor::kWritePath};
  std::vector<UpsertNode> nodes;
};
struct BatchUpsertEdges {
  static constexpr RequestTraits traits{"BatchUpsertEdges", Admission::kWrite, Executor::kWritePath};
  std::vector<UpsertEdge> edges;
};
struct DeleteNode {
  static constexpr RequestTraits traits{"DeleteNode", Admission::kWrite, Executor::kWritePath};
  NodeId node_id = 0;
};
struct DeleteEdge {
  static constexpr RequestTraits traits{"DeleteEdge", Admission::kWrite, Executor::kWritePath};
  EdgeId edge_id = 0;
};
struct InvalidateEdge {
  static constexpr RequestTraits traits{"InvalidateEdge", Admission::kWrite, Executor::kWritePath};
  EdgeId edge_id = 0;
  std::int64_t valid_to = 0;
};
struct GraphPatch {
  static constexpr RequestTraits traits{"GraphPatch", Admission::kWrite, Executor::kWritePath};
  // Owned by the request: the executor moves the inputs out.
  std::shared_ptr<GraphPatchRequest> patch;
};
struct CommitTxn {
  static constexpr RequestTraits traits{"CommitTxn", Admission::kWrite, Executor::kTxn};
  std::shared_ptr<StagedTxn> txn;
  // Reply with the view published right after this commit.
  bool want_read_view = false;
};
struct Prune {
  static constexpr RequestTraits traits{"Prune", Admission::kWrite, Executor::kWritePath};
  std::optional<std::int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
};
struct SetPrunePolicy {
  static constexpr RequestTraits traits{"SetPrunePolicy", Admission::kFree, Executor::kPolicies};
  std::string name;
  PrunePolicy policy;
};
struct RemovePrunePolicy {
  static constexpr RequestTraits traits{"RemovePrunePolicy", Admission::kFree, Executor::kPolicies};
  std::string name;
};
struct SetNodeSchema {
  static constexpr RequestTraits traits{"SetNodeSchema", Admission::kFree, Executor::kSchemas};
  std::shared_ptr<const NodeSchemaRequest> request;
};
struct DropNodeSchema {
  static constexpr RequestTraits traits{"DropNodeSchema", Admission::kFree, Executor::kSchemas};
  std::string label;
};
struct SetEdgeSchema {
  static constexpr RequestTraits traits{"SetEdgeSchema", Admission::kFree, Executor::kSchemas};
  std::shared_ptr<const EdgeSchemaRequest> request;
};
struct DropEdgeSchema {
  static constexpr RequestTraits traits{"DropEdgeSchema", Admission::kFree, Executor::kSchemas};
  std::string label;
};
struct SetGraphSchema {
  static constexpr RequestTraits traits{"SetGraphSchema", Admission::kFree, Executor::kSchemas};
  std::shared_ptr<const GraphSchemaRequest> request;
};
struct AlterGraphSchema {
  static constexpr RequestTraits traits{"AlterGraphSchema", Admission::kFree, Executor::kSchemas};
  std::shared_ptr<const GraphSchemaAlterRequest> request;
};
struct DropGraphSchema {
  static constexpr RequestTraits traits{"DropGraphSchema", Admission::kFree, Executor::kSchemas};
};
struct EnsureNodePropertyIndex {
  static constexpr RequestTraits traits{"EnsureNodePropertyIndex", Admission::kFree, Executor::kIndexes};
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};
struct DropNodePropertyIndex {
  static constexpr RequestTraits traits{"DropNodePropertyIndex", Admission::kFree, Executor::kIndexes};
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};
struct EnsureEdgePropertyIndex {
  static constexpr RequestTraits traits{"EnsureEdgePropertyIndex", Admission::kFree, Executor::kIndexes};
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};
struct DropEdgePropertyIndex {
  static constexpr RequestTraits traits{"DropEdgePropertyIndex", Admission::kFree, Executor::kIndexes};
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};
struct ReportSecondaryIndexFailure {
  static constexpr RequestTraits traits{"ReportSecondaryIndexFailure", Admission::kFree, Executor::kIndexes};
  // Position of the index target's variant: 0 node property, 1 edge property, 2 node field index, 3 edge
  // field index.
  std::uint8_t target_kind = 0;
  std::uint64_t index_id = 0;
  std::optional<EngineError> error;
};
struct Sync {
  static constexpr RequestTraits traits{"Sync", Admission::kFree, Executor::kSync};
};
struct Flush {
  static constexpr RequestTraits traits{"Flush", Admission::kFree, Executor::kMaintenance};
};
struct BeginIngest {
  static constexpr RequestTraits traits{"BeginIngest", Admission::kFree, Executor::kIngestMode};
};
struct EndIngest {
  static constexpr RequestTraits traits{"EndIngest", Admission::kFree, Executor::kMaintenance};
};
struct Compact {
  static constexpr RequestTraits traits{"Compact", Admission::kFree, Executor::kMaintenance};
};
// The engine core's own least write: the ops are numbered, logged as one commit (a frame, or an atomic
// batch for several) and applied to the active memtable with their degree changes. This is the seam the
// write path submits its planned ops through. A node or edge id of 0 is assigned from the id counters; an
// ensure-label op with token 0 takes the name's token, registering the next one when the name is new.
// Replies Ids: per op, the node or edge id, the label token, or the deleted id.
struct CommitOps {
  static constexpr RequestTraits traits{"CommitOps", Admission::kWrite, Executor::kCoreOps};
  std::vector<WalOp> ops;
};

}  // namespace core_op

using CoreWriteOp =
    std::variant<core_op::EnsureNodeLabel, core_op::EnsureEdgeLabel, core_op::UpsertNode, core_op::AddNodeLabel,
                 core_op::RemoveNodeLabel, core_op::UpsertEdge, core_op::BatchUpsertNodes, core_op::BatchUpsertEdges,
                 core_op::DeleteNode, core_op::DeleteEdge, core_op::InvalidateEdge, core_op::GraphPatch,
                 core_op::CommitTxn, core_op::Prune, core_op::SetPrunePolicy, core_op::RemovePrunePolicy,
                 core_op::SetNodeSchema, core_op::DropNodeSchema, core_op::SetEdgeSchema, core_op::DropEdgeSchema,
                 core_op::SetGraphSchema, core_op::AlterGraphSchema, core_op::DropGraphSchema,
                 core_op::EnsureNodePropertyIndex, core_op::DropNodePropertyIndex,
                 core_op::EnsureEdgePropertyIndex, core_op::DropEdgePropertyIndex,
                 core_op::ReportSecondaryIndexFailure, core_op::Sync, core_op::Flush, core_op::BeginIngest,
                 core_op::EndIngest, core_op::Compact, core_op::CommitOps>;

template <class Op>
concept DeclaredRequest = requires {
  { Op::traits } -> std::same_as<const RequestTraits&>;
};

namespace detail {
template <class Variant>
struct RequestTraitsTable;
template <class... Ops>
struct RequestTraitsTable<std::variant<Ops...>> {
  static_assert((DeclaredRequest<Ops> && ...), "every request kind declares its RequestTraits");
  static constexpr std::array<RequestTraits, sizeof...(Ops)> traits{Ops::traits...};
};
}  // namespace detail

// The declarations of every kind, one per CoreWriteOp alternative.
inline constexpr const auto& kRequestTraits = detail::RequestTraitsTable<CoreWriteOp>::traits;

// The declaration of the op's kind.
constexpr const RequestTraits& request_traits(const CoreWriteOp& op) noexcept { return kRequestTraits[op.index()]; }

// The op's kind name ("UpsertNode", "Sync", ...), for diagnostics.
constexpr const char* core_write_kind_name(const CoreWriteOp& op) noexcept { return request_traits(op).name; }

// Whether write admission (back-pressure) applies to the op, as its kind declares.
constexpr bool core_write_needs_admission(const CoreWriteOp& op) noexcept {
  return request_traits(op).admission == Admission::kWrite;
}

// ---------------------------------------------------------------------------------------------------
// Replies. The alternative order of CoreWriteReply is the reply-kind order.

namespace core_reply {

struct LabelId {
  velvaroot::LabelId id = 0;
};
struct Id {
  std::uint64_t id = 0;
};
struct Ids {
  std::vector<std::uint64_t> ids;
};
struct Unit {};
struct OptionalEdge {
  std::optional<EdgeRecord> edge;
};
struct PatchResult {
  std::shared_ptr<const GraphPatchResult> result;
};
struct TxnCommit {
  std::shared_ptr<const TxnCommitResult> result;
};
struct TxnCommitWithView {
  std::shared_ptr<const TxnCommitResult> result;
  std::shared_ptr<const ReadView> view;
};
struct Prune {
  std::shared_ptr<const PruneResult> result;
};
struct Bool {
  bool value = false;
};
struct NodeSchema {
  std::shared_ptr<const NodeSchemaInfo> info;
};
struct EdgeSchema {
  std::shared_ptr<const EdgeSchemaInfo> info;
};
struct GraphSchema {
  std::shared_ptr<const GraphSchemaResult> result;
};
struct NodePropertyIndex {
  std::shared_ptr<const NodePropertyIndexInfo> info;
};
struct EdgePropertyIndex {
  std::shared_ptr<const EdgePropertyIndexInfo> info;
};
struct Segment {
  std::optional<SegmentInfo> segment;
};
struct Compaction {
  // Null when nothing was compacted.
  std::shared_ptr<const CompactionStats> stats;
};
struct Error {
  EngineError error;
};

}  // namespace core_reply

using CoreWriteReply =
    std::variant<core_reply::LabelId, core_reply::Id, core_reply::Ids, core_reply::Unit, core_reply::OptionalEdge,
                 core_reply::PatchResult, core_reply::TxnCommit, core_reply::TxnCommitWithView, core_reply::Prune,
                 core_reply::Bool, core_reply::NodeSchema, core_reply::EdgeSchema, core_reply::GraphSchema,
                 core_reply::NodePropertyIndex, core_reply::EdgePropertyIndex, core_reply::Segment,
                 core_reply::Compaction, core_reply::Error>;

inline CoreWriteReply error_reply(EngineError error) { return core_reply::Error{std::move(error)}; }

// A reply the caller cannot take: of another kind than its request answers with, or without the result
// its kind carries. The executor and the caller disagree about the request, which no input can cause: an
// internal fault whose text says what the caller expected. Every facade unwraps through here, so this one
// place decides how such a fault reaches the caller.
std::unexpected<EngineError> unexpected_reply(std::string_view what);

// The reply of the kind the caller expects, or its Error; any other kind is unexpected_reply(what).
template <class Expected>
Result<Expected> expect_reply(CoreWriteReply&& reply,
                              std::string_view what = "coordinator reply has an unexpected kind") {
  if (auto* value = std::get_if<Expected>(&reply)) return std::move(*value);
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  return unexpected_reply(what);
}

// expect_reply for the requests that answer with Unit.
inline Status expect_unit_reply(CoreWriteReply&& reply, std::string_view what) {
  if (auto done = expect_reply<core_reply::Unit>(std::move(reply), what); !done) return fail(std::move(done.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------------
// One-shot reply channel: the coordinator sends at most one reply; a sender dropped without sending
// closes the channel, which the caller reports as "coordinator thread died".

namespace detail {
struct ReplySlot;
}

class ReplyReceiver;

class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Delivers the reply and wakes the receiver; never blocks. A receiver that has gone away is ignored.
  void send(CoreWriteReply reply);
  // Closes the channel without a reply (the receiver sees none); no-op after send.
  void close() noexcept;
  explicit operator bool() const noexcept { return slot_ != nullptr; }

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  std::shared_ptr<detail::ReplySlot> slot_;
};

// What a waiter for a reply expects to wait for, which sets how long it polls before it sleeps.
enum class ReplyWait : std::uint8_t {
  // The coordinator's own work: a small write is answered within microseconds.
  HandOff,
  // A file sync too (immediate mode): tens to hundreds of microseconds.
  FileSync,
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;

  // Blocks without time limit until a reply arrives (returned) or the channel closes (none).
  std::optional<CoreWriteReply> wait(ReplyWait expected = ReplyWait::HandOff);

 private:
  friend std::pair<ReplySender, ReplyReceiver> make_reply_channel();
  std::shared_ptr<detail::ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

// ---------------------------------------------------------------------------------------------------
// Queue entries and queue state.

// Identity of a queued secondary-index failure notice: the same failure is queued at most once at a time.
struct SecondaryIndexFailureKey {
  // 2 * target kind, plus 1 when a reason is present.
  std::uint8_t code = 0;
  std::uint64_t index_id = 0;
  std::optional<std::string> reason;
  friend auto operator<=>(const SecondaryIndexFailureKey&, const SecondaryIndexFailureKey&) = default;
  friend bool operator==(const SecondaryIndexFailureKey&, const SecondaryIndexFailureKey&) = default;
};

// The notice's key: a reason is present unless the error is absent or says a file does not exist; for
// field-index targets (2, 3) the reason is the compound-unavailable reason of the error text.
SecondaryIndexFailureKey make_secondary_index_failure_key(std::uint8_t target_kind, std::uint64_t index_id,
                                                          const std::optional<EngineError>& error);

struct CoreWriteRequest {
  // Empty for a failure notice, which nobody waits for.
  ReplySender reply;
  std::optional<SecondaryIndexFailureKey> failure_key;
  CoreWriteOp op;
  // The submitting call's own stop flag (Ctrl-C): a data write answers to it until it is logged. The
  // caller waits for the reply, so the flag outlives the request's execution.
  const StopFlag* caller_stop = nullptr;
};

// Lifecycle and queue fields, all under DatabaseEngine's queue mutex.
struct CoordinatorQueueState {
  std::deque<CoreWriteRequest> queue;
  std::uint64_t queue_capacity = kCoreWriteQueueCapacity;
  // No new request or compaction gate holder is accepted.
  bool intake_stopped = false;
  // A close sequence is running (set with intake_stopped, cleared when closed is set).
  bool closing = false;
  bool closed = false;
  // An exclusive compaction holds the engine.
  bool compaction_gate = false;
  bool wake_requested = false;
  bool stop_requested = false;
  bool coordinator_exited = false;
  // A request has been taken off the queue and is executing or held deferred.
  bool coordinator_busy = false;
  // The coordinator thread ended abnormally: every queued and later request is refused.
  bool coordinator_died = false;
  std::uint64_t completion_generation = 0;
  // Requests queued or executing, plus one for an exclusive compaction in progress.
  std::uint64_t pending_operations = 0;
  // Requests queued or executing.
  std::uint64_t pending_requests = 0;
  std::set<SecondaryIndexFailureKey> failure_keys;
  // Segment installed per flush epoch, for the flush request waiting for it. Bounded: the oldest epochs'
  // entries are dropped first, since a flush request waits for the newest epoch it created.
  std::map<std::uint64_t, SegmentInfo> completed_flushes;
};

// Entries of completed_flushes kept at most.
inline constexpr std::size_t kCompletedFlushesKept = 1024;

// ---------------------------------------------------------------------------------------------------
// What the coordinator asks of the subsystems it dispatches to (write path, catalogue operations, flush
// control, compaction). One implementation is wired in at open; tests substitute their own.

// The executor's answer for one request and the publication it needs.
struct ExecutedOp {
  CoreWriteReply reply;
  PublicationLevel level = PublicationLevel::kNone;
  // The op's write reached the log: a fault in publishing it is not the write's (AfterAppendGuard).
  bool durable = false;
};

// Write admission's verdict for a data-changing request.
struct WriteAdmission {
  enum class Verdict : std::uint8_t { kProceed, kDefer, kFail };
  Verdict verdict = Verdict::kProceed;
  // Publication already needed (a freeze happened).
  PublicationLevel level = PublicationLevel::kNone;
  // For kFail.
  std::optional<EngineError> error;
};

// What one take-in of finished background work found.
struct BackgroundIntake {
  bool taken_in = false;
  PublicationLevel level = PublicationLevel::kNone;
  // (flush epoch id, installed segment) for each flush applied.
  std::vector<std::pair<std::uint64_t, SegmentInfo>> installed;
};

class EngineServices {
 public:
  virtual ~EngineServices() = default;

  // Executes one op of the planner write path, the catalogue, index, policy and failure-notice kinds, on
  // the coordinator thread under the runtime mutex.
  virtual ExecutedOp execute(EngineRuntime& runtime, CoreWriteOp& op) = 0;
  // Flush, EndIngest and Compact: on the coordinator thread without the runtime mutex (they wait for the
  // flush worker); they publish what they change themselves.
  virtual CoreWriteReply execute_maintenance(DatabaseEngine& engine, CoreWriteOp& op) = 0;
  // Write admission of a data-changing request, under the runtime mutex.
  virtual WriteAdmission check_write_backpressure(DatabaseEngine& engine, EngineRuntime& runtime) = 0;
  // Applies the flush events that have arrived and a finished background compaction, under the runtime
  // mutex. Errors are printed, not returned.
  virtual BackgroundIntake take_in_background_work(EngineRuntime& runtime) = 0;

  // Close, graceful: applies arrived flush events, flushes every memtable into segments and waits for
  // them, finishes a running background compaction, stops the flush worker (applying what it returns)
  // and the index builder. Returns the error of the flush.
  virtual Status close_flush_everything(EngineRuntime& runtime) = 0;
  // Close, forced or on release: stops a running background compaction without finishing it, applies
  // arrived flush events, stops the flush worker and the index builder. Memtables stay in the log.
  virtual void close_stop_background(EngineRuntime& runtime) = 0;
  // The recorded background flush failure as its error, marking it reported.
  virtual std::optional<EngineError> take_bg_flush_failure(EngineRuntime& runtime) = 0;
  // Final teardown of background work: finish compaction, drain and stop the flush worker (its events
  // discarded), stop the index builder.
  virtual void drop_background(EngineRuntime& runtime) = 0;
};

// The coordinator thread's body. Holds `engine` until its loop ends.
void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine);

// Takes in finished background work and publishes at the level it needs; true when something was taken in.
bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine);

}  // namespace velvaroot
