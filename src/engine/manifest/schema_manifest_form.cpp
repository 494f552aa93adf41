// The schema catalogue's share of the manifest: the JSON form of node and edge schema entries.
//
// Writing: an entry is its compact JSON (schema layer), laid out by the manifest's pretty writer; every key
// is written, in stored order, null for an absent value, [] and {} for empty lists and maps.
//
// Reading: each entry and rule is an object whose members may come in any order (unknown ones skipped, a
// repeated one refused as "duplicate field `{}`", a missing required one "missing field `{}`", every other
// missing one its default), or an array of its values in written order ("invalid length {}, expected struct
// {} with {} elements" when it is shorter than the required prefix or longer than the type). Values are taken
// as they are: sorting, bounds and token checks belong to the catalogue load that follows.
#include <fmt/core.h>

#include <array>
#include <string>

#include "common/json_property.hpp"
#include "engine/manifest/manifest_json.hpp"
#include "engine/manifest/manifest_records.hpp"

namespace velvaroot {

namespace {

// The position of each name is the value it reads as, because read_enum casts the matched index to
// the enumeration: "Float" becomes SchemaValueType value 3 and "Map" value 8, so this order has to
// follow the enumerators.
constexpr std::array<std::string_view, 9> kValueTypeNames = {"Bool",   "Int",   "UInt",  "Float", "Number",
                                                             "String", "Bytes", "Array", "Map"};
// Read through read_enum like the value type names, so "Required" becomes SchemaPresence value 1.
constexpr std::array<std::string_view, 3> kPresenceNames = {"Optional", "Required", "Forbidden"};
// Read through read_enum, so "Reject" becomes AdditionalPropertiesMode value 1.
constexpr std::array<std::string_view, 2> kModeNames = {"Allow", "Reject"};

// Reads a record written either as an object or as an array of its values. Both forms call
// read_field with a field's index into `fields`. Only the first `required` fields must appear.
// Fields that are not read keep whatever `out` already held, so callers start from a default-built
// record.
template <std::size_t N, class ReadField>
bool read_fields(ManifestJsonReader& r, std::string_view type_name, const std::array<std::string_view, N>& fields,
                 std::size_t required, ReadField&& read_field) {
  // Used as the "expected" text when the value is neither an array nor an object, e.g. "struct
  // NodeSchemaManifestEntry".
  const std::string expected = fmt::format("struct {}", type_name);
  // The reported element count differs by case: the count seen for a short array, one past the
  // limit for a long one.
  const auto bad_length = [&](std::size_t count) {
    return r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, type_name, N));
  };
  // Any token other than '[' goes to the object reader, which also reports a value of the wrong
  // JSON type.
  if (r.peek() == '[') {
    if (!r.begin_array(expected)) return false;
    ManifestJsonReader::Cursor cursor;
    std::size_t count = 0;
    while (true) {
      bool done = false;
      if (!r.next_element(cursor, done)) return false;
      if (done) break;
      // The check comes before the element is read, so a 13-element node entry (N = 12) is refused
      // at its 13th element as "invalid length 13" and that element is never parsed.
      if (count == N) return bad_length(count + 1);
      if (!read_field(count)) return false;
      ++count;
    }
    // With required = 5, a 4-element entry array is refused as "invalid length 4, expected struct
    // NodeSchemaManifestEntry with 12 elements". A 5-element array passes, and fields 5 to 11 keep
    // their defaults.
    if (count < required) return bad_length(count);
    return true;
  }
  // In the object form, the shared manifest reader applies the member rules: any order, unknown
  // members skipped, no repeats, and the first `required` fields present.
  return read_manifest_record(r, expected, fields, required, read_field);
}

// Null clears `out`, and any other value is parsed into a fresh T. If that parse fails, `out` is
// left as it was and only the reader's refusal remains.
template <class T, class ReadValue>
bool read_nullable(ManifestJsonReader& r, std::optional<T>& out, ReadValue&& read_value) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  // take_null returning false means either that the value is not null or that reading it failed.
  // The reader's error state tells the two apart, so a broken token is not parsed a second time as
  // T.
  if (r.error()) return false;
  T value{};
  if (!read_value(value)) return false;
  out = std::move(value);
  return true;
}

// Each width-specific reader refuses a JSON integer outside its range rather than truncating it.
bool read_opt_u64(ManifestJsonReader& r, std::optional<std::uint64_t>& out) {
  return read_nullable(r, out, [&](std::uint64_t& v) { return read_u64(r, v); });
}
bool read_opt_u32(ManifestJsonReader& r, std::optional<std::uint32_t>& out) {
  return read_nullable(r, out, [&](std::uint32_t& v) { return read_u32(r, v); });
}
bool read_opt_i64(ManifestJsonReader& r, std::optional<std::int64_t>& out) {
  return read_nullable(r, out, [&](std::int64_t& v) { return r.read_int(v, "i64"); });
}

// Reads an enumeration without data through the reader's unit-variant rule. A matched name gives
// its index, which is cast directly, so `names` must list the variants in enumerator order.
template <class Enum, std::size_t N>
bool read_enum(ManifestJsonReader& r, const std::array<std::string_view, N>& names, std::string_view enum_name,
               Enum& out) {
  std::size_t index = 0;
  if (!r.read_unit_variant(names, enum_name, index)) return false;
  out = static_cast<Enum>(index);
  return true;
}

// Reads in two steps. The reader captures the raw value as compact text, and the property value
// parser then turns that text into a PropValue. The parser's message becomes the reader's refusal,
// so it carries the manifest position and ends the read.
bool read_prop_value(ManifestJsonReader& r, PropValue& out) {
  std::string compact;
  if (!r.capture_value(compact)) return false;
  JsonResult<PropValue> value = prop_value_from_json(compact);
  if (!value) return r.fail(value.error().message);
  out = std::move(*value);
  return true;
}

// Only "value" is required, so {"value": 5} reads with `inclusive` at its default. {"inclusive":
// true} is refused with missing field `value`, and [] is refused with invalid length 0.
bool read_bound(ManifestJsonReader& r, SchemaNumericBoundManifest& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"value", "inclusive"};
  return read_fields(r, "SchemaNumericBoundManifest", kFields, 1, [&](std::size_t i) {
    return i == 0 ? read_prop_value(r, out.value) : r.read_bool(out.inclusive);
  });
}

bool read_opt_bound(ManifestJsonReader& r, std::optional<SchemaNumericBoundManifest>& out) {
  return read_nullable(r, out, [&](SchemaNumericBoundManifest& v) { return read_bound(r, v); });
}

// No field is required here (required = 0). An empty object or an empty array gives a rule with
// every field at its default.
bool read_property_rule(ManifestJsonReader& r, PropertySchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 14> kFields = {
      "required",         "nullable",         "types",           "numeric_min",   "numeric_max",
      "string_min_bytes", "string_max_bytes", "bytes_min_len",   "bytes_max_len", "array_min_items",
      "array_max_items",  "map_min_entries",  "map_max_entries", "enum_values"};
  return read_fields(r, "PropertySchemaManifestRule", kFields, 0, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(out.required);
      case 1:
        return r.read_bool(out.nullable);
      case 2:
        // Each element must be one of the nine value type names. The first unknown name refuses
        // the whole manifest.
        return read_list(r, out.types,
                         [&](SchemaValueType& t) { return read_enum(r, kValueTypeNames, "SchemaValueType", t); });
      case 3:
        return read_opt_bound(r, out.numeric_min);
      case 4:
        return read_opt_bound(r, out.numeric_max);
      case 5:
        return read_opt_u64(r, out.string_min_bytes);
      case 6:
        return read_opt_u64(r, out.string_max_bytes);
      case 7:
        return read_opt_u64(r, out.bytes_min_len);
      case 8:
        return read_opt_u64(r, out.bytes_max_len);
      case 9:
        return read_opt_u64(r, out.array_min_items);
      case 10:
        return read_opt_u64(r, out.array_max_items);
      case 11:
        return read_opt_u64(r, out.map_min_entries);
      case 12:
        return read_opt_u64(r, out.map_max_entries);
      // Only index 13, "enum_values", reaches here, because indices past 13 never occur.
      default:
        return read_list(r, out.enum_values, [&](PropValue& v) { return read_prop_value(r, v); });
    }
  });
}

// Reads a JSON object mapping property names to rules. "a map" is the expected text if the value
// is not an object. An empty object leaves the map unchanged.
bool read_properties(ManifestJsonReader& r, PropertySchemaManifestMap& out) {
  if (!r.begin_object("a map")) return false;
  ManifestJsonReader::Cursor cursor;
  std::string key;
  while (true) {
    bool done = false;
    if (!r.next_member(cursor, key, done)) return false;
    // The caller's map starts empty, since the entry was reset before reading, so an empty object
    // yields no properties.
    if (done) return true;
    PropertySchemaManifestRule rule;
    if (!read_property_rule(r, rule)) return false;
    // A repeated name keeps the later rule.
    out.insert_or_assign(key, std::move(rule));
  }
}

// All three fields are optional. An absent or null "min" or "max" leaves that bound unset.
bool read_numeric_rule(ManifestJsonReader& r, NumericFieldSchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"min", "max", "finite"};
  return read_fields(r, "NumericFieldSchemaManifestRule", kFields, 0, [&](std::size_t i) {
    if (i == 0) return read_opt_bound(r, out.min);
    if (i == 1) return read_opt_bound(r, out.max);
    return r.read_bool(out.finite);
  });
}

// The "enum_values" strings are taken as written. Their order and uniqueness are not checked here.
bool read_string_rule(ManifestJsonReader& r, StringFieldSchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"min_bytes", "max_bytes", "enum_values"};
  return read_fields(r, "StringFieldSchemaManifestRule", kFields, 0, [&](std::size_t i) {
    if (i == 0) return read_opt_u64(r, out.min_bytes);
    if (i == 1) return read_opt_u64(r, out.max_bytes);
    return read_list(r, out.enum_values, [&](std::string& s) { return r.read_string(s); });
  });
}

// One reader serves both node label constraints and edge endpoint rules. `type_name` only changes
// the refusal text. Rule must provide `all_of`, `any_of` and `none_of` as lists of LabelId.
template <class Rule>
bool read_label_rule(ManifestJsonReader& r, std::string_view type_name, Rule& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"all_of", "any_of", "none_of"};
  return read_fields(r, type_name, kFields, 0, [&](std::size_t i) {
    // The field index selects the list: 0 for all_of, 1 for any_of, 2 for none_of. Each element is
    // read as a 32-bit label id.
    std::vector<LabelId>& list = i == 0 ? out.all_of : (i == 1 ? out.any_of : out.none_of);
    return read_list(r, list, [&](LabelId& id) { return read_u32(r, id); });
  });
}

// "presence" takes the SchemaPresence names, and "dimension" is a 32-bit value or null.
bool read_dense_rule(ManifestJsonReader& r, DenseVectorSchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"presence", "dimension"};
  return read_fields(r, "DenseVectorSchemaManifestRule", kFields, 0, [&](std::size_t i) {
    if (i == 0) return read_enum(r, kPresenceNames, "SchemaPresence", out.presence);
    return read_opt_u32(r, out.dimension);
  });
}

// Entry counts are 64-bit, while the dimension id limit is 32-bit like a LabelId.
bool read_sparse_rule(ManifestJsonReader& r, SparseVectorSchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"presence", "min_entries", "max_entries",
                                                              "max_dimension_id"};
  return read_fields(r, "SparseVectorSchemaManifestRule", kFields, 0, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_enum(r, kPresenceNames, "SchemaPresence", out.presence);
      case 1:
        return read_opt_u64(r, out.min_entries);
      case 2:
        return read_opt_u64(r, out.max_entries);
      default:
        return read_opt_u32(r, out.max_dimension_id);
    }
  });
}

// Timestamp limits are signed 64-bit, matching created_at_ms and updated_at_ms. Whether the limits
// are consistent with each other is not checked here.
bool read_validity_rule(ManifestJsonReader& r, EdgeValiditySchemaManifestRule& out) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "require_valid_from_before_valid_to", "valid_from_min", "valid_from_max", "valid_to_min", "valid_to_max",
      "allow_open_ended_valid_to"};
  return read_fields(r, "EdgeValiditySchemaManifestRule", kFields, 0, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_bool(out.require_valid_from_before_valid_to);
      case 1:
        return read_opt_i64(r, out.valid_from_min);
      case 2:
        return read_opt_i64(r, out.valid_from_max);
      case 3:
        return read_opt_i64(r, out.valid_to_min);
      case 4:
        return read_opt_i64(r, out.valid_to_max);
      default:
        return r.read_bool(out.allow_open_ended_valid_to);
    }
  });
}

// The seven fields every entry starts with.
template <class Entry>
bool read_entry_head(ManifestJsonReader& r, std::size_t i, Entry& out) {
  // Callers send indices 0 to 6 here and handle indices 7 and up themselves.
  switch (i) {
    case 0:
      return read_u64(r, out.schema_id);
    case 1:
      return read_u64(r, out.revision);
    case 2:
      return read_u32(r, out.label_id);
    case 3:
      return r.read_int(out.created_at_ms, "i64");
    case 4:
      return r.read_int(out.updated_at_ms, "i64");
    case 5:
      return read_enum(r, kModeNames, "AdditionalPropertiesMode", out.additional_properties);
    // Only index 6, "properties", reaches here.
    default:
      return read_properties(r, out.properties);
  }
}

// The first five entry fields, schema_id through updated_at_ms, are required.
// "additional_properties" and "properties" fall back to their defaults when missing or cut off by
// a short array.
constexpr std::size_t kEntryRequired = 5;

}  // namespace

bool read_node_schema_entry(ManifestJsonReader& r, NodeSchemaManifestEntry& out) {
  static constexpr std::array<std::string_view, 12> kFields = {
      "schema_id",  "revision", "label_id",          "created_at_ms", "updated_at_ms", "additional_properties",
      "properties", "key",      "label_constraints", "weight",        "dense_vector",  "sparse_vector"};
  // The entry is reset first because read_fields only assigns the fields it reads. Without the
  // reset, missing optional members would keep values from the caller's earlier object.
  out = NodeSchemaManifestEntry{};
  // Indices 7 to 11 are the node-only fields. Each of them is nullable, and null clears the
  // optional.
  return read_fields(r, "NodeSchemaManifestEntry", kFields, kEntryRequired, [&](std::size_t i) {
    switch (i) {
      case 7:
        return read_nullable(r, out.key, [&](StringFieldSchemaManifestRule& v) { return read_string_rule(r, v); });
      case 8:
        return read_nullable(r, out.label_constraints, [&](NodeLabelConstraintManifestRule& v) {
          return read_label_rule(r, "NodeLabelConstraintManifestRule", v);
        });
      case 9:
        return read_nullable(r, out.weight, [&](NumericFieldSchemaManifestRule& v) { return read_numeric_rule(r, v); });
      case 10:
        return read_nullable(r, out.dense_vector,
                             [&](DenseVectorSchemaManifestRule& v) { return read_dense_rule(r, v); });
      case 11:
        return read_nullable(r, out.sparse_vector,
                             [&](SparseVectorSchemaManifestRule& v) { return read_sparse_rule(r, v); });
      default:
        return read_entry_head(r, i, out);
    }
  });
}

bool read_edge_schema_entry(ManifestJsonReader& r, EdgeSchemaManifestEntry& out) {
  static constexpr std::array<std::string_view, 12> kFields = {
      "schema_id",  "revision", "label_id", "created_at_ms",    "updated_at_ms", "additional_properties",
      "properties", "from",     "to",       "allow_self_loops", "weight",        "validity"};
  // The reset serves the same purpose as for node entries: unread fields come out as defaults.
  out = EdgeSchemaManifestEntry{};
  return read_fields(r, "EdgeSchemaManifestEntry", kFields, kEntryRequired, [&](std::size_t i) {
    switch (i) {
      case 7:
      case 8:
        // "from" and "to" share one reader, and the index chooses which optional it fills.
        return read_nullable(r, i == 7 ? out.from : out.to, [&](EndpointLabelManifestRule& v) {
          return read_label_rule(r, "EndpointLabelManifestRule", v);
        });
      case 9:
        // "allow_self_loops" is a plain bool, not nullable, so a null here is refused as an
        // invalid type.
        return r.read_bool(out.allow_self_loops);
      case 10:
        return read_nullable(r, out.weight, [&](NumericFieldSchemaManifestRule& v) { return read_numeric_rule(r, v); });
      case 11:
        return read_nullable(r, out.validity,
                             [&](EdgeValiditySchemaManifestRule& v) { return read_validity_rule(r, v); });
      default:
        return read_entry_head(r, i, out);
    }
  });
}

// The schema layer builds the entry's compact JSON text, and the pretty writer lays that text out
// in place. Key order and null or empty values come from the compact form, and that form is what
// the readers above accept as an object.
void write_node_schema_entry(PrettyJsonWriter& w, const NodeSchemaManifestEntry& e) {
  std::string compact;
  node_schema_entry_compact_json(e, compact);
  w.value_compact(compact);
}

void write_edge_schema_entry(PrettyJsonWriter& w, const EdgeSchemaManifestEntry& e) {
  std::string compact;
  edge_schema_entry_compact_json(e, compact);
  w.value_compact(compact);
}

}  // namespace velvaroot
