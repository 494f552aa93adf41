#include "common/checksum.hpp"

// The low-level SHA256_* calls keep the context a plain struct we can hold inline; the EVP interface
// would heap-allocate a context per hasher and dispatch through a provider on every update. Asking
// for the 1.1.1 API level keeps them declared without deprecation warnings.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <libdeflate.h>

#include <cstring>

namespace velvaroot {

static_assert(sizeof(SHA256_CTX) <= 112, "Sha256Hasher::ctx_ is too small for SHA256_CTX");
static_assert(alignof(SHA256_CTX) <= 8, "Sha256Hasher::ctx_ is under-aligned for SHA256_CTX");

namespace {

SHA256_CTX* ctx_of(std::byte* storage) noexcept { return reinterpret_cast<SHA256_CTX*>(storage); }

}  // namespace

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  // libdeflate continues from the finished (complemented) value, so crc_ is always the checksum of
  // everything fed and any split of the input gives the same result. It also treats a null buffer as a
  // request for the initial value and answers 0, which would silently drop everything fed before an
  // empty span (whose data() may be null): nothing to add, so leave the register alone.
  if (bytes.empty()) return;
  crc_ = libdeflate_crc32(crc_, bytes.data(), bytes.size());
  amount_ += bytes.size();
}

Sha256Hasher::Sha256Hasher() noexcept {
  // SHA256_Init only fails on a null pointer.
  SHA256_Init(ctx_of(ctx_));
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return;
  SHA256_Update(ctx_of(ctx_), bytes.data(), bytes.size());
}

void Sha256Hasher::update_len_prefixed(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t prefix[8];
  std::uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) {
    prefix[i] = static_cast<std::uint8_t>(len & 0xFF);
    len >>= 8;
  }
  SHA256_Update(ctx_of(ctx_), prefix, sizeof prefix);
  update(bytes);
}

Sha256Digest Sha256Hasher::finalize() noexcept {
  Sha256Digest digest;
  SHA256_Final(digest.data(), ctx_of(ctx_));
  return digest;
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) noexcept {
  Sha256Digest digest;
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

void sha256_compress_blocks(std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                            std::size_t block_count) noexcept {
  SHA256_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  static_assert(sizeof(ctx.h) == sizeof(state));
  std::memcpy(ctx.h, state.data(), sizeof ctx.h);
  for (std::size_t i = 0; i < block_count; ++i) SHA256_Transform(&ctx, blocks + i * 64);
  std::memcpy(state.data(), ctx.h, sizeof ctx.h);
}

}  // namespace velvaroot
