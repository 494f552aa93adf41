// The HNSW graph build and its two files.
//
// "dense_hnsw_meta.dat" payload (little-endian; exactly 36 + 32 x point_count bytes):
//
//   | Offset      | Size | Field           | Meaning                                                     |
//   |-------------|------|-----------------|-------------------------------------------------------------|
//   | 0           | 4    | magic           | "DHNW" (u32 0x574E4844)                                     |
//   | 4           | 4    | version         | u32, 1                                                      |
//   | 8           | 8    | point_count     | u64, > 0                                                    |
//   | 16          | 4    | entry_point     | u32 point index, < point_count                              |
//   | 20          | 2    | top_level       | u16                                                         |
//   | 22          | 2    | m               | u16, the m the graph was built with                         |
//   | 24          | 2    | ef_construction | u16                                                         |
//   | 26          | 1    | metric          | u8: 0 cosine, 1 euclidean, 2 dot product                    |
//   | 27          | 1    | reserved        | 0                                                           |
//   | 28          | 4    | dimension       | u32, the configured dimension                               |
//   | 32          | 4    | reserved        | 0                                                           |
//   | 36 + 32 i   | 32   | point entry i   | point-index order (ascending node id)                       |
//
// Point entry: node_id u64 at +0, vector_offset u64 at +8 (in NodeDenseVectorBlob), graph_offset u64 at
// +16 (of the point's layer-0 block in the graph file), level u16 at +24, then 2 + 4 reserved zero bytes.
//
// "dense_hnsw_graph.dat" payload, no header: for every point in index order and every layer 0..level one
// block: count u16 at +0, reserved u16 0 at +2, then count u32 point indices. A point's blocks are
// contiguous and the first point's layer 0 starts at 0.
#include "vector/dense_hnsw.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/byte_coding.hpp"
#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "vector/dense_kernels.hpp"
#include "vector/hnsw_candidate.hpp"
#include "segment/component_writer.hpp"
#include "segment/node_vector_components.hpp"

namespace velvaroot {
namespace {

EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

using hnsw::Candidate;
using hnsw::closer;
using hnsw::FartherOnTop;
using hnsw::NearerOnTop;

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// The reader-writer lock of one neighbour list: the first word of the list's block in the flat tables, and
// a hold short enough (a copy of at most 2m ids, or one append and shrink) that spinning beats sleeping.
class ListLock {
 public:
  explicit ListLock(std::uint32_t& word) noexcept : state_(word) {}
  void lock_shared() noexcept {
    for (std::uint32_t spins = 0;; ++spins) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & kWriter) == 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      pause(spins);
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void lock() noexcept {
    for (std::uint32_t spins = 0;; ++spins) {
      std::uint32_t expected = 0;
      if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire)) return;
      pause(spins);
    }
  }
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 0x80000000u;
  // A holder that lost its core (more threads than cores) would keep a pure spinner waiting for a whole
  // time slice; past a short spin the waiter gives its core away.
  static void pause(std::uint32_t spins) noexcept {
    if (spins < 64) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
  std::atomic_ref<std::uint32_t> state_;
};

// The working state of one build, shared by the insertion tasks.
//
// Every neighbour list lives in a block of a flat table: its lock word, its length, the point indices, the
// distance of each listed point to the list's owner, and one mark per entry saying whether the heuristic
// that last cut the list selected it or took it as filler. Keeping the distances means a list is never
// scored again when it is cut; keeping the marks means a cut after one new back-link replays only what that
// link can change (see walk()).
class GraphBuilder {
 public:
  GraphBuilder(std::uint8_t metric, std::uint16_t m, std::uint16_t ef_construction, std::vector<float> values,
               std::vector<std::uint64_t> value_start, std::vector<std::uint32_t> value_len,
               std::vector<float> norms, std::vector<std::uint32_t> levels)
      : metric_(metric),
        m_(m),
        ef_(std::max<std::uint32_t>(ef_construction, 1)),
        values_(std::move(values)),
        value_start_(std::move(value_start)),
        value_len_(std::move(value_len)),
        norms_(std::move(norms)),
        levels_(std::move(levels)) {
    const std::size_t n = levels_.size();
    // Layer-0 blocks side by side at a fixed stride, so a list is found from its point alone; the few
    // upper-layer blocks of a point follow each other in a second table.
    stride0_ = block_words(capacity(0));
    stride_up_ = block_words(capacity(1));
    layer0_.assign(n * stride0_, 0);
    upper_first_.assign(n, 0);
    std::uint64_t upper = 0;
    for (std::size_t p = 0; p < n; ++p) {
      upper_first_[p] = upper;
      upper += std::uint64_t{levels_[p]} * stride_up_;
    }
    upper_.assign(upper, 0);
    entry_word_.store(pack(levels_.empty() ? 0 : levels_[0], 0), std::memory_order_relaxed);
    uniform_ = std::all_of(value_len_.begin(), value_len_.end(),
                           [&](std::uint32_t l) { return l == value_len_.front(); });
    dim_ = value_len_.empty() ? 0 : value_len_.front();
  }

  // M_L: 2m at layer 0, m above, never below 1. A layer-0 list is stored with a 16-bit count, so it is
  // held to 65535 entries (a limit only an m above 32767 reaches).
  std::uint32_t capacity(std::uint32_t layer) const noexcept {
    const std::uint32_t c = layer == 0 ? 2u * m_ : m_;
    return std::clamp<std::uint32_t>(c, 1, 65535);
  }

  // Stops at the first point after its call was asked to stop (a compaction on an interrupted caller's
  // thread): one insertion costs a search of ef candidates, so a look at the flags before each is free,
  // and a build of many points gives way within one insertion per task.
  void insert_range(std::uint64_t begin, std::uint64_t end) {
    Scratch scratch;
    scratch.stamps.assign(levels_.size(), 0);
    for (std::uint64_t q = begin; q < end; ++q) {
      if (const StopReason reason = stop_requested(); reason != StopReason::None) {
        stopped_.store(static_cast<std::uint8_t>(reason), std::memory_order_relaxed);
        return;
      }
      insert(q, scratch);
    }
  }

  // Why an insertion task stopped, or None when every point went in.
  StopReason stopped() const noexcept {
    return static_cast<StopReason>(stopped_.load(std::memory_order_relaxed));
  }

  BuiltHnswGraph finish(std::uint32_t dimension, std::uint8_t metric, std::span<const NodeId> node_ids,
                        std::span<const std::uint64_t> vector_offsets) && {
    BuiltHnswGraph g;
    const std::uint64_t word = entry_word_.load(std::memory_order_acquire);
    g.point_count = levels_.size();
    g.entry_point = static_cast<std::uint32_t>(word >> 32);
    g.top_level = static_cast<std::uint16_t>(word & 0xFFFFFFFFu);
    g.dimension = dimension;
    g.m = m_;
    g.ef_construction = static_cast<std::uint16_t>(ef_construction_field_);
    g.metric = metric;
    g.points.resize(levels_.size());
    for (std::size_t p = 0; p < levels_.size(); ++p) {
      g.points[p] = HnswPointEntry{node_ids[p], vector_offsets[p], 0, static_cast<std::uint16_t>(levels_[p])};
    }
    g.first_list.resize(levels_.size());
    std::uint64_t lists = 0;
    for (std::size_t p = 0; p < levels_.size(); ++p) {
      g.first_list[p] = lists;
      lists += levels_[p] + 1;
    }
    g.lists.reserve(lists);
    for (std::size_t p = 0; p < levels_.size(); ++p) {
      for (std::uint32_t layer = 0; layer <= levels_[p]; ++layer) {
        const auto listed = entries(block(p, layer));
        g.lists.emplace_back(listed.begin(), listed.end());
      }
    }
    return g;
  }

  std::uint32_t ef_construction_field_ = 0;

 private:
  std::atomic<std::uint8_t> stopped_{0};
  // What the last cut of a list decided about an entry; kFresh for a candidate it has not seen.
  static constexpr std::uint8_t kFresh = 0;
  static constexpr std::uint8_t kSelected = 1;
  static constexpr std::uint8_t kFiller = 2;
  // Bit of the length word: the marks describe the list (it is exactly the result of its last cut).
  static constexpr std::uint32_t kMarked = 0x80000000u;

  struct WalkItem {
    Candidate candidate;
    std::uint8_t prior = kFresh;
  };

  // Per-task scratch: visited stamps, heaps and selection buffers, reused across the task's points.
  struct Scratch {
    std::vector<std::uint32_t> stamps;
    std::uint32_t generation = 0;
    std::vector<Candidate> near_heap;
    std::vector<Candidate> far_heap;
    std::vector<Candidate> found;
    std::vector<Candidate> chosen;
    std::uint32_t chosen_selected = 0;  // how many of `chosen` the heuristic selected (the rest is filler)
    bool chosen_marked = false;         // whether the heuristic ran at all
    std::vector<WalkItem> items;
    std::vector<Candidate> kept;
    std::vector<Candidate> rejected;
    std::vector<std::uint8_t> rejected_prior;
    std::vector<std::uint32_t> fresh;  // selected points that the previous cut had not selected
    std::vector<std::uint32_t> ids;    // a list copied out of its lock
    std::vector<std::uint32_t> unsure;
    std::vector<float> dist;
    std::vector<const float*> ptrs;
    std::vector<float> norms;
    std::vector<std::int8_t> sides;  // of a comparison against a bound
  };

  static std::uint64_t pack(std::uint32_t top, std::uint32_t entry) noexcept {
    return (std::uint64_t{entry} << 32) | top;
  }

  // Block layout, in 32-bit words: lock, length (with kMarked), `cap` point indices, `cap` distances (float
  // bits), then `cap` one-byte marks.
  static std::uint64_t block_words(std::uint32_t cap) noexcept { return 2 + 2 * std::uint64_t{cap} + (cap + 3) / 4; }
  std::uint32_t* block(std::uint64_t p, std::uint32_t layer) noexcept {
    return layer == 0 ? layer0_.data() + p * stride0_ : upper_.data() + upper_first_[p] + (layer - 1) * stride_up_;
  }
  const std::uint32_t* block(std::uint64_t p, std::uint32_t layer) const noexcept {
    return const_cast<GraphBuilder*>(this)->block(p, layer);
  }
  static ListLock lock_of(std::uint32_t* b) noexcept { return ListLock(b[0]); }
  static std::uint32_t length(const std::uint32_t* b) noexcept { return b[1] & ~kMarked; }
  static std::span<const std::uint32_t> entries(const std::uint32_t* b) noexcept { return {b + 2, length(b)}; }
  // The distances are kept as their bits (the block is a table of words).
  static std::uint32_t* distances_of(std::uint32_t* b, std::uint32_t cap) noexcept { return b + 2 + cap; }
  static std::uint8_t* marks_of(std::uint32_t* b, std::uint32_t cap) noexcept {
    return reinterpret_cast<std::uint8_t*>(b + 2 + 2 * std::uint64_t{cap});
  }

  float distance(std::uint64_t a, std::uint64_t b) const noexcept {
    return dense_hnsw_distance(metric_, vec(a), norms_[a], vec(b), norms_[b]);
  }
  std::span<const float> vec(std::uint64_t p) const noexcept { return {values_.data() + value_start_[p], value_len_[p]}; }

  // The values of point p; with uniform lengths found from p alone, without a lookup in value_start_.
  const float* values_of(std::uint64_t p) const noexcept {
    return uniform_ ? values_.data() + p * dim_ : values_.data() + value_start_[p];
  }

  // Asks for the values of `points` ahead of the distance loop, so their cache misses overlap.
  void prefetch(std::span<const std::uint32_t> points) const noexcept {
    const std::size_t bytes = std::size_t{dim_} * sizeof(float);
    for (std::uint32_t e : points) {
      const char* at = reinterpret_cast<const char*>(values_of(e));
      for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(at + off);
    }
  }

  void gather(std::span<const std::uint32_t> points, Scratch& s) const {
    s.ptrs.resize(points.size());
    s.norms.resize(points.size());
    for (std::size_t j = 0; j < points.size(); ++j) {
      s.ptrs[j] = values_of(points[j]);
      s.norms[j] = norms_[points[j]];
    }
  }

  // s.dist[j] = distance(q, points[j]), exactly as distance() gives it, several at a time.
  void distances(std::uint64_t q, std::span<const std::uint32_t> points, Scratch& s) const {
    s.dist.resize(points.size());
    if (!uniform_) {
      for (std::size_t j = 0; j < points.size(); ++j) s.dist[j] = distance(q, points[j]);
      return;
    }
    gather(points, s);
    dense_distance_batch(metric_, values_of(q), norms_[q], s.ptrs.data(), s.norms.data(), points.size(), dim_,
                         s.dist.data());
  }

  static std::int8_t side_of(float d, float bound) noexcept { return d < bound ? -1 : (d >= bound ? 1 : 0); }

  // Where the distances from q to `points` lie against `bound`: s.sides[j] as dense_distance_compare
  // gives it; with mixed lengths from the exact distances.
  void compare(std::uint64_t q, std::span<const std::uint32_t> points, float bound, Scratch& s) const {
    s.sides.resize(points.size());
    if (!uniform_) {
      for (std::size_t j = 0; j < points.size(); ++j) s.sides[j] = side_of(distance(q, points[j]), bound);
      return;
    }
    gather(points, s);
    dense_distance_compare(metric_, values_of(q), norms_[q], s.ptrs.data(), s.norms.data(), points.size(), dim_,
                           bound, s.sides.data());
  }

  // The same for one pair of points.
  std::int8_t compare(std::uint64_t a, std::uint64_t b, float bound) const noexcept {
    if (!uniform_) return side_of(distance(a, b), bound);
    const float* v = values_of(b);
    std::int8_t side = 0;
    dense_distance_compare(metric_, values_of(a), norms_[a], &v, &norms_[b], 1, dim_, bound, &side);
    return side;
  }

  // Drops from `ids` (order kept) every point whose exact distance to q is provably at least `bound`:
  // such a point can neither move a descent nor enter a full result heap whose farthest is `bound`.
  void drop_not_below(std::uint64_t q, std::vector<std::uint32_t>& ids, float bound, Scratch& s) const {
    compare(q, ids, bound, s);
    std::size_t kept = 0;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (s.sides[j] != 1) ids[kept++] = ids[j];
    }
    ids.resize(kept);
  }

  // Whether some point of `against` lies strictly nearer to c than c's distance to the reference point.
  // The fast comparison settles most pairs; the exact distance is taken only where its margin straddles
  // c's distance.
  bool rejected_by(const Candidate& c, std::span<const std::uint32_t> against, Scratch& s) const {
    s.unsure.clear();
    for (std::uint32_t other : against) {
      const std::int8_t side = compare(c.point, other, c.distance);
      if (side < 0) return true;
      if (side == 0) s.unsure.push_back(other);
    }
    if (s.unsure.empty()) return false;
    distances(c.point, s.unsure, s);
    for (float d : s.dist) {
      if (c.distance > d) return true;
    }
    return false;
  }

  // The heuristic walk over s.items, ascending, at most `limit` selected, into s.kept (selected points,
  // then filler from the rejected ones in order); returns how many were selected.
  //
  // An item's prior is what an earlier walk over a superset of these items (minus rejected ones) decided.
  // A walk's decision on an item depends only on the points selected before it, so:
  // - an item selected before is rejected now only by a point selected now that was not selected then
  //   (s.fresh); dropping earlier selections cannot reject it;
  // - an item rejected before stays rejected while every point selected before it is still selected (its
  //   rejecter among them); once one of those was rejected it is tested again in full.
  // With every prior kFresh this is the plain heuristic.
  std::uint32_t walk(std::uint32_t limit, Scratch& s) const {
    s.kept.clear();
    s.rejected.clear();
    s.fresh.clear();
    s.ids.clear();  // the points selected so far
    bool dropped_selection = false;
    for (const WalkItem& item : s.items) {
      if (s.kept.size() >= limit) break;
      const Candidate& c = item.candidate;
      bool reject;
      if (item.prior == kSelected) {
        reject = rejected_by(c, s.fresh, s);
      } else if (item.prior == kFiller && !dropped_selection) {
        reject = true;
      } else {
        reject = rejected_by(c, s.ids, s);
      }
      if (reject) {
        s.rejected.push_back(c);
        if (item.prior == kSelected) dropped_selection = true;
        continue;
      }
      s.kept.push_back(c);
      s.ids.push_back(static_cast<std::uint32_t>(c.point));
      if (item.prior != kSelected) s.fresh.push_back(static_cast<std::uint32_t>(c.point));
    }
    const auto selected = static_cast<std::uint32_t>(s.kept.size());
    for (std::size_t i = 0; i < s.rejected.size() && s.kept.size() < limit; ++i) s.kept.push_back(s.rejected[i]);
    return selected;
  }

  // The neighbour selection of `candidates` (distances to the reference point), into s.chosen.
  void select_neighbors(std::vector<Candidate>& candidates, std::uint32_t limit, Scratch& s) const {
    std::sort(candidates.begin(), candidates.end(), closer);
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.point == b.point; }),
                     candidates.end());
    if (candidates.size() <= limit) {
      s.chosen.assign(candidates.begin(), candidates.end());
      s.chosen_selected = 0;
      s.chosen_marked = false;
      return;
    }
    s.items.clear();
    for (const Candidate& c : candidates) s.items.push_back(WalkItem{c, kFresh});
    s.chosen_selected = walk(limit, s);
    s.chosen_marked = true;
    s.chosen.assign(s.kept.begin(), s.kept.end());
  }

  // Writes `list` (its first `selected` entries selected, the rest filler; unmarked unless `marked`) into
  // block b.
  static void store(std::uint32_t* b, std::uint32_t cap, std::span<const Candidate> list, std::uint32_t selected,
                    bool marked) noexcept {
    std::uint32_t* dist = distances_of(b, cap);
    std::uint8_t* marks = marks_of(b, cap);
    for (std::size_t i = 0; i < list.size(); ++i) {
      b[2 + i] = static_cast<std::uint32_t>(list[i].point);
      dist[i] = std::bit_cast<std::uint32_t>(list[i].distance);
      marks[i] = i < selected ? kSelected : kFiller;
    }
    b[1] = static_cast<std::uint32_t>(list.size()) | (marked ? kMarked : 0);
  }

  // Links `points` (each with its distance to p) into the list (p, layer) under its write lock: appends
  // those it lacks and, when it then holds more than the layer's capacity, cuts it back with the
  // neighbour selection, p being the reference point. `as_chosen` says the points are p's own selection
  // (s.chosen, with its marks); they are written as they stand when the list was empty.
  void link(std::uint64_t p, std::uint32_t layer, std::span<const Candidate> points, bool as_chosen, Scratch& s) {
    std::uint32_t* b = block(p, layer);
    ListLock lock = lock_of(b);
    std::lock_guard guard(lock);
    const std::uint32_t cap = capacity(layer);
    const std::uint32_t len = length(b);
    if (len == 0 && as_chosen) {
      store(b, cap, points, s.chosen_selected, s.chosen_marked);
      return;
    }
    const std::uint32_t* dist = distances_of(b, cap);
    const std::uint8_t* marks = marks_of(b, cap);
    const bool marked = (b[1] & kMarked) != 0;
    s.items.clear();
    for (std::uint32_t i = 0; i < len; ++i) {
      s.items.push_back(WalkItem{Candidate{b[2 + i], std::bit_cast<float>(dist[i])}, marked ? marks[i] : kFresh});
    }
    const std::size_t before = s.items.size();
    for (const Candidate& c : points) {
      bool present = false;
      for (std::size_t i = 0; i < before && !present; ++i) present = s.items[i].candidate.point == c.point;
      if (!present) s.items.push_back(WalkItem{c, kFresh});
    }
    if (s.items.size() == before) return;
    if (s.items.size() <= cap) {
      // Appended without a cut: the list is no longer the result of one.
      for (std::size_t i = before; i < s.items.size(); ++i) {
        b[2 + i] = static_cast<std::uint32_t>(s.items[i].candidate.point);
        distances_of(b, cap)[i] = std::bit_cast<std::uint32_t>(s.items[i].candidate.distance);
      }
      b[1] = static_cast<std::uint32_t>(s.items.size());
      return;
    }
    // A cut, over the stored distances: the marks of a marked list let the walk replay only what the new
    // points change, with the same outcome as a walk from scratch.
    std::sort(s.items.begin(), s.items.end(),
              [](const WalkItem& x, const WalkItem& y) { return closer(x.candidate, y.candidate); });
    const std::uint32_t selected = walk(cap, s);
    store(b, cap, s.kept, selected, true);
  }

  void insert(std::uint64_t q, Scratch& s) {
    const std::uint32_t level = levels_[q];
    const std::uint64_t word = entry_word_.load(std::memory_order_acquire);
    const std::uint32_t top = static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
    std::uint64_t cur = word >> 32;
    float best = distance(q, cur);
    if (level < top) {
      for (std::uint32_t layer = top; layer > level; --layer) {
        bool moved = true;
        while (moved) {
          moved = false;
          // A point may lie on a layer above its own level only as the entry; its lists end at its level.
          if (layer > levels_[cur]) break;
          {
            std::uint32_t* b = block(cur, layer);
            ListLock lock = lock_of(b);
            std::shared_lock guard(lock);
            const auto listed = entries(b);
            s.ids.assign(listed.begin(), listed.end());
          }
          prefetch(s.ids);
          drop_not_below(q, s.ids, best, s);
          distances(q, s.ids, s);
          for (std::size_t j = 0; j < s.ids.size(); ++j) {
            if (s.dist[j] < best) {
              best = s.dist[j];
              cur = s.ids[j];
              moved = true;
            }
          }
        }
      }
    }
    for (std::uint32_t layer = std::min(top, level) + 1; layer-- > 0;) {
      search_layer(q, cur, layer, s);
      select_neighbors(s.found, capacity(layer), s);
      // s.chosen stays untouched below: links use the other buffers.
      // The back-links touch one block per chosen point, scattered over the table: ask for them all first.
      const std::uint64_t block_bytes = 4 * (layer == 0 ? stride0_ : stride_up_);
      for (const Candidate& c : s.chosen) {
        const char* at = reinterpret_cast<const char*>(block(c.point, layer));
        for (std::uint64_t off = 0; off < block_bytes; off += 64) __builtin_prefetch(at + off, 1);
      }
      link(q, layer, s.chosen, true, s);
      for (const Candidate& c : s.chosen) {
        // The distance is symmetric bit for bit, so q's distance to c is c's distance to q.
        const Candidate self{q, c.distance};
        link(c.point, layer, {&self, 1}, false, s);
      }
      if (!s.chosen.empty()) cur = s.chosen.front().point;
    }
    const std::uint64_t now = entry_word_.load(std::memory_order_acquire);
    if (level > static_cast<std::uint32_t>(now & 0xFFFFFFFFu)) {
      std::lock_guard guard(entry_mutex_);
      const std::uint64_t again = entry_word_.load(std::memory_order_acquire);
      if (level > static_cast<std::uint32_t>(again & 0xFFFFFFFFu)) {
        entry_word_.store(pack(level, static_cast<std::uint32_t>(q)), std::memory_order_release);
      }
    }
  }

  // Fills s.found with at most ef candidates, ascending.
  void search_layer(std::uint64_t q, std::uint64_t entry, std::uint32_t layer, Scratch& s) {
    if (s.generation == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(s.stamps.begin(), s.stamps.end(), 0);
      s.generation = 1;
    } else {
      ++s.generation;
    }
    s.near_heap.clear();
    s.far_heap.clear();
    s.stamps[entry] = s.generation;
    const Candidate first{entry, distance(q, entry)};
    s.near_heap.push_back(first);
    s.far_heap.push_back(first);
    while (!s.near_heap.empty()) {
      std::pop_heap(s.near_heap.begin(), s.near_heap.end(), NearerOnTop{});
      const Candidate c = s.near_heap.back();
      s.near_heap.pop_back();
      if (c.distance > s.far_heap.front().distance) break;
      if (layer > levels_[c.point]) continue;
      if (!s.near_heap.empty()) __builtin_prefetch(block(s.near_heap.front().point, layer));
      s.ids.clear();
      {
        std::uint32_t* b = block(c.point, layer);
        ListLock lock = lock_of(b);
        std::shared_lock guard(lock);
        for (std::uint32_t e : entries(b)) {
          if (s.stamps[e] == s.generation) continue;
          s.stamps[e] = s.generation;
          s.ids.push_back(e);
        }
      }
      if (s.ids.empty()) continue;
      prefetch(s.ids);
      // Once the heap is full a point must come before its farthest to enter, and that bound only
      // tightens while the list is walked: points provably not before it are skipped unscored.
      if (s.far_heap.size() >= ef_) drop_not_below(q, s.ids, s.far_heap.front().distance, s);
      distances(q, s.ids, s);
      for (std::size_t j = 0; j < s.ids.size(); ++j) {
        const std::uint32_t e = s.ids[j];
        const float d = s.dist[j];
        if (s.far_heap.size() < ef_ || d < s.far_heap.front().distance) {
          s.near_heap.push_back({e, d});
          std::push_heap(s.near_heap.begin(), s.near_heap.end(), NearerOnTop{});
          s.far_heap.push_back({e, d});
          std::push_heap(s.far_heap.begin(), s.far_heap.end(), FartherOnTop{});
          if (s.far_heap.size() > ef_) {
            std::pop_heap(s.far_heap.begin(), s.far_heap.end(), FartherOnTop{});
            s.far_heap.pop_back();
          }
        }
      }
    }
    s.found.assign(s.far_heap.begin(), s.far_heap.end());
    std::sort(s.found.begin(), s.found.end(), closer);
  }

  bool uniform_ = true;    // every vector has the same length (the batch kernels need one)
  std::uint32_t dim_ = 0;  // that length, when uniform_
  std::uint8_t metric_;
  std::uint16_t m_;
  std::uint32_t ef_;
  std::vector<float> values_;
  std::vector<std::uint64_t> value_start_;
  std::vector<std::uint32_t> value_len_;
  std::vector<float> norms_;
  std::vector<std::uint32_t> levels_;
  std::uint64_t stride0_ = 0;    // words per layer-0 block
  std::uint64_t stride_up_ = 0;  // words per block above layer 0
  std::vector<std::uint32_t> layer0_;
  std::vector<std::uint64_t> upper_first_;  // per point: its layer-1 block in upper_
  std::vector<std::uint32_t> upper_;
  std::atomic<std::uint64_t> entry_word_{0};
  std::mutex entry_mutex_;
};

class BuiltGraphPayload final : public DenseHnswGraphPayload {
 public:
  explicit BuiltGraphPayload(BuiltHnswGraph graph) : graph_(std::move(graph)) {}
  Status write(ComponentFileWriter& meta, ComponentFileWriter& graph) const override {
    return write_dense_hnsw_files(meta, graph, graph_.dimension, graph_.metric, graph_);
  }

 private:
  BuiltHnswGraph graph_;
};

}  // namespace

const char* dense_metric_tag_name(std::uint8_t tag) noexcept {
  switch (tag) {
    case kDenseMetricCosine: return "Cosine";
    case kDenseMetricEuclidean: return "Euclidean";
    case kDenseMetricDotProduct: return "DotProduct";
    default: return "?";
  }
}

Result<std::uint8_t> parse_dense_metric_tag(std::uint8_t tag) {
  if (tag > kDenseMetricDotProduct) return fail(corrupt(fmt::format("invalid dense HNSW metric tag {}", tag)));
  return tag;
}

float dense_vector_norm(std::span<const float> v) noexcept {
  float sum = 0.0f;
  for (float x : v) {
    const float sq = x * x;
    sum += sq;
  }
  return std::sqrt(sum);
}

float dense_hnsw_distance(std::uint8_t metric, std::span<const float> a, float norm_a, std::span<const float> b,
                          float norm_b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  if (metric == kDenseMetricEuclidean) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = a[i] - b[i];
      const float sq = d * d;
      sum += sq;
    }
    return sum;
  }
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    dot += p;
  }
  if (metric == kDenseMetricDotProduct) return -dot;
  const float denom = norm_a * norm_b;
  if (denom == 0.0f) return 1.0f;
  return 1.0f - dot / denom;
}

std::uint32_t hnsw_level_for_node(NodeId node_id, std::uint16_t m) noexcept {
  constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t s = std::max<std::uint64_t>(m, 2);
  std::uint64_t h = mix64(node_id + kGamma);
  for (std::uint32_t j = 0; j < kDenseHnswMaxLevel; ++j) {
    if (j > 0) h = mix64((std::rotl(node_id, static_cast<int>(j)) ^ h) + kGamma);
    if ((h & 0xFFFF) * s >= 65536) return j;
  }
  return kDenseHnswMaxLevel;
}

std::uint64_t BuiltHnswGraph::graph_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& l : lists) total += 4 + 4 * std::uint64_t{l.size()};
  return total;
}

Result<std::optional<BuiltHnswGraph>> build_dense_hnsw_graph(std::span<const HnswBuildInput> inputs,
                                                             const std::optional<DenseVectorConfigFields>& config,
                                                             CpuThreadPool* pool) {
  if (!config || inputs.empty()) return std::optional<BuiltHnswGraph>{};
  if (inputs.size() >= (std::uint64_t{1} << 32)) {
    return fail(EngineError::invalid_operation("dense HNSW currently supports at most u32::MAX points per segment"));
  }
  const std::size_t n = inputs.size();
  // Point order: ascending node id (unique within a segment).
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return inputs[a].node_id < inputs[b].node_id; });

  // One contiguous copy of the values, in point order, for locality during the distance loops.
  std::uint64_t total_values = 0;
  for (const HnswBuildInput& in : inputs) total_values += in.vector.size();
  std::vector<float> values;
  values.reserve(total_values);
  std::vector<std::uint64_t> start(n);
  std::vector<std::uint32_t> len(n);
  std::vector<float> norms(n);
  std::vector<std::uint32_t> levels(n);
  std::vector<NodeId> ids(n);
  std::vector<std::uint64_t> offsets(n);
  for (std::size_t p = 0; p < n; ++p) {
    const HnswBuildInput& in = inputs[order[p]];
    start[p] = values.size();
    len[p] = static_cast<std::uint32_t>(in.vector.size());
    values.insert(values.end(), in.vector.begin(), in.vector.end());
    norms[p] = dense_vector_norm(in.vector);
    levels[p] = hnsw_level_for_node(in.node_id, config->hnsw_m);
    ids[p] = in.node_id;
    offsets[p] = in.vector_offset;
  }

  GraphBuilder builder(config->metric, config->hnsw_m, config->hnsw_ef_construction, std::move(values),
                       std::move(start), std::move(len), std::move(norms), std::move(levels));
  builder.ef_construction_field_ = config->hnsw_ef_construction;
  if (n > 1) {
    CpuThreadPool& workers = pool != nullptr ? *pool : cpu_thread_pool();
    const std::uint64_t to_insert = n - 1;
    const std::uint64_t tasks = std::min<std::uint64_t>(to_insert, std::max<std::size_t>(workers.worker_count(), 1) * 4);
    workers.parallel_for(tasks, [&](std::size_t first_task, std::size_t end_task) {
      for (std::size_t t = first_task; t < end_task; ++t) {
        const std::uint64_t b = 1 + to_insert * t / tasks;
        const std::uint64_t e = 1 + to_insert * (t + 1) / tasks;
        builder.insert_range(b, e);
      }
    });
    // A stopped build leaves points out of the graph: it is dropped, never written.
    if (const StopReason reason = builder.stopped(); reason != StopReason::None) return fail(stop_error(reason));
  }
  BuiltHnswGraph graph = std::move(builder).finish(config->dimension, config->metric, ids, offsets);
  std::uint64_t running = 0;
  for (std::size_t p = 0; p < n; ++p) {
    graph.points[p].graph_offset = running;
    for (std::uint32_t layer = 0; layer <= graph.points[p].level; ++layer) {
      const std::uint64_t block = 4 + 4 * std::uint64_t{graph.neighbors(p, layer).size()};
      if (running > std::numeric_limits<std::uint64_t>::max() - block) {
        return fail(corrupt("dense HNSW graph offset overflow"));
      }
      running += block;
    }
  }
  return std::optional<BuiltHnswGraph>(std::move(graph));
}

void encode_dense_hnsw_meta(const BuiltHnswGraph& built, std::uint32_t dimension, std::uint8_t metric,
                            std::vector<std::uint8_t>& out) {
  append_u32(out, kDenseHnswMagic);
  append_u32(out, kDenseHnswVersion);
  append_u64(out, built.point_count);
  append_u32(out, built.entry_point);
  append_u16(out, built.top_level);
  append_u16(out, built.m);
  append_u16(out, built.ef_construction);
  out.push_back(metric);
  out.push_back(0);
  append_u32(out, dimension);
  append_u32(out, 0);
  for (const HnswPointEntry& p : built.points) {
    append_u64(out, p.node_id);
    append_u64(out, p.vector_offset);
    append_u64(out, p.graph_offset);
    append_u16(out, p.level);
    append_u16(out, 0);
    append_u32(out, 0);
  }
}

void encode_dense_hnsw_graph(const BuiltHnswGraph& built, std::vector<std::uint8_t>& out) {
  for (std::uint64_t p = 0; p < built.points.size(); ++p) {
    for (std::uint32_t layer = 0; layer <= built.points[p].level; ++layer) {
      const auto list = built.neighbors(p, layer);
      append_u16(out, static_cast<std::uint16_t>(list.size()));
      append_u16(out, 0);
      for (std::uint32_t e : list) append_u32(out, e);
    }
  }
}

Status write_dense_hnsw_files(ComponentFileWriter& meta, ComponentFileWriter& graph, std::uint32_t dimension,
                              std::uint8_t metric, const BuiltHnswGraph& built) {
  // Written in bounded chunks so a large graph is never held twice in memory.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kChunk + 64);
  BuiltHnswGraph header_only;
  header_only.point_count = built.point_count;
  header_only.entry_point = built.entry_point;
  header_only.top_level = built.top_level;
  header_only.m = built.m;
  header_only.ef_construction = built.ef_construction;
  encode_dense_hnsw_meta(header_only, dimension, metric, buffer);
  for (const HnswPointEntry& p : built.points) {
    append_u64(buffer, p.node_id);
    append_u64(buffer, p.vector_offset);
    append_u64(buffer, p.graph_offset);
    append_u16(buffer, p.level);
    append_u16(buffer, 0);
    append_u32(buffer, 0);
    if (buffer.size() >= kChunk) {
      if (auto s = meta.write(buffer); !s) return s;
      buffer.clear();
    }
  }
  if (!buffer.empty()) {
    if (auto s = meta.write(buffer); !s) return s;
    buffer.clear();
  }
  for (std::uint64_t p = 0; p < built.points.size(); ++p) {
    for (std::uint32_t layer = 0; layer <= built.points[p].level; ++layer) {
      const auto list = built.neighbors(p, layer);
      append_u16(buffer, static_cast<std::uint16_t>(list.size()));
      append_u16(buffer, 0);
      for (std::uint32_t e : list) append_u32(buffer, e);
      if (buffer.size() >= kChunk) {
        if (auto s = graph.write(buffer); !s) return s;
        buffer.clear();
      }
    }
  }
  if (!buffer.empty()) return graph.write(buffer);
  return {};
}

Result<DenseHnswHeader> read_dense_hnsw_header(PayloadBytes meta) {
  DenseHnswHeader h;
  auto count = read_u64_at(meta, 8);
  if (!count) return fail(std::move(count.error()));
  auto entry = read_u32_at(meta, 16);
  if (!entry) return fail(std::move(entry.error()));
  auto top = read_u16_at(meta, 20);
  if (!top) return fail(std::move(top.error()));
  auto m = read_u16_at(meta, 22);
  if (!m) return fail(std::move(m.error()));
  auto ef = read_u16_at(meta, 24);
  if (!ef) return fail(std::move(ef.error()));
  auto metric = read_u8_at(meta, 26);
  if (!metric) return fail(std::move(metric.error()));
  auto dimension = read_u32_at(meta, 28);
  if (!dimension) return fail(std::move(dimension.error()));
  h.point_count = *count;
  h.entry_point = *entry;
  h.top_level = *top;
  h.m = *m;
  h.ef_construction = *ef;
  h.metric = *metric;
  h.dimension = *dimension;
  return h;
}

Result<std::optional<DenseHnswHeader>> check_dense_hnsw_meta(PayloadBytes meta, std::uint64_t graph_length,
                                                             std::uint64_t dense_vector_count,
                                                             const std::optional<DenseVectorConfigFields>& config) {
  if (meta.empty() && graph_length == 0) return std::optional<DenseHnswHeader>{};
  if (meta.empty() || graph_length == 0) return fail(corrupt("dense HNSW files must appear together"));
  if (dense_vector_count == 0) return fail(corrupt("segment has dense HNSW files but no dense vectors"));
  if (meta.size() < kDenseHnswMetaHeaderBytes) {
    return fail(corrupt(fmt::format("dense HNSW metadata too short: {} bytes", meta.size())));
  }
  if (load_le<std::uint32_t>(meta.data()) != kDenseHnswMagic) {
    return fail(corrupt(fmt::format("dense HNSW metadata has invalid magic [{}, {}, {}, {}]", meta[0], meta[1],
                                    meta[2], meta[3])));
  }
  const std::uint32_t version = load_le<std::uint32_t>(meta.data() + 4);
  if (version != kDenseHnswVersion) {
    return fail(corrupt(
        fmt::format("dense HNSW metadata version {} is unsupported (expected {})", version, kDenseHnswVersion)));
  }
  auto header = read_dense_hnsw_header(meta);
  if (!header) return fail(std::move(header.error()));
  if (auto tag = parse_dense_metric_tag(header->metric); !tag) return fail(std::move(tag.error()));
  if (header->point_count == 0) return fail(corrupt("dense HNSW metadata has zero points"));
  if (header->point_count != dense_vector_count) {
    return fail(corrupt(fmt::format("dense HNSW point count {} does not match dense vector count {}",
                                    header->point_count, dense_vector_count)));
  }
  if (!config) return fail(corrupt("dense HNSW files require DbOptions::dense_vector to be configured"));
  if (header->metric != config->metric) {
    return fail(corrupt(fmt::format("dense HNSW metric {} does not match configured metric {}",
                                    dense_metric_tag_name(header->metric), dense_metric_tag_name(config->metric))));
  }
  if (header->dimension != config->dimension) {
    return fail(corrupt(fmt::format("dense HNSW dimension {} does not match configured dimension {}",
                                    header->dimension, config->dimension)));
  }
  if (header->m != config->hnsw_m) {
    return fail(corrupt(fmt::format("dense HNSW m {} does not match configured m {}", header->m, config->hnsw_m)));
  }
  if (header->ef_construction != config->hnsw_ef_construction) {
    return fail(corrupt(fmt::format("dense HNSW ef_construction {} does not match configured ef_construction {}",
                                    header->ef_construction, config->hnsw_ef_construction)));
  }
  if (header->point_count > (std::numeric_limits<std::uint64_t>::max() - kDenseHnswMetaHeaderBytes) /
                                kDenseHnswPointEntryBytes) {
    return fail(corrupt("dense HNSW metadata size overflow"));
  }
  const std::uint64_t expected = kDenseHnswMetaHeaderBytes + kDenseHnswPointEntryBytes * header->point_count;
  if (meta.size() != expected) {
    return fail(corrupt(fmt::format("dense HNSW metadata size {} does not match expected {}", meta.size(), expected)));
  }
  if (header->entry_point >= header->point_count) {
    return fail(corrupt(fmt::format("dense HNSW entry point {} out of range for {} points", header->entry_point,
                                    header->point_count)));
  }
  return std::optional<DenseHnswHeader>(*header);
}

std::unique_ptr<DenseHnswGraphPayload> dense_hnsw_graph_payload(BuiltHnswGraph built) {
  return std::make_unique<BuiltGraphPayload>(std::move(built));
}

Result<std::unique_ptr<DenseHnswGraphPayload>> flush_dense_hnsw_graph(std::span<const DensePoint> points,
                                                                      const DenseVectorConfigFields& config) {
  std::vector<HnswBuildInput> inputs;
  inputs.reserve(points.size());
  std::uint64_t offset = 0;
  for (const DensePoint& p : points) {
    inputs.push_back(HnswBuildInput{p.node_id, offset, p.values});
    offset += kDenseValueBytes * std::uint64_t{p.values.size()};
  }
  auto built = build_dense_hnsw_graph(inputs, config);
  if (!built) return fail(std::move(built.error()));
  if (!*built) return std::unique_ptr<DenseHnswGraphPayload>{};
  return dense_hnsw_graph_payload(std::move(**built));
}

}  // namespace velvaroot
