// The module's functions: `scrub_path`, and the private conversion probe that the test suite uses to
// reach the argument binder and the value conversions before the database methods exist.
#pragma once

#include "py_api.hpp"

namespace velvaroot::py {

inline constexpr const char* kScrubPathDoc = "scrub_path(path, **kwargs)\n--\n\n";
PyObject* scrub_path_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// `_conversion_probe(what, *args)`: not part of `__all__`. See conversion_probe.cpp for the operations.
PyObject* conversion_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace velvaroot::py
