// Node scans for queries that no index serves: every segment's node rows are walked in id order and the
// query is tested on each row's bytes in place (labels and prune policies on the metadata row, the filter on
// the metadata and then on just the record fields it reads), so a scan costs one pass over the rows rather
// than one lookup per candidate id. The memtables' candidates come from their label lists (every live node
// for a full scan) and are verified as any other candidate is.
//
// Visibility is that of the merged point reads: a row that passes is kept only when no newer source settles
// its id, that is when no tombstone of its own or a newer segment names it, no newer segment holds a row for
// it (a newer segment is searched only when the id lies within its id span) and no memtable holds a version
// or a deletion of it at the read sequence (asked in batches, and only of memtables that hold any node). A
// row that fails needs no such check: the newest version, wherever it lies, is tested by its own source.
//
// Pages come out ascending and stop at limit + 1 accepted ids; the segments' walks are merged lazily, so a
// short page reads only as far as its ids reach in each segment.
#pragma once

#include <span>

#include "common/records.hpp"
#include "engine/read/read_pruning.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {

// The page of `query` over the nodes carrying at least one of `labels`, or over every node when `labels` is
// empty, ascending from the query's `after`. The query itself (its labels, ids, keys, filter) and the prune
// policies are tested on each node as verify_node_candidates tests them. Records are loaded when asked.
// A failed segment read or a record that cannot be read ends the scan with its error.
Result<NodeQueryPage> scan_node_query_page(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                           std::span<const LabelId> labels, bool records,
                                           std::span<const CompiledPrunePolicy> policies);

}  // namespace velvaroot
