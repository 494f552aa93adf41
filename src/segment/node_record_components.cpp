// Node record component (`NodeRecords`, build name "flush.nodes") and node metadata component
// (`NodeMetadata`, build name "flush.node_meta").
//
// `NodeRecords` is the record payload of record_components.hpp (count, 16-byte id index, records). One
// node record at its record offset R; C labels, K key bytes, L property block bytes; the node id is the id
// of the index entry that points here and is not repeated:
//
//   | offset             | width | meaning                                                           |
//   |--------------------|-------|-------------------------------------------------------------------|
//   | R                  | 1     | C: label count (u8), 1 to 10                                      |
//   | R + 1              | 4C    | label tokens (u32 each), strictly ascending, none 0               |
//   | R + 1 + 4C         | 2     | K: key length (u16)                                               |
//   | R + 3 + 4C         | K     | key, UTF-8                                                        |
//   | E = R + 3 + 4C + K | 8     | created_at (i64, ms)                                              |
//   | E + 8              | 8     | updated_at (i64, ms)                                              |
//   | E + 16             | 4     | weight (f32)                                                      |
//   | E + 20             | 4     | L: property block length (u32)                                    |
//   | E + 24             | L     | property map, one MessagePack map                                 |
//
// A record is 27 + 4C + K + L bytes. Vectors live in the vector components, seq in the metadata row.
//
// `NodeMetadata`; N rows, T label tokens in all:
//
//   | offset   | width | meaning                                                                      |
//   |----------|-------|------------------------------------------------------------------------------|
//   | 0        | 8     | N: row count (u64)                                                           |
//   | 8        | 2     | fixed entry size (u16), 48                                                   |
//   | 10       | 2     | label offset entry size (u16), 8                                             |
//   | 12       | 4     | reserved (u32), written 0, not checked                                       |
//   | 16       | 8     | F: fixed table offset (u64), written 48                                      |
//   | 24       | 8     | O: label offset table offset (u64), written 48 + 48N                         |
//   | 32       | 8     | G: label id region offset (u64), written 56 + 56N = O + 8(N + 1)             |
//   | 40       | 8     | T: label token count (u64)                                                   |
//   | F + 48i  | 48    | fixed row i                                                                  |
//   | O + 8i   | 8     | label offset i (u64), i = 0..N: first token of row i; label offset N = T     |
//   | G + 4j   | 4     | label token j (u32)                                                          |
//
// Fixed row:
//
//   | offset | width | meaning                                    |
//   |--------|-------|--------------------------------------------|
//   | 0      | 8     | node id (u64)                              |
//   | 8      | 8     | record offset in `NodeRecords` (u64)       |
//   | 16     | 4     | record length (u32)                        |
//   | 20     | 8     | updated_at (i64)                           |
//   | 28     | 4     | weight (f32)                               |
//   | 32     | 2     | key length (u16)                           |
//   | 34     | 8     | seq (u64)                                  |
//   | 42     | 6     | reserved, zero, not checked                |
//
// A written payload is 56 + 56N + 4T bytes. Rows are fixed-width so that row i is addressed directly and
// the id column can be binary-searched; the one to ten labels of a row sit in the separate token region.
#include "segment/node_record_components.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/core.h>

#include "common/msgpack_property.hpp"
#include "common/msgpack_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLabelIdLimit = std::uint64_t{1} << 62;

EngineError corrupt(std::string text) { return EngineError::corrupt_record(std::move(text)); }

class NodeRecordSource final : public RecordPayloadSource {
 public:
  explicit NodeRecordSource(std::span<const NodeRecord*> nodes) noexcept : nodes_(nodes) {}
  std::uint64_t count() const override { return nodes_.size(); }
  std::uint64_t id_at(std::uint64_t i) const override { return nodes_[i]->id; }
  Status encode_at(std::uint64_t i, std::vector<std::uint8_t>& buffer) const override {
    return encode_node_record(*nodes_[i], buffer);
  }
  const char* kind_word() const override { return "node"; }

 private:
  std::span<const NodeRecord*> nodes_;
};

}  // namespace

Result<NodeLabelSet> node_label_set_check(std::span<const LabelId> tokens) {
  if (tokens.empty()) return fail(EngineError::invalid_operation("node label set must contain at least one label"));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == 0) return fail(EngineError::invalid_operation("node label token ID 0 is reserved"));
    if (i > 0 && tokens[i] <= tokens[i - 1]) {
      return fail(EngineError::invalid_operation("node label IDs must be sorted ascending and unique"));
    }
  }
  if (tokens.size() > kMaxNodeLabels) {
    return fail(EngineError::invalid_operation(
        fmt::format("node label set must contain at most {} labels", kMaxNodeLabels)));
  }
  // Already sorted and checked: the set's own checks cannot refuse it.
  return NodeLabelSet::from_ids(tokens);
}

// ---- NodeRecords -------------------------------------------------------------------------------------

Status encode_node_record(const NodeRecord& node, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (node.labels.empty()) {
    return fail(EngineError::serialization("node label set must contain at least one label"));
  }
  buffer.push_back(node.labels.count());
  for (const LabelId label : node.labels) append_le(buffer, label);
  if (node.key.size() > kMaxNodeKeyBytes) {
    return fail(
        EngineError::serialization(fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes)));
  }
  append_le(buffer, static_cast<std::uint16_t>(node.key.size()));
  buffer.insert(buffer.end(), node.key.begin(), node.key.end());
  append_i64(buffer, node.created_at);
  append_i64(buffer, node.updated_at);
  append_f32(buffer, node.weight);
  return append_property_block(node.props, "node", buffer);
}

Status write_node_records_payload(std::span<const NodeRecord*> nodes, PayloadSink& sink,
                                  std::vector<RecordRef>& refs, CpuThreadPool* pool) {
  const auto by_id = [](const NodeRecord* a, const NodeRecord* b) { return a->id < b->id; };
  // A flush hands its records over in id order already.
  if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) std::sort(nodes.begin(), nodes.end(), by_id);
  return write_record_payload(NodeRecordSource(nodes), sink, refs, pool);
}

Result<DecodedNodeRecord> node_record_decode(PayloadBytes payload, std::uint64_t record_offset, NodeId id) {
  const std::uint64_t r = record_offset;
  auto count = read_u8_at(payload, r);
  if (!count) return fail(std::move(count.error()));
  const std::uint8_t c = *count;
  if (c == 0 || c > kMaxNodeLabels) {
    return fail(corrupt(fmt::format("node record {} has invalid label count {}", id, c)));
  }
  LabelId tokens[kMaxNodeLabels];
  for (std::uint8_t j = 0; j < c; ++j) {
    auto token = read_u32_at(payload, offset_at(offset_add(r, 1), j, 4));
    if (!token) return fail(std::move(token.error()));
    if (j > 0 && *token <= tokens[j - 1]) {
      return fail(corrupt(fmt::format("node record {} label IDs must be sorted ascending and unique", id)));
    }
    tokens[j] = *token;
  }
  auto labels = node_label_set_check(std::span<const LabelId>(tokens, c));
  if (!labels) {
    return fail(corrupt(fmt::format("invalid label set on node record {}: {}", id, labels.error().display())));
  }

  const std::uint64_t key_length_at = offset_add(r, 1 + 4 * std::uint64_t{c});
  auto key_length = read_u16_at(payload, key_length_at);
  if (!key_length) return fail(std::move(key_length.error()));
  const std::uint64_t key_at = offset_add(key_length_at, 2);
  auto key = read_byte_slice_at(payload, key_at, *key_length);
  if (!key) return fail(std::move(key.error()));
  if (msgpack_check_utf8(*key)) return fail(corrupt(fmt::format("invalid UTF-8 in node key at offset {}", key_at)));

  const std::uint64_t e = key_at + *key_length;  // the slice read proved it lies inside the payload
  auto created_at = read_i64_at(payload, e);
  if (!created_at) return fail(std::move(created_at.error()));
  auto updated_at = read_i64_at(payload, e + 8);
  if (!updated_at) return fail(std::move(updated_at.error()));
  auto weight = read_f32_at(payload, e + 16);
  if (!weight) return fail(std::move(weight.error()));
  auto block_length = read_u32_at(payload, e + 20);
  if (!block_length) return fail(std::move(block_length.error()));
  auto block = read_byte_slice_at(payload, e + 24, *block_length);
  if (!block) return fail(std::move(block.error()));
  auto props = prop_map_decode_msgpack(*block);
  if (!props) return fail(corrupt(fmt::format("node props decode at offset {}: {}", e + 24, props.error().display())));

  DecodedNodeRecord out;
  NodeRecord& node = out.record;
  node.id = id;
  node.labels = *labels;
  node.key.assign(reinterpret_cast<const char*>(key->data()), key->size());
  node.props = std::move(*props);
  node.created_at = *created_at;
  node.updated_at = *updated_at;
  node.weight = *weight;
  out.end_offset = e + 24 + *block_length;
  return out;
}

// ---- NodeMetadata: reading ---------------------------------------------------------------------------

Result<std::optional<NodeMetadataTable>> NodeMetadataTable::parse(PayloadBytes payload) {
  if (payload.size() < 8) return std::optional<NodeMetadataTable>();
  NodeMetadataTable table;
  table.row_count = load_le<std::uint64_t>(payload.data());
  const std::uint64_t n = table.row_count;
  if (n == 0) return std::optional<NodeMetadataTable>(table);
  if (payload.size() < kNodeMetadataHeaderBytes) {
    return fail(corrupt(fmt::format("node metadata header length {} is shorter than {}", payload.size(),
                                    kNodeMetadataHeaderBytes)));
  }
  // The header lies wholly inside the payload, so the fixed reads below cannot fail.
  table.fixed_entry_size = load_le<std::uint16_t>(payload.data() + 8);
  if (table.fixed_entry_size != kNodeMetadataFixedEntryBytes) {
    return fail(corrupt(fmt::format("unsupported node metadata fixed entry size {}, expected {}",
                                    table.fixed_entry_size, kNodeMetadataFixedEntryBytes)));
  }
  table.label_offset_entry_size = load_le<std::uint16_t>(payload.data() + 10);
  if (table.label_offset_entry_size != kNodeMetadataLabelOffsetEntryBytes) {
    return fail(corrupt(fmt::format("unsupported node metadata label offset entry size {}, expected {}",
                                    table.label_offset_entry_size, kNodeMetadataLabelOffsetEntryBytes)));
  }
  table.fixed_table_offset = load_le<std::uint64_t>(payload.data() + 16);
  table.label_offset_table_offset = load_le<std::uint64_t>(payload.data() + 24);
  table.label_id_offset = load_le<std::uint64_t>(payload.data() + 32);
  table.label_id_count = load_le<std::uint64_t>(payload.data() + 40);
  const std::uint64_t t = table.label_id_count;

  std::uint64_t fixed_length;
  if (__builtin_mul_overflow(n, std::uint64_t{48}, &fixed_length)) {
    return fail(corrupt("node metadata fixed table overflow"));
  }
  if (n == kMaxU64) return fail(corrupt("node metadata label offset count overflow"));
  std::uint64_t offsets_length;
  if (__builtin_mul_overflow(n + 1, std::uint64_t{8}, &offsets_length)) {
    return fail(corrupt("node metadata label offset table overflow"));
  }
  if (t >= kLabelIdLimit) return fail(corrupt("node metadata label ID region overflow"));

  struct Area {
    std::uint64_t start;
    std::uint64_t length;
    const char* name;
  };
  const Area areas[] = {
      {table.fixed_table_offset, fixed_length, "node metadata fixed table"},
      {table.label_offset_table_offset, offsets_length, "node metadata label offset table"},
      {table.label_id_offset, 4 * t, "node metadata label ID region"},
  };
  for (const Area& area : areas) {
    std::uint64_t end;
    if (__builtin_add_overflow(area.start, area.length, &end)) {
      return fail(corrupt(fmt::format("{} range overflow", area.name)));
    }
    if (end > payload.size()) return fail(corrupt(fmt::format("{} exceeds payload length", area.name)));
  }

  std::uint64_t max_labels;
  if (!__builtin_mul_overflow(n, std::uint64_t{kMaxNodeLabels}, &max_labels) && t > max_labels) {
    return fail(corrupt(fmt::format("node metadata label ID count {} exceeds maximum {}", t, max_labels)));
  }
  auto first = read_u64_at(payload, table.label_offset_table_offset);
  if (!first) return fail(std::move(first.error()));
  if (*first != 0) return fail(corrupt(fmt::format("node metadata first label offset must be 0, got {}", *first)));
  std::uint64_t terminal_at;
  if (__builtin_mul_overflow(n, std::uint64_t{8}, &terminal_at) ||
      __builtin_add_overflow(terminal_at, table.label_offset_table_offset, &terminal_at)) {
    return fail(corrupt("node metadata terminal label offset overflow"));
  }
  auto terminal = read_u64_at(payload, terminal_at);
  if (!terminal) return fail(std::move(terminal.error()));
  if (*terminal != t) {
    return fail(corrupt(
        fmt::format("node metadata terminal label offset {} does not match label ID count {}", *terminal, t)));
  }
  return std::optional<NodeMetadataTable>(table);
}

Result<NodeMetadataRow> NodeMetadataTable::row(PayloadBytes payload, const NodeMetadataTable& table,
                                               std::uint64_t i) {
  if (i >= table.row_count) {
    return fail(corrupt(fmt::format("node metadata index {} out of bounds for count {}", i, table.row_count)));
  }
  std::uint64_t r;
  if (__builtin_mul_overflow(i, std::uint64_t{48}, &r) || __builtin_add_overflow(r, table.fixed_table_offset, &r)) {
    return fail(corrupt("node metadata fixed entry offset overflow"));
  }
  NodeMetadataRow row;
  // Rows are read in bulk by scans and verification: a row that lies wholly inside the payload is loaded
  // without a check per field; only one that does not takes the checked reads, which name the fault.
  if (r <= payload.size() && payload.size() - r >= 48) {
    const std::uint8_t* at = payload.data() + r;
    row.id = load_le<std::uint64_t>(at);
    row.record_offset = load_le<std::uint64_t>(at + 8);
    row.record_length = load_le<std::uint32_t>(at + 16);
    row.updated_at = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 20));
    row.weight = std::bit_cast<float>(load_le<std::uint32_t>(at + 28));
    row.key_length = load_le<std::uint16_t>(at + 32);
    row.seq = load_le<std::uint64_t>(at + 34);
  } else {
    auto id = read_u64_at(payload, r);
    if (!id) return fail(std::move(id.error()));
    auto record_offset = read_u64_at(payload, offset_add(r, 8));
    if (!record_offset) return fail(std::move(record_offset.error()));
    auto record_length = read_u32_at(payload, offset_add(r, 16));
    if (!record_length) return fail(std::move(record_length.error()));
    auto updated_at = read_i64_at(payload, offset_add(r, 20));
    if (!updated_at) return fail(std::move(updated_at.error()));
    auto weight = read_f32_at(payload, offset_add(r, 28));
    if (!weight) return fail(std::move(weight.error()));
    auto key_length = read_u16_at(payload, offset_add(r, 32));
    if (!key_length) return fail(std::move(key_length.error()));
    auto seq = read_u64_at(payload, offset_add(r, 34));
    if (!seq) return fail(std::move(seq.error()));
    row.id = *id;
    row.record_offset = *record_offset;
    row.record_length = *record_length;
    row.updated_at = *updated_at;
    row.weight = *weight;
    row.key_length = *key_length;
    row.seq = *seq;
  }

  std::uint64_t offset_at_i;
  if (__builtin_mul_overflow(i, std::uint64_t{8}, &offset_at_i) ||
      __builtin_add_overflow(offset_at_i, table.label_offset_table_offset, &offset_at_i)) {
    return fail(corrupt("node metadata label offset entry overflow"));
  }
  Result<std::uint64_t> start;
  Result<std::uint64_t> end;
  if (offset_at_i <= payload.size() && payload.size() - offset_at_i >= 16) {
    start = load_le<std::uint64_t>(payload.data() + offset_at_i);
    end = load_le<std::uint64_t>(payload.data() + offset_at_i + 8);
  } else {
    start = read_u64_at(payload, offset_at_i);
    if (!start) return fail(std::move(start.error()));
    end = read_u64_at(payload, offset_add(offset_at_i, 8));
    if (!end) return fail(std::move(end.error()));
  }
  if (*end < *start) {
    return fail(
        corrupt(fmt::format("node metadata label offsets are not monotonic at row {}: {} > {}", i, *start, *end)));
  }
  if (*end > table.label_id_count) {
    return fail(
        corrupt(fmt::format("node metadata label end {} exceeds label ID count {}", *end, table.label_id_count)));
  }
  const std::uint64_t n = *end - *start;
  if (n == 0 || n > kMaxNodeLabels) {
    return fail(corrupt(fmt::format("node metadata row {} has invalid label count {}", i, n)));
  }
  std::uint64_t first_token_at;
  if (*start >= kLabelIdLimit || __builtin_add_overflow(table.label_id_offset, 4 * *start, &first_token_at) ||
      first_token_at > kMaxU64 - 4 * (n - 1)) {
    return fail(corrupt("node metadata label ID offset overflow"));
  }
  LabelId tokens[kMaxNodeLabels];
  // Tokens wholly inside the payload are loaded without a check each, as the fixed row is.
  const bool inside = first_token_at <= payload.size() && payload.size() - first_token_at >= 4 * n;
  for (std::uint64_t j = 0; j < n; ++j) {
    LabelId token;
    if (inside) {
      token = load_le<std::uint32_t>(payload.data() + first_token_at + 4 * j);
    } else {
      auto read = read_u32_at(payload, first_token_at + 4 * j);
      if (!read) return fail(std::move(read.error()));
      token = *read;
    }
    if (j > 0 && token <= tokens[j - 1]) {
      return fail(corrupt("node metadata label IDs must be sorted ascending and unique"));
    }
    tokens[j] = token;
  }
  // Ascending and unique already, so only a reserved first token can be refused; the set's own checks
  // find nothing more and give the same text.
  auto labels = NodeLabelSet::from_ids(std::span<const LabelId>(tokens, n));
  if (!labels) return fail(corrupt(fmt::format("invalid node metadata label set: {}", labels.error().display())));
  row.labels = *labels;
  return row;
}

// ---- NodeMetadata: writing ---------------------------------------------------------------------------

namespace {

// `gather`: the label counts and tokens are kept from the pass that writes the rows (a byte a node and 4 a
// label) instead of asked for in two passes more.
Status write_node_metadata(std::uint64_t count, const std::function<Result<NodeMetadataRow>(std::uint64_t)>& row_at,
                           PayloadSink& sink, bool gather) {
  std::uint64_t label_offsets_at;  // O = 48 + 48N
  if (__builtin_mul_overflow(count + 1, std::uint64_t{48}, &label_offsets_at) || count == kMaxU64) {
    return fail(corrupt("node metadata offset overflow"));
  }
  std::uint64_t label_ids_at;  // G = 56 + 56N
  if (__builtin_mul_overflow(count + 1, std::uint64_t{56}, &label_ids_at)) {
    return fail(corrupt("node metadata label ID offset overflow"));
  }

  // Labels are counted first because T sits in the header, before the rows.
  std::uint64_t total_labels = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto row = row_at(i);
    if (!row) return fail(std::move(row.error()));
    if (row->labels.empty()) return fail(corrupt(fmt::format("node {} metadata has no labels", row->id)));
    total_labels += row->labels.count();
  }

  PayloadChunkWriter writer(sink);
  std::uint8_t header[kNodeMetadataHeaderBytes] = {};
  store_le(header, count);
  store_le(header + 8, kNodeMetadataFixedEntryBytes);
  store_le(header + 10, kNodeMetadataLabelOffsetEntryBytes);
  store_le(header + 16, kNodeMetadataHeaderBytes);
  store_le(header + 24, label_offsets_at);
  store_le(header + 32, label_ids_at);
  store_le(header + 40, total_labels);
  if (auto s = writer.put(header); !s) return s;

  std::vector<std::uint8_t> label_counts;
  std::vector<LabelId> labels;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto row = row_at(i);
    if (!row) return fail(std::move(row.error()));
    std::uint8_t bytes[kNodeMetadataFixedEntryBytes] = {};
    store_le(bytes, row->id);
    store_le(bytes + 8, row->record_offset);
    store_le(bytes + 16, row->record_length);
    put_i64(bytes + 20, row->updated_at);
    put_f32(bytes + 28, row->weight);
    store_le(bytes + 32, row->key_length);
    store_le(bytes + 34, row->seq);
    if (auto s = writer.put(bytes); !s) return s;
    if (gather) {
      label_counts.push_back(static_cast<std::uint8_t>(row->labels.count()));
      for (const LabelId label : row->labels) labels.push_back(label);
    }
  }

  std::uint64_t running = 0;
  if (auto s = writer.put_u64(running); !s) return s;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (gather) {
      running += label_counts[i];
    } else {
      auto row = row_at(i);
      if (!row) return fail(std::move(row.error()));
      running += row->labels.count();
    }
    if (auto s = writer.put_u64(running); !s) return s;
  }
  // A row source that changed its answers between passes would leave offsets that disagree with T.
  if (running != total_labels) internal_fault("node metadata rows changed their labels between passes");

  if (gather) {
    for (const LabelId label : labels) {
      if (auto s = writer.put_u32(label); !s) return s;
    }
    return writer.flush();
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto row = row_at(i);
    if (!row) return fail(std::move(row.error()));
    for (const LabelId label : row->labels) {
      if (auto s = writer.put_u32(label); !s) return s;
    }
  }
  return writer.flush();
}

}  // namespace

Status write_node_metadata_payload(std::uint64_t count,
                                   const std::function<Result<NodeMetadataRow>(std::uint64_t)>& row_at,
                                   PayloadSink& sink) {
  return write_node_metadata(count, row_at, sink, /*gather=*/false);
}

Status write_node_metadata_payload_in_two_passes(std::uint64_t count,
                                                 const std::function<Result<NodeMetadataRow>(std::uint64_t)>& row_at,
                                                 PayloadSink& sink) {
  return write_node_metadata(count, row_at, sink, /*gather=*/true);
}

Status write_node_metadata_payload(std::span<const RecordRef> refs,
                                   const std::function<const NodeRecord*(NodeId)>& lookup, PayloadSink& sink) {
  return write_node_metadata_payload(
      refs.size(),
      [&](std::uint64_t i) -> Result<NodeMetadataRow> {
        const RecordRef& ref = refs[i];
        const NodeRecord* node = lookup(ref.id);
        if (node == nullptr) return fail(corrupt(fmt::format("node {} not found for metadata", ref.id)));
        if (node->key.size() > kMaxNodeKeyBytes) {
          return fail(
              EngineError::serialization(fmt::format("node key exceeds maximum length of {} bytes", kMaxNodeKeyBytes)));
        }
        NodeMetadataRow row;
        row.id = ref.id;
        row.record_offset = ref.record_offset;
        row.record_length = ref.record_length;
        row.updated_at = node->updated_at;
        row.weight = node->weight;
        row.key_length = static_cast<std::uint16_t>(node->key.size());
        row.seq = node->seq;
        row.labels = node->labels;
        return row;
      },
      sink);
}

}  // namespace velvaroot
