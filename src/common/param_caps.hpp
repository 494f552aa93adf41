// The caps on the parameters a statement references: max_param_bytes (string, byte-string and map-key
// lengths), max_literal_items (list and map entries) and max_ast_depth (list and map nesting). The GQL
// parameter binding, the pipeline's parameter check and the Python conversion of GQL parameters all check
// here, and their messages are worded here: each of the three keeps the wording its callers rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velvaroot {

// Who checks: the words of the messages differ by surface.
enum class ParamCapSurface : std::uint8_t {
  Gql,       // the GQL parameter binding: "parameter '$p' ..."
  Pipeline,  // the graph pipeline's parameter check: "graph pipeline parameter 'p' ..."
  Binding,   // the Python conversion of GQL parameters: "GQL parameter '$p' ..."
};

enum class ParamCap : std::uint8_t { Bytes, Items, Depth };

enum class ParamCapOutcome : std::uint8_t { Within, ValueOver, TotalOver };

// `count` against `limit` alone, then the running `total` plus `count` against it (a sum that overflows is
// over). On Within the total grows by `count`; otherwise it is left as it was.
inline ParamCapOutcome param_cap_add(std::uint64_t count, std::uint64_t limit, std::uint64_t& total) noexcept {
  if (count > limit) return ParamCapOutcome::ValueOver;
  if (count > UINT64_MAX - total || total + count > limit) return ParamCapOutcome::TotalOver;
  total += count;
  return ParamCapOutcome::Within;
}

// The name of the option a cap is set by: "max_param_bytes", "max_literal_items", "max_ast_depth".
std::string_view param_cap_option(ParamCap cap) noexcept;

// The message of a failed check. `what` is the kind word of the value ("string", "bytes", "map key",
// "list", "map"; unused for Depth and for TotalOver), `count` its size.
std::string param_cap_message(ParamCapSurface surface, ParamCap cap, ParamCapOutcome outcome, std::string_view name,
                              std::string_view what, std::uint64_t count, std::uint64_t limit);

}  // namespace velvaroot
