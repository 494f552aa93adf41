// Expressions of a mutation statement evaluated over one input row and what the statement has staged: the
// RETURN items, ORDER BY keys, SKIP and LIMIT, and the MERGE and SET values that read an element the
// statement itself created. The evaluator never reads the database: every element it can reach is in the
// context (created elements, staged existing ones, records read back for the RETURN) and, after the
// commit, the ids the commit assigned.
//
// Plain values (scalars, lists, maps) are computed by the graph-row layer, so a mutation RETURN computes
// what a read computes, errors included. Only where a node, edge or path takes part does this evaluator
// decide itself: elements are equal by id, paths by their id lists, and numbers compare by exact value at
// any depth. Evaluation is pure, fails with the first error and returns nothing partial. A misused alias
// never fails here (unknown, unbound, path or scalar aliases read as Null): the checks before execution
// reject those statements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/parser/ast.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/exec/mutation_target.hpp"
#include "gql/check/params.hpp"
#include "gql/check/value.hpp"

namespace velvaroot {

// Records read back for the RETURN, with their label names resolved, keyed by id.
struct GqlHydratedNode {
  NodeRecord record;
  std::vector<std::string> labels;
};
struct GqlHydratedEdge {
  EdgeRecord record;
  std::string label;
};
struct GqlMutationHydratedRecords {
  std::map<NodeId, GqlHydratedNode> nodes;
  std::map<EdgeId, GqlHydratedEdge> edges;
};

// The ids a commit assigned to the statement's created elements, turned around: id -> index into the
// created list, sorted by id, the first created element of an id kept when two upserts met in one record.
// Built once per statement so that finding a created element by id costs a search, not a scan per row.
struct GqlMutationCreatedIds {
  std::vector<std::pair<NodeId, std::size_t>> nodes;
  std::vector<std::pair<EdgeId, std::size_t>> edges;
};
GqlMutationCreatedIds gql_mutation_created_ids(const std::vector<GqlCreatedNode>& nodes,
                                               const std::vector<GqlCreatedEdge>& edges,
                                               const TxnCommitResult& commit_ids);

// Everything one row's evaluation may read; borrowed, never changed. Pointers left null read as empty.
struct GqlMutationReturnContext {
  const std::vector<GqlCreatedNode>* created_nodes = nullptr;
  const std::vector<GqlCreatedEdge>* created_edges = nullptr;
  const TxnCommitResult* commit_ids = nullptr;  // null before the commit
  const GqlMutationPlan* plan = nullptr;
  const GqlMutationInputRow* row = nullptr;
  const GqlNodeTargets* staged_nodes = nullptr;
  const GqlEdgeTargets* staged_edges = nullptr;
  const GqlMutationHydratedRecords* hydrated = nullptr;
  bool include_vectors = false;
  bool paths_as_ids = false;  // paths evaluate to their ids only and read no element
  // Optional, after the commit: gql_mutation_created_ids of the same created lists and commit. Without it
  // a created element is found by id with a scan of the created list.
  const GqlMutationCreatedIds* created_ids = nullptr;
};

// Children left to right; the first error ends the evaluation. Nesting deeper than kGqlEvalMaxDepth levels
// fails with InvalidOperation instead of exhausting the stack. Raises GqlParameter "missing parameter '${}'"
// and GqlSemantic (InvalidReturnExpression, InvalidPropertyAccess) at the span of the expression at fault;
// errors of the graph-row layer and of hydration pass through.
Result<GqlValue> gql_mutation_eval_expr(const GqlExpr& expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context);

// ---- Operators, comparisons, equality, CASE ----

// One binary operator over two operand expressions. AND and OR are three-valued and short-circuit: the right
// side of a false AND or a true OR is never evaluated.
Result<GqlValue> gql_mutation_eval_binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right,
                                          const GqlParamMap& params, const GqlMutationReturnContext& context);

// Null is unknown (nullopt), Bool itself; anything else fails with "boolean operators require boolean or null
// operands" at the span of `expr`.
Result<std::optional<bool>> gql_mutation_eval_boolean(const GqlExpr& expr, const GqlParamMap& params,
                                                      const GqlMutationReturnContext& context);

// Eq, Neq, Lt, Le, Gt, Ge or In of two plain values through the graph-row layer, the result back at `span`.
// nullopt when either side holds a node, edge or path: the caller then uses gql_mutation_compare_elements.
Result<std::optional<GqlValue>> gql_mutation_compare_scalar(GqlBinaryOp op, const GqlValue& left, const GqlValue& right,
                                                            const SourceSpan& span);

// The comparison when an element takes part: Bool or Null, never an error. Equality is gql_values_equal,
// order is defined for numbers and strings only, IN looks for an equal item (Null when only a Null item
// could have matched, or when the right side is no list).
GqlValue gql_mutation_compare_elements(GqlBinaryOp op, const GqlValue& left, const GqlValue& right);

// Numbers of any kind equal when their exact values are equal, at every depth; nodes and edges by id (two
// absent ids are equal, so two elements created by the statement compare equal before the commit); paths
// by their node and edge id lists; lists pairwise, maps key by key. A non-finite float equals nothing.
bool gql_values_equal(const GqlValue& a, const GqlValue& b);

// `span` is the span of the whole CASE; the simple form compares there. The first selected branch's THEN is
// evaluated and no later WHEN is.
Result<GqlValue> gql_mutation_eval_case(const GqlExpr* operand, std::span<const GqlCaseBranch> branches,
                                        const GqlExpr* else_expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context, const SourceSpan& span);

// ---- Functions ----

// The code of an ASCII-lower-cased function name: the position of its GraphScalarFunction for the fifteen
// scalar functions coalesce .. last (8 .. 22), kGqlMutationNotScalarFunction for every other name.
inline constexpr std::uint8_t kGqlMutationNotScalarFunction = 23;
std::uint8_t gql_mutation_scalar_function_code(std::string_view lower_name);

// A function call (`span` is the call's): scalar functions with their arity checks, id(startNode(x)) /
// id(endNode(x)), then the element and metadata functions of the alias in the first argument.
Result<GqlValue> gql_mutation_eval_function(const GqlFunctionCallExpr& call, const SourceSpan& span,
                                            const GqlParamMap& params, const GqlMutationReturnContext& context);

// ---- Element lookup and hydration ----

// The id bound to an alias: a created alias's id through the commit (none before it or when the commit did
// not map it), else the row's matched id (none when the optional match matched nothing or the alias is not
// in the row).
std::optional<NodeId> gql_mutation_lookup_node_id(std::string_view alias, const GqlMutationReturnContext& context);
std::optional<EdgeId> gql_mutation_lookup_edge_id(std::string_view alias, const GqlMutationReturnContext& context);

// A created element as a value: the id only when `commit_ids` maps its local reference; no creation or
// update time. An edge's endpoint id is known for an existing node, or for a created one once committed;
// valid_to is the open end when the statement gave none.
GqlNodeValue gql_node_value_from_create(const GqlCreatedNode& node, const TxnCommitResult* commit_ids);
GqlEdgeValue gql_edge_value_from_create(const GqlCreatedEdge& edge, const TxnCommitResult* commit_ids);

// The first source that holds the id wins: before the commit the staged records, then the hydrated ones;
// after it the hydrated records, then the staged ones, then the created elements the commit mapped to the
// id. None: InvalidOperation "GQL mutation RETURN node {} was not hydrated" ("edge" for edges).
Result<GqlNodeValue> gql_mutation_node_value_by_id(NodeId id, const GqlMutationReturnContext& context);
Result<GqlEdgeValue> gql_mutation_edge_value_by_id(EdgeId id, const GqlMutationReturnContext& context);

// Node values, or edge values, of the ids in order; the first failure is the result.
Result<GqlValueList> gql_mutation_node_values_by_ids(std::span<const NodeId> ids,
                                                     const GqlMutationReturnContext& context);
Result<GqlValueList> gql_mutation_edge_values_by_ids(std::span<const EdgeId> ids,
                                                     const GqlMutationReturnContext& context);

// The property `key` of an element value (a copy); Null without a property map or without the key.
GqlValue gql_mutation_node_property(const GqlNodeValue& node, std::string_view key);
GqlValue gql_mutation_edge_property(const GqlEdgeValue& edge, std::string_view key);

// alias.key for an alias of the plan: the property of the node or edge bound to it, read from the element's
// source without building the whole element; Null for an unbound alias, a path or scalar alias or a name the
// plan does not know. Hydration errors pass through.
Result<GqlValue> gql_mutation_alias_property(std::string_view alias, std::string_view key,
                                             const GqlMutationReturnContext& context);

// The row's scalar value of the alias as a result value; Null when the row has none.
Result<GqlValue> gql_mutation_scalar_alias(std::string_view alias, const GqlMutationReturnContext& context);

// A stored value as a GQL value, kind for kind (Array becomes List); walks nesting without recursion.
GqlValue gql_value_from_prop(const PropValue& value);

}  // namespace velvaroot
