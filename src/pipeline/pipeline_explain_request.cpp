// The explain request picks its road by the same test as the page request, so that an explain describes the
// run its page would make and accepts exactly the cursors that page would accept.
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_graph_row_query.hpp"

namespace velvaroot {

Result<GraphPipelineExplain> graph_pipeline_explain_request(Database& db, const GraphPipelineQuery& request) {
  if (graph_pipeline_takes_graph_row_road(request)) return graph_pipeline_graph_row_explain_request(db, request);
  return graph_pipeline_explain_general(db, request);
}

}  // namespace velvaroot
