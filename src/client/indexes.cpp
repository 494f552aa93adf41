/*
 * Carries out the property index requests: ensure and drop each submit one coordinator request
 * through submit_request, and the Database overloads reach them through on_database. The per-side
 * listings read declarations from one read admitted on the database. list_property_indexes walks
 * every declaration of the current view and converts each one against that view's own label
 * catalogue, so node and edge entries are named from the same snapshot.
 */
#include "client/indexes.hpp"

#include <utility>
#include <variant>

#include "client/request_submit.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

Result<NodePropertyIndexInfo> ensure_node_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  // One `what` text labels both a wrong reply kind and a reply whose info pointer is null; both
  // end in unexpected_reply instead of a dereference.
  constexpr std::string_view what = "ensure_node_property_index must return index info";
  auto reply = submit_request<core_reply::NodePropertyIndex>(
      engine, core_op::EnsureNodePropertyIndex{label, spec.fields, spec.kind}, what);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->info == nullptr) return unexpected_reply(what);
  return *reply->info;
}

Result<EdgePropertyIndexInfo> ensure_edge_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  constexpr std::string_view what = "ensure_edge_property_index must return index info";
  auto reply = submit_request<core_reply::EdgePropertyIndex>(
      engine, core_op::EnsureEdgePropertyIndex{label, spec.fields, spec.kind}, what);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->info == nullptr) return unexpected_reply(what);
  return *reply->info;
}

// Drops return the coordinator's bool unchanged and have no pointer to check.
Result<bool> drop_node_property_index(DatabaseEngine& engine, const std::string& label, const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::Bool>(engine, core_op::DropNodePropertyIndex{label, spec.fields, spec.kind},
                                                "drop_node_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

Result<bool> drop_edge_property_index(DatabaseEngine& engine, const std::string& label, const PropertyIndexSpec& spec) {
  auto reply = submit_request<core_reply::Bool>(engine, core_op::DropEdgePropertyIndex{label, spec.fields, spec.kind},
                                                "drop_edge_property_index must return bool");
  if (!reply) return fail(std::move(reply.error()));
  return reply->value;
}

// The lambda captures label and spec by reference and is handed to on_database together with the
// database.
Result<NodePropertyIndexInfo> ensure_node_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  return on_database(database, [&](DatabaseEngine& e) { return ensure_node_property_index(e, label, spec); });
}

Result<EdgePropertyIndexInfo> ensure_edge_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec) {
  return on_database(database, [&](DatabaseEngine& e) { return ensure_edge_property_index(e, label, spec); });
}

Result<bool> drop_node_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  return on_database(database, [&](DatabaseEngine& e) { return drop_node_property_index(e, label, spec); });
}

Result<bool> drop_edge_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec) {
  return on_database(database, [&](DatabaseEngine& e) { return drop_edge_property_index(e, label, spec); });
}

// The read is admitted through the database reference, and the listing works on that read's view
// alone.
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

Result<std::vector<ListedPropertyIndex>> list_property_indexes(DatabaseEngine& engine) {
  auto read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  std::vector<ListedPropertyIndex> entries;
  // Declarations are visited in the view's order and each yields exactly one entry, so on success
  // the result has as many entries as the view has declarations.
  for (const SecondaryIndexManifestEntry& declaration : view.sources().declarations) {
    ListedPropertyIndex entry;
    // Any target that is not a node is listed as an edge. Each side's info is built against its
    // own label map, so the branch also picks the catalogue.
    entry.edge = !declaration.target.is_node();
    if (entry.edge) {
      auto info = edge_property_index_info(declaration, view.labels->edge_labels);
      // One declaration whose label cannot be named fails the whole listing, and the entries built
      // so far are discarded.
      if (!info) return fail(std::move(info.error()));
      entry.info = std::move(*info);
    } else {
      auto info = node_property_index_info(declaration, view.labels->node_labels);
      if (!info) return fail(std::move(info.error()));
      entry.info = std::move(*info);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velvaroot
