#include "core/py_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace velvaroot::py {

namespace {

PendingException nesting_error() {
  return lazy_value_error(fmt::format("property value nested deeper than {} levels", kMaxPropValueNesting));
}

PendingException unsupported_type(PyObject* object) {
  return lazy_type_error(fmt::format("Unsupported property value type: {}", type_name_of(object)));
}

PyResult<PropValue> convert_value(PyObject* object, std::size_t depth);

PyResult<PropValue> convert_list(PyObject* list, std::size_t depth) {
  if (depth >= kMaxPropValueNesting) return py_fail(nesting_error());
  PropArray items;
  items.reserve(static_cast<std::size_t>(PyList_Size(list)));
  // The length is read again each round and every element is held while it converts: converting an
  // element may run Python code (__index__, __float__) that shrinks the list and frees the element.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(list, i));
    if (!item) return py_fail(PendingException::fetch());
    PyResult<PropValue> value = convert_value(item.get(), depth + 1);
    VR_TRY(value);
    items.push_back(std::move(*value));
  }
  return PropValue::array(std::move(items));
}

// Converts a dict's entries (values at `depth`) into an ordered map.
PyResult<PropMap> convert_dict(PyObject* dict, std::size_t depth) {
  Py_ssize_t size = PyDict_Size(dict);
  std::vector<PropMapEntry> entries;
  entries.reserve(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    // Held for the same reason as list elements: the value's conversion may change the dict.
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef item = OwnedRef::borrow(borrowed_value);
    if (!PyUnicode_Check(key.get())) return py_fail(conversion_type_error(key.get(), "str"));
    Py_ssize_t key_size = 0;
    const char* key_data = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
    if (key_data == nullptr) return py_fail(PendingException::fetch());
    std::string key_text(key_data, static_cast<std::size_t>(key_size));
    PyResult<PropValue> value = convert_value(item.get(), depth);
    VR_TRY(value);
    if (PyDict_Size(dict) != size) {
      return py_fail(lazy_runtime_error("dictionary changed size during iteration"));
    }
    entries.push_back(PropMapEntry{std::move(key_text), std::move(*value)});
  }
  // Two distinct str keys can share their text only through a str subclass with its own equality;
  // the later entry wins, as it would when assigned one after the other.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PropMapEntry& a, const PropMapEntry& b) { return a.key < b.key; });
  PropMap map;
  map.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    map.push_back_sorted(std::move(entries[i].key), std::move(entries[i].value));
  }
  return map;
}

PyResult<PropValue> convert_map(PyObject* dict, std::size_t depth) {
  if (depth >= kMaxPropValueNesting) return py_fail(nesting_error());
  PyResult<PropMap> map = convert_dict(dict, depth + 1);
  VR_TRY(map);
  return PropValue::map(std::move(*map));
}

PyResult<PropValue> convert_str(PyObject* object) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    // Lone surrogates have no UTF-8 form: the value is refused like any unsupported one.
    PyErr_Clear();
    return py_fail(unsupported_type(object));
  }
  return PropValue::string(std::string(data, static_cast<std::size_t>(size)));
}

PyResult<PropValue> convert_bytes(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return py_fail(PendingException::fetch());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return PropValue::bytes(PropBytes(begin, begin + size));
}

// The full order of tests, for objects that are not one of the exact built-in types.
PyResult<PropValue> convert_general(PyObject* object, std::size_t depth) {
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return py_fail(PendingException::fetch());
    return PropValue::boolean(truth != 0);
  }
  long long as_int = PyLong_AsLongLong(object);
  if (as_int != -1 || PyErr_Occurred() == nullptr) return PropValue::integer(as_int);
  PyErr_Clear();
  double as_float = PyFloat_AsDouble(object);
  if (as_float != -1.0 || PyErr_Occurred() == nullptr) return PropValue::floating(as_float);
  PyErr_Clear();
  if (PyUnicode_Check(object)) return convert_str(object);
  if (PyBytes_Check(object)) return convert_bytes(object);
  if (PyList_Check(object)) return convert_list(object, depth);
  if (PyDict_Check(object)) return convert_map(object, depth);
  return py_fail(unsupported_type(object));
}

PyResult<PropValue> convert_value(PyObject* object, std::size_t depth) {
  // Exact built-in types first: the same result as the general order, without its attribute lookups.
  if (object == Py_None) return PropValue::null();
  if (PyBool_Check(object)) return PropValue::boolean(object == Py_True);
  if (PyLong_CheckExact(object)) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      return PropValue::integer(value);
    }
    // Beyond the signed range: the nearest double when one can hold it, else refused as int.
    double as_float = PyFloat_AsDouble(object);
    if (as_float == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return py_fail(unsupported_type(object));
    }
    return PropValue::floating(as_float);
  }
  if (PyFloat_CheckExact(object)) return PropValue::floating(PyFloat_AsDouble(object));
  if (PyUnicode_CheckExact(object)) return convert_str(object);
  if (PyBytes_CheckExact(object)) return convert_bytes(object);
  if (PyList_CheckExact(object)) return convert_list(object, depth);
  if (PyDict_CheckExact(object)) return convert_map(object, depth);
  return convert_general(object, depth);
}

PyResult<OwnedRef> checked(PyObject* created) {
  if (created == nullptr) python_api_failed();
  return OwnedRef::steal(created);
}

PyResult<OwnedRef> value_to_py(const PropValue& value, std::size_t depth);

PyResult<OwnedRef> map_to_py(const PropMap& map, std::size_t depth) {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) python_api_failed();
  for (const PropMapEntry& entry : map) {
    PyResult<OwnedRef> key = str_from_utf8(entry.key);
    VR_TRY(key);
    PyResult<OwnedRef> item = value_to_py(entry.value, depth + 1);
    VR_TRY(item);
    if (PyDict_SetItem(dict.get(), key->get(), item->get()) < 0) return py_fail(PendingException::fetch());
  }
  return dict;
}

PyResult<OwnedRef> value_to_py(const PropValue& value, std::size_t depth) {
  // Stored values are bounded by the engine's readers and values from Python by the conversion above;
  // the guard keeps a value built some other way from running the stack out.
  if (depth > kMaxPropValueNesting + 1) return py_fail(nesting_error());
  switch (value.kind()) {
    case PropKind::Null:
      return OwnedRef::borrow(Py_None);
    case PropKind::Bool:
      return OwnedRef::borrow(value.as_bool() ? Py_True : Py_False);
    case PropKind::Int:
      return checked(PyLong_FromLongLong(value.as_int()));
    case PropKind::UInt:
      return checked(PyLong_FromUnsignedLongLong(value.as_uint()));
    case PropKind::Float:
      return checked(PyFloat_FromDouble(value.as_float()));
    case PropKind::String:
      return str_from_utf8(value.as_string());
    case PropKind::Bytes: {
      const PropBytes& bytes = value.as_bytes();
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
    }
    case PropKind::Array: {
      const PropArray& items = value.as_array();
      OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) python_api_failed();
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyResult<OwnedRef> item = value_to_py(items[i], depth + 1);
        VR_TRY(item);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      return list;
    }
    case PropKind::Map:
      return map_to_py(value.as_map(), depth);
  }
  internal_fault("property value kind out of range");
}

}  // namespace

// Recognised by its type, not by importing NumPy.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  OwnedRef module = OwnedRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

PyResult<PropValue> py_to_prop_value(PyObject* object) {
  return convert_value(object, 0);
}

PyResult<PropMap> py_dict_to_props(PyObject* dict) {
  if (dict == nullptr || dict == Py_None) return PropMap{};
  return convert_dict(dict, 0);
}

PyResult<OwnedRef> prop_value_to_py(const PropValue& value) {
  return value_to_py(value, 0);
}

PyResult<OwnedRef> props_to_py_dict(const PropMap& props) {
  return map_to_py(props, 0);
}

PyStatus reject_bool_for_int(PyObject* object, std::string_view name) {
  if (PyBool_Check(object)) return py_fail(lazy_type_error(fmt::format("{} must be an integer, not bool", name)));
  return {};
}

PyResult<std::int64_t> extract_strict_i64(PyObject* object, std::string_view name) {
  VR_TRY(reject_bool_for_int(object, name));
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::int64_t>(value);
}

PyResult<std::uint8_t> extract_strict_narrow_int(PyObject* object, std::string_view name) {
  PyResult<std::int64_t> value = extract_strict_i64(object, name);
  VR_TRY(value);
  if (*value < 0 || *value > 255) return py_fail(lazy_overflow_error(kIntegralOutOfRange));
  return static_cast<std::uint8_t>(*value);
}

PyResult<float> extract_strict_f32(PyObject* object, std::string_view name) {
  VR_TRY(reject_bool_for_int(object, name));
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return py_fail(lazy_value_error(fmt::format("{} must be a number", name)));
  }
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return py_fail(lazy_value_error(fmt::format("{} must be a finite f32 number", name)));
  }
  return static_cast<float>(value);
}

namespace {

// The kept field names: an open-addressed table probed by an inline hash of the text, since a parse of one
// request looks names up a few dozen times and a general map's hashing and node walk showed in its cost.
class KeptKeys {
 public:
  static constexpr std::size_t kLongestKept = 32;
  static constexpr std::size_t kSlots = 512;  // at most half full: kMostKept below
  static constexpr std::size_t kMostKept = kSlots / 2;

  // The kept string for `key`, or null when it is not kept.
  PyObject* find(std::string_view key) const noexcept {
    if (key.size() > kLongestKept) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = slots_[i];
      if (s.object == nullptr) return nullptr;
      if (s.size == key.size() && std::memcmp(s.text, key.data(), key.size()) == 0) return s.object;
    }
  }

  // Keeps `object` as the string for `key` when there is room; the table takes a reference.
  void keep(std::string_view key, PyObject* object) noexcept {
    if (key.size() > kLongestKept || count_ >= kMostKept) return;
    std::size_t i = slot_of(key);
    while (slots_[i].object != nullptr) i = (i + 1) & (kSlots - 1);
    Slot& s = slots_[i];
    std::memcpy(s.text, key.data(), key.size());
    s.size = static_cast<std::uint8_t>(key.size());
    Py_INCREF(object);
    s.object = object;
    ++count_;
  }

 private:
  struct Slot {
    PyObject* object = nullptr;
    std::uint8_t size = 0;
    char text[kLongestKept] = {};
  };
  static std::size_t slot_of(std::string_view key) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (kSlots - 1);
  }
  Slot slots_[kSlots];
  std::size_t count_ = 0;
};

}  // namespace

OwnedRef py_key_str(std::string_view key) {
  // Request dicts are read by a few dozen field names: each becomes a Python string once and stays (its
  // hash then cached too), instead of a new string per lookup. Long or numerous names are made afresh, so
  // the cache stays small whatever callers pass. The GIL, held by every caller, guards it.
  static auto* kept = new KeptKeys();
  if (PyObject* found = kept->find(key)) return OwnedRef::borrow(found);
  OwnedRef made = make_str(key);
  if (made) kept->keep(key, made.get());
  return made;
}

PyResult<bool> py_dict_contains_str(PyObject* dict, std::string_view key) {
  OwnedRef key_obj = py_key_str(key);
  int found = PyDict_Contains(dict, key_obj.get());
  if (found < 0) return py_fail(PendingException::fetch());
  return found == 1;
}

PyResult<Direction> parse_direction(std::string_view text) {
  if (text == "outgoing") return Direction::Outgoing;
  if (text == "incoming") return Direction::Incoming;
  if (text == "both") return Direction::Both;
  return py_fail(
      lazy_value_error(fmt::format("Invalid direction '{}'. Must be 'outgoing', 'incoming', or 'both'.", text)));
}

PyResult<std::string_view> extract_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return py_fail(conversion_type_error(object, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return py_fail(PendingException::fetch());
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<std::string> extract_path(PyObject* object) {
  OwnedRef fspath;
  if (!PyUnicode_Check(object)) {
    if (PyBytes_Check(object) || PyObject_HasAttrString(object, "__fspath__") == 0) {
      return py_fail(conversion_type_error(object, "str"));
    }
    fspath = OwnedRef::steal(PyOS_FSPath(object));
    if (!fspath) return py_fail(PendingException::fetch());
    object = fspath.get();
  }
  OwnedRef encoded = PyUnicode_Check(object) ? OwnedRef::steal(PyUnicode_EncodeFSDefault(object))
                                             : OwnedRef::borrow(object);
  if (!encoded) return py_fail(PendingException::fetch());
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return py_fail(PendingException::fetch());
  // The operating system reads a path up to its first NUL: 'fresh\x00db' would open (or create) 'fresh'.
  if (std::memchr(data, 0, static_cast<std::size_t>(size)) != nullptr) {
    return py_fail(lazy_value_error_static("embedded null character in path"));
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<bool> extract_bool(PyObject* object) {
  if (!PyBool_Check(object)) return py_fail(conversion_type_error(object, "bool"));
  return object == Py_True;
}

PyResult<std::uint64_t> extract_unsigned(PyObject* object, std::uint64_t max) {
  OwnedRef index;
  if (!PyLong_Check(object)) {
    index = OwnedRef::steal(PyNumber_Index(object));
    if (!index) return py_fail(PendingException::fetch());
    object = index.get();
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return py_fail(PendingException::fetch());
  }
  if (value > max) return py_fail(lazy_overflow_error(kIntegralOutOfRange));
  return static_cast<std::uint64_t>(value);
}

PyResult<OwnedRef> str_from_utf8(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) return py_fail(PendingException::fetch());
  return OwnedRef::steal(str);
}

}  // namespace velvaroot::py
