// `velvaroot_testprobes`: an extension module built only for the test run, never shipped. Its functions
// `conversion_probe`, `graph_probe` and `pipeline_probe` reach the binding's argument binder and value
// conversions directly.
//
// It is built from the same binding code as velvaroot but is a separate copy of it, with process-wide
// cells of its own. So that the objects and errors it makes are velvaroot's (`type(x) is
// velvaroot.NodeView`, `except velvaroot.VelvaRootError`), it imports velvaroot first and takes that
// module's class objects and exception classes into its own cells.
#include "conversion_probe.hpp"
#include "graph_probe.hpp"
#include "pipeline_probe.hpp"
#include "core/py_classes.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

namespace {

PyMethodDef g_methods[] = {
    {"conversion_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&conversion_probe_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"graph_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&graph_probe_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"pipeline_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&pipeline_probe_entry)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "velvaroot_testprobes", "", 0, g_methods, nullptr, nullptr, nullptr, nullptr,
};

PyResult<OwnedRef> attribute(PyObject* module, const char* name) {
  OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(module, name));
  if (!value) return py_fail(PendingException::fetch());
  return value;
}

PyStatus adopt_velvaroot_classes() {
  OwnedRef velvaroot = OwnedRef::steal(PyImport_ImportModule("velvaroot"));
  if (!velvaroot) return py_fail(PendingException::fetch());
  for (ClassDef* def : registered_classes()) {
    PyResult<OwnedRef> type = attribute(velvaroot.get(), def->name);
    VR_TRY(type);
    if (!PyType_Check(type->get())) return py_fail(conversion_type_error(type->get(), "type"));
    PyObject* expected = nullptr;
    // The cell keeps its reference for the rest of the process, as the module's own cells do.
    if (def->type.compare_exchange_strong(expected, type->get(), std::memory_order_acq_rel)) Py_INCREF(type->get());
  }
  PyResult<OwnedRef> velvaroot_error = attribute(velvaroot.get(), "VelvaRootError");
  VR_TRY(velvaroot_error);
  PyResult<OwnedRef> internal_error = attribute(velvaroot.get(), "InternalError");
  VR_TRY(internal_error);
  adopt_error_classes(velvaroot_error->get(), internal_error->get());
  return {};
}

PyResult<OwnedRef> module_entry() {
  VR_TRY(adopt_velvaroot_classes());
  OwnedRef module = OwnedRef::steal(PyModule_Create2(&g_module_def, 3));
  if (!module) return py_fail(PendingException::fetch());
  return module;
}

}  // namespace

}  // namespace velvaroot::py

PyMODINIT_FUNC PyInit_velvaroot_testprobes(void) {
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
