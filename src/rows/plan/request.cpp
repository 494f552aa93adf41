/*
 * Renders page requests and output options as debug text, and resolves the page limit a request
 * falls back to when it names none.
 */
#include "rows/plan/request.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "common/text_escape.hpp"

namespace velvaroot {

// Values outside the enum render as "Ids".
std::string_view graph_output_mode_name(GraphOutputMode mode) noexcept {
  switch (mode) {
    case GraphOutputMode::Ids:
      return "Ids";
    case GraphOutputMode::Elements:
      return "Elements";
    case GraphOutputMode::Projected:
      return "Projected";
  }
  return "Ids";
}

// The cursor token is debug-quoted, and the doubled braces in the format string emit literal
// braces.
std::string GraphPageRequest::debug_repr() const {
  std::string out = fmt::format("GraphPageRequest {{ skip: {}, limit: ", skip);
  out += limit ? fmt::format("Some({})", *limit) : std::string("None");
  out += ", cursor: ";
  if (cursor) {
    out += "Some(";
    append_debug_quoted(out, *cursor);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string GraphOutputOptions::debug_repr() const {
  return fmt::format("GraphOutputOptions {{ mode: {}, compact_rows: {}, include_vectors: {} }}",
                     graph_output_mode_name(mode), compact_rows, include_vectors);
}

// An explicit limit, zero included, is returned as given. Otherwise the default is lowered to
// max_page_limit when that is smaller: max_page_limit 500 gives 500, and the default options give
// 1000.
std::uint64_t graph_page_effective_limit(const GraphPageRequest& page, const GraphRowOptions& options) noexcept {
  return page.limit ? *page.limit : std::min(options.max_page_limit, kGraphDefaultPageLimit);
}

}  // namespace velvaroot
