#include "wal/wal_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io_fault.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_testing.hpp"

namespace velvaroot {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDir = "/db";
constexpr std::uint64_t kFrame = 33;  // one delete op frame
const std::string kEio = "I/O error: Input/output error (os error 5)";

// Waits up to five seconds for `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<WalSeqOp> one_op(SeqNo seq) { return {{seq, testing::delete_node_op(seq)}}; }

// Forwards to the in-memory file system, calling before_sync(path) ahead of every file sync.
class SyncHookFs : public FileSystem {
 public:
  explicit SyncHookFs(FaultInjectingFileSystem& inner) : inner_(inner) {}

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    auto f = inner_.open(path, options);
    if (!f) return fail(std::move(f.error()));
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*f), *this, path));
  }
  Result<std::uint64_t> file_size(const std::string& p) override { return inner_.file_size(p); }
  Status rename(const std::string& a, const std::string& b) override { return inner_.rename(a, b); }
  Status remove_file(const std::string& p) override { return inner_.remove_file(p); }
  Status create_dir(const std::string& p, bool parents) override { return inner_.create_dir(p, parents); }
  Result<std::vector<std::string>> list_dir(const std::string& p) override { return inner_.list_dir(p); }
  Status sync_dir(const std::string& p) override { return inner_.sync_dir(p); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& p) override { return inner_.map_read_only(p); }

 protected:
  virtual void before_sync(const std::string& path) = 0;

 private:
  class Handle final : public FileHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, SyncHookFs& fs, std::string path)
        : inner_(std::move(inner)), fs_(fs), path_(std::move(path)) {}
    Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
    Status write_at(std::uint64_t o, std::span<const std::uint8_t> b) override { return inner_->write_at(o, b); }
    Status sync() override {
      fs_.before_sync(path_);
      return inner_->sync();
    }
    Status data_sync() override { return sync(); }
    Result<std::uint64_t> size() override { return inner_->size(); }
    Status truncate(std::uint64_t n) override { return inner_->truncate(n); }

   private:
    std::unique_ptr<FileHandle> inner_;
    SyncHookFs& fs_;
    std::string path_;
  };
  FaultInjectingFileSystem& inner_;
};

// File syncs throw an internal fault while `throw_on_sync` is set (a broken invariant below the log).
class ThrowingSyncFs final : public SyncHookFs {
 public:
  using SyncHookFs::SyncHookFs;
  std::atomic<bool> throw_on_sync{false};

 private:
  void before_sync(const std::string&) override {
    if (throw_on_sync) internal_fault("test: sync invariant broken");
  }
};

// Holds the syncs of files whose path contains `fragment` at a gate, so that a test can act while a file
// sync is in progress. Open at first. Syncs are numbered in order of arrival, counting from 1.
class GatedSyncFs final : public SyncHookFs {
 public:
  GatedSyncFs(FaultInjectingFileSystem& inner, std::string fragment)
      : SyncHookFs(inner), fragment_(std::move(fragment)) {}

  // Later syncs wait at the gate.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    let_through_ = arrived_;
  }
  // Lets every waiting and later sync through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Lets the next held sync through; the gate stays closed.
  void let_one_through() {
    std::lock_guard lock(mutex_);
    ++let_through_;
    changed_.notify_all();
  }
  std::size_t arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // Waits up to five seconds for sync number `n` to arrive.
  bool wait_for_arrival(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return arrived_ >= n; });
  }

 private:
  void before_sync(const std::string& path) override {
    if (path.find(fragment_) == std::string::npos) return;
    std::unique_lock lock(mutex_);
    const std::size_t number = ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || number <= let_through_; });
  }

  const std::string fragment_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t arrived_ = 0;
  std::size_t let_through_ = 0;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, false)); }
  void TearDown() override {
    gated_.open();
    if (state_) ignore_result(GroupCommitState::shutdown(state_, &thread_),
                              "teardown: the test has already checked what it needs");
  }

  void make_state(WalSyncMode::GroupCommit config, FileSystem* fs = nullptr) {
    ASSERT_TRUE(wal_check_group_commit_config(config));
    auto writer = WalWriter::open(fs ? *fs : fs_, kDir, 1);
    ASSERT_TRUE(writer);
    state_ = std::make_shared<GroupCommitState>(std::move(*writer), config);
  }
  void start_thread() {
    thread_ = WalSyncThread::start(state_, wal_sync_interval(state_->config()));
  }
  std::size_t durable_ops(std::uint64_t generation = 1) { return durable_seqs(generation).size(); }
  // The sequences a crash now leaves in the generation.
  std::vector<SeqNo> durable_seqs(std::uint64_t generation = 1) {
    fs_.simulate_crash();
    auto log = wal_read_generation(fs_, kDir, generation);
    EXPECT_TRUE(log);
    std::vector<SeqNo> seqs;
    if (log) {
      for (const WalSeqOp& op : log->ops) seqs.push_back(op.seq);
    }
    return seqs;
  }
  // The sequences left in the generation when the process dies now: every byte handed to the
  // operating system survives, synced or not.
  std::vector<SeqNo> process_crash_seqs(std::uint64_t generation = 1) {
    const std::string path = wal_generation_path(kDir, generation);
    const auto live = fs_.live_contents(path);
    FaultInjectingFileSystem after;
    EXPECT_TRUE(after.create_dir(kDir, false));
    if (live) after.put_durable_file(path, *live);
    auto log = wal_read_generation(after, kDir, generation);
    EXPECT_TRUE(log);
    std::vector<SeqNo> seqs;
    if (log) {
      for (const WalSeqOp& op : log->ops) seqs.push_back(op.seq);
    }
    return seqs;
  }
  Status commit_range(SeqNo first, SeqNo last) {
    for (SeqNo seq = first; seq <= last; ++seq) {
      if (auto r = state_->commit_append(one_op(seq)); !r) return fail(std::move(r.error()));
    }
    return {};
  }

  FaultInjectingFileSystem fs_;
  GatedSyncFs gated_{fs_, wal_generation_path(kDir, 1)};
  std::shared_ptr<GroupCommitState> state_;
  WalSyncThread thread_;
};

TEST(WalSyncMode, ConfigurationChecksInOrder) {
  struct Case {
    std::uint64_t interval, soft, hard;
    std::string expected;
  };
  const Case cases[] = {
      {50, 2097152, 16777216, "ok"},
      {0, 0, 0, "GroupCommit interval_ms must be > 0"},
      {1, 0, 0, "GroupCommit soft_trigger_bytes must be > 0"},
      {1, 1, 0, "GroupCommit hard_cap_bytes must be > 0"},
      {1, 100, 100, "GroupCommit hard_cap_bytes (100) must be > soft_trigger_bytes (100)"},
      {1, 100, 99, "GroupCommit hard_cap_bytes (99) must be > soft_trigger_bytes (100)"},
  };
  for (const Case& c : cases) {
    auto r = wal_check_group_commit_config({c.interval, c.soft, c.hard});
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expected);
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
    }
  }
  EXPECT_EQ(WalSyncMode{}, WalSyncMode::group_commit(50));
  EXPECT_EQ(wal_sync_interval({.interval_ms = 50}), std::chrono::milliseconds(50));
  EXPECT_EQ(wal_sync_interval({.interval_ms = ~0ull}), std::chrono::hours(24));
  EXPECT_STREQ(WalSyncMode{}.stats_name(), "group-commit");
  EXPECT_STREQ(WalSyncMode::immediate().stats_name(), "immediate");
}

TEST_F(GroupCommitTest, FiveConsecutiveFailuresFailForGoodButShutdownStillSyncs) {
  make_state({.interval_ms = 2, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  fs_.inject(FileFault::on(FileOpKind::Sync, 1, 5));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  start_thread();
  ASSERT_TRUE(eventually([&] { return state_->sticky_failure().has_value(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string expected_err;
  for (int i = 1; i <= 5; ++i) expected_err += "WAL sync error (" + std::to_string(i) + "/5): " + kEio + "\n";
  EXPECT_EQ(err, expected_err);

  const std::string sticky = "WAL sync failed 5 consecutive times, last error: " + kEio;
  auto refused = state_->commit_append(one_op(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WalSyncFailed);
  EXPECT_EQ(refused.error().display(), "WAL sync failed: " + sticky);
  auto freeze = state_->forced_sync();
  ASSERT_FALSE(freeze);
  EXPECT_EQ(freeze.error().message(), sticky);
  EXPECT_EQ(state_->pending_bytes(), kFrame);

  // Close makes the acknowledged commit durable regardless, writing it again after the dropped pages.
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(state_->pending_bytes(), 0u);
  EXPECT_EQ(durable_ops(), 1u);
}

TEST_F(GroupCommitTest, FourFailuresThenSuccessResetTheCount) {
  make_state({.interval_ms = 2, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  fs_.inject(FileFault::on(FileOpKind::Sync, 1, 4));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  start_thread();
  ASSERT_TRUE(eventually([&] { return state_->pending_bytes() == 0; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("(5/5)"), std::string::npos);
  EXPECT_NE(err.find("WAL sync error (4/5): "), std::string::npos);
  EXPECT_FALSE(state_->sticky_failure());
  EXPECT_EQ(state_->consecutive_failures(), 0u);
  ASSERT_TRUE(state_->commit_append(one_op(2)));
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_ops(), 2u);
}

TEST_F(GroupCommitTest, SoftTriggerWakesTheThreadOnlyWhenReached) {
  // The timer alone would not fire during the test.
  make_state({.interval_ms = 60000, .soft_trigger_bytes = 3 * kFrame, .hard_cap_bytes = 100 * kFrame});
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(state_->commit_append(one_op(2)));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(state_->pending_bytes(), 2 * kFrame);
  const auto syncs_before = fs_.calls(FileOpKind::Sync);
  ASSERT_TRUE(state_->commit_append(one_op(3)));  // exactly at the trigger
  ASSERT_TRUE(eventually([&] { return state_->pending_bytes() == 0; }));
  EXPECT_EQ(fs_.calls(FileOpKind::Sync), syncs_before + 1);
}

TEST_F(GroupCommitTest, CommitBlocksAtTheHardCapUntilASyncBringsItDown) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 2 * kFrame});
  // No sync thread yet: nothing brings the pending bytes down.
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(state_->commit_append(one_op(2)));
  EXPECT_EQ(state_->pending_bytes(), 2 * kFrame);
  auto blocked = std::async(std::launch::async, [&] { return state_->commit_append(one_op(3)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  start_thread();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_ops(), 3u);
}

TEST_F(GroupCommitTest, SyncThreadFaultReleasesWaitersAndIsReportedAtShutdown) {
  ThrowingSyncFs throwing(fs_);
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 2 * kFrame}, &throwing);
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(state_->commit_append(one_op(2)));
  auto blocked = std::async(std::launch::async, [&] { return state_->commit_append(one_op(3)); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  throwing.throw_on_sync = true;
  start_thread();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto refused = blocked.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WalSyncFailed);
  EXPECT_EQ(refused.error().message(), "WAL sync thread stopped by an internal fault: test: sync invariant broken");

  throwing.throw_on_sync = false;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WAL sync thread panicked during shutdown\n");
  EXPECT_EQ(durable_ops(), 2u);  // the acknowledged commits survive
}

TEST_F(GroupCommitTest, FreezeSyncsAndSwitchesGenerations) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  fs_.inject(FileFault::on(FileOpKind::Sync));
  auto failed = state_->forced_sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(state_->pending_bytes(), kFrame);
  ASSERT_TRUE(state_->forced_sync());
  EXPECT_EQ(state_->pending_bytes(), 0u);
  ASSERT_TRUE(state_->open_next_generation(fs_, kDir, 2));
  ASSERT_TRUE(state_->commit_append(one_op(2)));
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_ops(1), 1u);
  EXPECT_EQ(durable_ops(2), 1u);
}

TEST_F(GroupCommitTest, InternalFaultUnderTheLockPoisonsTheState) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  // Replacing a writer that holds unsynced frames would lose them: a broken invariant.
  EXPECT_THROW(state_->replace_writer(WalWriter::open(fs_, kDir, 2).value()), InternalFault);
  EXPECT_EQ(state_->pending_bytes(), 0u);
  EXPECT_THROW(ignore_result(state_->commit_append(one_op(2)), "the call is expected to throw"), InternalFault);
  EXPECT_THROW(ignore_result(state_->forced_sync(), "the call is expected to throw"), InternalFault);
  EXPECT_THROW(ignore_result(GroupCommitState::shutdown(state_, &thread_), "the call is expected to throw"),
               InternalFault);
  state_.reset();
}

TEST_F(GroupCommitTest, IdleThreadDoesNothingAndCarriesItsName) {
  make_state({.interval_ms = 1, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  const auto syncs = fs_.calls(FileOpKind::Sync);
  start_thread();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fs_.calls(FileOpKind::Sync), syncs);
  // The thread names itself once it runs, which a loaded machine can delay: poll for it.
  bool named = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!named && std::chrono::steady_clock::now() < deadline) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == kWalSyncThreadName;
    }
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);
}

TEST_F(GroupCommitTest, DroppedHandleStopsTheThreadAndSyncsOnTheWayOut) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = 1 << 20, .hard_cap_bytes = 2 << 20});
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  thread_ = WalSyncThread();  // joins the running thread
  EXPECT_EQ(state_->pending_bytes(), 0u);
  EXPECT_EQ(durable_ops(), 1u);
  state_.reset();
}

// The file sync runs without the mutex: commits made while it is in progress return at once, stay
// pending, and are not durable until a later sync; a crash keeps exactly what the finished sync covered.
TEST_F(GroupCommitTest, CommitsGoOnWhileTheFileSyncsAndOnlyWhatItCoveredBecomesDurable) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 100 * kFrame}, &gated_);
  gated_.close();
  const std::size_t first_sync = gated_.arrived() + 1;
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));  // reaches the soft trigger: the thread syncs, held
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync));

  auto during = std::async(std::launch::async, [&] { return commit_range(2, 5); });
  ASSERT_EQ(during.wait_for(5s), std::future_status::ready) << "commits waited for the file sync";
  EXPECT_TRUE(during.get());
  EXPECT_EQ(state_->pending_bytes(), 5 * kFrame);

  // The held sync ends: it covers the frame written out before it began. The four appended meanwhile
  // stay pending and are taken by the next sync, which is held in turn.
  gated_.let_one_through();
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync + 1));
  EXPECT_EQ(state_->pending_bytes(), 4 * kFrame);
  EXPECT_EQ(state_->consecutive_failures(), 0u);

  // Crash while the second sync is in progress: the commit acknowledged before the finished sync
  // survives. The four appended meanwhile were already in the file when the first sync ran, so the
  // device made them durable with it, though they are counted pending until a sync of their own.
  EXPECT_EQ(durable_seqs(), (std::vector<SeqNo>{1, 2, 3, 4, 5}));

  ::testing::internal::CaptureStderr();
  gated_.open();  // the held sync now meets the crashed file
  ASSERT_TRUE(eventually([&] { return state_->consecutive_failures() == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WAL sync error (1/5): I/O error: Bad file descriptor (os error 9)\n");
  EXPECT_EQ(state_->pending_bytes(), 4 * kFrame);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(GroupCommitState::shutdown(state_, &thread_));  // the crashed file refuses the last sync
  ::testing::internal::GetCapturedStderr();
}

TEST_F(GroupCommitTest, HardCapHoldsCommitsWhileAFileSyncIsInProgress) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 3 * kFrame}, &gated_);
  gated_.close();
  const std::size_t first_sync = gated_.arrived() + 1;
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync));
  ASSERT_TRUE(commit_range(2, 3));  // the frames appended during the sync count towards the cap
  auto blocked = std::async(std::launch::async, [&] { return state_->commit_append(one_op(4)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  gated_.let_one_through();  // the sync ends with one frame durable: two pending, below the cap
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  gated_.open();
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_seqs(), (std::vector<SeqNo>{1, 2, 3, 4}));
}

// A failed sync may have dropped the pages it failed to write: the retry writes every unsynced frame
// again, the one the failed sync covered and those appended while it ran.
TEST_F(GroupCommitTest, FailedFileSyncWithCommitsDuringItLosesNothingAndIsRetried) {
  make_state({.interval_ms = 5, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 100 * kFrame}, &gated_);
  fs_.inject(FileFault::on(FileOpKind::Sync).on_path(wal_generation_path(kDir, 1)));
  gated_.close();
  const std::size_t first_sync = gated_.arrived() + 1;
  ::testing::internal::CaptureStderr();
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync));
  ASSERT_TRUE(commit_range(2, 4));
  gated_.open();
  ASSERT_TRUE(eventually([&] { return state_->pending_bytes() == 0; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WAL sync error (1/5): " + kEio + "\n");
  EXPECT_EQ(state_->consecutive_failures(), 0u);
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_seqs(), (std::vector<SeqNo>{1, 2, 3, 4}));
}

// A steady stream of commits against a sync thread whose file syncs fail now and then (runs of up to
// four, some dropping the unsynced pages, some not), with the hard cap reached again and again and a
// forced sync every so often from the committing thread: every acknowledged commit ends up durable, in
// order.
TEST_F(GroupCommitTest, CommitStreamWithFailingSyncsLosesNothing) {
  make_state({.interval_ms = 1, .soft_trigger_bytes = 8 * kFrame, .hard_cap_bytes = 64 * kFrame});
  const std::string path = wal_generation_path(kDir, 1);
  fs_.inject(FileFault::on(FileOpKind::Sync, 3, 2).on_path(path));
  fs_.inject(FileFault::on(FileOpKind::Sync, 9, 4).on_path(path));
  fs_.inject(FileFault::on(FileOpKind::Sync, 20).on_path(path).keeping_unsynced());
  fs_.inject(FileFault::on(FileOpKind::Sync, 30).on_path(path));
  constexpr SeqNo kCommits = 3000;
  ::testing::internal::CaptureStderr();
  start_thread();
  for (SeqNo seq = 1; seq <= kCommits; ++seq) {
    ASSERT_TRUE(state_->commit_append(one_op(seq))) << seq;
    if (seq % 500 == 0) {
      // A freeze's sync may meet an injected failure itself; it then reports it and changes nothing.
      auto forced = state_->forced_sync();
      if (!forced) {
        EXPECT_EQ(forced.error().kind(), ErrorKind::IoError);
      }
    }
  }
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WAL sync error (4/5): "), std::string::npos) << err;
  EXPECT_EQ(err.find("(5/5)"), std::string::npos) << err;
  EXPECT_GE(fs_.calls(FileOpKind::Sync), 30u);
  std::vector<SeqNo> expected(kCommits);
  std::iota(expected.begin(), expected.end(), SeqNo{1});
  EXPECT_EQ(durable_seqs(), expected);
}

// The freeze's forced sync and the generation switch never act on the writer while the sync thread's
// file sync is in progress: they wait for it, then do their own work.
TEST_F(GroupCommitTest, FreezeAndGenerationSwitchWaitForASyncInProgress) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 100 * kFrame}, &gated_);
  gated_.close();
  std::size_t next_sync = gated_.arrived() + 1;
  start_thread();
  ASSERT_TRUE(state_->commit_append(one_op(1)));
  ASSERT_TRUE(gated_.wait_for_arrival(next_sync));
  auto freeze = std::async(std::launch::async, [&] { return state_->forced_sync(); });
  EXPECT_EQ(freeze.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(gated_.arrived(), next_sync) << "a second file sync ran beside the one in progress";
  ASSERT_TRUE(state_->commit_append(one_op(2)));  // the waiting freeze does not hold commits up
  gated_.open();
  ASSERT_EQ(freeze.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(freeze.get());
  EXPECT_EQ(state_->pending_bytes(), 0u);  // the freeze made the later commit durable too

  gated_.close();
  next_sync = gated_.arrived() + 1;
  ASSERT_TRUE(state_->commit_append(one_op(3)));
  ASSERT_TRUE(gated_.wait_for_arrival(next_sync));
  // Switching now would drop the writer under its sync with the frame still unsynced.
  auto next = std::async(std::launch::async, [&] { return state_->open_next_generation(gated_, kDir, 2); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  gated_.open();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  ASSERT_TRUE(state_->commit_append(one_op(4)));
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_seqs(1), (std::vector<SeqNo>{1, 2, 3}));
  EXPECT_EQ(durable_seqs(2), std::vector<SeqNo>{4});
}

// A commit is acknowledged once its frames are in the file, before any sync: a process that dies at any
// moment keeps every acknowledged commit, whatever the sync thread was doing (idle, syncing, or after a
// failed sync that dropped the pages), while a power loss keeps only what a finished sync covered.
TEST_F(GroupCommitTest, ProcessCrashKeepsEveryAcknowledgedCommit) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = 3 * kFrame, .hard_cap_bytes = 100 * kFrame}, &gated_);
  fs_.inject(FileFault::on(FileOpKind::Sync, 2).on_path(wal_generation_path(kDir, 1)));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(commit_range(1, 2));  // below the soft trigger: no sync yet
  EXPECT_EQ(process_crash_seqs(), (std::vector<SeqNo>{1, 2}));

  gated_.close();
  const std::size_t first_sync = gated_.arrived() + 1;
  start_thread();
  ASSERT_TRUE(commit_range(3, 3));  // the trigger: the first sync starts and is held
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync));
  ASSERT_TRUE(commit_range(4, 6));  // during the sync
  EXPECT_EQ(process_crash_seqs(), (std::vector<SeqNo>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fs_.durable_contents(wal_generation_path(kDir, 1))->size(), 8u);  // still nothing synced

  // The first sync succeeds over 1..3; the second, over 4..6, fails and drops its pages.
  gated_.open();
  ASSERT_TRUE(eventually([&] { return state_->consecutive_failures() == 1; }));
  EXPECT_EQ(state_->pending_bytes(), 3 * kFrame);
  ASSERT_TRUE(commit_range(7, 7));  // after the failed sync
  EXPECT_EQ(process_crash_seqs(), (std::vector<SeqNo>{1, 2, 3, 4, 5, 6, 7}));
  // The thread backs off for the whole interval after a failure: the freeze's sync takes the rest.
  ASSERT_TRUE(state_->forced_sync());
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WAL sync error (1/5): " + kEio + "\n");
  EXPECT_EQ(durable_seqs(), (std::vector<SeqNo>{1, 2, 3, 4, 5, 6, 7}));
}

// A commit whose write fails while a sync is in flight is refused; its torn bytes stay in the file only
// until that sync ends (no cut and sync may race it), and commits made meanwhile wait in memory rather
// than land behind them. After the sync the refused bytes are cut off and the waiting commits written,
// so neither a process crash nor a power loss ever shows the refused commit or loses an acknowledged one.
TEST_F(GroupCommitTest, WriteFailingDuringASyncIsCutOffWhenTheSyncEnds) {
  make_state({.interval_ms = 60000, .soft_trigger_bytes = kFrame, .hard_cap_bytes = 100 * kFrame}, &gated_);
  const std::string path = wal_generation_path(kDir, 1);
  gated_.close();
  const std::size_t first_sync = gated_.arrived() + 1;
  start_thread();
  ASSERT_TRUE(commit_range(1, 1));
  ASSERT_TRUE(gated_.wait_for_arrival(first_sync));

  fs_.inject(FileFault::on(FileOpKind::Write).on_path(path).torn_after(20));
  const auto truncates_before = fs_.calls(FileOpKind::Truncate);
  auto refused = state_->commit_append(one_op(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::IoError);
  ASSERT_TRUE(commit_range(3, 4));
  EXPECT_EQ(fs_.calls(FileOpKind::Truncate), truncates_before) << "a cut ran beside the sync in flight";
  EXPECT_EQ(fs_.live_contents(path)->size(), 8 + kFrame + 20);  // the torn bytes, nothing after them
  EXPECT_EQ(state_->pending_bytes(), 3 * kFrame);

  gated_.open();
  ASSERT_TRUE(eventually([&] { return fs_.live_contents(path)->size() == 8 + 3 * kFrame; }));
  EXPECT_EQ(process_crash_seqs(), (std::vector<SeqNo>{1, 3, 4}));
  ASSERT_TRUE(GroupCommitState::shutdown(state_, &thread_));
  EXPECT_EQ(durable_seqs(), (std::vector<SeqNo>{1, 3, 4}));
}

}  // namespace
}  // namespace velvaroot
