/*
 * Turns stored node and edge schemas, their property rules and schema violations into nested
 * GqlValue maps, and packs whole schemas into result rows. Every map is built through map_of, and
 * the small helpers supply the leaves: an unset optional becomes Null, an enum becomes its
 * keyword, and an unsigned number becomes a tagged uint map. gql_schema_value_to_gql renders a
 * PropValue by its kind, recursing into arrays and maps. The node, edge and violation renderers
 * share these helpers, and the row builders call the two schema renderers once per schema, in list
 * order.
 */
#include "gql/ddl/schema_render.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace velvaroot {

namespace {

// GqlValueMap keeps its keys in byte order, which is the order every rendered map shows.
GqlValue map_of(std::initializer_list<std::pair<const char*, GqlValue>> entries) {
  // Entries are added one by one with emplace, so the order of the initializer list does not
  // decide the rendered order.
  GqlValueMap out;
  for (const auto& [key, value] : entries) out.emplace(key, value);
  return GqlValue(std::move(out));
}

// An unset count renders as Null, not as zero, so a shown schema can tell "no limit" from a limit
// of 0.
GqlValue opt_uint(const std::optional<std::uint64_t>& value) {
  return value ? GqlValue(*value) : GqlValue();
}
// A 32-bit count is widened to 64 bits, so it renders the same way as the 64-bit counts.
GqlValue opt_uint(const std::optional<std::uint32_t>& value) {
  return value ? GqlValue(static_cast<std::uint64_t>(*value)) : GqlValue();
}
GqlValue opt_int(const std::optional<std::int64_t>& value) {
  return value ? GqlValue(*value) : GqlValue();
}

// Label name lists render as a list of strings in their stored order; an empty vector gives an
// empty list.
GqlValue texts(const std::vector<std::string>& values) {
  GqlValueList out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return GqlValue(std::move(out));
}

// Optional, and any value not matched by a case, falls through the break to "optional" after the
// switch.
const char* presence_text(SchemaPresence presence) noexcept {
  switch (presence) {
    case SchemaPresence::Required:
      return "required";
    case SchemaPresence::Forbidden:
      return "forbidden";
    case SchemaPresence::Optional:
      break;
  }
  return "optional";
}

// The table is indexed by the enumerator's numeric value, so its names must follow the order in
// which SchemaValueType is declared; for example index 2 reads "uint". Any index past the nine
// names renders as "map".
const char* type_text(SchemaValueType type) noexcept {
  static constexpr const char* kNames[] = {"bool", "int", "uint", "float", "number", "string", "bytes", "array", "map"};
  const auto index = static_cast<std::size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "map";
}

// Only Reject renders as "reject"; every other mode renders as "allow".
GqlValue additional_text(AdditionalPropertiesMode mode) {
  return GqlValue(std::string(mode == AdditionalPropertiesMode::Reject ? "reject" : "allow"));
}

// A bound's value goes through gql_schema_value_to_gql, so an unsigned bound comes out tagged,
// e.g. {inclusive: true, value: {type: "uint", value: "10"}}.
GqlValue bound_map(const std::optional<SchemaNumericBound>& bound) {
  if (!bound) return GqlValue();
  return map_of({{"inclusive", GqlValue(bound->inclusive)}, {"value", gql_schema_value_to_gql(bound->value)}});
}

// Type keywords and enum values keep the rule's stored order; an empty list renders as an empty
// list rather than Null.
GqlValue property_map(const PropertySchemaRule& rule) {
  GqlValueList types;
  types.reserve(rule.types.size());
  for (const SchemaValueType type : rule.types) types.emplace_back(std::string(type_text(type)));
  GqlValueList enums;
  enums.reserve(rule.enum_values.size());
  for (const PropValue& value : rule.enum_values) enums.push_back(gql_schema_value_to_gql(value));
  return map_of({{"array_max_items", opt_uint(rule.array_max_items)},
                 {"array_min_items", opt_uint(rule.array_min_items)},
                 {"bytes_max_len", opt_uint(rule.bytes_max_len)},
                 {"bytes_min_len", opt_uint(rule.bytes_min_len)},
                 {"enum_values", GqlValue(std::move(enums))},
                 {"map_max_entries", opt_uint(rule.map_max_entries)},
                 {"map_min_entries", opt_uint(rule.map_min_entries)},
                 {"nullable", GqlValue(rule.nullable)},
                 {"numeric_max", bound_map(rule.numeric_max)},
                 {"numeric_min", bound_map(rule.numeric_min)},
                 {"required", GqlValue(rule.required)},
                 {"string_max_bytes", opt_uint(rule.string_max_bytes)},
                 {"string_min_bytes", opt_uint(rule.string_min_bytes)},
                 {"types", GqlValue(std::move(types))}});
}

}  // namespace

// The number is written as decimal text, e.g. 42 becomes {type: "uint", value: "42"}, which is the
// form the tagged uint parsing of schema maps reads back.
GqlValue gql_tagged_uint_value(std::uint64_t value) {
  return map_of({{"type", GqlValue(std::string("uint"))}, {"value", GqlValue(std::to_string(value))}});
}

// Bytes render as a tagged list with one Int per octet, so the bytes 0x01 0xFF become {type:
// "bytes", value: [1, 255]}; maps and arrays recurse per element.
GqlValue gql_schema_value_to_gql(const PropValue& value) {
  switch (value.kind()) {
    case PropKind::Null:
      return GqlValue();
    case PropKind::Bool:
      return GqlValue(value.as_bool());
    case PropKind::Int:
      return GqlValue(value.as_int());
    case PropKind::UInt:
      return gql_tagged_uint_value(value.as_uint());
    case PropKind::Float:
      return GqlValue(value.as_float());
    case PropKind::String:
      return GqlValue(value.as_string());
    case PropKind::Bytes: {
      GqlValueList octets;
      octets.reserve(value.as_bytes().size());
      for (const std::uint8_t b : value.as_bytes()) octets.emplace_back(static_cast<std::int64_t>(b));
      return map_of({{"type", GqlValue(std::string("bytes"))}, {"value", GqlValue(std::move(octets))}});
    }
    case PropKind::Array: {
      GqlValueList items;
      items.reserve(value.as_array().size());
      for (const PropValue& item : value.as_array()) items.push_back(gql_schema_value_to_gql(item));
      return GqlValue(std::move(items));
    }
    case PropKind::Map: {
      GqlValueMap out;
      for (const PropMapEntry& entry : value.as_map()) out.emplace(entry.key, gql_schema_value_to_gql(entry.value));
      return GqlValue(std::move(out));
    }
  }
  // Reached only for a kind that no case handles; such a value renders as Null.
  return GqlValue();
}

// One entry per property name, each holding that property's rule map; no properties gives an empty
// Map.
GqlValue gql_property_schemas_to_map(const PropertySchemaMap& properties) {
  GqlValueMap out;
  for (const auto& [name, rule] : properties) out.emplace(name, property_map(rule));
  return GqlValue(std::move(out));
}

GqlValue gql_numeric_field_schema_to_map(const std::optional<NumericFieldSchemaRule>& rule) {
  if (!rule) return GqlValue();
  return map_of({{"finite", GqlValue(rule->finite)}, {"max", bound_map(rule->max)}, {"min", bound_map(rule->min)}});
}

// Both endpoint-style rule types expose all_of, any_of and none_of, so one template renders
// either.
template <class Rule>
GqlValue gql_endpoint_rule_to_map(const std::optional<Rule>& rule) {
  if (!rule) return GqlValue();
  return map_of({{"all_of", texts(rule->all_of)}, {"any_of", texts(rule->any_of)}, {"none_of", texts(rule->none_of)}});
}
// These explicit instantiations let other files call the template, which is declared in the
// header, for these two rule types.
template GqlValue gql_endpoint_rule_to_map<EndpointLabelRule>(const std::optional<EndpointLabelRule>&);
template GqlValue gql_endpoint_rule_to_map<NodeLabelConstraintRule>(const std::optional<NodeLabelConstraintRule>&);

// Each optional sub-rule that is absent stays a default GqlValue, which is Null, so the schema map
// always carries all seven keys.
GqlValue gql_node_schema_to_map(const NodeSchema& schema) {
  GqlValue dense;
  if (schema.dense_vector) {
    dense = map_of({{"dimension", opt_uint(schema.dense_vector->dimension)},
                    {"presence", GqlValue(std::string(presence_text(schema.dense_vector->presence)))}});
  }
  GqlValue key;
  if (schema.key) {
    key = map_of({{"enum_values", texts(schema.key->enum_values)},
                  {"max_bytes", opt_uint(schema.key->max_bytes)},
                  {"min_bytes", opt_uint(schema.key->min_bytes)}});
  }
  GqlValue sparse;
  if (schema.sparse_vector) {
    const SparseVectorSchemaRule& s = *schema.sparse_vector;
    sparse = map_of({{"max_dimension_id", opt_uint(s.max_dimension_id)},
                     {"max_entries", opt_uint(s.max_entries)},
                     {"min_entries", opt_uint(s.min_entries)},
                     {"presence", GqlValue(std::string(presence_text(s.presence)))}});
  }
  return map_of({{"additional_properties", additional_text(schema.additional_properties)},
                 {"dense_vector", std::move(dense)},
                 {"key", std::move(key)},
                 {"label_constraints", gql_endpoint_rule_to_map(schema.label_constraints)},
                 {"properties", gql_property_schemas_to_map(schema.properties)},
                 {"sparse_vector", std::move(sparse)},
                 {"weight", gql_numeric_field_schema_to_map(schema.weight)}});
}

// Validity times render as plain signed Ints, not tagged, because they are held as int64.
GqlValue gql_edge_schema_to_map(const EdgeSchema& schema) {
  GqlValue validity;
  if (schema.validity) {
    const EdgeValiditySchemaRule& v = *schema.validity;
    validity = map_of({{"allow_open_ended_valid_to", GqlValue(v.allow_open_ended_valid_to)},
                       {"require_valid_from_before_valid_to", GqlValue(v.require_valid_from_before_valid_to)},
                       {"valid_from_max", opt_int(v.valid_from_max)},
                       {"valid_from_min", opt_int(v.valid_from_min)},
                       {"valid_to_max", opt_int(v.valid_to_max)},
                       {"valid_to_min", opt_int(v.valid_to_min)}});
  }
  return map_of({{"additional_properties", additional_text(schema.additional_properties)},
                 {"allow_self_loops", GqlValue(schema.allow_self_loops)},
                 {"from", gql_endpoint_rule_to_map(schema.from)},
                 {"properties", gql_property_schemas_to_map(schema.properties)},
                 {"to", gql_endpoint_rule_to_map(schema.to)},
                 {"validity", std::move(validity)},
                 {"weight", gql_numeric_field_schema_to_map(schema.weight)}});
}

// A target that is not a Node is read as an Edge. Ids are tagged uints, matching
// gql_tagged_uint_value.
GqlValue gql_schema_violation_to_map(const SchemaViolation& violation) {
  GqlValue target;
  if (const auto* node = std::get_if<SchemaViolationTarget::Node>(&violation.target.target)) {
    target = map_of({{"id", gql_tagged_uint_value(node->id)},
                     {"key", GqlValue(node->key)},
                     {"kind", GqlValue(std::string("node"))},
                     {"labels", texts(node->labels)}});
  } else {
    const auto& edge = std::get<SchemaViolationTarget::Edge>(violation.target.target);
    target = map_of({{"from", gql_tagged_uint_value(edge.from_id)},
                     {"id", gql_tagged_uint_value(edge.id)},
                     {"kind", GqlValue(std::string("edge"))},
                     {"label", GqlValue(edge.label)},
                     {"to", gql_tagged_uint_value(edge.to_id)}});
  }
  return map_of(
      {{"message", GqlValue(violation.message)}, {"path", GqlValue(violation.path)}, {"target", std::move(target)}});
}

// The list is taken by value so each label can be moved into its row instead of copied.
std::vector<std::vector<GqlValue>> gql_node_schema_rows(std::vector<NodeSchemaInfo> schemas) {
  std::vector<std::vector<GqlValue>> rows;
  rows.reserve(schemas.size());
  for (NodeSchemaInfo& info : schemas) {
    GqlValue map = gql_node_schema_to_map(info.schema);
    rows.push_back({GqlValue(std::string("node")), GqlValue(std::move(info.label)), std::move(map)});
  }
  return rows;
}

// Same shape as the node rows, with "edge" as the first column.
std::vector<std::vector<GqlValue>> gql_edge_schema_rows(std::vector<EdgeSchemaInfo> schemas) {
  std::vector<std::vector<GqlValue>> rows;
  rows.reserve(schemas.size());
  for (EdgeSchemaInfo& info : schemas) {
    GqlValue map = gql_edge_schema_to_map(info.schema);
    rows.push_back({GqlValue(std::string("edge")), GqlValue(std::move(info.label)), std::move(map)});
  }
  return rows;
}

}  // namespace velvaroot
