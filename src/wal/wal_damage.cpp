#include "wal/wal_damage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "common/file_read.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {

namespace {

// Bytes of the file held at once, by the walk over the positions and by the checksum sweeps alike.
constexpr std::size_t kWindowSize = 64 * 1024;
// Length, CRC, sequence and the op tag: the least a valid frame holds.
constexpr std::uint64_t kSmallestFrame = kWalFrameHeaderSize + kWalSeqSize + 1;
// A batch also ends before its positions span this many bytes, so that offsets inside it fit 32 bits
// together with the largest payload.
constexpr std::uint64_t kMaxBatchSpan = std::uint64_t{1} << 31;

// ---- CRC-32 arithmetic -----------------------------------------------------------------------------------
//
// Checking every candidate frame by hashing its payload costs up to 64 MiB per position, which is
// quadratic over a damaged region where most positions read as a plausible length. The checksum of a
// payload can instead be derived from two running checksums of the file: for bytes A then B,
//   crc(A B) = crc(A) * x^(8 |B|) + crc(B)   (polynomials over GF(2), modulo the CRC polynomial),
// so crc(B) = crc(A B) + crc(A) * x^(8 |B|). One walk over the file gives crc(A) at each payload start,
// one sweep gives crc(A B) at each payload end; each candidate costs a few multiplications.

// The reflected CRC-32 polynomial: bit 31 holds x^0, bit 0 holds x^31.
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;
// x^0 in the reflected order.
constexpr std::uint32_t kCrcOne = 0x80000000;

// a * b modulo the CRC polynomial, both in the reflected order.
std::uint32_t crc_multiply(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (int bit = 31; bit >= 0; --bit) {
    product ^= b & (0u - ((a >> bit) & 1u));
    b = (b >> 1) ^ (kCrcPolynomial & (0u - (b & 1u)));
  }
  return product;
}

// x^(8 n) for every n below 2^27 (every payload length), as the product of three table entries.
class CrcShiftTables {
 public:
  CrcShiftTables() {
    static_assert(kWalMaxFramePayload < (std::uint64_t{1} << (3 * kBits)));
    std::uint32_t step = kCrcOne >> 8;  // x^8: one byte
    for (auto& table : tables_) {
      table[0] = kCrcOne;
      for (std::size_t i = 1; i < kSize; ++i) table[i] = crc_multiply(table[i - 1], step);
      step = crc_multiply(table[kSize - 1], step);  // the step of the next table: kSize times this one's
    }
  }

  // crc * x^(8 byte_count), for byte_count below 2^27.
  std::uint32_t shift(std::uint32_t crc, std::uint32_t byte_count) const noexcept {
    for (const auto& table : tables_) {
      const std::uint32_t digit = byte_count & (kSize - 1);
      if (digit != 0) crc = crc_multiply(table[digit], crc);
      byte_count >>= kBits;
    }
    return crc;
  }

 private:
  static constexpr unsigned kBits = 9;
  static constexpr std::size_t kSize = std::size_t{1} << kBits;
  std::array<std::array<std::uint32_t, kSize>, 3> tables_{};
};

const CrcShiftTables& crc_shift_tables() {
  static const CrcShiftTables tables;
  return tables;
}

// A position whose length and tag pass, waiting for the checksum at its payload's end. Offsets are relative
// to the start of the batch.
struct Candidate {
  std::uint32_t start = 0;
  std::uint32_t payload_end = 0;
  // What the running checksum from the batch start must read at payload_end for the frame to be valid.
  std::uint32_t expected = 0;
};

}  // namespace

Result<std::optional<std::uint64_t>> wal_find_frame_after(FileHandle& file, std::uint64_t stop,
                                                          std::uint64_t file_len, std::size_t candidate_batch) {
  if (file_len < kSmallestFrame || stop >= file_len - kSmallestFrame) return std::nullopt;
  const std::uint64_t last_start = file_len - kSmallestFrame;
  const CrcShiftTables& shifts = crc_shift_tables();
  candidate_batch = std::max<std::size_t>(candidate_batch, 1);
  std::vector<std::uint8_t> window(kWindowSize);
  std::vector<Candidate> candidates;

  // Positions are taken in batches: a walk gathers the batch's candidates in order, a sweep over the file
  // from the batch start settles them in the order of their payload ends. The file is read at most twice
  // per batch, and every batch but the last holds candidate_batch candidates.
  for (std::uint64_t from = stop + 1; from <= last_start;) {
    candidates.clear();
    bool file_ended = false;
    std::uint64_t window_at = from;
    std::size_t window_len = 0;
    // Checksum of the bytes [from, hashed_to).
    Crc32Hasher running;
    std::uint64_t hashed_to = from;
    const auto hash_to = [&](std::uint64_t to) {
      if (to <= hashed_to) return;
      running.update(std::span<const std::uint8_t>(window).subspan(static_cast<std::size_t>(hashed_to - window_at),
                                                                    static_cast<std::size_t>(to - hashed_to)));
      hashed_to = to;
    };

    std::uint64_t p = from;
    for (; p <= last_start && candidates.size() < candidate_batch && p - from < kMaxBatchSpan; ++p) {
      if (p + kSmallestFrame > window_at + window_len) {
        // The window moves to p; the bytes before p are hashed while they are still held.
        if (window_len != 0) hash_to(p);
        auto got = read_up_to_at(file, p, window);
        if (!got) return fail(std::move(got.error()));
        window_at = p;
        window_len = *got;
        // The file is shorter than its length said: nothing further can hold a whole frame.
        if (window_len < kSmallestFrame) {
          file_ended = true;
          break;
        }
      }
      const std::uint8_t* at = window.data() + (p - window_at);
      const std::uint32_t length = get_u32(at);
      // Cheap rejections first: most positions fail on the length or the tag.
      if (length < kWalSeqSize + 1 || length > kWalMaxFramePayload) continue;
      if (length > file_len - p - kWalFrameHeaderSize) continue;
      const std::uint8_t tag = at[kWalFrameHeaderSize + kWalSeqSize];
      if (tag < 1 || tag > 8) continue;
      const std::uint64_t payload_at = p + kWalFrameHeaderSize;
      hash_to(payload_at);
      candidates.push_back(Candidate{
          .start = static_cast<std::uint32_t>(p - from),
          .payload_end = static_cast<std::uint32_t>(payload_at + length - from),
          .expected = get_u32(at + 4) ^ shifts.shift(running.crc(), length),
      });
    }

    std::optional<std::uint64_t> first;
    if (!candidates.empty()) {
      std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.payload_end < b.payload_end;
      });
      Crc32Hasher sweep;
      std::uint64_t swept_to = from;
      for (const Candidate& c : candidates) {
        if (first && from + c.start >= *first) continue;
        const std::uint64_t end = from + c.payload_end;
        bool short_read = false;
        while (swept_to < end) {
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), end - swept_to));
          auto got = read_up_to_at(file, swept_to, std::span(window).first(want));
          if (!got) return fail(std::move(got.error()));
          sweep.update(std::span<const std::uint8_t>(window).first(*got));
          swept_to += *got;
          if (*got < want) {
            short_read = true;
            break;
          }
        }
        // The file ends before this payload does, and so before every later one.
        if (short_read) break;
        if (sweep.crc() == c.expected) first = from + c.start;
      }
    }
    if (first || file_ended) return first;
    from = p;
  }
  return std::nullopt;
}

std::string wal_damage_text(std::uint64_t damaged_at, std::string_view what, std::uint64_t valid_frame_at) {
  return fmt::format("damaged at offset {}: {}; a valid frame follows at offset {}", damaged_at, what,
                     valid_frame_at);
}

}  // namespace velvaroot
