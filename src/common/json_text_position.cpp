/*
 * Converts an offset one past the last byte a JSON reader examined into that byte's 1-based line
 * and column, clamping offsets beyond the text.
 */
#include "common/json_text_position.hpp"

#include <algorithm>

namespace velvaroot::json_detail {

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset, text.size());
  const std::size_t last = end > 0 ? end - 1 : 0;
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint64_t>(last - line_start) + 1};
}

}  // namespace velvaroot::json_detail
