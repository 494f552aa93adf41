// Byte-level scrub of one segment's components.
//
// A segment's component manifest lists every component and where its bytes live: a file of its own in the
// segment directory, or a range of the packed container "segment.core". These checks confirm that the bytes
// are where the record says, that the identity header in front of a payload agrees with the record and the
// segment, that the ids and digests stored in the record can be recomputed, and that the payload hashes to
// the recorded SHA-256. Every problem is a finding on the record it concerns (component_kind = the record
// kind's debug name); nothing here fails the caller, and the checks that can still run on the other records
// do run.
//
// Payloads are hashed while they are read, in reads of at most 64 KiB into one buffer per operation;
// nothing maps or loads a whole component. "segment.core" is read once per segment: the container's digest
// and those of all its ranges are computed in the same pass. Ranges that already failed a structural check
// (overflow, wrong container, overlap) are not hashed.
//
// Both operations run inside one segment's scrub job on whichever thread runs it; they open the files they
// need, read them sequentially and close them again, and share nothing with other jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "scrub/scrub_findings.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

// Checks one component stored in a file of its own: the file opens, its identity header (when the payload
// does not start at offset 0) agrees with the record and the manifest, the payload ends exactly at the end of
// the file, the payload hashes to the recorded digest, and the record's dependency digest and component id
// recompute. Adds the bytes it hashed to `bytes_digested`. A record whose handle is a packed range gives no
// findings (the packed-core check covers it).
std::vector<ComponentScrubFinding> scrub_component_file(const std::string& segment_dir,
                                                        const SegmentComponentRecord& record,
                                                        const SegmentComponentManifest& manifest,
                                                        std::uint64_t& bytes_digested,
                                                        FileSystem& fs = posix_file_system());

struct PackedCoreScrub {
  // Findings of the container record and the packed-range records, in manifest order, each record's in the
  // order raised.
  std::vector<ComponentScrubFinding> findings;
  // Container and packed-range records that received no finding.
  std::uint64_t ok = 0;
};

// Checks the packed container record and every packed range of the segment together, reading "segment.core"
// once. A segment without a container record and without packed ranges gives nothing and an ok count of 0.
// Adds the container payload bytes it hashed to `bytes_digested`.
PackedCoreScrub scrub_packed_core(const std::string& segment_dir, const SegmentComponentManifest& manifest,
                                  std::uint64_t& bytes_digested, FileSystem& fs = posix_file_system());

}  // namespace velvaroot
