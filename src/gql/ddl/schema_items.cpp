/*
 * Turns the parsed schema items of a GQL statement into a GraphSchema and then into schema
 * alterations. For each item the label is checked, a repeated node or edge label is refused, the
 * value is resolved through the context, read key by key into a NodeSchema or EdgeSchema, and
 * passed through the matching normalize call. Each key has a small reader that returns an empty
 * optional when the key is absent, so the struct keeps its default; booleans get their defaults
 * from value_or. Every reader returns at the first bad key, so one error stops the whole
 * conversion. gql_graph_schema_to_operations runs on the finished GraphSchema and yields one set
 * alteration per label.
 */
#include "gql/ddl/schema_items.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "common/label_names.hpp"
#include "schema/schema_normalize.hpp"

namespace velvaroot {

namespace {

using Map = GqlSchemaValue::Map;

// These arrays are the key lists handed to gql_schema_map_fields for each kind of map; the node
// and edge lists share only additional_properties, properties and weight.
constexpr std::string_view kNodeKeys[] = {"additional_properties", "properties",   "key", "label_constraints", "weight",
                                          "dense_vector",          "sparse_vector"};
constexpr std::string_view kEdgeKeys[] = {"additional_properties", "properties", "from",    "to",
                                          "allow_self_loops",      "weight",     "validity"};
constexpr std::string_view kStringFieldKeys[] = {"min_bytes", "max_bytes", "enum_values"};
// The order must stay all_of, any_of, none_of, because read_label_lists pairs index k with the
// k-th list of the rule.
constexpr std::string_view kLabelRuleKeys[] = {"all_of", "any_of", "none_of"};
constexpr std::string_view kNumericFieldKeys[] = {"min", "max", "finite"};
// The order is load-bearing: validity() skips index 0 and reads indices 1 to 4 into
// valid_from_min, valid_from_max, valid_to_min and valid_to_max, in that order.
constexpr std::string_view kValidityKeys[] = {
    "require_valid_from_before_valid_to", "valid_from_min", "valid_from_max", "valid_to_min", "valid_to_max",
    "allow_open_ended_valid_to"};
constexpr std::string_view kDenseKeys[] = {"presence", "dimension"};
constexpr std::string_view kSparseKeys[] = {"presence", "min_entries", "max_entries", "max_dimension_id"};
constexpr std::string_view kPropertyKeys[] = {
    "required",         "nullable",         "types",           "numeric_min",   "numeric_max",
    "string_min_bytes", "string_max_bytes", "bytes_min_len",   "bytes_max_len", "array_min_items",
    "array_max_items",  "map_min_entries",  "map_max_entries", "enum_values"};
// Index k must name the same bound as counts[k] in property_rule, so reorder both arrays together
// or the values land in the wrong fields.
constexpr std::string_view kCountKeys[] = {"string_min_bytes", "string_max_bytes", "bytes_min_len",
                                           "bytes_max_len",    "array_min_items",  "array_max_items",
                                           "map_min_entries",  "map_max_entries"};

// Returns a pointer into `fields`, so it is only usable while that map lives; nullptr means the
// key was not written.
const GqlSchemaValue *field_lookup(const GqlSchemaFields &fields,
                                   std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second->value;
}

// A rule key whose null means absent: none for absent or Null, the checked fields of the rule map otherwise.
// `shape_context` names the key in the "must be a map" refusal; `map_context` names the rule map in key
// errors.
Result<std::optional<GqlSchemaFields>> rule_fields(const GqlSchemaValue* value, std::string_view shape_context,
                                                   std::string_view map_context,
                                                   std::span<const std::string_view> keys) {
  // Absent and Null both mean "no rule" here, which differs from additional_properties and
  // presence: an explicit null there is refused as "must be a string".
  if (value == nullptr || value->is_null()) return std::optional<GqlSchemaFields>();
  if (!std::holds_alternative<Map>(value->v)) {
    return fail(gql_schema_value_error(fmt::format("{} must be a map", shape_context), value->span));
  }
  auto fields = gql_schema_map_fields(*value, map_context, keys);
  if (!fields) return fail(std::move(fields.error()));
  return std::optional<GqlSchemaFields>(std::move(*fields));
}

// An absent key means Allow. The match is exact and case-sensitive, so "Reject" or " allow" is
// refused with the written text quoted in the message.
Result<AdditionalPropertiesMode> additional_properties(const GqlSchemaValue* value) {
  if (value == nullptr) return AdditionalPropertiesMode::Allow;
  const auto* text = std::get_if<std::string>(&value->v);
  if (text == nullptr) return fail(gql_schema_value_error("additional_properties must be a string", value->span));
  if (*text == "allow") return AdditionalPropertiesMode::Allow;
  if (*text == "reject") return AdditionalPropertiesMode::Reject;
  return fail(gql_schema_value_error(fmt::format("invalid additional_properties value '{}'", *text), value->span));
}

// An absent presence defaults to Optional. Any other string, for example "Required", is refused as
// an invalid vector presence.
Result<SchemaPresence> presence(const GqlSchemaValue* value) {
  if (value == nullptr) return SchemaPresence::Optional;
  const auto* text = std::get_if<std::string>(&value->v);
  if (text == nullptr) return fail(gql_schema_value_error("presence must be a string", value->span));
  if (*text == "optional") return SchemaPresence::Optional;
  if (*text == "required") return SchemaPresence::Required;
  if (*text == "forbidden") return SchemaPresence::Forbidden;
  return fail(gql_schema_value_error(fmt::format("invalid vector presence '{}'", *text), value->span));
}

template <class Rule>
Status read_label_lists(const GqlSchemaFields& fields, Rule& rule) {
  // An absent key skips its slot and leaves that list as the rule already holds it. A present key
  // replaces the list with the parsed strings.
  std::vector<std::string>* lists[] = {&rule.all_of, &rule.any_of, &rule.none_of};
  for (std::size_t k = 0; k < 3; ++k) {
    const GqlSchemaValue *value = field_lookup(fields, kLabelRuleKeys[k]);
    if (value == nullptr) continue;
    auto names = gql_schema_string_list_field(*value, kLabelRuleKeys[k]);
    if (!names) return fail(std::move(names.error()));
    *lists[k] = std::move(*names);
  }
  return {};
}

template <class Rule>
Result<std::optional<Rule>> label_rule(const GqlSchemaValue* value, std::string_view shape_context,
                                       std::string_view map_context) {
  // This template is instantiated for NodeLabelConstraintRule and EndpointLabelRule, so each of
  // them must expose all_of, any_of and none_of string vectors.
  auto fields = rule_fields(value, shape_context, map_context, kLabelRuleKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<Rule>();
  Rule rule;
  if (Status s = read_label_lists(**fields, rule); !s) return fail(std::move(s.error()));
  return std::optional<Rule>(std::move(rule));
}

Result<std::optional<NumericFieldSchemaRule>> numeric_field(const GqlSchemaValue* value,
                                                            std::string_view shape_context) {
  // min and max are parsed independently and are not compared with each other here. When finite is
  // absent it becomes true.
  auto fields = rule_fields(value, shape_context, "numeric field schema", kNumericFieldKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<NumericFieldSchemaRule>();
  NumericFieldSchemaRule rule;
  if (const GqlSchemaValue *min = field_lookup(**fields, "min")) {
    auto bound = gql_numeric_bound_from_value(*min, "numeric field min");
    if (!bound) return fail(std::move(bound.error()));
    rule.min = std::move(*bound);
  }
  if (const GqlSchemaValue *max = field_lookup(**fields, "max")) {
    auto bound = gql_numeric_bound_from_value(*max, "numeric field max");
    if (!bound) return fail(std::move(bound.error()));
    rule.max = std::move(*bound);
  }
  auto finite = gql_schema_opt_bool_field(**fields, "finite");
  if (!finite) return fail(std::move(finite.error()));
  rule.finite = finite->value_or(true);
  return std::optional<NumericFieldSchemaRule>(std::move(rule));
}

Result<std::optional<StringFieldSchemaRule>> string_field(const GqlSchemaValue* value) {
  // The shape context names the node key because this reader is only used for the node schema's
  // "key" entry.
  auto fields = rule_fields(value, "node schema key", "string field schema", kStringFieldKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<StringFieldSchemaRule>();
  StringFieldSchemaRule rule;
  auto min = gql_schema_opt_u64_field(**fields, "min_bytes");
  if (!min) return fail(std::move(min.error()));
  auto max = gql_schema_opt_u64_field(**fields, "max_bytes");
  if (!max) return fail(std::move(max.error()));
  rule.min_bytes = *min;
  rule.max_bytes = *max;
  if (const GqlSchemaValue *values = field_lookup(**fields, "enum_values")) {
    auto texts = gql_schema_string_list_field(*values, "enum_values");
    if (!texts) return fail(std::move(texts.error()));
    rule.enum_values = std::move(*texts);
  }
  return std::optional<StringFieldSchemaRule>(std::move(rule));
}

Result<std::optional<DenseVectorSchemaRule>> dense_vector(const GqlSchemaValue* value) {
  auto fields = rule_fields(value, "node schema dense_vector", "dense vector schema", kDenseKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<DenseVectorSchemaRule>();
  DenseVectorSchemaRule rule;
  // presence receives nullptr when the key is absent, which yields Optional. An absent dimension
  // stays empty.
  auto p = presence(field_lookup(**fields, "presence"));
  if (!p) return fail(std::move(p.error()));
  rule.presence = *p;
  auto dimension = gql_schema_opt_u64_field(**fields, "dimension");
  if (!dimension) return fail(std::move(dimension.error()));
  rule.dimension = *dimension;
  return std::optional<DenseVectorSchemaRule>(std::move(rule));
}

Result<std::optional<std::uint32_t>> max_dimension_id(const GqlSchemaValue* value) {
  // This accepts a u64, or an i64 that is zero or more. For example, 7 passes, -1 and 1.5 are
  // refused as not non-negative integers, 4294967295 passes, and 4294967296 is refused as not
  // fitting in u32.
  if (value == nullptr || value->is_null()) return std::optional<std::uint32_t>();
  std::optional<std::uint64_t> number;
  if (const auto* u = std::get_if<std::uint64_t>(&value->v)) number = *u;
  if (const auto* i = std::get_if<std::int64_t>(&value->v); i && *i >= 0) number = static_cast<std::uint64_t>(*i);
  if (!number) return fail(gql_schema_value_error("max_dimension_id must be a non-negative integer", value->span));
  if (*number > std::numeric_limits<std::uint32_t>::max()) {
    return fail(gql_schema_value_error("max_dimension_id must fit in u32", value->span));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*number));
}

Result<std::optional<SparseVectorSchemaRule>> sparse_vector(const GqlSchemaValue* value) {
  auto fields = rule_fields(value, "node schema sparse_vector", "sparse vector schema", kSparseKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<SparseVectorSchemaRule>();
  SparseVectorSchemaRule rule;
  // All three counts are read before any is stored, so a later error leaves nothing half-filled in
  // `rule`. min_entries and max_entries are not compared here.
  auto p = presence(field_lookup(**fields, "presence"));
  if (!p) return fail(std::move(p.error()));
  rule.presence = *p;
  auto min = gql_schema_opt_u64_field(**fields, "min_entries");
  if (!min) return fail(std::move(min.error()));
  auto max = gql_schema_opt_u64_field(**fields, "max_entries");
  if (!max) return fail(std::move(max.error()));
  auto id = max_dimension_id(field_lookup(**fields, "max_dimension_id"));
  if (!id) return fail(std::move(id.error()));
  rule.min_entries = *min;
  rule.max_entries = *max;
  rule.max_dimension_id = *id;
  return std::optional<SparseVectorSchemaRule>(std::move(rule));
}

Result<std::optional<EdgeValiditySchemaRule>> validity(const GqlSchemaValue* value) {
  auto fields = rule_fields(value, "edge schema validity", "edge validity schema", kValidityKeys);
  if (!fields) return fail(std::move(fields.error()));
  if (!*fields) return std::optional<EdgeValiditySchemaRule>();
  const GqlSchemaFields& f = **fields;
  EdgeValiditySchemaRule rule;
  auto ordered = gql_schema_opt_bool_field(f, "require_valid_from_before_valid_to");
  if (!ordered) return fail(std::move(ordered.error()));
  // The ordering check defaults to off, while allow_open_ended_valid_to below defaults to on when
  // absent.
  rule.require_valid_from_before_valid_to = ordered->value_or(false);
  std::optional<std::int64_t>* bounds[] = {&rule.valid_from_min, &rule.valid_from_max, &rule.valid_to_min,
                                           &rule.valid_to_max};
  for (std::size_t k = 0; k < 4; ++k) {
    // k + 1 skips "require_valid_from_before_valid_to" at index 0 of kValidityKeys. For example, k
    // = 2 reads "valid_to_min" into rule.valid_to_min.
    auto bound = gql_schema_opt_i64_field(f, kValidityKeys[k + 1]);
    if (!bound) return fail(std::move(bound.error()));
    *bounds[k] = *bound;
  }
  auto open_ended = gql_schema_opt_bool_field(f, "allow_open_ended_valid_to");
  if (!open_ended) return fail(std::move(open_ended.error()));
  rule.allow_open_ended_valid_to = open_ended->value_or(true);
  return std::optional<EdgeValiditySchemaRule>(std::move(rule));
}

Result<PropertySchemaRule> property_rule(const GqlSchemaValue& value) {
  // A property schema must itself be a map. Unlike the rule readers above, null is not treated as
  // absent here, because gql_schema_map_fields is called directly.
  auto fields = gql_schema_map_fields(value, "property schema", kPropertyKeys);
  if (!fields) return fail(std::move(fields.error()));
  const GqlSchemaFields& f = *fields;
  PropertySchemaRule rule;
  auto required = gql_schema_opt_bool_field(f, "required");
  if (!required) return fail(std::move(required.error()));
  auto nullable = gql_schema_opt_bool_field(f, "nullable");
  if (!nullable) return fail(std::move(nullable.error()));
  // The defaults are required = false and nullable = true when the keys are missing.
  rule.required = required->value_or(false);
  rule.nullable = nullable->value_or(true);
  if (const GqlSchemaValue *types = field_lookup(f, "types")) {
    auto names = gql_schema_string_list_field(*types, "types");
    if (!names) return fail(std::move(names.error()));
    rule.types.reserve(names->size());
    for (const std::string& name : *names) {
      // Every type name is checked against the fixed name table, and a bad name reports the span
      // of the whole types list.
      auto type = gql_schema_value_type_from_name(name, types->span);
      if (!type) return fail(std::move(type.error()));
      rule.types.push_back(*type);
    }
  }
  for (const std::string_view key : {std::string_view("numeric_min"), std::string_view("numeric_max")}) {
    const GqlSchemaValue *bound_value = field_lookup(f, key);
    if (bound_value == nullptr) continue;
    auto bound = gql_numeric_bound_from_value(*bound_value, key);
    if (!bound) return fail(std::move(bound.error()));
    (key == "numeric_min" ? rule.numeric_min : rule.numeric_max) = std::move(*bound);
  }
  std::optional<std::uint64_t>* counts[] = {&rule.string_min_bytes, &rule.string_max_bytes, &rule.bytes_min_len,
                                            &rule.bytes_max_len,    &rule.array_min_items,  &rule.array_max_items,
                                            &rule.map_min_entries,  &rule.map_max_entries};
  // Each absent count stays empty. A present count must pass gql_schema_opt_u64_field, or the
  // first failing key is returned.
  for (std::size_t k = 0; k < std::size(kCountKeys); ++k) {
    auto count = gql_schema_opt_u64_field(f, kCountKeys[k]);
    if (!count) return fail(std::move(count.error()));
    *counts[k] = *count;
  }
  if (const GqlSchemaValue *values = field_lookup(f, "enum_values")) {
    // Property enum values may be of any kind, because they are converted to property values,
    // unlike the string-only enum_values of a string field rule.
    const auto* items = std::get_if<GqlSchemaValue::List>(&values->v);
    if (items == nullptr) return fail(gql_schema_value_error("enum_values must be a list", values->span));
    auto props = gql_schema_list_to_props(*items);
    if (!props) return fail(std::move(props.error()));
    rule.enum_values = std::move(*props);
  }
  return rule;
}

Result<NodeSchema> node_schema_from_map(const GqlSchemaValue& value) {
  // Keys are read in a fixed order: additional_properties, properties, key, label_constraints,
  // weight, dense_vector, sparse_vector. That order decides which error is reported when several
  // keys are bad.
  auto fields = gql_schema_map_fields(value, "node schema", kNodeKeys);
  if (!fields) return fail(std::move(fields.error()));
  const GqlSchemaFields& f = *fields;
  NodeSchema schema;
  auto mode = additional_properties(field_lookup(f, "additional_properties"));
  if (!mode) return fail(std::move(mode.error()));
  schema.additional_properties = *mode;
  if (const GqlSchemaValue *properties = field_lookup(f, "properties")) {
    auto map = gql_property_schemas_from_map(*properties);
    if (!map) return fail(std::move(map.error()));
    schema.properties = std::move(*map);
  }
  auto key = string_field(field_lookup(f, "key"));
  if (!key) return fail(std::move(key.error()));
  schema.key = std::move(*key);
  auto labels = label_rule<NodeLabelConstraintRule>(
      field_lookup(f, "label_constraints"), "node schema label_constraints",
      "node label constraint schema");
  if (!labels) return fail(std::move(labels.error()));
  schema.label_constraints = std::move(*labels);
  auto weight = numeric_field(field_lookup(f, "weight"), "node schema weight");
  if (!weight) return fail(std::move(weight.error()));
  schema.weight = std::move(*weight);
  auto dense = dense_vector(field_lookup(f, "dense_vector"));
  if (!dense) return fail(std::move(dense.error()));
  schema.dense_vector = std::move(*dense);
  auto sparse = sparse_vector(field_lookup(f, "sparse_vector"));
  if (!sparse) return fail(std::move(sparse.error()));
  schema.sparse_vector = std::move(*sparse);
  return schema;
}

Result<EdgeSchema> edge_schema_from_map(const GqlSchemaValue& value) {
  // This follows the same pattern as node_schema_from_map, with from/to endpoint rules and
  // validity in place of key, label constraints and vectors.
  auto fields = gql_schema_map_fields(value, "edge schema", kEdgeKeys);
  if (!fields) return fail(std::move(fields.error()));
  const GqlSchemaFields& f = *fields;
  EdgeSchema schema;
  auto mode = additional_properties(field_lookup(f, "additional_properties"));
  if (!mode) return fail(std::move(mode.error()));
  schema.additional_properties = *mode;
  if (const GqlSchemaValue *properties = field_lookup(f, "properties")) {
    auto map = gql_property_schemas_from_map(*properties);
    if (!map) return fail(std::move(map.error()));
    schema.properties = std::move(*map);
  }
  auto from = label_rule<EndpointLabelRule>(
      field_lookup(f, "from"), "edge schema from", "endpoint label schema");
  if (!from) return fail(std::move(from.error()));
  schema.from = std::move(*from);
  auto to = label_rule<EndpointLabelRule>(
      field_lookup(f, "to"), "edge schema to", "endpoint label schema");
  if (!to) return fail(std::move(to.error()));
  schema.to = std::move(*to);
  auto loops = gql_schema_opt_bool_field(f, "allow_self_loops");
  if (!loops) return fail(std::move(loops.error()));
  // Self loops are allowed unless allow_self_loops is written as false.
  schema.allow_self_loops = loops->value_or(true);
  auto weight = numeric_field(field_lookup(f, "weight"), "edge schema weight");
  if (!weight) return fail(std::move(weight.error()));
  schema.weight = std::move(*weight);
  auto valid = validity(field_lookup(f, "validity"));
  if (!valid) return fail(std::move(valid.error()));
  schema.validity = std::move(*valid);
  return schema;
}

// Validation failures of a finished schema point at the whole item: no single key is to blame.
Status validated(Status status, const SourceSpan& item_span) {
  // A success, or any error kind other than InvalidOperation, passes through unchanged. Only
  // InvalidOperation is rewrapped as a schema value error that keeps its message but carries the
  // item's span.
  if (status || status.error().kind() != ErrorKind::InvalidOperation) return status;
  return fail(gql_schema_value_error(status.error().message(), item_span));
}

}  // namespace

Status gql_check_schema_label(std::string_view label, const SourceSpan& span) {
  // The label is checked as a label token. Only an InvalidOperation refusal is rewritten as a
  // schema value error pointing at the label's span; other errors pass through as they are.
  Status status = validate_label_token_name(label);
  if (status || status.error().kind() != ErrorKind::InvalidOperation) return status;
  return fail(gql_schema_value_error(status.error().message(), span));
}

Status gql_check_duplicate_schema_target(std::set<std::string, std::less<>>& seen, const std::string& label,
                                         std::string_view kind_word, const SourceSpan& span) {
  // The caller keeps one `seen` set per target kind, so the same label may appear once as a node
  // target and once as an edge target without error.
  if (!seen.insert(label).second) {
    return fail(gql_schema_value_error(fmt::format("duplicate {} schema target '{}'", kind_word, label), span));
  }
  return {};
}

Result<GraphSchema> gql_schema_from_map(const std::vector<GqlSchemaItem>& items, const GqlSchemaValueContext& context) {
  GraphSchema out;
  // These two sets span the whole statement, so a second "node Person" item anywhere is refused
  // even if its body is valid.
  std::set<std::string, std::less<>> node_labels;
  std::set<std::string, std::less<>> edge_labels;
  for (const GqlSchemaItem& item : items) {
    const std::string& label = item.label.name;
    if (Status s = gql_check_schema_label(label, item.label.span); !s) return fail(std::move(s.error()));
    if (Status s = gql_check_duplicate_schema_target(item.edge ? edge_labels : node_labels, label,
                                                     item.edge ? "edge" : "node", item.label.span);
        !s) {
      return fail(std::move(s.error()));
    }
    // The resolve step runs only after the label checks, so a bad label is reported before any
    // error in the value.
    auto value = gql_schema_value_resolve(context, item.value, item.edge ? "edge schema" : "node schema");
    if (!value) return fail(std::move(value.error()));
    if (item.edge) {
      auto schema = edge_schema_from_map(*value);
      if (!schema) return fail(std::move(schema.error()));
      // Normalization runs before the schema is moved into `out`, so a schema that fails
      // validation is never appended. Items keep their written order within each list.
      if (Status s = validated(normalize_edge_schema(*schema), item.span); !s) return fail(std::move(s.error()));
      out.edge_schemas.emplace_back(label, std::move(*schema));
    } else {
      auto schema = node_schema_from_map(*value);
      if (!schema) return fail(std::move(schema.error()));
      if (Status s = validated(normalize_node_schema(*schema), item.span); !s) return fail(std::move(s.error()));
      out.node_schemas.emplace_back(label, std::move(*schema));
    }
  }
  return out;
}

std::vector<GraphSchemaAlteration> gql_graph_schema_to_operations(const GraphSchema& graph_schema) {
  std::vector<GraphSchemaAlteration> out;
  // The result holds exactly one alteration per schema: all node sets first, then all edge sets,
  // each in GraphSchema order.
  out.reserve(graph_schema.node_schemas.size() + graph_schema.edge_schemas.size());
  for (const auto& [label, schema] : graph_schema.node_schemas) {
    out.push_back(GraphSchemaAlteration{GraphSchemaAlteration::NodeSet{label, schema}});
  }
  for (const auto& [label, schema] : graph_schema.edge_schemas) {
    out.push_back(GraphSchemaAlteration{GraphSchemaAlteration::EdgeSet{label, schema}});
  }
  return out;
}

Result<SchemaValueType> gql_schema_value_type_from_name(std::string_view name, const SourceSpan& span) {
  // The lookup is a linear scan over nine exact, case-sensitive names, so "Int" or "integer" is
  // refused with the given span.
  static constexpr std::pair<std::string_view, SchemaValueType> kNames[] = {
      {"bool", SchemaValueType::Bool},   {"int", SchemaValueType::Int},       {"uint", SchemaValueType::UInt},
      {"float", SchemaValueType::Float}, {"number", SchemaValueType::Number}, {"string", SchemaValueType::String},
      {"bytes", SchemaValueType::Bytes}, {"array", SchemaValueType::Array},   {"map", SchemaValueType::Map}};
  for (const auto& [text, type] : kNames) {
    if (text == name) return type;
  }
  return fail(gql_schema_value_error(fmt::format("invalid schema value type '{}'", name), span));
}

Result<PropertySchemaMap> gql_property_schemas_from_map(const GqlSchemaValue& value) {
  const auto* entries = std::get_if<Map>(&value.v);
  if (entries == nullptr) return fail(gql_schema_value_error("properties must be a map", value.span));
  PropertySchemaMap out;
  for (const GqlSchemaMapEntry& entry : *entries) {
    // A repeated key is refused at the span of its second occurrence. Entries are checked in
    // written order, so an earlier entry's rule error wins over a later duplicate.
    if (out.contains(entry.key)) {
      return fail(gql_schema_value_error(fmt::format("duplicate property schema '{}'", entry.key), entry.key_span));
    }
    auto rule = property_rule(entry.value);
    if (!rule) return fail(std::move(rule.error()));
    out.emplace(entry.key, std::move(*rule));
  }
  return out;
}

}  // namespace velvaroot
