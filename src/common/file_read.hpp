#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/file_io.hpp"

namespace velvaroot {

// Reads up to out.size() bytes at `offset`, continuing short reads; fewer only where the file ends. For
// readers that must tell a short file from a failed read (damage classification, the scrub).
Result<std::size_t> read_up_to_at(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace velvaroot
