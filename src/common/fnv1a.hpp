// FNV-1a 64: the value hash of equality index entries and the base of compound equality digests. Not a
// keyed hash: it names stored values, so it must be the same in every process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velvaroot {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// Continues a running hash (start from kFnv1a64OffsetBasis).
constexpr std::uint64_t fnv1a64_update(std::uint64_t h, std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= kFnv1a64Prime;
  }
  return h;
}

constexpr std::uint64_t fnv1a64_update(std::uint64_t h, std::string_view text) noexcept {
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv1a64Prime;
  }
  return h;
}

constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) noexcept {
  return fnv1a64_update(kFnv1a64OffsetBasis, bytes);
}

}  // namespace velvaroot
