// Giving back the resident pages of a mapped file after a pass over them that will not soon come again,
// such as a digest check, and reading a mapped range without bringing its pages into this process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/file_io.hpp"

namespace velvaroot {

// Drops this process's resident copy of the whole pages inside `range` (a part of map.bytes()). The bytes
// stay readable: a file mapping reads them again from the page cache, which the process is not charged
// for. A map the system's file layer did not make from a file keeps its pages. Nothing fails.
void drop_resident_file_pages(const MappedFile& map, std::span<const std::uint8_t> range) noexcept;

// The same for a range known only by its bytes: it is dropped only when it lies inside one live map of a
// file made by the system's file layer, and left alone otherwise.
void drop_resident_file_pages_at(std::span<const std::uint8_t> range) noexcept;

// An open descriptor of a mapped file, for reading it without its map.
struct MappedFileDescriptor {
  explicit MappedFileDescriptor(int descriptor) noexcept : fd(descriptor) {}
  ~MappedFileDescriptor();
  MappedFileDescriptor(const MappedFileDescriptor&) = delete;
  MappedFileDescriptor& operator=(const MappedFileDescriptor&) = delete;
  int fd;
};

// The file behind the live map of the system's file layer that holds all of `range`, with the offset of
// the range's first byte in it; null for any other memory, or when the file can no longer be opened as the
// one that was mapped. The descriptor is shared by every caller that holds it.
std::shared_ptr<const MappedFileDescriptor> mapped_file_descriptor(std::span<const std::uint8_t> range,
                                                                   std::uint64_t& file_offset) noexcept;

// Reads all of `out` at `offset`; false on an error or a short file.
bool read_mapped_file_bytes(const MappedFileDescriptor& file, std::uint64_t offset,
                            std::span<std::uint8_t> out) noexcept;

// Reads a range of a read-only file map, mostly front to back, through a small buffer filled from the file
// rather than through the map. A pass over a map faults its pages in, and the kernel maps the pages around
// each fault too: a merge that walks many inputs at once would hold a good part of all of them resident
// however often it gave pages back. Read from the file, the bytes are the same and nothing is resident but
// the buffer. Any range that is not a live file map's, or a read that fails, is read through the map as
// before, so the bytes seen never differ.
class MappedRangeReader {
 public:
  MappedRangeReader() = default;
  MappedRangeReader(std::span<const std::uint8_t> range, std::size_t buffer_bytes);
  MappedRangeReader(MappedRangeReader&&) noexcept = default;
  MappedRangeReader& operator=(MappedRangeReader&&) noexcept = default;
  ~MappedRangeReader();

  std::span<const std::uint8_t> range() const noexcept { return range_; }
  std::uint64_t size() const noexcept { return range_.size(); }
  // The largest `n` that bytes() serves from its buffer.
  std::size_t window() const noexcept { return capacity_; }

  // The bytes [at, at + n) of the range, which the caller has checked to lie inside it. Valid until the
  // next call. A window of more than window() bytes, and every window when the range has no file behind
  // it, points into the map itself.
  const std::uint8_t* bytes(std::uint64_t at, std::size_t n) {
    if (at >= buffer_at_ && at - buffer_at_ + n <= buffer_len_) return buffer_.data() + (at - buffer_at_);
    return fill(at, n);
  }

 private:
  const std::uint8_t* fill(std::uint64_t at, std::size_t n);

  std::span<const std::uint8_t> range_;
  std::shared_ptr<const MappedFileDescriptor> file_;
  std::uint64_t file_offset_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_at_ = 0;
  std::uint64_t buffer_len_ = 0;
};

// Copies `from` (a range of a map) into `out` (as long) from the map's file when it has one, through the map
// otherwise: a look-up of a few bytes that leaves no page of the map resident. (One load through a map can
// bring in the pages of a whole large page-cache folio, a MiB or more.)
void copy_mapped_bytes(std::span<const std::uint8_t> from, std::uint8_t* out) noexcept;

// The little-endian u64 at the start of `from` (at least 8 bytes of a map), read as copy_mapped_bytes reads.
std::uint64_t read_mapped_u64(std::span<const std::uint8_t> from) noexcept;

}  // namespace velvaroot
