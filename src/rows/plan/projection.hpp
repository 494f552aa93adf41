// Result projection of graph rows: once a page is cut, each of its binding rows becomes one output row, one
// value per return item in column order. Literal lists and maps are projected element by element under the
// item's projection; path element functions read the path slot directly; anything else is evaluated and
// converted by the item's projection and the request's output mode. Before projecting, the page loads only
// the fields the output needs that filtering and ordering did not load already.
#pragma once

#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/values/needs.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// One output value per return item, in item order; the first failing item fails the row.
Result<std::vector<GraphValue>> graph_row_project_row(const GraphBindingRow& row,
                                                      std::span<const GraphCompiledProjectItem> items,
                                                      const GraphOutputOptions& output);

// One return item on one row. A null value is null in every mode; an Auto item in Projected mode fails with
// "graph row projected output mode requires selected return projections"; startNode and endNode of a path
// without node ids fail with "graph row function {} received a path with no node ids".
Result<GraphValue> graph_row_project_item(const GraphBindingRow& row, const GraphCompiledProjectItem& item,
                                          const GraphOutputOptions& output);

// What `requested` asks for beyond `loaded`, entry by entry: an entry never loaded is needed whole; a loaded
// one is reduced field by field (properties, flags, vector kinds, path parts) and left out when nothing of it
// remains to load.
GraphOutputNeeds graph_output_needs_missing(const GraphOutputNeeds& requested, const GraphOutputNeeds& loaded);

// Whether the needs name no entry at all.
bool graph_output_needs_empty(const GraphOutputNeeds& needs) noexcept;

}  // namespace velvaroot
