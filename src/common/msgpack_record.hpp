// Typed MessagePack decoding and encoding of wire records: records with named fields, lists, fixed 24- and
// 32-byte arrays, optional values and unit enums, built on msgpack_reader.hpp and msgpack_writer.hpp.
//
// A wire record type opts in with a traits specialization naming its fields in declaration order:
//
//   struct RangeBucket { std::array<std::uint8_t, 24> upper_key; std::uint64_t count; };
//   template <> struct MsgpackRecordTraits<RangeBucket> {
//     static constexpr std::string_view kName = "RangeBucket";
//     static constexpr auto kFields = std::tuple{msgpack_field("upper_key", &RangeBucket::upper_key),
//                                                msgpack_field("count", &RangeBucket::count)};
//   };
//
// and a unit enum (variants numbered from 0 in position order) with
//
//   template <> struct MsgpackEnumTraits<PlannerStatsDirection> {
//     static constexpr std::string_view kName = "PlannerStatsDirection";
//     static constexpr std::array<std::string_view, 2> kVariants{"Outgoing", "Incoming"};
//   };
//
// Field types may be: std::uint8_t/16/32/64, std::int64_t, bool, double, std::string, std::optional<T>,
// std::vector<T>, std::array<std::uint8_t, N>, other records and unit enums.
//
// Written form (msgpack_write_value): a record is an array of its field values in declaration order without
// names, a list an array with its exact count, a byte array an array of small unsigned integers, an absent
// optional nil, a unit enum its variant name.
//
// Accepted forms (msgpack_read_value), besides the written one:
//   - record: a map from field identifiers (field name as str or bin, compared bytewise and case-sensitively,
//     or the field's position as an unsigned integer) to values, in any order; unknown keys and their values
//     are skipped, a known key twice is "duplicate field `{}`", the first missing non-optional field in
//     declaration order is "missing field `{}`" (a missing optional field is absent); or a bin whose bytes
//     are the field values (integer fields only);
//   - list: a bin, one element per byte (integer elements only);
//   - byte array: a bin of at least N bytes, the first N taken;
//   - unit enum: the variant position as an unsigned integer, the name as bin, or a one-entry map from the
//     variant identifier to nil.
// Arrays with fewer elements than a record has fields fail with "invalid length {}, expected struct Name
// with N elements"; more fail with IncorrectArrayLength(N). No reader takes type information from the
// data; a decoded value owns all its memory, and a failed read releases whatever it had built.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/msgpack_reader.hpp"
#include "common/msgpack_writer.hpp"

namespace velvaroot {

// A list never reserves more than this many bytes of elements because of an announced count, nor more
// elements than input bytes are left; beyond that the list grows only as elements actually arrive, so a
// forged count costs nothing.
inline constexpr std::size_t kMsgpackMaxListReserveBytes = std::size_t{1} << 20;

// Specialize for each wire record: kName and kFields (a tuple of msgpack_field, declaration order).
template <class R>
struct MsgpackRecordTraits;
// Specialize for each unit enum: kName and kVariants (std::array of names, position order).
template <class E>
struct MsgpackEnumTraits;

template <class R, class M>
struct MsgpackField {
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr MsgpackField<R, M> msgpack_field(std::string_view name, M R::*member) {
  return {name, member};
}

template <class R>
concept MsgpackRecordType = requires {
  MsgpackRecordTraits<R>::kName;
  MsgpackRecordTraits<R>::kFields;
};
template <class E>
concept MsgpackUnitEnumType = std::is_enum_v<E> && requires {
  MsgpackEnumTraits<E>::kName;
  MsgpackEnumTraits<E>::kVariants;
};

// ---- Non-template cores (msgpack_record.cpp) -------------------------------------------------------

// A field identifier of a record whose field names are `names`: the field's index, or names.size() for a
// key that names no field (its value is to be skipped). Unsigned keys at or above the field count are
// unknown; signed-encoded keys, nil, booleans, floats, arrays, maps and ext values fail with
// "invalid type: ..., expected field identifier". A str key that is not UTF-8 is compared as bytes.
MsgpackReadResult<std::size_t> msgpack_read_field_identifier(MsgpackDeserializer& de,
                                                             std::span<const std::string_view> names);
// The variant named by the next value: its name as str or bin, or its position as an unsigned integer.
MsgpackReadResult<std::size_t> msgpack_read_variant_identifier(MsgpackDeserializer& de,
                                                               std::span<const std::string_view> variants);
// A unit enum: a variant identifier, or a one-entry map from one to nil (which takes no nesting budget).
MsgpackReadResult<std::size_t> msgpack_read_unit_enum(MsgpackDeserializer& de,
                                                      std::span<const std::string_view> variants);
// A fixed byte array of out.size() bytes ("an array of length N"), filled in place without allocation.
MsgpackReadStatus msgpack_read_byte_array_into(MsgpackDeserializer& de, std::span<std::uint8_t> out);
// The bin form of a fixed byte array: at least out.size() bytes, the first out.size() taken.
MsgpackReadStatus msgpack_byte_array_from_bin(std::span<const std::uint8_t> bin, std::span<std::uint8_t> out);

// Messages of record decoding.
MsgpackDecodeError msgpack_record_invalid_length(std::size_t found, std::string_view record_name,
                                                 std::size_t field_count);
MsgpackDecodeError msgpack_duplicate_field(std::string_view name);
MsgpackDecodeError msgpack_missing_field(std::string_view name);
MsgpackDecodeError msgpack_byte_array_refuses_byte(std::uint8_t byte, std::size_t size);

// ---- Codecs ----------------------------------------------------------------------------------------
// MsgpackCodec<T> reads, writes and (for a bin read as a sequence) takes one byte as a T.

template <class T>
struct MsgpackCodec;

template <class T>
MsgpackReadResult<T> msgpack_read_value(MsgpackDeserializer& de) {
  return MsgpackCodec<T>::read(de);
}
template <class T>
MsgpackWriteResult msgpack_write_value(MsgpackSerializer& ser, const T& value) {
  return MsgpackCodec<T>::write(ser, value);
}
// Reads one top-level T from `bytes`; bytes after it are ignored.
template <class T>
MsgpackReadResult<T> msgpack_decode(std::span<const std::uint8_t> bytes) {
  MsgpackDeserializer de(bytes);
  return MsgpackCodec<T>::read(de);
}

namespace msgpack_detail {

template <class T, auto Visit, auto Write, class Wire>
struct IntegerCodec {
  static MsgpackReadResult<T> read(MsgpackDeserializer& de) {
    auto marker = de.read_marker();
    if (!marker) return std::unexpected(std::move(marker.error()));
    return Visit(de, *marker);
  }
  static MsgpackReadResult<T> from_byte(std::uint8_t byte) { return static_cast<T>(byte); }
  static MsgpackWriteResult write(MsgpackSerializer& ser, T value) { return Write(ser, static_cast<Wire>(value)); }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace msgpack_detail

template <>
struct MsgpackCodec<std::uint8_t>
    : msgpack_detail::IntegerCodec<std::uint8_t, &msgpack_visit_uint8, &msgpack_try_write_uint, std::uint64_t> {};
template <>
struct MsgpackCodec<std::uint16_t>
    : msgpack_detail::IntegerCodec<std::uint16_t, &msgpack_visit_uint16, &msgpack_try_write_uint, std::uint64_t> {};
template <>
struct MsgpackCodec<std::uint32_t>
    : msgpack_detail::IntegerCodec<std::uint32_t, &msgpack_visit_uint32, &msgpack_try_write_uint, std::uint64_t> {};
template <>
struct MsgpackCodec<std::uint64_t>
    : msgpack_detail::IntegerCodec<std::uint64_t, &msgpack_visit_uint64, &msgpack_try_write_uint, std::uint64_t> {};
template <>
struct MsgpackCodec<std::int64_t>
    : msgpack_detail::IntegerCodec<std::int64_t, &msgpack_visit_int64, &msgpack_try_write_sint, std::int64_t> {};

template <>
struct MsgpackCodec<double> {
  static MsgpackReadResult<double> read(MsgpackDeserializer& de) { return msgpack_read_f64(de); }
  static MsgpackReadResult<double> from_byte(std::uint8_t byte) { return static_cast<double>(byte); }
  static MsgpackWriteResult write(MsgpackSerializer& ser, double value) { return msgpack_try_write_f64(ser, value); }
};

template <>
struct MsgpackCodec<bool> {
  static MsgpackReadResult<bool> read(MsgpackDeserializer& de) { return msgpack_read_bool(de); }
  static MsgpackReadResult<bool> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"a boolean", {}}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, bool value) { return msgpack_try_write_bool(ser, value); }
};

template <>
struct MsgpackCodec<std::string> {
  static MsgpackReadResult<std::string> read(MsgpackDeserializer& de) { return msgpack_read_string(de); }
  static MsgpackReadResult<std::string> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"a string", {}}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, const std::string& value) {
    return msgpack_try_write_str(ser, value);
  }
};

template <class T>
struct MsgpackCodec<std::optional<T>> {
  static MsgpackReadResult<std::optional<T>> read(MsgpackDeserializer& de) {
    return msgpack_read_option(de, [](MsgpackDeserializer& inner) { return MsgpackCodec<T>::read(inner); });
  }
  static MsgpackReadResult<std::optional<T>> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"option", {}}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, const std::optional<T>& value) {
    return value ? MsgpackCodec<T>::write(ser, *value) : msgpack_try_write_nil(ser);
  }
};

// ---- Lists -----------------------------------------------------------------------------------------

// A list from a bin payload, one element per byte, each offered to the element target as an integer.
template <class T>
MsgpackReadResult<std::vector<T>> msgpack_bytes_seq_visit_list(std::span<const std::uint8_t> bin) {
  std::vector<T> out;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    out.assign(bin.begin(), bin.end());  // the payload is part of the input, so its size is bounded by it
  } else {
    out.reserve(std::min(bin.size(), kMsgpackMaxListReserveBytes / sizeof(T)));
    for (std::uint8_t byte : bin) {
      auto element = MsgpackCodec<T>::from_byte(byte);
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
  }
  return out;
}

// A list ("a sequence"): an array of elements, or a bin (above).
template <class T>
MsgpackReadResult<std::vector<T>> msgpack_read_list(MsgpackDeserializer& de) {
  auto head = msgpack_read_seq_head(de, {"a sequence", {}}, /*accept_map=*/false);
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->form == MsgpackSeqHead::Form::Bin) return msgpack_bytes_seq_visit_list<T>(head->bin);
  std::vector<T> out;
  // Every element takes at least one input byte, so the bytes left bound what can really arrive.
  out.reserve(std::min({std::size_t{head->count}, de.rest().size(), kMsgpackMaxListReserveBytes / sizeof(T)}));
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto element = MsgpackCodec<T>::read(de);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  de.leave_container();
  return out;
}

template <class T>
struct MsgpackCodec<std::vector<T>> {
  static MsgpackReadResult<std::vector<T>> read(MsgpackDeserializer& de) { return msgpack_read_list<T>(de); }
  static MsgpackReadResult<std::vector<T>> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"a sequence", {}}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, const std::vector<T>& value) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return msgpack_try_write_byte_seq(ser, value);
    } else {
      return msgpack_try_write_field_record_seq(ser, std::span<const T>(value), [](MsgpackSerializer& s, const T& e) {
        return MsgpackCodec<T>::write(s, e);
      });
    }
  }
};

// ---- Fixed byte arrays -----------------------------------------------------------------------------

template <std::size_t N>
struct MsgpackCodec<std::array<std::uint8_t, N>> {
  static MsgpackReadResult<std::array<std::uint8_t, N>> read(MsgpackDeserializer& de) {
    std::array<std::uint8_t, N> out{};
    if (auto filled = msgpack_read_byte_array_into(de, out); !filled) return std::unexpected(std::move(filled.error()));
    return out;
  }
  static MsgpackReadResult<std::array<std::uint8_t, N>> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_byte_array_refuses_byte(byte, N));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, const std::array<std::uint8_t, N>& value) {
    return msgpack_try_write_byte_seq(ser, value);
  }
};

using MsgpackByteArray24 = std::array<std::uint8_t, 24>;
using MsgpackByteArray32 = std::array<std::uint8_t, 32>;

inline MsgpackReadResult<MsgpackByteArray32> msgpack_read_byte_array32(MsgpackDeserializer& de) {
  return MsgpackCodec<MsgpackByteArray32>::read(de);
}

// ---- Unit enums ------------------------------------------------------------------------------------

template <MsgpackUnitEnumType E>
struct MsgpackCodec<E> {
  using Traits = MsgpackEnumTraits<E>;
  static MsgpackReadResult<E> read(MsgpackDeserializer& de) {
    auto index = msgpack_read_unit_enum(de, Traits::kVariants);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static MsgpackReadResult<E> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"enum ", Traits::kName}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, E value) {
    const auto index = static_cast<std::size_t>(value);
    if (index >= Traits::kVariants.size()) internal_fault("unit enum value outside its variant table");
    return msgpack_try_write_str(ser, Traits::kVariants[index]);
  }
};

// ---- Records ---------------------------------------------------------------------------------------

// The element cursor over an array: the deserializer and the elements not yet read.
struct MsgpackSeqAccess {
  MsgpackDeserializer& de;
  std::uint32_t remaining;

  // End of sequence (nullopt), or the next element read with T's reader.
  template <class T>
  MsgpackReadResult<std::optional<T>> next() {
    if (remaining == 0) return std::optional<T>{};
    --remaining;
    auto element = MsgpackCodec<T>::read(de);
    if (!element) return std::unexpected(std::move(element.error()));
    return std::optional<T>(std::move(*element));
  }
};

// The element cursor over a bin payload read as a sequence: each element is the next byte, offered to the
// element's target as an unsigned integer.
struct MsgpackBytesSeqAccess {
  std::span<const std::uint8_t> bytes;
  std::size_t handed_out = 0;

  template <class T>
  MsgpackReadResult<std::optional<T>> next() {
    if (handed_out == bytes.size()) return std::optional<T>{};
    auto element = MsgpackCodec<T>::from_byte(bytes[handed_out++]);
    if (!element) return std::unexpected(std::move(element.error()));
    return std::optional<T>(std::move(*element));
  }
};

// The entry cursor over a map: the deserializer and the entries whose key has not yet been read.
struct MsgpackMapAccess {
  MsgpackDeserializer& de;
  std::uint32_t remaining;
};

namespace msgpack_detail {

template <class R>
using FieldsOf = std::remove_cvref_t<decltype(MsgpackRecordTraits<R>::kFields)>;
template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<FieldsOf<R>>;

template <class R, std::size_t I>
using FieldType =
    std::remove_cvref_t<decltype(std::declval<R&>().*(std::get<I>(MsgpackRecordTraits<R>::kFields).member))>;

template <class R>
inline constexpr auto kFieldNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(MsgpackRecordTraits<R>::kFields).name...};
}(std::make_index_sequence<kFieldCount<R>>{});

template <class R>
inline constexpr auto kFieldOptional = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{kIsOptional<FieldType<R, I>>...};
}(std::make_index_sequence<kFieldCount<R>>{});

template <class R, std::size_t I>
MsgpackReadStatus read_field(MsgpackDeserializer& de, R& record) {
  using F = FieldType<R, I>;
  auto value = MsgpackCodec<F>::read(de);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*(std::get<I>(MsgpackRecordTraits<R>::kFields).member) = std::move(*value);
  return {};
}

template <class R, std::size_t I>
MsgpackReadStatus field_from_byte(std::uint8_t byte, R& record) {
  using F = FieldType<R, I>;
  auto value = MsgpackCodec<F>::from_byte(byte);
  if (!value) return std::unexpected(std::move(value.error()));
  record.*(std::get<I>(MsgpackRecordTraits<R>::kFields).member) = std::move(*value);
  return {};
}

// Reads the field at a position known only at run time (map form).
template <class R, std::size_t... I>
MsgpackReadStatus read_field_at(MsgpackDeserializer& de, R& record, std::size_t index, std::index_sequence<I...>) {
  MsgpackReadStatus status;
  ((index == I ? (status = read_field<R, I>(de, record), true) : false) || ...);
  return status;
}

template <class R, std::size_t... I>
MsgpackReadResult<R> read_record(MsgpackDeserializer& de, std::index_sequence<I...> fields) {
  using Traits = MsgpackRecordTraits<R>;
  constexpr std::size_t kN = sizeof...(I);
  static_assert(kN <= 64, "a wire record has at most 64 fields");

  auto head = msgpack_read_seq_head(de, {"struct ", Traits::kName}, /*accept_map=*/true);
  if (!head) return std::unexpected(std::move(head.error()));
  R record{};
  MsgpackReadStatus status;
  switch (head->form) {
    case MsgpackSeqHead::Form::Array: {
      MsgpackSeqAccess seq{de, head->count};
      // The array form never leaves a field out, optional or not.
      const bool ok = ((seq.remaining == 0
                            ? (status = std::unexpected(msgpack_record_invalid_length(I, Traits::kName, kN)), false)
                            : (--seq.remaining, (status = read_field<R, I>(de, record)).has_value())) &&
                       ...);
      if (!ok) return std::unexpected(std::move(status.error()));
      if (seq.remaining != 0) return std::unexpected(MsgpackDecodeError::incorrect_array_length(kN));
      de.leave_container();
      return record;
    }
    case MsgpackSeqHead::Form::Bin: {
      const std::span<const std::uint8_t> bin = head->bin;
      const bool ok =
          ((I >= bin.size()
                ? (status = std::unexpected(msgpack_record_invalid_length(bin.size(), Traits::kName, kN)), false)
                : (status = field_from_byte<R, I>(bin[I], record)).has_value()) &&
           ...);
      if (!ok) return std::unexpected(std::move(status.error()));
      return record;
    }
    case MsgpackSeqHead::Form::Map: {
      MsgpackMapAccess map{de, head->count};
      std::uint64_t seen = 0;
      while (map.remaining != 0) {
        --map.remaining;
        auto index = msgpack_read_field_identifier(de, kFieldNames<R>);
        if (!index) return std::unexpected(std::move(index.error()));
        if (*index >= kN) {
          if (auto skipped = msgpack_skip_value(de); !skipped) return std::unexpected(std::move(skipped.error()));
          continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << *index;
        if (seen & bit) return std::unexpected(msgpack_duplicate_field(kFieldNames<R>[*index]));
        status = read_field_at(de, record, *index, fields);
        if (!status) return std::unexpected(std::move(status.error()));
        seen |= bit;
      }
      for (std::size_t i = 0; i < kN; ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && !kFieldOptional<R>[i]) {
          return std::unexpected(msgpack_missing_field(kFieldNames<R>[i]));
        }
      }
      de.leave_container();
      return record;
    }
  }
  internal_fault("unknown MessagePack sequence form");
}

template <class R, std::size_t... I>
MsgpackWriteResult write_record(MsgpackSerializer& ser, const R& record, std::index_sequence<I...>) {
  if (auto header = msgpack_begin_array(ser, sizeof...(I)); !header) return header;
  MsgpackWriteResult status;
  const bool ok = ((status = msgpack_write_value(ser, record.*(std::get<I>(MsgpackRecordTraits<R>::kFields).member)))
                       .has_value() &&
                   ...);
  if (!ok) return status;
  msgpack_end_container(ser);
  return {};
}

}  // namespace msgpack_detail

// A record ("struct Name"): an array of its fields in declaration order, a map keyed by field identifiers,
// or a bin of field bytes.
template <MsgpackRecordType R>
MsgpackReadResult<R> msgpack_read_record(MsgpackDeserializer& de) {
  return msgpack_detail::read_record<R>(de, std::make_index_sequence<msgpack_detail::kFieldCount<R>>{});
}
// A record as an array of its field values in declaration order.
template <MsgpackRecordType R>
MsgpackWriteResult msgpack_write_record(MsgpackSerializer& ser, const R& record) {
  return msgpack_detail::write_record(ser, record, std::make_index_sequence<msgpack_detail::kFieldCount<R>>{});
}

template <MsgpackRecordType R>
struct MsgpackCodec<R> {
  static MsgpackReadResult<R> read(MsgpackDeserializer& de) { return msgpack_read_record<R>(de); }
  static MsgpackReadResult<R> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"struct ", MsgpackRecordTraits<R>::kName}));
  }
  static MsgpackWriteResult write(MsgpackSerializer& ser, const R& value) { return msgpack_write_record(ser, value); }
};

}  // namespace velvaroot
