// Whether an EXISTS body can be answered without running it as a pipeline. A body that is one plain Match
// followed by projections that only pass values on keeps a row exactly when the Match finds one, so the
// question becomes one existence probe of the graph-row runtime, which stops at the first match. The
// stage explain shows the shape code as physical_exists_probe.
#pragma once

#include <cstdint>
#include <span>

namespace velvaroot {

struct CompiledGraphPipelineStage;
class CompiledGraphExpr;

enum class ExistsProbeShape : std::uint8_t {
  Probe = 0,      // one existence probe (or trivially true without a Match) answers it
  EmptyLimit = 1,  // a projection keeps no row (LIMIT 0): the answer is false without reading anything
  FullRun = 2,    // the body must run as a nested pipeline
};

// The shape code of an EXISTS body over its compiled stages (0, 1 or 2 as above); it cannot fail.
ExistsProbeShape exists_subquery_probe_shape(std::span<const CompiledGraphPipelineStage> stages) noexcept;

// An expression whose value a probe may leave unevaluated: it cannot fail and costs no reads beyond the
// bindings. Literals, bindings, property and field reads, lists and maps of them, IS [NOT] NULL of them,
// and id() of them; every other function, operator and CASE is refused.
bool graph_expr_probe_safe(const CompiledGraphExpr& expr) noexcept;

}  // namespace velvaroot
