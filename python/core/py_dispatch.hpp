// Entry wrappers: the only way a call from Python reaches a body of the module.
//
// Each wrapper kind adapts one Python calling convention to a body that returns PyResult. It counts the
// entry for the interpreter-lock bookkeeping (EntryScope, which also applies deferred releases), raises
// the body's PendingException, issues the engine's queued warnings (core/engine_warnings.hpp) before and
// after the body, and catches every C++ exception so that none crosses into the
// interpreter: std::bad_alloc becomes MemoryError, any other is an internal failure and becomes
// velvaroot.InternalError.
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

#include <type_traits>
#include <utility>

#include "core/engine_warnings.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

namespace detail {

template <class T>
inline bool take_result(PyResult<T>& result) {
  if (result) return true;
  std::move(result.error()).restore();
  return false;
}

// What a slot returns for a body's success value.
inline PyObject* slot_value(OwnedRef& result) noexcept {
  return result.release();
}
inline Py_ssize_t slot_value(Py_ssize_t result) noexcept {
  return result;
}
inline int slot_value(bool result) noexcept {
  return result ? 1 : 0;
}

// The slot's failure return: null for an object, -1 for a length or a truth value.
template <class Slot>
constexpr Slot failed_slot() noexcept {
  if constexpr (std::is_pointer_v<Slot>) {
    return nullptr;
  } else {
    return -1;
  }
}

// The frame every entry shares: the entry is counted for the whole call, the body's result is
// handed over before the scope ends, and no C++ exception leaves.
template <class T, class Call>
auto run_entry(Call call) noexcept -> decltype(slot_value(std::declval<T&>())) {
  using Slot = decltype(slot_value(std::declval<T&>()));
  EntryScope scope;
  try {
    // Engine warnings queued since the last entry (a background failure) arrive before the call, and
    // those the call itself met arrive with its result.
    if (PyStatus warned = emit_engine_warnings(); !warned) {
      std::move(warned.error()).restore();
      return failed_slot<Slot>();
    }
    PyResult<T> result = call();
    if (!take_result(result)) {
      emit_engine_warnings_keeping_error();
      return failed_slot<Slot>();
    }
    if (PyStatus warned = emit_engine_warnings(); !warned) {
      std::move(warned.error()).restore();
      return failed_slot<Slot>();
    }
    return slot_value(*result);
  } catch (...) {
    raise_internal_failure_from_current();
    return failed_slot<Slot>();
  }
}

}  // namespace detail

template <auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self, args, nargs, kwnames); });
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self); });
}

template <auto Body>
PyObject* varargs_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self, args, kwargs); });
}

// tp_new has the tuple-and-dictionary shape with the class as receiver.
template <auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return varargs_entry<Body>(reinterpret_cast<PyObject*>(type), args, kwargs);
}

template <auto Body>
PyObject* unary_entry(PyObject* self) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self); });
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return unary_entry<Body>(self);
}

template <auto Body>
Py_ssize_t length_entry(PyObject* self) noexcept {
  return detail::run_entry<Py_ssize_t>([&] { return Body(self); });
}

template <auto Body>
int truth_entry(PyObject* self) noexcept {
  return detail::run_entry<bool>([&] { return Body(self); });
}

template <auto Body>
PyObject* binary_entry(PyObject* self, PyObject* key) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self, key); });
}

template <auto Body>
int contains_entry(PyObject* self, PyObject* value) noexcept {
  return detail::run_entry<bool>([&] { return Body(self, value); });
}

template <auto Body>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return detail::run_entry<OwnedRef>([&] { return Body(self, other, op); });
}

}  // namespace velvaroot::py
