// The node semantic scrub: a consistent segment passes, and damage to the node records, the metadata rows,
// the label, key and timestamp indexes and the declared property sidecars each shows up as the one finding
// that names it. Damage is patched into a copy of one segment written by a real flush.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "scrub/scrub_node_indexes.hpp"
#include "scrub/scrub_nodes.hpp"
#include "scrub/scrub_testing.hpp"

namespace velvaroot {
namespace {

using testing::le_bytes;
using testing::patch_component;
using testing::read_component_le;
namespace fs = std::filesystem;

// The database and its manifest are built once for the whole suite. Before each test, the
// manifest's only segment is copied into a fresh temporary directory. Tests patch that copy, so
// the shared database stays intact from one test to the next.
class ScrubNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both objects live on the heap behind static pointers and are freed in TearDownTestSuite.
    db_ = new testing::ScrubFixtureDb(testing::build_scrub_fixture_db(testing::make_temp_dir() + "/db"));
    manifest_ = new ManifestState(testing::load_manifest_or_die(db_->dir));
  }
  static void TearDownTestSuite() {
    delete db_;
    delete manifest_;
  }

  void SetUp() override {
    // Every scrub reads segments[0], so the fixture must flush exactly one segment.
    ASSERT_EQ(manifest_->segments.size(), 1u);
    segment_ = testing::make_temp_dir() + "/seg";
    // A segment is a directory of component files, so the copy has to be recursive.
    fs::copy(segment_dir_path(db_->dir, manifest_->segments[0].id), segment_, fs::copy_options::recursive);
  }

  // The manifest is a parameter so that a test can pass an edited copy. The segment read is always
  // the patched copy in segment_.
  std::vector<ComponentScrubFinding> scrub(const ManifestState& manifest) {
    return scrub_node_semantics(posix_file_system(), segment_, manifest, manifest.segments[0]);
  }
  std::vector<ComponentScrubFinding> scrub() { return scrub(*manifest_); }

  // Besides collecting the details in the order the scrub returned them, this checks that every
  // finding is a NodeSemantic SemanticMismatch. A finding of any other kind fails the test.
  static std::vector<std::string> details(const std::vector<ComponentScrubFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) {
      EXPECT_EQ(f.component_kind, "NodeSemantic");
      EXPECT_EQ(f.kind, ComponentScrubFindingKind::SemanticMismatch);
      out.push_back(f.detail);
    }
    return out;
  }

  // at() throws if the fixture made fewer nodes than the index asks for.
  NodeId id(std::size_t i) const { return db_->ids.at(i); }

  static inline testing::ScrubFixtureDb* db_ = nullptr;
  static inline ManifestState* manifest_ = nullptr;
  std::string segment_;
};

const ComponentKind kTimestampIndex = ComponentVariant::TimestampIndex;
const ComponentKind kLabelIndex = ComponentVariant::NodeLabelIndex;
const ComponentKind kKeyIndex = ComponentVariant::KeyIndex;
const ComponentKind kNodeMetadata = ComponentVariant::NodeMetadata;
const ComponentKind kNodeRecords = ComponentVariant::NodeRecords;

TEST_F(ScrubNodesTest, AConsistentSegmentHasNoFindings) {
  // Numerically equal values of two kinds, a string and a NaN, and a node of another label.
  EXPECT_EQ(details(scrub()), std::vector<std::string>{});
}

// The fixture has five nodes, which is why each index reports 5 expected and 5 found. Every patch
// keeps its index in sorted order, so each one surfaces as a content mismatch rather than a
// structural error.
TEST_F(ScrubNodesTest, DamagedNodeIndexesAreReportedOnceEach) {
  // Timestamp entry 0: (Person, 1000, first node) becomes updated_at 999, still in order.
  patch_component(segment_, kTimestampIndex, 12, le_bytes<std::int64_t>(999));
  // Label index row 0: its postings no longer start right after the two-row table (at 40).
  patch_component(segment_, kLabelIndex, 12, le_bytes<std::uint64_t>(48));
  // Key index entry 0: "alice" becomes "blice", which still sorts before "bob".
  const auto key_entry = read_component_le<std::uint64_t>(segment_, kKeyIndex, 8);
  patch_component(segment_, kKeyIndex, key_entry + 14, {'b'});

  // Findings come back in the order label, key, timestamp, which is not the order in which the
  // patches were applied.
  EXPECT_EQ(details(scrub()),
            (std::vector<std::string>{
                "cannot read node label index for semantic scrub: corrupt record: node label index posting range for "
                "label_id " +
                    std::to_string(db_->person) + " starts at 48, expected 40",
                fmt::format("node key index mismatch: expected 5 entries, found 5; first mismatch at 0 expected "
                            "Some(({}, \"alice\", {})), found Some(({}, \"blice\", {}))",
                            db_->person, id(0), db_->person, id(0)),
                fmt::format("node timestamp index mismatch: expected 5 entries, found 5; first mismatch at 0 expected "
                            "Some(({}, 1000, {})), found Some(({}, 999, {}))",
                            db_->person, id(0), db_->person, id(0)),
            }));
}

// The three patches each make their index unreadable rather than mismatched, and each error names
// the place it was found.
TEST_F(ScrubNodesTest, StructuralIndexErrorsNameTheirOffsets) {
  // A key that is not UTF-8, a label posting list out of order, and a timestamp count beyond the payload.
  const auto key_entry = read_component_le<std::uint64_t>(segment_, kKeyIndex, 8);
  patch_component(segment_, kKeyIndex, key_entry + 14, {0xff});
  // Offset 40 is the first posting, right after the two-row table. Giving it the largest u64 value
  // puts it after every later posting.
  patch_component(segment_, kLabelIndex, 40, le_bytes<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  // The entry count becomes 1000. The scrub then needs the range 8 + 1000 * 20 = 20008 bytes,
  // while the real payload holds 8 + 5 * 20 = 108.
  patch_component(segment_, kTimestampIndex, 0, le_bytes<std::uint64_t>(1000));

  EXPECT_EQ(details(scrub()),
            (std::vector<std::string>{
                "cannot read node label index for semantic scrub: corrupt record: node label index posting for "
                "label_id " +
                    std::to_string(db_->person) + " must be sorted ascending and unique",
                fmt::format("cannot read node key index for semantic scrub: corrupt record: invalid UTF-8 in node key "
                            "index at offset {}",
                            key_entry + 14),
                "cannot read node timestamp index for semantic scrub: corrupt record: node timestamp index entries "
                "[8, 20008) exceed payload length 108",
            }));
}

TEST_F(ScrubNodesTest, RowsAndRecordsAreComparedFieldByField) {
  // The u64 at offset 16 is where the fixed-width rows begin. In row 0, updated_at sits at +20 and
  // weight at +28.
  const auto fixed = read_component_le<std::uint64_t>(segment_, kNodeMetadata, 16);
  // Row 0: a weight of 2 (the record says 1) and an updated_at of 5 (the record says 1000). The expected
  // timestamp entries follow the row, so the index, which follows the record, disagrees too.
  patch_component(segment_, kNodeMetadata, fixed + 28, le_bytes<float>(2.0f));
  patch_component(segment_, kNodeMetadata, fixed + 20, le_bytes<std::int64_t>(5));

  EXPECT_EQ(details(scrub()),
            (std::vector<std::string>{
                fmt::format("node {} record updated_at 1000 does not match metadata updated_at 5", id(0)),
                fmt::format("node {} record weight 1 does not match metadata weight 2", id(0)),
                fmt::format("node timestamp index mismatch: expected 5 entries, found 5; first mismatch at 0 expected "
                            "Some(({}, 5, {})), found Some(({}, 1000, {}))",
                            db_->person, id(0), db_->person, id(0)),
            }));
}

// The node record count is set to 7, which no longer matches the manifest's node_count of 5.
TEST_F(ScrubNodesTest, ARecordIndexThatDisagreesWithTheManifestStopsTheScrub) {
  patch_component(segment_, kNodeRecords, 0, le_bytes<std::uint64_t>(7));
  const auto found = details(scrub());
  ASSERT_EQ(found.size(), 1u);
  // Opening the segment or reading its id index refuses the count; either way nothing else is compared.
  EXPECT_TRUE(found[0].starts_with("cannot open segment for node semantic scrub: ") ||
              found[0] ==
                  "cannot read node record index for semantic scrub: corrupt record: node records count 7 "
                  "does not match segment manifest node_count 5")
      << found[0];
}

TEST_F(ScrubNodesTest, PropertySidecarsAreComparedWithTheRecords) {
  const ComponentKind eq = ComponentKind::indexed(ComponentVariant::NodePropertyEqualityIndex, db_->equality_index);
  const ComponentKind range = ComponentKind::indexed(ComponentVariant::NodePropertyRangeIndex, db_->range_index);
  // Equality: three groups (1 and 1.0 share one, "x", NaN); give the first single-id group another id.
  const auto groups = read_component_le<std::uint64_t>(segment_, eq, 0);
  ASSERT_EQ(groups, 3u);
  for (std::uint64_t g = 0; g < groups; ++g) {
    if (read_component_le<std::uint32_t>(segment_, eq, 24 + 20 * g) == 1) {
      // Only the first id of the first single-id group is overwritten. The group count and group
      // order stay valid, so the result is a mismatch, not a read error.
      patch_component(segment_, eq, read_component_le<std::uint64_t>(segment_, eq, 16 + 20 * g),
                      le_bytes<std::uint64_t>(999999));
      break;
    }
  }
  // Range: two entries (1 and 1.0 share a key; the string and the NaN have none); re-point the second.
  ASSERT_EQ(read_component_le<std::uint64_t>(segment_, range, 0), 2u);
  // Offset 64 holds the node id of the second range entry. That is why the mismatch appears at
  // index 1, expecting id(1) and finding 999999.
  patch_component(segment_, range, 64, le_bytes<std::uint64_t>(999999));

  const auto found = details(scrub());
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  const std::string eq_prefix =
      fmt::format("declared node-property equality index {} mismatch: expected 3 entries, found 3; first mismatch at ",
                  db_->equality_index);
  EXPECT_TRUE(found[0].starts_with(eq_prefix)) << found[0];
  // The found side of the equality mismatch ends with the patched id list.
  EXPECT_NE(found[0].find(", [999999]))"), std::string::npos) << found[0];
  const std::string range_prefix = fmt::format(
      "declared node-property range index {} mismatch: expected 2 entries, found 2; first mismatch at 1 expected "
      "Some((NumericRangeSortKey([2, ",
      db_->range_index);
  EXPECT_TRUE(found[1].starts_with(range_prefix)) << found[1];
  EXPECT_NE(found[1].find(fmt::format("]), {})), found Some((NumericRangeSortKey([2, ", id(1))), std::string::npos)
      << found[1];
  EXPECT_TRUE(found[1].ends_with("]), 999999))")) << found[1];
}

TEST_F(ScrubNodesTest, AnEqualityGroupWithoutIdsIndexesNothing) {
  // Move the node with v = "x" to the Other label in its metadata row: it no longer belongs in the
  // equality index, whose "x" group still lists it.
  const auto label_offsets = read_component_le<std::uint64_t>(segment_, kNodeMetadata, 24);
  const auto label_ids = read_component_le<std::uint64_t>(segment_, kNodeMetadata, 32);
  // Index 2 picks the token for the third node, id(2), which holds v = "x". Its label id is then
  // rewritten in place.
  const auto token = read_component_le<std::uint64_t>(segment_, kNodeMetadata, label_offsets + 8 * 2);
  patch_component(segment_, kNodeMetadata, label_ids + 4 * token, le_bytes<LabelId>(db_->other));
  // Each call runs a fresh scrub, so it sees patches made after the lambda was defined.
  const auto equality_findings = [&] {
    std::vector<std::string> out;
    for (const auto& d : details(scrub())) {
      if (d.starts_with("declared node-property equality index")) out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(equality_findings().size(), 1u);

  // Emptying that group, as a compaction that reuses sidecars does for values whose nodes all went, leaves
  // an index that lists exactly the expected nodes.
  const ComponentKind eq = ComponentKind::indexed(ComponentVariant::NodePropertyEqualityIndex, db_->equality_index);
  const auto groups = read_component_le<std::uint64_t>(segment_, eq, 0);
  bool emptied = false;
  for (std::uint64_t g = 0; g < groups && !emptied; ++g) {
    const auto ids = read_component_le<std::uint64_t>(segment_, eq, 16 + 20 * g);
    // The group to empty is the one whose single id is id(2). Only its count is set to zero, and
    // the id bytes stay where they are.
    if (read_component_le<std::uint32_t>(segment_, eq, 24 + 20 * g) == 1 &&
        read_component_le<std::uint64_t>(segment_, eq, ids) == id(2)) {
      patch_component(segment_, eq, 24 + 20 * g, le_bytes<std::uint32_t>(0));
      emptied = true;
    }
  }
  ASSERT_TRUE(emptied);
  EXPECT_EQ(equality_findings(), std::vector<std::string>{});
  // The row itself is still reported.
  EXPECT_EQ(details(scrub()).front(),
            fmt::format("node {} record labels NodeLabelSet([{}]) do not match metadata labels NodeLabelSet([{}])",
                        id(2), db_->person, db_->other));
}

TEST_F(ScrubNodesTest, AnUnreadableSidecarIsOneFindingAndTheOthersAreStillChecked) {
  const ComponentKind range = ComponentKind::indexed(ComponentVariant::NodePropertyRangeIndex, db_->range_index);
  // The entry count of 3 no longer fits the payload of two entries, so the range index cannot be
  // read.
  patch_component(segment_, range, 0, le_bytes<std::uint64_t>(3));
  const auto found = details(scrub());
  // The equality sidecar is untouched and still consistent, so this read error is the only
  // finding.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with(fmt::format(
      "cannot read declared node-property range index {} for semantic scrub: corrupt record: ", db_->range_index)))
      << found[0];
}

// Each case edits its own copy of the shared manifest, so no change leaks into the next case.
// Expected is a function because it reads fixture ids at run time.
TEST_F(ScrubNodesTest, TheManifestDecidesWhatIsChecked) {
  struct Case {
    const char* name;
    std::function<void(ManifestState&)> change;
    std::function<std::vector<std::string>()> expected;
  };
  const std::vector<Case> cases{
      {"labels missing from the catalogue are reported, and the index still matches",
       [](ManifestState& m) { m.node_label_tokens.erase("Other"); },
       [&] {
         return std::vector<std::string>{fmt::format(
             "node {} references node label_id {} that is absent from the manifest catalog", id(4), db_->other)};
       }},
      {"a Ready declaration without a sidecar",
       [&](ManifestState& m) {
         m.secondary_indexes.push_back(
             SecondaryIndexManifestEntry{.index_id = 99,
                                         .target = {SecondaryIndexTarget::NodeProperty{db_->person, "w"}},
                                         .kind = SecondaryIndexKind::Equality,
                                         .state = SecondaryIndexState::Ready,
                                         .last_error = std::nullopt});
       },
       [] { return std::vector<std::string>{"declared node-property equality index 99 sidecar is missing"}; }},
      {"declarations that are not Ready are not checked",
       [](ManifestState& m) {
         // Failed and Building declarations are skipped entirely. That includes index 98, which
         // has no sidecar at all.
         for (auto& entry : m.secondary_indexes) entry.state = SecondaryIndexState::Failed;
         m.secondary_indexes.push_back(
             SecondaryIndexManifestEntry{.index_id = 98,
                                         .target = {SecondaryIndexTarget::NodeProperty{1, "w"}},
                                         .kind = SecondaryIndexKind::Range,
                                         .state = SecondaryIndexState::Building,
                                         .last_error = std::nullopt});
       },
       [] { return std::vector<std::string>{}; }},
  };
  for (const Case& c : cases) {
    ManifestState manifest = *manifest_;
    c.change(manifest);
    EXPECT_EQ(details(scrub(manifest)), c.expected()) << c.name;
  }
}

// The comparer walks found against expected and reports the first index where they differ. The
// shorter side shows None there: found {1, 2} stops at index 2, expected Some(3), found None.
// Equal sequences give no detail.
TEST(ScrubEntryComparerTest, FindsTheFirstDifferenceOrTheShorterEnd) {
  const std::vector<int> expected{1, 2, 3};
  struct Case {
    std::vector<int> found;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases{
      {{1, 2, 3}, std::nullopt},
      {{1, 2}, "idx mismatch: expected 3 entries, found 2; first mismatch at 2 expected Some(3), found None"},
      {{1, 2, 3, 4}, "idx mismatch: expected 3 entries, found 4; first mismatch at 3 expected None, found Some(4)"},
      {{1, 5, 3, 4}, "idx mismatch: expected 3 entries, found 4; first mismatch at 1 expected Some(2), found Some(5)"},
      {{}, "idx mismatch: expected 3 entries, found 0; first mismatch at 0 expected Some(1), found None"},
  };
  const auto render = [](int v) { return std::to_string(v); };
  for (const Case& c : cases) {
    ScrubEntryComparer<int> comparer(expected);
    for (int v : c.found) comparer.add(v, std::equal_to<>(), render);
    EXPECT_EQ(comparer.finish("idx", render), c.detail);
  }
  // With nothing expected and nothing added, finish reports no mismatch.
  ScrubEntryComparer<int> empty(std::span<const int>{});
  EXPECT_EQ(empty.finish("idx", render), std::nullopt);
}

TEST(ScrubFloatTextTest, ShortestRoundTripWithoutExponent) {
  // Values are printed as the shortest text that round-trips, in plain positional form. 1e10f
  // becomes eleven digits, and denorm_min puts its one significant digit in the 45th decimal
  // place.
  const std::vector<std::pair<float, std::string>> cases{
      {1.0f, "1"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {1e10f, "10000000000"},
      {1e-7f, "0.0000001"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::denorm_min(), "0." + std::string(44, '0') + "1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(scrub_float_text(value), text) << text;
}

}  // namespace
}  // namespace velvaroot
