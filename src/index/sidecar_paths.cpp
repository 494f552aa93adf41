/*
 * Derives the file-name stem and component variant of a declaration's sidecar from one table, so
 * the relative path and the component kind always agree, and decides which files under a segment
 * directory the sweep may delete. The sweep walks the tree depth-first with an explicit stack and
 * classifies each entry without following links. It removes a regular file only when its relative
 * path is unreferenced, its name passes the UTF-8 check and it matches a sweepable pattern. It
 * records each directory that lost a file so the caller can sync it.
 */
#include "index/sidecar_paths.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/msgpack_reader.hpp"

namespace velvaroot {

namespace {

// One row of the naming table: the stem that precedes the index id and ".dat", and the variant the
// segment lists the component under.
struct SidecarNaming {
  const char* stem;
  ComponentVariant variant;
};

SidecarNaming naming_of(const SecondaryIndexManifestEntry& d) noexcept {
  using V = ComponentVariant;
  const bool range = d.kind == SecondaryIndexKind::Range;
  // The position of the target's alternative picks the row, and any position past 2 takes the edge
  // compound names; every kind other than Range takes the equality names.
  switch (d.target.target.index()) {
    case 0:
      return range ? SidecarNaming{"node_prop_range_", V::NodePropertyRangeIndex}
                   : SidecarNaming{"node_prop_eq_", V::NodePropertyEqualityIndex};
    case 1:
      return range ? SidecarNaming{"edge_prop_range_", V::EdgePropertyRangeIndex}
                   : SidecarNaming{"edge_prop_eq_", V::EdgePropertyEqualityIndex};
    case 2:
      return range ? SidecarNaming{"node_compound_range_", V::NodeCompoundRangeIndex}
                   : SidecarNaming{"node_compound_eq_", V::NodeCompoundEqualityIndex};
    default:
      return range ? SidecarNaming{"edge_compound_range_", V::EdgeCompoundRangeIndex}
                   : SidecarNaming{"edge_compound_eq_", V::EdgeCompoundEqualityIndex};
  }
}

// True for an empty string, so callers check the length or emptiness themselves, as the sweep test
// does with 16 and non-empty.
bool all_digits(std::string_view s) noexcept {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string declared_index_sidecar_path(const SecondaryIndexManifestEntry& declaration) {
  return fmt::format("{}/{}{}.dat", kSecondaryIndexSidecarDir, naming_of(declaration).stem, declaration.index_id);
}

ComponentKind declared_index_component_kind(const SecondaryIndexManifestEntry& declaration) {
  return ComponentKind::indexed(naming_of(declaration).variant, declaration.index_id);
}

bool sidecar_file_name_is_sweepable(std::string_view name) noexcept {
  if (name.find(".refresh_tmp.") != std::string_view::npos) return true;
  // Only the first ".g" in the name is tested: "node_prop_eq_7.g0000000000000004.dat" leaves
  // "0000000000000004" once cut at the next dot, which is 16 digits and sweepable. A name whose
  // first ".g" is something else falls through to the compound test.
  if (const std::size_t g = name.find(".g"); g != std::string_view::npos) {
    std::string_view rest = name.substr(g + 2);
    const std::size_t dot = rest.find('.');
    if (dot != std::string_view::npos) rest = rest.substr(0, dot);
    if (rest.size() == 16 && all_digits(rest)) return true;
  }
  for (const std::string_view prefix :
       {"node_compound_eq_", "node_compound_range_", "edge_compound_eq_", "edge_compound_range_"}) {
    if (!name.starts_with(prefix) || !name.ends_with(".dat")) continue;
    // Keeps the subtraction below from wrapping when the prefix and the ".dat" suffix would
    // overlap.
    if (name.size() < prefix.size() + 4) continue;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    // "node_compound_range_12.dat" gives the middle "12"; "node_compound_eq_.dat" gives an empty
    // middle and is kept.
    if (!middle.empty() && all_digits(middle)) return true;
  }
  return false;
}

void scan_compound_sidecar_files(FileSystem& fs, const std::string& segment_dir,
                                 const std::set<std::string>& referenced, std::set<std::string>& dirs_to_sync) {
  // Directories still to list, as paths relative to `segment_dir` ("" for the segment directory itself). An
  // explicit stack: the tree on disk may be arbitrarily deep.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    // Taking from the back makes the walk depth-first; moving first avoids copying the string that
    // is about to be popped.
    const std::string relative_dir = std::move(pending.back());
    pending.pop_back();
    const std::string dir = relative_dir.empty() ? segment_dir : join_path(segment_dir, relative_dir);
    auto names = fs.list_dir(dir);
    // An unlistable directory is skipped together with everything below it.
    if (!names) continue;
    for (const std::string& name : *names) {
      const std::string path = join_path(dir, name);
      // Built with "/" so it compares directly with the relative paths in `referenced`.
      const std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
      // The file seam has no lstat: the type comes straight from the operating system, without following
      // a symbolic link, so a link is never walked into nor removed. A file system that exists only behind
      // the seam (the in-memory one of the fault tests) has no links: there a listable entry is a directory.
      std::error_code ec;
      const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
      std::filesystem::file_type type = status.type();
      if (type == std::filesystem::file_type::not_found) {
        type = fs.list_dir(path) ? std::filesystem::file_type::directory : std::filesystem::file_type::regular;
      } else if (ec) {
        // An error other than not-found leaves the entry untouched.
        continue;
      }
      if (type == std::filesystem::file_type::directory) {
        // The relative path is pushed, so entries below it get paths relative to `segment_dir`.
        pending.push_back(relative);
        continue;
      }
      if (type != std::filesystem::file_type::regular) continue;
      // Matched by the full relative path, so a file of the same name in another directory is
      // judged on its own.
      if (referenced.contains(relative)) continue;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
      if (msgpack_check_utf8(std::span(bytes, name.size()))) continue;
      if (!sidecar_file_name_is_sweepable(name)) continue;
      // A directory is recorded only when a removal succeeded, and a failed removal is ignored.
      if (fs.remove_file(path)) dirs_to_sync.insert(dir);
    }
  }
}

}  // namespace velvaroot
