// The sidecars a flush writes from a frozen memtable: which declarations get which files, with what bytes,
// which contribute statistics, and what a failing write does.
#include "index/flush_index_sidecars.hpp"

#include <gtest/gtest.h>

#include "common/file_io_fault.hpp"
#include "index/index_testing.hpp"
#include "index/sidecar_paths.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "segment/component_identity.hpp"
#include "segment/flush_testing.hpp"
#include "segment/segment_fixture.hpp"

namespace velvaroot {
namespace {

using indextest::Bytes;
using indextest::declaration;
using indextest::prop_field;
using indextest::test_fingerprint;
using testing::edge;
using testing::node;
using testing::props;
using K = SecondaryIndexKind;
using S = SecondaryIndexState;
using T = SecondaryIndexTarget;

// Runs a payload writer into an in-memory sink and returns the bytes, giving the expected content
// of a sidecar file without touching disk.
Bytes collect(const std::function<Status(SidecarPayloadSink)>& write) {
  Bytes out;
  auto ok = write([&](std::span<const std::uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(ok);
  return out;
}

class FlushIndexSidecars : public ::testing::Test {
 protected:
  // Declarations are added to the memtable before the puts; afterwards compound keys are
  // snapshotted only for field-index declarations, and declarations without entries are left out
  // of the snapshot.
  void SetUp() override {
    for (const auto& d : declarations) memtable->add_index(d);
    SeqNo s = 1;
    // Label-3 nodes 1, 2 and 4 carry age 30, 30.0 and null, and only node 1 has a city; node 5 is
    // in label 7, so the label-3 declarations must leave it out.
    testing::put(*memtable, s++,
                 node(1, {3}, "a", props({{"age", PropValue::integer(30)}, {"city", PropValue::string("Oslo")}})));
    testing::put(*memtable, s++, node(2, {3}, "b", props({{"age", PropValue::floating(30.0)}})));
    testing::put(*memtable, s++, node(4, {3}, "d", props({{"age", PropValue::null()}})));
    testing::put(*memtable, s++, node(5, {7}, "e", props({{"age", PropValue::integer(1)}})));
    // The one edge; declaration 13 indexes its w of 2.
    testing::put(*memtable, s++, edge(1, 1, 2, 5, props({{"w", PropValue::integer(2)}})));
    for (const auto& d : declarations) {
      if (!d.target.is_field_index()) continue;
      auto entries = memtable->compound_index_entries(d.index_id);
      if (!entries.empty()) compound_keys.emplace(d.index_id, std::move(entries));
    }
    context.fs = &posix_file_system();
    context.segment_dir = dir.path();
    context.segment_id = 42;
    context.memtable = memtable.get();
    context.sources = &sources;
    context.compound_keys = &compound_keys;
    context.declarations = declarations;
    // Each statistics function records which declaration it ran for and returns a size (groups for
    // equality, entries for range and compound), so tests can check both who produced statistics
    // and what was counted.
    stats.equality = [this](const SecondaryIndexManifestEntry& d, const EqualityGroups& g) -> Result<std::any> {
      stats_calls.push_back(d.index_id);
      return std::any(g.size());
    };
    stats.range = [this](const SecondaryIndexManifestEntry& d, std::span<const RangeEntryKey> e) -> Result<std::any> {
      stats_calls.push_back(d.index_id);
      return std::any(e.size());
    };
    stats.compound = [this](const SecondaryIndexManifestEntry& d,
                            std::span<const CompoundSidecarEntry> e) -> Result<std::any> {
      stats_calls.push_back(d.index_id);
      return std::any(e.size());
    };
  }

  // Partitions the declarations and passes one side's equality and range lists to the job.
  Result<IndexSidecarJobResult> run(IndexTargetSide side) {
    const DeclarationPartition p = partition_declarations(declarations);
    const auto& eq = side == IndexTargetSide::Node ? p.node_equality : p.edge_equality;
    const auto& range = side == IndexTargetSide::Node ? p.node_range : p.edge_range;
    return flush_write_secondary_index_sidecars(context, side, eq, range, test_fingerprint, stats);
  }

  Bytes payload(const SecondaryIndexManifestEntry& d) {
    return testing::read_component_file(posix_file_system(), join_path(dir.path(), declared_index_sidecar_path(d)));
  }

  // 12 and 14 are given the Building and Failed states; the others use the default state. 14's
  // property is on no node, and 20 is the compound index on city.
  const std::vector<SecondaryIndexManifestEntry> declarations{
      declaration(11, T::NodeProperty{3, "age"}, K::Equality),
      declaration(12, T::NodeProperty{3, "age"}, K::Range, S::Building),
      declaration(13, T::EdgeProperty{5, "w"}, K::Equality),
      declaration(14, T::NodeProperty{3, "nobody_has_it"}, K::Equality, S::Failed),
      declaration(20, T::NodeFieldIndex{3, {prop_field("city")}}, K::Equality),
  };
  std::shared_ptr<Memtable> memtable = Memtable::create();
  CompoundKeySnapshot compound_keys;
  SegmentSourceDigests sources;
  segtest::TempDir dir;
  FlushSidecarContext context;
  IndexSidecarStatsFns stats;
  std::vector<std::uint64_t> stats_calls;
};

TEST_F(FlushIndexSidecars, NodeSideWritesEveryNodeDeclaration) {
  auto result = run(IndexTargetSide::Node);
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> paths;
  // Equality files 11 and 14 come first, then compound 20, then range 12.
  for (const SegmentComponentRecord& r : result->written.records) paths.push_back(r.handle.external()->relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "secondary_indexes/node_prop_eq_11.dat", "secondary_indexes/node_prop_eq_14.dat",
                       "secondary_indexes/node_compound_eq_20.dat", "secondary_indexes/node_prop_range_12.dat"}));
  EXPECT_TRUE(result->failures.empty());

  // Integer 30 and float 30.0 share one group and null gets its own; node 5 is absent because it
  // is not in label 3.
  const EqualityGroups expected_groups{{equality_value_hash(PropValue::integer(30)), {1, 2}},
                                       {equality_value_hash(PropValue::null()), {4}}};
  EXPECT_EQ(payload(declarations[0]),
            collect([&](SidecarPayloadSink s) { return write_equality_sidecar_payload(expected_groups, s); }));
  // Range keeps only nodes 1 and 2; node 4's null age gives no range entry.
  const std::vector<RangeEntryKey> expected_range{indextest::range_entry(30, 1), indextest::range_entry(30, 2)};
  EXPECT_EQ(payload(declarations[1]),
            collect([&](SidecarPayloadSink s) { return write_range_sidecar_payload(expected_range, s); }));
  EXPECT_EQ(payload(declarations[3]), Bytes(8, 0)) << "a declaration without entries gets an empty sidecar";
  auto expectation = compound_sidecar_expectation(declarations[4], test_fingerprint);
  ASSERT_TRUE(expectation);
  EXPECT_TRUE(compound_sidecar_verify_payload(payload(declarations[4]), *expectation));

  // Only Ready declarations give statistics: 12 is Building and 14 Failed.
  EXPECT_EQ(stats_calls, (std::vector<std::uint64_t>{11, 20}));
  ASSERT_EQ(result->written.stats.equality_index_stats.size(), 1u);
  // Declaration 11 has two groups.
  EXPECT_EQ(std::any_cast<std::size_t>(result->written.stats.equality_index_stats[0].stats), 2u);
  ASSERT_EQ(result->written.stats.compound_index_stats.size(), 1u);
  EXPECT_TRUE(result->written.stats.range_index_stats.empty());

  // The record names the declaration it was built for.
  const SegmentComponentRecord& first = result->written.records[0];
  EXPECT_EQ(first.kind, declared_index_component_kind(declarations[0]));
}

TEST_F(FlushIndexSidecars, EdgeSideWritesOnlyEdgeDeclarations) {
  auto result = run(IndexTargetSide::Edge);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->written.records.size(), 1u);
  EXPECT_EQ(result->written.records[0].handle.external()->relative_path, "secondary_indexes/edge_prop_eq_13.dat");
  const EqualityGroups expected{{equality_value_hash(PropValue::integer(2)), {1}}};
  EXPECT_EQ(payload(declarations[2]),
            collect([&](SidecarPayloadSink s) { return write_equality_sidecar_payload(expected, s); }));
}

TEST_F(FlushIndexSidecars, HooksRunTheJobs) {
  FlushSidecarHooks hooks;
  install_index_sidecar_hooks(hooks, test_fingerprint);
  // Installing the hooks sets both side functions and stores a pointer to the caller's
  // fingerprint, which the address comparison checks.
  ASSERT_TRUE(hooks.node_secondary && hooks.edge_secondary);
  EXPECT_EQ(hooks.declaration_fingerprint, &test_fingerprint);
  const DeclarationPartition p = partition_declarations(declarations);
  auto node_side = hooks.node_secondary(context, p.node_equality, p.node_range);
  ASSERT_TRUE(node_side) << node_side.error().display();
  EXPECT_EQ(node_side->records.size(), 4u);
  EXPECT_TRUE(node_side->stats.equality_index_stats.empty()) << "no statistics functions were given";
}

TEST_F(FlushIndexSidecars, UndecodableCompoundKeysLeaveNoFile) {
  // Appends a key with the unknown class 0x05 to declaration 20's snapshot so that encoding it
  // fails.
  compound_keys[20].push_back(FieldEntryKey{Bytes{0x05, 0, 0}, 9});
  auto result = run(IndexTargetSide::Node);
  ASSERT_TRUE(result) << result.error().display();
  // The other three files are still written. The compound failure is reported per declaration
  // rather than ending the job, and no file is left for it.
  EXPECT_EQ(result->written.records.size(), 3u);
  ASSERT_EQ(result->failures.size(), 1u);
  EXPECT_EQ(result->failures[0].index_id, 20u);
  EXPECT_EQ(result->failures[0].reason,
            "compound secondary index unavailable: corrupt sidecar compound tuple component has invalid class 0x05");
  EXPECT_FALSE(std::filesystem::exists(join_path(dir.path(), "secondary_indexes/node_compound_eq_20.dat")));
}

TEST_F(FlushIndexSidecars, WriteFailuresEndTheJob) {
  // A failure in any of these file operations ends the whole job with an I/O error; the segment
  // directory is a path inside the faulting file system.
  for (const FileOpKind kind : {FileOpKind::Write, FileOpKind::Sync, FileOpKind::Open, FileOpKind::CreateDir}) {
    FaultInjectingFileSystem faulty;
    faulty.inject(FileFault::on(kind, 1, 1000));
    context.fs = &faulty;
    context.segment_dir = "/seg";
    auto result = run(IndexTargetSide::Node);
    ASSERT_FALSE(result) << static_cast<int>(kind);
    EXPECT_EQ(result.error().kind(), ErrorKind::IoError) << result.error().display();
  }
  // A failing statistics function also ends the job and surfaces its own error, unlike an
  // undecodable compound key.
  stats.equality = [](const SecondaryIndexManifestEntry&, const EqualityGroups&) -> Result<std::any> {
    return fail(EngineError::invalid_operation("stats broke"));
  };
  context.fs = &posix_file_system();
  context.segment_dir = dir.path();
  auto result = run(IndexTargetSide::Node);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stats broke");
}

}  // namespace
}  // namespace velvaroot
