/*
 * Classifies a compiled ORDER BY expression by the kinds of sort atom it can produce, then tests a
 * resumed cursor's atoms against those classes. graph_order_atom_class looks only at the top node
 * of the expression. Operands of unary, binary, function and case nodes are never inspected. It
 * asks function_class about scalar function calls and the binding scope about bare bindings.
 * graph_order_atom_fits_class then admits or refuses one atom, handing binding classes to
 * binding_fits. Each item is classified once, and every cursor atom at that position is then
 * tested against that class.
 */
#include "rows/expr/order_class.hpp"

namespace velvaroot {

namespace {

// Wraps an atom class with slot_kind Scalar and nullable false. Those two fields are read only
// when the class is Binding, so the defaults are harmless elsewhere.
GraphOrderItemClass of(GraphOrderAtomClass c) {
  return GraphOrderItemClass{c};
}

// Maps a function to the class of its result. Labels, Nodes and Relationships map to Null, so a
// cursor atom at such a position fits only if it is itself null. Coalesce, Head and Last map to
// Any, which accepts every atom kind.
GraphOrderAtomClass function_class(GraphScalarFunction f) noexcept {
  switch (f) {
    case GraphScalarFunction::Id:
    case GraphScalarFunction::Length:
    case GraphScalarFunction::ToInteger:
    case GraphScalarFunction::ToFloat:
    case GraphScalarFunction::Abs:
    case GraphScalarFunction::Floor:
    case GraphScalarFunction::Ceil:
    case GraphScalarFunction::Round:
    case GraphScalarFunction::Size:
      return GraphOrderAtomClass::Number;
    case GraphScalarFunction::Type:
    case GraphScalarFunction::ToString:
    case GraphScalarFunction::Lower:
    case GraphScalarFunction::Upper:
    case GraphScalarFunction::Trim:
    case GraphScalarFunction::Substring:
      return GraphOrderAtomClass::String;
    case GraphScalarFunction::StartNode:
    case GraphScalarFunction::EndNode:
      return GraphOrderAtomClass::NodeId;
    case GraphScalarFunction::Labels:
    case GraphScalarFunction::Nodes:
    case GraphScalarFunction::Relationships:
      return GraphOrderAtomClass::Null;
    case GraphScalarFunction::Coalesce:
    case GraphScalarFunction::Head:
    case GraphScalarFunction::Last:
      return GraphOrderAtomClass::Any;
  }
  // Reached only for a value outside the listed enumerators; it falls back to the most permissive
  // class.
  return GraphOrderAtomClass::Any;
}

// Which non-null atom kinds a binding slot of each kind may hold; null atoms are decided by the
// caller from the slot's nullability. A Scalar slot admits List and Map but never NodeId, EdgeId
// or Path.
bool binding_fits(GraphSortAtomKind atom, GraphRowSlotKind kind) noexcept {
  switch (kind) {
    case GraphRowSlotKind::Node:
      return atom == GraphSortAtomKind::NodeId;
    case GraphRowSlotKind::Edge:
      return atom == GraphSortAtomKind::EdgeId;
    case GraphRowSlotKind::Path:
      return atom == GraphSortAtomKind::Path;
    case GraphRowSlotKind::HiddenOccurrence:
      return atom == GraphSortAtomKind::EdgeId || atom == GraphSortAtomKind::Path;
    case GraphRowSlotKind::Scalar:
      return atom == GraphSortAtomKind::Bool || atom == GraphSortAtomKind::Number ||
             atom == GraphSortAtomKind::String || atom == GraphSortAtomKind::Bytes || atom == GraphSortAtomKind::List ||
             atom == GraphSortAtomKind::Map;
  }
  // An out-of-range slot kind admits nothing.
  return false;
}

}  // namespace

// Only the Binding case can fail. Every other expression kind yields a fixed class chosen by its
// kind and, for fields and operators, by its subkind.
Result<GraphOrderItemClass> graph_order_atom_class(const CompiledGraphExpr* expr, const GraphBindingScope& scope) {
  // The Null class admits only a null atom, so a position without an expression accepts nothing
  // else.
  if (expr == nullptr) return of(GraphOrderAtomClass::Null);
  switch (expr->kind()) {
    case CompiledGraphExprKind::Null:
    // A Null literal and a Case both give Any, so every atom kind is accepted at such positions.
    case CompiledGraphExprKind::Case:
      return of(GraphOrderAtomClass::Any);
    case CompiledGraphExprKind::Bool:
    case CompiledGraphExprKind::IsNull:
    case CompiledGraphExprKind::IsNotNull:
      return of(GraphOrderAtomClass::Boolean);
    case CompiledGraphExprKind::Int:
    case CompiledGraphExprKind::UInt:
    case CompiledGraphExprKind::Float:
      return of(GraphOrderAtomClass::Number);
    case CompiledGraphExprKind::String:
      return of(GraphOrderAtomClass::String);
    case CompiledGraphExprKind::Bytes:
      return of(GraphOrderAtomClass::Bytes);
    case CompiledGraphExprKind::List:
    case CompiledGraphExprKind::Map:
      // List and map literals give Null: only a null atom fits there.
      return of(GraphOrderAtomClass::Null);
    case CompiledGraphExprKind::Binding: {
      // The resolved index is also checked against the slot count, so a stale index fails with
      // InvalidCursor instead of reading past the slots.
      const std::optional<std::size_t> slot = scope.resolve(expr->as<CompiledBinding>().slot);
      if (!slot || *slot >= scope.slots().size()) {
        return fail(EngineError::invalid_cursor("cursor order binding slot is not in schema"));
      }
      const GraphBindingSlot& s = scope.slots()[*slot];
      // The slot's kind and nullability travel with the class so the fit test can use binding_fits
      // and honour nullability.
      return GraphOrderItemClass{GraphOrderAtomClass::Binding, s.kind, s.nullable};
    }
    case CompiledGraphExprKind::Property:
      // A property read gives Scalar, which admits null, Bool, Number, String and Bytes but
      // refuses List and Map.
      return of(GraphOrderAtomClass::Scalar);
    case CompiledGraphExprKind::NodeField:
      // Key gives String and Labels gives Null. Every other node field counts as Number.
      switch (expr->as<CompiledNodeField>().field) {
        case GraphNodeField::Key:
          return of(GraphOrderAtomClass::String);
        case GraphNodeField::Labels:
          return of(GraphOrderAtomClass::Null);
        default:
          return of(GraphOrderAtomClass::Number);
      }
    case CompiledGraphExprKind::EdgeField:
      // Only the Label field is textual; every other edge field counts as Number.
      return of(expr->as<CompiledEdgeField>().field == GraphEdgeField::Label ? GraphOrderAtomClass::String
                                                                             : GraphOrderAtomClass::Number);
    case CompiledGraphExprKind::PathField:
      // Only Length is numeric; any other path field admits only null.
      return of(expr->as<CompiledPathField>().field == GraphPathField::Length ? GraphOrderAtomClass::Number
                                                                              : GraphOrderAtomClass::Null);
    case CompiledGraphExprKind::Function:
      return of(function_class(expr->as<CompiledFunction>().name));
    case CompiledGraphExprKind::Unary:
      // Not gives Boolean and any other unary operator gives Number.
      return of(expr->as<CompiledUnary>().op == GraphUnaryOp::Not ? GraphOrderAtomClass::Boolean
                                                                  : GraphOrderAtomClass::Number);
    case CompiledGraphExprKind::Binary:
      // The four arithmetic operators give Number, and every other binary operator gives Boolean.
      switch (expr->as<CompiledBinary>().op) {
        case GraphBinaryOp::Add:
        case GraphBinaryOp::Sub:
        case GraphBinaryOp::Mul:
        case GraphBinaryOp::Div:
          return of(GraphOrderAtomClass::Number);
        default:
          return of(GraphOrderAtomClass::Boolean);
      }
  }
  // Fallback for a kind outside the switch: accept anything.
  return of(GraphOrderAtomClass::Any);
}

// For example, a String atom at a Number position is refused, while a Null atom there is accepted.
bool graph_order_atom_fits_class(const GraphSortAtom& atom, const GraphOrderItemClass& cls) noexcept {
  const GraphSortAtomKind k = atom.kind;
  const bool null = k == GraphSortAtomKind::Null;
  switch (cls.atom_class) {
    case GraphOrderAtomClass::Binding:
      // For a non-nullable Node slot, a Null atom is refused, a NodeId is accepted and an EdgeId
      // is refused.
      return null ? cls.nullable : binding_fits(k, cls.slot_kind);
    case GraphOrderAtomClass::Any:
      return true;
    case GraphOrderAtomClass::Null:
      return null;
    case GraphOrderAtomClass::Scalar:
      // Scalar refuses List, Map, NodeId, EdgeId and Path.
      return null || k == GraphSortAtomKind::Bool || k == GraphSortAtomKind::Number || k == GraphSortAtomKind::String ||
             k == GraphSortAtomKind::Bytes;
    case GraphOrderAtomClass::Boolean:
      return null || k == GraphSortAtomKind::Bool;
    case GraphOrderAtomClass::Number:
      return null || k == GraphSortAtomKind::Number;
    case GraphOrderAtomClass::String:
      return null || k == GraphSortAtomKind::String;
    case GraphOrderAtomClass::Bytes:
      return null || k == GraphSortAtomKind::Bytes;
    case GraphOrderAtomClass::NodeId:
      return null || k == GraphSortAtomKind::NodeId;
  }
  // An out-of-range class admits nothing.
  return false;
}

}  // namespace velvaroot
