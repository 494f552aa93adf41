// The newest state of one edge across every source that may hold it: the memtable being written (the
// active one at commit, the one being rebuilt during log replay), the immutable memtables newest first,
// then the open segments newest first. The first source that knows the edge decides: a live version
// gives its core fields, a deletion or tombstone ends the search with "absent" so that an older version
// further down is never resurrected.
//
// Used by the write path and by log replay for the previous state of an edge op, which its degree
// bookkeeping removes before adding the new version. Runs on the coordinator or the opening thread; each
// memtable is asked under its own shared lock, one call at a time (never nested).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/degree_cache.hpp"

namespace velvaroot {

class Memtable;

// The fields of an edge version that its degree contribution and its endpoints depend on.
struct EdgeCore {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;

  static EdgeCore of(const EdgeRecord& edge) noexcept {
    return {.from = edge.from,
            .to = edge.to,
            .label_id = edge.label_id,
            .created_at = edge.created_at,
            .updated_at = edge.updated_at,
            .weight = edge.weight,
            .valid_from = edge.valid_from,
            .valid_to = edge.valid_to};
  }
  EdgeDegreeFields degree_fields() const noexcept {
    return {.present = true,
            .from = from,
            .to = to,
            .created_at = created_at,
            .updated_at = updated_at,
            .valid_from = valid_from,
            .valid_to = valid_to,
            .weight = weight};
  }
  friend bool operator==(const EdgeCore&, const EdgeCore&) = default;
};

// What one segment says about an edge id.
struct SegmentEdgeAnswer {
  enum class State : std::uint8_t {
    Live,     // the segment holds a version; `core` is it
    Deleted,  // the segment holds a tombstone: older segments must not be asked
    Absent,   // the segment knows nothing of the id
  };
  State state = State::Absent;
  EdgeCore core;
};

// An open segment as the edge lookup sees it. Implemented by the segment reader.
class SegmentEdgeSource {
 public:
  // A failed read of the segment's bytes is returned as its EngineError.
  virtual Result<SegmentEdgeAnswer> edge_state(EdgeId id) const = 0;

 protected:
  ~SegmentEdgeSource() = default;
};

// The edge's newest state, or std::nullopt when it is deleted or unknown everywhere. Memtables are read at
// the newest state (kLatestSeq). `immutables` and `segments` are newest first; null entries are skipped.
// Errors of segment reads are returned unchanged.
Result<std::optional<EdgeCore>> lookup_edge_across_sources(const Memtable& memtable,
                                                           std::span<const std::shared_ptr<Memtable>> immutables,
                                                           std::span<const SegmentEdgeSource* const> segments,
                                                           EdgeId id);

}  // namespace velvaroot
