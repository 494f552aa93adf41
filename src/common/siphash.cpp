#include "common/siphash.hpp"

#include <bit>
#include <cstring>
#include <random>
#include "common/byte_coding.hpp"

namespace velvaroot {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  explicit SipState(const SipKeys& k) noexcept
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void block(std::uint64_t m) noexcept {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }

  std::uint64_t finish(std::uint64_t last) noexcept {
    block(last);
    v2 ^= 0xff;
    round();  // three finalization rounds
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t hash_bytes(const SipKeys& keys, const std::uint8_t* data, std::size_t len) noexcept {
  SipState s(keys);
  const std::size_t full = len & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) s.block(get_u64(data + i));
  // The final block holds the remaining bytes and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  last |= load_le_width(data + full, static_cast<unsigned>(len & 7));
  return s.finish(last);
}

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A per-thread secret from the operating system and a counter: the keys of the n-th map are SipHash
// outputs of n under that secret, so they cannot be predicted from keys seen earlier.
struct ThreadKeySource {
  SipKeys secret;
  std::uint64_t counter = 0;

  ThreadKeySource() {
    std::random_device rd;
    std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    std::uint64_t seed2 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    // Mixing keeps the keys distinct even where random_device is a weak source.
    seed ^= reinterpret_cast<std::uintptr_t>(this);
    secret.k0 = splitmix64(seed);
    secret.k1 = splitmix64(seed2) ^ splitmix64(seed);
  }
};

}  // namespace

SipKeys SipKeys::random() noexcept {
  thread_local ThreadKeySource source;
  const std::uint64_t n = source.counter++;
  return SipKeys{siphash13_u64x3(source.secret, n, 0, 0), siphash13_u64x3(source.secret, n, 1, 0)};
}

std::uint64_t siphash13(const SipKeys& keys, std::span<const std::uint8_t> data) noexcept {
  return hash_bytes(keys, data.data(), data.size());
}

std::uint64_t siphash13(const SipKeys& keys, std::string_view data) noexcept {
  return hash_bytes(keys, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::uint64_t siphash13_u64(const SipKeys& keys, std::uint64_t v) noexcept {
  SipState s(keys);
  s.block(v);
  return s.finish(std::uint64_t{8} << 56);
}

std::uint64_t siphash13_u64x3(const SipKeys& keys, std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  SipState s(keys);
  s.block(a);
  s.block(b);
  s.block(c);
  return s.finish(std::uint64_t{24} << 56);
}

}  // namespace velvaroot
