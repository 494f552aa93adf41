#include "engine/write/wal_replay.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/interrupt.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"

namespace velvaroot {

namespace {

bool is_marker(const WalOp& op) noexcept {
  return op.is<WalOp::BeginAtomicBatch>() || op.is<WalOp::CommitAtomicBatch>();
}

// The edge id of an edge upsert or deletion; nullopt for every other op.
std::optional<EdgeId> edge_op_id(const WalOp& op) noexcept {
  if (const auto* edge = op.get_if<WalOp::Edge>()) return edge->record.id;
  if (const auto* del = op.get_if<WalOp::DeleteEdge>()) return del->id;
  return std::nullopt;
}

bool is_label_op(const WalOp& op) noexcept {
  return op.is<WalOp::EnsureNodeLabel>() || op.is<WalOp::EnsureEdgeLabel>();
}

// Applies the collected ops of one generation in file order.
class Replayer {
 public:
  Replayer(const WalReplayContext& context, LabelRegistry& registry, SeqNo& highest_seq, std::uint64_t generation)
      : context_(context),
        registry_(registry),
        highest_seq_(highest_seq),
        generation_(generation),
        memtable_(Memtable::create()) {}

  Status run(std::vector<WalSeqOp>& ops) {
    // The reader hands over complete units only, so the stops below are a second line of defence: they
    // keep a malformed unit out of the memtable whatever the reader let through. An interrupted open
    // stops here too: the memtable being built is dropped and no file has been changed yet.
    StopPoll interrupt_poll;
    for (WalSeqOp& item : ops) {
      if (Status go_on = interrupt_poll.tick(); !go_on) return go_on;
      if (const auto* begin = item.op.get_if<WalOp::BeginAtomicBatch>()) {
        if (batch_open_ || begin->op_count < 2 || begin->first_seq == 0) break;
        batch_open_ = true;
        batch_first_seq_ = begin->first_seq;
        batch_op_count_ = begin->op_count;
        batch_.clear();
      } else if (const auto* commit = item.op.get_if<WalOp::CommitAtomicBatch>()) {
        if (!batch_open_) break;
        batch_open_ = false;
        if (commit->first_seq != batch_first_seq_ || commit->op_count != batch_op_count_ ||
            batch_.size() != batch_op_count_ || !batch_sequences_consecutive()) {
          break;
        }
        if (auto ok = apply_batch(); !ok) return ok;
        batch_.clear();
      } else if (batch_open_) {
        if (batch_.size() == batch_op_count_) break;
        batch_.push_back(std::move(item));
      } else {
        if (auto ok = apply_plain(item.seq, std::move(item.op)); !ok) return ok;
      }
    }
    return {};
  }

  WalReplayResult finish(std::uint64_t valid_length) {
    WalReplayResult result;
    result.memtable = std::move(memtable_);
    result.valid_length = valid_length;
    std::shared_ptr<const DegreeCache> cache = DegreeCache::new_empty();
    if (!deltas_.empty()) {
      DegreeCacheBuilder builder = DegreeCache::begin_update(std::move(cache));
      for (const auto& [node_id, delta] : deltas_) degree_delta_map_insert(builder, node_id, delta);
      cache = DegreeCache::finish_update(std::move(builder));
    }
    result.degree_cache = std::move(cache);
    return result;
  }

 private:
  bool batch_sequences_consecutive() const noexcept {
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (batch_first_seq_ > std::numeric_limits<SeqNo>::max() - i) return false;
      if (batch_[i].seq != batch_first_seq_ + i) return false;
    }
    return true;
  }

  Result<EdgeDegreeFields> previous_edge_state(EdgeId id) const {
    auto found = lookup_edge_across_sources(*memtable_, context_.immutables, context_.segments, id);
    if (!found) return fail(std::move(found.error()));
    return *found ? (*found)->degree_fields() : EdgeDegreeFields::absent();
  }

  void apply_at(const WalOp& op, SeqNo seq, const EdgeDegreeFields& previous) {
    if (seq > highest_seq_) highest_seq_ = seq;
    memtable_->apply_committed_op(op, seq);
    degree_deltas_apply_op(op, previous, deltas_);
  }

  Status apply_plain(SeqNo seq, WalOp&& logged) {
    auto op = wal_replay_op_to_write(context_.dense_config, std::move(logged));
    if (!op) return fail(std::move(op.error()));
    if (auto ok = wal_replay_apply_labels(registry_, *op, generation_); !ok) return ok;
    EdgeDegreeFields previous;
    if (const std::optional<EdgeId> edge_id = edge_op_id(*op)) {
      auto state = previous_edge_state(*edge_id);
      if (!state) return fail(std::move(state.error()));
      previous = *state;
    }
    apply_at(*op, seq, previous);
    return {};
  }

  // Every check of the batch runs before its first op is applied, so a batch is applied whole or, when
  // it fails the replay, leaves the registry as it was.
  Status apply_batch() {
    bool registers_labels = false;
    for (WalSeqOp& item : batch_) {
      auto op = wal_replay_op_to_write(context_.dense_config, std::move(item.op));
      if (!op) return fail(std::move(op.error()));
      item.op = std::move(*op);
      registers_labels = registers_labels || is_label_op(item.op);
    }
    // Record checks only read the registry, so a copy is needed only when the batch registers tokens;
    // later ops of the batch must see the batch's own tokens.
    std::optional<LabelRegistry> staged;
    if (registers_labels) staged.emplace(registry_);
    LabelRegistry& target = staged ? *staged : registry_;
    for (const WalSeqOp& item : batch_) {
      if (auto ok = wal_replay_apply_labels(target, item.op, generation_); !ok) return ok;
    }
    // Previous states as they stood before the batch, looked up before anything of it is applied.
    batch_edges_.clear();
    for (const WalSeqOp& item : batch_) {
      const std::optional<EdgeId> edge_id = edge_op_id(item.op);
      if (!edge_id || batch_edges_.contains(*edge_id)) continue;
      auto state = previous_edge_state(*edge_id);
      if (!state) return fail(std::move(state.error()));
      batch_edges_.emplace(*edge_id, *state);
    }
    if (staged) registry_ = std::move(*staged);

    for (const WalSeqOp& item : batch_) {
      const std::optional<EdgeId> edge_id = edge_op_id(item.op);
      if (!edge_id) {
        apply_at(item.op, item.seq, EdgeDegreeFields::absent());
        continue;
      }
      EdgeDegreeFields& state = batch_edges_.at(*edge_id);
      apply_at(item.op, item.seq, state);
      // A later op of the batch on the same edge sees what this one left.
      if (const auto* edge = item.op.get_if<WalOp::Edge>()) {
        state = EdgeDegreeFields::of(edge->record);
      } else {
        state = EdgeDegreeFields::absent();
      }
    }
    return {};
  }

  const WalReplayContext& context_;
  LabelRegistry& registry_;
  SeqNo& highest_seq_;
  const std::uint64_t generation_;
  std::shared_ptr<Memtable> memtable_;
  DegreeDeltaMap deltas_;

  bool batch_open_ = false;
  SeqNo batch_first_seq_ = 0;
  std::uint32_t batch_op_count_ = 0;
  // Reused across batches; grows with the ops actually read, never with a count taken from the file.
  std::vector<WalSeqOp> batch_;
  std::unordered_map<EdgeId, EdgeDegreeFields, IdHash> batch_edges_;
};

}  // namespace

Result<WalOp> wal_replay_op_to_write(const std::optional<DenseVectorConfig>& dense_config, WalOp&& op) {
  if (is_marker(op)) {
    return fail(EngineError::invalid_operation("WAL atomic batch markers are not write operations"));
  }
  if (auto* node = op.get_if<WalOp::Node>()) {
    NodeRecord& record = node->record;
    auto checked = validate_node_vectors(dense_config, std::move(record.dense_vector), std::move(record.sparse_vector));
    if (!checked) {
      if (checked.error().kind() != ErrorKind::InvalidOperation) return fail(std::move(checked.error()));
      return fail(EngineError::corrupt_wal(fmt::format("invalid vector payload for replayed node {} (key={}): {}",
                                                       record.id, record.key, checked.error().message())));
    }
    record.dense_vector = std::move(checked->dense);
    record.sparse_vector = std::move(checked->sparse);
  }
  return std::move(op);
}

Status wal_replay_apply_labels(LabelRegistry& registry, const WalOp& op, std::uint64_t generation) {
  return std::visit(
      [&](const auto& body) -> Status {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, WalOp::BeginAtomicBatch> || std::is_same_v<T, WalOp::CommitAtomicBatch>) {
          return fail(EngineError::corrupt_wal("WAL atomic batch marker reached normal replay apply"));
        } else if constexpr (std::is_same_v<T, WalOp::EnsureNodeLabel>) {
          return register_node_label_token(registry, body.name, body.label_id, true, generation);
        } else if constexpr (std::is_same_v<T, WalOp::EnsureEdgeLabel>) {
          return register_edge_label_token(registry, body.name, body.label_id, true, generation);
        } else if constexpr (std::is_same_v<T, WalOp::Node>) {
          for (const LabelId id : body.record.labels) {
            if (registry.catalog.node_labels.name_of(id) == nullptr) {
              return fail(EngineError::corrupt_wal(
                  fmt::format("node record {} references missing node label label_id {}", body.record.id, id)));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, WalOp::Edge>) {
          if (registry.catalog.edge_labels.name_of(body.record.label_id) == nullptr) {
            return fail(EngineError::corrupt_wal(fmt::format("edge record {} references missing edge-label label_id {}",
                                                             body.record.id, body.record.label_id)));
          }
          return {};
        } else {
          return {};
        }
      },
      op.op);
}

Result<WalReplayResult> wal_replay(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                   const WalReplayContext& context, LabelRegistry& registry, SeqNo& highest_seq,
                                   WalReadOptions read_options) {
  // Every frame is read and decoded before anything is applied: a file that fails to read fails the
  // open without a half-built memtable.
  auto log = wal_read_generation(fs, dir, generation, read_options);
  if (!log) return fail(std::move(log.error()));
  Replayer replayer(context, registry, highest_seq, generation);
  if (auto ok = replayer.run(log->ops); !ok) return fail(std::move(ok.error()));
  return replayer.finish(log->valid_length);
}

}  // namespace velvaroot
