// Node selection over merged sources for the write path: the live nodes that carry a label, candidate
// nodes narrowed down by their newest metadata (label, age, weight), and the currently valid edges of a
// node that a deletion takes with it.
//
// A WriteSources names the sources of one snapshot: an active memtable, the frozen memtables and the
// segments, newest first, at one read sequence. On the coordinator, live_write_sources gives the engine's
// current ones, which hold every committed write. Lookups take each memtable's read lock for the call only
// and fail with the error of a failed segment read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

struct EngineRuntime;

struct WriteSources {
  const Memtable* active = nullptr;
  std::span<const FlushEpoch> frozen;
  std::span<const std::shared_ptr<const SegmentReader>> segments;
  SeqNo read_seq = 0;

  SourceList list() const noexcept { return SourceList(*active, frozen, segments, read_seq); }
  // Only the active memtable: its own lookups already settle visibility.
  bool active_only() const noexcept { return frozen.empty() && segments.empty(); }
};

// The engine's current sources at its last committed sequence (coordinator thread, runtime mutex held).
WriteSources live_write_sources(const EngineRuntime& runtime) noexcept;

// The ascending, duplicate-free ids of the nodes whose newest visible version carries `label`: candidates
// from each memtable's label index and each segment's label postings (less its deleted nodes), confirmed
// against the newest metadata, since an older source may still list a node that a newer one relabelled
// or deleted.
Result<std::vector<NodeId>> label_member_ids_across_sources(const WriteSources& sources, LabelId label);

// Keeps the candidates whose newest visible version carries `label`, ascending without duplicates. With
// only an active memtable the candidates came from its own label lookup and are returned as they are.
Result<std::vector<NodeId>> confirm_label_members(const WriteSources& sources, std::vector<NodeId>&& candidates,
                                                  LabelId label);

// The conditions of an explicit prune; every given one must hold.
struct PruneConditions {
  std::optional<LabelId> label;
  // updated_at strictly before this (milliseconds since the epoch).
  std::optional<std::int64_t> updated_before;
  // weight at most this.
  std::optional<float> max_weight;
};

// The candidates, in candidate order, that are live and meet every condition.
Result<std::vector<NodeId>> select_prune_candidates(const WriteSources& sources, std::vector<NodeId>&& candidates,
                                                    const PruneConditions& conditions);

// Every live node id: the memtables' live nodes (newest first), then each segment's nodes; each id once,
// at its first appearance. Ids a newer source deleted may be among them (the metadata lookup of
// select_prune_candidates drops them).
Result<std::vector<NodeId>> all_node_id_candidates(const WriteSources& sources);

// The edges incident to `node`, in either direction, whose newest version is live and valid at `now_ms`
// (valid_from <= now < valid_to), ascending by id. Edges leading to a node that is already gone are
// included: deleting them leaves nothing dangling.
Result<std::vector<EdgeId>> current_incident_edge_ids(const WriteSources& sources, NodeId node, std::int64_t now_ms);

}  // namespace velvaroot
