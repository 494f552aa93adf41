/*
 * Tests flush_write_segment_job, which writes a memtable snapshot and degree cache into a
 * temporary segment directory, renames it to its final name and syncs the parent directory. The
 * FlushWriter fixture builds each job from the sample memtable and degree cache. It runs the job
 * on an in-memory FaultInjectingFileSystem, sometimes wrapped in a DyingFileSystem, then reads the
 * result back through SegmentReader and the segment manifest. The tests cover path naming,
 * durability across simulate_crash(), the sidecar and planner-statistics hooks, the build clock,
 * clearing leftovers, and error messages. The fault and crash sweeps first count the calls of a
 * clean run, then fail each call of that run in turn.
 */
#include "engine/flush/flush_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "engine/manifest/manifest.hpp"
#include "segment/component_writer.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/flush_testing.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

// Every path here belongs to segment id 1, the default id of job().
constexpr const char* kDb = "/db";
constexpr const char* kSegments = "/db/segments";
constexpr const char* kFinal = "/db/segments/seg_0001";
constexpr const char* kTemp = "/db/segments/seg_0001.tmp";
// The files of a finished segment that has a degree cache and no index or planner-statistics
// sidecar.
const std::set<std::string> kSegmentFiles{"degree_delta.dat", "segment.core", "segment_manifest.dat"};

// The text of an EIO engine error, used to build the exact failure messages expected below.
std::string io_text(int error) { return EngineError::io_errno(error).message(); }

// A file system that dies after a number of calls: every call from then on fails with EIO, so whatever the
// writer does afterwards (its clean-up included) reaches no file. With simulate_crash() on the inner file
// system this is a crash at that exact call.
class DyingFileSystem final : public FileSystem {
 public:
  // `budget` is how many calls succeed; with budget 0 even the first call fails.
  DyingFileSystem(FileSystem& inner, std::uint64_t budget) : inner_(inner), budget_(budget) {}

  // Counts every call, including those that fail, so with an unlimited budget used() ends as the
  // total call count of the run. With budget 2, the first two calls see 0 and 1 and pass, and the
  // third sees 2 and fails.
  bool alive() { return used_.fetch_add(1) < budget_; }
  std::uint64_t used() const { return used_.load(); }

  // Wraps the returned handle, so that reads, writes and syncs on an open file draw from the same
  // budget as calls on the file system.
  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    if (!alive()) return dead();
    auto file = inner_.open(path, options);
    if (!file) return fail(std::move(file.error()));
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(*this, std::move(*file)));
  }
  Result<std::uint64_t> file_size(const std::string& p) override { return alive() ? inner_.file_size(p) : dead(); }
  Status rename(const std::string& a, const std::string& b) override { return alive() ? inner_.rename(a, b) : dead(); }
  Status remove_file(const std::string& p) override { return alive() ? inner_.remove_file(p) : dead(); }
  Status create_dir(const std::string& p, bool parents) override {
    return alive() ? inner_.create_dir(p, parents) : dead();
  }
  Result<std::vector<std::string>> list_dir(const std::string& p) override {
    return alive() ? inner_.list_dir(p) : dead();
  }
  Status sync_dir(const std::string& p) override { return alive() ? inner_.sync_dir(p) : dead(); }
  Status remove_dir(const std::string& p) override { return alive() ? inner_.remove_dir(p) : dead(); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& p) override {
    return alive() ? inner_.map_read_only(p) : dead();
  }

 private:
  // Always EIO, so a dead call looks like the I/O errors the fault-injection tests expect.
  static std::unexpected<EngineError> dead() { return fail(EngineError::io_errno(EIO)); }

  // Holds a reference to its DyingFileSystem, so it must not be used after that object is gone.
  class Handle final : public FileHandle {
   public:
    Handle(DyingFileSystem& fs, std::unique_ptr<FileHandle> inner) : fs_(fs), inner_(std::move(inner)) {}
    Result<std::size_t> read_at(std::uint64_t o, std::span<std::uint8_t> out) override {
      return fs_.alive() ? inner_->read_at(o, out) : dead();
    }
    Status write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
      return fs_.alive() ? inner_->write_at(o, b) : dead();
    }
    Status sync() override { return fs_.alive() ? inner_->sync() : dead(); }
    Status data_sync() override { return fs_.alive() ? inner_->data_sync() : dead(); }
    Result<std::uint64_t> size() override { return fs_.alive() ? inner_->size() : dead(); }
    Status truncate(std::uint64_t n) override { return fs_.alive() ? inner_->truncate(n) : dead(); }

   private:
    DyingFileSystem& fs_;
    std::unique_ptr<FileHandle> inner_;
  };

  FileSystem& inner_;
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> used_{0};
};

// A failed listing yields an empty set, so a missing directory and an empty one compare the same;
// the tests use this to check that no directory was left.
std::set<std::string> names_in(FileSystem& fs, const std::string& dir) {
  auto names = fs.list_dir(dir);
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

class FlushWriter : public ::testing::Test {
 protected:
  // The temporary directory carries the ".tmp" suffix of the final one. Epoch 7 and WAL generation
  // 3 are the values checked both in successful results and in failures. The job takes memtable_
  // and degree_ as they are at call time, so a test that resets degree_ first changes the job.
  BgFlushJob job(std::uint64_t id = 1) const {
    return BgFlushJob{.temp_dir = output_segment_dir_path(kDb, id),
                      .segment_dir = segment_dir_path(kDb, id),
                      .memtable = memtable_,
                      .degree_cache = degree_,
                      .epoch_id = 7,
                      .segment_id = id,
                      .wal_generation_id = 3,
                      .dense_vector_config = std::nullopt};
  }

  // Builds a fresh environment on each call and copies the hooks then, so hooks a test sets before
  // calling flush() take effect. `decls` are the index declarations handed to the job.
  std::expected<FlushSegmentWritten, FlushJobFailure> flush(FileSystem& fs,
                                                            std::vector<SecondaryIndexManifestEntry> decls = {}) {
    FlushWriterEnv env;
    env.fs = &fs;
    env.sidecar_hooks = hooks_;
    env.planner_stats_hooks = stats_hooks_;
    return flush_write_segment_job(job(), std::move(decls), env);
  }

  // The segment under `dir` is what the memtable held: manifest, root entry check, every record, deletion
  // and degree delta read back through the segment reader.
  void expect_complete_segment(FileSystem& fs, const std::string& dir, const SegmentInfo& info) {
    auto manifest = segment_manifest_read(fs, dir);
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_TRUE(segment_manifest_check_root(info, *manifest));
    EXPECT_EQ(manifest->build_kind, SegmentBuildKind::Flush);
    EXPECT_EQ(manifest->generation, 1u);

    auto reader = SegmentReader::open(fs, dir, info);
    ASSERT_TRUE(reader) << reader.error().display();
    const SegmentReader& r = **reader;
    // Only the newest version of each record is expected back, since the reader answers with the
    // latest version.
    for (const NodeRecord& want : memtable_->newest_node_records()) {
      auto got = r.get_node(want.id);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_TRUE(got->has_value()) << "node " << want.id;
      EXPECT_EQ(**got, want) << "node " << want.id;
    }
    for (const EdgeRecord& want : memtable_->newest_edge_records()) {
      auto got = r.read_edge(want.id);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_TRUE(got->has_value()) << "edge " << want.id;
      EXPECT_EQ(**got, want) << "edge " << want.id;
    }
    // These ids must read as deleted, and live ids must not, as the sample memtable holds them.
    EXPECT_TRUE(r.node_deleted(9) && r.node_deleted(12) && r.edge_deleted(13));
    EXPECT_FALSE(r.node_deleted(1) || r.edge_deleted(9));
    // Node 4's self-loop through edge 7 must appear once among its outgoing neighbours, with an
    // open end (the largest int64).
    auto loop = r.collect_neighbors(4, Direction::Outgoing, EdgeLabelFilter::any());
    ASSERT_TRUE(loop) << loop.error().display();
    ASSERT_EQ(loop->size(), 1u);
    EXPECT_EQ((*loop)[0].edge_id, 7u);
    EXPECT_EQ((*loop)[0].node_id, 4u);
    EXPECT_EQ((*loop)[0].valid_to, std::numeric_limits<std::int64_t>::max());
    // An incoming edge whose valid_to is -1 must keep that value rather than be read as
    // open-ended.
    auto back = r.collect_neighbors(1, Direction::Incoming, EdgeLabelFilter::any());
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].valid_to, -1) << "valid_to -1 is not an open end";
    ASSERT_NE(r.degree_sidecar(), nullptr);
    // Each delta in the degree cache must be found under its node id in the written degree
    // sidecar.
    for (const DegreeEntry& e : degree_->sorted_entries()) EXPECT_EQ(r.degree_sidecar()->find(e.node_id), e.delta);
  }

  // A fresh sample memtable and degree cache for each test; the hooks start empty, so no index or
  // statistics sidecar is written unless a test sets one.
  std::shared_ptr<Memtable> memtable_ = testing::sample_flush_memtable();
  std::shared_ptr<const DegreeCache> degree_ = testing::sample_degree_cache();
  FlushSidecarHooks hooks_;
  FlushPlannerStatsHooks stats_hooks_;
  FaultInjectingFileSystem fs_;
};

// Ids below 10000 are zero-padded to four digits and larger ids are printed in full; the temporary
// name is always the final name plus ".tmp".
TEST(FlushSegmentPaths, ZeroPaddedToFourDigits) {
  struct Case {
    std::uint64_t id;
    const char* final_dir;
  };
  for (const Case& c : {Case{3, "/db/segments/seg_0003"}, Case{7, "/db/segments/seg_0007"},
                        Case{10000, "/db/segments/seg_10000"}, Case{123456, "/db/segments/seg_123456"}}) {
    EXPECT_EQ(segment_dir_path(kDb, c.id), c.final_dir);
    EXPECT_EQ(output_segment_dir_path(kDb, c.id), std::string(c.final_dir) + ".tmp");
  }
}

TEST_F(FlushWriter, WritesACompleteDurableSegment) {
  auto written = flush(fs_);
  ASSERT_TRUE(written) << written.error().message;
  // The result names the final directory, not the temporary one it was built in.
  EXPECT_EQ(written->segment_dir, kFinal);
  EXPECT_EQ(written->epoch_id, 7u);
  EXPECT_EQ(written->wal_generation_id, 3u);
  EXPECT_EQ(written->segment_id, 1u);
  EXPECT_TRUE(written->maintained_equality_index_ids.empty() && written->maintained_range_index_ids.empty());
  // Deleted ids count in neither: nodes 1, 2, 4 and edges 4, 7, 9, 11 remain.
  EXPECT_EQ(written->segment_info.node_count, 3u);
  EXPECT_EQ(written->segment_info.edge_count, 4u);
  EXPECT_EQ(written->segment_info.segment_format_version, 10u);

  // Only the final directory remains; the temporary one was renamed away.
  EXPECT_EQ(names_in(fs_, kSegments), (std::set<std::string>{"seg_0001"}));
  EXPECT_EQ(names_in(fs_, kFinal), kSegmentFiles);
  expect_complete_segment(fs_, kFinal, written->segment_info);

  // The engine's open sweep finds exactly the external files the manifest names.
  std::set<std::string> referenced;
  // The callback receives the file names the manifest references; the manifest itself is not among
  // them.
  segment_manifest_load_checked(fs_, kFinal, [&](FileSystem&, const std::string&, const std::set<std::string>& refs,
                                                 std::set<std::string>&) { referenced = refs; });
  EXPECT_EQ(referenced, (std::set<std::string>{"degree_delta.dat", "segment.core"}));

  // Nothing of it lives only in caches: a crash right after the job keeps the whole segment.
  fs_.simulate_crash();
  EXPECT_EQ(names_in(fs_, kSegments), (std::set<std::string>{"seg_0001"}));
  expect_complete_segment(fs_, kFinal, written->segment_info);
}

TEST_F(FlushWriter, WithoutDegreeCacheNoDegreeSidecar) {
  // With no degree cache the job writes no degree_delta.dat.
  degree_ = nullptr;
  auto written = flush(fs_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(names_in(fs_, kFinal), (std::set<std::string>{"segment.core", "segment_manifest.dat"}));
}

TEST_F(FlushWriter, NewDeclarationIsAddedToAPrivateCopyOnly) {
  const SecondaryIndexManifestEntry eq = testing::node_property_index(31, 3, "age", SecondaryIndexKind::Equality);
  const SecondaryIndexManifestEntry range = testing::node_property_index(32, 3, "age", SecondaryIndexKind::Range);
  bool copy_maintains = false;
  bool saw_frozen = true;
  // Yields 31001 for index 31, the same value the hook passes to index_declaration_dependency
  // below.
  hooks_.declaration_fingerprint = [](const SecondaryIndexManifestEntry& d) { return d.index_id * 1000 + 1; };
  hooks_.node_secondary = [&](const FlushSidecarContext& ctx, auto equality, auto) -> Result<SecondarySidecarResult> {
    copy_maintains = ctx.memtable->maintains_index(31) && ctx.memtable->maintains_index(32);
    saw_frozen = ctx.memtable == memtable_.get();
    // Only the equality index gets its sidecar in this segment.
    const SecondaryIndexManifestEntry& d = *equality[0];
    const ComponentKind kind = ComponentKind::indexed(ComponentVariant::NodePropertyEqualityIndex, d.index_id);
    auto writer = ComponentFileWriter::create_in_dir(*ctx.fs, ctx.segment_dir, "secondary_indexes/node_prop_eq_31.dat",
                                                     ComponentFileSpec::for_kind(ctx.segment_id, kind, 5));
    if (!writer) return fail(std::move(writer.error()));
    // An eight-byte payload of zeros, enough to give the component file some content.
    if (auto w = writer->write(std::string_view("\0\0\0\0\0\0\0\0", 8)); !w) return fail(std::move(w.error()));
    auto record = std::move(*writer).finish(index_declaration_dependency(d, 31001, *ctx.sources));
    if (!record) return fail(std::move(record.error()));
    SecondarySidecarResult out;
    out.records.push_back(std::move(*record));
    return out;
  };
  // Neither declaration is maintained by the memtable, so the job works on a copy that maintains
  // both and leaves the frozen memtable untouched.
  auto written = flush(fs_, {eq, range});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(copy_maintains);
  EXPECT_FALSE(saw_frozen);
  EXPECT_FALSE(memtable_->maintains_index(31)) << "the frozen memtable is never changed";
  // Only index 31 produced a sidecar record, so only it counts as maintained; range index 32 still
  // appears among the declarations.
  EXPECT_EQ(written->maintained_equality_index_ids, (std::set<std::uint64_t>{31}));
  EXPECT_TRUE(written->maintained_range_index_ids.empty());
  EXPECT_EQ(written->declarations, (std::vector<SecondaryIndexManifestEntry>{eq, range}));

  // The sidecar's directory entry was made durable before the manifest that names it.
  fs_.simulate_crash();
  EXPECT_TRUE(fs_.live_contents(std::string(kFinal) + "/secondary_indexes/node_prop_eq_31.dat"));
}

TEST_F(FlushWriter, DeclarationsTheMemtableMaintainsAreWrittenInPlace) {
  const SecondaryIndexManifestEntry eq = testing::node_property_index(31, 3, "age", SecondaryIndexKind::Equality);
  // The memtable already maintains index 31, so the job passes the frozen memtable itself to the
  // hook instead of a copy.
  memtable_->add_index(eq);
  bool saw_frozen = false;
  hooks_.node_secondary = [&](const FlushSidecarContext& ctx, auto, auto) -> Result<SecondarySidecarResult> {
    saw_frozen = ctx.memtable == memtable_.get();
    return SecondarySidecarResult{};
  };
  hooks_.declaration_fingerprint = [](const SecondaryIndexManifestEntry&) -> std::uint64_t { return 9; };
  auto written = flush(fs_, {eq});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(saw_frozen);
  // The hook returned no records, so nothing is reported as maintained even though the memtable
  // maintains the index.
  EXPECT_TRUE(written->maintained_equality_index_ids.empty()) << "no sidecar written, none maintained";
}

// The planner statistics are best effort: whatever goes wrong, the segment is published without them.
TEST_F(FlushWriter, PlannerStatisticsComponentIsBestEffort) {
  struct Case {
    const char* name;
    bool collect_something;
    // `listed` is whether the segment manifest should end up naming a planner-statistics component
    // and the file should exist.
    int encode;  // 0 bytes, 1 too large (none), 2 error
    bool fail_file_write;
    bool listed;
  };
  const std::vector<Case> cases{
      {"written", true, 0, false, true},
      {"nothing collected", false, 0, false, false},
      {"payload too large", true, 1, false, false},
      {"encoder error", true, 2, false, false},
      {"file write fails", true, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file system for each case, so that files from one case cannot satisfy the next.
    FaultInjectingFileSystem fs;
    std::vector<std::uint64_t> stats_ids;
    int assembled = 0;
    stats_hooks_.collect = [&](const FlushSnapshot& s, auto) -> std::any {
      // An empty std::any means nothing was collected; the writer then skips assemble_encode, as
      // `assembled` checks.
      if (!c.collect_something) return {};
      // The snapshot's node count, 3, which assemble_encode checks it receives back.
      return s.nodes.size();
    };
    stats_hooks_.assemble_encode = [&](std::any&& collected, std::uint64_t segment_id, auto,
                                       SidecarOutputs&& outputs) -> Result<std::optional<std::vector<std::uint8_t>>> {
      ++assembled;
      EXPECT_EQ(std::any_cast<std::size_t>(collected), 3u);
      EXPECT_EQ(segment_id, 1u);
      for (const auto& e : outputs.equality_index_stats) stats_ids.push_back(e.index_id);
      if (c.encode == 1) return std::optional<std::vector<std::uint8_t>>{};
      if (c.encode == 2) return fail(EngineError::serialization("too deep"));
      return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    };
    hooks_.node_secondary = [](const FlushSidecarContext&, auto, auto) -> Result<SecondarySidecarResult> {
      SecondarySidecarResult r;
      // The ids are given out of order; the sorted order expected below shows the writer sorts
      // them before assembly.
      for (std::uint64_t id : {9, 3, 5}) r.stats.equality_index_stats.push_back({id, SecondaryIndexKind::Equality, {}});
      return r;
    };
    // Makes writes to planner_stats.dat fail; the segment must still be published, without that
    // component or its file.
    if (c.fail_file_write) fs.inject(FileFault::on(FileOpKind::Write, 1, 100).on_path("planner_stats.dat"));
    auto written = flush(fs);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(assembled, c.collect_something ? 1 : 0);
    if (assembled) {
      EXPECT_EQ(stats_ids, (std::vector<std::uint64_t>{3, 5, 9}));
    }
    auto manifest = segment_manifest_read(fs, kFinal);
    ASSERT_TRUE(manifest);
    const bool listed = std::any_of(manifest->records.begin(), manifest->records.end(), [](const auto& r) {
      return r.kind == ComponentKind(ComponentVariant::PlannerStats);
    });
    EXPECT_EQ(listed, c.listed);
    // A failed statistics write must not leave behind a file the manifest does not list.
    EXPECT_EQ(names_in(fs, kFinal).contains("planner_stats.dat"), c.listed) << "no unlisted statistics file";
  }
}

TEST_F(FlushWriter, BuiltAtIsTheClockClampedAtTheEpoch) {
  // A time before the epoch is clamped to zero: -5 gives built_at_ms 0, while 1700000000123 is
  // kept as is.
  for (std::int64_t now : {std::int64_t{1700000000123}, std::int64_t{-5}}) {
    FaultInjectingFileSystem fs;
    FlushWriterEnv env;
    env.fs = &fs;
    env.clock = [now] { return now; };
    auto written = flush_write_segment_job(job(), {}, env);
    ASSERT_TRUE(written) << written.error().message;
    auto manifest = segment_manifest_read(fs, kFinal);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->built_at_ms, std::max<std::int64_t>(now, 0));
  }
}

// ---- Leftovers of earlier attempts ---------------------------------------------------------------------

TEST_F(FlushWriter, LeftoverDirectoriesUnderEitherNameAreCleared) {
  // A leftover under either name, with nested directories and a bogus manifest, must be removed
  // completely before the new segment is written.
  for (const char* leftover : {kTemp, kFinal}) {
    SCOPED_TRACE(leftover);
    FaultInjectingFileSystem fs;
    const std::string dir = leftover;
    ASSERT_TRUE(fs.create_dir(dir + "/secondary_indexes/deeper", true));
    fs.put_durable_file(dir + "/junk.dat", {1, 2, 3});
    fs.put_durable_file(dir + "/segment_manifest.dat", {9, 9, 9});
    fs.put_durable_file(dir + "/secondary_indexes/node_prop_eq_5.dat", {4});
    fs.put_durable_file(dir + "/secondary_indexes/deeper/x", {5});
    auto written = flush(fs);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(names_in(fs, kSegments), (std::set<std::string>{"seg_0001"}));
    EXPECT_EQ(names_in(fs, kFinal), kSegmentFiles);
    expect_complete_segment(fs, kFinal, written->segment_info);
  }
}

// ---- Failures ------------------------------------------------------------------------------------------

TEST_F(FlushWriter, FailuresNameTheirStepAndLeaveNoDirectory) {
  // Call counts of a clean run locate the last rename (the directory) and the last directory sync (its
  // parent).
  FaultInjectingFileSystem clean;
  // A clean run whose call counts make the last rename (the directory) and the last directory sync
  // (the parent) addressable by number.
  ASSERT_TRUE(flush(clean));
  const std::uint64_t renames = clean.calls(FileOpKind::Rename);
  const std::uint64_t dir_syncs = clean.calls(FileOpKind::SyncDir);
  const std::string eio = io_text(EIO);

  struct Case {
    FileFault fault;
    std::string message;
  };
  // The rename failure carries no "I/O error:" prefix in its message, unlike the other three
  // steps.
  const std::vector<Case> cases{
      {FileFault::on(FileOpKind::Write), "segment write failed: I/O error: " + eio},
      {FileFault::on(FileOpKind::CreateDir, 1, 10).on_path("seg_0001.tmp"), "segment write failed: I/O error: " + eio},
      {FileFault::on(FileOpKind::Rename, renames), "segment rename failed: " + eio},
      {FileFault::on(FileOpKind::SyncDir, dir_syncs), "segment parent fsync failed: I/O error: " + eio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FaultInjectingFileSystem fs;
    fs.inject(c.fault);
    auto written = flush(fs);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.message);
    // The error behind the message travels with it, so that the failure is reported as an I/O error.
    ASSERT_TRUE(written.error().cause);
    EXPECT_EQ(written.error().cause->kind(), ErrorKind::IoError);
    EXPECT_EQ(written.error().cause->os_errno(), EIO);
    EXPECT_EQ(written.error().epoch_id, 7u);
    EXPECT_EQ(written.error().wal_generation_id, 3u);
    // A failure at any of these steps leaves neither the temporary nor the final directory.
    EXPECT_EQ(names_in(fs, kSegments), std::set<std::string>{});
  }
}

TEST_F(FlushWriter, ACoreWriterErrorIsAWriteFailure) {
  // An error from a sidecar hook keeps its own kind as the cause, and its message is wrapped as a
  // write failure.
  hooks_.edge_secondary = [](const FlushSidecarContext&, auto, auto) -> Result<SecondarySidecarResult> {
    return fail(EngineError::corrupt_record("edge 5 not found for metadata"));
  };
  auto written = flush(fs_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "segment write failed: corrupt record: edge 5 not found for metadata");
  ASSERT_TRUE(written.error().cause);
  EXPECT_EQ(written.error().cause->kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(names_in(fs_, kSegments), std::set<std::string>{});
}

// Every call of these kinds failing in turn: the job either succeeds with a complete segment or fails
// leaving neither directory, and a retry after the fault succeeds.
TEST_F(FlushWriter, AFaultAtAnyCallLeavesNothingAndARetrySucceeds) {
  for (FileOpKind kind : {FileOpKind::Open, FileOpKind::Write, FileOpKind::Sync, FileOpKind::Rename,
                          FileOpKind::CreateDir, FileOpKind::SyncDir, FileOpKind::ListDir, FileOpKind::Read}) {
    FaultInjectingFileSystem clean;
    ASSERT_TRUE(flush(clean));
    // The number of calls of this kind in a clean run; each of them is failed in turn below.
    const std::uint64_t count = clean.calls(kind);
    for (std::uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " call " << n);
      FaultInjectingFileSystem fs;
      fs.inject(FileFault::on(kind, n));
      auto written = flush(fs);
      // Some faults still let the job succeed; then the segment must be whole.
      if (written) {
        expect_complete_segment(fs, kFinal, written->segment_info);
        continue;
      }
      EXPECT_EQ(names_in(fs, kSegments), std::set<std::string>{}) << written.error().message;
      // The retry runs on the same file system, so it also has to clear whatever the failed
      // attempt left behind.
      fs.clear_faults();
      auto retried = flush(fs);
      ASSERT_TRUE(retried) << retried.error().message;
      expect_complete_segment(fs, kFinal, retried->segment_info);
    }
  }
}

// A crash at any call: afterwards there is no "seg_0001" or a complete one, and a second attempt at the
// same id (the core never recorded the first) clears what is left and succeeds.
TEST_F(FlushWriter, ACrashAtAnyCallLeavesNoSegmentOrACompleteOne) {
  std::uint64_t total = 0;
  {
    FaultInjectingFileSystem clean;
    // An unlimited budget, so used() afterwards is the total number of calls a clean run makes.
    DyingFileSystem counting(clean, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(flush(counting));
    total = counting.used();
  }
  // A floor that makes sure the sweep below covers a meaningful number of crash points.
  ASSERT_GT(total, 20u);
  // The info a complete segment should carry, taken from a separate run, since a crashed run
  // returns none.
  const SegmentInfo expected_info = [&] {
    FaultInjectingFileSystem reference;
    return flush(reference)->segment_info;
  }();
  int complete_before_retry = 0;
  // Budgets run from 0 through total inclusive; at total every call succeeds, so at least the last
  // budget leaves a complete segment.
  for (std::uint64_t budget = 0; budget <= total; ++budget) {
    SCOPED_TRACE(::testing::Message() << "crash after " << budget << " of " << total << " calls");
    FaultInjectingFileSystem fs;
    {
      // Scoped so the dying wrapper is gone before the crash; the retry below uses the inner file
      // system directly.
      DyingFileSystem dying(fs, budget);
      ignore_result(flush(dying), "the crash decides what survives; the reopen below checks it");
    }
    // Drops everything not made durable, as a power loss after the budgeted call would.
    fs.simulate_crash();
    if (names_in(fs, kSegments).contains("seg_0001")) {
      ++complete_before_retry;
      expect_complete_segment(fs, kFinal, expected_info);
    }
    // A retry at the same id must clear any leftovers from the crash and publish seg_0001.
    auto retried = flush(fs);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(names_in(fs, kSegments), (std::set<std::string>{"seg_0001"}));
    expect_complete_segment(fs, kFinal, retried->segment_info);
  }
  EXPECT_GT(complete_before_retry, 0) << "the last budgets complete the job";
}

}  // namespace
}  // namespace velvaroot
