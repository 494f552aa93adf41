// Engine warnings as Python warnings.
//
// The engine reports damage it worked around and failures of its background threads as warning lines
// (api/warnings.hpp). Those lines come from any thread, often one that cannot take the interpreter lock
// (an engine thread, or a method body that let it go), so the module's sink only queues them; the
// entry wrappers issue the queued lines through `warnings.warn` with the category
// velvaroot.VelvaRootWarning when a Python thread enters the module and again before it leaves, so a
// warning met during a call (an open that fell back to an older manifest) arrives with that call, and a
// background failure arrives with the next call or the close. Filters, `catch_warnings` and logging's
// capture of warnings all see them; nothing is written to stderr by the module itself.
#pragma once

#include "core/py_errors.hpp"

namespace velvaroot::py {

// The class velvaroot.VelvaRootWarning (derived from UserWarning), created once per process. Borrowed
// reference; null with an exception set when the interpreter cannot create it.
PyObject* velvaroot_warning_class() noexcept;

// Makes the engine's warnings go to the queue that emit_engine_warnings() empties (at module import).
void route_engine_warnings_to_python() noexcept;

// Issues every queued warning, oldest first. Requires the interpreter lock and no pending exception;
// costs one atomic load when nothing is queued. Fails with the exception a warning raised (a filter set to
// "error"); the warnings after it stay queued.
PyStatus emit_engine_warnings();

// The same, for a call that is failing: the call's pending exception is kept and raised afterwards, and an
// exception from a warning is dropped in its favour.
void emit_engine_warnings_keeping_error() noexcept;

}  // namespace velvaroot::py
