// Module initialization for the `velvaroot` extension (CPython limited API, abi3).
#include "py_api.hpp"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "velvaroot",
    "An embedded graph database.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Single-phase initialization: a re-import within the process gets the same module object back.
PyObject* g_module = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit_velvaroot(void) {
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", VELVAROOT_VERSION) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(g_module);
  return module;
}
