// A reader-writer lock that lets a waiting writer in before new readers, and spins before it sleeps.
//
// Memtables are read from many threads and written by one (the coordinator), and both sides hold the
// lock for well under a microsecond. Two properties matter:
//  - Writer preference. With a reader-preferring lock a writer waits as long as readers keep
//    overlapping, and the coordinator stalls under read load. Here a writer announces itself and new
//    readers queue behind it, so it waits only for the readers already inside.
//  - Spinning before sleeping. Holds are short, so a waiter that spins briefly almost always gets the
//    lock without a futex sleep and wake-up, which would cost more than the hold itself.
// The price of writer preference: a thread must never take the shared side twice (a second shared lock
// behind a waiting writer would wait for that writer, which waits for the first).
#pragma once

#include <atomic>
#include <cstdint>

namespace velvaroot {

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock() noexcept = default;
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
      if ((s & kWriterBits) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      s = wait_while(s, spins);
    }
  }

  void unlock_shared() noexcept {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes a writer that gave up spinning.
    if ((before & kReaderMask) == 1 && (before & kWriterPending) != 0) state_.notify_all();
  }

  void lock() noexcept {
    // First claim the writer side (one writer at a time), which also shuts out new readers.
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
      if ((s & kWriterBits) == 0) {
        if (state_.compare_exchange_weak(s, s | kWriterPending, std::memory_order_relaxed)) break;
        continue;
      }
      s = wait_while(s, spins);
    }
    // Then wait for the readers already inside to leave.
    s = state_.load(std::memory_order_relaxed);
    for (int spins = 0;; ++spins) {
      if ((s & kReaderMask) == 0) {
        if (state_.compare_exchange_weak(s, (s & ~kWriterPending) | kWriterActive, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      s = wait_while(s, spins);
    }
  }

  void unlock() noexcept {
    state_.fetch_and(~kWriterActive, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriterActive = 1u << 31;
  static constexpr std::uint32_t kWriterPending = 1u << 30;
  static constexpr std::uint32_t kWriterBits = kWriterActive | kWriterPending;
  static constexpr std::uint32_t kReaderMask = kWriterPending - 1;
  static constexpr int kSpinLimit = 4000;

  // Waits until the state differs from `seen`: spins first, then sleeps. Returns the new state.
  std::uint32_t wait_while(std::uint32_t seen, int spins) noexcept {
    if (spins < kSpinLimit) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      state_.wait(seen, std::memory_order_relaxed);
    }
    return state_.load(std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace velvaroot
