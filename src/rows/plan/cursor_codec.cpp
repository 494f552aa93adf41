/*
 * Writes cursor sort keys as a big-endian byte stream and reads them back, and also handles the
 * cursor's base64url text and its checksum. Each atom is its kind byte followed by a payload that
 * depends on the kind. Lists nest as whole keys, and maps as counted entries of a key and a
 * one-atom key. Decoding mirrors this through CursorPayloadReader, which refuses any read past the
 * payload's end and checks claimed counts against the bytes left. Both directions cap nesting at
 * kGraphMaxNesting. Oversized fields fail as InvalidOperation on encode and malformed input as
 * InvalidCursor on decode.
 */
#include "rows/plan/cursor_codec.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/byte_coding.hpp"
#include "common/fnv1a.hpp"
#include "common/msgpack_reader.hpp"
#include "common/numeric_range_key.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The decoder reads the kind byte the encoder wrote as an AtomTag, so these values must line up
// with GraphSortAtomKind's.
enum class AtomTag : std::uint8_t { Null = 0, Bool, Number, String, Bytes, NodeId, EdgeId, Path, List, Map };

EngineError too_large(std::string_view what) {
  return EngineError::invalid_operation(fmt::format("graph row cursor {} is too large", what));
}

EngineError cursor_error(std::string message) {
  return EngineError::invalid_cursor(std::move(message));
}

void put_bytes(CursorBytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A u32 length followed by the raw bytes; a field longer than the largest u32 is refused.
Status put_byte_field(CursorBytes& out, std::string_view bytes) {
  if (bytes.size() > kU32Max) return fail(too_large("byte field"));
  cursor_put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, as_bytes(bytes));
  return {};
}

Status put_id_vector(CursorBytes& out, const std::vector<std::uint64_t>& ids) {
  if (ids.size() > kU32Max) return fail(too_large("id vector"));
  cursor_put_u32(out, static_cast<std::uint32_t>(ids.size()));
  for (std::uint64_t id : ids) cursor_put_u64(out, id);
  return {};
}

Status encode_key(CursorBytes& out, std::span<const GraphSortAtom> atoms, std::size_t depth);

Status encode_atom(CursorBytes& out, const GraphSortAtom& atom, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  // The kind byte comes before any payload, including for Null, which has no payload.
  cursor_put_u8(out, static_cast<std::uint8_t>(atom.kind));
  switch (atom.kind) {
    case GraphSortAtomKind::Null:
      return {};
    case GraphSortAtomKind::Bool:
      cursor_put_u8(out, std::get<bool>(atom.payload) ? 1 : 0);
      return {};
    case GraphSortAtomKind::Number: {
      put_bytes(out, std::get<GraphNumberKey>(atom.payload));
      // Three zero bytes follow the numeric key. The decoder reads NumericRangeSortKey::kSize
      // bytes and validates them as one numeric key.
      const std::uint8_t reserved[3] = {0, 0, 0};
      put_bytes(out, reserved);
      return {};
    }
    case GraphSortAtomKind::String:
    case GraphSortAtomKind::Bytes:
      return put_byte_field(out, std::get<std::string>(atom.payload));
    case GraphSortAtomKind::NodeId:
    case GraphSortAtomKind::EdgeId:
      cursor_put_u64(out, std::get<std::uint64_t>(atom.payload));
      return {};
    case GraphSortAtomKind::Path: {
      const auto& path = std::get<GraphSortAtomPath>(atom.payload);
      // Hop count, then node ids, then edge ids. A 2-hop path writes 2, three node ids and two
      // edge ids, which is what the decoder's count checks require.
      cursor_put_u64(out, path.edge_ids.size());
      if (auto s = put_id_vector(out, path.node_ids); !s) return s;
      return put_id_vector(out, path.edge_ids);
    }
    case GraphSortAtomKind::List:
      return encode_key(out, std::get<GraphSortAtomList>(atom.payload), depth + 1);
    case GraphSortAtomKind::Map: {
      const auto& map = std::get<GraphSortAtomMap>(atom.payload);
      if (map.size() > kU32Max) return fail(too_large("map sort atom"));
      cursor_put_u32(out, static_cast<std::uint32_t>(map.size()));
      for (const auto& [key, value] : map) {
        if (auto s = put_byte_field(out, key); !s) return s;
        // Each map value is written as a one-atom key, so the decoder can read it with decode_key
        // and refuse any other count.
        cursor_put_u32(out, 1);
        if (auto s = encode_atom(out, value, depth + 1); !s) return s;
      }
      return {};
    }
  }
  return {};
}

// `depth` is the nesting level of the atoms of this key: 0 for a top-level key, one more inside each list
// or map. Values nest at most kGraphMaxNesting levels below the outermost one, and so do their atoms: an
// atom deeper than that was not built from a value and is refused.
Status encode_key(CursorBytes& out, std::span<const GraphSortAtom> atoms, std::size_t depth) {
  // Counts are u32 fields, so a key of more than 4294967295 atoms cannot be written and fails.
  if (atoms.size() > kU32Max) return fail(too_large("sort key"));
  cursor_put_u32(out, static_cast<std::uint32_t>(atoms.size()));
  for (const GraphSortAtom& atom : atoms) {
    if (auto s = encode_atom(out, atom, depth); !s) return s;
  }
  return {};
}

EngineError nesting_error() {
  return cursor_error(fmt::format("cursor sort atom nesting exceeds {} levels", kGraphMaxNesting));
}

Result<std::vector<GraphSortAtom>> decode_key(CursorPayloadReader& reader, std::size_t depth);

// `depth` follows the encoder's rule: list items and map values are read one level deeper, so any
// key the encoder accepts decodes within the same cap.
Result<GraphSortAtom> decode_atom(CursorPayloadReader& reader, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(nesting_error());
  auto tag = reader.read_u8();
  if (!tag) return fail(std::move(tag.error()));
  switch (static_cast<AtomTag>(*tag)) {
    case AtomTag::Null:
      return GraphSortAtom{};
    case AtomTag::Bool: {
      auto b = reader.read_u8();
      if (!b) return fail(std::move(b.error()));
      // Only 0 and 1 are accepted, so each bool has exactly one encoding.
      if (*b >= 2) return fail(cursor_error(fmt::format("invalid bool sort atom value {}", *b)));
      return GraphSortAtom{GraphSortAtomKind::Bool, *b == 1};
    }
    case AtomTag::Number: {
      auto bytes = reader.read_bytes(NumericRangeSortKey::kSize);
      if (!bytes) return fail(std::move(bytes.error()));
      // The numeric bytes must decode as a valid numeric key, and a cursor carrying an invalid one
      // is refused.
      if (!NumericRangeSortKey::decode(bytes->first<NumericRangeSortKey::kSize>())) {
        return fail(cursor_error("invalid numeric sort atom"));
      }
      GraphNumberKey key;
      std::copy_n(bytes->begin(), key.size(), key.begin());
      return GraphSortAtom{GraphSortAtomKind::Number, key};
    }
    case AtomTag::String:
    case AtomTag::Bytes: {
      auto bytes = reader.read_len_bytes();
      if (!bytes) return fail(std::move(bytes.error()));
      const auto kind = *tag == static_cast<std::uint8_t>(AtomTag::String) ? GraphSortAtomKind::String
                                                                            : GraphSortAtomKind::Bytes;
      return GraphSortAtom{kind, std::string(bytes->begin(), bytes->end())};
    }
    case AtomTag::NodeId:
    case AtomTag::EdgeId: {
      auto id = reader.read_u64();
      if (!id) return fail(std::move(id.error()));
      const auto kind = *tag == static_cast<std::uint8_t>(AtomTag::NodeId) ? GraphSortAtomKind::NodeId
                                                                            : GraphSortAtomKind::EdgeId;
      return GraphSortAtom{kind, *id};
    }
    case AtomTag::Path: {
      auto hops = reader.read_u64();
      if (!hops) return fail(std::move(hops.error()));
      auto nodes = reader.read_u64_vec();
      if (!nodes) return fail(std::move(nodes.error()));
      auto edges = reader.read_u64_vec();
      if (!edges) return fail(std::move(edges.error()));
      if (*hops != edges->size()) {
        return fail(cursor_error("cursor path sort atom hop count does not match edge count"));
      }
      if (nodes->size() != edges->size() + 1) {
        return fail(cursor_error("cursor path sort atom node count must equal edge count plus one"));
      }
      return GraphSortAtom{GraphSortAtomKind::Path, GraphSortAtomPath{std::move(*nodes), std::move(*edges)}};
    }
    case AtomTag::List: {
      auto items = decode_key(reader, depth + 1);
      if (!items) return fail(std::move(items.error()));
      return GraphSortAtom{GraphSortAtomKind::List, std::move(*items)};
    }
    case AtomTag::Map: {
      auto count = reader.read_u32();
      if (!count) return fail(std::move(count.error()));
      // Each entry needs at least its length field, so a count above the bytes left cannot be
      // genuine and is refused before looping.
      if (*count > reader.remaining()) {
        return fail(cursor_error("cursor map sort atom count exceeds remaining payload"));
      }
      GraphSortAtomMap entries;
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto key = reader.read_len_bytes();
        if (!key) return fail(std::move(key.error()));
        // Map keys must be UTF-8; string and bytes atoms carry no such check.
        if (msgpack_check_utf8(*key)) return fail(cursor_error("cursor map key is not UTF-8"));
        auto value = decode_key(reader, depth + 1);
        if (!value) return fail(std::move(value.error()));
        if (value->size() != 1) return fail(cursor_error("cursor map value did not contain exactly one sort atom"));
        entries.emplace_back(std::string(key->begin(), key->end()), std::move(value->front()));
      }
      return GraphSortAtom{GraphSortAtomKind::Map, std::move(entries)};
    }
  }
  // Reached by tag bytes beyond Map, since the switch returns for every known tag.
  return fail(cursor_error(fmt::format("invalid sort atom tag {}", *tag)));
}

Result<std::vector<GraphSortAtom>> decode_key(CursorPayloadReader& reader, std::size_t depth) {
  auto count = reader.read_u32();
  if (!count) return fail(std::move(count.error()));
  // Every atom takes at least its tag byte.
  if (*count > reader.remaining()) return fail(cursor_error("cursor sort atom count exceeds remaining payload"));
  // Not reserved from the count: a payload of nested lists could claim the remaining bytes at every level.
  std::vector<GraphSortAtom> atoms;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto atom = decode_atom(reader, depth);
    if (!atom) return fail(std::move(atom.error()));
    atoms.push_back(std::move(*atom));
  }
  return atoms;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for every character outside the URL-safe alphabet, including '+', '/' and '='.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Status graph_cursor_sort_key_encode(CursorBytes& out, std::span<const GraphSortAtom> atoms) {
  return encode_key(out, atoms, 0);
}

Result<std::vector<GraphSortAtom>> graph_cursor_sort_key_decode(CursorPayloadReader& reader) {
  return decode_key(reader, 0);
}

Result<std::span<const std::uint8_t>> CursorPayloadReader::read_bytes(std::size_t n) {
  // The position never passes the payload's end, so it cannot pass the largest offset either.
  if (n > remaining()) return fail(cursor_error("truncated cursor payload"));
  // The returned span views the payload without copying, so it stays valid only while the payload
  // does.
  auto out = payload_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::array<std::uint8_t, 8>> CursorPayloadReader::read_bytes8() {
  auto bytes = read_bytes(8);
  if (!bytes) return fail(std::move(bytes.error()));
  std::array<std::uint8_t, 8> out;
  std::copy_n(bytes->begin(), 8, out.begin());
  return out;
}

namespace {

template <class T>
Result<T> read_be(CursorPayloadReader& reader) {
  auto bytes = reader.read_bytes(sizeof(T));
  if (!bytes) return fail(std::move(bytes.error()));
  // The 16-byte case goes through load_be_u128 because the generic load_be helper is used only for
  // the narrower widths.
  if constexpr (sizeof(T) == 16) {
    return load_be_u128(bytes->data());
  } else {
    return load_be<T>(bytes->data());
  }
}

}  // namespace

Result<std::uint8_t> CursorPayloadReader::read_u8() {
  return read_be<std::uint8_t>(*this);
}
Result<std::uint16_t> CursorPayloadReader::read_u16() {
  return read_be<std::uint16_t>(*this);
}
Result<std::uint32_t> CursorPayloadReader::read_u32() {
  return read_be<std::uint32_t>(*this);
}
Result<std::uint64_t> CursorPayloadReader::read_u64() {
  return read_be<std::uint64_t>(*this);
}
Result<std::int64_t> CursorPayloadReader::read_i64() {
  auto v = read_be<std::uint64_t>(*this);
  if (!v) return fail(std::move(v.error()));
  // The eight bytes are read as unsigned and their bits reinterpreted as a signed value.
  return static_cast<std::int64_t>(*v);
}
Result<unsigned __int128> CursorPayloadReader::read_u128() {
  return read_be<unsigned __int128>(*this);
}

Result<std::span<const std::uint8_t>> CursorPayloadReader::read_len_bytes() {
  auto len = read_u32();
  if (!len) return fail(std::move(len.error()));
  return read_bytes(*len);
}

Result<std::vector<std::uint64_t>> CursorPayloadReader::read_u64_vec() {
  auto count = read_u32();
  if (!count) return fail(std::move(count.error()));
  // The product is taken in 64 bits, so a u32 count times 8 cannot overflow.
  if (std::uint64_t{*count} * 8 > remaining()) {
    return fail(cursor_error("cursor u64 vector length exceeds remaining payload"));
  }
  std::vector<std::uint64_t> out;
  out.reserve(*count);  // backed by the 8 * count bytes just checked to be there
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = read_u64();
    if (!id) return fail(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

// Each full 3-byte group becomes 4 characters. One leftover byte becomes 2 characters and two
// become 3, with no padding: 4 bytes give 4 + 2 = 6 characters.
std::string cursor_base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(cursor_base64url_length(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The same formula as the encoder, saturating at the largest uint64. For n = 5: groups 1, rest 2,
// tail 3, so 7 characters.
std::uint64_t cursor_base64url_length(std::uint64_t n) noexcept {
  const std::uint64_t groups = n / 3;
  const std::uint64_t rest = n % 3;
  const std::uint64_t tail = rest == 0 ? 0 : rest + 1;
  if (groups > (std::numeric_limits<std::uint64_t>::max() - tail) / 4) return std::numeric_limits<std::uint64_t>::max();
  return groups * 4 + tail;
}

Result<CursorBytes> cursor_base64url_decode(std::string_view text) {
  // A length of 4k + 1 cannot come from unpadded encoding, because a lone last character holds
  // only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return fail(cursor_error("malformed base64url cursor"));
  CursorBytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    if (c == '=') return fail(cursor_error("padded base64 is not valid for graph row cursors"));
    const int v = base64url_value(c);
    if (v < 0) return fail(cursor_error("invalid base64url cursor byte"));
    // Each character adds 6 bits and each full 8 bits emit one byte. The mask keeps only the bits
    // not yet emitted, so the accumulator stays small.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one accepted text. "AA" decodes to
  // one zero byte, but "AB" leaves 0001 and fails.
  if (bits != 0) return fail(cursor_error("non-zero trailing base64 cursor bits"));
  return out;
}

std::uint64_t cursor_checksum(std::span<const std::uint8_t> bytes) noexcept {
  // A 64-bit FNV-1a hash of the bytes.
  return fnv1a64(bytes);
}

void cursor_put_u8(CursorBytes& out, std::uint8_t v) {
  out.push_back(v);
}
// Multi-byte values are appended big-endian, the order read_be reads them in.
void cursor_put_u16(CursorBytes& out, std::uint16_t v) {
  append_be(out, v);
}
void cursor_put_u32(CursorBytes& out, std::uint32_t v) {
  append_be(out, v);
}
void cursor_put_u64(CursorBytes& out, std::uint64_t v) {
  append_be(out, v);
}
void cursor_put_u128(CursorBytes& out, unsigned __int128 v) {
  append_be_u128(out, v);
}

}  // namespace velvaroot
