// Test support for the engine core: a runtime without files, engine services whose behaviour each test
// scripts, and a one-way gate to hold the coordinator inside a request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "common/thread_name.hpp"
#include "engine/engine_state.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"

namespace velvaroot::testing {

// Opens once; every waiter passes from then on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cond_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// Polls `condition` for up to `limit` (five seconds unless a test waits on slow disk work).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// True when `condition` stays false for `ms` milliseconds.
inline bool stays_false(const std::function<bool()>& condition, int ms = 100) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !condition();
}

// Services with scripted answers; every hook runs on the thread that calls it (mostly the coordinator).
class FakeServices : public EngineServices {
 public:
  std::function<ExecutedOp(EngineRuntime&, CoreWriteOp&)> on_execute;
  std::function<WriteAdmission()> on_admission;
  std::function<BackgroundIntake()> on_intake;

  std::atomic<int> executed{0};
  std::atomic<int> flush_everything_calls{0};
  std::atomic<int> stop_background_calls{0};
  std::atomic<int> drop_calls{0};

  ExecutedOp execute(EngineRuntime& runtime, CoreWriteOp& op) override {
    ++executed;
    if (on_execute) return on_execute(runtime, op);
    return {core_reply::Unit{}, PublicationLevel::kNone};
  }
  CoreWriteReply execute_maintenance(DatabaseEngine&, CoreWriteOp&) override { return core_reply::Compaction{}; }
  WriteAdmission check_write_backpressure(DatabaseEngine&, EngineRuntime&) override {
    return on_admission ? on_admission() : WriteAdmission{};
  }
  BackgroundIntake take_in_background_work(EngineRuntime&) override {
    return on_intake ? on_intake() : BackgroundIntake{};
  }
  Status close_flush_everything(EngineRuntime&) override {
    ++flush_everything_calls;
    return {};
  }
  void close_stop_background(EngineRuntime&) override { ++stop_background_calls; }
  std::optional<EngineError> take_bg_flush_failure(EngineRuntime&) override { return std::nullopt; }
  void drop_background(EngineRuntime&) override { ++drop_calls; }
};

// A fresh directory under the system's temporary directory, removed when the test program ends.
inline std::string make_temp_dir() {
  struct Dirs {
    std::mutex mutex;
    std::vector<std::string> paths;
    ~Dirs() {
      std::error_code ignored;
      for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
    }
  };
  static Dirs dirs;
  std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_engine_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  std::lock_guard lock(dirs.mutex);
  dirs.paths.push_back(pattern);
  return pattern;
}

// A runtime over a new database directory (its manifest written, no log file): an empty memtable, immediate
// log mode without a writer, and its sources rebuilt.
inline std::unique_ptr<EngineRuntime> make_test_runtime() {
  auto runtime = std::make_unique<EngineRuntime>();
  runtime->fs = &posix_file_system();
  runtime->dir = make_temp_dir();
  runtime->wal_mode = WalSyncMode::immediate();
  runtime->manifest = ManifestState::new_database();
  if (!write_manifest(*runtime->fs, runtime->dir, runtime->manifest)) ADD_FAILURE() << "write_manifest failed";
  runtime->active_memtable = Memtable::create();
  runtime->active_degree_cache = DegreeCache::new_empty();
  if (!rebuild_read_state(*runtime)) ADD_FAILURE() << "rebuild_read_state failed";
  return runtime;
}

inline std::string reply_text(const CoreWriteReply& reply) {
  if (const auto* error = std::get_if<core_reply::Error>(&reply)) return error->error.display();
  return "ok";
}

// The engine's threads still running in this process. Counted by the engine itself rather than by thread
// names: the CPU pool's library starts workers from whichever thread first needs one, and a worker that
// never takes a task keeps its starter's engine-like name for good.
inline std::size_t engine_thread_count() { return engine_threads_running(); }

}  // namespace velvaroot::testing
