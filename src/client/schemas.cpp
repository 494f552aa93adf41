#include "client/schemas.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "client/request_submit.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/schema_registration.hpp"

namespace velvaroot {

namespace {

Result<GraphSchemaResult> graph_result(Database& database, CoreWriteOp op, const char* operation) {
  auto result = submit_request<core_reply::GraphSchema>(database, std::move(op), operation);
  if (!result) return fail(std::move(result.error()));
  return *result->result;
}

template <class Fn>
auto on_database(Database& database, Fn&& fn) -> decltype(fn(std::declval<DatabaseEngine&>())) {
  DatabaseEngine* engine = database.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return fn(*engine);
}

}  // namespace

Result<NodeSchemaInfo> set_node_schema(Database& database, const std::string& label, const NodeSchema& schema,
                                       const SchemaScanOptions& options) {
  auto request = std::make_shared<const NodeSchemaRequest>(NodeSchemaRequest{label, schema, options});
  auto reply = submit_request<core_reply::NodeSchema>(database, core_op::SetNodeSchema{request}, "set_node_schema");
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

Result<EdgeSchemaInfo> set_edge_schema(Database& database, const std::string& label, const EdgeSchema& schema,
                                       const SchemaScanOptions& options) {
  auto request = std::make_shared<const EdgeSchemaRequest>(EdgeSchemaRequest{label, schema, options});
  auto reply = submit_request<core_reply::EdgeSchema>(database, core_op::SetEdgeSchema{request}, "set_edge_schema");
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

Result<bool> drop_node_schema(Database& database, const std::string& label) {
  auto reply = submit_request<core_reply::Bool>(database, core_op::DropNodeSchema{label}, "drop_node_schema");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> drop_edge_schema(Database& database, const std::string& label) {
  auto reply = submit_request<core_reply::Bool>(database, core_op::DropEdgeSchema{label}, "drop_edge_schema");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<GraphSchemaResult> set_graph_schema(Database& database, const GraphSchema& schema,
                                           const SchemaScanOptions& options) {
  auto request = std::make_shared<const GraphSchemaRequest>(GraphSchemaRequest{schema, options});
  return graph_result(database, core_op::SetGraphSchema{request}, "set_graph_schema");
}

Result<GraphSchemaResult> alter_graph_schema(Database& database, std::vector<GraphSchemaAlteration> operations,
                                             const SchemaScanOptions& options) {
  auto request =
      std::make_shared<const GraphSchemaAlterRequest>(GraphSchemaAlterRequest{std::move(operations), options});
  return graph_result(database, core_op::AlterGraphSchema{request}, "alter_graph_schema");
}

Result<GraphSchemaResult> drop_graph_schema(Database& database) {
  return graph_result(database, core_op::DropGraphSchema{}, "drop_graph_schema");
}

Result<std::optional<NodeSchemaInfo>> get_node_schema(Database& database, const std::string& label) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  auto token = lookup_label_token_id(view.labels->node_labels, label);
  if (!token) return fail(std::move(token.error()));
  if (!*token) return std::optional<NodeSchemaInfo>();
  for (const NodeSchemaManifestEntry& entry : view.schemas->node_schemas) {
    if (entry.label_id != **token) continue;
    auto info = node_schema_materialize_with_catalog(entry, *view.labels);
    if (!info) return fail(std::move(info.error()));
    return std::optional<NodeSchemaInfo>(std::move(*info));
  }
  return std::optional<NodeSchemaInfo>();
}

Result<std::optional<EdgeSchemaInfo>> get_edge_schema(Database& database, const std::string& label) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  auto token = lookup_label_token_id(view.labels->edge_labels, label);
  if (!token) return fail(std::move(token.error()));
  if (!*token) return std::optional<EdgeSchemaInfo>();
  for (const EdgeSchemaManifestEntry& entry : view.schemas->edge_schemas) {
    if (entry.label_id != **token) continue;
    auto info = edge_schema_materialize_with_catalog(entry, *view.labels);
    if (!info) return fail(std::move(info.error()));
    return std::optional<EdgeSchemaInfo>(std::move(*info));
  }
  return std::optional<EdgeSchemaInfo>();
}

Result<std::vector<NodeSchemaInfo>> list_node_schemas(Database& database) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  std::vector<NodeSchemaInfo> out;
  out.reserve(view.schemas->node_schemas.size());
  for (const NodeSchemaManifestEntry& entry : view.schemas->node_schemas) {
    auto info = node_schema_materialize_with_catalog(entry, *view.labels);
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(Database& database) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  std::vector<EdgeSchemaInfo> out;
  out.reserve(view.schemas->edge_schemas.size());
  for (const EdgeSchemaManifestEntry& entry : view.schemas->edge_schemas) {
    auto info = edge_schema_materialize_with_catalog(entry, *view.labels);
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

Result<GraphSchemaCheckReport> check_graph_schema_set(Database& database, const GraphSchema& schema,
                                                      const SchemaScanOptions& options) {
  return on_database(database, [&](DatabaseEngine& e) { return check_graph_schema_set(e, schema, options); });
}
Result<GraphSchemaCheckReport> check_graph_schema_add(Database& database, const GraphSchema& schema,
                                                      const SchemaScanOptions& options) {
  return on_database(database, [&](DatabaseEngine& e) { return check_graph_schema_add(e, schema, options); });
}
Result<SchemaValidationReport> check_node_schema(Database& database, const std::string& label, const NodeSchema& schema,
                                                 const SchemaScanOptions& options) {
  return on_database(database, [&](DatabaseEngine& e) { return check_node_schema(e, label, schema, options); });
}
Result<SchemaValidationReport> check_edge_schema(Database& database, const std::string& label, const EdgeSchema& schema,
                                                 const SchemaScanOptions& options) {
  return on_database(database, [&](DatabaseEngine& e) { return check_edge_schema(e, label, schema, options); });
}

}  // namespace velvaroot
