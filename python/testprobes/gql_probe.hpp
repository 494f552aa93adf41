// The probe's door to the GQL parameter and option conversions (see gql_probe.cpp).
#pragma once

#include <string_view>

#include "core/py_errors.hpp"

namespace velvaroot::py {

// ("gql_params", params, referenced_names, limits) and ("gql_options", keywords): see gql_probe.cpp.
PyResult<OwnedRef> probe_gql_params(PyObject* params, PyObject* referenced, PyObject* limits);
PyResult<OwnedRef> probe_gql_options(PyObject* keywords);
PyResult<OwnedRef> probe_gql_value(PyObject* value);
PyResult<OwnedRef> probe_gql_elements();
PyResult<OwnedRef> probe_gql_stats(std::string_view kind);

}  // namespace velvaroot::py
