// Candidates of the index-backed edge sources: weight and time ranges (the memtables walked, each segment's
// metadata index searched, or its edge metadata scanned where the index is not usable), property equality
// and ranges (memtable postings and the segments' edge sidecars) and compound lookups.
//
// Every list is a superset read newest source first: an id a newer source knows (as a record or a deletion)
// is not taken from an older one, and a segment never gives an id it deleted itself; verification reads
// each candidate's newest version. Reading stops one id past the cap, which answers Unbounded. Index trouble
// never fails: a damaged metadata index marks itself CorruptIdentity and its segment is scanned instead; a
// sidecar that cannot serve makes the source Unbounded with a notice.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/edge_planner.hpp"
#include "query/node_execution.hpp"

namespace velvaroot {

class SegmentReader;

// True when `name` is one of "edge_updated_at_index", "edge_valid_from_index", "edge_valid_to_index" and the
// segment knows the component's entry count and records it Available.
bool segment_has_edge_time_index(const SegmentReader& segment, std::string_view name);

// The notice for an outcome of reading declaration `index_id` of `kind` (none when nothing new is learned).
std::optional<IndexFailureNotice> index_failure_notice_for_kind(const ReadView& view, std::uint64_t index_id,
                                                                SecondaryIndexKind kind,
                                                                const std::optional<EngineError>& error);
std::vector<IndexFailureNotice> failure_notice_list(std::optional<IndexFailureNotice> notice);

// Range entries of edge declaration `index_id` between the bounds over every source (deleted ids of a
// segment skipped), stopping once more than `stop` were read (repeats included, so the count only errs
// high). No list, with the notice, when a segment's sidecar cannot serve.
struct EdgeRangeRead {
  std::optional<std::vector<std::uint64_t>> ids;
  std::optional<IndexFailureNotice> notice;
};
EdgeRangeRead read_edge_range_entries(const QueryReadContext& ctx, std::uint64_t index_id,
                                      const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                                      std::uint64_t stop);

// The candidates of a source of kind 6 to 9 (weight and time ranges); fails only when an edge metadata row
// of a scanned segment cannot be read.
Result<SourceCandidates> edge_metadata_range_candidates(const QueryReadContext& ctx, const EdgeLegalSource& source,
                                                        std::uint64_t cap);
Result<SourceCandidates> edge_property_equality_candidates(const QueryReadContext& ctx,
                                                           const EdgeMaterializePropertyEquality& m,
                                                           std::uint64_t cap);
Result<SourceCandidates> edge_property_range_candidates(const QueryReadContext& ctx,
                                                        const EdgeMaterializePropertyRange& m, std::uint64_t cap);

}  // namespace velvaroot
