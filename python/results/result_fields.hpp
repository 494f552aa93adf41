// Shared machinery of the result classes: one getter per stored field, made from a member pointer, and the
// rendering rules of their representations.
//
// A result object is an immutable snapshot. Every attribute read builds a new Python object from the
// stored field (a new list for a sequence, a new instance for a nested record), so nothing a caller does
// with what it got can change the object, and nothing is cached on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/values.hpp"
#include "core/py_class.hpp"
#include "core/py_dispatch.hpp"
#include "core/py_lists.hpp"

namespace velvaroot::py {

// ---- Field conversions ------------------------------------------------------------------------------
// Interpreter allocation failures are internal failures; a stored text that is not UTF-8 is the
// interpreter's UnicodeDecodeError.

OwnedRef checked_new(PyObject* created);

inline PyResult<OwnedRef> field_to_py(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }
inline PyResult<OwnedRef> field_to_py(std::uint64_t value) {
  return checked_new(PyLong_FromUnsignedLongLong(value));
}
inline PyResult<OwnedRef> field_to_py(std::int64_t value) { return checked_new(PyLong_FromLongLong(value)); }
inline PyResult<OwnedRef> field_to_py(std::uint32_t value) { return checked_new(PyLong_FromUnsignedLong(value)); }
inline PyResult<OwnedRef> field_to_py(double value) { return checked_new(PyFloat_FromDouble(value)); }
PyResult<OwnedRef> field_to_py(const std::string& value);
inline PyResult<OwnedRef> field_to_py(const std::vector<std::uint64_t>& values) { return u64_slice_to_py_list(values); }
inline PyResult<OwnedRef> field_to_py(const std::vector<std::uint32_t>& values) { return u32_slice_to_py_list(values); }
inline PyResult<OwnedRef> field_to_py(const std::vector<std::string>& values) {
  return string_slice_to_py_list(values);
}
inline PyResult<OwnedRef> field_to_py(const std::vector<double>& values) {
  return f64_vec_to_py_list(std::vector<double>(values));
}
inline PyResult<OwnedRef> field_to_py(const std::vector<float>& values) { return f32_slice_to_py_list(values); }
inline PyResult<OwnedRef> field_to_py(const std::vector<StringMap>& maps) { return string_maps_to_py_list(maps); }
inline PyResult<OwnedRef> field_to_py(const std::unordered_map<std::string, std::uint64_t>& map) {
  return string_u64_map_to_py_dict(map);
}
// Through prop_value_to_py, keys in the map's ascending order.
PyResult<OwnedRef> field_to_py(const PropMap& props);
// (dimension, value) tuples, each value widened exactly from its 32-bit float.
PyResult<OwnedRef> field_to_py(const std::vector<SparseEntry>& entries);
PyResult<OwnedRef> field_to_py(const std::vector<std::vector<std::uint32_t>>& lists);
template <class T>
PyResult<OwnedRef> field_to_py(const std::optional<T>& value) {
  if (!value) return OwnedRef::borrow(Py_None);
  return field_to_py(*value);
}

// The getter of a stored field: a shared borrow of the instance for the conversion, given back after.
template <class T, auto Member>
PyResult<OwnedRef> stored_field(PyObject* self) {
  auto borrow = SharedBorrow<T>::take(self);
  VR_TRY(borrow);
  return field_to_py(borrow->value().*Member);
}

#define VR_STORED_FIELD(Value, name) \
  PyGetSetDef { #name, &getter_entry<stored_field<Value, &Value::name>>, nullptr, nullptr, nullptr }
#define VR_COMPUTED_FIELD(name, body) \
  PyGetSetDef { name, &getter_entry<body>, nullptr, nullptr, nullptr }
#define VR_GETSET_END \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }

// A nested record read as a new instance of its class holding a copy.
template <class T>
PyResult<OwnedRef> copy_to_instance(ClassDef& def, const T& value) {
  return create_py_object(def, T(value));
}

// A list of new instances, one per stored item, each holding a copy.
template <class T>
PyResult<OwnedRef> copies_to_py_list(ClassDef& def, const std::vector<T>& values) {
  return records_to_py_list(def, std::vector<T>(values));
}

// The getter of a stored list of nested records: a new list of new instances on every read.
template <class T, auto Member, ClassDef* Def>
PyResult<OwnedRef> copied_list(PyObject* self) {
  auto borrow = SharedBorrow<T>::take(self);
  VR_TRY(borrow);
  return copies_to_py_list(*Def, borrow->value().*Member);
}

// The getter of a stored nested record, plain or optional: a new instance on every read, None for an
// absent optional one.
template <class T, auto Member, ClassDef* Def>
PyResult<OwnedRef> copied_record(PyObject* self) {
  auto borrow = SharedBorrow<T>::take(self);
  VR_TRY(borrow);
  const auto& stored = borrow->value().*Member;
  if constexpr (requires { stored.has_value(); }) {
    if (!stored) return OwnedRef::borrow(Py_None);
    return copy_to_instance(*Def, *stored);
  } else {
    return copy_to_instance(*Def, stored);
  }
}

// The text of a representation as a str.
inline PyResult<OwnedRef> repr_result(const std::string& text) { return make_str(text); }

// The repr slot of a class whose text is `Render(value)`.
template <class T, std::string (*Render)(const T&)>
PyResult<OwnedRef> repr_of(PyObject* self) {
  auto borrow = SharedBorrow<T>::take(self);
  VR_TRY(borrow);
  return repr_result(Render(borrow->value()));
}

// ---- Rendering rules of representations ---------------------------------------------------------------

inline const char* bool_word(bool value) { return value ? "true" : "false"; }

// The shortest text that reads back as the same double: plain for zero and for magnitudes from 1e-4 up to
// (not including) 1e16, always with a fractional digit (1.0, -0.0); otherwise scientific without a plus
// sign or leading exponent zeros (1e16, 1.5e-5). NaN, inf and -inf as such.
std::string debug_f64(double value);

// The shortest text that reads back as the same double, never in exponent notation and without a
// fractional part when it has none (1, 0.0001, 0.0000001). NaN, inf and -inf as such.
std::string display_f64(double value);

// Exactly `digits` digits after the point, the nearest such decimal (3 -> 3.0000); NaN, inf, -inf as such.
std::string fixed_f64(double value, int digits);

// Text between double quotes with a backslash before a quote or a backslash, \t \r \n \0 for those
// characters and \u{hex} for any other control character.
std::string debug_str(std::string_view text);

// ["a", "b"] with each name as debug_str renders it; [] when empty.
std::string debug_str_list(const std::vector<std::string>& names);

// None, or Some(value) with the value rendered by `render`.
template <class T, class Render>
std::string debug_optional(const std::optional<T>& value, Render render) {
  if (!value) return "None";
  return "Some(" + render(*value) + ")";
}

}  // namespace velvaroot::py
