// Compact containers of the memtable's per-record structures.
//
// A memtable holds one entry per node and per edge version chain, and for edges several derived entries
// per edge. Node-based hash and ordered maps spend a heap block, two or three pointers and the allocator's
// header on every entry, which is several times the entry itself. The containers here keep entries in
// large chunks instead:
//
//  * ArenaIdMap: id -> value, values in insertion order in chunks that grow geometrically (addresses stay
//    stable, nothing is ever moved), found through an open-addressing table of 32-bit slot numbers with a
//    one-byte tag per slot, so a miss rarely touches the values. Entries are never erased: a memtable only
//    grows.
//  * SlotList: a vector of 32-bit slot numbers of one ArenaIdMap, kept in ascending id order, for the
//    per-node adjacency, the per-label edge lists and the ordered edge id index.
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

template <class V>
class ArenaIdMap {
 public:
  using key_type = std::uint64_t;
  using mapped_type = V;
  using value_type = std::pair<const std::uint64_t, V>;
  using size_type = std::size_t;
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ArenaIdMap::value_type;
    using difference_type = std::ptrdiff_t;
    using Map = std::conditional_t<Const, const ArenaIdMap, ArenaIdMap>;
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

  ArenaIdMap() = default;
  ~ArenaIdMap() { release(); }
  ArenaIdMap(const ArenaIdMap& other) {
    // Inserting in slot order gives every entry the slot it had, so slot lists copied beside the map stay
    // valid for the copy.
    for (const value_type& item : other) try_emplace(item.first, item.second);
  }
  ArenaIdMap& operator=(const ArenaIdMap& other) {
    if (this != &other) {
      ArenaIdMap copy(other);
      swap(copy);
    }
    return *this;
  }
  ArenaIdMap(ArenaIdMap&& other) noexcept { swap(other); }
  ArenaIdMap& operator=(ArenaIdMap&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }
  void swap(ArenaIdMap& other) noexcept {
    chunks_.swap(other.chunks_);
    std::swap(size_, other.size_);
    slots_.swap(other.slots_);
    tags_.swap(other.tags_);
    std::swap(shift_, other.shift_);
  }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size_}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size_}; }

  iterator find(std::uint64_t key) noexcept { return {this, find_slot(key)}; }
  const_iterator find(std::uint64_t key) const noexcept { return {this, find_slot(key)}; }
  bool contains(std::uint64_t key) const noexcept { return find_slot(key) != size_; }
  size_type count(std::uint64_t key) const noexcept { return contains(key) ? 1 : 0; }

  V& at(std::uint64_t key) {
    const std::uint32_t slot = find_slot(key);
    if (slot == size_) throw std::out_of_range("ArenaIdMap::at");
    return at_slot(slot).second;
  }
  const V& at(std::uint64_t key) const {
    const std::uint32_t slot = find_slot(key);
    if (slot == size_) throw std::out_of_range("ArenaIdMap::at");
    return at_slot(slot).second;
  }
  V& operator[](std::uint64_t key) { return try_emplace(key).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::uint64_t key, Args&&... args) {
    if (slots_.empty() || (static_cast<std::size_t>(size_) + 1) * 4 > slots_.size() * 3) grow_index();
    const std::uint64_t h = hash(key);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    std::size_t pos = static_cast<std::size_t>(h >> shift_);
    for (;; pos = (pos + 1) & mask) {
      if (tags_[pos] == 0) break;
      if (tags_[pos] == tag && at_slot(slots_[pos]).first == key) return {{this, slots_[pos]}, false};
    }
    if (size_ == kNoSlot) throw std::length_error("ArenaIdMap is full");
    const std::uint32_t slot = size_;
    value_type* place = slot_address(slot, /*allocate=*/true);
    std::construct_at(place, std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::forward<Args>(args)...));
    ++size_;
    slots_[pos] = slot;
    tags_[pos] = tag;
    return {{this, slot}, true};
  }

  // Entries by slot number: slot i is the (i+1)-th entry inserted.
  value_type& at_slot(std::uint32_t slot) noexcept { return *slot_address(slot, false); }
  const value_type& at_slot(std::uint32_t slot) const noexcept {
    return *const_cast<ArenaIdMap*>(this)->slot_address(slot, false);
  }
  // The slot of `key`, or kNoSlot.
  std::uint32_t slot_of(std::uint64_t key) const noexcept {
    const std::uint32_t slot = find_slot(key);
    return slot == size_ ? kNoSlot : slot;
  }

  // Heap bytes held by the container itself (chunks and index), for measurements.
  std::size_t container_bytes() const noexcept {
    std::size_t n = slots_.size() * (sizeof(std::uint32_t) + 1);
    for (std::size_t c = 0; c < chunks_.size(); ++c) n += chunk_capacity(c) * sizeof(value_type);
    return n;
  }

 private:
  // Chunk c holds kFirstChunk << c entries, starting at slot kFirstChunk * (2^c - 1).
  static constexpr unsigned kFirstChunkBits = 4;
  static constexpr std::uint32_t kFirstChunk = 1u << kFirstChunkBits;

  static std::size_t chunk_capacity(std::size_t c) noexcept { return std::size_t{kFirstChunk} << c; }

  static std::uint64_t hash(std::uint64_t key) noexcept { return key * 0x9E3779B97F4A7C15ull; }
  // A non-zero byte from bits the position does not use much; 0 marks an empty slot.
  static std::uint8_t tag_of(std::uint64_t h) noexcept {
    const auto t = static_cast<std::uint8_t>(h >> 7);
    return t == 0 ? 1 : t;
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

  std::uint32_t find_slot(std::uint64_t key) const noexcept {
    if (size_ == 0) return size_;
    const std::uint64_t h = hash(key);
    const std::uint8_t tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = static_cast<std::size_t>(h >> shift_);; pos = (pos + 1) & mask) {
      if (tags_[pos] == 0) return size_;
      if (tags_[pos] == tag && at_slot(slots_[pos]).first == key) return slots_[pos];
    }
  }

  void grow_index() {
    const std::size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(capacity, 0);
    tags_.assign(capacity, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    const std::size_t mask = capacity - 1;
    for (std::uint32_t slot = 0; slot < size_; ++slot) {
      const std::uint64_t h = hash(at_slot(slot).first);
      std::size_t pos = static_cast<std::size_t>(h >> shift_);
      while (tags_[pos] != 0) pos = (pos + 1) & mask;
      slots_[pos] = slot;
      tags_[pos] = tag_of(h);
    }
  }

  void release() noexcept {
    for (std::uint32_t slot = 0; slot < size_; ++slot) std::destroy_at(&at_slot(slot));
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      std::allocator<value_type>().deallocate(chunks_[c], chunk_capacity(c));
    }
    chunks_.clear();
    size_ = 0;
    slots_.clear();
    tags_.clear();
  }

  std::vector<value_type*> chunks_;
  std::uint32_t size_ = 0;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint8_t> tags_;
  unsigned shift_ = 64;
};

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

}  // namespace velvaroot
