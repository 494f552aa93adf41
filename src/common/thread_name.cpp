/*
 * Keeps the process-wide count of engine threads whose body is still running. start_engine_thread
 * raises and lowers it, and engine_threads_running() reads it.
 */
#include "common/thread_name.hpp"

#include <atomic>

namespace velvaroot {

namespace {
std::atomic<std::size_t> g_engine_threads_running{0};
}  // namespace

namespace thread_name_detail {
void engine_thread_started() noexcept { g_engine_threads_running.fetch_add(1, std::memory_order_acq_rel); }
void engine_thread_ended() noexcept { g_engine_threads_running.fetch_sub(1, std::memory_order_acq_rel); }
}  // namespace thread_name_detail

std::size_t engine_threads_running() noexcept { return g_engine_threads_running.load(std::memory_order_acquire); }

}  // namespace velvaroot
