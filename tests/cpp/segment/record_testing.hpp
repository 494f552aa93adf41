// Test helpers for the record component formats: byte builders, record builders and a seeded generator of
// random valid nodes and edges.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot::segtest {

using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first, and a width below 8 drops the high bytes: put_le(out, 0x1234, 1)
// appends only 0x34.
inline void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes le(std::uint64_t v, int width) {
  Bytes out;
  put_le(out, v, width);
  return out;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Overwrites `width` bytes at `at` with v, little-endian.
inline void patch_le(Bytes& bytes, std::size_t at, std::uint64_t v, int width) {
  // bytes.at throws std::out_of_range for a patch that runs past the end, instead of growing the
  // vector.
  for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// This is the inverse of put_le: bytes {0x34, 0x12} at width 2 give 0x1234.
inline std::uint64_t get_le(const Bytes& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes.at(at + i)) << (8 * i);
  return v;
}
inline std::uint32_t f32_bits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The full text of a failed result, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// The labels must be a set that from_ids accepts, because its result is unwrapped with .value()
// and not checked first.
inline NodeRecord make_node(NodeId id, std::vector<LabelId> labels, std::string key = "") {
  NodeRecord rec;
  rec.id = id;
  rec.labels = NodeLabelSet::from_ids(labels).value();
  rec.key = std::move(key);
  return rec;
}

inline EdgeRecord make_edge(EdgeId id, NodeId from, NodeId to, LabelId label) {
  EdgeRecord rec;
  rec.id = id;
  rec.from = from;
  rec.to = to;
  rec.label_id = label;
  return rec;
}

// Random valid nodes and edges (no NaN, so == compares them exactly).
class RandomRecords {
 public:
  // All draws come from rng_, so both the seed and the order of calls fix every record.
  explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

  // pick(0) returns 0 so it never takes a remainder by zero.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::uint64_t raw() { return rng_(); }

  NodeRecord node(NodeId id) {
    std::vector<LabelId> labels;
    // Draws 1 to kMaxNodeLabels labels from 1 to 50 and redraws duplicates, so this loop ends only
    // if kMaxNodeLabels is at most 50.
    const std::size_t count = 1 + pick(kMaxNodeLabels);
    while (labels.size() < count) {
      const LabelId l = 1 + static_cast<LabelId>(pick(50));
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
    }
    NodeRecord rec = make_node(id, labels, text(pick(4) == 0 ? 0 : pick(30)));
    rec.created_at = static_cast<std::int64_t>(rng_());
    rec.updated_at = static_cast<std::int64_t>(rng_());
    rec.weight = real();
    rec.seq = rng_();
    props(rec.props);
    return rec;
  }

  EdgeRecord edge(EdgeId id) {
    EdgeRecord rec = make_edge(id, rng_(), rng_(), static_cast<LabelId>(rng_()));
    rec.created_at = static_cast<std::int64_t>(rng_());
    rec.updated_at = static_cast<std::int64_t>(rng_());
    rec.weight = real();
    rec.valid_from = static_cast<std::int64_t>(rng_());
    // About a quarter of edges get int64 max, the open-end value that the valid_to code stores in
    // a single byte.
    rec.valid_to = pick(4) == 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rng_());
    rec.seq = rng_();
    props(rec.props);
    return rec;
  }

 private:
  // Fragments are appended whole, so the result can be longer than n.
  std::string text(std::size_t n) {
    static const char* const kFragments[] = {"a", "z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string s;
    while (s.size() < n) s += kFragments[pick(std::size(kFragments))];
    return s;
  }
  // Divides an integer from −1000 to 1000 by 8, giving multiples of 0.125 from −125 to 125. Every
  // one is exact in a float, so this never gives NaN.
  float real() { return static_cast<float>(static_cast<std::int64_t>(pick(2001)) - 1000) / 8.0f; }
  void props(PropMap& map) {
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      switch (pick(4)) {
        case 0: map.set(text(1 + pick(6)), PropValue::integer(static_cast<std::int64_t>(rng_()))); break;
        case 1: map.set(text(1 + pick(6)), PropValue::string(text(pick(12)))); break;
        case 2: map.set(text(1 + pick(6)), PropValue::floating(real())); break;
        default: map.set(text(1 + pick(6)), PropValue::array({PropValue::boolean(true), PropValue::null()})); break;
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace velvaroot::segtest
