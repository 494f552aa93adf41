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

// Bytes of the file held at once. Candidates whose payload reaches past the window are checksummed in
// chunks of the same size.
constexpr std::size_t kWindowSize = 64 * 1024;
// Length, CRC, sequence and the op tag: the least a valid frame holds.
constexpr std::uint64_t kSmallestFrame = kWalFrameHeaderSize + kWalSeqSize + 1;

}  // namespace

Result<std::optional<std::uint64_t>> wal_find_frame_after(FileHandle& file, std::uint64_t stop,
                                                          std::uint64_t file_len) {
  if (file_len < kSmallestFrame || stop >= file_len - kSmallestFrame) return std::nullopt;
  std::vector<std::uint8_t> window(kWindowSize);
  std::vector<std::uint8_t> chunk;
  std::uint64_t window_at = 0;
  std::size_t window_len = 0;

  for (std::uint64_t p = stop + 1; p + kSmallestFrame <= file_len; ++p) {
    if (p < window_at || p + kSmallestFrame > window_at + window_len) {
      auto got = read_up_to_at(file, p, window);
      if (!got) return fail(std::move(got.error()));
      window_at = p;
      window_len = *got;
      // The file is shorter than its length said: nothing further can hold a whole frame.
      if (window_len < kSmallestFrame) return std::nullopt;
    }
    const std::uint8_t* at = window.data() + (p - window_at);
    const std::uint32_t length = get_u32(at);
    // Cheap rejections first: most positions fail on the length or the tag.
    if (length < kWalSeqSize + 1 || length > kWalMaxFramePayload) continue;
    if (length > file_len - p - kWalFrameHeaderSize) continue;
    const std::uint8_t tag = at[kWalFrameHeaderSize + kWalSeqSize];
    if (tag < 1 || tag > 8) continue;

    Crc32Hasher crc;
    const std::uint64_t payload_at = p + kWalFrameHeaderSize;
    const std::uint64_t in_window = window_at + window_len - payload_at;
    if (length <= in_window) {
      crc.update(std::span<const std::uint8_t>(at + kWalFrameHeaderSize, length));
    } else {
      crc.update(std::span<const std::uint8_t>(at + kWalFrameHeaderSize, static_cast<std::size_t>(in_window)));
      if (chunk.empty()) chunk.resize(kWindowSize);
      std::uint64_t done = in_window;
      bool short_read = false;
      while (done < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
        auto got = read_up_to_at(file, payload_at + done, std::span(chunk).first(want));
        if (!got) return fail(std::move(got.error()));
        crc.update(std::span<const std::uint8_t>(chunk).first(*got));
        done += *got;
        if (*got < want) {
          short_read = true;
          break;
        }
      }
      if (short_read) continue;
    }
    if (crc.crc() == get_u32(at + 4)) return p;
  }
  return std::nullopt;
}

std::string wal_damage_text(std::uint64_t damaged_at, std::string_view what, std::uint64_t valid_frame_at) {
  return fmt::format("damaged at offset {}: {}; a valid frame follows at offset {}", damaged_at, what,
                     valid_frame_at);
}

}  // namespace velvaroot
