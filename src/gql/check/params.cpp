/*
 * Checks that each parameter a GQL statement references was passed, and that the referenced values
 * together fit the call's byte, item and nesting limits. gql_bind_parameters walks every
 * referenced value with an explicit stack. It feeds each string, byte string, map key, list and
 * map to the three limit checks, whose running totals are shared across all referenced parameters.
 * The byte and item checks hand the arithmetic and message wording to the shared parameter-cap
 * helpers, while the depth check compares directly. The first limit crossed ends the walk with a
 * GqlParameter error.
 */
#include "gql/check/params.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "common/param_caps.hpp"
#include "gql/check/options.hpp"

namespace velvaroot {

namespace {

// Copies the name into an owned string for the shared GqlParameter error constructor.
EngineError param_error(std::string_view name, std::string expected, std::string message, const SourceSpan& span) {
  return EngineError::gql_parameter(std::string(name), std::move(expected), std::move(message), span);
}

// param_cap_add decides from count, limit and the running total whether the value fits, updating
// total. Any outcome other than Within becomes an error whose expected text is the option name, "
// <= " and the limit, with the outcome passed on to the message.
Result<void> cap_check(ParamCap cap, std::string_view name, const SourceSpan& span, std::uint64_t count,
                       std::string_view what, std::uint64_t& total, std::uint64_t limit) {
  const ParamCapOutcome outcome = param_cap_add(count, limit, total);
  if (outcome == ParamCapOutcome::Within) return {};
  return fail(param_error(name, fmt::format("{} <= {}", param_cap_option(cap), limit),
                          param_cap_message(ParamCapSurface::Gql, cap, outcome, name, what, count, limit), span));
}

}  // namespace

Result<void> gql_check_param_bytes_limit(std::string_view name, const SourceSpan& span, std::uint64_t count,
                                         std::string_view what, std::uint64_t& total,
                                         const GqlExecutionOptions& options) {
  return cap_check(ParamCap::Bytes, name, span, count, what, total, options.max_param_bytes);
}

Result<void> gql_check_param_items_limit(std::string_view name, const SourceSpan& span, std::uint64_t count,
                                         std::string_view what, std::uint64_t& total,
                                         const GqlExecutionOptions& options) {
  return cap_check(ParamCap::Items, name, span, count, what, total, options.max_literal_items);
}

Result<void> gql_check_param_depth_limit(std::string_view name, const SourceSpan& span, std::uint64_t depth,
                                         const GqlExecutionOptions& options) {
  const std::uint64_t limit = options.max_ast_depth;
  // Depth is not cumulative: each list or map is compared on its own, and a depth equal to the
  // limit passes. With max_ast_depth 256, 256 nested lists are accepted and a 257th level fails.
  if (depth <= limit) return {};
  return fail(param_error(name, fmt::format("{} <= {}", param_cap_option(ParamCap::Depth), limit),
                          param_cap_message(ParamCapSurface::Gql, ParamCap::Depth, ParamCapOutcome::ValueOver, name,
                                            {}, depth, limit),
                          span));
}

Result<void> gql_bind_parameters(const std::vector<std::string>& referenced,
                                 const std::map<std::string, SourceSpan, std::less<>>& spans, const GqlParamMap& params,
                                 const GqlExecutionOptions& options) {
  // Both totals span all referenced parameters rather than one each. Two 600 KiB strings in
  // different parameters therefore exceed the default 1 MiB max_param_bytes together.
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  // (value, depth of its container): a walk with its own stack, so a deep value never deepens the C stack.
  std::vector<std::pair<const GqlParamValue*, std::uint64_t>> stack;
  for (const std::string& name : referenced) {
    const auto at = spans.find(name);
    const SourceSpan span = at != spans.end() ? at->second : SourceSpan{0, 0, 1, 1};
    const auto found = params.find(name);
    if (found == params.end()) {
      return fail(param_error(name, "GqlParamValue", fmt::format("missing parameter '${}'", name), span));
    }
    stack.clear();
    stack.emplace_back(&found->second, 0);
    while (!stack.empty()) {
      const auto [value, container_depth] = stack.back();
      stack.pop_back();
      // Depth saturates at the uint64 maximum instead of wrapping to zero. A top-level list or map
      // gets depth 1, its child containers 2, and so on.
      const std::uint64_t depth =
          container_depth == std::numeric_limits<std::uint64_t>::max() ? container_depth : container_depth + 1;
      if (const auto* s = std::get_if<std::string>(&value->v)) {
        if (auto ok = gql_check_param_bytes_limit(name, span, s->size(), "string", bytes, options); !ok) return ok;
      } else if (const auto* b = std::get_if<GqlParamBytes>(&value->v)) {
        if (auto ok = gql_check_param_bytes_limit(name, span, b->bytes.size(), "bytes", bytes, options); !ok) {
          return ok;
        }
      } else if (const auto* list = std::get_if<GqlParamList>(&value->v)) {
        if (auto ok = gql_check_param_depth_limit(name, span, depth, options); !ok) return ok;
        // Only this list's element count is added here; its strings and nested containers are
        // charged when they are popped.
        if (auto ok = gql_check_param_items_limit(name, span, list->size(), "list", items, options); !ok) return ok;
        // Pushed last to first, so the elements are visited first to last.
        for (auto it = list->rbegin(); it != list->rend(); ++it) stack.emplace_back(&*it, depth);
      } else if (const auto* map = std::get_if<GqlParamMapEntries>(&value->v)) {
        if (auto ok = gql_check_param_depth_limit(name, span, depth, options); !ok) return ok;
        if (auto ok = gql_check_param_items_limit(name, span, map->size(), "map", items, options); !ok) return ok;
        // Every key is counted before any value; the values are then visited from the last key back.
        for (const GqlParamEntry& entry : *map) {
          if (auto ok = gql_check_param_bytes_limit(name, span, entry.key.size(), "map key", bytes, options); !ok) {
            return ok;
          }
          // Keys are charged to the byte total in entry order, before any value is popped. The
          // values are pushed first to last, so they pop last to first.
          stack.emplace_back(&entry.value, depth);
        }
      }
      // Null, booleans and numbers count towards no limit.
    }
  }
  // Reached only when every referenced name was found and no limit was crossed. A name listed
  // twice in referenced is walked and counted twice.
  return {};
}

}  // namespace velvaroot
