// Edge costs of the weighted path searches: where a weight comes from, the per-search cache of weights read
// from properties, the rule every weight passes before it enters a cost, and the tolerance of every cost
// comparison.
//
// The name "weight" is reserved: it selects the edge's stored 32-bit weight, which travels with the
// adjacency entry and costs no lookup, even when the edge also carries a property named "weight". Any
// other name (the empty one included) selects the property of exactly that name, compared byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {

// The absolute tolerance of every cost comparison of the weighted searches, whatever the size of the costs.
inline constexpr double COST_TOLERANCE = 1e-10;

// edge id -> the number its property held, before the validity rule. One per search call, shared by both
// sides and every phase, so each edge costs at most one record lookup per call.
using EdgeWeightCache = IdMap<double>;

// The weight of edge `edge_id` for `weight_field`: the stored weight for "weight", else the edge's property
// of that name converted to a 64-bit float (Int and UInt to the nearest, Float unchanged). Refused
// (InvalidOperation): "edge {} not found during weight extraction", "edge {} has no property '{}'", "weight
// field '{}' is not numeric on edge {}". A failed record lookup is returned unchanged. Must not be called
// while the thread holds a memtable lock of the view.
Result<double> edge_weight_from_field(const ReadView& view, SeqNo read_seq, EdgeId edge_id,
                                      std::string_view weight_field, EdgeWeightCache& cache, float stored_weight);

// Accepts finite weights that are not below zero (negative zero included); refuses the rest with
// InvalidOperation "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative
// weights".
Status check_edge_weight(double weight);

// The weight a weighted search uses for an edge: edge_weight_from_field, then check_edge_weight.
Result<double> search_edge_weight(const ReadView& view, SeqNo read_seq, EdgeId edge_id, std::string_view weight_field,
                                  EdgeWeightCache& cache, float stored_weight);

}  // namespace velvaroot
