/*
 * Turns the binding's write calls into coordinator write requests: labels, node and edge upserts,
 * label changes, deletes, edge invalidation, batches, graph patches and prune. Each engine-level
 * function builds one core_op, or passes its input object as the request, and submits it through
 * submit_core_write_request. It then unwraps the reply with reply_of: an Error reply becomes a
 * failed Result, and any other unexpected kind reaches unexpected_reply. Each Database-level
 * function expands VR_WITH_ENGINE to fail with DatabaseClosed on a null engine, then forwards to
 * the engine overload and moves owned inputs along.
 */
#include "api/database_writes.hpp"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

namespace {

// The coordinator answers each request with its own reply kind or an error; anything else means the
// executor and this caller disagree about the request, which no input can cause.
[[noreturn]] void unexpected_reply(const char* what) {
  // The message carries `what`, so the fault names the request whose reply kind was wrong.
  internal_fault(fmt::format("internal error: entered unreachable code: {}", what).c_str());
}

// Same unwrapping as elsewhere, except that the fallthrough goes to the [[noreturn]] helper, which
// is why no return statement follows it.
template <class Expected>
Result<Expected> reply_of(CoreWriteReply&& reply, const char* what) {
  if (auto* value = std::get_if<Expected>(&reply)) return std::move(*value);
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  unexpected_reply(what);
}

// Returns the raw pointer without checking it. A null result is how a closed database shows, and
// VR_WITH_ENGINE tests for it.
DatabaseEngine* engine_of(Database& db) { return db.engine(); }

}  // namespace

// ---- On the engine ------------------------------------------------------------------------------------

Result<LabelId> ensure_node_label(DatabaseEngine& engine, std::string_view name) {
  // The request carries an owned copy of the name, so the string_view itself is never stored in
  // it.
  auto reply = reply_of<core_reply::LabelId>(
      engine.submit_core_write_request(core_op::EnsureNodeLabel{std::string(name)}),
      "ensure_node_label must return a label id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

Result<LabelId> ensure_edge_label(DatabaseEngine& engine, std::string_view name) {
  auto reply = reply_of<core_reply::LabelId>(
      engine.submit_core_write_request(core_op::EnsureEdgeLabel{std::string(name)}),
      "ensure_edge_label must return a label id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

// The NodeInput is submitted as the request itself, with no core_op wrapper, and is answered with
// an Id reply.
Result<NodeId> upsert_node(DatabaseEngine& engine, NodeInput node) {
  auto reply = reply_of<core_reply::Id>(engine.submit_core_write_request(std::move(node)),
                                        "upsert_node must return a node id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

// Adding and removing a label both return the coordinator's bool unchanged. The label travels as
// an owned string alongside the node id.
Result<bool> add_node_label(DatabaseEngine& engine, NodeId node_id, std::string_view label) {
  auto reply = reply_of<core_reply::Bool>(
      engine.submit_core_write_request(core_op::AddNodeLabel{node_id, std::string(label)}),
      "add_node_label must return a bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> remove_node_label(DatabaseEngine& engine, NodeId node_id, std::string_view label) {
  auto reply = reply_of<core_reply::Bool>(
      engine.submit_core_write_request(core_op::RemoveNodeLabel{node_id, std::string(label)}),
      "remove_node_label must return a bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

// Like upsert_node, the EdgeInput is the request itself and the answer is an Id reply.
Result<EdgeId> upsert_edge(DatabaseEngine& engine, EdgeInput edge) {
  auto reply = reply_of<core_reply::Id>(engine.submit_core_write_request(std::move(edge)),
                                        "upsert_edge must return an edge id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

// Deletes are answered with a Unit reply. Only an error carries information, so success becomes an
// empty Status.
Status delete_node(DatabaseEngine& engine, NodeId node_id) {
  auto reply = reply_of<core_reply::Unit>(engine.submit_core_write_request(core_op::DeleteNode{node_id}),
                                          "delete_node must return unit");
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

Status delete_edge(DatabaseEngine& engine, EdgeId edge_id) {
  auto reply = reply_of<core_reply::Unit>(engine.submit_core_write_request(core_op::DeleteEdge{edge_id}),
                                          "delete_edge must return unit");
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

// Sends the edge id and valid_to. The optional edge in the reply is moved out to the caller and
// stays empty when the coordinator sends none.
Result<std::optional<EdgeRecord>> invalidate_edge(DatabaseEngine& engine, EdgeId edge_id, std::int64_t valid_to) {
  auto reply = reply_of<core_reply::OptionalEdge>(
      engine.submit_core_write_request(core_op::InvalidateEdge{edge_id, valid_to}),
      "invalidate_edge must return an optional edge");
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->edge);
}

// The whole vector is moved into a single request, so one reply, or one error, covers the entire
// batch.
Result<std::vector<NodeId>> batch_upsert_nodes(DatabaseEngine& engine, std::vector<NodeInput> nodes) {
  auto reply = reply_of<core_reply::Ids>(
      engine.submit_core_write_request(core_op::BatchUpsertNodes{std::move(nodes)}),
      "batch_upsert_nodes must return node ids");
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

Result<std::vector<EdgeId>> batch_upsert_edges(DatabaseEngine& engine, std::vector<EdgeInput> edges) {
  auto reply = reply_of<core_reply::Ids>(
      engine.submit_core_write_request(core_op::BatchUpsertEdges{std::move(edges)}),
      "batch_upsert_edges must return edge ids");
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

// The patch is moved into a shared_ptr because GraphPatch holds it that way. A PatchResult reply
// whose result pointer is empty is also treated as an impossible reply instead of being
// dereferenced.
Result<GraphPatchResult> graph_patch(DatabaseEngine& engine, GraphPatchRequest patch) {
  auto reply = reply_of<core_reply::PatchResult>(
      engine.submit_core_write_request(
          core_op::GraphPatch{std::make_shared<GraphPatchRequest>(std::move(patch))}),
      "graph_patch must return patch results");
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->result) unexpected_reply("graph_patch must return patch results");
  return *reply->result;
}

// Prune follows the same two checks as graph_patch: an Error reply fails the call, and a Prune
// reply without a result goes to unexpected_reply.
Result<PruneResult> prune(DatabaseEngine& engine, PruneRequest request) {
  auto reply = reply_of<core_reply::Prune>(engine.submit_core_write_request(std::move(request)),
                                           "prune must return prune results");
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->result) unexpected_reply("prune must return prune results");
  return *reply->result;
}

// ---- On the database ----------------------------------------------------------------------------------

#define VR_WITH_ENGINE(db)                                          \
  DatabaseEngine* engine = engine_of(db);                           \
  if (engine == nullptr) return fail(EngineError::database_closed())

// Each Database overload expands VR_WITH_ENGINE, which declares `engine` and returns
// DatabaseClosed early when the database has none. The macro is undefined after the last overload
// so the name does not escape this file.
Result<LabelId> ensure_node_label(Database& db, std::string_view name) {
  VR_WITH_ENGINE(db);
  return ensure_node_label(*engine, name);
}
Result<LabelId> ensure_edge_label(Database& db, std::string_view name) {
  VR_WITH_ENGINE(db);
  return ensure_edge_label(*engine, name);
}
// By-value inputs are moved on to the engine overload, so no copy is made between the two layers.
Result<NodeId> upsert_node(Database& db, NodeInput node) {
  VR_WITH_ENGINE(db);
  return upsert_node(*engine, std::move(node));
}
Result<bool> add_node_label(Database& db, NodeId node_id, std::string_view label) {
  VR_WITH_ENGINE(db);
  return add_node_label(*engine, node_id, label);
}
Result<bool> remove_node_label(Database& db, NodeId node_id, std::string_view label) {
  VR_WITH_ENGINE(db);
  return remove_node_label(*engine, node_id, label);
}
Result<EdgeId> upsert_edge(Database& db, EdgeInput edge) {
  VR_WITH_ENGINE(db);
  return upsert_edge(*engine, std::move(edge));
}
Status delete_node(Database& db, NodeId node_id) {
  VR_WITH_ENGINE(db);
  return delete_node(*engine, node_id);
}
Status delete_edge(Database& db, EdgeId edge_id) {
  VR_WITH_ENGINE(db);
  return delete_edge(*engine, edge_id);
}
Result<std::optional<EdgeRecord>> invalidate_edge(Database& db, EdgeId edge_id, std::int64_t valid_to) {
  VR_WITH_ENGINE(db);
  return invalidate_edge(*engine, edge_id, valid_to);
}
Result<std::vector<NodeId>> batch_upsert_nodes(Database& db, std::vector<NodeInput> nodes) {
  VR_WITH_ENGINE(db);
  return batch_upsert_nodes(*engine, std::move(nodes));
}
Result<std::vector<EdgeId>> batch_upsert_edges(Database& db, std::vector<EdgeInput> edges) {
  VR_WITH_ENGINE(db);
  return batch_upsert_edges(*engine, std::move(edges));
}
Result<GraphPatchResult> graph_patch(Database& db, GraphPatchRequest patch) {
  VR_WITH_ENGINE(db);
  return graph_patch(*engine, std::move(patch));
}
Result<PruneResult> prune(Database& db, PruneRequest request) {
  VR_WITH_ENGINE(db);
  return prune(*engine, std::move(request));
}

#undef VR_WITH_ENGINE

}  // namespace velvaroot
