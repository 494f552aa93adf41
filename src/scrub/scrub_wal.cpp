#include "scrub/scrub_wal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "engine/manifest/active_log.hpp"
#include "engine/manifest/manifest.hpp"
#include "scrub/scrub_findings.hpp"
#include "wal/wal_damage.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

namespace {

// The text an I/O failure shows inside a reason: the operating system's message for an IoError, the
// display text for any other engine error.
// Sequential reads through one 8 KiB buffer. Each read goes on until it has the requested count or the
// file ends, and every byte it gets is counted into the scan's bytes_checked, so that a walk stopped by a
// torn frame still accounts for the bytes of that frame.
class BufferedWalReader {
 public:
  BufferedWalReader(FileHandle& file, std::uint64_t& bytes_read) : file_(file), bytes_read_(bytes_read) {}

  // Bytes got (fewer than out.size() only at the end of the file), or the read error.
  Result<std::size_t> read(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (begin_ == end_) {
        if (eof_) break;
        auto filled = file_.read_at(pos_, buffer_);
        if (!filled) return fail(std::move(filled.error()));
        if (*filled == 0) {
          eof_ = true;
          break;
        }
        pos_ += *filled;
        begin_ = 0;
        end_ = *filled;
      }
      const std::size_t take = std::min(out.size() - got, end_ - begin_);
      std::memcpy(out.data() + got, buffer_.data() + begin_, take);
      begin_ += take;
      got += take;
      bytes_read_ += take;
    }
    return got;
  }

 private:
  FileHandle& file_;
  std::uint64_t& bytes_read_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t pos_ = 0;
  bool eof_ = false;
};

// Reads a frame payload of `length` bytes into `payload` (resized to what was got). The buffer grows with
// the bytes actually read rather than to the length the frame claims, so a torn frame that claims 64 MiB
// near the end of a small file allocates little.
Result<std::size_t> read_payload(BufferedWalReader& reader, std::uint32_t length, std::vector<std::uint8_t>& payload) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  std::size_t got = 0;
  payload.resize(std::min<std::size_t>(length, kFirstStep));
  while (true) {
    auto n = reader.read(std::span(payload).subspan(got));
    if (!n) return fail(std::move(n.error()));
    got += *n;
    if (got < payload.size() || got == length) break;
    payload.resize(std::min<std::size_t>(length, payload.size() * 2));
  }
  payload.resize(got);
  return got;
}

struct OpenBatch {
  std::uint64_t first_seq = 0;
  std::uint32_t count = 0;
  std::uint32_t seen = 0;
};

WalFileScan stop(WalFileScan scan, WalScanStatus status, std::string reason) {
  scan.status = status;
  scan.reason = std::move(reason);
  return scan;
}

}  // namespace

std::vector<WalGenerationRef> wal_generation_refs(const ManifestState& manifest) {
  std::vector<WalGenerationRef> refs;
  refs.reserve(1 + std::min<std::size_t>(manifest.pending_flush_epochs.size(), 64));
  refs.push_back({manifest.active_wal_generation_id, WalGenerationRole::Active, std::nullopt, std::nullopt});
  for (const FlushEpochMeta& epoch : manifest.pending_flush_epochs) {
    refs.push_back({epoch.wal_generation_id, wal_generation_role_of(epoch.state), epoch.epoch_id, epoch.segment_id});
  }
  return refs;
}

WalFileScan scan_wal_file(FileSystem& fs, const std::string& path) {
  WalFileScan scan;
  auto size = fs.file_size(path);
  if (!size) {
    if (scrub_is_not_found(size.error())) return scan;
    return stop(scan, WalScanStatus::Corrupt,
                fmt::format("cannot stat WAL file: {}", scrub_failure_text(size.error())));
  }
  scan.file_len = *size;
  if (scan.file_len == 0) return scan;
  if (scan.file_len < kWalHeaderSize) {
    scan.bytes_checked = scan.file_len;
    return stop(scan, WalScanStatus::Corrupt, "WAL file too small for header");
  }

  auto file = fs.open(path, FileOpenOptions::read_only());
  if (!file) {
    return stop(scan, WalScanStatus::Corrupt,
                fmt::format("cannot open WAL file: {}", scrub_failure_text(file.error())));
  }
  BufferedWalReader reader(**file, scan.bytes_checked);

  std::array<std::uint8_t, kWalHeaderSize> header{};
  auto header_got = reader.read(header);
  if (!header_got) {
    return stop(scan, WalScanStatus::Corrupt,
                fmt::format("I/O error reading WAL header: {}", scrub_failure_text(header_got.error())));
  }
  if (*header_got < kWalHeaderSize) return stop(scan, WalScanStatus::Corrupt, "WAL file too small for header");
  if (auto ok = wal_check_header(header); !ok) return stop(scan, WalScanStatus::Corrupt, ok.error().display());

  scan.durable_len = kWalHeaderSize;
  std::optional<OpenBatch> batch;
  std::uint64_t offset = kWalHeaderSize;
  std::vector<std::uint8_t> payload;
  // A stop at the frame at `offset` is a torn tail only when no valid frame follows it; otherwise the log
  // is damaged in the middle, and replay refuses it the same way (wal/wal_damage.hpp).
  auto trailing = [&](std::string reason) -> WalFileScan {
    auto found = wal_find_frame_after(**file, offset, scan.file_len);
    if (!found) {
      return stop(scan, WalScanStatus::Corrupt,
                  fmt::format("I/O error reading WAL file: {}", scrub_failure_text(found.error())));
    }
    if (*found) return stop(scan, WalScanStatus::Corrupt, wal_damage_text(offset, reason, **found));
    return stop(scan, WalScanStatus::Trailing, std::move(reason));
  };
  while (true) {
    std::array<std::uint8_t, 4> word{};
    auto len_got = reader.read(word);
    if (!len_got) {
      return stop(scan, WalScanStatus::Corrupt,
                  fmt::format("I/O error reading WAL frame length: {}", scrub_failure_text(len_got.error())));
    }
    if (*len_got == 0) {
      if (batch) return stop(scan, WalScanStatus::Trailing, "incomplete WAL atomic batch at end of file");
      return scan;
    }
    if (*len_got < word.size()) return trailing("partial WAL frame length at end of file");
    const std::uint32_t length = get_u32(word.data());
    if (length == 0) return trailing("zero-length WAL frame");
    if (length > kWalMaxFramePayload) {
      return trailing(fmt::format("WAL frame payload length {} exceeds maximum {}", length, kWalMaxFramePayload));
    }

    auto crc_got = reader.read(word);
    if (!crc_got) {
      return stop(scan, WalScanStatus::Corrupt,
                  fmt::format("I/O error reading WAL frame CRC: {}", scrub_failure_text(crc_got.error())));
    }
    if (*crc_got < word.size()) return trailing("partial WAL frame CRC at end of file");
    const std::uint32_t stored_crc = get_u32(word.data());

    auto payload_got = read_payload(reader, length, payload);
    if (!payload_got) {
      return stop(scan, WalScanStatus::Corrupt,
                  fmt::format("I/O error reading WAL frame payload: {}", scrub_failure_text(payload_got.error())));
    }
    if (*payload_got < length) return trailing("partial WAL frame payload at end of file");

    Crc32Hasher crc;
    crc.update(std::span<const std::uint8_t>(payload));
    if (crc.crc() != stored_crc) return trailing("WAL frame CRC mismatch");
    if (payload.size() < kWalSeqSize) {
      return trailing("WAL frame is missing engine sequence prefix");
    }
    const std::uint64_t seq = get_u64(payload.data());
    const std::span<const std::uint8_t> op_bytes = std::span<const std::uint8_t>(payload).subspan(kWalSeqSize);
    const std::uint8_t tag = op_bytes.empty() ? 0 : op_bytes[0];
    const bool known_tag = tag >= 1 && tag <= 8;

    auto decoded = wal_decode_op(op_bytes);
    if (!decoded) {
      if (tag == 7 || tag == 8) return trailing("malformed WAL atomic marker");
      if (known_tag) {
        return stop(scan, WalScanStatus::Corrupt,
                    fmt::format("failed to decode WAL record: {}", decoded.error().display()));
      }
      return trailing("unknown WAL operation tag");
    }

    const std::uint64_t end = offset + kWalFrameHeaderSize + length;
    if (const auto* begin = decoded->get_if<WalOp::BeginAtomicBatch>()) {
      if (batch) return trailing("nested WAL atomic batch begin");
      if (begin->first_seq == 0 || begin->op_count < 2) {
        return trailing("malformed WAL atomic batch begin marker");
      }
      batch = OpenBatch{begin->first_seq, begin->op_count, 0};
    } else if (const auto* commit = decoded->get_if<WalOp::CommitAtomicBatch>()) {
      if (!batch) return trailing("WAL atomic batch commit without begin");
      if (commit->first_seq != batch->first_seq || commit->op_count != batch->count || batch->seen != batch->count) {
        return trailing("WAL atomic batch commit does not match begin");
      }
      batch.reset();
      scan.durable_len = end;
    } else if (batch) {
      const std::uint64_t expected = batch->first_seq + batch->seen;
      if (batch->seen == batch->count || expected < batch->first_seq || expected != seq) {
        return trailing("WAL atomic batch sequence is not contiguous");
      }
      ++batch->seen;
    } else {
      scan.durable_len = end;
    }
    ++scan.records_checked;
    offset = end;
  }
}

std::vector<WalScrubResult> scrub_wal(const std::string& db_path, const ManifestState& manifest,
                                      std::span<const SegmentScrubResult> segment_results,
                                      std::span<const WalGenerationRef> generations, FileSystem& fs) {
  // Roles per generation, distinct and in order of first appearance; one generation under two roles means
  // two owners of the same log, which replay cannot honour.
  std::unordered_map<std::uint64_t, std::vector<WalGenerationRole>> roles_by_generation;
  for (const WalGenerationRef& ref : generations) {
    auto& roles = roles_by_generation[ref.generation_id];
    if (std::find(roles.begin(), roles.end(), ref.role) == roles.end()) roles.push_back(ref.role);
  }
  std::unordered_map<std::uint64_t, std::string> conflicts;
  for (const auto& [generation, roles] : roles_by_generation) {
    if (roles.size() < 2) continue;
    std::string names;
    for (WalGenerationRole role : roles) {
      if (!names.empty()) names += ", ";
      names += wal_generation_role_name(role);
    }
    conflicts.emplace(generation,
                      fmt::format("WAL generation {} is referenced by multiple manifest roles: {}", generation, names));
  }

  const bool active_log_needed = active_log_required(manifest);

  // A published epoch's log is only a warning when its data is safely in a segment that scrubbed clean.
  // Whether each listed segment is clean is looked up once per call (the first result of an id counts).
  std::unordered_set<std::uint64_t> listed_segments;
  for (const SegmentInfo& info : manifest.segments) listed_segments.insert(info.id);
  std::unordered_map<std::uint64_t, bool> segment_clean;
  for (const SegmentScrubResult& r : segment_results) segment_clean.try_emplace(r.segment_id, r.findings.empty());
  auto published_segment_clean = [&](const WalGenerationRef& ref) {
    if (ref.role != WalGenerationRole::PublishedPendingRetire || !ref.segment_id) return false;
    if (!listed_segments.contains(*ref.segment_id)) return false;
    auto clean = segment_clean.find(*ref.segment_id);
    return clean != segment_clean.end() && clean->second;
  };

  std::vector<WalScrubResult> results;
  results.reserve(std::min<std::size_t>(generations.size(), 64));
  for (const WalGenerationRef& ref : generations) {
    WalScrubResult result;
    result.generation_id = ref.generation_id;
    result.role = ref.role;
    result.epoch_id = ref.epoch_id;
    result.segment_id = ref.segment_id;

    const bool clean_segment = published_segment_clean(ref);
    ScrubSeverity missing_severity = ScrubSeverity::Error;
    ScrubSeverity corrupt_severity = ScrubSeverity::Error;
    switch (ref.role) {
      case WalGenerationRole::PublishedPendingRetire:
        missing_severity = corrupt_severity = clean_segment ? ScrubSeverity::Warning : ScrubSeverity::Error;
        break;
      case WalGenerationRole::FrozenPendingFlush:
        break;
      case WalGenerationRole::Active:
        // Open refuses a missing or empty active log exactly when the manifest needs it.
        missing_severity = active_log_needed ? ScrubSeverity::Error : ScrubSeverity::Warning;
        break;
    }

    const std::string file_name = wal_generation_file_name(ref.generation_id);
    const std::string path = join_path(db_path, file_name);
    auto add = [&](std::string detail, ScrubSeverity severity, DatabaseScrubFindingKind kind) {
      result.findings.push_back({file_name, std::move(detail), severity, kind});
    };

    auto size = fs.file_size(path);
    if (!size && scrub_is_not_found(size.error())) {
      add(fmt::format("manifest references missing WAL generation {} at {}", ref.generation_id, path), missing_severity,
          DatabaseScrubFindingKind::WalMissing);
    } else if (!size) {
      add(fmt::format("cannot stat WAL generation {} at {}: {}", ref.generation_id, path,
                      scrub_failure_text(size.error())),
          corrupt_severity, DatabaseScrubFindingKind::WalCorrupt);
    } else {
      WalFileScan scan = scan_wal_file(fs, path);
      result.file_len = scan.file_len;
      result.durable_len = scan.durable_len;
      result.trailing_bytes = scan.file_len > scan.durable_len ? scan.file_len - scan.durable_len : 0;
      result.records_checked = scan.records_checked;
      result.bytes_checked = scan.bytes_checked;
      if (scan.file_len == 0) {
        add(fmt::format("WAL generation {} exists but is zero bytes", ref.generation_id), missing_severity,
            DatabaseScrubFindingKind::WalMissing);
      }
      if (scan.status == WalScanStatus::Corrupt) {
        // Open reads an active log that the manifest does not need as empty when a crash left it short of
        // its header; the finding weighs as a zero-byte log does.
        const bool torn_first_header = ref.role == WalGenerationRole::Active && !active_log_needed &&
                                       scan.file_len > 0 && scan.file_len < kWalHeaderSize;
        add(fmt::format("WAL generation {} is corrupt: {}", ref.generation_id, scan.reason),
            torn_first_header ? missing_severity : corrupt_severity, DatabaseScrubFindingKind::WalCorrupt);
      } else if (scan.status == WalScanStatus::Trailing) {
        add(fmt::format("WAL generation {} has recoverable trailing bytes after durable offset {}: {}",
                        ref.generation_id, scan.durable_len, scan.reason),
            ScrubSeverity::Warning, DatabaseScrubFindingKind::WalTrailingBytes);
      }
    }

    if (auto conflict = conflicts.find(ref.generation_id); conflict != conflicts.end()) {
      add(conflict->second, ScrubSeverity::Error, DatabaseScrubFindingKind::WalCorrupt);
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace velvaroot
