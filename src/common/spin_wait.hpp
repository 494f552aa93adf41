// A bounded busy wait in front of a blocking one.
//
// Handing a request from one thread to another and the reply back costs two wake-ups of a sleeping thread;
// on a virtual machine each can take tens of microseconds, more than the whole work of a small write. A
// thread that expects its partner to answer within a few microseconds polls first, for a bounded time,
// and only then sleeps on its condition variable; the condition is always tested again under the lock,
// so the spin can shorten a wait but never lose a wake-up.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>

namespace velvaroot {

// How long a waiter polls before it sleeps: long enough to cover one small write on the other side, short
// enough that an idle or slow partner (a file sync) costs little processor time.
inline constexpr std::chrono::microseconds kHandOffSpin{50};

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `ready` until it returns true (true) or `budget` has passed (false). The clock is read only every
// few polls, so a poll costs a few nanoseconds.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget) {
  if (ready()) return true;
  if (budget.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (std::uint32_t polls = 1;; ++polls) {
    spin_pause();
    if (ready()) return true;
    if ((polls & 31u) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return ready();
      // The partner may be waiting for this very processor: let it run.
      sched_yield();
    }
  }
}

}  // namespace velvaroot
