/*
 * Maps one segment reader onto the lookup's three answers; tombstones are checked before reading,
 * so a deleted id never yields its stored version.
 */
#include "engine/write/segment_edge_source.hpp"

namespace velvaroot {

Result<SegmentEdgeAnswer> SegmentReaderEdgeSource::edge_state(EdgeId id) const {
  if (segment_->edge_deleted(id)) return SegmentEdgeAnswer{SegmentEdgeAnswer::State::Deleted, {}};
  auto edge = segment_->read_edge(id);
  if (!edge) return fail(std::move(edge.error()));
  if (!*edge) return SegmentEdgeAnswer{SegmentEdgeAnswer::State::Absent, {}};
  return SegmentEdgeAnswer{SegmentEdgeAnswer::State::Live, EdgeCore::of(**edge)};
}

}  // namespace velvaroot
