// The checks that tie a resumed graph-row cursor to the request it comes back with: the token is decoded
// only after the page passes its caps, its four fingerprints must equal the request's, and its keys must
// be keys the request's rows could have (one atom per ORDER BY item and per key column, each of a kind the
// item or column can produce). All failures of the checks are InvalidCursor errors.
#pragma once

#include <optional>
#include <span>

#include "common/engine_error.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/plan/row_cursor.hpp"

namespace velvaroot {

// The page check (limit and cursor text size against the options) runs first, with or without a cursor;
// then none without cursor text, else the decoded token.
Result<std::optional<GraphRowCursor>> graph_row_cursor_decode(const GraphPageRequest& page,
                                                              const GraphRowOptions& options);

// The first differing fingerprint, in the order query, order, output, params: "{} fingerprint mismatch".
Status graph_row_cursor_check_fingerprints(const GraphRowCursor& cursor, const GraphRowFingerprints& current);

// In order: "cursor has already exhausted the logical row limit"; "cursor sort key has {} atom(s),
// expected {}"; "cursor logical row key has {} atom(s), expected {}"; each key atom against its column's
// slot kind and nullability ("cursor logical row key atom does not match slot '{}'"); each order atom
// against the class of its item ("cursor order key atom {} does not match order expression result kind",
// positions from 1; "cursor order binding slot is not in schema" for an item reading a slot outside the
// scope).
Status graph_row_cursor_check_sort_key(const GraphRowCursor& cursor, std::span<const GraphCompiledOrderItem> order_by,
                                       const GraphBindingScope& scope, std::span<const GraphBindingSlot> key_columns,
                                       std::optional<std::uint64_t> logical_row_limit);

// The same for a compiled request, whose logical row key has one column per slot of its scope.
Status graph_row_cursor_check_sort_key(const GraphRowCursor& cursor, const CompiledGraphRowQuery& query);

}  // namespace velvaroot
