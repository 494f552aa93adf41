// Where the sidecars of declared secondary indexes live inside a segment, and the sweep that removes the
// sidecar files a segment no longer references.
//
// Every sidecar sits in the segment's "secondary_indexes" directory under a name that the declaration alone
// fixes ("secondary_indexes/node_prop_eq_7.dat"). Flush and compaction write that base name; a sidecar added
// to a published segment later is written under a generation-suffixed form of it
// ("secondary_indexes/node_prop_eq_7.g0000000000000004.dat", by way of a refresh temporary; both forms come
// from sidecar_generation_file_name and sidecar_refresh_tmp_path of the component writer), after which the
// segment's component manifest names the new file and the old one is left for the sweep.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "segment/component_kind.hpp"

namespace velvaroot {

inline constexpr std::string_view kSecondaryIndexSidecarDir = "secondary_indexes";

// The relative base path of the declaration's sidecar, chosen by target and kind:
//   NodeProperty   node_prop_eq_{id}.dat       node_prop_range_{id}.dat
//   EdgeProperty   edge_prop_eq_{id}.dat       edge_prop_range_{id}.dat
//   NodeFieldIndex node_compound_eq_{id}.dat   node_compound_range_{id}.dat
//   EdgeFieldIndex edge_compound_eq_{id}.dat   edge_compound_range_{id}.dat
// each under "secondary_indexes/", the index id in decimal.
std::string declared_index_sidecar_path(const SecondaryIndexManifestEntry& declaration);

// The component kind (with the index id) under which a segment lists the declaration's sidecar.
ComponentKind declared_index_component_kind(const SecondaryIndexManifestEntry& declaration);

// True for a file name the sweep removes when the manifest does not reference it: a refresh temporary
// (".refresh_tmp."), a generation file (".g" then exactly 16 digits, then "." or the end), or a compound
// sidecar under its base name ("node_compound_eq_{digits}.dat" and its three siblings). Unreferenced
// single-property sidecars under their base names are kept.
bool sidecar_file_name_is_sweepable(std::string_view file_name) noexcept;

// Walks `segment_dir` and every directory below it (symbolic links are neither followed nor removed) and
// deletes each regular file whose path relative to `segment_dir` is not in `referenced` and whose name is
// sweepable; adds the parent directory of every deleted file to `dirs_to_sync`. Never fails: unreadable
// directories and entries, names that are not UTF-8 and failed deletions are skipped. Shaped as the
// segment layer's SidecarSweepFn.
void scan_compound_sidecar_files(FileSystem& fs, const std::string& segment_dir,
                                 const std::set<std::string>& referenced, std::set<std::string>& dirs_to_sync);

}  // namespace velvaroot
