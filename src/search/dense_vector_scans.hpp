// The building blocks of dense vector search over a read view: resolving a batch of node ids to their newest
// visible versions and scoring them, the exact scan of one segment, and the threshold scan that checks the
// segments whose graph search did not cover all their points.
//
// All of them only read. Memtables are read under their own read locks, one at a time; segments without
// locks. Vectors are scored in place in the mapped blobs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

struct ReadView;
class SegmentReader;
struct CompiledPrunePolicy;

// What every dense scoring step needs: the query, its norm (cosine only) and metric, the label filter and
// the prune matcher (empty: nothing hidden).
struct DenseScoring {
  std::span<const float> query;
  float query_norm = 0.0f;
  std::uint8_t metric = 0;
  const ResolvedNodeLabelFilter* label_filter = nullptr;
  std::span<const CompiledPrunePolicy> prune;
};

// The hits of `ids` in the hit order: each id is resolved against the view's sources newest first (active
// memtable, frozen memtables, segments); a deleted node, one failing the filter, hidden by a policy or whose
// newest version has no dense vector gives no hit. Segment read errors (CorruptRecord) end the batch.
Result<std::vector<VectorHit>> score_dense_candidates(const ReadView& view, SeqNo read_seq,
                                                      std::span<const NodeId> ids, const DenseScoring& scoring);

// The hits of one segment in row order, skipping rows the segment deletes, ids in `shadow`, ids outside the
// scope (null: no scope), rows without a dense vector, and nodes the filter or a policy rejects.
Result<std::vector<VectorHit>> exact_scan_dense_segment(const SegmentReader& segment, const IdSet& shadow,
                                                        const IdSet* scope, const DenseScoring& scoring);

// Adds a segment's deleted node ids and every node id it stores to `shadow`.
Status extend_dense_shadow_with_segment(const SegmentReader& segment, IdSet& shadow);

// One segment of the graph phase and the bound the threshold scan tests its points against.
struct DenseThresholdBound {
  float score = 0.0f;
  NodeId node_id = 0;
};

// For each segment in `segments` (graph segments not settled by their search), the node ids of its points
// whose score would rank before `bound` in the hit order, each sorted in the hit order and restricted to the
// scope; returns, in list order, the ids not yet in `decided`, adding them to it. Looks at neither deletions
// nor labels nor policies: the caller scores the ids with score_dense_candidates.
Result<std::vector<NodeId>> dense_threshold_scan(std::span<const SegmentReader* const> segments,
                                                 const DenseScoring& scoring, DenseThresholdBound bound,
                                                 IdSet& decided, const IdSet* scope);

}  // namespace velvaroot
