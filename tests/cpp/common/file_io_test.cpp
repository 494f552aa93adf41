#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "common/mapped_pages.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fresh directory on the real file system, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_fileio_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The same contract checked against the production and the test implementation.
class FileSystemContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      fs_ = &posix_file_system();
      root_ = temp_.path();
    } else {
      fs_ = &fault_;
      root_ = "/mem";
      ASSERT_TRUE(fault_.create_dir(root_, true));
    }
  }
  std::string at(std::string_view name) const { return join_path(root_, name); }
  // Writes `content` as the file `name` and maps it read-only.
  std::unique_ptr<MappedFile> write_and_map(std::string_view name, std::span<const std::uint8_t> content) {
    {
      auto f = fs_->open(at(name), FileOpenOptions::read_write_create());
      EXPECT_TRUE(f);
      if (!f) return nullptr;
      EXPECT_TRUE((*f)->write_at(0, content));
    }
    auto map = fs_->map_read_only(at(name));
    EXPECT_TRUE(map);
    if (!map) return nullptr;
    EXPECT_EQ((*map)->bytes().size(), content.size());
    return std::move(*map);
  }

  TempDir temp_;
  FaultInjectingFileSystem fault_;
  FileSystem* fs_ = nullptr;
  std::string root_;
};

TEST_P(FileSystemContract, WriteReadSizeTruncateAtExplicitOffsets) {
  auto file = fs_->open(at("f"), FileOpenOptions::read_write_create());
  ASSERT_TRUE(file);
  FileHandle& f = **file;
  ASSERT_TRUE(f.write_at(0, bytes_of("hello world")));
  ASSERT_TRUE(f.write_at(6, bytes_of("WORLD!")));  // overwrite and extend
  EXPECT_EQ(f.size().value(), 12u);
  Bytes got(12);
  ASSERT_TRUE(read_exact_at(f, 0, got));
  EXPECT_EQ(got, bytes_of("hello WORLD!"));
  Bytes tail(8);
  EXPECT_EQ(f.read_at(8, tail).value(), 4u);  // short read at the end
  EXPECT_EQ(f.read_at(12, tail).value(), 0u);
  auto past_end = read_exact_at(f, 10, tail);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().display(), "I/O error: unexpected end of file");
  ASSERT_TRUE(f.truncate(5));
  ASSERT_TRUE(f.sync());
  ASSERT_TRUE(f.data_sync());
  EXPECT_EQ(fs_->file_size(at("f")).value(), 5u);
}

TEST_P(FileSystemContract, OpenModes) {
  auto missing = fs_->open(at("nope"), FileOpenOptions::read_only());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  ASSERT_TRUE(fs_->open(at("x"), FileOpenOptions::read_write_create()));
  auto exclusive = fs_->open(at("x"), {.read = true, .write = true, .create = true, .exclusive = true});
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().os_errno(), EEXIST);
  {
    auto f = fs_->open(at("x"), FileOpenOptions::write_only());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_at(0, bytes_of("abc")));
  }
  auto cut = fs_->open(at("x"), {.read = true, .write = true, .truncate = true});
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)->size().value(), 0u);
  EXPECT_EQ(fs_->open(at("dir/x"), FileOpenOptions::read_write_create()).error().os_errno(), ENOENT);
}

TEST_P(FileSystemContract, DirectoriesRenameRemoveAndMap) {
  ASSERT_TRUE(fs_->create_dir(at("a/b/c"), true));
  ASSERT_TRUE(fs_->create_dir(at("a/b/c"), false));  // existing is fine
  EXPECT_FALSE(fs_->create_dir(at("q/r"), false));
  {
    auto f = fs_->open(at("a/one"), FileOpenOptions::read_write_create());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_at(0, bytes_of("payload")));
  }
  ASSERT_TRUE(fs_->open(at("a/two"), FileOpenOptions::read_write_create()));
  EXPECT_EQ(fs_->list_dir(at("a")).value(), (std::vector<std::string>{"b", "one", "two"}));
  ASSERT_TRUE(fs_->rename(at("a/one"), at("a/two")));  // replaces
  EXPECT_EQ(fs_->list_dir(at("a")).value(), (std::vector<std::string>{"b", "two"}));
  ASSERT_TRUE(fs_->sync_dir(at("a")));
  {
    auto map = fs_->map_read_only(at("a/two"));
    ASSERT_TRUE(map);
    const auto view = (*map)->bytes();
    EXPECT_EQ(Bytes(view.begin(), view.end()), bytes_of("payload"));
  }
  ASSERT_TRUE(fs_->open(at("empty"), FileOpenOptions::read_write_create()));
  EXPECT_TRUE(fs_->map_read_only(at("empty")).value()->bytes().empty());
  ASSERT_TRUE(fs_->remove_file(at("a/two")));
  EXPECT_EQ(fs_->remove_file(at("a/two")).error().os_errno(), ENOENT);
  EXPECT_EQ(fs_->file_size(at("a/two")).error().os_errno(), ENOENT);
}

// Resident file pages, as this process is charged for them.
std::uint64_t resident_file_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

// A pass over a whole mapped file makes it resident; dropping its pages gives them back, the bytes read the
// same afterwards, and a map that is not a file's keeps its bytes.
TEST_P(FileSystemContract, DroppedMappedPagesLeaveTheProcessAndReadBackUnchanged) {
  constexpr std::size_t kSize = 32u << 20;
  Bytes content(kSize);
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  auto map = write_and_map("big", content);
  ASSERT_TRUE(map);
  const auto view = map->bytes();
  const std::uint64_t before = resident_file_kib();
  EXPECT_TRUE(std::equal(view.begin(), view.end(), content.begin()));
  const std::uint64_t touched = resident_file_kib();
  drop_resident_file_pages(*map, view);
  const std::uint64_t dropped = resident_file_kib();
  if (GetParam()) {
    EXPECT_GE(touched, before + 24 * 1024) << "reading the map makes its pages resident";
    EXPECT_LE(dropped + 24 * 1024, touched) << "dropping gives them back";
  }
  EXPECT_TRUE(std::equal(view.begin(), view.end(), content.begin()));
  // A range outside the map, or one smaller than a page, changes nothing.
  drop_resident_file_pages(*map, std::span<const std::uint8_t>(content.data(), 4096));
  drop_resident_file_pages(*map, view.subspan(100, 200));
  EXPECT_TRUE(std::equal(view.begin(), view.end(), content.begin()));

  // By address alone: a live file map's range is dropped; heap bytes are left as they are.
  const std::uint64_t retouched = resident_file_kib();
  drop_resident_file_pages_at(view.subspan(0, kSize / 2));
  const std::uint64_t half_dropped = resident_file_kib();
  if (GetParam()) {
    EXPECT_LE(half_dropped + 12 * 1024, retouched);
  }
  EXPECT_TRUE(std::equal(view.begin(), view.end(), content.begin()));
  drop_resident_file_pages_at(content);
  EXPECT_EQ(content[kSize - 1], static_cast<std::uint8_t>((kSize - 1) * 131 + ((kSize - 1) >> 12)));
  EXPECT_EQ(content[12345], static_cast<std::uint8_t>(12345 * 131 + (12345 >> 12)));
}

// Pages of `range` mapped into this process now, from the present bits of /proc/self/pagemap; none when
// that cannot be read.
std::optional<std::size_t> resident_pages_in(std::span<const std::uint8_t> range) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(range.data()) / page;
  const auto last = (reinterpret_cast<std::uintptr_t>(range.data()) + range.size() + page - 1) / page;
  std::ifstream pagemap("/proc/self/pagemap", std::ios::binary);
  if (!pagemap) return std::nullopt;
  pagemap.seekg(static_cast<std::streamoff>(first * 8));
  std::vector<std::uint64_t> entries(last - first);
  if (!pagemap.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * 8))) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](std::uint64_t e) { return (e >> 63) != 0; }));
}

// A reader over part of a mapped file serves the map's bytes for every window a merge asks for (forward,
// across buffer ends, backwards, wider than its buffer, up to the range's end), and on the real file system
// it reads them from the file, so that a whole pass leaves next to none of the map resident.
TEST_P(FileSystemContract, MappedRangeReaderServesTheMapsBytesWithoutTheMapsPages) {
  constexpr std::size_t kSize = 8u << 20;
  Bytes content(kSize);
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<std::uint8_t>(i * 167 + (i >> 11));
  auto map = write_and_map("big", content);
  ASSERT_TRUE(map);
  const auto view = map->bytes();
  drop_resident_file_pages(*map, view);
  // A range that starts inside a page, as a component's payload does.
  constexpr std::size_t kStart = 12345;
  const auto range = view.subspan(kStart, kSize - kStart - 777);
  const auto expect_window = [&](MappedRangeReader& reader, std::uint64_t at, std::size_t n) {
    const std::uint8_t* got = reader.bytes(at, n);
    ASSERT_TRUE(std::equal(got, got + n, content.begin() + static_cast<std::ptrdiff_t>(kStart + at)))
        << "window at " << at << " of " << n << " bytes";
  };
  {
    MappedRangeReader reader(range, 16 << 10);
    EXPECT_EQ(reader.size(), range.size());
    // A walk in steps of mixed widths, so that windows straddle the buffer's ends.
    constexpr std::size_t kSteps[] = {1, 7, 24, 44, 4096, 16 << 10, 3000};
    std::uint64_t at = 0;
    for (std::size_t k = 0; at < range.size(); ++k) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSteps[k % 7], range.size() - at));
      expect_window(reader, at, n);
      at += n;
    }
    expect_window(reader, range.size() - 1, 1);
    expect_window(reader, 5, 100);  // back to the front
    if (GetParam()) {
      const auto resident = resident_pages_in(view);
      if (resident) {
        EXPECT_EQ(*resident, 0u) << "the pass read the file, not the map";
      }
    }
    expect_window(reader, 1 << 20, 64 << 10);      // wider than the buffer: through the map
    expect_window(reader, range.size() - 16, 16);  // the last bytes, after a wide window
  }
  EXPECT_TRUE(std::equal(view.begin(), view.end(), content.begin()));
}

// A reader reads the file only while its path still names the file that was mapped: after a rename over
// it, or its removal, the reader serves the map's bytes, never the new file's. Memory that is no file
// map's is served as it is.
TEST_P(FileSystemContract, MappedRangeReaderNeverReadsAnotherFileAtTheSamePath) {
  const Bytes old_bytes(100000, 0xab);
  const Bytes new_bytes(100000, 0xcd);
  for (const char* name : {"old", "new"}) {
    auto f = fs_->open(at(name), FileOpenOptions::read_write_create());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_at(0, name[0] == 'o' ? old_bytes : new_bytes));
  }
  auto map = fs_->map_read_only(at("old"));
  ASSERT_TRUE(map);
  const auto view = (*map)->bytes();
  const auto check_all = [&](const char* when) {
    MappedRangeReader reader(view, 4096);
    for (std::uint64_t a = 0; a < view.size(); a += 1000) {
      const std::uint8_t* got = reader.bytes(a, 1000);
      EXPECT_TRUE(std::all_of(got, got + 1000, [](std::uint8_t b) { return b == 0xab; })) << when << " at " << a;
    }
  };
  check_all("while the path names the mapped file");
  ASSERT_TRUE(fs_->rename(at("new"), at("old")));
  check_all("after another file replaced it");
  ASSERT_TRUE(fs_->remove_file(at("old")));
  check_all("after the path was removed");

  Bytes heap(5000);
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = static_cast<std::uint8_t>(i);
  MappedRangeReader reader(heap, 4096);
  EXPECT_EQ(reader.window(), 0u);
  EXPECT_EQ(reader.bytes(4000, 1000), heap.data() + 4000);
}

INSTANTIATE_TEST_SUITE_P(Implementations, FileSystemContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Posix" : "FaultInjecting"; });

class FaultFs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir("/db", false)); }
  std::unique_ptr<FileHandle> open_rw(const std::string& path) {
    auto f = fs_.open(path, FileOpenOptions::read_write_create());
    EXPECT_TRUE(f);
    return std::move(*f);
  }
  FaultInjectingFileSystem fs_;
};

TEST_F(FaultFs, CrashKeepsOnlySyncedBytesAndSyncedNames) {
  auto f = open_rw("/db/log");
  ASSERT_TRUE(f->write_at(0, bytes_of("durable")));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(fs_.sync_dir("/db"));
  ASSERT_TRUE(f->write_at(7, bytes_of("+lost")));
  auto g = open_rw("/db/never-dir-synced");
  ASSERT_TRUE(g->write_at(0, bytes_of("x")));
  ASSERT_TRUE(g->sync());
  fs_.simulate_crash();

  EXPECT_EQ(fs_.live_contents("/db/log"), bytes_of("durable"));
  EXPECT_FALSE(fs_.live_contents("/db/never-dir-synced"));
  EXPECT_EQ(f->write_at(0, bytes_of("z")).error().os_errno(), EBADF);  // pre-crash handles are dead
}

TEST_F(FaultFs, CrashCanKeepPartOfAnUnsyncedAppend) {
  auto f = open_rw("/db/log");
  ASSERT_TRUE(f->write_at(0, bytes_of("abc")));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(fs_.sync_dir("/db"));
  ASSERT_TRUE(f->write_at(3, bytes_of("defgh")));
  fs_.simulate_crash([](const std::string& path, std::uint64_t durable, std::uint64_t live) {
    EXPECT_EQ(path, "/db/log");
    EXPECT_EQ(durable, 3u);
    EXPECT_EQ(live, 8u);
    return durable + 2;
  });
  EXPECT_EQ(fs_.live_contents("/db/log"), bytes_of("abcde"));
}

TEST_F(FaultFs, NthCallOfAKindFailsForTheGivenRun) {
  auto f = open_rw("/db/log");
  fs_.inject(FileFault::on(FileOpKind::Write, 2, 2, ENOSPC));
  const char* expected[] = {"ok", "fail", "fail", "ok"};
  for (int i = 0; i < 4; ++i) {
    auto s = f->write_at(static_cast<std::uint64_t>(i), bytes_of("w"));
    EXPECT_EQ(s ? "ok" : "fail", std::string(expected[i])) << "write " << i;
    if (!s) {
      EXPECT_EQ(s.error().os_errno(), ENOSPC);
    }
  }
  EXPECT_EQ(fs_.calls(FileOpKind::Write), 4u);
}

TEST_F(FaultFs, PathFilterAndTornWrite) {
  auto a = open_rw("/db/a.wal");
  auto b = open_rw("/db/b.dat");
  fs_.inject(FileFault::on(FileOpKind::Write).on_path(".wal").torn_after(2));
  EXPECT_TRUE(b->write_at(0, bytes_of("whole")));
  EXPECT_FALSE(a->write_at(0, bytes_of("torn!")));
  EXPECT_EQ(fs_.live_contents("/db/a.wal"), bytes_of("to"));
}

TEST_F(FaultFs, FailedSyncForgetsTheUnsyncedWrites) {
  auto f = open_rw("/db/log");
  ASSERT_TRUE(fs_.sync_dir("/db"));
  ASSERT_TRUE(f->write_at(0, bytes_of("first")));
  fs_.inject(FileFault::on(FileOpKind::Sync));
  EXPECT_FALSE(f->sync());
  // Still readable, but a later successful sync does not persist it...
  EXPECT_EQ(fs_.live_contents("/db/log"), bytes_of("first"));
  ASSERT_TRUE(f->sync());
  EXPECT_EQ(fs_.durable_contents("/db/log"), Bytes{});
  // ...unless it is written again.
  ASSERT_TRUE(f->write_at(0, bytes_of("first")));
  ASSERT_TRUE(f->sync());
  EXPECT_EQ(fs_.durable_contents("/db/log"), bytes_of("first"));
}

}  // namespace
}  // namespace velvaroot
