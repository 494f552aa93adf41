// The full merge's choice of winners.
//
// Every metadata row of every input is decoded once and reduced to (id, source position, row); sorting
// those triples puts each id's newest version (the lowest source position) first, whatever order the ids
// have inside a segment. Only the first version of an id decides its fate: a deleted or pruned newest
// version hides every older one. The winners' rows are decoded a second time to fill the result, which
// keeps the working list at 24 bytes per stored row instead of a whole decoded row.
#include "engine/compaction/compaction_merge.hpp"

#include <algorithm>
#include <tuple>

#include "common/clock.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/read/read_pruning.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Lists grow from here; no input count sizes an allocation up front.
constexpr std::size_t kMaxInitialReserve = std::size_t{1} << 16;

struct RowRef {
  std::uint64_t id = 0;
  std::uint64_t source_position = 0;
  std::uint64_t row = 0;
  friend bool operator<(const RowRef& a, const RowRef& b) noexcept {
    return std::tie(a.id, a.source_position, a.row) < std::tie(b.id, b.source_position, b.row);
  }
};

std::uint64_t row_count_of(PayloadBytes payload) noexcept {
  return payload.size() < 8 ? 0 : load_le<std::uint64_t>(payload.data());
}

}  // namespace

Result<NodeWinner> node_winner_of_row(const NodeMetadataRow& meta, PayloadBytes vectors,
                                      std::uint64_t source_position, std::uint64_t row) {
  NodeWinner w;
  w.node_id = meta.id;
  w.source_position = source_position;
  w.record_offset = meta.record_offset;
  w.record_length = meta.record_length;
  w.updated_at = meta.updated_at;
  w.labels = meta.labels;
  w.weight = meta.weight;
  w.key_length = meta.key_length;
  w.seq = meta.seq;
  if (!vectors.empty()) {
    auto v = node_vector_metadata_row(vectors, row);
    if (!v) return fail(std::move(v.error()));
    if ((v->flags & kNodeVectorDenseFlag) != 0) {
      w.dense_offset = v->dense_offset;
      w.dense_length = v->dense_count;
    }
    if ((v->flags & kNodeVectorSparseFlag) != 0) {
      w.sparse_offset = v->sparse_offset;
      w.sparse_length = v->sparse_count;
    }
  }
  return w;
}

NodeMetadataRow metadata_row_of(const NodeWinner& w, std::uint64_t record_offset) {
  NodeMetadataRow row;
  row.id = w.node_id;
  row.record_offset = record_offset;
  row.updated_at = w.updated_at;
  row.seq = w.seq;
  row.record_length = w.record_length;
  row.labels = w.labels;
  row.weight = w.weight;
  row.key_length = w.key_length;
  return row;
}

namespace {

// Decodes node metadata row `row` of `segment` (and its vector row) into a winner.
Result<NodeWinner> node_winner_at(const SegmentReader& segment, const NodeMetadataTable& table,
                                  std::uint64_t source_position, std::uint64_t row) {
  auto meta = NodeMetadataTable::row(segment.node_metadata_payload(), table, row);
  if (!meta) return fail(std::move(meta.error()));
  return node_winner_of_row(*meta, segment.node_vector_metadata_payload(), source_position, row);
}

bool sorted_contains(std::span<const NodeId> ids, NodeId id) noexcept {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

Result<CompactionMergeResult> compaction_merge_with_pruning(CompactionSegments segments,
                                                            std::span<const ResolvedPrunePolicy> policies,
                                                            const IdSet& deleted_node_ids,
                                                            const IdSet& deleted_edge_ids,
                                                            const CompactionNodeHeldNewer& held_newer) {
  return compaction_merge_with_pruning(segments, policies, deleted_node_ids, deleted_edge_ids, now_millis_i64(),
                                       held_newer);
}

Result<CompactionMergeResult> compaction_merge_with_pruning(CompactionSegments segments,
                                                            std::span<const ResolvedPrunePolicy> policies,
                                                            const IdSet& deleted_node_ids,
                                                            const IdSet& deleted_edge_ids, std::int64_t now_ms,
                                                            const CompactionNodeHeldNewer& held_newer) {
  // The read path's compiler, so a compaction drops exactly the nodes reads hide at the same clock reading.
  const std::vector<CompiledPrunePolicy> compiled = compile_prune_policy_list(policies, now_ms);
  CompactionMergeResult result;

  // ---- Nodes: every row decoded (a corrupt shadowed row still fails the merge), then the newest wins.
  std::vector<std::optional<NodeMetadataTable>> tables(segments.size());
  std::vector<RowRef> refs;
  std::uint64_t total_rows = 0;
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const SegmentReader& segment = *segments[p];
    const PayloadBytes payload = segment.node_metadata_payload();
    if (row_count_of(payload) == 0) continue;
    auto table = NodeMetadataTable::parse(payload);
    if (!table) return fail(std::move(table.error()));
    if (!*table) continue;
    tables[p] = **table;
    total_rows += (*table)->row_count;
  }
  refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_rows, kMaxInitialReserve)));
  for (std::size_t p = 0; p < segments.size(); ++p) {
    if (!tables[p]) continue;
    for (std::uint64_t r = 0; r < tables[p]->row_count; ++r) {
      auto w = node_winner_at(*segments[p], *tables[p], p, r);
      if (!w) return fail(std::move(w.error()));
      refs.push_back(RowRef{w->node_id, p, r});
    }
  }
  std::sort(refs.begin(), refs.end());
  result.node_winners.reserve(std::min(refs.size(), kMaxInitialReserve));
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0 && refs[i].id == refs[i - 1].id) continue;  // an older version of a decided id
    const RowRef& ref = refs[i];
    if (deleted_node_ids.contains(ref.id)) continue;
    auto w = node_winner_at(*segments[ref.source_position], *tables[ref.source_position], ref.source_position,
                            ref.row);
    if (!w) return fail(std::move(w.error()));
    // Reads judge a node by its newest version; when that one lies outside the inputs, dropping the
    // inputs' version would take edges that reads still show down with it.
    if (!compiled.empty() && prune_policies_match_node(compiled, w->labels, w->updated_at, w->weight) &&
        !(held_newer && held_newer(ref.id))) {
      result.pruned_node_ids.push_back(ref.id);
      continue;
    }
    result.node_winners.push_back(std::move(*w));
  }
  refs.clear();
  refs.shrink_to_fit();

  // ---- Edges: the same choice; an edge survives unless it or an endpoint is deleted or pruned.
  std::vector<RowRef> edge_refs;
  total_rows = 0;
  for (const auto& segment : segments) total_rows += row_count_of(segment->edge_metadata_bytes());
  edge_refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_rows, kMaxInitialReserve)));
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const SegmentReader& segment = *segments[p];
    const std::uint64_t count = row_count_of(segment.edge_metadata_bytes());
    for (std::uint64_t r = 0; r < count; ++r) {
      auto row = segment.edge_metadata_row(r);
      if (!row) return fail(std::move(row.error()));
      edge_refs.push_back(RowRef{row->id, p, r});
    }
  }
  std::sort(edge_refs.begin(), edge_refs.end());
  result.edge_winners.reserve(std::min(edge_refs.size(), kMaxInitialReserve));
  for (std::size_t i = 0; i < edge_refs.size(); ++i) {
    if (i > 0 && edge_refs[i].id == edge_refs[i - 1].id) continue;
    const RowRef& ref = edge_refs[i];
    if (deleted_edge_ids.contains(ref.id)) continue;
    auto row = segments[ref.source_position]->edge_metadata_row(ref.row);
    if (!row) return fail(std::move(row.error()));
    if (!deleted_node_ids.empty() && (deleted_node_ids.contains(row->from) || deleted_node_ids.contains(row->to))) {
      if (compiled.empty()) result.edges_dropped_for_end.push_back(DroppedEdge{ref.source_position, row->id});
      continue;
    }
    // An endpoint that no input holds is not gone: it may never have been written (edges may name nodes
    // that do not exist yet) or it may live in a memtable or segment outside this merge. Reads show such an
    // edge, and dropping it would lose an acknowledged write once its endpoint is created.
    if (!sorted_contains(result.pruned_node_ids, row->from) && !sorted_contains(result.pruned_node_ids, row->to)) {
      result.edge_winners.push_back(EdgeWinner{ref.source_position, *row});
      continue;
    }
    ++result.edges_auto_pruned;
    if (compiled.empty()) result.edges_dropped_for_end.push_back(DroppedEdge{ref.source_position, row->id});
  }
  return result;
}

std::size_t compaction_sort_budget(std::uint64_t memtable_flush_threshold) noexcept {
  if (memtable_flush_threshold == 0) return kCompactionSortBudgetBytes;
  const std::uint64_t half = memtable_flush_threshold / 2;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(half, kCompactionMinSortBudgetBytes, kCompactionSortBudgetBytes));
}

Status CompactionNodeStream::for_each(FunctionRef<Status(const CompactionNodeEntry&)> visit) const {
  const std::unique_ptr<CompactionNodeCursor> cursor = open();
  for (;;) {
    auto node = cursor->next();
    if (!node) return fail(std::move(node.error()));
    if (*node == nullptr) return {};
    if (auto s = visit(**node); !s) return s;
  }
}

}  // namespace velvaroot
