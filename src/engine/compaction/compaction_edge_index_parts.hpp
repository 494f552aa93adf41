// Pieces of the edge index components that both compaction paths (the sorts over a full merge, the merge of
// the inputs' own indexes) write alike.
#pragma once

#include <cstdint>
#include <map>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/compaction/sorted_runs.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

// A label's or node's posting count is a 32-bit field.
inline constexpr std::uint64_t kEdgeIndexMaxPostingCount = 0xFFFF'FFFFu;
// The source groups the edge index components depend on: the edge records and the edge metadata.
inline constexpr std::uint8_t kEdgeCoreGroup = 1;
inline constexpr std::uint8_t kEdgeMetadataGroup = 4;

// One adjacency index entry, kept until the postings of its direction are written.
struct AdjacencyIndexEntry {
  NodeId node = 0;
  LabelId label = 0;
  std::uint32_t count = 0;
  std::uint64_t postings_offset = 0;
};
struct AdjacencyIndexOrder {
  bool operator()(const AdjacencyIndexEntry& a, const AdjacencyIndexEntry& b) const noexcept {
    return a.node != b.node ? a.node < b.node : a.label < b.label;
  }
};
using AdjacencyIndex = SortedRuns<AdjacencyIndexEntry, AdjacencyIndexOrder>;

// The payload of `AdjOutIndex` or `AdjInIndex`: the entry count, then the entries in (node, label) order.
Status write_adjacency_index(AdjacencyIndex& index, PayloadSink& sink);

// The front of `EdgeLabelIndex`: the label count and one (label, postings offset, count) entry per label in
// id order, after refusing a label past the 32-bit posting count. The caller writes the postings after it.
Status write_label_index_directory(const std::map<LabelId, std::uint64_t>& counts, PayloadChunkWriter& writer);

}  // namespace velvaroot
