// The test-only module's one function (see conversion_probe.cpp for the operations).
#pragma once

#include "core/py_api.hpp"

namespace velvaroot::py {

PyObject* conversion_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace velvaroot::py
