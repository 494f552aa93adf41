// The edge index components of a segment: `EdgeLabelIndex` (the label index layout of
// node_index_components.hpp), `EdgeTripleIndex`, the adjacency lists (`AdjOutIndex`/`AdjOutPostings`,
// `AdjInIndex`/`AdjInPostings`), `EdgeWeightIndex` and the three edge time indexes (the `TimestampIndex`
// layout). The in-memory structures that the edge-side jobs of flush and compaction build, the payload
// writers and `write_edge_index_sidecars`. Byte tables at the top of edge_index_components.cpp; the
// readers are in index_component_readers.hpp.
//
// Like the node index writers, these refuse input that breaks the order its readers rely on
// (InvalidOperation), and check everything before writing the first byte of a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "segment/node_index_components.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

class CpuThreadPool;

// ---- Layout constants --------------------------------------------------------------------------------

// `EdgeTripleIndex`: 28-byte rows (from, to, label, edge id).
inline constexpr std::uint64_t kTripleRowBytes = 28;
inline constexpr std::uint64_t kTripleRowToField = 8;
inline constexpr std::uint64_t kTripleRowLabelField = 16;
inline constexpr std::uint64_t kTripleRowEdgeIdField = 20;

// Adjacency index: 24-byte entries (node id, label, postings offset, posting count).
inline constexpr std::uint64_t kAdjacencyIndexEntryBytes = 24;
inline constexpr std::uint64_t kAdjacencyEntryLabelField = 8;
inline constexpr std::uint64_t kAdjacencyEntryOffsetField = 12;
inline constexpr std::uint64_t kAdjacencyEntryCountField = 20;

// One adjacency posting: edge id delta, neighbour (varints), weight (4 bytes), valid_from, valid_to
// (varints).
inline constexpr std::size_t kAdjacencyWeightBytes = 4;
inline constexpr std::size_t kMaxAdjacencyPostingBytes = 4 * kMaxVarintBytes + kAdjacencyWeightBytes;

// `EdgeWeightIndex`: 16-byte entries (label, weight key, edge id).
inline constexpr std::uint64_t kWeightIndexEntryBytes = 16;
inline constexpr std::uint64_t kWeightIndexEntryKeyField = 4;
inline constexpr std::uint64_t kWeightIndexEntryIdField = 8;

// ---- Weight keys -------------------------------------------------------------------------------------

// The order-preserving u32 form of a weight: -0.0 is taken as +0.0; a negative weight gives the complement
// of its bits, any other the bits with the sign bit set. Negative weights lie below 0x80000000, zero is
// 0x80000000, positive weights above, in numeric order. NaN has no key that orders; callers leave NaN out.
std::uint32_t edge_weight_key(float weight) noexcept;

// ---- In-memory structures ----------------------------------------------------------------------------

struct EdgeTripleRow {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  EdgeId edge_id = 0;
  friend bool operator==(const EdgeTripleRow&, const EdgeTripleRow&) = default;
};

struct EdgeWeightEntry {
  LabelId label_id = 0;
  std::uint32_t weight_key = 0;
  EdgeId edge_id = 0;
  friend bool operator==(const EdgeWeightEntry&, const EdgeWeightEntry&) = default;
};

// One entry of an edge time index; `time` is updated_at, valid_from or valid_to.
struct EdgeTimeEntry {
  std::int64_t time = 0;
  LabelId label_id = 0;
  EdgeId edge_id = 0;
  friend bool operator==(const EdgeTimeEntry&, const EdgeTimeEntry&) = default;
};

// The weight and time entries of a segment's edges, collected edge by edge by the edge-side jobs.
struct EdgeSidecarEntries {
  std::vector<EdgeWeightEntry> weight;
  std::vector<EdgeTimeEntry> updated_at;
  std::vector<EdgeTimeEntry> valid_from;
  std::vector<EdgeTimeEntry> valid_to;

  // Four empty lists with room for `edge_count` entries each, up to a bounded reservation (they grow past it).
  static EdgeSidecarEntries with_capacity(std::uint64_t edge_count);
  // Four empty lists with room for exactly `edge_count` entries each, for a caller that holds that many
  // edges in memory already (not a count read from a file or passed in).
  static EdgeSidecarEntries for_edges_in_memory(std::size_t edge_count);
  // Adds the weight entry unless `weight` is NaN, and one entry to each time list. An open-ended edge is
  // listed in `valid_to` with the largest i64, as stored.
  void push_edge(LabelId label_id, std::int64_t updated_at_ms, std::int64_t valid_from_ms, std::int64_t valid_to_ms,
                 EdgeId edge_id, float weight);
  // Weight entries by (label, key, edge id), time entries by (label, time signed, edge id). With a pool the
  // four lists are sorted side by side (each order is total, so the result is the same).
  void sort(CpuThreadPool* pool = nullptr);
};

// One edge in one node's adjacency list of one direction.
struct AdjacencyPosting {
  EdgeId edge_id = 0;
  NodeId neighbor_id = 0;  // `to` in an out list, `from` in an in list
  std::int64_t valid_from = 0;
  std::uint32_t weight_bits = 0;  // the f32 weight's raw bits, so NaN payloads survive unchanged
  std::int64_t valid_to = 0;
  friend bool operator==(const AdjacencyPosting&, const AdjacencyPosting&) = default;
};

// The postings of one (node, label) pair of one direction, in ascending edge id order. `postings_offset`
// is where the group's first posting starts in its direction's postings payload: the encoded size of all
// earlier groups (assign_adjacency_postings_offsets).
struct AdjacencyGroup {
  NodeId node_id = 0;
  LabelId label_id = 0;
  std::vector<AdjacencyPosting> postings;
  std::uint64_t postings_offset = 0;
  friend bool operator==(const AdjacencyGroup&, const AdjacencyGroup&) = default;
};

// Everything `write_edge_index_sidecars` writes.
struct EdgeIndexInput {
  std::vector<AdjacencyGroup> adjacency_out;  // by (node id, label)
  std::vector<AdjacencyGroup> adjacency_in;   // by (node id, label)
  std::vector<LabelGroup> label_groups;       // edge ids per edge label
  std::vector<EdgeTripleRow> triple_rows;     // by (from, to, label, edge id)
  EdgeSidecarEntries sidecar_entries;         // sorted
};

// ---- Adjacency posting encoding ----------------------------------------------------------------------

// Encodes `posting` after `previous_edge_id` (0 before a group's first) into `out`, which has room for
// kMaxAdjacencyPostingBytes; returns the length. The edge id must not be below `previous_edge_id`.
std::size_t encode_adjacency_posting(EdgeId previous_edge_id, const AdjacencyPosting& posting,
                                     std::uint8_t* out) noexcept;
// The length encode_adjacency_posting would return.
std::size_t adjacency_posting_encoded_size(EdgeId previous_edge_id, const AdjacencyPosting& posting) noexcept;
// Sets every group's postings offset to the encoded size of the groups before it, as the postings writer
// lays them out. Groups must already be in their final order with their postings sorted. With a pool the
// groups' own sizes are measured side by side.
void assign_adjacency_postings_offsets(std::span<AdjacencyGroup> groups, CpuThreadPool* pool = nullptr);

// ---- Payload writers ---------------------------------------------------------------------------------
// Each checks its whole input first, then streams the payload into `sink`; sink errors are returned as they
// are.

// The adjacency postings and index of one direction, from the same groups. Both refuse (InvalidOperation):
// "adjacency groups are not in strictly ascending (node, label) order at node {} label {}";
// "adjacency postings of node {} label {} are not in strictly ascending edge id order at edge {}";
// "adjacency group of node {} label {} has postings offset {}, expected {}";
// and (SerializationError) "adjacency group of node {} label {} has {} postings, more than the maximum of
// 4294967295". An empty group is written as an index entry with count 0; readers skip it.
Status write_adjacency_postings_payload(std::span<const AdjacencyGroup> groups, PayloadSink& sink);
Status write_adjacency_index_payload(std::span<const AdjacencyGroup> groups, PayloadSink& sink);

// "edge triple rows are not in strictly ascending (from, to, label, edge id) order at edge {}".
Status write_edge_triple_index_payload(std::span<const EdgeTripleRow> rows, PayloadSink& sink);
// "edge weight entries are not in strictly ascending (label, weight key, edge id) order at edge {}".
Status write_edge_weight_index_payload(std::span<const EdgeWeightEntry> entries, PayloadSink& sink);
// Shared by the three edge time indexes:
// "edge time entries are not in strictly ascending (label, time, edge id) order at edge {}".
Status write_edge_time_index_payload(std::span<const EdgeTimeEntry> entries, PayloadSink& sink);

// ---- Packed components -------------------------------------------------------------------------------

// Writes the ten edge index components as packed components of `container`, in this order and with this
// source-group dependency: `EdgeLabelIndex`, `EdgeTripleIndex`, `AdjOutPostings`, `AdjOutIndex`,
// `AdjInPostings`, `AdjInIndex` (group 1), `EdgeWeightIndex`, `EdgeUpdatedAtIndex`, `EdgeValidFromIndex`,
// `EdgeValidToIndex` (group 4). The first error ends the call; finished components keep their records.
// Called after write_node_index_sidecars by the thread that owns the container.
Status write_edge_index_sidecars(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                 const EdgeIndexInput& input);

// The structures of EdgeIndexInput by their builders, for encode_edge_index_components: each is made right
// before its components are encoded and dropped after them, the weight and time lists one at a time.
enum class EdgeTimeColumn { UpdatedAt, ValidFrom, ValidTo };
struct EdgeIndexBuilders {
  FunctionRef<std::vector<LabelGroup>()> label_groups;
  FunctionRef<std::vector<EdgeTripleRow>()> triple_rows;
  FunctionRef<std::vector<AdjacencyGroup>(bool out)> adjacency;  // out: by `from`; otherwise by `to`
  // Sorted as EdgeSidecarEntries::sort sorts them.
  FunctionRef<std::vector<EdgeWeightEntry>()> weight_entries;
  FunctionRef<std::vector<EdgeTimeEntry>(EdgeTimeColumn)> time_entries;
};

// Which of the ten edge index components to encode: all of them, the six of the edge core group (label,
// triple, the four adjacency components: the first six in the container), or the four of the edge metadata
// group (weight and the three times: the last four). The two groups together are all ten, in order.
enum class EdgeIndexSet { All, Core, Metadata };

// The components of write_edge_index_sidecars in `set` encoded ahead of the container
// (install_index_components adds them), in the same order and bytes. Two jobs build and encode one
// structure at a time each: the label, triple, weight and three time lists; the out and in adjacency (for
// the metadata group alone: weight and updated-at; valid-from and valid-to). With a pool the two jobs run
// side by side, so the builders must be safe to call at once; the flush then holds at most two structures
// beside the encoded payloads, not all of them. Without a pool the jobs run one after the other. The first
// error in component order is the result.
Result<std::vector<EncodedIndexComponent>> encode_edge_index_components(const EdgeIndexBuilders& builders,
                                                                        CpuThreadPool* pool = nullptr,
                                                                        EdgeIndexSet set = EdgeIndexSet::All);

}  // namespace velvaroot
