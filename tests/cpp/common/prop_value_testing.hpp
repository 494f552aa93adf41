// Test helpers for property values: exact identity (variant, payload and float bits) and a seeded
// generator of random nested values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "common/property_value.hpp"

namespace velvaroot::testing {

// True when both values have the same variant and payload at every level, floats compared by their bits
// (so NaN payloads and -0.0 count).
inline bool identical(const PropValue& a, const PropValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropKind::Null:
      return true;
    case PropKind::Bool:
      return a.as_bool() == b.as_bool();
    case PropKind::Int:
      return a.as_int() == b.as_int();
    case PropKind::UInt:
      return a.as_uint() == b.as_uint();
    case PropKind::Float:
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case PropKind::String:
      return a.as_string() == b.as_string();
    case PropKind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case PropKind::Array: {
      const PropArray& x = a.as_array();
      const PropArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case PropKind::Map: {
      const PropMap& x = a.as_map();
      const PropMap& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x.entries()[i].key != y.entries()[i].key) return false;
        if (!identical(x.entries()[i].value, y.entries()[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// True when a NaN or an infinity occurs anywhere in the value.
inline bool contains_nonfinite_float(const PropValue& v) {
  switch (v.kind()) {
    case PropKind::Float:
      return !std::isfinite(v.as_float());
    case PropKind::Array:
      for (const PropValue& e : v.as_array()) {
        if (contains_nonfinite_float(e)) return true;
      }
      return false;
    case PropKind::Map:
      for (const PropMapEntry& e : v.as_map()) {
        if (contains_nonfinite_float(e.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

inline PropValue array_of(std::initializer_list<PropValue> items) { return PropValue::array(PropArray(items)); }

// Entries are inserted in the order given; the map sorts them.
inline PropValue map_of(std::initializer_list<std::pair<const char*, PropValue>> entries) {
  PropMap m;
  for (const auto& [k, v] : entries) m.set(k, v);
  return PropValue::map(std::move(m));
}

// `levels` Arrays wrapped around `inner`.
inline PropValue nested_arrays(std::size_t levels, PropValue inner = PropValue::integer(1)) {
  PropValue v = std::move(inner);
  for (std::size_t i = 0; i < levels; ++i) {
    PropArray a;
    a.push_back(std::move(v));
    v = PropValue::array(std::move(a));
  }
  return v;
}

// Random values of every variant, nested up to `max_depth` containers. Floats include NaN (with varied
// payload bits), infinities, -0.0, subnormals; strings include control characters, quotes and non-ASCII
// UTF-8.
class RandomPropValues {
 public:
  explicit RandomPropValues(std::uint64_t seed) : rng_(seed) {}

  PropValue value(int max_depth) {
    const int kinds = max_depth > 0 ? 9 : 7;
    switch (pick(kinds)) {
      case 0:
        return PropValue::null();
      case 1:
        return PropValue::boolean(pick(2) == 1);
      case 2:
        return PropValue::integer(static_cast<std::int64_t>(integer_bits()));
      case 3:
        return PropValue::uinteger(integer_bits());
      case 4:
        return PropValue::floating(floating());
      case 5:
        return PropValue::string(text());
      case 6: {
        PropBytes b(pick(6));
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(256));
        return PropValue::bytes(std::move(b));
      }
      case 7: {
        PropArray a;
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(max_depth - 1));
        return PropValue::array(std::move(a));
      }
      default: {
        PropMap m;
        const std::size_t n = pick(5);
        for (std::size_t i = 0; i < n; ++i) m.set(text(), value(max_depth - 1));
        return PropValue::map(std::move(m));
      }
    }
  }

  std::mt19937_64& rng() { return rng_; }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  // Integers of every width class, so that every MessagePack integer form is exercised.
  std::uint64_t integer_bits() {
    const std::uint64_t x = rng_();
    switch (pick(5)) {
      case 0:
        return x & 0x7f;
      case 1:
        return x & 0xffff;
      case 2:
        return x & 0xffffffff;
      case 3:
        return ~(x & 0xff);  // small negatives as signed
      default:
        return x;
    }
  }

  double floating() {
    switch (pick(8)) {
      case 0:
        return std::bit_cast<double>(0x7ff0000000000000ULL | (rng_() & 0x000fffffffffffffULL) | 1ULL);  // NaN
      case 1:
        return pick(2) == 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 2:
        return -0.0;
      case 3:
        return std::bit_cast<double>(rng_() & 0x800fffffffffffffULL);  // subnormal or zero
      case 4:
        return static_cast<double>(static_cast<std::int32_t>(rng_()));
      default: {
        double d = std::bit_cast<double>(rng_());
        return std::isfinite(d) ? d : 0.5;
      }
    }
  }

  std::string text() {
    static constexpr const char* kPieces[] = {"a", "b", "key", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                              "é", "日本", "😀", " ", "/", "Null", ""};
    std::string s;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace velvaroot::testing
