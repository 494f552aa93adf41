// The operation loop of a mutation statement and the comparison of its created identities with the store.
#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "common/label_names.hpp"
#include "common/saturating.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"
#include "engine/txn/write_txn.hpp"
#include "gql/exec/mutation_create_ops.hpp"
#include "gql/exec/mutation_delete.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "gql/exec/mutation_merge.hpp"
#include "gql/exec/mutation_staging.hpp"

namespace velvaroot {
namespace {

// Everything the operations share for one statement besides the working state itself.
struct LoopContext {
  // Every member but the last two is a reference, so the context must not outlive the plan,
  // parameters, transaction or evaluator it was built from.
  const GqlMutationPlan& plan;
  const GqlParamMap& params;
  const WriteTxn& txn;
  const GqlMutationActionEvaluator& evaluate;
  bool edge_uniqueness = false;
  std::int64_t now_ms = 0;
};

// Runs one operation over all rows, applying each row in order and stopping at the first failure;
// the state it leaves behind is then partial and the caller abandons it.
Status apply_op(const GqlMutationOp& op, std::vector<GqlMutationInputRow>& rows, const LoopContext& loop,
                GqlCreateEdgeTriples& triples, GqlMergeOverlay& overlay, GqlMutationState& state) {
  return std::visit(
      [&](const auto& o) -> Status {
        using O = std::decay_t<decltype(o)>;
        // Rows outer, paths inner: the row index r and path index p go into the local names of
        // created elements, keeping them distinct across rows.
        if constexpr (std::is_same_v<O, GqlMutationCreate>) {
          for (std::uint64_t r = 0; r < rows.size(); ++r) {
            for (std::uint64_t p = 0; p < o.paths.size(); ++p) {
              if (auto made = gql_apply_create_path(o.paths[p], p, rows[r], r, loop.plan.aliases, loop.edge_uniqueness,
                                                    loop.now_ms, triples, state);
                  !made) {
                return made;
              }
            }
          }
          return {};
        } else if constexpr (std::is_same_v<O, GqlMutationMerge>) {
          const GqlMergeContext context{loop.plan,     loop.params, loop.txn,
                                        loop.evaluate, loop.now_ms, loop.edge_uniqueness};
          if (const auto* node = std::get_if<GqlMergeNodeTarget>(&o.target)) {
            return gql_merge_node(o, *node, rows, context, overlay, state);
          }
          return gql_merge_relationship(o, std::get<GqlMergeRelationshipTarget>(o.target), rows, context, overlay,
                                        state);
        } else if constexpr (std::is_same_v<O, GqlMutationSet>) {
          for (auto& row : rows) {
            if (auto applied = gql_apply_set_items(o.items, row, loop.plan, loop.evaluate, state); !applied) {
              return applied;
            }
          }
          return {};
        } else if constexpr (std::is_same_v<O, GqlMutationRemove>) {
          for (auto& row : rows) {
            if (auto applied = gql_apply_remove_items(o.items, row, state); !applied) return applied;
          }
          return {};
        } else {
          for (auto& row : rows) {
            if (auto collected = gql_collect_delete_targets(op, row, state); !collected) return collected;
          }
          return {};
        }
      },
      op);
}

}  // namespace

GqlMutationActionEvaluator gql_mutation_state_evaluator(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                        const GqlMutationState& state) {
  // Captures the plan, parameters and state by reference, so the callable must not outlive them;
  // each call sees whatever has been created or staged up to that moment.
  return [&plan, &params, &state](const GqlMutationExpr& entry, const GqlMutationInputRow& row) -> Result<GqlValue> {
    GqlMutationReturnContext context;
    context.created_nodes = &state.created_nodes;
    context.created_edges = &state.created_edges;
    context.plan = &plan;
    context.row = &row;
    context.staged_nodes = &state.node_targets;
    context.staged_edges = &state.edge_targets;
    return gql_mutation_eval_expr(entry.source, params, context);
  };
}

Result<GqlMutationStaging> gql_apply_mutation_ops(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                  std::vector<GqlMutationInputRow> rows, const WriteTxn& txn,
                                                  bool edge_uniqueness, std::uint64_t max_mutation_ops,
                                                  std::int64_t now_ms, const GqlMutationActionEvaluator& evaluate) {
  // Every store lookup below uses the transaction's snapshot.
  const ReadView& snapshot = *txn.snapshot();
  GqlMutationState state;
  state.max_mutation_ops = max_mutation_ops;
  // Preloading returns a count that becomes the base of db_hits.
  auto preloaded = gql_preload_mutation_targets(plan, rows, snapshot, state);
  if (!preloaded) return fail(std::move(preloaded.error()));

  // A caller-supplied evaluator wins; otherwise one is built over this function's own `state`.
  // When unused, `own` stays empty.
  const GqlMutationActionEvaluator own =
      evaluate ? GqlMutationActionEvaluator{} : gql_mutation_state_evaluator(plan, params, state);
  const LoopContext loop{plan, params, txn, evaluate ? evaluate : own, edge_uniqueness, now_ms};
  GqlCreateEdgeTriples triples;
  GqlMergeOverlay overlay;
  // Operations run in plan order, each over every row, so a later operation sees the effects of
  // earlier ones.
  for (const auto& op : plan.ops) {
    if (auto applied = apply_op(op, rows, loop, triples, overlay, state); !applied)
      return fail(std::move(applied.error()));
  }

  GqlMutationStaging staging;
  // Besides checking, this fills created_node_keys for the store collision check in
  // gql_check_create_targets.
  if (auto checked = gql_check_mutation_results(state, staging.created_node_keys); !checked) {
    return fail(std::move(checked.error()));
  }
  // Cascades run only after the results pass their checks.
  if (auto cascaded = gql_cascade_deletes(snapshot, state); !cascaded) return fail(std::move(cascaded.error()));

  staging.counts = gql_mutation_change_counts(state);
  staging.mutation_rows = gql_mark_affected_rows(rows, state);
  // Created records come first in staged_ops; delete intents are appended after them.
  staging.staged_ops = gql_stage_created_records(state.created_nodes, state.created_edges);
  auto deletes = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
  if (!deletes) return fail(std::move(deletes.error()));
  staging.staged_ops.reserve(staging.staged_ops.size() + deletes->size());
  for (auto& intent : *deletes) staging.staged_ops.push_back(std::move(intent));
  auto updates = gql_collect_target_replacements(state);
  if (!updates) return fail(std::move(updates.error()));
  // The operation total includes the collected updates and can itself fail.
  auto total = gql_mutation_op_total(state, updates->size());
  if (!total) return fail(std::move(total.error()));

  staging.mutation_ops = *total;
  // db_hits saturates rather than wraps: preloaded lookups plus existing nodes and edges deleted
  // plus overlay lookups.
  std::uint64_t hits = *preloaded;
  hits = saturating::add(hits, state.deletes.existing_nodes.size());
  hits = saturating::add(hits, state.deletes.existing_edges.size());
  staging.db_hits = saturating::add(hits, overlay.lookups);
  staging.rows = std::move(rows);
  staging.updates = std::move(*updates);
  // The state is moved from from here on, so every count above had to be taken first.
  staging.created_nodes = std::move(state.created_nodes);
  staging.created_edges = std::move(state.created_edges);
  staging.staged_nodes = std::move(state.node_targets);
  staging.staged_edges = std::move(state.edge_targets);
  staging.existing_endpoint_triples = std::move(triples.existing_endpoints);
  return staging;
}

// Checks created node keys and edge triples against the store as of the snapshot's published
// sequence.
Status gql_check_create_targets(const ReadView& snapshot, bool txn_closed, const GqlMutationStaging& staging,
                                bool edge_uniqueness) {
  if (txn_closed) return fail(EngineError::txn_closed());
  const SourceList sources = SourceList::of_view(snapshot, snapshot.published_seq());

  // A label the catalogue does not know cannot collide, so its pairs never reach the store.
  std::vector<NodeKeyRequest> node_batch;
  // Parallel to node_batch so a hit at index i can name its label and key; the results are read
  // index by index against it.
  std::vector<const std::pair<std::string, std::string>*> node_names;
  for (const auto& pair : staging.created_node_keys) {
    auto id = node_label_id_lookup(*snapshot.labels, pair.first);
    if (!id) return fail(std::move(id.error()));
    // An unknown label gives no id and the pair is skipped.
    if (!*id) continue;
    node_batch.push_back(NodeKeyRequest{**id, pair.second});
    node_names.push_back(&pair);
  }
  if (!node_batch.empty()) {
    auto found = sources.nodes_by_keys(node_batch);
    if (!found) return fail(std::move(found.error()));
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (!(*found)[i]) continue;
      // The first key already in the store fails the whole statement.
      return fail(EngineError::invalid_operation(
          fmt::format("GQL CREATE node target ({}, {}) already exists", node_names[i]->first, node_names[i]->second)));
    }
  }

  if (!edge_uniqueness) return {};
  std::vector<EdgeTripleKey> edge_batch;
  std::vector<const std::tuple<NodeId, NodeId, std::string>*> edge_names;
  // These triples were recorded only for edges whose two endpoints are existing ids and only under
  // edge uniqueness; edges touching new nodes cannot collide with the store.
  for (const auto& triple : staging.existing_endpoint_triples) {
    auto id = lookup_label_token_id(snapshot.labels->edge_labels, std::get<2>(triple));
    if (!id) return fail(std::move(id.error()));
    if (!*id) continue;
    edge_batch.push_back(EdgeTripleKey{std::get<0>(triple), std::get<1>(triple), **id});
    edge_names.push_back(&triple);
  }
  if (edge_batch.empty()) return {};
  auto found = sources.edges_by_triples(edge_batch);
  if (!found) return fail(std::move(found.error()));
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (!(*found)[i]) continue;
    const auto& [from, to, label] = *edge_names[i];
    return fail(EngineError::invalid_operation(
        fmt::format("GQL CREATE edge target ({}, {}, {}) already exists", from, to, label)));
  }
  return {};
}

}  // namespace velvaroot
