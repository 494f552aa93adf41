// The vector search entry: dense, sparse and hybrid top-k queries over one admitted read view, with an
// optional node label filter and an optional traversal scope.
//
// The entry resolves the filters, builds the scope set once (a hash set of the node ids a traversal
// reaches), dispatches by mode and, for a hybrid query with both a dense and a sparse query, runs the two
// searches as one fork-join pair on the CPU pool, asks each for 2k candidates and fuses their lists.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable_export.hpp"
#include "vector/vector_hit.hpp"
#include "search/vector_search_types.hpp"

namespace velvaroot {

class Database;

struct VectorSearchRequest {
  VectorSearchMode mode = VectorSearchMode::Dense;
  // 0 is allowed: after the checks that precede it in each mode it yields no hit.
  std::uint64_t k = 0;
  std::optional<std::vector<float>> dense_query;
  // Any order; repeats and zero weights are allowed (the sparse search normalises it).
  std::optional<std::vector<SparseEntry>> sparse_query;
  std::optional<NodeLabelFilter> label_filter;
  std::optional<std::uint64_t> ef_search;
  std::optional<VectorSearchScope> scope;
  // Used by the hybrid fusion only; neither range nor finiteness is checked.
  std::optional<float> dense_weight;
  std::optional<float> sparse_weight;
  // Absent: WeightedRank.
  std::optional<VectorFusionMode> fusion_mode;
};

// The node ids the scope's traversal reaches from its start node (included) within max_depth hops; empty
// when the start node is absent or hidden by a prune policy. `edge_labels` as run_traversal takes them.
Result<IdSet> vector_search_scope_nodes(const ReadView& view, SeqNo read_seq, const VectorSearchScope& scope,
                                        std::optional<std::span<const LabelId>> edge_labels);

// The search on an already admitted view.
Result<std::vector<VectorHit>> vector_search_in_view(const ReadView& view, SeqNo read_seq,
                                                     const VectorSearchRequest& request);

// The search under one admitted read of `db`, ended on every path.
Result<std::vector<VectorHit>> vector_search(Database& db, const VectorSearchRequest& request);

}  // namespace velvaroot
