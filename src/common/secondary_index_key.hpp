// Compound index keys: the order-preserving tuple key of one record's values for one field-index
// declaration.
//
// A key is one component per field, in field order, with nothing before, between or after them:
//
//   offset  width  meaning
//   0       1      class byte (CompoundTupleComponentClass)
//   1       2      payload length n, u16 big-endian
//   3       n      payload
//
//   class          byte  payload
//   Missing        0x01  empty: the record lacks the property
//   Null           0x02  empty
//   BoolFalse      0x03  empty
//   BoolTrue       0x04  empty
//   Numeric        0x10  24 bytes: the NumericRangeSortKey of the number
//   String         0x20  the UTF-8 bytes, at most 1024
//   Bytes          0x30  the raw bytes, at most 1024
//   EqualityHash   0x40  8 bytes: the equality digest, little-endian
//
// Keys compare as plain byte strings. Components are self-delimiting, so the key of leading fields is a byte
// prefix of every full key starting with those values; classes order by class byte; numeric components all
// have 24-byte payloads and so order by number. Texts order by length first and digests arbitrarily: only
// equality is meaningful for them. A whole key is at most 4096 bytes: when the components would exceed it,
// the longest raw texts are replaced by their digests, one at a time, until the key fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "common/property_value.hpp"

namespace velvaroot {

enum class CompoundTupleComponentClass : std::uint8_t {
  Missing = 0x01,
  Null = 0x02,
  BoolFalse = 0x03,
  BoolTrue = 0x04,
  Numeric = 0x10,
  String = 0x20,
  Bytes = 0x30,
  EqualityHash = 0x40,
};

inline constexpr std::size_t kCompoundMaxFields = 8;
inline constexpr std::size_t kCompoundMaxKeyBytes = 4096;
inline constexpr std::size_t kCompoundMaxScalarBytes = 1024;

// The view of a declaration that the encoder needs. `fields` is borrowed.
struct CompoundKeyDeclaration {
  std::span<const SecondaryIndexFieldManifest> fields;
  LabelId label_id = 0;
  std::uint8_t target_kind = 0;  // 0 node, 1 edge
};

// The value of one declared field of one record. Borrowed views: the record must outlive the value. A
// default-constructed value is an absent property. (The alternatives carry no default member initializers:
// the variant value-initializes its first one, and initializers in nested classes would make it
// non-default-constructible until the enclosing class is complete.)
// A Property field takes Property; node Id and edge Id/From/To take Unsigned; node Key takes Text; the
// weights take Float (the 32-bit weight widened exactly); the times take Signed.
struct CompoundFieldValue {
  struct Property {
    const PropValue* value;  // nullptr: the record has no such property
  };
  struct Text {
    std::string_view text;
  };
  struct Signed {
    std::int64_t value;
  };
  struct Unsigned {
    std::uint64_t value;
  };
  struct Float {
    double value;
  };
  using Variant = std::variant<Property, Text, Signed, Unsigned, Float>;
  Variant value;

  static CompoundFieldValue property(const PropValue* v) noexcept { return {Property{v}}; }
  static CompoundFieldValue text(std::string_view t) noexcept { return {Text{t}}; }
  static CompoundFieldValue signed_int(std::int64_t v) noexcept { return {Signed{v}}; }
  static CompoundFieldValue unsigned_int(std::uint64_t v) noexcept { return {Unsigned{v}}; }
  static CompoundFieldValue floating(double v) noexcept { return {Float{v}}; }
};

// The key of the values for the declaration's leading fields: as many components as the smaller of the
// value count and the field count (an empty list gives the empty key). InvalidOperation:
//   "compound secondary index unavailable: field count {} is outside 1..={}"
//   "compound secondary index unavailable: value for field ordinal {} is incompatible with declaration field"
//   "compound secondary index unavailable: encoded tuple length {} exceeds {} bytes"
// Equal field values (Int 1, UInt 1 and Float 1.0 included) give equal keys.
Result<std::vector<std::uint8_t>> encode_compound_index_key(const CompoundKeyDeclaration& declaration,
                                                            std::span<const CompoundFieldValue> values);

// Appends one component for the field at `ordinal`; `hash_text` asks for the digest form of a text or bytes
// value (range bounds of a query pass false). Fails only with the "incompatible" error above.
Status compound_key_field_value(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value,
                                bool hash_text, std::vector<std::uint8_t>& out);

// The 64-bit digest that an EqualityHash component carries for `value_bytes` (the canonical bytes of the
// value): it differs between declarations, labels, positions and fields even for one value.
std::uint64_t compound_equality_component_digest(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                                 const SecondaryIndexFieldManifest& field,
                                                 std::span<const std::uint8_t> value_bytes) noexcept;

// ---- Decoding stored keys ---------------------------------------------------------------------------

// One decoded component: its class and a view of its payload inside the key bytes.
struct CompoundTupleComponent {
  CompoundTupleComponentClass cls = CompoundTupleComponentClass::Missing;
  std::span<const std::uint8_t> payload;
};

// The class's name as messages print it ("Numeric", "EqualityHash", ...).
const char* compound_tuple_component_class_name(CompoundTupleComponentClass cls) noexcept;

// Splits and checks a stored key against the declaration's fields: one component per field, each with a
// known class, a payload of the class's size (numeric payloads canonical, strings UTF-8), a class the field
// accepts, and no byte after the last one. Appends the components to `out` (cleared first). Failures are
// CorruptRecord "compound secondary index unavailable: corrupt sidecar {detail}", the detail being one of
// the "compound tuple ..." texts or "numeric component is invalid: {}".
Status compound_tuple_decode(std::span<const std::uint8_t> key, std::span<const SecondaryIndexFieldManifest> fields,
                             std::vector<CompoundTupleComponent>& out);

// The reason recorded for a compound index that cannot be used: the trimmed text from the last
// "compound secondary index unavailable:" on, or that prefix, a space and the trimmed text when it is not
// there. Every place that records or compares such a reason (open, the index builder, read notices, the
// coordinator's notice keys) goes through this one function, so the same failure always has the same text.
std::string compound_unavailable_reason(std::string_view message);
// compound_unavailable_reason of the error's display text.
std::string compound_unavailable_reason_from_error(const EngineError& error);

}  // namespace velvaroot
