// Names for the threads the engine starts, as `top -H`, `ps -L` and debuggers show them. Every engine
// thread's name begins with "vr-" (the CPU pool's workers with "vr-cpu-"), so a look at a process, or a
// test counting what a database left behind, can tell them from the host program's own threads.
#pragma once

#include <pthread.h>

#include <string_view>
#include <thread>

namespace velvaroot {

inline constexpr std::string_view kEngineThreadNamePrefix = "vr-";

// Named by the starting thread right after the start, so the name is in place before anyone can look.
// At most 15 characters; naming is a convenience, and a failure changes nothing.
inline void name_thread(std::thread& thread, const char* name) noexcept {
  if (thread.joinable()) pthread_setname_np(thread.native_handle(), name);
}

}  // namespace velvaroot
