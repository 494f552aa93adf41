// Expressions of a mutation statement evaluated over one input row and what the statement has staged: the
// RETURN items, ORDER BY keys, SKIP and LIMIT, and the MERGE and SET values that read an element the
// statement itself created. The evaluator never reads the database: every element it can reach is in the
// context (created elements, staged existing ones, records read back for the RETURN) and, after the
// commit, the ids the commit assigned.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/gql_ast.hpp"
#include "gql/gql_mutation_exec_rows.hpp"
#include "gql/gql_mutation_ops.hpp"
#include "gql/gql_mutation_plan.hpp"
#include "gql/gql_mutation_target.hpp"
#include "gql/gql_params.hpp"
#include "gql/gql_value.hpp"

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
};

Result<GqlValue> gql_mutation_eval_expr(const GqlExpr& expr, const GqlParamMap& params,
                                        const GqlMutationReturnContext& context);

// ---- Element lookup and hydration ----

std::optional<NodeId> gql_mutation_lookup_node_id(std::string_view alias, const GqlMutationReturnContext& context);
std::optional<EdgeId> gql_mutation_lookup_edge_id(std::string_view alias, const GqlMutationReturnContext& context);
GqlNodeValue gql_node_value_from_create(const GqlCreatedNode& node, const TxnCommitResult* commit_ids);
GqlEdgeValue gql_edge_value_from_create(const GqlCreatedEdge& edge, const TxnCommitResult* commit_ids);
Result<GqlNodeValue> gql_mutation_node_value_by_id(NodeId id, const GqlMutationReturnContext& context);
Result<GqlEdgeValue> gql_mutation_edge_value_by_id(EdgeId id, const GqlMutationReturnContext& context);

}  // namespace velvaroot
