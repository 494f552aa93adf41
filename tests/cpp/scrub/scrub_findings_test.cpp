// Scrub report arithmetic: failed units are distinct component_kind texts, checked is ok plus failed, the
// log totals sum the generations, and durations truncate to whole milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/manifest/manifest_records.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {
namespace {

using Kind = ComponentScrubFindingKind;

// Only component_kind varies between findings built here; the detail and the IoError kind are
// fixed, so the counting tests below depend on that text alone.
ComponentScrubFinding finding(std::string component_kind) {
  return {std::move(component_kind), "detail", Kind::IoError};
}

// Each case checks the distinct-text count, then adds the same segment twice. With "NodeRecords"
// and "segment" that gives checked 2 * (5 + 2) = 14, ok 10, failed 4 and bytes 200. The failed
// count is taken per added segment, so the same text in two segments counts twice.
TEST(ScrubFindingsTest, FailedUnitsAreDistinctComponentKindTexts) {
  struct Case {
    std::vector<std::string> kinds;
    std::uint64_t failed;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"NodeRecords", "NodeRecords", "NodeRecords"}, 1},
      {{"NodeRecords", "segment", "NodeRecords"}, 2},
      // Texts are compared byte for byte: an index id makes another unit.
      {{"NodePropertyEqualityIndex { index_id: 1 }", "NodePropertyEqualityIndex { index_id: 2 }", "NodeSemantic"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<ComponentScrubFinding> findings;
    for (const std::string& k : c.kinds) findings.push_back(finding(k));
    EXPECT_EQ(scrub_failed_component_count(findings), c.failed);

    SegmentScrubResult segment{.segment_id = 1, .components_ok = 5, .bytes_digested = 100, .findings = findings};
    ScrubComponentTotals totals;
    // The same segment is added twice on purpose, so every expected total is double a single
    // segment's figure.
    totals.add_segment(segment);
    totals.add_segment(segment);
    EXPECT_EQ(totals, (ScrubComponentTotals{
                          .checked = 2 * (5 + c.failed), .ok = 10, .failed = 2 * c.failed, .bytes_digested = 200}));
  }
}

// Segment and orphan results feed the same totals. Checked is 3 + 1 + 2 + 2 = 8, ok is 3 + 2 = 5
// and failed is 1 + 2 = 3, because the orphan's two distinct texts are two units. Bytes are 10 + 7
// = 17.
TEST(ScrubFindingsTest, ReportTotalsCombineSegmentsOrphansAndLogs) {
  ScrubComponentTotals totals;
  totals.add_segment({.segment_id = 1, .components_ok = 3, .bytes_digested = 10, .findings = {finding("segment")}});
  totals.add_orphan({.segment_id = 9,
                     .path = "segments/seg_0009",
                     .components_ok = 2,
                     .bytes_digested = 7,
                     .semantic_checks_skipped = true,
                     .findings = {finding("NodeRecords"), finding("EdgeRecords")}});
  DatabaseScrubReport report;
  // set_totals copies the component figures into the report; the WAL figures come separately from
  // sum_wal_totals.
  report.set_totals(totals);
  report.wal_generations.resize(2);
  report.wal_generations[0].records_checked = 4;
  report.wal_generations[0].bytes_checked = 100;
  report.wal_generations[1].records_checked = 1;
  report.wal_generations[1].bytes_checked = 30;
  // This is called only after both generations are filled, giving 4 + 1 = 5 records and 100 + 30 =
  // 130 bytes.
  report.sum_wal_totals();
  EXPECT_EQ(report.total_components_checked, 8u);
  EXPECT_EQ(report.total_components_ok, 5u);
  EXPECT_EQ(report.total_components_failed, 3u);
  EXPECT_EQ(report.total_bytes_digested, 17u);
  EXPECT_EQ(report.total_wal_records_checked, 5u);
  EXPECT_EQ(report.total_wal_bytes_checked, 130u);
}

TEST(ScrubFindingsTest, DurationsTruncateToWholeMilliseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t nanos;
    std::uint64_t ms;
  };
  // 999'999 ns is just under one millisecond and gives 0. 2'000'999'999 ns drops its 999'999 ns
  // remainder and gives 2000. A negative duration of -5 ns also gives 0.
  for (const Case& c : {Case{0, 0}, Case{999'999, 0}, Case{1'000'000, 1}, Case{1'999'999'999, 1999},
                        Case{2'000'999'999, 2000}, Case{-5, 0}}) {
    EXPECT_EQ(scrub_duration_ms(nanoseconds(c.nanos)), c.ms) << c.nanos;
  }
}

// The text shows the first and last digest bytes as lowercase two-digit hex, joined by "..". The
// leading zero of 0x0F is kept.
TEST(ScrubFindingsTest, DigestsShowFirstAndLastByte) {
  Sha256Digest digest{};
  digest.front() = 0xAB;
  digest.back() = 0x0F;
  EXPECT_EQ(scrub_digest_text(digest), "ab..0f");
  EXPECT_EQ(scrub_digest_text(Sha256Digest{}), "00..00");
}

TEST(ScrubFindingsTest, PendingEpochRolesFollowTheirState) {
  // Each pending epoch state maps to the WAL generation role of the same name.
  EXPECT_EQ(wal_generation_role_of(FlushEpochState::FrozenPendingFlush), WalGenerationRole::FrozenPendingFlush);
  EXPECT_EQ(wal_generation_role_of(FlushEpochState::PublishedPendingRetire), WalGenerationRole::PublishedPendingRetire);
  // The role number is the epoch state's number plus one.
  EXPECT_EQ(static_cast<int>(WalGenerationRole::PublishedPendingRetire),
            static_cast<int>(FlushEpochState::PublishedPendingRetire) + 1);
}

}  // namespace
}  // namespace velvaroot
