/*
 * Decodes MessagePack from a byte span: marker bytes are classified into kinds, then scalars,
 * lengths and payloads are read big-endian from the deserializer's remaining input, which every
 * reader here advances. Typed readers take one marker, decode it to a scalar with
 * msgpack_read_scalar_after, and then range-check or convert it, reporting refusals as "invalid
 * type" or "invalid value" messages built from MsgpackFound and MsgpackExpected. Arrays, maps and
 * ext values take one unit of the deserializer's nesting budget through enter_container before
 * their contents are handled, and give it back with leave_container only when they finish
 * successfully. UTF-8 validation, lossy conversion and the display text of decode errors are also
 * here.
 */
#include "common/msgpack_reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/text_escape.hpp"

namespace velvaroot {

namespace {

// A fixed-width read that runs past the end is reported as FillWholeBuffer, while take_payload
// reports UnexpectedEof; both are DataReadFailed errors and differ only in their display text.
MsgpackDecodeError short_data() { return MsgpackDecodeError::data_read_failed(MsgpackIoError::FillWholeBuffer); }

// Anything other than FillWholeBuffer is shown as end of file.
const char* io_text(MsgpackIoError io) {
  return io == MsgpackIoError::FillWholeBuffer ? "failed to fill whole buffer" : "unexpected end of file";
}

// Gives the bare kind name that debug_repr uses, and that debug_repr extends with a number for the
// fixed-size kinds.
const char* marker_kind_name(MsgpackMarkerKind kind) {
  switch (kind) {
    case MsgpackMarkerKind::FixPos: return "FixPos";
    case MsgpackMarkerKind::FixMap: return "FixMap";
    case MsgpackMarkerKind::FixArray: return "FixArray";
    case MsgpackMarkerKind::FixStr: return "FixStr";
    case MsgpackMarkerKind::Null: return "Null";
    case MsgpackMarkerKind::Reserved: return "Reserved";
    case MsgpackMarkerKind::False: return "False";
    case MsgpackMarkerKind::True: return "True";
    case MsgpackMarkerKind::Bin8: return "Bin8";
    case MsgpackMarkerKind::Bin16: return "Bin16";
    case MsgpackMarkerKind::Bin32: return "Bin32";
    case MsgpackMarkerKind::Ext8: return "Ext8";
    case MsgpackMarkerKind::Ext16: return "Ext16";
    case MsgpackMarkerKind::Ext32: return "Ext32";
    case MsgpackMarkerKind::F32: return "F32";
    case MsgpackMarkerKind::F64: return "F64";
    case MsgpackMarkerKind::U8: return "U8";
    case MsgpackMarkerKind::U16: return "U16";
    case MsgpackMarkerKind::U32: return "U32";
    case MsgpackMarkerKind::U64: return "U64";
    case MsgpackMarkerKind::I8: return "I8";
    case MsgpackMarkerKind::I16: return "I16";
    case MsgpackMarkerKind::I32: return "I32";
    case MsgpackMarkerKind::I64: return "I64";
    case MsgpackMarkerKind::FixExt1: return "FixExt1";
    case MsgpackMarkerKind::FixExt2: return "FixExt2";
    case MsgpackMarkerKind::FixExt4: return "FixExt4";
    case MsgpackMarkerKind::FixExt8: return "FixExt8";
    case MsgpackMarkerKind::FixExt16: return "FixExt16";
    case MsgpackMarkerKind::Str8: return "Str8";
    case MsgpackMarkerKind::Str16: return "Str16";
    case MsgpackMarkerKind::Str32: return "Str32";
    case MsgpackMarkerKind::Array16: return "Array16";
    case MsgpackMarkerKind::Array32: return "Array32";
    case MsgpackMarkerKind::Map16: return "Map16";
    case MsgpackMarkerKind::Map32: return "Map32";
    case MsgpackMarkerKind::FixNeg: return "FixNeg";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Kinds of the bytes 0xc0..0xdf, which name their kind directly.
constexpr MsgpackMarkerKind kNamedMarkers[32] = {
    MsgpackMarkerKind::Null,     MsgpackMarkerKind::Reserved, MsgpackMarkerKind::False,   MsgpackMarkerKind::True,
    MsgpackMarkerKind::Bin8,     MsgpackMarkerKind::Bin16,    MsgpackMarkerKind::Bin32,   MsgpackMarkerKind::Ext8,
    MsgpackMarkerKind::Ext16,    MsgpackMarkerKind::Ext32,    MsgpackMarkerKind::F32,     MsgpackMarkerKind::F64,
    MsgpackMarkerKind::U8,       MsgpackMarkerKind::U16,      MsgpackMarkerKind::U32,     MsgpackMarkerKind::U64,
    MsgpackMarkerKind::I8,       MsgpackMarkerKind::I16,      MsgpackMarkerKind::I32,     MsgpackMarkerKind::I64,
    MsgpackMarkerKind::FixExt1,  MsgpackMarkerKind::FixExt2,  MsgpackMarkerKind::FixExt4, MsgpackMarkerKind::FixExt8,
    MsgpackMarkerKind::FixExt16, MsgpackMarkerKind::Str8,     MsgpackMarkerKind::Str16,   MsgpackMarkerKind::Str32,
    MsgpackMarkerKind::Array16,  MsgpackMarkerKind::Array32,  MsgpackMarkerKind::Map16,   MsgpackMarkerKind::Map32,
};

// The shortest decimal text that reads back as the same binary64 value, in plain notation, with ".0" when
// it has no decimal point; non-finite values as NaN, inf, -inf.
void append_float(std::string& out, double value) {
  // NaN is printed without a sign, so a negative NaN shows the same text as a positive one.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // The longest plain text of a finite double: 5e-324 is "0." followed by 323 zeros and digits.
  char buffer[400];
  // std::to_chars in fixed format with no precision argument writes the shortest digits that
  // round-trip. For example, 0.1 gives "0.1" and 1e21 gives "1000000000000000000000", which then
  // gets ".0" appended.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) internal_fault("float text does not fit its buffer");
  out.append(buffer, end);
  // The search covers only the written text. For example, 3.0 is written as "3" and leaves as
  // "3.0".
  if (std::memchr(buffer, '.', static_cast<std::size_t>(end - buffer)) == nullptr) out += ".0";
}

// Produces a CustomMessage such as "invalid type: integer `5`, expected a string", with the found
// value and the expectation appended by their own formatters.
MsgpackDecodeError custom_message(const char* head, const MsgpackFound& found, MsgpackExpected expecting) {
  std::string text = head;
  found.append_to(text);
  text += ", expected ";
  expecting.append_to(text);
  return MsgpackDecodeError::custom(std::move(text));
}

// Fails a target that takes `found` through no entry point.
template <class T>
MsgpackReadResult<T> invalid_type(const MsgpackFound& found, MsgpackExpected expecting) {
  return std::unexpected(msgpack_invalid_type(found, expecting));
}

// Range check of an integer target: accepts [0, max] from either entry (signed 64-bit has its own rule).
template <class T>
MsgpackReadResult<T> unsigned_in_range(const MsgpackScalar& scalar, std::uint64_t max, const char* expecting) {
  // Unsigned and Signed scalars are both accepted when they fall in [0, max]. For example, I8
  // holding 5 read as u8 gives 5, while I8 -1 or U16 300 fails as an invalid value. Bool, nil and
  // floats fail as an invalid type, so an out-of-range number and a non-number are reported
  // differently.
  switch (scalar.kind) {
    case MsgpackScalar::Kind::Unsigned:
      if (scalar.unsigned_value <= max) return static_cast<T>(scalar.unsigned_value);
      return std::unexpected(msgpack_invalid_value(scalar.found(), {expecting, {}}));
    case MsgpackScalar::Kind::Signed:
      if (scalar.signed_value >= 0 && static_cast<std::uint64_t>(scalar.signed_value) <= max) {
        return static_cast<T>(scalar.signed_value);
      }
      return std::unexpected(msgpack_invalid_value(scalar.found(), {expecting, {}}));
    default:
      return invalid_type<T>(scalar.found(), {expecting, {}});
  }
}

template <class T>
MsgpackReadResult<T> visit_unsigned(MsgpackDeserializer& de, MsgpackMarker marker, std::uint64_t max,
                                    const char* expecting) {
  // Fast path for the common case of a small non-negative integer.
  if (marker.kind() == MsgpackMarkerKind::FixPos && marker.byte() <= max) return static_cast<T>(marker.byte());
  // Every other marker is decoded in full, consuming its payload bytes, before the range check. A
  // refused value has therefore already been read past.
  auto scalar = msgpack_read_scalar_after(de, marker);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  return unsigned_in_range<T>(*scalar, max, expecting);
}

// Reads one marker and passes it to a visitor. The visitors are separate so that a caller that has
// already read a marker can call them directly.
template <class T>
MsgpackReadResult<T> read_then(MsgpackDeserializer& de, MsgpackReadResult<T> (*visit)(MsgpackDeserializer&,
                                                                                     MsgpackMarker)) {
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  return visit(de, *marker);
}

// The refusal of a sequence-shaped or whole-value target for a str payload: the invalid-type message for a
// valid string, InvalidUtf8String for one that is not UTF-8 (the bytes entry of such targets refuses too).
MsgpackDecodeError refuse_str(std::span<const std::uint8_t> payload, MsgpackExpected expecting) {
  // The UTF-8 error takes precedence over the type refusal.
  if (auto bad = msgpack_check_utf8(payload)) return MsgpackDecodeError::invalid_utf8(*bad);
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return msgpack_invalid_type(MsgpackFound::of_str(text), expecting);
}

}  // namespace

// ---- Markers ---------------------------------------------------------------------------------------

MsgpackMarker MsgpackMarker::from_byte(std::uint8_t byte) noexcept {
  // Splits the byte into ranges. For example, 0x85 is FixMap with 5 entries, 0xa3 is FixStr of 3
  // bytes, 0xd9 is looked up at kNamedMarkers[0x19], which is Str8, and every byte from 0xe0 up is
  // FixNeg. The byte is kept so that fix_number and fix_negative can extract the value later.
  if (byte < 0x80) return {MsgpackMarkerKind::FixPos, byte};
  if (byte < 0x90) return {MsgpackMarkerKind::FixMap, byte};
  if (byte < 0xa0) return {MsgpackMarkerKind::FixArray, byte};
  if (byte < 0xc0) return {MsgpackMarkerKind::FixStr, byte};
  if (byte < 0xe0) return {kNamedMarkers[byte - 0xc0], byte};
  return {MsgpackMarkerKind::FixNeg, byte};
}

// Only the fixed kinds carry a count or value in the marker byte. For example, 0x93 gives 3 and
// 0xa5 gives 5, the string length using five bits instead of four. Every other kind gives 0.
std::uint8_t MsgpackMarker::fix_number() const noexcept {
  switch (kind_) {
    case MsgpackMarkerKind::FixPos: return byte_;
    case MsgpackMarkerKind::FixMap:
    case MsgpackMarkerKind::FixArray: return byte_ & 0x0f;
    case MsgpackMarkerKind::FixStr: return byte_ & 0x1f;
    default: return 0;
  }
}

// Each is_* predicate tests membership in a group of kinds, with no regard to the payload.
bool MsgpackMarker::is_str() const noexcept {
  return kind_ == MsgpackMarkerKind::FixStr || kind_ == MsgpackMarkerKind::Str8 || kind_ == MsgpackMarkerKind::Str16 ||
         kind_ == MsgpackMarkerKind::Str32;
}
bool MsgpackMarker::is_bin() const noexcept {
  return kind_ == MsgpackMarkerKind::Bin8 || kind_ == MsgpackMarkerKind::Bin16 || kind_ == MsgpackMarkerKind::Bin32;
}
bool MsgpackMarker::is_array() const noexcept {
  return kind_ == MsgpackMarkerKind::FixArray || kind_ == MsgpackMarkerKind::Array16 ||
         kind_ == MsgpackMarkerKind::Array32;
}
bool MsgpackMarker::is_map() const noexcept {
  return kind_ == MsgpackMarkerKind::FixMap || kind_ == MsgpackMarkerKind::Map16 || kind_ == MsgpackMarkerKind::Map32;
}
// The range test assumes that the enumerators from FixExt1 to FixExt16 are declared consecutively.
bool MsgpackMarker::is_ext() const noexcept {
  return (kind_ >= MsgpackMarkerKind::FixExt1 && kind_ <= MsgpackMarkerKind::FixExt16) ||
         kind_ == MsgpackMarkerKind::Ext8 || kind_ == MsgpackMarkerKind::Ext16 || kind_ == MsgpackMarkerKind::Ext32;
}
// The range test assumes that U8 to U64 are declared consecutively, and is_signed_int makes the
// same assumption for I8 to I64.
bool MsgpackMarker::is_unsigned_int() const noexcept {
  return kind_ == MsgpackMarkerKind::FixPos || (kind_ >= MsgpackMarkerKind::U8 && kind_ <= MsgpackMarkerKind::U64);
}
bool MsgpackMarker::is_signed_int() const noexcept {
  return kind_ == MsgpackMarkerKind::FixNeg || (kind_ >= MsgpackMarkerKind::I8 && kind_ <= MsgpackMarkerKind::I64);
}
// These are the markers whose entire value is the marker plus a fixed number of bytes, which
// msgpack_read_scalar_after can decode. Str, bin, ext, arrays, maps and Reserved are excluded.
bool MsgpackMarker::is_scalar() const noexcept {
  return is_unsigned_int() || is_signed_int() || kind_ == MsgpackMarkerKind::Null ||
         kind_ == MsgpackMarkerKind::False || kind_ == MsgpackMarkerKind::True || kind_ == MsgpackMarkerKind::F32 ||
         kind_ == MsgpackMarkerKind::F64;
}

// Fixed kinds show their embedded number, such as FixArray(3) or FixNeg(-1); the others show only
// their name.
std::string MsgpackMarker::debug_repr() const {
  switch (kind_) {
    case MsgpackMarkerKind::FixPos:
    case MsgpackMarkerKind::FixMap:
    case MsgpackMarkerKind::FixArray:
    case MsgpackMarkerKind::FixStr: return fmt::format("{}({})", marker_kind_name(kind_), fix_number());
    case MsgpackMarkerKind::FixNeg: return fmt::format("FixNeg({})", fix_negative());
    default: return marker_kind_name(kind_);
  }
}

// ---- UTF-8 -----------------------------------------------------------------------------------------

std::optional<MsgpackUtf8Error> msgpack_check_utf8(std::span<const std::uint8_t> bytes) noexcept {
  // Returns the index where the first bad sequence starts together with its length, or an error
  // without a length when the input ends mid-sequence; nullopt means all bytes are valid. Lead
  // bytes 0x80 to 0xc1 and 0xf5 to 0xff fail at once with length 1. For example, for 61 e2 82 the
  // input ends inside the sequence at index 1, so the result is incomplete from index 1.
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto bad = [&](std::uint8_t len) { return MsgpackUtf8Error{start, len}; };
    auto incomplete = [&] { return MsgpackUtf8Error{start, std::nullopt}; };
    auto cont = [](std::uint8_t c) { return (c & 0xc0) == 0x80; };
    std::size_t width;
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
    } else {
      return bad(1);
    }
    // Second byte: its allowed range depends on the lead byte (no overlong forms, no surrogates, nothing
    // above U+10FFFF).
    if (start + 1 >= n) return incomplete();
    // For example, e0 80 80 fails here with length 1, because after e0 the second byte must be at
    // least 0xa0, which excludes overlong three-byte forms.
    const std::uint8_t second = bytes[start + 1];
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
    if (second < lo || second > hi) return bad(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete();
      // The reported length counts the bytes before the bad one. For example, e2 82 41 fails with
      // length 2 at the 41.
      if (!cont(bytes[start + k])) return bad(static_cast<std::uint8_t>(k));
    }
    i = start + width;
  }
  return std::nullopt;
}

// Copies valid runs and replaces each bad sequence with U+FFFD, encoded as ef bf bd. For example,
// 61 ff 62 becomes "a", U+FFFD, "b". An incomplete sequence at the end is replaced as a whole, and
// the loop then stops because the span is empty.
std::string msgpack_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto bad = msgpack_check_utf8(bytes);
    if (!bad) {
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      break;
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), bad->valid_up_to);
    out += "\xEF\xBF\xBD";
    // Without an error length, the sequence ran to the end of the input, so everything left is
    // skipped.
    const std::size_t skip = bad->error_len ? *bad->error_len : bytes.size() - bad->valid_up_to;
    bytes = bytes.subspan(bad->valid_up_to + skip);
  }
  return out;
}

std::string MsgpackUtf8Error::display() const {
  // For example, this prints "invalid utf-8 sequence of 1 bytes from index 0".
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// ---- Errors ----------------------------------------------------------------------------------------

MsgpackDecodeError MsgpackDecodeError::marker_read_failed(MsgpackIoError io) noexcept {
  // Each factory sets only the field its kind displays; display reads no other field.
  MsgpackDecodeError e(Kind::MarkerReadFailed);
  e.io_ = io;
  return e;
}
MsgpackDecodeError MsgpackDecodeError::data_read_failed(MsgpackIoError io) noexcept {
  MsgpackDecodeError e(Kind::DataReadFailed);
  e.io_ = io;
  return e;
}
MsgpackDecodeError MsgpackDecodeError::wrong_marker(MsgpackMarker marker) noexcept {
  MsgpackDecodeError e(Kind::WrongMarker);
  e.marker_ = marker;
  return e;
}
MsgpackDecodeError MsgpackDecodeError::numeric_cast_out_of_range() noexcept {
  return MsgpackDecodeError(Kind::NumericCastOutOfRange);
}
MsgpackDecodeError MsgpackDecodeError::incorrect_array_length(std::uint32_t count) noexcept {
  MsgpackDecodeError e(Kind::IncorrectArrayLength);
  e.count_ = count;
  return e;
}
MsgpackDecodeError MsgpackDecodeError::uncategorized(std::string text) noexcept {
  MsgpackDecodeError e(Kind::UncategorizedError);
  e.text_ = std::move(text);
  return e;
}
MsgpackDecodeError MsgpackDecodeError::custom(std::string text) noexcept {
  MsgpackDecodeError e(Kind::CustomMessage);
  e.text_ = std::move(text);
  return e;
}
MsgpackDecodeError MsgpackDecodeError::invalid_utf8(MsgpackUtf8Error utf8) noexcept {
  MsgpackDecodeError e(Kind::InvalidUtf8String);
  e.utf8_ = utf8;
  return e;
}
MsgpackDecodeError MsgpackDecodeError::depth_limit_exceeded() noexcept {
  return MsgpackDecodeError(Kind::DepthLimitExceeded);
}

// The CustomMessage text is returned as stored, so invalid-type and invalid-value messages appear
// without any prefix.
std::string MsgpackDecodeError::display() const {
  switch (kind_) {
    case Kind::MarkerReadFailed: return fmt::format("IO error while reading marker: {}", io_text(io_));
    case Kind::DataReadFailed: return fmt::format("IO error while reading data: {}", io_text(io_));
    case Kind::WrongMarker: return fmt::format("wrong msgpack marker {}", marker_.debug_repr());
    case Kind::NumericCastOutOfRange: return "numeric cast found out of range";
    case Kind::IncorrectArrayLength: return fmt::format("array had incorrect length, expected {}", count_);
    case Kind::UncategorizedError: return fmt::format("uncategorized error: {}", text_);
    case Kind::CustomMessage: return text_;
    case Kind::InvalidUtf8String: return fmt::format("string found to be invalid utf8: {}", utf8_.display());
    case Kind::DepthLimitExceeded: return "depth limit exceeded";
  }
  // Reached only for a kind outside the enumeration.
  internal_fault("unknown MessagePack decode error kind");
}

// Strings are quoted and escaped by append_debug_quoted, and floats go through append_float, so
// -0.0 prints as "-0.0" and 2.0 as "2.0".
void MsgpackFound::append_to(std::string& out) const {
  switch (kind) {
    case Kind::Unit: out += "unit value"; return;
    case Kind::Bool: out += boolean ? "boolean `true`" : "boolean `false`"; return;
    case Kind::Unsigned: fmt::format_to(std::back_inserter(out), "integer `{}`", unsigned_value); return;
    case Kind::Signed: fmt::format_to(std::back_inserter(out), "integer `{}`", signed_value); return;
    case Kind::Float:
      out += "floating point `";
      append_float(out, float_value);
      out += '`';
      return;
    case Kind::Str:
      out += "string ";
      append_debug_quoted(out, text);
      return;
    case Kind::Bytes: out += "byte array"; return;
    case Kind::Seq: out += "sequence"; return;
    case Kind::Map: out += "map"; return;
    case Kind::NewtypeStruct: out += "newtype struct"; return;
  }
}

MsgpackDecodeError msgpack_decode_error_custom(std::string_view message) {
  return MsgpackDecodeError::custom(std::string(message));
}
MsgpackDecodeError msgpack_invalid_type(const MsgpackFound& found, MsgpackExpected expecting) {
  return custom_message("invalid type: ", found, expecting);
}
MsgpackDecodeError msgpack_invalid_value(const MsgpackFound& found, MsgpackExpected expecting) {
  return custom_message("invalid value: ", found, expecting);
}
MsgpackDecodeError msgpack_invalid_length(std::uint64_t found, MsgpackExpected expecting) {
  std::string text = fmt::format("invalid length {}, expected ", found);
  expecting.append_to(text);
  return MsgpackDecodeError::custom(std::move(text));
}
// Reports a byte as the unsigned integer that was found. For example, byte 7 gives "invalid type:
// integer `7`, expected ...".
MsgpackDecodeError msgpack_refuse_byte(std::uint8_t byte, MsgpackExpected expecting) {
  return msgpack_invalid_type(MsgpackFound::of_unsigned(byte), expecting);
}

// ---- Deserializer ----------------------------------------------------------------------------------

MsgpackReadResult<std::uint64_t> MsgpackDeserializer::read_be(unsigned width) noexcept {
  // When the input is too short, all remaining bytes are consumed, so a caller that ignores the
  // error cannot read stale data after it. Width is at most 8, which load_be_width fits into 64
  // bits.
  if (rest_.size() < width) [[unlikely]] {
    rest_ = rest_.subspan(rest_.size());
    return std::unexpected(short_data());
  }
  const std::uint64_t value = load_be_width(rest_.data(), width);
  rest_ = rest_.subspan(width);
  return value;
}

MsgpackReadStatus MsgpackDeserializer::skip_fixed(std::size_t width) noexcept {
  if (rest_.size() < width) [[unlikely]] {
    rest_ = rest_.subspan(rest_.size());
    return std::unexpected(short_data());
  }
  rest_ = rest_.subspan(width);
  return {};
}

// Returns a view into the input, not a copy, so it is valid only as long as the input bytes are.
// The comparison is done in 64 bits, and a length beyond the remaining bytes fails without moving
// the cursor, unlike read_be.
MsgpackReadResult<std::span<const std::uint8_t>> MsgpackDeserializer::take_payload(std::uint64_t length) noexcept {
  if (length > rest_.size()) [[unlikely]] {
    return std::unexpected(MsgpackDecodeError::data_read_failed(MsgpackIoError::UnexpectedEof));
  }
  auto payload = rest_.first(static_cast<std::size_t>(length));
  rest_ = rest_.subspan(static_cast<std::size_t>(length));
  return payload;
}

// Fixed kinds carry their count in the marker, and FixExt kinds have set sizes; the rest read a
// 1-, 2- or 4-byte big-endian count. For example, Str16 followed by 01 00 gives 256. Arrays and
// maps have no 8-bit form. A scalar or Reserved marker reaching here is an internal fault, so
// callers must handle those first.
MsgpackReadResult<std::uint32_t> msgpack_read_length(MsgpackDeserializer& de, MsgpackMarker marker) noexcept {
  unsigned width = 0;
  switch (marker.kind()) {
    case MsgpackMarkerKind::FixMap:
    case MsgpackMarkerKind::FixArray:
    case MsgpackMarkerKind::FixStr: return marker.fix_number();
    case MsgpackMarkerKind::FixExt1: return 1;
    case MsgpackMarkerKind::FixExt2: return 2;
    case MsgpackMarkerKind::FixExt4: return 4;
    case MsgpackMarkerKind::FixExt8: return 8;
    case MsgpackMarkerKind::FixExt16: return 16;
    case MsgpackMarkerKind::Str8:
    case MsgpackMarkerKind::Bin8:
    case MsgpackMarkerKind::Ext8: width = 1; break;
    case MsgpackMarkerKind::Str16:
    case MsgpackMarkerKind::Bin16:
    case MsgpackMarkerKind::Ext16:
    case MsgpackMarkerKind::Array16:
    case MsgpackMarkerKind::Map16: width = 2; break;
    case MsgpackMarkerKind::Str32:
    case MsgpackMarkerKind::Bin32:
    case MsgpackMarkerKind::Ext32:
    case MsgpackMarkerKind::Array32:
    case MsgpackMarkerKind::Map32: width = 4; break;
    default: internal_fault("length requested for a MessagePack marker that has none");
  }
  auto value = de.read_be(width);
  if (!value) return std::unexpected(std::move(value.error()));
  // The cast loses nothing because the width is at most 4 bytes.
  return static_cast<std::uint32_t>(*value);
}

// ---- Scalars ---------------------------------------------------------------------------------------

MsgpackFound MsgpackScalar::found() const noexcept {
  switch (kind) {
    case Kind::Unit: return MsgpackFound::unit();
    case Kind::Bool: return MsgpackFound::of_bool(boolean);
    case Kind::Unsigned: return MsgpackFound::of_unsigned(unsigned_value);
    case Kind::Signed: return MsgpackFound::of_signed(signed_value);
    case Kind::Float: return MsgpackFound::of_float(float_value);
  }
  return MsgpackFound::unit();
}

MsgpackReadResult<MsgpackScalar> msgpack_read_scalar_after(MsgpackDeserializer& de, MsgpackMarker marker) noexcept {
  MsgpackScalar s;
  auto unsigned_of = [&](unsigned width) -> MsgpackReadResult<MsgpackScalar> {
    auto v = de.read_be(width);
    if (!v) return std::unexpected(std::move(v.error()));
    s.kind = MsgpackScalar::Kind::Unsigned;
    s.unsigned_value = *v;
    return s;
  };
  auto signed_of = [&](unsigned width) -> MsgpackReadResult<MsgpackScalar> {
    auto v = de.read_be(width);
    if (!v) return std::unexpected(std::move(v.error()));
    // Sign-extend from `width` bytes.
    const unsigned shift = 64 - 8 * width;
    s.kind = MsgpackScalar::Kind::Signed;
    s.signed_value = static_cast<std::int64_t>(*v << shift) >> shift;
    return s;
  };
  switch (marker.kind()) {
    // Nil leaves the scalar as constructed; this function sets no field for it.
    case MsgpackMarkerKind::Null: return s;
    case MsgpackMarkerKind::False:
    case MsgpackMarkerKind::True:
      s.kind = MsgpackScalar::Kind::Bool;
      s.boolean = marker.kind() == MsgpackMarkerKind::True;
      return s;
    case MsgpackMarkerKind::FixPos:
      s.kind = MsgpackScalar::Kind::Unsigned;
      s.unsigned_value = marker.byte();
      return s;
    case MsgpackMarkerKind::FixNeg:
      s.kind = MsgpackScalar::Kind::Signed;
      s.signed_value = marker.fix_negative();
      return s;
    case MsgpackMarkerKind::U8: return unsigned_of(1);
    case MsgpackMarkerKind::U16: return unsigned_of(2);
    case MsgpackMarkerKind::U32: return unsigned_of(4);
    case MsgpackMarkerKind::U64: return unsigned_of(8);
    case MsgpackMarkerKind::I8: return signed_of(1);
    case MsgpackMarkerKind::I16: return signed_of(2);
    case MsgpackMarkerKind::I32: return signed_of(4);
    case MsgpackMarkerKind::I64: return signed_of(8);
    case MsgpackMarkerKind::F32: {
      auto v = de.read_be(4);
      if (!v) return std::unexpected(std::move(v.error()));
      s.kind = MsgpackScalar::Kind::Float;
      // A float converts to double exactly, so the sign and the value, including infinities, are
      // kept.
      s.float_value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*v)));
      return s;
    }
    case MsgpackMarkerKind::F64: {
      auto v = de.read_be(8);
      if (!v) return std::unexpected(std::move(v.error()));
      s.kind = MsgpackScalar::Kind::Float;
      s.float_value = std::bit_cast<double>(*v);
      return s;
    }
    // Str, bin, ext, array, map and Reserved markers end up here, which is why callers test
    // is_scalar before calling this.
    default: return std::unexpected(MsgpackDecodeError::wrong_marker(marker));
  }
}

// Each visitor gives the range-check message its target name, such as "u8", with that type's
// maximum.
MsgpackReadResult<std::uint8_t> msgpack_visit_uint8(MsgpackDeserializer& de, MsgpackMarker marker) {
  return visit_unsigned<std::uint8_t>(de, marker, 0xff, "u8");
}
MsgpackReadResult<std::uint16_t> msgpack_visit_uint16(MsgpackDeserializer& de, MsgpackMarker marker) {
  return visit_unsigned<std::uint16_t>(de, marker, 0xffff, "u16");
}
MsgpackReadResult<std::uint32_t> msgpack_visit_uint32(MsgpackDeserializer& de, MsgpackMarker marker) {
  return visit_unsigned<std::uint32_t>(de, marker, 0xffff'ffff, "u32");
}
MsgpackReadResult<std::uint64_t> msgpack_visit_uint64(MsgpackDeserializer& de, MsgpackMarker marker) {
  return visit_unsigned<std::uint64_t>(de, marker, UINT64_MAX, "u64");
}

// Negative and positive integers of any width are accepted, with unsigned ones only up to
// INT64_MAX. For example, U64 9223372036854775808 fails as an invalid value, and a float fails as
// an invalid type.
MsgpackReadResult<std::int64_t> msgpack_visit_int64(MsgpackDeserializer& de, MsgpackMarker marker) {
  auto scalar = msgpack_read_scalar_after(de, marker);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  switch (scalar->kind) {
    case MsgpackScalar::Kind::Signed: return scalar->signed_value;
    case MsgpackScalar::Kind::Unsigned:
      if (scalar->unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(scalar->unsigned_value);
      }
      return std::unexpected(msgpack_invalid_value(scalar->found(), {"i64", {}}));
    default: return invalid_type<std::int64_t>(scalar->found(), {"i64", {}});
  }
}

MsgpackReadResult<bool> msgpack_visit_bool(MsgpackDeserializer& de, MsgpackMarker marker) {
  auto scalar = msgpack_read_scalar_after(de, marker);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  if (scalar->kind == MsgpackScalar::Kind::Bool) return scalar->boolean;
  return invalid_type<bool>(scalar->found(), {"a boolean", {}});
}

// Integers convert to the nearest double. For example, U64 9007199254740993 (2^53 + 1) becomes
// 9007199254740992.
MsgpackReadResult<double> msgpack_visit_f64(MsgpackDeserializer& de, MsgpackMarker marker) {
  auto scalar = msgpack_read_scalar_after(de, marker);
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  switch (scalar->kind) {
    case MsgpackScalar::Kind::Float: return scalar->float_value;
    case MsgpackScalar::Kind::Unsigned: return static_cast<double>(scalar->unsigned_value);
    case MsgpackScalar::Kind::Signed: return static_cast<double>(scalar->signed_value);
    default: return invalid_type<double>(scalar->found(), {"f64", {}});
  }
}

MsgpackReadResult<std::uint8_t> msgpack_read_uint8(MsgpackDeserializer& de) {
  return read_then(de, &msgpack_visit_uint8);
}
MsgpackReadResult<std::uint16_t> msgpack_read_uint16(MsgpackDeserializer& de) {
  return read_then(de, &msgpack_visit_uint16);
}
MsgpackReadResult<std::uint32_t> msgpack_read_uint32(MsgpackDeserializer& de) {
  return read_then(de, &msgpack_visit_uint32);
}
MsgpackReadResult<std::uint64_t> msgpack_read_uint64(MsgpackDeserializer& de) {
  return read_then(de, &msgpack_visit_uint64);
}
MsgpackReadResult<std::int64_t> msgpack_read_int64(MsgpackDeserializer& de) {
  return read_then(de, &msgpack_visit_int64);
}
MsgpackReadResult<bool> msgpack_read_bool(MsgpackDeserializer& de) { return read_then(de, &msgpack_visit_bool); }
MsgpackReadResult<double> msgpack_read_f64(MsgpackDeserializer& de) { return read_then(de, &msgpack_visit_f64); }

// ---- Strings ---------------------------------------------------------------------------------------

MsgpackReadResult<std::string> msgpack_string_from_bytes(std::span<const std::uint8_t> bytes) {
  // A bin that is not UTF-8 fails as an invalid value naming a byte array, not as
  // InvalidUtf8String, which is the error used for a bad str.
  if (msgpack_check_utf8(bytes)) {
    return std::unexpected(msgpack_invalid_value(MsgpackFound::of(MsgpackFound::Kind::Bytes), {"a string", {}}));
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Accepts str and bin. Scalars fail as an invalid type after they are fully read, Reserved fails
// as a wrong marker, and containers and ext fail as an invalid type after their header is read.
MsgpackReadResult<std::string> msgpack_read_string(MsgpackDeserializer& de) {
  constexpr MsgpackExpected kExpecting{"a string", {}};
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->is_str() || marker->is_bin()) {
    auto length = msgpack_read_length(de, *marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (marker->is_bin()) return msgpack_string_from_bytes(*payload);
    // A str that is not UTF-8 goes to the bytes entry, which refuses it too; the UTF-8 error is reported.
    if (auto bad = msgpack_check_utf8(*payload)) return std::unexpected(MsgpackDecodeError::invalid_utf8(*bad));
    return std::string(reinterpret_cast<const char*>(payload->data()), payload->size());
  }
  if (marker->is_scalar()) {
    auto scalar = msgpack_read_scalar_after(de, *marker);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    return invalid_type<std::string>(scalar->found(), kExpecting);
  }
  // 0xc1 is the only Reserved byte and has no length to read.
  if (marker->kind() == MsgpackMarkerKind::Reserved) {
    return std::unexpected(MsgpackDecodeError::wrong_marker(*marker));
  }
  // Arrays, maps and ext values: the header is read and the budget taken before the refusal.
  auto length = msgpack_read_length(de, *marker);
  if (!length) return std::unexpected(std::move(length.error()));
  // The unit of budget taken here is never given back, because the read fails in either case. If
  // the budget is already spent, that error is returned in place of the invalid-type message.
  if (auto entered = de.enter_container(); !entered) return std::unexpected(std::move(entered.error()));
  const auto kind = marker->is_array() ? MsgpackFound::Kind::Seq
                    : marker->is_map() ? MsgpackFound::Kind::Map
                                       : MsgpackFound::Kind::NewtypeStruct;
  return invalid_type<std::string>(MsgpackFound::of(kind), kExpecting);
}

// ---- Skipping --------------------------------------------------------------------------------------

MsgpackReadStatus msgpack_skip_value(MsgpackDeserializer& de) {
  // Consumes exactly one value without building anything, so that callers can pass over values
  // they do not want. Containers are still counted against the budget, because the recursion below
  // follows the input's nesting.
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  switch (marker->kind()) {
    case MsgpackMarkerKind::Null:
    case MsgpackMarkerKind::False:
    case MsgpackMarkerKind::True:
    case MsgpackMarkerKind::FixPos:
    case MsgpackMarkerKind::FixNeg: return {};
    case MsgpackMarkerKind::U8:
    case MsgpackMarkerKind::I8: return de.skip_fixed(1);
    case MsgpackMarkerKind::U16:
    case MsgpackMarkerKind::I16: return de.skip_fixed(2);
    case MsgpackMarkerKind::U32:
    case MsgpackMarkerKind::I32:
    case MsgpackMarkerKind::F32: return de.skip_fixed(4);
    case MsgpackMarkerKind::U64:
    case MsgpackMarkerKind::I64:
    case MsgpackMarkerKind::F64: return de.skip_fixed(8);
    case MsgpackMarkerKind::Reserved: return std::unexpected(MsgpackDecodeError::wrong_marker(*marker));
    default: break;
  }
  auto length = msgpack_read_length(de, *marker);
  if (!length) return std::unexpected(std::move(length.error()));
  if (marker->is_str() || marker->is_bin()) {
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return {};
  }
  // Containers: the budget bounds the recursion below to kMsgpackDepthBudget frames.
  if (auto entered = de.enter_container(); !entered) return entered;
  if (marker->is_ext()) {
    // An ext value is a type byte followed by `length` bytes of data, and neither is examined.
    if (auto type = de.skip_fixed(1); !type) return type;
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
  } else {
    // The count is widened before doubling, so a Map32 header announcing 0xffffffff entries gives
    // 8589934590 values without overflow.
    const std::uint64_t values = marker->is_map() ? std::uint64_t{*length} * 2 : *length;
    for (std::uint64_t i = 0; i < values; ++i) {
      if (auto skipped = msgpack_skip_value(de); !skipped) return skipped;
    }
  }
  de.leave_container();
  return {};
}

// ---- Sequence heads --------------------------------------------------------------------------------

MsgpackReadResult<MsgpackSeqHead> msgpack_read_seq_head(MsgpackDeserializer& de, MsgpackExpected expecting,
                                                        bool accept_map) {
  // The accepted forms are an array, a bin (its bytes are offered as elements) and, when
  // accept_map is set, a map. Only the array and map forms take a unit of budget, so their callers
  // must call leave_container after reading the elements, while the bin form needs nothing given
  // back.
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->is_scalar()) {
    auto scalar = msgpack_read_scalar_after(de, *marker);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    return std::unexpected(msgpack_invalid_type(scalar->found(), expecting));
  }
  if (marker->kind() == MsgpackMarkerKind::Reserved) {
    return std::unexpected(MsgpackDecodeError::wrong_marker(*marker));
  }
  auto length = msgpack_read_length(de, *marker);
  if (!length) return std::unexpected(std::move(length.error()));
  if (marker->is_str() || marker->is_bin()) {
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // A str is never accepted as a sequence, even though a bin is.
    if (marker->is_str()) return std::unexpected(refuse_str(*payload, expecting));
    // The bin view borrows the input, and count stays 0 because the elements are the view's bytes.
    return MsgpackSeqHead{.form = MsgpackSeqHead::Form::Bin, .count = 0, .bin = *payload};
  }
  if (auto entered = de.enter_container(); !entered) return std::unexpected(std::move(entered.error()));
  if (marker->is_array()) return MsgpackSeqHead{.form = MsgpackSeqHead::Form::Array, .count = *length, .bin = {}};
  if (marker->is_map() && accept_map) {
    return MsgpackSeqHead{.form = MsgpackSeqHead::Form::Map, .count = *length, .bin = {}};
  }
  // An ext value, or a map when maps are not accepted, is refused after its budget is taken; that
  // unit is not given back.
  const auto kind = marker->is_map() ? MsgpackFound::Kind::Map : MsgpackFound::Kind::NewtypeStruct;
  return std::unexpected(msgpack_invalid_type(MsgpackFound::of(kind), expecting));
}

}  // namespace velvaroot
