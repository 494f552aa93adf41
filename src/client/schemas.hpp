// Schema operations of an open database, for the binding and the query language.
//
// Set, drop, alter and the graph operations run on the coordinator thread, ordered with every write: the
// stored data of each published label is checked first and nothing changes when it violates the schema.
// Reads and checks run on the caller's thread through one read view and change nothing; a schema
// published by the coordinator becomes visible to them with the next read view. A closed or closing engine
// is DatabaseClosed ("database is closed"), and so is a released reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/ext/schema_checks.hpp"
#include "engine/ext/schema_requests.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

class Database;
class DatabaseEngine;

Result<NodeSchemaInfo> set_node_schema(Database& database, const std::string& label, const NodeSchema& schema,
                                       const SchemaScanOptions& options = SchemaScanOptions::for_publication());
Result<EdgeSchemaInfo> set_edge_schema(Database& database, const std::string& label, const EdgeSchema& schema,
                                       const SchemaScanOptions& options = SchemaScanOptions::for_publication());
// True when a schema was removed; false for an unknown label or a label without a schema. An invalid name is
// an error.
Result<bool> drop_node_schema(Database& database, const std::string& label);
Result<bool> drop_edge_schema(Database& database, const std::string& label);

Result<GraphSchemaResult> set_graph_schema(Database& database, const GraphSchema& schema,
                                           const SchemaScanOptions& options = SchemaScanOptions::for_publication());
Result<GraphSchemaResult> alter_graph_schema(Database& database, std::vector<GraphSchemaAlteration> operations,
                                             const SchemaScanOptions& options = SchemaScanOptions::for_publication());
Result<GraphSchemaResult> drop_graph_schema(Database& database);
// The same publications on an engine a caller already holds (the language's statements run on one).
Result<GraphSchemaResult> set_graph_schema(DatabaseEngine& engine, const GraphSchema& schema,
                                           const SchemaScanOptions& options);
Result<GraphSchemaResult> alter_graph_schema(DatabaseEngine& engine, std::vector<GraphSchemaAlteration> operations,
                                             const SchemaScanOptions& options);
Result<GraphSchemaResult> drop_graph_schema(DatabaseEngine& engine);

// Reads: none for a valid name without a label or without a schema; a name that breaks the label name rules
// is that rule's InvalidOperation. Lists are sorted by label name bytes.
Result<std::optional<NodeSchemaInfo>> get_node_schema(Database& database, const std::string& label);
Result<std::optional<EdgeSchemaInfo>> get_edge_schema(Database& database, const std::string& label);
Result<std::vector<NodeSchemaInfo>> list_node_schemas(Database& database);
Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(Database& database);

// The node schemas (when `nodes`) and the edge schemas (when `edges`) of one read view, so that both lists
// describe one catalogue, each sorted by label name bytes. With `label`, only that label's schema of each
// space asked for: a valid name without a label gives empty lists, an invalid one fails.
struct SchemaListing {
  std::vector<NodeSchemaInfo> nodes;
  std::vector<EdgeSchemaInfo> edges;
};
Result<SchemaListing> list_schemas(DatabaseEngine& engine, bool nodes, bool edges,
                                   const std::optional<std::string>& label = std::nullopt);

// Checks of stored data against a schema, changing nothing.
Result<GraphSchemaCheckReport> check_graph_schema_set(Database& database, const GraphSchema& schema,
                                                      const SchemaScanOptions& options);
Result<GraphSchemaCheckReport> check_graph_schema_add(Database& database, const GraphSchema& schema,
                                                      const SchemaScanOptions& options);
Result<SchemaValidationReport> check_node_schema(Database& database, const std::string& label, const NodeSchema& schema,
                                                 const SchemaScanOptions& options);
Result<SchemaValidationReport> check_edge_schema(Database& database, const std::string& label, const EdgeSchema& schema,
                                                 const SchemaScanOptions& options);

}  // namespace velvaroot
