// Names for the threads the engine starts, as `top -H`, `ps -L` and debuggers show them. Every engine
// thread's name begins with "vr-" (the CPU pool's workers with "vr-cpu-"), so a look at a process can
// tell them from the host program's own threads.
//
// Names alone cannot say what a database left behind: the CPU pool's library starts its workers from
// whichever thread first asks for work, and a worker keeps its starter's name until it takes a task, so
// a worker started by a flush and never needed carries "vr-flush"-like names for good. The engine counts
// its own threads instead, from the start to the end of each thread's body.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string_view>
#include <thread>
#include <utility>

namespace velvaroot {

inline constexpr std::string_view kEngineThreadNamePrefix = "vr-";

namespace thread_name_detail {
void engine_thread_started() noexcept;
void engine_thread_ended() noexcept;
}  // namespace thread_name_detail

// Engine threads whose body has not returned yet, in this process.
std::size_t engine_threads_running() noexcept;

// Named by the starting thread right after the start, so the name is in place before anyone can look.
// At most 15 characters; naming is a convenience, and a failure changes nothing.
inline void name_thread(std::thread& thread, const char* name) noexcept {
  if (thread.joinable()) pthread_setname_np(thread.native_handle(), name);
}

// Starts `body` on a named thread that engine_threads_running() counts. Counted before the start, so a
// count taken as soon as this returns includes it; uncounted as the body returns, so a join is enough
// to see the count drop. Throws what std::thread throws, counting nothing then.
template <class Body>
std::thread start_engine_thread(const char* name, Body&& body) {
  thread_name_detail::engine_thread_started();
  try {
    std::thread thread([body = std::forward<Body>(body)]() mutable {
      struct Ended {
        ~Ended() { thread_name_detail::engine_thread_ended(); }
      } ended;
      body();
    });
    name_thread(thread, name);
    return thread;
  } catch (...) {
    thread_name_detail::engine_thread_ended();
    throw;
  }
}

}  // namespace velvaroot
