// WalOp: one logged change, and its byte form inside a log frame.
//
// Op bytes (the part of a frame after its 8-byte sequence), all integers little-endian:
//
//   offset  width  meaning
//   0       1      tag: 1 Node, 2 Edge, 3 DeleteNode, 4 DeleteEdge, 5 EnsureNodeLabel, 6 EnsureEdgeLabel,
//                  7 BeginAtomicBatch, 8 CommitAtomicBatch
//   1       ...    body, position-based, no field names:
//
//   Node:   id u64, label_count u8 (1..10), label ids u32 x label_count (strictly ascending), key str16,
//           created_at i64, updated_at i64, weight f32, props bytes32 (MessagePack map),
//           vector_flags u8 (bit 0 dense follows, bit 1 sparse follows),
//           [dense: count u32, f32 x count], [sparse: count u32, (dim u32, value f32) x count]
//           An older body that stops right after props is a node without vectors.
//   Edge:   id u64, from u64, to u64, label_id u32, created_at i64, updated_at i64, weight f32,
//           props bytes32, valid_from i64, valid_to i64
//   DeleteNode / DeleteEdge:               id u64, deleted_at i64                  (17 bytes with the tag)
//   EnsureNodeLabel / EnsureEdgeLabel:     name str16, label_id u32
//   BeginAtomicBatch / CommitAtomicBatch:  first_seq u64, op_count u32             (13 bytes with the tag)
//
//   str16   = u16 byte length n (at most 65535), then n bytes of UTF-8
//   bytes32 = u32 byte length n (at most 64 MiB), then n bytes
//   f32     = IEEE-754 single bit pattern as u32
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

enum class WalOpTag : std::uint8_t {
  Node = 1,
  Edge = 2,
  DeleteNode = 3,
  DeleteEdge = 4,
  EnsureNodeLabel = 5,
  EnsureEdgeLabel = 6,
  BeginAtomicBatch = 7,
  CommitAtomicBatch = 8,
};

// Largest byte string (property map blob) one op may carry.
inline constexpr std::size_t kWalMaxBytesPayload = 67108864;
// Largest text (node key, label name) one op may carry.
inline constexpr std::size_t kWalMaxStringBytes = 65535;

struct WalOp {
  // The complete new version of a node; `record.seq` is not logged (0 after decoding).
  struct Node {
    NodeRecord record;
    friend bool operator==(const Node&, const Node&) = default;
  };
  // The complete new version of an edge; `record.seq` is not logged (0 after decoding).
  struct Edge {
    EdgeRecord record;
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  struct DeleteNode {
    NodeId id = 0;
    std::int64_t deleted_at = 0;  // milliseconds since the Unix epoch
    friend bool operator==(const DeleteNode&, const DeleteNode&) = default;
  };
  struct DeleteEdge {
    EdgeId id = 0;
    std::int64_t deleted_at = 0;  // milliseconds since the Unix epoch
    friend bool operator==(const DeleteEdge&, const DeleteEdge&) = default;
  };
  struct EnsureNodeLabel {
    std::string name;
    LabelId label_id = 0;
    friend bool operator==(const EnsureNodeLabel&, const EnsureNodeLabel&) = default;
  };
  struct EnsureEdgeLabel {
    std::string name;
    LabelId label_id = 0;
    friend bool operator==(const EnsureEdgeLabel&, const EnsureEdgeLabel&) = default;
  };
  // Batch markers live only in the log; they are never applied to a memtable.
  struct BeginAtomicBatch {
    SeqNo first_seq = 0;
    std::uint32_t op_count = 0;
    friend bool operator==(const BeginAtomicBatch&, const BeginAtomicBatch&) = default;
  };
  struct CommitAtomicBatch {
    SeqNo first_seq = 0;
    std::uint32_t op_count = 0;
    friend bool operator==(const CommitAtomicBatch&, const CommitAtomicBatch&) = default;
  };

  // Alternative index + 1 is the wire tag.
  using Variant = std::variant<Node, Edge, DeleteNode, DeleteEdge, EnsureNodeLabel, EnsureEdgeLabel, BeginAtomicBatch,
                               CommitAtomicBatch>;
  Variant op;

  WalOp() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, WalOp>)
  WalOp(T&& v) : op(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor): WalOp{WalOp::Node{...}}

  WalOpTag tag() const noexcept { return static_cast<WalOpTag>(op.index() + 1); }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(op);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&op);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&op);
  }

  friend bool operator==(const WalOp&, const WalOp&) = default;
};

// The name of an op kind inside messages ("node WAL op", "delete-edge WAL op", ...).
const char* wal_op_display_name(WalOpTag tag) noexcept;

// Clears `scratch` and writes the tag and body of `op` into it. Fails only with SerializationError (a text
// over 65535 bytes, a property map blob over 64 MiB, a map the writer refuses); the scratch content is then
// undefined and the caller must append nothing. The only fresh allocation is the property map's blob.
Status wal_encode_op(const WalOp& op, std::vector<std::uint8_t>& scratch);
// The same bytes appended to `out` after what it holds. On failure the bytes past its old length are
// undefined: the caller cuts them off.
Status wal_append_op(const WalOp& op, std::vector<std::uint8_t>& out);

// Decodes the op bytes of one frame; every byte must be consumed. CorruptRecord for every structural fault,
// SerializationError for a props blob that is not a property map. Never an internal fault on any input:
// counts read from the bytes never size an allocation beyond what the remaining bytes can hold.
Result<WalOp> wal_decode_op(std::span<const std::uint8_t> bytes);

// Encoding helpers, each appending to `out`.
Status wal_write_string(std::vector<std::uint8_t>& out, std::string_view text);
Status wal_write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void wal_write_uint32(std::vector<std::uint8_t>& out, std::uint32_t value);
void wal_write_uint64(std::vector<std::uint8_t>& out, std::uint64_t value);

// Decoding cursor over a borrowed slice. Every read helper returns the value and advances, or fails with
// CorruptRecord and moves the position to the end. A position beyond the length counts as the length.
struct WalDecodeCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  std::size_t remaining() const noexcept { return pos >= bytes.size() ? 0 : bytes.size() - pos; }
};

Result<std::uint8_t> wal_read_byte(WalDecodeCursor& cur);
Result<std::uint32_t> wal_read_uint32(WalDecodeCursor& cur);
Result<std::uint64_t> wal_read_uint64(WalDecodeCursor& cur);
Result<std::int64_t> wal_read_int64(WalDecodeCursor& cur);
Result<float> wal_read_float32(WalDecodeCursor& cur);
Result<std::string> wal_read_string(WalDecodeCursor& cur);
// Borrows the bytes from the cursor's slice (valid as long as the slice is).
Result<std::span<const std::uint8_t>> wal_read_bytes(WalDecodeCursor& cur);

}  // namespace velvaroot
