// Slot-resolved expressions: a GraphExpr whose aliases are slot references of one binding scope and whose
// parameters are already literals. Compiled once per query or stage, evaluated once per row without any
// name lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/needs.hpp"

namespace velvaroot {

class CompiledGraphExpr;
using CompiledGraphExprList = std::vector<CompiledGraphExpr>;
using CompiledGraphExprMap = std::map<std::string, CompiledGraphExpr, std::less<>>;

struct CompiledBinding {
  GraphSlotRef slot;
};
struct CompiledProperty {
  GraphSlotRef slot;
  std::string key;
};
struct CompiledNodeField {
  GraphSlotRef slot;
  GraphNodeField field;
};
struct CompiledEdgeField {
  GraphSlotRef slot;
  GraphEdgeField field;
};
struct CompiledPathField {
  GraphSlotRef slot;
  GraphPathField field;
};
struct CompiledFunction {
  GraphScalarFunction name;
  CompiledGraphExprList args;
};
struct CompiledUnary {
  GraphUnaryOp op;
  Box<CompiledGraphExpr> expr;
};
struct CompiledBinary {
  GraphBinaryOp op;
  Box<CompiledGraphExpr> left;
  Box<CompiledGraphExpr> right;
};
struct CompiledCaseBranch;
struct CompiledCase {
  std::optional<Box<CompiledGraphExpr>> operand;
  std::vector<CompiledCaseBranch> branches;
  std::optional<Box<CompiledGraphExpr>> else_expr;
};
struct CompiledIsNull {
  Box<CompiledGraphExpr> expr;
};
struct CompiledIsNotNull {
  Box<CompiledGraphExpr> expr;
};

enum class CompiledGraphExprKind : std::uint8_t {
  Null,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Bytes,
  List,
  Map,
  Binding,
  Property,
  NodeField,
  EdgeField,
  PathField,
  Function,
  Unary,
  Binary,
  Case,
  IsNull,
  IsNotNull
};

class CompiledGraphExpr {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GraphBytes,
                               CompiledGraphExprList, CompiledGraphExprMap, CompiledBinding, CompiledProperty,
                               CompiledNodeField, CompiledEdgeField, CompiledPathField, CompiledFunction, CompiledUnary,
                               CompiledBinary, CompiledCase, CompiledIsNull, CompiledIsNotNull>;

  CompiledGraphExpr() = default;
  // Not a constrained template: the Box children would make that constraint depend on itself.
  CompiledGraphExpr(Storage v) : storage_(std::move(v)) {}

  CompiledGraphExprKind kind() const noexcept { return static_cast<CompiledGraphExprKind>(storage_.index()); }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }
  const Storage& storage() const noexcept { return storage_; }

 private:
  Storage storage_;
};

struct CompiledCaseBranch {
  CompiledGraphExpr when;
  CompiledGraphExpr then;
};

// Resolves every alias through the scope and checks property and field access against the alias's kind.
// Refuses parameters ("graph row param '{}' must be resolved before expression binding"), aggregates and
// EXISTS subqueries, and nesting beyond kGraphMaxNesting.
Result<CompiledGraphExpr> graph_expr_compile(const GraphExpr& expr, const GraphBindingScope& scope);

// Adds to `needs` the fields the expression reads, per alias, merged under `cls`: property keys, key and
// created_at flags, and the id lists and element records that the element functions over paths read. An
// alias unknown to the scope adds nothing (compilation reports it). On an error the entry being updated keeps
// its previous content.
Status graph_expr_collect_needs(const GraphExpr& expr, const GraphBindingScope& scope, GraphOutputNeeds& needs,
                                GraphNeedClass cls);

}  // namespace velvaroot
