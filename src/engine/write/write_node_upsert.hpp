// Node identity on upsert. A node is identified by its key within each of its labels: the key is unique
// among the nodes that carry a label, so an upsert names labels and a key, and this decides whether that
// describes an existing node, which one, or a new node, and builds the record that replaces it.
//
// An upsert of an existing node keeps only its id, key and created_at; labels, properties, weight and both
// vectors come from the request, updated_at is the request's time. Nothing is merged with the stored
// version.
//
// Runs on the coordinator thread while a request is planned; lookups go to the live sources.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/write/write_commit.hpp"
#include "engine/write/write_node_selection.hpp"
#include "engine/write/write_requests.hpp"

namespace velvaroot {

// InvalidOperation "node key conflict for key '{key}': requested label memberships resolve to node IDs
// {first} and {second}".
EngineError node_key_conflict_error(std::string_view key, NodeId first, NodeId second);

// The per-input checks that need no engine state, in this order: the label names (one to ten valid,
// distinct names), the key length (at most 65535 bytes) and the vectors (validate_node_vectors, which
// replaces the input's vectors by their stored form). Returns the checked names, which borrow the input.
Result<CheckedNodeLabelNames> check_node_input(NodeInput& input, const std::optional<DenseVectorConfig>& dense);

// The live node holding `key` under `label`.
struct NodeKeyHolder {
  NodeId id = 0;
  std::int64_t created_at = 0;
};
Result<std::optional<NodeKeyHolder>> live_node_by_label_key(const WriteSources& sources, LabelId label,
                                                            std::string_view key);

// The node ids (one per input, in input order) and one node record op per input, in input order.
struct NodeUpsertPlan {
  std::vector<NodeId> ids;
  std::vector<WalOp> ops;
};

// Resolves and builds every input. `labels` holds each input's resolved label set; the inputs' vectors are
// already checked; the inputs' keys, properties and vectors are moved into the records. All identity pairs
// are looked up in one call. An input resolves through pairs written earlier in the same request first,
// then (unless an earlier input gave the pair up by dropping the label) through the committed holders;
// pairs resolving to two different nodes are a key conflict. New nodes take ids from `counters`, which the
// caller publishes only when the whole request succeeds.
Result<NodeUpsertPlan> plan_node_upsert(const WriteSources& sources, std::span<NodeInput> inputs,
                                        std::span<const NodeLabelSet> labels, std::int64_t now_ms,
                                        WriteCounters& counters);

}  // namespace velvaroot
