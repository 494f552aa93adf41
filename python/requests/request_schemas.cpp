/*
 * Converts schema dictionaries from Python into the engine's node, edge and graph schema types,
 * and turns stored schemas back into dictionaries of the same shape. Parsing runs top down: each
 * schema refuses unknown keys, reads its fields in a fixed order and returns the first error met,
 * with nested rules opened through nested_rule and literal values read by the recursive
 * parse_literal under a depth cap. The writers build their dicts with DictFill, which keeps the
 * first failure and hands it back from take(). Type names and the typed unsigned literal form are
 * written the same way they are read, so a written schema can be parsed again.
 */
#include "requests/request_schemas.hpp"

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "requests/request_dict.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// Literals nested deeper than this would make the stored manifest unreadable, so they are refused here.
constexpr int kMaxLiteralDepth = 64;

// Both directions use this table: parse_schema_value_type turns a name's index into a
// SchemaValueType and properties_to_py turns the enum back into an index, so its order must match
// the enum's; for example "float" is index 3.
constexpr std::array<std::string_view, 9> kTypeNames = {"bool",   "int",   "uint",  "float", "number",
                                                        "string", "bytes", "array", "map"};

// Declared ahead because parse_sequence, defined before it, recurses into it for each item.
PyResult<PropValue> parse_literal(PyObject* value, int depth);

// The typed unsigned form, or nothing when the dict is not one.
PyResult<std::optional<std::uint64_t>> parse_uint_literal(PyObject* dict) {
  PyResult<OwnedRef> type = py_dict_get_str(dict, "type");
  VR_TRY(type);
  // Only a str "type" equal to "uint" selects the typed form; any other dict yields nothing and is
  // read by the caller as a map, so a map literal whose "type" entry is "uint" cannot be stored as
  // a plain map.
  if (!*type || !PyUnicode_Check(type->get())) return std::nullopt;
  PyResult<std::string_view> text = extract_str(type->get());
  VR_TRY(text);
  if (*text != "uint") return std::nullopt;
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "value"};
  // Once the typed form is chosen, any key besides "type" and "value" is refused.
  VR_TRY(reject_unknown_fields(dict, kKeys, "schema uint literal"));
  PyResult<OwnedRef> value = py_dict_get_str(dict, "value");
  VR_TRY(value);
  if (!*value) return py_fail(lazy_value_error_static("schema uint literal value is required"));
  PyObject* v = value->get();
  // bool is refused by name because it is an int subclass and PyNumber_Index would accept True as
  // 1.
  if (PyBool_Check(v)) return py_fail(lazy_type_error_static("schema uint literal value must be int or str, not bool"));
  if (PyUnicode_Check(v)) {
    PyResult<std::string_view> digits = extract_str(v);
    VR_TRY(digits);
    std::string_view s = *digits;
    // One leading '+' is dropped; an empty string or a lone "+" leaves s empty and is refused
    // through ok.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint64_t out = 0;
    bool ok = !s.empty();
    for (const char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Refuses before out * 10 + d can wrap. For example, out = 1844674407370955161 with d = 6
      // gives (UINT64_MAX - 6) / 10 = 1844674407370955160, which is less than out, so it is
      // refused. With d = 5 the limit is 1844674407370955161, which passes and yields exactly
      // UINT64_MAX.
      if (out > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      out = out * 10 + d;
    }
    if (!ok) return py_fail(lazy_value_error_static("schema uint literal string value must be a valid u64"));
    return std::optional<std::uint64_t>(out);
  }
  // A non-str value goes through PyNumber_Index, which accepts ints and objects defining __index__
  // and raises TypeError for floats. A negative or too large result makes
  // PyLong_AsUnsignedLongLong raise OverflowError, and that Python error is fetched and returned.
  OwnedRef index = OwnedRef::steal(PyNumber_Index(v));
  if (!index) return py_fail(PendingException::fetch());
  const unsigned long long out = PyLong_AsUnsignedLongLong(index.get());
  // -1 is a legal result (UINT64_MAX), so it is only an error when Python also reports one.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return py_fail(PendingException::fetch());
  }
  return std::optional<std::uint64_t>(out);
}

PyResult<PropValue> parse_sequence(PyObject* value, int depth) {
  OwnedRef fast = OwnedRef::steal(PySequence_Fast(value, "schema literal"));
  if (!fast) return py_fail(PendingException::fetch());
  const Py_ssize_t n = PySequence_Size(fast.get());
  PropArray items;
  // The up-front reservation is capped at 1024 items so a long sequence does not reserve its whole
  // length at once; push_back grows the vector past the cap when needed.
  items.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1024)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    OwnedRef item = OwnedRef::steal(PySequence_GetItem(fast.get(), i));
    if (!item) return py_fail(PendingException::fetch());
    // Each item is one level deeper than its container, which is how nesting reaches
    // kMaxLiteralDepth.
    PyResult<PropValue> converted = parse_literal(item.get(), depth + 1);
    VR_TRY(converted);
    items.push_back(std::move(*converted));
  }
  return PropValue::array(std::move(items));
}

PyResult<PropValue> parse_literal(PyObject* value, int depth) {
  // The top value is depth 0 and every list, tuple or map entry adds one, so any value reached at
  // depth 64 is refused, even a scalar. An empty list at depth 63 is still accepted.
  if (depth >= kMaxLiteralDepth) {
    return py_fail(
        lazy_value_error(fmt::format("schema literals must not nest deeper than {} levels", kMaxLiteralDepth)));
  }
  if (value == Py_None) return PropValue::null();
  // Tested before the integer path because True and False would otherwise convert to 1 and 0.
  if (PyBool_Check(value)) return PropValue::boolean(value == Py_True);
  const long long as_int = PyLong_AsLongLong(value);
  // Any value that converts to a long long becomes an integer. On failure the pending error is
  // discarded so the next conversion starts clean.
  if (!(as_int == -1 && PyErr_Occurred() != nullptr)) return PropValue::integer(as_int);
  discard_py_error(PendingException::fetch());
  // A real int that failed can only have overflowed i64, so it is refused with a pointer to the
  // typed uint form rather than falling through to float and losing precision.
  if (type_name_of(value) == "int") {
    return py_fail(lazy_value_error_static(
        "schema integer literals must fit signed i64; use {'type': 'uint', 'value': ...} for unsigned u64 values"));
  }
  const double as_float = PyFloat_AsDouble(value);
  if (!(as_float == -1.0 && PyErr_Occurred() != nullptr)) {
    // NaN and the infinities are refused here, at parse time.
    if (!std::isfinite(as_float)) return py_fail(lazy_value_error_static("schema numeric literals must be finite"));
    return PropValue::floating(as_float);
  }
  discard_py_error(PendingException::fetch());
  if (PyUnicode_Check(value)) {
    PyResult<std::string_view> text = extract_str(value);
    VR_TRY(text);
    return PropValue::string(std::string(*text));
  }
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(value));
    return PropValue::bytes(PropBytes(data, data + PyBytes_Size(value)));
  }
  if (PyByteArray_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(value));
    return PropValue::bytes(PropBytes(data, data + PyByteArray_Size(value)));
  }
  // Tuples are stored as arrays like lists, so schema_literal_to_py gives them back as lists.
  if (PyList_Check(value) || PyTuple_Check(value)) return parse_sequence(value, depth);
  if (PyDict_Check(value)) {
    // The typed uint form is checked before the dict is taken as a map.
    PyResult<std::optional<std::uint64_t>> uint = parse_uint_literal(value);
    VR_TRY(uint);
    if (*uint) return PropValue::uinteger(**uint);
    PropMap map;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
      OwnedRef key_ref = OwnedRef::borrow(key);
      OwnedRef item_ref = OwnedRef::borrow(item);
      // Map keys must be str. Entries are read in the dict's iteration order, and a dict cannot
      // hold duplicate keys, so map.set never overwrites an entry.
      if (!PyUnicode_Check(key)) return py_fail(conversion_type_error(key, "str"));
      PyResult<std::string_view> name = extract_str(key);
      VR_TRY(name);
      PyResult<PropValue> converted = parse_literal(item_ref.get(), depth + 1);
      VR_TRY(converted);
      map.set(std::string(*name), std::move(*converted));
    }
    return PropValue::map(std::move(map));
  }
  return py_fail(lazy_type_error(fmt::format("Unsupported schema literal type: {}", type_name_of(value))));
}

// ---- Nested rules ---------------------------------------------------------------------------------------

// A nested rule: none when absent or None; TypeError "{} must be a mapping" for a non-dict; the unknown-key
// check; the dict otherwise.
PyResult<OwnedRef> nested_rule(PyObject* dict, std::string_view key, std::span<const std::string_view> allowed,
                               const std::string& ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  if (!value || !*value) return value;
  if (!PyDict_Check(value->get())) return py_fail(lazy_type_error(fmt::format("{} must be a mapping", ctx)));
  // Unknown keys are refused before any field is read, so a misspelled key is reported ahead of
  // errors in its values.
  VR_TRY(reject_unknown_fields(value->get(), allowed, ctx));
  return value;
}

// Runs one field reader and moves its value into out, returning the reader's error unchanged. On
// failure out keeps its old value, which lets each field read fit on one line.
template <class T, class Fn>
PyStatus read(Fn&& getter, T& out) {
  auto value = getter();
  VR_TRY(value);
  out = std::move(*value);
  return {};
}

PyResult<SchemaNumericBound> parse_bound_value(PyObject* dict, const std::string& ctx) {
  SchemaNumericBound bound;
  PyResult<OwnedRef> value = py_dict_get_str(dict, "value");
  VR_TRY(value);
  // "value" has no default, unlike "inclusive". It is read as any schema literal at depth 0; only
  // its form is checked here.
  if (!*value) return py_fail(lazy_value_error(fmt::format("{} value is required", ctx)));
  PyResult<PropValue> literal = parse_literal(value->get(), 0);
  VR_TRY(literal);
  bound.value = std::move(*literal);
  PyResult<std::optional<bool>> inclusive = get_optional_bool_field(dict, "inclusive");
  VR_TRY(inclusive);
  // An absent or None "inclusive" makes the bound inclusive.
  bound.inclusive = inclusive->value_or(true);
  return bound;
}

PyResult<std::optional<SchemaNumericBound>> optional_bound(PyObject* dict, std::string_view key,
                                                           const std::string& ctx) {
  static constexpr std::array<std::string_view, 2> kKeys = {"value", "inclusive"};
  PyResult<OwnedRef> rule = nested_rule(dict, key, kKeys, ctx);
  VR_TRY(rule);
  if (!*rule) return std::nullopt;
  PyResult<SchemaNumericBound> bound = parse_bound_value(rule->get(), ctx);
  VR_TRY(bound);
  return std::optional<SchemaNumericBound>(std::move(*bound));
}

PyResult<std::optional<NumericFieldSchemaRule>> parse_weight(PyObject* schema, const std::string& ctx) {
  static constexpr std::array<std::string_view, 3> kKeys = {"min", "max", "finite"};
  PyResult<OwnedRef> rule = nested_rule(schema, "weight", kKeys, ctx);
  VR_TRY(rule);
  if (!*rule) return std::nullopt;
  NumericFieldSchemaRule out;
  // Each bound gets its own context, for example "node schema weight min", so its messages name
  // the side that failed.
  VR_TRY(read([&] { return optional_bound(rule->get(), "min", ctx + " min"); }, out.min));
  VR_TRY(read([&] { return optional_bound(rule->get(), "max", ctx + " max"); }, out.max));
  std::optional<bool> finite;
  VR_TRY(read([&] { return get_optional_bool_field(rule->get(), "finite"); }, finite));
  // When "finite" is not given, the weight rule requires finite values.
  out.finite = finite.value_or(true);
  return std::optional<NumericFieldSchemaRule>(std::move(out));
}

template <class Rule>
PyResult<std::optional<Rule>> parse_label_rule(PyObject* schema, std::string_view key, const std::string& ctx) {
  static constexpr std::array<std::string_view, 3> kKeys = {"all_of", "any_of", "none_of"};
  PyResult<OwnedRef> rule = nested_rule(schema, key, kKeys, ctx);
  VR_TRY(rule);
  if (!*rule) return std::nullopt;
  Rule out;
  for (auto [name, list] :
       {std::pair{"all_of", &out.all_of}, std::pair{"any_of", &out.any_of}, std::pair{"none_of", &out.none_of}}) {
    std::optional<std::vector<std::string>> names;
    VR_TRY(read([&] { return get_optional_string_list_field(rule->get(), name); }, names));
    // A list that is not given leaves the rule's default-constructed list in place rather than
    // clearing it.
    if (names) *list = std::move(*names);
  }
  return std::optional<Rule>(std::move(out));
}

PyResult<AdditionalPropertiesMode> parse_mode(PyObject* schema) {
  PyResult<std::optional<std::string>> text = get_optional_string_field(schema, "additional_properties");
  VR_TRY(text);
  // An absent field means "allow". Any text other than the two names is refused with the value
  // echoed back.
  const std::string mode = text->value_or("allow");
  if (mode == "allow") return AdditionalPropertiesMode::Allow;
  if (mode == "reject") return AdditionalPropertiesMode::Reject;
  return py_fail(lazy_value_error(fmt::format("additional_properties must be 'allow' or 'reject', got '{}'", mode)));
}

PyResult<SchemaPresence> parse_presence(PyObject* rule) {
  PyResult<std::optional<std::string>> text = get_optional_string_field(rule, "presence");
  VR_TRY(text);
  // An absent field means "optional". The message says "vector" because only the dense_vector and
  // sparse_vector rules call this.
  const std::string presence = text->value_or("optional");
  if (presence == "optional") return SchemaPresence::Optional;
  if (presence == "required") return SchemaPresence::Required;
  if (presence == "forbidden") return SchemaPresence::Forbidden;
  return py_fail(lazy_value_error(
      fmt::format("vector presence must be 'optional', 'required', or 'forbidden', got '{}'", presence)));
}

PyResult<PropertySchemaRule> parse_property(PyObject* dict, const std::string& ctx) {
  static constexpr std::array<std::string_view, 14> kKeys = {
      "required",         "nullable",         "types",           "numeric_min",   "numeric_max",
      "string_min_bytes", "string_max_bytes", "bytes_min_len",   "bytes_max_len", "array_min_items",
      "array_max_items",  "map_min_entries",  "map_max_entries", "enum_values"};
  VR_TRY(reject_unknown_fields(dict, kKeys, ctx));
  PropertySchemaRule rule;
  PyResult<OwnedRef> enums = get_optional_field(dict, "enum_values");
  VR_TRY(enums);
  if (*enums) {
    // enum_values must be a list (a tuple is refused). Each item is parsed as an independent
    // literal starting at depth 0.
    if (!PyList_Check(enums->get())) return py_fail(lazy_type_error(fmt::format("{} enum_values must be a list", ctx)));
    const Py_ssize_t n = PyList_Size(enums->get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GetItem(enums->get(), i));
      PyResult<PropValue> literal = parse_literal(item.get(), 0);
      VR_TRY(literal);
      rule.enum_values.push_back(std::move(*literal));
    }
  }
  std::optional<bool> flag;
  VR_TRY(read([&] { return get_optional_bool_field(dict, "required"); }, flag));
  // required defaults to false: only an explicit True sets it.
  rule.required = flag == true;
  VR_TRY(read([&] { return get_optional_bool_field(dict, "nullable"); }, flag));
  // nullable defaults to true: only an explicit False clears it. flag is reused, and each read
  // overwrites it.
  rule.nullable = flag != false;
  PyResult<OwnedRef> types = get_optional_field(dict, "types");
  VR_TRY(types);
  if (*types) {
    // Each entry must be one of the nine names in kTypeNames. Duplicates are kept as given.
    if (!PyList_Check(types->get())) return py_fail(lazy_type_error(fmt::format("{} {} must be a list", ctx, "types")));
    const Py_ssize_t n = PyList_Size(types->get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GetItem(types->get(), i));
      PyResult<SchemaValueType> type = parse_schema_value_type(item.get());
      VR_TRY(type);
      rule.types.push_back(*type);
    }
  }
  VR_TRY(read([&] { return optional_bound(dict, "numeric_min", ctx + " numeric_min"); }, rule.numeric_min));
  VR_TRY(read([&] { return optional_bound(dict, "numeric_max", ctx + " numeric_max"); }, rule.numeric_max));
  // A table of pointers into rule lets one loop read the eight optional u64 counts. The pointers
  // stay valid because rule is not moved until it is returned.
  const std::array<std::pair<const char*, std::optional<std::uint64_t>*>, 8> counts = {{
      {"string_min_bytes", &rule.string_min_bytes},
      {"string_max_bytes", &rule.string_max_bytes},
      {"bytes_min_len", &rule.bytes_min_len},
      {"bytes_max_len", &rule.bytes_max_len},
      {"array_min_items", &rule.array_min_items},
      {"array_max_items", &rule.array_max_items},
      {"map_min_entries", &rule.map_min_entries},
      {"map_max_entries", &rule.map_max_entries},
  }};
  for (const auto& [key, target] : counts) {
    VR_TRY(read([&] { return get_optional_u64_field(dict, key); }, *target));
  }
  return rule;
}

PyResult<PropertySchemaMap> parse_properties(PyObject* schema, const std::string& ctx) {
  PropertySchemaMap out;
  PyResult<OwnedRef> properties = get_optional_field(schema, "properties");
  VR_TRY(properties);
  // An absent or None "properties" gives an empty map, not an error.
  if (!*properties) return out;
  if (!PyDict_Check(properties->get())) {
    return py_fail(lazy_type_error(fmt::format("{} properties must be a mapping of property schemas", ctx)));
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(properties->get(), &pos, &key, &value)) {
    OwnedRef key_ref = OwnedRef::borrow(key);
    OwnedRef value_ref = OwnedRef::borrow(value);
    PyResult<std::string_view> name = extract_str(key);
    VR_TRY(name);
    std::string owned(*name);
    if (!PyDict_Check(value)) {
      return py_fail(lazy_type_error(fmt::format("{} properties['{}'] must be a mapping", ctx, owned)));
    }
    // Each property's context names it, for example "node schema properties['age']", and that text
    // carries into nested bound contexts.
    PyResult<PropertySchemaRule> rule = parse_property(value, fmt::format("{} properties['{}']", ctx, owned));
    VR_TRY(rule);
    out.insert_or_assign(std::move(owned), std::move(*rule));
  }
  return out;
}

// ---- Description dicts ----------------------------------------------------------------------------------

class DictFill {
 public:
  // DictFill builds one Python dict through chained put() calls and keeps only the first failure.
  // take() returns either the finished dict or that failure.
  DictFill() : dict_(checked_new(PyDict_New())) {}
  // Keys go in as str objects of their full bytes, so a name holding NUL is kept whole.
  DictFill& put(std::string_view key, PyResult<OwnedRef> value) {
    // After the first failure later puts add nothing. Their arguments have still been built by the
    // caller and are simply dropped.
    if (!status_) return *this;
    if (!value) {
      status_ = py_fail(std::move(value.error()));
      return *this;
    }
    PyResult<OwnedRef> name = str_from_utf8(key);
    if (!name) {
      status_ = py_fail(std::move(name.error()));
    } else if (PyDict_SetItem(dict_.get(), name->get(), value->get()) < 0) {
      status_ = py_fail(PendingException::fetch());
    }
    return *this;
  }
  PyResult<OwnedRef> take() {
    VR_TRY(status_);
    return std::move(dict_);
  }

 private:
  OwnedRef dict_;
  PyStatus status_;
};

// None is wrapped as a reference so absent optional rules fill their keys like any other value.
PyResult<OwnedRef> none() {
  return OwnedRef::borrow(Py_None);
}
PyResult<OwnedRef> opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? field_to_py(*v) : none();
}
PyResult<OwnedRef> opt_i64(const std::optional<std::int64_t>& v) {
  return v ? field_to_py(*v) : none();
}

// Writes the same {"value", "inclusive"} shape that optional_bound reads. The value goes through
// schema_literal_to_py so a uint bound keeps its typed form.
PyResult<OwnedRef> bound_to_py(const std::optional<SchemaNumericBound>& bound) {
  if (!bound) return none();
  return DictFill()
      .put("value", schema_literal_to_py(bound->value))
      .put("inclusive", field_to_py(bound->inclusive))
      .take();
}

template <class Rule>
PyResult<OwnedRef> label_rule_to_py(const std::optional<Rule>& rule) {
  if (!rule) return none();
  return DictFill()
      .put("all_of", field_to_py(rule->all_of))
      .put("any_of", field_to_py(rule->any_of))
      .put("none_of", field_to_py(rule->none_of))
      .take();
}

PyResult<OwnedRef> weight_to_py(const std::optional<NumericFieldSchemaRule>& rule) {
  if (!rule) return none();
  return DictFill()
      .put("min", bound_to_py(rule->min))
      .put("max", bound_to_py(rule->max))
      .put("finite", field_to_py(rule->finite))
      .take();
}

PyResult<OwnedRef> properties_to_py(const PropertySchemaMap& properties) {
  DictFill outer;
  for (const auto& [name, rule] : properties) {
    OwnedRef types = checked_new(PyList_New(0));
    for (const SchemaValueType t : rule.types) {
      // Casting the enum to an index reverses parse_schema_value_type's mapping, so the written
      // names read back as the same types.
      PyResult<OwnedRef> text = make_str(kTypeNames[static_cast<std::size_t>(t)]);
      VR_TRY(text);
      if (PyList_Append(types.get(), text->get()) < 0) return py_fail(PendingException::fetch());
    }
    OwnedRef enums = checked_new(PyList_New(0));
    for (const PropValue& v : rule.enum_values) {
      PyResult<OwnedRef> item = schema_literal_to_py(v);
      VR_TRY(item);
      if (PyList_Append(enums.get(), item->get()) < 0) return py_fail(PendingException::fetch());
    }
    // Every key is written, with None or an empty list for an unset rule. The written dict
    // therefore has exactly the key set parse_property accepts.
    PyResult<OwnedRef> one = DictFill()
                                 .put("required", field_to_py(rule.required))
                                 .put("nullable", field_to_py(rule.nullable))
                                 .put("types", std::move(types))
                                 .put("numeric_min", bound_to_py(rule.numeric_min))
                                 .put("numeric_max", bound_to_py(rule.numeric_max))
                                 .put("string_min_bytes", opt_u64(rule.string_min_bytes))
                                 .put("string_max_bytes", opt_u64(rule.string_max_bytes))
                                 .put("bytes_min_len", opt_u64(rule.bytes_min_len))
                                 .put("bytes_max_len", opt_u64(rule.bytes_max_len))
                                 .put("array_min_items", opt_u64(rule.array_min_items))
                                 .put("array_max_items", opt_u64(rule.array_max_items))
                                 .put("map_min_entries", opt_u64(rule.map_min_entries))
                                 .put("map_max_entries", opt_u64(rule.map_max_entries))
                                 .put("enum_values", std::move(enums))
                                 .take();
    // A failed property rule is stored in outer as its error, so outer.take() reports it.
    outer.put(name, std::move(one));
  }
  return outer.take();
}

// Any mode other than Allow is written as "reject", matching the two values parse_mode accepts.
const char* mode_text(AdditionalPropertiesMode mode) {
  return mode == AdditionalPropertiesMode::Allow ? "allow" : "reject";
}
const char* presence_text(SchemaPresence p) {
  return p == SchemaPresence::Optional ? "optional" : (p == SchemaPresence::Required ? "required" : "forbidden");
}

}  // namespace

PyResult<PropValue> parse_schema_literal(PyObject* value) {
  return parse_literal(value, 0);
}

// A linear search over the nine names; the matching index is the enum value, so "map" gives 8. A
// non-str item fails inside extract_str.
PyResult<SchemaValueType> parse_schema_value_type(PyObject* item) {
  PyResult<std::string_view> text = extract_str(item);
  VR_TRY(text);
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == *text) return static_cast<SchemaValueType>(i);
  }
  return py_fail(lazy_value_error(fmt::format(
      "schema value type must be one of bool, int, uint, float, number, string, bytes, array, map; got '{}'", *text)));
}

PyResult<OwnedRef> schema_literal_to_py(const PropValue& value) {
  // Unsigned values are written as {"type": "uint", "value": n}. Without this, parse_literal would
  // read them back as signed ints and refuse any value above the i64 maximum.
  if (value.kind() == PropKind::UInt) {
    return DictFill().put("type", make_str("uint")).put("value", field_to_py(value.as_uint())).take();
  }
  // Arrays are rebuilt item by item so that nested uint values also keep their typed form.
  if (value.kind() == PropKind::Array) {
    OwnedRef list = checked_new(PyList_New(0));
    for (const PropValue& item : value.as_array()) {
      PyResult<OwnedRef> converted = schema_literal_to_py(item);
      VR_TRY(converted);
      if (PyList_Append(list.get(), converted->get()) < 0) return py_fail(PendingException::fetch());
    }
    return list;
  }
  if (value.kind() == PropKind::Map) {
    DictFill dict;
    // Map entries are written in stored order, each recursively. A failed entry is kept by
    // DictFill and returned from take().
    for (const PropMapEntry& entry : value.as_map()) dict.put(entry.key, schema_literal_to_py(entry.value));
    return dict.take();
  }
  return prop_value_to_py(value);
}

// Fields are read in a fixed order: mode, properties, key, label_constraints, weight,
// dense_vector, sparse_vector. The first failure is the one reported.
PyResult<NodeSchema> parse_node_schema(PyObject* schema) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "additional_properties", "properties", "key", "label_constraints", "weight", "dense_vector", "sparse_vector"};
  VR_TRY(reject_unknown_fields(schema, kKeys, "node schema"));
  NodeSchema out;
  VR_TRY(read([&] { return parse_mode(schema); }, out.additional_properties));
  VR_TRY(read([&] { return parse_properties(schema, "node schema"); }, out.properties));

  static constexpr std::array<std::string_view, 3> kKeyKeys = {"min_bytes", "max_bytes", "enum_values"};
  PyResult<OwnedRef> key = nested_rule(schema, "key", kKeyKeys, "node schema key");
  VR_TRY(key);
  // The key rule takes optional byte length limits and an optional list of allowed strings. A
  // missing list leaves enum_values at its default.
  if (*key) {
    StringFieldSchemaRule rule;
    VR_TRY(read([&] { return get_optional_u64_field(key->get(), "min_bytes"); }, rule.min_bytes));
    VR_TRY(read([&] { return get_optional_u64_field(key->get(), "max_bytes"); }, rule.max_bytes));
    std::optional<std::vector<std::string>> enums;
    VR_TRY(read([&] { return get_optional_string_list_field(key->get(), "enum_values"); }, enums));
    if (enums) rule.enum_values = std::move(*enums);
    out.key = std::move(rule);
  }
  VR_TRY(read(
      [&] {
        return parse_label_rule<NodeLabelConstraintRule>(schema, "label_constraints", "node schema label_constraints");
      },
      out.label_constraints));
  VR_TRY(read([&] { return parse_weight(schema, "node schema weight"); }, out.weight));

  static constexpr std::array<std::string_view, 2> kDenseKeys = {"presence", "dimension"};
  PyResult<OwnedRef> dense = nested_rule(schema, "dense_vector", kDenseKeys, "node schema dense_vector");
  VR_TRY(dense);
  if (*dense) {
    DenseVectorSchemaRule rule;
    VR_TRY(read([&] { return parse_presence(dense->get()); }, rule.presence));
    VR_TRY(read([&] { return get_optional_u64_field(dense->get(), "dimension"); }, rule.dimension));
    out.dense_vector = rule;
  }
  static constexpr std::array<std::string_view, 4> kSparseKeys = {"presence", "min_entries", "max_entries",
                                                                  "max_dimension_id"};
  PyResult<OwnedRef> sparse = nested_rule(schema, "sparse_vector", kSparseKeys, "node schema sparse_vector");
  VR_TRY(sparse);
  if (*sparse) {
    SparseVectorSchemaRule rule;
    VR_TRY(read([&] { return parse_presence(sparse->get()); }, rule.presence));
    VR_TRY(read([&] { return get_optional_u64_field(sparse->get(), "min_entries"); }, rule.min_entries));
    VR_TRY(read([&] { return get_optional_u64_field(sparse->get(), "max_entries"); }, rule.max_entries));
    PyResult<OwnedRef> max_dim = get_optional_field(sparse->get(), "max_dimension_id");
    VR_TRY(max_dim);
    if (*max_dim) {
      // A value that is not an int fails inside PyLong_AsLongLong and its error is returned.
      // Otherwise the value must fit u32: 4294967295 is accepted, while 4294967296 or -1 raise
      // OverflowError. -1 with no pending error reaches that range check.
      const long long v = PyLong_AsLongLong(max_dim->get());
      if (v == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      if (v < 0 || v > 4294967295LL) {
        return py_fail(lazy_overflow_error("max_dimension_id must be between 0 and 4294967295"));
      }
      rule.max_dimension_id = static_cast<std::uint32_t>(v);
    }
    out.sparse_vector = rule;
  }
  return out;
}

// Reads the edge fields in the order mode, properties, from, to, allow_self_loops, weight,
// validity. from and to use the same all_of/any_of/none_of rule shape as node label constraints.
PyResult<EdgeSchema> parse_edge_schema(PyObject* schema) {
  static constexpr std::array<std::string_view, 7> kKeys = {"additional_properties", "properties", "from",    "to",
                                                            "allow_self_loops",      "weight",     "validity"};
  VR_TRY(reject_unknown_fields(schema, kKeys, "edge schema"));
  EdgeSchema out;
  VR_TRY(read([&] { return parse_mode(schema); }, out.additional_properties));
  VR_TRY(read([&] { return parse_properties(schema, "edge schema"); }, out.properties));
  VR_TRY(read([&] { return parse_label_rule<EndpointLabelRule>(schema, "from", "edge schema from"); }, out.from));
  VR_TRY(read([&] { return parse_label_rule<EndpointLabelRule>(schema, "to", "edge schema to"); }, out.to));
  std::optional<bool> loops;
  VR_TRY(read([&] { return get_optional_bool_field(schema, "allow_self_loops"); }, loops));
  // Self-loops are allowed unless the field is explicitly False.
  out.allow_self_loops = loops.value_or(true);
  VR_TRY(read([&] { return parse_weight(schema, "edge schema weight"); }, out.weight));
  static constexpr std::array<std::string_view, 6> kValidityKeys = {
      "require_valid_from_before_valid_to", "valid_from_min", "valid_from_max", "valid_to_min", "valid_to_max",
      "allow_open_ended_valid_to"};
  PyResult<OwnedRef> validity = nested_rule(schema, "validity", kValidityKeys, "edge schema validity");
  VR_TRY(validity);
  if (*validity) {
    EdgeValiditySchemaRule rule;
    PyObject* v = validity->get();
    std::optional<bool> flag;
    VR_TRY(read([&] { return get_optional_bool_field(v, "require_valid_from_before_valid_to"); }, flag));
    // The ordering requirement defaults to off and open-ended valid_to defaults to on. The four
    // i64 bounds stay unset when they are absent.
    rule.require_valid_from_before_valid_to = flag.value_or(false);
    VR_TRY(read([&] { return get_optional_i64_field(v, "valid_from_min"); }, rule.valid_from_min));
    VR_TRY(read([&] { return get_optional_i64_field(v, "valid_from_max"); }, rule.valid_from_max));
    VR_TRY(read([&] { return get_optional_i64_field(v, "valid_to_min"); }, rule.valid_to_min));
    VR_TRY(read([&] { return get_optional_i64_field(v, "valid_to_max"); }, rule.valid_to_max));
    VR_TRY(read([&] { return get_optional_bool_field(v, "allow_open_ended_valid_to"); }, flag));
    rule.allow_open_ended_valid_to = flag.value_or(true);
    out.validity = rule;
  }
  return out;
}

namespace {

template <class Schema, class Parse>
PyResult<std::pair<std::string, Schema>> parse_entry(PyObject* item, const std::string& ctx, Parse&& parse) {
  // Each entry must be a dict holding exactly a required string "label" and a required dict
  // "schema". The schema dict is handed to the node or edge parser.
  if (!PyDict_Check(item))
    return py_fail(lazy_type_error(fmt::format("{} must be a mapping with label and schema", ctx)));
  static constexpr std::array<std::string_view, 2> kKeys = {"label", "schema"};
  VR_TRY(reject_unknown_fields(item, kKeys, ctx));
  PyResult<std::string> label = get_required_string_field(item, "label");
  VR_TRY(label);
  PyResult<OwnedRef> schema = get_optional_field(item, "schema");
  VR_TRY(schema);
  if (!*schema) return py_fail(lazy_value_error(fmt::format("{} schema is required", ctx)));
  if (!PyDict_Check(schema->get())) return py_fail(lazy_type_error(fmt::format("{} schema must be a mapping", ctx)));
  PyResult<Schema> parsed = parse(schema->get());
  VR_TRY(parsed);
  return std::pair<std::string, Schema>(std::move(*label), std::move(*parsed));
}

template <class Schema, class Parse>
PyStatus parse_entries(PyObject* schema, const char* key, std::vector<std::pair<std::string, Schema>>& out,
                       Parse&& parse) {
  PyResult<OwnedRef> list = get_optional_field(schema, key);
  VR_TRY(list);
  // An absent or None list adds no entries. Labels are appended as given, with repeats left
  // unmerged.
  if (!*list) return {};
  const std::string ctx = fmt::format("graph schema {}", key);
  if (!PyList_Check(list->get()) && !PyTuple_Check(list->get())) {
    return py_fail(lazy_type_error(fmt::format("{} must be a list or tuple", ctx)));
  }
  const Py_ssize_t n = PySequence_Size(list->get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    OwnedRef item = OwnedRef::steal(PySequence_GetItem(list->get(), i));
    if (!item) return py_fail(PendingException::fetch());
    // Item contexts carry their index, for example "graph schema edge_schemas[2]".
    auto entry = parse_entry<Schema>(item.get(), fmt::format("{}[{}]", ctx, i), parse);
    VR_TRY(entry);
    out.push_back(std::move(*entry));
  }
  return {};
}

PyResult<GraphSchemaAlteration> parse_operation(PyObject* item, const std::string& ctx) {
  if (!PyDict_Check(item)) return py_fail(lazy_type_error(fmt::format("{} must be a mapping", ctx)));
  static constexpr std::array<std::string_view, 3> kKeys = {"kind", "label", "schema"};
  VR_TRY(reject_unknown_fields(item, kKeys, ctx));
  PyResult<std::string> kind = get_required_string_field(item, "kind");
  VR_TRY(kind);
  PyResult<std::string> label = get_required_string_field(item, "label");
  VR_TRY(label);
  PyResult<OwnedRef> schema = get_optional_field(item, "schema");
  VR_TRY(schema);
  const bool set_node = *kind == "set_node";
  const bool set_edge = *kind == "set_edge";
  // Drop operations take only kind and label, and refuse a schema so that one given in error is
  // not silently ignored.
  if (*kind == "drop_node" || *kind == "drop_edge") {
    if (*schema) {
      return py_fail(
          lazy_value_error(fmt::format("{} schema is only accepted for set_node and set_edge operations", ctx)));
    }
    if (*kind == "drop_node") return GraphSchemaAlteration{GraphSchemaAlteration::NodeDrop{std::move(*label)}};
    return GraphSchemaAlteration{GraphSchemaAlteration::EdgeDrop{std::move(*label)}};
  }
  // Unknown kinds are reported only after the drop kinds have been ruled out. The message echoes
  // the kind.
  if (!set_node && !set_edge) {
    return py_fail(lazy_value_error(
        fmt::format("{} kind must be set_node, set_edge, drop_node, or drop_edge, got '{}'", ctx, *kind)));
  }
  // The set kinds require a dict schema, parsed by the node or edge schema parser that matches the
  // kind.
  if (!*schema) return py_fail(lazy_value_error(fmt::format("{} schema is required", ctx)));
  if (!PyDict_Check(schema->get())) return py_fail(lazy_type_error(fmt::format("{} schema must be a mapping", ctx)));
  if (set_node) {
    PyResult<NodeSchema> parsed = parse_node_schema(schema->get());
    VR_TRY(parsed);
    return GraphSchemaAlteration{GraphSchemaAlteration::NodeSet{std::move(*label), std::move(*parsed)}};
  }
  PyResult<EdgeSchema> parsed = parse_edge_schema(schema->get());
  VR_TRY(parsed);
  return GraphSchemaAlteration{GraphSchemaAlteration::EdgeSet{std::move(*label), std::move(*parsed)}};
}

}  // namespace

PyResult<GraphSchema> parse_graph_schema(PyObject* schema) {
  static constexpr std::array<std::string_view, 2> kKeys = {"node_schemas", "edge_schemas"};
  VR_TRY(reject_unknown_fields(schema, kKeys, "graph schema"));
  GraphSchema out;
  // Node entries are read before edge entries. An error in node_schemas stops the parse before any
  // edge entry is looked at.
  VR_TRY(parse_entries<NodeSchema>(schema, "node_schemas", out.node_schemas, parse_node_schema));
  VR_TRY(parse_entries<EdgeSchema>(schema, "edge_schemas", out.edge_schemas, parse_edge_schema));
  return out;
}

// The operations must come as a list or tuple. Their order is kept in the result, and the first
// failing operation stops the parse with its indexed context.
PyResult<std::vector<GraphSchemaAlteration>> parse_graph_schema_operations(PyObject* operations) {
  if (!PyList_Check(operations) && !PyTuple_Check(operations)) {
    return py_fail(lazy_type_error_static("graph schema operations must be a list or tuple"));
  }
  std::vector<GraphSchemaAlteration> out;
  const Py_ssize_t n = PySequence_Size(operations);
  for (Py_ssize_t i = 0; i < n; ++i) {
    OwnedRef item = OwnedRef::steal(PySequence_GetItem(operations, i));
    if (!item) return py_fail(PendingException::fetch());
    PyResult<GraphSchemaAlteration> op = parse_operation(item.get(), fmt::format("graph schema operations[{}]", i));
    VR_TRY(op);
    out.push_back(std::move(*op));
  }
  return out;
}

PyResult<OwnedRef> node_schema_to_py_dict(const NodeSchema& s) {
  PyResult<OwnedRef> key = none();
  // Unset nested rules are written as None, so every key parse_node_schema accepts is present in
  // the output.
  if (s.key) {
    key = DictFill()
              .put("min_bytes", opt_u64(s.key->min_bytes))
              .put("max_bytes", opt_u64(s.key->max_bytes))
              .put("enum_values", field_to_py(s.key->enum_values))
              .take();
  }
  PyResult<OwnedRef> dense = none();
  if (s.dense_vector) {
    dense = DictFill()
                .put("presence", make_str(presence_text(s.dense_vector->presence)))
                .put("dimension", opt_u64(s.dense_vector->dimension))
                .take();
  }
  PyResult<OwnedRef> sparse = none();
  if (s.sparse_vector) {
    std::optional<std::uint64_t> max_dim;
    // max_dimension_id is widened from u32 so it can share the optional u64 writer.
    if (s.sparse_vector->max_dimension_id) max_dim = *s.sparse_vector->max_dimension_id;
    sparse = DictFill()
                 .put("presence", make_str(presence_text(s.sparse_vector->presence)))
                 .put("min_entries", opt_u64(s.sparse_vector->min_entries))
                 .put("max_entries", opt_u64(s.sparse_vector->max_entries))
                 .put("max_dimension_id", opt_u64(max_dim))
                 .take();
  }
  return DictFill()
      .put("additional_properties", make_str(mode_text(s.additional_properties)))
      .put("properties", properties_to_py(s.properties))
      .put("key", std::move(key))
      .put("label_constraints", label_rule_to_py(s.label_constraints))
      .put("weight", weight_to_py(s.weight))
      .put("dense_vector", std::move(dense))
      .put("sparse_vector", std::move(sparse))
      .take();
}

// Mirrors parse_edge_schema's keys. validity is None when unset, and its four bounds are written
// through opt_i64 so unset ones appear as None.
PyResult<OwnedRef> edge_schema_to_py_dict(const EdgeSchema& s) {
  PyResult<OwnedRef> validity = none();
  if (s.validity) {
    const EdgeValiditySchemaRule& v = *s.validity;
    validity = DictFill()
                   .put("require_valid_from_before_valid_to", field_to_py(v.require_valid_from_before_valid_to))
                   .put("valid_from_min", opt_i64(v.valid_from_min))
                   .put("valid_from_max", opt_i64(v.valid_from_max))
                   .put("valid_to_min", opt_i64(v.valid_to_min))
                   .put("valid_to_max", opt_i64(v.valid_to_max))
                   .put("allow_open_ended_valid_to", field_to_py(v.allow_open_ended_valid_to))
                   .take();
  }
  return DictFill()
      .put("additional_properties", make_str(mode_text(s.additional_properties)))
      .put("properties", properties_to_py(s.properties))
      .put("from", label_rule_to_py(s.from))
      .put("to", label_rule_to_py(s.to))
      .put("allow_self_loops", field_to_py(s.allow_self_loops))
      .put("weight", weight_to_py(s.weight))
      .put("validity", std::move(validity))
      .take();
}

}  // namespace velvaroot::py
