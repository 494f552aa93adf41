// The engine's one MessagePack writer.
//
// Every structured payload that the engine stores in MessagePack (property values and maps in log
// operations and segment blocks, planner statistics, segment component manifests) is produced here, so
// that equal values always give byte-identical encodings. The writer has no options; its fixed choices:
//   - an integer takes the shortest form that holds it; a signed value that is not negative takes the
//     unsigned forms, and the signed markers 0xd0..0xd3 carry negative values only;
//   - a float is always the 64-bit form (0xcb), bit for bit (NaN payloads, infinities, -0.0);
//   - text takes the str forms, never bin; byte strings and fixed byte arrays are arrays of small unsigned
//     integers, never bin;
//   - a record is an array of its field values in declaration order, without names; an absent optional
//     value is nil; a unit enum variant is its name string, a variant with data a one-entry map from the
//     name to the data;
//   - list and map headers carry the exact element count.
//
// Multi-byte numbers are big-endian. Header forms by count n:
//
//   | item  | fix form            | 1-byte n  | 2-byte n             | 4-byte n            |
//   |-------|---------------------|-----------|----------------------|---------------------|
//   | str   | 0xa0|n  (n <= 31)   | 0xd9 ..255| 0xda ..65535         | 0xdb ..2^32-1       |
//   | array | 0x90|n  (n <= 15)   | -         | 0xdc ..65535         | 0xdd ..2^32-1       |
//   | map   | 0x80|n  (n <= 15)   | -         | 0xde ..65535         | 0xdf ..2^32-1       |
//   | uint  | 0x00..0x7f          | 0xcc      | 0xcd                 | 0xce; 0xcf 8 bytes  |
//   | sint  | 0xe0..0xff (-32..-1)| 0xd0      | 0xd1                 | 0xd2; 0xd3 8 bytes  |
//
// Nesting: the reader (msgpack_reader.hpp) refuses a value with more than kMsgpackMaxOpenContainers
// arrays/maps open at once, so the writer refuses to produce one: bytes that can never be read back are
// worse than an error at write time. Encoders of caller-shaped data (nested property values) bracket every
// nested container with begin_array/begin_map .. end_container (or enter_nested/leave_nested); byte
// strings and fixed byte arrays, which are arrays on the wire, are checked against the current depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"

namespace velvaroot {

// The reader's nesting budget; a container that would bring the budget to 0 is refused, so at most
// kMsgpackDepthBudget - 1 containers can be open at once. Shared by reader and writer.
inline constexpr std::uint16_t kMsgpackDepthBudget = 1024;
inline constexpr std::uint32_t kMsgpackMaxOpenContainers = kMsgpackDepthBudget - 1;
// The largest length or count that a MessagePack header field can carry.
inline constexpr std::uint64_t kMsgpackMaxLength = 0xffff'ffffULL;

// Which write failed when the buffer could not grow.
enum class MsgpackValueWriteError : std::uint8_t {
  InvalidMarkerWrite,  // a marker byte
  InvalidDataWrite,    // a length field or a payload
};

// The writer's error. Displayed texts:
//   InvalidValueWrite  "invalid value write: error while writing multi-byte MessagePack value"
//   DepthLimitExceeded "depth limit exceeded: more than 1023 nested MessagePack containers"
//   LengthOutOfRange   "length {} exceeds the MessagePack maximum of 4294967295"
class MsgpackEncodeError {
 public:
  enum class Kind : std::uint8_t {
    // The output buffer could not grow (out of memory, or the serializer's growth limit).
    InvalidValueWrite,
    // A container would be nested deeper than the reader accepts.
    DepthLimitExceeded,
    // A string, byte string or list longer than a header field can announce.
    LengthOutOfRange,
  };

  static MsgpackEncodeError invalid_value_write(MsgpackValueWriteError which) noexcept {
    return MsgpackEncodeError(Kind::InvalidValueWrite, which, 0);
  }
  static MsgpackEncodeError depth_limit_exceeded() noexcept {
    return MsgpackEncodeError(Kind::DepthLimitExceeded, MsgpackValueWriteError::InvalidDataWrite, 0);
  }
  static MsgpackEncodeError length_out_of_range(std::uint64_t length) noexcept {
    return MsgpackEncodeError(Kind::LengthOutOfRange, MsgpackValueWriteError::InvalidDataWrite, length);
  }

  Kind kind() const noexcept { return kind_; }
  // InvalidValueWrite only: which write failed.
  MsgpackValueWriteError value_write() const noexcept { return which_; }
  // LengthOutOfRange only: the refused length.
  std::uint64_t length() const noexcept { return length_; }

  // The text shown to users (see the table above).
  std::string display() const;
  // Diagnostic form, e.g. InvalidValueWrite(InvalidMarkerWrite(OutOfMemory)).
  std::string debug_repr() const;

  friend bool operator==(const MsgpackEncodeError&, const MsgpackEncodeError&) = default;

 private:
  MsgpackEncodeError(Kind kind, MsgpackValueWriteError which, std::uint64_t length) noexcept
      : kind_(kind), which_(which), length_(length) {}

  Kind kind_;
  MsgpackValueWriteError which_;
  std::uint64_t length_;
};

using MsgpackWriteResult = std::expected<void, MsgpackEncodeError>;

// Turns a writer failure into the engine's SerializationError carrying the writer's display text
// ("serialization error: invalid value write: ...").
EngineError engine_error_from_serialization(MsgpackEncodeError&& error);

// A writer bound to one caller-owned output buffer. It only appends: bytes already in the buffer are
// never read, rewritten or truncated, and after a failure the bytes appended before the failing write stay
// (the caller discards the buffer). One thread, one top-level value; no shared state.
//
// Growth: when an append does not fit, capacity grows to max(2 * capacity, needed, 8), clamped to the
// growth limit. A growth past the limit, or an allocation failure, is InvalidValueWrite.
class MsgpackSerializer {
 public:
  explicit MsgpackSerializer(std::vector<std::uint8_t>& out) noexcept : out_(out) {}
  // `growth_limit`: the buffer's length may not exceed this many bytes; an append past it fails exactly
  // like an allocation failure. Lets a caller bound a payload (and lets tests fail a growth on purpose).
  MsgpackSerializer(std::vector<std::uint8_t>& out, std::size_t growth_limit) noexcept
      : out_(out), growth_limit_(growth_limit) {}

  MsgpackSerializer(const MsgpackSerializer&) = delete;
  MsgpackSerializer& operator=(const MsgpackSerializer&) = delete;

  const std::vector<std::uint8_t>& buffer() const noexcept { return out_; }

  // Appends one marker byte / `data` (a length field or payload). The building blocks of every write.
  MsgpackWriteResult write_marker(std::uint8_t marker) {
    if (out_.size() < out_.capacity() && out_.size() < growth_limit_) [[likely]] {
      out_.push_back(marker);
      return {};
    }
    return append_slow(&marker, 1, MsgpackValueWriteError::InvalidMarkerWrite);
  }
  MsgpackWriteResult write_data(const std::uint8_t* data, std::size_t size) {
    // Ordered so that no sum can overflow: size <= capacity - length first.
    if (size <= out_.capacity() - out_.size() && out_.size() + size <= growth_limit_) [[likely]] {
      out_.insert(out_.end(), data, data + size);
      return {};
    }
    return append_slow(data, size, MsgpackValueWriteError::InvalidDataWrite);
  }

  // Nesting depth: the number of containers the encoder has declared open. enter_nested fails with
  // DepthLimitExceeded (and changes nothing) when kMsgpackMaxOpenContainers are already open.
  MsgpackWriteResult enter_nested() noexcept {
    if (depth_ >= kMsgpackMaxOpenContainers) return std::unexpected(MsgpackEncodeError::depth_limit_exceeded());
    ++depth_;
    return {};
  }
  // Closes what enter_nested opened; calling it with nothing open is an internal fault.
  void leave_nested();
  std::uint32_t depth() const noexcept { return depth_; }

 private:
  MsgpackWriteResult append_slow(const std::uint8_t* data, std::size_t size, MsgpackValueWriteError which);

  std::vector<std::uint8_t>& out_;
  std::size_t growth_limit_ = static_cast<std::size_t>(-1);
  std::uint32_t depth_ = 0;
};

// ---- Items -----------------------------------------------------------------------------------------
// Each appends exactly one item and returns success or the first failing write.

MsgpackWriteResult msgpack_try_write_nil(MsgpackSerializer& ser);
MsgpackWriteResult msgpack_try_write_bool(MsgpackSerializer& ser, bool value);
// Shortest unsigned form: fixint, 0xcc, 0xcd, 0xce, 0xcf.
MsgpackWriteResult msgpack_try_write_uint(MsgpackSerializer& ser, std::uint64_t value);
// Negative values: negative fixint, 0xd0..0xd3 (shortest); 0 and above: as msgpack_try_write_uint.
MsgpackWriteResult msgpack_try_write_sint(MsgpackSerializer& ser, std::int64_t value);
// 0xcb and the 8 bytes of the bit pattern.
MsgpackWriteResult msgpack_try_write_f64(MsgpackSerializer& ser, double value);
// str header and the bytes unchanged (UTF-8 is the caller's promise). LengthOutOfRange above 2^32-1.
MsgpackWriteResult msgpack_try_write_str(MsgpackSerializer& ser, std::string_view text);
// Bare headers; they do not count toward the nesting depth (see begin_array/begin_map below).
MsgpackWriteResult msgpack_try_write_array_len(MsgpackSerializer& ser, std::uint32_t count);
MsgpackWriteResult msgpack_try_write_map_len(MsgpackSerializer& ser, std::uint32_t count);
// Array header with the byte count, then each byte as an unsigned integer (0x80..0xff as 0xcc b).
// Also the form of fixed-size byte arrays. Checked against the nesting depth, as the array is a container.
MsgpackWriteResult msgpack_try_write_byte_seq(MsgpackSerializer& ser, std::span<const std::uint8_t> bytes);
// Enum variant with data: 0x81 and the variant name; the caller writes the data next.
MsgpackWriteResult msgpack_try_write_variant_header(MsgpackSerializer& ser, std::string_view variant_name);

// Depth-tracked containers for values whose nesting comes from caller data: enter_nested, then the
// header. Every successful begin_* is matched by one end_container after the last element.
MsgpackWriteResult msgpack_begin_array(MsgpackSerializer& ser, std::uint32_t count);
MsgpackWriteResult msgpack_begin_map(MsgpackSerializer& ser, std::uint32_t count);
inline void msgpack_end_container(MsgpackSerializer& ser) { ser.leave_nested(); }

// ---- Record fields ---------------------------------------------------------------------------------
// A record is msgpack_try_write_array_len(field count), then each field by these rules, in declaration
// order. Each writes one field's value and nothing else.

inline MsgpackWriteResult msgpack_try_write_field_uint(MsgpackSerializer& ser, std::uint64_t value) {
  return msgpack_try_write_uint(ser, value);
}
inline MsgpackWriteResult msgpack_try_write_field_bool(MsgpackSerializer& ser, bool value) {
  return msgpack_try_write_bool(ser, value);
}
inline MsgpackWriteResult msgpack_try_write_field_uint32(MsgpackSerializer& ser, std::uint32_t value) {
  return msgpack_try_write_uint(ser, value);
}
inline MsgpackWriteResult msgpack_try_write_field_opt_uint(MsgpackSerializer& ser,
                                                           const std::optional<std::uint64_t>& value) {
  return value ? msgpack_try_write_uint(ser, *value) : msgpack_try_write_nil(ser);
}

// A list of nested records: the exact count, then each element by `write_element(ser, element)`, which
// returns MsgpackWriteResult. LengthOutOfRange for more than 2^32-1 elements. Counts as one container.
template <class Record, class WriteElement>
MsgpackWriteResult msgpack_try_write_field_record_seq(MsgpackSerializer& ser, std::span<const Record> records,
                                                      WriteElement&& write_element) {
  if (records.size() > kMsgpackMaxLength) {
    return std::unexpected(MsgpackEncodeError::length_out_of_range(records.size()));
  }
  if (auto header = msgpack_begin_array(ser, static_cast<std::uint32_t>(records.size())); !header) return header;
  for (const Record& record : records) {
    if (auto written = write_element(ser, record); !written) return written;
  }
  msgpack_end_container(ser);
  return {};
}

}  // namespace velvaroot
