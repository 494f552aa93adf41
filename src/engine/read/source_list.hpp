// The merged point reads of one snapshot: by id, by key and by edge triple, over the active memtable, the
// frozen memtables and the segments of a read view, at one read sequence.
//
// Sources are consulted newest first: the active memtable, the frozen memtables, then the segments. A source
// settles an id when it holds a version visible at the read sequence (the record) or a deletion of it (a
// memtable deletion, a segment tombstone); a settled id is never looked up in an older source, so an older
// version can never reappear from under a newer deletion. A segment's tombstones are consulted before its
// records, so a segment holding both for one id reports it deleted.
//
// A SourceList borrows everything and owns nothing: the caller keeps the view (or, on the coordinator
// thread, the engine state) alive for the lookup. Lookups run on the caller's thread and take no lock of
// their own; each memtable call takes that memtable's read lock for the call only. A failed segment read
// ends the whole lookup with its error and no partial result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "engine/read/projected_lookups.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_reads.hpp"
#include "segment/index_component_readers.hpp"

namespace velvaroot {

class Memtable;
class SegmentReader;
struct NodeRowView;

// A lookup of the node holding `key` (compared byte for byte) under the node label `label_id`.
struct NodeKeyRequest {
  LabelId label_id = 0;
  std::string key;
};

// What a write needs to know of the node found holding a key.
struct NodeKeyHolding {
  NodeId id = 0;
  std::int64_t created_at = 0;
  NodeLabelSet labels;
};

class SourceList final : public NodeMetadataSource {
 public:
  // `frozen` and `segments` newest first, as a read view keeps them.
  SourceList(const Memtable& active, std::span<const FlushEpoch> frozen,
             std::span<const std::shared_ptr<const SegmentReader>> segments, SeqNo read_seq) noexcept
      : active_(&active), frozen_(frozen), segments_(segments), read_seq_(read_seq) {}

  // Over the view's sources at `read_seq`, the sequence published with the view. The view must outlive the
  // list.
  static SourceList of_view(const ReadView& view, SeqNo read_seq) noexcept;

  SeqNo read_seq() const noexcept { return read_seq_; }
  const Memtable& active() const noexcept { return *active_; }
  std::span<const FlushEpoch> frozen() const noexcept { return frozen_; }
  std::span<const std::shared_ptr<const SegmentReader>> segments() const noexcept { return segments_; }

  // ---- By id. One answer per requested id, in request order; repeats allowed and each filled alike. An
  // empty request touches no source. Record lookups answer none both for deleted and for unknown ids.

  Result<std::vector<NodeMetadataSlot>> node_metadata_by_ids(std::span<const NodeId> ids) const;
  Result<std::vector<std::optional<NodeRecord>>> nodes_by_ids(std::span<const NodeId> ids) const;
  Result<std::vector<std::optional<EdgeRecord>>> edges_by_ids(std::span<const EdgeId> ids) const;
  Result<std::optional<NodeRecord>> node_by_id(NodeId id) const;
  Result<std::optional<EdgeRecord>> edge_by_id(EdgeId id) const;

  // Every id some source marks deleted as of the read sequence, whatever newer sources hold for it.
  IdSet collect_deleted_node_ids() const;
  IdSet collect_deleted_edge_ids() const;

  // ---- Projected, by id (projected_lookups.cpp). The same merge as above with one light value per id: the
  // projection is handed unchanged to every source, so each reads only what the caller needs. An empty slot
  // is a deleted or unknown id.

  Result<std::vector<std::optional<ProjectedNode>>> project_nodes_by_ids(std::span<const NodeId> ids,
                                                                         const NodeRecordProjection& projection) const;
  // The same merge handing each found id's newest version to a callback instead of a slot: a memtable's
  // version as projected, a segment's row as a view of its bytes (valid while the view is), each with the
  // id's index in `ids`. Deleted and unknown ids reach neither. Memtable versions come first, then the
  // segments' rows, each in no particular order; an error of a callback ends the lookup with it.
  Status visit_nodes_by_ids(std::span<const NodeId> ids, const NodeRecordProjection& projection,
                            FunctionRef<Status(std::size_t, const ProjectedNode&)> memtable_version,
                            FunctionRef<Status(std::size_t, const NodeRowView&)> segment_row) const;
  Result<std::vector<std::optional<ProjectedEdge>>> project_edges_by_ids(std::span<const EdgeId> ids,
                                                                         const EdgeRecordProjection& projection) const;
  // Never decodes an edge record or its properties.
  Result<std::vector<std::optional<EdgeMetadata>>> edge_metadata_by_ids(std::span<const EdgeId> ids) const;

  // ---- Adjacency (merged_iteration.cpp).

  // The ids of the edges incident to `nodes` (any order, repeats allowed) in `direction`, under one of
  // `labels` when given (sorted), merged over every source: an older source's listing counts only when no
  // newer source knows the edge, so a moved, relabelled or deleted edge is answered by its newest version.
  // Ascending and distinct, at most `limit` of them (0 gives none): a caller that must tell "more than n"
  // asks for n + 1. The limit bounds the walk, never an allocation. Ids only: endpoint visibility and
  // validity are the caller's checks.
  Result<std::vector<EdgeId>> incident_edges_of_nodes(std::span<const NodeId> nodes, Direction direction,
                                                      const std::optional<std::vector<LabelId>>& labels,
                                                      std::uint64_t limit) const;

  // ---- By key and by triple.

  // One optional record per request, in request order. Hits from sources older than the active memtable
  // are verified against the node's latest visible record (labels and key), so a node deleted, re-keyed or
  // relabelled in a newer source is not found under its old key.
  Result<std::vector<std::optional<NodeRecord>>> nodes_by_keys(std::span<const NodeKeyRequest> requests) const;
  // The same lookup answering only the id of the node found for each request.
  Result<std::vector<std::optional<NodeId>>> project_nodes_by_keys(std::span<const NodeKeyRequest> requests) const;
  // The same lookup answering what a write needs of the node holding each key (its id, created_at and
  // labels), without copying records out of the memtables.
  Result<std::vector<std::optional<NodeKeyHolding>>> node_holdings_by_keys(
      std::span<const NodeKeyRequest> requests) const;
  // A memtable that knows the triple decides; an edge it names that a newer memtable deleted gives none.
  // In segments the single form answers the triple's newest live edge (highest id first, newest segment
  // first, skipping edges deleted in their own or a newer source); the batch form, used where edges are
  // unique per triple, takes the highest id of the first segment holding the triple.
  Result<std::optional<EdgeRecord>> edge_by_triple(NodeId from, NodeId to, LabelId label_id) const;
  Result<std::vector<std::optional<EdgeRecord>>> edges_by_triples(std::span<const EdgeTripleKey> requests) const;
  // True when the edge is deleted as of the read sequence in any memtable or in the tombstones of one of the
  // first `newer_segments` segments (at most the segment count).
  bool edge_deleted_in_newer_sources(EdgeId id, std::size_t newer_segments) const;

  // NodeMetadataSource: the same sources at `read_seq`, with NodeMetadataSlot's states mapped one to one.
  Result<std::vector<SourceNodeMetadata>> node_metadata_by_ids(std::span<const NodeId> ids,
                                                               SeqNo read_seq) const override;

 private:
  bool node_deleted_in_memtables_before(NodeId id, std::size_t frozen_count) const;
  // The lookup of nodes_by_keys, handing each found record to `found` with its request index, at most
  // once per request and in no particular order; a record from the active memtable is lent under its
  // read lock.
  Status visit_nodes_by_keys(std::span<const NodeKeyRequest> requests,
                             FunctionRef<void(std::size_t, const NodeRecord&)> found) const;
  bool edge_deleted_in_memtables_before(EdgeId id, std::size_t frozen_count) const;

  const Memtable* active_;
  std::span<const FlushEpoch> frozen_;
  std::span<const std::shared_ptr<const SegmentReader>> segments_;
  SeqNo read_seq_;
};

// Sorted ascending with repeats removed; lists of fewer than two ids come back unchanged.
std::vector<std::uint64_t> ids_sort_dedup(std::vector<std::uint64_t> ids);

}  // namespace velvaroot
