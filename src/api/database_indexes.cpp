/*
 * Declares, drops and lists node and edge property indexes in two layers. Functions on a
 * DatabaseEngine submit one coordinator write request each through submit_core_write_request and
 * unwrap the reply with reply_of. Functions on a Database first fetch the engine and fail with
 * DatabaseClosed when it is null, then forward to the engine layer. Listing admits a read with
 * begin_read and hands that read's view to the view-based list functions, so one listing reflects
 * one view.
 */
#include "api/database_indexes.hpp"

#include <fmt/core.h>

#include <utility>
#include <variant>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

namespace {

// Moves the expected alternative out of the reply variant into the result. An Error alternative
// becomes a failed Result carrying that error. Any other alternative means the request and reply
// kinds disagree, so internal_fault is called with `what` naming the request.
template <class Expected>
Result<Expected> reply_of(CoreWriteReply&& reply, const char* what) {
  if (auto* value = std::get_if<Expected>(&reply)) return std::move(*value);
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  internal_fault(fmt::format("internal error: entered unreachable code: {}", what).c_str());
}

// A null engine pointer is reported as DatabaseClosed instead of being dereferenced. Every
// Database overload below goes through this before touching the engine.
Result<DatabaseEngine*> engine_of(Database& database) {
  DatabaseEngine* engine = database.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  return engine;
}

}  // namespace

// Sends the label, the spec's fields in key order and its kind as one EnsureNodePropertyIndex
// request. The index info the reply points at is returned as the caller's own value.
Result<NodePropertyIndexInfo> ensure_node_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto reply = reply_of<core_reply::NodePropertyIndex>(
      engine.submit_core_write_request(core_op::EnsureNodePropertyIndex{label, spec.fields, spec.kind}),
      "ensure_node_property_index must return index info");
  // A failed reply passes its error through unchanged; nothing is retried here.
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

// Edge counterpart of the node ensure: same request shape and the same unwrapping, answered with
// an EdgePropertyIndex reply.
Result<EdgePropertyIndexInfo> ensure_edge_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto reply = reply_of<core_reply::EdgePropertyIndex>(
      engine.submit_core_write_request(core_op::EnsureEdgePropertyIndex{label, spec.fields, spec.kind}),
      "ensure_edge_property_index must return index info");
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

// The coordinator's bool is returned as is; this layer adds no meaning to true or false.
Result<bool> drop_node_property_index(DatabaseEngine& engine, const std::string& label,
                                      const PropertyIndexSpec& spec) {
  auto reply = reply_of<core_reply::Bool>(
      engine.submit_core_write_request(core_op::DropNodePropertyIndex{label, spec.fields, spec.kind}),
      "drop_node_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> drop_edge_property_index(DatabaseEngine& engine, const std::string& label,
                                      const PropertyIndexSpec& spec) {
  auto reply = reply_of<core_reply::Bool>(
      engine.submit_core_write_request(core_op::DropEdgePropertyIndex{label, spec.fields, spec.kind}),
      "drop_edge_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

// The read guard stays alive until the view-based listing returns, so the view it hands out
// remains valid while the declarations are walked.
Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(DatabaseEngine& engine) {
  auto read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  return list_node_property_indexes(read->view());
}

Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(DatabaseEngine& engine) {
  auto read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  return list_edge_property_indexes(read->view());
}

// Database overloads resolve the engine first, so a closed database fails before any request is
// built, and then defer to the engine overload with the same arguments.
Result<NodePropertyIndexInfo> ensure_node_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  // The first * opens the Result and the second the engine pointer it holds.
  return ensure_node_property_index(**engine, label, spec);
}

Result<EdgePropertyIndexInfo> ensure_edge_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  return ensure_edge_property_index(**engine, label, spec);
}

Result<bool> drop_node_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  return drop_node_property_index(**engine, label, spec);
}

Result<bool> drop_edge_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  return drop_edge_property_index(**engine, label, spec);
}

Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(Database& database) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  return list_node_property_indexes(**engine);
}

Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(Database& database) {
  auto engine = engine_of(database);
  if (!engine) return fail(std::move(engine.error()));
  return list_edge_property_indexes(**engine);
}

}  // namespace velvaroot
