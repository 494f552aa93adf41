/*
 * Turns the scrub enumerations into fixed names, file names and severity words, and gathers
 * per-segment and orphan results into totals that ScrubReport and DatabaseScrubReport copy in.
 * Failed components are counted by distinct component kind among a result's findings, not by
 * finding, so checked stays ok plus failed. The remaining helpers format digests, durations and
 * error text and recognise a not-found error.
 */
#include "scrub/scrub_findings.hpp"

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include <fmt/core.h>

#include "engine/manifest/manifest_records.hpp"

namespace velvaroot {

const char* component_scrub_finding_kind_name(ComponentScrubFindingKind kind) noexcept {
  switch (kind) {
    case ComponentScrubFindingKind::PayloadDigestMismatch:
      return "PayloadDigestMismatch";
    case ComponentScrubFindingKind::ComponentIdMismatch:
      return "ComponentIdMismatch";
    case ComponentScrubFindingKind::DependencyDigestMismatch:
      return "DependencyDigestMismatch";
    case ComponentScrubFindingKind::IdentityHeaderMismatch:
      return "IdentityHeaderMismatch";
    case ComponentScrubFindingKind::ContainerIdMismatch:
      return "ContainerIdMismatch";
    case ComponentScrubFindingKind::SegmentIdentityMismatch:
      return "SegmentIdentityMismatch";
    case ComponentScrubFindingKind::SemanticMismatch:
      return "SemanticMismatch";
    case ComponentScrubFindingKind::RangeOverflow:
      return "RangeOverflow";
    case ComponentScrubFindingKind::RangeOverlap:
      return "RangeOverlap";
    case ComponentScrubFindingKind::FileMissing:
      return "FileMissing";
    case ComponentScrubFindingKind::IoError:
      return "IoError";
  }
  // Reached only by a value outside the listed enumerators; like the other name functions here, it
  // returns a fixed fallback rather than null, so callers can always print the result.
  return "IoError";
}

const char* database_scrub_finding_kind_name(DatabaseScrubFindingKind kind) noexcept {
  switch (kind) {
    case DatabaseScrubFindingKind::ManifestMissing:
      return "ManifestMissing";
    case DatabaseScrubFindingKind::ManifestFileInvalid:
      return "ManifestFileInvalid";
    case DatabaseScrubFindingKind::ManifestFallbackUsed:
      return "ManifestFallbackUsed";
    case DatabaseScrubFindingKind::ManifestChangedDuringScrub:
      return "ManifestChangedDuringScrub";
    case DatabaseScrubFindingKind::WalMissing:
      return "WalMissing";
    case DatabaseScrubFindingKind::WalCorrupt:
      return "WalCorrupt";
    case DatabaseScrubFindingKind::WalTrailingBytes:
      return "WalTrailingBytes";
    case DatabaseScrubFindingKind::OrphanSegment:
      return "OrphanSegment";
    case DatabaseScrubFindingKind::OrphanWal:
      return "OrphanWal";
    case DatabaseScrubFindingKind::OrphanSegmentUnpinned:
      return "OrphanSegmentUnpinned";
    case DatabaseScrubFindingKind::OrphanSegmentScrubSkipped:
      return "OrphanSegmentScrubSkipped";
  }
  return "ManifestMissing";
}

const char* scrub_severity_text(ScrubSeverity severity) noexcept {
  switch (severity) {
    case ScrubSeverity::Info:
      return "info";
    case ScrubSeverity::Warning:
      return "warning";
    case ScrubSeverity::Error:
      return "error";
  }
  return "error";
}

const char* scrub_manifest_choice_name(ScrubManifestChoice choice) noexcept {
  switch (choice) {
    case ScrubManifestChoice::Current:
      return "Current";
    case ScrubManifestChoice::Tmp:
      return "Tmp";
    case ScrubManifestChoice::Prev:
      return "Prev";
  }
  return "Current";
}

const char* scrub_manifest_choice_file_name(ScrubManifestChoice choice) noexcept {
  switch (choice) {
    case ScrubManifestChoice::Current:
      return "manifest.current";
    case ScrubManifestChoice::Tmp:
      return "manifest.tmp";
    case ScrubManifestChoice::Prev:
      return "manifest.prev";
  }
  return "manifest.current";
}

const char* wal_generation_role_name(WalGenerationRole role) noexcept {
  switch (role) {
    case WalGenerationRole::Active:
      return "Active";
    case WalGenerationRole::FrozenPendingFlush:
      return "FrozenPendingFlush";
    case WalGenerationRole::PublishedPendingRetire:
      return "PublishedPendingRetire";
  }
  return "Active";
}

// Any state other than PublishedPendingRetire, including states this function has no case for,
// maps to FrozenPendingFlush; Active is never produced here.
WalGenerationRole wal_generation_role_of(FlushEpochState state) noexcept {
  return state == FlushEpochState::PublishedPendingRetire ? WalGenerationRole::PublishedPendingRetire
                                                          : WalGenerationRole::FrozenPendingFlush;
}

std::string scrub_digest_text(const Sha256Digest& digest) {
  // Shows only the first and last byte as a short label, for example a digest starting 0x0a and
  // ending 0xff prints as "0a..ff".
  return fmt::format("{:02x}..{:02x}", digest.front(), digest.back());
}

std::uint64_t scrub_failed_component_count(std::span<const ComponentScrubFinding> findings) {
  // Most segments have no finding or a handful; the set is only built when there is something to count.
  if (findings.empty()) return 0;
  // The views point into the findings, which outlive this local set; three findings whose kinds
  // are "a", "a" and "b" count as two failed components.
  std::unordered_set<std::string_view> kinds;
  for (const ComponentScrubFinding& finding : findings) kinds.insert(finding.component_kind);
  return kinds.size();
}

void ScrubComponentTotals::add(std::uint64_t components_ok, std::uint64_t bytes,
                               std::span<const ComponentScrubFinding> findings) {
  // Example: 5 clean components plus findings in 2 distinct kinds add 7 to checked, 5 to ok and 2
  // to failed.
  const std::uint64_t failed_here = scrub_failed_component_count(findings);
  checked += components_ok + failed_here;
  ok += components_ok;
  failed += failed_here;
  bytes_digested += bytes;
}

void ScrubComponentTotals::add_segment(const SegmentScrubResult& result) {
  add(result.components_ok, result.bytes_digested, result.findings);
}

void ScrubComponentTotals::add_orphan(const OrphanSegmentScrubResult& result) {
  add(result.components_ok, result.bytes_digested, result.findings);
}

// Overwrites the four totals rather than adding to them, so the last totals passed in are what the
// report shows.
void ScrubReport::set_totals(const ScrubComponentTotals& totals) {
  total_components_checked = totals.checked;
  total_components_ok = totals.ok;
  total_components_failed = totals.failed;
  total_bytes_digested = totals.bytes_digested;
}

void DatabaseScrubReport::set_totals(const ScrubComponentTotals& totals) {
  total_components_checked = totals.checked;
  total_components_ok = totals.ok;
  total_components_failed = totals.failed;
  total_bytes_digested = totals.bytes_digested;
}

// Zeroes both sums first, so calling this again after more generations are appended recounts
// instead of adding twice.
void DatabaseScrubReport::sum_wal_totals() {
  total_wal_records_checked = 0;
  total_wal_bytes_checked = 0;
  for (const WalScrubResult& result : wal_generations) {
    total_wal_records_checked += result.records_checked;
    total_wal_bytes_checked += result.bytes_checked;
  }
}

std::uint64_t scrub_duration_ms(std::chrono::steady_clock::duration elapsed) noexcept {
  // A negative duration is reported as 0 instead of wrapping around when cast to unsigned.
  if (elapsed.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Splits whole seconds from the remainder and truncates: 1,234,567,890 ns gives 1 s and
  // 234,567,890 ns, so 1000 + 234 = 1234 ms.
  const auto seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  const auto sub_nanos = static_cast<std::uint64_t>(nanos % 1'000'000'000);
  return seconds * 1000 + sub_nanos / 1'000'000;
}

std::string scrub_failure_text(const EngineError& error) {
  // IoError findings carry only the bare message; every other kind uses the fuller display text.
  return error.kind() == ErrorKind::IoError ? error.message() : error.display();
}

bool scrub_is_not_found(const EngineError& error) {
  // True only for an IoError whose errno is ENOENT; a not-found reported under any other error
  // kind is not matched.
  return error.kind() == ErrorKind::IoError && error.os_errno() == ENOENT;
}

}  // namespace velvaroot
