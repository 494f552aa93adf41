// Module entry and registration of the `velvaroot` extension (CPython limited API, abi3).
//
// Single-phase initialization, once per process: the first import builds the module object, registers
// scrub_path, the 52 classes, VelvaRootError, InternalError and VelvaRootWarning, and keeps the module;
// every later import (also after the module was removed from sys.modules) gets that same object back. The
// module binds to the first interpreter that imports it, because its classes and exceptions live in
// process-wide cells that belong to one interpreter; a second interpreter is refused with ImportError.
#include <atomic>
#include <cstdint>

#include <fmt/core.h>

#include "core/call_interrupt.hpp"
#include "core/engine_warnings.hpp"
#include "core/keyword_options.hpp"
#include "core/module_functions.hpp"
#include "core/py_classes.hpp"
#include "core/py_dispatch.hpp"
#include "core/py_errors.hpp"
#include "core/velvaroot_class.hpp"

namespace velvaroot::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "velvaroot", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_owning_interpreter{-1};
std::atomic<PyObject*> g_module{nullptr};

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
PyStatus add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_fail(PendingException::fetch());
    PyErr_Clear();
    all = OwnedRef::steal(PyList_New(0));
    if (!all) return py_fail(PendingException::fetch());
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return py_fail(PendingException::fetch());
  }
  if (!PyList_Check(all.get())) return py_fail(conversion_type_error(all.get(), "list"));
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    internal_fault("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return py_fail(PendingException::fetch());
  return {};
}

PyStatus add_function(PyObject* module, PyObject* module_name) {
  // Referred to by the function object for the life of the process, so never freed.
  static PyMethodDef* scrub_path_def =
      new PyMethodDef{"scrub_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scrub_path_entry)),
                      METH_VARARGS | METH_KEYWORDS, scrub_path_doc()};
  OwnedRef function = OwnedRef::steal(PyCMethod_New(scrub_path_def, module, module_name, nullptr));
  if (!function) return py_fail(PendingException::fetch());
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return py_fail(PendingException::fetch());
  if (!PyUnicode_Check(name.get())) return py_fail(conversion_type_error(name.get(), "str"));
  return add_to_module(module, name.get(), function.get());
}

// The version: an attribute that is not a public name (not in __all__).
PyStatus add_private_attributes(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", VELVAROOT_VERSION) < 0) {
    return py_fail(PendingException::fetch());
  }
  return {};
}

PyStatus init_velvaroot_module(PyObject* module) {
  OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return py_fail(PendingException::fetch());
  if (PyStatus ok = add_function(module, module_name.get()); !ok) return ok;
  prepare_velvaroot_class();
  for (ClassDef* def : registered_classes()) {
    PyResult<PyObject*> type = class_type_for_registration(*def);
    VR_TRY(type);
    OwnedRef name = make_str(def->name);
    if (PyStatus ok = add_to_module(module, name.get(), *type); !ok) return ok;
  }
  OwnedRef error_name = make_str("VelvaRootError");
  if (PyStatus ok = add_to_module(module, error_name.get(), velvaroot_error_class()); !ok) return ok;
  PyObject* internal_error = internal_error_class();
  if (internal_error == nullptr) return py_fail(PendingException::fetch());
  OwnedRef internal_name = make_str("InternalError");
  if (PyStatus ok = add_to_module(module, internal_name.get(), internal_error); !ok) return ok;
  PyObject* warning = velvaroot_warning_class();
  if (warning == nullptr) return py_fail(PendingException::fetch());
  OwnedRef warning_name = make_str("VelvaRootWarning");
  if (PyStatus ok = add_to_module(module, warning_name.get(), warning); !ok) return ok;
  route_engine_warnings_to_python();
  return add_private_attributes(module);
}

PyResult<OwnedRef> module_entry() {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return py_fail(PendingException::fetch());
  std::int64_t owner = -1;
  if (!g_owning_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
    return py_fail(PendingException::make(
        ExcClass::ImportError,
        fmt::format("velvaroot does not support subinterpreters: it is bound to interpreter {} and cannot be "
                    "imported by interpreter {}",
                    owner, interpreter)));
  }
  if (PyObject* existing = g_module.load(std::memory_order_acquire)) return OwnedRef::borrow(existing);

  OwnedRef module = OwnedRef::steal(PyModule_Create2(&g_module_def, 3));
  if (!module) return py_fail(PendingException::fetch());
  VR_TRY(init_velvaroot_module(module.get()));
  VR_TRY(record_main_thread());

  PyObject* expected = nullptr;
  // The cell keeps its own reference for the rest of the process.
  if (g_module.compare_exchange_strong(expected, module.get(), std::memory_order_acq_rel)) {
    Py_INCREF(module.get());
    return module;
  }
  return OwnedRef::borrow(expected);
}

}  // namespace

}  // namespace velvaroot::py

PyMODINIT_FUNC PyInit_velvaroot(void) {
  using namespace velvaroot::py;
  EntryScope scope;
  try {
    PyResult<OwnedRef> module = module_entry();
    if (!module) {
      std::move(module.error()).restore();
      return nullptr;
    }
    return module->release();
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}
