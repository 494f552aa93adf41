#include "common/file_io.hpp"
#include "common/file_writeback.hpp"
#include "common/file_read.hpp"
#include "common/mapped_pages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velvaroot {

namespace {

std::unexpected<EngineError> errno_failure() { return fail(EngineError::io_errno(errno)); }

class PosixFile final : public FileHandle {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return errno_failure();
    }
  }

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_failure();
      }
      // A zero-byte write of a non-empty buffer would loop forever; the kernel reports it for a full
      // device on some file systems.
      if (n == 0) return fail(EngineError::io_errno(ENOSPC));
      offset += static_cast<std::uint64_t>(n);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status sync() override {
#if defined(F_FULLFSYNC)
    // Plain fsync on this platform only reaches the drive's cache; the full sync reaches the medium.
    for (;;) {
      if (::fcntl(fd_, F_FULLFSYNC) == 0) return {};
      if (errno == EINTR) continue;
      if (errno != ENOTSUP && errno != EINVAL) return errno_failure();
      break;  // not supported by this file system: fall back to fsync
    }
#endif
    for (;;) {
      if (::fsync(fd_) == 0) return {};
      if (errno != EINTR) return errno_failure();
    }
  }

  Status data_sync() override {
#if defined(__linux__)
    for (;;) {
      if (::fdatasync(fd_) == 0) return {};
      if (errno != EINTR) return errno_failure();
    }
#else
    return sync();
#endif
  }

  Result<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno_failure();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status truncate(std::uint64_t length) override {
    for (;;) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return {};
      if (errno != EINTR) return errno_failure();
    }
  }

  void start_writeback(std::uint64_t offset, std::uint64_t len) noexcept {
#ifdef __linux__
    // Only a hint: an error here shows up again at the sync that follows.
    static_cast<void>(
        ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE));
#else
    static_cast<void>(offset);
    static_cast<void>(len);
#endif
  }

 private:
  int fd_;
};

// The address ranges of the live file maps made here, so that a range known only by its bytes can be
// told to be a file's (whose pages may be dropped) before anything is done to it. Never destroyed: a map
// may outlive the statics.
class PosixMappedFile;
struct LiveFileMaps {
  struct Entry {
    std::uintptr_t end = 0;
    PosixMappedFile* map = nullptr;
  };
  std::mutex mutex;
  std::map<std::uintptr_t, Entry> ranges;  // by start
};
LiveFileMaps& live_file_maps() {
  static LiveFileMaps* maps = new LiveFileMaps;
  return *maps;
}

class PosixMappedFile final : public MappedFile {
 public:
  PosixMappedFile(void* base, std::size_t length, std::string path, dev_t device, ino_t inode)
      : base_(base), length_(length), path_(std::move(path)), device_(device), inode_(inode) {
    if (base_ == nullptr) return;
    LiveFileMaps& maps = live_file_maps();
    std::lock_guard lock(maps.mutex);
    const auto start = reinterpret_cast<std::uintptr_t>(base_);
    maps.ranges[start] = LiveFileMaps::Entry{start + length_, this};
  }
  ~PosixMappedFile() override {
    if (base_ == nullptr) return;
    LiveFileMaps& maps = live_file_maps();
    // Unmapped under the lock, so that a drop by address never reaches a range after its unmap.
    std::lock_guard lock(maps.mutex);
    maps.ranges.erase(reinterpret_cast<std::uintptr_t>(base_));
    ::munmap(base_, length_);
  }
  PosixMappedFile(const PosixMappedFile&) = delete;
  PosixMappedFile& operator=(const PosixMappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept override {
    return {static_cast<const std::uint8_t*>(base_), length_};
  }

  // A descriptor of the mapped file, shared by the readers that hold it and closed after the last: the
  // file is opened again by its path, and only when that still names the file that was mapped. Null when
  // it does not. Called under the live maps' lock.
  std::shared_ptr<const MappedFileDescriptor> descriptor_locked() {
    if (auto held = descriptor_.lock()) return held;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_ ||
        static_cast<std::uint64_t>(st.st_size) < length_) {
      ::close(fd);
      return nullptr;
    }
    auto made = std::make_shared<const MappedFileDescriptor>(fd);
    descriptor_ = made;
    return made;
  }

  void drop_resident_pages(std::span<const std::uint8_t> range) const noexcept {
    drop_pages_within(reinterpret_cast<std::uintptr_t>(base_), length_, range);
  }

  // Only ranges inside [base, base + length), and only the whole pages inside them: a page shared with a
  // neighbour that is still in use stays.
  static void drop_pages_within(std::uintptr_t base, std::size_t length, std::span<const std::uint8_t> range) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto first = reinterpret_cast<std::uintptr_t>(range.data());
    auto last = first + range.size();
    if (range.empty() || first < base || last > base + length || page == 0) return;
    first = (first + page - 1) / page * page;
    last = last / page * page;
    if (first >= last) return;
    // The map is shared and read-only: the pages are the file's, and a later read refaults them from the
    // page cache unchanged.
    static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED));
  }

 private:
  void* base_;
  std::size_t length_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
  std::weak_ptr<const MappedFileDescriptor> descriptor_;  // guarded by the live maps' lock
};

Status sync_fd_retrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return errno_failure();
  }
}

// The directories this process holds locked, by device and inode, with the descriptor that holds each
// lock. The operating-system lock alone does not say "this process": on file systems that emulate
// whole-file locks with per-process record locks a second lock from the same process would even succeed.
// The directory's identity, unlike its path text, is the same through every spelling and link of the
// path, and survives the lock file being deleted.
struct LockRegistry {
  struct Held {
    int fd;
    // Tells this lock from a later one that happens to reuse the key and the descriptor number.
    std::uint64_t serial;
  };
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, Held> held;
  std::uint64_t next_serial = 1;
};

void lock_registry_before_fork();
void lock_registry_after_fork_in_parent();
void lock_registry_after_fork_in_child();

// Never destroyed: a database still open when the process exits releases its lock during static
// destruction, in no known order with this.
LockRegistry& lock_registry() {
  static auto* registry = [] {
    auto* created = new LockRegistry;
    ::pthread_atfork(lock_registry_before_fork, lock_registry_after_fork_in_parent,
                     lock_registry_after_fork_in_child);
    return created;
  }();
  return *registry;
}

// A child made by fork shares the parent's lock descriptions: were it to keep them, the parent's locks would
// outlive the parent's close for as long as the child lives. The child drops its copies (the parent still
// holds the locks) and forgets them, so that an open in the child is refused as one from another process.
// The mutex is held across the fork so that the child never inherits it locked by a thread it does not have.
void lock_registry_before_fork() { lock_registry().mutex.lock(); }
void lock_registry_after_fork_in_parent() { lock_registry().mutex.unlock(); }
void lock_registry_after_fork_in_child() {
  LockRegistry& registry = lock_registry();
  for (const auto& [key, held] : registry.held) ::close(held.fd);
  registry.held.clear();
  registry.mutex.unlock();
}

class PosixDirectoryLock final : public DirectoryLock {
 public:
  PosixDirectoryLock(int fd, std::uint64_t serial, std::pair<dev_t, ino_t> key)
      : fd_(fd), serial_(serial), key_(key) {}
  ~PosixDirectoryLock() override {
    // Under the registry's mutex, so that a concurrent attempt never sees the key gone while the OS lock is
    // still held (it would blame another process). In a forked child the descriptor is already closed and
    // its number may be in other use: only a lock still registered with it closes it.
    LockRegistry& registry = lock_registry();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.held.find(key_);
    if (it == registry.held.end() || it->second.serial != serial_) return;
    ::close(fd_);
    registry.held.erase(it);
  }
  PosixDirectoryLock(const PosixDirectoryLock&) = delete;
  PosixDirectoryLock& operator=(const PosixDirectoryLock&) = delete;

 private:
  int fd_;
  std::uint64_t serial_;
  std::pair<dev_t, ino_t> key_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<FileHandle>> open(const std::string& path, FileOpenOptions options) override {
    int flags = O_CLOEXEC;
    if (options.read && options.write) {
      flags |= O_RDWR;
    } else if (options.write) {
      flags |= O_WRONLY;
    } else {
      flags |= O_RDONLY;
    }
    if (options.create) flags |= O_CREAT;
    if (options.create && options.exclusive) flags |= O_EXCL;
    if (options.truncate) flags |= O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_failure();
    return std::make_unique<PosixFile>(fd);
  }

  Result<std::uint64_t> file_size(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_failure();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
    return {};
  }

  Status remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return errno_failure();
    return {};
  }

  Status create_dir(const std::string& path, bool parents) override {
    if (parents) {
      // Create each ancestor in turn; an existing one is fine.
      for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno_failure();
      }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno != EEXIST) return errno_failure();
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return errno_failure();
      if (!S_ISDIR(st.st_mode)) return fail(EngineError::io_errno(ENOTDIR));
    }
    return {};
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno_failure();
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return fail(EngineError::io_errno(read_errno));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status remove_dir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return errno_failure();
    return {};
  }

  Status sync_dir(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_failure();
    Status status = sync_fd_retrying(fd);
    ::close(fd);
    return status;
  }

  Result<std::unique_ptr<MappedFile>> map_read_only(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_failure();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int saved = errno;
      ::close(fd);
      return fail(EngineError::io_errno(saved));
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    void* base = nullptr;
    // A zero-length mapping is refused by the kernel; an empty file maps to an empty view.
    if (length > 0) {
      base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        const int saved = errno;
        ::close(fd);
        return fail(EngineError::io_errno(saved));
      }
    }
    ::close(fd);  // the mapping keeps the file alive
    return std::make_unique<PosixMappedFile>(base, length, path, st.st_dev, st.st_ino);
  }

  Result<DirectoryLockAttempt> lock_directory(const std::string& dir, std::string_view lock_file_name) override {
    struct stat dir_info {};
    if (::stat(dir.c_str(), &dir_info) != 0) return errno_failure();
    if (!S_ISDIR(dir_info.st_mode)) return fail(EngineError::io_errno(ENOTDIR));
    const std::pair<dev_t, ino_t> key{dir_info.st_dev, dir_info.st_ino};
    LockRegistry& registry = lock_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.held.contains(key)) return DirectoryLockAttempt{nullptr, DirectoryLockHolder::ThisProcess};
    const std::string path = join_path(dir, lock_file_name);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_failure();
    // flock, not fcntl record locks: those belong to the process and are dropped as soon as any descriptor
    // of the file is closed anywhere in it, and they never conflict within one process.
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return DirectoryLockAttempt{nullptr, DirectoryLockHolder::AnotherProcess};
      return fail(EngineError::io_errno(error));
    }
    const std::uint64_t serial = registry.next_serial++;
    registry.held.emplace(key, LockRegistry::Held{fd, serial});
    return DirectoryLockAttempt{std::make_unique<PosixDirectoryLock>(fd, serial, key),
                                DirectoryLockHolder::ThisProcess};
  }
};

}  // namespace

FileSystem& posix_file_system() noexcept {
  static PosixFileSystem instance;
  return instance;
}

Status read_exact_at(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = file.read_at(offset, out);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(EngineError::io_message("unexpected end of file"));
    offset += *n;
    out = out.subspan(*n);
  }
  return {};
}

Result<std::size_t> read_up_to_at(FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = file.read_at(offset + got, out.subspan(got));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Status FileSystem::remove_dir(const std::string&) { return fail(EngineError::io_errno(ENOSYS)); }

Result<DirectoryLockAttempt> FileSystem::lock_directory(const std::string&, std::string_view) {
  return DirectoryLockAttempt{std::make_unique<DirectoryLock>(), DirectoryLockHolder::ThisProcess};
}

Status remove_dir_all(FileSystem& fs, const std::string& path) {
  // Depth-first with an explicit stack: a directory is removed on its second visit, after its entries.
  struct Pending {
    std::string dir;
    bool listed;
  };
  auto top = fs.list_dir(path);
  if (!top) {
    // Not a directory we can list: a file, or nothing at all.
    auto removed = fs.remove_file(path);
    if (!removed && removed.error().os_errno() == ENOENT && top.error().os_errno() == ENOENT) return {};
    return removed;
  }
  std::vector<Pending> stack;
  stack.push_back({path, false});
  while (!stack.empty()) {
    if (stack.back().listed) {
      const std::string dir = std::move(stack.back().dir);
      stack.pop_back();
      if (auto removed = fs.remove_dir(dir); !removed) return removed;
      continue;
    }
    stack.back().listed = true;
    const std::string dir = stack.back().dir;
    auto names = fs.list_dir(dir);
    if (!names) return fail(std::move(names.error()));
    for (const std::string& name : *names) {
      std::string child = join_path(dir, name);
      auto removed = fs.remove_file(child);
      if (removed) continue;
      // unlink refuses a directory; list it to tell a directory from a file that could not be removed.
      if (!fs.list_dir(child)) return removed;
      stack.push_back({std::move(child), false});
    }
  }
  return {};
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

void drop_resident_file_pages(const MappedFile& map, std::span<const std::uint8_t> range) noexcept {
  // Only maps of files made here: any other map (a test's copy in memory) may be anonymous memory, whose
  // pages would read back as zeros.
  if (const auto* file = dynamic_cast<const PosixMappedFile*>(&map)) file->drop_resident_pages(range);
}

void drop_resident_file_pages_at(std::span<const std::uint8_t> range) noexcept {
  if (range.empty()) return;
  const auto first = reinterpret_cast<std::uintptr_t>(range.data());
  LiveFileMaps& maps = live_file_maps();
  std::lock_guard lock(maps.mutex);
  auto it = maps.ranges.upper_bound(first);
  if (it == maps.ranges.begin()) return;
  --it;
  PosixMappedFile::drop_pages_within(it->first, it->second.end - it->first, range);
}

MappedFileDescriptor::~MappedFileDescriptor() {
  ::close(fd);
}

std::shared_ptr<const MappedFileDescriptor> mapped_file_descriptor(std::span<const std::uint8_t> range,
                                                                   std::uint64_t& file_offset) noexcept {
  if (range.empty()) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(range.data());
  LiveFileMaps& maps = live_file_maps();
  std::lock_guard lock(maps.mutex);
  auto it = maps.ranges.upper_bound(first);
  if (it == maps.ranges.begin()) return nullptr;
  --it;
  if (first + range.size() > it->second.end || first + range.size() < first) return nullptr;
  file_offset = first - it->first;  // every map here starts at the file's first byte
  try {
    return it->second.map->descriptor_locked();
  } catch (...) {
    return nullptr;  // no memory for the shared count: the caller reads through the map
  }
}

bool read_mapped_file_bytes(const MappedFileDescriptor& file, std::uint64_t offset,
                            std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const ssize_t n = ::pread(file.fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<std::uint64_t>(n);
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void start_file_writeback(FileHandle& file, std::uint64_t offset, std::uint64_t len) noexcept {
  if (auto* posix = dynamic_cast<PosixFile*>(&file)) posix->start_writeback(offset, len);
}

}  // namespace velvaroot
