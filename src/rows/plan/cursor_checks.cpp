/*
 * Ties a resumed cursor to its request. The page caps are checked before the token is decoded,
 * fingerprints are compared in a fixed order, and the cursor's key atoms are checked against the
 * request in count and kind. Key columns take their class from slot kind and nullability, while
 * order atoms take theirs from the class of each compiled ORDER BY expression.
 */
#include "rows/plan/cursor_checks.hpp"

#include <fmt/core.h>

#include "rows/expr/order_class.hpp"

namespace velvaroot {

Result<std::optional<GraphRowCursor>> graph_row_cursor_decode(const GraphPageRequest& page,
                                                              const GraphRowOptions& options) {
  if (auto s = graph_row_check_page(page, options); !s) return fail(std::move(s.error()));
  // A request without cursor text is not an error: it yields an empty optional, meaning a first
  // page.
  if (!page.cursor) return std::optional<GraphRowCursor>{};
  auto cursor = graph_row_cursor_decode_token(*page.cursor, options.max_cursor_bytes);
  if (!cursor) return fail(std::move(cursor.error()));
  return std::optional<GraphRowCursor>(std::move(*cursor));
}

// The chained conditional picks the first differing fingerprint, so only one mismatch is reported
// even when several differ.
Status graph_row_cursor_check_fingerprints(const GraphRowCursor& cursor, const GraphRowFingerprints& current) {
  const char* mismatch = cursor.query_fingerprint != current.query     ? "query"
                         : cursor.order_fingerprint != current.order   ? "order"
                         : cursor.output_fingerprint != current.output ? "output"
                         : cursor.params_fingerprint != current.params ? "params"
                                                                       : nullptr;
  if (mismatch == nullptr) return {};
  return fail(EngineError::invalid_cursor(fmt::format("{} fingerprint mismatch", mismatch)));
}

Status graph_row_cursor_check_sort_key(const GraphRowCursor& cursor, std::span<const GraphCompiledOrderItem> order_by,
                                       const GraphBindingScope& scope, std::span<const GraphBindingSlot> key_columns,
                                       std::optional<std::uint64_t> logical_row_limit) {
  // A cursor that has already emitted the whole logical limit is refused rather than resumed: with
  // a limit of 100 and 100 rows emitted, the cursor fails.
  if (logical_row_limit && cursor.rows_emitted_after_skip >= *logical_row_limit) {
    return fail(EngineError::invalid_cursor("cursor has already exhausted the logical row limit"));
  }
  // Both counts are checked before any atom, so indexing by i below stays in range.
  if (cursor.order_key.size() != order_by.size()) {
    return fail(EngineError::invalid_cursor(
        fmt::format("cursor sort key has {} atom(s), expected {}", cursor.order_key.size(), order_by.size())));
  }
  if (cursor.logical_row_key.size() != key_columns.size()) {
    return fail(EngineError::invalid_cursor(fmt::format("cursor logical row key has {} atom(s), expected {}",
                                                        cursor.logical_row_key.size(), key_columns.size())));
  }
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    const GraphBindingSlot& column = key_columns[i];
    // Key columns are always compared as binding atoms of the slot's kind and nullability.
    const GraphOrderItemClass cls{GraphOrderAtomClass::Binding, column.kind, column.nullable};
    if (!graph_order_atom_fits_class(cursor.logical_row_key[i], cls)) {
      return fail(EngineError::invalid_cursor(
          fmt::format("cursor logical row key atom does not match slot '{}'", column.label)));
    }
  }
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    auto cls = graph_order_atom_class(&order_by[i].expr, scope);
    // An error from classing an order item is passed on as it is, without being recast.
    if (!cls) return fail(std::move(cls.error()));
    if (!graph_order_atom_fits_class(cursor.order_key[i], *cls)) {
      return fail(EngineError::invalid_cursor(
          fmt::format("cursor order key atom {} does not match order expression result kind", i + 1)));
    }
  }
  // Path atoms were checked for their hop, node and edge counts when the token was decoded.
  return {};
}

Status graph_row_cursor_check_sort_key(const GraphRowCursor& cursor, const CompiledGraphRowQuery& query) {
  // Every slot of the scope is a key column, in scope order.
  return graph_row_cursor_check_sort_key(cursor, query.compiled_order_by, query.scope, query.scope.slots(),
                                         query.logical_row_limit);
}

}  // namespace velvaroot
