#include "client/indexes.hpp"

#include <utility>
#include <variant>

#include "client/request_submit.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"

namespace velvaroot {

Result<NodePropertyIndexInfo> ensure_node_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::NodePropertyIndex>(
      database, core_op::EnsureNodePropertyIndex{label, spec.fields, spec.kind},
      "ensure_node_property_index must return index info");
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

Result<EdgePropertyIndexInfo> ensure_edge_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::EdgePropertyIndex>(
      database, core_op::EnsureEdgePropertyIndex{label, spec.fields, spec.kind},
      "ensure_edge_property_index must return index info");
  if (!reply) return fail(std::move(reply.error()));
  return *reply->info;
}

Result<bool> drop_node_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::Bool>(database, core_op::DropNodePropertyIndex{label, spec.fields, spec.kind},
                                                "drop_node_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> drop_edge_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::Bool>(database, core_op::DropEdgePropertyIndex{label, spec.fields, spec.kind},
                                                "drop_edge_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(Database& database) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  return list_node_property_indexes(read->view());
}

Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(Database& database) {
  auto read = admit_read(database);
  if (!read) return fail(std::move(read.error()));
  return list_edge_property_indexes(read->view());
}

}  // namespace velvaroot
