// One engine per database directory: a second open of a directory that is open, from this process or
// another, is refused at once and leaves the first engine unharmed; every way an engine ends (close,
// forced close, release of the last handle, a failed open, the death of its process) gives the directory
// back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "database_testing.hpp"
#include "engine/database_open.hpp"
#include "engine_testing.hpp"

extern char** environ;

namespace velvaroot {
namespace {

using testing::commit;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;
using testing::read_node;

namespace fs = std::filesystem;

constexpr const char* kChildDirEnv = "VELVAROOT_LOCK_CHILD_DIR";
constexpr const char* kChildFdEnv = "VELVAROOT_LOCK_CHILD_FD";

// Commits `keys` as Person nodes; returns their ids.
std::vector<NodeId> write_people(EngineHandle& engine, const std::vector<std::string>& keys) {
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}};
  for (const std::string& key : keys) ops.push_back(node_op(1, key));
  auto ids = commit(engine, std::move(ops));
  EXPECT_TRUE(ids) << (ids ? "" : ids.error().display());
  if (!ids) return {};
  return std::vector<NodeId>(ids->begin() + 1, ids->end());
}

void expect_refused(const Result<EngineHandle>& opened, const std::string& where, const std::string& path) {
  ASSERT_FALSE(opened) << path << " opened a second time";
  EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(opened.error().message(), "database is already open in " + where + ": " + path);
}

TEST(DatabaseLockTest, SecondOpenInThisProcessIsRefusedAndTheFirstIsUnharmed) {
  const std::string root = make_temp_dir();
  const std::string dir = root + "/db";
  EngineHandle first = open_or_die(dir, immediate_options());
  ASSERT_TRUE(first);
  const std::vector<NodeId> before = write_people(first, {"a", "b"});
  ASSERT_EQ(before.size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(dir + "/" + std::string(kDatabaseLockFileName)));

  // Every spelling of the directory names the same database.
  fs::create_directory_symlink(dir, root + "/link");
  for (const std::string& spelling : {dir, dir + "/", dir + "/.", root + "/../" + fs::path(root).filename().string() +
                                                                "/db", root + "/link"}) {
    SCOPED_TRACE(spelling);
    expect_refused(open_database(spelling, immediate_options()), "this process", spelling);
  }

  // Nothing of the refused opens reached the first engine: ids continue, the data reads back and the
  // database reopens whole after the first engine closes.
  const std::vector<NodeId> after = write_people(first, {"c"});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0], before[1]);
  ASSERT_TRUE(first->close(false));
  EngineHandle again = open_or_die(dir, immediate_options());
  ASSERT_TRUE(again);
  for (const auto& [id, key] : {std::pair{before[0], "a"}, std::pair{before[1], "b"}, std::pair{after[0], "c"}}) {
    const std::optional<NodeRecord> node = read_node(again, id);
    ASSERT_TRUE(node) << key;
    EXPECT_EQ(node->key, key);
  }
}

TEST(DatabaseLockTest, EveryWayAnEngineEndsGivesTheDirectoryBack) {
  struct Ending {
    const char* what;
    std::function<void(EngineHandle&, const std::string&)> end;
  };
  const std::vector<Ending> endings = {
      {"graceful close", [](EngineHandle& h, const std::string&) { ASSERT_TRUE(h->close(false)); }},
      {"forced close", [](EngineHandle& h, const std::string&) { ASSERT_TRUE(h->close(true)); }},
      {"release of the last handle", [](EngineHandle& h, const std::string&) { h.reset(); }},
      {"release of the last of two handles",
       [](EngineHandle& h, const std::string& dir) {
         EngineHandle copy = h;
         h.reset();
         // The copy still holds the engine open.
         expect_refused(open_database(dir, immediate_options()), "this process", dir);
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    const std::string dir = make_temp_dir() + "/db";
    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(engine);
    const std::vector<NodeId> ids = write_people(engine, {"kept"});
    ending.end(engine, dir);
    EngineHandle again = open_or_die(dir, immediate_options());
    ASSERT_TRUE(again);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(read_node(again, ids[0]));
  }
}

TEST(DatabaseLockTest, AFailedOpenGivesTheDirectoryBack) {
  const std::string dir = make_temp_dir() + "/db";
  DbOptions dense = immediate_options();
  dense.dense_vector = DenseVectorConfig{.dimension = 4, .hnsw = {}};
  ASSERT_TRUE(open_or_die(dir, dense));

  DbOptions mismatch = immediate_options();
  mismatch.dense_vector = DenseVectorConfig{.dimension = 3, .hnsw = {}};
  DbOptions bad_group_commit;
  bad_group_commit.wal_sync_mode = WalSyncMode{WalSyncMode::GroupCommit{.interval_ms = 0}};
  // Refused before the runtime exists (the dense check) and after its log is open (the group-commit check).
  for (const DbOptions& refused : {mismatch, bad_group_commit}) {
    ASSERT_FALSE(open_database(dir, refused));
    EXPECT_TRUE(open_or_die(dir, immediate_options()));
  }
}

// The in-memory file system's locks stand for this process's: a crash (the process's death) releases them,
// and a lock released late by an engine from before the crash does not release the newer holder's.
TEST(DatabaseLockTest, TheInMemoryFileSystemLocksLikeAProcess) {
  FaultInjectingFileSystem memory;
  ASSERT_TRUE(memory.create_dir("/db", false));
  auto first = memory.lock_directory("/db", kDatabaseLockFileName);
  ASSERT_TRUE(first && first->lock);
  EXPECT_TRUE(memory.live_contents("/db/velvaroot.lock"));
  auto second = memory.lock_directory("/db//", kDatabaseLockFileName);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder, DirectoryLockHolder::ThisProcess);

  memory.simulate_crash();
  auto after_crash = memory.lock_directory("/db", kDatabaseLockFileName);
  ASSERT_TRUE(after_crash && after_crash->lock);
  first->lock.reset();
  auto while_held = memory.lock_directory("/db", kDatabaseLockFileName);
  ASSERT_TRUE(while_held);
  EXPECT_FALSE(while_held->lock);
  after_crash->lock.reset();
  auto released = memory.lock_directory("/db", kDatabaseLockFileName);
  ASSERT_TRUE(released && released->lock);

  EXPECT_FALSE(memory.lock_directory("/absent", kDatabaseLockFileName));

  // The engine takes it through the file system it opens with.
  EngineHandle engine = open_or_die("/mem", immediate_options(), memory);
  ASSERT_TRUE(engine);
  expect_refused(open_database("/mem", immediate_options(), memory), "this process", "/mem");
}

// ---- Another process ------------------------------------------------------------------------------------

// The child's work: open the directory, report the outcome on the pipe, then (when it opened) commit one
// node and wait to be killed.
TEST(DatabaseLockChild, Run) {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of a lock test";
  const int fd = std::atoi(std::getenv(kChildFdEnv));
  auto opened = open_database(dir, immediate_options());
  std::string report = opened ? "open\n" : opened.error().display() + "\n";
  if (opened) {
    const std::vector<NodeId> ids = write_people(*opened, {"child"});
    report = "open " + std::to_string(ids.empty() ? 0 : ids[0]) + "\n";
  }
  ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(fd);
  if (!opened) ::_exit(0);
  for (;;) ::pause();
}

struct Child {
  pid_t pid = -1;
  int from_child = -1;
};

Child start_child(const std::string& dir) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  // Everything the child needs is built before the fork: only exec-safe calls run in the child.
  std::vector<std::string> env_strings{std::string(kChildDirEnv) + "=" + dir,
                                       std::string(kChildFdEnv) + "=" + std::to_string(pipe_fds[1])};
  for (char** entry = environ; *entry != nullptr; ++entry) env_strings.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = "velvaroot_tests";
  std::string arg1 = "--gtest_filter=DatabaseLockChild.Run";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

// The child's one report line.
std::string read_report(const Child& child) {
  std::string text;
  char c = 0;
  while (::read(child.from_child, &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(child.from_child);
  return text;
}

TEST(DatabaseLockTest, AnotherProcessIsRefusedUntilItsHolderDies) {
  const std::string dir = make_temp_dir() + "/db";

  // This process holds it: the child is refused.
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(engine);
    const Child child = start_child(dir);
    EXPECT_EQ(read_report(child), "invalid operation: database is already open in another process: " + dir);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(engine->close(false));
  }

  // The child holds it: this process is refused until the child is killed, and then finds its write.
  const Child child = start_child(dir);
  const std::string report = read_report(child);
  ASSERT_TRUE(report.starts_with("open ")) << report;
  const NodeId child_node = std::stoull(report.substr(5));
  expect_refused(open_database(dir, immediate_options()), "another process", dir);
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(engine);
  const std::optional<NodeRecord> node = read_node(engine, child_node);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->key, "child");
}

// A child made by fork (a worker pool started while the database is open) shares the parent's open files;
// the lock must still end with the parent's close, not with the child.
TEST(DatabaseLockTest, AForkedChildDoesNotKeepTheParentsLock) {
  const std::string dir = make_temp_dir() + "/db";
  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(engine);
  int release_child[2];
  ASSERT_EQ(::pipe(release_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: wait until the parent has reopened, then leave.
    ::close(release_child[1]);
    char byte = 0;
    const ssize_t ignored = ::read(release_child[0], &byte, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(release_child[0]);
  ASSERT_TRUE(engine->close(false));
  // The child drops its copy of the lock in its fork handler, which it may not have reached yet on a busy
  // machine; it never gets past its read before the parent writes, so the lock must come free while it
  // still lives.
  Result<EngineHandle> reopened = fail(EngineError::invalid_operation("not yet reopened"));
  EXPECT_TRUE(testing::eventually([&] {
    reopened = open_database(dir, immediate_options());
    return reopened.has_value();
  })) << reopened.error().display();
  ASSERT_EQ(::write(release_child[1], "x", 1), 1);
  ::close(release_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velvaroot
