// The explain record of a graph-row request: the physical plan nodes, the logical row operations, the
// fingerprint, projection, order, cursor and caps summaries, warnings and notes. Every text here reaches
// callers unchanged, so the templates are fixed byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rows/expr/order.hpp"
#include "rows/plan/request.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

struct CompiledGraphRowQuery;

using GraphRowPlanNode = GraphExplainNode;

struct GraphRowOp {
  std::string kind;
  std::string detail;
};

// Filled by the physical plan builder, then consumed by the logical one.
struct GraphRowExplainBuilder {
  std::vector<GraphRowPlanNode> plan;
  std::vector<GraphRowOp> row_ops;
  std::vector<std::string> notes;     // each text once, in insertion order
  std::vector<std::string> warnings;  // each text once
  std::set<std::string> bound_aliases;
  std::map<std::string, std::vector<NodeId>> alias_candidate_ids;
};

void explain_push_note(GraphRowExplainBuilder& builder, std::string note);
void explain_push_warning(GraphRowExplainBuilder& builder, std::string warning);

// What a run knows about its page: the time point, the run's original skip and the cursor it resumed from.
struct GraphRowRunContext {
  std::int64_t effective_at_epoch = 0;
  std::uint64_t original_skip = 0;
  bool cursor_supplied = false;
  std::uint64_t page_sequence = 0;
  std::uint64_t rows_emitted_after_skip = 0;
  std::uint64_t rows_emitted_before_page = 0;
  std::vector<GraphSortAtom> cursor_order_atoms;
};

struct GraphRowRunStats {
  std::uint64_t rows_returned = 0;
  std::uint64_t rows_after_filter = 0;
  std::uint64_t rows_seen_for_page = 0;
  std::uint64_t intermediate_bindings_peak = 0;
  std::uint64_t frontier_peak = 0;
  std::uint64_t paths_enumerated = 0;
  bool next_cursor = false;
};

struct GraphRowExplainProjection {
  std::vector<std::string> columns;
  GraphOutputMode output_mode = GraphOutputMode::Ids;
  bool include_vectors = false;
  bool compact_rows = false;
};
struct GraphRowExplainSummaries {
  std::vector<std::string> warnings;
  std::uint64_t rows_planned = 0;
  bool validation_only = false;
};
struct GraphRowExplainCursor {
  bool supplied = false;
  bool codec_implemented = true;
  std::string message;
};
struct GraphRowExplainOrder {
  std::uint64_t items = 0;
  bool explicit_order = false;
  bool stable_logical_row_key = true;
};
struct GraphRowExplainCaps {
  std::uint64_t max_intermediate_bindings = 0;
  std::uint64_t max_frontier = 0;
  std::uint64_t max_paths_per_start = 0;
  std::uint64_t max_page_limit = 0;
  std::uint64_t max_order_materialization = 0;
  std::uint64_t max_cursor_bytes = 0;
  std::uint64_t max_query_bytes = 0;
  std::uint8_t max_path_hops = 0;
  bool allow_full_scan = false;
};

struct GraphRowExplain {
  std::optional<std::int64_t> effective_at_epoch;
  std::vector<std::string> columns;
  std::string fingerprint;
  std::vector<GraphRowPlanNode> plan;
  std::vector<GraphRowOp> row_ops;
  GraphRowExplainProjection projection;
  GraphRowExplainSummaries summaries;
  std::vector<std::string> warnings;  // sorted by bytes, each once
  std::vector<std::string> notes;
  GraphRowExplainCursor cursor;
  GraphRowExplainOrder order;
  GraphRowExplainCaps caps;
};

// Optional groups and variable-length pieces at any depth.
std::uint64_t count_optional_groups(std::span<const GraphPatternPiece> pieces);
std::uint64_t count_variable_length_pieces(std::span<const GraphPatternPiece> pieces);

// The page limit a page can still use under the logical row limit.
std::uint64_t graph_row_effective_page_limit(const CompiledGraphRowQuery& query, std::uint64_t rows_emitted_before_page);

// Text forms shared by every explain detail.
std::string explain_text_list(std::span<const std::string> items);
std::string explain_int_list(std::span<const std::uint64_t> items);
std::string explain_optional(std::optional<std::uint64_t> value);
std::string_view explain_bool(bool value);

// The logical plan and the assembled explain. Without a builder the lists start empty; without run
// statistics the cap-pressure note says the explain materialized nothing. Cannot fail.
GraphRowExplain graph_row_logical_plan_explain(const CompiledGraphRowQuery& query, std::int64_t effective_at_epoch,
                                               const GraphRowRunContext& run, GraphRowExplainBuilder* builder,
                                               const GraphRowRunStats* stats);

}  // namespace velvaroot
