// The pattern of a compiled graph-row query as the runtimes execute it: fixed edges, the required
// segments they form, optional groups with their introduced and dependency slots, variable-length pieces,
// fixed paths at their composition points, and the ordered runtime steps. Built afresh for every
// execution, page and explain, after the node aliases are resolved against the read view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/normalized_filter.hpp"
#include "graph/edge_label_filter.hpp"
#include "graph/query_plan_warning.hpp"
#include "query/node_query.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/values/needs.hpp"
#include "rows/expr/order.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

struct QueryReadContext;
struct CompiledGraphRowQuery;

// One node pattern after resolution against the read view: keys have become candidate ids.
struct ResolvedNodeAlias {
  std::string alias;
  GraphSlotRef slot;
  ResolvedQueryNodeLabels labels;  // the label constraint and the unknown-label warnings
  NormalizedNodeFilter filter;     // AlwaysTrue without a filter; AlwaysFalse when nothing can match
  std::vector<NodeId> candidate_ids;  // ascending, no repeats; empty does not restrict the alias
  bool allow_full_scan = false;
};

using GraphAliasIndex = std::map<std::string, std::size_t, std::less<>>;
using GraphSlotSet = std::set<GraphSlotRef>;

struct CompiledFixedEdge {
  std::string from_alias;
  std::string to_alias;
  GraphSlotRef from_slot;
  GraphSlotRef to_slot;
  std::optional<std::string> alias;
  std::optional<GraphSlotRef> alias_slot;   // with an alias
  std::optional<GraphSlotRef> hidden_slot;  // without one
  Direction direction = Direction::Outgoing;
  ResolvedEdgeLabelFilter label_filter;
  NormalizedEdgeFilter filter{FilterAlwaysTrue{}};
  std::vector<EdgeId> explicit_ids;  // ascending, no repeats

  // The slot the edge's occurrence is bound in: the alias's, else the hidden one.
  GraphSlotRef occurrence_slot() const noexcept { return alias_slot ? *alias_slot : *hidden_slot; }
};

// One maximal run of consecutive edge pieces, with the optional and variable-length pieces met since the
// previous run closed: (piece index, 0 for an optional group, 1 for a variable-length piece).
struct RequiredSegment {
  std::vector<std::size_t> edges;  // positions in the fixed edge list
  std::vector<std::pair<std::size_t, std::uint8_t>> barriers;
};

struct CompiledFixedPathEdge {
  bool hidden = false;
  GraphSlotRef slot;
};

struct CompiledFixedPath {
  std::string alias;
  GraphSlotRef slot;
  std::vector<GraphSlotRef> node_slots;
  std::vector<CompiledFixedPathEdge> edges;
};

struct CompiledVariableLengthPiece {
  std::string from_alias;
  std::string to_alias;
  std::optional<std::string> path_alias;
  std::optional<std::string> edge_alias;
  GraphSlotRef from_slot;
  GraphSlotRef to_slot;
  std::optional<GraphSlotRef> path_slot;
  std::optional<GraphSlotRef> edge_slot;
  std::optional<GraphSlotRef> hidden_slot;
  Direction direction = Direction::Outgoing;
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
  ResolvedEdgeLabelFilter label_filter;
  NormalizedEdgeFilter filter{FilterAlwaysTrue{}};
  std::vector<EdgeId> explicit_ids;
  std::size_t piece_index = 0;
};

struct ResolvedGraphPattern;
struct CompiledOptionalGroup;

struct RuntimeStepSegment {
  std::size_t segment = 0;
};
struct RuntimeStep;

// One level of the pattern: the top level or the pieces of one optional group.
struct ResolvedGraphPattern {
  std::vector<ResolvedNodeAlias> node_aliases;
  GraphAliasIndex alias_index;
  std::vector<CompiledFixedEdge> fixed_edges;
  std::vector<RequiredSegment> segments;
  std::vector<RuntimeStep> steps;
  std::vector<QueryPlanWarningKind> warnings;  // each once, first-seen order
};

struct CompiledOptionalGroup {
  std::size_t piece_index = 0;
  std::size_t piece_count = 0;
  Box<ResolvedGraphPattern> nested;
  std::vector<GraphSlotRef> introduced_slots;  // ascending
  std::vector<GraphSlotRef> dependency_slots;  // ascending
  std::vector<GraphSlotRef> left_slots;        // ascending
  std::optional<CompiledGraphExpr> where_;
  GraphOutputNeeds where_needs;
  bool where_present = false;
  // A group met before anything is bound takes its left rows from the node pattern of the first alias it
  // references (a position in the level's node aliases); every such node comes out, null-extended when the
  // group finds nothing for it.
  std::optional<std::size_t> seed_alias;
};

struct RuntimeStep {
  using Variant = std::variant<RuntimeStepSegment, CompiledFixedPath, CompiledOptionalGroup, CompiledVariableLengthPiece>;
  Variant step;
};

// Compiles the pieces of one level. `group_path` lists the indexes of the optional groups that enclose
// the level, outermost first; the hidden counter is shared by all levels of one compilation and the bound
// set grows with the slots the level binds.
Result<ResolvedGraphPattern> graph_row_compile_pattern(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                                       std::span<const GraphPatternPiece> pieces,
                                                       std::span<const std::uint64_t> group_path,
                                                       std::vector<ResolvedNodeAlias> node_aliases,
                                                       GraphAliasIndex alias_index, std::uint64_t& hidden_counter,
                                                       GraphSlotSet& bound);

Result<CompiledVariableLengthPiece> graph_row_compile_variable_length(const QueryReadContext& ctx,
                                                                      const CompiledGraphRowQuery& query,
                                                                      const GraphVariableLengthPattern& piece,
                                                                      std::size_t piece_index,
                                                                      std::uint64_t& hidden_counter,
                                                                      std::vector<QueryPlanWarningKind>* warnings = nullptr);

Result<CompiledFixedPath> graph_row_compile_fixed_path(const CompiledGraphRowQuery& query,
                                                       const GraphFixedPathAlias& path,
                                                       std::span<const ResolvedNodeAlias> node_aliases,
                                                       const GraphAliasIndex& alias_index,
                                                       std::span<const CompiledFixedEdge> fixed_edges,
                                                       const std::map<std::size_t, std::size_t>& edge_piece_map);

// The known-binding checks of an optional group: every alias a piece or expression references must be in
// the scope; those already bound join `deps`.
Status graph_row_collect_piece_dependencies(const GraphPatternPiece& piece, const GraphBindingScope& scope,
                                            const GraphSlotSet& bound, GraphSlotSet& deps);
Status graph_row_collect_expr_dependencies(const GraphExpr& expr, const GraphBindingScope& scope,
                                           const GraphSlotSet& bound, GraphSlotSet& deps);

// Binds one hidden occurrence slot, or checks that it already holds an equal value.
Status graph_row_bind_hidden_occurrence(std::vector<GraphSlot<GraphHiddenOccurrence>>& hidden, const GraphSlotRef& ref,
                                        GraphSlot<GraphHiddenOccurrence> value);

// One atom per slot reference, for batching rows by the slots an optional group depends on.
Result<std::vector<GraphSortAtom>> graph_row_dependency_key(const GraphBindingRow& row, const GraphBindingScope& scope,
                                                            std::span<const GraphSlotRef> refs);

// "graph row {option} exceeded configured cap {cap}".
EngineError graph_row_cap_exceeded_error(std::string_view option, std::uint64_t cap);

}  // namespace velvaroot
