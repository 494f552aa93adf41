// The shortest-path stage: extends every incoming row with a path between two nodes taken from the row,
// from a node id or from a (label, key) pair. Rows that share their two endpoints share one search: the
// distinct endpoint pairs are collected first, their number is held against max_shortest_path_pairs before
// any search starts, and the pairs are then searched once each in ascending (from, to) order, so a failing
// search is the same one on every run.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "graph/path_expansion.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "rows/values/binding.hpp"

namespace velvaroot {

struct QueryReadContext;

// An endpoint as one run sees it: a slot read per row, or a node fixed for the run (none: no node, so no
// row has a pair).
struct ResolvedPathSlot {
  std::uint64_t slot = 0;
  GraphRowSlotKind kind = GraphRowSlotKind::Node;
};
struct ResolvedPathConstant {
  std::optional<NodeId> id;
};
using ResolvedPathEndpoint = std::variant<ResolvedPathSlot, ResolvedPathConstant>;

// A node id is left to the search to find visible; a (label, key) endpoint whose label is unknown, whose key
// names no visible node, or whose node a prune policy hides resolves to no node. Read errors pass through.
Result<ResolvedPathEndpoint> graph_pipeline_resolve_path_endpoint(const QueryReadContext& ctx,
                                                                  const CompiledShortestPathEndpoint& endpoint);

// The search settings of one stage: everything of the pair key except the two node ids, which are the only
// part that varies within a run.
struct ShortestPathSearchSettings {
  bool all_paths = false;  // mode All: every shortest path up to the path cap; else one
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;  // empty: every label
  std::uint8_t min_hops = 0;
  std::uint8_t max_hops = 0;
  std::optional<std::string> weight_field;
  std::optional<double> max_cost;
  std::optional<std::uint64_t> max_paths;  // mode All; absent: the pipeline's max_paths_per_start
};

struct ShortestPathCounters {
  std::uint64_t distinct_pair_count = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t no_path_count = 0;
  std::uint64_t emitted_path_count = 0;
};

using ShortestPathPairKey = std::pair<NodeId, NodeId>;

// The searched pairs and, per incoming row, the paths of its pair (nullptr: the row has no pair).
struct ShortestPathSearch {
  std::map<ShortestPathPairKey, std::vector<ShortestPathResult>> pairs;
  std::vector<const std::vector<ShortestPathResult>*> row_paths;
  ShortestPathCounters counters;  // distinct_pair_count and cache_hits
};

struct ShortestPathRunLimits {
  std::uint64_t max_pipeline_rows = 0;
  std::uint64_t max_shortest_path_pairs = 0;
  std::uint64_t max_paths_per_start = 0;
};

// The pair pass and the search pass. Fails with "graph pipeline shortest-path stage resolved {} distinct
// endpoint pair(s), exceeding max_shortest_path_pairs {}" before any search when there are too many pairs.
Result<ShortestPathSearch> graph_pipeline_shortest_path_search(const QueryReadContext& ctx,
                                                               const ShortestPathSearchSettings& settings,
                                                               const ResolvedPathEndpoint& from,
                                                               const ResolvedPathEndpoint& to,
                                                               std::span<const GraphBindingRow> rows,
                                                               std::int64_t at_epoch,
                                                               const ShortestPathRunLimits& limits);

// How the stage lays an incoming row out in its own schema (its slot mapping), and where the path goes.
struct ShortestPathEmitTarget {
  const GraphBindingScope* schema = nullptr;
  GraphSlotRef path_slot;
  bool optional = false;
};
template <class Carry>
concept ShortestPathCarry = requires(Carry c, const GraphBindingRow& row) {
  { c(row) } -> std::same_as<Result<GraphBindingRow>>;
};

// "graph pipeline exceeded max_pipeline_rows {}" when `count` exceeds `cap`.
Status graph_pipeline_check_row_cap(std::uint64_t count, std::uint64_t cap);

// The emit pass: per incoming row in order, one row per path (mode One: the first path only), or for a row
// without a path a row with a null path (optional stage) or nothing. The row cap is checked before each row
// is added. Counts no_path_count and emitted_path_count into `search.counters`.
template <ShortestPathCarry Carry>
Result<std::vector<GraphBindingRow>> graph_pipeline_shortest_path_emit(std::span<const GraphBindingRow> rows,
                                                                       ShortestPathSearch& search,
                                                                       const ShortestPathSearchSettings& settings,
                                                                       const ShortestPathEmitTarget& target,
                                                                       std::uint64_t max_pipeline_rows, Carry&& carry);

// One path into a row's path slot, after the shape check of its ids.
Status graph_pipeline_bind_found_path(GraphBindingRow& row, const GraphSlotRef& slot, const ShortestPathResult& path);
// The null path of an optional stage's row without a path.
Status graph_pipeline_bind_null_path(GraphBindingRow& row, const ShortestPathEmitTarget& target);

// The search settings of a compiled stage.
ShortestPathSearchSettings graph_pipeline_shortest_path_settings(const CompiledGraphShortestPathStage& stage);

// A new row of the stage's schema holding the incoming row's values, moved along the stage's mapping.
Result<GraphBindingRow> graph_pipeline_carry_row(const GraphBindingScope& input_schema,
                                                 const GraphBindingScope& output_schema,
                                                 const GraphSlotMapping& mapping, const GraphBindingRow& incoming);

struct ShortestPathStageResult {
  std::vector<GraphBindingRow> rows;
  ShortestPathCounters counters;
};

// The whole stage: endpoints resolved once, the pair and search passes, then the emit pass.
Result<ShortestPathStageResult> graph_pipeline_shortest_path_stage(const QueryReadContext& ctx,
                                                                   const CompiledGraphShortestPathStage& stage,
                                                                   const GraphBindingScope& input_schema,
                                                                   std::span<const GraphBindingRow> rows,
                                                                   std::int64_t at_epoch,
                                                                   const GraphPipelineOptions& options);

template <ShortestPathCarry Carry>
Result<std::vector<GraphBindingRow>> graph_pipeline_shortest_path_emit(std::span<const GraphBindingRow> rows,
                                                                       ShortestPathSearch& search,
                                                                       const ShortestPathSearchSettings& settings,
                                                                       const ShortestPathEmitTarget& target,
                                                                       std::uint64_t max_pipeline_rows, Carry&& carry) {
  std::vector<GraphBindingRow> out;
  ShortestPathCounters& counters = search.counters;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<ShortestPathResult>* paths = search.row_paths[i];
    if (paths == nullptr || paths->empty()) {
      if (counters.no_path_count != UINT64_MAX) ++counters.no_path_count;
      if (!target.optional) continue;
      if (auto st = graph_pipeline_check_row_cap(out.size() + 1, max_pipeline_rows); !st) return fail(std::move(st.error()));
      auto row = carry(rows[i]);
      if (!row) return fail(std::move(row.error()));
      if (auto st = graph_pipeline_bind_null_path(*row, target); !st) return fail(std::move(st.error()));
      out.push_back(std::move(*row));
      continue;
    }
    const std::size_t take = settings.all_paths ? paths->size() : 1;
    for (std::size_t p = 0; p < take; ++p) {
      if (auto st = graph_pipeline_check_row_cap(out.size() + 1, max_pipeline_rows); !st) return fail(std::move(st.error()));
      auto row = carry(rows[i]);
      if (!row) return fail(std::move(row.error()));
      if (auto st = graph_pipeline_bind_found_path(*row, target.path_slot, (*paths)[p]); !st) {
        return fail(std::move(st.error()));
      }
      out.push_back(std::move(*row));
      if (counters.emitted_path_count != UINT64_MAX) ++counters.emitted_path_count;
    }
  }
  return out;
}

}  // namespace velvaroot
