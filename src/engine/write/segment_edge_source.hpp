// The open segments as the edge lookup of the write path and of log replay sees them.
#pragma once

#include <memory>
#include <utility>

#include "engine/write/edge_lookup.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// Answers SegmentEdgeSource::edge_state from one segment reader: Deleted when the segment's tombstones
// hold the id (older segments must not be asked), Live with the stored version's core fields, Absent
// otherwise. Holds the reader alive.
class SegmentReaderEdgeSource final : public SegmentEdgeSource {
 public:
  explicit SegmentReaderEdgeSource(std::shared_ptr<const SegmentReader> segment) : segment_(std::move(segment)) {}

  Result<SegmentEdgeAnswer> edge_state(EdgeId id) const override;

  const std::shared_ptr<const SegmentReader>& segment() const noexcept { return segment_; }

 private:
  std::shared_ptr<const SegmentReader> segment_;
};

}  // namespace velvaroot
