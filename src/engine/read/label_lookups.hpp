// The two directions at the edge of the read path: label names in a request turned into label ids through
// the read view's label catalog, and the records a lookup returns turned into the values handed to callers,
// with every label id replaced by its name.
//
// Everything runs on the caller's thread against the immutable catalog of the caller's view; no lock is
// taken. Operations that take a record over consume it: on failure the record is dropped with the partial
// value, so a caller never sees a record whose labels the catalog cannot name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"

namespace velvaroot {

// A node label filter as a request gives it: label names and how they combine.
struct NodeLabelFilter {
  std::vector<std::string> labels;
  LabelFilterMode mode = LabelFilterMode::Any;
};

// A resolved filter with the number of requested names the catalog did not know. `filter.kind` is AllNodes
// when no filter was given (the count is then 0), NoNodes when no node can match, Labels otherwise; the
// request's mode is kept in every case but AllNodes.
struct NodeLabelFilterResolution {
  ResolvedNodeLabelFilter filter;
  std::uint64_t unknown_label_count = 0;
};

// The value returned for a node: the record's fields, with label names in ascending label-id order.
struct NamedNodeRecord {
  NodeId id = 0;
  std::vector<std::string> labels;
  std::string key;
  PropMap props;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  float weight = 0.0f;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  friend bool operator==(const NamedNodeRecord&, const NamedNodeRecord&) = default;
};

// The value returned for an edge: the record's fields with its label's name.
struct NamedEdgeRecord {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
  PropMap props;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  friend bool operator==(const NamedEdgeRecord&, const NamedEdgeRecord&) = default;
};

// The node label id bound to `name`, or none for a well-formed name the catalog does not know. A name that
// breaks the label-name rules is that rule's InvalidOperation error, never "unknown".
Result<std::optional<LabelId>> node_label_id_lookup(const LabelCatalog& catalog, std::string_view name);

// No filter: AllNodes. Otherwise the names are checked as one node's label list (valid, one to ten,
// distinct; the first failure is returned), then looked up in request order. No known name, or mode All
// with any unknown name, gives NoNodes: no node carries a label that does not exist. Otherwise Labels over
// the known ids (ascending), unknown names simply left out under mode Any.
Result<NodeLabelFilterResolution> resolve_node_label_filter(const LabelCatalog& catalog,
                                                            const std::optional<NodeLabelFilter>& filter);

// Takes the record over. Fails with InvalidOperation "node record {id} references missing node label_id
// {label}" for the first label id the catalog cannot name.
Result<NamedNodeRecord> node_record_materialize(NodeRecord&& record, const LabelCatalog& catalog);

// As node_record_materialize, after checking that the record carries `label_id` (the label it was found
// under); otherwise InvalidOperation "node record {id} resolved by label_id {label} but found
// NodeLabelSet([..])".
Result<NamedNodeRecord> node_record_materialize_if_labeled(NodeRecord&& record, LabelId label_id,
                                                           const LabelCatalog& catalog);

// Takes the record over. Fails with InvalidOperation "edge record {id} references missing edge-label
// label_id {label}" when the catalog cannot name its label.
Result<NamedEdgeRecord> edge_record_materialize(EdgeRecord&& record, const LabelCatalog& catalog);

// The record named by the label it was looked up under, without a catalog lookup. A record whose label id
// differs from `expected_label_id` fails with InvalidOperation "edge record {id} resolved by edge label
// '{name}' expected label_id {expected} but found {actual}".
Result<NamedEdgeRecord> named_edge_record_for_label(EdgeRecord&& record, LabelId expected_label_id,
                                                    std::string label_name);

// named_edge_record_for_label over a run, in order. The first failure is the result; the records after it
// are dropped and no value is returned.
Result<std::vector<NamedEdgeRecord>> collect_edges_with_label_name(std::vector<EdgeRecord>&& records,
                                                                   LabelId expected_label_id,
                                                                   std::string_view label_name);

}  // namespace velvaroot
