// Argument conversions shared by the VelvaRoot method bodies: the receiver check, binding, and the standard
// conversions of ids, names and times. A conversion whose error is exactly TypeError is raised as
// "argument '{name}': {message}"; OverflowError and other classes pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/py_args.hpp"
#include "core/py_class.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_errors.hpp"
#include "requests/request_inputs.hpp"

namespace velvaroot::py {

// Binds the call's arguments, then checks that the receiver is a VelvaRoot: both before any argument is
// converted.
inline PyResult<BoundArguments> bind_velvaroot_method(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  VR_TRY(bound);
  if (!detail::receiver_type_ok(g_velvaroot_class, self)) {
    return py_fail(detail::receiver_type_error(g_velvaroot_class, self));
  }
  return bound;
}

// A str (or subclass), copied.
inline PyResult<std::string> str_arg(PyObject* object, std::string_view name) {
  PyResult<std::string_view> text = extract_str(object);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return std::string(*text);
}

// An unsigned 64-bit id: an int, or an object with __index__.
inline PyResult<std::uint64_t> id_arg(PyObject* object, std::string_view name) {
  PyResult<std::uint64_t> id = extract_unsigned(object, UINT64_MAX);
  if (!id) return py_fail(argument_error(name, std::move(id.error())));
  return *id;
}

// Signed 64-bit milliseconds through the interpreter's C long conversion.
inline PyResult<std::int64_t> time_arg(PyObject* object, std::string_view name) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(argument_error(name, PendingException::fetch()));
  return static_cast<std::int64_t>(value);
}

// Absent or None is not given.
inline PyResult<std::optional<std::int64_t>> optional_time_arg(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::int64_t>{};
  PyResult<std::int64_t> time = time_arg(object, name);
  VR_TRY(time);
  return std::optional<std::int64_t>{*time};
}

// A weight: 1.0 when absent, else a number narrowed to 32 bits.
inline PyResult<float> weight_arg(PyObject* object) {
  if (object == nullptr) return 1.0f;
  PyResult<float> weight = extract_weight(object);
  if (!weight) return py_fail(argument_error("weight", std::move(weight.error())));
  return *weight;
}

}  // namespace velvaroot::py
