#include "common/cpu_pool.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace velvaroot {

namespace {

constexpr std::size_t kMaxWorkers = 65535;
constexpr std::size_t kLinuxThreadNameMax = 15;

// Names every worker thread that enters the pool's arena after its slot index. A worker may move
// between slots over time; it is renamed on each entry so the name always matches the slot it holds.
class WorkerNamer final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;  // callers keep their own names
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot < 0) return;
    const std::string name = cpu_worker_os_name(static_cast<std::size_t>(slot));
    pthread_setname_np(pthread_self(), name.c_str());
  }
};

class TbbCpuThreadPool final : public CpuThreadPool {
 public:
  explicit TbbCpuThreadPool(std::size_t workers)
      : workers_(workers),
        // The library's global worker limit counts the external thread too; raise it so the arena can
        // be filled with `workers` workers of its own.
        parallelism_(tbb::global_control::max_allowed_parallelism, workers + 1),
        // No slot reserved for external callers: every slot is a named worker, and a caller that finds
        // no free slot blocks until its work is done.
        arena_(static_cast<int>(workers), 0),
        namer_(arena_) {
    arena_.initialize();
  }

  ~TbbCpuThreadPool() override { namer_.observe(false); }

  std::size_t worker_count() const noexcept override { return workers_; }

  void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) override {
    if (n == 0) return;
    arena_.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
  }

  void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) override {
    arena_.execute([&] { tbb::parallel_invoke([&] { a(); }, [&] { b(); }); });
  }

 private:
  std::size_t workers_;
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
  WorkerNamer namer_;
};

}  // namespace

std::size_t cpu_pool_worker_count_for(long online_processors) noexcept {
  if (online_processors <= 0) return 1;
  return std::min(static_cast<std::size_t>(online_processors), kMaxWorkers);
}

std::string cpu_worker_name(std::size_t index) { return fmt::format("velvaroot-cpu-{}", index); }

std::string cpu_worker_os_name(std::size_t index) {
  std::string full = cpu_worker_name(index);
  if (full.size() <= kLinuxThreadNameMax) return full;
  return fmt::format("vr-cpu-{}", index);
}

CpuThreadPool& cpu_thread_pool() {
  // Built once and deliberately never destroyed: work may still be submitted from threads that outlive
  // static destruction order (a database closed by the interpreter at exit).
  static CpuThreadPool* pool = new TbbCpuThreadPool(cpu_pool_worker_count_for(sysconf(_SC_NPROCESSORS_ONLN)));
  return *pool;
}

std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || nanoseconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000u + static_cast<std::uint64_t>(nanoseconds) / 1000000u;
}

std::uint64_t now_millis() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace velvaroot
