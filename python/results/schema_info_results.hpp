// The values behind NodeSchemaInfo, EdgeSchemaInfo and GraphSchemaPublishResult, and their conversions from
// the engine's results. A schema is stored in its public form (labels by name) and shown as a new dict of
// the declaration's shape on every read of `schema`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/database_schemas.hpp"
#include "results/schema_results.hpp"

namespace velvaroot::py {

struct GraphSchemaPublishResultValue {
  std::string operation;
  GraphSchemaCheckReportValue validation;
  std::uint64_t targets_published = 0;
  std::uint64_t targets_dropped = 0;
  std::uint64_t node_schemas_dropped = 0;
  std::uint64_t edge_schemas_dropped = 0;
  std::vector<NodeSchemaInfo> node_schemas;
  std::vector<EdgeSchemaInfo> edge_schemas;
  std::vector<GraphSchemaDropTargetResultValue> drop_targets;
};

SchemaValidationReportValue schema_validation_report_from_engine(SchemaValidationReport&& report);
GraphSchemaCheckReportValue graph_schema_check_report_from_engine(GraphSchemaCheckReport&& report);
GraphSchemaPublishResultValue graph_schema_publish_result_from_engine(GraphSchemaResult&& result);

}  // namespace velvaroot::py
