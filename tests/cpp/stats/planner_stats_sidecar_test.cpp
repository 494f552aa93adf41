// "planner_stats.dat": the envelope bytes, the reader's refusals in their order, the content checks of a
// decoded payload (each section's first failing rule wins), and trimming to the size limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "stats/planner_stats_codec.hpp"
#include "stats/planner_stats_sidecar.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a key whose first byte is `first` and all other bytes zero, so the tests' keys order by
// that byte: buckets with key_of(1) before key_of(5) pass as sorted, and swapped they fail.
PlannerStatsKey key_of(std::uint8_t first) {
  PlannerStatsKey k{};
  k[0] = first;
  return k;
}

// A consistent record of segment 5: 4 nodes (labels 1 and 2), 3 edges of label 7, one index of each kind.
SegmentPlannerStatsV1 valid_stats() {
  // Every count below is chosen to agree with the validator's expectations of segment 5 with 4
  // nodes and 3 edges, so that each case in the table breaks exactly one rule.
  SegmentPlannerStatsV1 s;
  s.segment_id = 5;
  s.node_count = 4;
  s.edge_count = 3;
  s.general_property_sampled_node_count = 4;
  s.node_id_sample = {1, 2, 3, 4};
  // Label 1 covers 3 nodes and label 2 covers 1, so the label counts sum to the node count of 4 as
  // single-label stats require.
  s.node_label_stats = {{1, 3, 1, 3, 10, 30}, {2, 1, 4, 4, 40, 40}};
  // Each label's timestamp bucket counts sum to its node count: 1+1+1 = 3 for label 1 and 1 for
  // label 2.
  s.timestamp_stats = {{1, 3, 10, 30, {{10, 1}, {20, 1}, {30, 1}}}, {2, 1, 40, 40, {{40, 1}}}};
  PropertyPlannerStats p;
  p.label_id = 1;
  p.prop_key = "age";
  // Present values split into 1 null and 2 ints, so the value-kind counts sum to present_count 3.
  p.present_count = 3;
  p.null_count = 1;
  p.value_kind_counts.null_count = 1;
  p.value_kind_counts.int_count = 2;
  p.exact_distinct_count = 2;
  p.top_values = {{9, 2}, {4, 1}};
  // The summary's bucket counts 1+1 equal its leading count of 2; the "property buckets" case
  // raises one of them to get a sum of 3.
  p.numeric_summaries = {{2, key_of(2), key_of(3), {{key_of(2), 1}, {key_of(3), 1}}}};
  s.property_stats = {p};
  const auto declared = [](std::uint64_t id, std::uint8_t target, std::uint8_t kind, std::uint32_t label,
                           std::string key, std::uint64_t ff = 0, std::uint16_t fc = 0) {
    DeclaredIndexStatsFingerprint d;
    d.index_id = id;
    d.target = target;
    d.kind = kind;
    d.target_label_id = label;
    d.prop_key = std::move(key);
    d.field_fingerprint = ff;
    d.field_count = fc;
    return d;
  };
  // Three declarations, one for each of the equality, range and compound entries below; each entry
  // must find a declaration with its id and matching fields.
  s.declared_indexes = {declared(10, 0, 0, 1, "age"), declared(11, 1, 1, 7, "w"), declared(12, 2, 1, 1, "", 99, 2)};
  // Postings 3 stay within label 1's 3 nodes, and the top hashes are sorted by count descending (9
  // with 2, then 4 with 1).
  s.equality_index_stats = {{10, 1, "age", 3, 2, 2, {{9, 2}, {4, 1}}, true}};
  // Edge label 7's 3 entries equal the bucket sum 1+2; the bound on entries comes from the type-7
  // adjacency entry.
  s.range_index_stats = {{11, 7, "w", 3, key_of(1), key_of(5), {{key_of(1), 1}, {key_of(5), 2}}, true}};
  CompoundIndexPlannerStats c;
  c.index_id = 12;
  c.target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  c.target_label_id = 1;
  c.kind = PlannerStatsDeclaredIndexKind::Range;
  c.field_fingerprint = 99;
  c.field_count = 2;
  c.total_postings = 3;
  c.distinct_full_keys = 2;
  // Distinct prefixes (2) may not exceed distinct_full_keys (2); the "compound prefix" case raises
  // them to 3.
  c.prefix_stats = {{1, 2, 2, {}}};
  c.range_stats = {{1, 1, 2, key_of(1), key_of(2), {{key_of(1), 1}, {key_of(2), 1}}}};
  s.compound_index_stats = {c};
  // A global outgoing entry, a type-7 outgoing entry and a global incoming entry; the global
  // totals must match the edge count 3, and a direction/type pair may not repeat.
  s.adjacency_stats = {{PlannerStatsDirection::Outgoing, std::nullopt, 2, 3, 1, 2, 1, 2, 2, {{1, 2}, {2, 1}}},
                       {PlannerStatsDirection::Outgoing, 7, 2, 3, 1, 2, 1, 2, 2, {{1, 2}}},
                       {PlannerStatsDirection::Incoming, std::nullopt, 3, 3, 1, 1, 1, 1, 1, {}}};
  return s;
}

PlannerStatsCheck validate(const SegmentPlannerStatsV1& s) {
  // Fixes the expected segment id, node count and edge count to the values valid_stats was built
  // for.
  return planner_stats_validate(s, 5, 4, 3);
}

TEST(PlannerStatsChecks, ValidRecordPassesAndEachRuleReportsItsMessage) {
  // The unmodified record must pass before any single mutation is meaningful.
  ASSERT_EQ(validate(valid_stats()), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(SegmentPlannerStatsV1&)> mutate;
    std::string error;
  };
  const std::vector<Case> cases{
      {"version", [](auto& s) { s.format_version = 1; }, "planner stats payload version mismatch: 1"},
      {"segment id", [](auto& s) { s.segment_id = 8; }, "planner stats segment id mismatch: expected 5, got 8"},
      {"node count", [](auto& s) { s.node_count = 3; }, "planner stats node count mismatch: expected 4, got 3"},
      {"partial complete sample", [](auto& s) { s.general_property_sampled_node_count = 3; },
       "planner stats complete property section has partial sample count"},
      {"sample too large",
       [](auto& s) {
         // Five sampled ids in a record with four nodes.
         s.node_id_sample = {1, 2, 3, 4, 5};
       },
       "planner stats node id sample exceeds allowed size"},
      {"sample unsorted",
       [](auto& s) {
         s.node_id_sample = {5, 4};
       },
       "planner stats node id sample is not sorted"},
      {"zero label", [](auto& s) { s.node_label_stats[1].node_count = 0; },
       "planner stats label 2 has zero node count"},
      {"label twice", [](auto& s) { s.node_label_stats[1].label_id = 1; },
       "planner stats label 1 appears more than once"},
      {"label ids half present", [](auto& s) { s.node_label_stats[0].max_node_id.reset(); },
       "planner stats node label id bounds are inconsistent"},
      {"timestamp unknown label", [](auto& s) { s.timestamp_stats[1].label_id = 9; },
       "planner stats timestamp section references unknown label 9"},
      {"timestamp buckets unsorted", [](auto& s) { s.timestamp_stats[0].buckets[1].upper_ms = 5; },
       "planner stats timestamp buckets are not sorted"},
      {"timestamp sum", [](auto& s) { s.timestamp_stats[0].buckets[0].count = 0; },
       "planner stats timestamp buckets sum to 2, expected 3"},
      {"property unknown label", [](auto& s) { s.property_stats[0].label_id = 9; },
       "planner stats property age references unknown label 9"},
      {"property kinds", [](auto& s) { s.property_stats[0].value_kind_counts.int_count = 1; },
       "planner stats property age value-kind counts sum to 2, expected 3"},
      {"property top ties by hash",
       [](auto& s) {
         // Equal counts are ordered by ascending hash, and a repeated hash is accepted, so this
         // list passes (empty expected message).
         s.property_stats[0].top_values = {{1, 1}, {4, 1}, {4, 1}};
       },
       ""},
      {"property top unsorted",
       [](auto& s) {
         // Counts must be non-increasing; a count of 2 after counts of 1 fails.
         s.property_stats[0].top_values = {{9, 1}, {4, 1}, {3, 2}};
       },
       "planner stats property top values are not deterministically sorted"},
      {"property numeric bounds", [](auto& s) { s.property_stats[0].numeric_summaries[0].max_key.reset(); },
       "planner stats property numeric bounds are inconsistent"},
      {"property buckets", [](auto& s) { s.property_stats[0].numeric_summaries[0].buckets[0].count = 2; },
       "planner stats range buckets sum to 3, expected 2"},
      {"declared twice", [](auto& s) { s.declared_indexes[1].index_id = 10; },
       "planner stats declaration 10 appears more than once"},
      {"equality undeclared", [](auto& s) { s.declared_indexes.erase(s.declared_indexes.begin()); },
       "planner stats equality index 10 has no declaration"},
      {"equality mismatch", [](auto& s) { s.equality_index_stats[0].prop_key = "agE"; },
       "planner stats equality index 10 declaration mismatch"},
      {"equality over target", [](auto& s) { s.equality_index_stats[0].total_postings = 4; },
       "planner stats equality index 10 postings exceed target count"},
      {"equality heavy hitters",
       [](auto& s) {
         // Counts tie at 2, so hash 4 must come before hash 9.
         s.equality_index_stats[0].top_value_hashes = {{9, 2}, {4, 2}};
       },
       "planner stats equality heavy hitters are not deterministically sorted"},
      {"range edge target count", [](auto& s) { s.range_index_stats[0].total_entries = 4; },
       "planner stats range index 11 entries exceed target count"},
      {"range bounds", [](auto& s) { s.range_index_stats[0].min_key = key_of(9); },
       "planner stats range index bounds are inconsistent"},
      {"range buckets empty", [](auto& s) { s.range_index_stats[0].buckets.clear(); }, ""},
      {"range buckets unsorted",
       [](auto& s) { std::swap(s.range_index_stats[0].buckets[0], s.range_index_stats[0].buckets[1]); },
       "planner stats range buckets are not sorted"},
      // The edge count of an edge index's label comes from the adjacency section; emptied, it is 0.
      {"range without adjacency", [](auto& s) { s.adjacency_stats.clear(); },
       "planner stats range index 11 entries exceed target count"},
      {"compound mismatch", [](auto& s) { s.compound_index_stats[0].field_fingerprint = 98; },
       "planner stats compound index 12 declaration mismatch"},
      {"compound prefix", [](auto& s) { s.compound_index_stats[0].prefix_stats[0].distinct_prefixes = 3; },
       "planner stats compound index 12 prefix distinct count exceeds full keys"},
      {"compound range bounds", [](auto& s) { s.compound_index_stats[0].range_stats[0].min_key.reset(); },
       "planner stats compound range bounds are inconsistent"},
      {"adjacency repeat", [](auto& s) { s.adjacency_stats[2].direction = PlannerStatsDirection::Outgoing; },
       "planner stats adjacency section repeats a direction/type"},
      {"adjacency global total",
       [](auto& s) { s.adjacency_stats[2].source_node_count = s.adjacency_stats[2].total_edges = 2; },
       "planner stats global adjacency total does not match edge count"},
      {"adjacency fanout", [](auto& s) { s.adjacency_stats[0].min_fanout = 0; },
       "planner stats adjacency fanout summary is inconsistent"},
      {"adjacency hub", [](auto& s) { s.adjacency_stats[0].top_hubs[0].count = 3; },
       "planner stats adjacency hub sample is inconsistent"},
  };
  // Each case starts from a fresh valid record; an empty expected string means the mutated record
  // still passes.
  for (const Case& c : cases) {
    SegmentPlannerStatsV1 s = valid_stats();
    c.mutate(s);
    EXPECT_EQ(validate(s).value_or(""), c.error) << c.name;
  }
}

TEST(PlannerStatsChecks, LabelCountsAreBoundedByTenLabelsPerNode) {
  SegmentPlannerStatsV1 s;
  s.node_count = 1;
  // One node carrying ten labels gives a label-count sum of 10, the upper bound of ten times
  // node_count.
  for (std::uint32_t l = 1; l <= 10; ++l) s.node_label_stats.push_back({l, 1, 1, 1, 0, 0});
  EXPECT_TRUE(planner_stats_validate_labels(s));
  // An eleventh label pushes the sum to 11, above 10 × 1.
  s.node_label_stats.push_back({11, 1, 1, 1, 0, 0});
  EXPECT_EQ(planner_stats_validate_labels(s).error(),
            "planner stats label counts sum to 11, expected between 1 and 10");
  // With a single label entry the sum must equal node_count exactly, not merely fall within the
  // range.
  s.node_label_stats.resize(1);
  s.node_count = 2;
  EXPECT_EQ(planner_stats_validate_labels(s).error(),
            "planner stats label counts sum to 1, expected 2 for single-label stats");
  // Ten times this count is 18446744073709551620, past UINT64_MAX, so computing the bound itself
  // fails.
  s.node_count = 1844674407370955162ULL;
  s.node_label_stats = {{1, s.node_count, 1, 1, 0, 0}};
  EXPECT_EQ(planner_stats_validate_labels(s).error(), "planner stats label count bound overflow");
  // Ten times this count is 18446744073709551610, which still fits in 64 bits, so the bound is
  // computed and the single label matches.
  s.node_count = 1844674407370955161ULL;
  s.node_label_stats = {{1, s.node_count, 1, 1, 0, 0}};
  EXPECT_TRUE(planner_stats_validate_labels(s));
}

// A sidecar whose adjacency section was trimmed away still bounds its edge indexes, by the segment's edge
// count: the encoder's own output must read back.
TEST(PlannerStatsChecks, TrimmedAdjacencyStillBoundsEdgeIndexes) {
  SegmentPlannerStatsV1 s = valid_stats();
  s.adjacency_stats.clear();
  // Without adjacency and without the truncated flag, label 7's edge count is 0, so 3 entries are
  // too many.
  EXPECT_EQ(validate(s).value_or(""), "planner stats range index 11 entries exceed target count");
  s.truncated = true;
  // Once truncated is set, the missing adjacency falls back to the segment's edge count of 3,
  // which the 3 entries meet.
  EXPECT_EQ(validate(s), std::nullopt);
  s.range_index_stats[0].total_entries = 4;
  // Buckets are cleared so that the bucket-sum rule (empty lists pass) does not report first, and
  // the 4 entries against 3 edges are what fails.
  s.range_index_stats[0].buckets.clear();
  EXPECT_EQ(validate(s).value_or(""), "planner stats range index 11 entries exceed target count");

  // End to end: trimming that empties the adjacency section yields a sidecar that reads back.
  const SegmentPlannerStatsV1 big = valid_stats();
  SegmentPlannerStatsV1 without_adjacency = big;
  without_adjacency.adjacency_stats.clear();
  auto small = planner_stats_serialize(without_adjacency);
  ASSERT_TRUE(small);
  // Fits only once the adjacency section is gone (step 3).
  auto trimmed = planner_stats_sidecar_encode(big, {small->size(), 1u << 20});
  // The outer value reports encoder success; the inner optional is empty when the sidecar is
  // dropped.
  ASSERT_TRUE(trimmed && *trimmed);
  const PlannerStatsReadOutcome read = planner_stats_sidecar_read(**trimmed, 5, 4, 3);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_TRUE(read.stats->adjacency_stats.empty());
  EXPECT_EQ(read.stats->range_index_stats.size(), 1u);
}

TEST(PlannerStatsChecks, FirstFailingSectionWins) {
  // Broken equality, range and adjacency sections: the equality message is the one reported.
  SegmentPlannerStatsV1 s = valid_stats();
  // A group count of 4 exceeds the 3 postings; the range and adjacency breaks that follow would
  // each fail on their own, yet the equality section is checked before them.
  s.equality_index_stats[0].value_group_count = 4;
  s.range_index_stats[0].min_key = key_of(9);
  s.adjacency_stats[0].min_fanout = 0;
  EXPECT_EQ(validate(s).value_or(""), "planner stats equality index 10 group count exceeds postings");
}

TEST(PlannerStatsChecks, SharedListChecks) {
  // 33 entries is over the list cap, which is checked before order or sum.
  std::vector<ValueFrequency> many(33, ValueFrequency{1, 0});
  EXPECT_EQ(planner_stats_validate_sum(many, 100, "x").value_or(""), "planner stats x exceed cap");
  // Equal counts must be in ascending hash order, so 9 before 3 fails.
  EXPECT_EQ(planner_stats_validate_sum(std::vector<ValueFrequency>{{9, 4}, {3, 4}}, 100, "x").value_or(""),
            "planner stats x are not deterministically sorted");
  EXPECT_EQ(
      planner_stats_validate_sum(std::vector<ValueFrequency>{{1, UINT64_MAX}, {2, 1}}, UINT64_MAX, "x").value_or(""),
      "planner stats x overflow");
  // For this check the limit is a ceiling: 6+5 = 11 fails against 10, while 6+4 = 10 passes.
  EXPECT_EQ(planner_stats_validate_sum(std::vector<ValueFrequency>{{1, 6}, {2, 5}}, 10, "x").value_or(""),
            "planner stats x sum to 11, exceeds 10");
  EXPECT_EQ(planner_stats_validate_sum(std::vector<ValueFrequency>{{1, 6}, {2, 4}}, 10, "x"), std::nullopt);
  // An empty bucket list passes whatever total is expected.
  EXPECT_EQ(planner_stats_validate_range_buckets({}, 10), std::nullopt);
  EXPECT_EQ(
      planner_stats_validate_range_buckets(std::vector<RangeBucket>{{key_of(1), 4}, {key_of(1), 5}}, 10).value_or(""),
      "planner stats range buckets sum to 9, expected 10");
}

// ---- Envelope -------------------------------------------------------------------------------------------

SegmentPlannerStatsV1 empty_stats() {
  SegmentPlannerStatsV1 s;
  s.segment_id = 1;
  return s;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Writes v in little-endian order, matching the envelope's length and crc fields.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(PlannerStatsSidecar, EnvelopeBytes) {
  auto sidecar = planner_stats_serialize(empty_stats());
  ASSERT_TRUE(sidecar);
  // 28 header bytes plus a 29-byte payload for the empty record.
  ASSERT_EQ(sidecar->size(), 57u);
  // The payload starts right after the 28-byte header.
  const Bytes payload(sidecar->begin() + 28, sidecar->end());
  Crc32Hasher crc;
  crc.update(payload);
  // The bytes are the magic, version 2 at offset 8, the payload length 0x1d (29) at offset 12 and
  // zeros elsewhere; the crc slot at offset 20 is filled in next, and the reserved field at 24
  // stays zero.
  Bytes want{'V', 'R', 'P', 'S', 'T', '0', '1', 0, 2, 0, 0, 0, 0x1d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put_u32(want, 20, crc.crc());
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(*sidecar, want);

  const PlannerStatsReadOutcome read = planner_stats_sidecar_read(*sidecar, 1, 0, 0);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  // Round trip: the decoded record equals the one serialized.
  EXPECT_EQ(*read.stats, empty_stats());
}

TEST(PlannerStatsSidecar, ReaderRefusesInCheckOrder) {
  auto good = planner_stats_serialize(empty_stats());
  ASSERT_TRUE(good);
  // Copies the good sidecar and applies one change, so each case differs from a valid file in a
  // known way.
  const auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = *good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes sidecar;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"short", Bytes(27, 0), "planner stats sidecar is shorter than envelope"},
      {"magic", with([](Bytes& b) { b[7] = '!'; }), "planner stats sidecar has bad magic"},
      // The version is refused before the length and checksum are looked at.
      {"version", with([](Bytes& b) {
         // The appended byte also breaks the length, which shows that the version is checked
         // before the length.
         b[8] = 3;
         b.push_back(0);
       }),
       "unsupported planner stats version 3"},
      {"length short", with([](Bytes& b) { b[12] = 0x1c; }),
       "planner stats payload length mismatch: header=28, actual=29"},
      {"trailing bytes", with([](Bytes& b) { b.push_back(0); }),
       "planner stats payload length mismatch: header=29, actual=30"},
      // Reserved before checksum: both are wrong here.
      {"reserved", with([](Bytes& b) {
         b[24] = 1;
         // Offset 40 lies inside the payload, so this flip also breaks the crc.
         b[40] ^= 1;
       }),
       "planner stats sidecar reserved field is nonzero"},
      {"crc", with([](Bytes& b) { b[40] ^= 1; }), "planner stats payload crc mismatch"},
      {"empty payload",
       [] {
         // A bare header with length and crc fields left zero passes the envelope checks, so the
         // failure comes from decoding the empty payload.
         Bytes b{'V', 'R', 'P', 'S', 'T', '0', '1', 0, 2};
         b.resize(28, 0);
         return b;
       }(),
       "IO error while reading marker: failed to fill whole buffer"},
      {"content", *good, "planner stats segment id mismatch: expected 2, got 1"},
  };
  for (const Case& c : cases) {
    // Only the content case expects segment 2, so a well-formed sidecar for segment 1 fails on its
    // content.
    const std::uint64_t segment = std::string(c.name) == "content" ? 2 : 1;
    const PlannerStatsReadOutcome read = planner_stats_sidecar_read(c.sidecar, segment, 0, 0);
    EXPECT_EQ(read.state, PlannerStatsReadOutcome::State::Failed) << c.name;
    EXPECT_EQ(read.failure, c.failure) << c.name;
  }
  // No bytes at all means no sidecar (Absent), not a failure.
  EXPECT_EQ(planner_stats_sidecar_read({}, 1, 0, 0).state, PlannerStatsReadOutcome::State::Absent);
  // The hard cap counts the whole sidecar: at the cap it is read, one byte above it is refused by length.
  EXPECT_EQ(planner_stats_sidecar_read(*good, 1, 0, 0, good->size()).state, PlannerStatsReadOutcome::State::Loaded);
  EXPECT_EQ(planner_stats_sidecar_read(*good, 1, 0, 0, good->size() - 1).failure,
            "planner stats sidecar exceeds hard cap: 57 bytes");
}

// A record whose trimmable parts are large: general properties with top values and buckets, hubs.
SegmentPlannerStatsV1 trimmable_stats() {
  // Segment 1 with one node and one edge, matching the reads below that pass 1, 1, 1.
  SegmentPlannerStatsV1 s = empty_stats();
  s.node_count = 1;
  s.general_property_sampled_node_count = 1;
  s.node_label_stats = {{1, 1, 1, 1, 0, 0}};
  for (int i = 0; i < 40; ++i) {
    PropertyPlannerStats p;
    p.label_id = 1;
    p.prop_key = "general_" + std::to_string(i);
    // General properties are the ones the first trimming step drops; the declared one inserted at
    // the front survives it.
    p.tracked_reason = PropertyStatsTrackedReason::GeneralTopProperty;
    s.property_stats.push_back(p);
  }
  PropertyPlannerStats declared;
  declared.label_id = 1;
  declared.prop_key = "declared";
  declared.tracked_reason = PropertyStatsTrackedReason::DeclaredEquality;
  // Top values on a declared property are only cleared by a later trimming step.
  declared.top_values = {{1, 0}, {2, 0}};
  s.property_stats.insert(s.property_stats.begin(), declared);
  s.edge_count = 1;
  // A single global outgoing entry whose total matches edge_count 1; a later step empties the
  // adjacency section.
  s.adjacency_stats = {{PlannerStatsDirection::Outgoing, std::nullopt, 1, 1, 1, 1, 1, 1, 1, {{1, 1}}}};
  return s;
}

std::size_t encoded_size(const SegmentPlannerStatsV1& s) {
  auto bytes = planner_stats_serialize(s);
  EXPECT_TRUE(bytes);
  // Returns 0 when serialization fails, with the failure already recorded by EXPECT_TRUE.
  return bytes ? bytes->size() : 0;
}

TEST(PlannerStatsSidecar, TrimmingStopsAtTheFirstStepThatFits) {
  const SegmentPlannerStatsV1 full = trimmable_stats();
  const std::size_t full_size = encoded_size(full);

  // At the threshold nothing changes, not even the flag.
  auto untouched = planner_stats_sidecar_encode(full, {full_size, full_size});
  ASSERT_TRUE(untouched && *untouched);
  auto read = planner_stats_sidecar_read(**untouched, 1, 1, 1);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_FALSE(read.stats->truncated);
  EXPECT_EQ(*read.stats, full);

  // One byte less: the general properties go, and that is enough.
  auto trimmed = planner_stats_sidecar_encode(full, {full_size - 1, full_size});
  ASSERT_TRUE(trimmed && *trimmed);
  read = planner_stats_sidecar_read(**trimmed, 1, 1, 1);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_TRUE(read.stats->truncated);
  ASSERT_EQ(read.stats->property_stats.size(), 1u);
  EXPECT_EQ(read.stats->property_stats[0].prop_key, "declared");
  EXPECT_EQ(read.stats->adjacency_stats, full.adjacency_stats);

  // Nothing fits: every step runs; the last encoding is kept under the hard cap, dropped above it.
  auto last = planner_stats_sidecar_encode(full, {1, full_size});
  ASSERT_TRUE(last && *last);
  read = planner_stats_sidecar_read(**last, 1, 1, 1);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_TRUE(read.stats->adjacency_stats.empty());
  EXPECT_TRUE(read.stats->property_stats[0].top_values.empty());
  // A hard cap of 40 bytes rejects the last encoding, so encoding succeeds but yields no sidecar.
  auto none = planner_stats_sidecar_encode(full, {1, 40});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Steps that find nothing to trim leave `truncated` as built.
  auto plain = planner_stats_sidecar_encode(empty_stats(), {1, 1000});
  ASSERT_TRUE(plain && *plain);
  read = planner_stats_sidecar_read(**plain, 1, 0, 0);
  ASSERT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << read.failure;
  EXPECT_FALSE(read.stats->truncated);
}

}  // namespace
}  // namespace velvaroot
