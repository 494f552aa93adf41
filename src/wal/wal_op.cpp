/*
 * Encodes and decodes the op bytes of a log frame: a one-byte tag from 1 to 8, then a body of
 * fixed-width little-endian fields, u16-prefixed strings and u32-prefixed byte blobs.
 * wal_append_op writes the tag and dispatches on the op's variant to a per-kind encoder.
 * wal_decode_op reads the tag and dispatches to a per-kind decoder that reads fields through a
 * cursor and then rejects leftover bytes. A fixed-width, string or bytes read that fails moves the
 * cursor to the end of its bytes. A node body may stop after its props or carry a flags byte with
 * dense and sparse vectors.
 */
#include "wal/wal_op.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/msgpack_property.hpp"
#include "common/msgpack_reader.hpp"
#include "common/msgpack_writer.hpp"

namespace velvaroot {

namespace {

// Reads `width` little-endian bytes or fails with `eof_message`, leaving the cursor at the end.
Result<std::uint64_t> read_fixed(WalDecodeCursor& cur, int width, const char* eof_message) {
  // On a short read the cursor jumps to the end, leaving no bytes for any later read on the same
  // cursor.
  if (cur.remaining() < static_cast<std::size_t>(width)) {
    cur.pos = cur.bytes.size();
    return fail(EngineError::corrupt_record(eof_message));
  }
  // Every call in this file passes a width of 1, 2, 4 or 8, so the value always fits the u64.
  const std::uint64_t v = load_le_width(cur.bytes.data() + cur.pos, static_cast<unsigned>(width));
  cur.pos += static_cast<std::size_t>(width);
  return v;
}

// Writes the property map's MessagePack form as a bytes32 field straight into `out`: the length is
// patched in afterwards, so no separate buffer is needed for the blob.
Status write_props(std::vector<std::uint8_t>& out, const PropMap& props) {
  // A zero placeholder holds the 4 length bytes while the serializer appends the MessagePack map
  // directly after it.
  const std::size_t length_at = out.size();
  append_u32(out, 0);
  MsgpackSerializer ser(out);
  if (auto written = prop_map_to_msgpack(props, ser); !written) {
    return fail(engine_error_from_serialization(std::move(written.error())));
  }
  // The length runs from just past the placeholder to the new end: a placeholder at offset 40 and
  // an end at 64 give 20 bytes.
  const std::size_t length = out.size() - length_at - 4;
  // This is the same bound wal_read_bytes enforces, so a blob accepted here is one the reader will
  // take back.
  if (length > kWalMaxBytesPayload) {
    return fail(EngineError::serialization(
        fmt::format("bytes payload too large: {} bytes (max {})", length, kWalMaxBytesPayload)));
  }
  put_u32(out.data() + length_at, static_cast<std::uint32_t>(length));
  return {};
}

Result<PropMap> read_props(WalDecodeCursor& cur) {
  // The blob is a view into the cursor's bytes, so the deserializer reads the map in place.
  auto blob = wal_read_bytes(cur);
  if (!blob) return fail(std::move(blob.error()));
  MsgpackDeserializer de(*blob);
  auto map = prop_map_from_msgpack(de);
  // A MessagePack decode failure becomes a serialization error carrying the decoder's message, not
  // a corrupt-record error.
  if (!map) return fail(EngineError::serialization(map.error().display()));
  return std::move(*map);
}

Status trailing_check(const WalDecodeCursor& cur, WalOpTag tag) {
  // Each decoder runs this after its last field, so a body longer than its fields is corrupt
  // rather than silently cut short.
  if (cur.remaining() != 0) {
    return fail(EngineError::corrupt_record(fmt::format("unexpected trailing bytes in {}", wal_op_display_name(tag))));
  }
  return {};
}

// Field readers that fold a failure into the enclosing Result<WalOp>.
#define VR_WAL_READ(var, expr)                        \
  auto var##_result = (expr);                         \
  if (!var##_result) return fail(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// Node body: id u64, label count u8, that many u32 label ids, key string, created and updated i64,
// weight f32, props blob, then optionally a flags byte followed by the vectors it announces.
Result<WalOp> decode_node(WalDecodeCursor& cur) {
  VR_WAL_READ(id, wal_read_uint64(cur));
  VR_WAL_READ(label_count, wal_read_byte(cur));
  // A count of zero, or one above kMaxNodeLabels, is refused before the fixed-size ids array below
  // is filled, so the loop stays within the array.
  if (label_count == 0) return fail(EngineError::corrupt_record("node WAL label_count must be at least 1"));
  if (label_count > kMaxNodeLabels) {
    return fail(EngineError::corrupt_record(
        fmt::format("node WAL label_count {} exceeds maximum {}", label_count, kMaxNodeLabels)));
  }
  LabelId ids[kMaxNodeLabels];
  for (std::size_t i = 0; i < label_count; ++i) {
    VR_WAL_READ(label, wal_read_uint32(cur));
    // Requiring each id to exceed the one before rejects both a repeat and a step down, such as 3
    // then 3, or 5 then 2.
    if (i > 0 && label <= ids[i - 1]) {
      return fail(EngineError::corrupt_record("node WAL label IDs must be sorted ascending and unique"));
    }
    ids[i] = label;
  }
  // from_ids returns its own result even for ids that passed the checks above; a refusal is
  // wrapped into a corrupt-record error with its message.
  auto labels = NodeLabelSet::from_ids(std::span<const LabelId>(ids, label_count));
  if (!labels) {
    return fail(EngineError::corrupt_record(fmt::format("invalid node WAL label set: {}", labels.error().display())));
  }

  WalOp::Node node;
  NodeRecord& rec = node.record;
  rec.id = id;
  rec.labels = *labels;
  VR_WAL_READ(key, wal_read_string(cur));
  rec.key = std::move(key);
  VR_WAL_READ(created_at, wal_read_int64(cur));
  VR_WAL_READ(updated_at, wal_read_int64(cur));
  VR_WAL_READ(weight, wal_read_float32(cur));
  rec.created_at = created_at;
  rec.updated_at = updated_at;
  rec.weight = weight;
  VR_WAL_READ(props, read_props(cur));
  rec.props = std::move(props);

  // A body that stops after the props is a node logged without the vector fields.
  if (cur.remaining() == 0) return WalOp(std::move(node));

  // Bit 0 marks a dense vector and bit 1 a sparse one; any higher bit, which makes the value above
  // 3, is corrupt.
  VR_WAL_READ(flags, wal_read_byte(cur));
  if (flags > 3) {
    return fail(EngineError::corrupt_record(fmt::format("invalid vector flags on node WAL op: {:#010b}", flags)));
  }
  if ((flags & 1) != 0) {
    VR_WAL_READ(count, wal_read_uint32(cur));
    std::vector<float> dense;
    // The count comes from the bytes: reserve only what the remaining bytes can actually hold.
    dense.reserve(std::min<std::size_t>(count, cur.remaining() / 4));
    // Each value is read on its own, so a count larger than the bytes fails on the first missing
    // float instead of reading past the end.
    for (std::uint32_t i = 0; i < count; ++i) {
      VR_WAL_READ(value, wal_read_float32(cur));
      dense.push_back(value);
    }
    rec.dense_vector = std::move(dense);
  }
  if ((flags & 2) != 0) {
    VR_WAL_READ(count, wal_read_uint32(cur));
    std::vector<SparseEntry> sparse;
    // Each sparse entry takes 8 bytes, a u32 dimension then an f32 value, so the reservation is
    // capped at the remaining bytes divided by 8.
    sparse.reserve(std::min<std::size_t>(count, cur.remaining() / 8));
    for (std::uint32_t i = 0; i < count; ++i) {
      VR_WAL_READ(dim, wal_read_uint32(cur));
      VR_WAL_READ(value, wal_read_float32(cur));
      sparse.push_back({dim, value});
    }
    rec.sparse_vector = std::move(sparse);
  }
  // Once the vector fields are read, nothing may follow them.
  if (auto t = trailing_check(cur, WalOpTag::Node); !t) return fail(std::move(t.error()));
  return WalOp(std::move(node));
}

// Edge body: id, from and to as u64, label u32, created and updated i64, weight f32, props, then
// valid_from and valid_to i64; every field is read before any is stored in the record.
Result<WalOp> decode_edge(WalDecodeCursor& cur) {
  WalOp::Edge edge;
  EdgeRecord& rec = edge.record;
  VR_WAL_READ(id, wal_read_uint64(cur));
  VR_WAL_READ(from, wal_read_uint64(cur));
  VR_WAL_READ(to, wal_read_uint64(cur));
  VR_WAL_READ(label_id, wal_read_uint32(cur));
  VR_WAL_READ(created_at, wal_read_int64(cur));
  VR_WAL_READ(updated_at, wal_read_int64(cur));
  VR_WAL_READ(weight, wal_read_float32(cur));
  VR_WAL_READ(props, read_props(cur));
  // The validity interval follows the props blob, matching encode_edge's second fixed block.
  VR_WAL_READ(valid_from, wal_read_int64(cur));
  VR_WAL_READ(valid_to, wal_read_int64(cur));
  if (auto t = trailing_check(cur, WalOpTag::Edge); !t) return fail(std::move(t.error()));
  rec.id = id;
  rec.from = from;
  rec.to = to;
  rec.label_id = label_id;
  rec.created_at = created_at;
  rec.updated_at = updated_at;
  rec.weight = weight;
  rec.props = std::move(props);
  rec.valid_from = valid_from;
  rec.valid_to = valid_to;
  return WalOp(std::move(edge));
}

// Shared by both delete kinds: an id u64 and a deleted_at i64, 16 bytes of body in all.
template <class Delete>
Result<WalOp> decode_delete(WalDecodeCursor& cur, WalOpTag tag) {
  VR_WAL_READ(id, wal_read_uint64(cur));
  VR_WAL_READ(deleted_at, wal_read_int64(cur));
  if (auto t = trailing_check(cur, tag); !t) return fail(std::move(t.error()));
  return WalOp(Delete{id, deleted_at});
}

// Shared by both ensure-label kinds: a name string, then a u32 label id.
template <class Ensure>
Result<WalOp> decode_ensure(WalDecodeCursor& cur, WalOpTag tag) {
  VR_WAL_READ(name, wal_read_string(cur));
  VR_WAL_READ(label_id, wal_read_uint32(cur));
  if (auto t = trailing_check(cur, tag); !t) return fail(std::move(t.error()));
  return WalOp(Ensure{std::move(name), label_id});
}

// Shared by the begin and commit batch markers: first_seq u64 and op_count u32, 12 bytes of body.
template <class Marker>
Result<WalOp> decode_marker(WalDecodeCursor& cur, WalOpTag tag) {
  VR_WAL_READ(first_seq, wal_read_uint64(cur));
  VR_WAL_READ(op_count, wal_read_uint32(cur));
  if (auto t = trailing_check(cur, tag); !t) return fail(std::move(t.error()));
  return WalOp(Marker{first_seq, op_count});
}

#undef VR_WAL_READ

// Vector counts are logged as u32; a longer vector would be logged with a wrapped count and could not be
// read back. The write path never builds one, but the log does not rely on that.
Status check_vector_count(std::size_t count) {
  // A vector of 2^32 entries, for example, would otherwise be logged with a count of 0.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return fail(EngineError::serialization(
        fmt::format("vector too long: {} entries (max {})", count, std::numeric_limits<std::uint32_t>::max())));
  }
  return {};
}

// Both counts are checked before anything is appended, so an overlong vector leaves `out` as it
// was.
Status encode_node(const NodeRecord& rec, std::vector<std::uint8_t>& out) {
  if (rec.dense_vector) {
    if (auto s = check_vector_count(rec.dense_vector->size()); !s) return s;
  }
  if (rec.sparse_vector) {
    if (auto s = check_vector_count(rec.sparse_vector->size()); !s) return s;
  }
  append_u64(out, rec.id);
  // The label count goes out as one byte; decode_node accepts from 1 up to kMaxNodeLabels.
  append_u8(out, rec.labels.count());
  for (LabelId label : rec.labels) append_u32(out, label);
  if (auto s = wal_write_string(out, rec.key); !s) return s;
  append_i64(out, rec.created_at);
  append_i64(out, rec.updated_at);
  append_f32(out, rec.weight);
  if (auto s = write_props(out, rec.props); !s) return s;
  // The flags byte is always written, as 0 when there is neither vector; decode_node also accepts
  // a body that ends before this byte.
  const std::uint8_t flags =
      static_cast<std::uint8_t>((rec.dense_vector ? 1 : 0) | (rec.sparse_vector ? 2 : 0));
  append_u8(out, flags);
  if (rec.dense_vector) {
    // The cast cannot wrap, since check_vector_count has already bounded both sizes.
    wal_write_uint32(out, static_cast<std::uint32_t>(rec.dense_vector->size()));
    for (float v : *rec.dense_vector) append_f32(out, v);
  }
  if (rec.sparse_vector) {
    wal_write_uint32(out, static_cast<std::uint32_t>(rec.sparse_vector->size()));
    for (const SparseEntry& e : *rec.sparse_vector) {
      append_u32(out, e.dim);
      append_f32(out, e.value);
    }
  }
  return {};
}

Status encode_edge(const EdgeRecord& rec, std::vector<std::uint8_t>& out) {
  // A load logs an edge op per edge: the fixed fields on either side of the props are stored in one step
  // each rather than grown into the buffer field by field.
  std::size_t at = out.size();
  // 48 bytes: id, from and to at 0, 8 and 16; the label at 24; created at 28 and updated at 36;
  // the weight at 44.
  out.resize(at + 48);
  std::uint8_t* fields = out.data() + at;
  put_u64(fields, rec.id);
  put_u64(fields + 8, rec.from);
  put_u64(fields + 16, rec.to);
  put_u32(fields + 24, rec.label_id);
  put_i64(fields + 28, rec.created_at);
  put_i64(fields + 36, rec.updated_at);
  put_f32(fields + 44, rec.weight);
  if (auto s = write_props(out, rec.props); !s) return s;
  // The offset is taken again because write_props grew the buffer by the length prefix and the
  // props blob.
  at = out.size();
  out.resize(at + 16);
  put_i64(out.data() + at, rec.valid_from);
  put_i64(out.data() + at + 8, rec.valid_to);
  return {};
}

}  // namespace

// The fallback covers a tag value outside the enum's named cases.
const char* wal_op_display_name(WalOpTag tag) noexcept {
  switch (tag) {
    case WalOpTag::Node: return "node WAL op";
    case WalOpTag::Edge: return "edge WAL op";
    case WalOpTag::DeleteNode: return "delete-node WAL op";
    case WalOpTag::DeleteEdge: return "delete-edge WAL op";
    case WalOpTag::EnsureNodeLabel: return "ensure-node-label WAL op";
    case WalOpTag::EnsureEdgeLabel: return "ensure-edge-label WAL op";
    case WalOpTag::BeginAtomicBatch: return "begin-atomic-batch WAL op";
    case WalOpTag::CommitAtomicBatch: return "commit-atomic-batch WAL op";
  }
  return "WAL op";
}

Status wal_write_string(std::vector<std::uint8_t>& out, std::string_view text) {
  // A string is a u16 length then its raw bytes; one over kWalMaxStringBytes is refused before
  // anything is appended.
  if (text.size() > kWalMaxStringBytes) {
    return fail(EngineError::serialization(
        fmt::format("string too long: {} bytes (max {})", text.size(), kWalMaxStringBytes)));
  }
  append_u16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return {};
}

// A blob is a u32 length then its raw bytes; an oversized blob is refused before anything is
// appended.
Status wal_write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kWalMaxBytesPayload) {
    return fail(EngineError::serialization(
        fmt::format("bytes payload too large: {} bytes (max {})", bytes.size(), kWalMaxBytesPayload)));
  }
  append_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

void wal_write_uint32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_u32(out, value); }
void wal_write_uint64(std::vector<std::uint8_t>& out, std::uint64_t value) { append_u64(out, value); }

// Clearing first leaves only this op's tag and body in `out`, whereas wal_append_op keeps what is
// already there.
Status wal_encode_op(const WalOp& op, std::vector<std::uint8_t>& out) {
  out.clear();
  return wal_append_op(op, out);
}

Status wal_append_op(const WalOp& op, std::vector<std::uint8_t>& out) {
  // The tag comes first so that wal_decode_op can choose the body decoder before reading anything
  // else; the last branch writes the batch markers' first_seq and op_count.
  out.push_back(static_cast<std::uint8_t>(op.tag()));
  return std::visit(
      [&out](const auto& body) -> Status {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, WalOp::Node>) {
          return encode_node(body.record, out);
        } else if constexpr (std::is_same_v<T, WalOp::Edge>) {
          return encode_edge(body.record, out);
        } else if constexpr (std::is_same_v<T, WalOp::DeleteNode> || std::is_same_v<T, WalOp::DeleteEdge>) {
          append_u64(out, body.id);
          append_i64(out, body.deleted_at);
          return {};
        } else if constexpr (std::is_same_v<T, WalOp::EnsureNodeLabel> || std::is_same_v<T, WalOp::EnsureEdgeLabel>) {
          if (auto s = wal_write_string(out, body.name); !s) return s;
          wal_write_uint32(out, body.label_id);
          return {};
        } else {
          append_u64(out, body.first_seq);
          wal_write_uint32(out, body.op_count);
          return {};
        }
      },
      op.op);
}

// Tags 1 to 8 map in order to node, edge, the two deletes, the two ensure-label ops and the begin
// and commit markers; any other byte is corrupt, and so is an empty input, which fails reading the
// tag.
Result<WalOp> wal_decode_op(std::span<const std::uint8_t> bytes) {
  WalDecodeCursor cur{bytes, 0};
  auto tag = wal_read_byte(cur);
  if (!tag) return fail(std::move(tag.error()));
  switch (*tag) {
    case 1: return decode_node(cur);
    case 2: return decode_edge(cur);
    case 3: return decode_delete<WalOp::DeleteNode>(cur, WalOpTag::DeleteNode);
    case 4: return decode_delete<WalOp::DeleteEdge>(cur, WalOpTag::DeleteEdge);
    case 5: return decode_ensure<WalOp::EnsureNodeLabel>(cur, WalOpTag::EnsureNodeLabel);
    case 6: return decode_ensure<WalOp::EnsureEdgeLabel>(cur, WalOpTag::EnsureEdgeLabel);
    case 7: return decode_marker<WalOp::BeginAtomicBatch>(cur, WalOpTag::BeginAtomicBatch);
    case 8: return decode_marker<WalOp::CommitAtomicBatch>(cur, WalOpTag::CommitAtomicBatch);
    default: return fail(EngineError::corrupt_record(fmt::format("unknown op tag: {}", *tag)));
  }
}

Result<std::uint8_t> wal_read_byte(WalDecodeCursor& cur) {
  auto v = read_fixed(cur, 1, "unexpected EOF reading u8");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

Result<std::uint32_t> wal_read_uint32(WalDecodeCursor& cur) {
  auto v = read_fixed(cur, 4, "unexpected EOF reading u32");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> wal_read_uint64(WalDecodeCursor& cur) { return read_fixed(cur, 8, "unexpected EOF reading u64"); }

Result<std::int64_t> wal_read_int64(WalDecodeCursor& cur) {
  auto v = read_fixed(cur, 8, "unexpected EOF reading i64");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}

// The four bytes are reinterpreted bit for bit, so NaN payloads and -0 come back exactly as they
// were logged.
Result<float> wal_read_float32(WalDecodeCursor& cur) {
  auto v = read_fixed(cur, 4, "unexpected EOF reading f32");
  if (!v) return fail(std::move(v.error()));
  return std::bit_cast<float>(static_cast<std::uint32_t>(*v));
}

Result<std::string> wal_read_string(WalDecodeCursor& cur) {
  // The prefix is a u16, so a string read here holds at most 65535 bytes.
  auto length = read_fixed(cur, 2, "unexpected EOF reading u16");
  if (!length) return fail(std::move(length.error()));
  // The claimed length is checked against the remaining bytes before the text is taken.
  if (cur.remaining() < *length) {
    cur.pos = cur.bytes.size();
    return fail(EngineError::corrupt_record("unexpected EOF reading string"));
  }
  const auto text = cur.bytes.subspan(cur.pos, static_cast<std::size_t>(*length));
  // A string that msgpack_check_utf8 flags is refused, and the cursor is moved to the end as in
  // the EOF case.
  if (msgpack_check_utf8(text)) {
    cur.pos = cur.bytes.size();
    return fail(EngineError::corrupt_record("invalid UTF-8 in string"));
  }
  cur.pos += text.size();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Result<std::span<const std::uint8_t>> wal_read_bytes(WalDecodeCursor& cur) {
  auto length = read_fixed(cur, 4, "unexpected EOF reading u32");
  if (!length) return fail(std::move(length.error()));
  // The size limit is checked before the remaining bytes, so an oversized length is reported as
  // too large even when the bytes would also run out.
  if (*length > kWalMaxBytesPayload) {
    cur.pos = cur.bytes.size();
    return fail(EngineError::corrupt_record(
        fmt::format("bytes payload too large: {} (max {})", *length, kWalMaxBytesPayload)));
  }
  if (cur.remaining() < *length) {
    cur.pos = cur.bytes.size();
    return fail(EngineError::corrupt_record("unexpected EOF reading bytes"));
  }
  // The blob is returned as a view into the cursor's bytes, valid only as long as those bytes are.
  const auto blob = cur.bytes.subspan(cur.pos, static_cast<std::size_t>(*length));
  cur.pos += blob.size();
  return blob;
}

}  // namespace velvaroot
