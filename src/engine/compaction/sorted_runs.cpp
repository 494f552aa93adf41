// Spill files of the bounded sorts: see sorted_runs.hpp.
#include "engine/compaction/sorted_runs.hpp"

#include <fmt/core.h>

#include <utility>

namespace velvaroot {

SpillFile::SpillFile(FileSystem& fs, std::string path, std::unique_ptr<FileHandle> file) noexcept
    : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}

SpillFile::SpillFile(SpillFile&& other) noexcept
    : fs_(other.fs_), path_(std::move(other.path_)), file_(std::move(other.file_)), size_(other.size_) {
  // Nulling the source's file system pointer makes its remove() do nothing, so destroying the
  // moved-from object cannot delete the file this one now owns.
  other.fs_ = nullptr;
}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    // This object's own file is closed and deleted before it takes over the other's.
    ignore_result(remove(), "best-effort cleanup: the directory holding a spill file is swept with its output");
    fs_ = std::exchange(other.fs_, nullptr);
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    size_ = other.size_;
  }
  return *this;
}

SpillFile::~SpillFile() {
  ignore_result(remove(), "best-effort cleanup: the directory holding a spill file is swept with its output");
}

Result<SpillFile> SpillFile::create(FileSystem& fs, std::string path) {
  // Truncated: a file of this name can only be the leftover of an earlier attempt in the same directory.
  FileOpenOptions options = FileOpenOptions::read_write_create();
  options.truncate = true;
  auto file = fs.open(path, options);
  if (!file) return fail(std::move(file.error()));
  return SpillFile(fs, std::move(path), std::move(*file));
}

Status SpillFile::append(std::span<const std::uint8_t> bytes) {
  // Writes at size_, the end of what this object has appended so far; size_ grows only after a
  // successful write.
  if (auto s = file_->write_at(size_, bytes); !s) return s;
  size_ += bytes.size();
  return {};
}

Status SpillFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  return read_exact_at(*file_, offset, out);
}

Status SpillFile::remove() {
  if (fs_ == nullptr) return {};
  // Clearing fs_ first makes remove run once: a later call, or the destructor after an explicit
  // remove, returns success without touching the path.
  FileSystem& fs = *std::exchange(fs_, nullptr);
  // The handle is closed before the file is removed.
  file_.reset();
  return fs.remove_file(path_);
}

std::string sorted_runs_spill_path(const std::string& dir, std::string_view name) {
  // A name "keys" gives "sort_keys.tmp" joined under dir.
  return join_path(dir, fmt::format("sort_{}.tmp", name));
}

}  // namespace velvaroot
