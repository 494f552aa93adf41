/*
 * Checks how sidecar files are named and which leftovers a sweep may delete. Each declaration's
 * target and kind give a base path under secondary_indexes and a component kind carrying the index
 * id. Generation and refresh temporary names are built from that base, and the name predicate must
 * accept exactly those forms. scan_compound_sidecar_files then walks a segment directory on disk
 * or behind the in-memory file seam, removes matching files not in the referenced set, and fills
 * the caller's set of directories.
 */
#include "index/sidecar_paths.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/file_io_fault.hpp"
#include "index/index_testing.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {
namespace {

using indextest::declaration;
using indextest::prop_field;
using K = SecondaryIndexKind;
using T = SecondaryIndexTarget;

TEST(SidecarPaths, BaseNamesFollowTargetAndKind) {
  struct Case {
    T::Variant target;
    K kind;
    std::uint64_t id;
    std::string path;
    // The tag the component kind must report; the same case also checks that the kind's index id
    // equals the declaration id.
    std::uint32_t wire_tag;
  };
  // The maximum 64-bit id is written out in full, so the id part of a base name has no fixed
  // width.
  const std::vector<Case> cases{
      {T::NodeProperty{3, "age"}, K::Equality, 7, "secondary_indexes/node_prop_eq_7.dat", 17},
      {T::NodeProperty{3, "age"}, K::Range, 0, "secondary_indexes/node_prop_range_0.dat", 18},
      {T::EdgeProperty{3, "w"}, K::Equality, 18446744073709551615ull,
       "secondary_indexes/edge_prop_eq_18446744073709551615.dat", 32},
      {T::EdgeProperty{3, "w"}, K::Range, 5, "secondary_indexes/edge_prop_range_5.dat", 33},
      {T::NodeFieldIndex{3, {prop_field("a")}}, K::Equality, 9, "secondary_indexes/node_compound_eq_9.dat", 35},
      {T::NodeFieldIndex{3, {prop_field("a")}}, K::Range, 10, "secondary_indexes/node_compound_range_10.dat", 36},
      {T::EdgeFieldIndex{3, {prop_field("a")}}, K::Equality, 11, "secondary_indexes/edge_compound_eq_11.dat", 37},
      {T::EdgeFieldIndex{3, {prop_field("a")}}, K::Range, 12, "secondary_indexes/edge_compound_range_12.dat", 38},
  };
  for (const Case& c : cases) {
    const auto d = declaration(c.id, c.target, c.kind);
    EXPECT_EQ(declared_index_sidecar_path(d), c.path);
    const ComponentKind kind = declared_index_component_kind(d);
    EXPECT_EQ(kind.tag(), c.wire_tag) << c.path;
    EXPECT_EQ(kind.index_id(), std::optional<std::uint64_t>(c.id)) << c.path;
  }
}

// The predicate sees a bare file name. A 16-digit decimal generation makes a name sweepable, with
// or without a trailing .dat. Compound base names are sweepable, but single-property base names
// are not; an empty or non-digit id, an extra suffix, 17 digits or a hex letter also fail.
TEST(SidecarPaths, SweepableNames) {
  const std::vector<std::pair<std::string, bool>> cases{
      {".node_prop_range_3.refresh_tmp.4242.1.g0000000000000001.dat", true},
      {"node_compound_eq_7.g0000000000000003.dat", true},
      {"planner_stats.g0000000000000003.dat", true},
      {"stats.g0000000000000003", true},
      {"node_compound_eq_7.dat", true},
      {"edge_compound_range_12.dat", true},
      {"node_prop_eq_7.dat", false},  // single-property base names stay
      {"node_compound_eq_.dat", false},
      {"node_compound_eq_7.dat.bak", false},
      {"node_compound_eq_7x.dat", false},
      {"x.g00000000000000001.dat", false},  // 17 digits
      {"x.g000000000000000a.dat", false},
      {"segment.core", false},
  };
  for (const auto& [name, sweep] : cases) EXPECT_EQ(sidecar_file_name_is_sweepable(name), sweep) << name;
}

// Later generations of a sidecar are named from its base name; the sweep recognises exactly the names those
// functions make (16-digit generations), and a generation too large for 16 digits only through its base.
TEST(SidecarPaths, GenerationNamesAndTheSweepAgree) {
  const std::string base = "secondary_indexes/node_prop_eq_7.dat";
  // The generation goes in before .dat, zero-padded to 16 digits.
  const std::string g4 = sidecar_generation_file_name(base, 4);
  EXPECT_EQ(g4, "secondary_indexes/node_prop_eq_7.g0000000000000004.dat");
  // Only the part after the last slash is passed, as the sweep passes bare names.
  EXPECT_TRUE(sidecar_file_name_is_sweepable(g4.substr(g4.rfind('/') + 1)));
  const std::string huge = sidecar_generation_file_name(base, 18446744073709551615ull);
  EXPECT_EQ(huge, "secondary_indexes/node_prop_eq_7.g18446744073709551615.dat");
  EXPECT_FALSE(sidecar_file_name_is_sweepable(huge.substr(huge.rfind('/') + 1)));
  // The two trailing numbers appear after refresh_tmp in the given order, followed by the
  // generation; the name is dot-prefixed in the same directory.
  const std::string tmp = sidecar_refresh_tmp_path_for("secondary_indexes/node_compound_eq_9.dat", 2, 4242, 1);
  EXPECT_EQ(tmp, "secondary_indexes/.node_compound_eq_9.refresh_tmp.4242.1.g0000000000000002.dat");
  EXPECT_TRUE(sidecar_file_name_is_sweepable(tmp.substr(tmp.rfind('/') + 1)));
}

class SweepDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_sweep_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void touch(const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(root / relative).parent_path());
    std::ofstream(root / relative) << "x";
  }
  bool exists(const std::string& relative) const {
    // symlink_status looks at the link itself, so a link whose target was swept still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(root / relative));
  }
  std::filesystem::path root;
};

TEST_F(SweepDir, RemovesOnlyUnreferencedLeftovers) {
  // The referenced set outranks the name rules, as the first entry shows.
  const std::vector<std::string> kept{
      "secondary_indexes/edge_prop_eq_5.g0000000000000002.dat",  // referenced, though it matches a rule
      "secondary_indexes/node_prop_eq_7.dat",                    // unreferenced single-property base name
      "secondary_indexes/node_compound_eq_.dat",
      "secondary_indexes/node_compound_eq_7.dat.bak",
      "segment_manifest.dat",
  };
  const std::vector<std::string> removed{
      "secondary_indexes/node_compound_eq_7.g0000000000000003.dat",
      "secondary_indexes/node_compound_eq_7.dat",
      "secondary_indexes/.node_prop_range_3.refresh_tmp.4242.1.g0000000000000001.dat",
      "secondary_indexes/nested/edge_compound_range_4.dat",
      "planner_stats.g0000000000000003.dat",
  };
  for (const auto& f : kept) touch(f);
  for (const auto& f : removed) touch(f);
  // A link to a sweepable name is never removed nor followed.
  std::filesystem::create_symlink(root / "secondary_indexes/node_compound_eq_7.dat",
                                  root / "secondary_indexes/node_compound_eq_8.dat");
  // A directory link into secondary_indexes is not descended, so the expected dirs set has no
  // linked path.
  std::filesystem::create_directory_symlink(root / "secondary_indexes", root / "linked");

  std::set<std::string> dirs;
  // Referenced paths are relative to the root given.
  scan_compound_sidecar_files(posix_file_system(), root.string(),
                              {"secondary_indexes/edge_prop_eq_5.g0000000000000002.dat"}, dirs);
  for (const auto& f : kept) EXPECT_TRUE(exists(f)) << f;
  for (const auto& f : removed) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists("secondary_indexes/node_compound_eq_8.dat"));
  EXPECT_TRUE(exists("linked"));
  // Here and behind the file seam, the expected set is exactly the directories where a file was
  // removed; the root only appears here because planner_stats was swept from it.
  EXPECT_EQ(dirs, (std::set<std::string>{root.string(), (root / "secondary_indexes").string(),
                                         (root / "secondary_indexes/nested").string()}));
}

// Behind the file seam only (the in-memory file system of the fault tests), directories are told from files
// by listing them.
TEST(SidecarSweep, WorksBehindTheFileSeam) {
  FaultInjectingFileSystem fs;
  ASSERT_TRUE(fs.create_dir("/seg/secondary_indexes/deep", true));
  fs.put_durable_file("/seg/secondary_indexes/node_compound_eq_7.dat", {1});
  // A generation name is swept even on a single-property base and even two levels down.
  fs.put_durable_file("/seg/secondary_indexes/deep/node_prop_eq_7.g0000000000000002.dat", {1});
  fs.put_durable_file("/seg/secondary_indexes/node_prop_eq_7.dat", {1});
  fs.put_durable_file("/seg/secondary_indexes/node_compound_eq_8.dat", {1});
  std::set<std::string> dirs;
  scan_compound_sidecar_files(fs, "/seg", {"secondary_indexes/node_compound_eq_8.dat"}, dirs);
  EXPECT_FALSE(fs.live_contents("/seg/secondary_indexes/node_compound_eq_7.dat"));
  EXPECT_FALSE(fs.live_contents("/seg/secondary_indexes/deep/node_prop_eq_7.g0000000000000002.dat"));
  // An unreferenced single-property base name survives, as on disk.
  EXPECT_TRUE(fs.live_contents("/seg/secondary_indexes/node_prop_eq_7.dat"));
  EXPECT_TRUE(fs.live_contents("/seg/secondary_indexes/node_compound_eq_8.dat"));
  EXPECT_EQ(dirs, (std::set<std::string>{"/seg/secondary_indexes", "/seg/secondary_indexes/deep"}));
}

TEST_F(SweepDir, MissingDirectoryIsNotAnError) {
  std::set<std::string> dirs;
  // Sweeping a root that does not exist reports no directories.
  scan_compound_sidecar_files(posix_file_system(), (root / "gone").string(), {}, dirs);
  EXPECT_TRUE(dirs.empty());
}

}  // namespace
}  // namespace velvaroot
