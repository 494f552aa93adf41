// SourceList's projected batch lookups. The merge is that of nodes_by_ids / edges_by_ids: the memtables
// settle what they see at the read sequence, then each segment, newest first, settles the sorted remainder
// through its tombstones and then its rows, found by one walk or one search per id, whichever is cheaper.
#include <algorithm>
#include <array>
#include <utility>

#include "engine/read/source_list.hpp"
#include "memtable/memtable.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

std::vector<IdRequest> work_list(std::span<const std::uint64_t> ids) {
  std::vector<IdRequest> work;
  work.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) work.push_back({i, ids[i]});
  return work;
}

void sort_by_id(std::vector<IdRequest>& work) {
  std::sort(work.begin(), work.end(), [](const IdRequest& a, const IdRequest& b) { return a.id < b.id; });
}

void drop_deleted(std::vector<IdRequest>& work, const IdSet& deleted) {
  std::erase_if(work, [&](const IdRequest& req) { return deleted.contains(req.id); });
}

// The part of `work` (sorted by id) whose ids lie in [first, last].
std::span<const IdRequest> requests_within(std::span<const IdRequest> work, std::uint64_t first, std::uint64_t last) {
  const auto lo = std::lower_bound(work.begin(), work.end(), first,
                                   [](const IdRequest& r, std::uint64_t id) { return r.id < id; });
  const auto hi =
      std::upper_bound(lo, work.end(), last, [](std::uint64_t id, const IdRequest& r) { return id < r.id; });
  return work.subspan(static_cast<std::size_t>(lo - work.begin()), static_cast<std::size_t>(hi - lo));
}

// The first row of a fixed-stride table of ascending u64 keys whose key is not below `key` (n when none).
Result<std::uint64_t> first_row_not_below(PayloadBytes payload, std::uint64_t table_offset, std::uint64_t n,
                                          std::uint64_t stride, std::uint64_t key) {
  return guided_lower_bound(
      n, key, [&](std::uint64_t row) { return read_u64_at(payload, offset_at(table_offset, row, stride)); });
}

// A table of `n` rows of `stride` bytes from `table_offset`, each starting with its u64 id, ascending.
struct IdTable {
  PayloadBytes payload;
  std::uint64_t table_offset = 0;
  std::uint64_t n = 0;
  std::uint64_t stride = 0;
};

// Asks the processor to start loading the line at `offset` of `bytes`; nothing when it lies outside.
void prefetch_at(PayloadBytes bytes, std::uint64_t offset) noexcept {
  if (offset < bytes.size()) __builtin_prefetch(bytes.data() + offset);
}

// Where a table of ascending, nearly dense ids from `first` to `last` most likely holds `id`: the row a
// guided search reads first. Only a hint: the search itself decides.
std::uint64_t guessed_row(const IdTable& table, std::uint64_t first, std::uint64_t last, std::uint64_t id) noexcept {
  if (last <= first || id <= first) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(std::min(id, last) - first) * (table.n - 1);
  return static_cast<std::uint64_t>(scaled / (last - first));
}

struct NoPrefetch {
  void operator()(std::uint64_t) const noexcept {}
};

// For `work` sorted by id: hands the row of each distinct pending id that the table holds to
// `on_row(row, requests)`, with the run of requests for that id. Rows are found by one forward walk or by
// `search(id)` per id, as table_key_range_search judges cheaper for this batch.
//
// Searched ids lie far apart in the table and in the data their rows point to, so reading them one after
// the other would wait on memory once per id and line. Instead, a group of ids at a time: the lines of
// their likely rows are requested together, the rows are searched, `prefetch(row)` requests what reading
// each row will touch, and only then are the rows handed on.
template <class Search, class OnRow, class Prefetch = NoPrefetch>
Status visit_rows(const IdTable& table, std::span<const IdRequest> pending, Search&& search, OnRow&& on_row,
                  Prefetch&& prefetch = {}) {
  // Only the pending ids within the table's first and last id can be in it: with segments of disjoint id
  // spans most of a batch skips a segment without a single search.
  auto first = read_u64_at(table.payload, offset_at(table.table_offset, 0, table.stride));
  if (!first) return fail(std::move(first.error()));
  auto last = read_u64_at(table.payload, offset_at(table.table_offset, table.n - 1, table.stride));
  if (!last) return fail(std::move(last.error()));
  const std::span<const IdRequest> work = requests_within(pending, *first, *last);
  if (work.empty()) return {};
  std::uint64_t distinct = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i == 0 || work[i].id != work[i - 1].id) ++distinct;
  }
  // Ids whose interpolated rows lie far beyond any span the cost rule would walk (4 k log2 n rows, and
  // log2 n <= 64) are searched without measuring their span first, which costs two bisections.
  const std::uint64_t guessed_span =
      guessed_row(table, *first, *last, work.back().id) - guessed_row(table, *first, *last, work.front().id);
  bool walk = false;
  if (guessed_span / 8 <= distinct * 64) {
    auto judged = table_key_range_search(table.payload, table.table_offset, table.n, table.stride, distinct,
                                         work.front().id, work.back().id);
    if (!judged) return fail(std::move(judged.error()));
    walk = *judged;
  }

  if (!walk) {
    constexpr std::size_t kGroup = 32;
    struct Found {
      std::uint64_t row;
      std::size_t begin;
      std::size_t end;
    };
    std::array<Found, kGroup> found;
    for (std::size_t i = 0; i < work.size();) {
      // The group: up to kGroup distinct ids from i on.
      std::size_t group_end = i;
      std::size_t ids = 0;
      while (group_end < work.size() && ids < kGroup) {
        const std::uint64_t id = work[group_end].id;
        while (group_end < work.size() && work[group_end].id == id) ++group_end;
        ++ids;
        prefetch_at(table.payload, offset_at(table.table_offset, guessed_row(table, *first, *last, id), table.stride));
      }
      std::size_t rows = 0;
      for (std::size_t j = i; j < group_end;) {
        const std::uint64_t id = work[j].id;
        std::size_t run_end = j;
        while (run_end < group_end && work[run_end].id == id) ++run_end;
        auto row = search(id);
        if (!row) return fail(std::move(row.error()));
        if (*row) {
          found[rows++] = Found{**row, j, run_end};
          prefetch(**row);
        }
        j = run_end;
      }
      for (std::size_t r = 0; r < rows; ++r) {
        const Found& f = found[r];
        if (Status handled = on_row(f.row, work.subspan(f.begin, f.end - f.begin)); !handled) return handled;
      }
      i = group_end;
    }
    return {};
  }
  std::uint64_t p = 0;
  if (walk) {
    // The walk starts at the first pending id: the cost rule weighed only the span of the pending ids.
    auto start = first_row_not_below(table.payload, table.table_offset, table.n, table.stride, work.front().id);
    if (!start) return fail(std::move(start.error()));
    p = *start;
  }
  for (std::size_t i = 0; i < work.size();) {
    const std::uint64_t id = work[i].id;
    std::size_t run_end = i;
    while (run_end < work.size() && work[run_end].id == id) ++run_end;
    std::optional<std::uint64_t> row;
    if (walk) {
      while (p < table.n) {
        auto at = read_u64_at(table.payload, offset_at(table.table_offset, p, table.stride));
        if (!at) return fail(std::move(at.error()));
        if (*at >= id) {
          if (*at == id) row = p;
          break;
        }
        ++p;
      }
      if (p == table.n) break;
    } else {
      auto found = search(id);
      if (!found) return fail(std::move(found.error()));
      row = *found;
    }
    if (row) {
      if (Status handled = on_row(*row, work.subspan(i, run_end - i)); !handled) return handled;
    }
    i = run_end;
  }
  return {};
}

// visit_rows storing `value_at(row)` in the slot of every request for the row's id.
template <class T, class Search, class ValueAt>
Status fill_from_rows(const IdTable& table, std::span<const IdRequest> pending,
                      std::vector<std::optional<T>>& slots, Search&& search, ValueAt&& value_at) {
  return visit_rows(table, pending, std::forward<Search>(search),
                    [&](std::uint64_t row, std::span<const IdRequest> run) -> Status {
                      auto value = value_at(row);
                      if (!value) return fail(std::move(value.error()));
                      for (const IdRequest& req : run) slots[req.index] = *value;
                      return {};
                    });
}

// Drops the requests whose slot a source just filled.
template <class T>
void drop_filled(std::vector<IdRequest>& work, const std::vector<std::optional<T>>& slots) {
  std::erase_if(work, [&](const IdRequest& req) { return slots[req.index].has_value(); });
}

// The edge-records id index of `segment`; none when it holds no edges.
std::optional<IdTable> edge_id_table(const SegmentReader& segment) {
  const PayloadBytes payload = segment.edge_records_payload();
  const std::optional<std::uint64_t> count = record_index_count(payload);
  if (!count || *count == 0) return std::nullopt;
  return IdTable{payload, kRecordIndexHeaderBytes, *count, kRecordIndexEntryBytes};
}

// The `EdgeMetadata` rows of `segment` as an id table of `n` rows (the id index's count); none when the
// payload is shorter than that.
std::optional<IdTable> edge_metadata_rows(const SegmentReader& segment, std::uint64_t n) {
  const std::optional<std::span<const std::uint8_t>> payload = segment.edge_metadata_payload();
  if (!payload) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, kEdgeMetadataRowBytes, &bytes) || payload->size() < kEdgeMetadataHeaderBytes ||
      payload->size() - kEdgeMetadataHeaderBytes < bytes) {
    return std::nullopt;
  }
  return IdTable{*payload, kEdgeMetadataHeaderBytes, n, kEdgeMetadataRowBytes};
}

Result<std::optional<std::uint64_t>> edge_row_of(const SegmentReader& segment, EdgeId id) {
  auto hit = segment.find_edge_row(id);
  if (!hit) return fail(std::move(hit.error()));
  if (!*hit) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*hit)->position);
}

EdgeMetadata edge_metadata_of(const EdgeHeader& h) {
  return {h.id, h.from, h.to, h.label_id, h.weight, h.updated_at, h.valid_from, h.valid_to};
}

EdgeMetadata edge_metadata_of(const EdgeMetadataRow& r) {
  return {r.id, r.from, r.to, r.label_id, r.weight, r.updated_at, r.valid_from, r.valid_to};
}

}  // namespace

Result<std::vector<std::optional<ProjectedNode>>> SourceList::project_nodes_by_ids(
    std::span<const NodeId> ids, const NodeRecordProjection& projection) const {
  std::vector<std::optional<ProjectedNode>> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  // A memtable without versions answers nothing; skipping it spares the batch its per-call memo.
  if (!active_->is_empty()) work = active_->nodes_at_many(work, projection, read_seq_, slots);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) {
    if (frozen_[k].memtable->is_empty()) continue;
    work = frozen_[k].memtable->nodes_at_many(work, projection, read_seq_, slots);
  }
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_node_ids());
    if (work.empty()) break;
    const PayloadBytes payload = segment->node_metadata_payload();
    auto parsed = NodeMetadataTable::parse(payload);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!*parsed || (*parsed)->row_count == 0) continue;
    const NodeMetadataTable& meta = **parsed;
    const IdTable table{payload, meta.fixed_table_offset, meta.row_count, kNodeMetadataFixedEntryBytes};
    auto filled = fill_from_rows(
        table, work, slots,
        [&](NodeId id) { return table_find_u64_key(payload, table.table_offset, table.n, table.stride, id); },
        [&](std::uint64_t row) -> Result<ProjectedNode> {
          auto metadata = NodeMetadataTable::row(payload, meta, row);
          if (!metadata) return fail(std::move(metadata.error()));
          return segment->node_at_row(row, *metadata, projection);
        });
    if (!filled) return fail(std::move(filled.error()));
    drop_filled(work, slots);
  }
  return slots;
}

Status SourceList::visit_nodes_by_ids(std::span<const NodeId> ids, const NodeRecordProjection& projection,
                                      FunctionRef<Status(std::size_t, const ProjectedNode&)> memtable_version,
                                      FunctionRef<Status(std::size_t, const NodeRowView&)> segment_row) const {
  if (ids.empty()) return {};
  std::vector<IdRequest> work = work_list(ids);
  const bool memtables_hold_versions =
      !active_->is_empty() ||
      std::any_of(frozen_.begin(), frozen_.end(), [](const FlushEpoch& e) { return !e.memtable->is_empty(); });
  if (memtables_hold_versions) {
    std::vector<std::optional<ProjectedNode>> slots(ids.size());
    if (!active_->is_empty()) work = active_->nodes_at_many(work, projection, read_seq_, slots);
    for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) {
      if (frozen_[k].memtable->is_empty()) continue;
      work = frozen_[k].memtable->nodes_at_many(work, projection, read_seq_, slots);
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      if (Status handled = memtable_version(i, *slots[i]); !handled) return handled;
    }
  }
  sort_by_id(work);
  // Requests answered by a segment drop out before the next, older one.
  std::vector<std::uint8_t> answered(ids.size(), 0);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_node_ids());
    if (work.empty()) break;
    const PayloadBytes payload = segment->node_metadata_payload();
    auto parsed = NodeMetadataTable::parse(payload);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!*parsed || (*parsed)->row_count == 0) continue;
    const NodeMetadataTable& meta = **parsed;
    const IdTable table{payload, meta.fixed_table_offset, meta.row_count, kNodeMetadataFixedEntryBytes};
    bool any = false;
    const PayloadBytes records = segment->node_records_payload();
    auto visited = visit_rows(
        table, work,
        [&](NodeId id) { return table_find_u64_key(payload, table.table_offset, table.n, table.stride, id); },
        [&](std::uint64_t row, std::span<const IdRequest> run) -> Status {
          auto metadata = NodeMetadataTable::row(payload, meta, row);
          if (!metadata) return fail(std::move(metadata.error()));
          auto view = segment->node_view_at_row(*metadata, projection);
          if (!view) return fail(std::move(view.error()));
          for (const IdRequest& req : run) {
            answered[req.index] = 1;
            if (Status handled = segment_row(req.index, *view); !handled) return handled;
          }
          any = true;
          return {};
        },
        [&](std::uint64_t row) {
          // The row's label offsets and the head of its record (found through the row, which the search
          // just read), both far from the row and from each other.
          prefetch_at(payload, offset_at(meta.label_offset_table_offset, row, 8));
          const std::uint64_t at = offset_at(table.table_offset, row, table.stride);
          if (at <= payload.size() && payload.size() - at >= 16) {
            prefetch_at(records, load_le<std::uint64_t>(payload.data() + at + 8));
          }
        });
    if (!visited) return fail(std::move(visited.error()));
    if (any) std::erase_if(work, [&](const IdRequest& req) { return answered[req.index] != 0; });
  }
  return {};
}

Result<std::vector<std::optional<ProjectedEdge>>> SourceList::project_edges_by_ids(
    std::span<const EdgeId> ids, const EdgeRecordProjection& projection) const {
  std::vector<std::optional<ProjectedEdge>> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  work = active_->edges_at_many(work, projection, read_seq_, slots);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) {
    work = frozen_[k].memtable->edges_at_many(work, projection, read_seq_, slots);
  }
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_edge_ids());
    if (work.empty()) break;
    const std::optional<IdTable> table = edge_id_table(*segment);
    if (!table) continue;
    auto filled = fill_from_rows(
        *table, work, slots, [&](EdgeId id) { return edge_row_of(*segment, id); },
        [&](std::uint64_t row) -> Result<ProjectedEdge> {
          auto record_offset = record_index_offset_at(table->payload, row);
          if (!record_offset) return fail(std::move(record_offset.error()));
          return segment->edge_at_row(row, *record_offset, projection);
        });
    if (!filled) return fail(std::move(filled.error()));
    drop_filled(work, slots);
  }
  return slots;
}

Result<std::vector<std::optional<EdgeMetadata>>> SourceList::edge_metadata_by_ids(std::span<const EdgeId> ids) const {
  std::vector<std::optional<EdgeMetadata>> slots(ids.size());
  if (ids.empty()) return slots;
  std::vector<IdRequest> work = work_list(ids);
  // One call per id: the memtable has no batch header read, and a deletion record settles an id even when
  // no version is visible, since the id could otherwise surface from an older source.
  const auto through = [&](const Memtable& memtable) {
    std::erase_if(work, [&](const IdRequest& req) {
      if (auto header = memtable.edge_header_at(req.id, read_seq_)) {
        slots[req.index] = edge_metadata_of(*header);
        return true;
      }
      return memtable.is_edge_deleted_at(req.id, read_seq_);
    });
  };
  through(*active_);
  for (std::size_t k = 0; k < frozen_.size() && !work.empty(); ++k) through(*frozen_[k].memtable);
  sort_by_id(work);
  for (const auto& segment : segments_) {
    if (work.empty()) break;
    drop_deleted(work, segment->deleted_edge_ids());
    if (work.empty()) break;
    const std::optional<IdTable> index = edge_id_table(*segment);
    if (!index) continue;
    const auto metadata_row = [&](std::uint64_t row) -> Result<EdgeMetadata> {
      auto metadata = segment->edge_metadata_row(row);
      if (!metadata) return fail(std::move(metadata.error()));
      return edge_metadata_of(*metadata);
    };
    // The metadata rows stand in the id index's order and start with their ids, so searching the rows
    // themselves reads one line (on a cold segment, one page) per id instead of an index entry and then a
    // distant row. A row table shorter than the index goes through the index, whose reads name the fault.
    const std::optional<IdTable> rows = edge_metadata_rows(*segment, index->n);
    Status filled;
    if (rows) {
      filled = fill_from_rows(
          *rows, work, slots,
          [&](EdgeId id) { return table_find_u64_key(rows->payload, rows->table_offset, rows->n, rows->stride, id); },
          metadata_row);
    } else {
      filled = fill_from_rows(*index, work, slots, [&](EdgeId id) { return edge_row_of(*segment, id); }, metadata_row);
    }
    if (!filled) return fail(std::move(filled.error()));
    drop_filled(work, slots);
  }
  return slots;
}

}  // namespace velvaroot
