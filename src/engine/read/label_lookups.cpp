/*
 * Translates between label names and label ids on the read path. In one direction, request names
 * become catalog ids, and an optional node-label filter resolves to AllNodes, NoNodes or a set of
 * known ids, along with a count of the names the catalog did not know. In the other direction,
 * node and edge records are consumed and rebuilt with label names in place of ids. An edge gets
 * its name either from the catalog or from the label it was looked up under, after its id is
 * checked against that label. The run helper stops at the first record that fails.
 */
#include "engine/read/label_lookups.hpp"

#include <fmt/core.h>

namespace velvaroot {
namespace {

// Moves the props out of `record`, which is left moved-from. `label_name` is taken by value and
// moved into the result.
NamedEdgeRecord named_edge(EdgeRecord&& record, std::string label_name) {
  return NamedEdgeRecord{record.id,         record.from,       record.to,     std::move(label_name),
                         std::move(record.props), record.created_at, record.updated_at, record.weight,
                         record.valid_from, record.valid_to};
}

}  // namespace

Result<std::optional<LabelId>> node_label_id_lookup(const LabelCatalog& catalog, std::string_view name) {
  return lookup_label_token_id(catalog.node_labels, name);
}

Result<NodeLabelFilterResolution> resolve_node_label_filter(const LabelCatalog& catalog,
                                                            const std::optional<NodeLabelFilter>& filter) {
  // With no filter there is nothing to look up, so a value-initialized resolution is returned.
  if (!filter) return NodeLabelFilterResolution{};
  // Validation runs before any lookup, so a malformed name fails the whole resolution instead of
  // being counted as unknown.
  if (auto checked = validate_node_label_names(filter->labels); !checked) return fail(std::move(checked.error()));
  std::vector<LabelId> known;
  known.reserve(filter->labels.size());
  // For example, names ["a","b","zz"] with only zz unknown give known {a,b} and unknown 1. Under
  // Any that becomes Labels over a and b; under All it becomes NoNodes with unknown 1.
  std::uint64_t unknown = 0;
  for (const std::string& name : filter->labels) {
    auto id = node_label_id_lookup(catalog, name);
    // A lookup error aborts the resolution; only a well-formed name the catalog lacks is counted.
    if (!id) return fail(std::move(id.error()));
    if (*id) {
      known.push_back(**id);
    } else {
      ++unknown;
    }
  }
  // The NoNodes value keeps the request's mode and an empty label set.
  const ResolvedNodeLabelFilter no_match{ResolvedNodeLabelFilter::Kind::NoNodes, filter->mode, {}};
  if (known.empty()) return NodeLabelFilterResolution{no_match, unknown};
  // Under All a node would have to carry a label that does not exist.
  if (filter->mode == LabelFilterMode::All && unknown > 0) return NodeLabelFilterResolution{no_match, unknown};
  // Building the set can fail, and that error is returned as it is.
  auto set = NodeLabelSet::from_id_vec(std::move(known));
  if (!set) return fail(std::move(set.error()));
  return NodeLabelFilterResolution{ResolvedNodeLabelFilter::of_labels(filter->mode, *set), unknown};
}

Result<NamedNodeRecord> node_record_materialize(NodeRecord&& record, const LabelCatalog& catalog) {
  // Moving into a local empties the caller's record before anything can fail, so the record is
  // consumed on every path.
  NodeRecord taken = std::move(record);
  auto names = node_record_label_names(taken, catalog);
  if (!names) return fail(std::move(names.error()));
  return NamedNodeRecord{taken.id,
                         std::move(*names),
                         std::move(taken.key),
                         std::move(taken.props),
                         taken.created_at,
                         taken.updated_at,
                         taken.weight,
                         std::move(taken.dense_vector),
                         std::move(taken.sparse_vector)};
}

Result<NamedNodeRecord> node_record_materialize_if_labeled(NodeRecord&& record, LabelId label_id,
                                                           const LabelCatalog& catalog) {
  NodeRecord taken = std::move(record);
  // Checked before any catalog lookup, so a mismatched record costs no name resolution.
  if (!taken.labels.contains(label_id)) {
    return fail(EngineError::invalid_operation(fmt::format("node record {} resolved by label_id {} but found {}",
                                                           taken.id, label_id, taken.labels.debug_repr())));
  }
  return node_record_materialize(std::move(taken), catalog);
}

Result<NamedEdgeRecord> edge_record_materialize(EdgeRecord&& record, const LabelCatalog& catalog) {
  EdgeRecord taken = std::move(record);
  // `name_of` points into the catalog and gives null for an id it cannot name; `*name` is copied
  // into `named_edge`'s by-value parameter.
  const std::string* name = catalog.edge_labels.name_of(taken.label_id);
  if (name == nullptr) {
    return fail(EngineError::invalid_operation(
        fmt::format("edge record {} references missing edge-label label_id {}", taken.id, taken.label_id)));
  }
  return named_edge(std::move(taken), *name);
}

Result<NamedEdgeRecord> named_edge_record_for_label(EdgeRecord&& record, LabelId expected_label_id,
                                                    std::string label_name) {
  EdgeRecord taken = std::move(record);
  if (taken.label_id != expected_label_id) {
    return fail(EngineError::invalid_operation(
        fmt::format("edge record {} resolved by edge label '{}' expected label_id {} but found {}", taken.id,
                    label_name, expected_label_id, taken.label_id)));
  }
  return named_edge(std::move(taken), std::move(label_name));
}

Result<std::vector<NamedEdgeRecord>> collect_edges_with_label_name(std::vector<EdgeRecord>&& records,
                                                                   LabelId expected_label_id,
                                                                   std::string_view label_name) {
  std::vector<EdgeRecord> taken = std::move(records);
  std::vector<NamedEdgeRecord> named;
  named.reserve(taken.size());
  for (EdgeRecord& record : taken) {
    // The name is copied once per record, because `named_edge_record_for_label` takes ownership of
    // the string it is given.
    auto one = named_edge_record_for_label(std::move(record), expected_label_id, std::string(label_name));
    // On failure, the records already named and those not yet reached are both dropped with their
    // vectors.
    if (!one) return fail(std::move(one.error()));
    named.push_back(std::move(*one));
  }
  return named;
}

}  // namespace velvaroot
