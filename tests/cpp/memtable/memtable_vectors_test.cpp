// The memtable's vector arenas against its version chains: at every snapshot, the dense arena's visible
// slots are exactly the visible records that carry a dense vector, with the same values, and the sparse
// arena's postings of visible slots rebuild exactly the visible records' sparse vectors.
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
  const bool read = m.visit_dense_arena([&](const VectorArenaReader& reader) {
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
  EXPECT_TRUE(m.visit_dense_arena([](const VectorArenaReader&) {}));
  put(m, 2, vector_node(2, std::vector<float>{1, 2}));
  bool called = false;
  EXPECT_FALSE(m.visit_dense_arena([&](const VectorArenaReader&) { called = true; }));
  EXPECT_FALSE(called);
}

using SparseById = std::map<NodeId, std::vector<SparseEntry>>;

SparseById sparse_from_chains(const Memtable& m, SeqNo snapshot) {
  SparseById out;
  m.for_each_visible_node_at(snapshot, [&](const NodeRecord& r) {
    if (r.sparse_vector && !r.sparse_vector->empty()) out[r.id] = *r.sparse_vector;
  });
  return out;
}

// Every posting of a visible slot, regrouped by node; a second visible slot of one id fails the test.
SparseById sparse_from_arena(const Memtable& m, SeqNo snapshot, std::uint32_t max_dim) {
  SparseById out;
  const bool read = m.visit_sparse_arena([&](const VectorArenaReader& reader) {
    const SparseVectorArena& arena = reader.sparse_arena();
    std::map<NodeId, std::uint32_t> slot_of;
    for (std::uint32_t i = 0; i < arena.slot_count(); ++i) {
      if (!arena.slot(i).visible_at(snapshot)) continue;
      EXPECT_TRUE(slot_of.emplace(arena.slot(i).id, i).second)
          << "node " << arena.slot(i).id << " has two visible slots at " << snapshot;
      const NodeRecord* rec = reader.node_at(arena.slot(i).id, snapshot);
      EXPECT_TRUE(rec != nullptr && rec->sparse_vector) << "node " << arena.slot(i).id << " at " << snapshot;
    }
    for (std::uint32_t dim = 0; dim <= max_dim; ++dim) {
      std::uint32_t previous = 0;
      bool first = true;
      for (const SparseArenaPosting& p : arena.postings(dim)) {
        EXPECT_TRUE(first || p.slot > previous) << "dimension " << dim << ": postings in slot order";
        first = false;
        previous = p.slot;
        if (arena.slot(p.slot).visible_at(snapshot)) out[arena.slot(p.slot).id].push_back(SparseEntry{dim, p.weight});
      }
    }
  });
  EXPECT_TRUE(read);
  return out;
}

// Random upserts with and without sparse vectors, deletions and re-creations, some of them two writes of
// one node at one sequence.
TEST(MemtableSparseArena, VisiblePostingsMatchTheChainsAtEverySnapshot) {
  std::mt19937 rng(11);
  Memtable m;
  std::uniform_int_distribution<NodeId> pick(1, 400);
  const std::uint32_t max_dim = 40;
  const auto sparse = [&](int salt) {
    std::vector<SparseEntry> v;
    for (std::uint32_t dim = 0; dim <= max_dim; ++dim) {
      if (rng() % 6 == 0) v.push_back(SparseEntry{dim, 0.5f + float(salt % 97)});
    }
    return v;
  };
  SeqNo seq = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool same_seq = seq > 0 && rng() % 8 == 0;
    if (!same_seq) ++seq;
    const NodeId id = pick(rng);
    const int what = static_cast<int>(rng() % 10);
    NodeRecord r = node(id, {1}, "k" + std::to_string(id));
    if (what < 6) {
      r.sparse_vector = sparse(i);
      put(m, seq, r);
    } else if (what < 8) {
      put(m, seq, r);
    } else {
      del_node(m, seq, id);
    }
    if (same_seq) {
      NodeRecord again = node(id, {1}, "k" + std::to_string(id));
      again.sparse_vector = sparse(i + 1);
      put(m, seq, again);
    }
  }
  for (SeqNo s = 0; s <= seq + 1; s += (s < 50 ? 1 : 41)) {
    ASSERT_EQ(sparse_from_arena(m, s, max_dim), sparse_from_chains(m, s)) << "snapshot " << s;
  }
  auto copy = m.clone();
  EXPECT_EQ(sparse_from_arena(*copy, seq, max_dim), sparse_from_chains(m, seq));
}

}  // namespace
}  // namespace velvaroot
