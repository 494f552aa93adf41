/*
 * Checks, normalises, serialises and edits the schema catalogue held in the manifest.
 * schema_catalog_load runs first on a freshly read catalogue: it rejects bad versions and an
 * overflowing schema id, then fixes the version, next_schema_id and label rule order in place.
 * schema_catalog_validate then runs the full read-only check. For each entry it builds the entry's
 * compact JSON to test its size, then checks ids, targets, property maps, label rules, bounds,
 * vectors and validity, and stops at the first failure. The catalog_upsert functions replace an
 * entry by label_id, keep each list sorted by label_id, and raise next_schema_id for new labels.
 */
#include "schema/schema_catalog.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "common/json_property.hpp"
#include "common/property_value_semantics.hpp"
#include "common/saturating.hpp"
#include "common/text_escape.hpp"

namespace velvaroot {

namespace {

// Sentinels: a schema_id of kU64Max has no successor, and kI64Min/kI64Max stand in for missing
// validity bounds.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Looked up by enum position, so each array's order must match its enum's declaration order in the
// header.
constexpr std::array<const char*, 9> kValueTypeNames = {"Bool",   "Int",   "UInt",  "Float", "Number",
                                                        "String", "Bytes", "Array", "Map"};
constexpr std::array<const char*, 3> kPresenceNames = {"Optional", "Required", "Forbidden"};
constexpr std::array<const char*, 2> kModeNames = {"Allow", "Reject"};

// Gives every catalogue failure the common "invalid schema manifest: " prefix as a manifest-kind
// EngineError.
EngineError manifest_error(std::string message) {
  return EngineError::manifest(fmt::format("invalid schema manifest: {}", message));
}

// Whether a NaN or infinite Float sits anywhere in the value. Walks with an explicit stack: declared values
// may nest as deep as their producer allowed.
bool holds_non_finite_float(const PropValue& root) {
  // Visit order does not matter because the walk only asks whether any Float is NaN or infinite,
  // and it returns at the first one found.
  std::vector<const PropValue*> stack{&root};
  while (!stack.empty()) {
    const PropValue* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case PropKind::Float:
        if (!std::isfinite(v->as_float())) return true;
        break;
      case PropKind::Array:
        for (const PropValue& item : v->as_array()) stack.push_back(&item);
        break;
      case PropKind::Map:
        for (const PropMapEntry& entry : v->as_map()) stack.push_back(&entry.value);
        break;
      default:
        break;
    }
  }
  return false;
}

// ---- Compact JSON ------------------------------------------------------------------------------------------

class CompactObject {
 public:
  // Opens the object on construction. Each key() writes a comma before every key but the first,
  // and the caller must append exactly one value after each key. There is no destructor, so
  // finish() must be called to write the closing brace.
  explicit CompactObject(std::string& out) : out_(out) { out_.push_back('{'); }
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
  }
  void finish() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// An absent optional is written as JSON null, so every key is present in the text whether or not
// its value is set.
void put_uint(std::string& out, std::optional<std::uint64_t> v) {
  if (v) {
    out += fmt::format("{}", *v);
  } else {
    out += "null";
  }
}
void put_int(std::string& out, std::optional<std::int64_t> v) {
  if (v) {
    out += fmt::format("{}", *v);
  } else {
    out += "null";
  }
}
void put_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void put_name(std::string& out, const char* name) {
  append_json_string(out, name);
}

// An absent bound is null; otherwise {"value":…,"inclusive":…}, with the value in its compact
// property JSON.
void put_bound(std::string& out, const std::optional<SchemaNumericBoundManifest>& bound) {
  if (!bound) {
    out += "null";
    return;
  }
  CompactObject o(out);
  o.key("value");
  prop_value_to_json(bound->value, out);
  o.key("inclusive");
  put_bool(out, bound->inclusive);
  o.finish();
}

template <class T>
void put_label_rule(std::string& out, const std::optional<T>& rule) {
  if (!rule) {
    out += "null";
    return;
  }
  CompactObject o(out);
  const auto list = [&](std::string_view name, const std::vector<LabelId>& ids) {
    o.key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out.push_back(',');
      out += fmt::format("{}", ids[i]);
    }
    out.push_back(']');
  };
  list("all_of", rule->all_of);
  list("any_of", rule->any_of);
  list("none_of", rule->none_of);
  o.finish();
}

void put_numeric_rule(std::string& out, const std::optional<NumericFieldSchemaManifestRule>& rule) {
  if (!rule) {
    out += "null";
    return;
  }
  CompactObject o(out);
  o.key("min");
  put_bound(out, rule->min);
  o.key("max");
  put_bound(out, rule->max);
  o.key("finite");
  put_bool(out, rule->finite);
  o.finish();
}

// Writes one nested object per property, in std::map name order. Every field is written, including
// the eight length limits, which appear in a fixed order and as null when unset.
void put_properties(std::string& out, const PropertySchemaManifestMap& properties) {
  CompactObject map(out);
  for (const auto& [name, rule] : properties) {
    map.key(name);
    CompactObject o(out);
    o.key("required");
    put_bool(out, rule.required);
    o.key("nullable");
    put_bool(out, rule.nullable);
    o.key("types");
    out.push_back('[');
    for (std::size_t i = 0; i < rule.types.size(); ++i) {
      if (i) out.push_back(',');
      put_name(out, schema_value_type_name(rule.types[i]));
    }
    out.push_back(']');
    o.key("numeric_min");
    put_bound(out, rule.numeric_min);
    o.key("numeric_max");
    put_bound(out, rule.numeric_max);
    // Pairs each JSON key with its field so that one loop writes all eight limits in this exact
    // order.
    const std::array<std::pair<const char*, const std::optional<std::uint64_t>*>, 8> lengths = {{
        {"string_min_bytes", &rule.string_min_bytes},
        {"string_max_bytes", &rule.string_max_bytes},
        {"bytes_min_len", &rule.bytes_min_len},
        {"bytes_max_len", &rule.bytes_max_len},
        {"array_min_items", &rule.array_min_items},
        {"array_max_items", &rule.array_max_items},
        {"map_min_entries", &rule.map_min_entries},
        {"map_max_entries", &rule.map_max_entries},
    }};
    for (const auto& [key, value] : lengths) {
      o.key(key);
      put_uint(out, *value);
    }
    o.key("enum_values");
    out.push_back('[');
    for (std::size_t i = 0; i < rule.enum_values.size(); ++i) {
      if (i) out.push_back(',');
      prop_value_to_json(rule.enum_values[i], out);
    }
    out.push_back(']');
    o.finish();
  }
  map.finish();
}

template <class Entry>
void put_identity(CompactObject& o, std::string& out, const Entry& e) {
  o.key("schema_id");
  put_uint(out, e.schema_id);
  o.key("revision");
  put_uint(out, e.revision);
  o.key("label_id");
  put_uint(out, e.label_id);
  o.key("created_at_ms");
  put_int(out, e.created_at_ms);
  o.key("updated_at_ms");
  put_int(out, e.updated_at_ms);
  o.key("additional_properties");
  put_name(out, additional_properties_name(e.additional_properties));
  o.key("properties");
  put_properties(out, e.properties);
}

// ---- Checks ------------------------------------------------------------------------------------------------

Status check_key_rule(std::string_view context, const StringFieldSchemaManifestRule& key) {
  // A bound pair is empty only when both ends are set and max < min; min == max is allowed.
  if (key.min_bytes && key.max_bytes && *key.max_bytes < *key.min_bytes) {
    return fail(manifest_error(fmt::format("{} min exceeds max", context)));
  }
  if (key.enum_values.size() > kSchemaMaxEnumValues) {
    return fail(manifest_error(fmt::format("{} enum has too many values", context)));
  }
  std::uint64_t total = 0;
  // Saturating addition keeps the total from wrapping, so a huge literal list still compares above
  // kSchemaMaxEnumBytes instead of overflowing to a small value.
  for (const std::string& text : key.enum_values) total = saturating::add(total, json_string_length(text));
  if (total > kSchemaMaxEnumBytes) {
    return fail(manifest_error(fmt::format("{} enum literals exceed {} bytes", context, kSchemaMaxEnumBytes)));
  }
  return {};
}

// Checks the property count first, then each property in name order, and returns the first
// failure.
Status check_property_map(std::string_view context, const PropertySchemaManifestMap& properties) {
  if (properties.size() > kSchemaMaxProperties) {
    return fail(manifest_error(fmt::format("{} has too many properties", context)));
  }
  for (const auto& [name, rule] : properties) {
    if (name.empty()) {
      return fail(EngineError::manifest(fmt::format("invalid schema: {} property key must not be empty", context)));
    }
    if (name.size() > kSchemaMaxPropertyNameBytes) {
      return fail(EngineError::manifest(fmt::format("invalid schema: {} property key '{}' exceeds {} UTF-8 bytes",
                                                    context, name, kSchemaMaxPropertyNameBytes)));
    }
    if (Status ok = check_numeric_bounds(context, rule.numeric_min, rule.numeric_max); !ok) return ok;
    // Each pair holds the min and max of one length limit. A pair fails only when both are set and
    // the max is below the min; for example string_min_bytes 10 with string_max_bytes 4 fails.
    const std::array<std::pair<const std::optional<std::uint64_t>*, const std::optional<std::uint64_t>*>, 4> pairs = {
        {{&rule.string_min_bytes, &rule.string_max_bytes},
         {&rule.bytes_min_len, &rule.bytes_max_len},
         {&rule.array_min_items, &rule.array_max_items},
         {&rule.map_min_entries, &rule.map_max_entries}}};
    for (const auto& [lo, hi] : pairs) {
      if (*lo && *hi && **hi < **lo) return fail(manifest_error(fmt::format("{} min exceeds max", context)));
    }
    if (Status ok = check_enum_values(context, rule.enum_values); !ok) return ok;
  }
  return {};
}

// Token 0 is reserved, and every token must appear among the manifest's node label tokens.
Status check_label_list(std::string_view context, std::string_view list_name, const std::vector<LabelId>& ids,
                        const std::unordered_set<LabelId>& node_labels) {
  if (ids.size() > kSchemaMaxRuleLabels) {
    return fail(manifest_error(fmt::format("{}.{} references too many labels", context, list_name)));
  }
  for (const LabelId id : ids) {
    if (id == 0) return fail(manifest_error(fmt::format("{}.{} uses reserved label_id 0", context, list_name)));
    if (!node_labels.contains(id)) {
      return fail(manifest_error(fmt::format("{}.{} references missing node label_id {}", context, list_name, id)));
    }
  }
  return {};
}

Status check_label_rule(std::string_view context, const LabelRuleLists<LabelId>& rule,
                        const std::unordered_set<LabelId>& node_labels) {
  if (Status ok = check_label_list(context, "all_of", rule.all_of, node_labels); !ok) return ok;
  if (Status ok = check_label_list(context, "any_of", rule.any_of, node_labels); !ok) return ok;
  if (Status ok = check_label_list(context, "none_of", rule.none_of, node_labels); !ok) return ok;
  // Runs after the list checks, which cap each list at 64 tokens, so this linear search does at
  // most 64 × 64 comparisons. any_of may overlap either list.
  for (const LabelId id : rule.none_of) {
    if (std::find(rule.all_of.begin(), rule.all_of.end(), id) != rule.all_of.end()) {
      return fail(manifest_error(fmt::format("{} requires and forbids label_id {}", context, id)));
    }
  }
  return {};
}

// table names the token map that was searched and appears only in the error text.
Status check_target(std::string_view context, LabelId id, const std::unordered_set<LabelId>& labels,
                    std::string_view table) {
  if (id == 0) return fail(manifest_error(fmt::format("{} uses reserved label_id 0", context)));
  if (!labels.contains(id)) {
    return fail(manifest_error(fmt::format("{} label_id {} is missing from {}", context, id, table)));
  }
  return {};
}

// size is the byte length of the entry's compact JSON, built by the caller.
Status check_entry_size(std::string_view context, std::uint64_t size) {
  if (size > kSchemaMaxEntryBytes) {
    return fail(manifest_error(fmt::format("{} entry exceeds {} bytes", context, kSchemaMaxEntryBytes)));
  }
  return {};
}

Status check_validity(const EdgeValiditySchemaManifestRule& v) {
  if (v.valid_from_min && v.valid_from_max && *v.valid_from_max < *v.valid_from_min) {
    return fail(manifest_error("edge validity valid_from min exceeds max"));
  }
  if (v.valid_to_min && v.valid_to_max && *v.valid_to_max < *v.valid_to_min) {
    return fail(manifest_error("edge validity valid_to min exceeds max"));
  }
  // A missing valid_from_min counts as i64::MIN and a missing valid_to_max as i64::MAX, so with
  // both absent this passes. With valid_from_min 100 and valid_to_max 100 it fails, because no
  // valid_from can then be strictly before valid_to.
  if (v.require_valid_from_before_valid_to && v.valid_from_min.value_or(kI64Min) >= v.valid_to_max.value_or(kI64Max)) {
    return fail(manifest_error(
        "edge schema validity requires valid_from before valid_to but valid_from_min is not less than valid_to_max"));
  }
  // Comparing the optional with a value is false when valid_to_min is unset, so only an explicit
  // i64::MAX minimum is rejected.
  if (!v.allow_open_ended_valid_to && v.valid_to_min == kI64Max) {
    return fail(manifest_error("edge schema validity forbids open-ended valid_to but valid_to_min is i64::MAX"));
  }
  return {};
}

template <class Entries>
std::uint64_t largest_schema_id(const Entries& entries, std::uint64_t largest) {
  for (const auto& e : entries) largest = std::max(largest, e.schema_id);
  return largest;
}

template <class Entry>
Status upsert_entry(std::vector<Entry>& list, std::uint64_t& next_schema_id, Entry entry) {
  const LabelId label = entry.label_id;
  // Whether the label already had an entry is decided before erasing, because it decides both the
  // overflow check and whether next_schema_id moves.
  const bool held = std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.label_id == label; });
  // Fails before any change to list or next_schema_id. Replacing an existing label's entry skips
  // the check, since next_schema_id is not touched then.
  if (!held && entry.schema_id == kU64Max) {
    return fail(EngineError::invalid_operation("invalid schema: next schema ID would overflow"));
  }
  std::erase_if(list, [&](const Entry& e) { return e.label_id == label; });
  // For a new label with next_schema_id 5, an entry with schema_id 9 raises it to 10, while
  // schema_id 3 leaves it at 5.
  if (!held) next_schema_id = std::max(next_schema_id, entry.schema_id + 1);
  list.push_back(std::move(entry));
  // The list was sorted before, so the only element out of place is the appended one. After the
  // erase, each label_id appears at most once.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.label_id < b.label_id; });
  return {};
}

}  // namespace

// Returns the stored name by using the enum's numeric value as the index into kValueTypeNames.
const char* schema_value_type_name(SchemaValueType type) noexcept {
  return kValueTypeNames[static_cast<std::size_t>(type)];
}
const char* schema_presence_name(SchemaPresence presence) noexcept {
  return kPresenceNames[static_cast<std::size_t>(presence)];
}
const char* additional_properties_name(AdditionalPropertiesMode mode) noexcept {
  return kModeNames[static_cast<std::size_t>(mode)];
}

// Key order: the identity keys, then key, label_constraints, weight, dense_vector and
// sparse_vector, with null for each absent rule. Key enum values are written as JSON strings.
void node_schema_entry_compact_json(const NodeSchemaManifestEntry& e, std::string& out) {
  CompactObject o(out);
  put_identity(o, out, e);
  o.key("key");
  if (e.key) {
    CompactObject k(out);
    k.key("min_bytes");
    put_uint(out, e.key->min_bytes);
    k.key("max_bytes");
    put_uint(out, e.key->max_bytes);
    k.key("enum_values");
    out.push_back('[');
    for (std::size_t i = 0; i < e.key->enum_values.size(); ++i) {
      if (i) out.push_back(',');
      append_json_string(out, e.key->enum_values[i]);
    }
    out.push_back(']');
    k.finish();
  } else {
    out += "null";
  }
  o.key("label_constraints");
  put_label_rule(out, e.label_constraints);
  o.key("weight");
  put_numeric_rule(out, e.weight);
  o.key("dense_vector");
  if (e.dense_vector) {
    CompactObject d(out);
    d.key("presence");
    put_name(out, schema_presence_name(e.dense_vector->presence));
    d.key("dimension");
    put_uint(out, e.dense_vector->dimension);
    d.finish();
  } else {
    out += "null";
  }
  o.key("sparse_vector");
  if (e.sparse_vector) {
    CompactObject s(out);
    s.key("presence");
    put_name(out, schema_presence_name(e.sparse_vector->presence));
    s.key("min_entries");
    put_uint(out, e.sparse_vector->min_entries);
    s.key("max_entries");
    put_uint(out, e.sparse_vector->max_entries);
    s.key("max_dimension_id");
    put_uint(out, e.sparse_vector->max_dimension_id);
    s.finish();
  } else {
    out += "null";
  }
  o.finish();
}

// Key order: the identity keys, then from, to, allow_self_loops, weight and validity, with null
// for each absent rule.
void edge_schema_entry_compact_json(const EdgeSchemaManifestEntry& e, std::string& out) {
  CompactObject o(out);
  put_identity(o, out, e);
  o.key("from");
  put_label_rule(out, e.from);
  o.key("to");
  put_label_rule(out, e.to);
  o.key("allow_self_loops");
  put_bool(out, e.allow_self_loops);
  o.key("weight");
  put_numeric_rule(out, e.weight);
  o.key("validity");
  if (e.validity) {
    const EdgeValiditySchemaManifestRule& v = *e.validity;
    CompactObject r(out);
    r.key("require_valid_from_before_valid_to");
    put_bool(out, v.require_valid_from_before_valid_to);
    r.key("valid_from_min");
    put_int(out, v.valid_from_min);
    r.key("valid_from_max");
    put_int(out, v.valid_from_max);
    r.key("valid_to_min");
    put_int(out, v.valid_to_min);
    r.key("valid_to_max");
    put_int(out, v.valid_to_max);
    r.key("allow_open_ended_valid_to");
    put_bool(out, v.allow_open_ended_valid_to);
    r.finish();
  } else {
    out += "null";
  }
  o.finish();
}

Status check_numeric_bounds(std::string_view context, const std::optional<SchemaNumericBoundManifest>& lower,
                            const std::optional<SchemaNumericBoundManifest>& upper) {
  // Checks each present bound on its own first, so a single non-finite or non-numeric bound fails
  // even when the other bound is absent.
  for (const auto* bound : {&lower, &upper}) {
    if (*bound && !prop_value_is_finite_number((*bound)->value)) {
      return fail(manifest_error(fmt::format("{} numeric bound must be a finite numeric scalar", context)));
    }
  }
  if (lower && upper) {
    // prop_value_numeric_cmp may give no ordering; that is reported as a failure rather than
    // treated as either order.
    const std::optional<std::strong_ordering> order = prop_value_numeric_cmp(lower->value, upper->value);
    if (!order) return fail(manifest_error(fmt::format("{} numeric bounds must be finite numeric values", context)));
    // Equal ends are a non-empty range only when both are inclusive: [5,5] passes, while [5,5) or
    // (5,5] fails.
    if (*order == std::strong_ordering::greater ||
        (*order == std::strong_ordering::equal && !(lower->inclusive && upper->inclusive))) {
      return fail(manifest_error(fmt::format("{} numeric bounds define an empty range", context)));
    }
  }
  return {};
}

Status check_enum_values(std::string_view context, const std::vector<PropValue>& values) {
  if (values.size() > kSchemaMaxEnumValues) {
    return fail(manifest_error(fmt::format("{} enum has too many values", context)));
  }
  std::uint64_t total = 0;
  std::string text;
  // One text buffer is reused for every value. Non-finite floats are rejected before serialising,
  // and only the summed compact JSON length is kept.
  for (const PropValue& value : values) {
    if (holds_non_finite_float(value)) {
      return fail(manifest_error(fmt::format("{} enum contains a non-finite float", context)));
    }
    text.clear();
    prop_value_to_json(value, text);
    total = saturating::add(total, text.size());
  }
  if (total > kSchemaMaxEnumBytes) {
    return fail(manifest_error(fmt::format("{} enum literals exceed {} bytes", context, kSchemaMaxEnumBytes)));
  }
  return {};
}

template <class Rule>
bool label_rule_normalize(std::optional<Rule>& rule) {
  if (!rule) return false;
  bool changed = false;
  for (std::vector<LabelId>* list : {&rule->all_of, &rule->any_of, &rule->none_of}) {
    const std::size_t before = list->size();
    const bool sorted = std::is_sorted(list->begin(), list->end());
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
    if (!sorted || list->size() != before) changed = true;
  }
  // A rule whose three lists are all empty is stored as absent, and this also counts as a change.
  if (rule->all_empty()) {
    rule.reset();
    changed = true;
  }
  return changed;
}
// Only these two stored rule types are instantiated, so other files can call the template with
// these types only.
template bool label_rule_normalize<NodeLabelConstraintManifestRule>(std::optional<NodeLabelConstraintManifestRule>&);
template bool label_rule_normalize<EndpointLabelManifestRule>(std::optional<EndpointLabelManifestRule>&);

Result<bool> schema_catalog_load(SchemaCatalogRef catalog) {
  // Every failure check below runs before any assignment, so a failing load leaves the catalogue
  // untouched.
  const bool has_entries = !catalog.node_schemas.empty() || !catalog.edge_schemas.empty();
  if (catalog.version == 0 && has_entries) {
    return fail(manifest_error("schema_catalog_version 0 cannot contain schema entries"));
  }
  if (catalog.version > 1) {
    return fail(manifest_error(fmt::format("unsupported schema catalog version {}", catalog.version)));
  }
  // Node and edge schema ids share one id space, so the largest schema_id across both lists
  // determines next_schema_id.
  const std::uint64_t largest = largest_schema_id(catalog.edge_schemas, largest_schema_id(catalog.node_schemas, 0));
  if (largest == kU64Max) return fail(manifest_error("next_schema_id would overflow"));
  bool changed = false;
  if (catalog.version == 0) {
    catalog.version = 1;
    changed = true;
  }
  // For example, ids 3 and 7 give next 8. An empty catalogue, or one whose largest id is 0, gives
  // 1. A stored value larger than needed is lowered too.
  const std::uint64_t next = largest == 0 ? 1 : largest + 1;
  if (catalog.next_schema_id != next) {
    catalog.next_schema_id = next;
    changed = true;
  }
  // Every rule is normalised, and the flag collects whether any of them changed.
  for (NodeSchemaManifestEntry& e : catalog.node_schemas) changed |= label_rule_normalize(e.label_constraints);
  for (EdgeSchemaManifestEntry& e : catalog.edge_schemas) {
    changed |= label_rule_normalize(e.from);
    changed |= label_rule_normalize(e.to);
  }
  return changed;
}

Status schema_catalog_validate(const SchemaCatalogView& catalog) {
  const bool has_entries = !catalog.node_schemas.empty() || !catalog.edge_schemas.empty();
  // An empty catalogue under version 0 is accepted without any further check.
  if (catalog.version == 0) {
    if (!has_entries) return {};
    return fail(manifest_error("schema_catalog_version 0 cannot contain schema entries"));
  }
  if (catalog.version != 1) {
    return fail(manifest_error(fmt::format("unsupported schema catalog version {}", catalog.version)));
  }
  std::unordered_set<LabelId> node_labels;
  std::unordered_set<LabelId> edge_labels;
  // Only the token values matter here; the label names are ignored.
  for (const auto& [name, id] : catalog.node_label_tokens) node_labels.insert(id);
  for (const auto& [name, id] : catalog.edge_label_tokens) edge_labels.insert(id);
  // seen_ids lives across both loops, so schema ids must be unique across node and edge entries
  // combined.
  std::unordered_set<std::uint64_t> seen_ids;
  std::unordered_set<LabelId> seen_targets;
  std::string compact;

  for (const NodeSchemaManifestEntry& e : catalog.node_schemas) {
    compact.clear();
    // The compact buffer is reused. The size check runs before every other check on the entry, so
    // an oversized entry is reported as that even if it has other faults.
    node_schema_entry_compact_json(e, compact);
    if (Status ok = check_entry_size("node schema", compact.size()); !ok) return ok;
    if (!seen_ids.insert(e.schema_id).second) {
      return fail(manifest_error(fmt::format("duplicate schema id {}", e.schema_id)));
    }
    if (Status ok = check_target("node schema target", e.label_id, node_labels, "node_label_tokens"); !ok) return ok;
    if (!seen_targets.insert(e.label_id).second) {
      return fail(manifest_error(fmt::format("duplicate node schema target label_id {}", e.label_id)));
    }
    if (Status ok = check_property_map("node schema", e.properties); !ok) return ok;
    if (e.key) {
      if (Status ok = check_key_rule("node schema key", *e.key); !ok) return ok;
    }
    if (e.label_constraints) {
      if (Status ok = check_label_rule("node schema label_constraints", *e.label_constraints, node_labels); !ok) {
        return ok;
      }
    }
    if (e.weight) {
      if (Status ok = check_numeric_bounds("node schema weight", e.weight->min, e.weight->max); !ok) return ok;
    }
    // An absent dimension compares unequal to 0, so only an explicit 0 fails. The same holds for
    // max_entries below.
    if (e.dense_vector && e.dense_vector->dimension == 0u) {
      return fail(manifest_error("node dense vector dimension must be nonzero"));
    }
    if (e.sparse_vector) {
      if (e.sparse_vector->max_entries == 0u) {
        return fail(manifest_error("node sparse vector max_entries must be nonzero"));
      }
      if (e.sparse_vector->min_entries && e.sparse_vector->max_entries &&
          *e.sparse_vector->max_entries < *e.sparse_vector->min_entries) {
        return fail(manifest_error("node sparse vector entries min exceeds max"));
      }
    }
  }

  // Node and edge label tokens come from separate maps, so a node schema and an edge schema may
  // target the same token value.
  seen_targets.clear();
  for (const EdgeSchemaManifestEntry& e : catalog.edge_schemas) {
    compact.clear();
    edge_schema_entry_compact_json(e, compact);
    if (Status ok = check_entry_size("edge schema", compact.size()); !ok) return ok;
    if (!seen_ids.insert(e.schema_id).second) {
      return fail(manifest_error(fmt::format("duplicate schema id {}", e.schema_id)));
    }
    if (Status ok = check_target("edge schema target", e.label_id, edge_labels, "edge_label_tokens"); !ok) return ok;
    if (!seen_targets.insert(e.label_id).second) {
      return fail(manifest_error(fmt::format("duplicate edge schema target label_id {}", e.label_id)));
    }
    if (Status ok = check_property_map("edge schema", e.properties); !ok) return ok;
    if (e.from) {
      if (Status ok = check_label_rule("edge schema from endpoint", *e.from, node_labels); !ok) return ok;
    }
    if (e.to) {
      if (Status ok = check_label_rule("edge schema to endpoint", *e.to, node_labels); !ok) return ok;
    }
    if (e.weight) {
      if (Status ok = check_numeric_bounds("edge schema weight", e.weight->min, e.weight->max); !ok) return ok;
    }
    if (e.validity) {
      if (Status ok = check_validity(*e.validity); !ok) return ok;
    }
  }
  return {};
}

// Thin wrapper over upsert_entry for node entries; the entry is moved into the list.
Status catalog_upsert_node_schema(std::vector<NodeSchemaManifestEntry>& node_schemas, std::uint64_t& next_schema_id,
                                  NodeSchemaManifestEntry entry) {
  return upsert_entry(node_schemas, next_schema_id, std::move(entry));
}

// Edge counterpart of catalog_upsert_node_schema; it shares next_schema_id with the node list, so
// ids come from one sequence.
Status catalog_upsert_edge_schema(std::vector<EdgeSchemaManifestEntry>& edge_schemas, std::uint64_t& next_schema_id,
                                  EdgeSchemaManifestEntry entry) {
  return upsert_entry(edge_schemas, next_schema_id, std::move(entry));
}

}  // namespace velvaroot
