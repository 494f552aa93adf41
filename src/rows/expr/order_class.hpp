// Which order atoms a resumed cursor may hold at each ORDER BY position. A cursor names the last row by
// its atoms; an atom that the item's expression could never produce (a String where the item is a number,
// a NodeId where it is an edge binding) shows the cursor belongs to another query and is refused.
#pragma once

#include <cstdint>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

enum class GraphOrderAtomClass : std::uint8_t {
  Binding,  // an expression that is just a binding: decided by the slot's kind and nullability
  Any,
  Null,
  Scalar,
  Boolean,
  Number,
  String,
  Bytes,
  NodeId
};

struct GraphOrderItemClass {
  GraphOrderAtomClass atom_class = GraphOrderAtomClass::Any;
  GraphRowSlotKind slot_kind = GraphRowSlotKind::Scalar;  // Binding only
  bool nullable = false;                                  // Binding only
};

// The class of a compiled ORDER BY expression; nullptr stands for the form without an expression (the
// argument of count(*)), class Null. A binding whose slot the scope lacks fails with InvalidCursor "cursor
// order binding slot is not in schema".
Result<GraphOrderItemClass> graph_order_atom_class(const CompiledGraphExpr* expr, const GraphBindingScope& scope);

// Whether an atom of a resumed cursor can stand at a position of that class. Null fits every class but a
// binding that is not nullable.
bool graph_order_atom_fits_class(const GraphSortAtom& atom, const GraphOrderItemClass& cls) noexcept;

}  // namespace velvaroot
