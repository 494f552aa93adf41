/*
 * Evaluates checked GQL expressions against rows of graph-row columns, with the current row first
 * and an optional outer row behind it. Column keys name an alias's binding, property or field and
 * order by kind, alias bytes, then only the detail their kind uses. GqlEvaluator walks an
 * expression recursively, each step counted against kGqlEvalMaxDepth, and yields an Item that is
 * either a value or a bound alias that has no value column. Unary scalar operators convert to
 * graph-row values and back. The public entry points wrap each result in a GqlEvalOutcome, and the
 * require functions unwrap it into a value or a three-valued truth.
 */
#include "gql/lower/eval.hpp"

#include <fmt/core.h>
#include <utility>

#include "gql/lower/eval_internal.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/operators.hpp"
#include "rows/plan/output.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// ---- Column keys ----

GqlRowColumnKey GqlRowColumnKey::node_binding(std::string alias) {
  // Binding keys leave the property empty and the field zero; the ordering never reads either for
  // these kinds, so two binding keys of one alias compare equal.
  return {GqlRowColumnKind::NodeBinding, std::move(alias), {}, 0};
}
GqlRowColumnKey GqlRowColumnKey::edge_binding(std::string alias) {
  return {GqlRowColumnKind::EdgeBinding, std::move(alias), {}, 0};
}
GqlRowColumnKey GqlRowColumnKey::node_property(std::string alias, std::string key) {
  return {GqlRowColumnKind::NodeProperty, std::move(alias), std::move(key), 0};
}
GqlRowColumnKey GqlRowColumnKey::edge_property(std::string alias, std::string key) {
  return {GqlRowColumnKind::EdgeProperty, std::move(alias), std::move(key), 0};
}
// The field enum is kept as its underlying byte, and field keys of one alias order by that byte.
GqlRowColumnKey GqlRowColumnKey::node_field(std::string alias, GraphNodeField field) {
  return {GqlRowColumnKind::NodeField, std::move(alias), {}, static_cast<std::uint8_t>(field)};
}
GqlRowColumnKey GqlRowColumnKey::edge_field(std::string alias, GraphEdgeField field) {
  return {GqlRowColumnKind::EdgeField, std::move(alias), {}, static_cast<std::uint8_t>(field)};
}

namespace {

// std::string compares as unsigned bytes (char_traits<char>::compare is memcmp), a proper prefix first.
std::strong_ordering bytes_order(const std::string& a, const std::string& b) noexcept {
  // Only the sign of compare is used, since its magnitude is unspecified.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

// Kinds are compared before aliases, so all keys of one kind sort together. Within a kind and
// alias, node_property("n","age") sorts before node_property("n","name") because 'a' < 'n'.
std::strong_ordering operator<=>(const GqlRowColumnKey& a, const GqlRowColumnKey& b) noexcept {
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  if (auto c = bytes_order(a.alias, b.alias); c != 0) return c;
  switch (a.kind) {
    case GqlRowColumnKind::NodeBinding:
    case GqlRowColumnKind::EdgeBinding:
      return std::strong_ordering::equal;
    case GqlRowColumnKind::NodeProperty:
    case GqlRowColumnKind::EdgeProperty:
      return bytes_order(a.property, b.property);
    case GqlRowColumnKind::NodeField:
    case GqlRowColumnKind::EdgeField:
      return a.field <=> b.field;
  }
  // Reached only when kind holds a value outside the listed enumerators; such keys then compare
  // equal on kind and alias alone.
  return std::strong_ordering::equal;
}

namespace {

// Null when the row has no column map, the key is absent, or the mapped index lies past the row's
// values, so a map built for a wider row never indexes out of a shorter one.
const GqlValue* find_in(const GqlEvalRow& row, const GqlRowColumnKey& key) {
  if (row.columns == nullptr) return nullptr;
  const auto it = row.columns->find(key);
  if (it == row.columns->end() || it->second >= row.row.size()) return nullptr;
  return &row.row[static_cast<std::size_t>(it->second)];
}

// The row value of `key`, the current row first; null when neither row has it.
const GqlValue* find_column(const GqlEvalContext& context, const GqlRowColumnKey& key) {
  // A key present in both rows yields the current row's value; the outer row is searched only one
  // level deep.
  if (const GqlValue* v = find_in(context.current, key)) return v;
  if (context.outer) return find_in(*context.outer, key);
  return nullptr;
}

// Null both when there is no alias table and when the name is not in it; callers cannot tell the
// two apart.
std::optional<GqlAliasKind> alias_kind(const GqlEvalContext& context, std::string_view name) {
  if (context.aliases == nullptr) return std::nullopt;
  const auto it = context.aliases->find(name);
  if (it == context.aliases->end()) return std::nullopt;
  return it->second;
}

}  // namespace

// A missing column reads as null rather than as an error, so a property the row does not carry
// evaluates to null.
GqlValue gql_eval_row_lookup(const GqlEvalContext& context, const GqlRowColumnKey& key) {
  if (const GqlValue* v = find_column(context, key)) return *v;
  return GqlValue{};
}

namespace gql_eval_detail {

// Every semantic error raised by this evaluator carries the InvalidReturnExpression code, whatever
// the expression's role.
EngineError semantic(std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

// A bound alias fails here, which covers a path or scalar alias and a node or edge alias whose
// binding column is absent; the message names the alias and its kind.
Result<GqlValue> require_value(Item&& item, const SourceSpan& span) {
  if (auto* v = std::get_if<GqlValue>(&item)) return std::move(*v);
  const auto& alias = std::get<GqlBoundAlias>(item);
  return std::unexpected(semantic(fmt::format("alias '{}' ({}) cannot be used as an implicit scalar value", alias.name,
                                              gql_alias_kind_name(alias.kind)),
                                  span));
}

// An empty optional means gql_value_to_graph gave no graph form for the value; apply_unary reports
// that case as non-scalar input, while a failed conversion of a graph value returns its error.
Result<std::optional<GraphRowValue>> to_row_value(const GqlValue& value) {
  std::optional<GraphValue> graph = gql_value_to_graph(value);
  if (!graph) return std::optional<GraphRowValue>{};
  auto row = graph_row_value_from_value(*graph);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<GraphRowValue>(std::move(*row));
}

Result<GqlValue> from_row_value(const GraphRowValue& value, const SourceSpan& span) {
  // A node or edge binding becomes a bare id here, which the conversion below refuses as a graph element.
  auto graph = graph_value_to_id_output(value);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return gql_value_from_graph_scalar(std::move(*graph), span);
}

// Unknown truth becomes a null value, so three-valued results survive as data.
[[gnu::noinline]] Result<Item> truth_result(std::optional<bool> truth) {
  if (!truth) return Item(std::in_place_index<0>, GqlValue{});
  return Item(std::in_place_index<0>, GqlValue(*truth));
}
[[gnu::noinline]] Result<Item> list_result(GqlValueList&& items) {
  return Item(std::in_place_index<0>, GqlValue(std::move(items)));
}
[[gnu::noinline]] Result<Item> map_result(GqlValueMap&& entries) {
  return Item(std::in_place_index<0>, GqlValue(std::move(entries)));
}

// Outcome alternatives are 0 value, 1 bound alias and 2 error; from_outcome maps them back the
// same way.
GqlEvalOutcome to_outcome(Result<Item> result) {
  if (!result) return GqlEvalOutcome(std::in_place_index<2>, std::move(result.error()));
  if (auto* v = std::get_if<GqlValue>(&*result)) return GqlEvalOutcome(std::in_place_index<0>, std::move(*v));
  return GqlEvalOutcome(std::in_place_index<1>, std::move(std::get<GqlBoundAlias>(*result)));
}

namespace {

Result<Item> from_outcome(GqlEvalOutcome outcome) {
  switch (outcome.index()) {
    case 0:
      return Item(std::in_place_index<0>, std::move(std::get<0>(outcome)));
    case 1:
      return Item(std::in_place_index<1>, std::move(std::get<1>(outcome)));
    default:
      return std::unexpected(std::move(std::get<2>(outcome)));
  }
}

Item value_item(GqlValue v) {
  return Item(std::in_place_index<0>, std::move(v));
}

// Counts the nesting of one evaluation step; the count falls back when the step returns.
class DepthGuard {
 public:
  // The destructor undoes the increment on every return, early error returns included, so the
  // count measures the current nesting and not the total number of steps.
  explicit DepthGuard(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::size_t& depth_;
};

[[gnu::noinline]] Result<Item> fail_item(std::string_view message, const SourceSpan& span) {
  return std::unexpected(semantic(std::string(message), span));
}

// base.key once base has been evaluated: only a map (or Null) has members.
[[gnu::noinline]] Result<Item> member(Item base, const std::string& key, const SourceSpan& span) {
  if (auto* v = std::get_if<GqlValue>(&base)) {
    if (v->is_null()) return value_item(GqlValue{});
    if (v->kind() == GqlValueKind::Map) {
      auto& map = v->as<GqlValueMap>();
      const auto it = map.find(key);
      if (it == map.end()) return value_item(GqlValue{});
      // The base item is owned by this call, so the entry is moved out instead of copied.
      return value_item(std::move(it->second));
    }
  }
  return fail_item("property access requires a map or bound alias", span);
}

// alias.key reads the alias's property column; paths and scalars have no property columns.
[[gnu::noinline]] Result<Item> alias_property(const GqlEvalContext& context, const std::string& alias,
                                              GqlAliasKind kind, const std::string& key) {
  // Node and edge aliases read their property column, which is null when absent; path and scalar
  // aliases give null rather than an error.
  switch (kind) {
    case GqlAliasKind::Node:
      return value_item(gql_eval_row_lookup(context, GqlRowColumnKey::node_property(alias, key)));
    case GqlAliasKind::Edge:
      return value_item(gql_eval_row_lookup(context, GqlRowColumnKey::edge_property(alias, key)));
    case GqlAliasKind::Path:
    case GqlAliasKind::Scalar:
      break;
  }
  return value_item(GqlValue{});
}

// Null gives unknown, a boolean gives itself, and any other kind is an error.
[[gnu::noinline]] Result<std::optional<bool>> truth_value(const GqlValue& value, const SourceSpan& span) {
  if (value.is_null()) return std::optional<bool>{};
  if (value.kind() == GqlValueKind::Bool) return std::optional<bool>(value.as<bool>());
  return std::unexpected(semantic("boolean operators require boolean or null operands", span));
}

// Every operator other than Not is sent to the graph-row layer as Neg. Errors from converting the
// result back are reported at the operand's span.
[[gnu::noinline]] Result<Item> apply_unary(GqlUnaryOp op, const GqlValue& value, const SourceSpan& operand_span) {
  auto row = to_row_value(value);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail_item("unary expression requires scalar or null input", operand_span);
  auto result = graph_row_apply_unary(op == GqlUnaryOp::Not ? GraphUnaryOp::Not : GraphUnaryOp::Neg, **row);
  if (!result) return std::unexpected(std::move(result.error()));
  auto back = from_row_value(*result, operand_span);
  if (!back) return std::unexpected(std::move(back.error()));
  return value_item(std::move(*back));
}

// The literal variant's alternatives are taken in order as null, bool, int64, double, with any
// remaining index read as the string.
[[gnu::noinline]] Result<Item> literal_item(const GqlLiteral& literal) {
  switch (literal.index()) {
    case 0:
      return value_item(GqlValue{});
    case 1:
      return value_item(GqlValue(std::get<bool>(literal)));
    case 2:
      return value_item(GqlValue(std::get<std::int64_t>(literal)));
    case 3:
      return value_item(GqlValue(std::get<double>(literal)));
    default:
      return value_item(GqlValue(std::get<std::string>(literal)));
  }
}

// Reported as invalid_operation rather than as a semantic error, because it is a nesting limit and
// not a typing fault.
[[gnu::noinline]] Result<Item> nesting_error() {
  return std::unexpected(
      EngineError::invalid_operation(fmt::format("GQL expression nesting exceeds {} levels", kGqlEvalMaxDepth)));
}

}  // namespace

// The guard raises the count before the check, so the step at one level past kGqlEvalMaxDepth is
// the first to fail.
Result<Item> GqlEvaluator::eval(const GqlExpr& expr) {
  DepthGuard guard(depth_);
  if (depth_ > kGqlEvalMaxDepth) return nesting_error();
  return eval_kind(expr);
}

// Used wherever an operand must be a value; alias results are refused with the operand's span.
Result<GqlValue> GqlEvaluator::eval_value(const GqlExpr& expr) {
  auto item = eval(expr);
  if (!item) return std::unexpected(std::move(item.error()));
  return require_value(std::move(*item), expr.span);
}

// Combines eval_value and truth_value, so an alias or a non-boolean operand fails and a null
// operand gives unknown.
Result<std::optional<bool>> GqlEvaluator::eval_boolean(const GqlExpr& expr) {
  auto value = eval_value(expr);
  if (!value) return std::unexpected(std::move(value.error()));
  return truth_value(*value, expr.span);
}

// Only dispatch here: every case returns its handler's result directly, so this frame stays small.
Result<Item> GqlEvaluator::eval_kind(const GqlExpr& expr) {
  // The case numbers follow the order of the alternatives in expr.kind. Aggregates (8) and EXISTS
  // (9) are refused here, and the last index is treated as a map.
  const SourceSpan& span = expr.span;
  switch (expr.kind.index()) {
    case 0:
      return literal_item(std::get<GqlLiteralExpr>(expr.kind).value);
    case 1:
      return parameter(std::get<GqlParameterExpr>(expr.kind).name, span);
    case 2:
      return variable(std::get<GqlVariableExpr>(expr.kind).name, span);
    case 3:
      return property(std::get<GqlPropertyAccessExpr>(expr.kind), span);
    case 4:
      return unary(std::get<GqlUnaryExpr>(expr.kind));
    case 5: {
      const auto& b = std::get<GqlBinaryExpr>(expr.kind);
      return binary(b.op, *b.left, *b.right);
    }
    case 6:
      return is_null(std::get<GqlIsNullExpr>(expr.kind));
    case 7:
      return call(std::get<GqlFunctionCallExpr>(expr.kind), span);
    case 8:
      return fail_item("aggregate functions require projection pipeline evaluation", span);
    case 9:
      return fail_item("EXISTS subqueries require native pipeline evaluation", span);
    case 10: {
      const auto& c = std::get<GqlCaseExpr>(expr.kind);
      return case_expr(c.operand.get(), c.branches, c.else_expr.get(), span);
    }
    case 11:
      return list(std::get<GqlListExpr>(expr.kind));
    default:
      return map(std::get<GqlMapExpr>(expr.kind));
  }
}

// A missing parameter map and a missing name fail alike, with the message naming '$name'.
Result<Item> GqlEvaluator::parameter(const std::string& name, const SourceSpan& span) {
  if (context_.params != nullptr) {
    if (const auto it = context_.params->find(name); it != context_.params->end()) {
      return value_item(gql_param_to_value(it->second));
    }
  }
  return std::unexpected(
      EngineError::gql_parameter(name, "GqlParamValue", fmt::format("missing parameter '${}'", name), span));
}

// A node or edge alias with a binding column yields that column's value. Any other known alias
// comes back as a bound alias, which callers that need a value reject.
Result<Item> GqlEvaluator::variable(const std::string& name, const SourceSpan& span) {
  const auto kind = alias_kind(context_, name);
  if (!kind) return fail_item("unknown alias during GQL expression evaluation", span);
  if (*kind == GqlAliasKind::Node || *kind == GqlAliasKind::Edge) {
    const auto key =
        *kind == GqlAliasKind::Node ? GqlRowColumnKey::node_binding(name) : GqlRowColumnKey::edge_binding(name);
    if (const GqlValue* v = find_column(context_, key)) return value_item(*v);
  }
  return Item(std::in_place_index<1>, GqlBoundAlias{name, *kind});
}

// A bound alias is never null.
Result<Item> GqlEvaluator::is_null(const GqlIsNullExpr& test) {
  // The operand is evaluated as an item, not as a value, so an alias does not fail here: x IS NULL
  // on a bound alias gives false and IS NOT NULL gives true.
  auto operand = eval(*test.operand);
  if (!operand) return std::unexpected(std::move(operand.error()));
  const auto* v = std::get_if<GqlValue>(&*operand);
  const bool null = v != nullptr && v->is_null();
  return truth_result(test.negated ? !null : null);
}

// Items are evaluated left to right and the first error stops the list; a path alias among the
// items fails the whole list.
Result<Item> GqlEvaluator::list(const GqlListExpr& list) {
  GqlValueList out;
  for (const GqlExpr& item : list.items) {
    auto v = eval_value(item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return list_result(std::move(out));
}

Result<Item> GqlEvaluator::map(const GqlMapExpr& map) {
  GqlValueMap out;
  for (const GqlMapEntry& entry : map.map.entries) {
    auto v = eval_value(entry.value);
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(entry.key, std::move(*v));  // a repeated key keeps its last value
  }
  return map_result(std::move(out));
}

// When the base is a variable naming a known alias, its property column is read without evaluating
// the variable, so n.age works even where n alone would be a bound alias. Any other base,
// including an unknown variable, is evaluated, and member access applies to the result.
Result<Item> GqlEvaluator::property(const GqlPropertyAccessExpr& access, const SourceSpan& span) {
  const GqlExpr& base = *access.object;
  const std::string& key = access.key.name;
  if (const auto* var = std::get_if<GqlVariableExpr>(&base.kind)) {
    if (const auto kind = alias_kind(context_, var->name)) return alias_property(context_, var->name, *kind, key);
  }
  auto item = eval(base);
  if (!item) return std::unexpected(std::move(item.error()));
  return member(std::move(*item), key, span);
}

// The operand must be a value, so negating an alias fails before the operator is applied.
Result<Item> GqlEvaluator::unary(const GqlUnaryExpr& unary) {
  const GqlExpr& operand = *unary.operand;
  auto value = eval_value(operand);
  if (!value) return std::unexpected(std::move(value.error()));
  return apply_unary(unary.op, *value, operand.span);
}

}  // namespace gql_eval_detail

using gql_eval_detail::GqlEvaluator;

// Each entry point builds its own evaluator from the context, so nesting is counted from that
// evaluator's start on every call.
GqlEvalOutcome gql_eval_expr(const GqlExpr& expr, const GqlEvalContext& context) {
  GqlEvaluator evaluator(context);
  return gql_eval_detail::to_outcome(evaluator.eval(expr));
}

// An error outcome passes through unchanged; an alias outcome fails with the span of the given
// expression.
Result<GqlValue> gql_eval_require_value(GqlEvalOutcome outcome, const GqlExpr& expr) {
  auto item = gql_eval_detail::from_outcome(std::move(outcome));
  if (!item) return std::unexpected(std::move(item.error()));
  return gql_eval_detail::require_value(std::move(*item), expr.span);
}

// Example: a null outcome gives an empty optional, true gives true, and a string outcome fails as
// a non-boolean operand.
Result<std::optional<bool>> gql_eval_require_boolean(GqlEvalOutcome outcome, const GqlExpr& expr) {
  auto value = gql_eval_require_value(std::move(outcome), expr);
  if (!value) return std::unexpected(std::move(value.error()));
  return gql_eval_detail::truth_value(*value, expr.span);
}

// Runs one binary step directly, without going through eval's dispatch; its result is wrapped as
// an outcome like the others.
GqlEvalOutcome gql_eval_scalar_binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                      const GqlEvalContext& context) {
  GqlEvaluator evaluator(context);
  return gql_eval_detail::to_outcome(evaluator.binary(op, left, right));
}

GqlEvalOutcome gql_eval_case(const GqlExpr* operand, std::span<const GqlCaseBranch> branches, const GqlExpr* else_expr,
                             const GqlEvalContext& context, const SourceSpan& span) {
  GqlEvaluator evaluator(context);
  return gql_eval_detail::to_outcome(evaluator.case_expr(operand, branches, else_expr, span));
}

GqlEvalOutcome gql_eval_function(GraphScalarFunction function, std::string_view name, std::span<const GqlExpr> args,
                                 const GqlEvalContext& context, const SourceSpan& span) {
  GqlEvaluator evaluator(context);
  return gql_eval_detail::to_outcome(evaluator.scalar_function(function, name, args, span));
}

}  // namespace velvaroot
