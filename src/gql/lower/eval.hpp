// Evaluation of one GQL expression directly on the syntax tree: the values a read needs before it runs
// (SKIP, LIMIT, ORDER BY keys that do not read the row) and expressions over one row of already computed
// columns.
//
// Scalar arithmetic, comparison of plain values and the scalar functions are not computed here: operands
// go to the graph-row layer, which applies the operation, and the result comes back. A constant therefore
// computes exactly what the same expression computes inside a graph-row query, errors included. Only
// comparisons where a node, edge or path takes part are decided here (gql_eval_compare_elements).
//
// Evaluation reads its inputs only, keeps no state between calls and fails with the first error; nothing
// partial is returned. Failures raised here are GqlSemantic InvalidReturnExpression at the span of the
// expression at fault, a missing parameter is a GqlParameter error, and errors of the graph-row layer pass
// through unchanged.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"
#include "gql/check/value.hpp"

namespace velvaroot {

enum class GraphNodeField : std::uint8_t;       // rows/expr/expr.hpp
enum class GraphEdgeField : std::uint8_t;       // rows/expr/expr.hpp
enum class GraphScalarFunction : std::uint8_t;  // rows/expr/expr.hpp

// ---- The evaluation row ----

enum class GqlRowColumnKind : std::uint8_t {
  NodeBinding = 0,
  EdgeBinding = 1,
  NodeProperty = 2,
  EdgeProperty = 3,
  NodeField = 4,
  EdgeField = 5,
};

// One column of the evaluation row. `property` is read for the property kinds only and `field` (the
// GraphNodeField or GraphEdgeField code) for the field kinds only; the factories leave the others empty.
struct GqlRowColumnKey {
  GqlRowColumnKind kind = GqlRowColumnKind::NodeBinding;
  std::string alias;
  std::string property;
  std::uint8_t field = 0;

  static GqlRowColumnKey node_binding(std::string alias);
  static GqlRowColumnKey edge_binding(std::string alias);
  static GqlRowColumnKey node_property(std::string alias, std::string key);
  static GqlRowColumnKey edge_property(std::string alias, std::string key);
  static GqlRowColumnKey node_field(std::string alias, GraphNodeField field);
  static GqlRowColumnKey edge_field(std::string alias, GraphEdgeField field);

  // Total order: kind, then alias bytes (a proper prefix first), then the property key bytes (property
  // kinds) or the field code (field kinds). The binding kinds compare the alias only, so two keys that
  // differ only in a field their kind ignores are the same column.
  friend std::strong_ordering operator<=>(const GqlRowColumnKey& a, const GqlRowColumnKey& b) noexcept;
  friend bool operator==(const GqlRowColumnKey& a, const GqlRowColumnKey& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Column key -> index into a row.
using GqlRowColumns = std::map<GqlRowColumnKey, std::uint64_t>;

// One (columns, row) pair. A key that `columns` lacks, or whose index is not below the row's length, has no
// value in this row.
struct GqlEvalRow {
  const GqlRowColumns* columns = nullptr;  // null: no columns
  std::span<const GqlValue> row;
};

// Everything evaluation reads; borrowed, never changed, and it must outlive the call. A null pointer
// stands for an empty table.
struct GqlEvalContext {
  GqlEvalRow current;
  const GqlAliasKinds* aliases = nullptr;
  const GqlParamMap* params = nullptr;
  // Consulted for a key the current row has no value for.
  std::optional<GqlEvalRow> outer;
};

// ---- Outcomes ----

// A bound alias that has no value of its own in the row: a node or edge not in the row, or any path or
// scalar alias. Only IS NULL, IS NOT NULL and property access accept one inside an expression; at the top
// the caller decides what it means.
struct GqlBoundAlias {
  std::string name;
  GqlAliasKind kind = GqlAliasKind::Node;
  friend bool operator==(const GqlBoundAlias&, const GqlBoundAlias&) = default;
};

// A value, a bound alias, or the error that ended evaluation.
using GqlEvalOutcome = std::variant<GqlValue, GqlBoundAlias, EngineError>;

// Evaluation nests no deeper than this many expression levels, whatever limit the parser was given, so a
// hand-built or very deep tree fails with an InvalidOperation error instead of exhausting the C stack.
inline constexpr std::size_t kGqlEvalMaxDepth = 512;

// ---- Entry points ----

// Children left to right; the first error ends the evaluation of the whole expression.
GqlEvalOutcome gql_eval_expr(const GqlExpr& expr, const GqlEvalContext& context);

// A value or an error passes through; a bound alias becomes "alias '{}' ({}) cannot be used as an implicit
// scalar value" at the span of `expr`.
Result<GqlValue> gql_eval_require_value(GqlEvalOutcome outcome, const GqlExpr& expr);

// Null is unknown (nullopt), Bool itself; any other value fails with "boolean operators require boolean or
// null operands" at the span of `expr`.
Result<std::optional<bool>> gql_eval_require_boolean(GqlEvalOutcome outcome, const GqlExpr& expr);

// The value of `key` in the current row, else in the outer row, else Null. A copy.
GqlValue gql_eval_row_lookup(const GqlEvalContext& context, const GqlRowColumnKey& key);

// ---- Operators, CASE, comparisons ----

GqlEvalOutcome gql_eval_scalar_binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                      const GqlEvalContext& context);

// Eq, Neq, Lt, Le, Gt, Ge or In of two plain values through the graph-row layer. nullopt when a side holds
// a node, edge or path (the caller then uses gql_eval_compare_elements). Graph-row errors pass through.
Result<std::optional<GqlValue>> gql_eval_compare(GqlBinaryOp op, const GqlValue& left, const GqlValue& right,
                                                 const SourceSpan& span);

// The comparison when an element is involved: never fails, gives Bool or Null. Numbers compare by exact
// value first, everything else structurally; ordering is defined for numbers and strings only.
GqlValue gql_eval_compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right);

// Structural equality without numeric mixing: Int 1, UInt 1 and Float 1.0 are three different values. A
// NaN is unequal to everything; absent element fields equal only absent fields. Iterative over nesting.
bool gql_eval_values_equal(const GqlValue& a, const GqlValue& b);

enum class GqlNumericOrder : std::uint8_t { Less, Equal, Greater, Unordered };

// The exact order of two Int, UInt or Float values, with no rounding through floating point. Unordered when
// either side is not a number or is a NaN or an infinity.
GqlNumericOrder gql_compare_numbers_exact(const GqlValue& a, const GqlValue& b) noexcept;

// `span` is the span of the whole CASE (where the simple form's equality reports).
GqlEvalOutcome gql_eval_case(const GqlExpr* operand, std::span<const GqlCaseBranch> branches, const GqlExpr* else_expr,
                             const GqlEvalContext& context, const SourceSpan& span);

// ---- Function calls ----

// One of the fifteen scalar functions: the arity check, then the arguments, then the graph-row function.
// `name` is the name as written (messages repeat it).
GqlEvalOutcome gql_eval_function(GraphScalarFunction function, std::string_view name, std::span<const GqlExpr> args,
                                 const GqlEvalContext& context, const SourceSpan& span);

}  // namespace velvaroot
