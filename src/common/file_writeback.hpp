// Starting the write-back of a file's bytes early.
#pragma once

#include <cstdint>

#include "common/file_io.hpp"

namespace velvaroot {

// Asks the system to start writing [offset, offset + len) of `file` to storage now, without waiting for
// it. A hint: nothing becomes durable by it, and a failure is left to the next sync to report. A long
// file written front to back and synced at the end spreads its write-back over the writing this way,
// instead of leaving it all to the sync. Only the plain POSIX files act on it; other handles (the test
// file systems) ignore it.
void start_file_writeback(FileHandle& file, std::uint64_t offset, std::uint64_t len) noexcept;

}  // namespace velvaroot
