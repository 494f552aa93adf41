// The test-only module's door into the graph-row request and output conversions (graph_probe.cpp).
#pragma once

#include "core/py_api.hpp"

namespace velvaroot::py {

PyObject* graph_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace velvaroot::py
