// The database class VelvaRoot. Instances exist only through the static method `open`; the class
// refuses construction from Python.
#include <fmt/format.h>

#include "keyword_options.hpp"
#include "py_args.hpp"
#include "py_classes.hpp"
#include "py_convert.hpp"
#include "py_dispatch.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kOpenDoc = "open(path, **kwargs)\n--\n\n";

// Until the engine handle exists an instance holds nothing; open never gets as far as making one.
struct VelvaRootValue {};

PyResult<OwnedRef> velvaroot_open(PyObject* /*no receiver*/, PyObject* args, PyObject* kwargs) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "open", kOpenDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  if (!bound) return py_fail(std::move(bound.error()));
  PyResult<std::string_view> path = extract_str((*bound)[0]);
  if (!path) return py_fail(argument_error("path", std::move(path.error())));
  PyResult<OpenOptions> options = read_open_options(bound->extra_keywords.get());
  if (!options) return py_fail(std::move(options.error()));
  // The arguments are fully checked; the engine behind them is not part of this build yet.
  return py_fail(PendingException::make_static(ExcClass::NotImplementedError,
                                               "VelvaRoot.open is not available yet: the database engine is not "
                                               "linked into this build"));
}

PyMethodDef g_velvaroot_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&varargs_entry<velvaroot_open>)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, kOpenDoc},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot g_velvaroot_slots[] = {
    {Py_tp_methods, g_velvaroot_methods},
    {0, nullptr},
};

}  // namespace

ClassDef g_velvaroot_class = make_class_def<VelvaRootValue>("VelvaRoot", nullptr, g_velvaroot_slots);

}  // namespace velvaroot::py
