// Telling a torn tail from damage inside a log generation.
//
// A crash can only tear the end of a generation: the writer appends, and a failed append is cut off before
// anything is appended behind it. So where a walk of the frames stops (a torn or failing frame, broken
// batch framing), the rest of the file decides what the stop means. When no whole, checksummed frame
// starts anywhere after the stopping frame, the rest is a torn tail, and replay may drop it. When one does,
// the log was damaged in the middle: dropping everything from the stop on would silently drop commits that
// were acknowledged, so replay and the scrub both report it as corruption instead.
//
// Replay (wal_read_generation) and the scrub (scan_wal_file) both call wal_find_frame_after at the point
// where their walk stopped, so that open and the scrub always agree on which of the two a file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"

namespace velvaroot {

// Candidates (positions whose length and tag pass) that one checksum sweep of wal_find_frame_after settles;
// each waits in 12 bytes of memory until then.
inline constexpr std::size_t kWalFrameSearchBatch = std::size_t{1} << 20;

// The offset of the first valid frame that starts after `stop` (at stop + 1 or later) and ends within
// `file_len` bytes: a length from 9 to the largest payload, an op tag from 1 to 8 after the sequence and a
// CRC that matches. nullopt when there is none. IoError when a read fails.
//
// The cost is linear in the bytes after `stop`, whatever they hold: no payload is hashed on its own. The
// positions are walked in batches of up to `candidate_batch` candidates (tests pass small ones), and each
// batch reads the file from its start to its last candidate's end, so a damaged region where every
// position passes the cheap checks costs about (64 MiB / candidate_batch) extra reads of each byte.
// The file is read through a fixed window; nothing is sized by a length read from the file.
Result<std::optional<std::uint64_t>> wal_find_frame_after(FileHandle& file, std::uint64_t stop, std::uint64_t file_len,
                                                          std::size_t candidate_batch = kWalFrameSearchBatch);

// "damaged at offset {damaged_at}: {what}; a valid frame follows at offset {valid_frame_at}"
std::string wal_damage_text(std::uint64_t damaged_at, std::string_view what, std::uint64_t valid_frame_at);

}  // namespace velvaroot
