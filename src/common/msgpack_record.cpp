/*
 * Implements the non-template decoding steps used by the record, enum and byte-array codecs, along
 * with the error messages they report. The identifier readers read one marker first. A str or bin
 * payload is then matched bytewise against a caller-supplied name table through find_name, and an
 * unsigned integer is taken as a position. Every other marker goes to refuse_identifier, which
 * consumes that value's head before building an invalid-type error. Results are indices into the
 * caller's table; for fields, names.size() stands for an unknown key whose value the caller skips.
 */
#include "common/msgpack_record.hpp"

#include <charconv>
#include <cstring>

#include <fmt/core.h>

namespace velvaroot {

namespace {

// The second member of each expectation is empty, so only the leading text appears in the message.
constexpr MsgpackExpected kFieldIdentifier{"field identifier", {}};
constexpr MsgpackExpected kVariantIdentifier{"variant identifier", {}};

// Index of the name equal to `bytes` (exact, case-sensitive), or names.size().
std::size_t find_name(std::span<const std::string_view> names, std::span<const std::uint8_t> bytes) {
  // Linear scan in table order, so if a name were listed twice the earlier index would win.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == bytes.size() &&
        (bytes.empty() || std::memcmp(names[i].data(), bytes.data(), bytes.size()) == 0)) {
      return i;
    }
  }
  // This sentinel is one past the last valid index, so callers can test `index < names.size()`.
  return names.size();
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  // A non-owning view over the payload, valid only as long as the input buffer is.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// "`A` or `B`", "one of `A`, `B`, `C`".
std::string variant_list(std::span<const std::string_view> variants) {
  // For example, {"Outgoing", "Incoming"} yields "`Outgoing` or `Incoming`", and three names yield
  // "one of `A`, `B`, `C`".
  switch (variants.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", variants[0]);
    case 2: return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i != 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", variants[i]);
      }
      return out;
    }
  }
}

MsgpackDecodeError unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  return MsgpackDecodeError::custom(fmt::format("unknown variant `{}`, expected {}", found, variant_list(variants)));
}

// The refusal of an identifier target for a value that is neither a name nor a position: scalars after
// their payload, containers after their header and a unit of nesting budget, Reserved as WrongMarker.
MsgpackDecodeError refuse_identifier(MsgpackDeserializer& de, MsgpackMarker marker, MsgpackExpected expecting) {
  // A Reserved marker has no defined payload, so nothing further is read.
  if (marker.kind() == MsgpackMarkerKind::Reserved) return MsgpackDecodeError::wrong_marker(marker);
  if (marker.is_scalar()) {
    // The payload is read so the error can report the value found, not just its type.
    auto scalar = msgpack_read_scalar_after(de, marker);
    if (!scalar) return std::move(scalar.error());
    return msgpack_invalid_type(scalar->found(), expecting);
  }
  // Only the header is consumed; the container's contents are left unread.
  auto length = msgpack_read_length(de, marker);
  if (!length) return std::move(length.error());
  if (auto entered = de.enter_container(); !entered) return std::move(entered.error());
  // A container marker that is neither an array nor a map is reported as a newtype struct.
  const auto kind = marker.is_array() ? MsgpackFound::Kind::Seq
                    : marker.is_map() ? MsgpackFound::Kind::Map
                                      : MsgpackFound::Kind::NewtypeStruct;
  return msgpack_invalid_type(MsgpackFound::of(kind), expecting);
}

}  // namespace

MsgpackDecodeError msgpack_record_invalid_length(std::size_t found, std::string_view record_name,
                                                 std::size_t field_count) {
  return MsgpackDecodeError::custom(
      fmt::format("invalid length {}, expected struct {} with {} elements", found, record_name, field_count));
}
MsgpackDecodeError msgpack_duplicate_field(std::string_view name) {
  return MsgpackDecodeError::custom(fmt::format("duplicate field `{}`", name));
}
MsgpackDecodeError msgpack_missing_field(std::string_view name) {
  return MsgpackDecodeError::custom(fmt::format("missing field `{}`", name));
}
MsgpackDecodeError msgpack_byte_array_refuses_byte(std::uint8_t byte, std::size_t size) {
  char digits[24];
  // Any size_t takes at most 20 decimal digits, so the 24-char buffer always suffices. For
  // example, size 32 gives "an array of length 32".
  auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
  return msgpack_refuse_byte(byte, {"an array of length ", std::string_view(digits, end - digits)});
}

MsgpackReadResult<std::size_t> msgpack_read_field_identifier(MsgpackDeserializer& de,
                                                             std::span<const std::string_view> names) {
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->is_str() || marker->is_bin()) {
    auto length = msgpack_read_length(de, *marker);
    if (!length) return std::unexpected(std::move(length.error()));
    // take_payload consumes exactly `length` bytes or fails if the input is shorter.
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // A str key that is not UTF-8 is compared as bytes like a bin key; it matches no name and is skipped.
    return find_name(names, *payload);
  }
  if (marker->is_unsigned_int()) {
    auto scalar = msgpack_read_scalar_after(de, *marker);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    // With three names, key 2 gives index 2 and key 5 gives 3, which the record reader treats as
    // unknown and skips.
    return scalar->unsigned_value < names.size() ? static_cast<std::size_t>(scalar->unsigned_value) : names.size();
  }
  // A key written with a signed marker is never a field position, whatever its value.
  return std::unexpected(refuse_identifier(de, *marker, kFieldIdentifier));
}

MsgpackReadResult<std::size_t> msgpack_read_variant_identifier(MsgpackDeserializer& de,
                                                               std::span<const std::string_view> variants) {
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->is_str() || marker->is_bin()) {
    auto length = msgpack_read_length(de, *marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto payload = de.take_payload(*length);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Only str payloads are validated, so a non-UTF-8 str fails with invalid_utf8 instead of
    // unknown variant.
    if (marker->is_str()) {
      // No variant name is invalid UTF-8, so such a str can never match.
      if (auto bad = msgpack_check_utf8(*payload)) return std::unexpected(MsgpackDecodeError::invalid_utf8(*bad));
      const std::size_t index = find_name(variants, *payload);
      if (index < variants.size()) return index;
      return std::unexpected(unknown_variant(as_text(*payload), variants));
    }
    const std::size_t index = find_name(variants, *payload);
    if (index < variants.size()) return index;
    // A bin may hold any bytes, so it is converted lossily just to build the message.
    return std::unexpected(unknown_variant(msgpack_utf8_lossy(*payload), variants));
  }
  if (marker->is_unsigned_int()) {
    auto scalar = msgpack_read_scalar_after(de, *marker);
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    // With two variants, 1 gives index 1, while 2 fails with "variant index 0 <= i < 2".
    if (scalar->unsigned_value < variants.size()) return static_cast<std::size_t>(scalar->unsigned_value);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, variants.size()).ptr;
    return std::unexpected(
        msgpack_invalid_value(scalar->found(), {"variant index 0 <= i < ", std::string_view(digits, end - digits)}));
  }
  return std::unexpected(refuse_identifier(de, *marker, kVariantIdentifier));
}

MsgpackReadResult<std::size_t> msgpack_read_unit_enum(MsgpackDeserializer& de,
                                                      std::span<const std::string_view> variants) {
  auto marker = de.read_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (!marker->is_map()) {
    // The value itself is the identifier; it is read starting from this marker.
    de.put_back_marker(*marker);
    return msgpack_read_variant_identifier(de, variants);
  }
  // Map form {identifier: nil}. It takes no nesting budget: its shape is fixed, so it cannot nest.
  auto count = msgpack_read_length(de, *marker);
  if (!count) return std::unexpected(std::move(count.error()));
  // A map with 0 or 2 entries fails here, and the error carries the count that was found.
  if (*count != 1) return std::unexpected(MsgpackDecodeError::incorrect_array_length(*count));
  auto index = msgpack_read_variant_identifier(de, variants);
  // A failed identifier is returned as is; its error already describes the problem.
  if (!index) return index;
  auto unit = de.read_marker();
  if (!unit) return std::unexpected(std::move(unit.error()));
  // The entry's value must be nil; any other marker fails without its payload being read.
  if (unit->kind() != MsgpackMarkerKind::Null) return std::unexpected(MsgpackDecodeError::wrong_marker(*unit));
  return index;
}

MsgpackReadStatus msgpack_byte_array_from_bin(std::span<const std::uint8_t> bin, std::span<std::uint8_t> out) {
  // A shorter bin fails. A longer one is accepted, so a 40-byte bin fills a 32-byte array from its
  // first 32 bytes.
  if (bin.size() < out.size()) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, out.size()).ptr;
    return std::unexpected(
        msgpack_invalid_length(bin.size(), {"an array of length ", std::string_view(digits, end - digits)}));
  }
  // memcpy is skipped for N = 0, since the bin's data pointer may then be null.
  if (!out.empty()) std::memcpy(out.data(), bin.data(), out.size());
  return {};
}

MsgpackReadStatus msgpack_read_byte_array_into(MsgpackDeserializer& de, std::span<std::uint8_t> out) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, out.size()).ptr;
  const MsgpackExpected expecting{"an array of length ", std::string_view(digits, end - digits)};
  // Passing false means a map header is refused instead of being offered as a sequence form.
  auto head = msgpack_read_seq_head(de, expecting, /*accept_map=*/false);
  if (!head) return std::unexpected(std::move(head.error()));
  // The bin form returns without leave_container, as the record template's bin case also does.
  if (head->form == MsgpackSeqHead::Form::Bin) return msgpack_byte_array_from_bin(head->bin, out);
  std::uint32_t remaining = head->count;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Too few elements fail with the count read so far; for example, a 20-element array for 24
    // bytes reports invalid length 20.
    if (remaining == 0) return std::unexpected(msgpack_invalid_length(i, expecting));
    --remaining;
    // Each element must decode as a uint8, so values above 255 or non-integers fail here.
    auto byte = msgpack_read_uint8(de);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out[i] = *byte;
  }
  // Extra elements fail only after all N bytes are stored, and the error carries the expected
  // length N, not the count found.
  if (remaining != 0) {
    return std::unexpected(MsgpackDecodeError::incorrect_array_length(static_cast<std::uint32_t>(out.size())));
  }
  // This runs only when the element count matched exactly, closing the array as msgpack_read_list
  // does on its success path.
  de.leave_container();
  return {};
}

}  // namespace velvaroot
