// Temporary: pipeline lowering is built on another branch. Until it lands, reads that need the pipeline form
// fail cleanly here instead of failing to link.
#include "gql/gql_lower_pipeline.hpp"

namespace velvaroot {

Result<GqlLoweredBody> gql_lower_union(const GqlCheckedQuery&, const GqlParamMap&, const GqlExecutionOptions&,
                                       std::uint64_t, GqlAliasKinds) {
  return std::unexpected(EngineError::invalid_operation("pipeline lowering is not available"));
}

}  // namespace velvaroot
