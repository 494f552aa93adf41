// Compact containers of the memtable's per-record structures.
//
// A memtable holds one entry per node and per edge version chain, and for edges several derived entries
// per edge. Node-based hash and ordered maps spend a heap block, two or three pointers and the allocator's
// header on every entry, which is several times the entry itself. The containers here keep entries in
// large chunks instead:
//
//  * ArenaMap (ArenaIdMap for id keys): key -> value, values in insertion order in chunks that grow geometrically (addresses stay
//    stable, nothing is ever moved), found through an open-addressing table of 32-bit slot numbers, each
//    beside 32 bits of its key's hash, so a probe reads one table word and a miss rarely touches the
//    values. Entries are never erased: a memtable only grows.
//  * SlotList: a vector of 32-bit slot numbers of one ArenaIdMap, kept in ascending id order, for the
//    per-node adjacency, the per-label node and edge lists and the ordered edge id index.
//  * TimeSlotList: (time, slot) pairs kept in ascending (time, id) order, for the per-label node time lists.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velvaroot {

// Ids hash to themselves: the engine allocates them, so no adversary picks colliding ones.
struct SpreadIdHash {
  std::uint64_t operator()(std::uint64_t id) const noexcept { return id; }
};

// Key -> value in insertion-ordered chunks; `Hash` gives a 64-bit hash of a key.
template <class K, class V, class Hash>
class ArenaMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = std::size_t;
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename ArenaMap::value_type;
    using difference_type = std::ptrdiff_t;
    using Map = std::conditional_t<Const, const ArenaMap, ArenaMap>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    Iter(Map* map, std::uint32_t slot) : map_(map), slot_(slot) {}
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : map_(other.map_), slot_(other.slot_) {}

    reference operator*() const { return map_->at_slot(slot_); }
    pointer operator->() const { return &map_->at_slot(slot_); }
    Iter& operator++() {
      ++slot_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++slot_;
      return old;
    }
    std::uint32_t slot() const noexcept { return slot_; }
    friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.slot_ == b.slot_; }

   private:
    template <bool>
    friend class Iter;
    Map* map_ = nullptr;
    std::uint32_t slot_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ArenaMap() = default;
  ~ArenaMap() { release(); }
  ArenaMap(const ArenaMap& other) {
    // Inserting in slot order gives every entry the slot it had, so slot lists copied beside the map stay
    // valid for the copy.
    for (const value_type& item : other) try_emplace(item.first, item.second);
  }
  ArenaMap& operator=(const ArenaMap& other) {
    if (this != &other) {
      ArenaMap copy(other);
      swap(copy);
    }
    return *this;
  }
  ArenaMap(ArenaMap&& other) noexcept { swap(other); }
  ArenaMap& operator=(ArenaMap&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  void swap(ArenaMap& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
    table_.swap(other.table_);
    std::swap(hash_, other.hash_);
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size_}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  iterator find(const K& key) noexcept { return {this, find_slot(key)}; }
  const_iterator find(const K& key) const noexcept { return {this, find_slot(key)}; }
  // A probe of another type than the key (a string view for string keys) when the hasher is transparent:
  // it hashes the probe as it hashes an equal key.
  template <class Q, class H = Hash, class = typename H::is_transparent>
  iterator find(const Q& key) noexcept {
    return {this, find_slot(key)};
  }
  template <class Q, class H = Hash, class = typename H::is_transparent>
  const_iterator find(const Q& key) const noexcept {
    return {this, find_slot(key)};
  }
  bool contains(const K& key) const noexcept { return find_slot(key) != size_; }
  size_type count(const K& key) const noexcept { return contains(key) ? 1 : 0; }

  V& at(const K& key) {
    const std::uint32_t slot = find_slot(key);
    if (slot == size_) throw std::out_of_range("ArenaMap::at");
    return at_slot(slot).second;
  }
  const V& at(const K& key) const {
    const std::uint32_t slot = find_slot(key);
    if (slot == size_) throw std::out_of_range("ArenaMap::at");
    return at_slot(slot).second;
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  // Sizes the index for `n` entries in all, so that inserting up to that many rebuilds it at most once
  // here instead of once per doubling. The value chunks still grow as entries arrive.
  void reserve(std::size_t n) {
    if (n > kNoSlot) n = kNoSlot;
    std::size_t capacity = table_.empty() ? 16 : table_.size();
    while ((n + 1) * 4 > capacity * 3) capacity *= 2;
    if (capacity != table_.size()) rebuild_index(capacity);
  }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    return emplace_key(key, std::forward<Args>(args)...);
  }
  // The same, taking the key over when it is inserted.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return emplace_key(std::move(key), std::forward<Args>(args)...);
  }

  // Entries by slot number: slot i is the (i+1)-th entry inserted.
  value_type& at_slot(std::uint32_t slot) noexcept { return *slot_address(slot, false); }
  const value_type& at_slot(std::uint32_t slot) const noexcept {
    return *const_cast<ArenaMap*>(this)->slot_address(slot, false);
  }
  // The slot of `key`, or kNoSlot.
  std::uint32_t slot_of(const K& key) const noexcept {
    const std::uint32_t slot = find_slot(key);
    return slot == size_ ? kNoSlot : slot;
  }

  // Heap bytes held by the container itself (chunks and index), for measurements.
  std::size_t container_bytes() const noexcept {
    std::size_t n = table_.size() * sizeof(Probe);
    for (std::size_t c = 0; c < chunks_.size(); ++c) n += chunk_capacity(c) * sizeof(value_type);
    return n;
  }

 private:
  // Chunk c holds kFirstChunk << c entries, starting at slot kFirstChunk * (2^c - 1).
  static constexpr unsigned kFirstChunkBits = 4;
  static constexpr std::uint32_t kFirstChunk = 1u << kFirstChunkBits;

  static std::size_t chunk_capacity(std::size_t c) noexcept { return std::size_t{kFirstChunk} << c; }

  // One table word: the entry's slot and a never-zero part of its hash (0 marks an empty word).
  struct Probe {
    std::uint32_t slot = 0;
    std::uint32_t tag = 0;
  };
  static std::uint32_t tag_of(std::uint64_t h) noexcept {
    return static_cast<std::uint32_t>(h * 0xD6E8FEB86659FD93ull) | 1u;
  }
  // Fibonacci hashing: the top bits of the product, so every bit of the hash moves the position and
  // strided ids spread as well as dense ones.
  std::size_t position_of(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(table_.size())));
  }

  value_type* slot_address(std::uint32_t slot, bool allocate) {
    const std::uint32_t scaled = (slot >> kFirstChunkBits) + 1;
    const unsigned c = static_cast<unsigned>(std::bit_width(scaled)) - 1;
    const std::uint32_t offset = slot - ((((1u << c) - 1u)) << kFirstChunkBits);
    if (allocate && c == chunks_.size()) {
      chunks_.push_back(std::allocator<value_type>().allocate(chunk_capacity(c)));
    }
    return chunks_[c] + offset;
  }

  template <class KeyArg, class... Args>
  std::pair<iterator, bool> emplace_key(KeyArg&& key, Args&&... args) {
    if (table_.empty() || (static_cast<std::size_t>(size_) + 1) * 4 > table_.size() * 3) grow_index();
    const std::uint64_t h = hash_(key);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = table_.size() - 1;
    std::size_t pos = position_of(h);
    for (;; pos = (pos + 1) & mask) {
      const Probe p = table_[pos];
      if (p.tag == 0) break;
      if (p.tag == tag && at_slot(p.slot).first == key) return {{this, p.slot}, false};
    }
    if (size_ == kNoSlot) throw std::length_error("ArenaMap is full");
    const std::uint32_t slot = size_;
    value_type* place = slot_address(slot, /*allocate=*/true);
    std::construct_at(place, std::piecewise_construct, std::forward_as_tuple(std::forward<KeyArg>(key)),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    table_[pos] = Probe{slot, tag};
    return {{this, slot}, true};
  }

  template <class Q>
  std::uint32_t find_slot(const Q& key) const noexcept {
    if (size_ == 0) return size_;
    const std::uint64_t h = hash_(key);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t pos = position_of(h);; pos = (pos + 1) & mask) {
      const Probe p = table_[pos];
      if (p.tag == 0) return size_;
      if (p.tag == tag && at_slot(p.slot).first == key) return p.slot;
    }
  }

  void grow_index() { rebuild_index(table_.empty() ? 16 : table_.size() * 2); }

  void rebuild_index(std::size_t capacity) {
    table_.assign(capacity, Probe{});
    const std::size_t mask = capacity - 1;
    for (std::uint32_t slot = 0; slot < size_; ++slot) {
      const std::uint64_t h = hash_(at_slot(slot).first);
      std::size_t pos = position_of(h);
      while (table_[pos].tag != 0) pos = (pos + 1) & mask;
      table_[pos] = Probe{slot, tag_of(h)};
    }
  }

  void release() noexcept {
    for (std::uint32_t slot = 0; slot < size_; ++slot) std::destroy_at(&at_slot(slot));
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      std::allocator<value_type>().deallocate(chunks_[c], chunk_capacity(c));
    }
    chunks_.clear();
    size_ = 0;
    table_.clear();
  }

  std::vector<value_type*> chunks_;
  std::uint32_t size_ = 0;
  std::vector<Probe> table_;
  Hash hash_{};
};

template <class V>
using ArenaIdMap = ArenaMap<std::uint64_t, V, SpreadIdHash>;

// Slot numbers of one ArenaIdMap in ascending order of their ids; each slot at most once.
class SlotList {
 public:
  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  const std::uint32_t* begin() const noexcept { return slots_.data(); }
  const std::uint32_t* end() const noexcept { return slots_.data() + slots_.size(); }

  // Adds `slot` (whose id is `id_of(slot)`) unless present; answers whether it was added. Ids arrive
  // mostly ascending, so the common case appends.
  template <class IdOf>
  bool insert(std::uint32_t slot, IdOf&& id_of) {
    const std::uint64_t id = id_of(slot);
    if (slots_.empty() || id_of(slots_.back()) < id) {
      slots_.push_back(slot);
      return true;
    }
    const std::size_t at = lower_bound(id, id_of);
    if (at != slots_.size() && id_of(slots_[at]) == id) return false;
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at), slot);
    return true;
  }

  // Adds `slot`, whose id the caller knows to be above every id listed (an edge id new to the memtable
  // and above all its others): no comparison reads another entry.
  void append_above_all(std::uint32_t slot) { slots_.push_back(slot); }

  // Position of the first slot whose id is not below `id`.
  template <class IdOf>
  const std::uint32_t* first_not_below(std::uint64_t id, IdOf&& id_of) const {
    return slots_.data() + lower_bound(id, id_of);
  }
  template <class IdOf>
  bool contains(std::uint64_t id, IdOf&& id_of) const {
    const std::uint32_t* it = first_not_below(id, id_of);
    return it != end() && id_of(*it) == id;
  }

 private:
  template <class IdOf>
  std::size_t lower_bound(std::uint64_t id, IdOf& id_of) const {
    const auto it = std::partition_point(slots_.begin(), slots_.end(),
                                         [&](std::uint32_t s) { return id_of(s) < id; });
    return static_cast<std::size_t>(it - slots_.begin());
  }

  std::vector<std::uint32_t> slots_;
};

// (time, slot) pairs of one ArenaIdMap in ascending order of (time, the slot's id); each pair at most once.
class TimeSlotList {
 public:
  struct Entry {
    std::int64_t time = 0;
    std::uint32_t slot = 0;
  };

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + entries_.size(); }

  // Adds (time, slot) unless present; answers whether it was added. Times and ids arrive mostly ascending
  // (a write stamps the clock's time), so the common case appends.
  template <class IdOf>
  bool insert(std::int64_t time, std::uint32_t slot, IdOf&& id_of) {
    const auto below = [&](const Entry& e, std::int64_t t, std::uint64_t id) {
      return e.time < t || (e.time == t && id_of(e.slot) < id);
    };
    const std::uint64_t id = id_of(slot);
    if (entries_.empty() || below(entries_.back(), time, id)) {
      entries_.push_back(Entry{time, slot});
      return true;
    }
    const auto it = std::partition_point(entries_.begin(), entries_.end(),
                                         [&](const Entry& e) { return below(e, time, id); });
    if (it != entries_.end() && it->time == time && id_of(it->slot) == id) return false;
    entries_.insert(it, Entry{time, slot});
    return true;
  }

  // Position of the first entry whose time is not below `time`.
  const Entry* first_not_before(std::int64_t time) const {
    const auto it =
        std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.time < time; });
    return entries_.data() + (it - entries_.begin());
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace velvaroot
