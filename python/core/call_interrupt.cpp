#include "core/call_interrupt.hpp"

#include <signal.h>

#include <atomic>

namespace velvaroot::py {

namespace {

// Python's main thread (PyThread_get_thread_ident form); 0 until the module is imported.
unsigned long g_main_thread = 0;
// The stop flag of the main thread's outermost call; the handler raises it from any thread.
StopFlag g_main_call_flag;
// Nesting of main-thread calls (touched on the main thread only).
int g_main_depth = 0;
// The disposition our handler replaced; written on the main thread while our handler is not installed.
struct sigaction g_replaced {};

extern "C" void velvaroot_on_sigint(int signal_number, siginfo_t* info, void* context) {
  g_main_call_flag.raise(StopReason::Interrupted);
  // Chained: Python's handler trips its own flag and writes the wakeup fd, as without us.
  if ((g_replaced.sa_flags & SA_SIGINFO) != 0) {
    if (g_replaced.sa_sigaction != nullptr) g_replaced.sa_sigaction(signal_number, info, context);
  } else if (g_replaced.sa_handler != SIG_IGN && g_replaced.sa_handler != SIG_DFL) {
    g_replaced.sa_handler(signal_number);
  }
}

bool on_main_thread() noexcept { return g_main_thread != 0 && PyThread_get_thread_ident() == g_main_thread; }

// Installs our handler over a handler that someone (Python) installed; false when SIGINT is ignored or
// left at its default, or when the query fails.
bool install_handler() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL)) {
    return false;
  }
  g_replaced = current;
  struct sigaction ours {};
  ours.sa_sigaction = &velvaroot_on_sigint;
  // The replaced handler's flags (restart and alternate-stack behaviour stay as the program set them).
  ours.sa_flags = current.sa_flags | SA_SIGINFO;
  ours.sa_mask = current.sa_mask;
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

// Puts the replaced handler back, unless the program changed the disposition meanwhile (a callback that
// called signal.signal): then its choice stands.
void restore_handler() noexcept {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != &velvaroot_on_sigint) return;
  sigaction(SIGINT, &g_replaced, nullptr);
}

}  // namespace

PyStatus record_main_thread() {
  OwnedRef threading = OwnedRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return py_fail(PendingException::fetch());
  OwnedRef main = OwnedRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return py_fail(PendingException::fetch());
  OwnedRef ident = OwnedRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return py_fail(PendingException::fetch());
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  g_main_thread = value;
  return {};
}

CallInterruptScope::CallInterruptScope(const StopFlag* engine_flag) noexcept
    : outermost_main_(on_main_thread() && g_main_depth == 0),
      stop_(on_main_thread() ? &g_main_call_flag : nullptr, engine_flag) {
  if (!on_main_thread()) return;
  ++g_main_depth;
  if (!outermost_main_) return;
  g_main_call_flag.clear();
  installed_ = install_handler();
  // A SIGINT since Python last looked tripped only Python's own flag, which nobody would look at until
  // the call returned: its handlers run now, before the lock is let go.
  if (installed_ && PyErr_CheckSignals() < 0) {
    early_.emplace(PendingException::fetch());
    g_main_call_flag.raise(StopReason::Interrupted);
  }
}

CallInterruptScope::~CallInterruptScope() {
  if (!on_main_thread()) return;
  if (installed_) restore_handler();
  installed_ = false;
  --g_main_depth;
}

PyStatus CallInterruptScope::finish() {
  if (!outermost_main_ || !installed_) return {};
  restore_handler();
  installed_ = false;
  if (early_) {
    PendingException raised = std::move(*early_);
    early_.reset();
    return py_fail(std::move(raised));
  }
  if (g_main_call_flag.reason() == StopReason::None) return {};
  if (PyErr_CheckSignals() < 0) return py_fail(PendingException::fetch());
  return {};
}

}  // namespace velvaroot::py
