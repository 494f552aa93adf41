/*
 * Client-side wrappers for schema publication, schema reads and schema checks. Writes build a
 * request, submit it to the coordinator through submit_request together with the reply alternative
 * they expect and an operation name, and then unwrap the reply. The Database overloads of the
 * graph operations and of the checks hand the work to their DatabaseEngine overloads through
 * on_database. Reads take one read view, resolve the label name to a token id in the node or edge
 * label catalogue, and materialize the matching manifest entries against that same catalogue.
 * Lists are sorted by label.
 */
#include "client/schemas.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/request_submit.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/schema_registration.hpp"

namespace velvaroot {

namespace {

// Shared tail of the three graph-schema publications. `operation` is used twice: as the name given
// to submit_request, and as the name given to unexpected_reply when a well-typed reply arrives
// without a result. A submit error is passed through unchanged.
Result<GraphSchemaResult> graph_result(DatabaseEngine& engine, CoreWriteOp op, std::string_view operation) {
  auto result = submit_request<core_reply::GraphSchema>(engine, std::move(op), operation);
  if (!result) return fail(std::move(result.error()));
  if (!result->result) return unexpected_reply(operation);
  return *result->result;
}

// The schemas of `entries` (all, or those of label `only`) named through `labels`, by label name bytes; a
// name that prefixes another comes first.
template <class Info, class Entry>
Result<std::vector<Info>> materialize_all(const std::vector<Entry>& entries, const LabelCatalog& labels,
                                          std::optional<LabelId> only) {
  std::vector<Info> out;
  for (const Entry& entry : entries) {
    // With `only` unset, every entry is kept; with it set, entries of any other label id are
    // skipped, so the result holds zero or more entries of that label.
    if (only && entry.label_id != *only) continue;
    Result<Info> info;
    // The materializer is picked at compile time: NodeSchemaInfo takes the node path, and every
    // other Info takes the edge path.
    if constexpr (std::is_same_v<Info, NodeSchemaInfo>) {
      info = node_schema_materialize_with_catalog(entry, labels);
    } else {
      info = edge_schema_materialize_with_catalog(entry, labels);
    }
    // The first entry that fails to materialize fails the whole list, so a partial list is never
    // returned.
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  // Manifest order is not relied on: the list is ordered here, comparing `label` with its own
  // operator<.
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.label < b.label; });
  return out;
}

}  // namespace

Result<NodeSchemaInfo> set_node_schema(Database& database, const std::string& label, const NodeSchema& schema,
                                       const SchemaScanOptions& options) {
  // The request travels inside the op as a shared pointer to const, so whoever handles the op can
  // read it but cannot change it.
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

// The reply's bool is passed straight through. Resolving the name, and reporting false for an
// unknown label, happen on the coordinator's side of the request.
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

// Engine overload: the caller already holds the engine, so the request is submitted to it directly
// rather than through on_database.
Result<GraphSchemaResult> set_graph_schema(DatabaseEngine& engine, const GraphSchema& schema,
                                           const SchemaScanOptions& options) {
  auto request = std::make_shared<const GraphSchemaRequest>(GraphSchemaRequest{schema, options});
  return graph_result(engine, core_op::SetGraphSchema{request}, "set_graph_schema");
}

Result<GraphSchemaResult> alter_graph_schema(DatabaseEngine& engine, std::vector<GraphSchemaAlteration> operations,
                                             const SchemaScanOptions& options) {
  // The alteration list is moved into the shared request, so the caller's vector is consumed.
  auto request =
      std::make_shared<const GraphSchemaAlterRequest>(GraphSchemaAlterRequest{std::move(operations), options});
  return graph_result(engine, core_op::AlterGraphSchema{request}, "alter_graph_schema");
}

// The drop op carries no data: the whole graph schema is the target.
Result<GraphSchemaResult> drop_graph_schema(DatabaseEngine& engine) {
  return graph_result(engine, core_op::DropGraphSchema{}, "drop_graph_schema");
}

Result<GraphSchemaResult> set_graph_schema(Database& database, const GraphSchema& schema,
                                           const SchemaScanOptions& options) {
  // The lambda captures by reference; this relies on on_database running it before returning.
  return on_database(database, [&](DatabaseEngine& e) { return set_graph_schema(e, schema, options); });
}

Result<GraphSchemaResult> alter_graph_schema(Database& database, std::vector<GraphSchemaAlteration> operations,
                                             const SchemaScanOptions& options) {
  // `operations` is moved inside the lambda, so it is consumed only when the engine overload
  // actually runs.
  return on_database(database,
                     [&](DatabaseEngine& e) { return alter_graph_schema(e, std::move(operations), options); });
}

Result<GraphSchemaResult> drop_graph_schema(Database& database) {
  return on_database(database, [](DatabaseEngine& e) { return drop_graph_schema(e); });
}

Result<std::optional<NodeSchemaInfo>> get_node_schema(Database& database, const std::string& label) {
  // One admitted read supplies both the label catalogue and the schema manifest, so the token and
  // the entry come from the same snapshot.
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  // Node names are looked up only among node labels; a name used only for edges has no node token
  // here.
  auto token = lookup_label_token_id(view.labels->node_labels, label);
  // An error here means the name breaks the label name rules. A valid but unregistered name
  // instead yields an empty token.
  if (!token) return fail(std::move(token.error()));
  // An unregistered label cannot carry a schema, so the manifest is not scanned.
  if (!*token) return std::optional<NodeSchemaInfo>();
  // Linear scan of the manifest. The first entry carrying the token wins and returns at once.
  for (const NodeSchemaManifestEntry& entry : view.schemas->node_schemas) {
    if (entry.label_id != **token) continue;
    auto info = node_schema_materialize_with_catalog(entry, *view.labels);
    if (!info) return fail(std::move(info.error()));
    return std::optional<NodeSchemaInfo>(std::move(*info));
  }
  // The label exists but no entry names it: no schema.
  return std::optional<NodeSchemaInfo>();
}

Result<std::optional<EdgeSchemaInfo>> get_edge_schema(Database& database, const std::string& label) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  // Same steps as get_node_schema, but over the edge label catalogue and the edge manifest.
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

Result<SchemaListing> list_schemas(DatabaseEngine& engine, bool nodes, bool edges,
                                   const std::optional<std::string>& label) {
  // Unlike the get_ functions, this begins the read on the engine itself. Both lists then come
  // from this one view.
  auto read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  std::optional<LabelId> node_only;
  std::optional<LabelId> edge_only;
  SchemaListing listing;
  if (label) {
    // The label is resolved once per space, nodes first and then edges, because node and edge
    // tokens are looked up in separate catalogues.
    for (const bool edge : {false, true}) {
      // A space the caller did not ask for is neither resolved nor listed, so an invalid name
      // fails only when at least one space is requested.
      if (!(edge ? edges : nodes)) continue;
      auto token = lookup_label_token_id(edge ? view.labels->edge_labels : view.labels->node_labels, *label);
      if (!token) return fail(std::move(token.error()));
      if (!*token) {
        (edge ? edges : nodes) = false;  // a label never used has no schema
        continue;
      }
      (edge ? edge_only : node_only) = **token;
    }
  }
  // Without `label`, node_only stays unset and every node schema is listed. With a resolved label,
  // at most that label's entries are listed. Example: nodes and edges both asked, and the name
  // known only as a node label: edges was cleared above, so `listing.edges` stays empty and only
  // the node list is built.
  if (nodes) {
    auto infos = materialize_all<NodeSchemaInfo>(view.schemas->node_schemas, *view.labels, node_only);
    if (!infos) return fail(std::move(infos.error()));
    listing.nodes = std::move(*infos);
  }
  if (edges) {
    auto infos = materialize_all<EdgeSchemaInfo>(view.schemas->edge_schemas, *view.labels, edge_only);
    if (!infos) return fail(std::move(infos.error()));
    listing.edges = std::move(*infos);
  }
  return listing;
}

Result<std::vector<NodeSchemaInfo>> list_node_schemas(Database& database) {
  // Nodes only and no label filter; the edges field of the listing stays empty and is discarded.
  auto listing = on_database(database, [](DatabaseEngine& e) { return list_schemas(e, true, false); });
  if (!listing) return fail(std::move(listing.error()));
  return std::move(listing->nodes);
}

Result<std::vector<EdgeSchemaInfo>> list_edge_schemas(Database& database) {
  // Edges only and no label filter; the node list is never built.
  auto listing = on_database(database, [](DatabaseEngine& e) { return list_schemas(e, false, true); });
  if (!listing) return fail(std::move(listing.error()));
  return std::move(listing->edges);
}

Result<GraphSchemaCheckReport> check_graph_schema_set(Database& database, const GraphSchema& schema,
                                                      const SchemaScanOptions& options) {
  // The checks take no write path: each is forwarded unchanged to the engine overload of the same
  // name.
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
