// Lookups over one segment's index components, read in place from their payloads: label postings, key
// lookups, adjacency walks (cursors and neighbour lists), edge triple rows, and the positions and counts of
// the time and weight indexes. Formats: node_index_components.cpp and edge_index_components.cpp.
//
// Every function takes the component payload (the mapped bytes behind its identity header) as a span; an
// absent component is an empty span and behaves as an empty index. Every read goes through the
// bounds-checked readers of payload_reader.hpp, so damaged bytes give a CorruptRecord value naming the
// offset ("u64 read at offset {} exceeds data length {}", the u32/i64/f32 twins, the "offset overflow"
// texts, the varint reader's texts), never a read outside the payload. Counts read from a payload never
// size an allocation; loops over them end at the first read past the end.
//
// Each answers for its own segment: shadowing by newer sources, and the availability registry that a
// failing optional index is recorded in, are the callers' business. None of them keeps state; all are safe
// to call from any thread on a shared read-only payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/component_kind.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

// The u64 entry count at offset 0, or 0 for a payload shorter than 8 bytes (an absent component).
std::uint64_t index_payload_count(PayloadBytes payload) noexcept;

// ---- Label indexes (`NodeLabelIndex`, `EdgeLabelIndex`) ----------------------------------------------

// A label's posting list: `count` u64 ids at offset + 8k of the label index payload.
struct LabelPostingList {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LabelPostingList&, const LabelPostingList&) = default;
};

// Binary search of the label entries. None for an empty payload, N = 0 or an absent label; a label stored
// with count 0 gives (offset, 0). A list that does not lie inside the payload is refused:
// "label posting index payload end overflow", "label posting index payload [{}, {}) exceeds file length {}".
Result<std::optional<LabelPostingList>> label_index_postings(PayloadBytes payload, LabelId label);

// The id at `position` of the list; none when position >= count (nothing is read then).
Result<std::optional<std::uint64_t>> label_index_posting_at(PayloadBytes payload, const LabelPostingList& list,
                                                            std::uint64_t position);

// The first position of the list whose id is greater than `id` (count when none): where a label scan
// resumes after `id`.
Result<std::uint64_t> label_index_posting_lower_bound(PayloadBytes payload, const LabelPostingList& list,
                                                      std::uint64_t id);

// The label's ids, in stored (ascending) order, without those in `excluded` (the segment's own deleted
// ids). Empty when the label is absent. A list running past the payload fails at its first missing id.
Result<std::vector<std::uint64_t>> label_index_postings_excluding(PayloadBytes payload, LabelId label,
                                                                  const IdSet& excluded);

// ---- Key index (`KeyIndex`) --------------------------------------------------------------------------

// A key request: which node holds (label_id, key)? `slot` is the caller's, returned with the answer.
struct KeyRequest {
  std::uint64_t slot = 0;
  LabelId label_id = 0;
  std::string_view key;
};
struct KeyAnswer {
  std::uint64_t slot = 0;
  NodeId node_id = 0;
  friend bool operator==(const KeyAnswer&, const KeyAnswer&) = default;
};

// Answers, in request order, the requests whose (label, key) the index holds. Requests should come sorted
// by (label, key bytes); equal requests may repeat and each gets its own answer. Dense sorted requests walk
// the index once; sparse or unsorted ones are binary searches (unsorted input cannot mislead the walk).
// A stored key that is not UTF-8 fails every lookup that compares against it with
// "invalid UTF-8 in key index at offset {}" (its first byte). The first error drops the answers.
Result<std::vector<KeyAnswer>> key_index_lookup(PayloadBytes payload, std::span<const KeyRequest> requests);

// One request.
Result<std::optional<NodeId>> key_index_find(PayloadBytes payload, LabelId label, std::string_view key);

// ---- Adjacency (`AdjOutIndex`/`AdjOutPostings`, `AdjInIndex`/`AdjInPostings`) ------------------------

inline constexpr std::uint8_t kAdjacencyDirectionOut = 0;
inline constexpr std::uint8_t kAdjacencyDirectionIn = 1;

// The four adjacency payloads of a segment.
struct AdjacencyPayloads {
  PayloadBytes out_index;
  PayloadBytes out_postings;
  PayloadBytes in_index;
  PayloadBytes in_postings;
};

// What the segment itself has deleted: postings of these edges, or reaching these neighbours, are skipped.
// A null set is empty.
struct AdjacencyExclusions {
  const IdSet* deleted_edges = nullptr;
  const IdSet* deleted_nodes = nullptr;
};

struct AdjacencyIndexPosition {
  bool found = false;
  std::uint64_t position = 0;  // when found, the node's first entry
  friend bool operator==(const AdjacencyIndexPosition&, const AdjacencyIndexPosition&) = default;
};

// Lower-bound search of the 24-byte entries by node id. Not found for an empty payload or N = 0.
Result<AdjacencyIndexPosition> adjacency_index_entry(PayloadBytes index, NodeId node);

// A lazy walk over one (node, label) posting list. Decoded one posting at a time by
// segment_adjacency_cursor_next; a cursor that returned an error is left part-way and must not be reused.
struct SegmentAdjacencyCursor {
  std::uint64_t postings_offset = 0;
  std::uint64_t remaining = 0;
  std::uint64_t previous_edge_id = 0;
  std::uint8_t direction = kAdjacencyDirectionOut;
  friend bool operator==(const SegmentAdjacencyCursor&, const SegmentAdjacencyCursor&) = default;
};

// Appends to `out` one cursor per non-empty posting list of `nodes` (ascending, without repeats) whose
// label passes `labels`, in index order. Walks the index once or binary-searches each node, whichever the
// table_key_range_search cost rule prefers (nodes that are not strictly ascending are always searched).
// On error `out` may hold part of the cursors.
Status adjacency_postings_cursors(PayloadBytes index, std::uint8_t direction, std::span<const NodeId> nodes,
                                  const EdgeLabelFilter& labels, std::vector<SegmentAdjacencyCursor>& out);

// The cursors of `nodes` in `direction`; for Both the out cursors, then the in cursors (a self-loop is then
// reached twice, once per direction).
Result<std::vector<SegmentAdjacencyCursor>> adjacency_edges(const AdjacencyPayloads& payloads,
                                                            std::span<const NodeId> nodes, Direction direction,
                                                            const EdgeLabelFilter& labels);

// The cursor's next edge id that is neither deleted nor leads to a deleted neighbour; none once the list is
// consumed. An edge id sum that overflows is "adjacency edge id delta overflow".
Result<std::optional<EdgeId>> segment_adjacency_cursor_next(const AdjacencyPayloads& payloads,
                                                            const AdjacencyExclusions& exclusions,
                                                            SegmentAdjacencyCursor& cursor);

// Appends the NeighborHits of `node` in one direction (index and postings of that direction), in index and
// posting order, skipping excluded edges and neighbours. A self-loop is left out when `skip_edges` holds its
// edge id, and otherwise recorded in `record_self_loops` when given. The first error ends the scan; hits
// appended before it stay in `out`.
Status scan_adjacency_postings(PayloadBytes index, PayloadBytes postings, NodeId node, const EdgeLabelFilter& labels,
                               const AdjacencyExclusions& exclusions, IdSet* record_self_loops,
                               const IdSet* skip_edges, std::vector<NeighborHit>& out);

// The node's neighbours in this segment. Both gives the out hits, then the in hits, a self-loop once.
Result<std::vector<NeighborHit>> collect_neighbors(const AdjacencyPayloads& payloads,
                                                   const AdjacencyExclusions& exclusions, NodeId node,
                                                   Direction direction, const EdgeLabelFilter& labels);

// ---- Edge triple index (`EdgeTripleIndex`) -----------------------------------------------------------

struct EdgeTripleKey {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  friend bool operator==(const EdgeTripleKey&, const EdgeTripleKey&) = default;
};

// (from, to, label) of row i, read field by field.
Result<EdgeTripleKey> edge_triple_index_row(PayloadBytes payload, std::uint64_t row);
// The edge id of row i.
Result<EdgeId> edge_triple_index_edge_id(PayloadBytes payload, std::uint64_t row);
// The first row whose triple is not below `key` (N when none).
Result<std::uint64_t> edge_triple_index_lower_bound(PayloadBytes payload, const EdgeTripleKey& key);
// Appends the edge ids of every row with exactly this triple, ascending.
Status edge_triple_index_edges(PayloadBytes payload, const EdgeTripleKey& key, std::vector<EdgeId>& out);

// ---- Time indexes (`TimestampIndex`, `EdgeUpdatedAtIndex`, `EdgeValidFromIndex`, `EdgeValidToIndex`) -----
// `n` is the entry count the caller trusts (the count the segment's open checked against the length);
// reads beyond the payload still fail.

struct TimeIndexEntry {
  LabelId label_id = 0;
  std::int64_t time = 0;
  std::uint64_t id = 0;
  friend bool operator==(const TimeIndexEntry&, const TimeIndexEntry&) = default;
};
Result<TimeIndexEntry> time_index_entry_at(PayloadBytes payload, std::uint64_t i);

// The first position whose (label, time) is not below (label, time); an absent time is the smallest i64.
// Every probed entry must lie wholly inside the payload.
Result<std::uint64_t> edge_time_index_lower_bound(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                  std::optional<std::int64_t> time);
// The first position whose label is greater than `label`.
Result<std::uint64_t> edge_time_index_label_end(PayloadBytes payload, std::uint64_t n, LabelId label);
// How many of the entries at [start, end), all of one label, have a time within `bounds`; 0 for an empty or
// inverted range.
Result<std::uint64_t> edge_time_index_count_in_range(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                                     const RangeBoundFlags<std::int64_t>& bounds);

// Positions [first, last) of the entries of `label` whose time lies within `bounds`: the candidates of a
// time-range scan, read with time_index_entry_at. Empty (first == last) when none.
struct IndexPositionRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const IndexPositionRange&, const IndexPositionRange&) = default;
};
Result<IndexPositionRange> time_index_label_range(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                  const RangeBoundFlags<std::int64_t>& bounds);

// The number of entries (of `label`, when given) whose time lies within `bounds`: N when nothing restricts,
// otherwise a sum over label runs found by binary search, never an entry scan. The segment reader turns an
// error into a corrupt mark on the component and no count.
Result<std::uint64_t> edge_time_index_count(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                                            const RangeBoundFlags<std::int64_t>& bounds);

// The component a query planner names "edge_updated_at_index", "edge_valid_from_index" or
// "edge_valid_to_index"; none for any other name.
std::optional<ComponentKind> edge_time_index_kind(std::string_view name) noexcept;

// ---- Weight index (`EdgeWeightIndex`) ----------------------------------------------------------------

Result<EdgeWeightEntry> edge_weight_index_entry_at(PayloadBytes payload, std::uint64_t i);

Result<std::uint64_t> edge_weight_index_label_end(PayloadBytes payload, std::uint64_t n, LabelId label);
// Bounds are compared as weight keys (edge_weight_key), so -0.0 and 0.0 select the same entries.
Result<std::uint64_t> edge_weight_index_count_in_range(PayloadBytes payload, std::uint64_t start, std::uint64_t end,
                                                       const RangeBoundFlags<float>& bounds);
Result<IndexPositionRange> weight_index_label_range(PayloadBytes payload, std::uint64_t n, LabelId label,
                                                    const RangeBoundFlags<float>& bounds);
// One segment's share of an edge weight range count: 0 when a present bound is NaN or n is 0, otherwise as
// edge_time_index_count.
Result<std::uint64_t> edge_weight_index_count(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                                              const RangeBoundFlags<float>& bounds);

}  // namespace velvaroot
