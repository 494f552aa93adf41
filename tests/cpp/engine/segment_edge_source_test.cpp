#include "engine/write/segment_edge_source.hpp"

#include <gtest/gtest.h>

#include "segment/segment_fixture.hpp"

namespace velvaroot {
namespace {

// A segment's tombstone stops the previous-edge lookup (older segments must not resurrect the edge); a
// stored version answers with its core fields; anything else sends the lookup on to older segments.
TEST(SegmentReaderEdgeSource, AnswersLiveDeletedOrAbsent) {
  segtest::TempDir tmp;
  segtest::SegmentContent content = segtest::small_graph();
  content.edge_tombstones = {{102, 1, 2}, {777, 1, 2}};
  auto built = segtest::build_segment(posix_file_system(), join_path(tmp.path(), "seg_0007"), content);
  ASSERT_TRUE(built) << built.error().display();
  auto reader = SegmentReader::open(posix_file_system(), built->dir, built->info);
  ASSERT_TRUE(reader) << reader.error().display();
  const SegmentReaderEdgeSource source(*reader);

  using S = SegmentEdgeAnswer::State;
  auto live = source.edge_state(104);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, S::Live);
  EXPECT_EQ(live->core, EdgeCore::of(content.edges[4]));
  for (const EdgeId deleted : {102, 777}) {  // held here as a record, or only as a tombstone
    auto answer = source.edge_state(deleted);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, S::Deleted) << deleted;
  }
  auto absent = source.edge_state(5);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->state, S::Absent);
}

}  // namespace
}  // namespace velvaroot
