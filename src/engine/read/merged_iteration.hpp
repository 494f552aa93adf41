// Merged adjacency iteration: the incident edges of a set of nodes across every source of a view, and the
// shadow test that decides whether an edge id an older source lists was replaced or deleted by a newer one.
//
// A source's adjacency lists describe only that source's versions: an edge listed by a segment may have
// moved to other endpoints or been deleted since. An edge id from an older source therefore counts only
// when no newer source knows the id at all; the newer source's own listing (if any) speaks for the edge.
// A damaged segment index fails the walk: it is never taken as "this segment does not know the edge".
//
// Cursors borrow the view and must not outlive it. Everything runs on the caller's thread; memtable read
// locks are taken per step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/index_component_readers.hpp"

namespace velvaroot {

class SourceList;

// The nodes whose incident edges are walked, and how.
struct AdjacencyRequest {
  std::vector<NodeId> nodes;
  Direction direction = Direction::Both;
  // Absent: every label; present: only those listed.
  std::optional<std::vector<LabelId>> labels;
  // Only edge ids strictly greater than this.
  std::optional<EdgeId> after;
};

// One source's incident edge ids, strictly ascending (an edge reached from two requested nodes, or a
// self-loop under Both, comes once).
class SourceAdjacencyCursor {
 public:
  enum class Source : std::uint8_t { ActiveMemtable = 0, FrozenMemtable = 1, Segment = 2 };

  Source source() const noexcept { return source_; }
  // The index of the frozen memtable or segment in the view's list.
  std::size_t position() const noexcept { return position_; }

  Result<std::optional<EdgeId>> next();

 private:
  friend Result<std::vector<SourceAdjacencyCursor>> merged_adjacency_cursors(const SourceList& sources,
                                                                             const AdjacencyRequest& request);
  struct Head {
    EdgeId edge;
    std::size_t index;
    friend bool operator>(const Head& a, const Head& b) noexcept {
      return a.edge != b.edge ? a.edge > b.edge : a.index > b.index;
    }
  };
  struct MemtableScan {
    NodeId node;
    bool outgoing;
  };
  Result<std::optional<EdgeId>> advance(std::size_t index, std::optional<EdgeId> after);
  void push(EdgeId edge, std::size_t index);

  Source source_ = Source::ActiveMemtable;
  std::size_t position_ = 0;
  const Memtable* memtable_ = nullptr;
  SeqNo read_seq_ = 0;
  const std::optional<std::vector<LabelId>>* labels_ = nullptr;
  std::vector<MemtableScan> scans_;
  const SegmentReader* segment_ = nullptr;
  std::vector<SegmentAdjacencyCursor> segment_cursors_;
  std::vector<Head> heap_;
  std::optional<EdgeId> last_;
};

// One cursor per source: the active memtable, each frozen memtable, each segment (newest first), each
// started after `request.after`. The request must outlive the cursors. A segment read error is returned.
Result<std::vector<SourceAdjacencyCursor>> merged_adjacency_cursors(const ReadView& view, SeqNo read_seq,
                                                                    const AdjacencyRequest& request);
Result<std::vector<SourceAdjacencyCursor>> merged_adjacency_cursors(const SourceList& sources,
                                                                    const AdjacencyRequest& request);

// Whether a source newer than segment `n` holds a version or a deletion of the edge: any memtable, or one of
// segments 0 to n - 1 (its edge id index or its deleted-edge set). A failed read of an id index is returned.
Result<bool> edge_id_shadowed(const ReadView& view, SeqNo read_seq, EdgeId id, std::size_t n);
Result<bool> edge_id_shadowed(const SourceList& sources, EdgeId id, std::size_t n);

// The incident edge ids of the nodes, sorted and distinct, collected from the newest source first until
// `limit` (at least 1) ids are held: when the limit cuts the walk the newest sources' edges are kept, not
// the smallest ids. Ids only; callers read the records they need.
Result<std::vector<EdgeId>> incident_edges_of_nodes(const ReadView& view, SeqNo read_seq,
                                                    const AdjacencyRequest& request, std::uint64_t limit);

// The adjacency-driven candidate walk of edge queries: every incident edge id of the request that its
// newest source lists, ascending from `request.after`, handed over in batches of `batch_size` (at least
// 1). `on_batch` answers true when it has all it wants, which ends the walk.
Status merged_edge_candidates(const ReadView& view, SeqNo read_seq, const AdjacencyRequest& request,
                              std::uint64_t batch_size, FunctionRef<Result<bool>(std::span<const EdgeId>)> on_batch);

}  // namespace velvaroot
