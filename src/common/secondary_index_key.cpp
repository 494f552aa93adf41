#include "common/secondary_index_key.hpp"

#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "common/fnv1a.hpp"
#include "common/msgpack_property.hpp"
#include "common/numeric_range_key.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {
namespace {

constexpr std::string_view kDigestDomain = "compound-equality-component-v1";

EngineError incompatible(std::size_t ordinal) {
  return EngineError::invalid_operation(fmt::format(
      "compound secondary index unavailable: value for field ordinal {} is incompatible with declaration field",
      ordinal));
}

void put_header(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(cls));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
}

void put_empty(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls) { put_header(out, cls, 0); }

void put_numeric(std::vector<std::uint8_t>& out, const NumericRangeSortKey& key) {
  put_header(out, CompoundTupleComponentClass::Numeric, NumericRangeSortKey::kSize);
  out.insert(out.end(), key.bytes().begin(), key.bytes().end());
}

void put_digest(std::vector<std::uint8_t>& out, std::uint64_t digest) {
  put_header(out, CompoundTupleComponentClass::EqualityHash, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(digest >> (8 * i)));
}

void put_raw(std::vector<std::uint8_t>& out, CompoundTupleComponentClass cls, const std::uint8_t* data,
             std::size_t len) {
  put_header(out, cls, len);
  out.insert(out.end(), data, data + len);
}

// Which value kind each field takes (see CompoundFieldValue).
std::size_t expected_value_index(const SecondaryIndexFieldManifest& field) noexcept {
  using V = CompoundFieldValue::Variant;
  constexpr std::size_t kProperty = 0, kText = 1, kSigned = 2, kUnsigned = 3, kFloat = 4;
  static_assert(std::is_same_v<std::variant_alternative_t<kText, V>, CompoundFieldValue::Text>);
  if (std::holds_alternative<SecondaryIndexFieldManifest::Property>(field.field)) return kProperty;
  if (const auto* n = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
    switch (n->field) {
      case NodeMetadataField::Id: return kUnsigned;
      case NodeMetadataField::Key: return kText;
      case NodeMetadataField::Weight: return kFloat;
      case NodeMetadataField::CreatedAt:
      case NodeMetadataField::UpdatedAt: return kSigned;
    }
    return kSigned;
  }
  switch (std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field).field) {
    case EdgeMetadataField::Id:
    case EdgeMetadataField::From:
    case EdgeMetadataField::To: return kUnsigned;
    case EdgeMetadataField::Weight: return kFloat;
    default: return kSigned;
  }
}

struct ComponentInfo {
  bool raw_text = false;
  std::size_t raw_len = 0;
};

Status encode_component(const CompoundKeyDeclaration& decl, std::size_t ordinal,
                        const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value, bool hash_text,
                        std::vector<std::uint8_t>& out, ComponentInfo& info) {
  info = {};
  if (value.value.index() != expected_value_index(field)) return fail(incompatible(ordinal));
  auto digest_of_value = [&](const PropValue& v) {
    const std::vector<std::uint8_t> canonical = prop_value_canonical_key(v);
    put_digest(out, compound_equality_component_digest(decl, ordinal, field, canonical));
  };

  if (const auto* p = std::get_if<CompoundFieldValue::Property>(&value.value)) {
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
        const auto* data = is_text ? reinterpret_cast<const std::uint8_t*>(v.as_string().data()) : v.as_bytes().data();
        const std::size_t len = is_text ? v.as_string().size() : v.as_bytes().size();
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
      digest_of_value(PropValue::string(std::string(t->text)));
    }
    return {};
  }
  if (const auto* s = std::get_if<CompoundFieldValue::Signed>(&value.value)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_int(s->value)));
    return {};
  }
  if (const auto* u = std::get_if<CompoundFieldValue::Unsigned>(&value.value)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_uint(u->value)));
    return {};
  }
  const double x = std::get<CompoundFieldValue::Float>(value.value).value;
  if (std::isfinite(x)) {
    put_numeric(out, NumericRangeSortKey::from_exact(exact_numeric_form_of_float(x)));
  } else {
    digest_of_value(PropValue::floating(x));
  }
  return {};
}

}  // namespace

Status compound_key_field_value(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                const SecondaryIndexFieldManifest& field, const CompoundFieldValue& value,
                                bool hash_text, std::vector<std::uint8_t>& out) {
  ComponentInfo info;
  return encode_component(declaration, ordinal, field, value, hash_text, out, info);
}

std::uint64_t compound_equality_component_digest(const CompoundKeyDeclaration& declaration, std::size_t ordinal,
                                                 const SecondaryIndexFieldManifest& field,
                                                 std::span<const std::uint8_t> value_bytes) noexcept {
  std::uint64_t h = fnv1a64_update(kFnv1a64OffsetBasis, kDigestDomain);
  auto put_le = [&h](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
      h = fnv1a64_update(h, std::span<const std::uint8_t>(&b, 1));
    }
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
  if (field_count == 0 || field_count > kCompoundMaxFields) {
    return fail(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: field count {} is outside 1..={}", field_count, kCompoundMaxFields)));
  }
  const std::size_t k = std::min(values.size(), field_count);
  std::array<bool, kCompoundMaxFields> hash_text{};
  std::array<ComponentInfo, kCompoundMaxFields> info{};
  std::vector<std::uint8_t> out;
  // Each pass turns one more raw text into an 11-byte digest, so at most k + 1 passes run.
  for (;;) {
    out.clear();
    for (std::size_t i = 0; i < k; ++i) {
      if (auto st = encode_component(declaration, i, declaration.fields[i], values[i], hash_text[i], out, info[i]);
          !st) {
        return fail(std::move(st.error()));
      }
    }
    if (out.size() <= kCompoundMaxKeyBytes) return out;
    std::size_t longest = kCompoundMaxFields;
    for (std::size_t i = 0; i < k; ++i) {
      // `>=` lets the later position win a tie.
      if (info[i].raw_text && (longest == kCompoundMaxFields || info[i].raw_len >= info[longest].raw_len)) {
        longest = i;
      }
    }
    if (longest == kCompoundMaxFields) {
      return fail(EngineError::invalid_operation(
          fmt::format("compound secondary index unavailable: encoded tuple length {} exceeds {} bytes", out.size(),
                      kCompoundMaxKeyBytes)));
    }
    hash_text[longest] = true;
  }
}

}  // namespace velvaroot
