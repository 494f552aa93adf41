// The pieces of the variable-length path runtime that callers and tests reach directly: the piece's name
// in messages, its cap error, node alias lookup, endpoint seeding and the emission of one path as a row.
// The search itself is graph_row_variable_length_paths (rows/exec/runtime.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/exec/edge_fetch.hpp"
#include "rows/plan/pattern.hpp"

namespace velvaroot {

struct GraphRunContext;

// The path alias, else the edge alias, else "variable_length_piece_{piece_index}".
std::string graph_row_piece_path_label(const CompiledVariableLengthPiece& piece);

// "graph row {cap_name} exceeded configured cap {cap}; path={}; piece_index={}".
EngineError graph_row_piece_cap_error(std::string_view cap_name, std::uint64_t cap, const GraphPieceCapContext& piece);

// The alias's resolved node pattern; fails when the alias has no entry or its entry is out of range.
Result<const ResolvedNodeAlias*> graph_row_lookup_node_alias(const ResolvedGraphPattern& pattern,
                                                             std::string_view alias);

// The ids the endpoint's node pattern selects, in the order the node query gives them; more than
// max_frontier fails with the piece's max_frontier cap error (one id beyond the cap is asked for, never more).
Result<std::vector<NodeId>> graph_row_seed_endpoint_candidates(GraphRunContext& run, const ResolvedNodeAlias& alias,
                                                               const GraphPieceCapContext& piece);

// Appends the row for one path (`nodes` never empty, `edges` one shorter) unless its endpoints cannot bind
// in `row` (or it has no edge for the piece's edge slot). An output already holding max_intermediate_bindings
// rows fails with the piece's cap error; edge, path and hidden occurrence binding errors are returned.
Status graph_row_emit_variable_length_row(std::uint64_t max_intermediate_bindings,
                                          const CompiledVariableLengthPiece& piece, const GraphPieceCapContext& cap,
                                          const GraphBindingRow& row, std::span<const NodeId> nodes,
                                          std::span<const EdgeId> edges, std::vector<GraphBindingRow>& out);

}  // namespace velvaroot
