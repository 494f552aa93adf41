/*
 * Encodes and decodes compound secondary index keys. A key is a series of components, one per
 * declared field, each written as a class byte, a big-endian 16-bit payload length and the
 * payload. encode_component chooses the class from the field's value: an empty marker, a numeric
 * sort key, raw string or byte text, or a 64-bit digest. encode_compound_index_key joins the
 * components and, while the key is over kCompoundMaxKeyBytes, turns the longest raw text into a
 * digest and encodes everything again. compound_tuple_decode checks a stored key against the
 * declaration's fields, and compound_unavailable_reason gives error text one shared prefix.
 */
#include "common/secondary_index_key.hpp"

#include <array>
#include <cmath>
#include <string>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/fnv1a.hpp"
#include "common/msgpack_reader.hpp"
#include "common/msgpack_property.hpp"
#include "common/numeric_range_key.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {
namespace {

// This text is hashed first into every component digest, so changing it changes every stored
// digest.
constexpr std::string_view kDigestDomain = "compound-equality-component-v1";

EngineError incompatible(std::size_t ordinal) {
  return EngineError::invalid_operation(fmt::format(
      "compound secondary index unavailable: value for field ordinal {} is incompatible with declaration field",
      ordinal));
}

// The 3-byte header that compound_tuple_decode reads back; len is cut to 16 bits, so callers keep
// payloads within that width.
void put_header(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(cls));
  append_be(out, static_cast<std::uint16_t>(len));
}

// Used for the classes whose meaning is the class byte alone (Missing, Null and the two bools).
void put_empty(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls) { put_header(out, cls, 0); }

void put_numeric(std::vector<std::uint8_t>& out, const NumericRangeSortKey& key) {
  put_header(out, CompoundTupleComponentClass::Numeric, NumericRangeSortKey::kSize);
  out.insert(out.end(), key.bytes().begin(), key.bytes().end());
}

// 3 header bytes plus the 8 digest bytes make the 11-byte digest component that
// encode_compound_index_key counts on.
void put_digest(std::vector<std::uint8_t>& out, std::uint64_t digest) {
  put_header(out, CompoundTupleComponentClass::EqualityHash, 8);
  append_u64(out, digest);
}

void put_raw(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls, const std::uint8_t* data,
             std::size_t len) {
  put_header(out, cls, len);
  out.insert(out.end(), data, data + len);
}

// Which value kind each field takes (see CompoundFieldValue).
std::size_t expected_value_index(const SecondaryIndexFieldManifest& field) noexcept {
  using V = CompoundFieldValue::Variant;
  // These indices must match the order of CompoundFieldValue::Variant's alternatives; the
  // static_assert pins only the Text position.
  constexpr std::size_t kProperty = 0, kText = 1, kSigned = 2, kUnsigned = 3, kFloat = 4;
  static_assert(std::is_same_v<std::variant_alternative_t<kText, V>, CompoundFieldValue::Text>);
  // A property field takes the Property alternative whatever value the property holds.
  if (std::holds_alternative<SecondaryIndexFieldManifest::Property>(field.field)) return kProperty;
  if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    switch (n->field) {
      case NodeMetadataField::Id: return kUnsigned;
      case NodeMetadataField::Key: return kText;
      case NodeMetadataField::Weight: return kFloat;
      case NodeMetadataField::CreatedAt:
      case NodeMetadataField::UpdatedAt: return kSigned;
    }
    // Reached only for a NodeMetadataField value outside the listed enumerators.
    return kSigned;
  }
  // The remaining alternative is EdgeMetadata: ids and endpoints are unsigned, weight is a float,
  // and every other edge field is signed.
  switch (std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field).field) {
    case EdgeMetadataField::Id:
    case EdgeMetadataField::From:
    case EdgeMetadataField::To: return kUnsigned;
    case EdgeMetadataField::Weight: return kFloat;
    default: return kSigned;
  }
}

// Tells the outer loop whether a component went out as raw String or Bytes, and the payload
// length, so it can choose which one to turn into a digest.
struct ComponentInfo {
  bool raw_text = false;
  std::size_t raw_len = 0;
};

// Appends one component to `out`. hash_text forces a digest even for text short enough to store
// raw. info is reset first, so a digest pass leaves raw_text false.
Status encode_component(const CompoundKeyDeclaration& decl, std::size_t ordinal,
                        const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value, bool hash_text,
                        std::vector<std::uint8_t>& out, ComponentInfo& info) {
  info = {};
  // A value of the wrong alternative for the field is refused before any byte is appended.
  if (value.value.index() != expected_value_index(field)) return fail(incompatible(ordinal));
  // The digest covers the declaration, ordinal and field as well as the value's canonical bytes,
  // so one value hashes differently in different positions or indexes.
  auto digest_of_value = [&](const PropValue& v) {
    const std::vector<std::uint8_t> canonical = prop_value_canonical_key(v);
    put_digest(out, compound_equality_component_digest(decl, ordinal, field, canonical));
  };

  if (const auto* p = std::get_if<CompoundFieldValue::Property>(&value.value)) {
    // A null pointer means the property is absent (Missing), which is kept apart from a stored
    // Null value.
    if (p->value == nullptr) {
      put_empty(out, CompoundTupleComponentClass::Missing);
      return {};
    }
    const PropValue& v = *p->value;
    switch (v.kind()) {
      case PropKind::Null: put_empty(out, CompoundTupleComponentClass::Null); return {};
      case PropKind::Bool:
        put_empty(out, v.as_bool() ? CompoundTupleComponentClass::BoolTrue : CompoundTupleComponentClass::BoolFalse);
        return {};
      case PropKind::Int:
      case PropKind::UInt:
      case PropKind::Float:
        if (auto key = NumericRangeSortKey::encode(v)) {
          put_numeric(out, *key);
        } else {
          digest_of_value(v);  // NaN and the infinities have no place in the numeric order
        }
        return {};
      case PropKind::String:
      case PropKind::Bytes: {
        const bool is_text = v.kind() == PropKind::String;
        // Strings and bytes share one layout; only the class byte tells them apart.
        const auto* data = is_text ? reinterpret_cast<const std::uint8_t*>(v.as_string().data()) : v.as_bytes().data();
        const std::size_t len = is_text ? v.as_string().size() : v.as_bytes().size();
        // Raw storage is limited to kCompoundMaxScalarBytes, the same limit compound_tuple_decode
        // enforces on String and Bytes payloads; longer or forced text becomes a digest.
        if (len <= kCompoundMaxScalarBytes && !hash_text) {
          put_raw(out, is_text ? CompoundTupleComponentClass::String : CompoundTupleComponentClass::Bytes, data, len);
          info = {true, len};
        } else {
          digest_of_value(v);
        }
        return {};
      }
      case PropKind::Array:
      case PropKind::Map: digest_of_value(v); return {};
    }
    return {};
  }
  if (const auto* t = std::get_if<CompoundFieldValue::Text>(&value.value)) {
    if (t->text.size() <= kCompoundMaxScalarBytes && !hash_text) {
      put_raw(out, CompoundTupleComponentClass::String, reinterpret_cast<const std::uint8_t*>(t->text.data()),
              t->text.size());
      info = {true, t->text.size()};
    } else {
      // Wrapping the text as a string PropValue gives it the canonical bytes a String property
      // with that text would have.
      digest_of_value(PropValue::string(std::string(t->text)));
    }
    return {};
  }
  // Signed and unsigned metadata are always finite, so they always get a numeric key through their
  // exact form.
  if (const auto* s = std::get_if<CompoundFieldValue::Signed>(&value.value)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_int(s->value)));
    return {};
  }
  if (const auto* u = std::get_if<CompoundFieldValue::Unsigned>(&value.value)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_uint(u->value)));
    return {};
  }
  // Float is the only alternative left. A non-finite weight is hashed just as a non-finite Float
  // property is, which is why field_accepts lets weights be EqualityHash.
  const double x = std::get<CompoundFieldValue::Float>(value.value).value;
  if (std::isfinite(x)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_float(x)));
  } else {
    digest_of_value(PropValue::floating(x));
  }
  return {};
}

}  // namespace

// Encodes a single component with no key-length budget; the raw-text info is thrown away.
Status compound_key_field_value(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value,
                                bool hash_text, std::vector<std::uint8_t>& out) {
  ComponentInfo info;
  return encode_component(declaration, ordinal, field, value, hash_text, out, info);
}

// FNV-1a 64 over the domain text, then fixed-width little-endian fields in this order: target kind
// + 1 (1 byte), label id (4), field count and ordinal cut to 16 bits (2 each), field variant index
// + 1 (1), the name length (8) and the name, then the value's own hash (8), its length (8) and its
// bytes. Because the name length is written before the name, the name and value boundary cannot
// shift between inputs.
std::uint64_t compound_equality_component_digest(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                                 const SecondaryIndexFieldManifest& field,
                                                 std::span<const std::uint8_t> value_bytes) noexcept {
  std::uint64_t h = fnv1a64_update(kFnv1a64OffsetBasis, kDigestDomain);
  auto put_le = [&h](std::uint64_t v, unsigned width) {
    std::uint8_t bytes[8];
    store_le_width(bytes, v, width);
    h = fnv1a64_update(h, std::span<const std::uint8_t>(bytes, width));
  };
  put_le(static_cast<std::uint64_t>(declaration.target_kind) + 1, 1);
  put_le(declaration.label_id, 4);
  put_le(declaration.fields.size() & 0xffff, 2);
  put_le(ordinal & 0xffff, 2);
  put_le(field.field.index() + 1, 1);
  std::string_view name;
  if (const auto* p = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field)) {
    name = p->key;
  } else if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    name = node_metadata_field_name(n->field);
  } else {
    name = edge_metadata_field_name(std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field).field);
  }
  put_le(name.size(), 8);
  h = fnv1a64_update(h, name);
  put_le(fnv1a64(value_bytes), 8);
  put_le(value_bytes.size(), 8);
  return fnv1a64_update(h, value_bytes);
}

Result<std::vector<std::uint8_t>> encode_compound_index_key(const CompoundKeyDeclaration& declaration,
                                                            std::span<const CompoundFieldValue> values) {
  const std::size_t field_count = declaration.fields.size();
  // Checked before anything is encoded so that the fixed arrays of kCompoundMaxFields below always
  // cover every position.
  if (field_count == 0 || field_count > kCompoundMaxFields) {
    return fail(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: field count {} is outside 1..={}", field_count, kCompoundMaxFields)));
  }
  // Values beyond the declared fields are ignored, and fewer values encode only the first k
  // components.
  const std::size_t k = std::min(values.size(), field_count);
  // All flags start false, so the first pass stores every short text raw.
  std::array<bool, kCompoundMaxFields> hash_text{};
  std::array<ComponentInfo, kCompoundMaxFields> info{};
  std::vector<std::uint8_t> out;
  out.reserve(32 * k + 16);  // room for k numeric components (27 bytes each) without regrowing
  // Each pass turns one more raw text into an 11-byte digest, so at most k + 1 passes run.
  for (;;) {
    // Each pass re-encodes every component from scratch with the current flags.
    out.clear();
    for (std::size_t i = 0; i < k; ++i) {
      if (auto st = encode_component(declaration, i, declaration.fields[i], values[i], hash_text[i], out, info[i]);
          !st) {
        return fail(std::move(st.error()));
      }
    }
    if (out.size() <= kCompoundMaxKeyBytes) return out;
    // kCompoundMaxFields serves as a "none found" marker, since no valid position reaches it.
    std::size_t longest = kCompoundMaxFields;
    for (std::size_t i = 0; i < k; ++i) {
      // `>=` lets the later position win a tie.
      if (info[i].raw_text && (longest == kCompoundMaxFields || info[i].raw_len >= info[longest].raw_len)) {
        longest = i;
      }
    }
    // Nothing raw is left to shrink (only numbers, digests and markers), so the key cannot be made
    // to fit.
    if (longest == kCompoundMaxFields) {
      return fail(EngineError::invalid_operation(
          fmt::format("compound secondary index unavailable: encoded tuple length {} exceeds {} bytes", out.size(),
                      kCompoundMaxKeyBytes)));
    }
    // Example: raw strings of 100, 300 and 300 bytes at positions 0 to 2 are too long together.
    // The next pass hashes position 2 (the tie goes to the later one). If the key is still too
    // long, the pass after hashes position 1, each time replacing 303 bytes with 11.
    hash_text[longest] = true;
  }
}

// ---- Decoding stored keys ---------------------------------------------------------------------------

const char* compound_tuple_component_class_name(CompoundTupleComponentClass cls) noexcept {
  // Gives "Unknown" for a value outside the enumerators, which can then be shown in error text.
  switch (cls) {
    case CompoundTupleComponentClass::Missing: return "Missing";
    case CompoundTupleComponentClass::Null: return "Null";
    case CompoundTupleComponentClass::BoolFalse: return "BoolFalse";
    case CompoundTupleComponentClass::BoolTrue: return "BoolTrue";
    case CompoundTupleComponentClass::Numeric: return "Numeric";
    case CompoundTupleComponentClass::String: return "String";
    case CompoundTupleComponentClass::Bytes: return "Bytes";
    case CompoundTupleComponentClass::EqualityHash: return "EqualityHash";
  }
  return "Unknown";
}

namespace {

// Stored-key problems are CorruptRecord errors, but they carry the same "unavailable" prefix as
// encoding failures.
EngineError corrupt_tuple(const std::string& detail) {
  return EngineError::corrupt_record(fmt::format("compound secondary index unavailable: corrupt sidecar {}", detail));
}

// Exactly eight byte values pass. The byte is checked here before it is cast to the enum, so an
// unlisted byte never becomes a class.
bool known_class(std::uint8_t b) noexcept {
  switch (b) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x40: return true;
    default: return false;
  }
}

// Which classes a stored component may have in the position of `field`.
bool field_accepts(const SecondaryIndexFieldManifest& field, CompoundTupleComponentClass cls) noexcept {
  using C = CompoundTupleComponentClass;
  // A property can hold any value, so every class is allowed. The metadata rules mirror
  // expected_value_index and encode_component: key is String or a digest, weights are Numeric or a
  // digest, and all other metadata is Numeric.
  if (std::holds_alternative<SecondaryIndexFieldManifest::Property>(field.field)) return true;
  if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    if (n->field == NodeMetadataField::Key) return cls == C::String || cls == C::EqualityHash;
    if (n->field == NodeMetadataField::Weight) return cls == C::Numeric || cls == C::EqualityHash;
    return cls == C::Numeric;
  }
  if (std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field).field == EdgeMetadataField::Weight) {
    return cls == C::Numeric || cls == C::EqualityHash;
  }
  return cls == C::Numeric;
}

}  // namespace

// The payload spans pushed into `out` point into `key`, which must outlive them. On failure, `out`
// keeps the components decoded before the bad one.
Status compound_tuple_decode(std::span<const std::uint8_t> key, std::span<const SecondaryIndexFieldManifest> fields,
                             std::vector<CompoundTupleComponent>& out) {
  using C = CompoundTupleComponentClass;
  out.clear();
  const std::size_t f = fields.size();
  if (f == 0 || f > kCompoundMaxFields) {
    return fail(corrupt_tuple(fmt::format("compound tuple field count {} is outside 1..={}", f, kCompoundMaxFields)));
  }
  const std::size_t len = key.size();
  std::size_t p = 0;
  for (std::size_t i = 0; i < f; ++i) {
    // p never exceeds len, because it advances only past bytes already checked, so len - p cannot
    // wrap. Each component needs 3 header bytes.
    if (len - p < 3) {
      return fail(corrupt_tuple(fmt::format("compound tuple component {} header exceeds key length {}", i, len)));
    }
    const std::uint8_t class_byte = key[p];
    if (!known_class(class_byte)) {
      return fail(corrupt_tuple(fmt::format("compound tuple component has invalid class 0x{:02x}", class_byte)));
    }
    const auto cls = static_cast<C>(class_byte);
    const std::size_t n = load_be<std::uint16_t>(key.data() + p + 1);
    // Written as a subtraction from the remaining length, so a large n cannot overflow the sum p +
    // 3 + n.
    if (len - p - 3 < n) {
      return fail(corrupt_tuple(fmt::format("compound tuple component {} payload exceeds key length {}", i, len)));
    }
    const std::span<const std::uint8_t> payload = key.subspan(p + 3, n);
    const char* name = compound_tuple_component_class_name(cls);
    switch (cls) {
      case C::Missing:
      case C::Null:
      case C::BoolFalse:
      case C::BoolTrue:
        if (n != 0) {
          return fail(
              corrupt_tuple(fmt::format("compound tuple component {} class {} must have empty payload", i, name)));
        }
        break;
      case C::Numeric: {
        if (n != NumericRangeSortKey::kSize) {
          return fail(corrupt_tuple(fmt::format("compound tuple component {} numeric payload length {} != {}", i, n,
                                                NumericRangeSortKey::kSize)));
        }
        // Besides its length, the sort key's own content has to decode.
        if (auto ok = NumericRangeSortKey::decode(payload.first<NumericRangeSortKey::kSize>()); !ok) {
          return fail(corrupt_tuple(fmt::format("numeric component is invalid: {}", ok.error().display())));
        }
        break;
      }
      case C::String:
      case C::Bytes:
        if (n > kCompoundMaxScalarBytes) {
          return fail(corrupt_tuple(fmt::format("compound tuple component {} scalar payload length {} exceeds {}", i, n,
                                                kCompoundMaxScalarBytes)));
        }
        if (cls == C::String) {
          // msgpack_check_utf8 returns an error when the payload is not valid UTF-8; raw Bytes
          // skip this check.
          if (auto bad = msgpack_check_utf8(payload)) {
            return fail(corrupt_tuple(
                fmt::format("compound tuple component {} string payload is not valid UTF-8: {}", i, bad->display())));
          }
        }
        break;
      case C::EqualityHash:
        if (n != 8) {
          return fail(
              corrupt_tuple(fmt::format("compound tuple component {} equality hash payload length {} != 8", i, n)));
        }
        break;
    }
    // Payload shape is checked before field compatibility, so a component that is wrong in both
    // ways reports its payload.
    if (!field_accepts(fields[i], cls)) {
      return fail(corrupt_tuple(
          fmt::format("compound tuple component {} class {} is incompatible with declaration field", i, name)));
    }
    out.push_back(CompoundTupleComponent{cls, payload});
    p += 3 + n;
  }
  // The key must be used up exactly. Example: two Null fields take 6 bytes, so a 9-byte key is
  // reported as having trailing bytes.
  if (p != len) {
    return fail(corrupt_tuple(
        fmt::format("compound tuple has trailing bytes after {} fields: decoded {}, key length {}", f, p, len)));
  }
  return {};
}

namespace {

// Every message built by incompatible, corrupt_tuple and encode_compound_index_key starts with
// this text.
constexpr std::string_view kUnavailablePrefix = "compound secondary index unavailable:";

// Length of the Unicode white space character that starts at `s[i]` (0 when none). Covers the White_Space
// property: ASCII tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  const std::size_t left = s.size() - i;
  if (c == 0xc2 && left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (left < 3) return 0;
  const unsigned c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

// Strips white space at the front, then at the back, one whole character at a time.
std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t n = space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: step back over whole characters (a UTF-8 character's first byte is not 10xxxxxx).
  for (;;) {
    if (s.empty()) break;
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xc0) == 0x80 && s.size() - begin < 4) --begin;
    const std::size_t n = space_at(s, begin);
    if (n == 0 || begin + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

// Uses the last occurrence of the prefix, so anything before it, such as wrapping text, is
// dropped. Example: "  outer: compound secondary index unavailable: x " gives "compound secondary
// index unavailable: x". A message without the prefix, such as "disk full", gets it added in
// front.
std::string compound_unavailable_reason(std::string_view message) {
  const std::string_view trimmed = trim_unicode_space(message);
  if (const std::size_t at = trimmed.rfind(kUnavailablePrefix); at != std::string_view::npos) {
    return std::string(trimmed.substr(at));
  }
  return fmt::format("{} {}", kUnavailablePrefix, trimmed);
}

std::string compound_unavailable_reason_from_error(const EngineError& error) {
  // Works on the error's display text, so its kind is not kept in the result.
  return compound_unavailable_reason(error.display());
}

}  // namespace velvaroot
