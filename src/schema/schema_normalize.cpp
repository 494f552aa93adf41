/*
 * Checks declared node and edge schemas against size limits and consistency rules, and converts
 * between the declared form, which uses label names, and stored manifest entries, which use label
 * tokens. The two normalize functions only check: each runs its checks in a fixed sequence and
 * returns the first failure. The to_entry functions do not check; node_schema_to_entry narrows the
 * dense dimension to 32 bits, which is lossless only after normalize_node_schema has accepted the
 * declaration. The materialize functions turn tokens back into names through caller lookups and
 * fail with ManifestErrors when a token has no name.
 */
#include "schema/schema_normalize.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "common/label_names.hpp"
#include "common/saturating.hpp"
#include "common/text_escape.hpp"

namespace velvaroot {

namespace {

// Prefix carried by messages from the checks shared with the stored catalogue; as_declaration
// strips it.
constexpr std::string_view kManifestPrefix = "invalid schema manifest: ";

// Every refusal made in this file goes through here, so each one is an InvalidOperation starting
// "invalid schema: ".
EngineError invalid(std::string message) {
  return EngineError::invalid_operation(fmt::format("invalid schema: {}", message));
}

// The checks shared with the stored catalogue speak of the manifest; a declaration reports them as its own.
Status as_declaration(Status checked) {
  if (checked) return checked;
  const EngineError& error = checked.error();
  // Only prefixed ManifestErrors are rewritten, e.g. "invalid schema manifest: x must be ..."
  // becomes InvalidOperation "invalid schema: x must be ...". Any other error passes through
  // unchanged.
  if (error.kind() == ErrorKind::ManifestError && error.message().starts_with(kManifestPrefix)) {
    return fail(invalid(error.message().substr(kManifestPrefix.size())));
  }
  return checked;
}

// Nesting depth of a value (a scalar is 1). Walked with an explicit stack: the value comes from a caller.
std::size_t value_depth(const PropValue& root) {
  // Each stack entry pairs a value with its own depth. For [[1]] the outer array is 1, the inner
  // array 2 and the scalar 3, so the result is 3.
  std::vector<std::pair<const PropValue*, std::size_t>> stack{{&root, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (v->kind() == PropKind::Array) {
      for (const PropValue& item : v->as_array()) stack.emplace_back(&item, depth + 1);
    } else if (v->kind() == PropKind::Map) {
      for (const PropMapEntry& entry : v->as_map()) stack.emplace_back(&entry.value, depth + 1);
    }
  }
  return deepest;
}

// A value nested much deeper than this would make the manifest that stores it unreadable (its reader
// bounds nesting), so a declaration is refused instead of writing a catalogue no open could read.
constexpr std::size_t kMaxDeclaredValueDepth = 64;

// Only the enum list is walked. A value of depth 64 passes and one of depth 65 fails.
Status check_value_depths(std::string_view context, const PropertySchemaRule& rule) {
  for (const PropValue& value : rule.enum_values) {
    if (value_depth(value) > kMaxDeclaredValueDepth) {
      return fail(invalid(fmt::format("{} enum value nests deeper than {} levels", context, kMaxDeclaredValueDepth)));
    }
  }
  return {};
}

// The count limit is checked before any per-property work. Each property is then checked for an
// empty key, key length, numeric bounds, min/max pairs, the enum list and enum depth, and the
// first failure stops the loop.
Status check_properties(std::string_view context, const PropertySchemaMap& properties) {
  if (properties.size() > kSchemaMaxProperties) {
    return fail(invalid(fmt::format("{} has too many properties", context)));
  }
  for (const auto& [name, rule] : properties) {
    if (name.empty()) return fail(invalid(fmt::format("{} property key must not be empty", context)));
    // size() counts bytes, so a key of multibyte characters reaches the limit with fewer
    // characters.
    if (name.size() > kSchemaMaxPropertyNameBytes) {
      return fail(invalid(
          fmt::format("{} property key '{}' exceeds {} UTF-8 bytes", context, name, kSchemaMaxPropertyNameBytes)));
    }
    if (Status ok = as_declaration(check_numeric_bounds(context, rule.numeric_min, rule.numeric_max)); !ok) {
      return ok;
    }
    // Pointers to the four optional min/max pairs let one loop check them all.
    const std::optional<std::uint64_t>* pairs[4][2] = {{&rule.string_min_bytes, &rule.string_max_bytes},
                                                       {&rule.bytes_min_len, &rule.bytes_max_len},
                                                       {&rule.array_min_items, &rule.array_max_items},
                                                       {&rule.map_min_entries, &rule.map_max_entries}};
    for (const auto& pair : pairs) {
      // A pair is compared only when both ends are set, and equal ends pass. For example,
      // string_min_bytes 5 with string_max_bytes 3 fails.
      if (*pair[0] && *pair[1] && **pair[0] > **pair[1]) {
        return fail(invalid(fmt::format("{} min exceeds max", context)));
      }
    }
    if (Status ok = as_declaration(check_enum_values(context, rule.enum_values)); !ok) return ok;
    if (Status ok = check_value_depths(context, rule); !ok) return ok;
  }
  return {};
}

// The count limit is checked first, and it also bounds the pairwise duplicate scan below.
Status check_label_names(std::string_view context, const std::vector<std::string>& names) {
  if (names.size() > kSchemaMaxRuleLabels) {
    return fail(invalid(fmt::format("{} references too many labels", context)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Status valid = validate_label_token_name(names[i]); !valid) {
      return fail(invalid(fmt::format("{}: {}", context, valid.error().display())));
    }
    // Each name is compared only with the names before it, so the error reports the second
    // occurrence.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(invalid(fmt::format("{} contains duplicate label '{}'", context, names[i])));
    }
  }
  return {};
}

// Each list is checked on its own, then none_of is checked against all_of. Overlap between any_of
// and none_of is not refused here.
Status check_label_rule_names(std::string_view context, const LabelRuleLists<std::string>& rule) {
  if (Status ok = check_label_names(context, rule.all_of); !ok) return ok;
  if (Status ok = check_label_names(context, rule.any_of); !ok) return ok;
  if (Status ok = check_label_names(context, rule.none_of); !ok) return ok;
  for (const std::string& name : rule.none_of) {
    if (std::find(rule.all_of.begin(), rule.all_of.end(), name) != rule.all_of.end()) {
      return fail(invalid(fmt::format("{} requires and forbids label '{}'", context, name)));
    }
  }
  return {};
}

Status check_weight_rule(std::string_view context, const std::optional<NumericFieldSchemaRule>& weight) {
  // An absent weight rule has nothing to check.
  if (!weight) return {};
  return as_declaration(check_numeric_bounds(context, weight->min, weight->max));
}

// Names are resolved in list order and the loop stops at the first failure; names before it have
// already gone through the resolver, which may have assigned them tokens.
Result<std::vector<LabelId>> resolve_list(const std::vector<std::string>& names, NodeLabelResolver resolve) {
  std::vector<LabelId> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    Result<LabelId> id = resolve(name);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

template <class Stored>
Result<std::optional<Stored>> resolve_rule(const LabelRuleLists<std::string>& rule, NodeLabelResolver resolve) {
  // Starts as an engaged, empty rule. Passing the whole optional to label_rule_normalize lets that
  // call change it, including making it absent.
  std::optional<Stored> out{Stored{}};
  // all_of, any_of and none_of are resolved in that order, and none is stored until all three have
  // succeeded.
  auto all = resolve_list(rule.all_of, resolve);
  if (!all) return fail(std::move(all.error()));
  auto any = resolve_list(rule.any_of, resolve);
  if (!any) return fail(std::move(any.error()));
  auto none = resolve_list(rule.none_of, resolve);
  if (!none) return fail(std::move(none.error()));
  out->all_of = std::move(*all);
  out->any_of = std::move(*any);
  out->none_of = std::move(*none);
  label_rule_normalize(out);
  return out;
}

// Token lists become name lists in their stored order. The error for an unnamed token carries the
// token but not the schema id.
template <class Declared>
Result<Declared> name_rule(const LabelRuleLists<LabelId>& rule, LabelNameLookup names) {
  Declared out;
  const std::pair<const std::vector<LabelId>*, std::vector<std::string>*> lists[3] = {
      {&rule.all_of, &out.all_of}, {&rule.any_of, &out.any_of}, {&rule.none_of, &out.none_of}};
  for (const auto& [ids, target] : lists) {
    target->reserve(ids->size());
    for (const LabelId id : *ids) {
      const std::string* name = names(id);
      if (name == nullptr) {
        return fail(EngineError::manifest(fmt::format("schema references missing node label label_id {}", id)));
      }
      target->push_back(*name);
    }
  }
  return out;
}

}  // namespace

Status normalize_node_schema(const NodeSchema& schema) {
  if (Status ok = check_properties("node schema", schema.properties); !ok) return ok;
  if (schema.key) {
    const StringFieldSchemaRule& key = *schema.key;
    // Byte bounds on the key compare only when both are set.
    if (key.min_bytes && key.max_bytes && *key.min_bytes > *key.max_bytes) {
      return fail(invalid("node schema key min exceeds max"));
    }
    if (key.enum_values.size() > kSchemaMaxEnumValues) return fail(invalid("node schema key enum has too many values"));
    std::uint64_t total = 0;
    // Lengths are measured by json_string_length and summed with saturation, so a huge total stays
    // at the top of the range instead of wrapping below kSchemaMaxEnumBytes.
    for (const std::string& text : key.enum_values) total = saturating::add(total, json_string_length(text));
    if (total > kSchemaMaxEnumBytes) {
      return fail(invalid(fmt::format("node schema key enum literals exceed {} bytes", kSchemaMaxEnumBytes)));
    }
  }
  if (schema.label_constraints) {
    if (Status ok = check_label_rule_names("node schema label constraint", *schema.label_constraints); !ok) return ok;
  }
  if (Status ok = check_weight_rule("node schema weight", schema.weight); !ok) return ok;
  // The dimension is checked only when one is declared.
  if (schema.dense_vector && schema.dense_vector->dimension) {
    const std::uint64_t dimension = *schema.dense_vector->dimension;
    if (dimension == 0) return fail(invalid("node dense vector dimension must be nonzero"));
    // Values above 4294967295 are refused so that the narrowing in node_schema_to_entry keeps the
    // value exact.
    if (dimension > std::numeric_limits<std::uint32_t>::max()) {
      return fail(invalid("node dense vector dimension exceeds u32::MAX"));
    }
  }
  if (schema.sparse_vector) {
    const SparseVectorSchemaRule& sparse = *schema.sparse_vector;
    // Comparing the optional with 0u is true only when max_entries is set to zero, so an absent
    // maximum passes.
    if (sparse.max_entries == 0u) return fail(invalid("node sparse vector max_entries must be nonzero"));
    if (sparse.min_entries && sparse.max_entries && *sparse.min_entries > *sparse.max_entries) {
      return fail(invalid("node sparse vector entries min exceeds max"));
    }
  }
  return {};
}

Status normalize_edge_schema(const EdgeSchema& schema) {
  if (Status ok = check_properties("edge schema", schema.properties); !ok) return ok;
  if (schema.from) {
    if (Status ok = check_label_rule_names("edge schema from endpoint", *schema.from); !ok) return ok;
  }
  if (schema.to) {
    if (Status ok = check_label_rule_names("edge schema to endpoint", *schema.to); !ok) return ok;
  }
  if (Status ok = check_weight_rule("edge schema weight", schema.weight); !ok) return ok;
  if (schema.validity) {
    const EdgeValiditySchemaRule& v = *schema.validity;
    if (v.valid_from_min && v.valid_from_max && *v.valid_from_min > *v.valid_from_max) {
      return fail(invalid("edge validity valid_from min exceeds max"));
    }
    if (v.valid_to_min && v.valid_to_max && *v.valid_to_min > *v.valid_to_max) {
      return fail(invalid("edge validity valid_to min exceeds max"));
    }
    // Absent bounds stand in as the widest values. valid_from_min 10 with valid_to_max 10 fails.
    // valid_from_min 10 with no valid_to_max compares against i64::MAX and passes.
    if (v.require_valid_from_before_valid_to && v.valid_from_min.value_or(std::numeric_limits<std::int64_t>::min()) >=
                                                    v.valid_to_max.value_or(std::numeric_limits<std::int64_t>::max())) {
      return fail(
          invalid("edge schema validity requires valid_from before valid_to but valid_from_min is not less than "
                  "valid_to_max"));
    }
    // An absent valid_to_min compares unequal and passes. Setting it to i64::MAX would leave only
    // i64::MAX, which the message treats as open-ended, as a permitted valid_to.
    if (!v.allow_open_ended_valid_to && v.valid_to_min == std::numeric_limits<std::int64_t>::max()) {
      return fail(invalid("edge schema validity forbids open-ended valid_to but valid_to_min is i64::MAX"));
    }
  }
  return {};
}

// Identity fields and rules are copied unchanged, except that label constraints are resolved to
// tokens and the dense vector rule is rebuilt in its stored shape.
Result<NodeSchemaManifestEntry> node_schema_to_entry(const NodeSchema& schema, LabelId label_id,
                                                     const SchemaIdentity& identity, NodeLabelResolver resolve) {
  NodeSchemaManifestEntry e;
  e.schema_id = identity.schema_id;
  e.revision = identity.revision;
  e.label_id = label_id;
  e.created_at_ms = identity.created_at_ms;
  e.updated_at_ms = identity.updated_at_ms;
  e.additional_properties = schema.additional_properties;
  e.properties = schema.properties;
  e.key = schema.key;
  if (schema.label_constraints) {
    auto rule = resolve_rule<NodeLabelConstraintManifestRule>(*schema.label_constraints, resolve);
    if (!rule) return fail(std::move(rule.error()));
    e.label_constraints = std::move(*rule);
  }
  e.weight = schema.weight;
  if (schema.dense_vector) {
    // Positional order in the stored rule is presence then dimension, the reverse of the declared
    // rule built in node_schema_materialize.
    e.dense_vector = DenseVectorSchemaManifestRule{schema.dense_vector->presence, std::nullopt};
    if (schema.dense_vector->dimension) {
      e.dense_vector->dimension = static_cast<std::uint32_t>(*schema.dense_vector->dimension);
    }
  }
  e.sparse_vector = schema.sparse_vector;
  return e;
}

// from is resolved before to, so any new tokens are assigned to the from names first.
Result<EdgeSchemaManifestEntry> edge_schema_to_entry(const EdgeSchema& schema, LabelId label_id,
                                                     const SchemaIdentity& identity, NodeLabelResolver resolve) {
  EdgeSchemaManifestEntry e;
  e.schema_id = identity.schema_id;
  e.revision = identity.revision;
  e.label_id = label_id;
  e.created_at_ms = identity.created_at_ms;
  e.updated_at_ms = identity.updated_at_ms;
  e.additional_properties = schema.additional_properties;
  e.properties = schema.properties;
  e.allow_self_loops = schema.allow_self_loops;
  e.weight = schema.weight;
  e.validity = schema.validity;
  if (schema.from) {
    auto rule = resolve_rule<EndpointLabelManifestRule>(*schema.from, resolve);
    if (!rule) return fail(std::move(rule.error()));
    e.from = std::move(*rule);
  }
  if (schema.to) {
    auto rule = resolve_rule<EndpointLabelManifestRule>(*schema.to, resolve);
    if (!rule) return fail(std::move(rule.error()));
    e.to = std::move(*rule);
  }
  return e;
}

// The entry's own label is looked up before anything is built, and a failure names the schema id.
// Rule tokens use the same node lookup.
Result<NodeSchemaInfo> node_schema_materialize(const NodeSchemaManifestEntry& e, LabelNameLookup node_names) {
  const std::string* label = node_names(e.label_id);
  if (label == nullptr) {
    return fail(EngineError::manifest(
        fmt::format("node schema {} references missing node label label_id {}", e.schema_id, e.label_id)));
  }
  NodeSchemaInfo info;
  info.label = *label;
  NodeSchema& s = info.schema;
  s.key = e.key;
  s.properties = e.properties;
  s.additional_properties = e.additional_properties;
  s.weight = e.weight;
  s.sparse_vector = e.sparse_vector;
  if (e.dense_vector) {
    // Declared positional order is dimension then presence, so the dimension starts empty and is
    // filled from the entry.
    s.dense_vector = DenseVectorSchemaRule{std::nullopt, e.dense_vector->presence};
    if (e.dense_vector->dimension) s.dense_vector->dimension = *e.dense_vector->dimension;
  }
  if (e.label_constraints) {
    auto rule = name_rule<NodeLabelConstraintRule>(*e.label_constraints, node_names);
    if (!rule) return fail(std::move(rule.error()));
    s.label_constraints = std::move(*rule);
  }
  return info;
}

// The entry's label is an edge label, but endpoint rules hold node label tokens, so they are named
// through node_names.
Result<EdgeSchemaInfo> edge_schema_materialize(const EdgeSchemaManifestEntry& e, LabelNameLookup edge_names,
                                               LabelNameLookup node_names) {
  const std::string* label = edge_names(e.label_id);
  if (label == nullptr) {
    return fail(EngineError::manifest(
        fmt::format("edge schema {} references missing edge label label_id {}", e.schema_id, e.label_id)));
  }
  EdgeSchemaInfo info;
  info.label = *label;
  EdgeSchema& s = info.schema;
  s.validity = e.validity;
  s.allow_self_loops = e.allow_self_loops;
  s.weight = e.weight;
  s.properties = e.properties;
  s.additional_properties = e.additional_properties;
  if (e.from) {
    auto rule = name_rule<EndpointLabelRule>(*e.from, node_names);
    if (!rule) return fail(std::move(rule.error()));
    s.from = std::move(*rule);
  }
  if (e.to) {
    auto rule = name_rule<EndpointLabelRule>(*e.to, node_names);
    if (!rule) return fail(std::move(rule.error()));
    s.to = std::move(*rule);
  }
  return info;
}

}  // namespace velvaroot
