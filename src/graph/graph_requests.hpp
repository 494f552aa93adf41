// The neighbour and degree requests of an open database, as the Python binding calls them.
//
// Each request admits one read on the engine, resolves its edge label filter against the admitted view's
// catalogue (an unknown name matches nothing, a name that breaks the label-name rules is its
// InvalidOperation error), works on that one view and ends the read on every path. A filter that names no
// known label answers with the empty result before anything else is checked or read. Callers holding a
// lock of their own (the Python interpreter lock) release it first. Once a close has begun, every call
// fails with DatabaseClosed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "graph/degrees.hpp"

namespace velvaroot {

class Database;

// One listed edge seen from the queried node, with its label's name.
struct NeighborEntry {
  // The node at the other end (the node itself for a self-loop).
  NodeId node_id = 0;
  EdgeId edge_id = 0;
  std::string label;
  // Decayed when decay applies.
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
};

struct NeighborsRequest {
  NodeId node_id = 0;
  Direction direction = Direction::Outgoing;
  // Empty: every label.
  std::vector<std::string> edge_label_filter;
  // None or 0: no limit.
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> at_epoch;
  std::optional<float> decay_lambda;
};

// The node's edges in collection order (or by decayed weight), leaving out neighbours the prune policies
// hide now; the limit applies after that. Fails with "neighbor edge {} references missing edge-label
// label_id {}" when a label token has no name.
Result<std::vector<NeighborEntry>> neighbors(Database& db, const NeighborsRequest& request);

struct NeighborsPagedRequest {
  NodeId node_id = 0;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;
  std::optional<std::uint64_t> limit;
  std::optional<EdgeId> after;
  std::optional<std::int64_t> at_epoch;
  std::optional<float> decay_lambda;
};

struct NeighborEntryPage {
  std::vector<NeighborEntry> items;
  std::optional<EdgeId> next_cursor;
};

Result<NeighborEntryPage> neighbors_paged(Database& db, const NeighborsPagedRequest& request);

struct DegreesRequest {
  std::vector<NodeId> node_ids;
  Direction direction = Direction::Outgoing;
  std::vector<std::string> edge_label_filter;
  std::optional<std::int64_t> at_epoch;
};

Result<DegreeCounts> degrees(Database& db, const DegreesRequest& request);

// The hits with their label names, in order; the first token without a name fails the whole list.
Result<std::vector<NeighborEntry>> attach_neighbor_label_names(std::span<const NeighborHit> hits,
                                                               const LabelTokenMap& edge_labels);

}  // namespace velvaroot
