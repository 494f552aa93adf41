// The vector arenas of a memtable. The dense vector arena: every dense vector that a node version carries, laid end to end in
// fixed-size chunks beside the version chains, with the node id and the sequence range in which that
// version is the visible one. A vector search scans the chunks as contiguous runs with the same kernels it
// uses on a segment's blob, and resolves a node's record only for the few points that may rank.
//
// The arena copies the values: the records in the chains keep their own vectors for every other reader.
// It lives in the memtable body, so it is written under the exclusive lock and read under the shared one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/records.hpp"
#include "common/siphash.hpp"

namespace velvaroot {

// One version's vector: visible to a reader at snapshot S when from <= S < until. A version replaced at
// its own sequence (one operation writing a node twice) ends with from == until and is never visible.
struct DenseArenaSlot {
  NodeId id = 0;
  SeqNo from = 0;
  SeqNo until = std::numeric_limits<SeqNo>::max();
  bool visible_at(SeqNo snapshot) const noexcept { return from <= snapshot && snapshot < until; }
};

// `count` slots and their vectors, `dimension` values each, end to end from `values`.
struct DenseArenaRun {
  const float* values = nullptr;
  const DenseArenaSlot* slots = nullptr;
  std::size_t count = 0;
};

class DenseVectorArena {
 public:
  // Slots per chunk: the unit of a scan task.
  static constexpr std::size_t kChunkSlots = 1024;

  // The newest version of `id` changes at `seq`: the slot of the version it replaces, if that one carried
  // a vector, stops being visible at `seq`; `vector`, when not null, becomes a new slot visible from `seq`.
  void on_new_version(NodeId id, const std::vector<float>* vector, SeqNo seq);

  // False once a vector of another length (or an empty one) was written: the arena then stops keeping
  // vectors and searches read the chains instead.
  bool usable() const noexcept { return usable_; }
  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t run_count() const noexcept { return chunks_.size(); }
  DenseArenaRun run(std::size_t i) const noexcept;
  std::size_t slot_count() const noexcept { return slot_count_; }

 private:
  struct Chunk {
    std::vector<float> values;
    std::vector<DenseArenaSlot> slots;
  };
  DenseArenaSlot& slot(std::size_t index) noexcept;

  std::vector<Chunk> chunks_;
  // node id -> index of the slot of its newest version, for the ids whose newest version has a vector.
  std::unordered_map<NodeId, std::size_t, IdHash> newest_;
  std::size_t dimension_ = 0;
  std::size_t slot_count_ = 0;
  bool usable_ = true;
};

// One entry of a sparse arena posting list: the slot of a node version whose sparse vector holds the
// dimension, and its weight there.
struct SparseArenaPosting {
  std::uint32_t slot = 0;
  float weight = 0.0f;
};

// The sparse vector arena of a memtable: one slot per node version that carries a sparse vector (node id
// and visibility range, as in the dense arena), and per dimension the list of the slots holding it with
// their weights, in slot order. A sparse search walks the lists of its query's dimensions only, and
// resolves a record only for the candidates that may rank.
class SparseVectorArena {
 public:
  // As DenseVectorArena::on_new_version; `vector` is a stored (normalised) sparse vector.
  void on_new_version(NodeId id, const std::vector<SparseEntry>* vector, SeqNo seq);

  // False once the arena gave up (2^32 slots): searches then read the chains.
  bool usable() const noexcept { return usable_; }
  std::size_t slot_count() const noexcept { return slots_.size(); }
  const DenseArenaSlot& slot(std::uint32_t i) const noexcept { return slots_[i]; }
  // The postings of `dim` in ascending slot order (empty when no version holds it).
  std::span<const SparseArenaPosting> postings(std::uint32_t dim) const noexcept;

 private:
  std::vector<DenseArenaSlot> slots_;
  std::unordered_map<std::uint32_t, std::vector<SparseArenaPosting>> postings_;
  std::unordered_map<NodeId, std::uint32_t, IdHash> newest_;
  bool usable_ = true;
};

}  // namespace velvaroot
