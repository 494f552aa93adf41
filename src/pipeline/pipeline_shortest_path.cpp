/*
 * Runs a shortest-path pipeline stage over a batch of binding rows. Each endpoint is resolved once
 * per stage, either to a fixed node or to a node slot read from each row. The search collects
 * every row's (from, to) pair into an ordered map, checks the distinct-pair cap, and searches each
 * distinct pair once, for one shortest path or for all of them, keeping only paths of at least
 * min_hops edges. Rows keep pointers to their pair's path list; emission reads these together with
 * a callback that carries each input row into the output schema.
 */
#include "pipeline/pipeline_shortest_path.hpp"

#include <fmt/core.h>

#include "engine/read/label_lookups.hpp"
#include "engine/read/read_pruning.hpp"
#include "graph/path_requests.hpp"
#include "pipeline/pipeline_counters.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

// An alias endpoint becomes a slot and a node id a constant as given. A node key is looked up by
// label and key, and an unknown label, a missing key or a node hidden at read_seq each give a
// constant with no node, so such rows find no path instead of failing.
Result<ResolvedPathEndpoint> graph_pipeline_resolve_path_endpoint(const QueryReadContext& ctx,
                                                                  const CompiledShortestPathEndpoint& endpoint) {
  if (const auto* alias = endpoint.alias()) return ResolvedPathSlot{alias->slot.index, alias->slot.kind};
  if (const auto* id = endpoint.node_id()) return ResolvedPathConstant{id->id};
  const GraphEndpointNodeKey& named = *endpoint.node_key();
  auto label = node_label_id_lookup(*ctx.view.labels, named.label);
  if (!label) return fail(std::move(label.error()));
  if (!*label) return ResolvedPathConstant{};
  const NodeKeyRequest request{**label, named.key};
  // Looks up the one key through the batch lookup with a single-element span.
  auto found = ctx.sources.project_nodes_by_keys(std::span<const NodeKeyRequest>(&request, 1));
  if (!found) return fail(std::move(found.error()));
  if (found->empty() || !found->front()) return ResolvedPathConstant{};
  const NodeId node = *found->front();
  // The found node is dropped if it is among the ids hidden at this read sequence.
  auto hidden = prune_hidden_node_ids(ctx.view, ctx.read_seq, std::span<const NodeId>(&node, 1));
  if (!hidden) return fail(std::move(hidden.error()));
  if (hidden->contains(node)) return ResolvedPathConstant{};
  return ResolvedPathConstant{node};
}

namespace {

// The node of one endpoint in one row: a null or unbound cell gives none, like an unresolved constant.
Result<std::optional<NodeId>> endpoint_node(const ResolvedPathEndpoint& endpoint, const GraphBindingRow& row) {
  if (const auto* constant = std::get_if<ResolvedPathConstant>(&endpoint)) return constant->id;
  const auto& slot = std::get<ResolvedPathSlot>(endpoint);
  // A slot of any kind other than Node, or an index past the row's node cells, is an error rather
  // than a missing node.
  if (slot.kind != GraphRowSlotKind::Node) {
    return fail(EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                           graph_slot_kind_name(slot.kind),
                                                           graph_slot_kind_name(GraphRowSlotKind::Node))));
  }
  if (slot.slot >= row.nodes.size()) {
    return fail(EngineError::invalid_operation(fmt::format("graph row node slot {} is out of bounds", slot.slot)));
  }
  const auto& cell = row.nodes[slot.slot];
  if (cell.state != GraphSlotState::Bound) return std::optional<NodeId>{};
  return std::optional<NodeId>{cell.content.id};
}

}  // namespace

Result<ShortestPathSearch> graph_pipeline_shortest_path_search(const QueryReadContext& ctx,
                                                               const ShortestPathSearchSettings& settings,
                                                               const ResolvedPathEndpoint& from,
                                                               const ResolvedPathEndpoint& to,
                                                               std::span<const GraphBindingRow> rows,
                                                               std::int64_t at_epoch,
                                                               const ShortestPathRunLimits& limits) {
  // The stage's max_paths wins; if it is unset, the per-start limit applies, e.g. an unset
  // max_paths with max_paths_per_start 100 gives a cap of 100.
  const std::uint64_t path_cap = settings.max_paths.value_or(limits.max_paths_per_start);
  // The all-paths search reads a cap of 0 as "no cap"; a stage never asks for that.
  if (settings.all_paths && path_cap == 0) {
    return fail(EngineError::invalid_operation("GraphShortestPathStage max_paths must be greater than zero"));
  }

  ShortestPathSearch search;
  // Pair pass: each row's pair, the distinct pairs in key order. Rows remember their pair's map entry,
  // which stays put while further pairs are added.
  std::vector<std::vector<ShortestPathResult>*> row_entries;
  row_entries.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    auto a = endpoint_node(from, row);
    if (!a) return fail(std::move(a.error()));
    auto b = endpoint_node(to, row);
    if (!b) return fail(std::move(b.error()));
    if (!*a || !*b) {
      row_entries.push_back(nullptr);
      continue;
    }
    auto [it, inserted] = search.pairs.try_emplace(ShortestPathPairKey{**a, **b});
    if (!inserted) pipeline_counter_bump(search.counters.cache_hits);
    row_entries.push_back(&it->second);
  }
  // Checked after all rows are paired and before any search runs.
  if (search.pairs.size() > limits.max_shortest_path_pairs) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline shortest-path stage resolved {} distinct endpoint pair(s), exceeding "
                    "max_shortest_path_pairs {}",
                    search.pairs.size(), limits.max_shortest_path_pairs)));
  }

  PathRequest request;
  request.direction = settings.direction;
  request.edge_label_filter = settings.edge_label_filter;
  request.weight_field = settings.weight_field;
  request.at_epoch = at_epoch;
  request.max_depth = settings.max_hops;
  request.max_cost = settings.max_cost;
  // The path cap is set only in all-paths mode; single-path searches leave max_paths as it is.
  if (settings.all_paths) request.max_paths = path_cap;
  // Hops are counted as edges and applied after the search, e.g. with min_hops 2 a one-edge path
  // is dropped.
  const std::size_t min_edges = settings.min_hops;
  // Search pass, ascending (from, to).
  for (auto& [key, paths] : search.pairs) {
    if (settings.all_paths) {
      auto found = graph_all_shortest_paths(ctx.view, ctx.read_seq, key.first, key.second, request);
      if (!found) return fail(std::move(found.error()));
      for (ShortestPathResult& path : *found) {
        if (path.edges.size() >= min_edges) paths.push_back(std::move(path));
      }
    } else {
      auto found = graph_shortest_path(ctx.view, ctx.read_seq, key.first, key.second, request);
      if (!found) return fail(std::move(found.error()));
      // The shortest path only: one that is too short is not replaced by a longer one.
      if (*found && (*found)->edges.size() >= min_edges) paths.push_back(std::move(**found));
    }
    // Counts each searched pair, even those that end with no path.
    pipeline_counter_bump(search.counters.distinct_pair_count);
  }
  search.row_paths.assign(row_entries.begin(), row_entries.end());
  return search;
}

// A count equal to the cap passes; with cap 1000, a count of 1001 fails.
Status graph_pipeline_check_row_cap(std::uint64_t count, std::uint64_t cap) {
  if (count > cap) {
    return fail(EngineError::invalid_operation(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", cap)));
  }
  return {};
}

// Turns the found node and edge id lists into a path binding and binds it into the row's path
// slot; errors from either step pass through.
Status graph_pipeline_bind_found_path(GraphBindingRow& row, const GraphSlotRef& slot, const ShortestPathResult& path) {
  auto binding = graph_path_binding_from_ids(path.nodes, path.edges);
  if (!binding) return fail(std::move(binding.error()));
  return graph_row_bind_path_slot(row, slot.index, slot.kind, std::move(*binding));
}

// Binds a null path into the path slot using the target's output schema.
Status graph_pipeline_bind_null_path(GraphBindingRow& row, const ShortestPathEmitTarget& target) {
  return graph_row_bind_null_slot(row, *target.schema, target.path_slot.index, target.path_slot.kind);
}

// Copies the stage's search settings; all-paths mode is chosen only when the stage mode is All.
ShortestPathSearchSettings graph_pipeline_shortest_path_settings(const CompiledGraphShortestPathStage& stage) {
  ShortestPathSearchSettings s;
  s.all_paths = stage.mode == GraphShortestPathMode::All;
  s.direction = stage.direction;
  s.edge_label_filter = stage.edge_label_filter;
  s.min_hops = stage.min_hops;
  s.max_hops = stage.max_hops;
  s.weight_field = stage.weight_field;
  s.max_cost = stage.max_cost;
  s.max_paths = stage.max_paths;
  return s;
}

// Maps an incoming row into the output schema through the stage's slot mapping.
Result<GraphBindingRow> graph_pipeline_carry_row(const GraphBindingScope& input_schema,
                                                 const GraphBindingScope& output_schema,
                                                 const GraphSlotMapping& mapping, const GraphBindingRow& incoming) {
  return graph_pipeline_check_slot_mapping(incoming, input_schema, output_schema, mapping);
}

Result<ShortestPathStageResult> graph_pipeline_shortest_path_stage(const QueryReadContext& ctx,
                                                                   const CompiledGraphShortestPathStage& stage,
                                                                   const GraphBindingScope& input_schema,
                                                                   std::span<const GraphBindingRow> rows,
                                                                   std::int64_t at_epoch,
                                                                   const GraphPipelineOptions& options) {
  // Endpoints are resolved once for the whole batch, before any row is read.
  auto from = graph_pipeline_resolve_path_endpoint(ctx, stage.from);
  if (!from) return fail(std::move(from.error()));
  auto to = graph_pipeline_resolve_path_endpoint(ctx, stage.to);
  if (!to) return fail(std::move(to.error()));
  const ShortestPathSearchSettings settings = graph_pipeline_shortest_path_settings(stage);
  // The row, pair and path-count limits all come from the request options.
  const ShortestPathRunLimits limits{options.max_pipeline_rows, options.max_shortest_path_pairs,
                                     options.max_paths_per_start};
  auto search = graph_pipeline_shortest_path_search(ctx, settings, *from, *to, rows, at_epoch, limits);
  if (!search) return fail(std::move(search.error()));
  const ShortestPathEmitTarget target{&stage.output_schema, stage.path_slot, stage.optional};
  auto emitted = graph_pipeline_shortest_path_emit(
      rows, *search, settings, target, options.max_pipeline_rows, [&](const GraphBindingRow& row) {
        return graph_pipeline_carry_row(input_schema, stage.output_schema, stage.mapping, row);
      });
  if (!emitted) return fail(std::move(emitted.error()));
  // Returns the emitted rows together with the search counters.
  return ShortestPathStageResult{std::move(*emitted), search->counters};
}

}  // namespace velvaroot
