// The background error sink: every report prints its line exactly as given and is kept, the most recent
// ones only; failed index builds are kept apart, one per index, without printing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/background_errors.hpp"

namespace velvaroot {
namespace {

// Each report writes its line plus a newline to stderr. recent() lists the kept reports oldest
// first, each with its source, line and printed flag.
TEST(BackgroundErrorSinkTest, ReportsPrintTheirLineAndTheMostRecentAreKept) {
  BackgroundErrorSink sink;
  ::testing::internal::CaptureStderr();
  sink.report(BackgroundSource::Compaction, "Background compaction failed: I/O error: disk full");
  sink.report(BackgroundSource::Flush, "try_apply_all_bg_flushes: corrupt record: bad");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Background compaction failed: I/O error: disk full\ntry_apply_all_bg_flushes: corrupt record: bad\n");
  std::vector<BackgroundErrorReport> reports = sink.recent();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].source, BackgroundSource::Compaction);
  EXPECT_EQ(reports[1].source, BackgroundSource::Flush);
  EXPECT_EQ(reports[1].line, "try_apply_all_bg_flushes: corrupt record: bad");
  EXPECT_TRUE(reports[1].printed);

  // Past the limit the oldest go first.
  ::testing::internal::CaptureStderr();
  const std::size_t total = BackgroundErrorSink::kKeptReports + 5;
  for (std::size_t i = 0; i < total; ++i) sink.report(BackgroundSource::IndexBuild, "line " + std::to_string(i));
  ::testing::internal::GetCapturedStderr();
  reports = sink.recent();
  ASSERT_EQ(reports.size(), BackgroundErrorSink::kKeptReports);
  EXPECT_EQ(reports.front().line, "line " + std::to_string(total - BackgroundErrorSink::kKeptReports));
  EXPECT_EQ(reports.back().line, "line " + std::to_string(total - 1));
}

// A second record for the same index id replaces the earlier one. Three calls therefore leave two
// entries, and index 3's entry holds the error 'again'.
TEST(BackgroundErrorSinkTest, AFailedIndexBuildIsKeptPerIndexWithoutPrinting) {
  BackgroundErrorSink sink;
  ::testing::internal::CaptureStderr();
  // The third field is the optional error that kept the failure from being recorded. It appears in
  // parentheses in the report line.
  sink.record_failed_index_build({3, EngineError::corrupt_record("first"), std::nullopt});
  sink.record_failed_index_build({5, EngineError::corrupt_record("other"), EngineError::manifest("no room")});
  sink.record_failed_index_build({3, EngineError::corrupt_record("again"), std::nullopt});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::vector<FailedIndexBuild> kept = sink.failed_index_builds();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].index_id, 3u);
  EXPECT_EQ(kept[0].error, EngineError::corrupt_record("again"));
  EXPECT_EQ(kept[1].index_id, 5u);
  EXPECT_EQ(kept[1].unrecorded, EngineError::manifest("no room"));

  // Every record still adds an unprinted report, including records that were later replaced, so
  // three calls give three reports.
  const std::vector<BackgroundErrorReport> reports = sink.recent();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].line,
            "secondary index 5 build failed: corrupt record: other (not recorded: manifest error: no room)");
  EXPECT_FALSE(reports[1].printed);
}

}  // namespace
}  // namespace velvaroot
