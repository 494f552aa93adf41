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
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_plan.hpp"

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
  std::map<std::tuple<GqlMergeEndpointKey, GqlMergeEndpointKey, std::string>, GqlMergeOverlayEntry>
      relationship_triples;
  std::uint64_t next_node_local = 0;
  std::uint64_t next_relationship_local = 0;
  std::map<std::uint64_t, std::size_t> merged_node_locals;  // local number -> created-node index
  std::map<std::uint64_t, std::size_t> merged_edge_locals;  // local number -> created-edge index
  // Store hits of the MERGE operations so far, for db_hits: each operation adds its distinct identities
  // (node MERGE: every distinct key; relationship MERGE: the triples asked of the snapshot) and the matched
  // existing elements it had to load.
  std::uint64_t lookups = 0;
};

// What both MERGE forms read besides the operation and the rows.
struct GqlMergeContext {
  const GqlMutationPlan& plan;
  const GqlParamMap& params;
  const WriteTxn& txn;  // its closed flag and its snapshot
  const GqlMutationActionEvaluator& evaluate;
  std::int64_t now_ms = 0;       // the statement's timestamp: valid_from of a merged edge
  bool edge_uniqueness = false;  // the transaction's flag, fixed when it began
};

// Both functions run one MERGE operation over every row, in row order, and change rows and state in place.
// They check, in order: what the rows carry (the key value; the endpoints, where a null endpoint skips the
// row), the closed transaction (TxnClosed, even without rows), edge uniqueness (relationships only), the
// label name, the snapshot lookup, the loading of matched elements, and the operation's creates against
// max_mutation_ops as one count. Only then are aliases bound and the ON CREATE or ON MATCH items applied;
// the first item error ends the operation with the earlier rows applied (the statement is then dropped).
//
// Node MERGE: a row's key must be a non-empty string ("GQL MERGE node key must be a non-empty string"). A
// created node is labelled with the operation's label and known as "__gql_merge_node_{row}_{alias}".
Status gql_merge_node(const GqlMutationMerge& op, const GqlMergeNodeTarget& target,
                      std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context, GqlMergeOverlay& overlay,
                      GqlMutationState& state);

// Relationship MERGE: the edge from the row's `from` node to its `to` node with the label, unique per
// triple ("GQL relationship MERGE requires edge_uniqueness=true" otherwise). A triple with a node the
// statement created is never asked of the snapshot. A created edge is known as
// "__gql_merge_edge_{row}_{alias}", valid from the statement's timestamp, open-ended.
Status gql_merge_relationship(const GqlMutationMerge& op, const GqlMergeRelationshipTarget& target,
                              std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context,
                              GqlMergeOverlay& overlay, GqlMutationState& state);

}  // namespace velvaroot
