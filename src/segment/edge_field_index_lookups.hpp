// Candidate lookups of a segment's optional edge field indexes (`EdgeWeightIndex` and the three edge time
// indexes): the edge ids of the entries of one label, or of every label, whose value lies within a range.
//
// Each label run is bounded by binary search, so only in-bounds entries are read, and every read is
// bounds-checked against the payload. The segment-level forms use an index only while the segment holds it
// usable; a read failure marks the component CorruptIdentity with the error's text, so this and every later
// query scan the segment's edge metadata instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {

class SegmentReader;

// Appends to `out`, in index order, the ids of the entries (of `label`, when given) within `bounds`, stopping
// once `out` holds `limit` ids. `n` is the entry count the caller trusts; reads beyond the payload fail.
Status edge_time_index_ids(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                           const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t limit,
                           std::vector<std::uint64_t>& out);
// The weight twin, comparing weight keys (-0.0 and 0.0 alike); nothing for a NaN bound.
Status edge_weight_index_ids(PayloadBytes payload, std::uint64_t n, std::optional<LabelId> label,
                             const RangeBoundFlags<float>& bounds, std::uint64_t limit,
                             std::vector<std::uint64_t>& out);

// The same over one segment's component: "edge_updated_at_index", "edge_valid_from_index" or
// "edge_valid_to_index" for the time form. False when the index is not usable here (absent, failed its
// digest, recorded other than Available, or another name) or when a read fails (the component is then
// marked); ids appended before a failure stay, as candidates are supersets. Deletions and newer sources
// are the caller's to apply.
bool segment_edge_time_index_ids(const SegmentReader& segment, std::string_view name, std::optional<LabelId> label,
                                 const RangeBoundFlags<std::int64_t>& bounds, std::uint64_t limit,
                                 std::vector<EdgeId>& out);
bool segment_edge_weight_index_ids(const SegmentReader& segment, std::optional<LabelId> label,
                                   const RangeBoundFlags<float>& bounds, std::uint64_t limit,
                                   std::vector<EdgeId>& out);

}  // namespace velvaroot
