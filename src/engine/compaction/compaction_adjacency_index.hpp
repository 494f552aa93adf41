// The adjacency index of one direction as both compaction paths build it: one entry per (node, label) group,
// gathered while that direction's postings are written (in bounded sorted runs), then written out in order.
#pragma once

#include <cstdint>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/compaction/sorted_runs.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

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

}  // namespace velvaroot
