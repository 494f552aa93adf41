// The row operations a native read plan applies after its match, in the order the plan lists them, and
// the names an explain shows for them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvaroot {

enum class NativePlanRowOp : std::uint8_t {
  ResidualFilter = 0,
  Projection = 1,
  Sort = 2,
  Skip = 3,
  Limit = 4,
};

// "residual_filter", "projection", "sort", "skip" or "limit".
std::string_view native_plan_row_op_name(NativePlanRowOp op) noexcept;

// The names of `ops`, in the same order and number.
std::vector<std::string> native_plan_op_names(std::span<const NativePlanRowOp> ops);

}  // namespace velvaroot
