// Sparse top-k vector search over one admitted read view.
//
// The sources are read newest first: the active memtable, the frozen memtables, then the segments; a node
// is scored from the newest source that holds it or deletes it. Memtable records carry their vectors;
// segments are scored through their posting lists where usable and row by row otherwise. A small scope
// (at most 2048 ids) is resolved id by id through the sources instead.
//
// Runs on the caller's thread (no coordinator). With two or more segments whose posting lists are usable,
// and none that must be scanned, their accumulations run in parallel on the CPU pool.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "memtable/memtable_export.hpp"
#include "vector/vector_hit.hpp"

namespace velvaroot {

struct ReadView;

// The most ids a scope may hold to be probed id by id.
inline constexpr std::uint64_t kSparseProbeScopeLimit = 2048;

struct SparseSearchQuery {
  // Absent: "vector_search(mode=\"sparse\") requires sparse_query". Any order; repeats and zero weights
  // are allowed (the search normalises it).
  const std::vector<SparseEntry>* sparse_query = nullptr;
  // Already resolved against the view's node label catalogue.
  ResolvedNodeLabelFilter label_filter;
  std::uint64_t k = 0;
  // Null: no scope. Non-null: only these node ids can be hits (an empty set admits none).
  const IdSet* scope = nullptr;
};

// At most k hits (scores above 0) in the hit order. Checks in order: no query; k = 0 returns empty; the
// query's normalisation errors; a query that normalises to nothing returns empty. Damaged posting files
// never fail the search (the segment is scanned instead); other read errors end it with nothing partial.
Result<std::vector<VectorHit>> vector_search_sparse(const ReadView& view, SeqNo read_seq,
                                                    const SparseSearchQuery& query);

}  // namespace velvaroot
