// Where the engine's warnings go: damage it worked around at open, background failures, a log sync that
// keeps failing. Nobody waits for these as errors, but a user must be able to see, filter and log them.
//
// One process-wide sink takes every warning line (without its line end). By default it writes the line to
// stderr; the Python module installs a sink that hands the lines to Python's `warnings` module. The sink is
// a plain function pointer in an atomic: reporting costs a load and a call, from any thread.
#pragma once

#include <string_view>

namespace velvaroot {

// Must be callable from any thread, at any time, and must not throw.
using WarningSink = void (*)(std::string_view line) noexcept;

// Installs `sink`; null restores the default (stderr). Returns the sink it replaced (null for the default).
WarningSink set_warning_sink(WarningSink sink) noexcept;

// Hands one warning line to the installed sink.
void report_warning(std::string_view line) noexcept;

}  // namespace velvaroot
