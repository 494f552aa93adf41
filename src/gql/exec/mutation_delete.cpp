// Delete targets of a mutation statement and the cascade of its node deletions.
#include "gql/exec/mutation_delete.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "common/saturating.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {
namespace {

// Returned by gql_collect_delete_targets when a resolved target's kind disagrees with the clause,
// that is, a node under plain DELETE or an edge under DETACH DELETE; semantic validation is
// expected to have refused both already.
EngineError incompatible_kind() {
  return EngineError::invalid_operation(
      "GQL delete target kind passed semantic validation but was incompatible at execution");
}

// Resolves one target in the row: the target, none for a null binding (counted), or the error.
Result<std::optional<GqlMutationTarget>> resolve_delete_target(const GqlDeleteTarget& target,
                                                               const GqlMutationInputRow& row,
                                                               GqlMutationState& state) {
  const std::string& alias = target.alias;
  switch (target.kind) {
    case GqlAliasKind::Path:
      return fail(EngineError::invalid_operation("path aliases are not mutation targets"));
    case GqlAliasKind::Scalar:
      return fail(EngineError::invalid_operation("scalar aliases are not mutation targets"));
    case GqlAliasKind::Node: {
      // A name that CREATE bound in this row is looked up before the read-part bindings, so a
      // created alias shadows a matched alias of the same name.
      if (auto created = row.created_node_aliases.find(alias); created != row.created_node_aliases.end()) {
        return std::optional(GqlMutationTarget::created_node(created->second));
      }
      auto bound = row.matched_nodes.find(alias);
      if (bound == row.matched_nodes.end()) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL DELETE node target alias '{}' was not materialized", alias)));
      }
      // The alias is bound, but its optional value is empty when an optional match found nothing;
      // break leaves the switch and falls through to the null-target count below.
      if (!bound->second) break;
      return std::optional(GqlMutationTarget::existing_node(*bound->second));
    }
    case GqlAliasKind::Edge: {
      if (auto created = row.created_edge_aliases.find(alias); created != row.created_edge_aliases.end()) {
        return std::optional(GqlMutationTarget::created_edge(created->second));
      }
      auto bound = row.matched_edges.find(alias);
      if (bound == row.matched_edges.end()) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL DELETE edge target alias '{}' was not materialized", alias)));
      }
      if (!bound->second) break;
      return std::optional(GqlMutationTarget::existing_edge(*bound->second));
    }
  }
  // Reached only through the two breaks above. The skipped target is counted, and an empty
  // optional is returned, which the caller skips without error.
  ++state.book.null_targets;
  return std::optional<GqlMutationTarget>{};
}

// Adds `value` to `set`, taking one operation step first when it is new there.
template <class T>
Status add_counted(std::set<T>& set, T value, GqlMutationState& state) {
  // A target already in the set costs nothing, so DELETE x, x, or the same element reached from
  // several rows, is one entry and one step.
  if (set.contains(value)) return {};
  // The step is taken before the insert, so when the cap is crossed the set is left unchanged and
  // the cap's error is returned.
  if (auto counted = gql_mutation_count_op(state); !counted) return counted;
  set.insert(value);
  return {};
}

}  // namespace

Status gql_collect_delete_targets(const GqlMutationOp& op, GqlMutationInputRow& row, GqlMutationState& state) {
  const auto* del = std::get_if<GqlMutationDelete>(&op);
  if (del == nullptr) {
    return fail(EngineError::invalid_operation("GQL delete materialization received a non-delete clause"));
  }
  using K = GqlMutationTarget::Kind;
  auto& sets = state.deletes;
  for (const auto& target : del->targets) {
    auto resolved = resolve_delete_target(target, row, state);
    if (!resolved) return fail(std::move(resolved.error()));
    if (!*resolved) continue;
    const GqlMutationTarget t = **resolved;
    // Every occurrence is counted here, duplicates included, unlike the operation steps, which
    // count distinct targets only.
    ++state.book.reference_counts[t];
    const bool node = t.kind == K::CreatedNode || t.kind == K::ExistingNode;
    // For example, DETACH DELETE of an edge gives node=false and detach=true, which fails; DELETE
    // of a node gives true against false, which also fails.
    if (node != del->detach) return fail(incompatible_kind());
    Status added;
    switch (t.kind) {
      case K::ExistingNode:
        added = add_counted(sets.existing_nodes, t.number, state);
        break;
      case K::CreatedNode:
        added = add_counted(sets.created_nodes, t.number, state);
        break;
      case K::ExistingEdge:
        added = add_counted(sets.existing_edges, t.number, state);
        break;
      case K::CreatedEdge:
        added = add_counted(sets.created_edges, t.number, state);
        break;
    }
    if (!added) return added;
  }
  return {};
}

Status gql_cascade_deletes(const ReadView& snapshot, GqlMutationState& state) {
  auto& sets = state.deletes;
  // Until this step the edge sets hold only what DELETE named; an edge met here is merged into them, and
  // costs an operation only when DELETE had not named it already.
  std::set<TxnLocalRef> deleted_locals;
  // Created-node indexes are turned into their transaction-local refs, because created edges name
  // their endpoints by ref. An index outside the created list adds nothing.
  for (const std::uint64_t index : sets.created_nodes) {
    if (index < state.created_nodes.size()) deleted_locals.insert(state.created_nodes[index].local);
  }
  // An endpoint is either a stored id, checked against the existing-node deletes, or a local ref,
  // checked against the deleted created nodes; any other form counts as not deleted.
  const auto endpoint_deleted = [&](const TxnNodeRef& ref) {
    if (const NodeId* id = ref.as_id()) return sets.existing_nodes.contains(*id);
    if (const TxnLocalRef* local = ref.as_local()) return deleted_locals.contains(*local);
    return false;
  };
  if (!sets.existing_nodes.empty() || !deleted_locals.empty()) {
    for (std::uint64_t i = 0; i < state.created_edges.size(); ++i) {
      const GqlCreatedEdge& edge = state.created_edges[i];
      if (!endpoint_deleted(edge.from) && !endpoint_deleted(edge.to)) continue;
      // The edge is marked as detached even when DELETE named it too. add_counted below charges a
      // step only if DELETE had not named it.
      sets.detached_created_edges.insert(i);
      ++state.book.reference_counts[GqlMutationTarget::created_edge(i)];
      if (auto added = add_counted(sets.created_edges, i, state); !added) return added;
    }
  }
  if (sets.existing_nodes.empty()) return {};

  // Never read more edges than the cap can still take: the edges DELETE already named are free, and one
  // more tells that the cap is crossed.
  const std::uint64_t left = state.max_mutation_ops > state.op_count ? state.max_mutation_ops - state.op_count : 0;
  // Example: left 3 with 2 named existing edges gives a limit of 6. The 2 named edges are free, 3
  // new edges fit, and a sixth edge proves that the cap is crossed, so add_counted fails on it.
  const std::uint64_t limit =
      saturating::add(saturating::add(left, sets.existing_edges.size()), 1);
  const std::vector<NodeId> nodes(sets.existing_nodes.begin(), sets.existing_nodes.end());
  auto incident = SourceList::of_view(snapshot, snapshot.published_seq())
                      .incident_edges_of_nodes(nodes, Direction::Both, std::nullopt, limit);
  if (!incident) return fail(std::move(incident.error()));
  for (const EdgeId id : *incident) {
    // An edge can be returned more than once, for example when both of its endpoints are deleted.
    // Only its first sighting may cost a step, but every sighting adds to its reference count.
    const bool first = sets.detached_existing_edges.insert(id).second;
    ++state.book.reference_counts[GqlMutationTarget::existing_edge(id)];
    if (!first) continue;
    if (auto added = add_counted(sets.existing_edges, id, state); !added) return added;
  }
  return {};
}

}  // namespace velvaroot
