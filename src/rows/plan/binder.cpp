/*
 * Hydrates bound rows with record values. For each alias in the output needs it collects the ids
 * bound at the alias's slot across all rows, reads their records in one batch and rebinds each
 * row's slot with the loaded value. Nodes are handled first, then edges, then paths, each in the
 * order of its needs map. The first failure stops the whole pass. Aliases absent from the scope
 * are skipped, and ids whose record read yields nothing keep their existing binding.
 */
#include "rows/plan/binder.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/read/source_list.hpp"
#include "rows/values/record_reads.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

EngineError wrong_kind(GraphRowSlotKind found, GraphRowSlotKind expected) {
  return invalid(fmt::format("graph row binding slot has kind {}, expected {}", graph_slot_kind_name(found),
                             graph_slot_kind_name(expected)));
}

template <class Id>
void sort_unique(std::vector<Id>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Node values by id for one batch read. Each value is built once and shared by every row (and path
// entry) that binds its node: values are immutable once bound, and a node met in thousands of rows would
// otherwise be copied, property map and all, into each of them.
using SharedNodeValues = std::unordered_map<NodeId, std::shared_ptr<const GraphNodeValue>>;

// The returned records line up with `ids` by index. An empty entry leaves that id out of the map,
// while a failed conversion aborts the whole load.
Result<SharedNodeValues> load_nodes(const SourceList& sources, const LabelCatalog& catalog, std::span<const NodeId> ids,
                                    const GraphNodeNeeds& needs) {
  SharedNodeValues out;
  auto records = graph_project_nodes_by_ids(sources, ids, needs);
  if (!records) return fail(std::move(records.error()));
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!(*records)[i]) continue;
    auto value = graph_node_value_from_record(ids[i], *(*records)[i], catalog);
    if (!value) return fail(std::move(value.error()));
    out.emplace(ids[i], std::make_shared<const GraphNodeValue>(std::move(*value)));
  }
  return out;
}

Result<std::unordered_map<EdgeId, GraphEdgeBinding>> load_edges(const SourceList& sources,
                                                                const LabelCatalog& catalog,
                                                                std::span<const EdgeId> ids,
                                                                const GraphEdgeNeeds& needs) {
  std::unordered_map<EdgeId, GraphEdgeBinding> out;
  auto records = graph_project_edges_by_ids(sources, ids, needs);
  if (!records) return fail(std::move(records.error()));
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!(*records)[i]) continue;
    auto binding = graph_edge_binding_from_record(ids[i], *(*records)[i], catalog);
    if (!binding) return fail(std::move(binding.error()));
    out.emplace(ids[i], std::move(*binding));
  }
  return out;
}

// Only slots in Bound state whose id was loaded are rebound; every other row keeps its slot as it
// was.
Status hydrate_nodes(const SourceList& sources, const LabelCatalog& catalog, std::span<GraphBindingRow> rows,
                     const GraphBindingScope& scope, const std::string& alias, const GraphNodeNeeds& needs) {
  auto ref = scope.lookup(alias);
  if (!ref) return {};
  auto ids = graph_rows_collect_node_ids(rows, ref->index, ref->kind);
  if (!ids) return fail(std::move(ids.error()));
  // With no bound ids, this returns before the kind check below.
  if (ids->empty()) return {};
  auto loaded = load_nodes(sources, catalog, *ids, needs);
  if (!loaded) return fail(std::move(loaded.error()));
  if (ref->kind != GraphRowSlotKind::Node) return fail(wrong_kind(ref->kind, GraphRowSlotKind::Node));
  for (GraphBindingRow& row : rows) {
    if (ref->index >= row.nodes.size()) {
      return fail(invalid(fmt::format("graph row node slot {} is out of bounds", ref->index)));
    }
    const GraphSlot<GraphNodeBinding>& slot = row.nodes[ref->index];
    if (slot.state != GraphSlotState::Bound) continue;
    auto it = loaded->find(slot.content.id);
    if (it == loaded->end()) continue;
    const NodeId id = slot.content.id;
    // Rebinds the slot with the id and the shared value from the batch map.
    if (Status s = graph_row_bind_node_slot(row, ref->index, ref->kind, GraphNodeBinding{id, it->second}); !s) {
      return s;
    }
  }
  return {};
}

Status hydrate_edges(const SourceList& sources, const LabelCatalog& catalog, std::span<GraphBindingRow> rows,
                     const GraphBindingScope& scope, const std::string& alias, const GraphEdgeNeeds& needs) {
  auto ref = scope.lookup(alias);
  if (!ref) return {};
  if (ref->kind != GraphRowSlotKind::Edge) {
    // With no rows, a wrong slot kind is not reported.
    if (rows.empty()) return {};
    return fail(wrong_kind(ref->kind, GraphRowSlotKind::Edge));
  }
  std::vector<EdgeId> ids;
  for (const GraphBindingRow& row : rows) {
    // Bounds are checked while collecting ids, so the second loop indexes the same slot without
    // checking again.
    if (ref->index >= row.edges.size()) {
      return fail(invalid(fmt::format("graph row edge slot {} is out of bounds", ref->index)));
    }
    const auto& slot = row.edges[ref->index];
    if (slot.state == GraphSlotState::Bound) ids.push_back(slot.content.id);
  }
  sort_unique(ids);
  if (ids.empty()) return {};
  auto loaded = load_edges(sources, catalog, ids, needs);
  if (!loaded) return fail(std::move(loaded.error()));
  for (GraphBindingRow& row : rows) {
    const auto& slot = row.edges[ref->index];
    if (slot.state != GraphSlotState::Bound) continue;
    auto it = loaded->find(slot.content.id);
    if (it == loaded->end()) continue;
    if (Status s = graph_row_bind_edge_slot(row, ref->index, ref->kind, it->second); !s) return s;
  }
  return {};
}

Status hydrate_path(const SourceList& sources, const LabelCatalog& catalog, std::span<GraphBindingRow> rows,
                    const GraphBindingScope& scope, const std::string& alias, const GraphPathNeeds& needs) {
  // A path alias with no needs at all is skipped before the scope lookup.
  if (!needs.start && !needs.end && !needs.nodes && !needs.edges) return {};
  auto ref = scope.lookup(alias);
  if (!ref) return {};
  // The merges derive the node and edge reads a path needs. An empty optional inside the result
  // means nothing of that kind is read.
  auto node_needs = graph_node_needs_merge_into(needs);
  if (!node_needs) return fail(std::move(node_needs.error()));
  auto edge_needs = graph_edge_needs_merge_into(needs);
  if (!edge_needs) return fail(std::move(edge_needs.error()));
  if (rows.empty()) return {};

  // The bound paths, read once; an unbound path slot fails here.
  std::vector<const GraphPathBinding*> paths;
  paths.reserve(rows.size());
  for (const GraphBindingRow& row : rows) {
    // A null pointer stands for a row without a path and is skipped in every later loop.
    auto path = row.path_slot(ref->index, ref->kind);
    if (!path) return fail(std::move(path.error()));
    paths.push_back(*path);
  }

  SharedNodeValues nodes;
  if (*node_needs) {
    std::vector<NodeId> ids;
    for (const GraphPathBinding* p : paths) {
      if (p == nullptr || p->node_ids.empty()) continue;
      // With `nodes` every node on the path is read; otherwise only the first and/or last. For
      // example, nodes [4, 9, 2] with start and end give ids {2, 4}.
      if (needs.nodes) {
        ids.insert(ids.end(), p->node_ids.begin(), p->node_ids.end());
      } else {
        if (needs.start) ids.push_back(p->node_ids.front());
        if (needs.end) ids.push_back(p->node_ids.back());
      }
    }
    sort_unique(ids);
    auto loaded = load_nodes(sources, catalog, ids, **node_needs);
    if (!loaded) return fail(std::move(loaded.error()));
    nodes = std::move(*loaded);
  }
  std::unordered_map<EdgeId, GraphEdgeBinding> edges;
  // Edges are read only when both the path need and the merged edge needs ask for them.
  if (needs.edges && *edge_needs) {
    std::vector<EdgeId> ids;
    for (const GraphPathBinding* p : paths) {
      if (p != nullptr) ids.insert(ids.end(), p->edge_ids.begin(), p->edge_ids.end());
    }
    sort_unique(ids);
    auto loaded = load_edges(sources, catalog, ids, **edge_needs);
    if (!loaded) return fail(std::move(loaded.error()));
    edges = std::move(*loaded);
  }

  for (std::size_t r = 0; r < rows.size(); ++r) {
    const GraphPathBinding* p = paths[r];
    if (p == nullptr) continue;
    std::vector<GraphNodeBinding> node_entries;
    node_entries.reserve(p->node_ids.size());
    for (NodeId id : p->node_ids) {
      auto it = nodes.find(id);
      // Nodes not in the map become unloaded entries carrying just the id, so entries stay aligned
      // one-for-one with node_ids.
      node_entries.push_back(it == nodes.end() ? GraphNodeBinding::unloaded(id) : GraphNodeBinding{id, it->second});
    }
    std::vector<GraphEdgeBinding> edge_entries;
    edge_entries.reserve(p->edge_ids.size());
    for (EdgeId id : p->edge_ids) {
      auto it = edges.find(id);
      // Edges not in the map become unloaded entries carrying just the id, keeping entries aligned
      // with edge_ids.
      edge_entries.push_back(it == edges.end() ? GraphEdgeBinding::unloaded(id) : it->second);
    }
    // The path is rebuilt from its ids and entries, then written back into the row's path slot.
    auto built = graph_row_build_synthetic_path(p->node_ids, p->edge_ids, std::move(node_entries), std::move(edge_entries));
    if (!built) return fail(std::move(built.error()));
    if (Status s = graph_row_bind_path_slot(rows[r], ref->index, ref->kind, std::move(*built)); !s) return s;
  }
  return {};
}

}  // namespace

Result<GraphEdgeBinding> graph_edge_binding_from_record(EdgeId id, const ProjectedEdge& record,
                                                        const LabelCatalog& catalog) {
  // A label id the catalog cannot name fails, reporting both the edge id and the label id.
  const std::string* label = catalog.edge_labels.name_of(record.label_id);
  if (label == nullptr) {
    return fail(invalid(fmt::format("edge record {} references missing edge-label label_id {}", id, record.label_id)));
  }
  GraphEdgeValue v;
  v.id = id;
  v.from = record.from;
  v.to = record.to;
  v.label = *label;
  // Record properties pass through graph_props_to_output before they are stored on the value.
  v.props = graph_props_to_output(record.props);
  v.weight = record.weight;
  v.created_at = record.created_at;
  v.updated_at = record.updated_at;
  v.valid_from = record.valid_from;
  v.valid_to = record.valid_to;
  return GraphEdgeBinding::with_value(id, std::move(v));
}

// Node aliases are hydrated before edge aliases, and both before paths.
Status graph_rows_hydrate_bindings(const SourceList& sources, const LabelCatalog& catalog,
                                   std::span<GraphBindingRow> rows, const GraphBindingScope& scope,
                                   const GraphOutputNeeds& needs) {
  for (const auto& [alias, node_needs] : needs.nodes) {
    if (Status s = hydrate_nodes(sources, catalog, rows, scope, alias, node_needs); !s) return s;
  }
  for (const auto& [alias, edge_needs] : needs.edges) {
    if (Status s = hydrate_edges(sources, catalog, rows, scope, alias, edge_needs); !s) return s;
  }
  for (const auto& [alias, path_needs] : needs.paths) {
    if (Status s = hydrate_path(sources, catalog, rows, scope, alias, path_needs); !s) return s;
  }
  return {};
}

}  // namespace velvaroot
