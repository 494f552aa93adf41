// Point lookups of an open database, for the binding: nodes and edges by id, nodes by (label, key), edges by
// (from, to, label), and the label catalogue by name, by token and whole.
//
// Every record lookup admits one read for its whole duration and answers from the one view published at
// admission: all ids of a batch see the same snapshot, and label tokens are turned into names from that
// view's catalogue before the read ends, so a returned value never needs the database again. Records that
// are absent, deleted or hidden by a prune policy now are answered as none, never as errors; prune policies
// test nodes only. A label name the catalogue does not know is none too, while a name that breaks the
// label-name rules is that rule's InvalidOperation error.
//
// The catalogue reads look at the engine's live label registry (what the coordinator has registered so
// far), not at a view's copy, under the same read admission.
//
// All functions run on the caller's thread, block on no coordinator work and may be called without any
// lock held; a closed or closing engine is DatabaseClosed ("database is closed").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "query/query_filters.hpp"

namespace velvaroot {

class Database;

// ---- By id. One answer per requested id, in request order; a repeated id is answered at each position.

Result<std::optional<NamedNodeRecord>> lookup_node(Database& database, NodeId id);
Result<std::optional<NamedEdgeRecord>> lookup_edge(Database& database, EdgeId id);
Result<std::vector<std::optional<NamedNodeRecord>>> lookup_nodes(Database& database, std::span<const NodeId> ids);
Result<std::vector<std::optional<NamedEdgeRecord>>> lookup_edges(Database& database, std::span<const EdgeId> ids);

// ---- By natural identity.

// The node holding `key` (exact bytes) under the node label `label`.
Result<std::optional<NamedNodeRecord>> lookup_node_by_key(Database& database, std::string_view label,
                                                          std::string_view key);

// One answer per query (a NodeKeyQuery, query/query_filters.hpp), in query order. Every label name is
// checked before anything is looked up (the first bad one fails the call); each distinct name is resolved
// once, and all known (label, key) pairs are looked up in one batch. The queries are consumed: their keys
// move into the lookup.
Result<std::vector<std::optional<NamedNodeRecord>>> lookup_nodes_by_keys(Database& database,
                                                                         std::vector<NodeKeyQuery> queries);

// The edge of label `label` from `from` to `to` (direction matters). Validity is not consulted.
Result<std::optional<NamedEdgeRecord>> lookup_edge_by_triple(Database& database, NodeId from, NodeId to,
                                                             std::string_view label);

// Names an edge record the write path returned, through the label catalogue of the view published now
// (which includes every label the write registered). InvalidOperation "edge record {id} references missing
// edge-label label_id {label}" when the catalogue cannot name it.
Result<NamedEdgeRecord> name_written_edge(Database& database, EdgeRecord&& record);

// ---- Label catalogue.

enum class LabelSpace : std::uint8_t { Node, Edge };

struct LabelTokenEntry {
  std::string name;
  LabelId id = 0;
  friend bool operator==(const LabelTokenEntry&, const LabelTokenEntry&) = default;
};

// The token bound to `name`, or none. The name is checked first, so a malformed one fails instead of
// being reported unknown.
Result<std::optional<LabelId>> lookup_label_id(Database& database, LabelSpace space, std::string_view name);
// The name bound to `id`, or none (token 0 is never bound).
Result<std::optional<std::string>> lookup_label_name(Database& database, LabelSpace space, LabelId id);
// Every binding of the space, ordered by token ascending.
Result<std::vector<LabelTokenEntry>> list_labels(Database& database, LabelSpace space);

}  // namespace velvaroot
