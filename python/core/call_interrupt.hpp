// Ctrl-C during a call that has let the interpreter lock go.
//
// Python runs its SIGINT handler only between bytecodes of the main thread, so a long engine call with the
// lock released would see KeyboardInterrupt only when it returns. While such a call runs on the main
// thread, a C-level SIGINT handler of the module stands in front of Python's: it raises the call's stop
// flag (common/interrupt.hpp), which the engine's long loops poll, and then calls the handler it replaced,
// so Python's own flag is tripped as usual. When the call comes back, the method asks Python to run its
// pending handlers, which raises KeyboardInterrupt (or whatever the program's handler does) in place of
// the call's result.
//
// The handler is installed only around the outermost main-thread call (a progress callback calling back
// in nests inside it) and only over a handler that Python installed: SIG_IGN and SIG_DFL are left alone,
// so a program that ignores SIGINT keeps ignoring it. Calls on other threads are not interrupted (Python
// delivers KeyboardInterrupt to the main thread only), but all of them answer to a forced close.
//
// A write either commits whole or not at all: the engine looks at the flag only before a commit, so an
// interrupted write either never happened or fully happened before the KeyboardInterrupt.
#pragma once

#include <optional>

#include "api/interrupt.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// Records which thread is Python's main thread; called once at module import with the lock held.
PyStatus record_main_thread();

// Constructed with the interpreter lock held, before the lock is released for engine work; `engine_flag`
// (a forced close's flag, or null) is watched along with the call's own.
class CallInterruptScope {
 public:
  explicit CallInterruptScope(const StopFlag* engine_flag) noexcept;
  ~CallInterruptScope();
  CallInterruptScope(const CallInterruptScope&) = delete;
  CallInterruptScope& operator=(const CallInterruptScope&) = delete;

  // With the lock held again after the call: when SIGINT arrived during it, puts the handler back and runs
  // Python's pending signal handlers; their exception (KeyboardInterrupt) is the failure. Succeeds when no
  // SIGINT arrived, or the program's handler raised nothing.
  PyStatus finish();

 private:
  bool outermost_main_ = false;
  bool installed_ = false;
  // What Python's handlers raised for a signal that came before ours was in place (while the call's
  // arguments were read): the call is stopped at its first poll and finish() raises this.
  std::optional<PendingException> early_;
  StopScope stop_;
};

}  // namespace velvaroot::py
