// The degree of one node and the sum of its edges' weights, as one read view sees them.
//
// A counted edge: adjacent to the node in the direction (Both: a self-loop once), its newest visible
// version live, its label passing the filter, its neighbour not deleted, not tombstoned in a source newer
// than the one holding it, and valid at the query time. Weights are stored as 32-bit floats and summed in
// 64 bits. An edge with an end deleted (in whichever source) or hidden now by a prune policy is not there
// for readers: a node so hidden counts 0 and 0.0, and the edges to neighbours so hidden are taken off
// both results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

class Database;

struct DegreeAndWeight {
  std::uint64_t degree = 0;
  double weight_sum = 0.0;
  friend bool operator==(const DegreeAndWeight&, const DegreeAndWeight&) = default;
};

// Counts over every source at `at`. `edge_labels` none: every label. An unknown node counts 0 and 0.0.
// A segment read error or a failed prune lookup ends the call.
Result<DegreeAndWeight> node_degree_and_weight(const ReadView& view, SeqNo read_seq, NodeId node, Direction direction,
                                               std::optional<std::span<const LabelId>> edge_labels, std::int64_t at);

struct NodeDegreeRequest {
  NodeId node_id = 0;
  Direction direction = Direction::Outgoing;
  // Edge label names; empty: every label.
  std::vector<std::string> edge_label_filter;
  std::optional<std::int64_t> at_epoch;
};

// The aggregate the degree, weight-sum and average methods answer from: 0 and 0.0 when the filter names
// no known label; from the degree bookkeeping when no filter, no time, no prune policy and no node deletion
// are involved and the bookkeeping holds the node; otherwise counted at at_epoch (default now).
Result<DegreeAndWeight> node_degree_aggregate(const ReadView& view, SeqNo read_seq, const NodeDegreeRequest& request);

// node_degree_aggregate under one admitted read of `db`.
Result<DegreeAndWeight> node_degree(Database& db, const NodeDegreeRequest& request);

}  // namespace velvaroot
