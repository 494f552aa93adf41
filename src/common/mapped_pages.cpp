#include "common/mapped_pages.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_coding.hpp"

namespace velvaroot {

MappedRangeReader::MappedRangeReader(std::span<const std::uint8_t> range, std::size_t buffer_bytes) : range_(range) {
  file_ = mapped_file_descriptor(range, file_offset_);
  // No buffer is needed for a range that has no file behind it, nor one larger than the range itself.
  if (file_) capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, range.size()));
}

MappedRangeReader::~MappedRangeReader() = default;

const std::uint8_t* MappedRangeReader::fill(std::uint64_t at, std::size_t n) {
  const std::uint8_t* mapped = range_.data() + at;
  if (!file_ || n > capacity_ || at > range_.size()) return mapped;
  // The buffer is allocated at the first read, so that a reader made for a range never read costs nothing.
  if (buffer_.size() < capacity_) buffer_.resize(capacity_);
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, range_.size() - at));
  if (len < n) return mapped;  // the caller's window passes the range's end: the map tells it so
  if (!read_mapped_file_bytes(*file_, file_offset_ + at, std::span(buffer_.data(), len))) {
    // Whatever failed, the map still holds the bytes: read through it from now on.
    file_.reset();
    buffer_len_ = 0;
    return mapped;
  }
  buffer_at_ = at;
  buffer_len_ = len;
  return buffer_.data();
}

void copy_mapped_bytes(std::span<const std::uint8_t> from, std::uint8_t* out) noexcept {
  if (from.empty()) return;
  std::uint64_t offset = 0;
  if (const auto file = mapped_file_descriptor(from, offset)) {
    if (read_mapped_file_bytes(*file, offset, std::span(out, from.size()))) return;
  }
  std::memcpy(out, from.data(), from.size());
}

std::uint64_t read_mapped_u64(std::span<const std::uint8_t> from) noexcept {
  std::uint8_t bytes[8];
  copy_mapped_bytes(from.first(8), bytes);
  return load_le<std::uint64_t>(bytes);
}

}  // namespace velvaroot
