// Entry wrappers: the only way a call from Python reaches a body of the module.
//
// Each wrapper kind adapts one Python calling convention to a body that returns PyResult. It counts the
// entry for the interpreter-lock bookkeeping (EntryScope, which also applies deferred releases), raises
// the body's PendingException, and catches every C++ exception so that none crosses into the
// interpreter: those are internal failures and become the internal-failure exception.
//
// Bodies:
//   keyword vector   PyResult<OwnedRef> body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                                            PyObject* kwnames)         METH_FASTCALL | METH_KEYWORDS
//   no arguments     PyResult<OwnedRef> body(PyObject* self)             METH_NOARGS
//   tuple and dict   PyResult<OwnedRef> body(PyObject* self, PyObject* args, PyObject* kwargs)
//                                                                        METH_VARARGS | METH_KEYWORDS, tp_new
//   unary slot       PyResult<OwnedRef> body(PyObject* self)             tp_repr, tp_iter, getters
//   length slot      PyResult<Py_ssize_t> body(PyObject* self)           mp_length
//   truth slot       PyResult<bool> body(PyObject* self)                 nb_bool
//   binary slot      PyResult<OwnedRef> body(PyObject* self, PyObject* key)
//                                                                        mp_subscript
//   membership slot  PyResult<bool> body(PyObject* self, PyObject* value)
//                                                                        sq_contains
//   comparison slot  PyResult<OwnedRef> body(PyObject* self, PyObject* other, int op)
//                                                                        tp_richcompare
//
// A unary body may succeed with an empty OwnedRef: the slot then returns null with no exception set,
// which is how tp_iternext says the iteration has ended.
#pragma once

#include "py_errors.hpp"
#include "py_ref.hpp"

namespace velvaroot::py {

namespace detail {

template <class T>
inline bool take_result(PyResult<T>& result) {
  if (result) return true;
  std::move(result.error()).restore();
  return false;
}

}  // namespace detail

template <auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self, args, nargs, kwnames);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

template <auto Body>
PyObject* varargs_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self, args, kwargs);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

// tp_new has the tuple-and-dictionary shape with the class as receiver.
template <auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return varargs_entry<Body>(reinterpret_cast<PyObject*>(type), args, kwargs);
}

template <auto Body>
PyObject* unary_entry(PyObject* self) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return unary_entry<Body>(self);
}

template <auto Body>
Py_ssize_t length_entry(PyObject* self) noexcept {
  EntryScope scope;
  try {
    PyResult<Py_ssize_t> result = Body(self);
    return detail::take_result(result) ? *result : -1;
  } catch (...) {
    raise_internal_failure_from_current();
    return -1;
  }
}

template <auto Body>
int truth_entry(PyObject* self) noexcept {
  EntryScope scope;
  try {
    PyResult<bool> result = Body(self);
    return detail::take_result(result) ? (*result ? 1 : 0) : -1;
  } catch (...) {
    raise_internal_failure_from_current();
    return -1;
  }
}

template <auto Body>
PyObject* binary_entry(PyObject* self, PyObject* key) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self, key);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

template <auto Body>
int contains_entry(PyObject* self, PyObject* value) noexcept {
  EntryScope scope;
  try {
    PyResult<bool> result = Body(self, value);
    return detail::take_result(result) ? (*result ? 1 : 0) : -1;
  } catch (...) {
    raise_internal_failure_from_current();
    return -1;
  }
}

template <auto Body>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
  EntryScope scope;
  try {
    PyResult<OwnedRef> result = Body(self, other, op);
    return detail::take_result(result) ? result->release() : nullptr;
  } catch (...) {
    raise_internal_failure_from_current();
    return nullptr;
  }
}

}  // namespace velvaroot::py
