// Scrub of the log generations a manifest references.
//
// For each referenced generation the scrub decides whether the file is there, whether its header is
// valid and how far replay would accept it, frame by frame. Where that valid prefix ends it tells debris
// that replay would quietly cut off (trailing bytes: torn or zero-length frames, CRC mismatches, unknown
// tags, broken batch framing, each with no valid frame after it) from damage that would make replay fail or
// that prevents the check (corrupt: the same stops with a valid frame after them, I/O failures, a bad
// header, an operation that passes its CRC and still does not decode). Replay decides the torn-tail
// question with the same code (wal/wal_damage.hpp), so open refuses exactly what is corrupt here. It reads files
// only; it never truncates or repairs a log, and it never fails: every problem is a finding of the
// generation concerned.
//
// How grave a missing or corrupt generation is depends on why the manifest keeps it: the active
// generation and a frozen epoch's generation hold data that exists nowhere else, while a published epoch's
// generation is only a warning when its segment scrubbed clean.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {

struct ManifestState;

// One log generation the manifest references, and why.
struct WalGenerationRef {
  std::uint64_t generation_id = 0;
  WalGenerationRole role = WalGenerationRole::Active;
  std::optional<std::uint64_t> epoch_id;    // absent for the active generation
  std::optional<std::uint64_t> segment_id;  // the pending epoch's segment, when it has one

  friend bool operator==(const WalGenerationRef&, const WalGenerationRef&) = default;
};

// The generation list of a manifest: the active generation first, then one entry per pending flush epoch
// in manifest order (role from the epoch's state).
std::vector<WalGenerationRef> wal_generation_refs(const ManifestState& manifest);

// How far a walk of one log file got.
enum class WalScanStatus : std::uint8_t {
  Clean = 0,
  // Stopped at something replay treats as the end of the log.
  Trailing,
  // Stopped at something replay would reject, or that prevents the check.
  Corrupt,
};

struct WalFileScan {
  WalScanStatus status = WalScanStatus::Clean;
  std::string reason;  // empty for Clean
  std::uint64_t file_len = 0;
  std::uint64_t durable_len = 0;
  std::uint64_t records_checked = 0;
  std::uint64_t bytes_checked = 0;
};

// Walks one log file the way replay would accept it. Never fails: a file that cannot be examined is a
// Corrupt scan with the reason. A file that vanished since the caller looked is a Clean scan of length 0.
WalFileScan scan_wal_file(FileSystem& fs, const std::string& path);

// Scrubs every entry of `generations` (a generation listed twice is examined twice) and returns one result
// per entry, in list order. `segment_results` are the segment phase's results, consulted for the severity
// of a published epoch's generation. Runs on the calling thread, one file open at a time, and takes no lock.
std::vector<WalScrubResult> scrub_wal(const std::string& db_path, const ManifestState& manifest,
                                      std::span<const SegmentScrubResult> segment_results,
                                      std::span<const WalGenerationRef> generations,
                                      FileSystem& fs = posix_file_system());

}  // namespace velvaroot
