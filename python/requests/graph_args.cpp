/*
 * Converts optional Python arguments of graph requests into C++ values. A null or None argument
 * becomes an empty optional or an empty list, and each conversion failure is wrapped by
 * argument_error with the argument's name. A direction is handled in two steps: direction_text_arg
 * takes the text and direction_from_text parses it.
 */
#include "requests/graph_args.hpp"

#include <algorithm>
#include <utility>

#include "core/py_convert.hpp"
#include "core/py_ref.hpp"
#include "requests/request_dict.hpp"

namespace velvaroot::py {

namespace {

// Label filters are a handful of names; a larger claimed length reserves no more than this.
constexpr std::size_t kReserveBound = 64;

// A null pointer (argument not passed) and an explicit None are treated alike.
bool absent(PyObject* object) {
  return object == nullptr || object == Py_None;
}

}  // namespace

PyResult<std::string> direction_text_arg(PyObject* object, std::string_view name) {
  // Only a missing argument gets the "outgoing" default; None is not treated as missing here and
  // goes on to extract_str.
  if (object == nullptr) return std::string("outgoing");
  PyResult<std::string_view> text = extract_str(object);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return std::string(*text);
}

PyResult<Direction> direction_from_text(const std::string& text) {
  return parse_direction(text);
}

PyResult<std::vector<std::string>> edge_label_filter_arg(PyObject* object, std::string_view name) {
  if (absent(object)) return std::vector<std::string>{};
  PyResult<std::vector<std::string>> names = extract_string_list(object);
  if (!names) return py_fail(argument_error(name, std::move(names.error())));
  return std::move(*names);
}

PyResult<std::optional<std::uint32_t>> optional_u32_arg(PyObject* object, std::string_view name) {
  if (absent(object)) return std::optional<std::uint32_t>{};
  // Bounded by UINT32_MAX, so a value accepted here fits the narrowing cast below.
  PyResult<std::uint64_t> value = extract_unsigned(object, UINT32_MAX);
  if (!value) return py_fail(argument_error(name, std::move(value.error())));
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*value)};
}

PyResult<std::optional<std::uint64_t>> optional_u64_arg(PyObject* object, std::string_view name) {
  if (absent(object)) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> value = extract_unsigned(object, UINT64_MAX);
  if (!value) return py_fail(argument_error(name, std::move(value.error())));
  return std::optional<std::uint64_t>{*value};
}

PyResult<std::optional<double>> optional_f64_arg(PyObject* object, std::string_view name) {
  if (absent(object)) return std::optional<double>{};
  const double value = PyFloat_AsDouble(object);
  // PyFloat_AsDouble signals failure as -1.0 with an exception set, so a genuine -1.0 with no
  // pending error still succeeds.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return py_fail(argument_error(name, PendingException::fetch()));
  return std::optional<double>{value};
}

PyResult<std::optional<std::string>> optional_str_arg(PyObject* object, std::string_view name) {
  if (absent(object)) return std::optional<std::string>{};
  PyResult<std::string_view> text = extract_str(object);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return std::optional<std::string>{std::string(*text)};
}

}  // namespace velvaroot::py
