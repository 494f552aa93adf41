// Sorting more fixed-size entries than a compaction may hold in memory: entries gather in a buffer of
// bounded size; a full buffer is sorted and appended to a spill file as one run; draining merges the runs
// and the sorted last buffer in order. An entry set that fits in one buffer never touches a file.
//
// Spill files live in the output directory of the compaction ("sort_<name>.tmp"), so the directory sweep
// that removes an unpublished output after a crash or a failure removes them too. A sorter removes its
// file when it is drained or destroyed: a published segment never lists or holds one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"

namespace velvaroot {

// A temporary file written front to back and read back at known offsets; removed at destruction.
class SpillFile {
 public:
  static Result<SpillFile> create(FileSystem& fs, std::string path);
  SpillFile(SpillFile&&) noexcept;
  SpillFile& operator=(SpillFile&&) noexcept;
  ~SpillFile();

  Status append(std::span<const std::uint8_t> bytes);
  // Reads exactly out.size() bytes at `offset`.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out);
  std::uint64_t size() const noexcept { return size_; }
  // Closes and removes the file now; errors of the removal are reported, not swallowed.
  Status remove();

 private:
  SpillFile(FileSystem& fs, std::string path, std::unique_ptr<FileHandle> file) noexcept;
  FileSystem* fs_ = nullptr;
  std::string path_;
  std::unique_ptr<FileHandle> file_;
  std::uint64_t size_ = 0;
};

// The path of a sorter's spill file inside `dir`.
std::string sorted_runs_spill_path(const std::string& dir, std::string_view name);

// Entries of type T (trivially copyable, written to the spill file as they lie in memory) sorted by
// `Less`, holding at most `buffer_bytes` of entries at a time (at least one entry).
template <class T, class Less>
class SortedRuns {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SortedRuns(FileSystem& fs, std::string dir, std::string name, std::size_t buffer_bytes, Less less = Less{})
      : fs_(fs),
        dir_(std::move(dir)),
        name_(std::move(name)),
        capacity_(std::max<std::size_t>(1, buffer_bytes / sizeof(T))),
        less_(less) {}

  Status add(const T& entry) {
    if (buffer_.size() == capacity_) {
      if (auto s = spill(); !s) return s;
    }
    if (buffer_.size() == buffer_.capacity()) {
      // Grown by hand so that the buffer never exceeds its bound, as doubling past it would.
      buffer_.reserve(std::min(capacity_, std::max<std::size_t>(1024, buffer_.capacity() * 2)));
    }
    buffer_.push_back(entry);
    buffer_sorted_ = false;
    ++count_;
    return {};
  }

  // Sorts the entries held in memory now rather than in drain, so that the sorting can run on another
  // thread than the draining. Adding more entries undoes it.
  void sort_buffer() {
    if (buffer_sorted_) return;
    std::sort(buffer_.begin(), buffer_.end(), less_);
    buffer_sorted_ = true;
  }

  std::uint64_t count() const noexcept { return count_; }
  std::size_t run_count() const noexcept { return runs_.size() + (buffer_.empty() ? 0 : 1); }

  // Calls visit(const T&) -> Status for every entry added, in `Less` order, then frees the buffer and
  // removes the spill file. Entries equal under `Less` come in no promised order. Call once.
  template <class Visit>
  Status drain(Visit&& visit) {
    sort_buffer();
    Status status = runs_.empty() ? visit_buffer(visit) : merge(visit);
    buffer_ = {};
    if (spill_) {
      Status removed = spill_->remove();
      spill_.reset();
      if (status && !removed) status = std::move(removed);
    }
    return status;
  }

 private:
  struct Run {
    std::uint64_t offset = 0;  // in the spill file
    std::uint64_t count = 0;
  };

  Status spill() {
    std::sort(buffer_.begin(), buffer_.end(), less_);
    if (!spill_) {
      auto file = SpillFile::create(fs_, sorted_runs_spill_path(dir_, name_));
      if (!file) return fail(std::move(file.error()));
      spill_ = std::make_unique<SpillFile>(std::move(*file));
    }
    runs_.push_back(Run{spill_->size(), buffer_.size()});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    if (auto s = spill_->append(std::span(bytes, buffer_.size() * sizeof(T))); !s) return s;
    buffer_.clear();
    buffer_sorted_ = true;
    return {};
  }

  template <class Visit>
  Status visit_buffer(Visit& visit) {
    for (const T& e : buffer_) {
      if (auto s = visit(e); !s) return s;
    }
    return {};
  }

  // One cursor per run, each reading its run through a window of entries; the in-memory buffer is the
  // last cursor. The heap holds cursor indexes, smallest head on top.
  struct Cursor {
    Run run;
    std::uint64_t consumed = 0;  // entries of the run read into the window so far
    std::vector<T> window;
    std::size_t at = 0;
    const T* memory = nullptr;  // the sorted buffer, for the in-memory cursor
    std::size_t memory_count = 0;

    const T& head() const noexcept { return memory != nullptr ? memory[at] : window[at]; }
  };

  Status refill(Cursor& c, std::size_t window_entries) {
    const std::uint64_t left = c.run.count - c.consumed;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, window_entries));
    c.window.resize(n);
    c.at = 0;
    if (n == 0) return {};
    auto* bytes = reinterpret_cast<std::uint8_t*>(c.window.data());
    if (auto s = spill_->read(c.run.offset + c.consumed * sizeof(T), std::span(bytes, n * sizeof(T))); !s) return s;
    c.consumed += n;
    return {};
  }

  bool exhausted(const Cursor& c) const noexcept {
    return c.memory != nullptr ? c.at >= c.memory_count : c.at >= c.window.size();
  }

  template <class Visit>
  Status merge(Visit& visit) {
    std::vector<Cursor> cursors(runs_.size() + (buffer_.empty() ? 0 : 1));
    // The windows share what the buffer may hold, within [64, 4096] entries each.
    const std::size_t window_entries = std::clamp<std::size_t>(capacity_ / cursors.size(), 64, 4096);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      cursors[i].run = runs_[i];
      if (auto s = refill(cursors[i], window_entries); !s) return s;
    }
    if (!buffer_.empty()) {
      cursors.back().memory = buffer_.data();
      cursors.back().memory_count = buffer_.size();
    }
    const auto after = [&](std::size_t a, std::size_t b) { return less_(cursors[b].head(), cursors[a].head()); };
    std::vector<std::size_t> heap;
    heap.reserve(cursors.size());
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      if (!exhausted(cursors[i])) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), after);
      Cursor& c = cursors[heap.back()];
      if (auto s = visit(c.head()); !s) return s;
      ++c.at;
      if (c.memory == nullptr && c.at >= c.window.size()) {
        if (auto s = refill(c, window_entries); !s) return s;
      }
      if (exhausted(c)) {
        heap.pop_back();
        if (c.memory == nullptr) c.window = {};
      } else {
        std::push_heap(heap.begin(), heap.end(), after);
      }
    }
    return {};
  }

  FileSystem& fs_;
  std::string dir_;
  std::string name_;
  std::size_t capacity_;
  Less less_;
  std::vector<T> buffer_;
  bool buffer_sorted_ = true;  // an empty buffer is sorted
  std::vector<Run> runs_;
  std::unique_ptr<SpillFile> spill_;
  std::uint64_t count_ = 0;
};

}  // namespace velvaroot
