// The module's classes: how a type object is made from a class definition, how an instance wraps one
// value, and how bodies borrow their receiver.
//
// Every class is final (no base-type flag), keeps no instance dictionary and no weak-reference list,
// takes no part in cyclic garbage collection and reports `__module__` "builtins". Its type object is
// created once per process on first need and kept for the life of the process.
//
// An instance is the object header, the class's value held directly, then a borrow counter: 0 free,
// n shared borrows, all bits set one exclusive borrow. Method bodies may let the interpreter lock go
// while they hold a shared borrow, so the counter is atomic; only the iterator of IdArray ever borrows
// exclusively.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

struct ClassDef {
  const char* name;
  // Full documentation as Python stores it: null or "" for none; a constructor's documentation is
  // "Name(signature)\n--\n\n" followed by the docstring, so that __text_signature__ works.
  const char* doc;
  int basicsize;
  destructor dealloc;
  // The class's own slots (methods, getters, repr, new, ...), ended by {0, nullptr}; null for none.
  // Without its own Py_tp_new the class refuses construction from Python.
  const PyType_Slot* own_slots;
  // Set once per process; the first stored type wins.
  std::atomic<PyObject*> type{nullptr};
};

// Returns the class's type object (borrowed), creating it on first need. When the interpreter cannot
// create it, the Python error is printed and the internal failure "failed to create type object for
// {}" is thrown.
PyObject* class_type(ClassDef& def);

// For registration at import: the type object, or RuntimeError "An error occurred while initializing
// class {}" whose __cause__ is the creation error.
PyResult<PyObject*> class_type_for_registration(ClassDef& def);

// tp_new of every class without a constructor: TypeError "No constructor defined for {}".
PyResult<OwnedRef> refuse_construction(PyObject* type, PyObject* args, PyObject* kwargs);

inline constexpr std::size_t kExclusiveBorrow = std::numeric_limits<std::size_t>::max();

template <class T>
struct PyInstance {
  PyObject ob_base;
  T value;
  std::atomic<std::size_t> borrow;
};

template <class T>
PyInstance<T>* instance_of(PyObject* object) noexcept {
  return reinterpret_cast<PyInstance<T>*>(object);
}

// tp_dealloc of a class holding T: drops the value (and everything it owns), frees the object and
// gives back the instance's reference to its heap type.
template <class T>
void instance_dealloc(PyObject* self) noexcept {
  EntryScope scope;
  PyInstance<T>* instance = instance_of<T>(self);
  instance->value.~T();
  instance->borrow.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class T>
constexpr ClassDef make_class_def(const char* name, const char* doc, const PyType_Slot* own_slots) {
  // Python's allocator aligns objects to 16 bytes; a stricter value would be misplaced.
  static_assert(alignof(PyInstance<T>) <= 16);
  static_assert(std::is_nothrow_destructible_v<T> && std::is_nothrow_move_constructible_v<T>);
  return ClassDef{name, doc, static_cast<int>(sizeof(PyInstance<T>)), &instance_dealloc<T>, own_slots};
}

namespace detail {
// Allocates an instance of the class through its tp_alloc; null with the Python error taken into
// `error` when allocation fails.
PyObject* allocate_instance(ClassDef& def, PendingException* error);
// Type check of a receiver: null on success, otherwise the TypeError.
bool receiver_type_ok(ClassDef& def, PyObject* object);
PendingException receiver_type_error(ClassDef& def, PyObject* object);
}  // namespace detail

// Wraps `value` (moved in whole) in a new instance of the class. On failure the value is released
// and the allocation error (SystemError when the interpreter set none) is returned.
template <class T>
PyResult<OwnedRef> create_py_object(ClassDef& def, T&& value) {
  T owned(std::move(value));
  PendingException error = lazy_system_error("attempted to fetch exception but none was set");
  PyObject* object = detail::allocate_instance(def, &error);
  if (object == nullptr) return py_fail(std::move(error));
  PyInstance<T>* instance = instance_of<T>(object);
  new (&instance->value) T(std::move(owned));
  new (&instance->borrow) std::atomic<std::size_t>(0);
  return OwnedRef::steal(object);
}

// A shared borrow of a receiver: keeps one strong reference and one count of the borrow counter,
// both given back on destruction (which needs the interpreter lock, as every body has on return).
template <class T>
class SharedBorrow {
 public:
  SharedBorrow(SharedBorrow&& other) noexcept : object_(std::move(other.object_)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (object_) instance_of<T>(object_.get())->borrow.fetch_sub(1, std::memory_order_relaxed);
  }
  const T& value() const noexcept { return instance_of<T>(object_.get())->value; }
  const T* operator->() const noexcept { return &value(); }
  PyObject* object() const noexcept { return object_.get(); }

  // Takes a shared borrow of an instance whose type is already known (attribute getters).
  static PyResult<SharedBorrow> take(PyObject* object) {
    std::atomic<std::size_t>& counter = instance_of<T>(object)->borrow;
    std::size_t seen = counter.load(std::memory_order_relaxed);
    do {
      if (seen == kExclusiveBorrow) return py_fail(lazy_runtime_error("Already mutably borrowed"));
    } while (!counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    std::atomic_thread_fence(std::memory_order_acquire);
    return SharedBorrow(OwnedRef::borrow(object));
  }

 private:
  explicit SharedBorrow(OwnedRef object) noexcept : object_(std::move(object)) {}
  OwnedRef object_;
};

// The receiver of a method or computed attribute: checked to be an instance of the class (or of a
// subtype), then borrowed shared.
template <class T>
PyResult<SharedBorrow<T>> borrow_py_ref(ClassDef& def, PyObject* object) {
  if (!detail::receiver_type_ok(def, object)) return py_fail(detail::receiver_type_error(def, object));
  return SharedBorrow<T>::take(object);
}

// The one exclusive borrow (an iterator advancing its position): from 0 to the exclusive mark, or
// RuntimeError "Already borrowed".
template <class T>
class ExclusiveBorrow {
 public:
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : object_(std::move(other.object_)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (object_) instance_of<T>(object_.get())->borrow.store(0, std::memory_order_release);
  }
  T& value() const noexcept { return instance_of<T>(object_.get())->value; }

  static PyResult<ExclusiveBorrow> take(ClassDef& def, PyObject* object) {
    if (!detail::receiver_type_ok(def, object)) return py_fail(detail::receiver_type_error(def, object));
    std::size_t expected = 0;
    if (!instance_of<T>(object)->borrow.compare_exchange_strong(expected, kExclusiveBorrow,
                                                                std::memory_order_acquire)) {
      return py_fail(lazy_runtime_error("Already borrowed"));
    }
    return ExclusiveBorrow(OwnedRef::borrow(object));
  }

 private:
  explicit ExclusiveBorrow(OwnedRef object) noexcept : object_(std::move(object)) {}
  OwnedRef object_;
};

}  // namespace velvaroot::py
