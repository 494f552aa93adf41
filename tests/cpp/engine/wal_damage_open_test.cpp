// Open and the scrub judge a damaged log alike. A torn tail (a bad frame with nothing valid after it) is cut
// off at open, as a crash in the middle of an append leaves it. Anything else (a bad frame with valid frames
// after it, a log the manifest needs that is missing or cannot be read) refuses the open with a "corrupt
// WAL" error naming the file, and leaves every file of the database exactly as it was, so that the damage
// can still be seen and the commits behind it recovered. For each kind of damage the scrub must report the
// same verdict: an error finding exactly when open refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/checksum.hpp"
#include "database_testing.hpp"
#include "engine/manifest/manifest.hpp"
#include "scrub/scrub_database.hpp"
#include "engine_testing.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::immediate_options;
using testing::node_op;
using testing::open_or_die;
using testing::read_node;

using Bytes = std::string;

Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// Every entry below `dir`: "dir" for directories, the SHA-256 of the bytes for files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      out[rel] = "dir";
      continue;
    }
    const Sha256Digest digest = sha256_digest(read_file(entry.path().string()));
    out[rel] = std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return out;
}

// A closed database whose manifest has one frozen epoch (its log not yet flushed into a segment) and an
// active log, each holding kNodes single-node commits: the state a crash after a freeze leaves.
struct Fixture {
  std::string dir;
  std::uint64_t frozen_generation = 0;
  std::uint64_t active_generation = 0;
  // Offsets at which each commit's frame starts in either log (both logs hold the same commits).
  std::vector<std::uint64_t> frame_starts;
  std::vector<NodeId> ids;

  std::string wal(std::uint64_t generation) const { return join_path(dir, wal_generation_file_name(generation)); }
};

constexpr int kNodes = 6;

Fixture make_fixture() {
  Fixture f;
  f.dir = testing::make_temp_dir() + "/db";
  {
    EngineHandle engine = open_or_die(f.dir, immediate_options());
    EXPECT_TRUE(commit(engine, {WalOp::EnsureNodeLabel{"Person", 1}}));
    for (int i = 0; i < kNodes; ++i) {
      auto ids = commit(engine, {node_op(1, "k" + std::to_string(i))});
      EXPECT_TRUE(ids);
      if (ids) f.ids.push_back((*ids)[0]);
    }
    // The log as the crash leaves it, before close would make anything else of it.
    ManifestState manifest = testing::manifest_on_disk(f.dir);
    f.frozen_generation = manifest.active_wal_generation_id;
    const Bytes log = read_file(f.wal(f.frozen_generation));
    EXPECT_TRUE(engine->close(false));
    write_file(f.wal(f.frozen_generation), log);

    f.active_generation = f.frozen_generation + 1;
    write_file(f.wal(f.active_generation), log);
    manifest = testing::manifest_on_disk(f.dir);
    manifest.pending_flush_epochs = {FlushEpochMeta{.epoch_id = f.frozen_generation,
                                                    .wal_generation_id = f.frozen_generation,
                                                    .state = FlushEpochState::FrozenPendingFlush,
                                                    .segment_id = std::nullopt}};
    manifest.active_wal_generation_id = f.active_generation;
    manifest.next_wal_generation_id = f.active_generation + 1;
    EXPECT_TRUE(write_manifest(posix_file_system(), f.dir, manifest));

    // Frame boundaries, from the frame lengths.
    for (std::uint64_t at = kWalHeaderSize; at + 4 <= log.size();) {
      f.frame_starts.push_back(at);
      const auto* p = reinterpret_cast<const std::uint8_t*>(log.data() + at);
      at += 8 + (std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                 std::uint64_t{p[3]} << 24);
    }
  }
  return f;
}

// The scrub's findings for one log file, as "kind|severity".
std::vector<std::string> wal_findings(const std::string& dir, const std::string& file_name) {
  auto report = scrub_database(dir, {});
  EXPECT_TRUE(report) << report.error().display();
  std::vector<std::string> out;
  if (!report) return out;
  for (const WalScrubResult& result : report->wal_generations) {
    for (const DatabaseScrubFinding& finding : result.findings) {
      if (finding.component_kind != file_name) continue;
      out.push_back(fmt::format("{}|{}", database_scrub_finding_kind_name(finding.kind),
                                scrub_severity_text(finding.severity)));
    }
  }
  return out;
}

TEST(WalDamageOpenTest, OpenRefusesWhatTheScrubCallsAnErrorAndTouchesNothing) {
  enum class Target { Frozen, Active };
  struct Case {
    const char* name;
    Target target;
    // Damages the fixture's log of `target`.
    std::function<void(const Fixture&, const std::string& path)> damage;
    // "" when open must succeed (after cutting a torn tail), else the start of the open error.
    std::string refused;
    std::vector<std::string> findings;
    // Commits that must be readable after a successful open.
    int commits_kept = kNodes;
  };
  auto flip = [](std::uint64_t offset) {
    return [offset](const Fixture& f, const std::string& path) {
      Bytes bytes = read_file(path);
      bytes[f.frame_starts[2] + offset] ^= 0x04;
      write_file(path, bytes);
    };
  };
  const std::string damaged = "corrupt WAL: ";
  const std::vector<std::string> corrupt_error = {"WalCorrupt|error"};
  const Case cases[] = {
      {"flip in a frame's length", Target::Active, flip(0), damaged, corrupt_error},
      {"flip in a frame's CRC", Target::Active, flip(5), damaged, corrupt_error},
      {"flip in a frame's payload", Target::Active, flip(20), damaged, corrupt_error},
      {"flip in a frozen log's payload", Target::Frozen, flip(20), damaged, corrupt_error},
      {"zeroed block in the middle",
       Target::Active,
       [](const Fixture& f, const std::string& path) {
         Bytes bytes = read_file(path);
         std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(f.frame_starts[1]),
                   bytes.begin() + static_cast<std::ptrdiff_t>(f.frame_starts[3]), '\0');
         write_file(path, bytes);
       },
       damaged, corrupt_error},
      {"last frame cut short (a torn tail)",
       Target::Active,
       [](const Fixture&, const std::string& path) {
         Bytes bytes = read_file(path);
         bytes.resize(bytes.size() - 3);
         write_file(path, bytes);
       },
       "", {"WalTrailingBytes|warning"}, kNodes},
      {"last frame flipped (a torn tail)",
       Target::Active,
       [](const Fixture&, const std::string& path) {
         Bytes bytes = read_file(path);
         bytes.back() ^= 0x04;
         write_file(path, bytes);
       },
       "", {"WalTrailingBytes|warning"}, kNodes},
      {"missing frozen log", Target::Frozen,
       [](const Fixture&, const std::string& path) { fs::remove(path); }, damaged, {"WalMissing|error"}},
      {"missing active log beside a frozen one", Target::Active,
       [](const Fixture&, const std::string& path) { fs::remove(path); }, damaged, {"WalMissing|error"}},
      {"empty frozen log", Target::Frozen, [](const Fixture&, const std::string& path) { write_file(path, ""); },
       damaged, {"WalMissing|error"}},
      {"unreadable frozen log",
       Target::Frozen,
       [](const Fixture&, const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);  // opens, but every read fails
       },
       damaged, corrupt_error},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f = make_fixture();
    const std::uint64_t generation = c.target == Target::Frozen ? f.frozen_generation : f.active_generation;
    const std::string file_name = wal_generation_file_name(generation);
    c.damage(f, f.wal(generation));

    const auto before = snapshot(f.dir);
    EXPECT_EQ(wal_findings(f.dir, file_name), c.findings);
    EXPECT_EQ(snapshot(f.dir), before) << "the scrub changed a file";

    auto opened = open_database(f.dir, immediate_options());
    if (!c.refused.empty()) {
      ASSERT_FALSE(opened) << "open accepted the damaged log";
      const std::string error = opened.error().display();
      EXPECT_EQ(opened.error().kind(), ErrorKind::CorruptWal) << error;
      EXPECT_TRUE(error.starts_with(c.refused)) << error;
      EXPECT_NE(error.find(file_name), std::string::npos) << error;
      const auto after = snapshot(f.dir);
      // Only files the open may add before it looks at the logs (such as a lock) can be new; every file
      // that was there is byte-identical.
      for (const auto& [name, digest] : before) {
        auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name << " was removed";
        EXPECT_EQ(it->second, digest) << name << " was changed";
      }
      for (const auto& [name, digest] : after) {
        EXPECT_FALSE(name.starts_with("wal_") && !before.contains(name)) << name << " was created";
      }
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().display();
    // The torn frame was cut off: the active log ends after the last whole frame.
    EXPECT_EQ(fs::file_size(f.wal(generation)), f.frame_starts.back());
    EngineHandle engine = std::move(*opened);
    for (int i = 0; i < c.commits_kept; ++i) {
      const auto node = read_node(engine, f.ids[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(node) << "commit " << i << " lost";
      EXPECT_EQ(node->key, "k" + std::to_string(i));
    }
    EXPECT_TRUE(engine->close(false));
  }
}

// A log cut short of its 8-byte header. Every log, a new database's first included, has its header synced
// before a manifest names it, so a short log is damage: open refuses it, touching nothing, and the scrub
// calls it an error. Only a database created by an older release, whose first manifest named log 0 before
// the log existed (next_wal_generation_id still 0), may hold a first log torn inside its header with no
// commit lost: open reads it as empty and the scrub grades it as a zero-byte log (a warning).
TEST(WalDamageOpenTest, ALogShortOfItsHeaderIsATornCreationOnlyForAnOlderReleasesFirstLog) {
  enum class Log { OlderReleaseFirst, First, Later };
  for (const Log log : {Log::OlderReleaseFirst, Log::First, Log::Later}) {
    SCOPED_TRACE(static_cast<int>(log));
    const std::string dir = testing::make_temp_dir() + "/db";
    {
      // Closing flushes what the memtable holds, and with it moves to a later log.
      EngineHandle engine = open_or_die(dir, immediate_options());
      if (log == Log::Later) {
        ASSERT_TRUE(commit(engine, {WalOp::EnsureNodeLabel{"Person", 1}}));
        ASSERT_TRUE(commit(engine, {node_op(1, "flushed")}));
      }
      ASSERT_TRUE(engine->close(false));
    }
    ManifestState manifest = testing::manifest_on_disk(dir);
    ASSERT_EQ(manifest.active_wal_generation_id != 0, log == Log::Later);
    ASSERT_TRUE(manifest.pending_flush_epochs.empty());
    if (log == Log::OlderReleaseFirst) {
      manifest.next_wal_generation_id = 0;
      ASSERT_TRUE(write_manifest(posix_file_system(), dir, manifest));
      ASSERT_TRUE(write_manifest(posix_file_system(), dir, manifest));
    }
    const std::string file_name = wal_generation_file_name(manifest.active_wal_generation_id);
    const std::string path = join_path(dir, file_name);
    write_file(path, read_file(path).substr(0, 5));

    const auto before = snapshot(dir);
    EXPECT_EQ(wal_findings(dir, file_name), std::vector<std::string>{log == Log::OlderReleaseFirst
                                                                          ? "WalCorrupt|warning"
                                                                          : "WalCorrupt|error"});
    auto opened = open_database(dir, immediate_options());
    if (log != Log::OlderReleaseFirst) {
      ASSERT_FALSE(opened) << "open accepted a log without a header";
      EXPECT_EQ(opened.error().kind(), ErrorKind::CorruptWal) << opened.error().display();
      EXPECT_NE(opened.error().display().find("holds 5 bytes, no whole header"), std::string::npos)
          << opened.error().display();
      for (const auto& [name, digest] : before) EXPECT_EQ(snapshot(dir)[name], digest) << name << " was changed";
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().display();
    EngineHandle engine = std::move(*opened);
    // The log is whole again and takes commits.
    EXPECT_GE(fs::file_size(path), kWalHeaderSize);
    EXPECT_TRUE(commit(engine, {WalOp::EnsureNodeLabel{"Person", 1}}));
    EXPECT_TRUE(commit(engine, {node_op(1, "after")}));
    EXPECT_TRUE(engine->close(false));
  }
}

// The damaged log stays refused however often it is opened: the refusal changes nothing that a later open
// could take as repaired.
TEST(WalDamageOpenTest, RefusalIsStable) {
  const Fixture f = make_fixture();
  Bytes bytes = read_file(f.wal(f.active_generation));
  bytes[f.frame_starts[1] + 12] ^= 0x01;
  write_file(f.wal(f.active_generation), bytes);
  for (int round = 0; round < 3; ++round) {
    auto opened = open_database(f.dir, immediate_options());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              fmt::format("corrupt WAL: {}: damaged at offset {}: WAL frame CRC mismatch; a valid frame follows at "
                          "offset {}",
                          f.wal(f.active_generation), f.frame_starts[1], f.frame_starts[2]));
  }
  EXPECT_EQ(read_file(f.wal(f.active_generation)), bytes);
}

}  // namespace
}  // namespace velvaroot
