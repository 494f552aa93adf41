// Edge records against normalized edge filters, the way every edge verifier reads them: the cheap edge
// metadata first, deciding there when it can, and the record only for the edges it cannot decide, loaded
// with just the properties (and created_at) the filter reads.
//
// Edge queries and graph-row edge expansion both verify through these, so an edge filter means the same in
// both. None of them fails or keeps state. Normalized filters nest at most 128 levels, which bounds the
// recursion over them.
#pragma once

#include <string>
#include <vector>

#include "common/normalized_filter.hpp"
#include "common/records.hpp"
#include "engine/read/projected_lookups.hpp"
#include "query/filter_leaves.hpp"

namespace velvaroot {

// Appends each property key a leaf of the filter reads (Equals, In, Range, Exists, Missing), depth first
// with children in order and through Not, skipping keys the list already holds.
void edge_filter_property_keys(const NormalizedEdgeFilter& filter, std::vector<std::string>& keys);
// Whether a CreatedAtRange occurs anywhere in the filter.
bool edge_filter_reads_created_at(const NormalizedEdgeFilter& filter);
// What a record load for the filter must carry: those keys and created_at when read.
EdgeRecordProjection edge_filter_projection(const NormalizedEdgeFilter& filter);

// The three-valued test on an edge's metadata: id, weight, updated_at and validity leaves are decided;
// property and created_at leaves are Unknown, and so is whatever depends on them (And is False as soon as
// one child is False, Or True as soon as one is True, Not keeps Unknown).
Tristate edge_filter_check_metadata(const NormalizedEdgeFilter& filter, const EdgeMetadata& edge);

// The two-valued test on a loaded record. A key the record does not carry is missing (so a record loaded
// without a property map has every key missing), and a CreatedAtRange on a record loaded without
// created_at is false.
bool edge_filter_matches_record(const NormalizedEdgeFilter& filter, const EdgeRecord& record);
bool edge_filter_matches_record(const NormalizedEdgeFilter& filter, const ProjectedEdge& record);

}  // namespace velvaroot
