// Filter tests read a few properties of many stored records. A record's property map is MessagePack, and
// the general reader pays for its generality on every marker; this reader takes the shapes the writer
// produces (fixmap or map16/map32 of short ASCII keys, each value a one-entry variant map of a scalar, or
// the bare "Null") straight from the bytes, and decodes only the wanted values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/property_value.hpp"

namespace velvaroot {

// Fills `values[i]` with the value of `wanted[i]` in the property map `bytes` (the last entry of a repeated
// key; none when absent), exactly as prop_map_msgpack_pick would. Answers false, with `values` in no
// particular state, when the bytes hold anything outside the shapes above (another form, a container value,
// a non-ASCII key, a truncated map): the caller then reads them with the general reader, which also gives
// the error for bytes that are broken. `values` must be as long as `wanted`.
bool pick_properties_fast(std::span<const std::uint8_t> bytes, std::span<const std::string_view> wanted,
                          std::span<std::optional<PropValue>> values);

// A stored value as numeric filters see it: absent, an integer (an Int or a UInt, by its value), a finite
// float, or anything else (a string, a bool, null, a NaN or infinite float). Integers are kept as they are
// rather than in exact form, so that a scan comparing them with integer constants compares two integers.
struct NumericProbe {
  enum class Kind : std::uint8_t { Absent, Integer, Float, Other };
  Kind kind = Kind::Absent;
  __int128 integer = 0;  // when Integer
  double real = 0.0;     // when Float (finite)
};

// Wanted names prepared once for probing many maps: a name of at most eight bytes is also kept as one
// little-endian word, so that a short key is read, checked for ASCII and matched a word at a time. The names
// are viewed, not copied: their storage must outlive this.
class ProbeNames {
 public:
  explicit ProbeNames(std::span<const std::string_view> names);
  // The same over owned names, which must then stay where they are.
  explicit ProbeNames(std::span<const std::string> names);

 private:
  friend bool probe_numeric_properties(std::span<const std::uint8_t> bytes, const ProbeNames& wanted,
                                       std::span<NumericProbe> probes);
  // One entry a name, in one buffer: built on every query that verifies properties.
  struct Entry {
    std::uint64_t word = 0;  // the name's bytes, zero-padded, when it has at most eight
    std::size_t length = 0;
    std::string_view name;
  };
  std::vector<Entry> entries_;
};

// The same walk as pick_properties_fast, filling `probes[i]` for the i-th wanted name without building a
// value: a scan testing numbers on every row pays for no PropValue. False on the same bytes as
// pick_properties_fast (a wanted string must be valid UTF-8 as there), with `probes` in no particular state.
bool probe_numeric_properties(std::span<const std::uint8_t> bytes, const ProbeNames& wanted,
                              std::span<NumericProbe> probes);

}  // namespace velvaroot
