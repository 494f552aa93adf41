// A graph-row request compiled before anything is read: every alias has a binding slot, parameters are
// literals, expressions are slot-resolved, and the needs of each purpose are known. The compile driver
// builds it once per request (per Match stage in a pipeline); runtime planning, the pattern runtime, the
// binder, explain, fingerprints and paging only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/plan/request.hpp"
#include "rows/plan/row_needs.hpp"

namespace velvaroot {

// A return item after compilation: its slot-resolved expression and its output projection.
struct GraphCompiledProjectItem {
  CompiledGraphExpr expr;
  GraphOutputProjection projection;
};

// An ORDER BY item after compilation.
struct GraphCompiledOrderItem {
  CompiledGraphExpr expr;
  GraphOrderDirection direction = GraphOrderDirection::Asc;
};

struct CompiledGraphRowQuery {
  std::optional<std::uint64_t> logical_row_limit;  // most rows over all pages, as the caller gave it
  std::optional<std::int64_t> at_epoch;            // the request's
  GraphBindingScope scope;
  // Where each slot of the outer scope sits in `scope`, in outer order; empty without outer scope.
  std::vector<GraphSlotRef> carried_slots;

  std::vector<GraphNodePattern> nodes;  // unchanged
  std::vector<GraphPatternPiece> pieces;  // parameters inlined
  std::vector<GraphFixedPathAlias> fixed_paths;
  GraphExplicitEdgeIds explicit_edge_ids;

  std::optional<GraphExpr> where_;  // as the request gave it
  std::optional<CompiledGraphExpr> compiled_where;

  std::vector<GraphOrderItem> order_by;           // as given
  std::vector<GraphOrderItem> resolved_order_by;  // parameters inlined
  std::vector<GraphCompiledOrderItem> compiled_order_by;

  std::optional<std::vector<GraphProjectItem>> return_items;  // as given; absent for RETURN *
  std::vector<GraphProjectItem> resolved_return_items;        // RETURN * expanded, parameters inlined
  std::vector<GraphCompiledProjectItem> compiled_return_items;
  std::vector<std::string> columns;  // one per resolved return item

  GraphParamBindings params;  // the referenced parameters, each once, ascending by name
  GraphPageRequest page;
  std::uint64_t skip = 0;        // page.skip
  std::uint64_t page_limit = 0;  // the page's effective limit (graph_page_effective_limit)
  GraphRowOptions options;
  GraphOutputOptions output;
  GraphNeedGroups output_needs;
};

// Compiles a request. Stand-alone callers pass an empty edge id map, no row limit, no fixed paths and no
// outer scope; a pipeline Match stage passes the scope of the stages before it; the query language passes
// its named paths, the edge ids it knows and its row cap. The first failing step decides the error;
// expressions and parameters nested beyond kGraphMaxNesting are refused before any walk over them.
Result<CompiledGraphRowQuery> graph_row_compile_query(const GraphRowQuery& query,
                                                      const GraphExplicitEdgeIds& explicit_edge_ids,
                                                      std::optional<std::uint64_t> logical_row_limit,
                                                      std::span<const GraphFixedPathAlias> fixed_paths,
                                                      const GraphBindingScope* outer_scope);

// The stand-alone form: no edge ids, no row limit, no fixed paths, no outer scope.
Result<CompiledGraphRowQuery> graph_row_compile_standalone(const GraphRowQuery& query);

// The page against the caps: limit 0, a limit above max_page_limit, and (InvalidCursor) a cursor text
// longer than the longest token a max_cursor_bytes payload can have.
Status graph_row_check_page(const GraphPageRequest& page, const GraphRowOptions& options);

// The longest acceptable cursor token for a payload cap: 8 prefix bytes plus the unpadded base64url length
// of `max_cursor_bytes` bytes, saturating; none when the cap is 3 * 2^62 or more (no check).
std::optional<std::uint64_t> graph_row_max_cursor_text_len(std::uint64_t max_cursor_bytes) noexcept;

// The parameters the request references (WHERE, ORDER BY, return items, optional-group WHERE clauses,
// EXISTS subqueries included), each once, ascending by name; a missing one fails.
Result<GraphParamBindings> graph_row_resolve_params(const GraphRowQuery& query);

}  // namespace velvaroot
