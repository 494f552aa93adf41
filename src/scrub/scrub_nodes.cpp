// The node semantic scrub. Payload layouts (all integers little-endian, offsets from the payload start):
//
//   NodeRecords      0: count n; 8 + 16r: node id (strictly ascending), 16 + 16r: record offset; records
//   NodeLabelIndex   0: rows; 8 + 16r: label id u32, 12 + 16r: posting start u64, 20 + 16r: posting count u32;
//                    postings (u64 node ids) back to back after the table, in row order
//   KeyIndex         0: rows; 8 + 8r: entry offset; entry: label id u32, node id u64, key length u16, key bytes
//   TimestampIndex   0: count; 8 + 20i: label id u32, 12 + 20i: updated_at i64, 20 + 20i: node id u64
//
// Every count read from a payload is checked against the payload's length before anything is sized from
// it, so damaged counts cannot cause large allocations.
#include "scrub/scrub_nodes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/msgpack_reader.hpp"
#include "common/text_escape.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/ext/index_runtime.hpp"
#include "scrub/scrub_node_indexes.hpp"
#include "segment/node_record_components.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

// After NaN and the infinities are handled, to_chars with fixed notation and no precision gives
// the shortest text that reads back to the same float. For example, 1.5f gives "1.5" and 1e10f
// gives "10000000000".
std::string scrub_float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision is the shortest round-trip form; the smallest subnormal needs 47 chars.
  char buffer[96];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  // This branch is reached only if to_chars reports an error, which the 96-byte buffer is sized to
  // avoid.
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

namespace {

// This bounds the label index: it may hold at most node_count * 10 memberships. For example, a
// segment of 3 nodes allows at most 30 rows and 30 postings.
constexpr std::uint64_t kMaxNodeLabelsPerNode = 10;

// Every structural failure of a node payload is reported as a corrupt-record error. Its display
// text becomes the detail of the one finding for that check.
EngineError corrupt(std::string message) {
  return EngineError::corrupt_record(std::move(message));
}

// Wraps a value as "Some(n)", matching the optional form that the mismatch details use.
std::string optional_u64(std::uint64_t value) {
  return fmt::format("Some({})", value);
}

struct RecordIndexRow {
  std::uint64_t node_id = 0;
  std::uint64_t offset = 0;
};

// The owning form is kept in the expectations, which outlive the reader's payload buffers while
// they are sorted.
struct KeyEntry {
  LabelId label_id = 0;
  std::string key;
  std::uint64_t node_id = 0;
};

// The borrowing form points into either the sidecar payload or a KeyEntry, so keys read from the
// index are never copied.
struct KeyEntryView {
  LabelId label_id = 0;
  std::string_view key;
  std::uint64_t node_id = 0;
};

// The defaulted ordering is (label, updated_at, node id). The sidecar must be strictly ascending
// in it, and the expectations are sorted by it.
struct TimestampEntry {
  LabelId label_id = 0;
  std::int64_t updated_at = 0;
  std::uint64_t node_id = 0;
  friend auto operator<=>(const TimestampEntry&, const TimestampEntry&) = default;
};

// The ordering is (label, node id), which is the order of label rows and then of postings in the
// label index.
struct LabelEntry {
  LabelId label_id = 0;
  std::uint64_t node_id = 0;
  friend auto operator<=>(const LabelEntry&, const LabelEntry&) = default;
};

// (label, key bytes as unsigned bytes with a shorter prefix first, node); std::string_view compares that way.
auto key_order(const KeyEntryView& e) {
  // Both the expectation sort and the sidecar's sortedness check use this tuple, so both sides
  // agree on order.
  return std::tuple(e.label_id, e.key, e.node_id);
}
KeyEntryView view_of(const KeyEntry& e) {
  return {e.label_id, e.key, e.node_id};
}

std::string render_label(const LabelEntry& e) {
  return fmt::format("({}, {})", e.label_id, e.node_id);
}
std::string render_timestamp(const TimestampEntry& e) {
  return fmt::format("({}, {}, {})", e.label_id, e.updated_at, e.node_id);
}
// The key is quoted and escaped by append_debug_quoted, so non-printable bytes stay readable in
// the finding.
std::string render_key(const KeyEntryView& e) {
  std::string out = fmt::format("({}, ", e.label_id);
  append_debug_quoted(out, e.key);
  out += fmt::format(", {})", e.node_id);
  return out;
}

// What the walk of the rows and records expects of the three node indexes.
struct NodeIndexExpectations {
  // These are filled unsorted during the row walk, one entry per label membership, and sorted
  // afterwards by scrub_node_semantics.
  std::vector<LabelEntry> labels;
  std::vector<KeyEntry> keys;
  std::vector<TimestampEntry> timestamps;
};

// ---- Step 2: the NodeRecords id index ----

Result<std::vector<RecordIndexRow>> read_record_index(PayloadBytes payload, std::uint64_t node_count) {
  // Anything shorter than the 8-byte count header cannot be read at all.
  const std::uint64_t length = payload.size();
  if (length < 8) {
    return fail(corrupt(fmt::format("node records payload length {} is too short for count header", length)));
  }
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  // Requiring the count to equal the manifest's node_count guarantees that the returned vector has
  // exactly node_count rows. walk_rows relies on this when it indexes them by row number without a
  // bounds check.
  if (*count != node_count) {
    return fail(corrupt(
        fmt::format("node records count {} does not match segment manifest node_count {}", *count, node_count)));
  }
  // Below 2^60, 8 + 16 * count cannot overflow 64 bits. The table is then checked against the
  // payload length before reserve uses the count.
  if (*count >= (std::uint64_t{1} << 60)) return fail(corrupt("node records index size overflow"));
  const std::uint64_t index_end = 8 + 16 * *count;
  if (index_end > length) {
    return fail(corrupt(fmt::format("node records index [{}, {}) exceeds payload length {}", 8, index_end, length)));
  }
  std::vector<RecordIndexRow> rows;
  rows.reserve(*count);  // bounded by the payload length just checked
  for (std::uint64_t r = 0; r < *count; ++r) {
    auto id = read_u64_at(payload, 8 + 16 * r);
    if (!id) return fail(std::move(id.error()));
    auto offset = read_u64_at(payload, 16 + 16 * r);
    if (!offset) return fail(std::move(offset.error()));
    // Ids must be strictly ascending. For example, 5 followed by 5, or 9 followed by 7, is
    // corruption.
    if (r > 0 && *id <= rows.back().node_id) {
      return fail(corrupt(fmt::format("node records index row {} is not sorted by unique node_id", r)));
    }
    // Each record offset must point into the data region that follows the index table, which is
    // [index_end, length).
    if (*offset < index_end || *offset >= length) {
      return fail(corrupt(fmt::format("node records index row {} offset {} is outside payload data region [{}, {})", r,
                                      *offset, index_end, length)));
    }
    rows.push_back(RecordIndexRow{*id, *offset});
  }
  return rows;
}

// ---- Step 3: the NodeMetadata count ----

Status check_metadata_count(PayloadBytes payload, std::uint64_t node_count) {
  // The same 8-byte header check as for the records payload. Without it the count could not be
  // read.
  if (payload.size() < 8) {
    return fail(corrupt(fmt::format("node metadata payload length {} is too short for count header", payload.size())));
  }
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  if (*count != node_count) {
    return fail(corrupt(
        fmt::format("node metadata row count {} does not match segment manifest node_count {}", *count, node_count)));
  }
  auto table = NodeMetadataTable::parse(payload);
  if (!table) return fail(std::move(table.error()));
  // A parse that yields no table counts as 0 rows. That passes only when the manifest's node_count
  // is also 0.
  const std::uint64_t parsed = *table ? (*table)->row_count : 0;
  if (parsed != node_count) {
    return fail(corrupt(fmt::format("node metadata parsed row count {} does not match segment manifest node_count {}",
                                    parsed, node_count)));
  }
  return {};
}

// ---- Step 5: the row walk ----

Result<DecodedNodeRecord> decode_row_record(PayloadBytes records, const NodeMetadataRow& row) {
  // offset + length is computed with an overflow check, so a damaged row cannot wrap around to a
  // small end.
  std::uint64_t span_end = 0;
  if (__builtin_add_overflow(row.record_offset, std::uint64_t{row.record_length}, &span_end)) {
    return fail(corrupt("node record span overflow"));
  }
  auto decoded = node_record_decode(records, row.record_offset, row.id);
  if (!decoded) return fail(std::move(decoded.error()));
  // The record must decode to exactly its metadata span. A record that stops short of the span or
  // runs past it is corruption.
  if (decoded->end_offset != span_end) {
    return fail(corrupt(fmt::format("node record {} decoded span [{}, {}) does not match metadata span [{}, {})",
                                    row.id, row.record_offset, decoded->end_offset, row.record_offset, span_end)));
  }
  return decoded;
}

void compare_record_with_row(const NodeRecord& record, const NodeMetadataRow& row,
                             std::vector<ComponentScrubFinding>& findings) {
  // Each field is compared separately, so one node can produce up to four findings. The walk goes
  // on in every case.
  if (!(record.labels == row.labels)) {
    add_node_semantic_finding(findings, fmt::format("node {} record labels {} do not match metadata labels {}", row.id,
                                                    record.labels.debug_repr(), row.labels.debug_repr()));
  }
  if (record.key.size() != row.key_length) {
    add_node_semantic_finding(findings, fmt::format("node {} record key length {} does not match metadata key_len {}",
                                                    row.id, record.key.size(), row.key_length));
  }
  if (record.updated_at != row.updated_at) {
    add_node_semantic_finding(findings,
                              fmt::format("node {} record updated_at {} does not match metadata updated_at {}", row.id,
                                          record.updated_at, row.updated_at));
  }
  // Bit patterns: +0.0 and -0.0 differ, and a NaN stored identically in both agrees.
  if (std::bit_cast<std::uint32_t>(record.weight) != std::bit_cast<std::uint32_t>(row.weight)) {
    add_node_semantic_finding(findings,
                              fmt::format("node {} record weight {} does not match metadata weight {}", row.id,
                                          scrub_float_text(record.weight), scrub_float_text(row.weight)));
  }
}

void walk_rows(const SegmentReader& segment, std::uint64_t node_count, std::span<const RecordIndexRow> index_rows,
               std::span<const LabelId> catalogue, NodeIndexExpectations& expected,
               NodePropertyIndexExpectations& property_expectations, std::vector<ComponentScrubFinding>& findings) {
  // Records are decoded from the metadata rows' spans. The record index only serves for
  // cross-checking ids and offsets.
  const PayloadBytes records = segment.node_records_payload();
  std::optional<std::uint64_t> previous_id;
  // index_rows has exactly node_count rows, because read_record_index accepted only a count equal
  // to node_count.
  for (std::uint64_t i = 0; i < node_count; ++i) {
    auto row = segment.node_metadata(i);
    // An unreadable row is skipped without updating previous_id, so the next row is compared with
    // the last row that could be read.
    if (!row) {
      add_node_semantic_finding(findings,
                                fmt::format("cannot read node metadata row {}: {}", i, row.error().display()));
      continue;
    }
    // Unsorted or repeated ids are reported, but the row is still checked and contributes its
    // expectations.
    if (previous_id && row->id <= *previous_id) {
      add_node_semantic_finding(
          findings, fmt::format("node metadata row {} is not sorted by unique node_id: previous {}, current {}", i,
                                optional_u64(*previous_id), row->id));
    }
    previous_id = row->id;
    const RecordIndexRow& index_row = index_rows[i];
    if (index_row.node_id != row->id) {
      add_node_semantic_finding(findings,
                                fmt::format("node record index row {} id {} does not match metadata node_id {}", i,
                                            optional_u64(index_row.node_id), row->id));
    }
    if (index_row.offset != row->record_offset) {
      add_node_semantic_finding(
          findings, fmt::format("node record index row {} offset {} does not match metadata data_offset {}", i,
                                optional_u64(index_row.offset), row->record_offset));
    }
    auto decoded = decode_row_record(records, *row);
    if (!decoded) {
      add_node_semantic_finding(findings, fmt::format("cannot decode node record {} from metadata span: {}", row->id,
                                                      decoded.error().display()));
      // A record that cannot be decoded contributes nothing to any index expectation.
      continue;
    }
    const NodeRecord& record = decoded->record;
    compare_record_with_row(record, *row, findings);
    // Each label membership adds one entry to each of the three index expectations, even for a
    // label missing from the catalogue. For example, node 7 with labels {1, 2} adds label entries
    // (1, 7) and (2, 7), plus two key entries and two timestamp entries.
    for (const LabelId label : row->labels) {
      // The catalogue was sorted by the caller, which is what makes this binary search valid.
      if (!std::binary_search(catalogue.begin(), catalogue.end(), label)) {
        add_node_semantic_finding(
            findings, fmt::format("node {} references node label_id {} that is absent from the manifest catalog",
                                  row->id, label));
      }
      expected.labels.push_back(LabelEntry{label, row->id});
      expected.keys.push_back(KeyEntry{label, record.key, row->id});
      expected.timestamps.push_back(TimestampEntry{label, row->updated_at, row->id});
    }
    // Property expectations combine the row's labels with the decoded record's properties.
    property_expectations.add_node(row->id, row->labels, record.props);
  }
}

// ---- Step 7: the node label index ----

Status compare_label_index(PayloadBytes payload, std::uint64_t node_count, std::span<const LabelEntry> expected,
                           std::optional<std::string>& mismatch) {
  if (payload.size() < 8) return fail(corrupt("node label index missing or truncated (< 8 bytes)"));
  const std::uint64_t length = payload.size();
  std::uint64_t cap = 0;
  // The cap is node_count * kMaxNodeLabelsPerNode, checked for overflow before it bounds the row
  // count and the postings.
  if (__builtin_mul_overflow(node_count, kMaxNodeLabelsPerNode, &cap)) {
    return fail(corrupt("node label index expected membership cap overflow"));
  }
  auto rows = read_u64_at(payload, 0);
  if (!rows) return fail(std::move(rows.error()));
  if (*rows > cap) {
    return fail(corrupt(fmt::format("node label index row count {} exceeds maximum label memberships {}", *rows, cap)));
  }
  // Below 2^60, 8 + 16 * rows cannot overflow.
  if (*rows >= (std::uint64_t{1} << 60)) return fail(corrupt("node label index table size overflow"));
  const std::uint64_t table_end = 8 + 16 * *rows;
  if (table_end > length) {
    return fail(
        corrupt(fmt::format("node label index table [{}, {}) exceeds payload length {}", 8, table_end, length)));
  }
  ScrubEntryComparer<LabelEntry> comparer(expected);
  // Posting lists must be back to back in row order, the first starting right at table_end. For
  // example, with 2 rows table_end is 40; a first list of 3 ids covers [40, 64), so the next must
  // start at 64.
  std::uint64_t next = table_end;
  std::uint64_t total = 0;
  LabelId previous_label = 0;
  for (std::uint64_t r = 0; r < *rows; ++r) {
    auto label = read_u32_at(payload, 8 + 16 * r);
    if (!label) return fail(std::move(label.error()));
    auto start = read_u64_at(payload, 12 + 16 * r);
    if (!start) return fail(std::move(start.error()));
    auto count = read_u32_at(payload, 20 + 16 * r);
    if (!count) return fail(std::move(count.error()));
    if (r > 0 && *label <= previous_label) {
      return fail(corrupt("node label index label IDs must be sorted ascending and unique"));
    }
    previous_label = *label;
    // Unlike an equality sidecar group, an empty posting list here is corruption rather than
    // something skipped.
    if (*count == 0) {
      return fail(corrupt(fmt::format("node label index label_id {} has an empty posting list", *label)));
    }
    if (__builtin_add_overflow(total, std::uint64_t{*count}, &total)) {
      return fail(corrupt("node label index posting count overflow"));
    }
    // The running total of postings must stay within the same membership cap as the row count.
    if (total > cap) {
      return fail(
          corrupt(fmt::format("node label index posting count {} exceeds maximum label memberships {}", total, cap)));
    }
    std::uint64_t end = 0;
    // The end is start + 8 * count, with both steps checked for overflow.
    if (__builtin_mul_overflow(std::uint64_t{*count}, std::uint64_t{8}, &end) ||
        __builtin_add_overflow(*start, end, &end)) {
      return fail(corrupt("node label index posting end overflow"));
    }
    if (*start != next) {
      return fail(corrupt(fmt::format("node label index posting range for label_id {} starts at {}, expected {}",
                                      *label, *start, next)));
    }
    if (end > length) {
      return fail(corrupt(fmt::format("node label index posting [{}, {}) is outside payload data region [{}, {})",
                                      *start, end, table_end, length)));
    }
    std::uint64_t previous_node = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
      auto node = read_u64_at(payload, *start + 8 * k);
      if (!node) return fail(std::move(node.error()));
      if (k > 0 && *node <= previous_node) {
        return fail(corrupt(
            fmt::format("node label index posting for label_id {} must be sorted ascending and unique", *label)));
      }
      previous_node = *node;
      // Postings arrive in (label, node) order, which is the sort order of the expected entries.
      // The comparer can therefore match them position by position.
      comparer.add(LabelEntry{*label, *node}, std::equal_to<>(), render_label);
    }
    next = end;
  }
  // finish is reached only after every row was read without error. A structural failure returns
  // earlier and leaves mismatch unset.
  mismatch = comparer.finish("node label index", render_label);
  return {};
}

// ---- Step 8: the node key index ----

Status compare_key_index(PayloadBytes payload, std::span<const KeyEntry> expected,
                         std::optional<std::string>& mismatch) {
  if (payload.size() < 8) return fail(corrupt("node key index missing or truncated (< 8 bytes)"));
  const std::uint64_t length = payload.size();
  auto rows = read_u64_at(payload, 0);
  if (!rows) return fail(std::move(rows.error()));
  // Below 2^61, 8 * rows fits in 64 bits. The addition of the 8-byte header is then checked
  // separately.
  if (*rows >= (std::uint64_t{1} << 61)) return fail(corrupt("node key index offset table size overflow"));
  std::uint64_t table_end = 0;
  if (__builtin_add_overflow(std::uint64_t{8}, 8 * *rows, &table_end)) {
    return fail(corrupt("node key index offset table end overflow"));
  }
  if (table_end > length) {
    return fail(
        corrupt(fmt::format("node key index offset table end {} exceeds payload length {}", table_end, length)));
  }
  ScrubEntryComparer<KeyEntry> comparer(expected);
  // Entry offsets must lie in the data region and must never decrease, starting from table_end.
  std::uint64_t previous_offset = table_end;
  std::optional<KeyEntryView> previous;
  for (std::uint64_t r = 0; r < *rows; ++r) {
    auto offset = read_u64_at(payload, 8 + 8 * r);
    if (!offset) return fail(std::move(offset.error()));
    if (*offset < table_end || *offset >= length || *offset < previous_offset) {
      return fail(corrupt(
          fmt::format("node key index entry offset {} at row {} is outside or before the data region", *offset, r)));
    }
    auto label = read_u32_at(payload, *offset);
    if (!label) return fail(std::move(label.error()));
    auto node = read_u64_at(payload, offset_add(*offset, 4));
    if (!node) return fail(std::move(node.error()));
    // Entry layout: label u32 at +0, node id u64 at +4, key length u16 at +12, key bytes from +14.
    auto key_length = read_u16_at(payload, offset_add(*offset, 12));
    if (!key_length) return fail(std::move(key_length.error()));
    const std::uint64_t key_start = offset_add(*offset, 14);
    auto key = read_byte_slice_at(payload, key_start, *key_length);
    if (!key) return fail(std::move(key.error()));
    // A key for which msgpack_check_utf8 returns a truthy result is treated as corruption.
    if (msgpack_check_utf8(*key)) {
      return fail(corrupt(fmt::format("invalid UTF-8 in node key index at offset {}", key_start)));
    }
    // The view borrows the payload's bytes, and the payload stays alive for the whole comparison.
    const KeyEntryView entry{*label, std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), *node};
    // Entries must be strictly ascending by (label, key bytes, node id). Two equal entries are
    // corruption.
    if (previous && !(key_order(*previous) < key_order(entry))) {
      return fail(corrupt("node key index entries must be sorted ascending and unique"));
    }
    // Found views are compared with the owning expected entries through the same key_order tuple.
    comparer.add(
        entry, [](const KeyEntry& a, const KeyEntryView& b) { return key_order(view_of(a)) == key_order(b); },
        render_key);
    previous = entry;
    previous_offset = *offset;
  }
  mismatch = comparer.finish("node key index", [](const KeyEntry& e) { return render_key(view_of(e)); });
  return {};
}

// ---- Step 9: the node timestamp index ----

Status compare_timestamp_index(PayloadBytes payload, std::span<const TimestampEntry> expected,
                               std::optional<std::string>& mismatch) {
  // Each entry takes 20 bytes: label u32 at +0, updated_at i64 at +4, node id u64 at +12.
  if (payload.size() < 8) return fail(corrupt("node timestamp index missing or truncated (< 8 bytes)"));
  const std::uint64_t length = payload.size();
  auto count = read_u64_at(payload, 0);
  if (!count) return fail(std::move(count.error()));
  std::uint64_t size = 0;
  std::uint64_t end = 0;
  // count * 20 + 8 is computed with overflow checks before it is compared with the payload length.
  if (__builtin_mul_overflow(*count, std::uint64_t{20}, &size) ||
      __builtin_add_overflow(std::uint64_t{8}, size, &end)) {
    return fail(corrupt("node timestamp index size overflow"));
  }
  if (end > length) {
    return fail(corrupt(fmt::format("node timestamp index entries [{}, {}) exceed payload length {}", 8, end, length)));
  }
  ScrubEntryComparer<TimestampEntry> comparer(expected);
  std::optional<TimestampEntry> previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = 8 + 20 * i;
    auto label = read_u32_at(payload, at);
    if (!label) return fail(std::move(label.error()));
    auto updated_at = read_i64_at(payload, at + 4);
    if (!updated_at) return fail(std::move(updated_at.error()));
    auto node = read_u64_at(payload, at + 12);
    if (!node) return fail(std::move(node.error()));
    const TimestampEntry entry{*label, *updated_at, *node};
    // Entries must be strictly ascending in (label, updated_at, node id).
    if (previous && !(*previous < entry)) {
      return fail(corrupt("node timestamp index entries must be sorted ascending and unique"));
    }
    comparer.add(entry, std::equal_to<>(), render_timestamp);
    previous = entry;
  }
  mismatch = comparer.finish("node timestamp index", render_timestamp);
  return {};
}

// Reports an index check: its reading error wrapped in `wrapper`, or its one mismatch.
void report_index_check(const Status& read, std::optional<std::string> mismatch, std::string_view wrapper,
                        std::vector<ComponentScrubFinding>& findings) {
  // A read failure suppresses the mismatch, so each of the three indexes yields at most one
  // finding.
  if (!read) {
    add_node_semantic_finding(
        findings, fmt::format("cannot read node {} index for semantic scrub: {}", wrapper, read.error().display()));
  } else if (mismatch) {
    add_node_semantic_finding(findings, std::move(*mismatch));
  }
}

// The extensions are built once and shared by all later calls. Function-local static
// initialization runs only once, even across threads.
const EngineExtensions& scrub_extensions() {
  // The index layer's fingerprint is what lets the open verify declared sidecars.
  static const std::shared_ptr<const EngineExtensions> extensions = index_engine_extensions();
  return *extensions;
}

}  // namespace

// Runs in this order: open the segment, check the record index and the metadata count, walk every
// row, sort the expectations, then compare the label, key and timestamp indexes and the property
// sidecars. Each failure becomes a finding; nothing is returned as an error.
std::vector<ComponentScrubFinding> scrub_node_semantics(FileSystem& fs, const std::string& segment_dir,
                                                        const ManifestState& manifest, const SegmentInfo& info) {
  std::vector<ComponentScrubFinding> findings;
  // The options carry the manifest's dense vector settings and secondary index declarations, so
  // the declared sidecars can be verified when they are opened.
  SegmentOpenOptions options =
      segment_open_options(scrub_extensions(), manifest.dense_vector, manifest.secondary_indexes);
  // The component pass reports damaged bytes; this pass reports what they decode to, as they stand.
  options.verify_payload_digests = false;
  auto opened = SegmentReader::open(fs, segment_dir, info, options);
  // If the segment cannot be opened, the whole scrub yields this single finding.
  if (!opened) {
    add_node_semantic_finding(findings,
                              fmt::format("cannot open segment for node semantic scrub: {}", opened.error().display()));
    return findings;
  }
  const std::shared_ptr<const SegmentReader>& segment = *opened;
  const std::uint64_t node_count = info.node_count;

  // Both of these checks must pass before the walk, because walk_rows indexes index_rows by row
  // number up to node_count.
  auto index_rows = read_record_index(segment->node_records_payload(), node_count);
  if (!index_rows) {
    add_node_semantic_finding(
        findings, fmt::format("cannot read node record index for semantic scrub: {}", index_rows.error().display()));
    return findings;
  }
  if (Status counted = check_metadata_count(segment->node_metadata_payload(), node_count); !counted) {
    add_node_semantic_finding(
        findings, fmt::format("cannot read node metadata count for semantic scrub: {}", counted.error().display()));
    return findings;
  }

  NodePropertyIndexExpectations property_expectations(manifest.secondary_indexes);
  // The catalogue is gathered from the manifest's node label tokens and sorted for walk_rows'
  // binary search.
  std::vector<LabelId> catalogue;
  for (const auto& [name, label] : manifest.node_label_tokens) catalogue.push_back(label);
  std::sort(catalogue.begin(), catalogue.end());

  NodeIndexExpectations expected;
  walk_rows(*segment, node_count, *index_rows, catalogue, expected, property_expectations, findings);

  // The expectations are sorted in the same orders that the three index readers require of their
  // sidecars.
  std::sort(expected.labels.begin(), expected.labels.end());
  std::sort(expected.keys.begin(), expected.keys.end(),
            [](const KeyEntry& a, const KeyEntry& b) { return key_order(view_of(a)) < key_order(view_of(b)); });
  std::sort(expected.timestamps.begin(), expected.timestamps.end());
  property_expectations.finish();

  std::optional<std::string> mismatch;
  Status read = compare_label_index(segment->node_label_index_payload(), node_count, expected.labels, mismatch);
  report_index_check(read, std::move(mismatch), "label", findings);
  // mismatch is cleared after each check, so an earlier index's detail cannot be reported again
  // under the next one.
  mismatch.reset();
  read = compare_key_index(segment->key_index_payload(), expected.keys, mismatch);
  report_index_check(read, std::move(mismatch), "key", findings);
  mismatch.reset();
  read = compare_timestamp_index(segment->timestamp_index_payload(), expected.timestamps, mismatch);
  report_index_check(read, std::move(mismatch), "timestamp", findings);

  // The property sidecars are checked last, over this scrub's own reader, whose sidecar caches
  // they update.
  scrub_node_property_indexes(segment, property_expectations, findings);
  return findings;
}

}  // namespace velvaroot
