// An in-memory FileSystem for crash and fault tests.
//
// It keeps two states of every file and directory: the live one that reads see, and the durable one
// that survives simulate_crash(). A file's writes and truncations reach its durable state at a
// successful sync(); directory entries at a successful sync_dir(). Any call kind can be made to fail
// at its Nth occurrence, and a failed sync can, like Linux page writeback, forget the writes it failed
// to persist: they stay readable but a later successful sync does not make them durable.
//
// Thread-safe: one internal mutex serialises all calls. Directories themselves (not their entries) are
// durable as soon as they are created or removed; renaming a directory moves it with everything below it
// and becomes durable at a successful sync_dir() of the destination's parent (a crash before that moves it
// back). Handles opened before a crash fail with EBADF afterwards.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.hpp"

namespace velvaroot {

enum class FileOpKind : std::uint8_t {
  Open,
  Read,
  Write,
  Sync,  // sync() and data_sync()
  Size,  // FileHandle::size() and FileSystem::file_size()
  Truncate,
  Rename,
  Remove,
  CreateDir,
  ListDir,
  SyncDir,
  Map,
};
inline constexpr std::size_t kFileOpKindCount = 12;

struct FileFault {
  FileOpKind kind = FileOpKind::Write;
  // 1 fails the next matching call after inject(), 2 the one after, ...
  std::uint64_t nth = 1;
  // Number of consecutive matching calls that fail, starting at the nth.
  std::uint64_t times = 1;
  int error = EIO;
  // Only calls whose path contains this text match (empty: every path).
  std::string path_contains;
  // Write only: this many leading bytes of the failing write reach the file first (a torn write).
  std::size_t partial_bytes = 0;
  // Sync only: the failing sync forgets the unsynced writes (they stay readable, never become durable).
  bool drop_unsynced = true;

  // Builders: FileFault::on(FileOpKind::Write, 3).torn_after(5).on_path(".wal")
  static FileFault on(FileOpKind kind, std::uint64_t nth = 1, std::uint64_t times = 1, int error = EIO) {
    FileFault f;
    f.kind = kind;
    f.nth = nth;
    f.times = times;
    f.error = error;
    return f;
  }
  FileFault& on_path(std::string fragment) {
    path_contains = std::move(fragment);
    return *this;
  }
  FileFault& torn_after(std::size_t bytes) {
    partial_bytes = bytes;
    return *this;
  }
  FileFault& keeping_unsynced() {
    drop_unsynced = false;
    return *this;
  }
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  FaultInjectingFileSystem();
  ~FaultInjectingFileSystem() override;
  FaultInjectingFileSystem(const FaultInjectingFileSystem&) = delete;
  FaultInjectingFileSystem& operator=(const FaultInjectingFileSystem&) = delete;

  void inject(FileFault fault);
  void clear_faults();
  // Calls of this kind made so far (failed ones included).
  std::uint64_t calls(FileOpKind kind) const;

  // Every file and directory falls back to its durable state; open handles become unusable.
  void simulate_crash();
  // As simulate_crash(), except that for a file whose live bytes extend its durable bytes (appends only),
  // `keep(path, durable_size, live_size)` says how long the file is afterwards: unsynced appended bytes
  // that happened to reach the disk. The answer is clamped to [durable_size, live_size].
  using KeepUnsynced = std::function<std::uint64_t(const std::string& path, std::uint64_t durable_size,
                                                   std::uint64_t live_size)>;
  void simulate_crash(const KeepUnsynced& keep);

  // Test access, bypassing faults and counters. nullopt when there is no such file.
  std::optional<std::vector<std::uint8_t>> live_contents(const std::string& path) const;
  std::optional<std::vector<std::uint8_t>> durable_contents(const std::string& path) const;
  // Creates or replaces a file whose bytes are durable at once (its directory must exist).
  void put_durable_file(const std::string& path, std::vector<std::uint8_t> bytes);

  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override;
  Result<std::uint64_t> file_size(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove_file(const std::string& path) override;
  Status create_dir(const std::string& path, bool parents) override;
  Result<std::vector<std::string>> list_dir(const std::string& path) override;
  Status sync_dir(const std::string& path) override;
  Status remove_dir(const std::string& path) override;
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override;
  // Locks held here stand for this process's: a crash releases them all. Not counted, never failed.
  Result<DirectoryLockAttempt> lock_directory(const std::string& dir, std::string_view lock_file_name) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velvaroot
