// A whole database from C++: open and its refusals, commits through the coordinator, flushes into segments,
// close and reopen, and the recovery cases of flush control (failed flushes, retried freezes, fallback
// manifests, back-pressure).
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/file_io_fault.hpp"
#include "database_testing.hpp"
#include "engine/database_open.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::manifest_on_disk;
using testing::node_op;
using testing::open_or_die;
using testing::read_node;

namespace fs = std::filesystem;

std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Writes `count` Person nodes keyed "p0", "p1", ... after ensuring the label; returns their ids.
std::vector<NodeId> write_people(EngineHandle& engine, int count, int first = 0) {
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}};
  for (int i = 0; i < count; ++i) ops.push_back(node_op(1, "p" + std::to_string(first + i)));
  auto ids = commit(engine, std::move(ops));
  EXPECT_TRUE(ids) << (ids ? "" : ids.error().display());
  if (!ids) return {};
  return std::vector<NodeId>(ids->begin() + 1, ids->end());
}

Result<std::optional<SegmentInfo>> flush(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->segment);
}

TEST(DatabaseOpenTest, RefusesMissingDirectoryAndStrayDatabaseFiles) {
  const std::string root = make_temp_dir();
  DbOptions no_create = immediate_options();
  no_create.create_if_missing = false;
  auto missing = open_database(root + "/absent", no_create);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::DatabaseNotFound);
  EXPECT_EQ(missing.error().message(), root + "/absent");

  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {{"data.wal", "wal_7.wal"}, {"segments"}, "data.wal, segments/, wal_7.wal"},
      {{"data.wal"}, {}, "data.wal"},
      {{}, {"segments"}, "segments/"},
      {{"wal_7.wal"}, {}, "wal_7.wal"},
  };
  for (const Case& c : cases) {
    const std::string dir = make_temp_dir();
    for (const auto& name : c.files) std::ofstream(dir + "/" + name) << "x";
    for (const auto& name : c.dirs) fs::create_directory(dir + "/" + name);
    auto refused = open_database(dir, immediate_options());
    ASSERT_FALSE(refused) << c.listed;
    EXPECT_EQ(refused.error().kind(), ErrorKind::ManifestError);
    EXPECT_EQ(refused.error().message(),
              "database artifacts exist without a manifest label-token schema: " + c.listed +
                  "; old numeric-only databases are not migrated");
    // Refusing must not have created a manifest that would let the next open through.
    EXPECT_FALSE(fs::exists(dir + "/manifest.current"));
  }
}

TEST(DatabaseOpenTest, NewDatabaseLayoutAndGroupCommitSettings) {
  // An existing empty directory opens even without create_if_missing.
  const std::string dir = make_temp_dir();
  DbOptions options = immediate_options();
  options.create_if_missing = false;
  {
    EngineHandle engine = open_or_die(dir, options);
    ASSERT_TRUE(engine);
    const ManifestState on_disk = manifest_on_disk(dir);
    // The first log exists before the first manifest names it, and that manifest counts it as allocated;
    // the fallback copy exists from the start.
    EXPECT_EQ(on_disk.next_wal_generation_id, 1u);
    EXPECT_EQ(on_disk.active_wal_generation_id, 0u);
    EXPECT_EQ(file_size_or_zero(dir + "/wal_0.wal"), 8u);
    EXPECT_TRUE(fs::exists(dir + "/manifest.prev"));
    auto access = engine->lock_runtime();
    EXPECT_EQ(access.runtime->manifest.next_wal_generation_id, 1u);
    EXPECT_EQ(access.runtime->read_state_generation, 1u);
  }

  // The group-commit settings are checked after the log is opened; immediate mode ignores them.
  const std::string other = make_temp_dir() + "/db";
  DbOptions bad;
  bad.wal_sync_mode = WalSyncMode{WalSyncMode::GroupCommit{.interval_ms = 0}};
  auto refused = open_database(other, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GroupCommit interval_ms must be > 0");
  EXPECT_TRUE(fs::exists(other + "/wal_0.wal"));
  EXPECT_TRUE(open_database(other, immediate_options()));
}

TEST(DatabaseOpenTest, DenseVectorConfigurationMustAgreeWithTheManifest) {
  const std::string dir = make_temp_dir();
  DbOptions options = immediate_options();
  options.dense_vector = DenseVectorConfig{.dimension = 4, .hnsw = {}};
  ASSERT_TRUE(open_or_die(dir, options));
  options.dense_vector = DenseVectorConfig{.dimension = 3, .hnsw = {}};
  auto mismatch = open_database(dir, options);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "dense vector configuration mismatch: manifest has DenseVectorConfig { dimension: 4, metric: Cosine, "
            "hnsw: HnswConfig { m: 16, ef_construction: 200 } }, open requested DenseVectorConfig { dimension: 3, "
            "metric: Cosine, hnsw: HnswConfig { m: 16, ef_construction: 200 } }");
  options.dense_vector.reset();
  ASSERT_TRUE(open_or_die(dir, options));
  EXPECT_EQ(manifest_on_disk(dir).dense_vector->dimension, 4u);
}

// Writes survive a close that leaves them in the log, in both log modes, and the counters continue after them.
TEST(DatabaseTest, CommitsAreReplayedAfterReopen) {
  for (const bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "immediate" : "group commit");
    const std::string dir = make_temp_dir();
    DbOptions options = immediate ? immediate_options() : DbOptions{};
    std::vector<NodeId> ids;
    EdgeId edge = 0;
    {
      EngineHandle engine = open_or_die(dir, options);
      ids = write_people(engine, 3);
      ASSERT_EQ(ids, (std::vector<NodeId>{1, 2, 3}));
      auto edges = commit(engine, {WalOp::EnsureEdgeLabel{"KNOWS", 0}, edge_op(1, 2, 1)});
      ASSERT_TRUE(edges);
      edge = (*edges)[1];
      auto deleted = commit(engine, {WalOp::DeleteNode{3, 2000}});
      ASSERT_TRUE(deleted);
      ASSERT_TRUE(engine->close(/*force=*/true));
    }
    EngineHandle engine = open_or_die(dir, options);
    ASSERT_TRUE(engine);
    EXPECT_EQ(read_node(engine, 1)->key, "p0");
    EXPECT_EQ(read_node(engine, 2)->key, "p1");
    EXPECT_FALSE(read_node(engine, 3));
    {
      auto guard = engine->begin_read();
      ASSERT_TRUE(guard);
      EXPECT_TRUE(guard->view().sources().active_memtable->edge_at(edge, guard->view().published_seq()));
      EXPECT_EQ(guard->view().labels->node_labels.id_of("Person"), 1u);
    }
    // Neither ids nor label tokens are handed out twice.
    auto more = commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                                node_op(1, "p9")});
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, (std::vector<std::uint64_t>{1, 2, 4}));
  }
}

TEST(DatabaseTest, RefusedCommitsLeaveNoTrace) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  const std::uint64_t log_before = file_size_or_zero(dir + "/wal_0.wal");
  struct Case {
    std::vector<WalOp> ops;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{node_op(7, "x")}, "node label_id 7 does not exist in the node label catalog"});
  cases.push_back({{WalOp::EnsureNodeLabel{"Person", 0}, edge_op(1, 1, 3)},
                   "edge-label label_id 3 does not exist in the edge-label catalog"});
  cases.push_back({{WalOp::EnsureNodeLabel{" bad", 0}}, ""});
  cases.push_back({{WalOp::DeleteEdge{0, 1}}, "cannot delete edge id 0"});
  cases.push_back({{WalOp::BeginAtomicBatch{1, 2}}, "commit holds an atomic batch marker"});
  for (Case& c : cases) {
    auto refused = commit(engine, std::move(c.ops));
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message(), c.message);
    }
  }
  EXPECT_EQ(file_size_or_zero(dir + "/wal_0.wal"), log_before);
  auto guard = engine->begin_read();
  EXPECT_FALSE(guard->view().labels->node_labels.id_of("Person"));
  EXPECT_EQ(guard->view().published_seq(), 0u);
}

TEST(DatabaseTest, FlushWritesASegmentThatReopenReadsBack) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    // Nothing to flush: no reply segment, no file touched.
    const ManifestState before = manifest_on_disk(dir);
    auto nothing = flush(engine);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(manifest_on_disk(dir), before);

    write_people(engine, 5);
    auto flushed = flush(engine);
    ASSERT_TRUE(flushed) << flushed.error().display();
    ASSERT_TRUE(*flushed);
    EXPECT_EQ((*flushed)->id, 1u);
    EXPECT_EQ((*flushed)->node_count, 5u);
    const ManifestState after = manifest_on_disk(dir);
    ASSERT_EQ(after.segments.size(), 1u);
    EXPECT_TRUE(after.pending_flush_epochs.empty());
    EXPECT_EQ(after.active_wal_generation_id, 1u);
    EXPECT_FALSE(fs::exists(dir + "/wal_0.wal"));
    EXPECT_TRUE(fs::exists(dir + "/segments/seg_0001"));
    // The view now reads the nodes from the segment.
    auto guard = engine->begin_read();
    EXPECT_EQ(guard->view().sources().segments.size(), 1u);
    EXPECT_TRUE(guard->view().sources().frozen.empty());
    EXPECT_EQ(read_node(guard->view(), 5)->key, "p4");
  }
  EngineHandle engine = open_or_die(dir, immediate_options());
  auto guard = engine->begin_read();
  ASSERT_EQ(guard->view().sources().segments.size(), 1u);
  EXPECT_TRUE(guard->view().sources().active_memtable->is_empty());
  for (NodeId id = 1; id <= 5; ++id) EXPECT_EQ(read_node(guard->view(), id)->key, "p" + std::to_string(id - 1));
}

TEST(DatabaseTest, GracefulCloseFlushesEverythingAndTwoEpochsFlushInOrder) {
  const std::string dir = make_temp_dir();
  {
    DbOptions options = immediate_options();
    EngineHandle engine = open_or_die(dir, options);
    write_people(engine, 2);
    {
      // Freeze one epoch by hand, leave it waiting, then write more: the Flush writes both, oldest first.
      auto access = engine->lock_runtime();
      ASSERT_TRUE(freeze_active_memtable(*access.runtime));
      ASSERT_TRUE(engine->publish_read_view(*access.runtime, PublicationLevel::kRebuildSources));
    }
    write_people(engine, 2, 2);
    auto flushed = flush(engine);
    ASSERT_TRUE(flushed && *flushed);
    EXPECT_EQ((*flushed)->id, 2u);
    write_people(engine, 1, 4);
    ASSERT_TRUE(engine->close(false));
  }
  const ManifestState manifest = manifest_on_disk(dir);
  ASSERT_EQ(manifest.segments.size(), 3u);
  EXPECT_EQ(manifest.segments[0].node_count, 2u);
  EXPECT_EQ(manifest.segments[1].node_count, 2u);
  EXPECT_TRUE(manifest.pending_flush_epochs.empty());
  EngineHandle engine = open_or_die(dir, immediate_options());
  for (NodeId id = 1; id <= 5; ++id) EXPECT_TRUE(read_node(engine, id)) << id;
}

TEST(DatabaseTest, ThresholdFreezesInTheBackgroundAndBackPressureWaits) {
  const std::string dir = make_temp_dir();
  DbOptions options = immediate_options();
  options.memtable_flush_threshold = 1;
  options.max_immutable_memtables = 1;
  // The segment count is the evidence of the background flushes; compaction would merge them.
  options.compact_after_n_flushes = 0;
  {
    EngineHandle engine = open_or_die(dir, options);
    for (int i = 0; i < 20; ++i) write_people(engine, 3, 3 * i);
    ASSERT_TRUE(engine->close(false));
  }
  const ManifestState manifest = manifest_on_disk(dir);
  EXPECT_GE(manifest.segments.size(), 20u);
  EngineHandle engine = open_or_die(dir, immediate_options());
  for (NodeId id = 1; id <= 60; ++id) EXPECT_TRUE(read_node(engine, id)) << id;
}

// Deletion markers fill the memtables like any write: at the hard cap they are frozen and flushed like other
// records, so write admission waits for that flush instead of hanging or letting the log grow unbounded.
TEST(DatabaseTest, BackPressureWithOnlyDeletionMarkersFlushesThem) {
  const std::string dir = make_temp_dir();
  DbOptions options = immediate_options();
  options.memtable_hard_cap_bytes = 1;
  options.compact_after_n_flushes = 0;
  EngineHandle engine = open_or_die(dir, options);
  auto writes = std::async(std::launch::async, [&] {
    for (NodeId id = 100; id < 105; ++id) {
      if (!commit(engine, {WalOp::DeleteNode{id, 5}})) return false;
    }
    return true;
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "write admission hung";
  EXPECT_TRUE(writes.get());
  // Each write past the first waited for the markers before it to reach a segment; Flush writes the last.
  auto flushed = flush(engine);
  ASSERT_TRUE(flushed) << flushed.error().display();
  EXPECT_EQ(manifest_on_disk(dir).segments.size(), 5u);
  {
    auto access = engine->lock_runtime();
    EXPECT_TRUE(access.runtime->active_memtable->is_empty());
    EXPECT_TRUE(access.runtime->frozen.empty());
  }
}

// A memtable of deletions only is frozen by every trigger that freezes other writes: the deletion reaches a
// segment, the log generation that held it goes, and the deleted node stays deleted across a reopen.
TEST(DatabaseTest, DeletionsAloneAreFrozenAndTheirLogReleased) {
  struct Trigger {
    const char* name;
    std::uint64_t threshold;
    bool flush_request;
  };
  for (const Trigger trigger : {Trigger{"flush request", 0, true}, Trigger{"threshold", 1, false}}) {
    SCOPED_TRACE(trigger.name);
    const std::string dir = make_temp_dir();
    DbOptions options = immediate_options();
    options.compact_after_n_flushes = 0;
    options.memtable_flush_threshold = 0;
    std::vector<NodeId> people;
    {
      EngineHandle engine = open_or_die(dir, options);
      people = write_people(engine, 3);
      ASSERT_TRUE(engine->close(false));
    }
    ASSERT_EQ(manifest_on_disk(dir).segments.size(), 1u);
    ASSERT_EQ(people.size(), 3u);
    options.memtable_flush_threshold = trigger.threshold;
    {
      EngineHandle engine = open_or_die(dir, options);
      const std::uint64_t generation = manifest_on_disk(dir).active_wal_generation_id;
      const std::string log = dir + "/wal_" + std::to_string(generation) + ".wal";
      ASSERT_TRUE(fs::exists(log));
      ASSERT_TRUE(commit(engine, {WalOp::DeleteNode{people[1], 5}}));
      if (trigger.flush_request) {
        auto flushed = flush(engine);
        ASSERT_TRUE(flushed) << flushed.error().display();
        EXPECT_TRUE(*flushed) << "a deletion is something to flush";
      }
      bool released = false;
      for (int i = 0; i < 1000 && !released; ++i) {
        released = manifest_on_disk(dir).segments.size() == 2 && !fs::exists(log);
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(released) << "the deletion never left its log generation";
      EXPECT_FALSE(read_node(engine, people[1]));
      EXPECT_TRUE(manifest_on_disk(dir).pending_flush_epochs.empty());
      // Close without a final flush: only the segment can carry the deletion now.
      ASSERT_TRUE(engine->close(true));
    }
    EngineHandle engine = open_or_die(dir, options);
    EXPECT_TRUE(read_node(engine, people[0]));
    EXPECT_FALSE(read_node(engine, people[1]));
    EXPECT_TRUE(read_node(engine, people[2]));
  }
}

// A failed flush is reported once, then retried; the retry writes under a new segment id.
TEST(DatabaseTest, FailedFlushIsReportedOnceThenRetried) {
  FaultInjectingFileSystem faults;
  ASSERT_TRUE(faults.create_dir("/db", true));
  EngineHandle engine = open_or_die("/db", immediate_options(), faults);
  write_people(engine, 2);
  faults.inject(FileFault::on(FileOpKind::CreateDir).on_path("seg_0001.tmp"));
  auto failed = flush(engine);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError) << failed.error().display();
  EXPECT_TRUE(failed.error().message().starts_with(
      "background flush Build failed for epoch 0 wal 0: segment write failed: "))
      << failed.error().message();
  // The epoch and its log stay.
  EXPECT_TRUE(faults.live_contents("/db/wal_0.wal"));
  auto retried = flush(engine);
  ASSERT_TRUE(retried) << retried.error().display();
  ASSERT_TRUE(*retried);
  EXPECT_EQ((*retried)->id, 2u);
  EXPECT_FALSE(faults.live_contents("/db/wal_0.wal"));
  EXPECT_TRUE(read_node(engine, 2));
}

// A directory sync that fails anywhere in a flush (the new log's, the segment's, either manifest write's) is
// reported, and once the disk works again one retried flush lands, retires the epoch's log and keeps every
// write, also after a reopen. A failed sync after the publication's manifest rename must not leave that
// manifest in force while the flush counts as failed: every retry would then look for the epoch it removed.
TEST(DatabaseTest, FlushWithAFailedDirectorySyncConvergesOnRetry) {
  int failed_flushes = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(::testing::Message() << "failing directory sync " << nth);
    FaultInjectingFileSystem faults;
    ASSERT_TRUE(faults.create_dir("/db", true));
    std::vector<NodeId> people;
    {
      EngineHandle engine = open_or_die("/db", immediate_options(), faults);
      people = write_people(engine, 3);
      const std::uint64_t before = faults.calls(FileOpKind::SyncDir);
      faults.inject(FileFault::on(FileOpKind::SyncDir, nth));
      auto first = flush(engine);
      faults.clear_faults();
      if (faults.calls(FileOpKind::SyncDir) - before < nth) {
        // The flush made fewer directory syncs: every one of them has been failed once.
        ASSERT_TRUE(first) << first.error().display();
        ASSERT_TRUE(engine->close(false));
        break;
      }
      if (!first) {
        ++failed_flushes;
        auto retried = flush(engine);
        ASSERT_TRUE(retried) << retried.error().display();
      }
      for (NodeId id : people) EXPECT_TRUE(read_node(engine, id)) << id;
      auto loaded = load_manifest(faults, "/db");
      ASSERT_TRUE(loaded && *loaded);
      EXPECT_TRUE((*loaded)->manifest.pending_flush_epochs.empty());
      EXPECT_EQ((*loaded)->manifest.segments.size(), 1u);
      EXPECT_FALSE(faults.live_contents("/db/wal_0.wal"));
      ASSERT_TRUE(engine->close(false));
    }
    EngineHandle reopened = open_or_die("/db", immediate_options(), faults);
    ASSERT_TRUE(reopened);
    for (NodeId id : people) EXPECT_TRUE(read_node(reopened, id)) << id << " after reopening";
  }
  EXPECT_GE(failed_flushes, 3) << "the failing syncs did not reach the flush";
}

// A flush that fails on the worker is reported by the next write, a call that has nothing to do with the
// flush: the error keeps the kind of what went wrong (a failing disk stays an I/O error) and says that it
// comes from the background flush, at which stage and for which epoch. Once reported, the flush is retried.
TEST(DatabaseTest, BackgroundFlushFailureReachesTheNextCallWithItsKindAndSource) {
  struct Case {
    const char* stage;
    FileFault fault;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"Build", FileFault::on(FileOpKind::CreateDir).on_path("seg_0001.tmp"), ErrorKind::IoError},
      {"PublishOpenReader", FileFault::on(FileOpKind::Map).on_path("seg_0001/"), ErrorKind::IoError},
      // The freeze writes the manifest first; the publisher's write is the second.
      {"PublishManifest", FileFault::on(FileOpKind::Open, 2).on_path("/db/manifest.tmp"), ErrorKind::IoError},
      // Fails after manifest.current became manifest.prev: the directory holds no manifest.current.
      {"PublishManifest", FileFault::on(FileOpKind::Rename, 2).on_path("/db/manifest.tmp"), ErrorKind::IoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    FaultInjectingFileSystem faults;
    ASSERT_TRUE(faults.create_dir("/db", true));
    DbOptions options = immediate_options();
    options.memtable_flush_threshold = 1;
    options.compact_after_n_flushes = 0;
    EngineHandle engine = open_or_die("/db", options, faults);
    faults.inject(c.fault);
    // Crosses the threshold: the memtable is frozen and handed to the worker, which fails on its own.
    write_people(engine, 2);
    ASSERT_TRUE(testing::eventually([&] {
      RuntimeAccess access = engine->lock_runtime();
      return access && access.runtime->flush_failure.has_value();
    }));
    faults.clear_faults();

    auto next = commit(engine, {node_op(1, "later")});
    ASSERT_FALSE(next) << "the failure was not reported";
    EXPECT_EQ(next.error().kind(), c.kind) << next.error().display();
    const std::string prefix = std::string("background flush ") + c.stage + " failed for epoch 0 wal 0: ";
    EXPECT_TRUE(next.error().message().starts_with(prefix)) << next.error().display();

    // Reported once: the next flush hands the epoch over again and it lands.
    auto retried = flush(engine);
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_TRUE(read_node(engine, 1));
    EXPECT_FALSE(faults.live_contents("/db/wal_0.wal"));
  }
}

// A freeze whose new log could not be opened is retried without a second FrozenPendingFlush entry for the
// same generation (which would never be retired). The new log is made before the manifest names it, so
// the failed freeze has recorded nothing yet.
TEST(DatabaseTest, RetriedFreezeRecordsItsEpochOnce) {
  FaultInjectingFileSystem faults;
  ASSERT_TRUE(faults.create_dir("/db", true));
  {
    EngineHandle engine = open_or_die("/db", immediate_options(), faults);
    write_people(engine, 2);
    faults.inject(FileFault::on(FileOpKind::Open).on_path("wal_1.wal"));
    auto failed = flush(engine);
    ASSERT_FALSE(failed);
    auto loaded = load_manifest(faults, "/db");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->manifest.pending_flush_epochs.empty());
    // The writes still go to generation 0 and are found again.
    write_people(engine, 1, 2);
    auto retried = flush(engine);
    ASSERT_TRUE(retried && *retried) << (retried ? "none" : retried.error().display());
    loaded = load_manifest(faults, "/db");
    EXPECT_TRUE((*loaded)->manifest.pending_flush_epochs.empty());
    EXPECT_EQ((*loaded)->manifest.segments.size(), 1u);
    EXPECT_EQ((*loaded)->manifest.segments[0].node_count, 3u);
    ASSERT_TRUE(engine->close(false));
  }
  EngineHandle engine = open_or_die("/db", immediate_options(), faults);
  for (NodeId id = 1; id <= 3; ++id) EXPECT_TRUE(read_node(engine, id)) << id;
}

// Falling back to manifest.prev must not delete a segment that a lost manifest.current listed: its log may
// already be gone, so the segment may be the only copy of its writes. A missing listed segment is reported.
TEST(DatabaseTest, FallbackManifestKeepsUnlistedSegmentsAndMissingSegmentsAreReported) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    write_people(engine, 2);
    // The log the flush will retire: the older manifest needs it again.
    fs::copy_file(dir + "/wal_0.wal", dir + "/before_publish.wal");
    ASSERT_TRUE(flush(engine));
    // The manifest the flush replaced: its epoch is still pending, the segment not yet listed.
    fs::copy_file(dir + "/manifest.prev", dir + "/before_publish");
    ASSERT_TRUE(engine->close(true));
  }
  ASSERT_TRUE(manifest_on_disk(dir).pending_flush_epochs.empty());
  fs::rename(dir + "/before_publish", dir + "/manifest.prev");
  std::ofstream(dir + "/manifest.current", std::ios::trunc) << "{ torn";
  {
    // Without the log that manifest needs, the open is refused rather than served without those writes.
    auto refused = open_database(dir, immediate_options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::CorruptWal) << refused.error().display();
    EXPECT_TRUE(fs::exists(dir + "/segments/seg_0001"));
  }
  fs::rename(dir + "/before_publish.wal", dir + "/wal_0.wal");
  ::testing::internal::CaptureStderr();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(engine);
  }
  const std::string fallback_log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(dir + "/segments/seg_0001"));
  EXPECT_NE(fallback_log.find("seg_0001 is not listed in the manifest; kept"), std::string::npos) << fallback_log;

  const std::string second = make_temp_dir();
  {
    EngineHandle engine = open_or_die(second, immediate_options());
    write_people(engine, 2);
    ASSERT_TRUE(flush(engine));
  }
  fs::remove_all(second + "/segments/seg_0001");
  ::testing::internal::CaptureStderr();
  EngineHandle reopened = open_or_die(second, immediate_options());
  const std::string missing_log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened);
  EXPECT_NE(missing_log.find("warning: segment 1 listed in the manifest is missing"), std::string::npos)
      << missing_log;
}

TEST(DatabaseOpenTest, CleansUnfinishedOutputsAndRetiresPublishedEpochs) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    write_people(engine, 1);
    ASSERT_TRUE(flush(engine));
  }
  // Leftovers of interrupted work: an unfinished output, an unlisted directory, a stray log generation, and
  // an epoch whose segment is already listed.
  fs::create_directories(dir + "/segments/seg_0007.tmp");
  fs::create_directories(dir + "/segments/seg_0012");
  std::ofstream(dir + "/wal_5.wal") << "stale";
  std::ofstream(dir + "/wal_9.wal") << "retired";
  ManifestState manifest = manifest_on_disk(dir);
  manifest.pending_flush_epochs.push_back(
      FlushEpochMeta{9, 9, FlushEpochState::PublishedPendingRetire, manifest.segments[0].id});
  ASSERT_TRUE(write_manifest(posix_file_system(), dir, manifest));

  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(fs::exists(dir + "/segments/seg_0007.tmp"));
  EXPECT_FALSE(fs::exists(dir + "/segments/seg_0012"));
  EXPECT_FALSE(fs::exists(dir + "/wal_5.wal"));
  EXPECT_FALSE(fs::exists(dir + "/wal_9.wal"));
  EXPECT_TRUE(manifest_on_disk(dir).pending_flush_epochs.empty());
  auto access = engine->lock_runtime();
  EXPECT_GE(access.runtime->next_segment_id, 13u);
}

// Passes every call to the real file system, but holds the first write into an unfinished segment until
// released: a segment write that takes as long as the test wants.
class GatedFileSystem final : public FileSystem {
 public:
  testing::Gate release;
  std::atomic<bool> holding{false};

  class Handle final : public FileHandle {
   public:
    Handle(GatedFileSystem& owner, std::unique_ptr<FileHandle> inner, bool gated)
        : owner_(owner), inner_(std::move(inner)), gated_(gated) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
      return inner_->read_at(offset, out);
    }
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      if (gated_ && !owner_.holding.exchange(true)) owner_.release.wait();
      return inner_->write_at(offset, bytes);
    }
    Status sync() override { return inner_->sync(); }
    Status data_sync() override { return inner_->data_sync(); }
    Result<std::uint64_t> size() override { return inner_->size(); }
    Status truncate(std::uint64_t length) override { return inner_->truncate(length); }

   private:
    GatedFileSystem& owner_;
    std::unique_ptr<FileHandle> inner_;
    bool gated_;
  };

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    auto inner = base().open(path, options);
    if (!inner) return inner;
    const bool gated = path.find(".tmp/") != std::string::npos;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(*this, std::move(*inner), gated));
  }
  Result<std::uint64_t> file_size(const std::string& path) override { return base().file_size(path); }
  Status rename(const std::string& from, const std::string& to) override { return base().rename(from, to); }
  Status remove_file(const std::string& path) override { return base().remove_file(path); }
  Status create_dir(const std::string& path, bool parents) override { return base().create_dir(path, parents); }
  Result<std::vector<std::string>> list_dir(const std::string& path) override { return base().list_dir(path); }
  Status sync_dir(const std::string& path) override { return base().sync_dir(path); }
  Status remove_dir(const std::string& path) override { return base().remove_dir(path); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    return base().map_read_only(path);
  }

 private:
  static FileSystem& base() { return posix_file_system(); }
};

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// While a segment is being written, a waiting Flush sleeps: it neither holds the runtime mutex nor spins on
// it or on the coordinator's queue.
TEST(DatabaseTest, FlushWaitsForASlowSegmentWithoutSpinning) {
  GatedFileSystem gated;
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options(), gated);
  write_people(engine, 3);
  auto flushing = std::async(std::launch::async, [&] { return flush(engine); });
  ASSERT_TRUE(testing::eventually([&] { return gated.holding.load(); }));
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto access = engine->lock_runtime();  // never held for the length of the write
    ASSERT_TRUE(access);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu_used = process_cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(cpu_used, wall * 0.25) << "the waiting flush burned CPU while the segment was written";
  gated.release.open();
  auto flushed = flushing.get();
  ASSERT_TRUE(flushed && *flushed);
}

TEST(DatabaseTest, CloseLeavesNoEngineThreadBehind) {
  // Counts are compared until they settle; an engine thread left behind never lets them.
  const std::size_t before = testing::engine_thread_count();
  {
    const std::string dir = make_temp_dir();
    DbOptions options;  // group commit: a sync thread
    options.memtable_flush_threshold = 1;
    EngineHandle engine = open_or_die(dir, options);
    write_people(engine, 4);
    ASSERT_TRUE(flush(engine));
    EXPECT_GT(testing::engine_thread_count(), before);
    ASSERT_TRUE(engine->close(false));
    EXPECT_TRUE(testing::eventually([&] { return testing::engine_thread_count() == before; },
                                    std::chrono::seconds(60)));
  }
  {
    // The close on the release of the last handle, with the worker running.
    const std::string dir = make_temp_dir();
    DbOptions options = immediate_options();
    options.memtable_flush_threshold = 1;
    EngineHandle engine = open_or_die(dir, options);
    write_people(engine, 4);
  }
  // Closing waits for the flush in progress, whose file syncs can take seconds on a loaded disk; a thread
  // left behind never lets the count settle, so the long wait costs only a failing run.
  EXPECT_TRUE(testing::eventually([&] { return testing::engine_thread_count() == before; },
                                  std::chrono::seconds(60)));
}

}  // namespace
}  // namespace velvaroot
