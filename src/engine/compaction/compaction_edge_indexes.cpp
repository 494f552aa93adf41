// The compaction's edge index components from sorted runs: see compaction_edge_indexes.hpp. The byte
// layouts are those of edge_index_components.cpp (and the label and time tables of
// node_index_components.cpp), whose constants these writers share.
#include "engine/compaction/compaction_edge_indexes.hpp"

#include <fmt/core.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <tuple>

#include "common/byte_coding.hpp"
#include "common/cpu_pool.hpp"
#include "engine/compaction/compaction_edge_index_parts.hpp"
#include "engine/compaction/sorted_runs.hpp"
#include "segment/component_kind.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/node_index_components.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

namespace {

// Rows gathered before all eight sorts are fed at once; it also caps the batch's reserved
// capacity.
constexpr std::size_t kFeedBatchRows = 16384;

// One `EdgeLabelIndex` posting: only `id` is written, while `label` orders the entries so that
// each label's ids lie together.
struct LabelEntry {
  LabelId label = 0;
  EdgeId id = 0;
};
// Label, then edge id: the postings come out in the label order that std::map gives the directory,
// so each label's run starts at the offset the directory gave it.
struct LabelOrder {
  bool operator()(const LabelEntry& a, const LabelEntry& b) const noexcept {
    return std::tie(a.label, a.id) < std::tie(b.label, b.id);
  }
};

// The `EdgeTripleIndex` order: from, to, label, then edge id as the final tie-break.
struct TripleOrder {
  bool operator()(const EdgeTripleRow& a, const EdgeTripleRow& b) const noexcept {
    return std::tie(a.from, a.to, a.label_id, a.edge_id) < std::tie(b.from, b.to, b.label_id, b.edge_id);
  }
};

// One posting with the (node, label) group it belongs to.
struct AdjacencyEntry {
  NodeId node = 0;
  LabelId label = 0;
  AdjacencyPosting posting;
};
// Edge id last puts each (node, label) group's postings in ascending id order, which the per-group
// delta coding in write_adjacency_postings relies on.
struct AdjacencyOrder {
  bool operator()(const AdjacencyEntry& a, const AdjacencyEntry& b) const noexcept {
    return std::tie(a.node, a.label, a.posting.edge_id) < std::tie(b.node, b.label, b.posting.edge_id);
  }
};

// Per label, ascending weight key, then edge id.
struct WeightOrder {
  bool operator()(const EdgeWeightEntry& a, const EdgeWeightEntry& b) const noexcept {
    return std::tie(a.label_id, a.weight_key, a.edge_id) < std::tie(b.label_id, b.weight_key, b.edge_id);
  }
};

// Per label, ascending time, then edge id; one order serves all three time sorts.
struct TimeOrder {
  bool operator()(const EdgeTimeEntry& a, const EdgeTimeEntry& b) const noexcept {
    return std::tie(a.label_id, a.time, a.edge_id) < std::tie(b.label_id, b.time, b.edge_id);
  }
};

using Labels = SortedRuns<LabelEntry, LabelOrder>;
using Triples = SortedRuns<EdgeTripleRow, TripleOrder>;
using Adjacency = SortedRuns<AdjacencyEntry, AdjacencyOrder>;
using Weights = SortedRuns<EdgeWeightEntry, WeightOrder>;
using Times = SortedRuns<EdgeTimeEntry, TimeOrder>;

// Per-edge bytes of all sorts together; each sort's share of the budget follows its entry size.
constexpr std::size_t kBytesPerEdge = sizeof(LabelEntry) + sizeof(EdgeTripleRow) + 2 * sizeof(AdjacencyEntry) +
                                      sizeof(EdgeWeightEntry) + 3 * sizeof(EdgeTimeEntry);

// The budget is split in whole edges first, then scaled by the entry size. For example, a budget
// of 10 * kBytesPerEdge gives each sort room for 10 of its own entries, and a budget below
// kBytesPerEdge gives every sort 0.
std::size_t share(std::size_t budget, std::size_t entry_bytes) {
  return budget / kBytesPerEdge * entry_bytes;
}

// The eight sorts of one output plus the per-label posting counts; sort index 0 to 7 picks the
// member in add_to and sort_buffers.
struct EdgeSorts {
  EdgeSorts(FileSystem& fs, const std::string& dir, std::size_t budget)
      : labels(fs, dir, "edge_labels", share(budget, sizeof(LabelEntry))),
        triples(fs, dir, "edge_triples", share(budget, sizeof(EdgeTripleRow))),
        out(fs, dir, "adj_out", share(budget, sizeof(AdjacencyEntry))),
        in(fs, dir, "adj_in", share(budget, sizeof(AdjacencyEntry))),
        weights(fs, dir, "edge_weights", share(budget, sizeof(EdgeWeightEntry))),
        updated_at(fs, dir, "edge_updated_at", share(budget, sizeof(EdgeTimeEntry))),
        valid_from(fs, dir, "edge_valid_from", share(budget, sizeof(EdgeTimeEntry))),
        valid_to(fs, dir, "edge_valid_to", share(budget, sizeof(EdgeTimeEntry))) {}

  // Matches the eight members picked by the switches in add_to and sort_buffers: cases 0 to 6,
  // with 7 taken by the default.
  static constexpr std::size_t kSortCount = 8;

  // Feeds one sort with a batch of rows. The sorts share nothing, so the batch is fed to all of them side
  // by side, and each sorts and spills its full buffers on its own worker.
  Status add_to(std::size_t sort, std::span<const EdgeMetadataRow> rows) {
    // The posting carries the other end of the edge, `to` for the out sort and `from` for the in
    // sort, and the weight as its raw 32-bit pattern.
    const auto posting = [](const EdgeMetadataRow& row, NodeId neighbor) {
      return AdjacencyPosting{.edge_id = row.id,
                              .neighbor_id = neighbor,
                              .valid_from = row.valid_from,
                              .weight_bits = std::bit_cast<std::uint32_t>(row.weight),
                              .valid_to = row.valid_to};
    };
    for (const EdgeMetadataRow& row : rows) {
      const LabelId label = row.label_id;
      Status s;
      // Each sort index touches only its own member (and only sort 0 touches `label_counts`), so
      // workers given different indexes share no state.
      switch (sort) {
        case 0:
          ++label_counts[label];
          s = labels.add(LabelEntry{label, row.id});
          break;
        case 1:
          s = triples.add(EdgeTripleRow{.from = row.from, .to = row.to, .label_id = label, .edge_id = row.id});
          break;
        case 2:
          s = out.add(AdjacencyEntry{row.from, label, posting(row, row.to)});
          break;
        case 3:
          s = in.add(AdjacencyEntry{row.to, label, posting(row, row.from)});
          break;
        case 4:
          // A NaN weight gets no weight index entry, so this sort's count can be below the edge
          // count.
          if (!std::isnan(row.weight)) s = weights.add(EdgeWeightEntry{label, edge_weight_key(row.weight), row.id});
          break;
        case 5:
          s = updated_at.add(EdgeTimeEntry{row.updated_at, label, row.id});
          break;
        case 6:
          s = valid_from.add(EdgeTimeEntry{row.valid_from, label, row.id});
          break;
        default:
          s = valid_to.add(EdgeTimeEntry{row.valid_to, label, row.id});
          break;
      }
      // The first failing add ends the batch for this sort; the rows after it are not added to it.
      if (!s) return s;
    }
    return {};
  }

  // Sorts the entries each sort still holds in memory, side by side, so that the writers only merge.
  void sort_buffers(std::size_t sort) {
    switch (sort) {
      case 0:
        labels.sort_buffer();
        break;
      case 1:
        triples.sort_buffer();
        break;
      case 2:
        out.sort_buffer();
        break;
      case 3:
        in.sort_buffer();
        break;
      case 4:
        weights.sort_buffer();
        break;
      case 5:
        updated_at.sort_buffer();
        break;
      case 6:
        valid_from.sort_buffer();
        break;
      default:
        valid_to.sort_buffer();
        break;
    }
  }

  // Postings per label, filled only by sort 0; write_label_index_directory turns them into
  // offsets.
  std::map<LabelId, std::uint64_t> label_counts;
  Labels labels;
  Triples triples;
  Adjacency out;
  Adjacency in;
  Weights weights;
  Times updated_at;
  Times valid_from;
  Times valid_to;
};

// Directory first, then every label's edge ids in label order, which makes the directory's offsets
// point at each label's run.
Status write_label_index(Labels& labels, const std::map<LabelId, std::uint64_t>& counts, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = write_label_index_directory(counts, writer); !s) return s;
  if (auto s = labels.drain([&](const LabelEntry& e) { return writer.put_u64(e.id); }); !s) return s;
  return writer.flush();
}

// A u64 entry count, then one fixed-width little-endian row per edge in triple order.
Status write_triple_index(Triples& triples, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(triples.count()); !s) return s;
  if (auto s = triples.drain([&](const EdgeTripleRow& r) {
        std::uint8_t row[kTripleRowBytes];
        store_le(row, r.from);
        store_le(row + kTripleRowToField, r.to);
        store_le(row + kTripleRowLabelField, r.label_id);
        store_le(row + kTripleRowEdgeIdField, r.edge_id);
        return writer.put(row);
      });
      !s) {
    return s;
  }
  return writer.flush();
}

// The postings of one direction, group after group, while its index entries are set aside in `index`.
Status write_adjacency_postings(Adjacency& sorted, AdjacencyIndex& index, PayloadSink& sink) {
  // Groups are found as the sorted entries stream by: a change of (node, label) closes the open
  // group and starts the next.
  PayloadChunkWriter writer(sink);
  std::uint8_t scratch[kMaxAdjacencyPostingBytes];
  AdjacencyIndexEntry group;
  bool open = false;
  // Reset at each group start, so a group's first posting is coded against 0 and the rest against
  // the previous edge id.
  EdgeId previous = 0;
  // Byte offset within this postings payload; a group's `postings_offset` is its value at the
  // group's first posting.
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  // Refuses a group past the 32-bit count before narrowing it, then sets the entry aside for the
  // index component.
  const auto close = [&]() -> Status {
    if (!open) return {};
    if (count > kEdgeIndexMaxPostingCount) {
      return fail(EngineError::serialization(
          fmt::format("adjacency group of node {} label {} has {} postings, more than the maximum of {}", group.node,
                      group.label, count, kEdgeIndexMaxPostingCount)));
    }
    group.count = static_cast<std::uint32_t>(count);
    return index.add(group);
  };
  auto walked = sorted.drain([&](const AdjacencyEntry& e) -> Status {
    if (!open || e.node != group.node || e.label != group.label) {
      if (auto s = close(); !s) return s;
      // For example, after a first group whose three postings coded to 4, 3 and 3 bytes, the next
      // group starts at offset 10 and the first is closed with count 3.
      group = AdjacencyIndexEntry{.node = e.node, .label = e.label, .count = 0, .postings_offset = offset};
      open = true;
      previous = 0;
      count = 0;
    }
    const std::size_t n = encode_adjacency_posting(previous, e.posting, scratch);
    previous = e.posting.edge_id;
    offset += n;
    ++count;
    return writer.put(std::span<const std::uint8_t>(scratch, n));
  });
  if (!walked) return walked;
  // The last group is never followed by a different one, so it is closed here after the drain.
  if (auto s = close(); !s) return s;
  return writer.flush();
}

// A u64 entry count (the non-NaN weights only), then (label, weight key, edge id) entries.
Status write_weight_index(Weights& weights, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(weights.count()); !s) return s;
  if (auto s = weights.drain([&](const EdgeWeightEntry& e) {
        std::uint8_t entry[kWeightIndexEntryBytes];
        store_le(entry, e.label_id);
        store_le(entry + kWeightIndexEntryKeyField, e.weight_key);
        store_le(entry + kWeightIndexEntryIdField, e.edge_id);
        return writer.put(entry);
      });
      !s) {
    return s;
  }
  return writer.flush();
}

// Like the weight index, with the time stored signed through put_i64.
Status write_time_index(Times& times, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(times.count()); !s) return s;
  if (auto s = times.drain([&](const EdgeTimeEntry& e) {
        std::uint8_t entry[kTimeIndexEntryBytes];
        store_le(entry, e.label_id);
        put_i64(entry + kTimeIndexEntryTimeField, e.time);
        store_le(entry + kTimeIndexEntryIdField, e.edge_id);
        return writer.put(entry);
      });
      !s) {
    return s;
  }
  return writer.flush();
}

}  // namespace

// Every count is checked before anything is put, so a refused label leaves nothing in `writer`.
Status write_label_index_directory(const std::map<LabelId, std::uint64_t>& counts, PayloadChunkWriter& writer) {
  for (const auto& [label, count] : counts) {
    if (count > kEdgeIndexMaxPostingCount) {
      return fail(EngineError::serialization(fmt::format("label {} has {} postings, more than the maximum of {}", label,
                                                         count, kEdgeIndexMaxPostingCount)));
    }
  }
  if (auto s = writer.put_u64(counts.size()); !s) return s;
  // Postings start after the u64 count and the whole directory; for 2 labels that is
  // kIndexCountBytes + 2 * kLabelIndexEntryBytes, and each label then advances the offset by
  // kLabelPostingBytes times its count.
  std::uint64_t offset = kIndexCountBytes + kLabelIndexEntryBytes * counts.size();
  for (const auto& [label, count] : counts) {
    std::uint8_t entry[kLabelIndexEntryBytes];
    store_le(entry, label);
    store_le(entry + kLabelIndexEntryOffsetField, offset);
    // The narrowing keeps the value, since counts past the 32-bit maximum were refused above.
    store_le(entry + kLabelIndexEntryCountField, static_cast<std::uint32_t>(count));
    if (auto s = writer.put(entry); !s) return s;
    offset += kLabelPostingBytes * count;
  }
  return {};
}

// A u64 entry count, then the (node, label, offset, count) entries drained in (node, label) order.
Status write_adjacency_index(AdjacencyIndex& index, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(index.count()); !s) return s;
  if (auto s = index.drain([&](const AdjacencyIndexEntry& g) {
        std::uint8_t entry[kAdjacencyIndexEntryBytes];
        store_le(entry, g.node);
        store_le(entry + kAdjacencyEntryLabelField, g.label);
        store_le(entry + kAdjacencyEntryOffsetField, g.postings_offset);
        store_le(entry + kAdjacencyEntryCountField, g.count);
        return writer.put(entry);
      });
      !s) {
    return s;
  }
  return writer.flush();
}

// Keeps the file system, directory and budget beside the sorts because write opens one more
// spill-backed sort per adjacency direction.
struct CompactionEdgeIndexes::Sorts {
  Sorts(FileSystem& fs_in, const std::string& dir_in, std::size_t budget, CpuThreadPool* pool_in)
      : fs(fs_in), dir(dir_in), budget_bytes(budget), pool(pool_in), edges(fs_in, dir_in, budget) {}
  FileSystem& fs;
  std::string dir;
  std::size_t budget_bytes;
  CpuThreadPool* pool;
  EdgeSorts edges;
};

CompactionEdgeIndexes::CompactionEdgeIndexes(FileSystem& fs, const std::string& dir, std::size_t budget_bytes,
                                             CpuThreadPool* pool)
    : sorts_(std::make_unique<Sorts>(fs, dir, budget_bytes, pool)) {}
// Defaulted here, where `Sorts` is a complete type, as std::unique_ptr needs it to be.
CompactionEdgeIndexes::CompactionEdgeIndexes(CompactionEdgeIndexes&&) noexcept = default;
CompactionEdgeIndexes& CompactionEdgeIndexes::operator=(CompactionEdgeIndexes&&) noexcept = default;
CompactionEdgeIndexes::~CompactionEdgeIndexes() = default;

Status CompactionEdgeIndexes::add_all(const CompactionEdgeStream& edges) {
  EdgeSorts& sorts = sorts_->edges;
  // With no pool given, the process-wide pool is used.
  CpuThreadPool& pool = sorts_->pool != nullptr ? *sorts_->pool : cpu_thread_pool();
  // Rows are fed to the sorts a batch at a time; the batch is small next to the sort buffers.
  std::vector<EdgeMetadataRow> batch;
  // A stream shorter than a batch reserves only its own count.
  batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(edges.count, kFeedBatchRows)));
  const auto feed = [&]() -> Status {
    if (batch.empty()) return {};
    // One status per sort, so workers write to separate slots.
    std::array<Status, EdgeSorts::kSortCount> fed;
    pool.parallel_for(EdgeSorts::kSortCount, [&](std::size_t begin, std::size_t end) {
      for (std::size_t sort = begin; sort < end; ++sort) {
        try {
          fed[sort] = sorts.add_to(sort, batch);
        } catch (const std::bad_alloc&) {
          fed[sort] = fail(EngineError::io_errno(ENOMEM));
        }
      }
    });
    // The batch is reused for the next rows.
    batch.clear();
    // The first failing sort in a fixed order, so the error reported does not depend on scheduling.
    for (Status& s : fed) {
      if (!s) return std::move(s);
    }
    return {};
  };
  // Starts unchecked so the first edge is taken whatever its id, including 0.
  bool first = true;
  EdgeId previous = 0;
  Status walked = edges.for_each([&](const CompactionEdgeEntry& e) -> Status {
    // Every order below ends in the edge id; a repeated id would write two entries where readers expect
    // one, so the stream's order is checked once here for all of them.
    if (!first && e.row.id <= previous) {
      return fail(EngineError::invalid_operation(
          fmt::format("compaction edges are not in strictly ascending id order at edge {}", e.row.id)));
    }
    first = false;
    previous = e.row.id;
    batch.push_back(e.row);
    // A full batch is fed at once; a partial one waits for more rows or for the feed after the
    // walk.
    return batch.size() == kFeedBatchRows ? feed() : Status{};
  });
  if (!walked) return walked;
  // Feeds the final partial batch, which may be empty.
  if (Status s = feed(); !s) return s;
  // Sorting the leftover buffers here, in parallel, leaves write only merging.
  pool.parallel_for(EdgeSorts::kSortCount, [&](std::size_t begin, std::size_t end) {
    for (std::size_t sort = begin; sort < end; ++sort) sorts.sort_buffers(sort);
  });
  return {};
}

Status CompactionEdgeIndexes::write(PackedCoreContainer& container, const SegmentSourceDigests& sources) {
  EdgeSorts& sorts = sorts_->edges;
  FileSystem& fs = sorts_->fs;
  const std::string& dir = sorts_->dir;
  // The index entries of a direction wait for its postings; a budget share like the others bounds them.
  const std::size_t index_bytes = share(sorts_->budget_bytes, sizeof(AdjacencyEntry));
  using V = ComponentVariant;
  // Each component takes its kind, its source group and a writer of its payload.
  const auto component = [&](ComponentVariant kind, std::uint8_t group, auto&& write) {
    return write_packed_index_component(container, sources, kind, group, write);
  };
  if (auto s = component(V::EdgeLabelIndex, kEdgeCoreGroup,
                         [&](PayloadSink& sink) { return write_label_index(sorts.labels, sorts.label_counts, sink); });
      !s) {
    return s;
  }
  if (auto s = component(V::EdgeTripleIndex, kEdgeCoreGroup,
                         [&](PayloadSink& sink) { return write_triple_index(sorts.triples, sink); });
      !s) {
    return s;
  }
  // Out, then in; each direction gets its own spill-backed index, filled while its postings are
  // written and drained into the index component right after, so the postings must come first.
  for (auto [sorted, postings_kind, index_kind, name] :
       {std::tuple{&sorts.out, V::AdjOutPostings, V::AdjOutIndex, "adj_out_index"},
        std::tuple{&sorts.in, V::AdjInPostings, V::AdjInIndex, "adj_in_index"}}) {
    // `name` sets this sort's spill file name in `dir`.
    AdjacencyIndex index(fs, dir, name, index_bytes);
    if (auto s = component(postings_kind, kEdgeCoreGroup,
                           [&](PayloadSink& sink) { return write_adjacency_postings(*sorted, index, sink); });
        !s) {
      return s;
    }
    if (auto s = component(index_kind, kEdgeCoreGroup,
                           [&](PayloadSink& sink) { return write_adjacency_index(index, sink); });
        !s) {
      return s;
    }
  }
  // Weights and times depend on the edge metadata group, the structural components above on the
  // edge core group.
  if (auto s = component(V::EdgeWeightIndex, kEdgeMetadataGroup,
                         [&](PayloadSink& sink) { return write_weight_index(sorts.weights, sink); });
      !s) {
    return s;
  }
  // updated_at, valid_from, valid_to: this order sets the order of the last three components.
  for (auto [times, kind] :
       {std::pair{&sorts.updated_at, V::EdgeUpdatedAtIndex}, std::pair{&sorts.valid_from, V::EdgeValidFromIndex},
        std::pair{&sorts.valid_to, V::EdgeValidToIndex}}) {
    if (auto s = component(kind, kEdgeMetadataGroup, [&](PayloadSink& sink) { return write_time_index(*times, sink); });
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace velvaroot
