// Binary operators, CASE and equality of the mutation evaluator. Plain values go to the graph-row layer, so
// the arithmetic and comparisons of a mutation RETURN are those of a read; a comparison in which a node,
// edge or path takes part is decided here and never fails.
#include <utility>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql/lower/eval_internal.hpp"
#include "gql/lower/lower_expr.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "gql/exec/mutation_eval_internal.hpp"
#include "rows/expr/operators.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace {

bool is_comparison(GqlBinaryOp op) noexcept {
  switch (op) {
    case GqlBinaryOp::Eq:
    case GqlBinaryOp::Neq:
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge:
    case GqlBinaryOp::In:
      return true;
    default:
      return false;
  }
}

// Walks both values side by side with an explicit stack, so nesting depth costs heap, not C stack.
class ElementEquality {
 public:
  bool run(const GqlValue& a, const GqlValue& b) {
    pending_.push_back({&a, &b});
    while (!pending_.empty()) {
      const auto [x, y] = pending_.back();
      pending_.pop_back();
      if (!step(*x, *y)) return false;
    }
    return true;
  }

 private:
  struct Pair {
    const GqlValue* a;
    const GqlValue* b;
  };

  bool step(const GqlValue& a, const GqlValue& b) {
    // Numbers first, across kinds: Int 1, UInt 1 and Float 1.0 are one value here, at any depth.
    const GqlNumericOrder order = gql_compare_numbers_exact(a, b);
    if (order != GqlNumericOrder::Unordered) return order == GqlNumericOrder::Equal;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case GqlValueKind::Null:
        return true;
      case GqlValueKind::Bool:
        return a.as<bool>() == b.as<bool>();
      case GqlValueKind::String:
        return a.as<std::string>() == b.as<std::string>();
      case GqlValueKind::Bytes:
        return a.as<std::vector<std::uint8_t>>() == b.as<std::vector<std::uint8_t>>();
      case GqlValueKind::List: {
        const auto& la = a.as<GqlValueList>();
        const auto& lb = b.as<GqlValueList>();
        if (la.size() != lb.size()) return false;
        for (std::size_t i = la.size(); i-- > 0;) pending_.push_back({&la[i], &lb[i]});
        return true;
      }
      case GqlValueKind::Map: {
        const auto& ma = a.as<GqlValueMap>();
        const auto& mb = b.as<GqlValueMap>();
        if (ma.size() != mb.size()) return false;
        for (const auto& [key, value] : ma) {
          const auto it = mb.find(key);
          if (it == mb.end()) return false;
          pending_.push_back({&value, &it->second});
        }
        return true;
      }
      // An element is its identity: the same node read before and after a SET is one node. Two elements
      // without id (created, not yet committed) cannot be told apart and count as equal.
      case GqlValueKind::Node:
        return a.as<GqlNodeValue>().id == b.as<GqlNodeValue>().id;
      case GqlValueKind::Edge:
        return a.as<GqlEdgeValue>().id == b.as<GqlEdgeValue>().id;
      case GqlValueKind::Path: {
        const auto& pa = a.as<GqlPathValue>();
        const auto& pb = b.as<GqlPathValue>();
        return pa.node_ids == pb.node_ids && pa.edge_ids == pb.edge_ids;
      }
      case GqlValueKind::Int:
      case GqlValueKind::UInt:
      case GqlValueKind::Float:
        break;  // unordered numbers: a NaN or an infinity equals nothing
    }
    return false;
  }

  std::vector<Pair> pending_;
};

}  // namespace

bool gql_values_equal(const GqlValue& a, const GqlValue& b) {
  return ElementEquality{}.run(a, b);
}

Result<std::optional<GqlValue>> gql_mutation_compare_scalar(GqlBinaryOp op, const GqlValue& left, const GqlValue& right,
                                                            const SourceSpan& span) {
  // The read evaluator's plain comparison is this one: both sides to the graph-row layer, nullopt as soon as
  // one holds an element.
  return gql_eval_compare(op, left, right, span);
}

GqlValue gql_mutation_compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) {
  if (left.is_null() || right.is_null()) return GqlValue{};
  switch (op) {
    case GqlBinaryOp::Eq:
      return GqlValue(gql_values_equal(left, right));
    case GqlBinaryOp::Neq:
      return GqlValue(!gql_values_equal(left, right));
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge:
      // Exact numbers, then strings by bytes, else unknown: the read evaluator's element order.
      return gql_eval_compare_elements(op, left, right);
    case GqlBinaryOp::In: {
      if (right.kind() != GqlValueKind::List) return GqlValue{};
      bool saw_null = false;
      for (const GqlValue& item : right.as<GqlValueList>()) {
        if (gql_values_equal(item, left)) return GqlValue(true);
        saw_null = saw_null || item.is_null();
      }
      return saw_null ? GqlValue{} : GqlValue(false);
    }
    default:
      return GqlValue{};
  }
}

namespace gql_mutation_eval_detail {

namespace {

[[gnu::noinline]] Result<GqlValue> compare(GqlBinaryOp op, const GqlValue& l, const GqlValue& r,
                                           const SourceSpan& span) {
  auto compared = gql_mutation_compare_scalar(op, l, r, span);
  if (!compared) return fail(std::move(compared.error()));
  if (*compared) return std::move(**compared);
  return gql_mutation_compare_elements(op, l, r);
}

// Arithmetic and the string operators: plain operands only. Whichever side holds an element, the error
// points at the left operand, where the operator's expression starts.
[[gnu::noinline]] Result<GqlValue> apply_scalar(GqlBinaryOp op, const GqlValue& l, const GqlValue& r,
                                                const SourceSpan& left_span) {
  using gql_eval_detail::to_row_value;
  auto lg = to_row_value(l);
  if (!lg) return fail(std::move(lg.error()));
  auto rg = *lg ? to_row_value(r) : Result<std::optional<GraphRowValue>>{};
  if (!rg) return fail(std::move(rg.error()));
  if (!*lg || !*rg) return fail(semantic("scalar operator requires scalar, list, map, or null operands", left_span));
  auto result = graph_binary_op_apply(gql_graph_binary_op(op), **lg, **rg);
  if (!result) return fail(std::move(result.error()));
  return gql_eval_detail::from_row_value(*result, left_span);
}

[[gnu::noinline]] Result<GqlValue> truth(std::optional<bool> value) {
  if (!value) return GqlValue{};
  return GqlValue(*value);
}

// Simple CASE: the operand against one WHEN value. Equality yields only Bool or Null; only true selects.
[[gnu::noinline]] Result<bool> case_equal(const GqlValue& subject, const GqlValue& when, const SourceSpan& span) {
  auto equal = compare(GqlBinaryOp::Eq, subject, when, span);
  if (!equal) return fail(std::move(equal.error()));
  return equal->kind() == GqlValueKind::Bool && equal->as<bool>();
}

}  // namespace

Result<GqlValue> GqlMutationEvaluator::binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right) {
  if (op == GqlBinaryOp::And || op == GqlBinaryOp::Or) return and_or(op, left, right);
  auto l = eval(left);
  if (!l) return fail(std::move(l.error()));
  auto r = eval(right);
  if (!r) return fail(std::move(r.error()));
  if (is_comparison(op)) return compare(op, *l, *r, left.span);
  return apply_scalar(op, *l, *r, left.span);
}

// Three-valued with short-circuit: a false left side of AND (true of OR) decides without the right.
Result<GqlValue> GqlMutationEvaluator::and_or(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right) {
  const bool deciding = op == GqlBinaryOp::Or;
  auto l = eval_boolean(left);
  if (!l) return fail(std::move(l.error()));
  if (*l == deciding) return truth(deciding);
  auto r = eval_boolean(right);
  if (!r) return fail(std::move(r.error()));
  if (!*r) return truth(std::nullopt);
  if (**r == deciding) return truth(deciding);
  if (!*l) return truth(std::nullopt);
  return truth(!deciding);
}

Result<GqlValue> GqlMutationEvaluator::case_expr(const GqlExpr* operand, std::span<const GqlCaseBranch> branches,
                                                 const GqlExpr* else_expr, const SourceSpan& span) {
  std::optional<GqlValue> subject;
  if (operand != nullptr) {
    auto value = eval(*operand);
    if (!value) return fail(std::move(value.error()));
    subject = std::move(*value);
  }
  for (const GqlCaseBranch& branch : branches) {
    auto selected = branch_selected(subject ? &*subject : nullptr, branch, span);
    if (!selected) return fail(std::move(selected.error()));
    if (*selected) return eval(branch.then_expr);
  }
  if (else_expr != nullptr) return eval(*else_expr);
  return truth(std::nullopt);
}

Result<bool> GqlMutationEvaluator::branch_selected(const GqlValue* subject, const GqlCaseBranch& branch,
                                                   const SourceSpan& span) {
  if (subject != nullptr) {
    auto when = eval(branch.when_expr);
    if (!when) return fail(std::move(when.error()));
    return case_equal(*subject, *when, span);
  }
  auto when = eval_boolean(branch.when_expr);
  if (!when) return fail(std::move(when.error()));
  return *when == true;
}

}  // namespace gql_mutation_eval_detail

Result<GqlValue> gql_mutation_eval_binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                          const GqlParamMap& params, const GqlMutationReturnContext& context) {
  gql_mutation_eval_detail::GqlMutationEvaluator evaluator(params, context);
  return evaluator.binary(op, left, right);
}

Result<std::optional<bool>> gql_mutation_eval_boolean(const GqlExpr& expr, const GqlParamMap& params,
                                                      const GqlMutationReturnContext& context) {
  gql_mutation_eval_detail::GqlMutationEvaluator evaluator(params, context);
  return evaluator.eval_boolean(expr);
}

Result<GqlValue> gql_mutation_eval_case(const GqlExpr* operand, std::span<const GqlCaseBranch> branches,
                                        const GqlExpr* else_expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context, const SourceSpan& span) {
  gql_mutation_eval_detail::GqlMutationEvaluator evaluator(params, context);
  return evaluator.case_expr(operand, branches, else_expr, span);
}

}  // namespace velvaroot
