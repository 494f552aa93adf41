// Failures on their way to Python.
//
// Inside the module a failure travels as a PendingException value: a standard exception class (or
// VelvaRootError) with its message, or an exception already raised in the interpreter and fetched from
// it. The Python exception object is made only when the value is raised, at the entry point that
// returns to Python, so a PendingException can be built and moved on any thread without the
// interpreter lock.
//
// Internal failures (a broken invariant, the interpreter unable to build a type or an object) are not
// PendingExceptions: they are thrown as C++ exceptions and turned by the entry wrapper into a Python
// exception. Memory exhaustion (std::bad_alloc, or the interpreter's own MemoryError where the module
// treats a failed interpreter call as internal) becomes MemoryError, as it would for Python code; any
// other fault becomes velvaroot.InternalError, an ordinary exception (a RuntimeError) that the module
// exports, so that `except Exception` handlers see it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "api/values.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

enum class ExcClass : std::uint8_t {
  TypeError,
  ValueError,
  OverflowError,
  IndexError,
  RuntimeError,
  SystemError,
  ImportError,
  NotImplementedError,
  MemoryError,
  VelvaRootError,
};

class PendingException {
 public:
  // A class and a fixed message (not copied: must outlive the value, normally a literal).
  static PendingException make_static(ExcClass cls, const char* message) { return PendingException(cls, message); }
  static PendingException make(ExcClass cls, std::string message) { return PendingException(cls, std::move(message)); }
  // Takes the exception currently raised in the interpreter (which is cleared). When none is set,
  // the result is SystemError "attempted to fetch exception but none was set". Requires the lock.
  static PendingException fetch() noexcept;

  PendingException(PendingException&&) noexcept = default;
  PendingException& operator=(PendingException&&) noexcept = default;

  // Sets the exception in the interpreter; the value is left empty. Requires the interpreter lock.
  // Raising VelvaRootError may create the class (once per process).
  void restore() &&;

  // Class-and-message kind only: the class and the text. For a fetched exception, is_fetched() is true.
  bool is_fetched() const noexcept { return std::holds_alternative<Fetched>(state_); }
  ExcClass exc_class() const noexcept;
  std::string_view message() const noexcept;
  // Fetched kind: the exception's class (borrowed; null for the class-and-message kind).
  PyObject* fetched_type() const noexcept;

 private:
  struct Fetched {
    OwnedRef type;
    OwnedRef value;
    OwnedRef traceback;
  };
  struct Text {
    ExcClass cls;
    const char* fixed;  // null when `owned` holds the text
    std::string owned;
  };
  PendingException(ExcClass cls, const char* message) : state_(Text{cls, message, {}}) {}
  PendingException(ExcClass cls, std::string message) : state_(Text{cls, nullptr, std::move(message)}) {}
  explicit PendingException(Fetched fetched) : state_(std::move(fetched)) {}

  std::variant<Text, Fetched> state_;
};

// std::expected whose dropping is a compile error, as with the engine's Result: a failure on its way to
// Python is passed on (VR_TRY), handled, or dropped by name (discard_py_error).
template <class T>
class [[nodiscard]] PyResult : public std::expected<T, PendingException> {
  using Base = std::expected<T, PendingException>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr PyResult() : Base() {}
  constexpr PyResult(Base&& other) : Base(std::move(other)) {}
};
using PyStatus = PyResult<void>;

// Drops a failure on purpose, where the answer to a failed attempt is a plain value (an equality test
// that answers False); named so that every such place can be found.
inline void discard_py_error(PendingException&& /*error*/) noexcept {}

inline std::unexpected<PendingException> py_fail(PendingException e) {
  return std::unexpected(std::move(e));
}

// Passes a failure on: evaluates `expr` (a PyResult or PyStatus, or a variable holding one) and, when it
// failed, returns its error from the enclosing function, which returns a PyResult or PyStatus. A
// temporary's value is dropped; a variable keeps its value for the code after.
#define VR_TRY(expr)                                                     \
  do {                                                                   \
    if (auto&& vr_try_result = (expr); !vr_try_result) {                 \
      return ::velvaroot::py::py_fail(std::move(vr_try_result.error())); \
    }                                                                    \
  } while (false)

// The constructors of the class-and-message kind. The `_static` forms take a literal.
inline PendingException lazy_type_error(std::string m) {
  return PendingException::make(ExcClass::TypeError, std::move(m));
}
inline PendingException lazy_type_error_static(const char* m) {
  return PendingException::make_static(ExcClass::TypeError, m);
}
inline PendingException lazy_value_error(std::string m) {
  return PendingException::make(ExcClass::ValueError, std::move(m));
}
inline PendingException lazy_value_error_static(const char* m) {
  return PendingException::make_static(ExcClass::ValueError, m);
}
inline PendingException lazy_overflow_error(std::string m) {
  return PendingException::make(ExcClass::OverflowError, std::move(m));
}
inline PendingException lazy_index_error(const char* m) {
  return PendingException::make_static(ExcClass::IndexError, m);
}
inline PendingException lazy_runtime_error(std::string m) {
  return PendingException::make(ExcClass::RuntimeError, std::move(m));
}
inline PendingException lazy_system_error(const char* m) {
  return PendingException::make_static(ExcClass::SystemError, m);
}
inline PendingException lazy_velvaroot_error(std::string m) {
  return PendingException::make(ExcClass::VelvaRootError, std::move(m));
}
inline PendingException lazy_velvaroot_error_static(const char* m) {
  return PendingException::make_static(ExcClass::VelvaRootError, m);
}

// The one mapping from engine errors to Python: VelvaRootError whose message is the display text, except
// memory exhaustion (an I/O error with ENOMEM), which is MemoryError with the same text.
PendingException engine_error_to_py_err(const EngineError& error);

// The out-of-range message of integer conversions into narrower widths.
inline constexpr const char* kIntegralOutOfRange = "out of range integral type conversion attempted";

// "'{}' object cannot be converted to '{}'": a value of the wrong Python type, named by its type's
// `__qualname__` so that a nested class reads as "Outer.Inner"; `expected` is the name of the Python
// type that was wanted ("str", "dict", ...). Requires the interpreter lock.
PendingException conversion_type_error(PyObject* object, std::string_view expected);

// The `__name__` of the object's type, or "<unknown>". Requires the interpreter lock.
std::string type_name_of(PyObject* object);

// The `__qualname__` of the object's type, or "<failed to extract type name>" when it cannot be read
// as text (the lookup's own error is cleared). Requires the interpreter lock.
std::string qualified_type_name_of(PyObject* object);

// Wraps a failed conversion of the argument `param`: an error whose class is exactly TypeError becomes
// TypeError "argument '{}': {}" keeping the first error's __cause__; any other error passes unchanged.
// Requires the interpreter lock.
PendingException argument_error(std::string_view param, PendingException error);

// The class VelvaRootError, created on first need and shared by every module object of the process.
// Returns a borrowed reference; an interpreter that cannot create it is an internal failure.
PyObject* velvaroot_error_class();

// The class velvaroot.InternalError (derived from RuntimeError), created once per process and exported
// by the module. Borrowed reference; null only when the interpreter cannot create it.
PyObject* internal_error_class() noexcept;

// For a second extension module built from this code into the same process (the test-only probes):
// makes its exception classes those of the loaded velvaroot module. A class already set stays.
void adopt_error_classes(PyObject* velvaroot_error, PyObject* internal_error) noexcept;

// Raises the Python exception for the C++ exception currently being handled (inside a catch block of an
// entry wrapper): MemoryError for std::bad_alloc, otherwise InternalError carrying the fault's text, with
// a report on standard error. Never throws: if raising fails in turn the process aborts.
void raise_internal_failure_from_current() noexcept;

// For interpreter calls that fail only when the interpreter itself is out of resources: a pending
// MemoryError is cleared and thrown on as std::bad_alloc; anything else is printed to standard error and
// thrown as the internal failure "Python API call failed".
[[noreturn]] void python_api_failed();

// Builds a str from UTF-8 text; an interpreter that cannot is an internal failure.
OwnedRef make_str(std::string_view text);

}  // namespace velvaroot::py
