#include "core/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace velvaroot::py {

namespace {

// Depth of module entries on this thread that hold the interpreter lock; 0 outside the module and
// while AllowThreads has let the lock go.
thread_local int t_gil_depth = 0;

std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = nullptr;  // never freed: releases may be queued during exit
// Lets the entry path skip the mutex when nothing is queued (the common case).
std::atomic<bool> g_has_deferred{false};

}  // namespace

bool thread_holds_gil() noexcept {
  return t_gil_depth > 0;
}

void defer_decref(PyObject* object) noexcept {
  std::lock_guard lock(g_deferred_mutex);
  if (g_deferred == nullptr) g_deferred = new std::vector<PyObject*>();
  try {
    g_deferred->push_back(object);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe choice without the lock.
    return;
  }
  g_has_deferred.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  if (!g_has_deferred.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(g_deferred_mutex);
    if (g_deferred != nullptr) pending.swap(*g_deferred);
    g_has_deferred.store(false, std::memory_order_relaxed);
  }
  // Released outside the mutex: a destructor run by a release may queue more.
  for (PyObject* object : pending) Py_DECREF(object);
}

EntryScope::EntryScope() noexcept {
  ++t_gil_depth;
  drain_deferred_releases();
}

EntryScope::~EntryScope() {
  --t_gil_depth;
}

AllowThreads::AllowThreads() noexcept : saved_depth_(t_gil_depth) {
  t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() {
  PyEval_RestoreThread(saved_);
  t_gil_depth = saved_depth_;
}

GilEnsure::GilEnsure() noexcept : state_(PyGILState_Ensure()) {
  ++t_gil_depth;
  drain_deferred_releases();
}

GilEnsure::~GilEnsure() {
  --t_gil_depth;
  PyGILState_Release(state_);
}

}  // namespace velvaroot::py
