// The edge index components of a fast merge, merged from the inputs' own: see compaction_edge_indexes.hpp.
//
// Every edge index is a list ordered by a key that ends in the edge id, and the inputs of a fast merge hold
// disjoint edge ids, so the output's list is the inputs' lists merged in key order: no entry has to be
// sorted, and each is copied as it is stored. Only an adjacency posting that follows a posting of another
// input changes: its first field is the edge id delta from the posting before it, which is re-encoded,
// while the rest of its bytes are copied. The byte layouts are those of edge_index_components.cpp and the
// label index of node_index_components.cpp.
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "common/byte_coding.hpp"
#include "common/mapped_pages.hpp"
#include "engine/compaction/compaction_edge_index_parts.hpp"
#include "engine/compaction/compaction_edge_indexes.hpp"
#include "engine/compaction/sorted_runs.hpp"
#include "segment/component_kind.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/node_index_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxPostingCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kEdgeCoreGroup = 1;
constexpr std::uint8_t kEdgeMetadataGroup = 4;

EngineError corrupt(std::string message) {
  return EngineError::corrupt_record(std::move(message));
}

constexpr ComponentVariant kFieldIndexes[] = {ComponentVariant::EdgeWeightIndex, ComponentVariant::EdgeUpdatedAtIndex,
                                              ComponentVariant::EdgeValidFromIndex, ComponentVariant::EdgeValidToIndex};

// Bytes of an input component read before the pages behind them are given back. Every input is read once,
// front to back: without this, a merge of the whole database would hold each component of every input
// resident by its end.
constexpr std::uint64_t kDropBytes = std::uint64_t{1} << 20;

// Gives back the pages of [*dropped, upto) of `base` once at least kDropBytes have been read past
// *dropped, or all of them when `all`.
void give_back(const std::uint8_t* base, std::uint64_t& dropped, std::uint64_t upto, bool all = false) {
  if (upto <= dropped || (!all && upto - dropped < kDropBytes)) return;
  drop_resident_file_pages_at(std::span<const std::uint8_t>(base + dropped, upto - dropped));
  dropped = upto;
}

// One input's table of fixed-size rows behind a u64 count, read front to back.
struct RowTable {
  const std::uint8_t* rows = nullptr;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  std::uint64_t dropped = 0;  // bytes of the rows whose pages were given back
};

// `exact`: the rows end the payload (the label index has its id lists behind them).
Result<RowTable> row_table(const SegmentReader& segment, PayloadBytes payload, std::uint64_t row_bytes, bool exact,
                           const char* what) {
  if (payload.size() < kIndexCountBytes) {
    return fail(corrupt(fmt::format("segment {} {} payload too short for its count: {} bytes", segment.segment_id(),
                                    what, payload.size())));
  }
  const std::uint64_t count = load_le<std::uint64_t>(payload.data());
  const std::uint64_t room = payload.size() - kIndexCountBytes;
  if (count > room / row_bytes || (exact && count * row_bytes != room)) {
    return fail(corrupt(fmt::format("segment {} {} holds {} bytes, not {} entries of {} bytes", segment.segment_id(),
                                    what, payload.size(), count, row_bytes)));
  }
  return RowTable{payload.data() + kIndexCountBytes, count, 0};
}

// Merges the rows of `tables` by the key `key_of(row)` gives (a key that ends in the edge id, so that no
// two rows of disjoint inputs are equal) and hands them to `emit(first row, row count)` as stored, a run
// of consecutive rows of one input at a time: the rows of an input that all come before the next head of
// the others. Two equal keys, or an input whose rows do not ascend, are refused: the inputs were not
// disjoint or not in order after all.
template <class KeyOf, class Emit>
Status merge_rows(std::vector<RowTable>& tables, std::uint64_t row_bytes, KeyOf&& key_of, Emit&& emit,
                  const char* what) {
  using Key = decltype(key_of(static_cast<const std::uint8_t*>(nullptr)));
  std::vector<Key> heads(tables.size());
  std::vector<std::size_t> heap;
  heap.reserve(tables.size());
  const auto row_of = [&](std::size_t t) { return tables[t].rows + tables[t].at * row_bytes; };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].count == 0) continue;
    heads[t] = key_of(row_of(t));
    heap.push_back(t);
  }
  const auto after = [&](std::size_t a, std::size_t b) { return heads[b] < heads[a]; };
  std::make_heap(heap.begin(), heap.end(), after);
  bool first = true;
  Key previous{};
  const auto out_of_order = [&] {
    return fail(corrupt(fmt::format("merged {} entries are not in strictly ascending order", what)));
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const std::size_t t = heap.back();
    RowTable& table = tables[t];
    if (!first && !(previous < heads[t])) return out_of_order();
    first = false;
    // The run ends before the first row that is not below the smallest head of the other inputs.
    const bool alone = heap.size() == 1;
    const Key bound = alone ? Key{} : heads[heap.front()];
    const std::uint64_t start = table.at;
    previous = heads[t];
    bool more = false;
    while (++table.at < table.count) {
      const Key next = key_of(row_of(t));
      if (!(previous < next)) return out_of_order();
      if (!alone && !(next < bound)) {
        heads[t] = next;
        more = true;
        break;
      }
      previous = next;
    }
    if (auto s = emit(table.rows + start * row_bytes, table.at - start); !s) return s;
    give_back(table.rows, table.dropped, table.at * row_bytes, !more);
    if (more) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

// A table of fixed rows merged and written whole: the total count, then the rows.
template <class KeyOf>
Status write_merged_table(CompactionSegments segments, PayloadBytes (*payload_of)(const SegmentReader&, ComponentKind),
                          ComponentKind kind, std::uint64_t row_bytes, KeyOf&& key_of, const char* what,
                          PayloadSink& sink) {
  std::vector<RowTable> tables;
  tables.reserve(segments.size());
  std::uint64_t total = 0;
  for (const auto& segment : segments) {
    auto table = row_table(*segment, payload_of(*segment, kind), row_bytes, true, what);
    if (!table) return fail(std::move(table.error()));
    total += table->count;
    tables.push_back(*table);
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(total); !s) return s;
  if (auto s = merge_rows(
          tables, row_bytes, key_of,
          [&](const std::uint8_t* rows, std::uint64_t n) {
            return writer.put(std::span<const std::uint8_t>(rows, n * row_bytes));
          },
          what);
      !s) {
    return s;
  }
  return writer.flush();
}

PayloadBytes required_payload(const SegmentReader& segment, ComponentKind kind) {
  switch (kind.variant()) {
    case ComponentVariant::EdgeLabelIndex:
      return segment.edge_label_index_payload();
    case ComponentVariant::EdgeTripleIndex:
      return segment.edge_triple_index_payload();
    case ComponentVariant::AdjOutIndex:
      return segment.adjacency_payloads().out_index;
    case ComponentVariant::AdjOutPostings:
      return segment.adjacency_payloads().out_postings;
    case ComponentVariant::AdjInIndex:
      return segment.adjacency_payloads().in_index;
    case ComponentVariant::AdjInPostings:
      return segment.adjacency_payloads().in_postings;
    default: {
      const auto& table = segment.edge_field_index(kind);
      return table ? table->payload.bytes() : PayloadBytes();
    }
  }
}

// ---- Label index ---------------------------------------------------------------------------------------

struct LabelEntryView {
  LabelId label = 0;
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

Result<LabelEntryView> label_entry(const SegmentReader& segment, PayloadBytes payload, std::uint64_t i) {
  const std::uint8_t* at = payload.data() + kIndexCountBytes + kLabelIndexEntryBytes * i;
  LabelEntryView e{load_le<LabelId>(at), load_le<std::uint64_t>(at + kLabelIndexEntryOffsetField),
                   load_le<std::uint32_t>(at + kLabelIndexEntryCountField)};
  if (e.offset > payload.size() || (payload.size() - e.offset) / kLabelPostingBytes < e.count) {
    return fail(corrupt(fmt::format("segment {} edge label {} postings [{}, +{}) exceed payload length {}",
                                    segment.segment_id(), e.label, e.offset, e.count, payload.size())));
  }
  return e;
}

Status write_merged_label_index(CompactionSegments segments, PayloadSink& sink) {
  std::vector<RowTable> tables;
  tables.reserve(segments.size());
  std::map<LabelId, std::uint64_t> counts;
  for (const auto& segment : segments) {
    const PayloadBytes payload = segment->edge_label_index_payload();
    auto table = row_table(*segment, payload, kLabelIndexEntryBytes, false, "edge label index");
    if (!table) return fail(std::move(table.error()));
    for (std::uint64_t i = 0; i < table->count; ++i) {
      auto e = label_entry(*segment, payload, i);
      if (!e) return fail(std::move(e.error()));
      counts[e->label] += e->count;
    }
    tables.push_back(*table);
  }
  PayloadChunkWriter writer(sink);
  if (auto s = write_label_index_directory(counts, writer); !s) return s;
  // Each label's id lists, one per input that has the label, merged by id. The entries of every input are
  // in label order, so one cursor per input walks them along with `counts`.
  std::vector<RowTable> lists;
  for (const auto& [label, count] : counts) {
    lists.clear();
    for (std::size_t t = 0; t < tables.size(); ++t) {
      RowTable& table = tables[t];
      const PayloadBytes payload = segments[t]->edge_label_index_payload();
      while (table.at < table.count) {
        auto e = label_entry(*segments[t], payload, table.at);
        if (!e) return fail(std::move(e.error()));
        if (e->label > label) break;
        ++table.at;
        if (e->label == label) lists.push_back(RowTable{payload.data() + e->offset, e->count, 0});
      }
    }
    if (auto s = merge_rows(
            lists, kLabelPostingBytes, [](const std::uint8_t* row) { return load_le<std::uint64_t>(row); },
            [&](const std::uint8_t* rows, std::uint64_t n) {
              return writer.put(std::span<const std::uint8_t>(rows, n * kLabelPostingBytes));
            },
            "edge label posting");
        !s) {
      return s;
    }
  }
  return writer.flush();
}

// ---- Adjacency -------------------------------------------------------------------------------------------

// One input's postings of the group being merged, decoded one posting at a time.
struct PostingCursor {
  PayloadBytes postings;
  std::uint64_t offset = 0;     // of the current posting
  std::uint64_t remaining = 0;  // postings left, the current one included
  EdgeId edge_id = 0;           // of the current posting
  std::uint64_t tail = 0;       // where the current posting's fields after the delta start
  std::uint64_t end = 0;        // where it ends
};

// Decodes the posting at the cursor's offset after `previous`: its edge id and the span of its other fields.
Status decode_posting_at(PostingCursor& c, std::uint64_t segment_id, EdgeId previous) {
  auto delta = adjacency_read_varint(c.postings, c.offset);
  if (!delta) return fail(std::move(delta.error()));
  if (__builtin_add_overflow(previous, delta->value, &c.edge_id)) {
    return fail(corrupt(fmt::format("segment {} adjacency edge id delta overflow", segment_id)));
  }
  c.tail = c.offset + delta->length;
  std::uint64_t at = c.tail;
  auto neighbor = adjacency_read_varint(c.postings, at);
  if (!neighbor) return fail(std::move(neighbor.error()));
  at += neighbor->length + kAdjacencyWeightBytes;
  auto valid_from = adjacency_read_varint(c.postings, at);
  if (!valid_from) return fail(std::move(valid_from.error()));
  at += valid_from->length;
  auto valid_to = adjacency_read_varint(c.postings, at);
  if (!valid_to) return fail(std::move(valid_to.error()));
  c.end = at + valid_to->length;
  return {};
}

struct AdjacencyInput {
  RowTable index;
  PayloadBytes postings;
  std::uint64_t segment_id = 0;
  std::uint64_t postings_read = 0;     // the end of the last group read
  std::uint64_t postings_dropped = 0;  // bytes whose pages were given back
};

// One direction: the postings component, then its index. The index entries wait in `index` (bounded, it
// spills like the sorts) until the postings are written.
Status write_merged_postings(std::vector<AdjacencyInput>& inputs, AdjacencyIndex& index, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  using Key = std::pair<NodeId, LabelId>;
  const auto key_at = [&](std::size_t t) {
    const std::uint8_t* at = inputs[t].index.rows + inputs[t].index.at * kAdjacencyIndexEntryBytes;
    return Key{load_le<NodeId>(at), load_le<LabelId>(at + kAdjacencyEntryLabelField)};
  };
  std::vector<Key> heads(inputs.size());
  std::vector<std::size_t> heap;
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    if (inputs[t].index.count == 0) continue;
    heads[t] = key_at(t);
    heap.push_back(t);
  }
  const auto after = [&](std::size_t a, std::size_t b) { return heads[b] < heads[a]; };
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<PostingCursor> cursors;
  std::vector<std::size_t> cursor_input;
  std::uint64_t offset = 0;
  std::uint8_t delta[kMaxVarintBytes];
  // An input's groups lie in its postings in index order, so what its finished groups cover is read.
  const auto read_postings = [&](std::size_t t, std::uint64_t end) {
    AdjacencyInput& in = inputs[t];
    in.postings_read = std::max(in.postings_read, end);
    give_back(in.postings.data(), in.postings_dropped, in.postings_read);
  };
  while (!heap.empty()) {
    // Every input's entry of the smallest (node, label) joins the group.
    const Key key = heads[heap.front()];
    cursors.clear();
    cursor_input.clear();
    while (!heap.empty() && heads[heap.front()] == key) {
      std::pop_heap(heap.begin(), heap.end(), after);
      const std::size_t t = heap.back();
      AdjacencyInput& in = inputs[t];
      const std::uint8_t* at = in.index.rows + in.index.at * kAdjacencyIndexEntryBytes;
      PostingCursor c;
      c.postings = in.postings;
      c.offset = load_le<std::uint64_t>(at + kAdjacencyEntryOffsetField);
      c.remaining = load_le<std::uint32_t>(at + kAdjacencyEntryCountField);
      if (c.remaining != 0) {
        if (auto s = decode_posting_at(c, in.segment_id, 0); !s) return s;
        cursors.push_back(c);
        cursor_input.push_back(t);
      }
      const bool exhausted = ++in.index.at == in.index.count;
      give_back(in.index.rows, in.index.dropped, in.index.at * kAdjacencyIndexEntryBytes, exhausted);
      if (exhausted) {
        heap.pop_back();
      } else {
        const Key next = key_at(t);
        if (!(key < next)) {
          return fail(
              corrupt(fmt::format("segment {} adjacency index is not in strictly ascending (node, label) "
                                  "order at node {} label {}",
                                  in.segment_id, next.first, next.second)));
        }
        heads[t] = next;
        std::push_heap(heap.begin(), heap.end(), after);
      }
    }
    // The group's postings, merged by edge id; a group that no input holds a posting of is left out, as a
    // sort of the edges would never make it.
    const std::uint64_t group_offset = offset;
    std::uint64_t count = 0;
    EdgeId previous = 0;
    if (cursors.size() == 1) {
      // A group of one input: its postings start from edge id 0 there as here, so their bytes are the
      // output's as they stand. They are still walked, for their end and their order.
      PostingCursor& c = cursors.front();
      const std::uint64_t from = c.offset;
      for (;;) {
        if (count != 0 && c.edge_id <= previous) {
          return fail(corrupt(fmt::format("merged adjacency postings of node {} label {} repeat or reverse at edge {}",
                                          key.first, key.second, c.edge_id)));
        }
        previous = c.edge_id;
        ++count;
        if (--c.remaining == 0) break;
        c.offset = c.end;
        if (auto s = decode_posting_at(c, inputs[cursor_input.front()].segment_id, c.edge_id); !s) return s;
      }
      if (auto s = writer.put(c.postings.subspan(from, c.end - from)); !s) return s;
      offset += c.end - from;
      read_postings(cursor_input.front(), c.end);
      cursors.clear();
    }
    while (!cursors.empty()) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < cursors.size(); ++i) {
        if (cursors[i].edge_id < cursors[best].edge_id) best = i;
      }
      PostingCursor& c = cursors[best];
      if (count != 0 && c.edge_id <= previous) {
        return fail(corrupt(fmt::format("merged adjacency postings of node {} label {} repeat or reverse at edge {}",
                                        key.first, key.second, c.edge_id)));
      }
      const std::size_t n = encode_varint(c.edge_id - previous, delta);
      if (auto s = writer.put(std::span<const std::uint8_t>(delta, n)); !s) return s;
      if (auto s = writer.put(c.postings.subspan(c.tail, c.end - c.tail)); !s) return s;
      offset += n + (c.end - c.tail);
      previous = c.edge_id;
      ++count;
      if (--c.remaining == 0) {
        read_postings(cursor_input[best], c.end);
        cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(best));
        cursor_input.erase(cursor_input.begin() + static_cast<std::ptrdiff_t>(best));
        continue;
      }
      c.offset = c.end;
      if (auto s = decode_posting_at(c, inputs[cursor_input[best]].segment_id, c.edge_id); !s) return s;
    }
    if (count == 0) continue;
    if (count > kMaxPostingCount) {
      return fail(EngineError::serialization(
          fmt::format("adjacency group of node {} label {} has {} postings, more than the maximum of {}", key.first,
                      key.second, count, kMaxPostingCount)));
    }
    if (auto s = index.add(AdjacencyIndexEntry{.node = key.first,
                                               .label = key.second,
                                               .count = static_cast<std::uint32_t>(count),
                                               .postings_offset = group_offset});
        !s) {
      return s;
    }
  }
  return writer.flush();
}

}  // namespace

bool edge_indexes_mergeable(CompactionSegments segments) {
  for (const auto& segment : segments) {
    for (ComponentVariant kind : kFieldIndexes) {
      if (!segment->edge_field_index(kind)) return false;
    }
    for (ComponentVariant kind : {ComponentVariant::EdgeLabelIndex, ComponentVariant::EdgeTripleIndex,
                                  ComponentVariant::AdjOutIndex, ComponentVariant::AdjInIndex}) {
      if (required_payload(*segment, kind).size() < kIndexCountBytes) return false;
    }
  }
  return true;
}

Status write_merged_edge_indexes(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                                 CompactionSegments segments, FileSystem& fs, const std::string& dir,
                                 std::size_t budget_bytes) {
  using V = ComponentVariant;
  // Each input component is read once, front to back: its pages leave this process once it is merged, or a
  // merge of the whole database would end with every input index resident.
  const auto component = [&](ComponentVariant kind, std::uint8_t group, auto&& write) {
    Status written = write_packed_index_component(container, sources, kind, group, write);
    for (const auto& segment : segments) drop_resident_file_pages_at(required_payload(*segment, kind));
    return written;
  };
  if (auto s = component(V::EdgeLabelIndex, kEdgeCoreGroup,
                         [&](PayloadSink& sink) { return write_merged_label_index(segments, sink); });
      !s) {
    return s;
  }
  const auto triple_key = [](const std::uint8_t* row) {
    return std::tuple{load_le<NodeId>(row), load_le<NodeId>(row + kTripleRowToField),
                      load_le<LabelId>(row + kTripleRowLabelField), load_le<EdgeId>(row + kTripleRowEdgeIdField)};
  };
  if (auto s = component(V::EdgeTripleIndex, kEdgeCoreGroup,
                         [&](PayloadSink& sink) {
                           return write_merged_table(segments, required_payload, V::EdgeTripleIndex, kTripleRowBytes,
                                                     triple_key, "edge triple index", sink);
                         });
      !s) {
    return s;
  }
  for (auto [postings_kind, index_kind, name] : {std::tuple{V::AdjOutPostings, V::AdjOutIndex, "adj_out_index"},
                                                 std::tuple{V::AdjInPostings, V::AdjInIndex, "adj_in_index"}}) {
    std::vector<AdjacencyInput> inputs;
    inputs.reserve(segments.size());
    for (const auto& segment : segments) {
      auto table = row_table(*segment, required_payload(*segment, index_kind), kAdjacencyIndexEntryBytes, true,
                             "adjacency index");
      if (!table) return fail(std::move(table.error()));
      inputs.push_back(AdjacencyInput{*table, required_payload(*segment, postings_kind), segment->segment_id()});
    }
    AdjacencyIndex index(fs, dir, name, budget_bytes / 8);
    if (auto s = component(postings_kind, kEdgeCoreGroup,
                           [&](PayloadSink& sink) { return write_merged_postings(inputs, index, sink); });
        !s) {
      return s;
    }
    if (auto s = component(index_kind, kEdgeCoreGroup,
                           [&](PayloadSink& sink) { return write_adjacency_index(index, sink); });
        !s) {
      return s;
    }
  }
  const auto weight_key = [](const std::uint8_t* row) {
    return std::tuple{load_le<LabelId>(row), load_le<std::uint32_t>(row + kWeightIndexEntryKeyField),
                      load_le<EdgeId>(row + kWeightIndexEntryIdField)};
  };
  if (auto s = component(V::EdgeWeightIndex, kEdgeMetadataGroup,
                         [&](PayloadSink& sink) {
                           return write_merged_table(segments, required_payload, V::EdgeWeightIndex,
                                                     kWeightIndexEntryBytes, weight_key, "edge weight index", sink);
                         });
      !s) {
    return s;
  }
  const auto time_key = [](const std::uint8_t* row) {
    return std::tuple{load_le<LabelId>(row), get_i64(row + kTimeIndexEntryTimeField),
                      load_le<EdgeId>(row + kTimeIndexEntryIdField)};
  };
  for (V kind : {V::EdgeUpdatedAtIndex, V::EdgeValidFromIndex, V::EdgeValidToIndex}) {
    if (auto s = component(kind, kEdgeMetadataGroup,
                           [&](PayloadSink& sink) {
                             return write_merged_table(segments, required_payload, kind, kTimeIndexEntryBytes, time_key,
                                                       "edge time index", sink);
                           });
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace velvaroot
