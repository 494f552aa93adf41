// Binary operators, CASE and the comparisons of the GQL evaluator. Plain values are handed to the
// graph-row layer; only a comparison in which a node, edge or path takes part is decided here.
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "gql/lower/lower_expr.hpp"
#include "gql/lower/eval.hpp"
#include "gql/lower/eval_internal.hpp"
#include "rows/expr/expr.hpp"
#include "rows/expr/operators.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace {

// Seven operators go to gql_eval_compare, with the element comparison as fallback. Every other
// operator except And and Or goes straight to the graph-row operator; binary handles And and Or
// before this is asked.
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

// ---- Exact numbers ----

enum class Sign : std::uint8_t { Negative, Zero, Positive };

// |value| = mantissa * 2^exponent with an odd mantissa (zero has neither).
struct ExactNumber {
  // The sign is kept apart from the magnitude, so zero has exactly one form and
  // gql_compare_numbers_exact can settle most pairs on the sign alone.
  Sign sign = Sign::Zero;
  std::uint64_t mantissa = 0;
  std::int32_t exponent = 0;
};

// Trailing zero bits move into the exponent, which keeps the mantissa odd. For 12 = 0b1100, t = 2
// gives mantissa 3 and exponent 2. Zero keeps the default Zero sign with no mantissa.
ExactNumber from_magnitude(Sign sign, std::uint64_t magnitude) noexcept {
  if (magnitude == 0) return {};
  const int t = std::countr_zero(magnitude);
  return {sign, magnitude >> t, t};
}

// Non-numbers and non-finite floats give nullopt, which the callers report as Unordered.
std::optional<ExactNumber> exact_number(const GqlValue& v) noexcept {
  switch (v.kind()) {
    case GqlValueKind::Int: {
      const std::int64_t i = v.as<std::int64_t>();
      // Two's complement negation in unsigned arithmetic: the most negative value has magnitude 2^63.
      const std::uint64_t magnitude = i < 0 ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
      return from_magnitude(i < 0 ? Sign::Negative : Sign::Positive, magnitude);
    }
    case GqlValueKind::UInt:
      return from_magnitude(Sign::Positive, v.as<std::uint64_t>());
    // A finite double is decoded from its IEEE 754 bits, so no rounding happens.
    case GqlValueKind::Float: {
      const double f = v.as<double>();
      if (!std::isfinite(f)) return std::nullopt;
      const auto bits = std::bit_cast<std::uint64_t>(f);
      const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7ff);
      const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
      // Normal numbers get the implicit leading bit 2^52. Subnormals (biased 0) have none.
      const std::uint64_t significand = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
      // Both signed zeros become the single Zero, so -0.0 orders equal to Int 0.
      if (significand == 0) return ExactNumber{};  // +0.0 and -0.0
      // A normal value is significand * 2^(biased - 1023 - 52), and a subnormal is significand *
      // 2^-1074. For 1.5: biased 1023, significand 3 * 2^51, t = 51, giving mantissa 3 and
      // exponent -1, and 3 * 2^-1 = 1.5.
      const std::int32_t base = biased == 0 ? -1074 : biased - 1075;
      const int t = std::countr_zero(significand);
      return ExactNumber{(bits >> 63) != 0 ? Sign::Negative : Sign::Positive, significand >> t, base + t};
    }
    default:
      return std::nullopt;
  }
}

// Both sides must be nonzero, so bit_width is at least 1 and the shifts stay within 0..63. The top
// bit position (exponent + width - 1) decides first. On a tie, the mantissas are aligned at bit 63
// and compared as integers. For 3 (3, 0) against 2.5 (5, -1), both tops are 1. 3 << 62 is greater
// than 5 << 61, so 3 is Greater.
GqlNumericOrder magnitude_order(const ExactNumber& x, const ExactNumber& y) noexcept {
  const int x_bits = std::bit_width(x.mantissa);
  const int y_bits = std::bit_width(y.mantissa);
  const std::int64_t x_top = std::int64_t{x.exponent} + x_bits - 1;
  const std::int64_t y_top = std::int64_t{y.exponent} + y_bits - 1;
  if (x_top != y_top) return x_top < y_top ? GqlNumericOrder::Less : GqlNumericOrder::Greater;
  const std::uint64_t xa = x.mantissa << (64 - x_bits);
  const std::uint64_t ya = y.mantissa << (64 - y_bits);
  if (xa == ya) return GqlNumericOrder::Equal;
  return xa < ya ? GqlNumericOrder::Less : GqlNumericOrder::Greater;
}

// This is used for two negative numbers: the larger magnitude is the smaller value.
GqlNumericOrder reverse(GqlNumericOrder o) noexcept {
  if (o == GqlNumericOrder::Less) return GqlNumericOrder::Greater;
  if (o == GqlNumericOrder::Greater) return GqlNumericOrder::Less;
  return o;
}

// ---- Structural equality ----

// Walks both values side by side with an explicit stack, so nesting depth costs heap, not C stack.
class StructuralEquality {
 public:
  // Pairs come off the stack last in, first out, and the first mismatch ends the walk.
  // gql_eval_values_equal uses a fresh instance for each call.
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

  // Entries are paired by their position in iteration order. Keys are compared at once, and their
  // values are pushed for later steps.
  bool maps(const GqlValueMap& a, const GqlValueMap& b) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first) return false;
      pending_.push_back({&ia->second, &ib->second});
    }
    return true;
  }

  // An absent property map differs from a present empty one.
  bool props(const std::optional<GqlValueMap>& a, const std::optional<GqlValueMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || maps(*a, *b);
  }

  // Float fields compare as numbers (optional and vector == use the element ==).
  bool node(const GqlNodeValue& a, const GqlNodeValue& b) {
    return a.id == b.id && a.labels == b.labels && a.key == b.key && a.weight == b.weight &&
           a.created_at == b.created_at && a.updated_at == b.updated_at && a.dense_vector == b.dense_vector &&
           a.sparse_vector == b.sparse_vector && props(a.props, b.props);
  }

  bool edge(const GqlEdgeValue& a, const GqlEdgeValue& b) {
    return a.id == b.id && a.from == b.from && a.to == b.to && a.label == b.label && a.weight == b.weight &&
           a.created_at == b.created_at && a.updated_at == b.updated_at && a.valid_from == b.valid_from &&
           a.valid_to == b.valid_to && props(a.props, b.props);
  }

  // `each` is a member-function pointer, node or edge. An absent list differs from an empty one,
  // and elements are compared in order, directly rather than through the stack.
  template <class T, class F>
  bool element_lists(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b, F each) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!(this->*each)((*a)[i], (*b)[i])) return false;
    }
    return true;
  }

  // The kinds must match exactly, so Int 1 and UInt 1 are unequal. Float uses ==, so a NaN never
  // equals itself, while 0.0 equals -0.0.
  bool step(const GqlValue& a, const GqlValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case GqlValueKind::Null:
        return true;
      case GqlValueKind::Bool:
        return a.as<bool>() == b.as<bool>();
      case GqlValueKind::Int:
        return a.as<std::int64_t>() == b.as<std::int64_t>();
      case GqlValueKind::UInt:
        return a.as<std::uint64_t>() == b.as<std::uint64_t>();
      case GqlValueKind::Float:
        return a.as<double>() == b.as<double>();
      case GqlValueKind::String:
        return a.as<std::string>() == b.as<std::string>();
      case GqlValueKind::Bytes:
        return a.as<std::vector<std::uint8_t>>() == b.as<std::vector<std::uint8_t>>();
      case GqlValueKind::List: {
        const auto& la = a.as<GqlValueList>();
        const auto& lb = b.as<GqlValueList>();
        if (la.size() != lb.size()) return false;
        // Elements are pushed in reverse, so they pop left to right.
        for (std::size_t i = la.size(); i-- > 0;) pending_.push_back({&la[i], &lb[i]});
        return true;
      }
      case GqlValueKind::Map:
        return maps(a.as<GqlValueMap>(), b.as<GqlValueMap>());
      case GqlValueKind::Node:
        return node(a.as<GqlNodeValue>(), b.as<GqlNodeValue>());
      case GqlValueKind::Edge:
        return edge(a.as<GqlEdgeValue>(), b.as<GqlEdgeValue>());
      case GqlValueKind::Path: {
        const auto& pa = a.as<GqlPathValue>();
        const auto& pb = b.as<GqlPathValue>();
        // The id lists are compared too: paths produced with ids only carry no element values, and two
        // different such paths must not compare equal.
        return pa.node_ids == pb.node_ids && pa.edge_ids == pb.edge_ids &&
               element_lists(pa.nodes, pb.nodes, &StructuralEquality::node) &&
               element_lists(pa.edges, pb.edges, &StructuralEquality::edge);
      }
    }
    // This is reached only for a kind with no case above.
    return false;
  }

  std::vector<Pair> pending_;
};

// Numbers by exact value; anything else (or a NaN or infinity) structurally.
bool element_aware_equal(const GqlValue& a, const GqlValue& b) {
  // Numbers match across kinds only at this top level: Int 1 equals Float 1.0 here. A list [1]
  // against [1.0] goes to gql_eval_values_equal, where the kinds differ, so it is unequal.
  const GqlNumericOrder order = gql_compare_numbers_exact(a, b);
  if (order != GqlNumericOrder::Unordered) return order == GqlNumericOrder::Equal;
  return gql_eval_values_equal(a, b);
}

}  // namespace

// The sign decides before any magnitude is looked at. For Int -3 against Float -2.5, both are
// negative, the magnitude order 3 > 2.5 is Greater, and reversed it becomes Less.
GqlNumericOrder gql_compare_numbers_exact(const GqlValue& a, const GqlValue& b) noexcept {
  const auto x = exact_number(a);
  const auto y = exact_number(b);
  if (!x || !y) return GqlNumericOrder::Unordered;
  if (x->sign == Sign::Zero) {
    if (y->sign == Sign::Zero) return GqlNumericOrder::Equal;
    return y->sign == Sign::Negative ? GqlNumericOrder::Greater : GqlNumericOrder::Less;
  }
  if (x->sign == Sign::Negative) {
    if (y->sign != Sign::Negative) return GqlNumericOrder::Less;
    return reverse(magnitude_order(*x, *y));
  }
  if (y->sign != Sign::Positive) return GqlNumericOrder::Greater;
  return magnitude_order(*x, *y);
}

bool gql_eval_values_equal(const GqlValue& a, const GqlValue& b) {
  return StructuralEquality{}.run(a, b);
}

// Null on either side gives Null before the operator is looked at, IN included.
GqlValue gql_eval_compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right) {
  if (left.is_null() || right.is_null()) return GqlValue{};
  switch (op) {
    case GqlBinaryOp::Eq:
      return GqlValue(element_aware_equal(left, right));
    case GqlBinaryOp::Neq:
      return GqlValue(!element_aware_equal(left, right));
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge: {
      // Ordering exists only for number-number and string-string pairs. Strings compare
      // lexicographically by char through std::string::compare. Any other pair, two nodes for
      // instance, gives Null.
      GqlNumericOrder order = gql_compare_numbers_exact(left, right);
      if (order == GqlNumericOrder::Unordered && left.kind() == GqlValueKind::String &&
          right.kind() == GqlValueKind::String) {
        const int c = left.as<std::string>().compare(right.as<std::string>());
        order = c < 0 ? GqlNumericOrder::Less : c > 0 ? GqlNumericOrder::Greater : GqlNumericOrder::Equal;
      }
      if (order == GqlNumericOrder::Unordered) return GqlValue{};
      if (op == GqlBinaryOp::Lt) return GqlValue(order == GqlNumericOrder::Less);
      // Le is "not Greater" and Ge is "not Less", and neither can be Unordered at this point.
      if (op == GqlBinaryOp::Le) return GqlValue(order != GqlNumericOrder::Greater);
      if (op == GqlBinaryOp::Gt) return GqlValue(order == GqlNumericOrder::Greater);
      return GqlValue(order != GqlNumericOrder::Less);
    }
    // A right side that is not a list gives Null. A match wins even when nulls were seen. With no
    // match, a null item makes the result Null instead of false: 2 IN [null, 1] is Null, while 1
    // IN [null, 1.0] is true.
    case GqlBinaryOp::In: {
      if (right.kind() != GqlValueKind::List) return GqlValue{};
      bool saw_null = false;
      for (const GqlValue& item : right.as<GqlValueList>()) {
        if (item.is_null()) {
          saw_null = true;
          continue;
        }
        if (element_aware_equal(item, left)) return GqlValue(true);
      }
      return saw_null ? GqlValue{} : GqlValue(false);
    }
    default:
      return GqlValue{};
  }
}

// Left is converted first. If it holds an element, right is never converted, and the nullopt sends
// the caller to gql_eval_compare_elements.
Result<std::optional<GqlValue>> gql_eval_compare(GqlBinaryOp op, const GqlValue& left, const GqlValue& right,
                                                 const SourceSpan& span) {
  using gql_eval_detail::from_row_value;
  using gql_eval_detail::to_row_value;
  auto l = to_row_value(left);
  if (!l) return std::unexpected(std::move(l.error()));
  if (!*l) return std::optional<GqlValue>{};
  auto r = to_row_value(right);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<GqlValue>{};
  auto result = graph_binary_op_apply(gql_graph_binary_op(op), **l, **r);
  if (!result) return std::unexpected(std::move(result.error()));
  auto back = from_row_value(*result, span);
  if (!back) return std::unexpected(std::move(back.error()));
  return std::optional<GqlValue>(std::move(*back));
}

namespace gql_eval_detail {

namespace {

// The operator once both operands are values: comparisons (element-aware when needed) and the scalar
// operators of the graph-row layer.
[[gnu::noinline]] Result<Item> apply_binary(GqlBinaryOp op, const GqlValue& l, const GqlValue& r,
                                            const SourceSpan& left_span) {
  // Comparisons try the graph-row layer first and fall back to the element rules only on nullopt.
  // Graph-row errors are returned and never fall back.
  if (is_comparison(op)) {
    auto compared = gql_eval_compare(op, l, r, left_span);
    if (!compared) return std::unexpected(std::move(compared.error()));
    if (*compared) return Item(std::move(**compared));
    return Item(gql_eval_compare_elements(op, l, r));
  }
  auto lg = to_row_value(l);
  if (!lg) return std::unexpected(std::move(lg.error()));
  // Right is converted only when left is plain. Otherwise the default Result holds nullopt, so the
  // error below is raised at left_span whichever side held the element.
  auto rg = *lg ? to_row_value(r) : Result<std::optional<GraphRowValue>>{};
  if (!rg) return std::unexpected(std::move(rg.error()));
  if (!*lg || !*rg) {
    return std::unexpected(semantic("scalar operator requires scalar, list, map, or null operands", left_span));
  }
  auto result = graph_binary_op_apply(gql_graph_binary_op(op), **lg, **rg);
  if (!result) return std::unexpected(std::move(result.error()));
  auto back = from_row_value(*result, left_span);
  if (!back) return std::unexpected(std::move(back.error()));
  return Item(std::move(*back));
}

// Null for unknown.
[[gnu::noinline]] Result<Item> truth_item(std::optional<bool> truth) {
  if (!truth) return Item(GqlValue{});
  return Item(GqlValue(*truth));
}

// Simple CASE: the operand against one WHEN value, element-aware when needed. Only Bool true selects.
[[gnu::noinline]] Result<bool> case_equal(const GqlValue& subject, const GqlValue& when, const SourceSpan& span) {
  auto compared = gql_eval_compare(GqlBinaryOp::Eq, subject, when, span);
  if (!compared) return std::unexpected(std::move(compared.error()));
  // A Null outcome, as from CASE null WHEN null, is not Bool true, so that branch is not selected.
  const GqlValue equal = *compared ? std::move(**compared) : gql_eval_compare_elements(GqlBinaryOp::Eq, subject, when);
  return equal.kind() == GqlValueKind::Bool && equal.as<bool>();
}

}  // namespace

// Both operands are evaluated, left then right, before the operator applies. Only And and Or
// short-circuit. A bound alias operand fails in eval_value.
Result<Item> GqlEvaluator::binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right) {
  if (op == GqlBinaryOp::And || op == GqlBinaryOp::Or) return and_or(op, left, right);
  auto l = eval_value(left);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = eval_value(right);
  if (!r) return std::unexpected(std::move(r.error()));
  return apply_binary(op, *l, *r, left.span);
}

// Three-valued with short-circuit: a false left side of AND (true of OR) decides without the right.
Result<Item> GqlEvaluator::and_or(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right) {
  // `deciding` is the value that settles the result alone: true for OR and false for AND. An
  // unknown left never equals it, so the right side is evaluated.
  const bool deciding = op == GqlBinaryOp::Or;
  auto l = eval_boolean(left);
  if (!l) return std::unexpected(std::move(l.error()));
  if (*l == deciding) return truth_item(deciding);
  auto r = eval_boolean(right);
  if (!r) return std::unexpected(std::move(r.error()));
  // Once the left side has not decided, an unknown right gives Null: true AND null is Null. A
  // deciding right still wins over an unknown left: null AND false is false.
  if (!*r) return truth_item(std::nullopt);
  if (**r == deciding) return truth_item(deciding);
  if (!*l) return truth_item(std::nullopt);
  return truth_item(!deciding);
}

// The operand is evaluated once, before any branch. Branches are tried in order, the first
// selected one is evaluated, and later WHEN expressions are never evaluated. Without ELSE the
// result is Null.
Result<Item> GqlEvaluator::case_expr(const GqlExpr* operand, std::span<const GqlCaseBranch> branches,
                                     const GqlExpr* else_expr, const SourceSpan& span) {
  std::optional<GqlValue> subject;
  if (operand != nullptr) {
    auto v = eval_value(*operand);
    if (!v) return std::unexpected(std::move(v.error()));
    subject = std::move(*v);
  }
  for (const GqlCaseBranch& branch : branches) {
    auto selected = branch_selected(subject ? &*subject : nullptr, branch, span);
    if (!selected) return std::unexpected(std::move(selected.error()));
    if (*selected) return eval(branch.then_expr);
  }
  if (else_expr != nullptr) return eval(*else_expr);
  return truth_result(std::nullopt);
}

Result<bool> GqlEvaluator::branch_selected(const GqlValue* subject, const GqlCaseBranch& branch,
                                           const SourceSpan& span) {
  // The simple form compares the operand to each WHEN value. The searched form requires a boolean
  // or null WHEN, and an unknown WHEN does not select its branch.
  if (subject != nullptr) {
    auto when = eval_value(branch.when_expr);
    if (!when) return std::unexpected(std::move(when.error()));
    return case_equal(*subject, *when, span);
  }
  auto when = eval_boolean(branch.when_expr);
  if (!when) return std::unexpected(std::move(when.error()));
  return *when == true;
}

}  // namespace gql_eval_detail
}  // namespace velvaroot
