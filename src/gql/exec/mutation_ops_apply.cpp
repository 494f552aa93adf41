// REMOVE items, the checks of the final statement-local state, the affected-row flags and the operation
// total of a mutation statement.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "common/saturating.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_lower.hpp"

namespace velvaroot {
namespace {

// Both errors mean a resolved alias names a target the state does not hold: a created index past
// the end of the created vectors, or an existing id missing from the loaded target maps.
EngineError created_target_missing() {
  return EngineError::invalid_operation("GQL created mutation target is missing");
}
EngineError existing_target_missing() {
  return EngineError::invalid_operation("GQL existing mutation target is missing");
}

// Only created targets are recorded per row, so gql_mark_affected_rows can later test whether they
// survived the deletes. Existing targets are judged there by comparing their working and stored
// sides. The `affected` flag set here is provisional and is overwritten by that recomputation.
void mark_target_changed(const GqlMutationTarget &target,
                         GqlMutationInputRow &row) {
  if (target.kind == GqlMutationTarget::Kind::CreatedNode) row.touched_created_nodes.insert(target.number);
  if (target.kind == GqlMutationTarget::Kind::CreatedEdge) row.touched_created_edges.insert(target.number);
  row.affected = true;
}

Status remove_property(const GqlMutationRemoveProperty& item, GqlMutationInputRow& row, GqlMutationState& state) {
  auto target = gql_resolve_mutation_target_alias(row, item.target.name, item.target_kind, state.book);
  if (!target) return fail(std::move(target.error()));
  // A null binding removes nothing and leaves the row unmarked.
  if (!*target) return {};
  const GqlMutationTarget& t = **target;
  PropMap* props = nullptr;
  using K = GqlMutationTarget::Kind;
  switch (t.kind) {
    case K::CreatedNode:
      if (t.number >= state.created_nodes.size())
        return fail(created_target_missing());
      props = &state.created_nodes[t.number].props;
      break;
    case K::CreatedEdge:
      if (t.number >= state.created_edges.size())
        return fail(created_target_missing());
      props = &state.created_edges[t.number].props;
      break;
    // Existing records change only through their working copy; the stored side stays as it was
    // loaded for the change test.
    case K::ExistingNode: {
      auto found = state.node_targets.find(t.number);
      if (found == state.node_targets.end())
        return fail(existing_target_missing());
      props = &found->second.working.props;
      break;
    }
    case K::ExistingEdge: {
      auto found = state.edge_targets.find(t.number);
      if (found == state.edge_targets.end())
        return fail(existing_target_missing());
      props = &found->second.working.props;
      break;
    }
  }
  // erase answers 0 for a key the map lacks, so removing an absent property neither changes nor
  // marks the target.
  if (props->erase(item.key.name))
    mark_target_changed(t, row);
  return {};
}

Status remove_label(const GqlMutationRemoveLabel& item, GqlMutationInputRow& row, GqlMutationState& state) {
  // The item names a node by syntax; an alias that only an edge carries in this row is a misuse.
  const std::string& alias = item.target.name;
  // An alias bound as a node in this row wins even if an edge also carries it; the error fires
  // only when edges alone carry it. An alias unbound in the row falls through to resolution.
  const bool node_named = row.created_node_aliases.contains(alias) || row.matched_nodes.contains(alias);
  if (!node_named && (row.created_edge_aliases.contains(alias) || row.matched_edges.contains(alias))) {
    return fail(EngineError::invalid_operation("REMOVE node labels require a node target"));
  }
  auto target = gql_resolve_mutation_target_alias(row, alias, GqlAliasKind::Node, state.book);
  if (!target) return fail(std::move(target.error()));
  if (!*target) return {};
  const GqlMutationTarget& t = **target;
  auto held = gql_node_target_labels(t, state);
  if (!held) return fail(std::move(held.error()));
  std::vector<std::string>* labels = *held;
  // Labels ["A","A"] with item "A" give a count of 2, equal to the size, so the label is refused.
  // ["A","B"] give 1 of 2 and leave ["B"]. An empty list has a count of 0 and returns before the
  // check.
  const auto present = std::count(labels->begin(), labels->end(), item.label.name);
  if (present == 0) return {};
  if (static_cast<std::size_t>(present) == labels->size()) {
    return fail(EngineError::invalid_operation("cannot remove the last node label"));
  }
  // Removes every occurrence, matching the count tested above.
  std::erase(*labels, item.label.name);
  mark_target_changed(t, row);
  return {};
}

// Strict: equal bounds such as 5 and 5 fail.
bool window_ok(std::int64_t from, std::int64_t to) {
  return from < to;
}

// Adds the id `alias` is bound to in `row`, when the alias is a read-part node or edge alias of the plan.
void note_target(const GqlMutationPlan& plan, const GqlMutationInputRow& row, std::string_view alias,
                 std::optional<GqlAliasKind> kind, GqlMutationTargetIds& ids) {
  auto entry = plan.aliases.find(alias);
  // Aliases the plan created or merged are skipped because their records live in the created
  // vectors. An alias the plan does not list is treated as read-part.
  if (entry != plan.aliases.end() && entry->second.origin != GqlAliasOrigin::ReadPrefix) return;
  // An explicit kind wins; otherwise the plan's kind is used, and Node for an unlisted alias.
  // Other kinds match neither branch and add nothing.
  const GqlAliasKind k = kind ? *kind : (entry != plan.aliases.end() ? entry->second.kind : GqlAliasKind::Node);
  if (k == GqlAliasKind::Node) {
    // A bound entry holding no id is a null binding and adds no id.
    if (auto bound = row.matched_nodes.find(alias); bound != row.matched_nodes.end() && bound->second) {
      ids.nodes.insert(*bound->second);
    }
  } else if (k == GqlAliasKind::Edge) {
    if (auto bound = row.matched_edges.find(alias); bound != row.matched_edges.end() && bound->second) {
      ids.edges.insert(*bound->second);
    }
  }
}

void note_set_items(const GqlMutationPlan& plan, const GqlMutationInputRow& row,
                    const std::vector<GqlMutationSetItem>& items, GqlMutationTargetIds& ids) {
  for (const auto& item : items) {
    std::visit(
        [&](const auto& i) {
          using I = std::decay_t<decltype(i)>;
          // A label item always targets a node; property items carry their own target kind.
          if constexpr (std::is_same_v<I, GqlMutationSetLabel>) {
            note_target(plan, row, i.target.name, GqlAliasKind::Node, ids);
          } else {
            note_target(plan, row, i.target.name, i.target_kind, ids);
          }
        },
        item);
  }
}

}  // namespace

// Stops at the first failing item; items before it keep their effect on the state and the row.
Status gql_apply_remove_items(const std::vector<GqlMutationRemoveItem>& items, GqlMutationInputRow& row,
                              GqlMutationState& state) {
  for (const auto& item : items) {
    Status status = std::visit(
        [&](const auto& i) -> Status {
          using I = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<I, GqlMutationRemoveProperty>) {
            return remove_property(i, row, state);
          } else {
            return remove_label(i, row, state);
          }
        },
        item);
    if (!status) return status;
  }
  return {};
}

// Created edges are checked first, then the working copies of loaded edges, then created node
// keys. A node with labels ["A","B"] and key "k" adds ("A","k") and ("B","k"). A label repeated on
// one node also collides. Pairs already in `created_node_keys` on entry count as duplicates too,
// and on failure the set keeps the pairs added before the collision.
Status gql_check_mutation_results(const GqlMutationState& state, GqlCreatedNodeKeys& created_node_keys) {
  const auto window_error = [] {
    return fail(EngineError::invalid_operation("GQL SET edge validity window requires valid_from < valid_to"));
  };
  for (const auto& edge : state.created_edges) {
    if (!window_ok(edge.valid_from, edge.valid_to)) return window_error();
  }
  for (const auto& [id, edge] : state.edge_targets) {
    if (!window_ok(edge.working.valid_from, edge.working.valid_to)) return window_error();
  }
  for (const auto& node : state.created_nodes) {
    for (const auto& label : node.labels) {
      if (!created_node_keys.emplace(label, node.key).second) {
        return fail(EngineError::invalid_operation(
            fmt::format("duplicate node CREATE target ({}, {}) in one statement", label, node.key)));
      }
    }
  }
  return {};
}

std::uint64_t gql_mark_affected_rows(std::vector<GqlMutationInputRow>& rows, const GqlMutationState& state) {
  const auto& deletes = state.deletes;
  // True when at least one listed index is absent from the deleted set; an empty index set never
  // survives.
  const auto survives = [](const std::set<std::uint64_t>& indexes, const std::set<std::uint64_t>& deleted) {
    return std::any_of(indexes.begin(), indexes.end(), [&](std::uint64_t i) { return !deleted.contains(i); });
  };
  std::uint64_t affected = 0;
  for (auto& row : rows) {
    // A row is affected when a created record it made or touched survives. It is also affected
    // when a bound existing record was deleted or ends up changed, or when a created record its
    // aliases name was deleted. Each loop stops at the first hit.
    bool hit = survives(row.created_node_indexes, deletes.created_nodes) ||
               survives(row.touched_created_nodes, deletes.created_nodes) ||
               survives(row.created_edge_indexes, deletes.created_edges) ||
               survives(row.touched_created_edges, deletes.created_edges);
    for (auto it = row.matched_nodes.begin(); !hit && it != row.matched_nodes.end(); ++it) {
      // Null bindings neither count nor are looked up.
      if (!it->second) continue;
      if (deletes.existing_nodes.contains(*it->second)) hit = true;
      auto found = state.node_targets.find(*it->second);
      if (found != state.node_targets.end() && gql_node_target_changed(found->second)) hit = true;
    }
    for (auto it = row.matched_edges.begin(); !hit && it != row.matched_edges.end(); ++it) {
      if (!it->second) continue;
      if (deletes.existing_edges.contains(*it->second)) hit = true;
      auto found = state.edge_targets.find(*it->second);
      if (found != state.edge_targets.end() && gql_edge_target_changed(found->second)) hit = true;
    }
    // Unlike the survival test above, a deleted created record also makes the row affected, since
    // its creation and deletion were both this row's doing.
    for (auto it = row.created_node_aliases.begin(); !hit && it != row.created_node_aliases.end(); ++it) {
      if (deletes.created_nodes.contains(it->second)) hit = true;
    }
    for (auto it = row.created_edge_aliases.begin(); !hit && it != row.created_edge_aliases.end(); ++it) {
      if (deletes.created_edges.contains(it->second)) hit = true;
    }
    row.affected = hit;
    if (hit) ++affected;
  }
  return affected;
}

Result<std::uint64_t> gql_mutation_op_total(const GqlMutationState& state, std::uint64_t replacements) {
  const auto& d = state.deletes;
  std::uint64_t total = 0;
  // Only the merged delete sets are summed, so a detached edge counts once, as a member of its
  // edge set. For example, 2 created nodes, 1 replacement and 1 deleted existing node total 4;
  // with a cap of 3 this fails with attempted 4, cap 3.
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(state.created_nodes.size()), static_cast<std::uint64_t>(state.created_edges.size()),
        replacements, static_cast<std::uint64_t>(d.existing_nodes.size()),
        static_cast<std::uint64_t>(d.created_nodes.size()), static_cast<std::uint64_t>(d.existing_edges.size()),
        static_cast<std::uint64_t>(d.created_edges.size())}) {
    // Saturating addition keeps an overflowing total at the top of the range, so it still exceeds
    // any smaller cap.
    total = saturating::add(total, part);
  }
  if (total > state.max_mutation_ops) {
    return fail(gql_mutation_limit_error("max_mutation_ops", total, state.max_mutation_ops));
  }
  return total;
}

GqlMutationTargetIds gql_collect_mutation_target_ids(const GqlMutationPlan& plan,
                                                     const std::vector<GqlMutationInputRow>& rows) {
  GqlMutationTargetIds ids;
  // The aliases read by expressions evaluated while the operations run, once for the statement.
  GqlNameSet read_aliases;
  // Read aliases are gathered once from the expressions marked `reads_created_alias` and then
  // checked against every row.
  for (const auto& entry : plan.expressions) {
    if (entry.reads_created_alias) gql_collect_prefix_aliases(plan.aliases, entry.source, read_aliases);
  }
  for (const auto& row : rows) {
    // Only SET, MERGE and REMOVE operations contribute target ids; other operation kinds add none.
    // The id sets drop duplicates across rows and items.
    for (const auto& op : plan.ops) {
      if (const auto* set = std::get_if<GqlMutationSet>(&op)) {
        note_set_items(plan, row, set->items, ids);
      } else if (const auto* merge = std::get_if<GqlMutationMerge>(&op)) {
        note_set_items(plan, row, merge->on_create, ids);
        note_set_items(plan, row, merge->on_match, ids);
      } else if (const auto* remove = std::get_if<GqlMutationRemove>(&op)) {
        for (const auto& item : remove->items) {
          if (const auto* label = std::get_if<GqlMutationRemoveLabel>(&item)) {
            note_target(plan, row, label->target.name, GqlAliasKind::Node, ids);
          } else {
            const auto& property = std::get<GqlMutationRemoveProperty>(item);
            note_target(plan, row, property.target.name, property.target_kind, ids);
          }
        }
      }
    }
    // No kind is passed, so the plan's own kind for each read alias decides between node and edge.
    for (const auto& alias : read_aliases) note_target(plan, row, alias, std::nullopt, ids);
  }
  return ids;
}

Result<std::uint64_t> gql_preload_mutation_targets(const GqlMutationPlan& plan,
                                                   const std::vector<GqlMutationInputRow>& rows,
                                                   const ReadView& snapshot, GqlMutationState& state) {
  const GqlMutationTargetIds ids = gql_collect_mutation_target_ids(plan, rows);
  // Both loads finish before either merge, so a failing load returns with the state's target maps
  // unchanged.
  auto nodes = gql_load_node_targets(snapshot, ids.nodes);
  if (!nodes) return fail(std::move(nodes.error()));
  auto edges = gql_load_edge_targets(snapshot, ids.edges);
  if (!edges) return fail(std::move(edges.error()));
  state.node_targets.merge(*nodes);
  state.edge_targets.merge(*edges);
  // Counts the distinct ids asked for, not the records found.
  return saturating::add(ids.nodes.size(), ids.edges.size());
}

}  // namespace velvaroot
