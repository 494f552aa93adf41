// The texts of one pipeline stage in an explain: its one-line detail, its visible columns and its notes.
// The same builders serve a plain explain, where no stage has run and every runtime counter reads "n/a",
// and the plan of a page that ran with include_plan, where the stage loop hands them the stage's counters.
// They read compiled stages and the counters given, never the database, and cannot fail.
//
// Text conventions: counters in decimal, an unknown one "n/a"; booleans "true" / "false"; lists inside a
// detail joined with "," and inside notes with ", "; nested stage lines joined with " | "; edge label names
// with "|"; stage kind names with ">". A list written "joined or none" reads "none" when empty, any other
// empty list is empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_explain.hpp"

namespace velvaroot {

struct OptionalFilterCounters;
struct ShortestPathCounters;

// What one CALL or EXISTS run reports of its subquery invocations.
struct GraphSubqueryCounters {
  std::uint64_t invocations = 0;
  std::uint64_t cache_hits = 0;
};

std::string_view graph_shortest_path_mode_name(GraphShortestPathMode mode) noexcept;  // "One", "All"
std::string_view graph_project_kind_name(GraphProjectKind kind) noexcept;             // "With", "Return"
std::string_view graph_direction_name(Direction direction) noexcept;  // "Outgoing", "Incoming", "Both"

// The user aliases of a stage's output schema in schema order, internal columns ("__gql_", "__vr_") and
// unaliased slots left out.
std::vector<std::string> graph_pipeline_visible_aliases(const GraphBindingScope& output_schema);

// The input schema's aliases, in input order, that the output schema no longer has.
std::vector<std::string> graph_project_dropped_aliases(const CompiledGraphProjection& projection);

// "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={}; rows={}; ...". Seeded: the
// incoming node aliases the pattern uses as an edge endpoint or constrains; carried: every other incoming
// alias. Both sorted by bytes.
std::string graph_pipeline_match_detail(const CompiledGraphMatchStage& stage, std::optional<std::uint64_t> rows);

// The runtime note, then for a stage with a candidate filter the filter note (counters "n/a" when
// `filter` is null) and the two notes of each of its EXISTS predicates with the prefix "optional ".
std::vector<std::string> graph_pipeline_match_explain(const CompiledGraphMatchStage& stage,
                                                      const OptionalFilterCounters* filter);

// The two notes of one EXISTS predicate: its settings, then its body's stage kinds.
void graph_pipeline_exists_notes(std::vector<std::string>& notes, const CompiledExistsPredicate& predicate,
                                 bool optional_filter);

// "algorithm={}; mode={}; ...". `default_path_cap` is the pipeline's max_paths_per_start, the path cap of
// mode All when the stage names none. Counters "n/a" when null.
std::string graph_pipeline_shortest_path_detail(const CompiledGraphShortestPathStage& stage,
                                                std::uint64_t default_path_cap, const ShortestPathCounters* counters);

// "columns={}; input_rows={}; output_rows={}; ...; dropped={}" written into `out` (replacing it).
void graph_pipeline_project_detail(std::string& out, const CompiledGraphProjection& projection,
                                   std::optional<std::uint64_t> input_rows, std::optional<std::uint64_t> output_rows,
                                   std::optional<std::uint64_t> aggregate_distinct_keys,
                                   const GraphSubqueryCounters* exists);

// Preserved and created aliases, expressions, DISTINCT, aggregation, dropped aliases, the filter, EXISTS
// predicates, row ops and the internal cursor key, each note only where it applies.
std::vector<std::string> graph_pipeline_project_explain(const CompiledGraphProjection& projection);

// "mode=inner_apply; correlation={}; imports={}; ...". Counters "n/a" when absent.
std::string graph_pipeline_call_explain(const CompiledGraphCallStage& call, std::optional<std::uint64_t> input_rows,
                                        std::optional<std::uint64_t> output_rows,
                                        const GraphSubqueryCounters* counters);

// The CALL notes; with the body's explain record (a plain explain) also the body's stage lines.
std::vector<std::string> graph_pipeline_call_notes(const CompiledGraphCallStage& call,
                                                   const GraphPipelineExplain* nested);

// "branches={}; all={}; columns={}; output_rows={}; dedupe_keys={}; dedupe_cap={}".
std::string graph_pipeline_union_detail(const CompiledGraphUnion& union_stage, std::optional<std::uint64_t> output_rows,
                                        std::optional<std::uint64_t> distinct_keys);

// The union notes, then per branch (numbered from 1) its stages, row operations and warnings.
std::vector<std::string> graph_pipeline_union_explain(const CompiledGraphUnion& union_stage,
                                                      std::span<const GraphPipelineBranchExplain> branches);

}  // namespace velvaroot
