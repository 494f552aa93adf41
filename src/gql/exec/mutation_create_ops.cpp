// CREATE of one path pattern in one input row.
#include "gql/exec/mutation_create_ops.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "engine/txn/txn_types.hpp"

namespace velvaroot {
namespace {

// `ref` indexes the row's values; an index past the end or an empty slot fails instead of reading
// nothing.
Result<const GraphValue*> row_value(const GqlMutationInputRow& row, std::uint64_t ref) {
  if (ref >= row.values.size() || !row.values[ref]) {
    return fail(EngineError::invalid_operation(
        fmt::format("GQL mutation expression ref #{} is missing from execution row", ref)));
  }
  return &*row.values[ref];
}

// Every property is read by reference from the row and converted; the first failed conversion
// aborts the whole map.
Result<PropMap> create_props(const GqlCreateValues& values, const GqlMutationInputRow& row) {
  PropMap props;
  for (const auto& [name, ref] : values.properties) {
    auto value = row_value(row, ref);
    if (!value) return fail(std::move(value.error()));
    auto converted = gql_value_to_prop_value(**value);
    if (!converted) return fail(std::move(converted.error()));
    props.set(name, std::move(*converted));
  }
  return props;
}

Result<float> create_weight(const std::optional<std::uint64_t>& ref, const GqlMutationInputRow& row,
                            std::string_view field) {
  // An absent weight defaults to 1.0.
  if (!ref) return 1.0f;
  auto value = row_value(row, *ref);
  if (!value) return fail(std::move(value.error()));
  return gql_create_weight_to_f32(**value, field);
}

// An edge's validFrom or validTo: absent gives `fallback`, an Int is taken as is, a UInt only within the
// signed range.
Result<std::int64_t> create_epoch_millis(const std::optional<std::uint64_t>& ref, const GqlMutationInputRow& row,
                                         std::string_view field, std::int64_t fallback) {
  if (!ref) return fallback;
  auto value = row_value(row, *ref);
  if (!value) return fail(std::move(value.error()));
  const GraphValue& v = **value;
  if (v.kind() == GraphValueKind::Int) return v.as<std::int64_t>();
  if (v.kind() == GraphValueKind::UInt) {
    const std::uint64_t u = v.as<std::uint64_t>();
    // Example: a UInt of 9223372036854775808 is one past i64 max and is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(EngineError::invalid_operation(fmt::format("GQL CREATE {} is out of i64 range", field)));
    }
    return static_cast<std::int64_t>(u);
  }
  return fail(
      EngineError::invalid_operation(fmt::format("GQL CREATE {} must be an integer epoch millis value", field)));
}

// The triple key form of a resolved endpoint: CREATE endpoints are existing ids or aliased locals.
GqlMergeEndpointKey endpoint_key(const TxnNodeRef& ref) {
  // Existing ids are keyed by id with the flag false; aliased locals are keyed by alias name, and
  // any other local by its text.
  if (const NodeId* id = ref.as_id()) return GqlMergeEndpointKey{false, *id, {}};
  if (const TxnLocalRef* local = ref.as_local(); local != nullptr && local->is_alias()) {
    return GqlMergeEndpointKey{true, 0, local->alias};
  }
  return GqlMergeEndpointKey{true, 0, txn_node_ref_text(ref)};
}

// A pattern that reuses a read-part node bound to null in this row creates nothing in it.
bool pattern_meets_null(const GqlCreatePath& path, const GqlMutationInputRow& row,
                        const GqlMutationAliasTable& aliases) {
  // A row with no matched nodes has no read part bindings, so it cannot meet a null.
  if (row.matched_nodes.empty()) return false;
  for (const auto& node : path.nodes) {
    if (node.create) continue;
    auto entry = aliases.find(node.alias);
    // Only nodes bound by the read part can be null; nodes created in this statement and unknown
    // aliases are skipped.
    if (entry == aliases.end() || entry->second.origin != GqlAliasOrigin::ReadPrefix) continue;
    auto bound = row.matched_nodes.find(node.alias);
    // Present in the row but empty means the read part bound this alias to null.
    if (bound != row.matched_nodes.end() && !bound->second) return true;
  }
  return false;
}

Status create_node(const GqlCreateNode& node, std::uint64_t path_index, GqlMutationInputRow& row,
                   std::uint64_t row_index, GqlMutationState& state) {
  // The operation is counted before the key is checked, so a node that then fails has still used
  // its place in the budget.
  if (auto counted = gql_mutation_count_op(state); !counted) return counted;
  // Example: row 2, path 0, alias n gives "__gql_create_node_2_0_n", so the same alias in other
  // rows or paths stays distinct.
  std::string local = fmt::format("__gql_create_node_{}_{}_{}", row_index, path_index, node.alias);
  if (!node.values.element_key) {
    return fail(EngineError::invalid_operation("CREATE node requires elementKey metadata"));
  }
  auto key = row_value(row, *node.values.element_key);
  if (!key) return fail(std::move(key.error()));
  // The element key must be a non-empty string; any other kind, or "", fails.
  if ((*key)->kind() != GraphValueKind::String || (*key)->as<std::string>().empty()) {
    return fail(EngineError::invalid_operation("GQL CREATE node key must be a non-empty string"));
  }
  auto weight = create_weight(node.values.weight, row, "node weight");
  if (!weight) return fail(std::move(weight.error()));
  auto props = create_props(node.values, row);
  if (!props) return fail(std::move(props.error()));

  GqlCreatedNode created;
  created.labels.reserve(node.labels.size());
  for (const auto& label : node.labels) created.labels.push_back(label.name);
  created.key = (*key)->as<std::string>();
  created.props = std::move(*props);
  created.weight = *weight;
  created.local = TxnLocalRef::of_alias(std::move(local));
  // The index is the node's position in created_nodes before the push; insert_or_assign lets a
  // later create of the same alias in this row replace the earlier mapping.
  const auto index = static_cast<std::uint64_t>(state.created_nodes.size());
  row.created_node_aliases.insert_or_assign(node.alias, index);
  row.created_node_indexes.insert(index);
  state.created_nodes.push_back(std::move(created));
  return {};
}

Status create_edge(const GqlCreateEdge& edge, std::uint64_t edge_index, std::uint64_t path_index,
                   GqlMutationInputRow& row, std::uint64_t row_index, bool edge_uniqueness, std::int64_t now_ms,
                   GqlCreateEdgeTriples& triples, GqlMutationState& state) {
  auto from = gql_resolve_create_endpoint(row, edge.from, state.created_nodes);
  if (!from) return fail(std::move(from.error()));
  auto to = gql_resolve_create_endpoint(row, edge.to, state.created_nodes);
  if (!to) return fail(std::move(to.error()));
  // A null endpoint creates nothing, and because counting comes later it uses no operation from
  // the budget.
  if (!*from || !*to) return {};

  std::optional<TxnLocalRef> local;
  // Only an aliased edge gets a local name; its edge index keeps two edges in one path apart.
  if (edge.alias) {
    local = TxnLocalRef::of_alias(
        fmt::format("__gql_create_edge_{}_{}_{}_{}", row_index, path_index, edge_index, edge.alias->name));
  }
  if (auto counted = gql_mutation_count_op(state); !counted) return counted;
  auto weight = create_weight(edge.values.weight, row, "edge weight");
  if (!weight) return fail(std::move(weight.error()));
  auto valid_from = create_epoch_millis(edge.values.valid_from, row, "validFrom", now_ms);
  if (!valid_from) return fail(std::move(valid_from.error()));
  // An absent validFrom defaults to now_ms and an absent validTo to i64 max. Example: now_ms 1000
  // with validTo 500 fails the validFrom < validTo check.
  auto valid_to = create_epoch_millis(edge.values.valid_to, row, "validTo", std::numeric_limits<std::int64_t>::max());
  if (!valid_to) return fail(std::move(valid_to.error()));
  if (*valid_from >= *valid_to) {
    return fail(EngineError::invalid_operation("GQL CREATE edge validity window requires validFrom < validTo"));
  }
  auto props = create_props(edge.values, row);
  if (!props) return fail(std::move(props.error()));

  const std::string& label = edge.label.name;
  // Under edge uniqueness a repeated (from, to, label) in one statement fails at once; a triple
  // with two existing ids is also kept for the store check later.
  if (edge_uniqueness) {
    auto key = std::make_tuple(endpoint_key(**from), endpoint_key(**to), label);
    if (!triples.created.insert(std::move(key)).second) {
      return fail(
          EngineError::invalid_operation(fmt::format("duplicate edge CREATE target ({}, {}, {}) in one statement",
                                                     txn_node_ref_text(**from), txn_node_ref_text(**to), label)));
    }
    const NodeId* from_id = (*from)->as_id();
    const NodeId* to_id = (*to)->as_id();
    if (from_id != nullptr && to_id != nullptr) triples.existing_endpoints.emplace(*from_id, *to_id, label);
  }

  GqlCreatedEdge created;
  created.valid_from = *valid_from;
  created.valid_to = *valid_to;
  created.from = std::move(**from);
  created.to = std::move(**to);
  created.label = label;
  created.props = std::move(*props);
  created.weight = *weight;
  created.local = std::move(local);
  // The edge's index is its position in created_edges before the push.
  const auto index = static_cast<std::uint64_t>(state.created_edges.size());
  row.created_edge_indexes.insert(index);
  if (edge.alias) row.created_edge_aliases.insert_or_assign(edge.alias->name, index);
  state.created_edges.push_back(std::move(created));
  return {};
}

}  // namespace

Status gql_apply_create_path(const GqlCreatePath& path, std::uint64_t path_index, GqlMutationInputRow& row,
                             std::uint64_t row_index, const GqlMutationAliasTable& aliases, bool edge_uniqueness,
                             std::int64_t now_ms, GqlCreateEdgeTriples& triples, GqlMutationState& state) {
  // A null read part node skips the whole path in this row, counted as a null target rather than
  // an error.
  if (pattern_meets_null(path, row, aliases)) {
    ++state.book.null_targets;
    return {};
  }
  // Every node is created before any edge, so edges can resolve endpoints to nodes made in this
  // same path.
  for (const auto& node : path.nodes) {
    if (!node.create) continue;
    if (auto made = create_node(node, path_index, row, row_index, state); !made) return made;
  }
  for (std::uint64_t i = 0; i < path.edges.size(); ++i) {
    if (auto made = create_edge(path.edges[i], i, path_index, row, row_index, edge_uniqueness, now_ms, triples, state);
        !made) {
      return made;
    }
  }
  return {};
}

}  // namespace velvaroot
