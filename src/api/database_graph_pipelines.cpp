/*
 * Thin entry points that pass a graph pipeline query straight to the pipeline layer's execute and
 * explain requests.
 */
#include "api/database_graph_pipelines.hpp"

#include "pipeline/pipeline_execute_request.hpp"

namespace velvaroot {

Result<GraphPipelinePage> query_graph_pipeline(Database& db, const GraphPipelineQuery& query) {
  return graph_pipeline_execute_request(db, query);
}

Result<GraphPipelineExplain> explain_graph_pipeline(Database& db, const GraphPipelineQuery& query) {
  return graph_pipeline_explain_request(db, query);
}

}  // namespace velvaroot
