// Giving back the resident pages of a mapped file after a pass over them that will not soon come again,
// such as a digest check.
#pragma once

#include <cstdint>
#include <span>

#include "common/file_io.hpp"

namespace velvaroot {

// Drops this process's resident copy of the whole pages inside `range` (a part of map.bytes()). The bytes
// stay readable: a file mapping reads them again from the page cache, which the process is not charged
// for. A map the system's file layer did not make from a file keeps its pages. Nothing fails.
void drop_resident_file_pages(const MappedFile& map, std::span<const std::uint8_t> range) noexcept;

// The same for a range known only by its bytes: it is dropped only when it lies inside one live map of a
// file made by the system's file layer, and left alone otherwise.
void drop_resident_file_pages_at(std::span<const std::uint8_t> range) noexcept;

}  // namespace velvaroot
