// Shared by the stage compilers of the pipeline layer; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pipeline/pipeline_compile.hpp"

namespace velvaroot::pipeline_detail {

inline EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

template <class T>
std::unexpected<EngineError> error_of(Result<T>& r) {
  return fail(std::move(r.error()));
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? ~std::uint64_t{0} : sum;
}

// A nested pipeline (CALL body, union branch, EXISTS body) compiled inside its parent's compile: the
// parent's nesting check already covered it.
Result<CompiledGraphPipeline> compile_nested_pipeline(const GraphPipelineQuery& query,
                                                      const GraphBindingScope& initial_schema, std::uint64_t depth);

// The needs `expr` reads over `scope` under `cls`, checked for the class and merged into `acc`.
Status collect_checked_needs(const GraphExpr& expr, const GraphBindingScope& scope, GraphNeedClass cls,
                             GraphOutputNeeds& acc);

}  // namespace velvaroot::pipeline_detail
