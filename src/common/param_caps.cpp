/*
 * Words the messages of failed parameter cap checks. words_of picks the surface's phrase pieces
 * and param_cap_option the option name. param_cap_message fits them into one of four layouts:
 * nesting depth, a total over all referenced parameters, one value's byte length, or one value's
 * item count.
 */
#include "common/param_caps.hpp"

#include <fmt/core.h>

namespace velvaroot {

namespace {

struct SurfaceWords {
  std::string_view parameter;  // before the name, up to its opening quote
  std::string_view limit_link;  // between the option's name and the limit in a single-value message
  std::string_view referenced;  // the subject of a total message
};

// Gql breaks out to the shared return after the switch. Binding's total subject is capitalized
// because it opens its message.
SurfaceWords words_of(ParamCapSurface surface) noexcept {
  switch (surface) {
    case ParamCapSurface::Pipeline:
      return {"graph pipeline parameter '", " ", "referenced graph pipeline parameters"};
    case ParamCapSurface::Binding:
      return {"GQL parameter '$", " of ", "Referenced GQL parameters"};
    case ParamCapSurface::Gql:
      break;
  }
  return {"parameter '$", " of ", "referenced GQL parameters"};
}

}  // namespace

std::string_view param_cap_option(ParamCap cap) noexcept {
  switch (cap) {
    case ParamCap::Items:
      return "max_literal_items";
    case ParamCap::Depth:
      return "max_ast_depth";
    case ParamCap::Bytes:
      break;
  }
  return "max_param_bytes";
}

std::string param_cap_message(ParamCapSurface surface, ParamCap cap, ParamCapOutcome outcome, std::string_view name,
                              std::string_view what, std::uint64_t count, std::uint64_t limit) {
  const SurfaceWords w = words_of(surface);
  const std::string_view option = param_cap_option(cap);
  // Depth ignores outcome, what and count: for example Gql, name p and limit 8 give "parameter
  // '$p' nested list/map depth exceeds max_ast_depth of 8".
  if (cap == ParamCap::Depth) {
    return fmt::format("{}{}' nested list/map depth exceeds {}{}{}", w.parameter, name, option, w.limit_link, limit);
  }
  // A total message names no parameter: the surface's referenced phrase is the subject, and the
  // unit words follow the cap.
  if (outcome == ParamCapOutcome::TotalOver) {
    return fmt::format("{} contain more than {}={} total {}", w.referenced, option, limit,
                       cap == ParamCap::Bytes ? "string/bytes/map-key bytes" : "list/map items");
  }
  if (cap == ParamCap::Bytes) {
    return fmt::format("{}{}' {} is {} bytes, exceeding {}{}{}", w.parameter, name, what, count, option, w.limit_link,
                       limit);
  }
  // Items is the only cap left here.
  return fmt::format("{}{}' {} contains {} items, exceeding {}{}{}", w.parameter, name, what, count, option,
                     w.limit_link, limit);
}

}  // namespace velvaroot
