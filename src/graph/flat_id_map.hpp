// An open-addressing map from 64-bit ids to 32-bit values for the walks' per-call bookkeeping (visited
// nodes, a level's candidates): one flat array, linear probing, no allocation per entry. It grows by
// doubling as entries arrive, so its size follows what was inserted, never a number given up front.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velvaroot {

class FlatIdMap {
 public:
  // The value slot of `key`, and whether it was inserted now (with `value`).
  std::pair<std::uint32_t*, bool> try_emplace(std::uint64_t key, std::uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t at = slot_of(key);
    for (;;) {
      Slot& slot = slots_[at];
      if (!slot.used) {
        slot = Slot{key, value, true};
        ++size_;
        return {&slot.value, true};
      }
      if (slot.key == key) return {&slot.value, false};
      at = (at + 1) & mask_;
    }
  }

  const std::uint32_t* find(std::uint64_t key) const noexcept {
    if (size_ == 0) return nullptr;
    std::size_t at = slot_of(key);
    for (;;) {
      const Slot& slot = slots_[at];
      if (!slot.used) return nullptr;
      if (slot.key == key) return &slot.value;
      at = (at + 1) & mask_;
    }
  }

  bool contains(std::uint64_t key) const noexcept { return find(key) != nullptr; }
  std::size_t size() const noexcept { return size_; }

  // Empties the map and keeps its room.
  void clear() noexcept {
    if (size_ == 0) return;
    for (Slot& slot : slots_) slot.used = false;
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = 0;
    bool used = false;
  };

  std::size_t slot_of(std::uint64_t key) const noexcept {
    // Fibonacci hashing: consecutive ids spread over the table instead of filling one run.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? kInitialSlots : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.used) try_emplace(slot.key, slot.value);
    }
  }

  static constexpr std::size_t kInitialSlots = 64;

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace velvaroot
