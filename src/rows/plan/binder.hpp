// The binder of graph rows: matching binds nodes and edges by id only; once per page (and per pipeline
// step) the binder loads, alias by alias in one batch each, exactly the fields the step's needs select and
// merges them into the rows' bindings.
#pragma once

#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "memtable/memtable_reads.hpp"
#include "rows/values/binding.hpp"
#include "rows/values/needs.hpp"

namespace velvaroot {

class SourceList;

// The edge binding of a projected record: every fixed field, the loaded properties, and created_at only when
// it was loaded. A label token the catalog lacks fails.
Result<GraphEdgeBinding> graph_edge_binding_from_record(EdgeId id, const ProjectedEdge& record,
                                                        const LabelCatalog& catalog);

// Loads what `needs` asks for into the rows, node aliases first, then edges, then paths, each in name order.
// Aliases without a slot are skipped; records that vanished since matching leave their bindings id-only.
Status graph_rows_hydrate_bindings(const SourceList& sources, const LabelCatalog& catalog,
                                   std::span<GraphBindingRow> rows, const GraphBindingScope& scope,
                                   const GraphOutputNeeds& needs);

}  // namespace velvaroot
