// The search for a valid frame behind the point where a log walk stopped: its answers against a plain
// model that hashes every candidate's payload, and its cost on a damaged region where nearly every
// position reads as a plausible frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "wal/wal_damage.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A log held in memory that counts the bytes read from it and refuses reads past a budget, so that a
// search that reads the same bytes over and over fails at once instead of running for hours.
class CountingLog final : public FileHandle {
 public:
  CountingLog(const Bytes& bytes, std::uint64_t read_budget) : bytes_(bytes), budget_(read_budget) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    read_ += n;
    if (read_ > budget_) return fail(EngineError::io_message("read budget exhausted"));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }
  Status write_at(std::uint64_t, std::span<const std::uint8_t>) override { return fail(EngineError::io_errno(EBADF)); }
  Status sync() override { return {}; }
  Status data_sync() override { return {}; }
  Result<std::uint64_t> size() override { return static_cast<std::uint64_t>(bytes_.size()); }
  Status truncate(std::uint64_t) override { return fail(EngineError::io_errno(EBADF)); }

  std::uint64_t bytes_read() const { return read_; }

 private:
  const Bytes& bytes_;
  std::uint64_t budget_;
  std::uint64_t read_ = 0;
};

// The definition, position by position, hashing each candidate's payload on its own. `file_len` may claim
// more bytes than `bytes` holds (a file cut short after its size was taken).
std::optional<std::uint64_t> model_find(const Bytes& bytes, std::uint64_t stop, std::uint64_t file_len) {
  const std::uint64_t smallest = kWalFrameHeaderSize + kWalSeqSize + 1;
  for (std::uint64_t p = stop + 1; p + smallest <= file_len; ++p) {
    if (p + smallest > bytes.size()) return std::nullopt;
    const std::uint32_t length = get_u32(bytes.data() + p);
    if (length < kWalSeqSize + 1 || length > kWalMaxFramePayload) continue;
    if (length > file_len - p - kWalFrameHeaderSize) continue;
    const std::uint8_t tag = bytes[p + kWalFrameHeaderSize + kWalSeqSize];
    if (tag < 1 || tag > 8) continue;
    if (p + kWalFrameHeaderSize + length > bytes.size()) continue;
    Crc32Hasher crc;
    crc.update(std::span<const std::uint8_t>(bytes).subspan(p + kWalFrameHeaderSize, length));
    if (crc.crc() == get_u32(bytes.data() + p + 4)) return p;
  }
  return std::nullopt;
}

void append_frame(Bytes& out, SeqNo seq, const Bytes& op) {
  auto appended = wal_append_encoded_frame(out, seq, op);
  ASSERT_TRUE(appended) << appended.error().display();
}

Bytes header() {
  const auto h = wal_header_bytes();
  return Bytes(h.begin(), h.end());
}

// Random logs of valid frames (some with tags a valid frame cannot carry), damaged frames, random debris
// and runs of bytes that read as plausible lengths, searched from random stops and with claimed lengths
// beyond the bytes held, with batch sizes that split the candidates at many places.
TEST(WalFrameSearchTest, AgreesWithHashingEveryCandidate) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  int found = 0;
  int absent = 0;
  for (int trial = 0; trial < 300; ++trial) {
    Bytes log = header();
    const int chunks = 1 + static_cast<int>(pick(8));
    for (int chunk = 0; chunk < chunks; ++chunk) {
      switch (pick(5)) {
        case 0:
        case 1: {
          Bytes op(1 + pick(60));
          for (auto& b : op) b = static_cast<std::uint8_t>(rng());
          op[0] = static_cast<std::uint8_t>(pick(4) == 0 ? pick(12) : 1 + pick(8));
          append_frame(log, rng(), op);
          if (pick(3) == 0) log[log.size() - 1 - pick(op.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
          break;
        }
        case 2: {
          const std::size_t n = pick(120);
          for (std::size_t i = 0; i < n; ++i) log.push_back(static_cast<std::uint8_t>(rng()));
          break;
        }
        case 3: {
          // Plausible frames everywhere: small words that read as payload lengths or as op tags.
          const std::size_t words = pick(40);
          for (std::size_t i = 0; i < words; ++i) {
            const std::uint64_t word = pick(2) == 0 ? 9 + pick(200) : 1 + pick(8);
            for (int b = 0; b < 4; ++b) log.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
          }
          break;
        }
        default:
          log.insert(log.end(), pick(20), std::uint8_t{0});
          break;
      }
    }
    for (int query = 0; query < 6; ++query) {
      const std::uint64_t stop = pick(log.size() + 2);
      const std::uint64_t file_len = pick(4) == 0 ? log.size() + pick(80) : log.size();
      const std::optional<std::uint64_t> expected = model_find(log, stop, file_len);
      expected ? ++found : ++absent;
      for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{7}, kWalFrameSearchBatch}) {
        CountingLog file(log, UINT64_MAX);
        auto got = wal_find_frame_after(file, stop, file_len, batch);
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_EQ(*got, expected) << "trial " << trial << " stop " << stop << " length " << file_len << " of "
                                  << log.size() << " batch " << batch;
      }
    }
  }
  // Both answers were exercised, not only one.
  EXPECT_GT(found, 100);
  EXPECT_GT(absent, 100);
}

// Eight MiB in which every fourth position reads as a frame of about 2 MiB with a valid tag: hashing each
// candidate on its own would read about 3 TB. The search reads each byte a few times and still finds the
// one real frame behind the damage, or none.
TEST(WalFrameSearchTest, DamagedRegionOfPlausibleFramesIsSearchedInLinearReads) {
  constexpr std::size_t kDamaged = 8 << 20;
  const Bytes pattern = {0x05, 0x10, 0x20, 0x00};  // length 0x00201005, tag byte 0x05
  for (const bool with_frame : {true, false}) {
    SCOPED_TRACE(with_frame ? "a frame follows" : "no frame follows");
    Bytes log = header();
    // The walk stopped at offset 8: a frame whose length is out of range.
    append_frame(log, 1, Bytes{1, 2, 3});
    log[8 + 3] = 0x7f;
    const std::uint64_t stop = 8;
    while (log.size() < kDamaged) log.insert(log.end(), pattern.begin(), pattern.end());
    const std::uint64_t frame_at = log.size();
    if (with_frame) append_frame(log, 2, Bytes{3, 9, 9, 9});

    CountingLog file(log, 16 * static_cast<std::uint64_t>(log.size()));
    auto got = wal_find_frame_after(file, stop, log.size());
    ASSERT_TRUE(got) << got.error().display() << " after reading " << file.bytes_read() << " bytes of a "
                     << log.size() << "-byte log";
    EXPECT_EQ(*got, with_frame ? std::optional<std::uint64_t>(frame_at) : std::nullopt);
    EXPECT_LE(file.bytes_read(), 4 * static_cast<std::uint64_t>(log.size()));
  }
}

}  // namespace
}  // namespace velvaroot
