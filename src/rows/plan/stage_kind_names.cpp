/*
 * Names pipeline stage kinds by indexing a name array in enum order, and joins a stage sequence
 * into one ">"-separated string for explain output.
 */
#include "rows/plan/stage_kind_names.hpp"

namespace velvaroot {

std::string_view graph_pipeline_stage_name(GraphPipelineStageKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"Match", "ShortestPath", "Project(With)", "Project(Return)",
                                                "Call",  "Union",        "UnionAll"};
  // The array must follow the enum's declaration order, since the kind's numeric value is the
  // index.
  return kNames[static_cast<std::size_t>(kind)];
}

std::string graph_pipeline_stage_kind_name(std::span<const GraphPipelineStageKind> stages) {
  std::string out;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    // The separator goes before every stage except the first, so a single stage prints with no
    // '>'.
    if (i) out.push_back('>');
    out += graph_pipeline_stage_name(stages[i]);
  }
  return out;
}

}  // namespace velvaroot
