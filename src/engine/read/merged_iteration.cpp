/*
 * Turns a node set's incident edges into ascending edge id streams, one cursor per source of a
 * read view. Each cursor merges its per-node memtable scans or segment lists through a min-heap
 * and drops repeats. merged_edge_candidates merges the cursors through a second heap and keeps
 * only the first occurrence of each id, which the tie rule gives to the newest source.
 * incident_edges_within instead drains the cursors one after another, newest first, up to a limit.
 * Both walks drop an id that a newer source knows, through cursor_edge_shadowed, which uses
 * edge_id_shadowed for segments.
 */
#include "engine/read/merged_iteration.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// (edge id, source index) on the walk's heap: ties go to the newest source.
struct SourceHead {
  EdgeId edge;
  std::size_t source;
  // Used with std::greater, so the heap pops the smallest edge first and, on equal edges, the
  // smaller source index: (7, 2) pops before (7, 5).
  friend bool operator>(const SourceHead& a, const SourceHead& b) noexcept {
    return a.edge != b.edge ? a.edge > b.edge : a.source > b.source;
  }
};

// Copies, sorts and removes repeats so each node is scanned once: {5, 2, 5} becomes {2, 5}.
std::vector<NodeId> sorted_nodes(const std::vector<NodeId>& nodes) {
  std::vector<NodeId> out(nodes);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether any memtable holds a version or deletion of the edge.
bool known_to_memtables(const SourceList& sources, EdgeId id) {
  // Any presence other than Absent counts, so a deletion record shadows as surely as a version.
  if (sources.active().edge_presence_at(id, sources.read_seq()) != EdgePresence::Absent) return true;
  for (const FlushEpoch& epoch : sources.frozen()) {
    if (epoch.memtable->edge_presence_at(id, sources.read_seq()) != EdgePresence::Absent) return true;
  }
  return false;
}

// Whether the cursor's edge is shadowed by a source newer than its own.
Result<bool> cursor_edge_shadowed(const SourceList& sources, const SourceAdjacencyCursor& cursor, EdgeId id) {
  const SeqNo read_seq = sources.read_seq();
  // The active memtable is the newest source, so its edges are never shadowed. A frozen memtable
  // is shadowed by the active one and by the frozen memtables before it. A segment is shadowed by
  // every memtable and by the segments before it.
  switch (cursor.source()) {
    case SourceAdjacencyCursor::Source::ActiveMemtable:
      return false;
    case SourceAdjacencyCursor::Source::FrozenMemtable: {
      if (sources.active().edge_presence_at(id, read_seq) != EdgePresence::Absent) return true;
      for (std::size_t k = 0; k < cursor.position(); ++k) {
        if (sources.frozen()[k].memtable->edge_presence_at(id, read_seq) != EdgePresence::Absent) return true;
      }
      return false;
    }
    case SourceAdjacencyCursor::Source::Segment:
      return edge_id_shadowed(sources, id, cursor.position());
  }
  // Reached only for a Source value outside the enum.
  return false;
}

// The walk behind both incident edge reads: newest source first, each source's ids that no newer source
// knows, until `limit` (at least 1) ids are held. Sources list an id once and a shadowed id is skipped, so
// the ids gathered are distinct before the final sort.
Result<std::vector<EdgeId>> incident_edges_within(const SourceList& sources, const AdjacencyRequest& request,
                                                  std::uint64_t limit) {
  auto cursors = merged_adjacency_cursors(sources, request);
  if (!cursors) return fail(std::move(cursors.error()));
  std::vector<EdgeId> out;
  for (SourceAdjacencyCursor& cursor : *cursors) {
    // The limit is checked before each pull, so at most `limit` ids are gathered. With limit 3 and
    // two unshadowed ids in the active memtable, one more id is taken from the next source.
    while (out.size() < limit) {
      auto edge = cursor.next();
      if (!edge) return fail(std::move(edge.error()));
      if (!*edge) break;
      auto shadowed = cursor_edge_shadowed(sources, cursor, **edge);
      if (!shadowed) return fail(std::move(shadowed.error()));
      if (!*shadowed) out.push_back(**edge);
    }
    if (out.size() >= limit) break;
  }
  // Sorts the gathered ids ascending, so the output order no longer shows which source each id
  // came from.
  return ids_sort_dedup(std::move(out));
}

}  // namespace

void SourceAdjacencyCursor::push(EdgeId edge, std::size_t index) {
  heap_.push_back({edge, index});
  // std::greater turns the vector into a min-heap keyed by (edge, stream index).
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

// A memtable scan is re-asked for its next id after `after`. A segment list ignores `after` and
// steps its own cursor in segment_cursors_.
Result<std::optional<EdgeId>> SourceAdjacencyCursor::advance(std::size_t index, std::optional<EdgeId> after) {
  if (memtable_ != nullptr) {
    const MemtableScan& scan = scans_[index];
    // The filter is rebuilt from labels_ on each step. labels_ points into the request, which must
    // outlive the cursor.
    const EdgeLabelFilter labels(*labels_);
    return scan.outgoing ? memtable_->next_out_edge_at(scan.node, labels, read_seq_, after)
                         : memtable_->next_in_edge_at(scan.node, labels, read_seq_, after);
  }
  return segment_->adjacency_cursor_next(segment_cursors_[index]);
}

// Pops the smallest head and refills that stream before returning, so the heap holds the next id
// of every stream not yet exhausted. The same edge can reach two streams, for example from two
// nodes or from a self-loop under Both. last_ skips the second copy: streams {3, 7} and {3} yield
// 3, then 7.
Result<std::optional<EdgeId>> SourceAdjacencyCursor::next() {
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const Head top = heap_.back();
    heap_.pop_back();
    // The stream advances even when its id is then skipped as a repeat; otherwise it would stall.
    auto following = advance(top.index, top.edge);
    if (!following) return fail(std::move(following.error()));
    if (*following) push(**following, top.index);
    if (last_ && *last_ == top.edge) continue;
    last_ = top.edge;
    return std::optional<EdgeId>(top.edge);
  }
  // An empty optional means every stream is exhausted.
  return std::optional<EdgeId>();
}

Result<std::vector<SourceAdjacencyCursor>> merged_adjacency_cursors(const ReadView& view, SeqNo read_seq,
                                                                    const AdjacencyRequest& request) {
  return merged_adjacency_cursors(SourceList::of_view(view, read_seq), request);
}

Result<std::vector<SourceAdjacencyCursor>> merged_adjacency_cursors(const SourceList& sources,
                                                                    const AdjacencyRequest& request) {
  std::vector<SourceAdjacencyCursor> cursors;
  const std::vector<NodeId> nodes = sorted_nodes(request.nodes);
  // An empty node set gives no cursors at all, so both walks see no edges.
  if (nodes.empty()) return cursors;
  const SeqNo read_seq = sources.read_seq();

  // Builds one scan per node and direction. Each scan is primed with its first id after
  // request.after.
  auto memtable_cursor = [&](const Memtable& memtable, SourceAdjacencyCursor::Source source,
                             std::size_t position) -> Result<SourceAdjacencyCursor> {
    SourceAdjacencyCursor cursor;
    cursor.source_ = source;
    cursor.position_ = position;
    cursor.memtable_ = &memtable;
    cursor.read_seq_ = read_seq;
    cursor.labels_ = &request.labels;
    for (NodeId node : nodes) {
      // Outgoing adds only out scans, Incoming adds only in scans, and Both adds one of each per
      // node.
      if (request.direction != Direction::Incoming) cursor.scans_.push_back({node, true});
      if (request.direction != Direction::Outgoing) cursor.scans_.push_back({node, false});
    }
    for (std::size_t i = 0; i < cursor.scans_.size(); ++i) {
      auto first = cursor.advance(i, request.after);
      if (!first) return fail(std::move(first.error()));
      if (*first) cursor.push(**first, i);
    }
    return cursor;
  };

  // Cursors are built in the order active, frozen, then segments. cursor_edge_shadowed and
  // SourceHead's tie rule rely on this newest-first order.
  auto active = memtable_cursor(sources.active(), SourceAdjacencyCursor::Source::ActiveMemtable, 0);
  if (!active) return fail(std::move(active.error()));
  cursors.push_back(std::move(*active));
  for (std::size_t k = 0; k < sources.frozen().size(); ++k) {
    auto frozen = memtable_cursor(*sources.frozen()[k].memtable, SourceAdjacencyCursor::Source::FrozenMemtable, k);
    if (!frozen) return fail(std::move(frozen.error()));
    cursors.push_back(std::move(*frozen));
  }
  for (std::size_t i = 0; i < sources.segments().size(); ++i) {
    SourceAdjacencyCursor cursor;
    cursor.source_ = SourceAdjacencyCursor::Source::Segment;
    cursor.position_ = i;
    cursor.segment_ = sources.segments()[i].get();
    auto lists = cursor.segment_->adjacency_edges(nodes, request.direction, EdgeLabelFilter(request.labels));
    if (!lists) return fail(std::move(lists.error()));
    cursor.segment_cursors_ = std::move(*lists);
    for (std::size_t c = 0; c < cursor.segment_cursors_.size(); ++c) {
      // Segment lists take no `after` argument, so ids are read forward until the first one past
      // it. With after 10, the list {4, 10, 12} pushes 12.
      for (;;) {
        auto edge = cursor.segment_->adjacency_cursor_next(cursor.segment_cursors_[c]);
        if (!edge) return fail(std::move(edge.error()));
        if (!*edge) break;
        if (!request.after || **edge > *request.after) {
          cursor.push(**edge, c);
          break;
        }
      }
    }
    cursors.push_back(std::move(cursor));
  }
  return cursors;
}

Result<bool> edge_id_shadowed(const ReadView& view, SeqNo read_seq, EdgeId id, std::size_t n) {
  return edge_id_shadowed(SourceList::of_view(view, read_seq), id, n);
}

Result<bool> edge_id_shadowed(const SourceList& sources, EdgeId id, std::size_t n) {
  // Every memtable is newer than any segment, so the memtables are checked first.
  if (known_to_memtables(sources, id)) return true;
  // A value of n beyond the segment count checks every segment.
  for (std::size_t i = 0; i < n && i < sources.segments().size(); ++i) {
    const SegmentReader& segment = *sources.segments()[i];
    if (segment.edge_deleted(id)) return true;
    // A failed index read is returned as an error, not taken as the edge being absent.
    auto row = segment.find_edge_row(id);
    if (!row) return fail(std::move(row.error()));
    if (*row) return true;
  }
  return false;
}

Result<std::vector<EdgeId>> incident_edges_of_nodes(const ReadView& view, SeqNo read_seq,
                                                    const AdjacencyRequest& request, std::uint64_t limit) {
  // A limit of 0 is raised to 1 here, whereas the SourceList overload returns an empty list for 0.
  return incident_edges_within(SourceList::of_view(view, read_seq), request, std::max<std::uint64_t>(limit, 1));
}

Result<std::vector<EdgeId>> SourceList::incident_edges_of_nodes(std::span<const NodeId> nodes, Direction direction,
                                                                const std::optional<std::vector<LabelId>>& labels,
                                                                std::uint64_t limit) const {
  // A zero limit or an empty node set returns an empty list without building any cursors.
  if (limit == 0 || nodes.empty()) return std::vector<EdgeId>();
  AdjacencyRequest request;
  request.nodes.assign(nodes.begin(), nodes.end());
  request.direction = direction;
  request.labels = labels;
  return incident_edges_within(*this, request, limit);
}

Status merged_edge_candidates(const ReadView& view, SeqNo read_seq, const AdjacencyRequest& request,
                              std::uint64_t batch_size, FunctionRef<Result<bool>(std::span<const EdgeId>)> on_batch) {
  // A batch size of 0 is raised to 1, so every id can still be handed over.
  batch_size = std::max<std::uint64_t>(batch_size, 1);
  const SourceList sources = SourceList::of_view(view, read_seq);
  auto cursors = merged_adjacency_cursors(sources, request);
  if (!cursors) return fail(std::move(cursors.error()));
  std::vector<SourceHead> heap;
  heap.reserve(cursors->size());
  for (std::size_t s = 0; s < cursors->size(); ++s) {
    auto first = (*cursors)[s].next();
    if (!first) return fail(std::move(first.error()));
    if (*first) heap.push_back({**first, s});
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  std::vector<EdgeId> batch;
  // The reservation is capped at 4096, so a huge batch_size does not allocate up front.
  batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, 4096)));
  std::optional<EdgeId> previous;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const SourceHead top = heap.back();
    heap.pop_back();
    auto following = (*cursors)[top.source].next();
    if (!following) return fail(std::move(following.error()));
    if (*following) {
      heap.push_back({**following, top.source});
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    // The first occurrence of an id comes from the newest source that lists it.
    if (previous && *previous == top.edge) continue;
    previous = top.edge;
    // Only the first cursor to pop an id, the newest that lists it, is tested; later copies were
    // skipped above.
    auto shadowed = cursor_edge_shadowed(sources, (*cursors)[top.source], top.edge);
    if (!shadowed) return fail(std::move(shadowed.error()));
    if (*shadowed) continue;
    batch.push_back(top.edge);
    if (batch.size() >= batch_size) {
      auto done = on_batch(batch);
      if (!done) return fail(std::move(done.error()));
      // On true the walk ends at once, and no ids are held back.
      if (*done) return {};
      batch.clear();
    }
  }
  if (!batch.empty()) {
    // The answer to the final batch is ignored except for errors, since the walk ends anyway.
    auto done = on_batch(batch);
    if (!done) return fail(std::move(done.error()));
  }
  return {};
}

}  // namespace velvaroot
