// The engine's one MessagePack reader: a pull decoder driven by the shape the caller expects.
//
// Every read names a target (an integer of some width, a boolean, a string, an optional value, ...),
// consumes exactly one value from the front of the input and yields the target's value or one
// MsgpackDecodeError. Reads never throw, never read outside the input, and allocate only for the values they
// yield (strings, lists) and for error texts on the failure path. Records, lists, fixed byte arrays and unit
// enums are assembled from these reads in msgpack_record.hpp.
//
// Marker bytes (multi-byte numbers, lengths and counts after a marker are big-endian):
//
//   | first byte  | kind                   | then                                                   |
//   |-------------|------------------------|--------------------------------------------------------|
//   | 0x00-0x7f   | FixPos                 | - (the value itself)                                   |
//   | 0x80-0x8f   | FixMap                 | entry count = low 4 bits                               |
//   | 0x90-0x9f   | FixArray               | element count = low 4 bits                             |
//   | 0xa0-0xbf   | FixStr                 | byte length = low 5 bits, then the bytes               |
//   | 0xc0        | Null                   | -                                                      |
//   | 0xc1        | Reserved               | never valid                                            |
//   | 0xc2, 0xc3  | False, True            | -                                                      |
//   | 0xc4-0xc6   | Bin8, Bin16, Bin32     | 1/2/4-byte length, payload                             |
//   | 0xc7-0xc9   | Ext8, Ext16, Ext32     | 1/2/4-byte length, type byte, payload                  |
//   | 0xca, 0xcb  | F32, F64               | binary32 / binary64                                    |
//   | 0xcc-0xcf   | U8, U16, U32, U64      | 1/2/4/8-byte unsigned                                  |
//   | 0xd0-0xd3   | I8, I16, I32, I64      | 1/2/4/8-byte two's complement                          |
//   | 0xd4-0xd8   | FixExt1 .. FixExt16    | type byte, payload of 1/2/4/8/16 bytes                 |
//   | 0xd9-0xdb   | Str8, Str16, Str32     | 1/2/4-byte length, the bytes                           |
//   | 0xdc, 0xdd  | Array16, Array32       | 2/4-byte element count                                 |
//   | 0xde, 0xdf  | Map16, Map32           | 2/4-byte entry count                                   |
//   | 0xe0-0xff   | FixNeg                 | - (the byte as a signed value, -32..-1)                |
//
// Nesting budget: entering an array, map or ext value first reads its count or length, then takes one unit
// of a budget of kMsgpackDepthBudget (1024); the container that brings it to 0 fails with
// DepthLimitExceeded, so at most 1023 containers are open at once and recursion over the input is bounded.
// The unit is given back when the container was read successfully. The writer refuses the same depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/msgpack_writer.hpp"

namespace velvaroot {

enum class MsgpackMarkerKind : std::uint8_t {
  FixPos,
  FixMap,
  FixArray,
  FixStr,
  Null,
  Reserved,
  False,
  True,
  Bin8,
  Bin16,
  Bin32,
  Ext8,
  Ext16,
  Ext32,
  F32,
  F64,
  U8,
  U16,
  U32,
  U64,
  I8,
  I16,
  I32,
  I64,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Str8,
  Str16,
  Str32,
  Array16,
  Array32,
  Map16,
  Map32,
  FixNeg,
};

// The classified first byte of a value.
class MsgpackMarker {
 public:
  static MsgpackMarker from_byte(std::uint8_t byte) noexcept;

  MsgpackMarkerKind kind() const noexcept { return kind_; }
  // The marker byte itself.
  std::uint8_t byte() const noexcept { return byte_; }
  // The number a fixed form carries: the value of FixPos, the count of FixMap/FixArray, the length of
  // FixStr (0 for other kinds).
  std::uint8_t fix_number() const noexcept;
  // The value of FixNeg (-32..-1).
  std::int8_t fix_negative() const noexcept { return static_cast<std::int8_t>(byte_); }

  bool is_str() const noexcept;
  bool is_bin() const noexcept;
  bool is_array() const noexcept;
  bool is_map() const noexcept;
  bool is_ext() const noexcept;
  // Null, booleans, integers and floats.
  bool is_scalar() const noexcept;
  // FixPos and U8..U64.
  bool is_unsigned_int() const noexcept;
  // FixNeg and I8..I64.
  bool is_signed_int() const noexcept;

  // The kind's name, with the carried number in parentheses for the fixed forms: FixStr(1), FixNeg(-3).
  std::string debug_repr() const;

  friend bool operator==(const MsgpackMarker&, const MsgpackMarker&) = default;

 private:
  MsgpackMarker(MsgpackMarkerKind kind, std::uint8_t byte) noexcept : kind_(kind), byte_(byte) {}

  MsgpackMarkerKind kind_;
  std::uint8_t byte_;
};

// The two I/O failures the reader reports on short input.
enum class MsgpackIoError : std::uint8_t {
  FillWholeBuffer,  // "failed to fill whole buffer": a fixed-width item found too few bytes
  UnexpectedEof,    // "unexpected end of file": a length-prefixed payload is longer than the input left
};

// Why bytes are not UTF-8: the length of the valid prefix, and the length of the bad sequence, or none
// when the input ends inside a sequence.
struct MsgpackUtf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {len} bytes from index {valid}" or
  // "incomplete utf-8 byte sequence from index {valid}".
  std::string display() const;
  friend bool operator==(const MsgpackUtf8Error&, const MsgpackUtf8Error&) = default;
};

// Checks UTF-8 with the strict rules (no surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<MsgpackUtf8Error> msgpack_check_utf8(std::span<const std::uint8_t> bytes) noexcept;
// The bytes as UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string msgpack_utf8_lossy(std::span<const std::uint8_t> bytes);

// The reader's only error. Display texts:
//   MarkerReadFailed       "IO error while reading marker: {io}"
//   DataReadFailed         "IO error while reading data: {io}"
//   WrongMarker            "wrong msgpack marker {marker debug form}"
//   NumericCastOutOfRange  "numeric cast found out of range"
//   IncorrectArrayLength   "array had incorrect length, expected {count}"
//   UncategorizedError     "uncategorized error: {text}"
//   CustomMessage          "{text}"
//   InvalidUtf8String      "string found to be invalid utf8: {utf8 error}"
//   DepthLimitExceeded     "depth limit exceeded"
class MsgpackDecodeError {
 public:
  enum class Kind : std::uint8_t {
    MarkerReadFailed,
    DataReadFailed,
    WrongMarker,
    NumericCastOutOfRange,
    IncorrectArrayLength,
    UncategorizedError,
    CustomMessage,
    InvalidUtf8String,
    DepthLimitExceeded,
  };

  static MsgpackDecodeError marker_read_failed(MsgpackIoError io) noexcept;
  static MsgpackDecodeError data_read_failed(MsgpackIoError io) noexcept;
  static MsgpackDecodeError wrong_marker(MsgpackMarker marker) noexcept;
  static MsgpackDecodeError numeric_cast_out_of_range() noexcept;
  static MsgpackDecodeError incorrect_array_length(std::uint32_t count) noexcept;
  static MsgpackDecodeError uncategorized(std::string text) noexcept;
  static MsgpackDecodeError custom(std::string text) noexcept;
  static MsgpackDecodeError invalid_utf8(MsgpackUtf8Error utf8) noexcept;
  static MsgpackDecodeError depth_limit_exceeded() noexcept;

  Kind kind() const noexcept { return kind_; }
  MsgpackIoError io_error() const noexcept { return io_; }
  // WrongMarker only.
  MsgpackMarker marker() const noexcept { return marker_; }
  // IncorrectArrayLength only.
  std::uint32_t count() const noexcept { return count_; }
  // CustomMessage and UncategorizedError only.
  const std::string& text() const noexcept { return text_; }
  const MsgpackUtf8Error& utf8_error() const noexcept { return utf8_; }

  std::string display() const;

  friend bool operator==(const MsgpackDecodeError&, const MsgpackDecodeError&) = default;

 private:
  explicit MsgpackDecodeError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  MsgpackIoError io_ = MsgpackIoError::FillWholeBuffer;
  MsgpackMarker marker_ = MsgpackMarker::from_byte(0xc1);
  std::uint32_t count_ = 0;
  std::string text_;
  MsgpackUtf8Error utf8_;
};

template <class T>
using MsgpackReadResult = std::expected<T, MsgpackDecodeError>;
using MsgpackReadStatus = std::expected<void, MsgpackDecodeError>;

// What a read found, as the invalid-type and invalid-value messages describe it: "unit value",
// "boolean `true`", "integer `-5`", "floating point `0.1`", "string \"text\"", "byte array", "sequence",
// "map", "newtype struct".
struct MsgpackFound {
  enum class Kind : std::uint8_t { Unit, Bool, Unsigned, Signed, Float, Str, Bytes, Seq, Map, NewtypeStruct };

  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string_view text;  // Str only; borrowed for the time of the message

  static MsgpackFound unit() noexcept { return {}; }
  static MsgpackFound of_bool(bool v) noexcept {
    MsgpackFound f = of(Kind::Bool);
    f.boolean = v;
    return f;
  }
  static MsgpackFound of_unsigned(std::uint64_t v) noexcept {
    MsgpackFound f = of(Kind::Unsigned);
    f.unsigned_value = v;
    return f;
  }
  static MsgpackFound of_signed(std::int64_t v) noexcept {
    MsgpackFound f = of(Kind::Signed);
    f.signed_value = v;
    return f;
  }
  static MsgpackFound of_float(double v) noexcept {
    MsgpackFound f = of(Kind::Float);
    f.float_value = v;
    return f;
  }
  static MsgpackFound of_str(std::string_view v) noexcept {
    MsgpackFound f = of(Kind::Str);
    f.text = v;
    return f;
  }
  static MsgpackFound of(Kind kind) noexcept {
    MsgpackFound f;
    f.kind = kind;
    return f;
  }

  void append_to(std::string& out) const;
};

// A target's expecting text, kept as two borrowed parts so that "struct RangeBucket" or
// "enum PlannerStatsDirection" needs no allocation until a message is actually built.
struct MsgpackExpected {
  std::string_view head;
  std::string_view name;

  void append_to(std::string& out) const {
    out.append(head);
    out.append(name);
  }
};

// CustomMessage with the message as an owned text.
MsgpackDecodeError msgpack_decode_error_custom(std::string_view message);
// CustomMessage "invalid type: {found}, expected {expecting}".
MsgpackDecodeError msgpack_invalid_type(const MsgpackFound& found, MsgpackExpected expecting);
// CustomMessage "invalid value: {found}, expected {expecting}".
MsgpackDecodeError msgpack_invalid_value(const MsgpackFound& found, MsgpackExpected expecting);
// CustomMessage "invalid length {found}, expected {expecting}".
MsgpackDecodeError msgpack_invalid_length(std::uint64_t found, MsgpackExpected expecting);

// The state of one decode over one borrowed input. One thread, one top-level value; no reset, no rewind.
// After a failure the state is whatever the failed read left; nobody reads on.
class MsgpackDeserializer {
 public:
  explicit MsgpackDeserializer(std::span<const std::uint8_t> input) noexcept : input_(input), rest_(input) {}

  MsgpackDeserializer(const MsgpackDeserializer&) = delete;
  MsgpackDeserializer& operator=(const MsgpackDeserializer&) = delete;

  std::span<const std::uint8_t> input() const noexcept { return input_; }
  // The unread bytes. Bytes left after the top-level value are not an error.
  std::span<const std::uint8_t> rest() const noexcept { return rest_; }
  const std::optional<MsgpackMarker>& peeked_marker() const noexcept { return peeked_; }
  std::uint16_t depth_budget() const noexcept { return depth_budget_; }

  // The next marker: the put-back one if any (clearing the slot), else the next byte classified.
  // An exhausted input fails with MarkerReadFailed(FillWholeBuffer).
  MsgpackReadResult<MsgpackMarker> read_marker() noexcept {
    if (peeked_) [[unlikely]] {
      MsgpackMarker marker = *peeked_;
      peeked_.reset();
      return marker;
    }
    if (rest_.empty()) [[unlikely]] {
      return std::unexpected(MsgpackDecodeError::marker_read_failed(MsgpackIoError::FillWholeBuffer));
    }
    std::uint8_t byte = rest_.front();
    rest_ = rest_.subspan(1);
    return MsgpackMarker::from_byte(byte);
  }
  // Puts a marker back; the next read_marker returns it without consuming input.
  void put_back_marker(MsgpackMarker marker) noexcept { peeked_ = marker; }
  void clear_peeked_marker() noexcept { peeked_.reset(); }

  // A fixed-width big-endian item of `width` bytes (1, 2, 4 or 8). With fewer bytes left, the bytes that
  // are there are consumed and the read fails with DataReadFailed(FillWholeBuffer).
  MsgpackReadResult<std::uint64_t> read_be(unsigned width) noexcept;
  // Drops `width` bytes with the same short-input rule as read_be.
  MsgpackReadStatus skip_fixed(std::size_t width) noexcept;
  // A length-prefixed payload: fails with DataReadFailed(UnexpectedEof), consuming nothing, when `length`
  // exceeds the bytes left; otherwise consumes and returns the bytes (borrowed from the input).
  MsgpackReadResult<std::span<const std::uint8_t>> take_payload(std::uint64_t length) noexcept;

  // Takes one unit of the nesting budget; DepthLimitExceeded when it reaches 0 (it stays decremented).
  MsgpackReadStatus enter_container() noexcept {
    if (--depth_budget_ == 0) [[unlikely]] {
      return std::unexpected(MsgpackDecodeError::depth_limit_exceeded());
    }
    return {};
  }
  // Gives the unit back once the container was read successfully.
  void leave_container() noexcept { ++depth_budget_; }

 private:
  std::span<const std::uint8_t> input_;
  std::span<const std::uint8_t> rest_;
  std::optional<MsgpackMarker> peeked_;
  std::uint16_t depth_budget_ = kMsgpackDepthBudget;
};

// ---- Markers and scalars ---------------------------------------------------------------------------

inline MsgpackReadResult<MsgpackMarker> msgpack_read_marker(MsgpackDeserializer& de) noexcept {
  return de.read_marker();
}

// The length or count that follows a str, bin, array, map or ext marker (carried by the fixed forms, else
// a 1-, 2- or 4-byte field; FixExt kinds give their fixed payload size). Other markers are an internal fault.
MsgpackReadResult<std::uint32_t> msgpack_read_length(MsgpackDeserializer& de, MsgpackMarker marker) noexcept;

// A scalar value after its marker, with the encoding width dropped: 7 is Unsigned 7 whether written as
// FixPos, U8 or U64; every I marker gives Signed whatever the sign; F32 is widened to binary64.
struct MsgpackScalar {
  enum class Kind : std::uint8_t { Unit, Bool, Unsigned, Signed, Float };
  Kind kind = Kind::Unit;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  MsgpackFound found() const noexcept;
};

// The scalar dispatch: reads the payload of a scalar marker; every other marker (string, binary, array,
// map, ext, Reserved) fails with WrongMarker and nothing after the marker is read.
MsgpackReadResult<MsgpackScalar> msgpack_read_scalar_after(MsgpackDeserializer& de, MsgpackMarker marker) noexcept;

// Typed scalar targets ("u8", "u16", "u32", "u64", "i64", "a boolean", "f64"), given a marker already read.
// Integers are accepted by value, whatever marker carried them; out of range is the invalid-value message
// ("integer `300`", "u8"); unit, booleans and floats are the invalid-type message (a float never converts
// to an integer). "f64" takes floats and, converted, integers.
MsgpackReadResult<std::uint8_t> msgpack_visit_uint8(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<std::uint16_t> msgpack_visit_uint16(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<std::uint32_t> msgpack_visit_uint32(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<std::uint64_t> msgpack_visit_uint64(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<std::int64_t> msgpack_visit_int64(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<bool> msgpack_visit_bool(MsgpackDeserializer& de, MsgpackMarker marker);
MsgpackReadResult<double> msgpack_visit_f64(MsgpackDeserializer& de, MsgpackMarker marker);

// read_marker followed by the typed visit.
MsgpackReadResult<std::uint8_t> msgpack_read_uint8(MsgpackDeserializer& de);
MsgpackReadResult<std::uint16_t> msgpack_read_uint16(MsgpackDeserializer& de);
MsgpackReadResult<std::uint32_t> msgpack_read_uint32(MsgpackDeserializer& de);
MsgpackReadResult<std::uint64_t> msgpack_read_uint64(MsgpackDeserializer& de);
MsgpackReadResult<std::int64_t> msgpack_read_int64(MsgpackDeserializer& de);
MsgpackReadResult<bool> msgpack_read_bool(MsgpackDeserializer& de);
MsgpackReadResult<double> msgpack_read_f64(MsgpackDeserializer& de);

// An integer target handed one byte of a bin read as a sequence (values 0..255 fit every integer target).
// Non-integer targets refuse it with msgpack_refuse_byte: "invalid type: integer `{b}`, expected {...}".
MsgpackDecodeError msgpack_refuse_byte(std::uint8_t byte, MsgpackExpected expecting);

// ---- Strings ---------------------------------------------------------------------------------------

// The string target ("a string"): a valid UTF-8 str, or a bin whose payload is UTF-8. A str that is not
// UTF-8 fails with InvalidUtf8String; a bin that is not, with invalid value "byte array".
MsgpackReadResult<std::string> msgpack_read_string(MsgpackDeserializer& de);
// The string target's bytes entry: an owned copy of UTF-8 bytes, else invalid value "byte array".
MsgpackReadResult<std::string> msgpack_string_from_bytes(std::span<const std::uint8_t> bytes);

// ---- Options and skipping --------------------------------------------------------------------------

// Nil gives absent (consuming it); any other marker is put back and `read_inner(de)` reads the value.
template <class ReadInner>
auto msgpack_read_option(MsgpackDeserializer& de, ReadInner&& read_inner)
    -> MsgpackReadResult<std::optional<typename decltype(read_inner(de))::value_type>> {
  using Inner = typename decltype(read_inner(de))::value_type;
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->kind() == MsgpackMarkerKind::Null) return std::optional<Inner>{};
  de.put_back_marker(*marker);
  auto inner = read_inner(de);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::optional<Inner>(std::move(*inner));
}

// Reads and discards one whole value (nested containers charge the budget). Strings are not checked for
// UTF-8. The first failure ends the skip.
MsgpackReadStatus msgpack_skip_value(MsgpackDeserializer& de);

// ---- Containers for sequence-shaped targets --------------------------------------------------------

// The head of a value read by a target that takes sequences (lists, fixed byte arrays, records).
struct MsgpackSeqHead {
  enum class Form : std::uint8_t { Array, Map, Bin };
  Form form = Form::Array;
  std::uint32_t count = 0;            // Array, Map: elements / entries announced
  std::span<const std::uint8_t> bin;  // Bin: the payload, already consumed from the input
};

// Reads the next value's head for a sequence-shaped target. Array (and Map when `accept_map`): the count
// is read and the nesting budget taken; the caller reads the elements and calls leave_container() on
// success. Bin: the payload is consumed (no budget). Any other value fails for `expecting` the way every
// sequence-shaped target fails: scalars, strings ("string \"...\"", or InvalidUtf8String when the payload
// is not UTF-8), maps when not accepted and ext values (budget taken first) with the invalid-type message,
// Reserved with WrongMarker.
MsgpackReadResult<MsgpackSeqHead> msgpack_read_seq_head(MsgpackDeserializer& de, MsgpackExpected expecting,
                                                        bool accept_map);

}  // namespace velvaroot
