// The memtable's dense vector arena against its version chains: at every snapshot, the arena's visible
// slots are exactly the visible records that carry a dense vector, with the same values.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

using VectorsById = std::map<NodeId, std::vector<float>>;

VectorsById from_chains(const Memtable& m, SeqNo snapshot) {
  VectorsById out;
  m.for_each_visible_node_at(snapshot, [&](const NodeRecord& r) {
    if (r.dense_vector) out[r.id] = *r.dense_vector;
  });
  return out;
}

// The arena's visible slots; a second visible slot of one id fails the test.
VectorsById from_arena(const Memtable& m, SeqNo snapshot) {
  VectorsById out;
  const bool read = m.visit_dense_arena([&](const DenseArenaReader& reader) {
    const DenseVectorArena& arena = reader.arena();
    for (std::size_t r = 0; r < arena.run_count(); ++r) {
      const DenseArenaRun run = arena.run(r);
      for (std::size_t i = 0; i < run.count; ++i) {
        if (!run.slots[i].visible_at(snapshot)) continue;
        const float* v = run.values + i * arena.dimension();
        const auto [it, fresh] = out.emplace(run.slots[i].id, std::vector<float>(v, v + arena.dimension()));
        EXPECT_TRUE(fresh) << "node " << run.slots[i].id << " has two visible slots at " << snapshot;
        const NodeRecord* rec = reader.node_at(run.slots[i].id, snapshot);
        EXPECT_TRUE(rec != nullptr && rec->dense_vector) << "node " << run.slots[i].id << " at " << snapshot;
      }
    }
  });
  EXPECT_TRUE(read);
  return out;
}

NodeRecord vector_node(NodeId id, std::optional<std::vector<float>> v) {
  NodeRecord r = node(id, {1}, "k" + std::to_string(id));
  r.dense_vector = std::move(v);
  return r;
}

// Random upserts with and without vectors, deletions and re-creations, some of them two writes of one node
// at one sequence, over more nodes than one arena chunk holds.
TEST(MemtableDenseArena, VisibleSlotsMatchTheChainsAtEverySnapshot) {
  std::mt19937 rng(7);
  Memtable m;
  std::uniform_int_distribution<NodeId> pick(1, 1500);
  SeqNo seq = 0;
  for (int i = 0; i < 4000; ++i) {
    const bool same_seq = seq > 0 && rng() % 8 == 0;
    if (!same_seq) ++seq;
    const NodeId id = pick(rng);
    const int what = static_cast<int>(rng() % 10);
    if (what < 6) {
      put(m, seq, vector_node(id, std::vector<float>{float(i), float(id), float(seq)}));
    } else if (what < 8) {
      put(m, seq, vector_node(id, std::nullopt));
    } else {
      del_node(m, seq, id);
    }
    if (same_seq) put(m, seq, vector_node(id, std::vector<float>{-float(i), float(id), float(seq)}));
  }
  EXPECT_GT(MemtableTestAccess::body(m).dense_vectors.run_count(), 1u);
  for (SeqNo s = 0; s <= seq + 1; s += (s < 50 ? 1 : 37)) {
    ASSERT_EQ(from_arena(m, s), from_chains(m, s)) << "snapshot " << s;
  }
  auto copy = m.clone();
  EXPECT_EQ(from_arena(*copy, seq), from_chains(m, seq));
}

TEST(MemtableDenseArena, VectorsOfAnotherLengthLeaveTheSearchToTheChains) {
  Memtable m;
  put(m, 1, vector_node(1, std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(m.visit_dense_arena([](const DenseArenaReader&) {}));
  put(m, 2, vector_node(2, std::vector<float>{1, 2}));
  bool called = false;
  EXPECT_FALSE(m.visit_dense_arena([&](const DenseArenaReader&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velvaroot
