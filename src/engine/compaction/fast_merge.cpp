// The fast merge: inputs without deletions whose id ranges do not overlap keep every record, so the output's
// record components are the inputs' record sections laid end to end under one merged id index. A record at
// offset o of input i moves to new_start(i) + (o - old_start(i)); nothing but the id indexes and the
// metadata rows is decoded.
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/byte_coding.hpp"
#include "common/interrupt.hpp"
#include "common/mapped_pages.hpp"
#include "engine/compaction/compaction_edge_indexes.hpp"
#include "engine/compaction/compaction_writer.hpp"
#include "segment/component_writer.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::size_t kFastMergeMaxInitialReserve = std::size_t{1} << 16;
constexpr std::size_t kIdIndexChunkBytes = 16 * 1024;
// Record bytes copied per write. They are read from the inputs' files rather than through their maps (see
// MappedRangeReader), as are the id indexes: read through the maps, every input's index stayed resident
// from the passes over the ids until its records were copied.
constexpr std::size_t kSectionPieceBytes = std::size_t{256} << 10;
constexpr std::size_t kIndexReadBytes = std::size_t{64} << 10;

// One input's record section as the scan finds it.
struct SectionScan {
  std::uint64_t segment_id = 0;
  PayloadBytes payload;
  std::uint64_t count = 0;
  std::uint64_t old_data_start = 0;
  std::uint64_t new_data_start = 0;
};

struct MergedIndexEntry {
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
};

struct KindScan {
  std::vector<SectionScan> sections;  // in input order
  std::uint64_t total = 0;
};

// Steps shared by nodes and edges: read each input's count and check its index against its payload.
Result<KindScan> scan_sections(CompactionSegments segments, const char* word, bool nodes) {
  KindScan scan;
  scan.sections.reserve(segments.size());
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const SegmentReader& segment = *segments[p];
    SectionScan s;
    s.segment_id = segment.segment_id();
    s.payload = nodes ? segment.node_records_payload() : segment.edge_records_payload();
    if (s.payload.size() < 8) {
      return fail(EngineError::corrupt_record(fmt::format(
          "segment {} {} records payload too short for count header: {} bytes", s.segment_id, word, s.payload.size())));
    }
    s.count = read_mapped_u64(s.payload);
    std::uint64_t index_bytes = 0;
    if (__builtin_mul_overflow(s.count, std::uint64_t{16}, &index_bytes) ||
        __builtin_add_overflow(index_bytes, std::uint64_t{8}, &s.old_data_start)) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} {} index size overflow for {} entries", s.segment_id, word, s.count)));
    }
    if (s.payload.size() < s.old_data_start) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} {} records index exceeds payload length: start={}, len={}", s.segment_id, word,
                      s.old_data_start, s.payload.size())));
    }
    if (__builtin_add_overflow(scan.total, s.count, &scan.total)) {
      return fail(EngineError::corrupt_record(
          fmt::format("total {} count overflow while merging segment {} (index {})", word, s.segment_id, p)));
    }
    scan.sections.push_back(s);
  }
  return scan;
}

// Where each input's records land in the merged record component of one kind: the merged index, then the
// inputs' record sections in input order. Known before the component is written, so that the walks of the
// rows, which give every record's new offset, need not wait for the copy.
Status lay_out_sections(KindScan& scan, const char* word) {
  std::uint64_t index_bytes = 0;
  std::uint64_t next_start = 0;
  if (__builtin_mul_overflow(scan.total, std::uint64_t{16}, &index_bytes) ||
      __builtin_add_overflow(index_bytes, std::uint64_t{8}, &next_start)) {
    return fail(EngineError::corrupt_record(fmt::format("merged {} index size overflow", word)));
  }
  for (SectionScan& s : scan.sections) {
    s.new_data_start = next_start;
    if (__builtin_add_overflow(next_start, s.payload.size() - s.old_data_start, &next_start)) {
      return fail(EngineError::corrupt_record(fmt::format("merged {} records payload size overflow", word)));
    }
  }
  return {};
}

// The merged record component of one kind, laid out by lay_out_sections.
Result<SegmentComponentRecord> write_merged_records(PackedCoreContainer& container, ComponentKind kind,
                                                    const char* word, const KindScan& scan,
                                                    CompactionWriteProgress& progress) {
  auto writer = container.begin_component(kind, component_kind_fingerprint(kind).value_or(0));
  if (!writer) return fail(std::move(writer.error()));
  // The inputs' id ranges do not overlap and each index is in id order, so the indexes laid end to end by
  // their first ids are the merged index already, and it is streamed out without a list of every id. (The
  // inputs are listed newest first, whose ids are mostly the highest.) Only inputs whose ranges interleave,
  // which the caller's test rules out, need the list and its sort.
  std::vector<std::pair<std::uint64_t, const SectionScan*>> first_ids;
  first_ids.reserve(scan.sections.size());
  for (const SectionScan& s : scan.sections) {
    if (s.count == 0) continue;
    first_ids.emplace_back(read_mapped_u64(s.payload.subspan(8)), &s);
  }
  std::stable_sort(first_ids.begin(), first_ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const SectionScan*> by_first_id;
  by_first_id.reserve(first_ids.size());
  for (const auto& [id, s] : first_ids) by_first_id.push_back(s);
  for (const SectionScan* section : by_first_id) {
    if (section->new_data_start < section->old_data_start) {
      return fail(EngineError::corrupt_record(
          fmt::format("segment {} {} offset adjustment underflow", section->segment_id, word)));
    }
  }
  // Calls visit(id, rebased offset) for every entry of every input, inputs in first-id order.
  const auto each_entry = [&](auto&& visit) -> Status {
    for (const SectionScan* section : by_first_id) {
      const SectionScan& s = *section;
      const std::uint64_t delta = s.new_data_start - s.old_data_start;
      MappedRangeReader index(s.payload.subspan(8, 16 * s.count), kIndexReadBytes);
      for (std::uint64_t r = 0; r < s.count; ++r) {
        const std::uint8_t* at = index.bytes(16 * r, 16);
        const std::uint64_t id = load_le<std::uint64_t>(at);
        std::uint64_t offset = 0;
        if (__builtin_add_overflow(load_le<std::uint64_t>(at + 8), delta, &offset)) {
          return fail(EngineError::corrupt_record(
              fmt::format("segment {} {} {} merged offset overflow", s.segment_id, word, id)));
        }
        if (auto v = visit(id, offset); !v) return v;
      }
    }
    return {};
  };

  std::vector<std::uint8_t> chunk;
  chunk.reserve(kIdIndexChunkBytes + 16);
  append_u64(chunk, scan.total);
  const auto put_entry = [&](std::uint64_t id, std::uint64_t offset) -> Status {
    if (auto s = progress.record(); !s) return s;
    append_u64(chunk, id);
    append_u64(chunk, offset);
    if (chunk.size() < kIdIndexChunkBytes) return {};
    Status w = writer->write(chunk);
    chunk.clear();
    return w;
  };
  // One pass over the ids first tells whether the indexes laid end to end are in order (it stops at the
  // first id that is not); an input whose own index goes backwards is put right by the sort too.
  bool ascending = true;
  {
    bool first = true;
    std::uint64_t previous = 0;
    if (auto v = each_entry([&](std::uint64_t id, std::uint64_t) -> Status {
          if (!first && id <= previous) {
            ascending = false;
            return fail(EngineError::corrupt_record("out of order"));  // ends the pass; not reported
          }
          first = false;
          previous = id;
          return {};
        });
        !v && ascending) {
      return fail(std::move(v.error()));
    }
  }
  if (ascending) {
    if (auto v = each_entry(put_entry); !v) return fail(std::move(v.error()));
  } else {
    std::vector<MergedIndexEntry> index;
    index.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(scan.total, kFastMergeMaxInitialReserve)));
    if (auto v = each_entry([&](std::uint64_t id, std::uint64_t offset) -> Status {
          index.push_back(MergedIndexEntry{id, offset});
          return {};
        });
        !v) {
      return fail(std::move(v.error()));
    }
    std::sort(index.begin(), index.end(),
              [](const MergedIndexEntry& a, const MergedIndexEntry& b) { return a.id < b.id; });
    for (const MergedIndexEntry& e : index) {
      if (auto w = put_entry(e.id, e.offset); !w) return fail(std::move(w.error()));
    }
  }
  if (!chunk.empty()) {
    if (auto w = writer->write(chunk); !w) return fail(std::move(w.error()));
  }
  for (const SectionScan& s : scan.sections) {
    if (s.payload.size() == s.old_data_start) continue;
    const PayloadBytes section = s.payload.subspan(s.old_data_start);
    // Copied once and not read again by this merge, a piece at a time. What the reader serves through the
    // map (a range with no file behind it, or after a failed read) is given back as it goes: without the
    // drops, a merge of the whole database would leave every input's records resident at once.
    MappedRangeReader records(section, kSectionPieceBytes);
    for (std::size_t at = 0; at < section.size(); at += kSectionPieceBytes) {
      const std::size_t n = std::min(kSectionPieceBytes, section.size() - at);
      if (auto w = writer->write(std::span<const std::uint8_t>(records.bytes(at, n), n)); !w) {
        return fail(std::move(w.error()));
      }
      drop_resident_file_pages_at(section.subspan(at, n));
    }
    // The id index was read twice and is not read again either.
    drop_resident_file_pages_at(s.payload.subspan(0, s.old_data_start));
  }
  return container.finish_component(std::move(*writer), {});
}

Result<std::uint64_t> rebased(const SectionScan& s, const char* word, std::uint64_t id, std::uint64_t offset) {
  if (offset < s.old_data_start) {
    return fail(EngineError::corrupt_record(fmt::format("segment {} {} {} data offset {} precedes data section {}",
                                                        s.segment_id, word, id, offset, s.old_data_start)));
  }
  std::uint64_t out = 0;
  if (__builtin_add_overflow(s.new_data_start, offset - s.old_data_start, &out)) {
    return fail(
        EngineError::corrupt_record(fmt::format("segment {} {} {} merged offset overflow", s.segment_id, word, id)));
  }
  return out;
}

// Rows of one input's NodeMetadata per walk before the pages behind them are given back, as for the edges:
// a few hundred KiB of rows, so that the walk holds little more than the pages around its cursor.
constexpr std::uint64_t kNodeRowsPerDrop = std::uint64_t{1} << 12;

// Every input's nodes, merged by id, one node at a time. Each input's rows are ascending; inputs whose id
// ranges do not interleave (the flushes of a load) are walked one after another in the order of their
// first ids, others through a heap of one cursor per input. An id held by two inputs, or an input whose
// rows go backwards, ends the walk.
class FastMergeNodeCursor final : public CompactionNodeCursor {
 public:
  FastMergeNodeCursor(CompactionSegments segments, const KindScan& scan) : segments_(segments), scan_(scan) {}

  Result<const CompactionNodeEntry*> next() override {
    // The work beside the record copy (statistics, degree sums, index merges) walks the nodes through
    // cursors like this one: each gives way to the compaction's stop as the copy does.
    if (Status go_on = stop_poll_.tick(); !go_on) return fail(std::move(go_on.error()));
    if (!started_) {
      started_ = true;
      if (auto s = start(); !s) return fail(std::move(s.error()));
    }
    std::size_t p = 0;
    if (sequential_) {
      while (at_ < order_.size() && inputs_[order_[at_]].row == inputs_[order_[at_]].count) {
        finish(inputs_[order_[at_]]);
        ++at_;
      }
      if (at_ == order_.size()) return static_cast<const CompactionNodeEntry*>(nullptr);
      p = order_[at_];
    } else {
      if (order_.empty()) return static_cast<const CompactionNodeEntry*>(nullptr);
      std::pop_heap(order_.begin(), order_.end(), later());
      p = order_.back();
    }
    Input& in = inputs_[p];
    const NodeId id = in.head.id;
    if (!first_ && id == previous_) {
      return fail(EngineError::corrupt_record(
          fmt::format("fast-merge requires non-overlapping node IDs, found duplicate {}", id)));
    }
    if (!first_ && id < previous_) {
      return fail(EngineError::corrupt_record(fmt::format(
          "segment {} node metadata rows are not in ascending id order at node {}", segments_[p]->segment_id(), id)));
    }
    first_ = false;
    previous_ = id;
    if (auto s = describe(p); !s) return fail(std::move(s.error()));
    if (++in.row < in.count) {
      if (in.row - in.dropped >= kNodeRowsPerDrop) give_back(in, in.row);
      if (auto s = load(p); !s) return fail(std::move(s.error()));
    }
    if (!sequential_) {
      if (in.row < in.count) {
        std::push_heap(order_.begin(), order_.end(), later());
      } else {
        order_.pop_back();
        finish(in);
      }
    }
    return &entry_;
  }

 private:
  struct Input {
    PayloadBytes meta;
    PayloadBytes vectors;
    NodeMetadataTable table;
    std::uint64_t count = 0;
    std::uint64_t row = 0;
    std::uint64_t dropped = 0;  // rows whose fixed entries' pages were given back
    NodeMetadataRow head;       // row `row`, decoded
  };

  // Heap order: the input with the least current id on top.
  struct Later {
    const std::vector<Input>* inputs;
    bool operator()(std::size_t a, std::size_t b) const noexcept { return (*inputs)[a].head.id > (*inputs)[b].head.id; }
  };
  Later later() const noexcept { return Later{&inputs_}; }

  Status start() {
    inputs_.resize(segments_.size());
    std::vector<std::pair<NodeId, NodeId>> ranges;
    for (std::size_t p = 0; p < segments_.size(); ++p) {
      Input& in = inputs_[p];
      in.meta = segments_[p]->node_metadata_payload();
      in.vectors = segments_[p]->node_vector_metadata_payload();
      auto table = NodeMetadataTable::parse(in.meta);
      if (!table) return fail(std::move(table.error()));
      if (!*table || (*table)->row_count == 0) continue;
      in.table = **table;
      in.count = in.table.row_count;
      auto last = NodeMetadataTable::row(in.meta, in.table, in.count - 1);
      if (!last) return fail(std::move(last.error()));
      if (auto s = load(p); !s) return s;
      order_.push_back(p);
      ranges.emplace_back(in.head.id, last->id);
    }
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return inputs_[a].head.id < inputs_[b].head.id; });
    std::sort(ranges.begin(), ranges.end());
    sequential_ = true;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i - 1].second >= ranges[i].first) sequential_ = false;
    }
    if (!sequential_) std::make_heap(order_.begin(), order_.end(), later());
    return {};
  }

  Status load(std::size_t p) {
    Input& in = inputs_[p];
    auto row = NodeMetadataTable::row(in.meta, in.table, in.row);
    if (!row) return fail(std::move(row.error()));
    in.head = *row;
    return {};
  }

  // The output entry of input p's current row.
  Status describe(std::size_t p) {
    const Input& in = inputs_[p];
    const NodeMetadataRow& row = in.head;
    auto winner = node_winner_of_row(row, in.vectors, p, in.row);
    if (!winner) return fail(std::move(winner.error()));
    entry_.winner = std::move(*winner);
    auto offset = rebased(scan_.sections[p], "node", row.id, row.record_offset);
    if (!offset) return fail(std::move(offset.error()));
    entry_.output_offset = *offset;
    return {};
  }

  // The walk passes over each input's rows once and does not come back: without the drops, walking the
  // nodes of the whole database would leave all their rows resident.
  void give_back(Input& in, std::uint64_t upto) {
    if (upto <= in.dropped) return;
    const std::uint64_t width = in.table.fixed_entry_size;
    drop_resident_file_pages_at(
        in.meta.subspan(in.table.fixed_table_offset + width * in.dropped, width * (upto - in.dropped)));
    // The label offsets are read along with the rows, one entry per row.
    const std::uint64_t offset_width = in.table.label_offset_entry_size;
    drop_resident_file_pages_at(in.meta.subspan(in.table.label_offset_table_offset + offset_width * in.dropped,
                                                offset_width * (upto - in.dropped)));
    in.dropped = upto;
  }
  void finish(Input& in) {
    give_back(in, in.count);
    drop_resident_file_pages_at(in.meta);
    drop_resident_file_pages_at(in.vectors);
  }

  CompactionSegments segments_;
  const KindScan& scan_;
  bool started_ = false;
  StopPoll stop_poll_;
  bool sequential_ = true;
  std::vector<Input> inputs_;
  std::vector<std::size_t> order_;  // inputs in first-id order, or the heap
  std::size_t at_ = 0;              // the input being walked, in sequential order
  bool first_ = true;
  NodeId previous_ = 0;
  CompactionNodeEntry entry_;
};

// The number of node metadata rows of all inputs.
Result<std::uint64_t> node_row_total(CompactionSegments segments) {
  std::uint64_t total = 0;
  for (const auto& segment : segments) {
    auto table = NodeMetadataTable::parse(segment->node_metadata_payload());
    if (!table) return fail(std::move(table.error()));
    if (*table) total += (*table)->row_count;
  }
  return total;
}

// Rows of one input's EdgeMetadata per walk before the pages behind them are given back: a walk passes
// over the rows of every input once and does not come back, and without the drops a merge of the whole
// database would hold all of them resident at its end. A few hundred KiB of rows at a time.
constexpr std::uint64_t kEdgeRowsPerDrop = std::uint64_t{1} << 12;
// Bytes of an input's EdgeMetadata read from its file at a time by a walk (see MappedRangeReader).
constexpr std::size_t kMetadataReadBytes = std::size_t{16} << 10;

// Every input's edges, merged by id: each input's rows are ascending, so a heap of one cursor per input
// gives the output order without a list of every edge. An id held by two inputs, or an input whose rows
// go backwards, ends the walk.
Status walk_edges(CompactionSegments segments, const KindScan& scan,
                  FunctionRef<Status(const CompactionEdgeEntry&)> visit) {
  struct Cursor {
    std::uint64_t row = 0;
    std::uint64_t count = 0;
    std::uint64_t dropped = 0;  // rows whose pages were given back
    PayloadBytes meta;
    MappedRangeReader reader;  // over `meta`
    CompactionEdgeEntry entry;
  };
  std::vector<Cursor> cursors(segments.size());
  // Row i of input p, read through the cursor's reader: its bytes go behind a header of their own, so
  // that the one decoder reads them. A row that does not lie inside the payload is decoded from the
  // payload, for its error.
  const auto row_at = [&](std::size_t p, std::uint64_t i) -> Result<EdgeMetadataRow> {
    Cursor& c = cursors[p];
    if (i >= (c.meta.size() - kEdgeMetadataHeaderBytes) / kEdgeMetadataRowBytes) {
      return segments[p]->edge_metadata_row(i);
    }
    std::uint8_t one[kEdgeMetadataHeaderBytes + kEdgeMetadataRowBytes] = {};
    std::memcpy(one + kEdgeMetadataHeaderBytes,
                c.reader.bytes(kEdgeMetadataHeaderBytes + kEdgeMetadataRowBytes * i, kEdgeMetadataRowBytes),
                kEdgeMetadataRowBytes);
    return edge_metadata_row_decode(PayloadBytes(one, sizeof one), 0);
  };
  const auto load = [&](std::size_t p) -> Status {
    Cursor& c = cursors[p];
    auto row = row_at(p, c.row);
    if (!row) return fail(std::move(row.error()));
    auto offset = rebased(scan.sections[p], "edge", row->id, row->record_offset);
    if (!offset) return fail(std::move(offset.error()));
    c.entry = CompactionEdgeEntry{.source_position = p, .output_offset = *offset, .row = *row};
    return {};
  };
  const auto give_back = [](Cursor& c, std::uint64_t upto) {
    if (upto <= c.dropped) return;
    drop_resident_file_pages_at(
        c.meta.subspan(8 + kEdgeMetadataRowBytes * c.dropped, kEdgeMetadataRowBytes * (upto - c.dropped)));
    c.dropped = upto;
  };
  const auto later = [&](std::size_t a, std::size_t b) { return cursors[a].entry.row.id > cursors[b].entry.row.id; };
  std::vector<std::size_t> heap;
  heap.reserve(segments.size());
  // Each input's first and last ids, for the test below.
  std::vector<std::pair<EdgeId, EdgeId>> ranges;
  ranges.reserve(segments.size());
  for (std::size_t p = 0; p < segments.size(); ++p) {
    Cursor& c = cursors[p];
    c.meta = segments[p]->edge_metadata_bytes();
    if (c.meta.size() < 8) continue;
    c.reader = MappedRangeReader(c.meta, kMetadataReadBytes);
    c.count = load_le<std::uint64_t>(c.reader.bytes(0, 8));
    if (c.count == 0) continue;
    auto last = row_at(p, c.count - 1);
    if (!last) return fail(std::move(last.error()));
    if (auto s = load(p); !s) return s;
    heap.push_back(p);
    ranges.emplace_back(c.entry.row.id, last->id);
  }
  bool first = true;
  EdgeId previous = 0;
  Status walked;
  // Like the node cursors, the walks beside the record copy give way to the compaction's stop.
  StopPoll stop_poll;
  // The inputs of a load hold one range of ids each: when no two ranges interleave, the inputs are walked
  // one after another in the order of their first ids, without a heap step per row. Each row is still
  // checked against the one before, so what the walk refuses is refused alike.
  std::sort(heap.begin(), heap.end(),
            [&](std::size_t a, std::size_t b) { return cursors[a].entry.row.id < cursors[b].entry.row.id; });
  std::sort(ranges.begin(), ranges.end());
  bool interleaved = false;
  for (std::size_t i = 1; i < ranges.size(); ++i) interleaved = interleaved || ranges[i - 1].second >= ranges[i].first;
  if (!interleaved) {
    for (const std::size_t p : heap) {
      Cursor& c = cursors[p];
      for (;;) {
        const EdgeId id = c.entry.row.id;
        if (!first && id == previous) {
          walked = fail(EngineError::corrupt_record(
              fmt::format("fast-merge requires non-overlapping edge IDs, found duplicate {}", id)));
        } else if (!first && id < previous) {
          walked = fail(EngineError::corrupt_record(
              fmt::format("segment {} edge metadata rows are not in ascending id order at edge {}",
                          segments[p]->segment_id(), id)));
        } else {
          walked = stop_poll.tick();
          if (walked) walked = visit(c.entry);
        }
        if (!walked) break;
        first = false;
        previous = id;
        if (++c.row == c.count) break;
        if (c.row - c.dropped >= kEdgeRowsPerDrop) give_back(c, c.row);
        walked = load(p);
        if (!walked) break;
      }
      give_back(c, c.row);
      if (!walked) break;
    }
    return walked;
  }
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty() && walked) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::size_t p = heap.back();
    Cursor& c = cursors[p];
    const EdgeId id = c.entry.row.id;
    if (!first && id == previous) {
      walked = fail(EngineError::corrupt_record(
          fmt::format("fast-merge requires non-overlapping edge IDs, found duplicate {}", id)));
      break;
    }
    if (!first && id < previous) {
      walked = fail(EngineError::corrupt_record(fmt::format(
          "segment {} edge metadata rows are not in ascending id order at edge {}", segments[p]->segment_id(), id)));
      break;
    }
    first = false;
    previous = id;
    walked = stop_poll.tick();
    if (walked) walked = visit(c.entry);
    if (!walked) break;
    if (++c.row == c.count) {
      heap.pop_back();
      give_back(c, c.count);
      continue;
    }
    if (c.row - c.dropped >= kEdgeRowsPerDrop) give_back(c, c.row);
    walked = load(p);
    if (walked) std::push_heap(heap.begin(), heap.end(), later);
  }
  for (Cursor& c : cursors) {
    if (c.count > 0) give_back(c, c.row);
  }
  return walked;
}

// Rows of EdgeMetadata copied per step by copy_edge_rows, read from the file in one piece: the rows are read
// once, front to back, and the copy goes at the pace of the reads, so they are as large as the record
// section's pieces.
constexpr std::uint64_t kCopiedRowsPerStep = kSectionPieceBytes / kEdgeMetadataRowBytes;
// Where a row keeps its record offset and its reserved bytes (see edge_record_components.cpp).
constexpr std::size_t kEdgeRowRecordOffsetField = 8;
constexpr std::size_t kEdgeRowReservedField = 76;

// The output's EdgeMetadata rows for inputs whose id ranges do not interleave (the flushes of a load),
// copied a run at a time instead of decoded and encoded one by one: a row comes out as it went in but for
// its record offset, rebased like its record, and its reserved bytes, which the encoder writes as zero.
// What walk_edges checks is checked; on the first row that fails a check, walk_edges is run to report what
// it reports. False, with nothing written, when the rows need that walk anyway: ranges that interleave, or
// a table that holds fewer rows than its count.
Result<bool> copy_edge_rows(CompactionSegments segments, const KindScan& scan,
                            FunctionRef<Status(std::span<const std::uint8_t>)> put) {
  struct Input {
    std::size_t position = 0;
    PayloadBytes meta;
    std::uint64_t count = 0;
    EdgeId first = 0;
    EdgeId last = 0;
  };
  std::vector<Input> inputs;
  inputs.reserve(segments.size());
  for (std::size_t p = 0; p < segments.size(); ++p) {
    Input in{.position = p, .meta = segments[p]->edge_metadata_bytes()};
    if (in.meta.size() < kEdgeMetadataHeaderBytes) continue;
    in.count = read_mapped_u64(in.meta);
    if (in.count == 0) continue;
    if ((in.meta.size() - kEdgeMetadataHeaderBytes) / kEdgeMetadataRowBytes < in.count) return false;
    const std::uint64_t last_at = kEdgeMetadataHeaderBytes + kEdgeMetadataRowBytes * (in.count - 1);
    in.first = read_mapped_u64(in.meta.subspan(kEdgeMetadataHeaderBytes));
    in.last = read_mapped_u64(in.meta.subspan(last_at));
    inputs.push_back(in);
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i - 1].last >= inputs[i].first) return false;
  }
  const auto walked_error = [&]() -> Result<bool> {
    Status walked = walk_edges(segments, scan, [](const CompactionEdgeEntry&) -> Status { return {}; });
    if (walked) internal_fault("edge metadata rows refused by the copy were accepted by the walk");
    return fail(std::move(walked.error()));
  };
  std::vector<std::uint8_t> run(kCopiedRowsPerStep * kEdgeMetadataRowBytes);
  bool first = true;
  EdgeId previous = 0;
  for (const Input& in : inputs) {
    const SectionScan& section = scan.sections[in.position];
    MappedRangeReader reader(in.meta, kCopiedRowsPerStep * kEdgeMetadataRowBytes);
    std::uint64_t dropped = 0;
    for (std::uint64_t row = 0; row < in.count;) {
      const std::uint64_t n = std::min(kCopiedRowsPerStep, in.count - row);
      const std::size_t bytes = static_cast<std::size_t>(n * kEdgeMetadataRowBytes);
      std::memcpy(run.data(), reader.bytes(kEdgeMetadataHeaderBytes + kEdgeMetadataRowBytes * row, bytes), bytes);
      for (std::uint8_t* at = run.data(); at != run.data() + bytes; at += kEdgeMetadataRowBytes) {
        const EdgeId id = load_le<EdgeId>(at);
        if (!first && id <= previous) return walked_error();
        first = false;
        previous = id;
        const std::uint64_t offset = load_le<std::uint64_t>(at + kEdgeRowRecordOffsetField);
        std::uint64_t moved = 0;
        if (offset < section.old_data_start ||
            __builtin_add_overflow(section.new_data_start, offset - section.old_data_start, &moved)) {
          return walked_error();
        }
        store_le(at + kEdgeRowRecordOffsetField, moved);
        store_le(at + kEdgeRowReservedField, std::uint32_t{0});
      }
      if (auto s = put(std::span<const std::uint8_t>(run.data(), bytes)); !s) return fail(std::move(s.error()));
      row += n;
      // As walk_edges gives back the pages behind the rows it has passed.
      if (row - dropped >= kEdgeRowsPerDrop || row == in.count) {
        drop_resident_file_pages_at(in.meta.subspan(kEdgeMetadataHeaderBytes + kEdgeMetadataRowBytes * dropped,
                                                    kEdgeMetadataRowBytes * (row - dropped)));
        dropped = row;
      }
    }
  }
  return true;
}

std::uint64_t edge_row_total(CompactionSegments segments) {
  std::uint64_t total = 0;
  for (const auto& segment : segments) {
    const PayloadBytes meta = segment->edge_metadata_bytes();
    if (meta.size() >= 8) total += load_le<std::uint64_t>(meta.data());
  }
  return total;
}

}  // namespace

Result<CompactionWriteResult> compaction_fast_merge(const CompactionWriteInput& input, const CompactionWriterEnv& env) {
  FileSystem& fs = *env.fs;
  if (auto s = compaction_create_output_dir(fs, input.output_dir); !s) return fail(std::move(s.error()));
  auto container = PackedCoreContainer::create(fs, input.output_dir, input.output_segment_id);
  if (!container) return fail(std::move(container.error()));

  CompactionOutputRecords out;
  auto node_scan = scan_sections(input.segments, "node", true);
  if (!node_scan) return fail(std::move(node_scan.error()));
  if (auto s = lay_out_sections(*node_scan, "node"); !s) return fail(std::move(s.error()));
  auto edge_scan = scan_sections(input.segments, "edge", false);
  if (!edge_scan) return fail(std::move(edge_scan.error()));
  if (auto s = lay_out_sections(*edge_scan, "edge"); !s) return fail(std::move(s.error()));
  // The records are copied first thing on the thread that writes the core components, while the work that
  // needs only the rows (the statistics, the degree sums, the index merges) runs beside the copy.
  out.write_records = [&](PackedCoreContainer& into) -> Result<std::vector<SegmentComponentRecord>> {
    std::vector<SegmentComponentRecord> written;
    CompactionWriteProgress progress(env);
    auto nodes = write_merged_records(into, ComponentVariant::NodeRecords, "node", *node_scan, progress);
    if (!nodes) return fail(std::move(nodes.error()));
    written.push_back(std::move(*nodes));
    auto edges = write_merged_records(into, ComponentVariant::EdgeRecords, "edge", *edge_scan, progress);
    if (!edges) return fail(std::move(edges.error()));
    written.push_back(std::move(*edges));
    return written;
  };

  auto node_rows = node_row_total(input.segments);
  if (!node_rows) return fail(std::move(node_rows.error()));
  const KindScan& node_sections = *node_scan;
  out.nodes.count = *node_rows;
  out.nodes.open = [&]() -> std::unique_ptr<CompactionNodeCursor> {
    return std::make_unique<FastMergeNodeCursor>(input.segments, node_sections);
  };
  const KindScan& edge_sections = *edge_scan;
  out.edges.count = edge_row_total(input.segments);
  out.edges.for_each = [&](FunctionRef<Status(const CompactionEdgeEntry&)> visit) {
    return walk_edges(input.segments, edge_sections, visit);
  };
  out.edges.copy_metadata_rows = [&](FunctionRef<Status(std::span<const std::uint8_t>)> put) {
    return copy_edge_rows(input.segments, edge_sections, put);
  };
  out.edge_indexes_from_inputs = env.merge_input_edge_indexes && edge_indexes_mergeable(input.segments);
  out.node_indexes_from_inputs = env.merge_input_node_indexes && node_indexes_mergeable(input.segments);
  // The rows must describe exactly the records the index lists, or the output's tables would disagree.
  if (out.nodes.count != node_scan->total) {
    return fail(EngineError::corrupt_record(
        fmt::format("fast-merge node metadata rows ({}) != node records ({})", out.nodes.count, node_scan->total)));
  }
  if (out.edges.count != edge_scan->total) {
    return fail(EngineError::corrupt_record(
        fmt::format("fast-merge edge metadata rows ({}) != edge records ({})", out.edges.count, edge_scan->total)));
  }
  if (auto s = compaction_check_cancelled(env); !s) return fail(std::move(s.error()));
  return compaction_complete_output(input, *container, out, /*carry_degree_deltas=*/true, env);
}

}  // namespace velvaroot
