// The road of a sidecar over a real segment: records collected back out of the segment, the sidecar written
// beside them and listed in the component manifest, then opened, checked and read through the per-segment
// caches, including what happens once the file is damaged.
#include "index/segment_index_sidecars.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "index/compound_entries.hpp"
#include "index/index_testing.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_paths.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_fixture.hpp"

namespace velvaroot {
namespace {

using indextest::Bytes;
using indextest::declaration;
using indextest::key_of;
using indextest::prop_field;
using indextest::test_fingerprint;
using testing::edge;
using testing::node;
using testing::props;
using K = SecondaryIndexKind;
using T = SecondaryIndexTarget;
using RS = DeclaredIndexRuntimeCoverageState;
using Ids = std::vector<std::uint64_t>;

class SegmentSidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    content.segment_id = 7;
    content.nodes = {
        node(1, {3}, "a", props({{"age", PropValue::integer(30)}, {"city", PropValue::string("Oslo")}})),
        node(2, {3, 7}, "b", props({{"age", PropValue::uinteger(30)}, {"city", PropValue::string("Rome")}})),
        node(3, {3}, "c", props({{"age", PropValue::floating(30.0)}, {"city", PropValue::string("Oslo")}})),
        node(4, {3}, "d", props({{"age", PropValue::null()}})),
        node(5, {7}, "e", props({{"age", PropValue::integer(5)}})),
        node(6, {3}, "f", props({{"name", PropValue::string("x")}})),
        node(8, {3}, "g", props({{"age", PropValue::integer(-8)}, {"city", PropValue::string("Oslo")}})),
    };
    content.edges = {edge(1, 1, 2, 5, props({{"w", PropValue::integer(2)}})),
                     edge(2, 2, 3, 5, props({{"w", PropValue::floating(2.0)}})),
                     edge(3, 3, 1, 6, props({{"w", PropValue::integer(2)}}))};
    content.edge_tombstones = {TombstoneEntry{2, 900}};
    auto b = segtest::build_segment(fs, dir.path(), content);
    ASSERT_TRUE(b) << b.error().display();
    built = std::move(*b);
  }

  // `verify` false opens the reader as the scrub does, serving bytes as they stand: the structural checks
  // behind the payload digest are then what meets damaged bytes.
  std::shared_ptr<const SegmentReader> open(bool verify = true) {
    SegmentOpenOptions options;
    options.verify_payload_digests = verify;
    options.declarations = declarations;
    options.declaration_fingerprint = test_fingerprint;
    auto r = SegmentReader::open(fs, built.dir, built.info, options);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }

  // Collects the declaration's contents from the segment as it stands and publishes them as a base-name
  // sidecar listed in the manifest.
  void add_sidecar(const SecondaryIndexManifestEntry& d) {
    declarations.push_back(d);
    auto reader = open();
    ASSERT_TRUE(reader);
    auto contents = collect_declared_sidecar(*reader, d);
    ASSERT_TRUE(contents) << contents.error().display();
    auto writer = ComponentFileWriter::create_in_dir(
        fs, built.dir, declared_index_sidecar_path(d),
        ComponentFileSpec::for_kind(built.info.id, declared_index_component_kind(d),
                                    declared_sidecar_build_fingerprint(d, test_fingerprint)));
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE(write_declared_sidecar_payload(*writer, d, test_fingerprint, *contents));
    auto record = std::move(*writer).finish(index_declaration_dependency(d, test_fingerprint(d), built.sources));
    ASSERT_TRUE(record) << record.error().display();
    segtest::rewrite_manifest(fs, built, [&](SegmentComponentManifest& m) {
      m.records.push_back(*record);
      sort_component_records(m.records);
    });
  }

  void damage(const SecondaryIndexManifestEntry& d, std::size_t payload_offset, std::uint8_t value) {
    const std::string path = join_path(built.dir, declared_index_sidecar_path(d));
    auto bytes = segtest::read_file(path);
    bytes.at(kComponentIdentityHeaderLen + payload_offset) = value;
    segtest::write_file(path, bytes);
  }

  FileSystem& fs = posix_file_system();
  segtest::TempDir dir;
  segtest::SegmentContent content;
  segtest::BuiltSegment built;
  std::vector<SecondaryIndexManifestEntry> declarations;
};

TEST_F(SegmentSidecars, CollectorsIndexWhatARecordCarries) {
  auto reader = open();
  ASSERT_TRUE(reader);
  auto groups = collect_node_equality_groups(*reader, 3, "age");
  ASSERT_TRUE(groups) << groups.error().display();
  // 30 as Int, UInt and Float share a group; Null is indexed; node 5 lacks the label, node 6 the property.
  EXPECT_EQ(*groups, (EqualityGroups{{equality_value_hash(PropValue::integer(30)), {1, 2, 3}},
                                     {equality_value_hash(PropValue::null()), {4}},
                                     {equality_value_hash(PropValue::integer(-8)), {8}}}));
  auto entries = collect_node_range_entries(*reader, 3, "age");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<RangeEntryKey>{{key_of(-8), 8}, {key_of(30), 1}, {key_of(30), 2}, {key_of(30), 3}}));
  auto edge_groups = collect_edge_equality_groups(*reader, 5, "w");
  ASSERT_TRUE(edge_groups);
  EXPECT_EQ(*edge_groups, (EqualityGroups{{equality_value_hash(PropValue::integer(2)), {1, 2}}}));
  auto nothing = collect_node_range_entries(*reader, 99, "age");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(SegmentSidecars, PropertySidecarsAnswerLookups) {
  const auto eq = declaration(11, T::NodeProperty{3, "age"}, K::Equality);
  const auto range = declaration(12, T::NodeProperty{3, "age"}, K::Range);
  const auto edge_eq = declaration(13, T::EdgeProperty{5, "w"}, K::Equality);
  add_sidecar(eq);
  add_sidecar(range);
  add_sidecar(edge_eq);
  SegmentIndexSidecars sidecars(open(), test_fingerprint);

  EXPECT_EQ(sidecars.open_equality_sidecar(11, IndexTargetSide::Node), Result<bool>(true));
  EXPECT_EQ(sidecars.open_range_sidecar(12, IndexTargetSide::Node), Result<bool>(true));
  const std::uint64_t thirty = equality_value_hash(PropValue::floating(30.0));
  EXPECT_EQ(sidecars.equality_sidecar_lookup(11, thirty), Result<std::optional<std::uint64_t>>(3u));
  EXPECT_EQ(sidecars.equality_sidecar_lookup(11, thirty + 1), Result<std::optional<std::uint64_t>>(0u));
  EXPECT_EQ(sidecars.equality_sidecar_ids(11, IndexTargetSide::Node, thirty), Result<std::optional<Ids>>(Ids{1, 2, 3}));
  // Edge 2 is deleted by this segment's tombstones: the edge count leaves it out.
  EXPECT_EQ(sidecars.equality_sidecar_find_cached(13, equality_value_hash(PropValue::integer(2))),
            Result<std::optional<std::uint64_t>>(1u));

  auto hits = sidecars.range_sidecar_lookup(12, RangeKeyBound{key_of(0), true}, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(hits && *hits);
  Ids ids;
  for (const RangeEntryKey& h : **hits) ids.push_back(h.id);
  EXPECT_EQ(ids, (Ids{1, 2, 3}));
  EXPECT_EQ(sidecars.segment().index_runtime_state(12, IndexTargetSide::Node, K::Range), std::optional(RS::Available));

  // Through the range-iterator seam, page by page.
  std::vector<RangeIndexItem> page;
  auto more = sidecars.range_sidecar_lookup(12, std::nullopt, std::nullopt, std::optional(RangeEntryKey{key_of(30), 1}),
                                            1, page);
  ASSERT_TRUE(more && *more);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].id, 2u);
}

// A value's group is found once and then read in place: a resumed read starts at the first id above the
// cursor, pages consume skipped ids too, and an absent hash is an empty group. The range ids come from one
// search and one pass, appended, stopping once more than the stop are held.
TEST_F(SegmentSidecars, GroupsAndRangeIdsReadInPlace) {
  add_sidecar(declaration(11, T::NodeProperty{3, "age"}, K::Equality));
  add_sidecar(declaration(12, T::NodeProperty{3, "age"}, K::Range));
  SegmentIndexSidecars sidecars(open(), test_fingerprint);
  auto group = sidecars.equality_sidecar_group(11, IndexTargetSide::Node, equality_value_hash(PropValue::integer(30)));
  ASSERT_TRUE(group && *group);
  ASSERT_EQ((*group)->count, 3u);
  IdSet skip;
  skip.insert(2);
  const IdSet none;
  struct Case {
    std::uint64_t after;
    const IdSet* skip;
    std::uint64_t position;
    Ids page;  // at most two postings from the position
    bool done;
  };
  const Case cases[] = {
      {0, &none, 0, {1, 2}, false}, {1, &none, 1, {2, 3}, true}, {1, &skip, 1, {3}, true},
      {0, &skip, 0, {1}, false},    {3, &none, 3, {}, true},     {100, &none, 3, {}, true},
  };
  Ids page{99};
  for (const Case& c : cases) {
    auto position = equality_group_position_after(**group, c.after);
    ASSERT_TRUE(position);
    EXPECT_EQ(*position, c.position) << "after " << c.after;
    auto read = equality_group_page(**group, *position, 2, *c.skip, page);
    ASSERT_TRUE(read);
    EXPECT_EQ(page, c.page) << "after " << c.after;
    EXPECT_EQ(read->next, std::min<std::uint64_t>(c.position + 2, 3)) << "after " << c.after;
    EXPECT_EQ(read->done, c.done) << "after " << c.after;
  }
  auto absent = sidecars.equality_sidecar_group(11, IndexTargetSide::Node, 12345);
  ASSERT_TRUE(absent && *absent);
  EXPECT_EQ((*absent)->count, 0u);
  auto missing = sidecars.equality_sidecar_group(99, IndexTargetSide::Node, 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value()) << "a segment without the sidecar has no group";

  // Entries (-8, 8), (30, 1), (30, 2), (30, 3).
  struct RangeCase {
    std::optional<RangeKeyBound> lower, upper;
    std::uint64_t stop;
    Ids ids;  // after the 77 already held
  };
  const RangeCase ranges[] = {
      {RangeKeyBound{key_of(0), true}, std::nullopt, 10, {77, 1, 2, 3}},
      {std::nullopt, std::nullopt, 2, {77, 8, 1}},
      {RangeKeyBound{key_of(-8), true}, RangeKeyBound{key_of(30), false}, 10, {77, 8}},
      {RangeKeyBound{key_of(-8), false}, RangeKeyBound{key_of(30), true}, 10, {77, 1, 2, 3}},
      {RangeKeyBound{key_of(31), true}, std::nullopt, 10, {77}},
  };
  for (const RangeCase& c : ranges) {
    Ids ids{77};
    EXPECT_EQ(sidecars.range_sidecar_ids(12, c.lower, c.upper, c.stop, ids), Result<bool>(true));
    EXPECT_EQ(ids, c.ids);
  }
  Ids ids{77};
  EXPECT_EQ(sidecars.range_sidecar_ids(98, std::nullopt, std::nullopt, 10, ids), Result<bool>(false));
  EXPECT_EQ(ids, Ids{77}) << "a segment without the sidecar adds nothing";
}

// The memtable layer's range iterator pages through a segment's sidecar without seeing the cache: every
// entry once, in (key, id) order, whatever the page size.
TEST_F(SegmentSidecars, RangeIteratorPagesThroughTheSidecar) {
  const auto range = declaration(12, T::NodeProperty{3, "age"}, K::Range);
  add_sidecar(range);
  auto sidecars = std::make_shared<const SegmentIndexSidecars>(open(), test_fingerprint);
  for (const std::uint64_t page_size : {1u, 2u, 3u, 100u}) {
    auto it = RangeIndexIter::over_sidecar(sidecars, 12, RangeKeyBound{key_of(-100), true}, std::nullopt, page_size);
    Ids ids;
    for (;;) {
      auto step = it.next();
      ASSERT_TRUE(step) << step.error().display();
      if (step->kind != RangeIndexStep::Kind::Item) {
        EXPECT_EQ(step->kind, RangeIndexStep::Kind::End);
        break;
      }
      ids.push_back(step->item.id);
    }
    EXPECT_EQ(ids, (Ids{8, 1, 2, 3})) << "page size " << page_size;
  }
}

// Lookups from many threads share one cache; the first opener checks the header, the others read.
TEST_F(SegmentSidecars, ConcurrentLookupsAgree) {
  const auto eq = declaration(11, T::NodeProperty{3, "age"}, K::Equality);
  const auto range = declaration(12, T::NodeProperty{3, "age"}, K::Range);
  add_sidecar(eq);
  add_sidecar(range);
  SegmentIndexSidecars sidecars(open(), test_fingerprint);
  const std::uint64_t thirty = equality_value_hash(PropValue::integer(30));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto count = sidecars.equality_sidecar_lookup(11, thirty);
        auto hits = sidecars.range_sidecar_lookup(12, std::nullopt, std::nullopt, std::nullopt, 10);
        if (!count || *count != std::optional<std::uint64_t>(3) || !hits || !*hits || (*hits)->size() != 4) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SegmentSidecars, AbsentSidecarsAnswerNone) {
  declarations.push_back(declaration(11, T::NodeProperty{3, "age"}, K::Equality));
  SegmentIndexSidecars sidecars(open(), test_fingerprint);
  EXPECT_EQ(sidecars.equality_sidecar_lookup(11, 1), Result<std::optional<std::uint64_t>>(std::nullopt));
  EXPECT_EQ(sidecars.open_range_sidecar(11, IndexTargetSide::Node), Result<bool>(false));
  EXPECT_EQ(sidecars.segment().index_runtime_state(11, IndexTargetSide::Node, K::Equality), std::optional(RS::Missing));
  const auto compound = declaration(20, T::NodeFieldIndex{3, {prop_field("city")}}, K::Equality);
  EXPECT_EQ(sidecars.open_compound_sidecar(compound), Result<bool>(false));
  EXPECT_EQ(sidecars.open_compound_sidecar(declarations[0]), Result<bool>(false)) << "single-property declaration";
}

TEST_F(SegmentSidecars, DamagedSidecarFailsOnceThenReadsAsAbsent) {
  const auto eq = declaration(11, T::NodeProperty{3, "age"}, K::Equality);
  add_sidecar(eq);
  damage(eq, 7, 0x40);  // the group count's top byte: the table no longer fits
  {
    // A verifying reader refuses the bytes by their digest before any structural check: the sidecar reads
    // as absent (the lookup falls back), recorded corrupt with the digest text.
    SegmentIndexSidecars checked(open(), test_fingerprint);
    EXPECT_EQ(checked.equality_sidecar_lookup(11, 1), Result<std::optional<std::uint64_t>>(std::nullopt));
    const std::string reason = checked.segment().cached_component_state(declared_index_component_kind(eq)).reason;
    EXPECT_TRUE(reason.starts_with(
        "corrupt record: component NodePropertyEqualityIndex { index_id: 11 } payload SHA-256 mismatch: expected "))
        << reason;
    EXPECT_EQ(checked.segment().index_runtime_state(11, IndexTargetSide::Node, K::Equality),
              std::optional(RS::Corrupt));
  }
  SegmentIndexSidecars sidecars(open(false), test_fingerprint);
  auto first = sidecars.equality_sidecar_lookup(11, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display().rfind("corrupt record: secondary equality sidecar index", 0), 0u)
      << first.error().display();
  EXPECT_EQ(sidecars.segment().index_runtime_state(11, IndexTargetSide::Node, K::Equality), std::optional(RS::Corrupt));
  EXPECT_EQ(sidecars.equality_sidecar_lookup(11, 1), Result<std::optional<std::uint64_t>>(std::nullopt));
  EXPECT_FALSE(sidecars.equality_sidecar_cached(11, IndexTargetSide::Node));
  const ComponentAvailability state = sidecars.segment().cached_component_state(declared_index_component_kind(eq));
  EXPECT_EQ(state.state, ComponentAvailability::State::CorruptIdentity);
  EXPECT_EQ(state.reason, first.error().display());
}

TEST_F(SegmentSidecars, WalkFindsDefectsTheHeaderCheckMisses) {
  const auto range = declaration(12, T::NodeProperty{3, "age"}, K::Range);
  add_sidecar(range);
  // Entries (-8, 8), (30, 1), (30, 2), (30, 3): entry 1's id becomes 9, so entry 2 (30, 2) is out of order
  // while the header stays intact.
  damage(range, 8 + 32 + 24, 9);
  SegmentIndexSidecars sidecars(open(false), test_fingerprint);
  sidecars.load_secondary_sidecars(range);
  EXPECT_EQ(sidecars.segment().index_runtime_state(12, IndexTargetSide::Node, K::Range), std::optional(RS::Available));
  auto walked = sidecars.open_range_sidecar(12, IndexTargetSide::Node);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().display(),
            "corrupt record: secondary range sidecar entries are not strictly increasing at entry 2");
  EXPECT_EQ(sidecars.open_range_sidecar(12, IndexTargetSide::Node), Result<bool>(false));
}

TEST_F(SegmentSidecars, CompoundSidecarScansAndVerifies) {
  const auto compound = declaration(
      20, T::NodeFieldIndex{3, {prop_field("city"), SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Id)}},
      K::Equality);
  add_sidecar(compound);
  SegmentIndexSidecars sidecars(open(), test_fingerprint);
  EXPECT_EQ(sidecars.open_compound_sidecar(compound), Result<bool>(true));
  EXPECT_EQ(sidecars.compound_sidecar_verify(compound), Result<bool>(true));
  // Every key starting with the city "Oslo": the prefix key and its successor bound the range.
  const PropValue oslo = PropValue::string("Oslo");
  const CompoundFieldValue prefix_values[] = {CompoundFieldValue::property(&oslo)};
  const auto& fields = std::get<T::NodeFieldIndex>(compound.target.target).fields;
  auto prefix = encode_compound_index_key(CompoundKeyDeclaration{fields, 3, 0}, prefix_values);
  ASSERT_TRUE(prefix);
  CompoundKeyRange range{*prefix, *prefix};
  range.upper.push_back(0xff);
  EXPECT_EQ(sidecars.compound_sidecar_scan(compound, range, 10), Result<std::optional<Ids>>(Ids{1, 3, 8}));
  EXPECT_EQ(sidecars.compound_sidecar_scan(compound, range, 2), Result<std::optional<Ids>>(Ids{1, 3}));
  const SegmentIndexSidecars* all[] = {&sidecars, &sidecars};
  const CompoundKeyRange ranges[] = {range};
  EXPECT_EQ(compound_range_postings_count_over_segments(all, compound, ranges, std::nullopt, 1000), 6u);
  EXPECT_EQ(compound_range_postings_count_over_segments(all, compound, ranges, SegmentFilter{{99}, {}}, 1000), 0u);

  damage(compound, 200, 0xee);  // inside the key table: the CRC no longer matches, the header still parses
  SegmentIndexSidecars damaged(open(false), test_fingerprint);
  EXPECT_EQ(damaged.open_compound_sidecar(compound), Result<bool>(true)) << "header checks only";
  auto verified = damaged.compound_sidecar_verify(compound);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().display().find("compound sidecar CRC mismatch"), std::string::npos);
  EXPECT_EQ(damaged.compound_sidecar_scan(compound, range, 10), Result<std::optional<Ids>>(std::nullopt));
  const SegmentIndexSidecars* one[] = {&damaged};
  EXPECT_EQ(compound_range_postings_count_over_segments(one, compound, ranges, std::nullopt, 1000), 1000u)
      << "an unusable sidecar counts the fallback";
}

TEST_F(SegmentSidecars, CompoundEntriesFailPerDeclaration) {
  auto reader = open();
  ASSERT_TRUE(reader);
  auto rows = segment_node_rows_with_label(*reader, 3);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 6u);
  using F = SecondaryIndexFieldManifest;
  const std::vector<SecondaryIndexManifestEntry> decls{
      declaration(30,
                  T::NodeFieldIndex{
                      3, {F::node_metadata(NodeMetadataField::Id), F::node_metadata(NodeMetadataField::UpdatedAt)}},
                  K::Equality),
      declaration(31, T::NodeFieldIndex{3, {prop_field("age")}}, K::Range),
      declaration(32, T::EdgeFieldIndex{3, {prop_field("age")}}, K::Range),
  };
  // Records that cannot be decoded fail only the declaration that needs them.
  const Bytes garbage(reader->node_records_payload().size(), 0xff);
  const PayloadBytes broken[] = {garbage};
  auto outcomes = collect_node_compound_entries(broken, *rows, decls);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->size(), 6u);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().kind(), ErrorKind::CorruptRecord);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().display(),
            "invalid operation: compound secondary index unavailable: index 32 is not a node compound declaration");

  const PayloadBytes sources[] = {reader->node_records_payload()};
  outcomes = collect_node_compound_entries(sources, *rows, decls);
  ASSERT_TRUE(outcomes[1]);
  // Node 6 lacks the property and gets a Missing component, which sorts first.
  ASSERT_EQ(outcomes[1]->size(), 6u);
  EXPECT_EQ((*outcomes[1])[0].key, (Bytes{0x01, 0, 0}));
  EXPECT_EQ((*outcomes[1])[0].id, 6u);
}

// A collection stopped by its thread's flags (a close stopping the index builder, an interrupted caller's
// compaction) gives each declaration it had not finished the stop's error, never a verdict on the index;
// a declaration refused before any row is read keeps its own error.
TEST_F(SegmentSidecars, StoppedCompoundCollectionGivesTheStopsError) {
  auto reader = open();
  ASSERT_TRUE(reader);
  auto six = segment_node_rows_with_label(*reader, 3);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->size(), 6u);
  // The same rows many times over, past the rows between two looks at the flags; the entries are the
  // six rows' once repeats are dropped.
  std::vector<CompoundNodeRow> rows;
  for (int copy = 0; copy < 1000; ++copy) rows.insert(rows.end(), six->begin(), six->end());
  using F = SecondaryIndexFieldManifest;
  const std::vector<SecondaryIndexManifestEntry> decls{
      declaration(30, T::NodeFieldIndex{3, {F::node_metadata(NodeMetadataField::Id)}}, K::Equality),
      declaration(31, T::NodeFieldIndex{3, {prop_field("age")}}, K::Range),
      declaration(32, T::EdgeFieldIndex{3, {prop_field("age")}}, K::Range),
  };
  const PayloadBytes sources[] = {reader->node_records_payload()};
  {
    StopFlag call;
    call.raise(StopReason::Interrupted);
    const StopScope scope(&call, nullptr);
    auto outcomes = collect_node_compound_entries(sources, rows, decls);
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_FALSE(outcomes[i]) << i;
      EXPECT_EQ(outcomes[i].error().display(), "invalid operation: interrupted");
    }
    ASSERT_FALSE(outcomes[2]);
    EXPECT_EQ(outcomes[2].error().display(),
              "invalid operation: compound secondary index unavailable: index 32 is not a node compound declaration");
  }
  auto outcomes = collect_node_compound_entries(sources, rows, decls);
  ASSERT_TRUE(outcomes[0] && outcomes[1]);
  EXPECT_EQ(outcomes[0]->size(), 6u);
  EXPECT_EQ(outcomes[1]->size(), 6u);
}

}  // namespace
}  // namespace velvaroot
