// Target resolution within one input row and the one-batch loading of existing targets.
#include "gql/exec/mutation_target.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/label_names.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {
namespace {

// Adds `id` to `order` only when the set insertion is new, so `order` keeps first-touch order
// without duplicates. For example, touching 7, 3 and then 7 again leaves `order` as [7, 3].
template <class Id>
void touch(Id id, std::set<Id>& set, std::vector<Id>& order) {
  if (set.insert(id).second) order.push_back(id);
}

}  // namespace

// The lookup order is fixed: the created aliases of the row, then its read-part bindings. A
// missing alias fails. A null binding returns no target. Otherwise the existing id is recorded as
// touched, and every returned target bumps its reference count in `book`.
Result<std::optional<GqlMutationTarget>> gql_resolve_mutation_target_alias(const GqlMutationInputRow& row,
                                                                           std::string_view alias, GqlAliasKind kind,
                                                                           GqlMutationTargetBook& book) {
  std::optional<GqlMutationTarget> target;
  switch (kind) {
    case GqlAliasKind::Path:
      // Path and scalar kinds fail before any lookup, so `book` is left unchanged on these errors.
      return fail(EngineError::invalid_operation("path aliases are not scalar mutation targets"));
    case GqlAliasKind::Scalar:
      return fail(EngineError::invalid_operation("scalar aliases are not mutation targets"));
    case GqlAliasKind::Edge: {
      // Created targets index the row's created lists and have no stored record to load, so they
      // are not added to the touched lists.
      if (auto created = row.created_edge_aliases.find(alias); created != row.created_edge_aliases.end()) {
        target = GqlMutationTarget::created_edge(created->second);
        break;
      }
      auto bound = row.matched_edges.find(alias);
      if (bound == row.matched_edges.end()) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL mutation edge target alias '{}' was not materialized", alias)));
      }
      // A present but empty binding only increments `null_targets`. It adds no reference count and
      // no touched id.
      if (!bound->second) {
        ++book.null_targets;
        return std::optional<GqlMutationTarget>{};
      }
      touch(*bound->second, book.touched_edge_set, book.touched_edges);
      target = GqlMutationTarget::existing_edge(*bound->second);
      break;
    }
    case GqlAliasKind::Node: {
      if (auto created = row.created_node_aliases.find(alias); created != row.created_node_aliases.end()) {
        target = GqlMutationTarget::created_node(created->second);
        break;
      }
      auto bound = row.matched_nodes.find(alias);
      if (bound == row.matched_nodes.end()) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL mutation node target alias '{}' was not materialized", alias)));
      }
      if (!bound->second) {
        ++book.null_targets;
        return std::optional<GqlMutationTarget>{};
      }
      touch(*bound->second, book.touched_node_set, book.touched_nodes);
      target = GqlMutationTarget::existing_node(*bound->second);
      break;
    }
  }
  // Every case that leaves the switch by `break` has set `target`, so the dereference always holds
  // a value. The same node resolved in two rows counts 2.
  ++book.reference_counts[*target];
  return target;
}

// The sorted set is copied into a vector, so the batch result is read by position. The loop reads
// `(*found)[i]` as the record for `ordered[i]`, and the first gap it meets is the smallest missing
// id.
Result<GqlNodeTargets> gql_load_node_targets(const ReadView& snapshot, const std::set<NodeId>& ids) {
  GqlNodeTargets targets;
  // An empty request returns an empty map without building a source list.
  if (ids.empty()) return targets;
  const std::vector<NodeId> ordered(ids.begin(), ids.end());
  auto found = SourceList::of_view(snapshot, snapshot.published_seq()).nodes_by_ids(ordered);
  if (!found) return fail(std::move(found.error()));
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto& record = (*found)[i];
    if (!record) {
      return fail(EngineError::invalid_operation(
          fmt::format("GQL mutation target node {} was not found in the transaction snapshot", ordered[i])));
    }
    auto names = node_record_label_names(*record, *snapshot.labels);
    if (!names) return fail(std::move(names.error()));
    GqlNodeTargetState state;
    // `working` copies the names and fields before the two moves below empty `*names` and
    // `*record`. Reordering these lines would leave the working side empty.
    state.working = GqlNodeWorking{*names, record->props, record->weight, record->dense_vector, record->sparse_vector};
    state.stored_labels = std::move(*names);
    state.stored = std::move(*record);
    // Ids arrive in ascending order, so each insert lands at the end of the map and the hint
    // avoids a full search.
    targets.emplace_hint(targets.end(), ordered[i], std::move(state));
  }
  return targets;
}

// Works like the node loader, except that an edge has one label, looked up by `label_id` in the
// snapshot's edge-label catalogue.
Result<GqlEdgeTargets> gql_load_edge_targets(const ReadView& snapshot, const std::set<EdgeId>& ids) {
  GqlEdgeTargets targets;
  if (ids.empty()) return targets;
  const std::vector<EdgeId> ordered(ids.begin(), ids.end());
  auto found = SourceList::of_view(snapshot, snapshot.published_seq()).edges_by_ids(ordered);
  if (!found) return fail(std::move(found.error()));
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto& record = (*found)[i];
    if (!record) {
      return fail(EngineError::invalid_operation(
          fmt::format("GQL mutation target edge {} was not found in the transaction snapshot", ordered[i])));
    }
    const std::string* label = snapshot.labels->edge_labels.name_of(record->label_id);
    // A label id with no name in the catalogue fails the whole load, and the failure names both
    // the edge and the id.
    if (label == nullptr) {
      return fail(EngineError::invalid_operation(
          fmt::format("edge record {} references missing edge-label label_id {}", ordered[i], record->label_id)));
    }
    GqlEdgeTargetState state;
    // Copies the fields out before `stored` takes the moved record.
    state.working = GqlEdgeWorking{record->props, record->weight, record->valid_from, record->valid_to};
    state.stored_label = *label;
    state.stored = std::move(*record);
    targets.emplace_hint(targets.end(), ordered[i], std::move(state));
  }
  return targets;
}

}  // namespace velvaroot
