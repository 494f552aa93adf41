/*
 * Tests the CRC-32 and SHA-256 hashers. Each hash must come out the same however the input is
 * split across update calls, and must match fixed expected values. The SHA-256 tests also cover
 * padding lengths, a little-endian length-prefixed field, forking a running hash by copying it,
 * and compressing raw blocks. Two helpers render a digest as hex and make repeatable pseudo-random
 * bytes.
 */
#include "common/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

// Writes two lowercase characters per byte, high nibble first, so the byte 0xba becomes "ba", the
// form the expected digest strings use.
std::string hex(const Sha256Digest& digest) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Each byte is the low 8 bits of one mt19937 output, so the same n and seed always give the same
// data and a failure can be replayed.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

TEST(Crc32Hasher, CheckValueInAnySplit) {
  const std::string check = "123456789";
  // split runs from 0 to 9 inclusive, so both the empty-first-chunk case and the
  // empty-second-chunk case are checked, and amount() must still count 9 bytes.
  for (std::size_t split = 0; split <= check.size(); ++split) {
    Crc32Hasher h;
    h.update(std::string_view(check).substr(0, split));
    h.update(std::string_view(check).substr(split));
    EXPECT_EQ(h.crc(), 0xCBF43926u) << "split at " << split;
    EXPECT_EQ(h.amount(), 9u);
  }
  Crc32Hasher bytewise;
  for (const char c : check) bytewise.update(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.crc(), 0xCBF43926u);
  EXPECT_EQ(bytewise.amount(), 9u);
}

TEST(Crc32Hasher, KnownValues) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
  };
  for (const auto& c : cases) {
    Crc32Hasher h;
    h.update(c.input);
    EXPECT_EQ(h.crc(), c.crc) << "input of " << c.input.size() << " bytes";
  }
}

// An empty chunk (whose data pointer may be null) must not reset what was fed before it.
TEST(Crc32Hasher, EmptyChunksChangeNothing) {
  Crc32Hasher h;
  h.update(std::span<const std::uint8_t>());
  EXPECT_EQ(h.crc(), 0u);
  h.update("123456789");
  h.update(std::span<const std::uint8_t>());
  // A default string_view is one more empty chunk, and amount() staying at 9 shows that empty
  // chunks add no bytes.
  h.update(std::string_view());
  EXPECT_EQ(h.crc(), 0xCBF43926u);
  EXPECT_EQ(h.amount(), 9u);
}

// Misaligned starts and odd lengths exercise every path of the accelerated code (head bytes, 64-byte
// rounds, 8-byte words, tail bytes); all must agree with one bitwise reference computation.
TEST(Crc32Hasher, MatchesBitwiseReferenceOverRandomSplits) {
  const auto data = pattern(5000, 7);
  // The reference is a bitwise reflected CRC-32. It starts from all ones and shifts right once per
  // bit. 0u - (reference & 1u) is all ones or zero, so the polynomial is XORed in only when the
  // bit shifted out was 1. The final inversion matches the hasher's output.
  std::uint32_t reference = 0xFFFFFFFFu;
  for (const std::uint8_t b : data) {
    reference ^= b;
    for (int k = 0; k < 8; ++k) reference = (reference >> 1) ^ (0xEDB88320u & (0u - (reference & 1u)));
  }
  reference = ~reference;
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    Crc32Hasher h;
    std::size_t pos = 0;
    while (pos < data.size()) {
      // Chunks are 0 to 299 bytes long, empty chunks included. The min keeps the last chunk inside
      // the data, and seed 11 makes the splits repeat from run to run.
      const std::size_t n = std::min<std::size_t>(rng() % 300, data.size() - pos);
      h.update(std::span(data).subspan(pos, n));
      pos += n;
    }
    ASSERT_EQ(h.crc(), reference) << "round " << round;
    ASSERT_EQ(h.amount(), data.size());
  }
}

TEST(Sha256Hasher, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha256_digest(c.input)), c.digest) << "input of " << c.input.size() << " bytes";
    Sha256Hasher streamed;
    // 37 does not divide 64, so the pieces straddle block boundaries. The last piece is shorter,
    // and an empty input reaches finalize with no update at all.
    for (std::size_t pos = 0; pos < c.input.size(); pos += 37) {
      streamed.update(std::string_view(c.input).substr(pos, 37));
    }
    EXPECT_EQ(hex(streamed.finalize()), c.digest) << "streamed input of " << c.input.size() << " bytes";
  }
}

// Lengths around the padding boundary: 55 bytes fit the padding in one block, 56..63 need a second,
// 64 fills a block exactly. Checked against digests computed independently.
TEST(Sha256Hasher, PaddingBoundaries) {
  struct Case {
    std::size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) {
    const std::string input(c.length, 'a');
    EXPECT_EQ(hex(sha256_digest(input)), c.digest) << c.length << " bytes";
  }
}

TEST(Sha256Hasher, LenPrefixedIsLittleEndianCountThenBytes) {
  struct Case {
    std::string field;
    std::string fed;
  };
  const Case cases[] = {
      {"", std::string(8, '\0')},
      {"abc", std::string("\x03\0\0\0\0\0\0\0abc", 11)},
      {std::string(300, 'x'), std::string("\x2c\x01\0\0\0\0\0\0", 8) + std::string(300, 'x')},
  };
  // The count is eight bytes, least significant first. 3 becomes 03 followed by seven zeros, and
  // 300 = 0x012C becomes 2C 01 followed by six zeros. An empty field still feeds its eight zero
  // bytes.
  for (const auto& c : cases) {
    Sha256Hasher prefixed;
    prefixed.update_len_prefixed(c.field);
    EXPECT_EQ(prefixed.finalize(), sha256_digest(c.fed)) << "field of " << c.field.size() << " bytes";
  }
  // A prefix straddling a block boundary: 60 plain bytes put four length bytes in each block.
  for (std::size_t lead = 57; lead <= 63; ++lead) {
    const std::string head(lead, 'h');
    Sha256Hasher straddling;
    straddling.update(head);
    straddling.update_len_prefixed("name");
    EXPECT_EQ(straddling.finalize(), sha256_digest(head + std::string("\x04\0\0\0\0\0\0\0name", 12))) << lead;
  }
}

TEST(Sha256Hasher, CopyForksRunningDigest) {
  Sha256Hasher h;
  h.update("ab");
  // The copy made after "ab" carries the running state, so each hasher's digest covers only its
  // own suffix.
  Sha256Hasher fork = h;
  h.update("c");
  fork.update("d");
  EXPECT_EQ(h.finalize(), sha256_digest("abc"));
  EXPECT_EQ(fork.finalize(), sha256_digest("abd"));
}

TEST(Sha256Hasher, CompressBlocksOfPaddedMessage) {
  // "abc" padded by hand to one block, compressed from the initial hash value.
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[63] = 24;  // message length in bits, big-endian
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  sha256_compress_blocks(state, block, 1);
  Sha256Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    // Each state word is written most significant byte first, which gives the same 32 bytes as
    // sha256_digest("abc").
    for (std::size_t k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * k));
  }
  EXPECT_EQ(digest, sha256_digest("abc"));
  // Zero blocks leave the state as it was.
  const auto before = state;
  sha256_compress_blocks(state, block, 0);
  EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace velvaroot
