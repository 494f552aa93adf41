// MessagePack form of property values and property maps, and the canonical value key.
//
// A value is written tagged with its variant name (variants in PropKind order):
//
//   | variant | bytes                                                                            |
//   |---------|----------------------------------------------------------------------------------|
//   | Null    | a4 "Null" (the bare name, no map around it)                                      |
//   | Bool    | 81 a4 "Bool" c2/c3                                                               |
//   | Int     | 81 a3 "Int", shortest integer form (negatives signed, the rest unsigned)         |
//   | UInt    | 81 a4 "UInt", shortest unsigned form                                             |
//   | Float   | 81 a5 "Float" cb, 8 bytes of the bit pattern big-endian (NaN, inf, -0.0 as is)   |
//   | String  | 81 a6 "String", str                                                              |
//   | Bytes   | 81 a5 "Bytes", array header, each byte as an unsigned integer (never bin)        |
//   | Array   | 81 a5 "Array", array header, each element in this form                           |
//   | Map     | 81 a3 "Map", then the property map form                                          |
//
// Property map form: a map header with the entry count, then per entry in ascending byte order of keys the
// key as str and the value in the form above; the empty map is 80. Equal maps give identical bytes
// whatever order they were built in.
//
// Nesting: a reader takes one unit of its budget of 1024 per array or map (the one-entry map around a
// variant excepted), so at most 1023 can be open at once: a property map holds values of at most 1022
// nested Array/Map levels, a Bytes payload counting as one more. The writers refuse anything deeper with
// DepthLimitExceeded rather than store bytes that could never be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/msgpack_reader.hpp"
#include "common/msgpack_writer.hpp"
#include "common/property_value.hpp"

namespace velvaroot {

// ---- Writing ---------------------------------------------------------------------------------------
// PropValue::serialize_msgpack (property_value.hpp) appends one value in the form above. Both writers fail
// only with the serializer's errors: InvalidValueWrite (the buffer could not grow), DepthLimitExceeded,
// LengthOutOfRange. After a failure the buffer holds a partial encoding that the caller discards.

// Appends the property map form.
MsgpackWriteResult prop_map_to_msgpack(const PropMap& map, MsgpackSerializer& ser);

// Appends the property map form to `out` with a fresh serializer; a refusal is the engine's
// SerializationError with the writer's text, and `out` is then restored to its previous length.
Status prop_map_encode_msgpack(const PropMap& map, std::vector<std::uint8_t>& out);

// ---- Canonical value key ---------------------------------------------------------------------------

// The key under which semantically equal values meet: 22 bytes for a finite Int, UInt or Float (01, the
// sign class, the binary exponent as a signed 32-bit and the odd significand as an unsigned 128-bit
// integer, both big-endian), so Int 1, UInt 1 and Float 1.0 share one key, as do 0 and -0.0; 02 and the
// value's MessagePack form for everything else (numbers inside arrays and maps keep their variant, NaN and
// infinities their bits). Never fails and has no nesting limit, since the key is never read back; running
// out of memory is an internal fault.
std::vector<std::uint8_t> prop_value_canonical_key(const PropValue& value);

// Appends the same key to `out` (for callers that build compound keys in one buffer).
void append_prop_value_canonical_key(const PropValue& value, std::vector<std::uint8_t>& out);

// ---- Reading ---------------------------------------------------------------------------------------
// PropValue::deserialize_msgpack reads one value. Besides the written form it accepts: a variant named by
// its position (an unsigned integer 0..8) or as bin; {"Null": nil}; for Int and UInt any integer form in
// range; for Float a 32-bit float (widened, sign kept) or any integer (to the nearest double); for String a
// bin holding UTF-8; for Bytes a bin; for Array an empty bin. Readers do not require the input to end after
// the value. The callers of the map readers build the deserializer over the property bytes alone, so that
// the nesting budget is a fresh 1024.

// Reads a whole property map ("a map"). A key that occurs again replaces the earlier value; keys out of
// order are accepted and sorted.
MsgpackReadResult<PropMap> prop_map_from_msgpack(MsgpackDeserializer& de);

// Reads a property map from `bytes` with a fresh deserializer; bytes after the map are ignored.
MsgpackReadResult<PropMap> prop_map_decode_msgpack(std::span<const std::uint8_t> bytes);

// Looks up one property of an encoded property map ("a node property map"), decoding only the wanted
// value: every key is read and compared without allocating, other values are skipped unread (so a broken
// string inside them goes unnoticed). When the key repeats, the last occurrence wins. nullopt when absent.
MsgpackReadResult<std::optional<PropValue>> prop_map_msgpack_get(MsgpackDeserializer& de, std::string_view wanted_key);

// Reads only the entries whose keys are in `wanted` ("a property map"); the other values are skipped.
MsgpackReadResult<PropMap> prop_map_msgpack_project(MsgpackDeserializer& de, std::span<const std::string_view> wanted);

// The same projection without building a map: `values[i]` gets the value of `wanted[i]` (the last
// occurrence of a repeated key), or none when the map lacks it. Nothing is allocated beyond what the wanted
// values themselves hold, so a scan can reuse one `values` buffer for every record. `values` must be as
// long as `wanted`.
MsgpackReadResult<void> prop_map_msgpack_pick(MsgpackDeserializer& de, std::span<const std::string_view> wanted,
                                              std::span<std::optional<PropValue>> values);

}  // namespace velvaroot
