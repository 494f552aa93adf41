// Short builders for hand-made GQL syntax trees in tests. Spans default to a fixed value unless a test
// cares about them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gql/parser/ast.hpp"

namespace velvaroot::gql_testing {

inline SourceSpan Sp(std::uint64_t offset, std::uint64_t length = 1, std::uint32_t line = 1, std::uint32_t column = 0) {
  return SourceSpan{offset, length, line, column == 0 ? static_cast<std::uint32_t>(offset + 1) : column};
}

// The default span Sp(0) has offset 0 and column 1.
inline GqlIdentifier Id(std::string name, SourceSpan span = Sp(0)) {
  return GqlIdentifier{std::move(name), span};
}

// A vector of move-only values (braced lists copy).
template <class T, class... A>
std::vector<T> Vec(A&&... items) {
  // Each argument is converted with an explicit T(...) before being pushed, so alternatives such
  // as GqlSetProperty can be passed where T is a variant. The fold pushes them in argument order.
  std::vector<T> v;
  (v.push_back(T(std::forward<A>(items))), ...);
  return v;
}

// Every builder below that takes no span uses Sp(0), so two trees built the same way compare equal
// span for span.
inline GqlExpr X(GqlExprKind kind, SourceSpan span = Sp(0)) {
  return GqlExpr(std::move(kind), span);
}
// Moves the expression into a new heap box, for the child fields of unary, binary, CASE and
// aggregate nodes.
inline GqlBox<GqlExpr> B(GqlExpr e) {
  return std::make_unique<GqlExpr>(std::move(e));
}

// A literal holding std::monostate stands for NULL.
inline GqlExpr Null() {
  return X(GqlLiteralExpr{std::monostate{}});
}
inline GqlExpr Bool(bool v) {
  return X(GqlLiteralExpr{v});
}
inline GqlExpr Int(std::int64_t v) {
  return X(GqlLiteralExpr{v});
}
inline GqlExpr Float(double v) {
  return X(GqlLiteralExpr{v});
}
inline GqlExpr Str(std::string v) {
  return X(GqlLiteralExpr{std::move(v)});
}
inline GqlExpr Param(std::string name) {
  return X(GqlParameterExpr{std::move(name)});
}
inline GqlExpr Var(std::string name) {
  return X(GqlVariableExpr{std::move(name)});
}
// The key identifier gets the default span Sp(0) whatever the object's span is.
inline GqlExpr Prop(GqlExpr object, std::string key) {
  return X(GqlPropertyAccessExpr{B(std::move(object)), Id(std::move(key))});
}
inline GqlExpr Prop(std::string alias, std::string key) {
  return Prop(Var(std::move(alias)), std::move(key));
}
inline GqlExpr Not(GqlExpr e) {
  return X(GqlUnaryExpr{GqlUnaryOp::Not, B(std::move(e))});
}
inline GqlExpr Neg(GqlExpr e) {
  return X(GqlUnaryExpr{GqlUnaryOp::Neg, B(std::move(e))});
}
inline GqlExpr Bin(GqlBinaryOp op, GqlExpr l, GqlExpr r) {
  return X(GqlBinaryExpr{op, B(std::move(l)), B(std::move(r))});
}
inline GqlExpr IsNull(GqlExpr e, bool negated = false) {
  return X(GqlIsNullExpr{B(std::move(e)), negated});
}

template <class... A>
std::vector<GqlExpr> Exprs(A&&... items) {
  // Unlike Vec, no conversion is applied, so every argument must already be a GqlExpr.
  std::vector<GqlExpr> v;
  (v.push_back(std::forward<A>(items)), ...);
  return v;
}
inline GqlExpr Call(std::string name, std::vector<GqlExpr> args = {}) {
  return X(GqlFunctionCallExpr{std::move(name), Sp(0), std::move(args)});
}
// An absent argument leaves a null box, which is how count(*) is built in the tests.
inline GqlExpr Agg(GqlAggregateFunction f, std::optional<GqlExpr> arg, bool distinct = false) {
  return X(GqlAggregateExpr{f, distinct, arg ? B(std::move(*arg)) : nullptr, Sp(0)});
}
inline GqlExpr List(std::vector<GqlExpr> items) {
  return X(GqlListExpr{std::move(items)});
}

inline GqlMapEntry Entry(std::string key, GqlExpr value) {
  // Both the key span and the value span are Sp(0).
  return GqlMapEntry{std::move(key), Sp(0), std::move(value), Sp(0)};
}
template <class... E>
GqlMapLiteral MapLit(E&&... entries) {
  GqlMapLiteral m;
  (m.entries.push_back(std::forward<E>(entries)), ...);
  return m;
}
inline GqlExpr Map(GqlMapLiteral m) {
  return X(GqlMapExpr{std::move(m)});
}

inline GqlCaseBranch When(GqlExpr when, GqlExpr then) {
  return GqlCaseBranch{std::move(when), std::move(then)};
}
// An absent operand or ELSE leaves that box empty rather than holding a NULL literal.
inline GqlExpr Case(std::optional<GqlExpr> operand, std::vector<GqlCaseBranch> branches,
                    std::optional<GqlExpr> otherwise) {
  GqlCaseExpr c;
  if (operand) c.operand = B(std::move(*operand));
  c.branches = std::move(branches);
  if (otherwise) c.else_expr = B(std::move(*otherwise));
  return X(std::move(c));
}

inline GqlNodePattern NodePat(std::string alias, std::optional<GqlMapLiteral> props = std::nullopt) {
  // Only the alias and properties are set; labels stay at their defaults.
  GqlNodePattern n;
  n.alias = Id(std::move(alias));
  n.properties = std::move(props);
  return n;
}
inline GqlPathPattern Path(GqlNodePattern start) {
  GqlPathPattern p;
  p.start = std::move(start);
  return p;
}
inline GqlPatternStep Step(std::optional<GqlMapLiteral> rel_props, GqlNodePattern node) {
  // Only the relationship's properties are set; its alias, types, hop range and direction keep
  // their defaults.
  GqlPatternStep s;
  s.relationship.properties = std::move(rel_props);
  s.node = std::move(node);
  return s;
}

inline GqlMatchClause MatchClause(GqlPathPattern pattern, std::optional<GqlExpr> where = std::nullopt) {
  GqlMatchClause c;
  c.patterns.push_back(std::move(pattern));
  c.where_clause = std::move(where);
  return c;
}
inline GqlStage MatchStage(GqlMatchClause clause) {
  // Returns the stage variant, holding a match stage of exactly one clause.
  GqlMatchStage m;
  m.clauses.push_back(std::move(clause));
  return m;
}
inline GqlProjectionItem Item(GqlExpr e, std::optional<std::string> alias = std::nullopt) {
  GqlProjectionItem item;
  if (alias) item.alias = Id(std::move(*alias));
  item.expr = std::move(e);
  return item;
}
inline GqlProjection Return(std::vector<GqlProjectionItem> items) {
  // Sets is_return. A projection built without this builder, as for the WITH stages in the tests,
  // keeps the default value.
  GqlProjection p;
  p.items = GqlProjectItems{std::move(items)};
  p.is_return = true;
  return p;
}
template <class... I>
std::vector<GqlProjectionItem> Items(I&&... items) {
  std::vector<GqlProjectionItem> v;
  (v.push_back(std::forward<I>(items)), ...);
  return v;
}
template <class... S>
std::vector<GqlStage> Stages(S&&... stages) {
  // Each argument is wrapped explicitly in GqlStage, so match stages, projections and call stages
  // can be mixed in one call.
  std::vector<GqlStage> v;
  (v.push_back(GqlStage(std::forward<S>(stages))), ...);
  return v;
}
inline GqlQueryBlock Block(std::vector<GqlStage> stages) {
  GqlQueryBlock b;
  b.stages = std::move(stages);
  return b;
}
inline GqlBox<GqlQueryBlock> BoxBlock(GqlQueryBlock b) {
  return std::make_unique<GqlQueryBlock>(std::move(b));
}
inline GqlExpr Exists(GqlQueryBlock b) {
  return X(GqlExistsExpr{BoxBlock(std::move(b))});
}
inline GqlOrderItem Order(GqlExpr e, bool descending = false) {
  GqlOrderItem o;
  o.expr = std::move(e);
  o.descending = descending;
  return o;
}

inline GqlStatement QueryStatement(GqlQueryBlock body) {
  // The statement span is Sp(0) and the kind is Query; callers set a wider span themselves when
  // they need one.
  GqlQuery q;
  q.body = std::move(body);
  return GqlStatement{std::move(q), Sp(0), GqlStatementKind::Query};
}

}  // namespace velvaroot::gql_testing
