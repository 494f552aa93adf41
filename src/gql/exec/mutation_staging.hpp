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
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/exec/mutation_target.hpp"
#include "gql/check/params.hpp"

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

// Applies every operation of the plan to every row, operation by operation: CREATE, MERGE, SET and REMOVE
// change the statement's working state, DELETE collects targets; then the final state is checked, the
// deletions cascade to incident edges, and the result is counted and turned into what the executor stages.
// Existing records are read from the transaction's snapshot (one batch per kind before the first operation,
// one adjacency batch for the cascade); nothing is written to the transaction. `evaluate` computes the
// expressions that read what the statement itself created or changed; when empty, the statement's own
// working state is evaluated (gql_mutation_state_evaluator). `now_ms` is the default validFrom of created
// edges. The first error ends the statement.
Result<GqlMutationStaging> gql_apply_mutation_ops(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                  std::vector<GqlMutationInputRow> rows, const WriteTxn& txn,
                                                  bool edge_uniqueness, std::uint64_t max_mutation_ops,
                                                  std::int64_t now_ms, const GqlMutationActionEvaluator& evaluate);

// Evaluates an expression over one row and `state` as it stands when called: its created elements and the
// working copies of the existing records it loaded; no commit ids, no hydrated records.
GqlMutationActionEvaluator gql_mutation_state_evaluator(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                        const GqlMutationState& state);

// The created nodes' (label, key) pairs and, with edge uniqueness, the created edges between existing
// nodes, checked against the stored graph the transaction reads, in one batched lookup per kind: TxnClosed
// for a closed transaction, InvalidOperation "GQL CREATE node target ({}, {}) already exists" or "GQL
// CREATE edge target ({}, {}, {}) already exists" for the first collision (nodes before edges), or the
// lookup's error. Labels the store does not know cannot collide and are not looked up.
Status gql_check_create_targets(const ReadView& snapshot, bool txn_closed, const GqlMutationStaging& staging,
                                bool edge_uniqueness);

}  // namespace velvaroot
