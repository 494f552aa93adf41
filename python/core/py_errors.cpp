/*
 * Turns failures into Python exceptions and creates the module's two exception classes. A
 * PendingException holds either a class and message, raised later by restore, or an exception
 * already taken from the interpreter by fetch, handed back by restore as it was. The two class
 * cells are filled once per process, either lazily by create_once or by adopt_error_classes, and
 * every later caller reads the same pointer. argument_error prefixes an argument name onto
 * TypeErrors, and the raising helpers at the end translate C++ exceptions and failed interpreter
 * calls at the boundary.
 */
#include "core/py_errors.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace velvaroot::py {

namespace {

// Set-once cells: the first stored class wins, a racing loser's class is released.
std::atomic<PyObject*> g_velvaroot_error{nullptr};
std::atomic<PyObject*> g_internal_error{nullptr};

// The acquire load answers later callers without creating anything. The returned class is
// borrowed, since the cell owns the reference. Null means PyErr_NewExceptionWithDoc failed, and
// its exception is then left set.
PyObject* create_once(std::atomic<PyObject*>& cell, const char* name, const char* doc, PyObject* base) {
  if (PyObject* existing = cell.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (created == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

// Every class except VelvaRootError is the interpreter's borrowed builtin. A value outside the
// enum ends in internal_fault, which throws rather than returning.
PyObject* builtin_class(ExcClass cls) {
  switch (cls) {
    case ExcClass::TypeError:
      return PyExc_TypeError;
    case ExcClass::ValueError:
      return PyExc_ValueError;
    case ExcClass::OverflowError:
      return PyExc_OverflowError;
    case ExcClass::IndexError:
      return PyExc_IndexError;
    case ExcClass::RuntimeError:
      return PyExc_RuntimeError;
    case ExcClass::SystemError:
      return PyExc_SystemError;
    case ExcClass::ImportError:
      return PyExc_ImportError;
    case ExcClass::NotImplementedError:
      return PyExc_NotImplementedError;
    case ExcClass::MemoryError:
      return PyExc_MemoryError;
    case ExcClass::VelvaRootError:
      return velvaroot_error_class();
  }
  internal_fault("unknown exception class");
}

// str(object) as UTF-8. Any failure clears the interpreter's error and gives an empty string, so a
// message built from it just ends after its prefix.
std::string text_of(PyObject* object) {
  OwnedRef text = OwnedRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// PyErr_Fetch hands over new references, which are stolen here. The value and traceback may be
// null even when a type is set.
PendingException PendingException::fetch() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    return PendingException(ExcClass::SystemError, "attempted to fetch exception but none was set");
  }
  return PendingException(Fetched{OwnedRef::steal(type), OwnedRef::steal(value), OwnedRef::steal(traceback)});
}

// The fetched kind releases its three references to PyErr_Restore, which steals them, leaving the
// OwnedRefs empty.
void PendingException::restore() && {
  if (auto* fetched = std::get_if<Fetched>(&state_)) {
    PyErr_Restore(fetched->type.release(), fetched->value.release(), fetched->traceback.release());
    return;
  }
  auto& text = std::get<Text>(state_);
  PyObject* cls = builtin_class(text.cls);
  std::string_view message = text.fixed != nullptr ? std::string_view(text.fixed) : std::string_view(text.owned);
  OwnedRef str = make_str(message);
  PyErr_SetObject(cls, str.get());
  // Normalized now so that the interpreter holds an instance whose only argument is the message,
  // whoever looks at it first.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Restore(type, value, traceback);
}

// A fetched exception also reports SystemError, so callers test is_fetched() before trusting this,
// as argument_error does.
ExcClass PendingException::exc_class() const noexcept {
  if (const auto* text = std::get_if<Text>(&state_)) return text->cls;
  return ExcClass::SystemError;
}

std::string_view PendingException::message() const noexcept {
  if (const auto* text = std::get_if<Text>(&state_)) {
    return text->fixed != nullptr ? std::string_view(text->fixed) : std::string_view(text->owned);
  }
  return {};
}

PyObject* PendingException::fetched_type() const noexcept {
  if (const auto* fetched = std::get_if<Fetched>(&state_)) return fetched->type.get();
  return nullptr;
}

// The MemoryError case carries message() and the VelvaRootError case display(). For example, an
// IoError with errno ENOMEM becomes MemoryError.
PendingException engine_error_to_py_err(const EngineError& error) {
  // The engine reports memory exhaustion as the OS does; Python code expects MemoryError for it.
  if (error.kind() == ErrorKind::IoError && error.os_errno() == ENOMEM) {
    return PendingException::make(ExcClass::MemoryError, error.message());
  }
  return lazy_velvaroot_error(error.display());
}

// Either a lookup that fails or a __name__ that is not a str gives "<unknown>", with the lookup's
// error cleared.
std::string type_name_of(PyObject* object) {
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::string qualified_type_name_of(PyObject* object) {
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(data, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

// For example, passing 3 where a str is wanted gives TypeError "'int' object cannot be converted
// to 'str'".
PendingException conversion_type_error(PyObject* object, std::string_view expected) {
  return lazy_type_error(
      fmt::format("'{}' object cannot be converted to '{}'", qualified_type_name_of(object), expected));
}

// For the text kind, a message "must be a number" for parameter "x" would become "argument 'x':
// must be a number", but only for TypeError. For the fetched kind, the class pointer must equal
// PyExc_TypeError, so a TypeError subclass passes unchanged.
PendingException argument_error(std::string_view param, PendingException error) {
  if (!error.is_fetched()) {
    if (error.exc_class() != ExcClass::TypeError) return error;
    return lazy_type_error(fmt::format("argument '{}': {}", param, error.message()));
  }
  if (error.fetched_type() != PyExc_TypeError) return error;
  // Re-raise to read the instance, then build the prefixed error around the same cause.
  std::move(error).restore();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  OwnedRef owned_type = OwnedRef::steal(type);
  OwnedRef owned_value = OwnedRef::steal(value);
  OwnedRef owned_traceback = OwnedRef::steal(traceback);
  std::string message = fmt::format("argument '{}': {}", param, text_of(owned_value.get()));
  OwnedRef str = make_str(message);
  // If building the replacement fails, that new failure is what the caller gets.
  OwnedRef replacement = OwnedRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, str.get(), nullptr));
  if (!replacement) return PendingException::fetch();
  if (PyObject* cause = PyException_GetCause(owned_value.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference GetCause returned
  }
  // Raising the instance and fetching it again moves the replacement into a fetched
  // PendingException. The first error's references are released when the OwnedRefs leave scope.
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  return PendingException::fetch();
}

// The class is created on first use. A creation failure clears the interpreter's error and throws
// through internal_fault.
PyObject* velvaroot_error_class() {
  PyObject* cls = create_once(g_velvaroot_error, "velvaroot.VelvaRootError",
                              "The error of every refusal of the database engine: a closed database, a\n"
                              "write that breaks a rule (key conflict, schema, transaction conflict), a\n"
                              "GQL parse or semantic error, a cap exceeded, or damaged files. str(error)\n"
                              "is the engine's message, which names the cause.",
                              PyExc_Exception);
  if (cls == nullptr) {
    PyErr_Clear();
    internal_fault("Failed to initialize new exception type.");
  }
  return cls;
}

// Being noexcept, this reports failure only by a null return with the interpreter's exception set.
PyObject* internal_error_class() noexcept {
  return create_once(g_internal_error, "velvaroot.InternalError",
                     "A fault inside the velvaroot module: a broken internal invariant, or the interpreter\n"
                     "failing a call the module relied on. The call that raised it did not complete.\n"
                     "Please report it with its message.",
                     PyExc_RuntimeError);
}

// Only empty cells take the given class. The Py_INCREF gives the cell its own reference, and a
// cell that already holds a class keeps it untouched.
void adopt_error_classes(PyObject* velvaroot_error, PyObject* internal_error) noexcept {
  for (auto [cell, cls] : {std::pair{&g_velvaroot_error, velvaroot_error}, std::pair{&g_internal_error, internal_error}}) {
    PyObject* expected = nullptr;
    if (cell->compare_exchange_strong(expected, cls, std::memory_order_acq_rel)) Py_INCREF(cls);
  }
}

// Rethrowing the exception being handled sorts it by type, which is why this must be called from
// inside a catch block. The outer try catches anything thrown while building the report and
// aborts.
void raise_internal_failure_from_current() noexcept {
  try {
    std::string text;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // Memory exhaustion is a condition Python code handles every day, not a fault of the module.
      PyErr_NoMemory();
      return;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "internal failure without a description";
    }
    // The fault is reported on standard error before anything is raised, so it is seen even if
    // raising fails below.
    std::fprintf(stderr, "velvaroot: internal failure: %s\n", text.c_str());
    PyObject* cls = internal_error_class();
    if (cls == nullptr) {
      // The interpreter could not even build the class; leave its own exception set.
      if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
      return;
    }
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) return;  // the interpreter's MemoryError stays set
    PyErr_SetObject(cls, message);
    Py_DECREF(message);
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

// Rethrowing a MemoryError as std::bad_alloc lets the entry wrapper turn it back into MemoryError.
// PyErr_Print reports and clears any other error before internal_fault throws.
void python_api_failed() {
  if (PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    PyErr_Print();
  }
  internal_fault("Python API call failed");
}

// A null str can only come from the interpreter failing, so it goes through python_api_failed
// instead of returning an error.
OwnedRef make_str(std::string_view text) {
  OwnedRef str = OwnedRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) python_api_failed();
  return str;
}

}  // namespace velvaroot::py
