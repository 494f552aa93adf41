// The process-wide CPU thread pool.
//
// One work-stealing pool serves every open database in the process: flush and compaction segment
// writing, vector index builds and searches, scrub. It is built on first use and never torn down;
// closing a database does not touch it. Callers hand it fork-join work and block until all of it has
// finished; results and errors travel back through the tasks' own outputs (tasks must not throw: an
// escaping exception is an internal fault of the caller).
//
// Workers are named "velvaroot-cpu-<index>" (indices from 0). Linux keeps at most 15 characters of a
// thread name, which fits indices 0 to 9; workers with two or more index digits are named
// "vr-cpu-<index>" at the operating-system level so that the index is never cut off, while
// cpu_worker_name() reports the full name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/clock.hpp"  // the wall clock was declared here; its users still reach it this way
#include "common/function_ref.hpp"

namespace velvaroot {

class CpuThreadPool {
 public:
  virtual ~CpuThreadPool() = default;

  // Number of workers: the online processor count (1 when unknown), at most 65535.
  virtual std::size_t worker_count() const noexcept = 0;

  // Runs body(begin, end) over disjoint chunks covering [0, n), in parallel; returns when all are done.
  virtual void parallel_for(std::size_t n, FunctionRef<void(std::size_t begin, std::size_t end)> body) = 0;

  // Runs a and b side by side; returns when both are done.
  virtual void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) = 0;
};

// The process-wide pool, built exactly once by the first caller (concurrent first callers wait for that
// build and get the same pool).
CpuThreadPool& cpu_thread_pool();

// Worker count the pool is built with: online processors, 1 when unknown or 0, capped at 65535.
std::size_t cpu_pool_worker_count_for(long online_processors) noexcept;

// The full worker name for an index ("velvaroot-cpu-7"), and the name given to the operating system
// (the same when it fits in 15 characters, else "vr-cpu-<index>").
std::string cpu_worker_name(std::size_t index);
std::string cpu_worker_os_name(std::size_t index);

}  // namespace velvaroot
