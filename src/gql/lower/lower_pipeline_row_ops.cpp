/*
 * Builds the ordered row-operation list shown in explain for a read, either from the counts of a
 * graph-row target or from a lowered pipeline body, whose ordering and paging live in its stages.
 */
#include "gql/lower/lower_pipeline.hpp"

namespace velvaroot {

std::vector<NativePlanRowOp> gql_read_row_ops(const GqlReadRowOpsSource& target) {
  std::vector<NativePlanRowOp> out;
  if (target.residual_count > 0) out.push_back(NativePlanRowOp::ResidualFilter);
  if (target.order_key_count > 0) out.push_back(NativePlanRowOp::Sort);
  if (target.has_skip) out.push_back(NativePlanRowOp::Skip);
  if (target.has_limit) out.push_back(NativePlanRowOp::Limit);
  out.push_back(NativePlanRowOp::Projection);
  return out;
}

std::vector<NativePlanRowOp> gql_read_row_ops(const GqlLoweredBody& body) {
  // A body with two residual predicates yields ResidualFilter then Projection; a body with none
  // yields Projection alone.
  return gql_read_row_ops(GqlReadRowOpsSource{body.residual.size(), 0, false, false});
}

}  // namespace velvaroot
