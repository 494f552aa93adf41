// Building one new segment's planner statistics from the records written into it.
//
// Two entry points share one core. A flush has every node's property map in memory and examines all of
// them. A compaction must decode property maps from the source segments' stored records, so it examines
// at most the first 1024 nodes and 4 MiB of records; the label, timestamp, adjacency and id-sample
// sections still cover every node and edge. Nodes and edges are visited in the order given (a flush sorts
// by id first; a compaction passes the output segment's order): that order decides which values fill the
// bounded per-property structures first.
//
// Everything is private to one build and bounded: 1024 sketch keys per label, 4096 distinct hashes and
// 4096 numeric keys per tracked property, 256 general properties per label, 32 top values and hubs, 64
// buckets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

// The sections a build produces; the index sections are added by planner_stats_assemble.
struct PlannerStatsCollection {
  std::vector<NodeLabelPlannerStats> node_label_stats;
  std::vector<TimestampPlannerStats> timestamp_stats;
  std::vector<PropertyPlannerStats> property_stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  std::vector<std::uint64_t> node_id_sample;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t general_property_sampled_node_count = 0;
  std::uint64_t general_property_sampled_raw_bytes = 0;
  bool truncated = false;
  bool general_property_stats_complete = true;
  bool general_property_budget_exhausted = false;
};

// ---- Section builders, shared with the refresh of an existing segment ------------------------------

struct PlannerStatsLabelAccumulator {
  std::uint64_t node_count = 0;
  NodeId min_node_id = 0;
  NodeId max_node_id = 0;
  std::int64_t min_updated_at = 0;
  std::int64_t max_updated_at = 0;
  std::vector<std::int64_t> updated_at;
};
using PlannerStatsLabelAccumulators = std::map<LabelId, PlannerStatsLabelAccumulator>;

// Node id -> edge count, saturating at UINT32_MAX, in one open-addressed table (linear probing, at most
// three quarters full, so no larger than a node-based hash map). Every edge bumps four of these, so a bump
// must not allocate a node per new id. A slot whose count is zero is empty (a stored count is at least 1),
// so every node id, 0 and UINT64_MAX included, is a valid key.
class PlannerStatsNodeCounts {
 public:
  struct Slot {
    NodeId node = 0;
    std::uint32_t count = 0;
  };

  void bump(NodeId node);
  // Asks for the cache line of the slot where `node`'s search starts, ahead of its bump.
  void prefetch(NodeId node) const noexcept;
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Every (node, count) pair, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.count != 0) f(s.node, s.count);
    }
  }

 private:
  void grow();
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// (direction, edge label or none for all labels) -> node id -> edge count. The key order is the order of
// the adjacency section: Outgoing first, the all-labels entry before labelled ones. The section's figures
// (sorted counts, hubs ordered by count then id) do not depend on the order in which the nodes are visited.
using PlannerStatsFanoutKey = std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>;
using PlannerStatsFanout = std::map<PlannerStatsFanoutKey, PlannerStatsNodeCounts>;

void planner_stats_add_node(PlannerStatsLabelAccumulators& labels, NodeId id, std::span<const LabelId> label_ids,
                            std::int64_t updated_at);
void planner_stats_add_edge(PlannerStatsFanout& fanout, NodeId from, NodeId to, LabelId label_id);

// Sorts each label's update times (so it runs before the label section) and builds the histograms.
std::vector<TimestampPlannerStats> planner_stats_timestamp_section(PlannerStatsLabelAccumulators& labels);
std::vector<NodeLabelPlannerStats> planner_stats_label_section(const PlannerStatsLabelAccumulators& labels);
std::vector<AdjacencyPlannerStats> planner_stats_adjacency_section(const PlannerStatsFanout& fanout);
// min(n, 64) equi-depth buckets over n sorted keys; bucket i ends at position ceil(i*n/k).
std::vector<RangeBucket> planner_stats_range_buckets(std::span<const PlannerStatsKey> sorted_keys);
// All ids when there are at most 1024, else 1024 evenly spaced ones (first and last included).
std::vector<std::uint64_t> planner_stats_node_id_sample(std::vector<NodeId> ids);

// ---- Entry points ----------------------------------------------------------------------------------

// A flush: every node examined. Cannot fail.
PlannerStatsCollection planner_stats_build_flush(std::span<const NodeRecord> nodes, std::span<const EdgeRecord> edges,
                                                 std::span<const SecondaryIndexManifestEntry> declarations);
// The same over records held elsewhere (a frozen memtable's, in place).
PlannerStatsCollection planner_stats_build_flush(std::span<const NodeRecord* const> nodes,
                                                 std::span<const EdgeRecord* const> edges,
                                                 std::span<const SecondaryIndexManifestEntry> declarations);

// One node of a compaction's output, with where its stored record lies in its source segment.
struct PlannerStatsCompactionNode {
  NodeId id = 0;
  NodeLabelSet labels;
  std::int64_t updated_at = 0;
  // The source segment's whole node record data (SegmentReader::node_records_payload); the record starts
  // at `record_offset` inside it and is `record_size` bytes long.
  std::span<const std::uint8_t> source_records;
  std::uint64_t record_offset = 0;
  std::uint32_t record_size = 0;
};
// One edge of a compaction's output: only its endpoints and label count.
struct PlannerStatsEdgeEnds {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
};

// A compaction: properties from a bounded sample of stored records. A stored record that does not decode
// fails the whole job with CorruptRecord ("node {} record has invalid label count {}", ...) or
// SerializationError ("decode node {} props: {}"); the caller then writes no statistics.
Result<PlannerStatsCollection> planner_stats_collect_job(std::span<const PlannerStatsCompactionNode> nodes,
                                                         std::span<const PlannerStatsEdgeEnds> edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations);

// Calls add(edge) for every edge of the output; an error ends the collection with it. The collection calls
// it twice, side by side on the CPU pool, and the node feed beside them: feeds must allow that.
using PlannerStatsEdgeFeed = FunctionRef<Status(FunctionRef<void(const PlannerStatsEdgeEnds&)> add)>;
// The same with the edges fed one by one, for an output whose edges are not held as one list.
Result<PlannerStatsCollection> planner_stats_collect_job(std::span<const PlannerStatsCompactionNode> nodes,
                                                         PlannerStatsEdgeFeed edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations);
// Calls add(node) for every node of the output in output order; an error, its own or add's, ends the
// collection with it.
using PlannerStatsNodeFeed = FunctionRef<Status(FunctionRef<Status(const PlannerStatsCompactionNode&)> add)>;
// The same with the nodes fed one by one as well: only the sampled nodes' properties are held.
Result<PlannerStatsCollection> planner_stats_collect_job(PlannerStatsNodeFeed nodes, PlannerStatsEdgeFeed edges,
                                                         std::span<const SecondaryIndexManifestEntry> declarations);

// The whole record: format version 2, built_at_ms 0, the Ready declarations (ascending index id) with
// their hash, the collection's sections and the index sections as given.
SegmentPlannerStatsV1 planner_stats_assemble(std::uint64_t segment_id, PlannerStatsBuildKind build_kind,
                                             std::span<const SecondaryIndexManifestEntry> declarations,
                                             PlannerStatsCollection collection,
                                             std::vector<EqualityIndexPlannerStats> equality_index_stats,
                                             std::vector<RangeIndexPlannerStats> range_index_stats,
                                             std::vector<CompoundIndexPlannerStats> compound_index_stats);

}  // namespace velvaroot
