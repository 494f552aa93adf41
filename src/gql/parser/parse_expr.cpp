// The expression grammar: a precedence ladder, loosest first (OR, AND, prefix NOT, comparisons with IN,
// the string predicates and IS NULL, + and -, * and /, prefix -, primaries with .key suffixes). Operator chains are loops; the parser recurses
// only where the text nests, and checks the nesting against the limit before it descends, so the depth of
// the C stack follows the limit, never the text.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "common/function_catalogue.hpp"
#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

// Takes a name that is already lower-cased (parse_call passes gql_ascii_lower of the token text)
// and matches four exact spellings, so "shortestPath" matches only after lowering.
bool gql_is_shortest_path_name(std::string_view lower_name) {
  return lower_name == "shortestpath" || lower_name == "shortest_path" || lower_name == "anyshortestpath" ||
         lower_name == "allshortestpaths";
}

namespace {

using Parsed = Result<GqlParsedExpr>;

// Undoes one gql_enter_nested when the nested parse returns, whichever way it returns.
class NestedScope {
 public:
  // `weight` must equal the weight given to the gql_enter_nested call it undoes. Construct it only
  // after that call succeeded, because the destructor leaves unconditionally; copies are deleted
  // so the leave happens once.
  explicit NestedScope(GqlParser& p, std::uint64_t weight = 1) : p_(p), weight_(weight) {}
  ~NestedScope() { gql_leave_nested(p_, weight_); }
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;

 private:
  GqlParser& p_;
  std::uint64_t weight_;
};

// One level of nesting opened at `at`: refused before descending when it would pass the limit.
Status descend(GqlParser& p, std::uint64_t nesting, const SourceSpan& at) {
  // `nesting` counts the levels already open, and the one being opened is nesting+1, so with a
  // limit of 3 a call at nesting 3 is refused. gql_enter_nested may also refuse for its own
  // reasons.
  if (nesting + 1 > p.depth_limit()) return fail(gql_depth_error(p, at));
  return gql_enter_nested(p, at);
}

Parsed finish(const GqlParser& p, GqlExprKind kind, const SourceSpan& span, std::uint64_t depth) {
  // Depth is the height of the built tree, with leaves at 1. It is checked on every node built, so
  // a tall tree fails at the first node that passes the limit.
  if (depth > p.depth_limit()) return fail(gql_depth_error(p, span));
  return GqlParsedExpr{GqlExpr(std::move(kind), span), depth};
}

Parsed binary(const GqlParser& p, GqlBinaryOp op, GqlParsedExpr left, GqlParsedExpr right) {
  const SourceSpan span = gql_span_join(left.expr.span, right.expr.span);
  // The depth is one more than the taller side: a left of depth 2 and a right of depth 1 give 3.
  const std::uint64_t depth = 1 + std::max(left.depth, right.depth);
  return finish(p,
                GqlBinaryExpr{op, std::make_unique<GqlExpr>(std::move(left.expr)),
                              std::make_unique<GqlExpr>(std::move(right.expr))},
                span, depth);
}

// The ladder levels. NOT sits between AND and the comparisons, so `NOT a = 1` and `NOT a IS NULL` negate
// the whole comparison while `NOT a AND b` negates `a` alone.
constexpr int kOrLevel = 1;
// A larger level binds tighter. Every level is at least 1, so reduce(0) at the end of parse_ladder
// combines everything left.
constexpr int kAndLevel = 2;
constexpr int kNotLevel = 3;
constexpr int kComparisonLevel = 4;
constexpr int kAddLevel = 5;
constexpr int kMulLevel = 6;

// The operator at the position with its ladder level, taken; none when the position holds none. STARTS and
// ENDS must be followed by WITH. A prefix NOT waits on the operator stack as a unary entry with its token's
// span.
struct PendingOp {
  // Ignored for a NOT entry: reduce checks is_not first and never reads op there.
  GqlBinaryOp op;
  int level;
  bool is_not = false;
  // The NOT keyword's span, which starts the span of the negation.
  SourceSpan not_span{};
};

// Advances past the operator only when it returns one; otherwise the position is untouched and the
// result is empty, which ends the ladder. NOT and IS are left to parse_ladder. STARTS and ENDS
// consume two tokens, and a missing WITH is reported at the token after STARTS or ENDS.
Result<std::optional<PendingOp>> take_binary_operator(GqlParser& p) {
  const GqlToken& t = p.current();
  std::optional<PendingOp> op;
  switch (t.kind) {
    case GqlTokenKind::Eq:
      op = PendingOp{GqlBinaryOp::Eq, kComparisonLevel};
      break;
    case GqlTokenKind::Neq:
      op = PendingOp{GqlBinaryOp::Neq, kComparisonLevel};
      break;
    case GqlTokenKind::Lt:
      op = PendingOp{GqlBinaryOp::Lt, kComparisonLevel};
      break;
    case GqlTokenKind::Le:
      op = PendingOp{GqlBinaryOp::Le, kComparisonLevel};
      break;
    case GqlTokenKind::Gt:
      op = PendingOp{GqlBinaryOp::Gt, kComparisonLevel};
      break;
    case GqlTokenKind::Ge:
      op = PendingOp{GqlBinaryOp::Ge, kComparisonLevel};
      break;
    case GqlTokenKind::Plus:
      op = PendingOp{GqlBinaryOp::Add, kAddLevel};
      break;
    case GqlTokenKind::Minus:
      op = PendingOp{GqlBinaryOp::Sub, kAddLevel};
      break;
    case GqlTokenKind::Star:
      op = PendingOp{GqlBinaryOp::Mul, kMulLevel};
      break;
    case GqlTokenKind::Slash:
      op = PendingOp{GqlBinaryOp::Div, kMulLevel};
      break;
    case GqlTokenKind::Keyword:
      switch (t.keyword()) {
        case GqlKeyword::OR:
          op = PendingOp{GqlBinaryOp::Or, kOrLevel};
          break;
        case GqlKeyword::AND:
          op = PendingOp{GqlBinaryOp::And, kAndLevel};
          break;
        case GqlKeyword::IN:
          op = PendingOp{GqlBinaryOp::In, kComparisonLevel};
          break;
        case GqlKeyword::CONTAINS:
          op = PendingOp{GqlBinaryOp::Contains, kComparisonLevel};
          break;
        case GqlKeyword::STARTS:
        case GqlKeyword::ENDS: {
          const bool starts = t.keyword() == GqlKeyword::STARTS;
          p.advance();
          if (!p.at_keyword(GqlKeyword::WITH)) {
            return fail(
                gql_parse_error_at_current(p, starts ? "expected WITH after STARTS" : "expected WITH after ENDS"));
          }
          p.advance();
          // Returns at once because both tokens are already taken; the shared advance below would
          // skip one more.
          return std::optional<PendingOp>(PendingOp{starts ? GqlBinaryOp::StartsWith : GqlBinaryOp::EndsWith, kComparisonLevel});
        }
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (op) p.advance();
  return op;
}

// Whether the position holds a binary operator or the postfix IS (without taking it).
bool at_operator(const GqlParser& p) {
  const GqlToken& t = p.current();
  switch (t.kind) {
    case GqlTokenKind::Eq:
    case GqlTokenKind::Neq:
    case GqlTokenKind::Lt:
    case GqlTokenKind::Le:
    case GqlTokenKind::Gt:
    case GqlTokenKind::Ge:
    case GqlTokenKind::Plus:
    case GqlTokenKind::Minus:
    case GqlTokenKind::Star:
    case GqlTokenKind::Slash:
      return true;
    case GqlTokenKind::Keyword:
      switch (t.keyword()) {
        case GqlKeyword::OR:
        case GqlKeyword::AND:
        case GqlKeyword::IN:
        case GqlKeyword::CONTAINS:
        case GqlKeyword::STARTS:
        case GqlKeyword::ENDS:
        case GqlKeyword::IS:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// Prefix minus and the primary it applies to. The minus signs are a loop, not recursion: each raises the
// nesting level (checked before it is taken), and they are applied innermost first once the primary is
// known.
Parsed parse_operand(GqlParser& p, std::uint64_t nesting) {
  const std::size_t first = p.position;
  std::uint64_t level = nesting;
  while (p.at(GqlTokenKind::Minus)) {
    if (level + 1 > p.depth_limit()) return fail(gql_depth_error(p, p.current().span));
    ++level;
    p.advance();
  }
  // The number of prefix minus signs. For "- - 5", prefixes is 2: the literal folds to -5 with the
  // second minus, and the first is applied as Neg, giving Neg(-5) of depth 2.
  const std::size_t prefixes = level - nesting;
  const GqlToken& primary_token = p.current();
  const bool minus_before = prefixes > 0 && p.tokens[first + prefixes - 1].is(GqlTokenKind::Minus);
  // The lexer gives 9223372036854775808 (as the smallest integer) only right after a minus; here that minus
  // must be a prefix one.
  if (primary_token.is(GqlTokenKind::Integer) && primary_token.integer() == std::numeric_limits<std::int64_t>::min() &&
      !minus_before) {
    return fail(EngineError::gql_parse("invalid integer literal '9223372036854775808'", primary_token.span));
  }
  const SourceSpan primary_span = primary_token.span;
  // `level` includes the prefixes, so each minus counts toward the nesting.
  auto operand = gql_parse_primary_expr(p, level);
  std::size_t unapplied = first + prefixes;
  // A minus written right before a number folds into the literal, so that negative numbers are constants
  // for the checks and the planners, and the smallest integer can be written at all. Only the innermost
  // minus folds, and only over the bare number: -(1) keeps its operator, and - -1 negates the literal -1.
  if (operand && minus_before && operand->expr.span == primary_span) {
    if (auto* lit = std::get_if<GqlLiteralExpr>(&operand->expr.kind)) {
      bool folded = true;
      if (auto* i = std::get_if<std::int64_t>(&lit->value)) {
        // The smallest integer arrives already negative; it is its own fold.
        if (*i != std::numeric_limits<std::int64_t>::min()) *i = -*i;
      } else if (auto* d = std::get_if<double>(&lit->value)) {
        *d = -*d;
      } else {
        // Strings, booleans and null are not folded; a minus before them stays a Neg node.
        folded = false;
      }
      if (folded) {
        --unapplied;
        // The folded minus's span joins the literal's, so "-5" spans both tokens.
        operand->expr.span = gql_span_join(p.tokens[unapplied].span, operand->expr.span);
      }
    }
  }
  // Walks from the last unapplied minus back to the first, so the minus nearest the primary wraps
  // first. The loop stops early once finish fails.
  for (std::size_t i = unapplied; operand && i-- > first;) {
    const GqlToken& t = p.tokens[i];
    const GqlUnaryOp op = GqlUnaryOp::Neg;
    const SourceSpan span = gql_span_join(t.span, operand->expr.span);
    const std::uint64_t depth = operand->depth + 1;
    operand = finish(p, GqlUnaryExpr{op, std::make_unique<GqlExpr>(std::move(operand->expr))}, span, depth);
  }
  return operand;
}

// The levels as one loop over an operand stack and an operator stack: a pending operator is combined as
// soon as an operator of the same or a looser level follows, which gives exactly the left-associative
// ladder (and the same order of depth checks) without a C++ frame per level. A prefix NOT is pushed before
// its operand and applied to the one operand on top when it is reduced.
Parsed parse_ladder(GqlParser& p, std::uint64_t nesting) {
  // For "a + b * c - d": + is pushed, and * is pushed over it because its level is higher. At -,
  // the reduction at level 5 combines b*c and then a+(b*c), so the end yields (a + b * c) - d.
  std::vector<GqlParsedExpr> operands;
  std::vector<PendingOp> ops;
  auto reduce = [&](int level) -> Status {
    // The >= test also pops operators of the incoming level, so "a - b - c" becomes (a - b) - c.
    while (!ops.empty() && ops.back().level >= level) {
      // For "NOT a = 1 AND b": at AND the = is combined first, then the NOT wraps a = 1, and only
      // then is AND pushed.
      if (ops.back().is_not) {
        GqlParsedExpr& top = operands.back();
        const SourceSpan span = gql_span_join(ops.back().not_span, top.expr.span);
        ops.pop_back();
        auto negated =
            finish(p, GqlUnaryExpr{GqlUnaryOp::Not, std::make_unique<GqlExpr>(std::move(top.expr))}, span, top.depth + 1);
        if (!negated) return fail(std::move(negated.error()));
        top = std::move(*negated);
        continue;
      }
      // The right operand is on top, since operands are pushed in text order.
      GqlParsedExpr right = std::move(operands.back());
      operands.pop_back();
      GqlParsedExpr left = std::move(operands.back());
      operands.pop_back();
      auto combined = binary(p, ops.back().op, std::move(left), std::move(right));
      ops.pop_back();
      if (!combined) return fail(std::move(combined.error()));
      operands.push_back(std::move(*combined));
    }
    return {};
  };
  // An operand with the prefix NOTs before it; each NOT raises the nesting level like a prefix minus does.
  auto take_operand = [&]() -> Status {
    std::uint64_t level = nesting;
    while (p.at_keyword(GqlKeyword::NOT)) {
      if (level + 1 > p.depth_limit()) return fail(gql_depth_error(p, p.current().span));
      ++level;
      ops.push_back(PendingOp{GqlBinaryOp::And, kNotLevel, true, p.current().span});
      p.advance();
    }
    auto operand = parse_operand(p, level);
    if (!operand) return fail(std::move(operand.error()));
    operands.push_back(std::move(*operand));
    return {};
  };
  // A leading NOT needs the operator stack, so it skips the single-operand shortcut.
  if (p.at_keyword(GqlKeyword::NOT)) {
    if (Status s = take_operand(); !s) return fail(std::move(s.error()));
  } else {
    auto first = parse_operand(p, nesting);
    // Most expressions are a single operand: they need neither stack.
    if (!first || !at_operator(p)) return first;
    operands.push_back(std::move(*first));
  }
  for (;;) {
    if (p.at_keyword(GqlKeyword::IS)) {
      // Postfix, at the comparison level: it applies to everything of that level or tighter before it.
      if (Status s = reduce(kComparisonLevel); !s) return fail(std::move(s.error()));
      p.advance();
      // IS NOT NULL sets `negated`; any other word after IS, or after IS NOT, is refused.
      const bool negated = p.at_keyword(GqlKeyword::NOT);
      if (negated) p.advance();
      if (!p.at_keyword(GqlKeyword::NULL_)) return fail(gql_parse_error_at_current(p, "expected NULL after IS"));
      GqlParsedExpr& top = operands.back();
      const SourceSpan span = gql_span_join(top.expr.span, p.current().span);
      p.advance();
      auto wrapped =
          finish(p, GqlIsNullExpr{std::make_unique<GqlExpr>(std::move(top.expr)), negated}, span, top.depth + 1);
      // The failed result already has the returned type, so it is returned as is.
      if (!wrapped) return wrapped;
      top = std::move(*wrapped);
      continue;
    }
    auto op = take_binary_operator(p);
    if (!op) return fail(std::move(op.error()));
    // With no operator here the expression ends, and the token is left for the caller, such as the
    // ')' that parse_parenthesized expects.
    if (!*op) break;
    if (Status s = reduce((*op)->level); !s) return fail(std::move(s.error()));
    ops.push_back(**op);
    if (Status s = take_operand(); !s) return fail(std::move(s.error()));
  }
  // Once every pending entry is combined, one operand remains: each binary entry removed one
  // operand and each NOT removed none.
  if (Status s = reduce(0); !s) return fail(std::move(s.error()));
  return std::move(operands.back());
}

// Lower-case names are compared with the lowered call name, so COUNT and Count match too.
constexpr std::array<std::pair<std::string_view, GqlAggregateFunction>, 6> kAggregates = {{
    {"count", GqlAggregateFunction::Count},
    {"sum", GqlAggregateFunction::Sum},
    {"avg", GqlAggregateFunction::Avg},
    {"min", GqlAggregateFunction::Min},
    {"max", GqlAggregateFunction::Max},
    {"collect", GqlAggregateFunction::Collect},
}};

// Entered from parse_call with the name at the position and '(' after it, which parse_primary_base
// has already checked. The depth check runs before any token is taken, so its error points at the
// name. count(*) yields a node of depth 1 with no argument; every other form takes exactly one
// argument, so "sum(a, b)" fails at the comma.
[[gnu::noinline]] Parsed parse_aggregate(GqlParser& p, std::uint64_t nesting, GqlAggregateFunction function) {
  const GqlToken& name_token = p.current();
  const std::string name = name_token.text();
  const SourceSpan name_span = name_token.span;
  if (Status s = descend(p, nesting, name_span); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  p.advance();  // the name
  p.advance();  // "("
  std::optional<SourceSpan> distinct;
  if (p.at_keyword(GqlKeyword::DISTINCT)) {
    distinct = p.current().span;
    p.advance();
  }
  if (p.at(GqlTokenKind::Star)) {
    if (function != GqlAggregateFunction::Count) {
      return fail(gql_parse_error_at_current(p, "aggregate function '" + name + "' does not accept '*'"));
    }
    if (distinct) return fail(EngineError::gql_parse("count(DISTINCT *) is not supported", *distinct));
    p.advance();
    if (!p.at(GqlTokenKind::RParen))
      return fail(gql_parse_error_at_current(p, "expected ')' after aggregate arguments"));
    const SourceSpan span = gql_span_join(name_span, p.current().span);
    p.advance();
    return finish(p, GqlAggregateExpr{function, false, nullptr, name_span}, span, 1);
  }
  if (p.at(GqlTokenKind::RParen)) {
    // An empty call such as "count()" is refused with the name's span.
    return fail(EngineError::gql_parse("aggregate function '" + name + "' expects an argument", name_span));
  }
  auto argument = gql_parse_expr(p, nesting + 1);
  if (!argument) return argument;
  if (!p.at(GqlTokenKind::RParen)) return fail(gql_parse_error_at_current(p, "expected ')' after aggregate arguments"));
  const SourceSpan span = gql_span_join(name_span, p.current().span);
  p.advance();
  return finish(
      p,
      GqlAggregateExpr{function, distinct.has_value(), std::make_unique<GqlExpr>(std::move(argument->expr)), name_span},
      span, argument->depth + 1);
}

// Refusals come in order: shortest-path names, then aggregates (handed off), then aggregates
// outside the subset, then names no catalogue knows, all before any token is taken. Arguments are
// comma-separated full expressions, each one level deeper. "f()" yields depth 1, and a trailing
// comma fails as "expected expression" at the ')'.
[[gnu::noinline]] Parsed parse_call(GqlParser& p, std::uint64_t nesting) {
  const GqlToken& name_token = p.current();
  const std::string name = name_token.text();
  const SourceSpan name_span = name_token.span;
  const std::string lower = gql_ascii_lower(name);
  if (gql_is_shortest_path_name(lower)) {
    return fail(EngineError::gql_unsupported(
        "shortest-path syntax", "shortest-path functions are only supported in MATCH path clauses", name_span));
  }
  for (const auto& [aggregate_name, function] : kAggregates) {
    if (lower == aggregate_name) return parse_aggregate(p, nesting, function);
  }
  if (lower == "stdev" || lower == "percentilecont" || lower == "percentiledisc") {
    return fail(
        EngineError::gql_unsupported("aggregation", "aggregation function '" + name + "' is not supported", name_span));
  }
  // A name is known if any of the three lookups accepts its lowered form.
  const bool known = gql_metadata_function_from_name(lower) != GqlMetadataFunction::Other ||
                     function_by_gql_name(lower) != nullptr || is_gql_path_id_function(lower);
  if (!known) {
    return fail(EngineError::gql_unsupported(
        "function " + name, "function '" + name + "' is not supported in the current GQL subset", name_span));
  }
  if (Status s = descend(p, nesting, name_span); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  p.advance();  // the name
  p.advance();  // "("
  std::vector<GqlExpr> args;
  std::uint64_t depth = 1;
  if (!p.at(GqlTokenKind::RParen)) {
    for (;;) {
      auto arg = gql_parse_expr(p, nesting + 1);
      if (!arg) return arg;
      depth = std::max(depth, arg->depth + 1);
      args.push_back(std::move(arg->expr));
      if (!p.at(GqlTokenKind::Comma)) break;
      p.advance();
    }
    if (!p.at(GqlTokenKind::RParen))
      return fail(gql_parse_error_at_current(p, "expected ')' after function arguments"));
  }
  const SourceSpan span = gql_span_join(name_span, p.current().span);
  p.advance();
  return finish(p, GqlFunctionCallExpr{name, name_span, std::move(args)}, span, depth);
}

// The limit check follows each comma. With max_literal_items 2, "[1, 2, 3]" passes after the first
// comma (1 item) and fails after the second (2 items), at the '3'; a limit of 0 refuses any
// nonempty list. Depth is checked per item, so a list that is too deep fails with a span ending at
// the offending item.
[[gnu::noinline]] Parsed parse_list(GqlParser& p, std::uint64_t nesting) {
  const SourceSpan open = p.current().span;
  p.advance();
  if (Status s = descend(p, nesting, open); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  std::vector<GqlExpr> items;
  std::uint64_t depth = 1;
  if (!p.at(GqlTokenKind::RBracket)) {
    const std::string too_many =
        "list literal exceeds max_literal_items of " + std::to_string(p.limits.max_literal_items);
    if (p.limits.max_literal_items == 0) return fail(gql_parse_error_at_current(p, too_many));
    for (;;) {
      auto item = gql_parse_expr(p, nesting + 1);
      if (!item) return item;
      depth = std::max(depth, item->depth + 1);
      const SourceSpan so_far = gql_span_join(open, item->expr.span);
      items.push_back(std::move(item->expr));
      if (depth > p.depth_limit()) return fail(gql_depth_error(p, so_far));
      if (!p.at(GqlTokenKind::Comma)) break;
      p.advance();
      if (items.size() >= p.limits.max_literal_items) return fail(gql_parse_error_at_current(p, too_many));
    }
    if (!p.at(GqlTokenKind::RBracket)) return fail(gql_parse_error_at_current(p, "expected ']' to close list literal"));
  }
  const SourceSpan span = gql_span_join(open, p.current().span);
  p.advance();
  return finish(p, GqlListExpr{std::move(items)}, span, depth);
}

// Entered with EXISTS at the position and '{' next, as parse_primary_base checks. The subquery's
// nesting is charged with kGqlParserSubqueryWeight, and the node has depth 1 whatever the block
// holds. gql_parse_subquery has to stop at the closing '}'.
[[gnu::noinline]] Parsed parse_exists(GqlParser& p) {
  const SourceSpan exists = p.current().span;
  p.advance();  // EXISTS
  if (Status s = gql_enter_nested(p, p.current().span, kGqlParserSubqueryWeight); !s) {
    return fail(std::move(s.error()));
  }
  NestedScope scope(p, kGqlParserSubqueryWeight);
  p.advance();  // "{"
  auto block = gql_parse_subquery(p);
  if (!block) return fail(std::move(block.error()));
  if (!p.at(GqlTokenKind::RBrace)) return fail(gql_parse_error_at_current(p, "expected '}' to close EXISTS subquery"));
  const SourceSpan span = gql_span_join(exists, p.current().span);
  p.advance();
  return GqlParsedExpr{GqlExpr(GqlExistsExpr{std::make_unique<GqlQueryBlock>(std::move(*block))}, span), 1};
}

// Adds no node: the inner expression keeps its depth, and only its span grows to cover the
// parentheses, which is what keeps parse_operand from folding a minus into "(1)".
[[gnu::noinline]] Parsed parse_parenthesized(GqlParser& p, std::uint64_t nesting) {
  const SourceSpan open = p.current().span;
  if (Status s = descend(p, nesting, open); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  p.advance();
  auto inner = gql_parse_expr(p, nesting + 1);
  if (!inner) return inner;
  if (!p.at(GqlTokenKind::RParen)) return fail(gql_parse_error_at_current(p, "expected ')' to close expression"));
  inner->expr.span = gql_span_join(open, p.current().span);
  p.advance();
  return inner;
}

// A leaf of depth 1; the token is taken here.
Parsed literal(GqlParser& p, GqlLiteral value) {
  const SourceSpan span = p.current().span;
  p.advance();
  return GqlParsedExpr{GqlExpr(GqlLiteralExpr{std::move(value)}, span), 1};
}

// A property key after ".": an identifier, or a keyword as the text wrote it.
Result<GqlIdentifier> parse_property_key(GqlParser& p) {
  const GqlToken& t = p.current();
  if (!t.is(GqlTokenKind::Identifier) && !t.is(GqlTokenKind::Keyword)) {
    return fail(gql_parse_error_at_current(p, "expected property name after '.'"));
  }
  // A keyword key is read from the source as written, so "n.Match" gives "Match", not "MATCH".
  GqlIdentifier key{t.is(GqlTokenKind::Identifier) ? t.text() : std::string(p.source(t)), t.span};
  p.advance();
  return key;
}

// An identifier followed by '(' is a call; otherwise it is a variable. EXISTS starts a subquery
// only before '{'. Before '(' it is unsupported, and anywhere else it falls through to "expected
// expression".
Parsed parse_primary_base(GqlParser& p, std::uint64_t nesting) {
  const GqlToken& t = p.current();
  switch (t.kind) {
    case GqlTokenKind::Identifier:
      if (p.peek(1).is(GqlTokenKind::LParen)) return parse_call(p, nesting);
      {
        GqlExpr variable(GqlVariableExpr{t.text()}, t.span);
        p.advance();
        return GqlParsedExpr{std::move(variable), 1};
      }
    case GqlTokenKind::Integer:
      return literal(p, GqlLiteral{t.integer()});
    case GqlTokenKind::Float:
      return literal(p, GqlLiteral{t.number()});
    case GqlTokenKind::String:
      return literal(p, GqlLiteral{t.text()});
    case GqlTokenKind::LParen:
      return parse_parenthesized(p, nesting);
    case GqlTokenKind::LBracket:
      return parse_list(p, nesting);
    case GqlTokenKind::LBrace: {
      std::uint64_t depth = 1;
      // The map parser reports the depth through the pointer, and finish checks it against the
      // limit again.
      auto map = gql_parse_map_literal(p, nesting, &depth);
      if (!map) return fail(std::move(map.error()));
      const SourceSpan span = map->span;
      return finish(p, GqlMapExpr{std::move(*map)}, span, depth);
    }
    case GqlTokenKind::Dollar:
      return gql_parse_parameter(p);
    case GqlTokenKind::Keyword:
      switch (t.keyword()) {
        case GqlKeyword::CASE:
          return gql_parse_case_expr(p, nesting);
        case GqlKeyword::EXISTS:
          if (p.peek(1).is(GqlTokenKind::LBrace)) return parse_exists(p);
          if (p.peek(1).is(GqlTokenKind::LParen)) {
            return fail(
                gql_unsupported_at_current(p, "EXISTS", "EXISTS predicate syntax is not supported in Phase 31"));
          }
          break;
        case GqlKeyword::TRUE:
          return literal(p, GqlLiteral{true});
        case GqlKeyword::FALSE:
          return literal(p, GqlLiteral{false});
        case GqlKeyword::NULL_:
          return literal(p, GqlLiteral{});
        default:
          break;
      }
      break;
    default:
      break;
  }
  return fail(gql_parse_error_at_current(p, "expected expression"));
}

// What may not start a primary: the unsupported-syntax table, and DISTINCT outside a projection or
// aggregate.
[[gnu::noinline]] Status check_primary_start(const GqlParser& p) {
  // Runs before every primary, including one after prefix minus signs, so the position here is the
  // primary's first token.
  if (auto error = gql_reject_unsupported_syntax(p)) return fail(std::move(*error));
  if (p.at_keyword(GqlKeyword::DISTINCT)) {
    return fail(gql_unsupported_at_current(p, "DISTINCT", "DISTINCT is not supported in the current GQL subset"));
  }
  return {};
}

// Chains left to right, so "a.b.c" is (a.b).c, each access one deeper than its base. The loop
// stops after a failure and returns it.
[[gnu::noinline]] Parsed parse_property_suffixes(GqlParser& p, Parsed base) {
  while (base && p.at(GqlTokenKind::Dot)) {
    p.advance();
    auto key = parse_property_key(p);
    if (!key) return fail(std::move(key.error()));
    const SourceSpan span = gql_span_join(base->expr.span, key->span);
    const std::uint64_t depth = base->depth + 1;
    base = finish(p, GqlPropertyAccessExpr{std::make_unique<GqlExpr>(std::move(base->expr)), std::move(*key)}, span,
                  depth);
  }
  return base;
}

}  // namespace

// `nesting` counts the levels already open around this expression; callers inside brackets pass
// their own nesting plus one.
Result<GqlParsedExpr> gql_parse_expr(GqlParser& p, std::uint64_t nesting) {
  return parse_ladder(p, nesting);
}

// The Dot test skips the suffix loop for the common case where there is none.
Result<GqlParsedExpr> gql_parse_primary_expr(GqlParser& p, std::uint64_t nesting) {
  if (Status s = check_primary_start(p); !s) return fail(std::move(s.error()));
  auto base = parse_primary_base(p, nesting);
  if (!base || !p.at(GqlTokenKind::Dot)) return base;
  return parse_property_suffixes(p, std::move(base));
}

// Keys may be identifiers, strings or keywords as written, and repeated keys are all kept in
// order. The item limit counts as in parse_list. `depth_out` may be null and is written only on
// success.
Result<GqlMapLiteral> gql_parse_map_literal(GqlParser& p, std::uint64_t nesting, std::uint64_t* depth_out) {
  const SourceSpan open = p.current().span;
  p.advance();
  if (Status s = descend(p, nesting, open); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  GqlMapLiteral map;
  std::uint64_t depth = 1;
  if (!p.at(GqlTokenKind::RBrace)) {
    const std::string too_many =
        "map literal exceeds max_literal_items of " + std::to_string(p.limits.max_literal_items);
    if (p.limits.max_literal_items == 0) return fail(gql_parse_error_at_current(p, too_many));
    for (;;) {
      const GqlToken& k = p.current();
      std::string key;
      if (k.is(GqlTokenKind::Identifier) || k.is(GqlTokenKind::String)) {
        key = k.text();
      } else if (k.is(GqlTokenKind::Keyword)) {
        key = std::string(p.source(k));
      } else {
        return fail(gql_parse_error_at_current(p, "expected map key"));
      }
      const SourceSpan key_span = k.span;
      p.advance();
      if (!p.at(GqlTokenKind::Colon)) return fail(gql_parse_error_at_current(p, "expected ':' after map key"));
      p.advance();
      auto value = gql_parse_expr(p, nesting + 1);
      if (!value) return fail(std::move(value.error()));
      depth = std::max(depth, value->depth + 1);
      const SourceSpan entry_span = gql_span_join(key_span, value->expr.span);
      map.entries.push_back(GqlMapEntry{std::move(key), key_span, std::move(value->expr), entry_span});
      if (depth > p.depth_limit()) return fail(gql_depth_error(p, gql_span_join(open, entry_span)));
      if (!p.at(GqlTokenKind::Comma)) break;
      p.advance();
      if (map.entries.size() >= p.limits.max_literal_items) return fail(gql_parse_error_at_current(p, too_many));
    }
    if (!p.at(GqlTokenKind::RBrace)) return fail(gql_parse_error_at_current(p, "expected '}' to close map literal"));
  }
  map.span = gql_span_join(open, p.current().span);
  p.advance();
  if (depth_out != nullptr) *depth_out = depth;
  return map;
}

// Without WHEN right after CASE, the first expression is the operand being compared, so "CASE x
// WHEN 1 THEN 'a' END" has operand x and one branch. `part` parses one sub-expression one level
// deeper and raises `depth`, and finish checks the total once. ELSE is optional.
Result<GqlParsedExpr> gql_parse_case_expr(GqlParser& p, std::uint64_t nesting) {
  const SourceSpan case_span = p.current().span;
  if (Status s = descend(p, nesting, case_span); !s) return fail(std::move(s.error()));
  NestedScope scope(p);
  p.advance();
  GqlCaseExpr node;
  std::uint64_t depth = 1;
  auto part = [&]() -> Result<GqlExpr> {
    auto e = gql_parse_expr(p, nesting + 1);
    if (!e) return fail(std::move(e.error()));
    depth = std::max(depth, e->depth + 1);
    return std::move(e->expr);
  };
  if (!p.at_keyword(GqlKeyword::WHEN)) {
    auto operand = part();
    if (!operand) return fail(std::move(operand.error()));
    node.operand = std::make_unique<GqlExpr>(std::move(*operand));
  }
  while (p.at_keyword(GqlKeyword::WHEN)) {
    p.advance();
    auto when = part();
    if (!when) return fail(std::move(when.error()));
    if (!p.at_keyword(GqlKeyword::THEN))
      return fail(gql_parse_error_at_current(p, "expected THEN after CASE WHEN expression"));
    p.advance();
    auto then = part();
    if (!then) return fail(std::move(then.error()));
    node.branches.push_back(GqlCaseBranch{std::move(*when), std::move(*then)});
  }
  // A CASE with no WHEN, such as "CASE x END", is refused with the span of CASE.
  if (node.branches.empty()) return fail(EngineError::gql_parse("CASE requires at least one WHEN branch", case_span));
  if (p.at_keyword(GqlKeyword::ELSE)) {
    p.advance();
    auto otherwise = part();
    if (!otherwise) return fail(std::move(otherwise.error()));
    node.else_expr = std::make_unique<GqlExpr>(std::move(*otherwise));
  }
  if (!p.at_keyword(GqlKeyword::END))
    return fail(gql_parse_error_at_current(p, "expected END to close CASE expression"));
  const SourceSpan span = gql_span_join(case_span, p.current().span);
  p.advance();
  return finish(p, std::move(node), span, depth);
}

// The name after '$' must be an identifier or a keyword, taken as written; anything else, such as
// the number in "$1", is refused. The span runs from the '$' to the name.
Result<GqlParsedExpr> gql_parse_parameter(GqlParser& p) {
  const SourceSpan dollar = p.current().span;
  p.advance();
  const GqlToken& t = p.current();
  if (!t.is(GqlTokenKind::Identifier) && !t.is(GqlTokenKind::Keyword)) {
    return fail(gql_parse_error_at_current(p, "expected parameter name after '$'"));
  }
  std::string name = t.is(GqlTokenKind::Identifier) ? t.text() : std::string(p.source(t));
  const SourceSpan span = gql_span_join(dollar, t.span);
  p.advance();
  return GqlParsedExpr{GqlExpr(GqlParameterExpr{std::move(name)}, span), 1};
}

}  // namespace velvaroot
