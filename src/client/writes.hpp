// The write requests of an open database: label tokens, node and edge upserts, label changes, deletions,
// edge invalidation, batches, graph patches and explicit prunes.
//
// Each call submits one request to the coordinator and blocks until it is committed (or refused): a
// returned value means the write is in the log and visible to every read that starts afterwards. A refused
// request writes nothing; a batch or patch is atomic, so one bad input refuses the whole request. Callers
// holding a lock of their own (the Python interpreter lock) release it first.
//
// Every function fails with DatabaseClosed once a close has begun. Binary batch buffers carry their
// properties as plain JSON, read into property values by plain_json_to_prop_value (common/json_plain.hpp),
// which decoders of large buffers may run side by side on the process's CPU pool (common/cpu_pool.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/engine_error.hpp"
#include "common/json_plain.hpp"
#include "common/records.hpp"
#include "engine/write/write_requests.hpp"

namespace velvaroot {

class Database;

// The most bytes one write request may fill in the log: every request is logged as one frame, so an input
// that would need more can never be written. Callers bound the sequences they read by it.
inline constexpr std::size_t kMaxLoggedRequestBytes = 67108864;

// The label's token, registering the name when it is new (the name must follow the label name rules).
Result<LabelId> ensure_node_label(Database& db, std::string_view name);
Result<LabelId> ensure_edge_label(Database& db, std::string_view name);

// Creates the node or replaces the one that holds `node.key` under one of its labels: only the id, key
// and created_at survive a replacement. Refuses a key held by two different nodes under the requested
// labels, keys over 65535 bytes, invalid label lists and vectors the database does not take.
Result<NodeId> upsert_node(Database& db, NodeInput node);
// Whether the node's label set changed. The node must exist; a new label must leave its key unique.
Result<bool> add_node_label(Database& db, NodeId node_id, std::string_view label);
Result<bool> remove_node_label(Database& db, NodeId node_id, std::string_view label);

// Creates an edge, or (with edge uniqueness on) replaces the edge of the same (from, to, label).
Result<EdgeId> upsert_edge(Database& db, EdgeInput edge);

// Deletes the node and its currently valid incident edges; an unknown id is not an error.
Status delete_node(Database& db, NodeId node_id);
Status delete_edge(Database& db, EdgeId edge_id);
// Sets the edge's valid_to: the new version of the edge, or none when no such edge exists.
Result<std::optional<EdgeRecord>> invalidate_edge(Database& db, EdgeId edge_id, std::int64_t valid_to);

// Ids in input order; all inputs are written, or none.
Result<std::vector<NodeId>> batch_upsert_nodes(Database& db, std::vector<NodeInput> nodes);
Result<std::vector<EdgeId>> batch_upsert_edges(Database& db, std::vector<EdgeInput> edges);
Result<GraphPatchResult> graph_patch(Database& db, GraphPatchRequest patch);
Result<PruneResult> prune(Database& db, PruneRequest request);

}  // namespace velvaroot
