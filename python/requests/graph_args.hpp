// The graph arguments the graph methods of VelvaRoot share: direction, edge label filter and the optional
// numeric bounds. Each reader applies the "argument '{name}': " prefix to a TypeError of its conversion;
// OverflowError and other classes pass unchanged. All run with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/values.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// "outgoing" when absent; otherwise a str, parsed as parse_direction does (after the other arguments are
// converted: the caller reads the text first and parses it last).
PyResult<std::string> direction_text_arg(PyObject* object, std::string_view name);
PyResult<Direction> direction_from_text(const std::string& text);

// None (or absent): no filter. Otherwise any sequence but a str (TypeError "a str is not accepted as a
// sequence of str") whose items are all str; a non-sequence is "'{}' object cannot be converted to
// 'Sequence'".
PyResult<std::vector<std::string>> edge_label_filter_arg(PyObject* object, std::string_view name);

// None (or absent): not given. An int within the type's range; a negative or too large one is the
// interpreter's or the standard out-of-range OverflowError.
PyResult<std::optional<std::uint32_t>> optional_u32_arg(PyObject* object, std::string_view name);
PyResult<std::optional<std::uint64_t>> optional_u64_arg(PyObject* object, std::string_view name);

// None (or absent): not given. A number, through the interpreter's float conversion.
PyResult<std::optional<double>> optional_f64_arg(PyObject* object, std::string_view name);

// None (or absent): not given. A str (or subclass).
PyResult<std::optional<std::string>> optional_str_arg(PyObject* object, std::string_view name);

}  // namespace velvaroot::py
