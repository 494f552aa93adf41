// Large batches of committed edge ops, as a bulk load writes them, must leave the memtable exactly as
// applying the same ops one at a time does: every record, adjacency list, triple holder, label list and id
// scan at every snapshot, and the size estimate. The batches are long enough to take whole groups of new
// edges at once, with parallel edges, self loops, gaps in the ids and label changes inside a group, and
// they mix in groups that cannot take that road (updates, deletions, ids below the highest one). Batches
// of new nodes are held to the same: records, keys, labels, update times, vectors and the estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memtable/memtable.hpp"
#include "memtable/memtable_scans.hpp"
#include "memtable/memtable_testing.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

constexpr NodeId kNodes = 24;
constexpr LabelId kLabels = 3;

struct BatchCase {
  const char* name;
  std::uint64_t seed;
  // Ops of each batch of new records; a batch of more than Memtable::kApplyOpsPerHold ops is applied in
  // several groups, a run of new records in groups of up to Memtable::kApplyNewEdgesPerHold.
  std::vector<std::size_t> new_batches;
  // Whether a batch of updates, deletions and reused low ids follows each batch of new edges.
  bool mixed_after_each;
};

// Two memtables fed the same committed ops: one op by op, the other in batches, in both forms a batch
// comes in. `Upsert` and `Deletion` are the op kinds of the record side under test.
template <class Upsert, class Deletion>
class TwinMemtables {
 public:
  explicit TwinMemtables(std::uint64_t seed) : rng_(seed) {}

 protected:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  void apply_both_single(WalOp op) {
    batched_.apply_committed_op(op, seq_);
    single_.apply_committed_op(std::move(op), seq_);
    ++seq_;
  }

  // Batches alternate between the two forms a batch comes in: a list of sequenced ops, and a run of ops
  // from a first sequence, as the write path hands over a commit.
  void apply_batch(std::vector<WalOp> ops) {
    const SeqNo first = seq_;
    for (const WalOp& op : ops) single_.apply_committed_op(op, seq_++);
    if (as_run_) {
      batched_.apply_committed_batch(WalOpRun{first, ops});
    } else {
      std::vector<WalSeqOp> batch;
      for (std::size_t i = 0; i < ops.size(); ++i) batch.push_back(WalSeqOp{first + i, std::move(ops[i])});
      batched_.apply_committed_batch(batch);
    }
    as_run_ = !as_run_;
    boundaries_.push_back(seq_ - 1);
  }

  // Updates of known ids, deletions, and new records on ids skipped earlier (or new ones when none is
  // left); `random` makes a record for an id.
  template <class Random>
  void mixed_ops(std::size_t n, Random random) {
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t known = 1 + pick(next_id_ - 1);
      switch (pick(3)) {
        case 0:
          ops.emplace_back(Upsert{random(known)});
          break;
        case 1:
          ops.emplace_back(Deletion{known, 700});
          break;
        default:
          if (skipped_.empty()) {
            ops.emplace_back(Upsert{random(next_id_++)});
          } else {
            ops.emplace_back(Upsert{random(skipped_.back())});
            skipped_.pop_back();
          }
      }
    }
    apply_batch(std::move(ops));
  }

  // Every batch boundary, a spread of sequences in between, and the latest state.
  std::vector<SeqNo> snapshots(SeqNo step) const {
    std::vector<SeqNo> out = boundaries_;
    for (SeqNo s = 1; s < seq_; s += step) out.push_back(s);
    out.push_back(kLatestSeq);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mt19937_64 rng_;
  Memtable batched_;
  Memtable single_;
  SeqNo seq_ = 1;
  std::uint64_t next_id_ = 1;
  std::vector<std::uint64_t> skipped_;
  std::vector<SeqNo> boundaries_;
  bool as_run_ = false;
};

class EdgeBatchApply : public TwinMemtables<WalOp::Edge, WalOp::DeleteEdge> {
 public:
  using TwinMemtables::TwinMemtables;

  // A committed history before any large batch: edges, updates and deletions, applied to both memtables.
  void seed_history() {
    for (int i = 0; i < 40; ++i) {
      const EdgeId id = next_id_++;
      apply_both_single(WalOp{WalOp::Edge{random_edge(id)}});
    }
    for (EdgeId id = 3; id < next_id_; id += 7) apply_both_single(WalOp{WalOp::DeleteEdge{id, 500}});
  }

  // `n` edge upserts with new ascending ids (now and then skipping some, which later batches reuse below
  // the highest id), in runs of one label.
  void new_records(std::size_t n) {
    std::vector<WalOp> ops;
    LabelId label = pick_label();
    for (std::size_t i = 0; i < n; ++i) {
      if (pick(50) == 0) skipped_.push_back(next_id_++);
      if (pick(100) == 0) label = pick_label();
      EdgeRecord r = random_edge(next_id_++);
      r.label_id = label;
      ops.emplace_back(WalOp::Edge{std::move(r)});
    }
    apply_batch(std::move(ops));
  }

  // Updates that move endpoints or change labels, deletions, and new edges on ids skipped earlier.
  void mixed(std::size_t n) {
    mixed_ops(n, [this](EdgeId id) { return random_edge(id); });
  }

  void expect_same() const {
    for (const SeqNo s : snapshots(131)) {
      SCOPED_TRACE("snapshot " + std::to_string(s));
      expect_same_at(s);
      if (::testing::Test::HasFailure()) return;  // one snapshot's report is enough
    }
    EXPECT_EQ(batched_.estimated_bytes(), single_.estimated_bytes());
    EXPECT_EQ(batched_.live_edge_count(), single_.live_edge_count());
  }

 private:
  LabelId pick_label() { return static_cast<LabelId>(1 + pick(kLabels)); }

  EdgeRecord random_edge(EdgeId id) {
    const NodeId from = 1 + pick(kNodes);
    // Every fifth edge a self loop; few nodes, so parallel edges on one triple are common.
    const NodeId to = pick(5) == 0 ? from : 1 + pick(kNodes);
    EdgeRecord r = edge(id, from, to, pick_label());
    r.weight = 0.25f * static_cast<float>(pick(4));
    r.valid_to = 1000 + static_cast<std::int64_t>(pick(3));
    if (pick(2) == 0) r.props.set("w", PropValue::integer(static_cast<std::int64_t>(pick(9))));
    return r;
  }

  void expect_same_at(SeqNo s) const {
    for (EdgeId id = 1; id < next_id_; ++id) {
      EXPECT_EQ(batched_.edge_at(id, s), single_.edge_at(id, s)) << "edge " << id;
      EXPECT_EQ(batched_.edge_presence_at(id, s), single_.edge_presence_at(id, s)) << "edge " << id;
    }
    const EdgeLabelFilter all;
    for (NodeId node = 1; node <= kNodes; ++node) {
      for (const Direction dir : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
        EXPECT_EQ(batched_.neighbors_at(node, dir, all, s), single_.neighbors_at(node, dir, all, s))
            << "neighbours of " << node;
      }
      std::vector<EdgeId> stepped_batched, stepped_single;
      for (auto id = batched_.next_out_edge_at(node, all, s, std::nullopt); id;
           id = batched_.next_out_edge_at(node, all, s, id)) {
        stepped_batched.push_back(*id);
      }
      for (auto id = single_.next_out_edge_at(node, all, s, std::nullopt); id;
           id = single_.next_out_edge_at(node, all, s, id)) {
        stepped_single.push_back(*id);
      }
      EXPECT_EQ(stepped_batched, stepped_single) << "ordered out edges of " << node;
      const NodeId one[] = {node};
      EXPECT_EQ(batched_.adjacency_count_upper_bound(one, Direction::Incoming, all, s).count,
                single_.adjacency_count_upper_bound(one, Direction::Incoming, all, s).count);
      for (NodeId to = 1; to <= kNodes; ++to) {
        for (LabelId label = 1; label <= kLabels; ++label) {
          const auto a = batched_.edge_by_triple_at(node, to, label, s);
          const auto b = single_.edge_by_triple_at(node, to, label, s);
          EXPECT_EQ(a ? a->id : 0, b ? b->id : 0) << "triple " << node << "," << to << "," << label;
        }
      }
    }
    for (LabelId label = 1; label <= kLabels; ++label) {
      EXPECT_EQ(batched_.edge_ids_with_label_at(label, s), single_.edge_ids_with_label_at(label, s))
          << "label " << label;
    }
    const auto scan = [s](const Memtable& m) {
      std::vector<EdgeId> ids;
      auto cursor =
          EdgeIdScanCursor::over_memtable(std::shared_ptr<const Memtable>(&m, [](const Memtable*) {}), s, std::nullopt);
      for (auto id = cursor.next(); id && *id; id = cursor.next()) ids.push_back(**id);
      return ids;
    };
    EXPECT_EQ(scan(batched_), scan(single_)) << "edge id scan";
  }
};

// Each case: a history, its batches of new records (each followed by a mixed batch when asked), one more
// batch of new records, then the two memtables compared.
template <class Run, std::size_t N>
void run_cases(const BatchCase (&cases)[N]) {
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
    Run run(c.seed);
    run.seed_history();
    for (const std::size_t n : c.new_batches) {
      run.new_records(n);
      if (c.mixed_after_each) run.mixed(400);
    }
    run.new_records(Memtable::kApplyOpsPerHold + 300);
    run.expect_same();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MemtableBatchApply, LargeEdgeBatchesMatchOpByOpApply) {
  const BatchCase cases[] = {
      {"one group of new edges after a short history", 11, {300}, false},
      {"several full groups and a short tail", 12, {2 * Memtable::kApplyOpsPerHold + 100}, false},
      {"new edges after updates and deletions", 13, {1500, 700}, true},
      {"short groups applied op by op between long ones", 14, {255, 256, 1200}, true},
      {"a run of new edges longer than one wide group", 15, {Memtable::kApplyNewEdgesPerHold + 700}, false},
  };
  run_cases<EdgeBatchApply>(cases);
}

constexpr LabelId kNodeLabels = 4;
constexpr std::size_t kDenseDimension = 3;

// The node side of the comparison: a history of single ops, then batches of new nodes (one to four
// labels, short and long keys, a key now and then taken over from an earlier node, dense and sparse vectors
// on some) and batches that mix updates, deletions and new nodes on ids skipped or deleted before.
class NodeBatchApply : public TwinMemtables<WalOp::Node, WalOp::DeleteNode> {
 public:
  using TwinMemtables::TwinMemtables;

  void seed_history() {
    for (int i = 0; i < 30; ++i) apply_both_single(WalOp{WalOp::Node{random_node(next_id_++)}});
    for (NodeId id = 2; id < next_id_; id += 9) apply_both_single(WalOp{WalOp::DeleteNode{id, 400}});
    // A deletion of an id no node holds yet: the group that later writes it must not take it for new.
    apply_both_single(WalOp{WalOp::DeleteNode{next_id_ + 40, 400}});
  }

  void new_records(std::size_t n) {
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < n; ++i) {
      if (pick(40) == 0) skipped_.push_back(next_id_++);
      ops.emplace_back(WalOp::Node{random_node(next_id_++)});
    }
    apply_batch(std::move(ops));
  }

  void mixed(std::size_t n) {
    mixed_ops(n, [this](NodeId id) { return random_node(id); });
  }

  // Leaves `n` ids unused, so that the ids written next lie above them.
  void leave_gap(std::size_t n) {
    gap_ = {next_id_, n};
    next_id_ += n;
  }
  // A batch of new nodes on the gap's ids, ascending: a group filed between ids already under its labels.
  void fill_gap() {
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < gap_.second; ++i) ops.emplace_back(WalOp::Node{random_node(gap_.first + i)});
    apply_batch(std::move(ops));
  }

  void expect_same() const {
    for (const SeqNo s : snapshots(173)) {
      SCOPED_TRACE("snapshot " + std::to_string(s));
      expect_same_at(s);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(batched_.estimated_bytes(), single_.estimated_bytes());
    // What a flush writes of the nodes.
    EXPECT_EQ(batched_.newest_node_records(), single_.newest_node_records());
    expect_same_vectors();
  }

 private:
  NodeRecord random_node(NodeId id) {
    std::vector<LabelId> ids;
    for (LabelId label = 1; label <= kNodeLabels; ++label) {
      if (pick(3) == 0) ids.push_back(label);
    }
    if (ids.empty()) ids.push_back(static_cast<LabelId>(1 + pick(kNodeLabels)));
    std::string key = pick(2) == 0 ? "k" + std::to_string(id) : "a key longer than the inline buffer " + std::to_string(id);
    if (pick(50) == 0 && !keys_.empty()) key = keys_[pick(keys_.size())];
    keys_.push_back(key);
    NodeRecord r = node(id, {}, std::move(key), {}, 100 + static_cast<std::int64_t>(pick(20)));
    r.labels = *NodeLabelSet::from_ids(ids);
    if (pick(2) == 0) r.props.set("n", PropValue::integer(static_cast<std::int64_t>(id)));
    if (pick(4) == 0) r.dense_vector = std::vector<float>(kDenseDimension, static_cast<float>(id));
    if (pick(5) == 0) r.sparse_vector = std::vector<SparseEntry>{{static_cast<std::uint32_t>(pick(6)), 0.5f}};
    return r;
  }

  void expect_same_at(SeqNo s) const {
    for (NodeId id = 1; id < next_id_ + 50; ++id) {
      EXPECT_EQ(batched_.node_at(id, s), single_.node_at(id, s)) << "node " << id;
      EXPECT_EQ(batched_.is_node_deleted_at(id, s), single_.is_node_deleted_at(id, s)) << "node " << id;
    }
    for (LabelId label = 1; label <= kNodeLabels; ++label) {
      for (const std::string& key : keys_) {
        EXPECT_EQ(batched_.lookup_node_key(label, key, s), single_.lookup_node_key(label, key, s))
            << "label " << label << " key " << key;
      }
      EXPECT_EQ(batched_.node_ids_with_label(label, s), single_.node_ids_with_label(label, s)) << "label " << label;
      for (const auto& [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 1000}, {105, 110}, {119, 119}}) {
        EXPECT_EQ(batched_.count_nodes_updated_between_at(label, from, to, s),
                  single_.count_nodes_updated_between_at(label, from, to, s))
            << "label " << label << " times " << from << ".." << to;
        std::vector<NodeId> a, b;
        batched_.node_ids_updated_between_after(label, from, to, s, std::nullopt, 1'000'000, a);
        single_.node_ids_updated_between_after(label, from, to, s, std::nullopt, 1'000'000, b);
        EXPECT_EQ(a, b) << "label " << label << " times " << from << ".." << to;
      }
    }
    EXPECT_EQ(batched_.count_live_nodes_at(s), single_.count_live_nodes_at(s));
    EXPECT_EQ(batched_.deleted_node_ids_at(s), single_.deleted_node_ids_at(s));
  }

  // Both arenas slot for slot: ids, visibility ranges and values.
  void expect_same_vectors() const {
    struct Seen {
      bool dense_usable = false;
      std::vector<std::tuple<NodeId, SeqNo, SeqNo, std::vector<float>>> dense;
      std::vector<std::tuple<NodeId, SeqNo, SeqNo>> sparse;
      std::vector<std::vector<std::pair<std::uint32_t, float>>> postings;
    };
    const auto seen = [](const Memtable& m) {
      Seen out;
      m.visit_dense_arena([&](const VectorArenaReader& reader) {
        const DenseVectorArena& arena = reader.arena();
        out.dense_usable = arena.usable();
        for (std::size_t r = 0; r < arena.run_count(); ++r) {
          const DenseArenaRun run = arena.run(r);
          for (std::size_t i = 0; i < run.count; ++i) {
            const float* v = run.values + i * arena.dimension();
            out.dense.emplace_back(run.slots[i].id, run.slots[i].from, run.slots[i].until,
                                   std::vector<float>(v, v + arena.dimension()));
          }
        }
      });
      m.visit_sparse_arena([&](const VectorArenaReader& reader) {
        const SparseVectorArena& arena = reader.sparse_arena();
        for (std::uint32_t i = 0; i < arena.slot_count(); ++i) {
          out.sparse.emplace_back(arena.slot(i).id, arena.slot(i).from, arena.slot(i).until);
        }
        for (std::uint32_t dim = 0; dim < 6; ++dim) {
          auto& list = out.postings.emplace_back();
          for (const SparseArenaPosting& p : arena.postings(dim)) list.emplace_back(p.slot, p.weight);
        }
      });
      return out;
    };
    const Seen a = seen(batched_);
    const Seen b = seen(single_);
    EXPECT_TRUE(a.dense_usable);
    EXPECT_FALSE(a.dense.empty());
    EXPECT_FALSE(a.sparse.empty());
    EXPECT_EQ(a.dense_usable, b.dense_usable);
    EXPECT_EQ(a.dense, b.dense);
    EXPECT_EQ(a.sparse, b.sparse);
    EXPECT_EQ(a.postings, b.postings);
  }

  std::vector<std::string> keys_;
  std::pair<NodeId, std::size_t> gap_{0, 0};
};

TEST(MemtableBatchApply, LargeNodeBatchesMatchOpByOpApply) {
  const BatchCase cases[] = {
      {"one group of new nodes after a short history", 21, {300}, false},
      {"several full groups and a short tail", 22, {2 * Memtable::kApplyOpsPerHold + 100}, false},
      {"new nodes after updates and deletions", 23, {1500, 700}, true},
      {"short groups applied op by op between long ones", 24, {255, 256, 1200}, true},
      {"a run of new nodes longer than one wide group", 25, {Memtable::kApplyNewEdgesPerHold + 700}, false},
  };
  run_cases<NodeBatchApply>(cases);
}

TEST(MemtableBatchApply, NewNodesBelowIdsAlreadyHeldMatchOpByOpApply) {
  NodeBatchApply run(26);
  run.seed_history();
  run.leave_gap(Memtable::kApplyOpsPerHold + 200);
  run.new_records(Memtable::kApplyOpsPerHold + 300);
  run.fill_gap();
  run.expect_same();
}

}  // namespace
}  // namespace velvaroot
