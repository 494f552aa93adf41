// The module's function `scrub_path`.
#pragma once

#include "core/py_api.hpp"

namespace velvaroot::py {

inline constexpr const char* kScrubPathDoc = "scrub_path(path, **kwargs)\n--\n\n";
PyObject* scrub_path_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace velvaroot::py
