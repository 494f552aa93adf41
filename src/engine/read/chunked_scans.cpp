/*
 * Walks one label's ids in ascending order through a merged scan and collects them into a batch of
 * at most chunk_size ids. It then reads the newest records of the whole batch in one lookup and
 * passes the survivors to the caller's handler. Nodes use the view's merged label scan; edges use
 * the edge label scan over a source list. The id batch and the record vector, reused across
 * chunks, are the only state, and a handler answering true ends the scan early.
 */
#include "engine/read/chunked_scans.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/read/edge_label_scans.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Caps the up-front reserve: a chunk size of, say, a million reserves 4096 ids and grows only as
// ids actually arrive.
constexpr std::uint64_t kMaxChunkReserve = 4096;

std::size_t chunk_reserve(std::uint64_t chunk_size) {
  return static_cast<std::size_t>(std::min(chunk_size, kMaxChunkReserve));
}

}  // namespace

Status scan_nodes_chunked(const ReadView& view, SeqNo read_seq, LabelId label, std::uint64_t chunk_size,
                          FunctionRef<Result<bool>(std::vector<NodeRecord>&)> on_chunk) {
  // A chunk size of 0 would never fill a batch, so it is raised to 1.
  chunk_size = std::max<std::uint64_t>(chunk_size, 1);
  const LabelId labels[] = {label};
  auto scan = MergedLabelScan::open(view, read_seq, labels);
  if (!scan) return fail(std::move(scan.error()));
  const SourceList list = SourceList::of_view(view, read_seq);
  std::vector<NodeId> ids;
  ids.reserve(chunk_reserve(chunk_size));
  std::vector<NodeRecord> records;
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    if (*id) ids.push_back(**id);
    // Flushes either a full batch or, once the scan is exhausted, the last short one; an empty
    // final batch reads nothing.
    if (ids.size() >= chunk_size || (!*id && !ids.empty())) {
      auto found = list.nodes_by_ids(ids);
      if (!found) return fail(std::move(found.error()));
      records.clear();
      for (auto& record : *found) {
        // The label index may still list a node whose newest record is gone or no longer has the
        // label, so only records carrying the label are handed on.
        if (record && record->labels.contains(label)) records.push_back(std::move(*record));
      }
      ids.clear();
      // A chunk whose ids all turned out stale calls no handler.
      if (!records.empty()) {
        auto stop = on_chunk(records);
        if (!stop) return fail(std::move(stop.error()));
        if (*stop) return {};
      }
    }
    if (!*id) return {};
  }
}

Status scan_edges_chunked(const ReadView& view, SeqNo read_seq, LabelId label, std::uint64_t chunk_size,
                          FunctionRef<Result<bool>(std::vector<EdgeRecord>&)> on_chunk) {
  chunk_size = std::max<std::uint64_t>(chunk_size, 1);
  const SourceList list = SourceList::of_view(view, read_seq);
  std::vector<EdgeId> ids;
  ids.reserve(chunk_reserve(chunk_size));
  std::vector<EdgeRecord> records;
  auto flush_chunk = [&]() -> Result<bool> {
    auto found = list.edges_by_ids(ids);
    if (!found) return fail(std::move(found.error()));
    ids.clear();
    records.clear();
    for (auto& record : *found) {
      if (record && record->label_id == label) records.push_back(std::move(*record));
    }
    // Answers "go on" without calling the handler when every id in the chunk was stale.
    if (records.empty()) return false;
    return on_chunk(records);
  };
  auto scan = EdgeLabelScan::open(list, label, std::nullopt);
  if (!scan) return fail(std::move(scan.error()));
  for (;;) {
    auto id = scan->next();
    if (!id) return fail(std::move(id.error()));
    if (!*id) break;
    ids.push_back(**id);
    if (ids.size() >= chunk_size) {
      auto stop = flush_chunk();
      if (!stop) return fail(std::move(stop.error()));
      if (*stop) return {};
    }
  }
  // The last short chunk; its stop answer is not needed since the scan is over anyway.
  if (!ids.empty()) {
    auto stop = flush_chunk();
    if (!stop) return fail(std::move(stop.error()));
  }
  return {};
}

}  // namespace velvaroot
