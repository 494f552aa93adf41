// Output rows of a pipeline page: each kept row becomes one output value per terminal return item.
// Rows from a union carry their branch's output projections (a sidecar) and are converted with them; a
// page without sidecars goes through the graph-row output path. Either way every node and edge the output
// shows is read once per page, in one batch per distinct set of needed fields.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/values/needs.hpp"
#include "rows/plan/output.hpp"

namespace velvaroot {

struct QueryReadContext;

// The output projections of the union branch a row came from, one per return item, shared by the rows of
// that branch; null for a row that did not come out of a union.
using GraphRowProjectionSidecar = std::shared_ptr<const std::vector<GraphOutputProjection>>;

// What a page's output reads, per node and edge id.
struct GraphPageOutputNeeds {
  std::map<NodeId, GraphNodeNeeds> nodes;
  std::map<EdgeId, GraphEdgeNeeds> edges;
};

struct GraphPageHydrated {
  GraphLoadedNodes nodes;
  GraphLoadedEdges edges;
};

// Adds what one value shows under its projection: lists and maps element by element, a path its nodes and
// edges, a node or edge the fields the projection implies, merged with what its id already needs.
Status graph_value_collect_output_needs(const GraphRowValue& value, const GraphOutputProjection& projection,
                                        bool include_vectors, GraphOutputMode mode, GraphPageOutputNeeds& needs);

// Reads the needed records, ids ascending, one batch per distinct needs; records no longer visible are left
// out.
Result<GraphPageHydrated> graph_page_hydrate_rows(const QueryReadContext& ctx, const GraphPageOutputNeeds& needs);

// What the output rows read of the compiled pipeline.
struct GraphPipelineOutputSpec {
  const GraphBindingScope* terminal_schema = nullptr;
  std::span<const GraphCompiledProjectItem> return_items;
  const GraphOutputNeeds* output_needs = nullptr;  // of the return items, for rows without sidecars
  GraphOutputOptions output;
};

// `sidecars` is empty or holds one entry per row.
Result<std::vector<std::vector<GraphValue>>> graph_pipeline_output_rows(const QueryReadContext& ctx,
                                                                        const GraphPipelineOutputSpec& spec,
                                                                        std::vector<GraphBindingRow> rows,
                                                                        std::span<const GraphRowProjectionSidecar> sidecars);

}  // namespace velvaroot
