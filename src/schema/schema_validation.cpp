/*
 * Checks node and edge records against a compiled schema runtime and returns the first broken rule
 * as a RecordViolation, or nothing when the record passes. The per-rule helpers return a Broken
 * finding of path, expected and actual text. The public entry points wrap that finding with a
 * reporter that adds the record id and schema label to the message. A node is checked against
 * every schema keyed by one of its labels, one rule kind at a time. An edge is checked against the
 * one schema of its label, and its endpoint label rules are checked on their own with endpoint
 * labels the caller supplies.
 */
#include "schema/schema_validation.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

namespace velvaroot {

namespace {

// A valid_to equal to the largest int64 counts as open-ended. The validity check refuses it when
// the schema disallows open-ended edges.
constexpr std::int64_t kOpenEnded = std::numeric_limits<std::int64_t>::max();

// Uses the quoted name when one is known, e.g. "'a' (id 3)", and otherwise just "id 3". A compiled
// schema may lack a name, so both forms occur.
std::string label_text(LabelId id, const std::optional<std::string>& name) {
  if (name) return fmt::format("'{}' (id {})", *name, id);
  return fmt::format("id {}", id);
}

// Works on any range of LabelId, so it serves both node label sets and rule lists: {2, 5} gives
// "[2, 5]" and an empty range gives "[]".
template <class Ids>
std::string id_list_text(const Ids& ids) {
  std::string out = "[";
  bool first = true;
  for (const LabelId id : ids) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}", id);
  }
  out += "]";
  return out;
}

std::string type_list_text(const std::vector<SchemaValueType>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += schema_value_type_name(types[i]);
  }
  out += "]";
  return out;
}

// The default branch also covers the null kind, so any kind not listed is reported as "null".
const char* kind_name(PropKind kind) noexcept {
  switch (kind) {
    case PropKind::Bool:
      return "bool";
    case PropKind::Int:
      return "int";
    case PropKind::UInt:
      return "uint";
    case PropKind::Float:
      return "float";
    case PropKind::String:
      return "string";
    case PropKind::Bytes:
      return "bytes";
    case PropKind::Array:
      return "array";
    case PropKind::Map:
      return "map";
    default:
      return "null";
  }
}

// binary_search requires the label set to be ascending. A single label is compared directly, and
// an empty set finds nothing.
bool has_label(const NodeLabelSet& labels, LabelId id) noexcept {
  if (labels.count() == 1) return labels[0] == id;
  return std::binary_search(labels.begin(), labels.end(), id);
}

// Builds the violation of the rule that broke; the label is that of the schema holding the rule.
struct NodeReporter {
  const NodeRecord& node;
  // Takes the schema on each call because several schemas can apply to one node, and the message
  // names the schema whose rule broke.
  RecordViolation operator()(const CompiledNodeSchema& schema, std::string path, std::string_view expected,
                             std::string_view actual) const {
    std::string message = fmt::format("schema violation: node id {} label {} path {} expected {}; actual {}", node.id,
                                      label_text(schema.label_id, schema.label_name), path, expected, actual);
    return {std::move(path), std::move(message)};
  }
};

// Holds references to the edge and the schema's label name, so it must not outlive either. Unlike
// the node reporter, it always names the edge's own label.
struct EdgeReporter {
  const EdgeRecord& edge;
  const std::optional<std::string>& label_name;
  RecordViolation operator()(std::string path, std::string_view expected, std::string_view actual) const {
    std::string message = fmt::format("schema violation: edge id {} label {} path {} expected {}; actual {}", edge.id,
                                      label_text(edge.label_id, label_name), path, expected, actual);
    return {std::move(path), std::move(message)};
  }
};

// A finding: (path, expected, actual); the caller names the record and label.
struct Broken {
  std::string path;
  std::string expected;
  std::string actual;
};

// True when the value breaks a lower bound: either strictly less, or equal when the bound is
// exclusive. With min 5 exclusive, the value 5 is below; with min 5 inclusive, it is not.
bool below(const ExactNumericForm& value, const CompiledNumericBound& bound) noexcept {
  const auto order = exact_numeric_cmp(value, bound.key);
  return order == std::strong_ordering::less || (order == std::strong_ordering::equal && !bound.inclusive);
}
// Mirror of below for upper bounds. With max 10 exclusive, the value 10 is above.
bool above(const ExactNumericForm& value, const CompiledNumericBound& bound) noexcept {
  const auto order = exact_numeric_cmp(value, bound.key);
  return order == std::strong_ordering::greater || (order == std::strong_ordering::equal && !bound.inclusive);
}

// A finite-only rule rejects NaN and infinities first. Without bounds, a non-finite weight then
// passes when the rule allows it. With bounds, a non-finite weight always fails because it cannot
// be ordered against them. Widening float to double is exact, so the bound comparison sees the
// stored float value.
std::optional<Broken> check_weight(const CompiledNumericRule& rule, float weight) {
  const bool finite = std::isfinite(weight);
  if (rule.finite && !finite) return Broken{"weight", "finite weight", schema_weight_text(weight)};
  if (!rule.min && !rule.max) return std::nullopt;
  if (!finite) return Broken{"weight", "finite numeric weight within bounds", schema_weight_text(weight)};
  const ExactNumericForm value = exact_numeric_form_of_float(static_cast<double>(weight));
  if (rule.min && below(value, *rule.min)) {
    return Broken{"weight",
                  fmt::format("numeric value {} {}", rule.min->inclusive ? ">=" : ">", rule.min->value.debug_repr()),
                  schema_weight_text(weight)};
  }
  if (rule.max && above(value, *rule.max)) {
    return Broken{"weight",
                  fmt::format("numeric value {} {}", rule.max->inclusive ? "<=" : "<", rule.max->value.debug_repr()),
                  schema_weight_text(weight)};
  }
  return std::nullopt;
}

// Each type except Number requires the exact kind, so Int does not accept a UInt value. Number is
// judged by prop_value_is_finite_number. The trailing false covers enum values outside the listed
// cases.
bool type_accepts(SchemaValueType type, const PropValue& value) noexcept {
  switch (type) {
    case SchemaValueType::Bool:
      return value.kind() == PropKind::Bool;
    case SchemaValueType::Int:
      return value.kind() == PropKind::Int;
    case SchemaValueType::UInt:
      return value.kind() == PropKind::UInt;
    case SchemaValueType::Float:
      return value.kind() == PropKind::Float;
    case SchemaValueType::Number:
      return prop_value_is_finite_number(value);
    case SchemaValueType::String:
      return value.kind() == PropKind::String;
    case SchemaValueType::Bytes:
      return value.kind() == PropKind::Bytes;
    case SchemaValueType::Array:
      return value.kind() == PropKind::Array;
    case SchemaValueType::Map:
      return value.kind() == PropKind::Map;
  }
  return false;
}

// Both bounds are inclusive and the minimum is checked first. With min 2 and size 1, the finding
// reads "word >= 2" with actual "1".
std::optional<Broken> check_size(const char* word, std::uint64_t size, const std::optional<std::uint64_t>& min,
                                 const std::optional<std::uint64_t>& max, const std::string& path) {
  if (min && size < *min) return Broken{path, fmt::format("{} >= {}", word, *min), fmt::format("{}", size)};
  if (max && size > *max) return Broken{path, fmt::format("{} <= {}", word, *max), fmt::format("{}", size)};
  return std::nullopt;
}

// A numeric value can match only a numeric listed value, and only by equal exact form. A numeric
// value never equals a non-numeric entry, even under semantic equality. Non-finite floats have no
// numeric key, so they fall through to prop_value_semantic_eq like strings and maps.
bool enum_matches(const CompiledEnumValue& listed, const PropValue& value, const ExactNumericKey& value_key) {
  if (listed.key.numeric || value_key.numeric) {
    return listed.key.numeric && value_key.numeric && listed.key.form == value_key.form;
  }
  return prop_value_semantic_eq(listed.value, value);
}

// Checks run in order: presence, null, type, numeric bounds, size, enum. The first failure is
// returned. An allowed null skips every later check. An absent optional property passes.
std::optional<Broken> check_property(const CompiledPropertyRule& rule, const PropMap& props) {
  const PropValue* value = props.find(rule.name);
  if (value == nullptr) {
    if (rule.required) return Broken{fmt::format("properties.{}", rule.name), "required property", "missing"};
    return std::nullopt;
  }
  if (value->is_null()) {
    if (!rule.nullable) return Broken{fmt::format("properties.{}", rule.name), "non-null value", "null"};
    return std::nullopt;
  }
  // Builds the path only when a finding is actually returned.
  const auto path = [&] { return fmt::format("properties.{}", rule.name); };
  if (!rule.types.empty() &&
      std::none_of(rule.types.begin(), rule.types.end(), [&](SchemaValueType t) { return type_accepts(t, *value); })) {
    return Broken{path(), fmt::format("type in {}", type_list_text(rule.types)), kind_name(value->kind())};
  }
  // Any numeric bound demands an exact numeric form, so a string or an infinite float fails here
  // even if the type list allows it.
  if (rule.numeric_min || rule.numeric_max) {
    const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(*value);
    if (!form) return Broken{path(), "finite numeric value", value->debug_repr()};
    if (rule.numeric_min && below(*form, *rule.numeric_min)) {
      return Broken{path(),
                    fmt::format("numeric value {} {}", rule.numeric_min->inclusive ? ">=" : ">",
                                rule.numeric_min->value.debug_repr()),
                    value->debug_repr()};
    }
    if (rule.numeric_max && above(*form, *rule.numeric_max)) {
      return Broken{path(),
                    fmt::format("numeric value {} {}", rule.numeric_max->inclusive ? "<=" : "<",
                                rule.numeric_max->value.debug_repr()),
                    value->debug_repr()};
    }
  }
  // Size bounds apply only to the value's own kind. A string rule's bytes bounds, for example,
  // never touch a Bytes value.
  std::optional<Broken> sized;
  switch (value->kind()) {
    case PropKind::String:
      sized = check_size("UTF-8 byte length", value->as_string().size(), rule.string_min_bytes, rule.string_max_bytes,
                         path());
      break;
    case PropKind::Bytes:
      sized = check_size("byte length", value->as_bytes().size(), rule.bytes_min_len, rule.bytes_max_len, path());
      break;
    case PropKind::Array:
      sized =
          check_size("array item count", value->as_array().size(), rule.array_min_items, rule.array_max_items, path());
      break;
    case PropKind::Map:
      sized = check_size("map entry count", value->as_map().size(), rule.map_min_entries, rule.map_max_entries, path());
      break;
    default:
      break;
  }
  if (sized) return sized;
  if (!rule.enum_values.empty()) {
    const ExactNumericKey key = exact_numeric_key(*value);
    if (std::none_of(rule.enum_values.begin(), rule.enum_values.end(),
                     [&](const CompiledEnumValue& listed) { return enum_matches(listed, *value, key); })) {
      return Broken{path(), fmt::format("one of {} enum values", rule.enum_values.size()), value->debug_repr()};
    }
  }
  return std::nullopt;
}

// Lists are checked in the order all_of, any_of, none_of, and the first offending label is
// reported. An empty any_of imposes nothing, while an empty all_of or none_of passes trivially.
std::optional<Broken> check_labels(const LabelRuleLists<LabelId>& rule, const NodeLabelSet& labels) {
  for (const LabelId id : rule.all_of) {
    if (!has_label(labels, id)) {
      return Broken{"labels.all_of", fmt::format("label_id {} to be present", id),
                    fmt::format("labels {}", id_list_text(labels))};
    }
  }
  if (!rule.any_of.empty() &&
      std::none_of(rule.any_of.begin(), rule.any_of.end(), [&](LabelId id) { return has_label(labels, id); })) {
    return Broken{"labels.any_of", fmt::format("one of label_ids {}", id_list_text(rule.any_of)),
                  fmt::format("labels {}", id_list_text(labels))};
  }
  for (const LabelId id : rule.none_of) {
    if (has_label(labels, id)) {
      return Broken{"labels.none_of", fmt::format("label_id {} to be absent", id),
                    fmt::format("labels {}", id_list_text(labels))};
    }
  }
  return std::nullopt;
}

// Length is counted in bytes, not characters. Enum membership is an exact byte comparison against
// the listed strings.
std::optional<Broken> check_key(const StringFieldSchemaManifestRule& rule, const std::string& key) {
  const std::uint64_t length = key.size();
  if (rule.min_bytes && length < *rule.min_bytes) {
    return Broken{"key", fmt::format("UTF-8 byte length >= {}", *rule.min_bytes), fmt::format("{}", length)};
  }
  if (rule.max_bytes && length > *rule.max_bytes) {
    return Broken{"key", fmt::format("UTF-8 byte length <= {}", *rule.max_bytes), fmt::format("{}", length)};
  }
  if (!rule.enum_values.empty() &&
      std::find(rule.enum_values.begin(), rule.enum_values.end(), key) == rule.enum_values.end()) {
    return Broken{"key", fmt::format("one of {} enum values", rule.enum_values.size()), key};
  }
  return std::nullopt;
}

// The dimension check compares schema and DB configuration, so it fails even when the node has no
// vector. It runs only when a DenseVectorCheck is supplied, and so does content validation.
// Forbidden is checked before content, and Required last, so an invalid present vector is reported
// as invalid.
std::optional<Broken> check_dense(const DenseVectorSchemaManifestRule& rule, const NodeRecord& node,
                                  const DenseVectorCheck* dense) {
  if (dense != nullptr && rule.dimension && *rule.dimension != dense->dimension) {
    return Broken{"dense_vector",
                  fmt::format("schema dimension {} to match DB dimension {}", *rule.dimension, dense->dimension),
                  "dimension mismatch"};
  }
  if (rule.presence == SchemaPresence::Forbidden && node.dense_vector) {
    return Broken{"dense_vector", "absent dense vector", "present"};
  }
  if (node.dense_vector && dense != nullptr) {
    if (Status ok = dense->validate(*node.dense_vector); !ok) {
      return Broken{"dense_vector", "valid dense vector for DB config", ok.error().display()};
    }
  }
  if (rule.presence == SchemaPresence::Required && !node.dense_vector) {
    return Broken{"dense_vector", "present dense vector", "absent"};
  }
  return std::nullopt;
}

// Forbidden and Required are settled first; the count and dimension bounds apply only when a
// vector is present.
std::optional<Broken> check_sparse(const SparseVectorSchemaManifestRule& rule, const NodeRecord& node) {
  if (rule.presence == SchemaPresence::Forbidden && node.sparse_vector) {
    return Broken{"sparse_vector", "absent sparse vector", "present"};
  }
  if (!node.sparse_vector) {
    if (rule.presence == SchemaPresence::Required) return Broken{"sparse_vector", "present sparse vector", "absent"};
    return std::nullopt;
  }
  const std::vector<SparseEntry>& entries = *node.sparse_vector;
  if (rule.min_entries && entries.size() < *rule.min_entries) {
    return Broken{"sparse_vector", fmt::format("entry count >= {}", *rule.min_entries),
                  fmt::format("{}", entries.size())};
  }
  if (rule.max_entries && entries.size() > *rule.max_entries) {
    return Broken{"sparse_vector", fmt::format("entry count <= {}", *rule.max_entries),
                  fmt::format("{}", entries.size())};
  }
  // The dimension limit is inclusive; the first entry above it is reported.
  if (rule.max_dimension_id) {
    for (const SparseEntry& entry : entries) {
      if (entry.dim > *rule.max_dimension_id) {
        return Broken{"sparse_vector", fmt::format("dimension_id <= {}", *rule.max_dimension_id),
                      fmt::format("{}", entry.dim)};
      }
    }
  }
  return std::nullopt;
}

// A nullopt label set means the endpoint node was not found. That case is reported under the first
// non-empty rule list, falling back to none_of when all_of and any_of are both empty. Label
// failures are prefixed with the endpoint, e.g. "from.labels.any_of".
std::optional<RecordViolation> check_endpoint(const EdgeReporter& report, const char* endpoint, NodeId node_id,
                                              const LabelRuleLists<LabelId>& rule,
                                              const std::optional<NodeLabelSet>& labels) {
  if (!labels) {
    const char* list = !rule.all_of.empty() ? "all_of" : (!rule.any_of.empty() ? "any_of" : "none_of");
    return report(fmt::format("{}.labels.{}", endpoint, list), "existing endpoint with labels satisfying endpoint rule",
                  fmt::format("{} endpoint node id {} missing endpoint", endpoint, node_id));
  }
  std::optional<Broken> broken = check_labels(rule, *labels);
  if (!broken) return std::nullopt;
  return report(fmt::format("{}.{}", endpoint, broken->path), broken->expected,
                fmt::format("{} endpoint node id {} labels {}", endpoint, node_id, id_list_text(*labels)));
}

}  // namespace

// Prints the shortest round-trip digits in plain or exponent form. For example, 1.5f gives "1.5",
// 100.0f gives "100.0", 0.0001f gives "0.0001" and 1.25e-5f gives "1.25e-5". Zero keeps its sign,
// as in "-0.0".
std::string schema_weight_text(float weight) {
  if (std::isnan(weight)) return "NaN";
  if (std::isinf(weight)) return weight > 0 ? "inf" : "-inf";
  if (weight == 0.0f) return std::signbit(weight) ? "-0.0" : "0.0";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, weight, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  // The text between the sign and the 'e', with the dot removed, holds the significant digits. For
  // "1.25e-05" that is "125".
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars rejects a leading '+', so it is stripped before parsing the exponent.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Judged on the shortest digits, not the binary value: 0.0001f is a hair below 1e-4 yet reads 0.0001.
  std::string out = negative ? "-" : "";
  // Exponents from -4 through 15 print in plain form; the rest keep the exponent, e.g. 1e16f gives
  // "1e16".
  if (exponent >= 16 || exponent < -4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}", exponent);
    return out;
  }
  const auto n = static_cast<int>(digits.size());
  // Case one: every digit sits left of the point, so zeros are padded and ".0" appended. Case two
  // splits the digits around the point. Case three writes leading zeros after "0.". For "125" with
  // exponent 1, the output is "12.5".
  if (exponent >= n - 1) {
    out += digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

// Fails fast when the runtime has no node schemas. A node with none of the schema-bearing labels
// passes without further work.
std::optional<RecordViolation> validate_node_schema(const SchemaRuntime& runtime, const NodeRecord& node,
                                                    const DenseVectorCheck* dense) {
  if (runtime.empty || !runtime.has_node_schemas) return std::nullopt;
  // At most ten labels, so the applicable schemas fit a fixed array.
  std::array<const CompiledNodeSchema*, kMaxNodeLabels> applicable{};
  std::size_t count = 0;
  // Applicable schemas follow the order of node.labels, which fixes which schema is named when
  // several could report.
  for (const LabelId id : node.labels) {
    if (!runtime.node_labels_with_schemas.contains(id)) continue;
    if (const CompiledNodeSchema* schema = runtime.node_schema(id)) applicable[count++] = schema;
  }
  if (count == 0) return std::nullopt;
  const std::span<const CompiledNodeSchema* const> schemas(applicable.data(), count);
  const NodeReporter report{node};
  const auto reported = [&](const CompiledNodeSchema& s, Broken&& b) {
    return report(s, std::move(b.path), b.expected, b.actual);
  };

  // Each rule kind is checked across all applicable schemas before the next kind. So a label
  // failure in a later schema is reported ahead of a key failure in an earlier one.
  for (const CompiledNodeSchema* s : schemas) {
    if (!s->label_constraints) continue;
    if (auto b = check_labels(*s->label_constraints, node.labels)) return reported(*s, std::move(*b));
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (!s->key) continue;
    if (auto b = check_key(*s->key, node.key)) return reported(*s, std::move(*b));
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (!s->weight) continue;
    if (auto b = check_weight(*s->weight, node.weight)) return reported(*s, std::move(*b));
  }
  for (const CompiledNodeSchema* s : schemas) {
    if (s->dense_vector) {
      if (auto b = check_dense(*s->dense_vector, node, dense)) return reported(*s, std::move(*b));
    }
    if (s->sparse_vector) {
      if (auto b = check_sparse(*s->sparse_vector, node)) return reported(*s, std::move(*b));
    }
  }
  for (const CompiledNodeSchema* s : schemas) {
    for (const CompiledPropertyRule& rule : s->properties) {
      if (auto b = check_property(rule, node.props)) return reported(*s, std::move(*b));
    }
  }
  // The first rejecting schema in label order is the one named in the report.
  const CompiledNodeSchema* rejecting = nullptr;
  for (const CompiledNodeSchema* s : schemas) {
    if (s->additional_properties == AdditionalPropertiesMode::Reject) {
      rejecting = s;
      break;
    }
  }
  // Declared names are the union over all applicable schemas, so a property declared by any of
  // them passes. For example, with schema A rejecting and declaring x, and schema B allowing and
  // declaring y, y passes and z is reported against A. The string_views point into schema-owned
  // names, which outlive this call.
  if (rejecting != nullptr && !node.props.empty()) {
    std::set<std::string_view> declared;
    for (const CompiledNodeSchema* s : schemas) declared.insert(s->property_names.begin(), s->property_names.end());
    for (const PropMapEntry& entry : node.props) {
      if (!declared.contains(entry.key)) {
        return report(*rejecting, fmt::format("properties.{}", entry.key),
                      "property declared by applicable node schema", "undeclared property");
      }
    }
  }
  return std::nullopt;
}

// Uses only the schema of the edge's own label. Checks run in order: weight, validity, properties,
// undeclared properties, then self-loop. Endpoint label rules are left to
// check_edge_endpoint_rules because they need the endpoint nodes' labels.
std::optional<RecordViolation> validate_edge_schema(const SchemaRuntime& runtime, const EdgeRecord& edge) {
  if (runtime.empty || !runtime.has_edge_schemas) return std::nullopt;
  if (!runtime.edge_labels_with_schemas.contains(edge.label_id)) return std::nullopt;
  const CompiledEdgeSchema* schema = runtime.edge_schema(edge.label_id);
  if (schema == nullptr) return std::nullopt;
  const EdgeReporter report{edge, schema->label_name};
  const auto reported = [&](Broken&& b) { return report(std::move(b.path), b.expected, b.actual); };

  if (schema->weight) {
    if (auto b = check_weight(*schema->weight, edge.weight)) return reported(std::move(*b));
  }
  if (schema->validity) {
    const EdgeValiditySchemaManifestRule& v = *schema->validity;
    // Equal bounds also fail, so an edge with valid_from equal to valid_to is rejected under this
    // rule.
    if (v.require_valid_from_before_valid_to && edge.valid_from >= edge.valid_to) {
      return report("validity.valid_from", "valid_from < valid_to",
                    fmt::format("valid_from {} valid_to {}", edge.valid_from, edge.valid_to));
    }
    if (v.valid_from_min && edge.valid_from < *v.valid_from_min) {
      return report("validity.valid_from", fmt::format("valid_from >= {}", *v.valid_from_min),
                    fmt::format("{}", edge.valid_from));
    }
    if (v.valid_from_max && edge.valid_from > *v.valid_from_max) {
      return report("validity.valid_from", fmt::format("valid_from <= {}", *v.valid_from_max),
                    fmt::format("{}", edge.valid_from));
    }
    if (v.valid_to_min && edge.valid_to < *v.valid_to_min) {
      return report("validity.valid_to", fmt::format("valid_to >= {}", *v.valid_to_min),
                    fmt::format("{}", edge.valid_to));
    }
    if (v.valid_to_max && edge.valid_to > *v.valid_to_max) {
      return report("validity.valid_to", fmt::format("valid_to <= {}", *v.valid_to_max),
                    fmt::format("{}", edge.valid_to));
    }
    if (!v.allow_open_ended_valid_to && edge.valid_to == kOpenEnded) {
      return report("validity.valid_to", "finite valid_to", "open-ended i64::MAX");
    }
  }
  for (const CompiledPropertyRule& rule : schema->properties) {
    if (auto b = check_property(rule, edge.props)) return reported(std::move(*b));
  }
  if (schema->additional_properties == AdditionalPropertiesMode::Reject) {
    for (const PropMapEntry& entry : edge.props) {
      // binary_search relies on property_names being ascending by name bytes, as the compiled
      // schema keeps them.
      if (!std::binary_search(schema->property_names.begin(), schema->property_names.end(), entry.key)) {
        return report(fmt::format("properties.{}", entry.key), "property declared by edge schema",
                      "undeclared property");
      }
    }
  }
  if (!schema->allow_self_loops && edge.from == edge.to) {
    return report("self_loop", "from and to to differ", fmt::format("from {} to {}", edge.from, edge.to));
  }
  return std::nullopt;
}

// The caller passes each endpoint's labels, or nullopt when that node is missing. The from rule is
// checked before the to rule, and only the first failure is returned.
std::optional<RecordViolation> check_edge_endpoint_rules(const SchemaRuntime& runtime, const EdgeRecord& edge,
                                                         const std::optional<NodeLabelSet>& from_labels,
                                                         const std::optional<NodeLabelSet>& to_labels) {
  if (runtime.empty || !runtime.has_endpoint_rules) return std::nullopt;
  const CompiledEdgeSchema* schema = runtime.edge_schema(edge.label_id);
  if (schema == nullptr) return std::nullopt;
  const EdgeReporter report{edge, schema->label_name};
  if (schema->from) {
    if (auto v = check_endpoint(report, "from", edge.from, *schema->from, from_labels)) return v;
  }
  if (schema->to) {
    if (auto v = check_endpoint(report, "to", edge.to, *schema->to, to_labels)) return v;
  }
  return std::nullopt;
}

}  // namespace velvaroot
