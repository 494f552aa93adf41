// The edge and node index components of a fast merge, merged from the inputs' own: see
// compaction_edge_indexes.hpp.
//
// Every edge index is a list ordered by a key that ends in the edge id, and the inputs of a fast merge hold
// disjoint edge ids, so the output's list is the inputs' lists merged in key order: no entry has to be
// sorted, and each is copied as it is stored. Only an adjacency posting that follows a posting of another
// input changes: its first field is the edge id delta from the posting before it, which is re-encoded,
// while the rest of its bytes are copied. The node indexes merge alike: the label and time lists end in the
// node id, and the key index is ordered by (label, key), which a store holds once (its offset table, which
// follows the merged order, is the only part written afresh). The byte layouts are those of
// edge_index_components.cpp and node_index_components.cpp.
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/byte_coding.hpp"
#include "common/cpu_pool.hpp"
#include "common/interrupt.hpp"
#include "common/mapped_pages.hpp"
#include "common/msgpack_reader.hpp"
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

EngineError corrupt(std::string message) {
  return EngineError::corrupt_record(std::move(message));
}

constexpr ComponentVariant kFieldIndexes[] = {ComponentVariant::EdgeWeightIndex, ComponentVariant::EdgeUpdatedAtIndex,
                                              ComponentVariant::EdgeValidFromIndex, ComponentVariant::EdgeValidToIndex};

// Bytes of an input component read before the pages behind them are given back. Every input is read once,
// front to back: without this, a merge of the whole database would hold each component of every input
// resident by its end. A merge reads all its inputs at once, and several merges run side by side, so the
// pace shrinks with the number of inputs: each merge holds about kMergeResidentBytes of them.
constexpr std::uint64_t kDropBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kMinDropBytes = std::uint64_t{16} << 10;
constexpr std::uint64_t kMergeResidentBytes = std::uint64_t{2} << 20;

// Bytes of an input component read from its file at a time. The merges read their inputs through small
// buffers rather than through the maps: a pass over a map faults in the pages around what it reads too,
// and with a cursor in every input of every merge running side by side that was tens of MiB resident at
// once, whatever the drops behind the cursors gave back.
constexpr std::size_t kReadBufferBytes = std::size_t{16} << 10;

std::uint64_t drop_pace(std::size_t inputs) noexcept {
  return std::clamp<std::uint64_t>(kMergeResidentBytes / std::max<std::size_t>(inputs, 1), kMinDropBytes, kDropBytes);
}

std::uintptr_t page_bytes() noexcept {
  static const std::uintptr_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
  }();
  return page;
}

// Gives back the pages of [*dropped, upto) of `base` once at least `every` bytes have been read past
// *dropped, or all of them when `all`. Only whole pages go, so the range given back ends at a page
// boundary and the next one starts there: a page split between two calls would otherwise stay resident,
// one for every call.
void give_back(const std::uint8_t* base, std::uint64_t& dropped, std::uint64_t upto, std::uint64_t every,
               bool all = false) {
  if (upto <= dropped || (!all && upto - dropped < every)) return;
  if (!all) {
    const auto end = reinterpret_cast<std::uintptr_t>(base + upto);
    const std::uint64_t aligned = upto - (end % page_bytes());
    if (aligned <= dropped) return;
    upto = aligned;
  }
  drop_resident_file_pages_at(std::span<const std::uint8_t>(base + dropped, upto - dropped));
  dropped = upto;
}

// One input's table of fixed-size rows behind a u64 count, read front to back.
struct RowTable {
  const std::uint8_t* rows = nullptr;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  std::uint64_t dropped = 0;  // bytes of the rows whose pages were given back
  std::uint64_t drop_every = kDropBytes;
};

// `exact`: the rows end the payload (the label index has its id lists behind them).
Result<RowTable> row_table(const SegmentReader& segment, PayloadBytes payload, std::uint64_t row_bytes, bool exact,
                           const char* what) {
  if (payload.size() < kIndexCountBytes) {
    return fail(corrupt(fmt::format("segment {} {} payload too short for its count: {} bytes", segment.segment_id(),
                                    what, payload.size())));
  }
  // Read from the file: a load through the map would fault in the pages around the count too.
  const std::uint64_t count = read_mapped_u64(payload);
  const std::uint64_t room = payload.size() - kIndexCountBytes;
  if (count > room / row_bytes || (exact && count * row_bytes != room)) {
    return fail(corrupt(fmt::format("segment {} {} holds {} bytes, not {} entries of {} bytes", segment.segment_id(),
                                    what, payload.size(), count, row_bytes)));
  }
  return RowTable{payload.data() + kIndexCountBytes, count, 0};
}

// The refusal of a merged table whose rows are not strictly ascending.
std::unexpected<EngineError> merged_out_of_order(const char* what) {
  return fail(corrupt(fmt::format("merged {} entries are not in strictly ascending order", what)));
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
  std::vector<MappedRangeReader> readers;
  readers.reserve(tables.size());
  for (const RowTable& table : tables) {
    readers.emplace_back(std::span<const std::uint8_t>(table.rows, table.count * row_bytes), kReadBufferBytes);
  }
  const auto row_of = [&](std::size_t t) { return readers[t].bytes(tables[t].at * row_bytes, row_bytes); };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].count == 0) continue;
    heads[t] = key_of(row_of(t));
    heap.push_back(t);
  }
  const auto after = [&](std::size_t a, std::size_t b) { return heads[b] < heads[a]; };
  std::make_heap(heap.begin(), heap.end(), after);
  bool first = true;
  Key previous{};
  const auto out_of_order = [what] { return merged_out_of_order(what); };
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
    // The run as stored, as many rows at a time as the reader holds.
    MappedRangeReader& reader = readers[t];
    const std::uint64_t per_read = reader.window() >= row_bytes ? reader.window() / row_bytes : table.at - start;
    for (std::uint64_t from = start; from < table.at;) {
      const std::uint64_t n = std::min(per_read, table.at - from);
      if (auto s = emit(reader.bytes(from * row_bytes, n * row_bytes), n); !s) return s;
      from += n;
    }
    give_back(table.rows, table.dropped, table.at * row_bytes, table.drop_every, !more);
    if (more) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

// The row count from which a merge of a fixed-row table is cut into pieces that run side by side. Inputs whose
// keys interleave (the triples of a load's flushes, whose edges leave nodes all over the id range) leave a
// heap step per row, which on one thread made that merge the one the container waited for.
constexpr std::uint64_t kSplitTableRows = std::uint64_t{1} << 16;
constexpr std::size_t kTableParts = 4;

// Pieces a merge of the `kind` tables of `segments` is cut into: judged by the payload sizes alone, before
// anything is read.
std::size_t table_parts(CompactionSegments segments, PayloadBytes (*payload_of)(const SegmentReader&, ComponentKind),
                        ComponentKind kind, std::uint64_t row_bytes) {
  std::uint64_t rows = 0;
  for (const auto& segment : segments) rows += payload_of(*segment, kind).size() / row_bytes;
  return rows >= kSplitTableRows ? kTableParts : 1;
}

// The key of row `row` of `table`, read alone from the file so the probes leave no pages of the map behind.
template <class KeyOf>
auto probe_key(const RowTable& table, std::uint64_t row_bytes, std::uint64_t row, const KeyOf& key_of) {
  MappedRangeReader reader(std::span<const std::uint8_t>(table.rows, table.count * row_bytes), row_bytes);
  return key_of(reader.bytes(row * row_bytes, row_bytes));
}

// Keys that cut a merge into up to `parts` pieces of about equal size, ascending: rows of the input with
// the most rows. Every part computes the same cuts from the same inputs.
template <class KeyOf>
auto table_cuts(const std::vector<RowTable>& tables, std::uint64_t row_bytes, const KeyOf& key_of,
                std::size_t parts) {
  using Key = decltype(key_of(static_cast<const std::uint8_t*>(nullptr)));
  const RowTable* largest = nullptr;
  for (const RowTable& t : tables) {
    if (largest == nullptr || t.count > largest->count) largest = &t;
  }
  std::vector<Key> cuts;
  if (largest == nullptr) return cuts;
  for (std::size_t k = 1; k < parts; ++k) {
    const std::uint64_t row = largest->count * k / parts;
    if (row == 0 || row >= largest->count) continue;
    Key key = probe_key(*largest, row_bytes, row, key_of);
    if (cuts.empty() || cuts.back() < key) cuts.push_back(std::move(key));
  }
  return cuts;
}

// The first row of `table` whose key is not below `cut`, by bisection (its rows ascend; the piece checks
// that they do).
template <class KeyOf, class Key>
std::uint64_t first_row_not_below(const RowTable& table, std::uint64_t row_bytes, const KeyOf& key_of,
                                  const Key& cut) {
  MappedRangeReader reader(std::span<const std::uint8_t>(table.rows, table.count * row_bytes), row_bytes);
  std::uint64_t lo = 0;
  std::uint64_t hi = table.count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (key_of(reader.bytes(mid * row_bytes, row_bytes)) < cut) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Piece `part` of `parts` of a table of fixed rows merged from the inputs: the first piece starts with the
// total count, and the pieces laid end to end are the whole merged table. Each input's rows are cut at the
// same keys in every piece, so the pieces tile it; a piece holding a row outside its keys (an input whose
// rows do not ascend, which bisection cannot see) is refused like any other row out of order.
template <class KeyOf>
Status write_merged_table(CompactionSegments segments, PayloadBytes (*payload_of)(const SegmentReader&, ComponentKind),
                          ComponentKind kind, std::uint64_t row_bytes, KeyOf&& key_of, const char* what,
                          std::size_t part, std::size_t parts, PayloadSink& sink) {
  std::vector<RowTable> tables;
  tables.reserve(segments.size());
  std::uint64_t total = 0;
  for (const auto& segment : segments) {
    auto table = row_table(*segment, payload_of(*segment, kind), row_bytes, true, what);
    if (!table) return fail(std::move(table.error()));
    total += table->count;
    table->drop_every = drop_pace(segments.size());
    tables.push_back(*table);
  }
  const auto out_of_order = [what] { return merged_out_of_order(what); };
  if (parts > 1) {
    const auto cuts = table_cuts(tables, row_bytes, key_of, parts);
    const bool has_low = part > 0 && part - 1 < cuts.size();
    const bool has_high = part < cuts.size();
    for (RowTable& table : tables) {
      const std::uint64_t lo = !has_low ? (part == 0 ? 0 : table.count)
                                        : first_row_not_below(table, row_bytes, key_of, cuts[part - 1]);
      const std::uint64_t hi = has_high ? first_row_not_below(table, row_bytes, key_of, cuts[part]) : table.count;
      if (hi < lo) return out_of_order();
      table.rows += lo * row_bytes;
      table.count = hi - lo;
      if (table.count == 0) continue;
      if (has_low && probe_key(table, row_bytes, 0, key_of) < cuts[part - 1]) return out_of_order();
      if (has_high && !(probe_key(table, row_bytes, table.count - 1, key_of) < cuts[part])) return out_of_order();
    }
  }
  PayloadChunkWriter writer(sink);
  if (part == 0) {
    if (auto s = writer.put_u64(total); !s) return s;
  }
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
    case ComponentVariant::KeyIndex:
      return segment.key_index_payload();
    case ComponentVariant::NodeLabelIndex:
      return segment.node_label_index_payload();
    case ComponentVariant::TimestampIndex:
      return segment.timestamp_index_payload();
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

// `payload` is read through `reader`, whose range it is.
Result<LabelEntryView> label_entry(const SegmentReader& segment, MappedRangeReader& reader, std::uint64_t i,
                                   const char* word) {
  const PayloadBytes payload = reader.range();
  const std::uint8_t* at = reader.bytes(kIndexCountBytes + kLabelIndexEntryBytes * i, kLabelIndexEntryBytes);
  LabelEntryView e{load_le<LabelId>(at), load_le<std::uint64_t>(at + kLabelIndexEntryOffsetField),
                   load_le<std::uint32_t>(at + kLabelIndexEntryCountField)};
  if (e.offset > payload.size() || (payload.size() - e.offset) / kLabelPostingBytes < e.count) {
    return fail(corrupt(fmt::format("segment {} {} label {} postings [{}, +{}) exceed payload length {}",
                                    segment.segment_id(), word, e.label, e.offset, e.count, payload.size())));
  }
  return e;
}

// `kind` is EdgeLabelIndex or NodeLabelIndex, which share their layout; `word` names the ids ("edge", "node").
Status write_merged_label_index(CompactionSegments segments, ComponentKind kind, const char* word, PayloadSink& sink) {
  const std::string what = fmt::format("{} label index", word);
  const std::string posting = fmt::format("{} label posting", word);
  std::vector<RowTable> tables;
  tables.reserve(segments.size());
  // Each input's label directory, read through a buffer as the id lists are; holding the readers also
  // keeps each input's file open for the lists' readers.
  std::vector<MappedRangeReader> directories;
  directories.reserve(segments.size());
  std::map<LabelId, std::uint64_t> counts;
  for (const auto& segment : segments) {
    const PayloadBytes payload = required_payload(*segment, kind);
    auto table = row_table(*segment, payload, kLabelIndexEntryBytes, false, what.c_str());
    if (!table) return fail(std::move(table.error()));
    MappedRangeReader& directory = directories.emplace_back(payload, kReadBufferBytes);
    for (std::uint64_t i = 0; i < table->count; ++i) {
      auto e = label_entry(*segment, directory, i, word);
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
      const PayloadBytes payload = required_payload(*segments[t], kind);
      while (table.at < table.count) {
        auto e = label_entry(*segments[t], directories[t], table.at, word);
        if (!e) return fail(std::move(e.error()));
        if (e->label > label) break;
        ++table.at;
        if (e->label == label) {
          lists.push_back(RowTable{payload.data() + e->offset, e->count, 0, 0, drop_pace(segments.size())});
        }
      }
    }
    if (auto s = merge_rows(
            lists, kLabelPostingBytes, [](const std::uint8_t* row) { return load_le<std::uint64_t>(row); },
            [&](const std::uint8_t* rows, std::uint64_t n) {
              return writer.put(std::span<const std::uint8_t>(rows, n * kLabelPostingBytes));
            },
            posting.c_str());
        !s) {
      return s;
    }
  }
  return writer.flush();
}

// ---- Key index -----------------------------------------------------------------------------------------

// One input's key index, read an entry at a time in its (label, key) order.
struct KeyCursor {
  const SegmentReader* segment = nullptr;
  PayloadBytes payload;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  // The current entry: its bytes as stored and the fields the order compares.
  std::uint64_t entry_offset = 0;
  std::uint64_t entry_bytes = 0;
  LabelId label = 0;
  NodeId node = 0;
  std::string_view key;
  std::uint64_t table_dropped = 0;
  std::uint64_t entries_dropped = 0;
  std::uint64_t drop_every = kDropBytes;
  // Both over `payload`: the offset table is read in order, and the entries it points at mostly so.
  MappedRangeReader table_reader;
  MappedRangeReader entry_reader;
  const std::uint8_t* entry = nullptr;  // the current entry's bytes, valid until the next entry is loaded
};

Status load_key_entry(KeyCursor& c) {
  const std::uint64_t offset = load_le<std::uint64_t>(
      c.table_reader.bytes(kIndexCountBytes + kKeyIndexOffsetBytes * c.at, kKeyIndexOffsetBytes));
  const std::uint64_t size = c.payload.size();
  if (offset > size || size - offset < kKeyIndexEntryFixedBytes) {
    return fail(corrupt(fmt::format("segment {} key index entry {} at offset {} exceeds payload length {}",
                                    c.segment->segment_id(), c.at, offset, size)));
  }
  const std::uint16_t key_length =
      load_le<std::uint16_t>(c.entry_reader.bytes(offset, kKeyIndexEntryFixedBytes) + kKeyIndexEntryKeyLengthOffset);
  if (size - offset - kKeyIndexEntryFixedBytes < key_length) {
    return fail(corrupt(fmt::format("segment {} key index entry {} key of {} bytes exceeds payload length {}",
                                    c.segment->segment_id(), c.at, key_length, size)));
  }
  const std::uint8_t* entry = c.entry_reader.bytes(offset, kKeyIndexEntryFixedBytes + key_length);
  c.entry = entry;
  c.entry_offset = offset;
  c.entry_bytes = kKeyIndexEntryFixedBytes + key_length;
  c.label = load_le<LabelId>(entry);
  c.node = load_le<NodeId>(entry + kKeyIndexEntryNodeIdOffset);
  c.key = std::string_view(reinterpret_cast<const char*>(entry + kKeyIndexEntryFixedBytes), key_length);
  return {};
}

// a before b in key index order: label, key bytes (unsigned, a prefix first), node id.
bool key_entry_before(const KeyCursor& a, const KeyCursor& b) noexcept {
  if (a.label != b.label) return a.label < b.label;
  if (const int c = a.key.compare(b.key); c != 0) return c < 0;
  return a.node < b.node;
}

// One pass over the inputs' key indexes merged in key index order: `emit(cursor)` for every entry. Two
// nodes under one (label, key) are refused as the in-memory writer refuses them; entries out of order
// within an input are corrupt. The pages of each input are given back as the pass leaves them.
template <class Emit>
Status merge_key_entries(std::vector<KeyCursor>& cursors, Emit&& emit) {
  std::vector<std::size_t> heap;
  heap.reserve(cursors.size());
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    KeyCursor& c = cursors[i];
    c.at = 0;
    c.table_dropped = 0;
    c.entries_dropped = 0;
    if (c.count == 0) continue;
    if (auto s = load_key_entry(c); !s) return s;
    heap.push_back(i);
  }
  const auto after = [&](std::size_t a, std::size_t b) { return key_entry_before(cursors[b], cursors[a]); };
  std::make_heap(heap.begin(), heap.end(), after);
  bool first = true;
  LabelId previous_label = 0;
  std::string previous_key;
  NodeId previous_node = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    KeyCursor& c = cursors[heap.back()];
    if (!first) {
      const bool same = previous_label == c.label && previous_key == c.key;
      if (previous_label > c.label || (previous_label == c.label && std::string_view(previous_key) > c.key)) {
        return fail(
            corrupt(fmt::format("segment {} key index entries are not in ascending (label, key) order at "
                                "label {} node {}",
                                c.segment->segment_id(), c.label, c.node)));
      }
      if (same && previous_node != c.node) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size());
        const bool utf8 = !msgpack_check_utf8(bytes).has_value();
        return fail(EngineError::invalid_operation(
            fmt::format("duplicate live node key membership for label {} and key '{}'", c.label,
                        utf8 ? std::string(c.key) : std::string("<invalid utf8>"))));
      }
    }
    first = false;
    previous_label = c.label;
    previous_key.assign(c.key);
    previous_node = c.node;
    if (auto s = emit(c); !s) return s;
    const std::uint64_t entry_end = c.entry_offset + c.entry_bytes;
    give_back(c.payload.data(), c.entries_dropped, entry_end, c.drop_every);
    if (++c.at == c.count) {
      heap.pop_back();
      give_back(c.payload.data(), c.table_dropped, kIndexCountBytes + kKeyIndexOffsetBytes * c.count, 0, true);
      give_back(c.payload.data(), c.entries_dropped, entry_end, 0, true);
      continue;
    }
    give_back(c.payload.data(), c.table_dropped, kIndexCountBytes + kKeyIndexOffsetBytes * c.at, c.drop_every);
    if (auto s = load_key_entry(c); !s) return s;
    std::push_heap(heap.begin(), heap.end(), after);
  }
  return {};
}

// The inputs' `KeyIndex` components merged: the total count, the offset table of the merged order (a first
// pass), then the entries copied as stored (a second).
Status write_merged_key_index(CompactionSegments segments, PayloadSink& sink) {
  std::vector<KeyCursor> cursors;
  cursors.reserve(segments.size());
  std::uint64_t total = 0;
  for (const auto& segment : segments) {
    const PayloadBytes payload = segment->key_index_payload();
    auto table = row_table(*segment, payload, kKeyIndexOffsetBytes, false, "key index");
    if (!table) return fail(std::move(table.error()));
    cursors.push_back(KeyCursor{.segment = segment.get(),
                                .payload = payload,
                                .count = table->count,
                                .drop_every = drop_pace(segments.size()),
                                .table_reader = MappedRangeReader(payload, kReadBufferBytes),
                                .entry_reader = MappedRangeReader(payload, kReadBufferBytes)});
    total += table->count;
  }
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(total); !s) return s;
  std::uint64_t offset = kIndexCountBytes + kKeyIndexOffsetBytes * total;
  if (auto s = merge_key_entries(cursors,
                                 [&](const KeyCursor& c) -> Status {
                                   const Status put = writer.put_u64(offset);
                                   offset += c.entry_bytes;
                                   return put;
                                 });
      !s) {
    return s;
  }
  if (auto s = merge_key_entries(
          cursors,
          [&](const KeyCursor& c) { return writer.put(std::span<const std::uint8_t>(c.entry, c.entry_bytes)); });
      !s) {
    return s;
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
  // The current posting's bytes as read, from `offset` to `end`: valid until its input's reader reads again.
  const std::uint8_t* bytes = nullptr;
};

// The posting of `data` at `offset` after `previous`: its edge id, where its fields after the delta start
// and where it ends.
Status decode_posting(PayloadBytes data, std::uint64_t offset, std::uint64_t segment_id, EdgeId previous,
                      EdgeId& edge_id, std::uint64_t& tail, std::uint64_t& end) {
  auto delta = adjacency_read_varint(data, offset);
  if (!delta) return fail(std::move(delta.error()));
  if (__builtin_add_overflow(previous, delta->value, &edge_id)) {
    return fail(corrupt(fmt::format("segment {} adjacency edge id delta overflow", segment_id)));
  }
  tail = offset + delta->length;
  std::uint64_t at = tail;
  auto neighbor = adjacency_read_varint(data, at);
  if (!neighbor) return fail(std::move(neighbor.error()));
  at += neighbor->length + kAdjacencyWeightBytes;
  auto valid_from = adjacency_read_varint(data, at);
  if (!valid_from) return fail(std::move(valid_from.error()));
  at += valid_from->length;
  auto valid_to = adjacency_read_varint(data, at);
  if (!valid_to) return fail(std::move(valid_to.error()));
  end = at + valid_to->length;
  return {};
}

// Decodes the posting at the cursor's offset after `previous`, read through `reader` (over c.postings): a
// window of the longest posting there can be, or of the rest of the payload. What a window cannot decode,
// the payload as a whole cannot either; it is decoded there again for the error to name its offsets.
Status decode_posting_at(PostingCursor& c, MappedRangeReader& reader, std::uint64_t segment_id, EdgeId previous) {
  const std::uint64_t size = c.postings.size();
  if (c.offset < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxAdjacencyPostingBytes, size - c.offset));
    const std::uint8_t* window = reader.bytes(c.offset, n);
    std::uint64_t tail = 0;
    std::uint64_t end = 0;
    if (decode_posting(PayloadBytes(window, n), 0, segment_id, previous, c.edge_id, tail, end)) {
      c.tail = c.offset + tail;
      c.end = c.offset + end;
      c.bytes = window;
      return {};
    }
  }
  c.bytes = c.postings.data() + std::min(c.offset, size);
  return decode_posting(c.postings, c.offset, segment_id, previous, c.edge_id, c.tail, c.end);
}

struct AdjacencyInput {
  RowTable index;
  PayloadBytes postings;
  std::uint64_t segment_id = 0;
  std::uint64_t postings_read = 0;     // the end of the last group read
  std::uint64_t postings_dropped = 0;  // bytes whose pages were given back
  MappedRangeReader index_reader;      // over the index rows of this piece
  MappedRangeReader postings_reader;   // over `postings`

  const std::uint8_t* index_row() {
    return index_reader.bytes(index.at * kAdjacencyIndexEntryBytes, kAdjacencyIndexEntryBytes);
  }
};

// One direction: the postings component, then its index. The index entries wait in `index` (bounded, it
// spills like the sorts) until the postings are written.
Status write_merged_postings(std::vector<AdjacencyInput>& inputs, AdjacencyIndex& index, PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  using Key = std::pair<NodeId, LabelId>;
  const auto key_at = [&](std::size_t t) {
    const std::uint8_t* at = inputs[t].index_row();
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
    give_back(in.postings.data(), in.postings_dropped, in.postings_read, in.index.drop_every);
  };
  // A compaction's merge of large adjacency lists gives way to its caller's stop as its record copy does.
  StopPoll stop_poll;
  while (!heap.empty()) {
    if (Status go_on = stop_poll.tick(); !go_on) return go_on;
    // Every input's entry of the smallest (node, label) joins the group.
    const Key key = heads[heap.front()];
    cursors.clear();
    cursor_input.clear();
    while (!heap.empty() && heads[heap.front()] == key) {
      std::pop_heap(heap.begin(), heap.end(), after);
      const std::size_t t = heap.back();
      AdjacencyInput& in = inputs[t];
      const std::uint8_t* at = in.index_row();
      PostingCursor c;
      c.postings = in.postings;
      c.offset = load_le<std::uint64_t>(at + kAdjacencyEntryOffsetField);
      c.remaining = load_le<std::uint32_t>(at + kAdjacencyEntryCountField);
      if (c.remaining != 0) {
        if (auto s = decode_posting_at(c, in.postings_reader, in.segment_id, 0); !s) return s;
        cursors.push_back(c);
        cursor_input.push_back(t);
      }
      const bool exhausted = ++in.index.at == in.index.count;
      give_back(in.index.rows, in.index.dropped, in.index.at * kAdjacencyIndexEntryBytes, in.index.drop_every,
                exhausted);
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
      AdjacencyInput& in = inputs[cursor_input.front()];
      for (;;) {
        if (count != 0 && c.edge_id <= previous) {
          return fail(corrupt(fmt::format("merged adjacency postings of node {} label {} repeat or reverse at edge {}",
                                          key.first, key.second, c.edge_id)));
        }
        if (auto s = writer.put(std::span<const std::uint8_t>(c.bytes, c.end - c.offset)); !s) return s;
        offset += c.end - c.offset;
        previous = c.edge_id;
        ++count;
        if (--c.remaining == 0) break;
        c.offset = c.end;
        if (auto s = decode_posting_at(c, in.postings_reader, in.segment_id, c.edge_id); !s) return s;
      }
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
      if (auto s = writer.put(std::span<const std::uint8_t>(c.bytes + (c.tail - c.offset), c.end - c.tail)); !s) {
        return s;
      }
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
      AdjacencyInput& in = inputs[cursor_input[best]];
      if (auto s = decode_posting_at(c, in.postings_reader, in.segment_id, c.edge_id); !s) return s;
    }
    if (count == 0) continue;
    if (count > kEdgeIndexMaxPostingCount) {
      return fail(EngineError::serialization(
          fmt::format("adjacency group of node {} label {} has {} postings, more than the maximum of {}", key.first,
                      key.second, count, kEdgeIndexMaxPostingCount)));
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

// ---- Staging ---------------------------------------------------------------------------------------------

// Payload bytes gathered before they reach a spill file: the merges write a few KiB at a time.
constexpr std::size_t kStagingBufferBytes = std::size_t{256} << 10;
// Pieces each direction's adjacency merge is cut into, to run side by side.
constexpr std::size_t kAdjacencyParts = 4;
// Staged bytes copied into the container per read.
constexpr std::size_t kStagingCopyBytes = std::size_t{1} << 20;

class SpillSink final : public PayloadSink {
 public:
  explicit SpillSink(SpillFile& file) : file_(file) { buffer_.reserve(kStagingBufferBytes); }
  Status write(std::span<const std::uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kStagingBufferBytes) {
      if (auto s = flush(); !s) return s;
      if (bytes.size() >= kStagingBufferBytes) return file_.append(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Status flush() {
    if (buffer_.empty()) return {};
    Status s = file_.append(buffer_);
    buffer_.clear();
    return s;
  }

 private:
  SpillFile& file_;
  std::vector<std::uint8_t> buffer_;
};

// Index component payloads built side by side, each into a spill file of the output directory, and copied
// into the container in their order: the container takes one component at a time, but the merges behind
// them need not wait for each other. A payload is copied as soon as it and every payload before it are
// built, by the thread whose piece completed that run, so the container's digest and file take the first
// payloads while later ones are still being merged rather than after the last merge ends. What stays in
// memory is a buffer per payload being built and the copy buffer; the files go when they are copied or
// when this object goes.
class StagedPayloads {
 public:
  StagedPayloads(FileSystem& fs, std::string dir) : fs_(fs), dir_(std::move(dir)) {}

  // A payload of `kind` made of `parts` pieces laid end to end, to be written in the order of the calls.
  // Not while payloads are being staged.
  std::size_t add(ComponentKind kind, std::uint8_t group, std::size_t parts = 1) {
    slots_.push_back(Slot{kind, group, std::vector<std::optional<SpillFile>>(parts), {}, parts, false});
    return slots_.size() - 1;
  }
  // A payload written only when its turn in the container comes, by its writer, once every piece staged
  // before it is: it may read what those pieces left behind.
  void add_deferred(ComponentKind kind, std::uint8_t group, std::function<Status(PayloadSink&)> write) {
    slots_.push_back(Slot{kind, group, {}, std::move(write), 0, false});
  }

  // Builds piece `part` of `slot` into its file; distinct pieces may be staged on distinct threads.
  Status stage(std::size_t slot, std::size_t part, FunctionRef<Status(PayloadSink&)> write) {
    Slot& s = slots_[slot];
    auto file = SpillFile::create(fs_, sorted_runs_spill_path(dir_, fmt::format("merged_{}_{}", s.kind.text(), part)));
    if (!file) return fail(std::move(file.error()));
    std::optional<SpillFile>& piece = s.parts[part];
    piece.emplace(std::move(*file));
    SpillSink sink(*piece);
    if (auto w = write(sink); !w) return w;
    return sink.flush();
  }
  Status stage(std::size_t slot, FunctionRef<Status(PayloadSink&)> write) { return stage(slot, 0, write); }

  // The length of a staged piece.
  std::uint64_t part_size(std::size_t slot, std::size_t part) const {
    const std::optional<SpillFile>& piece = slots_[slot].parts[part];
    if (!piece) internal_fault("an index payload piece was not staged before it was measured");
    return piece->size();
  }

  // Records that a piece of `slot` is done with (`built`: staged in full), then copies into `container`
  // every payload whose turn has come, unless another thread is copying already: that one takes over what
  // this piece made ready. A payload after one whose piece failed is never copied.
  // Until open has been called, nothing is copied.
  void piece_done(std::size_t slot, bool built) {
    {
      std::lock_guard lock(mutex_);
      Slot& s = slots_[slot];
      if (s.parts_left == 0) internal_fault("an index payload piece was reported done twice");
      --s.parts_left;
      s.failed = s.failed || !built;
      if (copying_ || container_ == nullptr) return;
      copying_ = true;
    }
    copy_ready();
  }

  // Hands over the container, whose next component is the first payload's, and copies every payload
  // whose turn has come already. Once.
  void open(PackedCoreContainer& container, const SegmentSourceDigests& sources) {
    {
      std::lock_guard lock(mutex_);
      if (container_ != nullptr) internal_fault("staged index payloads were given a container twice");
      container_ = &container;
      sources_ = &sources;
      copying_ = true;
    }
    copy_ready();
  }

  // Once every piece is done and none failed, after open: copies whatever is left (only the deferred
  // writers at the end can be) and gives the first copy error.
  Status finish() {
    {
      std::lock_guard lock(mutex_);
      if (copying_) internal_fault("staged index payloads finished while a copy is running");
      if (container_ == nullptr) internal_fault("staged index payloads finished without a container");
      copying_ = true;
    }
    copy_ready();
    std::lock_guard lock(mutex_);
    if (!copy_status_) return copy_status_;
    if (next_ != slots_.size()) internal_fault("staged index payloads were left uncopied");
    return {};
  }

 private:
  struct Slot {
    ComponentKind kind;
    std::uint8_t group = 0;
    std::vector<std::optional<SpillFile>> parts;
    std::function<Status(PayloadSink&)> deferred;
    std::size_t parts_left = 0;  // pieces not yet done with
    bool failed = false;
  };

  // Copies payloads in order while the next one is ready; holds the copying role on entry and gives it up
  // under the lock in the same step that finds the next payload not ready, so a piece finished meanwhile is
  // never left without a copier.
  void copy_ready() {
    for (;;) {
      std::size_t at = 0;
      {
        std::lock_guard lock(mutex_);
        if (!copy_status_ || next_ == slots_.size() || slots_[next_].parts_left != 0 || slots_[next_].failed) {
          copying_ = false;
          return;
        }
        at = next_;
      }
      Status written = copy(slots_[at], *container_, *sources_);
      std::lock_guard lock(mutex_);
      if (!written) copy_status_ = std::move(written);
      ++next_;
    }
  }

  // One payload into `container`, with its one source-group dependency; its pieces' files go afterwards.
  Status copy(Slot& s, PackedCoreContainer& container, const SegmentSourceDigests& sources) {
    if (buffer_.empty()) buffer_.resize(kStagingCopyBytes);
    const auto from_pieces = [&](PayloadSink& sink) -> Status {
      for (std::optional<SpillFile>& piece : s.parts) {
        if (!piece) internal_fault("an index payload piece was not staged before it was written");
        for (std::uint64_t at = 0; at < piece->size();) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), piece->size() - at));
          const std::span<std::uint8_t> bytes(buffer_.data(), n);
          if (auto r = piece->read(at, bytes); !r) return r;
          if (auto r = sink.write(bytes); !r) return r;
          at += n;
        }
      }
      return {};
    };
    Status written = s.deferred ? write_packed_index_component(container, sources, s.kind, s.group, s.deferred)
                                : write_packed_index_component(container, sources, s.kind, s.group, from_pieces);
    if (!written) return written;
    // Removed but kept: a deferred writer after it may still ask for the pieces' lengths.
    for (std::optional<SpillFile>& piece : s.parts) {
      if (auto r = piece->remove(); !r) return r;
    }
    return {};
  }

  FileSystem& fs_;
  std::string dir_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> buffer_;  // the copier's only

  std::mutex mutex_;
  PackedCoreContainer* container_ = nullptr;  // none until open
  const SegmentSourceDigests* sources_ = nullptr;
  std::size_t next_ = 0;  // the first payload not yet copied
  bool copying_ = false;
  Status copy_status_;
};

// The node an adjacency index row belongs to: the key its pieces are cut by, so that a node's groups all
// fall into one piece.
NodeId adjacency_row_node(const std::uint8_t* row) { return load_le<NodeId>(row); }

}  // namespace

bool node_indexes_mergeable(CompactionSegments segments) {
  for (const auto& segment : segments) {
    for (ComponentVariant kind :
         {ComponentVariant::KeyIndex, ComponentVariant::NodeLabelIndex, ComponentVariant::TimestampIndex}) {
      if (required_payload(*segment, kind).size() < kIndexCountBytes) return false;
    }
  }
  return true;
}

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

struct MergedIndexes::State {
  State(CompactionSegments segments_in, FileSystem& fs_in, std::string dir_in, std::size_t budget,
        MergedIndexKinds kinds_in, CpuThreadPool* pool_in)
      : segments(segments_in),
        fs(&fs_in),
        dir(std::move(dir_in)),
        budget_bytes(budget),
        kinds(kinds_in),
        pool(pool_in),
        staged(fs_in, dir) {}

  CompactionSegments segments;
  FileSystem* fs;
  std::string dir;
  std::size_t budget_bytes;
  MergedIndexKinds kinds;
  CpuThreadPool* pool;
  // Declared before the staged payloads, whose deferred writers drain them.
  std::deque<std::vector<std::optional<AdjacencyIndex>>> adjacency_indexes;
  StagedPayloads staged;
  bool staged_once = false;
  bool opened = false;
};

MergedIndexes::MergedIndexes(CompactionSegments segments, FileSystem& fs, std::string dir, std::size_t budget_bytes,
                             MergedIndexKinds kinds, CpuThreadPool* pool)
    : state_(std::make_unique<State>(segments, fs, std::move(dir), budget_bytes, kinds, pool)) {}

MergedIndexes::~MergedIndexes() = default;

void MergedIndexes::open(PackedCoreContainer& container, const SegmentSourceDigests& sources) {
  if (state_->opened) internal_fault("merged indexes were given a container twice");
  state_->opened = true;
  state_->staged.open(container, sources);
}

Status MergedIndexes::finish() {
  if (!state_->opened) internal_fault("merged indexes finished before the container was handed over");
  return state_->staged.finish();
}

Status MergedIndexes::stage() {
  using V = ComponentVariant;
  constexpr std::uint8_t kNodeCoreGroup = 0;
  State& st = *state_;
  if (st.staged_once) internal_fault("merged indexes were staged twice");
  st.staged_once = true;
  const CompactionSegments segments = st.segments;
  FileSystem& fs = *st.fs;
  const std::string& dir = st.dir;
  const std::size_t budget_bytes = st.budget_bytes;
  const MergedIndexKinds kinds = st.kinds;
  std::deque<std::vector<std::optional<AdjacencyIndex>>>& adjacency_indexes = st.adjacency_indexes;
  StagedPayloads& staged = st.staged;
  // The deferred writers run when their turn in the container comes, which may be after this returns.
  StagedPayloads* const staged_payloads = &st.staged;
  // Each job builds one piece of the payload in `slot`.
  struct Job {
    std::size_t slot = 0;
    std::function<Status()> run;
  };
  std::vector<Job> jobs;
  // Each job reads its input components once, front to back: their pages leave this process once it is
  // done, or a merge of the whole database would end with every input index resident.
  const auto drop_inputs = [segments](std::initializer_list<ComponentVariant> kinds_read) {
    for (ComponentVariant kind : kinds_read) {
      for (const auto& segment : segments) drop_resident_file_pages_at(required_payload(*segment, kind));
    }
  };
  const auto table_job = [&](ComponentVariant kind, std::uint8_t group, std::uint64_t row_bytes, auto key_of,
                             const char* what) {
    const std::size_t parts = table_parts(segments, required_payload, kind, row_bytes);
    const std::size_t slot = staged.add(kind, group, parts);
    // The last piece to end gives back what is left of the inputs.
    auto pieces_left = std::make_shared<std::atomic<std::size_t>>(parts);
    for (std::size_t part = 0; part < parts; ++part) {
      jobs.push_back({slot, [&staged, &drop_inputs, segments, slot, kind, row_bytes, key_of, what, part, parts,
                             pieces_left]() -> Status {
                        Status built = staged.stage(slot, part, [&](PayloadSink& sink) {
                          return write_merged_table(segments, required_payload, kind, row_bytes, key_of, what, part,
                                                    parts, sink);
                        });
                        if (pieces_left->fetch_sub(1) == 1) drop_inputs({kind});
                        return built;
                      }});
    }
  };
  const auto label_job = [&](ComponentVariant kind, std::uint8_t group, const char* side) {
    const std::size_t slot = staged.add(kind, group);
    jobs.push_back({slot, [&staged, &drop_inputs, segments, slot, kind, side]() -> Status {
                      Status built = staged.stage(slot, [&](PayloadSink& sink) {
                        return write_merged_label_index(segments, kind, side, sink);
                      });
                      drop_inputs({kind});
                      return built;
                    }});
  };
  const auto time_key = [](const std::uint8_t* row) {
    return std::tuple{load_le<LabelId>(row), get_i64(row + kTimeIndexEntryTimeField),
                      load_le<std::uint64_t>(row + kTimeIndexEntryIdField)};
  };
  if (kinds.nodes) {
    const std::size_t keys = staged.add(V::KeyIndex, kNodeCoreGroup);
    jobs.push_back({keys, [&, keys]() -> Status {
                      Status built =
                          staged.stage(keys, [&](PayloadSink& sink) { return write_merged_key_index(segments, sink); });
                      drop_inputs({V::KeyIndex});
                      return built;
                    }});
    label_job(V::NodeLabelIndex, kNodeCoreGroup, "node");
    table_job(V::TimestampIndex, kNodeCoreGroup, kTimeIndexEntryBytes, time_key, "timestamp index");
  }
  if (kinds.edges) {
    label_job(V::EdgeLabelIndex, kEdgeCoreGroup, "edge");
    const auto triple_key = [](const std::uint8_t* row) {
      return std::tuple{load_le<NodeId>(row), load_le<NodeId>(row + kTripleRowToField),
                        load_le<LabelId>(row + kTripleRowLabelField), load_le<EdgeId>(row + kTripleRowEdgeIdField)};
    };
    table_job(V::EdgeTripleIndex, kEdgeCoreGroup, kTripleRowBytes, triple_key, "edge triple index");
    // Each direction's groups are merged in pieces by node range, side by side: the postings of a piece
    // follow those of the pieces before it, and its index entries move by their length when the index is
    // written.
    for (auto [postings_kind, index_kind, name] : {std::tuple{V::AdjOutPostings, V::AdjOutIndex, "adj_out_index"},
                                                   std::tuple{V::AdjInPostings, V::AdjInIndex, "adj_in_index"}}) {
      std::vector<RowTable> tables;
      tables.reserve(segments.size());
      for (const auto& segment : segments) {
        auto table = row_table(*segment, required_payload(*segment, index_kind), kAdjacencyIndexEntryBytes, true,
                               "adjacency index");
        if (!table) return fail(std::move(table.error()));
        tables.push_back(*table);
      }
      const std::vector<NodeId> cuts =
          table_cuts(tables, kAdjacencyIndexEntryBytes, adjacency_row_node, kAdjacencyParts);
      const std::size_t parts = cuts.size() + 1;
      const std::size_t postings_slot = staged.add(postings_kind, kEdgeCoreGroup, parts);
      std::vector<std::optional<AdjacencyIndex>>* const indexes = &adjacency_indexes.emplace_back(parts);
      for (std::size_t part = 0; part < parts; ++part) {
        jobs.push_back(
            {postings_slot, [&, tables, cuts, indexes, postings_kind, name, postings_slot, parts, part]() -> Status {
               std::vector<AdjacencyInput> inputs;
               inputs.reserve(segments.size());
               for (std::size_t t = 0; t < segments.size(); ++t) {
                 const RowTable& whole = tables[t];
                 const std::uint64_t lo =
                     part == 0 ? 0
                               : first_row_not_below(whole, kAdjacencyIndexEntryBytes, adjacency_row_node,
                                                     cuts[part - 1]);
                 const std::uint64_t hi =
                     part == cuts.size()
                         ? whole.count
                         : first_row_not_below(whole, kAdjacencyIndexEntryBytes, adjacency_row_node, cuts[part]);
                 RowTable piece{whole.rows + lo * kAdjacencyIndexEntryBytes, hi > lo ? hi - lo : 0, 0, 0,
                                drop_pace(segments.size())};
                 const PayloadBytes postings = required_payload(*segments[t], postings_kind);
                 MappedRangeReader index_reader(
                     std::span<const std::uint8_t>(piece.rows, piece.count * kAdjacencyIndexEntryBytes),
                     kReadBufferBytes);
                 // What lies before this piece's first group is another piece's to read and give back.
                 const std::uint64_t start =
                     piece.count == 0 ? 0
                                      : load_le<std::uint64_t>(index_reader.bytes(0, kAdjacencyIndexEntryBytes) +
                                                               kAdjacencyEntryOffsetField);
                 inputs.push_back(AdjacencyInput{piece, postings, segments[t]->segment_id(), start, start,
                                                 std::move(index_reader),
                                                 MappedRangeReader(postings, kReadBufferBytes)});
               }
               // The index entries wait until the index is written; the pieces of both directions run side by
               // side, so they share what one direction alone had.
               AdjacencyIndex& index =
                   (*indexes)[part].emplace(fs, dir, fmt::format("{}_{}", name, part), budget_bytes / (16 * parts));
               return staged.stage(postings_slot, part,
                                   [&](PayloadSink& sink) { return write_merged_postings(inputs, index, sink); });
             }});
      }
      staged.add_deferred(index_kind, kEdgeCoreGroup,
                          [staged_payloads, indexes, postings_slot](PayloadSink& sink) -> Status {
        PayloadChunkWriter writer(sink);
        std::uint64_t total = 0;
        for (std::optional<AdjacencyIndex>& index : *indexes) total += index->count();
        if (auto s = writer.put_u64(total); !s) return s;
        std::uint64_t base = 0;
        for (std::size_t part = 0; part < indexes->size(); ++part) {
          if (auto s = (*indexes)[part]->drain([&](const AdjacencyIndexEntry& g) {
                std::uint8_t entry[kAdjacencyIndexEntryBytes];
                store_le(entry, g.node);
                store_le(entry + kAdjacencyEntryLabelField, g.label);
                store_le(entry + kAdjacencyEntryOffsetField, g.postings_offset + base);
                store_le(entry + kAdjacencyEntryCountField, g.count);
                return writer.put(entry);
              });
              !s) {
            return s;
          }
          base += staged_payloads->part_size(postings_slot, part);
        }
        return writer.flush();
      });
    }
    const auto weight_key = [](const std::uint8_t* row) {
      return std::tuple{load_le<LabelId>(row), load_le<std::uint32_t>(row + kWeightIndexEntryKeyField),
                        load_le<EdgeId>(row + kWeightIndexEntryIdField)};
    };
    table_job(V::EdgeWeightIndex, kEdgeMetadataGroup, kWeightIndexEntryBytes, weight_key, "edge weight index");
    for (V kind : {V::EdgeUpdatedAtIndex, V::EdgeValidFromIndex, V::EdgeValidToIndex}) {
      table_job(kind, kEdgeMetadataGroup, kTimeIndexEntryBytes, time_key, "edge time index");
    }
  }
  // Every job runs to its end whatever the others return, and the first failure in job order is the one
  // reported, so that the error does not depend on scheduling; a failed copy into the container counts only
  // when every job succeeded.
  // The jobs start in container order, each taken by the next free thread: the payloads the container
  // takes first are then built first, and the copying can follow the merges closely instead of waiting for
  // a payload whose merge happened to start last.
  std::vector<Status> outcomes(jobs.size());
  CpuThreadPool& workers = st.pool != nullptr ? *st.pool : cpu_thread_pool();
  std::atomic<std::size_t> next_job{0};
  workers.parallel_for(std::min(jobs.size(), workers.worker_count()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t taker = begin; taker < end; ++taker) {
      for (std::size_t i = next_job.fetch_add(1); i < jobs.size(); i = next_job.fetch_add(1)) {
        outcomes[i] = jobs[i].run();
        staged.piece_done(jobs[i].slot, outcomes[i].has_value());
      }
    }
  });
  // The pieces give back what they pass; what is left of the inputs' adjacency components goes here.
  if (kinds.edges) drop_inputs({V::AdjOutIndex, V::AdjOutPostings, V::AdjInIndex, V::AdjInPostings});
  for (Status& outcome : outcomes) {
    if (!outcome) return outcome;
  }
  return {};
}

Status write_merged_indexes(PackedCoreContainer& container, const SegmentSourceDigests& sources,
                            CompactionSegments segments, FileSystem& fs, const std::string& dir,
                            std::size_t budget_bytes, MergedIndexKinds kinds, CpuThreadPool* pool) {
  MergedIndexes merged(segments, fs, dir, budget_bytes, kinds, pool);
  merged.open(container, sources);
  if (auto s = merged.stage(); !s) return s;
  return merged.finish();
}

}  // namespace velvaroot
