/*
 * Tests how segment component manifests are written, validated, ordered, published and
 * load-checked, all against a fault-injecting filesystem. The write tests call
 * segment_manifest_write on the directory made in SetUp and read the result back with
 * segment_manifest_read, often after simulate_crash, to show that a reader only ever sees one
 * whole manifest. The publication tests run segment_manifest_publish on edited copies of
 * publishable_records and compare the exact refusal kind and text. CompactionPublishTest writes
 * real sidecar files and a packed container through the same fs_, so compaction_publish_segment
 * and segment_manifest_load_checked see exactly what was written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "manifest_testing.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {
namespace {

using namespace manifesttest;
using V = ComponentVariant;

// Every fixture test uses this one segment directory; the manifest, its temporary file and the
// component files are all joined under it.
constexpr const char* kDir = "/db/segments/seg_0007";

class SegmentManifestWriteTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs without the directory.
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, true)); }
  std::string at(std::string_view name) const { return join_path(kDir, name); }

  // Each test gets a new filesystem, so injected faults, call counts and durable contents start
  // empty.
  FaultInjectingFileSystem fs_;
};

TEST_F(SegmentManifestWriteTest, WritesDurablyAndReplacesWhole) {
  const SegmentComponentManifest first = manifest_of(publishable_records());
  ASSERT_TRUE(segment_manifest_write(fs_, kDir, first));
  fs_.simulate_crash();  // everything the write promised survives
  EXPECT_EQ(segment_manifest_read(fs_, kDir).value(), first);
  // After a successful write the temporary file is not left durable; its bytes live on only under
  // the final name.
  EXPECT_FALSE(fs_.durable_contents(at("segment_manifest.tmp")));

  // A stale, longer temporary file from an earlier failure is truncated and reused.
  fs_.put_durable_file(at("segment_manifest.tmp"), Bytes(100000, 0xAA));
  // The second manifest differs in generation, build kind and one extra external record, so
  // reading it back equal shows the file was replaced as a whole rather than merged.
  SegmentComponentManifest second = first;
  second.generation = 2;
  second.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  second.records.push_back(external(V::PlannerStats, "planner_stats.dat", 12, 80));
  ASSERT_TRUE(segment_manifest_write(fs_, kDir, second));
  EXPECT_EQ(segment_manifest_read(fs_, kDir).value(), second);
  const Bytes file = *fs_.live_contents(at("segment_manifest.dat"));
  // The manifest file is a 28-byte header plus the serialized wire payload. If the 100000-byte
  // stale temporary file had not been truncated, its leftover bytes would make the file larger
  // than this.
  EXPECT_EQ(file.size(), 28 + segment_manifest_to_wire(second).serialize().value().size());
}

TEST_F(SegmentManifestWriteTest, FailuresLeaveThePreviousManifest) {
  const SegmentComponentManifest first = manifest_of(publishable_records());
  ASSERT_TRUE(segment_manifest_write(fs_, kDir, first));
  SegmentComponentManifest second = first;
  second.generation = 9;
  // Each fault hits the first or second call of one operation kind. The second Write is torn after
  // 3 bytes, which leaves a partial temporary file behind.
  const FileFault faults[] = {
      FileFault::on(FileOpKind::Open, 1), FileFault::on(FileOpKind::Write, 1),
      FileFault::on(FileOpKind::Write, 2).torn_after(3), FileFault::on(FileOpKind::Sync, 1),
      FileFault::on(FileOpKind::Rename, 1),
  };
  for (const FileFault& fault : faults) {
    // The trace prints the fault's operation kind as a number, so a failing iteration can be
    // identified.
    SCOPED_TRACE(static_cast<int>(fault.kind));
    // Clearing first means exactly one fault is active for each write.
    fs_.clear_faults();
    fs_.inject(fault);
    auto written = segment_manifest_write(fs_, kDir, second);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::IoError);
    // Faults are cleared again so that the read that follows cannot trip over a leftover fault.
    fs_.clear_faults();
    // The write failed, yet the generation-1 manifest still reads back whole and unchanged.
    EXPECT_EQ(segment_manifest_read(fs_, kDir).value(), first);
  }
  // A failed directory sync after the rename: the new file is in place but a crash may bring back the old
  // one; either way a whole manifest is read.
  fs_.inject(FileFault::on(FileOpKind::SyncDir, 1));
  // The write reports failure here even though the rename has already happened.
  EXPECT_FALSE(segment_manifest_write(fs_, kDir, second));
  fs_.simulate_crash();
  auto after = segment_manifest_read(fs_, kDir);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == first || *after == second);
}

TEST_F(SegmentManifestWriteTest, InvalidManifestIsNeverWritten) {
  SegmentComponentManifest bad = manifest_of(publishable_records());
  // A payload length of 1 on the third record makes the manifest invalid for the writer.
  bad.records[2].payload_len = 1;
  auto written = segment_manifest_write(fs_, kDir, bad);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::ManifestError);
  // Validation runs before any file is opened, so the Open counter stays at zero.
  EXPECT_EQ(fs_.calls(FileOpKind::Open), 0u);
}

TEST_F(SegmentManifestWriteTest, HardCapIsExact) {
  // One external record whose path length tunes the payload to an exact size.
  auto manifest_with_path = [](std::size_t n) {
    SegmentComponentManifest m = manifest_of({external(V::DegreeDelta, std::string(n, 'p'), 0, 1)});
    return m;
  };
  const std::size_t probe = 70000;  // str32 form from here on: one byte of path, one byte of payload
  // The serialized size with a 70000-byte path is measured rather than computed, so header and
  // field overheads need not be known.
  const std::size_t base = segment_manifest_to_wire(manifest_with_path(probe)).serialize().value().size();
  // In str32 form each extra path byte adds exactly one payload byte. For example, if base were
  // cap - 10, then exact = 70010.
  const std::size_t exact = probe + (kSegmentManifestHardCap - base);
  const SegmentComponentManifest at_cap = manifest_with_path(exact);
  // This confirms the one-byte-per-byte assumption by landing exactly on the cap.
  ASSERT_EQ(segment_manifest_to_wire(at_cap).serialize().value().size(), kSegmentManifestHardCap);
  ASSERT_TRUE(segment_manifest_write(fs_, kDir, at_cap));
  EXPECT_EQ(segment_manifest_read(fs_, kDir).value(), at_cap);

  // The manifest written at the cap is removed, and Open calls are counted from here on, so the
  // over-cap attempt can be shown to touch no file.
  ASSERT_TRUE(fs_.remove_file(at("segment_manifest.dat")));
  const std::uint64_t opens = fs_.calls(FileOpKind::Open);
  auto over = segment_manifest_write(fs_, kDir, manifest_with_path(exact + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::ManifestError);
  EXPECT_EQ(over.error().message(), "segment component manifest exceeds hard cap");
  // One byte over the cap is refused before any Open, so no temporary file is created either.
  EXPECT_EQ(fs_.calls(FileOpKind::Open), opens);
  EXPECT_FALSE(fs_.live_contents(at("segment_manifest.tmp")));
}

TEST(SegmentManifestPublish, RefusalsInOrder) {
  using Records = std::vector<SegmentComponentRecord>;
  // The helper removes every record of the given kind from a record list.
  auto drop = [](Records& r, ComponentKind kind) {
    std::erase_if(r, [kind](const SegmentComponentRecord& x) { return x.kind == kind; });
  };
  // Refusals with kind CorruptRecord carry this segment-7 prefix. The ManifestError texts in the
  // last two cases come without it.
  const std::string prefix = "refusing to publish segment_manifest.dat for segment 7: ";
  struct Case {
    const char* what;
    std::function<void(Records&)> mutate;
    ErrorKind kind;
    // For accepted cases the kind field is not checked.
    std::string message;  // "" for accepted
  };
  // Each case starts from a fresh publishable_records list, so the cases are independent of each
  // other.
  const Case cases[] = {
      {"valid", [](Records&) {}, ErrorKind::CorruptRecord, ""},
      {"no container", [&](Records& r) { drop(r, V::PackedSegmentContainer); }, ErrorKind::CorruptRecord,
       prefix + "missing packed core container"},
      {"missing core", [&](Records& r) { drop(r, V::AdjInIndex); }, ErrorKind::CorruptRecord,
       prefix + "missing required component AdjInIndex"},
      {"external core", [](Records& r) { r[5] = external(V::Tombstones, "t.dat", 8, 4); }, ErrorKind::CorruptRecord,
       prefix + "required component Tombstones is not packed"},
      {"blob without metadata", [](Records& r) { r.push_back(packed(V::NodeSparseVectorBlob, 300, 8, 40)); },
       ErrorKind::CorruptRecord, prefix + "vector blob component is missing NodeVectorMetadata"},
      {"blob with packed metadata",
       [](Records& r) {
         r.push_back(packed(V::NodeSparseVectorBlob, 300, 8, 40));
         r.push_back(packed(V::NodeVectorMetadata, 320, 8, 41));
       },
       ErrorKind::CorruptRecord, ""},
      {"external vector metadata", [](Records& r) { r.push_back(external(V::NodeVectorMetadata, "v.dat", 8, 41)); },
       ErrorKind::CorruptRecord, prefix + "vector source truth component NodeVectorMetadata is not packed"},
      {"first record decides, later external",
       [](Records& r) { r.push_back(external(V::NodeRecords, "nodes.dat", 8, 42)); }, ErrorKind::CorruptRecord,
       prefix + "component NodeRecords is not allowed as an external file"},
      {"packable optional external", [](Records& r) { r.push_back(external(V::EdgeValidToIndex, "e.dat", 8, 43)); },
       ErrorKind::CorruptRecord, prefix + "component EdgeValidToIndex is not allowed as an external file"},
      {"external kinds as files",
       [](Records& r) {
         r.push_back(external(V::DegreeDelta, "degree_delta.dat", 8, 44));
         r.push_back(
             external(ComponentKind::indexed(V::EdgeCompoundRangeIndex, 3), "secondary_indexes/c_3.dat", 8, 45));
       },
       ErrorKind::CorruptRecord, ""},
      {"optional degree delta packed", [](Records& r) { r.push_back(packed(V::DegreeDelta, 400, 8, 46)); },
       ErrorKind::CorruptRecord, ""},
      {"required degree delta packed",
       [](Records& r) {
         r.push_back(packed(V::DegreeDelta, 400, 8, 46));
         // Marking a packed DegreeDelta as required moves the refusal to a ManifestError, with a
         // text about segment.core instead of the publish prefix.
         r.back().requirement = ComponentRequirement::required();
       },
       ErrorKind::ManifestError, "component DegreeDelta is not allowed in segment.core"},
      {"optional overlap caught at publication", [](Records& r) { r.push_back(packed(V::EdgeWeightIndex, 4, 8, 47)); },
       ErrorKind::ManifestError, "packed component ranges overlap: previous=[0, 8), current=[4, 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Records r = publishable_records();
    c.mutate(r);
    auto got = segment_manifest_publish(7, r);
    // For an accepted case an unexpected error is printed through display().
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(SegmentManifestPublish, RecordOrderIsStableAndTotalOverKeys) {
  using Records = std::vector<SegmentComponentRecord>;
  // All packed records share one digest c, so their order is decided only by kind, offset, length
  // and input order.
  const Sha256Digest c = digest_of(200);
  Records expected = {
      external(V::NodeRecords, "a", 1, 1),  // external before packed, paths bytewise
      external(V::NodeRecords, "ab", 1, 2),
      external(V::NodeRecords, "b", 1, 3),
      packed(V::NodeRecords, 0, 4, 4, c),
      packed(V::NodeRecords, 0, 5, 5, c),
      packed(V::NodeRecords, 8, 1, 6, c),
      packed(V::NodeRecords, 8, 1, 7, c),  // equal keys keep their input order
      packed(V::EdgeRecords, 0, 1, 8, c),
      external(ComponentKind::indexed(V::NodePropertyEqualityIndex, 2), "x", 1, 9),
      external(ComponentKind::indexed(V::NodePropertyEqualityIndex, 10), "x", 1, 10),
  };
  // This record has the same kind as the first seven but a later created_generation. It sorts
  // after all generation-1 NodeRecords records, external or packed, and before EdgeRecords, which
  // is why it is inserted at index 7.
  Records later_generation = {external(V::NodeRecords, "z", 1, 11)};
  later_generation[0].created_generation = 2;
  expected.insert(expected.begin() + 7, later_generation[0]);

  // A fixed seed makes the 20 shuffles the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    Records shuffled = expected;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Restore the input order of the two equal-key records so that stability is what is checked.
    auto by_id = [&shuffled](std::uint8_t seed) {
      return std::find_if(shuffled.begin(), shuffled.end(),
                          [seed](const auto& r) { return r.component_id == digest_of(seed); });
    };
    auto first = by_id(6);
    auto second = by_id(7);
    // Records 6 and 7 have equal sort keys. Putting 6 before 7 in the input means only a stable
    // sort can reproduce expected.
    if (first > second) std::iter_swap(first, second);
    sort_component_records(shuffled);
    ASSERT_EQ(shuffled, expected) << "round " << round;
  }
}

// A whole compaction output: a packed container with the core components, external sidecars in two
// directories, published and read back.
class CompactionPublishTest : public SegmentManifestWriteTest {
 protected:
  // Writes two external sidecars, one in the segment directory and one in secondary_indexes, and
  // then a packed container holding variants 13 down to 0. It returns all their records unsorted.
  std::vector<SegmentComponentRecord> write_components() {
    std::vector<SegmentComponentRecord> records;
    {
      auto file = ComponentFileWriter::create_in_dir(
          fs_, kDir, "degree_delta.dat", ComponentFileSpec::for_kind(7, V::DegreeDelta, 1));
      EXPECT_TRUE(file && file->write("degrees"));
      // finish consumes the writer and returns the record describing the finished file.
      records.push_back(std::move(*file).finish({}).value());
    }
    {
      const ComponentKind kind = ComponentKind::indexed(V::EdgePropertyEqualityIndex, 5);
      auto file = ComponentFileWriter::create_in_dir(fs_, kDir, "secondary_indexes/edge_prop_eq_5.dat",
                                                     ComponentFileSpec::for_kind(7, kind, 2));
      EXPECT_TRUE(file && file->write("sidecar"));
      records.push_back(std::move(*file).finish({}).value());
    }
    auto container = PackedCoreContainer::create(fs_, kDir, 7).value();
    // The condition v-- > 0 yields 13, 12, …, 0, so the packed records come out in the reverse of
    // variant order.
    for (std::uint8_t v = 14; v-- > 0;) {  // any order: the manifest is sorted at publication
      auto w = container.begin_component(static_cast<ComponentVariant>(v), 3).value();
      // Variant v gets a payload of v + 1 bytes, so every packed range has a different length.
      EXPECT_TRUE(w.write(std::string(v + 1, 'x')));
      EXPECT_TRUE(container.finish_component(std::move(w), {}));
    }
    // finish consumes the container and returns one record per packed component.
    auto packed_records = std::move(container).finish().value();
    records.insert(records.end(), packed_records.begin(), packed_records.end());
    return records;
  }
};

TEST_F(CompactionPublishTest, PublishedSegmentSurvivesACrashAndMatchesItsRootEntry) {
  const auto records = write_components();
  auto info = compaction_publish_segment(fs_, kDir, 7, 11, 22, records);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->id, 7u);
  EXPECT_EQ(info->node_count, 11u);
  EXPECT_EQ(info->edge_count, 22u);
  // A freshly published segment is expected to carry segment format version 10.
  EXPECT_EQ(info->segment_format_version, 10u);
  // The data id is recomputed from the same id, counts and records, so the root entry must match
  // an independent digest.
  EXPECT_EQ(info->segment_data_id, segment_data_digest(7, 11, 22, records).value().segment_data_id());

  // Everything checked below must survive a crash, so it must already have been made durable by
  // the publish.
  fs_.simulate_crash();
  auto manifest = segment_manifest_read(fs_, kDir);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->build_kind, SegmentBuildKind::Compaction);
  EXPECT_EQ(manifest->generation, 1u);
  EXPECT_GT(manifest->built_at_ms, 0);
  EXPECT_TRUE(manifest->unknown_records.empty());
  EXPECT_TRUE(segment_manifest_check_root(*info, *manifest));
  EXPECT_TRUE(packed_core_container_check(manifest->records, PackedContainerCheckMode::Open));
  // Publication stores the records sorted, so the comparison sorts a copy with the same function.
  auto sorted = records;
  sort_component_records(sorted);
  EXPECT_EQ(manifest->records, sorted);
  // Every component file named by the manifest is durable.
  for (const auto& r : manifest->records) {
    if (const auto* e = r.handle.external()) {
      auto bytes = fs_.durable_contents(join_path(kDir, e->relative_path));
      ASSERT_TRUE(bytes) << e->relative_path;
      // Each external file is a 192-byte identity header followed by its payload.
      EXPECT_EQ(bytes->size(), 192 + r.payload_len);
    }
  }
}

TEST_F(CompactionPublishTest, FailuresPublishNothing) {
  const auto records = write_components();
  auto missing = records;
  // Without Tombstones the publish is refused with a source-component text before anything is
  // written.
  std::erase_if(missing, [](const auto& r) { return r.kind == ComponentKind(V::Tombstones); });
  auto no_tombstones = compaction_publish_segment(fs_, kDir, 7, 1, 1, missing);
  ASSERT_FALSE(no_tombstones);
  EXPECT_EQ(no_tombstones.error().message(), "missing source component Tombstones");

  for (std::uint64_t nth : {1, 2, 3}) {  // the two component directories, then the segment directory
    fs_.clear_faults();
    fs_.inject(FileFault::on(FileOpKind::SyncDir, nth));
    auto got = compaction_publish_segment(fs_, kDir, 7, 1, 1, records);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::IoError);
    // Whichever directory sync fails, no manifest becomes visible, so a failed publication leaves
    // the segment unpublished.
    EXPECT_FALSE(fs_.live_contents(join_path(kDir, "segment_manifest.dat"))) << nth;
  }
}

TEST_F(CompactionPublishTest, LoadCheckedSweepsUnreferencedFilesAndSyncsTheirDirectories) {
  const auto records = write_components();
  SegmentComponentManifest m = manifest_of(records);
  // Kind tag 50 is one this code does not know, so the record is kept in unknown_records. Its path
  // must still count as referenced during the sweep.
  SegmentComponentRecordWireV1 unknown = component_record_to_wire(external(V::DegreeDelta, "future/f.dat", 0, 99));
  unknown.kind_tag = 50;
  m.unknown_records.push_back(unknown);
  ASSERT_TRUE(segment_manifest_write(fs_, kDir, m));

  std::set<std::string> seen_referenced;
  int sweeps = 0;
  const SidecarSweepFn sweep = [&](FileSystem&, const std::string& dir, const std::set<std::string>& referenced,
                                   std::set<std::string>& touched) {
    ++sweeps;
    EXPECT_EQ(dir, kDir);
    seen_referenced = referenced;
    touched.insert(join_path(kDir, "secondary_indexes"));
    touched.insert("/no/such/dir");  // failures to sync are dropped
  };
  const std::uint64_t syncs = fs_.calls(FileOpKind::SyncDir);
  // The result is not checked; the test only looks at the sweep and at the sync counter.
  segment_manifest_load_checked(fs_, kDir, sweep);
  EXPECT_EQ(sweeps, 1);
  // The referenced set holds every external path, including the unknown record's, plus
  // segment.core for the packed records.
  EXPECT_EQ(seen_referenced, (std::set<std::string>{"degree_delta.dat", "future/f.dat",
                                                    "secondary_indexes/edge_prop_eq_5.dat", "segment.core"}));
  // Each of the two directories added to touched costs one SyncDir call, including the one that
  // fails.
  EXPECT_EQ(fs_.calls(FileOpKind::SyncDir), syncs + 2);

  // No readable manifest: nothing is swept.
  ASSERT_TRUE(fs_.remove_file(join_path(kDir, "segment_manifest.dat")));
  // With the manifest gone, the sweep callback is not run, so the count stays at one.
  segment_manifest_load_checked(fs_, kDir, sweep);
  EXPECT_EQ(sweeps, 1);
}

}  // namespace
}  // namespace velvaroot
