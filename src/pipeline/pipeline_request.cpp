/*
 * Gives each pipeline stage tag the name of its stage variant, as used in the text form of a
 * request.
 */
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

std::string_view graph_pipeline_stage_tag_name(GraphPipelineStageTag tag) noexcept {
  switch (tag) {
    case GraphPipelineStageTag::Match:
      return "Match";
    case GraphPipelineStageTag::Project:
      return "Project";
    case GraphPipelineStageTag::ShortestPath:
      return "ShortestPath";
    case GraphPipelineStageTag::Call:
      return "Call";
    case GraphPipelineStageTag::Union:
      return "Union";
  }
  // Reached only for a value outside the five named tags, since each named case returns.
  return "Unknown";
}

}  // namespace velvaroot
