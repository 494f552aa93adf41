// Byte and text forms shared by the cursor tokens of graph rows and pipelines: the sort key that carries a
// row's order atoms and logical row key, the payload reader, and the unpadded base64url text.
//
// Sort key (integers big-endian):
//
//   width     meaning
//   4         atom count, u32
//   variable  each atom: a tag byte, then its body
//
//   tag  atom    body
//   0    Null    nothing
//   1    Bool    1 byte, 0 or 1
//   2    Number  24 bytes: the 21-byte exact number key, then 3 zero bytes (a NumericRangeSortKey)
//   3    String  u32 byte length, then the UTF-8 bytes
//   4    Bytes   u32 byte length, then the bytes
//   5    NodeId  u64
//   6    EdgeId  u64
//   7    Path    u64 hop count; u32 node count and the u64 node ids; u32 edge count and the u64 edge ids
//   8    List    a nested sort key of the list's atoms
//   9    Map     u32 entry count; per entry in stored order a u32 key length and the UTF-8 key bytes, then a
//                nested sort key of exactly one atom (the value)
//
// The form is canonical (equal atoms give equal bytes) and not order-preserving: readers decode the atoms
// and compare them with graph_sort_atom_compare. Nothing is escaped or aligned.
//
// Nesting: lists and maps nest no deeper than kGraphMaxNesting levels, the cap every walk of graph-row
// values keeps, so neither the writer nor the reader recurses further than the values that made the atoms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

using CursorBytes = std::vector<std::uint8_t>;

// Appends the sort key of `atoms` to `out`. Fails (InvalidOperation) with "graph row cursor sort key is too
// large" (2^32 atoms or more in one key or list), "graph row cursor byte field is too large" (a string, bytes
// or map key longer than 2^32 - 1 bytes), "graph row cursor id vector is too large" (a path with 2^32 or more
// node or edge ids), "graph row cursor map sort atom is too large" (2^32 entries or more), or the nesting
// error for atoms nested beyond kGraphMaxNesting. On failure `out` holds a partial key; the caller drops it.
Status graph_cursor_sort_key_encode(CursorBytes& out, std::span<const GraphSortAtom> atoms);

// A read position over a payload (without its checksum). Every read advances; a read past the end fails
// with InvalidCursor "truncated cursor payload".
class CursorPayloadReader {
 public:
  explicit CursorPayloadReader(std::span<const std::uint8_t> payload) noexcept : payload_(payload) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return payload_.size() - pos_; }

  Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  Result<std::array<std::uint8_t, 8>> read_bytes8();
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::int64_t> read_i64();
  Result<std::uint64_t> read_u64();
  Result<unsigned __int128> read_u128();
  // A u32 length, then that many bytes (a view into the payload).
  Result<std::span<const std::uint8_t>> read_len_bytes();
  // A u32 count, then that many u64; a count whose ids would pass the end fails with "cursor u64 vector
  // length exceeds remaining payload" before anything is reserved.
  Result<std::vector<std::uint64_t>> read_u64_vec();

 private:
  std::span<const std::uint8_t> payload_;
  std::size_t pos_ = 0;
};

// Reads one sort key at the reader's position. Every failure is InvalidCursor: the reader's, "cursor sort
// atom count exceeds remaining payload", "invalid bool sort atom value {}", "invalid numeric sort atom",
// "cursor path sort atom hop count does not match edge count", "cursor path sort atom node count must equal
// edge count plus one", "cursor map sort atom count exceeds remaining payload", "cursor map key is not
// UTF-8", "cursor map value did not contain exactly one sort atom", "invalid sort atom tag {}", and "cursor
// sort atom nesting exceeds {} levels" for lists and maps nested beyond kGraphMaxNesting. Memory grows with
// the atoms actually read, never with a count the payload claims.
Result<std::vector<GraphSortAtom>> graph_cursor_sort_key_decode(CursorPayloadReader& reader);

// Unpadded base64url (RFC 4648 section 5 alphabet, "-" and "_"): a final group of one byte gives two
// characters, of two bytes three.
std::string cursor_base64url_encode(std::span<const std::uint8_t> bytes);
// The length of that text for `n` bytes, saturating at the largest u64.
std::uint64_t cursor_base64url_length(std::uint64_t n) noexcept;
// Refuses (InvalidCursor), the first offending character deciding: a length of 4k + 1 ("malformed base64url
// cursor"), "=" anywhere ("padded base64 is not valid for graph row cursors"), a byte outside the alphabet
// ("invalid base64url cursor byte"), and non-zero leftover bits ("non-zero trailing base64 cursor bits").
Result<CursorBytes> cursor_base64url_decode(std::string_view text);

// Standard 64-bit FNV-1a, the checksum that ends every cursor payload (stored big-endian).
std::uint64_t cursor_checksum(std::span<const std::uint8_t> bytes) noexcept;

// Big-endian appends for the payload writers.
void cursor_put_u8(CursorBytes& out, std::uint8_t v);
void cursor_put_u16(CursorBytes& out, std::uint16_t v);
void cursor_put_u32(CursorBytes& out, std::uint32_t v);
void cursor_put_u64(CursorBytes& out, std::uint64_t v);
void cursor_put_u128(CursorBytes& out, unsigned __int128 v);

// Graph-row and pipeline cursors both end with the four request fingerprints and then the order key and the
// logical row key, in this layout; these write and read that tail of either cursor type.
template <class Cursor>
Status cursor_put_request_keys(CursorBytes& out, const Cursor& c) {
  for (unsigned __int128 f : {c.query_fingerprint, c.order_fingerprint, c.output_fingerprint, c.params_fingerprint}) {
    cursor_put_u128(out, f);
  }
  if (Status s = graph_cursor_sort_key_encode(out, c.order_key); !s) return s;
  return graph_cursor_sort_key_encode(out, c.logical_row_key);
}

template <class Cursor>
Status cursor_read_request_keys(CursorPayloadReader& reader, Cursor& c) {
  for (auto* field : {&c.query_fingerprint, &c.order_fingerprint, &c.output_fingerprint, &c.params_fingerprint}) {
    auto v = reader.read_u128();
    if (!v) return fail(std::move(v.error()));
    *field = *v;
  }
  // The sort key reader refuses lists and maps nested beyond kGraphMaxNesting, so a crafted token cannot
  // drive its recursion further.
  auto order_key = graph_cursor_sort_key_decode(reader);
  if (!order_key) return fail(std::move(order_key.error()));
  c.order_key = std::move(*order_key);
  auto logical_key = graph_cursor_sort_key_decode(reader);
  if (!logical_key) return fail(std::move(logical_key.error()));
  c.logical_row_key = std::move(*logical_key);
  return {};
}

}  // namespace velvaroot
