/*
 * Turns a page's final binding rows into output values, one per return item. With no row sidecar,
 * the page is hydrated once through the spec's output needs and each row is projected directly.
 * With sidecars, there are three passes: each item is evaluated once per row and its node and edge
 * needs are merged per id under that row's projection; `graph_page_hydrate_rows` then reads every
 * needed record in one batch per distinct set of needs; finally each stored value is converted
 * against the loaded maps. `values` and `projections` are laid out row-major, so the two passes
 * find the same pairing at `r * n_items + i`.
 */
#include "pipeline/pipeline_output_rows.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows/expr/eval.hpp"
#include "rows/plan/projection.hpp"
#include "rows/values/record_reads.hpp"
#include "rows/plan/row_needs.hpp"

namespace velvaroot {

namespace {

constexpr GraphNeedClass kOutput = GraphNeedClass::Output;

// The first sighting of an id stores a copy of its needs. A later sighting merges into the stored
// entry, so one record read covers every projection that shows the node. A merge failure ends the
// collection.
Status add_node(GraphPageOutputNeeds& needs, NodeId id, const GraphNodeNeeds& node) {
  auto [it, inserted] = needs.nodes.try_emplace(id, node);
  return inserted ? Status{} : GraphNodeNeeds::merge(it->second, node, kOutput);
}

Status add_edge(GraphPageOutputNeeds& needs, EdgeId id, const GraphEdgeNeeds& edge) {
  auto [it, inserted] = needs.edges.try_emplace(id, edge);
  return inserted ? Status{} : GraphEdgeNeeds::merge(it->second, edge, kOutput);
}

// Values are walked with an explicit stack: their nesting comes from stored data and requests.
Status collect(const GraphRowValue& root, const std::optional<GraphNodeNeeds>& node_needs,
               const std::optional<GraphEdgeNeeds>& edge_needs, const std::optional<GraphPathNeeds>& path_needs,
               GraphPageOutputNeeds& needs) {
  // Each entry pairs a value with its nesting depth. Elements of lists and maps sit one level
  // deeper: in a list of lists holding a node, the root is 0, the inner list 1 and the node 2.
  std::vector<std::pair<const GraphRowValue*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    // The check runs when a value is popped, so even a scalar one level past `kGraphMaxNesting`
    // fails the whole collection.
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (value->kind()) {
      case GraphRowKind::List:
        for (const GraphRowValue& item : value->as<GraphRowList>()) stack.emplace_back(&item, depth + 1);
        break;
      case GraphRowKind::Map:
        for (const auto& [key, item] : value->as<GraphRowMap>()) stack.emplace_back(&item, depth + 1);
        break;
      // A node adds nothing when the projection implies no node needs; edges below follow the same
      // rule.
      case GraphRowKind::Node:
        if (node_needs) {
          if (Status st = add_node(needs, value->as<GraphNodeBinding>().id, *node_needs); !st) return st;
        }
        break;
      case GraphRowKind::Edge:
        if (edge_needs) {
          if (Status st = add_edge(needs, value->as<GraphEdgeBinding>().id, *edge_needs); !st) return st;
        }
        break;
      case GraphRowKind::Path: {
        const auto& path = value->as<GraphPathBinding>();
        // Needs from a selected path projection replace the projection's node and edge needs for
        // the path's members. If that selection leaves one side unset, the path's nodes or edges
        // on that side are not collected, even when plain node or edge needs exist.
        const std::optional<GraphNodeNeeds>& pn = path_needs ? path_needs->nodes : node_needs;
        const std::optional<GraphEdgeNeeds>& pe = path_needs ? path_needs->edges : edge_needs;
        if (pn) {
          for (NodeId id : path.node_ids) {
            if (Status st = add_node(needs, id, *pn); !st) return st;
          }
        }
        if (pe) {
          for (EdgeId id : path.edge_ids) {
            if (Status st = add_edge(needs, id, *pe); !st) return st;
          }
        }
        break;
      }
      // Scalars and other kinds read no records.
      default:
        break;
    }
  }
  return {};
}

// Groups ids by equal needs, in order of each group's first id, using a linear search over groups.
// Since the map iterates in id order, ids within a group ascend: ids 1:A, 2:B, 3:A give (A,[1,3]),
// (B,[2]).
template <class Id, class Needs>
std::vector<std::pair<Needs, std::vector<Id>>> group_by_needs(const std::map<Id, Needs>& by_id) {
  std::vector<std::pair<Needs, std::vector<Id>>> groups;
  for (const auto& [id, needs] : by_id) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == needs; });
    if (it == groups.end()) {
      groups.emplace_back(needs, std::vector<Id>{});
      it = groups.end() - 1;
    }
    it->second.push_back(id);
  }
  return groups;
}

}  // namespace

// Only a selected path projection yields path needs. A selection that gives none still produces a
// default `GraphPathNeeds`, so `collect` uses that default instead of falling back to the
// projection's node and edge needs.
Status graph_value_collect_output_needs(const GraphRowValue& value, const GraphOutputProjection& projection,
                                        bool include_vectors, GraphOutputMode mode, GraphPageOutputNeeds& needs) {
  std::optional<GraphPathNeeds> path_needs;
  if (const auto* selected = std::get_if<GraphSelectedProjection>(&projection)) {
    if (const auto* path = std::get_if<GraphSelectedPathProjection>(selected)) {
      path_needs = graph_needs_from_selection(*path);
      if (!path_needs) path_needs = GraphPathNeeds{};
    }
  }
  return collect(value, graph_projection_node_needs(projection, mode, include_vectors),
                 graph_projection_edge_needs(projection, mode), path_needs, needs);
}

// Each batch returns records parallel to `ids`. A missing record is skipped, so its id is absent
// from the result. Any conversion error fails the whole page.
Result<GraphPageHydrated> graph_page_hydrate_rows(const QueryReadContext& ctx, const GraphPageOutputNeeds& needs) {
  GraphPageHydrated out;
  const LabelCatalog& catalog = *ctx.view.labels;
  for (const auto& [node_needs, ids] : group_by_needs(needs.nodes)) {
    auto records = graph_project_nodes_by_ids(ctx.sources, ids, node_needs);
    if (!records) return fail(std::move(records.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!(*records)[i]) continue;
      auto value = graph_node_value_from_record(ids[i], *(*records)[i], catalog);
      if (!value) return fail(std::move(value.error()));
      out.nodes.emplace(ids[i], std::move(*value));
    }
  }
  for (const auto& [edge_needs, ids] : group_by_needs(needs.edges)) {
    auto records = graph_project_edges_by_ids(ctx.sources, ids, edge_needs);
    if (!records) return fail(std::move(records.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!(*records)[i]) continue;
      auto binding = graph_edge_binding_from_record(ids[i], *(*records)[i], catalog);
      if (!binding) return fail(std::move(binding.error()));
      out.edges.emplace(ids[i], *binding->value);
    }
  }
  return out;
}

Result<std::vector<std::vector<GraphValue>>> graph_pipeline_output_rows(const QueryReadContext& ctx,
                                                                        const GraphPipelineOutputSpec& spec,
                                                                        std::vector<GraphBindingRow> rows,
                                                                        std::span<const GraphRowProjectionSidecar> sidecars) {
  // Output rows follow input row order in both paths.
  std::vector<std::vector<GraphValue>> out;
  out.reserve(rows.size());
  // An empty span, or one holding only null entries, takes the faster path without per-row
  // projections.
  const bool any_sidecar = std::any_of(sidecars.begin(), sidecars.end(), [](const auto& s) { return s != nullptr; });
  if (!any_sidecar) {
    // Hydration is skipped when there are no output needs, or when they are empty.
    if (spec.output_needs != nullptr && !graph_output_needs_empty(*spec.output_needs)) {
      if (Status st = graph_rows_hydrate_bindings(ctx.sources, *ctx.view.labels, rows, *spec.terminal_schema,
                                                  *spec.output_needs);
          !st) {
        return fail(std::move(st.error()));
      }
    }
    for (const GraphBindingRow& row : rows) {
      auto projected = graph_row_project_row(row, spec.return_items, spec.output);
      if (!projected) return fail(std::move(projected.error()));
      out.push_back(std::move(*projected));
    }
    return out;
  }

  // Each row with its own projections: evaluate everything, load once, then convert.
  const std::size_t n_items = spec.return_items.size();
  std::vector<GraphRowValue> values;
  std::vector<const GraphOutputProjection*> projections;
  values.reserve(rows.size() * n_items);
  projections.reserve(rows.size() * n_items);
  GraphPageOutputNeeds needs;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // A row past the end of `sidecars`, or with a null entry, uses the spec's own projection for
    // every item.
    const GraphRowProjectionSidecar* sidecar = r < sidecars.size() && sidecars[r] ? &sidecars[r] : nullptr;
    // A sidecar must hold exactly one projection per return item, because its entries are indexed
    // by item position.
    if (sidecar != nullptr && (*sidecar)->size() != n_items) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph pipeline row projection sidecar has {} projection(s), expected {}", (*sidecar)->size(),
                      n_items)));
    }
    for (std::size_t i = 0; i < n_items; ++i) {
      // Values are kept after evaluation, so conversion after hydration does not evaluate them
      // again.
      auto value = graph_row_eval_expr(spec.return_items[i].expr, rows[r]);
      if (!value) return fail(std::move(value.error()));
      const GraphOutputProjection& projection =
          sidecar != nullptr ? (**sidecar)[i] : spec.return_items[i].projection;
      if (Status st = graph_value_collect_output_needs(*value, projection, spec.output.include_vectors,
                                                       spec.output.mode, needs);
          !st) {
        return fail(std::move(st.error()));
      }
      values.push_back(std::move(*value));
      projections.push_back(&projection);
    }
  }
  // Hydration happens only once every row's needs are known, so each id is read at most once per
  // page.
  auto hydrated = graph_page_hydrate_rows(ctx, needs);
  if (!hydrated) return fail(std::move(hydrated.error()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<GraphValue> row;
    row.reserve(n_items);
    for (std::size_t i = 0; i < n_items; ++i) {
      // With 3 items, item 1 of row 2 is at 2*3+1 = 7.
      const std::size_t at = r * n_items + i;
      auto converted = graph_value_to_output(values[at], *projections[at], spec.output.mode,
                                             spec.output.include_vectors, hydrated->nodes, hydrated->edges);
      if (!converted) return fail(std::move(converted.error()));
      row.push_back(std::move(*converted));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velvaroot
