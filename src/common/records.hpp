// Node and edge records and node label sets: the shapes in which nodes and edges travel through the
// write path, the log, memtables, segments and reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"

namespace velvaroot {

using NodeId = std::uint64_t;
using EdgeId = std::uint64_t;
using LabelId = std::uint32_t;
using SeqNo = std::uint64_t;

// The snapshot that selects the newest state everywhere.
inline constexpr SeqNo kLatestSeq = ~SeqNo{0};
// Labels per node: a system-wide limit.
inline constexpr std::size_t kMaxNodeLabels = 10;
// Node keys are logged with a 16-bit length.
inline constexpr std::size_t kMaxNodeKeyBytes = 65535;

// Declared in common/label_names.hpp.
class NodeLabelTokenAllocator;
struct CheckedNodeLabelNames;

// One to ten node label tokens, strictly ascending, zero-filled after `count`. A plain value: no
// allocation, copied bit for bit. Token 0 is reserved and never a label. The checked constructors
// below are the only way to a non-empty set, so every set in the engine keeps these rules; decoders of
// stored bytes build through `from_ids` and turn its refusal into their own corruption error.
//
// A default-constructed set is empty (count 0). It is not a valid node label set; it exists so that
// records and slots can be default-constructed before they are filled.
class NodeLabelSet {
 public:
  NodeLabelSet() = default;

  // Sorts the ids and checks them: at least one, at most kMaxNodeLabels, no 0, no duplicate. Failures
  // are InvalidOperation and build nothing.
  static Result<NodeLabelSet> from_ids(std::span<const LabelId> ids);
  // The same over an owned list, which is consumed.
  static Result<NodeLabelSet> from_id_vec(std::vector<LabelId>&& ids);
  // The same over the ids of `ids` that differ from `removed` (taking one label off a node); removing
  // the only label fails with "at least one label".
  static Result<NodeLabelSet> without_label(std::span<const LabelId> ids, LabelId removed);
  // One set per list of checked names, in input order. Each distinct name is resolved once per call
  // through `allocator` (the write request's label plan), which answers its committed id or allocates
  // one within the request. The first failure, of the allocator or of a set, ends the call.
  static Result<std::vector<NodeLabelSet>> from_tokens(NodeLabelTokenAllocator& allocator,
                                                       std::span<const CheckedNodeLabelNames> lists);

  std::uint8_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const LabelId* begin() const noexcept { return ids_.data(); }
  const LabelId* end() const noexcept { return ids_.data() + count_; }
  std::span<const LabelId> ids() const noexcept { return {ids_.data(), count_}; }
  LabelId operator[](std::size_t i) const noexcept { return ids_[i]; }
  const std::array<LabelId, kMaxNodeLabels>& raw() const noexcept { return ids_; }

  // Binary search over the labels.
  bool contains(LabelId id) const noexcept;

  // Diagnostic form: NodeLabelSet([3, 7]).
  std::string debug_repr() const;

  friend bool operator==(const NodeLabelSet&, const NodeLabelSet&) = default;

 private:
  friend struct NodeLabelSetAccess;
  std::array<LabelId, kMaxNodeLabels> ids_{};
  std::uint8_t count_ = 0;
};

struct SparseEntry {
  std::uint32_t dim = 0;
  float value = 0.0f;
  friend bool operator==(const SparseEntry&, const SparseEntry&) = default;
};

// One version of a node.
struct NodeRecord {
  NodeId id = 0;
  NodeLabelSet labels;
  std::string key;  // UTF-8, at most kMaxNodeKeyBytes
  PropMap props;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Engine sequence of the write that made this version; 0 until applied to a memtable (the log does
  // not carry it). Transaction conflict checks compare it.
  SeqNo seq = 0;
  float weight = 0.0f;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// One version of an edge.
struct EdgeRecord {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  PropMap props;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  SeqNo seq = 0;

  friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// ---------------------------------------------------------------------------------------------------
// Seam to the read path. The common layer cannot include it, so it states here the least it needs;
// the read view's source list provides it.

// The source list's answer for one requested node id at a read sequence. Only a Found answer
// carries the other fields (the node's newest version as of that sequence).
enum class SourceNodeState : std::uint8_t {
  Found = 0,
  Deleted = 1,  // a tombstone in a newer source hides every older version
  Absent = 2,   // no source knows the id
};

struct SourceNodeMetadata {
  SourceNodeState state = SourceNodeState::Absent;
  std::int64_t updated_at = 0;  // milliseconds since the Unix epoch
  NodeLabelSet labels;
  float weight = 0.0f;
  friend bool operator==(const SourceNodeMetadata&, const SourceNodeMetadata&) = default;
};

// The node metadata lookup of a read view's source list (active memtable, immutable memtables, then
// segments, newest first). Implemented by the read path.
class NodeMetadataSource {
 public:
  // Exactly one slot per requested id, in request order, as of `read_seq`; an id settled by a newer
  // source is not looked up in older ones. A failed segment read is returned as its EngineError.
  virtual Result<std::vector<SourceNodeMetadata>> node_metadata_by_ids(std::span<const NodeId> ids,
                                                                       SeqNo read_seq) const = 0;

 protected:
  ~NodeMetadataSource() = default;
};

// ---------------------------------------------------------------------------------------------------
// Label filters and time-range candidates.

enum class LabelFilterMode : std::uint8_t { Any, All };

// The label constraint of a node read after its names were resolved to ids.
struct ResolvedNodeLabelFilter {
  enum class Kind : std::uint8_t {
    AllNodes,  // no constraint
    NoNodes,   // nothing can match (e.g. every named label is unknown)
    Labels,    // `mode` over `labels`
  };
  Kind kind = Kind::AllNodes;
  LabelFilterMode mode = LabelFilterMode::Any;
  NodeLabelSet labels;

  static ResolvedNodeLabelFilter all_nodes() noexcept { return {}; }
  static ResolvedNodeLabelFilter no_nodes() noexcept { return {Kind::NoNodes, LabelFilterMode::Any, {}}; }
  static ResolvedNodeLabelFilter of_labels(LabelFilterMode mode, NodeLabelSet labels) noexcept {
    return {Kind::Labels, mode, labels};
  }
};

// All: every filter label is on the node. Any: at least one is.
bool node_label_filter_matches(const ResolvedNodeLabelFilter& filter, const NodeLabelSet& labels) noexcept;

// Checks candidates from a time index against the nodes' current metadata: returns, ascending and
// without duplicates, the ids found at `read_seq` whose labels contain `label_id` and whose updated_at
// lies in [from_ms, to_ms] (both inclusive). Deleted and absent ids are dropped. The candidate list is
// consumed (its storage becomes the result). A lookup failure is returned unchanged.
Result<std::vector<NodeId>> verify_node_time_range_candidates(const NodeMetadataSource& source, SeqNo read_seq,
                                                              std::vector<NodeId>&& candidates, LabelId label_id,
                                                              std::int64_t from_ms, std::int64_t to_ms);

}  // namespace velvaroot
