/*
 * Renders an expression tree as one line of diagnostic text. The lookup functions turn enumeration
 * values into names by indexing a table with the enumerator's integer value. A Writer appends to
 * the caller's string and recurses through the tree, raising a depth counter at each child level.
 * Leaves and wrappers come out as Name(payload) and records as Name { field: value }. An EXISTS
 * body is handed to a caller-supplied function pointer, which receives the current depth;
 * graph_expr_debug supplies none, so every subquery comes out as ExistsSubquery(..).
 */
#include "rows/expr/expr_debug.hpp"

#include <array>
#include <string>

#include "common/float_text.hpp"
#include "common/text_escape.hpp"

namespace velvaroot {

// The table is indexed by the enumerator's integer value, so entry i must name the GraphBinaryOp
// whose value is i.
std::string_view graph_binary_op_debug_name(GraphBinaryOp op) noexcept {
  static constexpr std::string_view kNames[] = {"Or",  "And", "Eq",  "Neq", "Lt",         "Le",       "Gt",
                                                "Ge",  "In",  "Add", "Sub", "Mul",        "Div",      "StartsWith",
                                                "EndsWith", "Contains"};
  return kNames[static_cast<std::size_t>(op)];
}

std::string_view graph_unary_op_debug_name(GraphUnaryOp op) noexcept {
  // Any value other than Not is written as Neg.
  return op == GraphUnaryOp::Not ? "Not" : "Neg";
}

std::string_view graph_scalar_function_debug_name(GraphScalarFunction f) noexcept {
  // The enumerator's name: the catalogue's GQL name with its first letter upper-cased.
  static const std::array<std::string, kFunctionCount> kNames = [] {
    std::array<std::string, kFunctionCount> names;
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
      names[i] = std::string(kFunctionCatalogue[i].gql_name);
      names[i][0] = static_cast<char>(names[i][0] - 'a' + 'A');
    }
    return names;
  }();
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view graph_aggregate_function_debug_name(GraphAggregateFunction f) noexcept {
  static constexpr std::string_view kNames[] = {"Count", "Sum", "Avg", "Min", "Max", "Collect"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view graph_node_field_debug_name(GraphNodeField f) noexcept {
  static constexpr std::string_view kNames[] = {"Id", "Labels", "Key", "Weight", "CreatedAt", "UpdatedAt"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view graph_edge_field_debug_name(GraphEdgeField f) noexcept {
  static constexpr std::string_view kNames[] = {"Id",        "From",      "To",        "Label",  "Weight",
                                                "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view graph_path_field_debug_name(GraphPathField f) noexcept {
  static constexpr std::string_view kNames[] = {"NodeIds", "EdgeIds", "Length"};
  return kNames[static_cast<std::size_t>(f)];
}

namespace {

// Only appends to out_, which refers to the caller's string, so that string must outlive the
// Writer. exists_ may be null.
class Writer {
 public:
  Writer(std::string& out, GraphExistsDebugWriter exists) : out_(out), exists_(exists) {}

  // Depth counts levels of nesting, and each child is written at depth + 1. Once depth passes
  // kGraphMaxNesting the whole subtree becomes "...". For example, a Binary at depth
  // kGraphMaxNesting is still written, but both of its operands become "...".
  void expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) {
      out_ += "...";
      return;
    }
    switch (e.kind()) {
      case GraphExprKind::Null:
        out_ += "Null";
        return;
      case GraphExprKind::Bool:
        wrap("Bool", [&] { out_ += e.as<bool>() ? "true" : "false"; });
        return;
      case GraphExprKind::Int:
        wrap("Int", [&] { out_ += std::to_string(e.as<std::int64_t>()); });
        return;
      case GraphExprKind::UInt:
        wrap("UInt", [&] { out_ += std::to_string(e.as<std::uint64_t>()); });
        return;
      case GraphExprKind::Float:
        wrap("Float", [&] { append_float_debug(out_, e.as<double>()); });
        return;
      case GraphExprKind::String:
        wrap("String", [&] { append_debug_quoted(out_, e.as<std::string>()); });
        return;
      case GraphExprKind::Bytes:
        // Each byte is written as a decimal number, so the bytes 1 and 255 give Bytes([1, 255]).
        wrap("Bytes", [&] {
          out_.push_back('[');
          const GraphBytes& b = e.as<GraphBytes>();
          for (std::size_t i = 0; i < b.size(); ++i) {
            if (i) out_ += ", ";
            out_ += std::to_string(b[i]);
          }
          out_.push_back(']');
        });
        return;
      case GraphExprKind::List:
        // list() receives the list's own depth and writes each item at depth + 1.
        wrap("List", [&] { list(e.as<GraphExprList>(), depth); });
        return;
      case GraphExprKind::Map:
        wrap("Map", [&] {
          out_.push_back('{');
          bool first = true;
          // Entries follow the map's iteration order; keys are quoted and values are written as
          // nested expressions.
          for (const auto& [k, v] : e.as<GraphExprMap>()) {
            if (!first) out_ += ", ";
            first = false;
            append_debug_quoted(out_, k);
            out_ += ": ";
            expr(v, depth + 1);
          }
          out_.push_back('}');
        });
        return;
      case GraphExprKind::Param:
        wrap("Param", [&] { append_debug_quoted(out_, e.as<GraphExprParam>().name); });
        return;
      case GraphExprKind::Binding:
        wrap("Binding", [&] { append_debug_quoted(out_, e.as<GraphExprBinding>().alias); });
        return;
      // Written as a record rather than through wrap(), with both alias and key quoted. It has no
      // child expressions to recurse into.
      case GraphExprKind::Property: {
        const auto& p = e.as<GraphExprProperty>();
        out_ += "Property { alias: ";
        append_debug_quoted(out_, p.alias);
        out_ += ", key: ";
        append_debug_quoted(out_, p.key);
        out_ += " }";
        return;
      }
      case GraphExprKind::NodeField:
        field("NodeField", e.as<GraphExprNodeField>().alias,
              graph_node_field_debug_name(e.as<GraphExprNodeField>().field));
        return;
      case GraphExprKind::EdgeField:
        field("EdgeField", e.as<GraphExprEdgeField>().alias,
              graph_edge_field_debug_name(e.as<GraphExprEdgeField>().field));
        return;
      case GraphExprKind::PathField:
        field("PathField", e.as<GraphExprPathField>().alias,
              graph_path_field_debug_name(e.as<GraphExprPathField>().field));
        return;
      case GraphExprKind::Function: {
        const auto& f = e.as<GraphExprFunction>();
        out_ += "Function { name: ";
        out_ += graph_scalar_function_debug_name(f.name);
        out_ += ", args: ";
        // The arguments are written like a List payload, each one at depth + 1.
        list(f.args, depth);
        out_ += " }";
        return;
      }
      case GraphExprKind::AggregateCall: {
        const auto& a = e.as<GraphExprAggregate>();
        out_ += "AggregateCall { function: ";
        out_ += graph_aggregate_function_debug_name(a.function);
        // The distinct flag is always written, and the argument follows as None or Some(...).
        out_ += a.distinct ? ", distinct: true, arg: " : ", distinct: false, arg: ";
        optional(a.arg, depth);
        out_ += " }";
        return;
      }
      case GraphExprKind::ExistsSubquery: {
        const auto& body = e.as<GraphExprExists>().subquery;
        // With no writer, or with an empty body, only the abbreviated form is written.
        if (exists_ == nullptr || body == nullptr) {
          out_ += "ExistsSubquery(..)";
          return;
        }
        out_ += "ExistsSubquery(";
        // The writer receives depth + 1, so the subquery's own expressions keep counting toward
        // the same limit.
        exists_(out_, *body, depth + 1);
        out_.push_back(')');
        return;
      }
      case GraphExprKind::Unary: {
        const auto& u = e.as<GraphExprUnary>();
        out_ += "Unary { op: ";
        out_ += graph_unary_op_debug_name(u.op);
        out_ += ", expr: ";
        expr(*u.expr, depth + 1);
        out_ += " }";
        return;
      }
      case GraphExprKind::Binary: {
        const auto& b = e.as<GraphExprBinary>();
        out_ += "Binary { op: ";
        out_ += graph_binary_op_debug_name(b.op);
        out_ += ", left: ";
        expr(*b.left, depth + 1);
        out_ += ", right: ";
        expr(*b.right, depth + 1);
        out_ += " }";
        return;
      }
      // Each branch's when and then are written at depth + 1; the operand and the else expression
      // are optional and written as None or Some(...).
      case GraphExprKind::Case: {
        const auto& c = e.as<GraphExprCase>();
        out_ += "Case { operand: ";
        optional(c.operand, depth);
        out_ += ", branches: [";
        for (std::size_t i = 0; i < c.branches.size(); ++i) {
          if (i) out_ += ", ";
          out_ += "{ when: ";
          expr(c.branches[i].when, depth + 1);
          out_ += ", then: ";
          expr(c.branches[i].then, depth + 1);
          out_ += " }";
        }
        out_ += "], else_expr: ";
        optional(c.else_expr, depth);
        out_ += " }";
        return;
      }
      case GraphExprKind::IsNull:
        wrap("IsNull", [&] { expr(*e.as<GraphExprIsNull>().expr, depth + 1); });
        return;
      case GraphExprKind::IsNotNull:
        wrap("IsNotNull", [&] { expr(*e.as<GraphExprIsNotNull>().expr, depth + 1); });
        return;
    }
  }

 private:
  // Writes name(, then whatever body() appends, then ).
  template <class F>
  void wrap(std::string_view name, F body) {
    out_ += name;
    out_.push_back('(');
    body();
    out_.push_back(')');
  }

  void field(std::string_view name, const std::string& alias, std::string_view field) {
    out_ += name;
    out_ += " { alias: ";
    append_debug_quoted(out_, alias);
    out_ += ", field: ";
    out_ += field;
    out_ += " }";
  }

  void list(const GraphExprList& items, std::size_t depth) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ", ";
      expr(items[i], depth + 1);
    }
    out_.push_back(']');
  }

  // An absent value writes None; a present one writes Some(...) with the inner expression at depth
  // + 1.
  void optional(const std::optional<Box<GraphExpr>>& e, std::size_t depth) {
    if (!e) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    expr(**e, depth + 1);
    out_.push_back(')');
  }

  std::string& out_;
  GraphExistsDebugWriter exists_;
};

}  // namespace

// Starts at depth 0 with no EXISTS writer, so subqueries are abbreviated.
std::string graph_expr_debug(const GraphExpr& expr) {
  std::string out;
  Writer(out, nullptr).expr(expr, 0);
  return out;
}

// Appends to `out` without clearing it, so the caller can build a larger text around the
// expression.
void graph_expr_debug_to(std::string& out, const GraphExpr& expr, GraphExistsDebugWriter exists, std::size_t depth) {
  Writer(out, exists).expr(expr, depth);
}

}  // namespace velvaroot
