// Shared by the stage compilers of the pipeline layer; not part of its interface.
#pragma once

#include <cstdint>
#include <memory>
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
// The result is shared by whatever holds it (a CALL stage, a union branch, an EXISTS predicate).
Result<std::shared_ptr<const CompiledGraphPipeline>> compile_nested_pipeline(const GraphPipelineQuery& query,
                                                                              const GraphBindingScope& initial_schema,
                                                                              std::uint64_t depth);

// The projection compile with its result on the heap: the pipeline compiler's frames stay small while EXISTS
// bodies in a projection's filter recurse through it.
Result<std::unique_ptr<CompiledGraphProjection>> compile_project_boxed(const GraphProjectStage& stage,
                                                                       const GraphBindingScope& input_schema,
                                                                       const GraphPipelineQuery& request,
                                                                       std::uint64_t depth);
Result<std::unique_ptr<CompiledGraphUnion>> compile_union_boxed(const GraphUnionStage& stage,
                                                                const GraphBindingScope& input_schema,
                                                                const GraphPipelineQuery& parent, std::uint64_t depth);

// The needs `expr` reads over `scope` under `cls`, checked for the class and merged into `acc`.
Status collect_checked_needs(const GraphExpr& expr, const GraphBindingScope& scope, GraphNeedClass cls,
                             GraphOutputNeeds& acc);

// The EXISTS and candidate filter compiles without their own nesting check, for callers inside a compile
// that has checked the whole request.
Status compile_exists_unchecked(GraphExpr& expr, GraphBindingScope& outer, const GraphPipelineQuery& request,
                                std::uint64_t depth, std::vector<CompiledExistsPredicate>& predicates);
Result<CompiledOptionalCandidateFilter> compile_optional_filter_unchecked(const GraphBindingScope& match_scope,
                                                                          const GraphExpr& predicate,
                                                                          const GraphPipelineQuery& request,
                                                                          std::uint64_t depth);

}  // namespace velvaroot::pipeline_detail
