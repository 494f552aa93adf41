// The stage sequence of a pipeline as explain output names it: the stage names joined by ">" without
// spaces, for example Match>Project(With)>Match>Project(Return). The pipeline compiler maps each compiled
// stage to its kind here; optional matches and optional shortest paths are named like the others.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velvaroot {

enum class GraphPipelineStageKind : std::uint8_t {
  Match,
  ShortestPath,
  ProjectWith,
  ProjectReturn,
  Call,
  Union,
  UnionAll,  // a union that keeps duplicates
};

// "Match", "ShortestPath", "Project(With)", "Project(Return)", "Call", "Union", "UnionAll".
std::string_view graph_pipeline_stage_name(GraphPipelineStageKind kind) noexcept;

// Empty for no stages; cannot fail.
std::string graph_pipeline_stage_kind_name(std::span<const GraphPipelineStageKind> stages);

}  // namespace velvaroot
