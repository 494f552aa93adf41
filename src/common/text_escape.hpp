// Quoting used by the diagnostic (debug) text forms of errors and property values, and the length a text
// takes as a JSON string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velvaroot {

// Appends `text` between double quotes, escaping quotes, backslashes and control characters with a
// backslash (\n, \r, \t, \0, otherwise \u{hex}). Non-control UTF-8 passes through unchanged.
void append_debug_quoted(std::string& out, std::string_view text);

// Byte length of `text` written as a JSON string, quotes included: two-byte escapes for the quote, the
// backslash and \b \t \n \f \r, six bytes (\u00XX) for the other control characters.
std::uint64_t json_string_length(std::string_view text) noexcept;

}  // namespace velvaroot
