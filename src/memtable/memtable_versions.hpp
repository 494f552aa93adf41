// The versioned values of a memtable: version chains of records and the versioned entries of every derived
// structure, with their visibility rule, and the key types and map shapes of the memtable body.
//
// Every versioned item keeps a current value, its sequence and an oldest-first history of earlier
// (value, sequence) pairs. A reader at snapshot S sees the current value when its sequence is at most S,
// else the newest history item whose sequence is at most S, else nothing: "nothing" means this memtable
// knows nothing of the item at S, which is not the same as a deletion. Old values stay in place, so
// readers with old snapshots never need a copy of the memtable.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/numeric_range_key.hpp"
#include "common/records.hpp"
#include "common/siphash.hpp"

namespace velvaroot {

// Earlier (value, sequence) pairs of a versioned item, oldest first. Most items never get a history, so
// an empty one is a single null pointer: eight bytes on every chain and entry instead of a vector's 24.
template <class T>
class VersionHistory {
 public:
  using Item = std::pair<T, SeqNo>;
  using Items = std::vector<Item>;

  VersionHistory() = default;
  VersionHistory(const VersionHistory& other)
      : items_(other.items_ != nullptr ? std::make_unique<Items>(*other.items_) : nullptr) {}
  VersionHistory& operator=(const VersionHistory& other) {
    if (this != &other) items_ = other.items_ != nullptr ? std::make_unique<Items>(*other.items_) : nullptr;
    return *this;
  }
  VersionHistory(VersionHistory&&) noexcept = default;
  VersionHistory& operator=(VersionHistory&&) noexcept = default;

  std::size_t size() const noexcept { return items_ != nullptr ? items_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const Item& operator[](std::size_t i) const noexcept { return (*items_)[i]; }
  auto begin() const noexcept { return view().begin(); }
  auto end() const noexcept { return view().end(); }
  auto rbegin() const noexcept { return view().rbegin(); }
  auto rend() const noexcept { return view().rend(); }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (items_ == nullptr) items_ = std::make_unique<Items>();
    items_->emplace_back(std::forward<Args>(args)...);
  }

 private:
  const Items& view() const noexcept {
    static const Items kNone;
    return items_ != nullptr ? *items_ : kNone;
  }
  std::unique_ptr<Items> items_;
};

template <class T>
struct Versioned {
  T current{};
  SeqNo current_seq = 0;
  // Earlier values, oldest first, every sequence below current_seq. Empty (and unallocated) until the first
  // push.
  VersionHistory<T> history;

  Versioned() = default;
  Versioned(T value, SeqNo seq) : current(std::move(value)), current_seq(seq) {}

  // The value visible at `snapshot`, or nullptr. History is searched from its newest end, so recent
  // snapshots stop early.
  const T* visible_at(SeqNo snapshot) const noexcept {
    if (current_seq <= snapshot) return &current;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->second <= snapshot) return &it->first;
    }
    return nullptr;
  }

  // Writes `value` at `seq`: a write at the current sequence replaces the current value in place (one
  // operation may touch an entry twice); any other pushes the current pair onto the history first. Returns
  // true when a history item was added.
  bool write(T value, SeqNo seq) {
    if (seq == current_seq) {
      current = std::move(value);
      return false;
    }
    history.emplace_back(std::move(current), current_seq);
    current = std::move(value);
    current_seq = seq;
    return true;
  }

  std::size_t history_size() const noexcept { return history.size(); }
};

// A deletion as it stands in a version chain: the time taken from the delete op and the op's sequence.
struct DeletionMarker {
  std::int64_t deleted_at = 0;
  SeqNo seq = 0;
  friend bool operator==(const DeletionMarker&, const DeletionMarker&) = default;
};

using NodeVersion = std::variant<NodeRecord, DeletionMarker>;
using EdgeVersion = std::variant<EdgeRecord, DeletionMarker>;
using NodeVersionChain = Versioned<NodeVersion>;
using EdgeVersionChain = Versioned<EdgeVersion>;

// Present/absent entries: tombstones (present = deleted), label, time, id and secondary-index entries.
using VersionedMembership = Versioned<bool>;
// Key and triple references: an absent value is a released reference.
using VersionedNodeRef = Versioned<std::optional<NodeId>>;
using VersionedEdgeRef = Versioned<std::optional<EdgeId>>;

inline const NodeRecord* live_record(const NodeVersion& v) noexcept { return std::get_if<NodeRecord>(&v); }
inline const EdgeRecord* live_record(const EdgeVersion& v) noexcept { return std::get_if<EdgeRecord>(&v); }

// True when the membership's visible value at `snapshot` is present.
inline bool present_at(const VersionedMembership& m, SeqNo snapshot) noexcept {
  const bool* v = m.visible_at(snapshot);
  return v != nullptr && *v;
}

// ---------------------------------------------------------------------------------------------------
// Keys of the body's maps. Ordered keys compare field by field in declaration order: ids as unsigned
// integers, key bytes as unsigned bytes with a proper prefix first.

struct EdgeTriple {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

struct EdgeTripleHasher {
  SipKeys keys = SipKeys::random();
  // Not noexcept, so the triple index keeps each node's hash code (see SipHasher).
  std::size_t operator()(const EdgeTriple& t) const { return siphash13_u64x3(keys, t.from, t.to, t.label_id); }
};

// (numeric sort key, record id): range_entries.
struct RangeEntryKey {
  NumericRangeSortKey key;
  std::uint64_t id = 0;
  friend auto operator<=>(const RangeEntryKey&, const RangeEntryKey&) = default;
};

// (compound tuple key bytes, record id): field_index_entries.
struct FieldEntryKey {
  std::vector<std::uint8_t> key;
  std::uint64_t id = 0;
  // Key bytes compared as unsigned bytes, shorter prefix first, then the id: the defaulted comparison's
  // order, written out because GCC 12 warns about the vector's memcmp bound at -O2.
  friend std::strong_ordering operator<=>(const FieldEntryKey& a, const FieldEntryKey& b) noexcept {
    const std::size_t common = std::min(a.key.size(), b.key.size());
    if (common != 0) {
      if (const int c = std::memcmp(a.key.data(), b.key.data(), common); c != 0) return c <=> 0;
    }
    if (a.key.size() != b.key.size()) return a.key.size() <=> b.key.size();
    return a.id <=> b.id;
  }
  friend bool operator==(const FieldEntryKey&, const FieldEntryKey&) = default;
};

// ---------------------------------------------------------------------------------------------------
// Map shapes. Id-keyed maps hash the id itself; every other hash map hashes with SipHash-1-3 under keys
// drawn when the map is created (inner maps included, since their hasher is default-constructed then).

template <class V>
using IdMap = std::unordered_map<std::uint64_t, V, IdHash>;
template <class K, class V>
using SipMap = std::unordered_map<K, V, SipHasher>;
template <class V>
using TextMap = std::unordered_map<std::string, V, SipTextHasher, std::equal_to<>>;

// label id -> prop_key -> index ids in the order they were added.
using PropertyIndexRegistry = SipMap<LabelId, TextMap<std::vector<std::uint64_t>>>;
// label id -> field-index ids in the order they were added.
using FieldIndexRegistry = SipMap<LabelId, std::vector<std::uint64_t>>;

}  // namespace velvaroot
