// The database scrub: manifest choice, segment phase, log generations, orphans and the stability check.
#include "scrub/scrub_database.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/checksum.hpp"
#include "common/cpu_pool.hpp"
#include "common/msgpack_reader.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "scrub/scrub_components.hpp"
#include "scrub/scrub_findings.hpp"
#include "scrub/scrub_nodes.hpp"
#include "scrub/scrub_wal.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

namespace {

constexpr std::string_view kSegmentsDirName = "segments";
constexpr std::string_view kSegmentManifestFileName = "segment_manifest.dat";
// Whole-file reads grow their buffer in steps of at most this many bytes, whatever the file claims to hold.
constexpr std::size_t kReadChunkBytes = 1 << 20;

// The text an I/O failure shows inside a detail: the system's message for an IoError, else the display.
// The whole file as it is now (a file that grows while it is read is read to its end at that moment).
Result<std::vector<std::uint8_t>> read_whole_file(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, FileOpenOptions::read_only());
  if (!file) return fail(std::move(file.error()));
  std::vector<std::uint8_t> bytes;
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + kReadChunkBytes);
    auto got = (*file)->read_at(filled, std::span(bytes).subspan(filled));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

ComponentScrubFinding component_finding(std::string_view component, std::string detail,
                                        ComponentScrubFindingKind kind) {
  return ComponentScrubFinding{.component_kind = std::string(component), .detail = std::move(detail), .kind = kind};
}

DatabaseScrubFinding database_finding(std::string_view component, std::string detail, ScrubSeverity severity,
                                      DatabaseScrubFindingKind kind) {
  return DatabaseScrubFinding{
      .component_kind = std::string(component), .detail = std::move(detail), .severity = severity, .kind = kind};
}

// An unsigned 64-bit decimal: an optional leading '+', at least one digit, nothing else, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// ---- Directory listing ----------------------------------------------------------------------------------

enum class EntryType : std::uint8_t { Directory, RegularFile, Other };

struct DirEntry {
  std::string name;  // raw bytes of the name
  EntryType type = EntryType::Other;
};

EntryType entry_type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  return EntryType::Other;
}

// The entries of `dir` with their types as the listing reports them (symbolic links are not followed);
// none when the directory cannot be listed. Entries whose type cannot be determined are left out.
std::vector<DirEntry> list_entries(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return entries;
  const int dir_fd = ::dirfd(handle);
  while (dirent* entry = ::readdir(handle)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::Other;
    if (entry->d_type == DT_DIR) {
      type = EntryType::Directory;
    } else if (entry->d_type == DT_REG) {
      type = EntryType::RegularFile;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = entry_type_of(info.st_mode);
    }
    entries.push_back(DirEntry{std::string(name), type});
  }
  ::closedir(handle);
  return entries;
}

std::string display_path(std::string_view dir, std::string_view raw_name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw_name.data());
  return join_path(dir, msgpack_utf8_lossy(std::span(bytes, raw_name.size())));
}

// ---- Manifest choice ------------------------------------------------------------------------------------

struct SelectedManifest {
  ManifestState manifest;
  ScrubManifestChoice source = ScrubManifestChoice::Current;
  std::uint64_t length = 0;
  Sha256Digest digest{};
};

Status check_manifest_catalogue(ManifestState& manifest) {
  if (auto loaded = schema_catalog_load(manifest); !loaded) return fail(std::move(loaded.error()));
  return validate_manifest_catalog(manifest);
}

// Reads and checks one manifest candidate. None when the file is absent, or when it cannot be used: then
// the finding that says why is added with `severity`.
std::optional<SelectedManifest> read_candidate(FileSystem& fs, const std::string& path, ScrubManifestChoice candidate,
                                               ScrubSeverity severity, std::vector<DatabaseScrubFinding>& findings) {
  const std::string_view name = scrub_manifest_choice_file_name(candidate);
  auto bytes = read_whole_file(fs, join_path(path, name));
  if (!bytes) {
    if (!scrub_is_not_found(bytes.error())) {
      findings.push_back(database_finding(name,
                                          fmt::format("cannot read {}: {}", name, scrub_failure_text(bytes.error())),
                                          severity, DatabaseScrubFindingKind::ManifestFileInvalid));
    }
    return std::nullopt;
  }
  SelectedManifest selected;
  selected.source = candidate;
  selected.length = bytes->size();
  selected.digest = sha256_digest(*bytes);
  auto parsed = parse_manifest_bytes(*bytes);
  Status checked;
  if (!parsed) {
    checked = fail(EngineError::manifest(fmt::format("parse: {}", parsed.error().display())));
  } else {
    selected.manifest = std::move(*parsed);
    checked = check_manifest_catalogue(selected.manifest);
  }
  if (!checked) {
    findings.push_back(database_finding(name, fmt::format("{} is invalid: {}", name, checked.error().display()),
                                        severity, DatabaseScrubFindingKind::ManifestFileInvalid));
    return std::nullopt;
  }
  return selected;
}

// Every manifest write after a database's first leaves the manifest it replaced as manifest.prev, and a
// new database writes its first manifest twice, so manifest.prev is missing only while a write runs (between
// deleting the old copy and renaming manifest.current over it, with the new text in manifest.tmp), after a
// crash there, or because it was lost. A write that runs beside an online scrub is told apart by looking
// again: manifest.tmp holds its text, or manifest.prev is back once it finished.
bool fallback_copy_missing(FileSystem& fs, const std::string& path) {
  const auto absent = [&](std::string_view name) {
    auto size = fs.file_size(join_path(path, name));
    return !size && scrub_is_not_found(size.error());
  };
  return absent(kManifestPrevName) && absent(kManifestTmpName) && absent(kManifestPrevName);
}

std::optional<SelectedManifest> choose_manifest(FileSystem& fs, const std::string& path,
                                                std::vector<DatabaseScrubFinding>& findings) {
  constexpr ScrubManifestChoice kCandidates[] = {ScrubManifestChoice::Current, ScrubManifestChoice::Tmp,
                                                 ScrubManifestChoice::Prev};
  for (const ScrubManifestChoice candidate : kCandidates) {
    std::optional<SelectedManifest> selected =
        read_candidate(fs, path, candidate, ScrubSeverity::Error, findings);
    if (!selected) continue;
    const std::string_view name = scrub_manifest_choice_file_name(candidate);
    if (candidate != ScrubManifestChoice::Current) {
      findings.push_back(database_finding(
          "manifest", fmt::format("selected {} after an earlier manifest candidate was absent or invalid", name),
          ScrubSeverity::Warning, DatabaseScrubFindingKind::ManifestFallbackUsed));
    }
    // manifest.prev is what open falls back to when the manifest in force is lost, so its damage is
    // reported too; as a warning, since nothing in force depends on it. (A leftover manifest.tmp beside a
    // manifest in force may legitimately be partial: it is not read.)
    if (candidate != ScrubManifestChoice::Prev) {
      read_candidate(fs, path, ScrubManifestChoice::Prev, ScrubSeverity::Warning, findings);
      if (fallback_copy_missing(fs, path)) {
        findings.push_back(database_finding(
            kManifestPrevName, "manifest.prev is missing: open has no fallback if the manifest in force is lost",
            ScrubSeverity::Warning, DatabaseScrubFindingKind::ManifestMissing));
      }
    }
    return selected;
  }
  findings.push_back(database_finding(
      "manifest", "no valid manifest could be selected from manifest.current, manifest.tmp, or manifest.prev",
      ScrubSeverity::Error, DatabaseScrubFindingKind::ManifestMissing));
  return std::nullopt;
}

// ---- Segments -------------------------------------------------------------------------------------------

// The component checks shared by listed and orphan segments: the packed container with its ranges, then
// every component in a file of its own.
void scrub_segment_components(FileSystem& fs, const std::string& segment_dir,
                              const SegmentComponentManifest& components, std::uint64_t& components_ok,
                              std::uint64_t& bytes_digested, std::vector<ComponentScrubFinding>& findings) {
  PackedCoreScrub packed = scrub_packed_core(segment_dir, components, bytes_digested, fs);
  components_ok += packed.ok;
  for (ComponentScrubFinding& finding : packed.findings) findings.push_back(std::move(finding));
  for (const SegmentComponentRecord& record : components.records) {
    if (!record.handle.is_external() || record.kind.variant() == ComponentVariant::PackedSegmentContainer) continue;
    std::vector<ComponentScrubFinding> file_findings =
        scrub_component_file(segment_dir, record, components, bytes_digested, fs);
    if (file_findings.empty()) {
      ++components_ok;
    } else {
      for (ComponentScrubFinding& finding : file_findings) findings.push_back(std::move(finding));
    }
  }
}

// Reads and decodes a segment directory's component manifest, or gives the one finding that says why not.
// `digest`, when given, receives the digest of the bytes read.
std::optional<SegmentComponentManifest> read_component_manifest(FileSystem& fs, const std::string& segment_dir,
                                                                std::vector<ComponentScrubFinding>& findings,
                                                                std::optional<Sha256Digest>* digest = nullptr) {
  auto bytes = read_whole_file(fs, join_path(segment_dir, kSegmentManifestFileName));
  if (bytes && digest != nullptr) *digest = sha256_digest(*bytes);
  if (!bytes) {
    findings.push_back(component_finding(
        "segment_manifest", fmt::format("cannot read segment manifest: {}", scrub_failure_text(bytes.error())),
        ComponentScrubFindingKind::FileMissing));
    return std::nullopt;
  }
  auto parsed = segment_manifest_parse(*bytes);
  if (!parsed) {
    findings.push_back(component_finding("segment_manifest",
                                         fmt::format("cannot decode segment manifest: {}", parsed.error().display()),
                                         ComponentScrubFindingKind::IoError));
    return std::nullopt;
  }
  return std::move(*parsed);
}

struct SegmentPhase {
  std::vector<SegmentScrubResult> results;
  ScrubComponentTotals totals;
  std::uint64_t duration_ms = 0;
};

SegmentPhase run_segment_phase(FileSystem& fs, const std::string& db_path, const ManifestState& manifest) {
  const auto start = std::chrono::steady_clock::now();
  SegmentPhase phase;
  const std::span<const SegmentInfo> segments = manifest.segments;
  phase.results.resize(segments.size());
  // Each job writes only its own slot, so the results keep the manifest's order.
  cpu_thread_pool().parallel_for(segments.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) phase.results[i] = scrub_segment_job(db_path, manifest, segments[i], fs);
  });
  for (const SegmentScrubResult& result : phase.results) phase.totals.add_segment(result);
  phase.duration_ms = scrub_elapsed_ms(start);
  return phase;
}

// ---- Orphans --------------------------------------------------------------------------------------------

struct SegmentArtifact {
  std::string raw_name;
  std::optional<std::uint64_t> id;
  std::string path;
};

std::vector<SegmentArtifact> find_orphan_segments(const std::string& db_path, const ManifestState* manifest) {
  const std::string segments_dir = join_path(db_path, kSegmentsDirName);
  std::unordered_set<std::uint64_t> listed;
  if (manifest != nullptr) {
    for (const SegmentInfo& info : manifest->segments) listed.insert(info.id);
  }
  std::vector<SegmentArtifact> artifacts;
  for (const DirEntry& entry : list_entries(segments_dir)) {
    if (entry.type != EntryType::Directory) continue;
    std::string_view rest(entry.name);
    if (!rest.starts_with("seg_")) continue;
    rest.remove_prefix(4);
    const bool temporary = rest.size() >= 4 && rest.ends_with(".tmp");
    if (temporary) rest.remove_suffix(4);
    const std::optional<std::uint64_t> id = parse_decimal_u64(rest);
    if (id && !temporary && listed.contains(*id)) continue;
    artifacts.push_back(SegmentArtifact{entry.name, id, display_path(segments_dir, entry.name)});
  }
  // Every artifact lies in the same directory, so path order is the byte order of the names.
  std::sort(artifacts.begin(), artifacts.end(),
            [](const SegmentArtifact& a, const SegmentArtifact& b) { return a.raw_name < b.raw_name; });
  return artifacts;
}

OrphanSegmentScrubResult scrub_orphan_segment(FileSystem& fs, const std::string& db_path,
                                              const SegmentArtifact& artifact, bool& scrubbed) {
  OrphanSegmentScrubResult result;
  result.path = artifact.path;
  result.semantic_checks_skipped = true;
  result.segment_id = artifact.id;
  const std::string dir = join_path(join_path(db_path, kSegmentsDirName), artifact.raw_name);
  std::optional<SegmentComponentManifest> components = read_component_manifest(fs, dir, result.findings);
  scrubbed = components.has_value();
  if (!components) return result;
  result.segment_id = components->segment_id;
  scrub_segment_components(fs, dir, *components, result.components_ok, result.bytes_digested, result.findings);
  return result;
}

std::vector<std::string> find_orphan_logs(const std::string& db_path,
                                          const std::unordered_set<std::uint64_t>& referenced) {
  std::vector<std::pair<std::string, std::string>> artifacts;  // raw name, display path
  for (const DirEntry& entry : list_entries(db_path)) {
    if (entry.type != EntryType::RegularFile) continue;
    const std::string_view name(entry.name);
    if (name.size() < 8 || !name.starts_with("wal_") || !name.ends_with(".wal")) continue;
    const std::optional<std::uint64_t> generation = parse_decimal_u64(name.substr(4, name.size() - 8));
    if (generation && referenced.contains(*generation)) continue;
    artifacts.emplace_back(entry.name, display_path(db_path, entry.name));
  }
  std::sort(artifacts.begin(), artifacts.end());
  std::vector<std::string> paths;
  paths.reserve(artifacts.size());
  for (auto& [name, path] : artifacts) paths.push_back(std::move(path));
  return paths;
}

// ---- Stability ------------------------------------------------------------------------------------------

std::optional<DatabaseScrubFinding> check_stability(FileSystem& fs, const std::string& path,
                                                    const SelectedManifest& selected) {
  const std::string_view name = scrub_manifest_choice_file_name(selected.source);
  auto bytes = read_whole_file(fs, join_path(path, name));
  if (!bytes) {
    return database_finding("manifest",
                            fmt::format("selected manifest {} could not be reread at end of scrub: {}", name,
                                        scrub_failure_text(bytes.error())),
                            ScrubSeverity::Warning, DatabaseScrubFindingKind::ManifestChangedDuringScrub);
  }
  if (bytes->size() == selected.length && sha256_digest(*bytes) == selected.digest) return std::nullopt;
  return database_finding(
      "manifest",
      fmt::format("selected manifest {} changed during scrub: length {}->{}", name, selected.length, bytes->size()),
      ScrubSeverity::Warning, DatabaseScrubFindingKind::ManifestChangedDuringScrub);
}

}  // namespace

// ---- Entry points ---------------------------------------------------------------------------------------

namespace {

// Times a segment is scrubbed when its component manifest keeps being replaced under the scrub.
constexpr int kSegmentScrubAttempts = 4;

// The digest of a segment's component manifest as it is now; none when it cannot be read.
std::optional<Sha256Digest> component_manifest_digest(FileSystem& fs, const std::string& segment_dir) {
  auto bytes = read_whole_file(fs, join_path(segment_dir, kSegmentManifestFileName));
  if (!bytes) return std::nullopt;
  return sha256_digest(*bytes);
}

// One pass over a segment; `read_digest` receives the digest of the component manifest it checked against.
SegmentScrubResult scrub_segment_once(const std::string& db_path, const ManifestState& manifest,
                                      const SegmentInfo& info, FileSystem& fs,
                                      std::optional<Sha256Digest>& read_digest) {
  SegmentScrubResult result;
  result.segment_id = info.id;
  const std::string dir = segment_dir_path(db_path, info.id);
  struct stat dir_info {};
  if (::stat(dir.c_str(), &dir_info) != 0) {
    result.findings.push_back(component_finding("segment", fmt::format("segment directory does not exist: {}", dir),
                                                ComponentScrubFindingKind::FileMissing));
    return result;
  }
  std::optional<SegmentComponentManifest> components =
      read_component_manifest(fs, dir, result.findings, &read_digest);
  if (!components) return result;
  if (auto root = segment_manifest_check_root(info, *components); !root) {
    result.findings.push_back(
        component_finding("segment", root.error().display(), ComponentScrubFindingKind::SegmentIdentityMismatch));
  }
  scrub_segment_components(fs, dir, *components, result.components_ok, result.bytes_digested, result.findings);
  std::vector<ComponentScrubFinding> semantic = scrub_node_semantics(fs, dir, manifest, info);
  if (semantic.empty()) {
    ++result.components_ok;
  } else {
    for (ComponentScrubFinding& finding : semantic) result.findings.push_back(std::move(finding));
  }
  return result;
}

}  // namespace

SegmentScrubResult scrub_segment_job(const std::string& db_path, const ManifestState& manifest, const SegmentInfo& info,
                                     FileSystem& fs) {
  // An open engine replaces a segment's component manifest whole while it publishes or drops a sidecar:
  // new files are in place before the manifest that lists them, old ones go only after the manifest that
  // no longer does. Findings made against a component manifest that has been replaced since may be about
  // files that simply moved on, so such a segment is scrubbed again (a bounded number of times); findings
  // against a component manifest that is still in place stand.
  for (int attempt = 1;; ++attempt) {
    std::optional<Sha256Digest> read_digest;
    SegmentScrubResult result = scrub_segment_once(db_path, manifest, info, fs, read_digest);
    if (result.findings.empty() || attempt == kSegmentScrubAttempts) return result;
    if (component_manifest_digest(fs, segment_dir_path(db_path, info.id)) == read_digest) return result;
  }
}

ScrubReport scrub_segments(const std::string& db_path, const ManifestState& manifest, FileSystem& fs) {
  SegmentPhase phase = run_segment_phase(fs, db_path, manifest);
  ScrubReport report;
  report.segments = std::move(phase.results);
  report.set_totals(phase.totals);
  report.duration_ms = phase.duration_ms;
  return report;
}

namespace {

// Passes over a directory whose manifest keeps changing under the scrub, before the last one is reported
// as it stands.
constexpr int kDatabaseScrubPasses = 4;

// Everything the scrub reads for one manifest choice: the report without its stability finding, totals and
// duration.
struct ScrubPass {
  DatabaseScrubReport report;
  ScrubComponentTotals totals;
  std::optional<SelectedManifest> selected;
  // Findings beyond those of the manifest choice: about segments, logs or orphans, which a database that
  // changes while they are read can produce without any damage.
  bool found_more_than_the_choice = false;
};

ScrubPass scrub_pass(const std::string& path, const ScrubOptions& options, FileSystem& fs) {
  ScrubPass pass;
  DatabaseScrubReport& report = pass.report;
  std::vector<DatabaseScrubFinding> manifest_findings;
  pass.selected = choose_manifest(fs, path, manifest_findings);
  report.findings = std::move(manifest_findings);
  const std::size_t choice_findings = report.findings.size();

  ScrubComponentTotals& totals = pass.totals;
  std::unordered_set<std::uint64_t> referenced_generations;
  if (pass.selected) {
    const ManifestState& manifest = pass.selected->manifest;
    SegmentPhase phase = run_segment_phase(fs, path, manifest);
    report.segments = std::move(phase.results);
    totals = phase.totals;
    const std::vector<WalGenerationRef> generations = wal_generation_refs(manifest);
    for (const WalGenerationRef& ref : generations) referenced_generations.insert(ref.generation_id);
    if (options.validate_wal) {
      report.wal_generations = scrub_wal(path, manifest, report.segments, generations, fs);
      for (const WalScrubResult& result : report.wal_generations) {
        report.findings.insert(report.findings.end(), result.findings.begin(), result.findings.end());
      }
      report.sum_wal_totals();
    }
    report.manifest = ManifestScrubSummary{.source = pass.selected->source,
                                           .segment_count = manifest.segments.size(),
                                           .pending_flush_count = manifest.pending_flush_epochs.size(),
                                           .active_wal_generation_id = manifest.active_wal_generation_id,
                                           .next_wal_generation_id = manifest.next_wal_generation_id};
  }

  for (const SegmentArtifact& artifact :
       find_orphan_segments(path, pass.selected ? &pass.selected->manifest : nullptr)) {
    report.findings.push_back(database_finding(
        "segment", fmt::format("segment artifact is not referenced by the selected manifest: {}", artifact.path),
        ScrubSeverity::Warning, DatabaseScrubFindingKind::OrphanSegment));
    if (!options.include_orphan_segments) continue;
    bool scrubbed = false;
    OrphanSegmentScrubResult orphan = scrub_orphan_segment(fs, path, artifact, scrubbed);
    if (scrubbed) {
      totals.add_orphan(orphan);
      report.findings.push_back(database_finding(
          "segment",
          fmt::format("orphan segment was component-scrubbed without root manifest semantic checks: {}", artifact.path),
          ScrubSeverity::Warning, DatabaseScrubFindingKind::OrphanSegmentUnpinned));
    } else {
      report.findings.push_back(
          database_finding("segment", fmt::format("orphan segment could not be component-scrubbed: {}", artifact.path),
                           ScrubSeverity::Warning, DatabaseScrubFindingKind::OrphanSegmentScrubSkipped));
    }
    report.orphan_segments.push_back(std::move(orphan));
  }

  for (const std::string& log_path : find_orphan_logs(path, referenced_generations)) {
    report.findings.push_back(
        database_finding("wal", fmt::format("WAL artifact is not referenced by the selected manifest: {}", log_path),
                         ScrubSeverity::Warning, DatabaseScrubFindingKind::OrphanWal));
  }

  pass.found_more_than_the_choice =
      report.findings.size() > choice_findings ||
      std::any_of(report.segments.begin(), report.segments.end(),
                  [](const SegmentScrubResult& result) { return !result.findings.empty(); });
  return pass;
}

}  // namespace

Result<DatabaseScrubReport> scrub_database(const std::string& path, const ScrubOptions& options, FileSystem& fs) {
  const auto start = std::chrono::steady_clock::now();
  struct stat path_info {};
  if (::stat(path.c_str(), &path_info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return fail(EngineError::database_not_found(fmt::format("database path does not exist: {}", path)));
    }
    return fail(EngineError::io_errno(error));
  }
  if (!S_ISDIR(path_info.st_mode)) {
    return fail(EngineError::invalid_operation(fmt::format("database path is not a directory: {}", path)));
  }

  // An engine working on the directory meanwhile retires segments and logs after the manifest that no
  // longer names them, and writes new ones before the manifest that does: a pass whose manifest changed
  // while it read may report such files as missing, damaged or orphaned although nothing is wrong. Such
  // a pass is done again against the manifest now in force; findings of a pass whose manifest stayed put
  // stand. Only the last of a bounded number of passes is reported, with its stability finding.
  for (int attempt = 1;; ++attempt) {
    ScrubPass pass = scrub_pass(path, options, fs);
    std::optional<DatabaseScrubFinding> changed;
    if (options.check_manifest_stability && pass.selected) changed = check_stability(fs, path, *pass.selected);
    if (changed && pass.found_more_than_the_choice && attempt < kDatabaseScrubPasses) continue;
    DatabaseScrubReport report = std::move(pass.report);
    if (changed) report.findings.push_back(std::move(*changed));
    report.set_totals(pass.totals);
    report.duration_ms = scrub_elapsed_ms(start);
    return report;
  }
}

}  // namespace velvaroot
