// Compound index sources of edge queries: the edge twin of the node compound planner. The query's label
// scopes the Ready compound declarations; the query's ids, from ids and to ids and the filter's conjunctive
// property predicates are offered to them; the choice of declaration, the probes, the estimate and the
// candidate collection are the node side's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/edge_filter_sources.hpp"
#include "query/node_compound_sources.hpp"

namespace velvaroot {

// The predicates an edge filter (with the query's id lists) offers to compound declarations: equality values
// of properties (PropertyEquals, PropertyIn, each value once; two predicates on one property keep the
// values both allow) and the first numeric range of each property, looking into And children.
CompoundPredicateMap collect_edge_compound_predicates(const NormalizedEdgeQuery& query,
                                                      const NormalizedEdgeFilter& filter);
// The predicates a compound lookup over `fields` (the first `prefix_len` fixed by equality, then the
// optional range field) leaves to verification. `range_used` is shared by the walk.
std::uint64_t count_edge_residual_predicates(const NormalizedEdgeFilter& filter,
                                             std::span<const SecondaryIndexFieldManifest> fields,
                                             std::uint64_t prefix_len,
                                             const std::optional<SecondaryIndexFieldManifest>& range_field,
                                             bool& range_used);
// Leaf predicates of a filter; a Not of an And or Or counts at least 1.
std::uint64_t count_edge_filter_predicates(const NormalizedEdgeFilter& filter);

// The best compound source of the query's label for `filter`, or none (also without a label or a
// declaration). Adds IndexSkippedAsBroad and CompoundIndexPrefixNotSatisfied warnings.
Result<std::optional<EdgeLegalSource>> plan_compound_edge_source(EdgeFilterPlanning& p,
                                                                 const NormalizedEdgeFilter& filter);

}  // namespace velvaroot
