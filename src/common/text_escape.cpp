/*
 * Two string helpers for diagnostics and JSON sizing. One appends a quoted, backslash-escaped copy
 * of a text for debug output. The other counts the bytes the text would take as a JSON string,
 * without building that string.
 */
#include "common/text_escape.hpp"

#include <fmt/core.h>

namespace velvaroot {

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::uint64_t json_string_length(std::string_view text) noexcept {
  std::uint64_t n = 2;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Each byte is weighed alone, so a byte of 0x80 or above counts 1 and so does DEL. Example:
    // "a" followed by byte 0x01 gives 2 + 1 + 6 = 9.
    if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
      n += 2;
    } else if (b < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

}  // namespace velvaroot
