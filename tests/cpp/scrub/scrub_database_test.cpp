// The database scrub: what it refuses, how it chooses a manifest, what a healthy database reports (open or
// closed), how damage, orphans and a manifest rewritten under it show up, and that it never changes a byte of
// the directory it reads.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/checksum.hpp"
#include "client/writes.hpp"
#include "engine/database.hpp"
#include "scrub/database_scrub.hpp"
#include "scrub/scrub_database.hpp"
#include "scrub/scrub_testing.hpp"

namespace velvaroot {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;

// Every entry below `dir` with its type, and for files the SHA-256 of their bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keys are paths relative to `dir`, so two copies of one tree, or one tree before and after a
  // scrub, compare equal exactly when they hold the same entries with the same bytes. Directories
  // get the marker "dir" instead of a digest.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      out[rel] = "dir";
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Sha256Digest digest = sha256_digest(bytes);
    // The raw digest bytes go into the string unconverted. The map is only ever compared for
    // equality, so no readable form is needed.
    out[rel] = std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  // `trunc` makes the new bytes replace the whole file. Without it, writing a shorter text such as
  // "{ not json" over a manifest could leave part of the old content behind.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Flattens each finding to "component|kind|severity|detail". One EXPECT_EQ on the vectors then
// checks every field of every finding and their order, and prints readable text when they differ.
std::vector<std::string> db_finding_texts(const std::vector<DatabaseScrubFinding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    out.push_back(fmt::format("{}|{}|{}|{}", f.component_kind, database_scrub_finding_kind_name(f.kind),
                              scrub_severity_text(f.severity), f.detail));
  }
  return out;
}

// The scrub must succeed as an operation even when it reports damage. A failure is recorded as
// non-fatal and an empty report is returned, so the caller's expectations still run and fail
// visibly instead of dereferencing an error.
DatabaseScrubReport scrub_ok(const std::string& dir, const ScrubOptions& options = {},
                             FileSystem& file_system = posix_file_system()) {
  auto report = scrub_database(dir, options, file_system);
  EXPECT_TRUE(report) << report.error().display();
  return report ? *report : DatabaseScrubReport{};
}

class ScrubDatabaseTest : public ::testing::Test {
 protected:
  // Builds the fixture database once for the whole suite. Each test gets its own copy in SetUp, so
  // damage done by one test is never seen by another.
  static void SetUpTestSuite() {
    // Owned by the static pointer and deleted in TearDownTestSuite.
    pristine_ = new testing::ScrubFixtureDb(testing::build_scrub_fixture_db(make_temp_dir() + "/db"));
  }
  static void TearDownTestSuite() { delete pristine_; }

  // A private copy of the closed fixture database.
  void SetUp() override {
    dir_ = make_temp_dir() + "/db";
    // A recursive copy into a fresh temporary directory. Tests may freely delete, overwrite or add
    // files in `dir_`.
    fs::copy(pristine_->dir, dir_, fs::copy_options::recursive);
    manifest_ = testing::load_manifest_or_die(dir_);
    // Tests that damage "the" segment rely on this: `segment_dir_` is the directory of the single
    // segment the manifest lists.
    ASSERT_EQ(manifest_.segments.size(), 1u);
    segment_dir_ = segment_dir_path(dir_, manifest_.segments[0].id);
  }

  // `inline` lets the static member be defined inside the class.
  static inline testing::ScrubFixtureDb* pristine_ = nullptr;
  std::string dir_;
  std::string segment_dir_;
  ManifestState manifest_;
};

TEST_F(ScrubDatabaseTest, OnlyAMissingPathOrANonDirectoryIsRefused) {
  const std::string missing = dir_ + "/nothing/here";
  // A path under a directory that does not exist must come back as an error, not as a report with
  // findings.
  auto refused = scrub_database(missing, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseNotFound);
  EXPECT_EQ(refused.error().display(), "database not found: database path does not exist: " + missing);

  // In the fixture this is a regular file, so it serves as an existing path that is not a
  // directory. It gets a different error kind from the missing path.
  const std::string file = dir_ + "/manifest.current";
  refused = scrub_database(file, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(refused.error().display(), "invalid operation: database path is not a directory: " + file);

  // The facade the binding calls gives the same answers.
  auto facade = scrub_database_directory(missing);
  ASSERT_FALSE(facade);
  EXPECT_EQ(facade.error().display(), "database not found: database path does not exist: " + missing);
}

TEST_F(ScrubDatabaseTest, AnEmptyDirectoryHasOnlyTheMissingManifestFinding) {
  const std::string empty = make_temp_dir();
  // Unlike a missing path, an existing but empty directory is scrubbed, not refused. The lack of a
  // manifest becomes a finding.
  const DatabaseScrubReport report = scrub_ok(empty);
  EXPECT_EQ(db_finding_texts(report.findings),
            std::vector<std::string>{"manifest|ManifestMissing|error|no valid manifest could be selected from "
                                     "manifest.current, manifest.tmp, or manifest.prev"});
  EXPECT_FALSE(report.manifest);
  EXPECT_TRUE(report.segments.empty() && report.wal_generations.empty() && report.orphan_segments.empty());
  // The totals are unsigned, so a sum of zero means each of the six is zero.
  EXPECT_EQ(report.total_components_checked + report.total_components_ok + report.total_components_failed +
                report.total_bytes_digested + report.total_wal_records_checked + report.total_wal_bytes_checked,
            0u);
}

TEST_F(ScrubDatabaseTest, AHealthyClosedDatabaseIsCleanAndUntouched) {
  const auto before = snapshot(dir_);
  // Orphan scrubbing is turned on so the deepest read path runs. The snapshot comparison at the
  // end still proves it wrote nothing.
  const DatabaseScrubReport report = scrub_ok(dir_, {.include_orphan_segments = true});
  EXPECT_EQ(db_finding_texts(report.findings), std::vector<std::string>{});
  ASSERT_TRUE(report.manifest);
  EXPECT_EQ(report.manifest->source, ScrubManifestChoice::Current);
  EXPECT_EQ(report.manifest->segment_count, 1u);
  ASSERT_EQ(report.segments.size(), 1u);
  EXPECT_EQ(report.segments[0].segment_id, manifest_.segments[0].id);
  EXPECT_TRUE(report.segments[0].findings.empty());
  EXPECT_GT(report.segments[0].components_ok, 1u);
  EXPECT_GT(report.segments[0].bytes_digested, 0u);
  // With no failures every checked component counts as ok. With no orphans, the database byte
  // total is the single segment's.
  EXPECT_EQ(report.total_components_checked, report.total_components_ok);
  EXPECT_EQ(report.total_components_failed, 0u);
  EXPECT_EQ(report.total_bytes_digested, report.segments[0].bytes_digested);
  EXPECT_FALSE(report.wal_generations.empty());
  std::uint64_t wal_bytes = 0;
  // The database WAL byte total must equal the sum over its generations. For example, generations
  // of 40 and 25 bytes give 65.
  for (const auto& w : report.wal_generations) wal_bytes += w.bytes_checked;
  EXPECT_EQ(report.total_wal_bytes_checked, wal_bytes);
  EXPECT_TRUE(report.orphan_segments.empty());
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(ScrubDatabaseTest, AnOpenDatabaseScrubsCleanBothWays) {
  DatabaseOptions options;
  options.create_if_missing = false;
  options.wal_immediate = true;
  auto opened = Database::open(dir_, options);
  ASSERT_TRUE(opened) << opened.error().display();
  // The database stays open, holding its files, while the directory form and the handle form of
  // the scrub both run.
  Database db = std::move(*opened);
  const DatabaseScrubReport directory = scrub_ok(dir_);
  EXPECT_EQ(db_finding_texts(directory.findings), std::vector<std::string>{});

  auto report = scrub_open_database(db);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->segments.size(), 1u);
  EXPECT_TRUE(report->segments[0].findings.empty());
  // Both ways of scrubbing must see the same segment. Their ok counts and digested bytes are
  // compared against each other rather than against fixed numbers.
  EXPECT_EQ(report->segments[0].components_ok, directory.segments[0].components_ok);
  EXPECT_EQ(report->total_components_ok, directory.total_components_ok);
  EXPECT_EQ(report->total_components_failed, 0u);
  EXPECT_EQ(report->total_bytes_digested, directory.total_bytes_digested);

  ASSERT_TRUE(db.close(false));
  // The handle outlives the close; scrubbing it afterwards is refused with DatabaseClosed rather
  // than reading the directory.
  auto closed = scrub_open_database(db);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(ScrubDatabaseTest, ManifestCandidatesAreTriedInOrder) {
  const std::string current = read_file(dir_ + "/manifest.current");
  // Without manifest.tmp the candidates left are current then prev. A valid copy in prev makes it
  // the one that is picked once current is broken.
  fs::remove(dir_ + "/manifest.tmp");
  write_file(dir_ + "/manifest.prev", current);

  write_file(dir_ + "/manifest.current", "{ not json");
  DatabaseScrubReport report = scrub_ok(dir_);
  // Two findings, in this order: the invalid current as an error, then the warning that a later
  // candidate was used.
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].component_kind, "manifest.current");
  EXPECT_EQ(report.findings[0].kind, DatabaseScrubFindingKind::ManifestFileInvalid);
  EXPECT_EQ(report.findings[0].severity, ScrubSeverity::Error);
  EXPECT_TRUE(report.findings[0].detail.starts_with("manifest.current is invalid: manifest error: parse: "))
      << report.findings[0].detail;
  EXPECT_EQ(db_finding_texts({report.findings[1]}),
            std::vector<std::string>{"manifest|ManifestFallbackUsed|warning|selected manifest.prev after an earlier "
                                     "manifest candidate was absent or invalid"});
  ASSERT_TRUE(report.manifest);
  EXPECT_EQ(report.manifest->source, ScrubManifestChoice::Prev);
  EXPECT_EQ(report.segments.size(), 1u);

  // A parsable manifest that fails the catalogue checks is invalid as well; an absent one is skipped silently.
  fs::remove(dir_ + "/manifest.current");
  std::string broken = current;
  // The edit relies on the exact serialized spacing of the field. The ASSERT stops the test if the
  // text is not found, instead of writing an unchanged copy.
  const auto at = broken.find("\"label_token_schema_version\": 1");
  ASSERT_NE(at, std::string::npos);
  // The file still parses, but the schema version 7 makes the catalogue checks reject it.
  broken.replace(at, std::string("\"label_token_schema_version\": 1").size(), "\"label_token_schema_version\": 7");
  write_file(dir_ + "/manifest.tmp", broken);
  report = scrub_ok(dir_);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].component_kind, "manifest.tmp");
  EXPECT_TRUE(report.findings[0].detail.starts_with("manifest.tmp is invalid: manifest error: "))
      << report.findings[0].detail;
  EXPECT_EQ(report.findings[1].kind, DatabaseScrubFindingKind::ManifestFallbackUsed);
}

// manifest.prev is what open falls back to, so damage to it is reported (as a warning: nothing in force
// depends on it) whichever earlier copy was selected; a leftover manifest.tmp beside a manifest in force is
// not read.
TEST_F(ScrubDatabaseTest, DamageToTheFallbackCopyIsReported) {
  const std::string current = read_file(dir_ + "/manifest.current");
  struct Damage {
    const char* what;
    std::function<void(const std::string&)> apply;
    std::string detail_prefix;
  };
  // Each damage leaves manifest.prev unreadable in a different way. The directory case fails
  // before parsing, hence its "cannot read" prefix.
  const std::vector<Damage> damages = {
      {"not JSON", [](const std::string& p) { write_file(p, "{ not json"); },
       "manifest.prev is invalid: manifest error: parse: "},
      {"not UTF-8", [](const std::string& p) { write_file(p, "\xff\xfe"); },
       "manifest.prev is invalid: manifest error: parse: "},
      {"empty", [](const std::string& p) { write_file(p, ""); }, "manifest.prev is invalid: manifest error: parse: "},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "cannot read manifest.prev: "},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    // remove_all also clears a manifest.prev left as a directory by the previous case, so each
    // case starts from no manifest files at all.
    for (const char* name : {"manifest.current", "manifest.tmp", "manifest.prev"}) fs::remove_all(dir_ + "/" + name);
    damage.apply(dir_ + "/manifest.prev");
    // A broken manifest.tmp beside a valid manifest.current. The single expected finding shows it
    // is not read.
    write_file(dir_ + "/manifest.tmp", "{ partial leftover");
    write_file(dir_ + "/manifest.current", current);
    DatabaseScrubReport report = scrub_ok(dir_);
    ASSERT_TRUE(report.manifest);
    EXPECT_EQ(report.manifest->source, ScrubManifestChoice::Current);
    ASSERT_EQ(report.findings.size(), 1u) << ::testing::PrintToString(db_finding_texts(report.findings));
    EXPECT_EQ(report.findings[0].component_kind, "manifest.prev");
    EXPECT_EQ(report.findings[0].kind, DatabaseScrubFindingKind::ManifestFileInvalid);
    // Damage to the fallback copy is a warning, whereas the invalid manifest.current in the
    // earlier test was an error.
    EXPECT_EQ(report.findings[0].severity, ScrubSeverity::Warning);
    EXPECT_TRUE(report.findings[0].detail.starts_with(damage.detail_prefix)) << report.findings[0].detail;

    // Selected from manifest.tmp, the damaged manifest.prev is still reported, after the fallback warning.
    fs::remove(dir_ + "/manifest.current");
    // With current gone and a valid tmp, tmp is selected. The prev finding then follows the
    // fallback warning.
    write_file(dir_ + "/manifest.tmp", current);
    report = scrub_ok(dir_);
    ASSERT_TRUE(report.manifest);
    EXPECT_EQ(report.manifest->source, ScrubManifestChoice::Tmp);
    ASSERT_EQ(report.findings.size(), 2u) << ::testing::PrintToString(db_finding_texts(report.findings));
    EXPECT_EQ(report.findings[0].kind, DatabaseScrubFindingKind::ManifestFallbackUsed);
    EXPECT_EQ(report.findings[1].component_kind, "manifest.prev");
    EXPECT_EQ(report.findings[1].severity, ScrubSeverity::Warning);
  }

  // A healthy manifest.prev adds nothing; a missing one leaves open without a fallback and is reported, unless
  // a manifest write is under way (its text in manifest.tmp) that puts one back.
  struct Prev {
    bool keep_prev;
    bool tmp;
    std::vector<std::string> findings;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> missing{
      "manifest.prev|ManifestMissing|warning|manifest.prev is missing: open has no fallback if the manifest in "
      "force is lost"};
  // The cases are (prev kept, no tmp) with no findings, (no prev, no tmp) with the missing
  // warning, and (no prev, tmp present) with no findings, since the pending write restores a
  // fallback.
  for (const Prev& c : {Prev{true, false, none}, Prev{false, false, missing}, Prev{false, true, none}}) {
    for (const char* name : {"manifest.current", "manifest.tmp", "manifest.prev"}) fs::remove_all(dir_ + "/" + name);
    write_file(dir_ + "/manifest.current", current);
    if (c.keep_prev) write_file(dir_ + "/manifest.prev", current);
    if (c.tmp) write_file(dir_ + "/manifest.tmp", current);
    // The two flags are streamed into the failure message to tell the three cases apart.
    EXPECT_EQ(db_finding_texts(scrub_ok(dir_).findings), c.findings) << c.keep_prev << c.tmp;
  }
}

// The lock file that an open engine holds is part of the database: neither an orphan nor a reason to
// refuse, while the database is open or after.
TEST_F(ScrubDatabaseTest, TheLockFileIsPartOfTheDatabase) {
  const std::string lock_file = dir_ + "/velvaroot.lock";
  DatabaseOptions options;
  options.create_if_missing = false;
  auto opened = Database::open(dir_, options);
  ASSERT_TRUE(opened) << opened.error().display();
  // The open engine has created the lock file, so the first scrub sees it while it is held.
  ASSERT_TRUE(fs::is_regular_file(lock_file));
  const ScrubOptions everything{.include_orphan_segments = true};
  EXPECT_EQ(db_finding_texts(scrub_ok(dir_, everything).findings), std::vector<std::string>{});
  auto online = scrub_open_database(*opened);
  ASSERT_TRUE(online) << online.error().display();
  EXPECT_EQ(online->total_components_failed, 0u);
  ASSERT_TRUE(opened->close(false));
  // The lock file stays after close. The second scrub shows that a lock file no engine holds is
  // not reported as an orphan either.
  ASSERT_TRUE(fs::is_regular_file(lock_file));
  EXPECT_EQ(db_finding_texts(scrub_ok(dir_, everything).findings), std::vector<std::string>{});
}

TEST_F(ScrubDatabaseTest, OrphansAreReportedAndOptionallyComponentScrubbed) {
  const std::string segments = dir_ + "/segments";
  // A name under segments/ with no numeric id is still an orphan segment artifact.
  fs::create_directory(segments + "/seg_abc");
  // A full copy of the listed segment under an unlisted name. With orphan scrubbing on, this is
  // the one orphan that has a component manifest to scrub.
  fs::copy(segment_dir_, segments + "/seg_0042", fs::copy_options::recursive);
  // Listed id, but a temporary directory: still an orphan.
  fs::create_directory(segment_dir_path(dir_, manifest_.segments[0].id) + ".tmp");
  write_file(segments + "/seg_9", "");        // a file, not a directory: ignored
  fs::create_directory(segments + "/other");  // not a segment name: ignored
  write_file(dir_ + "/wal_.wal", "");
  write_file(dir_ + "/wal_999.wal", "x");
  // This name differs from the active WAL's usual name only by the '+' sign. It is expected to
  // count as referenced, since it is missing from the findings below.
  write_file(dir_ + fmt::format("/wal_+{}.wal", manifest_.active_wal_generation_id), "");  // referenced
  fs::create_directory(dir_ + "/wal_3.wal");                                               // a directory: ignored

  // This must match the temporary directory made above. It assumes segment_dir_path names a
  // segment "seg_" followed by its id zero-padded to four digits.
  const std::string tmp_name = fmt::format("seg_{:04}.tmp", manifest_.segments[0].id);
  // Artifacts come in byte order of their names.
  std::vector<std::string> names{"seg_0042", tmp_name, "seg_abc"};
  // Segment orphans are expected sorted, followed by the WAL orphans. The two WAL names also sort
  // in byte order, since '.' comes before '9'.
  std::sort(names.begin(), names.end());
  std::vector<std::string> orphan_findings;
  for (const auto& name : names) {
    orphan_findings.push_back(
        "segment|OrphanSegment|warning|segment artifact is not referenced by the selected "
        "manifest: " +
        segments + "/" + name);
  }
  orphan_findings.push_back("wal|OrphanWal|warning|WAL artifact is not referenced by the selected manifest: " + dir_ +
                            "/wal_.wal");
  orphan_findings.push_back("wal|OrphanWal|warning|WAL artifact is not referenced by the selected manifest: " + dir_ +
                            "/wal_999.wal");
  // Without orphan scrubbing, orphans only appear as findings and no per-orphan results are
  // produced.
  const DatabaseScrubReport plain = scrub_ok(dir_);
  EXPECT_EQ(db_finding_texts(plain.findings), orphan_findings);
  EXPECT_TRUE(plain.orphan_segments.empty());

  const auto before = snapshot(dir_);
  const DatabaseScrubReport deep = scrub_ok(dir_, {.include_orphan_segments = true});
  EXPECT_EQ(snapshot(dir_), before);
  ASSERT_EQ(deep.orphan_segments.size(), 3u);
  std::vector<std::string> kinds;
  // The per-orphan results come in the same sorted order as the findings. Every one skips the
  // semantic checks.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const OrphanSegmentScrubResult& orphan = deep.orphan_segments[i];
    EXPECT_EQ(orphan.path, segments + "/" + names[i]);
    EXPECT_TRUE(orphan.semantic_checks_skipped);
    kinds.push_back("OrphanSegment");
    // In deep mode each orphan adds a second finding kind right after its OrphanSegment: Unpinned
    // when it was scrubbed, ScrubSkipped when it had no component manifest.
    if (names[i] == "seg_0042") {
      // The copy of a real segment is component-scrubbed under the id its own manifest records.
      EXPECT_EQ(orphan.segment_id, manifest_.segments[0].id);
      EXPECT_TRUE(orphan.findings.empty()) << ::testing::PrintToString(orphan.findings.size());
      kinds.push_back("OrphanSegmentUnpinned");
      continue;
    }
    // Without a component manifest: one finding, nothing counted, the id from the name when it has one.
    EXPECT_EQ(orphan.segment_id,
              names[i] == "seg_abc" ? std::nullopt : std::optional<std::uint64_t>(manifest_.segments[0].id));
    ASSERT_EQ(orphan.findings.size(), 1u);
    EXPECT_EQ(orphan.findings[0].component_kind, "segment_manifest");
    EXPECT_EQ(orphan.findings[0].kind, ComponentScrubFindingKind::FileMissing);
    EXPECT_TRUE(orphan.findings[0].detail.starts_with("cannot read segment manifest: ")) << orphan.findings[0].detail;
    // Both counters are unsigned, so their sum being zero shows that an unscrubbable orphan adds
    // nothing to the totals.
    EXPECT_EQ(orphan.components_ok + orphan.bytes_digested, 0u);
    kinds.push_back("OrphanSegmentScrubSkipped");
  }
  kinds.push_back("OrphanWal");
  kinds.push_back("OrphanWal");
  std::vector<std::string> found_kinds;
  for (const auto& f : deep.findings) found_kinds.push_back(database_scrub_finding_kind_name(f.kind));
  EXPECT_EQ(found_kinds, kinds);
  // Only the scrubbed copy adds to the totals: exactly the listed segment's counts once more.
  EXPECT_EQ(deep.total_components_ok, 2 * plain.total_components_ok - 1);
  EXPECT_EQ(deep.total_bytes_digested, 2 * plain.total_bytes_digested);
}

TEST_F(ScrubDatabaseTest, WithoutLogValidationOrphanLogsAreStillReported) {
  write_file(dir_ + "/wal_999.wal", "");
  // Turning off WAL validation drops the per-generation results and the WAL counters. The orphan
  // WAL is still listed from the directory.
  const DatabaseScrubReport report = scrub_ok(dir_, {.validate_wal = false});
  EXPECT_TRUE(report.wal_generations.empty());
  EXPECT_EQ(report.total_wal_records_checked + report.total_wal_bytes_checked, 0u);
  EXPECT_EQ(db_finding_texts(report.findings),
            std::vector<std::string>{"wal|OrphanWal|warning|WAL artifact is not referenced by the selected manifest: " +
                                     dir_ + "/wal_999.wal"});
}

TEST_F(ScrubDatabaseTest, DamageShowsUpAsTheRightFinding) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& segment_dir)> damage;
    // The expected (component_kind, kind) pairs of the segment result, in order.
    std::vector<std::pair<std::string, ComponentScrubFindingKind>> segment_findings;
  };
  // Each case damages a fresh copy of the segment and names the findings it must produce. The
  // comparison below checks count and membership, not position.
  const std::vector<Case> cases{
      {"a removed segment directory",
       [](const std::string&, const std::string& segment_dir) { fs::remove_all(segment_dir); },
       {{"segment", ComponentScrubFindingKind::FileMissing}}},
      {"a removed component manifest",
       [](const std::string&, const std::string& segment_dir) { fs::remove(segment_dir + "/segment_manifest.dat"); },
       {{"segment_manifest", ComponentScrubFindingKind::FileMissing}}},
      {"an undecodable component manifest",
       [](const std::string&, const std::string& segment_dir) {
         write_file(segment_dir + "/segment_manifest.dat", "garbage");
       },
       {{"segment_manifest", ComponentScrubFindingKind::IoError}}},
      {"a flipped byte in a node index payload",
       [](const std::string&, const std::string& segment_dir) {
         // Timestamp entry 0's updated_at: the digest and the semantic check both notice.
         testing::patch_component(segment_dir, ComponentVariant::TimestampIndex, 12,
                                  testing::le_bytes<std::int64_t>(999));
       },
       {{"TimestampIndex", ComponentScrubFindingKind::PayloadDigestMismatch},
        {"PackedSegmentContainer", ComponentScrubFindingKind::PayloadDigestMismatch},
        {"NodeSemantic", ComponentScrubFindingKind::SemanticMismatch}}},
  };
  for (const Case& c : cases) {
    // SetUp runs again by hand, so each case gets a fresh undamaged copy in a new temporary
    // directory and damage does not accumulate across cases.
    SetUp();
    c.damage(dir_, segment_dir_);
    const DatabaseScrubReport report = scrub_ok(dir_);
    ASSERT_EQ(report.segments.size(), 1u) << c.name;
    std::vector<std::pair<std::string, ComponentScrubFindingKind>> found;
    for (const auto& f : report.segments[0].findings) found.emplace_back(f.component_kind, f.kind);
    // The found pairs are printed so a mismatch shows what the scrub actually reported.
    EXPECT_EQ(found.size(), c.segment_findings.size()) << c.name << ": " << ::testing::PrintToString(found);
    for (const auto& expected : c.segment_findings) {
      EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end())
          << c.name << ": missing " << expected.first;
    }
    // Component findings of listed segments stay in the segment result.
    for (const auto& f : report.findings) EXPECT_NE(f.component_kind, "segment") << c.name;
    // The database failure total must equal the helper's failed-component count over the segment's
    // findings.
    EXPECT_EQ(report.total_components_failed, scrub_failed_component_count(report.segments[0].findings)) << c.name;
    // Every checked component is either ok or failed; none is counted twice or left out.
    EXPECT_EQ(report.total_components_checked, report.total_components_ok + report.total_components_failed) << c.name;
  }
}

TEST_F(ScrubDatabaseTest, RemovedComponentFilesAreMissing) {
  auto components = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(components);
  std::vector<std::string> external;  // debug names of the components in files of their own
  for (const auto& record : components->records) {
    // Only components stored in files of their own are removed here, and the packed container is
    // excluded. Its file is removed separately below.
    if (record.handle.is_external() && record.kind.variant() != ComponentVariant::PackedSegmentContainer) {
      fs::remove(segment_dir_ + "/" + record.handle.external()->relative_path);
      external.push_back(record.kind.text());
    }
  }
  // With segment.core gone, both PackedSegmentContainer and NodeRecords are expected to be
  // reported missing.
  fs::remove(segment_dir_ + "/segment.core");
  const DatabaseScrubReport report = scrub_ok(dir_);
  ASSERT_EQ(report.segments.size(), 1u);
  const auto& findings = report.segments[0].findings;
  const auto has = [&](const std::string& component, ComponentScrubFindingKind kind) {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const auto& f) { return f.component_kind == component && f.kind == kind; });
  };
  EXPECT_TRUE(has("PackedSegmentContainer", ComponentScrubFindingKind::FileMissing));
  EXPECT_TRUE(has("NodeRecords", ComponentScrubFindingKind::FileMissing));
  // Each external component must be reported missing under its own debug name.
  for (const auto& name : external) EXPECT_TRUE(has(name, ComponentScrubFindingKind::FileMissing)) << name;
  // The semantic check cannot even open the segment.
  ASSERT_FALSE(findings.empty());
  // The semantic check runs last. It reports that it could not open the segment rather than a
  // mismatch.
  EXPECT_EQ(findings.back().component_kind, "NodeSemantic");
  EXPECT_TRUE(findings.back().detail.starts_with("cannot open segment for node semantic scrub: "));
  // Nothing in the segment could be verified, so not a single component counts as ok.
  EXPECT_EQ(report.segments[0].components_ok, 0u);
}

TEST_F(ScrubDatabaseTest, AMissingSegmentDirectoryCountsOneCheckedAndOneFailed) {
  fs::remove_all(segment_dir_);
  const DatabaseScrubReport report = scrub_ok(dir_);
  ASSERT_EQ(report.segments.size(), 1u);
  ASSERT_EQ(report.segments[0].findings.size(), 1u);
  // A missing directory yields one finding that names the absent path. The totals then count it as
  // one component checked and one failed.
  EXPECT_EQ(report.segments[0].findings[0].detail, "segment directory does not exist: " + segment_dir_);
  EXPECT_EQ(report.segments[0].components_ok, 0u);
  EXPECT_EQ(report.total_components_checked, 1u);
  EXPECT_EQ(report.total_components_failed, 1u);
}

TEST_F(ScrubDatabaseTest, ADamagedActiveLogIsReportedAndCopiedIntoTheFindings) {
  const std::string wal = dir_ + fmt::format("/wal_{}.wal", manifest_.active_wal_generation_id);
  // A torn frame after the header: replay would cut it off.
  std::string bytes = read_file(wal);
  // The first eight bytes are kept as the header. Only the appended six bytes, too short to be a
  // whole frame, are expected to be reported.
  ASSERT_GE(bytes.size(), 8u);
  bytes.resize(8);
  bytes += std::string("\x10\x00\x00\x00\x01\x02", 6);
  write_file(wal, bytes);
  const DatabaseScrubReport report = scrub_ok(dir_);
  ASSERT_FALSE(report.wal_generations.empty());
  ASSERT_EQ(report.wal_generations[0].findings.size(), 1u);
  EXPECT_EQ(report.wal_generations[0].findings[0].kind, DatabaseScrubFindingKind::WalTrailingBytes);
  // WAL findings are copied into the top-level findings unchanged, so the two vectors compare
  // equal element by element.
  EXPECT_EQ(report.findings, report.wal_generations[0].findings);
  EXPECT_EQ(report.total_wal_bytes_checked, report.wal_generations[0].bytes_checked);
}

// A file system that changes the database when a file is opened: by default the selected manifest, when it
// is read the second time (the stability check).
class RewritingFileSystem final : public FileSystem {
 public:
  RewritingFileSystem(std::string manifest_path, std::function<void()> change, int change_at_open = 1)
      : manifest_path_(std::move(manifest_path)), change_(std::move(change)), change_at_open_(change_at_open) {}

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    // The post-increment compares the count before this open. With change_at_open_ at 1 the change
    // runs on the second open of the path, and with 0 on the first. The count only grows, so the
    // change runs at most once. It runs before the real open, so that open already sees the
    // changed file.
    if (path == manifest_path_ && opens_++ == change_at_open_) change_();
    return base().open(path, options);
  }
  // Every other operation goes straight to the POSIX file system. Only opens of the one watched
  // path can trigger the change.
  Result<std::uint64_t> file_size(const std::string& path) override { return base().file_size(path); }
  Status rename(const std::string& from, const std::string& to) override { return base().rename(from, to); }
  Status remove_file(const std::string& path) override { return base().remove_file(path); }
  Status create_dir(const std::string& path, bool parents) override { return base().create_dir(path, parents); }
  Result<std::vector<std::string>> list_dir(const std::string& path) override { return base().list_dir(path); }
  Status sync_dir(const std::string& path) override { return base().sync_dir(path); }
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    return base().map_read_only(path);
  }

 private:
  static FileSystem& base() { return posix_file_system(); }
  std::string manifest_path_;
  std::function<void()> change_;
  // The zero-based count of opens of manifest_path_ at which the change runs.
  int change_at_open_;
  // Counts only opens of manifest_path_; other paths leave it unchanged.
  int opens_ = 0;
};

TEST_F(ScrubDatabaseTest, AManifestChangedDuringTheScrubIsReported) {
  const std::string current = dir_ + "/manifest.current";
  const std::string original = read_file(current);
  const std::uint64_t length = original.size();

  // Same length, other bytes.
  RewritingFileSystem rewritten(current, [&] {
    std::string changed = original;
    // Swapping the last byte between '}' and ' ' keeps the length. The finding must therefore come
    // from the content, and its detail shows the same length on both sides.
    changed.back() = changed.back() == '}' ? ' ' : '}';
    write_file(current, changed);
  });
  DatabaseScrubReport report = scrub_ok(dir_, {}, rewritten);
  EXPECT_EQ(db_finding_texts(report.findings),
            std::vector<std::string>{fmt::format("manifest|ManifestChangedDuringScrub|warning|selected manifest "
                                                 "manifest.current changed during scrub: length {}->{}",
                                                 length, length)});

  // The original is restored so the next case starts from a valid manifest.current.
  write_file(current, original);
  RewritingFileSystem removed(current, [&] { fs::remove(current); });
  report = scrub_ok(dir_, {}, removed);
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].kind, DatabaseScrubFindingKind::ManifestChangedDuringScrub);
  // When the second read fails, the detail carries the system error text instead of lengths.
  EXPECT_TRUE(report.findings[0].detail.starts_with(
      "selected manifest manifest.current could not be reread at end of scrub: No such file or directory"))
      << report.findings[0].detail;

  // Without the stability check nothing is read again.
  write_file(current, original);
  RewritingFileSystem unchecked(current, [&] { fs::remove(current); });
  // With the check off the manifest is opened only once, so the removal at the second open never
  // happens and nothing is reported.
  report = scrub_ok(dir_, {.check_manifest_stability = false}, unchecked);
  EXPECT_TRUE(report.findings.empty());
}

// An open database compacts while its directory is scrubbed: right after the scrub chose the manifest (as it
// reads the fallback copy), the listed segments are merged and their directories removed. What the first
// pass then finds missing is no damage: the scrub reads the directory again against the manifest in force
// and reports the database as it is, clean.
TEST_F(ScrubDatabaseTest, SegmentsRetiredByACompactionDuringTheScrubAreNotReportedAsDamage) {
  DatabaseOptions options;
  options.create_if_missing = false;
  options.wal_immediate = true;
  options.compact_after_n_flushes = 0;
  auto opened = Database::open(dir_, options);
  ASSERT_TRUE(opened) << opened.error().display();
  Database db = std::move(*opened);
  NodeInput input;
  input.labels = {"Person"};
  input.key = "erin";
  // One upsert and one flush add a second segment. The compaction in the hook then has two
  // segments to merge.
  ASSERT_TRUE(upsert_node(db, std::move(input)));
  auto flushed = db.flush();
  ASSERT_TRUE(flushed && *flushed) << (flushed ? "nothing flushed" : flushed.error().display());
  const ManifestState before = testing::load_manifest_or_die(dir_);
  ASSERT_EQ(before.segments.size(), 2u);
  // The hook is tied to manifest.prev, so the file must exist for the scrub to open it and trigger
  // the compaction.
  ASSERT_TRUE(fs::exists(dir_ + "/manifest.prev"));

  bool compacted = false;
  RewritingFileSystem compacting(
      dir_ + "/manifest.prev",
      [&] {
        auto stats = db.compact();
        // An ASSERT inside the lambda only returns from the lambda. The `compacted` flag, checked
        // after the scrub, catches a compaction that stopped early.
        ASSERT_TRUE(stats) << stats.error().display();
        // Retired directories go once no reader holds them; the scrub holds none.
        ASSERT_TRUE(testing::eventually([&] {
          return std::none_of(before.segments.begin(), before.segments.end(),
                              [&](const SegmentInfo& s) { return fs::exists(segment_dir_path(dir_, s.id)); });
        }));
        compacted = true;
      },
      0);
  const DatabaseScrubReport report = scrub_ok(dir_, {}, compacting);
  ASSERT_TRUE(compacted);
  // No findings at all: the directories missing from the first pass are not reported once the
  // directory is read again against the manifest in force.
  EXPECT_EQ(db_finding_texts(report.findings), std::vector<std::string>{});
  ASSERT_EQ(report.segments.size(), 1u);
  EXPECT_TRUE(report.segments[0].findings.empty());
  EXPECT_EQ(report.total_components_failed, 0u);
  ASSERT_TRUE(report.manifest);
  // The report describes the manifest after compaction, with its single merged segment, not the
  // two-segment one chosen first.
  EXPECT_EQ(report.manifest->segment_count, 1u);
  ASSERT_TRUE(db.close(false));
}

}  // namespace
}  // namespace velvaroot
