#include "common/cpu_pool.hpp"

#include "common/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace velvaroot {

namespace {

// The ordering every pool call promises: what the caller did before the call happens before each task,
// and each task happens before the call returns. The library hands tasks to workers and wakes the caller
// inside its own compiled code, which ThreadSanitizer does not instrument, so under that sanitizer the
// promise is stated explicitly; otherwise every task reading the caller's data would be reported. Tasks
// of one call are not ordered among themselves, so a race between two of them is still reported.
#if defined(__SANITIZE_THREAD__)
void happens_before(const void* point) noexcept {
  __tsan_release(const_cast<void*>(point));
}
void happens_after(const void* point) noexcept {
  __tsan_acquire(const_cast<void*>(point));
}
#else
void happens_before(const void*) noexcept {}
void happens_after(const void*) noexcept {}
#endif

// A task the library receives by reference and may run on any worker. Its first act is to take over the
// caller's state through its own address, before it reads any member: reading a member first would itself
// be an access the sanitizer cannot order.
template <class Fn>
class PoolTask {
 public:
  PoolTask(Fn fn, const char* joined) : fn_(std::move(fn)), joined_(joined) {}

  // Called by the caller once every object the task reads exists.
  void fork() const noexcept { happens_before(this); }

  void operator()() const {
    happens_after(this);
    fn_();
    happens_before(joined_);
  }

 private:
  Fn fn_;
  const char* joined_;
};

constexpr std::size_t kMaxWorkers = 65535;
constexpr std::size_t kLinuxThreadNameMax = 15;

// Worker indices, each held by one live worker thread: a worker takes the lowest free index the first time
// it enters the pool and gives it back when the thread ends, so names stay unique even if the library
// retires and restarts workers.
class WorkerIndices {
 public:
  std::size_t take() {
    std::lock_guard lock(mutex_);
    const auto free = std::find(used_.begin(), used_.end(), false);
    const auto index = static_cast<std::size_t>(free - used_.begin());
    if (free == used_.end()) {
      used_.push_back(true);
    } else {
      *free = true;
    }
    return index;
  }

  void give_back(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index < used_.size()) used_[index] = false;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> used_;
};

WorkerIndices& worker_indices() {
  // Never destroyed: worker threads may end after static destruction has begun.
  static auto* indices = new WorkerIndices();
  return *indices;
}

// The index a worker thread holds, taken on its first entry into either arena.
class WorkerIndex {
 public:
  ~WorkerIndex() {
    if (index_) worker_indices().give_back(*index_);
  }

  void name_once() {
    if (index_) return;
    index_ = worker_indices().take();
    pthread_setname_np(pthread_self(), cpu_worker_os_name(*index_).c_str());
  }

 private:
  std::optional<std::size_t> index_;
};

thread_local WorkerIndex t_worker_index;

// Names every worker thread that enters the pool's arena. A worker keeps the index it took on its first
// entry for as long as it lives, whichever slot it holds, so no two live workers share a name.
class WorkerNamer final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerNamer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }

  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) t_worker_index.name_once();  // callers keep their own names
  }
};

// Slots kept for calling threads, which workers never take: the coordinator applying a batch and a flush
// writing a segment can each always work on their own call. Without them a caller that finds every slot
// held (a flush's jobs on all workers) waits, idle, until a worker comes free, and a load's commits
// queue behind its own background flushes.
std::size_t caller_slots(std::size_t workers) noexcept {
  return workers > 1 ? 2 : 1;
}

// Worker slots: as many as leave the pool's worker count once both caller slots are held, so the arena
// never runs more tasks at once than the pool has workers and the job buffers held at once (a flush's
// sidecar jobs beside a commit's apply) do not grow with the caller slots.
std::size_t worker_slots(std::size_t workers) noexcept {
  return workers > caller_slots(workers) ? workers - caller_slots(workers) : 1;
}

class TbbCpuThreadPool final : public CpuThreadPool {
 public:
  explicit TbbCpuThreadPool(std::size_t workers)
      : workers_(workers),
        // The library's global worker limit counts the external thread too; raise it so the arena can
        // be filled with workers of its own.
        parallelism_(tbb::global_control::max_allowed_parallelism, workers + 1),
        arena_(static_cast<int>(worker_slots(workers) + caller_slots(workers)),
               static_cast<unsigned>(caller_slots(workers))),
        namer_(arena_) {
    arena_.initialize();
  }

  ~TbbCpuThreadPool() override { namer_.observe(false); }

  std::size_t worker_count() const noexcept override { return workers_; }

  void parallel_for(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) override {
    if (n == 0) return;
    const char forked = 0;
    const char joined = 0;
    // The library copies the chunk body and splits the copies among workers; a chunk takes over the
    // caller's state through `forked`, whose address its copy holds.
    // Workers answer to the caller's stop flags, so a stopped call's chunks end early too.
    const StopWatch watch = current_stop_watch();
    const auto chunk = [&forked, &body, &joined, watch](const tbb::blocked_range<std::size_t>& r) {
      happens_after(&forked);
      const StopScope stop_scope(watch);
      body(r.begin(), r.end());
      happens_before(&joined);
    };
    // Isolated: while the caller waits for its chunks it runs only those, never a task of another call.
    // A caller may hold a lock (the memtable's, while it applies a batch) that another call's task
    // needs; taking up that task would wait on the caller itself.
    const PoolTask root(
        [&] {
          tbb::this_task_arena::isolate([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), chunk); });
        },
        &joined);
    happens_before(&forked);
    root.fork();
    arena_.execute(root);
    happens_after(&joined);
  }

  void fork_join(FunctionRef<void()> a, FunctionRef<void()> b) override {
    // Two chunks of one item each, so one of them can be taken by another worker. Not the library's
    // two-function invoke: that keeps its task objects on the running thread's stack and reads them from
    // another worker, which ThreadSanitizer reports against whatever last used those stack bytes, and
    // no ordering stated here can cover it.
    parallel_for(2, [&](std::size_t begin, std::size_t end) {
      for (std::size_t side = begin; side < end; ++side) side == 0 ? a() : b();
    });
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

std::string cpu_worker_name(std::size_t index) {
  return fmt::format("velvaroot-cpu-{}", index);
}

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

}  // namespace velvaroot
