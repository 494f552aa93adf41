#include "gql/native_plan_row_op.hpp"

namespace velvaroot {

std::string_view native_plan_row_op_name(NativePlanRowOp op) noexcept {
  switch (op) {
    case NativePlanRowOp::ResidualFilter: return "residual_filter";
    case NativePlanRowOp::Projection: return "projection";
    case NativePlanRowOp::Sort: return "sort";
    case NativePlanRowOp::Skip: return "skip";
    case NativePlanRowOp::Limit: return "limit";
  }
  // Only a value outside the enumeration gets here; an explain must still show something for it.
  return "unknown";
}

std::vector<std::string> native_plan_op_names(std::span<const NativePlanRowOp> ops) {
  std::vector<std::string> names;
  names.reserve(ops.size());
  for (NativePlanRowOp op : ops) names.emplace_back(native_plan_row_op_name(op));
  return names;
}

}  // namespace velvaroot
