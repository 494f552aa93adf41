// A mutation statement's operations applied to all its input rows, in memory: what the executor stages
// into the write transaction, and what the RETURN reads afterwards. Nothing here writes to the
// transaction; an error ends the statement with nothing staged.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/gql_mutation_exec_rows.hpp"
#include "gql/gql_mutation_ops.hpp"
#include "gql/gql_mutation_plan.hpp"
#include "gql/gql_mutation_target.hpp"
#include "gql/gql_params.hpp"

namespace velvaroot {

struct ReadView;
class WriteTxn;

struct GqlMutationStaging {
  std::vector<GqlMutationInputRow> rows;  // in read-prefix order, each with its final `affected` flag
  std::vector<TxnOp> staged_ops;          // creates first, then the delete intents
  std::vector<TxnReplacement> updates;    // by-id rewrites of the changed existing records
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  GqlNodeTargets staged_nodes;
  GqlEdgeTargets staged_edges;
  GqlCreatedNodeKeys created_node_keys;  // (label, elementKey) of every created node
  // (from, to, label) of created edges whose endpoints both exist already.
  std::set<std::tuple<NodeId, NodeId, std::string>> existing_endpoint_triples;
  std::uint64_t mutation_rows = 0;
  std::uint64_t mutation_ops = 0;
  GqlMutationChangeCounts counts;
  std::uint64_t db_hits = 0;
};

// Applies every operation of the plan to every row, operation by operation. `evaluate` computes the
// expressions that read what the statement itself created or changed; `now_ms` stamps created edges.
Result<GqlMutationStaging> gql_apply_mutation_ops(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                  std::vector<GqlMutationInputRow> rows, const WriteTxn& txn,
                                                  bool edge_uniqueness, std::uint64_t max_mutation_ops,
                                                  std::int64_t now_ms, const GqlMutationActionEvaluator& evaluate);

// The created nodes' (label, key) pairs and, with edge uniqueness, the created edges between existing
// nodes, checked against the stored graph the transaction reads.
Status gql_check_create_targets(const ReadView& snapshot, bool txn_closed, const GqlMutationStaging& staging,
                                bool edge_uniqueness);

}  // namespace velvaroot
