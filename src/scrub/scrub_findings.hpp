// What a scrub reports: the findings of its checks and the reports of its entry points.
//
// A scrub never fails because of what it finds. Every check turns each problem into a finding: a
// component-level finding (ComponentScrubFinding) when it concerns one component or check unit of a
// segment, a database-level finding (DatabaseScrubFinding, with a severity) when it concerns the manifest
// choice, a log generation or an orphan artifact. The log scrub, the component scrub, the semantic scrubs and
// the database scrub all fill these same records, and the Python result classes show them field by field.
//
// Enumerations keep their variant order: the Python layer and the tests name them by position, and the
// texts returned by the *_name functions are the names shown to users.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"

namespace velvaroot {

enum class FlushEpochState : std::uint8_t;

enum class ComponentScrubFindingKind : std::uint8_t {
  PayloadDigestMismatch = 0,
  ComponentIdMismatch,
  DependencyDigestMismatch,
  IdentityHeaderMismatch,
  ContainerIdMismatch,
  SegmentIdentityMismatch,
  SemanticMismatch,
  RangeOverflow,
  RangeOverlap,
  FileMissing,
  IoError,
};

enum class DatabaseScrubFindingKind : std::uint8_t {
  ManifestMissing = 0,
  ManifestFileInvalid,
  ManifestFallbackUsed,
  ManifestChangedDuringScrub,
  WalMissing,
  WalCorrupt,
  WalTrailingBytes,
  OrphanSegment,
  OrphanWal,
  OrphanSegmentUnpinned,
  OrphanSegmentScrubSkipped,
};

// No check produces Info today; it is kept so that the numbering of the others stays fixed.
enum class ScrubSeverity : std::uint8_t { Info = 0, Warning, Error };

// Which manifest candidate a database scrub selected, in the order open tries them.
enum class ScrubManifestChoice : std::uint8_t { Current = 0, Tmp, Prev };

// Why the manifest references a log generation. The pending-epoch roles are the epoch's
// FlushEpochState number plus one.
enum class WalGenerationRole : std::uint8_t { Active = 0, FrozenPendingFlush, PublishedPendingRetire };

// "PayloadDigestMismatch", "ManifestMissing", ...: the variant name exactly.
const char* component_scrub_finding_kind_name(ComponentScrubFindingKind kind) noexcept;
const char* database_scrub_finding_kind_name(DatabaseScrubFindingKind kind) noexcept;
// "info", "warning", "error".
const char* scrub_severity_text(ScrubSeverity severity) noexcept;
// "Current", "Tmp", "Prev".
const char* scrub_manifest_choice_name(ScrubManifestChoice choice) noexcept;
// "manifest.current", "manifest.tmp", "manifest.prev".
const char* scrub_manifest_choice_file_name(ScrubManifestChoice choice) noexcept;
// "Active", "FrozenPendingFlush", "PublishedPendingRetire".
const char* wal_generation_role_name(WalGenerationRole role) noexcept;
WalGenerationRole wal_generation_role_of(FlushEpochState state) noexcept;

// A 32-byte digest as detail texts show it: first and last byte in lower-case hex joined by ".."
// ("ab..0f").
std::string scrub_digest_text(const Sha256Digest& digest);

struct ComponentScrubFinding {
  // What was checked: the debug name of a ComponentKind ("NodeRecords",
  // "NodePropertyEqualityIndex { index_id: 7 }"), "segment", "segment_manifest", or a semantic category.
  std::string component_kind;
  std::string detail;
  ComponentScrubFindingKind kind = ComponentScrubFindingKind::IoError;

  friend bool operator==(const ComponentScrubFinding&, const ComponentScrubFinding&) = default;
};

struct DatabaseScrubFinding {
  // "manifest", a manifest file name, "segment", "wal", or a log file name "wal_{}.wal".
  std::string component_kind;
  std::string detail;
  ScrubSeverity severity = ScrubSeverity::Error;
  DatabaseScrubFindingKind kind = DatabaseScrubFindingKind::ManifestMissing;

  friend bool operator==(const DatabaseScrubFinding&, const DatabaseScrubFinding&) = default;
};

struct SegmentScrubResult {
  std::uint64_t segment_id = 0;
  // Check units that produced no finding: component files, the container record, the packed-range
  // records, and the semantic check counted as one unit.
  std::uint64_t components_ok = 0;
  // Payload bytes run through SHA-256 for this segment.
  std::uint64_t bytes_digested = 0;
  std::vector<ComponentScrubFinding> findings;  // in the order raised

  friend bool operator==(const SegmentScrubResult&, const SegmentScrubResult&) = default;
};

struct WalScrubResult {
  std::uint64_t generation_id = 0;
  WalGenerationRole role = WalGenerationRole::Active;
  std::optional<std::uint64_t> epoch_id;    // absent for the active generation
  std::optional<std::uint64_t> segment_id;  // the pending epoch's segment, when it has one
  // Length from the file's metadata; 0 when the file could not be examined.
  std::uint64_t file_len = 0;
  // Length of the prefix replay would keep: 0 before a valid header, then 8, then the end of the last
  // accepted plain operation frame or batch commit marker.
  std::uint64_t durable_len = 0;
  // file_len - durable_len, or 0 when durable_len is larger.
  std::uint64_t trailing_bytes = 0;
  // Frames accepted, batch markers included.
  std::uint64_t records_checked = 0;
  // Bytes read from the file, including those of the frame at which the walk stopped.
  std::uint64_t bytes_checked = 0;
  std::vector<DatabaseScrubFinding> findings;  // component_kind is the file name

  friend bool operator==(const WalScrubResult&, const WalScrubResult&) = default;
};

struct OrphanSegmentScrubResult {
  // The id of the orphan's own component manifest when it decoded, else the id in the directory name.
  std::optional<std::uint64_t> segment_id;
  std::string path;  // display text of the orphan directory's path
  std::uint64_t components_ok = 0;
  std::uint64_t bytes_digested = 0;
  // Orphans never get the root-manifest and semantic checks.
  bool semantic_checks_skipped = true;
  std::vector<ComponentScrubFinding> findings;

  friend bool operator==(const OrphanSegmentScrubResult&, const OrphanSegmentScrubResult&) = default;
};

struct ManifestScrubSummary {
  ScrubManifestChoice source = ScrubManifestChoice::Current;
  std::uint64_t segment_count = 0;
  std::uint64_t pending_flush_count = 0;
  std::uint64_t active_wal_generation_id = 0;
  std::uint64_t next_wal_generation_id = 0;

  friend bool operator==(const ManifestScrubSummary&, const ManifestScrubSummary&) = default;
};

// The component totals that both reports carry. A unit is "failed" once per distinct component_kind text
// among a segment's findings, however many findings carry that text.
struct ScrubComponentTotals {
  std::uint64_t checked = 0;
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes_digested = 0;

  void add_segment(const SegmentScrubResult& result);
  // Only for an orphan that was component-scrubbed: an orphan whose component manifest could not be read
  // or decoded adds nothing.
  void add_orphan(const OrphanSegmentScrubResult& result);
  void add(std::uint64_t components_ok, std::uint64_t bytes, std::span<const ComponentScrubFinding> findings);

  friend bool operator==(const ScrubComponentTotals&, const ScrubComponentTotals&) = default;
};

// The number of distinct component_kind texts among `findings` (compared byte for byte).
std::uint64_t scrub_failed_component_count(std::span<const ComponentScrubFinding> findings);

// Result of scrubbing the segments of a manifest (the open-database scrub).
struct ScrubReport {
  std::vector<SegmentScrubResult> segments;  // in the manifest's segment order
  std::uint64_t total_components_checked = 0;
  std::uint64_t total_components_ok = 0;
  std::uint64_t total_components_failed = 0;
  std::uint64_t total_bytes_digested = 0;
  std::uint64_t duration_ms = 0;  // the segment phase only

  void set_totals(const ScrubComponentTotals& totals);

  friend bool operator==(const ScrubReport&, const ScrubReport&) = default;
};

// Result of scrubbing a whole database directory.
struct DatabaseScrubReport {
  // Manifest choice, then copied log findings, orphan segments, orphan logs, stability; never re-sorted.
  std::vector<DatabaseScrubFinding> findings;
  std::vector<SegmentScrubResult> segments;
  std::vector<WalScrubResult> wal_generations;
  std::vector<OrphanSegmentScrubResult> orphan_segments;
  std::optional<ManifestScrubSummary> manifest;  // absent when no manifest was selected
  std::uint64_t total_components_checked = 0;
  std::uint64_t total_components_ok = 0;
  std::uint64_t total_components_failed = 0;
  std::uint64_t total_bytes_digested = 0;
  std::uint64_t total_wal_records_checked = 0;
  std::uint64_t total_wal_bytes_checked = 0;
  std::uint64_t duration_ms = 0;

  void set_totals(const ScrubComponentTotals& totals);
  // Sums records_checked and bytes_checked over wal_generations into the two log totals.
  void sum_wal_totals();

  friend bool operator==(const DatabaseScrubReport&, const DatabaseScrubReport&) = default;
};

// Whole seconds x 1000 plus the nanoseconds / 1000000, truncated.
std::uint64_t scrub_duration_ms(std::chrono::steady_clock::duration elapsed) noexcept;
inline std::uint64_t scrub_elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
  return scrub_duration_ms(std::chrono::steady_clock::now() - start);
}

// An error as a finding's detail: an I/O failure by its message alone, any other with its kind.
std::string scrub_failure_text(const EngineError& error);

// True for an I/O error saying the file is not there.
bool scrub_is_not_found(const EngineError& error);

}  // namespace velvaroot
