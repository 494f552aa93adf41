// The statement-local work of a mutation's operations: the values its items write (conversions and the
// lookup of an item's value for one row), SET items applied to created records and to working copies of
// existing ones, and, after the last operation, the staged transaction operations, the by-id replacements
// of changed existing records and the change counters.
//
// Nothing here writes to the transaction or the database: every function returns what the caller stages.
// Any error ends the statement; the statement-local state may then be half changed and is dropped with the
// abandoned transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "engine/txn/txn_types.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/exec/mutation_target.hpp"
#include "gql/check/value.hpp"

namespace velvaroot {

// A node the statement creates (CREATE or MERGE), in creation order; always known by an alias.
struct GqlCreatedNode {
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  TxnLocalRef local;
};

struct GqlCreatedEdge {
  std::int64_t valid_from = 0;
  std::int64_t valid_to = kTxnOpenValidTo;
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  PropMap props;
  float weight = 1.0f;
  std::optional<TxnLocalRef> local;  // an edge no later clause names needs none
};

// What DELETE and DETACH DELETE decided, by existing id or created index. The edge sets hold every edge
// that goes away, named by DELETE or taken with a deleted node alike; the detach sets mark the latter,
// which need no delete of their own.
struct GqlMutationDeleteSets {
  std::set<NodeId> existing_nodes;
  std::set<EdgeId> existing_edges;
  std::set<std::uint64_t> created_nodes;
  std::set<std::uint64_t> created_edges;
  std::set<EdgeId> detached_existing_edges;
  std::set<std::uint64_t> detached_created_edges;
};

// Everything one statement's operations share, created empty when the statement starts.
struct GqlMutationState {
  std::vector<GqlCreatedNode> created_nodes;
  std::vector<GqlCreatedEdge> created_edges;
  GqlNodeTargets node_targets;
  GqlEdgeTargets edge_targets;
  GqlMutationTargetBook book;
  GqlMutationDeleteSets deletes;
  std::uint64_t op_count = 0;
  std::uint64_t max_mutation_ops = UINT64_MAX;
};

// Evaluates a plan expression that can only be computed while the operations run (it reads an alias the
// statement created or merged) for one row, over the statement's current state.
using GqlMutationActionEvaluator =
    std::function<Result<GqlValue>(const GqlMutationExpr& entry, const GqlMutationInputRow& row)>;

// ---- Values ----

// An evaluated value as a storable graph value; a node, edge or path anywhere inside fails with "GQL CREATE
// operation expression cannot produce graph elements".
Result<GraphValue> gql_mutation_value_to_graph_value(GqlValue value);
Result<GraphValueMap> gql_mutation_map_entries_to_graph_value(GqlValueMap entries);

// Weights: an Int, UInt or Float that is finite and fits a 32-bit float. `field` is "node weight" or
// "edge weight"; SET and CREATE differ only in the clause their messages name.
Result<float> gql_set_weight_to_f32(const GraphValue& value, std::string_view field);
Result<float> gql_create_weight_to_f32(const GraphValue& value, std::string_view field);

// A graph value as a stored property: ids become UInt, floats must be finite, elements are refused.
Result<PropValue> gql_value_to_prop_value(const GraphValue& value);

// Property equality of change detection: kinds must match (Int 1, UInt 1 and Float 1.0 differ), floats
// compare by value (0.0 equals -0.0).
bool gql_prop_value_equal(const PropValue& a, const PropValue& b);
bool gql_prop_map_equal(const PropMap& a, const PropMap& b);

// The value of one item's expression reference for one row: the row's precomputed value, or, for an
// expression marked for evaluation while the operations run, `evaluate`'s value (which must not be a node,
// edge or path).
Result<GraphValue> gql_eval_merge_action(const GqlMutationPlan& plan, const GqlMutationInputRow& row, std::uint64_t ref,
                                         const GqlMutationActionEvaluator& evaluate);

// ---- SET and CREATE ----

// Applies one SET operation's items (or one MERGE action list) to one row, in item order.
Status gql_apply_set_items(const std::vector<GqlMutationSetItem>& items, GqlMutationInputRow& row,
                           const GqlMutationPlan& plan, const GqlMutationActionEvaluator& evaluate,
                           GqlMutationState& state);

// The endpoint of an edge CREATE makes: a created node's local reference, a bound node's id, or none for a
// null binding (the edge is then skipped for the row).
Result<std::optional<TxnNodeRef>> gql_resolve_create_endpoint(const GqlMutationInputRow& row, std::string_view alias,
                                                              const std::vector<GqlCreatedNode>& created_nodes);

// ---- Before the first operation ----

// The existing ids the operations will change or read, over all rows: the ids bound to the targets of SET
// and REMOVE items (MERGE actions included) and to the node and edge aliases read by expressions evaluated
// while the operations run. Created and merged aliases, paths, scalars and null bindings add nothing.
struct GqlMutationTargetIds {
  std::set<NodeId> nodes;
  std::set<EdgeId> edges;
};
GqlMutationTargetIds gql_collect_mutation_target_ids(const GqlMutationPlan& plan,
                                                     const std::vector<GqlMutationInputRow>& rows);

// Loads those ids from `snapshot` into the state's target maps in one batch per kind; answers the number
// of ids looked up (the statement's store hits before any operation).
Result<std::uint64_t> gql_preload_mutation_targets(const GqlMutationPlan& plan,
                                                   const std::vector<GqlMutationInputRow>& rows,
                                                   const ReadView& snapshot, GqlMutationState& state);

// ---- REMOVE ----

// Applies one REMOVE operation's items to one row: a property removed from the target's current map, or a
// label removed from a node's current label list (every occurrence; refusing to remove the only one).
Status gql_apply_remove_items(const std::vector<GqlMutationRemoveItem>& items, GqlMutationInputRow& row,
                              GqlMutationState& state);

// One countable step (a created element, a delete target, a cascaded edge, a replacement) against
// `max_mutation_ops`; the check comes before the step takes effect.
Status gql_mutation_count_op(GqlMutationState& state);

// ---- After the last operation ----

// Node upserts, then edge upserts, in creation order.
std::vector<TxnOp> gql_stage_created_records(const std::vector<GqlCreatedNode>& nodes,
                                             const std::vector<GqlCreatedEdge>& edges);
// Deletes of existing edges, created edges, existing nodes, created nodes; detached edges are left to their
// node's delete.
Result<std::vector<TxnOp>> gql_stage_deletes(const std::vector<GqlCreatedNode>& nodes,
                                             const std::vector<GqlCreatedEdge>& edges,
                                             const GqlMutationDeleteSets& deletes);

// Change tests of one loaded existing record: working side against stored side.
bool gql_node_target_changed(const GqlNodeTargetState& state);
bool gql_edge_target_changed(const GqlEdgeTargetState& state);

// One by-id replacement per touched, not deleted, changed existing record, nodes (first-touch order) then
// edges, each counted against `max_mutation_ops`.
Result<std::vector<TxnReplacement>> gql_collect_target_replacements(GqlMutationState& state);

// Checks of the final statement-local state, in order: every created and loaded edge keeps valid_from <
// valid_to; no two created nodes share a (label, elementKey) pair. Fills `created_node_keys` with the pairs.
using GqlCreatedNodeKeys = std::set<std::pair<std::string, std::string>>;
Status gql_check_mutation_results(const GqlMutationState& state, GqlCreatedNodeKeys& created_node_keys);

// Recomputes every row's `affected` flag from what survives the statement; answers the number of affected
// rows.
std::uint64_t gql_mark_affected_rows(std::vector<GqlMutationInputRow>& rows, const GqlMutationState& state);

// The statement's operation total: created elements, replacements and deletes (merged edge sets), refused
// above `max_mutation_ops`.
Result<std::uint64_t> gql_mutation_op_total(const GqlMutationState& state, std::uint64_t replacements);

// The working label list of a node target, created or loaded; InvalidOperation when the state does not
// hold the target.
Result<std::vector<std::string>*> gql_node_target_labels(const GqlMutationTarget& target, GqlMutationState& state);

struct GqlMutationChangeCounts {
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_deleted = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t edges_updated = 0;
  std::uint64_t edges_deleted = 0;
  std::uint64_t labels_added = 0;
  std::uint64_t labels_removed = 0;
  std::uint64_t properties_set = 0;
  std::uint64_t properties_removed = 0;
  std::uint64_t skipped_null_targets = 0;
  std::uint64_t duplicate_targets = 0;
  friend bool operator==(const GqlMutationChangeCounts&, const GqlMutationChangeCounts&) = default;
};
GqlMutationChangeCounts gql_mutation_change_counts(const GqlMutationState& state);

// "GQL mutation {} exceeded: attempted {}, cap {}".
EngineError gql_mutation_limit_error(std::string_view name, std::uint64_t attempted, std::uint64_t cap);

}  // namespace velvaroot
