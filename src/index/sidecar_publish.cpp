/*
 * Adds one component to an already published segment and replaces any earlier record of the same
 * kind. The sequence is: read the component manifest to build dependencies, re-read it and check
 * the segment data identity, write the payload to a refresh temporary, check the manifest again,
 * then rename to the generation file and sync. Only after that is a new manifest written with the
 * old record replaced. The generation read before writing fixes both the file name and the final
 * check. publish_declared_sidecar fills a SidecarPublication from a declaration and its collected
 * contents.
 */
#include "index/sidecar_publish.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "index/sidecar_paths.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

namespace {

// Recomputed from the stored id, counts and records alone; the result's segment_data_id is
// compared with the stored one below.
Result<SegmentSourceDigests> recomputed_digests(const SegmentComponentManifest& manifest) {
  return segment_data_digest(manifest.segment_id, manifest.node_count, manifest.edge_count, manifest.records);
}

// "a/b/c" gives "a/b"; a path without a slash gives "".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An empty directory yields the relative path unchanged.
std::string join(const std::string& dir, const std::string& relative) {
  return dir.empty() ? relative : dir + "/" + relative;
}

// Removes the listed files (relative to the segment) that the written manifest no longer names, then syncs
// their directories. The publication already stands, so failures are dropped: an unreferenced file is inert.
void remove_unreferenced(FileSystem& fs, const std::string& segment_dir, const SegmentComponentManifest& manifest,
                         std::vector<std::string>& relative_paths) {
  // Sorting and deduplicating handles once a path listed twice, such as the base path also named
  // by a replaced record.
  std::sort(relative_paths.begin(), relative_paths.end());
  relative_paths.erase(std::unique(relative_paths.begin(), relative_paths.end()), relative_paths.end());
  std::vector<std::string> dirs;
  for (const std::string& relative : relative_paths) {
    // Only records with an external handle can name a file; any other record never matches.
    const bool referenced = std::any_of(manifest.records.begin(), manifest.records.end(), [&](const auto& r) {
      const ComponentHandleExternal* external = r.handle.external();
      return external != nullptr && external->relative_path == relative;
    });
    if (referenced) continue;
    const std::string path = join(segment_dir, relative);
    // A path whose size cannot be read gets no removal attempt, so a base path that was never
    // written on disk causes nothing.
    if (!fs.file_size(path)) continue;
    // Parents are gathered, deduplicated and synced once each after all removals.
    if (fs.remove_file(path)) dirs.push_back(parent_of(path));
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) ignore_result(
      fs.sync_dir(dir),
      "best-effort: a directory sync that fails only delays durability of names already written");
}

}  // namespace

Status publish_segment_sidecar(FileSystem& fs, const std::string& segment_dir, const SidecarPublication& publication) {
  // The dependency digests come from the component manifest as it stands when the publication starts.
  auto first = segment_manifest_read(fs, segment_dir);
  if (!first) return fail(std::move(first.error()));
  auto first_digests = recomputed_digests(*first);
  if (!first_digests) return fail(std::move(first_digests.error()));
  // The callback sees the digests of this first read only.
  std::vector<ComponentDependency> dependencies = publication.dependencies(*first_digests);

  auto before = segment_manifest_read(fs, segment_dir);
  if (!before) return fail(std::move(before.error()));
  const SegmentComponentManifest& m = *before;
  auto digests = recomputed_digests(m);
  if (!digests) return fail(std::move(digests.error()));
  // A mismatch means the records no longer produce the stored identity, so nothing is written.
  if (digests->segment_data_id() != m.segment_data_id) {
    return fail(EngineError::corrupt_record(
        fmt::format("segment {} source identity changed before optional publication", m.segment_id)));
  }

  // Saturates: at the maximum generation the new file reuses the current number instead of
  // wrapping to 0. For example, generation 3 names the new file and manifest generation 4.
  const std::uint64_t generation =
      m.generation == std::numeric_limits<std::uint64_t>::max() ? m.generation : m.generation + 1;
  const std::string final_relative = sidecar_generation_file_name(publication.relative_base_path, generation);
  const std::string temp_relative = sidecar_refresh_tmp_path(publication.relative_base_path, generation);
  const std::string temp_path = join(segment_dir, temp_relative);
  // Creates the temporary's parent, for instance the segment's "secondary_indexes" directory,
  // before the writer opens the file.
  if (const std::string parent = parent_of(temp_path); !parent.empty()) {
    if (Status made = fs.create_dir(parent, true); !made) return made;
  }

  ComponentFileSpec spec = ComponentFileSpec::for_kind(m.segment_id, publication.kind, publication.build_fingerprint);
  // Stamps the component with the same generation that its file name carries.
  spec.created_generation = generation;
  auto writer = ComponentFileWriter::create(fs, temp_path, final_relative, spec);
  if (!writer) return fail(std::move(writer.error()));
  if (Status written = publication.write_payload(*writer); !written) return written;
  // finish takes the writer as an rvalue together with the dependency list and returns the record
  // the new manifest will list.
  auto record = std::move(*writer).finish(std::move(dependencies));
  if (!record) return fail(std::move(record.error()));

  auto after = segment_manifest_read(fs, segment_dir);
  if (!after) return fail(std::move(after.error()));
  SegmentComponentManifest n = std::move(*after);
  // Another publication that moved the generation since the second read stops this one; its
  // temporary stays for the sweep.
  if (n.segment_id != m.segment_id || n.segment_data_id != m.segment_data_id || n.generation != m.generation) {
    return fail(EngineError::corrupt_record(
        fmt::format("segment {} changed before optional component publication", m.segment_id)));
  }

  const std::string final_path = join(segment_dir, final_relative);
  // The rename and the directory sync make the generation file durable before any manifest names
  // it.
  if (Status renamed = fs.rename(temp_path, final_path); !renamed) return renamed;
  if (Status synced = fsync_path(fs, parent_of(final_path)); !synced) return synced;

  n.generation = generation;
  n.built_at_ms = wall_clock_ms();
  n.build_kind = SegmentBuildKind::SecondaryIndexRefresh;
  std::vector<std::string> superseded;
  if (publication.remove_superseded) superseded.push_back(publication.relative_base_path);
  // Every record of the same kind (the kind carries the index id) is dropped. Their external paths
  // are collected only with remove_superseded.
  std::erase_if(n.records, [&](const SegmentComponentRecord& r) {
    if (r.kind != publication.kind) return false;
    if (const ComponentHandleExternal* external = r.handle.external(); external && publication.remove_superseded) {
      superseded.push_back(external->relative_path);
    }
    return true;
  });
  // Appended after the erase, so the manifest holds exactly one record of this kind.
  n.records.push_back(std::move(*record));
  if (Status written = segment_manifest_write(fs, segment_dir, n); !written) return written;
  // Runs only after the manifest write succeeded, and its failures are dropped.
  remove_unreferenced(fs, segment_dir, n, superseded);
  return {};
}

Status publish_declared_sidecar(FileSystem& fs, const std::string& segment_dir,
                                const SecondaryIndexManifestEntry& declaration,
                                DeclarationFingerprintFn declaration_fingerprint, const CollectedSidecar& contents) {
  // Computed once and captured by reference in the dependency callback.
  const std::uint64_t declaration_print = declaration_fingerprint(declaration);
  const auto dependencies = [&](const SegmentSourceDigests& sources) {
    return index_declaration_dependency(declaration, declaration_print, sources);
  };
  const auto write_payload = [&](ComponentFileWriter& writer) {
    return write_declared_sidecar_payload(writer, declaration, declaration_fingerprint, contents);
  };
  // The FunctionRefs point at the lambdas above, which outlive the call that uses them.
  // remove_superseded stays false, so replaced sidecar files are left for the sweep.
  const SidecarPublication publication{
      .kind = declared_index_component_kind(declaration),
      .relative_base_path = declared_index_sidecar_path(declaration),
      .build_fingerprint = declared_sidecar_build_fingerprint(declaration, declaration_fingerprint),
      .dependencies = dependencies,
      .write_payload = write_payload,
  };
  return publish_segment_sidecar(fs, segment_dir, publication);
}

}  // namespace velvaroot
