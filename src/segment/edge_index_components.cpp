// Edge index components. All integers little-endian; offsets count from the first payload byte.
//
// `EdgeLabelIndex` ("flush.edge_label_index"): the label index table of node_index_components.cpp with
// edge label tokens and edge ids.
//
// `EdgeTripleIndex` ("flush.edge_triple_index"); one row per live edge, ordered by (from, to, label,
// edge id), all unsigned, so the edges of one triple are adjacent and a binary search finds the first:
//
//   | offset     | width | meaning                       |
//   |------------|-------|-------------------------------|
//   | 0          | 8     | N: row count (u64)            |
//   | 8 + 28i    | 8     | from node id (u64)            |
//   | 16 + 28i   | 8     | to node id (u64)              |
//   | 24 + 28i   | 4     | label_id (u32)                |
//   | 28 + 28i   | 8     | edge id (u64)                 |
//
// Adjacency index (`AdjOutIndex` "flush.adj_out_idx", `AdjInIndex` "flush.adj_in_idx"); one entry per
// (node, label) pair of the direction, ordered by (node id, label):
//
//   | offset     | width | meaning                                                              |
//   |------------|-------|----------------------------------------------------------------------|
//   | 0          | 8     | N: entry count (u64)                                                 |
//   | 8 + 24i    | 8     | node id (u64): `from` for out, `to` for in                           |
//   | 16 + 24i   | 4     | label_id (u32)                                                       |
//   | 20 + 24i   | 8     | postings offset in the matching postings payload (u64)               |
//   | 28 + 24i   | 4     | posting count (u32); 0 is allowed and skipped by readers             |
//
// Adjacency postings (`AdjOutPostings` "flush.adj_out_dat", `AdjInPostings` "flush.adj_in_dat"): no header,
// the lists back to back in index entry order from offset 0, each in ascending edge id order. One posting,
// varints being unsigned LEB128:
//
//   | field       | encoding                                                                          |
//   |-------------|-----------------------------------------------------------------------------------|
//   | edge id     | varint of edge id - previous edge id of the list (the first stores the id itself) |
//   | neighbour   | varint: `to` in an out list, `from` in an in list                                 |
//   | weight      | 4 bytes, f32                                                                      |
//   | valid_from  | varint of the i64's unsigned pattern (a negative time takes 10 bytes)             |
//   | valid_to    | varint: 0 for the open end (largest i64), 2^63 for -1, else valid_to + 1 as u64    |
//
// valid_to = -1 cannot take its natural code (0, the open end): an edge that ended just before the epoch
// would read back as valid forever. 2^63 is the one code valid_to + 1 never produces.
//
// `EdgeWeightIndex` ("flush.edge_weight_index"); ordered by (label, weight key, edge id), unsigned; edges
// with a NaN weight have no entry:
//
//   | offset     | width | meaning                                        |
//   |------------|-------|------------------------------------------------|
//   | 0          | 8     | N: entry count (u64)                           |
//   | 8 + 16i    | 4     | label_id (u32)                                 |
//   | 12 + 16i   | 4     | weight key (u32, edge_weight_key)              |
//   | 16 + 16i   | 8     | edge id (u64)                                  |
//
// Edge time indexes (`EdgeUpdatedAtIndex` "flush.edge_updated_at_index", `EdgeValidFromIndex`
// "flush.edge_valid_from_index", `EdgeValidToIndex` "flush.edge_valid_to_index"): the `TimestampIndex`
// table (label u32, time i64, edge id u64 at 8 + 20i), one entry per live edge, ordered by (label, time
// signed, edge id). The valid_to index keeps the true value, the largest i64 for an open end.
//
// A segment without edges: label, triple, adjacency index, weight and time payloads are the 8-byte count 0,
// both postings payloads empty.
#include "segment/edge_index_components.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/core.h>

#include "common/cpu_pool.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_kind.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxPostingCount = std::numeric_limits<std::uint32_t>::max();
// Reservations made from a caller's count stop here; the lists grow past it as entries arrive.
constexpr std::uint64_t kEdgeIndexMaxInitialReserve = 1 << 16;

EngineError out_of_order(std::string text) { return EngineError::invalid_operation(std::move(text)); }

// Order, counts and offsets of one direction's groups; both adjacency writers check the same.
Status check_adjacency_groups(std::span<const AdjacencyGroup> groups) {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const AdjacencyGroup& g = groups[i];
    if (i > 0 && std::tie(groups[i - 1].node_id, groups[i - 1].label_id) >= std::tie(g.node_id, g.label_id)) {
      return fail(out_of_order(fmt::format(
          "adjacency groups are not in strictly ascending (node, label) order at node {} label {}", g.node_id,
          g.label_id)));
    }
    if (g.postings.size() > kMaxPostingCount) {
      return fail(EngineError::serialization(
          fmt::format("adjacency group of node {} label {} has {} postings, more than the maximum of {}", g.node_id,
                      g.label_id, g.postings.size(), kMaxPostingCount)));
    }
    if (g.postings_offset != offset) {
      return fail(out_of_order(fmt::format("adjacency group of node {} label {} has postings offset {}, expected {}",
                                           g.node_id, g.label_id, g.postings_offset, offset)));
    }
    EdgeId previous = 0;
    for (std::size_t k = 0; k < g.postings.size(); ++k) {
      const AdjacencyPosting& p = g.postings[k];
      if (k > 0 && p.edge_id <= previous) {
        return fail(out_of_order(
            fmt::format("adjacency postings of node {} label {} are not in strictly ascending edge id order at edge {}",
                        g.node_id, g.label_id, p.edge_id)));
      }
      offset += adjacency_posting_encoded_size(previous, p);
      previous = p.edge_id;
    }
  }
  return {};
}

template <class Entry, class Key>
Status check_strictly_ascending(std::span<const Entry> entries, Key key, const char* what) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (key(entries[i - 1]) >= key(entries[i])) {
      return fail(out_of_order(fmt::format("{} order at edge {}", what, entries[i].edge_id)));
    }
  }
  return {};
}

}  // namespace

// ---- Weight keys and sidecar entries -----------------------------------------------------------------

std::uint32_t edge_weight_key(float weight) noexcept {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(weight);
  if (bits == 0x80000000u) bits = 0;  // -0.0 orders as +0.0
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

EdgeSidecarEntries EdgeSidecarEntries::with_capacity(std::uint64_t edge_count) {
  const auto reserve = static_cast<std::size_t>(std::min(edge_count, kEdgeIndexMaxInitialReserve));
  EdgeSidecarEntries entries;
  entries.weight.reserve(reserve);
  entries.updated_at.reserve(reserve);
  entries.valid_from.reserve(reserve);
  entries.valid_to.reserve(reserve);
  return entries;
}

EdgeSidecarEntries EdgeSidecarEntries::for_edges_in_memory(std::size_t edge_count) {
  EdgeSidecarEntries entries;
  entries.weight.reserve(edge_count);
  entries.updated_at.reserve(edge_count);
  entries.valid_from.reserve(edge_count);
  entries.valid_to.reserve(edge_count);
  return entries;
}

void EdgeSidecarEntries::push_edge(LabelId label_id, std::int64_t updated_at_ms, std::int64_t valid_from_ms,
                                   std::int64_t valid_to_ms, EdgeId edge_id, float weight_value) {
  if (!std::isnan(weight_value)) weight.push_back({label_id, edge_weight_key(weight_value), edge_id});
  updated_at.push_back({updated_at_ms, label_id, edge_id});
  valid_from.push_back({valid_from_ms, label_id, edge_id});
  valid_to.push_back({valid_to_ms, label_id, edge_id});
}

void EdgeSidecarEntries::sort(CpuThreadPool* pool) {
  const auto sort_weight = [&] {
    std::sort(weight.begin(), weight.end(), [](const EdgeWeightEntry& a, const EdgeWeightEntry& b) {
      return std::tie(a.label_id, a.weight_key, a.edge_id) < std::tie(b.label_id, b.weight_key, b.edge_id);
    });
  };
  const auto sort_by_time = [](std::vector<EdgeTimeEntry>& list) {
    std::sort(list.begin(), list.end(), [](const EdgeTimeEntry& a, const EdgeTimeEntry& b) {
      return std::tie(a.label_id, a.time, a.edge_id) < std::tie(b.label_id, b.time, b.edge_id);
    });
  };
  if (pool == nullptr) {
    sort_weight();
    sort_by_time(updated_at);
    sort_by_time(valid_from);
    sort_by_time(valid_to);
    return;
  }
  pool->fork_join([&] { pool->fork_join(sort_weight, [&] { sort_by_time(updated_at); }); },
                  [&] { pool->fork_join([&] { sort_by_time(valid_from); }, [&] { sort_by_time(valid_to); }); });
}

// ---- Adjacency postings ------------------------------------------------------------------------------

std::size_t encode_adjacency_posting(EdgeId previous_edge_id, const AdjacencyPosting& posting,
                                     std::uint8_t* out) noexcept {
  std::size_t n = encode_varint(posting.edge_id - previous_edge_id, out);
  n += encode_varint(posting.neighbor_id, out + n);
  store_le(out + n, posting.weight_bits);
  n += kAdjacencyWeightBytes;
  n += encode_varint(static_cast<std::uint64_t>(posting.valid_from), out + n);
  n += encode_varint(adjacency_valid_to_code(posting.valid_to), out + n);
  return n;
}

std::size_t adjacency_posting_encoded_size(EdgeId previous_edge_id, const AdjacencyPosting& posting) noexcept {
  return varint_length(posting.edge_id - previous_edge_id) + varint_length(posting.neighbor_id) +
         kAdjacencyWeightBytes + varint_length(static_cast<std::uint64_t>(posting.valid_from)) +
         adjacency_valid_to_length(posting.valid_to);
}

void assign_adjacency_postings_offsets(std::span<AdjacencyGroup> groups, CpuThreadPool* pool) {
  // Each group's own encoded size first, held in its offset until the running sum below replaces it.
  const auto measure = [&](std::size_t first, std::size_t last) {
    for (std::size_t g = first; g < last; ++g) {
      std::uint64_t bytes = 0;
      EdgeId previous = 0;
      for (const AdjacencyPosting& p : groups[g].postings) {
        bytes += adjacency_posting_encoded_size(previous, p);
        previous = p.edge_id;
      }
      groups[g].postings_offset = bytes;
    }
  };
  if (pool != nullptr) {
    pool->parallel_for(groups.size(), measure);
  } else {
    measure(0, groups.size());
  }
  std::uint64_t offset = 0;
  for (AdjacencyGroup& g : groups) offset += std::exchange(g.postings_offset, offset);
}

Status write_adjacency_postings_payload(std::span<const AdjacencyGroup> groups, PayloadSink& sink) {
  if (auto s = check_adjacency_groups(groups); !s) return s;
  PayloadChunkWriter writer(sink);
  std::uint8_t scratch[kMaxAdjacencyPostingBytes];
  for (const AdjacencyGroup& g : groups) {
    EdgeId previous = 0;
    for (const AdjacencyPosting& p : g.postings) {
      const std::size_t n = encode_adjacency_posting(previous, p, scratch);
      if (auto s = writer.put(std::span<const std::uint8_t>(scratch, n)); !s) return s;
      previous = p.edge_id;
    }
  }
  return writer.flush();
}

Status write_adjacency_index_payload(std::span<const AdjacencyGroup> groups, PayloadSink& sink) {
  if (auto s = check_adjacency_groups(groups); !s) return s;
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(groups.size()); !s) return s;
  for (const AdjacencyGroup& g : groups) {
    std::uint8_t entry[kAdjacencyIndexEntryBytes];
    store_le(entry, g.node_id);
    store_le(entry + kAdjacencyEntryLabelField, g.label_id);
    store_le(entry + kAdjacencyEntryOffsetField, g.postings_offset);
    store_le(entry + kAdjacencyEntryCountField, static_cast<std::uint32_t>(g.postings.size()));
    if (auto s = writer.put(entry); !s) return s;
  }
  return writer.flush();
}

// ---- Fixed-width tables ------------------------------------------------------------------------------

Status write_edge_triple_index_payload(std::span<const EdgeTripleRow> rows, PayloadSink& sink) {
  if (auto s = check_strictly_ascending(
          rows, [](const EdgeTripleRow& r) { return std::tie(r.from, r.to, r.label_id, r.edge_id); },
          "edge triple rows are not in strictly ascending (from, to, label, edge id)");
      !s) {
    return s;
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(rows.size()); !s) return s;
  for (const EdgeTripleRow& r : rows) {
    std::uint8_t row[kTripleRowBytes];
    store_le(row, r.from);
    store_le(row + kTripleRowToField, r.to);
    store_le(row + kTripleRowLabelField, r.label_id);
    store_le(row + kTripleRowEdgeIdField, r.edge_id);
    if (auto s = writer.put(row); !s) return s;
  }
  return writer.flush();
}

Status write_edge_weight_index_payload(std::span<const EdgeWeightEntry> entries, PayloadSink& sink) {
  if (auto s = check_strictly_ascending(
          entries, [](const EdgeWeightEntry& e) { return std::tie(e.label_id, e.weight_key, e.edge_id); },
          "edge weight entries are not in strictly ascending (label, weight key, edge id)");
      !s) {
    return s;
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(entries.size()); !s) return s;
  for (const EdgeWeightEntry& e : entries) {
    std::uint8_t entry[kWeightIndexEntryBytes];
    store_le(entry, e.label_id);
    store_le(entry + kWeightIndexEntryKeyField, e.weight_key);
    store_le(entry + kWeightIndexEntryIdField, e.edge_id);
    if (auto s = writer.put(entry); !s) return s;
  }
  return writer.flush();
}

Status write_edge_time_index_payload(std::span<const EdgeTimeEntry> entries, PayloadSink& sink) {
  if (auto s = check_strictly_ascending(
          entries, [](const EdgeTimeEntry& e) { return std::tie(e.label_id, e.time, e.edge_id); },
          "edge time entries are not in strictly ascending (label, time, edge id)");
      !s) {
    return s;
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(entries.size()); !s) return s;
  for (const EdgeTimeEntry& e : entries) {
    std::uint8_t entry[kTimeIndexEntryBytes];
    store_le(entry, e.label_id);
    put_i64(entry + kTimeIndexEntryTimeField, e.time);
    store_le(entry + kTimeIndexEntryIdField, e.edge_id);
    if (auto s = writer.put(entry); !s) return s;
  }
  return writer.flush();
}

// ---- Packed components -------------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kEdgeCoreGroup = 1;
constexpr std::uint8_t kEdgeMetadataGroup = 4;

struct EdgeComponentJob {
  ComponentVariant kind;
  std::uint8_t group;
  std::function<Status(PayloadSink&)> write;
};

Status write_edge_components(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                             std::span<const EdgeComponentJob> jobs) {
  for (const EdgeComponentJob& c : jobs) {
    if (auto s = write_packed_index_component(container, sources, c.kind, c.group, c.write); !s) return s;
  }
  return {};
}

// The components of each structure; the container lists them in the order of the callers below.
Status write_labels(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                    const std::vector<LabelGroup>& label_groups) {
  const EdgeComponentJob label{ComponentVariant::EdgeLabelIndex, kEdgeCoreGroup,
                               [&](PayloadSink& s) { return write_label_index_payload(label_groups, s); }};
  return write_edge_components(container, sources, std::span(&label, 1));
}

Status write_triples(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                     const std::vector<EdgeTripleRow>& triple_rows) {
  const EdgeComponentJob triples{ComponentVariant::EdgeTripleIndex, kEdgeCoreGroup,
                                 [&](PayloadSink& s) { return write_edge_triple_index_payload(triple_rows, s); }};
  return write_edge_components(container, sources, std::span(&triples, 1));
}

Status write_adjacency(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                       const std::vector<AdjacencyGroup>& groups, bool out) {
  using V = ComponentVariant;
  const EdgeComponentJob jobs[] = {
      {out ? V::AdjOutPostings : V::AdjInPostings, kEdgeCoreGroup,
       [&](PayloadSink& s) { return write_adjacency_postings_payload(groups, s); }},
      {out ? V::AdjOutIndex : V::AdjInIndex, kEdgeCoreGroup,
       [&](PayloadSink& s) { return write_adjacency_index_payload(groups, s); }},
  };
  return write_edge_components(container, sources, jobs);
}

Status write_sidecar_entries(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                             const EdgeSidecarEntries& side) {
  using V = ComponentVariant;
  const EdgeComponentJob jobs[] = {
      {V::EdgeWeightIndex, kEdgeMetadataGroup,
       [&](PayloadSink& s) { return write_edge_weight_index_payload(side.weight, s); }},
      {V::EdgeUpdatedAtIndex, kEdgeMetadataGroup,
       [&](PayloadSink& s) { return write_edge_time_index_payload(side.updated_at, s); }},
      {V::EdgeValidFromIndex, kEdgeMetadataGroup,
       [&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_from, s); }},
      {V::EdgeValidToIndex, kEdgeMetadataGroup,
       [&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_to, s); }},
  };
  return write_edge_components(container, sources, jobs);
}

// Encodes the jobs' components in order into `out`; the first error ends the call.
Status encode_edge_components(std::span<const EdgeComponentJob> jobs, std::vector<EncodedIndexComponent>& out) {
  for (const EdgeComponentJob& c : jobs) {
    auto encoded = encode_index_component(c.kind, c.group, c.write);
    if (!encoded) return fail(std::move(encoded.error()));
    out.push_back(std::move(*encoded));
  }
  return {};
}

// The components of one encoding job, or the error that ended it.
struct EncodedEdgeJob {
  std::vector<EncodedIndexComponent> components;
  Status status;
};

}  // namespace

Status write_edge_index_sidecars(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                 const EdgeIndexInput& input) {
  if (auto s = write_labels(container, sources, input.label_groups); !s) return s;
  if (auto s = write_triples(container, sources, input.triple_rows); !s) return s;
  if (auto s = write_adjacency(container, sources, input.adjacency_out, true); !s) return s;
  if (auto s = write_adjacency(container, sources, input.adjacency_in, false); !s) return s;
  return write_sidecar_entries(container, sources, input.sidecar_entries);
}

Result<std::vector<EncodedIndexComponent>> encode_edge_index_components(const EdgeIndexBuilders& builders,
                                                                        CpuThreadPool* pool, EdgeIndexSet set) {
  using V = ComponentVariant;
  const bool core = set != EdgeIndexSet::Metadata;
  const bool metadata = set != EdgeIndexSet::Core;
  // The metadata group alone gives the adjacency job nothing to do: it takes the last two time lists.
  const bool split_times = !core;
  EncodedEdgeJob lists;
  EncodedEdgeJob adjacency;
  // Each step builds its structure inside its own scope and frees it before the next one is built.
  const auto encode_one = [](EncodedEdgeJob& job, V kind, std::uint8_t group,
                             const std::function<Status(PayloadSink&)>& write) {
    if (!job.status) return;
    const EdgeComponentJob component{kind, group, write};
    job.status = encode_edge_components(std::span(&component, 1), job.components);
  };
  const auto encode_time = [&](EncodedEdgeJob& job, EdgeTimeColumn column, V kind) {
    if (!job.status) return;
    const std::vector<EdgeTimeEntry> entries = builders.time_entries(column);
    encode_one(job, kind, kEdgeMetadataGroup,
               [&](PayloadSink& s) { return write_edge_time_index_payload(entries, s); });
  };
  const auto run_lists = [&] {
    if (core) {
      {
        const std::vector<LabelGroup> groups = builders.label_groups();
        encode_one(lists, V::EdgeLabelIndex, kEdgeCoreGroup,
                   [&](PayloadSink& s) { return write_label_index_payload(groups, s); });
      }
      if (lists.status) {
        const std::vector<EdgeTripleRow> rows = builders.triple_rows();
        encode_one(lists, V::EdgeTripleIndex, kEdgeCoreGroup,
                   [&](PayloadSink& s) { return write_edge_triple_index_payload(rows, s); });
      }
    }
    if (!metadata) return;
    if (lists.status) {
      const std::vector<EdgeWeightEntry> entries = builders.weight_entries();
      encode_one(lists, V::EdgeWeightIndex, kEdgeMetadataGroup,
                 [&](PayloadSink& s) { return write_edge_weight_index_payload(entries, s); });
    }
    encode_time(lists, EdgeTimeColumn::UpdatedAt, V::EdgeUpdatedAtIndex);
    if (split_times) return;
    encode_time(lists, EdgeTimeColumn::ValidFrom, V::EdgeValidFromIndex);
    encode_time(lists, EdgeTimeColumn::ValidTo, V::EdgeValidToIndex);
  };
  const auto run_adjacency = [&] {
    if (split_times) {
      encode_time(adjacency, EdgeTimeColumn::ValidFrom, V::EdgeValidFromIndex);
      encode_time(adjacency, EdgeTimeColumn::ValidTo, V::EdgeValidToIndex);
      return;
    }
    for (const bool out : {true, false}) {
      if (!adjacency.status) return;
      const std::vector<AdjacencyGroup> groups = builders.adjacency(out);
      encode_one(adjacency, out ? V::AdjOutPostings : V::AdjInPostings, kEdgeCoreGroup,
                 [&](PayloadSink& s) { return write_adjacency_postings_payload(groups, s); });
      encode_one(adjacency, out ? V::AdjOutIndex : V::AdjInIndex, kEdgeCoreGroup,
                 [&](PayloadSink& s) { return write_adjacency_index_payload(groups, s); });
    }
  };
  if (pool != nullptr) {
    // Both jobs run to completion whatever the other returns, so the error reported does not depend on
    // scheduling.
    pool->fork_join(run_lists, run_adjacency);
  } else {
    run_lists();
    run_adjacency();
  }
  // The container's order: label, triple, the four adjacency components, weight, the three times. With the
  // metadata group alone the lists job holds weight and updated-at, the adjacency job the other two times.
  // How many of the lists job's components come before the adjacency job's: all of them when the times
  // are split.
  const std::size_t lists_leading =
      split_times ? std::numeric_limits<std::size_t>::max() : (core ? std::size_t{2} : std::size_t{0});
  const bool lists_failed_first = !lists.status && lists.components.size() < lists_leading;
  if (lists_failed_first) return fail(std::move(lists.status.error()));
  if (!adjacency.status) return fail(std::move(adjacency.status.error()));
  if (!lists.status) return fail(std::move(lists.status.error()));
  std::vector<EncodedIndexComponent> all;
  const auto take = [&](EncodedEdgeJob& job, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) all.push_back(std::move(job.components[i]));
  };
  const std::size_t leading = std::min(lists_leading, lists.components.size());
  take(lists, 0, leading);
  take(adjacency, 0, adjacency.components.size());
  take(lists, leading, lists.components.size());
  return all;
}

}  // namespace velvaroot
