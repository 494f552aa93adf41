// Order values and logical row keys: rows are ordered by their ORDER BY atoms, then by a logical row key
// (one atom per binding slot) that makes the order total, and paged results resume from the last row's
// atoms. Numbers of any kind that are equal give identical atoms (the exact number key).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/values/numeric.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

enum class GraphSortAtomKind : std::uint8_t { Null = 0, Bool, Number, String, Bytes, NodeId, EdgeId, Path, List, Map };

struct GraphSortAtom;
struct GraphSortAtomPath {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;  // the hop count is their number
};
using GraphSortAtomList = std::vector<GraphSortAtom>;
using GraphSortAtomMap = std::vector<std::pair<std::string, GraphSortAtom>>;

struct GraphSortAtom {
  GraphSortAtomKind kind = GraphSortAtomKind::Null;
  // Bool: bool; Number: the key; String and Bytes: the bytes; NodeId and EdgeId: the id.
  std::variant<std::monostate, bool, GraphNumberKey, std::string, std::uint64_t, GraphSortAtomPath, GraphSortAtomList,
               GraphSortAtomMap>
      payload;
};

// The atom of an ORDER BY value: lists and maps are not orderable. A non-finite float fails.
Result<GraphSortAtom> graph_sort_atom_for_order(const GraphRowValue& value);
// The atom of a value in a key context: lists and maps become List and Map atoms, recursively.
Result<GraphSortAtom> graph_sort_atoms_from_value(const GraphRowValue& value);

// Null is greater than every other atom; other kinds order by tag, then within the kind. Lists and maps
// nested beyond kGraphMaxNesting (no value or cursor gives such atoms) compare equal below that depth.
std::strong_ordering graph_sort_atom_compare(const GraphSortAtom& a, const GraphSortAtom& b);

// The key atom of one slot: null, the node or edge id, the path, or a scalar's key-context atom; an
// unbound element slot fails naming the slot's label.
Result<GraphSortAtom> graph_row_slot_atom(const GraphBindingRow& row, const GraphBindingSlot& slot);
// One atom per scope slot, in the scope's slot order.
Result<std::vector<GraphSortAtom>> graph_row_logical_key(const GraphBindingRow& row,
                                                         std::span<const GraphBindingSlot> slots);
// A stage that keeps pipeline order and has no ORDER BY keys each row by its position (8 bytes, big endian).
Result<std::vector<GraphSortAtom>> graph_row_logical_key_for_order(bool keeps_pipeline_order, bool has_order_by,
                                                                   std::uint64_t position, const GraphBindingRow& row,
                                                                   std::span<const GraphBindingSlot> slots);

struct GraphSortEntry {
  GraphBindingRow row;
  std::vector<GraphSortAtom> order_values;
  std::vector<GraphSortAtom> logical_key;
};

// The ORDER BY atoms of one row, item by item; the first failing item ends it.
Result<std::vector<GraphSortAtom>> graph_row_order_values(std::span<const CompiledGraphExpr> order_by,
                                                          const GraphBindingRow& row);
// Consumes the rows in order; the first failure ends it.
Result<std::vector<GraphSortEntry>> graph_rows_build_sort_entries(std::vector<GraphBindingRow> rows,
                                                                  std::span<const CompiledGraphExpr> order_by,
                                                                  std::span<const GraphBindingSlot> slots,
                                                                  bool keeps_pipeline_order);

// Directions: 0 ascending, 1 descending. Nulls come last in both directions; then the logical row keys,
// ascending, the shorter first.
std::strong_ordering graph_sort_entry_compare(const GraphSortEntry& a, const GraphSortEntry& b,
                                              std::span<const std::uint8_t> directions);

}  // namespace velvaroot
