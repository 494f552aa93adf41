// The file-I/O seam: every file the engine touches is reached through a FileSystem.
//
// Production code uses posix_file_system(); crash and fault tests substitute the in-memory
// FaultInjectingFileSystem (common/file_io_fault.hpp), which can fail the Nth call of a kind and can
// forget every byte that was not made durable. Keep this interface small: a new method here is a new
// method in both implementations.
//
// Durability model shared by both implementations: bytes written to a file become durable at a
// successful sync() of that file; a created, renamed or removed directory entry becomes durable at a
// successful sync_dir() of its directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"

namespace velvaroot {

struct FileOpenOptions {
  bool read = true;
  bool write = false;
  // Create the file (mode 0666 before the umask) when it does not exist.
  bool create = false;
  // With `create`: fail with EEXIST when the file exists.
  bool exclusive = false;
  // Cut an existing file to length 0.
  bool truncate = false;

  static FileOpenOptions read_only() { return {}; }
  static FileOpenOptions read_write_create() { return {.read = true, .write = true, .create = true}; }
  static FileOpenOptions write_only() { return {.read = false, .write = true}; }
};

// An open file. Positions are explicit: there is no shared cursor, so a handle can be read and written
// at known offsets without seeking, and a rewrite after a failed sync lands exactly where the first
// write went. Errors are IoError with the operating system's error number.
class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Reads up to out.size() bytes at `offset`; returns the count, 0 only at or past the end of file.
  // Interrupted reads are retried.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Writes every byte at `offset`, continuing short writes and retrying interrupted ones. On failure an
  // unknown prefix of the bytes may have reached the file.
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Forces data and size to stable storage (the strongest full sync the platform offers). After a
  // failure, bytes written since the last successful sync may be lost even if a later sync succeeds:
  // callers that must keep them write them again before syncing again.
  virtual Status sync() = 0;
  // Forces data (and size when it changed) to stable storage; other metadata may stay behind.
  virtual Status data_sync() = 0;
  virtual Result<std::uint64_t> size() = 0;
  // Sets the length; interrupted calls are retried.
  virtual Status truncate(std::uint64_t length) = 0;
};

// Read-only view of a whole file's bytes as they were when it was mapped. Valid until destroyed.
class MappedFile {
 public:
  virtual ~MappedFile() = default;
  virtual std::span<const std::uint8_t> bytes() const noexcept = 0;
};

// Who holds a directory lock that could not be taken.
enum class DirectoryLockHolder : std::uint8_t { ThisProcess, AnotherProcess };

// A held directory lock. Destroying it releases the lock; so does the end of the process, however it ends.
class DirectoryLock {
 public:
  virtual ~DirectoryLock() = default;
};

struct DirectoryLockAttempt {
  // Null when the lock is held already; `holder` then says by whom.
  std::unique_ptr<DirectoryLock> lock;
  DirectoryLockHolder holder = DirectoryLockHolder::ThisProcess;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) = 0;
  // Size of the file at `path`; IoError (ENOENT for a missing file) when its metadata cannot be read.
  virtual Result<std::uint64_t> file_size(const std::string& path) = 0;
  // Atomically replaces `to` with `from`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove_file(const std::string& path) = 0;
  // Creates the directory; with `parents`, also the missing ones above it. An existing directory is fine.
  virtual Status create_dir(const std::string& path, bool parents) = 0;
  // Names of the entries of a directory (no "." or ".."), sorted by byte order.
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual Status sync_dir(const std::string& path) = 0;
  // Removes an empty directory (ENOTEMPTY when it has entries). Implementations that predate it refuse
  // with ENOSYS.
  virtual Status remove_dir(const std::string& path);
  virtual Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) = 0;
  // Takes the exclusive lock of the directory `dir` without waiting, through the file `lock_file_name`
  // inside it (created when missing and never removed: removing it would let a later opener lock a new
  // file while an older holder still has the old one). A lock already held, by another holder in this
  // process or by another process, gives an attempt without a lock. The base implementation, for file
  // systems that cannot lock (test wrappers), hands out a lock that excludes nothing.
  virtual Result<DirectoryLockAttempt> lock_directory(const std::string& dir, std::string_view lock_file_name);
};

// The process-wide plain POSIX implementation.
FileSystem& posix_file_system() noexcept;

// Reads exactly out.size() bytes at `offset`; reaching the end of the file first is IoError
// "unexpected end of file".
Status read_exact_at(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out);

// `dir` + "/" + `name` (no separator doubled).
std::string join_path(std::string_view dir, std::string_view name);

// Removes `path` with everything below it; a path that does not exist is already removed. Works without
// recursion (a leftover directory can be arbitrarily deep) and never follows a symbolic link: links are
// removed as files. The first failure stops the removal and is returned; what was removed stays removed.
Status remove_dir_all(FileSystem& fs, const std::string& path);

}  // namespace velvaroot
