// References to Python objects and the interpreter-lock bookkeeping of the module.
//
// Every Python object the module keeps is held by an OwnedRef (one strong reference, released on
// destruction) or passed as a plain borrowed PyObject* that the caller keeps alive for the call.
//
// The module counts, per thread, how deep it is inside its own entry points that hold the interpreter
// lock. A reference released where that depth is 0 (an engine thread, or a method body that has let the
// lock go) is not touched there: it is queued and released at the next entry into the module on any
// thread. That keeps every Py_DECREF under the lock without making engine code aware of Python.
#pragma once

#include <utility>

#include "core/py_api.hpp"

namespace velvaroot::py {

// True when this thread is inside a module entry point and holds the interpreter lock.
bool thread_holds_gil() noexcept;

// Queues one strong reference for release at the next module entry. Safe on any thread.
void defer_decref(PyObject* object) noexcept;

// Releases the queued references. Requires the interpreter lock; cheap when the queue is empty.
void drain_deferred_releases() noexcept;

// Marks one entry into the module from Python (entry wrappers, slot functions, deallocation, the
// module's init). Must be constructed with the interpreter lock held.
class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Releases the interpreter lock for the lifetime of the guard, so that other Python threads run while
// the engine works. No Python object may be touched inside; OwnedRefs dropped inside are deferred.
class AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads();
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
  int saved_depth_;
};

// Takes the interpreter lock on a thread that may not hold it (a callback into Python from engine
// work) for the lifetime of the guard.
class GilEnsure {
 public:
  GilEnsure() noexcept;
  ~GilEnsure();
  GilEnsure(const GilEnsure&) = delete;
  GilEnsure& operator=(const GilEnsure&) = delete;

 private:
  PyGILState_STATE state_;
};

// One strong reference. Move-only; null when empty.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~OwnedRef() { reset(); }

  // Takes over a reference the caller owns (the result of a "new reference" API call).
  static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  // Adds a reference to a borrowed object. Requires the interpreter lock.
  static OwnedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller (for returning to Python).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset() noexcept {
    if (PyObject* object = std::exchange(ptr_, nullptr)) {
      if (thread_holds_gil()) {
        Py_DECREF(object);
      } else {
        defer_decref(object);
      }
    }
  }

 private:
  explicit OwnedRef(PyObject* object) noexcept : ptr_(object) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace velvaroot::py
