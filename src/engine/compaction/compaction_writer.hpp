// What the two compaction writers share: everything after the record components. The full merge and the
// fast merge each write "flush.nodes" and "flush.edges" into a new container their own way and describe
// every output record; compaction_complete_output then writes the metadata, tombstone and vector
// components, builds the index components and sidecars from the descriptions, finishes "segment.core" and
// publishes the segment manifest.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/compaction/compaction_merge.hpp"

namespace velvaroot {

class PackedCoreContainer;

// The described output records, each list ascending by id.
struct CompactionOutputRecords {
  // What the container returned for NodeRecords and EdgeRecords, in that order.
  std::vector<SegmentComponentRecord> record_components;
  // When set, the record components are not in the container yet: this writes them there and returns what
  // record_components would hold (which is then empty). It runs first on the thread that writes the core
  // components, so that the work beside them (sums, statistics, the merged indexes, and the node metadata
  // of few nodes) starts with the copy of the records rather than after it. The streams must not depend on
  // it having run.
  std::function<Result<std::vector<SegmentComponentRecord>>(PackedCoreContainer&)> write_records;
  // Walked for the metadata (four times), the vector components, the planner statistics and, only when
  // they need them, the secondary sidecars, the sparse postings, the HNSW graph and the node indexes.
  CompactionNodeStream nodes;
  // Walked once for the metadata (unless its copy_metadata_rows copies them), once for the edge indexes
  // (unless they are merged from the inputs'), for the planner statistics and, only when edge declarations
  // need the list, once more to gather it.
  CompactionEdgeStream edges;
  // Edges whose degree contributions are taken off the summed deltas (the merge's edges_dropped_for_end).
  std::span<const DroppedEdge> edges_dropped_for_end;
  // The inputs hold disjoint edge ids and every edge index component: the output's edge indexes are theirs
  // merged (write_merged_edge_indexes) instead of sorted from `edges`.
  bool edge_indexes_from_inputs = false;
  // The inputs hold disjoint node ids and every node index component: the output's node indexes are theirs
  // merged (write_merged_node_indexes) instead of built from lists of every node.
  bool node_indexes_from_inputs = false;
};

// CompactionCancelled when the environment's hook says so.
Status compaction_check_cancelled(const CompactionWriterEnv& env);

// Creates the output directory with its missing parents (IoError).
Status compaction_create_output_dir(FileSystem& fs, const std::string& dir);

// `carry_degree_deltas`: the output's edges are the inputs' surviving edges with nothing pruned, so the
// inputs' degree sidecars can be summed into the output's.
Result<CompactionWriteResult> compaction_complete_output(const CompactionWriteInput& input,
                                                         PackedCoreContainer& container,
                                                         const CompactionOutputRecords& records,
                                                         bool carry_degree_deltas, const CompactionWriterEnv& env);

}  // namespace velvaroot
