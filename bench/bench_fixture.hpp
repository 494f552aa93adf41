// What the end-to-end benchmarks share: a fresh database directory on the real file system.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velvaroot::bench {

// A fresh directory under the system temp directory, named after the benchmark program, removed when the
// benchmark ends.
class TempDir {
 public:
  explicit TempDir(std::string_view program) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velvaroot_bench_" + std::string(program) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("mkdtemp", pattern, std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string db() const { return path_ + "/db"; }

 private:
  std::string path_;
};

}  // namespace velvaroot::bench
