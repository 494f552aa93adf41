/*
 * Turns a ClassDef into a heap type object with PyType_FromSpec and caches it in the definition's
 * atomic type field. The first pointer stored there wins, and a creator that loses the race
 * releases its own copy. class_type serves run-time callers and turns a creation failure into a
 * thrown internal fault, while class_type_for_registration reports the failure as a RuntimeError
 * chained to its cause. A class without its own Py_tp_new is given refuse_construction. The detail
 * helpers allocate instances and check receivers through the same cached type, so the type is
 * created on first use.
 */
#include "core/py_class.hpp"

#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/py_dispatch.hpp"

namespace velvaroot::py {

namespace {

// Creates the type object; null with the Python error set on failure.
PyObject* create_type(ClassDef& def) {
  std::vector<PyType_Slot> slots;
  bool has_new = false;
  if (def.doc != nullptr && def.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (def.own_slots != nullptr) {
    // own_slots ends at the entry whose slot is 0. A Py_tp_new among them stops the refusing
    // default further down from being added.
    for (const PyType_Slot* slot = def.own_slots; slot->slot != 0; ++slot) {
      if (slot->slot == Py_tp_new) has_new = true;
      slots.push_back(*slot);
    }
  }
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  // PyType_FromSpec reads the slot list up to this zero terminator.
  slots.push_back({0, nullptr});

  // The type keeps a pointer to its name for its whole life, as it does to the other strings of its PyType_Spec.
  auto* qualified = new std::string(fmt::format("builtins.{}", def.name));
  // Item size 0 and flags Py_TPFLAGS_DEFAULT, so there is no Py_TPFLAGS_BASETYPE and no GC flag.
  // For a def.name of "Foo", the type's __name__ is "Foo" and its __module__ is "builtins".
  PyType_Spec spec{qualified->c_str(), def.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  // The name string is freed only when creation fails; a type that was created keeps it forever.
  if (type == nullptr) {
    delete qualified;
    return nullptr;
  }
  // A documentation that is only a text signature leaves "" behind as __doc__; the class has no
  // docstring, and Python spells that None.
  OwnedRef doc = OwnedRef::steal(PyObject_GetAttrString(type, "__doc__"));
  if (!doc) {
    Py_DECREF(type);
    return nullptr;
  }
  if (PyUnicode_Check(doc.get()) && PyUnicode_GetLength(doc.get()) == 0 &&
      PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

PyObject* store_type(ClassDef& def, PyObject* created) {
  PyObject* expected = nullptr;
  // If another caller stored a type first, ours is dropped and theirs is returned, so every caller
  // gets the same object.
  if (!def.type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

}  // namespace

PyObject* class_type(ClassDef& def) {
  if (PyObject* type = def.type.load(std::memory_order_acquire)) return type;
  PyObject* created = create_type(def);
  if (created == nullptr) {
    // PyErr_PrintEx writes the pending error out and clears it, because the C++ fault thrown next
    // carries no Python error.
    PyErr_PrintEx(0);
    throw InternalFault(fmt::format("failed to create type object for {}", def.name));
  }
  return store_type(def, created);
}

PyResult<PyObject*> class_type_for_registration(ClassDef& def) {
  if (PyObject* type = def.type.load(std::memory_order_acquire)) return type;
  PyObject* created = create_type(def);
  if (created != nullptr) return store_type(def, created);

  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending error. Normalizing makes the value an exception instance that can
  // serve as __cause__; the type and traceback are dropped.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  OwnedRef cause = OwnedRef::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  OwnedRef message = make_str(fmt::format("An error occurred while initializing class {}", def.name));
  OwnedRef error = OwnedRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message.get(), nullptr));
  if (!error) return py_fail(PendingException::fetch());
  // PyException_SetCause steals its reference, hence release().
  if (cause) PyException_SetCause(error.get(), cause.release());
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  return py_fail(PendingException::fetch());
}

PyResult<OwnedRef> refuse_construction(PyObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  std::string name = "<unknown>";
  // Any failure to read or encode __name__ leaves "<unknown>". PyErr_Clear discards that failure
  // so only the TypeError is reported.
  OwnedRef name_obj = OwnedRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (name_obj && PyUnicode_Check(name_obj.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name_obj.get(), &size)) {
      name.assign(data, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return py_fail(lazy_type_error(fmt::format("No constructor defined for {}", name)));
}

namespace detail {

PyObject* allocate_instance(ClassDef& def, PendingException* error) {
  auto* type = reinterpret_cast<PyTypeObject*>(class_type(def));
  // A heap type without its own Py_tp_alloc falls back to PyType_GenericAlloc.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  // When alloc returns null with no error set, *error keeps whatever the caller preset.
  if (object == nullptr && PyErr_Occurred() != nullptr) *error = PendingException::fetch();
  return object;
}

bool receiver_type_ok(ClassDef& def, PyObject* object) {
  auto* type = reinterpret_cast<PyTypeObject*>(class_type(def));
  // The exact-type test comes first and skips the subtype walk in the common case.
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type) != 0;
}

PendingException receiver_type_error(ClassDef& def, PyObject* object) {
  return conversion_type_error(object, def.name);
}

}  // namespace detail

}  // namespace velvaroot::py
