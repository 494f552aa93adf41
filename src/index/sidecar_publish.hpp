// Adding a secondary-index sidecar to a segment that is already published.
//
// Published segments only ever gain components. The sidecar is written under a refresh temporary, renamed
// to the generation-suffixed name of the next component-manifest generation, and only then does a new
// component manifest list it (replacing the record of an older generation of the same kind and index id).
// A reader therefore sees the old component list or the new one, never a half-written file. The file of
// the replaced generation stays on disk until the segment's sidecar sweep finds it unreferenced.
//
// Two re-reads of the component manifest guard against the segment changing underneath: the segment data
// id must match the stored one before writing ("segment {} source identity changed before optional
// publication"), and the segment id, data id and generation must be unchanged just before the rename
// ("segment {} changed before optional component publication"). Both are CorruptRecord; nothing is
// published then. Only the background index builder's thread rewrites a published segment's component
// manifest, so the steps between the last check and the write need no lock.
//
// A failure before the rename leaves the temporary file behind for the sweep; a failure after it leaves an
// unreferenced generation file. With `remove_superseded`, the old files go only after the new manifest is
// written and synced, so a crash at any point leaves a manifest whose files are all present; a removal that
// fails (or a crash before it) only leaves an unreferenced file, which nothing reads. Errors are returned
// unchanged; an IoError keeps its "not found" kind, which callers take to mean the segment went away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/function_ref.hpp"
#include "common/index_declaration.hpp"
#include "index/sidecar_collectors.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_kind.hpp"

namespace velvaroot {

class ComponentFileWriter;

// What one publication writes.
struct SidecarPublication {
  ComponentKind kind = ComponentVariant::NodePropertyEqualityIndex;  // carries the index id
  std::string relative_base_path;
  std::uint64_t build_fingerprint = 0;
  // The dependency list of the new component, from the segment's source digests as recomputed from the
  // component manifest at the start of the publication.
  FunctionRef<std::vector<ComponentDependency>(const SegmentSourceDigests&)> dependencies;
  FunctionRef<Status(ComponentFileWriter&)> write_payload;
  // Remove the files this publication supersedes (those of the replaced records, and a file left under the
  // base path) once the new component manifest is durable. Only for components that a segment reader takes
  // in whole when it opens: a sidecar that readers load on demand must stay for readers of the old list.
  bool remove_superseded = false;
};

Status publish_segment_sidecar(FileSystem& fs, const std::string& segment_dir, const SidecarPublication& publication);

// The sidecar of `declaration` (any target and kind) with `contents`, under the declaration's base path,
// build fingerprint and dependency list.
Status publish_declared_sidecar(FileSystem& fs, const std::string& segment_dir,
                                const SecondaryIndexManifestEntry& declaration,
                                DeclarationFingerprintFn declaration_fingerprint, const CollectedSidecar& contents);

}  // namespace velvaroot
