// Crash recovery of a whole database: a child process writes in immediate mode, reporting each
// acknowledged write to the parent through a pipe, and is killed with SIGKILL at a named point of the
// file traffic (mid log append, after a log sync, mid freeze, mid flush, mid manifest replacement, before a
// retired log is deleted). The parent reopens the directory: open must succeed (the manifest is the old
// or the new one, whole) and every acknowledged write must be there.
//
// The child is this test binary started again (fork + exec), so it begins with a fresh process: the CPU
// pool's threads and the parent's other state do not survive a plain fork.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "database_testing.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::immediate_options;
using testing::node_op;
using testing::open_or_die;
using testing::read_node;

constexpr const char* kScenarioEnv = "VELVAROOT_CRASH_SCENARIO";
constexpr const char* kDirEnv = "VELVAROOT_CRASH_DIR";
constexpr const char* kFdEnv = "VELVAROOT_CRASH_FD";

// Where the child dies: the nth call of `op` on a path containing `fragment`. `torn` writes the first
// half of the bytes first; `after` lets the call complete first.
struct KillPoint {
  std::string name;
  std::string op;  // "write", "sync", "rename", "open", "remove"
  std::string fragment;
  int nth = 1;
  bool torn = false;
  bool after = false;
};

const std::vector<KillPoint>& kill_points() {
  static const std::vector<KillPoint> points = {
      {"log-append-torn", "write", "wal_", 25, true, false},
      {"log-after-sync", "sync", "wal_", 25, false, true},
      {"freeze-after-manifest", "open", "wal_2.wal", 1, false, false},
      {"flush-mid-segment", "write", ".tmp/", 6, false, false},
      {"manifest-between-renames", "rename", "manifest.tmp", 4, false, false},
      {"publish-before-log-delete", "remove", "wal_1.wal", 1, false, false},
  };
  return points;
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

class KillingFileSystem final : public FileSystem {
 public:
  explicit KillingFileSystem(KillPoint point) : point_(std::move(point)) {}

  // Counts the call; returns true when this call is the kill point.
  bool hits(const char* op, const std::string& path) {
    if (point_.op != op || path.find(point_.fragment) == std::string::npos) return false;
    return ++count_ == point_.nth;
  }

  class Handle final : public FileHandle {
   public:
    Handle(KillingFileSystem& owner, std::unique_ptr<FileHandle> inner, std::string path)
        : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
      return inner_->read_at(offset, out);
    }
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      if (owner_.hits("write", path_)) {
        if (owner_.point_.torn) ignore_result(inner_->write_at(offset, bytes.first(bytes.size() / 2)),
                                              "the injected crash happens whether or not the torn write lands");
        if (owner_.point_.after) ignore_result(inner_->write_at(offset, bytes),
                                               "the injected crash happens whether or not the write lands");
        die();
      }
      return inner_->write_at(offset, bytes);
    }
    Status sync() override {
      if (owner_.hits("sync", path_)) {
        if (owner_.point_.after) ignore_result(inner_->sync(),
                                               "the injected crash happens whether or not the sync lands");
        die();
      }
      return inner_->sync();
    }
    Status data_sync() override { return sync(); }
    Result<std::uint64_t> size() override { return inner_->size(); }
    Status truncate(std::uint64_t length) override { return inner_->truncate(length); }

   private:
    KillingFileSystem& owner_;
    std::unique_ptr<FileHandle> inner_;
    std::string path_;
  };

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    if (hits("open", path)) die();
    auto inner = base().open(path, options);
    if (!inner) return inner;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(*this, std::move(*inner), path));
  }
  Result<std::uint64_t> file_size(const std::string& path) override { return base().file_size(path); }
  Status rename(const std::string& from, const std::string& to) override {
    if (hits("rename", from)) die();
    return base().rename(from, to);
  }
  Status remove_file(const std::string& path) override {
    if (hits("remove", path)) die();
    return base().remove_file(path);
  }
  Status create_dir(const std::string& path, bool parents) override { return base().create_dir(path, parents); }
  Result<std::vector<std::string>> list_dir(const std::string& path) override { return base().list_dir(path); }
  Status sync_dir(const std::string& path) override { return base().sync_dir(path); }
  Status remove_dir(const std::string& path) override { return base().remove_dir(path); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    return base().map_read_only(path);
  }
  // The real lock: the parent's reopen after the kill also proves that the dead child's lock is gone.
  Result<DirectoryLockAttempt> lock_directory(const std::string& dir, std::string_view name) override {
    return base().lock_directory(dir, name);
  }

 private:
  static FileSystem& base() { return posix_file_system(); }
  KillPoint point_;
  std::atomic<int> count_{0};
};

// The child's work: small commits, each acknowledged id reported, with a flush every few commits so that
// freezes, segment writes and manifest replacements happen between them.
TEST(DatabaseCrashChild, Run) {
  const char* scenario = std::getenv(kScenarioEnv);
  if (scenario == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  const KillPoint* point = nullptr;
  for (const KillPoint& p : kill_points()) {
    if (p.name == scenario) point = &p;
  }
  ASSERT_NE(point, nullptr);
  const int fd = std::atoi(std::getenv(kFdEnv));
  static KillingFileSystem killing(*point);
  EngineHandle engine = open_or_die(std::getenv(kDirEnv), immediate_options(), killing);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(commit(engine, {WalOp::EnsureNodeLabel{"Person", 1}}));
  for (int i = 0; i < 200; ++i) {
    auto ids = commit(engine, {node_op(1, "k" + std::to_string(i))});
    ASSERT_TRUE(ids) << ids.error().display();
    const std::string line = std::to_string((*ids)[0]) + " k" + std::to_string(i) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (i % 10 == 9) {
      auto flushed = engine->submit_core_write_request(core_op::Flush{});
      ASSERT_EQ(testing::reply_text(flushed), "ok");
    }
  }
  // Reaching the end means the kill point was never met; the parent reports that.
  ::_exit(3);
}

struct ChildOutcome {
  int status = 0;
  std::vector<std::pair<NodeId, std::string>> acknowledged;
};

ChildOutcome run_child(const std::string& scenario, const std::string& dir) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  // Everything the child needs is built before the fork: only exec-safe calls run in the child.
  std::vector<std::string> env_strings{std::string(kScenarioEnv) + "=" + scenario, std::string(kDirEnv) + "=" + dir,
                                       std::string(kFdEnv) + "=" + std::to_string(pipe_fds[1])};
  for (char** entry = environ; *entry != nullptr; ++entry) env_strings.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = "velvaroot_tests";
  std::string arg1 = "--gtest_filter=DatabaseCrashChild.Run";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ChildOutcome outcome;
  ::waitpid(pid, &outcome.status, 0);
  std::istringstream lines(text);
  NodeId id = 0;
  std::string key;
  while (lines >> id >> key) outcome.acknowledged.emplace_back(id, key);
  return outcome;
}

TEST(DatabaseCrashTest, EveryAcknowledgedWriteSurvivesAKillAtEachPoint) {
  for (const KillPoint& point : kill_points()) {
    SCOPED_TRACE(point.name);
    const std::string dir = testing::make_temp_dir() + "/db";
    const ChildOutcome outcome = run_child(point.name, dir);
    ASSERT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << "the child was not killed at its point (status " << outcome.status << ")";
    ASSERT_FALSE(outcome.acknowledged.empty());

    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(engine);
    for (const auto& [id, key] : outcome.acknowledged) {
      const std::optional<NodeRecord> node = read_node(engine, id);
      ASSERT_TRUE(node) << "acknowledged node " << id << " lost";
      EXPECT_EQ(node->key, key);
    }
    // The recovered database takes writes and survives a second reopen.
    ASSERT_TRUE(commit(engine, {node_op(1, "after")}));
    ASSERT_TRUE(engine->close(false));
    EngineHandle again = open_or_die(dir, immediate_options());
    ASSERT_TRUE(again);
    EXPECT_TRUE(read_node(again, outcome.acknowledged.back().first));
  }
}

}  // namespace
}  // namespace velvaroot
