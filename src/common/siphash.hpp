// SipHash-1-3 and the keyed hasher of every hash map that is not keyed by an id.
//
// Maps keyed by caller-controlled data (label ids, key bytes, id triples, index ids, value hashes) hash
// with SipHash-1-3 under keys drawn at random when the map is created, so that nobody can choose inputs
// that collide. Maps keyed by node, edge or record ids use IdHash instead: ids are allocated by the engine,
// and hashing them would only cost time on the hottest maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velvaroot {

struct SipKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // Fresh keys for one map. Thread-safe; each thread derives its keys from its own random seed, taken once
  // from the operating system.
  static SipKeys random() noexcept;
};

// SipHash-1-3 (one compression round per 8-byte block, three finalization rounds) of `data`.
std::uint64_t siphash13(const SipKeys& keys, std::span<const std::uint8_t> data) noexcept;
std::uint64_t siphash13(const SipKeys& keys, std::string_view data) noexcept;
// Of the little-endian bytes of one or more integers, without building a buffer.
std::uint64_t siphash13_u64(const SipKeys& keys, std::uint64_t v) noexcept;
std::uint64_t siphash13_u64x3(const SipKeys& keys, std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept;

// Hasher for std::unordered_map keyed by integers (label ids, index ids, value hashes). A default-constructed
// hasher draws fresh random keys, so every map (inner maps created on first use included) has its own.
class SipHasher {
 public:
  SipHasher() noexcept : keys_(SipKeys::random()) {}
  explicit SipHasher(SipKeys keys) noexcept : keys_(keys) {}

  // Deliberately not noexcept: a keyed hash costs a SipHash run, and the standard library keeps each node's
  // hash code in its hash tables only for a hasher that may throw. Without it every bucket walk and every
  // rehash would hash the keys it passes again.
  std::size_t operator()(std::uint64_t v) const { return siphash13_u64(keys_, v); }
  std::size_t operator()(std::uint32_t v) const { return siphash13_u64(keys_, v); }

  const SipKeys& keys() const noexcept { return keys_; }

 private:
  SipKeys keys_;
};

// The same for text and byte-string keys. Transparent: a std::string map can be probed with a
// std::string_view without building a string (use std::equal_to<> as the key-equal type).
class SipTextHasher {
 public:
  using is_transparent = void;

  SipTextHasher() noexcept : keys_(SipKeys::random()) {}
  explicit SipTextHasher(SipKeys keys) noexcept : keys_(keys) {}

  // Not noexcept, so hash tables keep each node's hash code (see SipHasher).
  std::size_t operator()(std::string_view s) const { return siphash13(keys_, s); }
  std::size_t operator()(const std::string& s) const { return siphash13(keys_, std::string_view(s)); }
  std::size_t operator()(const char* s) const { return siphash13(keys_, std::string_view(s)); }

  const SipKeys& keys() const noexcept { return keys_; }

 private:
  SipKeys keys_;
};

// Hash of a node, edge or record id: the id itself.
struct IdHash {
  std::size_t operator()(std::uint64_t id) const noexcept { return static_cast<std::size_t>(id); }
};

}  // namespace velvaroot
