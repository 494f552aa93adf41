// The values behind the maintenance and scrub result classes: DbStats, SegmentInfo, CompactionStats,
// CompactionProgress, PruneResult, NamedPrunePolicy and the eight scrub report classes.
//
// DbStats, SegmentInfo, CompactionStats and CompactionProgress hold the engine's own records. The others
// hold the records below, which the pruning and scrub operations fill from their engine results; the
// texts are the names the system shows (finding kinds, severities, roles, manifest choices).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/database.hpp"
#include "api/scrub.hpp"

namespace velvaroot::py {

struct PruneResultValue {
  std::uint64_t nodes_pruned = 0;
  std::uint64_t edges_pruned = 0;
};

struct NamedPrunePolicyValue {
  std::string name;
  std::optional<std::int64_t> max_age_ms;
  std::optional<double> max_weight;
  std::optional<std::string> label;
};

struct ComponentScrubFindingValue {
  std::string component_kind;
  // "PayloadDigestMismatch", ..., "IoError".
  std::string finding_type;
  std::string detail;
};

struct SegmentScrubResultValue {
  std::uint64_t segment_id = 0;
  std::uint64_t components_ok = 0;
  std::uint64_t bytes_digested = 0;
  std::vector<ComponentScrubFindingValue> findings;
};

struct ScrubReportValue {
  std::uint64_t total_components_checked = 0;
  std::uint64_t total_components_ok = 0;
  std::uint64_t total_components_failed = 0;
  std::uint64_t total_bytes_digested = 0;
  std::uint64_t duration_ms = 0;
  // In manifest order.
  std::vector<SegmentScrubResultValue> segments;
};

struct DatabaseScrubFindingValue {
  std::string component_kind;
  // "ManifestMissing", ..., "OrphanSegmentScrubSkipped".
  std::string finding_type;
  // "info", "warning" or "error".
  std::string severity;
  std::string detail;
};

struct ManifestScrubSummaryValue {
  // "Current", "Tmp" or "Prev".
  std::string source;
  std::uint64_t segment_count = 0;
  std::uint64_t pending_flush_count = 0;
  std::uint64_t active_wal_generation_id = 0;
  std::uint64_t next_wal_generation_id = 0;
};

struct WalScrubResultValue {
  std::uint64_t generation_id = 0;
  // "Active", "FrozenPendingFlush" or "PublishedPendingRetire".
  std::string role;
  std::optional<std::uint64_t> epoch_id;
  std::optional<std::uint64_t> segment_id;
  std::uint64_t file_len = 0;
  std::uint64_t durable_len = 0;
  std::uint64_t trailing_bytes = 0;
  std::uint64_t records_checked = 0;
  std::uint64_t bytes_checked = 0;
  std::vector<DatabaseScrubFindingValue> findings;
};

struct OrphanSegmentScrubResultValue {
  // Parsed from the directory name; none when it carries no id.
  std::optional<std::uint64_t> segment_id;
  std::string path;
  std::uint64_t components_ok = 0;
  std::uint64_t bytes_digested = 0;
  bool semantic_checks_skipped = false;
  std::vector<ComponentScrubFindingValue> findings;
};

struct DatabaseScrubReportValue {
  std::uint64_t total_components_checked = 0;
  std::uint64_t total_components_ok = 0;
  std::uint64_t total_components_failed = 0;
  std::uint64_t total_bytes_digested = 0;
  std::uint64_t total_wal_records_checked = 0;
  std::uint64_t total_wal_bytes_checked = 0;
  std::uint64_t duration_ms = 0;
  // None when no manifest could be selected.
  std::optional<ManifestScrubSummaryValue> manifest;
  std::vector<DatabaseScrubFindingValue> findings;
  std::vector<SegmentScrubResultValue> segments;
  std::vector<WalScrubResultValue> wal_generations;
  std::vector<OrphanSegmentScrubResultValue> orphan_segments;
};

// The text of CompactionProgress.phase.
const char* compaction_phase_name(CompactionPhase phase);

// The engine's scrub findings and reports as the values of the scrub classes, in the engine's order, with
// kinds, severities, roles and the manifest choice turned into their names.
std::vector<ComponentScrubFindingValue> collect_component_scrub_findings(
    std::span<const ComponentScrubFinding> findings);
std::vector<DatabaseScrubFindingValue> collect_database_scrub_findings(std::span<const DatabaseScrubFinding> findings);
ScrubReportValue scrub_report_value(const ScrubReport& report);
DatabaseScrubReportValue database_scrub_report_value(const DatabaseScrubReport& report);

}  // namespace velvaroot::py
