#include "gql/native_plan_row_op.hpp"

#include <gtest/gtest.h>

namespace velvaroot {
namespace {

// The codes are the ones plans are built with; the names are what an explain shows.
TEST(NativePlanRowOp, NamesKeepOrderAndRepeats) {
  const std::vector<NativePlanRowOp> ops = {
      NativePlanRowOp::Limit,      NativePlanRowOp::ResidualFilter, NativePlanRowOp::Projection,
      NativePlanRowOp::Sort,       NativePlanRowOp::Skip,           NativePlanRowOp::Limit,
  };
  EXPECT_EQ(native_plan_op_names(ops),
            (std::vector<std::string>{"limit", "residual_filter", "projection", "sort", "skip", "limit"}));
  EXPECT_TRUE(native_plan_op_names({}).empty());
  for (std::uint8_t code = 0; code <= 4; ++code) {
    EXPECT_NE(native_plan_row_op_name(static_cast<NativePlanRowOp>(code)), "unknown") << int(code);
  }
  EXPECT_EQ(native_plan_row_op_name(static_cast<NativePlanRowOp>(5)), "unknown");
}

}  // namespace
}  // namespace velvaroot
