// The field lists of the syntax-tree records, and the one generic walk over them that deep copy, equality,
// the parameter walk and destruction share. Private to src/gql: callers use gql_ast.hpp.
//
// Recursion happens only through GqlExpr and GqlQueryBlock (the only ways a tree nests), so the walks never
// descend into those two structurally: they hand them to the caller's work list. Everything between two
// such points has a fixed depth, which bounds the C++ recursion of one step no matter how deep the tree is.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gql/parser/ast.hpp"

namespace velvaroot::gql_ast_fields {

// Gives each record two overloads of fields(), for mutable and const access, returning std::tie of
// the listed members as a tuple of references; the parameter is named x so each list entry reads
// x.member. A member left off a list is invisible to every walk built on fields(), so one that can
// hold a GqlExpr, GqlQueryBlock or GqlMapParameter would silently drop out of for_each_nest_point.
#define VELVAROOT_GQL_FIELDS(Type, ...)                \
  [[maybe_unused]] inline auto fields(Type& x) {       \
    return std::tie(__VA_ARGS__);                      \
  }                                                    \
  [[maybe_unused]] inline auto fields(const Type& x) { \
    return std::tie(__VA_ARGS__);                      \
  }
// For records without members: an empty tuple, so std::apply runs the fold over nothing and the
// walk of such a record does no work.
#define VELVAROOT_GQL_NO_FIELDS(Type)                        \
  [[maybe_unused]] inline std::tuple<> fields(Type&) {       \
    return {};                                               \
  }                                                          \
  [[maybe_unused]] inline std::tuple<> fields(const Type&) { \
    return {};                                               \
  }

// Each entry must name every member that can reach a nest point or a GqlMapParameter; leaves such
// as spans and flags are listed too, and the order given here is the order the walk visits them.
VELVAROOT_GQL_FIELDS(GqlIdentifier, x.name, x.span)
VELVAROOT_GQL_FIELDS(GqlMapLiteral, x.entries, x.span)
VELVAROOT_GQL_FIELDS(GqlLiteralExpr, x.value)
VELVAROOT_GQL_FIELDS(GqlParameterExpr, x.name)
VELVAROOT_GQL_FIELDS(GqlVariableExpr, x.name)
VELVAROOT_GQL_FIELDS(GqlPropertyAccessExpr, x.object, x.key)
VELVAROOT_GQL_FIELDS(GqlUnaryExpr, x.op, x.operand)
VELVAROOT_GQL_FIELDS(GqlBinaryExpr, x.op, x.left, x.right)
VELVAROOT_GQL_FIELDS(GqlIsNullExpr, x.operand, x.negated)
VELVAROOT_GQL_FIELDS(GqlFunctionCallExpr, x.name, x.name_span, x.args)
VELVAROOT_GQL_FIELDS(GqlAggregateExpr, x.function, x.distinct, x.argument, x.name_span)
VELVAROOT_GQL_FIELDS(GqlExistsExpr, x.query)
VELVAROOT_GQL_FIELDS(GqlCaseExpr, x.operand, x.branches, x.else_expr)
VELVAROOT_GQL_FIELDS(GqlListExpr, x.items)
VELVAROOT_GQL_FIELDS(GqlMapExpr, x.map)
VELVAROOT_GQL_FIELDS(GqlExpr, x.kind, x.span)
VELVAROOT_GQL_FIELDS(GqlCaseBranch, x.when_expr, x.then_expr)
VELVAROOT_GQL_FIELDS(GqlMapEntry, x.key, x.key_span, x.value, x.span)
VELVAROOT_GQL_FIELDS(GqlHopRange, x.span, x.min_hops, x.max_hops)
VELVAROOT_GQL_FIELDS(GqlNodePattern, x.alias, x.labels, x.properties, x.span)
VELVAROOT_GQL_FIELDS(GqlRelationshipPattern, x.alias, x.types, x.hops, x.properties, x.direction, x.span)
VELVAROOT_GQL_FIELDS(GqlPatternStep, x.relationship, x.node, x.span)
VELVAROOT_GQL_FIELDS(GqlPathPattern, x.start, x.steps, x.variable, x.span)
VELVAROOT_GQL_FIELDS(GqlMatchClause, x.patterns, x.where_clause, x.span, x.optional)
VELVAROOT_GQL_FIELDS(GqlMatchStage, x.clauses)
VELVAROOT_GQL_FIELDS(GqlShortestPathStage, x.path_alias, x.pattern, x.span, x.optional, x.all)
VELVAROOT_GQL_FIELDS(GqlCallStage, x.query, x.span)
VELVAROOT_GQL_FIELDS(GqlProjectionItem, x.alias, x.expr, x.span)
VELVAROOT_GQL_FIELDS(GqlProjectAll, x.star_span)
VELVAROOT_GQL_FIELDS(GqlProjectAllWithItems, x.items, x.star_span)
VELVAROOT_GQL_FIELDS(GqlProjectItems, x.items)
VELVAROOT_GQL_FIELDS(GqlOrderItem, x.expr, x.span, x.descending)
VELVAROOT_GQL_FIELDS(GqlProjection, x.distinct_span, x.items, x.where_clause, x.order_by, x.skip, x.limit, x.span,
                     x.is_return, x.distinct)
VELVAROOT_GQL_FIELDS(GqlUnionBranch, x.stages, x.span, x.union_span, x.all)
VELVAROOT_GQL_FIELDS(GqlQueryBlock, x.stages, x.unions, x.span)
VELVAROOT_GQL_FIELDS(GqlQuery, x.return_distinct_span, x.return_items, x.return_span, x.return_distinct,
                     x.match_clauses, x.order_by, x.body, x.skip, x.limit, x.span)
VELVAROOT_GQL_FIELDS(GqlReturnTail, x.distinct_span, x.items, x.span, x.distinct, x.order_by, x.skip, x.limit)
VELVAROOT_GQL_FIELDS(GqlSetProperty, x.target, x.key, x.value, x.span)
VELVAROOT_GQL_FIELDS(GqlSetMetadata, x.target, x.function, x.value, x.span)
VELVAROOT_GQL_FIELDS(GqlSetMapMerge, x.target, x.value, x.span)
VELVAROOT_GQL_FIELDS(GqlSetLabel, x.target, x.label, x.span)
VELVAROOT_GQL_FIELDS(GqlRemoveProperty, x.target, x.key, x.span)
VELVAROOT_GQL_FIELDS(GqlRemoveLabel, x.target, x.label, x.span)
VELVAROOT_GQL_FIELDS(GqlMergeSet, x.items, x.span)
VELVAROOT_GQL_FIELDS(GqlCreateClause, x.patterns, x.span)
VELVAROOT_GQL_FIELDS(GqlMergeClause, x.pattern, x.on_create, x.on_match, x.span)
VELVAROOT_GQL_FIELDS(GqlSetClause, x.items, x.span)
VELVAROOT_GQL_FIELDS(GqlRemoveClause, x.items, x.span)
VELVAROOT_GQL_FIELDS(GqlDeleteClause, x.targets, x.span, x.detach)
VELVAROOT_GQL_FIELDS(GqlMutationStatement, x.return_tail, x.match_clauses, x.clauses, x.read_prefix, x.span)
VELVAROOT_GQL_FIELDS(GqlMapParameter, x.name, x.span)
VELVAROOT_GQL_FIELDS(GqlSchemaItem, x.edge, x.label, x.value, x.span)
VELVAROOT_GQL_FIELDS(GqlSchemaDropItem, x.edge, x.label, x.span)
VELVAROOT_GQL_NO_FIELDS(GqlShowCurrentGraphType)
VELVAROOT_GQL_NO_FIELDS(GqlShowNodeSchemas)
VELVAROOT_GQL_NO_FIELDS(GqlShowEdgeSchemas)
VELVAROOT_GQL_FIELDS(GqlShowNodeSchema, x.label)
VELVAROOT_GQL_FIELDS(GqlShowEdgeSchema, x.label)
VELVAROOT_GQL_FIELDS(GqlGraphTypeAlter, x.action, x.items, x.drop_items, x.options, x.span)
VELVAROOT_GQL_FIELDS(GqlGraphTypeDropCurrent, x.span)
VELVAROOT_GQL_FIELDS(GqlGraphTypeCheck, x.set, x.items, x.options, x.span)
VELVAROOT_GQL_FIELDS(GqlGraphTypeShow, x.target, x.span)
VELVAROOT_GQL_FIELDS(GqlIndexPropertyField, x.variable, x.key)
VELVAROOT_GQL_FIELDS(GqlIndexMetadataField, x.function, x.variable)
VELVAROOT_GQL_FIELDS(GqlIndexEndpointField, x.endpoint, x.variable)
VELVAROOT_GQL_FIELDS(GqlIndexTarget, x.target_kind, x.variable, x.label, x.fields, x.fields_span, x.span)
VELVAROOT_GQL_FIELDS(GqlIndexCreate, x.target, x.kind, x.span)
VELVAROOT_GQL_FIELDS(GqlIndexDrop, x.target, x.kind, x.span)
VELVAROOT_GQL_FIELDS(GqlIndexShow, x.scope, x.span)
VELVAROOT_GQL_FIELDS(GqlStatement, x.body, x.span, x.kind)

#undef VELVAROOT_GQL_FIELDS
#undef VELVAROOT_GQL_NO_FIELDS

template <class T>
struct IsVector : std::false_type {};
// Matches a vector with any allocator, so every list field of the tree takes the per-item branch
// of the walk.
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
// Detects an optional field, whose walk looks inside only when a value is present.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
// Detects a variant field, such as GqlExprKind, GqlStage or GqlLiteral, whose walk goes into the
// active alternative only.
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// Values compared and copied as a whole.
template <class T>
inline constexpr bool kLeaf = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                              std::is_same_v<T, SourceSpan> || std::is_same_v<T, std::monostate>;

// The places where a walk stops and hands over to the caller's work list.
template <class T>
inline constexpr bool kNestPoint = std::is_same_v<T, GqlExpr> || std::is_same_v<T, GqlQueryBlock> ||
                                   std::is_same_v<T, GqlBox<GqlExpr>> || std::is_same_v<T, GqlBox<GqlQueryBlock>>;

// Calls `visit` on every GqlExpr, GqlQueryBlock, GqlBox<GqlExpr> and GqlBox<GqlQueryBlock> that `node`
// holds directly or through records, lists, optionals and variants (but not through another GqlExpr or
// GqlQueryBlock), and `on_parameter` on every GqlMapParameter. Works on const and mutable trees.
template <class Node, class Visit, class OnParameter>
void for_each_nest_point(Node& node, Visit& visit, OnParameter& on_parameter);

// Walks the members that fields(node) returns, picking the const or mutable overload from the
// constness of Node, so a const tree yields const references throughout.
template <class Node, class Visit, class OnParameter>
void for_each_nest_point_in_fields(Node& node, Visit& visit, OnParameter& on_parameter) {
  // The comma fold runs its calls left to right, so members are visited in the order of their
  // fields() list.
  std::apply([&](auto&... f) { (for_each_nest_point(f, visit, on_parameter), ...); }, fields(node));
}

// The branch order carries the rules. Leaves come first, and nest points come before the generic
// record branch, so a GqlExpr or GqlQueryBlock never has its own fields walked here. A GqlBox is a
// unique_ptr with no fields() overload; without the nest-point branch it would fail to compile.
// Example: a GqlMatchClause reaches its patterns vector, then GqlPathPattern, then GqlNodePattern,
// then the optional GqlMapLiteral, then each GqlMapEntry, and hands that entry's value to visit;
// its where_clause, if present, goes to visit as well.
template <class Node, class Visit, class OnParameter>
void for_each_nest_point(Node& node, Visit& visit, OnParameter& on_parameter) {
  using T = std::remove_const_t<Node>;
  // Leaves are tested on T with const removed, so a const std::string or SourceSpan also ends the
  // walk here.
  if constexpr (kLeaf<T>) {
    return;
  } else if constexpr (kNestPoint<T>) {
    // Gets the box or node itself with the constness of the tree; a box is passed whether or not
    // it is set, so visit must handle a null box such as the argument of count(*).
    visit(node);
  } else if constexpr (IsVector<T>::value) {
    // An empty list produces no calls.
    for (auto& item : node) for_each_nest_point(item, visit, on_parameter);
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional produces no calls.
    if (node.has_value()) for_each_nest_point(*node, visit, on_parameter);
  } else if constexpr (IsVariant<T>::value) {
    // Only the held alternative is walked; std::visit throws std::bad_variant_access on a
    // valueless variant.
    std::visit([&](auto& alt) { for_each_nest_point(alt, visit, on_parameter); }, node);
  } else {
    // A GqlMapParameter is reported before its members are walked; its name and span are both
    // leaves, so nothing more happens after the report.
    if constexpr (std::is_same_v<T, GqlMapParameter>) on_parameter(node);
    // Any other type reaching this point must have a fields() overload above, or the call fails to
    // compile; the depth of recursion here is fixed by how records nest between nest points, not
    // by the depth of the tree.
    for_each_nest_point_in_fields(node, visit, on_parameter);
  }
}

}  // namespace velvaroot::gql_ast_fields
