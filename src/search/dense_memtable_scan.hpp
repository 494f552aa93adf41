// Dense search over one memtable: its vector arena scanned in contiguous runs by the screening kernel, the
// record resolved only for the points that may rank, and the best k hits kept.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "search/dense_vector_scans.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

class Memtable;

// The best hits seen so far, at most k of them: a heap with the worst kept hit on top. It grows with the
// hits offered, never sized from k up front.
class TopDenseHits {
 public:
  explicit TopDenseHits(std::uint64_t k) : k_(k) {}
  bool full() const noexcept { return heap_.size() >= k_; }
  // The hit a newcomer must come before to be kept; only when full().
  const VectorHit& worst() const noexcept { return heap_.front(); }
  void offer(const VectorHit& hit);
  std::vector<VectorHit> take() && { return std::move(heap_); }

 private:
  std::uint64_t k_;
  std::vector<VectorHit> heap_;
};

// What one memtable's pass admits: the node's visible version here holds a record with a dense vector, no
// newer memtable settled the id (`newer`, null when there is none), the scope (null: none) holds it, its
// labels pass the filter, the memtable does not mark it deleted and no policy hides it. Every admitted node
// is offered to `top` with its exact score.
struct MemtableDenseScan {
  const Memtable* memtable = nullptr;
  SeqNo read_seq = 0;
  const DenseScoring* scoring = nullptr;
  const IdSet* scope = nullptr;
  const IdSet* newer = nullptr;
};

// Offers the memtable's admitted nodes to `top`: through the vector arena when it is usable, where only the
// points the screen keeps against `top`'s worst hit are resolved and scored; record by record otherwise.
// Fails with check_stop()'s error when the calling thread's call is stopped part way (`top` then holds
// part of the memtable's hits).
Status offer_memtable_dense_hits(const MemtableDenseScan& scan, TopDenseHits& top);

}  // namespace velvaroot
