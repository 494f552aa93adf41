// The node semantic scrub of one segment: the node components agree with one another and with the root
// manifest.
//
// The component scrub proves that every component is the one its segment manifest describes (digests,
// identity headers, ranges); this check proves what those digests cannot: that the NodeRecords id index,
// the NodeMetadata rows and every decoded record agree field by field, that the node label, key and
// timestamp indexes hold exactly the entries the rows and records call for, and that the declared
// single-property node index sidecars do too (scrub_node_indexes.hpp). Edges, adjacency, tombstones,
// vectors and compound sidecars get no semantic check here.
//
// The segment is opened read-only with a reader private to the call, so the sidecar states that opening
// records never reach an open database. Nothing is written; every problem is a finding with component_kind
// "NodeSemantic" and kind SemanticMismatch, and the call never fails.
#pragma once

#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "engine/manifest/manifest.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {

// The findings of the semantic check of the segment in `segment_dir`, whose root manifest entry in
// `manifest` is `info`; empty when its nodes are consistent. Runs on the calling thread.
std::vector<ComponentScrubFinding> scrub_node_semantics(FileSystem& fs, const std::string& segment_dir,
                                                        const ManifestState& manifest, const SegmentInfo& info);

// A 32-bit float in the shortest decimal form that reads back as the same float, without exponent; NaN,
// inf and -inf for the special values.
std::string scrub_float_text(float value);

}  // namespace velvaroot
