/*
 * Converts a Python secondary-index spec dictionary into a PropertyIndexSpec: a "kind" of equality
 * or range, plus a list of field dictionaries, each naming either a property key or a node or edge
 * metadata field. parse_property_index_spec checks the spec's keys, reads kind, then hands each
 * list item to parse_field, which checks that item's keys and builds a property or metadata
 * manifest according to its source. The edge flag travels down so metadata names are matched
 * against the edge table or the node table. Shape errors raise TypeError and bad or missing values
 * raise ValueError, and the first failure ends the parse.
 */
#include "requests/request_indexes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/py_convert.hpp"
#include "core/py_ref.hpp"
#include "requests/request_dict.hpp"

namespace velvaroot::py {

namespace {

constexpr std::string_view kPrefix = "invalid secondary index: ";

// Both builders prepend kPrefix, so "kind is required" reaches Python as "invalid secondary index:
// kind is required".
PendingException spec_value_error(std::string_view message) {
  return lazy_value_error(fmt::format("{}{}", kPrefix, message));
}
PendingException spec_type_error(std::string_view message) {
  return lazy_type_error(fmt::format("{}{}", kPrefix, message));
}

// The keys in the dict's order: each must be a str and one of `accepted`.
PyStatus reject_unknown_index_spec_fields(PyObject* dict, std::span<const std::string_view> accepted,
                                          std::string_view context) {
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Stops at the first key that is not a str or not in `accepted`, so a spec with two unknown keys
  // reports only the one that comes first in dict order. A non-str key gives ValueError, not
  // TypeError.
  while (PyDict_Next(dict, &position, &key, &value) != 0) {
    if (PyUnicode_Check(key) == 0) {
      return py_fail(spec_value_error(fmt::format("{} field names must be strings", context)));
    }
    PyResult<std::string_view> name = extract_str(key);
    VR_TRY(name);
    if (std::find(accepted.begin(), accepted.end(), *name) == accepted.end()) {
      return py_fail(spec_value_error(fmt::format("{} does not accept field '{}'", context, *name)));
    }
  }
  return {};
}

// The value under `key` as text; none when absent or None.
PyResult<std::optional<std::string>> optional_spec_text(PyObject* dict, std::string_view key, std::string_view name) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  // An empty optional is not an error here; each caller decides whether the value is required.
  if (!*value) return std::optional<std::string>{};
  // A non-str value such as 3 raises ValueError rather than TypeError.
  if (PyUnicode_Check(value->get()) == 0) return py_fail(spec_value_error(fmt::format("{} must be a string", name)));
  PyResult<std::string_view> text = extract_str(value->get());
  VR_TRY(text);
  return std::optional<std::string>{std::string(*text)};
}

// With edge true, "from" is accepted as a metadata field; with edge false, the node table refuses
// it as unsupported. Keys that the chosen source does not use are accepted but ignored, so
// {"source": "property", "key": "k", "field": "x"} yields a property manifest for k.
PyResult<SecondaryIndexFieldManifest> parse_field(PyObject* item, bool edge) {
  if (PyDict_Check(item) == 0) return py_fail(spec_type_error("field must be a mapping"));
  constexpr std::array<std::string_view, 3> kAccepted{"source", "key", "field"};
  VR_TRY(reject_unknown_index_spec_fields(item, kAccepted, "secondary index field"));
  PyResult<std::optional<std::string>> source = optional_spec_text(item, "source", "field source");
  VR_TRY(source);
  if (!*source) return py_fail(spec_value_error("field source is required"));
  if (**source == "property") {
    PyResult<std::optional<std::string>> key = optional_spec_text(item, "key", "property key");
    VR_TRY(key);
    if (!*key) return py_fail(spec_value_error("property fields require key"));
    return SecondaryIndexFieldManifest::property(std::move(**key));
  }
  if (**source == "metadata") {
    PyResult<std::optional<std::string>> field = optional_spec_text(item, "field", "metadata field");
    VR_TRY(field);
    if (!*field) return py_fail(spec_value_error("metadata fields require field"));
    if (edge) {
      PyResult<EdgeMetadataField> parsed = parse_edge_metadata_field(**field);
      VR_TRY(parsed);
      return SecondaryIndexFieldManifest::edge_metadata(*parsed);
    }
    PyResult<NodeMetadataField> parsed = parse_node_metadata_field(**field);
    VR_TRY(parsed);
    return SecondaryIndexFieldManifest::node_metadata(*parsed);
  }
  return py_fail(spec_value_error(fmt::format("field source must be 'property' or 'metadata', got '{}'", **source)));
}

}  // namespace

// Matching is exact and case-sensitive, so "Id" is refused.
PyResult<NodeMetadataField> parse_node_metadata_field(std::string_view name) {
  if (name == "id") return NodeMetadataField::Id;
  if (name == "key") return NodeMetadataField::Key;
  if (name == "weight") return NodeMetadataField::Weight;
  if (name == "created_at") return NodeMetadataField::CreatedAt;
  if (name == "updated_at") return NodeMetadataField::UpdatedAt;
  return py_fail(spec_value_error(fmt::format("unsupported node metadata field '{}'", name)));
}

// Beyond the node names, edges also accept from, to, valid_from and valid_to; the edge table has
// no "key".
PyResult<EdgeMetadataField> parse_edge_metadata_field(std::string_view name) {
  if (name == "id") return EdgeMetadataField::Id;
  if (name == "from") return EdgeMetadataField::From;
  if (name == "to") return EdgeMetadataField::To;
  if (name == "weight") return EdgeMetadataField::Weight;
  if (name == "created_at") return EdgeMetadataField::CreatedAt;
  if (name == "updated_at") return EdgeMetadataField::UpdatedAt;
  if (name == "valid_from") return EdgeMetadataField::ValidFrom;
  if (name == "valid_to") return EdgeMetadataField::ValidTo;
  return py_fail(spec_value_error(fmt::format("unsupported edge metadata field '{}'", name)));
}

PyResult<PropertyIndexSpec> parse_property_index_spec(PyObject* spec, bool edge) {
  if (PyDict_Check(spec) == 0) return py_fail(spec_type_error("spec must be a mapping"));
  constexpr std::array<std::string_view, 2> kAccepted{"fields", "kind"};
  VR_TRY(reject_unknown_index_spec_fields(spec, kAccepted, "secondary index spec"));
  PropertyIndexSpec out;
  // Kind is read before fields, so a spec that lacks both reports the missing kind.
  PyResult<std::optional<std::string>> kind = optional_spec_text(spec, "kind", "kind");
  VR_TRY(kind);
  if (!*kind) return py_fail(spec_value_error("kind is required"));
  if (**kind == "equality") {
    out.kind = SecondaryIndexKind::Equality;
  } else if (**kind == "range") {
    out.kind = SecondaryIndexKind::Range;
  } else {
    return py_fail(spec_value_error(fmt::format("kind must be 'equality' or 'range', got '{}'", **kind)));
  }

  PyResult<OwnedRef> fields = get_optional_field(spec, "fields");
  VR_TRY(fields);
  // An empty list passes this check and yields a spec with no fields.
  if (!*fields) return py_fail(spec_value_error("fields are required"));
  if (PyList_Check(fields->get()) == 0) return py_fail(spec_type_error("fields must be a list"));
  // The list is read item by item as it stands; the engine refuses more than eight fields.
  for (Py_ssize_t i = 0; i < PyList_Size(fields->get()); ++i) {
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(fields->get(), i));
    // The first bad field stops the parse, and the fields keep the list's order.
    PyResult<SecondaryIndexFieldManifest> field = parse_field(item.get(), edge);
    VR_TRY(field);
    out.fields.push_back(std::move(*field));
  }
  return out;
}

}  // namespace velvaroot::py
