// Secondary property index operations of an open database, for the binding and the language's index
// statements: declare, drop and list node and edge property indexes.
//
// Ensure and drop run on the coordinator thread (they rewrite the manifest) and return once the
// declaration is recorded; the index data over existing segments is built afterwards by the background
// builder, so a new declaration comes back Building. Listing reads the declarations of the view current at
// its start. A closed or closing engine, or a released reference, is DatabaseClosed ("database is closed").
#pragma once

#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "engine/ext/index_info.hpp"

namespace velvaroot {

class Database;
class DatabaseEngine;

// What to index: the fields in key order and the kind.
struct PropertyIndexSpec {
  std::vector<SecondaryIndexFieldManifest> fields;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

// The declaration that now exists (new, revived from Failed, or unchanged). A new label name is created.
Result<NodePropertyIndexInfo> ensure_node_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec);
Result<EdgePropertyIndexInfo> ensure_edge_property_index(Database& database, const std::string& label,
                                                         const PropertyIndexSpec& spec);
// True when a declaration was removed; false for an unknown label or no matching declaration.
Result<bool> drop_node_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec);
Result<bool> drop_edge_property_index(Database& database, const std::string& label, const PropertyIndexSpec& spec);
Result<std::vector<NodePropertyIndexInfo>> list_node_property_indexes(Database& database);
Result<std::vector<EdgePropertyIndexInfo>> list_edge_property_indexes(Database& database);

// The same requests on an engine a caller already holds (the language's statements run on one).
Result<NodePropertyIndexInfo> ensure_node_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec);
Result<EdgePropertyIndexInfo> ensure_edge_property_index(DatabaseEngine& engine, const std::string& label,
                                                         const PropertyIndexSpec& spec);
Result<bool> drop_node_property_index(DatabaseEngine& engine, const std::string& label, const PropertyIndexSpec& spec);
Result<bool> drop_edge_property_index(DatabaseEngine& engine, const std::string& label, const PropertyIndexSpec& spec);

// One declaration of either side, as a combined listing gives it.
struct ListedPropertyIndex {
  PropertyIndexInfo info;
  bool edge = false;
};

// Every declaration of both sides from one read view, in the view's declaration order, so that node and
// edge indexes describe one catalogue; the first declaration whose label the catalogue cannot name fails
// the call.
Result<std::vector<ListedPropertyIndex>> list_property_indexes(DatabaseEngine& engine);

}  // namespace velvaroot
