#include "query/property_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/byte_coding.hpp"
#include "common/msgpack_reader.hpp"

namespace velvaroot {

namespace {

// A bounds-checked cursor over the map's bytes; every read that would pass the end fails the fast path.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  bool byte(std::uint8_t& out) noexcept {
    if (at_ >= bytes_.size()) return false;
    out = bytes_[at_++];
    return true;
  }
  template <int N>
  bool be(std::uint64_t& out) noexcept {
    if (bytes_.size() - at_ < N) return false;
    std::uint64_t v = 0;
    for (int i = 0; i < N; ++i) v = (v << 8) | bytes_[at_ + static_cast<std::size_t>(i)];
    at_ += N;
    out = v;
    return true;
  }
  // Steps over `prefix` when the next bytes spell it; a fixed-size comparison rather than a marker walk.
  template <std::size_t N>
  bool skip_if(const std::uint8_t (&prefix)[N]) noexcept {
    if (bytes_.size() - at_ < N || std::memcmp(bytes_.data() + at_, prefix, N) != 0) return false;
    at_ += N;
    return true;
  }
  std::size_t remaining() const noexcept { return bytes_.size() - at_; }
  const std::uint8_t* here() const noexcept { return bytes_.data() + at_; }
  // Steps over `n` bytes the caller has seen to lie within the remaining ones.
  void skip(std::size_t n) noexcept { at_ += n; }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) noexcept {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.subspan(at_, n);
    at_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::string_view text_of(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

[[gnu::always_inline]] inline bool ascii(std::span<const std::uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// A str of any width: its bytes.
// Inlined: a scan calls these for every entry of every row, where a call costs more than the read.
[[gnu::always_inline]] inline bool read_str(Cursor& c, std::uint8_t marker,
                                            std::span<const std::uint8_t>& out) noexcept {
  std::uint64_t n = 0;
  if ((marker & 0xe0) == 0xa0) {
    n = marker & 0x1f;
  } else if (marker == 0xd9) {
    if (!c.be<1>(n)) return false;
  } else if (marker == 0xda) {
    if (!c.be<2>(n)) return false;
  } else if (marker == 0xdb) {
    if (!c.be<4>(n)) return false;
  } else {
    return false;
  }
  return c.take(static_cast<std::size_t>(n), out);
}

// An integer in any msgpack integer form, as a sign and magnitude pair: `negative` with `value` the
// two's-complement bits of an int64, or a non-negative `value`.
[[gnu::always_inline]] inline bool read_integer(Cursor& c, std::uint8_t marker, bool& negative,
                                                std::uint64_t& value) noexcept {
  negative = false;
  if (marker < 0x80) {
    value = marker;
    return true;
  }
  if (marker >= 0xe0) {
    negative = true;
    value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(marker)));
    return true;
  }
  std::uint64_t raw = 0;
  switch (marker) {
    case 0xcc: return c.be<1>(value);
    case 0xcd: return c.be<2>(value);
    case 0xce: return c.be<4>(value);
    case 0xcf: return c.be<8>(value);
    case 0xd0:
      if (!c.be<1>(raw)) return false;
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(raw)));
      break;
    case 0xd1:
      if (!c.be<2>(raw)) return false;
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(raw)));
      break;
    case 0xd2:
      if (!c.be<4>(raw)) return false;
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(raw)));
      break;
    case 0xd3:
      if (!c.be<8>(raw)) return false;
      value = raw;
      break;
    default: return false;
  }
  negative = static_cast<std::int64_t>(value) < 0;
  return true;
}

// One stored value: a one-entry variant map of a scalar, or the bare "Null". `out` (when given) gets the
// decoded value; a skipped value is only stepped over, as the general reader skips it.
bool read_value(Cursor& c, std::optional<PropValue>* out) {
  std::uint8_t marker = 0;
  if (!c.byte(marker)) return false;
  std::span<const std::uint8_t> name;
  if (marker != 0x81) {
    if (!read_str(c, marker, name) || text_of(name) != "Null") return false;
    if (out != nullptr) *out = PropValue::null();
    return true;
  }
  if (!c.byte(marker) || !read_str(c, marker, name)) return false;
  const std::string_view variant = text_of(name);
  if (!c.byte(marker)) return false;
  if (variant == "Int" || variant == "UInt") {
    bool negative = false;
    std::uint64_t value = 0;
    if (!read_integer(c, marker, negative, value)) return false;
    if (out == nullptr) return true;
    if (variant == "Int") {
      // A non-negative value above the int64 range is the general reader's refusal to give.
      if (!negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      *out = PropValue::integer(static_cast<std::int64_t>(value));
    } else {
      if (negative) return false;
      *out = PropValue::uinteger(value);
    }
    return true;
  }
  if (variant == "Float") {
    std::uint64_t bits = 0;
    if (marker != 0xcb || !c.be<8>(bits)) return false;
    if (out != nullptr) *out = PropValue::floating(std::bit_cast<double>(bits));
    return true;
  }
  if (variant == "Bool") {
    if (marker != 0xc2 && marker != 0xc3) return false;
    if (out != nullptr) *out = PropValue::boolean(marker == 0xc3);
    return true;
  }
  if (variant == "String") {
    std::span<const std::uint8_t> text;
    if (!read_str(c, marker, text)) return false;
    if (out == nullptr) return true;
    if (msgpack_check_utf8(text)) return false;
    *out = PropValue::string(std::string(text_of(text)));
    return true;
  }
  return false;
}

// Whether `bytes` spell `text`: a loop, since keys and variant names are a few bytes and a call to memcmp
// would cost more than the comparison.
bool spells(std::span<const std::uint8_t> bytes, std::string_view text) noexcept {
  if (bytes.size() != text.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

enum class Variant : std::uint8_t { Int, UInt, Float, Bool, String, Unknown };

Variant variant_of(std::span<const std::uint8_t> name) noexcept {
  switch (name.size()) {
    case 3:
      return spells(name, "Int") ? Variant::Int : Variant::Unknown;
    case 4:
      if (spells(name, "UInt")) return Variant::UInt;
      return spells(name, "Bool") ? Variant::Bool : Variant::Unknown;
    case 5:
      return spells(name, "Float") ? Variant::Float : Variant::Unknown;
    case 6:
      return spells(name, "String") ? Variant::String : Variant::Unknown;
    default:
      return Variant::Unknown;
  }
}

// The head of an Int value as the writer stores it, {"Int": n}: a fixmap of one entry keyed by fixstr "Int".
constexpr std::uint8_t kIntValueHead[] = {0x81, 0xa3, 'I', 'n', 't'};

// read_value's walk, recording what a numeric test needs instead of the value.
bool read_probe(Cursor& c, NumericProbe* out) {
  std::uint8_t marker = 0;
  // Most stored numbers are Ints: their head is matched in one comparison, and the integer read as below.
  if (c.skip_if(kIntValueHead)) {
    bool negative = false;
    std::uint64_t value = 0;
    if (!c.byte(marker) || !read_integer(c, marker, negative, value)) return false;
    if (out == nullptr) return true;
    if (!negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out->kind = NumericProbe::Kind::Integer;
    out->integer = static_cast<std::int64_t>(value);
    return true;
  }
  if (!c.byte(marker)) return false;
  std::span<const std::uint8_t> name;
  if (marker != 0x81) {
    if (!read_str(c, marker, name) || !spells(name, "Null")) return false;
    if (out != nullptr) out->kind = NumericProbe::Kind::Other;
    return true;
  }
  if (!c.byte(marker) || !read_str(c, marker, name)) return false;
  const Variant variant = variant_of(name);
  if (!c.byte(marker)) return false;
  switch (variant) {
    case Variant::Int:
    case Variant::UInt: {
      bool negative = false;
      std::uint64_t value = 0;
      if (!read_integer(c, marker, negative, value)) return false;
      if (out == nullptr) return true;
      out->kind = NumericProbe::Kind::Integer;
      if (variant == Variant::Int) {
        if (!negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out->integer = static_cast<std::int64_t>(value);
      } else {
        if (negative) return false;
        out->integer = value;
      }
      return true;
    }
    case Variant::Float: {
      std::uint64_t bits = 0;
      if (marker != 0xcb || !c.be<8>(bits)) return false;
      if (out == nullptr) return true;
      const double x = std::bit_cast<double>(bits);
      if (std::isfinite(x)) {
        out->kind = NumericProbe::Kind::Float;
        out->real = x;
      } else {
        out->kind = NumericProbe::Kind::Other;
      }
      return true;
    }
    case Variant::Bool:
      if (marker != 0xc2 && marker != 0xc3) return false;
      if (out != nullptr) out->kind = NumericProbe::Kind::Other;
      return true;
    case Variant::String: {
      std::span<const std::uint8_t> text;
      if (!read_str(c, marker, text)) return false;
      if (out == nullptr) return true;
      if (msgpack_check_utf8(text)) return false;
      out->kind = NumericProbe::Kind::Other;
      return true;
    }
    case Variant::Unknown:
      return false;
  }
  return false;
}

// The map header: its entry count.
bool read_map_count(Cursor& c, std::uint64_t& count) noexcept {
  std::uint8_t marker = 0;
  if (!c.byte(marker)) return false;
  if ((marker & 0xf0) == 0x80) {
    count = marker & 0x0f;
    return true;
  }
  if (marker == 0xde) return c.be<2>(count);
  if (marker == 0xdf) return c.be<4>(count);
  return false;
}

}  // namespace

bool pick_properties_fast(std::span<const std::uint8_t> bytes, std::span<const std::string_view> wanted,
                          std::span<std::optional<PropValue>> values) {
  for (std::optional<PropValue>& v : values) v.reset();
  Cursor c(bytes);
  std::uint8_t marker = 0;
  if (!c.byte(marker)) return false;
  std::uint64_t count = 0;
  if ((marker & 0xf0) == 0x80) {
    count = marker & 0x0f;
  } else if (marker == 0xde) {
    if (!c.be<2>(count)) return false;
  } else if (marker == 0xdf) {
    if (!c.be<4>(count)) return false;
  } else {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> key;
    if (!c.byte(marker) || !read_str(c, marker, key) || !ascii(key)) return false;
    const auto at = std::find(wanted.begin(), wanted.end(), text_of(key));
    std::optional<PropValue>* out = at == wanted.end() ? nullptr : &values[static_cast<std::size_t>(at - wanted.begin())];
    if (!read_value(c, out)) return false;
  }
  return true;
}

namespace {

template <class Names>
void fill_probe_entries(const Names& names, auto& entries) {
  entries.reserve(names.size());
  for (std::string_view name : names) {
    std::uint64_t word = 0;
    if (name.size() <= 8) {
      for (std::size_t i = 0; i < name.size(); ++i) {
        word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(name[i])) << (8 * i);
      }
    }
    entries.push_back({word, name.size(), name});
  }
}

}  // namespace

ProbeNames::ProbeNames(std::span<const std::string_view> names) {
  fill_probe_entries(names, entries_);
}

ProbeNames::ProbeNames(std::span<const std::string> names) {
  fill_probe_entries(names, entries_);
}

bool probe_numeric_properties(std::span<const std::uint8_t> bytes, const ProbeNames& wanted,
                              std::span<NumericProbe> probes) {
  for (NumericProbe& p : probes) p.kind = NumericProbe::Kind::Absent;
  Cursor c(bytes);
  std::uint64_t count = 0;
  if (!read_map_count(c, count)) return false;
  const std::size_t names = wanted.entries_.size();
  const ProbeNames::Entry* const entries = wanted.entries_.data();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint8_t marker = 0;
    if (!c.byte(marker)) return false;
    NumericProbe* out = nullptr;
    const std::size_t n = marker & 0x1f;
    if ((marker & 0xe0) == 0xa0 && n <= 8 && c.remaining() >= 8) {
      // A short fixstr key with eight bytes readable from its start: one word holds it, the bytes past it
      // masked off. A set high bit anywhere in it is a non-ASCII key.
      std::uint64_t word = load_le<std::uint64_t>(c.here());
      if (n < 8) word &= (std::uint64_t{1} << (8 * n)) - 1;
      if ((word & 0x8080808080808080ULL) != 0) return false;
      c.skip(n);
      for (std::size_t w = 0; w < names; ++w) {
        if (entries[w].word == word && entries[w].length == n) {
          out = &probes[w];
          break;
        }
      }
    } else {
      std::span<const std::uint8_t> key;
      if (!read_str(c, marker, key) || !ascii(key)) return false;
      for (std::size_t w = 0; w < names; ++w) {
        if (spells(key, entries[w].name)) {
          out = &probes[w];
          break;
        }
      }
    }
    if (!read_probe(c, out)) return false;
  }
  return true;
}

}  // namespace velvaroot
