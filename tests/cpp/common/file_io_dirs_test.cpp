// Directory removal and renaming through the file-I/O seam, on both implementations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/file_io.hpp"
#include "common/file_io_fault.hpp"

namespace velvaroot {
namespace {

// A failed listing yields an empty set, so a missing directory and an empty one compare the same.
std::set<std::string> names_in(FileSystem& fs, const std::string& dir) {
  auto names = fs.list_dir(dir);
  return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
}

// An ASSERT failure here returns only from this helper, not from the calling test. The file is
// written at offset 0 and synced so its bytes can outlast a simulated crash.
void put_file(FileSystem& fs, const std::string& path, std::string_view bytes) {
  auto file = fs.open(path, FileOpenOptions::read_write_create());
  ASSERT_TRUE(file) << path;
  ASSERT_TRUE((*file)->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_TRUE((*file)->sync());
}

// A tree three levels deep with files at every level.
void build_tree(FileSystem& fs, const std::string& root) {
  ASSERT_TRUE(fs.create_dir(root + "/a/b/c", true));
  ASSERT_TRUE(fs.create_dir(root + "/empty", true));
  put_file(fs, root + "/top.dat", "1");
  put_file(fs, root + "/a/mid.dat", "2");
  put_file(fs, root + "/a/b/c/deep.dat", "3");
}

TEST(RemoveDirAll, RemovesATreeOnBothFileSystems) {
  // The process id in the name keeps parallel test runs apart, and remove_all first clears
  // anything left from an earlier run.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("velvaroot_remove_dir_all_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  FaultInjectingFileSystem fault;
  struct Case {
    FileSystem* fs;
    std::string parent;
  };
  // The same steps run on the real POSIX file system under tmp and on the in-memory fault file
  // system rooted at /db.
  for (const Case& c : {Case{&posix_file_system(), tmp.string()}, Case{&fault, "/db"}}) {
    SCOPED_TRACE(c.parent);
    build_tree(*c.fs, c.parent + "/tree");
    put_file(*c.fs, c.parent + "/keep.dat", "k");
    ASSERT_TRUE(remove_dir_all(*c.fs, c.parent + "/tree"));
    EXPECT_EQ(names_in(*c.fs, c.parent), std::set<std::string>{"keep.dat"});
    // Already gone, and a plain file: both fine.
    EXPECT_TRUE(remove_dir_all(*c.fs, c.parent + "/tree"));
    EXPECT_TRUE(remove_dir_all(*c.fs, c.parent + "/keep.dat"));
    EXPECT_EQ(names_in(*c.fs, c.parent), std::set<std::string>{});
    // remove_dir itself refuses a directory with entries.
    build_tree(*c.fs, c.parent + "/tree");
    auto refused = c.fs->remove_dir(c.parent + "/tree");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_errno(), ENOTEMPTY);
    ASSERT_TRUE(remove_dir_all(*c.fs, c.parent + "/tree"));
  }
  std::filesystem::remove_all(tmp);
}

// The link points to a directory outside the tree. Removing the tree must delete the link itself
// and leave precious.dat in place.
TEST(RemoveDirAll, RemovesASymbolicLinkWithoutFollowingIt) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("velvaroot_remove_link_" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp / "outside");
  std::ofstream(tmp / "outside" / "precious.dat") << "x";
  std::filesystem::create_directories(tmp / "tree");
  std::filesystem::create_directory_symlink(tmp / "outside", tmp / "tree" / "link");
  ASSERT_TRUE(remove_dir_all(posix_file_system(), (tmp / "tree").string()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tree"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside" / "precious.dat"));
  std::filesystem::remove_all(tmp);
}

TEST(FaultFileSystemDirRename, DurableOnlyOnceTheParentIsSynced) {
  FaultInjectingFileSystem fs;
  // Only the tree's root and its a directory are synced, so a/b and a/b/c never are, and the
  // parent /db/segments is not synced before the rename.
  build_tree(fs, "/db/segments/seg_0001.tmp");
  ASSERT_TRUE(fs.sync_dir("/db/segments/seg_0001.tmp"));
  ASSERT_TRUE(fs.sync_dir("/db/segments/seg_0001.tmp/a"));
  ASSERT_TRUE(fs.rename("/db/segments/seg_0001.tmp", "/db/segments/seg_0001"));
  EXPECT_EQ(names_in(fs, "/db/segments"), std::set<std::string>{"seg_0001"});
  EXPECT_TRUE(fs.live_contents("/db/segments/seg_0001/a/mid.dat"));

  // Not yet durable: a crash moves the directory back, with its durable content.
  fs.simulate_crash();
  EXPECT_EQ(names_in(fs, "/db/segments"), std::set<std::string>{"seg_0001.tmp"});
  EXPECT_TRUE(fs.live_contents("/db/segments/seg_0001.tmp/a/mid.dat"));
  // mid.dat survives because its directory a was synced. The rename itself is undone because
  // /db/segments was not synced.
  EXPECT_FALSE(fs.live_contents("/db/segments/seg_0001.tmp/a/b/c/deep.dat")) << "its directory was never synced";

  // Syncing the parent after the rename is what makes the new name survive the second crash.
  ASSERT_TRUE(fs.rename("/db/segments/seg_0001.tmp", "/db/segments/seg_0001"));
  ASSERT_TRUE(fs.sync_dir("/db/segments"));
  fs.simulate_crash();
  EXPECT_EQ(names_in(fs, "/db/segments"), std::set<std::string>{"seg_0001"});
  EXPECT_EQ(fs.live_contents("/db/segments/seg_0001/top.dat"), (std::vector<std::uint8_t>{'1'}));
}

TEST(FaultFileSystemDirRename, RefusesLikeRename2) {
  FaultInjectingFileSystem fs;
  build_tree(fs, "/d/src");
  build_tree(fs, "/d/full");
  ASSERT_TRUE(fs.create_dir("/d/empty_target", false));
  put_file(fs, "/d/file", "f");
  struct Case {
    std::string to;
    int error;
  };
  // A non-empty directory target gives ENOTEMPTY, a file target gives ENOTDIR, and moving a
  // directory into its own subtree gives EINVAL. src stays in place after each refusal.
  for (const Case& c : {Case{"/d/full", ENOTEMPTY}, Case{"/d/file", ENOTDIR}, Case{"/d/src/a/inside", EINVAL}}) {
    auto renamed = fs.rename("/d/src", c.to);
    ASSERT_FALSE(renamed) << c.to;
    EXPECT_EQ(renamed.error().os_errno(), c.error) << c.to;
  }
  ASSERT_TRUE(fs.rename("/d/src", "/d/empty_target")) << "an empty directory is replaced";
  // After the replace, the target holds src's top-level entries and nothing left from the empty
  // target.
  EXPECT_EQ(names_in(fs, "/d/empty_target"), (std::set<std::string>{"a", "empty", "top.dat"}));
  // A plain file onto the non-empty directory /d/full must also fail.
  EXPECT_FALSE(fs.rename("/d/file", "/d/full")) << "a file does not replace a directory";
}

}  // namespace
}  // namespace velvaroot
