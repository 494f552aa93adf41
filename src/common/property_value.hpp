// PropValue: the value of one property, array element or map entry.
//
// Nine variants whose order is fixed: the index is what the serialized forms carry. Map keys are
// unique and kept in ascending byte order; every walk over a map visits entries in that order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velvaroot {

enum class PropKind : std::uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, Array, Map };
inline constexpr std::size_t kPropKindCount = 9;

class PropValue;
// MessagePack form of values (defined in msgpack_property.cpp; see msgpack_property.hpp).
class MsgpackSerializer;
class MsgpackDeserializer;
class MsgpackEncodeError;
class MsgpackDecodeError;
struct PropMapEntry;

using PropArray = std::vector<PropValue>;
using PropBytes = std::vector<std::uint8_t>;

// Ordered map from string keys to values, sorted by key bytes (a proper prefix sorts first).
// A flat sorted vector: property maps are small and read far more often than edited.
class PropMap {
 public:
  PropMap() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<PropMapEntry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // nullptr when absent.
  const PropValue* find(std::string_view key) const noexcept;
  PropValue* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Inserts or replaces; keeps key order.
  void set(std::string key, PropValue value);
  // Returns true when the key was present.
  bool erase(std::string_view key);
  void clear() noexcept;
  // Appends without searching. Caller guarantees the key sorts strictly after every present key
  // (decoders that already checked the order use this to stay linear).
  void push_back_sorted(std::string key, PropValue value);
  void reserve(std::size_t n);

  friend bool operator==(const PropMap& a, const PropMap& b);

 private:
  std::size_t lower_bound(std::string_view key) const noexcept;
  std::vector<PropMapEntry> entries_;
};

class PropValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, PropBytes,
                               PropArray, PropMap>;

  PropValue() = default;
  static PropValue null() { return PropValue(); }
  static PropValue boolean(bool v) { return PropValue(Storage(std::in_place_index<1>, v)); }
  static PropValue integer(std::int64_t v) { return PropValue(Storage(std::in_place_index<2>, v)); }
  static PropValue uinteger(std::uint64_t v) { return PropValue(Storage(std::in_place_index<3>, v)); }
  static PropValue floating(double v) { return PropValue(Storage(std::in_place_index<4>, v)); }
  static PropValue string(std::string v) { return PropValue(Storage(std::in_place_index<5>, std::move(v))); }
  static PropValue bytes(PropBytes v) { return PropValue(Storage(std::in_place_index<6>, std::move(v))); }
  static PropValue array(PropArray v) { return PropValue(Storage(std::in_place_index<7>, std::move(v))); }
  static PropValue map(PropMap v) { return PropValue(Storage(std::in_place_index<8>, std::move(v))); }

  PropKind kind() const noexcept { return static_cast<PropKind>(storage_.index()); }
  bool is_null() const noexcept { return kind() == PropKind::Null; }

  // Accessors: the caller has checked kind().
  bool as_bool() const { return std::get<1>(storage_); }
  std::int64_t as_int() const { return std::get<2>(storage_); }
  std::uint64_t as_uint() const { return std::get<3>(storage_); }
  double as_float() const { return std::get<4>(storage_); }
  const std::string& as_string() const { return std::get<5>(storage_); }
  const PropBytes& as_bytes() const { return std::get<6>(storage_); }
  const PropArray& as_array() const { return std::get<7>(storage_); }
  PropArray& as_array() { return std::get<7>(storage_); }
  const PropMap& as_map() const { return std::get<8>(storage_); }
  PropMap& as_map() { return std::get<8>(storage_); }

  const Storage& storage() const noexcept { return storage_; }

  // Diagnostic text form (Int(1), Array([Int(1), Null]), Float(1e20)); `alternate` is the multi-line
  // layout. Used inside messages only.
  std::string debug_repr(bool alternate = false) const;
  void debug_repr_to(std::string& out, bool alternate = false) const;

  // Appends the value's MessagePack form; refuses a value nested deeper than any reader accepts.
  std::expected<void, MsgpackEncodeError> serialize_msgpack(MsgpackSerializer& ser) const;
  // Reads one value in MessagePack form (see msgpack_property.hpp for the accepted forms).
  static std::expected<PropValue, MsgpackDecodeError> deserialize_msgpack(MsgpackDeserializer& de);

  // Structural equality: see prop_value_structural_eq.
  friend bool operator==(const PropValue& a, const PropValue& b);

 private:
  explicit PropValue(Storage storage) : storage_(std::move(storage)) {}
  Storage storage_;
};

struct PropMapEntry {
  std::string key;
  PropValue value;
};

}  // namespace velvaroot
