// The payloads and results of schema operations on the coordinator: node and edge schema publication and
// drop, and the graph schema operations (set, alter, drop all).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/ext/schema_checks.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

struct NodeSchemaRequest {
  std::string label;
  NodeSchema schema;
  SchemaScanOptions options = SchemaScanOptions::for_publication();
};

struct EdgeSchemaRequest {
  std::string label;
  EdgeSchema schema;
  SchemaScanOptions options = SchemaScanOptions::for_publication();
};

struct GraphSchemaRequest {
  GraphSchema schema;
  SchemaScanOptions options = SchemaScanOptions::for_publication();
};

// One operation of alter_graph_schema.
struct GraphSchemaAlteration {
  struct NodeSet {
    std::string label;
    NodeSchema schema;
  };
  struct EdgeSet {
    std::string label;
    EdgeSchema schema;
  };
  struct NodeDrop {
    std::string label;
  };
  struct EdgeDrop {
    std::string label;
  };
  std::variant<NodeSet, EdgeSet, NodeDrop, EdgeDrop> op;
};

struct GraphSchemaAlterRequest {
  std::vector<GraphSchemaAlteration> operations;
  SchemaScanOptions options = SchemaScanOptions::for_publication();
};

struct GraphSchemaDropTargetResult {
  SchemaTargetKind target_kind = SchemaTargetKind::Node;
  std::string label;
  // "dropped" or "not_found".
  bool dropped = false;
  const char* action() const noexcept { return dropped ? "dropped" : "not_found"; }
};

// The result of a graph schema operation: the scan of the published targets (empty for drops), the counts,
// every schema of the catalogue afterwards, and for alter drops one result per operation.
struct GraphSchemaResult {
  GraphSchemaOperationKind operation = GraphSchemaOperationKind::Set;
  GraphSchemaCheckReport validation;
  std::uint64_t targets_published = 0;
  std::uint64_t targets_dropped = 0;
  std::uint64_t node_schemas_dropped = 0;
  std::uint64_t edge_schemas_dropped = 0;
  std::vector<NodeSchemaInfo> node_schemas;
  std::vector<EdgeSchemaInfo> edge_schemas;
  std::vector<GraphSchemaDropTargetResult> drop_targets;
};
using GraphSchemaPublishResult = GraphSchemaResult;

}  // namespace velvaroot
