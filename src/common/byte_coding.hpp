// Little-endian fixed-width values in byte buffers: the one coding every stored format and checksum input
// of the engine uses (WAL frames, segment components, sidecars, manifests' binary parts, digests). At the end,
// the big-endian forms of the formats whose bytes must sort as their numbers do (index and canonical keys,
// cursors) or whose wire form says so (MessagePack).
//
// Values may sit at any alignment. The readers and writers here check no bounds: callers check the length
// first (segment decoders go through payload_reader.hpp, which does, with its own messages). Everything is
// inline and compiles to a plain load or store on a little-endian machine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velvaroot {

namespace byte_coding_detail {

// The unsigned integer a value of T travels as.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                   std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
concept Codable = (std::is_integral_v<T> || std::is_floating_point_v<T>) &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

}  // namespace byte_coding_detail

// ---- Any integer or floating-point type, by its own width -----------------------------------------------

template <byte_coding_detail::Codable T>
inline T load_le(const std::uint8_t* p) noexcept {
  byte_coding_detail::Bits<T> bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

template <byte_coding_detail::Codable T>
inline void store_le(std::uint8_t* p, T value) noexcept {
  auto bits = std::bit_cast<byte_coding_detail::Bits<T>>(value);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  std::memcpy(p, &bits, sizeof bits);
}

template <byte_coding_detail::Codable T>
inline void append_le(std::vector<std::uint8_t>& out, T value) {
  // resize + store rather than a range insert, which GCC 12 misreads as an overflow at -O2.
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

// ---- Named widths, where the call site states the width rather than the argument's type -------------------

inline std::uint16_t get_u16(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }
inline std::int64_t get_i64(const std::uint8_t* p) noexcept { return load_le<std::int64_t>(p); }
inline float get_f32(const std::uint8_t* p) noexcept { return load_le<float>(p); }
inline double get_f64(const std::uint8_t* p) noexcept { return load_le<double>(p); }

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) noexcept { store_le(p, v); }
inline void put_i64(std::uint8_t* p, std::int64_t v) noexcept { store_le(p, v); }
inline void put_f32(std::uint8_t* p, float v) noexcept { store_le(p, v); }
inline void put_f64(std::uint8_t* p, double v) noexcept { store_le(p, v); }

inline void append_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
inline void append_u16(std::vector<std::uint8_t>& out, std::uint16_t v) { append_le(out, v); }
inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_le(out, v); }
inline void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v); }
inline void append_i64(std::vector<std::uint8_t>& out, std::int64_t v) { append_le(out, v); }
inline void append_f32(std::vector<std::uint8_t>& out, float v) { append_le(out, v); }
inline void append_f64(std::vector<std::uint8_t>& out, double v) { append_le(out, v); }

// ---- A width chosen at run time (1 to 8 bytes): the low `width` bytes of a u64 ----------------------------

inline std::uint64_t load_le_width(const std::uint8_t* p, unsigned width) noexcept {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

inline void store_le_width(std::uint8_t* p, std::uint64_t value, unsigned width) noexcept {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void append_le_width(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// ---- Big-endian: keys that sort bytewise in numeric order, cursors, and MessagePack's numbers ------------

template <byte_coding_detail::Codable T>
inline T load_be(const std::uint8_t* p) noexcept {
  byte_coding_detail::Bits<T> bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

template <byte_coding_detail::Codable T>
inline void store_be(std::uint8_t* p, T value) noexcept {
  auto bits = std::bit_cast<byte_coding_detail::Bits<T>>(value);
  if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
  std::memcpy(p, &bits, sizeof bits);
}

template <byte_coding_detail::Codable T>
inline void append_be(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, value);
}

// The 16-byte forms, high half first.
inline unsigned __int128 load_be_u128(const std::uint8_t* p) noexcept {
  return (static_cast<unsigned __int128>(load_be<std::uint64_t>(p)) << 64) | load_be<std::uint64_t>(p + 8);
}

inline void store_be_u128(std::uint8_t* p, unsigned __int128 value) noexcept {
  store_be(p, static_cast<std::uint64_t>(value >> 64));
  store_be(p + 8, static_cast<std::uint64_t>(value));
}

inline void append_be_u128(std::vector<std::uint8_t>& out, unsigned __int128 value) {
  append_be(out, static_cast<std::uint64_t>(value >> 64));
  append_be(out, static_cast<std::uint64_t>(value));
}

// A width chosen at run time (1 to 8 bytes): the low `width` bytes of a u64, most significant first.
inline std::uint64_t load_be_width(const std::uint8_t* p, unsigned width) noexcept {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline void store_be_width(std::uint8_t* p, std::uint64_t value, unsigned width) noexcept {
  for (unsigned i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace velvaroot
