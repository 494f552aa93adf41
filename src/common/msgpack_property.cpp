#include "common/msgpack_property.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/byte_coding.hpp"
#include "common/msgpack_record.hpp"
#include "common/prop_kind_names.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {
namespace {

constexpr MsgpackExpected kExpectingMap{"a map", {}};
constexpr MsgpackExpected kExpectingNodePropertyMap{"a node property map", {}};
constexpr MsgpackExpected kExpectingPropertyMap{"a property map", {}};
constexpr MsgpackExpected kExpectingSequence{"a sequence", {}};
constexpr MsgpackExpected kExpectingPropValue{"enum PropValue", {}};

// Room made up front for the elements of an array or the entries of a map. A count read from the input is
// never trusted to size memory: nested headers could each announce thousands of elements that never come.
constexpr std::size_t kInitialReserve = 16;

template <class T>
std::unexpected<MsgpackDecodeError> decode_failure(MsgpackReadResult<T>&& r) {
  return std::unexpected(std::move(r.error()));
}

// ---------------------------------------------------------------------------------------------------------
// Writing. The walk keeps its own stack so that the canonical key, which has no nesting limit, cannot
// exhaust the thread's stack; the first frames live inline, so ordinary values encode without allocating.

class EncodeStack {
 public:
  struct Frame {
    const PropValue* container;  // an Array or Map whose elements are being written
    std::size_t next;
  };

  bool empty() const noexcept { return size_ == 0; }
  Frame& top() noexcept { return size_ <= kInline ? inline_[size_ - 1] : spill_[size_ - kInline - 1]; }
  void push(Frame frame) {
    if (size_ < kInline) {
      inline_[size_] = frame;
    } else {
      spill_.push_back(frame);
    }
    ++size_;
  }
  void pop() noexcept {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<Frame, kInline> inline_{};
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

class ValueEncoder {
 public:
  // `checked`: containers are counted against the reader's nesting budget (stored forms); the canonical
  // key is written unchecked, with bare headers.
  ValueEncoder(MsgpackSerializer& ser, bool checked) : ser_(ser), checked_(checked) {}

  MsgpackWriteResult encode(const PropValue& root) {
    if (auto r = begin_value(root); !r) return r;
    while (!stack_.empty()) {
      EncodeStack::Frame& top = stack_.top();
      const PropValue& container = *top.container;
      const bool is_map = container.kind() == PropKind::Map;
      const std::size_t size = is_map ? container.as_map().size() : container.as_array().size();
      if (top.next == size) {
        stack_.pop();
        if (checked_) msgpack_end_container(ser_);
        continue;
      }
      const std::size_t index = top.next++;  // before begin_value, which may push and move `top`
      if (is_map) {
        const PropMapEntry& entry = container.as_map().entries()[index];
        if (auto r = msgpack_try_write_str(ser_, entry.key); !r) return r;
        if (auto r = begin_value(entry.value); !r) return r;
      } else {
        if (auto r = begin_value(container.as_array()[index]); !r) return r;
      }
    }
    return {};
  }

 private:
  MsgpackWriteResult open(bool is_map, std::size_t count) {
    if (count > kMsgpackMaxLength) return std::unexpected(MsgpackEncodeError::length_out_of_range(count));
    const auto n = static_cast<std::uint32_t>(count);
    if (checked_) return is_map ? msgpack_begin_map(ser_, n) : msgpack_begin_array(ser_, n);
    return is_map ? msgpack_try_write_map_len(ser_, n) : msgpack_try_write_array_len(ser_, n);
  }

  // Writes the whole value, or for a non-empty Array or Map its header, pushing it to be continued.
  MsgpackWriteResult begin_value(const PropValue& v) {
    const PropKind kind = v.kind();
    if (kind == PropKind::Null) return msgpack_try_write_str(ser_, kPropKindNames[0]);
    if (auto r = msgpack_try_write_variant_header(ser_, kPropKindNames[static_cast<std::size_t>(kind)]); !r) return r;
    switch (kind) {
      case PropKind::Bool:
        return msgpack_try_write_bool(ser_, v.as_bool());
      case PropKind::Int:
        return msgpack_try_write_sint(ser_, v.as_int());
      case PropKind::UInt:
        return msgpack_try_write_uint(ser_, v.as_uint());
      case PropKind::Float:
        return msgpack_try_write_f64(ser_, v.as_float());
      case PropKind::String:
        return msgpack_try_write_str(ser_, v.as_string());
      case PropKind::Bytes:
        // Checked against the open depth by the writer itself; unchecked mode never opens a tracked level.
        return msgpack_try_write_byte_seq(ser_, v.as_bytes());
      case PropKind::Array:
      case PropKind::Map: {
        const bool is_map = kind == PropKind::Map;
        const std::size_t size = is_map ? v.as_map().size() : v.as_array().size();
        if (auto r = open(is_map, size); !r) return r;
        if (size == 0) {
          if (checked_) msgpack_end_container(ser_);
        } else {
          stack_.push({&v, 0});
        }
        return {};
      }
      case PropKind::Null:
        break;
    }
    return {};
  }

  MsgpackSerializer& ser_;
  bool checked_;
  EncodeStack stack_;
};

// ---------------------------------------------------------------------------------------------------------
// Reading. Recursion follows the input's nesting, which the deserializer's budget bounds to 1023 levels.

// The head of a value read by a map target: the entry count, with one unit of nesting budget taken (the
// caller gives it back on success). Everything else is refused the way the general read refuses a target
// that takes only maps.
MsgpackReadResult<std::uint32_t> read_map_head(MsgpackDeserializer& de, MsgpackExpected expecting) {
  auto marker = de.read_marker();
  if (!marker) return decode_failure(std::move(marker));
  if (marker->is_scalar()) {
    auto scalar = msgpack_read_scalar_after(de, *marker);
    if (!scalar) return decode_failure(std::move(scalar));
    return std::unexpected(msgpack_invalid_type(scalar->found(), expecting));
  }
  if (marker->kind() == MsgpackMarkerKind::Reserved) return std::unexpected(MsgpackDecodeError::wrong_marker(*marker));
  auto length = msgpack_read_length(de, *marker);
  if (!length) return decode_failure(std::move(length));
  if (marker->is_str() || marker->is_bin()) {
    auto payload = de.take_payload(*length);
    if (!payload) return decode_failure(std::move(payload));
    if (marker->is_bin()) {
      return std::unexpected(msgpack_invalid_type(MsgpackFound::of(MsgpackFound::Kind::Bytes), expecting));
    }
    if (auto bad = msgpack_check_utf8(*payload)) return std::unexpected(MsgpackDecodeError::invalid_utf8(*bad));
    const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    return std::unexpected(msgpack_invalid_type(MsgpackFound::of_str(text), expecting));
  }
  // Arrays, maps and ext values take their unit of budget before anything else is decided.
  if (auto entered = de.enter_container(); !entered) return decode_failure(std::move(entered));
  if (marker->is_map()) return *length;
  const auto kind = marker->is_array() ? MsgpackFound::Kind::Seq : MsgpackFound::Kind::NewtypeStruct;
  return std::unexpected(msgpack_invalid_type(MsgpackFound::of(kind), expecting));
}

// A map key as the string target reads it (str with valid UTF-8, or bin holding UTF-8), borrowed from the
// input so that comparing keys allocates nothing.
MsgpackReadResult<std::string_view> read_key_view(MsgpackDeserializer& de) {
  auto marker = de.read_marker();
  if (!marker) return decode_failure(std::move(marker));
  if (!marker->is_str() && !marker->is_bin()) {
    // Not a string at all: the string target produces the refusal.
    de.put_back_marker(*marker);
    auto refused = msgpack_read_string(de);
    if (refused) internal_fault("string target accepted a value that is neither str nor bin");
    return decode_failure(std::move(refused));
  }
  auto length = msgpack_read_length(de, *marker);
  if (!length) return decode_failure(std::move(length));
  auto payload = de.take_payload(*length);
  if (!payload) return decode_failure(std::move(payload));
  if (auto bad = msgpack_check_utf8(*payload)) {
    if (marker->is_str()) return std::unexpected(MsgpackDecodeError::invalid_utf8(*bad));
    return std::unexpected(msgpack_invalid_value(MsgpackFound::of(MsgpackFound::Kind::Bytes), {"a string", {}}));
  }
  return std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size());
}

// Adds an entry read from the input. Keys normally arrive in order, which appends; a key out of order or
// repeated goes through the ordered insert, which replaces a repeated key's earlier value.
void insert_entry(PropMap& map, std::string_view key, PropValue value) {
  if (map.empty() || std::string_view(map.entries().back().key) < key) {
    map.push_back_sorted(std::string(key), std::move(value));
  } else {
    map.set(std::string(key), std::move(value));
  }
}

// The entries of a map whose head was read; `keep` selects the keys whose values are decoded.
template <class Keep>
MsgpackReadResult<PropMap> read_map_entries(MsgpackDeserializer& de, std::uint32_t count, Keep&& keep,
                                            std::size_t most_kept = kInitialReserve) {
  PropMap map;
  map.reserve(std::min<std::size_t>({count, kInitialReserve, most_kept}));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto key = read_key_view(de);
    if (!key) return decode_failure(std::move(key));
    if (!keep(*key)) {
      if (auto skipped = msgpack_skip_value(de); !skipped) return decode_failure(std::move(skipped));
      continue;
    }
    auto value = PropValue::deserialize_msgpack(de);
    if (!value) return decode_failure(std::move(value));
    insert_entry(map, *key, std::move(*value));
  }
  de.leave_container();
  return map;
}

// The head of an Array payload: an array (its count, one unit of budget taken) or an empty bin, which
// stands for the empty list.
struct ArrayHead {
  std::uint32_t count = 0;
  bool entered = false;
};

[[gnu::noinline]] MsgpackReadResult<ArrayHead> read_array_head(MsgpackDeserializer& de) {
  auto head = msgpack_read_seq_head(de, kExpectingSequence, /*accept_map=*/false);
  if (!head) return decode_failure(std::move(head));
  if (head->form == MsgpackSeqHead::Form::Bin) {
    // Each byte of a bin would be an element, and no element can be read from a single integer.
    if (!head->bin.empty()) return std::unexpected(msgpack_refuse_byte(head->bin[0], kExpectingPropValue));
    return ArrayHead{0, false};
  }
  return ArrayHead{head->count, true};
}

// Recursive readers of nested payloads: their frames hold only the container being built and one element
// result, since every level of input nesting costs one frame of each.
[[gnu::noinline]] MsgpackReadResult<PropValue> read_array_payload(MsgpackDeserializer& de) {
  auto head = read_array_head(de);
  if (!head) return decode_failure(std::move(head));
  PropArray items;
  items.reserve(std::min<std::size_t>(head->count, kInitialReserve));
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto item = PropValue::deserialize_msgpack(de);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  if (head->entered) de.leave_container();
  return PropValue::array(std::move(items));
}

[[gnu::noinline]] MsgpackReadResult<PropValue> read_map_payload(MsgpackDeserializer& de) {
  auto map = prop_map_from_msgpack(de);
  if (!map) return decode_failure(std::move(map));
  return PropValue::map(std::move(*map));
}

// The payload of a variant that holds no nested values. Kept out of line: the recursive readers' frames
// then carry none of its temporaries, which keeps 1023 nested levels well within a thread's stack.
[[gnu::noinline]] MsgpackReadResult<PropValue> read_flat_payload(MsgpackDeserializer& de, PropKind kind) {
  switch (kind) {
    case PropKind::Null: {
      auto marker = de.read_marker();
      if (!marker) return decode_failure(std::move(marker));
      if (marker->kind() != MsgpackMarkerKind::Null) return std::unexpected(MsgpackDecodeError::wrong_marker(*marker));
      return PropValue::null();
    }
    case PropKind::Bool: {
      auto v = msgpack_read_bool(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::boolean(*v);
    }
    case PropKind::Int: {
      auto v = msgpack_read_int64(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::integer(*v);
    }
    case PropKind::UInt: {
      auto v = msgpack_read_uint64(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::uinteger(*v);
    }
    case PropKind::Float: {
      auto v = msgpack_read_f64(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::floating(*v);
    }
    case PropKind::String: {
      auto v = msgpack_read_string(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::string(std::move(*v));
    }
    case PropKind::Bytes: {
      auto v = msgpack_read_list<std::uint8_t>(de);
      if (!v) return decode_failure(std::move(v));
      return PropValue::bytes(std::move(*v));
    }
    case PropKind::Array:
    case PropKind::Map:
      break;
  }
  internal_fault("nested property value kind read as a flat payload");
}

// What introduces a value: the variant named, and whether a payload follows (only a bare Null has none).
struct VariantHead {
  PropKind kind = PropKind::Null;
  bool has_payload = false;
};

[[gnu::noinline]] MsgpackReadResult<VariantHead> read_variant_head(MsgpackDeserializer& de) {
  auto marker = de.read_marker();
  if (!marker) return decode_failure(std::move(marker));
  if (marker->is_map()) {
    // The one-entry map around a variant has a fixed shape and takes no nesting budget.
    auto count = msgpack_read_length(de, *marker);
    if (!count) return decode_failure(std::move(count));
    if (*count != 1) return std::unexpected(MsgpackDecodeError::incorrect_array_length(*count));
    auto index = msgpack_read_variant_identifier(de, kPropKindNames);
    if (!index) return decode_failure(std::move(index));
    return VariantHead{static_cast<PropKind>(*index), true};
  }
  // A bare identifier: only Null is a variant without payload.
  de.put_back_marker(*marker);
  auto index = msgpack_read_variant_identifier(de, kPropKindNames);
  if (!index) return decode_failure(std::move(index));
  if (static_cast<PropKind>(*index) != PropKind::Null) {
    return std::unexpected(msgpack_decode_error_custom("invalid type: unit variant, expected newtype variant"));
  }
  return VariantHead{PropKind::Null, false};
}

}  // namespace

// ---- Writing ---------------------------------------------------------------------------------------------

std::expected<void, MsgpackEncodeError> PropValue::serialize_msgpack(MsgpackSerializer& ser) const {
  return ValueEncoder(ser, /*checked=*/true).encode(*this);
}

MsgpackWriteResult prop_map_to_msgpack(const PropMap& map, MsgpackSerializer& ser) {
  if (map.size() > kMsgpackMaxLength) return std::unexpected(MsgpackEncodeError::length_out_of_range(map.size()));
  if (auto r = msgpack_begin_map(ser, static_cast<std::uint32_t>(map.size())); !r) return r;
  for (const PropMapEntry& entry : map) {
    if (auto r = msgpack_try_write_str(ser, entry.key); !r) return r;
    if (auto r = entry.value.serialize_msgpack(ser); !r) return r;
  }
  msgpack_end_container(ser);
  return {};
}

Status prop_map_encode_msgpack(const PropMap& map, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  MsgpackSerializer ser(out);
  if (auto r = prop_map_to_msgpack(map, ser); !r) {
    out.resize(before);
    return fail(engine_error_from_serialization(std::move(r.error())));
  }
  return {};
}

// ---- Canonical value key ---------------------------------------------------------------------------------

void append_prop_value_canonical_key(const PropValue& value, std::vector<std::uint8_t>& out) {
  if (const std::optional<ExactNumericForm> form = prop_value_exact_numeric_form(value)) {
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(form->sign_class));
    append_be(out, static_cast<std::uint32_t>(form->exponent));
    append_be(out, std::uint64_t{0});  // high half of the 128-bit significand field
    append_be(out, static_cast<std::uint64_t>(form->significand));
    return;
  }
  out.push_back(0x02);
  MsgpackSerializer ser(out);
  if (auto r = ValueEncoder(ser, /*checked=*/false).encode(value); !r) {
    throw InternalFault("PropValue must be serializable: " + r.error().debug_repr());
  }
}

std::vector<std::uint8_t> prop_value_canonical_key(const PropValue& value) {
  std::vector<std::uint8_t> key;
  append_prop_value_canonical_key(value, key);
  return key;
}

// ---- Reading ---------------------------------------------------------------------------------------------

std::expected<PropValue, MsgpackDecodeError> PropValue::deserialize_msgpack(MsgpackDeserializer& de) {
  const auto head = read_variant_head(de);
  if (!head) return std::unexpected(head.error());
  if (!head->has_payload) return PropValue::null();
  switch (head->kind) {
    case PropKind::Array:
      return read_array_payload(de);
    case PropKind::Map:
      return read_map_payload(de);
    default:
      return read_flat_payload(de, head->kind);
  }
}

MsgpackReadResult<PropMap> prop_map_from_msgpack(MsgpackDeserializer& de) {
  auto count = read_map_head(de, kExpectingMap);
  if (!count) return decode_failure(std::move(count));
  return read_map_entries(de, *count, [](std::string_view) { return true; });
}

MsgpackReadResult<PropMap> prop_map_decode_msgpack(std::span<const std::uint8_t> bytes) {
  MsgpackDeserializer de(bytes);
  return prop_map_from_msgpack(de);
}

MsgpackReadResult<std::optional<PropValue>> prop_map_msgpack_get(MsgpackDeserializer& de, std::string_view wanted_key) {
  auto count = read_map_head(de, kExpectingNodePropertyMap);
  if (!count) return decode_failure(std::move(count));
  std::optional<PropValue> found;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = read_key_view(de);
    if (!key) return decode_failure(std::move(key));
    if (*key != wanted_key) {
      if (auto skipped = msgpack_skip_value(de); !skipped) return decode_failure(std::move(skipped));
      continue;
    }
    auto value = PropValue::deserialize_msgpack(de);
    if (!value) return decode_failure(std::move(value));
    found = std::move(*value);
  }
  de.leave_container();
  return found;
}

MsgpackReadResult<PropMap> prop_map_msgpack_project(MsgpackDeserializer& de, std::span<const std::string_view> wanted) {
  auto count = read_map_head(de, kExpectingPropertyMap);
  if (!count) return decode_failure(std::move(count));
  // At most one entry per wanted name is kept, so a projection reserves no more than that.
  return read_map_entries(
      de, *count,
      [wanted](std::string_view key) { return std::find(wanted.begin(), wanted.end(), key) != wanted.end(); },
      wanted.size());
}

MsgpackReadResult<void> prop_map_msgpack_pick(MsgpackDeserializer& de, std::span<const std::string_view> wanted,
                                              std::span<std::optional<PropValue>> values) {
  for (std::optional<PropValue>& v : values) v.reset();
  auto count = read_map_head(de, kExpectingPropertyMap);
  if (!count) return decode_failure(std::move(count));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = read_key_view(de);
    if (!key) return decode_failure(std::move(key));
    const auto at = std::find(wanted.begin(), wanted.end(), *key);
    if (at == wanted.end()) {
      if (auto skipped = msgpack_skip_value(de); !skipped) return decode_failure(std::move(skipped));
      continue;
    }
    auto value = PropValue::deserialize_msgpack(de);
    if (!value) return decode_failure(std::move(value));
    values[static_cast<std::size_t>(at - wanted.begin())] = std::move(*value);
  }
  de.leave_container();
  return {};
}

}  // namespace velvaroot
