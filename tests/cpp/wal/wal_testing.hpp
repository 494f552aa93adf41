// Test helpers for the log: record builders, a seeded generator of random ops, and byte helpers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `width` bytes of v, lowest byte first; for example, v = 0x0102 with width 3 gives
// 02 01 00.
inline void append_le(Bytes& out, std::uint64_t v, int width) {
  // Widths above 8 pad with zero bytes (handy for runs of zero fields).
  for (int i = 0; i < width; ++i) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
}

// Joins the parts in the order given, so a frame can be built as length, checksum, then payload.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns a fresh buffer rather than appending, e.g. le(25, 4) yields 19 00 00 00.
inline Bytes le(std::uint64_t v, int width) {
  Bytes out;
  append_le(out, v, width);
  return out;
}

inline NodeRecord make_node(NodeId id, std::vector<LabelId> labels, std::string key = "") {
  NodeRecord rec;
  rec.id = id;
  rec.labels = NodeLabelSet::from_ids(labels).value();
  rec.key = std::move(key);
  return rec;
}

inline WalOp delete_node_op(NodeId id, std::int64_t at = 0) { return WalOp(WalOp::DeleteNode{id, at}); }

// Random but valid ops (no NaN anywhere, so that == compares them exactly).
class RandomOps {
 public:
  explicit RandomOps(std::uint64_t seed) : rng_(seed) {}

  // Each case draws from the one shared engine in a fixed order, so a given seed always reproduces
  // the same sequence of ops. The default branch covers pick value 7.
  WalOp next() {
    switch (pick(8)) {
      case 0: {
        // The key is forced empty one time in three; otherwise its length is pick(40), which can
        // also be 0.
        NodeRecord rec = make_node(rng_(), labels(), text(pick(3) == 0 ? 0 : pick(40)));
        fill_common(rec);
        if (pick(3) == 0) {
          // pick(6) ranges over 0..5, so a present dense vector may still be empty.
          std::vector<float> dense(pick(6));
          for (float& f : dense) f = real();
          rec.dense_vector = std::move(dense);
        }
        if (pick(3) == 0) {
          std::vector<SparseEntry> sparse(pick(5));
          for (SparseEntry& e : sparse) e = {static_cast<std::uint32_t>(rng_()), real()};
          rec.sparse_vector = std::move(sparse);
        }
        return WalOp(WalOp::Node{std::move(rec)});
      }
      case 1: {
        EdgeRecord rec;
        rec.id = rng_();
        rec.from = rng_();
        rec.to = rng_();
        rec.label_id = static_cast<LabelId>(rng_());
        fill_common(rec);
        rec.valid_from = static_cast<std::int64_t>(rng_());
        rec.valid_to = static_cast<std::int64_t>(rng_());
        return WalOp(WalOp::Edge{std::move(rec)});
      }
      case 2: return WalOp(WalOp::DeleteNode{rng_(), static_cast<std::int64_t>(rng_())});
      case 3: return WalOp(WalOp::DeleteEdge{rng_(), static_cast<std::int64_t>(rng_())});
      case 4: return WalOp(WalOp::EnsureNodeLabel{text(1 + pick(20)), static_cast<LabelId>(rng_())});
      case 5: return WalOp(WalOp::EnsureEdgeLabel{text(1 + pick(20)), static_cast<LabelId>(rng_())});
      case 6: return WalOp(WalOp::BeginAtomicBatch{rng_(), static_cast<std::uint32_t>(rng_())});
      default: return WalOp(WalOp::CommitAtomicBatch{rng_(), static_cast<std::uint32_t>(rng_())});
    }
  }

  // A plain op (never a batch marker).
  WalOp next_plain() {
    // Redraws until a non-marker comes up; six of the eight cases qualify, so this takes about
    // 1.33 draws on average.
    for (;;) {
      WalOp op = next();
      if (!op.is<WalOp::BeginAtomicBatch>() && !op.is<WalOp::CommitAtomicBatch>()) return op;
    }
  }

  // Takes rng_() modulo n, giving 0..n-1; n must be nonzero.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // Draws made through this reference advance the same sequence that next() uses.
  std::mt19937_64& rng() { return rng_; }

 private:
  template <class Rec>
  void fill_common(Rec& rec) {
    rec.created_at = static_cast<std::int64_t>(rng_());
    rec.updated_at = static_cast<std::int64_t>(rng_());
    rec.weight = real();
    // Property values are built with depth 2, so arrays and maps nest at most two levels deep.
    for (std::size_t i = 0, n = pick(4); i < n; ++i) rec.props.set(text(1 + pick(8)), value(2));
  }

  PropValue value(int depth) {
    // At depth 0 only the seven scalar cases (0-6) can be chosen, which stops the recursion.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return PropValue::null();
      case 1: return PropValue::boolean(pick(2) == 1);
      case 2: return PropValue::integer(static_cast<std::int64_t>(rng_()));
      case 3: return PropValue::uinteger(rng_());
      case 4: return PropValue::floating(static_cast<double>(real()));
      case 5: return PropValue::string(text(pick(12)));
      case 6: {
        PropBytes b(pick(6));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return PropValue::bytes(std::move(b));
      }
      case 7: {
        PropArray a;
        for (std::size_t i = 0, n = pick(4); i < n; ++i) a.push_back(value(depth - 1));
        return PropValue::array(std::move(a));
      }
      default: {
        PropMap m;
        for (std::size_t i = 0, n = pick(3); i < n; ++i) m.set(text(1 + pick(5)), value(depth - 1));
        return PropValue::map(std::move(m));
      }
    }
  }

  std::vector<LabelId> labels() {
    std::vector<LabelId> ids;
    // Draws 1 to kMaxNodeLabels labels, each from 1..1000, rejecting repeats, so the ids are
    // distinct.
    const std::size_t n = 1 + pick(kMaxNodeLabels);
    while (ids.size() < n) {
      const LabelId id = 1 + static_cast<LabelId>(rng_() % 1000);
      bool seen = false;
      for (LabelId x : ids) seen = seen || x == id;
      if (!seen) ids.push_back(id);
    }
    return ids;
  }

  std::string text(std::size_t n) {
    static constexpr const char* kFragments[] = {"a", "b", "z", "0", "_", "\xC3\xA9", "\xE2\x82\xAC", " "};
    std::string s;
    while (s.size() < n) s += kFragments[pick(8)];
    return s;
  }

  // The modulo gives 0..2000000, shifted to -1000000..1000000, then divided by 64. Both steps are
  // exact in float, so the result is finite, never NaN, and a multiple of 1/64 in [-15625, 15625].
  // For example, 1000064 gives 64/64 = 1.0.
  float real() { return static_cast<float>(static_cast<std::int64_t>(rng_() % 2000001) - 1000000) / 64.0f; }

  std::mt19937_64 rng_;
};

}  // namespace velvaroot::testing
