// Graph expressions: the tree that graph-row requests, pipelines and the query language describe
// computed values, filters and projections with, its enumerations, and the conversions of parameter and
// stored values into evaluation values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/function_catalogue.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// An owned, deep-copied child: expression trees are values, copied whole like lists.
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const noexcept { return *ptr_; }
  const T* operator->() const noexcept { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

enum class GraphUnaryOp : std::uint8_t { Not, Neg };
enum class GraphBinaryOp : std::uint8_t {
  Or,
  And,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  In,
  Add,
  Sub,
  Mul,
  Div,
  StartsWith,
  EndsWith,
  Contains
};
enum class GraphAggregateFunction : std::uint8_t { Count, Sum, Avg, Min, Max, Collect };
enum class GraphNodeField : std::uint8_t { Id, Labels, Key, Weight, CreatedAt, UpdatedAt };
enum class GraphEdgeField : std::uint8_t { Id, From, To, Label, Weight, CreatedAt, UpdatedAt, ValidFrom, ValidTo };
enum class GraphPathField : std::uint8_t { NodeIds, EdgeIds, Length };
// GraphScalarFunction and its names and arities: common/function_catalogue.hpp.

// The function's name in messages (id, startNode, toString, ...).
std::string_view graph_scalar_function_name(GraphScalarFunction f) noexcept;
// Id to Relationships: evaluated on bindings by the evaluators themselves.
inline bool graph_is_element_function(GraphScalarFunction f) noexcept {
  return function_entry(f).kind == FunctionKind::Element;
}
std::string_view graph_aggregate_function_name(GraphAggregateFunction f) noexcept;

// The subquery of a pipeline stage; defined by the pipelines. Expressions only carry it: evaluating an
// EXISTS expression fails.
struct GraphSubqueryStage;

class GraphExpr;
using GraphExprList = std::vector<GraphExpr>;
using GraphExprMap = std::map<std::string, GraphExpr, std::less<>>;

struct GraphExprParam {
  std::string name;
};
struct GraphExprBinding {
  std::string alias;
};
struct GraphExprProperty {
  std::string alias;
  std::string key;
};
struct GraphExprNodeField {
  std::string alias;
  GraphNodeField field;
};
struct GraphExprEdgeField {
  std::string alias;
  GraphEdgeField field;
};
struct GraphExprPathField {
  std::string alias;
  GraphPathField field;
};
struct GraphExprFunction {
  GraphScalarFunction name;
  GraphExprList args;
};
struct GraphExprAggregate {
  GraphAggregateFunction function;
  bool distinct = false;
  std::optional<Box<GraphExpr>> arg;
};
struct GraphExprExists {
  std::shared_ptr<const GraphSubqueryStage> subquery;
};
struct GraphExprUnary {
  GraphUnaryOp op;
  Box<GraphExpr> expr;
};
struct GraphExprBinary {
  GraphBinaryOp op;
  Box<GraphExpr> left;
  Box<GraphExpr> right;
};
struct GraphCaseBranch;
struct GraphExprCase {
  std::optional<Box<GraphExpr>> operand;
  std::vector<GraphCaseBranch> branches;
  std::optional<Box<GraphExpr>> else_expr;
};
struct GraphExprIsNull {
  Box<GraphExpr> expr;
};
struct GraphExprIsNotNull {
  Box<GraphExpr> expr;
};

enum class GraphExprKind : std::uint8_t {
  Null,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Bytes,
  List,
  Map,
  Param,
  Binding,
  Property,
  NodeField,
  EdgeField,
  PathField,
  Function,
  AggregateCall,
  ExistsSubquery,
  Unary,
  Binary,
  Case,
  IsNull,
  IsNotNull
};

class GraphExpr {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GraphBytes, GraphExprList,
                   GraphExprMap, GraphExprParam, GraphExprBinding, GraphExprProperty, GraphExprNodeField,
                   GraphExprEdgeField, GraphExprPathField, GraphExprFunction, GraphExprAggregate, GraphExprExists,
                   GraphExprUnary, GraphExprBinary, GraphExprCase, GraphExprIsNull, GraphExprIsNotNull>;

  GraphExpr() = default;
  // Not a constrained template: the Box children would make that constraint depend on itself.
  GraphExpr(Storage v) : storage_(std::move(v)) {}
  GraphExpr(const char* text) : storage_(std::string(text)) {}

  GraphExprKind kind() const noexcept { return static_cast<GraphExprKind>(storage_.index()); }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }
  const Storage& storage() const noexcept { return storage_; }

 private:
  Storage storage_;
};

struct GraphCaseBranch {
  GraphExpr when;
  GraphExpr then;
};

// A parameter as an evaluation value, kinds and order kept. Cannot fail.
GraphRowValue graph_row_value_from_param(const GraphParamValue& value);

// An output value (a stored property, a value from a map) as an evaluation value: NodeId and EdgeId become
// not-loaded bindings, Node and Edge values loaded bindings (they must carry id), paths bindings built from
// their ids with every entry not loaded.
Result<GraphRowValue> graph_row_value_from_value(const GraphValue& value);

}  // namespace velvaroot
