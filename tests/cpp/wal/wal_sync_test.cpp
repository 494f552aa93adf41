#include "wal/wal_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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

// Forwards to the in-memory file system; its file handles throw an internal fault from sync() while
// `throw_on_sync` is set (a broken invariant below the log).
class ThrowingSyncFs final : public FileSystem {
 public:
  explicit ThrowingSyncFs(FaultInjectingFileSystem& inner) : inner_(inner) {}
  std::atomic<bool> throw_on_sync{false};

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    auto f = inner_.open(path, options);
    if (!f) return fail(std::move(f.error()));
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*f), throw_on_sync));
  }
  Result<std::uint64_t> file_size(const std::string& p) override { return inner_.file_size(p); }
  Status rename(const std::string& a, const std::string& b) override { return inner_.rename(a, b); }
  Status remove_file(const std::string& p) override { return inner_.remove_file(p); }
  Status create_dir(const std::string& p, bool parents) override { return inner_.create_dir(p, parents); }
  Result<std::vector<std::string>> list_dir(const std::string& p) override { return inner_.list_dir(p); }
  Status sync_dir(const std::string& p) override { return inner_.sync_dir(p); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& p) override { return inner_.map_read_only(p); }

 private:
  class Handle final : public FileHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, std::atomic<bool>& armed) : inner_(std::move(inner)), armed_(armed) {}
    Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return inner_->read_at(o, b); }
    Status write_at(std::uint64_t o, std::span<const std::uint8_t> b) override { return inner_->write_at(o, b); }
    Status sync() override {
      if (armed_) internal_fault("test: sync invariant broken");
      return inner_->sync();
    }
    Status data_sync() override { return sync(); }
    Result<std::uint64_t> size() override { return inner_->size(); }
    Status truncate(std::uint64_t n) override { return inner_->truncate(n); }

   private:
    std::unique_ptr<FileHandle> inner_;
    std::atomic<bool>& armed_;
  };
  FaultInjectingFileSystem& inner_;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, false)); }
  void TearDown() override {
    if (state_) ignore_result(GroupCommitState::shutdown(state_, &thread_));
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
  std::size_t durable_ops(std::uint64_t generation = 1) {
    fs_.simulate_crash();
    auto log = wal_read_generation(fs_, kDir, generation);
    EXPECT_TRUE(log);
    return log ? log->ops.size() : 0;
  }

  FaultInjectingFileSystem fs_;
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
  EXPECT_THROW(ignore_result(state_->commit_append(one_op(2))), InternalFault);
  EXPECT_THROW(ignore_result(state_->forced_sync()), InternalFault);
  EXPECT_THROW(ignore_result(GroupCommitState::shutdown(state_, &thread_)), InternalFault);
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

}  // namespace
}  // namespace velvaroot
