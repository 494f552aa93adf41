// Quoting used by the diagnostic (debug) text forms of errors and property values.
#pragma once

#include <string>
#include <string_view>

namespace velvaroot {

// Appends `text` between double quotes, escaping quotes, backslashes and control characters with a
// backslash (\n, \r, \t, \0, otherwise \u{hex}). Non-control UTF-8 passes through unchanged.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace velvaroot
