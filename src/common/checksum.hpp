// Streaming CRC-32 and SHA-256.
//
// Crc32Hasher guards stored bytes against damage (log frames, component manifests, sidecars, the
// planner statistics file); Sha256Hasher identifies data (payload digests, component identities,
// index and semantic fingerprints). Both are fed in chunks and give the same answer for any split of
// the same byte string. Neither allocates: the whole state lives inside the object, so a hasher may
// sit on the stack of a hot loop and be copied to fork a running digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velvaroot {

// CRC-32 of ISO-HDLC / IEEE 802.3 (the zlib, gzip and PNG checksum): reflected polynomial 0xEDB88320,
// register preset to all ones, final complement. The checksum of no bytes is 0; of "123456789" it is
// 0xCBF43926. Uses the processor's carry-less multiply / CRC instructions when present.
class Crc32Hasher {
 public:
  Crc32Hasher() = default;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The checksum of everything fed so far; the hasher stays usable.
  std::uint32_t crc() const noexcept { return crc_; }
  // Number of bytes fed so far.
  std::uint64_t amount() const noexcept { return amount_; }

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t amount_ = 0;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 as FIPS 180-4 defines it. The context is kept in inline opaque storage so that this header
// does not pull in the crypto library and no hasher ever touches the heap; copying a hasher copies
// the running state.
class Sha256Hasher {
 public:
  Sha256Hasher() noexcept;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Feeds the byte count as an unsigned 64-bit little-endian number, then the bytes. Fingerprints feed
  // their variable-length fields this way so that ("ab", "c") and ("a", "bc") hash differently.
  void update_len_prefixed(std::span<const std::uint8_t> bytes) noexcept;
  void update_len_prefixed(std::string_view bytes) noexcept {
    update_len_prefixed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Pads, compresses the last block or two and returns the digest. The hasher is spent afterwards;
  // copy it first to keep a running digest going.
  Sha256Digest finalize() noexcept;

 private:
  // Large enough for the crypto library's SHA-256 context (checked at compile time in checksum.cpp).
  alignas(8) std::byte ctx_[112];
};

// Digest of a whole byte string in one call; equal to constructing, updating once and finalizing.
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) noexcept;
inline Sha256Digest sha256_digest(std::string_view bytes) noexcept {
  return sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The FIPS 180-4 compression function over `block_count` whole 64-byte blocks, in order, updating the
// eight state words. `blocks` must hold block_count * 64 bytes.
void sha256_compress_blocks(std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                            std::size_t block_count) noexcept;

}  // namespace velvaroot
