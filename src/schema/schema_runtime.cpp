/*
 * Compiles a checked schema catalogue into an immutable SchemaRuntime that holds compiled node and
 * edge schemas keyed by label token, plus summary flags and label sets. compile_schema_runtime
 * validates the catalogue, inverts the name-to-token maps, and compiles each entry. Compiling
 * turns numeric bounds into exact numeric forms, pairs enum values with numeric keys, and sorts
 * and deduplicates label rules. The result is returned as a shared pointer to const. node_schema
 * and edge_schema return nullptr for a label without a schema.
 */
#include "schema/schema_runtime.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace velvaroot {

namespace {

Result<std::optional<CompiledNumericBound>> compile_bound(std::string_view context,
                                                          const std::optional<SchemaNumericBoundManifest>& bound) {
  // An absent bound is a success holding an empty optional. A present bound without an exact
  // numeric form is a ManifestError carrying the "invalid schema manifest: " prefix.
  if (!bound) return std::optional<CompiledNumericBound>();
  const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(bound->value);
  if (!form) {
    return fail(
        EngineError::manifest(fmt::format("invalid schema manifest: {} must be a finite numeric scalar", context)));
  }
  return std::optional<CompiledNumericBound>(CompiledNumericBound{*form, bound->value, bound->inclusive});
}

// min is compiled before max, and the first failure is returned.
Result<std::optional<CompiledNumericRule>> compile_weight(const std::optional<NumericFieldSchemaManifestRule>& rule) {
  if (!rule) return std::optional<CompiledNumericRule>();
  CompiledNumericRule out;
  auto min = compile_bound("schema numeric field min", rule->min);
  if (!min) return fail(std::move(min.error()));
  auto max = compile_bound("schema numeric field max", rule->max);
  if (!max) return fail(std::move(max.error()));
  out.min = std::move(*min);
  out.max = std::move(*max);
  out.finite = rule->finite;
  return std::optional<CompiledNumericRule>(std::move(out));
}

// out and names grow in step, so names[i] is the name of out[i]. Both follow the map's iteration
// order and are appended to, not cleared.
Status compile_properties(const PropertySchemaManifestMap& properties, std::vector<CompiledPropertyRule>& out,
                          std::vector<std::string>& names) {
  out.reserve(properties.size());
  names.reserve(properties.size());
  for (const auto& [name, rule] : properties) {
    CompiledPropertyRule c;
    c.name = name;
    c.required = rule.required;
    c.nullable = rule.nullable;
    c.types = rule.types;
    auto min = compile_bound("schema property numeric_min", rule.numeric_min);
    if (!min) return fail(std::move(min.error()));
    auto max = compile_bound("schema property numeric_max", rule.numeric_max);
    if (!max) return fail(std::move(max.error()));
    c.numeric_min = std::move(*min);
    c.numeric_max = std::move(*max);
    c.string_min_bytes = rule.string_min_bytes;
    c.string_max_bytes = rule.string_max_bytes;
    c.bytes_min_len = rule.bytes_min_len;
    c.bytes_max_len = rule.bytes_max_len;
    c.array_min_items = rule.array_min_items;
    c.array_max_items = rule.array_max_items;
    c.map_min_entries = rule.map_min_entries;
    c.map_max_entries = rule.map_max_entries;
    c.enum_values.reserve(rule.enum_values.size());
    // Each enum value is stored with its exact numeric key, which is empty for a non-numeric
    // value.
    for (const PropValue& value : rule.enum_values) c.enum_values.push_back({value, exact_numeric_key(value)});
    out.push_back(std::move(c));
    names.push_back(name);
  }
  return {};
}

// Returns a copy of the name, or nothing for an unnamed token; the compiled schema then has no
// label_name rather than failing.
std::optional<std::string> name_of(const std::unordered_map<LabelId, std::string>& names, LabelId id) {
  const auto found = names.find(id);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

// Each list is sorted and has repeats removed; for example, {5, 2, 5} becomes {2, 5}.
LabelRuleLists<LabelId> sorted_rule(const LabelRuleLists<LabelId>& rule) {
  LabelRuleLists<LabelId> out = rule;
  for (std::vector<LabelId>* list : {&out.all_of, &out.any_of, &out.none_of}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return out;
}

}  // namespace

ExactNumericKey exact_numeric_key(const PropValue& value) noexcept {
  const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(value);
  // A value without an exact numeric form gets a default-constructed key; otherwise the flag is
  // set alongside the form.
  if (!form) return {};
  return {true, *form};
}

const CompiledNodeSchema* SchemaRuntime::node_schema(LabelId label) const noexcept {
  const auto found = node_schemas.find(label);
  return found == node_schemas.end() ? nullptr : found->second.get();
}

const CompiledEdgeSchema* SchemaRuntime::edge_schema(LabelId label) const noexcept {
  const auto found = edge_schemas.find(label);
  return found == edge_schemas.end() ? nullptr : found->second.get();
}

Result<std::shared_ptr<const SchemaRuntime>> compile_schema_runtime(const SchemaCatalogView& catalog) {
  // Validation runs before anything is built, and its error is returned as is.
  if (Status valid = schema_catalog_validate(catalog); !valid) return fail(std::move(valid.error()));
  auto runtime = std::make_shared<SchemaRuntime>();
  // An empty catalogue returns the default runtime without building token maps, and runtime->empty
  // is cleared only below.
  if (catalog.node_schemas.empty() && catalog.edge_schemas.empty()) return runtime;
  runtime->empty = false;

  std::unordered_map<LabelId, std::string> node_names;
  std::unordered_map<LabelId, std::string> edge_names;
  // The name-to-token maps are inverted so that compiled schemas can carry label names.
  for (const auto& [name, id] : catalog.node_label_tokens) node_names.emplace(id, name);
  for (const auto& [name, id] : catalog.edge_label_tokens) edge_names.emplace(id, name);

  for (const NodeSchemaManifestEntry& e : catalog.node_schemas) {
    auto c = std::make_shared<CompiledNodeSchema>();
    runtime->node_labels_with_schemas.insert(e.label_id);
    // Summary flags are set when any entry has the feature and are never reset.
    if (e.label_constraints) runtime->has_label_constraints = true;
    if (e.additional_properties == AdditionalPropertiesMode::Reject) runtime->node_rejects_additional_properties = true;
    c->label_id = e.label_id;
    c->label_name = name_of(node_names, e.label_id);
    c->schema_id = e.schema_id;
    c->revision = e.revision;
    if (Status ok = compile_properties(e.properties, c->properties, c->property_names); !ok) {
      return fail(std::move(ok.error()));
    }
    c->additional_properties = e.additional_properties;
    c->key = e.key;
    if (e.label_constraints) c->label_constraints = sorted_rule(*e.label_constraints);
    auto weight = compile_weight(e.weight);
    if (!weight) return fail(std::move(weight.error()));
    c->weight = std::move(*weight);
    c->dense_vector = e.dense_vector;
    c->sparse_vector = e.sparse_vector;
    // insert_or_assign makes a later entry for the same label replace the earlier one.
    runtime->node_schemas.insert_or_assign(e.label_id, std::move(c));
  }

  for (const EdgeSchemaManifestEntry& e : catalog.edge_schemas) {
    auto c = std::make_shared<CompiledEdgeSchema>();
    runtime->edge_labels_with_schemas.insert(e.label_id);
    if (e.additional_properties == AdditionalPropertiesMode::Reject) runtime->edge_rejects_additional_properties = true;
    for (const auto* rule : {&e.from, &e.to}) {
      if (!*rule) continue;
      runtime->has_endpoint_rules = true;
      // A label with both from and to rules is pushed twice; the sort and unique pass at the end
      // removes the repeat.
      runtime->edge_labels_with_endpoint_rules.push_back(e.label_id);
      for (const auto* list : {&(*rule)->all_of, &(*rule)->any_of, &(*rule)->none_of}) {
        // Collects every node label token named by any endpoint rule.
        runtime->endpoint_node_labels.insert(list->begin(), list->end());
      }
    }
    c->label_id = e.label_id;
    c->label_name = name_of(edge_names, e.label_id);
    c->schema_id = e.schema_id;
    c->revision = e.revision;
    if (Status ok = compile_properties(e.properties, c->properties, c->property_names); !ok) {
      return fail(std::move(ok.error()));
    }
    c->additional_properties = e.additional_properties;
    c->allow_self_loops = e.allow_self_loops;
    if (e.from) c->from = sorted_rule(*e.from);
    if (e.to) c->to = sorted_rule(*e.to);
    auto weight = compile_weight(e.weight);
    if (!weight) return fail(std::move(weight.error()));
    c->weight = std::move(*weight);
    c->validity = e.validity;
    runtime->edge_schemas.insert_or_assign(e.label_id, std::move(c));
  }

  auto& labels = runtime->edge_labels_with_endpoint_rules;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  // These flags follow the catalogue lists directly, so each one matches whether any node or edge
  // entry exists.
  runtime->has_node_schemas = !catalog.node_schemas.empty();
  runtime->has_edge_schemas = !catalog.edge_schemas.empty();
  return std::shared_ptr<const SchemaRuntime>(std::move(runtime));
}

}  // namespace velvaroot
