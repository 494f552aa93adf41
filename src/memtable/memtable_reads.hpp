// Request and result types of the memtable's point reads (by id, by key, by triple; single and batch).
//
// For every request a memtable answers found (a live version is visible: use it, ask no older source),
// deleted (the visible version is a deletion: the record does not exist at the snapshot, ask no older
// source) or absent (nothing visible here: ask the next older source). Batch reads write found answers into
// the caller's result slots by request index and hand back the requests that are still absent, in their
// order, for the next older source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/graph_vector_selection.hpp"
#include "common/records.hpp"

namespace velvaroot {

// One id request: `index` is the request's position in the caller's own request list and must be below
// the length of the caller's results array.
struct IdRequest {
  std::size_t index = 0;
  std::uint64_t id = 0;
  friend bool operator==(const IdRequest&, const IdRequest&) = default;
};

struct TripleRequest {
  std::size_t index = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  friend bool operator==(const TripleRequest&, const TripleRequest&) = default;
};

// The core of an edge's newest version, for the write path's edge resolution.
struct LatestEdgeCore {
  NodeId from = 0;
  NodeId to = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  float weight = 0.0f;
  friend bool operator==(const LatestEdgeCore&, const LatestEdgeCore&) = default;
};

// An edge without its properties and creation time.
struct EdgeHeader {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  friend bool operator==(const EdgeHeader&, const EdgeHeader&) = default;
};

enum class NodeMetadataState : std::uint8_t { Found = 0, Deleted = 1, Absent = 2 };

// A node's state for time-range verification. Only a Found slot carries the other fields.
struct NodeMetadataSlot {
  NodeMetadataState state = NodeMetadataState::Absent;
  std::int64_t updated_at = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  friend bool operator==(const NodeMetadataSlot&, const NodeMetadataSlot&) = default;
};

// Which properties a projection copies: none, the listed names (missing names skipped, a repeated name
// yields one entry), or all.
struct PropertyProjection {
  struct None {};
  struct Keys {
    std::vector<std::string> names;
  };
  struct All {};
  std::variant<None, Keys, All> value;

  static PropertyProjection none() { return {None{}}; }
  static PropertyProjection keys(std::vector<std::string> names) { return {Keys{std::move(names)}}; }
  static PropertyProjection all() { return {All{}}; }
};

struct NodeReadProjection {
  PropertyProjection props = PropertyProjection::all();
  bool key = false;
  bool created_at = false;
  GraphVectorSelection vectors = GraphVectorSelection::None;
};

struct EdgeReadProjection {
  PropertyProjection props = PropertyProjection::all();
  bool created_at = false;
};

struct ProjectedNode {
  NodeId id = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::optional<std::string> key;
  std::optional<std::int64_t> created_at;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  PropMap props;
  friend bool operator==(const ProjectedNode&, const ProjectedNode&) = default;
};

struct ProjectedEdge {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  std::optional<std::int64_t> created_at;
  PropMap props;
  friend bool operator==(const ProjectedEdge&, const ProjectedEdge&) = default;
};

// The projected property map of `props` (shared by memtables and segments).
PropMap project_properties(const PropMap& props, const PropertyProjection& projection);
ProjectedNode project_node(const NodeRecord& record, const NodeReadProjection& projection);
ProjectedEdge project_edge(const EdgeRecord& record, const EdgeReadProjection& projection);

}  // namespace velvaroot
