/*
 * Evaluates a compiled graph expression against one binding row. graph_row_eval_expr builds a
 * CompiledEvaluator over the row and recurses from depth 0, adding one level per nested child and
 * failing past kGraphMaxNesting. Literals become values directly, while bindings, properties and
 * node, edge and path fields are read from the row's slots: an empty slot pointer yields Null, and
 * a binding without the needed loaded field fails. And, Or, CASE and coalesce evaluate operands
 * lazily; other operators and functions evaluate every operand left to right before applying. The
 * field readers and element functions are also exported for values that do not come from slots.
 */
#include "rows/expr/eval.hpp"

#include <fmt/core.h>

#include "rows/expr/functions.hpp"
#include "rows/expr/operators.hpp"

namespace velvaroot {

// `context` names where the value came from, such as "bound node" or "function argument", so the
// same missing field reads differently per caller.
EngineError graph_node_missing_field_error(std::string_view context, std::string_view field) {
  return EngineError::invalid_operation(
      fmt::format("graph row node value for {} is missing loaded field '{}'", context, field));
}

EngineError graph_edge_missing_field_error(std::string_view context, std::string_view field) {
  return EngineError::invalid_operation(
      fmt::format("graph row edge value for {} is missing loaded field '{}'", context, field));
}

namespace {

// Shared by graph_truth_value (And, Or) and the searched CASE form, so both reject a non-boolean,
// non-null operand with one message.
constexpr std::string_view kBooleanOperands = "graph row boolean operators require boolean or null operands";

EngineError invalid(std::string_view text) {
  return EngineError::invalid_operation(std::string(text));
}

// `what` completes the sentence after "expects", e.g. "a node or edge" or an arity text from the
// catalogue.
EngineError expects(GraphScalarFunction f, std::string_view what) {
  return EngineError::invalid_operation(
      fmt::format("graph row function {} expects {}", graph_scalar_function_name(f), what));
}

// StartNode and EndNode have nothing to return from a path whose node list is empty, so this is an
// error rather than Null.
EngineError empty_path(GraphScalarFunction f) {
  return EngineError::invalid_operation(
      fmt::format("graph row function {} received a path with no node ids", graph_scalar_function_name(f)));
}

// Keeps the label order; each string becomes one string value in the list.
GraphRowValue string_list(const std::vector<std::string>& items) {
  GraphRowList out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// `missing` builds the error only when it is needed: a formatted error per row read cost 4-9% of a scan.
template <class T, class Missing>
Result<GraphRowValue> loaded_field(const std::optional<T>& field, Missing&& missing) {
  // An unset optional is a field not loaded; only then is the lambda run to format the error.
  if (!field) return fail(missing());
  return GraphRowValue(*field);
}

// Arity of a function call, checked before any argument is evaluated; the catalogue says what each takes.
Status check_arity(GraphScalarFunction f, std::size_t n) {
  const FunctionArity arity = function_entry(f).arity;
  // Accepted counts come from the catalogue entry; on a mismatch the message states them, before
  // any argument is evaluated.
  if (function_arity_accepts(arity, n)) return {};
  return fail(expects(f, function_arity_text(arity)));
}

// A key of a projected map value: its entry, null when the map lacks the key or the value is null. Any
// other value has no properties to read.
Result<GraphRowValue> map_entry(const GraphRowValue& value, std::string_view key) {
  // Property access on Null propagates Null instead of failing.
  if (value.is_null()) return GraphRowValue{};
  if (value.kind() != GraphRowKind::Map) {
    return fail(EngineError::invalid_operation("property access requires a map or bound alias"));
  }
  const GraphRowMap& map = value.as<GraphRowMap>();
  const auto it = map.find(key);
  if (it == map.end()) return GraphRowValue{};
  // Returns a copy of the entry, since the result is a value independent of the map.
  return it->second;
}

// A property of a node or edge binding: the key's value, Null when the key is absent; `missing` builds the
// error of an element loaded without its properties, only then.
template <class Binding, class Missing>
Result<GraphRowValue> binding_property(const Binding& binding, std::string_view key, Missing&& missing) {
  // No value or no property map means the element was loaded without properties, which fails; a
  // loaded map without the key is Null, so "not loaded" and "not set" stay distinct.
  if (!binding.value || !binding.value->props) return fail(missing());
  auto it = binding.value->props->find(key);
  if (it == binding.value->props->end()) return GraphRowValue{};
  // Stored values are converted by graph_row_value_from_value, which can itself fail, e.g. on a
  // nested node value without an id.
  return graph_row_value_from_value(it->second);
}

// labels of the first or last node of a path (labels(startNode(p)), labels(endNode(p))).
Result<GraphRowValue> path_end_labels(GraphScalarFunction end, const GraphPathBinding* path) {
  // A null pointer means the path slot holds no path, so the result is Null, matching the other
  // slot readers.
  if (path == nullptr) return GraphRowValue{};
  if (path->nodes.empty()) return fail(empty_path(end));
  // StartNode takes the first node; any other `end` takes the last, so callers pass only StartNode
  // or EndNode.
  const GraphNodeBinding& node = end == GraphScalarFunction::StartNode ? path->nodes.front() : path->nodes.back();
  return graph_node_field_value("path-derived function argument", node, GraphNodeField::Labels);
}

// The three-valued And/Or with short-circuit; `eval` evaluates one operand.
template <class Left, class Right>
[[gnu::noinline]] Result<GraphRowValue> boolean_op(GraphBinaryOp op, Left&& eval_left, Right&& eval_right) {
  auto left = eval_left();
  if (!left) return left;
  auto l = graph_truth_value(*left);
  if (!l) return fail(std::move(l.error()));
  // Short-circuit: false AND x is false and true OR x is true without evaluating x, so a failing
  // right operand is never reached; a non-boolean left operand fails first.
  if (op == GraphBinaryOp::And && *l == false) return GraphRowValue(false);
  if (op == GraphBinaryOp::Or && *l == true) return GraphRowValue(true);
  auto right = eval_right();
  if (!right) return right;
  auto r = graph_truth_value(*right);
  if (!r) return fail(std::move(r.error()));
  // AND truth table for what remains: false if right is false, true only if both are true,
  // otherwise Null; e.g. null AND false is false, null AND true is Null.
  if (op == GraphBinaryOp::And) {
    if (*r == false) return GraphRowValue(false);
    if (*l == true && *r == true) return GraphRowValue(true);
    return GraphRowValue{};
  }
  // OR truth table: true if right is true, false only if both are false, otherwise Null; e.g. null
  // OR true is true, null OR false is Null.
  if (*r == true) return GraphRowValue(true);
  if (*l == false && *r == false) return GraphRowValue(false);
  return GraphRowValue{};
}

// CASE over any expression type; `eval` evaluates one expression of it.
template <class Case, class Eval>
[[gnu::noinline]] Result<GraphRowValue> case_expr(const Case& c, Eval&& eval) {
  // Simple form: the operand is evaluated once and compared to each WHEN with graph_value_equals,
  // in order.
  if (c.operand) {
    auto operand = eval(**c.operand);
    if (!operand) return operand;
    for (const auto& branch : c.branches) {
      auto when = eval(branch.when);
      if (!when) return when;
      // A null on either side never matches, so CASE null WHEN null skips that branch; later WHENs
      // are still evaluated and can still fail.
      if (operand->is_null() || when->is_null()) continue;
      auto eq = graph_value_equals(*operand, *when);
      if (!eq) return fail(std::move(eq.error()));
      // The first matching branch wins; its THEN is the only THEN evaluated, and later WHENs are
      // not evaluated.
      if (*eq) return eval(branch.then);
    }
  } else {
    // Searched form: each WHEN must be a boolean or Null, and Null counts as not true, so the
    // branch is skipped.
    for (const auto& branch : c.branches) {
      auto when = eval(branch.when);
      if (!when) return when;
      if (when->kind() != GraphRowKind::Bool && !when->is_null()) return fail(invalid(kBooleanOperands));
      if (when->kind() == GraphRowKind::Bool && when->template as<bool>()) return eval(branch.then);
    }
  }
  // No branch taken: the ELSE result, or Null when there is no ELSE.
  if (c.else_expr) return eval(**c.else_expr);
  return GraphRowValue{};
}

// ---------------------------------------------------------------------------------------------------
// Compiled, over binding rows.

class CompiledEvaluator {
 public:
  // Keeps only a reference, so the row must outlive the evaluator; graph_row_eval_expr uses it as
  // a temporary within one call.
  explicit CompiledEvaluator(const GraphBindingRow& row) : row_(row) {}

  Result<GraphRowValue> eval(const CompiledGraphExpr& e, std::size_t depth) {
    // Checked before the kind is looked at, so a too-deep expression fails without evaluating any
    // of its children.
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    // Compound cases run in their own non-inlined frames: the recursive dispatch frame then stays small, so
    // a deep expression costs little stack per level instead of the locals of every case at once.
    switch (e.kind()) {
      case CompiledGraphExprKind::Null:
        return GraphRowValue{};
      case CompiledGraphExprKind::Bool:
        return GraphRowValue(e.as<bool>());
      case CompiledGraphExprKind::Int:
        return GraphRowValue(e.as<std::int64_t>());
      case CompiledGraphExprKind::UInt:
        return GraphRowValue(e.as<std::uint64_t>());
      case CompiledGraphExprKind::Float:
        return GraphRowValue(e.as<double>());
      case CompiledGraphExprKind::String:
        return GraphRowValue(e.as<std::string>());
      case CompiledGraphExprKind::Bytes:
        return GraphRowValue(e.as<GraphBytes>());
      case CompiledGraphExprKind::List:
        // Items are evaluated in order; the first failing item ends the whole list with its error.
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          GraphRowList out;
          out.reserve(e.as<CompiledGraphExprList>().size());
          for (const CompiledGraphExpr& item : e.as<CompiledGraphExprList>()) {
            auto v = eval(item, depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
          }
          return GraphRowValue(std::move(out));
        }();
      case CompiledGraphExprKind::Map:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          GraphRowMap out;
          for (const auto& [k, item] : e.as<CompiledGraphExprMap>()) {
            auto v = eval(item, depth + 1);
            if (!v) return v;
            // Hinting at the end is cheap when keys arrive in the output map's order; a key out of
            // order is still inserted correctly.
            out.emplace_hint(out.end(), k, std::move(*v));
          }
          return GraphRowValue(std::move(out));
        }();
      case CompiledGraphExprKind::Binding:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const GraphSlotRef& s = e.as<CompiledBinding>().slot;
          return row_.slot_value(s.index, s.kind);
        }();
      case CompiledGraphExprKind::Property:
        return property(e.as<CompiledProperty>());
      case CompiledGraphExprKind::NodeField:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const auto& f = e.as<CompiledNodeField>();
          auto node = row_.node_slot(f.slot.index, f.slot.kind);
          if (!node) return fail(std::move(node.error()));
          // A null node pointer means the slot holds no node, which reads as Null rather than as
          // an error.
          if (*node == nullptr) return GraphRowValue{};
          return graph_node_field_value("bound node", **node, f.field);
        }();
      case CompiledGraphExprKind::EdgeField:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const auto& f = e.as<CompiledEdgeField>();
          auto edge = row_.edge_slot(f.slot.index, f.slot.kind);
          if (!edge) return fail(std::move(edge.error()));
          if (*edge == nullptr) return GraphRowValue{};
          return graph_edge_field_value("bound edge", **edge, f.field);
        }();
      case CompiledGraphExprKind::PathField:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const auto& f = e.as<CompiledPathField>();
          auto path = row_.path_slot(f.slot.index, f.slot.kind);
          if (!path) return fail(std::move(path.error()));
          if (*path == nullptr) return GraphRowValue{};
          return graph_path_field_value(**path, f.field);
        }();
      case CompiledGraphExprKind::Function:
        // Passed the same depth: function() adds one level for each argument it evaluates.
        return function(e.as<CompiledFunction>(), depth);
      case CompiledGraphExprKind::Unary:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const auto& u = e.as<CompiledUnary>();
          auto v = eval(*u.expr, depth + 1);
          if (!v) return v;
          return graph_row_apply_unary(u.op, *v);
        }();
      case CompiledGraphExprKind::Binary:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          const auto& bin = e.as<CompiledBinary>();
          auto left = [&] { return eval(*bin.left, depth + 1); };
          auto right = [&] { return eval(*bin.right, depth + 1); };
          // And and Or take the operand lambdas, not values, so boolean_op can skip the right
          // operand.
          if (bin.op == GraphBinaryOp::And || bin.op == GraphBinaryOp::Or) {
            return boolean_op(bin.op, left, right);
          }
          // Every other operator evaluates both sides, left first, and returns the first error
          // before applying.
          auto l = left();
          if (!l) return l;
          auto r = right();
          if (!r) return r;
          // IN is handed to its own list-membership helper rather than to graph_binary_op_apply.
          if (bin.op == GraphBinaryOp::In) return graph_value_in_list(*l, *r);
          return graph_binary_op_apply(bin.op, *l, *r);
        }();
      case CompiledGraphExprKind::Case:
        // Every operand, WHEN, THEN and ELSE of the CASE is evaluated one level deeper.
        return case_expr(e.as<CompiledCase>(), [&](const CompiledGraphExpr& x) { return eval(x, depth + 1); });
      case CompiledGraphExprKind::IsNull:
      case CompiledGraphExprKind::IsNotNull:
        return [&]() __attribute__((noinline)) -> Result<GraphRowValue> {
          // Both null tests share one frame; the flag picks which payload to read and which answer
          // to give.
          const bool is_null_test = e.kind() == CompiledGraphExprKind::IsNull;
          const CompiledGraphExpr& inner =
              is_null_test ? *e.as<CompiledIsNull>().expr : *e.as<CompiledIsNotNull>().expr;
          auto v = eval(inner, depth + 1);
          if (!v) return v;
          // Never Null: IS NULL of Null is true, and IS NOT NULL of Null is false.
          return GraphRowValue(v->is_null() == is_null_test);
        }();
    }
    // Reached only for a kind value none of the cases match.
    return GraphRowValue{};
  }

 private:
  [[gnu::noinline]] Result<GraphRowValue> property(const CompiledProperty& p) {
    switch (p.slot.kind) {
      // A scalar slot holds a projected value, which may itself be a node, edge, path, map or any
      // other value.
      case GraphRowSlotKind::Scalar: {
        // A projected value: a map yields its entry, and anything else has no properties.
        if (p.slot.index >= row_.scalars.size()) return row_.slot_value(p.slot.index, p.slot.kind);
        const GraphSlot<GraphRowValue>& slot = row_.scalars[p.slot.index];
        if (slot.state != GraphSlotState::Bound) return row_.slot_value(p.slot.index, p.slot.kind);
        const GraphRowValue& value = slot.content;
        switch (value.kind()) {
          // A node or edge held in a scalar slot is read like a node or edge slot, with the same
          // missing-props error.
          case GraphRowKind::Node:
            return binding_property(value.as<GraphNodeBinding>(), p.key,
                                    [] { return graph_node_missing_field_error("bound node", "props"); });
          case GraphRowKind::Edge:
            return binding_property(value.as<GraphEdgeBinding>(), p.key,
                                    [] { return graph_edge_missing_field_error("bound edge", "props"); });
          case GraphRowKind::Path:
            return fail(invalid("graph row property expression cannot reference path bindings"));
          default:
            // Maps and Null go to map_entry, which returns the entry or Null; every other kind
            // fails there.
            return map_entry(value, p.key);
        }
      }
      // Hidden occurrence slots cannot be read through a property expression.
      case GraphRowSlotKind::HiddenOccurrence:
        return fail(invalid("graph row property expression requires a node or edge binding"));
      case GraphRowSlotKind::Path:
        return fail(invalid("graph row property expression cannot reference path bindings"));
      case GraphRowSlotKind::Node: {
        auto node = row_.node_slot(p.slot.index, p.slot.kind);
        if (!node) return fail(std::move(node.error()));
        if (*node == nullptr) return GraphRowValue{};
        return binding_property(**node, p.key, [] { return graph_node_missing_field_error("bound node", "props"); });
      }
      case GraphRowSlotKind::Edge: {
        auto edge = row_.edge_slot(p.slot.index, p.slot.kind);
        if (!edge) return fail(std::move(edge.error()));
        if (*edge == nullptr) return GraphRowValue{};
        return binding_property(**edge, p.key, [] { return graph_edge_missing_field_error("bound edge", "props"); });
      }
    }
    return GraphRowValue{};
  }

  [[gnu::noinline]] Result<GraphRowValue> function(const CompiledFunction& fn, std::size_t depth) {
    // Arity is checked first, so a wrongly sized call fails before any argument is evaluated.
    if (auto st = check_arity(fn.name, fn.args.size()); !st) return fail(std::move(st.error()));
    // Coalesce returns the first non-null argument and leaves later ones unevaluated; e.g.
    // coalesce(null, 3, x) yields 3 without evaluating x. All-null arguments give Null.
    if (fn.name == GraphScalarFunction::Coalesce) {
      for (const CompiledGraphExpr& arg : fn.args) {
        auto v = eval(arg, depth + 1);
        if (!v) return v;
        if (v->is_null()) continue;
        if (auto st = graph_scalar_function_result_check(fn.name, *v); !st) return fail(std::move(st.error()));
        return v;
      }
      return GraphRowValue{};
    }
    if (graph_is_element_function(fn.name)) {
      const CompiledGraphExpr& arg = fn.args[0];
      // A bare binding argument is read straight from its slot by slot_function, without building
      // a value for the whole binding.
      if (arg.kind() == CompiledGraphExprKind::Binding) return slot_function(fn.name, arg.as<CompiledBinding>().slot);
      // Matches labels(startNode(p)) and labels(endNode(p)) over a path slot, reading the end
      // node's labels in place without building the node value.
      if (fn.name == GraphScalarFunction::Labels && arg.kind() == CompiledGraphExprKind::Function) {
        const auto& inner = arg.as<CompiledFunction>();
        if ((inner.name == GraphScalarFunction::StartNode || inner.name == GraphScalarFunction::EndNode) &&
            inner.args.size() == 1 && inner.args[0].kind() == CompiledGraphExprKind::Binding &&
            inner.args[0].as<CompiledBinding>().slot.kind == GraphRowSlotKind::Path) {
          const GraphSlotRef& s = inner.args[0].as<CompiledBinding>().slot;
          auto path = row_.path_slot(s.index, s.kind);
          if (!path) return fail(std::move(path.error()));
          return path_end_labels(inner.name, *path);
        }
      }
      // Any other argument shape is evaluated and then dispatched on the kind of the resulting
      // value.
      auto v = eval(arg, depth + 1);
      if (!v) return v;
      return graph_expr_eval_element_function(fn.name, *v);
    }
    // Remaining functions are strict: all arguments are evaluated in order, and the first error
    // ends the call before the function applies.
    std::vector<GraphRowValue> args;
    args.reserve(fn.args.size());
    for (const CompiledGraphExpr& arg : fn.args) {
      auto v = eval(arg, depth + 1);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    return graph_scalar_function_apply(fn.name, args);
  }

  // An element function applied to a slot, decided by the slot's kind and read in place.
  [[gnu::noinline]] Result<GraphRowValue> slot_function(GraphScalarFunction f, const GraphSlotRef& s) {
    using F = GraphScalarFunction;
    switch (f) {
      case F::Id:
        // Id accepts node and edge slots only; the id is read from the binding itself, so it works
        // even when nothing else was loaded.
        if (s.kind == GraphRowSlotKind::Node) {
          auto node = row_.node_slot(s.index, s.kind);
          if (!node) return fail(std::move(node.error()));
          return *node == nullptr ? GraphRowValue{} : GraphRowValue((*node)->id);
        }
        if (s.kind == GraphRowSlotKind::Edge) {
          auto edge = row_.edge_slot(s.index, s.kind);
          if (!edge) return fail(std::move(edge.error()));
          return *edge == nullptr ? GraphRowValue{} : GraphRowValue((*edge)->id);
        }
        return fail(expects(f, "a node or edge"));
      case F::Labels: {
        // The slot kind is checked before the slot is read, so a wrong kind fails even when the
        // slot is empty.
        if (s.kind != GraphRowSlotKind::Node) return fail(expects(f, "a node"));
        auto node = row_.node_slot(s.index, s.kind);
        if (!node) return fail(std::move(node.error()));
        if (*node == nullptr) return GraphRowValue{};
        return graph_node_field_value("function argument", **node, GraphNodeField::Labels);
      }
      case F::Type: {
        if (s.kind != GraphRowSlotKind::Edge) return fail(expects(f, "an edge"));
        auto edge = row_.edge_slot(s.index, s.kind);
        if (!edge) return fail(std::move(edge.error()));
        if (*edge == nullptr) return GraphRowValue{};
        return graph_edge_field_value("function argument", **edge, GraphEdgeField::Label);
      }
      // Any other element function needs a path slot; an empty path slot gives Null.
      default: {
        if (s.kind != GraphRowSlotKind::Path) return fail(expects(f, "a path"));
        auto path = row_.path_slot(s.index, s.kind);
        if (!path) return fail(std::move(path.error()));
        if (*path == nullptr) return GraphRowValue{};
        return path_function(f, **path);
      }
    }
  }

 public:
  // Public and static so graph_expr_eval_element_function can apply it to path values that do not
  // come from a slot.
  static Result<GraphRowValue> path_function(GraphScalarFunction f, const GraphPathBinding& path) {
    using F = GraphScalarFunction;
    switch (f) {
      case F::Length:
        // Length counts edges, not nodes: a path with 3 nodes and 2 edges has length 2.
        return GraphRowValue(static_cast<std::uint64_t>(path.edge_ids.size()));
      case F::StartNode:
      case F::EndNode:
        if (path.nodes.empty()) return fail(empty_path(f));
        // Returns the whole node binding as a value, loaded or not as the path holds it.
        return GraphRowValue(f == F::StartNode ? path.nodes.front() : path.nodes.back());
      case F::Nodes: {
        GraphRowList out;
        out.reserve(path.nodes.size());
        for (const GraphNodeBinding& n : path.nodes) out.emplace_back(n);
        return GraphRowValue(std::move(out));
      }
      // Relationships, and any other function that reaches here, lists the path's edge bindings in
      // order.
      default: {
        GraphRowList out;
        out.reserve(path.edges.size());
        for (const GraphEdgeBinding& e : path.edges) out.emplace_back(e);
        return GraphRowValue(std::move(out));
      }
    }
  }

 private:
  const GraphBindingRow& row_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared building blocks.

Result<GraphRowValue> graph_node_field_value(std::string_view name, const GraphNodeBinding& binding,
                                             GraphNodeField field) {
  // Id is answered from the binding alone, before the value pointer is looked at, so it never
  // fails.
  if (field == GraphNodeField::Id) return GraphRowValue(binding.id);
  const GraphNodeValue* v = binding.value.get();
  switch (field) {
    case GraphNodeField::Labels:
      // Labels, like weight, fails both when the node has no value at all and when the value lacks
      // that field.
      if (v == nullptr || !v->labels) return fail(graph_node_missing_field_error(name, "labels"));
      return string_list(*v->labels);
    case GraphNodeField::Key:
      if (v == nullptr) return fail(graph_node_missing_field_error(name, "key"));
      return loaded_field(v->key, [&] { return graph_node_missing_field_error(name, "key"); });
    case GraphNodeField::Weight:
      if (v == nullptr || !v->weight) return fail(graph_node_missing_field_error(name, "weight"));
      // Weight is widened to double whatever its stored type.
      return GraphRowValue(static_cast<double>(*v->weight));
    case GraphNodeField::CreatedAt:
      if (v == nullptr) return fail(graph_node_missing_field_error(name, "created_at"));
      return loaded_field(v->created_at, [&] { return graph_node_missing_field_error(name, "created_at"); });
    case GraphNodeField::UpdatedAt:
      if (v == nullptr) return fail(graph_node_missing_field_error(name, "updated_at"));
      return loaded_field(v->updated_at, [&] { return graph_node_missing_field_error(name, "updated_at"); });
    // Id was returned above; the trailing return also covers a field value outside the
    // enumerators.
    case GraphNodeField::Id:
      break;
  }
  return GraphRowValue(binding.id);
}

Result<GraphRowValue> graph_edge_field_value(std::string_view name, const GraphEdgeBinding& binding,
                                             GraphEdgeField field) {
  // As for nodes, Id needs no loaded value.
  if (field == GraphEdgeField::Id) return GraphRowValue(binding.id);
  const GraphEdgeValue* v = binding.value.get();
  auto missing = [&](std::string_view f) { return graph_edge_missing_field_error(name, f); };
  // Time fields fail alike when the edge has no value and when the field is unset.
  auto time = [&](const std::optional<std::int64_t>& t, std::string_view f) -> Result<GraphRowValue> {
    if (v == nullptr || !t) return fail(missing(f));
    return GraphRowValue(*t);
  };
  switch (field) {
    case GraphEdgeField::From:
      if (v == nullptr || !v->from) return fail(missing("from"));
      return GraphRowValue(*v->from);
    case GraphEdgeField::To:
      if (v == nullptr || !v->to) return fail(missing("to"));
      return GraphRowValue(*v->to);
    case GraphEdgeField::Label:
      if (v == nullptr || !v->label) return fail(missing("label"));
      return GraphRowValue(*v->label);
    case GraphEdgeField::Weight:
      if (v == nullptr || !v->weight) return fail(missing("weight"));
      // Weight is widened to double whatever its stored type.
      return GraphRowValue(static_cast<double>(*v->weight));
    case GraphEdgeField::CreatedAt:
      // A missing value is passed as nullopt, so `time` reports it as the missing field rather
      // than dereferencing null.
      return time(v ? v->created_at : std::nullopt, "created_at");
    case GraphEdgeField::UpdatedAt:
      return time(v ? v->updated_at : std::nullopt, "updated_at");
    case GraphEdgeField::ValidFrom:
      return time(v ? v->valid_from : std::nullopt, "valid_from");
    case GraphEdgeField::ValidTo:
      return time(v ? v->valid_to : std::nullopt, "valid_to");
    case GraphEdgeField::Id:
      break;
  }
  return GraphRowValue(binding.id);
}

// Never fails: a path binding always carries its node and edge ids.
GraphRowValue graph_path_field_value(const GraphPathBinding& path, GraphPathField field) {
  switch (field) {
    case GraphPathField::NodeIds: {
      GraphRowList out;
      out.reserve(path.node_ids.size());
      for (NodeId id : path.node_ids) out.emplace_back(id);
      return out;
    }
    case GraphPathField::EdgeIds: {
      GraphRowList out;
      out.reserve(path.edge_ids.size());
      for (EdgeId id : path.edge_ids) out.emplace_back(id);
      return out;
    }
    case GraphPathField::Length:
      break;
  }
  // Length is the number of edge ids, e.g. 2 for a path of 3 nodes.
  return GraphRowValue(static_cast<std::uint64_t>(path.edge_ids.size()));
}

Result<GraphRowValue> graph_expr_eval_element_function(GraphScalarFunction f, const GraphRowValue& value) {
  // Null in gives Null out for every function, before the kind check, so id(null) is Null rather
  // than an error.
  if (value.is_null()) return GraphRowValue{};
  using F = GraphScalarFunction;
  switch (f) {
    case F::Id:
      if (value.kind() == GraphRowKind::Node) return GraphRowValue(value.as<GraphNodeBinding>().id);
      if (value.kind() == GraphRowKind::Edge) return GraphRowValue(value.as<GraphEdgeBinding>().id);
      return fail(expects(f, "a node or edge"));
    case F::Labels:
      if (value.kind() != GraphRowKind::Node) return fail(expects(f, "a node"));
      return graph_node_field_value("function argument", value.as<GraphNodeBinding>(), GraphNodeField::Labels);
    case F::Type:
      if (value.kind() != GraphRowKind::Edge) return fail(expects(f, "an edge"));
      return graph_edge_field_value("function argument", value.as<GraphEdgeBinding>(), GraphEdgeField::Label);
    case F::Length:
    case F::StartNode:
    case F::EndNode:
    case F::Nodes:
    case F::Relationships:
      if (value.kind() != GraphRowKind::Path) return fail(expects(f, "a path"));
      return CompiledEvaluator::path_function(f, value.as<GraphPathBinding>());
    // The caller chooses this path only for element functions, so a scalar function here is an
    // internal fault, not a user error.
    default:
      return fail(EngineError::internal_fault("graph row scalar function applied as an element function"));
  }
}

Result<std::optional<bool>> graph_truth_value(const GraphRowValue& value) {
  if (value.is_null()) return std::optional<bool>{};
  if (value.kind() == GraphRowKind::Bool) return std::optional<bool>(value.as<bool>());
  return fail(invalid(kBooleanOperands));
}

Result<GraphRowValue> graph_row_eval_expr(const CompiledGraphExpr& expr, const GraphBindingRow& row) {
  // Evaluation starts at depth 0; each nested expression adds one before the nesting limit is
  // checked.
  return CompiledEvaluator(row).eval(expr, 0);
}

}  // namespace velvaroot
