// MERGE of a node by (label, elementKey) and of a relationship by (from, to, label): find the element in
// the transaction's snapshot or create it in the statement, bind the alias in every row, then apply the
// ON CREATE or ON MATCH items. One call handles one MERGE operation for all rows, so the store lookups of
// an operation go out as one batch, while the statement's overlay makes what earlier rows and earlier
// MERGE operations found or created visible to later ones.
//
// Nothing is written here: created elements join the statement's created lists and matched existing ones
// its working targets, exactly as CREATE and SET leave them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/gql_mutation_exec_rows.hpp"
#include "gql/gql_mutation_ops.hpp"
#include "gql/gql_mutation_plan.hpp"

namespace velvaroot {

class WriteTxn;

// What the overlay knows of a (label, key) or a triple: a node or edge this statement's MERGE created (its
// local number) or an existing one (its id).
struct GqlMergeOverlayEntry {
  bool created = false;
  std::uint64_t number = 0;
};

// A relationship's identity in the overlay: each endpoint an existing node id or the transaction-local
// reference of a node the statement created, then the label.
struct GqlMergeEndpointKey {
  bool local = false;
  std::uint64_t id = 0;    // an existing node
  std::string local_name;  // a created node's transaction-local alias
  friend auto operator<=>(const GqlMergeEndpointKey&, const GqlMergeEndpointKey&) = default;
  friend bool operator==(const GqlMergeEndpointKey&, const GqlMergeEndpointKey&) = default;
};

// The statement-local memory of MERGE, created empty when the operations start. Only MERGE reads and
// writes it; elements made by CREATE are not entered.
struct GqlMergeOverlay {
  std::map<std::pair<std::string, std::string>, GqlMergeOverlayEntry> node_keys;  // (label, key)
  std::map<std::tuple<GqlMergeEndpointKey, GqlMergeEndpointKey, std::string>, GqlMergeOverlayEntry> relationship_triples;
  std::uint64_t next_node_local = 0;
  std::uint64_t next_relationship_local = 0;
  std::map<std::uint64_t, std::size_t> merged_node_locals;  // local number -> created-node index
  std::map<std::uint64_t, std::size_t> merged_edge_locals;  // local number -> created-edge index
  std::uint64_t lookups = 0;                                // store lookups, for db_hits
};

// What both MERGE forms read besides the operation and the rows.
struct GqlMergeContext {
  const GqlMutationPlan& plan;
  const GqlParamMap& params;
  const WriteTxn& txn;  // its closed flag and its snapshot
  const GqlMutationActionEvaluator& evaluate;
  std::int64_t now_ms = 0;
  bool edge_uniqueness = false;
};

Status gql_merge_node(const GqlMutationMerge& op, const GqlMergeNodeTarget& target,
                      std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context,
                      GqlMergeOverlay& overlay, GqlMutationState& state);

Status gql_merge_relationship(const GqlMutationMerge& op, const GqlMergeRelationshipTarget& target,
                              std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context,
                              GqlMergeOverlay& overlay, GqlMutationState& state);

}  // namespace velvaroot
