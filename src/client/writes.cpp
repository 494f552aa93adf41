/*
 * Blocking client-side write calls. Each one turns its arguments into a coordinator op and submits
 * it through submit_request, naming the reply alternative it expects and giving a text that
 * describes that expectation. It then returns the reply's field: an id, a flag, an optional edge,
 * a vector of ids, or a result struct. NodeInput, EdgeInput and PruneRequest are submitted as ops
 * themselves. Everything else is wrapped in a core_op type. The calls share no state, and each one
 * is a single request.
 */
#include "client/writes.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "client/request_submit.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {

// A client-side size bound is only meaningful if it matches what one log frame can hold, so the
// build fails if either constant changes without the other.
static_assert(kMaxLoggedRequestBytes == kWalMaxFramePayload, "a write request is logged as one frame");

Result<LabelId> ensure_node_label(Database& db, std::string_view name) {
  // The op holds a std::string, so the name is copied out of the caller's view and the op owns its
  // bytes once this call returns.
  auto reply = submit_request<core_reply::LabelId>(db, core_op::EnsureNodeLabel{std::string(name)},
                                                   "ensure_node_label must return a label id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

Result<LabelId> ensure_edge_label(Database& db, std::string_view name) {
  auto reply = submit_request<core_reply::LabelId>(db, core_op::EnsureEdgeLabel{std::string(name)},
                                                   "ensure_edge_label must return a label id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

Result<NodeId> upsert_node(Database& db, NodeInput node) {
  // The input is moved into the submission as the op itself, with no core_op wrapper.
  auto reply = submit_request<core_reply::Id>(db, std::move(node), "upsert_node must return a node id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

Result<bool> add_node_label(Database& db, NodeId node_id, std::string_view label) {
  // The label travels by name, as a string owned by the op; it is resolved on the coordinator's
  // side of the request.
  auto reply = submit_request<core_reply::Bool>(db, core_op::AddNodeLabel{node_id, std::string(label)},
                                                "add_node_label must return a bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> remove_node_label(Database& db, NodeId node_id, std::string_view label) {
  auto reply = submit_request<core_reply::Bool>(db, core_op::RemoveNodeLabel{node_id, std::string(label)},
                                                "remove_node_label must return a bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<EdgeId> upsert_edge(Database& db, EdgeInput edge) {
  auto reply = submit_request<core_reply::Id>(db, std::move(edge), "upsert_edge must return an edge id");
  if (!reply) return fail(std::move(reply.error()));
  return reply->id;
}

Status delete_node(Database& db, NodeId node_id) {
  // The unit reply carries nothing, so success is just an empty Status.
  auto reply = submit_request<core_reply::Unit>(db, core_op::DeleteNode{node_id}, "delete_node must return unit");
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

Status delete_edge(Database& db, EdgeId edge_id) {
  auto reply = submit_request<core_reply::Unit>(db, core_op::DeleteEdge{edge_id}, "delete_edge must return unit");
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

Result<std::optional<EdgeRecord>> invalidate_edge(Database& db, EdgeId edge_id, std::int64_t valid_to) {
  // `valid_to` is passed through unchanged; this layer does not compare it with anything.
  auto reply = submit_request<core_reply::OptionalEdge>(db, core_op::InvalidateEdge{edge_id, valid_to},
                                                        "invalidate_edge must return an optional edge");
  if (!reply) return fail(std::move(reply.error()));
  // The optional is moved out as it is, so a reply without an edge becomes an empty optional
  // rather than an error.
  return std::move(reply->edge);
}

Result<std::vector<NodeId>> batch_upsert_nodes(Database& db, std::vector<NodeInput> nodes) {
  // The whole batch travels as one op and gets one reply.
  auto reply = submit_request<core_reply::Ids>(db, core_op::BatchUpsertNodes{std::move(nodes)},
                                               "batch_upsert_nodes must return node ids");
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

Result<std::vector<EdgeId>> batch_upsert_edges(Database& db, std::vector<EdgeInput> edges) {
  auto reply = submit_request<core_reply::Ids>(db, core_op::BatchUpsertEdges{std::move(edges)},
                                               "batch_upsert_edges must return edge ids");
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

Result<GraphPatchResult> graph_patch(Database& db, GraphPatchRequest patch) {
  auto reply = submit_request<core_reply::PatchResult>(
      db, core_op::GraphPatch{std::make_shared<GraphPatchRequest>(std::move(patch))},
      "graph_patch must return patch results");
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->result) unexpected_reply("graph_patch must return patch results");
  return *reply->result;
}

Result<PruneResult> prune(Database& db, PruneRequest request) {
  // The prune request is the op itself, moved in without a wrapper.
  auto reply = submit_request<core_reply::Prune>(db, std::move(request), "prune must return prune results");
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->result) unexpected_reply("prune must return prune results");
  return *reply->result;
}

}  // namespace velvaroot
