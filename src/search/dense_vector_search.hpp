// Dense top-k vector search over one admitted read view: memtables, segments without a usable HNSW graph
// (scanned row by row) and segments with one (searched through the graph with a growing candidate budget,
// then checked by a threshold scan so that a node the graph missed still ranks where it belongs).
//
// Runs on the caller's thread (no coordinator), reading only through the view; the per-segment graph
// searches and threshold scans run on the CPU pool when there are two or more segments. The only shared
// state it changes is a segment's graph-usable flag, cleared when its graph turns out damaged (the segment
// is then scanned exactly, in this and every later search).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

struct ReadView;

// The dense half of a vector search request.
struct DenseSearchQuery {
  // Absent: "vector_search(mode=\"dense\") requires dense_query".
  const std::vector<float>* dense_query = nullptr;
  // Already resolved against the view's node label catalogue.
  ResolvedNodeLabelFilter label_filter;
  // Absent: 128 for the graph budget. Given as 0: "vector_search ef_search must be > 0".
  std::optional<std::uint64_t> ef_search;
  std::uint64_t k = 0;
  // Null: no scope. Non-null: only these node ids can be hits (an empty set admits none).
  const IdSet* scope = nullptr;
};

// At most k hits in the hit order, among the nodes visible in `view` at `read_seq` that carry a dense
// vector, pass the label filter, are not hidden by a prune policy now and lie in the scope. Checks, in
// order (all InvalidOperation): no dense_query; k = 0 returns empty; no dense configuration ("dense vector
// search is not configured; open the database with a dense vector dimension before using dense queries");
// the query's length and values (validate_dense_vector_length); ef_search given as 0. Segment and vector
// read errors (CorruptRecord) end the search with nothing partial; a damaged graph does not.
Result<std::vector<VectorHit>> vector_search_dense(const ReadView& view, SeqNo read_seq, const DenseSearchQuery& query);

}  // namespace velvaroot
