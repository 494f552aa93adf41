// The probe's builder of result objects (see result_probe.cpp).
#pragma once

#include <string_view>

#include "core/py_errors.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> probe_result(std::string_view class_name, PyObject* fields);

}  // namespace velvaroot::py
