#include "engine/read/chunked_scans.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/read/label_scans.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxChunkReserve = 4096;

std::size_t chunk_reserve(std::uint64_t chunk_size) {
  return static_cast<std::size_t>(std::min(chunk_size, kMaxChunkReserve));
}

// One source's ascending edge ids under a label: a memtable stepped by id, or a segment posting list.
struct EdgeLabelSource {
  const Memtable* memtable = nullptr;
  PayloadBytes payload;
  LabelPostingList list;
  std::uint64_t position = 0;

  Result<std::optional<EdgeId>> next(LabelId label, SeqNo read_seq, std::optional<EdgeId> previous) {
    if (memtable != nullptr) return memtable->next_edge_id_after(label, read_seq, previous);
    auto id = label_index_posting_at(payload, list, position);
    if (!id) return fail(std::move(id.error()));
    if (*id) ++position;
    return *id;
  }
};

struct Head {
  std::uint64_t id;
  std::size_t source;
  friend bool operator>(const Head& a, const Head& b) noexcept {
    return a.id != b.id ? a.id > b.id : a.source > b.source;
  }
};

}  // namespace

Status scan_nodes_chunked(const ReadView& view, SeqNo read_seq, LabelId label, std::uint64_t chunk_size,
                          FunctionRef<Result<bool>(std::vector<NodeRecord>&)> on_chunk) {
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
    if (ids.size() >= chunk_size || (!*id && !ids.empty())) {
      auto found = list.nodes_by_ids(ids);
      if (!found) return fail(std::move(found.error()));
      records.clear();
      for (auto& record : *found) {
        if (record && record->labels.contains(label)) records.push_back(std::move(*record));
      }
      ids.clear();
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
  const PublishedReadSources& sources = view.sources();
  std::vector<EdgeLabelSource> streams;
  streams.push_back(EdgeLabelSource{sources.active_memtable.get(), {}, {}, 0});
  for (const FlushEpoch& epoch : sources.frozen) streams.push_back(EdgeLabelSource{epoch.memtable.get(), {}, {}, 0});
  for (const auto& segment : sources.segments) {
    const PayloadBytes payload = segment->edge_label_index_payload();
    auto list = label_index_postings(payload, label);
    if (!list) return fail(std::move(list.error()));
    if (*list) streams.push_back(EdgeLabelSource{nullptr, payload, **list, 0});
  }
  std::vector<Head> heap;
  heap.reserve(streams.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    auto first = streams[s].next(label, read_seq, std::nullopt);
    if (!first) return fail(std::move(first.error()));
    if (*first) heap.push_back({**first, s});
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());

  const SourceList list = SourceList::of_view(view, read_seq);
  std::vector<EdgeId> ids;
  ids.reserve(chunk_reserve(chunk_size));
  std::vector<EdgeRecord> records;
  std::optional<EdgeId> previous;
  auto flush_chunk = [&]() -> Result<bool> {
    auto found = list.edges_by_ids(ids);
    if (!found) return fail(std::move(found.error()));
    ids.clear();
    records.clear();
    for (auto& record : *found) {
      if (record && record->label_id == label) records.push_back(std::move(*record));
    }
    if (records.empty()) return false;
    return on_chunk(records);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const Head top = heap.back();
    heap.pop_back();
    auto following = streams[top.source].next(label, read_seq, top.id);
    if (!following) return fail(std::move(following.error()));
    if (*following) {
      heap.push_back({**following, top.source});
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    if (previous && *previous == top.id) continue;
    previous = top.id;
    ids.push_back(top.id);
    if (ids.size() >= chunk_size) {
      auto stop = flush_chunk();
      if (!stop) return fail(std::move(stop.error()));
      if (*stop) return {};
    }
  }
  if (!ids.empty()) {
    auto stop = flush_chunk();
    if (!stop) return fail(std::move(stop.error()));
  }
  return {};
}

}  // namespace velvaroot
